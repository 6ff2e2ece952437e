/*
 * Takes store requests from admission to removal and keeps the work area tidy. The request list,
 * timers and queues are worked on one worker thread, which other threads reach through Post; file
 * work goes to a pool and its result is posted back. Each request's m_Status names the stage it is
 * in, and AbortRequest relies on it to know which queue to clear. The worker saves the push list
 * when it stops and loads it when it starts. Halt ends the worker before the modules it uses.
 */
#include "Agent/store/StoreEngine.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/ioprio.h>
#include <plist/plist.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>

#include "Agent/shell/services/Session.h"
#include "Agent/shell/services/ShareInfoStatus.h"
#include "Agent/shell/session/MessageDispatcher.h"
#include "Agent/shell/transport/MessageTypes.h"
#include "Agent/store/BackupRequest.h"
#include "Agent/store/CacheRequest.h"
#include "common/base/Logger.h"
#include "common/base/SwallowedException.h"
#include "common/config/ConfigStore.h"
#include "common/config/Configuration.h"
#include "common/config/PropertyList.h"
#include "common/data/InternalDump.h"
#include "common/notify/Notifications.h"
#include "common/os/Files.h"
#include "platform/clock/Clock.h"

namespace velko {

// --- File-processing pool ---------------------------------------------------------------------

CFileProcessEngine::CFileProcessEngine() : m_Pool(0, kMaxThreads, kIdleSeconds, "zmr-storepool") {}

CFileProcessEngine::~CFileProcessEngine() { Halt(); }

void CFileProcessEngine::Initialize() { m_Pool.Initialize(); }

void CFileProcessEngine::Halt() { m_Pool.Halt(); }

// When the pool is not running the work is dropped, and the completion is not called either. The
// queued job shares ownership of the context, so both functions outlive the caller.
void CFileProcessEngine::Process(const std::function<int()>& work, const std::function<void(int)>& completion) {
    if (!m_Pool.IsRunning()) return;
    CSmartPtr<SContext*> context(new SContext);
    context->work = work;
    context->completion = completion;
    m_Pool.AddRequest([context] { ProcessContext(context); });
}

namespace {

// The pool copies, hashes and diffs whole files: it yields the processor and the disk to
// whatever else runs (the user's work), once per pool thread, instead of pausing per block.
void LowerThreadPriority() {
    // The flag is set before the attempt, so a thread whose priority cannot be lowered logs that
    // once and does not try for each job.
    thread_local bool lowered = false;
    if (lowered) return;
    lowered = true;
    const pid_t tid = pid_t(syscall(SYS_gettid));
    // On Linux a thread id limits the change to this one thread. Nice value 10 and the last
    // best-effort I/O level, 7, let other work go first.
    if (setpriority(PRIO_PROCESS, id_t(tid), 10) != 0) VLOG(4, "Cannot lower the pool's CPU priority: " << errno);
    if (syscall(SYS_ioprio_set, IOPRIO_WHO_PROCESS, tid, IOPRIO_PRIO_VALUE(IOPRIO_CLASS_BE, 7)) != 0)
        VLOG(4, "Cannot lower the pool's I/O priority: " << errno);
}

}  // namespace

// The result of the work decides what follows: a negative one ends the job silently, zero or more
// goes to the completion, and an exception is reported as 5. So CMd5Request's 0 reaches the
// worker, while the -1 of a push's trial goes no further. The second try block keeps an exception
// of the completion from reaching the pool.
void CFileProcessEngine::ProcessContext(CSmartPtr<SContext*> context) {
    LowerThreadPriority();
    try {
        int result = context->work();
        if (result < 0) return;
        context->completion(result);
        return;
    } catch (const std::exception& e) {
        VLOG(1, "Exception in push processing: exception " << e.what());
    } catch (...) {
        VLOG(1, "Unknown exception in push processing: " << CaughtException());
    }
    try {
        context->completion(5);
    } catch (const std::exception& e) {
        VLOG(1, "Exception in push processing: exception " << e.what());
    } catch (...) {
        VLOG(1, "Unknown exception in push processing: " << CaughtException());
    }
}

// --- Life cycle -------------------------------------------------------------------------------

CStoreEngine::CStoreEngine() = default;

CStoreEngine::~CStoreEngine() { Halt(); }

// The pool, chunk module and store status are set up before the worker, because requests use them
// as soon as it runs. If the thread cannot start, m_Worker stays null and each later Post is
// dropped.
void CStoreEngine::Initialize(CConfiguration* configuration, ISession* session) {
    m_Configuration = configuration;
    m_Protocol = session;
    m_FileProcessEngine.Initialize();
    m_ChunkModule.Initialize(configuration, session);
    m_StoreStatus.Initialize(configuration, session, false);
    AttachStoreStatus(m_ChunkModule, &m_StoreStatus);
    m_CacheSlots = kCacheSlots;
    if (m_Protocol)
        m_Protocol->Dispatcher().RegisterHandler(msgtype::srv_continue, this, &CStoreEngine::HandleContinueResponse);
    auto worker = std::make_unique<CThreadWithLoop>("zmr-store");
    if (!worker->Start()) {
        int error = errno;
        VLOG(1, "CThreadWithLoop::Start: failed, errno " << error);
        return;
    }
    {
        // Post may look at m_Worker from another thread, so the pointer is published under the
        // lock, and only after the thread has started.
        std::lock_guard<std::mutex> lock(m_WorkerLock);
        m_Worker = std::move(worker);
    }
    Post([this] { StartWorker(); });
}

void CStoreEngine::Halt() {
    // m_Protocol also tells whether there is anything to halt: it is cleared at the end, so the
    // destructor's call after an explicit Halt returns here.
    if (!m_Protocol) return;
    m_Protocol->Dispatcher().UnregisterHandler(msgtype::srv_continue);
    Post([this] { StopWorker(); });
    std::unique_ptr<CThreadWithLoop> worker;
    {
        // The worker is moved out under the lock but ended outside it. Calls still queued may use
        // Post, which takes the same lock, and joining the thread while holding it would deadlock.
        std::lock_guard<std::mutex> lock(m_WorkerLock);
        worker = std::move(m_Worker);
    }
    // Runs what was queued before (StopWorker last), then ends the thread and joins it. Calls
    // posted from now on find no worker and are dropped.
    worker.reset();
    m_ChunkModule.Halt();
    AttachStoreStatus(m_ChunkModule, nullptr);
    m_StoreStatus.Halt();
    // Pool work that finishes this late posts its result to a worker that is gone, and the result
    // is dropped.
    m_FileProcessEngine.Halt();
    m_Configuration = nullptr;
    m_Protocol = nullptr;
}

void CStoreEngine::Post(std::function<void()> fn) {
    // The lock is held across the call so that Halt cannot take the worker away between the check
    // and its use.
    std::lock_guard<std::mutex> lock(m_WorkerLock);
    if (m_Worker) m_Worker->CallQueue().Call(std::move(fn));
}

bool CStoreEngine::PostAndWait(std::function<void()> fn) {
    // The wait happens outside the lock: fn or an earlier queued call may use Post, which would
    // block for good if this thread held the lock while waiting. False is returned when there is
    // no worker.
    CThreadWithLoop* worker;
    {
        std::lock_guard<std::mutex> lock(m_WorkerLock);
        worker = m_Worker.get();
    }
    // Not concurrently with Halt: both belong to the main thread.
    return worker && worker->CallQueue().CallWaitResponse(std::move(fn));
}

bool CStoreEngine::WorkerRunning() {
    std::lock_guard<std::mutex> lock(m_WorkerLock);
    return m_Worker != nullptr;
}

ISession* CStoreEngine::Protocol() const { return m_Protocol; }

void CStoreEngine::StartWorker() {
    usleep(4000);
    VLOG(4, "Starting store worker");
    m_TimerQueue.Initialize();
    m_TransferQueue.Initialize(this);
    m_CleanupFolders.clear();
    m_CleanupTimer.RegisterAsTimer(kFirstCleanupDelay, kCleanupInterval);
    // Loading comes last because adding an entry can remove an earlier equal one, and that may
    // reach into the timer queue.
    LoadPushList();
}

void CStoreEngine::StopWorker() {
    // Saved first, while the list is still complete; the steps below empty it.
    StorePushList();
    m_CleanupTimer.Unregister();
    m_CleanupFolders.clear();
    // Pool work holds its own reference and outlives the list, so the flag is what tells it to
    // stop.
    for (const auto& r : m_Requests.Entries()) r->SetAborted();
    m_TransferQueue.Halt();
    m_TimerQueue.Halt();
    m_Requests.Clear();
    m_CacheQueue.Clear();
    VLOG(4, "Store worker stopped");
}

// --- Settings and cancels ---------------------------------------------------------------------

void CStoreEngine::SetConnected(bool connected) {
    if (connected) {
        // A repeated login notice changes nothing: the requests already know.
        if (m_Connected) return;
        m_Connected = true;
        // Transfers and acknowledgements counted for the previous connection will not be completed
        // on this one; left in place, they would use up the limits for new transfers.
        m_TransferQueue.m_ActiveTransfers = 0;
        m_TransferQueue.m_PendingAcks = 0;
        m_TransferQueue.StartNextTransfer();
    } else {
        m_Connected = false;
    }
    // A request may remove itself here (a backup request aborts on disconnection): the next
    // entry is taken before the current one is called.
    const auto& list = m_Requests.Entries();
    for (auto it = list.begin(); it != list.end();) {
        CStoreRequestPtr current = *it;
        ++it;
        if (connected) current->OnConnect();
        else current->OnDisconnect();
    }
}

// Zero or a negative value leaves its limit as it is: (4, 0) sets four transfers and keeps the
// pending ACKs.
void CStoreEngine::SetTransferLimits(int transfers, int pendingAcks) {
    if (transfers > 0) {
        m_TransferQueue.m_MaxTransfers = transfers;
        VLOG(4, "Set max number of transfers: " << transfers);
    }
    if (pendingAcks > 0) {
        m_TransferQueue.m_MaxPendingAcks = pendingAcks;
        VLOG(4, "Set max number of pending ACKs: " << pendingAcks);
    }
}

void CStoreEngine::SetBackupAllowed(bool allowed) {
    if (allowed == m_BackupAllowed) return;
    m_BackupAllowed = allowed;
    VLOG(4, "Entering push mode: " << (allowed ? "backup-allowed" : "backup-suspended"));
}

void CStoreEngine::AbortByFilename(const std::string& filename) {
    VLOG(3, "Request cancel file: " << filename);
    // Cleanup is reserved for names without a listed request; a live one is aborted and its files
    // are left to it.
    if (CStoreRequest* request = m_Requests.FindFirst(StoreReqWithFilename(filename))) {
        AbortRequest(request);
        return;
    }
    // Nothing runs for the file: what two-way sync cached of it goes. The name is the sender's:
    // WorkFilePath names no file for one that climbs out of the work area.
    SCacheRequest record;
    record.path = filename;
    // This request is never added to the engine; it exists only to work out which files Cleanup
    // has to delete.
    CSmartPtr<CCacheRequest*> request(new CCacheRequest(this, record));
    request->Cleanup();
}

void CStoreEngine::InternalDump(CInternalDump& dump) {
    dump.Dump("m_Connected", m_Connected);
    dump.Dump("m_BackupAllowed", m_BackupAllowed);
    dump.Dump("m_Requests", m_Requests);
    dump.Dump("m_CacheSlots", m_CacheSlots);
    dump.StartVariable("m_DeltaBackupConfiguration");
    dump.IncreaseIndent();
    m_DeltaBackupConfiguration->InternalDump(dump);
    dump.DecreaseIndent();
    dump.EndVariable("m_DeltaBackupConfiguration");
}

void CStoreEngine::SetDeltaBackupConfiguration(const CDeltaBackupConfigurationPtr& configuration) {
    // A null pointer is ignored, so the previous configuration stays in place for InternalDump and
    // the cleanup, which dereference it.
    if (configuration) m_DeltaBackupConfiguration = configuration;
}

void CStoreEngine::PostEvent(const std::string& name, const std::vector<std::pair<std::string, std::string>>& values,
                             const char* coalesceKey) {
    // An installed sink receives all events, with or without a key. Without a sink, the key
    // decides between a direct notification and one queued for coalescing.
    if (m_EventSink) {
        m_EventSink->Post(name, values, coalesceKey);
        return;
    }
    if (!coalesceKey) {
        NotificationManager().NotifyAgentEvent(name, values);
        return;
    }
    NotificationDictionary dict;
    for (const auto& [key, value] : values) dict.SetString(key, value);
    std::optional<std::string> agent;
    // An empty agent id is passed on as no agent, not as an empty name.
    if (!AgentID().empty()) agent = AgentID();
    QueueAgentEventCoalesce(agent, name, std::string(coalesceKey), dict);
}

// --- Push list --------------------------------------------------------------------------------

std::string CStoreEngine::PushListPath() { return GetConfigurationPath("push_list.plist"); }

void CStoreEngine::StorePushList() {
    config::CArrayWriter array(PushListPath());
    for (const CStoreRequestPtr& request : m_Requests.Entries()) {
        config::CPropertyWriter entry{std::string()};
        request->GetPersistentProperties(entry);
        // Requests that write no persistent properties leave the dictionary empty and are not
        // saved.
        if (plist_dict_get_size(entry.Dictionary()) > 0) array.Put(entry);
    }
    if (!array.Save()) VLOG(2, "Cannot save the push list " << array.Path());
}

void CStoreEngine::LoadPushList() {
    VLOG(4, "Loading push requests...");
    const std::string path = PushListPath();
    if (!FileExists(path)) return;
    config::CArrayReader array(path);
    for (uint32_t i = 0; i < array.Count(); ++i) {
        config::CPropertyReader entry;
        // An entry that cannot be read is skipped, and the others still load.
        if (!array.GetAt(i, entry)) continue;
        CBackupRequestPtr request(new CBackupRequest(this, entry));
        // The backup selection decides, not the inventory: at start the file-system module may not
        // have reached the file yet (it answers "unknown", 0), and a request dropped for that is
        // lost although the service asked for it; the service's next push list starts or drops it.
        if (request->m_Filename.empty() || !m_Configuration ||
            !m_Configuration->m_StorageConfiguration->IsFileNameAndPathStored(request->m_Filename))
            continue;
        AddRequest(request.Get());
    }
}

// --- Work-area cleanup ------------------------------------------------------------------------

namespace {

bool EndsWith(const std::string& text, const char* suffix) {
    const size_t n = strlen(suffix);
    // The length test comes first, since for a text shorter than the suffix the unsigned
    // subtraction would wrap around.
    return text.size() >= n && text.compare(text.size() - n, n, suffix) == 0;
}

// Opens a folder below the work folder one component at a time, never through a link.
int OpenBelow(const std::string& root, const std::string& relative) {
    int fd = open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    size_t start = 0;
    // For "/sync/home" the parts are "", "sync" and "home"; the empty one is skipped. Each step
    // opens the next folder relative to the last and closes the last, so the caller owns one
    // descriptor at the end, or gets -1.
    while (fd >= 0 && start < relative.size()) {
        size_t slash = relative.find('/', start);
        if (slash == std::string::npos) slash = relative.size();
        const std::string part = relative.substr(start, slash - start);
        start = slash + 1;
        if (part.empty()) continue;
        // A "." or ".." part yields -1, which ends the loop after the parent is closed.
        int next = (part == "." || part == "..") ? -1
                                                 : openat(fd, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        close(fd);
        fd = next;
    }
    return fd;
}

}  // namespace

void CStoreEngine::OnCleanupMetadataTimer(CTimer*) {
    // Folders left in the list mean the previous walk is still going on, so this tick is skipped.
    // The empty string pushed below stands for the work folder itself.
    if (!m_CleanupFolders.empty()) return;
    ++m_CleanupWalks;
    m_CleanupFolders.push_back(std::string());
    CleanupMetadataFolder();
}

bool CStoreEngine::OriginalExists(std::unordered_map<std::string, bool>& cache, const std::string& folder,
                                  const std::string& name) {
    if (folder.empty()) return false;
    // Drops the first component, the work prefix: "/sync/home/u" with "a.txt.copy" becomes
    // "/home/u/a.txt.copy" and, without its suffix, "/home/u/a.txt". A folder directly below the
    // root, such as "/sync", has no second slash, so its files count as having no original.
    const size_t second = folder.find('/', 1);
    if (second == std::string::npos) return false;
    std::string source = folder.substr(second) + "/" + name;
    // Removed ahead of the general suffix: "a.txt.copy.pending" first becomes "a.txt.copy" and
    // then "a.txt".
    if (EndsWith(source, ".pending")) source.resize(source.size() - 8);
    // Searching for the slash too keeps the cut inside the name: "/home/u.d/file" has no suffix to
    // drop and stays whole.
    const size_t cut = source.find_last_of("./");
    if (cut != std::string::npos && source[cut] == '.') source.resize(cut);
    // Several work files share one original, so "a.txt.copy" and "a.txt.md5" in a folder cost a
    // single stat.
    auto it = cache.find(source);
    if (it != cache.end()) return it->second;
    struct stat st;
    const bool exists = stat(source.c_str(), &st) == 0;
    cache[source] = exists;
    return exists;
}

// Handles one folder per call and posts itself for the next, so other calls on the worker get
// their turn during a long walk. Subfolders join the end of the list, which makes the walk
// breadth-first.
void CStoreEngine::CleanupMetadataFolder() {
    if (!m_Configuration) {
        m_CleanupFolders.clear();
        return;
    }
    // Without an account id the "work folder" would be the settings folder itself, holding the
    // settings and other accounts' work areas.
    const std::string rcid = m_Configuration->Copy(&CConfiguration::rcid);
    const std::string workPath = m_Configuration->Copy(&CConfiguration::work_path);
    if (rcid.empty() || workPath.empty()) {
        VLOG(3, "No work-area cleanup without an account id and a work folder");
        m_CleanupFolders.clear();
        return;
    }
    const std::string root = m_Configuration->WorkPath(nullptr, std::string());
    // The list has run out and the walk is over. A parent is visited before its subfolders and
    // cannot be removed then, so folders that became empty later are left to this last pass.
    if (m_CleanupFolders.empty()) {
        DeleteEmptyFolders(root);
        return;
    }
    // Posted before the work below, so that a folder that cannot be opened does not end the walk.
    Post([this] { CleanupMetadataFolder(); });
    const std::string relative = m_CleanupFolders.front();
    m_CleanupFolders.erase(m_CleanupFolders.begin());
    const std::string folder = root + relative;
    bool empty = true;
    int fd = OpenBelow(root, relative);
    DIR* dir = fd >= 0 ? fdopendir(fd) : nullptr;
    // fdopendir takes over the descriptor only when it succeeds; after that closedir closes it.
    if (!dir && fd >= 0) close(fd);
    if (dir) {
        // With the time at 1,000,000 and a keep period of 86,400, the threshold is 913,600, and
        // files modified before it are old.
        const long threshold = CBackupRequest::Now() - long(m_DeltaBackupConfiguration->m_MetadataKeepPeriod);
        std::unordered_map<std::string, bool> cache;
        while (struct dirent* entry = readdir(dir)) {
            const std::string name = entry->d_name;
            if (name == "." || name == "..") continue;
            struct stat st;
            // A link is judged as itself: it is neither a folder nor a regular file here, so it is
            // unlinked and its target is left alone.
            const bool statted = fstatat(dirfd(dir), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
            if (statted && S_ISDIR(st.st_mode)) {
                m_CleanupFolders.push_back(relative + "/" + name);
                empty = false;
                continue;
            }
            const std::string path = folder + "/" + name;
            // Without an original nothing is kept. With one, ".hash" and ".copy" files stay
            // whatever their age, and other work files only while they are newer than the
            // threshold.
            const bool keep = statted && S_ISREG(st.st_mode) && OriginalExists(cache, relative, name) &&
                              (st.st_mtime >= threshold || EndsWith(name, ".hash") || EndsWith(name, ".copy"));
            if (keep) {
                empty = false;
                continue;
            }
            VLOG(4, "Remove meta data file " << path);
            unlinkat(dirfd(dir), name.c_str(), 0);
            // "a.txt.md5" takes "a.txt.copy" with it, even though the copy alone would have been
            // kept. The copy may not exist, so the result is ignored.
            if (EndsWith(name, ".md5")) {
                const std::string copy = name.substr(0, name.size() - 4) + ".copy";
                VLOG(4, "Remove meta data file " << folder + "/" + copy);
                unlinkat(dirfd(dir), copy.c_str(), 0);
            }
        }
        closedir(dir);
    }
    // The flag also stays true when the folder could not be opened or a file could not be deleted;
    // rmdir refuses a folder that still has entries, so nothing else is lost.
    if (empty) {
        VLOG(4, "Delete meta data folder " << folder);
        rmdir(folder.c_str());
    }
}

namespace {

// The file a two-way sync work file stands for: its name without the work suffix, in the
// folder below the prefix. Empty for names that are no sync work file.
std::string SyncWorkFileOriginal(const std::string& relative, const std::string& prefix, const std::string& name) {
    // With prefix "/sync", the folder "/sync/home/u" and the name "a.txt.copymd5" give
    // "/home/u/a.txt". A name that is nothing but a suffix is not matched, as no original name
    // would remain.
    for (const char* suffix : {".copy.pending", ".copyHash", ".copymd5", ".copy", ".md5"}) {
        if (EndsWith(name, suffix) && name.size() > strlen(suffix))
            return relative.substr(prefix.size()) + "/" + name.substr(0, name.size() - strlen(suffix));
    }
    return std::string();
}

}  // namespace

// Walks the whole sync area in one call, using a stack of folders, and returns how many files were
// deleted. Without an account id or a work folder it does nothing, as the root would then not be a
// work area of its own.
size_t CStoreEngine::DropStaleSyncCopies() {
    if (!m_Configuration || m_Configuration->Copy(&CConfiguration::rcid).empty() ||
        m_Configuration->Copy(&CConfiguration::work_path).empty())
        return 0;
    const std::string root = m_Configuration->WorkPath(nullptr, std::string());
    const std::string prefix = "/sync";
    size_t dropped = 0;
    std::vector<std::string> folders{prefix};
    while (!folders.empty()) {
        const std::string relative = folders.back();
        folders.pop_back();
        int fd = OpenBelow(root, relative);
        DIR* dir = fd >= 0 ? fdopendir(fd) : nullptr;
        if (!dir) {
            if (fd >= 0) close(fd);
            continue;
        }
        while (struct dirent* entry = readdir(dir)) {
            const std::string name = entry->d_name;
            if (name == "." || name == "..") continue;
            struct stat st;
            if (fstatat(dirfd(dir), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
            if (S_ISDIR(st.st_mode)) {
                folders.push_back(relative + "/" + name);
                continue;
            }
            const std::string original = SyncWorkFileOriginal(relative, prefix, name);
            // A file is deleted only if it is regular, its name leads to an original and no listed
            // request carries that name. Files with other names stay.
            if (!S_ISREG(st.st_mode) || original.empty() || m_Requests.FindFirst(StoreReqWithFilename(original)))
                continue;
            VLOG(4, "Remove stale sync work file " << root + relative + "/" + name);
            if (unlinkat(dirfd(dir), name.c_str(), 0) == 0) ++dropped;
        }
        closedir(dir);
    }
    if (dropped != 0) VLOG(3, "Sync work files no upload holds removed: " << dropped);
    return dropped;
}

// --- Request management -----------------------------------------------------------------------

void CStoreEngine::AddRequest(CStoreRequest* request) {
    // The newer request wins. A previous one that is in transfer is only told to stop, so both can
    // be listed until its upload ends.
    if (CStoreRequest* same = m_Requests.FindFirst(StoreReqEquals(request))) {
        VLOG(4, "Request for same file, aborting previous request: " << same->m_Filename);
        AbortRequest(same);
    }
    m_Requests.Add(request);
}

void CStoreEngine::AbortRequest(CStoreRequest* request) {
    // The list may hold the last reference, and the request is still used after it leaves the
    // list.
    CStoreRequestPtr keep(request);
    VLOG(4, "Abort request " << request->m_Filename);
    request->SetAborted();
    switch (request->m_Status) {
        case STORE_REQUEST_NEW:
        case STORE_REQUEST_SCHEDULED:
        case STORE_REQUEST_PROCESSING:
            // A request in processing may still be running on the pool. When it returns,
            // DoProcessFileCallback sees the flag and removes it again, so removal has to cope
            // with a request that is no longer listed.
            RemoveRequest(request);
            break;
        case STORE_REQUEST_READY_TO_CACHE:
            // Only the list of live requests tells the request it was removed: once.
            m_CacheQueue.Unlink(request);
            RemoveRequest(request);
            break;
        case STORE_REQUEST_READY:
            m_TransferQueue.Remove(request);
            RemoveRequest(request);
            break;
        case STORE_REQUEST_WAIT_CONTINUE:
        case STORE_REQUEST_TRANSFER:
            // The upload's end reaches the request and ends it.
            if (CChunkService* service = CAgentService<CChunkService>::s_Instance)
                service->AbortRequest(request->m_FileId, "FILE_CHANGED");
            break;
        case STORE_REQUEST_WAIT_COMMIT:
            // Connected, the service's commit or failure reply ends it.
            if (!m_Connected) {
                m_TransferQueue.Remove(request);
                RemoveRequest(request);
            }
            break;
        default:
            break;
    }
}

void CStoreEngine::RemoveRequest(CStoreRequest* request) {
    // A fire time other than 0 marks a request that sits in the timer queue, and it has to leave
    // that too.
    if (request->m_FireTime != 0) m_TimerQueue.Remove(request);
    m_Requests.Remove(request);
    // The queue is checked first because a granted slot is used up at once; with nobody waiting it
    // would be wasted. Each removal thus lets at most one waiting request move on.
    if (!m_CacheQueue.IsEmpty() && GrantCacheSlot()) {
        CStoreRequestPtr next = m_CacheQueue.Pop();
        Process(next.Get());
    }
}

bool CStoreEngine::GrantCacheSlot() {
    // Slots are handed out by counting down, and the real load is looked at only when they run
    // out. If kCacheSlots were 10 with 7 in use, the count would become 3 and, after this grant,
    // 2. With 12 in use it would be -2, and the next call would count again.
    if (m_CacheSlots < 1) {
        long used = long(m_TransferQueue.m_Queue.size()) + m_FileProcessEngine.RequestCount();
        m_CacheSlots = int(kCacheSlots - used);
        if (used > kCacheSlots - 1) return false;
    }
    --m_CacheSlots;
    return true;
}

void CStoreEngine::AddToCacheQueue(CStoreRequest* request) {
    if (GrantCacheSlot()) {
        Process(request);
        return;
    }
    // Waits here until RemoveRequest finds a free slot and passes the request to the pool.
    request->m_Status = STORE_REQUEST_READY_TO_CACHE;
    m_CacheQueue.Add(request);
}

void CStoreEngine::Process(CStoreRequest* request) {
    if (request->IsAborted()) {
        RemoveRequest(request);
        return;
    }
    request->m_Status = STORE_REQUEST_PROCESSING;
    // Both functions hold the reference, so the request survives on the pool even if it is removed
    // from the list meanwhile.
    CStoreRequestPtr ref(request);
    m_FileProcessEngine.Process([ref] { return ProcessFile(ref); },
                                [this, ref](int result) { ProcessFileCallback(ref, result); });
}

int CStoreEngine::ProcessFile(CStoreRequestPtr request) { return request->ProcessFile(); }

void CStoreEngine::ProcessFileCallback(CStoreRequestPtr request, int result) {
    // This runs on the pool thread, so the result is only handed over; the request's state is
    // changed on the worker.
    Post([this, request, result] { DoProcessFileCallback(request, result); });
}

void CStoreEngine::DoProcessFileCallback(CStoreRequestPtr request, int result) {
    // An abort during the work overrides its result, and OnProcessFileFinished is not called.
    if (request->IsAborted()) RemoveRequest(request.Get());
    else request->OnProcessFileFinished(result);
}

void CStoreEngine::Schedule(CStoreRequest* request, double delay) {
    // An aborted request gets no new stage and leaves the list instead. This is how an abort
    // during an upload can end: the push fails, asks for a retry, and is removed here, which makes
    // CPushRequest report the abort.
    if (request->IsAborted()) {
        RemoveRequest(request);
        return;
    }
    VLOG(4, "Delay processing of " << request->m_Filename << " " << delay << " seconds, retry count "
                                   << request->m_RetryCount);
    request->m_Status = STORE_REQUEST_SCHEDULED;
    m_TimerQueue.InsertAt(Now() + delay, request);
}

void CStoreEngine::AddToTransferQueue(CStoreRequest* request) {
    if (request->IsAborted()) {
        RemoveRequest(request);
        return;
    }
    request->m_Status = STORE_REQUEST_READY;
    m_TransferQueue.Add(request);
}

void CStoreEngine::StartStore(CStoreRequest* request, CChunkRequest& chunkRequest) {
    if (request->IsAborted()) {
        RemoveRequest(request);
        return;
    }
    // Set before the queue is called, so that an abort from now on goes through the chunk service.
    request->m_Status = STORE_REQUEST_TRANSFER;
    m_TransferQueue.StartStore(request, chunkRequest);
}

void CStoreEngine::StartPush(CStoreRequest* request, CChunkRequest& chunkRequest) {
    if (request->IsAborted()) {
        RemoveRequest(request);
        return;
    }
    // While transfers are held, the push goes out marked as held and waits for the service's
    // continue message. The timer bounds that wait: when it fires, OnTimeout continues the push
    // anyway.
    if (m_TransferQueue.m_HoldCount > 0) {
        request->m_Status = STORE_REQUEST_WAIT_CONTINUE;
        if (chunkRequest.message)
            chunkRequest.message->SetFlags(uint16_t(chunkRequest.message->Flags() | kMessageHeld));
        m_TimerQueue.InsertAt(Now() + kHoldTimeout, request);
    } else {
        request->m_Status = STORE_REQUEST_TRANSFER;
    }
    m_TransferQueue.StartPush(request, chunkRequest);
}

void CStoreEngine::RequestContinue(CStoreRequest* request) {
    // The service's answer and the timer can both ask for this. Whichever comes second finds
    // another status and changes nothing.
    if (request->m_Status != STORE_REQUEST_WAIT_CONTINUE) return;
    m_TimerQueue.Remove(request);
    request->m_Status = STORE_REQUEST_TRANSFER;
    m_TransferQueue.RequestContinue(request);
}

void CStoreEngine::HandleContinueResponse(CMessage& message) {
    // Only the id is carried to the worker, because the message is a reference that need not
    // outlive this call.
    unsigned msgId = message.Id();
    Post([this, msgId] { DoContinueResponse(msgId); });
}

void CStoreEngine::DoContinueResponse(unsigned msgId) {
    CStoreRequest* request =
        m_Requests.FindFirst([msgId](const CStoreRequest* r) { return r->m_MsgId == msgId; });
    // An id without a listed request is ignored; the push may have ended before the answer came.
    if (request) RequestContinue(request);
}

// --- Queries ----------------------------------------------------------------------------------

bool CStoreEngine::IsFileShared(const std::string& path) {
    if (!m_Configuration) return false;
    if (!m_Configuration->m_StorageConfiguration->IsFileNameAndPathStored(path)) return false;
    // The inventory can only refuse, and only with status 0. When no share storage answers, or it
    // reports a database error (1), the configuration's yes stands.
    if (int status; ShareInfoStatusOf(path, status) && status == 0) return false;
    return true;
}

namespace {

// An absolute path without "." or ".." components and without NUL bytes.
bool IsCleanAbsolutePath(const std::string& name) {
    if (name.empty() || name[0] != '/' || name.find('\0') != std::string::npos) return false;
    size_t start = 1;
    // For "/a/../b" the parts are "a" and "..", which refuses the name. Empty parts pass, so
    // "/a//b" and a trailing slash are accepted.
    while (start <= name.size()) {
        size_t end = name.find('/', start);
        if (end == std::string::npos) end = name.size();
        std::string_view part(name.data() + start, end - start);
        if (part == "." || part == "..") return false;
        start = end + 1;
    }
    return true;
}

}  // namespace

std::string CStoreEngine::WorkFilePath(const char* prefix, const std::string& filename, const char* suffix) const {
    // An empty result means that there is no work file for the name, so callers have to test for
    // it before they create or delete anything, as ResumeMd5 does before it creates a folder.
    if (!m_Configuration) return std::string();
    // The name comes from the service: appended as it is, a relative name or one that climbs
    // would leave the work area, and whatever is cleaned up there would be deleted elsewhere.
    if (!IsCleanAbsolutePath(filename)) {
        VLOG(2, "No work path for the file name " << filename);
        return std::string();
    }
    // Without an account id the work area would be the settings folder (or the root) itself.
    if (m_Configuration->Copy(&CConfiguration::rcid).empty() ||
        m_Configuration->Copy(&CConfiguration::work_path).empty()) {
        VLOG(2, "No work path without an account id and a work folder: " << filename);
        return std::string();
    }
    return m_Configuration->WorkPath(prefix, filename) + (suffix ? suffix : "");
}

}  // namespace velko
