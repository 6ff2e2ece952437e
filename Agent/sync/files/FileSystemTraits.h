#pragma once
// What a command, the change processing or the permission fixer does to the local copy of an
// item, behind one interface per kind of storage: regular folders (files at their real paths),
// virtual folders (content in id-bucketed folders, the tree only in the database) and the null
// kind (nothing stored). The engine owns one instance of each for its whole life; a project
// folder points at the one of its root's kind, and a context without a project folder uses the
// null traits.
//
// Engine thread only, except where an implementation says otherwise (its scanner callbacks).
// Item operations take the item's command context first. Status results are os::EStatusCode
// (0 success, 3 a name that is taken, ...).
#include <cstdint>
#include <map>
#include <string>

#include "Agent/sync/common/TwoWaySyncCoreCommon.h"
#include "Agent/sync/files/ContentReqType.h"
#include "common/base/RefCounted.h"
#include "common/os/FileSystem.h"

namespace velko::sync {

class CCommandContext;
class CFileLock;
class CItemsDb;
class CSyncItem;
class CSyncRoot;

// What placing downloaded content achieved.
enum EPlaceFileResult : uint8_t {
    // The content is in place; the caller commits the item.
    PLACE_FILE_DONE = 0,
    // The parent folder is not in a valid state yet: try again later.
    PLACE_FILE_POSTPONED = 1,
    // Nothing to place (no cache file, no project folder, the cache file vanished); a download
    // the service reported complete is committed anyway, otherwise the caller waits.
    PLACE_FILE_NO_CONTENT = 2,
    // Blocked for now (a name conflict waits, the path is not valid, placing failed).
    PLACE_FILE_RETRY = 3,
};
const char* EnumString(EPlaceFileResult value);

using TParameterMap = std::map<std::string, std::string>;

class CFileSystemTraits {
public:
    explicit CFileSystemTraits(EFsType kind) : m_Kind(kind) {}
    virtual ~CFileSystemTraits() = default;
    CFileSystemTraits(const CFileSystemTraits&) = delete;
    CFileSystemTraits& operator=(const CFileSystemTraits&) = delete;

    // The storage kind, fixed at construction: tells a virtual root from the others.
    EFsType Kind() const { return m_Kind; }

    // Queues a directory scan of a local path for the traits' own scanner client.
    virtual void AddScanRequest(const std::string& path, bool recursive) = 0;
    // Creates the item's folder and reports its path; on success the item's mtime and size
    // describe the new folder.
    virtual os::EStatusCode CreateFolder(CCommandContext& context, std::string& path) = 0;
    // Creates the top folder of a new project in the root. On success the entry describes the
    // folder under its final (possibly suffixed) name, and merged tells whether an existing
    // folder was taken over.
    virtual os::EStatusCode CreateProjectFolder(CSyncRoot* root, const std::string& name, const std::string& owner,
                                                bool mergeAllowed, bool ownerSuffixFromFirstAttempt,
                                                CDirectoryEntry& entry, bool& merged) = 0;
    // Removes the local copy after a server-side delete (files to the root's trash; folders
    // only when nothing synced remains, unless forced); path receives the item's local path.
    virtual os::EStatusCode RemoveItem(CCommandContext& context, bool force, std::string& path) = 0;
    // Before a server rename: true when it may go ahead now, false when it must wait.
    // mayTakeFreeName: the rename may take a free name when an in-sync item holds the name.
    virtual bool ResolveLocalRenameConflict(CCommandContext& context, bool mayTakeFreeName) = 0;
    // Gives the local copy a new name in the same folder without overwriting anything.
    virtual os::EStatusCode ResolveConflictItem(CCommandContext& context, const std::string& newName) = 0;
    // Applies a server rename: the local name becomes the item's server name.
    virtual os::EStatusCode RenameItem(CCommandContext& context) = 0;
    // Tells the user side that a lock was taken or released.
    virtual os::EStatusCode LockItem(CCommandContext& context, CFileLock* lock, ELockRequestType type) = 0;
    // Undoes a change the user had no right to make: the local content moves into the folder
    // (dropped when the path is empty) and the item returns to the server's state.
    virtual os::EStatusCode RevertItem(CCommandContext& context, const std::string& folderPath) = 0;
    // Moves the local copy into the folder; with renaming allowed a free name is taken,
    // otherwise a live entry of the same name fails with 3.
    virtual os::EStatusCode MoveItem(CCommandContext& context, const std::string& folderPath, bool renameAllowed) = 0;
    virtual os::EStatusCode DeleteItem(CCommandContext& context) = 0;
    virtual os::EStatusCode MoveToSystemTrash(CCommandContext& context) = 0;
    // After the service confirmed a delete. Nothing by default.
    virtual void CommitItemDeleted(CCommandContext& context);
    // Moves downloaded content of a kind from the file cache into place and updates the item's
    // file-system columns (not yet written).
    virtual EPlaceFileResult PlaceFile(CCommandContext& context, const SContentReqType* type) = 0;
    // Takes a server file's content from an identical local copy instead of downloading.
    virtual bool ResolveLocally(CCommandContext& context) = 0;
    // The local content to upload for the item.
    virtual std::string NewContentPath(CCommandContext& context) = 0;
    virtual void SetNewContentPath(CCommandContext& context, const std::string& path) = 0;
    // The item's local content of a kind; empty when there is none.
    virtual std::string ContentPath(CCommandContext& context, const SContentReqType* type) = 0;
    // Starts snapshotting new content into the cache for an upload: empty when the request was
    // sent and the answer comes later, else the cache parameters at once.
    virtual TParameterMap RequestCacheFile(CCommandContext& context) = 0;
    // After the snapshot finished: the storage takes it over; the status the upload goes on with.
    virtual os::EStatusCode CommitItemCached(CCommandContext& context, TParameterMap& params,
                                             os::EStatusCode snapshotStatus) = 0;
    // The entries of a local folder (name, kind, mtime, size) for the file-list command.
    virtual os::EStatusCode ListFolderEntries(CLinkedList<CDirectoryEntry>& entries, const std::string& folder) = 0;
    // Whether the local path (of the item, else of its parent) can be used now.
    virtual bool IsPathValid(CCommandContext& context, bool checkItem) = 0;
    // The stored-folder filter changed. Nothing by default.
    virtual void NotifyFilterChanged();

protected:
    // Brings an item and everything below it back to the server's state in the database: what
    // never reached the server goes, local changes are dropped (changed files are downloaded
    // again). Parent links read from the database may form a cycle: every item is visited once.
    static void RevertToServer(CItemsDb& items, CSyncItem& start);

private:
    const EFsType m_Kind;
};

}  // namespace velko::sync
