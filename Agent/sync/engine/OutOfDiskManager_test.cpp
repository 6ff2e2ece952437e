// The out-of-disk manager on the virtual clock: the request bytes, the size answers, and the
// 30 s check with a stubbed free-space figure.
#include "Agent/sync/engine/OutOfDiskManager.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "Agent/sync/engine/UpdateEngine.h"
#include "Agent/sync/engine/testing/ProjectTestSupport.h"

namespace velko::sync {
namespace {

using testing::AddProject;
using testing::AddRoot;
using testing::CEngineFixture;
using testing::MakeConfig;
using testing::MakeProject;
using Strings = std::vector<std::string>;

constexpr long long MiB = 1024 * 1024;

TEST(OutOfDiskRequest, SuspendBodiesByteForByte) {
    struct SCase {
        const char* id;
        bool suspend;
        const char* reason;
        const char* body;
    } cases[] = {
        {"P1", true, "OutOfDisk",
         "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n<request id=\"cl_sync_set_project_suspend\"><parameters>"
         "<project projectid=\"P1\" suspend=\"y\" reason=\"OutOfDisk\"></project>\n</parameters>\n</request>\n"},
        {"P2", false, "",
         "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n<request id=\"cl_sync_set_project_suspend\"><parameters>"
         "<project projectid=\"P2\" suspend=\"n\"></project>\n</parameters>\n</request>\n"},
        {"a\"<&", true, "Invalid\"Project",
         "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n<request id=\"cl_sync_set_project_suspend\"><parameters>"
         "<project projectid=\"a&quot;&lt;&amp;\" suspend=\"y\" reason=\"Invalid&quot;Project\"></project>\n"
         "</parameters>\n</request>\n"},
        // The declaration says ISO-8859-1: characters above U+007F travel as references.
        {"\xC3\xA9t\xC3\xA9", true, "ProjectMerge",
         "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n<request id=\"cl_sync_set_project_suspend\"><parameters>"
         "<project projectid=\"&#233;t&#233;\" suspend=\"y\" reason=\"ProjectMerge\"></project>\n"
         "</parameters>\n</request>\n"},
        {"\xE2\x82\xAC\xF0\x9F\x98\x80", false, "ProjectMerge",
         "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n<request id=\"cl_sync_set_project_suspend\"><parameters>"
         "<project projectid=\"&#8364;&#128512;\" suspend=\"n\" reason=\"ProjectMerge\"></project>\n"
         "</parameters>\n</request>\n"},
        // Bytes that form no UTF-8 character (a lone continuation, a cut sequence, an overlong
        // "/") keep the attribute escaping's percent form: ASCII either way, never raw bytes.
        {"a\x80\xC3\xC0\xAF", true, "",
         "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n<request id=\"cl_sync_set_project_suspend\"><parameters>"
         "<project projectid=\"a%80;%C3;%C0;%AF;\" suspend=\"y\"></project>\n"
         "</parameters>\n</request>\n"},
    };
    for (const SCase& c : cases) EXPECT_EQ(COutOfDiskManager::SuspendRequestBody(c.id, c.suspend, c.reason), c.body);
}

TEST(OutOfDiskRequest, SizeAnswers) {
    struct SCase {
        const char* name;
        const char* body;
        std::map<std::string, int64_t> sizes;
        bool invalid;
    } cases[] = {
        {"two projects", "<request><parameters><project id=\"P1\" size=\"52428800\"/><project id=\"P2\" size=\"7\"/>"
                         "<other id=\"P3\" size=\"1\"/></parameters></request>",
         {{"P1", 52428800}, {"P2", 7}}, false},
        {"unreadable size", "<request><parameters><project id=\"P1\" size=\"lots\"/></parameters></request>",
         {{"P1", 0}}, false},
        {"no children keeps the sizes", "<request><parameters/></request>", {{"OLD", 1}}, false},
        {"not xml", "<request><parameters><project", {{"OLD", 1}}, true},
        {"other root", "<answer><parameters/></answer>", {{"OLD", 1}}, true},
        {"no parameters", "<request><params/></request>", {{"OLD", 1}}, true},
        {"srv_error text", "TRY_LATER", {{"OLD", 1}}, true},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.name);
        testing::CLevelLogger log;
        COutOfDiskManager manager;
        manager.HandleRespProjectInfo(5, 1, "<request><parameters><project id=\"OLD\" size=\"1\"/></parameters></request>");
        manager.HandleRespProjectInfo(5, 2, c.body);
        std::map<std::string, int64_t> sizes(manager.ProjectSizes().begin(), manager.ProjectSizes().end());
        EXPECT_EQ(sizes, c.sizes);
        EXPECT_EQ(log.Count("Invalid sync project size info: "), c.invalid ? 1u : 0u);
        EXPECT_FALSE(manager.SizeRequestPending());
    }
}

class OutOfDiskTest : public ::testing::Test, public CEngineFixture {
protected:
    void SetUp() override {
        Start();
        ASSERT_EQ(Status(), CUpdateEngine::ENGINE_STARTED);
        m_Core->SetConnected(true);
        Settle();
        OnEngine([this] {
            m_Root = AddRoot(Engine(), m_Folder.Path() + "/root");
            AddProject(Engine(), m_Root, "One", "P1");
            AddProject(Engine(), m_Root, "Two", "P2");
            SProjectListResponse list;
            list.m_Projects = {MakeProject("P1", "One", true), MakeProject("P2", "Two", true)};
            Engine().ProjectManager().CompleteListRequestForTests(PROJECT_LIST_RECEIVED, list);
            OD().SetFreeSpaceSource([this](const std::string& path, long long& bytes) {
                m_Paths.push_back(path);
                bytes = m_Free;
                return os::kSuccess;
            });
        });
    }
    void TearDown() override { m_Core->Halt(); }

    COutOfDiskManager& OD() { return Engine().OutOfDiskManager(); }
    // The request bodies of one type, in order, with their message ids (the recording agent
    // numbers every request from 1).
    std::vector<std::pair<uint32_t, std::string>> SentOf(uint16_t type) {
        std::vector<std::pair<uint32_t, std::string>> out;
        auto sent = m_Agent.Sent();
        for (size_t i = 0; i < sent.size(); ++i)
            if (sent[i].type == type) out.emplace_back(uint32_t(i + 1), sent[i].body);
        return out;
    }
    void AnswerSizes(const std::string& body) {
        auto requests = SentOf(176);
        ASSERT_FALSE(requests.empty());
        m_Core->HandleResponseMessage(5, requests.back().first, body.data(), uint32_t(body.size()));
        Settle();
    }
    int Ticks() { return Read<int>([this] { return OD().TickCount(); }); }
    // The root's folder made and taken up by the folder manager.
    void TakeUpRoot() {
        ASSERT_EQ(::mkdir((m_Folder.Path() + "/root").c_str(), 0700), 0);
        OnEngine([this] { Engine().ProjectFolders().ReconcileRoots(false); });
        Settle();
    }
    // One 30 s check, waited for.
    void Check() {
        const int before = Ticks();
        Advance(30, 5);
        ASSERT_TRUE(WaitFor([&] { return Ticks() != before || !Read<bool>([this] { return OD().TimerArmed(); }); }));
    }

    int64_t m_Root = 0;
    long long m_Free = 0;          // engine thread, set before the checks
    std::vector<std::string> m_Paths;  // engine thread
};

TEST_F(OutOfDiskTest, AProjectWithoutASizeWaitsForTheTwelfthCheckAndSizesAreAskedForOnSchedule) {
    m_Free = 800 * MiB;
    OnEngine([this] { OD().NotifyOutOfDiskSpace(m_Root, "P1"); });
    ASSERT_EQ(SentOf(176).size(), 1u);
    AnswerSizes("<request><parameters/></request>");
    std::vector<int> sizeRequestsAt;
    for (int check = 1; check <= 11; ++check) {
        SCOPED_TRACE(check);
        const size_t before = SentOf(176).size();
        Check();
        if (SentOf(176).size() != before) {
            sizeRequestsAt.push_back(check);
            AnswerSizes("<request><parameters/></request>");
        }
        EXPECT_EQ(Read<size_t>([this] { return OD().SuspendedProjects().size(); }), 1u);
    }
    EXPECT_EQ(sizeRequestsAt, std::vector<int>{10});  // the count was 9 before it
    EXPECT_EQ(m_Paths.size(), 11u);
    EXPECT_EQ(m_Paths.front(), m_Folder.Path() + "/root");
    Check();  // the 12th: more than 700 MiB free
    EXPECT_TRUE(Read<bool>([this] { return OD().SuspendedProjects().empty(); }));
    auto suspends = SentOf(223);
    ASSERT_EQ(suspends.size(), 2u);
    EXPECT_NE(suspends[1].second.find("projectid=\"P1\" suspend=\"n\">"), std::string::npos);
    // The root is clear: the timer stops and the count starts again.
    EXPECT_FALSE(Read<bool>([this] { return OD().TimerArmed(); }));
    EXPECT_EQ(Ticks(), 0);
    EXPECT_EQ(m_Agent.CountCalls("ReportError(12)"), 2u);
}

TEST_F(OutOfDiskTest, KnownSizesAreResumedInIdOrderWhileTheSpaceLasts) {
    m_Free = 600 * MiB;
    OnEngine([this] {
        OD().NotifyOutOfDiskSpace(m_Root, "P1");
        OD().NotifyOutOfDiskSpace(m_Root, "P2");
    });
    AnswerSizes("<request><parameters><project id=\"P1\" size=\"52428800\"/>"
                "<project id=\"P2\" size=\"83886080\"/></parameters></request>");
    Check();
    EXPECT_EQ(Read<std::set<std::string>>([this] { return OD().SuspendedProjects(); }), std::set<std::string>{"P2"});
    Check();  // 600 MiB again: 80 MiB + 500 MiB fits now that P1 is no longer reserved
    EXPECT_TRUE(Read<bool>([this] { return OD().SuspendedProjects().empty(); }));
}

TEST_F(OutOfDiskTest, NothingIsCheckedOrSentWhileDisconnected) {
    m_Free = 2000 * MiB;
    OnEngine([this] { OD().NotifyOutOfDiskSpace(m_Root, "P1"); });
    m_Core->SetConnected(false);
    Settle();
    Advance(60, 5);
    EXPECT_EQ(Read<size_t>([this] { return OD().SuspendedProjects().size(); }), 1u);
    EXPECT_TRUE(m_Paths.empty());
    EXPECT_EQ(SentOf(223).size(), 1u);
    // A project the list no longer holds as subscribed is dropped without a word to the service.
    OnEngine([this] {
        SProjectListResponse list;
        list.m_Projects = {MakeProject("P1", "One", false)};
        Engine().ProjectManager().ScheduleRequest();
        Engine().ProjectManager().CompleteListRequestForTests(PROJECT_LIST_RECEIVED, list);
    });
    m_Core->SetConnected(true);
    Settle();
    EXPECT_EQ(SentOf(223).size(), 2u);  // the suspension again, on connect
    Check();
    EXPECT_TRUE(Read<bool>([this] { return OD().SuspendedProjects().empty(); }));
    EXPECT_EQ(SentOf(223).size(), 2u);
}

// A project suspended before the project list named it was dropped at the first check as "not
// subscribed", and stayed suspended on the service for good.
TEST_F(OutOfDiskTest, AProjectNotYetListedStaysSuspendedUntilItCanBeResumed) {
    m_Free = 100 * MiB;
    OnEngine([this] { OD().NotifyOutOfDiskSpace(m_Root, "P9"); });
    Check();
    EXPECT_EQ(Read<std::set<std::string>>([this] { return OD().SuspendedProjects(); }), std::set<std::string>{"P9"});
    OnEngine([this] {
        SProjectListResponse list;
        list.m_Projects = {MakeProject("P1", "One", true), MakeProject("P2", "Two", true),
                           MakeProject("P9", "Nine", true)};
        Engine().ProjectManager().ScheduleRequest();
        Engine().ProjectManager().CompleteListRequestForTests(PROJECT_LIST_RECEIVED, list);
    });
    OnEngine([this] {
        OD().HandleRespProjectInfo(5, 1, "<request><parameters><project id=\"P9\" size=\"1048576\"/></parameters></request>");
    });
    m_Free = 2000 * MiB;
    Check();
    EXPECT_TRUE(Read<bool>([this] { return OD().SuspendedProjects().empty(); }));
    bool resumed = false;
    for (auto& [id, body] : SentOf(223))
        resumed |= body.find("projectid=\"P9\" suspend=\"n\"") != std::string::npos;
    EXPECT_TRUE(resumed);
}

TEST_F(OutOfDiskTest, ARootThatDisappearedIsResumedAtTheNextCheck) {
    OnEngine([this] { OD().NotifyOutOfDiskSpace(4242, "P1"); });
    Check();
    EXPECT_TRUE(Read<bool>([this] { return OD().SuspendedByRoot().empty(); }));
    auto suspends = SentOf(223);
    ASSERT_EQ(suspends.size(), 2u);
    EXPECT_NE(suspends[1].second.find("suspend=\"n\""), std::string::npos);
    EXPECT_EQ(m_Log.Count("COutOfDiskManager: clear out of disk space error on: rootID=4242"), 1u);
}

// A download request that finds no folder for its project (the roots not taken up again yet after
// the database could not be opened) suspends the project as "InvalidProject". Nothing looked at
// it again: it stayed suspended until the agent restarted, and every connect suspended it anew
// as out of disk.
TEST_F(OutOfDiskTest, AProjectSuspendedForItsMissingFolderIsResumedOnceTheFolderIsThere) {
    const std::string root = m_Folder.Path() + "/root";
    auto folderUp = [this] { return Read<bool>([this] { return Engine().ProjectFolders().ProjectFolder(m_Root).Get() != nullptr; }); };
    TakeUpRoot();
    ASSERT_TRUE(folderUp());
    // The root is held (a project of it under recovery): its projects have no folder.
    OnEngine([&] { Engine().ProjectFolders().SetRecovery("P1", root); });
    ASSERT_TRUE(WaitFor([&] { return !folderUp(); }));
    OnEngine([this] { EXPECT_TRUE(OD().RequestSuspendProject("P2", "InvalidProject")); });
    auto suspends = [this] {
        Strings out;
        for (auto& [id, body] : SentOf(223)) {
            const size_t at = body.find("projectid=");
            out.push_back(body.substr(at, body.find('>', at) - at));
        }
        return out;
    };
    const Strings suspended{"projectid=\"P2\" suspend=\"y\" reason=\"InvalidProject\""};
    EXPECT_EQ(suspends(), suspended);

    // Still without its folder: the check keeps it suspended, and a connect suspends it again
    // with its own reason.
    Advance(30, 5);
    EXPECT_EQ(Read<std::set<std::string>>([this] { return OD().SuspendedProjects(); }), std::set<std::string>{"P2"});
    m_Core->SetConnected(false);
    Settle();
    m_Core->SetConnected(true);
    Settle();
    EXPECT_EQ(suspends(), Strings(2, suspended[0]));

    // The folder is back: the next check resumes the project, and the timer stops.
    OnEngine([&] { Engine().ProjectFolders().ResetRecovery("P1", root); });
    ASSERT_TRUE(WaitFor(folderUp));
    Advance(30, 5);
    EXPECT_TRUE(Read<bool>([this] { return OD().SuspendedProjects().empty(); }));
    EXPECT_EQ(suspends().back(), "projectid=\"P2\" suspend=\"n\"");
    EXPECT_FALSE(Read<bool>([this] { return OD().TimerArmed(); }));
    // Nothing is suspended again at the next connect.
    const size_t sent = suspends().size();
    m_Core->SetConnected(false);
    Settle();
    m_Core->SetConnected(true);
    Settle();
    EXPECT_EQ(suspends().size(), sent);
}

// A connect finds the folder already back: the project is not suspended on the new connection.
TEST_F(OutOfDiskTest, AConnectDoesNotSuspendAgainAProjectWhoseFolderIsBack) {
    TakeUpRoot();
    ASSERT_TRUE(Read<bool>([this] { return Engine().ProjectFolders().ProjectFolder(m_Root).Get() != nullptr; }));
    OnEngine([this] {
        OD().NotifyOutOfDiskSpace(m_Root, "P1");
        OD().RequestSuspendProject("P2", "InvalidProject");
    });
    m_Core->SetConnected(false);
    Settle();
    m_Core->SetConnected(true);
    Settle();
    Strings again;
    auto sent = SentOf(223);
    for (size_t i = 2; i < sent.size(); ++i) again.push_back(sent[i].second.substr(sent[i].second.find("projectid=")));
    ASSERT_EQ(again.size(), 1u);
    EXPECT_EQ(again[0].substr(0, again[0].find('>')), "projectid=\"P1\" suspend=\"y\" reason=\"OutOfDisk\"");
    EXPECT_EQ(Read<std::set<std::string>>([this] { return OD().SuspendedProjects(); }), std::set<std::string>{"P1"});
}

TEST_F(OutOfDiskTest, ResumeSyncOfARootResumesEveryProjectSuspendedThere) {
    OnEngine([this] {
        OD().NotifyOutOfDiskSpace(m_Root, "P1");
        OD().RequestSuspendProject("P2", "InvalidProject");
    });
    m_Core->RequestCheckOutOfDisk(m_Root);
    Settle();
    EXPECT_TRUE(Read<bool>([this] { return OD().SuspendedProjects().empty() && OD().SuspendedByRoot().empty(); }));
    Strings resumed;
    for (auto& [id, body] : SentOf(223))
        if (body.find("suspend=\"n\"") != std::string::npos) resumed.push_back(body.substr(body.find("projectid")));
    EXPECT_EQ(resumed.size(), 2u);
    EXPECT_FALSE(Read<bool>([this] { return OD().TimerArmed(); }));
}

}  // namespace
}  // namespace velko::sync
