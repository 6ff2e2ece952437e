#pragma once
// The status menu's rules: which items show, which are enabled and what they read, decided
// from the tray's state as the menu opens; the live "Resume (… left)" countdown while the menu
// is open and snoozed; and whether Preferences opens the debug tab. The Qt menu (StatusMenu.h)
// only applies the answers.
//
// Thread: the loop's (the GUI thread). The countdown's timer runs on the loop's clock.
#include <functional>
#include <optional>
#include <string>

#include "platform/runloop/EventLoop.h"

namespace velko::statusapp::ui {

// The items the tray's menu controller recognises, by their action.
enum class EMenuAction {
    kPreferences,
    kGoToWebService,
    kShowProjectFolder,
    kPermissionsViolations,
    kSyncErrors,
    kSnooze,    // the choices "1" (1 h), "2" (2 h), "3" (4 h), "4" (until 23:59:59 today)
    kSnoozeHolder,  // the item that holds the choices, identifier "snooze"
    kUnsnooze,  // identifier "unsnooze"
    kQuit,
    kOther,     // an item another window wired
};

struct SMenuState {
    std::optional<double> snoozeSecondsLeft;  // none: not snoozed
    bool syncEnabled = false;
    std::string masterProjectFolder;
    int permissionViolations = 0;
    int syncErrors = 0;
    bool agentConfigLocked = false;  // "policy_agent_config_locked"
};

struct SMenuItemState {
    bool visible = true;
    bool enabled = true;
    std::optional<std::string> title;  // none: the title stays
    std::string image;                 // a named image, 16 × 16; empty: none set
    std::string representedPath;       // the folder the project folder item opens
    bool operator==(const SMenuItemState&) const = default;
};

SMenuItemState ValidateMenuItem(EMenuAction action, const SMenuState& state);

// The time left as the menu reads it: hours and minutes when there are hours, seconds only when
// nothing else is left; "" for none.
std::string TimeLeftText(double seconds);
// "Resume (%@ left)" with the time left.
std::string ResumeTitle(double secondsLeft);
// The countdown's title: "Resuming now" when no time is left.
std::string LiveResumeTitle(double secondsLeft);

// Ctrl (or the Super/Meta key, the other Command-like key) on Preferences: the debug tab.
bool OpensDebugPreferences(bool controlHeld, bool metaHeld);

// The countdown: every 0.3 s while the menu is open and snoozed, the unsnooze item's title;
// when the snooze ends, the unsnooze item hides, the snooze item shows and the timer stops.
class CResumeCountdown {
public:
    static constexpr double kInterval = 0.3;
    using TSecondsLeft = std::function<std::optional<double>()>;
    using TApply = std::function<void(const SMenuItemState& snoozeHolder, const SMenuItemState& unsnooze)>;
    CResumeCountdown(platform::CEventLoop& loop, TSecondsLeft secondsLeft, TApply apply);
    ~CResumeCountdown();
    CResumeCountdown(const CResumeCountdown&) = delete;
    CResumeCountdown& operator=(const CResumeCountdown&) = delete;

    void MenuWillOpen();
    void MenuDidClose();
    bool Running() const { return m_Timer != 0; }

private:
    void Tick();

    platform::CEventLoop& m_Loop;
    TSecondsLeft m_SecondsLeft;
    TApply m_Apply;
    platform::CEventLoop::Id m_Timer = 0;
};

}  // namespace velko::statusapp::ui
