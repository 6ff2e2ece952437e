/*
 * Clicks through two windows in turn over the same settings object and records what reaches the
 * notifier and the program starter. The first window shows that the badge controls locking and
 * that closing stores the change. The second covers the reset button and the uninstall button. A
 * second window is needed because one window object saves only once.
 */
#include "client/prefpane/AdvancedSettingsWindow.h"

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QPushButton>

#include "client/common/AgentSettings.h"
#include "client/common/testing/ClientTestHome.h"
#include "client/common/ui/testing/UiTestApp.h"
#include "client/prefpane/testing/PrefpaneTestSupport.h"

namespace velko::prefpane {
namespace {

// The plist starts with sync, badge and locking on, so both boxes begin ticked and enabled.
TEST(AdvancedSettingsWindow, BadgeGatesLockingClosingSavesAndUninstallStartsTheProgram) {
    ui::testing::UiTestApp();
    client::testing::CClientTestHome home;
    home.Write(".config/com.brimo.zmr/user_info.plist",
               "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict><key>two_way_sync</key><true/>"
               "<key>smart_badge</key><true/><key>smart_locking</key><true/></dict></plist>\n");
    client::zmrAgentSettings settings(home.Config());
    ASSERT_TRUE(settings.load());
    testing::CRecordingNotifier notifier;
    std::vector<std::vector<std::string>> started;

    auto* window = new CAdvancedSettingsWindow([&settings] { return &settings; }, notifier,
                                               [&started](const std::vector<std::string>& argv) {
                                                   started.push_back(argv);
                                                   return true;
                                               },
                                               "/opt/bin/quillfen-uninstall", nullptr);
    EXPECT_TRUE(window->lockingBox()->isChecked());
    // One click changes both: the handler passes it to the model, which turns locking off, and
    // Show copies that to the second box.
    window->badgeBox()->click();
    EXPECT_FALSE(window->lockingBox()->isChecked());
    EXPECT_FALSE(window->lockingBox()->isEnabled());
    window->open();
    // Takes the same path as the Close button, through done(), which saves and sends one notice.
    window->reject();
    ASSERT_EQ(notifier.settings.size(), 1u);
    EXPECT_EQ(notifier.settings[0].second, 0x4000u);
    // A fresh object reads the file again, so the checks see what was stored and not what the
    // shared object holds in memory.
    client::zmrAgentSettings stored(home.Config());
    ASSERT_TRUE(stored.load());
    EXPECT_FALSE(stored.smartLockingEnabled());
    EXPECT_FALSE(stored.smartBadgeEnabled());
    // The window has no parent, so the test has to delete it.
    delete window;

    window = new CAdvancedSettingsWindow([&settings] { return &settings; }, notifier,
                                         [&started](const std::vector<std::string>& argv) {
                                             started.push_back(argv);
                                             return true;
                                         },
                                         "/opt/bin/quillfen-uninstall", nullptr);
    window->resetButton()->click();
    // The reset is posted on the click itself, before the window is opened or saved.
    ASSERT_EQ(notifier.events.size(), 1u);
    EXPECT_EQ(notifier.events[0].name, "reset_show_dialog");
    window->open();
    window->uninstallButton()->click();
    EXPECT_EQ(started, (std::vector<std::vector<std::string>>{{"/opt/bin/quillfen-uninstall"}}));
    // One notice per window makes two. A third would mean that the reject() after uninstalling had
    // saved again.
    EXPECT_EQ(notifier.settings.size(), 2u) << "saved once, before the uninstaller starts";
    delete window;
}

}  // namespace
}  // namespace velko::prefpane
