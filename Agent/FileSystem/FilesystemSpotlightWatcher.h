#pragma once
// The backup storages' second watcher, over live queries (platform/fsevents/LiveQuery.h)
// instead of folder events: a storage's query gathers every item below its root (its first
// inventory, handed to the storage 50 items every millisecond), then reports items added,
// changed and removed one by one; the directory scanner still lists each storage once after
// the query's pass. Storages take their query pass one at a time. A query that makes no
// progress for 90 s, or has not finished after ten such checks, is given up and the storage is
// left to the directory scan. Removals of files that still exist are not applied; more than ten
// of them make the storage start over. Every 90 s the freedesktop Trash is looked at: when it
// changed, each query checks that its items still lie in its storage.
//
// Threads. The watcher thread (its own loop) runs the queries, their timers and notices, the
// controller list and the pass order (pending storages, full-rescan queue, the busy storage):
// the CFilesystemWatcher operations, called on the share-info worker, hand their work over to
// it and wait. Storages are only called on the worker: items found on the watcher thread are
// handed over to the worker with the controller's reference, so the watcher thread never waits
// for the share-info database while the worker waits for the watcher thread, and a storage is
// never touched after RemoveStorage returned.
#include <sys/types.h>

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "Agent/fsbase/DirectoryScanner.h"
#include "Agent/FileSystem/FilesystemWatcher.h"
#include "Agent/FileSystem/WatchedStorages.h"
#include "common/base/RefCounted.h"
#include "common/base/Thread.h"
#include "common/config/StorageConfiguration.h"
#include "common/runtime/RunLoop.h"
#include "platform/fsevents/LiveQuery.h"

namespace velko {

// One query result.
class CSpotlightItem {
public:
    explicit CSpotlightItem(platform::SQueryItem item) : m_Item(std::move(item)) {}
    // The item's key as the storages' pointer-sized node id; null means no id.
    const void* Id() const { return reinterpret_cast<const void*>(uintptr_t(m_Item.id)); }
    std::string PathStr() const { return m_Item.path; }

private:
    platform::SQueryItem m_Item;
};

class CSpotlightWatcherObserver {
public:
    virtual void OnSpotlightFileAdded(const CSpotlightItem& item) = 0;
    virtual void OnSpotlightFileChanged(const CSpotlightItem& item) = 0;
    virtual void OnSpotlightFileRemoved(const CSpotlightItem& item) = 0;
    virtual void OnSpotlightFetchFile(const CSpotlightItem& item) = 0;
    virtual void OnSpotlightQueryFinished() = 0;
    virtual void OnSpotlightInitialScanComplete() = 0;
    virtual void OnSpotlightScanFailed() = 0;

protected:
    ~CSpotlightWatcherObserver() = default;
};

// One live query and its timers. Watcher thread only.
class CSpotlightWatcher : public CTarget, private platform::IQueryObserver {
public:
    enum EState { kCreated = 0, kProgress = 1, kGathered = 2, kDestroyed = 3 };
    static constexpr double kFetchCheckInterval = 90.0;
    static constexpr double kBatchInterval = 0.001;
    static constexpr uint32_t kBatchSize = 50;
    static constexpr int kRetries = 10;

    explicit CSpotlightWatcher(CSpotlightWatcherObserver* observer);
    ~CSpotlightWatcher();

    // Follows path; filter: the folders worth gathering and watching.
    bool Initialize(CRunLoop& loop, const std::string& path, const char* query, platform::CInotifyTree::Filter filter);
    void CreateQuery();
    void DestroyQuery();
    void FullRescan();
    void RequestFullRescan(double delay);
    void StartResultsetFetch(double delay);
    void RequestScopeCheck(double delay);

    void InitialFetchTimeout(CTimer* timer);
    void FullRescanTimeout(CTimer* timer);
    void ScopeCheckTimeout(CTimer* timer);

    bool HasQuery() const { return m_Query != nullptr; }
    int State() const { return m_State; }
    bool IsFullRescanRequested() const { return m_FullRescanTimer.IsRegistered(); }

private:
    void OnQueryProgress() override;                // QueryProgressCallback
    void OnQueryFinished() override;                // QueryDidFinishedCallback
    void OnQueryUpdate(const std::vector<platform::SQueryItem>& removed, const std::vector<platform::SQueryItem>& added,
                       const std::vector<platform::SQueryItem>& changed) override;  // QueryDidUpdateCallback

    CSpotlightWatcherObserver* m_Observer;
    std::string m_Path;
    std::string m_QueryText;
    std::unique_ptr<platform::CLiveQuery> m_Query;
    CTimer m_FullRescanTimer;
    CTimer m_FetchTimer;
    CTimer m_ScopeCheckTimer;
    uint32_t m_FetchIndex = 0;
    uint32_t m_ScopeCheckIndex = 0;
    int m_Retries = kRetries;
    int m_State = kDestroyed;
    CRunLoop m_Loop;
    platform::CInotifyTree::Filter m_Filter;
};

class CSpotlightStorageController;

class CSpotlightStorageControllerClient {
public:
    virtual void OnSpotlightInitialScanComplete(CSpotlightStorageController* controller) = 0;

protected:
    ~CSpotlightStorageControllerClient() = default;
};

// The threads a controller hands work to.
class CSpotlightThreads {
public:
    virtual void PostToWorker(std::function<void()> call) = 0;
    virtual bool IsOnWorker() = 0;
    virtual void PostToWatcher(std::function<void()> call) = 0;

protected:
    ~CSpotlightThreads() = default;
};

class CSpotlightStorageController : public CReferenceCounted,
                                    public CSpotlightWatcherObserver,
                                    public CDirectoryScannerClient {
public:
    enum EScanState { kSpotlightPass = 0, kDirectoryScan = 1, kComplete = 2 };
    static constexpr double kTimerInterval = 30.0;
    static constexpr size_t kMaxSuspiciousRemovals = 10;

    CSpotlightStorageController(CWatchedStorages& storages, CSpotlightThreads& threads);
    ~CSpotlightStorageController() override;

    // Watcher thread. Always true.
    bool Initialize(CRunLoop& loop, CDirectoryScanner* scanner, CStorageConfiguration* configuration, Storage* storage,
                    const std::string& root, CSpotlightStorageControllerClient* client);
    // Watcher thread. Final.
    void Halt();
    // Any thread. A catch-up goes before the ordinary rescans (priority 2), unpaced.
    bool RescanFolder(const std::string& path, bool recursive,
                      CDirectoryScanner::EScanPace pace = CDirectoryScanner::ScanPaceThrottled);
    void StartManualRescan();                                     // any thread
    void RequestFullRescan();                                     // watcher thread
    void OnTimer(CTimer* timer);

    Storage* GetStorage();
    const std::string& Root() const { return m_Root; }
    int ScanState();
    CSpotlightWatcher& Watcher() { return m_Watcher; }
    size_t SuspiciousRemovals();

    void OnSpotlightFileAdded(const CSpotlightItem& item) override;
    void OnSpotlightFileChanged(const CSpotlightItem& item) override;
    void OnSpotlightFileRemoved(const CSpotlightItem& item) override;
    void OnSpotlightFetchFile(const CSpotlightItem& item) override;
    void OnSpotlightQueryFinished() override;
    void OnSpotlightInitialScanComplete() override;
    void OnSpotlightScanFailed() override;
    bool IsDirectoryScanExcluded(const std::string& path, const CDirectoryEntry& entry) override;
    size_t ListingPartSize() override { return kListingPartSize; }
    void OnDirectoryScanCompleted(CSmartPtr<CDirectoryScannerResult*> result) override;

private:
    enum class EItem { kFetched, kAdded, kChanged, kRemoved };
    // Worker: what an item means for the storage.
    void HandleItem(EItem kind, const CSpotlightItem& item);
    void Post(EItem kind, const CSpotlightItem& item);
    CStorageConfiguration::Ptr Configuration();
    CDirectoryScanner* Scanner();

    CWatchedStorages& m_Storages;
    CSpotlightThreads& m_Threads;
    CSpotlightWatcher m_Watcher;                          // watcher thread
    CMutex m_Lock;
    Storage* m_Storage = nullptr;                         // guarded by m_Lock; null after Halt
    CSpotlightStorageControllerClient* m_Client = nullptr;  // watcher thread
    CStorageConfiguration::Ptr m_Configuration;           // guarded by m_Lock
    int m_State = kSpotlightPass;                         // guarded by m_Lock
    std::set<std::string> m_SuspiciousRemovals;           // guarded by m_Lock
    CDirectoryScanner* m_Scanner = nullptr;               // guarded by m_Lock; null after Halt
    CTimer m_Timer;                                       // watcher thread
    std::string m_Root;                                   // set by Initialize
};

class CFilesystemSpotlightWatcher : public CFilesystemWatcher,
                                    public CTarget,
                                    private CSpotlightStorageControllerClient,
                                    private CSpotlightThreads {
public:
    static constexpr double kTrashCheckInterval = 90.0;

    explicit CFilesystemSpotlightWatcher(CWatchedStorages& storages);
    ~CFilesystemSpotlightWatcher() override;

    bool Start(CDirectoryScanner* scanner) override;
    void Halt() override;
    void AddStorage(Storage* storage) override;
    void RemoveStorage(Storage* storage) override;
    bool IsScanCompleted() const override;
    void StartFullRescan() override;
    void RescanFolder(const std::string& path, bool recursive) override;
    void CatchUpFolder(const std::string& path, bool recursive) override;
    void SetConfiguration(CConfiguration& configuration) override;

    // Watcher thread from here on.
    void RemoveAllStorages();
    void CreateController(Storage* storage);
    void CreateNextPendingController();
    bool CheckTrashLastModifiedTime();
    void OnTimer(CTimer* timer);
    void OnSpotlightInitialScanComplete(CSpotlightStorageController* controller) override;

    // Tests and the dump.
    CRunLoop WatcherLoop();
    void SetStorageConfiguration(const CStorageConfiguration::Ptr& configuration);
    // Runs fn on the watcher thread and waits.
    void CallOnWatcher(const std::function<void()>& fn) const;
    CSmartPtr<CSpotlightStorageController*> ControllerFor(Storage* storage) const;
    Storage* BusyStorage() const;
    size_t PendingCount() const;

private:
    void PostToWorker(std::function<void()> call) override;
    bool IsOnWorker() override;
    void PostToWatcher(std::function<void()> call) override;
    std::vector<CSmartPtr<CSpotlightStorageController*>> Controllers() const;

    CWatchedStorages& m_Storages;
    std::string m_TrashFolder;
    int64_t m_TrashChanged = 0;  // watcher thread: nanoseconds of the last seen status change
    std::unique_ptr<CThreadWithLoop> m_Thread;  // worker only
    mutable CMutex m_Lock;
    std::vector<CSmartPtr<CSpotlightStorageController*>> m_Controllers;  // guarded by m_Lock
    std::list<Storage*> m_Pending;                                      // guarded by m_Lock
    std::list<CSmartPtr<CSpotlightStorageController*>> m_FullRescanQueue;  // guarded by m_Lock
    Storage* m_Busy = nullptr;                                          // guarded by m_Lock
    std::map<Storage*, std::string> m_Roots;                            // guarded by m_Lock
    CDirectoryScanner* m_Scanner = nullptr;                             // guarded by m_Lock
    CStorageConfiguration::Ptr m_StorageConfiguration;                  // guarded by m_Lock
    CTimer m_TrashTimer;                                                // watcher thread
    CRunLoop m_WatcherLoop;                                             // guarded by m_Lock
    CRunLoop m_WorkerLoop;                                              // guarded by m_Lock
    std::unique_ptr<CCallQueueForLoop> m_WorkerQueue;                   // guarded by m_Lock
};

// The watcher the file-system module uses: inotify folder events, or the query watcher when a
// test selected it (SelectQueryWatcherForTests) or folder events are not available.
std::unique_ptr<CFilesystemWatcher> CreateFilesystemWatcher(CWatchedStorages& storages);
void SelectQueryWatcherForTests(bool query);

}  // namespace velko
