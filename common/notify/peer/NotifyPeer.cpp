// A second process for the notification tests.
//
//   velko_notify_peer observe <count> <agent-id>
//                                       prints "ready", then one line per notification received
//                                       for that agent or for every agent, and exits after
//                                       <count> lines (or 10 s)
//   velko_notify_peer post <agent-id>   posts each kind once, then agent events A, B, C queued
//   velko_notify_peer coalesce <agent-id>
//                                       queues 20 "progress" events while the sender is held,
//                                       coalesces two more on the key "path", then lets it go
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/notify/Notifications.h"
#include "common/notify/peer/Describe.h"
#include "platform/runloop/EventLoop.h"

using namespace velko;

namespace {

int g_Remaining = 0;
std::string g_Agent;

void Print(const std::string& line) {
    // Other tests may be posting on the same bus at the same time.
    if (line.find(" agent=" + g_Agent + " ") == std::string::npos &&
        line.find(" agent=- ") == std::string::npos && line != "report agent=" + g_Agent)
        return;
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
    --g_Remaining;
}

void OnSettings(void*, const std::optional<std::string>& agentId, unsigned hint) {
    Print(testing::DescribeSettings(agentId, hint));
}
void OnStatus(void*, const std::optional<std::string>& agentId, int status, long timestamp) {
    Print(testing::DescribeStatus(agentId, status, timestamp));
}
void OnReport(void*, const std::optional<std::string>& agentId) { Print(testing::DescribeReport(agentId)); }
void OnEvent(void*, const std::optional<std::string>& agentId, const std::optional<std::string>& name,
             const NotificationDictionary& dict) {
    Print(testing::DescribeEvent(agentId, name, dict));
}
void OnError(void*, const std::optional<std::string>& agentId, const std::string& tag, const std::string& message,
             int domain, int code) {
    Print(testing::DescribeError(agentId, tag, message, domain, code));
}

int Observe(int count) {
    static SAgentObserver settings, status, report, event, error;
    RegisterAgentSettingsObserver(&settings, nullptr, OnSettings);
    RegisterConnectionStatusObserver(&status, nullptr, OnStatus);
    RegisterAgentReportStatusObserver(&report, nullptr, OnReport);
    RegisterAgentEventObserver(&event, nullptr, OnEvent);
    RegisterAgentErrorObserver(&error, nullptr, OnError);
    g_Remaining = count;
    std::printf("ready\n");
    std::fflush(stdout);
    platform::CEventLoop* loop = platform::CEventLoop::Current();
    double deadline = loop->Now() + 10;
    while (g_Remaining > 0 && loop->Now() < deadline) loop->RunInMode(0.1, true);
    return g_Remaining > 0 ? 1 : 0;
}

int Post(const std::string& agentId) {
    NotifyAgentSettingsChanged(agentId, 0x2);
    NotifyConnectionStatusChanged(agentId, 3, 1700000000L);
    NotifyAgentError(agentId, "upload", "disk full", 1, 28);
    NotifyAgentReportStatus(agentId);
    for (const char* name : {"A", "B", "C"}) {
        NotificationDictionary dict;
        QueueAgentEvent(agentId, name, dict);
    }
    return AgentEventQueue().WaitIdle(10) ? 0 : 1;
}

int Coalesce(const std::string& agentId) {
    AgentEventQueue().Hold(true);
    for (int i = 0; i < 20; ++i) {
        NotificationDictionary dict;
        dict.SetString("path", "p" + std::to_string(i));
        QueueAgentEventCoalesce(agentId, std::string("progress"), std::string("path"), dict);
    }
    // The 3rd-newest is replaced where it stands; the 16th-newest is out of reach.
    for (int i : {17, 4}) {
        NotificationDictionary dict;
        dict.SetString("path", "p" + std::to_string(i));
        dict.SetString("v", "new");
        QueueAgentEventCoalesce(agentId, std::string("progress"), std::string("path"), dict);
    }
    AgentEventQueue().Hold(false);
    return AgentEventQueue().WaitIdle(10) ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && !std::strcmp(argv[1], "observe")) {
        g_Agent = argv[3];
        return Observe(std::atoi(argv[2]));
    }
    if (argc != 3) return 2;
    if (!std::strcmp(argv[1], "post")) return Post(argv[2]);
    if (!std::strcmp(argv[1], "coalesce")) return Coalesce(argv[2]);
    return 2;
}
