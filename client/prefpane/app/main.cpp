// quillfen-prefs: the settings program. One instance per session: the first start owns the
// session-bus name; a later start hands its "--tab" to the running one over the bus and ends.
//
//   quillfen-prefs [--tab <identifier>]
//
// "--screenshot <png>" saves the window once it is shown (the advanced settings window when
// "--tab advanced_settings" opened it) and ends the program; the demo and the smoke test take
// their pictures so, as they do of the tray. With test hooks, "--report-tabs" prints
// "tab=<identifier>" on standard output at each tab change (and "ready" once the window is up).
#include <QApplication>
#include <QPixmap>
#include <QScreen>
#include <QTabWidget>
#include <QTimer>

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>

#include "client/common/ProgramConfig.h"
#include "client/common/UpdateSettings.h"
#include "client/common/agents/ProgramLog.h"
#include "client/common/agents/qt/QtLoopBridge.h"
#include "client/common/reports/SupportInfo.h"
#include "client/common/ui/AutomationNames.h"
#include "client/common/ui/DisplaySession.h"
#include "client/common/ui/MessageBox.h"
#include "client/common/ui/UiAutomation.h"
#include "client/common/webui/BrandingImages.h"
#include "client/common/webui/PasswordPrompt.h"
#include "client/prefpane/AgentNotifier.h"
#include "client/prefpane/BackupSelectionOpener.h"
#include "client/prefpane/PrefPaneWindow.h"
#include "client/prefpane/SingleInstance.h"
#include "client/statusapp/AccountFiles.h"
#include "client/statusapp/Accounts.h"
#include "client/statusapp/events/ProgramStarter.h"
#include "common/notify/Notifications.h"
#include "common/os/Processes.h"
#include "common/runtime/StatePaths.h"
#include "common/system/DesktopOpen.h"
#include "platform/runloop/EventLoop.h"

using namespace velko;

namespace {

struct SArguments {
    std::string tab;
    bool reportTabs = false;
    std::string screenshot;
};

SArguments ParseArguments(int argc, char** argv) {
    SArguments arguments;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        if (argument == "--tab" && i + 1 < argc) arguments.tab = argv[++i];
        else if (argument == "--screenshot" && i + 1 < argc) arguments.screenshot = argv[++i];
#ifdef VELKO_TEST_HOOKS
        else if (argument == "--report-tabs") arguments.reportTabs = true;
#endif
    }
    return arguments;
}

std::string ProgramFolder() {
    std::error_code error;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", error);
    return error ? std::string() : self.parent_path().string();
}

// An agent of this user's HOME (other users' and other homes' agents cannot answer on this
// session's bus): their environments are readable only for our own processes anyway.
bool AgentRunsForThisHome() {
    const char* home = getenv("HOME");
    if (!home || !*home) return false;
    const std::string wanted = std::string("HOME=") + home;
    for (pid_t pid : FindProcessesByName("zmrAgent")) {
        std::ifstream environ("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
        std::string entry;
        while (std::getline(environ, entry, '\0'))
            if (entry == wanted) return true;
    }
    return false;
}

void Report(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    const SArguments arguments = ParseArguments(argc, argv);
    if (!ui::HasDisplaySession()) {
        std::fprintf(stderr, "%s needs a graphical session: neither DISPLAY nor WAYLAND_DISPLAY is set\n", "quillfen-prefs");
        return 1;
    }
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("quillfen-prefs"));
    QApplication::setDesktopFileName(QStringLiteral("quillfen-prefs"));

    client::CProgramLogger logger;
    if (arguments.screenshot.empty() && !arguments.reportTabs) {
        const std::string log = GetLogFilePath(client::kPrefPaneLogName);
        if (!log.empty()) {
            if (auto redirected = client::CLoggerToFile::Default().RedirectToFile(log); !redirected)
                std::fprintf(stderr, "WARNING: cannot log to %s\n", log.c_str());
        }
    }

    // The thread's own loop: the web client's halt at the end needs the loop of its thread.
    platform::CEventLoop& loop = *platform::CEventLoop::Current();
    platform::CEventLoop::SetMain(&loop);
    client::CQtLoopBridge bridge(loop);
    if (!AttachNotificationsToLoop(loop)) client::LogLine("WARNING: the session bus cannot be reached");

    prefpane::CSingleInstance instance(loop);
    switch (instance.Claim()) {
    case prefpane::CSingleInstance::kOtherInstance: {
        const bool handed = instance.HandOver(arguments.tab);
        client::LogLine(std::string("INFO: another instance runs; the tab ") + (handed ? "was" : "could not be") +
                        " handed over");
        return handed ? 0 : 1;
    }
    case prefpane::CSingleInstance::kNoBus:
        client::LogLine("WARNING: no session bus: a second start cannot find this instance");
        break;
    case prefpane::CSingleInstance::kOwned:
        break;
    }

    client::AccountList accounts(false, false);
    if (accounts.count() > 0) logger.SetTraceLevel(accounts.defaultConfig().traceLevel());
    if (accounts.count() == 0) {
        const std::string text =
            client::LocalizedText("PrefPane.NoAccount", "No account is set up on this computer yet.");
        client::LogLine("ERROR: " + text);
        ui::SMessageBox box;
        box.title = QStringLiteral("Brimo Quillfen");
        box.text = QString::fromStdString(text);
        box.icon = QMessageBox::Warning;
        if (arguments.screenshot.empty() && !arguments.reportTabs &&
            qgetenv("QT_QPA_PLATFORM") != QByteArrayLiteral("offscreen")) {
            ui::ShowWindowModalMessageBox(nullptr, box, [](int) { QApplication::exit(1); });
            app.exec();
        }
        return 1;
    }

    // The partner images the branding names come from the service's web servers, over https.
    ui::CHttpsBrandingImageSource brandingImages(loop);
    ui::CBranding::SetImageSource(&brandingImages);
    struct SBrandingImagesUnset {
        ~SBrandingImagesUnset() { ui::CBranding::SetImageSource(nullptr); }
    } brandingImagesUnset;
    prefpane::CBusAgentNotifier notifier;
    statusapp::CProgramStarter starter(loop, ProgramFolder());
    QWidget* selectionParent = nullptr;  // the settings window, once made
    prefpane::CBackupSelectionWindowOpener selectionOpener(accounts, [&selectionParent] { return selectionParent; });
    prefpane::SPrefPanePorts ports;
    ports.notifier = &notifier;
    ports.backup.opener = &selectionOpener;
    ports.reportStatus = [](const std::string& agentId) { NotifyAgentReportStatus(agentId); };
    ports.startProgram = [&starter](const std::vector<std::string>& argv) { return starter.Start(argv); };
    ports.openUrl = [](const std::string& url) { return OpenWebUrl(url); };
    ports.trayRunning = [] { return !FindProcessesByName("brimo-quillfen").empty(); };
    ports.copyLogs = [] {
        client::SAllFilesZipResult result = client::CreateAllFilesZip();
        return result.archive.written ? result.path : std::string();
    };
    ports.programFolder = ProgramFolder();
    ports.webBaseUrl = [] { return client::zmrUpdateSettings::settings().webServerName(); };
    ports.supportWebSite = [] {
        auto info = reports::LoadSupportInfo(reports::SupportInfoPath());
        if (!info || info.Value().IsPartnerManaged()) return std::string();
        return info.Value().velkoWebsite;
    };

    std::unique_ptr<ui::CPasswordPrompt> prompt;
    prefpane::SPrefPaneWindowOptions options;
    // Only folders of the selection that exist (absolute paths) reach the desktop's opener.
    options.openFolder = [&starter](const std::string& folder) {
        if (!folder.empty() && folder[0] == '/') starter.OpenWithDesktop(folder);
    };
    options.authenticate = [&prompt](std::function<void(bool)> done) {
        if (prompt) prompt->Authenticate(std::move(done));
    };
    prefpane::CPrefPaneWindow window(accounts, loop, std::move(ports), std::move(options));
    selectionParent = &window;
    prompt = std::make_unique<ui::CPasswordPrompt>(
        loop, window.controller().Settings(), client::zmrUpdateSettings::settings().apiServerName(), &window);
    instance.OnHandOver([&window](const std::string& tab) {
        if (!tab.empty()) window.selectTab(tab);
        window.show();
        window.raise();
        window.activateWindow();
    });
    if (!arguments.tab.empty()) window.selectTab(arguments.tab);
#if defined(VELKO_TEST_HOOKS) && defined(VELKO_UI_AUTOMATION)
    // Test builds: end-to-end tests drive the window over the session bus.
    ui::AssignAutomationNames(&window);
    if (!qEnvironmentVariableIsEmpty("VELKO_UI_AUTOMATION_NAME") && !ui::StartUiAutomation())
        client::LogLine("WARNING: the test automation interface could not be registered");
#endif
    if (arguments.reportTabs) {
        QObject::connect(window.tabs(), &QTabWidget::currentChanged, &window,
                         [&window] { Report("tab=" + window.currentTab()); });
    }
    window.show();
    if (arguments.reportTabs) {
        Report("tab=" + window.currentTab());
        Report("ready");
    }
    // The picture: once the window was drawn (1.5 s), grabbed from the screen so what the display
    // shows is kept. Where this HOME's agent runs, the window asked it for its status when
    // shown; the picture then waits for the first answer (and the status line's fade, 0.4 s), at
    // most 10 s, so a connected account is not pictured as "disconnected".
    struct SScreenshot {
        bool drawn = false;
        bool statusSeen = false;
        bool taken = false;
        QObject* owner = nullptr;
        std::function<void()> take;
        void TakeWhenReady() {
            if (drawn && statusSeen) Take();
        }
        void Take() {
            if (taken) return;
            taken = true;
            take();
        }
    } screenshot;
    SAgentObserver screenshotObserver;
    bool observingStatus = false;
    if (!arguments.screenshot.empty()) {
        screenshot.owner = &window;
        screenshot.take = [&window, &arguments] {
            // "--tab advanced_settings": the advanced settings window over the settings window.
            QWidget* shown = window.advancedSettings() ? static_cast<QWidget*>(window.advancedSettings()) : &window;
            QScreen* screen = shown->screen();
            QPixmap shot = screen ? screen->grabWindow(shown->winId()) : QPixmap();
            if (shot.isNull() || shot.width() <= 1) shot = shown->grab();
            const bool saved = shot.save(QString::fromStdString(arguments.screenshot), "PNG");
            Report(saved ? "screenshot saved" : "screenshot failed");
            QApplication::exit(saved ? 0 : 2);
        };
        screenshot.statusSeen = !AgentRunsForThisHome();
        if (!screenshot.statusSeen) {
            observingStatus = true;
            RegisterConnectionStatusObserver(&screenshotObserver, &screenshot,
                                             [](void* context, const std::optional<std::string>&, int, long) {
                                                 auto* shot = static_cast<SScreenshot*>(context);
                                                 QTimer::singleShot(400, shot->owner, [shot] {
                                                     shot->statusSeen = true;
                                                     shot->TakeWhenReady();
                                                 });
                                             });
            QTimer::singleShot(10000, &window, [&screenshot] { screenshot.Take(); });
        }
        QTimer::singleShot(1500, &window, [&screenshot] {
            screenshot.drawn = true;
            screenshot.TakeWhenReady();
        });
    }
    const int result = app.exec();
    if (observingStatus) RemoveAgentObserver(&screenshotObserver);
    // Its requests and dialogs go before the window they belong to.
    prompt.reset();
    return result;
}
