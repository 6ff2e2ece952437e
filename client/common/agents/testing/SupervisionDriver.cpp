// Drives the agents' supervision for the end-to-end tests, as the tray application would, by
// lines on standard input:
//   account <id> <folder>    start <id> <0|1>    stop <id>    restart <id>    pid <id>
//   spawn-plain              (a child of its own, started without supervision: /bin/false)
//   reap-plain               (waits for that child and prints its exit status)
//   quit                     (stops every agent, then exits; so does the end of input)
// and answers on standard output, one line each: "pid <id> <pid> <running> <relaunch>",
// "stopped <id> <wait status>", "plain <pid>", "plain-status <exit code>", "quit-done".
// Options: --agent <path> (the agent to run), --time-scale <f> (the supervision's delays are
// multiplied by f: 15 s become 0.75 s at 0.05).
#include <signal.h>
#include <spawn.h>
#include <sys/epoll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>

#include "client/common/agents/AgentSupervision.h"
#include "platform/clock/Clock.h"

extern char** environ;

namespace {

using velko::platform::IClock;

// Monotonic time running 1/scale times as fast as the system's.
class CScaledClock : public IClock {
public:
    explicit CScaledClock(double scale) : m_Scale(scale), m_Base(velko::platform::SystemClock().Now()) {}
    double Now() override { return m_Base + (velko::platform::SystemClock().Now() - m_Base) / m_Scale; }
    double AbsoluteNow() override { return velko::platform::SystemClock().AbsoluteNow(); }
    int TimedWait(pthread_cond_t* cond, pthread_mutex_t* mutex, double deadline) override {
        return velko::platform::SystemClock().TimedWait(cond, mutex, m_Base + (deadline - m_Base) * m_Scale);
    }

private:
    double m_Scale;
    double m_Base;
};

void Say(const std::string& line) {
    std::string text = line + "\n";
    (void)!write(STDOUT_FILENO, text.data(), text.size());
}

}  // namespace

int main(int argc, char** argv) {
    std::string agent;
    double scale = 1.0;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string opt = argv[i];
        if (opt == "--agent") agent = argv[i + 1];
        if (opt == "--time-scale") scale = std::atof(argv[i + 1]);
    }
    if (scale <= 0) scale = 1.0;
    signal(SIGPIPE, SIG_IGN);

    CScaledClock clock(scale);
    velko::platform::CEventLoop loop(&clock);
    velko::client::SAgentSupervisionHost host;
    host.agentExecutable = agent;
    auto manager = std::make_unique<velko::client::CAgentProcessManager>(loop, host);
    std::map<std::string, velko::client::SAgentAccount> accounts;
    pid_t plain = 0;
    bool quitting = false;
    std::string pending;

    auto quit = [&] {
        if (quitting) return;
        quitting = true;
        manager->StopAllAgents([&] {
            Say("quit-done");
            loop.Stop();
        });
    };
    auto command = [&](const std::string& line) {
        std::istringstream in(line);
        std::string verb, id, arg;
        in >> verb >> id >> arg;
        auto account = [&] { return accounts.count(id) ? accounts[id] : velko::client::SAgentAccount{id, id}; };
        if (verb == "account") {
            accounts[id] = {id, arg};
        } else if (verb == "start") {
            manager->StartAgentForAccount(account(), arg == "1");
        } else if (verb == "stop") {
            velko::client::CAgentProcess* p = &manager->ProcessForAccount(account());
            manager->StopAgentForAccount(account(), [p, id] {
                Say("stopped " + id + " " + std::to_string(p->LastExitStatus().value_or(-1)));
            });
        } else if (verb == "restart") {
            manager->RestartAgentForAccount(account());
        } else if (verb == "pid") {
            velko::client::CAgentProcess& p = manager->ProcessForAccount(account());
            Say("pid " + id + " " + std::to_string(p.Pid()) + " " + std::to_string(p.IsRunning()) + " " +
                std::to_string(p.RelaunchPending()));
        } else if (verb == "spawn-plain") {
            char name[] = "/bin/false";
            char* args[] = {name, nullptr};
            if (posix_spawn(&plain, name, nullptr, nullptr, args, environ) != 0) plain = 0;
            Say("plain " + std::to_string(plain));
        } else if (verb == "reap-plain") {
            int status = 0;
            pid_t got = plain ? waitpid(plain, &status, 0) : -1;
            Say("plain-status " + std::string(got == plain && WIFEXITED(status) ? std::to_string(WEXITSTATUS(status))
                                                                                 : std::string("lost")));
        } else if (verb == "quit") {
            quit();
        }
    };
    velko::platform::CEventLoop::Id input = 0;
    input = loop.AddFd(STDIN_FILENO, EPOLLIN, [&](uint32_t) {
        char buf[4096];
        ssize_t n = read(STDIN_FILENO, buf, sizeof(buf));
        if (n <= 0) {
            loop.RemoveFd(input);
            quit();
            return;
        }
        pending.append(buf, size_t(n));
        for (size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
            std::string line = pending.substr(0, nl);
            pending.erase(0, nl + 1);
            command(line);
        }
    });
    loop.Run();
    manager.reset();
    return 0;
}
