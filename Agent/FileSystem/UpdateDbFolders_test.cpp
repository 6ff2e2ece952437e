/*
 * Exercises pending folders and storages: creation from what the mirror knows, path translation
 * under pending renames, lookups by path, id and identity, and the scan's check against the disk.
 * The fixture gives the mirror one folder besides the root and leaves the pending side with its
 * root row only. Tests often drop cached records or change rows with SQL first, because a lookup
 * is answered from the cache when it can be, and a stale record would hide what is stored.
 * Refusals are checked through the exception, the logged line and the unchanged number of rows.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "Agent/FileSystem/ShareDbTestSupport.h"
#include "Agent/FileSystem/UpdateDb.h"

namespace velko {
namespace {

using testing_sharedb::CShareDbFixture;

// A mirror storage "/r" with folder a (serial 5, node 7, mtime 100) and a pending storage of the
// same root whose root folder is the only row.
class PendingFolders : public ::testing::Test {
protected:
    // Folder a goes into the mirror before the pending storage exists. Creating the storage copies
    // only the mirror's root, so a has no pending row until a test makes one.
    void SetUp() override {
        f.Open();
        m_Server = f.Mirror().CreateStorage("/r", "R", 50);
        m_ServerRoot = f.Mirror().GetFolder(m_Server, "/r");
        UpFolderPtr a(new UpFolder);
        a->name = "a";
        a->mtime = 100;
        a->serial = CSerial(5);
        a->nodeId = NodeIdFromInt(7);
        m_ServerA = f.Mirror().CreateFolder(m_ServerRoot, a);
        m_Storage = f.Pending().CreateStorage("R", "/r", m_Server);
    }
    CUpdateDb& Up() { return f.Pending(); }
    // Runs the action under its own memory log and returns the last line logged before the
    // UpdateLogicException. The two fixed texts tell a missing log line from a missing exception;
    // exceptions of other types pass through to the test.
    std::string LogicFailure(const std::function<void()>& action) {
        CMemoryLogger log(2);
        try {
            action();
        } catch (const UpdateLogicException&) {
            std::vector<std::string> lines = log.Lines();
            return lines.empty() ? "no line" : lines.back();
        }
        return "no exception";
    }

    CShareDbFixture f;
    CNodeStoragePtr m_Server;
    CNodeFolderPtr m_ServerRoot, m_ServerA;
    UpStoragePtr m_Storage;
};

TEST_F(PendingFolders, CreateFolderTakesStateAndIdentityFromTheMirror) {
    struct SCase {
        const char* path;
        long mtime;
        EUpNodeState state;
        int64_t mtimeAfter;
        uint64_t serial;
    } cases[] = {
        {"/r/a", 0, UpNodeStateNull, 100, 5},        // next to the mirror's folder, date unknown
        {"/r/a", 100, UpNodeStateNull, 100, 5},      // same date
        {"/r/a", 200, UpNodeStateModified, 200, 5},  // changed date
        {"/r/n", 200, UpNodeStateNew, 200, 0},       // the service has none
    };
    for (const SCase& c : cases) {
        // Three cases create /r/a, which is refused while a row for it exists, so the pending side
        // is emptied and its storage made anew each time.
        Up().Clear();
        m_Storage = Up().CreateStorage("R", "/r", m_Server);
        UpFolderPtr folder = Up().CreateFolder(m_Server, m_Storage, c.path, c.mtime, nullptr, CSerial());
        EXPECT_EQ(folder->state, c.state) << c.path << " " << c.mtime;
        EXPECT_EQ(folder->mtime, c.mtimeAfter) << c.path;
        EXPECT_EQ(folder->serial.Value(), c.serial) << c.path;
        // Serial and node id come from the same mirror folder, so a case that expects a serial
        // also expects node 7, and the folder unknown to the service has neither.
        EXPECT_EQ(NodeIdToInt(folder->nodeId), c.serial ? 7 : 0) << c.path;
        // Created records are cached.
        EXPECT_EQ(Up().GetFolder(m_Storage, c.path).Get(), folder.Get());
    }
}

// Only c is asked for. The call makes a, which adopts the mirror's serial 5 and state Null, then
// b, which the mirror lacks and which thus stays New with date 0, then c with its own date.
TEST_F(PendingFolders, CreateFolderMakesMissingAncestorsFirst) {
    UpFolderPtr c = Up().CreateFolder(m_Server, m_Storage, "/r/a/b/c", 300, nullptr, CSerial());
    EXPECT_EQ(c->state, UpNodeStateNew);
    UpFolderPtr a = Up().GetFolder(m_Storage, "/r/a");
    UpFolderPtr b = Up().GetFolder(m_Storage, "/r/a/b");
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->state, UpNodeStateNull);
    EXPECT_EQ(a->serial.Value(), 5u);
    EXPECT_EQ(b->state, UpNodeStateNew);
    EXPECT_EQ(b->mtime, 0);
    EXPECT_EQ(c->parentId, b->id);
    EXPECT_EQ(b->parentId, a->id);
    // The storage's root folder, a, b and c.
    EXPECT_EQ(f.Int("select count(*) from upfolders"), 4);
}

TEST_F(PendingFolders, CreateFolderRefusalsLogAndLeaveNothing) {
    Up().CreateFolder(m_Server, m_Storage, "/r/x", 1, nullptr, CSerial());
    // Two rows at this point, the root folder and x; the refused calls below must not add any.
    const long long rows = f.Int("select count(*) from upfolders");
    struct SCase {
        const char* path;
        uint64_t serial;
        const char* line;
    } cases[] = {
        {"/r/x", 0, "[/r/x]"},   // already pending
        {"/r/x/", 0, "[/r/x/]"}, // no last name
        {"/r", 0, "[/r]"},       // the root folder exists
        {"/r/a", 9, "UpdateDbFolders:"},  // serial differs from the mirror's folder
    };
    // The first three refusals log the offending path in brackets. The serial check logs no path,
    // so its case looks for the source name alone.
    for (const SCase& c : cases) {
        std::string line = LogicFailure(
            [&] { Up().CreateFolder(m_Server, m_Storage, c.path, 1, nullptr, CSerial(c.serial)); });
        EXPECT_NE(line.find("CHECK_LOGIC failed: Agent/FileSystem/UpdateDbFolders:"), std::string::npos) << line;
        EXPECT_NE(line.find(c.line), std::string::npos) << line;
    }
    // The serial check comes after the row was prepared but before it is written.
    EXPECT_EQ(f.Int("select count(*) from upfolders"), rows);
    f.Exec("delete from upfolders where parentId=0");
    Up().Clear();
    // A storage row written by DbCreate alone has no root folder, unlike one from CreateStorage.
    // Asking for its root path then reaches DbReadRootFolder, which throws DbError instead of
    // answering none.
    UpStoragePtr bare(new UpStorage);
    bare->name = "B";
    bare->root = "/b";
    Up().DbCreate(bare);
    try {
        Up().CreateFolder(nullptr, bare, "/b", 1, nullptr, CSerial());
        ADD_FAILURE() << "no DbError";
    } catch (const DbError& e) {
        EXPECT_STREQ(e.what(), "DbReadRootFolder for storage=B failed, not found in db");
    }
}

TEST_F(PendingFolders, CreateStorageOnceWithItsRootFolder) {
    EXPECT_EQ(m_Storage->status, UpStorageOnline);
    UpFolderPtr root = Up().GetFolder(m_Storage, "/r");
    EXPECT_EQ(root->state, UpNodeStateNull);
    EXPECT_EQ(root->mtime, 50);
    EXPECT_EQ(root->name, "r");
    // The name "R" is taken, so the other root is ignored and the same object comes back. The
    // single row with parentId 0 confirms that no second root folder was written.
    EXPECT_EQ(Up().CreateStorage("R", "/elsewhere", nullptr).Get(), m_Storage.Get());
    EXPECT_EQ(f.Int("select count(*) from upfolders where parentId=0"), 1);

    // With no mirror storage there is nothing to adopt: the status stays New, the date 0, and the
    // folder's name is the last part of the local root.
    UpStoragePtr loose = Up().CreateStorage("L", "/l/loose", nullptr);
    EXPECT_EQ(loose->status, UpStorageNew);
    UpFolderPtr looseRoot = Up().GetFolder(loose, "/l/loose");
    EXPECT_EQ(looseRoot->state, UpNodeStateNew);
    EXPECT_EQ(looseRoot->mtime, 0);
    EXPECT_EQ(looseRoot->name, "loose");

    // Changing the status in the mirror's record is enough, since CreateStorage reads it from the
    // record it is given.
    m_Server->status = kStorageOffline;
    EXPECT_EQ(Up().CreateStorage("O", "/o", m_Server)->status, UpStorageOffline);
}

// A renamed tree: B is a with nameOnServer "A" and A its placeholder; N is new, N2 new but renamed.
TEST_F(PendingFolders, PathsTranslateThroughRenamesAndPlaceholders) {
    UpFolderPtr root = Up().GetFolder(m_Storage, "/r");
    // The placeholder flag is set in the returned record and, by the next statement, in the row,
    // so the translation sees it whichever of the two it gets.
    f.PendingFolder(root, "A", UpNodeStateNull)->rfrom = true;
    f.Exec("update upfolders set rfrom=1 where name='A'");
    f.PendingFolder(root, "B", UpNodeStateNull, "A");
    f.PendingFolder(root, "N", UpNodeStateNew);
    f.PendingFolder(root, "M", UpNodeStateModified);
    // Reaching B gives the service's name A. N is New and the placeholder A is only an old name,
    // so both answer empty. M was not renamed and z has no row, so these paths stay the same, as
    // does /q, which lies outside the storage.
    struct SCase {
        const char* local;
        const char* server;
    } cases[] = {
        {"/r", "/r"},           {"/r/B/x", "/r/A/x"},    {"/r/N/x", ""},        {"/r/A/x", ""},
        {"/r/M/x/y", "/r/M/x/y"}, {"/r/z/y", "/r/z/y"}, {"/q", "/q"},
    };
    for (const SCase& c : cases) EXPECT_EQ(Up().GetServerPath(m_Storage, c.local), c.server) << c.local;
    struct SBack {
        const char* server;
        // In this direction the placeholder A leads to B. The other paths meet no rename and come
        // back unchanged.
        const char* local;
    } back[] = {{"/r/A/x", "/r/B/x"}, {"/r/M/x", "/r/M/x"}, {"/r/z/y", "/r/z/y"}, {"/r", "/r"}};
    for (const SBack& c : back) EXPECT_EQ(Up().GetUpdatePath(m_Storage, c.server), c.local) << c.server;
}

TEST_F(PendingFolders, ServerFoldersByIdentityAnswerNoneForObsoleteIds) {
    CNodeFolderPtr byNode = Up().GetServerFolderByNodeId(m_Server, m_Storage, NodeIdFromInt(7));
    ASSERT_TRUE(byNode);
    EXPECT_EQ(byNode->path, "/r/a");
    UpFolderPtr root = Up().GetFolder(m_Storage, "/r");
    // Turns a into a placeholder and gives its old name to "moved", which is how a pending rename
    // from a to moved is represented.
    f.PendingFolder(root, "a", UpNodeStateNull);
    f.Exec("update upfolders set rfrom=1 where name='a'");
    f.PendingFolder(root, "moved", UpNodeStateNull, "a");
    // The mirror finds serial 5 at /r/a, and the translation turns that into the local path.
    EXPECT_EQ(Up().GetServerFolderBySerial(m_Server, m_Storage, CSerial(5))->path, "/r/moved");
    // The mirror's own record keeps the service's path.
    EXPECT_EQ(f.Mirror().GetFolderBySerial(m_Server, CSerial(5))->path, "/r/a");
    // Obsolete ids are kept per mirror storage and hide the folder from the pending side's lookups
    // only; the mirror itself still answers, as the last line checks.
    Up().ObsoleteNodeIds().Add(m_Server->id, NodeIdFromInt(7));
    Up().ObsoleteSerials().Add(m_Server->id, 5);
    EXPECT_FALSE(Up().GetServerFolderByNodeId(m_Server, m_Storage, NodeIdFromInt(7)));
    EXPECT_FALSE(Up().GetServerFolderBySerial(m_Server, m_Storage, CSerial(5)));
    EXPECT_TRUE(f.Mirror().GetFolderByNodeId(m_Server, NodeIdFromInt(7)));
}

TEST_F(PendingFolders, LookupsByIdIdentityAndServerName) {
    UpFolderPtr c = Up().CreateFolder(m_Server, m_Storage, "/r/x/c", 1, NodeIdFromInt(40), CSerial(41));
    UpFolderPtr renamed = f.PendingFolder(Up().GetFolder(m_Storage, "/r/x"), "now", UpNodeStateNull, "before");
    for (int cached = 0; cached < 2; ++cached) {
        // The cache is emptied before the first round, which therefore reads rows and rebuilds the
        // paths; the second round can find the records that the first one cached.
        if (!cached) Up().DeletePathFromCache("/");
        EXPECT_EQ(Up().GetFolder(m_Storage, c->id)->path, "/r/x/c");
        EXPECT_EQ(Up().GetFolderByNodeId(m_Storage, NodeIdFromInt(40))->path, "/r/x/c");
        EXPECT_EQ(Up().GetFolderBySerial(m_Storage, CSerial(41))->path, "/r/x/c");
        EXPECT_EQ(Up().GetRtoFolder(Up().GetFolder(m_Storage, "/r/x"), "before")->path, "/r/x/now");
    }
    EXPECT_FALSE(Up().GetFolderBySerial(m_Storage, CSerial(99)));
    // A row whose parent is gone is none, and nothing is cached for it.
    f.Exec("update upfolders set parentId=999 where id=" + std::to_string(c->id));
    // The row was changed with SQL, so the cached record with its old parent has to go before the
    // broken chain can be noticed.
    Up().DeletePathFromCache("/");
    EXPECT_FALSE(Up().GetFolder(m_Storage, c->id));
    EXPECT_FALSE(Up().GetFolderByNodeId(m_Storage, NodeIdFromInt(40)));
    // DbWrite evicts.
    UpFolderPtr x = Up().GetFolder(m_Storage, "/r/x");
    Up().DbWrite(x);
    // A different object for the same path shows that the record was read again after the write.
    EXPECT_NE(Up().GetFolder(m_Storage, "/r/x").Get(), x.Get());
    EXPECT_EQ(Up().GetSubfolders(x).size(), 1u);  // "now"; c moved away
    EXPECT_EQ(renamed->seq, 1);
}

TEST_F(PendingFolders, DatesBeyond32BitsRoundTrip) {
    // One date lies just above the signed 32-bit maximum, at 2147483653, the other just below the
    // minimum, at -2147483653. Cut to 32 bits, each would come back as a different number.
    const int64_t dates[] = {(int64_t{1} << 31) + 5, -(int64_t{1} << 31) - 5};
    for (int64_t date : dates) {
        Up().Clear();
        m_Storage = Up().CreateStorage("R", "/r", m_Server);
        UpFolderPtr folder = Up().CreateFolder(m_Server, m_Storage, "/r/d", static_cast<long>(date), nullptr, CSerial());
        UpFilePtr file = Up().CreateFile(m_Server, m_Storage, "/r/d/f", static_cast<long>(date), 1, nullptr, CSerial());
        // Without this the lookups would return the records just created, and the columns would
        // not be tested.
        Up().DeletePathFromCache("/");
        EXPECT_EQ(Up().GetFolder(m_Storage, "/r/d")->mtime, date);
        EXPECT_EQ(Up().GetFile(m_Storage, "/r/d/f")->mtime, date);
    }
}

TEST_F(PendingFolders, CreateUpdateFolderStatsOnlyWhatItMayChange) {
    // The scan examines the disk, so this test needs a real directory in place of the made-up /r
    // paths.
    const std::string root = f.Folder().Path();
    const std::string dir = root + "/sub";
    ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
    struct stat info {};
    ASSERT_EQ(::stat(dir.c_str(), &info), 0);
    // Names the storage "T" that the first call creates. As no mirror storage is passed, its
    // folders have no counterpart and start as New.
    Up().SetScanContext("T", root, false);
    UpFolderPtr made = Up().CreateUpdateFolder(CNodeStoragePtr(), dir);
    ASSERT_TRUE(made);
    EXPECT_EQ(made->mtime, static_cast<int64_t>(info.st_mtime));
    EXPECT_EQ(made->state, UpNodeStateNew);
    // Unchanged: nothing written, so the cached record stays.
    EXPECT_EQ(Up().CreateUpdateFolder(CNodeStoragePtr(), dir).Get(), made.Get());
    // Changed: a Null record becomes Modified.
    f.Exec("update upfolders set mtime=1, state=0 where id=" + std::to_string(made->id));
    // The row now holds date 1 and state 0, which is Null; evicting the record makes the next call
    // compare that date with the one on disk.
    Up().DeletePathFromCache("/");
    UpFolderPtr changed = Up().CreateUpdateFolder(CNodeStoragePtr(), dir);
    EXPECT_EQ(changed->state, UpNodeStateModified);
    EXPECT_EQ(f.Int("select mtime from upfolders where id=" + std::to_string(made->id)), info.st_mtime);
    // Obsolete: returned as it is, even when the folder cannot be examined.
    f.Exec("update upfolders set state=3 where id=" + std::to_string(made->id));
    Up().DeletePathFromCache("/");
    // With the directory gone, examining it would fail and log a line. The missing line shows that
    // an obsolete folder is returned before that step.
    ASSERT_EQ(::rmdir(dir.c_str()), 0);
    CMemoryLogger log(1);
    EXPECT_EQ(Up().CreateUpdateFolder(CNodeStoragePtr(), dir)->state, UpNodeStateObsolete);
    EXPECT_FALSE(log.Contains("Unable to stat path"));
    // This path has neither a row nor a directory, so the answer is null and the failure is
    // logged; error 2 is ENOENT.
    EXPECT_FALSE(Up().CreateUpdateFolder(CNodeStoragePtr(), dir + "/gone"));
    EXPECT_TRUE(log.Contains("Unable to stat path: " + dir + "/gone error: 2"));
}

}  // namespace
}  // namespace velko
