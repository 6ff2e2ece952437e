// orsetta: the set-up program. Signs this computer in to an account (the wizard) or registers it
// unattended with a deployment team key, then starts the tray application.
//
//   orsetta [<account folder> | default] [silentInstall | normalInstall] [--team-key-file <file>]
//
// The tray starts it with the first two (SetupLauncher). --team-key-file names a team key file of
// the user's own (mode 0600), for demonstrations, tests and deployments without root; without it
// the system's team key file is used when it passes the tray's rule.
//
// Ends at once with 1 and "Account not found" for an account folder that names no account, and
// with 0 after starting the tray and asking the agents to connect when the account needs no
// set-up.
//
// With test hooks: "--ca-file <pem>" trusts that certificate for the web API (the emulator's),
// "--screenshot <png>" saves the first page once shown and ends ("--screenshot-page 5" or 6: the
// backup pages instead, 6 after scanning the Documents folder), "--no-tray" shows the
// remote-deployment window instead of a tray item, and the automation interface is on the
// session bus ($VELKO_UI_AUTOMATION_NAME); $ZMR_TEST_HELPER_FOLDER holds the tray program to start.
#include <QApplication>
#include <QPixmap>
#include <QScreen>
#include <QTimer>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "common/http/HttpClient.h"
#include "client/common/AgentSettings.h"
#include "client/common/ProgramConfig.h"
#include "client/common/UpdateSettings.h"
#include "client/common/agents/LoginItems.h"
#include "client/common/agents/ProgramLog.h"
#include "client/common/agents/qt/QtLoopBridge.h"
#include "client/common/ui/Branding.h"
#include "client/common/ui/DisplaySession.h"
#include "client/common/ui/UiAutomation.h"
#include "client/common/web/WebApiConnection.h"
#include "client/prefpane/VolumeEligibility.h"
#include "client/setup/SetupClient.h"
#include "client/setup/SetupController.h"
#include "client/setup/SetupRecords.h"
#include "client/setup/ui/SetupWindow.h"
#include "client/setup/ui/WizardBackupPages.h"
#include "client/statusapp/Accounts.h"
#include "client/statusapp/events/ProgramStarter.h"
#include "common/base/Logger.h"
#include "common/notify/Notifications.h"
#include "common/runtime/StatePaths.h"
#include "common/system/DesktopOpen.h"
#include "platform/runloop/EventLoop.h"

using namespace velko;

namespace {

struct SArguments {
    std::string account = "default";
    bool silent = false;
    std::optional<std::string> teamKeyFile;
    std::string caFile, screenshot;
    int screenshotPage = 0;
    bool noTray = false;
    bool bad = false;
};

SArguments ParseArguments(int argc, char** argv) {
    SArguments arguments;
    int positional = 0;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        if (argument == "--team-key-file" && i + 1 < argc) {
            arguments.teamKeyFile = argv[++i];
#ifdef VELKO_TEST_HOOKS
        } else if (argument == "--ca-file" && i + 1 < argc) {
            arguments.caFile = argv[++i];
        } else if (argument == "--screenshot" && i + 1 < argc) {
            arguments.screenshot = argv[++i];
        } else if (argument == "--screenshot-page" && i + 1 < argc) {
            arguments.screenshotPage = std::atoi(argv[++i]);
        } else if (argument == "--no-tray") {
            arguments.noTray = true;
#endif
        } else if (argument.rfind("--", 0) == 0) {
            arguments.bad = true;
        } else if (positional == 0) {
            arguments.account = argument;
            ++positional;
        } else if (positional == 1) {
            arguments.silent = argument == "silentInstall";
            ++positional;
        }
    }
    return arguments;
}

std::string ProgramFolder() {
#ifdef VELKO_TEST_HOOKS
    if (const char* folder = getenv("ZMR_TEST_HELPER_FOLDER"); folder && *folder == '/') return folder;
#endif
    std::error_code error;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", error);
    return error ? std::string() : self.parent_path().string();
}

void AgentEventReceived(void* context, const std::optional<std::string>&, const std::optional<std::string>& eventName,
                        const NotificationDictionary& dictionary) {
    auto* controller = static_cast<setup::CSetupController*>(context);
    if (eventName) controller->AgentEvent(*eventName, dictionary.GetString("json").value_or(std::string()));
}

}  // namespace

int main(int argc, char** argv) {
    const SArguments arguments = ParseArguments(argc, argv);
    // An unattended installation may run where no one is logged in graphically: it needs no window.
    if (!ui::HasDisplaySession()) {
        if (!arguments.silent) {
            std::fprintf(stderr, "orsetta needs a graphical session: neither DISPLAY nor WAYLAND_DISPLAY is set\n");
            return 1;
        }
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
    }
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("orsetta"));
    QApplication::setDesktopFileName(QStringLiteral("orsetta"));
    // The wizard hidden while an unattended installation waits is no reason to end.
    QApplication::setQuitOnLastWindowClosed(false);
    if (arguments.bad) {
        std::fprintf(stderr,
                     "usage: orsetta [<account folder> | default] [silentInstall | normalInstall] "
                     "[--team-key-file <file>]\n");
        return 2;
    }
    // Kept before standard error moves to the log file.
    const int terminal = isatty(STDERR_FILENO) ? fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3) : -1;
    client::CProgramLogger logger(client::CProgramLogger::kDefaultTraceLevel, STDERR_FILENO, terminal);
    if (arguments.screenshot.empty()) {
        const std::string log = GetLogFilePath(client::kOrsettaLogName);
        if (!log.empty()) {
            if (auto redirected = client::CLoggerToFile::Default().RedirectToFile(log); !redirected)
                std::fprintf(stderr, "WARNING: cannot log to %s\n", log.c_str());
        }
    }

    platform::CEventLoop& loop = *platform::CEventLoop::Current();
    platform::CEventLoop::SetMain(&loop);
    client::CQtLoopBridge bridge(loop);
    if (!AttachNotificationsToLoop(loop)) VLOG(1, "WARNING: the session bus cannot be reached");

    client::AccountList accounts(false, false);
    const std::string folder = arguments.account == "default" ? accounts.defaultConfigPath() : arguments.account;
    std::shared_ptr<client::Account> account = accounts.accountForPath(folder);
    if (accounts.count() > 0) logger.SetTraceLevel(accounts.defaultConfig().traceLevel());
    if (!account) {
        VLOG(1, "Account not found");
        return 1;
    }
    statusapp::CProgramStarter starter(loop, ProgramFolder());
    const std::string tray = ProgramFolder() + "/brimo-quillfen";
    if (!account->needSetup() && arguments.screenshot.empty()) {
        VLOG(2, "INFO: account " << account->agentID() << " needs no set-up; starting the tray application");
        starter.Start({tray});
        NotifyAgentEvent(std::string("0"), "request_connect");
        return 0;
    }

#ifdef VELKO_UI_AUTOMATION
    if (arguments.screenshot.empty() && !ui::StartUiAutomation())
        VLOG(1, "WARNING: the automation interface could not be registered");
#endif

    const std::string teamKey = setup::FindTeamKey(arguments.teamKeyFile);
    CRunLoop runLoop(&loop);
    CCurlHttpClient http;
    if (!http.Initialize(runLoop)) VLOG(1, "ERROR: the web client cannot start");
    if (!arguments.caFile.empty()) http.SetCaFile(arguments.caFile);
    http.SetProxyProvider([](const std::string&) { return std::map<std::string, std::string>(); });
    web::CWebApiConnection connection(http, CRunLoop(&loop), client::zmrUpdateSettings::settings().apiServerName());

    // The account's drive switches arrive with the capabilities, so each read looks afresh.
    const std::string accountFolder = account->accountFolderPath();
    const auto allowedVolumes = [accountFolder] {
        client::zmrAgentSettings settings(accountFolder);
        settings.load();
        return prefpane::AllowedVolumeFlags(settings);
    };
    setup::CWizardBackupPages backupPages([accountFolder, agentId = account->agentID(), allowedVolumes] {
        setup::SBackupPagesSettings settings;
        settings.account.accountFolder = accountFolder;
        settings.account.agentId = agentId;
        settings.account.isVolumeExcluded = [allowedVolumes](const std::string& path) {
            return prefpane::IsVolumeExcluded(allowedVolumes(), path);
        };
        settings.excludedVolumes = prefpane::GetExcludedVolumes(allowedVolumes());
        return settings;
    });

    setup::SSetupWindowOptions options;
    options.backupPages = &backupPages;
    options.openUrl = [](const std::string& url) { return OpenWebUrl(url); };
    options.useTray = !arguments.noTray;
    setup::CSetupWindow window(options);

    setup::CSetupController::SHooks hooks;
    hooks.openUrl = [](const std::string& url) { return OpenWebUrl(url); };
    hooks.notifySettingsChanged = [](const std::string& agentId, int hint) { NotifyAgentSettingsChanged(agentId, hint); };
    hooks.postAgentEvent = [](const std::string& agentId, const std::string& name) { NotifyAgentEvent(agentId, name); };
    hooks.addLoginItem = [] { client::CLoginItems::AddToLoginItems(); };
    hooks.launchStatusApp = [&starter, tray] { starter.Start({tray}); };
    hooks.storeBranding = [](const std::map<std::string, std::string>& branding) {
        if (CResult<void> stored = ui::CBranding::StoreParams(branding); !stored)
            VLOG(1, "ERROR: cannot store the branding: " << stored.Error().Text());
    };
    std::optional<int> status;
    hooks.quit = [&status](int code) {
        status = code;
        // After the controller's own call has returned.
        QTimer::singleShot(0, qApp, [code] { QApplication::exit(code); });
    };
    auto controller = std::make_unique<setup::CSetupController>(connection, window, CRunLoop(&loop), hooks,
                                                                setup::CurrentClient(), account->agentID(),
                                                                arguments.silent, teamKey);
    window.Attach(controller.get());

    SAgentObserver events;
    RegisterAgentEventObserver(&events, controller.get(), AgentEventReceived);

    if (!arguments.screenshot.empty()) {
        // The first page as the user sees it, without asking the service anything.
        window.ShowWizard(true);
        window.ShowCredentials(setup::ISetupView::ECredentials::kUserName, std::string());
        window.ShowPage(setup::kPageCredentials, setup::SetupPagesTable()[0].title, true);
        // The backup pages (5, and 6 with the scan of the choice made on 5) for a 5 GiB quota.
        const int page = arguments.screenshotPage;
        if (page == setup::kPageBackupConfiguration || page == setup::kPageCalculatingStorage) {
            const int64_t quota = int64_t{5} << 30;
            window.ShowPage(setup::kPageBackupConfiguration, setup::SetupPagesTable()[5].title, true);
            window.ShowBackupPage(setup::kPageBackupConfiguration, quota);
            if (page == setup::kPageCalculatingStorage) {
                // A computer without an account has no settings folder yet for the choice.
                std::error_code made;
                if (std::filesystem::create_directories(accountFolder, made)) chmod(accountFolder.c_str(), 0700);
                window.ShowPage(setup::kPageCalculatingStorage, setup::SetupPagesTable()[6].title, true);
                window.ShowBackupPage(setup::kPageCalculatingStorage, quota);
                window.BackupContinue(setup::kPageBackupConfiguration);
            }
        }
        QTimer::singleShot(1500, &window, [&window, &arguments] {
            QScreen* screen = window.screen();
            QPixmap shot = screen ? screen->grabWindow(window.winId()) : QPixmap();
            if (shot.isNull() || shot.width() <= 1) shot = window.grab();
            const bool saved = shot.save(QString::fromStdString(arguments.screenshot), "PNG");
            std::printf("%s\n", saved ? "screenshot saved" : "screenshot failed");
            std::fflush(stdout);
            QApplication::exit(saved ? 0 : 2);
        });
    } else {
        QTimer::singleShot(0, &window, [&controller] { controller->Start(); });
    }
    const int result = app.exec();
    RemoveAgentObserver(&events);
    window.Detach();
    // The call in flight and the timers go before the client they use.
    controller.reset();
    connection.Cancel();
    http.Halt();
    return status.value_or(result);
}
