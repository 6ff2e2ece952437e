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
// a check. What may block runs on a short-lived thread of its own and answers on that loop: the
// route to the service (a name look-up of its host) and the adapter's full description
// (NetworkManager over the system bus, up to a second). A check meanwhile uses the last route
// known, and the quick description (sysfs and udev) of an adapter seen for the first time;
// an answer that differs runs the check again.
#include <cstdint>
#include <functional>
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

// What the module asks of the system; tests give their own. RoutingAdapter and Describe may
// block and are called off the loop (on any thread, one call at a time) when the module runs its
// look-ups there; the others are called on the loop and must not block.
class INetworkAdapterDiscovery {
public:
    virtual ~INetworkAdapterDiscovery() = default;
    virtual std::vector<std::string> RoutingAdapter(const std::string& host) = 0;
    virtual std::string AdapterWithIp(uint32_t address) = 0;
    virtual SNetworkAdapterInfo Describe(const std::string& iface) = 0;
    // What can be told without waiting for another process; Describe itself by default.
    virtual SNetworkAdapterInfo DescribeQuickly(const std::string& iface) { return Describe(iface); }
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

    // Not owned; outlives the module. Null restores the system's discovery. A discovery of the
    // caller's answers on the loop, unless SetLookupsOffLoop(true) follows.
    void SetDiscovery(INetworkAdapterDiscovery* discovery);
    // Whether RoutingAdapter and Describe run on a thread of their own (the system's discovery)
    // or on the loop, at once.
    void SetLookupsOffLoop(bool offLoop);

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
    // The route to host: at once on the loop, or the last answer of the off-loop look-up (none
    // yet: no route), starting another.
    std::vector<std::string> RouteTo(const std::string& host);
    // The adapter behind iface: at once on the loop, or its quick description while the full
    // one is asked for off the loop.
    SNetworkAdapterInfo DescribeAdapter(const std::string& iface);
    void StartRouteLookup(const std::string& host);
    void StartDescribe(const std::string& iface);
    void OnRouteAnswer(const std::string& host, const std::vector<std::string>& route);
    void OnDescribeAnswer(const std::string& iface, const SNetworkAdapterInfo& info);
    // Runs lookup(discovery) on a new thread; what it returns runs on the loop, while the module
    // runs. False when no thread could start.
    using Lookup = std::function<std::function<void()>(INetworkAdapterDiscovery&)>;
    bool OffLoop(Lookup lookup);
    void EndLookups();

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

    // The off-loop look-ups (loop thread only, but for what SLookups guards itself).
    struct SLookups;
    bool m_OffLoop = true;
    std::shared_ptr<SLookups> m_Lookups;  // from Start to Stop
    std::string m_RouteHost;  // the host m_Route belongs to
    std::vector<std::string> m_Route;
    bool m_RouteRunning = false;
    bool m_RouteAgain = false;  // a check came while the look-up ran: the answer may be stale
    bool m_DescribeRunning = false;
    std::string m_DescribeNext;  // asked while one ran
    std::string m_DescribedIface;  // the name whose description is in force
    // The last full description answered, the name it was asked for, and whether it still
    // waits to replace the description in force.
    std::string m_FullOf;
    SNetworkAdapterInfo m_Full;
    bool m_FullPending = false;
};

}  // namespace velko
