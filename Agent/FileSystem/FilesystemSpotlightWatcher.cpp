/*
 * Keeps the nodes of watched storages in step with the disk by running a live query over a
 * storage's root, fetching its results in batches and then scanning the directories as a second
 * pass. The query side runs on its own watcher thread and reports to a controller per storage,
 * which posts the items to the worker thread, where they become node updates or deletions. One
 * storage at a time holds the query slot; the others wait in a queue until the holder's query pass
 * ends or fails. Start has to come before storages are added, since calls meant for the watcher
 * thread are dropped while there is no thread. Halted controllers are recognised by their null
 * storage, which late tasks check before they touch anything.
 */
#include "Agent/FileSystem/FilesystemSpotlightWatcher.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>

#include "Agent/FileSystem/FilesystemFsEventsWatcher.h"
#include "Agent/FileSystem/FsEventsWatcher.h"
#include "common/os/PathContainment.h"
#include "common/base/Logger.h"
#include "common/config/Configuration.h"
#include "common/os/Files.h"
#include "common/os/Paths.h"
#include "common/system/SystemInfo.h"
#include "common/text/LogText.h"

namespace velko {

namespace {

// Serialises query creation and result access across the watchers' queries. Made on first use
// and never destroyed.
CMutex& QueryMutex() {
    static CMutex* mutex = new CMutex;
    return *mutex;
}

// Read when a watcher is created, so changing it has no effect on a watcher that already exists.
std::atomic<bool> g_QueryWatcherForTests{false};

long ThreadId() { return long(gettid()); }

// Gives the inode change time in nanoseconds, or -1 if stat fails, so a missing path compares as
// older than an existing one. 2 s and 5 ns become 2000000005; the cast to 64 bits comes before the
// multiplication to keep it from overflowing a narrower time type.
int64_t ChangeTime(const std::string& path) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return -1;
    return int64_t(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
}

}  // namespace

// --- CSpotlightWatcher ---

CSpotlightWatcher::CSpotlightWatcher(CSpotlightWatcherObserver* observer)
    : m_Observer(observer),
      m_FullRescanTimer(this, &CSpotlightWatcher::FullRescanTimeout),
      m_FetchTimer(this, &CSpotlightWatcher::InitialFetchTimeout),
      m_ScopeCheckTimer(this, &CSpotlightWatcher::ScopeCheckTimeout) {}

CSpotlightWatcher::~CSpotlightWatcher() { DestroyQuery(); }

// Returns true even if the query could not be started. Such a failure reaches the observer later,
// through the fetch timer. A null query text is stored as an empty string; what selects the
// results is the path and the filter handed to Execute.
bool CSpotlightWatcher::Initialize(CRunLoop& loop, const std::string& path, const char* query,
                                   platform::CInotifyTree::Filter filter) {
    m_Path = path;
    m_QueryText = query ? query : "";
    m_Loop = loop;
    m_Filter = std::move(filter);
    DestroyQuery();
    CreateQuery();
    return true;
}

// Starts the fetch timer before the query, because until gathering ends that timer serves as a
// watchdog. If Execute fails, m_Query stays set and the state stays kCreated, so the next tick of
// InitialFetchTimeout gives the query up and reports the failed scan.
void CSpotlightWatcher::CreateQuery() {
    VLOG(4, "Create live query for " << LogText(m_Path) << ", " << ThreadId() << ", has IDs 0");
    m_State = kCreated;
    m_FullRescanTimer.Unregister();
    m_FetchTimer.Unregister();
    m_FetchTimer.RegisterAsTimer(m_Loop, kFetchCheckInterval, kFetchCheckInterval);
    m_Retries = kRetries;
    CMutexLock g(QueryMutex());
    m_Query = std::make_unique<platform::CLiveQuery>(CFsEventsWatcher::MakeSource());
    if (!m_Loop || m_Query->Execute(*m_Loop.Get(), m_Path, CFsEventsWatcher::kLatency, m_Filter, this) != 0)
        VLOG(1, "Cannot execute query for " << LogText(m_Path));
}

// Can be called repeatedly: without a query it just stops the timers. It also cancels a pending
// full rescan, so a rescan has to be requested after this call, not before it.
void CSpotlightWatcher::DestroyQuery() {
    m_FullRescanTimer.Unregister();
    m_FetchTimer.Unregister();
    m_ScopeCheckTimer.Unregister();
    m_State = kDestroyed;
    if (!m_Query) return;
    VLOG(4, "DestroyQuery: " << LogText(m_Path));
    std::unique_ptr<platform::CLiveQuery> query;
    {
        // m_Query becomes null before the query is stopped, so callbacks that still arrive see no
        // query and return.
        CMutexLock g(QueryMutex());
        query = std::move(m_Query);
    }
    // Stopping waits for a delivery of the query's tree, which takes the query mutex.
    query->Stop();
}

// Serves as the sign of life for the watchdog in InitialFetchTimeout, which puts the state back to
// kCreated after each look. Progress that arrives after gathering has ended changes nothing.
void CSpotlightWatcher::OnQueryProgress() {
    if (m_Query && m_State == kCreated) {
        m_State = kProgress;
        m_FullRescanTimer.Unregister();
    }
}

void CSpotlightWatcher::OnQueryFinished() {
    VLOG(4, "Initial Query finished: " << LogText(m_Path) << ", " << ThreadId());
    if (!m_Query) return;
    m_State = kGathered;
    // The timers are stopped before the observer is told, because the controller answers by
    // calling StartResultsetFetch, which registers m_FetchTimer again. In the other order the new
    // fetch would be cancelled at once.
    m_FullRescanTimer.Unregister();
    m_FetchTimer.Unregister();
    m_Observer->OnSpotlightQueryFinished();
}

void CSpotlightWatcher::OnQueryUpdate(const std::vector<platform::SQueryItem>& removed,
                                      const std::vector<platform::SQueryItem>& added,
                                      const std::vector<platform::SQueryItem>& changed) {
    VLOG(4, "QueryDidUpdateCallback: " << LogText(m_Path) << ", " << ThreadId());
    if (!m_Query) return;
    {
        CMutexLock g(QueryMutex());
        VLOG(4, "QueryDidUpdateCallback: initial " << (m_Query->IsGatheringComplete() ? "completed" : "not completed"));
    }
    // With the index at 200, three removals bring it to 197; with the index at 2 they bring it to
    // 0. Removals beyond the index are counted as well, which can make the next batch repeat some
    // results but does not make it skip them.
    if (!removed.empty()) {
        VLOG(4, "Removed items {" << removed.size() << "}");
        // The fetch goes on from the same result: removed results moved it up by as many
        // (never below the first one).
        m_FetchIndex -= std::min<uint32_t>(m_FetchIndex, uint32_t(removed.size()));
        for (auto& i : removed) m_Observer->OnSpotlightFileRemoved(CSpotlightItem(i));
    }
    if (!added.empty()) {
        VLOG(4, "Added items {" << added.size() << "}");
        for (auto& i : added) m_Observer->OnSpotlightFileAdded(CSpotlightItem(i));
    }
    if (!changed.empty()) {
        VLOG(4, "Changed items {" << changed.size() << "}");
        for (auto& i : changed) m_Observer->OnSpotlightFileChanged(CSpotlightItem(i));
    }
}

// One timer callback with two roles. Until the query has gathered, it is a watchdog that gives up
// a silent or overlong query; afterwards each tick hands one batch of results to the observer.
void CSpotlightWatcher::InitialFetchTimeout(CTimer*) {
    if (!m_Query) return;
    if (m_State == kCreated) {
        DestroyQuery();
        m_Observer->OnSpotlightScanFailed();
        return;
    }
    // A query that made progress uses up one retry and must report progress again before the next
    // tick. With two retries, ticks one and two let it go on, and tick three ends it even if it is
    // still progressing.
    if (m_State == kProgress) {
        if (m_Retries <= 0) {
            DestroyQuery();
            m_Observer->OnSpotlightScanFailed();
            return;
        }
        VLOG(4, "Query in progress: " << LogText(m_Path) << ", " << m_Retries);
        --m_Retries;
        m_State = kCreated;
        return;
    }
    if (m_State != kGathered) return;
    size_t count = 0;
    std::vector<platform::SQueryItem> batch;
    {
        // The batch is copied out with updates disabled, so the indexes hold still, and is handed
        // over after the mutex is released, so the observer does not run under it.
        CMutexLock g(QueryMutex());
        m_Query->DisableUpdates();
        count = m_Query->ResultCount();
        // Capped at the result count. If the set has shrunk below m_FetchIndex, the loop does
        // nothing and the fetch ends as complete.
        size_t end = std::min<size_t>(size_t(m_FetchIndex) + kBatchSize, count);
        for (size_t i = m_FetchIndex; i < end; ++i) {
            platform::SQueryItem item;
            if (m_Query->ResultAt(i, item))
                batch.push_back(std::move(item));
            else
                VLOG(1, "MDQueryGetResultAtIndex failed for index " << i);
        }
    }
    for (auto& item : batch) m_Observer->OnSpotlightFetchFile(CSpotlightItem(item));
    // The observer runs arbitrary work and may have destroyed the query, so the pointer is checked
    // again before updates are enabled.
    if (!m_Query) return;
    {
        CMutexLock g(QueryMutex());
        m_Query->EnableUpdates();
    }
    if (!m_Query) return;
    // With a batch size of 100 and 250 results, batches start at 0, 100 and 200. At 200 the sum of
    // 300 is not below 250, so that batch is the last.
    if (size_t(m_FetchIndex) + kBatchSize < count) {
        m_FetchIndex += kBatchSize;
        return;
    }
    VLOG(4, "Initial Query fetched: " << LogText(m_Path) << " {" << count << "}");
    // Both timers are stopped before the observer hears of the end, since it may request a new
    // full rescan from inside that call and the request would otherwise be cancelled here.
    m_FetchTimer.Unregister();
    m_FullRescanTimer.Unregister();
    m_Observer->OnSpotlightInitialScanComplete();
}

// Rewinds to the first result and reuses the fetch timer at the batch interval. The state must
// already be kGathered, or the ticks would act as the watchdog. The count is read for the log.
void CSpotlightWatcher::StartResultsetFetch(double delay) {
    size_t count = 0;
    if (m_Query) {
        CMutexLock g(QueryMutex());
        count = m_Query->ResultCount();
    }
    VLOG(4, "Start initial result set fetch: count " << count << ", " << LogText(m_Path));
    m_FetchIndex = 0;
    m_FetchTimer.RegisterAsTimer(m_Loop, delay, kBatchInterval);
}

// The delay is in seconds. The request is dropped if the query is destroyed, recreated or finished
// before the timer fires, or if a newly created query reports its first progress.
void CSpotlightWatcher::RequestFullRescan(double delay) {
    VLOG(4, "Request Full Rescan: " << LogText(m_Path) << ", delay " << delay << "s");
    m_FullRescanTimer.RegisterAsTimer(m_Loop, delay, 0);
}

void CSpotlightWatcher::FullRescanTimeout(CTimer*) { FullRescan(); }

// The old query is destroyed first so that it is stopped outside the query mutex. CreateQuery
// alone would replace it while holding that mutex.
void CSpotlightWatcher::FullRescan() {
    VLOG(4, "Full Rescan: " << LogText(m_Path));
    DestroyQuery();
    CreateQuery();
}

// Starts the walk over the results from the beginning, even if an earlier check was still under
// way.
void CSpotlightWatcher::RequestScopeCheck(double delay) {
    VLOG(4, "Request scope check: " << LogText(m_Path));
    m_ScopeCheckTimer.RegisterAsTimer(m_Loop, delay, kBatchInterval);
    m_ScopeCheckIndex = 0;
}

// Walks the live results in batches and reports as removed those whose path no longer lies under
// the root. With the root /home/u/Docs, a result now at /home/u/Trash/a.txt is reported. The last
// batch also signals a completed initial scan, which makes the controller scan the directories of
// the root again.
void CSpotlightWatcher::ScopeCheckTimeout(CTimer*) {
    if (!m_Query) return;
    size_t count = 0;
    std::vector<platform::SQueryItem> outside;
    {
        CMutexLock g(QueryMutex());
        m_Query->DisableUpdates();
        count = m_Query->ResultCount();
        size_t end = std::min<size_t>(size_t(m_ScopeCheckIndex) + kBatchSize, count);
        for (size_t i = m_ScopeCheckIndex; i < end; ++i) {
            platform::SQueryItem item;
            if (m_Query->ResultAt(i, item) && !StartsWithPath(item.path, m_Path)) outside.push_back(std::move(item));
        }
    }
    for (auto& item : outside) m_Observer->OnSpotlightFileRemoved(CSpotlightItem(item));
    if (!m_Query) return;
    {
        CMutexLock g(QueryMutex());
        m_Query->EnableUpdates();
    }
    if (size_t(m_ScopeCheckIndex) + kBatchSize < count) {
        m_ScopeCheckIndex += kBatchSize;
        return;
    }
    m_Observer->OnSpotlightInitialScanComplete();
    VLOG(4, "Scope check finished: " << LogText(m_Path) << " {" << count << "}");
    m_ScopeCheckTimer.Unregister();
}

// --- CSpotlightStorageController ---

CSpotlightStorageController::CSpotlightStorageController(CWatchedStorages& storages, CSpotlightThreads& threads)
    : m_Storages(storages), m_Threads(threads), m_Watcher(this), m_Timer([this](CTimer* timer) { OnTimer(timer); }) {}

CSpotlightStorageController::~CSpotlightStorageController() = default;

// Sets the storage, state and client before the query starts, because its callbacks use them. A
// null configuration is replaced by a default one.
bool CSpotlightStorageController::Initialize(CRunLoop& loop, CDirectoryScanner* scanner,
                                             CStorageConfiguration* configuration, Storage* storage,
                                             const std::string& root, CSpotlightStorageControllerClient* client) {
    m_Root = root;
    CStorageConfiguration::Ptr config(configuration ? configuration : new CStorageConfiguration());
    {
        CMutexLock g(m_Lock);
        m_State = kSpotlightPass;
        m_SuspiciousRemovals.clear();
        m_Storage = storage;
        m_Scanner = scanner;
        m_Configuration = config;
    }
    m_Client = client;
    // The filter lets files through and leaves the decision on them to HandleItem; folders pass
    // only if their subtree is stored. It holds its own reference to the configuration, so that
    // object lives as long as the filter.
    m_Watcher.Initialize(loop, root, "kMDItemFSName=='*'", [config](const std::string& path, bool isFolder) {
        return !isFolder || config->IsPathSubtreeStored(CParsedPath(path, 1));
    });
    m_Timer.RegisterAsTimer(loop, kTimerInterval, kTimerInterval);
    return true;
}

// Clears the scanner and storage under the lock first, so tasks already queued on the worker find
// no storage and return. Cancelling comes after that: a request added later by another thread sees
// the missing scanner and cancels itself.
void CSpotlightStorageController::Halt() {
    CDirectoryScanner* scanner = nullptr;
    {
        CMutexLock g(m_Lock);
        scanner = m_Scanner;
        m_Scanner = nullptr;
        m_Storage = nullptr;
    }
    if (scanner) scanner->CancelClient(this);
    m_Watcher.DestroyQuery();
    m_Timer.Unregister();
    m_Client = nullptr;
}

// Null after Halt, which callers take as the sign that the controller must do nothing more.
Storage* CSpotlightStorageController::GetStorage() {
    CMutexLock g(m_Lock);
    return m_Storage;
}

CDirectoryScanner* CSpotlightStorageController::Scanner() {
    CMutexLock g(m_Lock);
    return m_Scanner;
}

CStorageConfiguration::Ptr CSpotlightStorageController::Configuration() {
    CMutexLock g(m_Lock);
    return m_Configuration;
}

int CSpotlightStorageController::ScanState() {
    CMutexLock g(m_Lock);
    return m_State;
}

size_t CSpotlightStorageController::SuspiciousRemovals() {
    CMutexLock g(m_Lock);
    return m_SuspiciousRemovals.size();
}

// Returns true if the path lies in this root and a scan was requested, so the caller can stop at
// the first controller that takes it. A halted controller returns false.
bool CSpotlightStorageController::RescanFolder(const std::string& path, bool recursive,
                                               CDirectoryScanner::EScanPace pace) {
    CDirectoryScanner* scanner = nullptr;
    {
        CMutexLock g(m_Lock);
        if (!m_Scanner || !m_Storage) return false;
        scanner = m_Scanner;
    }
    // Containment by whole components: the root /a/Docs does not take /a/Docs2.
    if (!StartsWithPath(path, m_Root)) return false;
    // Keeps the controller alive through the calls below, even if its storage is removed on
    // another thread meanwhile.
    CSmartPtr<CSpotlightStorageController*> self(this);
    scanner->AddScanRequest(this, path, recursive, pace == CDirectoryScanner::ScanPaceCatchUp ? 2 : 3, pace);
    if (!Scanner()) scanner->CancelClient(this);  // halted meanwhile
    return true;
}

void CSpotlightStorageController::StartManualRescan() {
    CDirectoryScanner* scanner = Scanner();
    if (!scanner) return;
    CSmartPtr<CSpotlightStorageController*> self(this);
    VLOG(4, "StartManualRescan: " << LogText(m_Root));
    scanner->AddScanRequest(this, m_Root, true, 3);
    if (!Scanner()) scanner->CancelClient(this);
}

// Goes back to the query pass: running scans are cancelled and the state leaves kDirectoryScan, so
// OnTimer cannot declare the storage complete in between. Emptying the suspicious set keeps the
// next tick from asking for the same rescan again.
void CSpotlightStorageController::RequestFullRescan() {
    CDirectoryScanner* scanner = Scanner();
    if (!scanner) return;
    scanner->CancelClient(this);
    {
        CMutexLock g(m_Lock);
        m_SuspiciousRemovals.clear();
        m_State = kSpotlightPass;
    }
    m_Watcher.RequestFullRescan(5.0);
}

// Does two periodic checks: whether too many reported removals turned out to be files that still
// exist, and whether the directory scan has ended. A rescan started by the first check resets the
// state, so the second one then returns early.
void CSpotlightStorageController::OnTimer(CTimer*) {
    CSmartPtr<CSpotlightStorageController*> self(this);
    std::set<std::string> suspicious;
    {
        CMutexLock g(m_Lock);
        // The set is copied only above the limit. With a limit of 10, ten entries are tolerated
        // and the eleventh leads to a rescan.
        if (m_SuspiciousRemovals.size() > kMaxSuspiciousRemovals) suspicious = m_SuspiciousRemovals;
    }
    if (!suspicious.empty()) {
        for (auto& path : suspicious) VLOG(4, "bogus delete: " << LogText(path));
        RequestFullRescan();
    }
    CDirectoryScanner* scanner = nullptr;
    {
        CMutexLock g(m_Lock);
        if (m_State != kDirectoryScan || !m_Storage) return;
        scanner = m_Scanner;
    }
    // While the root is still being scanned the state is left alone and a later tick looks again.
    if (!scanner || scanner->IsScanning(m_Root)) return;
    VLOG(4, "Initial scan complete for " << LogText(m_Root));
    {
        CMutexLock g(m_Lock);
        m_State = kComplete;
    }
    // The directory scan did the work of a query that was given up: try the query again later.
    if (!m_Watcher.HasQuery()) m_Watcher.RequestFullRescan(3600);
}

// Moves the work, which includes file system calls, from the query's callbacks to the worker.
// Items without an ID are dropped because nodes are found by ID. The task holds a reference to the
// controller and a copy of the item, so both outlive the callback.
void CSpotlightStorageController::Post(EItem kind, const CSpotlightItem& item) {
    if (!item.Id()) return;
    CSmartPtr<CSpotlightStorageController*> self(this);
    m_Threads.PostToWorker([self, kind, item] { self->HandleItem(kind, item); });
}

void CSpotlightStorageController::OnSpotlightFetchFile(const CSpotlightItem& item) { Post(EItem::kFetched, item); }
void CSpotlightStorageController::OnSpotlightFileAdded(const CSpotlightItem& item) { Post(EItem::kAdded, item); }
void CSpotlightStorageController::OnSpotlightFileChanged(const CSpotlightItem& item) { Post(EItem::kChanged, item); }
void CSpotlightStorageController::OnSpotlightFileRemoved(const CSpotlightItem& item) { Post(EItem::kRemoved, item); }

// Decides on the worker what an item means for the storage. The disk is asked again rather than
// trusting the event, since the file may have changed while the task was queued.
void CSpotlightStorageController::HandleItem(EItem kind, const CSpotlightItem& item) {
    Storage* storage = nullptr;
    CStorageConfiguration::Ptr config;
    {
        CMutexLock g(m_Lock);
        storage = m_Storage;
        config = m_Configuration;
    }
    if (!storage || !config) return;
    if (kind == EItem::kFetched && !Scanner()) return;
    const std::string path = item.PathStr();
    const void* id = item.Id();
    // The path is looked up by ID, because the item may carry a new location. A file moved from
    // /r/a.txt to the Trash is known as /r/a.txt; nothing exists there, so its node goes. If the
    // known file still exists, the node stays and the path is counted as suspicious.
    if (kind == EItem::kRemoved) {
        std::string known;
        if (!m_Storages.PathForId(storage, id, known)) return;
        if (FileExistsExact(known)) {
            CMutexLock g(m_Lock);
            m_SuspiciousRemovals.insert(known);
        } else {
            m_Storages.DeleteNode(storage, id);
        }
        return;
    }
    // Fresh news of a path shows that the query still sees it, so its earlier suspicious removal
    // no longer counts.
    if (kind != EItem::kFetched) {
        CMutexLock g(m_Lock);
        m_SuspiciousRemovals.erase(path);
    }
    struct stat st;
    // lstat describes a symbolic link itself, not its target. If the path has vanished, the node
    // is left as it is.
    if (lstat(path.c_str(), &st) != 0) return;
    CParsedPath parsed(path, 1);
    if (S_ISDIR(st.st_mode)) {
        bool stored = config->IsPathStored(parsed);
        if (stored) {
            m_Storages.UpdateNode(storage, path, st, id);
            // A new folder makes the storage be gone through again.
            if (kind == EItem::kAdded) {
                // Fetched folders do not come here, so the results of the rescan do not set off
                // another one. The request is posted because the query's timers belong to the
                // watcher thread.
                CSmartPtr<CSpotlightStorageController*> self(this);
                m_Threads.PostToWatcher([self] { self->RequestFullRescan(); });
            }
        } else if (kind == EItem::kChanged) {
            m_Storages.DeleteNode(storage, id);
        }
        return;
    }
    // The size takes part in the decision, so a file that grows past what the configuration stores
    // loses its node on the next change. A fetched file that is not stored is passed over without
    // a deletion.
    if (config->IsFileStored(parsed, int64_t(st.st_size)))
        m_Storages.UpdateNode(storage, path, st, id);
    else if (kind != EItem::kFetched)
        m_Storages.DeleteNode(storage, id);
}

void CSpotlightStorageController::OnSpotlightQueryFinished() { m_Watcher.StartResultsetFetch(0); }

// Ends the query pass and starts the directory scan. The client is told first, so the next storage
// can begin its query while this one's directories are still being scanned; OnTimer later notices
// the end of that scan.
void CSpotlightStorageController::OnSpotlightInitialScanComplete() {
    CSmartPtr<CSpotlightStorageController*> self(this);
    if (m_Client) m_Client->OnSpotlightInitialScanComplete(this);
    {
        CMutexLock g(m_Lock);
        if (!m_Storage) return;
        m_State = kDirectoryScan;
    }
    StartManualRescan();
}

// A failed query takes the same path as a finished one: the directory scan stands in for it and
// the query slot is freed. OnTimer asks for a new query an hour after that scan ends.
void CSpotlightStorageController::OnSpotlightScanFailed() {
    if (GetStorage()) VLOG(1, "Spotlight scan failed: " << LogText(m_Root));
    OnSpotlightInitialScanComplete();
}

// Without a configuration nothing is excluded.
bool CSpotlightStorageController::IsDirectoryScanExcluded(const std::string& path, const CDirectoryEntry& entry) {
    CStorageConfiguration::Ptr config = Configuration();
    return config && config->IsDirectoryScanExcluded(path, entry);
}

// Called off the worker, it posts itself there with the result and returns, so storage updates
// happen on one thread. A controller halted in the meantime has no storage and drops the result.
void CSpotlightStorageController::OnDirectoryScanCompleted(CSmartPtr<CDirectoryScannerResult*> result) {
    CSmartPtr<CSpotlightStorageController*> self(this);
    if (!m_Threads.IsOnWorker()) {
        m_Threads.PostToWorker([self, result] { self->OnDirectoryScanCompleted(result); });
        return;
    }
    Storage* storage = GetStorage();
    if (!storage || !result) return;
    m_Storages.UpdatePath(storage, *result);
    // The next look at the scan's progress comes soon after its last folder.
    m_Threads.PostToWatcher([self] {
        // Checked again on the watcher thread, because Halt may have unregistered the timer since
        // the post.
        if (self->GetStorage()) self->m_Timer.SetNextFire(5.0);
    });
}

// --- CFilesystemSpotlightWatcher ---

CFilesystemSpotlightWatcher::CFilesystemSpotlightWatcher(CWatchedStorages& storages)
    : m_Storages(storages), m_TrashTimer(this, &CFilesystemSpotlightWatcher::OnTimer) {
    m_TrashFolder = GetUserTrashFolder();
    // Records the Trash's present change time, so that changes from before the start do not
    // trigger a scope check.
    CheckTrashLastModifiedTime();
}

CFilesystemSpotlightWatcher::~CFilesystemSpotlightWatcher() { Halt(); }

// The thread that calls this becomes the worker, through its current run loop. Returns false if
// the watcher thread could not be started; calls for that thread then do nothing. An existing
// thread is reused.
bool CFilesystemSpotlightWatcher::Start(CDirectoryScanner* scanner) {
    VLOG(4, "Starting Spotlight watcher...");
    if (!m_Thread) {
        auto thread = std::make_unique<CThreadWithLoop>("zmr-querywatch");
        if (thread->Start()) m_Thread = std::move(thread);
    }
    {
        CMutexLock g(m_Lock);
        m_Busy = nullptr;
        m_Scanner = scanner;
        m_WatcherLoop = m_Thread ? m_Thread->GetLoop() : CRunLoop();
        m_WorkerLoop = CRunLoop::Current();
        m_WorkerQueue = std::make_unique<CCallQueueForLoop>();
        m_WorkerQueue->Initialize(m_WorkerLoop);
    }
    CallOnWatcher([this] {
        CRunLoop loop = WatcherLoop();
        m_TrashTimer.RegisterAsTimer(loop, kTrashCheckInterval, kTrashCheckInterval);
    });
    return m_Thread != nullptr;
}

CRunLoop CFilesystemSpotlightWatcher::WatcherLoop() {
    CMutexLock g(m_Lock);
    return m_WatcherLoop;
}

// Runs fn on the watcher thread and waits for it, which lets callers capture locals by reference.
// If the queue refuses the call and the caller is already on that thread, fn runs directly. Do not
// hold m_Lock here: the functions passed in take it themselves.
void CFilesystemSpotlightWatcher::CallOnWatcher(const std::function<void()>& fn) const {
    if (!m_Thread) return;
    if (!m_Thread->CallQueue().CallWaitResponse(fn) && m_Thread->GetLoop() && m_Thread->GetLoop()->BelongsToCurrentThread())
        fn();
}

// After Halt there is no queue and the call is dropped.
void CFilesystemSpotlightWatcher::PostToWorker(std::function<void()> call) {
    CMutexLock g(m_Lock);
    if (m_WorkerQueue) m_WorkerQueue->Call(std::move(call));
}

bool CFilesystemSpotlightWatcher::IsOnWorker() {
    CMutexLock g(m_Lock);
    return m_WorkerLoop && m_WorkerLoop->BelongsToCurrentThread();
}

void CFilesystemSpotlightWatcher::PostToWatcher(std::function<void()> call) {
    // Only the worker posts here, and it owns the thread.
    if (m_Thread) m_Thread->CallQueue().Call(std::move(call));
}

// Returns a copy, so callers can go through the controllers without the lock while the references
// keep them alive.
std::vector<CSmartPtr<CSpotlightStorageController*>> CFilesystemSpotlightWatcher::Controllers() const {
    CMutexLock g(m_Lock);
    return m_Controllers;
}

// Takes the controller's lock while holding m_Lock. Code in a controller must therefore not call
// back into this class with its own lock held, or the two could deadlock.
CSmartPtr<CSpotlightStorageController*> CFilesystemSpotlightWatcher::ControllerFor(Storage* storage) const {
    CMutexLock g(m_Lock);
    for (auto& c : m_Controllers)
        if (c->GetStorage() == storage) return c;
    return nullptr;
}

Storage* CFilesystemSpotlightWatcher::BusyStorage() const {
    CMutexLock g(m_Lock);
    return m_Busy;
}

size_t CFilesystemSpotlightWatcher::PendingCount() const {
    CMutexLock g(m_Lock);
    return m_Pending.size();
}

// Adding a storage that is already pending or has a controller only refreshes its recorded root.
void CFilesystemSpotlightWatcher::AddStorage(Storage* storage) {
    std::string root = m_Storages.Root(storage);
    {
        CMutexLock g(m_Lock);
        m_Roots[storage] = root;
    }
    CallOnWatcher([this, storage] {
        {
            CMutexLock g(m_Lock);
            if (std::find(m_Pending.begin(), m_Pending.end(), storage) != m_Pending.end()) return;
            for (auto& c : m_Controllers)
                if (c->GetStorage() == storage) return;
        }
        CreateController(storage);
    });
}

// Runs on the watcher thread. If storages A, B and C are added in turn, A takes the slot and B and
// C wait; when A's query pass ends, B gets its controller.
void CFilesystemSpotlightWatcher::CreateController(Storage* storage) {
    CSmartPtr<CSpotlightStorageController*> controller;
    std::string root;
    CDirectoryScanner* scanner = nullptr;
    CStorageConfiguration::Ptr configuration;
    {
        CMutexLock g(m_Lock);
        root = m_Roots[storage];
        if (m_Busy) {
            VLOG(4, "Pending: " << LogText(root));
            m_Pending.push_back(storage);
            return;
        }
        controller = new CSpotlightStorageController(m_Storages, *this);
        m_Controllers.push_back(controller);
        m_Busy = storage;
        scanner = m_Scanner;
        configuration = m_StorageConfiguration;
    }
    // Initialize starts the query and takes other locks, so it runs after m_Lock is released.
    CRunLoop loop = WatcherLoop();
    controller->Initialize(loop, scanner, configuration.Get(), storage, root, this);
}

void CFilesystemSpotlightWatcher::OnSpotlightInitialScanComplete(CSpotlightStorageController*) {
    {
        CMutexLock g(m_Lock);
        m_Busy = nullptr;
    }
    CreateNextPendingController();
}

// Expects the slot to be free. Queued rescans go before storages that have no controller yet. For
// a rescan the slot is taken here; for a pending storage CreateController takes it, and would
// queue the storage again if it were still occupied.
void CFilesystemSpotlightWatcher::CreateNextPendingController() {
    CSmartPtr<CSpotlightStorageController*> rescan;
    Storage* next = nullptr;
    {
        CMutexLock g(m_Lock);
        if (!m_FullRescanQueue.empty()) {
            rescan = m_FullRescanQueue.front();
            m_FullRescanQueue.pop_front();
            m_Busy = rescan->GetStorage();
        } else if (!m_Pending.empty()) {
            next = m_Pending.front();
            m_Pending.pop_front();
        }
    }
    if (rescan)
        rescan->RequestFullRescan();
    else if (next)
        CreateController(next);
}

// The controller leaves the lists before it is halted, so no further work is handed to it. If it
// held the slot, the next in line is started, since its own completion will no longer come to do
// that.
void CFilesystemSpotlightWatcher::RemoveStorage(Storage* storage) {
    CallOnWatcher([this, storage] {
        CSmartPtr<CSpotlightStorageController*> controller;
        bool wasBusy = false;
        {
            CMutexLock g(m_Lock);
            m_Pending.remove(storage);
            auto it = std::find_if(m_Controllers.begin(), m_Controllers.end(),
                                   [storage](auto& c) { return c->GetStorage() == storage; });
            // Leaves only the lambda: a storage that was merely pending still has its root erased
            // below.
            if (it == m_Controllers.end()) return;
            controller = *it;
            m_Controllers.erase(it);
            m_FullRescanQueue.remove(controller);
            wasBusy = m_Busy == storage;
            if (wasBusy) m_Busy = nullptr;
        }
        controller->Halt();
        if (wasBusy) CreateNextPendingController();
    });
    CMutexLock g(m_Lock);
    m_Roots.erase(storage);
}

// The lists are emptied under the lock and the controllers halted outside it, because halting
// waits for the query to stop.
void CFilesystemSpotlightWatcher::RemoveAllStorages() {
    std::vector<CSmartPtr<CSpotlightStorageController*>> controllers;
    {
        CMutexLock g(m_Lock);
        controllers.swap(m_Controllers);
        m_Pending.clear();
        m_FullRescanQueue.clear();
        m_Busy = nullptr;
    }
    for (auto& c : controllers) c->Halt();
}

// True if nothing is queued and each controller has finished its directory scan, which includes
// the case of no controllers.
bool CFilesystemSpotlightWatcher::IsScanCompleted() const {
    bool completed = true;
    CallOnWatcher([this, &completed] {
        CMutexLock g(m_Lock);
        if (!m_Pending.empty() || !m_FullRescanQueue.empty()) {
            completed = false;
            return;
        }
        for (auto& c : m_Controllers) {
            if (c->ScanState() != CSpotlightStorageController::kComplete) {
                completed = false;
                return;
            }
        }
    });
    return completed;
}

// Replaces the queue rather than adding to it, so repeated requests do not pile up. If a query
// pass is running, its end takes up the queue; otherwise the first rescan is started here.
void CFilesystemSpotlightWatcher::StartFullRescan() {
    VLOG(4, "Full rescan: spotlight watcher");
    CallOnWatcher([this] {
        bool idle = false;
        {
            CMutexLock g(m_Lock);
            m_FullRescanQueue.assign(m_Controllers.begin(), m_Controllers.end());
            idle = m_Busy == nullptr;
        }
        if (idle) CreateNextPendingController();
    });
}

// The first controller whose root contains the path takes the request; a path outside the roots is
// ignored.
void CFilesystemSpotlightWatcher::RescanFolder(const std::string& path, bool recursive) {
    VLOG(4, "Full rescan: per request (various reasons) recursive: " << (recursive ? 1 : 0));
    for (auto& c : Controllers())
        if (c->RescanFolder(path, recursive)) return;
}

void CFilesystemSpotlightWatcher::CatchUpFolder(const std::string& path, bool recursive) {
    VLOG(4, "Catching up with " << LogText(path) << " recursive: " << (recursive ? 1 : 0));
    for (auto& c : Controllers())
        if (c->RescanFolder(path, recursive, CDirectoryScanner::ScanPaceCatchUp)) return;
}

void CFilesystemSpotlightWatcher::SetConfiguration(CConfiguration& configuration) {
    SetStorageConfiguration(configuration.m_StorageConfiguration);
}

// Applies to controllers created from now on; existing ones keep the configuration they were
// initialized with.
void CFilesystemSpotlightWatcher::SetStorageConfiguration(const CStorageConfiguration::Ptr& configuration) {
    CMutexLock g(m_Lock);
    m_StorageConfiguration = configuration;
}

// Reports a change once. If 100 is recorded and the files folder shows 140, it stores 140 and
// returns true; the next look finds 140 again and returns false. If both folders are missing, the
// result is -1 and nothing is recorded.
bool CFilesystemSpotlightWatcher::CheckTrashLastModifiedTime() {
    if (m_TrashFolder.empty()) return false;
    // Moving a file to the Trash changes its files/ folder; the Trash itself changes only when
    // that folder is made.
    int64_t changed = std::max(ChangeTime(m_TrashFolder), ChangeTime(m_TrashFolder + "/files"));
    if (changed < 0 || changed <= m_TrashChanged) return false;
    m_TrashChanged = changed;
    return true;
}

// A file moved to the Trash can remain in the live results under its new path, so the controllers
// look for results that have left their roots.
void CFilesystemSpotlightWatcher::OnTimer(CTimer*) {
    if (!CheckTrashLastModifiedTime()) return;
    for (auto& c : Controllers()) c->Watcher().RequestScopeCheck(0);
}

// The controllers and the timer are shut down on the watcher thread while it still runs, and the
// thread ends before the worker queue is taken away. A second call finds no thread and no queue
// and has nothing left to stop.
void CFilesystemSpotlightWatcher::Halt() {
    CallOnWatcher([this] {
        RemoveAllStorages();
        m_TrashTimer.Unregister();
    });
    {
        CMutexLock g(m_Lock);
        m_WatcherLoop = CRunLoop();
    }
    m_Thread.reset();
    std::unique_ptr<CCallQueueForLoop> queue;
    {
        CMutexLock g(m_Lock);
        queue = std::move(m_WorkerQueue);
        m_Scanner = nullptr;
        m_WorkerLoop = CRunLoop();
    }
    // Halted outside m_Lock, since tasks in the queue take that lock, for instance through
    // IsOnWorker.
    if (queue) queue->Halt();
}

// --- Choosing the watcher ---

void SelectQueryWatcherForTests(bool query) { g_QueryWatcherForTests = query; }

// Prefers the FsEvents watcher when its framework is available; the query watcher is the fallback,
// or the choice of a test.
std::unique_ptr<CFilesystemWatcher> CreateFilesystemWatcher(CWatchedStorages& storages) {
    if (CFsEventsWatcher::IsFrameworkAvailable() && !g_QueryWatcherForTests)
        return std::make_unique<CFilesystemFsEventsWatcher>(storages);
    return std::make_unique<CFilesystemSpotlightWatcher>(storages);
}

}  // namespace velko
