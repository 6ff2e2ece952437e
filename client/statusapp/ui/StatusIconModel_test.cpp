/*
 * Checks what the icon model draws over time, on a virtual clock. The model under test reports
 * each image name it draws into m_Drawn; a test changes the model, steps the clock and compares
 * the names that Take returns, which also empties the list for the next check. Draws made by the
 * setup are dropped with Take, so that an expectation covers just the step being tested.
 */
#include "client/statusapp/ui/StatusIconModel.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/clock/Clock.h"

namespace velko::statusapp::ui {
namespace {

using Names = std::vector<std::string>;

class StatusIcon : public ::testing::Test {
protected:
    StatusIcon() : m_Loop(&m_Clock), m_Model(m_Loop, [this](const std::string& n) { m_Drawn.push_back(n); }) {}
    // Whole-second steps let a frame or tick that is due run before the clock moves on; the 1e-9
    // limit ignores floating-point remainders.
    void Advance(double seconds) {
        // One second at a time, as a user would watch it.
        for (double left = seconds; left > 1e-9; left -= 1) {
            m_Clock.Advance(left < 1 ? left : 1);
            m_Loop.ClockChanged();
            m_Loop.RunInMode(0, false);
        }
    }
    Names Take() {
        Names out = std::move(m_Drawn);
        // A moved-from vector has an unspecified value, so it is cleared explicitly.
        m_Drawn.clear();
        return out;
    }
    // Declaration order matters: the loop takes the clock, and the model, declared last, is
    // destroyed first, so it can still remove its timers from the loop.
    platform::CVirtualClock m_Clock;
    platform::CEventLoop m_Loop;
    Names m_Drawn;
    CStatusIconModel m_Model;
};

// The images drawn over three seconds after a redraw, for status × flags × pending sync files.
TEST_F(StatusIcon, ImageByStatusFlagsAndPendingFiles) {
    struct SCase {
        const char* name;
        int status;
        SIconFlags flags;
        int64_t up, down;
        Names drawn;  // at the redraw, then at 1 s, 2 s, 3 s
    };
    const SIconFlags none;
    SIconFlags syncError;
    syncError.syncError = true;
    SIconFlags violation;
    violation.permissionsViolation = true;
    SIconFlags local;
    local.localEditSessions = true;
    SIconFlags errorAndLocal = syncError;
    errorAndLocal.localEditSessions = true;
    const SCase cases[] = {
        {"online", 4, none, 0, 0, {"mini-online"}},
        {"online with pending", 4, none, 3, 0, {"mini-online"}},
        {"connecting", 1, none, 0, 0, {"mini-disconnected"}},
        {"connecting with downloads", 1, none, 0, 2, {"mini-disconnected-dirty"}},
        {"connecting with uploads", 6, none, 1, 0, {"mini-disconnected-dirty"}},
        {"status 7", 7, none, 5, 5, {"mini-disconnected"}},
        {"negative", -1, none, 5, 0, {"mini-disconnected"}},
        {"sync error online", 4, syncError, 0, 0, {"mini-online", "mini-error", "mini-online", "mini-error"}},
        {"violation offline", 0, violation, 0, 0, {"mini-disconnected", "mini-error", "mini-disconnected", "mini-error"}},
        {"local sessions", 4, local, 0, 0, {"mini-online", "mini-open-local", "mini-online", "mini-open-local"}},
        {"error wins", 4, errorAndLocal, 0, 0, {"mini-online", "mini-error", "mini-online", "mini-error"}},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh model per case starts at status 0 with no timers, and its destructor removes its
        // timers so they can't draw into the next case.
        CStatusIconModel model(m_Loop, [this](const std::string& n) { m_Drawn.push_back(n); });
        model.SetSyncPending(c.up, c.down);
        model.SetPermissionsViolation(c.flags.permissionsViolation);
        model.SetLocalEditSessions(c.flags.localEditSessions);
        model.SetSyncError(c.flags.syncError);
        // The three flag setters above each redraw at status 0; those images are not part of the
        // case.
        Take();
        model.SetStatusItemIcon(c.status);
        Advance(3);
        EXPECT_EQ(Take(), c.drawn);
        EXPECT_EQ(model.Animating(), c.drawn.size() > 1);
    }
}

TEST_F(StatusIcon, BackupErrorAndQuotaAlternateAndBlockTheProgressImage) {
    m_Model.SetStatusItemIcon(4);
    m_Model.SetOutOfQuota(true);
    Take();
    m_Model.TransferProgressEvent();
    m_Model.BackupProgressEvent();
    EXPECT_TRUE(Take().empty());
    Advance(2);
    // The alternation began with mini-online at 0 s, which the earlier Take dropped, so 1 s gives
    // mini-error and 2 s mini-online.
    EXPECT_EQ(Take(), (Names{"mini-error", "mini-online"}));
    m_Model.SetOutOfQuota(false);
    EXPECT_EQ(Take(), Names{"mini-online"});
    EXPECT_FALSE(m_Model.Animating());
}

TEST_F(StatusIcon, ProgressImageEndsSixTicksAfterTheLastTransfer) {
    m_Model.SetStatusItemIcon(4);
    Take();
    m_Model.TransferProgressEvent();
    EXPECT_EQ(Take(), Names{"mini-progress-1"});
    Advance(3);
    m_Model.TransferProgressEvent();  // restarts the count
    // The second event put the count back from 3 to 6 without a redraw. Five ticks leave it at 1
    // and the next one ends the image, 9 s after the first event.
    Advance(5);
    EXPECT_EQ(m_Model.LastImage(), "mini-progress-1");
    Advance(1);
    EXPECT_EQ(m_Model.LastImage(), "mini-online");
    EXPECT_FALSE(m_Model.Ticking());
}

TEST_F(StatusIcon, PendingSyncFilesKeepTheProgressImage) {
    m_Model.SetStatusItemIcon(4);
    m_Model.SetSyncPending(2, 0);
    m_Model.TransferProgressEvent();
    Advance(30);
    EXPECT_EQ(m_Model.LastImage(), "mini-progress-1");
    // This call draws nothing; it lets the count, held at 6 for 30 s, start to fall.
    m_Model.SetSyncPending(0, 0);
    Advance(6);
    EXPECT_EQ(m_Model.LastImage(), "mini-online");
}

TEST_F(StatusIcon, LimitedConnectionIgnoresBackupProgressOnly) {
    m_Model.SetStatusItemIcon(4);
    m_Model.SetLimitedConnection(true);
    Take();
    m_Model.BackupProgressEvent();
    EXPECT_TRUE(Take().empty());
    m_Model.TransferProgressEvent();
    EXPECT_EQ(Take(), Names{"mini-progress-1"});
}

TEST_F(StatusIcon, ProgressWhileDisconnectedShowsTheDirtyImage) {
    m_Model.SetStatusItemIcon(2);
    Take();
    m_Model.TransferProgressEvent();
    // No files are pending here: the dirty image comes from the progress event itself, which uses
    // it for every status from 0 to 6 other than logged in.
    EXPECT_EQ(Take(), Names{"mini-disconnected-dirty"});
}

TEST(StatusIconImages, WhiteFormOnADarkPanel) {
    EXPECT_EQ(DrawnImageName("mini-online", false), "mini-online");
    EXPECT_EQ(DrawnImageName("mini-online", true), "mini-online-w");
    EXPECT_EQ(TrayImageNames().size(), 6u);
}

}  // namespace
}  // namespace velko::statusapp::ui
