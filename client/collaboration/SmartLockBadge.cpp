/*
 * Maps each badge state to a constant text that matches its enumerator, which gives callers a
 * readable form of the state.
 */
#include "client/collaboration/SmartLockBadge.h"

namespace velko::collab {

// The texts are string literals, so the pointer stays valid for the whole run and must not be
// freed. The switch has no default, which lets compilers warn when a new enumerator lacks a case.
const char* BadgeStateName(EBadgeState state) {
    switch (state) {
        case EBadgeState::UnlockedConfirmation: return "UnlockedConfirmation";
        case EBadgeState::FileNotLocked: return "FileNotLocked";
        case EBadgeState::FileRedLocked: return "FileRedLocked";
        case EBadgeState::UnableToAutoLock: return "UnableToAutoLock";
        case EBadgeState::ErrorDuringLock: return "ErrorDuringLock";
        case EBadgeState::OfflineState: return "OfflineState";
        case EBadgeState::FileUnlockedFromOutside: return "FileUnlockedFromOutside";
        case EBadgeState::UploadDefferedUntilUnlock: return "UploadDefferedUntilUnlock";
        case EBadgeState::RestrictedAccess: return "RestrictedAccess";
        case EBadgeState::FreeAfterRedLock: return "FreeAfterRedLock";
        case EBadgeState::FileRecreated: return "FileRecreated";
        case EBadgeState::FileDoesNotExist: return "FileDoesNotExist";
        case EBadgeState::FileRenamedTo: return "FileRenamedTo";
        case EBadgeState::ShowingNewVersion: return "ShowingNewVersion";
        case EBadgeState::ShowingConflictVersion: return "ShowingConflictVersion";
        case EBadgeState::ShowingOriginalVersion: return "ShowingOriginalVersion";
        case EBadgeState::Changed: return "Changed";
        case EBadgeState::FileDeletedFromOutside: return "FileDeletedFromOutside";
    }
    // Reached only by a value outside the enumerators, such as one cast from an integer; callers
    // get a printable text instead of null.
    return "?";
}

}  // namespace velko::collab
