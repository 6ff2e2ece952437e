// The engine end to end in one process, as the two-way sync module runs it: a real session logged
// in to the service emulator on loopback, the real directory scanner, the real inotify watcher
// (CSyncFsEventsWatcher) on a master project folder of real files, and a real SQLite file. The
// project's rows are planted InSync; what the user does on disk must give the rows the change
// processing predicts, and each rename reaches the service once as 162 or 163.
//
// Waits are on the real clock: the watcher gathers events for 3 s before it reports.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <fstream>
#include <mutex>
#include <set>

#include "Agent/fsbase/DirectoryScanner.h"
#include "Agent/shell/session/testing/LoggedInSession.h"
#include "Agent/sync/commands/CommandKinds.h"
#include "Agent/sync/engine/testing/ProjectTestSupport.h"
#include "Agent/sync/engine/testing/SessionBridge.h"
#include "Agent/sync/engine/testing/SyncRequestRouter.h"
#include "Agent/sync/host/SyncFsEventsWatcher.h"
#include "common/data/Json.h"
#include "common/os/FileSystem.h"

namespace velko::sync {
namespace {

// The bridge with the sync module's watcher: StartWatcher hands out the real one.
class CWatchingBridge : public testing::CSessionSyncBridge {
public:
    CWatcherInterface* StartWatcher(const std::string& path, CThreadWithLoop& thread, CWatcherClient* client) override {
        return CSyncFsEventsWatcher::Start(path, thread, client).release();
    }
    void StopWatcher(CWatcherInterface* watcher) override { delete watcher; }
};

struct SRow {
    std::string name;
    std::string serverName;  // "-" when NULL
    int status = -1;
    uint32_t flags = 0;
    bool operator==(const SRow&) const = default;
};
std::ostream& operator<<(std::ostream& out, const SRow& r) {
    return out << r.name << "/" << r.serverName << " status=" << r.status << " flags=" << r.flags;
}

class SyncHostTest : public session_test::CLoggedInSessionTest {
protected:
    testing::CLevelLogger m_Log{4};

    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(StartSession());
        m_Scanner.SetSleepFactor(0);
        CRunLoop loop = CRunLoop::Current();
        ASSERT_TRUE(m_Scanner.Initialize(loop));
        m_Config = m_Files.MakeFolder("config");
        m_Root = m_Files.MakeFolder("mpf");
        m_Project = m_Files.MakeFolder("mpf/P");
        // The folder is this computer's master project folder already (its project list file).
        m_Files.MakeFolder("mpf/.FileCache");
        std::ofstream(m_Root + "/.FileCache/project_list_r1").flush();
        OfferCommandKinds();
        m_Bridge.Initialize(m_Session.get(), &m_Core);
        m_Router.Initialize(m_Session.get(), &m_Core);
        ASSERT_TRUE(m_Core.Initialize(&m_Scanner, &m_Bridge, &m_Bridge, testing::MakeConfig(m_Config)));
        ASSERT_TRUE(Pump([&] { return m_Core.Engine().Status() == CUpdateEngine::ENGINE_STARTED; }));
        ASSERT_NO_FATAL_FAILURE(LogIn());
        // Every rename request is answered as the service accepts it, and recorded.
        for (int type : {162, 163}) {
            rapidjson::Document doc;
            ASSERT_TRUE(Control("{\"op\": \"sync_script\", \"type\": " + std::to_string(type) +
                                    ", \"reply\": \"srv_ok\", \"count\": 50}",
                                doc));
        }
    }
    void TearDown() override {
        m_Core.Halt();
        m_Router.Halt();
        m_Bridge.Halt();
        m_Scanner.Halt();
        StopSession();
    }

    CUpdateEngine& Engine() { return m_Core.Engine(); }
    template <class T>
    T OnEngine(const std::function<T()>& fn) {
        T value{};
        std::atomic<bool> done{false};
        Engine().CallQueue().Call([&] {
            value = fn();
            done = true;
        });
        EXPECT_TRUE(Pump([&] { return done.load(); }));
        return value;
    }
    bool Control(const std::string& request, rapidjson::Document& doc) {
        const std::string answer = m_Emulator.Control(request);
        return json::ParseObject(doc, answer) && doc.HasMember("ok") && doc["ok"].IsTrue();
    }
    // The rename requests the service got: "<type> <fileid> <old> -> <new>".
    std::vector<std::string> Renames() {
        std::vector<std::string> out;
        for (int type : {162, 163}) {
            rapidjson::Document doc;
            if (!Control("{\"op\": \"sync_agent_requests\", \"type\": " + std::to_string(type) + "}", doc)) continue;
            for (const auto& r : doc["requests"].GetArray()) {
                const auto& p = r["parameters"];
                const char* old = type == 162 ? "filename" : "folder";
                out.push_back(std::to_string(type) + " " + p["fileid"].GetString() + " " +
                              (p.HasMember(old) ? p[old].GetString() : "?") + " -> " + p["newname"].GetString());
            }
        }
        return out;
    }
    // A file or folder on disk and its InSync row, known to the service as srv-<name>.
    long long Plant(long long parent, const std::string& path, bool folder = false) {
        if (folder) ::mkdir(path.c_str(), 0700);
        else std::ofstream(path) << "content of " << path;
        // Written long ago: a row written within seconds of its file's time would count as racy.
        const struct timeval old[2] = {{1600000000, 0}, {1600000000, 0}};
        EXPECT_EQ(::utimes(path.c_str(), old), 0);
        CDirectoryEntry entry;
        EXPECT_EQ(entry.Load(path), 0);
        const std::string name = GetLastPathComponent(path);
        return OnEngine<long long>([&] {
            CSyncItemPtr item = testing::NewItem(parent, folder ? ITEM_TYPE_FOLDER : ITEM_TYPE_FILE, name, PERM_DELETE);
            item->set_srv_file_id("srv-" + name);
            item->set_node_id(static_cast<long long>(entry.m_Inode));
            item->set_mtime(entry.m_ModificationTime);
            item->set_size(folder ? 0 : entry.m_Size);
            Engine().ItemsDb().Create(item.Get(), NO_SYNC_OPERATION);
            return item->id();
        });
    }
    SRow Row(long long id) {
        return OnEngine<SRow>([&] {
            SRow row;
            CSyncItemPtr item = Engine().ItemsDb().Load(id);
            if (!item) return row;
            row.name = item->has_name() ? item->name() : "-";
            row.serverName = item->has_server_name() ? item->server_name() : "-";
            row.status = item->status();
            row.flags = item->flags();
            return row;
        });
    }
    // The rows of a folder by local name.
    std::map<std::string, SRow> Folder(long long folderId) {
        return OnEngine<std::map<std::string, SRow>>([&] {
            std::map<std::string, SRow> out;
            CChangeSet set = Engine().ItemsDb().GetFolderList(folderId);
            while (!set.Empty()) {
                CSyncItemPtr item(set.First());
                set.RemoveFirst();
                SRow row;
                row.name = item->has_name() ? item->name() : "-";
                row.serverName = item->has_server_name() ? item->server_name() : "-";
                row.status = item->status();
                row.flags = item->flags();
                out[item->LocalName()] = row;
            }
            return out;
        });
    }
    // The project with planted rows; its root added last, so that the first full rescan finds the
    // tree and rows in place.
    void StartProject(const std::string& serverId = "prj-7") {
        m_ProjectId = OnEngine<long long>([&] {
            const int64_t root = testing::AddRoot(Engine(), m_Root);
            CSyncItemPtr folder = testing::AddProject(Engine(), root, "P", serverId,
                                                      EItemPermissions(PERM_SUBSCRIBED + PERM_DELETE));
            return folder->id();
        });
    }
    // The watcher saw the tree and the full rescan ran over it.
    void WaitStarted() {
        ASSERT_TRUE(Pump([&] { return m_Log.Count("Sync watcher started: " + m_Root) > 0; })) << m_Log.All();
        ASSERT_TRUE(Pump([&] { return !m_Scanner.IsScanning(m_Root); }));
    }
    static SRow InSyncRow(const std::string& name) { return SRow{name, "-", InSync, 0}; }

    CDirectoryScanner m_Scanner;
    CWatchingBridge m_Bridge;
    testing::CSyncRequestRouter m_Router;
    CTwoWaySyncCore m_Core;
    std::string m_Config, m_Root, m_Project;
    long long m_ProjectId = 0;
};

TEST_F(SyncHostTest, RenamesOnDiskReachTheServiceOnceAndSettleTheRows) {
    StartProject();
    const long long a = Plant(m_ProjectId, m_Project + "/a.txt");
    const long long dir = Plant(m_ProjectId, m_Project + "/dir", true);
    ASSERT_NO_FATAL_FAILURE(WaitStarted());
    EXPECT_EQ(Row(a), InSyncRow("a.txt"));

    // A file renamed: one 162, then the row is in sync under its new name.
    ASSERT_EQ(::rename((m_Project + "/a.txt").c_str(), (m_Project + "/b.txt").c_str()), 0);
    ASSERT_TRUE(Pump([&] { return Row(a) == InSyncRow("b.txt"); }, 30)) << Row(a) << "\n" << m_Log.All();
    // A folder renamed: one 163.
    ASSERT_EQ(::rename((m_Project + "/dir").c_str(), (m_Project + "/dir2").c_str()), 0);
    ASSERT_TRUE(Pump([&] { return Row(dir) == InSyncRow("dir2"); })) << Row(dir);
    // A new file: a new AgentDirty row waiting for its upload, and no rename.
    std::ofstream(m_Project + "/new.txt") << "new";
    ASSERT_TRUE(Pump([&] {
        const auto rows = Folder(m_ProjectId);
        const auto found = rows.find("new.txt");
        return found != rows.end() && found->second.status == AgentDirty;
    }, 30)) << m_Log.All();

    const std::vector<std::string> renames = Renames();
    EXPECT_EQ(renames, (std::vector<std::string>{"162 srv-a.txt a.txt -> b.txt", "163 srv-dir dir -> dir2"}));
}

// The service's own project model against the agent's init tree: after the agent created its new
// folders on the service, the tree it sends on the service's request (155, answered cl_ok, then
// 166) holds exactly what the model holds. (Files are not part of it: the in-process host has no
// content transfers to upload them.)
TEST_F(SyncHostTest, AfterASyncTheServiceFindsNoDifferenceInTheAgentsInitTree) {
    rapidjson::Document doc;
    ASSERT_TRUE(Control(R"({"op": "team_user", "user_id": 1001, "name": "Ann", "rcids": ["R1"]})", doc));
    ASSERT_TRUE(Control(R"({"op": "project_add", "owner": 1001, "name": "P"})", doc));
    const std::string projectId = doc["projectid"].GetString();
    StartProject(projectId);
    ASSERT_NO_FATAL_FAILURE(WaitStarted());
    for (const char* folder : {"Docs", "Docs/a b", "Docs/a b/c&d", "Other"})
        ASSERT_EQ(::mkdir((m_Project + "/" + folder).c_str(), 0700), 0);
    const auto allInSync = [&] {
        return OnEngine<bool>([&] {
            int synced = 0;
            std::vector<long long> pending{m_ProjectId};
            while (!pending.empty()) {
                const long long folder = pending.back();
                pending.pop_back();
                Engine().ItemsDb().TraverseFolder(folder, [&](CSyncItem* item) {
                    synced += item->status() == InSync && item->has_srv_file_id();
                    if (item->IsFolder()) pending.push_back(item->id());
                });
            }
            return synced == 4;
        });
    };
    ASSERT_TRUE(Pump(allInSync, 60)) << m_Log.All();

    // The service's side waits for nothing: the agent's answers come while this thread pumps.
    ASSERT_TRUE(Control(R"({"op": "sync_init_request", "wait": false, "projectid": ")" + projectId + R"("})", doc));
    const int initId = doc["id"].GetInt();
    ASSERT_TRUE(Pump([&] { return Control(R"({"op": "sync_init_trees"})", doc) && doc["trees"].Size() > 0; }, 30))
        << m_Log.All();
    ASSERT_EQ(doc["trees"].Size(), 1u);
    const auto& tree = doc["trees"][0];
    EXPECT_STREQ(tree["projectid"].GetString(), projectId.c_str());
    std::set<std::string> paths;
    for (const auto& item : tree["items"].GetArray()) paths.insert(item["path"].GetString());
    EXPECT_EQ(paths, (std::set<std::string>{"Docs", "Docs/a b", "Docs/a b/c&d", "Other"}));
    EXPECT_EQ(tree["differences"].Size(), 0u) << json::ToString(tree["differences"]);
    // The request was answered cl_ok before the tree came.
    rapidjson::Document answer;
    ASSERT_TRUE(Control(R"({"op": "sync_answer", "id": )" + std::to_string(initId) + "}", answer));
    EXPECT_STREQ(answer["answer"]["reply"].GetString(), "cl_ok") << json::ToString(answer);

    // The configuration request is answered with a JSON object.
    ASSERT_TRUE(Control(R"({"op": "sync_configuration", "wait": false})", doc));
    const std::string configId = std::to_string(doc["id"].GetInt());
    ASSERT_TRUE(Pump([&] {
        return Control(R"({"op": "sync_answer", "timeout": 0, "id": )" + configId + "}", doc) &&
               doc["answer"].IsObject() && doc["answer"]["reply"].IsString();
    }));
    ASSERT_TRUE(Control(R"({"op": "sync_configuration", "id": )" + configId + "}", doc));
    ASSERT_TRUE(doc["configuration"].HasMember("json")) << json::ToString(doc["configuration"]);
    EXPECT_TRUE(doc["configuration"]["json"]["epf"].IsArray());
}

}  // namespace
}  // namespace velko::sync
