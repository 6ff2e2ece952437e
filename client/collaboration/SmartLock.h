#pragma once
// One document of a synced project open in a window of an office program: follows the file's
// lock on the service, locks it at the first unsaved edit when "smart_locking" is on, offers the
// unlock once the window is gone and the changes are uploaded, holds back the agent's postponed
// updates of the file while it is open, and drives the lock badge beside the window.
//
// Main thread only. Created, fed and destroyed by its watcher (the delegate), which outlives it.
// Destruction confirms a postponed update still waiting, so the agent never waits for a
// document that is gone.
#include <memory>
#include <optional>
#include <string>

#include "client/collaboration/Context.h"
#include "client/collaboration/Lock.h"

namespace velko::collab {

// Popup type of the smart lock: the file unlocks once it is synced.
inline constexpr int kPopupUnlockAfterSync = 6;
// Permissions below this value are restricted (read-only) access.
inline constexpr int kFullAccessPermissions = 1064;
// The red-lock warning on an edited document comes back at most this often.
inline constexpr double kRedLockWarningInterval = 300.0;

class ISmartLockDelegate {
public:
    virtual ~ISmartLockDelegate() = default;
    virtual int pid() const = 0;
    virtual void addWaitingForReopen(const std::string& path, const std::string& marker,
                                     const std::string& otherPath) = 0;
    virtual void closeWindowForPath(const std::string& path, int saving, const std::string& newPath) = 0;
};

class SmartLock {
public:
    SmartLock(SCollabContext& context, const std::string& path, const Lock* lock, const std::string& applicationName,
              ISmartLockDelegate* delegate);
    ~SmartLock();
    SmartLock(const SmartLock&) = delete;
    SmartLock& operator=(const SmartLock&) = delete;

    // --- values
    const std::string& path() const { return m_Path; }
    const std::string& applicationName() const { return m_ApplicationName; }
    int lockStatus() const { return m_Lock ? m_Lock->lockStatus : kNotLocked; }
    std::string lockHolder() const { return m_Lock ? m_Lock->lockHolder : std::string(); }
    std::string lockHolderId() const { return m_Lock ? m_Lock->lockHolderId : std::string(); }
    long lockTime() const { return m_Lock ? m_Lock->lockTime : 0; }
    bool isRestrictedAccess() const { return m_Permissions < kFullAccessPermissions; }
    bool smartLockingEnabled() const;
    bool isSaved() const { return m_Badge->isSaved(); }
    bool isBadgeVisible() const { return m_Badge->isVisible(); }
    bool isFileModified() const;
    ISmartLockBadge& badge() { return *m_Badge; }
    void setDelegate(ISmartLockDelegate* delegate) { m_Delegate = delegate; }

    uint32_t windowId() const { return m_WindowId; }
    void setWindowId(uint32_t id) { m_WindowId = id; }
    const std::string& fileId() const { return m_FileId; }
    void setFileId(const std::string& id) { m_FileId = id; }
    const std::string& itemId() const { return m_ItemId; }
    void setItemId(const std::string& id) { m_ItemId = id; }
    int permissions() const { return m_Permissions; }
    const std::string& confirmCommand() const { return m_ConfirmCommand; }
    const std::string& itemIdForConfirmCommand() const { return m_ItemIdForConfirmCommand; }
    void setItemIdForConfirmCommand(const std::string& id) { m_ItemIdForConfirmCommand = id; }
    const std::string& conflictFilePath() const { return m_ConflictFilePath; }
    void setConflictFilePath(const std::string& p) { m_ConflictFilePath = p; }
    const std::string& originalFilePath() const { return m_OriginalFilePath; }
    void setOriginalFilePath(const std::string& p) { m_OriginalFilePath = p; }
    const std::string& lastModified() const { return m_LastModified; }
    const std::string& lastModifiedId() const { return m_LastModifiedId; }
    void setChangedAt(long secondsSince1970) { m_ChangedAt = secondsSince1970; }
    long changedAt() const { return m_ChangedAt; }
    bool abandonned() const { return m_Abandonned; }
    bool agentDirty() const { return m_AgentDirty; }
    bool focused() const { return m_Focused; }
    bool miniaturized() const { return m_Miniaturized; }
    bool connected() const { return m_Connected; }
    bool autoLock() const { return m_AutoLock; }
    bool lockUnlockRequested() const { return m_LockUnlockRequested; }
    bool isSwitchingToNewVersion() const { return m_IsSwitchingToNewVersion; }
    bool showingNewVersion() const { return m_ShowingNewVersion; }
    bool started() const { return m_Started; }
    // When the user last left the document (monotonic seconds of the context's clock).
    std::optional<double> lookedAt() const { return m_LookedAt; }
    void setStarted(bool started) { m_Started = started; }

    // --- operations of the watcher
    void start();
    void hide();
    void hideNotification();
    void showBadge();
    void hideBadge();
    void initWindowRect(const SRect& rect);
    void updateWindowPosition(const SRect& rect);
    void setFocused(bool focused);
    void setMiniaturized(bool miniaturized);
    void setConnected(bool connected);
    void setLock(const Lock* lock);
    void setPermissions(int permissions);
    void setPath(const std::string& path);
    void setLastModifiedId(const std::string& id, const std::string& name);
    void setAgentDirty(bool dirty);
    void setAbandonned(bool abandonned);
    void beginOperation(const std::string& command);
    void commitUpdate();
    bool requestLock();
    bool requestUnlock();
    bool offerUnlocking();
    void errorDuringLock(bool locking);
    void animateForNotification();
    void showFileRenamed();
    void fileRecreated();
    void openNewVersion();
    void updateOriginalDate();
    void resetAutoLock();
    void showShowingConflictVersion();
    void showShowingOriginalVersion();
    void registerFileForUpdateConfirmation();
    void removeFileForUpdateConfirmation();
    // The account's settings changed (hint mask of the notification).
    void notifyAgentSettings(unsigned hint);

    // --- operations of the badge
    void isSavedUpdate(bool saved);
    void showNewVersion(int saving);
    void showAnotherVersion();
    void closeWindowSaving(int saving);
    bool copyTeamLinkToClipboard();
    void openHelpPage();
    void openPreferencePane();

    void lockChanged(int oldStatus, int newStatus);

private:
    void requestAutoLock();
    void updateUnlockPendingPopup();

    SCollabContext& m_Context;
    std::string m_Path;
    std::string m_ApplicationName;
    ISmartLockDelegate* m_Delegate;
    std::optional<Lock> m_Lock;
    std::unique_ptr<ISmartLockBadge> m_Badge;
    uint32_t m_WindowId = 0;
    std::string m_FileId, m_ItemId;
    int m_Permissions = 0;
    std::string m_ConfirmCommand;
    std::string m_ItemIdForConfirmCommand;
    std::string m_ConflictFilePath, m_OriginalFilePath;
    std::string m_LastModified, m_LastModifiedId;
    std::optional<double> m_OriginalDate;
    long m_ChangedAt = 0;
    std::optional<double> m_LookedAt;
    std::optional<double> m_RedLockedShowedAt;  // monotonic; none: the distant past
    bool m_Abandonned = false;
    bool m_AgentDirty = false;
    bool m_Focused = false;
    bool m_Miniaturized = false;
    bool m_Connected = false;
    bool m_AutoLock = false;
    bool m_LockUnlockRequested = false;
    bool m_IsSwitchingToNewVersion = false;
    bool m_ShowingNewVersion = false;
    bool m_Started = false;
};

}  // namespace velko::collab
