#pragma once
// The single entry point of smart locking in the status program: whether documents are watched
// at all ("smart_badge"), one watcher per running office process plus the auxiliary watcher, the
// agent's postponed updates of open documents (delivered to the watcher that has the file, kept
// while watching is paused, confirmed at once otherwise), the connection state, and the actions
// of smart-lock popups.
//
// Main thread only. The owner feeds it the agent events (HandleEvent, which also feeds the
// locked-files list), the connection status and the settings changes, runs the context's delayed
// calls, and keeps the context's objects alive longer than the manager. It is the office
// backend's listener while it lives.
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "client/collaboration/SmartLockingWatcher.h"

namespace velko::collab {

class SmartLockingManager : public IWatcherHost, public IOfficeBackendListener {
public:
    // Postponed updates waiting for a watcher at most; the oldest beyond is confirmed at once.
    static constexpr size_t kMaxPendingCommitUpdates = 1000;
    static constexpr int kConnectionLoggedIn = 4;

    explicit SmartLockingManager(SCollabContext& context);
    ~SmartLockingManager() override;

    void handleEvent(const std::string& name, const TEventValues& event);
    void notifyConnectionStatus(int status);
    void notifyAgentSettings(unsigned hint);
    // The text of a "notification:" link that begins with "smart-locking".
    void handleNotification(const std::string& text);
    // A popup's button inside this program: the path, the popup type and "UNLOCK" or "NOTNOW".
    void handlePopupAction(const std::string& path, const std::string& type, const std::string& action);

    bool isSmartBadgeVisibleForPath(const std::string& path) const;
    SmartLockingWatcher* smartLockingWatcherForPid(int pid) const;
    SmartLockingWatcher& auxWatcher() { return *m_AuxWatcher; }
    const std::vector<std::unique_ptr<SmartLockingWatcher>>& watchers() const { return m_Watchers; }
    void addSmartLockToAuxWatcher(std::unique_ptr<SmartLock> lock);

    bool enabled() const { return m_Enabled; }
    bool running() const { return m_Running; }
    bool initialized() const { return m_Initialized; }
    bool connected() const { return m_Connected; }
    size_t pendingCommitUpdates() const { return m_PendingCommitUpdates.size(); }

    void setEnabled(bool enabled);
    void setConnected(bool connected);
    void start();
    void pause();
    // The saved-state checks of every watcher (the owner's 1 s timer).
    void checkSavedStates();

    // IWatcherHost
    void removeSmartLockFromAuxWatcher(SmartLock& added) override;
    void solvePendingCommitUpdateCommands() override;

    // IOfficeBackendListener
    void OnProcessActivated(const SOfficeProcess& process) override;
    void OnProcessTerminated(int pid) override;
    void OnDesktopSwitched() override;
    void OnWindowsChanged(int pid) override;

private:
    void handleAgentStarted(const TEventValues& event);
    void handleRequestCommitUpdate(const TEventValues& event);
    void storePending(const TEventValues& event);
    void confirmAtOnce(const TEventValues& event);
    void updateSmartLockingManagerState();
    void checkAllApplications();
    void frontmostApplication(const SOfficeProcess& process);
    bool isWatched(const std::string& bundle) const;

    SCollabContext& m_Context;
    std::vector<std::string> m_WatchedApplications;
    std::vector<std::unique_ptr<SmartLockingWatcher>> m_Watchers;
    std::unique_ptr<SmartLockingWatcher> m_AuxWatcher;
    // item id -> request, and the ids oldest first
    std::map<std::string, TEventValues> m_PendingCommitUpdates;
    std::deque<std::string> m_PendingOrder;
    uint64_t m_LockedFilesObserver = 0;
    bool m_Running = false;
    bool m_Initialized = false;
    bool m_Enabled = false;
    bool m_Connected = false;
};

}  // namespace velko::collab
