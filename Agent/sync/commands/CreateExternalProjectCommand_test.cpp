// Creating a project of another owner from a local folder: the request the service gets, the
// root, project and top folder made from its commit, the refusals that send nothing, the failures
// reported as sync errors, and the owner's password kept out of every log line.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "Agent/sync/commands/CreateExternalProjectCommand.h"
#include "Agent/sync/commands/testing/ItemCommandFixture.h"

namespace velko::sync {
namespace {

// Distinctive enough not to turn up in a log by chance; the last test searches for it as a whole
// and for its first part.
constexpr char kPassword[] = "Hunter2-s3cr3t";

class CreateExternalProjectTest : public ::testing::Test, public testing::CItemCommandFixture {
protected:
    void SetUp() override { ASSERT_NO_FATAL_FAILURE(SetUpEngine()); }

    // Creates one level only, so a nested folder needs its parent made first.
    std::string MakeFolder(const std::string& name) {
        const std::string path = m_Folder.Path() + "/" + name;
        ::mkdir(path.c_str(), 0700);
        return path;
    }
    void RequestWithOwner(const std::string& path, const std::string& name) {
        // The encrypted message is empty and the single sign-on setup is off, so neither may show
        // up among the parameters the tests expect.
        m_Core->RequestCreateExternalProjectWithOwner(path, "ann@example.com", kPassword, name, std::string(), false);
        Settle();
    }
    std::vector<testing::SRequest> Creates() { return Requests({CCreateExternalProjectCommand::kRequestType}); }
    // The project row, top folder and root made for the path: "<root type>,<permissions>,<owner>,<id>".
    std::string Created(const std::string& path) {
        // Each missing piece has its own answer, so a failed comparison shows how far the creation
        // got: "none" without a root, "no folder" without its top folder.
        return Read<std::string>([&]() -> std::string {
            CSyncRootPtr root = Engine().PathCache().FindProjectRootForPath(path);
            if (!root) return "none";
            CSyncItemPtr folder = Engine().ItemsDb().GetRootFolder(*root);
            if (!folder) return "no folder";
            CSyncProjectPtr project = Engine().ProjectsDb().FindForRoot(folder->id());
            // Owner -1 means that there is no project row, while 0 is a row whose owner the
            // service did not name.
            return std::to_string(int(root->root_type())) + "," + std::to_string(int(folder->permissions())) + "," +
                   std::to_string(project ? project->owner_id() : -1) + "," + folder->srv_file_id();
        });
    }
    std::vector<std::pair<ESyncError, StringMap>> Errors() {
        std::vector<std::pair<ESyncError, StringMap>> out;
        // Other sync errors are left out, so the tests can count the reports of this command
        // alone.
        for (auto& report : m_Agent.ErrorReports())
            if (report.first == SYNC_ERROR_CANNOT_CREATE_ROOT || report.first == SYNC_ERROR_CREATE_PROJECT_FAILED)
                out.push_back(report);
        return out;
    }
    bool Finished() {
        return Read<bool>([&] {
            bool none = true;
            auto op = [&](CCommand* command) {
                // Compares addresses, not text. This works because Kind() returns the KIND array
                // itself; a Kind() that returned an equal text from elsewhere would make this
                // helper report finished too early.
                if (command->Kind() == CCreateExternalProjectCommand::KIND) none = false;
                return none;
            };
            Scheduler().Traverse(op);
            return none;
        });
    }
};

TEST_F(CreateExternalProjectTest, TheRequestNamesTheFolderAndOwnerAndTheCommitMakesTheProject) {
    struct SCase {
        const char* folder;
        bool byName;      // owner by name and password, else by user id
        const char* name;  // "" for the folder's name
        StringMap sent;
        const char* reply;
        std::string created;  // root type 1 (external), permissions, owner, id
    };
    // The numbers follow from the replies. Without permissions the project gets PERM_DELETE, 1084;
    // "permissions:40" gives 40 + 1024 = 1064 and "permissions:1" gives 1025. The last reply names
    // no owner, so 0 is stored.
    const SCase cases[] = {
        {"Plans", true, "", {{"merge", "N"}, {"password", kPassword}, {"project", "Plans"}, {"username", "ann@example.com"}},
         "projectid:E1,owneruserid:77", "1,1084,77,E1"},
        {"Budget", false, "Money", {{"merge", "N"}, {"project", "Money"}, {"userid", "77"}},
         "projectid:E2,permissions:40,owneruserid:78", "1,1064,78,E2"},
        {"Notes", false, "", {{"merge", "N"}, {"project", "Notes"}, {"userid", "77"}},
         "projectid:E3,permissions:1", "1,1025,0,E3"},
    };
    // The recorded requests add up over the cases, so each case waits for one more than those
    // already seen.
    size_t sent = 0;
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.folder);
        const std::string path = MakeFolder(c.folder);
        // A trailing "/" is no part of the folder's name.
        if (c.byName) RequestWithOwner(path + "/", c.name);
        else m_Core->RequestCreateExternalProjectWithOwnerId(path + "/", "77", c.name, std::string());
        ASSERT_TRUE(WaitFor([&] { return Creates().size() > sent; })) << m_Log.All();
        const testing::SRequest request = Creates().back();
        ++sent;
        // Compares the whole map, so a parameter too many fails as well, such as an empty
        // "password" in the cases that name the owner by id.
        EXPECT_EQ(request.params, c.sent);
        EXPECT_EQ(Created(path), "none");  // nothing local before the service has said yes
        Commit(request.msgId, c.reply);
        EXPECT_EQ(Created(path), c.created);
        EXPECT_TRUE(Finished());
    }
    // Asked once at the end, as reports from all the cases would still be in the list.
    EXPECT_TRUE(Errors().empty());
}

TEST_F(CreateExternalProjectTest, AFolderThatCannotHoldTheProjectIsRefusedWithoutARequest) {
    MakeFolder("outer");
    const std::string holder = MakeFolder("outer/holder");
    // The master project folder of the fixture lies in the temporary folder: a folder above it
    // would hold it.
    struct SCase {
        const char* what;
        std::string path;
    };
    // The cases meet different checks of SendCommand: the first two fail when the entry is loaded
    // or is no folder, the next two lie in a root, and the last ones hold something that must not
    // be inside a project.
    const SCase cases[] = {
        {"missing", m_Folder.Path() + "/missing"},
        {"a file", m_Folder.File("file.txt")},
        {"inside the master project folder", m_RootPath + "/Proj"},
        {"the master project folder itself", m_RootPath},
        {"holding the master project folder", m_Folder.Path()},
        {"holding the configuration folder", m_Folder.Path()},
    };
    { FILE* f = std::fopen(m_Folder.File("file.txt").c_str(), "w"); if (f) std::fclose(f); }
    size_t reports = 0;
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.what);
        // A project name is given, so the refusal can come only from the path.
        RequestWithOwner(c.path, "X");
        ASSERT_TRUE(WaitFor([&] { return Errors().size() > reports; })) << m_Log.All();
        const auto report = Errors().back();
        ++reports;
        EXPECT_EQ(report.first, SYNC_ERROR_CANNOT_CREATE_ROOT);
        // The path comes back unchanged because none of the cases ends in a slash; 9 is the number
        // of os::kInvalidPath.
        EXPECT_EQ(report.second, (StringMap{{"path", c.path}, {"fs", "1"}, {"mpf", "0"}, {"status-code", "9"}}));
        EXPECT_TRUE(Finished());
    }
    // Checked after all the cases: one request sent by any of them would still be recorded here.
    EXPECT_TRUE(Creates().empty());
    (void)holder;
}

TEST_F(CreateExternalProjectTest, OfflineALostConnectionAndARefusalAreReportedAsFailures) {
    const std::string path = MakeFolder("Plans");
    // Common to each report below; only "error" is added or replaced.
    const StringMap base{{"path", path}, {"fs", "1"}, {"mpf", "0"}};
    // Offline: nothing is sent.
    m_Core->SetConnected(false);
    Settle();
    RequestWithOwner(path, "");
    ASSERT_TRUE(WaitFor([&] { return Errors().size() == 1; })) << m_Log.All();
    StringMap expected = base;
    expected["error"] = "DISCONNECTED";
    // This report comes from the connection check in SendCommand, before any request exists.
    EXPECT_EQ(Errors()[0], std::make_pair(SYNC_ERROR_CREATE_PROJECT_FAILED, expected));
    EXPECT_TRUE(Creates().empty());
    m_Core->SetConnected(true);
    Settle();
    // The project list request that follows a reconnect is answered first, so that it does not get
    // in the way of the next step.
    ASSERT_NO_FATAL_FAILURE(AnswerProjectListRequest());

    // The connection goes after the request: reported at once; the late commit finds no command.
    RequestWithOwner(path, "");
    // The first request of this test, as the offline attempt sent none.
    ASSERT_TRUE(WaitFor([&] { return Creates().size() == 1; })) << m_Log.All();
    m_Core->SetConnected(false);
    Settle();
    ASSERT_TRUE(WaitFor([&] { return Errors().size() == 2; })) << m_Log.All();
    // The text equals the offline one, though this time NotifyDisconnected made the report.
    EXPECT_EQ(Errors()[1], std::make_pair(SYNC_ERROR_CREATE_PROJECT_FAILED, expected));
    // Answers the request whose command has already finished; a project made from it would
    // contradict the failure just reported.
    Commit(Creates()[0].msgId, "projectid:E9");
    EXPECT_EQ(Created(path), "none");
    m_Core->SetConnected(true);
    Settle();
    ASSERT_NO_FATAL_FAILURE(AnswerProjectListRequest());

    // The service refuses.
    RequestWithOwner(path, "");
    ASSERT_TRUE(WaitFor([&] { return Creates().size() == 2; })) << m_Log.All();
    Error(Creates()[1].msgId, "OUT_OF_PROJECTS");
    // An assertion rather than an expectation, because Errors()[2] is read right below.
    ASSERT_EQ(Errors().size(), 3u);
    expected["error"] = "OUT_OF_PROJECTS";
    EXPECT_EQ(Errors()[2], std::make_pair(SYNC_ERROR_CREATE_PROJECT_FAILED, expected));
    EXPECT_EQ(Created(path), "none");
    EXPECT_TRUE(Finished());
}

TEST_F(CreateExternalProjectTest, ThePasswordReachesTheServiceButNoLogLine) {
    const std::string path = MakeFolder("Plans");
    RequestWithOwner(path, "");
    ASSERT_TRUE(WaitFor([&] { return Creates().size() == 1; })) << m_Log.All();
    // Shows that the password really was sent; without this the log checks at the end would pass
    // even if it had been lost on the way.
    EXPECT_NE(Creates()[0].body.find(kPassword), std::string::npos);
    // The first round covers the refusal, whose reply is logged too; the second covers the commit.
    Error(Creates()[0].msgId, "INVALID_PARAMETER");
    RequestWithOwner(path, "");
    ASSERT_TRUE(WaitFor([&] { return Creates().size() == 2; })) << m_Log.All();
    // The reply repeats the password, so logging the answer has to mask it just as logging the
    // request does.
    Commit(Creates()[1].msgId, "projectid:E1,password:" + std::string(kPassword));
    // The additional field does not disturb the commit: no permissions give 1084 and no owner
    // gives 0.
    EXPECT_EQ(Created(path), "1,1084,0,E1");
    const std::string log = m_Log.All();
    EXPECT_NE(log.find("cl_sync_create_project"), std::string::npos);  // the request was logged, at level 3
    EXPECT_EQ(log.find(kPassword), std::string::npos) << log;
    // Catches a line that holds only the beginning of the password, which the search for the whole
    // text would miss.
    EXPECT_EQ(log.find("Hunter2"), std::string::npos);
}

}  // namespace
}  // namespace velko::sync
