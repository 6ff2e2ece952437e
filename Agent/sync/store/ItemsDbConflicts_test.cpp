/*
 * Checks the name builders as plain functions, and the conflict, rejection, ancestor and
 * permission helpers of CItemsDb against a real items table. The fixture creates rows through
 * NewItem and Create, tests call one helper, and the result is read back with Load or raw SQL, so
 * that what was stored is checked and not only the object in memory. Many tests run a table of
 * cases, some of which build on rows left by earlier ones. Tests that need random names to collide
 * seed the generator, record its draws, plant those names and seed it again.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "Agent/sync/store/ConsistencyError.h"
#include "Agent/sync/store/ItemsDb.h"
#include "Agent/sync/store/NameBuilders.h"
#include "Agent/sync/store/testing/TablesTestSupport.h"

namespace velko::sync {
namespace {

// A position of 0 means "no extension", so the builders put the suffix at the end. This holds for
// a leading dot, a trailing dot and a dot followed by a space; otherwise the last dot counts, as
// in "archive.tar.gz" with 11.
TEST(NameBuildersTest, ExtensionPositionAndNames) {
    struct SCase {
        const char* name;
        size_t dot;
        const char* file;    // FileName (name, 0, 2, "Ann")
        const char* folder;  // FolderName (name, 0, 2, "Ann")
    };
    const SCase cases[] = {
        {"a.txt", 1, "a 2 (Ann).txt", "a.txt 2 (Ann)"},
        {"archive.tar.gz", 11, "archive.tar 2 (Ann).gz", "archive.tar.gz 2 (Ann)"},
        {".profile", 0, ".profile 2 (Ann)", ".profile 2 (Ann)"},
        {"ends.", 0, "ends. 2 (Ann)", "ends. 2 (Ann)"},
        {"a.b", 1, "a 2 (Ann).b", "a.b 2 (Ann)"},
        {"ab", 0, "ab 2 (Ann)", "ab 2 (Ann)"},
        {"v1. final", 0, "v1. final 2 (Ann)", "v1. final 2 (Ann)"},
        {"noext", 0, "noext 2 (Ann)", "noext 2 (Ann)"},
    };
    for (const SCase& c : cases) {
        EXPECT_EQ(FileExtensionPosition(c.name, std::strlen(c.name)), c.dot) << c.name;
        EXPECT_EQ(FileName(c.name, 0, 2, "Ann"), c.file);
        EXPECT_EQ(FolderName(c.name, 0, 2, "Ann"), c.folder);
    }
    // Counter 0 adds no number and an empty user adds no parentheses, so the name comes back
    // unchanged. MakeUniqueInFolder meets this in its first round.
    EXPECT_EQ(FileName("a.txt", 0, 0, ""), "a.txt");
    EXPECT_EQ(FileName("a.txt", 0, 0, "Ann"), "a (Ann).txt");
    // A negative counter suppresses the whole suffix, the user name included.
    EXPECT_EQ(FileName("a.txt", 0, -1, "Ann"), "a.txt");
    EXPECT_EQ(FolderName("d", 0, 3, ""), "d 3");
}

class ConflictsTest : public ::testing::Test, public testing::CTablesFixture {
protected:
    // Stores a file known by its local name, with exactly the given status and flags.
    CSyncItemPtr File(long long parent, const std::string& name, ESyncItemStatus status, uint32_t flags = 0) {
        CSyncItemPtr f = NewItem(parent, ITEM_TYPE_FILE, name);
        f->set_status(status);
        f->set_flags(flags);
        m_Items.Create(f.Get(), NO_SYNC_OPERATION);
        return f;
    }
    // Stores a file known only from the server: its local name is null, so just its server name
    // and file id can match.
    CSyncItemPtr ServerFile(long long parent, const std::string& serverName, const std::string& fileId,
                            ESyncItemStatus status) {
        CSyncItemPtr f = NewItem(parent, ITEM_TYPE_FILE, "");
        f->set_name_null();
        f->set_server_name(serverName);
        f->set_srv_file_id(fileId);
        f->set_status(status);
        m_Items.Create(f.Get(), NO_SYNC_OPERATION);
        return f;
    }
};

TEST_F(ConflictsTest, FindItemWithMd5Preference) {
    struct SRow {
        ESyncItemStatus status;
        uint32_t flags;
    };
    // Rows are created in the order listed, so their ids rise with the index, and "first" in the
    // lookup means the lowest index.
    struct SCase {
        std::vector<SRow> rows;
        int expected;  // index into rows, -1 for none
    };
    const SCase cases[] = {
        {{{ServerDirty, 0}, {InSync, 0}, {InSync, 0}}, 1},                     // the first InSync wins at once
        {{{InSync, FLAG_DISABLED}, {ServerDirty, 0}}, 1},                      // disabled never
        {{{ServerDirty, FLAG_LOCAL_COPY}, {ServerDirty, 0}, {PendingUpdate, 0}}, 2},  // PendingUpdate replaces
        {{{PendingUpdate, 0}, {ServerDirty, 0}}, 0},                           // but not the other way round
        {{{PendingDelete, 0}, {PendingUpdate, 0}}, 0},
        {{{AgentDirty, 0}, {ServerDirty, FLAG_LOCAL_COPY}}, -1},
    };
    int run = 0;
    for (const SCase& c : cases) {
        CSyncItemPtr dir = Add(0, ITEM_TYPE_FOLDER, "d" + std::to_string(run));
        std::vector<long long> ids;
        // Each case has its own digest, which keeps rows of earlier cases out of the lookup. The
        // counter moves on here, so a failure message shows the case index plus one.
        const std::string md5 = "md5-" + std::to_string(run++);
        for (const SRow& r : c.rows) {
            CSyncItemPtr f = File(dir->id(), "f" + std::to_string(ids.size()), r.status, r.flags);
            f->set_md5(md5);
            m_Items.Update(f.Get(), NO_SYNC_OPERATION);
            ids.push_back(f->id());
        }
        CSyncItemPtr hit = m_Items.FindItemWithMd5(0, md5, 100, 0);
        EXPECT_EQ(hit ? hit->id() : -1, c.expected < 0 ? -1 : ids[c.expected]) << run;
        // The size has to match as well as the digest. No row sets a size here, so the 100 found
        // above comes from NewItem.
        EXPECT_FALSE(m_Items.FindItemWithMd5(0, md5, 101, 0));
    }
    EXPECT_FALSE(m_Items.FindItemWithMd5(0, "", 100, 0));
}

TEST_F(ConflictsTest, MakeUniqueInFolder) {
    CSyncItemPtr dir = Add(0, ITEM_TYPE_FOLDER, "dir");
    ServerFile(dir->id(), "a.txt", "F1", InSync);
    ServerFile(dir->id(), "a 1.txt", "F2", ServerDirty);
    ServerFile(dir->id(), "a 2.txt", "F3", AgentObsolete);  // not a competitor
    CSyncItemPtr incoming = NewItem(dir->id(), ITEM_TYPE_FILE, "");
    incoming->set_name_null();
    // The capitals show that names are compared without regard to case while the result keeps the
    // incoming spelling. "A.TXT" meets "a.txt", "A 1.TXT" meets "a 1.txt", and "A 2.TXT" is free
    // because its only holder is AgentObsolete.
    incoming->set_server_name("A.TXT");
    incoming->set_srv_file_id("F9");
    m_Items.MakeUniqueInFolder(incoming.Get());
    EXPECT_EQ(incoming->server_name(), "A 2.TXT");
    EXPECT_EQ(incoming->original_name(), "A.TXT");
    EXPECT_EQ(incoming->content_flags(), CONTENT_FLAG_MAP_NAME);
    incoming->set_server_name("a.txt");  // original_name already present: kept
    m_Items.MakeUniqueInFolder(incoming.Get());
    EXPECT_EQ(incoming->original_name(), "A.TXT");
    incoming->set_server_name("free.txt");
    // With the change mask cleared, any setter called for a name that is already free would show
    // up in it.
    incoming->m_ChangedColumns = 0;
    m_Items.MakeUniqueInFolder(incoming.Get());
    EXPECT_EQ(incoming->m_ChangedColumns, 0u);

    // Every candidate taken, the random ones too (their sequence replayed from the same seed).
    CSyncItemPtr crowd = Add(0, ITEM_TYPE_FOLDER, "crowd");
    srandom(22);
    std::vector<long> randoms;
    // Rounds 50 to 99 draw one number each, so 50 draws with the same mask cover every random
    // candidate.
    for (int i = 0; i < 50; ++i) randoms.push_back(random() & 0xFFFF);
    {
        // One transaction for about a hundred inserts, instead of a commit for each of them.
        sqlite3x::sqlite3_transaction t(m_Db);
        int n = 0;
        ServerFile(crowd->id(), "b.txt", "C" + std::to_string(n++), InSync);
        // Together with the plain "b.txt" this takes counters 1 to 49, which are all the names
        // tried before the random ones.
        for (int i = 1; i < 50; ++i) ServerFile(crowd->id(), FileName("b.txt", 0, i, ""), "C" + std::to_string(n++), InSync);
        for (long r : randoms) {
            const std::string name = FileName("b.txt", 0, static_cast<int>(r), "");
            // Draws may repeat or give a number below 50 that is already planted, so a name is
            // added only if nobody holds it yet.
            if (!m_Items.FindServerItemWithName(crowd->id(), name))
                ServerFile(crowd->id(), name, "C" + std::to_string(n++), InSync);
        }
        t.commit();
    }
    CSyncItemPtr doomed = NewItem(crowd->id(), ITEM_TYPE_FILE, "");
    doomed->set_server_name("b.txt");
    doomed->set_srv_file_id("X");
    // Seeding again makes MakeUniqueInFolder draw exactly the numbers whose names were planted.
    srandom(22);
    try {
        m_Items.MakeUniqueInFolder(doomed.Get());
        FAIL() << "no error";
    } catch (const CConsistencyError& e) {
        EXPECT_EQ(e.Message(), "Sync item cannot make unique name");
    }
}

TEST_F(ConflictsTest, NameCollisionsAndConflictRecords) {
    CSyncItemPtr dir = Add(0, ITEM_TYPE_FOLDER, "dir");
    ServerFile(dir->id(), "x.txt", "S1", InSync);
    struct SCase {
        ESyncItemStatus status;
        uint32_t flags;
        uint32_t expectedFlags;
    };
    // The 0x11 is the two conflict flags together, and 0x811 has FLAG_NOTIFY_RENAME on top. The
    // InSync row loses FLAG_UPLOAD and FLAG_MERGE because its mask is replaced; the AgentDirty row
    // keeps FLAG_UPLOAD because bits are only added.
    const SCase cases[] = {
        {InSync, FLAG_UPLOAD | FLAG_MERGE, 0x811},
        {AgentDirty, FLAG_UPLOAD, FLAG_UPLOAD | 0x11},
    };
    for (const SCase& c : cases) {
        CSyncItemPtr mine = File(dir->id(), "X.txt", c.status, c.flags);
        EXPECT_TRUE(m_Items.HandleNameCollision(mine.Get()));
        CSyncItemPtr stored = m_Items.Load(mine->id());
        EXPECT_EQ(stored->status(), AgentDirty);
        EXPECT_EQ(stored->flags(), c.expectedFlags);
        // The record must name the other item's server id, not anything of the item that collided.
        EXPECT_EQ(m_Db.executestring("select file_id from conflict_records where sync_item_id=" +
                                     std::to_string(mine->id())),
                  "S1");
        // Without this, the next "X.txt" would also collide with this row, which has the same
        // local name and no server name, and the record might not say "S1".
        m_Items.Delete(mine.Get(), NO_SYNC_OPERATION);
    }
    File(dir->id(), "z.txt", InSync);
    CSyncItemPtr waiting = File(dir->id(), "Z.txt", AgentDirty, FLAG_CONFLICT);
    EXPECT_TRUE(m_Items.WaitConflictResolution(waiting.Get()));  // the other still holds the name
    CSyncItemPtr alone = File(dir->id(), "y.txt", InSync, FLAG_CONFLICT);
    // No other item has the name, so this call leaves FLAG_CONFLICT alone; it is
    // WaitConflictResolution that clears it.
    EXPECT_FALSE(m_Items.HandleNameCollision(alone.Get()));
    EXPECT_FALSE(m_Items.WaitConflictResolution(alone.Get()));
    EXPECT_EQ(m_Items.Load(alone->id())->flags(), 0u);
}

// The rejected file "2" lies two InSync folders below the top, so it is found only if the walk
// enters folders that are not rejected themselves.
TEST_F(ConflictsTest, ClearRejectedDescendsThroughInSyncFolders) {
    CSyncItemPtr top = Add(0, ITEM_TYPE_FOLDER, "top");
    CSyncItemPtr a = Add(top->id(), ITEM_TYPE_FOLDER, "a");
    CSyncItemPtr b = Add(a->id(), ITEM_TYPE_FOLDER, "b");
    File(top->id(), "1", DirtyRejected);
    File(b->id(), "2", DirtyRejected);
    File(b->id(), "3", InSync);
    m_Items.ClearRejected(*top);
    EXPECT_EQ(m_Db.executeint("select count() from sync_items where status=4"), 0);
    EXPECT_EQ(m_Db.executeint("select count() from sync_items where status=1"), 2);
    EXPECT_TRUE(m_Items.IsFolderDirty(*b));
    // The only child of "a" is the InSync folder "b"; the dirty file inside "b" does not count for
    // "a".
    EXPECT_FALSE(m_Items.IsFolderDirty(*a));
}

TEST_F(ConflictsTest, ObsoleteAncestors) {
    CSyncItemPtr top = Add(0, ITEM_TYPE_FOLDER, "top");
    CSyncItemPtr pending = Add(top->id(), ITEM_TYPE_FOLDER, "pending");
    pending->set_status(PendingDelete);
    m_Items.Update(pending.Get(), NO_SYNC_OPERATION);
    CSyncItemPtr inner = File(pending->id(), "f", InSync);
    // The two helpers differ on PendingDelete: it is not obsolete for the first but is for the
    // second. Once the folder is AgentObsolete, the first agrees as well.
    EXPECT_FALSE(m_Items.IsObsoleteSubitem(*inner));
    EXPECT_TRUE(m_Items.IsAnyParentObsolete(*inner));
    pending->set_status(AgentObsolete);
    m_Items.Update(pending.Get(), NO_SYNC_OPERATION);
    EXPECT_TRUE(m_Items.IsObsoleteSubitem(*inner));

    CSyncItemPtr orphan = File(4242, "orphan", InSync);  // its parent row does not exist
    // This has to run before the next call, which deletes the children of the missing parent, the
    // orphan included.
    EXPECT_TRUE(m_Items.IsAnyParentObsolete(*orphan));
    EXPECT_THROW(m_Items.IsObsoleteSubitem(*orphan), CConsistencyError);
    EXPECT_FALSE(m_Items.Load(orphan->id()));  // the orphans went
    EXPECT_TRUE(m_Items.IsParentValid(*top));
}

// A and B become each other's parent, with the file below B. The link is written with raw SQL,
// past the items table's own methods.
TEST_F(ConflictsTest, ParentCycleEndsEveryWalk) {
    CSyncItemPtr a = Add(0, ITEM_TYPE_FOLDER, "A");
    CSyncItemPtr b = Add(a->id(), ITEM_TYPE_FOLDER, "B");
    CSyncItemPtr f = File(b->id(), "f", InSync);
    m_Db.executenonquery("update sync_items set parent_id=" + std::to_string(b->id()) + " where id=" +
                         std::to_string(a->id()));
    // True only for the cycle error: another consistency error or a normal return gives false, so
    // a walk that merely ends does not pass.
    auto cycle = [](auto&& fn) {
        try {
            fn();
        } catch (const CConsistencyError& e) {
            return e.Message() == "Sync item parent cycle";
        }
        return false;
    };
    EXPECT_TRUE(cycle([&] { m_Items.IsObsoleteSubitem(*f); }));
    EXPECT_TRUE(cycle([&] { m_Items.IsAnyParentObsolete(*f); }));
    EXPECT_TRUE(cycle([&] { m_Items.ClearRejected(*a); }));
    // The new value is set on the object only. The stored row of A still has the old one, so the
    // query for B's children returns A and the guard sees it twice. Had A been stored with
    // PERM_VIEW, the filter on permissions would have skipped it and ended the walk.
    a->set_permissions(PERM_VIEW);  // as a caller holds it, before its own write
    EXPECT_TRUE(cycle([&] { m_Items.UpdateFilesPermissions(*a); }));
    EXPECT_TRUE(cycle([&] { m_Items.DeleteSubitems(a->id()); }));
}

TEST_F(ConflictsTest, DeniedPermissionsTable) {
    CSyncItemPtr dir = Add(0, ITEM_TYPE_FOLDER, "dir");
    struct SCase {
        ESyncItemStatus status;
        bool serverId;
        uint32_t flags;
        EItemPermissions level;
        bool locked;
        EPermissionsDenied expected;
    };
    // The rows follow the order of the checks. The one with both notify flags shows that the
    // update is reported before the rename, and the InSync one that a flag alone denies nothing.
    const SCase cases[] = {
        {AgentObsolete, false, 0, PERM_VIEW, false, NO_PERMISSIONS_DENIED},
        {AgentObsolete, true, 0, PERM_CREATE, false, DELETE_PERMISSIONS_DENIED},
        {AgentObsolete, true, 0, PERM_DELETE, true, ACCESS_DENIED},
        {AgentObsolete, true, 0, PERM_DELETE, false, NO_PERMISSIONS_DENIED},
        {DirtyRejected, false, 0, PERM_OWNER, false, CREATE_PERMISSIONS_DENIED},
        {AgentDirty, false, 0, PERM_UPDATE, false, CREATE_PERMISSIONS_DENIED},
        {AgentDirty, false, 0, PERM_CREATE, false, NO_PERMISSIONS_DENIED},
        {InSync, true, FLAG_NOTIFY_DIRTY, PERM_VIEW, false, NO_PERMISSIONS_DENIED},
        {AgentDirty, true, FLAG_NOTIFY_DIRTY | FLAG_NOTIFY_RENAME, PERM_VIEW, false, UPDATE_PERMISSIONS_DENIED},
        {ServerDirty, true, FLAG_NOTIFY_RENAME, PERM_UPDATE, false, RENAME_PERMISSIONS_DENIED},
        {DirtyRejected, true, FLAG_NOTIFY_DIRTY, PERM_OWNER, false, UPDATE_PERMISSIONS_DENIED},
        {DirtyRejected, true, 0, PERM_OWNER, false, RENAME_TO_EXISTING_DENIED},
        {AgentDirty, true, FLAG_NOTIFY_RENAME, PERM_CREATE, false, NO_PERMISSIONS_DENIED},
    };
    int n = 0;
    for (const SCase& c : cases) {
        CSyncItemPtr f = File(dir->id(), "f" + std::to_string(n), c.status, c.flags);
        // File creates the row without a server id, so the id is set here and written by the
        // Update below.
        if (c.serverId) f->set_srv_file_id("S" + std::to_string(n));
        ++n;
        m_Items.Update(f.Get(), NO_SYNC_OPERATION);
        // A lock takes two writes: the lock row itself and its id in the item. Deriving the lock
        // id from the item id keeps it unique across cases.
        if (c.locked) {
            CFileLock(f->id(), 1000 + f->id(), 9, "other", 0, 1, "velko", "", FILE_LOCK_LOCKED).Create(m_Db);
            f->set_lock_id(1000 + f->id());
            m_Items.Update(f.Get(), NO_SYNC_OPERATION);
        }
        EXPECT_EQ(m_Items.DeniedPermissions(*f, c.level), c.expected) << n;
    }
}

// "fresh" has no server id, so it and its file take the new permissions. "known" has one and is
// not entered, so even the file inside it keeps PERM_UPDATE.
TEST_F(ConflictsTest, FolderPermissionsReachNewSubfoldersOnly) {
    CSyncItemPtr top = Add(0, ITEM_TYPE_FOLDER, "top");
    CSyncItemPtr fresh = Add(top->id(), ITEM_TYPE_FOLDER, "fresh");
    CSyncItemPtr known = Add(top->id(), ITEM_TYPE_FOLDER, "known");
    known->set_srv_file_id("K");
    m_Items.Update(known.Get(), NO_SYNC_OPERATION);
    File(fresh->id(), "in-fresh", InSync);
    File(known->id(), "in-known", InSync);
    m_Items.UpdateFolderPermissions(top.Get(), PERM_VIEW);
    EXPECT_EQ(m_Items.Load(fresh->id())->permissions(), PERM_VIEW);
    EXPECT_EQ(m_Items.FindLocalItem(fresh->id(), "in-fresh")->permissions(), PERM_VIEW);
    EXPECT_EQ(m_Items.Load(known->id())->permissions(), PERM_UPDATE);
    EXPECT_EQ(m_Items.FindLocalItem(known->id(), "in-known")->permissions(), PERM_UPDATE);
}

TEST_F(ConflictsTest, TemporaryServerNamesEndWhenEveryCandidateIsTaken) {
    CSyncItemPtr dir = Add(0, ITEM_TYPE_FOLDER, "dir");
    // Its name is the base of every candidate, which gives "g renamed " followed by the draw.
    CSyncItemPtr g = File(dir->id(), "g", AgentDirty);
    // The draws the generator will make after this seed.
    constexpr unsigned kSeed = 4242;
    std::vector<long> draws;
    ::srandom(kSeed);
    // One draw more than the generator can use, recorded from the same seed that is set again
    // before each case.
    for (int i = 0; i < CItemsDb::kTempServerNameAttempts + 1; ++i) draws.push_back(::random());
    struct SCase {
        const char* what;
        int taken;  // the first draws whose names items of the folder hold
        std::string expected;
    } cases[] = {
        {"the first free", 0, "g renamed " + std::to_string(draws[0])},
        {"after taken ones", 3, "g renamed " + std::to_string(draws[3])},
        {"the last attempt", CItemsDb::kTempServerNameAttempts - 1,
         "g renamed " + std::to_string(draws[CItemsDb::kTempServerNameAttempts - 1])},
        {"every attempt taken", CItemsDb::kTempServerNameAttempts, ""},
    };
    int planted = 0;
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.what);
        // The counter carries over between cases, so each adds only the names still lacking: none,
        // then three, then all but the last, then the last. The cases must therefore stay in order
        // of rising taken.
        for (; planted < c.taken; ++planted)
            ServerFile(dir->id(), "g renamed " + std::to_string(draws[planted]), "S" + std::to_string(planted), InSync);
        ::srandom(kSeed);
        EXPECT_EQ(m_Items.GenerateTempServerName(*g, "renamed"), c.expected);
    }
}

TEST_F(ConflictsTest, StatusHelpers) {
    CSyncItemPtr dir = Add(0, ITEM_TYPE_FOLDER, "dir");
    // FLAG_UNSUBSCRIBE is set beforehand to show that marking the upload removes it, leaving
    // FLAG_UPLOAD alone.
    CSyncItemPtr f = File(dir->id(), "f", AgentDirty, FLAG_UNSUBSCRIBE);
    m_Items.MarkFileUploading(f.Get());
    EXPECT_EQ(m_Items.Load(f->id())->flags(), FLAG_UPLOAD);
    m_Items.MarkRejected(f.Get());
    EXPECT_EQ(m_Items.Load(f->id())->status(), DirtyRejected);
    EXPECT_EQ(m_Items.Load(f->id())->flags(), 0u);
    CSyncItemPtr gone = File(dir->id(), "gone", AgentObsolete);
    // This row is AgentObsolete and has no server id, so a soft rejection deletes it instead of
    // updating it.
    m_Items.MarkSoftRejected(gone.Get());
    EXPECT_EQ(m_Db.executeint("select count() from sync_items where name='gone'"), 0);
    // A ServerDirty holder of the same name is what makes the soft rejection below set
    // FLAG_CONFLICT, while FLAG_UPLOAD is dropped.
    ServerFile(dir->id(), "g", "G", ServerDirty);
    CSyncItemPtr g = File(dir->id(), "g", AgentDirty, FLAG_UPLOAD);
    m_Items.MarkSoftRejected(g.Get());
    EXPECT_EQ(m_Items.Load(g->id())->flags(), FLAG_CONFLICT);
    const std::string temp = m_Items.GenerateTempServerName(*g, "tmp");
    // With a start position of 0, rfind can match only at the beginning, so this tests the prefix
    // and leaves the random tail open.
    EXPECT_EQ(temp.rfind("g tmp ", 0), 0u);
    // One item matches by server name and the other by local name, again ignoring case. The
    // overload taking an item leaves that item out, hence one on the next line.
    EXPECT_EQ(m_Items.FindItemsWithName(dir->id(), "G").Size(), 2u);
    EXPECT_EQ(m_Items.FindItemsWithName(*g, "g").Size(), 1u);
}

}  // namespace
}  // namespace velko::sync
