/*
 * Drives the agent's connection to the service as a state machine: disconnected, connecting,
 * logging in, logged in, waiting to reconnect, low disk space. A state's entry branch sets its
 * status, timers and transport, and its other branch, where there is one, undoes this. The
 * transport's reports are posted to the main loop first, so transitions and the observers' calls
 * they cause run there. The single reconnect timer serves both as the deadline of a running
 * attempt and as the wait before the next one, so the order of a transition and a timer setting
 * matters. Initialize must come first; until then, and after Halt, the status is none and most
 * requests return at once.
 */
#include "Agent/shell/session/BasicProtocol.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <exception>

#include "Agent/shell/session/RemoteWipe.h"
#include "Agent/shell/transport/MessageTypes.h"
#include "common/base/Error.h"
#include "common/base/Logger.h"
#include "common/contract/AgentEvents.h"
#include "common/system/SystemInfo.h"
#include "common/text/LogText.h"

namespace velko {

namespace events = contract::events;

namespace {

const char* const kProductName = "Quillfen";

// A localized text with every "%s" replaced by the argument, at most 511 characters.
std::string LocalizedFormat(const std::string& key, const std::string& fallback, const std::string& argument) {
    std::string text = GetLocalizedString(key, fallback);
    std::string out;
    // Scans the text, not the result, so a "%s" inside the argument is copied as it stands and not
    // replaced again. "adapter %s disabled" with "lo" gives "adapter lo disabled"; a lone '%' is
    // kept.
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 1 < text.size() && text[i + 1] == 's') {
            out += argument;
            ++i;
        } else {
            out += text[i];
        }
    }
    if (out.size() > 511) out.resize(511);
    return out;
}

}  // namespace

CBasicProtocolBase::CBasicProtocolBase()
    : CStateMachine<CBasicProtocolBase>(this),
      m_LoginTimer(this, &CBasicProtocolBase::LoginTimeout),
      m_ReconnectTimer(this, &CBasicProtocolBase::ReconnectTimeout),
      m_PingTimer(this, &CBasicProtocolBase::PingTimeout),
      m_PingResponseTimer(this, &CBasicProtocolBase::PingResponseTimeout),
      m_ClientConfigurationTimer(this, &CBasicProtocolBase::ClientConfigurationTimeout),
      m_ConnectionMonitor(std::make_unique<CConnectionMonitor>()),
      m_AgentStart(long(time(nullptr))) {
    m_WipeFunctions.wipe = [](CConfiguration* configuration) { return Wipe(configuration); };
    m_WipeFunctions.killAfterWipe = [] { KillAfterWipe(); };
}

// Halt returns at once for a session that was not initialised or is already halted, so the web
// client, the monitor and the timers are stopped here in any case: the timers call members of this
// object and must not fire once it is gone.
CBasicProtocolBase::~CBasicProtocolBase() {
    Halt();
    m_WebClient.Halt();
    m_ConnectionMonitor->Halt();
    m_LoginTimer.Unregister();
    m_ReconnectTimer.Unregister();
    m_PingTimer.Unregister();
    m_PingResponseTimer.Unregister();
    m_ClientConfigurationTimer.Unregister();
    Terminate();
}

void CBasicProtocolBase::SetReachabilitySourceFactory(TReachabilitySourceFactory factory) {
    // Only before Initialize, which starts the monitor on the loop with this session as its
    // listener. A monitor swapped in later would be neither started nor told the host name, so a
    // late call is ignored.
    if (m_Status != kConnectionStatusNone) return;
    m_ConnectionMonitor = std::make_unique<CConnectionMonitor>(std::move(factory));
}

double CBasicProtocolBase::Now() const { return m_Loop.Now(); }

// --- Set-up and tear-down ---------------------------------------------------------------------

bool CBasicProtocolBase::Initialize(CConfiguration* configuration, CConnectionManager* connectionManager) {
    // Checked here as well as in the other Initialize, because the next line would destroy the
    // transport that a running session still uses through m_Transport.
    if (m_Status != kConnectionStatusNone) return false;
    m_OwnTransport = std::make_unique<CConnectionManagerTransport>(connectionManager);
    return Initialize(configuration, m_OwnTransport.get());
}

// The caller keeps ownership of the transport, which must outlive the session's use of it. False
// when already initialised; nothing is changed then.
bool CBasicProtocolBase::Initialize(CConfiguration* configuration, ISessionTransport* transport) {
    if (m_Status != kConnectionStatusNone) return false;
    m_Configuration = configuration;
    m_Transport = transport;
    // With -1 in both, the first adapter change that carries any other upload speed counts as new
    // and is applied.
    m_AdapterUpload = -1;
    m_AdapterDownload = -1;
    m_Loop = Loop ? Loop : CRunLoop::Current();
    m_Calls.Initialize(m_Loop);

    m_Configuration->AddClient(this);
    if (m_Notifier) m_Notifier->AddClient(this);
    // The services must be published by now for their changes to reach the session. One published
    // later is still asked when connecting, since the instance is looked up again there, but it
    // does not have the session as a client.
    if (auto* adapters = CAgentService<CNetworkAdapterService>::s_Instance) adapters->AddClient(this);
    if (auto* disk = CAgentService<CLowDiskSpaceService>::s_Instance) disk->AddClient(this);

    m_WebClient.Initialize(m_Loop);
    if (!m_WebCaFile.empty()) m_WebClient.SetCaFile(m_WebCaFile);
    // The proxy settings are read from the configuration whenever the client asks, so a change
    // there needs no new set-up here.
    m_WebClient.SetProxyProvider([this](const std::string&) { return m_Configuration->ProxySettings(); });

    // Entering the state uses the transport, the configuration and the notifier, so all three must
    // be set by now. It also moves the status away from none, which makes a second Initialize
    // fail.
    Transition(&CBasicProtocolBase::StateDisconnected);

    m_ConnectionMonitor->Initialize(m_Loop, this, static_cast<CConnectionMonitor::Member>(
                                                      &CBasicProtocolBase::HandleConnectionNotification));
    m_ConnectionMonitor->SetMonitoringHostName(ConfiguredServer());
    m_LoginError = false;

    ApplyTransportSettings();

    m_WipeDone = false;
    m_HardwareChangeApproved = false;
    m_Paused = false;
    return true;
}

void CBasicProtocolBase::Halt() {
    // m_Halting stops a second Halt that an observer might call while Disconnect below tells it
    // about the end of the session.
    if (m_Status == kConnectionStatusNone || m_Halting) return;
    m_Halting = true;
    // The monitor goes first, so that a reachability change cannot start a new wait or attempt
    // while the session is being taken down. Disconnect follows while the configuration and the
    // notifier are still joined, so that observers and desktop programs hear of it.
    m_ConnectionMonitor->Halt();
    Disconnect();
    m_Configuration->RemoveClient(this);
    if (m_Notifier) m_Notifier->RemoveClient(this);
    if (auto* adapters = CAgentService<CNetworkAdapterService>::s_Instance) adapters->RemoveClient(this);
    if (auto* disk = CAgentService<CLowDiskSpaceService>::s_Instance) disk->RemoveClient(this);
    m_Calls.Halt();
    m_WebClient.Halt();
    m_Status = kConnectionStatusNone;  // not posted
    m_Halting = false;
}

std::string CBasicProtocolBase::ConfiguredServer() const { return m_Configuration->Copy(&CConfiguration::server); }

void CBasicProtocolBase::ApplyTransportSettings() {
    if (!m_Transport) return;
    // A size of 0 or less leaves the transport's own chunk size in force.
    if (m_Configuration->tcp_chunk_size > 0) m_Transport->SetBaseChunkSize(uint32_t(m_Configuration->tcp_chunk_size));
    m_Transport->SetInboundLogging(m_Configuration->inbound_traffic != 0);
}

// The monitor and the transport are set together: if they named different hosts, the reachability
// of one would steer the connecting to the other.
void CBasicProtocolBase::RestoreConfiguredServer() {
    std::string server = ConfiguredServer();
    m_ConnectionMonitor->SetMonitoringHostName(server);
    m_Transport->SetServerName(server);
}

void CBasicProtocolBase::PostError(const std::string& tag, const std::string& message) {
    if (m_Notifier) m_Notifier->NotifyConnectionError(tag, message);
}

void CBasicProtocolBase::PostAgentEvent(const std::string& name,
                                        const std::vector<std::pair<std::string, std::string>>& values) {
    if (m_Notifier) m_Notifier->NotifyAgentEvent(name, values);
}

// --- Status and decisions ---------------------------------------------------------------------

void CBasicProtocolBase::SetConnectionStatus(EConnectionStatus status) {
    // Entering a state again with the same status posts nothing and keeps the time, so
    // m_StatusTime tells since when the status has held.
    if (status == m_Status) return;
    m_Status = status;
    m_StatusTime = long(time(nullptr));
    if (m_Notifier) m_Notifier->NotifyConnectionStatusChanged(status, m_StatusTime);
}

void CBasicProtocolBase::OnReportStatus() {
    // Repeats the current status with the time it began, not the time of the question.
    if (m_Notifier && m_Status != kConnectionStatusNone) m_Notifier->NotifyConnectionStatusChanged(m_Status, m_StatusTime);
}

// Uses the key in memory and loads it only when that is empty. Each refusal posts an error, so
// callers ask once per decision and afterwards look at the key itself to learn the reason.
bool CBasicProtocolBase::CanLogin() {
    if (!m_Configuration->m_AuthenticationKey.empty()) return true;
    if (m_Configuration->LoadAuthenticationKey() && !m_Configuration->m_AuthenticationKey.empty()) return true;
    VLOG(2, "Cannot login; credentials are empty");
    PostError("INVALID_CREDENTIALS", GetLocalizedString("Connection.CredentialsEmpty",
                                                        "Cannot login, the credentials are empty."));
    return false;
}

bool CBasicProtocolBase::CanConnect() {
    auto* adapters = CAgentService<CNetworkAdapterService>::s_Instance;
    // Without an adapter service every adapter is allowed. As in CanLogin, a refusal posts its
    // error on each call.
    if (!adapters || adapters->CanConnect()) return true;
    std::string name = adapters->RoutingAdapterInfo().iface;
    VLOG(2, "Cannot login; network adapter " << name << " disabled by user");
    PostError("ADAPTER_DISABLED", LocalizedFormat("Connection.NetworkAdapterDisabled",
                                                  "Cannot login, network adapter %s disabled.", name));
    return false;
}

int CBasicProtocolBase::GetLocalAddress(uint32_t& address) {
    // Without a transport the caller's address is left untouched. Otherwise it is written even
    // when the transport reports an error, and then holds 0 unless the transport filled it in.
    if (!m_Transport) return EBADF;
    uint32_t value = 0;
    int rc = m_Transport->GetLocalAddress(value);
    address = value;
    return rc;
}

void CBasicProtocolBase::ConnectDecision(bool restartTransport) {
    if (CanLogin() && CanConnect()) {
        // Needed when the timer ended an attempt that is still running, because a start must find
        // the transport idle. The two refusing branches need no stop here: the states they enter
        // stop the transport themselves.
        if (restartTransport) m_Transport->Stop();
        Transition(&CBasicProtocolBase::StateConnecting);
    } else if (!m_Configuration->m_AuthenticationKey.empty()) {
        Transition(&CBasicProtocolBase::StateWaitingReconnect);
        // Set after the transition: leaving the waiting state unregisters this timer, and entering
        // it arms a short 3 second wait that the back-off replaces here.
        SetConnectionFailedReconnectTimeout();
    } else {
        Transition(&CBasicProtocolBase::StateDisconnected);
    }
}

void CBasicProtocolBase::Connect() {
    VLOG(3, "Connect");
    // An attempt or session already under way is left alone, and so is the low-disk-space state,
    // which ends when space is available again.
    if (m_Status != kConnectionStatusDisconnected && m_Status != kConnectionStatusWaitingReconnect) return;
    ConnectDecision();
}

// Unlike Connect this works from every state after Initialize, also while logged in or
// disconnected, and drops whatever connection there is before it decides.
void CBasicProtocolBase::Reconnect() {
    VLOG(3, "Reconnect");
    if (m_Status == kConnectionStatusNone) return;
    m_Transport->Stop();
    ConnectDecision();
}

void CBasicProtocolBase::Disconnect() {
    VLOG(3, "Disconnect");
    if (m_Status == kConnectionStatusDisconnected || m_Status == kConnectionStatusNone) return;
    Transition(&CBasicProtocolBase::StateDisconnected);
}

void CBasicProtocolBase::Pause(bool pause) {
    if (pause && !m_Paused) {
        // Set before disconnecting, since reachability changes are ignored while it is up.
        // Repeating the same call does nothing, so resuming without an earlier pause does not
        // connect.
        m_Paused = true;
        Disconnect();
    } else if (!pause && m_Paused) {
        m_Paused = false;
        Connect();
    }
}

void CBasicProtocolBase::SetReconnectTimeout(double seconds) {
    VLOG(4, "Setting reconnect timeout " << seconds);
    // Keeps the wait as asked for; only the timer gets the scaled one.
    m_LastReconnectWait = seconds;
    m_ReconnectTimer.RegisterAsTimer(m_Loop, Scaled(seconds), 0);
}

// The wait grows by 5% of the base for each minute since the first attempt of the series, plus a
// random part below its own whole seconds, which spreads out agents that lost the service
// together. With a base of 60, the first wait is 60 to 119 seconds; ten minutes into the series d
// is 60 + 3 * 10 = 90, and the wait 90 to 179.
void CBasicProtocolBase::SetConnectionFailedReconnectTimeout() {
    double base = m_Configuration->m_ReconnectBaseDelay;
    double now = Now();
    double d;
    if (m_SeriesStart < 0) {
        m_SeriesStart = now;
        d = base;
    } else {
        double minutes = (now - m_SeriesStart) / 60.0;
        d = base + (0.05 * base) * minutes;
    }
    long whole = long(d);
    // A delay under one second has no whole part; it is used without the random part, which would
    // otherwise divide by zero.
    double wait = whole > 0 ? double(random() % whole) + d : d;
    SetReconnectTimeout(wait);
}

// --- States -----------------------------------------------------------------------------------

void CBasicProtocolBase::StateDisconnected(int event) {
    // No timer is left running here, so the agent stays disconnected until something asks it to
    // connect.
    if (event != kEntry) return;
    SetConnectionStatus(kConnectionStatusDisconnected);
    m_ReconnectTimer.Unregister();
    m_Transport->Stop();
    m_Dispatcher.Reset();
    // Registered after the reset, so that the reset cannot take it away again.
    m_Dispatcher.RegisterHandler(msgtype::srv_close_connection, this, &CBasicProtocolBase::HandleCloseConnection);
    // The next attempt starts a new back-off series, and the ping interval and base delay below
    // return to their initial values, so nothing of the last session carries over.
    m_SeriesStart = -1;
    m_RedirectsInARow = 0;
    m_PingInterval = kInitialPingInterval;
    m_Configuration->m_ReconnectBaseDelay = kInitialReconnectBase;
}

void CBasicProtocolBase::StateConnecting(int event) {
    if (event != kEntry) return;
    // Measures the space now instead of relying on the last periodic check. The return matters:
    // the transition has already entered the other state, and going on would start the transport
    // in it.
    if (auto* disk = CAgentService<CLowDiskSpaceService>::s_Instance; disk && disk->ForceCheck()) {
        Transition(&CBasicProtocolBase::StateLowDiskSpace);
        return;
    }
    SetConnectionStatus(kConnectionStatusConnecting);
    m_LoginError = false;
    // The deadline of this attempt, and the back-off when it fails.
    SetConnectionFailedReconnectTimeout();
    // The transport is stopped here (a start finds it idle), so no report of an earlier attempt
    // can be made after this count has moved on.
    ++m_TransportStarts;
    m_Transport->Start();
}

void CBasicProtocolBase::StateWaitingReconnect(int event) {
    if (event == kEntry) {
        // A timer still running is kept. After a failed connection it is the one set on entering
        // the connecting state: with a wait of 80 seconds and a failure after 5, the next attempt
        // follows 75 seconds later. Without one, 3 seconds apply until the caller sets its own
        // wait.
        if (!m_ReconnectTimer.IsRegistered()) SetReconnectTimeout(3);
        m_RedirectsInARow = 0;
        RestoreConfiguredServer();
        SetConnectionStatus(kConnectionStatusWaitingReconnect);
        m_Transport->Stop();
    } else {
        m_ReconnectTimer.Unregister();
    }
}

void CBasicProtocolBase::StateLoggingIn(int event) {
    if (event == kEntry) {
        SetConnectionStatus(kConnectionStatusLoggingIn);
        // The connection is made, so the attempt's deadline must no longer fire; the login timer
        // takes over. The back-off series ends too, and a failure from here on starts again at the
        // base delay.
        m_ReconnectTimer.Unregister();
        m_SeriesStart = -1;
        m_LoginTimer.RegisterAsTimer(m_Loop, ScaledAnswerWait(kLoginTimeout), 0);
        // Asked again although the connect decision passed: the user may have signed out, or the
        // routing adapter may have become known, while the connection was being made.
        if (CanLogin() && CanConnect()) {
            SendLoginRequest();
        } else if (m_Configuration->m_AuthenticationKey.empty()) {
            Transition(&CBasicProtocolBase::StateDisconnected);
        } else {
            // An adapter the user switched off while the connection was being made: wait as
            // before any connection, so that switching it on again reconnects at once (the
            // disconnected state waits for the user and ignores adapter changes). Not through
            // ConnectDecision, which would ask the adapter again and post its error twice.
            Transition(&CBasicProtocolBase::StateWaitingReconnect);
            SetConnectionFailedReconnectTimeout();
        }
    } else {
        // Also runs when the entry above moves straight on to another state, so the login timer
        // does not outlive a refused login.
        m_LoginTimer.Unregister();
        m_Dispatcher.UnregisterHandler(msgtype::srv_notify_login_delay);
        m_Dispatcher.UnregisterHandler(msgtype::srv_login_token);
        m_LoginDelayCount = 0;
    }
}

void CBasicProtocolBase::StateLoggedIn(int event) {
    if (event == kEntry) {
        SetConnectionStatus(kConnectionStatusLoggedIn);
        m_RedirectsInARow = 0;
        if (m_Notifier) m_Notifier->ResetLastError();
        m_LoginError = false;
        // Registered without a due time: it does not fire until a delayed request gives it one.
        // The flag tells whether the timer is there to be set.
        m_ClientConfigurationTimer.RegisterAsTimer(m_Loop, CTimer::kNever, CTimer::kNever);
        m_ClientConfigurationTimerExists = true;
        StartPinging();
        // Observers hear this after the status is logged in and pinging has started. Its
        // counterpart, OnDisconnected, is called only on leaving this state, so failed attempts do
        // not reach them.
        ForEachClient([](CBasicProtocolClient* c) { c->OnAuthenticated(); });
        m_Dispatcher.RegisterHandler(msgtype::srv_notify_account_settings, this,
                                     &CBasicProtocolBase::HandleNotifyAccountSettings);
        m_Dispatcher.RegisterHandler(msgtype::srv_notify_configuration2, this,
                                     &CBasicProtocolBase::HandleNotifyConfiguration);
        RequestSendClientConfiguration(false);
    } else {
        StopPinging();
        m_ClientConfigurationTimer.Unregister();
        m_ClientConfigurationTimerExists = false;
        ForEachClient([](CBasicProtocolClient* c) { c->OnDisconnected(); });
        m_Dispatcher.UnregisterHandler(msgtype::srv_notify_account_settings);
        m_Dispatcher.UnregisterHandler(msgtype::srv_notify_comm_config);
        m_Dispatcher.UnregisterHandler(msgtype::srv_notify_configuration2);
    }
}

void CBasicProtocolBase::StateLowDiskSpace(int event) {
    if (event == kEntry) {
        // Retrying is pointless until space is available, so no timer runs here;
        // OnDiskSpaceStateChanged leads out of this state.
        m_ReconnectTimer.Unregister();
        SetConnectionStatus(kConnectionStatusLowDiskSpace);
        m_Transport->Stop();
        PostAgentEvent(
            events::kShowMessage,
            {{events::kTitle, kProductName},
             {events::kText, GetLocalizedString("Connection.LowDiskSpace",
                                                "Disconnecting due to low disk space - backup suspended.")}});
        // Reported through the web client, since the session's own connection has just been
        // stopped. The answer is not waited for.
        SHttpRequest request;
        request.method = "GET";
        request.url = m_Configuration->BuildWebApiUrl(
            "outOfDiskSpace", {{"rcid", m_Configuration->Copy(&CConfiguration::rcid)}});
        VLOG(4, "Web API: " << UrlForLog(request.url));
        m_WebClient.Perform(request);
    } else {
        RestoreConfiguredServer();
    }
}

// --- Events -----------------------------------------------------------------------------------

void CBasicProtocolBase::ReconnectTimeout(CTimer*) {
    VLOG(4, "Reconnect timeout");
    // Fires at the end of a wait and also at the deadline of an attempt; in the second case the
    // transport is still busy, hence the restart.
    ConnectDecision(true);
}

void CBasicProtocolBase::LoginTimeout(CTimer*) {
    VLOG(4, "Login response timeout");
    WaitThenReconnect(1);
}

void CBasicProtocolBase::WaitThenReconnect(double seconds) {
    Transition(&CBasicProtocolBase::StateWaitingReconnect);
    // After the transition, so that this wait replaces the 3 seconds the state may have armed.
    SetReconnectTimeout(seconds);
}

void CBasicProtocolBase::Post(std::function<void()> fn) { m_Calls.Call(std::move(fn)); }

// The connection's thread reports every read and every write pass, thousands of times a second
// during a transfer, and each hop to the main loop costs a wake-up. One hop waiting or running is
// enough: a dispatch takes every message it finds, and only once it found none and cleared the
// flag does the next report post again. The look after clearing catches a message whose report
// came while the flag was still set.
void CBasicProtocolBase::MessageReceived() {
    if (m_DispatchPosted.exchange(true)) return;
    Post([this] { DispatchPostedMessages(); });
}

void CBasicProtocolBase::DispatchPostedMessages() {
    // Whatever ends this pass, the mark must not stay up without a hop behind it: no report would
    // post again, and no received message would ever be handled until the agent restarts.
    struct SLowerMarkOnThrow {
        std::atomic<bool>& mark;
        const int exceptions = std::uncaught_exceptions();
        ~SLowerMarkOnThrow() {
            // Only when this pass ends by an exception. On a normal return the mark may already
            // belong to a newly posted hop, and lowering it would allow a second one beside it.
            // Comparing counts also works if the pass itself runs during another unwinding.
            if (std::uncaught_exceptions() > exceptions) mark = false;
        }
    } guard{m_DispatchPosted};
    for (;;) {
        DispatchMessages();
        // Must come before the look at the queue below. Lowered afterwards, a message arriving in
        // between would find the mark up, post no hop and lie unhandled until the next report.
        m_DispatchPosted = false;
        CallOutputEmptyIfOwed();
        // A handler that has just run may have ended the session's use of the transport.
        if (!m_Transport) return;
        CSmartPtr<CMessage*> late = m_Transport->NextMessage();
        if (!late) return;
        // Either a new hop is on its way (it takes what follows) or this one goes on.
        const bool posted = m_DispatchPosted.exchange(true);
        // The message is already out of the queue, so it is handled here in either case, before a
        // hop posted meanwhile can take later ones; this keeps the order of arrival. If no hop was
        // posted, the exchange has raised the mark for this pass, which goes round again.
        DispatchOne(*late);
        if (posted) return;
    }
}

// Output-empty reports come in the same write passes, most often right after a read's report:
// a dispatch hop still to leave takes the call along, and only without one does the report post
// its own. The dispatch lowers its flag before it looks at this one, and the report raises this
// one before it looks at the dispatch's, so one of the two sides always sees the other.
void CBasicProtocolBase::ConnectionOutputEmpty() {
    if (m_OutputEmptyOwed.exchange(true)) return;
    if (m_DispatchPosted.load()) return;
    Post([this] { CallOutputEmptyIfOwed(); });
}

void CBasicProtocolBase::CallOutputEmptyIfOwed() {
    // Cleared before the clients are called, so a report that comes during the calls is owed anew.
    // When both a dispatch hop and a posted call arrive for one report, the second finds the flag
    // down and returns.
    if (!m_OutputEmptyOwed.exchange(false)) return;
    ForEachClient([](CBasicProtocolClient* c) { c->OnOutputEmpty(); });
}

void CBasicProtocolBase::ConnectionEstablished() {
    // The attempt's deadline may restart the transport on the loop while this report is on its
    // way: logging in on it then would send a second token request on the new connection, whose
    // two tokens make the login's hash wrong.
    const unsigned start = m_TransportStarts.load();
    Post([this, start] {
        if (start != m_TransportStarts.load()) {
            VLOG(4, "Connection of a stopped attempt established: ignored");
            return;
        }
        Transition(&CBasicProtocolBase::StateLoggingIn);
    });
}

void CBasicProtocolBase::ConnectionFailed() {
    // Sets no wait of its own: the timer from the start of the attempt is still running, and the
    // waiting state keeps it.
    Post([this] { Transition(&CBasicProtocolBase::StateWaitingReconnect); });
}

void CBasicProtocolBase::ConnectionError(const TError& error) {
    // The posted call runs after this function has returned, when the caller's error may be gone.
    TError copy = error;
    Post([this, copy] {
        // Messages received before the error are handled first, while the state they were meant
        // for still holds, such as the service's reason for closing.
        DispatchMessages();
        VLOG(4, "ConnectionError: " << GetErrorMessage(copy));
        // One error in an established session reconnects at once. A service that accepts the
        // connection and drops it again would otherwise be hammered in a tight loop: any other
        // error, or a second one soon after an immediate reconnect, waits with the back-off.
        double now = Now();
        // With a base delay of 60 unscaled, an error in a session at second 1000 reconnects at
        // once, one at 1030 waits with the back-off, and one at 1100 reconnects at once again. A
        // negative time means there was no immediate reconnect yet.
        bool settled = m_LastImmediateReconnect < 0 ||
                       now - m_LastImmediateReconnect >= Scaled(m_Configuration->m_ReconnectBaseDelay);
        if (m_Status == kConnectionStatusLoggedIn && settled) {
            m_LastImmediateReconnect = now;
            Transition(&CBasicProtocolBase::StateConnecting);
        } else {
            Transition(&CBasicProtocolBase::StateWaitingReconnect);
            SetConnectionFailedReconnectTimeout();
        }
    });
}

void CBasicProtocolBase::ConnectionClosed() {
    Post([this] {
        VLOG(4, "ConnectionClosed");
        // A close in an established session, unlike an error, leaves the agent disconnected with
        // no retry timer. Before the login is complete it counts as a failed attempt and waits
        // with the back-off.
        if (m_Status == kConnectionStatusLoggedIn) {
            Transition(&CBasicProtocolBase::StateDisconnected);
        } else {
            Transition(&CBasicProtocolBase::StateWaitingReconnect);
            SetConnectionFailedReconnectTimeout();
        }
    });
}

void CBasicProtocolBase::HandleConnectionNotification(bool reachable) {
    if (m_Paused) return;
    if (reachable) {
        switch (m_Status) {
            case kConnectionStatusLowDiskSpace:
                break;
            case kConnectionStatusWaitingReconnect:
                // After a login error the longer wait stands, as a reachable network does not
                // change the service's answer.
                if (!m_LoginError) SetReconnectTimeout(3);
                break;
            case kConnectionStatusConnecting:
                // The running attempt gets 20 seconds from now, in place of what was left of its
                // deadline.
                SetReconnectTimeout(20);
                break;
            case kConnectionStatusDisconnected:
            case kConnectionStatusLoggingIn:
            case kConnectionStatusLoggedIn:
                if (m_ReconnectTimer.IsRegistered()) m_ReconnectTimer.SetNextFire(Scaled(3));
                break;
            default:
                break;
        }
        return;
    }
    // Already waiting: neither restart the wait nor post the error a second time.
    if (m_Status == kConnectionStatusWaitingReconnect || m_Status == kConnectionStatusNone) return;
    if (m_Status == kConnectionStatusLoggedIn)
        PostError("CONNECTION_LOST", GetLocalizedString("Connection.ConnectionLost", "Connection to server lost"));
    else
        PostError("CANNOT_ESTABLISH_CONNECTION",
                  GetLocalizedString("Connection.CannotEstablish", "Cannot establish connection"));
    Transition(&CBasicProtocolBase::StateWaitingReconnect);
    SetConnectionFailedReconnectTimeout();
}

void CBasicProtocolBase::HandleCloseConnection(CMessage& message) {
    // Only logs the reason. The state changes when the transport reports the end of the
    // connection.
    VLOG(1, "Disconnect by server: " << LogText(message.Payload()));
}

void CBasicProtocolBase::OnDiskSpaceStateChanged(bool low) {
    // Space coming back goes straight to connecting, where the disk is measured again; the
    // credentials and the adapter are checked once the connection is made.
    if (low && m_Status != kConnectionStatusLowDiskSpace) Transition(&CBasicProtocolBase::StateLowDiskSpace);
    else if (!low && m_Status == kConnectionStatusLowDiskSpace) Transition(&CBasicProtocolBase::StateConnecting);
}

void CBasicProtocolBase::ConfigurationUserInfoChanged() {
    ApplyTransportSettings();
    // New user settings need a new login, but a disconnected agent is not connected by them.
    if (m_Status != kConnectionStatusDisconnected) Reconnect();
}

void CBasicProtocolBase::ConfigurationCertificateSettingChanged() {
    // A logged-in session is kept and meets the new setting at its next connection; an attempt or
    // a wait begins anew with it.
    if (m_Status != kConnectionStatusLoggedIn) Reconnect();
}

void CBasicProtocolBase::NetworkAdapterSettingsChanged(const SAdapterSettings& old, const SAdapterSettings& now) {
    if (now.uploadSpeed != m_AdapterUpload || m_AdapterDownload != -1) {
        m_AdapterUpload = now.uploadSpeed;
        m_AdapterDownload = -1;
        SetUploadAndDownloadSpeed();
    }
    if (m_Status == kConnectionStatusDisconnected) return;
    // Mode 2 is kModeNone, the adapter switched off. Switching to or from it decides the
    // connection anew, so 2 to 0 ends a running back-off at once; 0 to 1 keeps the connection and
    // sends the client configuration a second later.
    if (old.mode == 2 || now.mode == 2) Reconnect();
    else DelayedRequestSendClientConfiguration(1);
}

void CBasicProtocolBase::OnAgentSettingsChanged(unsigned) { DelayedRequestSendClientConfiguration(1); }

void CBasicProtocolBase::OnAgentEvent(const std::string& name, const std::map<std::string, std::string>& parameters) {
    if (name != "immediate_backup") return;
    auto path = parameters.find("path");
    // An event with a missing or empty path is ignored.
    if (path != parameters.end() && !path->second.empty()) SendImmediateBackupMessage(path->second);
}

}  // namespace velko
