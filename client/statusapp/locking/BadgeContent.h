#pragma once
// What the lock badge and its popovers show: the badge picture and the interaction popover's
// texts and buttons for a lock state, and the notices of the other popovers. Plain values; the
// badge window only draws them.
#include <optional>
#include <string>

#include "client/collaboration/SmartLockBadge.h"

namespace velko::statusapp::badge {

// What the face depends on (read from the smart lock).
struct SFaceInputs {
    int lockStatus = 0;
    std::string lockHolder;
    std::string lockTime;  // shown as given
    std::string lastModified;  // empty: this user
    std::string lastModifiedTime;
    std::string conflictFilePath;
    std::string originalFilePath;
    bool agentDirty = false;
    bool hasFileId = false;
    bool restrictedAccess = false;
    bool connected = true;
    bool infoWithButtonInUse = false;
};

struct SFace {
    std::string picture;  // badge picture; "" none
    std::string statusText;
    std::string holderText;
    std::string timeText;
    std::string lockButtonTitle;
    std::string lockButtonImage;
    bool lockButtonEnabled = true;
    std::string anotherVersionTitle;  // "": the row is collapsed
    bool infoWithButtonEnabled = false;
};

// The face for the inputs; previous supplies what a status other than 0, 1, 2 leaves unchanged
// (and the picture an information-with-button popover set while it is in use).
SFace Face(const SFaceInputs& in, const SFace& previous);

enum class EPopover { Information, NewVersion, InformationWithButton };

struct SNotice {
    EPopover popover = EPopover::Information;
    std::string title;
    std::string detail;
    std::string picture;  // an image name, or "holder"/"modifier" for that person's photo
    std::string boldTail;  // the inserted name at the end of the title or detail, set in bold
    std::string buttonTitle;  // information-with-button only; "" hidden
    std::string badgePicture;  // "" unchanged
};

struct SNoticeInputs {
    std::string lockHolder;
    std::string lastModified;  // "" this user
    std::string originalFileName;
    std::string conflictFileName;
    std::string brandShortName = "Quillfen";
    bool darkMenuBar = false;
};

SNotice Notice(collab::EBadgeState state, const std::string& arg, const SNoticeInputs& in);

// The text before the first space of a name, or the whole name.
std::string FirstName(const std::string& name);

}  // namespace velko::statusapp::badge
