#include "Agent/modules/NetworkAdapterModule.h"

#include <linux/netlink.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <utility>

#include "Agent/shell/http/NetlinkReachability.h"
#include "common/base/Logger.h"
#include "common/data/InternalDump.h"
#include "common/system/SystemInfo.h"
#include "platform/clock/Clock.h"

namespace velko {

namespace {

class CSystemDiscovery final : public INetworkAdapterDiscovery {
public:
    std::vector<std::string> RoutingAdapter(const std::string& host) override {
        return system::CNetworkAdapter::GetRoutingNetworkAdapter(host);
    }
    std::string AdapterWithIp(uint32_t address) override { return system::CNetworkAdapter::GetNetworkAdapterWithIp(address); }
    SNetworkAdapterInfo Describe(const std::string& iface) override { return system::CNetworkAdapter::GetNetworkAdapter(iface); }
};

CSystemDiscovery g_SystemDiscovery;

// The server setting may carry a port; the route is the host's.
std::string ServerHost(const std::string& server) {
    const size_t colon = server.find(':');
    if (colon != std::string::npos && server.find(':', colon + 1) == std::string::npos) return server.substr(0, colon);
    return server;
}

// The local date of `day` at the hour and minute of secondsAfterMidnight (seconds 0).
time_t CalculateTime(int32_t secondsAfterMidnight, time_t day) {
    tm local {};
    localtime_r(&day, &local);
    local.tm_hour = (secondsAfterMidnight / 3600) % 24;
    local.tm_min = (secondsAfterMidnight / 60) % 60;
    local.tm_sec = 0;
    local.tm_isdst = -1;
    return mktime(&local);
}

const char* Bit(bool value) { return value ? "1" : "0"; }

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

}  // namespace

CNetworkAdapterModule::CNetworkAdapterModule()
    : CProtocolModule("NetworkAdapter Module"),
      m_Discovery(&g_SystemDiscovery),
      m_CheckRoutingAdapterTimer(this, &CNetworkAdapterModule::OnCheckTimer),
      m_BandwidthChangeTimer(this, &CNetworkAdapterModule::OnBandwidthTimer) {}

CNetworkAdapterModule::~CNetworkAdapterModule() {
    Halt();
    if (m_NetlinkFd >= 0) close(m_NetlinkFd);
}

void CNetworkAdapterModule::SetDiscovery(INetworkAdapterDiscovery* discovery) {
    m_Discovery = discovery ? discovery : &g_SystemDiscovery;
}

bool CNetworkAdapterModule::Initialize(CConfiguration* configuration, ISession* session) {
    m_Configuration = configuration;
    m_Session = session;
    m_AcceptBackup = false;
    if (m_Configuration) m_Configuration->AddClient(this);
    CAgentService<CNetworkAdapterService>::s_Instance = this;
    return Start();
}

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
        m_NetlinkLoop = loop;
    }
    m_CheckRoutingAdapterTimer.RegisterAsTimer(0, kCheckInterval);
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
    if (m_NetlinkSource && m_NetlinkLoop) m_NetlinkLoop->RemoveFd(m_NetlinkSource);
    m_NetlinkSource = 0;
    m_NetlinkLoop = nullptr;
    if (m_NetlinkFd >= 0) close(m_NetlinkFd);
    m_NetlinkFd = -1;
    m_CheckRoutingAdapterTimer.Unregister();
    m_BandwidthChangeTimer.Unregister();
    m_RoutingAdapterInfo = SNetworkAdapterInfo{};
    VLOG(4, "NetworkAdapterModule stopped");
    m_Enabled = false;
}

void CNetworkAdapterModule::Halt() {
    if (!m_Configuration) return;
    if (m_Enabled) Stop();
    // A start that failed half-way may still hold its registrations.
    if (m_Registered) {
        NotificationManager().RemoveClient(this);
        if (m_Session) m_Session->RemoveClient(this);
        m_Registered = false;
    }
    m_Configuration->RemoveClient(this);
    if (CAgentService<CNetworkAdapterService>::s_Instance == this)
        CAgentService<CNetworkAdapterService>::s_Instance = nullptr;
    m_Configuration = nullptr;
    m_Session = nullptr;
}

// --- The service ------------------------------------------------------------------------------

bool CNetworkAdapterModule::CanConnect() {
    if (!m_Enabled) return true;
    UpdateRoutingAdapter();
    const int32_t mode = m_RoutingAdapterSettings.mode;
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

void CNetworkAdapterModule::ResetRoutingAdapter() {
    m_RoutingAdapterInfo = SNetworkAdapterInfo{};
    m_RoutingAdapterSettings.mode = kModeFull;
    m_RoutingAdapterSettings.uploadSpeed = -1;
    m_RoutingAdapterSettings.backupInRoaming = false;
    m_RoutingAdapterSettings.useFastestSpeed = false;
    m_AcceptBackup = false;
}

bool CNetworkAdapterModule::UpdateRoutingAdapter() {
    if (!m_Configuration) return false;
    const std::vector<std::string> expected = m_Discovery->RoutingAdapter(ServerHost(m_Configuration->server));

    std::string routed;
    uint32_t address = 0;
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
        if ((haveAddress && routed.empty()) || (!routed.empty() && !listed)) {
            if (routed == m_LastRoutedIface && expected.back() == m_LastExpectedIface) {
                VLOG(3, "Detected repeated routing interface difference [" << m_LastExpectedIface << "/"
                                                                           << m_LastRoutedIface << "]; ignore");
            } else {
                m_LastRoutedIface = routed;
                m_LastExpectedIface = expected.back();
                if (ISession* session = m_Session) session->Post([session] { session->Reconnect(); });
                return false;
            }
        }
        if (routed.empty()) routed = expected.back();
    }

    if (routed.empty()) {
        ResetRoutingAdapter();
        return false;
    }

    const SAdapterSettings old = m_RoutingAdapterSettings;
    if (routed != m_RoutingAdapterInfo.iface) {
        VLOG(4, "Network adapter changed: " << routed);
        SNetworkAdapterInfo info = m_Discovery->Describe(routed);
        if (info.uniqueId.empty()) {
            // Nothing describes it (it vanished between the route and the look-up): as if there
            // were no route, so the connection is not held back by the settings Start set, and
            // the next check tries again.
            VLOG(3, "Cannot describe network adapter " << routed);
            ResetRoutingAdapter();
            return false;
        }
        m_RoutingAdapterInfo = std::move(info);
        m_AcceptBackup = false;
    }

    const auto& adapters = m_Configuration->m_NetworkAdapters;
    auto entry = adapters.find(m_RoutingAdapterInfo.uniqueId);
    if (entry == adapters.end()) entry = adapters.find(routed);
    if (entry != adapters.end()) {
        m_RoutingAdapterSettings = entry->second;
    } else {
        m_RoutingAdapterSettings = SAdapterSettings{};
        m_RoutingAdapterSettings.uniqueId = m_RoutingAdapterInfo.uniqueId;
        m_RoutingAdapterSettings.mode = m_RoutingAdapterInfo.defaultMode;
    }

    bool ask = false, forced = false;
    if (m_RoutingAdapterInfo.cellular) {
        if (m_RoutingAdapterSettings.mode == kModeFull && !m_RoutingAdapterSettings.dontAsk && !m_AcceptBackup) {
            m_RoutingAdapterSettings.mode = kModeLimited;
            ask = forced = true;
        }
        m_RoutingAdapterSettings.useFastestSpeed = false;
    }

    ProcessBandwidthSettings();

    const SAdapterSettings& now = m_RoutingAdapterSettings;
    if (!forced && now.mode == old.mode && now.uploadSpeed == old.uploadSpeed &&
        now.backupInRoaming == old.backupInRoaming && now.useFastestSpeed == old.useFastestSpeed &&
        (!now.useFastestSpeed || (now.fastFromTime == old.fastFromTime && now.fastToTime == old.fastToTime)))
        return false;

    VLOG(4, "Network adapter settings changed:"
                << " mode " << old.mode << "=>" << now.mode << " speed " << old.uploadSpeed << "=>" << now.uploadSpeed
                << " bir " << Bit(old.backupInRoaming) << "=>" << Bit(now.backupInRoaming) << " use fastest speed "
                << Bit(old.useFastestSpeed) << " => " << Bit(now.useFastestSpeed) << " from time " << old.fastFromTime
                << " => " << now.fastFromTime << " to time " << old.fastToTime << " => " << now.fastToTime);
    if (m_Session)
        m_Session->Post([this, alive = std::weak_ptr<int>(m_Alive), old] {
            if (alive.lock()) NotifyAdapterSettingsChanged(old);
        });
    NotifyRoutingNetworkAdapter(ask);
    if (!ask) NotifyBackupModeChanged();
    return true;
}

void CNetworkAdapterModule::ProcessBandwidthSettings() {
    m_BandwidthChangeTimer.Unregister();
    SAdapterSettings& settings = m_RoutingAdapterSettings;
    if (!settings.useFastestSpeed) return;
    const time_t now = platform::UnixNow();
    time_t from = CalculateTime(settings.fastFromTime, now);
    time_t to = CalculateTime(settings.fastToTime, now);
    if (to < from) {
        // The window crosses midnight: before today's end it began yesterday.
        if (now < to) from = CalculateTime(settings.fastFromTime, now - 86400);
        else to = CalculateTime(settings.fastToTime, now + 86400);
    }
    double delay;
    if (now < from) {
        delay = double(from - now) + kWindowMargin;
    } else if (now < to) {
        settings.uploadSpeed = m_Configuration->max_allowed_upload_speed;
        delay = double(to - now) + kWindowMargin;
    } else {
        delay = double(CalculateTime(settings.fastFromTime, now + 86400) - now) + kWindowMargin;
    }
    m_BandwidthChangeTimer.RegisterAsTimer(delay, 0);
}

// --- Announcements ----------------------------------------------------------------------------

void CNetworkAdapterModule::NotifyAdapterSettingsChanged(const SAdapterSettings& old) {
    VLOG(4, "Notify network adapter settings");
    const SAdapterSettings current = m_RoutingAdapterSettings;
    ForEachClient([&](CNetworkAdapterServiceClient* client) { client->NetworkAdapterSettingsChanged(old, current); });
}

void CNetworkAdapterModule::NotifyRoutingNetworkAdapter(bool ask) {
    if (ask) m_BackupModeNotified = m_RoutingAdapterSettings.mode;
    VLOG(4, "Notify routing adapter " << m_RoutingAdapterInfo.iface);
    NotificationManager().NotifyAgentEvent("routing_network_adapter",
                                           {{"interface", m_RoutingAdapterInfo.iface},
                                            {"unique-id", m_RoutingAdapterInfo.uniqueId},
                                            {"description", m_RoutingAdapterInfo.description},
                                            {"limit-backup", BackupMode() != kModeFull ? "1" : "0"},
                                            {"ask-allow-backup", ask ? "1" : "0"}});
}

void CNetworkAdapterModule::NotifyBackupModeChanged() {
    const int32_t mode = m_RoutingAdapterSettings.mode;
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
    NotificationManager().NotifyAgentEvent("show_message",
                                           {{"title", "Quillfen"},
                                            {"text", text},
                                            {"url-text", GetLocalizedString("Backup.OpenSettings", "Open settings")},
                                            {"url-link", "notification:open_preferences/Bandwidth"}});
}

// --- Callbacks --------------------------------------------------------------------------------

void CNetworkAdapterModule::ConfigurationNetworkAdapterSettingChanged() {
    if (m_Enabled) UpdateRoutingAdapter();
}

void CNetworkAdapterModule::ConfigurationUserInfoChanged() {
    if (!m_Enabled && m_Configuration) Start();
}

void CNetworkAdapterModule::OnReportStatus() {
    if (m_Enabled) NotifyRoutingNetworkAdapter(false);
}

void CNetworkAdapterModule::OnAgentEvent(const std::string& name, const std::map<std::string, std::string>& parameters) {
    if (name != "routing_backup_allowed") return;
    auto allow = parameters.find("allow");
    m_AcceptBackup = allow != parameters.end() && allow->second == "1";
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
