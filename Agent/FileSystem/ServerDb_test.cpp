/*
 * Checks the mirror database through its public calls: lookups, caches, upload marks, totals,
 * commits of pending updates and the XML inventory. A test builds rows with the fixture's helpers
 * or with plain SQL, calls the mirror, and then compares returned records, row counts or text.
 * Records may come from a cache, so tests that change rows by SQL clear the caches where a stale
 * record would hide the change. The commit tests build a pending tree first and let CommitUpdates
 * carry it into the mirror, which also empties the pending data for the next round.
 */
#include "Agent/FileSystem/ServerDb.h"

#include <gtest/gtest.h>

#include <sstream>

#include "Agent/FileSystem/ShareDbTestSupport.h"
#include "common/config/ConfigStore.h"
#include "common/data/Xml.h"
#include "common/system/Volumes.h"

namespace velko {
namespace {

using testing_sharedb::CShareDbFixture;

// Gives a test an open database whose mirror holds one storage, Docs at /data/docs with time 50,
// and its root folder. Tests add their own folders and files below m_Root.
class ServerDbTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_Db = &f.Open();
        m_Storage = f.Mirror().CreateStorage("/data/docs", "Docs", 50);
        m_Root = f.Mirror().DbReadRootFolder(m_Storage);
    }

    // Declared first and so destroyed last: m_Db points into it, and the records below are
    // released while the database still exists.
    CShareDbFixture f;
    CShareDb* m_Db = nullptr;
    CNodeStoragePtr m_Storage;
    CNodeFolderPtr m_Root;
};

TEST_F(ServerDbTest, LookupsByPathNameAndIdentity) {
    CNodeFolderPtr a = f.MirrorFolder(m_Root, "a");
    CNodeFolderPtr b = f.MirrorFolder(a, "b");
    CNodeFilePtr file = f.MirrorFile(b, "x.txt", 7, 70);
    f.Exec("update files set serial=99, nodeId=1234 where id=" + std::to_string(file->id));
    f.Exec("update folders set serial=98 where id=" + std::to_string(b->id));
    // The serials and the node id were written by SQL, past the cached records, so those records
    // must go before the lookups.
    m_Db->ServerDb().ClearFolderCache();
    m_Db->ServerDb().ClearFileCache();

    // An id of 0 stands for "not found". /data/docsx/a begins with the same letters as the root
    // /data/docs but does not lie below it, so a plain prefix comparison would get it wrong.
    struct SCase {
        const char* path;
        bool folder;
        int64_t id;
    } cases[] = {
        {"/data/docs", true, m_Root->id},   {"/data/docs/a", true, a->id},        {"/data/docs/a/b", true, b->id},
        {"/data/docs/a/b/x.txt", false, file->id}, {"/data/docs/a/c", true, 0}, {"/data/docs/a/b/y", false, 0},
        {"/data/docsx/a", true, 0},         {"/other", true, 0},
    };
    for (const SCase& c : cases) {
        int64_t found = 0;
        std::string path;
        if (c.folder) {
            if (CNodeFolderPtr n = f.Mirror().GetFolder(c.path)) {
                found = n->id;
                path = n->path;
            }
        } else if (CNodeFilePtr n = f.Mirror().GetFile(c.path)) {
            found = n->id;
            path = n->path;
        }
        EXPECT_EQ(found, c.id) << c.path;
        if (c.id) {
            EXPECT_EQ(path, c.path);
        }
    }
    // Cleared before the lookup by serial, so the path has to be built from the parent rows and
    // cannot come from a record the path lookups left behind.
    f.Mirror().ClearFolderCache();
    f.Mirror().ClearFileCache();
    CNodeFilePtr bySerial = f.Mirror().GetFileBySerial(m_Storage, CSerial(99));
    ASSERT_TRUE(bySerial);
    EXPECT_EQ(bySerial->path, "/data/docs/a/b/x.txt");
    f.Mirror().ClearFolderCache();
    f.Mirror().ClearFileCache();
    CNodeFilePtr byNode = f.Mirror().GetFileByNodeId(m_Storage, NodeIdFromInt(1234));
    ASSERT_TRUE(byNode);
    EXPECT_EQ(byNode->path, "/data/docs/a/b/x.txt");
    f.Mirror().ClearFolderCache();
    CNodeFolderPtr folderBySerial = f.Mirror().GetFolderBySerial(m_Storage, CSerial(98));
    ASSERT_TRUE(folderBySerial);
    EXPECT_EQ(folderBySerial->path, "/data/docs/a/b");
    EXPECT_EQ(f.Mirror().GetSubfolder(m_Root, 0)->path, "/data/docs/a");
    // m_Root has one subfolder, so index 0 finds it and index 1 gives null instead of an error.
    // Callers can count upwards until null.
    EXPECT_FALSE(f.Mirror().GetSubfolder(m_Root, 1));
    EXPECT_EQ(f.Mirror().GetSubfile(b, 0)->path, "/data/docs/a/b/x.txt");
    // The path given is that of a, the parent, and the id is b's. The record returned is b with
    // its own full path.
    EXPECT_EQ(f.Mirror().GetFolder(std::string("/data/docs/a"), b->id)->path, "/data/docs/a/b");
}

// /data/docs/x lies below both /data and /data/docs, and the longer root, Docs, wins.
// /data/documents/x begins with the letters of /data/doc, but the match must end at a path
// separator, so it falls back to Data.
TEST_F(ServerDbTest, StorageForPathIsTheLongestContainingRoot) {
    f.Mirror().CreateStorage("/data", "Data", 1);
    f.Mirror().CreateStorage("/data/doc", "Doc", 1);
    struct SCase {
        const char* path;
        const char* storage;
    } cases[] = {{"/data/docs/x", "Docs"}, {"/data/docs", "Docs"}, {"/data/documents/x", "Data"},
                 {"/data/doc/x", "Doc"},   {"/data/docsx", "Data"}, {"/elsewhere", ""}};
    for (const SCase& c : cases) {
        CNodeStoragePtr s = f.Mirror().GetStorageForPath(c.path);
        EXPECT_EQ(s ? s->name : std::string(), c.storage) << c.path;
    }
    // With only /data/doc, a path in /data/documents belongs to no storage.
    CShareDbFixture g;
    // A second database is needed here: in the first one the storage at /data would catch such a
    // path and hide a wrong match.
    g.Open();
    g.Mirror().CreateStorage("/a/Doc", "Doc", 1);
    EXPECT_FALSE(g.Mirror().GetStorageForPath("/a/Documents/x"));
    EXPECT_FALSE(g.Mirror().GetFolder(std::string("/a/Documents/x")));
}

// Looks up 51 folders, f0 to f50, one more than the cache holds, so f0 is pushed out. With the
// cache off the count stays 0 and reads show the new time.
TEST(ServerDbCache, CapacityFiftyNewestFirstOrOff) {
    for (bool cacheOn : {true, false}) {
        CShareDbFixture f(cacheOn);
        f.Open();
        CNodeStoragePtr storage = f.Mirror().CreateStorage("/s", "S", 1);
        CNodeFolderPtr root = f.Mirror().DbReadRootFolder(storage);
        for (int i = 0; i <= 50; ++i) f.MirrorFolder(root, "f" + std::to_string(i), 1);
        // Empties what creating the folders may have cached, so the order of the lookups below
        // alone decides what stays.
        f.Mirror().ClearFolderCache();
        for (int i = 0; i <= 50; ++i) ASSERT_TRUE(f.Mirror().GetFolder(root, "f" + std::to_string(i)));
        EXPECT_EQ(f.Mirror().FolderCache().Count(), cacheOn ? 50u : 0u);
        // Change the rows behind the cache's back: a cached record shows the old time.
        f.Exec("update folders set mtime=2");
        // The order of the cases matters: f0 comes last because reading it puts it back into the
        // full cache and pushes another record out. Read first, it could evict f1, which would
        // then show time 2 instead of 1.
        struct SCase {
            const char* name;
            int64_t mtime;
        } cases[] = {{"f1", cacheOn ? 1 : 2}, {"f50", cacheOn ? 1 : 2}, {"f0", 2}};  // f0 was evicted
        for (const SCase& c : cases) EXPECT_EQ(f.Mirror().GetFolder(root, c.name)->mtime, c.mtime) << c.name << cacheOn;
    }
}

TEST_F(ServerDbTest, BadStoredDataRaisesDbError) {
    CNodeFolderPtr a = f.MirrorFolder(m_Root, "a");
    CNodeFilePtr file = f.MirrorFile(a, "x");
    // Turns a call into the text of its DbError, or a fixed text when nothing is thrown.
    // Exceptions of other types pass through and fail the test.
    auto message = [](auto&& call) -> std::string {
        try {
            call();
        } catch (const DbError& e) {
            return e.what();
        }
        return "no DbError";
    };
    f.Exec("update files set thumbStatus=4");
    EXPECT_EQ(message([&] { f.Mirror().DbReadFile(file->id); }), "DbReadFile failed on wrong thumbstat value (4)");
    f.Exec("update storages set status=2");
    EXPECT_EQ(message([&] { f.Mirror().SelectAllStorages(); }), "DbReadStorage failed on wrong status value (2)");
    // Back to a valid status, so that the bad storage row cannot cause the errors expected further
    // down.
    f.Exec("update storages set status=0");
    // The shortest circle, a folder that is its own parent, shows in a single row and is refused
    // as soon as that row is read. The longer circle below shows only when the parents are
    // followed.
    f.Exec("update folders set parentId=id where id=" + std::to_string(a->id));
    EXPECT_EQ(message([&] { f.Mirror().DbReadFolder(a->id); }),
              "DbReadFolder - parend id == id for " + std::to_string(a->id));
    // A longer circle: two folders that name each other as parent. The walk ends with DbError.
    CNodeFolderPtr p = f.MirrorFolder(m_Root, "p");
    CNodeFolderPtr q = f.MirrorFolder(p, "q");
    f.Exec("update folders set parentId=" + std::to_string(q->id) + " where id=" + std::to_string(p->id));
    f.Mirror().ClearFolderCache();
    // Read by id, so that GetFolderPath has to climb: q leads to p, and p leads back to q.
    CNodeFolderPtr unpathed = f.Mirror().DbReadFolder(q->id);
    EXPECT_NE(message([&] { f.Mirror().GetFolderPath(unpathed); }).find("runs in a circle"), std::string::npos);
    // A missing parent.
    f.Exec("delete from folders where id=" + std::to_string(p->id));
    f.Mirror().ClearFolderCache();
    CNodeFolderPtr orphan = f.Mirror().DbReadFolder(q->id);
    EXPECT_EQ(message([&] { f.Mirror().GetParent(orphan); }),
              "GetParent for folder=" + orphan->Str() + " failed, not found in db");
    // A new CNodeFolder has the same value, 0, as id and parent id, so the write is refused before
    // it can store a folder that is its own parent.
    EXPECT_EQ(message([&] { f.Mirror().DbWrite(CNodeFolderPtr(new CNodeFolder)); }),
              "DbWrite folder - parent ID == ID for 0");
}

// Bit 2 in a folder's flags says that the files in it and below it are uploaded. Finishing a file
// sets the bit on its folder and climbs until it meets a folder that still has something open.
TEST_F(ServerDbTest, UploadMarksPropagateUpToTheFirstUnchangedFolder) {
    CNodeFolderPtr a = f.MirrorFolder(m_Root, "a");
    CNodeFolderPtr b = f.MirrorFolder(a, "b");
    CNodeFilePtr x = f.MirrorFile(b, "x");
    CNodeFilePtr y = f.MirrorFile(b, "y");
    CNodeFilePtr z = f.MirrorFile(m_Root, "z");
    // Reads the row by id and keeps just the one bit, so the result is 0 or 2 whatever other flags
    // are set.
    auto flags = [&](const CNodeFolderPtr& folder) { return f.Mirror().DbReadFolder(folder->id)->flags & 2; };
    x = f.Mirror().GetFile(b, "x");
    f.Mirror().SetUploadFinished(x, 500);
    // y in the same folder is still open, so the first upload marks the file but not b.
    EXPECT_EQ(flags(b), 0);
    EXPECT_EQ(f.Mirror().DbReadFile(x->id)->lastBackupTime, 500);
    f.Mirror().SetUploadFinished(f.Mirror().GetFile(b, "y"), 600);
    // y was the last open file in b, and a holds nothing but b, so this one call marks both
    // folders.
    EXPECT_EQ(flags(b), 2);
    EXPECT_EQ(flags(a), 2);
    EXPECT_EQ(flags(m_Root), 0);  // z is not uploaded yet
    f.Mirror().SetUploadFinished(f.Mirror().GetFile(m_Root, "z"), 700);
    EXPECT_EQ(flags(m_Root), 2);
    // Already uploaded: nothing, not even the time.
    f.Mirror().SetUploadFinished(f.Mirror().GetFile(b, "y"), 900);
    EXPECT_EQ(f.Mirror().DbReadFile(y->id)->lastBackupTime, 600);
}

TEST_F(ServerDbTest, TotalsCountRowsAndSumSizes) {
    CNodeFolderPtr a = f.MirrorFolder(m_Root, "a");
    f.MirrorFile(a, "x", 5);
    f.MirrorFile(a, "y", 7);
    f.Mirror().UpdateStat();
    EXPECT_EQ(f.Mirror().FileCount(), 2);
    // The storage's root is a row in folders too: the root and a make 2.
    EXPECT_EQ(f.Mirror().FolderCount(), 2);
    EXPECT_EQ(f.Mirror().GetTotalSize(), 12);
    f.Exec("drop table files");
    // The logger must exist before the failing call to catch its message. A failed sum gives 0 and
    // a log entry, not an exception.
    CMemoryLogger log(1);
    EXPECT_EQ(f.Mirror().GetTotalSize(), 0);
    EXPECT_TRUE(log.Contains("CServerDb::GetTotalSize failed: "));
}

TEST_F(ServerDbTest, IdListsThumbnailsVolumeSerialAndStorageDeletion) {
    CNodeFolderPtr a = f.MirrorFolder(m_Root, "a");
    CNodeFilePtr x = f.MirrorFile(a, "x");
    CNodeFilePtr y = f.MirrorFile(a, "y");
    f.Exec("update files set thumbStatus=2");
    f.Mirror().ClearFileCache();
    // The result counts the rows changed, not the names passed: x is reset from 2 to 1, "missing"
    // matches nothing, and y keeps its 2.
    EXPECT_EQ(f.Mirror().InvalidateThumbs(a, {"x", "missing"}), 1);
    EXPECT_EQ(f.Mirror().DbReadFile(x->id)->thumbStatus, 1);
    EXPECT_EQ(f.Mirror().DbReadFile(y->id)->thumbStatus, 2);
    // Starts with a foreign value to prove that the call replaces the list and does not append to
    // it.
    std::list<long long> ids{99};
    f.Mirror().GetFileIds(a, ids);
    EXPECT_EQ(ids, (std::list<long long>{x->id, y->id}));
    f.Mirror().GetFolderIds(m_Root, ids);
    EXPECT_EQ(ids, std::list<long long>{a->id});

    f.Mirror().UpdateStorageUuid(m_Storage, "UUID-1");
    EXPECT_EQ(f.Mirror().GetStorageByName("Docs")->uuid, "UUID-1");

    // Delete resets the pointer it is given, so a copy is passed and m_Storage keeps its record.
    CNodeStoragePtr storage = m_Storage;
    f.Mirror().Delete(storage);
    EXPECT_FALSE(storage);
    // Counts cannot be negative, so a sum of 0 proves that the storage took its folders and files
    // with it.
    EXPECT_EQ(f.Int("select count(*) from storages") + f.Int("select count(*) from folders") +
                  f.Int("select count(*) from files"),
              0);

    // The id lists never throw: a failure is logged and the list keeps what was read.
    f.Exec("drop table files");
    CMemoryLogger log(1);
    f.Mirror().GetFileIds(a, ids);
    // The list still held a's id from the call above, so being empty shows that it is cleared
    // before the query runs.
    EXPECT_TRUE(ids.empty());
    EXPECT_TRUE(log.Contains("CServerDb::GetFileIds parent==" + std::to_string(a->id) + " failed, "));
}

// --- commit -----------------------------------------------------------------------------------

class CommitTest : public ::testing::Test {
protected:
    // The starting rows come from a real first commit, not from direct inserts. Afterwards the
    // three files are marked uploaded, which gives /data/docs and a their bit as well, so the
    // tests can see which marks a later commit keeps and which it drops.
    void SetUp() override {
        f.Open();
        // The mirror as the service knows it: /data/docs with a/ (x, y) and z.
        UpStoragePtr storage = f.PendingStorage("Docs", "/data/docs", UpStorageNew, 50);
        UpFolderPtr root = f.PendingRoot(storage);
        UpFolderPtr a = f.PendingFolder(root, "a", UpNodeStateNew);
        f.PendingFile(a, "x", UpNodeStateNew, 10, 100);
        f.PendingFile(a, "y", UpNodeStateNew, 20, 100);
        f.PendingFile(root, "z", UpNodeStateNew, 30, 100);
        f.Mirror().CommitUpdates(nullptr);
        CNodeStoragePtr mirror = f.Mirror().GetStorageByName("Docs");
        for (const char* path : {"/data/docs/a/x", "/data/docs/a/y", "/data/docs/z"})
            f.Mirror().SetUploadFinished(f.Mirror().GetFile(mirror, path), 1);
        f.Mirror().ClearFileCache();
        f.Mirror().ClearFolderCache();
    }

    // A pending tree for the next update: storage Docs known and on line.
    UpFolderPtr NextUpdate(UpFolderPtr* a = nullptr) {
        // CommitUpdates empties the pending data, so a further update has to build its storage and
        // root anew. Folder a is added on request, in state Null: it is unchanged and only carries
        // pending files.
        UpStoragePtr storage = f.PendingStorage("Docs", "/data/docs", UpStorageOnline, 60);
        UpFolderPtr root = f.PendingRoot(storage);
        if (a) *a = f.PendingFolder(root, "a", UpNodeStateNull);
        return root;
    }
    CNodeFilePtr File(const std::string& path) {
        // Both caches are emptied so that the answer comes from the rows the commit wrote, with
        // the path resolved afresh.
        f.Mirror().ClearFileCache();
        f.Mirror().ClearFolderCache();
        return f.Mirror().GetFile(path);
    }
    int64_t FolderFlags(const std::string& path) {
        f.Mirror().ClearFolderCache();
        CNodeFolderPtr folder = f.Mirror().GetFolder(path);
        // A missing folder gives -1, which keeps "gone" apart from "present without flags", which
        // is 0.
        return folder ? folder->flags : -1;
    }

    CShareDbFixture f;
};

TEST_F(CommitTest, NewTreeIsCreatedAndPendingDataCleared) {
    EXPECT_EQ(f.Int("select count(*) from files"), 3);
    EXPECT_EQ(f.Int("select count(*) from folders"), 2);
    CNodeFilePtr x = File("/data/docs/a/x");
    ASSERT_TRUE(x);
    // The commit writes new files with thumbnail state 1, and marking them uploaded does not
    // change it.
    EXPECT_EQ(x->thumbStatus, 1);
    EXPECT_EQ(x->size, 10);
    EXPECT_EQ(FolderFlags("/data/docs"), 2);
    EXPECT_EQ(f.Int("select count(*) from upfiles"), 0);
    EXPECT_TRUE(f.Pending().GetAllStorages().empty());
    EXPECT_EQ(f.Mirror().FileCount(), 3);
}

TEST_F(CommitTest, PureRenameKeepsUploadedBitAndThumbnailState) {
    f.Exec("update files set thumbStatus=2 where name='x'");
    UpFolderPtr a;
    NextUpdate(&a);
    // Size 10 and time 100 equal those of x, the old name. CommitSubtree therefore notes the
    // upload bit and thumbnail state of x before deleting its row, and puts them on the new row.
    f.PendingFile(a, "renamed", UpNodeStateModified, 10, 100, "x");
    f.Mirror().CommitUpdates(nullptr);
    EXPECT_FALSE(File("/data/docs/a/x"));
    CNodeFilePtr renamed = File("/data/docs/a/renamed");
    ASSERT_TRUE(renamed);
    EXPECT_EQ(renamed->flags & 1, 1);
    EXPECT_EQ(renamed->thumbStatus, 2);
    EXPECT_EQ(FolderFlags("/data/docs/a"), 2);
}

TEST_F(CommitTest, RenameWithNewContentStartsOver) {
    UpFolderPtr a;
    NextUpdate(&a);
    // Size 11 differs from the 10 stored for x, so nothing is carried over. The new row starts
    // without the upload bit and with thumbnail state 1, and the folders above lose their marks
    // too.
    f.PendingFile(a, "renamed", UpNodeStateModified, 11, 100, "x");
    f.Mirror().CommitUpdates(nullptr);
    CNodeFilePtr renamed = File("/data/docs/a/renamed");
    ASSERT_TRUE(renamed);
    EXPECT_EQ(renamed->flags & 1, 0);
    EXPECT_EQ(renamed->thumbStatus, 1);
    EXPECT_EQ(FolderFlags("/data/docs/a"), 0);
    EXPECT_EQ(FolderFlags("/data/docs"), 0);
}

TEST_F(CommitTest, ChangedContentClearsUploadedUpTheChain) {
    UpFolderPtr a;
    NextUpdate(&a);
    // The size is still 20 and only the time moves from 100 to 200, which is enough to count as
    // new content. x, which is not in the pending tree, keeps its bit.
    f.PendingFile(a, "y", UpNodeStateModified, 20, 200);
    f.Mirror().CommitUpdates(nullptr);
    CNodeFilePtr y = File("/data/docs/a/y");
    ASSERT_TRUE(y);
    EXPECT_EQ(y->flags & 1, 0);
    EXPECT_EQ(y->mtime, 200);
    EXPECT_EQ(File("/data/docs/a/x")->flags & 1, 1);
    EXPECT_EQ(FolderFlags("/data/docs/a"), 0);
    EXPECT_EQ(FolderFlags("/data/docs"), 0);
}

TEST_F(CommitTest, ObsoleteNodesAreDeletedAndNewOnesAdded) {
    UpFolderPtr a;
    UpFolderPtr root = NextUpdate(&a);
    f.PendingFile(a, "x", UpNodeStateObsolete);
    f.PendingFile(root, "new", UpNodeStateNew, 5, 5);
    UpFolderPtr n = f.PendingFolder(root, "n", UpNodeStateNew);
    f.PendingFile(n, "inner", UpNodeStateNew, 1, 1);
    f.Mirror().CommitUpdates(nullptr);
    EXPECT_FALSE(File("/data/docs/a/x"));
    EXPECT_TRUE(File("/data/docs/new"));
    EXPECT_TRUE(File("/data/docs/n/inner"));
    // Removing x leaves only uploaded files in a.
    EXPECT_EQ(FolderFlags("/data/docs/a"), 2);

    UpFolderPtr root2 = NextUpdate();
    f.PendingFolder(root2, "a", UpNodeStateObsolete);
    f.Mirror().CommitUpdates(nullptr);
    EXPECT_EQ(FolderFlags("/data/docs/a"), -1);
    // Counted by name, because a lookup by path would also miss a row left behind without its
    // folder.
    EXPECT_EQ(f.Int("select count(*) from files where name='y'"), 0);
}

TEST_F(CommitTest, RenamedFolderKeepsItsRows) {
    // Folder a is not requested here: it appears in the update only as the old name of b.
    UpFolderPtr root = NextUpdate();
    UpFolderPtr b = f.PendingFolder(root, "b", UpNodeStateModified, "a", 300);
    f.PendingFile(b, "x", UpNodeStateNull, 10, 100);
    f.Mirror().CommitUpdates(nullptr);
    EXPECT_EQ(FolderFlags("/data/docs/a"), -1);
    CNodeFilePtr x = File("/data/docs/b/x");
    ASSERT_TRUE(x);
    // The commit renames the folder's own row, and its files hang on the folder's id, so the row
    // of x stays and keeps its upload bit.
    EXPECT_EQ(x->flags & 1, 1);
    EXPECT_EQ(f.Mirror().GetFolder(std::string("/data/docs/b"))->mtime, 300);
}

TEST_F(CommitTest, StorageStatusesMoveRenameAndDelete) {
    // Off line, then renamed back to an empty root (skipped), then an unknown rename (ignored).
    f.PendingStorage("Docs", "/data/docs", UpStorageWentOffline);
    f.Mirror().CommitUpdates(nullptr);
    EXPECT_EQ(f.Mirror().GetStorageByName("Docs")->status, 1);

    UpStoragePtr back = f.PendingStorage("Docs", "/data/docs", UpStorageRenamed);
    // With an empty new root the commit skips the rename, so the storage keeps both its root and
    // its offline status.
    back->newRoot.clear();
    UpStoragePtr unknown = f.PendingStorage("Nobody", "/nobody", UpStorageRenamed);
    // The mirror has no storage of this name. A rename neither creates one nor fails the commit.
    unknown->newRoot = "/elsewhere";
    f.Mirror().CommitUpdates(nullptr);
    EXPECT_EQ(f.Mirror().GetStorageByName("Docs")->root, "/data/docs");
    EXPECT_FALSE(f.Mirror().GetStorageByName("Nobody"));

    UpStoragePtr moved = f.PendingStorage("Docs", "/data/docs", UpStorageRenamed);
    moved->newRoot = "/data/papers";
    f.Mirror().CommitUpdates(nullptr);
    CNodeStoragePtr storage = f.Mirror().GetStorageByName("Docs");
    EXPECT_EQ(storage->root, "/data/papers");
    // The storage has been off line since the first commit of this test, so 0 shows that a real
    // rename also puts it back on line.
    EXPECT_EQ(storage->status, 0);
    EXPECT_EQ(f.Mirror().DbReadRootFolder(storage)->name, "papers");
    // No pending files came with the rename: the files are found below the new root because the
    // storage's root and its root folder changed.
    EXPECT_TRUE(File("/data/papers/a/x"));

    // A pending storage without a root folder is passed over.
    UpStoragePtr rootless(new UpStorage);
    rootless->name = "Rootless";
    rootless->root = "/rootless";
    rootless->status = UpStorageNew;
    // Entered both as a row and in the storage list, because CommitUpdates walks the list. With no
    // root folder to be found, CommitStorage returns before it would create the storage.
    f.Pending().DbCreate(rootless);
    f.Pending().GetAllStorages().push_back(rootless);
    f.Mirror().CommitUpdates(nullptr);
    EXPECT_FALSE(f.Mirror().GetStorageByName("Rootless"));

    f.PendingStorage("Docs", "/data/papers", UpStorageDeletedOnline);
    f.Mirror().CommitUpdates(nullptr);
    EXPECT_FALSE(f.Mirror().GetStorageByName("Docs"));
    EXPECT_EQ(f.Int("select count(*) from files"), 0);
    EXPECT_EQ(f.Int("select count(*) from folders"), 0);
}

TEST_F(CommitTest, RescansOfThePendingDataReachTheRequest) {
    NextUpdate();
    f.Pending().ScanRequest().AddRecursive("/data/docs/a");
    // /data/docs/ab shares its first letters with the recursive path /data/docs/a but is not below
    // it, so it must survive as an entry of its own.
    f.Pending().ScanRequest().AddNonrecursive("/data/docs/ab");
    CScanRequest request;
    f.Mirror().CommitUpdates(&request);
    EXPECT_EQ(request.Recursive(), std::vector<std::string>{"/data/docs/a"});
    EXPECT_EQ(request.Nonrecursive(), std::set<std::string>{"/data/docs/ab"});
    // The paths are copied to the request before the pending data is cleared, so after the commit
    // the request is their only holder.
    EXPECT_TRUE(f.Pending().ScanRequest().IsEmpty());
}

// --- complete inventory -----------------------------------------------------------------------

// The set copy inserts a batch of rows per statement without a statement journal: a row refused
// in the middle of a batch must still take the whole commit back, the rows before it included.
TEST(CommitFailure, RowRefusedInTheMiddleOfABatchLeavesMirrorAndPendingRowsAsBefore) {
    CShareDbFixture f;
    CShareDb& db = f.Open();
    // More files per folder than one batch holds, so copying a folder takes more than one insert
    // statement.
    testing_sharedb::FillPending(db, 3, CServerDb::kCommitBatchSize + 1000);
    f.Exec("update upfiles set mtime=NULL where name='f2500' and parentId=(select id from upfolders where name='d1')");
    // "insert or fail" keeps the rows that went in before the refused one, so the rollback of the
    // transaction has to remove them, together with the storage and folders created on the way.
    EXPECT_THROW(f.Mirror().CommitUpdates(nullptr), sqlite3x::database_error);
    EXPECT_EQ(f.Int("select count(*) from files"), 0);
    EXPECT_EQ(f.Int("select count(*) from folders"), 0);
    EXPECT_EQ(f.Int("select count(*) from storages"), 0);
    // The pending rows are cleared only after a successful commit, so the failed one leaves them
    // complete for another try.
    EXPECT_EQ(f.Int("select count(*) from upfiles"), 3 * (CServerDb::kCommitBatchSize + 1000));
    // The count was raised as batches went in. It is 0 again because the failure path recounts the
    // rows after the rollback.
    EXPECT_EQ(f.Mirror().FileCount(), 0);
    // Mended, the same pending update goes in whole.
    f.Exec("update upfiles set mtime=5 where mtime is null");
    f.Mirror().CommitUpdates(nullptr);
    EXPECT_EQ(f.Int("select count(*) from files"), 3 * (CServerDb::kCommitBatchSize + 1000));
    EXPECT_EQ(f.Int("select count(*) from upfiles"), 0);
}

TEST(ServerDbXml, CompleteInventoryFilesBeforeFoldersWithEscapedNames) {
    CShareDbFixture f;
    f.Open();
    // The storage lies in a folder that exists on disk, since its volume type is looked up. Its
    // name holds spaces and an ampersand to show the escaping.
    CNodeStoragePtr storage = f.Mirror().CreateStorage(f.Folder().Path(), "Docs & more", 50);
    CNodeFolderPtr root = f.Mirror().DbReadRootFolder(storage);
    CNodeFolderPtr sub = f.MirrorFolder(root, "sub", 60);
    f.MirrorFile(sub, "inner", 3, 61);
    f.MirrorFile(root, "a b&c", 5, 70);
    // Trailing zero bytes are dropped from the output: 0100020000 becomes 010002. The blob 0000 of
    // the inner file shrinks to nothing, but since it is not empty in the row the attribute is
    // still written, with an empty value.
    f.Exec("update folders set metaInfo=X'0100020000', flags=1 where id=" + std::to_string(sub->id));
    f.Exec("update files set metaInfo=X'0000' where name='inner'");
    storage = f.Mirror().GetStorageByName("Docs & more");
    std::ostringstream out;
    XmlWriter writer(out, XmlWriter::Utf8, true);
    f.Mirror().GenerateXml(storage, writer);
    std::string root_name = GetLastPathComponent(f.Folder().Path());
    std::string mount = CVolumeInfoList().VolumeTypeStringForPath(f.Folder().Path());
    // sub was created before the file "a b&c", yet the file comes first: a folder's files precede
    // its subfolders. The root entry is named after the last part of its path.
    EXPECT_EQ(out.str(), "<share name=\"Docs%20;&amp;%20;more\" path=\"" + EscapeString(f.Folder().Path(), true) +
                             "\" type=\"folder\" mount=\"" + mount + "\" offline=\"0\">" +
                             "<entry name=\"" + root_name + "\" type=\"folder\" date=\"50\">" +
                             "<entry name=\"a%20;b&amp;c\" date=\"70\" size=\"5\"></entry>\n" +
                             "<entry name=\"sub\" type=\"folder\" date=\"60\" meta-info=\"010002\" package=\"true\">" +
                             "<entry name=\"inner\" date=\"61\" size=\"3\" meta-info=\"\"></entry>\n" +
                             "</entry>\n</entry>\n</share>\n");
}

TEST(ServerDbXml, RootOfTheDiskIsShownAsPrimaryVolume) {
    CShareDbFixture f;
    f.Open();
    // Puts the configuration folder inside the test's own folder, so the expected link path is
    // known and the real configuration plays no part.
    SetConfigBasePath(f.Folder() / "config");
    CNodeStoragePtr storage = f.Mirror().CreateStorage("/", "Disk", 1);
    CNodeFolderPtr root = f.Mirror().DbReadRootFolder(storage);
    CNodeFolderPtr apps = f.MirrorFolder(root, "Applications", 2);
    EXPECT_EQ(apps->path, "/Applications");
    std::ostringstream out;
    XmlWriter writer(out, XmlWriter::Utf8, true);
    f.Mirror().GenerateXml(storage, writer);
    // The base path outlives the fixture, so it is reset before the checks.
    ClearConfigBasePath();
    EXPECT_NE(out.str().find("path=\"" + EscapeString(f.Folder() / "config/Primary Volume", true)), std::string::npos)
        << out.str();
    // Only the share's path is replaced by the link: the folders inside keep their own names.
    EXPECT_NE(out.str().find("<entry name=\"Applications\" type=\"folder\" date=\"2\">"), std::string::npos);
}

}  // namespace
}  // namespace velko
