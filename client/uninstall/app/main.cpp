// quillfen-uninstall: removes what this user's account holds of the product (the tray and its
// agents stopped, the bookmark, optionally the project folders and the settings), then shows the
// package manager's command that removes the programs. Runs as the user; nothing privileged.
//
// With test hooks: "--screenshot <png>" saves the window once shown and ends.
#include <QApplication>
#include <QPixmap>
#include <QScreen>
#include <QTimer>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "client/common/agents/ChildProcess.h"
#include "client/common/agents/qt/QtLoopBridge.h"
#include "client/common/ui/Branding.h"
#include "client/common/ui/AutomationNames.h"
#include "client/common/ui/DisplaySession.h"
#include "client/common/ui/UiAutomation.h"
#include "client/uninstall/SystemPorts.h"
#include "client/uninstall/UninstallWindow.h"
#include "platform/bus/Bus.h"
#include "platform/runloop/EventLoop.h"

using namespace velko;

int main(int argc, char** argv) {
    if (!ui::HasDisplaySession()) {
        std::fprintf(stderr, "%s needs a graphical session: neither DISPLAY nor WAYLAND_DISPLAY is set\n", "quillfen-uninstall");
        return 1;
    }
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("quillfen-uninstall"));
    QApplication::setApplicationDisplayName(
        ui::CBranding::Instance().ProcessString(QStringLiteral("Uninstall $(BRAND_LONG_NAME)")));
    std::string screenshot;
#ifdef VELKO_TEST_HOOKS
    for (int i = 1; i + 1 < argc; ++i)
        if (std::string(argv[i]) == "--screenshot") screenshot = argv[i + 1];
#endif

    platform::CEventLoop& loop = *platform::CEventLoop::Current();
    platform::CEventLoop::SetMain(&loop);
    client::CQtLoopBridge bridge(loop);
    platform::CBusConnection bus;
    platform::CBusConnection* busPointer = bus.OpenSession() == 0 ? &bus : nullptr;
    if (!busPointer) std::fprintf(stderr, "WARNING: the session bus cannot be reached\n");

    uninstall::CUninstallWindow window;
    uninstall::SUninstallPorts ports =
        uninstall::SystemPorts(loop, busPointer, uninstall::OurExecutables(client::ExecutableFolder()));
    ports.brand = [](const std::string& text) {
        return ui::CBranding::Instance().ProcessString(QString::fromStdString(text)).toStdString();
    };
    uninstall::CUninstaller uninstaller(uninstall::LoadFirstAccount(), std::move(ports), window);
    window.SetUninstaller(&uninstaller);
#if defined(VELKO_TEST_HOOKS) && defined(VELKO_UI_AUTOMATION)
    // Test builds: end-to-end tests drive the window over the session bus.
    ui::AssignAutomationNames(&window);
    if (!qEnvironmentVariableIsEmpty("VELKO_UI_AUTOMATION_NAME") && !ui::StartUiAutomation())
        std::fprintf(stderr, "WARNING: the test automation interface could not be registered\n");
#endif
    window.show();
    if (!screenshot.empty()) {
        QTimer::singleShot(1500, &window, [&window, &screenshot] {
            QScreen* screen = window.screen();
            QPixmap shot = screen ? screen->grabWindow(window.winId()) : QPixmap();
            if (shot.isNull() || shot.width() <= 1) shot = window.grab();
            const bool saved = shot.save(QString::fromStdString(screenshot), "PNG");
            std::printf("%s\n", saved ? "screenshot saved" : "screenshot failed");
            std::fflush(stdout);
            QApplication::exit(saved ? 0 : 2);
        });
    }
    return app.exec();
}
