// Local renames on a started engine with the virtual clock and an agent side that records the
// requests; the test answers for the service. The watcher's reports by id and by path, a created
// entry that is the agent's own rename, the waits of swapped names and cycles, and a project's
// top folder renamed to a name already taken on the service.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <map>

#include "Agent/sync/commands/CommandKinds.h"
#include "Agent/sync/commands/ProjectNameGenerator.h"
#include "Agent/sync/commands/RenameItemNotification.h"
#include "Agent/sync/engine/CommandFactory.h"
#include "Agent/sync/engine/UpdateEngine.h"
#include "Agent/sync/engine/UpdateScheduler.h"
#include "Agent/sync/engine/testing/EngineTestSupport.h"
#include "Agent/sync/engine/testing/ProjectTestSupport.h"
#include "Agent/sync/update/UpdatePathNotification.h"
#include "Agent/sync/update/testing/FolderListing.h"

namespace velko::sync {
namespace {

using Strings = std::vector<std::string>;

struct SRenameRow {
    int status = -1;
    uint32_t flags = 0;
    std::string name;
    std::string serverName;  // "-" when NULL
};

class RenameItemNotificationTest : public ::testing::Test, public testing::CEngineFixture {
protected:
    void SetUp() override {
        Start();
        ASSERT_EQ(Status(), CUpdateEngine::ENGINE_STARTED);
        m_Core->SetConnected(true);
        Settle();
        m_RootPath = m_Folder.Path() + "/mpf";
        ::mkdir(m_RootPath.c_str(), 0700);
        ::mkdir((m_RootPath + "/Proj").c_str(), 0700);
        // The folder is this computer's master project folder already (its project list file):
        // its project folder runs, so that scans of it are taken.
        ::mkdir((m_RootPath + "/.FileCache").c_str(), 0700);
        std::ofstream(m_RootPath + "/.FileCache/project_list_r1").flush();
        int64_t root = 0;
        OnEngine([&] {
            OfferCommandKinds();
            root = testing::AddRoot(Engine(), m_RootPath);
            m_Project = testing::AddProject(Engine(), root, "Proj", "p1", PERM_CREATE)->id();
        });
        ASSERT_TRUE(WaitFor([&] { return Read<bool>([&] { return bool(Engine().ProjectFolders().ProjectFolder(root)); }); }));
    }
    void TearDown() override { m_Core->Halt(); }

    CUpdateScheduler& Scheduler() { return Engine().UpdateScheduler(); }
    long long Add(const std::string& name, const std::string& fileId, ESyncItemType type = ITEM_TYPE_FILE,
                  EItemPermissions perms = PERM_CREATE) {
        return Read<long long>([&] {
            CSyncItemPtr item = testing::NewItem(m_Project, type, name, perms);
            item->set_srv_file_id(fileId);
            Engine().ItemsDb().Create(item.Get(), NO_SYNC_OPERATION);
            return item->id();
        });
    }
    void Rename(long long id, const std::string& name) {
        OnEngine([&] { CRenameItemNotification::Process(&Engine(), id, 0, name); });
    }
    std::string ProjPath(const std::string& name) const { return m_RootPath + "/Proj/" + name; }
    void RenamePath(const std::string& oldName, const std::string& name) {
        OnEngine([&] { CRenameItemNotification::Process(&Engine(), m_RootPath + "/Proj/" + oldName, 0, name); });
    }
    SRenameRow Row(long long id) {
        return Read<SRenameRow>([&] {
            SRenameRow row;
            CSyncItemPtr item = Engine().ItemsDb().Load(id);
            if (!item) return row;
            row.status = item->status();
            row.flags = item->flags();
            row.name = item->name();
            row.serverName = item->has_server_name() ? item->server_name() : "-";
            return row;
        });
    }
    CRenameItemNotification* Command(long long id) {
        return Read<CRenameItemNotification*>([&] {
            return static_cast<CRenameItemNotification*>(Scheduler().FindCommand(id, RENAME_ITEM_NOTIFICATION));
        });
    }
    // The rename requests so far, as "<type> <fileid> <old> -> <new>", with their message ids.
    Strings Requests(std::vector<uint32_t>* ids = nullptr) {
        Strings out;
        const auto sent = m_Agent.Sent();
        for (size_t i = 0; i < sent.size(); ++i) {
            const auto& s = sent[i];
            if (s.type != 162 && s.type != 163) continue;
            StringMap p = s.params;
            out.push_back(std::to_string(s.type) + " " + p["projectid"] + "/" + p["fileid"] + " " +
                          (s.type == 162 ? p["filename"] : p["folder"]) + " -> " + p["newname"]);
            // Every request the engine sends takes the next message id.
            if (ids) ids->push_back(uint32_t(i + 1));
        }
        return out;
    }
    uint32_t LastId() {
        std::vector<uint32_t> ids;
        Requests(&ids);
        return ids.empty() ? 0 : ids.back();
    }
    void Answer(uint32_t msgId, const std::string& error = "") {
        if (error.empty())
            m_Core->HandleResponseMessage(5, msgId, "", 0);
        else
            m_Core->HandleResponseMessage(7, msgId, error.data(), uint32_t(error.size()));
        Settle();
    }
    bool WaitRequests(size_t n) {
        return WaitFor([&] { return Requests().size() == n; });
    }

    std::string m_RootPath;
    long long m_Project = 0;
};

TEST_F(RenameItemNotificationTest, ARenameReachesTheServiceOnceAndItsCommitSettlesTheItem) {
    struct SCase {
        const char* what;
        ESyncItemType type;
        bool byPath;
        const char* expected;
    } cases[] = {
        {"file by id", ITEM_TYPE_FILE, false, "162 p1/f1 a -> b"},
        {"file by path", ITEM_TYPE_FILE, true, "162 p1/f2 c -> d"},
        {"folder by id", ITEM_TYPE_FOLDER, false, "163 p1/f3 e -> f"},
    };
    size_t sent = 0;
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string fileId = std::string(c.expected).substr(7, 2);
        const std::string from = std::string(c.expected).substr(10, 1);
        const std::string to = std::string(c.expected).substr(15, 1);
        const long long id = Add(from, fileId, c.type);
        if (c.byPath)
            RenamePath(from, to);
        else
            Rename(id, to);
        ASSERT_TRUE(WaitRequests(++sent)) << m_Log.All();
        EXPECT_EQ(Requests().back(), c.expected);
        SRenameRow row = Row(id);
        EXPECT_EQ(row.status, AgentDirty);
        EXPECT_TRUE(row.flags & FLAG_NOTIFY_RENAME);
        EXPECT_EQ(row.serverName, from);
        Answer(LastId());
        ASSERT_TRUE(WaitFor([&] { return Command(id) == nullptr; }));
        row = Row(id);
        EXPECT_EQ(row.status, InSync);
        EXPECT_EQ(row.flags, 0u);
        EXPECT_EQ(row.name, to);
        EXPECT_EQ(row.serverName, "-");
        // Nothing more goes out for it, not even after the waits.
        Advance(20, 5);
        EXPECT_EQ(Requests().size(), sent);
    }
}

TEST_F(RenameItemNotificationTest, AReportOfAnUnknownItemOrAnUnusableNameChangesNothing) {
    const long long id = Add("a", "f1");
    Rename(id + 1000, "b");
    Rename(id, "..");
    RenamePath("nothing-here", "b");
    Settle();
    EXPECT_EQ(Row(id).name, "a");
    EXPECT_EQ(Row(id).status, InSync);
    EXPECT_EQ(m_Log.Count("ignored, item not found", 4), 1u) << m_Log.All();
    Advance(2, 1);
    EXPECT_TRUE(Requests().empty());
}

TEST_F(RenameItemNotificationTest, ACreatedEntryAtThePathOfTheAgentsOwnRenameBecomesThatItemsRename) {
    const long long id = Add("old", "f1");
    const std::string newPath = m_RootPath + "/Proj/new";
    std::ofstream(newPath) << "x";
    const bool converted = Read<bool>([&] {
        // The row knows the file as it is: the rename is the only change.
        CDirectoryEntry file;
        EXPECT_EQ(file.Load(newPath), 0);
        CSyncItemPtr item = Engine().ItemsDb().Load(id);
        item->set_node_id(static_cast<long long>(file.m_Inode));
        item->set_mtime(file.m_ModificationTime);
        item->set_size(file.m_Size);
        Engine().ItemsDb().Update(item.Get(), NO_SYNC_OPERATION);
        // The agent renamed the item itself; the watcher's delete of the old path was matched.
        Engine().UpdatedItems().AddItem(id, "new");
        CDirectoryEntry entry;
        Engine().UpdatedItems().AdjustDeletedItem(m_RootPath + "/Proj/old", id, entry);
        return CRenameItemNotification::ProcessCreate(&Engine(), newPath);
    });
    EXPECT_TRUE(converted) << m_Log.All();
    EXPECT_EQ(m_Log.Count("Create event converted to rename: " + m_RootPath + "/Proj/old to new", 3), 1u);
    ASSERT_TRUE(WaitRequests(1));
    EXPECT_EQ(Requests().back(), "162 p1/f1 old -> new");
    // Only once: the memory forgot it.
    EXPECT_FALSE(Read<bool>([&] { return CRenameItemNotification::ProcessCreate(&Engine(), newPath); }));
}

TEST_F(RenameItemNotificationTest, ARenameToANameStillHeldOnTheServiceWaitsFifteenSecondsAtATime) {
    const long long a = Add("a", "f1");
    const long long b = Add("b", "f2");
    // b moves away locally but not yet on the service; a takes its name.
    OnEngine([&] {
        CSyncItemPtr item = Engine().ItemsDb().Load(b);
        item->set_flags(FLAG_NOTIFY_DIRTY);
        item->set_status(AgentDirty);
        Engine().ItemsDb().Update(item.Get(), NO_SYNC_OPERATION);
    });
    Rename(a, "b");
    ASSERT_TRUE(WaitFor([&] { return m_Log.Count("Sync: waits for item ", 3) >= 1; })) << m_Log.All();
    // Logged before the delay is set, which counts from the clock as the run leaves it.
    Settle();
    Advance(14, 1);
    EXPECT_TRUE(Requests().empty());
    Advance(2, 1);
    // The timer's run is waited for: the engine loop reaches it after the calls it drains.
    EXPECT_TRUE(WaitFor([&] { return m_Log.Count("Sync: waits for item ", 3) >= 2; }));
    EXPECT_TRUE(Requests().empty());
    // b's place is free on the service: the next look sends.
    OnEngine([&] {
        CSyncItemPtr item = Engine().ItemsDb().Load(b);
        item->set_server_name("elsewhere");
        Engine().ItemsDb().Update(item.Get(), NO_SYNC_OPERATION);
    });
    Advance(16, 1);
    ASSERT_TRUE(WaitRequests(1));
    EXPECT_EQ(Requests().back(), "162 p1/f1 a -> b");
}

TEST_F(RenameItemNotificationTest, ACycleOfRenamesIsBrokenByTheSmallestIdThroughATemporaryName) {
    struct SCase {
        const char* what;
        const char* fileIds;  // prefix of the items' server file ids
        Strings names;
        // The names moved round on disk while no report came: a scan of the folder finds them
        // (pairs by inode) instead of the watcher's rename reports.
        bool byScan;
    } cases[] = {
        {"swap", "s", {"x1", "x2"}, false},
        {"three-way cycle", "t", {"y1", "y2", "y3"}, false},
        {"swap found by a scan", "u", {"z1", "z2"}, true},
        {"three-way cycle found by a scan", "v", {"w1", "w2", "w3"}, true},
    };
    size_t sent = 0;
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.what);
        const size_t n = c.names.size();
        std::vector<long long> ids;
        for (size_t i = 0; i < n; ++i) ids.push_back(Add(c.names[i], c.fileIds + std::to_string(i)));
        if (c.byScan) {
            for (size_t i = 0; i < n; ++i) {
                const std::string path = ProjPath(c.names[i]);
                std::ofstream(path) << std::string(i + 1, 'x');
                OnEngine([&] {
                    CDirectoryEntry entry;
                    ASSERT_EQ(entry.Load(path), 0);
                    CSyncItemPtr item = Engine().ItemsDb().Load(ids[i]);
                    item->set_node_id(static_cast<long long>(entry.m_Inode));
                    item->set_mtime(entry.m_ModificationTime);
                    item->set_size(entry.m_Size);
                    Engine().ItemsDb().Update(item.Get(), NO_SYNC_OPERATION);
                });
            }
            // Every file takes the next one's name, the last the first's.
            for (size_t i = 0; i < n; ++i)
                ASSERT_EQ(::rename(ProjPath(c.names[i]).c_str(), ProjPath(c.names[i] + ".moving").c_str()), 0);
            for (size_t i = 0; i < n; ++i)
                ASSERT_EQ(::rename(ProjPath(c.names[i] + ".moving").c_str(), ProjPath(c.names[(i + 1) % n]).c_str()),
                          0);
            const CDirectoryScannerResultPtr scan = testing::ListFolder(m_RootPath + "/Proj");
            OnEngine([&] { CUpdatePathNotification::Process(&Engine(), *scan); });
            for (size_t i = 0; i < n; ++i) {
                const SRenameRow row = Row(ids[i]);
                EXPECT_EQ(row.status, AgentDirty) << i;
                EXPECT_EQ(row.flags, uint32_t(FLAG_NOTIFY_RENAME)) << i;
                EXPECT_EQ(row.name, c.names[(i + 1) % n]) << i;
                EXPECT_EQ(row.serverName, c.names[i]) << i;
            }
        } else {
            // Every item takes the next one's name, the last the first's, in one engine call.
            OnEngine([&] {
                for (size_t i = 0; i < n; ++i) {
                    CSyncItemPtr item = Engine().ItemsDb().Load(ids[i]);
                    item->set_server_name(item->name());
                    item->set_name(c.names[(i + 1) % n]);
                    item->set_status(AgentDirty);
                    item->set_flags(FLAG_NOTIFY_RENAME);
                    Engine().ItemsDb().Update(item.Get(), NO_SYNC_OPERATION);
                    Scheduler().Process(item.Get());
                }
            });
        }
        // Only the smallest id asks, for a temporary name.
        ASSERT_TRUE(WaitRequests(sent + 1)) << m_Log.All();
        ++sent;
        const std::string temp = Requests().back();
        EXPECT_EQ(temp.rfind("162 p1/" + std::string(c.fileIds) + "0 " + c.names[0] + " -> " + c.names[0] + " renamed ",
                             0),
                  0u)
            << temp;
        EXPECT_TRUE(Command(ids[0])->TemporaryRename());
        Advance(15, 5);
        EXPECT_EQ(Requests().size(), sent);
        Answer(LastId());
        // The temporary name is recorded; the item keeps its pending rename.
        const SRenameRow held = Row(ids[0]);
        EXPECT_EQ(held.serverName.rfind(c.names[0] + " renamed ", 0), 0u);
        EXPECT_TRUE(held.flags & FLAG_NOTIFY_RENAME);
        // The waiting items go on in turn (each waits for the name its neighbour frees), and a
        // second after the commit the first item asks for its real name. The service commits
        // every request once.
        size_t answered = sent;
        for (int turn = 0; turn < 60 && Requests().size() < sent + n; ++turn) {
            std::vector<uint32_t> msgIds;
            Requests(&msgIds);
            for (; answered < msgIds.size(); ++answered) Answer(msgIds[answered]);
            Advance(1, 1);
        }
        std::vector<uint32_t> msgIds;
        Requests(&msgIds);
        for (; answered < msgIds.size(); ++answered) Answer(msgIds[answered]);
        const Strings all = Requests();
        ASSERT_EQ(all.size(), sent + n) << m_Log.All();
        sent = all.size();
        for (size_t i = 0; i < n; ++i) {
            ASSERT_TRUE(WaitFor([&] { return Command(ids[i]) == nullptr; })) << i;
            const SRenameRow row = Row(ids[i]);
            EXPECT_EQ(row.status, InSync) << i;
            EXPECT_EQ(row.flags, 0u) << i;
            EXPECT_EQ(row.name, c.names[(i + 1) % n]) << i;
            EXPECT_EQ(row.serverName, "-") << i;
        }
        EXPECT_EQ(m_Log.Count("Sync: detected circular rename with ", 3) > 0, true);
    }
}

TEST_F(RenameItemNotificationTest, AnItemWaitingForACycleItIsNotPartOfWaitsWhileTheCycleIsBroken) {
    // b and c swap names; a wants b's name as well and waits behind that swap.
    const long long a = Add("a", "fa");
    const long long b = Add("b", "fb");
    const long long c = Add("c", "fc");
    const std::map<long long, std::string> target{{a, "b"}, {b, "c"}, {c, "b"}};
    OnEngine([&] {
        for (const auto& [id, name] : target) {
            CSyncItemPtr item = Engine().ItemsDb().Load(id);
            item->set_server_name(item->name());
            item->set_name(name);
            item->set_status(AgentDirty);
            item->set_flags(FLAG_NOTIFY_RENAME);
            Engine().ItemsDb().Update(item.Get(), NO_SYNC_OPERATION);
        }
        for (const auto& entry : target) {
            CSyncItemPtr item = Engine().ItemsDb().Load(entry.first);
            Scheduler().Process(item.Get());
        }
    });
    ASSERT_TRUE(WaitRequests(1)) << m_Log.All();
    EXPECT_EQ(Requests().back().rfind("162 p1/fb b -> b renamed ", 0), 0u) << Requests().back();
    EXPECT_NE(Command(a), nullptr);
    EXPECT_FALSE(Command(a)->TemporaryRename());
}

TEST_F(RenameItemNotificationTest, AProjectTopFolderRenamedToATakenNameAsksForGeneratedNames) {
    OnEngine([&] {
        CSyncItemPtr item = Engine().ItemsDb().Load(m_Project);
        // The user's own project: its top folder's rename goes to the service.
        CSyncProjectPtr project = Engine().ProjectsDb().FindForRoot(m_Project);
        Engine().ProjectsDb().UpdateOwner(project.Get(), 42);
        (void)item;
    });
    Rename(m_Project, "Name");
    ASSERT_TRUE(WaitRequests(1)) << m_Log.All();
    EXPECT_EQ(Requests().back(), "163 p1/p1 Proj -> Name");
    Answer(LastId(), "EXISTS;taken");
    ASSERT_TRUE(WaitRequests(2)) << m_Log.All();
    EXPECT_EQ(Requests().back(), "163 p1/p1 Proj -> Name 1");
    Answer(LastId(), "EXISTS;taken");
    ASSERT_TRUE(WaitRequests(3));
    EXPECT_EQ(Requests().back(), "163 p1/p1 Proj -> Name 2");
    EXPECT_EQ(Command(m_Project)->NameAttempt(), 2);
}

TEST_F(RenameItemNotificationTest, AProjectTopFolderWithNoFreeNameLeftIsRefusedAsTaken) {
    OnEngine([&] {
        CSyncProjectPtr project = Engine().ProjectsDb().FindForRoot(m_Project);
        Engine().ProjectsDb().UpdateOwner(project.Get(), 42);
        // Every name the generator could offer is a local project already.
        const int64_t root = project->root_id();
        sqlite3x::sqlite3_transaction transaction(Engine().SyncDb());
        for (int n = 1; n <= 999; ++n)
            testing::AddProject(Engine(), root, "Name " + std::to_string(n), "q" + std::to_string(n));
        transaction.commit();
    });
    Rename(m_Project, "Name");
    ASSERT_TRUE(WaitRequests(1)) << m_Log.All();
    Answer(LastId(), "EXISTS;taken");
    ASSERT_TRUE(WaitFor([&] { return Command(m_Project) == nullptr; })) << m_Log.All();
    EXPECT_EQ(Requests().size(), 1u);
    EXPECT_EQ(Row(m_Project).status, DirtyRejected);
    EXPECT_EQ(m_Log.Count("Sync: no free project name left for Name", 1), 1u);
    EXPECT_EQ(m_Log.Count("Sync: rename to existing name on server: ", 4), 1u);
}

TEST_F(RenameItemNotificationTest, AnOrdinaryFolderRefusedAsTakenIsRejected) {
    const long long id = Add("dir", "f1", ITEM_TYPE_FOLDER);
    Rename(id, "other");
    ASSERT_TRUE(WaitRequests(1));
    Answer(LastId(), "EXISTS;taken");
    ASSERT_TRUE(WaitFor([&] { return Command(id) == nullptr; })) << m_Log.All();
    EXPECT_EQ(Row(id).status, DirtyRejected);
    EXPECT_EQ(m_Log.Count("Sync: rename to existing name on server: ", 4), 1u);
    EXPECT_EQ(Requests().size(), 1u);
}

TEST_F(RenameItemNotificationTest, WithoutTheRightToCreateNoRequestGoesOut) {
    const long long id = Add("a", "f1", ITEM_TYPE_FILE, PERM_UPDATE);
    Rename(id, "b");
    ASSERT_TRUE(WaitFor([&] { return Command(id) == nullptr && Row(id).name == "b"; }));
    Advance(20, 5);
    EXPECT_TRUE(Requests().empty());
}

TEST(ProjectNameGeneratorTest, CandidatesSkipLocalProjectsAndGoOnWhereTheyStopped) {
    testing::CEngineFixture fixture;
    fixture.Start();
    fixture.OnEngine([&] {
        CUpdateEngine& engine = fixture.Engine();
        const int64_t root = testing::AddRoot(engine, fixture.m_Folder.Path() + "/mpf");
        testing::AddProject(engine, root, "Reports 2", "p2");
        testing::AddProject(engine, root, "reports 3", "p3");
        CProjectNameGenerator generator;
        EXPECT_EQ(generator.Generate(engine.ProjectsDb(), "Reports"), "Reports 1");
        // Taken locally, case-insensitively: skipped.
        EXPECT_EQ(generator.Generate(engine.ProjectsDb(), "Reports"), "Reports 4");
        for (int n = 5; n <= 10; ++n)
            EXPECT_EQ(generator.Generate(engine.ProjectsDb(), "Reports"), "Reports " + std::to_string(n));
        for (int i = 0; i < 50; ++i) {
            const std::string name = generator.Generate(engine.ProjectsDb(), "Reports");
            const int number = std::stoi(name.substr(8));
            EXPECT_GE(number, 10);
            EXPECT_LE(number, 999);
        }
        generator.Reset();
        EXPECT_EQ(generator.ProjectName("Reports"), "Reports");
    });
    fixture.m_Core->Halt();
}

}  // namespace
}  // namespace velko::sync
