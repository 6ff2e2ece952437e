/*
 * Races connection attempts over a list of ports, keeps the winner and pumps bytes between it and
 * the input and output message queues. Start launches the first attempt and a timer adds the
 * others; the first attempt that reports itself established or writable becomes m_Active and the
 * rest are retired. From then on its read and write events drive TryReadConnection and
 * TryWriteConnection, while Send and NextMessage touch the queues and wake the side that has work.
 * The recursive m_Mutex lets the event methods call one another and Stop while they hold it. Timer
 * changes asked for on other threads are passed to the manager's loop.
 */
#include "Agent/shell/net/ConnectionManager.h"

#include <cerrno>
#include <chrono>
#include <climits>
#include <thread>

#include "Agent/shell/net/Proxies.h"
#include "common/base/Error.h"
#include "common/contract/AgentEvents.h"
#include "platform/clock/Clock.h"
#include "platform/secrets/SecretStore.h"

namespace velko {

namespace events = contract::events;

namespace {
// Input and output timers fire only when triggered; after a firing they wait this long.
constexpr double kParked = 1e9;
}  // namespace

CConnectionManager::CConnectionManager()
    : m_StartTimer(this, &CConnectionManager::StartNextConnection),
      m_InputTimer(this, &CConnectionManager::OnInputTimer),
      m_OutputTimer(this, &CConnectionManager::OnOutputTimer),
      m_SpeedTimer(this, &CConnectionManager::OnSpeedTimer) {
    m_NotificationManager = &NotificationManager();
    m_NotificationManager->AddClient(this);
}

// The order matters. Leaving the notification manager first cuts off status requests, halting
// m_Calls keeps queued functions that captured this from running later, and Stop closes the
// connections. The timers go last, directly and under the lock.
CConnectionManager::~CConnectionManager() {
    m_NotificationManager->RemoveClient(this);
    m_Calls.Halt();
    Stop();
    // An event already under way from a closed attempt still needs this object: wait for it
    // without the lock, which it is about to take.
    for (int i = 0; i < 5000; ++i) {
        bool busy = false;
        {
            CMutexLock lock(m_Mutex);
            // Stop has moved the connections with an event under way into m_Retired, so this list
            // is all that has to be waited for. The wait is bounded at 5000 passes with a 1 ms
            // sleep each.
            for (auto& c : m_Retired) busy |= c->IsDelivering();
        }
        if (!busy) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    CMutexLock lock(m_Mutex);
    m_Retired.clear();
    m_StartTimer.Unregister();
    m_InputTimer.Unregister();
    m_OutputTimer.Unregister();
    m_SpeedTimer.Unregister();
}

// The three pointers are kept as given and not owned, so they must outlive their use here. Without
// a configuration the server name is empty and StartConnecting falls back to the default ports and
// a 5 second interval. The m_Reported values are the baseline against which ReportSpeed looks for
// a change.
bool CConnectionManager::Initialize(IConnectionConfiguration* configuration, CConnectionManagerClient* client,
                                    IConnectionManagerNotifier* notifier) {
    CMutexLock lock(m_Mutex);
    m_Configuration = configuration;
    m_Client = client;
    m_Notifier = notifier;
    m_Server = configuration ? configuration->ServerName() : std::string();
    m_Input.SetAgentEventPoster(notifier);
    m_ReportedInput = 0;
    m_ReportedInputMax = 250000;
    m_ReportedOutput = 0;
    m_ReportedOutputMax = 0;
    return true;
}

bool CConnectionManager::Start() {
    CMutexLock lock(m_Mutex);
    // A start is accepted only from idle or stopped, so a second call during a race or on a live
    // connection returns false and disturbs nothing. A stopped manager can be started again.
    if (m_State != kIdle && m_State != kStopped) return false;
    VLOG(3, "Starting Connection Manager");
    m_Loop = CRunLoop::Current();
    if (!m_Calls.GetLoop()) m_Calls.Initialize(m_Loop);
    // These timers stay registered across Stop and the next Start, hence the checks. Registered
    // with kNever, the input and output timers run only when SetNextFire asks for it.
    if (!m_InputTimer.IsRegistered()) m_InputTimer.RegisterAsTimer(m_Loop, CTimer::kNever, kParked);
    if (!m_OutputTimer.IsRegistered()) m_OutputTimer.RegisterAsTimer(m_Loop, CTimer::kNever, kParked);
    if (!m_SpeedTimer.IsRegistered())
        m_SpeedTimer.RegisterAsTimer(m_Loop, kSpeedReportInterval, kSpeedReportInterval);
    StartConnecting();
    return true;
}

// Resets what an earlier run left and begins a new race. With three ports and an interval of 5.0,
// the attempts start at 0, 5 and 10 seconds unless one wins before. A failed attempt does not
// bring the next one forward. The state is set first because StartNextConnection does nothing
// outside kConnecting.
void CConnectionManager::StartConnecting() {
    m_State = kConnecting;
    m_Input.Clear();
    for (auto& a : m_Attempts) Retire(a.connection);
    m_Attempts.clear();
    if (m_Active.connection) Retire(m_Active.connection);
    m_Active = SAttempt();
    m_NextPort = 0;
    m_Ports = m_Configuration ? m_Configuration->ConnectionPorts() : std::vector<SConnectionSettings>();
    if (m_Ports.empty()) m_Ports = DefaultConnectionPorts();
    double interval = m_Configuration ? m_Configuration->ConnectionInterval() : 5.0;
    // The timer must be registered before the direct call below: with a single port that call
    // already uses up the list and cancels the timer, and a later registration would leave it
    // running.
    if (interval >= CTimer::kNever) m_StartTimer.RegisterAsTimer(m_Loop, CTimer::kNever, 0);
    else m_StartTimer.RegisterAsTimer(m_Loop, interval, interval);
    StartNextConnection(nullptr);
}

void CConnectionManager::StartNextConnection(CTimer*) {
    CMutexLock lock(m_Mutex);
    // A firing that was already due when the race was decided starts nothing.
    if (m_State != kConnecting || m_NextPort >= m_Ports.size()) return;
    SAttempt attempt;
    attempt.index = m_NextPort++;
    attempt.entry = m_Ports[attempt.index];
    // The last port has been taken, so the timer has nothing left to start.
    if (m_NextPort >= m_Ports.size()) CancelStartTimer();
    VLOG(3, "Starting connection (" << attempt.index << ") to " << m_Server << ":" << attempt.entry.port
                                    << (attempt.entry.tls ? ", SSL" : ", no SSL"));
    attempt.connection = new CSslConnection;
    attempt.connection->Initialize(m_Server, attempt.entry.port, this);
    if (m_Configuration) {
        TProxySettings proxy = m_Configuration->ProxySettings();
        // Stored credentials are looked up only when a SOCKS server is set without a user. A store
        // given through SetSecretStore is preferred; otherwise one is created at the first need
        // and kept for later attempts.
        if (proxy.count("socks_server") && !proxy.count("socks_user")) {
            if (!m_Secrets) {
                if (!m_OwnSecrets) m_OwnSecrets = std::make_unique<platform::CSecretStore>();
                m_Secrets = m_OwnSecrets.get();
            }
            AddSocksCredentials(proxy, m_Secrets);
        }
        attempt.connection->SetProxySettings(proxy);
        if (attempt.entry.tls) attempt.connection->SetSslSettings(m_Configuration->SslSettings());
    }
    attempt.connection->SetHandshakeTimeout(m_HandshakeTimeout);
    attempt.connection->SetRejectPause(m_RejectPause);
    // The attempt has to be listed before Connect, since the event methods ignore a connection
    // that IsAttempt does not find. This also covers the direct ConnectionFailed call for a
    // Connect that fails at once.
    m_Attempts.push_back(attempt);
    if (attempt.connection->Connect() != 0) ConnectionFailed(attempt.connection.Get());
}

// Does nothing unless connecting or connected. Both queues are emptied, so messages not yet sent
// and messages not yet taken are lost; CloseActiveConnection, in contrast, keeps the received
// ones.
void CConnectionManager::Stop() {
    CMutexLock lock(m_Mutex);
    if (m_State != kConnecting && m_State != kConnected) return;
    VLOG(3, "Stopping Connection Manager");
    m_State = kStopped;
    CancelStartTimer();
    for (auto& a : m_Attempts) Retire(a.connection);
    m_Attempts.clear();
    if (m_Active.connection) Retire(m_Active.connection);
    m_Active = SAttempt();
    m_NextPort = 0;
    m_Input.Clear();
    m_Output.Clear();
    m_ReadBuffer.Clear();
    m_WriteBuffer.Clear();
    m_ReadingPausedForOutput = false;
}

// Callers hold m_Mutex, so the direct path runs fn under their lock. The queued path runs after
// the caller may have returned, so it takes the lock itself and holds fn by value; whatever fn
// captures must still be valid then.
void CConnectionManager::OnLoop(std::function<void()> fn) {
    if (!m_Loop || m_Loop->BelongsToCurrentThread()) {
        fn();
        return;
    }
    m_Calls.Call([this, fn] {
        CMutexLock lock(m_Mutex);
        fn();
    });
}

void CConnectionManager::CancelStartTimer() {
    OnLoop([this] { m_StartTimer.Unregister(); });
}

// Retire may be called from inside an event of the very connection it closes, and dropping the
// last reference there would destroy an object still in use. Such a connection is parked in
// m_Retired. Each later Retire sweeps out those whose events have ended, and the destructor clears
// the rest.
void CConnectionManager::Retire(const CSmartPtr<CSslConnection*>& connection) {
    if (!connection) return;
    connection->Close();
    for (auto it = m_Retired.begin(); it != m_Retired.end();) {
        if (!(*it)->IsDelivering()) it = m_Retired.erase(it);
        else ++it;
    }
    if (connection->IsDelivering()) m_Retired.push_back(connection);
}

// Compares addresses without touching the object, so a late event from a connection already
// dropped can be tested here. Null matches no entry.
bool CConnectionManager::IsAttempt(CSslConnection* connection) {
    for (auto& a : m_Attempts) {
        if (a.connection.Get() == connection) return true;
    }
    return false;
}

bool CConnectionManager::RemoveAttempt(CSslConnection* connection) {
    for (auto it = m_Attempts.begin(); it != m_Attempts.end(); ++it) {
        if (it->connection.Get() == connection) {
            // The copy keeps the connection alive past the erase, which destroys the list's
            // reference and invalidates the iterator.
            CSmartPtr<CSslConnection*> keep = it->connection;
            m_Attempts.erase(it);
            Retire(keep);
            return true;
        }
    }
    return false;
}

// Both conditions are needed. With two ports and the first refused after 1 second, m_Attempts is
// empty but m_NextPort is 1, so the race goes on until the second port has been tried too.
bool CConnectionManager::AllAttemptsDone() { return m_NextPort >= m_Ports.size() && m_Attempts.empty(); }

// The notifier is optional; without one the error reaches only the client.
void CConnectionManager::Notify(const std::string& key, const std::string& defaultText, const TError& error) {
    if (m_Notifier) m_Notifier->NotifyConnectionError(key, defaultText, error);
}

// Ends the race in favour of one attempt. The winner is copied out with its port entry before the
// list is cleared, and a connection that is not in the list changes nothing. Emptying m_Attempts
// also voids later events from the losers.
void CConnectionManager::MakeConnectionActive(CSslConnection* connection) {
    SAttempt winner;
    for (auto& a : m_Attempts) {
        if (a.connection.Get() == connection) winner = a;
    }
    if (!winner.connection) return;
    if (m_Active.connection) Retire(m_Active.connection);
    m_Active = winner;
    VLOG(3, "Making connection (" << winner.index << ") current [port " << winner.entry.port
                                  << (winner.entry.tls ? ", SSL]" : " no SSL]"));
    for (auto& a : m_Attempts) {
        if (a.connection.Get() != connection) Retire(a.connection);
    }
    m_Attempts.clear();
    m_LastActivity = platform::Clock().Now();
    CancelStartTimer();
    m_State = kConnected;
    // Attempts run without the bandwidth limits; they are handed over only once a connection has
    // won.
    m_Active.connection->SetLimits(m_InputLimit, m_OutputLimit);
}

// Used when the active connection breaks. Bytes half read or not yet written belong to that
// connection's stream and would corrupt the next one, so both buffers and the output queue are
// emptied. Ending in kStopped is what lets Start be called again.
void CConnectionManager::CloseActiveConnection() {
    if (m_Active.connection) Retire(m_Active.connection);
    m_Active = SAttempt();
    // What the service sent whole before the connection went is still its word: a restore's
    // chunks, an answer, a last error. The client takes it before it acts on the end; a new
    // connection starts with an empty list.
    m_Input.EndStream();
    m_ReadBuffer.Clear();
    m_Output.Clear();
    m_WriteBuffer.Clear();
    m_ReadingPausedForOutput = false;
    m_State = kStopped;
}

// ---- events from the attempts

void CConnectionManager::ConnectionFailed(CSslConnection* connection) {
    CMutexLock lock(m_Mutex);
    if (!IsAttempt(connection)) return;  // closed meanwhile: void
    VLOG(4, "Connection " << connection->Host() << ":" << connection->Port() << ": connection failed");
    // The log line above has to come first: removing the attempt may drop the manager's reference
    // to the connection.
    RemoveAttempt(connection);
    if (m_State == kConnecting && AllAttemptsDone()) {
        // Stop runs before the client is told, so the client sees kStopped. Only the last failure
        // gets here; earlier ones just shorten the list.
        Stop();
        if (m_Client) m_Client->ConnectionFailed();
        Notify("Connection.ConnectionFailed", "Cannot establish connection", TError{TError::kPosix, ECONNREFUSED});
    }
}

void CConnectionManager::ConnectionEstablish(CSslConnection* connection) {
    CMutexLock lock(m_Mutex);
    if (!IsAttempt(connection)) return;
    VLOG(4, "Connection " << connection->Host() << ":" << connection->Port() << ": connection established");
    // Only the first attempt to arrive here or in ConnectionCanWrite wins; the client is told
    // once, because the winner then no longer counts as an attempt.
    if (m_State != kConnecting) return;
    MakeConnectionActive(connection);
    if (m_Client) m_Client->ConnectionEstablished();
}

void CConnectionManager::ConnectionCanWrite(CSslConnection* connection) {
    CMutexLock lock(m_Mutex);
    if (m_State == kConnected && connection == m_Active.connection.Get()) {
        TryWriteConnection();
    } else if (m_State == kConnecting && IsAttempt(connection)) {
        MakeConnectionActive(connection);
        if (m_Client) m_Client->ConnectionEstablished();
    }
}

void CConnectionManager::ConnectionCanRead(CSslConnection* connection) {
    CMutexLock lock(m_Mutex);
    if (m_State == kConnected && connection == m_Active.connection.Get()) TryReadConnection();
}

void CConnectionManager::ConnectionError(CSslConnection* connection, const TError& error) {
    CMutexLock lock(m_Mutex);
    // The null test matters: without it a null connection would equal an empty m_Active.
    bool active = connection && connection == m_Active.connection.Get();
    if (!active && !IsAttempt(connection)) return;
    if (m_State == kConnected && active) {
        // Closing first means the client finds the manager stopped, with the complete received
        // messages still there to take, when it handles the error.
        CloseActiveConnection();
        if (m_Client) m_Client->ConnectionError(error);
        Notify("Connection.ConnectionLost", "Connection to server lost", error);
    } else if (m_State == kConnecting) {
        // In the race an error costs only this attempt. If it was the last one, its own error goes
        // to the notifier, where ConnectionFailed reports ECONNREFUSED.
        RemoveAttempt(connection);
        if (AllAttemptsDone()) {
            Stop();
            if (m_Client) m_Client->ConnectionFailed();
            Notify("Connection.ConnectionError", "Cannot establish connection", error);
        }
    } else {
        VLOG(2, "Unknown state: " << m_State);
    }
}

void CConnectionManager::ConnectionClosed(CSslConnection* connection) {
    CMutexLock lock(m_Mutex);
    bool active = connection && connection == m_Active.connection.Get();
    if (!active && !IsAttempt(connection)) return;
    VLOG(4, "Connection " << connection->Host() << ":" << connection->Port() << ": connection read closed");
    if (m_State == kConnected && active) {
        CloseActiveConnection();
        // The peer ending the stream carries no error code, so the loss of an active connection is
        // reported as ECONNRESET through the client's ConnectionError.
        TError reset{TError::kPosix, ECONNRESET};
        if (m_Client) m_Client->ConnectionError(reset);
        Notify("Connection.ConnectionLost", "Connection to server lost", reset);
    } else if (m_State == kStopped) {
        if (m_Client) m_Client->ConnectionClosed();
    } else {
        // A failed handshake or a refused certificate: the session's reconnect timer ends the wait.
        RemoveAttempt(connection);
    }
}

// ---- moving bytes

void CConnectionManager::TryWriteConnection() {
    // The output queue lets go of the mutex while it reads a file for the next part: the main
    // loop's sends do not wait for a slow disk. The connection may be gone or replaced after.
    CSslConnection* const connection = m_Active.connection.Get();
    while (m_Active.connection && m_Active.connection.Get() == connection) {
        // Tops up the buffer only when it holds less than one chunk. With 65536 bytes buffered and
        // 16384 accepted by Write, 49152 remain, so the next pass asks the queue for more.
        if (m_WriteBuffer.Size() < m_OutputChunkSize) {
            const int error = m_Output.WriteToBuffer(m_WriteBuffer, m_OutputChunkSize, &m_Mutex);
            // The mutex may have been released during the call above, so neither the state nor the
            // active connection can be assumed unchanged.
            if (m_State != kConnected || m_Active.connection.Get() != connection) return;
            if (error) {
                VLOG(1, "Outgoing message broke off: " << strerror(error));
                ConnectionError(m_Active.connection.Get(), TError{TError::kPosix, error});
                return;
            }
        }
        if (m_WriteBuffer.Empty()) break;
        // Write takes an int length, so larger buffers are cut to INT_MAX; the rest stays for the
        // next pass.
        int size = m_WriteBuffer.Size() > uint32_t(INT_MAX) ? INT_MAX : int(m_WriteBuffer.Size());
        int n = m_Active.connection->Write(m_WriteBuffer.Data(), size);
        if (n < 0) {
            // errno is saved at once, before another call can overwrite it.
            int error = errno;
            ConnectionError(m_Active.connection.Get(), TError{TError::kPosix, error});
            return;
        }
        if (n == 0) break;
        m_WriteBuffer.Skip(size_t(n));
        m_LastActivity = platform::Clock().Now();
    }
    // Resuming at a separate threshold from the pausing one keeps reading from flipping with every
    // message. The input timer restarts it, since no new read event need come for bytes that
    // already arrived.
    if (m_ReadingPausedForOutput && HeldForOutput() <= kOutputResumeThreshold) {
        VLOG(4, "Output queue drained; reading again");
        m_ReadingPausedForOutput = false;
        OnLoop([this] { m_InputTimer.SetNextFire(0); });
    }
    // Only the queue is asked here; the tail of the last message may still sit in m_WriteBuffer.
    if (m_Output.IsEmpty() && m_Client) m_Client->ConnectionOutputEmpty();
}

void CConnectionManager::TryReadConnection() {
    // The main loop may take what this pass lists before the pass ends: the client hears of the
    // messages it listed, not only of those still waiting at the end.
    const uint64_t listedBefore = m_Input.ListedCount();
    while (m_Active.connection) {
        // The input queue accepts no more for now. NextMessage starts reading again when
        // TakeMessage sets its resume flag.
        if (!m_Input.MayRead()) break;
        // Every request read may add an answer: while the peer does not take the answers already
        // queued, nothing more is read from it (TCP then holds the peer back).
        if (m_ReadingPausedForOutput || HeldForOutput() > kOutputPauseThreshold) {
            if (!m_ReadingPausedForOutput) VLOG(4, "Output queue is full; reading paused");
            m_ReadingPausedForOutput = true;
            break;
        }
        if (m_Input.FramesLeft()) {
            // Frames an earlier pass left in the read buffer at the byte threshold come first:
            // the peer may send nothing more that would make them cut.
            m_Input.Read(m_ReadBuffer);
            if (!CheckInputStream()) return;
            continue;
        }
        // The rest of a frame's payload is read straight into its message; anything else (headers,
        // small messages) into the read buffer, where the input queue cuts it.
        uint32_t size = m_InputChunkSize;
        void* room = m_Input.PayloadRoom(m_ReadBuffer, size);
        const bool inPlace = room != nullptr;
        if (!inPlace) {
            // PayloadRoom was given size and may have changed it, so the full chunk size is
            // restored for the read buffer.
            size = m_InputChunkSize;
            room = m_ReadBuffer.Allocate(size, true);
        }
        if (!room) {
            ConnectionError(m_Active.connection.Get(), TError{TError::kPosix, ENOMEM});
            return;
        }
        int n = m_Active.connection->Read(room, int(size));
        if (n < 0) {
            int error = errno;
            ConnectionError(m_Active.connection.Get(), TError{TError::kPosix, error});
            return;
        }
        if (n == 0) break;
        // The bytes must be committed where they were read to. The Read call below then runs in
        // both cases, so that finished messages get listed.
        if (inPlace) m_Input.CommitPayload(uint32_t(n));
        else m_ReadBuffer.Commit(size_t(n));
        m_Input.Read(m_ReadBuffer);
        if (!CheckInputStream()) return;
        m_LastActivity = platform::Clock().Now();
    }
    // If the count was 10 before the pass and two messages were listed and already taken, nothing
    // waits, but 12 differs from 10 and the client is still called. Messages left from earlier
    // passes cause a call as well.
    if ((m_Input.ListedCount() != listedBefore || m_Input.WaitingCount() > 0) && m_Client) m_Client->MessageReceived();
}

bool CConnectionManager::CheckInputStream() {
    const int error = m_Input.StreamError();
    if (!error) return true;
    // No later frame can be found in a broken stream, and a peer that breaks the bounds is not
    // read on: start over on a new connection.
    VLOG(1, "Broken message stream from the service: " << m_Input.Reader().ErrorText());
    // A broken stream takes the same path as a socket error. The active connection is gone
    // afterwards, so callers must leave their loop on false.
    ConnectionError(m_Active.connection.Get(), TError{TError::kPosix, error});
    return false;
}

// The state is checked again because the connection may have closed between the request for this
// firing and the firing itself.
void CConnectionManager::OnInputTimer(CTimer*) {
    CMutexLock lock(m_Mutex);
    if (m_State == kConnected) TryReadConnection();
}

void CConnectionManager::OnOutputTimer(CTimer*) {
    CMutexLock lock(m_Mutex);
    if (m_State == kConnected) TryWriteConnection();
}

// ---- the session's side

void CConnectionManager::OutputQueued() {
    // The connection's own thread writes: it is woken, and asks for the bytes as its TLS
    // buffer has room. Writing here as well would encrypt on the sender's thread under the
    // manager's lock, which the connection's thread then waits for.
    if (m_Active.connection) m_Active.connection->WakeUp();
    else OnLoop([this] { m_OutputTimer.SetNextFire(0); });
}

bool CConnectionManager::Send(const CMessage& message) {
    CMutexLock lock(m_Mutex);
    if (m_State != kConnected) return false;
    message.Dump();
    if (m_Configuration && m_Configuration->OutboundTrafficLogging() && m_Notifier)
        m_Notifier->NotifyAgentEvent(events::kStartLogging, "log", "OUT: [" + message.TraceInfo() + "]");
    // True means queued, not delivered: Stop and the loss of the connection both empty the queue.
    // The wake-up follows whatever the queue answers.
    bool queued = m_Output.Add(message);
    OutputQueued();
    return queued;
}

bool CConnectionManager::Send(const CSmartPtr<CPayloadProvider*>& provider) {
    CMutexLock lock(m_Mutex);
    if (m_State != kConnected || !provider) return false;
    provider->Dump();
    if (m_Configuration && m_Configuration->OutboundTrafficLogging() && m_Notifier)
        m_Notifier->NotifyAgentEvent(events::kStartLogging, "log", "OUT: [" + provider->TraceInfo() + "]");
    bool queued = m_Output.Add(provider);
    OutputQueued();
    return queued;
}

CSmartPtr<CMessage*> CConnectionManager::NextMessage() {
    // The input list has its own lock: taking a message does not wait for the connection's
    // thread, which holds the manager's mutex while it decrypts and cuts the next frames.
    bool resume = false;
    CSmartPtr<CMessage*> message = m_Input.TakeMessage(&resume);
    // Set when taking this message lets a paused reader go on. Only then is m_Mutex needed, to
    // trigger the input timer.
    if (resume) {
        CMutexLock lock(m_Mutex);
        OnLoop([this] { m_InputTimer.SetNextFire(0); });
    }
    return message;
}

int CConnectionManager::GetLocalAddress(uint32_t& address) {
    CMutexLock lock(m_Mutex);
    // Cleared first, so a failure without a connection leaves 0 and no stale address.
    address = 0;
    if (!m_Active.connection) return EBADF;
    return m_Active.connection->GetLocalAddress(address);
}

int CConnectionManager::GetLocalAddressText(std::string& address) {
    CMutexLock lock(m_Mutex);
    address.clear();
    if (!m_Active.connection) return EBADF;
    return m_Active.connection->GetLocalAddressText(address);
}

std::string CConnectionManager::ServerName() {
    CMutexLock lock(m_Mutex);
    // While connected this is the host actually in use, even if SetServerName has since named
    // another.
    return m_Active.connection ? m_Active.connection->Host() : m_Server;
}

// Existing connections keep their host. Each new attempt reads m_Server, so a change during a race
// also applies to the ports not yet tried.
void CConnectionManager::SetServerName(const std::string& host) {
    CMutexLock lock(m_Mutex);
    m_Server = host;
}

void CConnectionManager::SetInputLimit(uint32_t bytesPerSecond) {
    CMutexLock lock(m_Mutex);
    VLOG(4, "Set input speed limit: " << bytesPerSecond / 1024 << " KB/s");
    // Zero means no limit, here and for the output.
    m_InputLimit = bytesPerSecond;
    CalculateInOutChunkSize();
}

void CConnectionManager::SetOutputLimit(uint32_t bytesPerSecond) {
    CMutexLock lock(m_Mutex);
    VLOG(4, "Set output speed limit: " << bytesPerSecond / 1024 << " KB/s");
    m_OutputLimit = bytesPerSecond;
    CalculateInOutChunkSize();
}

void CConnectionManager::SetBaseChunkSize(uint32_t bytes) {
    CMutexLock lock(m_Mutex);
    // Zero restores the default chunk size.
    m_BaseChunkSize = bytes ? bytes : kDefaultChunkSize;
    CalculateInOutChunkSize();
}

void CConnectionManager::SetInboundLogging(bool enabled) {
    CMutexLock lock(m_Mutex);
    m_Input.SetInboundLogging(enabled);
}

// A chunk is at most half a second's worth of the limit, capped by the base size. With the base at
// 65536, a limit of 100000 gives 50000, while 200000 gives 65536 because its half is larger.
void CConnectionManager::CalculateInOutChunkSize() {
    m_InputChunkSize = m_InputLimit && m_InputLimit / 2 < m_BaseChunkSize ? m_InputLimit / 2 : m_BaseChunkSize;
    m_OutputChunkSize = m_OutputLimit && m_OutputLimit / 2 < m_BaseChunkSize ? m_OutputLimit / 2 : m_BaseChunkSize;
    // A limit of 1 halves to 0. A zero chunk would ask for empty reads, and the test in
    // TryWriteConnection would never refill the write buffer.
    if (m_InputChunkSize == 0) m_InputChunkSize = 1;
    if (m_OutputChunkSize == 0) m_OutputChunkSize = 1;
    if (m_Active.connection) m_Active.connection->SetLimits(m_InputLimit, m_OutputLimit);
}

// ---- speeds

void CConnectionManager::OnReportStatus() { ReportSpeed(true); }

// The periodic check reports only when a value differs from the last report.
void CConnectionManager::OnSpeedTimer(CTimer*) { ReportSpeed(false); }

void CConnectionManager::ReportSpeed(bool force) {
    CMutexLock lock(m_Mutex);
    CConnectionLimiter::SSpeed in, out;
    if (m_Active.connection) m_Active.connection->GetSpeeds(in, out);
    // A measured speed may overshoot the limit, so with a limit of 100000 a measured 104000 is
    // reported as 100000. The peaks are passed on unclamped.
    uint32_t input = m_InputLimit && in.actual > m_InputLimit ? m_InputLimit : in.actual;
    uint32_t output = m_OutputLimit && out.actual > m_OutputLimit ? m_OutputLimit : out.actual;
    bool changed = input != m_ReportedInput || in.peak != m_ReportedInputMax || output != m_ReportedOutput ||
                   out.peak != m_ReportedOutputMax;
    // Returning here leaves the speed timer on its registered 5 second interval.
    if (!force && !changed) return;
    m_ReportedInput = input;
    m_ReportedInputMax = in.peak;
    m_ReportedOutput = output;
    m_ReportedOutputMax = out.peak;
    if (m_Notifier)
        m_Notifier->NotifyAgentEventCoalesce(events::kSpeedStatus, {{events::kInput, std::to_string(input)},
                                                                    {events::kInputmax, std::to_string(in.peak)},
                                                                    {events::kOutput, std::to_string(output)},
                                                                    {events::kOutputmax, std::to_string(out.peak)}});
    // After a changed value the next check comes in 0.5 seconds, so reports follow quickly while
    // speeds move. A forced report pushes the next check a full interval away.
    OnLoop([this, force] { m_SpeedTimer.SetNextFire(force ? kSpeedReportInterval : kSpeedChangeDelay); });
}

// ---- state

void CConnectionManager::ClockChanged() {
    CMutexLock lock(m_Mutex);
    for (auto& a : m_Attempts) a.connection->WakeUp();
    if (m_Active.connection) m_Active.connection->WakeUp();
}

// A snapshot: events on other threads may change the state as soon as the lock is released.
int CConnectionManager::State() {
    CMutexLock lock(m_Mutex);
    return m_State;
}

uint32_t CConnectionManager::ActivePort() {
    CMutexLock lock(m_Mutex);
    return m_Active.connection ? m_Active.entry.port : 0;
}

// Set when a connection becomes active and after each read or write that moved bytes; closing does
// not reset it.
double CConnectionManager::LastActivityTime() {
    CMutexLock lock(m_Mutex);
    return m_LastActivity;
}

uint32_t CConnectionManager::InputChunkSize() {
    CMutexLock lock(m_Mutex);
    return m_InputChunkSize;
}

uint32_t CConnectionManager::OutputChunkSize() {
    CMutexLock lock(m_Mutex);
    return m_OutputChunkSize;
}

// Counts only the attempts still racing; the winner leaves the list when it becomes active.
size_t CConnectionManager::AttemptCount() {
    CMutexLock lock(m_Mutex);
    return m_Attempts.size();
}

bool CConnectionManager::ReadingPausedForOutput() {
    CMutexLock lock(m_Mutex);
    return m_ReadingPausedForOutput;
}

size_t CConnectionManager::OutputQueuedBytes() {
    CMutexLock lock(m_Mutex);
    return HeldForOutput();
}

size_t CConnectionManager::InputWaitingCount() { return m_Input.WaitingCount(); }

}  // namespace velko
