#pragma once
// The change journal: while a share-info update is with the service, the pending tables must not
// change, so single changes and whole folder scans are written here in arrival order and replayed
// after the commit. The table lives for one opening of the database: dropped and re-created at
// every Init, dropped at Halt, so entries of a previous run are never replayed.
//
// Entries are also how the storage roots describe every single change to the pending-update
// processing.
//
// Threads: callers hold the share database's mutex; no lock of its own. Failures:
// sqlite3x::database_error passes through (Halt swallows everything).
#include <cstdint>
#include <memory>
#include <string>

#include "Agent/fsbase/DirectoryScannerResult.h"
#include "Agent/FileSystem/Nodes.h"
#include "common/data/Sqlite3x.h"

namespace velko {

class CShareDb;

class CJournalDb {
public:
    enum EOperation : int {
        OpUpdateFile = 0,
        OpRenameFile = 1,
        OpUpdateFolder = 2,
        OpRenameFolder = 3,
        OpRename = 4,
        OpDelete = 5,
        OpDeleteFile = 6,
        OpDeleteFolder = 7,
        OpStorageOnline = 8,
        OpStorageOffline = 9,
        OpStorageDeleted = 10,
        OpFolderScanBegin = 11,
        OpFolderScanEnd = 12,
        OpStorageVolumeRenamed = 13,
    };

    struct Entry {
        int operation = 0;
        CSerial serial;
        std::string path;
        long mtime = 0;
        long long size = 0;
        const void* nodeId = nullptr;
        std::string oldName, newName;
        std::string storageName, storageRoot;

        // One line for the log.
        std::string Str() const;
    };

    static Entry UpdateFile(const std::string& storageName, const std::string& storageRoot, const std::string& path,
                            const long& mtime, const long long& size, const void* nodeId, CSerial serial);
    static Entry UpdateFolder(const std::string& storageName, const std::string& storageRoot, const std::string& path,
                              const long& mtime, const void* nodeId, CSerial serial);
    static Entry Delete(const std::string& storageName, const std::string& storageRoot, const std::string& path,
                        const void* nodeId);
    static Entry StorageOnline(const std::string& storageName, const std::string& storageRoot, const long& rootMtime);
    static Entry StorageOffline(const std::string& storageName, const std::string& storageRoot);
    static Entry StorageDeleted(const std::string& storageName, const std::string& storageRoot);
    static Entry StorageRenamed(const std::string& storageName, const std::string& storageRoot,
                                const std::string& newRoot);
    static Entry FolderScanBegin(const std::string& storageName, const std::string& storageRoot,
                                 const std::string& folder);
    static Entry FolderScanEnd(const std::string& storageName, const std::string& storageRoot,
                               const std::string& folder);

    explicit CJournalDb(CShareDb& shareDb);

    void Init();
    void Halt();
    void DropTable();

    void Append(const Entry& entry);
    // One folder scan as one group (begin, the listing, end) in one transaction: journalled
    // whole or not at all. False (nothing journalled) when the listing could not be read whole.
    bool Append(const std::string& storageName, const std::string& storageRoot, CDirectoryScannerResult& result);
    int Size();
    // Every row in insertion order; the command stays in the holder while the reader is used.
    sqlite3x::sqlite3_reader SelectAll(std::unique_ptr<sqlite3x::sqlite3_command>& holder);
    bool GetNext(sqlite3x::sqlite3_reader& reader, Entry& entry);
    void Clear();

private:
    std::string m_Table = "journal";
    CShareDb& m_ShareDb;
    std::string m_Create, m_Drop, m_Empty, m_Exists, m_Insert, m_SelectAll, m_Count;
    // The insertion, prepared at the first Append after the table was made and kept until it
    // is dropped: a folder's listing is journalled row by row.
    std::unique_ptr<sqlite3x::sqlite3_command> m_InsertCommand;
};

}  // namespace velko
