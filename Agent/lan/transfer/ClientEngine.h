#pragma once
// The agent's side of LAN transfers towards peers that serve files: one connection record per
// peer id, TLS connections that wait until the engine's own certificate is registered with the
// service, one reconnect of a connection that was approved and dropped, and every peer's steps
// run as tasks of that peer's record (its task context). CEngineBase is what the client and the
// serving engine share: the task runtime, the peer checks, the login registry and the
// registration of the engine's own certificate (service message 232, at every login).
//
// Threads: the public operations may be called from any thread; they look records up under the
// engine's mutex and post the work into the record's context, returning at once (Halt waits).
// Handler events run in the record's context. The service's reply to the registration comes on
// the service's thread. Lock order: the engine's mutex, then the queue's.
//
// Records: shared by reference count between the map and the queue. A record removed from inside
// one of its own events is released by a task of its own context, so it is never destroyed
// under the event that removed it. Halt holds each record's context before it tears it down.
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Agent/lan/LanFileRequest.h"
#include "Agent/lan/net/ConnectionHandler.h"
#include "Agent/lan/net/SignatureManager.h"
#include "Agent/lan/transfer/ConnectionPeer.h"
#include "Agent/lan/transfer/FileInbox.h"
#include "Agent/lan/transfer/UploadHandler.h"
#include "common/tasks/IoEventService.h"
#include "common/tasks/Task.h"
#include "common/tasks/TimerService.h"

namespace velko::fsa {

class CEngineBase : public CServerConnectionClient {
public:
    enum ESignatureState : int { kSignatureNone = 0, kSignaturePending = 1, kSignatureRegistered = 2 };

    // The link, the registry (with its service link) and the certificate outlive the engine. `workers`
    // threads run the peers' tasks, besides the two the timer and I/O services keep.
    CEngineBase(int64_t ownId, CLanSyncAPI* link, CServerConnection* registry, const STlsCertificate* own, int workers);
    virtual ~CEngineBase();

    // Starts the runtime, registers with the login registry and, when logged in, the certificate.
    bool Start();

    void OnServerConnected() override;
    void OnServerDisconnected() override;
    virtual void OnCertSignatureCommitted() {}
    void SendCertSignature();
    void HandleCommitSignature(const CMessageWrapper& reply);

    int SignatureState() const { return m_SignatureState.load(); }
    int Workers() const { return m_Workers; }
    CTaskQueue& Queue() { return m_Queue; }
    CTimerService& Timers() { return m_Timers; }
    CLanSyncAPI* Link() { return m_Link; }

protected:
    void HaltBase();

    const int64_t m_OwnId;
    CLanSyncAPI* const m_Link;      // lists, errors and the transfer handlers' link
    CServerConnection* const m_Registry;  // outlives the engine; its link carries the service requests
    const STlsCertificate* m_Own;
    const int m_Workers;
    CTaskQueue m_Queue;
    CTimerService m_Timers{&m_Queue};
    CIoEventService m_Io{&m_Queue};
    CSignatureManager m_Signatures;
    SEngineRuntime m_Runtime;
    std::atomic<int> m_SignatureState{kSignaturePending};
    std::mutex m_SignatureMutex;
    uint32_t m_RegistrationId = 0;  // guarded by m_SignatureMutex
    std::atomic<bool> m_Halted{false};
};

class CClientEngine : public CEngineBase {
public:
    enum EState : int { kPostponed = 0, kConnecting = 1, kConnectionFailed = 2, kConnected = 3, kHalting = 4, kHalted = 5 };
    static const char* StateText(int state);
    static constexpr double kConnectTimeout = 2.0;
    static constexpr double kReconnectTimeout = 1.4;

    struct SConnectionInfo;

    CClientEngine(int64_t ownId, std::string name, CLanSyncAPI* link, CServerConnection* registry,
                  const STlsCertificate* own, int workers = 2);
    ~CClientEngine() override;

    void Connect(int64_t peerId, const std::string& name, const std::string& host, uint16_t port);
    void Disconnect(int64_t peerId);
    void Ping(int64_t peerId);
    void RequestHasFileCheck(int64_t peerId, const std::string& serverId, const std::string& md5,
                             const std::string& fileKey);
    // False (the request's sink aborted with "FSA_DISCONNECTED") without a connecting or connected
    // record for the request's peer.
    bool BeginFileTransfer(SLanFileRequest request);
    void AbortTransferByServerTransferId(uint32_t serverTransferId);
    void BeginCacheUpload(const SContentInfo& info, const std::string& projectId, const std::string& parentId,
                          const std::string& serverId, const std::string& md5, const std::string& fileKey,
                          const std::string& projectPath, const std::string& changedBy, int64_t changedById);
    void BeginCacheUpload(const std::string& path, const std::string& projectId, const std::string& parentId,
                          const std::string& serverId, const std::string& md5, const std::string& fileKey,
                          const std::string& projectPath, const std::string& changedBy, int64_t changedById);
    void Halt();

    void OnServerConnected() override;
    void OnCertSignatureCommitted() override;

    // For tests and the state dump: the record's state, -1 without one.
    int State(int64_t peerId);
    size_t RecordCount();

    // Handler events of a record, in its context.
    void OnConnected(SConnectionInfo* record);
    void OnInvalidSignature(SConnectionInfo* record);
    void OnDispatch(SConnectionInfo* record, CMessage& message);
    void OnOutputQueueEmpty(SConnectionInfo* record);
    void OnLost(SConnectionInfo* record, const char* what, int code);

private:
    using TRecord = CSmartPtr<SConnectionInfo*>;

    TRecord Find(int64_t peerId);  // with m_Mutex held
    void CreateConnection(int64_t peerId, const std::string& name, const std::string& host, uint16_t port);
    void StartConnection(const TRecord& record, double timeout);
    void Reconnect(SConnectionInfo* record);
    void HaltConnection(SConnectionInfo* record);
    void DeleteConnection(SConnectionInfo* record);
    void TearDown(SConnectionInfo* record);
    void SetState(SConnectionInfo* record, int state);
    void NotifyItem(int op, SConnectionInfo* record, const char* extraKey = nullptr, int64_t extra = 0,
                    const std::string* name = nullptr);
    void Post(const TRecord& record, std::function<void()> task);

    const std::string m_Name;
    std::mutex m_Mutex;
    std::map<int64_t, TRecord> m_Connections;  // guarded by m_Mutex
    std::vector<TRecord> m_Retired;            // removed, parts not yet gone; guarded by m_Mutex
    uint32_t m_UploadCounter = 0;              // guarded by m_Mutex
};

}  // namespace velko::fsa
