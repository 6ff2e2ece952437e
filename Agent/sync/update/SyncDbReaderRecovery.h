#pragma once
// The rebuild of one project's rows from the service's listing of it (the rebuild command hands
// over the reply). The reader walks the listing and brings the project's sync_items rows, its
// sync_projects row and, where none is left, its sync root into agreement with it, looking at the
// local disk for each item. It never changes the disk: what it cannot settle it leaves in the
// item's status and flags for the scheduler, downloads and renames to carry out afterwards.
//
// Repair (default) matches listing entries with existing rows; full deletes the project's rows
// first and creates every item anew. Each row is written as it is settled; nothing encloses them.
// The whole listing is read once before the first row is touched, so a listing that breaks off,
// names another project or is nested wrongly or too deep changes nothing (a full rebuild would
// otherwise have deleted the project's rows and left its folder to look like a new project).
//
// Names from the listing are the service's words: each goes through os::ValidFilename like every
// service name, and an element named "." or ".." (or nothing), or whose id or names held a raw
// NUL byte, is skipped with its subtree and logged; the rest of the listing is applied. The walk
// keeps its open folders on a heap stack and refuses listings nested deeper than kMaxDepth.
//
// Engine thread only; one object per reply. The scheduler and the folder-status updates stay
// paused for exactly the object's life. Failures: CSyncDbRecoveryError for a listing that does
// not fit the project, CProjectXmlException for an unreadable one, database errors as they come
// (a failing lock write is logged and the walk goes on).
#include <cstdint>
#include <string>
#include <unordered_set>
#include <vector>

#include "Agent/sync/changes/ProjectXmlParser.h"
#include "Agent/sync/store/ItemsDb.h"
#include "Agent/sync/store/SyncItem.h"

namespace velko::sync {

class CUpdateEngine;

// Settles an item whose local and server names are both present: equal names drop the server
// name; differing ones leave a rename to the engine, as the item's status asks.
void CheckItemName(CSyncItem& item);

// The children of one folder that the listing no longer names; deleted after the traversal.
class DeleteMissingOp {
public:
    DeleteMissingOp(const std::unordered_set<long long>& seen, CItemsDb& items) : m_Seen(seen), m_Items(items) {}
    void operator()(CSyncItem* child);
    // Deletes what was collected (subtrees with their folders).
    void DeleteCollected();

private:
    const std::unordered_set<long long>& m_Seen;
    CItemsDb& m_Items;
    std::vector<CSyncItemPtr> m_Missing;
};

class CSyncDbReaderRecovery {
public:
    // Deeper listings are refused ("Project XML nested too deep").
    static constexpr size_t kMaxDepth = 1000;

    CSyncDbReaderRecovery(CUpdateEngine* engine, const std::string& projectPath, const std::string& projectId,
                          EFsType fsType, ESyncRootType rootType, bool isDefault, bool full);
    ~CSyncDbReaderRecovery();
    CSyncDbReaderRecovery(const CSyncDbReaderRecovery&) = delete;
    CSyncDbReaderRecovery& operator=(const CSyncDbReaderRecovery&) = delete;

    // Reads the listing in the buffer (libxml2's recovery on) and applies it.
    void ProcessMemory(const char* data, size_t size);

private:
    struct SFolderFrame {
        long long m_FolderId = 0;
        EItemPermissions m_Permissions = PERM_NONE;
        bool m_NewFolder = false;
        bool m_Skipped = false;  // an element refused with its subtree
        std::unordered_set<long long> m_Seen;
    };

    // The listing's structure, read through before anything is written; throws as the walk would.
    void CheckListing(const char* data, size_t size);
    void ProcessProject();
    CSyncItemPtr UpdateProjectItem(const std::string& name, long long ownerId, EItemPermissions permissions);
    void ProcessFolder(long long folderId, EItemPermissions permissions, bool newFolder);
    // The id of the row of the file element just read.
    long long ProcessFile(long long parentId, EItemPermissions permissions, const std::string& localName);
    void FinishFolder(const SFolderFrame& frame);

    CSyncItemPtr LoadItem(ESyncItemType type, long long parentId, const std::string& localName);
    void UpdateFolder(CSyncItem& item, const std::string& id, const std::string& name, const std::string& localName,
                      EItemPermissions permissions);
    void UpdateFile(CSyncItem& item, const std::string& localName, EItemPermissions permissions);
    CSyncItemPtr CreateFolder(long long parentId, const std::string& id, const std::string& name,
                              const std::string& localName, EItemPermissions permissions);
    CSyncItemPtr CreateFile(long long parentId, const std::string& localName, EItemPermissions permissions);
    bool CheckFolderExists(CSyncItem& item);
    bool CheckFileExists(CSyncItem& item, long long size, long mtime);
    bool CheckProcessedRename(CSyncItem& item);
    // The local name the element asks for ("localname", else "name"), made a valid file name;
    // false (logged) for an element that must be skipped.
    bool ExpectedLocalName(std::string& localName);

    CUpdateEngine* m_Engine;
    std::string m_ProjectPath;
    std::string m_ProjectId;
    EFsType m_FsType;
    ESyncRootType m_RootType;
    bool m_IsDefault;
    bool m_Full;
    CProjectXmlParser m_Parser;
};

}  // namespace velko::sync
