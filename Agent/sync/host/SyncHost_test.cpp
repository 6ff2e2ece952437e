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
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <regex>
#include <sstream>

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
        m_Scanner.SetFolderFault([this](const std::string& path, bool opening) { return Fault(path, opening); });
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
        // Every rename and delete request is answered as the service accepts it, a new folder
        // with the id the service gives it; all are recorded.
        for (int type : {159, 160, 162, 163}) ASSERT_NO_FATAL_FAILURE(Script(type, ""));
        ASSERT_NO_FATAL_FAILURE(Script(161, "folderid:srv-new-folder,permissions:1023"));
    }
    void Script(int type, const std::string& text) {
        rapidjson::Document doc;
        ASSERT_TRUE(Control("{\"op\": \"sync_script\", \"type\": " + std::to_string(type) +
                                ", \"reply\": \"srv_ok\", \"text\": \"" + text + "\", \"count\": 50}",
                            doc));
    }
    // The scanner's failures this test makes happen, by folder: the errno of opening it (EACCES
    // for a folder without read rights, which the superuser would read anyway) or of its listing.
    struct SFault {
        int open = 0;
        int listing = 0;
    };
    void SetFault(const std::string& path, SFault fault) {
        std::lock_guard<std::mutex> g(m_FaultLock);
        m_Faults[path] = fault;
    }
    void ClearFaults() {
        std::lock_guard<std::mutex> g(m_FaultLock);
        m_Faults.clear();
    }
    int Fault(const std::string& path, bool opening) {
        std::lock_guard<std::mutex> g(m_FaultLock);
        auto it = m_Faults.find(path);
        if (it == m_Faults.end()) return 0;
        const int error = opening ? it->second.open : it->second.listing;
        if (error != 0) {
            // The scanner says so once it has delivered this folder and found nothing more to do.
            m_RunsBeforeFault = m_Log.Count(kScannerIdle);
            ++m_Failed;
        }
        return error;
    }
    static constexpr const char* kScannerIdle = "Directory scanner finished all requests";
    // A folder failed and the engine has taken the failed listing.
    bool FailedAndTaken(size_t failures) {
        {
            std::lock_guard<std::mutex> g(m_FaultLock);
            if (m_Failed < failures || m_Log.Count(kScannerIdle) <= m_RunsBeforeFault) return false;
        }
        // The listing reached the engine thread before this call.
        return OnEngine<bool>([] { return true; });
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
    // The rename requests the service got: "<type> <fileid> <old> -> <new>", the random part of
    // a temporary name as "#".
    std::vector<std::string> Renames() { return Requests({162, 163}); }
    // The requests of these types the service got, in type order: renames as above, deletes as
    // "<type> <fileid>", new folders as "161 <name>".
    std::vector<std::string> Requests(std::initializer_list<int> types) {
        std::vector<std::string> out;
        for (int type : types) {
            rapidjson::Document doc;
            if (!Control("{\"op\": \"sync_agent_requests\", \"type\": " + std::to_string(type) + "}", doc)) continue;
            for (const auto& r : doc["requests"].GetArray()) {
                const auto& p = r["parameters"];
                auto text = [&](const char* name) { return std::string(p.HasMember(name) ? p[name].GetString() : "?"); };
                std::string line = std::to_string(type) + " ";
                if (type == 161) line += text("folder");
                else if (type == 159 || type == 160) line += text("fileid");
                else line += text("fileid") + " " + text(type == 162 ? "filename" : "folder") + " -> " + text("newname");
                out.push_back(std::regex_replace(line, std::regex(" renamed [0-9]+"), " renamed #"));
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
    // A new or written file waiting for its upload: AgentDirty with notify-dirty (the upload
    // command may have set its upload flag already).
    static bool WaitsForUpload(const SRow& row) {
        return row.status == AgentDirty && (row.flags & FLAG_NOTIFY_DIRTY) && !(row.flags & ~kUploadFlags);
    }
    static constexpr uint32_t kUploadFlags = FLAG_NOTIFY_DIRTY | FLAG_UPLOAD;
    bool Exists(long long id) {
        return OnEngine<bool>([&] { return static_cast<bool>(Engine().ItemsDb().Load(id)); });
    }
    void Rescan(const std::string& path) {
        OnEngine<bool>([&] {
            Engine().FsTraits(FS_TYPE_REGULAR).AddScanRequest(path, false);
            return true;
        });
    }

    std::mutex m_FaultLock;
    std::map<std::string, SFault> m_Faults;  // guarded by m_FaultLock
    size_t m_Failed = 0;                     // guarded by m_FaultLock
    size_t m_RunsBeforeFault = 0;            // guarded by m_FaultLock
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
    // The service's model gives the new folders their ids here, not the fixture's fixed answer.
    ASSERT_TRUE(Control(R"({"op": "sync_unscript", "type": 161})", doc));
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

// Everything a user does in a project folder at once, seen by the real watcher and the scans it
// asks for: each change gives the rows the change processing predicts, and each request reaches
// the service once. The swap happens within the watcher's 3 s, so one scan of the folder finds
// both names gone round.
TEST_F(SyncHostTest, LocalChangesGiveThePredictedRowsAndReachTheServiceOnce) {
    StartProject();
    const std::string p = m_Project;
    std::map<std::string, long long> id;
    for (const char* name : {"w.txt", "r.txt", "s1.txt", "s2.txt", "m.txt", "x.txt"})
        id[name] = Plant(m_ProjectId, p + "/" + name);
    for (const char* name : {"d1", "d2", "dx"}) id[name] = Plant(m_ProjectId, p + "/" + name, true);
    id["dx/in.txt"] = Plant(id["dx"], p + "/dx/in.txt");
    ASSERT_NO_FATAL_FAILURE(WaitStarted());

    struct SChange {
        const char* what;
        std::function<void()> act;
    } changes[] = {
        {"write", [&] { std::ofstream(p + "/w.txt", std::ios::app) << " and more"; }},
        {"new file", [&] { std::ofstream(p + "/new.txt") << "new"; }},
        {"new folder", [&] { ASSERT_EQ(::mkdir((p + "/newdir").c_str(), 0700), 0); }},
        {"rename", [&] { ASSERT_EQ(::rename((p + "/r.txt").c_str(), (p + "/r2.txt").c_str()), 0); }},
        {"swap",
         [&] {
             ASSERT_EQ(::rename((p + "/s1.txt").c_str(), (p + "/swap.tmp").c_str()), 0);
             ASSERT_EQ(::rename((p + "/s2.txt").c_str(), (p + "/s1.txt").c_str()), 0);
             ASSERT_EQ(::rename((p + "/swap.tmp").c_str(), (p + "/s2.txt").c_str()), 0);
         }},
        {"folder rename", [&] { ASSERT_EQ(::rename((p + "/d1").c_str(), (p + "/d1b").c_str()), 0); }},
        {"move between folders", [&] { ASSERT_EQ(::rename((p + "/m.txt").c_str(), (p + "/d2/m.txt").c_str()), 0); }},
        {"delete file", [&] { ASSERT_EQ(::unlink((p + "/x.txt").c_str()), 0); }},
        {"delete folder",
         [&] {
             ASSERT_EQ(::unlink((p + "/dx/in.txt").c_str()), 0);
             ASSERT_EQ(::rmdir((p + "/dx").c_str()), 0);
         }},
    };
    for (const SChange& c : changes) {
        SCOPED_TRACE(c.what);
        ASSERT_NO_FATAL_FAILURE(c.act());
    }

    // What the rows become, by folder and local name: the renamed items keep their rows, a moved
    // file leaves a deleted row behind and gets a new one, deleted items lose theirs once the
    // service confirmed the delete.
    struct SExpect {
        long long folder;
        const char* name;
        long long row;  // the planted row it keeps; 0 for a new row
        std::function<bool(const SRow&)> holds;
    };
    auto inSync = [](const char* name) { return [name](const SRow& r) { return r == InSyncRow(name); }; };
    const std::vector<SExpect> expected = {
        {m_ProjectId, "w.txt", id["w.txt"], WaitsForUpload},
        {m_ProjectId, "new.txt", 0, WaitsForUpload},
        {m_ProjectId, "newdir", 0, inSync("newdir")},
        {m_ProjectId, "r2.txt", id["r.txt"], inSync("r2.txt")},
        {m_ProjectId, "s1.txt", id["s2.txt"], inSync("s1.txt")},
        {m_ProjectId, "s2.txt", id["s1.txt"], inSync("s2.txt")},
        {m_ProjectId, "d1b", id["d1"], inSync("d1b")},
        {m_ProjectId, "d2", id["d2"], inSync("d2")},
        {id["d2"], "m.txt", 0, WaitsForUpload},
    };
    auto settled = [&] {
        const std::map<std::string, SRow> top = Folder(m_ProjectId), inD2 = Folder(id["d2"]);
        if (top.size() != 8 || inD2.size() != 1) return false;
        for (const SExpect& e : expected) {
            const auto& rows = e.folder == m_ProjectId ? top : inD2;
            const auto found = rows.find(e.name);
            if (found == rows.end() || !e.holds(found->second)) return false;
            if (e.row != 0 && Row(e.row).name != e.name) return false;
        }
        for (const char* gone : {"m.txt", "x.txt", "dx", "dx/in.txt"})
            if (Exists(id[gone])) return false;
        return true;
    };
    ASSERT_TRUE(Pump(settled, 60)) << [&] {
        std::ostringstream out;
        for (const auto& [name, row] : Folder(m_ProjectId)) out << name << ": " << row << "\n";
        for (const auto& [name, row] : Folder(id["d2"])) out << "d2/" << name << ": " << row << "\n";
        return out.str() + m_Log.All();
    }();

    // Each request once (the swap through a temporary name of the smaller id), nothing more.
    const std::vector<std::string> requests = Requests({159, 160, 161, 162, 163});
    std::vector<std::string> sorted = requests;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(sorted, (std::vector<std::string>{
                          "159 srv-m.txt",
                          "159 srv-x.txt",
                          "160 srv-dx",
                          "161 newdir",
                          "162 srv-r.txt r.txt -> r2.txt",
                          "162 srv-s1.txt s1.txt -> s1.txt renamed #",
                          "162 srv-s1.txt s1.txt renamed # -> s2.txt",
                          "162 srv-s2.txt s2.txt -> s1.txt",
                          "163 srv-d1 d1 -> d1b",
                      }))
        << m_Log.All();
}

// A folder whose scan fails keeps its rows: an empty listing from an unreadable folder must not
// read as every file deleted. Readable again, the next scan pairs as usual. Running as the
// superuser, a folder without read rights is still read: the scanner is then made to fail the
// open with EACCES as it would for anyone else.
TEST_F(SyncHostTest, AFolderWhoseScanFailsKeepsItsRowsUntilItCanBeReadAgain) {
    if (!CDirectoryScanner::FolderFaultsInjectable()) GTEST_SKIP() << "not a build made for tests";
    StartProject();
    const std::string sub = m_Project + "/sub";
    const long long subId = Plant(m_ProjectId, sub, true);
    const long long a = Plant(subId, sub + "/a.txt");
    const long long b = Plant(subId, sub + "/b.txt");
    ASSERT_NO_FATAL_FAILURE(WaitStarted());
    const std::map<std::string, SRow> before = Folder(subId);
    ASSERT_EQ(before.size(), 2u);

    struct SCase {
        const char* what;
        std::function<void()> fail;
        std::function<void()> mend;
    } cases[] = {
        {"unreadable",
         [&] {
             if (::geteuid() == 0) SetFault(sub, {EACCES, 0});
             ASSERT_EQ(::chmod(sub.c_str(), 0), 0);
         },
         [&] {
             ASSERT_EQ(::chmod(sub.c_str(), 0700), 0);
             ClearFaults();
         }},
        {"I/O error while listing", [&] { SetFault(sub, {0, EIO}); }, [&] { ClearFaults(); }},
    };
    size_t failures = 0;
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_NO_FATAL_FAILURE(c.fail());
        Rescan(sub);
        ++failures;
        ASSERT_TRUE(Pump([&] { return FailedAndTaken(failures); })) << m_Log.All();
        EXPECT_EQ(Folder(subId), before);
        ASSERT_NO_FATAL_FAILURE(c.mend());
    }

    // Readable again: a file gone and a new one, seen by the watcher's scan of the folder. The new
    // one first: it must not take over the inode b.txt leaves free (the pairing goes by inode).
    std::ofstream(sub + "/c.txt") << "c";
    ASSERT_EQ(::unlink((sub + "/b.txt").c_str()), 0);
    ASSERT_TRUE(Pump([&] {
        const auto rows = Folder(subId);
        const auto c = rows.find("c.txt");
        return !Exists(b) && c != rows.end() && WaitsForUpload(c->second);
    }, 30)) << m_Log.All();
    EXPECT_EQ(Row(a), InSyncRow("a.txt"));
    EXPECT_EQ(Folder(subId).size(), 2u);
    EXPECT_EQ(Requests({159}), (std::vector<std::string>{"159 srv-b.txt"}));
}

}  // namespace
}  // namespace velko::sync
