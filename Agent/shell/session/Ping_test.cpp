/*
 * Feeds messages into a session with Deliver, moves its clock with Advance, and reads the results
 * from the messages the transport recorded, the log, the configuration and the saved property
 * list. The tests cover how unknown messages and replies are dispatched, how pings are timed, and
 * how account settings and configuration notices are applied. Tests that need a logged-in session
 * call LogIn first, which already sends one ping and one client configuration, so later counts
 * start from one. The suite names are aliases of one fixture and serve only to group the tests in
 * the output.
 */
#include "Agent/shell/session/SessionTestSupport.h"
#include "common/config/PropertyList.h"

namespace velko::session_test {
namespace {

using SessionDispatch = SessionFixture;
using SessionPing = SessionFixture;
using SessionSettings = SessionFixture;

// Records the type of each reply it is handed, in arrival order, so a test can tell both how often
// its handler ran and for which reply.
class CReplyCounter : public CTarget {
public:
    void OnReply(CMessage& m) { types.push_back(m.Type()); }
    std::vector<unsigned> types;
};

TEST_F(SessionDispatch, UnknownTypesAreAnsweredRepliesRunOnce) {
    // Type 252 is 0xfc and ID 41 is 0x29 in the log line checked below; the payload "x" gives its
    // size of 1.
    Deliver(252, 41, "x");
    Deliver(msgtype::ping_response, 42);  // no handler before the login
    auto errors = m_Transport.OfType(msgtype::cl_error);
    ASSERT_EQ(errors.size(), 2u);
    EXPECT_EQ(errors[0].payload, "Unknown message");
    EXPECT_EQ(errors[0].id, 41u);
    EXPECT_EQ(errors[1].id, 42u);
    EXPECT_TRUE(m_Log.Contains("Unhandled message: type=0xfc, ID=0x29 [size 1]"));

    CReplyCounter counter;
    m_Session->Dispatcher().RegisterResponseHandler(900, &counter, &CReplyCounter::OnReply);
    Deliver(msgtype::srv_error, 900);
    // The error reply used up the handler for ID 900, so this second reply finds none. It is only
    // logged, with 900 shown as 0x384, and the counter keeps its single entry.
    Deliver(msgtype::srv_ok, 900);
    EXPECT_EQ(counter.types, (std::vector<unsigned>{msgtype::srv_error}));
    EXPECT_TRUE(m_Log.Contains("Unhandled message response: type=0x5, ID=0x384"));
    EXPECT_EQ(m_Transport.OfType(msgtype::cl_error).size(), 2u);  // replies are never answered

    // A disconnection drops pending reply handlers.
    m_Session->Dispatcher().RegisterResponseHandler(901, &counter, &CReplyCounter::OnReply);
    m_Session->Connect();
    m_Session->Disconnect();
    Deliver(msgtype::srv_ok, 901);
    // The count is still the one from ID 900: the handler for 901 was dropped before its reply
    // came.
    EXPECT_EQ(counter.types.size(), 1u);
}

TEST_F(SessionDispatch, ErrorReplyKeepsIdAndFlags) {
    m_Session->SendErrorReply(7, "8:Err_InvalidRequest", 3);
    auto errors = m_Transport.OfType(msgtype::cl_error);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].id, 7u);
    EXPECT_EQ(errors[0].flags, 3u);
    EXPECT_EQ(errors[0].payload, "8:Err_InvalidRequest");
}

TEST(SessionPingPayload, RidUnlessRcidIsZero) {
    TStringMap attributes{{"SPD", "1000"}, {"COM_PING", "120"}};
    // COM_PING comes before SPD although the map was filled the other way round, so callers can't
    // rely on insertion order.
    EXPECT_EQ(CBasicProtocolBase::PingPayload("R1", attributes), "RID=R1;COM_PING=120;SPD=1000;");
    EXPECT_EQ(CBasicProtocolBase::PingPayload("0", attributes), "COM_PING=120;SPD=1000;");
}

// The values checked here fit a reconnect base of a third of the ping interval with a floor of 20:
// 120 gives 40, 45 gives 20 rather than 15, and the start value 300 gives 100.
TEST_F(SessionPing, ResponseChangesTheIntervalAndTheReconnectBase) {
    LogIn();
    auto pings = m_Transport.OfType(msgtype::ping_request);
    ASSERT_EQ(pings.size(), 1u);
    // rfind with position 0 can match only at the start, so this checks that the payload begins
    // with the client ID.
    EXPECT_EQ(pings[0].payload.rfind("RID=R1;", 0), 0u) << pings[0].payload;
    Deliver(msgtype::ping_response, 1, "R1;120;9.1");
    EXPECT_EQ(m_Session->PingInterval(), 120);
    EXPECT_EQ(m_Config->m_ReconnectBaseDelay, 40);
    EXPECT_EQ(m_Session->PingAttributes().at("COM_PING"), "120");
    EXPECT_FALSE(m_Session->PingResponseTimerArmed());
    // The new interval is in force at once: the second ping goes out 120 seconds after the
    // response and reports that interval itself.
    Advance(120);
    EXPECT_EQ(m_Transport.OfType(msgtype::ping_request).size(), 2u);
    EXPECT_NE(m_Transport.OfType(msgtype::ping_request)[1].payload.find("COM_PING=120;"), std::string::npos);
    Deliver(msgtype::ping_response, 1, "R1;45;9.1");
    EXPECT_EQ(m_Config->m_ReconnectBaseDelay, 20);
    // A response with only the client ID is accepted. The missing fields are logged as <n/a> and
    // the interval of 45 stays.
    Deliver(msgtype::ping_response, 1, "R1");
    EXPECT_EQ(m_Session->PingInterval(), 45);
    EXPECT_TRUE(m_Log.Contains("Ping response: ClientID=R1, ping time=<n/a>, server version=<n/a>"));
    // A disconnection returns the interval and the base to their start values.
    m_Session->Disconnect();
    EXPECT_EQ(m_Session->PingInterval(), 300);
    EXPECT_EQ(m_Config->m_ReconnectBaseDelay, 100);
}

// An interval of 0 is a valid order, not an error: the request is acknowledged under its own ID,
// the attribute reads "stop" and no ping timer stays armed.
TEST_F(SessionPing, CommConfigZeroStopsPings) {
    LogIn();
    Deliver(msgtype::srv_notify_comm_config, 12,
            "<request id=\"srv_notify_comm_config\"><parameters><ping-interval>0</ping-interval></parameters></request>");
    EXPECT_EQ(m_Transport.OfType(msgtype::cl_ok).back().id, 12u);
    EXPECT_EQ(m_Session->PingAttributes().at("COM_PING"), "stop");
    EXPECT_FALSE(m_Session->PingTimerArmed());
    Deliver(msgtype::srv_notify_comm_config, 13, "not xml");
    EXPECT_EQ(m_Transport.OfType(msgtype::cl_error).back().payload, "Cannot parse comm config request");
}

// With the login at second 0, the session is still up at 119. The check at 120 sees traffic from
// second 89, 31 seconds old, and keeps it. The next check at 180 finds that traffic 91 seconds old
// and starts the transport once more.
TEST_F(SessionPing, SilencePastTheTimeoutReconnects) {
    LogIn();
    m_Transport.alive = false;
    m_Transport.lastActivity = m_Clock.Now();
    int starts = m_Transport.starts;
    Advance(119);
    EXPECT_EQ(Status(), kConnectionStatusLoggedIn);
    // Traffic within the last minute keeps the session.
    m_Transport.lastActivity = m_Clock.Now() - 30;
    Advance(1);
    EXPECT_EQ(Status(), kConnectionStatusLoggedIn);
    Advance(60);
    EXPECT_EQ(Status(), kConnectionStatusConnecting);
    EXPECT_EQ(m_Transport.starts, starts + 1);
}

TEST_F(SessionPing, AttributeChangeSoonMovesThePing) {
    LogIn();
    // An interval of 300 makes sure that a ping within the next 3 seconds can come only from the
    // attribute change.
    Deliver(msgtype::ping_response, 1, "R1;300;1");
    m_Session->SetPingAttribute("IDLE", "1", true);
    Advance(3);
    EXPECT_EQ(m_Transport.OfType(msgtype::ping_request).size(), 2u);
    m_Session->SetPingAttribute("IDLE", "1", true);  // unchanged: nothing sent early
    Advance(3);
    EXPECT_EQ(m_Transport.OfType(msgtype::ping_request).size(), 2u);
}

// Keys are the section and the property name joined by a dot; the grouping elements between them
// leave no trace.
TEST_F(SessionSettings, ParseGroupsPropertiesAndAttributes) {
    TStringMap map = CBasicProtocolBase::ParseAccountSettings(
        "<settings><account><properties><property name=\"cellid\">7</property>"
        "<property name=\"note\">a%20;b &amp; c</property><property quota=\"10\"/></properties>"
        "<propertylist name=\"paths\"><item>/x</item></propertylist><plain>t</plain></account>"
        "<desktop><capabilities><capability name=\"c\">y</capability></capabilities></desktop></settings>");
    EXPECT_EQ(map["account.cellid"], "7");
    // Two encodings are undone here: the XML entity &amp; and the "%20;" form used for characters
    // inside values.
    EXPECT_EQ(map["account.note"], "a b & c");
    // A property without a name attribute takes its key and value from the attribute it does have,
    // here quota="10".
    EXPECT_EQ(map["account.quota"], "10");
    EXPECT_EQ(map["account.plain"], "t");
    EXPECT_EQ(map["desktop.c"], "y");
    // A property list is kept as its XML text instead of being flattened into keys.
    EXPECT_EQ(map["account.paths"].rfind("<propertylist", 0), 0u);
    EXPECT_TRUE(CBasicProtocolBase::ParseAccountSettings("<broken").empty());
    EXPECT_TRUE(m_Log.Contains("Cannot parse settings xml"));
}

// Service names differ from the saved ones: cellid is stored as cell_id, remotename as
// desktop_name, and accounttype "guest" becomes the flag guest_account. One upload speed must
// reach three places: the configuration, the SPD ping attribute and the transport's limit in
// bytes, 500 * 1024.
TEST_F(SessionSettings, AccountSettingsLandInUserInfo) {
    LogIn();
    Deliver(msgtype::srv_notify_account_settings, 21,
            "<settings><account><properties><property name=\"cellid\">12</property>"
            "<property name=\"accounttype\">guest</property><property name=\"agent_autoupdate\">n</property>"
            "</properties></account><desktop><properties><property name=\"remotename\">Desk%20;2</property>"
            "<property name=\"upload_speed_kbps\">500</property><property name=\"email\">a@b.c</property>"
            "</properties></desktop></settings>");
    EXPECT_EQ(m_Transport.OfType(msgtype::cl_ok).back().id, 21u);
    config::CPropertyReader plist(m_Home + "/.config/com.brimo.zmr/user_info.plist");
    std::string text;
    bool flag = false;
    ASSERT_TRUE(plist.Get("cell_id", text));
    EXPECT_EQ(text, "12");
    ASSERT_TRUE(plist.Get("desktop_name", text));
    EXPECT_EQ(text, "Desk 2");
    ASSERT_TRUE(plist.Get("guest_account", flag));
    EXPECT_TRUE(flag);
    EXPECT_FALSE(plist.Has("limited_connection_account"));  // only with "limited_connection"
    EXPECT_FALSE(m_Config->auto_upgrade);
    EXPECT_EQ(m_Config->max_allowed_upload_speed, 500);
    EXPECT_EQ(m_Session->PingAttributes().at("SPD"), "500");
    EXPECT_EQ(m_Transport.outputLimit, 500u * 1024);
}

// A service speed beyond what the transport's 32-bit byte rate can hold is clamped (and said),
// not cut to whatever its low 32 bits happen to be.
TEST_F(SessionSettings, ServiceSpeedsOutOfRangeAreClamped) {
    LogIn();
    Deliver(msgtype::srv_notify_account_settings, 22,
            "<settings><desktop><properties><property name=\"upload_speed_kbps\">99999999999</property>"
            "<property name=\"download_speed_kbps\">-5</property></properties></desktop></settings>");
    // 4194303 is the largest whole number of KiB that fits 32 bits in bytes: times 1024 it is
    // 4294966272, while 4194304 would be exactly 2^32.
    EXPECT_EQ(m_Config->max_allowed_upload_speed, 4194303);
    EXPECT_EQ(m_Session->PingAttributes().at("SPD"), "4194303");
    EXPECT_EQ(m_Transport.outputLimit, 4194303u * 1024);
    EXPECT_TRUE(m_Log.Contains("desktop.upload_speed_kbps 99999999999 from the account settings is out of range"));
}

TEST_F(SessionSettings, ConfigurationNoticeRenamesOnlyTheDesktop) {
    LogIn();
    Deliver(msgtype::srv_notify_configuration2, 31,
            "<request><parameters><name>remotename</name><value>New</value></parameters></request>");
    EXPECT_EQ(m_Transport.OfType(msgtype::cl_ok).back().id, 31u);
    EXPECT_EQ(m_Config->desktop_name, "New");
    Deliver(msgtype::srv_notify_configuration2, 32,
            "<request><parameters><name>other</name><value>1</value></parameters></request>");
    EXPECT_EQ(m_Transport.OfType(msgtype::cl_error).back().payload, "Unknown param");
    // The missing value is reported before the name is judged: "x" is no known name either, yet
    // the answer is "Params not found".
    Deliver(msgtype::srv_notify_configuration2, 33, "<request><parameters><name>x</name></parameters></request>");
    EXPECT_EQ(m_Transport.OfType(msgtype::cl_error).back().payload, "Params not found");
}

TEST_F(SessionSettings, ClientConfigurationSentWholeThenOnlyOnChange) {
    LogIn();
    auto sent = m_Transport.OfType(msgtype::cl_notify_configuration);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_NE(sent[0].payload.find("<configuration>"), std::string::npos);
    EXPECT_NE(sent[0].payload.find("<setting name=\"username\">"), std::string::npos);
    Advance(900);  // nothing changed: not sent
    EXPECT_EQ(m_Transport.OfType(msgtype::cl_notify_configuration).size(), 1u);
    // A rejected configuration is sent whole at the next check.
    Deliver(msgtype::srv_error, sent[0].id, "NO");
    EXPECT_TRUE(m_Session->LastSentClientConfiguration().empty());
    // The rejection alone sends nothing; it only forgets what was last sent. The settings change
    // brings the next check forward, and that one sends again.
    m_Session->OnAgentSettingsChanged(1);
    Advance(1);
    EXPECT_EQ(m_Transport.OfType(msgtype::cl_notify_configuration).size(), 2u);
}

TEST(SessionClientConfiguration, ValuesEscapedWithControls) {
    std::string xml = CBasicProtocolBase::ClientConfigurationXml({{"a b", "x y%<"}});
    // Names and values are escaped alike: a space becomes "%20;", a percent sign "%25;", and "<"
    // its XML entity.
    EXPECT_NE(xml.find("<setting name=\"a%20;b\">x%20;y%25;&lt;</setting>"), std::string::npos) << xml;
}

TEST_F(SessionSettings, ImmediateBackupNamesFolderAndFile) {
    LogIn();
    std::string folder = m_Tmp.Path() + "/docs";
    ASSERT_TRUE(CreateFolder(folder, true));
    velko::testing::WriteFile(folder + "/a.txt", "x");
    m_Session->OnAgentEvent("immediate_backup", {{"path", folder + "/a.txt"}});
    auto sent = m_Transport.OfType(msgtype::cl_req_immediate_backup);
    ASSERT_EQ(sent.size(), 1u);
    // The path is split in two, and the folder part keeps its trailing slash.
    EXPECT_NE(sent[0].payload.find("<path>" + EscapeXmlString(folder + "/") + "</path>"), std::string::npos);
    EXPECT_NE(sent[0].payload.find("<filename>a.txt</filename>"), std::string::npos);
    // A path that does not exist sends no request, so the count stays at one.
    m_Session->OnAgentEvent("immediate_backup", {{"path", folder + "/missing"}});
    EXPECT_EQ(m_Transport.OfType(msgtype::cl_req_immediate_backup).size(), 1u);
}

}  // namespace
}  // namespace velko::session_test
