/*
 * Turns a lock state into the texts, picture names and flags that the badge and its popovers
 * display. Face starts from the previous face, then applies lock status, pending sync, restricted
 * access, a button popover in use and the connection in that order, so a later step overrides an
 * earlier one. Notice picks the content of one popover by state and builds it through Make and
 * Fill. Nothing is remembered between calls: whatever must survive from one face to the next comes
 * in through the previous argument.
 */
#include "client/statusapp/locking/BadgeContent.h"

namespace velko::statusapp::badge {

namespace {

// Replaces the first "%@" alone and returns a format without one unchanged. The inserted value is
// not scanned again, so a file name that itself contains "%@" comes through intact.
std::string Fill(const std::string& format, const std::string& value) {
    std::string text = format;
    if (const size_t at = text.find("%@"); at != std::string::npos) text.replace(at, 2, value);
    return text;
}

// Leaves buttonTitle and badgePicture empty, which means a hidden button and an unchanged badge;
// the cases of Notice that need them assign them after this call.
SNotice Make(EPopover popover, std::string title, std::string detail, std::string picture,
             std::string boldTail = std::string()) {
    SNotice n;
    n.popover = popover;
    n.title = std::move(title);
    n.detail = std::move(detail);
    n.picture = std::move(picture);
    n.boldTail = std::move(boldTail);
    return n;
}

// The "Me" returned here is also the value Notice compares against when it words the button of a
// changed file.
std::string MeIfEmpty(const std::string& name) { return name.empty() ? "Me" : name; }

}  // namespace

// Splits at the space character only, so a name that starts with a space gives an empty string.
std::string FirstName(const std::string& name) {
    const size_t space = name.find(' ');
    return space == std::string::npos ? name : name.substr(0, space);
}

SFace Face(const SFaceInputs& in, const SFace& previous) {
    SFace face = previous;
    // Worked out afresh on every call, so the title never carries over from the previous face.
    // With both paths set, the conflict version wins.
    if (!in.conflictFilePath.empty())
        face.anotherVersionTitle = "Show Conflict Version";
    else if (!in.originalFilePath.empty())
        face.anotherVersionTitle = "Show Original Version";
    else
        face.anotherVersionTitle.clear();

    // Starts empty rather than from the previous face: for a status outside 0 to 2 the texts stay,
    // but the picture becomes "" unless a later step sets one.
    std::string picture;
    switch (in.lockStatus) {
        case 2:
            picture = "locked";
            face.statusText = "Locked by";
            face.holderText = "Me";
            face.timeText = in.lockTime;
            face.lockButtonTitle = "Unlock file";
            face.lockButtonImage = "blue_unlock";
            break;
        case 1:
            picture = "locked_red";
            face.statusText = "Locked by";
            face.holderText = in.lockHolder;
            face.timeText = in.lockTime;
            face.lockButtonTitle = "Force unlock";
            face.lockButtonImage = "blue_unlock";
            break;
        case 0:
            picture = "in-sync";
            face.statusText = "Last modified by";
            face.holderText = MeIfEmpty(in.lastModified);
            face.timeText = in.lastModifiedTime;
            face.lockButtonTitle = "Lock for me";
            face.lockButtonImage = "blue_lock";
            break;
        default: break;
    }
    // Overwrites only the status line; holder and time keep what the switch chose, for example
    // "Syncing now...", "Me", "10:00". An unlocked file that is dirty but already has a file id
    // keeps its normal text and a usable button.
    if (in.agentDirty && (in.lockStatus == 2 || !in.hasFileId)) {
        face.statusText = "Syncing now...";
        face.lockButtonEnabled = false;
    } else {
        // Must be set explicitly, because the copied previous face may hold a button that was
        // disabled by an earlier sync or offline spell.
        face.lockButtonEnabled = true;
    }
    // Has to follow the sync step, which would otherwise enable the button again. The status,
    // holder and time lines stay as they are.
    if (in.restrictedAccess) {
        picture = "read_only";
        face.lockButtonTitle = "Read-only permission";
        face.lockButtonImage = "3036_read_only";
        face.lockButtonEnabled = false;
    }
    // The popover's picture on the badge takes precedence over the lock status and even over
    // "read_only", so it is restored from the previous face after both.
    if (in.infoWithButtonInUse) {
        face.infoWithButtonEnabled = in.connected;
        picture = previous.picture;
    } else {
        face.infoWithButtonEnabled = false;
    }
    // Runs last so that being offline disables the button whatever was decided above. The choice
    // goes by picture name: "in-sync" becomes the checkmark, "read_only" stays, and everything
    // else, an empty picture included, becomes the offline lock. Renaming a picture in the switch
    // means changing it here too.
    if (!in.connected) {
        face.lockButtonEnabled = false;
        if (picture == "in-sync")
            picture = "3006_Offline_checkmark";
        else if (picture != "read_only")
            picture = "3007_Offline_lock";
    }
    face.picture = picture;
    return face;
}

// What arg holds depends on the state: a path for FileDoesNotExist, the new name for
// FileRenamedTo, a flag for ErrorDuringLock; most states ignore it. The switch has no default, so
// a value without a case returns an empty Information notice.
SNotice Notice(collab::EBadgeState state, const std::string& arg, const SNoticeInputs& in) {
    using collab::EBadgeState;
    const std::string lockError = "An error occurred during the lock request. Please try again.";
    SNotice n;
    switch (state) {
        case EBadgeState::UnlockedConfirmation:
            n = Make(EPopover::Information, "File unlocked", "This file is now unlocked and other users can now edit the file.",
                 "in-sync");
            break;
        case EBadgeState::FileNotLocked:
            n = Make(EPopover::Information, "File is not locked",
                 "You can lock this file now to prevent other users from making changes.", "in-sync");
            break;
        case EBadgeState::FileRedLocked:
            n = Make(EPopover::Information, Fill("File locked by %@", in.lockHolder),
                 "Another user has this file locked. Saving now will result in a conflict file being created with your "
                 "changes.",
                 "holder", in.lockHolder);
            break;
        case EBadgeState::UnableToAutoLock:
            n = Make(EPopover::Information, "Unable to lock file", lockError, "permissionViolation");
            break;
        case EBadgeState::ErrorDuringLock:
            // "0" marks a failed unlock request; any other value, an empty one included, is
            // reported as a failed lock.
            if (arg == "0")
                n = Make(EPopover::Information, "Unable to unlock file",
                     "An error occurred during the unlock request. Please try again.", "permissionViolation");
            else
                n = Make(EPopover::Information, "Unable to lock file", lockError, "permissionViolation");
            break;
        case EBadgeState::OfflineState:
            n = Make(EPopover::Information, "You are offline!",
                 "Please ensure " + in.brandShortName + " is not paused and that you are connected to the Internet.",
                 in.darkMenuBar ? "mini-disconnected-w" : "mini-disconnected");
            break;
        case EBadgeState::FileUnlockedFromOutside:
            n = Make(EPopover::Information, "Lock lost!", "File has been unlocked.", "in-sync");
            break;
        case EBadgeState::UploadDefferedUntilUnlock:
            n = Make(EPopover::Information, "Pending sync of changes...",
                 "Your changes are pending until the file is unlocked. This may create conflict version", "syncing");
            break;
        case EBadgeState::RestrictedAccess:
            n = Make(EPopover::Information, "Read-only access", "Your changes won't be synced!", "read_only");
            break;
        case EBadgeState::FreeAfterRedLock:
            n = Make(EPopover::Information, "File unlocked", "This file is now available for you to lock", "in-sync");
            break;
        case EBadgeState::FileRecreated: n = Make(EPopover::Information, "File recreated", "", "in-sync"); break;
        case EBadgeState::FileDoesNotExist:
            n = Make(EPopover::Information, "File does not exist", Fill("File not found: %@", arg), "permissionViolation", arg);
            break;
        // The new name is followed by a second line and so is not at the end of the detail, which
        // is why no boldTail is passed.
        case EBadgeState::FileRenamedTo:
            n = Make(EPopover::Information, "File renamed",
                 Fill("Your file has been renamed to: %@", arg) +
                     "\nPlease open renamed file or save your changes in new file.",
                 "permissionViolation");
            break;
        case EBadgeState::ShowingNewVersion:
            n = Make(EPopover::NewVersion, Fill("This is a new version by: %@", MeIfEmpty(in.lastModified)), "", "modifier",
                 MeIfEmpty(in.lastModified));
            break;
        case EBadgeState::ShowingConflictVersion:
            n = Make(EPopover::NewVersion, "This is the conflict version",
                 Fill("Conflict version of original file: %@", in.originalFileName), "modifier", in.originalFileName);
            break;
        case EBadgeState::ShowingOriginalVersion:
            n = Make(EPopover::NewVersion, "This is the original version",
                 Fill("Original version of conflict file: %@", in.conflictFileName), "modifier", in.conflictFileName);
            break;
        case EBadgeState::Changed: {
            // The title ends in a colon and leaves the name to boldTail. "Ann Lee" gives the
            // button "Show Ann's version", an empty name gives "Show my new version".
            const std::string changer = MeIfEmpty(in.lastModified);
            n = Make(EPopover::InformationWithButton, "File changed by:", "This file has been changed since you opened it!",
                 "modifier");
            n.buttonTitle = changer == "Me" ? "Show my new version" : Fill("Show %@'s version", FirstName(changer));
            n.boldTail = changer;
            n.badgePicture = "download_new_version";
            break;
        }
        case EBadgeState::FileDeletedFromOutside:
            n = Make(EPopover::InformationWithButton, Fill("File deleted by %@", in.lastModified),
                 "This file has been deleted since you opened it!", "modifier", in.lastModified);
            n.badgePicture = "permissionViolation";
            break;
    }
    return n;
}

}  // namespace velko::statusapp::badge
