/*
 * Exercises the debug tab's model without a window, on temporary account folders with a recording
 * notifier and a recording host in place of the real ones. Most tests write a user_info.plist
 * first, build a model on that folder, call Refresh and then Save or another action. They check
 * three places: the model's own state, the file as read back through a separate settings object,
 * and the notifications or alerts recorded. Refresh has to come before Values is used as the
 * starting point of an edit. The last test swaps the recorder for the bus notifier and lets a
 * child process report what arrived.
 */
#include "client/prefpane/DebugTabModel.h"

#include <gtest/gtest.h>

#include <functional>

#include "client/common/AgentSettings.h"
#include "client/common/DeviceSettings.h"
#include "client/prefpane/testing/PrefpaneTestSupport.h"
#include "client/common/UpdateSettings.h"
#include "common/config/ConfigStore.h"
#include "common/notify/Notifications.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/TempFolder.h"

namespace velko::prefpane {
namespace {

using testing::CRecordingNotifier;
using velko::testing::CTempFolder;

// Stands in for the tab's window: it shows nothing and keeps what the model asked for, so a test
// can compare texts and paths afterwards.
class CRecordingHost : public IDebugTabHost {
public:
    void ShowAlert(const std::string& text) override { alerts.push_back(text); }
    void OpenFile(const std::string& path, std::function<void(bool)> done) override {
        opened.push_back(path);
        // The callback is kept instead of run, because the real host answers later. The test calls
        // pending itself with true or false and so chooses the outcome of the opening.
        pending = std::move(done);
    }
    void ModelChanged() override { ++changes; }
    std::vector<std::string> alerts, opened;
    std::function<void(bool)> pending;
    int changes = 0;
};

// The keys of the account's user_info.plist as the file holds them now.
std::vector<std::string> FileKeys(const std::string& folder) {
    // A fresh settings object reads the file again, so the result shows what was stored and not
    // what a model holds in memory.
    client::zmrAgentSettings settings(folder);
    settings.load();
    std::vector<std::string> keys;
    plist_dict_iter it = nullptr;
    plist_dict_new_iter(settings.dictionary(), &it);
    for (;;) {
        char* key = nullptr;
        plist_t item = nullptr;
        plist_dict_next_item(settings.dictionary(), it, &key, &item);
        // The iterator reports the end of the dictionary with a null key, which is the loop's only
        // way out.
        if (!key) break;
        keys.emplace_back(key);
        // libplist hands over a copy of each key that the caller must free; the item stays owned
        // by the dictionary and must not be freed here.
        free(key);
    }
    free(it);
    // Sorting makes the comparison independent of the order in the file; expected lists have to be
    // sorted the same way.
    std::sort(keys.begin(), keys.end());
    return keys;
}

// Gives each test its own account folder and recorders. GoogleTest builds a new fixture object per
// test, so files, alerts and events do not carry over from one test to the next.
class DebugTab : public ::testing::Test {
protected:
    void SetUp() override {
        // Refresh fails when the file cannot be read, so a minimal one is stored up front. It
        // holds none of the keys the tab edits, which makes every value start at its default; the
        // server name is looked up again by the table test.
        client::zmrAgentSettings settings(m_Account.Path());
        settings.setRcid("rc-1");
        settings.setServerName("agent.example.test");
        ASSERT_TRUE(settings.store());
    }
    // The model keeps references to the notifier and the host, which is why both are fixture
    // members that outlive any model made here. The log path is left empty, as no test opens the
    // log through this model.
    CDebugTabModel Model() { return CDebugTabModel({m_Account.Path(), "1", m_Account / "server_info.plist", ""}, m_Notifier, m_Host); }

    CTempFolder m_Account;
    CRecordingNotifier m_Notifier;
    CRecordingHost m_Host;
};

// Only the keys whose value differs from the file (or its default) are written, and the agent is
// told once with the bits of all of them; unchanged controls write nothing new and tell nothing.
TEST_F(DebugTab, SavingWritesOnlyChangedKeysWithOneCombinedHint) {
    // Each case edits the default values, then names the combined bits Save must return and the
    // edited keys that must appear in the file. For example, trace level 5 gives 0x4 and printing
    // off gives 0x1, together 0x5.
    struct SCase {
        const char* name;
        std::function<void(SDebugValues&)> change;
        unsigned hint;
        std::vector<std::string> written;
    };
    const std::vector<SCase> cases = {
        {"nothing", [](SDebugValues&) {}, 0, {}},
        {"download limit", [](SDebugValues& v) { v.maxBandwidthDownload = 200; }, 0x400, {"max_bandwidth_download"}},
        {"trace level and printing", [](SDebugValues& v) { v.traceLevel = 5; v.printingEnabled = false; }, 0x5,
         {"printing_enabled", "trace_level"}},
        {"share info debug", [](SDebugValues& v) { v.shareInfoDebug = true; }, 0x2, {"share_info_debug"}},
        {"rescan interval", [](SDebugValues& v) { v.fullRescanInterval = 12; }, 0x2, {"full_rescan_iterval"}},
        {"traffic and chunks", [](SDebugValues& v) { v.inboundTraffic = true; v.tcpChunkSize = 128; v.maxBandwidthUpload = 50; },
         0x401, {"inbound_traffic", "max_bandwidth_upload", "tcp_chunk_size"}},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A folder, file and notifier per case keep the keys written by one case out of the key
        // list of the next.
        CTempFolder account;
        client::zmrAgentSettings fresh(account.Path());
        fresh.setRcid("rc-1");
        ASSERT_TRUE(fresh.store());
        CRecordingNotifier notifier;
        CDebugTabModel model({account.Path(), "1", account / "server_info.plist", ""}, notifier, m_Host);
        ASSERT_TRUE(model.Refresh());
        SDebugValues shown = model.Values();
        EXPECT_EQ(shown, SDebugValues{});  // the defaults of a file without the keys
        c.change(shown);
        EXPECT_EQ(model.Save(shown), c.hint);
        // The file must hold exactly rcid plus the changed keys. With the download limit at 200
        // that is max_bandwidth_download and rcid; a Save that also wrote untouched defaults would
        // add more keys and fail here.
        std::vector<std::string> expectedKeys = c.written;
        expectedKeys.push_back("rcid");
        std::sort(expectedKeys.begin(), expectedKeys.end());
        EXPECT_EQ(FileKeys(account.Path()), expectedKeys);
        if (c.hint) {
            // Comparing the whole list, not just its last entry, also proves that several changed
            // keys led to a single notification.
            EXPECT_EQ(notifier.settings, (std::vector<std::pair<std::string, unsigned>>{{"1", c.hint}}));
        } else {
            EXPECT_TRUE(notifier.settings.empty());
        }
        // Saving the same values again changes nothing and tells nothing.
        notifier.settings.clear();
        // The first Save put these values into the file, so now nothing differs and the bits are
        // 0.
        EXPECT_EQ(model.Save(shown), 0u);
        EXPECT_TRUE(notifier.settings.empty());
        // A second model sees what the first wrote.
        CDebugTabModel again({account.Path(), "1", account / "server_info.plist", ""}, notifier, m_Host);
        ASSERT_TRUE(again.Refresh());
        EXPECT_EQ(again.Values(), model.Values());
    }
}

// A key outside the tab that another program changed after the tab loaded keeps its new value:
// the tab merges only what it changed.
TEST_F(DebugTab, SavingKeepsWhatAnotherProgramWroteMeanwhile) {
    CDebugTabModel model = Model();
    ASSERT_TRUE(model.Refresh());
    {
        // The other writer stores after the model's Refresh, so what the model loaded is now out
        // of date. If Save wrote its loaded copy back whole, the old server name would return.
        client::zmrAgentSettings other(m_Account.Path());
        other.load();
        other.setServerName("moved.example.test");
        ASSERT_TRUE(other.store());
    }
    SDebugValues shown = model.Values();
    shown.traceLevel = 4;
    // Only the trace level differs, hence 0x4 alone: the foreign change to the server name adds no
    // bit.
    EXPECT_EQ(model.Save(shown), 0x4u);
    client::zmrAgentSettings after(m_Account.Path());
    after.load();
    EXPECT_EQ(after.serverName(), "moved.example.test");
    EXPECT_EQ(after.traceLevel(), 4);
}

TEST_F(DebugTab, NumericFieldsAcceptWholeNumbersAndMinusOneWhereAllowed) {
    struct SCase {
        ENumericField field;
        const char* text;
        const char* reset;  // null: accepted
    };
    // The accepted entries cover -1, 0 and surrounding spaces. The refused ones cover other
    // negatives, letters, a fraction, empty text, trailing letters and a number of twenty nines
    // that does not fit in 64 bits. For the rescan interval -1 is refused too and 3 comes back.
    const std::vector<SCase> cases = {
        {ENumericField::kFileChunkSize, "-1", nullptr},
        {ENumericField::kFileChunkSize, "0", nullptr},
        {ENumericField::kFileChunkSize, " 4096 ", nullptr},
        {ENumericField::kFileChunkSize, "-2", "-1"},
        {ENumericField::kFileChunkSize, "abc", "-1"},
        {ENumericField::kTcpChunkSize, "-1", nullptr},
        {ENumericField::kTcpChunkSize, "1.5", "64"},
        {ENumericField::kTcpChunkSize, "", "64"},
        {ENumericField::kMaxBandwidthUpload, "-7", "-1"},
        {ENumericField::kMaxBandwidthDownload, "12x", "-1"},
        {ENumericField::kMaxBandwidthDownload, "99999999999999999999", "-1"},
        {ENumericField::kRescanInterval, "-1", "3"},
        {ENumericField::kRescanInterval, "24", nullptr},
        {ENumericField::kRescanInterval, "two", "3"},
    };
    // No Refresh is needed: the check depends on the field and its text, not on the loaded values.
    CDebugTabModel model = Model();
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.text);
        // The host is shared by all cases, so an alert left from the previous case would spoil the
        // comparison.
        m_Host.alerts.clear();
        const std::optional<std::string> reset = model.CheckNumericField(c.field, c.text);
        if (c.reset) {
            EXPECT_EQ(reset, std::optional<std::string>(c.reset));
            EXPECT_EQ(m_Host.alerts, std::vector<std::string>{CDebugTabModel::kInvalidIntegerText});
        } else {
            EXPECT_EQ(reset, std::nullopt);
            EXPECT_TRUE(m_Host.alerts.empty());
        }
    }
}

TEST_F(DebugTab, TrafficLineFollowsTheAgentAndClearsWhenABoxGoesOff) {
    CDebugTabModel model = Model();
    ASSERT_TRUE(model.Refresh());
    model.OnAgentEvent("start_logging", {{"agent-id", "1"}, {"log", "-> PING 12"}});
    EXPECT_EQ(model.TrafficLine(), "-> PING 12");
    // Only start_logging may set the line; another event with a "log" value has to leave it alone.
    model.OnAgentEvent("speed_status", {{"log", "other"}});
    EXPECT_EQ(model.TrafficLine(), "-> PING 12");
    SDebugValues shown = model.Values();
    shown.outboundTraffic = true;
    // This first call stores the box as on. Without it, switching off below would equal the file's
    // default and Save would return 0 instead of 0x1.
    model.TrafficBoxChanged(true, shown);
    EXPECT_EQ(model.TrafficLine(), "-> PING 12");
    shown.outboundTraffic = false;
    EXPECT_EQ(model.TrafficBoxChanged(false, shown), 0x1u);
    EXPECT_EQ(model.TrafficLine(), "");
}

TEST_F(DebugTab, FingerprintsKeepHexDigitsInTheCaseTypedAndADuplicateOnlyClears) {
    if (!testing::UsePrivateSessionBus()) GTEST_SKIP() << "no dbus-daemon for a private bus";
    CDebugTabModel model = Model();
    EXPECT_FALSE(CDebugTabModel::CanAddFingerprint(" \t\n"));
    EXPECT_TRUE(CDebugTabModel::CanAddFingerprint(" A"));
    // Spaces, the colon and the line break are dropped and the case stays: "  AB:CD ef" becomes
    // "ABCDef". The next entry has other separators but reduces to the same digits, so it counts
    // as a duplicate.
    EXPECT_TRUE(model.AddFingerprint("  AB:CD ef\n"));
    EXPECT_EQ(model.Fingerprints(), std::vector<std::string>{"ABCDef"});
    EXPECT_FALSE(model.AddFingerprint("AB CD:ef"));
    // Such text passes CanAddFingerprint, as it is not just white space, yet it reduces to
    // nothing, so the list must stay as it is.
    EXPECT_FALSE(model.AddFingerprint(":: --"));  // no digit: nothing to add
    // The letter z is no hex digit, which leaves "012345".
    EXPECT_TRUE(model.AddFingerprint("01-23-zz-45"));
    client::zmr_FingerprintSettings stored(m_Account.Path());
    ASSERT_TRUE(stored.load());
    EXPECT_EQ(stored.getFingerprintsArray(), (std::vector<std::string>{"ABCDef", "012345"}));
    // The argument holds row numbers of the current list, so 0 removes "ABCDef" and "012345" moves
    // up.
    model.RemoveFingerprints({0});
    ASSERT_TRUE(stored.load());
    EXPECT_EQ(stored.getFingerprintsArray(), std::vector<std::string>{"012345"});
}

// The share-info XML files of the account folder go between the stop and the start request;
// the database file, files below sub-folders and other names stay.
TEST_F(DebugTab, RestartWithRebuildRemovesTopLevelShareInfoXmlOnly) {
    for (const char* name : {"shareinfo_1.xml", "shareinfo_2_3.xml", "shareinfo_1.db", "other.xml", "shareinfo_.txt",
                             "sub/shareinfo_9.xml"})
        m_Account.Write(name, "x");
    // A folder whose name matches the pattern must survive, while a matching link must go without
    // its target being touched.
    m_Account.MakeFolder("shareinfo_dir.xml");
    CTempFolder outside;
    outside.Write("shareinfo_target.xml", "keep");
    m_Account.Link("shareinfo_link.xml", outside / "shareinfo_target.xml");
    std::vector<bool> presentAtEvent;
    // Looks at the folder at the moment of each event, which is how the test proves the order: the
    // file is still there at the stop request and, with rebuild, gone by the start request.
    m_Notifier.onEvent = [&](const CRecordingNotifier::SEvent&) {
        presentAtEvent.push_back(velko::testing::Exists(m_Account / "shareinfo_1.xml"));
    };
    // The plain restart has to run first, since the rebuild deletes the files that the plain case
    // expects to find.
    for (bool rebuild : {false, true}) {
        SCOPED_TRACE(rebuild ? "rebuild" : "plain");
        m_Notifier.events.clear();
        presentAtEvent.clear();
        Model().RestartAgent(rebuild);
        ASSERT_EQ(m_Notifier.events.size(), 2u);
        EXPECT_EQ(m_Notifier.events[0].name, "request_relaunch_stop");
        EXPECT_EQ(m_Notifier.events[1].name, "request_relaunch_start");
        EXPECT_EQ(m_Notifier.events[0].agentId, "1");
        EXPECT_TRUE(m_Notifier.events[0].values.empty());
        EXPECT_EQ(presentAtEvent, (std::vector<bool>{true, !rebuild}));
        EXPECT_EQ(velko::testing::Exists(m_Account / "shareinfo_2_3.xml"), !rebuild);
        EXPECT_EQ(velko::testing::Exists(m_Account / "shareinfo_link.xml"), !rebuild);
    }
    for (const char* kept : {"shareinfo_1.db", "other.xml", "shareinfo_.txt", "sub/shareinfo_9.xml", "shareinfo_dir.xml"})
        EXPECT_TRUE(velko::testing::Exists(m_Account / kept)) << kept;
    EXPECT_EQ(velko::testing::ReadFile(outside / "shareinfo_target.xml"), "keep");
}

TEST_F(DebugTab, ResetRestoresEveryValueThenSwitchesTheTabOff) {
    client::zmrAgentSettings settings(m_Account.Path());
    settings.load();
    // Three values away from their defaults give the bits of the reset: 0x4 for the trace level,
    // 0x400 for the upload limit and 0x1 for outbound traffic, together 0x405.
    settings.setTraceLevel(6);
    settings.setIntegerValue("max_bandwidth_upload", 10);
    settings.setBoolValue("outbound_traffic", true);
    settings.setDebugTabEnabled(true);
    ASSERT_TRUE(settings.store());
    CDebugTabModel model = Model();
    ASSERT_TRUE(model.Refresh());
    model.OnAgentEvent("start_logging", {{"log", "line"}});
    EXPECT_EQ(model.ResetAll(), 0x405u);
    EXPECT_EQ(model.Values(), SDebugValues{});
    EXPECT_EQ(model.TrafficLine(), "");
    // The order matters: the values are announced first and the switched-off tab second, with a
    // bit of its own, 0x4000, that is not part of the returned bits.
    EXPECT_EQ(m_Notifier.settings, (std::vector<std::pair<std::string, unsigned>>{{"1", 0x405}, {"1", 0x4000}}));
    client::zmrAgentSettings after(m_Account.Path());
    after.load();
    EXPECT_FALSE(after.debugTabEnabled());
    EXPECT_EQ(after.traceLevel(), 3);
}

TEST_F(DebugTab, OpeningTheLogSaysWhenThereIsNone) {
    CTempFolder state;
    CDebugTabModel missing({m_Account.Path(), "1", "", state / "BrimoQuillfen.log"}, m_Notifier, m_Host);
    missing.OpenLog();
    EXPECT_EQ(m_Host.alerts, std::vector<std::string>{CDebugTabModel::kNoLogText});
    EXPECT_TRUE(m_Host.opened.empty());
    state.Write("BrimoQuillfen.log", "log\n");
    // The file exists now, so the model asks the host to open it. An alert may follow only once
    // the host answers, and only when that answer is false.
    for (bool opened : {true, false}) {
        m_Host.alerts.clear();
        missing.OpenLog();
        ASSERT_TRUE(m_Host.pending);
        EXPECT_EQ(m_Host.opened.back(), state / "BrimoQuillfen.log");
        m_Host.pending(opened);
        EXPECT_EQ(m_Host.alerts.size(), opened ? 0u : 1u);
    }
}

TEST_F(DebugTab, TableServerNamesAndRefreshOnHints) {
    client::zmrUpdateSettings update;
    update.setWebServerName("web.example.test");
    ASSERT_TRUE(update.storeToSpecificPath(m_Account / "server_info.plist"));
    CDebugTabModel model = Model();
    ASSERT_TRUE(model.Refresh());
    EXPECT_EQ(model.ClientServerName(), "agent.example.test");
    // The stored name is bare; the model answers it with the https scheme in front, and the update
    // address is built on the same server.
    EXPECT_EQ(model.WebServerName(), "https://web.example.test");
    EXPECT_EQ(model.UpdateUrl(), "https://web.example.test/update/rqn/macver-rqn-41.xml");
    std::vector<std::string> keys;
    for (const auto& [key, value] : model.ClientInfo()) keys.push_back(key);
    EXPECT_NE(std::find(keys.begin(), keys.end(), "rcid"), keys.end());
    // Another program changes the trace level; a hint for another agent is not ours.
    client::zmrAgentSettings settings(m_Account.Path());
    settings.load();
    settings.setTraceLevel(5);
    ASSERT_TRUE(settings.store());
    // This hint contains the bit 0x4000, which makes the model reload when it arrives for agent 1
    // below. The value staying at 3 is therefore due to the agent id alone.
    model.OnSettingsChanged("2", 0x4001);
    EXPECT_EQ(model.Values().traceLevel, 3);
    model.OnSettingsChanged("1", 0x4000);
    EXPECT_EQ(model.Values().traceLevel, 5);
    // A missing file leaves the values as they are.
    CTempFolder none;
    CDebugTabModel empty({none.Path(), "1", "", ""}, m_Notifier, m_Host);
    EXPECT_FALSE(empty.Refresh());
    // A failed Refresh must not leave a new file behind either.
    EXPECT_FALSE(velko::testing::Exists(none / "user_info.plist"));
}

// Over a bus of the test's own, another process sees one notification with the combined hint
// for each save that changed something.
TEST(DebugTabBus, OneNotificationPerSaveReachesAnotherProcess) {
    if (!testing::UsePrivateSessionBus()) GTEST_SKIP() << "no dbus-daemon for a private bus";
    constexpr double kLimit = 10;
    CTempFolder account;
    client::zmrAgentSettings fresh(account.Path());
    fresh.setRcid("rc-1");
    ASSERT_TRUE(fresh.store());
    velko::testing::CChildProcess peer;
    ASSERT_TRUE(peer.Start({VELKO_NOTIFY_PEER, "observe", "3", "1"}));
    // Waiting for the child's "ready" is essential: a notification sent before it listens would be
    // lost and the comparison at the end would fail.
    ASSERT_TRUE(peer.ReadUntilContains("ready\n", kLimit)) << peer.Output();
    CBusAgentNotifier notifier;
    CRecordingHost host;
    CDebugTabModel model({account.Path(), "1", account / "server_info.plist", ""}, notifier, host);
    ASSERT_TRUE(model.Refresh());
    SDebugValues shown = model.Values();
    shown.maxBandwidthDownload = 100;
    EXPECT_EQ(model.Save(shown), 0x400u);
    // The repeated Save must send nothing; a notification from it would show up as an extra line
    // between 0x400 and 0x5.
    EXPECT_EQ(model.Save(shown), 0u);
    shown.traceLevel = 1;
    shown.printingEnabled = false;
    EXPECT_EQ(model.Save(shown), 0x5u);
    NotifyAgentSettingsChanged("1", 0x7777);  // the sentinel: nothing else came before it
    ASSERT_TRUE(peer.ReadUntilContains("hint=0x7777", kLimit)) << peer.Output();
    // The output is compared only after the child has exited, when no more lines can be added to
    // it.
    EXPECT_EQ(peer.WaitExit(kLimit), 0);
    const std::string out = peer.Output();
    // The 6 is the length of "ready" with its line break, so the comparison starts at the first
    // notification. Finding it cannot fail here, as the wait above already saw it.
    EXPECT_EQ(out.substr(out.find("ready\n") + 6),
              "settings agent=1 hint=0x400\nsettings agent=1 hint=0x5\nsettings agent=1 hint=0x7777\n");
}

}  // namespace
}  // namespace velko::prefpane
