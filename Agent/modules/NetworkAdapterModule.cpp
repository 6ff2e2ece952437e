/*
 * Works out which network adapter carries the connection to the server and which backup mode and
 * upload speed apply on it. Kernel notices, two timers, configuration changes and the service's
 * own questions lead to UpdateRoutingAdapter, which compares the expected route with the adapter
 * in use, looks up its settings and announces what changed. Slow look-ups run on detached threads;
 * their answers return through a queue to the loop, where the module's state is read and written,
 * and lead to another update if they bring something new. Start must succeed before restrictions
 * apply: until then the service answers as if everything were allowed.
 */
#include "Agent/modules/NetworkAdapterModule.h"

#include <linux/netlink.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "common/http/NetlinkReachability.h"
#include "common/base/Logger.h"
#include "common/contract/AgentEvents.h"
#include "common/data/InternalDump.h"
#include "common/system/SystemInfo.h"
#include "platform/clock/Clock.h"

namespace velko {

namespace events = contract::events;

namespace {

class CSystemDiscovery final : public INetworkAdapterDiscovery {
public:
    std::vector<std::string> RoutingAdapter(const std::string& host) override {
        return system::CNetworkAdapter::GetRoutingNetworkAdapter(host);
    }
    std::string AdapterWithIp(uint32_t address) override { return system::CNetworkAdapter::GetNetworkAdapterWithIp(address); }
    SNetworkAdapterInfo Describe(const std::string& iface) override { return system::CNetworkAdapter::GetNetworkAdapter(iface); }
    // Used on the loop itself, where waiting for a bus answer would hold up everything else; the
    // full Describe then runs on a thread and may replace this result.
    SNetworkAdapterInfo DescribeQuickly(const std::string& iface) override {
        system::CNetworkAdapter::SSources local;
        local.busTimeout = 0;  // NetworkManager is left to the full description
        return system::CNetworkAdapter::GetNetworkAdapter(iface, local);
    }
};

CSystemDiscovery g_SystemDiscovery;

// The server setting may carry a port; the route is the host's.
std::string ServerHost(const std::string& server) {
    // A single colon separates a port, so "example.com:443" gives "example.com". Two or more mean
    // a bare IPv6 address such as "::1", which is left whole.
    const size_t colon = server.find(':');
    if (colon != std::string::npos && server.find(':', colon + 1) == std::string::npos) return server.substr(0, colon);
    return server;
}

// The local date of `day` at the hour and minute of secondsAfterMidnight (seconds 0).
time_t CalculateTime(int32_t secondsAfterMidnight, time_t day) {
    tm local {};
    localtime_r(&day, &local);
    // 81000 s gives 22:30. 86400 s wraps to hour 0 of the same date, not to the next day.
    local.tm_hour = (secondsAfterMidnight / 3600) % 24;
    local.tm_min = (secondsAfterMidnight / 60) % 60;
    local.tm_sec = 0;
    // Lets mktime decide whether daylight saving holds on that date; the value copied from `day`
    // could be wrong for the other side of a clock change.
    local.tm_isdst = -1;
    return mktime(&local);
}

const char* Bit(bool value) { return value ? "1" : "0"; }

// Holds only a reference, so it must not outlive the adapter description it wraps; here it is a
// temporary for a single Dump call.
struct SInfoDump {
    const SNetworkAdapterInfo& info;
    void InternalDump(CInternalDump& dump) const {
        dump.Dump("uniqueId", info.uniqueId);
        dump.Dump("iface", info.iface);
        dump.Dump("description", info.description);
        dump.Dump("active", info.active);
        dump.Dump("detectsRoaming", info.detectsRoaming);
        dump.Dump("type", int32_t(info.type));
        dump.Dump("cellular", info.cellular);
        dump.Dump("defaultMode", info.defaultMode);
        dump.Dump("orderNo", info.orderNo);
    }
};

struct SSettingsDump {
    const SAdapterSettings& settings;
    void InternalDump(CInternalDump& dump) const {
        dump.Dump("uniqueId", settings.uniqueId);
        dump.Dump("mode", settings.mode);
        dump.Dump("uploadSpeed", settings.uploadSpeed);
        dump.Dump("backupInRoaming", settings.backupInRoaming);
        dump.Dump("dontAsk", settings.dontAsk);
        dump.Dump("useFastestSpeed", settings.useFastestSpeed);
        dump.Dump("fastFromTime", settings.fastFromTime);
        dump.Dump("fastToTime", settings.fastToTime);
    }
};

// Tells OnDescribeAnswer whether a full description adds anything to the one in force.
// detectsRoaming and orderNo are not compared, so a difference in those alone causes no new
// update.
bool SameAdapter(const SNetworkAdapterInfo& a, const SNetworkAdapterInfo& b) {
    return a.uniqueId == b.uniqueId && a.iface == b.iface && a.description == b.description && a.type == b.type &&
           a.cellular == b.cellular && a.active == b.active && a.defaultMode == b.defaultMode;
}

}  // namespace

// What the look-up threads share with the module: their answers go through the queue, which
// the module halts when it stops, so a late answer finds nobody; the count lets the module wait
// (bounded) for threads that still use its discovery.
struct CNetworkAdapterModule::SLookups {
    CCallQueueForLoop queue;
    std::mutex mutex;
    std::condition_variable ended;
    int running = 0;  // guarded by mutex
};

CNetworkAdapterModule::CNetworkAdapterModule()
    : CProtocolModule("NetworkAdapter Module"),
      m_Discovery(&g_SystemDiscovery),
      m_CheckRoutingAdapterTimer(this, &CNetworkAdapterModule::OnCheckTimer),
      m_BandwidthChangeTimer(this, &CNetworkAdapterModule::OnBandwidthTimer) {}

CNetworkAdapterModule::~CNetworkAdapterModule() {
    Halt();
    EndLookups();
    // A start that failed after opening the socket never set m_Enabled, so Halt skipped Stop and
    // the descriptor is still held here.
    if (m_NetlinkFd >= 0) close(m_NetlinkFd);
}

// A custom discovery is asked directly on the loop, while null brings back the system's one with
// its threads. This overwrites m_OffLoop, so SetLookupsOffLoop has to be called afterwards to take
// effect.
void CNetworkAdapterModule::SetDiscovery(INetworkAdapterDiscovery* discovery) {
    m_Discovery = discovery ? discovery : &g_SystemDiscovery;
    m_OffLoop = !discovery;
}

void CNetworkAdapterModule::SetLookupsOffLoop(bool offLoop) { m_OffLoop = offLoop; }

bool CNetworkAdapterModule::Initialize(CConfiguration* configuration, ISession* session) {
    m_Configuration = configuration;
    m_Session = session;
    m_AcceptBackup = false;
    if (m_Configuration) m_Configuration->AddClient(this);
    CAgentService<CNetworkAdapterService>::s_Instance = this;
    // The module stays published and registered with the configuration even if this fails, which
    // is what lets ConfigurationUserInfoChanged try the start again.
    return Start();
}

// Each resource is taken only if it is not held yet, so a call after a half-way failure goes on
// from there without registering twice or opening a second socket.
bool CNetworkAdapterModule::Start() {
    if (!m_Registered) {
        if (m_Session) m_Session->AddClient(this);
        NotificationManager().AddClient(this);
        m_Registered = true;
    }
    // The kernel's notices of link, address and route changes stand for the system's own
    // network-change notifications.
    if (m_NetlinkFd < 0) {
        m_NetlinkFd = CNetlinkReachabilitySource::OpenSocket();
        if (m_NetlinkFd < 0) {
            const int error = errno;
            VLOG(1, "Cannot create network adapter module, error (A) " << error << " (" << strerror(error) << ")");
            return false;
        }
    }
    if (!m_NetlinkSource) {
        platform::CEventLoop* loop = platform::CEventLoop::Current();
        m_NetlinkSource = loop ? loop->AddFd(m_NetlinkFd, EPOLLIN, [this](uint32_t) { OnNetlinkReadable(); }) : 0;
        if (!m_NetlinkSource) {
            const int error = errno;
            VLOG(1, "Cannot create connection monitor, error (D) " << error << " (" << strerror(error) << ")");
            return false;
        }
        // Remembered because Stop must take the source off this same loop.
        m_NetlinkLoop = loop;
    }
    if (!m_Lookups) {
        // Shared ownership: a detached thread keeps its own reference, so the queue and the mutex
        // stay valid for it after the module has let go of them.
        auto lookups = std::make_shared<SLookups>();
        CRunLoop loop = CRunLoop::Current();
        if (!lookups->queue.Initialize(loop)) {
            VLOG(1, "Cannot create network adapter module, error (E): no room on the loop");
            return false;
        }
        m_Lookups = std::move(lookups);
    }
    // A first delay of 0 makes the first check due straight away instead of one interval later.
    m_CheckRoutingAdapterTimer.RegisterAsTimer(0, kCheckInterval);
    // Nothing may connect until an update has found out more. Starting from "none" also makes the
    // first adapter with another mode count as a change, so it gets announced.
    m_RoutingAdapterSettings.mode = kModeNone;
    m_RoutingAdapterSettings.uploadSpeed = -1;
    m_RoutingAdapterSettings.backupInRoaming = false;
    m_RoutingAdapterSettings.useFastestSpeed = false;
    m_RoutingAdapterInfo = SNetworkAdapterInfo{};
    VLOG(4, "NetworkAdapterModule started");
    m_Enabled = true;
    return true;
}

void CNetworkAdapterModule::Stop() {
    if (m_Registered) {
        NotificationManager().RemoveClient(this);
        if (m_Session) m_Session->RemoveClient(this);
        m_Registered = false;
    }
    // The source leaves the loop before the descriptor is closed; otherwise the loop would go on
    // watching a number the system may hand out again for another file.
    if (m_NetlinkSource && m_NetlinkLoop) m_NetlinkLoop->RemoveFd(m_NetlinkSource);
    m_NetlinkSource = 0;
    m_NetlinkLoop = nullptr;
    if (m_NetlinkFd >= 0) close(m_NetlinkFd);
    m_NetlinkFd = -1;
    m_CheckRoutingAdapterTimer.Unregister();
    m_BandwidthChangeTimer.Unregister();
    // May block the loop for up to two seconds while threads finish.
    EndLookups();
    m_RoutingAdapterInfo = SNetworkAdapterInfo{};
    VLOG(4, "NetworkAdapterModule stopped");
    m_Enabled = false;
}

void CNetworkAdapterModule::Halt() {
    // A null configuration means there is nothing to undo or that it was undone before, so the
    // destructor can call this after an explicit Halt.
    if (!m_Configuration) return;
    if (m_Enabled) Stop();
    // A start that failed half-way may still hold its registrations.
    if (m_Registered) {
        NotificationManager().RemoveClient(this);
        if (m_Session) m_Session->RemoveClient(this);
        m_Registered = false;
    }
    m_Configuration->RemoveClient(this);
    // Another instance may have published itself since; its registration is left alone.
    if (CAgentService<CNetworkAdapterService>::s_Instance == this)
        CAgentService<CNetworkAdapterService>::s_Instance = nullptr;
    m_Configuration = nullptr;
    m_Session = nullptr;
}

// --- The service ------------------------------------------------------------------------------

bool CNetworkAdapterModule::CanConnect() {
    if (!m_Enabled) return true;
    // Looks afresh at each question, because a decision to connect must not rest on an adapter
    // that has since changed. The two questions below refresh only while no adapter is known.
    UpdateRoutingAdapter();
    const int32_t mode = m_RoutingAdapterSettings.mode;
    // Limited mode suspends backup but still allows the connection.
    return mode == kModeFull || mode == kModeLimited;
}

bool CNetworkAdapterModule::CanUploadThumbnails() {
    if (!m_Enabled) return true;
    if (m_RoutingAdapterInfo.uniqueId.empty()) UpdateRoutingAdapter();
    return m_RoutingAdapterSettings.mode == kModeFull;
}

int32_t CNetworkAdapterModule::BackupMode() {
    if (!m_Enabled) return kModeFull;
    if (m_RoutingAdapterInfo.uniqueId.empty()) UpdateRoutingAdapter();
    return m_RoutingAdapterSettings.mode;
}

// --- Checks -----------------------------------------------------------------------------------

void CNetworkAdapterModule::OnCheckTimer(CTimer*) { UpdateRoutingAdapter(); }

void CNetworkAdapterModule::OnBandwidthTimer(CTimer*) {
    VLOG(4, "Network adapter - use fastest speed timeout");
    UpdateRoutingAdapter();
}

// Drains the socket until it would block, so a burst of notices leads to one update instead of one
// per message. The static buffer keeps 32 KiB off the stack and is fit for use from a single
// thread only.
void CNetworkAdapterModule::OnNetlinkReadable() {
    alignas(nlmsghdr) static uint8_t buffer[32768];
    bool changed = false;
    for (;;) {
        sockaddr_nl from {};
        socklen_t fromLength = sizeof from;
        const ssize_t n = recvfrom(m_NetlinkFd, buffer, sizeof buffer, MSG_DONTWAIT,
                                   reinterpret_cast<sockaddr*>(&from), &fromLength);
        if (n < 0) {
            if (errno == EINTR) continue;
            // The kernel dropped notices: something surely changed.
            if (errno == ENOBUFS) changed = true;
            break;
        }
        if (n == 0) break;
        // Only the kernel speaks on these groups.
        if (from.nl_pid != 0) continue;
        if (ParseNetlinkMessages(buffer, size_t(n)).Changes()) changed = true;
    }
    if (changed) OnNetworkChanged();
}

void CNetworkAdapterModule::OnNetworkChanged() {
    if (!m_Enabled) return;
    UpdateRoutingAdapter();
    // Addresses and routes settle in steps: look again shortly, then every interval from there.
    if (m_CheckRoutingAdapterTimer.IsRegistered()) m_CheckRoutingAdapterTimer.SetNextFire(kFollowUpDelay);
}

// Leaves the mode at full, unlike Start, so that an unknown adapter does not keep the session from
// connecting. The empty uniqueId makes CanUploadThumbnails and BackupMode look again when next
// asked. Nobody is notified of the reset.
void CNetworkAdapterModule::ResetRoutingAdapter() {
    m_RoutingAdapterInfo = SNetworkAdapterInfo{};
    m_RoutingAdapterSettings.mode = kModeFull;
    m_RoutingAdapterSettings.uploadSpeed = -1;
    m_RoutingAdapterSettings.backupInRoaming = false;
    m_RoutingAdapterSettings.useFastestSpeed = false;
    m_AcceptBackup = false;
}

// Returns true only if the settings in force changed, or a question is due, and this was
// announced. False covers the rest: no configuration, no adapter, a reconnect requested or nothing
// new.
bool CNetworkAdapterModule::UpdateRoutingAdapter() {
    if (!m_Configuration) return false;
    // With look-ups off the loop this is the last known route, empty before the first answer; a
    // newer one comes back through OnRouteAnswer, which calls this method again.
    const std::vector<std::string> expected = RouteTo(ServerHost(m_Configuration->server));

    std::string routed;
    uint32_t address = 0;
    // Without a session the error is ENOTCONN, handled like a session that has no local address
    // yet: the expected route decides alone.
    const int error = m_Session ? m_Session->GetLocalAddress(address) : ENOTCONN;
    const bool haveAddress = error == 0;
    if (haveAddress) routed = m_Discovery->AdapterWithIp(address);
    else VLOG(4, "Cannot obtain local IP: err " << error);

    if (!expected.empty()) {
        std::string names;
        for (const std::string& name : expected) names += (names.empty() ? "" : " ") + name;
        VLOG(4, "Connection should be routed [" << names << "], routed [" << routed << "]");
        bool listed = false;
        for (const std::string& name : expected) listed = listed || name == routed;
        // Two cases count as a mismatch: the local address belongs to no adapter any more, or it
        // belongs to one the route does not name. A missing address is not a mismatch, since there
        // is no connection to move.
        if ((haveAddress && routed.empty()) || (!routed.empty() && !listed)) {
            // Say the route names wlan0 but the connection runs over eth0. The first time, the
            // pair is stored and a reconnect requested. If the new connection shows the same pair,
            // it is accepted and eth0 is used; without this memory the session would reconnect at
            // every check.
            if (routed == m_LastRoutedIface && expected.back() == m_LastExpectedIface) {
                VLOG(3, "Detected repeated routing interface difference [" << m_LastExpectedIface << "/"
                                                                           << m_LastRoutedIface << "]; ignore");
            } else {
                m_LastRoutedIface = routed;
                m_LastExpectedIface = expected.back();
                // Posted so that Reconnect runs after this call has returned, as CanConnect may be
                // waiting for its result. Only the session is captured, not the module.
                if (ISession* session = m_Session) session->Post([session] { session->Reconnect(); });
                return false;
            }
        }
        // Not connected yet, or the address is on no adapter and that was accepted above: the last
        // expected name stands in.
        if (routed.empty()) routed = expected.back();
    }

    if (routed.empty()) {
        ResetRoutingAdapter();
        return false;
    }

    // Copied before anything is changed, for the comparison and the announcement below.
    const SAdapterSettings old = m_RoutingAdapterSettings;
    // The full description of the adapter in force, come from off the loop: it replaces the
    // quick one, and the settings are looked up again (by its id).
    const bool refined = m_FullPending && m_FullOf == routed && m_DescribedIface == routed;
    if (routed != m_RoutingAdapterInfo.iface || refined) {
        // Also drops a pending description of the previous adapter when the route has moved to
        // another one.
        m_FullPending = false;
        SNetworkAdapterInfo info;
        if (refined) {
            info = m_Full;
        } else {
            VLOG(4, "Network adapter changed: " << routed);
            info = DescribeAdapter(routed);
        }
        if (info.uniqueId.empty()) {
            // Nothing describes it (it vanished between the route and the look-up): as if there
            // were no route, so the connection is not held back by the settings Start set, and
            // the next check tries again.
            VLOG(3, "Cannot describe network adapter " << routed);
            ResetRoutingAdapter();
            return false;
        }
        m_RoutingAdapterInfo = std::move(info);
        m_DescribedIface = routed;
        // A better description of the same link keeps the user's answer for it.
        if (!refined) m_AcceptBackup = false;
    }

    const auto& adapters = m_Configuration->m_NetworkAdapters;
    // The stable id goes first; the interface name is the fallback for settings stored under it.
    // With neither, the adapter's own default mode applies.
    auto entry = adapters.find(m_RoutingAdapterInfo.uniqueId);
    if (entry == adapters.end()) entry = adapters.find(routed);
    if (entry != adapters.end()) {
        // A copy: the cellular and bandwidth steps below alter it without touching the
        // configuration, and each update starts again from the stored values.
        m_RoutingAdapterSettings = entry->second;
    } else {
        m_RoutingAdapterSettings = SAdapterSettings{};
        m_RoutingAdapterSettings.uniqueId = m_RoutingAdapterInfo.uniqueId;
        m_RoutingAdapterSettings.mode = m_RoutingAdapterInfo.defaultMode;
    }

    bool ask = false, forced = false;
    if (m_RoutingAdapterInfo.cellular) {
        // Full mode on a cellular link is held at limited until the user agrees or the settings
        // say not to ask. As the stored mode is read again each time, `forced` repeats the
        // question at every update until then, even though the limited mode is no longer news.
        if (m_RoutingAdapterSettings.mode == kModeFull && !m_RoutingAdapterSettings.dontAsk && !m_AcceptBackup) {
            m_RoutingAdapterSettings.mode = kModeLimited;
            ask = forced = true;
        }
        // Fastest speed is never used on a cellular link, whatever the stored settings say.
        m_RoutingAdapterSettings.useFastestSpeed = false;
    }

    // Must follow the cellular step, which may clear useFastestSpeed, and precede the comparison,
    // since it may replace uploadSpeed.
    ProcessBandwidthSettings();

    const SAdapterSettings& now = m_RoutingAdapterSettings;
    // Window times count only while the window is in use: moving it with useFastestSpeed off
    // announces nothing.
    if (!forced && now.mode == old.mode && now.uploadSpeed == old.uploadSpeed &&
        now.backupInRoaming == old.backupInRoaming && now.useFastestSpeed == old.useFastestSpeed &&
        (!now.useFastestSpeed || (now.fastFromTime == old.fastFromTime && now.fastToTime == old.fastToTime)))
        return false;

    VLOG(4, "Network adapter settings changed:"
                << " mode " << old.mode << "=>" << now.mode << " speed " << old.uploadSpeed << "=>" << now.uploadSpeed
                << " bir " << Bit(old.backupInRoaming) << "=>" << Bit(now.backupInRoaming) << " use fastest speed "
                << Bit(old.useFastestSpeed) << " => " << Bit(now.useFastestSpeed) << " from time " << old.fastFromTime
                << " => " << now.fastFromTime << " to time " << old.fastToTime << " => " << now.fastToTime);
    // Clients hear of it after this update has returned. The weak pointer is checked first because
    // the module may be gone by then, and `old` travels by value because the local one will be.
    if (m_Session)
        m_Session->Post([this, alive = std::weak_ptr<int>(m_Alive), old] {
            if (alive.lock()) NotifyAdapterSettingsChanged(old);
        });
    NotifyRoutingNetworkAdapter(ask);
    // With a question pending, the routing event already carries it, so no separate message is
    // shown.
    if (!ask) NotifyBackupModeChanged();
    return true;
}

// --- Look-ups off the loop --------------------------------------------------------------------

std::vector<std::string> CNetworkAdapterModule::RouteTo(const std::string& host) {
    if (!m_OffLoop) return m_Discovery->RoutingAdapter(host);
    if (host != m_RouteHost) {
        // Another service: nothing is known of the route to it yet.
        m_RouteHost = host;
        m_Route.clear();
    }
    // Every call asks for a fresh answer but returns the previous one, so the loop never waits for
    // name resolution.
    if (m_Lookups) StartRouteLookup(host);
    return m_Route;
}

SNetworkAdapterInfo CNetworkAdapterModule::DescribeAdapter(const std::string& iface) {
    if (!m_OffLoop) return m_Discovery->Describe(iface);
    // Started even when a full answer is at hand, so that a stale one gets replaced.
    if (m_Lookups) StartDescribe(iface);
    // The last full answer for the name stays in force until a newer one comes.
    if (m_FullOf == iface) return m_Full;
    return m_Discovery->DescribeQuickly(iface);
}

// At most one route look-up runs at a time. Requests made meanwhile collapse into one flag, and
// OnRouteAnswer repeats the look-up once for all of them.
void CNetworkAdapterModule::StartRouteLookup(const std::string& host) {
    if (m_RouteRunning) {
        m_RouteAgain = true;
        return;
    }
    m_RouteRunning = true;
    m_RouteAgain = false;
    std::weak_ptr<int> alive = m_Alive;
    // The outer function runs on the thread and may use only the discovery and its own copies. The
    // function it returns runs on the loop, and only there are `alive` checked and `this` used.
    const bool started = OffLoop([this, alive, host](INetworkAdapterDiscovery& discovery) -> std::function<void()> {
        std::vector<std::string> route = discovery.RoutingAdapter(host);
        return [this, alive, host, route = std::move(route)] {
            if (alive.lock()) OnRouteAnswer(host, route);
        };
    });
    // No answer will come, and a flag left set would block later look-ups.
    if (!started) m_RouteRunning = false;
}

void CNetworkAdapterModule::OnRouteAnswer(const std::string& host, const std::vector<std::string>& route) {
    m_RouteRunning = false;
    const bool again = std::exchange(m_RouteAgain, false);
    if (!m_Enabled) return;
    // The server setting changed while the look-up ran, so this route says nothing about the
    // current host.
    if (host != m_RouteHost) {
        // Asked for a host the settings no longer name: the current one's turn.
        if (!m_RouteHost.empty()) StartRouteLookup(m_RouteHost);
        return;
    }
    if (route != m_Route) {
        // Stored before the update, which reads it through RouteTo and at once starts another
        // look-up there. The chain ends when an answer equals the one before it, which is also why
        // m_RouteAgain need not be honoured in this branch.
        m_Route = route;
        UpdateRoutingAdapter();  // looks again: what changed may not have settled
    } else if (again) {
        StartRouteLookup(host);
    }
}

void CNetworkAdapterModule::StartDescribe(const std::string& iface) {
    if (m_DescribeRunning) {
        // Only the latest waiting name is kept; an adapter passed over in between is no longer of
        // interest.
        m_DescribeNext = iface;
        return;
    }
    m_DescribeRunning = true;
    std::weak_ptr<int> alive = m_Alive;
    const bool started = OffLoop([this, alive, iface](INetworkAdapterDiscovery& discovery) -> std::function<void()> {
        SNetworkAdapterInfo info = discovery.Describe(iface);
        return [this, alive, iface, info = std::move(info)] {
            if (alive.lock()) OnDescribeAnswer(iface, info);
        };
    });
    if (!started) m_DescribeRunning = false;
}

void CNetworkAdapterModule::OnDescribeAnswer(const std::string& iface, const SNetworkAdapterInfo& info) {
    m_DescribeRunning = false;
    const std::string next = std::exchange(m_DescribeNext, std::string());
    if (!m_Enabled) return;
    // A waiting request for the same interface is dropped, because this answer serves it.
    if (!next.empty() && next != iface) StartDescribe(next);
    // An adapter that cannot be told better keeps the description it has.
    if (info.uniqueId.empty()) return;
    // Kept even if the route has moved on, so that DescribeAdapter can give the full answer at
    // once when this interface returns.
    m_FullOf = iface;
    m_Full = info;
    if (iface != m_DescribedIface || SameAdapter(info, m_RoutingAdapterInfo)) return;
    // Makes the update take m_Full although the interface name is unchanged; without the flag it
    // would keep the quick description.
    m_FullPending = true;
    UpdateRoutingAdapter();
}

bool CNetworkAdapterModule::OffLoop(Lookup lookup) {
    std::shared_ptr<SLookups> lookups = m_Lookups;
    {
        std::lock_guard<std::mutex> lock(lookups->mutex);
        // Counted before the thread exists, so EndLookups cannot see zero while one is about to
        // start. The catch below takes it back if no thread could be created.
        ++lookups->running;
    }
    // Read here on the loop, so the thread never touches the module's member.
    INetworkAdapterDiscovery* discovery = m_Discovery;
    try {
        std::thread([lookups, discovery, lookup = std::move(lookup)] {
            SetCurrentThreadName("zmr-adapter");
            std::function<void()> answer;
            try {
                answer = lookup(*discovery);
            } catch (const std::exception& e) {
                VLOG(1, "Network adapter look-up failed: " << e.what());
            }
            if (answer) lookups->queue.Call(std::move(answer));
            // The count drops only after the discovery was last used, since EndLookups takes zero
            // to mean that no thread needs it any more.
            std::lock_guard<std::mutex> lock(lookups->mutex);
            --lookups->running;
            lookups->ended.notify_all();
        }).detach();
        return true;
    } catch (const std::system_error& e) {
        VLOG(1, "Cannot start a network adapter look-up: " << e.what());
        std::lock_guard<std::mutex> lock(lookups->mutex);
        --lookups->running;
        return false;
    }
}

void CNetworkAdapterModule::EndLookups() {
    std::shared_ptr<SLookups> lookups = std::move(m_Lookups);
    m_Lookups.reset();
    m_RouteHost.clear();
    m_Route.clear();
    // Answers still under way will be discarded, so nothing else would clear these flags, and a
    // later Start would find its look-ups blocked.
    m_RouteRunning = m_RouteAgain = m_DescribeRunning = false;
    m_DescribeNext.clear();
    m_DescribedIface.clear();
    m_FullOf.clear();
    m_Full = SNetworkAdapterInfo{};
    m_FullPending = false;
    if (!lookups) return;
    // Halted before the wait, so an answer finished in the meantime is not delivered to a module
    // that is stopping.
    lookups->queue.Halt();
    // Bounded: a name look-up hanging on a dead name server must not hold up the agent's exit
    // (the system's discovery outlives the module; a test's waits for its answers).
    std::unique_lock<std::mutex> lock(lookups->mutex);
    // The wait releases the mutex, which the threads need to count themselves out. After two
    // seconds the module goes on regardless; a thread still running holds its own reference to the
    // shared state.
    lookups->ended.wait_for(lock, std::chrono::seconds(2), [&] { return lookups->running == 0; });
}

void CNetworkAdapterModule::ProcessBandwidthSettings() {
    // Every update plans the next switch anew, so a window turned off or an adapter left behind
    // leaves no old timer running.
    m_BandwidthChangeTimer.Unregister();
    SAdapterSettings& settings = m_RoutingAdapterSettings;
    if (!settings.useFastestSpeed) return;
    const time_t now = platform::UnixNow();
    time_t from = CalculateTime(settings.fastFromTime, now);
    time_t to = CalculateTime(settings.fastToTime, now);
    // Take a window from 22:00 to 06:00. At 02:00 the start moves back to yesterday 22:00, so the
    // window is in force until 06:00. At 12:00 or 23:00 the end moves to tomorrow 06:00: at noon
    // the start is still ten hours away, at 23:00 the window is open. Equal times give an empty
    // window.
    if (to < from) {
        // The window crosses midnight: before today's end it began yesterday.
        if (now < to) from = CalculateTime(settings.fastFromTime, now - 86400);
        else to = CalculateTime(settings.fastToTime, now + 86400);
    }
    double delay;
    if (now < from) {
        // The margin is added so that the wake-up falls beyond the edge and the comparison then
        // comes out on the new side.
        delay = double(from - now) + kWindowMargin;
    } else if (now < to) {
        // Replaces the adapter's own speed for the length of the window. Outside it the value
        // copied from the configuration stands, so nothing has to be restored.
        settings.uploadSpeed = m_Configuration->max_allowed_upload_speed;
        delay = double(to - now) + kWindowMargin;
    } else {
        // Today's window is over. The start is worked out from tomorrow's date instead of adding a
        // day to `from`, which keeps the local hour right across a clock change.
        delay = double(CalculateTime(settings.fastFromTime, now + 86400) - now) + kWindowMargin;
    }
    m_BandwidthChangeTimer.RegisterAsTimer(delay, 0);
}

// --- Announcements ----------------------------------------------------------------------------

void CNetworkAdapterModule::NotifyAdapterSettingsChanged(const SAdapterSettings& old) {
    VLOG(4, "Notify network adapter settings");
    // A copy, so all clients get the same pair even if one of them causes another update while
    // being told.
    const SAdapterSettings current = m_RoutingAdapterSettings;
    ForEachClient([&](CNetworkAdapterServiceClient* client) { client->NetworkAdapterSettingsChanged(old, current); });
}

void CNetworkAdapterModule::NotifyRoutingNetworkAdapter(bool ask) {
    // The question itself tells the user about the limited mode, so this counts as having
    // announced it.
    if (ask) m_BackupModeNotified = m_RoutingAdapterSettings.mode;
    VLOG(4, "Notify routing adapter " << m_RoutingAdapterInfo.iface);
    NotificationManager().NotifyAgentEvent(events::kRoutingNetworkAdapter,
                                           {{events::kInterface, m_RoutingAdapterInfo.iface},
                                            {events::kUniqueId, m_RoutingAdapterInfo.uniqueId},
                                            {events::kDescription, m_RoutingAdapterInfo.description},
                                            {events::kLimitBackup, BackupMode() != kModeFull ? "1" : "0"},
                                            {events::kAskAllowBackup, ask ? "1" : "0"}});
}

void CNetworkAdapterModule::NotifyBackupModeChanged() {
    const int32_t mode = m_RoutingAdapterSettings.mode;
    // Speed or window changes also lead here; the user sees a message only when the mode differs
    // from the last one announced.
    if (mode == m_BackupModeNotified) return;
    m_BackupModeNotified = mode;
    std::string text;
    switch (mode) {
        case kModeNone:
            text = GetLocalizedString("Backup.ModeDisabled", "Current network connection will not be used");
            break;
        case kModeLimited:
            text = GetLocalizedString("Backup.ModeLimited", "Backup Suspended. Not supported on current connection");
            break;
        case kModeFull:
            text = m_Configuration && !m_Configuration->backup_enabled
                       ? GetLocalizedString("Backup.ModeUnlimitedSync", "Sync Resuming")
                       : GetLocalizedString("Backup.ModeUnlimited", "Backup Resuming");
            break;
        default: break;
    }
    NotificationManager().NotifyAgentEvent(
        events::kShowMessage, {{events::kTitle, "Quillfen"},
                               {events::kText, text},
                               {events::kUrlText, GetLocalizedString("Backup.OpenSettings", "Open settings")},
                               {events::kUrlLink, "notification:open_preferences/Bandwidth"}});
}

// --- Callbacks --------------------------------------------------------------------------------

void CNetworkAdapterModule::ConfigurationNetworkAdapterSettingChanged() {
    if (m_Enabled) UpdateRoutingAdapter();
}

void CNetworkAdapterModule::ConfigurationUserInfoChanged() {
    // Tries again after a start that failed; a module already running is left as it is.
    if (!m_Enabled && m_Configuration) Start();
}

void CNetworkAdapterModule::OnReportStatus() {
    // Repeats the current state for whoever asked, without putting the cellular question again.
    if (m_Enabled) NotifyRoutingNetworkAdapter(false);
}

void CNetworkAdapterModule::OnAgentEvent(const std::string& name, const std::map<std::string, std::string>& parameters) {
    if (name != "routing_backup_allowed") return;
    auto allow = parameters.find("allow");
    // A missing parameter, or one other than "1", counts as no.
    m_AcceptBackup = allow != parameters.end() && allow->second == "1";
    // Reads the stored mode again. After a yes on a cellular link held at limited, full mode is no
    // longer reduced, so the change from limited to full is announced to the clients and the user.
    UpdateRoutingAdapter();
}

void CNetworkAdapterModule::OnLoginRequest(const TStringMap&, TStringMap&, TStringMap& agent) {
    agent["backup_mode"] = BackupModeString();
}

void CNetworkAdapterModule::OnRequestClientConfiguration(TStringMap& configuration) {
    configuration["backup_mode"] = BackupModeString();
}

void CNetworkAdapterModule::InternalDump(CInternalDump& dump) {
    dump.Dump("m_Enabled", m_Enabled);
    dump.Dump("m_RoutingAdapterInfo", SInfoDump{m_RoutingAdapterInfo});
    dump.Dump("m_RoutingAdapterSettings", SSettingsDump{m_RoutingAdapterSettings});
    dump.Dump("m_AcceptBackup", m_AcceptBackup);
    dump.Dump("m_BackupModeNotified", m_BackupModeNotified);
    dump.Dump("m_CheckRoutingAdapterTimer", m_CheckRoutingAdapterTimer.IsRegistered());
    dump.Dump("m_BandwidthChangeTimer", m_BandwidthChangeTimer.IsRegistered());
}

}  // namespace velko
