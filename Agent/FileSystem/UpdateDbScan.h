#pragma once
// One scanned folder, ready to be reconciled with the server mirror and the pending tables
// (CUpdateDb::UpScan, UpdateDbScan.cpp): the folder's children that need attention, as journal
// entries in the order they arrived, plus the mirror's children no scanned item matched, which
// become deletion entries.
//
// Calling order: constructor, InitBegin, InitAdd for each listed item in listing order, InitEnd,
// CUpdateDb::UpScan. Entries carry a plain child name in `path`.
//
// A folder the service does not have yet is applied while it is listed (ApplyInParts): every
// kPart listed files go to the pending tables at once, so a folder of any size holds one part's
// entries in memory, not its whole listing. A folder the service has keeps only the entries that
// differ from the mirror.
//
// A scan restricted to some names (RestrictTo: a report of the files that changed) reconciles
// those children alone, exactly as a listing of the whole folder would have reconciled them: the
// mirror's other children are not read, the pending rows of other names stay as they are, and
// subfolders are left alone. The caller makes sure that nothing else of the folder changed and
// that no pending rename links a named row to another one.
//
// Threads: built and used by one call on the share-info worker, with the share database's mutex
// held; not shared. Failures: the mirror's and the pending store's exceptions pass through.
#include <cstdint>
#include <list>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "Agent/FileSystem/JournalDb.h"
#include "Agent/FileSystem/Nodes.h"
#include "Agent/FileSystem/UpdateDb.h"
#include "common/data/Sqlite3x.h"
#include "common/os/FileSystem.h"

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
    // A listed item the mirror holds unchanged: marked seen and dropped, as InitAdd would, without
    // making its entry (most of a rescanned folder). False when InitAdd must take it.
    bool InitSkipUnchanged(const CDirectoryEntry& item, bool lookUpNodeIds);
    // Every mirror child still unseen becomes an "OpDeleteFile"/"OpDeleteFolder" entry.
    void InitEnd();
    // The first file entry with exactly that name, or the end of the file entries.
    Entries::iterator FileForName(const std::string& name);
    // Set by the caller that will reconcile the scan: InitAdd then applies a new folder's files
    // part by part (CUpdateDb::UpScanPart).
    void ApplyInParts() { m_InParts = true; }
    // Before InitBegin: only these child names (distinct, files) are looked at.
    void RestrictTo(std::vector<std::string> names) {
        m_Restricted = true;
        m_Only = std::move(names);
    }
    bool Restricted() const { return m_Restricted; }
    const std::vector<std::string>& Names() const { return m_Only; }

    static constexpr size_t kPart = 4096;

    // What the part-wise application of a new folder remembers between parts (CUpdateDb).
    struct SParts {
        bool begun = false;
        bool skip = false;        // the scan changes nothing (the folder's own state said so)
        bool noFolder = false;    // no pending folder exists and none could be made
        bool madeFolder = false;  // this scan made the pending folder
        bool samePath = true;     // the pending folder's path is the scanned path
        // The folder's pending files from before the scan, in table order; rows of one name are
        // chained in that order from `firstOfName`.
        struct SFile {
            int64_t id = 0;
            int64_t mtime = 0;
            int64_t size = 0;
            CSerial serial;
            const void* nodeId = nullptr;
            uint32_t nextOfName = UINT32_MAX;
            bool matched = false;
        };
        std::vector<SFile> files;
        std::unordered_map<std::string, uint32_t> firstOfName;
    };
    SParts m_Parts;

    Entries m_FolderEntries;
    Entries m_FileEntries;
    CShareDb& m_ShareDb;
    CNodeStoragePtr m_ServerStorage;
    CNodeFolderPtr m_ServerFolder;
    UpStoragePtr m_Storage;
    UpFolderPtr m_Folder;
    std::string m_Path;
    bool m_NewFolder;
    bool m_InParts = false;
    size_t m_FilesSincePart = 0;
    bool m_Restricted = false;
    std::vector<std::string> m_Only;

private:
    // What the comparison needs of one mirror child, read with one query per folder. A folder of
    // 200,000 files is compared in one pass, so the children are kept small: names in one block,
    // looked up through an open-addressing table of indexes (about 90 bytes a child in all).
    struct SServerChild {
        int64_t id = 0;
        int64_t mtime = 0;
        int64_t size = 0;
        CSerial serial;
        const void* nodeId = nullptr;
        uint32_t nameAt = 0;
        uint32_t nameLength = 0;
        bool seen = false;
    };
    class CChildren {
    public:
        // Reads the rows of sql (id, name, mtime, size, serial, node id) for the parent id; with
        // names, sql takes the name as its second parameter and is run for each of them.
        void Read(sqlite3x::sqlite3_connection& connection, const char* sql, int64_t parentId,
                  const std::vector<std::string>* names = nullptr);
        // The first child of that name, or null.
        SServerChild* Find(std::string_view name);
        std::string_view Name(const SServerChild& child) const {
            return std::string_view(m_Names).substr(child.nameAt, child.nameLength);
        }
        std::vector<SServerChild>& All() { return m_Children; }

    private:
        static constexpr uint32_t kEmpty = UINT32_MAX;
        std::vector<SServerChild> m_Children;  // in the mirror's order; unseen while `seen` is false
        std::string m_Names;
        std::vector<uint32_t> m_Slots;  // indexes into m_Children, kEmpty where free
    };

    CChildren m_ServerFiles;
    CChildren m_ServerFolders;
};

}  // namespace velko
