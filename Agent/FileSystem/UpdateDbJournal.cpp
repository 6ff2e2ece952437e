// The entry points of every local change: a folder listing, a single change, and the replay of
// the change journal after the service accepted an update. While an update is in flight the
// first two only append to the journal. Also the storage status transitions and the detection
// of renames and moves from node ids and serials.
#include <sys/stat.h>

#include <set>

#include "Agent/fsbase/DirectoryScannerResult.h"
#include "common/os/PathContainment.h"
#include "Agent/FileSystem/ServerDb.h"
#include "Agent/FileSystem/ShareDb.h"
#include "Agent/FileSystem/ShareDbFile.h"
#include "Agent/FileSystem/UpdateDbScan.h"
#include "common/base/Logger.h"
#include "common/base/SwallowedException.h"
#include "common/os/Paths.h"

namespace velko {

namespace {

// Status after a storage event, by current status 0…8.
const EUpStorageStatus kOnline[] = {UpStorageNew,         UpStorageNew,           UpStorageOnline,
                                    UpStorageBackOnline,  UpStorageBackOnline,    UpStorageOnline,
                                    UpStorageOnline,      UpStorageBackOnline,    UpStorageRenamed};
// Columns are read by slot. The first two slots share a result in every table, and slots 2, 5 and
// 6 always move together, as do 3, 4 and 7, so a storage keeps its group through any series of
// events: going offline from slot 2 and coming back gives UpStorageOnline, the same from slot 3
// gives UpStorageBackOnline.
const EUpStorageStatus kOffline[] = {UpStorageNew,         UpStorageNew,           UpStorageWentOffline,
                                     UpStorageOffline,     UpStorageOffline,       UpStorageWentOffline,
                                     UpStorageWentOffline, UpStorageOffline,       UpStorageRenamed};
// The last slot gives UpStorageRenamed here as in the other two tables, so none of the three
// events takes a storage out of that status. A new entry in the status enum needs a slot at the
// same position in each table.
const EUpStorageStatus kDeleted[] = {UpStorageNewGone,       UpStorageNewGone,        UpStorageDeletedOnline,
                                     UpStorageDeletedOffline, UpStorageDeletedOffline, UpStorageDeletedOnline,
                                     UpStorageDeletedOnline,  UpStorageDeletedOffline, UpStorageRenamed};

// Turns a listed item into the entry form that the journal replay also feeds to a scan. The path
// is the bare item name, relative to the scanned folder, and storage name and root stay unset
// because the scan already knows them. Whatever is not a directory counts as a file, a symbolic
// link included.
CJournalDb::Entry EntryOf(const CDirectoryEntry& item) {
    CJournalDb::Entry entry;
    entry.operation = (item.m_Mode & S_IFMT) == S_IFDIR ? CJournalDb::OpUpdateFolder : CJournalDb::OpUpdateFile;
    entry.path = item.m_Name;
    entry.mtime = static_cast<long>(item.m_ModificationTime);
    // A folder entry keeps the default size, since the size of a directory says nothing about its
    // content.
    if (entry.operation == CJournalDb::OpUpdateFile) entry.size = item.m_Size;
    entry.serial = CSerial(item.m_Inode);
    return entry;
}

// Adds to the target and leaves the source as it is; callers empty the source afterwards through
// ClearScanContext.
void HandOn(const CScanRequest& from, CScanRequest& to) {
    for (const std::string& path : from.Nonrecursive()) to.AddNonrecursive(path);
    for (const std::string& path : from.Recursive()) to.AddRecursive(path);
}

}  // namespace

// --- memory that a rolled-back transaction must not leave changed -----------------------------

struct CUpdateDb::SMemory {
    // Holds the shared pointers, while storageValues holds copies of the records behind them in
    // the same order. Both are needed: the pointers alone would show the changed values after a
    // rollback.
    std::vector<UpStoragePtr> storages;
    std::vector<UpStorage> storageValues;
    int32_t renameCounter = 0;
    CObsoleteServerIds<const void*> obsoleteNodeIds;
    CObsoleteServerIds<long long> obsoleteSerials;
    CScanRequest scanRequest;
    bool nodeIdsSeen = false;
};

// Taken before the transaction opens, so the snapshot matches what the database holds after a
// rollback. A member that a transaction can change must be added here, in SMemory and in
// RestoreMemory together.
std::unique_ptr<CUpdateDb::SMemory> CUpdateDb::SaveMemory() {
    auto memory = std::make_unique<SMemory>();
    memory->storages = m_Storages;
    for (const UpStoragePtr& storage : m_Storages) memory->storageValues.push_back(*storage);
    memory->renameCounter = m_RenameCounter;
    memory->obsoleteNodeIds = m_ObsoleteNodeIds;
    memory->obsoleteSerials = m_ObsoleteSerials;
    memory->scanRequest = m_ScanRequest;
    memory->nodeIdsSeen = m_NodeIdsSeen;
    return memory;
}

// Must run after the transaction object has gone out of scope, as it does in the callers' catch
// blocks: clearing the caches earlier would let a read fill them again with rows about to be
// rolled back.
void CUpdateDb::RestoreMemory(SMemory& memory) {
    // Storage records are shared with callers: their values go back in place.
    for (size_t i = 0; i < memory.storages.size(); ++i) *memory.storages[i] = memory.storageValues[i];
    // Also drops storages that were added to the list since the snapshot.
    m_Storages = memory.storages;
    m_RenameCounter = memory.renameCounter;
    m_ObsoleteNodeIds = memory.obsoleteNodeIds;
    m_ObsoleteSerials = memory.obsoleteSerials;
    m_ScanRequest = memory.scanRequest;
    m_NodeIdsSeen = memory.nodeIdsSeen;
    // Cached records may carry rows or values the rollback took back.
    m_FolderCache.Clear();
    m_FileCache.Clear();
    m_ShareDb.ServerDb().ClearFolderCache();
    m_ShareDb.ServerDb().ClearFileCache();
    ClearScanContext();
}

// Resets what belongs to one scan. m_ScanRequest is left alone on purpose, as it carries rescans
// from one call to the next.
void CUpdateDb::ClearScanContext() {
    m_ScanStorageName.clear();
    m_ScanStorageRoot.clear();
    m_ScanRecursive = false;
    m_ScanContextRequest.Clear();
}

// --- folder scans -----------------------------------------------------------------------------

template <class Feed>
bool CUpdateDb::ApplyScan(const std::string& path, const CNodeStoragePtr& serverStorage, const UpStoragePtr& storage,
                          Feed&& feed) {
    // The service's folder for this local path: inside a folder renamed while pending it still
    // has its old name there, and the listing must be compared with what it holds.
    CNodeFolderPtr serverFolder;
    // Without a local storage record there can be no pending rename to translate, so the path is
    // looked up directly.
    if (serverStorage)
        serverFolder = storage ? GetServerFolder(serverStorage, storage, path)
                               : m_ShareDb.ServerDb().GetFolder(serverStorage, path);
    UpFolderPtr folder = storage ? GetFolder(storage, path) : nullptr;
    if (!serverFolder && !folder) {
        VLOG(4, "Ignored scan, parent folder not in share db: " << path);
        // Listed before its parent's listing made it known (a folder renamed and changed at once,
        // reported child first): tried again after the next commit instead of being lost.
        if (!m_ScanStorageRoot.empty() && path != m_ScanStorageRoot && StartsWithPath(path, m_ScanStorageRoot))
            m_ScanRequest.AddNonrecursive(path);
        return false;
    }
    // One of the two folders may be null here, but not both: a folder may be known to the service
    // alone or still be pending alone.
    CScan scan(path, m_ShareDb, serverStorage, serverFolder, storage, folder);
    scan.ApplyInParts();
    // The order is fixed: the feed runs between InitBegin and InitEnd, and UpScan compares once
    // the list is complete. The feed has to deliver the whole listing, because a known name that
    // was not fed reads as deleted.
    scan.InitBegin();
    feed(scan);
    scan.InitEnd();
    UpScan(scan);
    return true;
}

// Applies one folder listing, or journals it while an update is in flight. A queued rescan of the
// same path is answered by this listing and leaves the queue; it goes back if the listing could
// not be journalled or broke off.
void CUpdateDb::Proc(const std::string& storageName, const std::string& storageRoot, CDirectoryScannerResult& result,
                     CScanRequest* request) {
    // Checked before the queue is touched, so a listing that failed from the start keeps its
    // queued rescan.
    if (result.m_Error != 0) return;
    const bool wasQueued = m_ScanRequest.Nonrecursive().count(result.m_Path) != 0;
    m_ScanRequest.RemoveNonrecursive(result.m_Path);
    if (m_ShareDb.UpdateInFlight()) {
        // A path that was not queued before is not queued now either; wasQueued has to be read
        // before the removal above.
        if (!m_Journal.Append(storageName, storageRoot, result) && wasQueued)
            m_ScanRequest.AddNonrecursive(result.m_Path);
        return;
    }
    ClearScanContext();
    SetScanContext(storageName, storageRoot, result.m_Recursive);
    // The snapshot is taken after the path has left m_ScanRequest, so restoring it does not bring
    // the path back.
    std::unique_ptr<SMemory> memory = SaveMemory();
    bool listed = true;
    try {
        CSqliteTransaction transaction(m_Connection);
        // Either storage may be null here; a listing does not create a storage record, whereas
        // single changes and the replay go through CreateStorage.
        CNodeStoragePtr serverStorage = m_ShareDb.ServerDb().GetStorageByName(storageName);
        UpStoragePtr storage = GetStorageByName(storageName);
        // The inner result tells whether the listing ran to its end, the outer one whether the
        // folder was known. If the folder is unknown the feed never runs and listed stays true.
        const bool applied = ApplyScan(result.m_Path, serverStorage, storage, [&](CScan& scan) {
            listed = result.ForEachEntry([&](CDirectoryEntry* item) {
                // The skip test comes first and works on the raw item, so an unchanged one costs
                // no journal entry.
                if (!scan.InitSkipUnchanged(*item, m_NodeIdsSeen)) scan.InitAdd(EntryOf(*item), m_NodeIdsSeen);
            });
        });
        // A listing that broke off part-way would read as deleted entries: nothing of it stays.
        if (applied && listed) transaction.Commit();
    } catch (...) {
        // The transaction was destroyed while the exception unwound, so the database is already
        // back at its old state and memory now follows it.
        LogCurrentException("Update db: memory restored; passing on", 4);
        RestoreMemory(*memory);
        throw;
    }
    // A broken listing raises no exception, yet UpScan has already run on the partial list and
    // changed records in memory. They need the same restore as after a throw.
    if (!listed) {
        VLOG(3, "Listing of " << result.m_Path << " broke off (" << result.m_Error << "), nothing recorded");
        RestoreMemory(*memory);
        // Added by hand because the restored m_ScanRequest was saved without this path.
        if (wasQueued) m_ScanRequest.AddNonrecursive(result.m_Path);
        return;
    }
    // An unknown folder also gets here, with nothing committed. Memory is deliberately not
    // restored for it, as that would lose the retry that ApplyScan has just put into
    // m_ScanRequest.
    HandOn(m_ScanContextRequest, request ? *request : m_ScanRequest);
    ClearScanContext();
}

// --- the changed files of a folder -----------------------------------------------------------

bool CUpdateDb::FilesAloneAreExact(const CNodeStoragePtr& serverStorage, const UpStoragePtr& storage,
                                   const CNodeFolderPtr& serverFolder, const UpFolderPtr& folder,
                                   const std::string& path, const std::vector<std::string>& names) {
    // Unknown: the listing drops it and asks for it again after the next commit.
    if (!serverFolder && !folder) return false;
    // Inside a folder renamed while pending the service's names are not the local ones.
    if (serverStorage && storage) {
        // Compares the plain lookup with the rename-aware one the caller made. If the plain path
        // leads to id 7 but the translated one to id 5, a pending rename lies in between and the
        // full listing is needed. Missing on both sides gives 0 and 0, which counts as equal.
        CNodeFolderPtr direct = m_ShareDb.ServerDb().GetFolder(serverStorage, path);
        if ((direct ? direct->id : 0) != (serverFolder ? serverFolder->id : 0)) return false;
    }
    if (folder && (folder->state == UpNodeStateObsolete || folder->rfrom || !folder->nameOnServer.empty()))
        return false;
    for (const std::string& name : names) {
        // A folder at the name (on the service or pending) is the listing's to reconcile.
        if (serverFolder && m_ShareDb.ServerDb().GetFolder(serverFolder, name)) return false;
        // Without a pending folder row there are no pending children that could conflict; the
        // service check above is enough.
        if (!folder) continue;
        if (GetFolder(folder, name)) return false;
        // Rows a pending rename ties to another name are rebuilt together, by the listing.
        UpFilePtr file = GetFile(folder, name);
        if (file && (file->rfrom || file->exist || !file->nameOnServer.empty())) return false;
        if (GetRtoFile(folder, name)) return false;
    }
    return true;
}

// Records named files of one folder without a full listing. False means that nothing was recorded
// and the caller has to list the folder instead; it is a normal answer, not an error. Failures of
// the database come out as exceptions, after memory has been restored.
bool CUpdateDb::ProcFiles(const std::string& storageName, const std::string& storageRoot, const std::string& path,
                          const std::vector<SChangedFile>& files) {
    // The rows of an update in flight must stay as sent; the journal takes whole listings, whose
    // replay is exact.
    if (m_ShareDb.UpdateInFlight()) return false;
    std::vector<std::string> names;
    std::set<std::string> distinct;
    for (const SChangedFile& file : files) {
        // Names must be direct children of the folder, so a separator or a dot name is refused for
        // the whole batch rather than skipped.
        if (file.name.empty() || file.name == "." || file.name == ".." || file.name.find('/') != std::string::npos)
            return false;
        // Two items with the same name could disagree on whether the file is present, and a full
        // listing settles that.
        if (!distinct.insert(file.name).second) return false;
        names.push_back(file.name);
    }
    // An empty batch succeeds without opening a transaction, but during an update in flight it has
    // already been answered with false above.
    if (names.empty()) return true;
    ClearScanContext();
    SetScanContext(storageName, storageRoot, false);
    std::unique_ptr<SMemory> memory = SaveMemory();
    bool applied = false;
    try {
        CSqliteTransaction transaction(m_Connection);
        CNodeStoragePtr serverStorage = m_ShareDb.ServerDb().GetStorageByName(storageName);
        UpStoragePtr storage = GetStorageByName(storageName);
        CNodeFolderPtr serverFolder;
        if (serverStorage)
            serverFolder = storage ? GetServerFolder(serverStorage, storage, path)
                                   : m_ShareDb.ServerDb().GetFolder(serverStorage, path);
        UpFolderPtr folder = storage ? GetFolder(storage, path) : nullptr;
        if (FilesAloneAreExact(serverStorage, storage, serverFolder, folder, path, names)) {
            CScan scan(path, m_ShareDb, serverStorage, serverFolder, storage, folder);
            scan.ApplyInParts();
            // Limits the comparison to the given names, so the other files of the folder do not
            // read as deleted. With a, b and c known, names a and b, and b not present: a is
            // updated, b is recorded as deleted and c stays untouched.
            scan.RestrictTo(names);
            scan.InitBegin();
            for (const SChangedFile& file : files) {
                // An absent file is left out of the feed while its name remains in the
                // restriction; that combination is what marks it as deleted.
                if (!file.present) continue;
                CJournalDb::Entry entry;
                entry.operation = CJournalDb::OpUpdateFile;
                entry.path = file.name;
                entry.mtime = static_cast<long>(file.mtime);
                entry.size = file.size;
                entry.serial = CSerial(file.inode);
                scan.InitAdd(std::move(entry), m_NodeIdsSeen);
            }
            scan.InitEnd();
            UpScan(scan);
            transaction.Commit();
            applied = true;
        }
    } catch (...) {
        LogCurrentException("Update db: memory restored; passing on", 4);
        RestoreMemory(*memory);
        throw;
    }
    // Nothing was committed and the checks only looked records up, so the context is reset but
    // memory needs no restore.
    if (!applied) {
        ClearScanContext();
        return false;
    }
    HandOn(m_ScanContextRequest, m_ScanRequest);
    ClearScanContext();
    return true;
}

// --- single changes ---------------------------------------------------------------------------

void CUpdateDb::Proc(const CJournalDb::Entry& entry) {
    // Rows already sent must not change until the service has answered. The journalled entry
    // reaches ApplyEntry later through ProcJournal, so both ways end in the same code.
    if (m_ShareDb.UpdateInFlight()) {
        m_Journal.Append(entry);
        return;
    }
    ApplyEntry(entry);
}

// Shared by direct changes and the replay. The storage record is obtained first because the
// handlers below work on it without testing for null.
void CUpdateDb::ApplyEntry(const CJournalDb::Entry& entry) {
    CNodeStoragePtr serverStorage = m_ShareDb.ServerDb().GetStorageByName(entry.storageName);
    UpStoragePtr storage = CreateStorage(entry.storageName, entry.storageRoot, serverStorage);
    CHECK_LOGIC(storage);
    switch (entry.operation) {
        case CJournalDb::OpUpdateFile: {
            // Stays set for later scans, which receive it with their items; within this code it is
            // taken back only by RestoreMemory.
            if (entry.nodeId) m_NodeIdsSeen = true;
            UpFilePtr file;
            CNodeFilePtr serverFile;
            // True means the entry was fully handled as a rename. False leaves an ordinary update
            // to do, with file set if the row found by id already lies at this path, and null
            // after a move or when nothing matched.
            if (CheckFileUpdateOnRename(entry, storage, serverStorage, file, serverFile)) return;
            NotifyFileUpdated(entry, storage, serverStorage, file);
            break;
        }
        case CJournalDb::OpUpdateFolder: {
            if (entry.nodeId) m_NodeIdsSeen = true;
            UpFolderPtr folder;
            CNodeFolderPtr serverFolder;
            if (CheckFolderUpdateOnRename(entry, storage, serverStorage, folder, serverFolder)) return;
            NotifyFolderUpdated(entry, storage, serverStorage, folder);
            break;
        }
        case CJournalDb::OpRenameFile: NotifyFileRenamed(entry, storage, serverStorage); break;
        case CJournalDb::OpRenameFolder: NotifyFolderRenamed(entry, storage, serverStorage); break;
        // This kind does not say whether a file or a folder was renamed; NotifyRename finds out
        // from the known records.
        case CJournalDb::OpRename: NotifyRename(entry, storage, serverStorage); break;
        case CJournalDb::OpDelete:
        case CJournalDb::OpDeleteFile:
        // The three kinds share one handler, which decides between file and folder by what is
        // recorded, not by the operation.
        case CJournalDb::OpDeleteFolder: NotifyDelete(entry, storage, serverStorage); break;
        // For this operation the entry's mtime is that of the storage's root folder, with 0 for
        // unknown.
        case CJournalDb::OpStorageOnline: NotifyStorageOnline(storage, entry.mtime); break;
        case CJournalDb::OpStorageOffline: NotifyStorageOffline(storage); break;
        case CJournalDb::OpStorageDeleted: NotifyStorageDeleted(storage); break;
        case CJournalDb::OpStorageVolumeRenamed: NotifyStorageRenamed(storage, entry.newName); break;
        default: break;  // scan group marks: only the replay reads them
    }
}

// --- the replay -------------------------------------------------------------------------------

void CUpdateDb::ProcJournal(CScanRequest* request) {
    if (m_Journal.Size() == 0) return;
    std::unique_ptr<SMemory> memory = SaveMemory();
    try {
        CSqliteTransaction transaction(m_Connection);
        ClearScanContext();
        {
            // Reader and statement live in this inner block so that both are closed before the
            // journal is cleared and the transaction commits.
            std::unique_ptr<sqlite3x::sqlite3_command> holder;
            sqlite3x::sqlite3_reader reader = m_Journal.SelectAll(holder);
            CJournalDb::Entry entry;
            // The loop reads one entry ahead: entry is the next one to handle as long as have is
            // true. The feed below advances the same two variables.
            bool have = m_Journal.GetNext(reader, entry);
            while (have) {
                // The rescans keep accumulating over the whole replay; the rest is per entry.
                m_ScanStorageName.clear();
                m_ScanStorageRoot.clear();
                m_ScanRecursive = false;
                // Single changes go through the same path as direct ones. An end mark without a
                // beginning also lands here and is ignored by ApplyEntry.
                if (entry.operation != CJournalDb::OpFolderScanBegin) {
                    ApplyEntry(entry);
                    have = m_Journal.GetNext(reader, entry);
                    continue;
                }
                CNodeStoragePtr serverStorage = m_ShareDb.ServerDb().GetStorageByName(entry.storageName);
                UpStoragePtr storage = CreateStorage(entry.storageName, entry.storageRoot, serverStorage);
                CHECK_LOGIC(storage);
                // Copied because the feed overwrites entry while it reads the items of the group.
                const std::string path = entry.path;
                // The listing about to be replayed answers earlier requests for this folder in all
                // three places. Entries later in the journal can still ask for it again.
                m_ScanContextRequest.RemoveNonrecursive(path);
                m_ScanRequest.RemoveNonrecursive(path);
                if (request) request->RemoveNonrecursive(path);
                SetScanContext(entry.storageName, entry.storageRoot, false);
                // A group without its end runs to the end of the journal.
                auto feed = [&](CScan& scan) {
                    // Stops at the end mark with have true, or at the end of the journal with have
                    // false. The short circuit keeps a stale entry from being examined after the
                    // last read.
                    while ((have = m_Journal.GetNext(reader, entry)) && entry.operation != CJournalDb::OpFolderScanEnd)
                        scan.InitAdd(entry, m_NodeIdsSeen);
                };
                if (!ApplyScan(path, serverStorage, storage, feed)) {
                    // Dropped as the direct application drops it; its items are skipped all the same.
                    CScan skipped(path, m_ShareDb, nullptr, nullptr, nullptr, nullptr);
                    // Reading on is what matters: the items left in the reader would otherwise be
                    // taken by the outer loop as single changes. The scan itself is discarded
                    // without UpScan.
                    feed(skipped);
                }
                // Steps over the end mark; after the end of the journal there is nothing more to
                // read.
                if (have) have = m_Journal.GetNext(reader, entry);
            }
        }
        // Emptied in the same transaction: replayed entries never come back, and a failed replay
        // keeps every one of them.
        m_Journal.Clear();
        transaction.Commit();
    } catch (...) {
        LogCurrentException("Update db: memory restored; passing on", 4);
        RestoreMemory(*memory);
        throw;
    }
    if (request) HandOn(m_ScanContextRequest, *request);
    ClearScanContext();
}

// --- storages ---------------------------------------------------------------------------------

void CUpdateDb::ApplyStorageColumn(const UpStoragePtr& storage, const EUpStorageStatus* column) {
    // The status serves as an index into the nine slots, so a value outside the known range leaves
    // the storage untouched. A status that maps to itself is not written.
    const int current = storage->status;
    if (current < 0 || current > UpStorageRenamed) return;
    if (column[current] == storage->status) return;
    storage->status = column[current];
    DbWrite(storage);
}

void CUpdateDb::NotifyStorageOnline(const UpStoragePtr& storage, long rootMtime) {
    ApplyStorageColumn(storage, kOnline);
    // Zero means that the caller has no modification time, as in a rename back to the original
    // root, and the stored one is kept.
    if (rootMtime != 0) {
        if (UpFolderPtr root = GetFolder(storage, storage->root)) {
            root->mtime = rootMtime;
            DbWrite(root);
        }
    }
    // Written even if the status did not change: on a rename back, newRoot was cleared just before
    // this call and has to be stored too.
    DbWrite(storage);
}

void CUpdateDb::NotifyStorageOffline(const UpStoragePtr& storage) {
    storage->newRoot.clear();
    ApplyStorageColumn(storage, kOffline);
}

void CUpdateDb::NotifyStorageDeleted(const UpStoragePtr& storage) { ApplyStorageColumn(storage, kDeleted); }

void CUpdateDb::NotifyStorageRenamed(const UpStoragePtr& storage, const std::string& newRoot) {
    if (newRoot == storage->root) {
        VLOG(4, "Storage rename back to original " << storage->newRoot << " -> " << newRoot);
        storage->newRoot.clear();
        NotifyStorageOnline(storage, 0);
        return;
    }
    // The root field keeps the old location, since comparing against it is how a later rename back
    // is recognised.
    storage->newRoot = newRoot;
    if (storage->status == UpStorageNew) {
        storage->status = UpStorageNewGone;
        DbWrite(storage);
    } else if (storage->status >= UpStorageOnline && storage->status <= UpStorageDeletedOffline) {
        VLOG(4, "Storage renamed " << storage->root << " -> " << newRoot);
        storage->status = UpStorageRenamed;
        DbWrite(storage);
    }
}

// --- renames and moves ------------------------------------------------------------------------

bool CUpdateDb::CheckFileUpdateOnRename(const CJournalDb::Entry& entry, const UpStoragePtr& storage,
                                        const CNodeStoragePtr& serverStorage, UpFilePtr& file,
                                        CNodeFilePtr& serverFile) {
    // Detects that an updated path is a known file under a new name. Both outputs must come in
    // null, because a leftover value would pass for a match. Returns true if the entry was used up
    // as a rename, false if the caller still has to record the update.
    CHECK_LOGIC(!file && !serverFile);
    // The node id takes precedence: if it is set but matches nothing, the serial is not tried.
    if (entry.nodeId) {
        file = GetFileByNodeId(storage, entry.nodeId);
        // The service's record is consulted only without a pending row, since the pending row
        // holds the newer local state.
        if (!file && serverStorage) serverFile = GetServerFileByNodeId(serverStorage, storage, entry.nodeId);
    } else if (!entry.serial.IsNull()) {
        file = GetFileBySerial(storage, entry.serial);
        if (!file && serverStorage) serverFile = GetServerFileBySerial(serverStorage, storage, entry.serial);
    } else {
        return false;
    }
    if (!file && !serverFile) return false;
    const std::string foundPath = file ? file->path : serverFile->path;
    if (foundPath == entry.path) return false;
    // The first name still stands as the same file: the new name is another link to it (a hard
    // link shares the id and the serial), not a move.
    struct stat st;
    // If a has inode 42 and b arrives with serial 42, then a still at 42 makes b a second link,
    // while a missing or holding another inode makes it a rename or move. Using lstat examines the
    // name itself and does not follow a symbolic link.
    if (!entry.serial.IsNull() && ::lstat(foundPath.c_str(), &st) == 0 &&
        static_cast<uint64_t>(st.st_ino) == entry.serial.Value()) {
        // Cleared so that the caller records the new path as a file of its own instead of updating
        // the row of the first link.
        file = nullptr;
        serverFile = nullptr;
        return false;
    }
    std::string foundParent, foundName, parent, name;
    if (!SplitPath(foundPath, foundParent, foundName) || !SplitPath(entry.path, parent, name)) return false;
    if (foundParent == parent) {
        // Same parent, so this is a plain rename. Rename entries carry the parent in path and bare
        // names beside it: /s/d/a updated as /s/d/b becomes path /s/d, oldName a, newName b.
        CJournalDb::Entry rename = entry;
        rename.path = parent;
        rename.oldName = foundName;
        rename.newName = name;
        NotifyFileRenamed(rename, storage, serverStorage);
        return true;
    }
    // A different parent is handled as a deletion at the old place followed by an update at the
    // new one. The old row gives up its identity first, so that it no longer claims the id and
    // serial the new path is about to carry.
    if (file && serverStorage) DropIdentity(*file, serverStorage->id);
    // The match came from the service, but a pending row may exist at that path without the id,
    // and the deletion has to take it into account.
    if (!file && serverFile) file = GetFile(storage, serverFile->path);
    NotifyFileDeleted(foundPath, storage, serverStorage, file, serverFile);
    // The old records must not reach the caller, which would otherwise apply the update to the row
    // just deleted.
    file = nullptr;
    serverFile = nullptr;
    return false;
}

bool CUpdateDb::CheckFolderUpdateOnRename(const CJournalDb::Entry& entry, const UpStoragePtr& storage,
                                          const CNodeStoragePtr& serverStorage, UpFolderPtr& folder,
                                          CNodeFolderPtr& serverFolder) {
    // Works like the file check, with the same outputs and return value, but without the link
    // test: directories normally have no second hard link, so a match at another path means a
    // rename or move.
    CHECK_LOGIC(!folder && !serverFolder);
    if (entry.nodeId) {
        folder = GetFolderByNodeId(storage, entry.nodeId);
        if (!folder && serverStorage) serverFolder = GetServerFolderByNodeId(serverStorage, storage, entry.nodeId);
    } else if (!entry.serial.IsNull()) {
        folder = GetFolderBySerial(storage, entry.serial);
        if (!folder && serverStorage) serverFolder = GetServerFolderBySerial(serverStorage, storage, entry.serial);
    } else {
        return false;
    }
    if (!folder && !serverFolder) return false;
    const std::string foundPath = folder ? folder->path : serverFolder->path;
    if (foundPath == entry.path) return false;
    std::string foundParent, foundName, parent, name;
    if (!SplitPath(foundPath, foundParent, foundName) || !SplitPath(entry.path, parent, name)) return false;
    if (foundParent == parent) {
        CJournalDb::Entry rename = entry;
        rename.path = parent;
        rename.oldName = foundName;
        rename.newName = name;
        NotifyFolderRenamed(rename, storage, serverStorage);
        return true;
    }
    // As for files, identity is released before the old folder is deleted, and the caller then
    // records the folder at its new path.
    if (folder && serverStorage) DropIdentity(*folder, serverStorage->id);
    if (!folder && serverFolder) folder = GetFolder(storage, serverFolder->path);
    NotifyFolderDeleted(foundPath, storage, serverStorage, folder, serverFolder);
    folder = nullptr;
    serverFolder = nullptr;
    return false;
}

void CUpdateDb::NotifyRename(const CJournalDb::Entry& entry, const UpStoragePtr& storage,
                             const CNodeStoragePtr& serverStorage) {
    // The entry's path is the parent folder, and both names are joined to it.
    const std::string oldPath = CreatePath(entry.path, entry.oldName);
    const std::string newPath = CreatePath(entry.path, entry.newName);
    UpFilePtr oldFile = GetFile(storage, oldPath);
    UpFilePtr newFile = GetFile(storage, newPath);
    CNodeFilePtr oldServerFile = serverStorage ? GetServerFile(serverStorage, storage, oldPath) : nullptr;
    CNodeFilePtr newServerFile = serverStorage ? GetServerFile(serverStorage, storage, newPath) : nullptr;
    // Files are tried before folders, and one known record under either name, local or on the
    // service, settles the kind.
    if (oldFile || newFile || oldServerFile || newServerFile) {
        // A file renamed to a name outside the configured set leaves the share, so the old name is
        // recorded as deleted. If only the new name was known, nothing is done.
        if (m_ShareDb.IsFileConfiguredForStorage(newPath))
            NotifyFileRenamed(entry, storage, serverStorage);
        else if (oldFile || oldServerFile)
            NotifyFileDeleted(oldPath, storage, serverStorage, oldFile, oldServerFile);
        return;
    }
    UpFolderPtr oldFolder = GetFolder(storage, oldPath);
    UpFolderPtr newFolder = GetFolder(storage, newPath);
    CNodeFolderPtr oldServerFolder = serverStorage ? GetServerFolder(serverStorage, storage, oldPath) : nullptr;
    CNodeFolderPtr newServerFolder = serverStorage ? GetServerFolder(serverStorage, storage, newPath) : nullptr;
    // Neither name is known as a file or folder, so there is nothing to rename.
    if (!oldFolder && !newFolder && !oldServerFolder && !newServerFolder) return;
    if (m_ShareDb.IsDirConfiguredForStorage(newPath)) {
        NotifyFolderRenamed(entry, storage, serverStorage);
        return;
    }
    // The removal is expressed by a pending row marked obsolete, so a folder without such a row
    // gets one first.
    if (!oldFolder) oldFolder = CreateFolder(serverStorage, storage, oldPath, 0, nullptr, entry.serial);
    oldFolder->state = UpNodeStateObsolete;
    DropIdentity(*oldFolder, serverStorage ? serverStorage->id : 0);
    DbWrite(oldFolder);
}

void CUpdateDb::NotifyDelete(const CJournalDb::Entry& entry, const UpStoragePtr& storage,
                             const CNodeStoragePtr& serverStorage) {
    // The entry names its target by path or, if the path is empty, by node id. In the second case
    // the path is first derived from the record found, and the rest then works by path.
    std::string path = entry.path;
    UpFilePtr file;
    CNodeFilePtr serverFile;
    if (path.empty()) {
        // Known only by its node id; no node id names nothing (0 would match every unknown one).
        if (entry.nodeId) file = GetFileByNodeId(storage, entry.nodeId);
        if (serverStorage) {
            serverFile = file ? GetServerFile(serverStorage, storage, file->path)
                              : GetServerFileByNodeId(serverStorage, storage, entry.nodeId);
        }
        path = file ? file->path : serverFile ? serverFile->path : std::string();
    }
    if (!path.empty()) {
        // Looked up again by path, so that the local and the service record handed on belong to
        // the same place.
        file = GetFile(storage, path);
        serverFile = serverStorage ? GetServerFile(serverStorage, storage, path) : nullptr;
    }
    if (file || serverFile) {
        NotifyFileDeleted(path, storage, serverStorage, file, serverFile);
        return;
    }
    UpFolderPtr folder;
    CNodeFolderPtr serverFolder;
    // Still empty means that no file matched the node id, so the same search is made among
    // folders.
    if (path.empty()) {
        if (entry.nodeId) folder = GetFolderByNodeId(storage, entry.nodeId);
        if (serverStorage) {
            serverFolder = folder ? GetServerFolder(serverStorage, storage, folder->path)
                                  : GetServerFolderByNodeId(serverStorage, storage, entry.nodeId);
        }
        path = folder ? folder->path : serverFolder ? serverFolder->path : std::string();
    } else {
        folder = GetFolder(storage, path);
        serverFolder = serverStorage ? GetServerFolder(serverStorage, storage, path) : nullptr;
    }
    // If nothing is recorded under the path or id, the deletion has no effect.
    if (folder || serverFolder) NotifyFolderDeleted(path, storage, serverStorage, folder, serverFolder);
}

}  // namespace velko
