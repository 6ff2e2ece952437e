// The service's folder delete, walked step by step by the server update behind a real session
// logged in to the service emulator on loopback: the service hears "cl_ok" for its request's
// message id once, and only after the walk's last step.
#include <gtest/gtest.h>

#include <vector>

#include "Agent/shell/net/ConnectionManager.h"
#include "Agent/shell/net/SslConnection.h"
#include "Agent/shell/session/testing/LoggedInSession.h"
#include "Agent/sync/engine/CommandContext.h"
#include "Agent/sync/engine/testing/ProjectTestSupport.h"
#include "Agent/sync/engine/testing/SessionBridge.h"
#include "Agent/sync/update/DeleteFolderUpdater.h"
#include "Agent/sync/update/ServerUpdate.h"
#include "common/data/Json.h"
#include "platform/secrets/SecretStore.h"
#include "tests/support/Emulator.h"

namespace velko::sync {
namespace {

class DeleteFolderBridgeTest : public session_test::CLoggedInSessionTest {
protected:
    testing::CLevelLogger m_Log{4};

    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(StartSession());
        m_Bridge.Initialize(m_Session.get(), &m_Core);
        m_Core.Initialize(nullptr, &m_Bridge, &m_Bridge, testing::MakeConfig(m_Files.MakeFolder("config")));
        ASSERT_TRUE(Pump([&] { return m_Core.Engine().Status() == CUpdateEngine::ENGINE_STARTED; }));
    }
    void TearDown() override {
        m_Core.Halt();
        m_Bridge.Halt();
        StopSession();
    }
    CUpdateEngine& Engine() { return m_Core.Engine(); }
    // Runs fn on the engine thread while the main loop keeps turning.
    void OnEngine(std::function<void()> fn) {
        std::atomic<bool> done{false};
        Engine().CallQueue().Call([&] {
            fn();
            done = true;
        });
        ASSERT_TRUE(Pump([&] { return done.load(); }));
    }
    // The "cl_ok" answers the emulator received for the id so far.
    size_t Acks(uint32_t id) {
        const std::string answer =
            m_Emulator.Control("{\"op\": \"sync_answer\", \"id\": " + std::to_string(id) + ", \"timeout\": 0}");
        rapidjson::Document doc;
        if (!json::ParseObject(doc, answer) || !doc.HasMember("answers")) return 0;
        size_t n = 0;
        for (const auto& a : doc["answers"].GetArray()) n += std::string(a["reply"].GetString()) == "cl_ok";
        return n;
    }

    testing::CSessionSyncBridge m_Bridge;
    CTwoWaySyncCore m_Core;
};

TEST_F(DeleteFolderBridgeTest, TheServiceHearsOfAThreeLevelDeleteOnlyAfterItsLastStep) {
    LogIn();
    // Far below the bridge's own request ids and never sent by the emulator.
    constexpr uint32_t kRequestId = 0x31000001;
    std::vector<long long> folders;
    OnEngine([&] {
        CUpdateEngine& e = Engine();
        const int64_t rootId = testing::AddRoot(e, m_Files.File("mpf"));
        CSyncItemPtr parent = testing::AddProject(e, rootId, "P", "900");
        for (int level = 0; level < 3; ++level) {
            CSyncItemPtr folder = testing::NewItem(parent->id(), ITEM_TYPE_FOLDER, "L" + std::to_string(level),
                                                   PERM_UPDATE);
            folder->set_srv_file_id("L" + std::to_string(level));
            e.ItemsDb().Create(folder.Get(), NO_SYNC_OPERATION);
            CSyncItemPtr file = testing::NewItem(folder->id(), ITEM_TYPE_FILE, "f.txt", PERM_UPDATE);
            file->set_srv_file_id("f" + std::to_string(level));
            e.ItemsDb().Create(file.Get(), NO_SYNC_OPERATION);
            folders.push_back(folder->id());
            parent = folder;
        }
    });
    std::unique_ptr<SDeleteFolderUpdater> updater;
    OnEngine([&] {
        CUpdateEngine& e = Engine();
        CServerUpdate update(&e, e.Config().Get(), e.PathCache(), e.ItemsDb(), e.ProjectsDb(), e.SyncDb());
        CSyncItemPtr top = e.ItemsDb().Load(folders.front());
        updater = update.RequestDeleteFolder(kRequestId, top.Get());
    });
    ASSERT_TRUE(updater);

    int steps = 0;
    bool more = true;
    while (more && steps < 20) {
        ++steps;
        OnEngine([&] {
            CCommandContext context(&Engine(), folders.front());
            more = updater->ProcessMore(context);
            // A marker behind the step: once the service has it, anything the step sent arrived
            // before it on the same connection.
            if (more) Engine().CoreClient()->SendClientMessage(32, kRequestId + steps, nullptr, 0, 0);
        });
        if (!more) break;
        ASSERT_TRUE(Pump([&] { return Acks(kRequestId + steps) == 1; })) << "step " << steps;
        EXPECT_EQ(Acks(kRequestId), 0u) << "step " << steps;
    }
    // One step per folder and a revisit of each of the two parents.
    EXPECT_EQ(steps, 5);
    ASSERT_TRUE(Pump([&] { return Acks(kRequestId) == 1; }));
    OnEngine([&] {
        for (long long id : folders) EXPECT_EQ(Engine().ItemsDb().Load(id)->status(), PendingDelete) << id;
    });
    // Nothing more goes out for the request.
    OnEngine([&] {
        CCommandContext context(&Engine(), folders.front());
        EXPECT_FALSE(updater->ProcessMore(context));
        Engine().CoreClient()->SendClientMessage(32, kRequestId + 100, nullptr, 0, 0);
    });
    ASSERT_TRUE(Pump([&] { return Acks(kRequestId + 100) == 1; }));
    EXPECT_EQ(Acks(kRequestId), 1u);
}

}  // namespace
}  // namespace velko::sync
