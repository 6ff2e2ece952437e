#pragma once
// Peer checks through the service. Agents do not trust each other's certificates by an
// authority: each registers its own certificate's SHA-1 signature with the service, and when a
// LAN connection is up each side asks the service ("cl_verify_cert_signature") whether the
// signature the peer presented is registered for the account. CSignatureManager asks once per
// unknown signature, remembers the answers for the 50 most recently used certificates, and tells
// the waiting connection. A signature the service refused is refused from memory for
// kRefusedFor seconds (wall-clock time as Verify is given it), and connections that present a
// signature already being asked about wait for that answer: a peer that keeps connecting with a
// certificate nobody vouched for costs the service one question a minute, not one a connection.
// A certificate is refused without a question outside its dates. CServerConnection is the
// registry through which the LAN parts learn that the agent's login came or went, and holds the
// service link.
//
// Threads: Verify and Cancel run on the engine's task queue; HandleRespSignature and SetConnected
// on the thread that delivers the service's messages. A client's result can come on either; the
// client only posts it onto its own context (it must not call the manager back). Results are
// reported with the manager's lock held, so once Cancel(client) returned the client may go.
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <vector>

#include "Agent/lan/interfaces/LanTransfer.h"
#include "Agent/shell/net/SslConnection.h"

namespace velko::fsa {

enum ESignatureVerificationResult : int {
    SIGNATURE_INVALID = 0,
    SIGNATURE_SERVER_DISCONNECTED = 1,
    SIGNATURE_CERT_EXPIRED = 2,  // also: not valid yet (outside the certificate's dates)
    SIGNATURE_REQ_CANCELLED = 3,
    SIGNATURE_VALID = 4,
};
const char* EnumString(ESignatureVerificationResult result);

// A reply of the service to a LAN request.
struct CMessageWrapper {
    uint16_t type = 0;
    uint32_t id = 0;
    std::string body;
};

// What the LAN parts send through the service connection. Callable from any thread; the
// reply handler runs once, on the thread that delivers the service's messages.
class CLanSyncAPI {
public:
    using TResponseHandler = std::function<void(const CMessageWrapper&)>;
    // Sends one message of that type and id with the body; false when it was not handed to the
    // connection (not logged in).
    virtual bool SendFsaMessage(uint16_t type, uint32_t id, const std::string& body) = 0;
    // Sends a request with the handler registered before it leaves; the request's id, 0 when
    // nothing was sent (not logged in).
    virtual uint32_t SendFsaRequest(uint16_t type, const std::string& body, TResponseHandler handler) = 0;
    // Forgets the handler of a request; a reply that comes later goes nowhere.
    virtual void ResetFsaResponseHandler(uint32_t id) = 0;

    // What the transfer handlers use. A link without a transfer service keeps these defaults:
    // no source or note is made and nothing is reported.
    // A source over the request's content, or null; every source is handed back exactly once.
    virtual IStreamingSource* InitStreamingSource(const StreamingRequest& /*request*/) { return nullptr; }
    virtual void ReleaseStreamingSource(IStreamingSource* /*source*/) {}
    // An item of the connections or transfers list changed (LIST_CONNECTIONS, LIST_TRANSFERS).
    virtual void NotifyLanSyncListItemUpdate(const char* /*listId*/, int /*operation*/, const std::string& /*item*/) {}
    // A transfer-service download into the request's cache file, or null. The sink is handed
    // back as IFileTransferHandler says.
    virtual IFileTransferHandler* InitLanDownload(const DownloadRequest& /*request*/) { return nullptr; }
    // A status text for the log.
    virtual void NotifyFSAMessage(const std::string& /*text*/) {}

protected:
    ~CLanSyncAPI() = default;
};

inline constexpr uint16_t kMsgSetCertSignature = 232;     // "cl_set_cert_signature"
inline constexpr uint16_t kMsgVerifyCertSignature = 241;  // "cl_verify_cert_signature"
inline constexpr uint16_t kMsgServerOk = 5;               // "srv_ok"
inline constexpr uint16_t kMsgNotifyProgress = 237;       // "cl_notify_progress"

// The lists the LAN parts keep the user-facing programs informed of, and what happened to an item.
inline constexpr const char* LIST_CONNECTIONS = "connections";
inline constexpr const char* LIST_TRANSFERS = "transfers";
enum ELanSyncListItemOp : int { LIST_ITEM_ADDED = 0, LIST_ITEM_CHANGED = 1, LIST_ITEM_REMOVED = 2 };

class CServerConnectionClient {
public:
    virtual void OnServerConnected() {}
    virtual void OnServerDisconnected() {}

protected:
    ~CServerConnectionClient() = default;
};

class CServerConnection {
public:
    void RegisterClient(CServerConnectionClient* client);
    void UnregisterClient(CServerConnectionClient* client);
    // Records the login state; tells the clients, in registration order, on a change only.
    void SetConnected(bool connected);
    bool IsConnected();
    void SetLink(CLanSyncAPI* link);
    CLanSyncAPI* Link();

private:
    std::recursive_mutex m_Mutex;  // held while the clients are told; they may call back
    std::vector<CServerConnectionClient*> m_Clients;  // guarded by m_Mutex
    CLanSyncAPI* m_Link = nullptr;                    // guarded by m_Mutex
    bool m_Connected = false;                         // guarded by m_Mutex
};

class CSignatureManagerClient {
public:
    virtual void OnSignatureVerificationFinished(ESignatureVerificationResult result) = 0;

protected:
    ~CSignatureManagerClient() = default;
};

class CSignatureManager : public CServerConnectionClient {
public:
    static constexpr size_t kRemembered = 50;
    static constexpr long kRefusedFor = 60;
    // How far ahead of our clock a certificate's start may lie (seconds).
    static constexpr long kClockSkewAllowed = 300;

    // The registry outlives the manager.
    explicit CSignatureManager(CServerConnection& registry) : m_Registry(&registry) {}
    ~CSignatureManager();

    // The result always comes through the client: before Verify returns, or from the reply.
    // `now` is wall-clock seconds since 1970.
    void Verify(const SCertificateInfo& info, CSignatureManagerClient* client, long now);
    void HandleRespSignature(const CMessageWrapper& reply);
    // Forgets the client's open requests without telling it.
    void Cancel(CSignatureManagerClient* client);
    // Ends every open request with the result.
    void CancelRequests(ESignatureVerificationResult result);
    void Halt();
    void OnServerDisconnected() override { CancelRequests(SIGNATURE_SERVER_DISCONNECTED); }

    struct SSignature {
        std::string signature;
        long expires = 0;
        bool valid = false;
        long refusedUntil = 0;  // a refusal is taken from memory before this time
    };
    // A copy of the remembered entry for the exact text; false when there is none.
    bool FindSignature(const std::string& text, SSignature* entry = nullptr);
    size_t OpenRequests();

private:
    CLanSyncAPI* Link();

    struct SRequest {
        uint32_t id = 0;
        CSignatureManagerClient* client = nullptr;
        long expires = 0;
        std::string signature;
        long asked = 0;  // when the service was asked
    };

    std::mutex m_Mutex;
    CServerConnection* m_Registry;      // null once halted; guarded by m_Mutex
    // Oldest first; clients waiting on one question share its id. Guarded by m_Mutex.
    std::vector<SRequest> m_Requests;
    std::list<SSignature> m_Signatures; // least recently used first; guarded by m_Mutex
};

}  // namespace velko::fsa
