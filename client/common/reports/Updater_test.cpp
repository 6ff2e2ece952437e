/*
 * Checks version comparison, feed addresses, the updater's announcements and the rewriting of the
 * autostart entry. A fake source answers inside Fetch and a virtual clock drives the loop, so
 * results can be read right after a call and hours pass without waiting. The sample feed is built
 * so that a wrong choice of item or link shows up in the announcements.
 */
#include "client/common/reports/Updater.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client/common/reports/ReportsTestSupport.h"
#include "platform/clock/Clock.h"
#include "tests/support/TempFolder.h"

namespace velko::reports {
namespace {

// Serves one feed text for every URL, at once; counts the fetches.
class CFeed : public IFeedSource {
public:
    // Calls done before returning, which also exercises an answer that arrives while CheckNow is
    // still running. The address is recorded before the failure branch, so failed fetches count
    // too.
    void Fetch(const std::string& url, std::function<void(CResult<std::string>)> done) override {
        urls.push_back(url);
        if (failing) return done(SError{"GET " + url, "connection refused", 111});
        done(text);
    }
    std::string text;
    bool failing = false;
    std::vector<std::string> urls;
};

// The second item carries version 99.0, newer than anything tested: if the parser took any item
// but the first, the cases expecting no announcement would fail. The space in the default path
// tests the escaping.
std::string Appcast(const std::string& version, const std::string& url = "/downloads/Quillfen 9.0.dmg") {
    return "<?xml version=\"1.0\"?><rss version=\"2.0\" xmlns:sparkle=\"http://www.andymatuschak.org/xml-namespaces/sparkle\">"
           "<channel><title>Quillfen</title><item><title>Version " + version + "</title>"
           "<enclosure url=\"" + url + "\" sparkle:version=\"" + version + "\" length=\"1\" type=\"application/octet-stream\"/>"
           "</item><item><title>old</title><enclosure url=\"/old\" sparkle:version=\"99.0\"/></item></channel></rss>";
}

TEST(Updater, VersionsCompareByNumericParts) {
    struct {
        const char* a;
        const char* b;
        int expected;
    } cases[] = {{"8.4.2.3", "8.4.2.3", 0}, {"8.4.2.4", "8.4.2.3", 1}, {"8.10", "8.9.9", 1},
                 {"8.4", "8.4.0.0", 0},     {"8.4.2", "8.4.2.1", -1},  {"9", "8.99", 1}};
    for (const auto& c : cases) EXPECT_EQ(CompareVersions(c.a, c.b), c.expected) << c.a << " vs " << c.b;
}

TEST(Updater, FeedUrlOnTheUpdateServer) {
    EXPECT_EQ(FeedUrl(UpdateBaseUrl("updates.example.test"), "rc 1", false),
              "https://updates.example.test/update/rqn/macver-rqn-41.xml?rcid=rc%201");
    EXPECT_EQ(UpdateBaseUrl("http://127.0.0.1:8080"), "http://127.0.0.1:8080");
    velko::testing::CEnvGuard home("HOME", "/home/ann");
    EXPECT_EQ(FeedUrl("https://x", "rc", true), "file:///home/ann/upgradetest/update/rqn/macver-rqn-41.xml");
}

TEST(Updater, NewerVersionIsAnnouncedOnceWithAnHttpsLinkOnly) {
    testing::CKeptLog log;
    platform::CVirtualClock clock;
    // The loop takes its time from the virtual clock, so the timer falls due only when the test
    // advances it.
    platform::CEventLoop loop(&clock);
    CFeed feed;
    feed.text = Appcast("8.5.0.1");
    std::vector<std::pair<std::string, std::string>> announced;
    SUpdaterSetup setup;
    setup.updateServer = "updates.example.test";
    setup.rcid = "rc-1";
    setup.announce = [&](const std::string& v, const std::string& link) { announced.emplace_back(v, link); };
    CUpdater updater(loop, feed, setup);
    updater.Start();
    // The fake source has already answered inside Start, so the first announcement is there
    // without running the loop.
    ASSERT_EQ(announced.size(), 1u);
    EXPECT_EQ(announced[0].first, "8.5.0.1");
    EXPECT_EQ(announced[0].second, "https://updates.example.test/downloads/Quillfen%209.0.dmg");
    EXPECT_EQ(log.Count("INFO: Checking for update at URL: https://updates.example.test/update/rqn/macver-rqn-41.xml?rcid=rc-1"), 1u);

    // The hourly check sees the same version: nothing more.
    clock.Advance(3600);
    // 3,600 s is exactly kUpdateCheckInterval, so the timer is due and brings the fetches to two:
    // one from Start, one from the timer.
    loop.RunInMode(0, false);
    EXPECT_EQ(feed.urls.size(), 2u);
    EXPECT_EQ(announced.size(), 1u);

    // A failing check is logged only; the next newer version is announced.
    feed.failing = true;
    clock.Advance(3600);
    loop.RunInMode(0, false);
    EXPECT_EQ(log.Count("ERROR: Updater error: "), 1u);
    // The failed check must have cleared the fetching flag, otherwise the next timer round would
    // not ask for the feed at all.
    feed.failing = false;
    feed.text = Appcast("8.6", "https://elsewhere.test/x");  // only paths on the update server make links
    clock.Advance(3600);
    loop.RunInMode(0, false);
    ASSERT_EQ(announced.size(), 2u);
    // The version is still announced when its link is refused: the callback gets "8.6" with an
    // empty link.
    EXPECT_EQ(announced[1].second, "");
}

TEST(Updater, SameOrOlderVersionOrAPlainHttpLink) {
    struct {
        std::string feed;
        std::string server;
        size_t announcements;
        std::string link;
    } cases[] = {
        {Appcast("8.4.2.3"), "updates.example.test", 0, ""},
        {Appcast("8.4.1.9"), "updates.example.test", 0, ""},
        {Appcast("8.4.2.4"), "http://updates.example.test", 1, ""},  // shown without a link
        {"<rss><channel><item><title>no enclosure</title></item></channel></rss>", "u", 0, ""},
        {"<!DOCTYPE r [<!ENTITY x SYSTEM \"file:///etc/passwd\">]><rss>&x;</rss>", "u", 0, ""},
    };
    for (const auto& c : cases) {
        platform::CVirtualClock clock;
        platform::CEventLoop loop(&clock);
        CFeed feed;
        feed.text = c.feed;
        std::vector<std::string> links;
        SUpdaterSetup setup;
        setup.updateServer = c.server;
        setup.announce = [&](const std::string&, const std::string& link) { links.push_back(link); };
        CUpdater updater(loop, feed, setup);
        // CheckNow without Start makes a single fetch and leaves no timer behind.
        updater.CheckNow();
        ASSERT_EQ(links.size(), c.announcements) << c.feed;
        if (!links.empty()) {
            EXPECT_EQ(links[0], c.link);
        }
    }
}

TEST(Updater, PostUpdateRewritesTheAutostartEntryOnlyWhenItDiffers) {
    velko::testing::CTempFolder temp;
    const std::string entry = temp / "com.brimo.zmr.desktop";
    // The entry does not exist yet in the fresh folder, which must count as a difference.
    CResult<bool> first = PostUpdate(entry, "[Desktop Entry]\nExec=quillfen\n");
    ASSERT_TRUE(first) << first.Error().Text();
    EXPECT_TRUE(*first);
    CResult<bool> again = PostUpdate(entry, "[Desktop Entry]\nExec=quillfen\n");
    ASSERT_TRUE(again);
    // False here is a success with nothing to write, not an error; the result itself is tested
    // just before.
    EXPECT_FALSE(*again);
    EXPECT_EQ(velko::testing::ReadFile(entry), "[Desktop Entry]\nExec=quillfen\n");
}

}  // namespace
}  // namespace velko::reports
