/*
 * Runs the sync item store against an SQLite database file and checks both the rows it leaves and
 * the callbacks it fires. One recording observer is registered with m_Projects and m_Items alike,
 * so m_Observer.m_Log holds root, project and item events in a single sequence whose exact order
 * can be compared. Setup steps write to that log too, which is why the delete tests clear it just
 * before the call they measure. States that the store's own calls would not produce, such as
 * parent cycles, are made with direct SQL through m_Db. The lookup, attribute, change set and lock
 * tests compare return values and row counts instead.
 */
#include "Agent/sync/store/ItemsDb.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Agent/sync/store/ConsistencyError.h"
#include "Agent/sync/store/testing/TablesTestSupport.h"

namespace velko::sync {
namespace {

using ::testing::ElementsAre;

// The tables, the database and the Add helpers come from CTablesFixture. Inside velko::sync a
// plain testing:: finds the project's own support namespace, so GoogleTest names need the leading
// ::.
class ItemsDbTest : public ::testing::Test, public testing::CTablesFixture {
protected:
    // Registration comes before any test body, so even the first AddRoot or AddProject of a test
    // is logged.
    void SetUp() override {
        m_Projects.AddClient(&m_Observer);
        m_Items.AddClient(&m_Observer);
    }
    // Gives the item a lock row and links the two. The lock id is derived from the item id (item 3
    // gets lock 503), so several locked files in one test cannot collide. The row is created
    // before the item refers to it, and the Update logs a PreUpdate and PostUpdate pair.
    void Lock(const CSyncItemPtr& item, int32_t status, long expires = 0) {
        CFileLock lock(item->id(), 500 + item->id(), 9, "holder", expires, 1000, "velko", "d", status);
        lock.Create(m_Db);
        item->set_lock_id(500 + item->id());
        m_Items.Update(item.Get(), CL_FILE_LOCKED);
    }
    // The condition is pasted into the SQL as it stands; Count("1") is true for each row and so
    // counts the whole table.
    long long Count(const std::string& where) {
        return m_Db.executeint64("select count() from sync_items where " + where);
    }
};

// An Update reaches the observer when a column changed or when a cause is given. With
// NO_SYNC_OPERATION the log line ends after the name, as the last two expected entries show.
TEST_F(ItemsDbTest, CreateAndUpdateNotifyInOrder) {
    CSyncRootPtr root = AddRoot("/m");
    CSyncItemPtr p = AddProject(*root, "P");
    CSyncItemPtr f = NewItem(p->id(), ITEM_TYPE_FILE, "a.txt");
    m_Items.Create(f.Get(), SRV_FILE_UPDATED);
    m_Items.Update(f.Get(), NO_SYNC_OPERATION);  // nothing changed, no cause: silent
    m_Items.Update(f.Get(), CL_FILE_LOCKED);     // nothing changed, but a cause: both callbacks
    f->set_size(5);
    m_Items.Update(f.Get(), NO_SYNC_OPERATION);
    EXPECT_THAT(m_Observer.m_Log,
                ElementsAre("RootCreated /m", "ProjectCreated P", "Created P SRV_PROJECT_CREATE",
                            "PreCreate a.txt SRV_FILE_UPDATED", "Created a.txt SRV_FILE_UPDATED",
                            "PreUpdate a.txt CL_FILE_LOCKED", "PostUpdate a.txt CL_FILE_LOCKED", "PreUpdate a.txt",
                            "PostUpdate a.txt"));
    // The project row is found by the id of its root folder item.
    EXPECT_EQ(m_Projects.FindForRoot(p->id())->folder_id(), p->id());
}

// Both cases delete the same tree: P holds sub, and sub holds deep (with plain.txt) and
// locked.txt. They differ in the root type, which decides whether the root goes away together with
// its project.
TEST_F(ItemsDbTest, DeletingAnExternalProjectRootTakesProjectAndRoot) {
    struct SCase {
        ESyncRootType type;
        // The log entries expected after those for the subtree, which are the same in both cases.
        std::vector<std::string> tail;
    };
    const SCase cases[] = {
        {EXTERNAL_PROJECT_FOLDER, {"Deleted P SRV_PROJECT_DELETE", "PostDeleted P", "ProjectDeleted P", "RootDeleted /r"}},
        {MASTER_PROJECT_FOLDER, {"Deleted P SRV_PROJECT_DELETE", "PostDeleted P", "ProjectDeleted P"}},
    };
    for (const SCase& c : cases) {
        CSyncRootPtr root = AddRoot("/r", c.type);
        CSyncItemPtr p = AddProject(*root, "P");
        CSyncItemPtr sub = Add(p->id(), ITEM_TYPE_FOLDER, "sub");
        CSyncItemPtr deep = Add(sub->id(), ITEM_TYPE_FOLDER, "deep");
        Add(deep->id(), ITEM_TYPE_FILE, "plain.txt");
        CSyncItemPtr locked = Add(sub->id(), ITEM_TYPE_FILE, "locked.txt");
        Lock(locked, FILE_LOCK_LOCKED);
        // GetRootFolder yields the project's folder for an external root and nothing for a master
        // root.
        if (c.type == EXTERNAL_PROJECT_FOLDER) EXPECT_EQ(m_Items.GetRootFolder(*root)->id(), p->id());
        else EXPECT_FALSE(m_Items.GetRootFolder(*root));
        m_Observer.m_Log.clear();
        m_Items.Delete(p.Get(), SRV_PROJECT_DELETE);
        // Children come before their folder, so deep is reported before sub. The unlocked
        // plain.txt leaves no entry, while locked.txt does; below the deleted item a folder gives
        // only its PostDeleted.
        std::vector<std::string> expected = {"PostDeleted deep", "Deleted locked.txt", "PostDeleted sub"};
        expected.insert(expected.end(), c.tail.begin(), c.tail.end());
        EXPECT_EQ(m_Observer.m_Log, expected);
        EXPECT_EQ(Count("1"), 0);
        // The lock row has to go with its file, otherwise it would stay behind without an owner.
        EXPECT_EQ(m_Db.executeint("select count() from file_locks"), 0);
        EXPECT_FALSE(m_Projects.FindForRoot(p->id()));
        EXPECT_EQ(!m_Projects.LoadRoot(root->id()), c.type == EXTERNAL_PROJECT_FOLDER);
        // The master root outlives its project, so the test removes it by hand; the external root
        // is already gone here.
        if (c.type == MASTER_PROJECT_FOLDER) m_Projects.Delete(root.Get());
    }
}

// A folder with parent 0 and no project row is deleted without any project or root event. Its
// unlocked file x goes silently, as in the test above.
TEST_F(ItemsDbTest, RootFolderWithoutProjectIsDeletedAlone) {
    CSyncItemPtr orphan = Add(0, ITEM_TYPE_FOLDER, "orphan");
    Add(orphan->id(), ITEM_TYPE_FILE, "x");
    m_Observer.m_Log.clear();
    m_Items.Delete(orphan.Get(), NO_SYNC_OPERATION);
    EXPECT_THAT(m_Observer.m_Log, ElementsAre("Deleted orphan", "PostDeleted orphan"));
    EXPECT_EQ(Count("1"), 0);
}

TEST_F(ItemsDbTest, ParentCycleEndsTheDeleteWalk) {
    // A -> B -> C -> A by parent links, and a folder that is its own parent.
    CSyncItemPtr a = Add(0, ITEM_TYPE_FOLDER, "A");
    CSyncItemPtr b = Add(a->id(), ITEM_TYPE_FOLDER, "B");
    CSyncItemPtr c = Add(b->id(), ITEM_TYPE_FOLDER, "C");
    // The cycle can only be closed afterwards: C needs B's id and B needs A's, so A is first
    // created with parent 0 and then pointed at C.
    m_Db.executenonquery("update sync_items set parent_id=" + std::to_string(c->id()) + " where id=" +
                         std::to_string(a->id()));
    CSyncItemPtr self = Add(0, ITEM_TYPE_FOLDER, "S");
    m_Db.executenonquery("update sync_items set parent_id=id where id=" + std::to_string(self->id()));
    // Starting at A, the walk goes A, B, C and meets A again; starting at S, it meets S as its own
    // child. Both must end in an error and not loop for ever.
    for (long long start : {a->id(), self->id()}) {
        try {
            m_Items.DeleteSubitems(start);
            // FAIL returns from the test body, so a missing error at the first start skips the
            // second one.
            FAIL() << "no error";
        } catch (const CConsistencyError& e) {
            EXPECT_EQ(e.Message(), "Sync item parent cycle");
        }
    }
}

// One chain of 20000 nested folders, a depth at which a walk that called itself per level could
// exhaust the stack.
TEST_F(ItemsDbTest, DeepTreesAreDeletedWithoutRecursion) {
    const int kDepth = 20000;
    CSyncItemPtr top = Add(0, ITEM_TYPE_FOLDER, "top");
    long long parent = top->id();
    CSyncItemPtr last;
    {
        // Outside a transaction SQLite commits each statement by itself, which would make this
        // many inserts very slow. The block ends this transaction before the next one begins, as
        // SQLite does not nest BEGIN.
        sqlite3x::sqlite3_transaction t(m_Db);
        for (int i = 0; i < kDepth; ++i) {
            last = Add(parent, ITEM_TYPE_FOLDER, "d");
            parent = last->id();
        }
        t.commit();
    }
    m_Observer.m_Log.clear();
    sqlite3x::sqlite3_transaction t(m_Db);
    m_Items.DeleteSubitems(top->id());
    t.commit();
    // One entry per folder below top. DeleteSubitems spares the item it starts from, so top is the
    // one row left.
    EXPECT_EQ(m_Observer.m_Log.size(), static_cast<size_t>(kDepth));
    EXPECT_EQ(Count("1"), 1);
}

TEST_F(ItemsDbTest, LocalLookupsRespectLetterCase) {
    CSyncItemPtr dir = Add(0, ITEM_TYPE_FOLDER, "dir");
    CSyncItemPtr named = Add(dir->id(), ITEM_TYPE_FILE, "Report.txt");
    CSyncItemPtr server = NewItem(dir->id(), ITEM_TYPE_FOLDER, "");
    // This folder has a server name but no local name, so a local look-up can only find it by its
    // server name, and then letter case is folded.
    server->set_name_null();
    server->set_server_name("Photos");
    m_Items.Create(server.Get(), SRV_FOLDER_CREATE);
    struct SCase {
        std::string name;
        // Expected item ids for the two look-ups; 0 stands for nothing found.
        long long local, server;
    };
    const SCase cases[] = {
        {"Report.txt", named->id(), named->id()},
        {"report.txt", 0, named->id()},  // local names are exact; server look-ups fold case
        {"photos", server->id(), server->id()},
        {"Photos", server->id(), server->id()},
        {"none", 0, 0},
    };
    for (const SCase& c : cases) {
        CSyncItemPtr local = m_Items.FindLocalItem(dir->id(), c.name);
        EXPECT_EQ(local ? local->id() : 0, c.local) << c.name;
        CSyncItemPtr srv = m_Items.FindServerItemWithName(dir->id(), c.name);
        EXPECT_EQ(srv ? srv->id() : 0, c.server) << c.name;
    }
    // The overload with a type filters by it: the file is not found as a folder, nor the folder as
    // a file, although the names match.
    EXPECT_FALSE(m_Items.FindLocalItem(ITEM_TYPE_FOLDER, dir->id(), "Report.txt"));
    EXPECT_EQ(m_Items.FindLocalItem(ITEM_TYPE_FOLDER, dir->id(), "PHOTOS")->id(), server->id());
    EXPECT_FALSE(m_Items.FindLocalItem(ITEM_TYPE_FILE, dir->id(), "Photos"));
}

TEST_F(ItemsDbTest, IdentityLookupsAndNodeIds) {
    CSyncItemPtr dir = Add(0, ITEM_TYPE_FOLDER, "dir");
    dir->set_srv_file_id("D");
    m_Items.Update(dir.Get(), NO_SYNC_OPERATION);
    CSyncItemPtr a = NewItem(dir->id(), ITEM_TYPE_FILE, "a");
    a->set_node_id(7);
    a->set_watcher_id(70);
    a->set_srv_file_id("F");
    a->set_md5("M");
    m_Items.Create(a.Get(), NO_SYNC_OPERATION);
    CSyncItemPtr b = NewItem(dir->id(), ITEM_TYPE_FILE, "b");
    b->set_node_id(7);  // takes the node id away from a
    m_Items.Create(b.Get(), NO_SYNC_OPERATION);
    EXPECT_EQ(m_Items.FindItemWithNodeId(dir->id(), 7)->id(), b->id());
    // The two are dir, which never had a node id, and a, which lost 7 to b.
    EXPECT_EQ(Count("node_id is null"), 2);
    EXPECT_EQ(m_Items.FindItemWithWatcherId(70)->id(), a->id());
    EXPECT_EQ(m_Items.FindItemWithFileId("F", "M")->id(), a->id());
    EXPECT_FALSE(m_Items.FindItemWithFileId("F", "other"));
    EXPECT_EQ(m_Items.FindItemWithFileId("F", "")->id(), a->id());
    // The parent's server file id is returned: "D" was set on dir above. A parent without one
    // gives an empty string, while a parent id with no row throws.
    EXPECT_EQ(m_Items.SrvParentId(*a), "D");
    CSyncItemPtr plain = Add(0, ITEM_TYPE_FOLDER, "plain");
    EXPECT_EQ(m_Items.SrvParentId(*Add(plain->id(), ITEM_TYPE_FILE, "c")), "");
    EXPECT_THROW(m_Items.SrvParentId(*dir), sqlite3x::database_error);  // no parent row

    // UpdateNodeId: same id, replaced id, first id.
    EXPECT_FALSE(m_Items.UpdateNodeId(b.Get(), 7));
    // Setting the id it already has must not mark the column as changed, or the next Update would
    // write and notify for nothing.
    EXPECT_EQ(b->m_ChangedColumns, 0u);
    a->set_node_id(9);
    m_Items.Update(a.Get(), NO_SYNC_OPERATION);
    // True reports that an earlier, different id was replaced: b goes from 7 to 9. The following
    // Update takes 9 away from a, so a single row keeps it.
    EXPECT_TRUE(m_Items.UpdateNodeId(b.Get(), 9));
    m_Items.Update(b.Get(), NO_SYNC_OPERATION);
    EXPECT_EQ(Count("node_id=9"), 1);
    EXPECT_EQ(m_Items.FindItemWithNodeId(dir->id(), 9)->id(), b->id());
    CSyncItemPtr fresh = Add(dir->id(), ITEM_TYPE_FILE, "fresh");
    // A first id is no replacement, hence false, yet the object in memory already carries 9 while
    // the row with 9 is still b's.
    EXPECT_FALSE(m_Items.UpdateNodeId(fresh.Get(), 9));
    EXPECT_EQ(fresh->node_id(), 9);
    EXPECT_EQ(Count("node_id=9"), 1);  // nothing else touched until the caller's Update
}

TEST_F(ItemsDbTest, AttributesAndChangeSets) {
    CSyncItemPtr dir = Add(0, ITEM_TYPE_FOLDER, "dir");
    CSyncItemPtr a = Add(dir->id(), ITEM_TYPE_FILE, "a");
    Add(dir->id(), ITEM_TYPE_FILE, "b");
    std::string value = "untouched";
    EXPECT_FALSE(m_Items.LoadAttribute(*a, "local-copy", value));
    // A failed load leaves the output argument as it was, so callers can preset a default.
    EXPECT_EQ(value, "untouched");
    EXPECT_EQ(m_Items.Attribute(*a, "link-option", 4), 4);
    m_Items.SetAttribute(*a, "link-option", 2);
    m_Items.SetAttribute(*a, "local-copy", "x");
    m_Items.SetAttribute(*a, "local-copy", "y");
    EXPECT_EQ(m_Items.Attribute(*a, "link-option", 4), 2);
    EXPECT_EQ(m_Items.Attribute(*a, "local-copy", std::string("d")), "y");
    m_Items.ResetAttributes(*a, "link-option", "local-copy");
    // Resetting deletes the rows and does not just blank the values. Writing local-copy twice left
    // nothing extra behind either.
    EXPECT_EQ(m_Db.executeint("select count() from sync_attributes"), 0);
    m_Items.SetAttribute(*a, "server-live", "1");
    m_Items.ResetAttribute(*a, "server-live");
    EXPECT_EQ(m_Db.executeint("select count() from sync_attributes"), 0);

    CChangeSet set = m_Items.GetFolderList(dir->id());
    EXPECT_EQ(set.Size(), 2u);
    EXPECT_EQ(set.Add(nullptr), nullptr);
    CChangeSet other;
    // AcquireFirst moves the head from one set to the other: {a, b} and {} become {b} and {a}. The
    // items are chained through m_Next, so the moved one must drop its link to b.
    other.AcquireFirst(set);
    EXPECT_EQ(other.First()->name(), "a");
    EXPECT_EQ(set.First()->name(), "b");
    EXPECT_FALSE(other.First()->m_Next);
    set.RemoveFirst();
    EXPECT_TRUE(set.Empty());
    set.RemoveFirst();  // no-op
    // Taking from an empty set changes nothing, so other still holds a alone.
    other.AcquireFirst(set);
    EXPECT_EQ(other.Size(), 1u);
}

TEST_F(ItemsDbTest, LockStatusAndExpiry) {
    const long now = static_cast<long>(testing::kCreationTime1970);
    struct SCase {
        int32_t status;
        // Zero means the lock does not expire: the first case is locked although 0 lies before
        // now.
        long expires;
        // Locked means held against this user, mine means held by this user. No case has both, and
        // an expired lock or one with a _SRV status has neither.
        bool locked, mine;
        ESyncItemLock state;
    };
    const SCase cases[] = {
        {FILE_LOCK_LOCKED, 0, true, false, SYNC_LOCK},
        {FILE_LOCK_LOCKED, now + 60, true, false, SYNC_LOCK},
        {FILE_LOCK_LOCKED, now - 60, false, false, SYNC_LOCK},  // expired: not locked, still shown
        {FILE_LOCK_LOCKED | kPendingUnlockCommand, 0, true, false, SYNC_PENDING_UNLOCK},
        {FILE_LOCK_UNLOCKED, 0, false, true, SYNC_LOCK_FOR_ME},
        {FILE_LOCK_UNLOCKED | kPendingUnlockCommand, 0, false, true, SYNC_PENDING_UNLOCK},
        {FILE_LOCK_UNLOCK_OWN_CL | kPendingUnlockCommand, 0, false, true, SYNC_PENDING_UNLOCK},
        {FILE_LOCK_UNLOCK_OWN_CL, 0, false, true, SYNC_PENDING_UNLOCK},
        {FILE_LOCK_LOCK_SRV, 0, false, false, SYNC_LOCK},
        {FILE_LOCK_UNLOCK_SRV, 0, false, false, SYNC_PENDING_UNLOCK},
    };
    CSyncItemPtr dir = Add(0, ITEM_TYPE_FOLDER, "dir");
    int n = 0;
    for (const SCase& c : cases) {
        CSyncItemPtr f = Add(dir->id(), ITEM_TYPE_FILE, "f" + std::to_string(n++));
        Lock(f, c.status, c.expires);
        EXPECT_EQ(m_Items.IsFileLocked(*f), c.locked) << c.status;
        EXPECT_EQ(m_Items.IsLockedByMe(*f), c.mine) << c.status;
        SSyncLockInfo info;
        m_Items.LoadLockInfo(*f, info);
        EXPECT_EQ(info.m_State, c.state) << c.status;
        EXPECT_EQ(info.m_Holder, "holder");
        EXPECT_EQ(info.m_Expires, c.expires);
    }
    CSyncItemPtr none = Add(dir->id(), ITEM_TYPE_FILE, "none");
    SSyncLockInfo info;
    // The struct may be reused between files, so loading must clear what an earlier file left in
    // it.
    info.m_Holder = "stale";
    m_Items.LoadLockInfo(*none, info);
    EXPECT_EQ(info.m_State, NO_SYNC_LOCK);
    EXPECT_EQ(info.m_Holder, "");
    EXPECT_FALSE(m_Items.IsFileLocked(*none));

    std::vector<std::string> traversed;
    m_Items.TraverseLockedFiles([&](CSyncItem* i) { traversed.push_back(i->name()); });
    // Each file with a lock row is visited, including the expired lock and the user's own; the
    // file named none is not.
    EXPECT_EQ(traversed.size(), std::size(cases));

    // Reopening clears every pending unlock command.
    const std::string path = m_Dir.File("sync_r1.db");
    m_Db.Close();
    m_Db.Open(path);
    EXPECT_EQ(m_Db.executeint("select count() from file_locks where status & 256"), 0);
    // The four are the three plain FILE_LOCK_LOCKED rows and the one that had the pending bit on
    // top; clearing 256 keeps the status below it.
    EXPECT_EQ(m_Db.executeint("select count() from file_locks where status=1"), 4);
}

// Old upgrades left items whose lock id has no file_locks row: each reader failed on them
// ("nothing to read"), and with it whatever walked over such a file.
TEST_F(ItemsDbTest, ADanglingLockIdReadsAsNoLock) {
    CSyncItemPtr dir = Add(0, ITEM_TYPE_FOLDER, "dir");
    CSyncItemPtr f = Add(dir->id(), ITEM_TYPE_FILE, "f");
    // Only the item gets a lock id; no lock row is created for it.
    f->set_lock_id(77);
    m_Items.Update(f.Get(), NO_SYNC_OPERATION);
    EXPECT_EQ(m_Db.executeint("select count() from file_locks"), 0);
    CFileLock lock;
    EXPECT_FALSE(m_Items.FindLock(*f, lock));
    EXPECT_FALSE(m_Items.IsFileLocked(*f));
    EXPECT_FALSE(m_Items.IsLockedByMe(*f));
    SSyncLockInfo info;
    info.m_Holder = "stale";
    m_Items.LoadLockInfo(*f, info);
    EXPECT_EQ(info.m_State, NO_SYNC_LOCK);
    EXPECT_EQ(info.m_Holder, "");
    // A row there is read as before.
    Lock(f, FILE_LOCK_LOCKED);
    EXPECT_TRUE(m_Items.FindLock(*f, lock));
    EXPECT_EQ(lock.holder(), "holder");
}

TEST(FileLockTest, DumpNamesStatusAndPendingUnlock) {
    // 0x1A0 is 0x100, the pending unlock bit, plus 0xA0, which the dump names
    // FILE_LOCK_UNLOCK_OWN_CL. The two parts are printed separately, joined by a slash.
    CFileLock lock(3, 4, 5, "holder", 0, 1000, "velko", "d", 0x1A0);
    const std::string dump = lock.Dump();
    EXPECT_NE(dump.find(" status=FILE_LOCK_UNLOCK_OWN_CL/PENDING_UNLOCK_CMD"), std::string::npos) << dump;
    EXPECT_EQ(dump.find("holder "), std::string::npos);
    // Values without an enumerator give a fixed text and not a null pointer, so the result can go
    // straight into a log line.
    EXPECT_STREQ(EnumString(static_cast<EFileLockStatus>(0x30)), "<UNKNOWN>");
    EXPECT_STREQ(EnumString(static_cast<ESyncOperation>(28)), "<UNKNOWN>");
    EXPECT_STREQ(EnumString(CL_FOLDER_IMPORTED), "CL_FOLDER_IMPORTED");
}

}  // namespace
}  // namespace velko::sync
