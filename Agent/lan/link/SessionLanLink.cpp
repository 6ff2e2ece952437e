/*
 * Each open request is held in two places under one id: the dispatcher points the id at
 * HandleReply, and m_Open keeps the sender's handler. SendFsaRequest fills both before sending; a
 * reply, a withdrawal or a lost session takes the handler out of m_Open again. Login changes are
 * stored in m_LoggedIn first and then passed to the registries. m_Mutex covers just the two
 * containers, and registries and reply handlers are called without it because they can come back
 * into this object.
 */
#include "Agent/lan/link/SessionLanLink.h"

#include <algorithm>
#include <utility>

#include "Agent/shell/session/MessageDispatcher.h"
#include "common/base/Logger.h"

namespace velko::fsa {

// The dispatcher entries name this object, so the ids still open are taken out before it goes.
// Swapping the containers out lets those calls run without the lock. A registry whose link has
// since been pointed elsewhere keeps that link.
CSessionLanLink::~CSessionLanLink() {
    Detach();
    std::map<uint32_t, TResponseHandler> open;
    std::vector<CServerConnection*> registries;
    {
        std::lock_guard lock(m_Mutex);
        open.swap(m_Open);
        registries.swap(m_Registries);
    }
    for (const auto& [id, handler] : open) m_Session.Dispatcher().RemoveResponseHandler(id);
    for (CServerConnection* registry : registries) {
        if (registry->Link() == this) registry->SetLink(nullptr);
    }
}

void CSessionLanLink::Attach() {
    if (m_Attached) return;
    m_Attached = true;
    m_Session.AddClient(this);
}

void CSessionLanLink::Detach() {
    if (!m_Attached) return;
    m_Attached = false;
    m_Session.RemoveClient(this);
}

void CSessionLanLink::AddRegistry(CServerConnection& registry) {
    {
        std::lock_guard lock(m_Mutex);
        if (std::find(m_Registries.begin(), m_Registries.end(), &registry) != m_Registries.end()) return;
        m_Registries.push_back(&registry);
    }
    // The link goes in before the state: on SetConnected(true) the registry's clients may send at
    // once through registry.Link().
    registry.SetLink(this);
    registry.SetConnected(m_LoggedIn.load());
}

void CSessionLanLink::RemoveRegistry(CServerConnection& registry) {
    {
        std::lock_guard lock(m_Mutex);
        std::erase(m_Registries, &registry);
    }
    if (registry.Link() == this) registry.SetLink(nullptr);
}

bool CSessionLanLink::SendFsaMessage(uint16_t type, uint32_t id, const std::string& body) {
    if (!m_LoggedIn.load()) {
        VLOG(4, "FSA service message not sent, not logged in: type=" << type << " id=" << id);
        return false;
    }
    return m_Session.SendMessage(CMessage(type, id, 0, body));
}

uint32_t CSessionLanLink::SendFsaRequest(uint16_t type, const std::string& body, TResponseHandler handler) {
    if (!m_LoggedIn.load()) {
        VLOG(4, "FSA service request not sent, not logged in: type=" << type);
        return 0;
    }
    uint32_t id = m_Session.NextMessageId();
    if (id == 0) id = m_Session.NextMessageId();  // 0 names no request
    {
        std::lock_guard lock(m_Mutex);
        m_Open[id] = std::move(handler);
    }
    m_Session.Dispatcher().RegisterResponseHandler(id, this, &CSessionLanLink::HandleReply);
    if (m_Session.SendMessage(CMessage(type, id, 0, body))) {
        VLOG(4, "FSA service request sent: type=" << type << " id=" << id);
        return id;
    }
    VLOG(4, "FSA service request not sent: type=" << type << " id=" << id);
    // A refused send undoes both entries. The handler is dropped uncalled, so the returned 0 is
    // the caller's only notice.
    m_Session.Dispatcher().RemoveResponseHandler(id);
    std::lock_guard lock(m_Mutex);
    m_Open.erase(id);
    return 0;
}

void CSessionLanLink::ResetFsaResponseHandler(uint32_t id) {
    m_Session.Dispatcher().RemoveResponseHandler(id);
    std::lock_guard lock(m_Mutex);
    // This erase also stops a reply the dispatcher is already delivering: HandleReply then finds
    // no entry and returns.
    m_Open.erase(id);
}

void CSessionLanLink::HandleReply(CMessage& reply) {
    TResponseHandler handler;
    {
        std::lock_guard lock(m_Mutex);
        auto it = m_Open.find(reply.Id());
        if (it == m_Open.end()) return;  // withdrawn meanwhile
        // Taking the handler out under the lock settles the race with ResetFsaResponseHandler and
        // leaves nothing for a second reply with the same id.
        handler = std::move(it->second);
        m_Open.erase(it);
    }
    // Outside the lock: the handler takes its own (the signature manager's), which is held
    // while that manager sends through here.
    if (handler) handler(CMessageWrapper{reply.Type(), reply.Id(), reply.PayloadString()});
}

void CSessionLanLink::OnAuthenticated() {
    // Set before the registries are told, because their clients send from inside that notice and
    // would otherwise be refused.
    m_LoggedIn = true;
    TellRegistries(true);
}

void CSessionLanLink::OnDisconnected() {
    // Cleared first, so that a request tried from inside the notices below gets 0 instead of
    // staying open.
    m_LoggedIn = false;
    // The session has dropped every reply registration; ours go with them. The open requests
    // learn of it through the registries (the peer checks end SIGNATURE_SERVER_DISCONNECTED).
    {
        std::lock_guard lock(m_Mutex);
        m_Open.clear();
    }
    TellRegistries(false);
}

void CSessionLanLink::TellRegistries(bool connected) {
    std::vector<CServerConnection*> registries;
    {
        std::lock_guard lock(m_Mutex);
        registries = m_Registries;
    }
    // Without the lock: the registries call their clients, which send through here.
    for (CServerConnection* registry : registries) registry->SetConnected(connected);
}

size_t CSessionLanLink::OpenRequests() {
    std::lock_guard lock(m_Mutex);
    return m_Open.size();
}

}  // namespace velko::fsa
