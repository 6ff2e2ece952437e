/*
 * Drives a web API connection at two levels. The first fixture pairs a hand-operated HTTP client
 * with a virtual clock, so a test decides when an answer arrives and when time passes. The second
 * sends real requests through the curl client to an emulator on loopback and parses what comes
 * back. In both, callbacks write into an outcome record that the test reads afterwards, and a
 * memory logger collects the lines that are searched for secrets.
 */
#include "client/common/web/WebApiConnection.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>

#include "client/common/web/WebApiResponse.h"
#include "common/base/Logger.h"
#include "platform/clock/Clock.h"
#include "platform/runloop/EventLoop.h"
#include "tests/support/Emulator.h"
#include "tests/support/Waits.h"

namespace velko::web {
namespace {

// An HTTP client that records requests and finishes them only when told.
class CFakeHttp : public CHttpClientInterface {
public:
    // Ids start at 1 and grow with the list, so request n sits at requests[n - 1]; Answer relies
    // on this.
    THttpRequestId Perform(const SHttpRequest& request) override {
        requests.push_back(request);
        return ++lastId;
    }
    // Only notes the id. The stored completion stays callable, which lets a test deliver an answer
    // after its request was cancelled.
    bool Cancel(THttpRequestId id) override {
        cancelled.push_back(id);
        return true;
    }
    void CancelAll() override {}
    // Runs the completion before returning, so its effects can be checked on the next line. The
    // request is not removed, so the same id can be answered again; at() throws for an id that was
    // not handed out.
    void Answer(THttpRequestId id, int status, const std::string& body) {
        SHttpResponse response;
        response.statusCode = status;
        response.body = body;
        requests.at(size_t(id - 1)).completion(id, response);
    }

    std::vector<SHttpRequest> requests;
    std::vector<THttpRequestId> cancelled;
    THttpRequestId lastId = 0;
};

// What the callbacks of a request left behind. Both raise the same counter, so calls == 1 also
// shows that success and failure did not both run.
struct SOutcome {
    std::optional<std::string> body;
    std::optional<SError> error;
    int calls = 0;
};

// The callback keeps a reference to the outcome, so the outcome must live as long as the callback
// can still run.
CWebApiConnection::TReceived Received(SOutcome& o) {
    return [&o](const std::string& body) {
        o.body = body;
        ++o.calls;
    };
}
CWebApiConnection::TFailed Failed(SOutcome& o) {
    return [&o](const SError& error) {
        o.error = error;
        ++o.calls;
    };
}

class WebApiConnectionFake : public ::testing::Test {
protected:
    // Declared before the loop, which holds a pointer to it and so must be destroyed first.
    platform::CVirtualClock m_Clock;
    platform::CEventLoop m_Loop{&m_Clock};
    CFakeHttp m_Http;
    CMemoryLogger m_Log{6};
};

TEST_F(WebApiConnectionFake, OneRequestAtATimeAndHttpsOnly) {
    CWebApiConnection connection(m_Http, CRunLoop(&m_Loop), "https://api.test");
    SOutcome first, second;
    ASSERT_TRUE(connection.SendCommand(VerifyAccountCommand("a", "b"), Received(first), Failed(first)).Ok());
    // The first request is still unanswered here, so this one must be refused without reaching the
    // HTTP client: the list stays at one entry and second.calls at 0.
    CResult<void> overlapped = connection.SendCommand(CreateOnetimeTokenCommand("R1"), Received(second), Failed(second));
    ASSERT_FALSE(overlapped.Ok());
    EXPECT_EQ(overlapped.Error().reason, "Overlapped commands");
    EXPECT_EQ(m_Http.requests.size(), 1u);
    m_Http.Answer(1, 500, "<x/>");
    EXPECT_EQ(first.body, "<x/>");  // whatever the status: the parser judges the body
    EXPECT_EQ(connection.LastStatus(), 500);
    EXPECT_EQ(second.calls, 0);

    // Each SendCommand builds its URL from the base held at that moment, so the change affects the
    // next request. The previous one is finished, which leaves the http scheme as the reason for
    // the refusal.
    connection.SetBaseUrl("http://api.test");
    SOutcome plain;
    EXPECT_FALSE(connection.SendCommand(VerifyAccountCommand("a", "b"), Received(plain), Failed(plain)).Ok());
    EXPECT_EQ(m_Http.requests.size(), 1u);
    EXPECT_EQ(plain.calls, 0);
}

TEST_F(WebApiConnectionFake, TimesOutAfterThirtySecondsOnTheLoopsClock) {
    CWebApiConnection connection(m_Http, CRunLoop(&m_Loop), "https://api.test");
    SOutcome outcome;
    ASSERT_TRUE(connection.SendCommand(GetSupportInfoCommand("7"), Received(outcome), Failed(outcome)).Ok());
    // Stops at 29.5 s, just short of the 30 s limit; the further 1.0 s below reaches 30.5 s and
    // crosses it.
    velko::testing::AdvanceLoop(m_Clock, m_Loop, 29.5, 0.5);
    EXPECT_EQ(outcome.calls, 0);
    velko::testing::AdvanceLoop(m_Clock, m_Loop, 1.0, 0.5);
    ASSERT_EQ(outcome.calls, 1);
    ASSERT_TRUE(outcome.error);
    // The time-out must also cancel the request at the HTTP client, not just report the failure.
    EXPECT_EQ(m_Http.cancelled, std::vector<THttpRequestId>{1});
    EXPECT_FALSE(connection.Pending());
    // The expected text ends with the path, where the query would begin.
    EXPECT_TRUE(m_Log.Contains("Connection failed! Error - no answer within 30 s https://api.test/VelkoWebApi"));
    // A late answer of the timed-out request is not taken for anything.
    m_Http.Answer(1, 200, "late");
    EXPECT_EQ(outcome.calls, 1);
}

TEST_F(WebApiConnectionFake, CancelAndDestructionSilenceTheCallbacks) {
    // Declared outside the inner block because it must outlive the connection: the checks after
    // the block would catch a callback that runs late.
    SOutcome outcome;
    {
        CWebApiConnection connection(m_Http, CRunLoop(&m_Loop), "https://api.test");
        ASSERT_TRUE(connection.SendCommand(GetSupportInfoCommand("7"), Received(outcome), Failed(outcome)).Ok());
        connection.Cancel();
        EXPECT_FALSE(connection.Pending());
        ASSERT_TRUE(connection.SendCommand(GetSupportInfoCommand("8"), Received(outcome), Failed(outcome)).Ok());
        // Request 2 is pending when the answer to request 1 arrives. Knowing that something is
        // pending is therefore not enough: the late answer must neither reach the callbacks of
        // request 2 nor end it.
        m_Http.Answer(1, 200, "for the cancelled one");
        EXPECT_EQ(outcome.calls, 0);
        EXPECT_TRUE(connection.Pending());
    }
    // Id 1 comes from Cancel, id 2 from the destructor.
    EXPECT_EQ(m_Http.cancelled, (std::vector<THttpRequestId>{1, 2}));
    velko::testing::AdvanceLoop(m_Clock, m_Loop, 60, 5);  // the time-out went with the connection
    EXPECT_EQ(outcome.calls, 0);
}

TEST_F(WebApiConnectionFake, TransportFailureReachesTheFailureCallback) {
    CWebApiConnection connection(m_Http, CRunLoop(&m_Loop), "https://api.test");
    SOutcome outcome;
    ASSERT_TRUE(connection.SendCommand(VerifyAccountCommand("a@b", "pw-SECRET"), Received(outcome), Failed(outcome)).Ok());
    // A status of -1 stands for a request that got no HTTP answer, so failed must run and received
    // must not.
    m_Http.Answer(1, -1, "");
    ASSERT_TRUE(outcome.error);
    EXPECT_FALSE(outcome.body);
    EXPECT_TRUE(m_Log.Contains("Connection failed! Error - "));
    // Letters pass through the URL encoding unchanged, so this search would find the password's
    // tail in raw and in encoded form.
    EXPECT_FALSE(m_Log.Contains("SECRET"));
    EXPECT_FALSE(m_Log.Contains("a@b"));
}

// Against the emulator's web API over loopback: TLS verified with its certificate as the CA.
class WebApiConnectionEmulator : public ::testing::Test {
protected:
    static constexpr char kKey[] = "K-one";
    // Holds a two-byte UTF-8 character, '&', '=' and a space, which would break the query if sent
    // unencoded. The word SECRET survives encoding and serves as the marker for the log searches.
    static constexpr char kPassword[] = "p\xC3\xA4ss&w=rd SECRET";

    void SetUp() override {
        ASSERT_TRUE(m_Emulator.Start({"--web-api", "--account", "rcid=R1", std::string("key=") + kKey,
                                      "email=ada@example.com"}))
            << m_Emulator.Log();
        const std::string state = velko::testing::ReadFile(m_Emulator.Dir() + "/state.json");
        // The searched text is 16 characters long, so at + 16 below is the first digit of the
        // port; atoi stops at the first character after the digits.
        const size_t at = state.find("\"web_api_port\": ");
        ASSERT_NE(at, std::string::npos) << state;
        m_Base = "https://127.0.0.1:" + std::to_string(atoi(state.c_str() + at + 16));
        ASSERT_TRUE(m_Http.Initialize(m_RunLoop));
        m_Http.SetCaFile(m_Emulator.cert);
        m_Http.SetProxyProvider([](const std::string&) { return std::map<std::string, std::string>(); });
        ASSERT_NE(m_Emulator.Control(R"({"op": "web_api_script", "passwords": {"ada@example.com": "p\u00e4ss&w=rd SECRET"}})")
                      .find("\"ok\": true"),
                  std::string::npos);
    }
    void TearDown() override {
        // The connections are locals of the test bodies and already gone here, while the loop that
        // the client needs for its release still exists.
        m_Http.Halt();
        m_Emulator.Stop();
    }

    // Sends one command and runs the loop until it completes.
    SOutcome Send(CWebApiConnection& connection, const TWebApiParameters& parameters) {
        SOutcome outcome;
        CResult<void> sent = connection.SendCommand(parameters, Received(outcome), Failed(outcome));
        EXPECT_TRUE(sent.Ok()) << sent.Error().Text();
        // The 60 s allowance is twice the connection's own time-out, so a silent server ends in
        // the failed callback rather than in this wait running out.
        EXPECT_TRUE(velko::testing::Pump(m_Loop, [&] { return outcome.calls > 0; }, 60.0));
        return outcome;
    }
    // Gives none both for a transport failure and for a body that Parse rejects. The null alerts
    // leave a rejected body to the log alone.
    std::optional<CWebApiResponse> SendAndParse(CWebApiConnection& connection, const TWebApiParameters& parameters) {
        SOutcome outcome = Send(connection, parameters);
        if (!outcome.body) return std::nullopt;
        return CWebApiResponse::Parse(*outcome.body, nullptr);
    }

    CMemoryLogger m_Log{6};
    velko::testing::CEmulator m_Emulator;
    // The thread's own loop: the client releases curl on it when halted from this thread.
    CRunLoop m_RunLoop = CRunLoop::Current();
    // Refers into m_RunLoop and must be declared after it.
    platform::CEventLoop& m_Loop = *m_RunLoop.Get();
    CCurlHttpClient m_Http;
    std::string m_Base;
};

TEST_F(WebApiConnectionEmulator, PasswordCheckOverVerifiedHttpsLeavesNoPasswordInAnyLog) {
    CWebApiConnection connection(m_Http, CRunLoop(&m_Loop), m_Base);
    struct SCase {
        std::string password;
        int32_t code;
    };
    for (const SCase& c : {SCase{kPassword, 0}, SCase{"wrong SECRET", 2}}) {
        auto answer = SendAndParse(connection, VerifyAccountCommand("ada@example.com", c.password));
        ASSERT_TRUE(answer) << c.password;
        EXPECT_EQ(answer->ResponseCode(), c.code);
    }
    // The parameter name is searched as well: it would betray a logged query even if the value had
    // been altered.
    for (const std::string& line : m_Log.Lines()) {
        EXPECT_EQ(line.find("SECRET"), std::string::npos) << line;
        EXPECT_EQ(line.find("password="), std::string::npos) << line;
    }
    const std::string events = m_Emulator.Events() + m_Emulator.Log();
    EXPECT_EQ(events.find("SECRET"), std::string::npos);
}

TEST_F(WebApiConnectionEmulator, TokenPasshashTicketAndAgentState) {
    CWebApiConnection connection(m_Http, CRunLoop(&m_Loop), m_Base);
    // Exactly one of the two arguments may be non-empty, since Value() is taken without a check. A
    // refused ticket comes back as none.
    auto ticketFor = [&](const std::string& passhash, const std::string& ssoToken) {
        auto answer = SendAndParse(connection, GenerateLoginTicketCommand("R1", passhash, ssoToken).Value());
        return answer && answer->ResponseCode() == 0 ? answer->ParameterValue("commandResponse/ticket") : std::nullopt;
    };
    auto token = SendAndParse(connection, CreateOnetimeTokenCommand("R1"));
    ASSERT_TRUE(token);
    const std::string text = token->StringParameterValue("commandResponse/onetimetoken", "");
    ASSERT_FALSE(text.empty());
    // The wrong key is tried first, and the same token must still yield a ticket with the right
    // key afterwards.
    EXPECT_FALSE(ticketFor(PassHashFromToken("wrong key", text), ""));
    EXPECT_TRUE(ticketFor(PassHashFromToken(kKey, text), ""));

    // A single-sign-on token with characters the query would otherwise split on.
    ASSERT_NE(m_Emulator.Control(R"({"op": "web_api_script", "sso": {"R1": ["https://sso.invalid/s", "a+b&c=d/e"]}})")
                  .find("\"ok\": true"),
              std::string::npos);
    auto sso = SendAndParse(connection, BeginSsoForRcidCommand("R1"));
    ASSERT_TRUE(sso);
    EXPECT_EQ(sso->ResponseCode(), 0);
    EXPECT_TRUE(ticketFor("", sso->StringParameterValue("commandResponse/ssoAuthToken", "")));

    ASSERT_NE(m_Emulator.Control(R"({"op": "web_api_script", "states": {"R1": "DELETED"}})").find("\"ok\": true"),
              std::string::npos);
    // Asks for a second token to build the secret of the state query. The string text is a copy
    // and still holds the first token for the log check at the end.
    token = SendAndParse(connection, CreateOnetimeTokenCommand("R1"));
    ASSERT_TRUE(token);
    auto state = SendAndParse(connection, GetAgentStateCommand("R1", PassHashFromToken(
                                                                         kKey, token->StringParameterValue(
                                                                                   "commandResponse/onetimetoken", ""))));
    ASSERT_TRUE(state);
    EXPECT_EQ(state->StringParameterValue("commandResponse/state", ""), "DELETED");
    EXPECT_FALSE(m_Log.Contains(text));
}

// Uses the right account and password, so only the certificate can make the request fail. TLS
// verification comes before the HTTP request is written.
TEST_F(WebApiConnectionEmulator, SelfSignedServerIsRefusedWithoutItsCertificate) {
    m_Http.SetCaFile("");  // the system's CAs, which never signed the emulator's certificate
    CWebApiConnection connection(m_Http, CRunLoop(&m_Loop), m_Base);
    SOutcome outcome = Send(connection, VerifyAccountCommand("ada@example.com", kPassword));
    EXPECT_TRUE(outcome.error);
    EXPECT_FALSE(outcome.body);
    EXPECT_TRUE(m_Log.Contains("Connection failed! Error - "));
    EXPECT_FALSE(m_Log.Contains("SECRET"));
}

}  // namespace
}  // namespace velko::web
