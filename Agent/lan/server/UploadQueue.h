#pragma once
// The requests one peer makes for file content on the serving side. The queue decides where the
// content comes from (a synced file, a file being received into the LAN cache, the LAN cache),
// makes sure the peer's file key is good for it (asking the service when it cannot tell), runs
// at most five uploads at once and keeps the rest waiting in order; a request whose key was just
// confirmed goes ahead of those that waited longer.
//
// Threads: every operation runs in the connection's task context, one at a time; the queue takes
// no lock. A key verdict may arrive on any thread: it only posts into that context, where a
// request that is gone by then is simply not found. Requests' file keys are wiped when they go.
#include <atomic>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <string>

#include "Agent/lan/server/ServerServices.h"
#include "Agent/lan/transfer/UploadHandler.h"

namespace velko::fsa {

// The part of the connection's upload handler the queue drives; CUploadHandlerTarget puts it over
// a CUploadHandler, tests over a recorder.
class IUploadTarget {
public:
    virtual ~IUploadTarget() = default;
    // Owns the client from then on and finishes it exactly once.
    virtual void StartStreamingTransfer(std::unique_ptr<CStreamingSourceHandlerClient> client, uint32_t transferId,
                                        const std::string& projectId, const std::string& serverFileId,
                                        const SContentInfo& info, int64_t offset, int64_t range, int64_t chunkOffset,
                                        const std::string& md5) = 0;
    virtual void SendError(uint32_t transferId, const std::string& text) = 0;
    virtual void NotifyFSAMessage(const std::string& text) = 0;
};

class CUploadHandlerTarget : public IUploadTarget {
public:
    explicit CUploadHandlerTarget(CUploadHandler* handler) : m_Handler(handler) {}
    void StartStreamingTransfer(std::unique_ptr<CStreamingSourceHandlerClient> client, uint32_t transferId,
                                const std::string& projectId, const std::string& serverFileId, const SContentInfo& info,
                                int64_t offset, int64_t range, int64_t chunkOffset, const std::string& md5) override {
        m_Handler->StartStreamingTransfer(std::move(client), transferId, projectId, serverFileId, info, offset, range,
                                          chunkOffset, md5);
    }
    void SendError(uint32_t transferId, const std::string& text) override { m_Handler->SendError(transferId, text); }
    void NotifyFSAMessage(const std::string& text) override { m_Handler->NotifyFSAMessage(text); }

private:
    CUploadHandler* m_Handler;
};

class CUploadQueue {
public:
    static constexpr int kMaxActive = 5;
    enum ERequestState : int { kNew = 0, kVerifying = 1, kVerified = 2, kRejected = 3, kDisposed = 4 };

    CUploadQueue();
    ~CUploadQueue();
    CUploadQueue(const CUploadQueue&) = delete;
    CUploadQueue& operator=(const CUploadQueue&) = delete;

    // Everything outlives the queue (or its Halt). The connection only posts the queue's steps
    // into its own context.
    void Initialize(IUploadTarget* target, ILanContentSource* content, ILanCacheView* cache, IFileKeyVerifier* keys,
                    IPeerConnection* connection);
    // A valid "fsa_req_receive_file". An md5 that is not 32 hex digits is answered
    // "INVALID_REQUEST" and goes no further.
    void ProcessRequest(uint32_t transferId, const std::string& projectId, const std::string& serverFileId,
                        const std::string& fileKey, std::string md5, int64_t size, int64_t offset, int64_t range,
                        int64_t chunkOffset);
    // A received "fsa_req_receive_file": a valid one goes to ProcessRequest; an invalid one with a
    // transfer id is answered "INVALID_REQUEST", one without is dropped.
    void ProcessRequestMessage(const CMessage& message);
    // Withdraws every waiting request without an answer to the peer; later calls do nothing.
    void Halt();
    // An upload the queue started has ended.
    void NotifyTransferFinished();

    int ActiveCount() const { return m_Active; }
    size_t WaitingCount() const { return m_Waiting.size(); }

private:
    struct SRequest;
    class CStreamingClient;
    class CVerification;

    static std::string SendingText(const SRequest& request);
    void StartUploadRequest(SRequest* request);
    void StartStreaming(SRequest* request, const SContentInfo& info);
    void StartVerifyFileKey(SRequest* request);
    void OnVerdict(uint64_t serial);
    void Run(uint64_t serial);
    void PostRun(uint64_t serial);
    void Dispose(SRequest* request);
    void Unlink(SRequest* request);

    IUploadTarget* m_Target = nullptr;
    ILanContentSource* m_Content = nullptr;
    ILanCacheView* m_Cache = nullptr;
    IFileKeyVerifier* m_Keys = nullptr;
    IPeerConnection* m_Connection = nullptr;
    int m_Active = 0;
    bool m_Halted = false;
    uint64_t m_Serial = 0;
    std::map<uint64_t, std::unique_ptr<SRequest>> m_Requests;  // every request not yet disposed
    std::list<SRequest*> m_Waiting;                            // head first
    std::shared_ptr<CUploadQueue*> m_Self;  // posted steps and clients hold it weakly
};

}  // namespace velko::fsa
