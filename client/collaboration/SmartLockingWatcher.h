#pragma once
// One running office process: which of its windows show documents of synced projects, one smart
// lock per such document, and the agent's events about those files routed to them. The windows
// come from IOfficeBackend; the owner calls checkAllBadgesWindows whenever the backend reports a
// change. A watcher with pid 0 is the auxiliary watcher: never started, it keeps the abandoned
// smart locks of office processes that ended until their files are uploaded and unlocked.
//
// Main thread only. The host (the manager) outlives its watchers.
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "client/collaboration/SmartLock.h"

namespace velko::collab {

class SmartLockingWatcher;

class IWatcherHost {
public:
    virtual ~IWatcherHost() = default;
    // Drops the auxiliary watcher's smart lock of the same document before a watcher adds one.
    virtual void removeSmartLockFromAuxWatcher(SmartLock& added) = 0;
    virtual void solvePendingCommitUpdateCommands() = 0;
};

class SmartLockingWatcher : public ISmartLockDelegate {
public:
    SmartLockingWatcher(SCollabContext& context, IWatcherHost& host, const SOfficeProcess& process);
    ~SmartLockingWatcher() override;

    int pid() const override { return m_Process.pid; }
    const std::string& applicationName() const { return m_Process.name; }
    const std::string& applicationBundle() const { return m_Process.bundle; }
    bool running() const { return m_Running; }
    bool frontmost() const { return m_Frontmost; }
    bool connected() const { return m_Connected; }
    const std::vector<std::unique_ptr<SmartLock>>& smartLocks() const { return m_SmartLocks; }

    void start();
    void stop();
    void setFrontmost(bool frontmost);
    void setConnected(bool connected);

    SmartLock* smartLockForPath(const std::string& path) const;
    SmartLock* smartLockForFileId(const std::string& fileId) const;
    SmartLock* smartLockForWindowId(uint32_t windowId) const;
    void addSmartLock(std::unique_ptr<SmartLock> lock);
    void removeSmartLock(SmartLock* lock);
    // Appends a smart lock another watcher abandoned (the auxiliary watcher's adoption).
    void adopt(std::unique_ptr<SmartLock> lock) { m_SmartLocks.push_back(std::move(lock)); }
    // Takes out a smart lock without unregistering it (for the auxiliary watcher's adoption).
    std::unique_ptr<SmartLock> releaseSmartLock(SmartLock* lock);
    // The abandoned smart locks, taken out (a watcher whose process ended hands them over).
    std::vector<std::unique_ptr<SmartLock>> takeAbandonedSmartLocks();

    // Windows.
    void checkAllBadgesWindows();
    void updateFocusedWindow();
    void hideAllBadges();
    void windowDestroyedForSmartLock(SmartLock* lock, bool waitForChange);
    void solveWindowClosed(SmartLock* lock);
    // The saved-state check of the focused document: asks the backend and tells its smart lock.
    void checkSavedState();

    // Agent events ("sync_item", "sync_response", "sync_conflict_resolved") and lock records.
    void handleEvent(const std::string& name, const TEventValues& event);
    void lockedFilesListChanged(const Lock& changed);
    // -1 not running, 0 no smart lock has the file, 1 taken.
    int handleRequestCommitUpdate(const TEventValues& event);
    bool handleNotification(const std::string& text);
    // The same action with its parts apart (popups inside the program call it directly).
    bool handlePopupAction(const std::string& path, const std::string& type, const std::string& action);

    // ISmartLockDelegate
    void addWaitingForReopen(const std::string& path, const std::string& marker,
                             const std::string& otherPath) override;
    void closeWindowForPath(const std::string& path, int saving, const std::string& newPath) override;
    bool openNewWindowForPath(const std::string& path);

    const std::map<std::string, std::pair<std::string, std::string>>& waitingToBeOpen() const {
        return m_WaitingToBeOpen;
    }

private:
    std::unique_ptr<SmartLock> createSmartLockForWindow(const SOfficeWindow& window);
    // A window now showing another document than its smart lock's ("Save As"): the old smart lock
    // is handled as a closed window; the caller then makes one for the new path.
    void solveSaveAs(SmartLock& lock, const SOfficeWindow& window);
    // A new window whose title names a closed own-locked document as "[name]" is that document's
    // presentation: it keeps the document's lock and gets no smart lock of its own.
    bool keepForPresentation(const SOfficeWindow& window);
    void updateSmartLockForWindow(SmartLock& lock, const SOfficeWindow& window);
    void handleSyncItem(const TEventValues& event);
    void handleSyncResponse(const TEventValues& event);
    void handleSyncConflictResolved(const TEventValues& event);
    void requestSyncStatusItem(const SmartLock& lock);
    bool owns(const SmartLock* lock) const;

    SCollabContext& m_Context;
    IWatcherHost& m_Host;
    SOfficeProcess m_Process;
    std::vector<std::unique_ptr<SmartLock>> m_SmartLocks;
    std::map<std::string, std::pair<std::string, std::string>> m_WaitingToBeOpen;
    std::map<const SmartLock*, uint64_t> m_PendingClosed;  // solveWindowClosed waiting
    std::map<uint32_t, std::string> m_PresentationWindows;  // window -> the document it presents
    bool m_Frontmost = true;
    bool m_Running = false;
    bool m_Connected = false;
    // Completions of closes check it: the watcher may be gone when they run.
    std::shared_ptr<bool> m_Alive = std::make_shared<bool>(true);
};

}  // namespace velko::collab
