// The project manager on the virtual clock, with the list request answered by scripted lists.
#include "Agent/sync/engine/ProjectManager.h"

#include <gtest/gtest.h>

#include "Agent/sync/engine/CommandFactory.h"
#include "Agent/sync/engine/UpdateEngine.h"
#include "Agent/sync/engine/UpdateScheduler.h"
#include "Agent/sync/engine/testing/ProjectTestSupport.h"

namespace velko::sync {
namespace {

using testing::AddProject;
using testing::AddProjectInfoRow;
using testing::AddRoot;
using testing::CEngineFixture;
using testing::MakeConfig;
using testing::MakeProject;
using testing::NewItem;
using Strings = std::vector<std::string>;

// Runs each test against a started and connected engine, with m_Projects recording what the agent
// is told. Connecting already asks for a list, so every test body starts with one request pending.
// Most tests answer it with Respond first, because a later request would otherwise join it and
// ListRequests would not move.
class ProjectManagerTest : public ::testing::Test, public CEngineFixture {
protected:
    void SetUp() override {
        // The same recorder is passed for two roles, so its lists, quota changes and notifications
        // can all be checked in one place. The engine must reach ENGINE_STARTED before it is told
        // that it is connected.
        m_Core->Initialize(nullptr, &m_Projects, &m_Projects, MakeConfig(m_Folder.Path()));
        Settle();
        ASSERT_EQ(Status(), CUpdateEngine::ENGINE_STARTED);
        m_Core->SetConnected(true);
        Settle();
    }
    // Derived members are destroyed before the base fixture, so m_Projects goes away while m_Core
    // still exists. Halting here ends the engine's work before the recorder it reports to is gone.
    void TearDown() override { m_Core->Halt(); }

    CProjectManager& PM() { return Engine().ProjectManager(); }
    // The manager belongs to the engine thread, so the helpers reach it through Read and OnEngine
    // and never call it straight from the test body.
    int Requests() { return Read<int>([this] { return PM().ListRequests(); }); }
    bool Pending() { return Read<bool>([this] { return PM().PendingListCommand() != nullptr; }); }
    // Completes the pending list request with the projects (or a failure).
    void Respond(const std::vector<SProjectInfo>& projects, EProjectListResult result = PROJECT_LIST_RECEIVED) {
        // A failed ASSERT returns from Respond only, not from the test that called it, so the
        // checks after that call still run and may fail as a consequence.
        ASSERT_TRUE(Pending()) << "no list request is waiting";
        OnEngine([&] {
            SProjectListResponse response;
            // The mode arrives as text and is read back as a number: "1" here becomes AcceptMode()
            // == 1 in the first test.
            response.m_AcceptMode = "1";
            response.m_Projects = projects;
            PM().CompleteListRequestForTests(result, response);
        });
    }
    // Asks for the list at once and answers it.
    void Refresh(const std::vector<SProjectInfo>& projects) {
        // A delay of 0 creates the request without the timer, so Respond finds it pending without
        // moving the virtual clock.
        OnEngine([this] { PM().RequestUpdateList(0); });
        Respond(projects);
    }
    size_t Calls(const std::string& what) { return m_Projects.CountCalls(what); }

    testing::CProjectAgent m_Projects;
};

TEST_F(ProjectManagerTest, TheFirstListIsAskedForOnConnectAndKeptByProjectId) {
    EXPECT_EQ(Requests(), 1);
    // A second request while the first waits joins it.
    OnEngine([this] { PM().ScheduleRequest(); });
    EXPECT_EQ(Requests(), 1);
    // Processed once when it was handed over and once more for the request it answers too.
    EXPECT_EQ(Read<int>([this] { return PM().PendingListCommand()->ProcessRequests(); }), 2);
    SProjectInfo later = MakeProject("P1", "Later", true);
    // Three entries with two distinct ids leave two projects. P1 is stored as "One" first and then
    // replaced by "Later", so the order inside the response matters.
    Respond({MakeProject("P2", "Two", false), MakeProject("P1", "One", true), later});
    EXPECT_FALSE(Pending());
    // Projects() returns a reference to the manager's own map. Reading it as a map value takes a
    // copy on the engine side, which the test can then inspect freely.
    auto projects = Read<std::map<std::string, SProjectInfo>>([this] { return PM().Projects(); });
    ASSERT_EQ(projects.size(), 2u);
    EXPECT_EQ(projects["P1"].Name, "Later");  // a repeated id: the later entry wins
    EXPECT_TRUE(Read<bool>([this] { return PM().IsPopulated(); }));
    EXPECT_EQ(Read<int>([this] { return int(PM().AcceptMode()); }), 1);
    EXPECT_TRUE(Read<bool>([this] { return PM().IsProjectSubscribed("P1"); }));
    // A project listed as not subscribed and an empty id both give false.
    EXPECT_FALSE(Read<bool>([this] { return PM().IsProjectSubscribed("P2") || PM().IsProjectSubscribed(""); }));
}

// Checks that the earlier fire time wins whichever request came first. With 240 s asked at 0 and
// 0.5 s asked at 0.1, the timer moves forward to 0.6. With 0.5 s followed by 240 s it stays at
// 0.5.
TEST_F(ProjectManagerTest, DelayedRequestsCoalesceAndAnEarlierOneIsNeverPostponed) {
    Respond({});
    struct SCase {
        const char* name;
        double firstDelay;
        double secondDelay;  // 0.1 s after the first
        double fires;        // after the first
    } cases[] = {
        {"two half seconds", 0.5, 0.5, 0.5},
        {"240 after a half second", 0.5, 240, 0.5},
        {"a half second after 240", 240, 0.5, 0.6},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.name);
        const int before = Requests();
        OnEngine([&] { PM().RequestUpdateList(c.firstDelay); });
        Advance(0.1, 0.1);
        OnEngine([&] { PM().RequestUpdateList(c.secondDelay); });
        // 0.1 s has already passed, so this stops 0.05 s before the expected time: for 0.5 it
        // advances 0.35 to reach 0.45. The next advance of 0.1 ends 0.05 s after it, at 0.55.
        Advance(c.fires - 0.15, 0.05);
        EXPECT_EQ(Requests(), before);
        Advance(0.1, 0.05);
        EXPECT_TRUE(WaitFor([&] { return Requests() == before + 1; }));
        // Nothing else fires later: one timer, one request.
        Advance(250, 5);
        EXPECT_EQ(Requests(), before + 1);
        // Answering the request leaves none pending for the next case. Otherwise that case's
        // request would join this one and the count would never reach before + 1.
        Respond({});
    }
}

TEST_F(ProjectManagerTest, ARejectedSyncSequenceNumberBlocksTimedRequests) {
    Respond({});
    OnEngine([this] { Engine().SetSyncSequenceNumber(5); });
    OnEngine([this] { Engine().BadSyncSequenceNumber(4); });
    // Makes sure the engine really holds a rejected number. Without that state the checks below
    // would not be testing the block.
    ASSERT_NE(Read<long long>([this] { return Engine().RejectedSyncSequenceNumber(); }), -2);
    const int before = Requests();
    OnEngine([this] { PM().RequestUpdateList(0.5); });
    EXPECT_FALSE(Read<bool>([this] { return PM().TimerArmed(); }));
    OnEngine([this] { PM().RequestUpdateList(0); });
    // The immediate request is dropped as well as the timed one. Nothing was pending after
    // Respond, so an unchanged count means no request was created, not that one was joined.
    EXPECT_EQ(Requests(), before);
}

TEST_F(ProjectManagerTest, WhichDifferencesAnnounceAChangedListOrANewProject) {
    struct SCase {
        const char* name;
        // Edits a copy of the base list, where l[0] is the subscribed P1 and l[1] is P2, which is
        // not subscribed. The manager then compares the edited list with the base it received just
        // before.
        std::function<void(std::vector<SProjectInfo>&)> change;
        bool listChanged;
        bool newProject;
    } cases[] = {
        {"nothing", [](auto&) {}, false, false},
        {"last modified", [](auto& l) { l[0].LastModified = 99; }, false, false},
        {"quota of a project not subscribed", [](auto& l) { l[1].OutOfQuota = true; }, false, false},
        {"synced size, known, message", [](auto& l) {
             l[0].SyncedSize = 5; l[0].Known = false; l[0].EncryptedMessage = "m"; }, false, false},
        {"name", [](auto& l) { l[0].Name = "Renamed"; }, true, false},
        {"total size", [](auto& l) { l[1].TotalSize = 1; }, true, false},
        {"permissions", [](auto& l) { l[1].Permissions = PERM_PROJECT_VIEW; }, true, false},
        {"owner", [](auto& l) { l[1].OwnerId = 3; }, true, false},
        {"vanished project", [](auto& l) { l.pop_back(); }, true, false},
        {"new unknown project", [](auto& l) { l.push_back(MakeProject("P3", "Three", false, false)); }, true, true},
        {"new known project", [](auto& l) { l.push_back(MakeProject("P3", "Three", false, true)); }, true, false},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<SProjectInfo> base = {MakeProject("P1", "One", true), MakeProject("P2", "Two", false)};
        // The first case finds the request made on connect and answers that one. Later cases have
        // answered their own request, so they ask for a new list.
        if (Pending()) Respond(base);
        else Refresh(base);
        // The counters are read after the base list is in place, because going back to it can be a
        // change itself: after the "name" case, P1 turns from "Renamed" into "One" again. Only the
        // differences from here on belong to the case.
        const size_t changed = Calls("NotifyProjectListChanged");
        const size_t announced = Calls("NotifyNewProject");
        const int count = Read<int>([this] { return PM().ChangeCount(); });
        std::vector<SProjectInfo> next = base;
        c.change(next);
        Refresh(next);
        EXPECT_EQ(Calls("NotifyProjectListChanged") - changed, c.listChanged ? 1u : 0u);
        EXPECT_EQ(Calls("NotifyNewProject") - announced, c.newProject ? 1u : 0u);
        // Each kind of notice adds one to the change count. A new unknown project therefore adds
        // 2, one for the list and one for the project, while a new known one adds 1.
        EXPECT_EQ(Read<int>([this] { return PM().ChangeCount(); }) - count, int(c.listChanged) + int(c.newProject));
    }
}

// Follows one subscribed project out of quota and back. The agent hears only about the two
// transitions, while the list is asked for again every 240 s for as long as the project stays out
// of quota.
TEST_F(ProjectManagerTest, AProjectOutOfQuotaIsReportedOnceAndAskedForAgainEvery240Seconds) {
    SProjectInfo p1 = MakeProject("P1", "One", true);
    Respond({p1});
    p1.OutOfQuota = true;
    Refresh({p1});
    EXPECT_EQ(m_Projects.QuotaChanges(), Strings{"P1:One:1"});
    EXPECT_FALSE(Read<bool>([this] { return PM().IsProjectInQuota("P1"); }));
    // Two rounds show that each answer still reporting the project out of quota arms the timer
    // again, not just the first one.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        const int before = Requests();
        // Stops 1 s short of the 240 s delay, and the next advance reaches 241 s. The request must
        // appear between the two.
        Advance(239, 1);
        EXPECT_EQ(Requests(), before);
        Advance(2, 1);
        ASSERT_TRUE(WaitFor([&] { return Requests() == before + 1; }));
        Respond({p1});  // still out of quota: no new notice, the next request in 240 s
        EXPECT_EQ(m_Projects.QuotaChanges(), Strings{"P1:One:1"});
        EXPECT_TRUE(Read<bool>([this] { return PM().TimerArmed(); }));
    }
    p1.OutOfQuota = false;
    Advance(241, 1);
    ASSERT_TRUE(WaitFor([&] { return Pending(); }));
    Respond({p1});
    EXPECT_EQ(m_Projects.QuotaChanges(), (Strings{"P1:One:1", "P1:One:0"}));
    // With the project back in quota there is no reason left to keep asking, so the last answer
    // leaves the timer unarmed.
    EXPECT_FALSE(Read<bool>([this] { return PM().TimerArmed(); }));
    // A local quota report of a project the list does not hold is ignored.
    OnEngine([this] { PM().SetProjectOutOfQuota("P9", true); });
    // An id the list does not hold counts as in quota, so the ignored report leaves neither a
    // state nor a notice behind.
    EXPECT_TRUE(Read<bool>([this] { return PM().IsProjectInQuota("P9"); }));
    EXPECT_EQ(m_Projects.QuotaChanges().size(), 2u);
}

TEST_F(ProjectManagerTest, NotSubscribedRequestsAreAnsweredFromTheListFor10Seconds) {
    Respond({MakeProject("P1", "One", true), MakeProject("P2", "Two", false)});
    Advance(5);
    // The request's parameters come back with its answer. The tag lets the checks below tell which
    // request each answer belongs to.
    m_Core->RequestNotSubscribedProjects({{"tag", "cached"}}, false);
    Settle();
    ASSERT_EQ(m_Projects.Lists().size(), 1u);
    const int before = Requests();
    EXPECT_FALSE(Pending());
    // 5 s and 6 s make the list 11 s old, past the 10 s limit, so the next request has to wait for
    // the service.
    Advance(6);
    m_Core->RequestNotSubscribedProjects({{"tag", "fresh"}}, false);
    Settle();
    EXPECT_EQ(m_Projects.Lists().size(), 1u);  // waits for the new list
    EXPECT_EQ(Requests(), before + 1);
    Respond({MakeProject("P2", "Two", false), MakeProject("P3", "Three", false)});
    // A failed request answers with the failure and the list it had.
    m_Core->RequestNotSubscribedProjects({{"tag", "failed"}}, false);
    Settle();
    Advance(11);
    m_Core->RequestNotSubscribedProjects({{"tag", "failed"}}, false);
    Settle();
    // The failed response carries no projects. The P2 and P3 expected in the fourth answer can
    // therefore only come from the list received earlier, which a failure must not clear.
    Respond({}, PROJECT_LIST_FAILED);

    auto lists = m_Projects.Lists();
    ASSERT_EQ(lists.size(), 4u);
    auto ids = [](const SProjectListResponse& r) {
        Strings out;
        for (auto& p : r.m_Projects) out.push_back(p.ProjectId);
        return out;
    };
    EXPECT_EQ(lists[0].response.m_Params.at("tag"), "cached");
    // P1 is in the held list but subscribed, so it is filtered out of this answer.
    EXPECT_EQ(ids(lists[0].response), Strings{"P2"});
    EXPECT_EQ(lists[1].response.m_Params.at("tag"), "fresh");
    EXPECT_EQ(lists[1].result, PROJECT_LIST_RECEIVED);
    EXPECT_EQ(ids(lists[1].response), (Strings{"P2", "P3"}));
    EXPECT_EQ(lists[2].response.m_Params.at("tag"), "failed");  // from the list, still young
    EXPECT_EQ(lists[3].result, PROJECT_LIST_FAILED);
    EXPECT_EQ(ids(lists[3].response), (Strings{"P2", "P3"}));
    EXPECT_EQ(lists[3].response.m_AcceptMode, "1");
}

TEST_F(ProjectManagerTest, DeletingAProjectRootFolderUnsubscribesItAndAsksForTheList) {
    Respond({});
    CSyncItemPtr folder;
    OnEngine([&] {
        AddProjectInfoRow(Engine(), MakeProject("P1", "One", true));
        folder = AddProject(Engine(), AddRoot(Engine(), m_Folder.Path() + "/root"), "One", "P1");
    });
    // A new top-level folder asks for the list too.
    Advance(1, 0.25);
    // The request caused by creating the folder has to be answered before the deletion. If it were
    // still pending, the deletion's request would join it and the count would not rise.
    ASSERT_TRUE(WaitFor([&] { return Pending(); }));
    Respond({MakeProject("P1", "One", true)});
    const int before = Requests();
    OnEngine([&] { Engine().ItemsDb().Delete(folder.Get(), CL_PROJECT_DELETE); });
    // The row is already unsubscribed right after the deletion, without waiting for a new list
    // from the service.
    EXPECT_FALSE(Read<bool>(
        [&] { return CProjectInfo::Find(Engine().ProjectsDb().Connection(), "P1")->subscribed(); }));
    // A local change asks for the list after 0.5 s: at 0.4 s there must be no request yet, and at
    // 0.6 s there must be one.
    Advance(0.4, 0.1);
    EXPECT_EQ(Requests(), before);
    Advance(0.2, 0.1);
    EXPECT_TRUE(WaitFor([&] { return Requests() == before + 1; }));
}

TEST_F(ProjectManagerTest, ListChangesRenameProjectsAndReconcileThoseNoLongerSubscribed) {
    Respond({});
    OnEngine([&] {
        const int64_t root = AddRoot(Engine(), m_Folder.Path() + "/root");
        AddProject(Engine(), root, "One", "P1");
        AddProject(Engine(), root, "Two", "P2");
        AddProject(Engine(), root, "Gone", "P4");
    });
    Advance(1, 0.25);
    ASSERT_TRUE(WaitFor([&] { return Pending(); }));
    // The answer treats the three local projects differently: P1 has a new name, P2 is listed but
    // no longer subscribed, and P4 is missing altogether.
    Respond({MakeProject("P1", "One renamed", true), MakeProject("P2", "Two", false)});
    EXPECT_EQ(Read<std::string>([&] {
                  return Engine().ProjectsDb().FindForRoot(Engine().ItemsDb().FindItemWithFileId("P1", "")->id())->name();
              }),
              "One renamed");
    const long long p2 = Read<long long>([&] { return Engine().ItemsDb().FindItemWithFileId("P2", "")->id(); });
    const long long p4 = Read<long long>([&] { return Engine().ItemsDb().FindItemWithFileId("P4", "")->id(); });
    // (The roots' project folders report their own state to the error manager: not counted here.)
    // Each gets a reconcile of its own, queued by the recovery-check command.
    EXPECT_EQ(m_Log.Count("Sync schedule project reconcile: ID " + std::to_string(p2), 3), 1u);
    EXPECT_EQ(m_Log.Count("Sync schedule project reconcile: ID " + std::to_string(p4), 3), 1u);
    // The total of two shows that P1 gets no reconcile, since a rename alone does not need one.
    EXPECT_EQ(m_Log.Count("Sync schedule project reconcile: ID ", 3), 2u);
    EXPECT_TRUE(Read<bool>([&] { return Engine().UpdateScheduler().HasCommand(p2, RECOVERY_CHECK_COMMAND); }));
    // Only P4 is absent from the list. P2 is still found there, so it is reconciled without this
    // message.
    EXPECT_EQ(m_Log.Count("Sync project not found in list of known projects: ", 3), 1u);
}

// Four rows cover the possible sources: P1 has a row and a local folder, P2 only a row, P3 a
// folder being deleted, and P5 is not subscribed. Only P1 and P2 may be returned.
TEST_F(ProjectManagerTest, SubscribedProjectsComeFromProjectInfoAndTheLocalItems) {
    Respond({});
    int64_t itemId = 0, rootId = 0;
    OnEngine([&] {
        SProjectInfo one = MakeProject("P1", "One", true);
        one.TotalSize = 4096;
        one.Owner = "owner@example.com";
        one.OwnerId = 7;
        one.EncryptedMessage = "note";
        AddProjectInfoRow(Engine(), one);
        AddProjectInfoRow(Engine(), MakeProject("P2", "Remote only", true));
        AddProjectInfoRow(Engine(), MakeProject("P3", "Being deleted", true));
        AddProjectInfoRow(Engine(), MakeProject("P5", "Not subscribed", false));
        rootId = AddRoot(Engine(), m_Folder.Path() + "/root");
        CSyncItemPtr folder = AddProject(Engine(), rootId, "One", "P1");
        folder->set_content_flags(CONTENT_FLAG_LINK);
        // The flag is set on the item object first and must be written to the items table, because
        // the list is built from what is stored there.
        Engine().ItemsDb().Update(folder.Get(), NO_SYNC_OPERATION);
        itemId = folder->id();
        CSyncItemPtr deleting = AddProject(Engine(), rootId, "Being deleted", "P3");
        deleting->set_status(PendingDelete);
        Engine().ItemsDb().Update(deleting.Get(), NO_SYNC_OPERATION);
    });
    m_Core->RequestSubscribedProjects({{"tag", "mine"}}, false);
    Settle();
    auto lists = m_Projects.Lists();
    ASSERT_EQ(lists.size(), 1u);
    const auto& projects = lists[0].response.m_Projects;
    ASSERT_EQ(projects.size(), 2u);
    // The order of the returned entries is not part of the check, so the two are told apart by id.
    const SProjectInfo& one = projects[0].ProjectId == "P1" ? projects[0] : projects[1];
    const SProjectInfo& two = projects[0].ProjectId == "P1" ? projects[1] : projects[0];
    EXPECT_EQ(one.ItemId, itemId);
    EXPECT_EQ(one.RootId, rootId);
    EXPECT_EQ(one.LocalPath, m_Folder.Path() + "/root/One");
    EXPECT_EQ(one.Name, "One");
    EXPECT_EQ(one.Owner, "owner@example.com");
    EXPECT_EQ(one.OwnerId, 7);
    EXPECT_EQ(one.TotalSize, 4096);
    EXPECT_EQ(one.EncryptedMessage, "note");
    EXPECT_TRUE(one.Subscribed);
    EXPECT_TRUE(one.PublicLink);
    EXPECT_FALSE(one.Favorite || one.External);
    EXPECT_EQ(two.ProjectId, "P2");
    // A subscribed project without a local folder is still listed, with item id 0 and an empty
    // path.
    EXPECT_EQ(two.ItemId, 0);
    EXPECT_EQ(two.LocalPath, "");
}

// A folder is a top folder when it is subscribed itself and its parent is either absent or not
// subscribed.
TEST_F(ProjectManagerTest, TopFolders) {
    const auto sub = EItemPermissions(PERM_SUBSCRIBED + PERM_PROJECT_UPDATE);
    const auto plain = PERM_PROJECT_UPDATE;
    struct SCase {
        const char* name;
        bool hasParent;
        EItemPermissions parent;
        EItemPermissions item;
        bool top;
    } cases[] = {
        {"subscribed, no parent", false, PERM_NONE, sub, true},
        {"not subscribed, no parent", false, PERM_NONE, plain, false},
        {"subscribed under subscribed", true, sub, sub, false},
        {"subscribed under unsubscribed", true, plain, sub, true},
        {"unsubscribed under unsubscribed", true, plain, plain, false},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Read<bool>([&] {
                      int64_t parentId = 0;
                      if (c.hasParent) {
                          // Parents stay in the items table from one case to the next, so each
                          // gets a name of its own.
                          CSyncItemPtr parent = NewItem(0, ITEM_TYPE_FOLDER, std::string("p-") + c.name, c.parent);
                          Engine().ItemsDb().Create(parent.Get(), NO_SYNC_OPERATION);
                          parentId = parent->id();
                      }
                      CSyncItemPtr item = NewItem(parentId, ITEM_TYPE_FOLDER, c.name, c.item);
                      // The item itself is never stored. Its own permissions and its parent id are
                      // enough for the answer, but the parent has to be in the table to be looked
                      // up.
                      return PM().IsTopFolder(item.Get());
                  }),
                  c.top);
    }
    // A subscribed folder below an unsubscribed one tells the agent its folder list changed.
    const int changes = m_Projects.FolderListChanges();
    OnEngine([&] {
        CSyncItemPtr parent = NewItem(0, ITEM_TYPE_FOLDER, "shared", plain);
        Engine().ItemsDb().Create(parent.Get(), NO_SYNC_OPERATION);
        CSyncItemPtr item = NewItem(parent->id(), ITEM_TYPE_FOLDER, "sub", sub);
        Engine().ItemsDb().Create(item.Get(), NO_SYNC_OPERATION);
    });
    // Two folders were created but only one change is expected: the unsubscribed parent is not a
    // top folder and must not be announced.
    EXPECT_EQ(m_Projects.FolderListChanges(), changes + 1);
}

}  // namespace
}  // namespace velko::sync
