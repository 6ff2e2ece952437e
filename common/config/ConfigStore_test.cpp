#include "common/config/ConfigStore.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "common/base/Logger.h"
#include "common/os/Files.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/TempFolder.h"

namespace velko {
namespace {

using velko::testing::CEnvGuard;

// A private HOME with XDG folders inside it; the configuration path cache and agent id are
// restored afterwards so tests cannot see each other's folders.
class ConfigStoreTest : public ::testing::Test {
protected:
    // The temporary folder is checked before anything is derived from it: with an empty path the
    // variables would lead to places such as "/xdg-config". The cache is cleared last, once the
    // variables are in place, so the first lookup of the test computes its folder from them.
    void SetUp() override {
        ASSERT_FALSE(m_Temp.Path().empty());
        m_Home = std::make_unique<CEnvGuard>("HOME", m_Temp.Path());
        m_Config = std::make_unique<CEnvGuard>("XDG_CONFIG_HOME", m_Temp.Path() + "/xdg-config");
        m_Data = std::make_unique<CEnvGuard>("XDG_DATA_HOME", m_Temp.Path() + "/xdg-data");
        m_State = std::make_unique<CEnvGuard>("XDG_STATE_HOME", m_Temp.Path() + "/xdg-state");
        // Only this one of the three XDG folders is made here. It therefore counts as one entry
        // wherever a test lists the temporary folder.
        mkdir((m_Temp.Path() + "/xdg-config").c_str(), 0700);
        m_SavedAgent = AgentID();
        ClearConfigBasePath();
    }
    // gtest runs this after a failed ASSERT too, so a test that stopped early can't leave its
    // failing write function to the next one. The guards and the temporary folder are members and
    // still exist at this point.
    void TearDown() override {
        SetAgentID(m_SavedAgent);
        ClearConfigBasePath();
        config_testing::SetWriteFunction(nullptr);
    }
    std::string Path(const std::string& name) const { return m_Temp.Path() + "/" + name; }
    std::string ConfigHome() const { return m_Temp.Path() + "/xdg-config"; }

    // Declared first and so destroyed last, after the environment guards whose values point into
    // it.
    velko::testing::CTempFolder m_Temp;
    std::unique_ptr<CEnvGuard> m_Home, m_Config, m_Data, m_State;
    std::string m_SavedAgent;
};

// Owns one property list for a scope and releases it at the end, also when an ASSERT leaves the
// test early. Copying is deleted because two owners would free the same node. Nodes handed on to a
// parent container must not be wrapped in it, as the parent frees them.
struct SPlist {
    explicit SPlist(plist_t p = nullptr) : node(p) {}
    ~SPlist() { DestroyProperties(node); }
    SPlist(const SPlist&) = delete;
    SPlist& operator=(const SPlist&) = delete;
    plist_t node;
};

// Lists hidden names as well, which matters because the store's temporaries start with a dot. A
// folder that can't be opened gives an empty list, the same as an empty folder.
std::vector<std::string> FolderEntries(const std::string& folder) {
    std::vector<std::string> names;
    if (DIR* dir = opendir(folder.c_str())) {
        while (dirent* e = readdir(dir)) {
            std::string name = e->d_name;
            if (name != "." && name != "..") names.push_back(name);
        }
        closedir(dir);
    }
    return names;
}

// Fixes the mapping of each "~" prefix, including the fallback to ~/.config when the XDG variable
// is of no use.
TEST_F(ConfigStoreTest, MapsLibraryFoldersToXdgPlaces) {
    EXPECT_EQ(MapLibraryPath("~/Library/Preferences/com.brimo.zmr"), ConfigHome() + "/com.brimo.zmr");
    EXPECT_EQ(MapLibraryPath("~/Library/Preferences/com.velko.configs/com.brimo.zmr/"),
              ConfigHome() + "/com.velko.configs/com.brimo.zmr/");
    EXPECT_EQ(MapLibraryPath("~/Library/Logs/BrimoQuillfen.log"), Path("xdg-state/com.brimo.zmr/BrimoQuillfen.log"));
    // The prefix has to end at a folder boundary. "PreferencesX" merely starts with the same
    // letters, so only its tilde is expanded.
    EXPECT_EQ(MapLibraryPath("~/Library/PreferencesX"), Path("Library/PreferencesX"));
    EXPECT_EQ(MapLibraryPath("/etc/x"), "/etc/x");
    {
        CEnvGuard relative("XDG_CONFIG_HOME", "relative/dir");  // invalid: ignored
        EXPECT_EQ(MapLibraryPath("~/Library/Preferences/a"), Path(".config/a"));
    }
    unsetenv("XDG_CONFIG_HOME");
    EXPECT_EQ(MapLibraryPath("~/Library/Preferences/a"), Path(".config/a"));
}

// One row of alternative_configs.plist.
struct SRow {
    const char* label;  // null: no label key
    int active;         // -1: no key
    bool addresses;     // all four addresses, else only the server
};

// One lookup: what alternative_configs.plist holds, which agent asks, and which folder must come
// out.
struct SResolveCase {
    const char* name;
    std::vector<SRow> rows;
    // When false, no list is written and rows is ignored, which differs from writing a list
    // without rows.
    bool writeFile;
    const char* agent;
    const char* expectedBase;  // relative to XDG_CONFIG_HOME
    const char* seeded;        // folder expected to hold seed files, or null
};

// Runs every case on a freshly emptied configuration home. The lookup both chooses the folder and,
// for an active row with all addresses, seeds it, so both outcomes are checked from the same call.
TEST_F(ConfigStoreTest, ResolvesConfigurationFolder) {
    const std::string alt = "com.velko.configs/com.brimo.zmr";
    // The first active row decides. With Lab and Other both active the result is Lab, and an
    // active row without a label leads to the default folder even though a usable Lab row follows
    // it. A label that would climb out of the folder also ends at the default. The account
    // sub-folder is added after that choice, so agent 7 in Lab gets Lab/account_7 while the seed
    // files stay in Lab itself.
    const std::vector<SResolveCase> cases = {
        {"no file, agent 1", {}, false, "1", "com.brimo.zmr", nullptr},
        {"no file, agent 7", {}, false, "7", "com.brimo.zmr/account_7", nullptr},
        {"no agent id", {}, false, "", "com.brimo.zmr", nullptr},
        {"Default active", {{"Lab", 0, true}, {"Default", 1, true}}, true, "1", "com.brimo.zmr", nullptr},
        {"two active rows", {{"Lab", 1, false}, {"Other", 1, false}}, true, "1",
         "com.velko.configs/com.brimo.zmr/Lab", nullptr},
        {"seeded with all addresses", {{"Lab", 1, true}}, true, "1", "com.velko.configs/com.brimo.zmr/Lab",
         "com.velko.configs/com.brimo.zmr/Lab"},
        {"agent 7 in Lab", {{"Lab", 1, true}}, true, "7", "com.velko.configs/com.brimo.zmr/Lab/account_7",
         "com.velko.configs/com.brimo.zmr/Lab"},
        {"address missing", {{"Lab", 1, false}}, true, "1", "com.velko.configs/com.brimo.zmr/Lab", nullptr},
        {"no active row", {{"Lab", 0, true}, {"Lab2", -1, true}}, true, "1", "com.brimo.zmr", nullptr},
        {"active row without label", {{nullptr, 1, true}, {"Lab", 1, true}}, true, "1", "com.brimo.zmr", nullptr},
        {"label leaving the folder", {{"../../evil", 1, true}}, true, "1", "com.brimo.zmr", nullptr},
        // An id that is not a number never becomes a path of its own.
        {"agent id leaving the folder", {}, false, "../../evil", "com.brimo.zmr/account_invalid", nullptr},
        {"agent id with a slash", {}, false, "7/x", "com.brimo.zmr/account_invalid", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Folders seeded by an earlier case would otherwise satisfy or spoil this one. It takes
        // the whole configuration home away, so the next line has to build the full path again
        // before the list can be stored there.
        RecursiveRemoveFolder(ConfigHome());
        ASSERT_TRUE(CreateFolder(ConfigHome() + "/" + alt, true));
        if (c.writeFile) {
            SPlist rows(plist_new_array());
            for (const auto& r : c.rows) {
                plist_t row = CreateEmptyProperties();
                if (r.label) SetStringProperty(row, "label_of_config", r.label);
                // A value of -1 leaves the key out, 0 stores false and 1 stores true. An absent
                // key must count as not active, as "Lab2" shows.
                if (r.active >= 0) SetBoolProperty(row, "active_config", r.active == 1);
                SetStringProperty(row, "server_address", "srv.example");
                if (r.addresses) {
                    SetStringProperty(row, "web_address", "web.example");
                    SetStringProperty(row, "update_address", "upd.example");
                    SetStringProperty(row, "api_address", "api.example");
                }
                // The array takes ownership of the row, so releasing rows frees it too and the row
                // needs no owner of its own.
                plist_array_append_item(rows.node, row);
            }
            ASSERT_TRUE(StoreArrayToFile(ConfigHome() + "/" + alt + "/alternative_configs.plist", rows.node));
        }
        SetAgentID(c.agent);
        // Must come before the lookup: the id is only consulted when the folder is computed, so
        // without clearing, every case after the first would get the first one's answer.
        ClearConfigBasePath();
        std::string base = ConfigHome() + "/" + c.expectedBase;
        EXPECT_EQ(GetConfigurationPath(), base);
        EXPECT_EQ(GetConfigurationPath("user_info.plist"), base + "/user_info.plist");
        // Never created by the lookup itself.
        if (!c.seeded) {
            // For "address missing" this also proves that an active row lacking some addresses
            // selects the folder without seeding it.
            EXPECT_FALSE(FileExists(base));
        }
        if (c.seeded) {
            std::string folder = ConfigHome() + "/" + c.seeded;
            struct stat st {};
            ASSERT_EQ(stat(folder.c_str(), &st), 0);
            // The mask drops the file-type bits. The folder has to be closed to group and others.
            EXPECT_EQ(st.st_mode & 0777, 0700u);
            SPlist user(LoadPropertiesFromFile(folder + "/user_info.plist"));
            std::string value;
            EXPECT_TRUE(GetStringProperty(user.node, "config_label", value));
            EXPECT_EQ(value, "Lab");
            EXPECT_TRUE(GetStringProperty(user.node, "server", value));
            EXPECT_EQ(value, "srv.example");
            SPlist servers(LoadPropertiesFromFile(folder + "/server_info.plist"));
            EXPECT_TRUE(GetStringProperty(servers.node, "web_server", value));
            EXPECT_EQ(value, "web.example");
            EXPECT_TRUE(GetStringProperty(servers.node, "update_server", value));
            EXPECT_EQ(value, "upd.example");
            EXPECT_TRUE(GetStringProperty(servers.node, "api_server", value));
            EXPECT_EQ(value, "api.example");
        }
    }
}

// The id becomes part of a path, so the accepted form is narrow: digits only, no sign, no blank,
// at most 18 of them. "123456789012345678" has exactly 18 and passes, the same with a 9 added has
// 19 and fails. Leading zeros are allowed.
TEST(ConfigStoreAgentId, OnlyDecimalNumbersAreUsable) {
    const struct {
        // A std::string rather than a char pointer, because one case is "1" followed by a zero
        // byte. As a C string it would look like a plain "1" and the check of the full length
        // would go untested.
        std::string id;
        bool usable;
    } cases[] = {
        {"1", true}, {"7", true}, {"0123", true}, {"123456789012345678", true},
        {"", false}, {"1234567890123456789", false}, {"..", false}, {"../x", false}, {".7", false},
        {"7/..", false}, {"-1", false}, {"+1", false}, {"1 ", false}, {std::string("1\0", 2), false},
        {"--hw-approved", false}, {"7a", false},
    };
    for (const auto& c : cases) EXPECT_EQ(IsUsableAgentId(c.id), c.usable) << c.id;
}

// Covers the life of the cached folder: computed once, replaced by an explicit base, then computed
// anew after clearing.
TEST_F(ConfigStoreTest, CachedPathAndExplicitBase) {
    SetAgentID("1");
    std::string first = GetConfigurationPath();
    SetAgentID("9");
    EXPECT_EQ(GetConfigurationPath(), first) << "kept until cleared";
    SetConfigBasePath("/some/where");
    // The agent id is "9" by now, yet no "account_9" appears, since an explicit base is taken as
    // the whole folder.
    EXPECT_EQ(GetConfigurationPath("a.plist"), "/some/where/a.plist");
    std::string out;
    EXPECT_EQ(&GetConfigurationPath(out, nullptr), &out);
    EXPECT_EQ(out, "/some/where");

    char big[64];
    EXPECT_STREQ(GetConfigurationPath(big, "x", sizeof big), "/some/where/x");
    // The path has 13 characters, so 14 bytes are the smallest buffer that holds it with its
    // terminating zero.
    char exact[14];  // "/some/where/x" + NUL
    EXPECT_STREQ(GetConfigurationPath(exact, "x", sizeof exact), "/some/where/x");
    // One byte less has room for the characters but not for the zero. The result must then be
    // empty, not "/some/where/", which is another valid path.
    char small[13];
    EXPECT_STREQ(GetConfigurationPath(small, "x", sizeof small), "") << "never a cut path";

    ClearConfigBasePath();
    // Only now does the id set further up take effect.
    EXPECT_EQ(GetConfigurationPath(), ConfigHome() + "/com.brimo.zmr/account_9");
}

// Follows one file from its creation by a failed load through merges, replacement of unreadable
// content and removal of keys, counting the keys after each stage so that a lost or surplus one is
// noticed.
TEST_F(ConfigStoreTest, MissingFileIsCreatedEmptyThenMergedInto) {
    const std::string file = Path("settings.plist");
    // A missing file and an empty one both load as null. The side effect is what the next lines
    // look at: the file now exists with no bytes and is private to its owner.
    EXPECT_EQ(LoadPropertiesFromFile(file), nullptr);
    ASSERT_TRUE(FileExists(file));
    EXPECT_EQ(GetFileSize(file), 0);
    struct stat st {};
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    SPlist change(CreateEmptyProperties());
    SetStringProperty(change.node, "server", "a.example");
    ASSERT_TRUE(ChangePropertiesInFile(file, change.node));
    SPlist loaded(LoadPropertiesFromFile(file));
    ASSERT_NE(loaded.node, nullptr);
    EXPECT_EQ(plist_dict_get_size(loaded.node), 1u);

    // Keys not given are kept, given ones replaced.
    SPlist more(CreateEmptyProperties());
    SetIntProperty(more.node, "port", 443);
    SetStringProperty(more.node, "extra", "x");
    ASSERT_TRUE(ChangePropertiesInFile(file, more.node));
    SPlist replace(CreateEmptyProperties());
    SetStringProperty(replace.node, "server", "b.example");
    ASSERT_TRUE(ChangePropertiesInFile(file, replace.node));
    SPlist final(LoadPropertiesFromFile(file));
    std::string server;
    EXPECT_TRUE(GetStringProperty(final.node, "server", server));
    EXPECT_EQ(server, "b.example");
    EXPECT_EQ(GetIntPropertyWithDefault(final.node, "port", 0), 443);
    // The keys are server, port and extra: the two later merges added two and replaced one.
    EXPECT_EQ(plist_dict_get_size(final.node), 3u);

    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << "replaced file stays private";
    // A leftover temporary would make this three or more.
    EXPECT_EQ(FolderEntries(m_Temp.Path()).size(), 2u) << "no temporary files left (xdg-config + settings)";

    // A file that is not a dictionary is replaced by the merged keys.
    ASSERT_TRUE(velko::testing::WriteFile(file, "not a plist"));
    ASSERT_TRUE(ChangePropertiesInFile(file, replace.node));
    SPlist fresh(LoadPropertiesFromFile(file));
    // Nothing can be saved from the unparsable text, so the server key of the merge is all there
    // is.
    EXPECT_EQ(plist_dict_get_size(fresh.node), 1u);

    // Keys can be removed in the same locked write: set ones stay, absent ones are skipped, and
    // a key both set and removed ends up removed.
    ASSERT_TRUE(ChangePropertiesInFile(file, more.node));
    // The file holds server, port and extra before this call. Server is set to b.example and then
    // removed along with port, which leaves extra alone. The order matters: removing first would
    // bring server back.
    ASSERT_TRUE(ChangePropertiesInFile(file, replace.node, {"port", "never-there", "server"}));
    SPlist removed(LoadPropertiesFromFile(file));
    EXPECT_EQ(plist_dict_get_size(removed.node), 1u);
    EXPECT_TRUE(GetStringProperty(removed.node, "extra", server));
    // A null dictionary means there is nothing to set, so the call only removes. The file stays
    // behind as a dictionary without keys and is not deleted.
    ASSERT_TRUE(ChangePropertiesInFile(file, nullptr, {"extra"}));
    SPlist empty(LoadPropertiesFromFile(file));
    EXPECT_EQ(plist_dict_get_size(empty.node), 0u);
}

// Creating a missing file stops at its folder: without the folder every load and store has to
// fail, and the folder must not appear as a side effect callers could rely on.
TEST_F(ConfigStoreTest, MissingFolderFailsAndLogs) {
    CMemoryLogger log;
    const std::string file = Path("no-such-folder/x.plist");
    EXPECT_EQ(LoadPropertiesFromFile(file), nullptr);
    EXPECT_EQ(LoadArrayFromFile(file), nullptr);
    // Starts with old content to show that it is cleared even when the file can't be opened, so a
    // caller that overlooks the result doesn't go on with stale bytes.
    std::string data = "stale";
    EXPECT_FALSE(LoadDataFromFile(file, data));
    EXPECT_TRUE(data.empty());
    SPlist dict(CreateEmptyProperties());
    EXPECT_FALSE(StorePropertiesToFile(file, dict.node));
    EXPECT_FALSE(ChangePropertiesInFile(file, dict.node));
    EXPECT_FALSE(StoreDataToFile(file, "abc", 3));
    // The message ends with errno as a number, not as text, and the path must be the one the
    // caller gave.
    EXPECT_TRUE(log.Contains("bool StoreDataToFile(const char *, const void *, unsigned int) Can't open file " + file +
                             ": " + std::to_string(ENOENT)));
}

// Compares the result form with the older null-and-errno form on the same four paths, so that the
// two can't drift apart.
TEST_F(ConfigStoreTest, SettingsResultsSayWhichFileAndWhy) {
    mkdir(Path("settings").c_str(), 0700);
    const std::string good = Path("settings/good.plist");
    {
        SPlist dict(CreateEmptyProperties());
        SetStringProperty(dict.node, "server", "example.invalid");
        ASSERT_TRUE(StoreProperties(good, dict.node));
    }
    {
        // Both streams are temporaries that close at the end of their statement, so the contents
        // are on file before the first load.
        std::ofstream(Path("settings/empty.plist"));
        std::ofstream(Path("settings/garbage.plist")) << "not a list at all";
    }
    struct SCase {
        std::string path;
        const char* reason;  // null: loads
        int code;
    };
    const SCase cases[] = {
        {good, nullptr, 0},
        {Path("settings/empty.plist"), "empty", ENODATA},
        {Path("settings/garbage.plist"), "not a property list", 0},
        {Path("no-such-folder/x.plist"), "No such file or directory", ENOENT},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.path);
        CResult<plist_t> loaded = LoadProperties(c.path);
        if (!c.reason) {
            ASSERT_TRUE(loaded) << loaded.Error().Text();
            // The loaded list belongs to the caller, and this wrapper releases it.
            SPlist dict(*loaded);
            std::string server;
            EXPECT_TRUE(GetStringProperty(dict.node, "server", server));
            EXPECT_EQ(server, "example.invalid");
            continue;
        }
        ASSERT_FALSE(loaded);
        EXPECT_EQ(loaded.Error().context, "load settings from " + c.path);
        EXPECT_EQ(loaded.Error().reason, c.reason);
        EXPECT_EQ(loaded.Error().code, c.code);
        // The older form keeps its contract: null, and errno for the caller's own line.
        EXPECT_EQ(LoadPropertiesFromFile(c.path), nullptr);
        // Has to follow the load directly, as another library call in between may change errno.
        // For the garbage file the expected value is 0, so a parse failure must not leave an older
        // errno behind.
        EXPECT_EQ(errno, c.code);
    }
    SPlist dict(CreateEmptyProperties());
    const CResult<void> stored = StoreProperties(Path("no-such-folder/x.plist"), dict.node);
    ASSERT_FALSE(stored);
    // The text is built from context, reason and code in this order; the 2 is ENOENT on Linux.
    EXPECT_EQ(stored.Error().Text(),
              "store settings in " + Path("no-such-folder/x.plist") + ": No such file or directory (code 2)");
}

// Takes one item through missing, stored, read and deleted. The error must name service and
// account so that a log line is useful, while the secret itself must not turn up in it.
TEST_F(ConfigStoreTest, SecretResultsNameTheItemAndNeverTheSecret) {
    // Keeps the item in files below this test's XDG_DATA_HOME, so the result doesn't depend on a
    // Secret Service running in the session. The setting is process-wide and is put back at the
    // end.
    SetSecretStoreBackend(platform::CSecretStore::kFilesOnly);
    const std::string secret = "s3cr3t-auth-key";
    const CResult<std::string> missing = ReadSecret("Lab", "rc-18");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.Error().context, "read the secret of Lab rc-18");
    EXPECT_FALSE(missing.Error().reason.empty());
    ASSERT_TRUE(StoreSecret("Lab", "rc-18", secret));
    const CResult<std::string> read = ReadSecret("Lab", "rc-18");
    ASSERT_TRUE(read) << read.Error().Text();
    EXPECT_EQ(*read, secret);
    EXPECT_TRUE(DeleteSecret("Lab", "rc-18"));
    const CResult<std::string> gone = ReadSecret("Lab", "rc-18");
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.Error().Text().find(secret), std::string::npos);
    SetSecretStoreBackend(platform::CSecretStore::kAuto);
}

TEST_F(ConfigStoreTest, RawDataRoundTripAndArrayRootCheck) {
    const std::string file = Path("fingerprints.xml");
    // The length is given explicitly because the literal contains a zero byte: 3 bytes of "<a>",
    // the zero, "b" and 4 of "</a>" make 9. Built from the pointer alone it would stop after 3.
    std::string bytes("<a>\0b</a>", 9);
    bytes += std::string(3000, 'z');  // more than a few read blocks
    ASSERT_TRUE(StoreDataToFile(file, bytes.data(), bytes.size()));
    std::string back;
    ASSERT_TRUE(LoadDataFromFile(file, back));
    EXPECT_EQ(back, bytes);
    // Goes from 3009 bytes to 5, so any content written over the old bytes without cutting the
    // file would leave a tail.
    ASSERT_TRUE(StoreDataToFile(file, "short", 5));
    ASSERT_TRUE(LoadDataFromFile(file, back));
    EXPECT_EQ(back, "short");

    SPlist dict(CreateEmptyProperties());
    SetBoolProperty(dict.node, "x", true);
    ASSERT_TRUE(StorePropertiesToFile(Path("d.plist"), dict.node));
    CMemoryLogger log;
    // The file itself is a valid property list; only the type of its root makes the load fail.
    EXPECT_EQ(LoadArrayFromFile(Path("d.plist")), nullptr);
    EXPECT_TRUE(log.Contains(" is not array"));
}

// A binary property list written by another tool is read like our own XML.
TEST_F(ConfigStoreTest, ReadsBinaryListWrittenByPlistutil) {
    const std::string xml = Path("in.plist"), bin = Path("out.plist");
    ASSERT_TRUE(velko::testing::WriteFile(
        xml,
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
        "<plist version=\"1.0\"><dict>"
        "<key>minus</key><integer>-1</integer>"
        "<key>big</key><integer>8589934593</integer>"
        "<key>name</key><string>caf\xc3\xa9 &amp; co</string>"
        "<key>flag</key><true/>"
        "<key>ratio</key><real>0.25</real>"
        "<key>rows</key><array><dict><key>active_config</key><true/></dict></array>"
        "</dict></plist>\n"));
    // Needs plistutil, the command-line tool of libplist, to be installed.
    ASSERT_EQ(velko::testing::RunProgram({"plistutil", "-i", xml, "-o", bin, "-f", "bin"}, "", ""), 0);
    // Makes sure that the input really is binary. If the tool had written XML, the rest would pass
    // without touching the binary reader.
    ASSERT_EQ(velko::testing::ReadFile(bin).substr(0, 6), "bplist");
    SPlist p(LoadPropertiesFromFile(bin));
    ASSERT_NE(p.node, nullptr);
    EXPECT_EQ(GetIntPropertyWithDefault(p.node, "minus", 0), -1);
    EXPECT_EQ(GetLongPropertyWithDefault(p.node, "minus", 0), -1);
    // This is 2^33 + 1, which cut to 32 bits would read as 1.
    EXPECT_EQ(GetLongPropertyWithDefault(p.node, "big", 0), 8589934593L);
    EXPECT_DOUBLE_EQ(GetFloatPropertyWithDefault(p.node, "ratio", 0), 0.25);
    EXPECT_DOUBLE_EQ(GetFloatPropertyWithDefault(p.node, "big", 0), 8589934593.0);
    EXPECT_TRUE(GetBoolPropertyWithDefault(p.node, "flag", false));
    std::string name;
    EXPECT_TRUE(GetStringProperty(p.node, "name", name));
    EXPECT_EQ(name, "caf\xc3\xa9 & co");
    EXPECT_TRUE(GetBoolPropertyWithDefaultForRowInArray(GetArrayProperty(p.node, "rows"), 0, "active_config", false));
    // Row 5 is past the end of a one-row array. The default is true here, so the answer can't be
    // confused with a plain false.
    EXPECT_TRUE(GetBoolPropertyWithDefaultForRowInArray(GetArrayProperty(p.node, "rows"), 5, "active_config", true));

    // Our XML goes back through the other tool unchanged in meaning.
    ASSERT_TRUE(StorePropertiesToFile(Path("ours.plist"), p.node));
    ASSERT_EQ(velko::testing::RunProgram({"plistutil", "-i", Path("ours.plist"), "-o", Path("ours.bin"), "-f", "bin"},
                                         "", ""),
              0);
    SPlist again(LoadPropertiesFromFile(Path("ours.bin")));
    EXPECT_EQ(GetLongPropertyWithDefault(again.node, "minus", 0), -1);
    EXPECT_EQ(GetLongPropertyWithDefault(again.node, "big", 0), 8589934593L);
}

// Shows that values are not converted between kinds: a boolean, a number and a string each satisfy
// only their own getter, and everything else yields the default or null. Integer and real are the
// exception, as both count as numbers.
TEST_F(ConfigStoreTest, ValueAccessorsByType) {
    SPlist d(CreateEmptyProperties());
    EXPECT_TRUE(SetStringProperty(d.node, "s", "text"));
    // The byte 0xff occurs nowhere in valid UTF-8. The setter refuses the value and must not leave
    // a key behind, which the getter and the final count confirm.
    EXPECT_FALSE(SetStringProperty(d.node, "bad", "\xff\xfe"));
    EXPECT_TRUE(SetIntProperty(d.node, "i", -7));
    EXPECT_TRUE(SetLongProperty(d.node, "l", -5000000000L));
    EXPECT_TRUE(SetFloatProperty(d.node, "f", 2.75));
    EXPECT_TRUE(SetBoolProperty(d.node, "b", true));
    SPlist notDict(plist_new_array());
    EXPECT_FALSE(SetIntProperty(notDict.node, "i", 1));

    EXPECT_EQ(GetIntPropertyWithDefault(d.node, "i", 0), -7);
    EXPECT_EQ(GetLongPropertyWithDefault(d.node, "l", 0), -5000000000L);
    // The real 2.75 loses its fraction and is not rounded to 3.
    EXPECT_EQ(GetIntPropertyWithDefault(d.node, "f", 0), 2);
    EXPECT_EQ(GetIntPropertyWithDefault(d.node, "s", 11), 11) << "a string is not a number";
    EXPECT_EQ(GetIntPropertyWithDefault(d.node, "b", 11), 11);
    EXPECT_FALSE(GetBoolPropertyWithDefault(d.node, "i", false)) << "a number is not a boolean";
    EXPECT_TRUE(GetBoolPropertyWithDefault(d.node, "missing", true));
    EXPECT_EQ(GetStringProperty(d.node, "i"), nullptr);
    EXPECT_EQ(GetStringProperty(d.node, "bad"), nullptr);
    char* s = GetStringProperty(d.node, "s");
    ASSERT_NE(s, nullptr);
    EXPECT_STREQ(s, "text");
    // This getter returns a malloc'd copy, unlike the container getters, whose nodes belong to the
    // dictionary and must not be freed.
    free(s);
    EXPECT_EQ(GetArrayProperty(d.node, "s"), nullptr);
    EXPECT_EQ(GetDictionaryProperty(d.node, "s"), nullptr);

    plist_t rows = plist_new_array();
    plist_t row = CreateEmptyProperties();
    SetStringProperty(row, "label_of_config", "Lab");
    plist_array_append_item(rows, row);
    // From here the dictionary owns the array and, through it, the row, so releasing d frees all
    // three.
    plist_dict_set_item(d.node, "rows", rows);
    char* label = GetStringPropertyForRowInArray(GetArrayProperty(d.node, "rows"), 0, "label_of_config");
    ASSERT_NE(label, nullptr);
    EXPECT_STREQ(label, "Lab");
    free(label);
    // Index 1 is just past the only row.
    EXPECT_EQ(GetStringPropertyForRowInArray(GetArrayProperty(d.node, "rows"), 1, "label_of_config"), nullptr);

    RemoveProperty(d.node, "s");
    RemoveProperty(d.node, "never-there");
    EXPECT_EQ(GetDictionaryProperty(d.node, "s"), nullptr);
    // Six keys were stored (s, i, l, f, b and rows) and s was removed. The refused "bad" and the
    // removal of an absent key change nothing.
    EXPECT_EQ(plist_dict_get_size(d.node), 5u);
}

// Each round writes a key no other round uses, so the file must end with 6 * 15 = 90 keys. If two
// merges read the same old state, the later write would drop the other's key and lower the count.
// The file doesn't exist at first, so the threads also compete to create it. The lock has to work
// between threads of one process, which classic fcntl record locks, owned by the process, would
// not do.
TEST_F(ConfigStoreTest, ConcurrentMergersInThreadsLoseNothing) {
    const std::string file = Path("merge.plist");
    constexpr int kThreads = 6, kRounds = 15;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int r = 0; r < kRounds; ++r) {
                SPlist change(CreateEmptyProperties());
                SetIntProperty(change.node, ("t" + std::to_string(t) + "_" + std::to_string(r)).c_str(), r);
                EXPECT_TRUE(ChangePropertiesInFile(file, change.node));
            }
        });
    }
    for (auto& th : threads) th.join();
    SPlist all(LoadPropertiesFromFile(file));
    ASSERT_NE(all.node, nullptr);
    EXPECT_EQ(plist_dict_get_size(all.node), static_cast<uint32_t>(kThreads * kRounds));
}

// The same property between separate programs, as the agent and the desktop programs are: 4 * 15 =
// 60 distinct keys must survive.
TEST_F(ConfigStoreTest, ConcurrentMergersInProcessesLoseNothing) {
    const std::string file = Path("merge.plist");
    constexpr int kProcesses = 4, kRounds = 15;
    std::vector<pid_t> children;
    for (int p = 0; p < kProcesses; ++p) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            int failures = 0;
            for (int r = 0; r < kRounds; ++r) {
                plist_t change = CreateEmptyProperties();
                SetIntProperty(change, ("p" + std::to_string(p) + "_" + std::to_string(r)).c_str(), r);
                if (!ChangePropertiesInFile(file, change)) ++failures;
                DestroyProperties(change);
            }
            // Leaves without running destructors. A normal return would let the child tear down
            // the fixture and remove the temporary folder its siblings and the parent still use.
            // At most 15 failures fit easily in an exit status.
            _exit(failures);
        }
        children.push_back(pid);
    }
    for (pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    SPlist all(LoadPropertiesFromFile(file));
    ASSERT_NE(all.node, nullptr);
    EXPECT_EQ(plist_dict_get_size(all.node), static_cast<uint32_t>(kProcesses * kRounds));
}

// Counts this process's descriptors on the file the path names at this moment. Descriptors on an
// earlier file that has since been replaced under the same name have another inode and are not
// counted.
int CountOpenDescriptorsOn(const std::string& path) {
    struct stat target {};
    if (stat(path.c_str(), &target) != 0) return 0;
    int count = 0;
    // The listing itself opens a descriptor on this folder, which is closed again before the loop
    // starts. Its stat then fails and the entry is passed over.
    for (const auto& name : FolderEntries("/proc/self/fd")) {
        struct stat st {};
        // stat follows the entry to the open file. Inode numbers are unique only within one file
        // system, so the device has to match as well.
        if (stat(("/proc/self/fd/" + name).c_str(), &st) == 0 && st.st_ino == target.st_ino &&
            st.st_dev == target.st_dev) {
            ++count;
        }
    }
    return count;
}

// A merger that opened the file before another writer replaced it must merge into the new file,
// not into the replaced one.
TEST_F(ConfigStoreTest, WaitingMergerFollowsReplacedFile) {
    const std::string file = Path("race.plist");
    SPlist start(CreateEmptyProperties());
    SetStringProperty(start.node, "old", "1");
    ASSERT_TRUE(StorePropertiesToFile(file, start.node));

    int held = open(file.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(held, 0);
    // Makes the test the current lock holder. The merger opens its own descriptor on the same file
    // and has to wait, since flock conflicts between separate opens even within one process.
    ASSERT_EQ(flock(held, LOCK_EX), 0);  // as a writer in another process would

    std::atomic<bool> done{false};
    std::thread merger([&] {
        SPlist change(CreateEmptyProperties());
        SetStringProperty(change.node, "mine", "1");
        EXPECT_TRUE(ChangePropertiesInFile(file, change.node));
        done = true;
    });
    // Wait until the merger has the old file open (it then waits for the lock we hold).
    while (CountOpenDescriptorsOn(file) < 2) std::this_thread::yield();
    // The merger can't have finished, as its merge needs the lock still held here.
    EXPECT_FALSE(done);

    // The lock holder replaces the file the way the store does, then lets go.
    const char replacement[] =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\"><dict>"
        "<key>old</key><string>1</string><key>theirs</key><string>1</string></dict></plist>";
    ASSERT_TRUE(velko::testing::WriteFile(Path("new.plist"), replacement));
    // From now on the held descriptor and the merger's both refer to the old file, which no longer
    // has a name.
    ASSERT_EQ(rename(Path("new.plist").c_str(), file.c_str()), 0);
    // Releases the lock, so the merger wakes up holding the lock of a file that has been replaced.
    // It has to notice this and open the name again.
    close(held);
    merger.join();

    SPlist result(LoadPropertiesFromFile(file));
    std::string value;
    // This key exists only in the replacement. A merge based on the old file would have written
    // back "old" and "mine" and lost it.
    EXPECT_TRUE(GetStringProperty(result.node, "theirs", value)) << "replacement's key lost";
    EXPECT_TRUE(GetStringProperty(result.node, "mine", value));
    EXPECT_TRUE(GetStringProperty(result.node, "old", value));
}

TEST_F(ConfigStoreTest, FailedWriteKeepsPreviousFile) {
    const std::string file = Path("user_info.plist");
    SPlist good(CreateEmptyProperties());
    SetStringProperty(good.node, "server", "keep.example");
    ASSERT_TRUE(StorePropertiesToFile(file, good.node));
    const std::string before = velko::testing::ReadFile(file);

    // The disk fills up half-way through the new content.
    config_testing::SetWriteFunction([](int fd, const void* bytes, size_t count) -> ssize_t {
        // Really writes half of the bytes, so a partial temporary exists that must be neither
        // renamed into place nor left behind. For the 7 bytes of "garbage" further down that is 3.
        if (write(fd, bytes, count / 2) < 0) return -1;
        errno = ENOSPC;
        return -1;
    });
    CMemoryLogger log;
    SPlist change(CreateEmptyProperties());
    SetStringProperty(change.node, "server", "lost.example");
    SetStringProperty(change.node, "padding", std::string(4000, 'p').c_str());
    // Merge, whole-list store and raw store are all tried, because each must keep the old content
    // when the write fails.
    EXPECT_FALSE(ChangePropertiesInFile(file, change.node));
    EXPECT_FALSE(StorePropertiesToFile(file, change.node));
    EXPECT_FALSE(StoreDataToFile(file, "garbage", 7));
    EXPECT_TRUE(log.Contains("Unable to write to file " + file + ": " + std::to_string(ENOSPC)));
    config_testing::SetWriteFunction(nullptr);

    // Compared byte for byte, so even a rewrite with the same keys but another layout would be
    // noticed.
    EXPECT_EQ(velko::testing::ReadFile(file), before);
    SPlist loaded(LoadPropertiesFromFile(file));
    std::string server;
    EXPECT_TRUE(GetStringProperty(loaded.node, "server", server));
    EXPECT_EQ(server, "keep.example");
    EXPECT_EQ(FolderEntries(m_Temp.Path()).size(), 2u) << "temporary file removed (xdg-config + file)";
}

// The same with a real short write: a child process whose file-size limit is below the new
// content's size.
TEST_F(ConfigStoreTest, FileSizeLimitInChildKeepsPreviousFile) {
    const std::string file = Path("user_info.plist");
    SPlist good(CreateEmptyProperties());
    SetStringProperty(good.node, "server", "keep.example");
    ASSERT_TRUE(StorePropertiesToFile(file, good.node));
    const std::string before = velko::testing::ReadFile(file);

    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // Going over the file-size limit raises SIGXFSZ, which kills the process by default.
        // Ignored, it lets write fail with EFBIG, so the store's own error path runs.
        signal(SIGXFSZ, SIG_IGN);
        // The limit holds for this child only. Both contents, 20000 bytes of padding and 10000 raw
        // bytes, exceed 4096, so the write up to the limit is cut short and the next one fails.
        struct rlimit limit {4096, 4096};
        setrlimit(RLIMIT_FSIZE, &limit);
        plist_t change = CreateEmptyProperties();
        SetStringProperty(change, "server", "lost.example");
        SetStringProperty(change, "padding", std::string(20000, 'p').c_str());
        bool merged = ChangePropertiesInFile(file, change);
        bool stored = StoreDataToFile(file, std::string(10000, 'x').data(), 10000);
        DestroyProperties(change);
        // Status 0 means that both writes were refused; a single success is enough for 1.
        _exit(merged || stored ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "writes beyond the limit must fail";
    EXPECT_EQ(velko::testing::ReadFile(file), before);
    EXPECT_EQ(FolderEntries(m_Temp.Path()).size(), 2u);
}

// Renaming a temporary over the link's own name would turn the link into a regular file and leave
// the target with "one". The store therefore has to replace the file the link leads to.
TEST_F(ConfigStoreTest, SymbolicLinkKeptAndTargetReplaced) {
    ASSERT_TRUE(StoreDataToFile(Path("real.xml"), "one", 3));
    ASSERT_EQ(symlink("real.xml", Path("link.xml").c_str()), 0);
    ASSERT_TRUE(StoreDataToFile(Path("link.xml"), "two", 3));
    struct stat st {};
    // lstat describes the link itself, whereas stat would follow it and report a regular file in
    // either case.
    ASSERT_EQ(lstat(Path("link.xml").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(velko::testing::ReadFile(Path("real.xml")), "two");
}

TEST_F(ConfigStoreTest, SecretsRoundTripThroughFileStore) {
    SetSecretStoreBackend(platform::CSecretStore::kFilesOnly);
    CMemoryLogger log;
    const std::string secret = "s3cr3t-auth-key";
    std::string value;
    EXPECT_FALSE(config::CSecureStore::Read("Lab", "rc-17", value));
    EXPECT_TRUE(log.Contains("Unable to read password data for: Lab rc-17"));

    ASSERT_TRUE(StorePasswordData("Lab", "rc-17", secret.data(), static_cast<uint32_t>(secret.size())));
    EXPECT_TRUE(FileExists(platform::CSecretStore::ItemPath("Lab", "rc-17")));
    // A result of 0 from rfind with start 0 means the item's path begins with the test's data
    // folder, so nothing is written to the user's own store.
    EXPECT_EQ(platform::CSecretStore::ItemPath("Lab", "rc-17").rfind(Path("xdg-data"), 0), 0u);
    ASSERT_TRUE(config::CSecureStore::Read("Lab", "rc-17", value));
    EXPECT_EQ(value, secret);

    uint32_t length = 0;
    void* data = nullptr;
    ASSERT_TRUE(ReadPasswordData("Lab", "rc-17", &length, &data));
    // Built from pointer and length, so the check doesn't count on a zero after the secret.
    EXPECT_EQ(std::string(static_cast<char*>(data), length), secret);
    free(data);

    EXPECT_TRUE(DeletePasswordData("Lab", "rc-17"));
    EXPECT_TRUE(DeletePasswordData("Lab", "rc-17")) << "a missing item counts as deleted";
    EXPECT_FALSE(config::CSecureStore::Read("Lab", "rc-17", value));
    // Looks at the log last, so that it covers the store, both kinds of read and the deletes.
    for (const auto& line : log.Lines()) EXPECT_EQ(line.find(secret), std::string::npos) << line;
    SetSecretStoreBackend(platform::CSecretStore::kAuto);
}

// Starts from denial and changes one condition at a time, so each refusal has a single cause.
TEST_F(ConfigStoreTest, WebAccessFollowsPolicyFile) {
    const std::string policy = WebAccessPolicyPath();
    EXPECT_EQ(policy, ConfigHome() + "/com.brimo.zmr/authorization.plist");
    EXPECT_EQ(AuthorizeWebAccess(), kAuthorizationDenied) << "no policy";
    // A normal load creates a missing file empty; the authorisation check must not.
    EXPECT_FALSE(FileExists(policy)) << "the check creates nothing";

    ASSERT_TRUE(CreateFolder(ConfigHome() + "/com.brimo.zmr", false));
    SPlist allow(CreateEmptyProperties());
    SetBoolProperty(allow.node, "com.brimo.zmr.webaccess", true);
    ASSERT_TRUE(StorePropertiesToFile(policy, allow.node));
    EXPECT_EQ(AuthorizeWebAccess(), kAuthorizationSuccess);

    // Adds write permission for group and others while the value stays true, so the mode alone
    // causes the denial.
    ASSERT_EQ(chmod(policy.c_str(), 0622), 0);
    EXPECT_EQ(AuthorizeWebAccess(), kAuthorizationDenied) << "writable by others";
    // Puts the mode right again, so that the denials below come from the value.
    ASSERT_EQ(chmod(policy.c_str(), 0600), 0);

    SetBoolProperty(allow.node, "com.brimo.zmr.webaccess", false);
    ASSERT_TRUE(StorePropertiesToFile(policy, allow.node));
    EXPECT_EQ(AuthorizeWebAccess(), kAuthorizationDenied);

    SPlist asString(CreateEmptyProperties());
    SetStringProperty(asString.node, "com.brimo.zmr.webaccess", "1");
    ASSERT_TRUE(StorePropertiesToFile(policy, asString.node));
    EXPECT_EQ(AuthorizeWebAccess(), kAuthorizationDenied) << "only a real boolean grants";
}


// A writer killed between its temporary and the rename leaves ".<name>.tmp-XXXXXX"; only those
// (of that exact form, old enough to belong to no writer at work) go.
TEST_F(ConfigStoreTest, StaleTemporariesOfKilledWritersAreRemoved) {
    const std::string folder = m_Temp.MakeFolder("settings");
    // The first two have the exact form. The others each miss it by one detail: five characters at
    // the end, no leading dot, a "!" among the six, seven characters, or no resemblance at all.
    const char* names[] = {".user_info.plist.tmp-a1B2c3", ".share_info.plist.tmp-ZZZZZZ",  // removed
                           ".user_info.plist.tmp-a1B2c", "user_info.plist.tmp-a1B2c3",     // wrong form
                           ".user_info.plist.tmp-a1B2c!", ".recent.tmp-a1B2c3x", "notes.txt"};
    for (const char* name : names) ASSERT_TRUE(velko::testing::WriteFile(folder + "/" + name, "x"));
    // Has the right form but keeps its present time of writing, so only its age protects it.
    ASSERT_TRUE(velko::testing::WriteFile(folder + "/.fresh.plist.tmp-q1w2e3", "x"));
    const long now = long(time(nullptr));
    // One hour back, well before the limit of 600 seconds ago used in the call. Giving the wrongly
    // formed names the same age makes their form the only reason they stay.
    timeval old[2] = {{now - 3600, 0}, {now - 3600, 0}};
    for (const char* name : names) utimes((folder + "/" + name).c_str(), old);
    EXPECT_EQ(RemoveStaleTemporaries(folder, now - 600), 2);
    for (const char* name : names) {
        const bool removed = std::string(name) == ".user_info.plist.tmp-a1B2c3" ||
                             std::string(name) == ".share_info.plist.tmp-ZZZZZZ";
        EXPECT_EQ(FileExists(folder + "/" + name), !removed) << name;
    }
    EXPECT_TRUE(FileExists(folder + "/.fresh.plist.tmp-q1w2e3"));  // a writer may still be at work
}

}  // namespace
}  // namespace velko
