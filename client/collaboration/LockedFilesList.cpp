/*
 * Turns agent events into a list of locks and tells observers what changed. HandleEvent sends item
 * events to Merge, which finds the record by item id, then adds, updates or removes it and passes
 * a copy to Notify. Answers to lock and unlock requests go to Response, which raises popups and
 * leaves the list alone. Requests for the locked items are only posted; the answers come back
 * later as ordinary item events.
 */
#include "client/collaboration/LockedFilesList.h"

#include <algorithm>

#include "common/contract/AgentEvents.h"

namespace velko::collab {

namespace events = contract::events;

namespace {

std::string LastComponent(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Made from the item id rather than the path, so hiding reaches the message shown earlier even if
// the file was renamed in between.
std::string PendingId(const Lock& lock) { return "unlock-pending-" + lock.fileID; }

}  // namespace

LockedFilesList::LockedFilesList(IAgentChannel& agent, const IAccountView& account, IUserNotifications* popups,
                                   TBadgeVisible badgeVisible)
    : m_Agent(agent), m_Account(account), m_Popups(popups), m_BadgeVisible(std::move(badgeVisible)) {
    populateList();
}

uint64_t LockedFilesList::AddObserver(TObserver observer) {
    const uint64_t id = m_NextObserver++;
    m_Observers.emplace(id, std::move(observer));
    return id;
}

void LockedFilesList::RemoveObserver(uint64_t id) { m_Observers.erase(id); }

void LockedFilesList::HandleEvent(const std::string& name, const TEventValues& event) {
    if (name == events::kSyncItem) {
        if (HasValue(event, "path")) Merge(event);
    } else if (name == events::kSyncError) {
        // A missing or unreadable error reads as -1 and asks for nothing; only an explicit 0 does.
        if (HasValue(event, "error") && IntValue(event, "error", -1) == 0) populateList();
    } else if (name == events::kSyncResponse) {
        if (m_Popups) Response(event);
    }
}

// The pointer leads into the vector: the next merged event or repopulateList can make it dangle or
// point at another file, so don't keep it.
const Lock* LockedFilesList::lockForPath(const std::string& path) const {
    for (const auto& lock : m_Locks)
        if (lock.path == path) return &lock;
    return nullptr;
}

std::vector<Lock> LockedFilesList::myLocks() const {
    std::vector<Lock> mine;
    for (const auto& lock : m_Locks)
        if (lock.lockStatus == kLockedByMe || lock.lockStatus == kUnlockPending) mine.push_back(lock);
    return mine;
}

void LockedFilesList::populateList() {
    m_Agent.Post("1", events::kSyncRequest, {{"command", "request-locked-items"}});
}

void LockedFilesList::repopulateList() {
    m_Locks.clear();
    populateList();
}

void LockedFilesList::Merge(const TEventValues& event) {
    // A missing status reads as -1 and leaves the decision to the lock value; a missing lock value
    // reads as 0, which is free.
    const int status = IntValue(event, "status", -1);
    const int lockValue = IntValue(event, "lock");
    // An obsolete item or one about to be deleted holds no lock, whatever it says.
    const bool locked = status != 3 && status != 6 && lockValue >= 1 && lockValue <= 3;
    const std::string& itemId = Value(event, "item_id");
    const std::string& details = Value(event, "lockdetails");
    // Empty details are ignored by setLockDetails, so the account is asked only when there is
    // something to compare.
    const std::string rcid = details.empty() ? std::string() : m_Account.Rcid();

    auto it = std::find_if(m_Locks.begin(), m_Locks.end(), [&](const Lock& l) { return l.fileID == itemId; });
    if (it != m_Locks.end()) {
        if (lockValue == kUnlockPending)
            showPendingNotification(*it);
        else
            hidePendingNotification(*it);
        const int before = it->lockStatus;
        // Set even when the record is about to go: an item with status 6 and lock 1 is reported
        // with lockStatus 1 and locked false. Observers have to read locked to recognise a
        // removal.
        it->lockStatus = lockValue;
        if (locked) {
            it->path = Value(event, "path");
            it->lockHolder = Value(event, "lock_holder");
            it->lockHolderId = Value(event, "lock_holder_id");
            it->setLockDetails(details, rcid);
            // Sorting moves records between positions, so the iterator may then stand on another
            // file. The id is copied first and the record looked up again.
            const std::string id = it->fileID;
            Sort();
            // Only a change of status is told; a new path, holder or smart mark is stored
            // silently.
            if (before != lockValue) {
                auto found = std::find_if(m_Locks.begin(), m_Locks.end(), [&](const Lock& l) { return l.fileID == id; });
                Notify(*found);
            }
        } else {
            // Copied because erase destroys the record, and erased before Notify so that observers
            // already find the list without it.
            Lock removed = *it;
            removed.locked = false;
            m_Locks.erase(it);
            Notify(removed);
        }
        return;
    }
    if (!locked) return;
    Lock lock;
    lock.fileID = itemId;
    lock.path = Value(event, "path");
    lock.locked = locked;
    lock.lockTime = IntValue(event, "locktime");
    lock.lockStatus = lockValue;
    // Team name and lock time are taken only here; later events for the same item leave them as
    // they are.
    lock.teamName = m_Account.TeamNameForAgent(Value(event, events::kAgentIdKey));
    lock.lockHolder = Value(event, "lock_holder");
    lock.lockHolderId = Value(event, "lock_holder_id");
    lock.setLockDetails(details, rcid);
    m_Locks.push_back(lock);
    Sort();
    auto found = std::find_if(m_Locks.begin(), m_Locks.end(), [&](const Lock& l) { return l.fileID == itemId; });
    // Done before Notify, so the copy given to observers already has notificationShowed set.
    if (found->lockStatus == kUnlockPending) showPendingNotification(*found);
    Notify(*found);
}

void LockedFilesList::Response(const TEventValues& event) {
    if (!HasValue(event, "command") || !HasValue(event, "path")) return;
    // An answer without a result counts as failed and shows no popup.
    if (IntValue(event, "result", -1) != 0) return;
    const std::string& command = Value(event, "command");
    const std::string& path = Value(event, "path");
    const bool badge = m_BadgeVisible && m_BadgeVisible(path);
    if (command == "unlock") {
        if (!badge) m_Popups->ShowNotification(kPopupFileUnlocked, path);
    } else if (command == "lock") {
        // A lock is announced only if its item event has already put the path in the list. An
        // unlock needs no record, since its item event may have removed it.
        if (lockForPath(path) && !badge) m_Popups->ShowNotification(kPopupFileLocked, path);
    }
}

void LockedFilesList::Sort() {
    std::stable_sort(m_Locks.begin(), m_Locks.end(), [](const Lock& a, const Lock& b) { return a.path < b.path; });
}

void LockedFilesList::Notify(const Lock& lock) {
    // A copy: an observer may look at the list, which the caller goes on changing.
    const Lock changed = lock;
    for (const auto& [id, observer] : m_Observers) observer(changed);
}

void LockedFilesList::showPendingNotification(Lock& lock) {
    if (lock.notificationShowed) return;
    lock.notificationShowed = true;
    m_Agent.Post("0", events::kShowMessage,
                 {{"title", "Quillfen"},
                  {"text", "Unlock deferred until upload of '" + LastComponent(lock.path) + "' completes"},
                  {"timeout", "10"},
                  {"id", PendingId(lock)}});
}

void LockedFilesList::hidePendingNotification(const Lock& lock) {
    if (!lock.notificationShowed) return;
    m_Agent.Post("0", events::kShowMessage, {{"id", PendingId(lock)}, {"hide", "1"}});
}

}  // namespace velko::collab
