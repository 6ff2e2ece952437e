// The sync engine behind a real session and connection manager, logged in to the service
// emulator on loopback: what the service hears of the sync state.
#include <gtest/gtest.h>

#include <optional>

#include "Agent/shell/net/ConnectionManager.h"
#include "Agent/shell/net/SslConnection.h"
#include "Agent/shell/session/testing/LoggedInSession.h"
#include "Agent/sync/engine/testing/SessionBridge.h"
#include "common/data/Json.h"
#include "platform/secrets/SecretStore.h"
#include "tests/support/Emulator.h"

namespace velko::sync {
namespace {

using session_test::CFakeNotifier;
using session_test::CQuietReachability;
using session_test::CSilentManager;

class SyncBridgeTest : public session_test::CLoggedInSessionTest {
protected:
    testing::CLevelLogger m_Log{4};

    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(StartSession());
        m_Log.SetTraceLevel(4);
        m_Bridge.Initialize(m_Session.get(), &m_Core);
    }
    void TearDown() override {
        m_Core.Halt();
        m_Bridge.Halt();
        StopSession();
    }

    // The sync state reports the service has, once there are `count` of them.
    std::vector<std::pair<std::string, std::string>> Reports(int count) {
        std::string answer;
        EXPECT_TRUE(Pump(
            [&] {
                answer = m_Emulator.Control("{\"op\": \"sync_states\", \"count\": " + std::to_string(count) +
                                            ", \"timeout\": 0.05}");
                return answer.find("\"ok\": true") != std::string::npos;
            },
            30))
            << answer;
        std::vector<std::pair<std::string, std::string>> out;
        rapidjson::Document doc;
        if (!json::ParseObject(doc, answer) || !doc.HasMember("reports")) return out;
        for (const auto& r : doc["reports"].GetArray())
            out.emplace_back(r["syncstate"].GetString(), r.HasMember("reason") ? r["reason"].GetString() : "-");
        return out;
    }

    testing::CSessionSyncBridge m_Bridge;
    CTwoWaySyncCore m_Core;
};

TEST_F(SyncBridgeTest, AfterLoginTheServiceHoldsSyncOnAndItsAnswerReachesTheEngine) {
    m_Core.Initialize(nullptr, &m_Bridge, &m_Bridge, testing::MakeConfig(m_Files.Path()));
    ASSERT_TRUE(Pump([&] { return m_Core.Engine().Status() == CUpdateEngine::ENGINE_STARTED; }));
    LogIn();
    EXPECT_EQ(Reports(1), (std::vector<std::pair<std::string, std::string>>{{"on", "-"}}));
    // srv_ok came back through the session to the engine, which no longer counts it pending; so
    // did the answers to the project list request and the error report of the connect.
    ASSERT_TRUE(Pump([&] { return m_Bridge.Replies() == 3; }));
    int pending = -1;
    ASSERT_TRUE(m_Core.Engine().CallQueue().CallWaitResponse(
        [&] { pending = m_Core.Engine().NumPendingRequests(); }));
    EXPECT_EQ(pending, 0);
}

TEST_F(SyncBridgeTest, WithADatabaseThatCannotOpenTheServiceHoldsOffWithTheLastReportedError) {
    const std::string blocked = m_Files.Write("file", "x") + "/config";
    m_Core.Initialize(nullptr, &m_Bridge, &m_Bridge, testing::MakeConfig(blocked));
    ASSERT_TRUE(Pump([&] { return m_Core.Engine().Status() == CUpdateEngine::ENGINE_RETRY_PENDING; }));
    ASSERT_TRUE(m_Core.Engine().CallQueue().CallWaitResponse(
        [&] { m_Core.Engine().ReportError(SYNC_ERROR_INVALID_KEY, {}, "key"); }));
    LogIn();
    EXPECT_EQ(Reports(1), (std::vector<std::pair<std::string, std::string>>{{"off", "17"}}));
}

}  // namespace
}  // namespace velko::sync
