// Folders and projects created on the service, on a started engine over a real database file
// with the virtual clock; the test answers for the service. A folder's request and its answers,
// its children following once it exists, a new project's request in the master and in an
// external project folder, the generated names of a project whose name is taken, and what each
// refusal leads to.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/xattr.h>

#include "Agent/sync/commands/CreateFolderCommand.h"
#include "Agent/sync/commands/testing/ItemCommandFixture.h"
#include "Agent/sync/engine/CommandFactory.h"

namespace velko::sync {
namespace {

using testing::SItemRow;
using testing::SRequest;

constexpr uint16_t kCreateFolder = 161;
constexpr uint16_t kProject = 164;
constexpr uint16_t kProjectList = 171;
constexpr uint16_t kListing = 191;

class CreateFolderCommandTest : public ::testing::Test, public testing::CItemCommandFixture {
protected:
    void SetUp() override { SetUpEngine(); }
    void TearDown() override { m_Core->Halt(); }

    // A folder of the project that exists only locally.
    long long NewFolder(long long parentId, const std::string& name, EItemPermissions perms = PERM_OWNER) {
        return Add(parentId, ITEM_TYPE_FOLDER, name, "", AgentDirty, FLAG_NOTIFY_DIRTY, perms);
    }
    // The top folder of a new local project in the root, as the project folders make it.
    long long NewProject(int64_t rootId, const std::string& name, const std::string& message = "") {
        return Read<long long>([&] {
            CSyncProjectPtr project(new CSyncProject());
            project->set_root_id(rootId);
            project->set_name(name);
            CSyncItemPtr folder = testing::NewItem(0, ITEM_TYPE_FOLDER, name, PERM_OWNER);
            folder->set_status(AgentDirty);
            folder->set_flags(FLAG_NOTIFY_DIRTY);
            Engine().ItemsDb().CreateProject(project.Get(), folder.Get(), NO_SYNC_OPERATION);
            if (!message.empty()) Engine().ItemsDb().SetAttribute(*folder, "encrypted-message", message);
            Scheduler().Process(folder.Get());
            return folder->id();
        });
    }
    // A known project of the root (local name only counts for the name generator).
    void KnownProject(const std::string& name, const std::string& id) {
        OnEngine([&] { testing::AddProject(Engine(), m_RootId, name, id); });
    }
    SRequest Last(uint16_t type) {
        auto all = Requests({type});
        return all.empty() ? SRequest() : all.back();
    }
    std::vector<std::string> ProjectNames() {
        std::vector<std::string> out;
        for (const SRequest& r : Requests({kProject})) out.push_back(r.params.at("project"));
        return out;
    }
    long long Owner(long long rootFolderId) {
        return Read<long long>([&] {
            CSyncProjectPtr project = Engine().ProjectsDb().FindForRoot(rootFolderId);
            return project ? project->owner_id() : -1;
        });
    }
};

TEST_F(CreateFolderCommandTest, AFolderGoesToTheServiceOnceAndItsChildrenFollowItsCommit) {
    const std::string path = m_RootPath + "/Proj/New";
    ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
    const std::string finder = "0123456789abcdefXYZ";  // only the first 16 bytes count
    ASSERT_EQ(::setxattr(path.c_str(), "user.com.apple.FinderInfo", finder.data(), finder.size(), 0), 0);
    const long long folder = NewFolder(m_Project, "New");
    // Its sub-folder waits: its parent is not on the service yet.
    const long long sub = NewFolder(folder, "Sub");
    ASSERT_TRUE(WaitRequests(1, {kCreateFolder})) << m_Log.All();
    Advance(30, 10);
    ASSERT_EQ(Requests({kCreateFolder}).size(), 1u);
    SRequest first = Last(kCreateFolder);
    EXPECT_EQ(first.params, (StringMap{{"projectid", "p1"},
                                       {"parentid", "p1"},
                                       {"folder", "New"},
                                       {"timestamp", "10"},
                                       {"metainfo", "30313233343536373839616263646566"}}));
    // Its sub-folder's command ended at its first run: the parent is not valid yet.
    EXPECT_TRUE(WaitFor([&] { return !HasCommand(sub, CREATE_FOLDER_COMMAND); })) << m_Log.All();

    Commit(first.msgId, "folderid:f9,permissions:50");
    SItemRow row = Row(folder);
    EXPECT_EQ(row.status, InSync);
    EXPECT_EQ(row.flags, 0u);
    EXPECT_EQ(row.srvFileId, "f9");
    EXPECT_EQ(row.permissions, PERM_CREATE);  // 50 with the subscribed bit
    EXPECT_FALSE(HasCommand(folder, CREATE_FOLDER_COMMAND));

    // Now the child asks, under its parent's new id and without meta information (no folder on
    // disk to read it from).
    ASSERT_TRUE(WaitRequests(2, {kCreateFolder})) << m_Log.All();
    SRequest second = Last(kCreateFolder);
    EXPECT_EQ(second.params, (StringMap{{"projectid", "p1"}, {"parentid", "f9"}, {"folder", "Sub"}, {"timestamp", "10"}}));
    Commit(second.msgId, "folderid:f10");
    EXPECT_EQ(Row(sub).srvFileId, "f10");
    EXPECT_EQ(Row(sub).status, InSync);
    Advance(600, 100);
    EXPECT_EQ(Requests({kCreateFolder}).size(), 2u);
}

TEST_F(CreateFolderCommandTest, TheCommitAnswerSetsTheIdTheMergeFlagOnlyForYAndThePermissions) {
    struct SCase {
        const char* answer;
        const char* fileId;
        bool merged;
        int permissions;
    } cases[] = {
        {"folderid:a1", "a1", false, PERM_OWNER},
        {"folderid:a2,merge:Y", "a2", true, PERM_OWNER},
        {"folderid:a3,merge:y", "a3", false, PERM_OWNER},
        {"folderid:a4,merge:YES", "a4", false, PERM_OWNER},
        {"folderid:a5,permissions:50", "a5", false, PERM_CREATE},
        {"permissions:40,folderid:a6,merge:Y", "a6", true, PERM_UPDATE},
    };
    size_t n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answer);
        const long long id = NewFolder(m_Project, "F" + std::to_string(n));
        ASSERT_TRUE(WaitRequests(++n, {kCreateFolder})) << m_Log.All();
        Commit(Last(kCreateFolder).msgId, c.answer);
        const SItemRow row = Row(id);
        EXPECT_EQ(row.srvFileId, c.fileId);
        EXPECT_EQ((row.flags & FLAG_MERGE) != 0, c.merged);
        EXPECT_EQ(row.permissions, c.permissions);
        EXPECT_FALSE(HasCommand(id, CREATE_FOLDER_COMMAND));
    }
}

TEST_F(CreateFolderCommandTest, ANewProjectIsAskedForByItsNameWithMergeNOnlyInAnExternalFolder) {
    const std::string external = m_Folder.Path() + "/Outside";
    ASSERT_EQ(::mkdir(external.c_str(), 0700), 0);
    const int64_t externalRoot =
        Read<int64_t>([&] { return testing::AddRoot(Engine(), external, EXTERNAL_PROJECT_FOLDER); });
    struct SCase {
        const char* what;
        bool external;
        const char* message;
        StringMap params;
    } cases[] = {
        {"master", false, "", {{"project", "Reports"}}},
        {"external", true, "", {{"project", "Outside"}, {"merge", "N"}}},
        {"with message", false, "<m/>", {{"project", "Plans"}, {"encryptedmessage", "<m/>"}}},
    };
    size_t n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const long long id = NewProject(c.external ? externalRoot : m_RootId, c.params.at("project"), c.message);
        ASSERT_TRUE(WaitRequests(++n, {kProject})) << m_Log.All();
        SRequest request = Last(kProject);
        EXPECT_EQ(request.params, c.params);
        const std::string projectId = "n" + std::to_string(n);
        Commit(request.msgId, "projectid:" + projectId + ",owneruserid:99,permissions:100");
        const SItemRow row = Row(id);
        EXPECT_EQ(row.srvFileId, projectId);
        EXPECT_EQ(row.status, InSync);
        EXPECT_EQ(row.permissions, PERM_OWNER);
        EXPECT_EQ(Owner(id), 99);
    }
}

TEST_F(CreateFolderCommandTest, AProjectNameTakenOnTheServiceIsAskedForAgainUnderTheNextFreeNumber) {
    struct SCase {
        const char* base;
        std::vector<std::string> localProjects;
        std::vector<std::string> asked;  // after the first, one per EXISTS
    } cases[] = {
        {"Name", {}, {"Name", "Name 1", "Name 2"}},
        // Local projects' names are skipped without asking, whatever their case.
        {"Reports", {"Reports 1", "reports 3"}, {"Reports", "Reports 2", "Reports 4"}},
    };
    int known = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.base);
        for (const auto& name : c.localProjects) KnownProject(name, "k" + std::to_string(++known));
        const size_t before = Requests({kProject}).size();
        const long long id = NewProject(m_RootId, c.base);
        for (size_t i = 0; i < c.asked.size(); ++i) {
            ASSERT_TRUE(WaitRequests(before + i + 1, {kProject})) << m_Log.All();
            EXPECT_EQ(Last(kProject).params.at("project"), c.asked[i]);
            if (i + 1 < c.asked.size()) Error(Last(kProject).msgId, "EXISTS");
            // The name not generated is first looked for among the projects this computer holds.
            if (i == 0) {
                ASSERT_TRUE(WaitRequests(i + 1, {kProjectList})) << m_Log.All();
                Commit(Last(kProjectList).msgId, "<request><parameters></parameters></request>");
            }
        }
        Commit(Last(kProject).msgId, "projectid:x" + std::string(c.base));
        const SItemRow row = Row(id);
        EXPECT_EQ(row.srvFileId, "x" + std::string(c.base));
        // The folder keeps its local name.
        EXPECT_EQ(row.name, c.base);
        EXPECT_EQ(row.status, InSync);
        EXPECT_EQ(Requests({kProject}).size(), before + c.asked.size());
    }
}

// The agent stopped after the service had made the project and before the answer was committed:
// asked again, the name is taken. A project of that name that this computer holds, that this user
// owns and that no local folder stands for is that project: taken over, not made a second time.
// Anything else keeps the name taken and a generated one is asked for.
TEST_F(CreateFolderCommandTest, AProjectNameTakenByAProjectMadeForThisFolderBeforeTakesThatProjectOver) {
    struct SCase {
        const char* what;
        const char* id;        // of the project of that name in the list
        const char* nameTail;  // appended to the name sent
        const char* owner;
        const char* subscribing;
        bool listRefused;
        bool takenOver;
    } cases[] = {
        {"made for this folder", "s1", "", "42", "Y", false, true},
        {"not held here", "s2", "", "42", "N", false, false},
        {"another owner's", "s3", "", "7", "Y", false, false},
        {"a local folder's", "p1", "", "42", "Y", false, false},
        {"another name", "s5", "s", "42", "Y", false, false},
        {"list refused", "s6", "", "42", "Y", true, false},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string name = "Scan" + std::to_string(++n);
        ASSERT_EQ(::mkdir((m_RootPath + "/" + name).c_str(), 0700), 0);
        const size_t projects = Requests({kProject}).size();
        const size_t lists = Requests({kProjectList}).size();
        const size_t folders = Requests({kCreateFolder}).size();
        const long long id = NewProject(m_RootId, name);
        // A folder inside waits for the project.
        NewFolder(id, "inner");
        ASSERT_TRUE(WaitRequests(projects + 1, {kProject})) << m_Log.All();
        ASSERT_EQ(Last(kProject).params.at("project"), name);
        Error(Last(kProject).msgId, "EXISTS");
        ASSERT_TRUE(WaitRequests(lists + 1, {kProjectList})) << m_Log.All();
        EXPECT_TRUE(Last(kProjectList).params.empty());
        EXPECT_EQ(Requests({kProject}).size(), projects + 1);
        if (c.listRefused) {
            Error(Last(kProjectList).msgId, "TRY_LATER");
        } else {
            Commit(Last(kProjectList).msgId,
                   std::string("<request><parameters><syncacceptmode>0</syncacceptmode>") +
                       "<project id=\"other\" name=\"Elsewhere\" owneruserid=\"42\" subscribing=\"Y\"/>" +
                       "<project id=\"" + c.id + "\" name=\"" + name + c.nameTail + "\" owneruserid=\"" + c.owner +
                       "\" subscribing=\"" + c.subscribing + "\" permissions=\"100\"/></parameters></request>");
        }
        std::string projectId = c.id;
        if (c.takenOver) {
            const SItemRow row = Row(id);
            EXPECT_EQ(row.srvFileId, c.id);
            EXPECT_EQ(row.status, InSync);
            EXPECT_EQ(row.flags, uint32_t(FLAG_MERGE));
            EXPECT_EQ(row.name, name);
            EXPECT_EQ(row.permissions, PERM_OWNER);
            EXPECT_EQ(Owner(id), 42);
            EXPECT_FALSE(HasCommand(id, CREATE_FOLDER_COMMAND));
            Advance(600, 100);
            EXPECT_EQ(Requests({kProject}).size(), projects + 1);
        } else {
            ASSERT_TRUE(WaitRequests(projects + 2, {kProject})) << m_Log.All();
            EXPECT_EQ(Last(kProject).params.at("project"), name + " 1");
            EXPECT_EQ(Row(id).srvFileId, "-");
            projectId = "g" + std::to_string(n);
            Commit(Last(kProject).msgId, "projectid:" + projectId);
            EXPECT_EQ(Row(id).srvFileId, projectId);
            EXPECT_EQ(Row(id).flags, 0u);
        }
        // Either way the folder inside follows, into that project.
        ASSERT_TRUE(WaitRequests(folders + 1, {kCreateFolder})) << m_Log.All();
        EXPECT_EQ(Last(kCreateFolder).params.at("projectid"), projectId);
        EXPECT_EQ(Last(kCreateFolder).params.at("folder"), "inner");
        // Answered, out of the way of the next case's requests.
        Commit(Last(kCreateFolder).msgId, "folderid:i" + std::to_string(n));
    }
}

// The agent stopped after the service had made a folder inside the project and before the answer
// was committed: asked again, the name is taken below that parent, for good. A folder of that
// name right below that parent in the project's listing that no local item stands for is that
// folder: taken over as a merge. Anything else keeps the name taken for a quarter of an hour.
TEST_F(CreateFolderCommandTest, AFolderNameTakenByAFolderMadeForThisFolderBeforeTakesThatFolderOver) {
    const long long known = Add(m_Project, ITEM_TYPE_FOLDER, "Known", "k1", InSync, 0);
    struct SCase {
        const char* what;
        std::string tree;  // inside the project element of the listing
        const char* project;
        const char* refused;  // the listing's error code, if refused
        const char* takenOver;  // the id taken over, if any
    } cases[] = {
        {"made for this folder", R"(<folder id="k1" name="Known"/><folder id="s1" name="$" perm="50"></folder>)", "p1",
         nullptr, "s1"},
        {"made for this folder, written empty", R"(<file id="x" name="a.txt"/><folder id="s2" name="$" perm="50"/>)",
         "p1", nullptr, "s2"},
        {"a local folder's", R"(<folder id="k1" name="$" perm="50"/>)", "p1", nullptr, nullptr},
        {"below another folder", R"(<folder id="k1" name="Known"><folder id="s4" name="$"/></folder>)", "p1", nullptr,
         nullptr},
        {"a file of that name", R"(<file id="s5" name="$"/>)", "p1", nullptr, nullptr},
        {"another name", R"(<folder id="s6" name="$x"/>)", "p1", nullptr, nullptr},
        {"another project's listing", R"(<folder id="s7" name="$"/>)", "p9", nullptr, nullptr},
        {"listing refused", "", "p1", "TRY_LATER", nullptr},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string name = "Made" + std::to_string(++n);
        const size_t folders = Requests({kCreateFolder}).size();
        const size_t listings = Requests({kListing}).size();
        const long long id = NewFolder(m_Project, name);
        // A folder inside waits for it.
        const long long inner = NewFolder(id, "inner");
        ASSERT_TRUE(WaitRequests(folders + 1, {kCreateFolder})) << m_Log.All();
        ASSERT_EQ(Last(kCreateFolder).params.at("folder"), name);
        Error(Last(kCreateFolder).msgId, "EXISTS");
        ASSERT_TRUE(WaitRequests(listings + 1, {kListing})) << m_Log.All();
        EXPECT_EQ(Last(kListing).params, (StringMap{{"projectid", "p1"}}));
        if (c.refused) {
            Error(Last(kListing).msgId, c.refused);
        } else {
            std::string tree = c.tree;
            for (size_t at; (at = tree.find('$')) != std::string::npos;) tree.replace(at, 1, name);
            Commit(Last(kListing).msgId, std::string("<project id=\"") + c.project + "\" name=\"Proj\" perm=\"100\">" +
                                             tree + "</project>");
        }
        std::string folderId;
        if (c.takenOver) {
            const SItemRow row = Row(id);
            EXPECT_EQ(row.srvFileId, c.takenOver);
            EXPECT_EQ(row.status, InSync);
            EXPECT_EQ(row.flags, uint32_t(FLAG_MERGE));
            EXPECT_EQ(row.name, name);
            EXPECT_EQ(row.permissions, PERM_CREATE);
            EXPECT_FALSE(HasCommand(id, CREATE_FOLDER_COMMAND));
            folderId = c.takenOver;
        } else {
            EXPECT_EQ(Row(id).srvFileId, "-");
            Advance(899, 100);
            EXPECT_EQ(Requests({kCreateFolder}).size(), folders + 1);
            Advance(1, 1);
            ASSERT_TRUE(WaitRequests(folders + 2, {kCreateFolder})) << m_Log.All();
            EXPECT_EQ(Last(kCreateFolder).params.at("folder"), name);
            folderId = "g" + std::to_string(n);
            Commit(Last(kCreateFolder).msgId, "folderid:" + folderId);
            EXPECT_EQ(Row(id).srvFileId, folderId);
            EXPECT_EQ(Row(id).flags, 0u);
        }
        EXPECT_EQ(Row(known).srvFileId, "k1");
        // Either way the folder inside follows, into that folder.
        ASSERT_TRUE(WaitFor([&] {
            return Last(kCreateFolder).params.count("parentid") && Last(kCreateFolder).params.at("parentid") == folderId;
        })) << m_Log.All();
        EXPECT_EQ(Last(kCreateFolder).params.at("folder"), "inner");
        Commit(Last(kCreateFolder).msgId, "folderid:i" + std::to_string(n));
        EXPECT_EQ(Row(inner).srvFileId, "i" + std::to_string(n));
    }
}

TEST_F(CreateFolderCommandTest, AProjectIdAnotherProjectHoldsIsNotTakenButAGeneratedNameAskedFor) {
    const long long id = NewProject(m_RootId, "Copy");
    ASSERT_TRUE(WaitRequests(1, {kProject}));
    // "p1" is the id of the project "Proj".
    Commit(Last(kProject).msgId, "projectid:p1");
    ASSERT_TRUE(WaitRequests(2, {kProject})) << m_Log.All();
    EXPECT_EQ(Last(kProject).params.at("project"), "Copy 1");
    const SItemRow row = Row(id);
    EXPECT_EQ(row.srvFileId, "-");
    EXPECT_EQ(row.status, AgentDirty);
    EXPECT_EQ(row.flags, uint32_t(FLAG_NOTIFY_DIRTY));
    EXPECT_EQ(Row(m_Project).srvFileId, "p1");
    Commit(Last(kProject).msgId, "projectid:p2");
    EXPECT_EQ(Row(id).srvFileId, "p2");
}

// What each refusal leads to: a request again after a delay (and not before), or the end.
TEST_F(CreateFolderCommandTest, EachRefusalWaitsItsTimeOrEndsTheCommand) {
    const std::string external = m_Folder.Path() + "/Ext";
    ASSERT_EQ(::mkdir(external.c_str(), 0700), 0);
    const int64_t externalRoot =
        Read<int64_t>([&] { return testing::AddRoot(Engine(), external, EXTERNAL_PROJECT_FOLDER); });
    struct SCase {
        const char* what;
        bool project;
        bool external;
        const char* code;
        double again;    // seconds until the request goes again; 0: never (the command ended)
        int status;      // of the item afterwards; -1: the row is gone
        const char* call;  // agent call expected, if any
        const char* listing = nullptr;  // the answer to the listing asked for first, if any
    } cases[] = {
        {"project out of projects", true, false, "OUT_OF_PROJECTS", 1800, AgentDirty, nullptr},
        {"project rejected", true, false, "REJECTED", 0, DirtyRejected, "ReportError(11)"},
        {"external project rejected", true, true, "REJECTED", 0, -1, "ReportError(11)"},
        {"project not allowed", true, false, "PERMISSION_NOT_ALLOWED", 0, AgentDirty, nullptr},
        {"project not found", true, false, "NOT_FOUND", 60, AgentDirty, nullptr},
        {"folder not found", false, false, "NOT_FOUND", 60, AgentDirty, nullptr},
        {"folder exists", false, false, "EXISTS", 900, AgentDirty, nullptr, "<project id=\"p1\" name=\"Proj\"></project>"},
        {"folder rejected (soft)", false, false, "REJECTED", 300, DirtyRejected, nullptr},
        {"folder out of projects", false, false, "OUT_OF_PROJECTS", 5, AgentDirty, nullptr},
        {"folder failure", false, false, "FAILURE", 5, AgentDirty, nullptr},
        {"folder not allowed", false, false, "PERMISSION_NOT_ALLOWED", 0, AgentDirty, nullptr},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_NO_FATAL_FAILURE(AnswerErrorReports());
        const std::string name = "C" + std::to_string(++n);
        if (c.external) {
            ASSERT_EQ(::mkdir((external + "/" + name).c_str(), 0700), 0);
        }
        const uint16_t type = c.project ? kProject : kCreateFolder;
        const long long id = c.project ? NewProject(c.external ? externalRoot : m_RootId, name) : NewFolder(m_Project, name);
        ASSERT_TRUE(WaitFor([&] {
            auto all = Requests({type});
            return !all.empty() && (c.project ? all.back().params.at("project") : all.back().params.at("folder")) == name;
        })) << m_Log.All();
        const size_t sent = Requests({kCreateFolder, kProject}).size();
        const auto callsBefore = m_Agent.Calls().size();
        Error(Last(type).msgId, c.code);
        if (c.listing) {
            ASSERT_TRUE(WaitRequests(1, {kListing})) << m_Log.All();
            Commit(Last(kListing).msgId, c.listing);
        }
        if (c.again > 0) {
            Advance(c.again - 1, c.again > 100 ? 50 : 1);
            EXPECT_EQ(Requests({kCreateFolder, kProject}).size(), sent);
            Advance(1, 1);
            EXPECT_TRUE(WaitFor([&] { return Requests({kCreateFolder, kProject}).size() == sent + 1; })) << m_Log.All();
            const SRequest again = Requests({kCreateFolder, kProject}).back();
            EXPECT_EQ(again.type, type);
            if (c.project) {
                EXPECT_EQ(again.params.at("project"), name);
            }
            // Answered, the command ends with the item created.
            Commit(again.msgId, c.project ? "projectid:q" + name : "folderid:q" + name);
            EXPECT_EQ(Row(id).srvFileId, "q" + name);
        } else {
            EXPECT_TRUE(WaitFor([&] { return !HasCommand(id, CREATE_FOLDER_COMMAND); }));
            Advance(3600, 600);
            EXPECT_EQ(Requests({kCreateFolder, kProject}).size(), sent);
            const SItemRow row = Row(id);
            EXPECT_EQ(row.exists ? row.status : -1, c.status);
        }
        if (c.call) {
            const auto calls = m_Agent.Calls();
            EXPECT_EQ(std::count(calls.begin() + long(callsBefore), calls.end(), c.call), 1) << c.call;
        }
    }
}

TEST_F(CreateFolderCommandTest, NotFoundIsTriedEveryMinuteUntilTheFifteenthAnswer) {
    const long long id = NewFolder(m_Project, "Gone");
    for (int answer = 1; answer <= 15; ++answer) {
        SCOPED_TRACE(answer);
        ASSERT_TRUE(WaitRequests(size_t(answer), {kCreateFolder})) << m_Log.All();
        Error(Last(kCreateFolder).msgId, "NOT_FOUND");
        Advance(60, 60);
    }
    EXPECT_TRUE(WaitFor([&] { return !HasCommand(id, CREATE_FOLDER_COMMAND); }));
    Advance(600, 60);
    EXPECT_EQ(Requests({kCreateFolder}).size(), 15u);
}

TEST_F(CreateFolderCommandTest, AFolderWithoutTheCreateRightIsNotSentAndTheDenialReported) {
    const long long id = NewFolder(m_Project, "NoRight", PERM_UPDATE);
    EXPECT_TRUE(WaitFor([&] { return m_Log.Count(" denied " + m_RootPath + "/Proj/NoRight", 4) == 1; })) << m_Log.All();
    EXPECT_FALSE(HasCommand(id, CREATE_FOLDER_COMMAND));
    Advance(60, 10);
    EXPECT_TRUE(Requests({kCreateFolder}).empty());
}

}  // namespace
}  // namespace velko::sync
