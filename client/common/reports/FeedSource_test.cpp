/*
 * Tests the update feed's source against an emulator over loopback HTTPS, local files and a silent
 * socket. The first test joins the source to the updater through a counting wrapper, whose count
 * tells when a check has ended even if nothing was announced. Network traffic runs in real time
 * while PumpUntil turns the loop, whereas check intervals and the time-out pass by moving a
 * virtual clock and telling the loop with ClockChanged. The remaining tests call Fetch directly
 * and look at its single answer.
 */
#include "client/common/reports/FeedSource.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "client/common/reports/ReportsTestSupport.h"
#include "platform/clock/Clock.h"
#include "tests/support/Emulator.h"
#include "tests/support/TempFolder.h"

namespace velko::reports {
namespace {

// Counts the answers the real source gives.
class CCountingSource : public IFeedSource {
public:
    explicit CCountingSource(IFeedSource& inner) : m_Inner(inner) {}
    void Fetch(const std::string& url, std::function<void(CResult<std::string>)> done) override {
        m_Inner.Fetch(url, [this, done](CResult<std::string> result) {
            ++answers;
            // The error text is copied before the result is moved on to the caller.
            if (!result) errors.push_back(result.Error().Text());
            done(std::move(result));
        });
    }
    int answers = 0;
    std::vector<std::string> errors;

private:
    IFeedSource& m_Inner;
};

// Takes the port from the emulator's state file, or gives 0 when the key is missing, which the
// caller can test for.
int WebApiPort(const velko::testing::CEmulator& emulator) {
    const std::string state = velko::testing::ReadFile(emulator.Dir() + "/state.json");
    const size_t at = state.find("\"web_api_port\":");
    // The searched key with its quotes and colon is 15 characters long, so atoi starts right at
    // the number, skipping any spaces.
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
    // The emulator's own certificate serves as the CA file, as the system's authorities do not
    // know it.
    CWebFeedSource curl(loop, emulator.cert);
    CCountingSource source(curl);
    std::vector<std::pair<std::string, std::string>> announced;
    SUpdaterSetup setup;
    setup.updateServer = "127.0.0.1:" + std::to_string(port);
    setup.rcid = "rc-1";
    setup.announce = [&](const std::string& v, const std::string& link) { announced.emplace_back(v, link); };
    CUpdater updater(loop, source, setup);

    updater.Start();
    ASSERT_TRUE(testing::PumpUntil(loop, [&] { return source.answers == 1; }));
    // The message is evaluated only when the check fails, that is when errors[0] exists.
    EXPECT_TRUE(source.errors.empty()) << source.errors[0];
    // The feed still offers the running version at this point.
    EXPECT_TRUE(announced.empty());

    const std::string scripted = emulator.Control("{\"op\": \"update_feed\", \"version\": \"8.5.0.0\"}");
    ASSERT_NE(scripted.find("true"), std::string::npos) << scripted;
    // Moves the clock by one whole interval, which makes the next check due; ClockChanged lets the
    // loop notice.
    clock.Advance(kUpdateCheckInterval);
    loop.ClockChanged();
    ASSERT_TRUE(testing::PumpUntil(loop, [&] { return source.answers == 2; }));
    ASSERT_EQ(announced.size(), 1u);
    EXPECT_EQ(announced[0].first, "8.5.0.0");
    // The space in the package's file name must be escaped as %20 in the announced link.
    EXPECT_EQ(announced[0].second, "https://127.0.0.1:" + std::to_string(port) + "/downloads/Quillfen%208.5.0.0.deb");

    clock.Advance(kUpdateCheckInterval);
    loop.ClockChanged();
    ASSERT_TRUE(testing::PumpUntil(loop, [&] { return source.answers == 3; }));
    // The count of answers has gone up but the announcements have not: the same version is not
    // offered twice.
    EXPECT_EQ(announced.size(), 1u);
    EXPECT_TRUE(source.errors.empty());
    EXPECT_NE(emulator.Events().find("/update/rqn/macver-rqn-41.xml"), std::string::npos);
}

TEST(FeedSource, PlainHttpAndUntrustedCertificatesAreRefused) {
    velko::testing::CEmulator emulator;
    ASSERT_TRUE(emulator.Start({"--web-api"})) << emulator.Log();
    const int port = WebApiPort(emulator);
    platform::CEventLoop loop;
    // Each row must fail for its own reason: the first and third by their scheme, before any
    // connection; the second because the certificate is not trusted; the last by its status,
    // outside 200 to 299, although the certificate is accepted.
    struct {
        std::string url;
        std::string caFile;
    } cases[] = {
        {"http://127.0.0.1:" + std::to_string(port) + "/update/rqn/macver-rqn-41.xml", emulator.cert},
        {"https://127.0.0.1:" + std::to_string(port) + "/update/rqn/macver-rqn-41.xml", ""},  // system CAs only
        {"ftp://127.0.0.1:" + std::to_string(port) + "/x", emulator.cert},
        {"https://127.0.0.1:" + std::to_string(port) + "/no/such/feed.xml", emulator.cert},  // 404
    };
    for (const auto& c : cases) {
        // A new source for each row, since the CA file is set only at construction.
        CWebFeedSource source(loop, c.caFile);
        std::optional<CResult<std::string>> answer;
        source.Fetch(c.url, [&](CResult<std::string> r) { answer = std::move(r); });
        ASSERT_TRUE(testing::PumpUntil(loop, [&] { return answer.has_value(); })) << c.url;
        EXPECT_FALSE(*answer) << c.url;
    }
}

// The local upgrade test's feed file: read whole up to the cap, refused one byte past it.
TEST(FeedSource, LocalFeedFileIsCapped) {
    velko::testing::CTempFolder folder;
    platform::CEventLoop loop;
    CWebFeedSource source(loop);
    // An empty file is a valid answer here; the cap itself, 1048576 bytes, passes and 1048577
    // fails.
    struct {
        size_t size;
        bool ok;
    } cases[] = {{0, true}, {CWebFeedSource::kMaxFeedSize, true}, {CWebFeedSource::kMaxFeedSize + 1, false}};
    for (const auto& c : cases) {
        const std::string path = folder.Path() + "/feed-" + std::to_string(c.size) + ".xml";
        velko::testing::WriteFile(path, std::string(c.size, 'f'));
        std::optional<CResult<std::string>> answer;
        source.Fetch("file://" + path, [&](CResult<std::string> r) { answer = std::move(r); });
        ASSERT_TRUE(testing::PumpUntil(loop, [&] { return answer.has_value(); })) << c.size;
        ASSERT_EQ(bool(*answer), c.ok) << c.size;
        if (c.ok) {
            EXPECT_EQ((*answer)->size(), c.size);
        }
    }
    std::optional<CResult<std::string>> missing;
    source.Fetch("file://" + folder.Path() + "/none.xml", [&](CResult<std::string> r) { missing = std::move(r); });
    // Checked without pumping the loop, because a file is read and answered before Fetch returns.
    ASSERT_TRUE(missing.has_value());
    EXPECT_FALSE(*missing);
}

// A server that takes the connection and never answers: the fetch is given up after its time-out
// on the loop's clock, once, and the source takes the next fetch.
TEST(FeedSource, SilentServerTimesOutOnTheLoopClock) {
    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    // The port is left at 0, so the system picks a free one, and getsockname then tells which.
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // The system completes TCP connections for a listening socket without accept being called. The
    // client therefore connects, but its TLS handshake gets no reply.
    ASSERT_EQ(listen(listener, 4), 0);
    ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
    const std::string url = "https://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/feed.xml";

    platform::CVirtualClock clock;
    platform::CEventLoop loop(&clock);
    CWebFeedSource source(loop);
    int answers = 0;
    std::string error;
    source.Fetch(url, [&](CResult<std::string> r) {
        ++answers;
        if (!r) error = r.Error().Text();
    });
    // The condition is never true, so this just turns the loop for 0.3 s of real time.
    testing::PumpUntil(loop, [] { return false; }, 0.3);  // the connection is made meanwhile
    EXPECT_EQ(answers, 0);
    // 119 s in total, one second short of the limit; the next step makes it exactly 120.
    clock.Advance(CWebFeedSource::kFetchTimeout - 1);
    loop.ClockChanged();
    testing::PumpUntil(loop, [] { return false; }, 0.1);
    EXPECT_EQ(answers, 0);
    clock.Advance(1);
    loop.ClockChanged();
    ASSERT_TRUE(testing::PumpUntil(loop, [&] { return answers > 0; }));
    EXPECT_EQ(answers, 1);
    EXPECT_NE(error.find("no answer within 120 s"), std::string::npos) << error;
    std::optional<CResult<std::string>> next;
    // A source still busy would refuse within the call, so an empty `next` shows that the time-out
    // freed it. This fetch is still open when the test ends; the source's destructor drops the
    // callback without calling it, so the reference to `next` is not used.
    source.Fetch(url, [&](CResult<std::string> r) { next = std::move(r); });
    EXPECT_FALSE(next.has_value());  // started, not refused as overlapping
    close(listener);
}

}  // namespace
}  // namespace velko::reports
