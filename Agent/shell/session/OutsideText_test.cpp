// What the service sends reaches the log bounded and with its control bytes escaped, whichever
// log line carries it. A hostile service once turned one 256 MiB payload into a hex dump of
// 1.78 GB or into a single log line of 256 MiB, and a CR/LF in its text forged log lines.
#include "Agent/shell/session/SessionTestSupport.h"
#include "common/text/LogText.h"

namespace velko::session_test {
namespace {

enum class ESetUp { kNone, kLoggedIn, kAwaitingVerdict };

struct SSite {
    const char* name;
    ESetUp setUp;
    unsigned type;      // 0: the login's srv_error (its id is known only after the setup)
    unsigned id;
    bool dump;          // logged as a hex dump, not as text
};

class SessionOutsideText : public SessionFixture, public ::testing::WithParamInterface<SSite> {};

TEST_P(SessionOutsideText, HugePayloadGivesBoundedEscapedLines) {
    const SSite& site = GetParam();
    unsigned id = site.id;
    if (site.setUp == ESetUp::kLoggedIn) LogIn();
    if (site.setUp == ESetUp::kAwaitingVerdict) id = UpToVerdict();
    // Starts like a real answer ("code detail", "client;interval;version"), then a forged line.
    const std::string payload = "BAD_HASH;300;9 \r\n2026.01.01 00:00:00.000 [1] [0x1|1] forged" +
                                std::string(4u << 20, 'A');
    m_Log.Clear();
    Deliver(site.type ? site.type : unsigned(msgtype::srv_error), id, payload);

    const std::vector<std::string> lines = m_Log.Lines();
    size_t total = 0;
    bool cut = false;
    for (const std::string& line : lines) {
        EXPECT_LE(line.size(), 4 * kLogTextLimit + 256) << site.name;
        EXPECT_EQ(std::string::npos, line.find_first_of("\r\n")) << site.name;
        total += line.size();
        // The size of the whole payload, or of the field that carries its end.
        const size_t mark = line.find("\xE2\x80\xA6 (");
        if (mark != std::string::npos) cut |= std::stoull(line.substr(mark + 5)) >= (4u << 20);
    }
    EXPECT_TRUE(cut) << site.name << ": the cut is not shown with the payload's size";
    EXPECT_LT(total, 64u * 1024) << site.name;
    if (!site.dump) {
        EXPECT_TRUE(m_Log.Contains("\\r\\n2026.01.01")) << site.name;
    }
}

INSTANTIATE_TEST_SUITE_P(
    EveryLogSite, SessionOutsideText,
    ::testing::Values(SSite{"ReplyToUnknownId", ESetUp::kNone, msgtype::srv_ok, 0x5151, true},
                      SSite{"UnhandledType", ESetUp::kNone, 250, 0x5152, true},
                      SSite{"CloseConnection", ESetUp::kNone, msgtype::srv_close_connection, 4, false},
                      SSite{"PingResponse", ESetUp::kLoggedIn, msgtype::ping_response, 1, false},
                      SSite{"LoginError", ESetUp::kAwaitingVerdict, 0, 0, false}),
    [](const ::testing::TestParamInfo<SSite>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace velko::session_test
