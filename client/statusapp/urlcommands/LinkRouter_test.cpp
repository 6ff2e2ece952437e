/*
 * Feeds links to a CLinkRouter whose hooks record their calls as lines, and checks which hook ran
 * with which arguments. The authenticate hook stores its callback, so the tests answer the
 * password check themselves, even after the router has been destroyed. The file test uses real
 * files in a temporary folder because the router looks the path up on disk. The last test puts the
 * agent events controller in front of the router and follows a link from an agent event to the
 * opened page.
 */
#include "client/statusapp/urlcommands/LinkRouter.h"

#include <gtest/gtest.h>

#include <memory>

#include "client/statusapp/events/AgentEventsController.h"
#include "client/statusapp/events/testing/Fakes.h"
#include "common/contract/AgentEvents.h"
#include "platform/clock/Clock.h"
#include "tests/support/TempFolder.h"

namespace velko::statusapp {
namespace {

using Lines = std::vector<std::string>;

// Binds the router's hooks except openSubscribeDialog; with that one empty, "add_projects_window"
// shows the fallback to an agent event.
class LinkRouterTest : public ::testing::Test {
protected:
    LinkRouterTest() {
        SLinkRouterHooks hooks;
        hooks.openPreferences = [this] { m_Lines.push_back("prefs"); };
        hooks.post = [this](const std::string& agent, const std::string& event, const TEventPairs& pairs) {
            std::string line = "post " + agent + " " + event;
            for (const auto& [key, value] : pairs) line += " " + key + "=" + value;
            m_Lines.push_back(line);
        };
        hooks.showPermissionViolations = [this] { m_Lines.push_back("permissions"); };
        hooks.showSyncErrors = [this] { m_Lines.push_back("sync-errors"); };
        hooks.localEditSessions = [this](const std::string& rest) { m_Lines.push_back("sessions [" + rest + "]"); };
        hooks.smartLocking = [this](const std::string& rest) { m_Lines.push_back("smart-locking [" + rest + "]"); };
        hooks.copyPublicLink = [this] { m_Lines.push_back("copy-link"); };
        hooks.reveal = [this](const std::string& path) { m_Lines.push_back("reveal " + path); };
        hooks.askForPassword = [this] { return m_AskForPassword; };
        // Leaves the check open until the test calls m_Authenticated, so the time between question
        // and answer can be observed.
        hooks.authenticate = [this](const std::string& agent, std::function<void(bool)> done) {
            m_Lines.push_back("authenticate " + agent);
            m_Authenticated = std::move(done);
        };
        hooks.openWebPage = [this](const std::string& url) { m_Lines.push_back("web " + url); };
        m_Router = std::make_unique<CLinkRouter>(std::move(hooks));
    }
    // Returns the lines gathered so far and leaves the record empty for the next step.
    Lines Take() { return std::exchange(m_Lines, {}); }

    velko::testing::CTempFolder m_Dir;
    Lines m_Lines;
    bool m_AskForPassword = false;
    std::function<void(bool)> m_Authenticated;
    std::unique_ptr<CLinkRouter> m_Router;
};

// An empty agent must be replaced by "1" in the posted events. The session and locking hooks
// receive their arguments with the leading colon, and unknown areas must have no effect at all.
TEST_F(LinkRouterTest, NotificationAreas) {
    const struct {
        std::string link;
        std::string agent;
        Lines effect;
    } cases[] = {
        {"notification:open_preferences", "", {"prefs"}},
        {"notification:open_preferences:Backup", "", {"prefs", "post 1 preferences_select_tab tab=Backup"}},
        {"notification:open_preferences:Backup", "2", {"prefs", "post 2 preferences_select_tab tab=Backup"}},
        {"notification:fix_permissions", "", {"permissions"}},
        {"notification:sync_error", "", {"sync-errors"}},
        {"notification:local-edit-sessions:FINISH:/a/b", "", {"sessions [:FINISH:/a/b]"}},
        {"notification:smart-locking:unlock:/x", "", {"smart-locking [:unlock:/x]"}},
        {"notification:copy-public-link", "", {"copy-link"}},
        {"notification:add_projects_window", "3", {"post 3 add_projects_window"}},
        {"notification:storage_window", "", {"post 1 storage_window"}},
        // The fallback never turns a link into an arbitrary agent request.
        {"notification:agent-quit", "", {}},
        {"notification:reinit_share_info", "", {}},
        {"notification:", "", {}},
        {"no scheme at all", "", {}},
    };
    for (const auto& c : cases) {
        // One router serves the whole table, so a case that left something behind would show up in
        // the next one.
        m_Router->Open(c.link, c.agent);
        EXPECT_EQ(Take(), c.effect) << c.link;
    }
}

TEST_F(LinkRouterTest, FileLinksRevealExistingPaths) {
    // The folder name contains a space, so the same file can be named both raw and
    // percent-encoded.
    const std::string file = m_Dir.Write("a b/report.txt", "x");
    // Used only as link text; the folder on disk has a real space, and the expected path is the
    // decoded one.
    const std::string encoded = m_Dir.File("a%20b/report.txt");
    const struct {
        std::string link;
        Lines effect;
    } cases[] = {
        {"file:" + file, {"reveal " + file}},
        {"file://" + encoded, {"reveal " + file}},
        {"file://host" + file, {}},
        {"file:" + m_Dir.File("missing"), {}},
        {"file:relative/path", {}},
    };
    // Of the refused links, the first names a host, the second a file that was not created, and
    // the third has no leading "/".
    for (const auto& c : cases) {
        m_Router->Open(c.link);
        EXPECT_EQ(Take(), c.effect) << c.link;
    }
}

TEST_F(LinkRouterTest, TicketLinksWaitForThePasswordCheck) {
    // The password setting is off at first, so even a link with a ticket opens without a question.
    m_Router->Open("https://service.invalid/news");
    EXPECT_EQ(Take(), Lines{"web https://service.invalid/news"});
    m_Router->Open("https://service.invalid/x?a=1&ticket=T");
    EXPECT_EQ(Take(), Lines{"web https://service.invalid/x?a=1&ticket=T"}) << "the account asks for no password";

    m_AskForPassword = true;
    // The agent id is handed on to the check, which has to run for that agent's account.
    m_Router->Open("https://service.invalid/x?a=1&ticket=T", "2");
    EXPECT_EQ(Take(), Lines{"authenticate 2"});
    m_Authenticated(false);
    EXPECT_EQ(Take(), Lines{}) << "a failed check opens nothing";

    // A failed check leaves nothing behind: the same link asks again, and this time opens once the
    // check is passed.
    m_Router->Open("https://service.invalid/x?a=1&ticket=T");
    EXPECT_EQ(Take(), Lines{"authenticate 1"});
    m_Authenticated(true);
    EXPECT_EQ(Take(), Lines{"web https://service.invalid/x?a=1&ticket=T"});

    m_Router->Open("https://service.invalid/x?a=1&ticket=T");
    m_Router.reset();
    // The callback lives in the fixture and outlasts the router, so it must notice the expired
    // weak pointer and do nothing.
    m_Authenticated(true);
    EXPECT_EQ(Take(), Lines{"authenticate 1"}) << "an answer after the router is gone opens nothing";
}

// Uses a router of its own that has no authenticate hook, although a password is asked for.
TEST_F(LinkRouterTest, WithoutAPasswordCheckTicketLinksStayClosed) {
    SLinkRouterHooks hooks;
    hooks.askForPassword = [] { return true; };
    hooks.openWebPage = [this](const std::string& url) { m_Lines.push_back("web " + url); };
    CLinkRouter router(std::move(hooks));
    // openWebPage is bound here, so the silence comes from the address check and not from an empty
    // hook. The last two fail despite their scheme: one has no host, the other contains a space.
    for (const std::string link : {"javascript:alert(1)", "ftp://host/x", "zmr:exit", "https://", "https://a b"}) {
        router.Open(link);
        EXPECT_EQ(Take(), Lines{}) << link;
    }
    // A link that needs the check but cannot get it must stay closed, while the plain page after
    // it still opens.
    router.Open("https://service.invalid/x?a=1&ticket=T");
    EXPECT_EQ(Take(), Lines{});
    router.Open("https://service.invalid/plain");
    EXPECT_EQ(Take(), Lines{"web https://service.invalid/plain"});
}

// A service message's web link reaches the router too: its login ticket waits for the password.
TEST_F(LinkRouterTest, ServiceMessageLinksGoThroughTheRouter) {
    using namespace velko::statusapp::testing;
    platform::CVirtualClock clock{1000.0, 800000000.0};
    platform::CEventLoop loop(&clock);
    client::CAgentEventDispatcher dispatcher;
    // The fakes share this journal, separate from m_Lines, so what the controller does through its
    // own ports can be told from what the router does.
    SJournal j;
    CFakeSender sender(j);
    CFakeSupervisor supervisor(j);
    CFakeAccounts accounts(j);
    CFakeFolderRule rule(j);
    CFakeUi ui(j);
    CFakeDesktop desktop(j);
    CFakeWeb web(j);
    CFakeReports reports(j);
    SAgentEventsPorts ports{&sender, &supervisor, &accounts, &rule, &ui, &desktop, &web, &reports};
    CAgentEventsController controller(loop, dispatcher, ports);
    // Replaces the controller's way of opening links with the fixture's router, which carries the
    // password rule.
    controller.SetLinkOpener([this](const std::string& link, const std::string& agent) { m_Router->Open(link, agent); });
    controller.RegisterAgentEvents();

    m_AskForPassword = true;
    NotificationDictionary event;
    event.SetString("message-delivery", "load-url");
    event.SetString("link-url", "https://service.invalid/x?a=1&ticket=T");
    // Set to "2" rather than the router's default "1", so the expected line proves that the agent
    // id came through the controller.
    event.SetString(contract::events::kAgentIdKey, "2");
    dispatcher.NotifyAgentEvent("user_message", event, std::string("2"));
    EXPECT_EQ(Take(), Lines{"authenticate 2"});
    EXPECT_EQ(j.lines, Lines{}) << "nothing opened before the check";
    m_Authenticated(true);
    EXPECT_EQ(Take(), Lines{"web https://service.invalid/x?a=1&ticket=T"});
}

}  // namespace
}  // namespace velko::statusapp
