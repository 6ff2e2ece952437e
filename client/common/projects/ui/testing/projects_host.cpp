// The projects windows alone, for the end-to-end tests: a Qt application (offscreen unless told
// otherwise) whose event loop drives the main loop, with a projects list and the subscribe dialog
// listing every subscribable project, speaking to the agent given as the first argument (the
// tests' agents have ids of their own; the programs' "1" is that agent here). The buttons are
// pressed through the UI automation interface; what it cannot do, a click on one folder's check
// box in the tree, comes as a line on stdin:
//
//     uncheck <folder name>      the folder and its subtree unchecked, as a click does
//     selective <project id>     the selective-sync window of a synced project (as the settings
//                                program opens it); answers "selective opened" or "… refused"
//
// Ends on SIGTERM or at the end of stdin.
//
//     velko_projects_host <agent id>
#include <signal.h>
#include <unistd.h>

#include <QApplication>
#include <QPointer>
#include <QSocketNotifier>
#include <QTimer>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "client/common/AgentSettings.h"
#include "client/common/ProgramConfig.h"
#include "client/common/agents/qt/QtLoopBridge.h"
#include "client/common/projects/ProjectsList.h"
#include "client/common/projects/ui/ProjectsWindows.h"
#ifdef VELKO_UI_AUTOMATION
#include "client/common/ui/UiAutomation.h"
#endif
#include "common/notify/AgentEventQueue.h"
#include "common/notify/Notifications.h"
#include "platform/runloop/EventLoop.h"

namespace {

using namespace velko;

platform::CEventLoop* g_Loop = nullptr;
platform::CEventLoop::Id g_Quit = 0;

extern "C" void OnTerm(int) {
    if (g_Loop && g_Quit) g_Loop->SignalSource(g_Quit);
}

// Requests for the first account go to the test's agent.
class CRoutedPort : public projects::IAgentPort {
public:
    CRoutedPort(projects::IAgentPort& inner, std::string agentId) : m_Inner(inner), m_AgentId(std::move(agentId)) {}
    void RegisterTarget(const void* target, const std::string& eventName, THandler handler) override {
        m_Inner.RegisterTarget(target, eventName, std::move(handler));
    }
    void RegisterConnectionStatus(const void* target, TStatusHandler handler) override {
        m_Inner.RegisterConnectionStatus(target, std::move(handler));
    }
    void UnregisterTarget(const void* target) override { m_Inner.UnregisterTarget(target); }
    void PostAgentEvent(const std::string& agentId, const std::string& eventName,
                        const projects::TAgentEvent& values) override {
        m_Inner.PostAgentEvent(agentId == "1" ? m_AgentId : agentId, eventName, values);
    }

private:
    projects::IAgentPort& m_Inner;
    std::string m_AgentId;
};

projects::CBrowseProjectItem* FindByName(projects::CBrowseProjectItem* item, const std::string& name) {
    if (item->name() == name) return item;
    for (projects::CBrowseProjectItem* child : item->children())
        if (projects::CBrowseProjectItem* found = FindByName(child, name)) return found;
    return nullptr;
}

struct SHost {
    projects::IAgentPort* port = nullptr;
    platform::CEventLoop* loop = nullptr;
    projects::CProjectsList* list = nullptr;
};

void Command(const SHost& host, const std::string& line) {
    const std::string selective = "selective ";
    if (line.rfind(selective, 0) == 0) {
        const bool opened =
            projects::OpenSelectiveSyncWindow(line.substr(selective.size()), *host.port, *host.loop, *host.list);
        fprintf(stderr, "selective %s\n", opened ? "opened" : "refused");
        return;
    }
    const std::string prefix = "uncheck ";
    if (line.rfind(prefix, 0) != 0) return;
    const std::string name = line.substr(prefix.size());
    projects::CPartialSubscriptionWindow* window = projects::CPartialSubscriptionWindow::Current();
    projects::CBrowseProjectItem* item = window ? FindByName(window->Model().Tree().parent(), name) : nullptr;
    if (!item) {
        fprintf(stderr, "no folder %s\n", name.c_str());
        return;
    }
    window->Model().SetItemChecked(item, false, false);
    fprintf(stderr, "unchecked %s\n", name.c_str());
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    const std::string agentId = argv[1];
    if (!getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
    client::InstallQtLogMessageHandler();
    int qtArgc = 1;
    char* qtArgv[] = {argv[0], nullptr};
    QApplication application(qtArgc, qtArgv);
    QApplication::setQuitOnLastWindowClosed(false);
#ifdef VELKO_UI_AUTOMATION
    if (!ui::StartUiAutomation()) return 4;
#endif
    int status = 0;
    {
        platform::CEventLoop loop;
        platform::CEventLoop::SetMain(&loop);
        if (!AttachNotificationsToLoop(loop)) return 3;
        client::CQtLoopBridge bridge(loop);
        projects::CBusAgentPort busPort;
        CRoutedPort port(busPort, agentId);
        const std::string folder = client::AccountFolderPath(agentId);
        projects::CProjectsList list(port, loop, std::string(), [folder] {
            client::zmrAgentSettings account(folder);
            account.load();
            projects::SProjectsSettings settings;
            for (const std::string& name : {account.fullName(), account.userName(), account.email()})
                if (!name.empty()) settings.Me.insert(name);
            settings.MasterProjectFolder = account.masterProjectFolder();
            return settings;
        });
        list.Start();
        QPointer<projects::CSubscribeProjectsDialog> dialog = new projects::CSubscribeProjectsDialog(port, loop, list, true, nullptr, nullptr, [folder] {
            client::zmrAgentSettings account(folder);
            account.load();
            projects::SSubscriptionSettings settings;
            settings.SelectiveSync = account.selectiveSyncEnabled();
            settings.ProjectLoader = account.projectLoaderEnabled();
            return settings;
        });
        dialog->Open();

        const SHost host{&port, &loop, &list};
        std::string pending;
        QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
        QObject::connect(&input, &QSocketNotifier::activated, [&] {
            char buffer[512];
            const ssize_t got = read(STDIN_FILENO, buffer, sizeof buffer);
            if (got <= 0) {
                input.setEnabled(false);
                QTimer::singleShot(0, [] { QApplication::quit(); });
                return;
            }
            pending.append(buffer, static_cast<size_t>(got));
            for (size_t end; (end = pending.find('\n')) != std::string::npos;) {
                Command(host, pending.substr(0, end));
                pending.erase(0, end + 1);
            }
        });
        g_Quit = loop.AddSource([] { QTimer::singleShot(0, [] { QApplication::quit(); }); });
        g_Loop = &loop;
        signal(SIGTERM, OnTerm);
        fprintf(stderr, "projects host ready\n");
        status = QApplication::exec();
        g_Loop = nullptr;
        signal(SIGTERM, SIG_DFL);
        delete dialog.data();
        projects::CPartialSubscriptionWindow::DeleteAll();
        (void)AgentEventQueue().WaitIdle(5.0);
    }
    return status;
}
