/*
 * Checks, against an in-process mirror and its pending counterpart, how pending file records are
 * created, found, translated and deleted. The fixture puts one known file into the mirror and then
 * opens a pending storage on the same root, so each test starts with a counterpart to compare
 * with. Creation is tested for the identity, state and folder dates it yields, lookups for
 * answering alike from cache and from rows, and server lookups for following renames. Several
 * tests read the tables with plain SQL, so that a value held only in a cached record cannot pass
 * for a written one.
 */
#include <gtest/gtest.h>

#include "Agent/FileSystem/ShareDbTestSupport.h"
#include "Agent/FileSystem/UpdateDb.h"

namespace velko {
namespace {

using testing_sharedb::CShareDbFixture;
using Rule = std::map<std::string, std::string>;

// Mirror "/r" holding a/f (serial 11, node 12, metaInfo "fi", mtime 100, size 10); pending storage
// of the same root.
class PendingFiles : public ::testing::Test {
protected:
    // The pending storage is created last because it copies the mirror's root folder at that
    // moment. Folder a and file f get no pending rows here; the tests make those themselves.
    void SetUp() override {
        f.Open();
        m_Server = f.Mirror().CreateStorage("/r", "R", 50);
        CNodeFolderPtr root = f.Mirror().GetFolder(m_Server, "/r");
        m_ServerA = f.MirrorFolder(root, "a");
        UpFilePtr file(new UpFile);
        file->name = "f";
        file->mtime = 100;
        file->size = 10;
        file->serial = CSerial(11);
        file->nodeId = NodeIdFromInt(12);
        file->metaInfo = "fi";
        m_ServerF = f.Mirror().CreateFile(m_ServerA, file);
        m_Storage = Up().CreateStorage("R", "/r", m_Server);
    }
    CUpdateDb& Up() { return f.Pending(); }
    // Reads the mirror's files table directly, past the mirror's file cache, so it shows what was
    // really written.
    long long Counter() {
        return f.Int("select allowanceCounter from files where id=" + std::to_string(m_ServerF->id));
    }

    CShareDbFixture f;
    CNodeStoragePtr m_Server;
    CNodeFolderPtr m_ServerA;
    CNodeFilePtr m_ServerF;
    UpStoragePtr m_Storage;
};

TEST_F(PendingFiles, CreateFileTakesTheMirrorsIdentityOrIsNew) {
    // Zero for serial or node means "not given". The first row therefore takes 11 and 12 from the
    // mirror, the second keeps its own 3 and 4 yet still receives metaInfo "fi", and the third has
    // no counterpart, so it is New with an empty metaInfo. Date 150 against the mirror's 100 makes
    // the first two Modified.
    struct SCase {
        const char* path;
        uint64_t serial;
        int64_t node;
        EUpNodeState state;
        uint64_t serialAfter;
        int64_t nodeAfter;
        const char* metaInfo;
    } cases[] = {
        {"/r/a/f", 0, 0, UpNodeStateModified, 11, 12, "fi"},
        {"/r/a/f", 3, 4, UpNodeStateModified, 3, 4, "fi"},
        {"/r/a/g", 3, 0, UpNodeStateNew, 3, 0, ""},
    };
    for (const SCase& c : cases) {
        // Two cases use /r/a/f, and creating a path that is already pending is refused, so each
        // case starts from an emptied database with a fresh storage record.
        Up().Clear();
        m_Storage = Up().CreateStorage("R", "/r", m_Server);
        UpFilePtr file = Up().CreateFile(m_Server, m_Storage, c.path, 150, 20, NodeIdFromInt(c.node), CSerial(c.serial));
        EXPECT_EQ(file->state, c.state) << c.path;
        EXPECT_EQ(file->serial.Value(), c.serialAfter) << c.path;
        EXPECT_EQ(NodeIdToInt(file->nodeId), c.nodeAfter) << c.path;
        EXPECT_EQ(file->metaInfo, c.metaInfo) << c.path;
        // Comparing the pointers, not the contents, shows that creation put this very record into
        // the cache.
        EXPECT_EQ(Up().GetFile(m_Storage, c.path).Get(), file.Get());
        // The missing folder came with the file's date.
        EXPECT_EQ(Up().GetFolder(m_Storage, "/r/a")->mtime, 150);
    }
}

TEST_F(PendingFiles, CreateFileRaisesAnOlderFolderDateOnly) {
    struct SCase {
        // The folder ends with the later of the two dates: 100 and 150 give 150, while 200 and 150
        // leave 200.
        long folderMtime, fileMtime, after;
    } cases[] = {{100, 150, 150}, {200, 150, 200}};
    for (const SCase& c : cases) {
        Up().Clear();
        m_Storage = Up().CreateStorage("R", "/r", m_Server);
        Up().CreateFolder(m_Server, m_Storage, "/r/a", c.folderMtime, nullptr, CSerial());
        Up().CreateFile(m_Server, m_Storage, "/r/a/n", c.fileMtime, 1, nullptr, CSerial());
        // The date is read from the row, so raising it only in the cached folder record would fail
        // here.
        EXPECT_EQ(f.Int("select mtime from upfolders where name='a'"), c.after);
    }
    // Taken after the last case, when /r/a/n exists, and compared again at the end to show that
    // neither refused call inserted a row.
    const long long files = f.Int("select count(*) from upfiles");
    CMemoryLogger log(2);
    EXPECT_THROW(Up().CreateFile(m_Server, m_Storage, "/r/a/n", 1, 1, nullptr, CSerial()), UpdateLogicException);
    EXPECT_TRUE(log.Contains("CHECK_LOGIC failed: Agent/FileSystem/UpdateDbFiles:"));
    EXPECT_TRUE(log.Contains("[/r/a/n]"));
    // A path ending in a slash has no last name, so there is nothing to call the file.
    EXPECT_THROW(Up().CreateFile(m_Server, m_Storage, "/r/a/", 1, 1, nullptr, CSerial()), UpdateLogicException);
    EXPECT_EQ(f.Int("select count(*) from upfiles"), files);
}

TEST_F(PendingFiles, AnUnsetAllowanceCounterTakesTheFoldersRule) {
    // No rule: the counter stays unset and the mirror row is not written.
    Up().CreateFile(m_Server, m_Storage, "/r/a/f", 1, 1, nullptr, CSerial());
    EXPECT_EQ(Counter(), -1);
    // The rule covers folder /r/a and allows at most 6, which is the value the unset counter of f
    // is expected to take on below.
    f.Db().DoghouseDb().NotifyDoghouseRulesReceived(
        {Rule{{"ID", "4"}, {"path", "/r/a"}, {"maxAllowance", "6"}, {"allowanceIncrease", "1"},
              {"cyclePeriod", "1"}, {"allSendPeriod", "1000"}}});
    f.Exec("update files set allowanceCounter=-1");
    // The counter was reset behind the mirror's back with plain SQL. Dropping its cached files and
    // folders makes the next lookups see the row with -1 and the new rule.
    f.Mirror().ClearFileCache();
    f.Mirror().ClearFolderCache();
    // /r/a/f is already pending from the first half, so it has to go before it can be created
    // again.
    Up().Clear();
    m_Storage = Up().CreateStorage("R", "/r", m_Server);
    Up().CreateFile(m_Server, m_Storage, "/r/a/f", 1, 1, nullptr, CSerial());
    EXPECT_EQ(Counter(), 6);
}

TEST_F(PendingFiles, ServerFilesThroughRenamesAndObsoleteIds) {
    UpFolderPtr root = Up().GetFolder(m_Storage, "/r");
    // A folder that is New and has no nameOnServer is unknown to the service, so no path below it
    // can lead to a mirror file.
    UpFolderPtr fresh = f.PendingFolder(root, "fresh", UpNodeStateNew);
    EXPECT_FALSE(Up().GetServerFile(m_Server, m_Storage, "/r/fresh/f"));
    // Date 0 and no identity let the folder adopt the mirror's values and state Null, so /r/a
    // translates to itself.
    UpFolderPtr a = Up().CreateFolder(m_Server, m_Storage, "/r/a", 0, nullptr, CSerial());
    EXPECT_EQ(Up().GetServerFile(m_Server, m_Storage, "/r/a/f")->id, m_ServerF->id);
    // f renamed to g: the placeholder stands at f, g carries nameOnServer "f".
    UpFilePtr placeholder = Up().CreateRfFrom(m_ServerF, m_Storage, m_Server);
    UpFilePtr g = f.PendingFile(a, "g", UpNodeStateNull, 10, 100, "f");
    // The local name g is turned back into f before the mirror is asked.
    EXPECT_EQ(Up().GetServerFile(m_Server, m_Storage, "/r/a/g")->id, m_ServerF->id);
    // Lookups by identity go the other way: the mirror finds the file at /r/a/f, and the answer
    // carries the local path /r/a/g. The mirror's own record must keep the service's path, which
    // the third expectation checks.
    EXPECT_EQ(Up().GetServerFileByNodeId(m_Server, m_Storage, NodeIdFromInt(12))->path, "/r/a/g");
    EXPECT_EQ(Up().GetServerFileBySerial(m_Server, m_Storage, CSerial(11))->path, "/r/a/g");
    EXPECT_EQ(f.Mirror().GetFileBySerial(m_Server, CSerial(11))->path, "/r/a/f");
    // Once an id is marked obsolete for this storage, the lookup by that id answers none, although
    // the mirror still holds the file.
    Up().ObsoleteNodeIds().Add(m_Server->id, NodeIdFromInt(12));
    Up().ObsoleteSerials().Add(m_Server->id, 11);
    EXPECT_FALSE(Up().GetServerFileByNodeId(m_Server, m_Storage, NodeIdFromInt(12)));
    EXPECT_FALSE(Up().GetServerFileBySerial(m_Server, m_Storage, CSerial(11)));
    EXPECT_FALSE(Up().GetServerFile(nullptr, m_Storage, "/r/a/g"));
}

TEST_F(PendingFiles, PlaceholderMadeWithItsFolder) {
    UpFilePtr placeholder = Up().CreateRfFrom(m_ServerF, m_Storage, m_Server);
    ASSERT_TRUE(placeholder);
    // No pending row for a existed before, so the placeholder's creation had to make it; state
    // Null says that it matches the service.
    UpFolderPtr a = Up().GetFolder(m_Storage, "/r/a");
    ASSERT_TRUE(a);
    EXPECT_EQ(a->mtime, 100);
    EXPECT_EQ(a->state, UpNodeStateNull);
    EXPECT_TRUE(placeholder->rfrom);
    EXPECT_EQ(placeholder->state, UpNodeStateNull);
    // The placeholder copies the mirror file's size but not its serial 11 or node 12.
    EXPECT_TRUE(placeholder->serial.IsNull());
    EXPECT_EQ(placeholder->nodeId, nullptr);
    EXPECT_EQ(placeholder->size, 10);
    EXPECT_EQ(placeholder->parentId, a->id);
    // Not cached by its making, found by lookup.
    EXPECT_EQ(Up().FileCache().Count(), 0u);
    // Without a storage argument the storage is found from the path, so a path outside /r gives
    // none.
    EXPECT_EQ(Up().GetFile("/r/a/f")->id, placeholder->id);
    EXPECT_FALSE(Up().GetFile("/elsewhere/f"));
}

TEST_F(PendingFiles, LookupsDeletionAndBasicInfo) {
    UpFilePtr made = Up().CreateFile(m_Server, m_Storage, "/r/a/n", 1, 1, NodeIdFromInt(70), CSerial(71));
    UpFilePtr renamed = f.PendingFile(Up().GetFolder(m_Storage, "/r/a"), "now", UpNodeStateNew, 1, 1, "was");
    // The first pass may be answered from cached records. The second follows a cache eviction and
    // has to rebuild the records, and their full paths, from the rows.
    for (int pass = 0; pass < 2; ++pass) {
        EXPECT_EQ(Up().GetFileByNodeId(m_Storage, NodeIdFromInt(70))->path, "/r/a/n");
        EXPECT_EQ(Up().GetFileBySerial(m_Storage, CSerial(71))->path, "/r/a/n");
        EXPECT_EQ(Up().GetRtoFile(Up().GetFolder(m_Storage, "/r/a"), "was")->path, "/r/a/now");
        Up().DeletePathFromCache("/");
    }
    UpFolderPtr a = Up().GetFolder(m_Storage, "/r/a");
    // Indexes count from zero over the children: n is 0, now is 1, and 2 is past the end.
    EXPECT_EQ(Up().GetSubfile(a, 1)->path, "/r/a/now");
    EXPECT_FALSE(Up().GetSubfile(a, 2));
    EXPECT_FALSE(Up().GetSubfile(nullptr, 0));
    // The holder owns the command that the reader steps through. Declared first, it is destroyed
    // last, so the reader never outlives its command.
    std::unique_ptr<sqlite3x::sqlite3_command> holder;
    sqlite3x::sqlite3_reader reader = Up().GetAllSubfiles(holder, a);
    int count = 0;
    while (Up().GetNextSubfile(reader)) ++count;
    EXPECT_EQ(count, 2);

    // An entry with nothing filled in brings no news, so no change is reported.
    CJournalDb::Entry none;
    EXPECT_FALSE(Up().UpdateBasicInfo(made, none));
    CJournalDb::Entry entry;
    entry.mtime = 9;
    entry.size = 1;  // same size: not a change by itself
    entry.serial = CSerial(72);
    EXPECT_TRUE(Up().UpdateBasicInfo(made, entry));
    EXPECT_EQ(made->mtime, 9);
    EXPECT_EQ(made->serial.Value(), 72u);
    // Serial 80 competes with the entry's 72. The entry was already applied above, so metaInfo is
    // all that is left to change in the last call.
    UpFilePtr other(new UpFile);
    other->serial = CSerial(80);
    other->metaInfo = "m";
    EXPECT_FALSE(Up().UpdateBasicInfo(made, UpFilePtr()));
    // The entry's values win over the other file's.
    EXPECT_TRUE(Up().UpdateBasicInfo(made, entry, other));
    EXPECT_EQ(made->serial.Value(), 72u);
    EXPECT_EQ(made->metaInfo, "m");

    // Deleting also clears the caller's pointer. Afterwards only the row of the renamed file
    // remains.
    Up().Delete(made);
    EXPECT_FALSE(made);
    EXPECT_FALSE(Up().GetFileByNodeId(m_Storage, NodeIdFromInt(70)));
    EXPECT_EQ(f.Int("select count(*) from upfiles"), 1);
}

}  // namespace
}  // namespace velko
