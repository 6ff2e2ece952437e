#pragma once
// The network adapter module: finds the adapter that carries (or should carry) the connection to
// the service, applies the user's settings for it (backup mode, upload speed, the full-speed
// window) and answers the network adapter service from them. It checks at start, every 300 s,
// on every kernel notice of a link, address or route change (and once more 3 s after it), when
// the adapters' settings change and when the user answers the cellular question. A connection
// that runs through another interface than the route to the service is reconnected once per
// pair of interfaces; a cellular adapter in full mode is limited until the user allows backup.
//
// Threads: everything on the loop that called Initialize (the agent's main loop). The session's
// reconnect and the clients' notice are posted to the session's queue, so no client runs inside
// a check.
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Agent/shell/services/ModuleServices.h"
#include "Agent/shell/services/ProtocolModule.h"
#include "Agent/shell/services/Session.h"
#include "common/base/RefCounted.h"
#include "common/config/Configuration.h"
#include "common/config/ConfigurationNotifications.h"
#include "common/runtime/RunLoop.h"
#include "common/system/NetworkAdapters.h"

namespace velko {

// What the module asks of the system; tests give their own.
class INetworkAdapterDiscovery {
public:
    virtual ~INetworkAdapterDiscovery() = default;
    virtual std::vector<std::string> RoutingAdapter(const std::string& host) = 0;
    virtual std::string AdapterWithIp(uint32_t address) = 0;
    virtual SNetworkAdapterInfo Describe(const std::string& iface) = 0;
};

class CNetworkAdapterModule final : public CProtocolModule,
                                    public CNetworkAdapterService,
                                    public CConfigurationClient,
                                    public CBasicProtocolClient,
                                    public CNotificationClient,
                                    public CTarget {
public:
    static constexpr double kCheckInterval = 300.0;
    static constexpr double kFollowUpDelay = 3.0;
    // After the end (or start) of the full-speed window, so the check lands inside the new half.
    static constexpr double kWindowMargin = 5.0;

    CNetworkAdapterModule();
    ~CNetworkAdapterModule();

    // Not owned; outlives the module. Null restores the system's discovery.
    void SetDiscovery(INetworkAdapterDiscovery* discovery);

    bool Initialize(CConfiguration* configuration, ISession* session) override;
    void Halt() override;
    void InternalDump(CInternalDump& dump) override;

    // CNetworkAdapterService
    bool CanConnect() override;
    bool CanUploadThumbnails() override;
    int32_t BackupMode() override;
    const SNetworkAdapterInfo& RoutingAdapterInfo() override { return m_RoutingAdapterInfo; }
    const SAdapterSettings& RoutingAdapterSettings() override { return m_RoutingAdapterSettings; }

    // CConfigurationClient
    void ConfigurationNetworkAdapterSettingChanged() override;
    void ConfigurationUserInfoChanged() override;
    // CNotificationClient
    void OnReportStatus() override;
    void OnAgentEvent(const std::string& name, const std::map<std::string, std::string>& parameters) override;
    // CBasicProtocolClient
    void OnLoginRequest(const TStringMap& token, TStringMap& account, TStringMap& agent) override;
    void OnRequestClientConfiguration(TStringMap& configuration) override;

    // A link, address or route changed: check now and once more shortly after.
    void OnNetworkChanged();
    // True when the adapter's settings changed and were announced.
    bool UpdateRoutingAdapter();

    bool Enabled() const { return m_Enabled; }

private:
    bool Start();
    void Stop();
    void OnCheckTimer(CTimer*);
    void OnBandwidthTimer(CTimer*);
    void OnNetlinkReadable();
    void ProcessBandwidthSettings();
    void NotifyAdapterSettingsChanged(const SAdapterSettings& old);
    void NotifyRoutingNetworkAdapter(bool ask);
    void NotifyBackupModeChanged();
    void ResetRoutingAdapter();

    CConfiguration* m_Configuration = nullptr;
    ISession* m_Session = nullptr;
    INetworkAdapterDiscovery* m_Discovery;
    SNetworkAdapterInfo m_RoutingAdapterInfo;
    SAdapterSettings m_RoutingAdapterSettings;
    bool m_AcceptBackup = false;
    int32_t m_BackupModeNotified = 0;
    std::string m_LastRoutedIface;
    std::string m_LastExpectedIface;
    CTimer m_CheckRoutingAdapterTimer;
    CTimer m_BandwidthChangeTimer;
    int m_NetlinkFd = -1;
    platform::CEventLoop* m_NetlinkLoop = nullptr;
    platform::CEventLoop::Id m_NetlinkSource = 0;
    bool m_Registered = false;
    bool m_Enabled = false;
    // Calls posted to the session's queue run only while the module lives.
    std::shared_ptr<int> m_Alive = std::make_shared<int>(0);
};

}  // namespace velko
