// Subscribing to a project end to end in one process: the engine behind a real session logged in
// to the service emulator on loopback, a master project folder of real files and a real SQLite
// file. The emulator's team has the computer's user and a project; its answers to the
// subscription (and the create-project request that follows a success) decide what the agent
// reports and what arrives on disk.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "Agent/fsbase/DirectoryScanner.h"
#include "Agent/shell/session/testing/LoggedInSession.h"
#include "Agent/sync/commands/CommandKinds.h"
#include "Agent/sync/engine/testing/ProjectTestSupport.h"
#include "Agent/sync/engine/testing/SessionBridge.h"
#include "Agent/sync/engine/testing/SyncRequestRouter.h"
#include "common/data/Json.h"

namespace velko::sync {
namespace {

// Tests act on m_Core and look at the outcome from two sides. The bridge records what the core
// reports as strings, which Subscriptions() filters, while Control() asks the emulator what
// reached the service. Results come asynchronously, so each wait goes through Pump with a
// condition instead of a direct check.
class ProjectSubscriptionTest : public session_test::CLoggedInSessionTest {
protected:
    testing::CLevelLogger m_Log{4};

    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(StartSession());
        m_Scanner.SetSleepFactor(0);
        CRunLoop loop = CRunLoop::Current();
        ASSERT_TRUE(m_Scanner.Initialize(loop));
        m_Config = m_Files.MakeFolder("config");
        m_Root = m_Files.MakeFolder("mpf");
        m_Files.MakeFolder("mpf/.FileCache");
        // Opening the stream creates the file and nothing is written, so it stays empty. The
        // folder has to exist first, because ofstream does not create directories.
        std::ofstream(m_Root + "/.FileCache/project_list_r1").flush();
        OfferCommandKinds();
        m_Bridge.Initialize(m_Session.get(), &m_Core);
        m_Router.Initialize(m_Session.get(), &m_Core);
        ASSERT_TRUE(m_Core.Initialize(&m_Scanner, &m_Bridge, &m_Bridge, testing::MakeConfig(m_Config)));
        // Starting is asynchronous. The login and the engine call that adds the root come only
        // after the engine reports that it has started.
        ASSERT_TRUE(Pump([&] { return m_Core.Engine().Status() == CUpdateEngine::ENGINE_STARTED; }));
        ASSERT_NO_FATAL_FAILURE(LogIn());
        m_RootId = OnEngine<int64_t>([&] { return testing::AddRoot(m_Core.Engine(), m_Root); });
        rapidjson::Document doc;
        ASSERT_TRUE(Control(R"({"op": "team_user", "user_id": "1001", "name": "Ann", "rcids": ["R1"]})", doc));
        ASSERT_TRUE(Control(R"({"op": "project_add", "owner": "1001", "name": "Plans"})", doc));
        m_ProjectId = doc["projectid"].GetString();
    }
    // The core stops first, since it was given the bridge and the scanner. The session goes last
    // because the router and the bridge hold its raw pointer.
    void TearDown() override {
        m_Core.Halt();
        m_Router.Halt();
        m_Bridge.Halt();
        m_Scanner.Halt();
        StopSession();
    }

    // Runs fn on the engine's call queue and pumps until it has finished, so tests touch engine
    // state only from there. The flag is set after value, so once the pump sees it the result is
    // complete, whichever thread ran fn. T must be default constructible, which rules out void.
    template <class T>
    T OnEngine(const std::function<T()>& fn) {
        T value{};
        std::atomic<bool> done{false};
        m_Core.Engine().CallQueue().Call([&] {
            value = fn();
            done = true;
        });
        EXPECT_TRUE(Pump([&] { return done.load(); }));
        return value;
    }
    bool Control(const std::string& request, rapidjson::Document& doc) {
        const std::string answer = m_Emulator.Control(request);
        // The answer must parse as an object whose "ok" is true. The document stays filled, so
        // callers can read further fields from it.
        return json::ParseObject(doc, answer) && doc.HasMember("ok") && doc["ok"].IsTrue();
    }
    std::vector<std::string> Subscriptions() {
        std::vector<std::string> out;
        for (const std::string& call : m_Bridge.Calls())
            if (call.rfind("Subscription(", 0) == 0) out.push_back(call);
        return out;
    }
    // The subscription requests the service received.
    size_t ServiceSubscriptions() {
        rapidjson::Document doc;
        if (!Control(R"({"op": "project_subscriptions", "rcid": "R1", "type": 173})", doc)) return 0;
        return doc["requests"].Size();
    }
    // The project's top folder row and its folder on disk.
    bool Arrived() {
        // The row must be in sync and the folder must exist, as either could come before the
        // other. Arrived() also serves as a Pump condition, so this call then pumps from inside a
        // pump.
        const bool row = OnEngine<bool>([&] {
            CSyncItemPtr item = m_Core.Engine().ItemsDb().FindItemWithFileId(m_ProjectId, std::string());
            return item && item->status() == InSync;
        });
        struct stat st {};
        return row && ::stat((m_Root + "/Plans").c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    }

    // Members are destroyed in reverse order, so the core, declared after the three objects it
    // works with, goes before them.
    CDirectoryScanner m_Scanner;
    testing::CSessionSyncBridge m_Bridge;
    testing::CSyncRequestRouter m_Router;
    CTwoWaySyncCore m_Core;
    std::string m_Config, m_Root, m_ProjectId;
    int64_t m_RootId = 0;
};

TEST_F(ProjectSubscriptionTest, TheServicesAnswerBecomesTheReportedResult) {
    struct SCase {
        const char* refusal;  // "" for none
        std::string reported;
    };
    // Each refusal is a code, a semicolon and a text. For project P the first case must be
    // recorded as "Subscription(P,3,PS_PROJECT_NONEXISTENT)". The accepted case stays last,
    // because the checks after the loop expect the project to arrive.
    const SCase cases[] = {
        {"NOT_FOUND;no such project", "3,PS_PROJECT_NONEXISTENT"},
        {"PROJECT_SIZE_EXCEEDED;too big", "5,<UNKNOWN>"},
        {"", "0,PS_SUCCEEDED"},
    };
    // The bridge's record is not cleared between cases, so the wait is for one entry more than
    // before: size 1 in the first case, 2 in the second. Otherwise an old report would satisfy it.
    size_t reports = 0;
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.reported);
        rapidjson::Document doc;
        // An empty refusal sets up no error, so the last case also relies on the previous error no
        // longer being in force.
        if (*c.refusal) {
            ASSERT_TRUE(Control(std::string(R"({"op": "project_list", "error": {"type": 173, "text": ")") + c.refusal +
                                    "\"}}",
                                doc));
        }
        m_Core.RequestSubscribeProject(m_ProjectId, "", {}, static_cast<long long>(m_RootId));
        ASSERT_TRUE(Pump([&] { return Subscriptions().size() > reports; }, 30)) << m_Log.All();
        EXPECT_EQ(Subscriptions().back(), "Subscription(" + m_ProjectId + "," + c.reported + ")");
        ++reports;
    }
    // Accepted: the service sends the project, which lands in the chosen root.
    EXPECT_TRUE(Pump([&] { return Arrived(); }, 30)) << m_Log.All();
    rapidjson::Document doc;
    ASSERT_TRUE(Control(R"({"op": "project_subscriptions", "rcid": "R1"})", doc));
    // Three requests were made for the project, but only the accepted one may leave a
    // subscription.
    ASSERT_EQ(doc["subscriptions"].Size(), 1u);
    EXPECT_EQ(std::string(doc["subscriptions"][0].GetString()), m_ProjectId);
}

TEST_F(ProjectSubscriptionTest, WithSyncDisabledTheSubscriptionFailsAtOnceAndNothingIsSent) {
    // OnEngine returns after the lambda has run, so sync is already off when the request is made.
    // The returned true is a dummy, as OnEngine needs a value.
    OnEngine<bool>([&] {
        m_Core.Engine().SetSyncEnabled(false);
        return true;
    });
    m_Core.RequestSubscribeProject(m_ProjectId, "", {}, static_cast<long long>(m_RootId));
    ASSERT_TRUE(Pump([&] { return !Subscriptions().empty(); }, 30)) << m_Log.All();
    // Comparing the whole list also proves that there was exactly one report.
    EXPECT_EQ(Subscriptions(), std::vector<std::string>{"Subscription(" + m_ProjectId + ",1,PS_FAILED)"});
    EXPECT_EQ(ServiceSubscriptions(), 0u);
    EXPECT_FALSE(Arrived());
}

}  // namespace
}  // namespace velko::sync
