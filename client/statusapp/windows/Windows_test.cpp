// The tray's windows offscreen: the licence agreement's offer and window (a failed link request
// offers again, at most once a minute; https only; bounded documents, nothing loaded by the
// view), the unreadable-folder prompt's counting, the hardware-change answers, announcements,
// and the presence's icon and popups as the agents' events drive them.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCloseEvent>
#include <QElapsedTimer>
#include <QThread>

#include <algorithm>
#include <cstdio>

#include <memory>
#include <string>
#include <vector>

#include "client/common/ui/testing/UiTestApp.h"
#include "client/statusapp/ui/StatusIconModel.h"
#include "client/statusapp/ui/StatusMenu.h"
#include "client/statusapp/ui/UserNotifications.h"
#include "client/statusapp/windows/Announcement.h"
#include "client/statusapp/windows/DocumentFetch.h"
#include "client/statusapp/windows/EulaOffer.h"
#include "client/statusapp/windows/EulaWindow.h"
#include "client/statusapp/windows/HardwareChanged.h"
#include "client/statusapp/windows/TrayPresence.h"
#include "client/statusapp/windows/UnreadableFolder.h"
#include "client/statusapp/windows/testing/FakeHost.h"
#include "platform/clock/Clock.h"

namespace velko::statusapp::windows {
namespace {

using testing::CFakeHost;
using testing::CFakeHttp;
using Lines = std::vector<std::string>;

// Builds the XML that the web API would answer. An empty version leaves the whole element out, and
// a non-zero code still carries the links, so a test can spoil one thing at a time and leave the
// rest good.
std::string EulaAnswer(const std::vector<std::string>& links, const std::string& version = "v9", int code = 0) {
    std::string body = "<velkoApiResponse><responseCode>" + std::to_string(code) +
                       "</responseCode><returnCode>msg</returnCode><commandResponse>";
    body += "<links>";
    for (const std::string& link : links) body += "<link>" + link + "</link>";
    body += "</links>";
    if (!version.empty()) body += "<version>" + version + "</version>";
    return body + "</commandResponse></velkoApiResponse>";
}

// The order counts: the first address is the one the Eula fixture records when the agreement is
// shown, and the window requests the documents in this order for pages 0 and 1.
const std::vector<std::string> kTwoLinks{"https://docs.invalid/eula", "https://docs.invalid/privacy"};

TEST(EulaLinks, ParsedOnlyWithTwoHttpsLinksAndAVersion) {
    struct SCase {
        const char* name;
        std::string body;
        bool ok;
    };
    // The first case is the good answer. The next five each spoil one thing in it (the code, the
    // version, the number of links or one address), so the name printed on a failure points at the
    // rule that broke.
    const std::vector<SCase> cases{
        {"two https links", EulaAnswer(kTwoLinks), true},
        {"error code", EulaAnswer(kTwoLinks, "v9", 3), false},
        {"no version", EulaAnswer(kTwoLinks, ""), false},
        {"three links", EulaAnswer({kTwoLinks[0], kTwoLinks[1], kTwoLinks[0]}), false},
        {"plain http", EulaAnswer({"http://docs.invalid/eula", kTwoLinks[1]}), false},
        {"a script address", EulaAnswer({"javascript:alert(1)", kTwoLinks[1]}), false},
        {"not xml", "<<", false},
    };
    for (const SCase& c : cases) {
        const CResult<SEulaLinks> links = ParseEulaLinks(c.body);
        EXPECT_EQ(bool(links), c.ok) << c.name;
        if (links) {
            // The whole struct is compared, so the links must come out in the order they had in
            // the XML.
            EXPECT_EQ(links.Value(), (SEulaLinks{"v9", kTwoLinks})) << c.name;
        }
    }
}

// The offer with both of its functions replaced. A link request is parked in m_Pending instead of
// being answered, so a test can look at the state in between and choose the answer; shown
// agreements become lines in m_Shown. m_Offer is declared last because it takes the loop and the
// host when it is built, and so that it is destroyed before everything its functions write to.
class Eula : public ::testing::Test {
protected:
    Eula()
        : m_Loop(&m_Clock),
          m_Offer(
              m_Loop, m_Host,
              [this](std::function<void(CResult<std::string>)> done) {
                  ++m_Fetches;
                  m_Pending = std::move(done);
              },
              [this](const SEulaLinks& links, bool remind) {
                  m_Shown.push_back(links.links.at(0) + (remind ? " remind" : ""));
              }) {}
    void Answer(CResult<std::string> body) {
        // Taken out before it is called: a callback that led to a new request would store the next
        // one in m_Pending, and clearing afterwards would wipe that out. The explicit nullptr
        // matters because a moved-from std::function need not be empty, and an Answer without a
        // request has to fail at the assertion.
        auto done = std::move(m_Pending);
        m_Pending = nullptr;
        ASSERT_TRUE(done);
        done(std::move(body));
    }
    // Moves virtual time, tells the loop about the jump and then runs it with a time of zero, so a
    // pause of a minute costs the test no real waiting.
    void Advance(double seconds) {
        m_Clock.Advance(seconds);
        m_Loop.ClockChanged();
        m_Loop.RunInMode(0, false);
    }

    platform::CVirtualClock m_Clock;
    platform::CEventLoop m_Loop;
    CFakeHost m_Host;
    int m_Fetches = 0;
    std::function<void(CResult<std::string>)> m_Pending;
    Lines m_Shown;
    CEulaOffer m_Offer;
};

TEST_F(Eula, OneOfferAtATimeAndAcceptStoresTheVersionAndTellsTheAgent) {
    m_Offer.Offer(true);
    m_Offer.Offer(false);  // a second "eula_accept" while the first is being offered
    EXPECT_EQ(m_Fetches, 1);
    Answer(EulaAnswer(kTwoLinks));
    // The second call passed false, so "remind" in this line shows that the flag of the first
    // offer survived and the second offer was dropped, not merged.
    EXPECT_EQ(m_Shown, Lines{"https://docs.invalid/eula remind"});
    EXPECT_TRUE(m_Offer.Showing());
    m_Offer.Accept();
    EXPECT_FALSE(m_Offer.Showing());
    EXPECT_EQ(m_Host.stored["eula_version_accepted"], "v9");
    // The whole log is compared, so the order is part of the rule: the settings change goes out
    // before the agent hears of the acceptance.
    EXPECT_EQ(m_Host.log, (Lines{"settings changed 1 16384", "post 1 eula_accept command=accepted"}));
    // No time has passed, yet this asks for the links again: the pause follows a failed request,
    // not an acceptance.
    m_Offer.Offer(false);
    EXPECT_EQ(m_Fetches, 2);
}

TEST_F(Eula, AFailedLinkRequestIsOfferedAgainAtMostOnceAMinute) {
    // One request that fails outright and three answers that arrive but hold an error code, a
    // single link or a plain http address. All four have to end the offer in the same way.
    const std::vector<CResult<std::string>> failures{
        SError{"getEulaLinks", "connection refused", 0},
        std::string(EulaAnswer(kTwoLinks, "v9", 5)),
        std::string(EulaAnswer({kTwoLinks[0]})),
        std::string(EulaAnswer({"http://docs.invalid/a", kTwoLinks[1]})),
    };
    for (const CResult<std::string>& failure : failures) {
        // Counted from here because each round makes two requests: the first round goes from 0 to
        // 2, the second starts at 2.
        const int before = m_Fetches;
        m_Offer.Offer(false);
        ASSERT_EQ(m_Fetches, before + 1);
        Answer(failure);
        EXPECT_FALSE(m_Offer.Showing()) << "a failure must not leave the agreement marked as offered";
        m_Offer.Offer(true);  // the agent asks again at once: not within the minute
        EXPECT_EQ(m_Fetches, before + 1);
        // One second short of the pause is still refused, and one second more brings the time to
        // exactly kEulaRetrySeconds, so the pause ends on the limit itself. It also shows that
        // refused calls do not start the pause anew.
        Advance(kEulaRetrySeconds - 1);
        m_Offer.Offer(true);
        EXPECT_EQ(m_Fetches, before + 1);
        Advance(1);
        m_Offer.Offer(true);
        EXPECT_EQ(m_Fetches, before + 2) << "offered again after a minute";
        // The retry is failed and its pause waited out as well; otherwise the next round's first
        // Offer would fall within that pause and be refused.
        Answer(SError{"getEulaLinks", "down", 0});
        Advance(kEulaRetrySeconds);
    }
    EXPECT_TRUE(m_Shown.empty());
}

TEST_F(Eula, AShortenedPauseAfterAFailureIsMeasuredOnTheLoopsClock) {
    // A second offer with its own pause of 15 seconds. It shares m_Fetches and m_Pending with the
    // fixture's m_Offer, which is not asked for anything here, so Answer reaches this one.
    CEulaOffer offer(
        m_Loop, m_Host,
        [this](std::function<void(CResult<std::string>)> done) {
            ++m_Fetches;
            m_Pending = std::move(done);
        },
        [](const SEulaLinks&, bool) {}, 15.0);
    offer.Offer(false);
    Answer(SError{"getEulaLinks", "connection refused", 0});
    // 14.5 and 0.5 are exact in binary and add up to 15 without rounding, so the last call stands
    // right on the limit.
    Advance(14.5);
    offer.Offer(true);
    EXPECT_EQ(m_Fetches, 1) << "within the shortened pause";
    Advance(0.5);
    offer.Offer(true);
    EXPECT_EQ(m_Fetches, 2) << "after the shortened pause, not the whole minute";
    // Answered while the local offer still exists: m_Pending belongs to the fixture and would
    // otherwise keep the callback of an offer that is gone.
    Answer(SError{"getEulaLinks", "down", 0});
}

TEST(HttpsFetcher, HttpsOnlyAndBoundedBodies) {
    // Other schemes, a missing host, a blank in the host and too great a length: the last address
    // has 10 + 3000 = 3010 characters. The good address below has its scheme in capitals, so case
    // must not matter there.
    for (const std::string& bad : std::vector<std::string>{"http://docs.invalid/x", "file:///etc/passwd", "https://", "https:///x",
                                   "https://a b/", "javascript:alert(1)", "https://x/" + std::string(3000, 'a')})
        EXPECT_FALSE(IsHttpsAddress(bad)) << bad;
    EXPECT_TRUE(IsHttpsAddress("HTTPS://docs.invalid/eula?x=1"));

    CFakeHttp http;
    CHttpsFetcher fetcher(http);
    // A refused address is reported by the return value alone: the callback is not called and the
    // client sees no request.
    EXPECT_FALSE(fetcher.Fetch("http://docs.invalid/x", 10, [](CResult<std::string>) { FAIL(); }));
    EXPECT_TRUE(http.urls.empty());
    std::vector<std::string> results;
    auto record = [&results](CResult<std::string> body) { results.push_back(body ? body.Value() : "error"); };
    // Four requests are open at once and CFakeHttp answers the oldest first, so results[0] belongs
    // to a and results[3] to d.
    ASSERT_TRUE(fetcher.Fetch("https://docs.invalid/a", kMaxDocumentBytes, record));
    ASSERT_TRUE(fetcher.Fetch("https://docs.invalid/b", kMaxDocumentBytes, record));
    ASSERT_TRUE(fetcher.Fetch("https://docs.invalid/c", kMaxDocumentBytes, record));
    ASSERT_TRUE(fetcher.Fetch("https://docs.invalid/d", kMaxDocumentBytes, record));
    // A body of exactly the limit is allowed, one byte more is not, and the larger one becomes an
    // error instead of a shortened document.
    http.Answer(200, std::string(kMaxDocumentBytes, 'x'));
    http.Answer(200, std::string(kMaxDocumentBytes + 1, 'x'));
    http.Answer(404, "not found");
    // -1 is no HTTP status; it has to come out as an error and not as an empty document.
    http.Answer(-1, "");
    ASSERT_EQ(results.size(), 4u);
    EXPECT_EQ(results[0].size(), kMaxDocumentBytes);
    EXPECT_EQ(results[1], "error");
    EXPECT_EQ(results[2], "error");
    EXPECT_EQ(results[3], "error");
    // What is still open when the fetcher goes never answers.
    {
        CHttpsFetcher gone(http);
        ASSERT_TRUE(gone.Fetch("https://docs.invalid/e", 10, [](CResult<std::string>) { FAIL(); }));
    }
    // http outlives the inner fetcher, so an empty list means that the fetcher's destructor
    // withdrew the request from the client and did not merely forget the callback.
    EXPECT_TRUE(http.open.empty());
}

// A real offer and a real window that need each other. The offer's function uses m_Window, which
// is declared after it; that works because it runs no earlier than Offer. The window learns of the
// offer through SetOffer in the constructor's body. The link request is answered inside the call,
// so Offer returns with the window shown, while the documents wait in m_Done. m_App comes first
// since Qt widgets need an application object.
class EulaWindowTest : public ::testing::Test {
protected:
    EulaWindowTest()
        : m_App(velko::ui::testing::UiTestApp()),
          m_Loop(&m_Clock),
          m_Offer(
              m_Loop, m_Host,
              [](std::function<void(CResult<std::string>)> done) { done(std::string(EulaAnswer(kTwoLinks))); },
              [this](const SEulaLinks& links, bool remind) { m_Window.ShowAgreement(links, remind); }),
          m_Window(m_Host, [this](const std::string& url, std::function<void(CResult<std::string>)> done) {
              m_Requested.push_back(url);
              m_Done.push_back(std::move(done));
          }) {
        m_Window.SetOffer(&m_Offer);
    }
    QApplication& m_App;
    platform::CVirtualClock m_Clock;
    platform::CEventLoop m_Loop;
    CFakeHost m_Host;
    CEulaOffer m_Offer;
    CEulaWindow m_Window;
    Lines m_Requested;
    std::vector<std::function<void(CResult<std::string>)>> m_Done;
};

TEST_F(EulaWindowTest, TwoPagesAndAcceptOnlyWithBothBoxes) {
    m_Offer.Offer(false);
    EXPECT_TRUE(m_Window.isVisible());
    // Both documents are requested as soon as the window opens, before the reader turns to the
    // second page.
    EXPECT_EQ(m_Requested, kTwoLinks);
    EXPECT_EQ(m_Window.Page(), 0);
    // isHidden looks at the button's own flag and not at whether its parents are on screen, so the
    // answer does not depend on the state of the window.
    EXPECT_TRUE(m_Window.BackButton()->isHidden());
    EXPECT_FALSE(m_Window.RemindButton()->isHidden());
    EXPECT_TRUE(m_Window.NextButton()->isEnabled());

    m_Window.NextPressed();
    EXPECT_EQ(m_Window.Page(), 1);
    EXPECT_FALSE(m_Window.BackButton()->isHidden());
    EXPECT_EQ(m_Window.NextButton()->text(), "Accept");
    EXPECT_FALSE(m_Window.NextButton()->isEnabled());
    m_Window.FirstAccept()->setChecked(true);
    EXPECT_FALSE(m_Window.NextButton()->isEnabled());
    // The handler is called directly because a click on the disabled button would not reach it; it
    // has to refuse by itself.
    m_Window.NextPressed();  // not possible with one box: nothing happens
    EXPECT_TRUE(m_Host.log.empty());
    m_Window.SecondAccept()->setChecked(true);
    EXPECT_TRUE(m_Window.NextButton()->isEnabled());
    // Both boxes are ticked when the reader goes back, so the cleared box checked below proves
    // that an old tick is not carried into a new visit to page 2.
    m_Window.BackPressed();
    EXPECT_EQ(m_Window.Page(), 0);
    EXPECT_EQ(m_Window.NextButton()->text(), "Next");
    m_Window.NextPressed();
    EXPECT_FALSE(m_Window.FirstAccept()->isChecked()) << "the boxes start cleared on page 2";
    m_Window.FirstAccept()->setChecked(true);
    m_Window.SecondAccept()->setChecked(true);
    // Through the button this time, which covers its connection to the handler as well.
    m_Window.NextButton()->click();
    EXPECT_FALSE(m_Window.isVisible());
    EXPECT_EQ(m_Host.log.back(), "post 1 eula_accept command=accepted");
    EXPECT_FALSE(m_Offer.Showing());
}

TEST_F(EulaWindowTest, RemindedOfferHasNoRemindButtonAndRedTexts) {
    m_Offer.Offer(true);
    EXPECT_TRUE(m_Window.RemindButton()->isHidden());
    // The comparison is by text and minds case, so the style sheet has to spell the colour just
    // like this.
    EXPECT_TRUE(m_Window.PageText(0)->styleSheet().contains("#F3523E"));
    EXPECT_TRUE(m_Window.PageText(1)->styleSheet().contains("#F3523E"));
}

TEST_F(EulaWindowTest, RemindLaterAndClosingEndTheOffer) {
    m_Offer.Offer(false);
    m_Window.RemindButton()->click();
    EXPECT_FALSE(m_Window.isVisible());
    EXPECT_FALSE(m_Offer.Showing());
    // Works without moving the clock: putting the agreement off is not a failed request and starts
    // no pause.
    m_Offer.Offer(false);
    EXPECT_TRUE(m_Offer.Showing());
    // close() goes through a close event, as the title bar's button does, and has to end the offer
    // just like "remind later".
    m_Window.close();
    EXPECT_FALSE(m_Offer.Showing());
    EXPECT_EQ(m_Host.log, Lines{}) << "nothing is accepted";
}

TEST_F(EulaWindowTest, DocumentsLoadNothingThemselvesAndLinksGoToTheBrowser) {
    m_Offer.Offer(false);
    ASSERT_EQ(m_Done.size(), 2u);
    // The page holds things the view must not act on by itself: a script, a remote picture, a
    // local picture and a link that waits for a click.
    m_Done[0](std::string("<html><head><script>document.write('scripted')</script></head><body>"
                          "<p>Terms</p><img src=\"https://tracker.invalid/p.png\">"
                          "<img src=\"file:///etc/passwd\"><a href=\"https://docs.invalid/more\">more</a></body></html>"));
    // The second document fails, which may change its own page alone: the first one is still read
    // below.
    m_Done[1](SError{"fetch", "larger than 1048576 bytes", 0});
    CDocumentView* view = m_Window.Document(0);
    view->resize(400, 300);
    view->grab();  // lays out and paints: images are asked for here
    EXPECT_TRUE(view->toPlainText().contains("Terms"));
    EXPECT_FALSE(view->toPlainText().contains("scripted"));
    // At least two, one for each picture; the lower bound leaves room for a picture that is asked
    // for again during layout or painting.
    EXPECT_GE(view->RefusedLoads(), 2);
    EXPECT_EQ(m_Requested, kTwoLinks) << "the document's own addresses are never fetched";
    EXPECT_TRUE(m_Window.Document(1)->toPlainText().contains("could not be loaded"));
    // The signal is raised directly, so the link's position on the page need not be found. Of the
    // two addresses the https one reaches the host; the file address leaves no line in the log.
    emit view->anchorClicked(QUrl("https://docs.invalid/more"));
    emit view->anchorClicked(QUrl("file:///etc/passwd"));
    EXPECT_EQ(m_Host.log, Lines{"open https://docs.invalid/more"});
}

// Unlike the Eula fixture's, this Advance does not run the loop: the tests read the rule's answer
// straight from ShowForPath, so no queued work has to be carried out.
class Unreadable : public ::testing::Test {
protected:
    Unreadable() : m_Loop(&m_Clock), m_Rule(m_Loop, m_Host) {}
    void Advance(double seconds) {
        m_Clock.Advance(seconds);
        m_Loop.ClockChanged();
    }
    platform::CVirtualClock m_Clock;
    platform::CEventLoop m_Loop;
    CFakeHost m_Host;
    CUnreadableFolderRule m_Rule;
};

TEST_F(Unreadable, OnceADayCountedAndTheBoxFromTheFourthShowing) {
    struct SStep {
        int count;        // stored before the showing
        bool box;
        bool dismiss;
    };
    // From a stored count of 3, the fourth showing, the box takes the place of the dismiss button:
    // with 2 stored the prompt has the button, with 3 the box, and 7 shows that it stays so.
    for (const SStep step : {SStep{0, false, true}, SStep{1, false, true}, SStep{2, false, true}, SStep{3, true, false},
                             SStep{7, true, false}}) {
        // Written to stored alone, as another program would do. SettingValue reads loaded, so the
        // rule must reload before it counts: in the last round loaded still holds 4 from the round
        // before while stored says 7, and 8 is expected.
        m_Host.stored[kShownCountKey] = std::to_string(step.count);
        const auto showing = m_Rule.ShowForPath("/home/u/Private", false);
        ASSERT_TRUE(showing) << step.count;
        EXPECT_EQ(showing->text, "Backup cannot read folder /home/u/Private (permission denied)");
        EXPECT_EQ(showing->dontShowAgainBox, step.box) << step.count;
        EXPECT_EQ(showing->dismissButton, step.dismiss) << step.count;
        EXPECT_EQ(m_Host.stored[kShownCountKey], std::to_string(step.count + 1));
        // A different path, so the limit of one prompt a day holds across folders and not for each
        // folder separately.
        EXPECT_FALSE(m_Rule.ShowForPath("/home/u/Other", false)) << "a second event within the day";
        // The refused calls do not restart the interval: the next round succeeds exactly
        // kPromptIntervalSeconds after the last showing.
        Advance(kPromptIntervalSeconds - 1);
        EXPECT_FALSE(m_Rule.ShowForPath("/home/u/Other", false));
        Advance(1);
    }
    // The interval is over and the stored count is 8, so the flag alone has to cause this refusal.
    EXPECT_FALSE(m_Rule.ShowForPath("/x", true)) << "already on screen";
}

TEST_F(Unreadable, NeverAgainOnlyWhenTheBoxWasOfferedAndTicked) {
    // Either flag alone stores nothing, not even a count; both together store -1.
    m_Rule.StoreSetting(false, true);
    EXPECT_EQ(m_Host.stored.count(kShownCountKey), 0u);
    m_Rule.StoreSetting(true, false);
    EXPECT_EQ(m_Host.stored.count(kShownCountKey), 0u);
    m_Rule.StoreSetting(true, true);
    EXPECT_EQ(m_Host.stored[kShownCountKey], "-1");
    // This rule has not shown anything yet, so the daily interval cannot be the reason for the
    // refusal; the stored -1 is.
    EXPECT_FALSE(m_Rule.ShowForPath("/x", false));
    EXPECT_FALSE(CUnreadableFolderRule::ShowForPreferencePane());
}

TEST(UnreadableWindow, FourthShowingTickedAndClosedStoresNeverAgain) {
    // Called for its effect: the application object must exist before the window below is made.
    velko::ui::testing::UiTestApp();
    platform::CVirtualClock clock;
    platform::CEventLoop loop(&clock);
    CFakeHost host;
    // Placed in stored, so the window has to reload to see it. As in the steps above, 3 brings the
    // box instead of the dismiss button.
    host.stored[kShownCountKey] = "3";
    CUnreadableFolderWindow window(loop, host);
    ASSERT_TRUE(window.ShowForPath("/home/u/Private"));
    EXPECT_FALSE(window.DontShowAgain()->isHidden());
    EXPECT_TRUE(window.NotNow()->isHidden());
    window.DontShowAgain()->setChecked(true);
    // One click opens the folder, keeps the tick and closes the window; the -1 replaces whatever
    // count the showing left.
    window.OpenFolder()->click();
    EXPECT_EQ(host.log, Lines{"open folder /home/u/Private"});
    EXPECT_EQ(host.stored[kShownCountKey], "-1");
    EXPECT_FALSE(window.isVisible());
}

TEST(HardwareWindow, KeepApprovesAndRefuseEndsTheTray) {
    velko::ui::testing::UiTestApp();
    CFakeHost host;
    Lines loginItem;
    bool installed = false;
    // In this order the port asks whether the login item exists, adds it and removes it. installed
    // is captured by reference, so the test can change the answer between two showings of the same
    // window.
    SLoginItemPort port{[&installed] { return installed; }, [&loginItem] { loginItem.push_back("add"); },
                        [&loginItem] { loginItem.push_back("remove"); }};
    CHardwareChangedWindow window(host, port);
    window.ShowWindow();
    EXPECT_TRUE(window.isVisible());
    window.KeepButton()->click();
    EXPECT_FALSE(window.isVisible());
    EXPECT_EQ(host.log, Lines{"post 1 request_connect hwid-approved=1"});
    EXPECT_EQ(loginItem, Lines{"add"});
    installed = true;
    window.ShowWindow();
    window.KeepButton()->click();
    EXPECT_EQ(loginItem, Lines{"add"}) << "an installed login item stays as it is";
    // Cleared so that the comparison below proves that a refusal posts nothing to the agent.
    host.log.clear();
    window.ShowWindow();
    window.RefuseButton()->click();
    EXPECT_EQ(loginItem, (Lines{"add", "remove"}));
    EXPECT_EQ(host.log, Lines{"terminate"});
}

TEST(Announcements, ParsedWithATitleAndAnHttpsAddressOnly) {
    // The sizes in the JSON make no difference: the result equals one built from the title and the
    // address alone.
    EXPECT_EQ(ParseAnnouncement(R"({"title":"News","url":"https://x.invalid/a","width":3000,"height":3000})").Value(),
              (SAnnouncement{"News", "https://x.invalid/a"}));
    // An empty title is replaced by a general heading, whereas a missing or non-https address
    // fails the whole announcement.
    EXPECT_EQ(ParseAnnouncement(R"({"title":"","url":"https://x.invalid/a"})").Value().title, "Announcement");
    EXPECT_FALSE(ParseAnnouncement(R"({"title":"t","url":"http://x.invalid/a"})"));
    EXPECT_FALSE(ParseAnnouncement(R"({"title":"t"})"));
    EXPECT_FALSE(ParseAnnouncement("not json"));
    // Valid JSON, but an array and not an object.
    EXPECT_FALSE(ParseAnnouncement("[1]"));
}

// The presence is built in the constructor's body, after the application object exists, and gets
// pointers to m_Http and m_LoginItem through the options. It is declared last, so it is destroyed
// before the things it points to.
class Presence : public ::testing::Test {
protected:
    Presence() : m_Loop(&m_Clock) {
        velko::ui::testing::UiTestApp();
        STrayPresenceOptions options;
        options.http = &m_Http;
        options.iconHost = ui::CTrayIcon::EHost::kStatusWindow;
        options.loginItem = &m_LoginItem;
        m_Presence = std::make_unique<CTrayPresence>(m_Loop, m_Host, m_Fallback, options);
    }
    // Values are text, numbers included: a count of three files is passed as "3".
    static NotificationDictionary Event(std::initializer_list<std::pair<const char*, std::string>> pairs) {
        NotificationDictionary info;
        for (const auto& [k, v] : pairs) info.SetString(k, v);
        return info;
    }
    void Run() { m_Loop.RunInMode(0, false); }

    // Three of the calls write to log; the others are empty, so a call passed on to one of those
    // leaves no trace.
    class CFallback : public IUserInterface {
    public:
        void ShowNotification(const TEventPairs&) override {}
        void ShowMessage(const SPopup&) override {}
        void TransferProgress() override {}
        void BackupProgress() override {}
        void SetBackupError(bool) override {}
        void SetLimitedConnection(bool) override {}
        void SetOutOfQuota(bool) override {}
        void SetStatusIcon(int) override {}
        void SetStatusItemEnabled(bool) override {}
        void SetLockedFilesConnected(bool) override { log.push_back("locked files"); }
        void ShowHardwareChanged() override {}
        void ShowEulaAcceptance(bool) override {}
        void OpenSubscribeDialog(const std::string& id) override { log.push_back("subscribe " + id); }
        void ShowFullDiskAccess(const std::string&) override {}
        void ShowConflictDialog(const std::string&, const std::string&) override {}
        void ShowNetworkError(const std::string& m) override { log.push_back("network " + m); }
        void AskAllowBackup(const std::string&, const std::string&, std::function<void(bool)>) override {}
        void CloseAllowBackupAlert() override {}
        Lines log;
    };

    platform::CVirtualClock m_Clock;
    platform::CEventLoop m_Loop;
    CFakeHost m_Host;
    CFakeHttp m_Http;
    CFallback m_Fallback;
    SLoginItemPort m_LoginItem{[] { return true; }, [] {}, [] {}};
    std::unique_ptr<CTrayPresence> m_Presence;
};

TEST_F(Presence, TheIconFollowsStatusAndPendingSyncFiles) {
    m_Presence->SetStatusIcon(4);
    // rfind from position 0 asks whether the name begins this way; the test leaves the ending
    // open.
    EXPECT_EQ(m_Presence->Icon().DrawnImage().rfind("mini-online", 0), 0u);
    // Three files waiting to go out add "-dirty" to the picture for status 1. Status 7 shows the
    // plain picture although the count has not changed. The popups' connected flag is false with 7
    // and true with 4.
    m_Presence->HandleSyncProgress(Event({{"outfiles", "3"}, {"infiles", "0"}}));
    m_Presence->SetStatusIcon(1);
    EXPECT_EQ(m_Presence->IconModel().LastImage(), "mini-disconnected-dirty");
    m_Presence->SetStatusIcon(7);
    EXPECT_EQ(m_Presence->IconModel().LastImage(), "mini-disconnected");
    EXPECT_TRUE(m_Presence->Notifications().Connected() == false);
    m_Presence->SetStatusIcon(4);
    EXPECT_TRUE(m_Presence->Notifications().Connected());
}

TEST_F(Presence, MessagesBecomePopupsAndOtherWindowsGoToTheFallback) {
    m_Presence->ShowNotification({{"id", "m1"}, {"text", "hello"}, {"timeout", "5"}});
    EXPECT_EQ(m_Presence->Notifications().ShownIdentifiers(), Lines{"MESSAGE:m1"});
    m_Presence->OpenSubscribeDialog("1");
    m_Presence->ShowNetworkError("down");
    EXPECT_EQ(m_Fallback.log, (Lines{"subscribe 1", "network down"}));
    // The presence acts on this call itself by disabling its own menu.
    m_Presence->SetStatusItemEnabled(false);
    EXPECT_FALSE(m_Presence->Menu().Menu()->isEnabled());
}

TEST_F(Presence, AMessageWithoutTimeOutStaysUntilDismissed) {
    SPopup popup;
    popup.text = "Upgrade available";
    popup.timeout = 0;
    popup.linkText = "Details";
    popup.link = "https://x.invalid/upgrade";
    m_Presence->ShowMessage(popup);
    // A time-out of 0 means no limit, not zero seconds. An hour of virtual time passes and the
    // loop is run, so a timer set for this popup would have fired by now.
    m_Clock.Advance(3600);
    m_Loop.ClockChanged();
    Run();
    ASSERT_EQ(m_Presence->Notifications().ShownIdentifiers().size(), 1u) << "hidden at once";
    // The popup was given no identifier, so the test asks under which name it is shown.
    const std::string id = m_Presence->Notifications().ShownIdentifiers()[0];
    EXPECT_EQ(m_Presence->Notifications().ShownPopup(id)->MessageContent()->link, "https://x.invalid/upgrade");
}

TEST_F(Presence, ATrayWindowLinkOfAPopupOpensInTheProgramAndIsNeverPosted) {
    SPopup popup;
    popup.text = "2 sync errors";
    popup.linkText = "Show";
    popup.link = "notification:sync_error";
    m_Presence->ShowMessage(popup);
    ASSERT_EQ(m_Presence->Notifications().ShownIdentifiers().size(), 1u);
    ui::IPopup* shown = m_Presence->Notifications().ShownPopup(m_Presence->Notifications().ShownIdentifiers()[0]);
    ASSERT_TRUE(shown);
    // Kept so that exactly one new line can be demanded: opening the link and posting it as well
    // would give two.
    const size_t before = m_Host.log.size();
    m_Presence->Notifications().PopupButtonPressed(shown);
    // The bus refuses such links from any sender, so a posted one would open nothing.
    ASSERT_EQ(m_Host.log.size(), before + 1);
    EXPECT_EQ(m_Host.log.back(), "open notification:sync_error");
}

TEST_F(Presence, AnnouncementsFromTheFirstAgentOnlyAndNotDuringSetUp) {
    const std::string json = R"({"title":"Maintenance tonight","url":"https://x.invalid/news"})";
    // Three announcements that must show nothing, each for its own reason: the wrong agent, a
    // running set-up and a plain http address. The set-up flag is reset before the third, so that
    // its content alone can be the reason.
    m_Presence->HandleAnnouncement(Event({{"agent-id", "2"}, {"json", json}}));
    m_Host.setupRunning = true;
    m_Presence->HandleAnnouncement(Event({{"agent-id", "1"}, {"json", json}}));
    m_Host.setupRunning = false;
    m_Presence->HandleAnnouncement(Event({{"agent-id", "1"}, {"json", R"({"url":"http://x.invalid/"})"}}));
    // This also shows that the announcement refused during set-up does not turn up later, once the
    // flag is false.
    EXPECT_TRUE(m_Presence->Notifications().ShownIdentifiers().empty());
    m_Presence->HandleAnnouncement(Event({{"agent-id", "1"}, {"json", json}}));
    ASSERT_EQ(m_Presence->Notifications().ShownIdentifiers(), Lines{"MESSAGE:announcement"});
    ui::IPopup* popup = m_Presence->Notifications().ShownPopup("MESSAGE:announcement");
    ASSERT_TRUE(popup && popup->MessageContent());
    EXPECT_EQ(popup->MessageContent()->text, "Maintenance tonight");
    EXPECT_EQ(popup->MessageContent()->link, "https://x.invalid/news");
    m_Presence->Notifications().PopupButtonPressed(popup);
    // An https link takes the other way from a "notification:" one: it is posted as an event under
    // agent id 0 and not opened by the host.
    EXPECT_EQ(m_Host.log.back(), "post 0 user_message message-delivery=load-url link-url=https://x.invalid/news");
}

TEST_F(Presence, AgreementLinksAreAskedOfTheWebApi) {
    m_Presence->ShowEulaAcceptance(true);
    ASSERT_EQ(m_Http.urls.size(), 1u);
    EXPECT_NE(m_Http.urls[0].find("https://api.invalid/"), std::string::npos);
    EXPECT_NE(m_Http.urls[0].find("command=getEulaLinks"), std::string::npos);
    // CFakeHost's user id is "user 7"; its blank has to be percent-encoded in the query.
    EXPECT_NE(m_Http.urls[0].find("userId=user%207"), std::string::npos);
    m_Http.Answer(200, EulaAnswer(kTwoLinks));
    Run();
    EXPECT_TRUE(m_Presence->EulaWindow().isVisible());
    // urls keeps answered requests too, so the count is one request for the links plus two for the
    // documents.
    EXPECT_EQ(m_Http.urls.size(), 3u) << "the two documents are fetched";
    m_Presence->EulaWindow().close();
}

}  // namespace
}  // namespace velko::statusapp::windows

namespace velko::statusapp::windows {
namespace {

// Against a real notification server: run by testing/xvfb_notifications.py, which starts dunst on
// a private bus and display and sets QUILLFEN_NOTIFICATION_SERVER; skipped elsewhere.
std::string Shell(const std::string& command) {
    // Collects the command's standard output and cuts trailing newlines and blanks, so that "1\n"
    // compares equal to "1". A command that cannot be started gives an empty string, the same as
    // one that prints nothing, which is why callers compare with a definite answer.
    std::string out;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        char buffer[256];
        while (fgets(buffer, sizeof buffer, pipe)) out += buffer;
        pclose(pipe);
    }
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return out;
}

// Waits in real time, because the notification server is another process that a virtual clock does
// not move. The condition is tested before the time, so one that already holds succeeds at once.
template <class TDone>
bool SpinUntil(TDone done, double seconds = 15) {
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > seconds * 1000) return false;
        // Qt's events must be handled between the checks, or the server's replies would not be
        // delivered. processEvents returns early when nothing is waiting, so the sleep keeps the
        // loop from spinning.
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        QThread::msleep(20);
    }
    return true;
}

TEST(NotificationServer, APopupReachesDunstAndItsButtonPostsTheLink) {
    if (qEnvironmentVariable("QUILLFEN_NOTIFICATION_SERVER") != "1") GTEST_SKIP() << "no notification server";
    velko::ui::testing::UiTestApp();
    platform::CVirtualClock clock;
    platform::CEventLoop loop(&clock);
    CFakeHost host;
    CFakeHttp http;
    // The overrides are private here but can still be called, since the presence reaches them
    // through IUserInterface.
    class CNoWindows : public IUserInterface {
        void ShowNotification(const TEventPairs&) override {}
        void ShowMessage(const SPopup&) override {}
        void TransferProgress() override {}
        void BackupProgress() override {}
        void SetBackupError(bool) override {}
        void SetLimitedConnection(bool) override {}
        void SetOutOfQuota(bool) override {}
        void SetStatusIcon(int) override {}
        void SetStatusItemEnabled(bool) override {}
        void SetLockedFilesConnected(bool) override {}
        void ShowHardwareChanged() override {}
        void ShowEulaAcceptance(bool) override {}
        void OpenSubscribeDialog(const std::string&) override {}
        void ShowFullDiskAccess(const std::string&) override {}
        void ShowConflictDialog(const std::string&, const std::string&) override {}
        void ShowNetworkError(const std::string&) override {}
        void AskAllowBackup(const std::string&, const std::string&, std::function<void(bool)>) override {}
        void CloseAllowBackupAlert() override {}
    } fallback;
    SLoginItemPort loginItem{[] { return true; }, [] {}, [] {}};
    STrayPresenceOptions options;
    options.forceNotifications = true;
    options.http = &http;
    options.loginItem = &loginItem;
    options.iconHost = ui::CTrayIcon::EHost::kStatusWindow;
    CTrayPresence presence(loop, host, fallback, options);
    // Without desktop notifications the server would have nothing to count, and the wait below
    // would run its full 15 seconds before failing.
    ASSERT_TRUE(presence.UsesDesktopNotifications());

    // The time-out of 120 seconds is well above the three waits of at most 15 seconds each, so a
    // count of 0 at the end comes from the pressed button and not from expiry.
    presence.ShowNotification({{"id", "n1"},
                               {"text", "Backup <b>finished</b>"},
                               {"timeout", "120"},
                               {"url-text", "Show report"},
                               {"url-link", "https://x.invalid/report"}});
    ASSERT_TRUE(SpinUntil([] { return Shell("dunstctl count displayed") == "1"; }))
        << "dunst shows " << Shell("dunstctl count displayed");
    // dunst's context menu lists the actions and its menu program (the driver's) picks the button.
    (void)Shell("dunstctl context");
    const std::string posted = "post 0 user_message message-delivery=load-url link-url=https://x.invalid/report";
    // Searched for anywhere in the log, so other lines may come before or after it; the log is
    // printed if the wait runs out.
    ASSERT_TRUE(SpinUntil([&host, &posted] {
        return std::find(host.log.begin(), host.log.end(), posted) != host.log.end();
    })) << ::testing::PrintToString(host.log);
    EXPECT_TRUE(SpinUntil([] { return Shell("dunstctl count displayed") == "0"; })) << "pressed: closed on the server";
}

}  // namespace
}  // namespace velko::statusapp::windows
