// The service's lock announcements and releases that overtake the result of this agent's own push
// of a new file (the service's answer to the push names the file's id, but reaches the engine on
// the store's road): on a started engine with the virtual clock, a new file is cached and pushed,
// the requests arrive, and the push's result comes later, fails or never comes.
#include "Agent/sync/commands/HeldLockRequests.h"

#include <gtest/gtest.h>

#include <mutex>

#include "Agent/sync/commands/CommandKinds.h"
#include "Agent/sync/commands/UploadFileCommand.h"
#include "Agent/sync/engine/UpdateEngine.h"
#include "Agent/sync/engine/UpdateScheduler.h"
#include "Agent/sync/engine/testing/ProjectTestSupport.h"
#include "Agent/sync/store/FileLock.h"

namespace velko::sync {
namespace {

using Strings = std::vector<std::string>;

constexpr int kNoLock = -1;

// Records the store's cache and push requests the engine makes.
class CPushAgent : public testing::CProjectAgent {
public:
    void RequestCacheFile(const SCacheRequest& request) override {
        std::lock_guard<std::mutex> g(m_Lock);
        m_Caches.push_back(request.m_RequestId);
    }
    void RequestPushFile(const SPushRequest& request) override {
        std::lock_guard<std::mutex> g(m_Lock);
        m_Pushes.push_back(request.m_RequestId);
    }
    size_t Count(bool pushes, long long id) {
        std::lock_guard<std::mutex> g(m_Lock);
        const auto& list = pushes ? m_Pushes : m_Caches;
        return size_t(std::count(list.begin(), list.end(), id));
    }

private:
    std::mutex m_Lock;
    std::vector<long long> m_Caches;  // guarded by m_Lock
    std::vector<long long> m_Pushes;  // guarded by m_Lock
};

class HeldLockRequestsTest : public ::testing::Test, public testing::CEngineFixture {
protected:
    void SetUp() override {
        m_Core->Initialize(nullptr, &m_Push, &m_Push, testing::MakeConfig(m_Folder.MakeFolder("config")));
        Settle();
        ASSERT_EQ(Status(), CUpdateEngine::ENGINE_STARTED);
        m_Root = m_Folder.MakeFolder("root");
        OnEngine([this] {
            OfferCommandKinds();
            m_RootId = testing::AddRoot(Engine(), m_Root);
            m_ProjectId = testing::AddProject(Engine(), m_RootId, "P", "srv-P")->id();
        });
        ASSERT_TRUE(WaitFor([this] {
            return Read<bool>([&] { return bool(Engine().ProjectFolders().ProjectFolder(m_RootId)); });
        }));
        m_Folder.MakeFolder("root/P");
        m_Core->SetConnected(true);
        Settle();
    }
    void TearDown() override { m_Core->Halt(); }

    // A new file (no server id yet) whose push is under way: cached, and the push asked for.
    long long AddPushedFile(const std::string& name) {
        velko::testing::WriteFile(m_Root + "/P/" + name, "content");
        const long long id = Read<long long>([&] {
            CSyncItemPtr item = testing::NewItem(m_ProjectId, ITEM_TYPE_FILE, name, PERM_CREATE);
            item->set_mtime(1000);
            item->set_size(7);
            item->set_status(AgentDirty);
            item->set_flags(FLAG_NOTIFY_DIRTY);
            Engine().ItemsDb().Create(item.Get(), NO_SYNC_OPERATION);
            return item->id();
        });
        EXPECT_TRUE(WaitFor([&] { return m_Push.Count(false, id) == 1; })) << m_Log.All();
        m_Core->OnUploadRequestFinished(id, os::kSuccess,
                                        {{"cached-path", m_Folder.Path() + "/cache-" + name},
                                         {"mtime", "1000"},
                                         {"size", "7"},
                                         {"md5", "m-" + name},
                                         {"entropy", ""}});
        EXPECT_TRUE(WaitFor([&] { return m_Push.Count(true, id) == 1; })) << m_Log.All();
        return id;
    }
    // The engine's answers to the service since the case began: "ok" or the error code.
    Strings Answers() {
        Strings out;
        const Strings calls = m_Push.Calls();
        for (size_t i = m_CallsBefore; i < calls.size(); ++i) {
            const std::string& call = calls[i];
            if (call.rfind("SendClientMessage(32,", 0) == 0) out.push_back("ok");
            else if (call.rfind("SendClientMessage(4,", 0) == 0)
                out.push_back(call.substr(call.rfind(',') + 1, call.size() - call.rfind(',') - 2));
        }
        return out;
    }
    // The file's lock row status, kNoLock without a lock.
    int LockStatus(long long id) {
        return Read<int>([&] {
            CSyncItemPtr item = Engine().ItemsDb().Load(id);
            if (!item || !item->has_lock_id()) return kNoLock;
            return int(CFileLock(Engine().ItemsDb().Connection(), id).status());
        });
    }
    size_t LockCalls() {
        size_t n = 0;
        for (const std::string& call : m_Push.Calls()) n += call.rfind("RequestLockFile(LOCK_REQ_LOCK_FILE,", 0) == 0;
        return n;
    }

    CPushAgent m_Push;
    std::string m_Root;
    int64_t m_RootId = 0;
    long long m_ProjectId = 0;
    size_t m_CallsBefore = 0;
};

enum EStep { LOCK, UNLOCK, PUSH_ANSWERED, PUSH_FAILED, WAIT_59_S, WAIT_2_S };

TEST_F(HeldLockRequestsTest, ARequestThatOvertakesThePushsAnswerIsHandledOnceTheAnswerIsTaken) {
    struct SStep {
        EStep step;
        Strings answers;  // every answer of the case once the step is done
    };
    struct SCase {
        const char* what;
        std::vector<SStep> steps;
        int lock;             // the lock row's status in the end
        size_t appliedLocks;  // local locks the traits were asked for
    } cases[] = {
        {"a lock announced before the push's answer is applied after it",
         {{LOCK, {}}, {PUSH_ANSWERED, {"ok"}}}, FILE_LOCK_LOCKED, 1},
        {"a release follows its lock, never overtakes it",
         {{LOCK, {}}, {UNLOCK, {}}, {PUSH_ANSWERED, {"ok", "ok"}}}, kNoLock, 0},
        {"a push that fails leaves the file unknown",
         {{LOCK, {}}, {PUSH_FAILED, {"FILE_NOT_FOUND"}}}, kNoLock, 0},
        {"a push answered never holds the lock 60 s at most",
         {{LOCK, {}}, {WAIT_59_S, {}}, {WAIT_2_S, {"FILE_NOT_FOUND"}}, {PUSH_ANSWERED, {"FILE_NOT_FOUND"}}}, kNoLock,
         0},
    };
    int n = 0;
    uint32_t msgId = 700;
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.what);
        const long long id = AddPushedFile("new" + std::to_string(++n) + ".txt");
        const std::string fileId = "f" + std::to_string(id);
        const size_t locksBefore = LockCalls();
        m_CallsBefore = m_Push.Calls().size();
        for (const SStep& s : c.steps) {
            switch (s.step) {
                case LOCK:
                    // Lock ids are unique among the rows: one per case.
                    m_Core->ProcessLockFile(++msgId, {{"projectid", "srv-P"}, {"fileid", fileId}, {"lockid", std::to_string(100 + n)},
                                                      {"user", "bob@x"}, {"userid", "7"}});
                    break;
                case UNLOCK: m_Core->ProcessUnlockFile(++msgId, {{"projectid", "srv-P"}, {"fileid", fileId}}); break;
                case PUSH_ANSWERED:
                    m_Core->OnUploadRequestFinished(id, os::kSuccess, {{"fileid", fileId}, {"lut", "77"}});
                    break;
                case PUSH_FAILED:
                    m_Core->OnUploadRequestFinished(id, os::kFailure, {{"error", "FAILURE"}});
                    break;
                case WAIT_59_S: Advance(59); break;
                case WAIT_2_S: Advance(2); break;
            }
            Settle();
            if (s.answers.empty()) EXPECT_EQ(Answers(), s.answers);
            else EXPECT_TRUE(WaitFor([&] { return Answers() == s.answers; })) << ::testing::PrintToString(Answers());
        }
        // Whatever the lock command makes of the row, and the holding command gone.
        EXPECT_TRUE(WaitFor([&] { return LockStatus(id) == c.lock; })) << LockStatus(id);
        EXPECT_TRUE(WaitFor([&] { return LockCalls() - locksBefore == c.appliedLocks; }));
        EXPECT_TRUE(WaitFor([&] {
            return Read<bool>([&] {
                bool none = true;
                auto op = [&](CCommand* command) { return none = command->Kind() != CHeldLockRequests::KIND; };
                Engine().UpdateScheduler().Traverse(op);
                return none;
            });
        }));
    }
}

TEST_F(HeldLockRequestsTest, HeldRequestsAreDroppedWithTheirConnectionAndAnsweredUnavailableAtARestart) {
    const auto held = [&] {
        return Read<size_t>([&] {
            size_t n = 0;
            auto op = [&](CCommand* command) {
                if (command->Kind() == CHeldLockRequests::KIND) n += static_cast<CHeldLockRequests*>(command)->HeldCount();
                return true;
            };
            Engine().UpdateScheduler().Traverse(op);
            return n;
        });
    };
    const StringMap lock = {{"projectid", "srv-P"}, {"lockid", "120"}, {"user", "bob@x"}, {"userid", "7"}};
    long long id = AddPushedFile("cut.txt");
    m_CallsBefore = m_Push.Calls().size();
    StringMap params = lock;
    params["fileid"] = "f" + std::to_string(id);
    m_Core->ProcessLockFile(1, params);
    Settle();
    ASSERT_EQ(held(), 1u);
    // The answer could only go out on the connection that is gone.
    m_Core->SetConnected(false);
    Settle();
    EXPECT_EQ(held(), 0u);
    EXPECT_EQ(Answers(), Strings{});

    m_Core->SetConnected(true);
    Settle();
    id = AddPushedFile("restarted.txt");
    params["fileid"] = "f" + std::to_string(id);
    m_Core->ProcessLockFile(2, params);
    Settle();
    ASSERT_EQ(held(), 1u);
    OnEngine([&] { Engine().RestartEngine(); });
    Settle();
    EXPECT_EQ(Answers(), Strings{"RESOURCE_UNAVAILABLE"});
}

TEST_F(HeldLockRequestsTest, AnUnknownFileIsAnsweredAtOnceWhenNoPushOfANewFileWaits) {
    // A new file only being copied for its upload: the service cannot have named it yet.
    velko::testing::WriteFile(m_Root + "/P/copying.txt", "content");
    const long long id = Read<long long>([&] {
        CSyncItemPtr item = testing::NewItem(m_ProjectId, ITEM_TYPE_FILE, "copying.txt", PERM_CREATE);
        item->set_mtime(1000);
        item->set_size(7);
        item->set_status(AgentDirty);
        item->set_flags(FLAG_NOTIFY_DIRTY);
        Engine().ItemsDb().Create(item.Get(), NO_SYNC_OPERATION);
        return item->id();
    });
    ASSERT_TRUE(WaitFor([&] { return m_Push.Count(false, id) == 1; }));
    m_CallsBefore = m_Push.Calls().size();
    m_Core->ProcessLockFile(1, {{"projectid", "srv-P"}, {"fileid", "f-unknown"}, {"lockid", "77"}, {"user", "bob@x"},
                                {"userid", "7"}});
    m_Core->ProcessUnlockFile(2, {{"projectid", "srv-P"}, {"fileid", "f-unknown"}});
    Settle();
    EXPECT_EQ(Answers(), (Strings{"FILE_NOT_FOUND", "FILE_NOT_FOUND"}));
    // And a known file's lock is not held behind a push of another file.
    const long long pushed = AddPushedFile("pushed.txt");
    OnEngine([&] {
        CSyncItemPtr item = Engine().ItemsDb().Load(id);
        item->set_srv_file_id("f-known");
        item->set_srv_lut("1");
        Engine().ItemsDb().Update(item.Get(), NO_SYNC_OPERATION);
    });
    m_CallsBefore = m_Push.Calls().size();
    m_Core->ProcessLockFile(3, {{"projectid", "srv-P"}, {"fileid", "f-known"}, {"lockid", "78"}, {"user", "bob@x"},
                                {"userid", "7"}});
    Settle();
    EXPECT_EQ(Answers(), Strings{"ok"});
    EXPECT_NE(LockStatus(id), kNoLock);
    EXPECT_EQ(LockStatus(pushed), kNoLock);
}

}  // namespace
}  // namespace velko::sync
