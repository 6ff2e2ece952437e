/*
 * Tests the menu rules as plain values and the countdown on a virtual clock, with no Qt menu
 * involved. Tables pair a state with the whole item expected from it, or a number of seconds with
 * its text. For the countdown the fixture plays the menu's part: m_End and m_Snoozed decide how
 * much time it is told is left, and each pair of states it hands out becomes one line in m_Lines,
 * so the order and number of ticks can be checked.
 */
#include "client/statusapp/ui/StatusMenuModel.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/clock/Clock.h"

namespace velko::statusapp::ui {
namespace {

// Arguments follow the field order of SMenuItemState, which the aggregate initialisation depends
// on; the defaults mean no new title, image or path.
SMenuItemState Item(bool visible, bool enabled, std::optional<std::string> title = std::nullopt,
                    std::string image = {}, std::string path = {}) {
    return SMenuItemState{visible, enabled, std::move(title), std::move(image), std::move(path)};
}

TEST(StatusMenu, ItemsAsTheMenuOpens) {
    struct SCase {
        const char* name;
        EMenuAction action;
        SMenuState state;
        SMenuItemState want;
    };
    SMenuState quiet;
    SMenuState oneEach;
    oneEach.permissionViolations = 1;
    oneEach.syncErrors = 1;
    SMenuState seven;
    seven.permissionViolations = 7;
    seven.syncErrors = 7;
    SMenuState locked;
    locked.agentConfigLocked = true;
    SMenuState sync;
    sync.syncEnabled = true;
    sync.masterProjectFolder = "/home/u/Projects";
    SMenuState snoozedLong;
    // 5420 s: one hour leaves 1820 s, which is 30 minutes and 20 s. The seconds are dropped next
    // to larger units.
    snoozedLong.snoozeSecondsLeft = 3600 + 30 * 60 + 20;
    SMenuState snoozedShort;
    snoozedShort.snoozeSecondsLeft = 20.4;
    const SCase cases[] = {
        {"no violations", EMenuAction::kPermissionsViolations, quiet, Item(false, true)},
        {"no sync errors", EMenuAction::kSyncErrors, quiet, Item(false, true)},
        {"one violation", EMenuAction::kPermissionsViolations, oneEach,
         Item(true, true, "1 sync violation...", "permissionViolation")},
        {"one sync error", EMenuAction::kSyncErrors, oneEach, Item(true, true, "1 sync error...", "permissionViolation")},
        {"seven violations", EMenuAction::kPermissionsViolations, seven,
         Item(true, true, "7 sync violations...", "permissionViolation")},
        {"seven sync errors", EMenuAction::kSyncErrors, seven,
         Item(true, true, "7 sync errors...", "permissionViolation")},
        {"quit", EMenuAction::kQuit, quiet, Item(true, true)},
        {"quit under the locking policy", EMenuAction::kQuit, locked, Item(false, false)},
        {"project folder without sync", EMenuAction::kShowProjectFolder, quiet, Item(false, false)},
        {"project folder", EMenuAction::kShowProjectFolder, sync, Item(true, true, std::nullopt, "project-folder", "/home/u/Projects")},
        {"snooze while awake", EMenuAction::kSnoozeHolder, quiet, Item(true, true)},
        {"resume while awake", EMenuAction::kUnsnooze, quiet, Item(false, true)},
        {"snooze while snoozed", EMenuAction::kSnoozeHolder, snoozedLong, Item(false, true)},
        {"resume 1 h 30 min 20 s", EMenuAction::kUnsnooze, snoozedLong, Item(true, true, "Resume (1 hour 30 minutes left)")},
        {"resume 20 s", EMenuAction::kUnsnooze, snoozedShort, Item(true, true, "Resume (20 seconds left)")},
        {"web page", EMenuAction::kGoToWebService, locked, Item(true, true)},
        {"preferences", EMenuAction::kPreferences, locked, Item(true, true)},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Compares all five fields, so a stray image or path on a hidden item fails just as a
        // wrong title does.
        EXPECT_EQ(ValidateMenuItem(c.action, c.state), c.want);
    }
}

TEST(StatusMenu, TimeLeftTexts) {
    const std::pair<double, std::string> cases[] = {
        {0, ""}, {-3, ""}, {0.7, ""}, {1, "1 second"}, {20, "20 seconds"}, {60, "1 minute"},
        {3600 + 30 * 60 + 20, "1 hour 30 minutes"}, {4 * 3600, "4 hours"}, {86400 + 60, "1 day 1 minute"},
    };
    // 0.7 floors to 0 and reads as no time; 86460 s is one day and one minute, with the zero hours
    // left out.
    for (const auto& [seconds, text] : cases) EXPECT_EQ(TimeLeftText(seconds), text) << seconds;
    EXPECT_EQ(LiveResumeTitle(0.2), "Resuming now");
    EXPECT_EQ(LiveResumeTitle(20), "Resume (20 seconds left)");
}

TEST(StatusMenu, ControlOrMetaOnPreferencesOpensTheDebugTab) {
    EXPECT_FALSE(OpensDebugPreferences(false, false));
    EXPECT_TRUE(OpensDebugPreferences(true, false));
    EXPECT_TRUE(OpensDebugPreferences(false, true));
}

class Countdown : public ::testing::Test {
protected:
    Countdown()
        : m_Loop(&m_Clock),
          m_Countdown(
              m_Loop,
              [this]() -> std::optional<double> {
                  // Past the end the answer is 0 while m_Snoozed is true and none once it is
                  // false; only none ends the countdown.
                  if (m_End <= m_Clock.Now()) return m_Snoozed ? std::optional<double>(0) : std::nullopt;
                  return m_End - m_Clock.Now();
              },
              [this](const SMenuItemState& holder, const SMenuItemState& unsnooze) {
                  m_Lines.push_back(std::string(holder.visible ? "snooze shown" : "snooze hidden") + ", " +
                                    (unsnooze.visible ? unsnooze.title.value_or("?") : "resume hidden"));
              }) {}
    // One jump of the clock and one pass of the loop, so a 0.3 s call brings one tick.
    void Advance(double seconds) {
        m_Clock.Advance(seconds);
        m_Loop.ClockChanged();
        m_Loop.RunInMode(0, false);
    }
    // The countdown is declared last, so it is destroyed first and can still remove its timer from
    // the loop.
    platform::CVirtualClock m_Clock;
    platform::CEventLoop m_Loop;
    double m_End = 0;
    bool m_Snoozed = false;  // the snooze timer has not fired yet although no time is left
    std::vector<std::string> m_Lines;
    CResumeCountdown m_Countdown;
};

TEST_F(Countdown, NothingWhileAwake) {
    // m_End is 0 and m_Snoozed false, so no snooze is reported and no timer starts.
    m_Countdown.MenuWillOpen();
    EXPECT_FALSE(m_Countdown.Running());
}

TEST_F(Countdown, TicksWhileOpenAndSwapsTheItemsWhenTheSnoozeEnds) {
    m_End = m_Clock.Now() + 0.5;
    m_Countdown.MenuWillOpen();
    ASSERT_TRUE(m_Countdown.Running());
    // Leaves 0.2 s, which is under one second and already reads "Resuming now".
    Advance(0.3);
    m_Snoozed = true;  // the end has come, the snooze's own timer not yet
    Advance(0.3);
    m_Snoozed = false;
    // No snooze is reported any more: the items swap and the timer stops, 0.9 s after the opening.
    Advance(0.3);
    EXPECT_EQ(m_Lines, (std::vector<std::string>{"snooze hidden, Resuming now", "snooze hidden, Resuming now",
                                                 "snooze shown, resume hidden"}));
    EXPECT_FALSE(m_Countdown.Running());
}

TEST_F(Countdown, ClosingTheMenuStopsIt) {
    m_End = m_Clock.Now() + 100;
    m_Countdown.MenuWillOpen();
    // 99.7 s floors to 99, which is 1 minute 39 seconds, and only the minute is shown.
    Advance(0.3);
    EXPECT_EQ(m_Lines, std::vector<std::string>{"snooze hidden, Resume (1 minute left)"});
    m_Countdown.MenuDidClose();
    // More than sixteen intervals pass without adding a line, which shows that the timer has left
    // the loop.
    Advance(5);
    EXPECT_EQ(m_Lines.size(), 1u);
    EXPECT_FALSE(m_Countdown.Running());
}

}  // namespace
}  // namespace velko::statusapp::ui
