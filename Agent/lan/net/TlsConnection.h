#pragma once
// One TLS connection between two agents on the local network, opened by this agent
// (StartConnect) or accepted from a listener (StartAccept). It has no thread of its own: it runs
// as tasks of its owner's task context on the engine's task queue: a non-blocking TCP socket
// whose edge-triggered read and write events come from the queue's I/O event service, a timer
// task of the queue's timer service for the handshake and shutdown time-outs, and an OpenSSL
// object fed through a 64,000-byte BIO pair, so that this code decides when bytes move between
// the socket and TLS. Everything is reported to one CTlsConnectionClient, on the same context.
//
// Threads: every operation is called as a task of the connection's context, or while the caller
// holds that context (CTaskContextAcquire); the client's calls arrive the same way. Nothing here
// locks. Destroy the connection outside its own tasks, holding its context or after the queue
// stopped: the destructor closes it and frees its event tasks.
//
// TLS: 1.2 at least. The peer's certificate is requested and accepted at the TLS level whatever
// it is; it is judged later by its SHA-1 signature (PeerCertInfo) through the service.
// A handshake never runs longer than kHandshakeLimit (15 s) on either side: an accepted peer
// that never speaks, or a client whose connect time-out is 0, ends like a connect time-out.
//
// Addresses: a host name may stand for several addresses ("localhost": 127.0.0.1 and ::1). They
// are tried in turn, IPv4 first (the agents listen on IPv4); a connect under way is kept, and
// when it fails before the TCP connection was made (refused, unreachable) the next address is
// tried, all within the one connect time-out.
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Agent/shell/net/SslConnection.h"
#include "common/os/FileSystem.h"
#include "common/tasks/IoEventService.h"
#include "common/tasks/Task.h"
#include "common/tasks/TimerService.h"

namespace velko {

class CTlsConnection;
class CTlsContext;

class CTlsConnectionClient {
public:
    virtual void OnConnectionEstablished(CTlsConnection* connection) = 0;
    virtual void OnConnectionCanRead(CTlsConnection* connection) = 0;
    virtual void OnConnectionCanWrite(CTlsConnection* connection) = 0;
    virtual void OnConnectionDisconnected(CTlsConnection* connection) = 0;
    virtual void OnConnectionError(CTlsConnection* connection, os::EStatusCode code) = 0;
    // Never called by CTlsConnection, which delivers through OnConnectionCanRead.
    virtual void OnConnectionDataReceived(CTlsConnection* connection, const void* bytes, size_t length) = 0;

protected:
    ~CTlsConnectionClient() = default;
};

// Shared set-up of every LAN TLS context: TLS 1.2 at least, the peer's certificate requested
// and accepted whatever it is, no session resumption (every connection presents and checks its
// certificate anew).
void ConfigureLanTlsContext(SSL_CTX* context);

// One address a host name stands for.
struct SPeerAddress {
    sockaddr_storage address{};
    socklen_t length = 0;
};
// Resolves host and port into the addresses to try, in order; false, with the resolver's
// message, when there are none.
using TPeerResolver =
    std::function<bool(const std::string& host, uint16_t port, std::vector<SPeerAddress>& out, std::string& error)>;
// The system's resolver for TCP, IPv4 addresses before IPv6 ones (each family in its order).
bool ResolvePeer(const std::string& host, uint16_t port, std::vector<SPeerAddress>& out, std::string& error);

class CTlsConnection : private CNoncopyable {
public:
    enum EStatus { status_none, status_connecting, status_accepting, status_connected, status_shuttingdown };

    static constexpr int kBioPairSize = 64000;
    static constexpr double kShutdownTimeout = 2.0;
    static constexpr double kHandshakeLimit = 15.0;

    CTlsConnection() = default;
    ~CTlsConnection();

    // Not owned; they outlive the connection. The queue is the one the services run on.
    void Initialize(CTaskContext* context, CTaskQueue* queue, CIoEventService* io, CTimerService* timers,
                    CTlsConnectionClient* client);
    // Tests shorten the bound on handshakes; the agent keeps kHandshakeLimit.
    void SetHandshakeLimit(double seconds) { m_HandshakeLimit = seconds; }
    // Tests give host names their own addresses; the agent keeps ResolvePeer.
    void SetResolver(TPeerResolver resolver) { m_Resolver = std::move(resolver); }
    // Puts the certificate and its key into the connection's own context (made on demand);
    // true when both were accepted and match.
    bool SetCertificate(const STlsCertificate& certificate);

    void StartConnect(const std::string& host, uint16_t port, double timeoutSeconds);
    // Takes over the accepted descriptor (closed by this connection from now on).
    void StartAccept(int fd, CTlsContext* context);
    // Plaintext bytes taken by TLS / read from it; 0 when none, or when not connected.
    size_t Send(const void* bytes, size_t length);
    size_t Receive(void* buffer, size_t length);
    // Orderly close, ended after kShutdownTimeout when the peer does not answer.
    void Shutdown();
    // Immediate close without any callback.
    void Close();

    SCertificateInfo PeerCertInfo();
    int Descriptor() const { return m_Fd; }
    EStatus Status() const { return m_Status; }

private:
    bool MakeSsl(SSL_CTX* context, bool server);
    bool EnsureOwnContext();
    void Register();
    void HandleEvent(CIoEvent* event, uint64_t generation, bool read);
    void RunStatus();
    void Handshake();
    void Connected();
    void ShuttingDown();
    // 0 bytes moved, 1 nothing to move (or would block), 2 socket error (reported).
    int WriteNetwork();
    int ReadNetwork();
    // After an SSL_read or SSL_write that did not complete: moves what TLS waits for between the
    // BIO pair and the socket; true when the call is worth trying again (bytes moved, same
    // connection).
    bool RetryAfter(int result, uint64_t generation);
    void ReportError(os::EStatusCode code);
    void ReportDisconnected();
    void OnTimer();
    void StartTimer(double seconds);
    void CancelTimer();
    void CloseKeepingCertificate();
    // Starts a connect to the next address not tried yet; false when none is left.
    bool ConnectNextAddress();
    // A connect that failed before the TCP connection was made gives way to the next address;
    // false when none is left (the failure is then reported).
    bool TryNextAddress(int error);
    void RetireEvents();

    int m_Fd = -1;
    CTaskContext* m_Context = nullptr;
    CTaskQueue* m_Queue = nullptr;
    CIoEventService* m_Io = nullptr;
    CTimerService* m_Timers = nullptr;
    CTlsConnectionClient* m_Client = nullptr;
    // The current descriptor's events, and earlier ones that may still be queued or running
    // (a close from inside an event); freed once the queue has let go of them.
    std::unique_ptr<CIoEvent> m_ReadEvent;
    std::unique_ptr<CIoEvent> m_WriteEvent;
    std::vector<std::unique_ptr<CIoEvent>> m_Retired;
    CTimerTask m_Timer;
    uint64_t m_Generation = 0;  // counts starts and closes: events of an earlier start do nothing
    bool m_TimerArmed = false;
    SSL* m_Ssl = nullptr;
    SSL_CTX* m_OwnContext = nullptr;
    BIO* m_Network = nullptr;
    EStatus m_Status = status_none;
    int m_SocketError = 0;
    double m_HandshakeLimit = kHandshakeLimit;
    TPeerResolver m_Resolver = ResolvePeer;
    std::vector<SPeerAddress> m_Addresses;  // of the current StartConnect
    size_t m_NextAddress = 0;
    std::string m_Host;
    uint16_t m_Port = 0;
    bool m_TcpUp = false;  // the current socket's connect completed
};

}  // namespace velko
