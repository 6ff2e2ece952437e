#pragma once
// The store engine under test: a session with a fake transport (SessionFixture), an upload
// service that records what it is asked and ends uploads when a test says so, and a small
// request kind that walks the engine's whole road: processing on the pool, the transfer queue,
// the upload, the service's replies.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "Agent/shell/session/SessionTestSupport.h"
#include "Agent/store/StoreEngine.h"
#include "Agent/store/StoreRequest.h"

namespace velko::store_test {

// An upload service that keeps every upload until the test ends it.
class CFakeChunkService : public CChunkService {
public:
    struct SUpload {
        unsigned fileId = 0;
        std::string filename;
        uint16_t flags = 0;
        unsigned msgId = 0;
        TChunkFinishedFunction finished;
        bool ended = false;
    };

    void UpdateStoreStatus() override {}
    unsigned StartRequest(unsigned fileId, const CChunkRequest& request) override {
        TChunkFinishedFunction finished;
        unsigned id;
        {
            std::lock_guard<std::mutex> lock(m_Lock);
            id = fileId ? fileId : ++m_NextId;
            if (refuse) {
                finished = request.finished;
            } else {
                SUpload u;
                u.fileId = id;
                u.filename = request.filename;
                u.flags = request.message ? request.message->Flags() : 0;
                u.msgId = request.message ? request.message->Id() : 0;
                u.finished = request.finished;
                uploads[id] = u;
                order.push_back(id);
            }
        }
        if (finished) {
            finished(id, FAILED, 0, 0);
            return 0;
        }
        return id;
    }
    void RequestContinue(unsigned fileId) override {
        std::lock_guard<std::mutex> lock(m_Lock);
        continued.push_back(fileId);
    }
    void AbortRequest(unsigned fileId, const char* reason) override {
        {
            std::lock_guard<std::mutex> lock(m_Lock);
            aborted.push_back({fileId, reason ? reason : ""});
        }
        End(fileId, ABORTED);
    }
    void AbortRequestByFilename(const std::string&, const char*) override {}
    void RemoveRequest(unsigned fileId) override {
        {
            std::lock_guard<std::mutex> lock(m_Lock);
            removed.push_back(fileId);
        }
        End(fileId, REMOVED);
    }

    // Ends a running upload as the service would: its finished function, once.
    bool End(unsigned fileId, EResult result) {
        TChunkFinishedFunction finished;
        {
            std::lock_guard<std::mutex> lock(m_Lock);
            auto it = uploads.find(fileId);
            if (it == uploads.end() || it->second.ended) return false;
            it->second.ended = true;
            finished = it->second.finished;
        }
        if (finished) finished(fileId, result, 0, 0);
        return true;
    }
    size_t Started() {
        std::lock_guard<std::mutex> lock(m_Lock);
        return order.size();
    }
    SUpload Upload(size_t index) {
        std::lock_guard<std::mutex> lock(m_Lock);
        return uploads[order.at(index)];
    }
    std::vector<unsigned> Continued() {
        std::lock_guard<std::mutex> lock(m_Lock);
        return continued;
    }
    std::vector<std::pair<unsigned, std::string>> Aborted() {
        std::lock_guard<std::mutex> lock(m_Lock);
        return aborted;
    }
    std::vector<unsigned> Removed() {
        std::lock_guard<std::mutex> lock(m_Lock);
        return removed;
    }

    std::atomic<bool> refuse{false};

private:
    std::mutex m_Lock;
    unsigned m_NextId = 0;
    std::map<unsigned, SUpload> uploads;
    std::vector<unsigned> order;
    std::vector<unsigned> continued;
    std::vector<std::pair<unsigned, std::string>> aborted;
    std::vector<unsigned> removed;
};

// Opens processing jobs that wait for it.
class CLatch {
public:
    void Open() {
        std::lock_guard<std::mutex> lock(m_Lock);
        m_Open = true;
        m_Cond.notify_all();
    }
    void Wait() {
        std::unique_lock<std::mutex> lock(m_Lock);
        m_Cond.wait(lock, [this] { return m_Open; });
    }

private:
    std::mutex m_Lock;
    std::condition_variable m_Cond;
    bool m_Open = false;
};

// A request kind for tests: processes (on the pool), queues for upload, stores or pushes the
// content, and records every step the engine drives. Its fields are the worker's: tests read
// them through CStoreEngine::PostAndWait.
class CTestRequest : public CStoreRequest {
public:
    CTestRequest(CStoreEngine* engine, const std::string& filename, unsigned msgId, bool push = false,
                 const char* kind = "TestReq")
        : CStoreRequest(engine, 0, msgId, filename, 100, 0), m_Push(push), m_Kind(kind) {}

    const char* TypeId() const override { return m_Kind; }
    const char* WorkPathPrefix() const override { return "test"; }

    void Start() {
        m_Engine->AddRequest(this);
        m_Engine->Process(this);
    }
    int ProcessFile() override {
        ++entered;
        if (latch) latch->Wait();
        if (throwInProcess) throw std::runtime_error("disk on fire");
        if (processResult < 0) ++processingDone;
        return processResult;
    }
    void OnProcessFileFinished(int result) override {
        processed.push_back(result);
        if (queueAfterProcessing) m_Engine->AddToTransferQueue(this);
        ++processingDone;
    }
    void StartTransfer() override {
        ++transfersStarted;
        CChunkRequest chunk;
        chunk.filename = m_Filename;
        chunk.message = CSmartPtr<CMessageProvider*>(new CMessageProvider(m_Push ? 62 : 61, m_MsgId, uint16_t(2 | messageFlags)));
        if (contentPath.empty()) {
            chunk.content = CSmartPtr<CContentProvider*>(new CBufferContentProvider("abc", 3));
        } else {
            CSmartPtr<CFileContentProvider*> file(new CFileContentProvider);
            file->Initialize(contentPath, false);
            chunk.content = CSmartPtr<CContentProvider*>(file.Get());
        }
        chunk.md5 = "";
        if (m_Push) m_Engine->StartPush(this, chunk);
        else m_Engine->StartStore(this, chunk);
    }
    void OnTransferFinished(CChunkService::EResult result) override {
        results.push_back(result);
        m_Engine->RemoveRequest(this);
    }
    bool OnPushFinished(CChunkService::EResult result) override {
        results.push_back(result);
        if (result == CChunkService::SUCCEEDED) {
            m_Status = STORE_REQUEST_WAIT_COMMIT;
            return true;
        }
        m_Engine->RemoveRequest(this);
        return false;
    }
    void OnPushCommitted(const std::string& body) override {
        commits.push_back(body);
        m_Engine->RemoveRequest(this);
    }
    void OnPushFailed(const std::string& body) override {
        failures.push_back(body);
        m_Engine->RemoveRequest(this);
    }
    void OnTimeout() override {
        ++timeouts;
        if (m_Status == STORE_REQUEST_WAIT_CONTINUE) m_Engine->RequestContinue(this);
    }
    void OnRequestRemoved() override {
        ++removals;
        CStoreRequest::OnRequestRemoved();
    }
    void OnConnect() override { ++connects; }
    void OnDisconnect() override {
        ++disconnects;
        if (abortOnDisconnect) m_Engine->AbortRequest(this);
    }

    // Set before Start.
    int processResult = 0;
    bool throwInProcess = false;
    bool queueAfterProcessing = true;
    bool abortOnDisconnect = false;
    CLatch* latch = nullptr;
    std::string contentPath;  // uploaded instead of three bytes
    uint16_t messageFlags = 0;  // added to the request message's flags
    // Any thread: the pool's work and its completion (when one follows) are over.
    std::atomic<int> processingDone{0};
    std::atomic<int> entered{0};  // the pool has taken the work

    std::vector<int> processed;
    std::vector<CChunkService::EResult> results;
    std::vector<std::string> commits, failures;
    int transfersStarted = 0, timeouts = 0, removals = 0, connects = 0, disconnects = 0;

private:
    bool m_Push;
    const char* m_Kind;
};

using TestRequestPtr = CSmartPtr<CTestRequest*>;

class EngineFixture : public session_test::SessionFixture {
protected:
    void SetUp() override {
        SessionFixture::SetUp();
        m_Engine = std::make_unique<CStoreEngine>();
        m_Engine->Initialize(m_Config.get(), m_Session.get());
        ASSERT_TRUE(m_Engine->WorkerRunning());
        // The worker reads the service instance: it is swapped there.
        OnWorker([this] { CAgentService<CChunkService>::s_Instance = &m_Chunks; });
    }
    void TearDown() override {
        for (auto& latch : m_Latches) latch->Open();
        if (m_Engine) {
            OnWorker([] { CAgentService<CChunkService>::s_Instance = nullptr; });
            m_Engine->Halt();
            m_Engine.reset();
        }
        CAgentService<CChunkService>::s_Instance = nullptr;
        SessionFixture::TearDown();
    }

    void OnWorker(std::function<void()> fn) { ASSERT_TRUE(m_Engine->PostAndWait(std::move(fn))); }
    // Lets everything posted so far (and what it posts in turn) run.
    void Settle() {
        for (int i = 0; i < 4; ++i) OnWorker([] {});
    }
    // Moves the virtual clock; the worker's timers see it at its next pass, which may come only
    // after the calls it is draining: a test waits for what the timers do.
    void AdvanceWorker(double seconds) {
        m_Clock.Advance(seconds);
        OnWorker([] { CRunLoop::Current()->ClockChanged(); });
        Settle();
    }
    TestRequestPtr Add(const std::string& name, unsigned msgId, bool push = false,
                       const std::function<void(CTestRequest&)>& setup = {}) {
        TestRequestPtr r(new CTestRequest(m_Engine.get(), name, msgId, push));
        if (setup) setup(*r);
        OnWorker([r] { r->Start(); });
        // Work that does not wait for a latch is let finish, with what it starts.
        if (!r->latch) {
            EXPECT_TRUE(velko::testing::WaitUntil([r] { return r->processingDone > 0; })) << name;
        }
        Settle();
        return r;
    }
    template <class T>
    T Read(const std::function<T()>& fn) {
        T value{};
        OnWorker([&] { value = fn(); });
        return value;
    }
    EStoreRequestStatus StatusOf(const TestRequestPtr& r) {
        return Read<EStoreRequestStatus>([r] { return r->m_Status; });
    }
    bool Live(const TestRequestPtr& r) {
        return Read<bool>([this, r] { return m_Engine->Requests().Contains(r.Get()); });
    }
    int Active() { return Read<int>([this] { return m_Engine->TransferQueue().m_ActiveTransfers; }); }
    int PendingAcks() { return Read<int>([this] { return m_Engine->TransferQueue().m_PendingAcks; }); }
    int HoldCount() { return Read<int>([this] { return m_Engine->TransferQueue().m_HoldCount; }); }
    void Connect(bool connected) {
        OnWorker([this, connected] { m_Engine->SetConnected(connected); });
    }
    // A reply of the service (srv_ok, srv_error, srv_continue) arriving on the main loop.
    void Reply(unsigned type, unsigned id, const std::string& body = {}) {
        Deliver(type, id, body);
        Settle();
    }

    // Latches outlive the engine: pool jobs may still be leaving one when a test body ends.
    CLatch* NewLatch() {
        m_Latches.push_back(std::make_unique<CLatch>());
        return m_Latches.back().get();
    }

    std::vector<std::unique_ptr<CLatch>> m_Latches;
    CFakeChunkService m_Chunks;
    std::unique_ptr<CStoreEngine> m_Engine;
};

}  // namespace velko::store_test
