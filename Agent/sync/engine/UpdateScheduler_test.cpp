// The scheduler on a started engine with the virtual clock: commands of test kinds (two of the
// registered kinds get test predicates, one kind is handed over directly), the bracket around
// every call, the tick, retries, the request throttle, the active slots, answers and transfer
// results; and the timer heap against a sorted model.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <list>
#include <random>
#include <set>
#include <stdexcept>

#include "Agent/sync/commands/ResetUpdateCommand.h"
#include "Agent/sync/commands/FileListCommand.h"
#include "Agent/sync/engine/CommandFactory.h"
#include "Agent/sync/engine/UpdateEngine.h"
#include "Agent/sync/engine/UpdateScheduler.h"
#include "Agent/sync/engine/SyncRequestParams.h"
#include "Agent/sync/engine/testing/EngineTestSupport.h"
#include "Agent/sync/engine/testing/ProjectTestSupport.h"

namespace velko::sync {
namespace {

using testing::CEngineFixture;
using Strings = std::vector<std::string>;

constexpr char DIRECT_KIND[] = "TestDirect";

// What the test commands and predicates saw; engine thread only (tests read it through the
// engine's call queue).
struct SWorld {
    Strings events;
    std::set<std::pair<const char*, long long>> need;
    std::map<long long, int> evaluations;  // predicate rounds per item
    int destroyed = 0;
};
SWorld& World() {
    static SWorld world;
    return world;
}

class CTestCommand : public CCommand {
public:
    using Hook = std::function<void(CTestCommand&, CCommandContext&)>;

    CTestCommand(const char* kind, int64_t itemId) : CCommand(itemId), m_Kind(kind) {}
    ~CTestCommand() override { ++World().destroyed; }

    const char* Kind() const override { return m_Kind; }
    void RequestProcessing(CCommandContext& context) override {
        Log("Request");
        if (m_OnRequest) m_OnRequest(*this, context);
        else CCommand::RequestProcessing(context);
    }
    void Execute(CCommandContext& context) override {
        Log("Execute");
        if (m_OnExecute) m_OnExecute(*this, context);
        else Scheduler(context).SetFinished(this);
    }
    void Abort(CCommandContext& context) override {
        Log("Abort");
        Scheduler(context).SetFinished(this);
    }
    uint32_t ResponseMsgId() const override { return m_MsgId; }
    void ProcessCommitResponse(uint32_t, CCommandContext& context, const std::string& body) override {
        Log("Commit(" + body + ")");
        Scheduler(context).SetFinished(this);
    }
    void ProcessErrorResponse(CCommandContext& context, const std::string& body) override {
        Log("Error(" + body + ")");
        Scheduler(context).SetFinished(this);
    }
    bool ProcessFileResponse(CCommandContext& context, EFileResponseType type, os::EStatusCode status,
                             const TParameterMap& params) override {
        std::string text;
        for (auto& [k, v] : params) text += k + "=" + v + ";";
        Log(std::string("File(") + EnumString(type) + "," + os::EnumString(status) + "," + text + ")");
        if (m_TakeFile) Scheduler(context).SetFinished(this);
        return m_TakeFile;
    }
    void NotifyConnected(CCommandContext&) override { Log("Connected"); }
    void CommitUpdate(CCommandContext& context) override {
        CSyncItem* item = context.ItemLoaded() ? context.SafeItem() : nullptr;
        Log("CommitUpdate(" + (item ? std::to_string(item->id()) : std::string("-")) + ")");
        if (m_FinishOnCommit) Scheduler(context).SetFinished(this);
    }
    void NotifyDisconnected(CCommandContext&) override { Log("Disconnected"); }

    static CUpdateScheduler& Scheduler(CCommandContext& context) { return context.m_UpdateEngine->UpdateScheduler(); }
    void Log(const std::string& what) {
        World().events.push_back(std::string(m_Kind) + "#" + std::to_string(m_ItemId) + "." + what);
    }

    const char* m_Kind;
    Hook m_OnRequest;
    Hook m_OnExecute;
    uint32_t m_MsgId = 0;
    bool m_TakeFile = false;
    bool m_FinishOnCommit = false;
};

// Hooks given to the commands the registered test kinds create.
std::map<const char*, CTestCommand::Hook>& CreatedExecuteHooks() {
    static std::map<const char*, CTestCommand::Hook> hooks;
    return hooks;
}

template <const char* Kind>
bool Needs(CCommandContext& context) {
    if (Kind == DELETE_FILE_REQUEST) ++World().evaluations[context.m_ItemId];
    return World().need.count({Kind, context.m_ItemId}) != 0;
}
template <const char* Kind>
CCommand* Create(CCommandContext& context) {
    auto* command = new CTestCommand(Kind, context.m_ItemId);
    auto hook = CreatedExecuteHooks().find(Kind);
    if (hook != CreatedExecuteHooks().end()) command->m_OnExecute = hook->second;
    return command;
}

class UpdateSchedulerTest : public ::testing::Test, public CEngineFixture {
protected:
    void SetUp() override {
        World() = SWorld();
        CreatedExecuteHooks().clear();
        // After the engine's scheduler registered the kinds: two of them get test predicates.
        CCommandFactory::Register(DELETE_FILE_REQUEST, Needs<DELETE_FILE_REQUEST>, Create<DELETE_FILE_REQUEST>);
        CCommandFactory::Register(UPLOAD_FILE_COMMAND, Needs<UPLOAD_FILE_COMMAND>, Create<UPLOAD_FILE_COMMAND>);
        Start();
        ASSERT_EQ(Status(), CUpdateEngine::ENGINE_STARTED);
    }
    void TearDown() override {
        m_Core->Halt();
        CCommandFactory::Register(DELETE_FILE_REQUEST, nullptr, nullptr);
        CCommandFactory::Register(UPLOAD_FILE_COMMAND, nullptr, nullptr);
    }

    CUpdateScheduler& Scheduler() { return Engine().UpdateScheduler(); }
    Strings Events() {
        return Read<Strings>([] { return World().events; });
    }
    void ClearEvents() {
        OnEngine([] { World().events.clear(); });
    }
    // A file item below no folder, in sync; returns its id.
    long long AddItem(const std::string& name, ESyncItemStatus status = InSync) {
        return Read<long long>([&] {
            CSyncItemPtr item(new CSyncItem(ITEM_TYPE_FILE, name));
            item->set_parent_id(0);
            item->set_mtime(10);
            item->set_size(100);
            item->set_status(status);
            item->set_flags(0);
            item->set_permissions(PERM_UPDATE);
            Engine().ItemsDb().Create(item.Get(), NO_SYNC_OPERATION);
            return item->id();
        });
    }
    void ProcessItem(long long id) {
        OnEngine([&] {
            CSyncItemPtr item = Engine().ItemsDb().Load(id);
            Scheduler().Process(item.Get());
        });
    }
    CTestCommand* Adopt(CTestCommand* command, bool unique = false) {
        OnEngine([&] { Scheduler().Process(command, unique); });
        return command;
    }
    double FireTime(const char* kind, long long id) {
        return Read<double>([&] {
            CCommand* c = Scheduler().FindCommand(id, kind);
            return c ? c->m_NextFireTime : -100.0;
        });
    }
    double Now() { return m_Clock.Now(); }
    // On the engine thread: a command of the direct kind that waits for `waitFor` (read at each
    // request) with no fire time.
    CTestCommand* Make(long long id, const uint32_t& waitFor) {
        auto* command = new CTestCommand(DIRECT_KIND, id);
        command->m_MsgId = waitFor;
        command->m_OnRequest = [&waitFor](CTestCommand& cmd, CCommandContext& ctx) {
            cmd.m_MsgId = waitFor;
            cmd.Scheduler(ctx).SetInfiniteDelay(&cmd);
        };
        Scheduler().Process(command, false);
        return command;
    }
};

// --- the heap ---

struct SHeapCommand : CCommand {
    const char* Kind() const override { return "Heap"; }
    void Execute(CCommandContext&) override {}
    void Abort(CCommandContext&) override {}
};

TEST(UpdateSchedulerQueue, EqualFireTimesKeepTheHigherCommandOnTopAndARetimeToTheParentsTimeStaysBelow) {
    CUpdateScheduler::TimerQueue queue;
    SHeapCommand a, b, c;
    a.m_NextFireTime = b.m_NextFireTime = 5;
    queue.Push(&a);
    queue.Push(&b);
    EXPECT_EQ(queue.Top(), &a);
    EXPECT_EQ(b.m_HeapIndex, 2u);
    // b moves to its parent's time: it stays below.
    b.m_NextFireTime = 5;
    queue.Adjust(&b);
    EXPECT_EQ(queue.Top(), &a);
    // Earlier than the parent: it rises (a re-time never sinks a command that became earlier).
    b.m_NextFireTime = 4;
    queue.Adjust(&b);
    EXPECT_EQ(queue.Top(), &b);
    // Of two children the right one is taken only when strictly earlier.
    c.m_NextFireTime = 5;
    queue.Push(&c);
    queue.Remove(&b);
    EXPECT_EQ(queue.Top(), &a);
    EXPECT_EQ(b.m_HeapIndex, 0u);
}

TEST(UpdateSchedulerQueue, HundredThousandRandomSchedulesRetimesAndRemovalsMatchASortedModel) {
    CUpdateScheduler::TimerQueue queue;
    std::vector<std::unique_ptr<SHeapCommand>> commands(500);
    for (auto& c : commands) c = std::make_unique<SHeapCommand>();
    std::multiset<double> model;
    std::mt19937 random(20261214);
    auto check = [&](int step) {
        ASSERT_EQ(queue.Size(), model.size()) << step;
        if (model.empty()) return;
        ASSERT_EQ(queue.Top()->m_NextFireTime, *model.begin()) << step;
    };
    for (int step = 0; step < 100000; ++step) {
        SHeapCommand* c = commands[random() % commands.size()].get();
        // Few distinct times, so equal fire times are common.
        const double time = double(random() % 64);
        switch (random() % 3) {
            case 0:  // schedule or re-time
            case 1:
                if (c->m_HeapIndex != 0) model.erase(model.find(c->m_NextFireTime));
                c->m_NextFireTime = time;
                queue.Adjust(c);
                model.insert(time);
                break;
            case 2:  // remove (a sentinel time)
                if (c->m_HeapIndex != 0) model.erase(model.find(c->m_NextFireTime));
                queue.Remove(c);
                c->m_NextFireTime = CCommand::FINISHED;
                break;
        }
        check(step);
        if (::testing::Test::HasFatalFailure()) return;
    }
    // Every slot is where its command says, the heap rule holds, and draining is sorted.
    for (size_t i = 1; i <= queue.Size(); ++i) {
        ASSERT_EQ(queue.At(i)->m_HeapIndex, i);
        if (i > 1) {
            ASSERT_LE(queue.At(i / 2)->m_NextFireTime, queue.At(i)->m_NextFireTime);
        }
    }
    double last = -1;
    while (!queue.Empty()) {
        CCommand* top = queue.Pop();
        ASSERT_GE(top->m_NextFireTime, last);
        last = top->m_NextFireTime;
        model.erase(model.find(last));
    }
    EXPECT_TRUE(model.empty());
}

// --- ids ---

TEST_F(UpdateSchedulerTest, ItemlessIdsCountDownFromMinusThousandCycleAfterMinus1999AndSkipIdsInUse) {
    // A command that waits for ever keeps its id in use.
    auto waiting = [](CTestCommand& c, CCommandContext& context) { c.Scheduler(context).SetInfiniteDelay(&c); };
    auto park = [&](int64_t id) {
        auto* c = new CTestCommand(DIRECT_KIND, id);
        c->m_OnRequest = waiting;
        return Adopt(c);
    };
    EXPECT_EQ(park(0)->m_ItemId, -1000);
    EXPECT_EQ(park(0)->m_ItemId, -1001);
    park(-1002);  // taken by hand: skipped
    EXPECT_EQ(park(0)->m_ItemId, -1003);
    OnEngine([&] {
        for (int i = 0; i < 995; ++i) Scheduler().GetNextCommandId();  // -1004 … -1998
    });
    EXPECT_EQ(Read<int64_t>([&] { return Scheduler().GetNextCommandId(); }), -1999);
    // Round again: -1000 … -1003 are in use.
    EXPECT_EQ(Read<int64_t>([&] { return Scheduler().GetNextCommandId(); }), -1004);

    // With every id in use the adoption fails and the command is destroyed.
    OnEngine([&] {
        for (int i = 0; i < 1000; ++i) {
            auto* c = new CTestCommand(DIRECT_KIND, 0);
            c->m_OnRequest = waiting;
            try {
                Scheduler().Process(c, false);
            } catch (const std::runtime_error&) {
            }
        }
    });
    const int destroyedBefore = Read<int>([] { return World().destroyed; });
    std::string error;
    OnEngine([&] {
        try {
            Scheduler().Process(new CTestCommand(DIRECT_KIND, 0), false);
        } catch (const std::runtime_error& e) {
            error = e.what();
        }
    });
    EXPECT_EQ(error, "Cannot assing sync command ID");
    EXPECT_EQ(Read<int>([] { return World().destroyed; }), destroyedBefore + 1);
}

// --- adoption ---

TEST_F(UpdateSchedulerTest, TheWalkOverItemlessCommandsSeesOnlyTheirIdsInOrderAmongThousandsOfItemCommands) {
    std::vector<long long> seen;
    OnEngine([&] {
        auto park = [](CTestCommand& cmd, CCommandContext& ctx) { cmd.Scheduler(ctx).SetInfiniteDelay(&cmd); };
        for (long long id : {-2000LL, -1999LL, -1500LL, -1000LL, -999LL, 0LL}) {
            auto* c = new CTestCommand(DIRECT_KIND, id);
            c->m_OnRequest = park;
            Scheduler().Process(c, false);  // 0: the next item-less id, -1001
        }
        for (long long id = 1; id <= 3000; ++id) {
            auto* c = new CTestCommand(DIRECT_KIND, id);
            c->m_OnRequest = park;
            Scheduler().Process(c, false);
        }
        // The walk goes on past a command the call deleted.
        auto op = [&](CCommand* command) {
            seen.push_back(command->m_ItemId);
            if (command->m_ItemId == -1500) {
                Scheduler().SetFinished(command);
                Scheduler().PostprocessCommand(nullptr, command, Now());
            }
            return true;
        };
        Scheduler().TraverseItemLess(op);
        // A false answer ends it.
        auto first = [&](CCommand* command) {
            seen.push_back(command->m_ItemId);
            return false;
        };
        Scheduler().TraverseItemLess(first);
    });
    EXPECT_EQ(seen, (std::vector<long long>{-1999, -1500, -1001, -1000, -1999}));
    EXPECT_EQ(Read<size_t>([&] { return Scheduler().CommandCount(); }), 3005u);
    OnEngine([&] { Scheduler().Clear(); });
}

TEST_F(UpdateSchedulerTest, UniqueAdoptionKeepsTheHeldCommandAndRequestsItAgain) {
    struct SCase {
        bool unique;
        size_t commands;
        int destroyed;
    } cases[] = {{true, 1, 1}, {false, 2, 0}};
    for (const SCase& c : cases) {
        OnEngine([&] {
            Scheduler().Clear();
            World() = SWorld();
        });
        auto wait = [](CTestCommand& cmd, CCommandContext& context) { cmd.Scheduler(context).SetDelay(&cmd, 100); };
        auto* first = new CTestCommand(DIRECT_KIND, -100);
        first->m_OnRequest = wait;
        auto* second = new CTestCommand(DIRECT_KIND, -100);
        second->m_OnRequest = wait;
        Adopt(first, c.unique);
        Adopt(second, c.unique);
        EXPECT_EQ(Read<size_t>([&] { return Scheduler().CommandCount(); }), c.commands) << c.unique;
        EXPECT_EQ(Read<int>([] { return World().destroyed; }), c.destroyed) << c.unique;
        EXPECT_EQ(Events(), (Strings{"TestDirect#-100.Request", "TestDirect#-100.Request"})) << c.unique;
    }
}

// --- item processing ---

TEST_F(UpdateSchedulerTest, TwoNeededKindsAreCreatedInIndexOrderAndRunAtTheNextTick) {
    const long long id = AddItem("a.txt");
    OnEngine([&] {
        World().need.insert({UPLOAD_FILE_COMMAND, id});
        World().need.insert({DELETE_FILE_REQUEST, id});
    });
    ProcessItem(id);
    const std::string n = std::to_string(id);
    Strings events = Events();
    events.resize(2);
    EXPECT_EQ(events, (Strings{"DeleteFileRequest#" + n + ".Request", "UploadFileCommand#" + n + ".Request"}));
    EXPECT_EQ(m_Log.Count("Create DeleteFileRequest ID " + n, 4), 1u);
    // Due now: the timer fires at its next pass without the clock moving.
    Settle();
    EXPECT_TRUE(WaitFor([&] { return Read<size_t>([&] { return Scheduler().CommandCount(); }) == 0; }));
    EXPECT_EQ(Events(), (Strings{"DeleteFileRequest#" + n + ".Request", "UploadFileCommand#" + n + ".Request",
                                 "DeleteFileRequest#" + n + ".Execute", "UploadFileCommand#" + n + ".Execute"}));
    // A command of a kind still needed is requested again, not doubled.
    OnEngine([&] { CreatedExecuteHooks()[DELETE_FILE_REQUEST] = [](CTestCommand& c, CCommandContext& context) {
                       c.Scheduler(context).SetDelay(&c, 50);
                   }; });
    // Both in one engine call, so the timer cannot run the new commands in between.
    OnEngine([&] {
        CSyncItemPtr item = Engine().ItemsDb().Load(id);
        Scheduler().Process(item.Get());
        Scheduler().Process(item.Get());
        EXPECT_EQ(Scheduler().CommandCount(), 2u);
    });
}

TEST_F(UpdateSchedulerTest, ANoLongerNeededCommandIsAbortedUnlessItHasFinishedThenItIsDeleted) {
    struct SCase {
        const char* what;
        bool finishedBeforehand;
        Strings events;
    } cases[] = {
        {"running", false, {"DeleteFileRequest#ID.Abort"}},
        {"finished", true, {}},
    };
    for (const SCase& c : cases) {
        const long long id = AddItem(std::string("b-") + c.what);
        OnEngine([&] {
            World().need.insert({DELETE_FILE_REQUEST, id});
            CreatedExecuteHooks().clear();
        });
        // The command waits for an answer (no time), then the item stops needing it.
        OnEngine([&] {
            CCommandFactory::Register(DELETE_FILE_REQUEST, Needs<DELETE_FILE_REQUEST>, [](CCommandContext& context) {
                auto* command = new CTestCommand(DELETE_FILE_REQUEST, context.m_ItemId);
                command->m_OnRequest = [](CTestCommand& cmd, CCommandContext& ctx) {
                    cmd.Scheduler(ctx).SetInfiniteDelay(&cmd);
                };
                return static_cast<CCommand*>(command);
            });
        });
        ProcessItem(id);
        ASSERT_EQ(FireTime(DELETE_FILE_REQUEST, id), CCommand::INFINIT_DELAY) << c.what;
        if (c.finishedBeforehand) {
            OnEngine([&] { Scheduler().SetFinished(Scheduler().FindCommand(id, DELETE_FILE_REQUEST)); });
        }
        OnEngine([&] {
            World().need.clear();
            World().events.clear();
        });
        m_Log.Clear();
        ProcessItem(id);
        Strings expected;
        for (std::string e : c.events) expected.push_back(e.replace(e.find("ID"), 2, std::to_string(id)));
        EXPECT_EQ(Events(), expected) << c.what;
        EXPECT_EQ(m_Log.Count("Aborting DeleteFileRequest ID " + std::to_string(id), 4), c.finishedBeforehand ? 0u : 1u)
            << c.what;
        EXPECT_EQ(Read<bool>([&] { return Scheduler().FindCommand(id, DELETE_FILE_REQUEST) != nullptr; }), false)
            << c.what;
    }
}

TEST_F(UpdateSchedulerTest, ACommandHandedOverDirectlyIsRequestedAgainWithItsItemAndNeverAborted) {
    const long long id = AddItem("direct.txt");
    OnEngine([&] {
        World().need.insert({DELETE_FILE_REQUEST, id});
        CreatedExecuteHooks()[DELETE_FILE_REQUEST] = [](CTestCommand& cmd, CCommandContext& context) {
            cmd.Scheduler(context).SetInfiniteDelay(&cmd);
        };
    });
    auto* direct = new CTestCommand(DIRECT_KIND, id);
    direct->m_OnRequest = [](CTestCommand& cmd, CCommandContext& context) {
        cmd.Scheduler(context).SetInfiniteDelay(&cmd);
    };
    Adopt(direct);
    ProcessItem(id);
    // The created command has run and waits.
    ASSERT_TRUE(WaitFor([&] { return FireTime(DELETE_FILE_REQUEST, id) == CCommand::INFINIT_DELAY; }));
    // The registered kind no longer applies; the direct command knows no predicate.
    OnEngine([&] {
        World().need.clear();
        World().events.clear();
    });
    ProcessItem(id);
    ProcessItem(id);
    const std::string n = std::to_string(id);
    EXPECT_EQ(Events(), (Strings{"TestDirect#" + n + ".Request", "DeleteFileRequest#" + n + ".Abort",
                                 "TestDirect#" + n + ".Request"}));
    EXPECT_EQ(m_Log.Count("Aborting TestDirect"), 0u);
    EXPECT_EQ(Read<bool>([&] { return Scheduler().HasCommand(id, DIRECT_KIND); }), true);
}

TEST_F(UpdateSchedulerTest, AnItemChangedByItsOwnCommandIsProcessedOnceAfterTheCallAndOnlyIfItStillExists) {
    struct SCase {
        const char* what;
        bool deletes;
        int evaluations;  // predicate rounds after the command ran
    } cases[] = {{"changed", false, 1}, {"deleted", true, 0}};
    for (const SCase& c : cases) {
        const long long id = AddItem(std::string("c-") + c.what);
        const bool deletes = c.deletes;
        OnEngine([&] {
            World().need.insert({DELETE_FILE_REQUEST, id});
            CreatedExecuteHooks()[DELETE_FILE_REQUEST] = [deletes](CTestCommand& cmd, CCommandContext& context) {
                CSyncItem* item = context.SafeItem();
                const int before = World().evaluations[cmd.m_ItemId];
                // Two changes while executing: neither re-evaluates the item at once.
                item->set_status(AgentDirty);
                context.m_UpdateEngine->ItemsDb().Update(item, NO_SYNC_OPERATION);
                item->set_size(7);
                context.m_UpdateEngine->ItemsDb().Update(item, NO_SYNC_OPERATION);
                EXPECT_EQ(World().evaluations[cmd.m_ItemId], before);
                if (deletes) context.m_UpdateEngine->ItemsDb().Delete(item, NO_SYNC_OPERATION);
                World().need.clear();
                cmd.Scheduler(context).SetFinished(&cmd);
            };
        });
        int before = 0;
        OnEngine([&] {
            CSyncItemPtr item = Engine().ItemsDb().Load(id);
            Scheduler().Process(item.Get());
            before = World().evaluations[id];
        });
        EXPECT_TRUE(WaitFor([&] { return Read<size_t>([&] { return Scheduler().CommandCount(); }) == 0; }));
        EXPECT_EQ(Read<int>([&] { return World().evaluations[id]; }) - before, c.evaluations) << c.what;
    }
}

TEST_F(UpdateSchedulerTest, ACommandThatTakesInAnotherDuringItsCallIsNeitherAbortedNorDeletedByItsItemsChange) {
    // Placing a download may move the user's changed file to the trash, which takes in an
    // undelete command; the download then commits its item. The item's change must wait for the
    // download's call to return, not abort and delete the download under its own feet.
    const long long id = AddItem("nested");
    OnEngine([&] {
        World().need.insert({DELETE_FILE_REQUEST, id});
        CreatedExecuteHooks()[DELETE_FILE_REQUEST] = [](CTestCommand& cmd, CCommandContext& context) {
            auto* other = new CTestCommand(DIRECT_KIND, 0);
            other->m_OnRequest = [](CTestCommand& c, CCommandContext& ctx) { c.Scheduler(ctx).SetInfiniteDelay(&c); };
            cmd.Scheduler(context).Process(other, false);
            World().need.clear();
            CSyncItem* item = context.SafeItem();
            item->set_status(AgentDirty);
            context.m_UpdateEngine->ItemsDb().Update(item, NO_SYNC_OPERATION);
            cmd.Log("After");
            cmd.Scheduler(context).SetFinished(&cmd);
        };
    });
    ProcessItem(id);
    const std::string self = std::string(DELETE_FILE_REQUEST) + "#" + std::to_string(id);
    // The command runs at the next tick: until then it is the one command there is.
    auto ran = [&] {
        const Strings events = Events();
        return std::find(events.begin(), events.end(), self + ".Execute") != events.end();
    };
    ASSERT_TRUE(WaitFor(ran));
    EXPECT_TRUE(WaitFor([&] { return Read<size_t>([&] { return Scheduler().CommandCount(); }) == 1u; }));
    const Strings events = Events();
    EXPECT_NE(std::find(events.begin(), events.end(), self + ".After"), events.end());
    EXPECT_EQ(std::find(events.begin(), events.end(), self + ".Abort"), events.end());
}

// --- retries ---

TEST_F(UpdateSchedulerTest, RetryDelaysByStatusWithFiveMinutesAfterAHundredRetries) {
    struct SCase {
        os::EStatusCode status;
        int32_t retries;
        double delay;  // FINISHED when the command ends
    } cases[] = {
        {os::kSuccess, 0, CCommand::FINISHED},
        {os::kSuccess, 500, CCommand::FINISHED},
        {os::kInvalidFilename, 0, CCommand::FINISHED},
        {os::kInvalidFilename, 101, CCommand::FINISHED},
        {os::kFileNotFound, 0, 10},
        {os::kInvalidPath, 100, 10},
        {os::kFileNotFound, 101, 300},
        {os::kFileExistsError, 3, 15},
        {os::kPermissionNotAllowed, 0, 15},
        {os::kSharingViolation, 0, 15},
        {os::kNotEmptyError, 0, 15},
        {os::kFailure, 0, 30},
        {os::kOutOfDiskSpace, 0, 30},
        {os::kIoError, 0, 30},
        {os::kResourceUnavailable, 0, 30},
        {os::kMoveInvalidDevice, 0, 60},
        {os::kOperationInterrupted, 0, 60},
        {os::EStatusCode(99), 0, 60},
        {os::kOutOfMemory, 101, 300},
    };
    for (const SCase& c : cases) {
        auto* command = new CTestCommand(DIRECT_KIND, 0);
        command->m_OnRequest = [](CTestCommand& cmd, CCommandContext& ctx) { cmd.Scheduler(ctx).SetInfiniteDelay(&cmd); };
        Adopt(command);
        m_Log.Clear();
        double fire = 0;
        int32_t retries = -1;
        OnEngine([&] {
            command->m_RetryCount = c.retries;
            Scheduler().ProcessErrorCode(command, c.status);
            fire = command->m_NextFireTime;
            retries = command->m_RetryCount;
            if (command->IsFinished()) Scheduler().DeleteCommand(command);
        });
        const std::string what = std::string(os::EnumString(c.status)) + " retry " + std::to_string(c.retries);
        if (c.delay == CCommand::FINISHED) {
            EXPECT_EQ(fire, CCommand::FINISHED) << what;
            EXPECT_EQ(retries, 0) << what;
        } else {
            EXPECT_DOUBLE_EQ(fire - Now(), c.delay) << what;
            EXPECT_EQ(retries, c.retries) << what;
        }
        // A refused name is finished, not retried, but said at warning level.
        EXPECT_EQ(m_Log.Count("invalid file name, not retried", 2), c.status == os::kInvalidFilename ? 1u : 0u) << what;
        OnEngine([&] { Scheduler().Clear(); });
    }
}

TEST_F(UpdateSchedulerTest, ACommandRunsWhenTheVirtualClockReachesItsDelay) {
    auto* command = new CTestCommand(DIRECT_KIND, 0);
    command->m_OnRequest = [](CTestCommand& cmd, CCommandContext& ctx) { cmd.Scheduler(ctx).SetDelay(&cmd, 30); };
    Adopt(command);
    Advance(29);
    EXPECT_EQ(Events(), Strings{"TestDirect#-1000.Request"});
    Advance(2);
    EXPECT_TRUE(WaitFor([&] { return Events().size() == 2; }));
    EXPECT_EQ(Events().back(), "TestDirect#-1000.Execute");
}

TEST_F(UpdateSchedulerTest, ACommandMadeDueOutsideItsOwnCallRunsAtOnceNotAtTheIdleTick) {
    // A service request or an answer handled by the engine re-times a waiting command without a
    // scheduler call around it (no command is executing).
    auto* command = new CTestCommand(DIRECT_KIND, 0);
    command->m_OnRequest = [](CTestCommand& cmd, CCommandContext& ctx) { cmd.Scheduler(ctx).SetDelay(&cmd, 1000); };
    Adopt(command);
    Advance(2);
    ASSERT_EQ(Events(), Strings{"TestDirect#-1000.Request"});
    OnEngine([&] { Scheduler().SetEpsilonDelay(command); });
    Advance(1);
    EXPECT_TRUE(WaitFor([&] { return Events().size() == 2; }));
    EXPECT_EQ(Events().back(), "TestDirect#-1000.Execute");
}

TEST_F(UpdateSchedulerTest, ATickEndedByAnExceptionLeavesTheOtherDueCommandsToRunAtOnceNotAtTheIdleTick) {
    // Both due in one tick; the first one's run throws out of the tick (an error the engine's
    // policy handles), the second is still due when the tick ends.
    auto* failing = new CTestCommand(DIRECT_KIND, 0);
    failing->m_OnExecute = [](CTestCommand& cmd, CCommandContext& ctx) {
        cmd.Scheduler(ctx).SetDelay(&cmd, 1000);
        throw std::runtime_error("test failure in a tick");
    };
    auto* next = new CTestCommand(DIRECT_KIND, 0);
    OnEngine([&] {
        Scheduler().Process(failing, false);
        Scheduler().Process(next, false);
    });
    ASSERT_TRUE(WaitFor([&] {
        const Strings events = Events();
        return std::count(events.begin(), events.end(), "TestDirect#-1000.Execute") == 1;
    }));
    // The tick with the exception is over before the clock moves.
    Settle();
    Advance(2);
    EXPECT_TRUE(WaitFor([&] {
        const Strings events = Events();
        return std::count(events.begin(), events.end(), "TestDirect#-1001.Execute") == 1;
    })) << m_Log.All();
    EXPECT_EQ(m_Log.Count("test failure in a tick", 1), 1u);
    // The failing command keeps its own delay.
    EXPECT_NEAR(FireTime(DIRECT_KIND, -1000) - Now(), 998, 1e-6);
}

TEST_F(UpdateSchedulerTest, ATickRunsAtMostFiftyCommandsAndTheRestAtTheNextPass) {
    size_t afterFirstTick = 0;
    OnEngine([&] {
        for (int i = 0; i < 120; ++i) Scheduler().Process(new CTestCommand(DIRECT_KIND, 0), false);
        Scheduler().OnTimer(nullptr);
        afterFirstTick = Scheduler().CommandCount();
    });
    EXPECT_EQ(afterFirstTick, 70u);
    // The timer was re-armed at once for the others.
    EXPECT_TRUE(WaitFor([&] { return Read<size_t>([&] { return Scheduler().CommandCount(); }) == 0; }));
    size_t executed = 0;
    for (auto& e : Events()) executed += e.find(".Execute") != std::string::npos;
    EXPECT_EQ(executed, 120u);
}

// --- the request throttle ---

TEST_F(UpdateSchedulerTest, SevenUnansweredRequestsHoldCommandsAndAnAnswerFreesTheOldestItemsCommands) {
    m_Core->SetConnected(true);
    Settle();
    ASSERT_NO_FATAL_FAILURE(AnswerProjectListRequest());
    // The connect sent the error report and "on" (2 pending); five more reports make 7.
    OnEngine([&] {
        for (int i = 0; i < 5; ++i) Engine().SendSyncEnabled(true);
    });
    ASSERT_EQ(Read<int>([&] { return Engine().NumPendingRequests(); }), 7);
    auto throttled = [](CTestCommand& cmd, CCommandContext& ctx) {
        if (cmd.Scheduler(ctx).WaitPendingRequests(cmd.m_ItemId)) cmd.Scheduler(ctx).SetInfiniteDelay(&cmd);
        else cmd.Scheduler(ctx).SetDelay(&cmd, 1000);
    };
    CTestCommand* a1 = new CTestCommand(DIRECT_KIND, 11);
    CTestCommand* a2 = new CTestCommand(DIRECT_KIND, 11);
    CTestCommand* b = new CTestCommand(DIRECT_KIND, 12);
    for (CTestCommand* c : {a1, a2, b}) {
        c->m_OnRequest = throttled;
        // Executing sends the request: one more unanswered.
        c->m_OnExecute = [](CTestCommand& cmd, CCommandContext& ctx) {
            ctx.m_UpdateEngine->SendSyncEnabled(true);
            cmd.Scheduler(ctx).SetDelay(&cmd, 1000);
        };
        Adopt(c);
    }
    for (CTestCommand* c : {a1, a2, b})
        EXPECT_EQ(Read<double>([&] { return c->m_NextFireTime; }), CCommand::INFINIT_DELAY);
    // One answer: 6 pending, a budget of 1 — both commands of the oldest item, not the other.
    m_Core->HandleResponseMessage(5, 1, "", 0);
    Settle();
    EXPECT_TRUE(WaitFor([&] { return Events().size() >= 5; }));
    Settle();
    EXPECT_EQ(Read<int>([&] { return Engine().NumPendingRequests(); }), 8);
    const Strings events = Events();
    EXPECT_EQ(std::count(events.begin(), events.end(), "TestDirect#11.Execute"), 2);
    EXPECT_EQ(std::count(events.begin(), events.end(), "TestDirect#12.Execute"), 0);
    EXPECT_EQ(Read<double>([&] { return b->m_NextFireTime; }), CCommand::INFINIT_DELAY);
}

TEST_F(UpdateSchedulerTest, RequestsTheSessionRefusedDoNotHoldTheRequestBudget) {
    m_Core->SetConnected(true);
    Settle();
    ASSERT_NO_FATAL_FAILURE(AnswerProjectListRequest());
    const int before = Read<int>([&] { return Engine().NumPendingRequests(); });
    // Refused sends are never answered: counted, seven of them would park every command until
    // the next connect.
    m_Agent.m_RefuseRequests = true;
    OnEngine([&] {
        for (int i = 0; i < 10; ++i) Engine().SendSyncEnabled(true);
    });
    EXPECT_EQ(Read<int>([&] { return Engine().NumPendingRequests(); }), before);
    m_Agent.m_RefuseRequests = false;
    CTestCommand* c = new CTestCommand(DIRECT_KIND, 21);
    c->m_OnRequest = [](CTestCommand& cmd, CCommandContext& ctx) {
        if (cmd.Scheduler(ctx).WaitPendingRequests(cmd.m_ItemId)) cmd.Scheduler(ctx).SetInfiniteDelay(&cmd);
        else cmd.Scheduler(ctx).SetDelay(&cmd, 1000);
    };
    Adopt(c);
    EXPECT_NE(Read<double>([&] { return c->m_NextFireTime; }), CCommand::INFINIT_DELAY);
    OnEngine([&] { Engine().SendSyncEnabled(true); });
    EXPECT_EQ(Read<int>([&] { return Engine().NumPendingRequests(); }), before + 1);
}

// --- active slots ---

TEST_F(UpdateSchedulerTest, TheFiftyFirstTransferIsDeferredAndAFreedSlotGoesToTheOldestHighCommandFirst) {
    // A transfer takes a slot when one is free, else defers itself (high for odd ids).
    auto transfer = [](CTestCommand& cmd, CCommandContext& ctx) {
        CUpdateScheduler& s = cmd.Scheduler(ctx);
        if (s.IsActive(&cmd)) return s.SetInfiniteDelay(&cmd);
        if (s.ActiveCount() < CUpdateScheduler::kMaxActiveCommands) {
            s.ActivateCommand(&cmd);
            s.SetInfiniteDelay(&cmd);
        } else {
            s.DeferCommand(&cmd, cmd.m_ItemId % 2 != 0);
        }
    };
    std::vector<CTestCommand*> commands;
    OnEngine([&] {
        for (int i = 1; i <= 53; ++i) {
            // 1 … 50 take the slots; 52 (low) and then 51, 53 (high) wait.
            const int id = i <= 50 ? 100 + 2 * i : (i == 51 ? 52 : i == 52 ? 51 : 53);
            auto* c = new CTestCommand(DIRECT_KIND, id);
            c->m_OnRequest = transfer;
            c->m_TakeFile = true;
            commands.push_back(c);
            Scheduler().Process(c, false);
        }
    });
    EXPECT_EQ(Read<size_t>([&] { return Scheduler().ActiveCount(); }), 50u);
    for (int id : {51, 52, 53}) EXPECT_EQ(FireTime(DIRECT_KIND, id), CCommand::DEFERRED) << id;
    // One active transfer ends: the oldest high one (51) takes the slot, then nothing more.
    OnEngine([&] { World().events.clear(); });
    OnEngine([&] { Scheduler().ProcessFileResponse(102, DOWNLOAD_RESPONSE, os::kSuccess, {}); });
    EXPECT_EQ(Events(), (Strings{"TestDirect#102.File(DOWNLOAD_RESPONSE,SUCCESS,)", "TestDirect#51.Request"}));
    EXPECT_EQ(FireTime(DIRECT_KIND, 51), CCommand::INFINIT_DELAY);
    EXPECT_EQ(FireTime(DIRECT_KIND, 52), CCommand::DEFERRED);
    EXPECT_EQ(FireTime(DIRECT_KIND, 53), CCommand::DEFERRED);
    EXPECT_EQ(Read<size_t>([&] { return Scheduler().ActiveCount(); }), 50u);
    // Two more end: the other high one first, then the low one.
    OnEngine([&] { World().events.clear(); });
    OnEngine([&] {
        Scheduler().ProcessFileResponse(104, DOWNLOAD_RESPONSE, os::kSuccess, {});
        Scheduler().ProcessFileResponse(106, DOWNLOAD_RESPONSE, os::kSuccess, {});
    });
    const Strings events = Events();
    EXPECT_EQ(events[1], "TestDirect#53.Request");
    EXPECT_EQ(events[3], "TestDirect#52.Request");
}

// The slots and deferred lists against a model that finds a command's place by searching the
// lists front to back: random adoptions, ended transfers, commands ended while deferred, slots
// given back twice, deferrals of active commands, and the lists compared after every step.
TEST_F(UpdateSchedulerTest, TheDeferredListsKeepTheirOrderThroughEveryWayACommandLeavesThem) {
    struct SModel {
        std::set<const CCommand*> active;
        std::list<const CCommand*> hi, low;
        std::vector<const CCommand*> requests;  // the order slots were offered in
        bool High(const CCommand* c) const { return c->m_ItemId % 3 == 0; }
        void Request(const CCommand* c) {
            requests.push_back(c);
            if (active.count(c)) return;
            if (active.size() < CUpdateScheduler::kMaxActiveCommands) active.insert(c);
            else (High(c) ? hi : low).push_back(c);
        }
        void Release(const CCommand* c) {
            auto h = std::find(hi.begin(), hi.end(), c);
            if (h != hi.end()) {
                hi.erase(h);
            } else {
                auto l = std::find(low.begin(), low.end(), c);
                if (l != low.end()) low.erase(l);
            }
            if (active.erase(c) == 0) return;
            size_t offers = hi.size() + low.size();
            while (active.size() < CUpdateScheduler::kMaxActiveCommands && offers-- > 0) {
                std::list<const CCommand*>& list = !hi.empty() ? hi : low;
                if (list.empty()) break;
                const CCommand* next = list.front();
                list.pop_front();
                Request(next);
            }
        }
        long Places(const CCommand* c) const {
            return std::count(hi.begin(), hi.end(), c) + std::count(low.begin(), low.end(), c);
        }
    };
    for (unsigned seed : {1u, 2u, 3u, 4u}) {
        SCOPED_TRACE(seed);
        OnEngine([&] {
            Scheduler().Clear();
            SModel model;
            std::vector<const CCommand*> requests;
            auto transfer = [&](CTestCommand& cmd, CCommandContext& ctx) {
                requests.push_back(&cmd);
                CUpdateScheduler& s = cmd.Scheduler(ctx);
                if (s.IsActive(&cmd)) return s.SetInfiniteDelay(&cmd);
                if (s.ActiveCount() < CUpdateScheduler::kMaxActiveCommands) {
                    s.ActivateCommand(&cmd);
                    s.SetInfiniteDelay(&cmd);
                } else {
                    s.DeferCommand(&cmd, model.High(&cmd));
                }
            };
            std::vector<CTestCommand*> live;
            std::mt19937 random(seed);
            long long nextId = 1;
            for (int step = 0; step < 3000; ++step) {
                const unsigned op = random() % 10;
                CTestCommand* some = live.empty() ? nullptr : live[random() % live.size()];
                if (op < 4 || !some) {
                    // A new transfer; fewer once many wait, so the lists also drain.
                    if (live.size() > 150 && op < 3) continue;
                    auto* c = new CTestCommand(DIRECT_KIND, nextId++);
                    c->m_OnRequest = transfer;
                    live.push_back(c);
                    model.Request(c);
                    Scheduler().Process(c, false);
                } else if (op < 7) {
                    // It ends (a transfer's result, or cancelled while it waited): deleted.
                    live.erase(std::find(live.begin(), live.end(), some));
                    // A command in a list twice is left out: deleting it leaves a place behind.
                    if (model.Places(some) > 1) continue;
                    model.Release(some);
                    Scheduler().SetFinished(some);
                    Scheduler().PostprocessCommand(nullptr, some, Now());
                } else if (op < 9) {
                    // Its slot (or its place) given back while it lives on, maybe twice.
                    model.Release(some);
                    Scheduler().ReleaseActive(some);
                } else if (model.active.count(some)) {
                    // An active command deferred (again: then it stands in a list twice).
                    (model.High(some) ? model.hi : model.low).push_back(some);
                    Scheduler().DeferCommand(some, model.High(some));
                }
                using Commands = std::vector<const CCommand*>;
                ASSERT_EQ(Scheduler().DeferredCommands(true), Commands(model.hi.begin(), model.hi.end())) << step;
                ASSERT_EQ(Scheduler().DeferredCommands(false), Commands(model.low.begin(), model.low.end())) << step;
                ASSERT_EQ(Scheduler().ActiveCount(), model.active.size()) << step;
                ASSERT_EQ(requests, model.requests) << step;
            }
            // Some waited and some were offered a slot by a refill.
            EXPECT_GT(model.requests.size(), live.size() + 100);
            Scheduler().Clear();
            EXPECT_TRUE(Scheduler().DeferredCommands(true).empty());
            EXPECT_TRUE(Scheduler().DeferredCommands(false).empty());
        });
    }
}

// --- answers and transfer results ---

TEST_F(UpdateSchedulerTest, AnswersReachTheCommandWaitingForTheirMessageId) {
    struct SCase {
        uint16_t type;
        uint32_t msgId;
        Strings events;
        bool logsNotFound;
    } cases[] = {
        {5, 77, {"TestDirect#-1000.Commit(body)"}, false},
        {7, 77, {"TestDirect#-1000.Error(body)"}, false},
        {3, 77, {}, false},  // another type: only post-processed
        {5, 78, {}, true},
        {7, 0, {}, true},
    };
    for (const SCase& c : cases) {
        OnEngine([&] {
            Scheduler().Clear();
            World().events.clear();
        });
        auto* command = new CTestCommand(DIRECT_KIND, -1000);
        command->m_MsgId = 77;
        command->m_OnRequest = [](CTestCommand& cmd, CCommandContext& ctx) { cmd.Scheduler(ctx).SetInfiniteDelay(&cmd); };
        Adopt(command);
        OnEngine([&] { World().events.clear(); });
        m_Log.Clear();
        OnEngine([&] { Scheduler().ProcessResponse(c.type, c.msgId, "body"); });
        EXPECT_EQ(Events(), c.events) << c.type << "/" << c.msgId;
        EXPECT_EQ(m_Log.Count("Update command not found for msg ID " + std::to_string(c.msgId), 4),
                  c.logsNotFound ? 1u : 0u);
    }
}

// The message id a command waits for changes in its own calls (a request sent, a wait given up)
// and the command ends: an answer reaches the command waiting for that id now, or none.
TEST_F(UpdateSchedulerTest, AnAnswerFindsOnlyTheCommandWaitingForItsIdNow) {
    // Each command sets the id it waits for from `waitFor` whenever it is requested.
    struct SCase {
        const char* name;
        std::function<void(uint32_t& waitFor)> steps;
        std::vector<uint32_t> answers;
        Strings events;
    } cases[] = {
        {"waiting when adopted",
         [this](uint32_t& waitFor) {
             waitFor = 40;
             Make(-1000, waitFor);
         },
         {40},
         {"TestDirect#-1000.Commit(40)"}},
        {"sent again: the new id only",
         [this](uint32_t& waitFor) {
             waitFor = 40;
             CTestCommand* c = Make(-1000, waitFor);
             waitFor = 42;
             Scheduler().Process(c, true);
         },
         {40, 42},
         {"TestDirect#-1000.Commit(42)"}},
        {"gave up waiting",
         [this](uint32_t& waitFor) {
             waitFor = 40;
             CTestCommand* c = Make(-1000, waitFor);
             waitFor = 0;
             Scheduler().Process(c, true);
         },
         {40},
         {}},
        {"ended, then another command waits",
         [this](uint32_t& waitFor) {
             waitFor = 40;
             CTestCommand* c = Make(-1000, waitFor);
             Scheduler().SetFinished(c);
             Scheduler().PostprocessCommand(nullptr, c, Now());
             waitFor = 43;
             Make(-1000, waitFor);
         },
         {40, 43},
         {"TestDirect#-1000.Commit(43)"}},
        {"two wait for one id: the first in item-id order",
         [this](uint32_t& waitFor) {
             waitFor = 44;
             Make(7, waitFor);
             Make(-1000, waitFor);
         },
         {44, 44},
         {"TestDirect#-1000.Commit(44)", "TestDirect#7.Commit(44)"}},
        {"told while not held",
         [this](uint32_t&) {
             CTestCommand stray(DIRECT_KIND, 9);
             stray.m_MsgId = 45;
             Scheduler().NoteResponseId(&stray);
         },
         {45},
         {}},
        {"after a clear",
         [this](uint32_t& waitFor) {
             waitFor = 46;
             Make(-1000, waitFor);
             Scheduler().Clear();
         },
         {46},
         {}},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.name);
        uint32_t waitFor = 0;
        OnEngine([&] {
            Scheduler().Clear();
            c.steps(waitFor);
            World().events.clear();
        });
        for (uint32_t id : c.answers) OnEngine([&] { Scheduler().ProcessResponse(5, id, std::to_string(id)); });
        EXPECT_EQ(Events(), c.events);
    }
    OnEngine([&] { Scheduler().Clear(); });
}

TEST_F(UpdateSchedulerTest, ATransferResultIsOfferedToTheItemsCommandsInOrderUntilOneTakesIt) {
    auto* first = new CTestCommand(DIRECT_KIND, 5);
    auto* second = new CTestCommand("TestOther", 5);
    auto* third = new CTestCommand("TestThird", 5);
    second->m_TakeFile = true;
    for (CTestCommand* c : {first, second, third}) {
        c->m_OnRequest = [](CTestCommand& cmd, CCommandContext& ctx) { cmd.Scheduler(ctx).SetInfiniteDelay(&cmd); };
        Adopt(c);
    }
    OnEngine([&] { World().events.clear(); });
    OnEngine([&] { Scheduler().ProcessFileResponse(5, CACHE_RESPONSE, os::kIoError, {{"lut", "9"}}); });
    EXPECT_EQ(Events(), (Strings{"TestDirect#5.File(CACHE_RESPONSE,IO_ERROR,lut=9;)",
                                 "TestOther#5.File(CACHE_RESPONSE,IO_ERROR,lut=9;)"}));
    EXPECT_EQ(Read<size_t>([&] { return Scheduler().CommandCount(); }), 2u);  // the taker finished
    m_Log.Clear();
    OnEngine([&] {
        Scheduler().ProcessFileResponse(6, UPLOAD_RESPONSE, os::kSuccess, {{"a", "1"}, {"b", "2"}, {"filekey", "K9"}});
    });
    EXPECT_EQ(m_Log.Count("Update command not found for file response: RID 6 rt UPLOAD_RESPONSE status SUCCESS "
                          "params a=1 b=2 filekey=***",
                          4),
              1u);
    EXPECT_EQ(m_Log.Count("K9"), 0u);
}

// --- connection, sync switch and load ---

TEST_F(UpdateSchedulerTest, ConnectionChangesReachEveryCommandWhileStarted) {
    auto* a = new CTestCommand(DIRECT_KIND, 3);
    auto* b = new CTestCommand(DIRECT_KIND, 4);
    for (CTestCommand* c : {a, b}) {
        c->m_OnRequest = [](CTestCommand& cmd, CCommandContext& ctx) { cmd.Scheduler(ctx).SetInfiniteDelay(&cmd); };
        Adopt(c);
    }
    ClearEvents();
    m_Core->SetConnected(true);
    Settle();
    m_Core->SetConnected(false);
    Settle();
    EXPECT_EQ(Events(), (Strings{"TestDirect#3.Connected", "TestDirect#4.Connected", "TestDirect#3.Disconnected",
                                 "TestDirect#4.Disconnected"}));
    EXPECT_EQ(m_Log.Count("Sync scheduler notify connected finished", 3), 1u);
}

TEST_F(UpdateSchedulerTest, LoadQueuesTheResetAndEveryItemWithWorkAndSyncEnableLoadsAgain) {
    const long long dirty = AddItem("dirty", AgentDirty);
    const long long clean = AddItem("clean", InSync);
    // A vanished file of a project in a regular root.
    const long long obsolete = Read<long long>([&] {
        const CSyncItemPtr folder =
            testing::AddProject(Engine(), testing::AddRoot(Engine(), m_Folder.Path() + "/root"), "P", "srv-P");
        CSyncItemPtr item = testing::NewItem(folder->id(), ITEM_TYPE_FILE, "gone", PERM_UPDATE);
        item->set_status(AgentObsolete);
        Engine().ItemsDb().Create(item.Get(), NO_SYNC_OPERATION);
        return item->id();
    });
    const auto deleteDelay = [&] {
        return Read<double>([&] {
            CSyncItemPtr item = Engine().ItemsDb().Load(obsolete);
            return Engine().ObsoleteItems().ComputeItemDelay(item.Get());
        });
    };
    EXPECT_EQ(deleteDelay(), 0.0);
    OnEngine([&] {
        Engine().PropertiesDb().Set("reset", 1);
        World().evaluations.clear();
    });
    OnEngine([&] { Engine().SetSyncEnabled(false); });
    OnEngine([&] { Engine().SetSyncEnabled(true); });
    EXPECT_EQ(Read<int>([&] { return World().evaluations[dirty]; }), 1);
    EXPECT_EQ(Read<int>([&] { return World().evaluations[clean]; }), 0);
    // An obsolete item is evaluated like the others, and its delete is held back from the load on.
    EXPECT_EQ(Read<int>([&] { return World().evaluations[obsolete]; }), 1);
    EXPECT_NEAR(deleteDelay(), CObsoleteItems::kHoldBack + CObsoleteItems::kAfterHoldBack, 1e-9);
    EXPECT_TRUE(Read<bool>([&] {
        return Scheduler().HasCommand(CResetUpdateCommand::RESET_UPDATE_COMMAND_ID, CResetUpdateCommand::KIND);
    }));
}

// An agent stopped between an upload's cache copy and the upload's end leaves the copy: once a
// start, when the loaded work is done, the store is told to drop the copies no request holds.
TEST_F(UpdateSchedulerTest, StaleUploadCopiesAreDroppedOnceAStartWhenTheLoadedWorkIsDone) {
    const auto drops = [&] { return m_Agent.CountCalls("DropStaleSyncCopies()"); };
    const auto reload = [&] {
        OnEngine([&] { Engine().SetSyncEnabled(false); });
        OnEngine([&] { Engine().SetSyncEnabled(true); });
    };
    const auto held = [&](long long id) {
        return Read<bool>([&] { return Scheduler().FindCommand(id, DELETE_FILE_REQUEST) != nullptr; });
    };
    // The fixture's start loaded nothing: idle at once.
    ASSERT_TRUE(WaitFor([&] { return drops() == 1u; }));
    const long long waiting = AddItem("waiting", AgentDirty);
    const long long early = AddItem("early");
    OnEngine([&] {
        World().need.insert({DELETE_FILE_REQUEST, waiting});
        CCommandFactory::Register(DELETE_FILE_REQUEST, Needs<DELETE_FILE_REQUEST>, [](CCommandContext& context) {
            auto* command = new CTestCommand(DELETE_FILE_REQUEST, context.m_ItemId);
            command->m_OnRequest = [](CTestCommand& cmd, CCommandContext& ctx) { cmd.Scheduler(ctx).SetInfiniteDelay(&cmd); };
            return static_cast<CCommand*>(command);
        });
    });
    // A new start. A command that comes and goes before its load says nothing of what the load
    // brings: the load runs after the start's call.
    OnEngine([&] {
        Engine().RestartEngine();
        World().need.insert({DELETE_FILE_REQUEST, early});
        Scheduler().Process(Engine().ItemsDb().Load(early).Get());
        World().need.erase({DELETE_FILE_REQUEST, early});
        Scheduler().Process(Engine().ItemsDb().Load(early).Get());
    });
    ASSERT_EQ(Status(), CUpdateEngine::ENGINE_STARTED);
    Settle();
    ASSERT_FALSE(held(early));
    ASSERT_TRUE(held(waiting));  // loaded
    EXPECT_EQ(drops(), 1u);
    // The loaded command's end leaves the scheduler idle: once.
    OnEngine([&] { World().need.clear(); });
    ProcessItem(waiting);
    EXPECT_EQ(Read<size_t>([&] { return Scheduler().CommandCount(); }), 0u);
    EXPECT_EQ(drops(), 2u);
    // Later idle moments and loads of the same start say nothing more.
    OnEngine([&] { World().need.insert({DELETE_FILE_REQUEST, waiting}); });
    ProcessItem(waiting);
    OnEngine([&] { World().need.clear(); });
    ProcessItem(waiting);
    reload();
    EXPECT_EQ(drops(), 2u);
}

TEST_F(UpdateSchedulerTest, TheDumpListsTheQueueInPreOrderEarlierChildFirst) {
    OnEngine([&] {
        const double now = platform::Clock().Now();
        for (double delay : {10.0, 30.0, 20.0, 40.0}) {
            auto* c = new CTestCommand(DIRECT_KIND, 0);
            c->m_OnRequest = [delay](CTestCommand& cmd, CCommandContext& ctx) {
                cmd.Scheduler(ctx).SetDelay(&cmd, delay);
            };
            Scheduler().Process(c, false);
        }
        std::vector<double> order;
        for (CCommand* c : Scheduler().TimerQueueToArray()) order.push_back(c->m_NextFireTime - now);
        // Heap [10, 30, 20, 40]: 10, then the earlier child 20, then 30 and its child 40.
        EXPECT_EQ(order, (std::vector<double>{10, 20, 30, 40}));
        std::ostringstream text;
        CInternalDump dump(text);
        Scheduler().InternalDump(dump);
        const std::string s = text.str();
        size_t at = 0;
        for (const char* key : {"<m_Connected>", "<m_SyncEnabled>", "<m_Paused>", "<m_NextCommandId>",
                                "<m_PostponedFolders>", "<m_NumPendingRequests>", "<m_WaitingRequests>",
                                "<m_ProcessUpdated>", "<m_ExecutingItem>", "<m_RequestedProcessing>", "<m_Timer>",
                                "<m_Requests>", "<TimeNow>", "<m_TimerQueue>", "<m_ActiveCommands>",
                                "<m_DeferredCommandsHi>", "<m_DeferredCommandsLow>"}) {
            const size_t next = s.find(key, at);
            EXPECT_NE(next, std::string::npos) << key;
            if (next != std::string::npos) at = next;
        }
        EXPECT_NE(s.find("<Kind>TestDirect</Kind>"), std::string::npos);
    });
}

// --- the engine's entries that reach commands ---

TEST_F(UpdateSchedulerTest, AHandlerThatLeavesTheAnswerPassesItToTheWaitingCommandAndOneThatTakesItDoesNot) {
    struct SHandler {
        bool result;
        int calls = 0;  // engine thread
        bool On(uint16_t, uint32_t, const std::string&) {
            ++calls;
            return result;
        }
    };
    struct SCase {
        bool handlerTakes;
        Strings firstAnswer;   // what the waiting command saw of the answer the handler got
        Strings secondAnswer;  // and of a second answer with the same id
    } cases[] = {
        {true, {}, {"TestDirect#-1000.Commit(2)"}},
        // The command finishes with the first answer: the second finds none.
        {false, {"TestDirect#-1000.Commit(1)"}, {}},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.handlerTakes);
        OnEngine([&] {
            Scheduler().Clear();
            World().events.clear();
        });
        auto* command = new CTestCommand(DIRECT_KIND, -1000);
        command->m_MsgId = 31;
        command->m_OnRequest = [](CTestCommand& cmd, CCommandContext& ctx) { cmd.Scheduler(ctx).SetInfiniteDelay(&cmd); };
        Adopt(command);
        SHandler handler{c.handlerTakes};
        OnEngine([&] {
            World().events.clear();
            Engine().AddPendingRequest();
            Engine().AddPendingRequest();
            Engine().AddPendingRequest();
            EXPECT_TRUE(Engine().RegisterResponseHandler(31, &handler, &SHandler::On));
        });
        const int before = Read<int>([&] { return Engine().NumPendingRequests(); });
        m_Core->HandleResponseMessage(5, 31, "1", 1);
        Settle();
        EXPECT_EQ(Events(), c.firstAnswer);
        OnEngine([&] { World().events.clear(); });
        m_Core->HandleResponseMessage(5, 31, "2", 1);
        Settle();
        EXPECT_EQ(Events(), c.secondAnswer);
        EXPECT_EQ(Read<int>([&] { return handler.calls; }), 1);
        // One less per answer, whoever took it.
        EXPECT_EQ(Read<int>([&] { return Engine().NumPendingRequests(); }), before - 2);
    }
}

TEST_F(UpdateSchedulerTest, ACommitUpdateReachesTheQueuedCommandOfThatKindWithItsItem) {
    const long long id = AddItem("c.txt");
    struct SCase {
        const char* name;
        long long item;       // 0: the test item
        const char* kind;     // the text the agent sends
        bool finishes;        // the command finishes in its commit step
        Strings events;
        size_t commandsLeft;
        bool logsNotFound;
    } cases[] = {
        {"found", 0, "TestDirect", false, {"TestDirect#@.CommitUpdate(@)"}, 1, false},
        {"found and finished", 0, "TestDirect", true, {"TestDirect#@.CommitUpdate(@)"}, 0, false},
        {"another kind", 0, "TestOther", true, {}, 1, false},
        {"no such item", 987654, "TestDirect", true, {}, 1, true},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.name);
        OnEngine([&] {
            Scheduler().Clear();
            World().events.clear();
        });
        auto* command = new CTestCommand(DIRECT_KIND, id);
        command->m_FinishOnCommit = c.finishes;
        command->m_OnRequest = [](CTestCommand& cmd, CCommandContext& ctx) { cmd.Scheduler(ctx).SetInfiniteDelay(&cmd); };
        Adopt(command);
        OnEngine([&] { World().events.clear(); });
        m_Log.Clear();
        const long long target = c.item ? c.item : id;
        m_Core->CommitUpdateCommand(c.kind, target);
        Settle();
        Strings expected;
        for (std::string e : c.events) {
            for (size_t at; (at = e.find('@')) != std::string::npos;) e.replace(at, 1, std::to_string(id));
            expected.push_back(e);
        }
        EXPECT_EQ(Events(), expected);
        EXPECT_EQ(Read<size_t>([&] { return Scheduler().CommandCount(); }), c.commandsLeft);
        EXPECT_EQ(m_Log.Count("CommitUpdateCommand item not found: " + std::to_string(target), 4),
                  c.logsNotFound ? 1u : 0u);
    }
    // Not started: nothing reaches the command.
    OnEngine([&] { World().events.clear(); });
    OnEngine([this] { Engine().StopEngine(); });
    m_Core->CommitUpdateCommand("TestDirect", id);
    Settle();
    EXPECT_TRUE(Events().empty());
}

TEST_F(UpdateSchedulerTest, AFileListRequestIsAdoptedAsAnItemlessCommandThatAnswersWhenItRuns) {
    // Adopted in the engine call, run only by the timer.
    OnEngine([&] {
        Engine().RequestFileList(55);
        Engine().RequestFileList(56);
        std::vector<std::pair<long long, uint32_t>> held;
        auto collect = [&held](CCommand* command) {
            if (std::string(command->Kind()) == "FileList")
                held.emplace_back(command->m_ItemId, static_cast<CFileListCommand*>(command)->MsgId());
            return true;
        };
        Scheduler().Traverse(collect);
        ASSERT_EQ(held.size(), 2u);
        // Item-less ids, in the generated range, one per request.
        for (auto& [itemId, msgId] : held) {
            EXPECT_LE(itemId, CUpdateScheduler::kFirstCommandId);
            EXPECT_GE(itemId, CUpdateScheduler::kLastCommandId);
        }
        EXPECT_NE(held[0].first, held[1].first);
        // The walk over item-less commands alone finds both, in the same order.
        std::vector<long long> itemLess;
        auto ids = [&itemLess](CCommand* command) {
            itemLess.push_back(command->m_ItemId);
            return true;
        };
        Scheduler().TraverseItemLess(ids);
        EXPECT_EQ(itemLess, (std::vector<long long>{held[0].first, held[1].first}));
        EXPECT_EQ(m_Agent.CountCalls("SendClientMessage(4,55,RESOURCE_UNAVAILABLE)"), 0u);
    });
    EXPECT_TRUE(WaitFor([&] { return Read<size_t>([&] { return Scheduler().CommandCount(); }) == 0; }));
    // Each request is answered once, with its own document.
    EXPECT_EQ(m_Agent.CountCalls("SendChunkedMessageFile(221,55)"), 1u);
    EXPECT_EQ(m_Agent.CountCalls("SendChunkedMessageFile(221,56)"), 1u);
    EXPECT_EQ(m_Agent.CountCalls("SendClientMessage(4,55,RESOURCE_UNAVAILABLE)"), 0u);
}

}  // namespace
}  // namespace velko::sync
