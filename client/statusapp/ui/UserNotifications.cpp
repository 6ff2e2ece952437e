/*
 * Decides which popup is on screen, which ones wait, and when one goes away. A show request may be
 * dropped; otherwise it updates the popup already shown under its identifier, joins the waiting
 * line, or goes on screen. HidePopup is the usual way off the screen: it drops the entry and its
 * timer, hands the popup to Retire, and brings up the first waiting popup once the screen is
 * empty. The lists and the timer records are tied together by the identifier string, so a change
 * to one often needs a matching change in the others.
 */
#include "client/statusapp/ui/UserNotifications.h"

#include <algorithm>

namespace velko::statusapp::ui {

// A negative result means no timer, while zero is a real time: SetupTimer then arms a timer that
// is due at once.
double AutoHideSeconds(int type, double messageTimeout) {
    switch (type) {
        case 1:
        case 9:
        case 10:
            return 5;
        case 4:
            return 3;
        case 6:
            return 8;
        case kPopupTypeMessage:
            return messageTimeout;
        default:
            return -1;
    }
}

bool ScreensMirrored(const std::vector<SScreenRect>& screens) {
    for (size_t i = 0; i < screens.size(); ++i)
        for (size_t j = i + 1; j < screens.size(); ++j)
            if (screens[i] == screens[j]) return true;
    return false;
}

CUserNotifications::CUserNotifications(platform::CEventLoop& loop, IPopupFactory& factory, TEventPoster poster)
    : m_Loop(loop), m_Factory(factory), m_Poster(std::move(poster)) {}

// The callbacks capture this, so none may stay in the loop after the manager is gone.
CUserNotifications::~CUserNotifications() {
    for (const auto& t : m_Timers) m_Loop.RemoveTimer(t.second);
    if (m_RetireTimer) m_Loop.RemoveTimer(m_RetireTimer);
}

CUserNotifications::TOrdered::iterator CUserNotifications::Find(TOrdered& list, const std::string& identifier) {
    return std::find_if(list.begin(), list.end(), [&](const TEntry& e) { return e.first == identifier; });
}

CUserNotifications::TOrdered::const_iterator CUserNotifications::Find(const TOrdered& list,
                                                                      const std::string& identifier) {
    return std::find_if(list.begin(), list.end(), [&](const TEntry& e) { return e.first == identifier; });
}

// Compares addresses and does not dereference the pointer. A waiting or already hidden popup gives
// an empty string, which tells the delegate methods to stop.
std::string CUserNotifications::IdentifierOf(const IPopup* popup) const {
    for (const auto& e : m_Shown)
        if (e.second.get() == popup) return e.first;
    return {};
}

void CUserNotifications::ShowNotificationWithPairs(int type, const TPairs& pairs) {
    if (Suppressed()) return;
    const std::string hiding = MessageIdentifierForHiding(pairs);
    if (!hiding.empty()) {
        HideNotificationForIdentifierStartingWith(kMessagePrefix + hiding);
        return;
    }
    const SMessageContent content = MessageContentFromPairs(pairs);
    const std::string identifier = kMessagePrefix + content.messageId;
    if (auto it = Find(m_Shown, identifier); it != m_Shown.end()) {
        it->second->SetMessageContent(content);
        // The new content has to be in place by now, because SetupTimer reads the time-out from
        // it. Without the cancel, the old timer would close the popup at its earlier time.
        CancelTimer(identifier);
        SetupTimer(identifier, *it->second);
        return;
    }
    auto popup = m_Factory.CreateMessagePopup(type, content, *this);
    if (popup) QueueOrShow(identifier, std::move(popup));
}

void CUserNotifications::ShowNotificationForSession(int type, const std::string& path) {
    ShowPathPopup(EPathPopup::kSession, type, path);
}

void CUserNotifications::ShowNotificationForSmartLock(int type, const std::string& path) {
    ShowPathPopup(EPathPopup::kSmartLock, type, path);
}

void CUserNotifications::ShowPathPopup(EPathPopup kind, int type, const std::string& path) {
    if (Suppressed() || !m_Connected) return;
    const bool session = kind == EPathPopup::kSession;
    const std::string identifier = (session ? kSessionPrefix : kSmartLockPrefix) + path;
    // Dismissals are consulted for sessions alone. A dismissed SESSION:/doc rejects type 0,
    // whereas a request of another type is let through and wipes the dismissal, so a later type 0
    // is shown again.
    if (session) {
        auto dismissed = std::find(m_Dismissed.begin(), m_Dismissed.end(), identifier);
        if (type == kPopupTypeDismissable && dismissed != m_Dismissed.end()) return;
        if (dismissed != m_Dismissed.end()) m_Dismissed.erase(dismissed);
    }
    if (auto it = Find(m_Shown, identifier); it != m_Shown.end()) {
        IPopup& popup = *it->second;
        if (session && popup.Type() != type && popup.Hidden()) popup.Show();
        CancelTimer(identifier);
        // The type changes before the timer is set, since it decides the time: going from 0 to 1
        // starts a 5 s timer, going from 1 to 2 leaves none.
        popup.UpdateData(path, type);
        SetupTimer(identifier, popup);
        return;
    }
    auto popup = m_Factory.CreatePathPopup(kind, type, path, *this);
    if (popup) QueueOrShow(identifier, std::move(popup));
}

void CUserNotifications::QueueOrShow(std::string identifier, std::unique_ptr<IPopup> popup) {
    if (m_Shown.size() == 1)
        AddToQueue(std::move(identifier), std::move(popup));
    else
        ShowPopup(std::move(identifier), std::move(popup));
}

void CUserNotifications::AddToQueue(std::string identifier, std::unique_ptr<IPopup> popup) {
    if (auto it = Find(m_Queue, identifier); it != m_Queue.end()) {
        // Same identifier: the newer popup takes the older one's place in the line.
        Retire(std::move(it->second));
        it->second = std::move(popup);
        return;
    }
    // A sender flooding the bus must not grow the line without end: the oldest waiting goes.
    while (m_Queue.size() >= kMaxWaitingPopups) {
        Retire(std::move(m_Queue.front().second));
        m_Queue.erase(m_Queue.begin());
    }
    m_Queue.emplace_back(std::move(identifier), std::move(popup));
}

void CUserNotifications::ShowPopup(std::string identifier, std::unique_ptr<IPopup> popup) {
    IPopup& shown = *popup;
    // Measured before the popup enters m_Shown, so its own height is not counted: on an empty
    // screen the offset is 0. Setting it before Show makes the popup appear in its slot.
    shown.SetYOffset(CountOffset());
    shown.Show();
    if (auto it = Find(m_Shown, identifier); it != m_Shown.end()) {
        it->second->Hide();
        Retire(std::move(it->second));
        it->second = std::move(popup);
    } else {
        m_Shown.emplace_back(identifier, std::move(popup));
    }
    if (auto it = Find(m_Queue, identifier); it != m_Queue.end()) {
        Retire(std::move(it->second));
        m_Queue.erase(it);
    }
    CancelTimer(identifier);
    SetupTimer(identifier, shown);
}

// Matches by address, so a null, waiting or already hidden popup ends here with nothing changed.
void CUserNotifications::HidePopup(IPopup* popup) {
    auto it = std::find_if(m_Shown.begin(), m_Shown.end(), [&](const TEntry& e) { return e.second.get() == popup; });
    if (it == m_Shown.end()) return;
    const std::string identifier = it->first;
    // The entry leaves the list before Hide runs, so a popup that calls back from Hide is no
    // longer found.
    std::unique_ptr<IPopup> owned = std::move(it->second);
    m_Shown.erase(it);
    // The timer refers to the popup: it must not outlive it.
    CancelTimer(identifier);
    owned->Hide();
    Retire(std::move(owned));
    Reorder();
    if (m_Shown.empty() && !m_Queue.empty()) {
        TEntry next = std::move(m_Queue.front());
        m_Queue.erase(m_Queue.begin());
        ShowPopup(std::move(next.first), std::move(next.second));
    }
}

int CUserNotifications::CountOffset() const {
    int sum = 0;
    for (const auto& e : m_Shown) sum += e.second->Height() + kPopupMargin;
    return sum;
}

// With heights 50 and 70 the first popup gets 0 and the second 50 + 10 = 60.
int CUserNotifications::CountOffsetFor(const IPopup* popup) const {
    int sum = 0;
    for (const auto& e : m_Shown) {
        if (e.second.get() == popup) break;
        sum += e.second->Height() + kPopupMargin;
    }
    return sum;
}

void CUserNotifications::Reorder() {
    for (const auto& e : m_Shown) e.second->SetYOffset(CountOffsetFor(e.second.get()));
}

// Adds a record without looking for an older one, so callers cancel first to keep one timer per
// identifier.
void CUserNotifications::SetupTimer(const std::string& identifier, IPopup& popup) {
    const SMessageContent* content = popup.MessageContent();
    const double seconds = AutoHideSeconds(popup.Type(), content ? content->timeout : kDefaultMessageTimeout);
    if (seconds < 0) return;
    IPopup* target = &popup;
    const platform::CEventLoop::Id timer = m_Loop.AddTimer(m_Loop.Now() + seconds, 0, [this, identifier, target] {
        // The record of the timer now firing goes first, so that CancelTimer inside HidePopup
        // finds nothing left to remove.
        auto t = std::find_if(m_Timers.begin(), m_Timers.end(), [&](const auto& e) { return e.first == identifier; });
        if (t != m_Timers.end()) m_Timers.erase(t);
        HidePopup(target);
    });
    m_Timers.emplace_back(identifier, timer);
}

void CUserNotifications::CancelTimer(const std::string& identifier) {
    auto t = std::find_if(m_Timers.begin(), m_Timers.end(), [&](const auto& e) { return e.first == identifier; });
    if (t == m_Timers.end()) return;
    m_Loop.RemoveTimer(t->second);
    m_Timers.erase(t);
}

bool CUserNotifications::HasTimer(const std::string& identifier) const {
    return std::any_of(m_Timers.begin(), m_Timers.end(), [&](const auto& e) { return e.first == identifier; });
}

void CUserNotifications::HideNotificationForIdentifier(const std::string& identifier) {
    if (auto it = Find(m_Queue, identifier); it != m_Queue.end()) {
        Retire(std::move(it->second));
        m_Queue.erase(it);
    }
    // An explicit hide also forgets the user's dismissal, so the next type-0 popup for this
    // session may appear.
    m_Dismissed.erase(std::remove(m_Dismissed.begin(), m_Dismissed.end(), identifier), m_Dismissed.end());
    if (IPopup* shown = ShownPopup(identifier)) HidePopup(shown);
}

void CUserNotifications::HideNotificationForIdentifierStartingWith(const std::string& prefix) {
    auto starts = [&](const std::string& id) { return id.compare(0, prefix.size(), prefix) == 0; };
    // Waiting matches leave first. HidePopup promotes the head of the line, so with job1 shown and
    // job10 waiting it would otherwise put job10 on screen in the middle of the clean-up.
    for (auto it = m_Queue.begin(); it != m_Queue.end();) {
        if (starts(it->first)) {
            Retire(std::move(it->second));
            it = m_Queue.erase(it);
        } else {
            ++it;
        }
    }
    m_Dismissed.erase(std::remove(m_Dismissed.begin(), m_Dismissed.end(), prefix), m_Dismissed.end());
    // HidePopup edits m_Shown, so the matches are collected before the first call. The pointers
    // stay valid because retired popups live until the loop's next pass.
    std::vector<IPopup*> matching;
    for (const auto& e : m_Shown)
        if (starts(e.first)) matching.push_back(e.second.get());
    for (IPopup* p : matching) HidePopup(p);
}

void CUserNotifications::HideAllNotifications() {
    std::vector<IPopup*> all;
    for (const auto& e : m_Shown) all.push_back(e.second.get());
    for (IPopup* p : all) HidePopup(p);
}

void CUserNotifications::RemoveAllNotifications() {
    for (auto& e : m_Queue) Retire(std::move(e.second));
    m_Queue.clear();
    for (const auto& t : m_Timers) m_Loop.RemoveTimer(t.second);
    m_Timers.clear();
    m_Dismissed.clear();
}

void CUserNotifications::UpdateNotificationPathFrom(const std::string& oldPath, const std::string& newPath) {
    const std::string from = kSessionPrefix + oldPath;
    const std::string to = kSessionPrefix + newPath;
    // With equal names the clash search below would find the entry itself and hide the popup that
    // should be kept.
    if (from == to) return;
    for (TOrdered* list : {&m_Shown, &m_Queue}) {
        auto it = Find(*list, from);
        if (it == list->end()) continue;
        // A popup already under the new identifier gives way to the moved one.
        if (auto clash = Find(*list, to); clash != list->end()) {
            if (list == &m_Shown) {
                HidePopup(clash->second.get());
                // HidePopup erased an element of this vector, so the old iterator can no longer be
                // used.
                it = Find(*list, from);
                if (it == list->end()) continue;
            } else {
                Retire(std::move(clash->second));
                list->erase(clash);
                it = Find(*list, from);
            }
        }
        it->first = to;
    }
    // CancelTimer looks timers up by identifier, so the records must follow the rename. The
    // callback keeps the old string, but it finds its popup by pointer and still closes it.
    for (auto& t : m_Timers)
        if (t.first == from) t.first = to;
    for (auto& d : m_Dismissed)
        if (d == from) d = to;
}

void CUserNotifications::SetIsMirroringDisplays(bool on) {
    m_Mirroring = on;
    UpdateMirroringState();
}

void CUserNotifications::SetShowNotificationsWhenMirroring(bool on) {
    m_ShowWhenMirroring = on;
    UpdateMirroringState();
}

void CUserNotifications::UpdateMirroringState() {
    if (!Suppressed()) return;
    // The line is emptied before the shown popups are hidden; otherwise HidePopup would bring up
    // the next waiting one.
    for (auto& e : m_Queue) Retire(std::move(e.second));
    m_Queue.clear();
    for (const auto& t : m_Timers) m_Loop.RemoveTimer(t.second);
    m_Timers.clear();
    m_Dismissed.clear();
    HideAllNotifications();
}

void CUserNotifications::PopupClicked(IPopup* popup) {
    const std::string identifier = IdentifierOf(popup);
    if (identifier.empty()) return;
    const int type = popup->Type();
    HidePopup(popup);
    if (type == kPopupTypeDismissable &&
        std::find(m_Dismissed.begin(), m_Dismissed.end(), identifier) == m_Dismissed.end())
        m_Dismissed.push_back(identifier);
}

// Unlike a click, this records no dismissal, so a type-0 popup that ends itself may come back.
void CUserNotifications::PopupHideSelf(IPopup* popup) { HidePopup(popup); }

void CUserNotifications::PopupButtonPressed(IPopup* popup) {
    if (IdentifierOf(popup).empty()) return;
    if (const SMessageContent* content = popup->MessageContent(); content && m_Poster)
        m_Poster("0", "user_message", {{"message-delivery", "load-url"}, {"link-url", content->link}});
    // If the poster already caused the popup to be hidden, PopupClicked finds no identifier and
    // returns.
    PopupClicked(popup);
}

std::vector<std::string> CUserNotifications::ShownIdentifiers() const {
    std::vector<std::string> out;
    for (const auto& e : m_Shown) out.push_back(e.first);
    return out;
}

std::vector<std::string> CUserNotifications::WaitingIdentifiers() const {
    std::vector<std::string> out;
    for (const auto& e : m_Queue) out.push_back(e.first);
    return out;
}

IPopup* CUserNotifications::ShownPopup(const std::string& identifier) const {
    auto it = Find(m_Shown, identifier);
    return it == m_Shown.end() ? nullptr : it->second.get();
}

// A popup may be hidden from inside its own call, so destruction is left to a timer due now. One
// timer serves the batch: further popups join m_Retired until it fires.
void CUserNotifications::Retire(std::unique_ptr<IPopup> popup) {
    if (!popup) return;
    m_Retired.push_back(std::move(popup));
    if (m_RetireTimer) return;
    m_RetireTimer = m_Loop.AddTimer(m_Loop.Now(), 0, [this] {
        // Cleared first, so that a Retire caused by a popup's destructor arms a new timer. Such a
        // popup lands in the emptied member list, not in the local one being destroyed.
        m_RetireTimer = 0;
        std::vector<std::unique_ptr<IPopup>> retired = std::move(m_Retired);
        m_Retired.clear();
    });
}

}  // namespace velko::statusapp::ui
