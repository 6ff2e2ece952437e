/*
 * Drives the network view's model against a made-up sysfs tree and a real settings file in
 * temporary folders, with a recording notifier and host in place of the agent and the window.
 * Tests call the model as the controls or the agent would, then compare its rows, its view and the
 * stored settings. Each test gets its own fixture and folders, but models opened within one test
 * share a settings file, so values stored by the first are there for the next.
 */
#include "client/prefpane/NetworkViewModel.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "client/common/DeviceSettings.h"
#include "client/prefpane/testing/PrefpaneTestSupport.h"
#include "tests/support/TempFolder.h"

namespace velko::prefpane {
namespace {

using system::CNetworkAdapter;
using testing::CRecordingNotifier;
using velko::testing::CTempFolder;

// Keeps the warning's callback instead of answering it, so a test chooses when the answer comes,
// even after the model is gone.
class CRecordingViewHost : public INetworkViewHost {
public:
    void AskCellularWarning(std::function<void(bool)> done) override {
        ++asked;
        pending = std::move(done);
    }
    void ModelChanged() override { ++changes; }
    int asked = 0;
    int changes = 0;
    std::function<void(bool)> pending;
};

// A computer of three links as sysfs shows them: wired (no address), Wi-Fi (holding an
// address) and a cellular modem; NetworkManager is not asked, so the ids are the names.
class NetworkView : public ::testing::Test {
protected:
    void SetUp() override {
        // Skipping in SetUp also keeps the test body from running, so the tests need no further
        // check for the bus.
        if (!testing::UsePrivateSessionBus()) GTEST_SKIP() << "no dbus-daemon for a private bus";
        // The loopback link is written as well, yet the tests expect three rows: it must not
        // appear in the table.
        Link("lo", 1, "772", "");
        Link("eth0", 2, "1", "");
        Link("wlan0", 3, "1", "wlan");
        Link("wwan0", 4, "1", "wwan");
        // The last member stands in for the address lookup: only wlan0 is said to hold an address,
        // which makes it the one connected row.
        m_Sources = CNetworkAdapter::SSources{m_Sys.Path(), "", 0, [](const std::string& name) { return name == "wlan0"; }};
    }
    // Writes the three files of one link. The DEVTYPE line is left out for an empty devType, as
    // for eth0, and is what sets wlan0 and wwan0 apart from it.
    void Link(const std::string& name, int index, const std::string& type, const std::string& devType) {
        const std::string folder = "sys/class/net/" + name;
        m_Sys.Write(folder + "/type", type + "\n");
        m_Sys.Write(folder + "/ifindex", std::to_string(index) + "\n");
        m_Sys.Write(folder + "/uevent", "INTERFACE=" + name + "\n" + (devType.empty() ? "" : "DEVTYPE=" + devType + "\n"));
    }
    // Sources and facts are captured by value, so the model's callbacks do not reach back into the
    // fixture. The notifier and host are used by reference and outlive the model, which the test
    // body owns.
    std::unique_ptr<CNetworkViewModel> Open(SAccountFacts facts = {}) {
        auto sources = m_Sources;
        auto model = std::make_unique<CNetworkViewModel>(
            m_Config / "network_adapters.plist", [sources] { return CNetworkAdapter::GetAllNetworkAdapters(sources); },
            [facts] { return facts; }, m_Notifier, m_Host);
        model->Open();
        return model;
    }
    // Tests look rows up by id because sorting moves them. A missing id fails the test and returns
    // -1, which Select takes as no selection.
    int RowOf(const CNetworkViewModel& model, const std::string& id) {
        for (size_t i = 0; i < model.Rows().size(); ++i)
            if (model.Rows()[i].id == id) return static_cast<int>(i);
        ADD_FAILURE() << "no row " << id;
        return -1;
    }

    CTempFolder m_Sys, m_Config;
    CNetworkAdapter::SSources m_Sources;
    CRecordingNotifier m_Notifier;
    CRecordingViewHost m_Host;
};

// wlan0 leads although its interface index is higher than eth0's, because being connected counts
// before the order number.
TEST_F(NetworkView, RowsConnectedFirstThenInSystemOrderWithTypePictures) {
    auto model = Open();
    ASSERT_EQ(model->Rows().size(), 3u);
    EXPECT_EQ(model->Rows()[0].id, "wlan0");  // holds an address
    EXPECT_EQ(model->Rows()[1].id, "eth0");
    EXPECT_EQ(model->Rows()[2].id, "wwan0");
    EXPECT_TRUE(model->Rows()[2].cellular);
    EXPECT_EQ(model->Rows()[2].defaultMode, 1);
    EXPECT_EQ(model->SelectedRow(), 0);
    struct SCase {
        int type;
        bool cellular;
        const char* image;
    };
    // Types 0 and 1 have no picture of their own and expect the default one. The last two cases
    // show the cellular flag winning over the type.
    for (const SCase& c : std::vector<SCase>{{2, false, "airport"}, {3, false, "irda"}, {4, false, "firewire"},
                                             {5, false, "blue-tooth"}, {6, false, "modem"}, {7, false, "wwan5"},
                                             {8, false, "ipsec"}, {1, false, "pppoe"}, {0, false, "pppoe"},
                                             {1, true, "modem"}, {2, true, "modem"}})
        EXPECT_STREQ(AdapterTypeImage(c.type, c.cellular), c.image) << c.type;
}

// No stored speed: the slider and its text show the maximum, capped at 100 for cellular; a
// stored speed shows as stored; the cap survives the reload that follows the view's own stores.
TEST_F(NetworkView, NoStoredSpeedShowsTheMaximumAndCellularIsCappedAt100) {
    auto model = Open();
    struct SCase {
        const char* id;
        int stored;  // -1: none
        int value;
        int maximum;
    };
    // The cases share one model and run in order, so the first three must come before anything is
    // stored for their connection. A stored 0 counts as no speed and shows the maximum again.
    for (const SCase& c : std::vector<SCase>{{"wlan0", -1, 1000, 1000}, {"eth0", -1, 1000, 1000}, {"wwan0", -1, 100, 100},
                                             {"wlan0", 0, 1000, 1000}, {"wlan0", 300, 300, 1000}, {"wwan0", 40, 40, 100}}) {
        SCOPED_TRACE(std::string(c.id) + " stored " + std::to_string(c.stored));
        model->Select(RowOf(*model, c.id));
        if (c.stored >= 0) model->SpeedChanged(c.stored);
        // Selecting again rebuilds the view from the settings. SpeedChanged puts its argument
        // straight into the view, so after storing 0 the slider would still read 0 and not 1000.
        model->Select(RowOf(*model, c.id));
        EXPECT_EQ(model->View().sliderValue, c.value);
        EXPECT_EQ(model->View().speedText, std::to_string(c.value) + " KB/s");
        EXPECT_EQ(model->View().sliderMinimum, 10);
        EXPECT_EQ(model->View().sliderMaximum, c.maximum);
        EXPECT_EQ(model->View().highSpeedText, std::to_string(c.maximum) + " KB/s");
        // The reload computes the maximum on a path of its own, so the cap of 100 is checked there
        // too.
        model->OnAgentEvent("reload_bandwidth", {});
        EXPECT_EQ(model->View().sliderMaximum, c.maximum);
        EXPECT_EQ(model->View().sliderValue, c.value);
    }
    // Cellular rows take neither the fastest-speed box nor the times.
    model->Select(RowOf(*model, "wwan0"));
    EXPECT_FALSE(model->View().fastestEnabled);
    EXPECT_FALSE(model->View().fastestChecked);
    model->Select(RowOf(*model, "wlan0"));
    // Nothing was stored for this box, so the check shows that full speed is on by default; the
    // end time of 28800 seconds is 08:00.
    EXPECT_TRUE(model->View().fastestChecked);
    EXPECT_EQ(model->View().toSeconds, 28800);
}

// Follows the warning through acceptance, refusal and an answer that comes too late, checking the
// event, the stored mode and the visible row.
TEST_F(NetworkView, AllowBackupOnTheCellularWarningSendsOneRoutingBackupAllowed) {
    auto model = Open();
    model->Select(RowOf(*model, "eth0"));
    model->ChooseModeRow(0);  // not cellular: no warning
    EXPECT_EQ(m_Host.asked, 0);
    model->Select(RowOf(*model, "wwan0"));
    EXPECT_EQ(model->View().modeRow, 1);  // cellular's default mode
    model->ChooseModeRow(0);
    model->ChooseModeRow(0);  // the sheet is still up: not asked twice
    ASSERT_EQ(m_Host.asked, 1);
    // Nothing may reach the agent before the question is answered.
    EXPECT_TRUE(m_Notifier.events.empty());
    m_Host.pending(true);
    ASSERT_EQ(m_Notifier.events.size(), 1u);
    EXPECT_EQ(m_Notifier.events[0].agentId, "1");
    EXPECT_EQ(m_Notifier.events[0].name, "routing_backup_allowed");
    EXPECT_EQ(m_Notifier.events[0].values, (std::vector<std::pair<std::string, std::string>>{{"allow", "1"}}));
    EXPECT_EQ(model->Settings().modeForId("wwan0"), 0);
    EXPECT_EQ(model->View().modeRow, 0);
    // "Suspend Backup": mode 1, nothing sent.
    model->ChooseModeRow(2);
    // Row 2 was stored without a question and replaced the allowed mode 0, so going back to row 0
    // has to ask again.
    model->ChooseModeRow(0);
    ASSERT_EQ(m_Host.asked, 2);
    m_Host.pending(false);
    // The count is still the one event from the acceptance: a refusal stores mode 1 but posts
    // nothing.
    EXPECT_EQ(m_Notifier.events.size(), 1u);
    EXPECT_EQ(model->Settings().modeForId("wwan0"), 1);
    // A second settings object reads the file from disk, which proves the modes were saved and not
    // just held in the model's memory.
    client::zmr_RoutingAdapterSettings stored(m_Config / "network_adapters.plist");
    ASSERT_TRUE(stored.load());
    EXPECT_EQ(stored.modeForId("wwan0"), 1);
    EXPECT_EQ(stored.modeForId("eth0"), 0);
    // A sheet answered after the view went away does nothing.
    model->ChooseModeRow(0);
    // The callback is moved out and the model destroyed before the answer. The weak pointer has
    // expired by then, so the call returns before touching the model and no second event is
    // posted.
    auto late = std::move(m_Host.pending);
    model.reset();
    late(true);
    EXPECT_EQ(m_Notifier.events.size(), 1u);
}

TEST_F(NetworkView, MiddleModeLeftOutWhenBackupOrSyncIsUnavailable) {
    struct SCase {
        SAccountFacts facts;
        std::vector<int> modes;
        const char* firstTitle;
    };
    // The facts are upload limit, backup enabled, backup paths present and sync enabled. In the
    // second case backup is off but paths exist, so all three modes stay; it takes both to be
    // missing for the middle one to go.
    for (const SCase& c : std::vector<SCase>{{{1000, true, true, true}, {0, 1, 2}, "Back up and sync"},
                                             {{1000, false, true, true}, {0, 1, 2}, "Back up and sync"},
                                             {{1000, false, false, true}, {0, 2}, "Sync"},
                                             {{1000, true, true, false}, {0, 2}, "Backup"}}) {
        auto model = Open(c.facts);
        EXPECT_EQ(model->ModeRows(), c.modes);
        EXPECT_EQ(model->ModeTitles().size(), c.modes.size());
        EXPECT_EQ(model->ModeTitles()[0], c.firstTitle);
    }
    // With the modes {0, 2}, visible row 1 stands for mode 2, so the stored value and the visible
    // row differ.
    auto model = Open({1000, false, false, true});
    model->Select(RowOf(*model, "eth0"));
    model->ChooseModeRow(1);
    EXPECT_EQ(model->Settings().modeForId("eth0"), 2);
    EXPECT_EQ(model->View().modeRow, 1);
    // Mode 1 is not in the shortened list, so the lookup fails and the first row is shown; nothing
    // is written to the settings by this.
    model->Select(RowOf(*model, "wwan0"));  // stored nothing: default mode 1 shows as row 0
    EXPECT_EQ(model->View().modeRow, 0);
}

// The indicator needs three things at once: the agent connected, the selected row being the
// routing one, and a reported speed. The test adds and removes them in turn.
TEST_F(NetworkView, RoutingConnectionAndLiveSpeedWhileConnected) {
    auto model = Open();
    model->Select(RowOf(*model, "eth0"));
    // The event sorts the rows again, so the selection is checked by id and not by position.
    model->OnAgentEvent("routing_network_adapter", {{"unique-id", "eth0"}});
    EXPECT_TRUE(model->Rows()[static_cast<size_t>(RowOf(*model, "eth0"))].active);
    EXPECT_EQ(model->Rows()[static_cast<size_t>(model->SelectedRow())].id, "eth0");  // selection kept
    model->OnAgentEvent("speed_status", {{"output", "2048"}});
    EXPECT_EQ(model->View().indicatorValue, 0);  // the agent is not connected
    // No new report arrives here: the 2048 received earlier was remembered and appears as soon as
    // the status counts as connected.
    model->OnConnectionStatus(4);
    EXPECT_EQ(model->View().indicatorValue, 2048);
    EXPECT_EQ(model->View().indicatorMaximum, 1000 * 1024);
    // The agent reports its speed every few seconds: an unchanged slider is not stored again
    // (each store tells the agent its adapter settings changed).
    model->SpeedChanged(300);
    // The slider's 300 is already in the file, so the next report finds no difference to store.
    struct stat before {}, after {};
    ASSERT_EQ(stat((m_Config / "network_adapters.plist").c_str(), &before), 0);
    model->OnAgentEvent("speed_status", {{"output", "4096"}});
    EXPECT_EQ(model->View().indicatorValue, 4096);
    ASSERT_EQ(stat((m_Config / "network_adapters.plist").c_str(), &after), 0);
    // The same inode means the file was not replaced between the two readings.
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(model->View().speedText, "300 KB/s");
    model->Select(RowOf(*model, "wlan0"));  // not the routing connection
    EXPECT_EQ(model->View().indicatorValue, 0);
    // Another routing connection: only one row is active; a refresh keeps it.
    model->OnAgentEvent("routing_network_adapter", {{"unique-id", "wlan0"}});
    // The adapter source knows nothing of routing, so the mark survives the rebuild only because
    // the model carries it over by id.
    model->RefreshAdapters();
    int active = 0;
    for (const SAdapterRow& row : model->Rows()) active += row.active;
    EXPECT_EQ(active, 1);
    EXPECT_TRUE(model->Rows()[static_cast<size_t>(RowOf(*model, "wlan0"))].active);
    // Status 6 is neither 3 nor 4, so the indicator falls to 0 although wlan0 is still selected
    // and routing.
    model->OnConnectionStatus(6);
    EXPECT_EQ(model->View().indicatorValue, 0);
}

// Settings stored under an interface name by older versions move to the connection's id.
TEST_F(NetworkView, EntriesUnderTheInterfaceNameMoveToTheConnectionId) {
    // The old entry must be on disk before Open, which loads the file and then renames entries
    // while filling the table.
    client::zmr_RoutingAdapterSettings old(m_Config / "network_adapters.plist");
    old.setModeForId("eth0", 2);
    old.setUploadSpeed(250, "eth0");
    ASSERT_TRUE(old.storeToSpecificPath(m_Config / "network_adapters.plist"));
    // This adapter has an id that differs from its interface name, unlike the fixture's links, and
    // that difference is what triggers the move.
    system::SNetworkAdapterInfo wired;
    wired.uniqueId = "6f1c-uuid";
    wired.iface = "eth0";
    wired.description = "Wired connection 1";
    wired.type = CNetworkAdapter::kEthernet;
    CNetworkViewModel model(m_Config / "network_adapters.plist", [wired] { return std::vector{wired}; },
                            [] { return SAccountFacts{}; }, m_Notifier, m_Host);
    model.Open();
    EXPECT_EQ(model.Settings().modeForId("6f1c-uuid"), 2);
    // All three modes are available here, so mode 2 is also visible row 2.
    EXPECT_EQ(model.View().modeRow, 2);
    EXPECT_EQ(model.View().sliderValue, 250);
    // Times are stored as seconds after midnight.
    model.FromTimeChanged(22, 30);
    model.ToTimeChanged(6, 15);
    // 22:30 is 22 * 3600 + 30 * 60 = 81000, and 6:15 is 6 * 3600 + 15 * 60 = 22500. The end may be
    // smaller than the start when the hours run past midnight.
    EXPECT_EQ(model.View().fromSeconds, 81000);
    EXPECT_EQ(model.View().toSeconds, 22500);
    // Ticking the box means "don't use when roaming", so the stored permission must come out
    // false.
    model.RoamingBoxChanged(true);
    EXPECT_FALSE(model.Settings().backupWhenRoamingForId("6f1c-uuid"));
}

}  // namespace
}  // namespace velko::prefpane
