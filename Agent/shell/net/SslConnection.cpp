#include "Agent/shell/net/SslConnection.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <iomanip>
#include <sstream>

#include "Agent/shell/net/Proxies.h"
#include "common/base/Error.h"
#include "common/base/Thread.h"
#include "common/os/LoopbackGuard.h"
#include "common/tasks/SelectInterrupter.h"
#include "platform/clock/Clock.h"

namespace velko {

namespace {

double Now() { return platform::Clock().Now(); }

// Milliseconds until a monotonic deadline, clipped to [0, ceiling].
int MillisecondsUntil(double deadline, int ceiling) {
    double ms = std::ceil((deadline - Now()) * 1000.0);
    if (ms <= 0) return 0;
    return ms >= ceiling ? ceiling : int(ms);
}

std::string OpenSslErrors() {
    std::string text;
    unsigned long code;
    while ((code = ERR_get_error()) != 0) {
        char line[256];
        ERR_error_string_n(code, line, sizeof line);
        if (!text.empty()) text += "; ";
        text += line;
    }
    return text;
}

std::string HexOf(const unsigned char* bytes, unsigned n) {
    static const char kDigits[] = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < n; ++i) {
        out.push_back(kDigits[bytes[i] >> 4]);
        out.push_back(kDigits[bytes[i] & 15]);
    }
    return out;
}

const char* SideOf(const SSL* ssl) {
    if (SSL_in_connect_init(const_cast<SSL*>(ssl))) return "SSL_connect";
    if (SSL_in_accept_init(const_cast<SSL*>(ssl))) return "SSL_accept";
    return "undefined";
}

void ssl_info_callback(const SSL* ssl, int where, int ret) {
    if (!LogEnabled(4)) return;
    const char* side = SideOf(ssl);
    if (where & SSL_CB_LOOP) {
        VLOG(4, "SSL LOOP: " << side << ":" << SSL_state_string_long(ssl));
    } else if (where & SSL_CB_ALERT) {
        VLOG(4, "SSL3 ALERT " << ((where & SSL_CB_READ) ? "read:" : "write:") << SSL_alert_type_string_long(ret)
                              << ":" << SSL_alert_desc_string_long(ret));
    } else if (where & SSL_CB_EXIT) {
        if (ret == 0) VLOG(4, "SSL EXIT: " << side << ": failed in " << SSL_state_string_long(ssl));
        else if (ret < 0) VLOG(4, "SSL EXIT: " << side << ": error in " << SSL_state_string_long(ssl));
    }
}

}  // namespace

struct CSslConnection::SSocketData : public CReferenceCounted {
    enum EStep { kHandshake, kCommunication, kShutdown };

    CMutex mutex;
    pthread_cond_t pauseCond;  // wakes the rejected-certificate pause on Close
    CSslConnection* owner = nullptr;
    int state = kClosed;
    std::string host;
    uint32_t port = 0;
    CSslConnectionClient* client = nullptr;
    std::atomic<int> delivering{0};

    SSL_CTX* ctx = nullptr;
    SSL* ssl = nullptr;
    BIO* network = nullptr;  // our side of the pair
    int fd = -1;
    CSelectInterrupter interrupter;
    // A wake-up written and not yet drained: the thread will poll again at once, so another
    // write would only cost a system call. Under `mutex`, like every caller of Wake.
    bool wakePending = false;
    EStep step = kHandshake;
    bool readable = false;
    bool writable = false;
    double writeDeadline = 0;
    double shutdownDeadline = 0;
    double handshakeDeadline = 0;
    double handshakeTimeout = kDefaultHandshakeTimeout;
    double rejectPause = kRejectPause;
    bool inputBlocked = false;
    // The peer went (reset, hang-up, end of stream or a failed write) while its last bytes may
    // still wait in the kernel or in the TLS session: the error to report once they are read.
    int peerGone = 0;
    bool socketDone = false;   // the kernel holds nothing more
    bool drained = false;      // the session asked for more than the TLS session holds
    double drainDeadline = 0;
    int error = 0;
    CConnectionLimiter input{"IN"};
    CConnectionLimiter output{"OUT"};
    TProxySettings proxy;
    std::vector<std::string> fingerprints;
    std::string pendingInput;  // bytes that came with the proxy's answer

    SSocketData() { platform::InitMonotonicCondition(&pauseCond); }
    ~SSocketData() override {
        FreeTls();
        CloseSocket();
        pthread_cond_destroy(&pauseCond);
    }

    void FreeTls() {
        if (ssl) SSL_free(ssl);  // frees the internal side of the pair
        if (network) BIO_free(network);
        if (ctx) SSL_CTX_free(ctx);
        ssl = nullptr;
        network = nullptr;
        ctx = nullptr;
    }
    void CloseSocket() {
        if (fd >= 0) close(fd);
        fd = -1;
    }

    // ---- events ----

    // Calls the client with the lock released. An end event forgets the client first, so it is
    // the last one.
    template <class Fn>
    void Deliver(bool end, Fn&& fn) {
        CSslConnectionClient* target = client;
        // An owner whose count already fell to zero is being destroyed (its destructor waits
        // for this lock to Close): it hears nothing more.
        CSmartPtr<CSslConnection*> hold;
        if (owner && owner->TryAddRef()) {
            hold = owner;
            owner->Release();  // hold has its own reference now
        }
        if (end) client = nullptr;
        if (!target || !hold) return;
        ++delivering;
        mutex.Unlock();
        fn(target, hold.Get());
        mutex.Lock();
        --delivering;
        // The last reference may be ours: let it go with the lock released.
        mutex.Unlock();
        hold.Reset();
        mutex.Lock();
    }

    void ReportFailed() {
        Deliver(true, [](CSslConnectionClient* c, CSslConnection* conn) { c->ConnectionFailed(conn); });
    }
    void ReportError(const TError& e) {
        Deliver(true, [e](CSslConnectionClient* c, CSslConnection* conn) { c->ConnectionError(conn, e); });
    }

    void NetworkError(int number, const char* text) {
        if (error != 0 && state != kConnected) return;
        VLOG(4, text << " error: (" << number << ") " << strerror(number));
        error = number;
        state = kFailed;
        readable = writable = false;
        if (ssl) SSL_set_shutdown(ssl, SSL_SENT_SHUTDOWN | SSL_RECEIVED_SHUTDOWN);
        ReportError(TError{TError::kPosix, number});
    }

    // A proxy that refused the tunnel, or settings that name no usable proxy: a failed attempt.
    void ProxyRefused(const TError& e) {
        error = int(e.code);
        state = kFailed;
        ReportError(e);
    }

    void Wake() {
        if (wakePending) return;
        wakePending = true;
        interrupter.Interrupt();
    }

    // Whether Read or Write may move `size` bytes through the TLS session now; if not, *result is
    // what they return: 0 while connecting or while the peer's close is wound down (the thread
    // reports the end; nothing moves meanwhile) or for no bytes, -1 with ENOTCONN otherwise.
    bool CanMoveData(int size, int* result) {
        *result = 0;
        if (state == kConnecting || state == kShuttingDown) return false;
        if (state != kConnected || !ssl) {
            errno = ENOTCONN;
            *result = -1;
            return false;
        }
        return size > 0;
    }

    // ---- waiting with the lock released ----

    // Polls the socket for `events` and the wake-up channel; returns the socket's revents, 0 on
    // a time-out or wake-up, -1 with errno on a poll failure.
    int PollSocket(short events, int timeoutMs, bool withSocket = true) {
        // A socket left out is not polled at all: a hung-up one would report at once, every time.
        pollfd fds[2] = {{withSocket ? fd : -1, events, 0}, {interrupter.ReadFd(), POLLIN, 0}};
        mutex.Unlock();
        int rc = poll(fds, 2, timeoutMs);
        int saved = errno;
        mutex.Lock();
        // A Wake skipped while this thread waited for the lock announced a change made before
        // the thread took it: the steps after the poll see it.
        if (fds[1].revents & POLLIN) {
            interrupter.Drain();
            wakePending = false;
        }
        if (rc < 0) {
            errno = saved;
            return saved == EINTR ? 0 : -1;
        }
        return fds[0].revents;
    }

    bool StillConnecting() { return state == kConnecting; }
    bool HandshakeExpired() { return Now() >= handshakeDeadline; }
    void HandshakeTimedOut() {
        VLOG(1, "Connection timeout while connecting to " << host << ":" << port);
        NetworkError(ETIMEDOUT, "handshake");
    }

    // ---- TCP ----

    // Opens a TCP connection to address:port and leaves it in fd. False when it failed (the
    // failure is reported) or the attempt was closed (silently).
    bool ConnectSocket(const std::string& address, uint32_t toPort) {
        std::string label = address + ":" + std::to_string(toPort);
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* list = nullptr;
        std::string service = std::to_string(toPort);
        int rc = EAI_NONAME;
        if (loopback_guard::AllowHost(address, "service connection")) {
            mutex.Unlock();
            rc = getaddrinfo(address.c_str(), service.c_str(), &hints, &list);
            mutex.Lock();
        }
        if (rc != 0 || !list) {
            VLOG(1, "Cannot create socket bio for " << label);
            if (list) freeaddrinfo(list);
            if (StillConnecting()) ReportFailed();
            return false;
        }
        int lastError = ECONNREFUSED;
        for (const addrinfo* ai : ConnectOrder(list)) {
            if (!StillConnecting()) break;
            CloseSocket();
            if (!loopback_guard::AllowAddress(ai->ai_addr, ai->ai_addrlen, "service connection")) {
                lastError = EACCES;
                continue;
            }
            fd = socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
            if (fd < 0) {
                lastError = errno;
                continue;
            }
            int one = 1;
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            if (connect(fd, ai->ai_addr, ai->ai_addrlen) == 0) {
                freeaddrinfo(list);
                VLOG(4, "Connected to " << label);
                return true;
            }
            if (errno != EINPROGRESS) {
                lastError = errno;
                continue;
            }
            while (StillConnecting()) {
                if (HandshakeExpired()) {
                    freeaddrinfo(list);
                    HandshakeTimedOut();
                    return false;
                }
                int revents = PollSocket(POLLOUT, MillisecondsUntil(handshakeDeadline, 300000));
                if (revents < 0) {
                    lastError = errno;
                    break;
                }
                if (revents == 0) continue;
                int soError = 0;
                socklen_t len = sizeof soError;
                getsockopt(fd, SOL_SOCKET, SO_ERROR, &soError, &len);
                if (soError == 0) {
                    freeaddrinfo(list);
                    VLOG(4, "Connected to " << label);
                    return true;
                }
                lastError = soError;
                break;
            }
        }
        freeaddrinfo(list);
        CloseSocket();
        if (!StillConnecting()) return false;  // closed meanwhile: no event
        VLOG(1, "Cannot connect to " << label << ": " << strerror(lastError));
        error = lastError;
        ReportFailed();
        return false;
    }

    // ---- proxies ----

    class CChannel : public IProxyChannel {
    public:
        explicit CChannel(SSocketData& d) : m_D(d) {}
        bool WriteAll(const void* data, size_t size) override {
            auto* p = static_cast<const char*>(data);
            while (size > 0) {
                if (!m_D.StillConnecting()) return false;
                ssize_t n = send(m_D.fd, p, size, MSG_NOSIGNAL);
                if (n > 0) {
                    p += n;
                    size -= size_t(n);
                    continue;
                }
                if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
                    if (!Wait(POLLOUT)) return false;
                    continue;
                }
                return Failed(errno);
            }
            return true;
        }
        int ReadSome(void* buffer, size_t size) override {
            for (;;) {
                if (!m_D.StillConnecting()) return -1;
                ssize_t n = recv(m_D.fd, buffer, size, 0);
                if (n >= 0) return int(n);
                if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
                    if (!Wait(POLLIN)) return -1;
                    continue;
                }
                Failed(errno);
                return -1;
            }
        }

    private:
        bool Wait(short events) {
            if (m_D.HandshakeExpired()) {
                m_D.HandshakeTimedOut();
                return false;
            }
            int revents = m_D.PollSocket(events, MillisecondsUntil(m_D.handshakeDeadline, 300000));
            if (revents < 0) return Failed(errno);
            return true;
        }
        bool Failed(int number) {
            if (!m_D.StillConnecting()) return false;
            VLOG(1, "Connection failed: " << m_D.host << ":" << m_D.port << ": " << strerror(number));
            m_D.error = number;
            m_D.ReportFailed();
            return false;
        }
        SSocketData& m_D;
    };

    bool ConnectThroughProxy(bool https) {
        std::string proxyHost;
        uint32_t proxyPort = 0;
        if (!GetProxyEndpoint(proxy, https, proxyHost, proxyPort)) {
            ProxyRefused(TError{TError::kPosix, EINVAL});
            return false;
        }
        if (!https) VLOG(4, "Starting SOCKS v5 to " << proxyHost << ":" << proxyPort);
        // The proxy would reach the service for us: in test builds it must be on loopback too.
        if (!loopback_guard::AllowHost(host, "service connection through a proxy")) {
            if (StillConnecting()) ReportFailed();
            return false;
        }
        if (!ConnectSocket(proxyHost, proxyPort)) return false;
        CChannel channel(*this);
        SProxyOutcome outcome =
            https ? DoHttpsProxyConnect(channel, proxy, host, port) : DoSocks5(channel, proxy, host, port);
        switch (outcome.result) {
            case EProxyResult::kConnected:
                pendingInput = std::move(outcome.leftover);
                return true;
            case EProxyResult::kChannelFailed:
                return false;
            case EProxyResult::kRefused:
                if (StillConnecting()) ProxyRefused(outcome.error);
                return false;
        }
        return false;
    }

    bool CreateConnection() {
        if (UsesHttpsProxy(proxy)) return ConnectThroughProxy(true);
        if (UsesSocksProxy(proxy)) return ConnectThroughProxy(false);
        return ConnectSocket(host, port);
    }

    // ---- TLS ----

    bool TlsFailure(const char* cause) {
        VLOG(1, "SSL error: " << cause << " " << OpenSslErrors());
        ReportFailed();
        return false;
    }

    bool SetUpTls() {
        ctx = SSL_CTX_new(TLS_client_method());
        if (!ctx) return TlsFailure("Cannot create SSL ctx");
        // Older protocols have known attacks; the service speaks TLS 1.2 and later.
        SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
        SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
        SSL_CTX_set_info_callback(ctx, ssl_info_callback);
        if (SSL_CTX_set_cipher_list(ctx, kCipherList) != 1) return TlsFailure("Cannot create SSL ctx");
        ssl = SSL_new(ctx);
        if (!ssl) return TlsFailure("Cannot create SSL");
        SSL_set_mode(ssl, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER | SSL_MODE_ENABLE_PARTIAL_WRITE);
        BIO* internal = nullptr;
        if (BIO_new_bio_pair(&internal, kBioPairSize, &network, kBioPairSize) != 1) {
            network = nullptr;
            return TlsFailure("Cannot create SSL buffer");
        }
        SSL_set_bio(ssl, internal, internal);
        SSL_set_connect_state(ssl);
        if (!pendingInput.empty()) {
            BIO_write(network, pendingInput.data(), int(pendingInput.size()));
            pendingInput.clear();
        }
        step = kHandshake;
        return true;
    }

    // Logs what an SSL call's result means; true for the normal ones.
    bool CheckSslResult(int result) {
        int code = SSL_get_error(ssl, result);
        switch (code) {
            case SSL_ERROR_NONE:
            case SSL_ERROR_WANT_READ:
            case SSL_ERROR_WANT_WRITE:
                return true;
            case SSL_ERROR_ZERO_RETURN:
                state = kShuttingDown;
                return false;
            default:
                VLOG(1, "SSL error: " << OpenSslErrors());
                return false;
        }
    }

    bool ValidateFingerprint(X509* certificate) {
        if (fingerprints.empty()) {
            VLOG(1, "ValidateFingerprint: no trusted fingerprint: " << host << ":" << port);
            return false;
        }
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned length = 0;
        if (X509_digest(certificate, EVP_sha256(), digest, &length) != 1 || length != 32) {
            VLOG(1, "ValidateFingerprint: digest error: " << host << ":" << port);
            return false;
        }
        std::string raw(reinterpret_cast<char*>(digest), length);
        for (const auto& trusted : fingerprints) {
            if (trusted == raw) return true;
        }
        VLOG(1, "ValidateFingerprint: signature not trusted " << HexOf(digest, length));
        return false;
    }

    bool ValidateCertificate(X509* certificate, long verifyResult) {
        if (!certificate) {
            VLOG(1, "ValidateCertificate: certificate not found: " << host << ":" << port);
            return false;
        }
        // Only a lone self-signed certificate can be pinned; chains and CA-issued certificates
        // are refused whatever their digests.
        if (verifyResult != X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT) {
            VLOG(1, "ValidateCertificate: verification result " << verifyResult << " ("
                                                                << X509_verify_cert_error_string(verifyResult) << ")");
            return false;
        }
        // Same subject and issuer is not enough: the certificate must carry its own key's signature.
        EVP_PKEY* key = X509_get0_pubkey(certificate);
        if (!key || X509_verify(certificate, key) != 1) {
            ERR_clear_error();
            VLOG(1, "ValidateCertificate: certificate is not self-signed: " << host << ":" << port);
            return false;
        }
        return ValidateFingerprint(certificate);
    }

    bool DoHandshake() {
        int rc = SSL_do_handshake(ssl);
        if (rc != 1) {
            int code = SSL_get_error(ssl, rc);
            if (code == SSL_ERROR_WANT_READ || code == SSL_ERROR_WANT_WRITE) return true;
            VLOG(1, "Cannot establish SSL connection to " << host << ":" << port << " " << OpenSslErrors());
            return false;
        }
        X509* certificate = SSL_get1_peer_certificate(ssl);
        bool accepted = ValidateCertificate(certificate, SSL_get_verify_result(ssl));
        if (certificate) X509_free(certificate);
        if (!accepted) {
            VLOG(1, "Cannot establish SSL connection to " << host << ":" << port);
            double until = Now() + rejectPause;
            while (state == kConnecting && Now() < until) {
                CMutex::CWaitScope scope(mutex);
                platform::Clock().TimedWait(&pauseCond, mutex.Native(), until);
            }
            return false;
        }
        VLOG(4, "SSL connection to " << host << ":" << port << " established, " << SSL_get_version(ssl) << " "
                                     << SSL_get_cipher_name(ssl));
        state = kConnected;
        step = kCommunication;
        Deliver(false, [](CSslConnectionClient* c, CSslConnection* conn) { c->ConnectionEstablish(conn); });
        return true;
    }

    bool DoCommunication() {
        if (SSL_pending(ssl) > 0 || BIO_ctrl_pending(SSL_get_rbio(ssl)) > 0)
            Deliver(false, [](CSslConnectionClient* c, CSslConnection* conn) { c->ConnectionCanRead(conn); });
        if (ssl && BIO_ctrl_get_write_guarantee(SSL_get_wbio(ssl)) > 0)
            Deliver(false, [](CSslConnectionClient* c, CSslConnection* conn) { c->ConnectionCanWrite(conn); });
        return true;
    }

    bool DoShutdown() {
        if (!ssl || error != 0) return false;
        // Nothing to say to a peer that never finished the handshake.
        if (!SSL_is_init_finished(ssl)) return false;
        int rc = SSL_shutdown(ssl);
        if (rc == 1) {
            VLOG(4, "SSL shutdown completed");
            return false;
        }
        if (rc == 0) return Now() < shutdownDeadline;
        int code = SSL_get_error(ssl, rc);
        if (code == SSL_ERROR_WANT_READ || code == SSL_ERROR_WANT_WRITE) return Now() < shutdownDeadline;
        VLOG(1, "SSL error: SSL shutdown " << OpenSslErrors());
        return false;
    }

    bool RunStep() {
        switch (step) {
            case kHandshake:
                if (state == kConnecting && HandshakeExpired()) {
                    HandshakeTimedOut();
                    return false;
                }
                return DoHandshake();
            case kCommunication:
                return DoCommunication();
            case kShutdown:
                return DoShutdown();
        }
        return false;
    }

    // ---- moving bytes ----

    bool MoveOutput() {
        char* data = nullptr;
        int available = BIO_nread0(network, &data);
        if (available <= 0) return false;
        writable = false;
        ssize_t n = send(fd, data, size_t(available), MSG_NOSIGNAL);
        if (n > 0) {
            output.AddBytesTransfered(uint32_t(n));
            BIO_nread(network, &data, int(n));
            return true;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return false;
        if (KeepReadingAfterEnd(n < 0 ? errno : EPIPE)) return true;
        NetworkError(n < 0 ? errno : EPIPE, "Socket write");
        return false;
    }

    bool MoveInput() {
        char* room = nullptr;
        int space = BIO_nwrite0(network, &room);
        if (space <= 0) {
            inputBlocked = true;
            return false;
        }
        inputBlocked = false;
        ssize_t n = recv(fd, room, size_t(space), 0);
        if (n > 0) {
            input.AddBytesTransfered(uint32_t(n));
            BIO_nwrite(network, &room, int(n));
            // A read that filled the room most likely left more behind: asking poll() first
            // would cost a system call for every pair's worth of bytes. Poll all the same when
            // input is shaped (the limiter decides there) or when output waits for a socket not
            // known to be writable (only poll can say when it is).
            // Once the peer is gone the kernel's last bytes are read without waiting for poll,
            // which would only report the end again.
            if (peerGone == 0 &&
                (n < space || input.Limit() != 0 || (!writable && BIO_ctrl_pending(network) > 0)))
                readable = false;
            return true;
        }
        readable = false;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return false;
        // The peer's end of stream is a reset as far as the session is concerned.
        const int number = n == 0 ? ECONNRESET : errno;
        if (KeepReadingAfterEnd(number)) {
            socketDone = true;
            readable = false;
            return true;
        }
        NetworkError(number, "Socket read");
        return false;
    }

    // The peer is gone: what it sent before is read and handed over all the same, as it would
    // have been had the end come a moment later (a restore's last chunks, an answer, a last
    // error). Only while communicating; false when the end is to be reported now.
    bool KeepReadingAfterEnd(int number) {
        if (state != kConnected || step != kCommunication || !ssl) return false;
        if (peerGone == 0) {
            VLOG(4, "Peer gone: (" << number << ") " << strerror(number) << "; reading what it sent first");
            peerGone = number;
            drainDeadline = Now() + kWriteTimeout;
        }
        writable = false;
        readable = !socketDone;
        return true;
    }

    // After the peer went: waits for the session to take what is left, then reports the end.
    // A session that does not read (its own queues full, answers it can no longer send) has
    // until the deadline.
    bool WaitForDrain() {
        if (state != kConnected) return false;
        const bool empty = SSL_pending(ssl) == 0 && BIO_ctrl_pending(SSL_get_rbio(ssl)) == 0;
        if (socketDone && (drained || empty)) {
            NetworkError(peerGone, "Socket read");
            return false;
        }
        if (Now() >= drainDeadline) {
            VLOG(2, "Peer gone: the session did not take its last bytes within " << kWriteTimeout << " s");
            NetworkError(peerGone, "Socket read");
            return false;
        }
        if (PollSocket(0, MillisecondsUntil(drainDeadline, 300000), false) < 0) {
            NetworkError(errno, "poll");
            return false;
        }
        if (!socketDone) readable = true;
        return true;
    }

    bool WaitForNetwork() {
        if (peerGone != 0) return WaitForDrain();
        int timeout = 300000;
        short events = 0;
        // Only live traffic is shaped: a handshake or a closing exchange goes at once.
        bool shaped = state == kConnected;
        if (!readable) {
            double hold = shaped ? input.LimitTransfer() : 0;
            if (hold > 0) timeout = std::min(timeout, int(std::ceil(hold)));
            else events |= POLLIN;
        }
        if (!writable) {
            double hold = shaped ? output.LimitTransfer() : 0;
            if (hold > 0) {
                timeout = std::min(timeout, int(std::ceil(hold)));
            } else {
                events |= POLLOUT;
                if (writeDeadline == 0) writeDeadline = Now() + kWriteTimeout;
            }
        }
        if (state == kConnecting) timeout = std::min(timeout, MillisecondsUntil(handshakeDeadline, timeout));
        if (writeDeadline != 0) timeout = std::min(timeout, MillisecondsUntil(writeDeadline, timeout));
        if (state == kShuttingDown) timeout = std::min(timeout, MillisecondsUntil(shutdownDeadline, timeout));

        int revents = PollSocket(events, timeout);
        if (revents < 0) {
            NetworkError(errno, "poll");
            return false;
        }
        if (revents & (POLLERR | POLLHUP | POLLNVAL)) {
            int soError = 0;
            socklen_t len = sizeof soError;
            getsockopt(fd, SOL_SOCKET, SO_ERROR, &soError, &len);
            if (!(revents & POLLNVAL) && KeepReadingAfterEnd(soError ? soError : ECONNRESET)) return true;
            NetworkError(soError ? soError : ECONNRESET, "poll");
            return false;
        }
        if (revents & POLLIN) readable = true;
        if (revents & POLLOUT) {
            writable = true;
            writeDeadline = 0;
        } else if (writeDeadline != 0 && Now() >= writeDeadline) {
            VLOG(4, "Connection timeout");
            NetworkError(ETIMEDOUT, "socket");
            return false;
        }
        if (state == kConnecting && HandshakeExpired()) {
            HandshakeTimedOut();
            return false;
        }
        return true;
    }

    // ---- the thread ----

    void Run() {
        CMutexLock lock(mutex);
        if (state != kConnecting) return;
        readable = writable = inputBlocked = false;
        peerGone = 0;
        socketDone = drained = false;
        error = 0;
        handshakeDeadline = Now() + handshakeTimeout;
        // A Close while the socket was connecting (the lock is released while it waits) leaves
        // nothing to set up: TLS would start its handshake again over the close and keep an
        // ownerless connection open until the peer hangs up.
        bool ready = CreateConnection() && StillConnecting() && SetUpTls();
        if (ready) {
            writeDeadline = 0;
            for (;;) {
                if (!RunStep()) break;
                bool moved = false;
                if (writable && fd >= 0) moved |= MoveOutput();
                if (readable && fd >= 0 && state != kFailed) moved |= MoveInput();
                if (state == kFailed || state == kClosed) break;
                if (moved) continue;
                if (!WaitForNetwork()) break;
            }
        } else {
            // The failing step reported what it had to; nothing more follows.
            client = nullptr;
        }
        CloseSocket();
        state = kClosed;
        VLOG(4, "Connection " << host << ":" << port << " closed");
        Deliver(true, [](CSslConnectionClient* c, CSslConnection* conn) { c->ConnectionClosed(conn); });
        FreeTls();
    }

    static void ThreadMain(void* arg) {
        {
            CSmartPtr<SSocketData*> self(static_cast<SSocketData*>(arg));
            self->Release();  // the reference Connect took for the thread is now `self`
            self->Run();
        }
        --s_Threads;
    }

    static std::atomic<int> s_Threads;
};

std::atomic<int> CSslConnection::SSocketData::s_Threads{0};

int CSslConnection::RunningThreads() { return SSocketData::s_Threads.load(); }

STlsCertificate::~STlsCertificate() {
    if (certificate) X509_free(certificate);
    if (key) EVP_PKEY_free(key);
}

CSslConnection::CSslConnection() : m_Data(new SSocketData) { m_Data->owner = this; }

CSslConnection::~CSslConnection() { Close(); }

bool CSslConnection::Initialize(const std::string& host, uint32_t port, CSslConnectionClient* client) {
    CMutexLock lock(m_Data->mutex);
    m_Host = host;
    m_Port = port;
    m_Data->host = host;
    m_Data->port = port;
    m_Data->client = client;
    return true;
}

void CSslConnection::SetSslSettings(const SSslSettings& settings) {
    CMutexLock lock(m_Data->mutex);
    if (settings.pinCertificates) m_Data->fingerprints = settings.trustedFingerprints;
}

void CSslConnection::SetProxySettings(const TProxySettings& settings) {
    CMutexLock lock(m_Data->mutex);
    m_Data->proxy = settings;
}

void CSslConnection::SetHandshakeTimeout(double seconds) {
    CMutexLock lock(m_Data->mutex);
    m_Data->handshakeTimeout = seconds;
}

void CSslConnection::SetRejectPause(double seconds) {
    CMutexLock lock(m_Data->mutex);
    m_Data->rejectPause = seconds;
}

int CSslConnection::Connect() {
    SSocketData* d = m_Data.Get();
    CMutexLock lock(d->mutex);
    if (d->state != kClosed || !d->owner) {
        VLOG(1, "Socket not closed. Status " << d->state);
        d->error = EISCONN;
        errno = EISCONN;
        return -1;
    }
    if (!d->interrupter.IsValid()) {
        d->error = EMFILE;
        errno = EMFILE;
        return -1;
    }
    d->state = kConnecting;
    d->AddRef();  // handed to the thread
    ++SSocketData::s_Threads;
    // Numbered by attempt, so a log of attempts can be matched with `ps -L`.
    static std::atomic<unsigned> attempts{0};
    CDetachedThread thread(&SSocketData::ThreadMain, d, "zmr-conn-" + std::to_string(attempts++));
    int rc = thread.Run();
    if (rc != 0) {
        --SSocketData::s_Threads;
        d->state = kClosed;
        d->Release();
        d->error = rc;
        errno = rc;
        return -1;
    }
    return 0;
}

void CSslConnection::Close() {
    SSocketData* d = m_Data.Get();
    CMutexLock lock(d->mutex);
    d->client = nullptr;
    d->owner = nullptr;
    if (d->state == kConnecting || d->state == kConnected) {
        VLOG(4, "Request shutdown connection");
        d->step = SSocketData::kShutdown;
        d->state = kShuttingDown;
        d->shutdownDeadline = Now() + kShutdownTimeout;
        pthread_cond_broadcast(&d->pauseCond);
        d->Wake();
    }
}

int CSslConnection::Write(const void* data, int size) {
    SSocketData* d = m_Data.Get();
    CMutexLock lock(d->mutex);
    if (int result; !d->CanMoveData(size, &result)) return result;
    int n = SSL_write(d->ssl, data, size);
    if (n <= 0) {
        d->CheckSslResult(n);
        n = 0;
    }
    if (n > 0 && d->writable) d->Wake();
    return n;
}

int CSslConnection::Read(void* buffer, int size) {
    SSocketData* d = m_Data.Get();
    CMutexLock lock(d->mutex);
    if (int result; !d->CanMoveData(size, &result)) return result;
    int n = SSL_read(d->ssl, buffer, size);
    if (n > 0) return n;
    int code = SSL_get_error(d->ssl, n);
    if (code == SSL_ERROR_WANT_READ) {
        // Past the peer's end this read took the last of it: the thread reports the end now.
        if (d->socketDone) d->drained = true;
        if (d->inputBlocked || d->socketDone) d->Wake();
    } else if (code == SSL_ERROR_WANT_WRITE) {
        d->Wake();
    } else {
        d->CheckSslResult(n);
        // The peer closed TLS: the thread answers the close and reports the end.
        if (d->state == kShuttingDown) {
            d->step = SSocketData::kShutdown;
            d->shutdownDeadline = Now() + kShutdownTimeout;
            d->Wake();
        }
    }
    return 0;
}

int CSslConnection::GetLocalAddress(uint32_t& address) {
    CMutexLock lock(m_Data->mutex);
    address = 0;
    if (m_Data->fd < 0) return EBADF;
    sockaddr_in local{};
    socklen_t len = sizeof local;
    if (getsockname(m_Data->fd, reinterpret_cast<sockaddr*>(&local), &len) != 0) return errno;
    if (local.sin_family != AF_INET) return EAFNOSUPPORT;
    address = local.sin_addr.s_addr;
    return 0;
}

int CSslConnection::GetLocalAddressText(std::string& address) {
    CMutexLock lock(m_Data->mutex);
    address.clear();
    if (m_Data->fd < 0) return EBADF;
    sockaddr_storage local{};
    socklen_t len = sizeof local;
    if (getsockname(m_Data->fd, reinterpret_cast<sockaddr*>(&local), &len) != 0) return errno;
    char text[INET6_ADDRSTRLEN] = {};
    if (local.ss_family == AF_INET) {
        inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&local)->sin_addr, text, sizeof text);
    } else if (local.ss_family == AF_INET6) {
        const in6_addr& v6 = reinterpret_cast<sockaddr_in6*>(&local)->sin6_addr;
        if (IN6_IS_ADDR_V4MAPPED(&v6)) inet_ntop(AF_INET, &v6.s6_addr[12], text, sizeof text);
        else inet_ntop(AF_INET6, &v6, text, sizeof text);
    } else {
        return EAFNOSUPPORT;
    }
    address = text;
    return 0;
}

std::vector<const addrinfo*> ConnectOrder(const addrinfo* list) {
    std::vector<const addrinfo*> order;
    for (const addrinfo* ai = list; ai; ai = ai->ai_next) order.push_back(ai);
    std::stable_partition(order.begin(), order.end(), [](const addrinfo* ai) { return ai->ai_family == AF_INET; });
    return order;
}

int CSslConnection::State() {
    CMutexLock lock(m_Data->mutex);
    return m_Data->state;
}

int CSslConnection::Error() {
    CMutexLock lock(m_Data->mutex);
    return m_Data->error;
}

bool CSslConnection::IsDelivering() { return m_Data->delivering.load() != 0; }

void CSslConnection::SetLimits(uint32_t inputLimit, uint32_t outputLimit) {
    CMutexLock lock(m_Data->mutex);
    m_Data->input.SetLimit(inputLimit);
    m_Data->output.SetLimit(outputLimit);
    m_Data->Wake();
}

void CSslConnection::GetSpeeds(CConnectionLimiter::SSpeed& input, CConnectionLimiter::SSpeed& output) {
    CMutexLock lock(m_Data->mutex);
    input = m_Data->input.ActualSpeed();
    output = m_Data->output.ActualSpeed();
}

void CSslConnection::WakeUp() {
    CMutexLock lock(m_Data->mutex);
    pthread_cond_broadcast(&m_Data->pauseCond);
    m_Data->Wake();
}

std::string CSslConnection::Sha256Hex(X509* certificate) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned length = 0;
    if (!certificate || X509_digest(certificate, EVP_sha256(), digest, &length) != 1) return {};
    return HexOf(digest, length);
}

SCertificateInfo CSslConnection::GetCertificateInfo(X509* certificate) {
    SCertificateInfo info;
    if (!certificate) return info;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned length = 0;
    if (X509_digest(certificate, EVP_sha1(), digest, &length) == 1) info.fingerprint = HexOf(digest, length);
    // Certificate times are UTC: converted as such, not as local time.
    struct tm when{};
    const ASN1_TIME* notAfter = X509_get0_notAfter(certificate);
    if (notAfter && ASN1_TIME_to_tm(notAfter, &when) == 1) info.expiry = timegm(&when);
    when = {};
    const ASN1_TIME* notBefore = X509_get0_notBefore(certificate);
    if (notBefore && ASN1_TIME_to_tm(notBefore, &when) == 1) info.notBefore = timegm(&when);
    return info;
}

SCertificateInfo CSslConnection::GetCertificateInfo(const STlsCertificate& certificate) {
    return GetCertificateInfo(certificate.certificate);
}

}  // namespace velko
