// The tray program "brimo-quillfen": the gates that end it early, the migration of an earlier
// product's settings, then a Qt Widgets application whose event loop drives the program's main
// loop, on which the application object (StatusApplication.h) launches, runs and quits.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QAction>
#include <QApplication>
#include <QMenu>
#include <QMetaObject>
#include <QTimer>

#include <cstdlib>
#include <string>
#include <vector>

#include "client/common/agents/LoginItems.h"
#include "client/common/agents/ProgramLog.h"
#include "client/common/agents/qt/QtLoopBridge.h"
#include "client/common/projects/ProjectsList.h"
#include "client/common/projects/ui/ProjectsWindows.h"
#include "client/common/reports/Rebrander.h"
#include "client/common/reports/Updater.h"
#include "client/statusapp/Accounts.h"
#include "client/statusapp/AfterUpdate.h"
#include "client/statusapp/LaunchGates.h"
#include "common/runtime/StatePaths.h"
#include "client/statusapp/SingleInstance.h"
#include "client/statusapp/StatusApplication.h"
#include "client/statusapp/editsessions/LocalEditSessionsFeature.h"
#include "client/statusapp/import/ProjectImportFeature.h"
#include "client/statusapp/locking/SmartLockingFeature.h"
#include "client/statusapp/transfers/TransferPorts.h"
#include "client/statusapp/ui/PopupFactory.h"
#include "client/statusapp/ui/StatusMenu.h"
#include "client/statusapp/windows/TrayPresence.h"
#ifdef VELKO_UI_AUTOMATION
#include "client/common/ui/UiAutomation.h"
#endif
#include "common/config/ConfigStore.h"
#include "common/notify/Notifications.h"
#include "common/runtime/FatalSignal.h"
#include "platform/bus/Bus.h"
#include "platform/runloop/EventLoop.h"

namespace {

using namespace velko;
using client::LogLine;

// Written by the signal handler, read by the loop: the source that turns SIGTERM/SIGINT into a
// quit on the GUI thread.
platform::CEventLoop* g_SignalLoop = nullptr;
platform::CEventLoop::Id g_QuitSource = 0;

extern "C" void OnQuitSignal(int) {
    if (g_SignalLoop && g_QuitSource) g_SignalLoop->SignalSource(g_QuitSource);
}

void MakeFolders(const std::string& file) {
    std::string folder;
    for (size_t at = 1; (at = file.find('/', at)) != std::string::npos; ++at) {
        folder = file.substr(0, at);
        (void)mkdir(folder.c_str(), 0700);
    }
}

// Migration of the earlier product's configuration: true when one was taken over.
bool Migrate() {
    reports::SRebrandSetup setup = reports::DefaultRebrandSetup([] { return client::CLoginItems::IsInLoginItems(); },
                                                                [] {
                                                                    client::CLoginItems::AddToLoginItems();
                                                                    return client::CLoginItems::IsInLoginItems();
                                                                });
    struct stat st;
    const bool earlier = lstat(setup.config.configPath.c_str(), &st) == 0;
    const bool ran = reports::Rebrand(setup);
    return earlier && ran && lstat(setup.config.configPath.c_str(), &st) != 0;
}

// A start with a "zmr:" URL while another instance runs hands the URL over and ends.
bool HandedOverUrl(const std::vector<std::string>& arguments) {
    const std::optional<std::string> url = statusapp::UrlArgument(arguments);
    if (!url) return false;
    platform::CEventLoop loop;
    platform::CBusConnection bus;
    if (bus.OpenSession() < 0) return false;
    statusapp::CSingleInstance instance(loop, bus);
    if (!instance.OtherInstanceRuns()) return false;
    if (!instance.HandOverUrl(*url)) return false;
    LogLine("INFO: URL handed over to the running instance");
    return true;
}

// The menu items of windows the tray's presence does not own: the transfers and restore windows,
// the files synced last and the project loader. Each is shown or hidden as the menu opens.
void AddWindowMenuItems(statusapp::CStatusApplication& app, statusapp::CProjectImportFeature& projectImport) {
    statusapp::windows::CTrayPresence* presence = app.Presence();
    statusapp::ITransferWindows* transfers = app.TransferWindows();
    if (!presence || !transfers) return;
    statusapp::ui::CStatusMenu& menu = presence->Menu();
    QMenu* owner = menu.Menu();

    auto* showTransfers = new QAction(QObject::tr("Transfers..."), owner);
    showTransfers->setObjectName("transfers");
    QObject::connect(showTransfers, &QAction::triggered, owner, [transfers] { transfers->ShowTransfers(); });
    auto* showRestore = new QAction(QObject::tr("Restore Progress..."), owner);
    showRestore->setObjectName("restore");
    QObject::connect(showRestore, &QAction::triggered, owner, [transfers] { transfers->ShowRestore(); });
    auto* recent = new QMenu(QObject::tr("Recently Synced"), owner);
    recent->menuAction()->setObjectName("recently_synced");
    auto* loading = new QAction(QString::fromStdString(statusapp::CProjectImportFeature::MenuItemTitle()), owner);
    loading->setObjectName("project_loading");
    QObject::connect(loading, &QAction::triggered, owner, [&projectImport] { projectImport.ShowWindow(); });
    auto* editSessions = new QAction(owner);
    editSessions->setObjectName("local_edit_sessions");
    editSessions->setVisible(false);
    QObject::connect(editSessions, &QAction::triggered, owner, [&app] {
        if (app.LocalEditSessions()) app.LocalEditSessions()->ShowWindow();
    });
    for (QAction* item : {showTransfers, showRestore, recent->menuAction(), loading, editSessions}) menu.AddItem(item);

    QObject::connect(owner, &QMenu::aboutToShow, owner, [=, &app, &projectImport] {
        showRestore->setVisible(transfers->RestoreMenuItemVisible());
        loading->setVisible(projectImport.MenuItemVisible());
        const std::optional<std::string> opened =
            app.LocalEditSessions() ? app.LocalEditSessions()->MenuTitle() : std::nullopt;
        editSessions->setVisible(opened.has_value());
        if (opened) editSessions->setText(QString::fromStdString(*opened));
        recent->clear();
        for (const std::string& path : transfers->RecentlySynced()) {
            const size_t slash = path.rfind('/');
            QAction* entry = recent->addAction(QString::fromStdString(slash == std::string::npos ? path : path.substr(slash + 1)));
            entry->setToolTip(QString::fromStdString(path));
            QObject::connect(entry, &QAction::triggered, recent, [transfers, path] { transfers->RevealRecentlySynced(path); });
        }
        recent->menuAction()->setVisible(!recent->isEmpty());
    });
}

// Smart locking's part of the tray: its popups through the presence's popup queue, and the
// locked-files item, shown with the count of the user's own locks as the menu opens.
void AddSmartLocking(statusapp::CStatusApplication& app, statusapp::CSmartLockingFeature& locking) {
    statusapp::windows::CTrayPresence* presence = app.Presence();
    if (!presence) return;
    presence->PopupFactory().AddPathPopupMaker(
        [&locking](statusapp::ui::EPathPopup kind, int type, const std::string& path, statusapp::ui::IPopupDelegate& delegate) {
            return locking.MakePopup(kind, type, path, delegate);
        });
    QMenu* owner = presence->Menu().Menu();
    auto* lockedFiles = new QAction(owner);
    lockedFiles->setObjectName("locked_files");
    QObject::connect(lockedFiles, &QAction::triggered, owner, [&locking] { locking.ShowLockedFiles(); });
    presence->Menu().AddItem(lockedFiles);
    QObject::connect(owner, &QMenu::aboutToShow, owner, [lockedFiles, &locking] {
        lockedFiles->setVisible(locking.MenuItemVisible());
        lockedFiles->setText(QString::fromStdString(locking.MenuItemTitle()));
    });
}

}  // namespace


int main(int argc, char** argv) {
    signal(SIGPIPE, SIG_IGN);
    const std::string crashFolder = GetCrashReportsFolder();
    MakeFolders(crashFolder + "/");
    (void)InstallFatalSignalHandler("Brimo Quillfen", crashFolder);

    std::vector<std::string> arguments(argv + 1, argv + argc);
    const statusapp::SStartDelay delay = statusapp::TakeStartDelay(arguments);
    arguments = delay.rest;
    // A restart waits for the program it replaces to end; nothing runs yet that could block.
    if (delay.seconds) usleep(useconds_t(*delay.seconds * 1e6));

    client::CProgramLogger logger;
    const std::string logPath = MapLibraryPath(std::string("~/Library/Logs/") + client::kStatusItemLogName);
    MakeFolders(logPath);
    if (const CResult<void> redirected = client::CLoggerToFile::Default().RedirectToFile(logPath); !redirected)
        LogLine("ERROR: " + redirected.Error().Text());

    const statusapp::ELaunchGate early =
        statusapp::EarlyGate(arguments, geteuid() == 0, statusapp::RootAllowedForTests());
    if (early == statusapp::ELaunchGate::kSilentUpgrade) {
        reports::RestartAllInstances();
        return 0;
    }
    if (early != statusapp::ELaunchGate::kRun) {
        LogLine(statusapp::GateLogLine(early));
        return 0;
    }

    const bool migrated = Migrate();
    std::string rcid;
    {
        client::AccountList accounts(false, false);
        if (accounts.count() > 0) {
            rcid = accounts.defaultConfig().rcid();
            logger.SetTraceLevel(accounts.defaultConfig().traceLevel());
        }
    }
    const statusapp::ELaunchGate gate = statusapp::AccountGate(arguments, rcid);
    if (gate != statusapp::ELaunchGate::kRun) {
        LogLine(statusapp::GateLogLine(gate));
        if (gate == statusapp::ELaunchGate::kSilentInstallNotNeeded && migrated) {
            const CResult<void> spawned =
                statusapp::SpawnRestart(statusapp::OwnExecutable(), statusapp::kRestartDelaySeconds);
            if (!spawned) LogLine("ERROR: " + spawned.Error().Text());
        }
        return 0;
    }
    if (HandedOverUrl(arguments)) return 0;

    // No display (a login without one, the tests): the program still runs, without windows.
    if (!getenv("QT_QPA_PLATFORM") && !getenv("DISPLAY") && !getenv("WAYLAND_DISPLAY"))
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
    client::InstallQtLogMessageHandler();
    int qtArgc = 1;
    char* qtArgv[] = {argv[0], nullptr};
    QApplication application(qtArgc, qtArgv);
    QApplication::setQuitOnLastWindowClosed(false);
#ifdef VELKO_UI_AUTOMATION
    // Builds made for tests: the end-to-end tests press the windows' buttons over the bus.
    if (!velko::ui::StartUiAutomation()) LogLine("WARNING: the UI automation interface is not on the bus");
#endif

    int status = 0;
    {
        platform::CEventLoop loop;
        platform::CEventLoop::SetMain(&loop);
        // The notifications' callbacks run on this loop. Without the explicit attach they would wait
        // for the thread's own Current() loop, which nothing runs: no agent report would arrive.
        if (!AttachNotificationsToLoop(loop)) LogLine("ERROR: the session bus cannot be reached");
        client::CQtLoopBridge bridge(loop);
        client::CLoggerToFile::Default().StartRotator(loop);

        // The program's one picture of the first account's projects: the sync errors, the project
        // import and the subscribe dialog all read it.
        projects::CBusAgentPort projectsPort;
        projects::CProjectsList projectsList(projectsPort, loop);
        projectsList.Start();
        // Open projects windows go before the list and the port they use.
        struct SProjectsWindowsCloser {
            ~SProjectsWindowsCloser() { projects::DeleteProjectsWindows(); }
        } projectsWindowsCloser;

        statusapp::SStatusAppHost host;
        host.projects = &projectsList;
        host.openSubscribeDialog = [&projectsPort, &loop, &projectsList] {
            projects::OpenSubscribeDialog(projectsPort, loop, projectsList, false);
        };
        host.arguments = arguments;
        host.helperFolder = statusapp::HelperFolderForTests();
        host.withPresence = true;
        host.webCaFile = statusapp::WebCaFileForTests();
        host.versionStampFile = GetLogFilePath(statusapp::kLastStartedVersionFile);
        host.timeScale = statusapp::TimeScaleForTests();
        // "1": popups go to the desktop's notification server even on X11.
        const char* forced = getenv("QUILLFEN_DESKTOP_NOTIFICATIONS");
        host.forceDesktopNotifications = forced && std::string(forced) == "1";
        host.quit = [] { QMetaObject::invokeMethod(qApp, &QCoreApplication::quit, Qt::QueuedConnection); };
        statusapp::CStatusApplication app(loop, host);
        // The service's projects policy follows the same list.
        app.StartProjectsPolicy(projectsList, projectsPort);
        // Populating projects from local copies: the import window, hidden until an import
        // starts ("project_import_start" from the settings program or the populate dialog).
        statusapp::CProjectImportFeature projectImport(loop, projectsPort, projectsList);
        AddWindowMenuItems(app, projectImport);
        app.UrlActions().Hooks().showProjectLoader = [&projectImport] { projectImport.ShowWindow(); };
        // The subscribe dialog's "use local files" opens the populate dialog; unbound before the
        // feature goes.
        projects::SetProjectLoaderOpener([&projectImport](const std::vector<projects::CProject>& chosen, QWidget* over,
                                                          projects::CSubscribeProjects::TPopulated done) {
            projectImport.OpenPopulateDialog(chosen, over, std::move(done));
        });
        struct SLoaderUnbinder {
            ~SLoaderUnbinder() { projects::SetProjectLoaderOpener(nullptr); }
        } loaderUnbinder;
        statusapp::SSmartLockingParts lockingParts;
        lockingParts.popups = app.Presence() ? &app.Presence()->Notifications() : nullptr;
        lockingParts.revealer = app.Revealer();
        statusapp::CSmartLockingFeature smartLocking(loop, std::move(lockingParts));
        AddSmartLocking(app, smartLocking);
        // The links and commands that reach smart locking; unbound again before it goes.
        app.LinkRouter().Hooks().smartLocking = [&smartLocking](const std::string& rest) {
            smartLocking.HandleNotificationLink("smart-locking" + rest);
        };
        app.UrlActions().Hooks().showLockedFiles = [&smartLocking] { smartLocking.ShowLockedFiles(); };
        struct SLockingUnbinder {
            statusapp::CStatusApplication& app;
            ~SLockingUnbinder() {
                app.LinkRouter().Hooks().smartLocking = nullptr;
                app.UrlActions().Hooks().showLockedFiles = nullptr;
            }
        } lockingUnbinder{app};

        g_QuitSource = loop.AddSource([&app] { app.Quit(); });
        g_SignalLoop = &loop;
        struct sigaction action {};
        action.sa_handler = OnQuitSignal;
        sigemptyset(&action.sa_mask);
        sigaction(SIGTERM, &action, nullptr);
        sigaction(SIGINT, &action, nullptr);

        QTimer::singleShot(0, [&app] { app.Launch(); });
        // The demo's and the desktop smoke test's picture: icon and opened menu, then the quit.
        if (const char* picture = getenv("QUILLFEN_SCREENSHOT"); picture && *picture == '/') {
            QTimer::singleShot(0, [&app, path = std::string(picture)] {
                if (app.Presence()) app.Presence()->SaveScreenshot(path, [&app](bool) { app.Quit(); });
            });
        }
        status = QApplication::exec();

        signal(SIGTERM, SIG_DFL);
        signal(SIGINT, SIG_DFL);
        g_SignalLoop = nullptr;
        // What was posted last ("agent-quit", "storage_window") leaves before the process does.
        (void)AgentEventQueue().WaitIdle(5.0);
    }
    return status;
}
