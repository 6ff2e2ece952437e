/*
 * Tests the sign-in controller and its loopback listener at two depths. OnlinePasswordFake drives
 * the controller with a fake HTTP client, account and view on a virtual clock: a test starts a
 * flow, answers the latest request by hand and checks view, result and Busy.
 * OnlinePasswordEmulator runs the same controller against an emulated server over real HTTPS, with
 * a script in place of the browser. Table-driven tests reuse one controller for their cases, so
 * each case must end its flow, or the next would be refused.
 */
#include "client/common/web/OnlinePassword.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>

#include "common/base/Logger.h"
#include "platform/clock/Clock.h"
#include "platform/runloop/EventLoop.h"
#include "tests/support/Emulator.h"
#include "tests/support/TempFolder.h"
#include "tests/support/Waits.h"

namespace velko::web {
namespace online_password_test {

// Keeps the requests and lets the test decide when and how the latest one is answered, so every
// step between request and reply can be looked at.
class CFakeHttp : public CHttpClientInterface {
public:
    THttpRequestId Perform(const SHttpRequest& request) override {
        requests.push_back(request);
        return ++lastId;
    }
    // Nothing is removed on a cancel; the request stays in the list and later checks still count
    // it.
    bool Cancel(THttpRequestId) override { return true; }
    void CancelAll() override {}
    // Answers the latest request.
    void Answer(const std::string& body, int status = 200) {
        // A status of -1 with an empty body plays a request that failed on the network and leads
        // to NetworkError.
        SHttpResponse response;
        response.statusCode = status;
        response.body = body;
        requests.back().completion(lastId, response);
    }
    std::string LastUrl() const { return requests.empty() ? "" : requests.back().url; }
    std::vector<SHttpRequest> requests;
    THttpRequestId lastId = 0;
};

class CFakeAccount : public IOnlinePasswordAccount {
public:
    bool AskForPassword() const override { return ask; }
    // Turns ask off as the real settings would, so a remembered answer shows in the account and a
    // later flow would skip the dialog.
    bool StoreAskForPasswordOff() override {
        ask = false;
        ++stores;
        return true;
    }
    bool Locked() const override { return locked; }
    std::string Email() const override { return "ada@example.com"; }
    std::string Rcid() const override { return "R1"; }
    std::optional<std::string> AuthenticationKey() const override { return key; }
    bool ask = true, locked = false;
    int stores = 0;
    // Emptied by the test that needs an account without a stored key.
    std::optional<std::string> key = std::string("K-one");
};

// Records what the controller shows. The flags follow the latest show or close call, while alerts
// and shakes add up until the view is replaced.
class CFakeView : public IOnlinePasswordView {
public:
    void ShowAlert(EStyle, const std::string& title, const std::string& message, const std::string&) override {
        alerts.push_back(title + ": " + message);
    }
    void ShowPasswordDialog(bool rememberEnabled) override {
        dialog = true;
        remember = rememberEnabled;
    }
    void SetChecking(bool on) override { checking = on; }
    void ShakePasswordDialog() override { ++shakes; }
    void ShowPasswordLocked(const std::string& text) override { locked = text; }
    void ClosePasswordDialog() override { dialog = false; }
    void ShowSsoWindow() override { sso = true; }
    void CloseSsoWindow() override { sso = false; }
    std::vector<std::string> alerts;
    bool dialog = false, remember = false, checking = false, sso = false;
    int shakes = 0;
    std::string locked;
};

// Builds a server answer. The return code "RC<code>" is the text that turns up in alerts, so code
// 69 reads "RC69". Without fields the commandResponse element is left out, which the controller
// sees as empty values.
std::string Answer(int code, const std::string& fields = "") {
    return "<velkoApiResponse><responseCode>" + std::to_string(code) + "</responseCode><returnCode>RC" +
           std::to_string(code) + "</returnCode>" + (fields.empty() ? "" : "<commandResponse>" + fields + "</commandResponse>") +
           "</velkoApiResponse>";
}

class OnlinePasswordFake : public ::testing::Test {
protected:
    OnlinePasswordFake() {
        COnlinePasswordController::SHooks hooks;
        hooks.openUrl = [this](const std::string& url) {
            opened.push_back(url);
            return true;
        };
        hooks.notifySettingsChanged = [this](const std::string& agent, int hint) {
            notified.push_back(agent + ":" + std::to_string(hint));
        };
        hooks.brand = [](std::string text) {
            // Replaces the first occurrence of each placeholder, which is enough as each text
            // holds one.
            for (auto [from, to] : {std::pair<std::string, std::string>{"$(BRAND_LONG_SERVICE)", "Quill Online"},
                                    {"$(BRAND_SHORT_NAME)", "Quill"}}) {
                const size_t at = text.find(from);
                if (at != std::string::npos) text.replace(at, from.size(), to);
            }
            return text;
        };
        hooks.terminate = [this] { ++terminated; };
        controller = std::make_unique<COnlinePasswordController>(connection, account, view, CRunLoop(&loop), hooks);
    }
    bool Authenticate() {
        // An empty result means the callback has not run, so a waiting flow can be told from one
        // that ended with false.
        result.reset();
        return controller->AuthenticateUser([this](bool ok) { result = ok; });
    }

    CMemoryLogger log{6};
    platform::CVirtualClock clock;
    // Time stands still unless a test advances the clock, so the five-minute limit needs no real
    // waiting.
    platform::CEventLoop loop{&clock};
    CFakeHttp http;
    CWebApiConnection connection{http, CRunLoop(&loop), "https://api.test"};
    CFakeAccount account;
    CFakeView view;
    std::vector<std::string> opened, notified;
    int terminated = 0;
    std::optional<bool> result;
    // Declared last and so destroyed first, while the connection, account, view and loop it refers
    // to still exist.
    std::unique_ptr<COnlinePasswordController> controller;
};

TEST_F(OnlinePasswordFake, NoPasswordAskedMeansAuthenticatedWithoutARequest) {
    account.ask = false;
    ASSERT_TRUE(Authenticate());
    // The result is there without a pass of the loop, because the callback runs inside
    // AuthenticateUser.
    EXPECT_EQ(result, true);
    EXPECT_TRUE(http.requests.empty());
    EXPECT_FALSE(controller->Busy());
}

// How each answer to "beginSsoForRCID" goes on.
TEST_F(OnlinePasswordFake, BeginSsoAnswers) {
    // An empty result stands for a flow that waits at the dialog or the SSO window; alert is
    // compared as a prefix.
    struct SCase {
        std::string body;
        int status;
        bool dialog, sso;
        std::optional<bool> result;
        std::string alert;
    };
    // Codes 120 and 1 open the password dialog. Code 0 needs both the address and the token, so
    // the case without a token fails without an alert. 69 and 37 warn with the server's text,
    // while an unknown code and a body that is not XML end quietly.
    const SCase cases[] = {
        {Answer(120), 200, true, false, std::nullopt, ""},
        {Answer(1), 200, true, false, std::nullopt, ""},
        {Answer(0, "<ssoLoginStartUrl>https://sso.test/s</ssoLoginStartUrl><ssoAuthToken>T</ssoAuthToken>"), 200, false,
         true, std::nullopt, ""},
        {Answer(0, "<ssoLoginStartUrl>https://sso.test/s</ssoLoginStartUrl>"), 200, false, false, false, ""},
        {Answer(69), 200, false, false, false, "Authorization error: Unable to start up SSO login: RC69"},
        {Answer(37), 200, false, false, false, "Authorization error: Unable to start up SSO login: RC37"},
        {Answer(2), 200, false, false, false, ""},
        {"not xml", 200, false, false, false, ""},
        {"", -1, false, false, false, "Network error.: Connection failed! Error - "},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.body);
        // Assigned in place, so the controller's reference stays valid while flags and alerts
        // start afresh.
        view = CFakeView();
        opened.clear();
        ASSERT_TRUE(Authenticate());
        ASSERT_NE(http.LastUrl().find("command=beginSsoForRCID&rcId=R1"), std::string::npos);
        http.Answer(c.body, c.status);
        EXPECT_EQ(view.dialog, c.dialog);
        EXPECT_EQ(view.sso, c.sso);
        EXPECT_EQ(result, c.result);
        if (c.alert.empty()) {
            EXPECT_TRUE(view.alerts.empty());
        } else {
            ASSERT_EQ(view.alerts.size(), 1u);
            // The network case goes on with an error text that is not fixed here, so only the
            // beginning is compared.
            EXPECT_EQ(view.alerts[0].substr(0, c.alert.size()), c.alert);
        }
        if (c.sso) {
            ASSERT_EQ(opened.size(), 1u);
            // The comparison stops before the port, which the kernel picks anew for each listener.
            // The dots arrive as %2E, as EncodeHttpParameter escapes them.
            EXPECT_EQ(opened[0].rfind("https://sso.test/s?redirectUri=http%3A%2F%2F127%2E0%2E0%2E1%3A", 0), 0u);
        }
        // A waiting flow is cancelled here, since the next Authenticate would be refused while it
        // runs.
        if (!result) {
            if (c.sso) controller->SsoCancelPressed();
            else controller->CancelPressed();
        }
        EXPECT_FALSE(controller->Busy());
    }
}

TEST_F(OnlinePasswordFake, PasswordCheckOutcomes) {
    struct SCase {
        int code;
        bool remember, locked;
        int shakes;
        std::string lockedText;
        std::optional<bool> result;
        std::vector<std::string> notified;
        bool askAfter;
    };
    // "1:16384" is agent "1" with kHintUpdateUserInfo, 0x4000. It is expected only where the
    // password was right, the box was ticked and the settings were not locked.
    const SCase cases[] = {
        {2, false, false, 1, "", std::nullopt, {}, true},
        {116, true, false, 0,
         "Your account is password locked. Please reset your password via the Quill Online login page.", std::nullopt, {}, true},
        {0, false, false, 0, "", true, {}, true},
        {0, true, false, 0, "", true, {"1:16384"}, false},
        {0, true, true, 0, "", true, {}, true},  // locked settings: the box is off whatever it says
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.code);
        view = CFakeView();
        notified.clear();
        // Switched on again because a case with a remembered answer turns it off.
        account.ask = true;
        account.locked = c.locked;
        ASSERT_TRUE(Authenticate());
        http.Answer(Answer(120));
        ASSERT_TRUE(view.dialog);
        EXPECT_EQ(view.remember, !c.locked);
        // The password holds "&" and "=", so unescaped it would add a parameter x to the request;
        // it has to arrive as pw%26x%3D1.
        controller->OkPressed("pw&x=1", c.remember);
        EXPECT_TRUE(view.checking);
        EXPECT_NE(http.LastUrl().find("command=verifyAccount&username=ada%40example%2Ecom&password=pw%26x%3D1"),
                  std::string::npos);
        http.Answer(Answer(c.code));
        EXPECT_FALSE(view.checking);
        EXPECT_EQ(view.shakes, c.shakes);
        EXPECT_EQ(view.locked, c.lockedText);
        EXPECT_EQ(result, c.result);
        // The dialog stays open exactly while the flow has no result, so the user can try again.
        EXPECT_EQ(view.dialog, !c.result.has_value());
        EXPECT_EQ(notified, c.notified);
        EXPECT_EQ(account.ask, c.askAfter);
        // A wrong or locked password does not end the flow; the cancel does, with false.
        if (!c.result) {
            controller->CancelPressed();
            EXPECT_EQ(result, false);
        }
        EXPECT_FALSE(controller->Busy());
    }
}

TEST_F(OnlinePasswordFake, LaunchUrlWithPasshashTicketAndTheAlertsOfItsCodes) {
    account.ask = false;
    struct SCase {
        std::string ticketAnswer;
        std::vector<std::string> opened;
        std::string alert;
        int terminated;
    };
    // The ticket is escaped twice on its way: the XML "t&amp;1" is read as "t&1" and goes into the
    // address as "t%261". An answer that is not XML opens the plain base page, and that does not
    // quit the program.
    const SCase cases[] = {
        {Answer(0, "<ticket>t&amp;1</ticket>"), {"https://web.test/web/front/ticketlogin.jsp?ticket=t%261"}, "", 1},
        {Answer(69), {}, "Device Disabled: This device has been disabled. Please contact your Quill administrator", 0},
        {Answer(124), {}, "User Account Disabled: The user account has been disabled. Please contact your Quill administrator", 0},
        {Answer(2), {}, "", 0},
        {"<html>", {"https://web.test"}, "", 0},
    };
    // Set for the whole table, so a count of 0 shows that the hook was left alone although
    // quitting was wanted.
    controller->SetWantTerminate(true);
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.ticketAnswer);
        view = CFakeView();
        opened.clear();
        terminated = 0;
        controller->LaunchUrl("%@/web/front/ticketlogin.jsp?ticket=%@", "https://web.test");
        ASSERT_NE(http.LastUrl().find("command=createOnetimeToken&rcId=R1"), std::string::npos);
        http.Answer(Answer(0, "<onetimetoken>tok</onetimetoken>"));
        // The expected value comes from PassHashFromToken itself, so this checks that the stored
        // key and the fresh token reach it in the right order, not the hash.
        EXPECT_NE(http.LastUrl().find("command=generateLoginTicketFromSecret&rcId=R1&passhash=" +
                                      PassHashFromToken("K-one", "tok")),
                  std::string::npos);
        http.Answer(c.ticketAnswer);
        EXPECT_EQ(opened, c.opened);
        EXPECT_EQ(terminated, c.terminated);
        if (c.alert.empty()) {
            EXPECT_TRUE(view.alerts.empty());
        } else {
            EXPECT_EQ(view.alerts, std::vector<std::string>{c.alert});
        }
        EXPECT_FALSE(controller->Busy());
    }
    // Neither the ticket nor the passhash may show up in the log after any of the cases.
    EXPECT_FALSE(log.Contains("t&1"));
    EXPECT_FALSE(log.Contains(PassHashFromToken("K-one", "tok")));
}

// A ticket for a page the caller builds: it goes to the caller, never to the browser, and every
// way the flow ends answers exactly once, on a later pass of the loop.
TEST_F(OnlinePasswordFake, GetTicketAnswersOnceWithTheTicketOrNothing) {
    account.ask = false;
    struct SCase {
        const char* name;
        std::string tokenAnswer;  // empty: the token request fails on the network (status -1)
        std::string ticketAnswer;
        std::optional<std::string> ticket;
        size_t alerts;
    };
    // "no token" answers with code 0 but no field, so no ticket request follows and its
    // ticketAnswer stays empty. The device and network cases also raise an alert, though the
    // caller gets nothing.
    const SCase cases[] = {
        {"ticket", Answer(0, "<onetimetoken>tok</onetimetoken>"), Answer(0, "<ticket>t&amp;1</ticket>"), "t&1", 0},
        {"device disabled", Answer(0, "<onetimetoken>tok</onetimetoken>"), Answer(69), std::nullopt, 1},
        {"not xml", Answer(0, "<onetimetoken>tok</onetimetoken>"), "<html>", std::nullopt, 0},
        {"no token", Answer(0), "", std::nullopt, 0},
        {"network", "", "", std::nullopt, 1},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.name);
        view = CFakeView();
        int answers = 0;
        std::optional<std::string> got;
        controller->GetTicket([&](std::optional<std::string> ticket) {
            ++answers;
            got = std::move(ticket);
        });
        ASSERT_NE(http.LastUrl().find("command=createOnetimeToken&rcId=R1"), std::string::npos);
        if (c.tokenAnswer.empty()) {
            http.Answer("", -1);
        } else {
            http.Answer(c.tokenAnswer);
            // An empty ticketAnswer marks a flow that has ended at the token step.
            if (!c.ticketAnswer.empty()) {
                ASSERT_NE(http.LastUrl().find("command=generateLoginTicketFromSecret"), std::string::npos);
                http.Answer(c.ticketAnswer);
            }
        }
        EXPECT_EQ(answers, 0) << "answered inside the answer's own call";
        // DeliverTicket posts a timer that is due at once, so a single pass on the unmoved clock
        // delivers it.
        loop.RunInMode(0, false);
        EXPECT_EQ(answers, 1);
        EXPECT_EQ(got, c.ticket);
        EXPECT_EQ(view.alerts.size(), c.alerts);
        EXPECT_FALSE(controller->Busy());
        // A second pass would bring out another answer, such as one posted by EndFlow on top of
        // the ticket.
        loop.RunInMode(0, false);
        EXPECT_EQ(answers, 1);
    }
    EXPECT_TRUE(opened.empty());
    EXPECT_FALSE(log.Contains("t&1"));
}

TEST_F(OnlinePasswordFake, GetTicketWhileAFlowRunsAnswersNothingAndLeavesTheFlow) {
    // This flow stays at its first request, which is left unanswered so that GetTicket finds the
    // controller busy.
    ASSERT_TRUE(Authenticate());
    const size_t sent = http.requests.size();
    std::vector<std::optional<std::string>> got;
    controller->GetTicket([&](std::optional<std::string> ticket) { got.push_back(std::move(ticket)); });
    EXPECT_EQ(http.requests.size(), sent);
    loop.RunInMode(0, false);
    // The refused caller still gets its one answer, with no ticket.
    EXPECT_EQ(got, std::vector<std::optional<std::string>>{std::nullopt});
    EXPECT_TRUE(controller->Busy());

    // A cancelled password question answers the ticket's caller with nothing.
    account.ask = true;
    // Destroying the controller in its first step cancels its request; with that request still
    // pending the new controller would refuse GetTicket.
    controller = nullptr;
    // Empty hooks make the constructor fill in openUrl and brand, and the two others stay unset.
    controller = std::make_unique<COnlinePasswordController>(connection, account, view, CRunLoop(&loop),
                                                              COnlinePasswordController::SHooks{});
    got.clear();
    controller->GetTicket([&](std::optional<std::string> ticket) { got.push_back(std::move(ticket)); });
    // Code 1 leads to the password dialog, where the flow waits for the cancel.
    http.Answer(Answer(1));
    ASSERT_TRUE(view.dialog);
    controller->CancelPressed();
    loop.RunInMode(0, false);
    EXPECT_EQ(got, std::vector<std::optional<std::string>>{std::nullopt});
    EXPECT_FALSE(controller->Busy());
}

TEST_F(OnlinePasswordFake, LaunchUrlWhileACheckRunsOnlyWarns) {
    ASSERT_TRUE(Authenticate());
    const size_t sent = http.requests.size();
    controller->LaunchUrl("%@/x?t=%@", "https://web.test");
    EXPECT_EQ(http.requests.size(), sent);
    EXPECT_TRUE(log.Contains("WARNING: There is existing url request in front, skipping launchURL: "));
    // AuthenticateUser is refused in the same way, but tells its caller by returning false.
    EXPECT_FALSE(Authenticate());
}

TEST_F(OnlinePasswordFake, NoKeyOrNoTokenOpensNothing) {
    account.ask = false;
    account.key.reset();
    controller->LaunchUrl("%@/p?t=%@", "https://web.test");
    http.Answer(Answer(0, "<onetimetoken>tok</onetimetoken>"));
    // The single request is the one for the token; without a key no ticket is asked for.
    EXPECT_EQ(http.requests.size(), 1u);
    account.key = "K";
    controller->LaunchUrl("%@/p?t=%@", "https://web.test");
    http.Answer(Answer(0));
    // The second launch adds its token request, and the answer without a token ends it there.
    EXPECT_EQ(http.requests.size(), 2u);
    EXPECT_TRUE(opened.empty());
    EXPECT_FALSE(controller->Busy());
}

// The SSO waits for the browser's redirect to its loopback address; the 5 minutes run on the
// loop's clock.
TEST_F(OnlinePasswordFake, SsoEndsAfterFiveMinutesWithoutARedirect) {
    ASSERT_TRUE(Authenticate());
    http.Answer(Answer(0, "<ssoLoginStartUrl>https://sso.test/s?a=1</ssoLoginStartUrl><ssoAuthToken>T</ssoAuthToken>"));
    ASSERT_TRUE(view.sso);
    ASSERT_EQ(opened.size(), 1u);
    // The start address has a query already, so the redirect address is joined with "&" instead of
    // "?".
    EXPECT_EQ(opened[0].rfind("https://sso.test/s?a=1&redirectUri=", 0), 0u);
    const std::string redirect = controller->SsoRedirectUrl();
    EXPECT_EQ(redirect.rfind("http://127.0.0.1:", 0), 0u);
    // 299 seconds stay short of kLimitSeconds, which is 300, so the flow must still wait; two more
    // pass it.
    velko::testing::AdvanceLoop(clock, loop, 299, 10);
    EXPECT_FALSE(result);
    velko::testing::AdvanceLoop(clock, loop, 2, 1);
    EXPECT_EQ(result, false);
    EXPECT_FALSE(view.sso);
    // An empty address shows that the listener has closed, not just the window.
    EXPECT_TRUE(controller->SsoRedirectUrl().empty());
}

TEST_F(OnlinePasswordFake, SignedInButtonThenTheTicketComesFromTheSsoToken) {
    account.ask = true;
    controller->LaunchUrl("%@/f?t=%@", "https://web.test");
    // The "+" in the token would be read as a space if it went out unescaped; it is expected as
    // a%2Bb.
    http.Answer(Answer(0, "<ssoLoginStartUrl>https://sso.test/s</ssoLoginStartUrl><ssoAuthToken>a+b</ssoAuthToken>"));
    controller->SsoSignedInPressed();
    EXPECT_FALSE(view.sso);
    // The request right after the button is the one for the ticket, so the one-time token step was
    // skipped.
    EXPECT_NE(http.LastUrl().find("command=generateLoginTicketFromSecret&rcId=R1&ssoAuthToken=a%2Bb"), std::string::npos);
    http.Answer(Answer(0, "<ticket>TK</ticket>"));
    // The first opened address is the sign-in page, so the last one is compared.
    EXPECT_EQ(opened.back(), "https://web.test/f?t=TK");
}

// One request to 127.0.0.1:port, answered while the test's loop runs; the answer's whole text.
std::string Exchange(platform::CEventLoop& loop, int port, const std::string& request) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(uint16_t(port));
    // The kernel finishes the connection from the listen queue before Accept has run, so this
    // blocking call does not wait for the loop on the same thread.
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close(fd);
        return "no connection";
    }
    // Nothing reads the request until the loop runs below, so it has to fit into the socket
    // buffers.
    if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) != ssize_t(request.size())) {
        close(fd);
        return "not sent";
    }
    std::string answer;
    bool closed = false;
    // The read must not block, because the listener writes its answer from this very loop.
    velko::testing::Pump(loop, [&] {
        char buffer[4096];
        const ssize_t n = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n > 0) answer.append(buffer, size_t(n));
        // The listener closes after each answer, so the end of the stream marks the end of the
        // text.
        if (n == 0) closed = true;
        return closed;
    });
    close(fd);
    return answer;
}

// The loopback listener answers its one random path; everything else is 404 and changes nothing.
TEST_F(OnlinePasswordFake, OnlyTheStatePathOfTheListenerCompletesTheSso) {
    ASSERT_TRUE(Authenticate());
    http.Answer(Answer(0, "<ssoLoginStartUrl>https://sso.test/s</ssoLoginStartUrl><ssoAuthToken>T</ssoAuthToken>"));
    const std::string redirect = controller->SsoRedirectUrl();
    const size_t slash = redirect.find('/', 17);
    ASSERT_NE(slash, std::string::npos) << redirect;
    const int port = atoi(redirect.c_str() + 17);
    const std::string path = redirect.substr(slash);
    // 5 characters of "/sso-" and 32 hexadecimal digits.
    EXPECT_EQ(path.size(), 5u + 32u) << path;
    // Differs in the last digit alone, so a comparison that stopped early would let it through.
    const std::string other = path.substr(0, path.size() - 1) + (path.back() == '0' ? "1" : "0");
    const std::string notFound = "HTTP/1.1 404 ";
    // Each request has one thing wrong: a digit of the path, the path itself, the method, a longer
    // path, no version, the size. The last one is 9055 bytes long: four full reads give 8192,
    // which is not yet over the limit, and the fifth passes it.
    const std::string wrong[] = {
        "GET " + other + "?setupComplete=true HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
        "GET /?setupComplete=true HTTP/1.1\r\n\r\n",
        "POST " + path + "?setupComplete=true HTTP/1.1\r\nContent-Length: 0\r\n\r\n",
        "GET " + path + "/x?setupComplete=true HTTP/1.1\r\n\r\n",
        "GET " + path + "?setupComplete=true\r\n\r\n",
        "GET " + path + "?" + std::string(9000, 'a') + " HTTP/1.1\r\n\r\n",
    };
    for (const std::string& request : wrong) {
        SCOPED_TRACE(request.substr(0, 80));
        EXPECT_EQ(Exchange(loop, port, request).substr(0, notFound.size()), notFound);
        EXPECT_FALSE(result);
        EXPECT_TRUE(view.sso);
        // The same address afterwards shows that the listener was neither stopped nor started
        // anew.
        EXPECT_EQ(controller->SsoRedirectUrl(), redirect);
    }
    // The completion mark comes second here, as the controller looks for it anywhere in the query.
    const std::string answer = Exchange(loop, port, "GET " + path + "?a=b&setupComplete=true HTTP/1.1\r\n\r\n");
    EXPECT_EQ(answer.substr(0, 15), "HTTP/1.1 200 OK");
    EXPECT_EQ(result, true);
    EXPECT_FALSE(view.sso);
    EXPECT_TRUE(controller->SsoRedirectUrl().empty());
    // The listening socket is closed by now, so even the right path cannot connect.
    EXPECT_EQ(Exchange(loop, port, "GET " + path + " HTTP/1.1\r\n\r\n"), "no connection");
}

TEST(LoopbackRedirect, StatesAreFreshEachTime) {
    std::set<std::string> seen;
    for (int i = 0; i < 1000; ++i) {
        const std::string state = RandomHexState();
        ASSERT_EQ(state.size(), 32u);
        ASSERT_EQ(state.find_first_not_of("0123456789abcdef"), std::string::npos);
        // insert reports false for a value already present. With 128 random bits a repeat in 1000
        // draws is practically impossible, so one would point to a broken generator.
        ASSERT_TRUE(seen.insert(state).second);
    }
}

// Against the emulator over loopback HTTPS, with the desktop's opener replaced by a script that
// records its argument and fetches the page as a browser would (following redirects).
class OnlinePasswordEmulator : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_Emulator.Start({"--web-api", "--account", "rcid=R1", "key=K-one", "email=ada@example.com"}))
            << m_Emulator.Log();
        const std::string state = velko::testing::ReadFile(m_Emulator.Dir() + "/state.json");
        const size_t at = state.find("\"web_api_port\": ");
        ASSERT_NE(at, std::string::npos) << state;
        // 16 is the length of the searched text with its colon and space, so atoi starts at the
        // port's first digit.
        m_Base = "https://127.0.0.1:" + std::to_string(atoi(state.c_str() + at + 16));
        ASSERT_TRUE(m_Http.Initialize(m_RunLoop));
        m_Http.SetCaFile(m_Emulator.cert);
        m_Http.SetProxyProvider([](const std::string&) { return std::map<std::string, std::string>(); });
        // The server accepts this one password for the account; another one is refused.
        ASSERT_TRUE(Script(R"("passwords": {"ada@example.com": "right"})"));

        m_OpenerLog = m_Folder.File("opened");
        const std::string opener = m_Folder.File("xdg-open");
        // The script writes "open" before it fetches and "done" with the status after it, so the
        // two counts show how many fetches still run. An HTTP error gives its code, any other
        // failure the word "error".
        velko::testing::WriteFile(opener,
            "#!/usr/bin/env python3\n"
            "import os, ssl, sys, urllib.request\n"
            "log = os.environ['VELKO_TEST_OPENER_LOG']\n"
            "with open(log, 'a') as f: f.write('open ' + ' '.join(sys.argv[1:]) + '\\n')\n"
            "ctx = ssl.create_default_context(cafile=os.environ['VELKO_TEST_OPENER_CA'])\n"
            "fetch = urllib.request.build_opener(urllib.request.ProxyHandler({}),\n"
            "                                    urllib.request.HTTPSHandler(context=ctx))\n"
            "try:\n"
            "    status = fetch.open(sys.argv[1], timeout=20).status\n"
            "except Exception as e:\n"
            "    status = getattr(e, 'code', 'error')\n"
            "with open(log, 'a') as f: f.write('done %s\\n' % status)\n");
        chmod(opener.c_str(), 0700);
        const char* path = getenv("PATH");
        m_OldPath = path ? path : "";
        // The script's folder comes first, so its xdg-open is found before the desktop's; the old
        // path stays behind it because the script itself needs python3.
        setenv("PATH", (m_Folder.Path() + ":" + m_OldPath).c_str(), 1);
        setenv("VELKO_TEST_OPENER_LOG", m_OpenerLog.c_str(), 1);
        setenv("VELKO_TEST_OPENER_CA", m_Emulator.cert.c_str(), 1);

        // openUrl is left unset, so the constructor picks OpenWebUrl and the test covers that way
        // as well.
        COnlinePasswordController::SHooks hooks;  // the real opener
        hooks.notifySettingsChanged = [this](const std::string& agent, int hint) {
            m_Notified.push_back(agent + ":" + std::to_string(hint));
        };
        hooks.terminate = [this] { ++m_Terminated; };
        m_Connection = std::make_unique<CWebApiConnection>(m_Http, m_RunLoop, m_Base);
        m_Controller = std::make_unique<COnlinePasswordController>(*m_Connection, m_Account, m_View, m_RunLoop, hooks);
    }
    void TearDown() override {
        // Every opener ends before the test does: its last line is written as it exits.
        velko::testing::Pump(m_Loop, [&] { return Count("open ") == Count("done "); }, 30);
        // The controller goes before the connection, and the connection before the client is
        // halted, because each holds a reference to the next.
        m_Controller.reset();
        m_Connection.reset();
        m_Http.Halt();
        m_Emulator.Stop();
        // The environment belongs to the whole process, so later tests would otherwise start the
        // script too.
        setenv("PATH", m_OldPath.c_str(), 1);
        unsetenv("VELKO_TEST_OPENER_LOG");
        unsetenv("VELKO_TEST_OPENER_CA");
    }
    // fields is the inside of a JSON object without its braces, such as "command":
    // "verifyAccount", "code": 116.
    bool Script(const std::string& fields) {
        return m_Emulator.Control(R"({"op": "web_api_script", )" + fields + "}").find("\"ok\": true") != std::string::npos;
    }
    size_t Count(const std::string& prefix) {
        const std::string text = velko::testing::ReadFile(m_OpenerLog);
        size_t n = 0;
        // A match counts only at the start of a line, so the same text inside a logged address is
        // ignored.
        for (size_t at = text.find(prefix); at != std::string::npos; at = text.find(prefix, at + 1))
            if (at == 0 || text[at - 1] == '\n') ++n;
        return n;
    }

    CMemoryLogger m_Log{6};
    velko::testing::CTempFolder m_Folder;
    velko::testing::CEmulator m_Emulator;
    // Must be declared before m_Loop, which is initialised from it.
    CRunLoop m_RunLoop = CRunLoop::Current();
    platform::CEventLoop& m_Loop = *m_RunLoop.Get();
    CCurlHttpClient m_Http;
    std::string m_Base, m_OpenerLog, m_OldPath;
    std::unique_ptr<CWebApiConnection> m_Connection;
    CFakeAccount m_Account;
    CFakeView m_View;
    std::unique_ptr<COnlinePasswordController> m_Controller;
    std::vector<std::string> m_Notified;
    int m_Terminated = 0;
};

TEST_F(OnlinePasswordEmulator, PasswordDialogOutcomesAndTheRememberedAnswer) {
    std::optional<bool> result;
    ASSERT_TRUE(m_Controller->AuthenticateUser([&](bool ok) { result = ok; }));
    ASSERT_TRUE(velko::testing::Pump(m_Loop, [&] { return m_View.dialog; }, 30));
    // OkPressed sets checking before it returns, so waiting for the flag to fall waits for this
    // check's answer and not an earlier state.
    auto check = [&](const std::string& password) {
        m_Controller->OkPressed(password, true);
        return velko::testing::Pump(m_Loop, [&] { return !m_View.checking; }, 30);
    };
    ASSERT_TRUE(check("wrong"));
    EXPECT_EQ(m_View.shakes, 1);
    // The forced code wins over the password, so even the right one is reported as locked.
    ASSERT_TRUE(Script(R"("command": "verifyAccount", "code": 116)"));
    ASSERT_TRUE(check("right"));
    EXPECT_NE(m_View.locked.find("password locked"), std::string::npos);
    EXPECT_FALSE(result);
    // null takes the forced code away again and the password decides once more.
    ASSERT_TRUE(Script(R"("command": "verifyAccount", "code": null)"));
    ASSERT_TRUE(check("right"));
    EXPECT_EQ(result, true);
    EXPECT_FALSE(m_View.dialog);
    // The box was ticked in all three checks, but the two that failed stored and announced
    // nothing.
    EXPECT_EQ(m_Notified, std::vector<std::string>{"1:16384"});
    EXPECT_FALSE(m_Account.ask);
    // "right" is the password itself, which must not reach the log.
    EXPECT_FALSE(m_Log.Contains("right"));
}

TEST_F(OnlinePasswordEmulator, DisabledDeviceAlertsAndDoesNotQuit) {
    m_Account.ask = false;
    m_Controller->SetWantTerminate(true);
    ASSERT_TRUE(Script(R"("command": "generateLoginTicketFromSecret", "code": 69)"));
    m_Controller->LaunchUrl("%@/web/front/ticketlogin.jsp?ticket=%@", m_Base);
    // Busy falls inside the call that also shows the alert, so the alert is there when the wait
    // ends.
    ASSERT_TRUE(velko::testing::Pump(m_Loop, [&] { return !m_Controller->Busy(); }, 30));
    ASSERT_EQ(m_View.alerts.size(), 1u);
    EXPECT_EQ(m_View.alerts[0].rfind("Device Disabled: ", 0), 0u);
    // Quitting follows an opened page, and here none was opened.
    EXPECT_EQ(m_Terminated, 0);
    EXPECT_EQ(Count("open "), 0u);
}

TEST_F(OnlinePasswordEmulator, SsoThroughTheBrowserEndsOnTheTicketPage) {
    // In "redirect" the sign-in page leads straight to the loopback address; in "wait" it holds
    // the browser until sso_release, which leaves time to try a wrong path.
    for (const char* mode : {"redirect", "wait"}) {
        SCOPED_TRACE(mode);
        ASSERT_TRUE(Script(std::string(R"("sso_mode": ")") + mode + R"(", "sso": {"R1": [")" + m_Base +
                           R"(/sso/start", "sso+tok"]})"));
        // One round adds two fetches, the sign-in page and the ticket page, so it is over when the
        // count has grown by 2.
        const size_t before = Count("done ");
        m_Controller->LaunchUrl("%@/web/front/ticketlogin.jsp?ticket=%@", m_Base);
        if (std::string(mode) == "wait") {
            // The sign-in page has been opened but not finished, which proves the flow is waiting
            // for the redirect.
            ASSERT_TRUE(velko::testing::Pump(m_Loop, [&] { return Count("open ") == before + 1; }, 30));
            // A wrong path changes nothing while the browser waits for the provider.
            const std::string redirect = m_Controller->SsoRedirectUrl();
            ASSERT_FALSE(redirect.empty());
            const std::string wrong = Exchange(m_Loop, atoi(redirect.c_str() + 17),
                                               "GET /sso-0?setupComplete=true HTTP/1.1\r\n\r\n");
            EXPECT_EQ(wrong.substr(0, 12), "HTTP/1.1 404");
            EXPECT_TRUE(m_View.sso);
            EXPECT_EQ(m_Controller->SsoRedirectUrl(), redirect);
            EXPECT_NE(m_Emulator.Control(R"({"op": "sso_release"})").find("\"ok\": true"), std::string::npos);
        }
        ASSERT_TRUE(velko::testing::Pump(m_Loop, [&] { return Count("done ") == before + 2; }, 60))
            << velko::testing::ReadFile(m_OpenerLog);
        EXPECT_FALSE(m_View.sso);
        EXPECT_FALSE(m_Controller->Busy());
    }
    const std::string opened = velko::testing::ReadFile(m_OpenerLog);
    EXPECT_NE(opened.find("open " + m_Base + "/sso/start?redirectUri=http%3A%2F%2F127%2E0%2E0%2E1%3A"), std::string::npos);
    EXPECT_NE(opened.find("open " + m_Base + "/web/front/ticketlogin.jsp?ticket="), std::string::npos);
    // Two rounds of two pages; the sign-in fetch ends on the listener's own page, so its 200 comes
    // from there.
    EXPECT_EQ(Count("done 200"), 4u) << opened;
    const std::string answer = m_Emulator.Control(R"({"op": "web_api_script"})");
    // The server saw one login by ticket in each round and accepted both.
    EXPECT_NE(answer.find("\"ticket_logins\": [true, true]"), std::string::npos) << answer;
    // The logged address is built with an empty ticket but still holds the parameter's name, so
    // UrlForLog has to cut it off.
    for (const std::string& line : m_Log.Lines()) EXPECT_EQ(line.find("ticket="), std::string::npos) << line;
}

}  // namespace online_password_test
}  // namespace velko::web
