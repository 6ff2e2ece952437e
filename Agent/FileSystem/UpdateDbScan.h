#pragma once
// One scanned folder, ready to be reconciled with the server mirror and the pending tables
// (CUpdateDb::UpScan, UpdateDbScan.cpp): the folder's children that need attention, as journal
// entries in the order they arrived, plus the mirror's children no scanned item matched, which
// become deletion entries.
//
// Calling order: constructor, InitBegin, InitAdd for each listed item in listing order, InitEnd,
// CUpdateDb::UpScan. Entries carry a plain child name in `path`.
//
// Threads: built and used by one call on the share-info worker, with the share database's mutex
// held; not shared. Failures: the mirror's and the pending store's exceptions pass through.
#include <list>
#include <string>
#include <unordered_map>
#include <vector>

#include "Agent/FileSystem/JournalDb.h"
#include "Agent/FileSystem/Nodes.h"
#include "Agent/FileSystem/UpdateDb.h"

namespace velko {

class CShareDb;

class CScan {
public:
    using Entries = std::list<CJournalDb::Entry>;

    // serverFolder null: the service does not have the folder yet (a new folder).
    CScan(const std::string& path, CShareDb& shareDb, const CNodeStoragePtr& serverStorage,
          const CNodeFolderPtr& serverFolder, const UpStoragePtr& storage, const UpFolderPtr& folder);

    // Reads the mirror's children of the server folder once; every one starts unseen.
    void InitBegin();
    // One listed item ("OpUpdateFile" or "OpUpdateFolder"; other ops are ignored). May fill in
    // the node id from the pending child of that name; keeps the entry only when it differs from
    // the mirror (or, with node ids, when a pending subfolder of that name exists).
    void InitAdd(CJournalDb::Entry entry, bool lookUpNodeIds);
    // Every mirror child still unseen becomes an "OpDeleteFile"/"OpDeleteFolder" entry.
    void InitEnd();
    // The first file entry with exactly that name, or the end of the file entries.
    Entries::iterator FileForName(const std::string& name);

    Entries m_FolderEntries;
    Entries m_FileEntries;
    CShareDb& m_ShareDb;
    CNodeStoragePtr m_ServerStorage;
    CNodeFolderPtr m_ServerFolder;
    UpStoragePtr m_Storage;
    UpFolderPtr m_Folder;
    std::string m_Path;
    bool m_NewFolder;

private:
    // What the comparison needs of one mirror child, read with one query per folder.
    struct SServerChild {
        int64_t id = 0;
        std::string name;
        int64_t mtime = 0;
        int64_t size = 0;
        CSerial serial;
        const void* nodeId = nullptr;
        bool seen = false;
    };
    using Children = std::vector<SServerChild>;
    void ReadChildren(const char* sql, Children& children, std::unordered_map<std::string, size_t>& index);
    SServerChild* Child(Children& children, std::unordered_map<std::string, size_t>& index,
                        const std::string& name);

    Children m_ServerFiles;     // in the mirror's order; unseen while `seen` is false
    Children m_ServerFolders;
    std::unordered_map<std::string, size_t> m_FileIndex;    // name → first child of that name
    std::unordered_map<std::string, size_t> m_FolderIndex;
};

}  // namespace velko
