#pragma once
// Two-way sync's upload of a cached file: the sync engine prepares the message (for example
// cl_sync_push_file with its size-prefixed body) and names the cached copy whose bytes follow it;
// the agent uploads both through the chunk service and waits for the service's verdict. The
// completion gets 0 and the service's text when it committed, 2 and its text when it refused,
// 4 when the push was aborted ("interrupted" when only the commit was still awaited), or the
// errno value of content that cannot be opened.
//
// Threads: everything on the store engine's worker, except the first chunk's compression trial,
// which Start has made on the file-processing pool while the request waits for its turn. The
// completion is called once: by FinishRequest, or by the removal of an aborted request.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "Agent/shell/transport/Message.h"
#include "Agent/store/StoreRequest.h"

namespace velko {

struct SPushRequest {
    CSmartPtr<CMessageProvider*> message;
    std::string filename;
    std::string contentPath;
    std::string md5;  // hex; empty: computed while sending (resumable)
    uint64_t offset = 0;
    std::function<void(int code, const std::string& text)> completion;
};

class CPushRequest : public CStoreRequest {
public:
    static constexpr int kCommitted = 0;
    static constexpr int kRefused = 2;
    static constexpr int kAborted = 4;

    CPushRequest(CStoreEngine* engine, long expires, const SPushRequest& request);
    ~CPushRequest() override;

    // Worker.
    void Start();

    const char* TypeId() const override { return "PushReq"; }
    const char* WorkPathPrefix() const override { return "sync"; }
    void OnRequestRemoved() override;
    void OnTimeout() override;
    void StartTransfer() override;
    bool OnPushFinished(CChunkService::EResult result) override;
    void OnPushCommitted(const std::string& body) override;
    void OnPushFailed(const std::string& body) override;
    void OnDisconnect() override;

    // Whether a first chunk's trial made ahead waits to be taken by the transfer (tests).
    bool HasFirstChunkTrial();

    std::function<void(int, const std::string&)> m_Callback;
    CSmartPtr<CMessageProvider*> m_Message;
    uint64_t m_Offset;
    std::string m_ContentPath;
    std::string m_Md5;

private:
    void AddToTransferQueue();
    CSmartPtr<CResumableMd5*> ResumeMd5();
    void FinishRequest(int code, const std::string& text);
    void ScheduleRequest(double delay);
    void PostStatus(const char* status);
    void MakeFirstChunkTrial();

    bool m_Finished = false;
    // The trial made on the pool, taken by StartTransfer; once the transfer started, a trial
    // not yet begun is not made any more.
    std::mutex m_TrialLock;
    std::shared_ptr<const CChunkTrial> m_Trial;
    std::atomic<bool> m_TrialWanted{false};
};

}  // namespace velko
