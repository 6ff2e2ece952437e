#pragma once
// The record of one file locked on the service, as the agents report it in "sync_item".
// Any thread; a plain value.
#include <cstddef>
#include <string>

namespace velko::collab {

// Lock status of a file.
enum ELockStatus : int {
    kNotLocked = 0,
    kLockedByOther = 1,  // the red lock
    kLockedByMe = 2,
    kUnlockPending = 3,  // ours, the unlock waits for an upload of the file
};

// Lock details come from the service: longer texts are not parsed.
inline constexpr size_t kMaxLockDetails = 4096;

struct Lock {
    std::string path;
    int lockStatus = kNotLocked;
    long lockTime = 0;  // whole seconds since 1970
    std::string fileID;  // the agent's item id
    std::string teamName;
    std::string lockHolder;
    std::string lockHolderId;
    bool notificationShowed = false;  // the unlock-deferred message was posted
    bool locked = false;
    bool smartLock = false;  // taken by this computer's smart locking

    // Marks the record a smart lock when the details are a JSON object whose "badge_origin" is
    // rcid; any other parsed value clears the mark. Empty details change nothing; details that
    // do not parse or are too long leave the mark as it was (logged).
    void setLockDetails(const std::string& details, const std::string& rcid);
};

// The compact details this computer's smart locking sends with its lock requests.
std::string SmartLockDetails(const std::string& rcid);

}  // namespace velko::collab
