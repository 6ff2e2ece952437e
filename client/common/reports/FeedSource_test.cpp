#include "client/common/reports/FeedSource.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client/common/reports/ReportsTestSupport.h"
#include "platform/clock/Clock.h"
#include "tests/support/Emulator.h"

namespace velko::reports {
namespace {

// Counts the answers the real source gives.
class CCountingSource : public IFeedSource {
public:
    explicit CCountingSource(IFeedSource& inner) : m_Inner(inner) {}
    void Fetch(const std::string& url, std::function<void(CResult<std::string>)> done) override {
        m_Inner.Fetch(url, [this, done](CResult<std::string> result) {
            ++answers;
            if (!result) errors.push_back(result.Error().Text());
            done(std::move(result));
        });
    }
    int answers = 0;
    std::vector<std::string> errors;

private:
    IFeedSource& m_Inner;
};

int WebApiPort(const velko::testing::CEmulator& emulator) {
    const std::string state = velko::testing::ReadFile(emulator.Dir() + "/state.json");
    const size_t at = state.find("\"web_api_port\":");
    return at == std::string::npos ? 0 : std::atoi(state.c_str() + at + 15);
}

// The real road over loopback HTTPS: the emulator's update feed offers this version (nothing is
// announced), then a newer one (announced once, with its page on the update server), and the
// same newer one again (nothing more).
TEST(FeedSource, EmulatorFeedAnnouncesANewerVersionOnce) {
    velko::testing::CEmulator emulator;
    ASSERT_TRUE(emulator.Start({"--web-api", "--session"})) << emulator.Log();  // the session brings control
    const int port = WebApiPort(emulator);
    ASSERT_GT(port, 0);
    platform::CVirtualClock clock;
    platform::CEventLoop loop(&clock);
    CCurlFeedSource curl(loop, emulator.cert);
    CCountingSource source(curl);
    std::vector<std::pair<std::string, std::string>> announced;
    SUpdaterSetup setup;
    setup.updateServer = "127.0.0.1:" + std::to_string(port);
    setup.rcid = "rc-1";
    setup.announce = [&](const std::string& v, const std::string& link) { announced.emplace_back(v, link); };
    CUpdater updater(loop, source, setup);

    updater.Start();
    ASSERT_TRUE(testing::PumpUntil(loop, [&] { return source.answers == 1; }));
    EXPECT_TRUE(source.errors.empty()) << source.errors[0];
    EXPECT_TRUE(announced.empty());

    const std::string scripted = emulator.Control("{\"op\": \"update_feed\", \"version\": \"8.5.0.0\"}");
    ASSERT_NE(scripted.find("true"), std::string::npos) << scripted;
    clock.Advance(kUpdateCheckInterval);
    loop.ClockChanged();
    ASSERT_TRUE(testing::PumpUntil(loop, [&] { return source.answers == 2; }));
    ASSERT_EQ(announced.size(), 1u);
    EXPECT_EQ(announced[0].first, "8.5.0.0");
    EXPECT_EQ(announced[0].second, "https://127.0.0.1:" + std::to_string(port) + "/downloads/Quillfen%208.5.0.0.deb");

    clock.Advance(kUpdateCheckInterval);
    loop.ClockChanged();
    ASSERT_TRUE(testing::PumpUntil(loop, [&] { return source.answers == 3; }));
    EXPECT_EQ(announced.size(), 1u);
    EXPECT_TRUE(source.errors.empty());
    EXPECT_NE(emulator.Events().find("/update/rqn/macver-rqn-41.xml"), std::string::npos);
}

TEST(FeedSource, PlainHttpAndUntrustedCertificatesAreRefused) {
    velko::testing::CEmulator emulator;
    ASSERT_TRUE(emulator.Start({"--web-api"})) << emulator.Log();
    const int port = WebApiPort(emulator);
    platform::CEventLoop loop;
    struct {
        std::string url;
        std::string caFile;
    } cases[] = {
        {"http://127.0.0.1:" + std::to_string(port) + "/update/rqn/macver-rqn-41.xml", emulator.cert},
        {"https://127.0.0.1:" + std::to_string(port) + "/update/rqn/macver-rqn-41.xml", ""},  // system CAs only
        {"ftp://127.0.0.1:" + std::to_string(port) + "/x", emulator.cert},
    };
    for (const auto& c : cases) {
        CCurlFeedSource source(loop, c.caFile);
        std::optional<CResult<std::string>> answer;
        source.Fetch(c.url, [&](CResult<std::string> r) { answer = std::move(r); });
        ASSERT_TRUE(testing::PumpUntil(loop, [&] { return answer.has_value(); })) << c.url;
        EXPECT_FALSE(*answer) << c.url;
    }
}

}  // namespace
}  // namespace velko::reports
