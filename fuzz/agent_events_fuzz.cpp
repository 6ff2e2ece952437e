// The agent events any program on the session bus may send, as the agent receives them: the bus
// dictionary through the notification manager's observer callbacks (the event's name, the
// values turned into texts, "request_stop" and "request_connect") to the modules that read the
// events' figures: the sync progress module and the status report. Connection status notices
// and status requests come in between, and the virtual clock moves so that the progress
// module's report timer fires.
//
// The input is lines, one notice each. Byte 0 of a line: the notice (mod 4: 0 an agent event,
// 1 a connection status, 2 a status request, 3 a second passes). The rest, split at NUL bytes:
// the event name (a one-byte name picks one from the table below; "\x7f" none), then keys and
// values (a one-byte key picks one from the table; a value starting "i" is a 32-bit number, "x"
// a 64-bit one, from the digits after it, else the text).
//
// Whatever the notices: no crash, no undefined behaviour, no stop asked but by "request_stop" or "request_relaunch_stop";
// every progress report holds four decimal numbers, the module's figures at that moment.
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Agent/modules/StatusFileModule.h"
#include "Agent/shell/NotificationManager.h"
#include "Agent/sync/module/SyncProgressModule.h"
#include "fuzz/FuzzSupport.h"
#include "platform/clock/Clock.h"
#include "platform/runloop/EventLoop.h"

using namespace velko;

namespace {

using velko::fuzz::Pick;
using velko::fuzz::SplitAt;

const char* const kNames[] = {"sync_status",      "sync_up_file_start", "sync_up_file_end", "sync_up_progress",
                              "sync_dw_file_start", "sync_dw_file_end", "sync_dw_progress", "request_stop",
                              "request_connect",  "crash_test",         "speed_status",     "store_status",
                              "restore_start",    "sync_error",         "sync_response",    "other"};
const char* const kKeys[] = {"file-id",      "start-offset", "size",         "result",   "count",
                             "processed",    "chunk-size",   "send-count",   "send-size", "receive-count",
                             "receive-size", "sent",         "agent-id",     "event_name", "status", "xml"};

// The manager as the agent has it, with what it sends kept here instead of going to the bus.
class CKeptManager : public CNotificationManager {
public:
    void NotifyAgentEvent(const std::string& name,
                          const std::vector<std::pair<std::string, std::string>>& parameters) override {
        if (name == "sync_progress") reports.push_back(parameters);
    }
    void NotifyAgentEventCoalesce(const std::string&, const std::vector<std::pair<std::string, std::string>>&) override {}
    void NotifyAgentSettingsChanged(unsigned) override {}
    void NotifyConnectionStatusChanged(EConnectionStatus, long) override {}

    std::vector<std::vector<std::pair<std::string, std::string>>> reports;
};

void SetValue(NotificationDictionary& dict, const std::string& key, const std::string& value) {
    if (!value.empty() && (value[0] == 'i' || value[0] == 'x')) {
        long long number = 0;
        std::from_chars(value.data() + 1, value.data() + value.size(), number);
        if (value[0] == 'i') dict.SetInt32(key, static_cast<int32_t>(number));
        else dict.SetInt64(key, number);
        return;
    }
    dict.SetString(key, value);
}

int64_t Decimal(const std::string& text) {
    int64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    VELKO_FUZZ_CHECK(ec == std::errc() && end == text.data() + text.size());
    return value;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::LogEverything();
    static platform::CVirtualClock clock;
    platform::SetClock(&clock);
    platform::CEventLoop* loop = platform::CEventLoop::Current();

    int stops = 0;
    size_t stopsAsked = 0;
    {
        CKeptManager manager;
        manager.SetStopFunction([&stops] { ++stops; });
        CSyncProgressModule progress;
        progress.Initialize(manager);
        CStatusFileModule status;
        manager.AddClient(&status);

        for (const std::string& line : SplitAt(std::string_view(reinterpret_cast<const char*>(data), size), '\n')) {
            if (line.empty()) continue;
            const std::vector<std::string> parts = SplitAt(std::string_view(line).substr(1), '\0');
            const size_t before = manager.reports.size();
            switch (static_cast<unsigned char>(line[0]) % 4) {
                case 0: {
                    NotificationDictionary dict;
                    for (size_t i = 1; i + 1 < parts.size(); i += 2)
                        SetValue(dict, Pick(parts[i], kKeys, std::size(kKeys)), parts[i + 1]);
                    std::optional<std::string> name;
                    if (parts[0] != "\x7f") name = Pick(parts[0], kNames, std::size(kNames));
                    if (name == "request_stop" || name == "request_relaunch_stop") ++stopsAsked;
                    CNotificationManager::OnAgentEvent(&manager, dict.GetString("agent-id"), name, dict);
                    break;
                }
                case 1: {
                    long long value = 0;
                    std::from_chars(parts[0].data(), parts[0].data() + parts[0].size(), value);
                    CNotificationManager::ConnectionStatusNotification(&manager, std::nullopt, int(value % 8), 0);
                    break;
                }
                case 2:
                    CNotificationManager::ReportStatusNotification(&manager, std::nullopt);
                    break;
                case 3:
                    clock.Advance(1.0);
                    loop->ClockChanged();
                    loop->RunInMode(0, false);
                    break;
            }
            // A report made by this notice holds the module's figures now.
            if (manager.reports.size() > before) {
                const auto& report = manager.reports.back();
                VELKO_FUZZ_CHECK(report.size() == 4);
                VELKO_FUZZ_CHECK(Decimal(report[0].second) == progress.InFiles());
                VELKO_FUZZ_CHECK(Decimal(report[1].second) == progress.InBytes());
                VELKO_FUZZ_CHECK(Decimal(report[2].second) == progress.OutFiles());
                VELKO_FUZZ_CHECK(Decimal(report[3].second) == progress.OutBytes());
            }
            if (manager.reports.size() > 64) manager.reports.clear();
        }
        manager.RemoveClient(&status);
        progress.Halt();
    }
    VELKO_FUZZ_CHECK(size_t(stops) == stopsAsked);
    // The next input starts with no timer of this one left.
    clock.Advance(2.0);
    loop->ClockChanged();
    loop->RunInMode(0, false);
    return 0;
}
