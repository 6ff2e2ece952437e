#pragma once
// The receiving side of file transfers on one LAN peer connection. It keeps the connection's
// transfers, asks the peer to send (or to start sending a pushed file), hands every arriving
// chunk to the transfer's client, turns peer errors and aborts into client aborts, and watches
// the connection with a 30 s timer: a whole period without any chunk ends every transfer of the
// connection with "CONTENT_NEEDED" (the content is fetched from the service instead), and each
// tick lets every client do its periodic work (the file client's progress note to the service
// every sixth tick). Every transfer is announced in the "transfers" list.
//
// Threads: every operation, the timer's included, runs as a task of the connection's task
// context, one at a time; the handler has no lock. The clients' sinks accept calls from there.
//
// Ownership: a client handed to the handler is the handler's; it gets exactly one
// TransferFinished and is destroyed right after it.
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "Agent/lan/Frame.h"
#include "Agent/lan/interfaces/LanTransfer.h"
#include "Agent/lan/net/SignatureManager.h"
#include "Agent/lan/transfer/UploadHandler.h"
#include "common/tasks/Task.h"
#include "common/tasks/TimerService.h"

namespace velko::fsa {

class CDownloadHandlerClient {
public:
    virtual ~CDownloadHandlerClient() = default;
    // Bytes already received: where a (re)started transfer resumes.
    virtual int64_t Offset() = 0;
    // 0 go on, 1 failed, 2 complete.
    virtual int WriteChunk(uint32_t chunkId, const void* data, uint32_t size) = 0;
    // Every 30 s while the transfer runs; false gives the transfer up.
    virtual bool TimerTick() = 0;
    // Ends the transfer at the destination; the client stays valid.
    virtual void AbortTransfer(const std::string& reason) = 0;
    // The last call; the client is destroyed after it.
    virtual void TransferFinished() = 0;
};

// Writes a download for two-way sync into a transfer-service sink and keeps the service's
// download request alive with progress notes.
class CFileDownloadHandlerClient : public CDownloadHandlerClient {
public:
    static constexpr int kTicksPerNote = 6;

    // Owns the sink (may be null). The link outlives the client.
    CFileDownloadHandlerClient(CLanSyncAPI* link, std::string projectId, std::string serverFileId, std::string md5,
                               std::string fileKey, int64_t timestamp, int64_t size, int64_t chunkOffset, int64_t range,
                               IFileTransferHandler* sink, uint32_t serverTransferId, uint32_t serverMessageId);
    ~CFileDownloadHandlerClient() override;
    CFileDownloadHandlerClient(const CFileDownloadHandlerClient&) = delete;
    CFileDownloadHandlerClient& operator=(const CFileDownloadHandlerClient&) = delete;

    int64_t Offset() override;
    int WriteChunk(uint32_t chunkId, const void* data, uint32_t size) override;
    bool TimerTick() override;
    void AbortTransfer(const std::string& reason) override;
    void TransferFinished() override;
    void SendNotifyProgress();

    const std::string& ProjectId() const { return m_ProjectId; }
    const std::string& ServerFileId() const { return m_ServerFileId; }
    const std::string& Md5() const { return m_Md5; }
    const std::string& FileKey() const { return m_FileKey; }
    int64_t Timestamp() const { return m_Timestamp; }
    int64_t Size() const { return m_Size; }
    int64_t ChunkOffset() const { return m_ChunkOffset; }
    int64_t Range() const { return m_Range; }
    uint32_t ServerTransferId() const { return m_ServerTransferId; }
    uint32_t ServerMessageId() const { return m_ServerMessageId; }
    bool HasSink() const { return m_Sink != nullptr; }

private:
    CLanSyncAPI* m_Link;
    std::string m_ProjectId, m_ServerFileId, m_Md5, m_FileKey;
    int64_t m_Timestamp, m_Size, m_ChunkOffset, m_Range;
    IFileTransferHandler* m_Sink;  // null once it finished with the transfer
    uint32_t m_ServerTransferId, m_ServerMessageId;
    int m_Ticks = 0;
};

class CDownloadHandler {
public:
    static constexpr double kTickSeconds = 30.0;

    explicit CDownloadHandler(CLanSyncAPI* link) : m_Link(link) {}
    // Halts.
    virtual ~CDownloadHandler();
    CDownloadHandler(const CDownloadHandler&) = delete;
    CDownloadHandler& operator=(const CDownloadHandler&) = delete;

    // The connection, the timer service and the context outlive the handler's Halt.
    void Initialize(IPeerConnection* connection, CTimerService* timers, CTaskContext* context);
    // Cleans up with "FSA_DISCONNECTED" and lets go of the connection; a second call does nothing.
    void Halt();

    // False (nothing sent, the client finished) for an id in use.
    bool RequestTransfer(uint32_t transferId, const std::string& projectId, const std::string& serverFileId,
                         const std::string& md5, const std::string& fileKey, int64_t timestamp, int64_t size,
                         int64_t chunkOffset, int64_t range, int64_t offset, std::unique_ptr<CDownloadHandlerClient> client);
    bool StartPendingTransfer(uint32_t transferId, std::unique_ptr<CDownloadHandlerClient> client);

    void HandleChunk(const CMessage& message);
    void HandleError(const CMessage& message);
    void SendError(uint32_t transferId, const std::string& text);
    // Soft: the peer ends the transfer with "TRANSFER_ABORTED"; hard: ended here at once.
    void SendRequestAbort(uint32_t transferId, bool soft);
    // Ends every transfer without "ended" items; the peer hears "TIMEOUT" for each unless the
    // reason is "FSA_DISCONNECTED".
    void Cleanup(const std::string& reason);
    void OnTimerTick();
    void NotifyFSAMessage(const std::string& text);

    size_t TransferCount() const { return m_Transfers.size(); }
    bool HasTransfer(uint32_t transferId) const { return m_Transfers.count(transferId) != 0; }
    bool TimerRunning() const { return m_TimerRunning; }
    CDownloadHandlerClient* Client(uint32_t transferId) const;

protected:
    using TTable = std::map<uint32_t, std::unique_ptr<CDownloadHandlerClient>>;

    void AddTransfer(uint32_t transferId, std::unique_ptr<CDownloadHandlerClient> client);
    void RemoveTransfer(TTable::iterator entry, const char* reason);
    // Takes the client out of its entry (for a transfer moved to a new id) without ending it.
    std::unique_ptr<CDownloadHandlerClient> DetachClient(TTable::iterator entry);
    void NotifyTransferStarted(uint32_t transferId, const std::string& projectId, const std::string& serverFileId,
                               const std::string& md5, int64_t timestamp, int64_t size, int64_t offset);
    void NotifyTransferFinished(uint32_t transferId, const char* reason);
    void StopTimer();
    // True (the client finished) when there is no connection to run a transfer on.
    bool Refuse(CDownloadHandlerClient& client);
    int Conn() const { return m_Connection ? m_Connection->Descriptor() : -1; }
    void Send(EMessageType type, const std::map<std::string, TValue>& values);

    CLanSyncAPI* m_Link;
    IPeerConnection* m_Connection = nullptr;
    CTimerService* m_Timers = nullptr;
    TTable m_Transfers;
    CTimerTask m_Timer;
    bool m_TimerRunning = false;
    bool m_Received = false;
};

}  // namespace velko::fsa
