/*
 * Tests the switch rules without a window. Make writes a settings file, loads it and builds a
 * model on it; the tests then change switches, save, and compare with a fresh read of the file and
 * with the notifier's records. The settings object and the notifier belong to the fixture, and the
 * model only refers to them.
 */
#include "client/prefpane/AdvancedSettings.h"

#include <gtest/gtest.h>

#include <string>

#include "client/common/AgentSettings.h"
#include "client/common/testing/ClientTestHome.h"
#include "client/prefpane/testing/PrefpaneTestSupport.h"

namespace velko::prefpane {
namespace {

using client::testing::CClientTestHome;
using testing::CRecordingNotifier;

// The rcid is in every file so that a test can check that a key the model never sets survives a
// save.
std::string Plist(const std::string& keys) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict><key>rcid</key><string>7</string>" +
           keys + "</dict></plist>\n";
}

class AdvancedSettingsTest : public ::testing::Test {
protected:
    // Each call replaces the model, so a reference returned earlier is no longer valid afterwards.
    CAdvancedSettings& Make(const std::string& keys) {
        home.Write(".config/com.brimo.zmr/user_info.plist", Plist(keys));
        settings = client::zmrAgentSettings(home.Config());
        // EXPECT and not ASSERT, because ASSERT returns without a value and needs a void function.
        EXPECT_TRUE(settings.load());
        // The callback hands out the address of the fixture's member, so the model sees whatever
        // that member holds at the time of the call.
        model = std::make_unique<CAdvancedSettings>([this] { return &settings; }, notifier);
        model->Load();
        return *model;
    }
    // Reads the file into a new object, so a value that was set but never stored would show up as
    // a difference.
    client::zmrAgentSettings Stored() const {
        client::zmrAgentSettings stored(home.Config());
        EXPECT_TRUE(stored.load());
        return stored;
    }

    CClientTestHome home;
    client::zmrAgentSettings settings;
    CRecordingNotifier notifier;
    // Declared last and so destroyed first, while the settings and notifier it refers to still
    // exist.
    std::unique_ptr<CAdvancedSettings> model;
};

// The expected values are in the struct's order: badge, locking, mirroring, then whether badge and
// locking may be changed. The second row has locking stored as true but expects false, since the
// badge is off. The last two rows keep both ticks and lose only the right to change them.
TEST_F(AdvancedSettingsTest, SwitchesFollowBadgeLockAndSync) {
    struct SCase {
        const char* name;
        std::string keys;
        SAdvancedSwitches expected;
    };
    const std::string sync = "<key>two_way_sync</key><true/>";
    const std::vector<SCase> cases = {
        {"all on", sync + "<key>smart_badge</key><true/><key>smart_locking</key><true/>"
                          "<key>notifications_when_mirroring</key><true/>",
         {true, true, true, true, true}},
        {"badge off unticks locking", sync + "<key>smart_badge</key><false/><key>smart_locking</key><true/>",
         {false, false, false, true, false}},
        {"locked by policy", sync + "<key>smart_badge</key><true/><key>smart_locking</key><true/>"
                                    "<key>policy_agent_config_locked</key><true/>",
         {true, true, false, false, false}},
        {"sync off", "<key>smart_badge</key><true/><key>smart_locking</key><true/>", {true, true, false, false, false}},
    };
    for (const SCase& c : cases) {
        EXPECT_EQ(Make(c.keys).Switches(), c.expected) << c.name;
    }
}

TEST_F(AdvancedSettingsTest, BadgeOffSavesLockingOffAndTellsTheAgent) {
    CAdvancedSettings& m = Make("<key>two_way_sync</key><true/><key>smart_badge</key><true/><key>smart_locking</key><true/>");
    // Turns locking off and disables it, so the attempt to turn it on two lines later is ignored.
    m.SetSmartBadge(false);
    EXPECT_FALSE(m.Switches().smartLocking);
    m.SetSmartLocking(true);
    EXPECT_FALSE(m.Switches().smartLocking) << "disabled without the badge";
    m.SetMirroringPopups(true);
    ASSERT_TRUE(m.Save());
    client::zmrAgentSettings stored = Stored();
    EXPECT_FALSE(stored.smartBadgeEnabled());
    EXPECT_FALSE(stored.smartLockingEnabled());
    EXPECT_TRUE(stored.showNotificationsWhenMirroring());
    // The rcid from the original file is still there, so storing kept a key that Save does not
    // write.
    EXPECT_EQ(stored.rcid(), "7");
    ASSERT_EQ(notifier.settings.size(), 1u);
    EXPECT_EQ(notifier.settings[0], (std::pair<std::string, unsigned>{"1", 0x4000}));

    // The model can still be changed after a save. Locking was just saved as off, yet it comes
    // back on together with the badge.
    m.SetSmartBadge(true);
    EXPECT_TRUE(m.Switches().smartLockingEnabled);
    EXPECT_TRUE(m.Switches().smartLocking) << "takes the badge's state";
}

// The file has no badge or locking key, so both start off, and the policy key makes the setters
// return without changing them.
TEST_F(AdvancedSettingsTest, LockedSwitchesCannotBeChanged) {
    CAdvancedSettings& m = Make("<key>two_way_sync</key><true/><key>policy_agent_config_locked</key><true/>");
    m.SetSmartBadge(true);
    m.SetSmartLocking(true);
    EXPECT_FALSE(m.Switches().smartBadge);
    EXPECT_FALSE(m.Switches().smartLocking);
}

TEST_F(AdvancedSettingsTest, ResetAsksEveryAgentAndNoAccountSavesNothing) {
    // The null pointer stands for having no account. Load accepts it, and Save returns false
    // before anything is stored or told.
    CAdvancedSettings m([] { return nullptr; }, notifier);
    m.Load();
    EXPECT_FALSE(m.Save());
    EXPECT_TRUE(notifier.settings.empty());
    // Posting does not depend on the settings, so the event goes out even here, addressed to "0"
    // and without values.
    m.ResetDontShowDialogs();
    ASSERT_EQ(notifier.events.size(), 1u);
    EXPECT_EQ(notifier.events[0].agentId, "0");
    EXPECT_EQ(notifier.events[0].name, "reset_show_dialog");
    EXPECT_TRUE(notifier.events[0].values.empty());
}

}  // namespace
}  // namespace velko::prefpane
