/*
 * Runs one TLS connection over a non-blocking socket, as the connecting or the accepting side.
 * OpenSSL does not touch the socket: it works on one half of a BIO pair, and WriteNetwork and
 * ReadNetwork carry the encrypted bytes between the other half, m_Network, and the descriptor.
 * Socket events enter through HandleEvent, which moves bytes and lets RunStatus go on with the
 * handshake, the data or the shutdown. Client callbacks may close or restart the connection, so
 * code that goes on after one first compares m_Generation with the value it saw before.
 */
#include "Agent/lan/net/TlsConnection.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <string>
#include <utility>

#include "Agent/lan/net/TlsListener.h"
#include "common/base/Logger.h"
#include "common/text/LogText.h"

namespace velko {

namespace {

// The peers approve each other by their certificates' signatures through the service, not by a
// certificate authority: every certificate passes here.
int AcceptAnyCertificate(int, X509_STORE_CTX*) { return 1; }

const char* SideOf(const SSL* ssl, int where) {
    if (where & SSL_ST_CONNECT) return "SSL_connect";
    if (where & SSL_ST_ACCEPT) return "SSL_accept";
    (void)ssl;
    return "undefined";
}

// The meaning of `ret` depends on `where`: an alert's code for SSL_CB_ALERT, the result of the
// call for SSL_CB_EXIT. A negative result is logged as an error although a non-blocking handshake
// that merely waits for bytes ends the same way.
void InfoCallback(const SSL* ssl, int where, int ret) {
    if (!LogEnabled(4)) return;
    const void* address = ssl;
    if (where & SSL_CB_LOOP) {
        VLOG(4, address << ":SSL LOOP:" << SideOf(ssl, where) << ":" << SSL_state_string_long(ssl));
    } else if (where & SSL_CB_ALERT) {
        VLOG(4, address << ":SSL ALERT " << ((where & SSL_CB_READ) ? "read:" : "write:") << SSL_alert_type_string_long(ret)
                        << ":" << SSL_alert_desc_string_long(ret));
    } else if (where & SSL_CB_EXIT) {
        if (ret == 0) {
            VLOG(4, address << ":SSL EXIT:" << SideOf(ssl, where) << ": failed in " << SSL_state_string_long(ssl));
        } else if (ret < 0) {
            VLOG(4, address << ":SSL EXIT:" << SideOf(ssl, where) << ": error in " << SSL_state_string_long(ssl));
        }
    }
}

bool SetNonBlocking(int fd) {
    const int flags = fcntl(fd, F_GETFL, 0);
    return flags >= 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

// Tells a made TCP connection from one still under way: getpeername fails until the connect has
// succeeded.
bool HasPeer(int fd) {
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    return getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) == 0;
}

// Empties this thread's OpenSSL error queue into one line, oldest first. Each entry is removed as
// it is read, so a second call returns an empty text.
std::string OpenSslErrors() {
    std::string text;
    while (unsigned long e = ERR_get_error()) {
        char buffer[256];
        ERR_error_string_n(e, buffer, sizeof buffer);
        if (!text.empty()) text += "; ";
        text += buffer;
    }
    return text;
}

}  // namespace

void ConfigureLanTlsContext(SSL_CTX* context) {
    SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
    SSL_CTX_set_verify(context, SSL_VERIFY_PEER, AcceptAnyCertificate);
    SSL_CTX_set_session_cache_mode(context, SSL_SESS_CACHE_OFF);
    SSL_CTX_set_num_tickets(context, 0);
    SSL_CTX_set_options(context, SSL_OP_NO_RENEGOTIATION);
}

CTlsConnection::~CTlsConnection() {
    // Close moves the events to m_Retired. They are cancelled in the queue before the member is
    // destroyed, since their functions hold `this`.
    Close();
    // An event that was running when it was closed may have been queued once more since.
    if (m_Queue) {
        for (auto& event : m_Retired) m_Queue->Cancel(event.get());
    }
    if (m_OwnContext) SSL_CTX_free(m_OwnContext);
    m_OwnContext = nullptr;
}

// Must run before a start: Register uses the event service without a check. The timer service may
// be null; then neither handshake nor shutdown has a time limit.
void CTlsConnection::Initialize(CTaskContext* context, CTaskQueue* queue, CIoEventService* io, CTimerService* timers,
                                CTlsConnectionClient* client) {
    m_Context = context;
    m_Queue = queue;
    m_Io = io;
    m_Timers = timers;
    m_Client = client;
    m_Timer.SetContext(context);
    m_Timer.m_Function = [this](CTimerTask*) { OnTimer(); };
}

bool CTlsConnection::EnsureOwnContext() {
    if (m_OwnContext) return true;
    m_OwnContext = SSL_CTX_new(TLS_method());
    if (!m_OwnContext) return false;
    ConfigureLanTlsContext(m_OwnContext);
    return true;
}

// To be called before StartConnect, because an SSL object takes over the context's certificate
// when it is made. Null parts, a certificate that cannot be used and a key that does not belong to
// it give false.
bool CTlsConnection::SetCertificate(const STlsCertificate& certificate) {
    if (!certificate.certificate || !certificate.key || !EnsureOwnContext()) return false;
    const bool ok = SSL_CTX_use_certificate(m_OwnContext, certificate.certificate) == 1 &&
                    SSL_CTX_use_PrivateKey(m_OwnContext, certificate.key) == 1 &&
                    SSL_CTX_check_private_key(m_OwnContext) == 1;
    if (!ok) VLOG(1, "FSA cannot use the LAN certificate: " << OpenSslErrors());
    return ok;
}

bool CTlsConnection::MakeSsl(SSL_CTX* context, bool server) {
    m_Ssl = SSL_new(context);
    if (!m_Ssl) return false;
    // Partial writes let SSL_write return after one record, so Send may take 16384 of 40000 bytes
    // and the caller comes back with the rest. A moving buffer lets a write that had to wait be
    // repeated from another address, as the caller's buffer need not stay in place.
    SSL_set_mode(m_Ssl, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER | SSL_MODE_ENABLE_PARTIAL_WRITE);
    SSL_set_info_callback(m_Ssl, InfoCallback);
    // Chooses the role once; SSL_do_handshake then serves both sides.
    if (server) SSL_set_accept_state(m_Ssl);
    else SSL_set_connect_state(m_Ssl);
    return true;
}

// Takes the events out of use without destroying one that may be running: deleting an event inside
// its own function would destroy the function under the running code.
void CTlsConnection::RetireEvents() {
    for (auto* event : {&m_ReadEvent, &m_WriteEvent}) {
        if (*event) m_Retired.push_back(std::move(*event));
    }
    // Events no longer in any of the queue's lists can go; one that runs now (this very close
    // may come from inside it) stays until a later start or the destructor.
    std::erase_if(m_Retired, [this](const std::unique_ptr<CIoEvent>& e) { return !m_Queue || !m_Queue->IsQueued(e.get()); });
}

// Watches the descriptor with one event for reading and one for writing. Each function carries the
// generation of this start, so an event still queued after a close or a change of address is
// recognised in HandleEvent and ignored. The generation must therefore be raised before this call,
// not after it.
void CTlsConnection::Register() {
    const uint64_t generation = m_Generation;
    m_ReadEvent = std::make_unique<CIoEvent>(m_Fd, nullptr, m_Context);
    m_WriteEvent = std::make_unique<CIoEvent>(m_Fd, nullptr, m_Context);
    CIoEvent* read = m_ReadEvent.get();
    CIoEvent* write = m_WriteEvent.get();
    read->m_Function = [this, read, generation] { HandleEvent(read, generation, true); };
    write->m_Function = [this, write, generation] { HandleEvent(write, generation, false); };
    if (!m_Io->Register(*read, kIoEventRead) || !m_Io->Register(*write, kIoEventWrite)) {
        VLOG(1, "TLS cannot watch conn=" << m_Fd);
        Close();
        ReportError(os::kFailure);
    }
}

void CTlsConnection::StartTimer(double seconds) {
    if (!m_Timers || seconds <= 0) return;
    // Set before scheduling, as OnTimer ignores a run that finds it false.
    m_TimerArmed = true;
    m_Timers->Schedule(m_Timer, seconds, 0);
}

// Close frees m_OwnContext, and with it the certificate set for the coming start. Taking the
// pointer out first lets it survive.
void CTlsConnection::CloseKeepingCertificate() {
    SSL_CTX* own = std::exchange(m_OwnContext, nullptr);
    Close();
    m_OwnContext = own;
}

// Prepares everything that can fail without the network first, then resolves, connects and
// registers. Failures come through OnConnectionError, after Close, so the client finds the object
// already reset and may start it again from the callback; nothing here touches the object after
// the report.
void CTlsConnection::StartConnect(const std::string& host, uint16_t port, double timeoutSeconds) {
    if (m_Fd >= 0 || m_Ssl) CloseKeepingCertificate();
    ++m_Generation;
    if (!EnsureOwnContext() || !MakeSsl(m_OwnContext, false)) {
        Close();
        VLOG(1, "Cannot allocate SSL struct, connect " << LogText(host));
        ReportError(os::kOutOfMemory);
        return;
    }
    BIO* internal = nullptr;
    if (BIO_new_bio_pair(&internal, kBioPairSize, &m_Network, kBioPairSize) != 1) {
        Close();
        VLOG(1, "Cannot allocate TLS internal buffer, connect " << LogText(host));
        ReportError(os::kOutOfMemory);
        return;
    }
    // The SSL object now owns the internal half, which SSL_free releases; m_Network stays ours and
    // is freed separately.
    SSL_set_bio(m_Ssl, internal, internal);

    std::string error;
    m_Addresses.clear();
    m_NextAddress = 0;
    m_Host = host;
    m_Port = port;
    // Host, port and list are kept in members because TryNextAddress goes on with them after this
    // call has returned.
    if (!m_Resolver(host, port, m_Addresses, error)) {
        Close();
        VLOG(1, "TLS cannot resolve host " << LogText(host) << ": " << error);
        ReportError(os::kFailure);
        return;
    }
    if (!ConnectNextAddress()) {
        Close();
        VLOG(1, "TLS cannot connect to " << LogText(host) << ":" << port);
        ReportError(os::kFailure);
        return;
    }
    VLOG(4, "Connecting to " << LogText(host) << ":" << port << " conn=" << m_Fd << " ssl=" << static_cast<const void*>(m_Ssl));
    m_Status = status_connecting;
    // A time-out of 0 leaves only the handshake bound.
    StartTimer(timeoutSeconds > 0 ? std::min(timeoutSeconds, m_HandshakeLimit) : m_HandshakeLimit);
    Register();
}

// Blocks until the system resolver has answered. Addresses are appended to `out`, which the caller
// empties first.
bool ResolvePeer(const std::string& host, uint16_t port, std::vector<SPeerAddress>& out, std::string& error) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    addrinfo* list = nullptr;
    const int resolved = getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &list);
    if (resolved != 0) {
        error = gai_strerror(resolved);
        return false;
    }
    // Two passes put IPv4 before IPv6 and keep the resolver's order within each: v6a, v4a, v4b
    // becomes v4a, v4b, v6a.
    for (int family : {AF_INET, AF_INET6}) {
        for (addrinfo* a = list; a; a = a->ai_next) {
            // The length check keeps the copy below inside sockaddr_storage.
            if (a->ai_family != family || a->ai_addrlen > sizeof(sockaddr_storage)) continue;
            SPeerAddress address;
            memcpy(&address.address, a->ai_addr, a->ai_addrlen);
            address.length = a->ai_addrlen;
            out.push_back(address);
        }
    }
    freeaddrinfo(list);
    if (out.empty()) error = "no IPv4 or IPv6 address";
    return !out.empty();
}

// Takes addresses from m_NextAddress on until a connect succeeds or is under way. The index moves
// past the address in use, so a later call goes on with the one after it. False means that the
// list is used up and no descriptor is open.
bool CTlsConnection::ConnectNextAddress() {
    m_TcpUp = false;
    while (m_Fd < 0 && m_NextAddress < m_Addresses.size()) {
        const SPeerAddress& a = m_Addresses[m_NextAddress++];
        const int fd = socket(a.address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
        if (fd < 0) continue;
        if (!SetNonBlocking(fd)) {
            const int error = errno;
            close(fd);
            VLOG(1, "Cannot set socket=" << fd << " to nonblocking mode: err=" << error);
            continue;
        }
        // A connect that succeeds or is under way is kept; should it fail before the TCP
        // connection is made, the next address gets its turn (TryNextAddress).
        if (connect(fd, reinterpret_cast<const sockaddr*>(&a.address), a.length) == 0 || errno == EINPROGRESS) {
            m_Fd = fd;
            return true;
        }
        // Saved before logging and closing, either of which may change errno.
        const int error = errno;
        VLOG(4, "Cannot connect socket=" << fd << ": err=" << error);
        close(fd);
    }
    return m_Fd >= 0;
}

// False means that nothing was changed and the caller deals with the error itself. True means that
// it has been dealt with, by a new attempt or by closing and reporting, and the caller must leave
// the connection alone. Once the TCP connection was made no other address is tried: the peer was
// reached.
bool CTlsConnection::TryNextAddress(int error) {
    if (m_Status != status_connecting || m_TcpUp || m_NextAddress >= m_Addresses.size()) return false;
    VLOG(4, "Cannot connect socket=" << m_Fd << ": err=" << error << ", trying the next address of "
                                     << LogText(m_Host));
    // A fresh socket and TLS object; the connection's context and the time-out stay.
    if (m_ReadEvent) m_Io->Unregister(*m_ReadEvent, kIoEventRead);
    // Unregistered before the descriptor is closed, since its number can be given out again at
    // once.
    if (m_WriteEvent) m_Io->Unregister(*m_WriteEvent, kIoEventWrite);
    close(m_Fd);
    m_Fd = -1;
    RetireEvents();
    if (m_Ssl) SSL_free(m_Ssl);
    m_Ssl = nullptr;
    if (m_Network) BIO_free(m_Network);
    m_Network = nullptr;
    m_SocketError = 0;
    // Makes events of the previous socket that are still queued stale before the new ones are
    // registered.
    ++m_Generation;
    BIO* internal = nullptr;
    if (!MakeSsl(m_OwnContext, false) || BIO_new_bio_pair(&internal, kBioPairSize, &m_Network, kBioPairSize) != 1) {
        Close();
        VLOG(1, "Cannot allocate SSL struct, connect " << LogText(m_Host));
        ReportError(os::kOutOfMemory);
        return true;
    }
    SSL_set_bio(m_Ssl, internal, internal);
    if (!ConnectNextAddress()) {
        Close();
        VLOG(1, "TLS cannot connect to " << LogText(m_Host) << ":" << m_Port);
        // Reports the error of the attempt that brought us here, as the remaining addresses failed
        // without one being passed back.
        ReportError(os::StatusCodeForErrno(error));
        return true;
    }
    VLOG(4, "Connecting to " << LogText(m_Host) << ":" << m_Port << " conn=" << m_Fd
                             << " ssl=" << static_cast<const void*>(m_Ssl));
    Register();
    return true;
}

void CTlsConnection::StartAccept(int fd, CTlsContext* context) {
    if (m_Fd >= 0 || m_Ssl) CloseKeepingCertificate();
    ++m_Generation;
    // From here on Close also closes the accepted descriptor.
    m_Fd = fd;
    if (!SetNonBlocking(fd)) {
        const int error = errno;
        VLOG(1, "Cannot set conn=" << fd << " to nonblocking mode: err=" << error);
        ReportError(os::StatusCodeForErrno(error));
        return;
    }
    // The listener's context is shared and brings the certificate; m_OwnContext plays no part on
    // this side.
    if (!context || !context->Context() || !MakeSsl(context->Context(), true)) {
        VLOG(1, "Cannot allocate SSL struct, conn=" << fd);
        Close();
        ReportError(os::kOutOfMemory);
        return;
    }
    BIO* internal = nullptr;
    if (BIO_new_bio_pair(&internal, kBioPairSize, &m_Network, kBioPairSize) != 1) {
        VLOG(1, "Cannot allocate internal buffer, conn=" << fd);
        Close();
        ReportError(os::kOutOfMemory);
        return;
    }
    SSL_set_bio(m_Ssl, internal, internal);
    VLOG(4, "Accepting connection conn=" << fd << " ssl=" << static_cast<const void*>(m_Ssl));
    m_Status = status_accepting;
    // A peer that connects and never speaks would otherwise hold the descriptor for ever.
    StartTimer(m_HandshakeLimit);
    Register();
}

// Brings the object back to its idle state without telling the client; callers that have something
// to tell do so afterwards. It may be called repeatedly and from inside a client callback: the
// raised generation is how the code further up the stack learns that its connection is gone.
void CTlsConnection::Close() {
    if (m_Fd >= 0) {
        if (m_ReadEvent) m_Io->Unregister(*m_ReadEvent, kIoEventRead);
        if (m_WriteEvent) m_Io->Unregister(*m_WriteEvent, kIoEventWrite);
        close(m_Fd);
        m_Fd = -1;
    }
    RetireEvents();
    if (m_Ssl) SSL_free(m_Ssl);  // frees the internal half with it
    m_Ssl = nullptr;
    if (m_Network) BIO_free(m_Network);
    m_Network = nullptr;
    if (m_OwnContext) {
        // The certificate goes with the context; a restart takes SetCertificate again.
        SSL_CTX_free(m_OwnContext);
        m_OwnContext = nullptr;
    }
    CancelTimer();
    m_Status = status_none;
    m_SocketError = 0;
    m_Addresses.clear();
    m_NextAddress = 0;
    ++m_Generation;
}

void CTlsConnection::ReportError(os::EStatusCode code) {
    if (m_Client) m_Client->OnConnectionError(this, code);
}

void CTlsConnection::ReportDisconnected() {
    if (m_Client) m_Client->OnConnectionDisconnected(this);
}

void CTlsConnection::HandleEvent(CIoEvent* event, uint64_t generation, bool read) {
    // The read and the write event of one socket can be queued together; when the first closes the
    // connection, the second ends here.
    if (m_Fd < 0 || generation != m_Generation) return;
    const int status = event->Status();
    const bool eof = status & CIoEvent::kStatusEof;
    // A connect still under way that ends: refused or unreachable, told by the error flag, or
    // by the end of file alone (some kernels).
    const bool connecting = m_Status == status_connecting && !m_TcpUp;
    if ((status & CIoEvent::kStatusError) || (eof && connecting)) {
        int error = 0;
        socklen_t length = sizeof error;
        // Kept in m_SocketError, because reading SO_ERROR clears it and the second event would
        // find 0.
        if (getsockopt(m_Fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error) m_SocketError = error;
        // Without a known error the end of file is taken as a refusal. For a host with one IPv4
        // and one IPv6 address, a refused IPv4 connect goes on with IPv6 here and the client hears
        // nothing of it.
        if (connecting && !HasPeer(m_Fd) && TryNextAddress(m_SocketError ? m_SocketError : ECONNREFUSED)) return;
        // The kernel hands the error out once; both events report it.
        if (m_SocketError) {
            ReportError(os::StatusCodeForErrno(m_SocketError));
            return;
        }
    }
    // The TCP connection is made once the socket has a peer; an event of a connect still under
    // way says nothing.
    if (connecting) m_TcpUp = HasPeer(m_Fd);
    if (read) {
        // Bytes that came with the peer's close are still read and handed on before the close
        // is reported: the peer's last message is not lost.
        for (;;) {
            const int moved = ReadNetwork();
            if (moved == 0) RunStatus();
            // Ends when the socket is drained, the BIO is full because the client has not read, an
            // error was reported, or a callback closed or restarted the connection. Going on after
            // a restart would read from the new socket on behalf of the old event.
            if (moved != 0 || m_Fd < 0 || generation != m_Generation) break;
        }
    } else if (!eof) {
        // The state runs even when there was nothing to send. On an outgoing connection this
        // starts the handshake: the acceptor waits for the first message, so no read event would
        // come.
        if (WriteNetwork() != 2 && generation == m_Generation) RunStatus();
    }
    // The generation check keeps a connection closed during the reading from being reported once
    // more.
    if (eof && m_Fd >= 0 && generation == m_Generation) ReportDisconnected();
}

void CTlsConnection::RunStatus() {
    switch (m_Status) {
    case status_connecting:
    case status_accepting: Handshake(); break;
    case status_connected: Connected(); break;
    case status_shuttingdown: ShuttingDown(); break;
    case status_none: break;
    }
}

// Goes on with the handshake as far as the bytes at hand allow; a later event calls it again.
void CTlsConnection::Handshake() {
    const uint64_t generation = m_Generation;
    for (;;) {
        ERR_clear_error();
        const int result = SSL_do_handshake(m_Ssl);
        if (result == 1) break;
        const int error = SSL_get_error(m_Ssl, result);
        if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
            // A step that waits for the peer has usually left a message in the BIO. The first
            // round sends it (0) and tries again; OpenSSL still wants to read, there is nothing
            // more to send (1), and the function returns until the next event. After 2 the error
            // has already been reported.
            if (WriteNetwork() == 0 && generation == m_Generation) continue;
            return;
        }
        VLOG(1, "TLS handshake failed conn=" << m_Fd << ": " << OpenSslErrors());
        ReportError(os::kFailure);
        return;
    }
    const bool accepted = m_Status == status_accepting;
    VLOG(3, (accepted ? "TLS connection accepted conn=" : "TLS connection connected conn=") << m_Fd);
    // Set before the callback, since Send and Receive refuse to work in any other state and the
    // client may use them right away.
    m_Status = status_connected;
    CancelTimer();
    if (m_Client) m_Client->OnConnectionEstablished(this);
    if (generation != m_Generation || m_Fd < 0) return;
    // Sends what the last handshake step left in the BIO. Application data may have arrived
    // together with the peer's last handshake bytes; it is already inside the BIO and no new
    // socket event would announce it, hence the direct call.
    if (WriteNetwork() != 2 && generation == m_Generation) Connected();
}

void CTlsConnection::Connected() {
    const uint64_t generation = m_Generation;
    if (!m_Ssl) return;
    // Data can wait in two places: decrypted in the SSL object, or still encrypted in the BIO. The
    // latter may be part of a record, so a client told that it can read may still get 0 from
    // Receive.
    if (SSL_pending(m_Ssl) > 0 || BIO_ctrl_pending(SSL_get_rbio(m_Ssl)) > 0) {
        if (m_Client) m_Client->OnConnectionCanRead(this);
        if (generation != m_Generation || !m_Ssl) return;
    }
    // The status is looked at again because the client may have called Shutdown while reading.
    // With no room in the BIO a write could take nothing.
    if (m_Status == status_connected && BIO_ctrl_get_write_guarantee(SSL_get_wbio(m_Ssl)) > 0 && m_Client) {
        m_Client->OnConnectionCanWrite(this);
    }
}

// Sends our close message and waits for the peer's. SSL_shutdown first gives 0 (ours written, the
// peer's not seen), WriteNetwork sends it and the loop calls again; now it wants to read, nothing
// is left to send, and the next event goes on from here. A result of 1, or an error, closes the
// connection and reports it as disconnected.
void CTlsConnection::ShuttingDown() {
    const uint64_t generation = m_Generation;
    for (;;) {
        ERR_clear_error();
        const int result = SSL_shutdown(m_Ssl);
        const int error = result == 1 ? SSL_ERROR_NONE : SSL_get_error(m_Ssl, result);
        const bool waiting = result != 1 && (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE ||
                                             (result == 0 && error == SSL_ERROR_SYSCALL) || result == 0);
        if (!waiting) {
            Close();
            ReportDisconnected();
            return;
        }
        if (WriteNetwork() != 0 || generation != m_Generation) return;
    }
}

// Returns 0 when bytes were sent, 1 when there was nothing to send or the socket took none, 2 when
// an error was reported. After 2 the client may have closed the connection.
int CTlsConnection::WriteNetwork() {
    if (m_Fd < 0 || !m_Network) return 1;
    bool sent = false;
    for (;;) {
        char* data = nullptr;
        // Shows the next stretch of waiting bytes without removing them; only what send accepted
        // is taken out. With 17 bytes waiting and 10 accepted, 10 are removed and the next round
        // offers 7. If the socket is full then, the result is 0 and the 7 stay for a later call.
        const long available = BIO_nread0(m_Network, &data);
        if (available <= 0) return sent ? 0 : 1;
        // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error; otherwise SIGPIPE
        // could end the process.
        const ssize_t n = send(m_Fd, data, size_t(available), MSG_NOSIGNAL);
        if (n > 0) {
            BIO_nread(m_Network, &data, int(n));
            sent = true;
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
            if (errno == EINTR) continue;
            return sent ? 0 : 1;
        }
        const int error = n < 0 ? errno : EPIPE;
        VLOG(4, "TLS send error conn=" << m_Fd << ": err=" << error);
        ReportError(os::StatusCodeForErrno(error));
        return 2;
    }
}

// Makes one receive straight into the free space of the BIO, with the same results as
// WriteNetwork: 0 bytes moved, 1 nothing to do for now, 2 error reported.
int CTlsConnection::ReadNetwork() {
    if (m_Fd < 0 || !m_Network) return 1;
    char* space = nullptr;
    const long room = BIO_nwrite0(m_Network, &space);
    // A full BIO has to be emptied by SSL_read first; until then the bytes stay in the socket.
    if (room <= 0) return 1;
    ssize_t n;
    do {
        n = recv(m_Fd, space, size_t(room), 0);
    } while (n < 0 && errno == EINTR);
    if (n > 0) {
        BIO_nwrite(m_Network, &space, int(n));
        return 0;
    }
    // End of file is seen through the event's flags.
    if (n == 0 || errno == EAGAIN || errno == EWOULDBLOCK) return 1;
    const int error = errno;
    VLOG(4, "TLS receive error conn=" << m_Fd << ": err=" << error);
    ReportError(os::StatusCodeForErrno(error));
    return 2;
}

// Returns how many bytes TLS has taken, which can be fewer than `length`; 0 means none, and the
// caller offers the same bytes again when it is told that it can write.
size_t CTlsConnection::Send(const void* bytes, size_t length) {
    if (!m_Ssl || m_Fd < 0 || m_Status != status_connected || length == 0) return 0;
    const int chunk = int(std::min<size_t>(length, INT_MAX));
    const uint64_t generation = m_Generation;
    for (;;) {
        // SSL_get_error also looks at the thread's error queue, so an entry left by an earlier
        // call could make a plain wait look like a failure.
        ERR_clear_error();
        const int n = SSL_write(m_Ssl, bytes, chunk);
        if (n > 0) {
            // The result is not needed: bytes the socket does not take now stay in the BIO, and an
            // error has been reported to the client by WriteNetwork.
            WriteNetwork();
            return size_t(n);
        }
        if (!RetryAfter(n, generation)) return 0;
    }
}

// Decides whether a failed SSL_read or SSL_write is worth repeating at once: only if bytes were
// moved in the direction OpenSSL asked for and no callback closed or restarted the connection. The
// peer's close message is reported as a disconnect and not retried.
bool CTlsConnection::RetryAfter(int result, uint64_t generation) {
    const int error = SSL_get_error(m_Ssl, result);
    int moved = 1;
    if (error == SSL_ERROR_WANT_READ) moved = ReadNetwork();
    else if (error == SSL_ERROR_WANT_WRITE) moved = WriteNetwork();
    else if (error == SSL_ERROR_ZERO_RETURN) ReportDisconnected();
    return moved == 0 && generation == m_Generation && m_Ssl;
}

// Returns the decrypted bytes copied into the buffer, or 0 when no complete record is at hand.
// With an empty BIO the first SSL_read wants to read, RetryAfter fetches from the socket and the
// second delivers.
size_t CTlsConnection::Receive(void* buffer, size_t length) {
    if (!m_Ssl || m_Fd < 0 || m_Status != status_connected || length == 0) return 0;
    const int chunk = int(std::min<size_t>(length, INT_MAX));
    const uint64_t generation = m_Generation;
    for (;;) {
        ERR_clear_error();
        const int n = SSL_read(m_Ssl, buffer, chunk);
        if (n > 0) {
            // Reading may have made TLS answer something (a key update): send it on.
            if (BIO_ctrl_pending(m_Network) > 0) WriteNetwork();
            return size_t(n);
        }
        if (!RetryAfter(n, generation)) return 0;
    }
}

void CTlsConnection::Shutdown() {
    if (!m_Ssl || m_Fd < 0) return;
    CancelTimer();
    m_Status = status_shuttingdown;
    // Started before ShuttingDown, which may finish and close within this call; Close then cancels
    // the timer. The other way round it would stay armed on a closed connection.
    StartTimer(kShutdownTimeout);
    ShuttingDown();
}

// Clears the flag as well, so that a run already under way finds nothing to do.
void CTlsConnection::CancelTimer() {
    if (m_Timers) m_Timers->Cancel(m_Timer);
    m_TimerArmed = false;
}

void CTlsConnection::OnTimer() {
    // A run that slipped past a cancel (it was already under way) does nothing.
    if (!m_TimerArmed || m_Fd < 0) return;
    m_TimerArmed = false;
    if (m_Status == status_connecting || m_Status == status_accepting) {
        VLOG(1, "TLS connection timeout conn=" << m_Fd);
        Close();
        ReportError(os::StatusCodeForErrno(ETIMEDOUT));
    } else if (m_Status == status_shuttingdown) {
        VLOG(1, "TLS shutdown timeout conn=" << m_Fd);
        // A peer that does not answer the close message ends in the same report as one that does:
        // the client asked for the end and gets it as a disconnect, not as an error.
        Close();
        ReportDisconnected();
    }
}

SCertificateInfo CTlsConnection::PeerCertInfo() {
    SCertificateInfo info;
    if (m_Ssl) {
        // This call adds a reference, so the certificate is freed here after its data was read. It
        // is null when the peer presented none.
        X509* peer = SSL_get1_peer_certificate(m_Ssl);
        info = CSslConnection::GetCertificateInfo(peer);
        if (peer) X509_free(peer);
    }
    VLOG(4, "FSA peer cert conn=" << m_Fd << " signature=" << info.fingerprint << " expires=" << info.expiry);
    return info;
}

}  // namespace velko
