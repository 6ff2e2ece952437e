// Agent item commands on a started engine with the virtual clock and an agent side that records
// the requests and never answers by itself: the test hands the answers in. The waiting for an
// answer and its deadline, a second command of the same item, the limit of unanswered requests
// and the order in which parked commands start, postponements, late answers and the log lines.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>

#include "Agent/sync/engine/UpdateScheduler.h"
#include "Agent/sync/engine/testing/AgentCommandKinds.h"
#include "Agent/sync/engine/testing/EngineTestSupport.h"

namespace velko::sync {
namespace {

using testing::CTestItemCommand;
using testing::ItemCommandJournal;
using Strings = std::vector<std::string>;

// Refuses to take messages while told to (the connection answers message id 0).
class CRefusingAgent : public testing::CRecordingAgent {
public:
    uint32_t SendRequest(uint16_t type, const void* body, uint32_t length, int flags) override {
        // Decided before the request is seen: a test may stop refusing once it saw it.
        const bool refuse = m_Refuse;
        const uint32_t id = CRecordingAgent::SendRequest(type, body, length, flags);
        if (refuse) ++m_Refused;
        return refuse ? 0 : id;
    }
    std::atomic<bool> m_Refuse{false};
    std::atomic<size_t> m_Refused{0};  // requests seen and refused
};

class AgentItemCommandTest : public ::testing::Test, public testing::CEngineFixture {
protected:
    void SetUp() override {
        ItemCommandJournal().clear();
        m_Core->Initialize(nullptr, &m_Refusing, &m_Refusing, testing::MakeConfig(m_Folder.Path()));
        Settle();
        ASSERT_EQ(Status(), CUpdateEngine::ENGINE_STARTED);
        m_Core->SetConnected(true);
        Settle();
    }
    void TearDown() override { m_Core->Halt(); }

    CUpdateScheduler& Scheduler() { return Engine().UpdateScheduler(); }
    long long AddItem(const std::string& name) {
        return Read<long long>([&] {
            CSyncItemPtr item(new CSyncItem(ITEM_TYPE_FILE, name));
            item->set_parent_id(0);
            item->set_mtime(10);
            item->set_size(100);
            item->set_status(AgentDirty);
            item->set_flags(0);
            // Allowed: a new file where creating is refused is a permission violation, which the
            // error report of every connect would look up in a project these rows lack.
            item->set_permissions(PERM_OWNER);
            Engine().ItemsDb().Create(item.Get(), NO_SYNC_OPERATION);
            return item->id();
        });
    }
    CTestItemCommand* Adopt(CTestItemCommand* command) {
        OnEngine([&] { Scheduler().Process(command, false); });
        return command;
    }
    void ProcessItem(long long id) {
        OnEngine([&] {
            CSyncItemPtr item = Engine().ItemsDb().Load(id);
            if (item) Scheduler().Process(item.Get());
        });
    }
    // The item's test command (null when it is gone) and its state.
    CCommand* Command(long long id) {
        return Read<CCommand*>([&] { return Scheduler().FindCommand(id, CTestItemCommand::KIND); });
    }
    double Delay(long long id) {
        return Read<double>([&] {
            CCommand* c = Scheduler().FindCommand(id, CTestItemCommand::KIND);
            return !c ? -100.0 : c->m_NextFireTime < 0 ? c->m_NextFireTime : c->m_NextFireTime - m_Clock.Now();
        });
    }
    uint32_t MsgId(long long id) {
        return Read<uint32_t>([&] {
            CCommand* c = Scheduler().FindCommand(id, CTestItemCommand::KIND);
            return c ? c->ResponseMsgId() : 0u;
        });
    }
    Strings Journal(long long id) {
        return Read<Strings>([&] { return ItemCommandJournal()[id]; });
    }
    // The items whose test requests went out, in order.
    Strings Requests() {
        Strings out;
        for (auto& sent : m_Refusing.Sent())
            if (sent.params.count("fileid")) out.push_back(sent.params["fileid"]);
        return out;
    }
    size_t RequestsOf(long long id) {
        const Strings all = Requests();
        return size_t(std::count(all.begin(), all.end(), std::to_string(id)));
    }
    // The unanswered count and the requests the connection took, in one step of the engine thread.
    std::pair<int, size_t> PendingAndSent() {
        return Read<std::pair<int, size_t>>([&] {
            return std::make_pair(int(Engine().NumPendingRequests()), m_Refusing.Sent().size() - m_Refusing.m_Refused);
        });
    }
    void Answer(uint16_t type, uint32_t msgId, const std::string& body) {
        m_Core->HandleResponseMessage(type, msgId, body.data(), uint32_t(body.size()));
        Settle();
    }

    CRefusingAgent m_Refusing;
};

TEST_F(AgentItemCommandTest, AWaitingCommandWokenEarlyLooksAgainEveryHalfSecondAndSendsOnceUntilItsDeadline) {
    const long long id = AddItem("a.txt");
    Adopt(new CTestItemCommand(id));
    ASSERT_TRUE(WaitFor([&] { return Requests().size() == 1; }));
    ASSERT_EQ(Requests(), Strings{std::to_string(id)});
    for (int i = 0; i < 6; ++i) {
        // Its item processed again: due now, but it only looks.
        ProcessItem(id);
        EXPECT_TRUE(WaitFor([&] { return Delay(id) == 0.5; })) << i;
        Advance(0.5, 0.5);
    }
    EXPECT_EQ(Requests().size(), 1u);
    // The deadline counts from the send; it passes while the command keeps looking.
    Advance(420 - 3.5, 60);
    EXPECT_NE(Command(id), nullptr);
    Advance(0.5, 0.5);
    EXPECT_TRUE(WaitFor([&] { return Command(id) == nullptr; }));
    EXPECT_EQ(m_Log.Count("Sync TestItemCommand item ID " + std::to_string(id) + " timeout: msg ID ", 4), 1u);
    EXPECT_EQ(Requests().size(), 1u);
}

TEST_F(AgentItemCommandTest, AnAnswerAfterTheDeadlineAnAbortOrADisconnectFindsNoCommandAndIsOnlyLogged) {
    enum EEnd { kTimeout, kAbort, kDisconnect };
    struct SCase {
        const char* what;
        EEnd end;
        bool held;  // the command is still there after the end
    } cases[] = {{"time-out", kTimeout, false}, {"abort of a gone item", kAbort, false}, {"disconnect", kDisconnect, true}};
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.what);
        const long long id = AddItem(std::string("late-") + c.what);
        Adopt(new CTestItemCommand(id));
        ASSERT_TRUE(WaitFor([&] { return MsgId(id) != 0; }));
        const uint32_t msgId = MsgId(id);
        switch (c.end) {
            case kTimeout:
                Advance(CCommand::RESPONSE_TIMEOUT, 60);
                break;
            case kAbort:
                OnEngine([&] {
                    CSyncItemPtr item = Engine().ItemsDb().Load(id);
                    Engine().ItemsDb().Delete(item.Get(), NO_SYNC_OPERATION);
                    CCommand* command = Scheduler().FindCommand(id, CTestItemCommand::KIND);
                    CCommandContext context(&Engine(), command);
                    command->Abort(context);
                    Scheduler().PostprocessCommand(nullptr, command, m_Clock.Now());
                });
                break;
            case kDisconnect:
                m_Core->SetConnected(false);
                Settle();
                break;
        }
        EXPECT_TRUE(WaitFor([&] { return (Command(id) != nullptr) == c.held; }));
        m_Log.Clear();
        Answer(5, msgId, "fileid:9");
        EXPECT_EQ(m_Log.Count("Update command not found for msg ID " + std::to_string(msgId), 4), 1u);
        EXPECT_EQ(Journal(id), Strings{"send"});
        if (c.end == kDisconnect) {
            m_Core->SetConnected(true);
            Settle();
        }
    }
}

TEST_F(AgentItemCommandTest, TheSecondCommandOfAnItemWaitsInTenSecondStepsUntilTheFirstHasItsAnswer) {
    const long long id = AddItem("two.txt");
    CTestItemCommand* first = Adopt(new CTestItemCommand(id));
    ASSERT_TRUE(WaitFor([&] { return Requests().size() == 1; }));
    CTestItemCommand* second = Adopt(new CTestItemCommand(id));
    EXPECT_TRUE(WaitFor([&] { return Read<double>([&] { return second->m_NextFireTime - m_Clock.Now(); }) == 10.0; }));
    const std::string waits =
        "Sync TestItemCommand item ID " + std::to_string(id) + " postponed: wait response of other command";
    Advance(10, 5);
    EXPECT_TRUE(WaitFor([&] { return m_Log.Count(waits, 4) == 2; }));
    EXPECT_EQ(Requests().size(), 1u);
    Answer(5, Read<uint32_t>([&] { return first->ResponseMsgId(); }), "fileid:9");
    EXPECT_EQ(Journal(id), (Strings{"send", "commit fileid:9"}));
    // The second looks again at its next step and sends.
    Advance(10, 5);
    EXPECT_TRUE(WaitFor([&] { return Requests().size() == 2; }));
}

TEST_F(AgentItemCommandTest, WithSevenRequestsUnansweredCommandsParkAndStartInTheOrderTheyCame) {
    ASSERT_NO_FATAL_FAILURE(AnswerProjectListRequest(&m_Refusing));
    // The connect sent the error report and the sync state (2 unanswered); five more make 7.
    OnEngine([&] {
        for (int i = 0; i < 5; ++i) Engine().SendSyncEnabled(true);
    });
    ASSERT_EQ(Read<int>([&] { return Engine().NumPendingRequests(); }), 7);
    Strings items;
    for (int i = 0; i < 4; ++i) {
        const long long id = AddItem("wait" + std::to_string(i) + ".txt");
        items.push_back(std::to_string(id));
        Adopt(new CTestItemCommand(id));
        EXPECT_TRUE(WaitFor([&] { return Delay(id) == CCommand::INFINIT_DELAY; }));
    }
    EXPECT_TRUE(Requests().empty());
    // Each answer to a report frees one place: the oldest parked item takes it.
    for (size_t answered = 1; answered <= items.size(); ++answered) {
        Answer(5, uint32_t(answered), "");
        EXPECT_TRUE(WaitFor([&] { return Requests().size() == answered; }));
        EXPECT_EQ(Requests(), Strings(items.begin(), items.begin() + answered));
        EXPECT_EQ(Read<int>([&] { return Engine().NumPendingRequests(); }), 7);
    }
}

TEST_F(AgentItemCommandTest, APostponementHoldsWhenTheItemIsProcessedAgainAndEndsWithItsTimeOrAReconnect) {
    enum ELift { kReconnect, kTime };
    struct SCase {
        const char* what;
        bool refuse;  // the connection takes no message: the deadline postpones
        double postponed;
        ELift lift;
    } cases[] = {
        {"try later, lifted by a reconnect", false, 60, kReconnect},
        {"message not taken, sent again after the deadline", true, 420, kTime},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.what);
        const long long id = AddItem(std::string("post-") + c.what);
        m_Refusing.m_Refuse = c.refuse;
        // The engine's own requests (the connect's project list, update-info requests) leave from
        // its timers, also between these two looks: each look takes the count and the requests
        // sent so far in one step of the engine thread.
        const std::pair<int, size_t> before = PendingAndSent();
        Adopt(new CTestItemCommand(id));
        ASSERT_TRUE(WaitFor([&] { return RequestsOf(id) == 1; }));
        m_Refusing.m_Refuse = false;
        // One more unanswered per send the connection took: a refused one is never answered.
        const std::pair<int, size_t> after = PendingAndSent();
        EXPECT_EQ(after.first - before.first, int(after.second - before.second));
        if (!c.refuse) Answer(7, MsgId(id), "TRY_LATER;busy");
        EXPECT_DOUBLE_EQ(Delay(id), c.postponed);
        for (int i = 0; i < 3; ++i) {
            ProcessItem(id);
            EXPECT_TRUE(WaitFor([&] { return Delay(id) > 0; })) << i;
            Advance(1);
        }
        EXPECT_DOUBLE_EQ(Delay(id), c.postponed - 3);
        EXPECT_EQ(RequestsOf(id), 1u);
        if (c.lift == kReconnect) {
            m_Core->SetConnected(false);
            Settle();
            m_Core->SetConnected(true);
            Settle();
        } else {
            Advance(c.postponed - 3, 60);
        }
        EXPECT_TRUE(WaitFor([&] { return RequestsOf(id) == 2; }));
    }
}

TEST_F(AgentItemCommandTest, RequestsAndAnswersReachTheLogWithoutPasswordsOrFileKeys) {
    struct SCase {
        const char* what;
        uint16_t type;
        const char* name;
        std::map<std::string, std::string> params;
        std::string present;  // in the send line
    } cases[] = {
        {"create project: no password at all", 164, "cl_sync_create_project", {{"name", "P"}, {"password", "pw-secret"}},
         R"("name":"P")"},
        {"another request: masked", 161, "cl_sync_create_folder", {{"name", "F"}, {"password", "pw-secret"}},
         R"("password":"***")"},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.what);
        const long long id = AddItem(std::string("log-") + std::to_string(c.type));
        auto* command = new CTestItemCommand(id, c.params);
        command->m_Type = c.type;
        command->m_Name = c.name;
        m_Log.Clear();
        Adopt(command);
        const std::string sent = std::string("Sync send request: ") + c.name + " ID " + std::to_string(id);
        ASSERT_TRUE(WaitFor([&] { return m_Log.Count(sent, 3) == 1; })) << m_Log.All();
        const std::string line = m_Log.Find(sent);
        ASSERT_FALSE(line.empty()) << m_Log.All();
        EXPECT_NE(line.find(c.present), std::string::npos) << line;
        EXPECT_EQ(m_Log.All().find("pw-secret"), std::string::npos) << m_Log.All();
        EXPECT_EQ(c.type == 164, line.find("password") == std::string::npos) << line;
        // The push's commit answer carries the file's key.
        Answer(5, MsgId(id), "fileid:9,filekey:k-secret,lut:3");
        EXPECT_EQ(m_Log.Count("Sync commit response for TestItemCommand item ID " + std::to_string(id) +
                                  " retry 0: fileid:9,filekey:***,lut:3",
                              3),
                  1u)
            << m_Log.All();
        EXPECT_EQ(m_Log.All().find("k-secret"), std::string::npos);
    }
}

}  // namespace
}  // namespace velko::sync
