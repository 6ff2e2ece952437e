/*
 * Listens for TLS peers on an IPv4 socket and hands accepted descriptors, with no handshake done
 * yet, to a client. A context built from the certificate is passed to Start, which opens the
 * socket and registers a read event; that event then runs the accept loop on the task queue.
 * Start, the accept loop and Shutdown share one mutex, held also during the client's calls, so a
 * shutdown from another thread waits for a call under way. A descriptor of -1 marks the listener
 * as shut and lets Start be called again.
 */
#include "Agent/lan/net/TlsListener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "Agent/lan/net/TlsConnection.h"
#include "common/base/Logger.h"
#include "common/text/LogText.h"

namespace velko {

CSmartPtr<CTlsContext*> CTlsContext::Create(const STlsCertificate& certificate) {
    if (!certificate.certificate || !certificate.key) return nullptr;
    // Held by a smart pointer from the start: an early return below drops the object, and its
    // destructor frees the OpenSSL context if there is one.
    CSmartPtr<CTlsContext*> context(new CTlsContext);
    context->m_Context = SSL_CTX_new(TLS_method());
    if (!context->m_Context) return nullptr;
    ConfigureLanTlsContext(context->m_Context);
    if (SSL_CTX_use_certificate(context->m_Context, certificate.certificate) != 1 ||
        SSL_CTX_use_PrivateKey(context->m_Context, certificate.key) != 1 ||
        SSL_CTX_check_private_key(context->m_Context) != 1) {
        VLOG(1, "FSA cannot use the LAN certificate for listening");
        return nullptr;
    }
    return context;
}

CTlsContext::~CTlsContext() {
    if (m_Context) SSL_CTX_free(m_Context);
}

CTlsListener::~CTlsListener() { Shutdown(); }

bool CTlsListener::Start(const std::string& address, uint16_t port, CTaskQueue* queue, CIoEventService* io,
                         CSmartPtr<CTlsContext*> context, CTlsListenerClient* client) {
    std::lock_guard lock(m_Mutex);
    if (m_Fd >= 0 || !queue || !io || !context || !client) return false;
    sockaddr_in where{};
    where.sin_family = AF_INET;
    where.sin_port = htons(port);
    if (inet_pton(AF_INET, address.c_str(), &where.sin_addr) != 1) {
        VLOG(1, "FSA listener address not IPv4: " << LogText(address));
        return false;
    }
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd < 0) {
        VLOG(1, "FSA listener socket failed: err=" << errno);
        return false;
    }
    const int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    // getsockname writes the bound address back into where, which is how a requested port 0
    // becomes a real one: if the system picks 40001, m_Port becomes 40001.
    socklen_t length = sizeof where;
    if (bind(fd, reinterpret_cast<sockaddr*>(&where), sizeof where) != 0 || listen(fd, SOMAXCONN) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&where), &length) != 0) {
        // Saved first, since close may change errno before it is logged.
        const int error = errno;
        close(fd);
        VLOG(1, "FSA listener cannot listen on " << LogText(address) << ":" << port << ": err=" << error);
        return false;
    }
    m_Fd = fd;
    m_Port = ntohs(where.sin_port);
    m_Queue = queue;
    m_Io = io;
    m_Context = context;
    m_Client = client;
    m_Event = std::make_unique<CIoEvent>(fd, [this] { HandleAccept(); }, this);
    if (!io->Register(*m_Event, kIoEventRead)) {
        VLOG(1, "FSA listener cannot watch its socket");
        // Takes the mutex again on this thread, which works only because it is recursive, and
        // closes the descriptor so that a later Start is possible.
        Shutdown();
        return false;
    }
    VLOG(3, "FSA listening on " << LogText(address) << ":" << m_Port);
    return true;
}

uint16_t CTlsListener::Port() {
    std::lock_guard lock(m_Mutex);
    return m_Fd >= 0 ? m_Port : 0;
}

void CTlsListener::Shutdown() {
    std::unique_ptr<CIoEvent> event;
    CTaskQueue* queue = nullptr;
    {
        std::lock_guard lock(m_Mutex);
        if (m_Fd < 0) return;
        if (m_Event) m_Io->Unregister(*m_Event, kIoEventRead);
        close(m_Fd);
        m_Fd = -1;
        m_Port = 0;
        m_Io = nullptr;
        m_Client = nullptr;
        m_Context = nullptr;
        queue = m_Queue;
        event = std::move(m_Event);
    }
    // The event may run right now (this call may come from inside it): it finds the descriptor
    // closed and returns. Its object goes once the queue has let go of it.
    if (event && queue) {
        queue->Cancel(event.get());
        std::lock_guard lock(m_Mutex);
        std::erase_if(m_Retired, [queue](const std::unique_ptr<CIoEvent>& e) { return !queue->IsQueued(e.get()); });
        // Running now (this very call may come from inside it): kept until the queue lets go.
        if (queue->IsQueued(event.get())) m_Retired.push_back(std::move(event));
    }
}

void CTlsListener::HandleAccept() {
    std::lock_guard lock(m_Mutex);
    for (;;) {
        // Checked again on every round: the client may have shut the listener down from inside the
        // call just made.
        if (m_Fd < 0 || !m_Client) return;
        sockaddr_in peer{};
        socklen_t length = sizeof peer;
        const int fd = accept4(m_Fd, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
        if (fd < 0) {
            const int error = errno;
            if (error == EAGAIN || error == EWOULDBLOCK) return;
            // These spoil one attempt only; other waiting connections can still be accepted.
            if (error == EINTR || error == ECONNABORTED) continue;
            VLOG(1, "FSA listener accept failed: err=" << error);
            m_Client->OnListenerError(os::StatusCodeForErrno(error));
            return;
        }
        char text[INET_ADDRSTRLEN] = "";
        inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
        // A reference of its own: a shutdown from inside the client's call clears m_Context while
        // the client may still be using the pointer.
        CSmartPtr<CTlsContext*> context = m_Context;
        m_Client->OnListenerConnectionRequest(fd, text, ntohs(peer.sin_port), context.Get());
    }
}

}  // namespace velko
