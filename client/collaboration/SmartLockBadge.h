#pragma once
// What a smart lock drives on its lock badge, the floating control beside the office window.
// The badge window itself belongs to the status program; here it is only this interface, and
// tests record the calls.
//
// Main thread only. The badge keeps two flags of its own that the smart lock reads back: whether
// the document is saved (updated by the badge's saved-state check) and whether the current lock
// was triggered by an edit.
#include <string>

#include "client/collaboration/OfficeBackend.h"

namespace velko::collab {

// The badge's state popovers.
enum class EBadgeState {
    UnlockedConfirmation,
    FileNotLocked,
    FileRedLocked,
    UnableToAutoLock,
    ErrorDuringLock,  // arg "1" for locking, "0" for unlocking
    OfflineState,
    FileUnlockedFromOutside,
    UploadDefferedUntilUnlock,
    RestrictedAccess,
    FreeAfterRedLock,
    FileRecreated,
    FileDoesNotExist,  // arg: the missing path
    FileRenamedTo,     // arg: the new file name
    ShowingNewVersion,
    ShowingConflictVersion,
    ShowingOriginalVersion,
    Changed,
    FileDeletedFromOutside,
};

const char* BadgeStateName(EBadgeState state);

class SmartLock;

class ISmartLockBadge {
public:
    virtual ~ISmartLockBadge() = default;
    virtual void show() = 0;
    // Answers whether it was visible.
    virtual bool hide() = 0;
    virtual bool isVisible() const = 0;
    virtual void initWindowRect(const SRect& rect) = 0;
    virtual void setOfficeWindowRect(const SRect& rect) = 0;
    virtual void setLockStatus(int status) = 0;
    virtual void animateForUnlocking() = 0;
    virtual void startCircleAnimation() = 0;
    virtual void stopCircleAnimation() = 0;
    virtual void hidePopOvers() = 0;
    virtual bool editTriggeredLock() const = 0;
    virtual void setEditTriggeredLock(bool value) = 0;
    virtual bool isSaved() const = 0;
    virtual void setIsSaved(bool value) = 0;
    virtual void startIsSavedCheckWithInterval(double seconds) = 0;
    virtual void stopIsSavedCheck() = 0;
    virtual bool isSavedCheckRunning() const = 0;
    virtual void updateButtonsAndUI() = 0;
    virtual void showIntroductionMessage() = 0;
    virtual bool showInformationWBPopUp() const = 0;
    virtual void setShowInformationWBPopUp(bool value) = 0;
    virtual void showState(EBadgeState state, const std::string& arg = std::string()) = 0;
    // The smart lock that owns the badge, told once it is made and null before it goes; a badge
    // window reads its values and asks it to lock, unlock and the like. Default: not needed.
    virtual void attachSmartLock(SmartLock* lock) { (void)lock; }
};

}  // namespace velko::collab
