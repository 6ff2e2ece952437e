/*
 * Turns news about a document's lock, focus, connection and unsaved edits into badge popovers and
 * requests to the sync agent. Setters store the new value first; those that affect locking then
 * let lockChanged weigh the old lock status against the new one, and passing the same status twice
 * makes it judge the current situation again. Lock requests merely post an event, and their
 * outcome comes back later through setLock or errorDuringLock. The saved and edit-triggered flags
 * live in the badge and are read back from it.
 */
#include "client/collaboration/SmartLock.h"

#include "common/base/Logger.h"
#include "common/contract/AgentEvents.h"
#include "common/text/LogText.h"

namespace velko::collab {

namespace events = contract::events;

namespace {

constexpr double kSavedCheckInterval = 1.0;
constexpr unsigned kAccountPolicyHint = 0x4000;

// For "/p/a.docx" the last slash is at index 2, so the name starts at 3 and is "a.docx". A path
// without a slash comes back whole; one ending in a slash gives an empty name.
std::string FileName(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

// A lock passed in is copied, and its status reaches the badge with the first lockChanged. The
// date read here is the baseline for isFileModified.
SmartLock::SmartLock(SCollabContext& context, const std::string& path, const Lock* lock,
                     const std::string& applicationName, ISmartLockDelegate* delegate)
    : m_Context(context),
      m_Path(path),
      m_ApplicationName(applicationName),
      m_Delegate(delegate),
      m_Badge(context.makeBadge()) {
    m_Badge->attachSmartLock(this);
    m_OriginalDate = m_Context.desktop.ModificationTime(m_Path);
    if (lock)
        m_Lock = *lock;
    else
        m_Badge->setLockStatus(kNotLocked);
}

// The badge is a member and still exists after this body, so its saved check is stopped and its
// pointer to this object cleared first. commitUpdate does nothing if the update was confirmed
// earlier.
SmartLock::~SmartLock() {
    m_Badge->hide();
    commitUpdate();
    m_Badge->stopIsSavedCheck();
    m_Badge->attachSmartLock(nullptr);
}

bool SmartLock::smartLockingEnabled() const { return m_Context.account.SmartLocking(); }

// Answers true in doubt: when the date cannot be read now or no baseline was obtained. The dates
// are compared for equality, so a file replaced by an older copy counts as modified too.
bool SmartLock::isFileModified() const {
    const std::optional<double> now = m_Context.desktop.ModificationTime(m_Path);
    if (!now) {
        VLOG(1, "ERROR: Cannot obtain the modification date for " << LogText(m_Path));
        return true;
    }
    return !m_OriginalDate || *now != *m_OriginalDate;
}

// --- lifecycle and window ----------------------------------------------------------------------

void SmartLock::start() {
    if (m_Started) {
        m_Badge->updateButtonsAndUI();
        return;
    }
    const int shown = m_Context.account.BadgeIntroduction();
    // Starting from a stored count of 0, the introduction appears at 0, 1 and 2 and stays away
    // once the count is 3.
    if (shown <= 2) {
        m_Badge->showIntroductionMessage();
        m_Context.account.SetBadgeIntroduction(shown + 1);
    }
    // Has to be set before showBadge, which ignores a lock that has not started.
    m_Started = true;
    showBadge();
    if (isRestrictedAccess()) {
        m_Badge->showState(EBadgeState::RestrictedAccess);
        m_Badge->updateButtonsAndUI();
        return;
    }
    // With no lock and the agent still busy with the file, the status is not judged yet, so no
    // automatic lock is requested here.
    if (!m_Lock && m_AgentDirty) return;
    // Giving kNotLocked as the old status makes an existing lock look like a fresh change, so a
    // document already held by someone else brings up the red-lock popover.
    lockChanged(kNotLocked, lockStatus());
}

void SmartLock::hide() {
    hideNotification();
    hideBadge();
}

void SmartLock::hideNotification() { m_Context.popups.HideNotification(m_Path); }

// Tests all the conditions itself, so callers only update their own flag and call it.
void SmartLock::showBadge() {
    if (!m_Miniaturized && m_Started && !m_Abandonned && m_Focused) m_Badge->show();
}

void SmartLock::hideBadge() {
    const bool wasVisible = m_Badge->hide();
    // Hiding a badge that is already hidden keeps the earlier time, unless no time was noted yet.
    if (wasVisible || !m_LookedAt) m_LookedAt = m_Context.clock.Now();
}

void SmartLock::initWindowRect(const SRect& rect) { m_Badge->initWindowRect(rect); }

void SmartLock::updateWindowPosition(const SRect& rect) {
    constexpr double kLow = -2147483648.0;
    constexpr double kSpan = 4294967295.0;
    // The edges must fit a signed 32-bit integer, as kLow + kSpan is 2147483647: x 2147483600 with
    // width 100 is refused. A NaN fails the comparisons and is refused too.
    const bool inside = rect.x >= kLow && rect.y >= kLow && rect.width >= 0 && rect.height >= 0 &&
                        rect.x + rect.width <= kLow + kSpan && rect.y + rect.height <= kLow + kSpan;
    if (!inside) {
        VLOG(1, "ERROR: unable to update position of window, rect " << rect.x << "," << rect.y << " " << rect.width
                                                                    << "x" << rect.height << " is not valid");
        return;
    }
    m_Badge->setOfficeWindowRect(rect);
    showBadge();
}

void SmartLock::setFocused(bool focused) {
    m_Focused = focused;
    if (focused)
        showBadge();
    else
        hideBadge();
}

void SmartLock::setMiniaturized(bool miniaturized) {
    m_Miniaturized = miniaturized;
    if (miniaturized)
        hideBadge();
    else
        showBadge();
}

void SmartLock::setConnected(bool connected) {
    if (connected != m_Connected) {
        m_Connected = connected;
        if (connected) {
            // An automatic lock tried while offline has stopped the saved check, so it is resumed
            // here. The lockChanged call then requests the lock for a document that is still
            // unsaved and unlocked, which works only because m_Connected is already set.
            if (m_Badge->isVisible()) m_Badge->startIsSavedCheckWithInterval(kSavedCheckInterval);
            lockChanged(lockStatus(), lockStatus());
        }
    }
    m_Badge->updateButtonsAndUI();
}

void SmartLock::setLock(const Lock* lock) {
    // Read before m_Lock is replaced, since lockStatus answers from m_Lock.
    const int before = lockStatus();
    if (lock)
        m_Lock = *lock;
    else
        m_Lock.reset();
    lockChanged(before, lockStatus());
}

// The value starts at 0, so access counts as restricted until 1064 or more arrives; 1063 is still
// restricted.
void SmartLock::setPermissions(int permissions) {
    if (permissions == m_Permissions) return;
    m_Permissions = permissions;
    if (isRestrictedAccess()) m_Badge->showState(EBadgeState::RestrictedAccess);
}

void SmartLock::setPath(const std::string& path) { m_Path = path; }

void SmartLock::setLastModifiedId(const std::string& id, const std::string& name) {
    if (id != m_LastModifiedId) m_LastModifiedId = id;
    if (name != m_LastModified) {
        // The check for an empty id keeps a change without an author id from matching an account
        // whose user id is empty.
        const bool mine = name.empty() || (!id.empty() && id == m_Context.account.UserId());
        m_LastModified = mine ? "Me" : name;
    }
}

// --- the lock ----------------------------------------------------------------------------------

void SmartLock::lockChanged(int oldStatus, int newStatus) {
    if (!isRestrictedAccess()) {
        bool common = false;
        if (smartLockingEnabled()) {
            if (oldStatus == kNotLocked && newStatus == kLockedByOther) {
                m_Badge->showState(EBadgeState::FileRedLocked);
            } else if (oldStatus == kNotLocked && newStatus == kNotLocked) {
                // The edit-triggered flag keeps a request already posted from being repeated at
                // the next unsaved report.
                if (!isSaved() && !m_Badge->editTriggeredLock()) {
                    m_Badge->stopIsSavedCheck();
                    requestAutoLock();
                }
            }
            // The lock has arrived, so the request marks are dropped; left set, a later unlock
            // from outside would be confirmed as if the user had asked for it.
            if (oldStatus == kNotLocked && newStatus == kLockedByMe) {
                m_LockUnlockRequested = false;
                m_AutoLock = false;
            } else if (oldStatus == kLockedByOther && newStatus == kNotLocked) {
                // The other holder let go while there are unsaved edits here, so the lock is
                // requested without waiting for another edit.
                if (!isSaved()) {
                    m_Badge->stopIsSavedCheck();
                    requestAutoLock();
                }
            } else {
                common = true;
            }
        } else {
            if (oldStatus == kLockedByOther && newStatus == kNotLocked) {
                if (!m_LockUnlockRequested) {
                    m_Badge->showState(EBadgeState::FreeAfterRedLock);
                } else {
                    m_Badge->showState(EBadgeState::UnlockedConfirmation);
                    m_LockUnlockRequested = false;
                }
            } else if (oldStatus == kNotLocked) {
                if (newStatus == kNotLocked)
                    m_Badge->showState(m_Connected ? EBadgeState::FileNotLocked : EBadgeState::OfflineState);
                else if (newStatus == kLockedByOther)
                    m_Badge->showState(EBadgeState::FileRedLocked);
            } else {
                common = true;
            }
        }
        if (common) {
            if (oldStatus == kLockedByMe && newStatus == kNotLocked) {
                if (m_LockUnlockRequested) {
                    m_Badge->showState(EBadgeState::UnlockedConfirmation);
                    m_LockUnlockRequested = false;
                } else {
                    m_Badge->showState(EBadgeState::FileUnlockedFromOutside);
                }
            } else if (oldStatus == kLockedByOther && newStatus == kLockedByOther && !isSaved()) {
                // With an interval of 300, a warning shown at 1000 is not repeated at 1300, but is
                // at 1301. An unset time lets the first warning through.
                const double now = m_Context.clock.Now();
                if (!m_RedLockedShowedAt || *m_RedLockedShowedAt + kRedLockWarningInterval < now) {
                    m_Badge->showState(EBadgeState::FileRedLocked);
                    m_RedLockedShowedAt = now;
                }
            }
        }
    }
    m_Badge->setLockStatus(m_Lock ? m_Lock->lockStatus : kNotLocked);
}

void SmartLock::isSavedUpdate(bool saved) {
    m_Badge->setIsSaved(saved);
    // While an update waits for confirmation, unsaved edits do not trigger an automatic lock.
    if (!saved && smartLockingEnabled() && m_ConfirmCommand.empty()) lockChanged(lockStatus(), lockStatus());
}

void SmartLock::requestAutoLock() {
    if (!m_Connected) {
        m_Badge->showState(EBadgeState::OfflineState);
        return;
    }
    // The flags are set only if the request was posted, so a failed attempt leaves lockChanged
    // free to try again.
    if (requestLock()) {
        m_AutoLock = true;
        m_Badge->setEditTriggeredLock(true);
    }
}

// True means the request was posted, not that the lock was granted.
bool SmartLock::requestLock() {
    if (!m_Connected) return false;
    const std::string rcid = m_Context.account.Rcid();
    if (rcid.empty()) {
        VLOG(1, "ERROR: RCID is empty! Unable to lock");
        return false;
    }
    m_LockUnlockRequested = true;
    m_Badge->startCircleAnimation();
    m_Context.agent.Post("0", events::kSyncRequest,
                         {{"command", "lock"},
                          {"path", m_Path},
                          {"expire", "0"},
                          {"lock-type", "velko"},
                          {"details", SmartLockDetails(rcid)}});
    return true;
}

bool SmartLock::requestUnlock() {
    if (!m_Connected) return false;
    m_LockUnlockRequested = true;
    m_Badge->startCircleAnimation();
    m_Context.agent.Post("0", events::kSyncRequest, {{"command", "unlock"}, {"path", m_Path}});
    return true;
}

// Acts only when the document is abandoned and the agent has finished with the file; until then
// the caller has to ask again.
bool SmartLock::offerUnlocking() {
    if (!m_Abandonned || m_AgentDirty) return false;
    return requestUnlock();
}

// m_AutoLock tells a failed automatic lock from one the user requested, which gets the general
// error with "1" for locking.
void SmartLock::errorDuringLock(bool locking) {
    if (smartLockingEnabled() && locking && m_AutoLock)
        m_Badge->showState(m_Connected ? EBadgeState::UnableToAutoLock : EBadgeState::OfflineState);
    else
        m_Badge->showState(EBadgeState::ErrorDuringLock, locking ? "1" : "0");
    m_Badge->stopCircleAnimation();
}

void SmartLock::setAgentDirty(bool dirty) {
    if (dirty == m_AgentDirty) return;
    m_AgentDirty = dirty;
    // Runs after the flag is stored because the popup condition reads m_AgentDirty.
    updateUnlockPendingPopup();
    m_Badge->updateButtonsAndUI();
    if (!dirty) {
        m_Badge->stopCircleAnimation();
        return;
    }
    if (isRestrictedAccess())
        m_Badge->showState(EBadgeState::RestrictedAccess);
    else if (lockStatus() != kLockedByOther) {
        if (m_Connected) m_Badge->startCircleAnimation();
    } else if (!m_Badge->showInformationWBPopUp()) {
        m_Badge->showState(EBadgeState::UploadDefferedUntilUnlock);
    }
    // Comes last so that popovers raised just above are hidden as well when the file is being
    // deleted.
    if (m_ConfirmCommand == "DeleteFileRequest") {
        m_Badge->setShowInformationWBPopUp(false);
        m_Badge->hidePopOvers();
    }
}

void SmartLock::setAbandonned(bool abandonned) {
    if (abandonned == m_Abandonned) return;
    m_Abandonned = abandonned;
    updateUnlockPendingPopup();
}

// Called from both setters, so the notification appears whichever of the two flags turns true
// last.
void SmartLock::updateUnlockPendingPopup() {
    if (m_Abandonned && m_AgentDirty && m_Connected) {
        m_Badge->animateForUnlocking();
        m_Context.popups.ShowNotification(kPopupUnlockAfterSync, m_Path);
    }
}

// --- postponed updates and versions ------------------------------------------------------------

void SmartLock::beginOperation(const std::string& command) {
    m_ConfirmCommand = command;
    if (command == "DownloadFile" || command == "UploadFileCommand")
        m_Badge->showState(EBadgeState::Changed);
    else if (command == "DeleteFileRequest")
        m_Badge->showState(EBadgeState::FileDeletedFromOutside);
    m_Badge->updateButtonsAndUI();
}

// Clearing both values after posting makes a second call harmless. If the item id is missing, the
// command is kept and can be confirmed once the id is set.
void SmartLock::commitUpdate() {
    if (m_ConfirmCommand.empty()) return;
    if (m_ItemIdForConfirmCommand.empty()) {
        VLOG(1, "ERROR: expected existing itemIdForConfirmCommand in commitUpdate");
        return;
    }
    m_Context.agent.Post("0", events::kSyncRequest,
                         {{"command", "confirm-commit-update"},
                          {"commit-command", m_ConfirmCommand},
                          {"item-id", m_ItemIdForConfirmCommand}});
    m_ConfirmCommand.clear();
    m_ItemIdForConfirmCommand.clear();
}

void SmartLock::showNewVersion(int saving) {
    m_IsSwitchingToNewVersion = true;
    closeWindowSaving(saving);
}

// Takes the new file's date as baseline and resets the saved and edit-triggered flags, so the
// state of the replaced version does not carry over.
void SmartLock::openNewVersion() {
    m_OriginalDate = m_Context.desktop.ModificationTime(m_Path);
    m_ShowingNewVersion = true;
    m_IsSwitchingToNewVersion = false;
    m_Badge->setShowInformationWBPopUp(false);
    m_Badge->setEditTriggeredLock(false);
    m_Badge->setIsSaved(true);
    m_Badge->showState(EBadgeState::ShowingNewVersion);
}

// The conflict path wins if both are set. The marker names the role of the current file, not of
// the one to be opened: going to the conflict file passes "OriginalPath".
void SmartLock::showAnotherVersion() {
    std::string other, marker;
    bool conflict = false;
    if (!m_ConflictFilePath.empty()) {
        other = m_ConflictFilePath;
        marker = "OriginalPath";
        conflict = true;
    } else if (!m_OriginalFilePath.empty()) {
        other = m_OriginalFilePath;
        marker = "ConflictPath";
    } else {
        VLOG(1, "ERROR: unexpected showAnotherVersion");
        return;
    }
    if (!m_Context.desktop.FileExists(other)) {
        m_Badge->showState(EBadgeState::FileDoesNotExist, other);
        if (conflict)
            m_ConflictFilePath.clear();
        else
            m_OriginalFilePath.clear();
        m_Badge->updateButtonsAndUI();
        return;
    }
    if (!m_Delegate) return;
    // The reopening is registered before the close is asked for, so the delegate already knows
    // what follows when the window goes.
    m_Delegate->addWaitingForReopen(other, marker, m_Path);
    m_Delegate->closeWindowForPath(m_Path, 1, other);
}

void SmartLock::closeWindowSaving(int saving) {
    const std::string path = m_Path;
    // The callback captures a copy of the path and not this object, because the close may complete
    // after the smart lock is destroyed.
    m_Context.office.CloseDocument(m_Delegate ? m_Delegate->pid() : 0, path, SavingFromInt(saving),
                                   [path](int result) {
                                       if (result != kClosed)
                                           VLOG(1, "ERROR: unable to close window: " << LogText(path) << " ("
                                                                                     << result << ")");
                                   });
}

void SmartLock::updateOriginalDate() { m_OriginalDate = m_Context.desktop.ModificationTime(m_Path); }

// Undoes requestAutoLock: lockChanged may request again, and the saved check it had stopped runs
// once more.
void SmartLock::resetAutoLock() {
    if (!m_Badge->editTriggeredLock()) return;
    m_Badge->setEditTriggeredLock(false);
    m_Badge->startIsSavedCheckWithInterval(kSavedCheckInterval);
}

void SmartLock::animateForNotification() {
    if (m_Connected) m_Badge->animateForUnlocking();
}

void SmartLock::showFileRenamed() { m_Badge->showState(EBadgeState::FileRenamedTo, FileName(m_Path)); }

void SmartLock::fileRecreated() {
    m_Badge->hidePopOvers();
    m_Badge->showState(EBadgeState::FileRecreated);
}

void SmartLock::showShowingConflictVersion() { m_Badge->showState(EBadgeState::ShowingConflictVersion); }
void SmartLock::showShowingOriginalVersion() { m_Badge->showState(EBadgeState::ShowingOriginalVersion); }

void SmartLock::registerFileForUpdateConfirmation() {
    m_Context.agent.Post("0", events::kSyncRequest, {{"command", "add-smartlocked-file"}, {"path", m_Path}});
}

void SmartLock::removeFileForUpdateConfirmation() {
    m_Context.agent.Post("0", events::kSyncRequest, {{"command", "remove-smartlocked-file"}, {"path", m_Path}});
}

// Hints without the policy bit are ignored: 0x4001 passes, 0x2000 does not. A document with
// unsaved edits can be locked right after the setting is turned on.
void SmartLock::notifyAgentSettings(unsigned hint) {
    if (!(hint & kAccountPolicyHint)) return;
    if (smartLockingEnabled() && !m_AgentDirty && m_Badge->isVisible()) {
        m_Badge->startIsSavedCheckWithInterval(kSavedCheckInterval);
        lockChanged(lockStatus(), lockStatus());
    }
}

// --- links -------------------------------------------------------------------------------------

bool SmartLock::copyTeamLinkToClipboard() {
    std::string link = m_Context.desktop.DirectLinkPath(m_Context.account.UserId(), m_FileId);
    // Without the service's direct-link key (or with ids that are no numbers) there is no link:
    // the bare web address would tell the user a link was copied when none was.
    if (link.empty()) {
        VLOG(1, "No team link for file " << LogText(m_FileId) << ": no direct link");
        return false;
    }
    const std::string cell = m_Context.desktop.CellId();
    if (!cell.empty()) link = "/" + cell + link;
    // The message is posted only after the copy succeeded, so the user is not told of a link that
    // is not on the clipboard.
    if (!m_Context.desktop.CopyToClipboard(m_Context.desktop.WebBaseUrl() + link)) return false;
    m_Context.agent.Post("0", events::kShowMessage,
                         {{"title", "Quillfen"},
                          {"text", "A link to '" + FileName(m_Path) + "' has been copied to your clipboard"},
                          {"timeout", "5"}});
    return true;
}

void SmartLock::openHelpPage() {
    m_Context.desktop.OpenUrl(m_Context.desktop.WebBaseUrl() + "/help/Content/2_DESKTOP/Smart_Badge.htm");
}

void SmartLock::openPreferencePane() {
    m_Context.agent.Post("1", "open_preferences", {{"tab", "advanced_settings"}});
}

}  // namespace velko::collab
