/*
 * Runs a backup inventory on its own worker thread and ties it to the session, the configuration
 * and the notifications on the main loop. Initialize builds the storage and the watcher, publishes
 * queries and a hook for other code, and starts the worker last; Halt joins the worker before
 * letting go of what it uses. The worker repeats database runs: open, load, reconcile, tick until
 * stopped, close, then reopen, retry or delete. Main-loop callbacks pass changes to the storage
 * through m_WorkerQueue, while small shared values are atomics or guarded by m_Mutex.
 */
#include "Agent/FileSystem/FileSystemModule.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "Agent/FileSystem/DoghouseDb.h"
#include "Agent/FileSystem/FilesystemSpotlightWatcher.h"
#include "Agent/shell/services/ModuleServices.h"
#include "Agent/shell/services/Session.h"
#include "Agent/shell/services/ShareInfoStatus.h"
#include "Agent/shell/session/MessageDispatcher.h"
#include "Agent/shell/transport/MessageTypes.h"
#include "common/base/Logger.h"
#include "common/base/StopRequest.h"
#include "common/contract/AgentEvents.h"
#include "common/data/InternalDump.h"

namespace velko {

namespace events = contract::events;

namespace {

// Atomic because SetTimeScale may be called from another thread than the worker, which multiplies
// its tick and its waits by it.
std::atomic<double> g_TimeScale{1.0};

// A plain copy of the damaged database for later examination; the copy replaces an older one.
bool CopyDatabaseFile(const std::string& from, const std::string& to) {
    // Clears the way for O_EXCL below, which fails if the name still exists. Together with
    // O_NOFOLLOW the copy always goes into a newly made file, never through a link or into an
    // existing one.
    unlink(to.c_str());
    int in = open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (in < 0) return false;
    int out = open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (out < 0) {
        close(in);
        return false;
    }
    char buffer[65536];
    bool ok = true;
    for (;;) {
        ssize_t n = read(in, buffer, sizeof buffer);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            ok = false;
            break;
        }
        // write may take less than it was given, so the rest is offered again: with n = 65536 and
        // a first write of 40000, the next one asks for 25536 bytes from buffer + 40000. An
        // interrupted write is repeated with done unchanged.
        for (ssize_t done = 0; done < n;) {
            ssize_t w = write(out, buffer + done, size_t(n - done));
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) {
                ok = false;
                break;
            }
            done += w;
        }
        if (!ok) break;
    }
    close(in);
    // Some file systems report a failed write only at close, so a failure here also makes the copy
    // count as failed.
    if (close(out) != 0) ok = false;
    return ok;
}

}  // namespace

// Values outside (0, 1] fall back to real time: 0.1 turns the 10 s error pause into 1 s, while 0,
// -1 and 2 all give 1.0. The comparison is false for NaN too, so it also ends as 1.0.
void CFileSystemModule::SetTimeScale(double scale) { g_TimeScale.store(scale > 0 && scale <= 1 ? scale : 1.0); }

CFileSystemModule::CFileSystemModule()
    : CProtocolModule("FileSystem Module"), m_shareInfoTimer(this, &CFileSystemModule::CheckShareInfoSendFile) {}

// Covers an object destroyed without Halt. After Halt m_Thread is already empty and the join is
// skipped. The flag and the event come before the join, as the worker tests the one between runs
// and may be waiting on the other.
CFileSystemModule::~CFileSystemModule() {
    m_logged = false;
    m_worker = false;
    m_HaltEvent.Set();
    if (m_Thread) {
        m_WorkerQueue.Call([] { CRunLoop::Current().Stop(); });
        m_Thread->Join(-1);
        m_Thread.reset();
    }
    m_WorkerQueue.Halt();
    m_MainQueue.Halt();
    m_shareInfoTimer.Unregister();
}

bool CFileSystemModule::ShareInfoDebug() const {
    return m_Configuration && m_Configuration->Numbers()->share_info_debug != 0;
}

bool CFileSystemModule::Initialize(CConfiguration* configuration, ISession* session) {
    m_Configuration = configuration;
    m_Session = session;
    m_Load = CAgentService<CLoadService>::s_Instance;
    m_ShareStorage = std::make_shared<CShareStorage>(configuration);
    // inotify when the kernel offers it, otherwise the query layer.
    m_Watcher = CreateFilesystemWatcher(m_ShareStorage->Access());
    if (m_Configuration) m_Watcher->SetConfiguration(*m_Configuration);
    if (m_Configuration) m_Scanner.SetSleepFactor(m_Configuration->Numbers()->directory_scanner_sleep_factor);

    CRunLoop main = CRunLoop::Current();
    m_MainQueue.Initialize(main);
    // With both times at kNever the timer is attached to the main loop but stays idle until
    // something moves it.
    m_shareInfoTimer.RegisterAsTimer(main, CTimer::kNever, CTimer::kNever);

    if (m_Session) m_Session->AddClient(this);
    if (m_Configuration) m_Configuration->AddClient(this);
    NotificationManager().AddClient(this);
    if (m_Configuration) {
        m_Configuration->m_ShareStorage = m_ShareStorage.get();
        m_Configuration->m_DoghouseDb = this;
    }
    // The store engine and the chunk upload ask the inventory through these.
    std::shared_ptr<CShareStorage> storage = m_ShareStorage;
    // The lambda holds its own shared_ptr, so a query already running keeps the storage alive when
    // Halt clears the query and resets m_ShareStorage.
    SetShareInfoStatusQuery([storage](const std::string& path) { return storage->GetShareInfoStatus(path); });
    // A database error answers 0 (the storage's neutral value).
    SetBackupTotalSizeQuery([storage] { return storage->GetTotalSize(); });
    // An upload may end on the main loop: the record goes to the worker, which may be committing.
    SetFileUploadedHook([this, storage](const std::string& path, time_t time) {
        // The path and time are captured by value because the caller does not wait for the worker
        // and its references may be gone by then.
        m_WorkerQueue.Call([storage, path, time] { storage->NotifyFileUploaded(path, static_cast<long>(time)); });
    });

    if (!ShareInfoDebug()) DeleteTempFiles();
    if (m_Session) {
        m_Requests = std::make_unique<CFileSystemRequests>(m_Configuration, m_Session, this);
        m_Requests->RegisterExcludedFilesHandler();
    }
    m_Initialized = true;
    // Comes last because the new thread uses the storage, the watcher, the configuration and the
    // scanner settings made above as soon as it runs.
    StartShareInfoThread();
    return true;
}

bool CFileSystemModule::StartShareInfoThread() {
    // Set before the thread runs: ShareInfoThread tests it before its first database run and would
    // end at once on false. A failed start sets it back.
    m_worker = true;
    {
        CMutexLock lock(m_Mutex);
        m_shareInfoFilename.clear();
        m_shareInfoRequest = kShareInfoNone;
    }
    m_Thread = std::make_unique<CThread>(&CFileSystemModule::ShareInfoThreadProc, this, "zmr-shareinfo");
    if (int rc = m_Thread->Run(); rc != 0) {
        VLOG(1, "Cannot start the share info thread: " << strerror(rc));
        m_Thread.reset();
        m_worker = false;
        return false;
    }
    return true;
}

// The order matters: the worker is stopped and joined first, then the queries, hook and handlers
// are withdrawn, and only then do the storage and the watcher go. The worker and its queued calls
// use both through plain pointers. A second call returns at the first line.
void CFileSystemModule::Halt() {
    if (!m_Initialized) return;
    m_Initialized = false;
    m_worker = false;
    // Wakes a worker that is in PauseAfterFailure; without it the join below could last as long as
    // the rest of that pause.
    m_HaltEvent.Set();
    // Cleared only while it still points here, so a receiver that has taken the place since is
    // left alone.
    if (m_Configuration && m_Configuration->m_DoghouseDb == this) m_Configuration->m_DoghouseDb = nullptr;
    if (m_Thread) {
        // Ends the run the worker is in (or the next one it enters); the tick would do it too.
        m_WorkerQueue.Call([] { CRunLoop::Current().Stop(); });
        m_Thread->Join(-1);
        m_Thread.reset();
    }
    SetShareInfoStatusQuery(nullptr);
    SetBackupTotalSizeQuery(nullptr);
    SetFileUploadedHook(nullptr);
    // Has to come before m_Requests is reset, since it also unregisters the handlers of that
    // object.
    UnregisterAuthenticatedHandlers();
    if (m_Requests) {
        m_Requests->UnregisterExcludedFilesHandler();
        // Waits for a remote operation under way before the storage it may ask goes.
        m_Requests.reset();
    }
    if (m_Configuration) m_Configuration->m_ShareStorage = nullptr;
    m_ShareStorage.reset();
    m_Watcher.reset();
    if (m_Session) {
        // An id of 0 means there is no answer to wait for. Otherwise the handler is removed so
        // that a late answer cannot call into a halted module.
        if (unsigned id = m_shareInfoMsgId.load()) m_Session->Dispatcher().RemoveResponseHandler(id);
        m_Session->RemoveClient(this);
    }
    if (m_Configuration) m_Configuration->RemoveClient(this);
    NotificationManager().RemoveClient(this);
    m_MainQueue.Halt();
    m_shareInfoTimer.Unregister();
}

void CFileSystemModule::InternalDump(CInternalDump& dump) {
    dump.StartVariable("m_Scanner");
    dump.IncreaseIndent();
    m_Scanner.InternalDump(dump);
    dump.DecreaseIndent();
    dump.EndVariable("m_Scanner");
    // Taken only after the scanner has been dumped, so the scanner's own dump does not run under
    // the module mutex. The guarded fields below then come from one consistent moment.
    CMutexLock lock(m_Mutex);
    dump.Dump("m_logged", m_logged.load());
    dump.Dump("m_worker", m_worker.load());
    dump.Dump("m_timerCounter", m_timerCounter.load());
    dump.Dump("m_timerInterval", m_timerInterval);
    dump.Dump("m_sharesModified", m_sharesModified);
    dump.Dump("m_postponedCount", m_postponedCount.load());
    dump.Dump("m_scanning", m_scanning.load());
    dump.Dump("m_shareInfoTimer", m_shareInfoTimer.IsRegistered());
    dump.Dump("m_shareInfoRequest", m_shareInfoRequest);
    dump.Dump("m_shareInfoFilename", m_shareInfoFilename);
    dump.Dump("m_shareInfoOriginalSize", m_shareInfoOriginalSize);
    dump.Dump("m_shareInfoMsgId", m_shareInfoMsgId.load());
    dump.Dump("m_totalFiles", m_totalFiles.load());
    dump.Dump("m_totalFolders", m_totalFolders.load());
    dump.Dump("m_RescanCounter", m_RescanCounter.load());
}

// --- Worker ---------------------------------------------------------------------------------

void CFileSystemModule::ShareInfoThreadProc(void* self) { static_cast<CFileSystemModule*>(self)->ShareInfoThread(); }

// Each turn of the loop is one database run with its own start and teardown of the scanner and
// watcher. m_worker alone ends the loop; a stopped run loop only ends the current run, which is
// how a change of account leads to another database without a new thread.
void CFileSystemModule::ShareInfoThread() {
    CRunLoop loop = CRunLoop::Current();
    // Done here rather than in Initialize because the queue must belong to this thread's own loop,
    // which can only be asked for on the thread itself.
    m_WorkerQueue.Initialize(loop);
    {
        CMutexLock lock(m_Mutex);
        m_WorkerLoop = loop;
    }
    m_ShareStorage->SetWorkerLoop(loop.Get());
    // One pass over what is already due (the queue's first calls), without waiting.
    loop.RunInMode(0, false);
    m_ShareStorage->InitWithWatcher(m_Watcher.get());
    while (m_worker) {
        m_Scanner.Initialize(loop);
        m_Watcher->Start(&m_Scanner);
        bool dbError = false;
        bool destroyRequested = false;
        const bool ran = ShareInfoThreadLoop(dbError, destroyRequested);
        const std::string dbFile = m_Configuration ? m_Configuration->GetShareInfoFilename() : m_ShareStorage->DbPath();
        if (dbError) {
            if (!CopyDatabaseFile(dbFile, dbFile + ".core"))
                VLOG(2, "Cannot copy " << dbFile << " to " << dbFile << ".core: " << strerror(errno));
        }
        // The watcher was started with a pointer to the scanner, so it is halted before the
        // scanner is. Both are started afresh by the next turn.
        m_Watcher->Halt();
        m_ShareStorage->CloseAllStorages();
        m_Scanner.Halt();
        // The exchange clears the mark and tells whether it was set, so the closing event goes out
        // only if a scan was still shown as running.
        if (m_scanning.exchange(false))
            NotificationManager().NotifyAgentEvent(events::kScanActivity, {{events::kScanning, "0"}});
        // Not opened (its folder, or a full disk): tried again after the pause, never deleted.
        const bool opened = ran && m_ShareStorage->Db() != nullptr && !dbError;
        if (dbError) {
            // The pause holds no lock, so the main loop's handlers go on meanwhile.
            PauseAfterFailure();
            // The first error only sets m_ErrorSeen and the file is opened again; the next one
            // deletes it and clears the mark. With errors in runs 1, 5 and 6, run 1 sets the mark,
            // run 5 deletes the file and run 6 sets the mark again. Good runs in between do not
            // clear it.
            if (m_ErrorSeen || destroyRequested) {
                VLOG(1, "Too many db errors or request for destroydb: " << (destroyRequested ? "destroy requested" : "repeated errors") << ", removing " << dbFile);
                CMutexLock lock(m_Mutex);
                // The database is let go before its file is unlinked, so the next run starts with
                // a new file instead of going on with the removed one.
                m_ShareStorage->HaltDb();
                unlink(dbFile.c_str());
                // A journal left beside a new file of the same name would be rolled back into it.
                unlink((dbFile + "-journal").c_str());
                m_ErrorSeen = false;
            } else {
                m_ErrorSeen = true;
            }
        } else if (!opened && m_worker) {
            // Keeps a database that will not open from being retried in a tight loop. A run
            // counted as opened skips the pause and the next one starts at once.
            PauseAfterFailure();
        }
    }
    // The worker closes the database itself, before its queue and loop end. Resetting m_WorkerLoop
    // afterwards means WorkerLoop no longer hands out the loop of a finished thread.
    m_ShareStorage->HaltDb();
    m_WorkerQueue.Halt();
    CMutexLock lock(m_Mutex);
    m_WorkerLoop = CRunLoop();
}

void CFileSystemModule::PauseAfterFailure() {
    if (m_worker) m_HaltEvent.WaitFor(kDbErrorPause * g_TimeScale.load());
}

// Resets the per-run state, opens and loads the database, then stays in the loop until something
// stops it. The result tells only whether opening and loading worked; errors met later come back
// through dbError. Without a configuration the path is empty, nothing is opened and the result is
// false.
bool CFileSystemModule::ShareInfoThreadLoop(bool& dbError, bool& destroyRequested) {
    ++m_DatabaseRuns;
    m_totalFiles = 0;
    m_totalFolders = 0;
    m_timerCounter = 0;
    m_postponedCount = 0;
    m_RescanCounter = 0;
    m_commitRetryDue = false;
    m_diskFullTicks = 0;
    m_catchUpTicks = -1;
    // Opening, loading and the start-up scan are work: the rest after them gives memory back.
    m_quietTicks = 0;
    m_releaseDue = true;
    {
        CMutexLock lock(m_Mutex);
        m_timerInterval = kDefaultTimerInterval;
        m_sharesModified = false;
        // An answer after a new database run would be committed into pending tables it never
        // saw: the file and its id go together.
        RemoveShareInfoFile();
        m_answerPending = false;
    }
    if (m_Configuration) {
        // Settings are read again at each run, so a value changed meanwhile takes effect at the
        // next one.
        m_Watcher->SetConfiguration(*m_Configuration);
        m_Scanner.SetSleepFactor(m_Configuration->Numbers()->directory_scanner_sleep_factor);
    }
    const std::string path = m_Configuration ? m_Configuration->GetShareInfoFilename() : std::string();
    // The checks stop at the first failure: an empty path never reaches StartDb, and the storages
    // are loaded only from a database that has started.
    bool started = !path.empty() && m_ShareStorage->StartDb(path, m_Configuration) && m_ShareStorage->LoadAllStorages();
    CShareDb* db = m_ShareStorage->Db();
    if (started && db && !db->HasDbError() && m_ShareStorage->SentUpdateUncommitted()) {
        // The service may have accepted that update: its next one would be refused and repaired,
        // but when what it changed was undone meanwhile there is no next one. Sequence "0" stays
        // until the complete inventory is committed, so a login that clears the request, or
        // another end before it went out, still leads to it.
        VLOG(2, "The last share info update went out without its answer being committed: sending the complete "
                "inventory");
        RequestShareInfoInit();
    }
    if (started && db && !db->HasDbError()) {
        WaitLowLoad();
        // Asked again because Halt may have come during the wait, and reconciling would only delay
        // its join.
        if (m_worker) {
            m_ShareStorage->ReconcileShares();
            SetScanning(!m_ShareStorage->IsInitialScanCompleted());
            CRunLoop loop = CRunLoop::Current();
            // The timer lives on this stack frame, so it must be unregistered before the block
            // ends. Its ticks arrive on the worker only while loop.Run is active.
            CTimer tick(this, &CFileSystemModule::TimerTick);
            const double second = g_TimeScale.load();
            tick.RegisterAsTimer(loop, second, second);
            if (m_worker) loop.Run();
            tick.Unregister();
        }
    }
    db = m_ShareStorage->Db();
    // Read even when the start failed: a file that opened with an error mark is treated as a
    // database error, while a failure without one is just retried.
    dbError = db && db->HasDbError();
    destroyRequested = db && db->DestroyRequested();
    return started;
}

// Gives a busy system time before the start-up work. It runs the loop in steps of one second
// instead of sleeping, so queued calls are still served, and gives up after 180 s. With a time
// scale of 0.1 these become steps of 0.1 s and a limit of 18 s. Without a load service there is no
// wait.
void CFileSystemModule::WaitLowLoad() {
    CLoadService* load = m_Load;
    if (!load) return;
    CRunLoop loop = CRunLoop::Current();
    const double scale = g_TimeScale.load();
    const double start = loop.Now();
    while (m_worker && load->IsSystemUnderLoad() && loop.Now() - start < kLowLoadWait * scale) {
        if (loop.RunInMode(scale, false) == CRunLoop::ERunResult::kRunStopped) loop.Stop();
    }
}

// Runs on the worker after each login and compares the file the configuration names now with the
// one the storage uses.
void CFileSystemModule::CheckAfterAuthentication() {
    const std::string path = m_Configuration ? m_Configuration->GetShareInfoFilename() : std::string();
    if (path == m_ShareStorage->DbPath()) {
        // The same account: the file in flight will never be answered on this connection.
        CMutexLock lock(m_Mutex);
        RemoveShareInfoFile();
        m_shareInfoRequest = kShareInfoNone;
        return;
    }
    VLOG(3, "Restart share info thread...");
    // Ends only the current database run. m_worker stays true, so ShareInfoThread closes this
    // database and takes the new path from the configuration.
    CRunLoop::Current().Stop();
}

void CFileSystemModule::SetTickObserverForTests(std::function<void()> observer) {
    CMutexLock lock(m_Mutex);
    m_TickObserver = std::move(observer);
}

// Because it waits, fn may capture the caller's locals by reference. It must not be called with
// m_Mutex held: work on the worker takes that mutex too, and each side would wait for the other.
bool CFileSystemModule::OnWorker(std::function<void()> fn) { return m_WorkerQueue.CallWaitResponse(std::move(fn)); }

CRunLoop CFileSystemModule::WorkerLoop() {
    CMutexLock lock(m_Mutex);
    return m_WorkerLoop;
}

int CFileSystemModule::ShareInfoRequest() {
    CMutexLock lock(m_Mutex);
    return m_shareInfoRequest;
}

std::string CFileSystemModule::ShareInfoFilename() {
    CMutexLock lock(m_Mutex);
    return m_shareInfoFilename;
}

int CFileSystemModule::TimerInterval() {
    CMutexLock lock(m_Mutex);
    return m_timerInterval;
}

int CFileSystemModule::PostponedCount() {
    int count = 0;
    // When the worker does not run, the call is not made and the answer stays 0.
    OnWorker([&] { count = m_postponedCount; });
    return count;
}

unsigned CFileSystemModule::ShareInfoMsgId() { return m_shareInfoMsgId.load(); }

// --- Session --------------------------------------------------------------------------------

void CFileSystemModule::RegisterAuthenticatedHandlers() {
    if (!m_Session) return;
    CMessageDispatcher& dispatcher = m_Session->Dispatcher();
    // Registered at each login and withdrawn at disconnection or Halt, so the service's request is
    // handled only within an authenticated session.
    dispatcher.RegisterHandler(msgtype::srv_req_shareinfo, this, &CFileSystemModule::HandleRequestShareInfo);
    if (m_Requests) m_Requests->RegisterAuthenticatedHandlers();
}

void CFileSystemModule::UnregisterAuthenticatedHandlers() {
    if (!m_Session) return;
    CMessageDispatcher& dispatcher = m_Session->Dispatcher();
    dispatcher.UnregisterHandler(msgtype::srv_req_shareinfo);
    if (m_Requests) m_Requests->UnregisterAuthenticatedHandlers();
}

// The plain pointer is enough because Halt joins the worker before it resets the storage; after
// Halt it is null and the notice is dropped. The arguments are copied into the call, since the
// caller's references may not outlive it. The posting methods below follow the same pattern.
void CFileSystemModule::InvalidateThumbs(const std::string& thumbList) {
    CShareStorage* storage = m_ShareStorage.get();
    if (!storage) return;
    m_WorkerQueue.Call([storage, thumbList] { storage->InvalidateThumbs(thumbList); });
}

void CFileSystemModule::InvalidateThumbs(const std::string& folder, const std::list<std::string>& names) {
    CShareStorage* storage = m_ShareStorage.get();
    if (!storage) return;
    m_WorkerQueue.Call([storage, folder, names] { storage->InvalidateThumbs(folder, names); });
}

void CFileSystemModule::PostFilterList(const CSmartPtr<CShareInfoFilterList*>& filters) {
    CShareStorage* storage = m_ShareStorage.get();
    if (!storage) return;
    m_WorkerQueue.Call([storage, filters] { storage->SetFilterList(filters); });
}

void CFileSystemModule::DoghouseRulesReceived(const std::vector<std::map<std::string, std::string>>& rules) {
    CShareStorage* storage = m_ShareStorage.get();
    if (!storage) return;
    m_WorkerQueue.Call([storage, rules] { storage->ApplyDoghouseRules(rules); });
}

void CFileSystemModule::OnAuthenticated() {
    m_logged = true;
    RegisterAuthenticatedHandlers();
    // Queued without waiting, so the login goes on while the worker may still be busy with a
    // commit.
    m_WorkerQueue.Call([this] { CheckAfterAuthentication(); });
    OnReportStatus();
}

// The share-info file in flight is left alone here; CheckAfterAuthentication deals with it at the
// next login.
void CFileSystemModule::OnDisconnected() {
    m_logged = false;
    UnregisterAuthenticatedHandlers();
}

// Adds the stored inventory sequence to the login. An empty sequence or a database error leaves
// the parameter out, and the login goes on without it.
void CFileSystemModule::OnLoginRequest(const TStringMap&, TStringMap&, TStringMap& agentParameters) {
    if (!m_ShareStorage) return;
    try {
        std::string sequence = m_ShareStorage->GetSequenceThrow();
        if (!sequence.empty()) agentParameters["shareinfo-sequence"] = sequence;
    } catch (const sqlite3x::database_error& e) {
        VLOG(1, "OnLoginRequest: share storage database error " << e.code() << ": " << e.what());
    } catch (const std::exception& e) {
        VLOG(1, "OnLoginRequest: share storage database error " << 0 << ": " << e.what());
    }
}

// Properties may arrive in part, so a key that is missing leaves its setting as it is, except for
// the three volume permissions, which are applied together.
void CFileSystemModule::OnPropertiesChanged(const TStringMap& properties) {
    auto value = [&](const char* key) -> const std::string* {
        auto it = properties.find(key);
        return it == properties.end() ? nullptr : &it->second;
    };
    if (const std::string* interval = value("shareinfo-interval")) {
        if (m_Session) m_Session->SetPingAttribute("COM_SHR", *interval);
        CMutexLock lock(m_Mutex);
        if (*interval == "stop" || *interval == "0") {
            m_timerInterval = 0;
        } else {
            long seconds = strtol(interval->c_str(), nullptr, 10);
            // "300" sets 300 s, while "10", "5000" and "abc" (which strtol reads as 0) keep the
            // present interval. Only the exact texts "stop" and "0" above set it to 0.
            if (seconds >= 15 && seconds <= 1200) m_timerInterval = int(seconds);
        }
    }
    if (!m_Configuration) return;
    if (const std::string* size = value("account.maxfilesize"))
        m_Configuration->SetMaxStoredFileSize(uint32_t(strtoul(size->c_str(), nullptr, 10)));
    const std::string* external = value("account.backup_allowexter");
    const std::string* readOnly = value("account.backup_allowromfs");
    const std::string* network = value("account.backup_allownetw");
    if (external || readOnly || network) {
        // A missing value counts as allowed. If only account.backup_allowexter arrives, as "n",
        // external volumes are refused and the other two are passed as allowed. If none of the
        // three arrives, nothing is updated.
        auto allowed = [](const std::string* v) { return !v || *v == "y"; };
        m_Configuration->UpdateBannedVolumes(allowed(network), allowed(readOnly), allowed(external));
    }
    if (const std::string* v = value("account.remote_file_access")) m_Configuration->UpdateAllowRemoteAccess(*v == "y");
    if (const std::string* v = value("account.remote_acc_restore")) m_Configuration->UpdateRemoteAccessRestore(*v == "y");
    if (const std::string* v = value("account.backup_enabled")) m_Configuration->UpdateBackupEnabled(*v == "y");
}

void CFileSystemModule::OnRequestClientConfiguration(TStringMap& configuration) {
    // Both settings must be on; either one off, or no configuration at all, reports "false".
    bool allowed = m_Configuration && m_Configuration->allow_remote_access && m_Configuration->remote_access;
    configuration["remote_access_enable"] = allowed ? "true" : "false";
}

// Also called right after a login. The totals are atomics written by the worker, so they are read
// without the mutex and may be a moment apart from each other.
void CFileSystemModule::OnReportStatus() {
    NotificationManager().NotifyAgentEventCoalesce(events::kShareStats,
                                                   {{events::kFiles, std::to_string(m_totalFiles.load())},
                                                    {events::kFolders, std::to_string(m_totalFolders.load())}});
    SDirectoryScannerStatistics stats = m_Scanner.Statistics();
    NotificationManager().NotifyAgentEvent(events::kScanActivity,
                                           {{events::kScanning, m_scanning ? "1" : "0"},
                                            {events::kFilesScanned, std::to_string(stats.files)},
                                            {events::kFoldersScanned, std::to_string(stats.folders)}});
}

void CFileSystemModule::ConfigurationSharedFoldersChanged() {
    CMutexLock lock(m_Mutex);
    // Only leaves a mark, so the main loop does no reconciling itself. The start of a database run
    // clears it.
    m_sharesModified = true;
}

void CFileSystemModule::ConfigurationExcludedFilesChanged() {
    CShareStorage* storage = m_ShareStorage.get();
    if (!m_Configuration || !storage) return;
    // Up to kMaxExcludedFiles database deletions: a stop or Halt ends them between two paths.
    m_WorkerQueue.Call([this, storage, paths = m_Configuration->ExcludedFiles()] {
        for (const std::string& path : paths) {
            if (!m_worker || StopRequested()) return;
            storage->NotifyExcludedFile(path);
        }
    });
}

void CFileSystemModule::ConfigurationAccessInfoChanged() {
    // The module sends nothing itself; it asks the session to send the client configuration after
    // a delay of 1.0.
    if (m_Session) m_Session->DelayedRequestSendClientConfiguration(1.0);
}

}  // namespace velko
