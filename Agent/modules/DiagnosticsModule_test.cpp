/*
 * Drives the diagnostics module from outside: messages go in through the session's dispatcher, and
 * the tests look at what comes back. The fixture gives the module a temporary configuration folder
 * and log folder, a session that records replies and actions, and a manager that records hints and
 * events. File requests are judged by reply bodies and by what remains in the folder, settings by
 * the stored property list and the hints. Since success of a setting is silent, an empty reply
 * list is the expected result there.
 */
#include "Agent/modules/DiagnosticsModule.h"

#include <archive.h>
#include <archive_entry.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <thread>
#include <set>

#include "Agent/modules/testing/RecordingSession.h"
#include "Agent/shell/transport/MessageTypes.h"
#include "common/config/ConfigStore.h"
#include "tests/support/TempFolder.h"

namespace velko {
namespace {

using modules_test::CRecordingManager;
using modules_test::CRecordingSession;
using modules_test::SReply;

// The temporary stream is destroyed at the end of the statement, so the file is flushed and closed
// when this returns. An existing file is replaced.
void WriteFile(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// Includes hidden files and subfolders. Comparing the sets from before and after a request shows
// whether it left anything behind; a folder that cannot be opened gives an empty set.
std::set<std::string> Entries(const std::string& folder) {
    std::set<std::string> names;
    if (DIR* dir = opendir(folder.c_str())) {
        while (dirent* e = readdir(dir))
            if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") names.insert(e->d_name);
        closedir(dir);
    }
    return names;
}

// Members are destroyed in reverse order, so m_Module goes before the session and the manager that
// it refers to, and m_Home goes last. Keep the module declared after them.
class DiagnosticsModuleTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_Config = m_Home.File("config");
        m_Logs = m_Home.File("state");
        mkdir(m_Config.c_str(), 0700);
        mkdir(m_Logs.c_str(), 0700);
        // Must precede Initialize, which registers the module with the current notification
        // manager.
        SetNotificationManager(&m_Manager);
        m_Module.SetFolders(m_Config, m_Logs);
        // The null configuration is why "$syncdb" means "sync_0.db" in these tests.
        m_Module.Initialize(nullptr, &m_Session);
        // Stands in for a login: without it no handler is installed and the dispatch in Request
        // fails.
        m_Module.OnAuthenticated();
    }
    void TearDown() override {
        // Halt still needs the notification manager to remove the module from it, so the manager
        // is reset only afterwards.
        m_Module.Halt();
        SetNotificationManager(nullptr);
    }
    // Clears earlier replies first, so the returned copy holds just those of this message. The
    // handlers answer during the dispatch, hence no waiting. The id 77 is what tests expect back
    // in the replies.
    std::vector<SReply> Request(unsigned short type, const std::string& body) {
        m_Session.replies.clear();
        CMessage message(type, 77, 2, body);
        EXPECT_TRUE(m_Session.Dispatcher().DispatchMessage(message));
        return m_Session.replies;
    }
    // The name goes into the XML as it is, so a test name must not contain "<" or "&".
    std::vector<SReply> RequestFile(const std::string& name) {
        return Request(msgtype::srv_request_systemfile,
                       "<request><parameters><filename>" + name + "</filename></parameters></request>");
    }
    std::vector<SReply> Configure(const std::string& name, const std::string& value) {
        return Request(msgtype::srv_notify_configuration, "<request><parameters><name>" + name + "</name><value>" +
                                                              value + "</value></parameters></request>");
    }

    velko::testing::CTempFolder m_Home;
    std::string m_Config, m_Logs;
    CRecordingSession m_Session;
    CRecordingManager m_Manager;
    CDiagnosticsModule m_Module;
};

// Covers one log below the limit and one above it: 1 MiB comes back whole, while 30 MiB loses its
// first 5242880 bytes.
TEST_F(DiagnosticsModuleTest, LogIsItsLast25MiB) {
    for (size_t size : {size_t(1) << 20, size_t(30) << 20}) {
        std::string log(size, 'x');
        // Puts a changing letter at each 4096th byte, so a tail cut one byte or one block off
        // would not match. The first byte kept of the larger log is block 1280, and 1280 % 26 = 6
        // gives 'g'.
        for (size_t i = 0; i < size; i += 4096) log[i] = char('a' + (i / 4096) % 26);
        WriteFile(m_Logs + "/BrimoQuillfen.log", log);
        std::vector<SReply> replies = RequestFile("$log");
        ASSERT_EQ(replies.size(), 1u);
        EXPECT_EQ(replies[0].type, msgtype::cl_notify_systemfile);
        EXPECT_EQ(replies[0].id, 77u);
        const size_t kept = std::min<size_t>(size, CDiagnosticsModule::kLogTail);
        EXPECT_EQ(replies[0].body.size(), kept);
        // Compares inside EXPECT_TRUE so that a failure does not print megabytes of log.
        EXPECT_TRUE(replies[0].body == log.substr(size - kept)) << "size " << size;
    }
}

// Pins the exact listing: the subfolder is missing, the hidden file is present, and "&" and the
// quotes come out as entities. ".hidden" is first because '.' sorts before 'a'.
TEST_F(DiagnosticsModuleTest, FilesListsRegularFilesWithEscapedNames) {
    mkdir((m_Config + "/sub").c_str(), 0700);
    WriteFile(m_Config + "/a&b \"q\".plist", "12345");
    WriteFile(m_Config + "/.hidden", "");
    // The pair is access time, then modification time; the listing shows the second. It is set
    // after the writing, which would change it again.
    struct timespec times[2] = {{1700000000, 0}, {1700000000, 0}};
    utimensat(AT_FDCWD, (m_Config + "/a&b \"q\".plist").c_str(), times, 0);
    utimensat(AT_FDCWD, (m_Config + "/.hidden").c_str(), times, 0);
    std::vector<SReply> replies = RequestFile("$files");
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].body,
              "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<files>"
              "<file timestamp=\"1700000000\" size=\"0\" name=\".hidden\"></file>\n"
              "<file timestamp=\"1700000000\" size=\"5\" name=\"a&amp;b &quot;q&quot;.plist\"></file>\n"
              "</files>\n");
}

TEST_F(DiagnosticsModuleTest, ServiceDumpLeavesNoFile) {
    WriteFile(m_Config + "/user_info.plist", "");
    // Taken before the request, because the dump's temporary file is made in this same folder and
    // must be gone afterwards.
    const std::set<std::string> before = Entries(m_Config);
    std::vector<SReply> replies = RequestFile("$service");
    ASSERT_EQ(replies.size(), 1u);
    // rfind with position 0 can match only at the start, so this is a prefix test. No state writer
    // is set, so the dump holds only the module's own values.
    EXPECT_EQ(replies[0].body.rfind("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<dump>", 0), 0u) << replies[0].body;
    EXPECT_NE(replies[0].body.find("<agent_version>8.4.2.3</agent_version>"), std::string::npos);
    EXPECT_EQ(Entries(m_Config), before);
}

// Only four of the files belong in the archive: the hidden file, the subfolder with its content,
// the old archive and the foreign log must stay out.
TEST_F(DiagnosticsModuleTest, AllFilesIsTheFlatSetAndLeavesNoArchive) {
    WriteFile(m_Config + "/user_info.plist", "u");
    // A name with a quote and a command substitution: were it ever passed through a shell, it
    // would be altered or run. It must arrive unchanged as a member name.
    WriteFile(m_Config + "/it's $(touch pwned).plist", "q");
    WriteFile(m_Config + "/.secret", "h");
    mkdir((m_Config + "/sub").c_str(), 0700);
    WriteFile(m_Config + "/sub/inner", "i");
    WriteFile(m_Config + "/allfiles.zip", "left over");
    WriteFile(m_Logs + "/BrimoQuillfen.log", "log");
    WriteFile(m_Logs + "/BrimoQuillfen.log.1", "old log");
    WriteFile(m_Logs + "/other.log", "not ours");
    std::vector<SReply> replies = RequestFile("$allfiles");
    ASSERT_EQ(replies.size(), 1u);
    // The reply body is stored outside the configuration folder, so that the checks on that folder
    // see only what the module did.
    const std::string zip = m_Home.File("got.zip");
    WriteFile(zip, replies[0].body);
    std::set<std::string> members;
    struct archive* a = archive_read_new();
    archive_read_support_format_zip(a);
    ASSERT_EQ(archive_read_open_filename(a, zip.c_str(), 1 << 16), ARCHIVE_OK);
    archive_entry* entry;
    while (archive_read_next_header(a, &entry) == ARCHIVE_OK) members.insert(archive_entry_pathname(entry));
    archive_read_free(a);
    // Members carry bare names with no folder part, although they come from two folders.
    EXPECT_EQ(members, (std::set<std::string>{"user_info.plist", "it's $(touch pwned).plist", "BrimoQuillfen.log",
                                              "BrimoQuillfen.log.1"}));
    // The archive left over from before is gone as well: the module writes to the same path and
    // then unlinks it.
    EXPECT_EQ(Entries(m_Config).count("allfiles.zip"), 0u);
    EXPECT_EQ(Entries(m_Config).count("pwned"), 0u);
}

TEST_F(DiagnosticsModuleTest, SyncDatabaseIsAConsistentSnapshotWhileWritten) {
    const std::string path = m_Config + "/sync_0.db";
    sqlite3* writer = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &writer), SQLITE_OK);
    // Rows 1 and 2 are committed but still in the write-ahead log, and row 3 belongs to a
    // transaction left open during the request. A plain copy of the database file would miss the
    // first two; a correct snapshot counts 2.
    ASSERT_EQ(sqlite3_exec(writer,
                           "PRAGMA journal_mode=WAL; CREATE TABLE t(x); INSERT INTO t VALUES(1),(2);"
                           "BEGIN; INSERT INTO t VALUES(3);",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    const std::set<std::string> before = Entries(m_Config);
    std::vector<SReply> replies = RequestFile("$syncdb");
    // Compared while the writer is still open: closing the last connection removes the write-ahead
    // log files, which are part of the first set.
    EXPECT_EQ(before, Entries(m_Config));  // no snapshot left behind
    // Commits only after the reply was recorded, so row 3 cannot be in it.
    sqlite3_exec(writer, "COMMIT;", nullptr, nullptr, nullptr);
    sqlite3_close(writer);
    ASSERT_EQ(replies.size(), 1u) << replies[0].body;
    const std::string copy = m_Home.File("got.db");
    WriteFile(copy, replies[0].body);
    sqlite3* reader = nullptr;
    ASSERT_EQ(sqlite3_open(copy.c_str(), &reader), SQLITE_OK);
    std::string check, count;
    // Keeps the first column of the latest row, which is enough for queries that give one row. It
    // captures nothing, so it converts to the C callback of sqlite3_exec; a result other than 0
    // would abort the query.
    auto text = [](void* out, int, char** values, char**) {
        *static_cast<std::string*>(out) = values[0] ? values[0] : "";
        return 0;
    };
    // Gives the single row "ok" for a sound database, so a torn copy shows up here even if the
    // count happens to be right.
    sqlite3_exec(reader, "PRAGMA integrity_check", text, &check, nullptr);
    sqlite3_exec(reader, "SELECT count(*) FROM t", text, &count, nullptr);
    sqlite3_close(reader);
    EXPECT_EQ(check, "ok");
    EXPECT_EQ(count, "2");  // the committed rows, from the write-ahead log
}

// The sync engine holds its database with an exclusive lock: no other connection can read it, so
// the copy that is sent is written by the owner's own connection.
TEST_F(DiagnosticsModuleTest, ADatabaseItsOwnerHoldsExclusivelyIsCopiedByTheOwner) {
    const std::string path = m_Config + "/sync_0.db";
    sqlite3* owner = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &owner), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(owner,
                           "PRAGMA journal_mode=WAL; PRAGMA locking_mode=EXCLUSIVE; CREATE TABLE t(x);"
                           "INSERT INTO t VALUES(1),(2);",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    const std::set<std::string> before = Entries(m_Config);
    std::vector<SReply> replies = RequestFile("$syncdb");
    // No snapshot writer is set yet, so the exclusive lock makes the request fail with the usual
    // two error replies.
    ASSERT_EQ(replies.size(), 2u) << "read by another connection";
    EXPECT_EQ(replies[1].body, "UNKNOWN_REQUEST;" + path + " doesn't exist");

    std::vector<std::string> asked;
    m_Module.SetDatabaseSnapshotWriter([&](const std::string& database,
                                           const std::string& target) -> std::optional<bool> {
        asked.push_back(database);
        // An empty optional tells the caller that this owner does not hold the database, as
        // opposed to false for a copy that failed.
        if (database != path) return std::nullopt;
        sqlite3_stmt* vacuum = nullptr;
        // Runs on the owner's connection, the only one that the lock admits. The target is bound
        // as a parameter, so a quote in the path cannot break the statement. The chain stops at
        // the first failing step.
        bool ok = sqlite3_prepare_v2(owner, "VACUUM INTO ?1", -1, &vacuum, nullptr) == SQLITE_OK &&
                  sqlite3_bind_text(vacuum, 1, target.c_str(), -1, SQLITE_TRANSIENT) == SQLITE_OK &&
                  sqlite3_step(vacuum) == SQLITE_DONE;
        // Also right when prepare failed: finalizing a null statement does nothing.
        sqlite3_finalize(vacuum);
        return ok;
    });
    replies = RequestFile("$syncdb");
    // The owner was asked exactly once, and with the path of the live database.
    EXPECT_EQ(asked, std::vector<std::string>{path});
    EXPECT_EQ(before, Entries(m_Config));  // no snapshot left behind
    // The owner keeps its lock until the request and the folder comparison are over.
    sqlite3_close(owner);
    ASSERT_EQ(replies.size(), 1u) << replies[0].body;
    const std::string copy = m_Home.File("got.db");
    WriteFile(copy, replies[0].body);
    sqlite3* reader = nullptr;
    ASSERT_EQ(sqlite3_open(copy.c_str(), &reader), SQLITE_OK);
    std::string check, count;
    auto text = [](void* out, int, char** values, char**) {
        *static_cast<std::string*>(out) = values[0] ? values[0] : "";
        return 0;
    };
    sqlite3_exec(reader, "PRAGMA integrity_check", text, &check, nullptr);
    sqlite3_exec(reader, "SELECT count(*) FROM t", text, &count, nullptr);
    sqlite3_close(reader);
    EXPECT_EQ(check, "ok");
    EXPECT_EQ(count, "2");
}

// Every name that must not reach a file outside the configuration folder, or a file that is not
// a regular one, gets the two error replies and nothing else.
TEST_F(DiagnosticsModuleTest, RefusedNamesGetBothErrorReplies) {
    WriteFile(m_Home.File("outside"), "secret");
    mkdir((m_Home.File("config/account_2")).c_str(), 0700);
    WriteFile(m_Config + "/account_2/x", "other agent");
    symlink(m_Home.File("outside").c_str(), (m_Config + "/link.plist").c_str());
    symlink(m_Home.File("outside").c_str(), (m_Logs + "/BrimoQuillfen.log.1").c_str());
    // Opening a FIFO for reading normally blocks until a writer appears, so a lookup that opened
    // it that way would hang the test.
    mkfifo((m_Config + "/fifo").c_str(), 0600);
    WriteFile(m_Config + "/x", "inside");
    // Includes "../config/x", which leads back to an existing file inside the folder and is
    // refused all the same, and two near misses of "$log", which count as ordinary file names.
    for (const std::string name : {"../outside", "../config/x", "/etc/passwd", "account_2/x", "link.plist", "fifo",
                                   "BrimoQuillfen.log.1", ".", "..", "", "missing", "$LOG", "$log "}) {
        std::vector<SReply> replies = RequestFile(name);
        ASSERT_EQ(replies.size(), 2u) << name;
        EXPECT_EQ(replies[0].type, msgtype::cl_error) << name;
        EXPECT_EQ(replies[1].type, msgtype::cl_error) << name;
        // A product log name is looked up in the log folder, so its error text carries that path;
        // the other names are reported under the configuration folder.
        const std::string folder = name == "BrimoQuillfen.log.1" ? m_Logs : m_Config;
        EXPECT_EQ(replies[1].body, "UNKNOWN_REQUEST;" + folder + "/" + name + " doesn't exist") << name;
        EXPECT_EQ(replies[1].id, 77u);
    }
    // The counterpart: the same file "x" is sent under its bare name, so the refusals above are
    // due to the names and not to an unreadable folder.
    std::vector<SReply> plain = RequestFile("x");
    ASSERT_EQ(plain.size(), 1u);
    EXPECT_EQ(plain[0].body, "inside");
}

// The requested log exists only in the log folder. "unrelated.log" lies next to it but is not a
// product log, so it gets the two error replies of a missing file.
TEST_F(DiagnosticsModuleTest, ProductLogsComeFromTheLogFolder) {
    WriteFile(m_Logs + "/BrimoOrsetta.log", "setup log");
    WriteFile(m_Logs + "/unrelated.log", "no");
    std::vector<SReply> replies = RequestFile("BrimoOrsetta.log");
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].body, "setup log");
    EXPECT_EQ(RequestFile("unrelated.log").size(), 2u);
}

// Handlers must not outlive the connection, and a new login must bring them back on the same
// module object.
TEST_F(DiagnosticsModuleTest, NoHandlersAfterDisconnect) {
    m_Module.OnDisconnected();
    EXPECT_FALSE(m_Session.Dispatcher().HasHandler(msgtype::srv_request_systemfile));
    EXPECT_FALSE(m_Session.Dispatcher().HasHandler(msgtype::srv_notify_configuration));
    m_Module.OnAuthenticated();
    EXPECT_TRUE(m_Session.Dispatcher().HasHandler(msgtype::srv_request_systemfile));
}

TEST_F(DiagnosticsModuleTest, UnparsableRequestsAreAnswered) {
    for (unsigned short type : {msgtype::srv_request_systemfile, msgtype::srv_notify_configuration}) {
        // An unfinished tag, which no parser accepts. Both message types answer with the same text
        // and with one reply, unlike a refused file name, which gets two.
        std::vector<SReply> replies = Request(type, "<nope");
        ASSERT_EQ(replies.size(), 1u);
        EXPECT_EQ(replies[0].body, "Cannot parse system file request");
    }
}

// name, value, error reply ("" none), key and its stored form ("" absent), hint (0 none).
struct SSettingCase {
    const char* name;
    const char* value;
    const char* error;
    const char* key;
    const char* stored;
    unsigned hint;
};

// Turns a stored property into text that also shows its type: 2 as an integer gives "2", but as a
// real "2.000000". A missing key or an unreadable file gives "", and a type not handled here gives
// "?".
std::string StoredValue(const std::string& path, const char* key) {
    plist_t dict = LoadPropertiesFromFile(path);
    std::string out;
    // The node belongs to the dictionary, so only the dictionary is freed, and not before the
    // value has been read.
    if (plist_t node = dict ? plist_dict_get_item(dict, key) : nullptr) {
        switch (plist_get_node_type(node)) {
            case PLIST_BOOLEAN: {
                uint8_t b = 0;
                plist_get_bool_val(node, &b);
                out = b ? "true" : "false";
                break;
            }
            case PLIST_UINT: {
                uint64_t v = 0;
                plist_get_uint_val(node, &v);
                // The cast brings a negative number, which would come out as a huge unsigned one,
                // back to its sign.
                out = std::to_string(int64_t(v));
                break;
            }
            case PLIST_REAL: {
                double v = 0;
                plist_get_real_val(node, &v);
                out = std::to_string(v);
                break;
            }
            default:
                out = "?";
        }
    }
    if (dict) plist_free(dict);
    return out;
}

TEST_F(DiagnosticsModuleTest, RemoteSettingsTable) {
    // Several rows fix details that are easy to change by accident: "trace" is stored as 4 but
    // "TRACE" is refused, "no" is a valid value but "off" is not, "abc" as a bandwidth is stored
    // as 0, and "nan" is rejected. The key "x" in the last rows is just one that never exists.
    const SSettingCase cases[] = {
        {"trace_level", "trace", "", "trace_level", "4", 0x4},
        {"trace_level", "2", "", "trace_level", "2", 0x4},
        {"trace_level", "TRACE", "Wrong trace level value", "trace_level", "", 0},
        {"printing_enabled", "no", "", "printing_enabled", "false", 0x1},
        {"printing_enabled", "off", "Wrong value of parameter", "printing_enabled", "", 0},
        {"max_bandwidth_upload", "-1", "The value of the parameter must be greater or equal to zero",
         "max_bandwidth_upload", "", 0},
        {"max_bandwidth_upload", "abc", "", "max_bandwidth_upload", "0", 0x401},
        {"max_bandwidth_download", "99999999999", "Wrong value of parameter", "max_bandwidth_download", "", 0},
        {"tcp_chunk_size", "512", "", "tcp_chunk_size", "512", 0x1},
        {"full_rescan_iterval", "1.5", "", "full_rescan_iterval", "1.500000", 0x1},
        {"full_rescan_iterval", "nan", "Wrong value of parameter", "full_rescan_iterval", "", 0},
        {"full_rescan_iterval", "-0.5", "The value of the parameter must be greater or equal to zero",
         "full_rescan_iterval", "", 0},
        {"share_info_debug", "maybe", "", "share_info_debug", "0", 0x3},
        {"$reconnect", "false", "Unrecognized parameter", "x", "", 0},
        {"no_such_setting", "1", "Unrecognized parameter", "x", "", 0},
    };
    const std::string plist = m_Config + "/user_info.plist";
    for (const SSettingCase& c : cases) {
        SCOPED_TRACE(std::string(c.name) + "=" + c.value);
        // Each row starts from the same small file and an empty hint list, so no row depends on
        // the one before.
        WriteFile(plist, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
                         "<key>keep</key><string>me</string></dict></plist>\n");
        m_Manager.hints.clear();
        std::vector<SReply> replies = Configure(c.name, c.value);
        if (*c.error) {
            ASSERT_EQ(replies.size(), 1u);
            EXPECT_EQ(replies[0].body, c.error);
            EXPECT_EQ(replies[0].id, 77u);
        } else {
            EXPECT_TRUE(replies.empty());
        }
        // For a refused value the key must be absent, so a rejected setting may not be written
        // even in part.
        EXPECT_EQ(StoredValue(plist, c.key), c.stored);
        // A refused value must not announce a change either: hint 0 stands for an empty list.
        EXPECT_EQ(m_Manager.hints, c.hint ? std::vector<unsigned>{c.hint} : std::vector<unsigned>{});
        // Matters for "$reconnect" with "false", which must not trigger the action that it names.
        EXPECT_EQ(m_Session.reconnects, 0);
    }
}

// Two of the debug keys are present and must vanish, while "keep" stays with its value.
TEST_F(DiagnosticsModuleTest, ResetRemovesOnlyTheDebugKeysInOneWrite) {
    const std::string plist = m_Config + "/user_info.plist";
    WriteFile(plist, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
                     "<key>trace_level</key><integer>4</integer><key>premium_service</key><true/>"
                     "<key>keep</key><integer>7</integer></dict></plist>\n");
    EXPECT_TRUE(Configure("$reset_all_settings", "yes").empty());
    EXPECT_EQ(StoredValue(plist, "trace_level"), "");
    EXPECT_EQ(StoredValue(plist, "premium_service"), "");
    EXPECT_EQ(StoredValue(plist, "keep"), "7");
    // One hint for the whole reset; a separate write for each key would be expected to record
    // several.
    EXPECT_EQ(m_Manager.hints, std::vector<unsigned>{0x405});
}

// The desktop programs write "user_info.plist" while remote settings arrive: neither may lose
// the other's keys (a load and a separate store would drop what was written in between).
TEST_F(DiagnosticsModuleTest, ConcurrentWriterKeepsItsKeys) {
    const std::string plist = m_Config + "/user_info.plist";
    // Starts from an empty file, so the first change also has to cope with a settings file that
    // holds no property list.
    WriteFile(plist, "");
    constexpr int kRounds = 100;
    // Adds the keys desktop_0 to desktop_99 while the test's own thread sends 100 values for one
    // setting through the module.
    std::thread desktop([&] {
        for (int i = 0; i < kRounds; ++i) {
            plist_t change = CreateEmptyProperties();
            SetIntProperty(change, ("desktop_" + std::to_string(i)).c_str(), i);
            EXPECT_TRUE(ChangePropertiesInFile(plist, change));
            // The change set still belongs to the caller after the write.
            DestroyProperties(change);
        }
    });
    for (int i = 0; i < kRounds; ++i) EXPECT_TRUE(Configure("tcp_chunk_size", std::to_string(i)).empty());
    // Both writers must be finished before the file is checked.
    desktop.join();
    // Each key is looked up on its own, so one lost update among the 100 is enough to fail. The
    // setting ends at 99, the last value sent.
    for (int i = 0; i < kRounds; ++i) EXPECT_EQ(StoredValue(plist, ("desktop_" + std::to_string(i)).c_str()), std::to_string(i));
    EXPECT_EQ(StoredValue(plist, "tcp_chunk_size"), std::to_string(kRounds - 1));
}

// Sends three spellings of a positive value, "1", "true" and "yes". The actions arrive in
// different places: reconnect and disconnect as calls on the session, restart as an event of the
// manager, and the database restart as a session notification. Comparing whole lists also shows
// that each happened just once.
TEST_F(DiagnosticsModuleTest, ActionsOnlyForPositiveValues) {
    Configure("$reconnect", "1");
    Configure("$disconnect", "true");
    Configure("$restart", "yes");
    Configure("$restartsyncdb", "1");
    EXPECT_EQ(m_Session.reconnects, 1);
    EXPECT_EQ(m_Session.disconnects, 1);
    EXPECT_EQ(m_Manager.events, std::vector<std::string>{"request_restart"});
    EXPECT_EQ(m_Session.notifications, std::vector<std::string>{"$restartsyncdb"});
}

}  // namespace
}  // namespace velko
