// The tray's project import alone, for the end-to-end tests: a Qt application (offscreen unless
// told otherwise) whose event loop drives the main loop, with the import feature exactly as the
// tray holds it, answering and asking the agent given as the first argument. Ends on SIGTERM.
//
//     velko_import_host <agent id>
#include <signal.h>

#include <QApplication>
#include <QTimer>
#include <cstdio>
#include <cstdlib>

#include "client/common/agents/qt/QtLoopBridge.h"
#include "client/statusapp/import/ProjectImportFeature.h"
#include "common/notify/AgentEventQueue.h"
#include "common/notify/Notifications.h"
#include "platform/runloop/EventLoop.h"

namespace {

velko::platform::CEventLoop* g_Loop = nullptr;
velko::platform::CEventLoop::Id g_Quit = 0;

extern "C" void OnTerm(int) {
    if (g_Loop && g_Quit) g_Loop->SignalSource(g_Quit);
}

}  // namespace

int main(int argc, char** argv) {
    using namespace velko;
    if (argc != 2) return 2;
    if (!getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
    client::InstallQtLogMessageHandler();
    int qtArgc = 1;
    char* qtArgv[] = {argv[0], nullptr};
    QApplication application(qtArgc, qtArgv);
    QApplication::setQuitOnLastWindowClosed(false);
    int status = 0;
    {
        platform::CEventLoop loop;
        platform::CEventLoop::SetMain(&loop);
        if (!AttachNotificationsToLoop(loop)) return 3;
        client::CQtLoopBridge bridge(loop);
        statusapp::CProjectImportFeature feature(loop, argv[1]);
        g_Quit = loop.AddSource([] { QTimer::singleShot(0, [] { QApplication::quit(); }); });
        g_Loop = &loop;
        signal(SIGTERM, OnTerm);
        fprintf(stderr, "import host ready\n");
        status = QApplication::exec();
        g_Loop = nullptr;
        (void)AgentEventQueue().WaitIdle(5.0);
    }
    return status;
}
