#pragma once
// The project folder of a root whose files live at their real paths. Beyond the base it runs the
// agent's file-system watcher for the root and hands its notifications to the change processing
// (those inside the root's ".Trash" to the trash), keeps a periodic full rescan going, proves
// with a self-test file that the watcher still delivers events (restarting it when it went
// silent for 900 s), retries a watcher that failed to start every 300 s, and completes or
// reports a root folder that has gone.
//
// Watcher states: none → running (self-test armed, rescan every m_FullRescanInterval) or failed
// (retry armed, rescan every m_InvalidWatcherRescanInterval) → none after StopWatcher.
// Notifications that arrive while the folder is not running (before Initialize, after Halt) are
// dropped; a notification's failure goes to the engine's exception policy and never leaves the
// callback.
//
// Engine thread only: the watcher is started with the engine's thread and calls back on it; the
// timers run on the engine loop.
#include "Agent/sync/roots/ProjectFolder.h"
#include "common/runtime/RunLoop.h"

namespace velko::sync {

// Written and removed at once in the file cache folder by the self-test.
inline constexpr char WATCHER_DETECTION_FILE[] = ".__$$watch$$__";

class CRegularProjectFolder : public CProjectFolder, public CWatcherClient, public CTarget {
public:
    static constexpr double kWatcherRetryInterval = 300.0;
    static constexpr double kDetectionInterval = 900.0;

    // traits: the engine's regular traits unless given (tests).
    CRegularProjectFolder(CUpdateEngine* engine, long long rootId, const std::string& rootPath,
                          ESyncRootType rootType, CFileSystemTraits* traits = nullptr);
    ~CRegularProjectFolder() override;

    bool Initialize() override;
    void Halt() override;
    void Rescan() override;
    void UpdateItem(const std::string& path) override;

    void OnWatcherNotifyItemCreated(const std::string& path, long long watcherId,
                                    const CDirectoryEntry& entry) override;
    void OnWatcherNotifyItemChanged(const std::string& path, long long watcherId,
                                    const CDirectoryEntry& entry) override;
    void OnWatcherNotifyItemDeleted(const std::string& path, long long watcherId,
                                    const CDirectoryEntry& entry) override;
    void OnWatcherNotifyItemRenamed(const std::string& oldPath, long long watcherId,
                                    const std::string& newPath) override;
    bool OnWatcherHasDeletePermissions(const std::string& path) override;
    void OnWatcherNotifyItemCreated(long long parentId, long long watcherId, const CDirectoryEntry& entry) override;
    void OnWatcherNotifyItemChanged(long long itemId, long long watcherId, const CDirectoryEntry& entry) override;
    void OnWatcherNotifyItemDeleted(long long itemId, long long watcherId, const CDirectoryEntry& entry) override;
    void OnWatcherNotifyItemRenamed(long long itemId, long long watcherId, const std::string& newName) override;
    void OnWatcherNotifyPathChanged(const std::string& path, bool recursive) override;
    void OnWatcherNotifyPathChanged(long long itemId, bool recursive) override;
    // A large file that will likely be uploaded is copied ahead while the watcher's window runs:
    // the copy and its MD5 are what an upload waits for longest.
    void OnWatcherNotifyFileSettled(const std::string& path) override;
    static constexpr long long kCopyAheadFrom = 16777216;

    bool IsRunning() const { return m_Running; }
    bool HasWatcher() const { return m_Watcher != nullptr; }
    bool IsAlive() const { return m_Alive; }

    void StartWatcher();
    void StopWatcher();
    void StartWatcherDetection();
    void WriteDetectionFile();
    // True when Initialize must stop (an external root pending deletion was completed); throws
    // the ROOT_MISSING exception for a missing root that cannot be recreated.
    bool HandleMissingRoot(bool exists);

    void OnCreateWatcher(CTimer*);
    void OnDetectionTimeout(CTimer*);
    void OnRescanTimer(CTimer*);

    // For tests: what the watcher timer does now, and whether each timer is armed.
    enum EWatcherTimerRole { WATCHER_TIMER_RETRY, WATCHER_TIMER_DETECTION };
    EWatcherTimerRole WatcherTimerRole() const { return m_WatcherTimerRole; }
    bool WatcherTimerArmed() const { return m_WatcherTimer.IsRegistered(); }
    bool RescanTimerArmed() const { return m_RescanTimer.IsRegistered(); }

private:
    // The first component below the root is ".Trash".
    bool IsInTrash(const std::string& path) const;
    // Runs work under the engine's guard; sets the alive flag when it returned normally.
    template <class F>
    bool Guarded(const char* name, F&& work, bool alive = true);
    void RestartRescanTimer(double interval);

    CWatcherInterface* m_Watcher = nullptr;
    // One timer: the 300 s start retry or the 900 s self-test.
    CTimer m_WatcherTimer;
    EWatcherTimerRole m_WatcherTimerRole = WATCHER_TIMER_RETRY;
    CTimer m_RescanTimer;
    bool m_Alive = false;
    bool m_Running = false;
};

}  // namespace velko::sync
