// An existing folder adopted as an external virtual root, taken through the cycle the engine runs
// today behind a real session logged in to the service emulator on loopback: adoption, the scan
// of its content trees, the engine's side of a sync pass (the sync state, the project list, the
// service's update notices and requests through the session), a stop, a start of a new engine
// over the same database and a second scan. Every file of the user must come out of it with its
// bytes, wherever it sits in the folder, "s/" and "l/" included. The commands that would move
// content (downloads, uploads, deletes) are not built yet: their requests reach the stand-ins.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <optional>

#include "Agent/fsbase/DirectoryScanner.h"
#include "Agent/shell/net/ConnectionManager.h"
#include "Agent/shell/net/SslConnection.h"
#include "Agent/shell/session/testing/LoggedInSession.h"
#include "Agent/sync/engine/testing/ProjectTestSupport.h"
#include "Agent/sync/engine/testing/SessionBridge.h"
#include "Agent/sync/engine/testing/SyncRequestRouter.h"
#include "Agent/sync/roots/MpfUtil.h"
#include "Agent/sync/roots/VfsLayout.h"
#include "common/data/Json.h"
#include "common/os/FileSystem.h"
#include "common/os/Paths.h"
#include "platform/secrets/SecretStore.h"
#include "tests/support/Emulator.h"
#include "tests/support/TempFolder.h"

namespace velko::sync {
namespace {

using velko::testing::ReadFile;

using velko::testing::Exists;

class AdoptedRootCycleTest : public session_test::CLoggedInSessionTest {
protected:
    testing::CLevelLogger m_Log{4};

    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(StartSession());
        m_Log.SetTraceLevel(4);
        m_Scanner.SetSleepFactor(0);
        CRunLoop loop = CRunLoop::Current();
        ASSERT_TRUE(m_Scanner.Initialize(loop));
        m_Config = m_Files.MakeFolder("config");
    }
    void TearDown() override {
        StopEngine();
        m_Scanner.Halt();
        StopSession();
    }

    // A new engine over the configuration folder (and its database), attached to the session as
    // the two-way sync module attaches it.
    void StartEngine() {
        ASSERT_LT(m_Starts, kStarts);
        ++m_Starts;
        Bridge().Initialize(m_Session.get(), &Core());
        m_Routers[m_Starts - 1].Initialize(m_Session.get(), &Core());
        ASSERT_TRUE(Core().Initialize(&m_Scanner, &Bridge(), &Bridge(), testing::MakeConfig(m_Config)));
        ASSERT_TRUE(Pump([&] { return Core().Engine().Status() == CUpdateEngine::ENGINE_STARTED; }));
    }
    // The engine halts; its bridge stays until the end, for answers to what it sent.
    void StopEngine() {
        if (m_Starts == 0) return;
        Core().Halt();
        m_Routers[m_Starts - 1].Halt();
        Bridge().Halt();
    }
    CTwoWaySyncCore& Core() { return m_Cores[m_Starts - 1]; }
    testing::CSessionSyncBridge& Bridge() { return m_Bridges[m_Starts - 1]; }
    // Runs fn on the engine thread while the main loop keeps turning.
    void OnEngine(std::function<void()> fn) {
        std::atomic<bool> done{false};
        Core().Engine().CallQueue().Call([&] {
            fn();
            done = true;
        });
        ASSERT_TRUE(Pump([&] { return done.load(); }));
    }
    bool Control(const std::string& request, rapidjson::Document& doc) {
        const std::string answer = m_Emulator.Control(request);
        return json::ParseObject(doc, answer) && doc.HasMember("ok") && doc["ok"].IsTrue();
    }
    // The sync state reports the service has, once there are `count`.
    std::vector<std::string> States(int count) {
        std::vector<std::string> out;
        rapidjson::Document doc;
        EXPECT_TRUE(Pump([&] {
            return Control("{\"op\": \"sync_states\", \"count\": " + std::to_string(count) + ", \"timeout\": 0.05}",
                           doc);
        }, 30));
        if (!doc.IsObject() || !doc.HasMember("reports")) return out;
        for (const auto& r : doc["reports"].GetArray()) out.push_back(r["syncstate"].GetString());
        return out;
    }
    // Pushes a service request to the engine; the agent's answers ("cl_ok", "cl_error <text>")
    // once there is one (none for a notice with id 0).
    std::vector<std::string> Request(int type, const std::string& parameters, const std::string& id = "null") {
        rapidjson::Document doc;
        if (!Control("{\"op\": \"sync_request\", \"type\": " + std::to_string(type) + ", \"parameters\": " +
                         parameters + ", \"id\": " + id + ", \"wait\": false}",
                     doc)) {
            ADD_FAILURE() << "sync_request " << type;
            return {};
        }
        const uint32_t msgId = doc["id"].GetUint();
        std::vector<std::string> answers;
        EXPECT_TRUE(Pump([&] {
            answers.clear();
            rapidjson::Document a;
            if (!Control("{\"op\": \"sync_answer\", \"id\": " + std::to_string(msgId) + ", \"timeout\": 0}", a))
                return false;
            for (const auto& x : a["answers"].GetArray()) {
                const std::string text = x["text"].GetString();
                answers.push_back(std::string(x["reply"].GetString()) + (text.empty() ? "" : " " + text));
            }
            return !answers.empty();
        }))
            << "type " << type;
        return answers;
    }
    size_t Reports(ESyncError error) {
        return Bridge().CountCalls("ReportError(" + std::to_string(int(error)) + ")");
    }

    CDirectoryScanner m_Scanner;
    // One of each per engine start, in order.
    static constexpr int kStarts = 2;
    testing::CSessionSyncBridge m_Bridges[kStarts];
    testing::CSyncRequestRouter m_Routers[kStarts];
    CTwoWaySyncCore m_Cores[kStarts];
    int m_Starts = 0;
    std::string m_Config;
};

TEST_F(AdoptedRootCycleTest, EveryFileOfTheUserOutlivesAdoptionASyncPassARestartAndBothScans) {
    const std::string root = m_Files.MakeFolder("Adopted");
    auto at = [&](const std::string& relative) { return root + "/" + relative; };
    // The user's files, directly in the content trees too, in folders named like them and in a
    // decimal folder such as an old layout's bucket.
    const std::map<std::string, std::string> users = {
        {"readme.txt", "read me"},
        {"s/notes.txt", "notes in s"},
        {"l/photo.jpg", "photo in l"},
        {"s/0/12/report.docx", "a report beside our content"},
        {"s/0/98/summary", "not a decimal name"},
        {"l/0/notes", "notes in l/0"},
        {"l/17", "a decimal name directly in l"},
        {"docs/s/keep.txt", "kept"},
        {"docs/l/2/2048.pdf", "kept too"},
        {"2023/IMG_002.jpg", "a photo in a decimal folder"},
        {"photos/IMG_001.jpg", "photo"},
    };
    for (const auto& [name, content] : users) {
        os::RecursiveCreateFolder(RemoveLastPathComponent(at(name)));
        ASSERT_TRUE(velko::testing::WriteFile(at(name), content)) << name;
    }
    // Content of ours: a file's, one nobody claims, and one in the old layout's bucket.
    os::RecursiveCreateFolder(at("s/0/12"));
    os::RecursiveCreateFolder(at("s/0/99"));
    os::RecursiveCreateFolder(at("7"));
    ASSERT_TRUE(velko::testing::WriteFile(at("s/0/12/3456"), "server content"));
    ASSERT_TRUE(velko::testing::WriteFile(at("s/0/99/9999"), "unclaimed"));
    ASSERT_TRUE(velko::testing::WriteFile(at("7/7200"), "local content"));

    ASSERT_NO_FATAL_FAILURE(StartEngine());
    // The service leaves the first project-list request unanswered, so it is still pending when
    // the test answers it below; answered, it would be gone (and its follow-up with it) before
    // the test looks, whenever the service beats the adoption.
    rapidjson::Document scripted;
    ASSERT_TRUE(Control("{\"op\": \"sync_script\", \"type\": 171, \"reply\": \"none\"}", scripted));
    LogIn();
    EXPECT_EQ(States(1), std::vector<std::string>{"on"});

    // Adoption: the folder becomes an external virtual root with the project "V" and two files.
    OnEngine([&] {
        CUpdateEngine& e = Core().Engine();
        const int64_t rootId = testing::AddRoot(e, root, EXTERNAL_PROJECT_FOLDER, FS_TYPE_VIRTUAL);
        CSyncItemPtr top = testing::AddProject(e, rootId, "V", "900");
        CSyncItemPtr server = testing::NewItem(top->id(), ITEM_TYPE_FILE, "a.txt", PERM_UPDATE);
        server->set_srv_file_id("123456");
        e.ItemsDb().Create(server.Get(), NO_SYNC_OPERATION);
        CSyncItemPtr local = testing::NewItem(top->id(), ITEM_TYPE_FILE, "b.txt", PERM_UPDATE);
        e.ItemsDb().Create(local.Get(), NO_SYNC_OPERATION);
        e.ItemsDb().Connection().executenonquery("update sync_items set id=7200 where id=" +
                                                 std::to_string(local->id()));
    });
    // The project list the service would send: V subscribed.
    ASSERT_TRUE(Pump([&] {
        bool pending = false;
        OnEngine([&] { pending = Core().Engine().ProjectManager().PendingListCommand() != nullptr; });
        return pending;
    }));
    OnEngine([&] {
        SProjectListResponse list;
        list.m_Projects = {testing::MakeProject("900", "V", true)};
        Core().Engine().ProjectManager().CompleteListRequestForTests(PROJECT_LIST_RECEIVED, list);
    });
    // The first scan: the engine's start over the adopted root migrates and walks s/ and l/.
    OnEngine([&] { Core().Engine().RestartEngine(); });
    ASSERT_TRUE(Pump([&] { return Core().Engine().Status() == CUpdateEngine::ENGINE_STARTED; }));
    ASSERT_TRUE(Pump([&] { return !Exists(at("s/0/99/9999")) && Exists(at("l/7/7200")); }, 30))
        << m_Log.All();
    EXPECT_GE(Reports(SYNC_ERROR_WATCHER_STARTED), 1u);
    EXPECT_TRUE(Exists(at(std::string(FILE_CACHE_FOLDER_NAME) + "/project_list_r1")));

    // The service's side of a sync pass through the session: update notices, a single update,
    // the file list and a download of the server file, each answered (the file list with its
    // document, handed to the agent side as a chunked file).
    EXPECT_EQ(Request(174, "{\"fspid\": \"900\"}"), std::vector<std::string>{"cl_ok"});
    EXPECT_EQ(Request(201, "{\"fspid\": \"900\", \"fileid\": \"123456\"}"), std::vector<std::string>{"cl_ok"});
    EXPECT_FALSE(Request(146, "{\"fspid\": \"900\", \"fileid\": \"123456\"}").empty());
    {
        rapidjson::Document doc;
        ASSERT_TRUE(Control("{\"op\": \"sync_request\", \"type\": 190, \"parameters\": {}, \"wait\": false}", doc));
        const std::string sent = "SendChunkedMessageFile(221," + std::to_string(doc["id"].GetUint()) + ")";
        EXPECT_TRUE(Pump([&] { return Bridge().CountCalls(sent) == 1; })) << m_Log.All();
    }
    EXPECT_EQ(Request(175, "{\"fspid\": \"900\"}"), std::vector<std::string>{"cl_ok"});

    // Stop; a new engine over the same database, connected again, scans the root once more.
    StopEngine();
    ASSERT_TRUE(velko::testing::WriteFile(at("s/0/99/9998"), "unclaimed, after the stop"));
    ASSERT_NO_FATAL_FAILURE(StartEngine());
    Core().SetConnected(true);
    EXPECT_EQ(States(2), (std::vector<std::string>{"on", "on"}));
    ASSERT_TRUE(Pump([&] { return !Exists(at("s/0/99/9998")); }, 30)) << m_Log.All();

    for (const auto& [name, content] : users) EXPECT_EQ(ReadFile(at(name)), content) << name;
    EXPECT_EQ(ReadFile(at("s/0/12/3456")), "server content");
    EXPECT_EQ(ReadFile(at("l/7/7200")), "local content");
    EXPECT_FALSE(Exists(at("7")));
}

}  // namespace
}  // namespace velko::sync
