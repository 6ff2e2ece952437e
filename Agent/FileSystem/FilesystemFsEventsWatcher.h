#pragma once
// The backup storages' watcher: one controller per storage follows the storage's folder tree
// (CFsEventsWatcher), hands each changed folder that the backup stores to the directory scanner
// and each listing to the storage. When the events of a folder named every file that changed
// (up to kMaxFilesPerReport of them), only those files are examined and handed to the storage:
// one touched file costs the same in a folder of any size. Whatever the storage or the
// examination finds doubtful (an entry that is now a folder, a folder the inventory does not
// know, renames it is still waiting to send) makes it a listing of the folder again. Every storage is scanned whole once when it is added; its
// scan counts as complete when the scanner no longer works on it, or kInitialScanDeadline
// seconds after it began, whichever comes first. Folders the tree cannot follow (inotify's
// watch limit) join the rescan list, listed recursively every kRescanInterval seconds.
//
// Threads. The share-info worker (the thread that calls Start, and the scanner's loop) calls
// every CFilesystemWatcher operation and receives the scanner's listings. The watcher thread
// (its own loop) runs the trees' reports and the rescan timer. The controller and rescan lists
// are guarded by m_Lock, which is never held while calling a controller, the scanner or a
// storage; each call into a controller holds a reference to it. A controller is halted on the
// worker: from then on it queues nothing and hands nothing to its storage. Storages are only
// ever called on the worker: a listing that the scanner delivers on the watcher thread (a folder
// that cannot be examined at all) is handed over to the worker first, so the watcher thread
// never waits for the share-info database while the worker waits for the watcher.
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "Agent/fsbase/DirectoryScanner.h"
#include "Agent/FileSystem/FilesystemWatcher.h"
#include "Agent/FileSystem/FsEventsWatcher.h"
#include "Agent/FileSystem/WatchedStorages.h"
#include "common/base/RefCounted.h"
#include "common/base/Thread.h"
#include "common/config/StorageConfiguration.h"
#include "common/runtime/RunLoop.h"

namespace velko {

// What a controller needs of the watcher that owns it.
class CFsEventsControllerOwner {
public:
    // A folder of the storage that the tree cannot follow.
    virtual void AddFolderForRescan(const std::string& path) = 0;
    // Runs call on the share-info worker (dropped when the watcher halts first).
    virtual void PostToWorker(std::function<void()> call) = 0;
    virtual bool IsOnWorker() = 0;

protected:
    ~CFsEventsControllerOwner() = default;
};

class CFsEventsStorageController : public CReferenceCounted,
                                   public CFsEventsWatcherClient,
                                   public CDirectoryScannerClient {
public:
    static constexpr double kInitialScanDeadline = 1200.0;
    static constexpr int kPriority = 3;
    // Catching up with what a full disk held back goes before the ordinary rescans.
    static constexpr int kCatchUpPriority = 2;
    // More changed files than this in one folder and window: the folder is listed.
    static constexpr size_t kMaxFilesPerReport = 256;

    CFsEventsStorageController(CWatchedStorages& storages, CFsEventsControllerOwner& owner);
    ~CFsEventsStorageController() override;

    // Worker. Starts the storage's tree on loop and queues the scan of the whole storage.
    // False (and halted) when the tree could not be started.
    bool Initialize(CRunLoop& loop, Storage* storage, CDirectoryScanner* scanner, CStorageConfiguration* configuration);
    // Worker. Final: the controller never watches or queues again.
    void Halt();
    bool IsScanCompleted();
    // Queues a scan of a folder of this storage; false when the folder is not in it. Any thread.
    bool RescanFolder(const std::string& path, bool recursive,
                      CDirectoryScanner::EScanPace pace = CDirectoryScanner::ScanPaceThrottled);
    void StartManualRescan();
    Storage* GetStorage();
    const std::string& Root() const { return m_Root; }  // fixed by Initialize
    size_t WatchCount() const { return m_Watcher.WatchCount(); }
    size_t PendingCount() const { return m_Watcher.PendingCount(); }

    void OnWatcherNotifyPathChanged(const std::string& path, bool recursive) override;
    void OnWatcherNotifyPathUnwatched(const std::string& path) override;
    void OnWatcherNotifyFilesChanged(const std::string& folder, const std::vector<std::string>& names) override;
    bool IsDirectoryScanExcluded(const std::string& path, const CDirectoryEntry& entry) override;
    size_t ListingPartSize() override { return kListingPartSize; }
    void OnDirectoryScanCompleted(CSmartPtr<CDirectoryScannerResult*> result) override;

private:
    // Queues the scan unless halted; a halt that came while the scanner was being asked
    // cancels what this call may have queued.
    bool Request(const std::string& path, bool recursive,
                 CDirectoryScanner::EScanPace pace = CDirectoryScanner::ScanPaceThrottled);
    CStorageConfiguration::Ptr Configuration();
    // Worker. Examines the named files of folder as the scanner would list them and hands them
    // to the storage; lists the folder when that cannot be exact.
    void ApplyFileReport(const std::string& folder, const std::vector<std::string>& names);

    CWatchedStorages& m_Storages;
    CFsEventsControllerOwner& m_Owner;
    CMutex m_Lock;
    Storage* m_Storage = nullptr;                  // guarded by m_Lock; null after Halt
    CDirectoryScanner* m_Scanner = nullptr;        // guarded by m_Lock; null after Halt
    CStorageConfiguration::Ptr m_Configuration;    // guarded by m_Lock
    bool m_ScanCompleted = false;                  // guarded by m_Lock
    double m_Deadline = 0;                         // guarded by m_Lock; monotonic seconds
    std::string m_Root;                            // set by Initialize before the tree starts
    CFsEventsWatcher m_Watcher;
};

class CFilesystemFsEventsWatcher : public CFilesystemWatcher, public CTarget, private CFsEventsControllerOwner {
public:
    static constexpr double kRescanInterval = 900.0;

    // storages: how the storages are reached; outlives the watcher.
    explicit CFilesystemFsEventsWatcher(CWatchedStorages& storages);
    ~CFilesystemFsEventsWatcher() override;  // halts

    bool Start(CDirectoryScanner* scanner) override;
    void Halt() override;
    void AddStorage(Storage* storage) override;
    void RemoveStorage(Storage* storage) override;
    bool IsScanCompleted() const override;
    void StartFullRescan() override;
    void RescanFolder(const std::string& path, bool recursive) override;
    void CatchUpFolder(const std::string& path, bool recursive) override;
    void SetConfiguration(CConfiguration& configuration) override;

    void RemoveAllStorages();
    void AddFolderForRescan(const std::string& path) override;
    void OnRescanFoldersTimer(CTimer* timer);

    // The dump and tests.
    CRunLoop WatcherLoop();
    std::vector<std::string> RescanFolders() const;
    size_t ControllerCount() const;
    // Changed folders waiting for the end of their latency window, over all storages.
    size_t PendingEventCount() const;
    bool IsRescanTimerArmed() const;
    // Tests: installs a storage configuration without a CConfiguration.
    void SetStorageConfiguration(const CStorageConfiguration::Ptr& configuration);

private:
    void PostToWorker(std::function<void()> call) override;
    bool IsOnWorker() override;
    std::vector<CSmartPtr<CFsEventsStorageController*>> Controllers() const;
    // Watcher thread only.
    void ArmRescanTimer();
    void DisarmRescanTimer();

    CWatchedStorages& m_Storages;
    std::unique_ptr<CThreadWithLoop> m_Thread;  // worker only
    mutable CMutex m_Lock;
    std::vector<CSmartPtr<CFsEventsStorageController*>> m_Controllers;  // guarded by m_Lock
    CDirectoryScanner* m_Scanner = nullptr;                             // guarded by m_Lock
    CStorageConfiguration::Ptr m_StorageConfiguration;                  // guarded by m_Lock
    CTimer m_RescanTimer;                                               // watcher thread; guarded by m_Lock
    bool m_TimerArmed = false;                                          // guarded by m_Lock
    CRunLoop m_WatcherLoop;                                             // guarded by m_Lock
    // A set: with a low watch limit thousands of sibling folders wait here, and each new one is
    // looked up before it is added.
    std::set<std::string> m_RescanFolders;                              // guarded by m_Lock
    CRunLoop m_WorkerLoop;                                              // guarded by m_Lock
    std::unique_ptr<CCallQueueForLoop> m_WorkerQueue;                   // guarded by m_Lock
};

}  // namespace velko
