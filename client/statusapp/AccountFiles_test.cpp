/*
 * Checks the account file helpers against real files in temporary folders: who may supply a team
 * key, where the desktop folder is found, what the archive holds and what a clean-up leaves. Owner
 * and desktop answer are passed in, so the tests need neither root nor an installed xdg-user-dir.
 * The clean-up tests share a fixture that lays out one account folder with foreign folders and
 * links, and they compare the names still present with the expected set.
 */
#include "client/statusapp/AccountFiles.h"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>

#include "client/common/testing/ClientTestHome.h"
#include "common/base/Logger.h"
#include "common/os/Files.h"
#include "common/runtime/FatalSignal.h"
#include "common/runtime/StatePaths.h"
#include "tests/support/TempFolder.h"

namespace velko::client {
namespace {

using testing::CClientTestHome;
using velko::testing::CTempFolder;
using velko::testing::ReadFile;

// lstat looks at the link itself, so a link counts as present whatever its target is.
bool Exists(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
}

// Member names as a set, so the order in the archive does not matter. An archive that cannot be
// opened gives an empty set, which then fails the comparison.
std::set<std::string> ZipMembers(const std::string& path) {
    std::set<std::string> members;
    struct archive* a = archive_read_new();
    archive_read_support_format_zip(a);
    if (archive_read_open_filename(a, path.c_str(), 1 << 16) == ARCHIVE_OK) {
        archive_entry* entry;
        while (archive_read_next_header(a, &entry) == ARCHIVE_OK) members.insert(archive_entry_pathname(entry));
    }
    archive_read_free(a);
    return members;
}

TEST(TeamKey, UsedOnlyWhenTheRightOwnerHoldsItAndNoOneElseMayWrite) {
    CTempFolder tmp;
    const std::string path = tmp.Write("teamkey", "AB12\nCD34\n");
    const uid_t me = geteuid();
    CMemoryLogger log(6);
    // The file keeps its real owner throughout; the "another owner" case changes the rule's uid
    // instead, because giving a file away needs privileges. 0664 sets the group's write bit and
    // 0646 that of others, and either one is enough for a refusal.
    struct Case {
        const char* name;
        mode_t mode;
        uid_t owner;  // the rule's owner
        bool used;
    } cases[] = {
        {"owner, 0644", 0644, me, true},
        {"owner, 0600", 0600, me, true},
        {"group may write", 0664, me, false},
        {"anyone may write", 0646, me, false},
        {"another owner", 0644, me + 1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(chmod(path.c_str(), c.mode), 0);
        // Cleared for each case, so a message left by an earlier refusal cannot satisfy the check.
        log.Clear();
        std::optional<std::string> key = TeamKey(path, {c.owner});
        if (c.used) {
            EXPECT_EQ(key, std::optional<std::string>("AB12CD34"));
        } else {
            EXPECT_EQ(key, std::nullopt);
            EXPECT_TRUE(log.Contains("INFO: Team key not found at " + path));
        }
    }
    // Links are not followed; a missing file logs.
    tmp.Link("link", path);
    // With an acceptable mode and owner on the target, the link is the one reason left for the
    // refusal.
    ASSERT_EQ(chmod(path.c_str(), 0644), 0);
    EXPECT_EQ(TeamKey(tmp.Path() + "/link", {me}), std::nullopt);
    EXPECT_EQ(TeamKey(tmp.Path() + "/missing", {me}), std::nullopt);
    // The default rule trusts root's file only.
    if (me != 0) {
        EXPECT_EQ(TeamKey(path), std::nullopt);
    }
}

TEST(DesktopFolder, TheUsersDirectoryThenDesktopThenHome) {
    CClientTestHome home;
    const std::string desktop = home.Home() + "/Schreibtisch";
    // An empty answer and no Desktop folder yet: the last resort, the home folder.
    EXPECT_EQ(DesktopFolder([] { return std::string(); }), home.Home());
    ASSERT_TRUE(CreateFolder(home.Home() + "/Desktop", false));
    // The answer names a folder that is created only below, so ~/Desktop wins for now; the same
    // answer is taken once the folder exists.
    EXPECT_EQ(DesktopFolder([&] { return desktop + "\n"; }), home.Home() + "/Desktop");  // not there yet
    ASSERT_TRUE(CreateFolder(desktop, false));
    EXPECT_EQ(DesktopFolder([&] { return desktop + "\n"; }), desktop);
    // A relative answer is refused before the folder is even looked for.
    EXPECT_EQ(DesktopFolder([&] { return std::string("relative/dir\n"); }), home.Home() + "/Desktop");
}

TEST(AllFilesZip, HoldsTheConfigurationFilesLogsAndCrashReports) {
    CClientTestHome home;
    home.Write(".config/com.brimo.zmr/user_info.plist", "<plist/>");
    home.Write(".config/com.brimo.zmr/account_2/user_info.plist", "<plist/>");
    ASSERT_FALSE(GetLogFolder().empty());
    home.Write(".local/state/com.brimo.zmr/BrimoStatusItem.log", "log");
    home.Write(".local/state/com.brimo.zmr/BrimoStatusItem.log.1", "older log");
    const std::string crashes = GetCrashReportsFolder();
    ASSERT_FALSE(crashes.empty());
    ASSERT_TRUE(velko::testing::WriteFile(crashes + "/zmrAgent_2026-12-17-101010.crash", "crash"));
    // Lies in the crash folder but is no crash report of these programs, so it must be missing
    // from the archive.
    ASSERT_TRUE(velko::testing::WriteFile(crashes + "/unrelated.txt", "not ours"));

    const std::string target = home.Home() + "/out/allFiles.zip";
    ASSERT_TRUE(CreateFolder(home.Home() + "/out", false));
    SAllFilesZipResult result = CreateAllFilesZip(target);
    EXPECT_TRUE(result.archive.written);
    EXPECT_EQ(result.path, target);
    // The members are bare file names, although the files come from three different folders.
    EXPECT_EQ(ZipMembers(target), (std::set<std::string>{"user_info.plist", "BrimoStatusItem.log",
                                                         "BrimoStatusItem.log.1", "zmrAgent_2026-12-17-101010.crash"}));
}

// The folder of the first account as the re-initialisation finds it: its own databases and
// records, its settings, another account's folder, the local edit sessions and a link out.
class AccountCleanup : public ::testing::Test {
protected:
    void SetUp() override {
        m_Config = m_Tmp.MakeFolder("config");
        // Each file holds its own name as content. The set mixes settings, databases, foreign
        // folders and a nested "cache/part/blob", which shows whether a folder is removed with
        // everything below it.
        for (const char* name : {"user_info.plist", "storage_info.plist", "shareinfo_1.db", "sync_1.db",
                                 "sync_1.db-wal", "storage_quota.xml", "scan_share_info", "account_2/user_info.plist",
                                 "account_2/shareinfo_2.db", "Local/session.txt", "cache/part/blob"})
            m_Tmp.Write(std::string("config/") + name, name);
        m_Tmp.Write("outside/precious.db", "keep");
        m_Tmp.Link("config/Primary Volume", "/");
        // Two links lead to data outside the folder, one to a file and one to a folder, so a
        // removal that followed them would destroy precious.db.
        m_Tmp.Link("config/linked.db", m_Tmp.Path() + "/outside/precious.db");
        m_Tmp.Link("config/linked-folder", m_Tmp.Path() + "/outside");
    }
    // Looks for the names the fixture laid out. It asks for "cache" itself and not the file
    // inside, so an emptied folder left behind would be noticed too.
    std::set<std::string> Remaining() {
        std::set<std::string> names;
        for (const char* name : {"user_info.plist", "storage_info.plist", "shareinfo_1.db", "sync_1.db",
                                 "sync_1.db-wal", "storage_quota.xml", "scan_share_info", "account_2/user_info.plist",
                                 "account_2/shareinfo_2.db", "Local/session.txt", "cache", "Primary Volume",
                                 "linked.db", "linked-folder"})
            if (Exists(m_Config + "/" + name)) names.insert(name);
        return names;
    }
    CTempFolder m_Tmp;
    std::string m_Config;
};

TEST_F(AccountCleanup, ReinitialisingRemovesOnlyThisAccountsOwnFiles) {
    // Both top-level settings files survive; "linked.db" does as well, because it is a link and
    // its ending plays no part.
    SAccountCleanup result = RemoveAccountOwnFiles(m_Config, ECleanup::kKeepSettings);
    EXPECT_EQ(result.error, 0);
    EXPECT_EQ(Remaining(), (std::set<std::string>{"user_info.plist", "storage_info.plist", "account_2/user_info.plist",
                                                  "account_2/shareinfo_2.db", "Local/session.txt", "Primary Volume",
                                                  "linked.db", "linked-folder"}));
    EXPECT_EQ(ReadFile(m_Tmp.Path() + "/outside/precious.db"), "keep");
}

TEST_F(AccountCleanup, DeletedComputerEmptiesTheFolderButNotOtherAccountsOrWhatLinksReach) {
    // Now the top-level settings go too, while account_2/user_info.plist stays because its folder
    // is skipped as a whole.
    SAccountCleanup result = RemoveAccountOwnFiles(m_Config, ECleanup::kAll);
    EXPECT_EQ(result.error, 0);
    EXPECT_EQ(Remaining(), (std::set<std::string>{"account_2/user_info.plist", "account_2/shareinfo_2.db",
                                                  "Local/session.txt", "Primary Volume", "linked.db", "linked-folder"}));
    EXPECT_EQ(ReadFile(m_Tmp.Path() + "/outside/precious.db"), "keep");
}

TEST_F(AccountCleanup, AFolderThatIsALinkIsRefusedWhole) {
    m_Tmp.Link("config-link", m_Config);
    SAccountCleanup result = RemoveAccountOwnFiles(m_Tmp.Path() + "/config-link", ECleanup::kAll);
    // ELOOP and not the ENOTDIR that the open reports: the function looks again with lstat to name
    // the real cause.
    EXPECT_EQ(result.error, ELOOP);
    EXPECT_TRUE(result.removed.empty());
    EXPECT_TRUE(Exists(m_Config + "/shareinfo_1.db"));
    // A missing folder is not an error, in contrast to the link above.
    EXPECT_EQ(RemoveAccountOwnFiles(m_Tmp.Path() + "/missing", ECleanup::kAll).error, 0);
}

}  // namespace
}  // namespace velko::client
