/*
 * Decides whether a peer's certificate may be used, asking the service about its signature when
 * the answer is not known here. CServerConnection keeps the connection state and the link and
 * tells its clients of changes. CSignatureManager checks the dates, then its remembered
 * signatures, then the open questions, and only then sends a request; HandleRespSignature stores
 * the reply and tells the clients that waited. Where both locks are needed, the registry's is
 * taken before the manager's. Clients are called with the manager's lock held, except when the
 * dates alone decide.
 */
#include "Agent/lan/net/SignatureManager.h"

#include <algorithm>

#include "common/base/Logger.h"
#include "common/data/Json.h"
#include "common/data/Loggable.h"
#include "common/text/LogText.h"

namespace velko::fsa {

const char* EnumString(ESignatureVerificationResult result) {
    switch (result) {
    case SIGNATURE_INVALID: return "SIGNATURE_INVALID";
    case SIGNATURE_SERVER_DISCONNECTED: return "SIGNATURE_SERVER_DISCONNECTED";
    case SIGNATURE_CERT_EXPIRED: return "SIGNATURE_CERT_EXPIRED";
    case SIGNATURE_REQ_CANCELLED: return "SIGNATURE_REQ_CANCELLED";
    case SIGNATURE_VALID: return "SIGNATURE_VALID";
    }
    // Reached by a value outside the enumeration. With no default label, the compiler can warn
    // when a new result lacks its case.
    return "<UNKNOWN>";
}

void CServerConnection::RegisterClient(CServerConnectionClient* client) {
    std::lock_guard lock(m_Mutex);
    m_Clients.push_back(client);
}

void CServerConnection::UnregisterClient(CServerConnectionClient* client) {
    std::lock_guard lock(m_Mutex);
    std::erase(m_Clients, client);
}

void CServerConnection::SetConnected(bool connected) {
    std::lock_guard lock(m_Mutex);
    // Repeating the current state tells nobody, so clients see connected and disconnected in turn.
    if (connected == m_Connected) return;
    m_Connected = connected;
    VLOG(3, (connected ? "FSA - connected to server" : "FSA - disconnected from server"));
    // The loop walks a copy, so a change to m_Clients during a callback cannot invalidate it. The
    // lock stays held meanwhile: when UnregisterClient returns on another thread, no round of
    // calls is still using that client.
    const std::vector<CServerConnectionClient*> clients = m_Clients;
    for (CServerConnectionClient* client : clients) {
        if (connected) client->OnServerConnected();
        else client->OnServerDisconnected();
    }
}

bool CServerConnection::IsConnected() {
    std::lock_guard lock(m_Mutex);
    return m_Connected;
}

void CServerConnection::SetLink(CLanSyncAPI* link) {
    std::lock_guard lock(m_Mutex);
    m_Link = link;
}

// The pointer is handed out and the lock released, so the link must outlive the caller's use of
// it.
CLanSyncAPI* CServerConnection::Link() {
    std::lock_guard lock(m_Mutex);
    return m_Link;
}

// Clients still waiting are told SIGNATURE_REQ_CANCELLED from here, so they must still exist.
CSignatureManager::~CSignatureManager() { Halt(); }

// The registry's lock is taken before the manager's (SetConnected tells the manager with it
// held), so the link is looked up with the manager's lock free.
CLanSyncAPI* CSignatureManager::Link() {
    CServerConnection* registry;
    {
        std::lock_guard lock(m_Mutex);
        registry = m_Registry;
    }
    return registry ? registry->Link() : nullptr;
}

void CSignatureManager::Verify(const SCertificateInfo& info, CSignatureManagerClient* client, long now) {
    VLOG(4, "Verify cert: signature=" << info.fingerprint << " expires=" << info.expiry);
    // The last second still counts: with an expiry of 1000, a now of 1000 passes and 1001 is
    // refused.
    if (long(info.expiry) < now) {
        VLOG(4, "Certificate expired, remove from list");
        client->OnSignatureVerificationFinished(SIGNATURE_CERT_EXPIRED);
        return;
    }
    // A certificate whose time has not come is no more usable than one whose time is over, even
    // when the service knows its signature. Peers make their certificates valid from the moment
    // they make them, so a peer whose clock runs a little ahead of ours is given that much.
    if (long(info.notBefore) > now + kClockSkewAllowed) {
        VLOG(4, "Certificate not yet valid: valid from " << info.notBefore);
        client->OnSignatureVerificationFinished(SIGNATURE_CERT_EXPIRED);
        return;
    }
    CLanSyncAPI* link = Link();
    // Results are reported with the lock held: once Cancel(client) has returned, no report to
    // that client is under way, so the client may go.
    std::lock_guard lock(m_Mutex);
    auto known = std::find_if(m_Signatures.begin(), m_Signatures.end(),
                              [&](const SSignature& s) { return s.signature == info.fingerprint; });
    if (known != m_Signatures.end() && known->valid) {
        VLOG(4, "Signature found, verification succeeded");
        // The list runs from least to most recently used. Moving the entry to the end keeps it
        // from being the next one dropped when the list is full.
        m_Signatures.splice(m_Signatures.end(), m_Signatures, known);
        client->OnSignatureVerificationFinished(SIGNATURE_VALID);
        return;
    }
    // A refusal holds for a limited time. Once now reaches refusedUntil the entry no longer
    // decides, and the service is asked again.
    if (known != m_Signatures.end() && now < known->refusedUntil) {
        VLOG(4, "Signature refused a moment ago, not asked again");
        m_Signatures.splice(m_Signatures.end(), m_Signatures, known);
        client->OnSignatureVerificationFinished(SIGNATURE_INVALID);
        return;
    }
    auto open = std::find_if(m_Requests.begin(), m_Requests.end(),
                             [&](const SRequest& r) { return r.signature == info.fingerprint; });
    if (open != m_Requests.end()) {
        VLOG(4, "Signature already being asked about, waiting for that answer msgId=" << open->id);
        // The new entry shares the id, so one reply answers both clients. It also takes over the
        // time of the first question, from which a refusal is counted. The values are copied
        // before push_back, which may move the vector's contents and leave open dangling.
        const SRequest shared{open->id, client, long(info.expiry), info.fingerprint, open->asked};
        m_Requests.push_back(shared);
        return;
    }
    rapidjson::Document body(rapidjson::kObjectType);
    json::Add(body, "certSig", info.fingerprint);
    // Held across the send: a reply on the thread of the service's messages waits until the
    // request is listed.
    const uint32_t id = link ? link->SendFsaRequest(kMsgVerifyCertSignature, json::ToString(body),
                                                    [this](const CMessageWrapper& reply) { HandleRespSignature(reply); })
                             : 0;
    // An id of 0 means that nothing was sent, for want of a link or because the send failed. No
    // reply will come, so the client is told now and no request is listed.
    if (id == 0) {
        client->OnSignatureVerificationFinished(SIGNATURE_SERVER_DISCONNECTED);
        return;
    }
    m_Requests.push_back({id, client, long(info.expiry), info.fingerprint, now});
}

void CSignatureManager::HandleRespSignature(const CMessageWrapper& reply) {
    std::lock_guard lock(m_Mutex);
    std::vector<SRequest> answered;
    // Takes out all the entries with this id in one pass, so they are off the list before any
    // client is called.
    std::erase_if(m_Requests, [&](const SRequest& r) {
        if (r.id != reply.id) return false;
        answered.push_back(r);
        return true;
    });
    // A reply may still arrive after its request was cancelled; it then changes nothing.
    if (answered.empty()) return;
    // Entries with the same id carry the same signature, so the first can speak for them all.
    const SRequest& request = answered.front();
    VLOG(4, "FSA signature response msgId=" << reply.id << " resp=" << LoggableJsonText(reply.body));
    auto known = std::find_if(m_Signatures.begin(), m_Signatures.end(),
                              [&](const SSignature& s) { return s.signature == request.signature; });
    if (known == m_Signatures.end()) {
        // Added at the end while the trimming takes from the front, so the oldest entries go and
        // the new one stays.
        m_Signatures.push_back({request.signature, 0, false});
        known = std::prev(m_Signatures.end());
        while (m_Signatures.size() > kRemembered) m_Signatures.pop_front();
    }
    known->expires = request.expires;
    known->valid = reply.type == kMsgServerOk;
    // Counted from the question, not the reply: asked at 500, the refusal ends at 500 +
    // kRefusedFor however late the answer came.
    known->refusedUntil = known->valid ? 0 : request.asked + kRefusedFor;
    m_Signatures.splice(m_Signatures.end(), m_Signatures, known);
    const ESignatureVerificationResult result = known->valid ? SIGNATURE_VALID : SIGNATURE_INVALID;
    for (const SRequest& waiting : answered) waiting.client->OnSignatureVerificationFinished(result);
}

void CSignatureManager::CancelRequests(ESignatureVerificationResult result) {
    VLOG(4, "FSA cancel all signature requests");
    CLanSyncAPI* link = Link();
    std::lock_guard lock(m_Mutex);
    std::vector<SRequest> ended;
    // The list is emptied before the first client is told, so the loop runs over entries that
    // nothing else can change.
    ended.swap(m_Requests);
    for (auto it = ended.begin(); it != ended.end(); ++it) {
        // Clients may share an id. With ids 7, 7, 9 the handler for 7 is reset once, at its first
        // entry, and then the one for 9.
        const bool first = std::none_of(ended.begin(), it, [&](const SRequest& r) { return r.id == it->id; });
        if (link && first) link->ResetFsaResponseHandler(it->id);
        it->client->OnSignatureVerificationFinished(result);
    }
}

// Unlike CancelRequests, this does not call the client. Remembered signatures stay as they are.
void CSignatureManager::Cancel(CSignatureManagerClient* client) {
    CLanSyncAPI* link = Link();
    std::lock_guard lock(m_Mutex);
    std::vector<uint32_t> dropped;
    std::erase_if(m_Requests, [&](const SRequest& request) {
        if (request.client != client) return false;
        VLOG(4, "FSA cancel signature request " << request.signature);
        dropped.push_back(request.id);
        return true;
    });
    // A question other clients still wait on keeps its reply handler.
    for (uint32_t id : dropped) {
        // The client's own entries are already gone, so a match here belongs to someone else. If A
        // and B wait on id 7, cancelling A keeps the handler and cancelling B afterwards resets
        // it.
        const bool shared =
            std::any_of(m_Requests.begin(), m_Requests.end(), [&](const SRequest& r) { return r.id == id; });
        if (link && !shared) link->ResetFsaResponseHandler(id);
    }
}

void CSignatureManager::Halt() {
    {
        // The lock is released before CancelRequests, which takes the registry's lock through
        // Link(); holding the manager's here would reverse the lock order. A second Halt finds no
        // registry and returns.
        std::lock_guard lock(m_Mutex);
        if (!m_Registry) return;
    }
    CancelRequests(SIGNATURE_REQ_CANCELLED);
    std::lock_guard lock(m_Mutex);
    // Cleared last, because CancelRequests still needs the registry to find the link and reset the
    // reply handlers.
    m_Registry = nullptr;
}

// True means remembered, not accepted: refused signatures are found too, so the caller must look
// at entry->valid. The lookup does not count as a use and leaves the order of the list alone.
bool CSignatureManager::FindSignature(const std::string& text, SSignature* entry) {
    std::lock_guard lock(m_Mutex);
    for (const SSignature& s : m_Signatures) {
        if (s.signature == text) {
            if (entry) *entry = s;
            return true;
        }
    }
    return false;
}

size_t CSignatureManager::OpenRequests() {
    std::lock_guard lock(m_Mutex);
    // Counts waiting entries, not questions sent: two clients sharing one id make 2.
    return m_Requests.size();
}

}  // namespace velko::fsa
