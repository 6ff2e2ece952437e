/*
 * Runs a one-shot HTTP listener on an epoll loop and hands its caller the query of the right
 * request. Start opens the socket and registers Accept and a timer; Accept stores connections in
 * m_Clients by descriptor, Read gathers a request up to its blank line, Answer replies and Drop
 * closes. A matching request and the timer end the same way: m_Done is moved out, Stop clears the
 * state, then the callback runs, so one Start gives at most one call.
 */
#include "client/common/web/LoopbackRedirect.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "common/base/Logger.h"

namespace velko::web {
namespace {

constexpr char kPage[] =
    "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>Signed in</title></head>"
    "<body><p>You can close this window and return to the application.</p></body></html>\n";

void SendAll(int fd, const std::string& text) {
    size_t sent = 0;
    while (sent < text.size()) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE,
        // which would end the program by default; MSG_DONTWAIT keeps the loop's thread from
        // blocking.
        const ssize_t n = send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n <= 0) return;  // a browser that does not read gets what fitted
        sent += size_t(n);
    }
}

}  // namespace

std::string RandomHexState() {
    unsigned char bytes[16];
    size_t got = 0;
    while (got < sizeof bytes) {
        const ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return {};
        }
        got += size_t(n);
    }
    std::string hex;
    char pair[3];
    for (unsigned char b : bytes) {
        // The width in "%02x" keeps a leading zero, 0x0a giving "0a", so 16 bytes make 32 digits;
        // the third char of pair holds the terminator.
        snprintf(pair, sizeof pair, "%02x", b);
        hex += pair;
    }
    return hex;
}

CResult<void> CLoopbackRedirect::Start(TDone done) {
    Stop();
    const std::string state = RandomHexState();
    if (state.empty()) return SError{"sign-in address", "no random state", 0};
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return PosixError("socket", errno);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel choose; getsockname below writes the chosen port back into address.
    address.sin_port = 0;
    socklen_t length = sizeof address;
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(fd, 8) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        // close may overwrite errno, so the cause is kept first.
        const int error = errno;
        close(fd);
        return PosixError("listen on 127.0.0.1", error);
    }
    m_Fd = fd;
    m_Port = ntohs(address.sin_port);
    m_Path = "/sso-" + state;
    m_Done = std::move(done);
    m_Source = m_Loop->AddFd(m_Fd, EPOLLIN, [this](uint32_t) { Accept(); });
    m_Timer = m_Loop->AddTimer(m_Loop->Now() + kLimitSeconds, 0, [this] {
        // This timer has fired, so its id is forgotten before Stop could pass it to RemoveTimer.
        m_Timer = 0;
        VLOG(2, "Sign-in redirect not received within " << int(kLimitSeconds) << " s");
        TDone done = std::move(m_Done);
        Stop();
        if (done) done(std::nullopt);
    });
    return {};
}

void CLoopbackRedirect::Stop() {
    while (!m_Clients.empty()) Drop(m_Clients.begin()->first);
    // Ids and descriptor are tested before release and reset after it, so a second call, or one
    // before any Start, finds nothing to release.
    if (m_Timer) m_Loop->RemoveTimer(m_Timer);
    m_Timer = 0;
    if (m_Source) m_Loop->RemoveFd(m_Source);
    m_Source = 0;
    if (m_Fd >= 0) close(m_Fd);
    m_Fd = -1;
    m_Port = 0;
    m_Path.clear();
    m_Done = nullptr;
}

std::string CLoopbackRedirect::RedirectUrl() const {
    if (m_Fd < 0) return {};
    return "http://127.0.0.1:" + std::to_string(m_Port) + m_Path;
}

void CLoopbackRedirect::Accept() {
    for (;;) {
        const int fd = accept4(m_Fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) return;
        if (m_Clients.size() >= kMaxClients) {
            close(fd);
            continue;
        }
        SClient& client = m_Clients[fd];
        client.source = m_Loop->AddFd(fd, EPOLLIN | EPOLLRDHUP, [this, fd](uint32_t) { Read(fd); });
    }
}

void CLoopbackRedirect::Read(int fd) {
    auto it = m_Clients.find(fd);
    if (it == m_Clients.end()) return;
    char buffer[2048];
    for (;;) {
        const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n > 0) {
            it->second.request.append(buffer, size_t(n));
            // The text can pass the limit by at most one buffer: 8192 bytes held plus 2048 read
            // make 10240.
            if (it->second.request.size() > kMaxRequestBytes) break;
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        if (n < 0 && errno == EINTR) continue;
        Drop(fd);  // closed before a whole request came
        return;
    }
    const std::string& request = it->second.request;
    if (request.size() > kMaxRequestBytes) {
        Answer(fd, false);
        return;
    }
    if (request.find("\r\n\r\n") == std::string::npos) return;  // more to come
    // "GET <path>[?<query>] HTTP/1.x"
    const std::string line = request.substr(0, request.find("\r\n"));
    std::optional<std::string> query;
    if (line.rfind("GET ", 0) == 0) {
        const size_t targetEnd = line.find(' ', 4);
        if (targetEnd != std::string::npos && line.compare(targetEnd + 1, 7, "HTTP/1.") == 0) {
            const std::string target = line.substr(4, targetEnd - 4);
            const size_t mark = target.find('?');
            // Without a "?" mark is npos and substr takes the whole target; the query is then "",
            // which still counts as found, unlike no value.
            if (target.substr(0, mark) == m_Path) query = mark == std::string::npos ? "" : target.substr(mark + 1);
        }
    }
    // Answer drops the client, so it and request dangle from here on; query is a separate copy.
    Answer(fd, query.has_value());
    if (!query) return;
    VLOG(3, "Sign-in redirect received");
    // Stop empties m_Done, so the callback is taken out first; it may then call Start or Stop
    // itself.
    TDone done = std::move(m_Done);
    Stop();
    if (done) done(query);
}

void CLoopbackRedirect::Answer(int fd, bool found) {
    const std::string body = found ? kPage : "not found\n";
    SendAll(fd, std::string(found ? "HTTP/1.1 200 OK\r\n" : "HTTP/1.1 404 Not Found\r\n") +
                    "Content-Type: text/html; charset=utf-8\r\nCache-Control: no-store\r\nConnection: close\r\n"
                    "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
    Drop(fd);
}

void CLoopbackRedirect::Drop(int fd) {
    auto it = m_Clients.find(fd);
    if (it == m_Clients.end()) return;
    // The loop lets go of the descriptor before close, after which the kernel may give the same
    // number to a new connection.
    m_Loop->RemoveFd(it->second.source);
    m_Clients.erase(it);
    close(fd);
}

}  // namespace velko::web
