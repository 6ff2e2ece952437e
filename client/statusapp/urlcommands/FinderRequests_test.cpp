/*
 * Sends requests through a real dispatcher to a CFinderRequests whose hooks write a line for each
 * visible effect, and compares those lines with the expected ones. The ticket hook keeps its
 * callback instead of answering, so a test decides when the ticket arrives, whether it is empty,
 * and whether the handler still exists by then. Take empties the record, so each expectation
 * covers just the effects since the previous Take. The last test calls PublicLinkPageUrl directly,
 * without the fixture.
 */
#include "client/statusapp/urlcommands/FinderRequests.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>

#include "common/contract/AgentEvents.h"

namespace velko::statusapp {
namespace {

using Lines = std::vector<std::string>;

// The hooks capture the fixture and read its fields when called, so a test can change the
// settings, the cell, the theme or the clipboard's answer after the handler has been built.
class FinderRequestsTest : public ::testing::Test {
protected:
    FinderRequestsTest() {
        SFinderRequestHooks hooks;
        hooks.showPermissionViolations = [this] { m_Lines.push_back("permissions"); };
        // The count test keeps the lookup from adding an empty entry; an unset key reads as empty,
        // which means there is no page template.
        hooks.setting = [this](const std::string& key) { return m_Settings.count(key) ? m_Settings[key] : std::string(); };
        hooks.userId = [] { return std::string("42"); };
        hooks.rcid = [] { return std::string("rc9"); };
        hooks.cellId = [this] { return m_Cell; };
        hooks.dark = [this] { return m_Dark; };
        hooks.launchUrl = [this](const std::string& format) { m_Lines.push_back("launch " + format); };
        hooks.getTicket = [this](std::function<void(std::optional<std::string>)> done) {
            m_Lines.push_back("ticket?");
            // Holding the callback here lets it outlive the handler, as the late-answer test
            // needs.
            m_Ticket = std::move(done);
        };
        hooks.openWebPage = [this](const std::string& url) { m_Lines.push_back("web " + url); };
        hooks.showPopup = [this](const SPopup& popup) {
            m_Lines.push_back("popup " + popup.text + "|" + popup.linkText + "|" + popup.link);
        };
        hooks.directLinkPath = [](const std::string& user, const std::string& file) -> std::optional<std::string> {
            return "/filelink/" + user + "-" + file;
        };
        hooks.webBaseUrl = [] { return std::string("https://service.invalid"); };
        hooks.copyToClipboard = [this](const std::string& text) {
            m_Lines.push_back("clipboard " + text);
            return m_ClipboardTakes;
        };
        hooks.post = [this](const std::string& agent, const std::string& event, const TEventPairs& pairs) {
            std::string line = "post " + agent + " " + event;
            for (const auto& [key, value] : pairs) line += " " + key + "=" + value;
            m_Lines.push_back(line);
        };
        m_Requests = std::make_unique<CFinderRequests>(std::move(hooks));
        m_Requests->Register(m_Dispatcher);
    }
    // Goes through the dispatcher rather than calling the handler, so the registration is tested
    // as well.
    void Request(const std::map<std::string, std::string>& values) {
        NotificationDictionary event;
        for (const auto& [key, value] : values) event.SetString(key, value);
        m_Dispatcher.NotifyAgentEvent(contract::events::kFinderPrequest, event, std::string("1"));
    }
    Lines Take() { return std::exchange(m_Lines, {}); }

    // Declared before m_Requests and so destroyed after it: the handler's destructor still calls
    // the dispatcher to unregister.
    client::CAgentEventDispatcher m_Dispatcher;
    Lines m_Lines;
    std::map<std::string, std::string> m_Settings;
    std::string m_Cell;
    bool m_Dark = false;
    bool m_ClipboardTakes = true;
    std::function<void(std::optional<std::string>)> m_Ticket;
    std::unique_ptr<CFinderRequests> m_Requests;
};

// m_Settings stays empty here, so "showPublicLink" takes the ordinary launch path. File ids "0"
// and "folder" lead to the plain login page, while a missing key or an unusable view name has no
// effect.
TEST_F(FinderRequestsTest, RequestsWithoutAPublicLinkPage) {
    const struct {
        std::map<std::string, std::string> request;
        Lines effect;
    } cases[] = {
        {{{"command", "show-permissions-violations"}}, {"permissions"}},
        {{{"command", "open-web"}, {"web-command", "showPublicLink"}, {"file-id", "15"}},
         {"launch %@/directnavigation?view=showPublicLink&fileID=15&rcid=rc9&ticket=%@"}},
        {{{"command", "open-web"}, {"web-command", "showVersions"}, {"file-id", "0"}},
         {"launch %@/web/front/ticketlogin.jsp?ticket=%@"}},
        {{{"command", "open-web"}, {"web-command", "showVersions"}, {"file-id", "folder"}},
         {"launch %@/web/front/ticketlogin.jsp?ticket=%@"}},
        // Nothing from the request changes where the page is.
        {{{"command", "open-web"}, {"web-command", "x&view=evil"}, {"file-id", "15"}}, {}},
        {{{"command", "open-web"}, {"web-command", "showVersions"}}, {}},
        {{{"command", "open-web"}, {"file-id", "15"}}, {}},
        {{{"command", "other"}}, {}},
    };
    for (const auto& c : cases) {
        Request(c.request);
        EXPECT_EQ(Take(), c.effect);
    }
}

TEST_F(FinderRequestsTest, PublicLinkPageOpensOnceTheTicketArrives) {
    m_Settings["pl_webview_url_template"] =
        "https://service.invalid/pl?f={fileId}&u={userId}&r={rcId}&t={ticket}&theme={theme}";
    // The hook reads this when the address is built, after the ticket has arrived.
    m_Dark = true;
    Request({{"command", "open-web"}, {"web-command", "showPublicLink"}, {"file-id", "15"},
             {"folder-name", "Plans"}, {"file-name", "plan.pdf"}});
    EXPECT_EQ(Take(), Lines{"ticket?"}) << "the page waits for the ticket";
    // File 16 is dropped for good: the ticket that arrives next still opens file 15, whose values
    // the callback captured.
    Request({{"command", "open-web"}, {"web-command", "showPublicLink"}, {"file-id", "16"}});
    EXPECT_EQ(Take(), Lines{}) << "one ticket request at a time";
    // The space and the "&" must come out as "%20" and "%26", or the ticket would run into the
    // next parameter.
    m_Ticket(std::string("T k&x"));
    EXPECT_EQ(Take(), (Lines{"web https://service.invalid/pl?f=15&u=42&r=rc9&t=T%20k%26x&theme=dark",
                             "popup Brimo Quillfen - Public Link - Plans|Copy link|notification:copy-public-link"}));

    // The cell is read at the time of the copy, so setting it after the page has opened still
    // changes the link.
    m_Cell = "c7";
    m_Requests->CopyLink();
    EXPECT_EQ(Take(), (Lines{"clipboard https://service.invalid/c7/filelink/42-15",
                             "post 0 show_message title=Quillfen text=A link to 'plan.pdf' has been copied to your "
                             "clipboard timeout=5"}));
    m_ClipboardTakes = false;
    // The recorded file survives a copy, so the button works a second time.
    m_Requests->CopyLink();
    EXPECT_EQ(Take(), Lines{"clipboard https://service.invalid/c7/filelink/42-15"}) << "no message when the copy failed";
}

TEST_F(FinderRequestsTest, NoTicketNoPage) {
    m_Settings["pl_webview_url_template"] = "https://service.invalid/pl?f={fileId}&theme={theme}";
    Request({{"command", "open-web"}, {"web-command", "showPublicLink"}, {"file-id", "15"}});
    // No ticket means ShowPublicLink is not reached, so no file is recorded and CopyLink has
    // nothing to work on.
    m_Ticket(std::nullopt);
    EXPECT_EQ(Take(), Lines{"ticket?"});
    m_Requests->CopyLink();
    EXPECT_EQ(Take(), Lines{}) << "no file to copy a link of";

    // This second request gets as far as the ticket hook because the failed answer cleared the
    // pending flag.
    Request({{"command", "open-web"}, {"web-command", "showPublicLink"}, {"file-id", "15"}});
    m_Requests.reset();
    // The callback now holds an expired weak pointer and must return before it touches the
    // destroyed handler.
    m_Ticket(std::string("T"));
    EXPECT_EQ(Take(), Lines{"ticket?"}) << "a ticket after the handler is gone opens nothing";
    Request({{"command", "show-permissions-violations"}});
    EXPECT_EQ(Take(), Lines{}) << "unregistered with the handler";
}

// The address is checked once the ticket has been filled in, so the ticket is still asked for, but
// neither page nor popup follows.
TEST_F(FinderRequestsTest, ATemplateThatIsNoWebAddressOpensNothing) {
    m_Settings["pl_webview_url_template"] = "file:///home/u/{fileId}";
    Request({{"command", "open-web"}, {"web-command", "showPublicLink"}, {"file-id", "15"}});
    m_Ticket(std::string("T"));
    EXPECT_EQ(Take(), Lines{"ticket?"});
}

TEST(PublicLinkPage, PlaceholdersAndTheme) {
    // "{fileId}" stands in the template twice, which shows that every occurrence is replaced.
    EXPECT_EQ(PublicLinkPageUrl("https://s/{fileId}/{userId}/{rcId}/{ticket}/{theme}/{fileId}", "1", "2", "3", "4", false),
              "https://s/1/2/3/4/light/1");
    // "/", "?" and "#" would change the structure of the address, so they must arrive escaped;
    // values without a placeholder are left out.
    EXPECT_EQ(PublicLinkPageUrl("https://s/?t={ticket}", "1", "2", "3", "a/b?c#d", true), "https://s/?t=a%2Fb%3Fc%23d");
}

}  // namespace
}  // namespace velko::statusapp
