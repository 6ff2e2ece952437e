/*
 * Drives CSetupController through password, single sign-on, team-key and backup-page set-ups and
 * checks the requests sent, what the view is told and what ends up in the settings, the secret
 * store and the status report. One fixture has a scripted HTTP client on a virtual clock: a test
 * acts, looks at the last command, and answers it by hand; the follow-up request goes out inside
 * that answer, so it can be checked on the next line. The other fixture talks to an emulator over
 * loopback HTTPS and must pump the real loop until something happens. Both share a recording view
 * and a quit hook that notes the status instead of ending the process.
 */
#include "client/setup/SetupController.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <unistd.h>

#include <algorithm>

#include "client/common/AgentSettings.h"
#include "client/common/ProgramConfig.h"
#include "client/common/StorageSettings.h"
#include "client/common/testing/ClientTestHome.h"
#include "client/statusapp/Accounts.h"
#include "common/base/Logger.h"
#include "common/contract/StatusReport.h"
#include "platform/clock/Clock.h"
#include "platform/runloop/EventLoop.h"
#include "common/config/ConfigStore.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/Emulator.h"
#include "tests/support/Waits.h"

namespace velko::setup {
namespace {

using ECredentials = ISetupView::ECredentials;

// Stands in for the wizard's pages by keeping what the controller last told it, or the whole
// sequence where order and repetition matter (alerts, pages, backup pages). It never calls back
// into the controller, so a test plays the user by calling the controller itself.
class CRecordingView : public ISetupView {
public:
    void ShowAlert(EStyle, const std::string& title, const std::string& message, const std::string&) override {
        // Title and message are joined as "title: message", the form the tests compare against;
        // the style and the last argument are dropped.
        alerts.push_back(title + ": " + message);
    }
    void ShowPage(int page, const std::string& title, bool) override { pages.push_back(std::to_string(page) + " " + title); }
    void SetBusy(bool on) override { busy = on; }
    void SetGoBackEnabled(bool on) override { goBack = on; }
    void SetContinueEnabled(bool on) override { continueEnabled = on; }
    void ShowCredentials(ECredentials step, const std::string& user) override {
        credentials = step;
        shownUser = user;
    }
    // Keeps the number of teams rather than the records, which belong to the controller and are
    // reachable there through Accounts().
    void ShowTeams(const std::vector<TAccountRecord>& accounts) override { teams = accounts.size(); }
    void ShowTwoFactor(const STwoFactor& page) override { twoFactor = page; }
    void ShowTwoFactorError(const std::string& text) override { twoFactorError = text; }
    void ShowTwoFactorRequired(const std::string& link) override { requiredLink = link; }
    void ShowSubAccountPassword(const std::string& team) override { subAccount = team; }
    void ShowSsoWaiting(bool shown) override { ssoWaiting = shown; }
    void ShowAgreements(const std::string& first, const std::string& second) override { agreements = first + " " + second; }
    void ClearAgreementChecks() override {}
    void ShowWizard(bool on) override { wizard = on; }
    void SetRemoteDeploymentAction(const std::string& text) override { action = text; }
    void SetRetryText(const std::string& text) override { retry = text; }
    void ShowAnnouncement(const std::string& url) override { announcement = url; }
    bool HasBackupPages() const override { return backupPages; }
    void ShowBackupPage(int page, int64_t quota) override {
        // Joins page and quota, so page 5 with a quota of 1000 reads "5 1000" and one comparison
        // covers the order of the pages and the value passed to them.
        backupShown.push_back(std::to_string(page) + " " + std::to_string(quota));
    }
    bool BackupContinue(int page) override {
        backupContinued.push_back(page);
        // Returns false for a view without the pages, which by the interface's contract makes the
        // wizard go on by itself.
        return backupPages;
    }

    // Set by a test before the controller runs; it steers both HasBackupPages and BackupContinue,
    // so the two answers cannot disagree.
    bool backupPages = false;
    std::vector<std::string> backupShown;
    std::vector<int> backupContinued;

    std::vector<std::string> alerts, pages;
    bool busy = false, goBack = false, continueEnabled = false, ssoWaiting = false, wizard = false;
    ECredentials credentials = ECredentials::kUserName;
    std::string shownUser, twoFactorError, requiredLink, subAccount, agreements, action, retry, announcement;
    size_t teams = 0;
    STwoFactor twoFactor;
};

std::string StatusReport(const std::string& name) {
    const auto report = contract::ReadStatusReport(velko::testing::ReadFile(client::GetConfigurationNsPath(contract::kStatusReportFileName)));
    if (!report) return "<none>";
    const auto it = report->values.find(name);
    return it == report->values.end() ? "<unset>" : it->second;
}

// --- Against a scripted HTTP client on a virtual clock.

class CFakeHttp : public CHttpClientInterface {
public:
    // Only stores the request; nothing is answered until the test calls Answer, which lets a test
    // hold a call open for as long as it likes. Ids start at 1.
    THttpRequestId Perform(const SHttpRequest& request) override {
        requests.push_back(request);
        return ++lastId;
    }
    // Claims success but leaves the request in the list, so the request counts the tests compare
    // do not drop when a call is cancelled.
    bool Cancel(THttpRequestId) override { return true; }
    void CancelAll() override {}
    void Answer(const std::string& body, int status = 200) {
        SHttpResponse response;
        response.statusCode = status;
        response.body = body;
        // Answers the newest request. That is the running one because the connection lets one call
        // through at a time. The completion runs before Answer returns, and may itself send the
        // next request.
        requests.back().completion(lastId, response);
    }
    std::string Command(size_t i) const {
        const std::string& url = requests.at(i).url;
        // The 9 is the length of "&command=", so the position is that of the command's first
        // letter. For "&command=getOrsettaHandle&x=1" the result is "getOrsettaHandle"; when no
        // further "&" follows, substr takes the rest of the URL.
        const size_t at = url.find("&command=") + 9;
        return url.substr(at, url.find('&', at) - at);
    }
    std::string LastCommand() const { return requests.empty() ? "" : Command(requests.size() - 1); }
    std::vector<SHttpRequest> requests;
    THttpRequestId lastId = 0;
};

// Builds a service answer with the given response code. The commandResponse element is left out
// altogether when there are no fields, as with a bare refusal or a plain "yes".
std::string Answer(int code, const std::string& fields = "") {
    return "<velkoApiResponse><responseCode>" + std::to_string(code) + "</responseCode>" +
           (fields.empty() ? "" : "<commandResponse>" + fields + "</commandResponse>") + "</velkoApiResponse>";
}

class SetupFake : public ::testing::Test {
protected:
    // Hooks not set here stay empty functions, so tests on this fixture also run the controller
    // without a login item, settings notice or agent events. The new controller is built before
    // the one it replaces is destroyed.
    void Make(bool silent, const std::string& teamKey) {
        CSetupController::SHooks hooks;
        // Takes the place of ending the program: the test goes on and can look at the status,
        // while an unset value shows that the controller did not ask to quit.
        hooks.quit = [this](int status) { quit = status; };
        hooks.openUrl = [this](const std::string& url) {
            opened.push_back(url);
            return true;
        };
        controller = std::make_unique<CSetupController>(connection, view, CRunLoop(&loop), hooks,
                                                        CSetupController::SClient{"desk", "Debian 12", "hw", "ada", "Ada"},
                                                        "1", silent, teamKey);
    }
    // Runs the unattended start up to the first allocation answered with answer.
    void UpToAllocation() {
        // The order matters to the callers: a silent start creates a handle from the team key, has
        // it checked, then asks for its status. WAIT_RCID with its rctoken is what leads to the
        // allocation, which is left unanswered here for the test to answer.
        Make(true, "TK-1");
        controller->Start();
        ASSERT_EQ(http.LastCommand(), "createOrsettaHandle");
        http.Answer(Answer(0, "<handle>H1</handle>"));
        ASSERT_EQ(http.LastCommand(), "getOrsettaHandleValid");
        http.Answer(Answer(0));
        ASSERT_EQ(http.LastCommand(), "getOrsettaHandle");
        http.Answer(Answer(0, "<status>WAIT_RCID</status><rctoken>RT</rctoken>"));
        ASSERT_EQ(http.LastCommand(), "allocateRemoteClientId");
    }

    // Declared first so that the test's own configuration folder is in place before anything below
    // is built, and is torn down after everything that may still write to it.
    client::testing::CClientTestHome home;
    CMemoryLogger log{6};
    platform::CVirtualClock clock;
    // Runs on the virtual clock, so 600 s polls pass without real waiting; the clock is declared
    // before the loop because the loop keeps using it.
    platform::CEventLoop loop{&clock};
    CFakeHttp http;
    web::CWebApiConnection connection{http, CRunLoop(&loop), "https://api.test"};
    CRecordingView view;
    std::vector<std::string> opened;
    std::optional<int> quit;
    // Declared last and therefore destroyed first, as the controller requires the connection, the
    // view and the loop to outlive it.
    std::unique_ptr<CSetupController> controller;
};

// Busy answers (1089) to an unattended allocation: again after 1 s, doubling, and from the
// poll period on the status loop asks instead; nothing in between.
TEST_F(SetupFake, BusyAllocationBacksOffDoublingThenPolls) {
    UpToAllocation();
    // Runs ten rounds, with delays of 1, 2, 4 and so on to 512 s; the next doubling, 1024, is past
    // the 600 s poll period and ends the loop. Each round starts with the previous request still
    // unanswered.
    for (double delay = 1; delay < CSetupController::kPollSeconds; delay *= 2) {
        const size_t sent = http.requests.size();
        http.Answer(Answer(1089));
        // Brackets the retry from both sides: a quarter second before the delay is up nothing may
        // have been sent, and half a second later, a quarter second past it, exactly one request
        // must have been. For the 4 s round the checks fall at 3.75 s and 4.25 s.
        velko::testing::AdvanceLoop(clock, loop, delay - 0.25, 0.25);
        ASSERT_EQ(http.requests.size(), sent) << "asked again before " << delay << " s";
        velko::testing::AdvanceLoop(clock, loop, 0.5, 0.25);
        ASSERT_EQ(http.requests.size(), sent + 1) << "not asked again after " << delay << " s";
        ASSERT_EQ(http.LastCommand(), "allocateRemoteClientId");
    }
    const size_t sent = http.requests.size();
    http.Answer(Answer(1089));
    // The eleventh busy answer in a row would call for 1024 s, so the poll takes over: nothing at
    // 599 s, one request at 601 s, and that one asks for the handle's status instead of
    // allocating.
    velko::testing::AdvanceLoop(clock, loop, CSetupController::kPollSeconds - 1, 1);
    EXPECT_EQ(http.requests.size(), sent);
    velko::testing::AdvanceLoop(clock, loop, 2, 1);
    ASSERT_EQ(http.requests.size(), sent + 1);
    EXPECT_EQ(http.LastCommand(), "getOrsettaHandle");
    EXPECT_FALSE(quit);
}

// A network failure while unattended: "failed" with active 1, no alert, the next poll 600 s on.
TEST_F(SetupFake, UnattendedNetworkFailureWritesFailedAndPollsLater) {
    {
        // Stored in a scope of its own so that the settings object is gone before the controller
        // reads the same file.
        client::zmrAgentSettings defaults(home.Config());
        defaults.setOrsettaHandle("H-stored");
        ASSERT_TRUE(defaults.store());
    }
    // Neither the silent flag nor a team key is given, so the stored handle alone must turn this
    // into an unattended start.
    Make(false, "");
    controller->Start();
    ASSERT_EQ(http.LastCommand(), "getOrsettaHandleValid");
    // The encoder escapes the hyphen too, although a URL would allow it as it is, hence %2D in the
    // expected text.
    EXPECT_NE(http.requests.back().url.find("&handle=H%2Dstored"), std::string::npos) << "the handle goes encoded";
    http.Answer(Answer(0));
    ASSERT_EQ(http.LastCommand(), "getOrsettaHandle");
    // The status -1 with an empty body plays a request that got no HTTP answer, as opposed to an
    // answer carrying an error code.
    http.Answer("", -1);
    EXPECT_EQ(StatusReport("setup-deployment-status"), "failed");
    EXPECT_EQ(StatusReport("setup-active"), "1");
    EXPECT_NE(StatusReport("setup-deployment-info").find("Retrying..."), std::string::npos);
    EXPECT_TRUE(view.alerts.empty());
    EXPECT_NEAR(controller->NextPollIn(), 600, 0.01);
    EXPECT_EQ(view.retry, "10 minutes");
    velko::testing::AdvanceLoop(clock, loop, 1.5, 0.5);
    // After 1.5 s there are 598.5 s left, and the text reads 599 s, that is 9 minutes 59 seconds.
    EXPECT_EQ(view.retry, "9 minutes 59 seconds");
    EXPECT_FALSE(quit);
    // Retry Now polls at once, only once while that poll runs, and restarts the period.
    velko::testing::AdvanceLoop(clock, loop, 100, 10);
    const size_t sent = http.requests.size();
    controller->RetryNow();
    controller->RetryNow();
    ASSERT_EQ(http.requests.size(), sent + 1);
    EXPECT_EQ(http.LastCommand(), "getOrsettaHandle");
    http.Answer(Answer(0, "<status>WAIT_USER_APPROVAL</status>"));
    EXPECT_EQ(StatusReport("setup-deployment-status"), "wait-user");
    EXPECT_EQ(view.action, "Waiting for user's approval");
    // 101.5 s of the first period had passed before Retry Now, so a period left running would show
    // about 498 s here; 600 proves that it began again.
    EXPECT_NEAR(controller->NextPollIn(), 600, 0.01);
}

// The stored handle's check at a start: 1086 forgets it, another refusal keeps it; both end the
// program with the service's word in the status report.
TEST_F(SetupFake, StoredHandleCheckAnswers) {
    // An empty next means that the case ends the program; quit left unset means that it must go
    // on. The expected info "<unset>" in the last case also requires the "Team disabled" text of
    // the case before it to be gone, since all cases share one configuration folder.
    struct SCase {
        std::string answer;
        std::string handleAfter, info, next;
        std::optional<int> quit;
    } cases[] = {
        {Answer(1086), "", "Handle invalid, forgetting handle", "", 1},
        {"<velkoApiResponse><responseCode>5</responseCode><defaultMessage>Team disabled</defaultMessage></velkoApiResponse>",
         "H-stored", "Team disabled", "", 1},
        {Answer(0), "H-stored", "<unset>", "getOrsettaHandle", std::nullopt},
    };
    for (const SCase& c : cases) {
        // The same object writes the handle before the start and is loaded again after the answer,
        // so the check compares what the controller left on disk and not the value set here.
        client::zmrAgentSettings defaults(home.Config());
        defaults.setOrsettaHandle("H-stored");
        ASSERT_TRUE(defaults.store());
        quit.reset();
        // Without this, LastCommand could return a command of the previous case and hide that this
        // start sent nothing.
        http.requests.clear();
        Make(false, "");
        controller->Start();
        ASSERT_EQ(http.LastCommand(), "getOrsettaHandleValid");
        http.Answer(c.answer);
        defaults.load();
        EXPECT_EQ(defaults.orsettaHandle().value_or(""), c.handleAfter) << c.answer;
        EXPECT_EQ(StatusReport("setup-deployment-info"), c.info) << c.answer;
        EXPECT_EQ(quit, c.quit) << c.answer;
        if (!c.next.empty()) {
            EXPECT_EQ(http.LastCommand(), c.next);
        }
        if (c.quit) {
            EXPECT_EQ(StatusReport("setup-active"), "1");
        }
        // Ends this case's controller before the handle is stored anew. In the last case it still
        // has a status call open, which its destruction cancels.
        controller.reset();
    }
}

// After the capabilities a signed-in user chooses the first backup folders (pages 5 and 6) only
// where the account backs up and the wizard has those pages; the pages' own Continue and their
// "done" lead on to the last page.
TEST_F(SetupFake, BackupPagesFollowTheCapabilitiesWhereTheAccountBacksUp) {
    struct SCase {
        const char* backupEnabled;  // the capabilities' field, empty: absent
        bool viewHasPages;
        int pageAfterCapabilities;
    };
    // The field counts as "yes" when absent, so only an explicit "n" or a view without the pages
    // leads straight to the last page.
    const SCase cases[] = {
        {"", true, kPageBackupConfiguration},
        {"Y", true, kPageBackupConfiguration},
        {"n", true, kPageSetupComplete},
        {"Y", false, kPageSetupComplete},
        {"", false, kPageSetupComplete},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(std::string(c.backupEnabled) + (c.viewHasPages ? " with pages" : " without pages"));
        http.requests.clear();
        quit.reset();
        // Assigned in place rather than replaced: the connection of the previous case's controller
        // to the view is a reference, which stays valid as the object keeps its address.
        view = CRecordingView();
        view.backupPages = c.viewHasPages;
        // Each case registers anew (a stored rcid would make it an upgrade).
        ::unlink((home.Config() + "/user_info.plist").c_str());
        Make(false, "");
        controller->Start();
        controller->SetUserName("ada");
        controller->Continue();
        ASSERT_EQ(http.LastCommand(), "beginSsoSetup");
        // The answer 120 to beginSsoSetup brings up the password step, so the next Continue signs
        // in with the password.
        http.Answer(Answer(120));
        controller->SetPassword("pw");
        controller->Continue();
        ASSERT_EQ(http.LastCommand(), "getMultiTeamAccounts");
        // A single validated account needs no team choice, so the allocation follows without
        // another Continue.
        http.Answer(Answer(0, "<account><field name=\"userid\">11</field><field name=\"isvalidated\">true</field>"
                              "<field name=\"companyname\">Alpha</field></account>"));
        ASSERT_EQ(http.LastCommand(), "allocateRemoteClientId");
        // With showEula false the agreement pages are passed over and the capabilities are asked
        // for at once.
        http.Answer(Answer(0, "<rcId>R1</rcId><key>K1</key><showEula>false</showEula>"));
        ASSERT_EQ(http.LastCommand(), "getComputerCapabilities");
        const std::string backup = *c.backupEnabled ? std::string("<backup_enabled>") + c.backupEnabled + "</backup_enabled>" : "";
        http.Answer(Answer(0, "<quota_size>1000</quota_size>" + backup));
        ASSERT_EQ(controller->Position(), c.pageAfterCapabilities) << (view.alerts.empty() ? "" : view.alerts.back());
        // Taken after the last answer, to show at the end that moving through the backup pages
        // sends no web call.
        const size_t requests = http.requests.size();
        if (c.pageAfterCapabilities == kPageSetupComplete) {
            EXPECT_TRUE(view.backupShown.empty());
            continue;
        }
        // The settings are written before the pages show, and the pages get the account's quota.
        client::zmrAgentSettings settings(home.Config());
        ASSERT_TRUE(settings.load());
        EXPECT_EQ(settings.rcid(), "R1");
        EXPECT_EQ(view.backupShown, (std::vector<std::string>{"5 1000"}));
        // The view's BackupContinue returns true here, meaning that the page has taken the click;
        // the controller must therefore stay on page 5 until BackupPageDone.
        controller->Continue();
        EXPECT_EQ(view.backupContinued, (std::vector<int>{kPageBackupConfiguration}));
        EXPECT_EQ(controller->Position(), kPageBackupConfiguration);  // the pages lead on by themselves
        controller->BackupPageDone();
        EXPECT_EQ(controller->Position(), kPageCalculatingStorage);
        EXPECT_EQ(view.backupShown, (std::vector<std::string>{"5 1000", "6 1000"}));
        controller->BackupPageDone();
        EXPECT_EQ(controller->Position(), kPageSetupComplete);
        EXPECT_FALSE(view.goBack);
        // Elsewhere "done" does nothing.
        controller->BackupPageDone();
        EXPECT_EQ(controller->Position(), kPageSetupComplete);
        EXPECT_EQ(http.requests.size(), requests);
        EXPECT_FALSE(quit.has_value());
    }
}

// Continue while a call runs sends nothing.
TEST_F(SetupFake, SecondContinueDuringACallSendsNothing) {
    Make(false, "");
    controller->Start();
    // The surrounding blanks and the newline must be gone by the time the name is used; the field
    // is expected to read "ada" afterwards.
    controller->SetUserName("  ada \n");
    controller->Continue();
    ASSERT_EQ(http.requests.size(), 1u);
    EXPECT_TRUE(view.busy);
    // All three actions fall into the running call. GoBack must be ignored as well, or the answer
    // would arrive on a step the user had already left.
    controller->Continue();
    controller->GoBack();
    controller->Continue();
    EXPECT_EQ(http.requests.size(), 1u);
    EXPECT_EQ(controller->UserNameField(), "ada");
    http.Answer(Answer(120));
    EXPECT_FALSE(view.busy);
    EXPECT_EQ(view.credentials, ECredentials::kPassword);
    EXPECT_TRUE(view.goBack);
    // Going back restores the user-name step with the name.
    controller->GoBack();
    EXPECT_EQ(view.credentials, ECredentials::kUserName);
    EXPECT_EQ(view.shownUser, "ada");
    EXPECT_FALSE(view.goBack);
}

// The length is checked on the trimmed text: " x " is three characters long but counts as one,
// below the minimum of two. Both names are refused locally, before any request.
TEST_F(SetupFake, FieldChecks) {
    Make(false, "");
    controller->Start();
    for (const char* name : {"", " x "}) {
        controller->SetUserName(name);
        controller->Continue();
    }
    EXPECT_EQ(view.alerts, (std::vector<std::string>{"Username: Please provide your user name.",
                                                     "Username: Please enter a user name of at least 2 characters."}));
    EXPECT_TRUE(http.requests.empty());
}

// A team key typed on page 0 registers the computer, but never becomes the "email" setting, and
// a plain-http "general_url" does not become the web address.
TEST_F(SetupFake, TypedTeamKeyIsNoEmailAndPlainHttpWebAddressIsRefused) {
    Make(false, "");
    controller->Start();
    controller->SetCredentialsKind(ECredentials::kTeamKey);
    // The team key goes through the same field as the user name and is trimmed in the same way;
    // the credentials kind alone decides how it is used.
    controller->SetUserName(" TK-typed\t");
    controller->Continue();
    ASSERT_EQ(http.LastCommand(), "createOrsettaHandle");
    EXPECT_NE(http.requests.back().url.find("&teamKey=TK%2Dtyped&"), std::string::npos);
    http.Answer(Answer(0, "<handle>H2</handle>"));
    // From here on the typed key runs like an unattended set-up, with the wizard hidden. Unlike a
    // silent start, the new handle's status is asked for directly, without getOrsettaHandleValid
    // in between.
    EXPECT_FALSE(view.wizard);
    ASSERT_EQ(http.LastCommand(), "getOrsettaHandle");
    http.Answer(Answer(0, "<status>WAIT_RCID</status><rctoken>RT</rctoken>"));
    ASSERT_EQ(http.LastCommand(), "allocateRemoteClientId");
    http.Answer(Answer(0, "<rcId>R9</rcId><key>K9</key><cellid>7</cellid><clientpoolhostname>pool.test</clientpoolhostname>"));
    ASSERT_EQ(http.LastCommand(), "getComputerCapabilities");
    http.Answer(Answer(0, "<general_url>http://evil.example</general_url><sync_enabled>y</sync_enabled>"));
    // The plain-http address is dropped and the connection's own base address stays, while the
    // other fields of the same answer are still taken, as the sync setting shows below.
    EXPECT_EQ(controller->WebBaseUrl(), "https://api.test");
    EXPECT_EQ(quit, 0);
    client::zmrAgentSettings settings(home.Config());
    ASSERT_TRUE(settings.load());
    EXPECT_EQ(settings.rcid(), "R9");
    // The email setting comes from the name a sign-in used, not from the input field, which here
    // held the team key.
    EXPECT_EQ(settings.settingsValue("email"), std::nullopt);
    EXPECT_EQ(settings.serverName(), "pool.test");
    EXPECT_TRUE(settings.syncEnabled());
    // The handle has served its purpose once the computer is registered; left in the settings it
    // would make the next start an unattended one.
    EXPECT_EQ(settings.orsettaHandle().value_or(""), "");
    EXPECT_EQ(ReadSecret("Quillfen", "R9").ValueOr("<none>"), "K9");
    EXPECT_EQ(StatusReport("setup-deployment-status"), "finished");
    // The report identifies the deployment key by its digest, so the key itself does not appear
    // there.
    EXPECT_EQ(StatusReport("setup-deployment-key"), TeamKeyDigest("TK-typed"));
}

// --- Against the emulator over loopback HTTPS.

class SetupEmulator : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_Emulator.Start({"--web-api", "--session"})) << m_Emulator.Log();
        const std::string state = velko::testing::ReadFile(m_Emulator.Dir() + "/state.json");
        const size_t at = state.find("\"web_api_port\": ");
        ASSERT_NE(at, std::string::npos) << state;
        // The 16 is the length of the searched text, quotes, colon and blank included, so atoi
        // starts at the port's first digit and stops at whatever follows the number.
        m_Base = "https://127.0.0.1:" + std::to_string(atoi(state.c_str() + at + 16));
        ASSERT_TRUE(m_Http.Initialize(m_RunLoop));
        m_Http.SetCaFile(m_Emulator.cert);
        // An empty proxy map keeps the machine's own proxy settings from taking requests meant for
        // the loopback address.
        m_Http.SetProxyProvider([](const std::string&) { return std::map<std::string, std::string>(); });
        m_Connection = std::make_unique<web::CWebApiConnection>(m_Http, m_RunLoop, m_Base);
        // Each user covers one way in: "ada" has two teams, the first with a TOTP code and
        // agreements; "bo" must set up two-factor first; "sam" signs in through SSO. The team key
        // TK-9 yields a handle that waits for an administrator.
        ASSERT_TRUE(Script(R"("users": {"ada": {"password": "pw 1", "accounts": [
            {"userid": "11", "companyname": "Alpha", "two_factor": "TOTP", "code": "123456", "show_eula": "true"},
            {"userid": "12", "companyname": "Beta"}]},
            "bo": {"password": "pw 2", "accounts": [{"userid": "31", "companyname": "Gamma", "two_factor": "REQUIRED",
                                                      "link": "https://example.invalid/setup-2fa"}]},
            "sam": {"sso": true, "accounts": [{"userid": "21", "companyname": "Sso Team"}]}},
            "team_keys": {"TK-9": "WAIT_ADMIN_APPROVAL"})"))
            << m_LastAnswer;
    }
    // The order follows who uses whom: the controller goes before the connection, the connection
    // before the HTTP client it sends through, and the emulator stops last, when nothing calls it
    // any more.
    void TearDown() override {
        m_Controller.reset();
        m_Opener.Stop();
        m_Connection.reset();
        m_Http.Halt();
        m_Emulator.Stop();
    }
    bool Script(const std::string& fields) {
        std::string request = R"({"op": "setup_script", )" + fields + "}";
        // The control channel takes one line per request. The line breaks in the tests' raw
        // strings stand between JSON tokens, so turning them into blanks does not change a value.
        std::replace(request.begin(), request.end(), '\n', ' ');  // one request a line
        // Kept for the caller, which prints it on failure or searches it for the emulator's state.
        m_LastAnswer = m_Emulator.Control(request);
        return m_LastAnswer.find("\"ok\": true") != std::string::npos;
    }
    void Make(bool silent, const std::string& teamKey) {
        CSetupController::SHooks hooks;
        hooks.quit = [this](int status) { m_Quit = status; };
        // The page is fetched in a child process and not on this thread: the redirect ends at the
        // controller's loopback listener, which can only answer while this thread runs the loop.
        hooks.openUrl = [this](const std::string& url) {
            m_Opened.push_back(url);
            // The browser: fetches the page, following the redirects back to the loopback listener.
            return m_Opener.Start({"python3", "-c",
                                   "import ssl, sys, urllib.request\n"
                                   "ctx = ssl.create_default_context(cafile=sys.argv[2])\n"
                                   "fetch = urllib.request.build_opener(urllib.request.ProxyHandler({}),\n"
                                   "                                    urllib.request.HTTPSHandler(context=ctx))\n"
                                   "fetch.open(sys.argv[1], timeout=20).read()\n",
                                   url, m_Emulator.cert});
        };
        // Agent events, settings notices and the login item go into one list, so that a test can
        // check their order among each other.
        hooks.postAgentEvent = [this](const std::string& agent, const std::string& name) { m_Events.push_back(agent + " " + name); };
        hooks.notifySettingsChanged = [this](const std::string& agent, int hint) {
            m_Events.push_back(agent + " settings " + std::to_string(hint));
        };
        hooks.addLoginItem = [this] { m_Events.push_back("login item"); };
        m_Controller = std::make_unique<CSetupController>(*m_Connection, m_View, m_RunLoop, hooks,
                                                          CSetupController::SClient{"desk", "Debian 12", "hw", "ada", "Ada L"},
                                                          "1", silent, teamKey);
    }
    // Continue, then runs the loop until the call is answered.
    void ContinueAndWait() {
        // Where Continue makes a call, it sends it before returning, so Busy is already true when
        // the pumping starts and the wait does not end before the answer.
        m_Controller->Continue();
        ASSERT_TRUE(velko::testing::Pump(m_Loop, [&] { return !m_Controller->Busy(); }, 30));
    }
    std::string Keys() {
        // Asks for nothing new; the request is made for its answer, which lists the keys the
        // emulator gave out.
        Script(R"("busy": 0)");
        return m_LastAnswer;
    }

    client::testing::CClientTestHome m_Home;
    CMemoryLogger m_Log{6};
    velko::testing::CEmulator m_Emulator;
    // The loop of this thread on the real clock, unlike the other fixture, because sockets and
    // child processes do not follow a virtual one.
    CRunLoop m_RunLoop = CRunLoop::Current();
    platform::CEventLoop& m_Loop = *m_RunLoop.Get();
    CCurlHttpClient m_Http;
    std::string m_Base, m_LastAnswer;
    std::unique_ptr<web::CWebApiConnection> m_Connection;
    CRecordingView m_View;
    velko::testing::CChildProcess m_Opener;
    std::vector<std::string> m_Opened, m_Events;
    std::optional<int> m_Quit;
    // Last member for the same reason as in the other fixture, although TearDown normally destroys
    // the controller earlier.
    std::unique_ptr<CSetupController> m_Controller;
};

// Walks the longest path by hand: name, password, team, a wrong and a right code, both agreement
// pages. Only then is the computer registered, and the rest checks what the registration left
// behind.
TEST_F(SetupEmulator, PasswordSignInTeamChoiceTotpAgreementsAndRegistration) {
    Make(false, "");
    m_Controller->Start();
    m_Controller->SetUserName("ada");
    ContinueAndWait();
    ASSERT_EQ(m_View.credentials, ECredentials::kPassword) << m_View.alerts.size();
    m_Controller->SetPassword("pw 1");
    ContinueAndWait();
    ASSERT_EQ(m_Controller->Position(), kPageTeam);
    EXPECT_EQ(m_View.teams, 2u);
    // Row 0 is Alpha, the team that asks for a code; Beta has no two-factor setting.
    m_Controller->SelectTeam(0);
    ContinueAndWait();
    ASSERT_EQ(m_Controller->Position(), kPageTwoFactor);
    EXPECT_TRUE(m_View.twoFactor.accountLines);
    EXPECT_EQ(m_View.twoFactor.email + "/" + m_View.twoFactor.company, "ada/Alpha");
    EXPECT_FALSE(m_View.continueEnabled) << "no code typed yet";
    m_Controller->SetTwoFactorCode("111111");
    ContinueAndWait();
    EXPECT_EQ(m_View.twoFactorError, "Invalid code! Please try again");
    ASSERT_EQ(m_Controller->Position(), kPageTwoFactor);
    m_Controller->SetTwoFactorCode("123456");
    ContinueAndWait();
    ASSERT_EQ(m_Controller->Position(), kPageAgreementFirst) << (m_View.alerts.empty() ? "" : m_View.alerts.back());
    EXPECT_EQ(m_View.agreements, "https://example.invalid/eula https://example.invalid/privacy");
    // The step between the two agreement pages makes no call, so there is nothing to wait for and
    // the page changes at once.
    m_Controller->Continue();
    ASSERT_EQ(m_Controller->Position(), kPageAgreementLast);
    m_Controller->SetAgreementChecks(true, false);
    m_Controller->Continue();
    EXPECT_FALSE(m_Controller->Busy()) << "Continue does nothing until both are accepted";
    m_Controller->SetAgreementChecks(true, true);
    ContinueAndWait();
    ASSERT_EQ(m_Controller->Position(), kPageSetupComplete) << (m_View.alerts.empty() ? "" : m_View.alerts.back());
    EXPECT_TRUE(m_View.alerts.empty());

    client::zmrAgentSettings settings(m_Home.Config());
    ASSERT_TRUE(settings.load());
    const std::string rcid = settings.rcid();
    ASSERT_FALSE(rcid.empty());
    EXPECT_EQ(settings.email(), "ada");
    EXPECT_EQ(settings.userId().value_or(""), "11");
    EXPECT_EQ(settings.teamName().value_or(""), "Alpha");
    EXPECT_EQ(settings.settingsValue("eula_version_accepted").value_or(""), "1");
    EXPECT_EQ(settings.serverName(), "127.0.0.1");
    // The key the service gave (known to the emulator only by its digest) is in the secret store.
    const std::string key = ReadSecret("Quillfen", rcid).ValueOr("");
    ASSERT_FALSE(key.empty());
    // The emulator's answer holds pairs of computer id and key digest. Finding this exact pair
    // proves that the stored key is the one given to this very id, without the emulator revealing
    // the key.
    EXPECT_NE(Keys().find("\"" + rcid + "\": \"" + TeamKeyDigest(key) + "\""), std::string::npos) << m_LastAnswer;
    const std::string quota = m_Home.Config() + "/storage_quota.xml";
    // The number is 5 GiB in bytes, 5 × 1024 × 1024 × 1024.
    EXPECT_EQ(velko::testing::ReadFile(quota), StorageQuotaXml(5368709120));
    EXPECT_FALSE(client::zmr_PersistentFlag::isSet("scan_share_info", "1"));
    // The order counts: the agent is told that the settings changed before it is asked to connect
    // with them.
    EXPECT_EQ(m_Events, (std::vector<std::string>{"login item", "1 settings 1", "1 request_connect"}));
}

// With a single account no team page comes in between, and the wizard stays on page 0 under the
// sheet, since the sign-in cannot go further until the account has two-factor set up.
TEST_F(SetupEmulator, AccountThatMustSetUpTwoFactorFirstShowsItsLinkSheet) {
    Make(false, "");
    m_Controller->Start();
    m_Controller->SetUserName("bo");
    ContinueAndWait();
    m_Controller->SetPassword("pw 2");
    ContinueAndWait();
    ASSERT_TRUE(velko::testing::Pump(m_Loop, [&] { return !m_View.requiredLink.empty(); }, 30));
    EXPECT_EQ(m_View.requiredLink, "https://example.invalid/setup-2fa");
    EXPECT_EQ(m_Controller->Position(), kPageCredentials);
}

TEST_F(SetupEmulator, SsoSignInThroughTheBrowserAndTheLoopbackRedirect) {
    Make(false, "");
    m_Controller->Start();
    m_Controller->SetUserName("sam");
    m_Controller->Continue();
    // One Continue has to carry the whole sign-in, through the browser, the redirect and the
    // registration. The wait is therefore for the last page, or for a quit, so that a failure ends
    // it early.
    ASSERT_TRUE(velko::testing::Pump(m_Loop, [&] { return m_Quit || m_Controller->Position() == kPageSetupComplete; }, 60))
        << (m_View.alerts.empty() ? "" : m_View.alerts.back());
    ASSERT_EQ(m_Opened.size(), 1u);
    // Searching backwards from position 0 makes this a test for a prefix. The expected text stops
    // after the encoded colon because the listener's port differs from run to run.
    EXPECT_EQ(m_Opened[0].rfind(m_Base + "/sso/start?redirectUri=http%3A%2F%2F127%2E0%2E0%2E1%3A", 0), 0u) << m_Opened[0];
    EXPECT_FALSE(m_View.ssoWaiting);
    client::zmrAgentSettings settings(m_Home.Config());
    ASSERT_TRUE(settings.load());
    EXPECT_EQ(settings.teamName().value_or(""), "Sso Team");
    EXPECT_EQ(settings.email(), "sam");
}

// Unattended: the handle waits for an administrator; a restart polls with the stored handle;
// after the approval Retry Now registers the computer.
TEST_F(SetupEmulator, UnattendedHandleWaitsForTheAdministratorThenFinishes) {
    const std::string report = client::GetConfigurationNsPath(contract::kStatusReportFileName);
    Make(true, "TK-9");
    m_Controller->Start();
    ASSERT_TRUE(velko::testing::Pump(m_Loop, [&] { return StatusReport("setup-deployment-status") == "wait-admin"; }, 30));
    EXPECT_EQ(StatusReport("setup-deployment-key"), TeamKeyDigest("TK-9"));
    // Complements the digest check: the key in plain text must not stand anywhere else in the
    // report either.
    EXPECT_EQ(velko::testing::ReadFile(report).find("TK-9"), std::string::npos);
    struct stat st {};
    ASSERT_EQ(stat(report.c_str(), &st), 0);
    // The mask removes the file type bits; what is left must be read and write for the owner and
    // nothing for others.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(m_View.action, "Waiting for adminstrator's approval");
    // The tray reads the stored handle through the account list before it starts a set-up (a
    // second set-up must not start over a waiting one): under the key this program stored it.
    {
        client::AccountList tray(false, false);
        const std::string stored = tray.defaultConfig().orsettaHandle().value_or("");
        EXPECT_FALSE(stored.empty());
        // The accessor and the raw setting name must lead to the same value, or the tray would
        // miss a handle that this program stored.
        EXPECT_EQ(tray.defaultConfig().settingsValue("orsetta_handle").value_or(""), stored);
    }

    // Gone while waiting (as after kill -9); the next start has no key but the stored handle.
    m_Controller.reset();
    Make(false, "");
    m_Controller->Start();
    // A positive time to the next poll appears once the stored handle has been checked and its
    // status asked for, so it marks the point where the restart is waiting again.
    ASSERT_TRUE(velko::testing::Pump(m_Loop, [&] { return m_Controller->NextPollIn() > 0; }, 30));
    EXPECT_TRUE(m_Controller->Silent());
    // Used like Keys() to get at the emulator's state; a second "identity" entry would mean that
    // the restart had created another handle instead of using the stored one.
    ASSERT_TRUE(Script(R"("busy": 0)"));
    const size_t handles = m_LastAnswer.find("\"identity\"");
    EXPECT_EQ(m_LastAnswer.find("\"identity\"", handles + 1), std::string::npos) << "one handle only: " << m_LastAnswer;
    EXPECT_NE(m_LastAnswer.find("\"NameSamCompatible\": \"ada\""), std::string::npos) << m_LastAnswer;

    // Plays the administrator's approval by moving the waiting handle to WAIT_RCID, the status
    // that leads to an allocation.
    ASSERT_NE(m_Emulator.Control(R"({"op": "setup_handle", "status": "WAIT_RCID"})").find("\"ok\": true"), std::string::npos);
    // This fixture runs in real time, so without Retry Now the approval would be noticed only at
    // the next poll, up to 600 s later.
    m_Controller->RetryNow();
    ASSERT_TRUE(velko::testing::Pump(m_Loop, [&] { return m_Quit.has_value(); }, 30));
    EXPECT_EQ(m_Quit, 0);
    EXPECT_EQ(StatusReport("setup-deployment-status"), "finished");
    EXPECT_EQ(StatusReport("setup-deployment-info"), "Completed");
    client::zmrAgentSettings settings(m_Home.Config());
    ASSERT_TRUE(settings.load());
    ASSERT_FALSE(settings.rcid().empty());
    EXPECT_EQ(settings.orsettaHandle().value_or(""), "");
    // No user signed in on this path, so the email setting must be absent altogether, not merely
    // empty.
    EXPECT_EQ(settings.settingsValue("email"), std::nullopt);
    EXPECT_FALSE(ReadSecret("Quillfen", settings.rcid()).ValueOr("").empty());
}

}  // namespace
}  // namespace velko::setup
