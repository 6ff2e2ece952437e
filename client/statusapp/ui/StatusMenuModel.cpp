/*
 * Turns the tray's state into what each menu item shows, and keeps the resume title current while
 * the menu stays open. ValidateMenuItem answers for one item as the menu opens and keeps nothing
 * between calls. CResumeCountdown then asks for the seconds left on a loop timer and hands new
 * states for the snooze and resume items to its callback. Both build the title from TimeLeftText,
 * so they word the time alike.
 */
#include "client/statusapp/ui/StatusMenuModel.h"

#include <cmath>

#include "client/common/Formatting.h"
#include "client/common/ProgramConfig.h"

namespace velko::statusapp::ui {

std::string TimeLeftText(double seconds) {
    // Written as a negation so that NaN also counts as no time left.
    if (!(seconds > 0)) return {};
    // Rounded down, then split from days to seconds: 5420.4 gives 1 hour, 30 minutes and 20
    // seconds, while 0.7 leaves every part 0.
    long long left = static_cast<long long>(std::floor(seconds));
    client::SDateComponents c;
    c.day = static_cast<int>(left / 86400);
    left %= 86400;
    c.hour = static_cast<int>(left / 3600);
    left %= 3600;
    c.minute = static_cast<int>(left / 60);
    c.second = static_cast<int>(left % 60);
    return client::DurationString(c, false, true, false);
}

std::string ResumeTitle(double secondsLeft) {
    return client::FormatLocalized("StatusItem.UnsnoozeDuration", "Resume (%s left)", TimeLeftText(secondsLeft).c_str());
}

std::string LiveResumeTitle(double secondsLeft) {
    // The text decides, not the number: anything under one second gives an empty text, so 0.2
    // reads "Resuming now".
    if (TimeLeftText(secondsLeft).empty()) return client::LocalizedText("StatusItem.UnsnoozingNow", "Resuming now");
    return ResumeTitle(secondsLeft);
}

bool OpensDebugPreferences(bool controlHeld, bool metaHeld) { return controlHeld || metaHeld; }

namespace {

SMenuItemState CountedItem(int count, const char* oneKey, const char* one, const char* manyKey, const char* many) {
    SMenuItemState s;
    // A negative count is treated like none.
    if (count <= 0) {
        s.visible = false;
        return s;
    }
    s.title = count == 1 ? client::LocalizedText(oneKey, one) : client::FormatLocalized(manyKey, many, count);
    s.image = "permissionViolation";
    return s;
}

}  // namespace

SMenuItemState ValidateMenuItem(EMenuAction action, const SMenuState& state) {
    SMenuItemState s;
    // Presence decides, not the amount: 0 seconds left still counts as snoozed.
    const bool snoozed = state.snoozeSecondsLeft.has_value();
    switch (action) {
        case EMenuAction::kSnoozeHolder:
            s.visible = !snoozed;
            break;
        case EMenuAction::kUnsnooze:
            s.visible = snoozed;
            if (snoozed) s.title = ResumeTitle(*state.snoozeSecondsLeft);
            break;
        case EMenuAction::kShowProjectFolder:
            if (!state.syncEnabled) {
                s.visible = false;
                s.enabled = false;
                break;
            }
            s.image = "project-folder";
            s.representedPath = state.masterProjectFolder;
            break;
        case EMenuAction::kPermissionsViolations:
            s = CountedItem(state.permissionViolations, "MenuItem.PermissionViolation", "1 sync violation...",
                            "MenuItem.PermissionsViolations", "%d sync violations...");
            break;
        case EMenuAction::kSyncErrors:
            s = CountedItem(state.syncErrors, "MenuItem.SyncError", "1 sync error...", "MenuItem.SyncErrors",
                            "%d sync errors...");
            break;
        case EMenuAction::kQuit:
            s.visible = !state.agentConfigLocked;
            s.enabled = !state.agentConfigLocked;
            break;
        case EMenuAction::kPreferences:
        case EMenuAction::kGoToWebService:
        case EMenuAction::kSnooze:
        case EMenuAction::kOther:
            break;
    }
    return s;
}

CResumeCountdown::CResumeCountdown(platform::CEventLoop& loop, TSecondsLeft secondsLeft, TApply apply)
    : m_Loop(loop), m_SecondsLeft(std::move(secondsLeft)), m_Apply(std::move(apply)) {}

CResumeCountdown::~CResumeCountdown() { MenuDidClose(); }

void CResumeCountdown::MenuWillOpen() {
    // A second opening must not add a second timer, whose id would overwrite the first and leave
    // that one running.
    if (m_Timer || !m_SecondsLeft()) return;
    m_Timer = m_Loop.AddTimer(m_Loop.Now() + kInterval, kInterval, [this] { Tick(); });
}

void CResumeCountdown::MenuDidClose() {
    if (m_Timer) m_Loop.RemoveTimer(m_Timer);
    m_Timer = 0;
}

void CResumeCountdown::Tick() {
    // Both states start out visible, so each branch only hides the item that doesn't apply.
    SMenuItemState holder, unsnooze;
    if (const std::optional<double> left = m_SecondsLeft()) {
        holder.visible = false;
        unsnooze.title = LiveResumeTitle(*left);
        m_Apply(holder, unsnooze);
        return;
    }
    unsnooze.visible = false;
    // Stopped before the callback, so Running is already false when the final swap is applied.
    MenuDidClose();
    m_Apply(holder, unsnooze);
}

}  // namespace velko::statusapp::ui
