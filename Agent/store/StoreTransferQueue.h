#pragma once
// The requests waiting to upload, and the two limits within which their uploads start: how
// many uploads run at once, and how many finished pushes may wait for the service's commit.
// Uploads start through the chunk upload service; their ends and the service's replies come back
// here and go on to their requests.
//
// Threads: everything runs on the store engine's worker, except the chunk service's finished
// functions (any thread) and the reply handlers (main loop), which only copy their arguments and
// post the work to the worker. The counters and the queue are therefore the worker's alone.
#include <list>
#include <string>

#include "Agent/store/ChunkModule.h"
#include "Agent/store/StoreRequest.h"
#include "common/base/RefCounted.h"

namespace velko {

class CStoreEngine;

class CStoreTransferQueue : public CTarget, private CNoncopyable {
public:
    static constexpr int kDefaultMaxTransfers = 4;
    static constexpr int kDefaultMaxPendingAcks = 10;
    // Pushes that start held after the service committed a push whose upload still ran.
    static constexpr int kHoldAfterEarlyCommit = 3;

    CStoreTransferQueue() = default;
    ~CStoreTransferQueue();

    void Initialize(CStoreEngine* engine);
    void Halt();

    void Add(CStoreRequest* request);
    void Remove(CStoreRequest* request);
    void StartNextTransfer();
    void StartStore(CStoreRequest* request, CChunkRequest& chunkRequest);
    void StartPush(CStoreRequest* request, CChunkRequest& chunkRequest);
    void RequestContinue(CStoreRequest* request);

    // The chunk service's finished functions: any thread; post to the worker.
    void FileTransferCallback(unsigned fileId, CChunkService::EResult result, unsigned long long,
                              unsigned long long);
    void FilePushCallback(unsigned fileId, CChunkService::EResult result, unsigned long long, unsigned long long);
    // Reply handlers for a request's message id: main loop; post to the worker.
    void HandleTransferResponse(CMessage& message);
    void HandlePushResponse(CMessage& message);

    // The worker's halves.
    void DoTransferAbort(unsigned msgId);
    void DoFileTransferCallback(unsigned fileId, CChunkService::EResult result);
    void DoFilePushCallback(unsigned fileId, CChunkService::EResult result);
    // requeued: the answer already took one more turn of the worker's queue (see the definition).
    void DoPushResponse(unsigned msgId, unsigned short type, const std::string& body, bool requeued = false);

    CStoreEngine* m_Engine = nullptr;
    int m_MaxTransfers = kDefaultMaxTransfers;
    int m_ActiveTransfers = 0;
    int m_MaxPendingAcks = kDefaultMaxPendingAcks;
    int m_PendingAcks = 0;
    int m_HoldCount = 0;
    std::list<CStoreRequestPtr> m_Queue;

private:
    void Start(CStoreRequest* request, CChunkRequest& chunkRequest, bool push);
    static CChunkService* Service() { return CAgentService<CChunkService>::s_Instance; }
};

}  // namespace velko
