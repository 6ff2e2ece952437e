// The share storage on a real database and real folders, without a watcher: storages follow the
// configured folders, the documents carry them, and commits drop or add them.
#include "Agent/FileSystem/ShareStorage.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <unistd.h>

#include <set>
#include <sstream>

#include "Agent/FileSystem/ShareDbTestSupport.h"
#include "Agent/FileSystem/UpdateDb.h"
#include "Agent/FileSystem/testing/FullDiskVfs.h"
#include "common/config/Configuration.h"
#include "tests/support/TempFolder.h"

namespace velko {
namespace {

// A folder's listing as the directory scanner delivers it.
CDirectoryScannerResultPtr ListFolder(const std::string& folder) {
    // The path is set before the folder is opened, so a folder that cannot be read still gives a
    // result: its path with no entries, the same shape as a listing of an empty folder.
    CDirectoryScannerResultPtr result(new CDirectoryScannerResult);
    result->m_Path = folder;
    DIR* dir = opendir(folder.c_str());
    if (!dir) return result;
    while (dirent* entry = readdir(dir)) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        auto* item = new CDirectoryEntry;
        // Load gets the full path because the item is read from disk, and the bare name is
        // assigned afterwards, so the entry carries the name relative to m_Path whatever Load left
        // there.
        item->Load(folder + "/" + name);
        item->m_Name = name;
        result->m_Entries.PushBack(item);
    }
    closedir(dir);
    return result;
}

// Runs the storage on the test's own thread through one cycle: Select, ReconcileShares, Document,
// Accept. There is no watcher, so a change on disk enters the inventory only when a test lists the
// folder with ListFolder and hands the listing to UpdatePath.
class ShareStorageTest : public ::testing::Test {
protected:
    void SetUp() override {
        storage.SetClock(&clock);
        // Both volume types are fixed, so the storages and the documents do not depend on what
        // kind of volume holds the temporary folder.
        storage.SetVolumeTypeFunction([](const std::string&) { return kVolumeInternal; });
        storage.SetDocumentVolumeType([](const std::string&) { return std::string("internal"); });
        storage.SetCommitRenamesFunction([this](const std::map<std::string, std::string>& r) { renames.push_back(r); });
        ASSERT_TRUE(storage.StartDb(home / "share/shareinfo_1.db", &configuration));
        ASSERT_TRUE(storage.LoadAllStorages());
    }
    // Builds a fresh selection that replaces the old one, so a folder missing from the list is
    // thereby deselected. The storages do not change until ReconcileShares compares them with the
    // configuration.
    void Select(const std::vector<std::string>& folders) {
        CFolderConfiguration::Ptr selection(new CFolderConfiguration());
        for (const std::string& f : folders) selection->SetPathStored(f, true);
        configuration.m_StorageConfiguration->SetFolderConfiguration(selection);
    }
    // Returns the text even when GenerateXml reports nothing worth sending; only sent tells the
    // two apart. A sent update also becomes the one in flight, so Document has to run before the
    // Accept that commits it.
    std::string Document(bool update, bool* sent = nullptr) {
        std::ostringstream out;
        XmlWriter writer(out, XmlWriter::Utf8);
        bool result = storage.GenerateXml(writer, out, update, nullptr);
        if (sent) *sent = result;
        return out.str();
    }
    // Two storages with the same name would collapse into one element, so comparing the set with
    // the full list of expected names also proves that the names are unique.
    std::set<std::string> Names() {
        std::set<std::string> names;
        for (const std::string& root : storage.StorageRoots())
            names.insert(storage.GetStorageForPath(root)->Name());
        return names;
    }
    // Plays the service's positive answer. The assertion returns only from this helper, so after a
    // failure the test is marked failed but its next statements still run.
    void Accept(const std::string& sequence) {
        CScanRequest request;
        storage.SetSequence(sequence, &request);
        ASSERT_FALSE(storage.Db()->HasDbError());
    }

    // Members are destroyed in reverse order: the storage goes before the configuration and the
    // clock it points to, and the folder holding its database file goes last.
    testing::CTempFolder home;
    platform::CVirtualClock clock{1000.0, testing_sharedb::kAbsoluteStart};
    CConfiguration configuration;
    CShareStorage storage{&configuration};
    std::vector<std::map<std::string, std::string>> renames;
};

TEST_F(ShareStorageTest, StorageNamesAreTheLastComponentMadeUnique) {
    const std::string a = home.MakeFolder("a/Docs"), b = home.MakeFolder("b/Docs"), c = home.MakeFolder("c/Other");
    Select({a, b, c});
    storage.ReconcileShares();
    EXPECT_EQ(Names(), (std::set<std::string>{"Docs", "Docs_1", "Other"}));
    // The name is worked out from the path's text and the names in use: d/Docs was never created,
    // and with "Docs" and "Docs_1" taken the next free number is 2. The call adds no storage.
    EXPECT_EQ(storage.GenerateShareName(home / "d/Docs"), "Docs_2");
    // The file system root has no last component to take a name from, so it gets a fixed one.
    EXPECT_EQ(storage.GenerateShareName("/"), "root");
    // A path that does not exist is no storage.
    Select({a, b, c, home / "missing"});
    storage.ReconcileShares();
    EXPECT_EQ(storage.StorageRoots().size(), 3u);
}

TEST_F(ShareStorageTest, UpdateCommitAndCompleteInventory) {
    const std::string a = home.MakeFolder("a/Docs"), b = home.MakeFolder("b/Pics");
    Select({a, b});
    storage.ReconcileShares();
    // "0" is the sequence of a database into which no answer has been committed yet.
    EXPECT_EQ(storage.GetSequence(), "0");
    bool sent = false;
    std::string update = Document(true, &sent);
    EXPECT_TRUE(sent);
    EXPECT_NE(update.find("operation=\"update\""), std::string::npos) << update;
    EXPECT_NE(update.find("name=\"Docs\""), std::string::npos) << update;
    EXPECT_NE(update.find("name=\"Pics\""), std::string::npos) << update;
    EXPECT_TRUE(storage.Db()->UpdateInFlight());

    Accept("7");
    EXPECT_EQ(storage.GetSequence(), "7");
    EXPECT_FALSE(storage.Db()->UpdateInFlight());
    EXPECT_FALSE(storage.HaveChanges());
    // No file was listed, but each storage's root counts as a folder itself.
    EXPECT_EQ(storage.GetTotalFolders(), 2);  // the two root folders

    // Nothing pending: nothing to send, and no update counts as in flight.
    Document(true, &sent);
    EXPECT_FALSE(sent);
    EXPECT_FALSE(storage.Db()->UpdateInFlight());

    std::string init = Document(false, &sent);
    EXPECT_TRUE(sent);
    // The complete inventory carries the sequence committed last, here the "7" accepted above, and
    // writing it does not advance the stored value.
    EXPECT_NE(init.find("operation=\"init\" sequence=\"7\""), std::string::npos) << init;
    EXPECT_LT(init.find("name=\"Docs\""), init.find("name=\"Pics\"")) << init;
    EXPECT_TRUE(renames.empty());
}

TEST_F(ShareStorageTest, DeselectedFolderIsReportedDeletedAndLeavesWithTheCommit) {
    const std::string a = home.MakeFolder("a/Docs"), b = home.MakeFolder("b/Pics");
    Select({a, b});
    storage.ReconcileShares();
    Document(true);
    Accept("1");
    Select({a});
    storage.ReconcileShares();
    // The deselected storage has to stay for now: it is what the next document reports as deleted.
    // The root count stays at 2 after the reconcile and falls to 1 only when that document is
    // accepted.
    EXPECT_EQ(storage.StorageRoots().size(), 2u);
    std::string update = Document(true);
    EXPECT_NE(update.find("name=\"Pics\""), std::string::npos) << update;
    EXPECT_NE(update.find("op=\"delete\""), std::string::npos) << update;
    Accept("2");
    EXPECT_EQ(storage.StorageRoots(), std::vector<std::string>{a});
}

TEST_F(ShareStorageTest, EnclosingFolderIsAddedOnlyAfterTheInnerStorageLeft) {
    const std::string outer = home.MakeFolder("outer"), inner = home.MakeFolder("outer/inner");
    Select({inner});
    storage.ReconcileShares();
    Document(true);
    Accept("1");
    Select({outer});
    storage.ReconcileShares();
    // The outer folder would contain a storage that still exists, so this pass only marks the
    // inner one for deletion and adds nothing.
    EXPECT_EQ(storage.StorageRoots(), std::vector<std::string>{inner});
    Document(true);
    Accept("2");
    // The commit drops the inner storage but does not look at the selection again. Between the
    // commit and the next ReconcileShares there is no storage at all.
    EXPECT_TRUE(storage.StorageRoots().empty());
    storage.ReconcileShares();
    EXPECT_EQ(storage.StorageRoots(), std::vector<std::string>{outer});
    EXPECT_EQ(storage.GetStorageForPath(outer)->Name(), "outer");
}

TEST_F(ShareStorageTest, RenamedBackStorageNeverRewritesTheSelectionToAnEmptyPath) {
    CUpdateDb& pending = storage.Db()->UpdateDb();
    UpStoragePtr back(new UpStorage), moved(new UpStorage), plain(new UpStorage);
    // Has the renamed status but no newRoot. Passing it on would map the configured folder to an
    // empty path, so it must be left out of the result.
    back->root = "/media/u/Stick";
    back->status = UpStorageRenamed;
    moved->root = "/media/u/Old";
    moved->newRoot = "/media/u/New";
    moved->status = UpStorageRenamed;
    plain->root = "/x";
    plain->status = UpStorageOnline;
    // The pending list is filled by hand, so only the status and the two roots decide the outcome:
    // of the three entries, just the one that is renamed and has a new root reaches the map.
    pending.GetAllStorages() = {back, moved, plain};
    std::map<std::string, std::string> map;
    storage.ProcessStorageRenames(map);
    EXPECT_EQ(map, (std::map<std::string, std::string>{{"/media/u/Old", "/media/u/New"}}));
    pending.GetAllStorages().clear();
}

TEST_F(ShareStorageTest, SequenceIsStoredOnlyTogetherWithTheMirror) {
    const std::string a = home.MakeFolder("a/Docs");
    Select({a});
    storage.ReconcileShares();
    bool sent = false;
    Document(true, &sent);
    ASSERT_TRUE(sent);
    // The mirror's commit fails part-way (as a kill would stop it): the service's answer must not
    // be recorded without the content it accepted.
    storage.Db()->Connection().executenonquery(
        "create temp trigger refuse before insert on storages begin select raise(abort, 'injected'); end");
    CScanRequest request;
    // Called directly instead of through Accept, because Accept asserts that no database error was
    // recorded and here one is expected.
    storage.SetSequence("5", &request);
    EXPECT_TRUE(storage.Db()->HasDbError());
    // This would have been the first commit, so an undone transaction leaves the mirror without a
    // single storage row, and the sequence stays at its starting value with it.
    EXPECT_EQ(storage.Db()->Connection().executeint64("select count(*) from storages"), 0);
    EXPECT_EQ(storage.GetSequence(), "0");
}

// A start after a kill between the service's acceptance of an update and its commit must learn
// that the service may be one update ahead; after a commit, or with nothing sent, it must not.
TEST_F(ShareStorageTest, AnUpdateSentWithoutItsCommitIsKnownWhenTheDatabaseIsOpenedAgain) {
    const std::string a = home.MakeFolder("a/Docs");
    Select({a});
    storage.ReconcileShares();
    bool sent = false;
    Document(true, &sent);
    ASSERT_TRUE(sent);
    Accept("1");
    // Ends and restarts the database run on the same file, so only what was stored survives. The
    // storages are closed before the database they work on. Storage pointers taken before this
    // call must not be used after it.
    auto reopen = [&] {
        storage.CloseAllStorages();
        storage.HaltDb();
        ASSERT_TRUE(storage.StartDb(home / "share/shareinfo_1.db", &configuration));
        ASSERT_TRUE(storage.LoadAllStorages());
    };
    // Sends an update that contains the new file and stops there: without a following Accept it
    // stays unanswered. The storage is looked up on each call because reopen replaces the storage
    // objects.
    auto sendChange = [&](const std::string& name) {
        ASSERT_TRUE(testing::WriteFile(a + "/" + name, "x"));
        storage.ReconcileShares();
        storage.GetStorageForPath(a)->UpdatePath(*ListFolder(a));
        Document(true, &sent);
        ASSERT_TRUE(sent);
    };

    sendChange("committed");
    Accept("2");
    reopen();
    EXPECT_FALSE(storage.SentUpdateUncommitted());

    // Nothing changed: no document goes out and nothing is recorded.
    storage.ReconcileShares();
    storage.GetStorageForPath(a)->UpdatePath(*ListFolder(a));
    Document(true, &sent);
    EXPECT_FALSE(sent);
    reopen();
    EXPECT_FALSE(storage.SentUpdateUncommitted());

    sendChange("never-committed");
    reopen();
    // The mirror and its sequence still stand at the last commit, so they alone cannot show that a
    // later update went out; the separate record of the sending does.
    EXPECT_EQ(storage.GetSequence(), "2");
    EXPECT_FALSE(storage.Db()->ServerDb().GetFile(a + "/never-committed"));
    EXPECT_TRUE(storage.SentUpdateUncommitted());
    // Still so after another end before anything was done about it.
    reopen();
    EXPECT_TRUE(storage.SentUpdateUncommitted());

    // The reset for the complete inventory forgets it: sequence "0" says enough from then on.
    Accept("0");
    EXPECT_FALSE(storage.SentUpdateUncommitted());
    reopen();
    EXPECT_FALSE(storage.SentUpdateUncommitted());
    EXPECT_EQ(storage.GetSequence(), "0");
}

// At rest the page cache a large commit filled goes back to the allocator, and the mirror reads
// as before.
TEST_F(ShareStorageTest, ReleasedMemoryLeavesTheMirrorReadable) {
    const std::string a = home.MakeFolder("a/Docs");
    // Enough rows with long names to push the page cache well past the 256 KiB checked below; with
    // a small cache the comparison after the release would mean little.
    for (int i = 0; i < 3000; ++i)
        ASSERT_TRUE(testing::WriteFile(a + "/file-with-a-longer-name-" + std::to_string(i), "x"));
    Select({a});
    storage.ReconcileShares();
    storage.GetStorageForPath(a)->UpdatePath(*ListFolder(a));
    bool sent = false;
    Document(true, &sent);
    ASSERT_TRUE(sent);
    Accept("1");
    // SQLite reports the heap bytes held by this connection's page caches. The last argument
    // leaves its counters unreset, so measuring changes nothing.
    auto cacheBytes = [&] {
        int current = 0, highest = 0;
        sqlite3_db_status(storage.Db()->Connection().db(), SQLITE_DBSTATUS_CACHE_USED, &current, &highest, 0);
        return current;
    };
    const int filled = cacheBytes();
    EXPECT_GT(filled, 256 * 1024);
    storage.ReleaseMemory();
    // The limit follows the measured size: from just over 262144 bytes, less than about 32768 may
    // remain. It is measured before the queries below, since reading the mirror fills the cache
    // again.
    EXPECT_LT(cacheBytes(), filled / 8);
    EXPECT_EQ(storage.GetTotalFiles(), 3000);
    EXPECT_TRUE(storage.Db()->ServerDb().GetFile(a + "/file-with-a-longer-name-2999"));
}

// What changes while a complete inventory waits for its answer is not in the document: it must
// go out in the next update, not be committed as if the service had it.
TEST_F(ShareStorageTest, ChangesWhileACompleteInventoryIsInFlightGoOutInTheNextUpdate) {
    const std::string a = home.MakeFolder("a/Docs");
    home.MakeFolder("a/Docs/old");
    ASSERT_TRUE(testing::WriteFile(home / "a/Docs/gone.txt", "x"));
    Select({a});
    storage.ReconcileShares();
    Storage* docs = storage.GetStorageForPath(a);
    ASSERT_NE(docs, nullptr);
    auto scan = [&](const std::string& folder) { docs->UpdatePath(*ListFolder(folder)); };
    scan(a);
    bool sent = false;
    Document(true, &sent);
    ASSERT_TRUE(sent);
    Accept("1");

    // The document is a snapshot of this moment, and accepting it may confirm only what it
    // contains. Whatever is listed from here on has to wait for a later update.
    std::string init = Document(false, &sent);
    ASSERT_TRUE(sent);
    EXPECT_NE(init.find("gone.txt"), std::string::npos) << init;
    // While the complete inventory waits: a file made, a file deleted, a folder made.
    ASSERT_TRUE(testing::WriteFile(home / "a/Docs/new.txt", "y"));
    ASSERT_EQ(unlink((home / "a/Docs/gone.txt").c_str()), 0);
    home.MakeFolder("a/Docs/fresh");
    scan(a);
    Accept("2");
    // After the acceptance the mirror still matches the document: new.txt is absent and gone.txt
    // is present, although the disk already shows the opposite.
    EXPECT_FALSE(storage.Db()->ServerDb().GetFile(home / "a/Docs/new.txt"));
    EXPECT_TRUE(storage.Db()->ServerDb().GetFile(home / "a/Docs/gone.txt"));

    std::string update = Document(true, &sent);
    ASSERT_TRUE(sent) << update;
    EXPECT_NE(update.find("new.txt"), std::string::npos) << update;
    EXPECT_NE(update.find("gone.txt"), std::string::npos) << update;
    EXPECT_NE(update.find("fresh"), std::string::npos) << update;
    Accept("3");
    EXPECT_TRUE(storage.Db()->ServerDb().GetFile(home / "a/Docs/new.txt"));
    EXPECT_FALSE(storage.Db()->ServerDb().GetFile(home / "a/Docs/gone.txt"));
    EXPECT_TRUE(storage.Db()->ServerDb().GetFolder(home / "a/Docs/fresh"));
}

// A full disk while the service's answer is committed: nothing is cleared or rebuilt, the
// answer is committed once there is room, and the changes made meanwhile are listed again.
TEST(ShareStorageFullDisk, AcceptedUpdateWaitsForRoomAndNothingIsLost) {
    // Does not use the fixture, whose SetUp would open the database before the file system that
    // simulates a full disk could be put in place.
    testing::CTempFolder home;
    platform::CVirtualClock clock{1000.0, testing_sharedb::kAbsoluteStart};
    CConfiguration configuration;
    CShareDb::SetVfsForTests(testing_sharedb::CFullDiskVfs::Register());
    CShareStorage storage{&configuration};
    storage.SetClock(&clock);
    storage.SetVolumeTypeFunction([](const std::string&) { return kVolumeInternal; });
    storage.SetDocumentVolumeType([](const std::string&) { return std::string("internal"); });
    // The result is kept and asserted only after the test file system is deselected again; an
    // assertion here could return early and leave it set for later tests. The database already
    // open keeps using it.
    const bool started = storage.StartDb(home / "share/shareinfo_1.db", &configuration);
    CShareDb::SetVfsForTests(nullptr);
    ASSERT_TRUE(started);
    const std::string a = home.MakeFolder("a/Docs");
    for (int i = 0; i < 50; ++i) ASSERT_TRUE(testing::WriteFile(a + "/f" + std::to_string(i), "x"));
    CFolderConfiguration::Ptr selection(new CFolderConfiguration());
    selection->SetPathStored(a, true);
    configuration.m_StorageConfiguration->SetFolderConfiguration(selection);
    storage.ReconcileShares();
    Storage* docs = storage.GetStorageForPath(a);
    ASSERT_NE(docs, nullptr);
    docs->UpdatePath(*ListFolder(a));
    std::ostringstream out;
    XmlWriter writer(out, XmlWriter::Utf8);
    ASSERT_TRUE(storage.GenerateXml(writer, out, true, nullptr));

    CMemoryLogger log(2);
    // The disk fills only after the update was generated, so the failure hits the commit of the
    // answer and not the writing of the document.
    testing_sharedb::CFullDiskVfs::SetFull(true);
    CScanRequest request;
    EXPECT_FALSE(storage.SetSequence("1", &request));
    // Meanwhile a new file is listed: it cannot be stored either.
    ASSERT_TRUE(testing::WriteFile(a + "/late", "y"));
    docs->UpdatePath(*ListFolder(a));
    EXPECT_GT(testing_sharedb::CFullDiskVfs::Refused(), 0);
    CShareDb* db = storage.Db();
    EXPECT_TRUE(db->DiskFull());
    // A full disk is tracked apart from a database error: no error is recorded and no rebuild is
    // requested, because the file itself is intact and the pending update is still needed.
    EXPECT_FALSE(db->HasDbError());
    EXPECT_FALSE(db->DestroyRequested());
    EXPECT_TRUE(log.Contains("is full ("));
    EXPECT_EQ(storage.GetSequence(), "0");
    EXPECT_TRUE(db->UpdateInFlight());
    EXPECT_TRUE(storage.HaveChanges());

    testing_sharedb::CFullDiskVfs::SetFull(false);
    // The listing that could not be stored left its folder behind as a rescan request. The two
    // lists are added up because the test does not care whether the rescan is recursive.
    CScanRequest rescans = db->TakeDiskFullRescans();
    EXPECT_EQ(rescans.Recursive().size() + rescans.Nonrecursive().size(), 1u);
    // The same answer can be committed again because the failed attempt left the update in flight
    // and the stored sequence at "0".
    EXPECT_TRUE(storage.SetSequence("1", &request));
    EXPECT_EQ(storage.GetSequence(), "1");
    // The count is 50 and not 51: the late file was not in the accepted update, so committing the
    // answer must not bring it into the mirror.
    EXPECT_EQ(storage.GetTotalFiles(), 50);
    EXPECT_FALSE(db->UpdateInFlight());
    // The folder listed again: the late file is the next update.
    docs->UpdatePath(*ListFolder(a));
    std::ostringstream next;
    XmlWriter nextWriter(next, XmlWriter::Utf8);
    ASSERT_TRUE(storage.GenerateXml(nextWriter, next, true, nullptr));
    EXPECT_NE(next.str().find("\"late\""), std::string::npos) << next.str();
    EXPECT_FALSE(db->HasDbError());
}

TEST_F(ShareStorageTest, DatabaseFailureIsRecordedAndGivesNeutralAnswers) {
    EXPECT_EQ(storage.GetShareInfoStatus(home / "nowhere"), CShareStorage::kUnknown);
    // Reading the sequence now fails inside SQLite, while the connection stays open. GetSequence
    // turns the exception into an empty string and records it; GetSequenceThrow passes it to the
    // caller.
    storage.Db()->Connection().executenonquery("drop table properties");
    EXPECT_EQ(storage.GetSequence(), "");
    EXPECT_TRUE(storage.Db()->HasDbError());
    EXPECT_THROW(storage.GetSequenceThrow(), sqlite3x::database_error);
    storage.HaltDb();
    // With no database open the answer is kNoAnswer and not kUnknown, so a caller can tell "cannot
    // say" from "the file is in neither the pending update nor the mirror", which was the answer
    // above.
    EXPECT_EQ(storage.GetShareInfoStatus("/x"), CShareStorage::kNoAnswer);
    EXPECT_EQ(storage.GetTotalFiles(), 0);
    EXPECT_FALSE(storage.HaveChanges());
    EXPECT_EQ(storage.DbPath(), "");
}

TEST(ShareStorageQueries, WithoutDatabaseOrWatcher) {
    CShareStorage storage(nullptr);
    // With no watcher there is no initial scan to wait for, so it counts as completed.
    EXPECT_TRUE(storage.IsInitialScanCompleted());
    // An empty sequence means that no database answered; an open database without any commit would
    // give "0".
    EXPECT_EQ(storage.GetSequence(), "");
    EXPECT_EQ(storage.GetTotalSize(), 0);
    std::ostringstream out;
    XmlWriter writer(out, XmlWriter::Utf8);
    EXPECT_FALSE(storage.GenerateXml(writer, out, true, nullptr));
}

}  // namespace
}  // namespace velko
