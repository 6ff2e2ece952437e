#pragma once
// The files of synced projects locked on the service, as the agents report them: one Lock per
// item id, kept sorted by path. Filled from "sync_item" events; asks the agent for its locked
// items at creation, after "sync_error" 0 and on repopulateList. Posts the unlock-deferred message
// for the user's own locks whose unlock waits for an upload, and (in the status program) the
// file-locked and file-unlocked popups of successful requests while no badge shows the file.
//
// Main thread only: events are fed by the owner through HandleEvent; observers are called
// synchronously from it and must not add or remove observers while being called.
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "client/collaboration/Lock.h"
#include "client/collaboration/Ports.h"

namespace velko::collab {

// Popup types of the answered requests.
inline constexpr int kPopupFileLocked = 9;
inline constexpr int kPopupFileUnlocked = 10;

class LockedFilesList {
public:
    using TObserver = std::function<void(const Lock& changed)>;
    using TBadgeVisible = std::function<bool(const std::string& path)>;

    // popups null: the settings program's variant, where "sync_response" has no effect.
    // badgeVisible may be empty (no badge is ever visible). The referenced objects outlive the list.
    LockedFilesList(IAgentChannel& agent, const IAccountView& account, IUserNotifications* popups,
                     TBadgeVisible badgeVisible = {});

    // Answers the id for RemoveObserver.
    uint64_t AddObserver(TObserver observer);
    void RemoveObserver(uint64_t id);

    // "sync_item", "sync_error" and "sync_response"; other events are ignored.
    void HandleEvent(const std::string& name, const TEventValues& event);

    size_t count() const { return m_Locks.size(); }
    const std::vector<Lock>& Locks() const { return m_Locks; }
    const Lock* lockForPath(const std::string& path) const;
    std::vector<Lock> myLocks() const;

    void populateList();
    // Empties the list without telling the observers and asks the agent again.
    void repopulateList();

    void SetBadgeVisible(TBadgeVisible badgeVisible) { m_BadgeVisible = std::move(badgeVisible); }

private:
    void Merge(const TEventValues& event);
    void Response(const TEventValues& event);
    void Sort();
    void Notify(const Lock& lock);
    void showPendingNotification(Lock& lock);
    void hidePendingNotification(const Lock& lock);

    IAgentChannel& m_Agent;
    const IAccountView& m_Account;
    IUserNotifications* m_Popups;
    TBadgeVisible m_BadgeVisible;
    std::vector<Lock> m_Locks;
    std::map<uint64_t, TObserver> m_Observers;
    uint64_t m_NextObserver = 1;
};

}  // namespace velko::collab
