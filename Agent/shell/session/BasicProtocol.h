#pragma once
// The agent's one logical session with the service, on top of the connection manager: when to
// connect, reconnect or stay disconnected, the login, the pings that keep the session alive,
// dispatch of received messages, the account settings the service sends and the client
// configuration the agent reports, and the connection status the user-facing programs see.
//
// Every state change runs on the main thread. The connection manager calls the
// CConnectionManagerClient operations on its own threads; each of them only posts the matching
// member to the session's call queue on the main loop, where the events run in arrival order.
//
// Test-only time scale: in builds made for tests (VELKO_TEST_HOOKS) the environment variable
// ZMR_SESSION_TIME_SCALE (a factor above 0 and at most 1, read by main) shortens every wait of
// the session (reconnect, login, ping and ping-response timers, the silence allowed before a
// reconnect) by that factor, so end-to-end tests can watch minutes of session behaviour in
// seconds. Log lines keep the unscaled seconds. Other builds ignore the variable.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "common/http/ConnectionMonitor.h"
#include "common/http/HttpClient.h"
#include "Agent/shell/net/ConnectionManager.h"
#include "Agent/shell/services/ModuleServices.h"
#include "Agent/shell/services/Session.h"
#include "Agent/shell/services/SessionClient.h"
#include "Agent/shell/session/MessageDispatcher.h"
#include "Agent/shell/session/SessionInterfaces.h"
#include "Agent/shell/session/StateMachine.h"
#include "common/base/Error.h"
#include "common/base/RefCounted.h"
#include "common/config/Configuration.h"
#include "common/runtime/RunLoop.h"

namespace velko {

class CXmlTree;

// The name of the session notification that reports the login outcome to the modules; its two
// arguments are zero-terminated strings (code and detail, or "ONLINE" and null).
inline constexpr const char* PN_LOGIN_RESULT = "login-result";

class CBasicProtocolBase : public CTarget,
                           public CConnectionManagerClient,
                           public CConfigurationClient,
                           public CNotificationClient,
                           public CNetworkAdapterServiceClient,
                           public CLowDiskSpaceClient,
                           public ISessionControl,
                           public ISession,
                           public CStateMachine<CBasicProtocolBase>,
                           public CRegister<CBasicProtocolBase, CBasicProtocolClient> {
public:
    static constexpr double kInitialPingInterval = 300.0;
    static constexpr double kInitialReconnectBase = 100.0;
    static constexpr double kLoginTimeout = 15.0;
    static constexpr double kMinScaledAnswerWait = 5.0;
    static constexpr double kPingResponseFirstCheck = 120.0;
    static constexpr double kPingResponseInterval = 60.0;
    static constexpr double kPingSilenceAllowed = 60.0;
    static constexpr double kClientConfigurationInterval = 900.0;
    static constexpr int kMaxLoginDelays = 10;
    // Login redirects followed at once before the back-off applies (none in between).
    static constexpr int kMaxRedirectsInARow = 3;

    // The functions the remote wipe uses (tests replace them).
    struct SWipeFunctions {
        std::function<bool(CConfiguration*)> wipe;
        std::function<void()> killAfterWipe;
    };

    CBasicProtocolBase();
    virtual ~CBasicProtocolBase();

    // The notifier must be set before Initialize (main gives the notification manager).
    void SetNotifier(ISessionNotifier* notifier) { m_Notifier = notifier; }
    // False when already initialised (status not 0).
    bool Initialize(CConfiguration* configuration, CConnectionManager* connectionManager);
    bool Initialize(CConfiguration* configuration, ISessionTransport* transport);

    void Connect() override;
    void Reconnect() override;
    void Disconnect() override;
    void Pause(bool pause) override;
    void Halt();

    void SetReconnectTimeout(double seconds);
    void SetConnectionFailedReconnectTimeout();
    void SetConnectionStatus(EConnectionStatus status);
    EConnectionStatus ConnectionStatus() const { return m_Status; }
    int SessionStatus() const override { return m_Status; }
    long ConnectionStatusTime() const { return m_StatusTime; }
    unsigned NextMessageId() override { return ++m_MessageId; }
    // Ids of chunked uploads, counted apart from the message ids; the first is 1.
    unsigned NextUploadId() override { return ++m_UploadId; }
    bool CanLogin();
    bool CanConnect();
    int GetLocalAddress(uint32_t& address) override;
    // Posting from the connection manager's threads and from the modules.
    void Post(std::function<void()> fn) override;

    void SetHardwareChangeApproved(bool approved) { m_HardwareChangeApproved = approved; }
    bool HardwareChangeApproved() const { return m_HardwareChangeApproved; }
    bool WipeDone() const { return m_WipeDone; }
    void SetWipeFunctions(SWipeFunctions functions) { m_WipeFunctions = std::move(functions); }
    // The test-only factor of every session wait (1 in production).
    void SetTimeScale(double scale) { m_TimeScale = scale > 0 && scale <= 1 ? scale : 1.0; }
    // The build date the login reports (main gives the start-up line's text).
    void SetBuildDate(std::string date) { m_BuildDate = std::move(date); }
    // For tests, before Initialize: the connection monitor reads the network through this factory.
    void SetReachabilitySourceFactory(TReachabilitySourceFactory factory);
    // For tests: the web client trusts this CA file.
    void SetWebCaFile(const std::string& path) { m_WebCaFile = path; }

    // CConnectionManagerClient: posted to the main loop.
    void MessageReceived() override;
    void ConnectionOutputEmpty() override;
    void ConnectionEstablished() override;
    void ConnectionFailed() override;
    void ConnectionError(const TError& error) override;
    void ConnectionClosed() override;

    // CNotificationClient
    void OnAgentEvent(const std::string& name, const std::map<std::string, std::string>& parameters) override;
    void OnReportStatus() override;
    void OnAgentSettingsChanged(unsigned hint) override;
    // CConfigurationClient
    void ConfigurationUserInfoChanged() override;
    void ConfigurationSharedFoldersChanged() override {}
    void ConfigurationCertificateSettingChanged() override;
    // CNetworkAdapterServiceClient, CLowDiskSpaceClient
    void NetworkAdapterSettingsChanged(const SAdapterSettings& old, const SAdapterSettings& now) override;
    void OnDiskSpaceStateChanged(bool low) override;

    // States.
    void StateDisconnected(int event);
    void StateConnecting(int event);
    void StateWaitingReconnect(int event);
    void StateLoggingIn(int event);
    void StateLoggedIn(int event);
    void StateLowDiskSpace(int event);

    // Timers.
    void LoginTimeout(CTimer*);
    void ReconnectTimeout(CTimer*);
    void PingTimeout(CTimer*);
    void PingResponseTimeout(CTimer*);
    void ClientConfigurationTimeout(CTimer*);
    void HandleConnectionNotification(bool reachable);
    void HandleCloseConnection(CMessage& message);

    // Dispatch and sending.
    void DispatchMessages();
    // Hands one received message to its handler. A handler that throws costs that message only:
    // the fault is logged, a request the service waits on is answered with "Internal error", and
    // the next message is handled as usual.
    void DispatchOne(CMessage& message);
    // The main loop's side of MessageReceived and ConnectionOutputEmpty.
    void DispatchPostedMessages();
    void CallOutputEmptyIfOwed();
    bool SendErrorReply(unsigned id, const std::string& text, unsigned flags) override;
    bool SendMessage(unsigned short type, unsigned id, CSmartPtr<CContentProvider*> content, unsigned flags) override;
    bool SendCompressedMessage(unsigned flags, unsigned short type, unsigned id, CSmartPtr<CContentProvider*> content,
                               unsigned long long size) override;
    bool SendMessage(const CMessage& message) override;
    // Queues any payload provider (a streamed or pre-framed message); false when not connected.
    bool SendPayload(const CSmartPtr<CPayloadProvider*>& provider) override { return m_Transport->Send(provider); }
    CSmartPtr<CFileContentProvider*> CreateFileProvider(unsigned flags, unsigned id, const std::string& path,
                                                        bool exclusiveLock);
    CMessageDispatcher& Dispatcher() override { return m_Dispatcher; }
    // ISession's view of the observer list.
    void AddClient(CBasicProtocolClient* client) override { CRegister::AddClient(client); }
    void RemoveClient(CBasicProtocolClient* client) override { CRegister::RemoveClient(client); }

    // Login.
    bool SendLoginRequest();
    void HandleLoginToken(CMessage& message);
    bool SendLoginResponse(const TStringMap& tokenParameters);
    void HandleLoginResponse(CMessage& reply);
    void HandleLoginDelay(CMessage& message);
    bool HandleRedirect(const std::string& code, const std::string& detail);
    void FireNotification(const char* name, const void* first, const void* second) override;
    // The login document (also for tests).
    static std::string WriteLoginXml(const TStringMap& account, const TStringMap& agent,
                                     const std::string& eulaVersion);
    static std::string PassHash(const std::string& key, const std::string& token);

    // Pings.
    void StartPinging();
    void StopPinging();
    void SendPingRequest();
    void HandlePingResponse(CMessage& message);
    void SetPingTime(unsigned seconds);
    void SetPingAttribute(const std::string& name, const std::string& value, bool soon = false) override;
    const TStringMap& PingAttributes() const { return m_PingAttributes; }
    double PingInterval() const { return m_PingInterval; }
    static std::string PingPayload(const std::string& rcid, const TStringMap& attributes);

    // Account settings and client configuration.
    void HandleNotifyCommConfig(CMessage& message);
    void HandleNotifyAccountSettings(CMessage& message);
    void HandleNotifyConfiguration(CMessage& message);
    static TStringMap ParseAccountSettings(const std::string& xml);
    static void ParseGroup(const CXmlTree& element, const std::string& prefix, TStringMap& map);
    void ProcessAccountSettings(const TStringMap& settings);
    void RequestSendClientConfiguration(bool onlyIfChanged);
    void DelayedRequestSendClientConfiguration(double seconds) override;
    void OnRequestClientConfiguration(TStringMap& configuration);
    void SendClientConfiguration(const TStringMap& configuration, bool onlyIfChanged);
    void HandleNotifyConfigurationResponse(CMessage& reply);
    static std::string ClientConfigurationXml(const TStringMap& configuration);
    const TStringMap& LastSentClientConfiguration() const { return m_LastClientConfiguration; }

    // Speed limits and immediate backup.
    void SetUploadAndDownloadSpeed();
    void SetUploadAndDownloadSpeed(int upload, int download);
    void SendImmediateBackupMessage(const std::string& path);

    // For tests.
    bool ReconnectTimerArmed() const { return m_ReconnectTimer.IsRegistered(); }
    bool LoginTimerArmed() const { return m_LoginTimer.IsRegistered(); }
    bool PingTimerArmed() const { return m_PingTimer.IsRegistered(); }
    bool PingResponseTimerArmed() const { return m_PingResponseTimer.IsRegistered(); }
    // The reconnect timer's last requested wait in unscaled seconds, and when it was requested.
    double LastReconnectWait() const { return m_LastReconnectWait; }
    int LoginDelayCount() const { return m_LoginDelayCount; }
    unsigned LoginCount() const { return m_LoginCount; }
    bool LoginErrorSeen() const { return m_LoginError; }
    bool Paused() const { return m_Paused; }
    CConnectionMonitor& ConnectionMonitor() { return *m_ConnectionMonitor; }

private:
    // Connects when credentials and network allow, else waits to retry (with a key) or stays
    // disconnected. A retry restarts the transport before connecting again.
    void ConnectDecision(bool restartTransport = false);
    void PostError(const std::string& tag, const std::string& message);
    void PostAgentEvent(const std::string& name, const std::vector<std::pair<std::string, std::string>>& values);
    void ApplyTransportSettings();
    void RestoreConfiguredServer();
    std::string ConfiguredServer() const;
    double Now() const;
    double Scaled(double seconds) const { return seconds == CTimer::kNever ? seconds : seconds * m_TimeScale; }
    // A wait for the service's answer: the time scale shortens the agent's own intervals, but the
    // service's latency is not scaled with them, so a scaled answer wait keeps a floor that a
    // loaded machine still meets.
    double ScaledAnswerWait(double seconds) const { return std::max(Scaled(seconds), std::min(seconds, kMinScaledAnswerWait)); }
    void ReactToLoginError(const std::string& code, const std::string& detail);
    void ReconnectAfterRedirect();
    void WaitThenReconnect(double seconds);
    void ArmThenWait(double seconds);
    void ReportWipe(bool complete);


    CRunLoop m_Loop;
    CCallQueueForLoop m_Calls;
    // A dispatch is queued or running on the loop.
    std::atomic<bool> m_DispatchPosted{false};
    // The clients' OnOutputEmpty is due, and a queued hop (of its own or a dispatch) will call it.
    std::atomic<bool> m_OutputEmptyOwed{false};
    CConfiguration* m_Configuration = nullptr;
    ISessionTransport* m_Transport = nullptr;
    std::unique_ptr<CConnectionManagerTransport> m_OwnTransport;
    ISessionNotifier* m_Notifier = nullptr;
    CMessageDispatcher m_Dispatcher;
    // Counts the transport's starts: a connection thread's report carries the count it saw, and
    // one from an attempt stopped meanwhile finds a newer count on the loop.
    std::atomic<unsigned> m_TransportStarts{0};
    std::atomic<unsigned> m_MessageId{0};
    std::atomic<unsigned> m_UploadId{0};
    EConnectionStatus m_Status = kConnectionStatusNone;
    long m_StatusTime = 0;
    double m_SeriesStart = -1;  // loop seconds; -1: no series
    int m_LoginDelayCount = 0;
    double m_PingInterval = kInitialPingInterval;
    CTimer m_LoginTimer;
    CTimer m_ReconnectTimer;
    CTimer m_PingTimer;
    CTimer m_PingResponseTimer;
    CTimer m_ClientConfigurationTimer;
    bool m_ClientConfigurationTimerExists = false;
    TStringMap m_PingAttributes;
    TStringMap m_LastClientConfiguration;
    int m_AdapterUpload = -1;
    int m_AdapterDownload = -1;
    std::unique_ptr<CConnectionMonitor> m_ConnectionMonitor;
    long m_AgentStart = 0;
    unsigned m_LoginCount = 1;
    bool m_LoginError = false;
    bool m_WipeDone = false;
    bool m_HardwareChangeApproved = false;
    bool m_Paused = false;
    CCurlHttpClient m_WebClient;
    std::string m_WebCaFile;
    SWipeFunctions m_WipeFunctions;
    std::string m_BuildDate = __DATE__ " " __TIME__;
    double m_TimeScale = 1.0;
    double m_LastReconnectWait = -1;
    // Loop seconds of the last connection error that reconnected at once (-1: none): a second
    // error soon after waits with the back-off instead.
    double m_LastImmediateReconnect = -1;
    // Redirects followed since the last wait or successful login.
    int m_RedirectsInARow = 0;
    bool m_Halting = false;
};

class CBasicProtocol : public CBasicProtocolBase {};

}  // namespace velko
