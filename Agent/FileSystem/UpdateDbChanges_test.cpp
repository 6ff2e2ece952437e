/*
 * Checks what reported file and folder changes leave in the pending database, given what the
 * mirror holds and what is already pending. SetUp fills the mirror and creates the pending
 * storage; the tests then send journal entries or deletions through the Notify methods and compare
 * the resulting rows, states and obsolete identity sets. Most tests are tables of cases. The file
 * tables clear the pending side before a case and create the storage again, while the folder table
 * rewrites one row for its cases.
 */
#include <gtest/gtest.h>

#include "Agent/FileSystem/ShareDbTestSupport.h"
#include "Agent/FileSystem/UpdateDb.h"

namespace velko {
namespace {

using testing_sharedb::CShareDbFixture;

// 2147483653, above the largest signed 32-bit value, 2147483647. Cut to 32 bits it would come back
// as -2147483643, and an unchanged file would look different from the mirror.
constexpr int64_t kLate = (int64_t{1} << 31) + 5;

// Mirror "/r" with a/f (mtime 100, size 10, serial 11, node 12), a/late (mtime 2^31+5) and folder
// a (mtime 100, serial 5, node 6).
class NodeChanges : public ::testing::Test {
protected:
    void SetUp() override {
        f.Open();
        m_Server = f.Mirror().CreateStorage("/r", "R", 50);
        UpFolderPtr a(new UpFolder);
        a->name = "a";
        a->mtime = 100;
        a->serial = CSerial(5);
        a->nodeId = NodeIdFromInt(6);
        m_ServerA = f.Mirror().CreateFolder(f.Mirror().GetFolder(m_Server, "/r"), a);
        m_ServerF = MirrorFile("f", 100, 11, 12);
        MirrorFile("late", kLate, 0, 0);
        m_Storage = Up().CreateStorage("R", "/r", m_Server);
    }
    // Needs m_ServerA, so SetUp creates the folder first. The size is fixed at 10, which is why an
    // entry of size 10 counts as unchanged in the cases below. Serial 0 and node 0 stand for a
    // file whose identity is not known.
    CNodeFilePtr MirrorFile(const std::string& name, int64_t mtime, uint64_t serial, int64_t node) {
        UpFilePtr file(new UpFile);
        file->name = name;
        file->mtime = mtime;
        file->size = 10;
        file->serial = CSerial(serial);
        file->nodeId = NodeIdFromInt(node);
        return f.Mirror().CreateFile(m_ServerA, file);
    }
    CUpdateDb& Up() { return f.Pending(); }
    // Leaving out serial and node gives an entry without identity, so a case can tell "identity
    // unknown" from "identity differs".
    static CJournalDb::Entry Entry(const std::string& path, long mtime, long long size, uint64_t serial = 0,
                                   int64_t node = 0) {
        return CJournalDb::UpdateFile("R", "/r", path, mtime, size, NodeIdFromInt(node), CSerial(serial));
    }
    // The condition goes into the SQL as it stands, so "1" counts the whole table.
    long long Rows(const std::string& where) { return f.Int("select count(*) from upfiles where " + where); }

    // Declared first and so destroyed last, after the pointers below have released their records.
    CShareDbFixture f;
    CNodeStoragePtr m_Server;
    CNodeFolderPtr m_ServerA;
    CNodeFilePtr m_ServerF;
    UpStoragePtr m_Storage;
};

// Against the mirror's f (mtime 100, size 10), an entry leaves a row if it is newer or has another
// size or identity: 101 is Modified, 90 leaves nothing, and size 11 at the same mtime is Modified.
// A path the mirror lacks becomes New.
TEST_F(NodeChanges, FileUpdatesTheMirrorHoldsLeaveNoRow) {
    struct SCase {
        const char* what;
        CJournalDb::Entry entry;
        int state;  // -1: no row
        bool serialDropped, nodeDropped;
    } cases[] = {
        {"same", Entry("/r/a/f", 100, 10, 11, 12), -1, false, false},
        {"same, identity unknown", Entry("/r/a/f", 100, 10), -1, false, false},
        {"mirror newer", Entry("/r/a/f", 90, 10), -1, false, false},
        {"after 2038", Entry("/r/a/late", static_cast<long>(kLate), 10), -1, false, false},
        {"newer", Entry("/r/a/f", 101, 10), UpNodeStateModified, false, false},
        {"other size", Entry("/r/a/f", 100, 11), UpNodeStateModified, false, false},
        {"replaced node", Entry("/r/a/f", 100, 10, 13, 14), UpNodeStateModified, true, true},
        {"new file", Entry("/r/a/g", 100, 10), UpNodeStateNew, false, false},
    };
    for (const SCase& c : cases) {
        // "new file" runs right after "replaced node", which marks serial 11 and node 12 obsolete,
        // and expects neither to be marked. Clear therefore has to empty the obsolete sets as well
        // as the tables.
        Up().Clear();
        m_Storage = Up().CreateStorage("R", "/r", m_Server);
        Up().NotifyFileUpdated(c.entry, m_Storage, m_Server, nullptr);
        if (c.state < 0) {
            EXPECT_EQ(Rows("1"), 0) << c.what;
        } else {
            // No condition is needed: the case starts from an empty table and reports one file, so
            // there is one row to read.
            EXPECT_EQ(f.Int("select state from upfiles"), c.state) << c.what;
        }
        EXPECT_EQ(Up().ObsoleteSerials().Has(m_Server->id, 11), c.serialDropped) << c.what;
        EXPECT_EQ(Up().ObsoleteNodeIds().Has(m_Server->id, NodeIdFromInt(12)), c.nodeDropped) << c.what;
    }
}

// The mirror has no file p, so the outcome depends on the pending record alone, which starts with
// mtime 100 and size 10. An obsolete record turns Modified, not New, because the service still has
// the file that was deleted locally.
TEST_F(NodeChanges, PendingFileUpdatesByState) {
    struct SCase {
        EUpNodeState state;
        bool rfrom;
        const char* nameOnServer;
        long mtime;
        EUpNodeState after;
        int64_t mtimeAfter;
    } cases[] = {
        {UpNodeStateNull, false, "", 200, UpNodeStateModified, 200},
        {UpNodeStateNew, false, "", 200, UpNodeStateNew, 200},
        {UpNodeStateObsolete, false, "", 200, UpNodeStateModified, 200},
        {UpNodeStateNull, true, "", 200, UpNodeStateNew, 200},            // a name renamed away is used again
        {UpNodeStateNull, false, "old", 200, UpNodeStateModified, 200},   // renamed record
        {UpNodeStateNull, false, "", 50, UpNodeStateNull, 100},           // older entry ignored
    };
    for (const SCase& c : cases) {
        Up().Clear();
        m_Storage = Up().CreateStorage("R", "/r", m_Server);
        UpFolderPtr a = Up().CreateFolder(m_Server, m_Storage, "/r/a", 0, nullptr, CSerial());
        UpFilePtr file = f.PendingFile(a, "p", c.state, 10, 100, c.nameOnServer);
        file->rfrom = c.rfrom;
        // PendingFile has already stored the row, so rfrom needs a second write. DbWrite also
        // drops the cached record, and the next lookup reads the row with the flag set.
        Up().DbWrite(file);
        Up().NotifyFileUpdated(Entry("/r/a/p", c.mtime, 20), m_Storage, m_Server, nullptr);
        UpFilePtr after = Up().GetFile(m_Storage, "/r/a/p");
        EXPECT_EQ(after->state, c.after) << Str(c.state) << " rfrom " << c.rfrom << " mtime " << c.mtime;
        EXPECT_EQ(after->mtime, c.mtimeAfter) << Str(c.state);
    }
}

TEST_F(NodeChanges, FolderUpdatesByState) {
    // No row: the same date leaves nothing, a newer one a Modified record.
    Up().NotifyFolderUpdated(CJournalDb::UpdateFolder("R", "/r", "/r/a", 100, nullptr, CSerial()), m_Storage, m_Server,
                             nullptr);
    // The one row belongs to the storage's root, made in SetUp; a record for /r/a would make it
    // two.
    EXPECT_EQ(f.Int("select count(*) from upfolders"), 1);
    Up().NotifyFolderUpdated(CJournalDb::UpdateFolder("R", "/r", "/r/a", 150, nullptr, CSerial()), m_Storage, m_Server,
                             nullptr);
    EXPECT_EQ(Up().GetFolder(m_Storage, "/r/a")->state, UpNodeStateModified);
    struct SCase {
        EUpNodeState state;
        bool rfrom;
        long mtime;
        EUpNodeState after;
    } cases[] = {
        {UpNodeStateNull, false, 100, UpNodeStateNull},     {UpNodeStateNull, false, 200, UpNodeStateModified},
        {UpNodeStateObsolete, false, 100, UpNodeStateModified}, {UpNodeStateNew, false, 200, UpNodeStateNew},
        {UpNodeStateNull, true, 100, UpNodeStateNew},       {UpNodeStateModified, false, 50, UpNodeStateModified},
    };
    for (const SCase& c : cases) {
        // The Modified record made above serves for the whole table. State, rfrom and mtime are
        // set anew for each case, so no case depends on the result of the one before. With mtime
        // back at 100, an entry of 100 leaves a Null folder alone but still revives an obsolete
        // one.
        UpFolderPtr a = Up().GetFolder(m_Storage, "/r/a");
        a->state = c.state;
        a->rfrom = c.rfrom;
        a->mtime = 100;
        Up().DbWrite(a);
        Up().NotifyFolderUpdated(CJournalDb::UpdateFolder("R", "/r", "/r/a", c.mtime, nullptr, CSerial()), m_Storage,
                                 m_Server, nullptr);
        EXPECT_EQ(Up().GetFolder(m_Storage, "/r/a")->state, c.after) << Str(c.state) << " " << c.mtime;
    }
}

// Deletes b in each role it can have. If the service has a file of that name, the row stays as
// Obsolete; if b was only local, the row goes. A renamed b passes the deletion on to its
// placeholder a: the service knows the file as a, so a turns Obsolete, or Modified if a new local
// file already uses that name.
TEST_F(NodeChanges, FileDeletionsByRole) {
    struct SCase {
        const char* what;
        EUpNodeState state;   // of the deleted record; -1 none
        const char* nameOnServer;
        bool rfrom, exist;
        int placeholderState;  // of "a", the record the service knows; -1 none
        int stateAfter;        // of the deleted record's row; -1 removed
        int placeholderAfter;
    } cases[] = {
        {"new only", UpNodeStateNew, "", false, false, -1, -1, -1},
        {"unchanged on the service", UpNodeStateNull, "", false, false, -1, UpNodeStateObsolete, -1},
        {"modified", UpNodeStateModified, "", false, false, -1, UpNodeStateObsolete, -1},
        {"obsolete", UpNodeStateObsolete, "", false, false, -1, UpNodeStateObsolete, -1},
        {"placeholder used again", UpNodeStateNew, "", true, false, -1, UpNodeStateNull, -1},
        {"renamed", UpNodeStateNull, "a", false, false, UpNodeStateNull, -1, UpNodeStateObsolete},
        {"renamed, old name new again", UpNodeStateNull, "a", false, false, UpNodeStateNew, -1, UpNodeStateModified},
        {"renamed over a service file", UpNodeStateNull, "a", false, true, UpNodeStateNull, UpNodeStateObsolete,
         UpNodeStateObsolete},
    };
    for (const SCase& c : cases) {
        Up().Clear();
        m_Storage = Up().CreateStorage("R", "/r", m_Server);
        UpFolderPtr a = Up().CreateFolder(m_Server, m_Storage, "/r/a", 0, nullptr, CSerial());
        // The placeholder has to exist before b is deleted, since a renamed record without one is
        // a logic failure, as a later test shows.
        if (c.placeholderState >= 0) {
            UpFilePtr placeholder = f.PendingFile(a, "a", static_cast<EUpNodeState>(c.placeholderState));
            placeholder->rfrom = true;
            Up().DbWrite(placeholder);
        }
        UpFilePtr file = f.PendingFile(a, "b", c.state, 10, 100, c.nameOnServer);
        file->rfrom = c.rfrom;
        file->exist = c.exist;
        file->serial = CSerial(11);
        file->nodeId = NodeIdFromInt(12);
        Up().DbWrite(file);
        Up().NotifyFileDeleted("/r/a/b", m_Storage, m_Server, file, nullptr);
        if (c.stateAfter < 0) {
            EXPECT_EQ(Rows("name='b'"), 0) << c.what;
        } else if (c.state == UpNodeStateObsolete) {
            // Stays as it is.
            EXPECT_EQ(Rows("name='b' and state=3 and serial=11"), 1) << c.what;
        } else {
            EXPECT_EQ(Rows("name='b' and state=" + std::to_string(c.stateAfter) +
                           " and nameOnServer is null and serial=0 and nodeId=0"),
                      1)
                << c.what;
            // The identity moves from the row to the obsolete set, so a lookup in the mirror by
            // serial 11 no longer returns the deleted file.
            EXPECT_TRUE(Up().ObsoleteSerials().Has(m_Server->id, 11)) << c.what;
        }
        if (c.placeholderAfter >= 0) {
            EXPECT_EQ(Rows("name='a' and rfrom=0 and state=" + std::to_string(c.placeholderAfter)), 1) << c.what;
        }
    }
}

// With no pending record, the row is built from the mirror's file and carries no identity. Serial
// 11 and node 12 go to the obsolete sets, so the lookup by node finds nothing although the mirror
// still has its row. A path unknown to both sides, or an empty one, adds no row.
TEST_F(NodeChanges, DeletingAServiceFileWithoutARowMakesItObsolete) {
    Up().NotifyFileDeleted("/r/a/f", m_Storage, m_Server, nullptr, m_ServerF);
    EXPECT_EQ(Rows("name='f' and state=3 and serial=0 and nodeId=0"), 1);
    EXPECT_TRUE(Up().ObsoleteSerials().Has(m_Server->id, 11));
    EXPECT_TRUE(Up().ObsoleteNodeIds().Has(m_Server->id, NodeIdFromInt(12)));
    EXPECT_FALSE(Up().GetServerFileByNodeId(m_Server, m_Storage, NodeIdFromInt(12)));
    Up().NotifyFileDeleted("/r/a/nothing", m_Storage, m_Server, nullptr, nullptr);
    Up().NotifyFileDeleted("", m_Storage, m_Server, nullptr, nullptr);
    EXPECT_EQ(Rows("1"), 1);
}

TEST_F(NodeChanges, ARenamedFileWithoutItsPlaceholderIsALogicFailure) {
    UpFolderPtr a = Up().CreateFolder(m_Server, m_Storage, "/r/a", 0, nullptr, CSerial());
    UpFilePtr file = f.PendingFile(a, "b", UpNodeStateNull, 10, 100, "gone");
    // Has to exist before the failing call, or the message would not be captured.
    CMemoryLogger log(2);
    EXPECT_THROW(Up().NotifyFileDeleted("/r/a/b", m_Storage, m_Server, file, nullptr), UpdateLogicException);
    EXPECT_TRUE(log.Contains("CHECK_LOGIC failed: Agent/FileSystem/UpdateDbChanges:"));
    // The path is the folder joined with nameOnServer, so it names the missing placeholder and not
    // the deleted /r/a/b.
    EXPECT_TRUE(log.Contains("[/r/a/gone]"));
    // The failed call leaves the row as it was, rename included.
    EXPECT_EQ(Rows("name='b' and nameOnServer='gone'"), 1);
}

}  // namespace
}  // namespace velko
