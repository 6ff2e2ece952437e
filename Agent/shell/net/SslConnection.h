#pragma once
// One TLS connection attempt to the service and, once its certificate is accepted, the live
// connection. Each attempt runs on its own detached thread: it opens the TCP connection (directly
// or through a proxy), runs an OpenSSL client over a memory BIO pair, checks the certificate
// against the pinned SHA-256 fingerprints, and then moves bytes between the socket and the pair
// while the owner reads and writes plaintext with Read and Write from its own threads.
//
// Every client call is made on the attempt's thread with the attempt's lock released; the client
// may call Read, Write and Close from inside it. Close, then drop the last reference: an event
// already under way keeps the connection alive until it returns, so a pointer seen in an event is
// never a recycled address. The client is not kept alive: see Close.
#include <netdb.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "Agent/shell/net/ConnectionLimiter.h"
#include "common/base/Error.h"
#include "common/config/ConnectionSettings.h"
#include "common/base/Logger.h"
#include "common/base/RefCounted.h"

namespace velko {

class CSslConnection;

class CSslConnectionClient {
public:
    // TCP connect, proxy connect or TLS set-up failed.
    virtual void ConnectionFailed(CSslConnection* connection) = 0;
    // The handshake is done and the certificate accepted.
    virtual void ConnectionEstablish(CSslConnection* connection) = 0;
    virtual void ConnectionCanRead(CSslConnection* connection) = 0;
    virtual void ConnectionCanWrite(CSslConnection* connection) = 0;
    // A network error, a time-out, or a proxy that refused the tunnel.
    virtual void ConnectionError(CSslConnection* connection, const TError& error) = 0;
    // The attempt ended otherwise (failed handshake, rejected certificate, closed by the peer).
    virtual void ConnectionClosed(CSslConnection* connection) = 0;

protected:
    ~CSslConnectionClient() = default;
};

// A certificate and its private key, freed with the holder.
struct STlsCertificate : private CNoncopyable {
    X509* certificate = nullptr;
    EVP_PKEY* key = nullptr;
    STlsCertificate() = default;
    ~STlsCertificate();
};

struct SCertificateInfo {
    std::string fingerprint;  // SHA-1, lower-case hexadecimal
    time_t expiry = 0;        // not-after, seconds since the epoch (0: unknown)
    time_t notBefore = 0;     // not-before, seconds since the epoch (0: unknown)
};

class CSslConnection : public CReferenceCounted {
public:
    enum EState { kClosed = 0, kConnecting = 1, kConnected = 2, kShuttingDown = 3, kFailed = 4 };

    static constexpr double kDefaultHandshakeTimeout = 30.0;
    static constexpr double kRejectPause = 3.0;
    static constexpr double kWriteTimeout = 15.0;
    static constexpr double kShutdownTimeout = 10.0;
    static constexpr int kBioPairSize = 32768;
    static constexpr const char* kCipherList = "AES+HIGH,AES,!aNULL,!ADH,!EXPORT,!MD5";

    CSslConnection();
    ~CSslConnection() override;

    bool Initialize(const std::string& host, uint32_t port, CSslConnectionClient* client);
    // Pins the certificate to the settings' fingerprints (when the pin flag is set). Without
    // fingerprints no certificate is accepted.
    void SetSslSettings(const SSslSettings& settings);
    void SetProxySettings(const TProxySettings& settings);
    // Longest time from Connect until the certificate is accepted (TCP connect, proxy and TLS
    // handshake together), on the process clock.
    void SetHandshakeTimeout(double seconds);
    // Pause before a rejected certificate ends the attempt, so a misconfigured service is not
    // hammered.
    void SetRejectPause(double seconds);

    // 0, or -1 with error EISCONN when the attempt is not closed.
    int Connect();
    // Forgets the client and shuts the connection down. No client call starts after Close
    // returns, but one already under way on the attempt's thread is not waited for (Close may be
    // called from inside it) and may still be running, touching the client, after Close and after
    // the last reference is dropped. So a client must outlive its deliveries: before it is
    // destroyed, wait until IsDelivering() is false after the Close, or until the attempt's
    // thread has ended (RunningThreads).
    void Close();
    // Plaintext in and out: 0 while connecting, -1 with errno ENOTCONN unless connected.
    int Write(const void* data, int size);
    int Read(void* buffer, int size);
    // 0 and the socket's local IPv4 address (network byte order); EBADF without a socket,
    // EAFNOSUPPORT for an IPv6 connection.
    int GetLocalAddress(uint32_t& address);
    // 0 and the socket's local address as text, IPv4 dotted ("192.168.1.5") or IPv6 ("::1");
    // EBADF without a socket.
    int GetLocalAddressText(std::string& address);

    int State();
    int Error();
    const std::string& Host() const { return m_Host; }
    uint32_t Port() const { return m_Port; }
    // Whether a client call is under way on the attempt's thread. False after Close means
    // false for good: no later call can start.
    bool IsDelivering();

    // Bytes per second, 0 for none.
    void SetLimits(uint32_t inputLimit, uint32_t outputLimit);
    void GetSpeeds(CConnectionLimiter::SSpeed& input, CConnectionLimiter::SSpeed& output);
    // Attempt threads still running in the process (tests wait for 0 before they end).
    static int RunningThreads();
    // Makes the thread re-check its deadlines now (tests advance a virtual clock, then call it).
    void WakeUp();

    static SCertificateInfo GetCertificateInfo(X509* certificate);
    static SCertificateInfo GetCertificateInfo(const STlsCertificate& certificate);
    // The lower-case hexadecimal SHA-256 of a certificate's DER form ("" on failure).
    static std::string Sha256Hex(X509* certificate);

    struct SSocketData;

private:
    CSmartPtr<SSocketData*> m_Data;
    std::string m_Host;
    uint32_t m_Port = 0;
};

// The order in which a host's addresses are tried: IPv4 first, as the service has always been
// reached and as the login reports its local address; IPv6 when the host has nothing else.
// Otherwise the resolver's order.
std::vector<const addrinfo*> ConnectOrder(const addrinfo* list);

}  // namespace velko
