#pragma once
// The agent's side of LAN transfers towards peers that fetch files from it: accepts their TLS
// connections on a listener, keeps one record per connection (named by the peer's port), lets
// nothing through before the service vouched for the peer's certificate, and dispatches each
// peer's requests to that connection's upload queue and upload handler, and its pushes into the
// LAN cache to the connection's download handler and the cache. Has-file checks and the content
// decisions go to the sync module through ILanContentSource.
//
// Threads: the listener's callbacks run under the listener's context, each connection's events
// and steps under its record's context, all on the engine's queue. The engine's mutex guards the
// record list and the peer book. Halt runs on the caller's thread: it only submits the shutdowns
// and waits (at most 101 looks, 50 ms apart) for the records to go.
//
// Bounds (CServerPeers): per address, per certificate and in all; a time limit on handshakes and
// on named connections that carry nothing, checked by each record's watch timer on the engine's
// timer service (the process clock). Room for a newcomer is made by closing a connection in its
// handshake or long idle, never one with a transfer under way.
//
// Records: shared by reference count between the list and the queue. A record removed inside its
// own event keeps its parts until a later task of its own context lets go of them.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Agent/lan/net/TlsListener.h"
#include "Agent/lan/server/ServerPeers.h"
#include "Agent/lan/server/ServerServices.h"
#include "Agent/lan/server/UploadQueue.h"
#include "Agent/lan/transfer/ClientEngine.h"

namespace velko::fsa {

// A peer's push ("fsa_req_send_file") as the serving side reads it. False when its payload is not
// valid; it is then answered where the peer can tell which push it was, and dropped otherwise.
bool ReadPushRequest(const CMessage& message, CDownloadHandler& download, DownloadRequest& request);
// A peer's file-key update of a cached file (type 13) as the serving side reads it: md5, file key,
// project id, server id, size and project path. False when its payload is not valid; such an
// update is dropped without an answer.
bool ReadKeyUpdate(const CMessage& message, DownloadRequest& request);

// The LAN sync error a listener failure is reported with ("LISTENER_ERROR").
inline constexpr int kLanSyncListenerError = 1;

class CServerEngine : public CEngineBase, public CTlsListenerClient {
public:
    struct SConnectionInfo;

    // Everything passed in outlives the engine. `cache` and `keys` may be null (no LAN cache):
    // requests are then answered from synced content only.
    CServerEngine(int64_t ownId, CLanSyncAPI* link, CServerConnection* registry, const STlsCertificate* own,
                  ILanContentSource* content, ILanCacheView* cache, IFileKeyVerifier* keys, int workers = 2,
                  std::function<void(int, const std::string&)> reportError = {});
    ~CServerEngine() override;

    // Starts the runtime and listens on the IPv4 address and port (0: any free port). Called
    // again, it listens there instead: the listener before is shut once the new one listens, so a
    // port that cannot be had leaves the old one; accepted connections stay either way. On the
    // thread that calls Halt.
    bool Listen(const std::string& address, uint16_t port);
    uint16_t Port();
    void Halt();
    // Tests replace the 50 ms pauses of Halt's wait.
    void SetSleep(std::function<void(double)> sleep) { m_Sleep = std::move(sleep); }
    size_t RecordCount();
    // Whether the LAN cache is receiving this content right now; two-way sync asks it (any thread)
    // before it takes a download of that content from the service.
    bool DownloadInProgress(int64_t size, const std::string& md5);

    // CTlsListenerClient
    void OnListenerConnectionRequest(int fd, const std::string& address, uint16_t port, CTlsContext* context) override;
    void OnListenerDisconnected() override {}
    void OnListenerError(os::EStatusCode code) override;

    // Handler events of a record, in its context.
    void OnConnected(SConnectionInfo* record);
    void OnInvalidSignature(SConnectionInfo* record);
    void OnDispatch(SConnectionInfo* record, CMessage& message);
    void OnOutputQueueEmpty(SConnectionInfo* record);
    void OnLost(SConnectionInfo* record, const char* what, int code);
    // The record's handshake and idle limits (its watch timer).
    void OnWatch(SConnectionInfo* record);

private:
    using TRecord = CSmartPtr<SConnectionInfo*>;

    void HandleApproved(SConnectionInfo* record, const CMessage& message);
    void HandleHasFileCheck(SConnectionInfo* record, const CMessage& message);
    void HandleRequestCacheFile(SConnectionInfo* record, const CMessage& message);
    void HandleUpdateCacheFilekey(SConnectionInfo* record, const CMessage& message);
    void RemoveConnection(SConnectionInfo* record);
    // Under m_Mutex: the listed records of those ports.
    std::vector<TRecord> RecordsOf(const std::vector<uint16_t>& ports);
    // Removes each record in its own context, to make room for another connection.
    void Evict(const std::vector<TRecord>& records, const char* reason);
    // Whether a transfer or request of the record's peer is under way; in its context.
    static bool Busy(SConnectionInfo* record);
    // Tells the peer book of the record's use; in its context.
    void Used(SConnectionInfo* record, bool request);
    void TearDown(SConnectionInfo* record);
    void Notify(int op, SConnectionInfo* record, bool added = false, const std::string* name = nullptr);
    void Post(const TRecord& record, std::function<void()> task);

    ILanContentSource* const m_Content;
    ILanCacheView* const m_Cache;
    IFileKeyVerifier* const m_Keys;
    std::function<void(int, const std::string&)> m_ReportError;
    std::function<void(double)> m_Sleep;
    CSmartPtr<CTlsListener*> m_Listener;
    // Listeners a new Listen replaced; kept until Halt stopped the queue (see Halt). On Halt's
    // thread.
    std::vector<CSmartPtr<CTlsListener*>> m_Replaced;
    std::mutex m_Mutex;
    std::vector<TRecord> m_Records;  // oldest first; guarded by m_Mutex
    std::vector<TRecord> m_Retired;  // removed, parts not yet gone; guarded by m_Mutex
    CServerPeers m_Peers;            // guarded by m_Mutex
    bool m_Started = false;
};

}  // namespace velko::fsa
