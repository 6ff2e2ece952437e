// The engine's lifecycle: its thread, the start, stop, restart and halt sequences with the two
// timers, connection and configuration changes, the sync-state report and the sync sequence
// number.
#include "Agent/sync/engine/UpdateEngine.h"

#include "Agent/sync/commands/RecoverSyncSequenceCommand.h"
#include "Agent/sync/engine/RequestTexts.h"
#include "Agent/sync/store/SyncItem.h"
#include "Agent/sync/update/UnsubscribeFolderUpdater.h"
#include "common/base/Logger.h"
#include "common/base/SwallowedException.h"

namespace velko::sync {

void CUpdateEngineClient::Initialize(CUpdateEngine* engine) {
    if (m_Engine) return;
    m_Engine = engine;
    engine->AddClient(this);
}

CUpdateEngine::CUpdateEngine()
    : m_InitTimer(this, &CUpdateEngine::OnInitTimer),
      m_RecoverTimer(this, &CUpdateEngine::OnRecoverTimer),
      m_ItemsDb(m_SyncDb, &m_ProjectsDb),
      m_FolderStatusDb(m_SyncDb, &m_ItemsDb),
      m_ProjectsDb(m_SyncDb),
      m_PropertiesDb(m_SyncDb) {
    AddModules();
}

CUpdateEngine::~CUpdateEngine() {
    Halt();
    for (CUpdateEngineClient* client : Clients()) client->Halt();
    // The timers belong to the engine loop, which is gone: nothing may fire any more.
    m_InitTimer.Unregister();
    m_RecoverTimer.Unregister();
}

void CUpdateEngine::AddModules() {
    m_FolderStatusManager.Initialize(this);
    m_UpdateScheduler.Initialize(this);
    m_ListsManager.Initialize(this);
    m_ProjectFolderManager.Initialize(this);
    m_ProgressManager.Initialize(this);
    m_ProjectManager.Initialize(this);
    m_RegularTraits.Initialize(this);
    m_VirtualTraits.Initialize(this);
    m_UpdatedItemsClient.Initialize(this);
    m_FileCache.Initialize(this);
    m_ObsoleteItemsClient.Initialize(this);
    m_OutOfDiskManager.Initialize(this);
    m_FileContentManager.Initialize(this);
    m_ErrorManager.Initialize(this);
    m_FileDownloadManager.Initialize(this);
    m_EncryptionDetectionManager.Initialize(this);
}

bool CUpdateEngine::Initialize(CDirectoryScanner* scanner, CTwoWaySyncCoreClient* coreClient,
                               CItemStatusClient* statusClient, const CSyncConfigPtr& config) {
    VLOG(4, "Sync core init");
    m_DirectoryScanner = scanner;
    m_CoreClient = coreClient;
    m_ItemStatusClient = statusClient;
    m_Config = config;
    m_SeriousErrors = 0;
    for (CUpdateEngineClient* client : Clients()) client->OnNotifyEngineInited();
    if (!m_Thread.IsRunning()) {
        // A core halted before (sync switched off, then on) starts again on the same thread
        // object, whose queue Halt closed for good: taken back here, or the engine would never
        // run again. Start logs a failure itself ("CThreadWithLoop::Start: failed, errno …");
        // the posted start then never runs.
        m_Thread.CallQueue().Reopen();
        m_Thread.Start();
    }
    m_Thread.CallQueue().Call([this] { StartWorker(); });
    return true;
}

CFileSystemTraits& CUpdateEngine::FsTraits(EFsType type) {
    switch (type) {
        case FS_TYPE_REGULAR: return m_RegularTraits;
        case FS_TYPE_VIRTUAL: return m_VirtualTraits;
        default: return NullFs();
    }
}

bool CUpdateEngine::IsEngineThread() {
    CRunLoop loop = m_Thread.GetLoop();
    return loop && loop->BelongsToCurrentThread();
}

void CUpdateEngine::StartWorker() {
    VLOG(3, "UpdateEngine starting");
    m_RecoverTimer.Unregister();
    CSyncItem::my_user_id = m_Config ? m_Config->UserId() : -1;
    m_RetryCount = 0;
    m_Status = ENGINE_IDLE;
    for (CUpdateEngineClient* client : Clients()) client->OnNotifyWorkerStarted();
    StartEngine();
}

namespace {
// Logs an exception of one client during a stop walk, so the walk goes on.
template <class Fn>
void GuardClient(const char* name, Fn&& fn) {
    try {
        fn();
    } catch (const sqlite3x::database_error& e) {
        VLOG(3, name << ": database_error: " << e.code() << ": " << e.what());
    } catch (const CConsistencyError& e) {
        VLOG(3, name << ": CConsistencyError: ID " << e.ItemId() << " path " << e.Path() << ": " << e.what());
    } catch (const CSyncDbRecoveryError& e) {
        VLOG(3, name << ": CSyncDbRecoveryError: " << e.what());
    } catch (const CProjectConnectError& e) {
        VLOG(3, name << ": CProjectConnectError: " << e.what());
    } catch (const std::exception& e) {
        VLOG(3, name << ": exception: " << e.what());
    } catch (...) {
        VLOG(3, name << ": Unknown exception: " << CaughtException());
    }
}
}  // namespace

void CUpdateEngine::StartEngine() {
    VLOG(3, "Sync start Engine, status=" << int(Status()));
    if (InitializeProjects()) {
        m_Status = ENGINE_STARTED;
        bool started = false;
        VELKO_SYNC_GUARD(this, "StartEngine", 518, false, {
            for (CUpdateEngineClient* client : Clients()) client->OnNotifyEngineStarted();
            if (m_UpdateScheduler.m_SyncEnabled) SendSyncEnabled(true);
            if (m_PropertiesDb.Get<long long>("reset", 0) != 0) {
                m_UpdateScheduler.Clear();
                m_UpdateScheduler.RequestSyncReset();
                if (m_CoreClient) m_CoreClient->NotifyProjectListChanged();
            }
            // An unsubscription that a crash cut short is walked again; a failure of it is no
            // reason to keep the engine from starting.
            GuardClient("ResumeUnsubscriptions", [this] { ResumeUnsubscriptions(this); });
            m_RetryCount = 0;
            DiskWaitOver();
            m_RecoverTimer.RegisterAsTimer(600.0, 0);
            m_Reason.clear();
            started = true;
        })
        if (started) {
            // Sent again now, they reach a started engine.
            AnswerHeldRefusals();
            return;
        }
        for (CUpdateEngineClient* client : Clients())
            GuardClient("StartEngine", [client] { client->OnNotifyEngineStopped(); });
        HaltProjects();
    }
    if (Status() != ENGINE_STOPPED) {
        SendSyncEnabled(false);
        m_Status = ENGINE_RETRY_PENDING;
        m_InitTimer.RegisterAsTimer(StartRetryDelay(), 0);
    }
    // The service hears of the refusals once per attempt, and sends them again meanwhile no more.
    AnswerHeldRefusals();
}

void CUpdateEngine::OnInitTimer(CTimer*) {
    VLOG(4, "OnInitTimer");
    if (Status() != ENGINE_STARTED) StartEngine();
}

void CUpdateEngine::OnRecoverTimer(CTimer*) {
    if (Status() == ENGINE_STARTED) m_Errors = 0;
}

void CUpdateEngine::StopEngine() {
    VLOG(4, "Stop sync engine");
    for (CUpdateEngineClient* client : Clients())
        GuardClient("StopEngine", [client] { client->OnNotifyEngineStopped(); });
    HaltProjects();
    m_InitTimer.Unregister();
    m_RecoverTimer.Unregister();
    m_Status = ENGINE_STOPPED;
}

void CUpdateEngine::HaltProjects() {
    VLOG(4, "Halting projects...");
    GuardClient("Halt Projects", [this] { m_SyncDb.Close(); });
    m_PathCache.Halt();
    m_ProjectsDb.ClearProjectsCache();
}

void CUpdateEngine::StopWorker() {
    StopEngine();
    // No start attempt follows to answer them.
    AnswerHeldRefusals();
    for (CUpdateEngineClient* client : Clients()) client->OnNotifyWorkerStopped();
}

void CUpdateEngine::RestartEngine() {
    StopEngine();
    for (CUpdateEngineClient* client : Clients()) client->OnNotifyEngineRestart();
    StartEngine();
}

void CUpdateEngine::Halt() {
    if (!m_Thread.IsRunning()) return;
    // A content read still running posts its result to the engine thread: let it end first.
    m_ContentPool.Halt();
    const bool onEngineThread = IsEngineThread();
    if (onEngineThread) {
        StopWorker();
    } else {
        // The stop may wait behind queued work; about a second, then the thread stops anyway.
        // The call may run after this wait gave up: it shares the event rather than borrowing it.
        auto stopped = std::make_shared<CSyncEvent>();
        m_Thread.CallQueue().Call([this, stopped] {
            StopWorker();
            stopped->Set();
        });
        stopped->WaitFor(1.0);
    }
    if (m_Thread.IsRunning()) {
        // Later calls are dropped (their waiters return at once) and the loop ends.
        auto stop = [this] {
            CRunLoop loop = CRunLoop::Current();
            m_Thread.CallQueue().Halt();
            loop.Stop();
        };
        if (onEngineThread) {
            stop();
        } else {
            m_Thread.CallQueue().Call(stop);
            // The thread touches only its own record once its loop ended.
            while (m_Thread.IsRunning()) usleep(1000);
        }
    }
    for (CUpdateEngineClient* client : Clients()) client->OnNotifyEngineHalted();
    m_DirectoryScanner = nullptr;
    m_CoreClient = nullptr;
    VLOG(4, "Sync core halted");
}

void CUpdateEngine::HaltInternal(bool deleteDatabase) {
    try {
        StopWorker();
        SendSyncEnabled(false);
        VLOG(4, "Sync core halted (internal)");
    } catch (const std::exception& e) {
        VLOG(3, "HaltInternal: exception: " << e.what());
    }
    if (deleteDatabase) {
        try {
            RemoveSyncDb();
        } catch (const std::exception& e) {
            VLOG(1, "HaltInternal: " << e.what());
        }
    }
}

void CUpdateEngine::UpdateConfiguration(CSyncConfigPtr config) {
    CSyncConfigPtr old = m_Config;
    m_Config = config;
    CSyncItem::my_user_id = m_Config ? m_Config->UserId() : -1;
    switch (Status()) {
        case ENGINE_STARTED:
            for (CUpdateEngineClient* client : Clients()) client->OnNotifyConfig(old.Get(), m_Config.Get());
            break;
        case ENGINE_STOPPED:
            break;
        default:
            StartEngine();
            break;
    }
}

void CUpdateEngine::SetConnected(bool connected) {
    VLOG(3, "Sync set " << (connected ? "connected" : "disconnected") << ", status " << int(Status()));
    if (connected == m_UpdateScheduler.m_Connected) {
        VLOG(2, "Connection event ignored: already " << (connected ? "connected" : "disconnected"));
        return;
    }
    if (connected) m_NumPendingRequests = 0;
    else m_ResponseHandlers.clear();
    // Refusals held for the connection that is gone: an answer would reach another one.
    m_HeldRefusals.clear();
    for (CUpdateEngineClient* client : Clients()) client->OnNotifyConnected(connected);
    switch (Status()) {
        case ENGINE_STOPPED:
            SendSyncEnabled(false);
            return;
        case ENGINE_IDLE:
        case ENGINE_RETRY_PENDING:
            // Status 0 lets the "disabled" report through even without a rejected number.
            m_Status = ENGINE_IDLE;
            SendSyncEnabled(false);
            m_Status = ENGINE_RETRY_PENDING;
            return;
        case ENGINE_STARTED:
            break;
    }
    SendSyncEnabled(m_UpdateScheduler.m_SyncEnabled);
    if (connected && m_UpdateScheduler.m_SyncEnabled && m_BadSyncSequenceNumber != -2 &&
        !m_RecoverSyncSequenceCommand) {
        auto recovery = std::make_shared<CRecoverSyncSequenceCommand>(this);
        m_RecoverSyncSequenceCommand = recovery;
        recovery->Process(static_cast<long>(m_BadSyncSequenceNumber));
    }
}

void CUpdateEngine::SetSyncEnabled(bool enabled) {
    if (enabled == m_UpdateScheduler.m_SyncEnabled) return;
    m_UpdateScheduler.SetSyncEnabled(enabled);
    SendSyncEnabled(enabled);
    if (enabled) m_ProgressManager.NotifySingleUpdate();
}

void CUpdateEngine::SendSyncEnabled(bool enabled) {
    if (!m_UpdateScheduler.m_Connected) return;
    // While starts keep failing "off" goes out for the first failure only.
    if (!enabled && Status() == ENGINE_RETRY_PENDING && m_BadSyncSequenceNumber == -2) return;
    VLOG(3, "Send sync " << (enabled ? "enabled" : "disabled") << ", last error " << EnumString(m_LastReportedError)
                         << (m_BadSyncSequenceNumber != -2 ? " bad sync sequence" : ""));
    StringMap params;
    params["syncstate"] = enabled ? "on" : "off";
    if (!enabled) params["reason"] = std::to_string(int(m_LastReportedError));
    const std::string body = GenerateRequestXml("cl_sync_req_setsyncstate", params);
    SendAwaitedRequest(196, body);
}

uint32_t CUpdateEngine::SendAwaitedRequest(uint16_t type, const std::string& body) {
    const uint32_t msgId = m_CoreClient ? m_CoreClient->SendRequest(type, body.data(), uint32_t(body.size()), 0) : 0;
    if (msgId != 0) ++m_NumPendingRequests;
    return msgId;
}

int64_t CUpdateEngine::GetSyncSequenceNumber() {
    if (Status() != ENGINE_STARTED) return -2;
    return m_PropertiesDb.Get<long long>("syncsequencenumber", -2);
}

void CUpdateEngine::SetSyncSequenceNumber(int64_t number) {
    if (Status() != ENGINE_STARTED) return;
    m_PropertiesDb.Set("syncsequencenumber", static_cast<long long>(number));
}

void CUpdateEngine::BadSyncSequenceNumber(int64_t number) {
    m_BadSyncSequenceNumber = number;
    try {
        m_PropertiesDb.Set("syncsequencenumber", static_cast<long long>(number + 1));
    } catch (const std::exception& e) {
        // Not started: the number is kept in memory for the recovery on the next connect.
        VLOG(2, "BadSyncSequenceNumber: " << e.what());
    }
}

void CUpdateEngine::ClearSyncSequenceNumber() {
    m_BadSyncSequenceNumber = -2;
    m_RecoverSyncSequenceCommand.reset();
    if (m_UpdateScheduler.m_SyncEnabled) SendSyncEnabled(true);
}

void CUpdateEngine::InternalDump(CInternalDump& dump) {
    if (m_Config) {
        dump.StartVariable("m_Config");
        dump.IncreaseIndent();
        m_Config->InternalDump(dump);
        dump.DecreaseIndent();
        dump.EndVariable("m_Config");
    } else {
        dump.Dump("m_Config", "(null)");
    }
    dump.Dump("m_Status", int(Status()));
    dump.Dump("m_LastReportedError", int(m_LastReportedError));
    dump.Dump("m_NumPendingRequests", m_NumPendingRequests);
    dump.Dump("m_RetryCount", m_RetryCount);
    dump.Dump("m_Errors", m_Errors);
    dump.Dump("m_SeriousErrors", m_SeriousErrors);
    dump.Dump("m_Reason", m_Reason);
    for (auto [name, timer] : {std::pair<const char*, CTimer*>{"m_InitTimer", &m_InitTimer},
                               std::pair<const char*, CTimer*>{"m_RecoverTimer", &m_RecoverTimer}}) {
        dump.StartVariable(name);
        dump.IncreaseIndent();
        dump.Dump("IsValid", timer->IsRegistered());
        dump.DecreaseIndent();
        dump.EndVariable(name);
    }
    auto nested = [&dump](const char* name, auto& component) {
        dump.StartVariable(name);
        dump.IncreaseIndent();
        component.InternalDump(dump);
        dump.DecreaseIndent();
        dump.EndVariable(name);
    };
    nested("m_UpdateScheduler", m_UpdateScheduler);
    nested("m_FileCache", m_FileCache);
    nested("m_UpdatedItems", m_UpdatedItems);
    nested("m_ProgressManager", m_ProgressManager);
    nested("m_ProjectManager", m_ProjectManager);
    nested("m_ListsManager", m_ListsManager);
    nested("FileContentManager", m_FileContentManager);
}

}  // namespace velko::sync
