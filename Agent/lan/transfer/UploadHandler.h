#pragma once
// The sending side of file transfers on one LAN peer connection. On the serving side it sends
// files a peer asked for; on the asking side it pushes content into a peer's cache: it announces
// the file, waits until the peer says where to start ("fsa_start_send_file"), then sends. Content
// is read through a streaming source that may still be growing while a download writes it, in
// chunks of at most 256 KiB read straight into one fixed buffer per transfer, one chunk per
// transfer each time the connection's output has drained, so a connection never queues more than
// one chunk per running transfer.
//
// Threads: every operation runs as a task of the connection's task context, one at a time; the
// handler has no lock of its own. OnStreamingNotification is the one call that may come from any
// thread (a download's, under the transfer module's lock): it only posts. Destroying the handler
// (or Detach) in the connection's context stops notifications from reaching it; a posted one that
// runs later finds the handler gone and does nothing.
//
// Ownership: a client handed to StartTransfer belongs to the handler from then on and is
// destroyed after its TransferFinished, whether its transfer ran or was refused. Every end of a
// transfer calls TransferFinished exactly once.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "Agent/lan/Frame.h"
#include "Agent/lan/Payloads.h"
#include "Agent/lan/interfaces/LanTransfer.h"
#include "Agent/lan/net/SignatureManager.h"

namespace velko::fsa {

// What a transfer handler needs of its connection; CConnectionPeer puts it over a connection
// handler, tests over a recorder.
class IPeerConnection {
public:
    virtual ~IPeerConnection() = default;
    // The id the message went with, 0 when it was not sent (the connection is not approved).
    virtual uint32_t Send(CMessage& message) = 0;
    virtual int Descriptor() const = 0;
    virtual int64_t PeerId() const = 0;
    // Runs the function later as a task of the connection's context. Any thread; never blocks on
    // that context.
    virtual void Post(std::function<void()> task) = 0;
};

class CUploadHandlerClient {
public:
    enum EChunkStatus : int { kChunkGoOn = 0, kChunkFailed = 1, kChunkEnd = 2 };
    struct SChunk {
        EChunkStatus status = kChunkFailed;
        size_t bytes = 0;  // kChunkGoOn with 0 bytes: nothing available yet
    };

    virtual ~CUploadHandlerClient() = default;
    virtual bool SetOffset(int64_t offset) = 0;
    virtual SChunk ReadChunk(void* buffer, size_t capacity) = 0;
    // The last read found the content changed.
    virtual bool IsModified() = 0;
    // The last call for the transfer: lets go of the content.
    virtual void TransferFinished() = 0;
    // 1 for the first chunk.
    uint32_t NextChunkId() { return ++m_ChunkCounter; }
    bool IsPending() const { return m_Pending; }
    void SetPending(bool pending) { m_Pending = pending; }

private:
    uint32_t m_ChunkCounter = 0;
    bool m_Pending = false;  // sends nothing until the peer starts the transfer
};

// A client reading through a streaming source that the service link opens and takes back.
class CStreamingSourceHandlerClient : public CUploadHandlerClient {
public:
    CStreamingSourceHandlerClient() = default;
    ~CStreamingSourceHandlerClient() override { TransferFinished(); }
    CStreamingSourceHandlerClient(const CStreamingSourceHandlerClient&) = delete;
    CStreamingSourceHandlerClient& operator=(const CStreamingSourceHandlerClient&) = delete;

    // False when no source could be opened or it cannot be positioned at the offset (a source
    // that was opened stays held until TransferFinished).
    bool InitStreamingSource(CLanSyncAPI* link, const SContentInfo& info, int64_t offset, const std::string& md5,
                             int64_t range, int64_t chunkOffset, std::function<void(IStreamingSource*)> dataAvailable);
    bool SetOffset(int64_t offset) override;
    SChunk ReadChunk(void* buffer, size_t capacity) override;
    bool IsModified() override { return m_LastStatus == IStreamingSource::kReadModified; }
    void TransferFinished() override;
    int LastReadStatus() const { return m_LastStatus; }
    bool HasSource() const { return m_Source != nullptr; }

private:
    CLanSyncAPI* m_Link = nullptr;
    IStreamingSource* m_Source = nullptr;
    int m_LastStatus = IStreamingSource::kReadData;
};

class CUploadHandler {
public:
    static constexpr size_t kMaxTransfers = 50;
    static constexpr size_t kChunkBufferSize = kChunkHeaderSize + kMaxChunkData;  // 262,152

    // An upload announced to a peer's cache.
    struct Request {
        uint32_t transferId = 0;
        std::string projectId;
        std::string parentId;
        std::string serverFileId;
        std::string md5;
        std::string fileKey;
        int64_t size = 0;
        int64_t timestamp = 0;
        std::string projectPath;
        std::string changedBy;
        int64_t changedById = 0;
    };

    // The link and the connection outlive the handler (or its Detach).
    CUploadHandler(CLanSyncAPI* link, IPeerConnection* connection);
    // Cleans up with "CONTENT_NEEDED".
    ~CUploadHandler();
    CUploadHandler(const CUploadHandler&) = delete;
    CUploadHandler& operator=(const CUploadHandler&) = delete;

    // Asking side: announces the content and waits for the peer. When the announcement cannot
    // be sent the transfer ends at once with "FSA_DISCONNECTED" and its source is let go.
    void RequestStreamingUpload(const Request& request, const SContentInfo& info);
    // Serving side: the client is the handler's from here on.
    void StartStreamingTransfer(std::unique_ptr<CStreamingSourceHandlerClient> client, uint32_t transferId,
                                const std::string& projectId, const std::string& serverFileId, const SContentInfo& info,
                                int64_t offset, int64_t range, int64_t chunkOffset, const std::string& md5);
    bool AddPendingStreamingTransfer(uint32_t transferId, const SContentInfo& info, int64_t offset, const std::string& md5);
    void StartTransfer(uint32_t transferId, std::unique_ptr<CUploadHandlerClient> client);
    // The connection's output has drained: one chunk for every running transfer, in id order.
    void QueueChunks();
    void StartPendingTransfer(uint32_t transferId, uint64_t offset);
    void AbortTransfer(uint32_t transferId, bool notify);
    // Ends every transfer without telling the peer.
    void Cleanup(const char* reason);
    // Cleans up with the reason and lets go of the connection for good.
    void Detach(const char* reason);

    void HandleStartPendingTransfer(const CMessage& message);
    void HandleError(const CMessage& message);
    void HandleAbort(const CMessage& message);

    // False when nothing was sent.
    bool SendRequest(const Request& request);
    void SendError(uint32_t transferId, const std::string& text);

    // Any thread.
    void OnStreamingNotification(uint32_t transferId, CStreamingSourceHandlerClient* client);
    void ProcessStreamingNotification(uint32_t transferId, CStreamingSourceHandlerClient* client);
    void NotifyFSAMessage(const std::string& text);

    size_t TransferCount() const { return m_Transfers.size(); }
    bool HasTransfer(uint32_t transferId) const { return m_Transfers.count(transferId) != 0; }

private:
    struct SEntry {
        std::unique_ptr<CUploadHandlerClient> client;
        std::unique_ptr<uint8_t[]> storage;  // the chunk message's fixed buffer
        CMessage chunk{fsa_push_chunk};
    };
    using TTable = std::map<uint32_t, SEntry>;

    // What a source's callback reaches from another thread: the connection's poster while the
    // handler is attached, and a token that tells a posted call whether the handler still lives.
    struct SNotifier {
        std::mutex mutex;
        IPeerConnection* connection = nullptr;  // guarded by mutex; null once detached
    };

    void SendChunk(TTable::iterator entry);
    void RemoveTransfer(TTable::iterator entry, const char* reason);
    std::function<void(IStreamingSource*)> MakeCallback(uint32_t transferId, CStreamingSourceHandlerClient* client);
    int Conn() const;
    void NotifyTransferStarted(uint32_t transferId, const std::string& projectId, const std::string& serverFileId,
                               const std::string& md5, int64_t timestamp, int64_t size, int64_t offset, bool pending,
                               bool streaming);
    void NotifyTransferStartPendig(uint32_t transferId, uint64_t offset);
    void NotifyTransferFinished(uint32_t transferId, const char* reason);
    void Send(EMessageType type, const std::map<std::string, TValue>& values);

    CLanSyncAPI* m_Link;
    IPeerConnection* m_Connection;  // null once detached
    TTable m_Transfers;
    std::shared_ptr<SNotifier> m_Notifier;
    std::shared_ptr<CUploadHandler*> m_Self;  // posted calls hold it weakly
};

}  // namespace velko::fsa
