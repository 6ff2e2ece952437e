/*
 * Carries out sync commands on items that exist as real files and folders. A command's item is
 * turned into a path through the path cache, the path is checked against the item's root, and the
 * work is then done by the os helpers, the project folder's trash or the host. New names, sizes
 * and times are noted in the host's UpdatedItems. Directory scans take a separate way: finished
 * results are counted under m_ScanMutex, posted to the host and processed later, and the scanner
 * is paused while too many of them wait.
 */
#include "Agent/sync/files/RegularFileSystemTraits.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <ctime>
#include <set>
#include <vector>

#include "Agent/sync/engine/SyncConfig.h"
#include "Agent/sync/engine/TwoWaySyncCoreClient.h"
#include "Agent/sync/changes/UpdatedItems.h"
#include "Agent/sync/files/CommandContext.h"
#include "Agent/sync/files/ConflictResolver.h"
#include "Agent/sync/files/LocalOpsHost.h"
#include "Agent/sync/files/PathGuard.h"
#include "Agent/sync/roots/ProjectFolder.h"
#include "Agent/sync/store/FileLock.h"
#include "Agent/sync/store/ItemsDb.h"
#include "Agent/sync/store/NameBuilders.h"
#include "Agent/sync/store/PathCache.h"
#include "Agent/sync/store/ProjectsDb.h"
#include "Agent/sync/store/Utf8Collation.h"
#include "common/base/Logger.h"
#include "common/os/Paths.h"
#include "common/os/Trash.h"
#include "platform/clock/Clock.h"

namespace velko::sync {

namespace {

// Both empty, or equal under the database's caseless collation.
bool SameNameOrBothEmpty(const std::string& a, const std::string& b) {
    if (a.empty() || b.empty()) return a.empty() && b.empty();
    return Utf8CaseInsensitiveCollate(nullptr, static_cast<int>(a.size()), a.data(), static_cast<int>(b.size()),
                                      b.data()) == 0;
}

// Compares device and inode, so two spellings of one entry on a case-insensitive volume count as
// the same file. Because of lstat a symbolic link is compared as itself, not as its target. If
// either path cannot be read, the answer is false.
bool SameFile(const std::string& a, const std::string& b) {
    struct stat sa {}, sb {};
    return lstat(a.c_str(), &sa) == 0 && lstat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
}

// Uses lstat, so a symbolic link whose target is gone still counts as existing and still blocks
// the name.
bool Exists(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
}

// Names from the service end up in the project list file, one per line.
std::string WithoutLineBreaks(std::string name) {
    // Characters are replaced one for one, so the length stays the same: "A\r\nB" becomes "A__B".
    std::replace(name.begin(), name.end(), '\r', '_');
    std::replace(name.begin(), name.end(), '\n', '_');
    return name;
}

// The deepest folder tree a forced removal walks for unsynced entries.
constexpr int kMaxCleanupDepth = 256;

// Whether the service holds the content of the local file that the row names: the row was sent
// (server id, no unsent change) and the file is still what the row recorded.
bool IsHeldByService(const CSyncItem& row, const struct stat& st) {
    // The caller fills st with lstat, so a link that took the place of a synced file fails the
    // regular file test and counts as not held.
    if (row.IsFolder() || !S_ISREG(st.st_mode)) return false;
    if (!row.has_srv_file_id() || row.HasFlag(FLAG_NOTIFY_DIRTY)) return false;
    // Both values must match. With a row of size 10 and time 100, a file of size 10 and time 101
    // was touched since and is treated as unsent.
    return row.size() == static_cast<long long>(st.st_size) && row.mtime() == static_cast<long>(st.st_mtime);
}

}  // namespace

// Finds the spelling that a name has on disk by reading its folder. An exact match ends the search
// at once; otherwise a caseless match is taken. With "Alpha" and "ALPHA" on disk, asking for
// "alpha" gives "ALPHA", since "L" sorts before "l" in byte order. If the folder cannot be opened
// or nothing matches, the name is returned as it was given.
std::string RealFilename(const std::string& path) {
    std::string folder, name;
    if (!SplitPath(path, folder, name)) return GetLastPathComponent(path);
    DIR* dir = opendir(folder.empty() ? "/" : folder.c_str());
    if (!dir) return name;
    std::string caseless;
    while (struct dirent* entry = readdir(dir)) {
        const std::string found = entry->d_name;
        if (found == name) {
            caseless = found;
            break;
        }
        // The listing's order is the file system's: of several spellings the first in byte order wins.
        if ((caseless.empty() || found < caseless) && SameNameOrBothEmpty(found, name)) caseless = found;
    }
    closedir(dir);
    return caseless.empty() ? name : caseless;
}

CRegularFileSystemTraits::CRegularFileSystemTraits(ILocalOpsHost* host) : CFileSystemTraits(FS_TYPE_REGULAR), m_Host(host) {}

// Halt runs in the destructor body, which means before the members of this class and its base
// parts are torn down.
CRegularFileSystemTraits::~CRegularFileSystemTraits() { CUpdateEngineClient::Halt(); }

std::string CRegularFileSystemTraits::RootPath(CSyncItem& item) {
    return RootPathForItem(m_Host->Items(), m_Host->Paths(), item);
}

// The gate before disk changes: most callers turn false into kInvalidPath, while PlaceFile answers
// with a retry. The root is looked up anew on each call, so nothing has to be kept up to date
// here.
bool CRegularFileSystemTraits::Confined(CSyncItem& item, const std::string& path) {
    if (IsConfinedBelow(RootPath(item), path)) return true;
    VLOG(3, "Sync: path is outside its root: " << path << " (ID " << item.id() << ")");
    return false;
}

// --- engine client ------------------------------------------------------------------------------

void CRegularFileSystemTraits::OnNotifyWorkerStarted() {
    // Starts a new run with a clean count. Results posted during an earlier run may still be
    // processed afterwards, which is why ProcessDirectoryScan does not count below zero.
    CMutexLock lock(m_ScanMutex);
    m_PendingScanResults = 0;
    m_ScannerPaused = false;
    if (m_Host && m_Host->Scanner()) m_Host->Scanner()->Resume();
}

void CRegularFileSystemTraits::OnNotifyWorkerStopped() {
    if (!m_Host || !m_Host->Scanner()) return;
    // Requests of this client are cancelled first, then the scanner is resumed, so that a pause
    // set by OnDirectoryScanCompleted does not outlast the worker.
    m_Host->Scanner()->CancelClient(this);
    m_Host->Scanner()->Resume();
}

// --- creating -----------------------------------------------------------------------------------

void CRegularFileSystemTraits::AddScanRequest(const std::string& path, bool recursive) {
    VLOG(4, "Sync scan request " << path << " recursive=" << (recursive ? 1 : 0));
    if (m_Host && m_Host->Scanner()) m_Host->Scanner()->AddScanRequest(this, path, recursive, recursive ? 1 : 0);
}

// The path is handed back even when the call fails, so the caller can name it. An existing folder
// is not special here: any status but success is passed on and the item stays as it was.
os::EStatusCode CRegularFileSystemTraits::CreateFolder(CCommandContext& context, std::string& path) {
    CSyncItem* item = context.Item();
    path = m_Host->Paths().Path(item);
    if (!Confined(*item, path)) return os::kInvalidPath;
    const os::EStatusCode status = os::CreateFolder(path);
    if (status != os::kSuccess) return status;
    // Must come before AddItem, which is given the time and size that the item has after this
    // refresh.
    item->UpdateFromPath(path);
    m_Host->UpdatedItems().AddItem(item->id(), item->mtime(), item->size());
    return os::kSuccess;
}

// Tries candidate names until one can be created or, if merging is allowed, an existing folder can
// be taken over. The outcome is told by the status and by merged, which is true only for a folder
// that was already there.
os::EStatusCode CRegularFileSystemTraits::CreateProjectFolder(CSyncRoot* root, const std::string& name,
                                                              const std::string& owner, bool mergeAllowed,
                                                              bool ownerSuffixFromFirstAttempt, CDirectoryEntry& entry,
                                                              bool& merged) {
    merged = false;
    const std::string rootPath = root ? root->path() : std::string();
    const std::string cleanName = WithoutLineBreaks(name);
    // Index -1 is a first attempt that is left out when the owner suffix is wanted at once. That
    // gives at most 101 candidates, or 100 when starting from 0.
    for (int index = ownerSuffixFromFirstAttempt ? 0 : -1; index <= 99; ++index) {
        // Without a root path, a two-character name ending in a colon, such as "C:", is used as it
        // is and does not go through ValidFilename.
        if (rootPath.empty() && name.size() == 2 && name[1] == ':') {
            entry.m_Name = name;
        } else {
            std::string text = WithoutLineBreaks(owner);
            // The configured user name stands in for a missing owner at index 0 only; later
            // candidates are built with the empty text.
            if (index == 0 && text.empty()) text = WithoutLineBreaks(m_Host->Config().Username());
            entry.m_Name = os::ValidFilename(FolderName(cleanName, 0, index, text));
        }
        const std::string full = rootPath + "/" + entry.m_Name;
        if (!IsConfinedBelow(rootPath, full)) {
            VLOG(3, "Failed to create project folder " << full << ": " << os::kInvalidPath);
            return os::kInvalidPath;
        }
        const os::EStatusCode status = os::CreateRootFolder(full);
        if (status == os::kSuccess) {
            VLOG(3, "Created project folder " << full);
            // Top folders are marked against deletion here and on merging. RemoveItem and
            // DeleteItem call AllowDelete before they remove such a folder.
            os::DisableDelete(full);
            entry.Load(full);
            return os::kSuccess;
        }
        // Only a taken name leads to the next candidate. Other errors, such as a missing
        // permission, would not go away with a new name and end the search.
        if (status != os::kFileExistsError) {
            VLOG(3, "Failed to create project folder " << full << ": " << status);
            return status;
        }
        if (!mergeAllowed) continue;
        struct stat st {};
        // Only a real folder can be taken over; a file or a link of that name is just in the way.
        if (lstat(full.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
        CSyncItemPtr linked = m_Host->Paths().FindRootFolderForPath(full);
        // The folder already belongs to a project known to the service. Clearing mergeAllowed
        // affects the later candidates too: they can only be created, and one that exists is
        // passed over.
        if (linked && linked->has_srv_file_id()) {
            mergeAllowed = false;
            continue;
        }
        VLOG(3, "Merge project folder " << full);
        // The folder may be spelled differently on disk than the candidate on a case-insensitive
        // volume, so the name is read from the listing.
        entry.m_Name = RealFilename(full);
        merged = true;
        os::DisableDelete(full);
        entry.Load(full);
        return os::kSuccess;
    }
    VLOG(3, "Failed to create project folder " << entry.m_Name << ": " << os::kFileExistsError);
    return os::kFileExistsError;
}

// --- removing -----------------------------------------------------------------------------------

bool CRegularFileSystemTraits::IsSynced(const std::string& path, const std::string& name) {
    return m_Host->IsPathStored(path) && m_Host->IsFileNameStored(name);
}

// Removes an item in one of three ways: an external project is only detached, a file goes to its
// project's trash, and a folder is removed from disk once its contents are dealt with. The force
// flag matters for folders alone.
os::EStatusCode CRegularFileSystemTraits::RemoveItem(CCommandContext& context, bool force, std::string& path) {
    CSyncItem* item = context.Item();
    path = m_Host->Paths().Path(item);
    const bool top = item->IsFolder() && item->parent_id() == 0;
    if (top && m_Host->Items().Projects() && m_Host->Items().Projects()->IsExternal(item->id())) {
        CProjectFolder* folder = m_Host->ProjectFolderForItem(*item);
        if (!folder) VLOG(4, "Sync: project folder not found: " << item->Dump());
        // The project folder is fetched before the host detaches the project, and its own Detach
        // runs only if the host agreed. A refusal is reported as kNotEmptyError.
        if (m_Host->DetachProject(*item)) {
            if (folder) folder->Detach();
            return os::kSuccess;
        }
        return os::kNotEmptyError;
    }
    if (!Confined(*item, path)) return os::kInvalidPath;
    if (top) os::AllowDelete(path);
    if (!item->IsFolder()) {
        CProjectFolder* folder = m_Host->ProjectFolderForItem(*item);
        return folder ? folder->Trash().MoveToTrash(*item) : os::kFileNotFound;
    }
    if (!force) {
        if (rmdir(path.c_str()) == 0) return os::kSuccess;
        // errno has to be read before any other call can change it.
        const os::EStatusCode status = os::StatusCodeForErrno(errno);
        // POSIX lets rmdir report a folder with contents as either ENOTEMPTY or EEXIST, so both
        // lead to the cleanup. Other errors are returned as they are.
        if (status != os::kNotEmptyError && status != os::kFileExistsError) return status;
        // With a synced "a.txt" and an unsynced "notes.txt" inside, the cleanup moves "notes.txt"
        // to the trash, "a.txt" blocks it, and the folder stays with kNotEmptyError.
        if (CleanupFolder(path) != os::kSuccess) return os::kNotEmptyError;
    } else {
        // Only content the service holds is deleted: what the user keeps there that never was
        // synced, or changed and not sent, goes to the user's trash, with one notice.
        int moved = 0;
        const os::EStatusCode status = MoveUnsyncedToUserTrash(path, item->id(), 0, moved);
        // The notice is sent before the status is looked at, since entries may have been moved
        // even if a later one failed.
        if (moved > 0) {
            VLOG(3, "Sync: " << moved << " unsent entries of " << path << " moved to the user's trash");
            m_Host->NotifyDroppedChange(UNSENT_CHANGES_MOVED_TO_TRASH, path);
        }
        // Stopping here is what protects unsent content: if one entry could not be moved, the
        // recursive removal below would delete it.
        if (status != os::kSuccess) return status;
    }
    return os::RecursiveRemoveFolder(path);
}

// Walks the folder along with its database rows and moves out what the service does not hold. The
// counter moved is shared by the whole recursion, and a folder moved as a whole adds one to it.
os::EStatusCode CRegularFileSystemTraits::MoveUnsyncedToUserTrash(const std::string& path, long long folderId,
                                                                  int depth, int& moved) {
    // The starting folder has depth 0, so folders down to depth 256 are walked. A deeper one
    // yields an error, which keeps RemoveItem from deleting the tree.
    if (depth > kMaxCleanupDepth) return os::kInvalidPath;
    std::set<std::string> names;
    const os::EStatusCode listed = os::ListFolderEntries(names, path, nullptr);
    // A folder that is already gone has nothing left to save and counts as success.
    if (listed != os::kSuccess) return listed == os::kFileNotFound ? os::kSuccess : listed;
    os::EStatusCode result = os::kSuccess;
    for (const std::string& name : names) {
        const std::string full = path + "/" + name;
        struct stat st {};
        if (lstat(full.c_str(), &st) != 0) continue;
        os::EStatusCode status = os::kSuccess;
        // The row is looked up only for names that are synced. For the others it stays empty,
        // which sends the entry to the trash whole, subfolders included.
        CSyncItemPtr row = IsSynced(full, name) ? m_Host->Items().FindLocalItem(folderId, name) : CSyncItemPtr();
        // Descends only if the row and the disk agree that this is a folder. If a file now has the
        // folder's name, the next branch moves it, because IsHeldByService refuses folder rows.
        if (row && row->IsFolder() && S_ISDIR(st.st_mode)) {
            status = MoveUnsyncedToUserTrash(full, row->id(), depth + 1, moved);
        } else if (!row || !IsHeldByService(*row, st)) {
            status = os::MoveToTrash(full);
            if (status == os::kSuccess) ++moved;
        }
        // The first real error is kept, but the loop goes on so that the other entries are still
        // moved. An entry that vanished meanwhile is no error.
        if (status != os::kSuccess && status != os::kFileNotFound && result == os::kSuccess) result = status;
    }
    return result;
}

// Clears out what does not have to stay, for a removal without force. Success means that nothing
// found here blocks the removal; synced files and folders do block it and are not touched.
os::EStatusCode CRegularFileSystemTraits::CleanupFolder(const std::string& path) {
    VLOG(3, "Sync folder is not empty: trying to clear folder");
    std::set<std::string> names;
    const os::EStatusCode listed = os::ListFolderEntries(names, path, nullptr);
    if (listed != os::kSuccess) return listed;
    os::EStatusCode result = os::kSuccess;
    for (const std::string& name : names) {
        const std::string full = path + "/" + name;
        CDirectoryEntry entry;
        const bool readable = entry.Load(full) == 0;
        if (IsSynced(full, name)) {
            // A synced name that is now a link, a socket or the like has no file content to keep,
            // so the entry itself is unlinked and does not block the removal.
            if (readable && !S_ISREG(entry.m_Mode) && !S_ISDIR(entry.m_Mode)) {
                const os::EStatusCode status =
                    unlink(full.c_str()) == 0 ? os::kSuccess : os::StatusCodeForErrno(errno);
                if (status == os::kSuccess || status == os::kFileNotFound) continue;
            }
            VLOG(3, "Folder cleanup prevented by: " << full);
            // Overrides an error noted earlier, whereas a failed move to the trash is recorded
            // only while the result is still success.
            result = os::kNotEmptyError;
            continue;
        }
        if (!readable) continue;
        // Never synced (a filtered name, the user's own file): to the user's trash, whole.
        const os::EStatusCode status = os::MoveToTrash(full);
        if (status != os::kSuccess && status != os::kFileNotFound) {
            VLOG(4, "Folder cleanup failed " << full << ": " << status);
            if (result == os::kSuccess) result = status;
        }
    }
    return result;
}

// --- renaming -----------------------------------------------------------------------------------

bool CRegularFileSystemTraits::ResolveLocalRenameConflict(CCommandContext& context, bool mayTakeFreeName) {
    // Returns true when the item may go on with its rename, false when it has to wait. It follows
    // the chain of items that hold the wanted name: if the holder is itself to be renamed, the
    // search continues with the holder of that name, and so on.
    CSyncItem* item = context.Item();
    CItemsDb& items = m_Host->Items();
    CSyncItemPtr holder = items.FindLocalConflictItem(*item, item->ServerSideName());
    if (!holder) return true;
    CSyncItemPtr first = holder;
    long long lowest = holder->id();
    std::set<long long> seen;
    bool chainEnded = false;
    while (holder->HasFlag(FLAG_REQ_RENAME)) {
        // Renames among other items can loop without this item: wait for them.
        if (!seen.insert(holder->id()).second) break;
        lowest = std::min(lowest, holder->id());
        // The chain has come back to this item, so the renames block one another in a circle. Only
        // a command whose first holder has the lowest id among the holders walked resolves it:
        // holders 7 then 9 are resolved, holders 9 then 5 wait, so the first holder must be that
        // lowest one.
        if (SameNameOrBothEmpty(item->LocalName(), holder->server_name()) || holder->id() == item->id()) {
            if (first->id() == lowest) {
                CConflictResolver resolver(&context);
                return resolver.ProcessRenameConflict(first.Get());
            }
            VLOG(3, "Sync: wait local conflict resolution");
            return false;
        }
        CSyncItemPtr next = items.FindLocalConflictItem(*holder, holder->server_name());
        if (!next) break;
        holder = next;
    }
    if (!holder->HasFlag(FLAG_REQ_RENAME)) chainEnded = true;
    // The name is held by an item that is in sync and has no rename pending, so waiting would not
    // free it, and this item gets a unique name instead. If the item wants "a" but the chain ended
    // at a holder of "c", the names differ and it waits.
    if (chainEnded && mayTakeFreeName && holder->status() == InSync &&
        SameNameOrBothEmpty(item->ServerSideName(), holder->LocalName())) {
        items.MakeUniqueInFolder(item);
        items.Update(item, NO_SYNC_OPERATION);
        return true;
    }
    VLOG(3, "Sync: wait for item " << first->Dump());
    return false;
}

// Gives an item a new local name after a conflict. The name must be a single plain component and
// both paths must lie inside the root before anything on disk is changed.
os::EStatusCode CRegularFileSystemTraits::ResolveConflictItem(CCommandContext& context, const std::string& newName) {
    CSyncItem* item = context.Item();
    const std::string from = m_Host->Paths().Path(item);
    const std::string to = m_Host->Paths().ParentPath(item) + "/" + newName;
    if (!IsPlainName(newName) || !Confined(*item, from) || !Confined(*item, to)) return os::kInvalidPath;
    const os::EStatusCode status = os::RenameNoOverride(from, to);
    if (status == os::kSuccess) {
        m_Host->UpdatedItems().AddItem(item->id(), newName);
        // The paths of everything below a renamed folder change with it, so its subtree is scanned
        // at the new place.
        if (item->IsFolder()) AddScanRequest(to, true);
    }
    return status;
}

// Gives the local entry the name the service has for the item. A document under a file lock is
// renamed through the host if possible; otherwise the rename is done here.
os::EStatusCode CRegularFileSystemTraits::RenameItem(CCommandContext& context) {
    CSyncItem* item = context.Item();
    const std::string from = m_Host->Paths().Path(item);
    const std::string to = m_Host->Paths().ParentPath(item) + "/" + item->server_name();
    if (!IsPlainName(item->server_name()) || !Confined(*item, from) || !Confined(*item, to)) return os::kInvalidPath;
    // Another file at the target is never replaced; only the item's own entry under another
    // spelling (a case-insensitive volume) is.
    if (Exists(to) && !SameFile(from, to)) {
        VLOG(3, "Sync: Rename request to existing item");
        return os::kFileExistsError;
    }
    bool done = false;
    const bool top = item->IsFolder() && item->parent_id() == 0;
    // Top folders skip the lock check. For other items a lock id only says that a lock row may
    // exist, and the row's status is what counts.
    if (!top && item->has_lock_id()) {
        try {
            CFileLock lock(m_Host->Items().Connection(), item->id());
            const int32_t status = lock.status() & ~kPendingUnlockCommand;
            const bool held = (status == FILE_LOCK_LOCKED && (lock.expires() == 0 || lock.expires() > platform::UnixNow())) ||
                              lock.status() == FILE_LOCK_UNLOCKED || (lock.status() & 0x80) != 0;
            // If the host declines, done stays false and the ordinary rename below is tried.
            if (held) done = m_Host->RequestRenameLockedFile(from, to);
        } catch (const sqlite3x::database_error&) {
            // No lock row: nobody holds the document open.
        }
    }
    if (!done) {
        os::EStatusCode status = os::RenameNoOverride(from, to);
        // Renaming "report.txt" to "Report.txt" on a case-insensitive volume finds the file itself
        // at the target. RenameNoOverride then reports it as existing, and a plain rename changes
        // the spelling.
        if (status == os::kFileExistsError && SameFile(from, to)) {
            status = rename(from.c_str(), to.c_str()) == 0 ? os::kSuccess : os::StatusCodeForErrno(errno);
        }
        if (status == os::kFileExistsError) VLOG(3, "Sync: Rename request to existing item");
        if (status != os::kSuccess) return status;
    }
    // Noted for both ways of renaming. The row itself is not changed here, and IsPathValid asks
    // this list whether a rename was recorded.
    m_Host->UpdatedItems().AddItem(item->id(), item->server_name());
    return os::kSuccess;
}

// Passes a lock request to the host. Without a lock object the holder fields keep their defaults.
// The status tells whether the host accepted the request.
os::EStatusCode CRegularFileSystemTraits::LockItem(CCommandContext& context, CFileLock* lock, ELockRequestType type) {
    CSyncItem* item = context.Item();
    SLockRequest request;
    request.m_RequestType = type;
    request.m_ItemId = item->id();
    request.m_Path = m_Host->Paths().Path(item);
    if (lock) {
        request.m_Holder = lock->holder();
        request.m_HolderId = lock->holder_id();
        request.m_LockType = lock->lock_type();
        request.m_Details = lock->details();
    }
    const os::EStatusCode status = m_Host->RequestLockFile(request) ? os::kSuccess : os::kFailure;
    VLOG(4, EnumString(type) << " " << request.m_Path << ": status=" << status);
    return status;
}

// --- reverting and moving -----------------------------------------------------------------------

os::EStatusCode CRegularFileSystemTraits::RevertItem(CCommandContext& context, const std::string& folderPath) {
    // Takes the local copy out of the way first and then sets the rows back to the state of the
    // service. Given a folder path, the copy is moved there under a free name; otherwise it is
    // deleted, unless the item is AgentObsolete.
    CSyncItem* item = context.Item();
    os::EStatusCode status = os::kSuccess;
    if (!folderPath.empty()) status = MoveItem(context, folderPath, true);
    else if (item->status() != AgentObsolete) status = DeleteItem(context);
    // A copy that is missing or whose path is refused does not hold up the revert of the database.
    // Other failures leave the rows as they are, so the command can be tried again.
    if (status != os::kSuccess && status != os::kFileNotFound && status != os::kInvalidPath) return status;
    // The revert runs in one transaction, so an exception before the commit leaves no partly
    // reverted rows.
    sqlite3x::sqlite3_transaction transaction(m_Host->Items().Connection(), true);
    RevertItemOp(*item);
    transaction.commit();
    return os::kSuccess;
}

void CRegularFileSystemTraits::RevertItemOp(CSyncItem& start) { RevertToServer(m_Host->Items(), start); }

os::EStatusCode CRegularFileSystemTraits::MoveItem(CCommandContext& context, const std::string& folderPath,
                                                   bool renameAllowed) {
    // Moves the entry on disk and leaves the rows and UpdatedItems alone; RevertItem, for one,
    // follows it with its own database work.
    CSyncItem* item = context.Item();
    const std::string src = m_Host->Paths().Path(item);
    if (!Confined(*item, src)) return os::kInvalidPath;
    const std::string name = item->LocalName();
    // When the name may not change, the database is asked too, since a known item can claim the
    // name before its file is on disk. Rows that are PendingDelete or AgentObsolete no longer
    // claim it.
    if (!renameAllowed) {
        CSyncItemPtr folder = m_Host->Paths().FindItem(ITEM_TYPE_FOLDER, folderPath);
        if (folder) {
            CChangeSet same = m_Host->Items().FindItemsWithName(folder->id(), name);
            for (CSyncItem* other = same.First(); other; other = other->m_Next.Get()) {
                if (other->status() != PendingDelete && other->status() != AgentObsolete) return os::kFileExistsError;
            }
        }
    }
    const int attempts = renameAllowed ? 100 : 1;
    os::EStatusCode status = os::kFileExistsError;
    for (int i = 0; i < attempts; ++i) {
        // Numbers 0 to 49 are tried in order, the rest are drawn at random below 65536, so a
        // folder full of numbered copies does not use up all 100 attempts on neighbouring numbers.
        const int number = i < 50 ? i : static_cast<int>(m_Host->Random() % 65536);
        const std::string candidate =
            item->IsFolder() ? FolderName(name, 0, number, std::string()) : FileName(name, 0, number, std::string());
        if (!IsPlainName(candidate)) return os::kInvalidPath;
        const std::string target = folderPath + "/" + candidate;
        status = os::RenameNoOverride(src, target);
        // The rename itself finds out whether a name is taken, so no other program can slip in
        // between a check and the move. If every attempt meets an existing entry, kFileExistsError
        // is returned.
        if (status == os::kFileExistsError) continue;
        if (status == os::kSuccess) VLOG(3, "Sync moved file: " << src << " -> " << target);
        else VLOG(3, "Sync move file " << src << " failed: " << status);
        break;
    }
    return status;
}

// Deletes for good, without the project's trash that RemoveItem uses for files and without saving
// unsent entries of a folder.
os::EStatusCode CRegularFileSystemTraits::DeleteItem(CCommandContext& context) {
    CSyncItem* item = context.Item();
    const std::string path = m_Host->Paths().Path(item);
    if (!Confined(*item, path)) return os::kInvalidPath;
    os::EStatusCode status;
    if (item->IsFolder()) {
        if (item->parent_id() == 0) os::AllowDelete(path);
        status = os::RecursiveRemoveFolder(path);
    } else {
        // unlink removes a symbolic link itself and leaves its target alone.
        status = unlink(path.c_str()) == 0 ? os::kSuccess : os::StatusCodeForErrno(errno);
    }
    VLOG(3, "Sync permanently delete " << path << ": " << status);
    return status;
}

os::EStatusCode CRegularFileSystemTraits::MoveToSystemTrash(CCommandContext& context) {
    CSyncItem* item = context.Item();
    const std::string path = m_Host->Paths().Path(item);
    if (!Confined(*item, path)) return os::kInvalidPath;
    const os::EStatusCode status = os::MoveToTrash(path);
    VLOG(3, "Sync move to system trash " << path << ": " << status);
    return status;
}

// --- content ------------------------------------------------------------------------------------

EPlaceFileResult CRegularFileSystemTraits::PlaceFile(CCommandContext& context, const SContentReqType* type) {
    // Puts downloaded content from the cache in the item's place. The checks run from the database
    // to the disk, and the result tells the caller why nothing was placed: a conflict or bad path
    // means retry, an unready parent means postponed, and a missing cache file means no content.
    CSyncItem* item = context.Item();
    const std::string path = m_Host->Paths().Path(item);
    if (m_Host->Items().WaitConflictResolution(item)) {
        VLOG(4, "Sync file " << path << ": waits conflict resolution");
        return PLACE_FILE_RETRY;
    }
    CSyncItem* parent = context.LoadParent();
    // The parent folder must already be usable on disk. A ServerDirty parent passes if it is
    // flagged for a rename; one without that flag does not.
    const bool parentValid = parent && (parent->status() == InSync || parent->status() == AgentDirty ||
                                        (parent->status() == ServerDirty && parent->HasFlag(FLAG_REQ_RENAME)));
    if (!parentValid) {
        VLOG(4, "Sync file " << path << ": postponed, parent folder not valid yet (id="
                             << (parent ? parent->id() : item->parent_id()) << " status="
                             << (parent ? EnumString(parent->status()) : "none")
                             << " flags=" << (parent ? FlagsString(parent->flags()) : std::string()) << ")");
        return PLACE_FILE_POSTPONED;
    }
    // False restricts the check to the parent folders; a rename of the item itself is not looked
    // at here.
    if (!IsPathValid(context, false) || !Confined(*item, path)) {
        VLOG(4, "Sync file " << path << ": postponed, path is not valid");
        return PLACE_FILE_RETRY;
    }
    const std::string cache = m_Host->CachePath(*item, type);
    CDirectoryEntry cached;
    // The entry is read while the file is still in the cache, because its size, time and inode are
    // needed after placing.
    if (cache.empty() || cached.Load(cache) != 0) {
        VLOG(4, "Sync file " << path << ": is not in cache (" << cache << ")");
        return PLACE_FILE_NO_CONTENT;
    }
    VLOG(4, "Sync file " << path << ": found in cache (" << cache << ")");
    CProjectFolder* folder = m_Host->ProjectFolderForItem(*item);
    if (!folder) return PLACE_FILE_NO_CONTENT;
    os::CopyMetainfo(path, cache);
    const os::EStatusCode status = folder->Trash().PlaceNewContent(*item, cache);
    if (status != os::kSuccess) {
        VLOG(3, "Cannot place sync file " << path << " from cache: error " << status);
        // Not found at this point is reported as missing content, like a cache miss above. With
        // other errors the content is kept for another attempt.
        return status == os::kFileNotFound ? PLACE_FILE_NO_CONTENT : PLACE_FILE_RETRY;
    }
    item->set_mtime(static_cast<long>(cached.m_ModificationTime));
    item->set_size(cached.m_Size);
    // An inode of 0 is not stored as an id; the column is set to null instead.
    if (cached.m_Inode != 0) item->set_node_id(static_cast<long long>(cached.m_Inode));
    else item->set_node_id_null();
    item->set_watcher_id_null();
    // Records the time and size just taken from the cache entry, the same values the item now
    // carries.
    m_Host->UpdatedItems().AddItem(item->id(), item->mtime(), item->size());
    VLOG(3, "Sync file placed: " << path);
    return PLACE_FILE_DONE;
}

bool CRegularFileSystemTraits::ResolveLocally(CCommandContext& context) {
    CSyncItem* item = context.Item();
    // While a conflict on the item is open, the host is not asked for a local copy. The caller
    // gets false, just as when the host finds none.
    if (m_Host->Items().WaitConflictResolution(item)) {
        VLOG(4, "Sync file " << m_Host->Paths().Path(item) << ": waits conflict resolution");
        return false;
    }
    return m_Host->ResolveLocalCopy(*item);
}

// New content is read from the item's own place on disk. That is why SetNewContentPath has nothing
// to store.
std::string CRegularFileSystemTraits::NewContentPath(CCommandContext& context) {
    return m_Host->Paths().Path(context.Item());
}

void CRegularFileSystemTraits::SetNewContentPath(CCommandContext&, const std::string&) {}

std::string CRegularFileSystemTraits::ContentPath(CCommandContext& context, const SContentReqType* type) {
    // Request types are compared by address, so the shared REQ_TYPE_ORIGINAL constant must be
    // passed, not a copy. Other types have no file at the item's path and give an empty string.
    return type == REQ_TYPE_ORIGINAL ? m_Host->Paths().Path(context.Item()) : std::string();
}

// Asks the host to cache the item's current file. The returned map is empty because the answer
// does not come back through this call; the item's id goes along as the request id, and its time
// and size describe the state that is wanted.
TParameterMap CRegularFileSystemTraits::RequestCacheFile(CCommandContext& context) {
    CSyncItem* item = context.Item();
    SCacheRequest request;
    request.m_RequestId = item->id();
    request.m_Path = NewContentPath(context);
    request.m_ProjectId = m_Host->Paths().ProjectIdForItem(item);
    request.m_Mtime = item->mtime();
    request.m_Size = item->size();
    request.m_Virtual = false;
    m_Host->RequestCacheFile(request);
    return TParameterMap();
}

os::EStatusCode CRegularFileSystemTraits::CommitItemCached(CCommandContext&, TParameterMap&,
                                                           os::EStatusCode snapshotStatus) {
    // There is nothing further to do for a regular item, so the snapshot's status becomes the
    // status of the commit.
    return snapshotStatus;
}

os::EStatusCode CRegularFileSystemTraits::ListFolderEntries(CLinkedList<CDirectoryEntry>& entries,
                                                            const std::string& folder) {
    std::set<std::string> names;
    const os::EStatusCode status = os::ListFolderEntries(names, folder, nullptr);
    // On failure the list is returned as the caller gave it, with nothing appended.
    if (status != os::kSuccess) return status;
    for (const std::string& name : names) {
        auto* entry = new CDirectoryEntry();
        // An entry can vanish between the listing and this read. It is skipped, and it must be
        // freed here since it never reached the list.
        if (entry->Load(folder + "/" + name) != 0) {
            delete entry;
            continue;
        }
        // Set after Load so that the entry carries the bare name from the listing.
        entry->m_Name = name;
        entries.PushBack(entry);
    }
    return os::kSuccess;
}

// Walks from the item, or from its parent if checkItem is false, up to the top folder and looks
// for a rename that makes the stored path unreliable. A missing item or parent ends the walk and
// counts as valid.
bool CRegularFileSystemTraits::IsPathValid(CCommandContext& context, bool checkItem) {
    CSyncItemPtr current;
    if (checkItem) {
        current = CSyncItemPtr(context.SafeItem());
    } else if (CSyncItem* parent = context.LoadParent()) {
        current = CSyncItemPtr(parent);
    }
    std::set<long long> seen;
    while (current) {
        // Parent links read from the database may form a cycle: stop at the first repeat.
        if (!seen.insert(current->id()).second) break;
        // Both signs are needed. The flag alone means that the rename is still to be done, so the
        // old path holds. Once a rename is recorded as well, the disk may already have the new
        // name while the row has the old one.
        if (current->HasFlag(FLAG_REQ_RENAME) && m_Host->UpdatedItems().IsItemRenamed(current->id())) {
            CSyncItem* item = context.SafeItem();
            VLOG(3, "Sync: path is not valid (parent ID " << current->id() << "): " << (item ? item->Dump() : std::string()));
            return false;
        }
        if (current->parent_id() == 0) break;
        current = m_Host->Items().Load(current->parent_id());
    }
    return true;
}

// --- directory scans ----------------------------------------------------------------------------

bool CRegularFileSystemTraits::IsDirectoryScanExcluded(const std::string& path, const CDirectoryEntry& entry) {
    if (!m_Host) return true;
    // A regular file is judged by its own path. Anything else is left out only if nothing in its
    // subtree is stored, so that a folder is still entered for the sake of items deeper down.
    if (S_ISREG(entry.m_Mode)) return !m_Host->IsPathStored(path);
    return !m_Host->IsPathSubtreeStored(path);
}

void CRegularFileSystemTraits::OnDirectoryScanCompleted(CSmartPtr<CDirectoryScannerResult*> result) {
    if (!m_Host) return;
    {
        CMutexLock lock(m_ScanMutex);
        // The count before this result is compared, so the pause comes when the number waiting,
        // this one included, reaches kMaxPendingScanResults + 2. The flag keeps Pause from being
        // called again for the results that follow.
        const int before = m_PendingScanResults++;
        if (before > kMaxPendingScanResults && !m_ScannerPaused) {
            VLOG(3, "Sync pause directory scanner");
            if (CDirectoryScanner* scanner = m_Host->Scanner()) scanner->Pause();
            m_ScannerPaused = true;
        }
    }
    // Taken before posting, so the time a result waits in the queue counts towards the timeout in
    // ProcessDirectoryScan.
    const double now = platform::Clock().Now();
    m_Host->Post([this, result, now] { ProcessDirectoryScan(result, now); });
}

void CRegularFileSystemTraits::ProcessDirectoryScan(CSmartPtr<CDirectoryScannerResult*> result, double requestTime) {
    {
        // The result is counted off before anything can return early, so dropped results free
        // their place too. The scanner resumes only at zero, not just below the limit, which
        // avoids switching back and forth.
        CMutexLock lock(m_ScanMutex);
        if (m_PendingScanResults > 0) --m_PendingScanResults;
        if (m_PendingScanResults == 0 && m_ScannerPaused) {
            VLOG(3, "Sync resume directory scanner");
            if (CDirectoryScanner* scanner = m_Host->Scanner()) scanner->Resume();
            m_ScannerPaused = false;
        }
    }
    // Results that arrive after the engine stopped are dropped.
    if (!m_Host->IsStarted() || !result) return;
    try {
        if (result->m_Error == 0) {
            const double now = platform::Clock().Now();
            // A result that waited too long may no longer match the disk, so it is not applied.
            if (requestTime + kScanResultTimeout < now) {
                // Works back to the wall clock time at which the result came in, for the log: with
                // now at 500 and requestTime at 440, it is the current time less 60 seconds.
                const time_t wall = static_cast<time_t>(
                    platform::Clock().AbsoluteNow() + platform::kAbsoluteTimeIntervalSince1970 - (now - requestTime));
                struct tm local {};
                localtime_r(&wall, &local);
                char text[32];
                strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
                VLOG(1, "Directory scan result timeout: t=" << text << " p=" << result->m_Path);
                // The scan is repeated as it was asked for: a recursive one covers its subtree.
                AddScanRequest(result->m_Path, result->m_Recursive);
            } else {
                m_Host->ProcessScanResult(result);
            }
            return;
        }
        // The scan failed. A known item has its project postponed, and a top folder is also
        // reconciled, since the whole project may be affected.
        CSyncItemPtr item = m_Host->Paths().FindItem(result->m_Path);
        if (item) {
            m_Host->PostponeProject(*item);
            if (item->IsFolder() && item->parent_id() == 0) m_Host->RequestReconcile(item->id());
        } else if (CSyncRootPtr root = m_Host->Paths().FindProjectRootForPath(result->m_Path)) {
            // Reacts only if the root folder itself could not be scanned; an unknown path
            // somewhere below the root is ignored.
            if (root->path() == result->m_Path) m_Host->PostponeRoot(*root);
        }
    } catch (...) {
        // Catches everything, so no exception gets out of the posted call into the code that runs
        // it.
        m_Host->HandleException("OnDirectoryScanCompleted", std::current_exception());
    }
}

// Reads the count under the lock, as scan callbacks may change it at the same time. The value can
// be out of date once the lock is released.
int CRegularFileSystemTraits::PendingScanResults() {
    CMutexLock lock(m_ScanMutex);
    return m_PendingScanResults;
}

bool CRegularFileSystemTraits::ScannerPaused() {
    // The flag and the count change together under this mutex, so it is needed for reading as
    // well.
    CMutexLock lock(m_ScanMutex);
    return m_ScannerPaused;
}

}  // namespace velko::sync
