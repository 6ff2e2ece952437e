/*
 * Drives one session against a recording transport and notifier and a clock the tests move, and
 * checks what each input leaves behind: the status, the wait armed, the messages sent, the errors
 * and events posted. A login runs through Connect, ConnectionEstablished, a token message and
 * cl_login5, and ends with a verdict delivered under the id of that cl_login5; UpToVerdict stops
 * just before the verdict and returns the id. Reports such as ConnectionEstablished only queue
 * work on the loop, so Run must follow before their effect can be checked. One table covers the
 * codes of the login verdict, and the tests after it look closer at the codes that do more than
 * set a wait.
 */
#include "Agent/shell/session/BasicProtocol.h"

#include <cctype>
#include <string>

#include "Agent/shell/session/SessionTestSupport.h"
#include "common/base/Error.h"

namespace velko::session_test {
namespace {

using Session = SessionFixture;

// The session comes out of the fixture already initialised, with its status at disconnected, so a
// further Initialize must be refused. Connect starts the transport and arms the reconnect timer in
// the same step, which gives an attempt that never reports back an end.
TEST_F(Session, InitializeOnceThenConnectStartsWithBackOffDeadline) {
    EXPECT_EQ(Status(), kConnectionStatusDisconnected);
    EXPECT_FALSE(m_Session->Initialize(m_Config.get(), &m_Transport));
    m_Session->Connect();
    EXPECT_EQ(Status(), kConnectionStatusConnecting);
    EXPECT_EQ(m_Transport.starts, 1);
    // The first wait lies between the base of 100 s and twice that, so it is checked as a range.
    // Tests that need the exact value read it back from LastReconnectWait.
    EXPECT_GE(m_Session->LastReconnectWait(), 100);
    EXPECT_LT(m_Session->LastReconnectWait(), 200);
    // Connect while connecting only logs.
    m_Session->Connect();
    EXPECT_EQ(m_Transport.starts, 1);
    // These are status values in the order they were posted: 1 is disconnected, 2 connecting. Had
    // the second Connect changed the state, a third entry would follow.
    EXPECT_EQ(m_Notifier.statuses, (std::vector<int>{1, 2}));
}

// Without a key there is nothing to log in with, so Connect posts the error and leaves the
// transport alone. No attempt is started that the service would have to turn down.
TEST_F(Session, EmptyCredentialsStayDisconnected) {
    m_Config->m_AuthenticationKey.clear();
    m_Session->Connect();
    EXPECT_EQ(Status(), kConnectionStatusDisconnected);
    ASSERT_FALSE(m_Notifier.errors.empty());
    EXPECT_EQ(m_Notifier.errors.back().first, "INVALID_CREDENTIALS");
    EXPECT_EQ(m_Transport.starts, 0);
}

// The wait armed by Connect serves twice: it is the deadline of the attempt and also the pause
// before the next one. A failure therefore changes the state but leaves the running timer as it
// is.
TEST_F(Session, FailedAttemptKeepsTheBackOffAndRetriesWhenItExpires) {
    m_Session->Connect();
    double wait = m_Session->LastReconnectWait();
    m_Session->ConnectionFailed();
    Run();
    EXPECT_EQ(Status(), kConnectionStatusWaitingReconnect);
    EXPECT_EQ(m_Session->LastReconnectWait(), wait);  // not restarted at 3 s
    // The timer still counts from Connect. With a wait of 130 s, for example, the session is
    // looked at after 129 s, still waiting, and after 131 s, when the second start has happened.
    Advance(wait - 1);
    EXPECT_EQ(Status(), kConnectionStatusWaitingReconnect);
    Advance(2);
    EXPECT_EQ(Status(), kConnectionStatusConnecting);
    EXPECT_EQ(m_Transport.starts, 2);
}

// The wait depends on how long the session has been trying, not only on the last failure. Ten
// minutes into a series the range has moved from 100 to 200 s up to 150 to 300 s.
TEST_F(Session, BackOffGrowsWithTheLengthOfTheSeries) {
    m_Session->Connect();
    Advance(0);
    m_Clock.Advance(600);  // ten minutes into the series
    m_Session->SetConnectionFailedReconnectTimeout();
    EXPECT_GE(m_Session->LastReconnectWait(), 150);
    EXPECT_LT(m_Session->LastReconnectWait(), 300);
}

// Follows one complete login: first the contents of the login document, then everything that a
// successful verdict sets off.
TEST_F(Session, LoginSendsTheHashOfKeyAndTokenAndLogsIn) {
    m_Config->eula_version_accepted = "5";
    unsigned id = UpToVerdict();
    auto login = m_Transport.OfType(msgtype::cl_login5).back().payload;
    EXPECT_NE(login.find("<login protocol=\"435\">"), std::string::npos) << login;
    // The expected hash is a fixed value for the fixture's key and token, so a change in how
    // PassHash joins or hashes the two fails here.
    EXPECT_NE(login.find("<passhash>6507b655cb731119600e853d29ca04d90f987b7f</passhash>"), std::string::npos);
    EXPECT_NE(login.find("<remoteclientid>R1</remoteclientid>"), std::string::npos);
    EXPECT_NE(login.find("<login-count>1</login-count>"), std::string::npos);
    EXPECT_NE(login.find("<srv_port>443</srv_port>"), std::string::npos);
    EXPECT_NE(login.find("<fsadefaultaddress>127.0.0.1</fsadefaultaddress>"), std::string::npos);
    EXPECT_NE(login.find("<eula>"), std::string::npos);
    EXPECT_EQ(login.find("accepthwid"), std::string::npos);
    // The log is searched after the login has been sent, so a line written while the document was
    // being built is caught as well.
    for (const std::string& line : m_Log.Lines()) EXPECT_EQ(line.find("K3yzq"), std::string::npos) << line;

    // The verdict carries the account settings in its own payload. They are applied as part of the
    // login, which is why cell_id is already 9 below without a further message.
    Deliver(msgtype::srv_ok, id, "<settings><account><properties><property name=\"cellid\">9</property>"
                                 "</properties></account></settings>");
    EXPECT_EQ(Status(), kConnectionStatusLoggedIn);
    // The count starts at 1, is reported in the login as it stands, and goes up once the login has
    // succeeded.
    EXPECT_EQ(m_Session->LoginCount(), 2u);
    // The accepted version is cleared after the login that reported it, so later logins do not
    // report it again.
    EXPECT_EQ(m_Config->eula_version_accepted, "");
    EXPECT_EQ(m_Config->cell_id, "9");
    // The first ping and the client configuration go out with the login itself, without waiting
    // for their intervals of 300 s and 900 s.
    EXPECT_EQ(m_Transport.OfType(msgtype::ping_request).size(), 1u);
    EXPECT_EQ(m_Transport.OfType(msgtype::cl_notify_configuration).size(), 1u);
    EXPECT_EQ(m_Notifier.resets, 1);
    EXPECT_EQ(m_Notifier.statuses, (std::vector<int>{1, 2, 3, 4}));
}

// The approval must survive until the service has accepted a login that carries it, and must be
// gone from the next one. Otherwise a later hardware change would be approved without anyone being
// asked.
TEST_F(Session, HardwareApprovalIsSentUntilOneLoginSucceeds) {
    m_Session->SetHardwareChangeApproved(true);
    unsigned id = UpToVerdict();
    EXPECT_NE(m_Transport.OfType(msgtype::cl_login5).back().payload.find("<accepthwid>true</accepthwid>"),
              std::string::npos);
    Deliver(msgtype::srv_ok, id, "<settings/>");
    // Leaving the logged-in state makes the whole exchange run again. The second login needs its
    // own token, here t2, because the hash is built from the key and the current token.
    m_Session->Reconnect();
    m_Session->ConnectionEstablished();
    Run();
    Deliver(msgtype::srv_login_token, 78, "<request><parameters><logintoken>t2</logintoken></parameters></request>");
    auto second = m_Transport.OfType(msgtype::cl_login5).back().payload;
    EXPECT_EQ(second.find("accepthwid"), std::string::npos);
    EXPECT_NE(second.find("<login-count>2</login-count>"), std::string::npos);
}

// A token message without the token is answered under its own id, 5, so the service can match the
// error to its request. The login timer keeps running through both errors.
TEST_F(Session, TokenProblemsAreAnsweredWithErrors) {
    m_Session->Connect();
    m_Session->ConnectionEstablished();
    Run();
    Deliver(msgtype::srv_login_token, 5, "<request><parameters><other>1</other></parameters></request>");
    ASSERT_EQ(m_Transport.OfType(msgtype::cl_error).size(), 1u);
    EXPECT_EQ(m_Transport.OfType(msgtype::cl_error)[0].payload, "Token not found");
    EXPECT_EQ(m_Transport.OfType(msgtype::cl_error)[0].id, 5u);
    // The token handler was taken once: a second token is an unknown message.
    Deliver(msgtype::srv_login_token, 6, "<request><parameters><logintoken>x</logintoken></parameters></request>");
    EXPECT_EQ(m_Transport.OfType(msgtype::cl_error).back().payload, "Unknown message");
    // The second token is well formed but comes after the handler was used up, so it leads to no
    // login either. With no login sent there is no verdict to wait for, and only the timer can
    // move the session on.
    EXPECT_TRUE(m_Transport.OfType(msgtype::cl_login5).empty());
    // Then the login timer: wait 1 s and connect again.
    Advance(15);
    EXPECT_EQ(Status(), kConnectionStatusWaitingReconnect);
    Advance(1);
    EXPECT_EQ(Status(), kConnectionStatusConnecting);
}

// The connection's thread reports an attempt established while the loop, before it runs that
// report, restarts the transport (the attempt's deadline): only the new attempt's report logs in,
// with one token request, so that the token the login answers is the service's current one.
TEST_F(Session, AnEstablishedReportOfAStoppedAttemptDoesNotLogIn) {
    m_Session->Connect();
    // The report is queued together with the start count it saw, 1. Reconnect raises the count to
    // 2 before Run, so the queued report finds a newer count and is dropped. The second report
    // carries 2 and is accepted.
    m_Session->ConnectionEstablished();
    m_Session->Reconnect();
    Run();
    EXPECT_EQ(Status(), kConnectionStatusConnecting);
    EXPECT_EQ(m_Transport.starts, 2);
    EXPECT_TRUE(m_Transport.OfType(msgtype::cl_req_login_token).empty());
    m_Session->ConnectionEstablished();
    Run();
    EXPECT_EQ(Status(), kConnectionStatusLoggingIn);
    EXPECT_EQ(m_Transport.OfType(msgtype::cl_req_login_token).size(), 1u);
}

// One row per code of the login verdict: what is posted, the wait armed by the reply, the state
// the session is left in, the agent events, and whether the programs are ended.
struct SLoginErrorCase {
    const char* payload;
    const char* tag;      // null: nothing posted
    const char* message;  // the posted text ("" for the codes that post an empty message)
    double wait;          // -1: no wait armed by the reply
    // The status right after the reply, before any time passes. When no wait is given, it also
    // selects which follow-up check the test makes.
    int status;
    std::vector<std::string> events = {};
    // This and wipes count the calls to the replaced wipe functions. The default of 0 makes every
    // other row check that neither of them was called.
    int kills = 0;
    int wipes = 0;
};
// CTest shows the parameter beside the test's name: the reply, not its bytes.
void PrintTo(const SLoginErrorCase& c, std::ostream* out) { *out << '"' << c.payload << '"'; }

// Each row runs as a test of its own with a fresh fixture, so no wait, error or event carries over
// from one code to the next.
class SessionLoginErrors : public SessionFixture, public ::testing::WithParamInterface<SLoginErrorCase> {};

TEST_P(SessionLoginErrors, MessageWaitAndNextState) {
    const SLoginErrorCase& c = GetParam();
    unsigned id = UpToVerdict();
    Deliver(msgtype::srv_error, id, c.payload);
    EXPECT_EQ(Status(), c.status) << c.payload;
    // Codes that lead straight back to connecting are left out of this check. For the others the
    // flag must be set, even where the status is still logging in.
    if (c.status != kConnectionStatusConnecting) {
        EXPECT_TRUE(m_Session->LoginErrorSeen());
    }
    if (c.tag) {
        ASSERT_EQ(m_Notifier.errors.size(), 1u) << c.payload;
        EXPECT_EQ(m_Notifier.errors.back().first, c.tag);
        ASSERT_NE(c.message, nullptr);
        EXPECT_EQ(m_Notifier.errors.back().second, c.message);
    } else {
        EXPECT_TRUE(m_Notifier.errors.empty()) << c.payload;
    }
    std::vector<std::string> events;
    for (const auto& event : m_Notifier.events) events.push_back(event.first);
    EXPECT_EQ(events, c.events) << c.payload;
    EXPECT_EQ(m_Kills, c.kills) << c.payload;
    EXPECT_EQ(m_Wipes, c.wipes) << c.payload;
    if (c.wait >= 0) {
        EXPECT_EQ(m_Session->LastReconnectWait(), c.wait) << c.payload;
        // Taken after the reply but before the wait runs out, so the check below counts only the
        // start made by the timer.
        int starts = m_Transport.starts;
        // The wait is checked from both sides. For 60 s the session is still waiting at 59.5 s and
        // connecting at 60.5 s. A wait below 1 s skips the early look, since a wait of 0 would ask
        // for a step of -0.5 s.
        if (c.wait >= 1) {
            Advance(c.wait - 0.5);
            EXPECT_EQ(Status(), kConnectionStatusWaitingReconnect) << c.payload;
        }
        Advance(1);
        EXPECT_EQ(Status(), kConnectionStatusConnecting) << c.payload;
        EXPECT_EQ(m_Transport.starts, starts + 1);
    } else if (c.status == kConnectionStatusDisconnected) {
        // A first back-off stays under 200 s, so 400 s is long enough to expose a reconnect timer
        // that was left armed.
        Advance(400);
        EXPECT_EQ(Status(), kConnectionStatusDisconnected);
    } else if (c.status == kConnectionStatusConnecting) {
        // Reconnected at once: a new attempt, still waiting for its connection.
        EXPECT_EQ(m_Transport.starts, 2) << c.payload;
    } else if (c.status == kConnectionStatusLoggingIn) {
        // Left as it was: the login timer ends it.
        Advance(15);
        EXPECT_EQ(Status(), kConnectionStatusWaitingReconnect) << c.payload;
    }
}

const char* const kStop[] = {"request_disconnect", "request_stop"};
const std::vector<std::string> kStopEvents(std::begin(kStop), std::end(kStop));
const char* const kCluster =
    "REDIRECT_LOGIN_CLUSTER <properties><property name=\"domain\">web.example</property>"
    "<property name=\"clientpoolhostname\">127.0.0.2</property>"
    "<property name=\"apiDomainName\">api.example</property></properties>";

// The code is the text up to the first space and the rest is its detail: "WRONG_PASSWORD x" posts
// the tag WRONG_PASSWORD. The number after WAIT_RETRY is in minutes, so 5 gives 300 s, and without
// a number the session reconnects at once. In rows without a wait the status tells what follows: 1
// stays disconnected, 2 is already a new attempt, 3 is left to the login timer. An empty or
// unknown code posts "Login failed" and waits 300 s.
INSTANTIATE_TEST_SUITE_P(
    Table, SessionLoginErrors,
    ::testing::Values(
        SLoginErrorCase{"ACCOUNT_DEACTIVATED", "ACCOUNT_DEACTIVATED",
                        "Account is deactivated. Please, activate account first.", -1, 1},
        SLoginErrorCase{"AGENT_TOO_OLD", "AGENT_TOO_OLD", "Quillfen app is outdated. Update required.", -1, 1},
        SLoginErrorCase{"IP_ADDRESS_BLOCKED", "IP_ADDRESS_BLOCKED",
                        "Your current IP address is blocked from connecting to the Quillfen service.", 60, 5},
        SLoginErrorCase{"LOGIN_ERROR", "LOGIN_ERROR", "Authentication failed", 10800, 5},
        SLoginErrorCase{"BAD_HASH", "BAD_HASH", "Authentication failed", 10800, 5},
        SLoginErrorCase{"WRONG_PASSWORD x", "WRONG_PASSWORD", "Authentication failed", 10800, 5},
        SLoginErrorCase{"BLOCKED_SHOW_DIALOG {}", "BLOCKED_SHOW_DIALOG", "Access blocked - see dialog", 30, 5,
                        {"announcement"}},
        SLoginErrorCase{"LOGIN_DENIED_SCRIPT Not on Sundays.", "LOGIN_DENIED_SCRIPT", "Not on Sundays.", -1, 1},
        SLoginErrorCase{"REDIRECT_LOGIN 127.0.0.2", "REDIRECT_LOGIN", "Redirecting to 127.0.0.2", -1, 2},
        SLoginErrorCase{kCluster, "REDIRECT_LOGIN_CLUSTER", "Redirecting to web.example", -1, 2},
        SLoginErrorCase{"REDIRECT_LOGIN_CLUSTER <properties/>", "REDIRECT_LOGIN_CLUSTER", "Login failed", 300, 5},
        SLoginErrorCase{"WAIT_RETRY 5", nullptr, nullptr, 300, 5},
        SLoginErrorCase{"WAIT_RETRY", nullptr, nullptr, -1, 2},  // at once
        SLoginErrorCase{"GUEST_ACCOUNT", "GUEST_ACCOUNT", "The account is a guest account and cannot be used", -1, 1},
        SLoginErrorCase{"REMOTE_COMPUTER_DISABLED", "REMOTE_COMPUTER_DISABLED", "Quillfen Device Disabled", 3600, 5},
        SLoginErrorCase{"AGENT_COUNT_EXCEEDED", "AGENT_COUNT_EXCEEDED",
                        "Too many devices installed. Please recycle devices to continue installation.", 3600, 5},
        SLoginErrorCase{"AGENT_DELETED", "AGENT_DELETED",
                        "This Quillfen device has been deleted. Please uninstall Quillfen.", 3600, 5},
        SLoginErrorCase{"NO_KEY_FOR_AGENT", "NO_KEY_FOR_AGENT", "", -1, 3, kStopEvents},
        SLoginErrorCase{"ACCOUNT_UNDER_MAINTENANCE", "ACCOUNT_UNDER_MAINTENANCE", "Account under maintenance", 1800, 5},
        SLoginErrorCase{"WIPE_DATA", "WIPE_DATA", "", -1, 2, {}, 0, 1},
        SLoginErrorCase{"WIPE_COMPLETE", "WIPE_COMPLETE", "", -1, 3, {}, 1, 0},
        SLoginErrorCase{"AWAITING_APPROVAL", "AWAITING_APPROVAL", "Awaiting approval", 60, 5},
        SLoginErrorCase{"AWAITING_HWCHANGE_APPROVAL", "AWAITING_HWCHANGE_APPROVAL", "Awaiting approval", 60, 5},
        SLoginErrorCase{"HW_ID_CHANGED", "HW_ID_CHANGED", "", -1, 3, kStopEvents},
        SLoginErrorCase{"APPROVAL_REJECTED", "APPROVAL_REJECTED", "", -1, 3, kStopEvents},
        SLoginErrorCase{"BAD_SYNC_SEQUENCE", nullptr, nullptr, -1, 2},
        SLoginErrorCase{"AD_LINK_ERROR", "AD_LINK_ERROR", "Temporal login error", 3, 5},
        SLoginErrorCase{"PASSWORD_LOCKED", "PASSWORD_LOCKED", "Account locked", 3600, 5},
        SLoginErrorCase{"ACCOUNT_LOCKED", "ACCOUNT_LOCKED", "Account locked", 3600, 5},
        SLoginErrorCase{"EULA_NOT_ACCEPTED", "EULA_NOT_ACCEPTED", "Eula not accepted", -1, 1},
        SLoginErrorCase{"", "", "Login failed", 300, 5},
        SLoginErrorCase{"SOMETHING_NEW detail", "SOMETHING_NEW", "Login failed", 300, 5}),
    [](const ::testing::TestParamInfo<SLoginErrorCase>& info) {
        // The code, plus the row number: a code may appear in more than one row.
        std::string name;
        // Test names may hold only letters, digits and underscores, so the detail and other signs
        // are dropped. "WAIT_RETRY 5" and "WAIT_RETRY" both shrink to WAITRETRY, and the row
        // numbers make them WAITRETRY_11 and WAITRETRY_12.
        for (const char* p = info.param.payload; *p && *p != ' '; ++p) {
            // The cast matters because isalnum is undefined for negative values, which a plain
            // char may hold.
            if (isalnum(static_cast<unsigned char>(*p))) name += *p;
        }
        return (name.empty() ? std::string("Empty") : name) + "_" + std::to_string(info.index);
    });

// The detail reaches the programs as the service wrote it, braces, quotes and spaces included; the
// session does not rewrite it.
TEST_F(Session, BlockedDialogAnnouncesTheDetailUnchanged) {
    unsigned id = UpToVerdict();
    Deliver(msgtype::srv_error, id, "BLOCKED_SHOW_DIALOG {\"a\": 1}");
    ASSERT_FALSE(m_Notifier.events.empty());
    EXPECT_EQ(m_Notifier.events[0].first, "announcement");
    EXPECT_EQ(m_Notifier.events[0].second[0].second, "{\"a\": 1}");
    EXPECT_EQ(m_Session->LastReconnectWait(), 30);
}

// The session does not disconnect by itself here. It asks for that through the two events, in this
// order, and stays in the logging-in state meanwhile.
TEST_F(Session, StopRequestsForApprovalRejections) {
    unsigned id = UpToVerdict();
    Deliver(msgtype::srv_error, id, "APPROVAL_REJECTED");
    ASSERT_EQ(m_Notifier.events.size(), 2u);
    EXPECT_EQ(m_Notifier.events[0].first, "request_disconnect");
    EXPECT_EQ(m_Notifier.events[1].first, "request_stop");
    EXPECT_EQ(Status(), kConnectionStatusLoggingIn);
}

// A redirect holds for the attempt that follows it. Once the session goes back to waiting, the
// configured host is restored, so a redirect target that does not answer is not tried again by the
// retry.
TEST_F(Session, RedirectPointsTheTransportAtTheNewHostUntilTheNextWait) {
    unsigned id = UpToVerdict();
    Deliver(msgtype::srv_error, id, "REDIRECT_LOGIN 127.0.0.2");
    EXPECT_EQ(Status(), kConnectionStatusConnecting);
    EXPECT_EQ(m_Transport.server, "127.0.0.2");
    EXPECT_EQ(m_Notifier.errors.back().second, "Redirecting to 127.0.0.2");
    m_Session->ConnectionFailed();
    Run();
    EXPECT_EQ(m_Transport.server, "127.0.0.1");
}

// Two of the properties play different parts: the transport connects to clientpoolhostname, while
// the message shown to the user names domain.
TEST_F(Session, ClusterRedirectStoresTheCluster) {
    unsigned id = UpToVerdict();
    Deliver(msgtype::srv_error, id,
            "REDIRECT_LOGIN_CLUSTER <properties><property name=\"domain\">web.example</property>"
            "<property name=\"clientpoolhostname\">127.0.0.2</property>"
            "<property name=\"apiDomainName\">api.example</property></properties>");
    EXPECT_EQ(Status(), kConnectionStatusConnecting);
    EXPECT_EQ(m_Transport.server, "127.0.0.2");
    EXPECT_EQ(m_Notifier.errors.back().second, "Redirecting to web.example");
}

// The same code, WIPE_DATA, has two effects depending on WipeDone. The first time it wipes and
// reconnects, so that the next login can report wipecomplete. The second time the wipe is already
// done, so it ends the programs and does not wipe again.
TEST_F(Session, WipeThenReportThenEnd) {
    unsigned id = UpToVerdict();
    Deliver(msgtype::srv_error, id, "WIPE_DATA");
    EXPECT_EQ(m_Wipes, 1);
    EXPECT_TRUE(m_Session->WipeDone());
    EXPECT_EQ(Status(), kConnectionStatusConnecting);
    m_Session->ConnectionEstablished();
    Run();
    Deliver(msgtype::srv_login_token, 9, "<request><parameters><logintoken>t</logintoken></parameters></request>");
    auto login = m_Transport.OfType(msgtype::cl_login5).back();
    EXPECT_NE(login.payload.find("<wipecomplete>true</wipecomplete>"), std::string::npos);
    Deliver(msgtype::srv_error, login.id, "WIPE_DATA");
    EXPECT_EQ(m_Wipes, 1);
    EXPECT_EQ(m_Kills, 1);
}

// The limit is kMaxLoginDelays: ten postponements are accepted, and the eleventh makes the session
// give up the attempt and start a new one.
TEST_F(Session, ElevenLoginDelaysReconnect) {
    unsigned id = UpToVerdict();
    for (int i = 1; i <= 10; ++i) {
        // Each notice sets the login timer anew to 30 s from now. Without that, the normal 15 s
        // timeout would end the login during the first step of 29 s.
        Deliver(msgtype::srv_notify_login_delay, id, "30");
        EXPECT_EQ(m_Session->LoginDelayCount(), i);
        Advance(29);  // the login timer moved 30 s away each time
        EXPECT_EQ(Status(), kConnectionStatusLoggingIn) << i;
    }
    EXPECT_TRUE(m_Log.Contains("Login postponed by 30s, 10. time"));
    int starts = m_Transport.starts;
    Deliver(msgtype::srv_notify_login_delay, id, "30");
    EXPECT_TRUE(m_Log.Contains("Login postponed 10 times, reconnecting..."));
    EXPECT_EQ(Status(), kConnectionStatusConnecting);
    EXPECT_EQ(m_Transport.starts, starts + 1);
    // The handler waiting for the old login's verdict has to go along with the attempt, or a late
    // answer could be taken as a verdict on the new one.
    EXPECT_FALSE(m_Session->Dispatcher().HasResponseHandler(id));
}

// An error in a logged-in session reconnects without a wait, but the session remembers when it did
// so. A second error soon afterwards gets the back-off of at least 100 s, and the unchanged start
// count shows that no attempt was made in between.
TEST_F(Session, ConnectionErrorReconnectsOnceAtOnceThenBacksOff) {
    LogIn();
    int starts = m_Transport.starts;
    m_Session->ConnectionError(TError{TError::kPosix, ECONNRESET});
    Run();
    EXPECT_EQ(Status(), kConnectionStatusConnecting);
    EXPECT_EQ(m_Transport.starts, starts + 1);
    // The service accepts and drops again right away: no storm, the back-off applies.
    LogInAgain();
    m_Session->ConnectionError(TError{TError::kPosix, ECONNRESET});
    Run();
    EXPECT_EQ(Status(), kConnectionStatusWaitingReconnect);
    EXPECT_GE(m_Session->LastReconnectWait(), 100);
    EXPECT_EQ(m_Transport.starts, starts + 1);
    // An error while logging in is never followed by an immediate attempt either.
    Advance(m_Session->LastReconnectWait() + 1);
    m_Session->ConnectionEstablished();
    Run();
    m_Session->ConnectionError(TError{TError::kPosix, EPIPE});
    Run();
    EXPECT_EQ(Status(), kConnectionStatusWaitingReconnect);
}

// The same report means different things by state. While connecting it is a failed attempt, and
// the timer stays armed for a retry. Once logged in it ends in disconnected with no timer armed,
// so the session does not come back by itself.
TEST_F(Session, ConnectionClosedDependsOnTheState) {
    m_Session->Connect();
    m_Session->ConnectionClosed();
    Run();
    EXPECT_EQ(Status(), kConnectionStatusWaitingReconnect);
    EXPECT_TRUE(m_Session->ReconnectTimerArmed());
    Advance(m_Session->LastReconnectWait() + 1);
    m_Session->ConnectionEstablished();
    Run();
    Deliver(msgtype::srv_login_token, 3, "<request><parameters><logintoken>t</logintoken></parameters></request>");
    // The verdict is matched by message id, so it has to use the id of the login just sent.
    Deliver(msgtype::srv_ok, m_Transport.OfType(msgtype::cl_login5).back().id, "<settings/>");
    ASSERT_EQ(Status(), kConnectionStatusLoggedIn);
    m_Session->ConnectionClosed();
    Run();
    EXPECT_EQ(Status(), kConnectionStatusDisconnected);
    EXPECT_FALSE(m_Session->ReconnectTimerArmed());
}

TEST_F(Session, CloseConnectionNoticeOnlyLogs) {
    LogIn();
    Deliver(msgtype::srv_close_connection, 4, "maintenance");
    EXPECT_TRUE(m_Log.Contains("Disconnect by server: maintenance"));
    EXPECT_EQ(Status(), kConnectionStatusLoggedIn);
    // A message type without a handler would have been answered with an error, so an empty list
    // shows that the notice was recognised. The state changes only when the connection itself
    // closes.
    EXPECT_TRUE(m_Transport.OfType(msgtype::cl_error).empty());
}

TEST_F(Session, ReachabilityLossWaitsAndASecondLossIsIgnored) {
    LogIn();
    m_Session->HandleConnectionNotification(false);
    EXPECT_EQ(Status(), kConnectionStatusWaitingReconnect);
    EXPECT_EQ(m_Notifier.errors.back().first, "CONNECTION_LOST");
    double wait = m_Session->LastReconnectWait();
    // The session is already waiting, so this notice must not arm the timer again or post a second
    // error. Otherwise a network that keeps dropping out could push the retry further away each
    // time.
    m_Session->HandleConnectionNotification(false);
    EXPECT_EQ(m_Session->LastReconnectWait(), wait);
    EXPECT_EQ(m_Notifier.errors.size(), 1u);
    // Reachable again without a login error: retry in 3 s.
    m_Session->HandleConnectionNotification(true);
    // The long back-off is replaced by a short one, since the network coming back removes the
    // reason for the long wait.
    EXPECT_EQ(m_Session->LastReconnectWait(), 3);
}

// Losing the network normally leads to waiting with a timer armed. That timer would end the pause
// without the user, so the notice has to be ignored until Pause(false).
TEST_F(Session, PauseDisconnectsAndResumeConnects) {
    LogIn();
    m_Session->Pause(true);
    EXPECT_EQ(Status(), kConnectionStatusDisconnected);
    m_Session->HandleConnectionNotification(false);  // ignored while paused
    EXPECT_EQ(Status(), kConnectionStatusDisconnected);
    m_Session->Pause(false);
    EXPECT_EQ(Status(), kConnectionStatusConnecting);
}

// Answers the disk check with whatever low holds, so a test can switch between a full disk and a
// free one.
class CFakeDisk : public CLowDiskSpaceService {
public:
    bool ForceCheck() override { return low; }
    bool low = false;
};

TEST_F(Session, LowDiskSpaceStopsAndReturnsToConnecting) {
    CFakeDisk disk;
    // The session finds the disk service through this static pointer, so it must be set before
    // Connect, which makes the check ahead of starting the transport.
    CAgentService<CLowDiskSpaceService>::s_Instance = &disk;
    disk.low = true;
    m_Session->Connect();
    EXPECT_EQ(Status(), kConnectionStatusLowDiskSpace);
    EXPECT_EQ(m_Transport.starts, 0);
    ASSERT_FALSE(m_Notifier.events.empty());
    EXPECT_EQ(m_Notifier.events[0].first, "show_message");
    // The web API call is logged without its query, which names the account.
    EXPECT_TRUE(m_Log.Contains("Web API: "));
    for (const std::string& line : m_Log.Lines()) EXPECT_EQ(line.find("rcid=R1"), std::string::npos) << line;
    disk.low = false;
    // Changing the flag alone does nothing; the session leaves the state when it is told. It then
    // goes to connecting by itself, without another call to Connect.
    m_Session->OnDiskSpaceStateChanged(false);
    EXPECT_EQ(Status(), kConnectionStatusConnecting);
    // disk is a local of this test, so a pointer left behind would dangle for the tests that run
    // after it.
    CAgentService<CLowDiskSpaceService>::s_Instance = nullptr;
}

// The status is posted even though it has not changed, which is why 2 appears twice.
TEST_F(Session, ReportStatusPostsTheCurrentStatusAgain) {
    m_Session->Connect();
    m_Session->OnReportStatus();
    EXPECT_EQ(m_Notifier.statuses, (std::vector<int>{1, 2, 2}));
}

// The session ends with status none, but the last status the programs are given is disconnected.
// The queued close must not run, because it would act on a session that has already been shut
// down.
TEST_F(Session, HaltDisconnectsAndDropsQueuedEvents) {
    LogIn();
    m_Session->ConnectionClosed();  // queued, never run
    m_Session->Halt();
    Run();
    EXPECT_EQ(Status(), kConnectionStatusNone);
    EXPECT_EQ(m_Notifier.statuses.back(), kConnectionStatusDisconnected);
}

}  // namespace
}  // namespace velko::session_test
