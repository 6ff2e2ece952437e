/*
 * Brings a share database file to the current schema each time it is opened, and supplies the
 * property access, transaction guard and metadata text conversion that go with it. An opening
 * creates whatever tables and indexes are absent, then upgrades a version-2 file, then counts
 * itself and sometimes vacuums. The properties table drives this: its "ver" row selects the
 * migration and its "open_count" row the vacuum, so that table has to exist before the later steps
 * run. Database errors during an opening go to the caller, while the guard logs its own and throws
 * on only a failed commit.
 */
#include "Agent/FileSystem/ShareDbFile.h"

#include "common/base/Logger.h"

namespace velko {

namespace {

// The name is what ObjectExists looks up, so it must equal the name inside the create statement.
// If they differed, the object would seem absent at the next opening and creating it again would
// fail.
struct STable {
    const char* name;
    const char* create;
};

// Version 3. No defaults; row ids come from inserting NULL.
const STable kTables[] = {
    {"properties", "create table properties (name text primary key, value text not null)"},
    {"storages", "create table storages (id integer primary key, path text not null, status integer not null, "
                 "name text not null, uuid text)"},
    {"folders", "create table folders (id integer primary key, serial integer, parentId integer not null, "
                "storageId integer not null, name text not null, nodeId integer, mtime integer not null, "
                "metaInfo text, flags integer not null, doghouseId integer)"},
    {"files", "create table files (id integer primary key, serial integer, parentId integer not null, "
              "storageId integer not null, name text not null, mtime integer not null, thumbStatus integer not null, "
              "size integer not null, nodeId integer, flags integer, metaInfo text, lastBackupTime integer not null, "
              "allowanceCounter integer)"},
    {"doghouses", "create table doghouses (id integer primary key, path text, maxAllowance integer, "
                  "allowanceInc integer, cycleTime integer, allAllowedTime integer)"},
};

// None of these indexes uses a column that the migration adds, so they can be created on a
// version-2 file before it is upgraded.
const STable kIndexes[] = {
    {"IdxFolders_StorageId_NodeId", "create index IdxFolders_StorageId_NodeId on folders(storageId, nodeId)"},
    {"IdxFolders_ParentId_Name", "create index IdxFolders_ParentId_Name on folders(parentId, name)"},
    {"IdxFolders_Serial", "create index IdxFolders_Serial on folders(serial)"},
    {"IdxFiles_ParentId_Name", "create index IdxFiles_ParentId_Name on files(parentId, name)"},
    {"IdxFiles_StorageId_NodeId", "create index IdxFiles_StorageId_NodeId on files(storageId, nodeId)"},
    {"IdxFiles_Serial", "create index IdxFiles_Serial on files(serial)"},
    {"IdxFiles_ThumbStatus_Size", "create index IdxFiles_ThumbStatus_Size on files(thumbStatus, size)"},
};

// sqlite_master lists tables and indexes alike, so one lookup by name serves both arrays.
bool ObjectExists(sqlite3x::sqlite3_connection& connection, const char* name) {
    sqlite3x::sqlite3_command command(connection, "select count(*) from sqlite_master where name=?");
    command.bind(1, name, -1);
    return command.executeint() != 0;
}

}  // namespace

// An empty database gives false before the division is reached. The limit itself does not count: 3
// free pages of 10 give false, 4 of 10 give true. Without the casts, integer division would turn
// 4/10 into 0.
bool FreePagesAboveVacuumLimit(long long pageCount, long long freeCount) {
    return pageCount > 0 && static_cast<double>(freeCount) / static_cast<double>(pageCount) > 0.3;
}

std::string ReadProperty(sqlite3x::sqlite3_connection& connection, const char* name, const std::string& fallback) {
    sqlite3x::sqlite3_command command(connection, "select value from properties where name=?");
    command.bind(1, name, -1);
    sqlite3x::sqlite3_reader reader = command.executereader();
    return reader.read() ? reader.getstring(0) : fallback;
}

// Values are stored as text and read here as a number. The fallback stands in only for a missing
// row.
long long ReadIntProperty(sqlite3x::sqlite3_connection& connection, const char* name, long long fallback) {
    sqlite3x::sqlite3_command command(connection, "select value from properties where name=?");
    command.bind(1, name, -1);
    sqlite3x::sqlite3_reader reader = command.executereader();
    return reader.read() ? reader.getint64(0) : fallback;
}

// Replacing relies on name being the primary key; a second write of the same name overwrites the
// row instead of adding one.
void WriteProperty(sqlite3x::sqlite3_connection& connection, const char* name, const std::string& value) {
    sqlite3x::sqlite3_command command(connection, "insert or replace into properties values (?, ?)");
    command.bind(1, name, -1);
    command.bind(2, value);
    command.executenonquery();
}

void CreateDbVer3(sqlite3x::sqlite3_connection& connection) {
    VLOG(4, "create share info db v3");
    for (const STable& table : kTables) {
        // An existing table is left as it is, even with the columns of version 2; adding columns
        // is the migration's work.
        if (ObjectExists(connection, table.name)) continue;
        connection.executenonquery(table.create);
        // The rows are inserted only along with a new table, so an older file keeps its "seqno"
        // and its "ver" of 2, which later triggers the migration.
        if (std::string(table.name) == "properties") {
            connection.executenonquery(
                "insert into properties values('seqno','0'), ('ver','3'), ('initialized','0'), ('open_count','0')");
        }
    }
}

void SetDbVer1Pragmas(sqlite3x::sqlite3_connection& connection) {
    connection.executenonquery("pragma synchronous=0");
}

void MigrateVersion2To3(sqlite3x::sqlite3_connection& connection) {
    VLOG(4, "migrate share info db to v3");
    // One transaction: an interrupted upgrade must not leave the columns added and the version
    // unchanged, or the next opening would fail adding them again.
    sqlite3x::sqlite3_transaction transaction(connection);
    connection.executenonquery("alter table folders add column doghouseId integer");
    connection.executenonquery("alter table files add column allowanceCounter integer");
    // Added columns start as NULL in existing rows; these updates give them the explicit -1.
    connection.executenonquery("update folders set doghouseId=-1");
    connection.executenonquery("update files set allowanceCounter=-1");
    connection.executenonquery("update properties set value='3' where name='ver'");
    transaction.commit();
}

void InitializeDatabase(sqlite3x::sqlite3_connection& connection) {
    CreateDbVer3(connection);
    SetDbVer1Pragmas(connection);
    // The counting below is an update, which would change nothing if this row were missing. An
    // existing count is kept.
    connection.executenonquery("insert or ignore into properties values('open_count','0')");
    for (const STable& index : kIndexes)
        if (!ObjectExists(connection, index.name)) connection.executenonquery(index.create);
    connection.executenonquery("update properties set value='1' where name='initialized'");
    // A new file already has "ver" 3 and skips this, as does a file without the row, through the
    // fallback 0.
    if (ReadIntProperty(connection, "ver", 0) == 2) MigrateVersion2To3(connection);
    // SQLite converts the text for the addition and stores text again: '14' becomes '15'.
    connection.executenonquery("update properties set value=value+1 where name='open_count'");
    if (ReadIntProperty(connection, "open_count", 0) >= 15) {
        // The count is reset before the vacuum, so a vacuum that throws is not tried again at the
        // very next opening.
        connection.executenonquery("update properties set value='0' where name='open_count'");
        VLOG(4, "Vacuum share db");
        connection.executenonquery("vacuum");
        VLOG(4, "Vacuuming of share db finished");
    }
}

// --- transaction guard ------------------------------------------------------------------------

CSqliteTransaction::CSqliteTransaction(sqlite3x::sqlite3_connection& connection) : m_Connection(nullptr) {
    try {
        connection.executenonquery("begin;");
        // Set only once "begin;" has succeeded, so a null pointer means there is nothing to commit
        // or roll back.
        m_Connection = &connection;
    } catch (const sqlite3x::database_error& e) {
        VLOG(1, "Cannot BEGIN TRANSACTION: (" << e.code() << ") " << e.what());
    }
}

void CSqliteTransaction::Commit() {
    if (!m_Connection) return;
    sqlite3x::sqlite3_connection* connection = m_Connection;
    // Cleared before the attempt: whatever the outcome, the destructor then does nothing and a
    // second Commit returns at once.
    m_Connection = nullptr;
    try {
        connection->executenonquery("commit;");
    } catch (const sqlite3x::database_error& e) {
        VLOG(1, "Cannot COMMIT TRANSACTION (" << e.code() << "): " << e.what());
        // A commit refused (busy, full disk) leaves the transaction open; end it so the
        // connection is usable.
        if (connection->db() && !sqlite3_get_autocommit(connection->db())) {
            // A failing rollback is only logged, so the error thrown on below is still that of the
            // commit.
            try {
                connection->executenonquery("rollback;");
            } catch (const sqlite3x::database_error& r) {
                VLOG(1, "Cannot ROLLBACK TRANSACTION (" << r.code() << "): " << r.what());
            }
        }
        // Nothing was stored: the caller must not go on as if it had been.
        throw;
    }
}

CSqliteTransaction::~CSqliteTransaction() {
    if (!m_Connection) return;
    // SQLite ends a transaction itself after some failures (a full disk while it spills pages):
    // there is nothing left to roll back then, and no error to report.
    if (::sqlite3* db = m_Connection->db(); !db || sqlite3_get_autocommit(db)) return;
    // An exception leaving a destructor would end the program, so a database error stops here.
    try {
        m_Connection->executenonquery("rollback;");
    } catch (const sqlite3x::database_error&) {
        ::sqlite3* db = m_Connection->db();
        VLOG(1, "Cannot ROLLBACK TRANSACTION (" << (db ? sqlite3_errcode(db) : 1) << "): "
                                                << (db ? sqlite3_errmsg(db) : "database is not open"));
    }
}

// --- Finder information -----------------------------------------------------------------------

std::string EncodeMetaInfo(const std::string& bytes) {
    // Only zero bytes at the end are dropped; those between other bytes stay. The bytes 01 00 02
    // 00 00 become "010002".
    size_t end = bytes.size();
    while (end > 0 && bytes[end - 1] == '\0') --end;
    static const char kDigits[] = "0123456789ABCDEF";
    std::string text;
    text.reserve(end * 2);
    for (size_t i = 0; i < end; ++i) {
        // A plain char may be negative from 0x80 up, which would give a negative index into the
        // digits.
        unsigned char c = static_cast<unsigned char>(bytes[i]);
        text += kDigits[c >> 4];
        text += kDigits[c & 0x0F];
    }
    return text;
}

namespace {

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::string DecodeMetaInfo(const std::string& text) {
    std::string bytes;
    for (size_t i = 0; i < text.size(); i += 2) {
        int high = HexValue(text[i]);
        if (high < 0) break;
        // For "1G" the low digit is -1, so the byte 0x01 is stored and decoding ends.
        int low = i + 1 < text.size() ? HexValue(text[i + 1]) : -1;
        // A lone last digit (or one followed by something else) counts alone, as "%02X" reads it.
        bytes += static_cast<char>(low < 0 ? high : high * 16 + low);
        if (low < 0) break;
    }
    // Pads short results only; 80 digits still give 40 bytes.
    if (bytes.size() < 32) bytes.resize(32, '\0');
    return bytes;
}

}  // namespace velko
