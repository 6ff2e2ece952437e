#pragma once
// The popup manager: one shared instance per program (the tray makes it and hands it to whoever
// shows popups). Every popup has an identifier ("MESSAGE:" + message id, "SMARTLOCK:" + path,
// "SESSION:" + path); popups appear one at a time, the others wait in arrival order; each type
// hides itself after its own time; type-0 popups the user clicked away stay away; displays that
// mirror each other get no popups unless the setting allows them.
//
// The popups themselves (windows or desktop notifications) are IPopup objects made by an
// IPopupFactory; the manager owns them from creation until they are hidden. A popup that tells
// the manager it was clicked is destroyed later, on the loop, never inside its own call.
//
// Thread: the loop's (the GUI thread), for every call and every callback. Timers run on the
// loop's clock. The factory and the poster must outlive the manager.
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "client/statusapp/ui/MessageContent.h"
#include "platform/runloop/EventLoop.h"

namespace velko::statusapp::ui {

inline constexpr int kPopupTypeDismissable = 0;
inline constexpr int kPopupTypeMessage = 11;
// At most this many popups wait; a new one beyond it drops the oldest waiting popup.
inline constexpr size_t kMaxWaitingPopups = 100;
// Space between popups and between a popup and the screen's edges, in points.
inline constexpr int kPopupMargin = 10;

inline const char kMessagePrefix[] = "MESSAGE:";
inline const char kSmartLockPrefix[] = "SMARTLOCK:";
inline const char kSessionPrefix[] = "SESSION:";

// The auto-hide time of a type: 1, 9, 10 → 5 s; 4 → 3 s; 6 → 8 s; 11 → the message's time-out;
// any other type stays (negative result).
double AutoHideSeconds(int type, double messageTimeout);

class IPopup;

// What a popup tells its manager.
class IPopupDelegate {
public:
    virtual ~IPopupDelegate() = default;
    // The user clicked the popup away (or a desktop notification was dismissed).
    virtual void PopupClicked(IPopup* popup) = 0;
    // The popup ends itself.
    virtual void PopupHideSelf(IPopup* popup) = 0;
    // The message popup's button: its link is posted, then the popup counts as clicked.
    virtual void PopupButtonPressed(IPopup* popup) = 0;
};

// One popup on screen or waiting. Show and Hide animate (or post to the notification server);
// SetYOffset moves a visible popup to its slot, that many points below the top one.
class IPopup {
public:
    virtual ~IPopup() = default;
    virtual void Show() = 0;
    virtual void Hide() = 0;
    virtual bool Hidden() const = 0;
    virtual void SetYOffset(int offset) = 0;
    virtual int Height() const = 0;
    virtual int Type() const = 0;
    virtual void SetType(int type) = 0;
    // Message popups: the content; the manager reads the time-out and link from it.
    virtual void SetMessageContent(const SMessageContent& content) { (void)content; }
    virtual const SMessageContent* MessageContent() const { return nullptr; }
    // Session and smart-lock popups: their subject (path) and a new type.
    virtual void UpdateData(const std::string& path, int type) {
        (void)path;
        SetType(type);
    }
};

enum class EPathPopup { kSession, kSmartLock };

class IPopupFactory {
public:
    virtual ~IPopupFactory() = default;
    virtual std::unique_ptr<IPopup> CreateMessagePopup(int type, const SMessageContent& content,
                                                       IPopupDelegate& delegate) = 0;
    // Null when this program shows no such popups.
    virtual std::unique_ptr<IPopup> CreatePathPopup(EPathPopup kind, int type, const std::string& path,
                                                    IPopupDelegate& delegate) = 0;
};

// Posts an agent event (the tray's event sender).
using TEventPoster = std::function<void(const std::string& agentId, const std::string& event, const TPairs& pairs)>;

class CUserNotifications final : public IPopupDelegate {
public:
    CUserNotifications(platform::CEventLoop& loop, IPopupFactory& factory, TEventPoster poster);
    ~CUserNotifications() override;
    CUserNotifications(const CUserNotifications&) = delete;
    CUserNotifications& operator=(const CUserNotifications&) = delete;

    // A "show_message" event (or the tray's own message) of this type.
    void ShowNotificationWithPairs(int type, const TPairs& pairs);
    void ShowMessage(const TPairs& pairs) { ShowNotificationWithPairs(kPopupTypeMessage, pairs); }
    // Session and smart-lock popups: dropped while no agent is logged in.
    void ShowNotificationForSession(int type, const std::string& path);
    void ShowNotificationForSmartLock(int type, const std::string& path);

    void HideNotificationForSession(const std::string& path) { HideNotificationForIdentifier(kSessionPrefix + path); }
    void HideNotificationForLockPath(const std::string& path) { HideNotificationForIdentifier(kSmartLockPrefix + path); }
    void HideNotificationForMessageIdentifier(const std::string& id) { HideNotificationForIdentifier(kMessagePrefix + id); }
    void HideNotificationForIdentifier(const std::string& identifier);
    void HideNotificationForIdentifierStartingWith(const std::string& prefix);
    void HideAllNotifications();
    void RemoveAllNotifications();
    // A session's file moved: its popups (shown or waiting) and its dismissal follow it.
    void UpdateNotificationPathFrom(const std::string& oldPath, const std::string& newPath);

    void SetIsMirroringDisplays(bool on);
    void SetShowNotificationsWhenMirroring(bool on);
    bool IsMirroringDisplays() const { return m_Mirroring; }
    bool ShowNotificationsWhenMirroring() const { return m_ShowWhenMirroring; }
    // The last connection status any agent reported (4: logged in).
    void SetConnectionStatus(int status) { m_Connected = status == 4; }
    bool Connected() const { return m_Connected; }

    // IPopupDelegate
    void PopupClicked(IPopup* popup) override;
    void PopupHideSelf(IPopup* popup) override;
    void PopupButtonPressed(IPopup* popup) override;

    // State, for the tray's diagnostics and for tests.
    std::vector<std::string> ShownIdentifiers() const;
    std::vector<std::string> WaitingIdentifiers() const;
    const std::vector<std::string>& DismissedIdentifiers() const { return m_Dismissed; }
    IPopup* ShownPopup(const std::string& identifier) const;
    bool HasTimer(const std::string& identifier) const;
    // Sum of (height + margin) of the popups above the given one / of all shown popups.
    int CountOffsetFor(const IPopup* popup) const;
    int CountOffset() const;

private:
    using TEntry = std::pair<std::string, std::unique_ptr<IPopup>>;
    using TOrdered = std::vector<TEntry>;
    static TOrdered::iterator Find(TOrdered& list, const std::string& identifier);
    static TOrdered::const_iterator Find(const TOrdered& list, const std::string& identifier);
    std::string IdentifierOf(const IPopup* popup) const;
    bool Suppressed() const { return m_Mirroring && !m_ShowWhenMirroring; }

    void QueueOrShow(std::string identifier, std::unique_ptr<IPopup> popup);
    void AddToQueue(std::string identifier, std::unique_ptr<IPopup> popup);
    void ShowPopup(std::string identifier, std::unique_ptr<IPopup> popup);
    void HidePopup(IPopup* popup);
    void Reorder();
    void SetupTimer(const std::string& identifier, IPopup& popup);
    void CancelTimer(const std::string& identifier);
    void UpdateMirroringState();
    void Retire(std::unique_ptr<IPopup> popup);
    void ShowPathPopup(EPathPopup kind, int type, const std::string& path);

    platform::CEventLoop& m_Loop;
    IPopupFactory& m_Factory;
    TEventPoster m_Poster;
    TOrdered m_Queue;  // waiting, arrival order
    TOrdered m_Shown;  // on screen, top first
    std::vector<std::string> m_Dismissed;
    std::vector<std::pair<std::string, platform::CEventLoop::Id>> m_Timers;
    std::vector<std::unique_ptr<IPopup>> m_Retired;  // hidden, destroyed at the next pass
    platform::CEventLoop::Id m_RetireTimer = 0;
    bool m_Mirroring = false;
    bool m_ShowWhenMirroring = false;
    bool m_Connected = false;
};

// Whether the screens mirror each other: two screens with the same geometry. Each screen is
// {x, y, width, height}.
struct SScreenRect {
    int x = 0, y = 0, width = 0, height = 0;
    bool operator==(const SScreenRect&) const = default;
};
bool ScreensMirrored(const std::vector<SScreenRect>& screens);

}  // namespace velko::statusapp::ui
