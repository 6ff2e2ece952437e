/*
 * Keeps the set of shared folders in step with the backup selection and carries their inventory
 * through its stages: pending tables, the document sent to the service, and the mirror of what the
 * service accepted. ReconcileShares creates and retires storages, GenerateXml writes a document,
 * and SetSequence commits the accepted content and then replays the journal of changes recorded
 * meanwhile. StartDb has to succeed before any of this does work; without a database the methods
 * return a neutral answer. Where both locks are needed, m_Mutex is taken before the database's
 * mutex, and methods holding m_Mutex call others that lock it again. Most database exceptions end
 * in HandleDbException, which decides whether the worker goes on.
 */
#include "Agent/FileSystem/ShareStorage.h"

#include <cerrno>
#include <cstring>
#include <vector>

#include "Agent/FileSystem/DoghouseDb.h"
#include "Agent/FileSystem/FilesystemWatcher.h"
#include "Agent/FileSystem/ServerDb.h"
#include "Agent/FileSystem/ShareInfoDocument.h"
#include "Agent/FileSystem/UpdateDb.h"
#include "common/base/Logger.h"
#include "common/base/SwallowedException.h"
#include "common/config/Configuration.h"
#include "common/config/ConfigurationNotifications.h"
#include "common/os/Files.h"
#include "common/os/Paths.h"
#include "common/text/Strings.h"

namespace velko {

namespace {

const char* const kShareStorageSource = "Agent/FileSystem/ShareStorage.cpp";

// Seconds with microseconds, for the generation's timing lines.
double Seconds(platform::IClock& clock) { return clock.Now(); }

}  // namespace

// m_Filters is non-null from the start, and SetFilterList keeps it so, because GenerateXml and the
// log line there use it without a check.
CShareStorage::CShareStorage(CConfiguration* configuration)
    : m_Configuration(configuration), m_Filters(new CShareInfoFilterList()) {}

CShareStorage::~CShareStorage() {
    CMutexLock lock(m_Mutex);
    // The watcher is not told: it is halted or gone by now.
    m_Storages.clear();
    // Each storage was built on *m_Db, so the database is halted and freed only after the storages
    // are gone.
    if (m_Db) {
        m_Db->Halt();
        m_Db.reset();
    }
}

// Rethrows the exception being handled in order to sort it by type, so it may only be called from
// inside a catch block; elsewhere the bare throw would terminate the process. The callers still
// hold m_Mutex here, while their database lock, taken inside the try block, is already released.
// Database and update-logic errors are recorded in m_Db, anything else is only logged. Every case
// except a full disk goes on to stop the worker's loop, provided this runs on the worker's thread.
void CShareStorage::HandleDbException(int line) {
    const std::string location = std::string("(") + kShareStorageSource + ":" + std::to_string(line) + ")";
    try {
        throw;
    } catch (const DbError& e) {
        VLOG(1, "DbError: " << location << ":" << e.what());
        if (m_Db) m_Db->SetDbError(e);
    } catch (const sqlite3x::database_error& e) {
        if (m_Db && m_Db->IsDiskFull(e)) {
            // Not damage: the owner retries when space returns; the worker keeps running.
            VLOG(2, "database_error: " << location << ": [" << e.code() << "] " << e.what());
            m_Db->SetDbError(e);
            return;
        }
        VLOG(1, "database_error: " << location << ": [" << e.code() << "] " << e.what());
        if (m_Db) m_Db->SetDbError(e);
    } catch (const UpdateLogicException& e) {
        VLOG(1, "UpdateDbException: " << location << ":" << e.what());
        if (m_Db) m_Db->SetDbError(e);
    } catch (const std::exception& e) {
        VLOG(1, "unknown exception: " << location << ": " << e.what());
    } catch (...) {
        VLOG(1, "unknown exception: " << location << ": " << CaughtException());
    }
    // Only the worker's own loop: the main thread and the upload threads keep running.
    if (m_WorkerLoop && m_WorkerLoop->BelongsToCurrentThread()) m_WorkerLoop->Stop();
}

// A null watcher is tolerated: RemoveStorage and LoadAllStorages then skip their notifications,
// and IsInitialScanCompleted answers true.
void CShareStorage::InitWithWatcher(CFilesystemWatcher* watcher) {
    CMutexLock lock(m_Mutex);
    m_Watcher = watcher;
}

// Null stands for no filters and is replaced by a fresh list.
void CShareStorage::SetFilterList(const CSmartPtr<CShareInfoFilterList*>& filters) {
    CMutexLock lock(m_Mutex);
    m_Filters = filters ? filters : CSmartPtr<CShareInfoFilterList*>(new CShareInfoFilterList());
    VLOG(4, "Share info filter changed: " << m_Filters->Dump());
}

CSmartPtr<CShareInfoFilterList*> CShareStorage::FilterList() {
    CMutexLock lock(m_Mutex);
    return m_Filters;
}

// Rules that arrive while no database is open are dropped here, not kept for the next StartDb.
void CShareStorage::ApplyDoghouseRules(const std::vector<std::map<std::string, std::string>>& rules) {
    CMutexLock lock(m_Mutex);
    if (!m_Db) return;
    try {
        m_Db->DoghouseDb().NotifyDoghouseRulesReceived(rules);
    } catch (...) {
        HandleDbException(__LINE__);
    }
}

void CShareStorage::SetWorkerLoop(platform::CEventLoop* loop) {
    CMutexLock lock(m_Mutex);
    m_WorkerLoop = loop;
    for (auto& [root, storage] : m_Storages) storage->SetWorkerLoop(loop);
}

// Can be called again while a database is open: the old storages and database are taken down
// before the new one is built. If the parent folder cannot be created, it returns before that
// point and the running database stays as it was.
bool CShareStorage::StartDb(const std::string& path, CConfiguration* configuration) {
    CMutexLock lock(m_Mutex);
    if (!CreateFolderForFile(path)) {
        // Copied at once, because building the log line may change errno.
        int error = errno;
        VLOG(1, "Load failed. Can't create parent folder for " << path << " errno=" << error << " ("
                                                               << strerror(error) << ")");
        return false;
    }
    if (m_Db) {
        // The storages refer to the old database, so they leave, and the watcher is told, before
        // HaltDb frees it.
        CloseAllStorages();
        HaltDb();
    }
    VLOG(4, "Loading data from " << path);
    try {
        m_DbPath = path;
        bool cacheOn = configuration ? configuration->Numbers()->backup_cache_enabled : true;
        // m_Db is assigned before Init runs, so that HandleDbException can record an Init failure
        // in it and TimerTick can see it through HasDbError.
        m_Db = std::make_unique<CShareDb>(path, cacheOn, m_Clock);
        m_Db->SetConfiguration(configuration);
        m_Db->Init();
        // The callback captures this pointer by value. SetWorkerLoop therefore has to come before
        // StartDb: a later call reaches the storages but not this callback.
        platform::CEventLoop* worker = m_WorkerLoop;
        m_Db->DoghouseDb().SetStopWorker([worker] {
            if (worker && worker->BelongsToCurrentThread()) worker->Stop();
        });
        return true;
    } catch (...) {
        HandleDbException(__LINE__);
        return false;
    }
}

// RemoveStorage erases the entry it is given, so the loop takes begin() afresh each time. Unlike
// the destructor, this tells the watcher about each storage.
void CShareStorage::CloseAllStorages() {
    CMutexLock lock(m_Mutex);
    while (!m_Storages.empty()) RemoveStorage(m_Storages.begin(), true);
}

// Does not touch m_Storages, so callers close the storages first. Clearing the path makes
// GenerateShareInfo stop before it creates a file.
void CShareStorage::HaltDb() {
    CMutexLock lock(m_Mutex);
    if (!m_Db) return;
    m_Db->Halt();
    m_Db.reset();
    m_DbPath.clear();
}

// Takes no lock and dereferences m_Db, so the caller holds m_Mutex and has checked the database.
// The returned pointer is owned by m_Storages and dies with its entry. The watcher is not told
// here; the callers follow up with Reconcile.
Storage* CShareStorage::AddStorage(const std::string& root, const std::string& name) {
    auto storage = std::make_unique<Storage>(*m_Db, root, name);
    storage->SetWorkerLoop(m_WorkerLoop);
    if (m_Volumes) storage->SetVolumes(m_Volumes);
    Storage* raw = storage.get();
    m_Storages[root] = std::move(storage);
    return raw;
}

// The watcher is told first because it is handed the raw pointer, which the erase then frees. The
// iterator is invalid afterwards, so a caller that walks the map must step past it beforehand.
void CShareStorage::RemoveStorage(std::map<std::string, std::unique_ptr<Storage>>::iterator it, bool tellWatcher) {
    if (tellWatcher && m_Watcher) m_Watcher->RemoveStorage(it->second.get());
    m_Storages.erase(it);
}

// Rebuilds the storages from the rows of the mirror. Roots already loaded are skipped, so a
// repeated call adds no duplicates; if an exception interrupts it, the storages added so far stay.
bool CShareStorage::LoadAllStorages() {
    CMutexLock lock(m_Mutex);
    if (!m_Db) return false;
    try {
        CMutexLock dbLock(m_Db->Mutex());
        for (const CNodeStoragePtr& row : m_Db->ServerDb().SelectAllStorages()) {
            if (m_Storages.count(row->root)) continue;
            auto storage = std::make_unique<Storage>(*m_Db, row);
            storage->SetWorkerLoop(m_WorkerLoop);
            if (m_Volumes) storage->SetVolumes(m_Volumes);
            Storage* raw = storage.get();
            m_Storages[row->root] = std::move(storage);
            if (m_Watcher) m_Watcher->AddStorage(raw);
        }
        return true;
    } catch (...) {
        HandleDbException(__LINE__);
        return false;
    }
}

// An injected m_VolumeType function takes precedence. Otherwise the volume list is created on
// first use and kept; there is no lock here, since ReconcileShares calls it with m_Mutex held.
EVolumeType CShareStorage::VolumeType(const std::string& path) {
    if (m_VolumeType) return m_VolumeType(path);
    if (!m_VolumeInfo) m_VolumeInfo = std::make_unique<CVolumeInfoList>();
    return m_VolumeInfo->VolumeTypeForPath(path, false);
}

// Works in two passes: the existing storages are first checked against the selection, then
// selected paths without a storage get one. TimerTick calls it only while no document is waiting
// to be sent or answered.
void CShareStorage::ReconcileShares() {
    CMutexLock lock(m_Mutex);
    if (!m_Db) return;
    try {
        CMutexLock dbLock(m_Db->Mutex());
        std::vector<std::string> paths;
        CFolderConfiguration::Ptr folders;
        std::shared_ptr<const SNumericSettings> numbers;
        if (m_Configuration) {
            numbers = m_Configuration->Numbers();
            if (m_Configuration->m_StorageConfiguration)
                folders = m_Configuration->m_StorageConfiguration->FolderConfiguration();
        }
        // Without a folder configuration paths stays empty, and the first pass then treats every
        // storage as removed.
        if (folders) CFolderConfiguration::FindTopLevelPaths(folders->Root().Get(), paths);
        // Matches whole paths only: with /data/a selected, /data/a/b is not listed.
        auto listed = [&](const std::string& path) {
            for (const std::string& p : paths)
                if (p == path) return true;
            return false;
        };
        auto excluded = [&](const std::string& path) { return folders && folders->TestFolderForExclusionList(path); };

        // Storages whose folder left the selection are reported deleted; they stay until the
        // commit of the accepted update drops them.
        std::vector<Storage*> storages;
        // The pointers are collected first so that the Reconcile calls do not run inside an
        // iteration over m_Storages.
        for (auto& [root, storage] : m_Storages) storages.push_back(storage.get());
        for (Storage* storage : storages) {
            bool removed;
            if (!storage->RenameTarget().empty() && !listed(storage->RenameTarget()))
                removed = true;
            else if (paths.empty() || !listed(storage->Root()))
                removed = true;
            else
                removed = excluded(storage->Root());
            storage->Reconcile(m_Watcher, removed);
        }

        for (const std::string& path : paths) {
            // This check guards only the adding of shares. A storage that already exists was
            // judged above by the selection, not by whether its folder is on disk.
            if (!FileExists(path) && !IsFileOffline(path)) {
                VLOG(4, "ignoring " << path << ", invalid path");
                continue;
            }
            EVolumeType type = VolumeType(path);
            // Volumes are allowed unless a setting says otherwise, so a type not named below, or
            // missing numeric settings, lets the folder in.
            bool allowed = true;
            if (numbers) {
                if (type == kVolumeExternal) allowed = numbers->external_drive_share;
                else if (type == kVolumeNetwork) allowed = numbers->network_drive_share;
                else if (type == kVolumeReadOnly) allowed = numbers->readonly_drive_share;
            }
            if (!allowed) {
                VLOG(4, "ignoring " << path << ", disabled volume");
                continue;
            }
            if (excluded(path)) {
                VLOG(4, "ignoring " << path << ", excluded by exclusion list");
                continue;
            }
            // A folder that encloses an existing storage waits until that storage has left.
            if (GetStorageForPath(path) || GetStorageForNewPath(path)) continue;
            // Reached only when no storage contains the path and none lies beneath it, which keeps
            // one file from being inventoried under two shares.
            std::string name = GenerateShareName(path);
            VLOG(4, "adding share: " << name << ":" << path);
            AddStorage(path, name)->Reconcile(m_Watcher, false);
        }
    } catch (...) {
        HandleDbException(__LINE__);
    }
}

// The pointer belongs to m_Storages and is freed by RemoveStorage, so callers keep m_Mutex held
// over both the lookup and the use.
Storage* CShareStorage::GetStorageForPath(const std::string& path) {
    CMutexLock lock(m_Mutex);
    for (auto& [root, storage] : m_Storages)
        if (storage->IsInShare(path)) return storage.get();
    return nullptr;
}

// Looks in the opposite direction to GetStorageForPath: it finds a storage whose root lies at or
// under the path. With a storage at /data/photos, asking for /data finds it.
Storage* CShareStorage::GetStorageForNewPath(const std::string& path) {
    CMutexLock lock(m_Mutex);
    for (auto& [root, storage] : m_Storages)
        if (!storage->Root().empty() && StartsWithPath(storage->Root(), path)) return storage.get();
    return nullptr;
}

// Names must be unique because CommitUpdates matches storages to mirror rows by name. Sharing
// /a/photos, /b/photos and /c/photos in turn gives photos, photos_1 and photos_2. The root folder
// has no last component to use, hence its fixed name.
std::string CShareStorage::GenerateShareName(const std::string& path) {
    CMutexLock lock(m_Mutex);
    const std::string base = path == "/" ? std::string("root") : GetLastPathComponent(path);
    std::string candidate = base;
    for (int n = 1; GetStorageByName(candidate); ++n) candidate = base + "_" + std::to_string(n);
    return candidate;
}

Storage* CShareStorage::GetStorageByName(const std::string& name) {
    CMutexLock lock(m_Mutex);
    for (auto& [root, storage] : m_Storages)
        if (storage->Name() == name) return storage.get();
    return nullptr;
}

// For a complete document, pending changes are committed to the mirror before writing; for an
// update they are left pending until the service answers and SetSequence commits them. The request
// collects folders to be listed again and may be null. On false, GenerateShareInfo deletes the
// file it had opened.
bool CShareStorage::GenerateXml(XmlWriter& writer, std::ostream& out, bool update, CScanRequest* request) {
    CMutexLock lock(m_Mutex);
    if (!m_Db) return false;
    try {
        CMutexLock dbLock(m_Db->Mutex());
        SShareInfoDocumentRequest what;
        what.update = update;
        what.filters = m_Filters.Get();
        what.lastUpdate = m_LastUpdate;
        what.volumeType = m_DocumentVolumeType;
        // A replay that a full disk stopped comes before anything new is written or committed.
        if (m_ReplayDue) ReplayJournal(request);
        if (!update) {
            const double started = Seconds(m_Db->Clock());
            // The complete inventory is written from the mirror: everything pending goes there first.
            CommitUpdates(true, request);
            VLOG(4, "Generate XML: full commit updates took: " << (Seconds(m_Db->Clock()) - started));
        }
        SShareInfoDocumentResult result = GenerateShareInfoXml(writer, out, *m_Db, what);
        return result.send;
    } catch (...) {
        // GenerateShareInfo rescans whatever the request holds even when this fails, so a
        // half-filled one is emptied.
        if (request) request->Clear();
        HandleDbException(__LINE__);
        return false;
    }
}

// Collects old root to new root from the pending rows. CommitUpdates calls it before the mirror's
// commit, while those rows still describe the rename.
void CShareStorage::ProcessStorageRenames(std::map<std::string, std::string>& renames) {
    CMutexLock lock(m_Mutex);
    if (!m_Db) return;
    for (const UpStoragePtr& pending : m_Db->UpdateDb().GetAllStorages()) {
        // A storage renamed back has no new root: the backup selection keeps its path.
        if (pending->status != UpStorageRenamed || pending->newRoot.empty()) continue;
        renames[pending->root] = pending->newRoot;
    }
}

// The caller holds both locks and has checked m_Db. The in-flight mark decides where new changes
// go: with it set they queue in the journal, so it is lifted for the replay and put back if the
// replay fails.
void CShareStorage::ReplayJournal(CScanRequest* request) {
    // The replay applies the journal to the pending tables, which only it may change meanwhile;
    // until it went through, new changes keep queueing behind the journal's.
    m_Db->SetUpdateInFlight(false);
    try {
        m_Db->UpdateDb().ProcJournal(request);
    } catch (...) {
        LogCurrentException("Share storage: update left in flight; passing on", 4);
        m_Db->SetUpdateInFlight(true);
        // Remembers the unfinished replay: GenerateXml runs it before anything else, and
        // WaitingForDiskSpace retries it through RetryJournalReplay. The exception still goes on
        // to the caller, whose handler classifies it.
        m_ReplayDue = true;
        throw;
    }
    m_ReplayDue = false;
}

// Moves the pending changes into the mirror, then brings the storages and the configuration in
// line with the result. The order of commit and replay depends on the mode. For an accepted
// update, a file added while it was in flight sits in the journal; committing first keeps that
// file out of the mirror, since the service has not seen it, and the replay then makes it part of
// the next update.
void CShareStorage::CommitUpdates(bool beforeInit, CScanRequest* request, const std::string* sequence,
                                  bool* committed) {
    CServerDb& mirror = m_Db->ServerDb();
    std::map<std::string, std::string> renames;
    if (beforeInit) {
        // Here the journal goes first, so that its changes are pending when the commit runs and
        // reach the complete document through the mirror.
        ReplayJournal(nullptr);
        ProcessStorageRenames(renames);
        mirror.CommitUpdates(request, sequence);
    } else {
        // The pending tables hold what the service accepted only while changes go to the journal:
        // the mark stays until the commit stands, so a failed commit can be retried as it was.
        ProcessStorageRenames(renames);
        mirror.CommitUpdates(request, sequence);
        // Set between the commit and the replay so that SetSequence can tell which of the two
        // failed.
        if (committed) *committed = true;
        // Changes recorded while the update was in flight become the next pending update.
        ReplayJournal(request);
    }
    // A storage whose name has no row in the mirror any more has left for good; this is where the
    // storages that ReconcileShares reported deleted are dropped.
    for (auto it = m_Storages.begin(); it != m_Storages.end();) {
        CNodeStoragePtr row = mirror.GetStorageByName(it->second->Name());
        if (row) {
            it->second->SetServerStorage(row);
            ++it;
        } else {
            // The iterator moves on before the removal, since erasing from a map invalidates only
            // the erased entry's iterator.
            auto gone = it++;
            RemoveStorage(gone, true);
        }
    }
    if (renames.empty()) return;
    // When set, this function takes the place of the configuration's own rename commit.
    if (m_CommitRenames)
        m_CommitRenames(renames);
    else if (m_Configuration)
        m_Configuration->CommitStorageRenames(renames);
    for (const auto& [from, to] : renames) {
        auto old = m_Storages.find(from);
        // The old storage goes before a name is generated, so its name is free again: moving
        // /a/photos to /b/photos yields photos, not photos_1.
        if (old != m_Storages.end()) RemoveStorage(old, true);
        if (m_Storages.count(to)) continue;
        std::string name = GenerateShareName(to);
        VLOG(4, "adding renamed share: " << name << ":" << to);
        AddStorage(to, name)->Reconcile(m_Watcher, false);
    }
    NotificationManager().NotifyAgentSettingsChanged(kHintSharedFolders);
}

// Commits the content the service accepted under this sequence; "0" is passed to reset before a
// complete inventory. False means the commit did not stand, and on a full disk the caller keeps
// the sequence for a retry. If the commit stands but the replay hits a full disk, the result is
// true with m_ReplayDue set, so later ticks repeat only the replay.
bool CShareStorage::SetSequence(const std::string& sequence, CScanRequest* request) {
    CMutexLock lock(m_Mutex);
    if (!m_Db) return false;
    bool committed = false;
    try {
        CMutexLock dbLock(m_Db->Mutex());
        // The sequence and the mirror in one transaction: a kill between them would leave the
        // service's update recorded without its content.
        CommitUpdates(false, request, &sequence, &committed);
        m_LastUpdate = m_Db->UnixNow();
        return true;
    } catch (...) {
        if (committed) m_LastUpdate = m_Db->UnixNow();
        if (request) request->Clear();
        HandleDbException(__LINE__);
        // A commit that stood, with its replay stopped by a full disk, is not committed again.
        return committed;
    }
}

// True means no replay is outstanding, including when none was due. On failure the request comes
// back empty.
bool CShareStorage::RetryJournalReplay(CScanRequest* request) {
    CMutexLock lock(m_Mutex);
    if (!m_Db) return false;
    if (!m_ReplayDue) return true;
    try {
        CMutexLock dbLock(m_Db->Mutex());
        ReplayJournal(request);
        return true;
    } catch (...) {
        if (request) request->Clear();
        HandleDbException(__LINE__);
        return false;
    }
}

std::string CShareStorage::GetSequence() {
    CMutexLock lock(m_Mutex);
    if (!m_Db) return std::string();
    try {
        CMutexLock dbLock(m_Db->Mutex());
        return m_Db->Sequence();
    } catch (...) {
        HandleDbException(__LINE__);
        return std::string();
    }
}

// True while the sequence recorded as sent is still the current one. With both at "41" it holds;
// once SetSequence commits "42" the two differ and it no longer does.
bool CShareStorage::SentUpdateUncommitted() {
    CMutexLock lock(m_Mutex);
    if (!m_Db) return false;
    try {
        CMutexLock dbLock(m_Db->Mutex());
        const std::string sequence = m_Db->Sequence();
        // Under "0" the complete inventory goes next anyway.
        return !sequence.empty() && sequence != "0" && m_Db->SentSequence() == sequence;
    } catch (...) {
        HandleDbException(__LINE__);
        return false;
    }
}

// Lets a database error reach the caller, where GetSequence would log it, return an empty string
// and possibly stop the worker.
std::string CShareStorage::GetSequenceThrow() {
    CMutexLock lock(m_Mutex);
    if (!m_Db) return std::string();
    CMutexLock dbLock(m_Db->Mutex());
    return m_Db->Sequence();
}

// Counts the mirror, so pending changes show up only after a commit. This and the two totals below
// let database exceptions through; TimerTick checks HasDbError before asking.
int CShareStorage::GetTotalFiles() {
    CMutexLock lock(m_Mutex);
    if (!m_Db) return 0;
    CMutexLock dbLock(m_Db->Mutex());
    return m_Db->ServerDb().FileCount();
}

int CShareStorage::GetTotalFolders() {
    CMutexLock lock(m_Mutex);
    if (!m_Db) return 0;
    CMutexLock dbLock(m_Db->Mutex());
    return m_Db->ServerDb().FolderCount();
}

long long CShareStorage::GetTotalSize() {
    CMutexLock lock(m_Mutex);
    if (!m_Db) return 0;
    CMutexLock dbLock(m_Db->Mutex());
    return m_Db->ServerDb().GetTotalSize();
}

// CheckScanning ends the scanning state only once this is false and the watcher's scan is
// complete.
bool CShareStorage::HaveChanges() {
    CMutexLock lock(m_Mutex);
    if (!m_Db) return false;
    try {
        CMutexLock dbLock(m_Db->Mutex());
        return m_Db->UpdateDb().HaveChanges();
    } catch (...) {
        HandleDbException(__LINE__);
        return false;
    }
}

// TimerTick generates no document until this is true, so a half-listed tree is not sent.
bool CShareStorage::IsInitialScanCompleted() {
    CMutexLock lock(m_Mutex);
    return !m_Watcher || m_Watcher->IsScanCompleted();
}

void CShareStorage::ReleaseMemory() {
    CMutexLock lock(m_Mutex);
    if (!m_Db) return;
    CMutexLock dbLock(m_Db->Mutex());
    m_Db->ReleaseMemory();
}

std::string CShareStorage::DbPath() {
    CMutexLock lock(m_Mutex);
    return m_DbPath;
}

// Pending state is asked first because it is newer than the mirror: a file in both, changed since
// the last commit, answers kPendingModified rather than kInMirror. kUnknown means the mirror was
// read and lacks the file; kNoAnswer means it could not be read. Errors are only logged, so a
// status query does not stop the worker.
int CShareStorage::GetShareInfoStatus(const std::string& path) {
    CMutexLock lock(m_Mutex);
    if (!m_Db) return kNoAnswer;
    CMutexLock dbLock(m_Db->Mutex());
    try {
        // sqlite_master lists the schema's objects, so the pending lookup is skipped when the
        // upstorages table does not exist.
        if (m_Db->Connection().executeint64("select count() from sqlite_master where name='upstorages'") != 0) {
            UpFilePtr file = m_Db->UpdateDb().GetFile(path);
            if (file) {
                switch (file->state) {
                    case UpNodeStateNew: return kPendingNew;
                    case UpNodeStateModified: return kPendingModified;
                    default: return kPendingOther;
                }
            }
        }
    } catch (const std::exception& e) {
        // The mirror still knows the answer.
        VLOG(4, "GetShareInfoStatus: pending lookup of " << path << " failed: " << e.what());
    }
    try {
        return m_Db->ServerDb().GetFile(path) ? kInMirror : kUnknown;
    } catch (const std::exception& e) {
        VLOG(2, "GetShareInfoStatus: " << path << ": " << e.what());
        return kNoAnswer;
    }
}

// A path that belongs to no storage is ignored, here and in the two notifications below.
void CShareStorage::NotifyFileUploaded(const std::string& path, long time) {
    CMutexLock lock(m_Mutex);
    if (Storage* storage = GetStorageForPath(path)) storage->NotifyFileUploaded(path, time);
}

void CShareStorage::NotifyExcludedFile(const std::string& path) {
    CMutexLock lock(m_Mutex);
    if (Storage* storage = GetStorageForPath(path)) storage->DeleteNode(path);
}

// Items are separated by |, the folder from its names by ?, and the names by *. For example,
// /data/a?1.jpg*2.jpg|/data/b?3.jpg gives one call for /data/a with two names and one for /data/b
// with one. An item that cannot be split at ? is skipped. The lock is taken per folder in the
// overload.
void CShareStorage::InvalidateThumbs(const std::string& spec) {
    std::vector<std::string> items;
    SplitString(spec, "|", items);
    for (const std::string& item : items) {
        std::string folder, names;
        if (!SplitString(item, "?", folder, names)) continue;
        RemoveLastSlashFromPath(folder);
        std::list<std::string> list;
        SplitString(names, "*", list);
        InvalidateThumbs(folder, list);
    }
}

void CShareStorage::InvalidateThumbs(const std::string& folder, const std::list<std::string>& names) {
    CMutexLock lock(m_Mutex);
    if (Storage* storage = GetStorageForPath(folder)) storage->InvalidateThumbs(folder, names);
}

// Returns copies in the map's sorted order, so the caller can walk them without holding the lock.
std::vector<std::string> CShareStorage::StorageRoots() {
    CMutexLock lock(m_Mutex);
    std::vector<std::string> roots;
    for (auto& [root, storage] : m_Storages) roots.push_back(root);
    return roots;
}

}  // namespace velko
