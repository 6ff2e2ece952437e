#pragma once
// The sync database of one account: one SQLite file ("sync_<rcid>.db" in the configuration
// folder) holding sync roots, projects, every synced item, locks, conflicts, folder counters,
// entropy records, the LAN cache, the stored sync lists and named properties.
//
// CSyncDb is the connection itself, passed wherever a connection is expected. It belongs to the
// sync engine thread; nothing here locks. The file is opened in exclusive locking mode, so no
// other process reads it while it is open. Failures throw sqlite3x::database_error (Open logs
// "Failed sync db open", closes the connection and leaves the file as it was).
#include <string>

#include "common/data/Sqlite3x.h"

namespace velko::sync {

// The schema version this agent writes and understands.
inline constexpr char kSyncDbVersion[] = "36";

class CSyncDb : public sqlite3x::sqlite3_connection {
public:
    CSyncDb() = default;
    ~CSyncDb();

    // Opens (creating a missing file, mode 0600) and prepares the file: connection settings, the
    // "utf8ci" collation, missing tables, the upgrade, the reset of pending unlocks and a reindex
    // when the collation's rules changed, all in one transaction. The second argument has no
    // effect.
    void Open(const std::string& path, const std::string& unused = std::string());
    void Close() { close(); }

    // True exactly when the "version" property is "36". Throws "nothing to read" without one.
    bool IsValidVersion();
    bool HasTable(const std::string& name);

    // Creates every missing table; tables that exist keep their layout.
    void CreateSchema();
    // Brings an older file forward step by step. No steps yet: every version is left as it is,
    // and IsValidVersion tells the engine whether it can use the file.
    void Upgrade();

    void CreateProperties();
    void CreateRoots();
    void CreateProjects();
    void CreateItems();
    void CreateProjectInfo();
    void CreateDeletedFiles();
    void CreateFileLocks();
    void CreateConflictRecords();
    void CreateSyncAttributes();
    void CreateSyncLists();
    void CreateFolderStatus();
    void CreateFileEntropy();
    void CreateFSACachedFile();

private:
    void Prepare();
    void CheckCollationVersion();
};

// Typed reading of sync_properties.
struct CSyncProperties {
    explicit CSyncProperties(sqlite3x::sqlite3_connection& connection) : m_Connection(connection) {}

    // Throws sqlite3x::database_error("nothing to read") when no row has that name.
    std::string Get(const std::string& name);
    long Get(const std::string& name, long defaultValue);
    std::string Get(const std::string& name, const std::string& defaultValue);

    sqlite3x::sqlite3_connection& m_Connection;
};

// Clears bit 0x100 (an unlock command of this user outstanding) of every lock: no lock waits
// for an unlock command of an earlier run. Run inside the transaction that opens the database.
void ResetPendingUnlockCommands(sqlite3x::sqlite3_connection& connection);

}  // namespace velko::sync
