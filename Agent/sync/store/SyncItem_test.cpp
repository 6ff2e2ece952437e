/*
 * Checks CSyncItem on two levels. The SyncItemDbTest cases write, load, update and delete rows
 * through a CSyncDb in a temporary directory, while the others work on items in memory only. An
 * item tracks which columns are present and which have changed, and much of the checking is about
 * those two sets. The state rules are tables of before state, call and after state: Make builds
 * the item, RunRules makes the call and ExpectState compares the outcome. CSyncItem::my_user_id
 * and the create-log switch are static and outlive a test, so a test that changes them puts them
 * back at its end.
 */
#include "Agent/sync/store/SyncItem.h"

#include <gtest/gtest.h>

#include <functional>

#include "Agent/sync/store/ConsistencyError.h"
#include "Agent/sync/store/SyncDb.h"
#include "Agent/sync/store/testing/SyncDbTestSupport.h"
#include "common/base/Logger.h"
#include "common/os/FileSystem.h"

namespace velko::sync {
namespace {

using velko::testing::CTempDir;

// GoogleTest constructs a new fixture object for each TEST_F, so no rows carry over between tests.
// Expectations such as id=1 or a total row count depend on that.
class SyncItemDbTest : public ::testing::Test {
protected:
    void SetUp() override { m_Db.Open(m_Dir.File("sync_r1.db")); }

    // A stored file item with the columns every row needs.
    CSyncItemPtr Stored(const std::string& name, const std::string& fileId) {
        CSyncItemPtr item(new CSyncItem(ITEM_TYPE_FILE, name));
        item->set_parent_id(1);
        item->set_mtime(10);
        item->set_size(20);
        item->set_status(InSync);
        item->set_flags(0);  // "not null default 0": a bound NULL is refused, the default needs an omitted column
        item->set_permissions(PERM_UPDATE);
        item->set_srv_file_id(fileId);
        // Create inserts the row and gives the item its row id, which callers then read through
        // id().
        item->Create(m_Db);
        return item;
    }

    // Must stay declared before m_Db. Members are destroyed in reverse order, so the database
    // object goes first, while the directory object that holds its file still exists.
    CTempDir m_Dir;
    testing::CClockScope m_Clock;
    CSyncDb m_Db;
};

TEST_F(SyncItemDbTest, NullColumnsLoadAbsentAndInsertNull) {
    // Written as raw SQL so that the load is checked against a row that CSyncItem did not produce.
    // The columns left out here, such as md5 and srv_file_id, are NULL in the row and must load as
    // absent.
    m_Db.executenonquery("insert into sync_items (id, parent_id, item_type, name, mtime, size, status, permissions) "
                         "values (5, 1, 1, NULL, 0, 0, 0, 0)");
    CSyncItemPtr item(new CSyncItem(m_Db, 5));
    EXPECT_FALSE(item->has_name());
    EXPECT_FALSE(item->has_srv_file_id());
    EXPECT_FALSE(item->has_md5());
    // Zero is a value, not an absence: size was inserted as 0 and still counts as present.
    EXPECT_TRUE(item->IsPresent(CSyncItem::COL_SIZE));
    EXPECT_EQ(item->m_ChangedColumns, 0u);
    // Delete also drops the id from the item, while the other columns stay in memory. That is what
    // lets the same object be inserted again below.
    item->Delete(m_Db);
    EXPECT_EQ(item->id(), 0);
    EXPECT_FALSE(item->IsPresent(CSyncItem::COL_ID));
    item->Create(m_Db);  // absent id: a new row id
    EXPECT_NE(item->id(), 0);
    // The table is empty again, so SQLite hands out 1, or 6 if the key is AUTOINCREMENT. Getting 5
    // back would mean that the old id had been bound.
    EXPECT_NE(item->id(), 5);
    sqlite3x::sqlite3_command c(m_Db, "select name is null, md5 is null, flags from sync_items where id=?");
    // SQLite parameters are numbered from 1, but the result columns read below are numbered from
    // 0.
    c.bind(1, item->id());
    sqlite3x::sqlite3_reader r = c.executereader();
    ASSERT_TRUE(r.read());
    EXPECT_EQ(r.getint(0), 1);
    EXPECT_EQ(r.getint(1), 1);
    EXPECT_EQ(r.getint(2), 0);  // the column's default
}

TEST_F(SyncItemDbTest, UpdateWritesOnlyTheChangedColumns) {
    CSyncItemPtr item = Stored("a.txt", "f1");
    // Someone else changed the row meanwhile; our update must not overwrite that column.
    m_Db.executenonquery("update sync_items set size=999, md5='other'");
    // Setting a column to null counts as a change like any other, so Update has to write a NULL
    // for it rather than skip it.
    item->set_name_null();
    EXPECT_TRUE(item->Update(m_Db));
    EXPECT_EQ(m_Db.executeint("select count(*) from sync_items where name is null and size=999 and md5='other'"), 1);
    // A successful Update clears the change marks, which is why repeating it returns false.
    EXPECT_FALSE(item->Update(m_Db));  // nothing changed: no statement
    item->set_srv_lut("L2");
    item->set_flags(FLAG_UPLOAD);
    EXPECT_TRUE(item->Update(m_Db));
    // 4096 is the value of FLAG_UPLOAD. The size of 999 has now survived two updates, although the
    // item in memory still holds 20.
    EXPECT_EQ(m_Db.executeint("select count(*) from sync_items where srv_lut='L2' and flags=4096 and size=999"), 1);

    // With no changed columns Update returns before it touches the database, so it can't notice
    // that the row is gone. Only the pending size change makes it run a statement and throw.
    m_Db.executenonquery("delete from sync_items");
    EXPECT_FALSE(item->Update(m_Db));  // still nothing to write
    item->set_size(1);
    try {
        item->Update(m_Db);
        // ADD_FAILURE records the failure without throwing by default, so it isn't caught by the
        // handler below.
        ADD_FAILURE() << "updated a missing row";
    } catch (const sqlite3x::database_error& e) {
        EXPECT_STREQ(e.what(), "update of non-existent sync_item");
    }
}

// Each value breaks a narrower type on the way to the database or back. 4102444800 is above the
// signed 32-bit limit of 2147483647, 5LL << 40 needs 43 bits, flag bit 31 turns negative if read
// as a signed int, and 9007199254740993 is 2^53 + 1, the first whole number a double can't hold.
TEST_F(SyncItemDbTest, LongValuesPast2038RoundTrip) {
    CSyncItemPtr item(new CSyncItem(ITEM_TYPE_FILE, "big"));
    item->set_parent_id(1);
    item->set_mtime(4102444800L);  // 2100
    item->set_size(5LL << 40);
    item->set_status(PendingUpdate);
    item->set_permissions(PERM_OWNER);
    item->set_flags(0x80000000u | FLAG_REQ_CONNECT);
    item->set_srv_last_mod_user_id(9007199254740993LL);
    item->Create(m_Db);
    CSyncItem loaded(m_Db, item->id());
    EXPECT_EQ(loaded.mtime(), 4102444800L);
    EXPECT_EQ(loaded.size(), 5LL << 40);
    EXPECT_EQ(loaded.status(), PendingUpdate);
    EXPECT_EQ(loaded.permissions(), PERM_OWNER);
    EXPECT_EQ(loaded.flags(), 0x80000000u | FLAG_REQ_CONNECT);
    EXPECT_EQ(loaded.srv_last_mod_user_id(), 9007199254740993LL);
    EXPECT_EQ(loaded.name(), "big");
}

TEST_F(SyncItemDbTest, LoadOfAMissingIdIsAConsistencyError) {
    // The loading constructor reports the missing row by throwing, so no half-filled item ever
    // exists. The id appears in the message; the path is blank here.
    try {
        CSyncItem item(m_Db, 77);
        ADD_FAILURE() << "loaded a missing row";
    } catch (const CConsistencyError& e) {
        EXPECT_STREQ(e.what(), "Sync Item not found [itemId=77 path=]");
    }
}

TEST_F(SyncItemDbTest, CreateLogsUnlessSuspendedAndLoadRemembersTheFileId) {
    CMemoryLogger log(6);
    CSyncItemPtr a = Stored("a", "f1");
    EXPECT_TRUE(log.Contains("Create sync item: file id=1 parent_id=1 name=a"));
    // Returns the previous state of the switch, and the number in the log line is that same state.
    // The second call below therefore returns false and logs 0. A caller keeps the result and
    // hands it to resume_create_logs, so a nested suspension doesn't turn logging on too early.
    EXPECT_TRUE(CSyncItem::suspend_create_logs());
    EXPECT_TRUE(log.Contains("Suspend sync db create logs (1)"));
    log.Clear();
    Stored("b", "f2");
    EXPECT_FALSE(log.Contains("Create sync item"));
    EXPECT_FALSE(CSyncItem::suspend_create_logs());
    EXPECT_TRUE(log.Contains("Suspend sync db create logs (0)"));
    // Passing true restores the state from before the first suspension. The switch is static, so
    // leaving it off would silence creates in later tests of the same process.
    CSyncItem::resume_create_logs(true);
    EXPECT_TRUE(log.Contains("Resume sync db create logs (1)"));
    EXPECT_TRUE(CSyncItem::log_creates);

    CSyncItem loaded(m_Db, a->id());
    // m_LoadedFileId keeps the file id as it was in the row. The setter changes only the column
    // value, so the two can be told apart after an edit.
    EXPECT_EQ(loaded.m_LoadedFileId, "f1");
    loaded.set_srv_file_id("f9");
    EXPECT_EQ(loaded.m_LoadedFileId, "f1");
    log.Clear();
    loaded.Delete(m_Db);
    // The space after the id matters: without it, id=10 would match as well.
    EXPECT_TRUE(log.Contains("Delete sync item: file id=1 "));
    EXPECT_EQ(m_Db.executeint("select count(*) from sync_items"), 1);
}

TEST(SyncItem, DumpsShowThatAFileKeyIsSetButNeverTheKey) {
    const std::string key = "9f2c4e7a51d0b3c8";
    CSyncItem item(ITEM_TYPE_FILE, "a.txt");
    item.set_filekey(key);
    EXPECT_NE(item.Dump().find(" filekey=<set>"), std::string::npos) << item.Dump();
    EXPECT_EQ(item.Dump().find(key), std::string::npos) << item.Dump();
    item.set_filekey("");
    // The searched text is nine characters long, so finding it at size minus nine means that the
    // dump ends right there. A key that is set but empty thus prints nothing after the equals
    // sign, unlike an absent one, which prints n/a.
    EXPECT_EQ(item.Dump().rfind(" filekey="), item.Dump().size() - 9) << item.Dump();
}

TEST(SyncItem, DumpAndFlagPrinting) {
    // The file constructor copies this static into srv_last_mod_user_id, and the expected dump
    // contains it as 0.
    CSyncItem::my_user_id = 0;
    CSyncItem item(ITEM_TYPE_FILE, "a.txt");
    // Absent columns print as n/a, with two exceptions: content_flags shows 0 with empty braces,
    // and original_name is left out altogether until it is set.
    EXPECT_EQ(item.Dump(),
              "file id=<n/a> parent_id=<n/a> name=a.txt server_name=<n/a> size=<n/a> mtime=<n/a> node_id=<n/a> "
              "watcher_id=<n/a> status=<n/a> flags=<n/a> content_flags=0{} srv_file_id=<n/a> srv_lut=<n/a> "
              "srv_last_mod_user_id=0 lock_id=<n/a> md5=<n/a> signature=<n/a> permissions=<n/a> filekey=<n/a>");
    item.set_original_name("A.TXT?");
    item.set_status(AgentDirty);
    // 0x1011 is 4096 + 16 + 1 = 4113, the number in the dump, and its three bits give the three
    // names in braces.
    item.set_flags(0x1011);
    item.set_content_flags(CONTENT_FLAG_MAP_NAME | CONTENT_FLAG_ORIGIN | CONTENT_FLAG_IMG);
    item.set_permissions(PERM_VIEW);
    const std::string dump = item.Dump();
    EXPECT_NE(dump.find(" server_name=<n/a> original_name=A.TXT? size="), std::string::npos) << dump;
    EXPECT_NE(dump.find(" status=AgentDirty flags=4113{conflict,force-conflict,upload} "
                        "content_flags=97{origin,img,map-name} "),
              std::string::npos)
        << dump;
    EXPECT_NE(dump.find(" permissions=PERM_VIEW "), std::string::npos) << dump;

    // 0x1FFFF has 17 bits set but only 16 names come out, because bit 0x200 has none. The next
    // check shows that such a bit still counts in the number while the braces stay empty.
    EXPECT_EQ(FlagsString(0x1FFFF),
              "131071{conflict,force-conflict,recovery,missing,need-convert,local-copy,req-rename,req-update,merge,"
              "notify-dirty,notify-rename,upload,disabled,unsubscribe,send-unsubscribe,req-connect}");
    EXPECT_EQ(FlagsString(0x200), "512{}");
    EXPECT_EQ(ContentFlagsString(0x7F), "127{origin,pdf,img,filter,link,favorite,map-name}");
    EXPECT_STREQ(EnumString(ITEM_TYPE_FOLDER), "folder");
    EXPECT_STREQ(EnumString(static_cast<ESyncItemType>(0)), "<UNKNOWN>");
    EXPECT_STREQ(EnumString(PendingUpdate), "PendingUpdate");
    // The lookup has to be guarded at both ends, since an enum variable can hold a number that
    // matches no enumerator.
    EXPECT_STREQ(EnumString(static_cast<ESyncItemStatus>(8)), "<UNKNOWN>");
    EXPECT_STREQ(EnumString(static_cast<ESyncItemStatus>(-1)), "<UNKNOWN>");
}

TEST(SyncItem, Constructors) {
    CSyncItem::my_user_id = 42;
    CSyncItem file(ITEM_TYPE_FILE, "f");
    EXPECT_EQ(file.srv_last_mod_user_id(), 42);
    // Whatever a constructor fills in starts out as changed as well as present. An item loaded
    // from the database starts with no change marks instead.
    EXPECT_EQ(file.m_ChangedColumns, file.m_PresentColumns);
    CSyncItem folder(ITEM_TYPE_FOLDER, "d");
    // Only files take my_user_id as their last modifier; folders get 0. The scanning constructor
    // below follows the same split.
    EXPECT_EQ(folder.srv_last_mod_user_id(), 0);

    CDirectoryEntry entry;
    // The type comes from the mode bits: octal 0040000 marks a directory and 0100000 a regular
    // file.
    entry.m_Mode = 0040755;
    entry.m_Name = "dir";
    entry.m_ModificationTime = 3000000000LL;
    entry.m_Size = 4096;
    entry.m_Inode = 0;
    CSyncItem scanned(7, entry);
    EXPECT_TRUE(scanned.IsFolder());
    EXPECT_EQ(scanned.parent_id(), 7);
    EXPECT_EQ(scanned.mtime(), 3000000000L);
    EXPECT_FALSE(scanned.has_node_id());  // node 0 is no node
    EXPECT_EQ(scanned.srv_last_mod_user_id(), 0);
    entry.m_Mode = 0100644;
    entry.m_Inode = 99;
    CSyncItem scannedFile(7, entry);
    EXPECT_EQ(scannedFile.item_type(), ITEM_TYPE_FILE);
    EXPECT_EQ(scannedFile.node_id(), 99);
    EXPECT_EQ(scannedFile.srv_last_mod_user_id(), 42);

    // The name passed here is the server's, so the local name stays absent until one is assigned.
    // Size and mtime are nevertheless present, and m_LoadedFileId is filled as if the item had
    // been loaded.
    CSyncItem server(3, ITEM_TYPE_FILE, ServerDirty, "S", "fid", "lut", PERM_CREATE, FLAG_REQ_UPDATE,
                     CONTENT_FLAG_PDF);
    EXPECT_FALSE(server.has_name());
    EXPECT_EQ(server.server_name(), "S");
    EXPECT_EQ(server.m_LoadedFileId, "fid");
    EXPECT_EQ(server.mtime(), 0);
    EXPECT_TRUE(server.IsPresent(CSyncItem::COL_SIZE));
    EXPECT_EQ(server.srv_last_mod_user_id(), 42);
    CSyncItem::my_user_id = 0;
}

// Each item owns the next through m_Next, so plain member destruction would nest one level per
// item, 100000 deep here. The chain has to be taken apart in a loop that stops at the first item
// with another owner.
TEST(SyncItem, DestroyingALongChainDoesNotRecurse) {
    CSyncItemPtr head(new CSyncItem(ITEM_TYPE_FILE, "0"));
    CSyncItem* tail = head.Get();
    for (int i = 1; i < 100000; ++i) {
        // The raw tail pointer owns nothing; the item is kept alive by the m_Next it has just been
        // stored in.
        tail->m_Next = new CSyncItem(ITEM_TYPE_FILE, std::to_string(i));
        tail = tail->m_Next.Get();
    }
    // A member of the chain still held elsewhere survives with the rest behind it.
    CSyncItemPtr kept = head->m_Next->m_Next;
    // Frees items 0 and 1 and stops at 2, which kept still refers to. The later kept.Reset()
    // releases the other 99998.
    head.Reset();
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->name(), "2");
    EXPECT_EQ(kept->m_Next->name(), "3");
    kept.Reset();  // ASan reports any leak, deep recursion would overflow the stack
}

// --- state rules ---------------------------------------------------------------------------------

// An item's state as the rules see it; null strings are absent columns.
struct SState {
    ESyncItemStatus status;
    uint32_t flags;
    const char* name;
    const char* serverName;
    // The defaults let a table row leave out the file id and the type. They are positional, so a
    // row that wants another file id adds a fifth value, and the type is set afterwards on a named
    // state.
    const char* srvFileId = "f1";
    ESyncItemType type = ITEM_TYPE_FILE;
};

CSyncItemPtr Make(const SState& s) {
    CSyncItemPtr item(new CSyncItem());
    item->set_item_type(s.type);
    item->set_status(s.status);
    item->set_flags(s.flags);
    if (s.name) item->set_name(s.name);
    if (s.serverName) item->set_server_name(s.serverName);
    if (s.srvFileId) item->set_srv_file_id(s.srvFileId);
    // Placeholder stamps, so that a rule which clears md5 or signature leaves a visible trace.
    item->set_md5("m");
    item->set_signature("s");
    // The setters above have marked their columns as changed. Clearing the marks means that those
    // seen later come from the rule under test.
    item->m_ChangedColumns = 0;
    return item;
}

// Compares status, flags and the two names only. The type and srvFileId of the expected state are
// ignored, so a test that cares about them has to check them itself.
void ExpectState(const CSyncItem& item, const SState& s, const std::string& what) {
    EXPECT_EQ(item.status(), s.status) << what;
    EXPECT_EQ(item.flags(), s.flags) << what << ": " << FlagsString(item.flags());
    EXPECT_EQ(item.has_name(), s.name != nullptr) << what;
    // The text is compared only if both sides have a name. A mismatch in presence is already
    // reported above, and this way an absent column is not read.
    if (s.name && item.has_name()) {
        EXPECT_EQ(item.name(), s.name) << what;
    }
    EXPECT_EQ(item.has_server_name(), s.serverName != nullptr) << what;
    if (s.serverName && item.has_server_name()) {
        EXPECT_EQ(item.server_name(), s.serverName) << what;
    }
}

struct SRule {
    const char* what;
    SState before;
    std::function<int(CSyncItem&)> call;  // the rule's result, or -1 for none
    SState after;
    int result;
};

// Every row gets a new item, so rows don't influence each other and can be reordered. EXPECT
// checks don't stop the loop, and the row's text in each message tells which one failed.
void RunRules(const std::vector<SRule>& rules) {
    for (const SRule& r : rules) {
        CSyncItemPtr item = Make(r.before);
        const int result = r.call(*item);
        EXPECT_EQ(result, r.result) << r.what;
        ExpectState(*item, r.after, r.what);
    }
}

std::function<int(CSyncItem&)> Rename(const char* name) {
    // Captures the pointer, not the text, so the argument must outlive the returned function.
    // String literals do.
    return [name](CSyncItem& i) {
        CDirectoryEntry e;
        e.m_Name = name;
        return i.UpdateName(e) ? 1 : 0;
    };
}

// NR and RR point in opposite directions: UpdateName sets NR when the local name departs from the
// server's, UpdateMergedName sets RR when the incoming name departs from the local one.
constexpr uint32_t ND = FLAG_NOTIFY_DIRTY, NR = FLAG_NOTIFY_RENAME, RR = FLAG_REQ_RENAME, CF = FLAG_CONFLICT,
                   RU = FLAG_REQ_UPDATE, UP = FLAG_UPLOAD, MI = FLAG_MISSING;

// The first rename keeps the old name as server name and later ones leave it alone: a to b to c
// ends as local c, server a. Returning to a drops both the server name and NR, and AgentDirty
// falls back to InSync unless ND says that content is still waiting. The result is 1 only if the
// rename leaves the item with a name unlike the server's.
TEST(SyncItemRules, UpdateName) {
    RunRules({
        {"settled file renamed", {InSync, 0, "a", nullptr}, Rename("b"), {InSync, NR, "b", "a"}, 1},
        {"renamed back resets AgentDirty", {AgentDirty, NR, "b", "a"}, Rename("a"), {InSync, 0, "a", nullptr}, 0},
        {"renamed back keeps a content change", {AgentDirty, NR | ND, "b", "a"}, Rename("a"),
         {AgentDirty, ND, "a", nullptr}, 0},
        {"renamed again", {InSync, NR, "b", "a"}, Rename("c"), {InSync, NR, "c", "a"}, 1},
        {"first local name equal to the server's", {ServerDirty, RR | NR | UP, nullptr, "s"}, Rename("s"),
         {ServerDirty, UP, "s", nullptr}, 0},
        {"first local name differs", {ServerDirty, 0, nullptr, "s"}, Rename("t"), {ServerDirty, NR, "t", "s"}, 1},
        {"empty name", {InSync, 0, "a", nullptr}, Rename(""), {InSync, 0, "a", nullptr}, 0},
        {"same name", {InSync, UP, "a", nullptr}, Rename("a"), {InSync, UP, "a", nullptr}, 0},
        {"case change is a rename", {InSync, 0, "a", nullptr}, Rename("A"), {InSync, NR, "A", "a"}, 1},
    });
}

TEST(SyncItemRules, SetLocalRename) {
    auto call = [](const char* n, bool conflict) {
        return [n, conflict](CSyncItem& i) {
            i.SetLocalRename(n, conflict);
            return -1;
        };
    };
    // Going back to the server name without a conflict clears NR and CF, and the old status
    // decides the rest: ServerDirty with RU and PendingUpdate keep status and server name, the
    // others settle unless ND is set. A conflict skips that shortcut and sets NR and CF even for
    // an equal name. With RR set no NR is added, as the server already knows the new name. Without
    // a file id the whole item becomes dirty, not just its name.
    RunRules({
        {"back to server name, ServerDirty with req-update", {ServerDirty, RU | NR | CF, "b", "a"}, call("a", false),
         {ServerDirty, RU, "a", "a"}, -1},
        {"back to server name, plain ServerDirty", {ServerDirty, NR, "b", "a"}, call("a", false),
         {InSync, 0, "a", nullptr}, -1},
        {"back to server name, AgentDirty", {AgentDirty, NR, "b", "a"}, call("a", false), {InSync, 0, "a", nullptr},
         -1},
        {"back to server name, AgentDirty with content", {AgentDirty, NR | ND, "b", "a"}, call("a", false),
         {AgentDirty, ND, "a", nullptr}, -1},
        {"back to server name, PendingUpdate", {PendingUpdate, NR | UP, "b", "a"}, call("a", false),
         {PendingUpdate, UP, "a", "a"}, -1},
        {"conflict rename", {InSync, 0, "b", "a"}, call("c", true), {InSync, NR | CF, "c", "a"}, -1},
        {"conflict to the server name still a rename", {InSync, 0, "b", "a"}, call("a", true),
         {InSync, NR | CF, "a", "a"}, -1},
        {"server asked for the rename", {InSync, RR, "a", nullptr}, call("b", false), {InSync, RR, "b", "a"}, -1},
        {"not on the server yet", {InSync, 0, "a", nullptr, nullptr}, call("b", false),
         {AgentDirty, NR | ND, "b", "a", nullptr}, -1},
    });
}

TEST(SyncItemRules, MergedAndCommittedNames) {
    auto merged = [](const char* n) { return [n](CSyncItem& i) { return i.UpdateMergedName(n) ? 1 : 0; }; };
    auto committed = [](const char* n) {
        return [n](CSyncItem& i) {
            i.ProcessCommittedName(n);
            return -1;
        };
    };
    // A committed name becomes the server name, and the item settles if it equals the local one.
    // If the user has moved on, as with local c and committed b, NR stays and the server name
    // advances from a to b. While RR is set the server's newer name must not be overwritten, so
    // only NR goes, and the item turns ServerDirty unless ND still holds it at AgentDirty.
    RunRules({
        {"merged name differs", {InSync, 0, "a", nullptr}, merged("b"), {ServerDirty, RR, "a", "b"}, 1},
        {"merged name equal", {InSync, 0, "a", nullptr}, merged("a"), {InSync, 0, "a", nullptr}, 0},
        {"merged without local name", {InSync, 0, nullptr, "s"}, merged("b"), {InSync, 0, nullptr, "s"}, 0},
        {"committed while the server renames, content pending", {AgentDirty, RR | ND | NR, "b", "a"},
         committed("b"), {AgentDirty, RR | ND, "b", "a"}, -1},
        {"committed while the server renames", {InSync, RR | NR, "b", "a"}, committed("b"),
         {ServerDirty, RR, "b", "a"}, -1},
        {"committed local rename settles", {AgentDirty, NR, "b", "x"}, committed("b"), {InSync, 0, "b", nullptr},
         -1},
        {"committed rename, content pending", {AgentDirty, NR | ND, "b", "a"}, committed("b"),
         {AgentDirty, ND, "b", nullptr}, -1},
        {"committed an older name", {AgentDirty, NR, "c", "a"}, committed("b"), {AgentDirty, NR, "c", "b"}, -1},
        {"committed while in sync", {InSync, NR, "b", "a"}, committed("z"), {InSync, 0, "b", "z"}, -1},
        {"committed without server name", {AgentDirty, 0, "b", nullptr}, committed("b"),
         {InSync, 0, "b", nullptr}, -1},
    });
}

TEST(SyncItemRules, CommitsAndDirt) {
    auto created = [](CSyncItem& i) {
        i.CommitItemCreated();
        return -1;
    };
    auto localCommit = [](CSyncItem& i) {
        i.ProcessLocalCommit();
        return -1;
    };
    auto dirty = [](CSyncItem& i) {
        i.SetDirty();
        return -1;
    };
    // CommitItemCreated clears RU, ND and UP, then derives the status from what is left: a pending
    // RR or NR gives AgentDirty, even from InSync, and nothing pending gives InSync with a single
    // name. ProcessLocalCommit removes ND only, and not during a conflict. SetDirty replaces all
    // flags with ND when coming from InSync or DirtyRejected, but adds ND to the existing flags
    // when the item is already AgentDirty.
    RunRules({
        {"created from the server", {AgentDirty, RU | UP, nullptr, "s"}, created, {InSync, 0, "s", nullptr}, -1},
        {"created, server renames", {AgentDirty, RU | RR, "b", "a"}, created, {AgentDirty, RR, "b", "a"}, -1},
        {"created, local rename pending", {InSync, RU | NR, "b", "a"}, created, {AgentDirty, NR, "b", "a"}, -1},
        {"created, names equal", {AgentDirty, ND, "a", "a"}, created, {InSync, 0, "a", nullptr}, -1},
        {"created, no server name", {AgentDirty, RU | ND, "a", nullptr}, created, {InSync, 0, "a", nullptr}, -1},
        {"local commit", {AgentDirty, ND | UP, "a", nullptr}, localCommit, {AgentDirty, UP, "a", nullptr}, -1},
        {"local commit in conflict", {AgentDirty, ND | CF, "a", nullptr}, localCommit,
         {AgentDirty, ND | CF, "a", nullptr}, -1},
        {"dirty in sync drops other flags", {InSync, 0x1011, "a", nullptr}, dirty, {AgentDirty, ND, "a", nullptr},
         -1},
        {"dirty after rejection", {DirtyRejected, CF, "a", nullptr}, dirty, {AgentDirty, ND, "a", nullptr}, -1},
        {"dirty again", {AgentDirty, UP, "a", nullptr}, dirty, {AgentDirty, UP | ND, "a", nullptr}, -1},
        {"dirty, ServerDirty without content", {ServerDirty, RU, nullptr, "s"}, dirty, {ServerDirty, RU, nullptr, "s"},
         -1},
        {"dirty, ServerDirty overwritten", {ServerDirty, RU, "a", nullptr}, dirty, {AgentDirty, ND, "a", nullptr},
         -1},
        {"dirty, obsolete and missing", {AgentObsolete, MI, "a", nullptr}, dirty, {ServerDirty, MI, "a", nullptr},
         -1},
        {"dirty, obsolete", {AgentObsolete, 0, "a", nullptr}, dirty, {AgentObsolete, 0, "a", nullptr}, -1},
        {"dirty, placeholder", {NewPlaceholder, 0, "a", nullptr}, dirty, {NewPlaceholder, 0, "a", nullptr}, -1},
        {"dirty, pending delete", {PendingDelete, 0, "a", nullptr}, dirty, {PendingDelete, 0, "a", nullptr}, -1},
        {"dirty, pending update", {PendingUpdate, 0, "a", nullptr}, dirty, {PendingUpdate, 0, "a", nullptr}, -1},
    });
}

TEST(SyncItemRules, SetDirtyClearsTheContentStampsAndLogsServerDirty) {
    CMemoryLogger log(6);
    CSyncItemPtr item = Make({InSync, 0, "a", nullptr});
    item->SetDirty();
    EXPECT_FALSE(item->has_md5());
    EXPECT_FALSE(item->has_signature());
    // The cleared md5 must also be marked as changed, or Update would leave the old value in the
    // row.
    EXPECT_TRUE(item->IsChanged(CSyncItem::COL_MD5));
    CSyncItemPtr noContent = Make({ServerDirty, 0, nullptr, "s"});
    noContent->SetDirty();
    EXPECT_TRUE(log.Contains("File in ServerDirty status with no valid content, transfer request ignored: file"));
    // Without a local name there is no content to send, so the request is dropped and the stamps
    // stay. With a local name, as in the next case, the same status is overwritten and only
    // logged.
    EXPECT_TRUE(noContent->has_md5());
    CSyncItemPtr overwrite = Make({ServerDirty, 0, "a", nullptr});
    overwrite->SetDirty();
    EXPECT_TRUE(log.Contains("Request for file, invalid ServerDirty status, overwrite: file"));
}

TEST(SyncItemRules, SetPendingDelete) {
    auto pending = [](ESyncItemStatus requested, bool flag) {
        // The returned status is the one the item ends up with, which can differ from the one
        // requested, so a caller has to look at the result before deleting.
        return [requested, flag](CSyncItem& i) { return static_cast<int>(i.SetPendingDelete(requested, flag)); };
    };
    SState folderRenamed{AgentDirty, NR, "d", nullptr};
    // Set by assignment because the type comes after srvFileId in SState and a positional row
    // would have to spell out both.
    folderRenamed.type = ITEM_TYPE_FOLDER;
    SState folderAfter = folderRenamed;
    folderAfter.status = PendingDelete;
    // A deletion doesn't discard unsent content: a dirty file given the flag becomes
    // DirtyRejected, and a rejected one goes back to AgentDirty. A folder with only a rename
    // pending has no content to lose and may go. An item known only by its server name takes that
    // as its local name when it is made dirty.
    RunRules({
        {"rejected stays dirty", {DirtyRejected, 0, "a", nullptr}, pending(PendingDelete, false),
         {AgentDirty, ND, "a", nullptr}, AgentDirty},
        {"dirty file with the flag", {AgentDirty, 0, "a", nullptr}, pending(PendingDelete, true),
         {DirtyRejected, ND, "a", nullptr}, DirtyRejected},
        {"renamed folder may go", folderRenamed, pending(PendingDelete, true), folderAfter, PendingDelete},
        {"in sync", {InSync, 0, "a", nullptr}, pending(PendingDelete, true), {PendingDelete, 0, "a", nullptr},
         PendingDelete},
        {"server-only item made dirty", {InSync, 0, nullptr, "s"}, pending(AgentDirty, false),
         {AgentDirty, ND, "s", nullptr}, AgentDirty},
    });
    CSyncItemPtr same = Make({PendingDelete, 0, "a", nullptr});
    same->SetPendingDelete(PendingDelete, false);
    EXPECT_FALSE(same->IsChanged(CSyncItem::COL_STATUS));  // marked only when it changes
}

TEST(SyncItemRules, IsServerValid) {
    struct SCase {
        ESyncItemStatus status;
        uint32_t flags;
        const char* fileId;
        bool valid;
    };
    // AgentDirty is the one status that depends on more than itself: it is valid only with a file
    // id and without ND. ServerDirty is valid even without a file id.
    const SCase cases[] = {
        {InSync, 0, "f", true},          {ServerDirty, 0, nullptr, true}, {PendingUpdate, 0, "f", true},
        {AgentDirty, 0, "f", true},      {AgentDirty, ND, "f", false},    {AgentDirty, 0, nullptr, false},
        {AgentObsolete, 0, "f", false},  {DirtyRejected, 0, "f", false},  {NewPlaceholder, 0, "f", false},
        {PendingDelete, 0, "f", false},
    };
    for (const SCase& c : cases) {
        // A new logger for each case, so a message from an earlier invalid item can't satisfy a
        // later check.
        CMemoryLogger log(6);
        CSyncItemPtr item = Make({c.status, c.flags, "a", nullptr, c.fileId});
        EXPECT_EQ(item->IsServerValid(), c.valid) << EnumString(c.status);
        EXPECT_EQ(log.Contains("Sync parent not valid: file"), !c.valid) << EnumString(c.status);
    }
}

TEST(SyncItemRules, SignatureAndMd5) {
    CSyncItem item(ITEM_TYPE_FILE, "a");
    item.UpdateSignature("m", "m");  // a signature equal to the md5 is not stored
    EXPECT_FALSE(item.has_signature());
    EXPECT_EQ(item.md5(), "m");
    // Arguments are signature first, then md5, and a null pointer means that the value isn't
    // known. A given md5 decides alone; without one the signatures are compared; with neither, the
    // item counts as changed.
    EXPECT_FALSE(item.IsSignatureChanged(&item.md5(), &item.md5()));
    const std::string other = "x", sig = "s", sig2 = "t", md5 = "m";
    EXPECT_TRUE(item.IsSignatureChanged(&other, &other));

    item.UpdateSignature("s", "m");
    EXPECT_EQ(item.signature(), "s");
    item.m_ChangedColumns = 0;
    item.UpdateSignature("s", "m");
    EXPECT_EQ(item.m_ChangedColumns, 0u);  // unchanged values are not marked
    EXPECT_FALSE(item.IsSignatureChanged(&sig, nullptr));
    EXPECT_TRUE(item.IsSignatureChanged(&sig2, nullptr));
    EXPECT_FALSE(item.IsSignatureChanged(&sig, &md5));
    EXPECT_FALSE(item.IsSignatureChanged(&sig2, &md5));  // the md5 decides
    EXPECT_TRUE(item.IsSignatureChanged(&sig2, &other));
    EXPECT_TRUE(item.IsSignatureChanged(nullptr, nullptr));
    EXPECT_FALSE(item.IsSignatureChanged(nullptr, &md5));

    // Empty arguments remove both columns rather than store empty text. With no md5 left to
    // compare, the same md5 that matched above now counts as a change.
    item.UpdateSignature("", "");
    EXPECT_FALSE(item.has_signature());
    EXPECT_FALSE(item.has_md5());
    EXPECT_TRUE(item.IsSignatureChanged(nullptr, &md5));
}

TEST(SyncItemRules, OriginalNames) {
    CSyncItemPtr item = Make({InSync, 0, "Report.txt", nullptr});
    item->set_original_name("Report?.txt");
    item->set_content_flags(0);
    // A stored name that is no longer needed is removed, and CONTENT_FLAG_MAP_NAME is raised
    // because the mapping changed. The flag reports a change, not that a mapping exists: in the
    // next step nothing was stored, so nothing is marked.
    item->UpdateOriginalName("report.TXT");  // differs only in case: nothing to map
    EXPECT_FALSE(item->has_original_name());
    EXPECT_EQ(item->content_flags(), CONTENT_FLAG_MAP_NAME);

    item->set_content_flags(0);
    item->m_ChangedColumns = 0;
    item->UpdateOriginalName("REPORT.txt");
    EXPECT_EQ(item->m_ChangedColumns, 0u);
    EXPECT_EQ(item->content_flags(), 0u);

    item->UpdateOriginalName("Report:1.txt");
    EXPECT_EQ(item->original_name(), "Report:1.txt");
    EXPECT_EQ(item->content_flags(), CONTENT_FLAG_MAP_NAME);
    item->set_content_flags(0);
    item->UpdateOriginalName("Report:1.txt");  // already stored
    EXPECT_EQ(item->content_flags(), 0u);

    CSyncItemPtr renamed = Make({InSync, NR, "b", "a"});
    // The two variants differ in the name they compare with. B differs from the local b only in
    // case and is not stored, but against the server-side a it is a different name and is kept.
    renamed->UpdateOriginalNameFromLocal("B");  // the local name
    EXPECT_FALSE(renamed->has_original_name());
    renamed->UpdateOriginalName("B");  // against the server-side name "a"
    EXPECT_EQ(renamed->original_name(), "B");

    CSyncItemPtr other = Make({InSync, 0, "n", "srv"});
    CSyncItemPtr target = Make({InSync, 0, "x", nullptr});
    // Given another item, its original_name is used if present, otherwise its server name, as the
    // two steps here show.
    target->UpdateOriginalName(*other);  // the other's server name
    EXPECT_EQ(target->original_name(), "srv");
    other->set_original_name("orig");
    target->UpdateOriginalName(*other);
    EXPECT_EQ(target->original_name(), "orig");
}

TEST(SyncItemRules, Resets) {
    CSyncItem::my_user_id = 77;
    CSyncItemPtr a = Make({InSync, RR | NR | UP, "b", nullptr});
    // The only known name is moved rather than lost: b becomes the server name, and the pending
    // rename flags go because there is no longer a pair to reconcile. ResetServerName moves it
    // back the same way.
    a->ResetLocalName();
    ExpectState(*a, {InSync, UP, nullptr, "b"}, "reset local name");
    a->ResetServerName();
    ExpectState(*a, {InSync, UP, "b", nullptr}, "reset server name");

    CSyncItemPtr b = Make({InSync, FLAG_MERGE | FLAG_SEND_UNSUBSCRIBE | RR | UP, "b", "a"});
    b->set_srv_lut("L");
    b->set_srv_last_mod_user("someone");
    // Drops everything that ties the item to its server copy, including the stamps and the flags
    // that only make sense there. Of the four flags set, UP alone remains, and the last modifier
    // falls back to my_user_id.
    b->ResetServerIds();
    ExpectState(*b, {InSync, UP, "b", nullptr, nullptr}, "reset server ids");
    EXPECT_FALSE(b->has_srv_lut());
    EXPECT_FALSE(b->has_md5());
    EXPECT_FALSE(b->has_signature());
    EXPECT_FALSE(b->has_srv_last_mod_user());
    EXPECT_EQ(b->srv_last_mod_user_id(), 77);

    b->set_node_id(5);
    b->set_watcher_id(6);
    b->m_ChangedColumns = 0;
    b->ResetFsIds();
    EXPECT_FALSE(b->has_node_id());
    EXPECT_FALSE(b->has_watcher_id());
    EXPECT_TRUE(b->IsChanged(CSyncItem::COL_NODE_ID));
    EXPECT_TRUE(b->IsChanged(CSyncItem::COL_WATCHER_ID));

    CSyncItemPtr withWatcher = Make({InSync, 0, "w", nullptr});
    withWatcher->set_watcher_id(9);
    b->UpdateWatcherId(*withWatcher);
    EXPECT_EQ(b->watcher_id(), 9);
    // The source has no watcher id, and that absence is copied too instead of leaving the old 9 in
    // place.
    b->UpdateWatcherId(*a);
    EXPECT_FALSE(b->has_watcher_id());
    CSyncItem::my_user_id = 0;
}

TEST(SyncItemRules, ScanData) {
    CSyncItem::my_user_id = 5;
    CSyncItemPtr file = Make({InSync, 0, "a", nullptr});
    file->set_mtime(100);
    file->set_size(10);
    file->set_content_flags(CONTENT_FLAG_FILTER | CONTENT_FLAG_PDF);
    file->set_srv_last_mod_user("other");
    CDirectoryEntry e;
    e.m_ModificationTime = 100;
    e.m_Size = 10;
    EXPECT_FALSE(file->IsFileModified(e));
    EXPECT_FALSE(file->UpdateData(e));
    e.m_Size = 11;
    // Asked before UpdateData on purpose: UpdateData stores the entry's size and time, after which
    // the same entry would compare as unmodified.
    EXPECT_TRUE(file->IsFileModified(e));
    EXPECT_TRUE(file->UpdateData(e));
    EXPECT_EQ(file->size(), 11);
    EXPECT_TRUE(file->HasFlag(FLAG_NOTIFY_DIRTY));
    // New content invalidates CONTENT_FLAG_FILTER but not CONTENT_FLAG_PDF, and the change is
    // attributed to the local user instead of the former one.
    EXPECT_EQ(file->content_flags(), static_cast<uint32_t>(CONTENT_FLAG_PDF));
    EXPECT_FALSE(file->has_srv_last_mod_user());
    EXPECT_EQ(file->srv_last_mod_user_id(), 5);

    SState folderState{InSync, 0, "d", nullptr};
    folderState.type = ITEM_TYPE_FOLDER;
    CSyncItemPtr folder = Make(folderState);
    folder->set_mtime(1);
    EXPECT_FALSE(folder->IsFileModified(e));
    // A folder takes over the new time, 1 becoming 100, but this is never reported as a
    // modification and sets no ND.
    EXPECT_FALSE(folder->UpdateData(e));
    EXPECT_EQ(folder->mtime(), 100);
    EXPECT_FALSE(folder->HasFlag(FLAG_NOTIFY_DIRTY));

    CSyncItem copy;
    copy.set_id(3);
    copy.set_name("keep");
    CSyncItemPtr src = Make({ServerDirty, UP, nullptr, "s"});
    // Only columns present in the source are copied, so its missing local name doesn't erase
    // "keep".
    copy.UpdateData(*src);  // present columns except the id
    EXPECT_EQ(copy.id(), 3);
    EXPECT_EQ(copy.name(), "keep");
    EXPECT_EQ(copy.server_name(), "s");
    EXPECT_EQ(copy.status(), ServerDirty);
    EXPECT_EQ(copy.md5(), "m");

    CTempDir dir;
    velko::testing::WriteFile(dir.File("f"), "12345");
    EXPECT_TRUE(file->UpdateFromPath(dir.File("f")));
    EXPECT_EQ(file->size(), 5);
    EXPECT_TRUE(file->has_node_id());
    // A path that can't be read returns false and leaves the item as it was, with the size of 5
    // from the file read before.
    EXPECT_FALSE(file->UpdateFromPath(dir.File("missing")));
    EXPECT_EQ(file->size(), 5);
    CSyncItem::my_user_id = 0;
}

}  // namespace
}  // namespace velko::sync
