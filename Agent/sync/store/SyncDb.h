#pragma once
// The sync database of one account: one SQLite file ("sync_<rcid>.db" in the configuration
// folder) holding sync roots, projects, every synced item, locks, conflicts, folder counters,
// entropy records, the LAN cache, the stored sync lists and named properties.
//
// CSyncDb is the connection itself, passed wherever a connection is expected. It belongs to the
// sync engine thread; nothing here locks. The file is opened in exclusive locking mode, so no
// other process reads it while it is open. Failures throw sqlite3x::database_error (Open logs
// "Failed sync db open", closes the connection and leaves the file as it was).
//
// Item ids are never given twice by one CSyncDb: a file that replaces one moved aside (a fresh
// database after a rebuild) continues above the highest item id any earlier file of this object
// gave, so that an id still held by a transfer, a command or a cache of the old file can never
// name another item of the new one.
#include <map>
#include <string>

#include "common/data/Sqlite3x.h"

namespace velko::sync {

// Sets one row of the database's own properties (name, value).
inline constexpr char kSetPropertySql[] = "insert or replace into sync_properties (name,value) values (?, ?)";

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
    void Close();

    // How long a statement waits for a lock another connection holds before it fails with
    // "database is locked": 5,000 ms. Tests of that failure shorten it; files opened afterwards
    // take the new value. Any thread.
    static constexpr int kDefaultBusyTimeoutMs = 5000;
    static void SetBusyTimeoutForTests(int milliseconds);

    // True exactly when the "version" property is "36". Throws "nothing to read" without one.
    bool IsValidVersion();
    bool HasTable(const std::string& name);

    // Creates every missing table; tables that exist keep their layout.
    void CreateSchema();
    // Brings a file of version "9" to "35" forward one step at a time to "36" (SyncDbUpgrade.cpp),
    // logging each step; runs inside Open's transaction, so a failing step leaves the file as it
    // was. Any other version text is left alone for IsValidVersion. A file of version "16" or older
    // that holds projects cannot be carried over (its projects predate sync roots and lack what
    // the later layouts need): it keeps its version, so the engine moves it aside and rebuilds.
    void Upgrade();

    // Compacts the file when more than a fifth of its pages are free or 15 days have passed since
    // the last time, at most once an hour. Outside any transaction. Never throws; true when it
    // vacuumed.
    bool CheckAndVacuum();

    // Column name -> SQL expression the copied rows take instead of the old column.
    using CDefaults = std::map<std::string, std::string>;
    using CTableCreator = void (CSyncDb::*)();

    // The table operations of the upgrade steps. Names are the system's own table names.
    void AddTableColumn(const std::string& table, const std::string& definition);
    // Byte equality of the name; a missing table has no columns.
    bool HasTableColumn(const std::string& table, const std::string& column);
    void Drop(const std::string& type, const std::string& name);
    // Drops every index or trigger of the table that was created by a statement (the automatic
    // indexes of constraints stay with the table).
    void DropAll(const std::string& type, const std::string& table);
    void RenameTable(const std::string& from, const std::string& to);
    void DeleteTable(const std::string& table);
    // Copies every row of source into the target's columns: a column named in defaults takes its
    // expression, one the source has is copied, any other takes its column default.
    void CopyTable(const std::string& source, const std::string& target, const CDefaults& defaults);
    // Rebuilds the table in the current layout through "old_<table>", resuming an interrupted
    // rebuild that left both tables.
    void UpgradeTableSchema(const std::string& table, CTableCreator creator, const CDefaults& defaults);

    // The data migrations. The two walks along parent links throw CConsistencyError "Sync item
    // parent cycle" when a folder comes back.
    void UpgradeToFolderPermissions();
    void UpgradeFolderPermissions(long long folder, long permissions);
    // Recomputes the local and upload figures of folder_status bottom-up; first call (0, 0).
    void UpgradeToLocalSizes(long long parent, long long folder);
    void UpgradeToSyncRoots();
    void UpgradeLocalNames();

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
    // Raises m_ItemIdFloor to the file's item id counter; a file that cannot tell keeps it.
    void NoteItemIds();
    // Lifts the file's item id counter to m_ItemIdFloor (inside Open's transaction).
    void KeepItemIdsAboveFloor();

    long long m_ItemIdFloor = 0;
};

// True when name is base with something added before the extension (or at the end when neither
// has one): "Report 3.txt" against "Report.txt".
bool BaseNameStartsWith(const std::string& name, const std::string& base);

// Typed reading of sync_properties.
struct CSyncProperties {
    explicit CSyncProperties(sqlite3x::sqlite3_connection& connection) : m_Connection(connection) {}

    // Throws sqlite3x::database_error("nothing to read") when no row has that name.
    std::string Get(const std::string& name);
    long Get(const std::string& name, long defaultValue);
    std::string Get(const std::string& name, const std::string& defaultValue);

    sqlite3x::sqlite3_connection& m_Connection;
};

// Clears bit 0x100 (an unlock command of this user pending) of every lock: no lock waits
// for an unlock command of an earlier run. Run inside the transaction that opens the database.
void ResetPendingUnlockCommands(sqlite3x::sqlite3_connection& connection);

}  // namespace velko::sync
