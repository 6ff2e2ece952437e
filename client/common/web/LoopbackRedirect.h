#pragma once
// The address a sign-in page in the system browser sends the user back to: an HTTP listener on
// 127.0.0.1 (never another address) at a port the kernel picks, answering one path only, a
// random one ("/sso-<32 hex>") drawn with getrandom, so another local program cannot guess where
// to send a forged completion. The first GET of that path ends the listener: its query (the
// text after "?") goes to the callback and the browser gets a short page. Every other request
// (another path, another method, a malformed or oversized one) gets 404 and changes nothing.
// After kLimitSeconds on the loop's clock the listener closes and the callback gets none.
//
// Threads: the loop's thread (the programs' GUI thread); the callback runs there, never inside
// Start and never after Stop or destruction. The loop must outlive the listener.
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "common/base/Result.h"
#include "common/runtime/RunLoop.h"

namespace velko::web {

class CLoopbackRedirect {
public:
    static constexpr double kLimitSeconds = 300.0;
    static constexpr size_t kMaxRequestBytes = 8192;
    // Connections served at once; more are closed unanswered until one ends.
    static constexpr size_t kMaxClients = 16;

    // query: the redirect's query text, or none when the limit passed first.
    using TDone = std::function<void(const std::optional<std::string>& query)>;

    explicit CLoopbackRedirect(CRunLoop loop) : m_Loop(loop) {}
    ~CLoopbackRedirect() { Stop(); }
    CLoopbackRedirect(const CLoopbackRedirect&) = delete;
    CLoopbackRedirect& operator=(const CLoopbackRedirect&) = delete;

    // Listens (a listener already running is stopped first). Fails when no socket can be had.
    CResult<void> Start(TDone done);
    void Stop();
    bool Listening() const { return m_Fd >= 0; }
    // "http://127.0.0.1:<port>/sso-<state>"; empty when not listening.
    std::string RedirectUrl() const;

private:
    struct SClient {
        platform::CEventLoop::Id source = 0;
        std::string request;
    };
    void Accept();
    void Read(int fd);
    void Answer(int fd, bool found);
    void Drop(int fd);

    CRunLoop m_Loop;
    int m_Fd = -1;
    int m_Port = 0;
    std::string m_Path;
    platform::CEventLoop::Id m_Source = 0;
    platform::CEventLoop::Id m_Timer = 0;
    std::map<int, SClient> m_Clients;
    TDone m_Done;
};

// 16 bytes of getrandom as 32 lower-case hexadecimal digits; empty when the kernel gives none.
std::string RandomHexState();

}  // namespace velko::web
