// The out-of-disk manager behind a real session logged in to the service emulator on loopback,
// with a stubbed free-space figure: what the service hears of suspensions and size requests.
#include <gtest/gtest.h>

#include <optional>

#include "Agent/shell/net/ConnectionManager.h"
#include "Agent/shell/net/SslConnection.h"
#include "Agent/shell/session/testing/LoggedInSession.h"
#include "Agent/sync/engine/testing/ProjectTestSupport.h"
#include "Agent/sync/engine/testing/SessionBridge.h"
#include "common/data/Json.h"
#include "platform/secrets/SecretStore.h"
#include "tests/support/Emulator.h"

namespace velko::sync {
namespace {

using session_test::CFakeNotifier;
using session_test::CQuietReachability;
using session_test::CSilentManager;

constexpr long long kMiB = 1024 * 1024;

// The defaulted comparison lets a test check whole request lists at once, and the stream operator
// makes gtest print readable records when they differ.
struct SSuspend {
    int connection;
    std::string projectid;
    std::string suspend;
    std::string reason;  // "-" for none
    bool operator==(const SSuspend&) const = default;
};
std::ostream& operator<<(std::ostream& s, const SSuspend& r) {
    return s << "{" << r.connection << "," << r.projectid << "," << r.suspend << "," << r.reason << "}";
}

class OutOfDiskBridgeTest : public session_test::CLoggedInSessionTest {
protected:
    testing::CLevelLogger m_Log{4};

    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(StartSession());
        // The tests count lines that the manager logs with VLOG(3, ...), so the trace level must
        // let those through.
        m_Log.SetTraceLevel(4);
        m_Bridge.Initialize(m_Session.get(), &m_Core);

        // The bridge is passed for both agent roles, so what the engine sends and the errors it
        // reports can be counted on one object.
        m_Core.Initialize(nullptr, &m_Bridge, &m_Bridge, testing::MakeConfig(m_Files.Path()));
        ASSERT_TRUE(Pump([&] { return m_Core.Engine().Status() == CUpdateEngine::ENGINE_STARTED; }));
        LogIn();
        // The list the service sent on login holds both projects as subscribed.
        ASSERT_TRUE(Pump([&] { return Read<bool>([&] { return PM().PendingListCommand() != nullptr; }); }));
        OnEngine([&] {
            m_Root = testing::AddRoot(m_Core.Engine(), m_Files.Path() + "/root");
            testing::AddProject(m_Core.Engine(), m_Root, "One", "P1");
            testing::AddProject(m_Core.Engine(), m_Root, "Two", "P2");
            SProjectListResponse list;
            // Both projects are listed as subscribed. Otherwise the timer check would drop a
            // listed but unsubscribed project without sending a resume.
            list.m_Projects = {testing::MakeProject("P1", "One", true), testing::MakeProject("P2", "Two", true)};
            PM().CompleteListRequestForTests(PROJECT_LIST_RECEIVED, list);
            // The path is ignored, so every root sees the same figure. While m_Free stays 0 no
            // project fits, and a check resumes nothing.
            OD().SetFreeSpaceSource([this](const std::string&, long long& bytes) {
                bytes = m_Free;
                return os::kSuccess;
            });
        });
    }
    void TearDown() override {
        // The core goes first because it still calls the bridge, and the bridge in turn goes
        // before the session it was initialized with.
        m_Core.Halt();
        m_Bridge.Halt();
        StopSession();
    }

    // Runs fn on the engine thread; the main loop keeps turning meanwhile, for what the engine
    // hands it.
    void OnEngine(std::function<void()> fn) {
        // Atomic because the engine thread sets it while the predicate given to Pump reads it on
        // the test's thread.
        std::atomic<bool> done{false};
        m_Core.Engine().CallQueue().Call([&] {
            fn();
            done = true;
        });
        ASSERT_TRUE(Pump([&] { return done.load(); }));
    }
    template <class T>
    T Read(const std::function<T()>& fn) {
        // The value is written on the engine thread, so the manager's containers are read there
        // and not while the engine changes them.
        T value{};
        OnEngine([&] { value = fn(); });
        return value;
    }
    CProjectManager& PM() { return m_Core.Engine().ProjectManager(); }
    COutOfDiskManager& OD() { return m_Core.Engine().OutOfDiskManager(); }

    // The emulator's record once it holds `count` suspend requests.
    rapidjson::Document Suspends(int count) {
        std::string answer;
        EXPECT_TRUE(Pump(
            [&] {
                // The short timeout brings Control back quickly, so Pump can turn the main loop
                // between polls. One long wait here would hold up the loop that the session needs
                // to deliver the requests.
                answer = m_Emulator.Control("{\"op\": \"project_suspends\", \"count\": " + std::to_string(count) +
                                            ", \"timeout\": 0.05}");
                return answer.find("\"ok\": true") != std::string::npos;
            },
            30))
            << answer;
        rapidjson::Document doc;
        EXPECT_TRUE(json::ParseObject(doc, answer)) << answer;
        return doc;
    }
    // Returns the whole record in the emulator's order, not just `count` entries, which is why
    // callers check the exact size as well. A failed answer gives an empty list.
    std::vector<SSuspend> Requests(int count) {
        rapidjson::Document doc = Suspends(count);
        std::vector<SSuspend> out;
        if (!doc.IsObject() || !doc.HasMember("requests")) return out;
        for (const auto& r : doc["requests"].GetArray())
            out.push_back({r["connection"].GetInt(), r["projectid"].GetString(), r["suspend"].GetString(),
                           r["reason"].IsString() ? r["reason"].GetString() : "-"});
        return out;
    }
    int Counter(const char* name) {
        // Asking for zero requests means there is nothing to wait for. A counter that is absent
        // gives -1, which no expected value matches.
        rapidjson::Document doc = Suspends(0);
        return doc.IsObject() && doc.HasMember(name) ? doc[name].GetInt() : -1;
    }
    size_t SentOf(uint16_t type) {
        size_t n = 0;
        for (auto& s : m_Bridge.Sent()) n += s.type == type;
        return n;
    }

    // Declared before m_Core, so it is destroyed after it: the core keeps pointers to the bridge.
    testing::CSessionSyncBridge m_Bridge;
    CTwoWaySyncCore m_Core;
    int64_t m_Root = 0;
    // Atomic because the test sets it while the free-space source reads it on the engine thread.
    std::atomic<long long> m_Free{0};
};

TEST_F(OutOfDiskBridgeTest, ShortagesSuspendEachProjectOnceWithOneReportAndOneSizeRequest) {
    OnEngine([&] {
        // The first call suspends P1, finds the root's set empty, and so reports the error and
        // asks for sizes. The repeat changes nothing, and P2 adds only its own suspend request.
        OD().NotifyOutOfDiskSpace(m_Root, "P1");
        OD().NotifyOutOfDiskSpace(m_Root, "P1");  // a second download of the same project
        OD().NotifyOutOfDiskSpace(m_Root, "P2");  // another project of the same root
    });
    const std::vector<SSuspend> requests = Requests(2);
    ASSERT_EQ(requests.size(), 2u);
    // The connection number is taken from the record, since only its being the same for both
    // requests matters.
    const int connection = requests[0].connection;
    EXPECT_EQ(requests, (std::vector<SSuspend>{{connection, "P1", "y", "OutOfDisk"},
                                               {connection, "P2", "y", "OutOfDisk"}}));
    // Every body had the agent's exact bytes: nothing was refused.
    EXPECT_EQ(Counter("refused"), 0);
    // Requests(2) waited for the suspend requests only, so the size request needs its own wait.
    ASSERT_TRUE(Pump([&] { return Counter("size_requests") == 1; }));
    // Three replies answer the two suspend requests and the one size request.
    ASSERT_TRUE(Pump([&] { return m_Bridge.Replies() >= 3; }));
    EXPECT_EQ(SentOf(223), 2u);
    EXPECT_EQ(SentOf(176), 1u);
    EXPECT_EQ(m_Bridge.CountCalls("ReportError(12)"), 1u);
    EXPECT_EQ(m_Log.Count("COutOfDiskManager: out of disk space on: " + std::to_string(m_Root)), 1u);
}

TEST_F(OutOfDiskBridgeTest, FreeSpaceResumesTheProjectsThatFitInIdOrder) {
    // The sizes, 50 MiB for P1 and 80 MiB for P2, must be set before the first shortage, because
    // that shortage sends the size request.
    ASSERT_NE(m_Emulator.Control("{\"op\": \"project_sizes\", \"sizes\": {\"P1\": 52428800, \"P2\": 83886080}}")
                  .find("\"ok\": true"),
              std::string::npos);
    m_Free = 600 * kMiB;
    OnEngine([&] {
        OD().NotifyOutOfDiskSpace(m_Root, "P1");
        OD().NotifyOutOfDiskSpace(m_Root, "P2");
    });
    // The sizes come back from the service through the session.
    ASSERT_TRUE(Pump([&] { return Read<size_t>([&] { return OD().ProjectSizes().size(); }) == 2; }));
    // Runs the check directly instead of waiting for the timer. P1 is resumed and its 50 MiB are
    // taken off the 600, so P2 is measured against 550 MiB and stays suspended. This needs a
    // resume margin of at least 470 MiB.
    OnEngine([&] { OD().OnLocalUpdateTimer(nullptr); });
    std::vector<SSuspend> requests = Requests(3);
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[2], (SSuspend{requests[0].connection, "P1", "n", "-"}));
    EXPECT_EQ(Read<std::set<std::string>>([&] { return OD().SuspendedProjects(); }), std::set<std::string>{"P2"});
    EXPECT_EQ(m_Bridge.CountCalls("ReportError(12)"), 1u);  // the root is still short

    // The next check finds room for the second one: the root's error is cleared.
    OnEngine([&] { OD().OnLocalUpdateTimer(nullptr); });
    // This check starts again from the full 600 MiB, with P1 no longer in the set, so P2 fits as
    // long as the margin is below 520 MiB.
    requests = Requests(4);
    ASSERT_EQ(requests.size(), 4u);
    EXPECT_EQ(requests[3], (SSuspend{requests[0].connection, "P2", "n", "-"}));
    // Raising and clearing use the same error code, so the second call is the clearing one.
    EXPECT_EQ(m_Bridge.CountCalls("ReportError(12)"), 2u);
    EXPECT_EQ(m_Log.Count("COutOfDiskManager: clear out of disk space error on: rootID=" + std::to_string(m_Root)),
              1u);
    EXPECT_EQ(Counter("refused"), 0);
}

TEST_F(OutOfDiskBridgeTest, AReconnectSuspendsEveryProjectAgainAndRemovingTheLastClearsTheErrorSilently) {
    ASSERT_NE(m_Emulator.Control("{\"op\": \"project_sizes\", \"malformed\": true}").find("\"ok\": true"),
              std::string::npos);
    // P2 runs short first here, yet the requests after the reconnect are expected as P1, P2: they
    // are sent from a sorted set and not in order of arrival.
    OnEngine([&] {
        OD().NotifyOutOfDiskSpace(m_Root, "P2");
        OD().NotifyOutOfDiskSpace(m_Root, "P1");
    });
    const int first = Requests(2)[0].connection;
    // A malformed size answer is logged and keeps no sizes.
    ASSERT_TRUE(Pump([&] { return m_Log.Count("Invalid sync project size info: ") == 1; }));

    m_Session->Disconnect();
    // Waits until the old login is gone, so that LogIn starts from a session that is really logged
    // out.
    ASSERT_TRUE(Pump([&] { return m_Session->ConnectionStatus() != kConnectionStatusLoggedIn; }));
    LogIn();
    // The emulator keeps its record over the reconnect: entries 0 and 1 belong to the first
    // connection, 2 and 3 to the second.
    std::vector<SSuspend> requests = Requests(4);
    ASSERT_EQ(requests.size(), 4u);
    const int second = requests[2].connection;
    EXPECT_NE(second, first);
    EXPECT_EQ(std::vector<SSuspend>(requests.begin() + 2, requests.end()),
              (std::vector<SSuspend>{{second, "P1", "y", "OutOfDisk"}, {second, "P2", "y", "OutOfDisk"}}));

    OnEngine([&] {
        EXPECT_TRUE(OD().RemoveProject("P1"));
        // The second removal finds P1 no longer suspended and reports that by returning false.
        EXPECT_FALSE(OD().RemoveProject("P1"));
    });
    // Still only the report from the start, because P2 keeps the root's set from being empty.
    EXPECT_EQ(m_Bridge.CountCalls("ReportError(12)"), 1u);
    OnEngine([&] { EXPECT_TRUE(OD().RemoveProject("P2")); });
    EXPECT_EQ(m_Bridge.CountCalls("ReportError(12)"), 2u);
    EXPECT_TRUE(Read<bool>([&] { return OD().SuspendedByRoot().empty(); }));
    // Nothing went to the service for the removals.
    const size_t sent = SentOf(223);
    // One more round through the engine thread and the main loop, so that a request sent late by
    // the removals would show in the next count.
    OnEngine([] {});
    EXPECT_EQ(SentOf(223), sent);
    // Two suspend requests went out on each of the two connections.
    EXPECT_EQ(sent, 4u);
    EXPECT_EQ(Counter("suspend_requests"), 4);
}

}  // namespace
}  // namespace velko::sync
