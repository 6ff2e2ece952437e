#include "Agent/app/AgentMain.h"

#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <stdexcept>

#include "Agent/FileSystem/FileSystemModule.h"
#include "Agent/FileSystem/TestHooks.h"
#include "Agent/modules/DiagnosticsModule.h"
#include "Agent/modules/ImageModule.h"
#include "Agent/modules/LoadModule.h"
#include "Agent/modules/LowDiskSpaceModule.h"
#include "Agent/modules/NetworkAdapterModule.h"
#include "Agent/modules/PrintModule.h"
#include "Agent/modules/ServicesModule.h"
#include "Agent/modules/StatusFileModule.h"
#include "Agent/modules/UserInactivityModule.h"
#include "Agent/modules/VarBrandingModule.h"
#include "Agent/shell/ModuleContainer.h"
#include "Agent/shell/ModuleStart.h"
#include "Agent/shell/NotificationManager.h"
#include "Agent/shell/net/ConnectionManager.h"
#include "Agent/shell/net/SslConnection.h"
#include "Agent/shell/session/BasicProtocol.h"
#include "Agent/store/StoreModule.h"
#include "Agent/store/StoreStatus.h"
#include "Agent/store/transfer/TransferModule.h"
#include "Agent/sync/commands/ConnectProjectCommand.h"
#include "Agent/sync/commands/ProjectImportCommand.h"
#include "Agent/sync/host/ContentTransfers.h"
#include "Agent/sync/host/SyncConfigFromSettings.h"
#include "Agent/sync/module/TwoWaySyncModule.h"
#include "common/base/Logger.h"
#include "common/base/StopRequest.h"
#include "common/base/SwallowedException.h"
#include "common/config/ConfigStore.h"
#include "common/config/Configuration.h"
#include "common/print/Printers.h"
#include "common/notify/Notifications.h"
#include "common/runtime/RunLoop.h"
#include "common/runtime/StatePaths.h"
#include "common/system/SystemInfo.h"
#include "common/tasks/KernelEvents.h"
#include "common/tasks/ThreadPool.h"
#include "platform/clock/Clock.h"

namespace velko {

namespace {

#ifdef VELKO_TEST_HOOKS
// Test builds only: the user's idle seconds as a number in the file ZMR_TEST_IDLE_FILE names, so
// end-to-end tests drive the IDLE attribute; unreadable counts as unknown.
class CFileIdleSource : public system::IIdleSource {
public:
    explicit CFileIdleSource(std::string path) : m_Path(std::move(path)) {}
    double SecondsSinceLastInput() override {
        double seconds = -1;
        if (FILE* file = fopen(m_Path.c_str(), "re")) {
            if (fscanf(file, "%lf", &seconds) != 1) seconds = -1;
            fclose(file);
        }
        return seconds;
    }

private:
    std::string m_Path;
};
#endif

// Where the load monitor reads /proc and /sys: the system's, or in test builds the folder
// ZMR_TEST_LOAD_ROOT names (end-to-end tests run on busy machines, whose load would hold the
// share-info worker back for minutes).
std::string LoadRootForAgent() {
#ifdef VELKO_TEST_HOOKS
    if (const char* root = getenv("ZMR_TEST_LOAD_ROOT"); root && *root) return root;
#endif
    return "";
}

// The session's idle source, or null for the system's best.
std::unique_ptr<system::IIdleSource> IdleSourceForAgent() {
#ifdef VELKO_TEST_HOOKS
    if (const char* path = getenv("ZMR_TEST_IDLE_FILE"); path && *path) return std::make_unique<CFileIdleSource>(path);
#endif
    return nullptr;
}

constexpr const char* kAgentVersion = "8.4.2.3";
// A peer that answers the TLS close does so in milliseconds; a dead network must not hold up
// the stop for the connection's whole close timeout.
constexpr double kConnectionThreadsWait = 2.0;

// Read by the signal handler: plain lock-free atomics only.
std::atomic<platform::CEventLoop*> g_StopLoop{nullptr};
std::atomic<platform::CEventLoop::Id> g_StopTrigger{0};
// A SIGTERM that came before the trigger existed; honoured as soon as it exists.
volatile sig_atomic_t g_EarlyStop = 0;
// The notification manager RunAgent owns, while it exists: the terminate handler reports through
// it, and a terminate before or after it finds none.
std::atomic<CNotificationManager*> g_Notifications{nullptr};

static_assert(std::atomic<platform::CEventLoop*>::is_always_lock_free);
static_assert(std::atomic<platform::CEventLoop::Id>::is_always_lock_free);

// The account's settings live in this folder; an agent whose folder does not exist has no
// account to serve (and must not create one by writing its state there).
void CheckConfigurationFolder() {
    std::string folder = GetConfigurationPath();
    struct stat st {};
    if (folder.empty()) throw std::runtime_error("Cannot determine the configuration folder");
    if (stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        throw CUnusableStart("Cannot load configuration: no configuration folder " + folder,
                             "set the account up first (the desktop set-up program creates its folder), "
                             "or give the agent id of an account that is set up");
    }
}

void LogStartLines(const std::string& agentId) {
    VLOG(3, "*** VERSION: " << kAgentVersion << ", BUILD_DATE: " << BuildDateText(__DATE__, __TIME__));
    VLOG(3, "Computer model: " << int16_t(GetComputerModel()));
    VLOG(3, "System version: " << GetSystemVersion());
    VLOG(3, "Agent ID: " << agentId);
}

}  // namespace

void InstallSignalHandlers() {
    struct sigaction action {};
    action.sa_handler = &SigtermHandler;
    sigemptyset(&action.sa_mask);
    // Neither stop signal may interrupt the handler of the other.
    sigaddset(&action.sa_mask, SIGTERM);
    sigaddset(&action.sa_mask, SIGINT);
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
    signal(SIGPIPE, SIG_IGN);
}

bool InstallStopTrigger(platform::CEventLoop& loop) {
    platform::CEventLoop::Id trigger = loop.AddSource([] { QuitApplicationHandler(nullptr); });
    if (!trigger) return false;
    g_StopLoop.store(&loop);
    g_StopTrigger.store(trigger);
    if (g_EarlyStop) {
        g_EarlyStop = 0;
        loop.SignalSource(trigger);
    }
    return true;
}

void RemoveStopTrigger() {
    platform::CEventLoop* loop = g_StopLoop.exchange(nullptr);
    platform::CEventLoop::Id trigger = g_StopTrigger.exchange(0);
    if (loop && trigger) loop->RemoveSource(trigger);
}

SAgentArguments ParseAgentArguments(int argc, const char* const* argv) {
    SAgentArguments args;
    if (argc > 1 && argv[1]) args.agentId = argv[1];
    for (int i = 1; i < argc; ++i) {
        if (!argv[i]) continue;
        std::string word = argv[i];
        if (word == "--hw-approved") args.hardwareChangeApproved = true;
        else if (word == "--help" || word == "-h") args.help = true;
        else if (word == "--version") args.version = true;
        else if (word.starts_with("-") && args.unusable.empty()) args.unusable = word;
    }
    return args;
}

std::string AgentUsageText() {
    return "Usage: zmrAgent [AGENT-ID] [--hw-approved]\n"
           "The background agent of Brimo Quillfen: one process per account, normally started by the\n"
           "desktop programs. It runs until SIGTERM or Ctrl-C.\n"
           "\n"
           "  AGENT-ID       the account's agent id (default 1); its settings are in\n"
           "                 " + MapLibraryPath("~/Library/Preferences/com.brimo.zmr") + "\n"
           "                 (account_AGENT-ID inside it for ids other than 1)\n"
           "  --hw-approved  approve a change of this computer's hardware at the next login\n"
           "  --help         show this text and exit\n"
           "  --version      show the version and exit\n"
           "\n"
           "Log: " + GetLogFilePath(kAgentLogFileName) + "\n";
}

std::string AgentVersionText() {
    return std::string("zmrAgent ") + kAgentVersion + " (built " + BuildDateText(__DATE__, __TIME__) + ")\n";
}

std::string UnusableStartLine(const std::exception& error, const std::string& logPath) {
    std::string line = std::string("zmrAgent: ") + error.what();
    if (const auto* unusable = dynamic_cast<const CUnusableStart*>(&error)) line += "; " + unusable->Remedy();
    else line += "; the agent stopped";
    line += " (log: " + logPath + ")";
    for (char& c : line)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
    return line;
}

bool WaitForConnectionThreads(double seconds, const std::function<int()>& running) {
    const double deadline = platform::Clock().Now() + seconds;
    while (running() > 0) {
        if (platform::Clock().Now() >= deadline) return false;
        struct timespec pause {0, 10 * 1000 * 1000};
        nanosleep(&pause, nullptr);
    }
    return true;
}

std::string BuildDateText(const char* date, const char* time) {
    // __DATE__ is "Nov  3 2022", __TIME__ "08:34:35".
    static const char* const months = "JanFebMarAprMayJunJulAugSepOctNovDec";
    struct tm tm {};
    char month[4] = {};
    int day = 0, year = 0, hour = 0, minute = 0, second = 0;
    if (sscanf(date, "%3s %d %d", month, &day, &year) != 3 || sscanf(time, "%d:%d:%d", &hour, &minute, &second) != 3)
        return std::string(date) + " " + time;
    const char* found = strstr(months, month);
    tm.tm_mon = found ? int(found - months) / 3 : 0;
    tm.tm_mday = day;
    tm.tm_year = year - 1900;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    tm.tm_isdst = -1;
    timegm(&tm);  // fills in the weekday
    char text[64];
    strftime(text, sizeof text, "%a %b %e %H:%M:%S %Y", &tm);
    return text;
}

void SigtermHandler(int) {
    // Signal context: no logging, no locks. Later stop signals (shutdown is under way) do nothing.
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGTERM, &ignore, nullptr);
    sigaction(SIGINT, &ignore, nullptr);
    // Long work on any thread polls this and gives up; the loop then sees its trigger.
    RequestStop();
    platform::CEventLoop* loop = g_StopLoop.load();
    platform::CEventLoop::Id trigger = g_StopTrigger.load();
    if (loop && trigger) loop->SignalSource(trigger);  // wakes the loop
    else g_EarlyStop = 1;
}

void QuitApplicationHandler(void*) {
    VLOG(3, "Terminating agent...");
    VLOG(4, "Quit Application Handler");
    CRunLoop::Current().Stop();
}

void TerminateHandler() {
    if (CNotificationManager* notifications = g_Notifications.load())
        notifications->NotifyConnectionStatusChanged(kConnectionStatusDisconnected, long(time(nullptr)));
    _exit(1);
}

int RunAgent(int argc, char** argv) {
    RecordParentPid();
    SAgentArguments args = ParseAgentArguments(argc, argv);
    if (args.help || args.version) {
        fputs(args.help ? AgentUsageText().c_str() : AgentVersionText().c_str(), stdout);
        return fflush(stdout) == 0 ? 0 : 1;
    }
    SetAgentID(args.agentId);
    // Until the settings say otherwise, the logger writes at the settings' default level.
    if (CLogger::m_Instance && CLogger::m_Instance->TraceLevel() == 0) CLogger::m_Instance->SetTraceLevel(3);
    const std::string logPath = GetLogFilePath(kAgentLogFileName);
    if (!args.unusable.empty()) {
        CUnusableStart error("\"" + args.unusable + "\" is not an option and cannot be an agent id",
                             "run \"zmrAgent --help\" for the usage");
        VLOG(1, "Unusable start: " << error.what());
        fprintf(stderr, "%s\n", UnusableStartLine(error, logPath).c_str());
        return 1;
    }
    if (!IsUsableAgentId(args.agentId)) {
        CUnusableStart error("\"" + args.agentId + "\" cannot be an agent id: agent ids are decimal numbers",
                             "run \"zmrAgent --help\" for the usage");
        VLOG(1, "Unusable start: " << error.what());
        fprintf(stderr, "%s\n", UnusableStartLine(error, logPath).c_str());
        return 1;
    }

    // The process-wide objects are made here, in this order, and gone when RunAgent returns: no
    // constructor of ours runs before main and no destructor after it. The notification manager
    // outlives everything that posts through it; the settings object joins its clients as it is
    // built.
    CNotificationManager notifications;
    struct SNotificationsScope {
        explicit SNotificationsScope(CNotificationManager* manager) {
            SetNotificationManager(manager);
            g_Notifications.store(manager);
        }
        ~SNotificationsScope() {
            g_Notifications.store(nullptr);
            SetNotificationManager(nullptr);
        }
    } notificationsScope(&notifications);
    InstallSignalHandlers();
    std::set_terminate(&TerminateHandler);
    srandom(unsigned(time(nullptr)));
    // Short requests of every module: at least 1 idle worker, at most 5, idle workers beyond the
    // first end after 60 s.
    CThreadPool threadPool(1, 5, 60, "zmr-pool");
    CModuleContainer modules;

    try {
        CRunLoop::InitializeMain();
        struct SStopTriggerScope {
            ~SStopTriggerScope() { RemoveStopTrigger(); }
        } stopTriggerScope;
        if (!InstallStopTrigger(*Loop.Get()))
            VLOG(1, "Cannot create the stop trigger: SIGTERM will not stop the agent");
        if (argc > 0 && argv[0]) SetExecutablePath(argv[0]);
        threadPool.Initialize();

        CheckConfigurationFolder();
        CConfiguration configuration;
        // The system's default printer is CUPS's (which honours PRINTER and LPDEST itself).
        configuration.SetDefaultPrinterProvider(&print::DefaultPrinterId);
        if (!configuration.LoadSettings(args.agentId))
            VLOG(2, "No registration id in the settings of agent " << args.agentId);
        LogStartLines(args.agentId);

        // The trigger outlives the kernel-event thread that calls it.
        CProcessTermTrigger processTermTrigger;
        CKernelEventManager kernelEvents;
        kernelEvents.RunInThread();
        if (int rc = WatchParentProcess(kernelEvents, &processTermTrigger); rc != 0)
            VLOG(2, "Cannot watch the parent process " << RecordedParentPid() << ": " << strerror(rc));

        CConnectionManager connectionManager;
        CBasicProtocol session;
        notifications.Initialize(&configuration, &session);
        modules.SetConfiguration(&configuration);
        modules.SetSession(&session);
        connectionManager.Initialize(&configuration, &session, &notifications);
        session.SetNotifier(&notifications);
        session.SetBuildDate(BuildDateText(__DATE__, __TIME__));
#ifdef VELKO_TEST_HOOKS
        // Test builds only: end-to-end tests shorten the session's waits (see BasicProtocol.h).
        if (const char* scale = getenv("ZMR_SESSION_TIME_SCALE"); scale && *scale) {
            session.SetTimeScale(strtod(scale, nullptr));
            CStoreStatus::SetTimeScale(strtod(scale, nullptr));
            CFileSystemModule::SetTimeScale(strtod(scale, nullptr));
            VLOG(2, "Session time scale " << scale << " (test setting)");
        }
        // Test builds only: a disk quota for synced content, which no setting names.
        if (const char* quota = getenv("ZMR_TEST_SYNC_DISK_QUOTA"); quota && *quota) {
            SetDiskQuotaForTests(strtoll(quota, nullptr, 10));
            VLOG(2, "Sync disk quota " << quota << " (test setting)");
        }
        // Test builds only: end-to-end tests act at named points of the upload cycle.
        if (const char* plan = getenv("ZMR_TEST_HOOKS"); plan && *plan) {
            if (test_hooks::Configure(plan)) VLOG(2, "Test hooks " << plan);
            else VLOG(1, "Test hooks not understood: " << plan);
            sync::CProjectImportCommand::SetTestHook([](const char* point) { test_hooks::Reached(point); });
            sync::CConnectProjectCommand::SetTestHook([](const char* point) { test_hooks::Reached(point); });
        }
#endif

        CLoadModule loadModule(LoadRootForAgent());
        CNetworkAdapterModule networkAdapterModule;
        CLowDiskSpaceModule lowDiskSpaceModule;
#ifdef VELKO_TEST_HOOKS
        // Tests that fill a small file system under the settings on purpose (the database's own
        // full-disk handling) measure the free space elsewhere: the module's thresholds would
        // otherwise keep such an agent off line from its start.
        if (const char* folder = getenv("ZMR_TEST_DISK_SPACE_FOLDER"); folder && *folder)
            lowDiskSpaceModule.SetSpaceFunction(
                [measured = std::string(folder)](const std::string&, CLowDiskSpaceModule::SSpace& space) {
                    return CLowDiskSpaceModule::AvailableSpace(measured, space);
                });
#endif
        CTransferModule transferModule;
        CStoreModule storeModule;
        // The store as two-way sync sees it; outlives the sync module, which holds it while sync runs.
        sync::CStoreModuleContent storeContent(storeModule);
        CFileSystemModule fileSystemModule;
        CImageModule imageModule;
        CPrintModule printModule;
        CDiagnosticsModule diagnosticsModule;
        diagnosticsModule.SetStateDump([&modules](CInternalDump& dump) { modules.InternalDump(dump); });
        CServicesModule servicesModule;
        CVarBrandingModule brandingModule;
        CTwoWaySyncModule twoWaySyncModule;
        CUserInactivityModule userInactivityModule(IdleSourceForAgent());
        CStatusFileModule statusFileModule;

        // The start order, in one place: each step after the steps it needs (not started without
        // them) or uses (started without them, and handed nothing in their place). Modules that
        // find a service through its published slot at their start (the session, store, file
        // system and status file modules) name it here too.
        const std::string load = loadModule.Name(), adapters = networkAdapterModule.Name(),
                          lowDisk = lowDiskSpaceModule.Name(), transfer = transferModule.Name(),
                          store = storeModule.Name(), fileSystem = fileSystemModule.Name(),
                          diagnostics = diagnosticsModule.Name(), inactivity = userInactivityModule.Name();
        CModuleStart start(modules);
        start.Add(loadModule);
        start.Add(networkAdapterModule);
        start.Add(lowDiskSpaceModule);
        start.Add({"Session", nullptr, {}, {adapters, lowDisk}, [&](const CModuleStart&) {
                       session.Initialize(&configuration, &connectionManager);
                       return Success();
                   }});
        start.Add(transferModule);
        start.Add(storeModule, {adapters});
        start.Add(fileSystemModule, {load});
        start.Add(imageModule);
        start.Add(printModule, {transfer});
        start.Add(diagnosticsModule);
        start.Add(servicesModule);
        start.Add(brandingModule);
        start.Add({twoWaySyncModule.Name(), &twoWaySyncModule, {fileSystem}, {store, transfer, diagnostics},
                   [&](const CModuleStart& started) -> CResult<void> {
                       CTwoWaySyncModule::SParts parts;
                       parts.scanner = fileSystemModule.DirectoryScanner();
                       if (started.Started(store)) parts.store = &storeContent;
                       if (started.Started(transfer)) parts.transfers = &transferModule;
                       if (started.Started(diagnostics)) parts.archiveFolder = &CDiagnosticsModule::CreateAllFilesZip;
                       if (!twoWaySyncModule.Initialize(&configuration, &session, std::move(parts)))
                           return SError{"Initialize", "reported failure"};
                       // The sync engine holds its database exclusively: its copy for the service
                       // is the engine's.
                       diagnosticsModule.SetDatabaseSnapshotWriter(
                           [&twoWaySyncModule](const std::string& path, const std::string& target) {
                               return twoWaySyncModule.SyncCore().SnapshotDatabase(path, target);
                           });
                       return Success();
                   }});
        start.Add(userInactivityModule);
        start.Add({statusFileModule.Name(), &statusFileModule, {}, {adapters, inactivity, transfer},
                   [&](const CModuleStart& started) -> CResult<void> {
                       if (started.Started(inactivity))
                           statusFileModule.SetIdleState([&userInactivityModule] { return userInactivityModule.UserIsIdle(); });
                       if (started.Started(transfer)) {
                           statusFileModule.SetRestoreSummary([&transferModule] {
                               const CTransferModule::SRestoreStatus restores = transferModule.RestoreStatus();
                               return CStatusFileModule::SRestoreSummary{restores.totalFiles, restores.fileCount,
                                                                         restores.totalBytes, restores.byteCount};
                           });
                       }
                       statusFileModule.SetEndpoint([&connectionManager] {
                           return CStatusFileModule::SEndpoint{connectionManager.ServerName(), connectionManager.ActivePort()};
                       });
                       statusFileModule.SetBuildDate(BuildDateText(__DATE__, __TIME__));
                       if (!statusFileModule.Initialize(&configuration, &session))
                           return SError{"Initialize", "reported failure"};
                       return Success();
                   }});
#ifdef VELKO_TEST_HOOKS
        // Test builds only: the named module fails its start, so tests see how the rest do without it.
        if (const char* failing = getenv("ZMR_TEST_FAIL_MODULE"); failing && *failing) {
            start.FailForTests(failing);
            VLOG(2, "Module " << failing << " made to fail its start (test setting)");
        }
#endif
        start.StartAll();

        if (args.hardwareChangeApproved) session.SetHardwareChangeApproved(true);

        session.Connect();
        Loop.Run();

        threadPool.Halt();
        session.Halt();
        modules.Halt();
        // The modules' last events (a worker's scan that ended with it, say) may still be on their
        // way to the bus on the sender thread, which wakes this thread's loop: let it finish before
        // the loop goes with this thread.
        if (!AgentEventQueue().WaitIdle(2.0)) VLOG(2, "Agent events still being sent at exit" << " (after 2 s)");
        notifications.Stop();
        kernelEvents.Stop();
        if (!WaitForConnectionThreads(kConnectionThreadsWait, &CSslConnection::RunningThreads))
            VLOG(2, "Connection threads still closing at exit: " << CSslConnection::RunningThreads() << " after " << kConnectionThreadsWait << " s");
        VLOG(3, "Agent stopped");
    } catch (const std::exception& e) {
        notifications.Stop();
        VLOG(1, "Exception in RunAgent: " << e.what());
        fprintf(stderr, "%s\n", UnusableStartLine(e, logPath).c_str());
        return 1;
    } catch (...) {
        notifications.Stop();
        VLOG(1, "Exception in RunAgent: <unknown>: " << CaughtException());
        fprintf(stderr, "zmrAgent: stopped by an unknown error (log: %s)\n", logPath.c_str());
        return 1;
    }
    return 0;
}

}  // namespace velko
