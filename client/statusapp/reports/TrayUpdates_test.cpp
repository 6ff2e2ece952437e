// The tray's update notices over the emulator's feed, on a virtual clock for the hourly check.
#include "client/statusapp/reports/TrayUpdates.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>
#include <string>
#include <vector>

#include "client/common/agents/LoginItems.h"
#include "client/common/reports/FeedSource.h"
#include "client/common/reports/ReportsTestSupport.h"
#include "platform/clock/Clock.h"
#include "tests/support/Emulator.h"
#include "tests/support/TempFolder.h"

namespace velko::statusapp {
namespace {

using reports::testing::PumpUntil;

// Reads the port from the emulator's state file by plain text search. A missing key gives 0, which
// SetUp rejects.
int WebApiPort(const velko::testing::CEmulator& emulator) {
    const std::string state = velko::testing::ReadFile(emulator.Dir() + "/state.json");
    const size_t at = state.find("\"web_api_port\":");
    // 15 is the length of the searched key with its quotes and colon; atoi skips blanks after it,
    // so "web_api_port": 8443 gives 8443.
    return at == std::string::npos ? 0 : std::atoi(state.c_str() + at + 15);
}

// Counts the feed's answers on their way to the updater.
class CCountingSource : public reports::IFeedSource {
public:
    explicit CCountingSource(std::unique_ptr<reports::IFeedSource> inner) : m_Inner(std::move(inner)) {}
    void Fetch(const std::string& url, std::function<void(CResult<std::string>)> done) override {
        m_Inner->Fetch(url, [this, done](CResult<std::string> result) {
            // Counted before done runs, but within the same callback: once a wait between loop
            // passes sees the new count, the updater has had its answer too.
            ++*answers;
            if (!result) errors->push_back(result.Error().Text());
            done(std::move(result));
        });
    }
    // Shared, because the source is moved into CTrayUpdates while the fixture goes on reading the
    // count and the errors.
    std::shared_ptr<int> answers = std::make_shared<int>(0);
    std::shared_ptr<std::vector<std::string>> errors = std::make_shared<std::vector<std::string>>();

private:
    std::unique_ptr<reports::IFeedSource> m_Inner;
};

// Pairs a real HTTPS exchange with the emulator and a virtual clock: hours pass by advancing the
// clock, while answers still arrive in real time and have to be pumped for.
class TrayUpdatesTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_Emulator.Start({"--web-api", "--session"})) << m_Emulator.Log();
        m_Port = WebApiPort(m_Emulator);
        ASSERT_GT(m_Port, 0);
    }

    std::unique_ptr<CTrayUpdates> Make(bool silentUpgradeAllowed) {
        STrayUpdatesSetup setup;
        setup.updateServer = "127.0.0.1:" + std::to_string(m_Port);
        // The space shows that the id is escaped in the feed address, where it appears as rc%201.
        setup.rcid = "rc 1";
        setup.silentUpgradeAllowed = silentUpgradeAllowed;
        setup.show = [this](const SPopup& popup) { m_Shown.push_back(popup); };
        auto source = std::make_unique<CCountingSource>(std::make_unique<reports::CWebFeedSource>(m_Loop, m_Emulator.cert));
        // Both pointers are copied before source is moved away below.
        m_Answers = source->answers;
        m_Errors = source->errors;
        return std::make_unique<CTrayUpdates>(m_Loop, std::move(setup), std::move(source));
    }

    // The argument is the total number of answers expected since Make, not the number added by
    // this hour.
    void NextHour(int answers) {
        m_Clock.Advance(reports::kUpdateCheckInterval);
        m_Loop.ClockChanged();
        // A failed ASSERT leaves this helper, not the test that called it.
        ASSERT_TRUE(PumpUntil(m_Loop, [&] { return *m_Answers == answers; }));
    }

    void ScriptVersion(const std::string& version) {
        // The version is pasted into the JSON unescaped, so it must hold no quotes or backslashes.
        const std::string answer = m_Emulator.Control("{\"op\": \"update_feed\", \"version\": \"" + version + "\"}");
        ASSERT_NE(answer.find("true"), std::string::npos) << answer;
    }

    velko::testing::CEmulator m_Emulator;
    int m_Port = 0;
    // The loop keeps the clock's address, so the clock is declared first and destroyed after it.
    platform::CVirtualClock m_Clock;
    platform::CEventLoop m_Loop{&m_Clock};
    std::vector<SPopup> m_Shown;
    std::shared_ptr<int> m_Answers;
    std::shared_ptr<std::vector<std::string>> m_Errors;
};

// At start the feed offers this version: nothing. An hour later a newer one: one notice with the
// download page on the update server. The hours after: the same version, no second notice; an
// even newer one gets its own.
TEST_F(TrayUpdatesTest, NewerVersionGetsOneNoticeWithTheDownloadPage) {
    auto updates = Make(false);
    EXPECT_EQ(updates->FeedUrl(), "https://127.0.0.1:" + std::to_string(m_Port) + "/update/rqn/macver-rqn-41.xml?rcid=rc%201");
    updates->Start();
    ASSERT_TRUE(PumpUntil(m_Loop, [&] { return *m_Answers == 1; }));
    EXPECT_TRUE(m_Shown.empty());

    ScriptVersion("8.5.0.0");
    m_Clock.Advance(reports::kUpdateCheckInterval - 1);
    m_Loop.ClockChanged();
    // The condition is never true, so the pump uses up its 0.2 limit and gives a check that came
    // too early the chance to be counted.
    PumpUntil(m_Loop, [] { return false; }, 0.2);
    EXPECT_EQ(*m_Answers, 1);  // not before the hour
    // With the step above, the clock now stands two intervals less one second past the start, so
    // one further check is expected, not two.
    NextHour(2);  // an hour and a second after the first check
    ASSERT_EQ(m_Shown.size(), 1u);
    EXPECT_EQ(m_Shown[0].text, "A new version (8.5.0.0) is available.");
    EXPECT_EQ(m_Shown[0].linkText, "Download page");
    EXPECT_EQ(m_Shown[0].link, "https://127.0.0.1:" + std::to_string(m_Port) + "/downloads/Quillfen%208.5.0.0.deb");
    EXPECT_EQ(m_Shown[0].timeout, 0);  // until dismissed

    // The third answer repeats 8.5.0.0. Found would show it again if called, so the single popup
    // means the updater did not announce it twice.
    NextHour(3);
    EXPECT_EQ(m_Shown.size(), 1u);
    ScriptVersion("8.6.1.0");
    NextHour(4);
    ASSERT_EQ(m_Shown.size(), 2u);
    EXPECT_EQ(m_Shown[1].text, "A new version (8.6.1.0) is available.");
    // The streamed text is evaluated only when the check fails, so front() is not called on an
    // empty list.
    EXPECT_TRUE(m_Errors->empty()) << m_Errors->front();
}

// With "auto_upgrade" the package manager's unattended runs upgrade: the find is logged, nobody
// is asked.
TEST_F(TrayUpdatesTest, SilentUpgradeAllowedLogsWithoutANotice) {
    reports::testing::CKeptLog log;
    // Set before Start, so the first check already finds the newer version and no clock step is
    // needed.
    ScriptVersion("9.0.0.0");
    auto updates = Make(true);
    updates->Start();
    ASSERT_TRUE(PumpUntil(m_Loop, [&] { return *m_Answers == 1; }));
    EXPECT_TRUE(m_Shown.empty());
    // An empty m_Shown would also result from a check that found nothing; the log lines prove that
    // the version was found and then deliberately left alone.
    EXPECT_EQ(log.Count("INFO: Updater found valid update"), 1u) << log.All();
    EXPECT_EQ(log.Count("9.0.0.0 is left to the package manager"), 1u) << log.All();
    EXPECT_EQ(log.Count("INFO: Checking for update at URL: https://127.0.0.1"), 1u) << log.All();
}

// Notice is static, so the popup's content is tested without a loop, a feed or the emulator.
TEST(TrayUpdatesNotice, NoButtonWithoutALink) {
    const SPopup withLink = CTrayUpdates::Notice("8.5", "https://updates.example/d.deb");
    EXPECT_EQ(withLink.link, "https://updates.example/d.deb");
    EXPECT_FALSE(withLink.linkText.empty());
    const SPopup plain = CTrayUpdates::Notice("8.5", "");
    EXPECT_EQ(plain.text, "A new version (8.5) is available.");
    EXPECT_TRUE(plain.linkText.empty());
    EXPECT_TRUE(plain.link.empty());
}

// The autostart entry: a stale one is rewritten, a current one left, a removed one stays removed.
TEST(TrayUpdatesAutostart, StaleEntryRewrittenMissingOneLeftAlone) {
    velko::testing::CTempFolder home;
    const char* previous = getenv("XDG_CONFIG_HOME");
    // Copied because setenv may invalidate the pointer from getenv. Afterwards previous serves
    // only as a flag, which lets the end of the test tell a variable that was unset from one that
    // was empty.
    const std::string saved = previous ? previous : "";
    setenv("XDG_CONFIG_HOME", (home.Path() + "/config").c_str(), 1);
    // Asked for after the variable is set, so that the path lies in the temporary folder and not
    // in the real user's configuration.
    const std::string path = client::CLoginItems::LoginItemPath();

    // With no entry present the call must report false and also create nothing.
    EXPECT_FALSE(RefreshAutostartEntry());
    EXPECT_FALSE(velko::testing::Exists(path));

    client::CLoginItems::AddToLoginItems();
    ASSERT_TRUE(velko::testing::Exists(path));
    // An entry just installed already equals the expected content, so there is nothing to rewrite.
    EXPECT_FALSE(RefreshAutostartEntry());

    ASSERT_TRUE(velko::testing::WriteFile(path, "[Desktop Entry]\nExec=old-program loginItem\n"));
    EXPECT_TRUE(RefreshAutostartEntry());
    EXPECT_EQ(velko::testing::ReadFile(path), client::CLoginItems::LoginItemContent());
    // The rewritten entry now counts as current, so a further start leaves it alone.
    EXPECT_FALSE(RefreshAutostartEntry());

    if (previous) setenv("XDG_CONFIG_HOME", saved.c_str(), 1);
    else unsetenv("XDG_CONFIG_HOME");
}

}  // namespace
}  // namespace velko::statusapp
