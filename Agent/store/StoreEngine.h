#pragma once
// The store engine: carries out the store requests (back up, push, cache, MD5, signature, copy)
// that the store module and two-way sync create. It keeps the live requests, runs their file
// work on a small pool, delays and retries them on a timer queue, limits how many cache requests
// enter processing at once, queues their uploads and starts them through the chunk upload
// service, and names every request's work files in the per-account work area.
//
// Threads: Initialize and Halt run on the main thread (the store module's own Initialize and
// Halt), as does HandleContinueResponse, which only posts. Everything else runs on the engine's
// worker thread, a thread with its own loop: the store module posts each operation there
// (Post), the requests call the engine directly because they already run there, and callbacks
// from other threads (pool completions, upload ends, the service's replies) post their work to
// it. The lists, counters and timers are the worker's alone; the only state shared with other
// threads is each request's aborted flag, the session's handler tables (under the dispatcher's
// lock) and the chunk service (its own lock). The worker finds the chunk service as
// CAgentService<CChunkService>: Initialize publishes the engine's own upload module before the
// worker starts, and Halt withdraws it only after the worker has stopped. ProcessFile runs on a
// pool thread; WorkFilePath may be called on any thread.
//
// Ownership: the engine owns the chunk module with its store status half (it initialises and
// halts both; main does not) and the pool. Every posted call holds a reference to the requests it names.
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "Agent/store/ChunkModule.h"
#include "Agent/store/DeltaBackupConfiguration.h"
#include "Agent/store/StoreRequest.h"
#include "Agent/store/StoreStatus.h"
#include "Agent/store/StoreTransferQueue.h"
#include "Agent/store/TimerQueue.h"
#include "common/base/RefCounted.h"
#include "common/runtime/RunLoop.h"
#include "common/tasks/ThreadPool.h"

namespace velko {

class ISession;
class CConfiguration;
class CInternalDump;
class CMessage;

// The pool on which requests do their file work: copying into the work area, hashing, MD5s,
// content signatures, local copies. At most two jobs run at a time; the others wait.
class CFileProcessEngine : private CNoncopyable {
public:
    static constexpr int kMaxThreads = 2;
    static constexpr long kIdleSeconds = 120;

    struct SContext : CReferenceCounted {
        std::function<int()> work;
        std::function<void(int)> completion;
    };

    CFileProcessEngine();
    ~CFileProcessEngine();

    void Initialize();
    // Stops accepting jobs, drops the waiting ones and waits for the running ones.
    void Halt();
    // Any thread. Neither function is ever called when the pool is halted. A negative result of
    // the work means no completion; a work or completion that throws completes with 5.
    void Process(const std::function<int()>& work, const std::function<void(int)>& completion);
    static void ProcessContext(CSmartPtr<SContext*> context);
    long RequestCount() { return m_Pool.RequestCount(); }

private:
    CThreadPool m_Pool;
};

class CStoreEngine : public CTarget, private CNoncopyable {
public:
    static constexpr int kCacheSlots = 20;
    static constexpr double kHoldTimeout = 30.0;
    static constexpr double kFirstCleanupDelay = 1200.0;
    static constexpr double kCleanupInterval = 14400.0;

    CStoreEngine();
    ~CStoreEngine();

    // Main thread.
    void Initialize(CConfiguration* configuration, ISession* session);
    void Halt();

    // Any thread: runs fn on the worker, in order, never waiting. Dropped when the worker is
    // not running.
    void Post(std::function<void()> fn);
    // Any thread but the worker's: runs fn on the worker and waits for it. False when dropped.
    bool PostAndWait(std::function<void()> fn);

    // Settings and cancels (worker).
    void SetConnected(bool connected);
    void SetTransferLimits(int transfers, int pendingAcks);
    void SetBackupAllowed(bool allowed);
    void AbortByFilename(const std::string& filename);
    // Two-way sync's work files that no request holds (worker). Each sync copy lives while its
    // upload runs and goes with the upload's abort; an agent stopped between the two leaves it,
    // and once its file is in step nothing asks for it again. The sync engine calls this when it
    // holds no command. Returns how many files went.
    size_t DropStaleSyncCopies();
    void InternalDump(CInternalDump& dump);
    // The service's delta rules; a null pointer is ignored. The current rules, never null.
    void SetDeltaBackupConfiguration(const CDeltaBackupConfigurationPtr& configuration);
    CDeltaBackupConfigurationPtr DeltaBackupConfiguration() const { return m_DeltaBackupConfiguration; }

    // Push list (worker): written at stop, read at start ("push_list.plist" in the settings).
    void StorePushList();
    void LoadPushList();
    static std::string PushListPath();

    // Work-area cleanup (worker): one folder per call, the next call posted behind other work.
    void OnCleanupMetadataTimer(CTimer*);
    void CleanupMetadataFolder();
    bool CleanupRunning() const { return !m_CleanupFolders.empty(); }
    // Walks begun by the timer (worker): a walk can be over before anyone saw it running.
    unsigned CleanupWalks() const { return m_CleanupWalks; }
    // Whether the backed-up file a work file belongs to still exists (cached per folder).
    static bool OriginalExists(std::unordered_map<std::string, bool>& cache, const std::string& folder,
                               const std::string& name);

    // Agent events of the requests: any thread. Tests give a sink before Initialize.
    void SetEventSink(IChunkEventSink* sink) { m_EventSink = sink; }
    void PostEvent(const std::string& name, const std::vector<std::pair<std::string, std::string>>& values,
                   const char* coalesceKey = nullptr);

    // Request management (worker).
    void AddRequest(CStoreRequest* request);
    void AbortRequest(CStoreRequest* request);
    void RemoveRequest(CStoreRequest* request);
    void Process(CStoreRequest* request);
    void AddToCacheQueue(CStoreRequest* request);
    void AddToTransferQueue(CStoreRequest* request);
    void RequestContinue(CStoreRequest* request);
    void Schedule(CStoreRequest* request, double delay);
    void StartStore(CStoreRequest* request, CChunkRequest& chunkRequest);
    void StartPush(CStoreRequest* request, CChunkRequest& chunkRequest);

    // Queries. IsFileShared: worker. WorkFilePath: any thread; empty when the name is not a
    // clean absolute path or the account has no rcid: callers then have no work files.
    bool IsFileShared(const std::string& path);
    std::string WorkFilePath(const char* prefix, const std::string& filename, const char* suffix) const;

    // Callbacks.
    void HandleContinueResponse(CMessage& message);  // main loop
    static int ProcessFile(CStoreRequestPtr request);  // pool thread
    void ProcessFileCallback(CStoreRequestPtr request, int result);  // pool thread
    void DoProcessFileCallback(CStoreRequestPtr request, int result);
    void DoContinueResponse(unsigned msgId);
    void StartWorker();
    void StopWorker();

    // Worker.
    double Now() const { return m_TimerQueue.Now(); }
    bool Connected() const { return m_Connected; }
    bool BackupAllowed() const { return m_BackupAllowed; }
    int CacheSlots() const { return m_CacheSlots; }
    CStoreRequestList& Requests() { return m_Requests; }
    CStoreRequestList& CacheQueue() { return m_CacheQueue; }
    CStoreTransferQueue& TransferQueue() { return m_TransferQueue; }
    CTimerQueue<CStoreRequest>& TimerQueue() { return m_TimerQueue; }
    CFileProcessEngine& FileProcessEngine() { return m_FileProcessEngine; }

    ISession* Protocol() const;
    CConfiguration* Configuration() const { return m_Configuration; }
    CChunkModule& ChunkModule() { return m_ChunkModule; }
    CStoreStatus& StoreStatus() { return m_StoreStatus; }
    bool WorkerRunning();

private:
    // The processing-place rule of cache requests.
    bool GrantCacheSlot();

    CConfiguration* m_Configuration = nullptr;
    ISession* m_Protocol = nullptr;
    bool m_Connected = false;
    bool m_BackupAllowed = true;
    std::mutex m_WorkerLock;  // guards m_Worker (the pointer, not the thread)
    std::unique_ptr<CThreadWithLoop> m_Worker;
    CFileProcessEngine m_FileProcessEngine;
    CStoreStatus m_StoreStatus;  // the chunk module's status half, attached to it
    CChunkModule m_ChunkModule;
    CStoreRequestList m_Requests;
    CStoreTransferQueue m_TransferQueue;
    CTimerQueue<CStoreRequest> m_TimerQueue;
    CStoreRequestList m_CacheQueue;
    int m_CacheSlots = kCacheSlots;
    CDeltaBackupConfigurationPtr m_DeltaBackupConfiguration{new CDeltaBackupConfiguration};
    CTimer m_CleanupTimer{this, &CStoreEngine::OnCleanupMetadataTimer};
    std::vector<std::string> m_CleanupFolders;  // relative to the account's work folder
    unsigned m_CleanupWalks = 0;
    IChunkEventSink* m_EventSink = nullptr;
};

}  // namespace velko
