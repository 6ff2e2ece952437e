#include "Agent/modules/NetworkAdapterModule.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <time.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "Agent/modules/testing/RecordingSession.h"
#include "common/base/Logger.h"
#include "common/config/Configuration.h"
#include "common/data/InternalDump.h"
#include "platform/clock/Clock.h"
#include "platform/runloop/EventLoop.h"
#include "tests/support/TempFolder.h"
#include "tests/support/Waits.h"

namespace velko {
namespace {

using Strings = std::vector<std::string>;
using system::CNetworkAdapter;

// 2026-05-09 00:00:00 UTC in seconds since 2001; the tests run in UTC.
constexpr double kMidnight = 799977600.0;
constexpr int kHour = 3600;

uint32_t Address(const char* dotted) {
    in_addr a {};
    inet_pton(AF_INET, dotted, &a);
    return a.s_addr;
}

SNetworkAdapterInfo Adapter(const std::string& iface, const std::string& uniqueId, bool cellular) {
    SNetworkAdapterInfo info;
    info.iface = iface;
    info.uniqueId = uniqueId;
    info.description = "The " + iface;
    info.type = cellular ? CNetworkAdapter::kWwan : CNetworkAdapter::kEthernet;
    info.cellular = cellular;
    info.defaultMode = cellular ? 1 : 0;
    return info;
}

SAdapterSettings Settings(const std::string& id, int32_t mode, int32_t speed = -1, bool fastest = false,
                          int32_t from = 0, int32_t to = 28800) {
    SAdapterSettings s;
    s.uniqueId = id;
    s.mode = mode;
    s.uploadSpeed = speed;
    s.useFastestSpeed = fastest;
    s.fastFromTime = from;
    s.fastToTime = to;
    return s;
}

class CFakeDiscovery : public INetworkAdapterDiscovery {
public:
    Strings RoutingAdapter(const std::string& host) override {
        hosts.push_back(host);
        return route;
    }
    std::string AdapterWithIp(uint32_t address) override {
        auto found = byAddress.find(address);
        return found == byAddress.end() ? "" : found->second;
    }
    SNetworkAdapterInfo Describe(const std::string& iface) override {
        ++describes;
        auto found = adapters.find(iface);
        return found == adapters.end() ? SNetworkAdapterInfo{} : found->second;
    }
    Strings route;
    std::map<uint32_t, std::string> byAddress;
    std::map<std::string, SNetworkAdapterInfo> adapters;
    Strings hosts;
    int describes = 0;
};

// The events the module sends, each in short: "routing <iface> ask=<a> limit=<l>" or "message <text>".
class CEventManager : public INotificationManager {
public:
    void AddClient(CNotificationClient*) override {}
    void RemoveClient(CNotificationClient*) override {}
    void NotifyAgentSettingsChanged(unsigned) override {}
    void NotifyAgentEvent(const std::string& name, const std::vector<std::pair<std::string, std::string>>& pairs) override {
        std::map<std::string, std::string> p(pairs.begin(), pairs.end());
        if (name == "routing_network_adapter") {
            events.push_back("routing " + p["interface"] + " ask=" + p["ask-allow-backup"] + " limit=" + p["limit-backup"]);
            EXPECT_EQ(pairs.size(), 5u);
        } else if (name == "show_message") {
            events.push_back("message " + p["text"]);
            EXPECT_EQ(p["title"], "Quillfen");
            EXPECT_EQ(p["url-text"], "Open settings");
            EXPECT_EQ(p["url-link"], "notification:open_preferences/Bandwidth");
        } else {
            events.push_back(name);
        }
    }
    Strings Take() { return std::exchange(events, {}); }
    Strings events;
};

class CSettingsClient : public CNetworkAdapterServiceClient {
public:
    void NetworkAdapterSettingsChanged(const SAdapterSettings& old, const SAdapterSettings& now) override {
        changes.push_back({old, now});
    }
    std::vector<std::pair<SAdapterSettings, SAdapterSettings>> changes;
};

// One module with its own clock, configuration, session and discovery; starting it runs the
// first check at once (the routing timer's first firing is due immediately).
class CHarness {
public:
    explicit CHarness(double absoluteStart = kMidnight) : m_Clock(1000.0, absoluteStart), m_Utc("TZ", "UTC0") {
        tzset();
        platform::SetClock(&m_Clock);
        SetNotificationManager(&manager);
        config.server = "backup.example:443";
        module.SetDiscovery(&discovery);
    }
    ~CHarness() {
        module.Halt();
        SetNotificationManager(nullptr);
        platform::SetClock(nullptr);
    }
    void Start() {
        ASSERT_TRUE(module.Initialize(&config, &session));
        module.AddClient(&client);
        Run();
    }
    void Run() {
        platform::CEventLoop::Current()->RunInMode(0, false);
        session.RunPosted();
    }
    void Advance(double seconds) {
        m_Clock.Advance(seconds);
        Run();
    }
    // The connection's local address lies on iface ("" : not connected).
    void ConnectedOver(const std::string& iface) {
        if (iface.empty()) {
            session.localAddressError = ENOTCONN;
            return;
        }
        session.localAddressError = 0;
        session.localAddress = Address("10.0.0.9");
        discovery.byAddress = {{session.localAddress, iface}};
    }

    platform::CVirtualClock m_Clock;
    testing::CEnvGuard m_Utc;
    CEventManager manager;
    CConfiguration config;
    modules_test::CRecordingSession session;
    CFakeDiscovery discovery;
    CSettingsClient client;
    CNetworkAdapterModule module;
};

// The cellular question: a cellular adapter in full mode is limited and the user asked at every
// check until backup is allowed; only "1" allows; without backup the resume message says sync.
TEST(NetworkAdapterModule, CellularQuestionAndAllow) {
    CHarness h;
    h.discovery.route = {"wwan0"};
    h.discovery.adapters["wwan0"] = Adapter("wwan0", "u-cell", true);
    // Its settings ask for the full-speed window: a cellular link never uses it.
    h.config.m_NetworkAdapters["u-cell"] = Settings("u-cell", 0, 50, true, 0, 24 * kHour - 60);
    h.Start();
    EXPECT_EQ(h.manager.Take(), Strings{"routing wwan0 ask=1 limit=1"});
    EXPECT_EQ(h.module.BackupMode(), 1);
    // CanConnect checks too, and so asks again; the thumbnail question does not check.
    EXPECT_TRUE(h.module.CanConnect());
    EXPECT_FALSE(h.module.CanUploadThumbnails());
    EXPECT_EQ(h.manager.Take(), Strings{"routing wwan0 ask=1 limit=1"});

    struct SStep {
        const char* what;       // "check", "allow=<value>", "no-backup"
        int32_t mode;
        Strings events;
    };
    const std::vector<SStep> steps = {
        {"check", 1, {"routing wwan0 ask=1 limit=1"}},  // asked again at every check
        {"allow=1", 0, {"routing wwan0 ask=0 limit=0", "message Backup Resuming"}},
        {"check", 0, {}},
        {"allow=yes", 1, {"routing wwan0 ask=1 limit=1"}},  // anything but "1" withdraws
        {"allow=", 1, {"routing wwan0 ask=1 limit=1"}},
        {"no-backup", 1, {"routing wwan0 ask=1 limit=1"}},
        {"allow=1", 0, {"routing wwan0 ask=0 limit=0", "message Sync Resuming"}},
    };
    for (const SStep& step : steps) {
        const std::string what = step.what;
        if (what == "check") {
            h.Advance(CNetworkAdapterModule::kCheckInterval);
        } else if (what == "no-backup") {
            h.config.backup_enabled = false;
            h.Advance(CNetworkAdapterModule::kCheckInterval);
        } else {
            h.module.OnAgentEvent("routing_backup_allowed", {{"allow", what.substr(6)}});
            h.Run();
        }
        EXPECT_EQ(h.module.RoutingAdapterSettings().mode, step.mode) << what;
        EXPECT_EQ(h.manager.Take(), step.events) << what;
        EXPECT_FALSE(h.module.RoutingAdapterSettings().useFastestSpeed) << what;
        EXPECT_EQ(h.module.RoutingAdapterSettings().uploadSpeed, 50) << what;
    }
    // Other events are not the module's.
    h.module.OnAgentEvent("routing_backup_denied", {{"allow", "0"}});
    EXPECT_EQ(h.module.BackupMode(), 0);
}

// Without an entry: a cellular adapter is limited without a question and without the window;
// any other gets full mode and the window 00:00-08:00. The id is looked up first, then the name.
// Full mode is what the user is taken to know at start: no message for it.
TEST(NetworkAdapterModule, DefaultsAndLookupTable) {
    struct SCase {
        const char* name;
        bool cellular;
        std::map<std::string, SAdapterSettings> entries;
        int32_t mode;
        int32_t speed;  // at 02:00
        bool fastest;
        Strings events;
    };
    const std::vector<SCase> cases = {
        {"cellular, no entry", true, {}, 1, -1, false, {"routing if0 ask=0 limit=1", "message Backup Suspended. Not supported on current connection"}},
        {"ethernet, no entry", false, {}, 0, 1000, true, {"routing if0 ask=0 limit=0"}},
        {"by id", false, {{"u-1", Settings("u-1", 1, 70)}, {"if0", Settings("if0", 2)}}, 1, 70, false,
         {"routing if0 ask=0 limit=1", "message Backup Suspended. Not supported on current connection"}},
        {"by name", false, {{"if0", Settings("if0", 0, 70)}}, 0, 70, false, {"routing if0 ask=0 limit=0"}},
    };
    for (const SCase& c : cases) {
        CHarness h(kMidnight + 2 * kHour);
        h.discovery.route = {"if0"};
        h.discovery.adapters["if0"] = Adapter("if0", "u-1", c.cellular);
        h.config.m_NetworkAdapters = c.entries;
        h.Start();
        const SAdapterSettings& s = h.module.RoutingAdapterSettings();
        EXPECT_EQ(s.mode, c.mode) << c.name;
        EXPECT_EQ(s.uploadSpeed, c.speed) << c.name;
        EXPECT_EQ(s.useFastestSpeed, c.fastest) << c.name;
        EXPECT_EQ(h.manager.Take(), c.events) << c.name;
        EXPECT_EQ(h.discovery.hosts, Strings{"backup.example"}) << c.name;  // the host without its port
        ASSERT_EQ(h.client.changes.size(), 1u) << c.name;
        EXPECT_EQ(h.client.changes[0].first.mode, 2) << c.name;  // from the settings Start set
        EXPECT_EQ(h.client.changes[0].second.mode, c.mode) << c.name;
    }
}

// The connection runs over eth1 while the route leads over eth0: one reconnect (posted, not
// made inside the check); the same pair again is only logged and eth1's settings apply.
TEST(NetworkAdapterModule, RepeatedRoutingDifference) {
    CMemoryLogger log(4);
    CHarness h;
    h.discovery.route = {"eth0"};
    h.discovery.adapters["eth0"] = Adapter("eth0", "u-0", false);
    h.discovery.adapters["eth1"] = Adapter("eth1", "u-1", false);
    h.config.m_NetworkAdapters["u-1"] = Settings("u-1", 1);
    h.ConnectedOver("eth1");
    ASSERT_TRUE(h.module.Initialize(&h.config, &h.session));
    platform::CEventLoop::Current()->RunInMode(0, false);
    EXPECT_EQ(h.session.reconnects, 0);  // posted, not called inside the check
    EXPECT_EQ(h.session.posted.size(), 1u);
    h.session.RunPosted();
    EXPECT_EQ(h.session.reconnects, 1);
    EXPECT_EQ(h.module.RoutingAdapterSettings().mode, 2);  // nothing applied yet
    EXPECT_TRUE(log.Contains("Connection should be routed [eth0], routed [eth1]"));

    h.Advance(CNetworkAdapterModule::kCheckInterval);
    EXPECT_EQ(h.session.reconnects, 1);
    EXPECT_TRUE(log.Contains("Detected repeated routing interface difference [eth0/eth1]; ignore"));
    EXPECT_EQ(h.module.RoutingAdapterInfo().iface, "eth1");
    EXPECT_EQ(h.module.BackupMode(), 1);

    struct SCase {
        const char* name;
        Strings route;
        const char* connectedOver;  // "" : no connection; "?" : an address no interface holds
        int reconnects;             // in all, after the step
        const char* adapter;
    };
    const std::vector<SCase> cases = {
        {"same pair again", {"eth0"}, "eth1", 1, "eth1"},
        {"route and connection agree", {"eth1"}, "eth1", 1, "eth1"},
        {"another pair", {"eth1"}, "eth0", 2, "eth1"},
        {"offline: the route decides", {"eth0"}, "", 2, "eth0"},
        {"an address on no interface", {"eth0"}, "?", 3, "eth0"},
        {"the same again: the route's", {"eth0"}, "?", 3, "eth0"},
        {"no route: the connection's", {}, "eth1", 3, "eth1"},
    };
    for (const SCase& c : cases) {
        h.discovery.route = c.route;
        if (std::string(c.connectedOver) == "?") {
            h.ConnectedOver("eth0");
            h.discovery.byAddress.clear();
        } else {
            h.ConnectedOver(c.connectedOver);
        }
        h.Advance(CNetworkAdapterModule::kCheckInterval);
        EXPECT_EQ(h.session.reconnects, c.reconnects) << c.name;
        EXPECT_EQ(h.module.RoutingAdapterInfo().iface, c.adapter) << c.name;
    }
}

// Neither a route nor a connection: the adapter state is cleared, full mode, nothing announced.
// An adapter the discovery cannot describe is handled alike and tried again at the next check.
TEST(NetworkAdapterModule, NoRouteAndIndescribableAdapterConnect) {
    struct SCase {
        const char* name;
        Strings route;
        bool describable;
    };
    for (const SCase& c : std::vector<SCase>{{"no route, no connection", {}, true}, {"indescribable", {"eth0"}, false}}) {
        CHarness h;
        h.discovery.route = c.route;
        if (c.describable) h.discovery.adapters["eth0"] = Adapter("eth0", "u-0", false);
        h.Start();
        EXPECT_TRUE(h.module.CanConnect()) << c.name;
        EXPECT_TRUE(h.module.CanUploadThumbnails()) << c.name;
        EXPECT_EQ(h.module.BackupModeString(), "full") << c.name;
        EXPECT_EQ(h.module.RoutingAdapterInfo().uniqueId, "") << c.name;
        EXPECT_EQ(h.module.RoutingAdapterSettings().uploadSpeed, -1) << c.name;
        EXPECT_TRUE(h.manager.Take().empty()) << c.name;
        EXPECT_TRUE(h.client.changes.empty()) << c.name;

        // The next check finds a describable adapter in mode 2.
        h.discovery.route = {"eth0"};
        h.discovery.adapters["eth0"] = Adapter("eth0", "u-0", false);
        h.config.m_NetworkAdapters["u-0"] = Settings("u-0", 2);
        h.Advance(CNetworkAdapterModule::kCheckInterval);
        EXPECT_EQ(h.module.RoutingAdapterInfo().uniqueId, "u-0") << c.name;
        EXPECT_FALSE(h.module.CanConnect()) << c.name;
    }
}

// The full-speed window by the hour of the check: inside [from, to) the upload speed is the
// configuration's maximum, outside the adapter's own; the speed flips 5 s after each edge. A
// window that crosses midnight holds on both sides of midnight.
TEST(NetworkAdapterModule, FullSpeedWindowTable) {
    struct SCase {
        const char* name;
        int from, to;     // hours
        int now;          // seconds after midnight at the first check
        bool inside;
        int nextChange;   // seconds after midnight (may be tomorrow) at which the speed flips, less the 5 s margin
    };
    const std::vector<SCase> cases = {
        {"before", 1, 3, 30 * 60, false, 1 * kHour},
        {"inside", 1, 3, 2 * kHour, true, 3 * kHour},
        {"at the start", 1, 3, 1 * kHour, true, 3 * kHour},
        {"at the end", 1, 3, 3 * kHour, false, 25 * kHour},
        {"after", 1, 3, 4 * kHour, false, 25 * kHour},
        {"across midnight, evening", 22, 6, 23 * kHour, true, 30 * kHour},
        {"across midnight, morning", 22, 6, 1 * kHour, true, 6 * kHour},
        {"across midnight, day", 22, 6, 12 * kHour, false, 22 * kHour},
    };
    for (const SCase& c : cases) {
        CHarness h(kMidnight + c.now);
        h.config.max_allowed_upload_speed = 900;
        h.discovery.route = {"eth0"};
        h.discovery.adapters["eth0"] = Adapter("eth0", "u-0", false);
        h.config.m_NetworkAdapters["u-0"] = Settings("u-0", 0, 40, true, c.from * kHour + 59, c.to * kHour + 30);
        h.Start();
        EXPECT_EQ(h.module.RoutingAdapterSettings().uploadSpeed, c.inside ? 900 : 40) << c.name;
        ASSERT_EQ(h.client.changes.size(), 1u) << c.name;
        EXPECT_EQ(h.client.changes[0].second.uploadSpeed, c.inside ? 900 : 40) << c.name;
        // A second before the edge nothing has changed; 5 s after it the speed has flipped.
        h.Advance(double(c.nextChange - c.now) - 1);
        EXPECT_EQ(h.module.RoutingAdapterSettings().uploadSpeed, c.inside ? 900 : 40) << c.name;
        h.Advance(1 + CNetworkAdapterModule::kWindowMargin);
        EXPECT_EQ(h.module.RoutingAdapterSettings().uploadSpeed, c.inside ? 40 : 900) << c.name;
        EXPECT_EQ(h.client.changes.back().second.uploadSpeed, c.inside ? 40 : 900) << c.name;
    }
}

// Mode 2: no connection, and "Current network connection will not be used" once per change.
TEST(NetworkAdapterModule, ModeMessagesOncePerChange) {
    CHarness h;
    h.discovery.route = {"eth0"};
    h.discovery.adapters["eth0"] = Adapter("eth0", "u-0", false);
    h.config.m_NetworkAdapters["u-0"] = Settings("u-0", 2);
    h.Start();
    EXPECT_FALSE(h.module.CanConnect());
    EXPECT_EQ(h.module.BackupModeString(), "none");
    EXPECT_EQ(h.manager.Take(), (Strings{"routing eth0 ask=0 limit=1", "message Current network connection will not be used"}));
    struct SStep {
        int mode;
        Strings events;
    };
    for (const SStep& step : std::vector<SStep>{
             {2, {}},
             {0, {"routing eth0 ask=0 limit=0", "message Backup Resuming"}},
             {0, {}},
             {1, {"routing eth0 ask=0 limit=1", "message Backup Suspended. Not supported on current connection"}},
             {2, {"routing eth0 ask=0 limit=1", "message Current network connection will not be used"}},
             {7, {"routing eth0 ask=0 limit=1", "message "}},
         }) {
        h.config.m_NetworkAdapters["u-0"].mode = step.mode;
        h.module.ConfigurationNetworkAdapterSettingChanged();
        h.Run();
        EXPECT_EQ(h.manager.Take(), step.events) << step.mode;
        EXPECT_EQ(h.module.CanConnect(), step.mode == 0 || step.mode == 1) << step.mode;
    }
    EXPECT_EQ(h.module.BackupModeString(), "<unknown>");
    EXPECT_FALSE(h.module.CanUploadThumbnails());
    // The status report asks for the adapter again.
    h.module.OnReportStatus();
    EXPECT_EQ(h.manager.Take(), Strings{"routing eth0 ask=0 limit=1"});
}

// A network change checks at once and 3 s later; the 300 s rhythm continues from there.
TEST(NetworkAdapterModule, NetworkChangeChecksAgainAfterThreeSeconds) {
    CHarness h;
    h.discovery.route = {"eth0"};
    h.discovery.adapters["eth0"] = Adapter("eth0", "u-0", false);
    h.Start();
    ASSERT_EQ(h.discovery.hosts.size(), 1u);
    h.Advance(100);
    h.module.OnNetworkChanged();
    EXPECT_EQ(h.discovery.hosts.size(), 2u);
    h.Advance(2.9);
    EXPECT_EQ(h.discovery.hosts.size(), 2u);
    h.Advance(0.2);
    EXPECT_EQ(h.discovery.hosts.size(), 3u);
    h.Advance(299);
    EXPECT_EQ(h.discovery.hosts.size(), 3u);
    h.Advance(1);
    EXPECT_EQ(h.discovery.hosts.size(), 4u);
}

// "backup_mode" in the login and the client configuration, the dump, and the service withdrawn
// at halt: a module that is not running lets the agent connect.
TEST(NetworkAdapterModule, LoginConfigurationDumpAndHalt) {
    CHarness h;
    h.discovery.route = {"eth0"};
    h.discovery.adapters["eth0"] = Adapter("eth0", "u-0", false);
    h.config.m_NetworkAdapters["u-0"] = Settings("u-0", 1);
    h.Start();
    TStringMap token, account, agent, configuration;
    h.module.OnLoginRequest(token, account, agent);
    h.module.OnRequestClientConfiguration(configuration);
    EXPECT_EQ(agent["backup_mode"], "limited");
    EXPECT_EQ(configuration["backup_mode"], "limited");
    EXPECT_EQ(CAgentService<CNetworkAdapterService>::s_Instance, &h.module);

    std::ostringstream out;
    CInternalDump dump(out);
    h.module.InternalDump(dump);
    for (const char* key : {"m_Enabled", "m_RoutingAdapterInfo", "uniqueId", "iface", "description", "active",
                            "detectsRoaming", "type", "cellular", "defaultMode", "orderNo", "m_RoutingAdapterSettings",
                            "mode", "uploadSpeed", "backupInRoaming", "dontAsk", "useFastestSpeed", "fastFromTime",
                            "fastToTime", "m_AcceptBackup", "m_BackupModeNotified", "m_CheckRoutingAdapterTimer",
                            "m_BandwidthChangeTimer"})
        EXPECT_NE(out.str().find(key), std::string::npos) << key;

    h.module.Halt();
    EXPECT_EQ(CAgentService<CNetworkAdapterService>::s_Instance, nullptr);
    EXPECT_FALSE(h.module.Enabled());
    EXPECT_TRUE(h.module.CanConnect());
    EXPECT_EQ(h.module.BackupMode(), 0);
}

// A discovery whose blocking calls wait for the test's word (bounded: a call made on the loop
// would otherwise hold the test for good) and note the thread they ran on.
class CGatedDiscovery : public INetworkAdapterDiscovery {
public:
    Strings RoutingAdapter(const std::string&) override {
        Pass();
        std::lock_guard<std::mutex> lock(m_Mutex);
        return {"eth0"};
    }
    std::string AdapterWithIp(uint32_t) override { return {}; }
    SNetworkAdapterInfo Describe(const std::string& iface) override {
        Pass();
        return Adapter(iface, "uuid-" + iface, false);
    }
    SNetworkAdapterInfo DescribeQuickly(const std::string& iface) override { return Adapter(iface, iface, false); }
    void Open() {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_Open = true;
        m_Opened.notify_all();
    }
    std::vector<std::thread::id> Threads() {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return m_Threads;
    }

private:
    void Pass() {
        std::unique_lock<std::mutex> lock(m_Mutex);
        m_Threads.push_back(std::this_thread::get_id());
        m_Opened.wait_for(lock, std::chrono::seconds(5), [this] { return m_Open; });
    }
    std::mutex m_Mutex;
    std::condition_variable m_Opened;
    bool m_Open = false;
    std::vector<std::thread::id> m_Threads;
};

// The route (a name look-up) and NetworkManager's description are asked off the loop: the first
// check answers at once, from what is known (nothing: the connection may go ahead), and the
// answers, when they come, run the check again; the full description's id finds the settings
// the user gave that adapter.
TEST(NetworkAdapterModule, BlockingLookUpsRunOffTheLoopAndTheirAnswersCheckAgain) {
    CGatedDiscovery gated;
    CHarness h;
    h.module.SetDiscovery(&gated);
    h.module.SetLookupsOffLoop(true);
    h.config.m_NetworkAdapters["uuid-eth0"] = Settings("uuid-eth0", 2);
    h.Start();
    EXPECT_TRUE(h.module.CanConnect());
    EXPECT_EQ(h.module.RoutingAdapterInfo().iface, "");
    EXPECT_TRUE(h.manager.Take().empty());

    gated.Open();
    ASSERT_TRUE(velko::testing::WaitUntil([&] {
        h.Run();
        return h.module.RoutingAdapterInfo().uniqueId == "uuid-eth0";
    }));
    EXPECT_FALSE(h.module.CanConnect());
    EXPECT_EQ(h.manager.Take(), (Strings{"routing eth0 ask=0 limit=0", "routing eth0 ask=0 limit=1",
                                          "message Current network connection will not be used"}));
    const std::vector<std::thread::id> threads = gated.Threads();
    EXPECT_GE(threads.size(), 2u);  // the route and the description at least
    for (const std::thread::id& id : threads) EXPECT_NE(id, std::this_thread::get_id());
}

}  // namespace
}  // namespace velko
