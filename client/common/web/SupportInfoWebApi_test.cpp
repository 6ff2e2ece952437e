/*
 * Runs the support-info call against a real emulator process over HTTPS, with the loader of the
 * reports module as its caller. The fixture starts the emulator, finds its web port and prepares
 * the HTTP client on the current thread's loop. The tests then pump that loop until the loader is
 * done, and look at the stored file, the number of tries and the commands the emulator recorded.
 */
#include "client/common/web/SupportInfoWebApi.h"

#include <gtest/gtest.h>

#include <string>

#include "common/base/Logger.h"
#include "tests/support/Emulator.h"
#include "tests/support/TempFolder.h"
#include "tests/support/Waits.h"

namespace velko::web {
namespace {

using velko::testing::CTempFolder;
using velko::testing::ReadFile;

class SupportInfoWebApiTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_Emulator.Start({"--web-api", "--account", "rcid=R1", "key=K-one"})) << m_Emulator.Log();
        const std::string state = ReadFile(m_Emulator.Dir() + "/state.json");
        const size_t at = state.find("\"web_api_port\": ");
        ASSERT_NE(at, std::string::npos) << state;
        // 16 is the length of the searched text with its quotes, colon and blank, so atoi starts
        // at the first digit.
        m_Port = atoi(state.c_str() + at + 16);
        ASSERT_TRUE(m_Http.Initialize(m_RunLoop));
        m_Http.SetCaFile(m_Emulator.cert);
        m_Http.SetProxyProvider([](const std::string&) { return std::map<std::string, std::string>(); });
    }
    void TearDown() override {
        // The client is halted before the server it talks to goes away.
        m_Http.Halt();
        m_Emulator.Stop();
    }
    size_t SupportRequests() {
        const std::string events = m_Emulator.Events();
        size_t n = 0;
        // The step past each hit is needed: without it find would return the same position
        // forever.
        for (size_t at = 0; (at = events.find("\"command\": \"getSupportInfo\"", at)) != std::string::npos; ++at) ++n;
        return n;
    }

    CMemoryLogger m_Log{6};
    velko::testing::CEmulator m_Emulator;
    CRunLoop m_RunLoop = CRunLoop::Current();
    // Taken from m_RunLoop, so it must stay declared after it; members are initialised in
    // declaration order.
    platform::CEventLoop& m_Loop = *m_RunLoop.Get();
    CCurlHttpClient m_Http;
    int m_Port = 0;
    CTempFolder m_Temp;
};

TEST_F(SupportInfoWebApiTest, TheServicesContactsAreStoredWithTheUserIdSent) {
    ASSERT_NE(m_Emulator.Control(R"({"op": "web_api_script", "support": {"support_partner_name": "Acme IT",)"
                                 R"( "support_partner_email": "help@acme.test", "support_partner_managed": "Y"}})")
                  .find("\"ok\": true"),
              std::string::npos);
    // The port is known only once the emulator runs, so the address is built here and not in a
    // constant.
    const std::string base = "https://127.0.0.1:" + std::to_string(m_Port);
    CSupportInfoWebApi api(m_Http, m_RunLoop, [&] { return base; });
    const std::string path = m_Temp.Path() + "/support_info.plist";
    reports::CSupportInfoLoader loader(api, path);
    loader.Start("4711");
    ASSERT_TRUE(velko::testing::Pump(m_Loop, [&] { return !loader.Running(); }, 60.0));
    const CResult<reports::SSupportInfo> stored = reports::LoadSupportInfo(path);
    ASSERT_TRUE(stored) << stored.Error().Text();
    EXPECT_EQ(stored->partnerName, "Acme IT");
    EXPECT_EQ(stored->partnerEmail, "help@acme.test");
    EXPECT_TRUE(stored->IsPartnerManaged());
    EXPECT_EQ(SupportRequests(), 1u);
    EXPECT_NE(m_Emulator.Events().find("\"userid\": \"4711\""), std::string::npos) << m_Emulator.Events();
}

// What the connection refuses (no https, nothing listening) fails like an unanswered request:
// later, on the loop, four times in a row, and leaves no file.
TEST_F(SupportInfoWebApiTest, RefusedAndFailedRequestsAreTriedFourTimesWithoutAFile) {
    // The first address names the emulator's own port but without https, which the connection
    // refuses before sending; the second is well formed but nothing listens there. Both must look
    // alike to the loader.
    for (const std::string& base : {std::string("http://127.0.0.1:") + std::to_string(m_Port), std::string("https://127.0.0.1:1")}) {
        SCOPED_TRACE(base);
        int calls = 0;
        CSupportInfoWebApi api(m_Http, m_RunLoop, [&] {
            // The base address is asked for once per GetSupportInfo, so this counts the loader's
            // tries.
            ++calls;
            return base;
        });
        const std::string path = m_Temp.Path() + "/support_info.plist";
        reports::CSupportInfoLoader loader(api, path);
        loader.Start("");
        EXPECT_EQ(calls, 1);  // no answer inside the call, so no retry inside it either
        ASSERT_TRUE(velko::testing::Pump(m_Loop, [&] { return !loader.Running(); }, 60.0));
        EXPECT_EQ(calls, 4);
        EXPECT_EQ(access(path.c_str(), F_OK), -1);
    }
    // The plain http address points at the live emulator, so zero here shows that the refused
    // command really wasn't sent.
    EXPECT_EQ(SupportRequests(), 0u);
}

// A refusal's answer is dropped with the object: nothing runs on the loop afterwards.
TEST_F(SupportInfoWebApiTest, DestroyedBeforeTheRefusalIsAnsweredCallsNothing) {
    // Declared outside the inner scope because the callback refers to it and might run after the
    // object is gone.
    int answers = 0;
    {
        CSupportInfoWebApi api(m_Http, m_RunLoop, [] { return std::string("http://127.0.0.1:1"); });
        api.GetSupportInfo("1", [&](CResult<std::string>) { ++answers; });
    }
    // Long enough for a zero-delay timer to fire if the destructor had left it on the loop.
    m_Loop.RunInMode(0.05, false);
    EXPECT_EQ(answers, 0);
}

}  // namespace
}  // namespace velko::web
