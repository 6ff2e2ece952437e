#pragma once
// The LAN parts' link to the service over the agent's one session: the requests that register
// the agent's own LAN certificate (232) and ask about a peer's (241), later the file-key checks
// and progress notes, go out as service messages, and each reply comes back to the handler the
// sender gave. It also tells the LAN engines' login registries when the session logs in and out,
// so that the peer checks and registrations know when asking is possible.
//
// Threads: the constructor, Attach, Detach, AddRegistry, RemoveRegistry, the destructor and the
// session's calls (OnAuthenticated, OnDisconnected, the replies) on the main thread; sending and
// ResetFsaResponseHandler from any thread (the engines' task threads). A reply handler runs once,
// on the main thread, never with this object's lock held, and never after
// ResetFsaResponseHandler for its id has returned unless it had already begun.
//
// Ownership: the session and the registries outlive their use here; the engines that use the
// link are halted before it goes (the destructor withdraws its replies and clears the
// registries' link pointers).
//
// Requests leave only while the session is logged in: before the login a request would reach a
// service that answers it as from nobody (a peer check "srv_error", remembered as a refusal).
#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "Agent/lan/net/SignatureManager.h"
#include "Agent/shell/services/Session.h"
#include "common/base/RefCounted.h"

namespace velko::fsa {

class CSessionLanLink final : public CTarget, public CLanSyncAPI, public CBasicProtocolClient {
public:
    explicit CSessionLanLink(ISession& session) : m_Session(session) {}
    ~CSessionLanLink();
    CSessionLanLink(const CSessionLanLink&) = delete;
    CSessionLanLink& operator=(const CSessionLanLink&) = delete;

    // Joins and leaves the session's observers; made before the session connects, so that the
    // first login is seen.
    void Attach();
    void Detach();
    // An engine's login registry: its link becomes this one, and it is told the login state now
    // and at every change.
    void AddRegistry(CServerConnection& registry);
    void RemoveRegistry(CServerConnection& registry);

    // CLanSyncAPI
    bool SendFsaMessage(uint16_t type, uint32_t id, const std::string& body) override;
    // The handler is registered before the message leaves, so that a quick reply finds it; a
    // send that fails takes it back and returns 0.
    uint32_t SendFsaRequest(uint16_t type, const std::string& body, TResponseHandler handler) override;
    void ResetFsaResponseHandler(uint32_t id) override;

    // CBasicProtocolClient
    void OnAuthenticated() override;
    void OnDisconnected() override;

    bool LoggedIn() const { return m_LoggedIn.load(); }
    size_t OpenRequests();

private:
    void HandleReply(CMessage& reply);
    void TellRegistries(bool connected);

    ISession& m_Session;
    bool m_Attached = false;  // main thread
    std::atomic<bool> m_LoggedIn{false};
    std::mutex m_Mutex;
    std::map<uint32_t, TResponseHandler> m_Open;     // guarded by m_Mutex
    std::vector<CServerConnection*> m_Registries;    // guarded by m_Mutex
};

}  // namespace velko::fsa
