/*
 * Each test plays several program runs against one home folder and one virtual clock. A run builds
 * a fresh account list and controller, feeds it notifications by direct calls and returns the
 * warnings shown, so only the files on disk link one run to the next. The last test instead
 * attaches a controller and sends the same notifications over a private session bus.
 */
#include "client/statusapp/Checkings.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include "client/common/agents/AgentEventDispatcher.h"
#include "client/common/testing/ClientTestHome.h"
#include "common/config/ConfigStore.h"
#include "common/os/Files.h"
#include "platform/clock/Clock.h"
#include "common/system/testing/PrivateBus.h"
#include "platform/runloop/EventLoop.h"

namespace velko::client {
namespace {

using testing::CClientTestHome;

// Two of these make 172800 seconds, exactly kBackupSuspendedReminderSeconds, so the tests can
// probe both sides of the limit.
constexpr long kDay = 86400;

class RecordedAlerts : public ICheckingAlerts {
public:
    void ShowWarning(const std::string& text) override { texts.push_back(text); }
    std::vector<std::string> texts;
};

// One run of the tray application after the other, on one virtual wall clock.
class Checkings : public ::testing::Test {
protected:
    // The folders must both exist and be selected: the check walks the selected paths and looks
    // for each on disk. Policy 0 is the value that lets it run.
    void SetUp() override {
        m_Documents = m_Home.Home() + "/Documents";
        m_Music = m_Home.Home() + "/Music";
        m_Photos = m_Home.Home() + "/Photos";
        for (const std::string& folder : {m_Documents, m_Music, m_Photos}) ASSERT_TRUE(CreateFolder(folder, false));
        zmr_StorageSettings selection(m_Home.Config());
        selection.updateWithPolicyPaths({m_Documents, m_Music, m_Photos});
        ASSERT_TRUE(selection.store());
        SetPolicy(0);
    }
    void SetPolicy(int policy) {
        m_Home.Write(".config/com.brimo.zmr/user_info.plist",
                     "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>policy_backup</key><integer>" +
                         std::to_string(policy) + "</integer></dict></plist>");
    }
    // Same conversion as the controller's, so saved timestamps can be compared for equality.
    long UnixNow() { return static_cast<long>(m_Clock.AbsoluteNow() + platform::kAbsoluteTimeIntervalSince1970); }

    // A run: the agent logs in (or not), then the first settings notification arrives.
    std::vector<std::string> Run(bool loggedIn = true) {
        // Nothing in memory survives from an earlier call; what was already told has to come from
        // the file.
        AccountList accounts(false, false);
        RecordedAlerts alerts;
        CheckingController checks(accounts, alerts, &m_Clock);
        // The 1 serves only as a status that differs from kConnectionStatusLoggedIn.
        checks.notifyConnectionStatus(loggedIn ? kConnectionStatusLoggedIn : 1, 0, std::string("1"));
        checks.notifyAgentSettings(0x1, "1");
        // By now the first settings notification has used up the run's checks. With loggedIn
        // false, this shows that a later log-in does not bring them back.
        checks.notifyConnectionStatus(kConnectionStatusLoggedIn, 0, std::string("1"));
        checks.notifyAgentSettings(0x1, "1");  // only the first one counts
        return alerts.texts;
    }
    // Reports the state in a run of its own. The account is recorded before the event, so the
    // change goes straight to the file and not through the pending fields.
    void Limit(bool limited) {
        AccountList accounts(false, false);
        RecordedAlerts alerts;
        CheckingController checks(accounts, alerts, &m_Clock);
        checks.notifyAgentSettings(0x1, "1");  // not logged in: records the account, no checks
        NotificationDictionary info;
        info.SetString("limit-backup", limited ? "1" : "0");
        checks.handleRoutingNetworkAdapter(info);
        EXPECT_TRUE(alerts.texts.empty());
    }
    // Reads the file and not the controller, so tests see what was really saved. A missing file
    // and a missing key both give nullopt.
    std::optional<int64_t> Timestamp() {
        plist_t dict = LoadPropertiesFromFile(m_Home.Config() + "/checkings.plist");
        std::optional<int64_t> value;
        if (plist_t item = dict ? plist_dict_get_item(dict, "backup-suspended-timestamp") : nullptr) {
            uint64_t v = 0;
            plist_get_uint_val(item, &v);
            value = static_cast<int64_t>(v);
        }
        // The item belongs to the dictionary, so its value is copied out before this frees both.
        if (dict) plist_free(dict);
        return value;
    }

    CClientTestHome m_Home;
    platform::CVirtualClock m_Clock{1000.0, 800000000.0};
    std::string m_Documents, m_Music, m_Photos;
};

TEST_F(Checkings, TwoMissingFoldersShowOneAlertOnceAndANewOneIsToldAlone) {
    EXPECT_TRUE(Run().empty());
    // The first run saw all three folders, so both losses are new and share one message.
    ASSERT_EQ(rmdir(m_Documents.c_str()), 0);
    ASSERT_EQ(rmdir(m_Music.c_str()), 0);
    std::vector<std::string> alerts = Run();
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_EQ(alerts[0], "At login, we found these backup items missing from your machine:\n\n\t" + m_Documents +
                             "\n\t" + m_Music + "\n");
    // The missing set equals the saved one, so there is nothing new to tell.
    EXPECT_TRUE(Run().empty());  // the next start

    ASSERT_EQ(rmdir(m_Photos.c_str()), 0);
    alerts = Run();
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_EQ(alerts[0], "At login, we found these backup items missing from your machine:\n\n\t" + m_Photos + "\n");

    // A folder that comes back leaves the list, and is told again when it goes again.
    ASSERT_TRUE(CreateFolder(m_Music, false));
    // This run is needed for its side effect: it saves the list without Music. Without it Music
    // would still count as told, and the next loss would stay silent.
    EXPECT_TRUE(Run().empty());
    ASSERT_EQ(rmdir(m_Music.c_str()), 0);
    alerts = Run();
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_NE(alerts[0].find("\t" + m_Music + "\n"), std::string::npos);
    // Documents is still missing but already in the saved list, so the text leaves it out.
    EXPECT_EQ(alerts[0].find(m_Documents), std::string::npos);
}

// Documents is gone throughout. The two skipped runs must also not save it as told, or the last
// run would have nothing to report.
TEST_F(Checkings, NoChecksUnderABackupPolicyOrWhenNoAgentIsLoggedIn) {
    ASSERT_EQ(rmdir(m_Documents.c_str()), 0);
    SetPolicy(1);
    EXPECT_TRUE(Run().empty());
    SetPolicy(0);
    EXPECT_TRUE(Run(false).empty());  // later notifications of the run do not check either
    EXPECT_EQ(Run().size(), 1u);
}

TEST_F(Checkings, ALimitedBackupRemindsOnceThenTwoDaysLater) {
    Limit(true);
    const long since = UnixNow();
    EXPECT_EQ(Timestamp(), std::optional<int64_t>(since));
    // A new run reports the same state; the timestamp in the file must not move.
    Limit(true);  // still limited: the period goes on
    EXPECT_EQ(Timestamp(), std::optional<int64_t>(since));

    // Three days are 259200 seconds, over the limit of 172800.
    m_Clock.JumpWallClock(3 * kDay);
    std::vector<std::string> alerts = Run();
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_EQ(alerts[0], "Your backup has been suspended or unused for 2 days.\n\nYou can fix this by changing the "
                         "connection settings for the current network connection.");
    // The reminder itself moved the timestamp to now, which is why the run after it is quiet.
    EXPECT_EQ(Timestamp(), std::optional<int64_t>(UnixNow()));
    EXPECT_TRUE(Run().empty());

    // Counted from the last reminder: 86400 is quiet, 172800 is quiet because the limit must be
    // exceeded, and 172801 warns and restarts the count. Then 172800 is quiet again and one more
    // second warns.
    struct Step {
        long advance;
        size_t alerts;
    } steps[] = {{kDay, 0}, {kDay, 0}, {1, 1}, {2 * kDay, 0}, {1, 1}};
    for (const Step& step : steps) {
        m_Clock.JumpWallClock(static_cast<double>(step.advance));
        EXPECT_EQ(Run().size(), step.alerts) << "after " << step.advance;
    }
}

TEST_F(Checkings, AnUnlimitedConnectionEndsThePeriodAndALaterLimitStartsANewOne) {
    Limit(true);
    m_Clock.JumpWallClock(3 * kDay);
    // The timestamp goes before any run checks it, so the three days that passed are never
    // reported.
    Limit(false);
    EXPECT_EQ(Timestamp(), std::nullopt);
    EXPECT_TRUE(Run().empty());
    Limit(true);
    m_Clock.JumpWallClock(kDay);
    EXPECT_TRUE(Run().empty());
    // Together with the day before, this makes 172801 seconds since the second limit began.
    m_Clock.JumpWallClock(kDay + 1);
    EXPECT_EQ(Run().size(), 1u);
}

// In the first case the file's start, three days back, must win over the pending one, which is
// now: otherwise the difference would be 0 and no warning would come. That warning resets the
// timestamp, and the second case then removes it.
TEST_F(Checkings, ALimitReportedBeforeTheAccountIsKnownContinuesTheFilesPeriod) {
    Limit(true);
    m_Clock.JumpWallClock(3 * kDay);
    struct Case {
        bool limited;
        size_t alerts;
    } cases[] = {{true, 1}, {false, 0}};
    for (const Case& c : cases) {
        AccountList accounts(false, false);
        RecordedAlerts alerts;
        CheckingController checks(accounts, alerts, &m_Clock);
        NotificationDictionary info;
        info.SetString("limit-backup", c.limited ? "1" : "0");
        checks.handleRoutingNetworkAdapter(info);  // no account yet
        checks.notifyConnectionStatus(kConnectionStatusLoggedIn, 0, std::string("1"));
        checks.notifyAgentSettings(0x1, "1");
        EXPECT_EQ(alerts.texts.size(), c.alerts) << c.limited;
    }
    EXPECT_EQ(Timestamp(), std::nullopt);
}

bool PrivateBus() { return velko::testing::UsePrivateSessionBus(); }

// As the program runs: the connection status, the settings notification and the
// "routing_network_adapter" event arrive over the session bus.
TEST_F(Checkings, AttachedControllerChecksOnTheBusNotificationsAndKeepsTheLimitation) {
    if (!PrivateBus()) GTEST_SKIP() << "no dbus-daemon for a private bus";
    platform::CEventLoop* loop = platform::CEventLoop::Current();
    ASSERT_TRUE(AttachNotificationsToLoop(*loop));
    ASSERT_EQ(rmdir(m_Music.c_str()), 0);

    CAgentEventDispatcher dispatcher;
    dispatcher.ObserveAgentEvents();
    AccountList accounts(false, true);
    RecordedAlerts alerts;
    // Shared ownership is required, since attach hands the account list a weak pointer to the
    // controller.
    auto checks = std::make_shared<CheckingController>(accounts, alerts, &m_Clock);
    checks->attach(dispatcher);
    // Runs the loop until the condition holds or 30 seconds have passed. The final call of done
    // turns a timeout into a failed assertion instead of a hang.
    auto runUntil = [&](const std::function<bool()>& done) {
        const double deadline = loop->Now() + 30;
        while (!done() && loop->Now() < deadline) loop->RunInMode(0.05, true);
        return done();
    };

    // Sent before the settings notification, because the checks use the status stored at that
    // moment.
    NotifyConnectionStatusChanged(std::string("1"), kConnectionStatusLoggedIn, 0);
    NotifyAgentSettingsChanged(std::string("1"), 0x1);
    ASSERT_TRUE(runUntil([&] { return checks->checksDone(); }));
    ASSERT_EQ(alerts.texts.size(), 1u);
    EXPECT_NE(alerts.texts[0].find("\t" + m_Music + "\n"), std::string::npos);

    NotifyAgentEvent("1", "routing_network_adapter", {"limit-backup", "1"});
    ASSERT_TRUE(runUntil([&] { return Timestamp().has_value(); }));
    EXPECT_EQ(Timestamp(), std::optional<int64_t>(UnixNow()));

    // Detached: nothing reaches the controller any more.
    checks->detach();
    NotifyAgentEvent("1", "routing_network_adapter", {"limit-backup", "0"});
    NotifyAgentSettingsChanged(std::string("1"), 0x7777);
    // That nothing arrives cannot be waited for directly. The watcher waits for the settings
    // notification sent after the event, and 0x7777 tells it from the earlier 0x1. Once it is
    // seen, the event before it has had its turn.
    bool sentinel = false;
    struct SSentinel : IAccountListClient {
        bool* seen;
        void notifyAgentSettings(unsigned hint, const std::string&) override { *seen |= hint == 0x7777; }
    };
    auto watcher = std::make_shared<SSentinel>();
    watcher->seen = &sentinel;
    accounts.addClient(watcher);
    ASSERT_TRUE(runUntil([&] { return sentinel; }));
    // Had the event reached the controller, its "0" would have removed the timestamp.
    EXPECT_EQ(Timestamp(), std::optional<int64_t>(UnixNow()));
}

}  // namespace
}  // namespace velko::client
