#pragma once
// The agent's one transport to the service. It races TLS connection attempts over the configured
// ports (a new attempt every connection interval, the first to connect wins), moves bytes between
// the winning connection and the message queues, tells its client (the session) about messages
// and connection events, applies the bandwidth limits and reports the measured speeds every
// 5 seconds as the agent event "speed_status".
//
// Threads: Start, Stop, Send, NextMessage and the limits run on the loop that called Start (the
// main loop); the connection callbacks arrive on the attempts' threads. One recursive mutex guards
// everything but the list of received messages (which the input queue locks itself), and the
// client's calls are made with it held: the client hands them to its loop.
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/base/Error.h"
#include "common/config/ConnectionSettings.h"
#include "Agent/shell/net/SslConnection.h"
#include "Agent/shell/transport/Message.h"
#include "Agent/shell/transport/MessageQueues.h"
#include "common/base/Logger.h"
#include "common/base/Thread.h"
#include "common/config/ConfigurationNotifications.h"
#include "common/runtime/RunLoop.h"

namespace velko {

namespace platform {
class CSecretStore;
}

class CConnectionManagerClient {
public:
    virtual void MessageReceived() {}
    virtual void ConnectionOutputEmpty() {}
    virtual void ConnectionEstablished() {}
    virtual void ConnectionFailed() {}
    virtual void ConnectionError(const TError&) {}
    virtual void ConnectionClosed() {}

protected:
    ~CConnectionManagerClient() = default;
};

// What the manager tells the user-facing programs (the notification manager implements it).
class IConnectionManagerNotifier : public IAgentEventPoster {
public:
    // An agent event that replaces a waiting one of the same name.
    virtual void NotifyAgentEventCoalesce(const std::string& name,
                                          const std::vector<std::pair<std::string, std::string>>& values) = 0;
    // A connection error: the text is localized by key, defaultText without a translation.
    virtual void NotifyConnectionError(const std::string& key, const std::string& defaultText,
                                       const TError& error) = 0;

protected:
    ~IConnectionManagerNotifier() = default;
};

// Registers itself with the notification manager (velko::NotificationManager()) for its whole
// life, so that a status request from the programs reports the speeds.
class CConnectionManager final : public CTarget,
                                 public CSslConnectionClient,
                                 public CNotificationClient,
                                 private CNoncopyable {
public:
    enum EState { kIdle = 0, kConnecting = 1, kConnected = 2, kStopped = 3 };

    static constexpr uint32_t kDefaultChunkSize = 65536;
    static constexpr double kSpeedReportInterval = 5.0;
    static constexpr double kSpeedChangeDelay = 0.5;

    CConnectionManager();
    ~CConnectionManager();

    bool Initialize(IConnectionConfiguration* configuration, CConnectionManagerClient* client,
                    IConnectionManagerNotifier* notifier = nullptr);
    bool Start();
    void Stop();

    // False unless connected; otherwise the message is queued and written soon.
    bool Send(const CMessage& message);
    bool Send(const CSmartPtr<CPayloadProvider*>& provider);
    // The next received message, or null.
    CSmartPtr<CMessage*> NextMessage();

    int GetLocalAddress(uint32_t& address);
    // The local address of the active connection as text (IPv4 or IPv6); EBADF without one.
    int GetLocalAddressText(std::string& address);
    std::string ServerName();
    // The session may point the next start at another host.
    void SetServerName(const std::string& host);

    void SetInputLimit(uint32_t bytesPerSecond);
    void SetOutputLimit(uint32_t bytesPerSecond);
    void SetBaseChunkSize(uint32_t bytes);
    void SetInboundLogging(bool enabled);
    // A status request from the user-facing programs: report the speeds now.
    void OnReportStatus() override;
    // Where SOCKS credentials that the proxy settings lack are looked up (by default the
    // agent's secret store; tests give a private one).
    void SetSecretStore(platform::CSecretStore* store) { m_Secrets = store; }

    int State();
    // The port of the active connection; 0 when there is none.
    uint32_t ActivePort();
    // Monotonic seconds (process clock) of the last activity on the active connection.
    double LastActivityTime();
    uint32_t InputChunkSize();
    uint32_t OutputChunkSize();
    size_t AttemptCount();
    // Reading is paused because the output queue is past kOutputPauseThreshold (the peer does
    // not take what is sent); it resumes once the queue is back at kOutputResumeThreshold.
    bool ReadingPausedForOutput();
    // Bytes held for sending: the output queue's (QueuedBytes) and the connection's write buffer.
    size_t OutputQueuedBytes();
    size_t InputWaitingCount();

    // Makes the attempts and the active connection re-read the clock (tests call it after
    // advancing a virtual clock, as for a loop's ClockChanged).
    void ClockChanged();
    // Given to every attempt (tests shorten them).
    void SetHandshakeTimeout(double seconds) { m_HandshakeTimeout = seconds; }
    void SetRejectPause(double seconds) { m_RejectPause = seconds; }

    // CSslConnectionClient, on the attempts' threads.
    void ConnectionFailed(CSslConnection* connection) override;
    void ConnectionEstablish(CSslConnection* connection) override;
    void ConnectionCanRead(CSslConnection* connection) override;
    void ConnectionCanWrite(CSslConnection* connection) override;
    void ConnectionError(CSslConnection* connection, const TError& error) override;
    void ConnectionClosed(CSslConnection* connection) override;

private:
    struct SAttempt {
        CSmartPtr<CSslConnection*> connection;
        size_t index = 0;
        SConnectionSettings entry;
    };

    void StartConnecting();
    void StartNextConnection(CTimer* timer);
    void MakeConnectionActive(CSslConnection* connection);
    void CloseActiveConnection();
    // Closes an attempt and keeps it until no event of it is under way.
    void Retire(const CSmartPtr<CSslConnection*>& connection);
    bool RemoveAttempt(CSslConnection* connection);
    bool IsAttempt(CSslConnection* connection);
    bool AllAttemptsDone();
    void CalculateInOutChunkSize();
    void TryWriteConnection();
    void TryReadConnection();
    // False, with the connection closed as broken, after a stream fault of the input queue.
    bool CheckInputStream();
    void OutputQueued();
    size_t HeldForOutput() const { return m_Output.QueuedBytes() + m_WriteBuffer.Size(); }
    void ReportSpeed(bool force);
    void Notify(const std::string& key, const std::string& defaultText, const TError& error);

    void OnInputTimer(CTimer*);
    void OnOutputTimer(CTimer*);
    void OnSpeedTimer(CTimer*);
    // Timers live on the manager's loop: from other threads their changes go through the queue.
    void OnLoop(std::function<void()> fn);
    void CancelStartTimer();

    CMutex m_Mutex;
    CRunLoop m_Loop;
    CCallQueueForLoop m_Calls;
    IConnectionConfiguration* m_Configuration = nullptr;
    CConnectionManagerClient* m_Client = nullptr;
    IConnectionManagerNotifier* m_Notifier = nullptr;
    INotificationManager* m_NotificationManager = nullptr;
    platform::CSecretStore* m_Secrets = nullptr;
    std::unique_ptr<platform::CSecretStore> m_OwnSecrets;
    std::string m_Server;
    int m_State = kIdle;
    CTimer m_StartTimer;
    std::vector<SConnectionSettings> m_Ports;
    std::vector<SAttempt> m_Attempts;
    SAttempt m_Active;
    std::vector<CSmartPtr<CSslConnection*>> m_Retired;
    size_t m_NextPort = 0;
    double m_LastActivity = 0;
    CInputMessageQueue m_Input;
    COutputMessageQueue m_Output;
    CBuffer m_ReadBuffer;
    CBuffer m_WriteBuffer;
    bool m_ReadingPausedForOutput = false;
    uint32_t m_InputLimit = 0;
    uint32_t m_OutputLimit = 0;
    CTimer m_InputTimer;
    CTimer m_OutputTimer;
    uint32_t m_BaseChunkSize = kDefaultChunkSize;
    uint32_t m_InputChunkSize = kDefaultChunkSize;
    uint32_t m_OutputChunkSize = kDefaultChunkSize;
    uint32_t m_ReportedInput = 0, m_ReportedInputMax = 0, m_ReportedOutput = 0, m_ReportedOutputMax = 0;
    CTimer m_SpeedTimer;
    double m_HandshakeTimeout = CSslConnection::kDefaultHandshakeTimeout;
    double m_RejectPause = CSslConnection::kRejectPause;
};

}  // namespace velko
