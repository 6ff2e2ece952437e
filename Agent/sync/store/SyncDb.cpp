#include "Agent/sync/store/SyncDb.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>

#include "Agent/sync/store/SqliteRecord.h"
#include "Agent/sync/store/Utf8Collation.h"
#include "common/base/Logger.h"
#include "common/base/SwallowedException.h"
#include "common/data/WalBatchVfs.h"
#include "platform/clock/Clock.h"

namespace velko::sync {

namespace {

// Shared by all CSyncDb objects and read once per Prepare, so a change reaches a database at its
// next Open, not while it is open.
std::atomic<int> g_BusyTimeoutMs{CSyncDb::kDefaultBusyTimeoutMs};

// Rows are read by position: the column order of these statements is part of the file format.

const char kCreateProperties[] =
    "create table sync_properties (\n"
    "  name             text not null primary key,\n"
    "  value            text not null\n"
    ")";

const char kCreateRoots[] =
    "create table sync_roots (\n"
    "  id               integer primary key,\n"
    "  fs_type          integer not null,\n"
    "  root_type        integer not null,\n"
    "  path             text not null,\n"
    "  is_default       integer not null default 0\n"
    ")";

const char kCreateProjects[] =
    "create table sync_projects (\n"
    "  id               integer primary key,\n"
    "  folder_id        integer not null,\n"
    "  root_id          integer not null,\n"
    "  name             text not null collate utf8ci,\n"
    "  owner            text,\n"
    "  quota_status     text,\n"
    "  owner_id         integer\n"
    ")";

// With autoincrement SQLite records the highest id ever given in sqlite_sequence and does not hand
// out the id of a deleted row again. A plain integer primary key could reuse the last one.
// NoteItemIds and KeepItemIdsAboveFloor work on that counter.
const char kCreateItems[] =
    "create table sync_items (\n"
    "  id                   integer primary key autoincrement,\n"
    "  parent_id            integer not null,\n"
    "  item_type            integer not null,\n"
    "  name                 text default null collate utf8ci,\n"
    "  server_name          text default null collate utf8ci,\n"
    "  mtime                integer not null,\n"
    "  size                 integer not null,\n"
    "  status               integer not null,\n"
    "  flags                integer not null default 0,\n"
    "  node_id              integer,\n"
    "  watcher_id           integer,\n"
    "  srv_file_id          text,\n"
    "  srv_lut              text,\n"
    "  srv_last_mod_user    text,\n"
    "  lock_id              integer default null,\n"
    "  md5                  text default null,\n"
    "  signature            text default null,\n"
    "  permissions          integer not null,\n"
    "  content_flags        integer not null default 0,\n"
    "  original_name        text default null,\n"
    "  srv_last_mod_user_id integer not null default 0,\n"
    "  filekey              text default null\n"
    ")";

// The two name indexes carry the collation of their columns, so comparisons under utf8ci can use
// them, and they must be rebuilt when its rules change. The unique index on srv_file_id still
// admits many items without a server id, because SQLite treats NULLs as distinct.
const char* const kItemsIndexes[] = {
    "create index sync_items_parent_id_index on sync_items (parent_id)",
    "create index sync_items_parent_name_index on sync_items (parent_id, name collate utf8ci)",
    "create index sync_items_parent_server_name_index on sync_items (parent_id, server_name collate utf8ci)",
    "create index sync_items_node_index on sync_items (node_id)",
    "create index sync_items_watcher_index on sync_items (watcher_id)",
    "create unique index sync_items_file_id_uindex on sync_items (srv_file_id)",
    "create index sync_items_md5_index on sync_items (md5)",
};

// These keep the dependent tables in step with sync_items, so code that deletes an item need not
// clean up after it. The lock trigger on update acts only on a change to NULL: lock_id 7 to NULL
// drops the file_locks row, 7 to 9 keeps it. The conflict trigger fires on each update that sets
// status to 0, even if it was 0 before. SQLite looks up the tables named in a trigger body when
// the trigger runs, so they may be created after sync_items.
const char* const kItemsTriggers[] = {
    "create trigger if not exists file_lock_delete_trigger after delete on sync_items when OLD.lock_id is not null "
    "begin delete from file_locks where item_id=OLD.id;end",
    "create trigger if not exists file_lock_update_trigger after update of lock_id on sync_items \n"
    "when OLD.lock_id is not null and NEW.lock_id is null begin \n"
    "delete from file_locks where item_id=OLD.id;\n"
    "end",
    "create trigger delete_conflict_record update of status on sync_items when new.status=0 begin delete from "
    "conflict_records where sync_item_id=old.id; end",
    "create trigger delete_conflict_record2 delete on sync_items begin delete from conflict_records where "
    "sync_item_id=old.id; end",
    "create trigger if not exists sync_attributes_delete_trigger after delete on sync_items begin delete from "
    "sync_attributes where item_id=OLD.id;end",
    "create trigger if not exists folder_status_update_trigger after update of srv_file_id on sync_items \n"
    "when OLD.srv_file_id is not null and NEW.srv_file_id is null begin \n"
    "delete from folder_status where folder_id=OLD.id;\n"
    "end",
    "create trigger if not exists folder_status_delete_trigger after delete on sync_items \n"
    "begin \n"
    "delete from folder_status where folder_id=OLD.id;\n"
    "end",
    "create trigger if not exists file_entropy_delete_trigger after delete on sync_items \n"
    "begin \n"
    "delete from file_entropy where item_id=OLD.id; \n"
    "end",
};

const char kCreateProjectInfo[] =
    "create table project_info (\n"
    "  fileid            text primary key,\n"
    "  name              text not null collate utf8ci,\n"
    "  owner             text not null,\n"
    "  total_size        integer not null default 0,\n"
    "  total_files       integer not null default 0,\n"
    "  total_folders     integer not null default 0,\n"
    "  permissions       integer not null,\n"
    "  subscribed        integer not null,\n"
    "  known             integer not null default 0,\n"
    "  out_of_quota      integer not null default 0,\n"
    "  archived          integer not null default 0,\n"
    "  owner_id          integer not null default 0,\n"
    "  encrypted_message text default null,\n"
    "  partial           integer not null default 0,\n"
    "  last_modified     integer not null default 0,\n"
    "  fullshare         integer not null default 1\n"
    ")";

const char kCreateDeletedFiles[] =
    "create table deleted_files (\n"
    "  id               integer primary key,\n"
    "  original_path    text not null,\n"
    "  name             text not null,\n"
    "  watcher_id       integer,\n"
    "  mtime            integer not null,\n"
    "  size             integer not null,\n"
    "  last_update      integer not null,\n"
    "  signature        text default null,\n"
    "  md5              text default null,\n"
    "  root_id          integer not null,\n"
    "  movable          integer not null,\n"
    "  filekey          text default null\n"
    ")";

// The name is unique over the whole table, not per original_path, and is compared byte by byte
// since the column names no collation. A plain insert of a name already present fails.
const char* const kDeletedFilesIndexes[] = {
    "create unique index deleted_files_name_index on deleted_files (name)",
    "create index deleted_files_watcher_id_index on deleted_files (watcher_id)",
    "create index deleted_files_md5_index on deleted_files (md5)",
};

// Keyed by item, so an item has at most one lock row; the sync_items triggers delete it by that
// key. The status column is a set of bits, of which ResetPendingUnlockCommands clears one.
const char kCreateFileLocks[] =
    "create table file_locks (\n"
    "  item_id          integer primary key,\n"
    "  lock_id          integer not null,\n"
    "  holder           text not null,\n"
    "  expires          integer not null,\n"
    "  status           integer not null,\n"
    "  lock_time        integer not null,\n"
    "  holder_id        integer not null default 0,\n"
    "  lock_type        text default 'velko',\n"
    "  details          text default null\n"
    ")";

const char* const kFileLocksIndexes[] = {
    "create unique index if not exists file_locks_lock_id_index on file_locks (lock_id)",
    "create index if not exists file_locks_expires_index on file_locks (expires)",
};

const char kCreateConflictRecords[] =
    "create table conflict_records (\n"
    "  sync_item_id     integer primary key,\n"
    "  file_id          text not null,\n"
    "  created          integer not null\n"
    ")";

const char kCreateSyncAttributes[] =
    "create table sync_attributes (\n"
    "  item_id          integer not null,\n"
    "  name             text not null,\n"
    "  value            text not null\n"
    ")";

// The table has no primary key; this index is what limits an item to one value per attribute name.
// As item_id leads, it also serves the delete trigger, which looks rows up by item alone.
const char kSyncAttributesIndex[] = "create unique index sync_attributes_uindex on sync_attributes (item_id,name)";

const char kCreateSyncLists[] =
    "create table sync_lists (list_id      integer primary key,\n"
    "                         lid          text not null,\n"
    "                         md5          text default null,\n"
    "                         timestamp    integer default null,\n"
    "                         last_updated integer not null\n"
    ")";

const char kSyncListsIndex[] = "create unique index sync_list_uindex on sync_lists (lid)";

// A row belongs to the sync_items row whose id is folder_id. Triggers there remove it when the
// item is deleted or loses its srv_file_id; for an item without a row here they simply match
// nothing.
const char kCreateFolderStatus[] =
    "create table folder_status (\n"
    "  folder_id        integer primary key,\n"
    "  parent_id        integer not null,\n"
    "  download_count   integer not null,\n"
    "  upload_count     integer not null,\n"
    "  upload_size      integer not null,\n"
    "  count_set_time   integer not null,\n"
    "  local_count      integer not null,\n"
    "  local_size       integer not null\n"
    ")";

const char kFolderStatusIndex[] = "create index folder_status_parent_id_index on folder_status (parent_id)";

const char kCreateFileEntropy[] =
    "create table file_entropy (\n"
    "  item_id          integer primary key,\n"
    "  last_update      integer not null,\n"
    "  average          real,\n"
    "  entropy          real,\n"
    "  entropyLow       real,\n"
    "  entropyAvg       real,\n"
    "  HLProp           real,\n"
    "  piAprox          real,\n"
    "  type             text,\n"
    "  encrypted        integer\n"
    ")";

// Keyed by content hash, so there is one row per md5, while several rows may share a server_id:
// the index on that column is not unique.
const char kCreateFsaCachedFiles[] =
    "create table fsa_cached_files (\n"
    "  md5              text primary key,\n"
    "  server_id        text default null,\n"
    "  mtime            integer default 0,\n"
    "  size             integer default 0,\n"
    "  filekey          text default null\n"
    ")";

const char kFsaCachedFilesIndex[] = "create index fsa_cached_files_server_id_index on fsa_cached_files (server_id)";

// Comfortably above the texts the engine runs in one pass; the record updates vary with the
// columns they change.
constexpr size_t kKeptStatements = 128;

// Row of sync_properties that records which collation rules the utf8ci indexes were last built
// under.
const char kCollationVersionKey[] = "collation-version";

// The database and the "-wal"/"-shm" files SQLite makes beside it take the mode of the database
// file, so creating it 0600 keeps all three private. An existing file keeps its mode.
void CreatePrivateFile(const std::string& path) {
    int fd;
    // The flags hold neither O_EXCL nor O_TRUNC, so an existing database is opened with its
    // content untouched. The descriptor is closed before SQLite opens the file: under POSIX,
    // closing a descriptor drops the locks the process holds on that file, including those taken
    // through another descriptor.
    do {
        fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    } while (fd < 0 && errno == EINTR);
    // A failure here is reported by sqlite3_open with the wrapper's own text.
    if (fd >= 0) ::close(fd);
}

}  // namespace

// Calls close() and not Close(): the id floor dies with the object, so there is no use in reading
// it. The exception must stop here, since one that leaves a destructor ends the program.
CSyncDb::~CSyncDb() {
    try {
        close();
    } catch (const std::exception& e) {
        VLOG(1, "Closing the sync db failed: " << e.what());
    }
}

// The second argument is ignored. On failure the connection is closed again and the caller gets
// the original exception.
void CSyncDb::Open(const std::string& path, const std::string&) {
    try {
        // Has to come before open(), which would otherwise let SQLite create the file with its
        // own, wider default mode.
        CreatePrivateFile(path);
        // Each commit's log in one write: a placed file commits several times, and the log's
        // two writes a page were half the engine thread's system calls.
        open(path, 0, sqlite3x::WalBatchVfs());
        // The engine runs a small set of texts again and again; parsing them anew was a quarter
        // of its thread's time while a download placed many small files.
        keepstatements(kKeptStatements);
        Prepare();
    } catch (...) {
        VLOG(1, "Failed sync db open: " << path << ": " << CurrentExceptionText());
        // A failing close is caught in its own block so that it cannot replace the error being
        // handled; the rethrow below then still refers to the first one.
        try {
            close();
        } catch (const std::exception& e) {
            VLOG(1, "Closing the sync db failed: " << e.what());
        }
        throw;
    }
}

void CSyncDb::Close() {
    // The counter can be read only while the connection is open. NoteItemIds logs its standard
    // exceptions instead of passing them on, so a failed read does not keep the database from
    // closing.
    if (isopen()) NoteItemIds();
    close();
}

void CSyncDb::NoteItemIds() {
    try {
        sqlite3x::sqlite3_command command(*this, "select seq from sqlite_sequence where name='sync_items'");
        sqlite3x::sqlite3_reader reader = command.executereader();
        // The floor only rises: with a floor of 500 and a file whose counter is 120 it stays 500.
        // No row, which is the case until the first item is inserted, leaves it unchanged.
        if (reader.read()) m_ItemIdFloor = std::max(m_ItemIdFloor, reader.getint64(0));
    } catch (const std::exception& e) {
        VLOG(3, "Sync db item id counter not read: " << e.what());
    }
}

// Keeps ids seen earlier through this object from being given to new items when the file behind it
// is new or older. With a floor of 500, a counter of 120 becomes 500 and the next item gets 501,
// while a counter of 800 is left alone.
void CSyncDb::KeepItemIdsAboveFloor() {
    if (m_ItemIdFloor <= 0 || !HasTable("sqlite_sequence")) return;
    SqliteExecute(*this, "update sqlite_sequence set seq=? where name='sync_items' and seq<?", m_ItemIdFloor,
                  m_ItemIdFloor);
    // SQLite adds the counter row with the first insert into an autoincrement table, so a fresh
    // file has nothing for the update above to change. The "not exists" condition prevents a
    // second row where one is already present.
    SqliteExecute(*this,
                  "insert into sqlite_sequence (name, seq) select 'sync_items', ? where not exists "
                  "(select 1 from sqlite_sequence where name='sync_items')",
                  m_ItemIdFloor);
}

void CSyncDb::SetBusyTimeoutForTests(int milliseconds) {
    // Zero or a negative value restores the default.
    g_BusyTimeoutMs.store(milliseconds > 0 ? milliseconds : kDefaultBusyTimeoutMs);
}

void CSyncDb::Prepare() {
    // Comes first so that the statements below already wait for a lock held by another connection
    // instead of failing at once.
    setbusytimeout(g_BusyTimeoutMs.load());
    // In WAL mode NORMAL syncs at checkpoints and not at each commit. A power loss can undo the
    // latest commits but does not corrupt the database.
    executenonquery("pragma synchronous=NORMAL");
    executenonquery("pragma journal_mode=WAL");
    // The connection keeps its file locks after a transaction instead of releasing them, so other
    // connections stay shut out until it closes.
    executenonquery("pragma locking_mode=EXCLUSIVE");
    // A checkpoint waits for the disk twice, on the engine thread. At SQLite's default (every
    // 1,000 pages) a first sync of many small files checkpointed every few dozen files, and the
    // waits were a sixth of the engine's time; fewer, larger checkpoints write each hot page
    // once. The limit takes the log back to that size after a checkpoint that a larger
    // transaction left longer. (16,384 pages of 4 KiB: 64 MiB.)
    executenonquery("pragma wal_autocheckpoint=16384");
    executenonquery("pragma journal_size_limit=67108864");
    if (!RegisterUtf8Collation(db()))
        throw sqlite3x::database_error(*this);
    // Later failures then report the detailed code, such as SQLITE_IOERR_READ in place of
    // SQLITE_IOERR. Code that tests for a primary code must mask with 0xff.
    if (sqlite3_extended_result_codes(db(), 1) != SQLITE_OK) throw sqlite3x::database_error(*this);

    sqlite3x::sqlite3_transaction transaction(*this);
    CreateSchema();
    Upgrade();
    ResetPendingUnlockCommands(*this);
    CheckCollationVersion();
    KeepItemIdsAboveFloor();
    transaction.commit();
    // Takes over a counter already above the floor, so the floor is current even if the object is
    // never closed through Close.
    NoteItemIds();
}

void CSyncDb::CheckCollationVersion() {
    // An index on a name column is only as ordered as the rules it was built under; a file of
    // another version is left to the engine's version check.
    if (!IsValidVersion()) return;
    const std::string current = Utf8CollationVersion();
    CSyncProperties properties(*this);
    const std::string stored = properties.Get(kCollationVersionKey, std::string());
    // A file without the row yields an empty string, which differs from the current version, so it
    // is reindexed once and matches at the next open.
    if (stored == current) return;
    VLOG(3, "Sync db collation changed (" << (stored.empty() ? "unknown" : stored) << " -> " << current
                                          << "), reindexing");
    // Rebuilds the indexes that use this collation, in whichever table they are. The new version
    // is stored after it and in Prepare's transaction, so it is never committed without the
    // rebuilt indexes.
    executenonquery("reindex utf8ci");
    SqliteExecute(*this, kSetPropertySql, kCollationVersionKey, current);
}

// Tests for equality, so a file of an older and one of a newer version are both invalid.
bool CSyncDb::IsValidVersion() {
    return CSyncProperties(*this).Get("version") == kSyncDbVersion;
}

// The comparison is case-sensitive, so the name must be spelled as in its create statement.
bool CSyncDb::HasTable(const std::string& name) {
    sqlite3x::sqlite3_command command(*this, "select count(*) from sqlite_master where name=?");
    command.bind(1, name);
    return command.executeint() == 1;
}

// Creates only what is absent and does not alter a table that exists, so changing a create
// statement affects new tables only. Each create method must also make the indexes and triggers of
// its table, as it is not called again once the table is there.
void CSyncDb::CreateSchema() {
    struct STable {
        const char* name;
        void (CSyncDb::*create)();
    };
    // Each name must equal the one in the statement its method runs. With a mismatch HasTable
    // would stay false, and the next open would fail trying to create a table that already exists.
    static const STable tables[] = {
        {"sync_properties", &CSyncDb::CreateProperties},
        {"sync_roots", &CSyncDb::CreateRoots},
        {"sync_projects", &CSyncDb::CreateProjects},
        {"sync_items", &CSyncDb::CreateItems},
        {"project_info", &CSyncDb::CreateProjectInfo},
        {"deleted_files", &CSyncDb::CreateDeletedFiles},
        {"file_locks", &CSyncDb::CreateFileLocks},
        {"conflict_records", &CSyncDb::CreateConflictRecords},
        {"sync_attributes", &CSyncDb::CreateSyncAttributes},
        {"sync_lists", &CSyncDb::CreateSyncLists},
        {"folder_status", &CSyncDb::CreateFolderStatus},
        {"file_entropy", &CSyncDb::CreateFileEntropy},
        {"fsa_cached_files", &CSyncDb::CreateFSACachedFile},
    };
    for (const STable& t : tables) {
        if (!HasTable(t.name)) (this->*t.create)();
    }
}

// The starting rows are written only together with the table, so reopening a file does not reset
// them. The "version" row is the one IsValidVersion compares.
void CSyncDb::CreateProperties() {
    VLOG(3, "Creating sync_properties...");
    executenonquery(kCreateProperties);
    executenonquery("insert into sync_properties values('version', '36')");
    executenonquery("insert into sync_properties values('reset',   '0')");
    executenonquery("insert into sync_properties values('syncsequencenumber', '-2')");
    // Bound as a number but kept as text, because the value column has text affinity: 1700000000
    // is stored as '1700000000'.
    SqliteExecute(*this, "insert into sync_properties values('vacuum_timestamp', ?)", platform::UnixNow());
}

void CSyncDb::CreateRoots() {
    VLOG(3, "Creating sync_roots...");
    executenonquery(kCreateRoots);
}

void CSyncDb::CreateProjects() {
    VLOG(3, "Creating sync_projects...");
    executenonquery(kCreateProjects);
}

void CSyncDb::CreateItems() {
    VLOG(3, "Creating sync_items...");
    executenonquery(kCreateItems);
    for (const char* sql : kItemsIndexes) executenonquery(sql);
    for (const char* sql : kItemsTriggers) executenonquery(sql);
}

void CSyncDb::CreateProjectInfo() {
    VLOG(3, "Creating project_info...");
    executenonquery(kCreateProjectInfo);
}

void CSyncDb::CreateDeletedFiles() {
    VLOG(3, "Creating deleted_files...");
    executenonquery(kCreateDeletedFiles);
    for (const char* sql : kDeletedFilesIndexes) executenonquery(sql);
}

void CSyncDb::CreateFileLocks() {
    VLOG(4, "Createing file_locks...");
    executenonquery(kCreateFileLocks);
    for (const char* sql : kFileLocksIndexes) executenonquery(sql);
}

void CSyncDb::CreateConflictRecords() {
    VLOG(4, "Creating conflict_records...");
    executenonquery(kCreateConflictRecords);
}

void CSyncDb::CreateSyncAttributes() {
    VLOG(4, "Creating sync_attributes...");
    executenonquery(kCreateSyncAttributes);
    executenonquery(kSyncAttributesIndex);
}

void CSyncDb::CreateSyncLists() {
    VLOG(4, "Creating sync_lists...");
    executenonquery(kCreateSyncLists);
    executenonquery(kSyncListsIndex);
}

void CSyncDb::CreateFolderStatus() {
    VLOG(4, "Creating folder_status...");
    executenonquery(kCreateFolderStatus);
    executenonquery(kFolderStatusIndex);
}

void CSyncDb::CreateFileEntropy() {
    VLOG(3, "Creating file_entropy...");
    executenonquery(kCreateFileEntropy);
}

void CSyncDb::CreateFSACachedFile() {
    VLOG(3, "Creating fsa_cached_files...");
    executenonquery(kCreateFsaCachedFiles);
    executenonquery(kFsaCachedFilesIndex);
}

// --- properties ---------------------------------------------------------------------------------

std::string CSyncProperties::Get(const std::string& name) {
    sqlite3x::sqlite3_command command(m_Connection, "select value from sync_properties where name=?");
    command.bind(1, name);
    return command.executestring();
}

// The default is returned for a missing row only. The stored text is converted by SQLite's rules:
// '-2' gives -2, and text that does not start with a number gives 0, not the default.
long CSyncProperties::Get(const std::string& name, long defaultValue) {
    sqlite3x::sqlite3_command command(m_Connection, "select value from sync_properties where name=?");
    command.bind(1, name);
    sqlite3x::sqlite3_reader reader = command.executereader();
    if (!reader.read()) return defaultValue;
    return static_cast<long>(reader.getint64(0));
}

// A row holding an empty string returns that empty string; only a missing row gives the default. A
// caller that must tell the two apart needs a default that is not empty.
std::string CSyncProperties::Get(const std::string& name, const std::string& defaultValue) {
    sqlite3x::sqlite3_command command(m_Connection, "select value from sync_properties where name=?");
    command.bind(1, name);
    sqlite3x::sqlite3_reader reader = command.executereader();
    if (!reader.read()) return defaultValue;
    return reader.getstring(0);
}

void ResetPendingUnlockCommands(sqlite3x::sqlite3_connection& connection) {
    // -257 is the complement of 256, so the mask clears that one bit and keeps the others: 259
    // becomes 3. The condition skips rows without the bit, so they are not rewritten at each open.
    SqliteExecute(connection, "Update file_locks set status=(status & ?) where (status & ?)!=0", -257, 256);
}

}  // namespace velko::sync
