/*
 * Each database test opens its own CShareDbFixture, plants rows with the Pending helpers, then
 * calls the methods behind f.Pending() and checks both their answers and the rows themselves
 * through raw SQL. The raw queries matter because lookups may be answered from caches that can
 * differ from the tables. Open has to come before any other fixture call. The last test also
 * measures the work SQLite does, so a slow but correct cleanup still fails.
 */
#include "Agent/FileSystem/UpdateDb.h"

#include <gtest/gtest.h>

#include "Agent/FileSystem/ShareDbTestSupport.h"

namespace velko {
namespace {

using testing_sharedb::CShareDbFixture;

TEST(UpdateDb, InitRecreatesEmptyTablesAndIndexes) {
    CShareDbFixture f;
    f.Open();
    UpStoragePtr storage = f.PendingStorage("S", "/s", UpStorageNew);
    f.PendingFile(f.PendingRoot(storage), "x", UpNodeStateNew);
    f.Close();
    f.Open();
    // Counts cannot be negative, so a sum of 0 proves that all three tables lost the rows written
    // before Close.
    EXPECT_EQ(f.Int("select count(*) from upstorages") + f.Int("select count(*) from upfolders") +
                  f.Int("select count(*) from upfiles"),
              0);
    // Six of the format and IdxUpfiles_ParentId, which pages a folder's files by key.
    EXPECT_EQ(f.Int("select count(*) from sqlite_master where type='index' and name like 'IdxUp%'"), 7);
    EXPECT_TRUE(f.Pending().GetAllStorages().empty());
    // SQLite keeps the statement's text, so even a changed column order or space fails here.
    EXPECT_EQ(f.Text("select sql from sqlite_master where name='upfiles'"),
              "CREATE TABLE upfiles (id integer primary key, serial integer, name text not null, storageId integer "
              "not null, parentId integer not null, state integer not null, mtime integer, size integer, nodeId "
              "integer, nameOnServer text, seq integer, rfrom bool, exist bool, metaInfo text)");
}

TEST(UpdateDb, StoragesByPathStatusAndChanges) {
    CShareDbFixture f;
    f.Open();
    EXPECT_FALSE(f.Pending().HaveChanges());
    // A storage in state UpStorageNewGone does not count as a change, though it still answers path
    // lookups below.
    f.PendingStorage("Gone", "/Users/a", UpStorageNewGone);
    EXPECT_FALSE(f.Pending().HaveChanges());
    f.PendingStorage("Docs", "/Users/a/Documents", UpStorageOnline);
    EXPECT_TRUE(f.Pending().HaveChanges());
    // The deepest storage wins and matches whole path components: "/Users/a/Documentsx" begins
    // with the path of Docs but is not inside it, so it falls back to Gone. An empty name stands
    // for no storage.
    struct SCase {
        const char* path;
        const char* storage;
    } cases[] = {{"/Users/a/Documents/x", "Docs"}, {"/Users/a/Documents", "Docs"}, {"/Users/a/Doc", "Gone"},
                 {"/Users/a/Documentsx", "Gone"},  {"/Users/b", ""}};
    for (const SCase& c : cases) {
        UpStoragePtr s = f.Pending().GetStorageForPath(c.path);
        EXPECT_EQ(s ? s->name : std::string(), c.storage) << c.path;
    }
    // With no enclosing storage to fall back on, a match by characters alone would wrongly return
    // Doc here.
    CShareDbFixture g;
    g.Open();
    g.PendingStorage("Doc", "/Users/a/Doc", UpStorageOnline);
    EXPECT_FALSE(g.Pending().GetStorageForPath("/Users/a/Documents/x"));

    f.Exec("update upstorages set status=9 where name='Docs'");
    // The SQL update bypasses the storages already loaded; the list is emptied so that the lookup
    // has to read the bad status from its row.
    f.Pending().GetAllStorages().clear();
    try {
        f.Pending().GetStorageByName("Docs");
        ADD_FAILURE() << "no DbError";
    } catch (const DbError& e) {
        EXPECT_STREQ(e.what(), "Invalid storage status value 9");
    }
    f.Pending().Clear();
    EXPECT_EQ(f.Int("select count(*) from upstorages"), 0);
    EXPECT_FALSE(f.Pending().HaveChanges());
}

TEST(UpdateDb, SubfilesComeInPagesAndSubfoldersByIndex) {
    CShareDbFixture f;
    f.Open();
    UpStoragePtr storage = f.PendingStorage("S", "/s", UpStorageNew);
    UpFolderPtr root = f.PendingRoot(storage);
    for (int i = 0; i < 5; ++i) f.PendingFile(root, "f" + std::to_string(i), UpNodeStateNew);
    // Only b and c get a server name, which leaves root and a as the two null rows counted at the
    // end.
    UpFolderPtr a = f.PendingFolder(root, "a", UpNodeStateNew);
    f.PendingFolder(root, "b", UpNodeStateNew, "old-b");
    f.PendingFolder(root, "c", UpNodeStateNew, "old-c");
    std::vector<UpFilePtr> page;
    int64_t offset = 0;
    std::vector<size_t> sizes;
    std::vector<int64_t> offsets;
    // GetSubfiles moves offset forward itself, so the loop hands the same variable back. Five
    // files in pages of two take three calls; the fourth returns false and leaves offset at 5.
    while (f.Pending().GetSubfiles(root, offset, 2, page)) {
        sizes.push_back(page.size());
        offsets.push_back(offset);
        EXPECT_EQ(page[0]->path, "/s/" + page[0]->name);
    }
    EXPECT_EQ(sizes, (std::vector<size_t>{2, 2, 1}));
    EXPECT_EQ(offsets, (std::vector<int64_t>{2, 4, 5}));
    EXPECT_EQ(offset, 5);
    EXPECT_EQ(f.Pending().GetSubfolder(root, 0)->path, "/s/a");
    // Indexes start at 0, so with three subfolders 3 is one past the last and gives null.
    EXPECT_FALSE(f.Pending().GetSubfolder(root, 3));
    // Declared before reader, so that reader is destroyed first and the command it steps through
    // last.
    std::unique_ptr<sqlite3x::sqlite3_command> holder;
    sqlite3x::sqlite3_reader reader = f.Pending().GetAllRtoSubfolders(holder, root);
    std::vector<std::string> renamed;
    while (UpFolderPtr child = f.Pending().GetNextSubfolder(reader)) renamed.push_back(child->nameOnServer);
    EXPECT_EQ(renamed, (std::vector<std::string>{"old-b", "old-c"}));
    EXPECT_EQ(f.Pending().GetFolder(storage, "/s/a")->id, a->id);
    EXPECT_EQ(f.Pending().GetFile(storage, "/s/f3")->name, "f3");
    // nameOnServer is NULL when empty.
    EXPECT_EQ(f.Int("select count(*) from upfolders where nameOnServer is null"), 2);
}

TEST(UpdateDb, CacheEvictionsAndDeletions) {
    CShareDbFixture f;
    f.Open();
    UpStoragePtr storage = f.PendingStorage("S", "/a", UpStorageNew);
    UpFolderPtr root = f.PendingRoot(storage);
    UpFolderPtr b = f.PendingFolder(root, "b", UpNodeStateNew);
    UpFolderPtr bc = f.PendingFolder(root, "bc", UpNodeStateNew);
    UpFolderPtr deep = f.PendingFolder(b, "deep", UpNodeStateNew);
    f.PendingFile(deep, "x", UpNodeStateNew);
    ASSERT_TRUE(f.Pending().GetFolder(storage, "/a/b"));
    ASSERT_TRUE(f.Pending().GetFolder(storage, "/a/bc"));
    ASSERT_TRUE(f.Pending().GetFile(storage, "/a/b/deep/x"));
    size_t folders = f.Pending().FolderCache().Count();
    // Character prefix: /a/bc goes too.
    f.Pending().DeletePathFromCache("/a/b");
    // The three are /a/b, /a/b/deep and /a/bc.
    EXPECT_EQ(f.Pending().FolderCache().Count(), folders - 3);
    EXPECT_EQ(f.Pending().FileCache().Count(), 0u);
    // Deleting b takes deep and the file x along, while the row of bc survives although its cache
    // entry was dropped.
    f.Pending().DeleteFolder(b->id);
    EXPECT_EQ(f.Int("select count(*) from upfolders"), 2);  // root and bc
    EXPECT_EQ(f.Int("select count(*) from upfiles"), 0);
}

TEST(UpdateDb, CheckLogicLogsSourceAndLineThenThrows) {
    CShareDbFixture f;
    f.Open();
    CMemoryLogger log(2);
    std::vector<UpFilePtr> page;
    int64_t offset = 0;
    EXPECT_THROW(f.Pending().GetSubfiles(nullptr, offset, 100, page), UpdateLogicException);
    ASSERT_EQ(log.Lines().size(), 1u);
    // The text searched for stops before the line number, so edits to that source do not break the
    // test.
    EXPECT_NE(log.Lines()[0].find("CHECK_LOGIC failed: Agent/FileSystem/UpdateDbFiles:"), std::string::npos);
    // A failed logic check must not lead to the database being destroyed.
    f.Db().SetDbError(UpdateLogicException());
    EXPECT_FALSE(f.Db().DestroyRequested());
}

TEST(UpdateDb, ObsoleteIdsPerStorage) {
    CObsoleteServerIds<long long> serials;
    // An id of 0 is ignored, as the lookup of it below shows.
    serials.Add(1, 0);
    serials.Add(1, 7);
    EXPECT_TRUE(serials.Has(1, 7));
    EXPECT_FALSE(serials.Has(2, 7));
    EXPECT_FALSE(serials.Has(1, 0));
    EXPECT_STREQ(Str(UpNodeStateObsolete), "UpNodeStateObsolete");
    EXPECT_STREQ(Str(static_cast<EUpNodeState>(9)), "");
}

// SQLite aborts the running statement when a progress handler returns non-zero, hence the 0.
int CountSteps(void* steps) {
    ++*static_cast<long long*>(steps);
    return 0;
}

// Pruning before a generation walks every pending folder. Counted in SQLite's virtual machine
// steps, it must grow with the folders, not with their square: paging the children by offset
// stepped over all the rows before each kept one.
TEST(UpdateDb, CleanupOfManyKeptSubfoldersReadsEachChildOnce) {
    CShareDbFixture f;
    f.Open();
    UpStoragePtr storage = f.PendingStorage("S", "/s", UpStorageOnline);
    UpFolderPtr root = f.PendingRoot(storage);
    constexpr int kFolders = 3000;
    {
        // One transaction spares a commit per folder, and the block ends it before the cleanup
        // runs.
        sqlite3x::sqlite3_transaction transaction(f.Db().Connection());
        for (int i = 0; i < kFolders; ++i) {
            // Every tenth carries no change and goes; the others are new and stay.
            const bool unchanged = i % 10 == 0;
            f.PendingFolder(root, "d" + std::to_string(i), unchanged ? UpNodeStateNull : UpNodeStateNew);
        }
        transaction.commit();
    }
    constexpr int kStepsPerCall = 100;
    long long calls = 0;
    // Installed around CleanupTree alone, so neither the inserts nor the checking queries are
    // counted.
    sqlite3_progress_handler(f.Db().Connection().db(), kStepsPerCall, &CountSteps, &calls);
    f.Pending().CleanupTree();
    sqlite3_progress_handler(f.Db().Connection().db(), 0, nullptr, nullptr);
    // 3000 folders less the 300 unchanged ones leaves 2700; the root is excluded by its parentId
    // of 0.
    EXPECT_EQ(f.Int("select count(*) from upfolders where parentId<>0"), kFolders - kFolders / 10);
    EXPECT_EQ(f.Int("select count(*) from upfolders where state=0 and parentId<>0"), 0);
    EXPECT_EQ(f.Int("select count(*) from upfolders where parentId=0"), 1);
    // A few hundred steps per folder at most (the offset walk took thousands).
    EXPECT_LT(calls * kStepsPerCall, 300LL * kFolders);
}

}  // namespace
}  // namespace velko
