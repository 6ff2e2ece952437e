#pragma once
// The share-info database file: the schema of version 3 (properties, storages, folders, files,
// doghouses and the mirror's seven indexes), its creation and upgrade at every opening, the
// periodic vacuum, the transaction guard every multi-statement change uses, and the text form
// of stored Finder information.
//
// Runs on the thread that holds the share database's mutex; nothing here locks.
#include <string>

#include "common/data/Sqlite3x.h"

namespace velko {

// Creates or upgrades the schema of an open connection, marks it initialised, counts the opening
// and vacuums on every 15th. Throws sqlite3x::database_error.
void InitializeDatabase(sqlite3x::sqlite3_connection& connection);
// Creates each missing table of version 3; a new properties table gets its four rows.
void CreateDbVer3(sqlite3x::sqlite3_connection& connection);
// Adds the doghouse columns to a version-2 file in one transaction. Existing rows get -1 in both
// (not evaluated, not governed), so their changes are not held back.
void MigrateVersion2To3(sqlite3x::sqlite3_connection& connection);
// "pragma synchronous=0": a file damaged by a crash is found by the rebuild rule and rebuilt.
void SetDbVer1Pragmas(sqlite3x::sqlite3_connection& connection);

// The commit-triggered vacuum's first test: more than 30 % of the pages are free.
bool FreePagesAboveVacuumLimit(long long pageCount, long long freeCount);

// A property's value; fallback when the row is missing.
std::string ReadProperty(sqlite3x::sqlite3_connection& connection, const char* name, const std::string& fallback);
long long ReadIntProperty(sqlite3x::sqlite3_connection& connection, const char* name, long long fallback);
void WriteProperty(sqlite3x::sqlite3_connection& connection, const char* name, const std::string& value);

// Begins a transaction; Commit commits it; the destructor rolls back one not committed (one that
// SQLite already ended itself, after a full disk, is left alone). A failed
// "begin;" is logged and leaves the guard without a transaction: the statements that follow run
// in SQLite's automatic transactions and report their own failures. A failed "commit;" is logged,
// the transaction rolled back, and the sqlite3x::database_error thrown on: nothing was stored.
class CSqliteTransaction {
public:
    explicit CSqliteTransaction(sqlite3x::sqlite3_connection& connection);
    ~CSqliteTransaction();
    CSqliteTransaction(const CSqliteTransaction&) = delete;
    CSqliteTransaction& operator=(const CSqliteTransaction&) = delete;

    void Commit();
    bool IsOpen() const { return m_Connection != nullptr; }

private:
    sqlite3x::sqlite3_connection* m_Connection;  // while a transaction is open
};

// Upper-case hexadecimal of the bytes without trailing zero bytes; "" when nothing remains.
std::string EncodeMetaInfo(const std::string& bytes);
// Bytes of such a text (either case), padded with zero bytes to 32. Decoding stops at the first
// pair that is not hexadecimal.
std::string DecodeMetaInfo(const std::string& text);

}  // namespace velko
