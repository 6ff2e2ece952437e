// An agent item command's request and the service's error answers over a real session logged in
// to the service emulator on loopback, with the virtual clock: the emulator answers each request
// with a scripted error, and the command's next time, postponement, rebuild and recovery
// requests follow the error code and the attempt it was.
#include <gtest/gtest.h>

#include <mutex>
#include <sstream>

#include "Agent/shell/session/testing/LoggedInSession.h"
#include "Agent/sync/commands/RebuildProjectCommand.h"
#include "Agent/sync/engine/ProjectListCopy.h"
#include "Agent/sync/engine/testing/AgentCommandKinds.h"
#include "Agent/sync/engine/testing/ProjectTestSupport.h"
#include "Agent/sync/engine/testing/SessionBridge.h"
#include "common/data/Json.h"

namespace velko::sync {
namespace {

using testing::CTestItemCommand;
using Strings = std::vector<std::string>;

// Where a command stood after its error answer.
struct SOutcome {
    bool held = false;       // still held by the scheduler
    double delay = 0;        // fire time minus now; the sentinels as they are
    double postponed = 0;    // m_WaitUntil minus now; 0 without a postponement
    Strings notes;           // what the command itself did ("send", "left <code>")
    // InSync is also reported when the item can no longer be loaded.
    ESyncItemStatus status = InSync;
};

class AgentItemCommandBridgeTest : public session_test::CLoggedInSessionTest {
protected:
    // The virtual clock is in place before SetUp starts the session and the engine. The destructor
    // takes it out after TearDown, while m_Clock still exists.
    AgentItemCommandBridgeTest() { platform::SetClock(&m_Clock); }
    ~AgentItemCommandBridgeTest() override { platform::SetClock(nullptr); }

    void SetUp() override {
        // The journal lives outside the fixture, so notes left under the same item id by an
        // earlier test would be counted here.
        testing::ItemCommandJournal().clear();
        // Records each rebuild request instead of carrying it out. The command asks on the engine
        // thread while the test thread reads the list, hence the lock.
        CRebuildProjectCommand::SetProcessForTests(
            [this](CUpdateEngine*, bool full, const std::string& id, const std::string& reason) {
                std::lock_guard<std::mutex> g(m_Lock);
                m_Rebuilds.push_back((full ? "full " : "repair ") + id + " " + reason);
            });
        ASSERT_NO_FATAL_FAILURE(StartSession());
        // The bridge is set up on the session and the core on the bridge, so the order is fixed.
        m_Bridge.Initialize(m_Session.get(), &m_Core);
        m_Core.Initialize(nullptr, &m_Bridge, &m_Bridge, testing::MakeConfig(m_Files.Path()));
        ASSERT_TRUE(Pump([&] { return m_Core.Engine().Status() == CUpdateEngine::ENGINE_STARTED; }));
        ASSERT_NO_FATAL_FAILURE(LogIn());
        // The login's sync state report is answered before the commands start.
        ASSERT_TRUE(Pump([&] { return OnEngine<bool>([&] { return Scheduler().m_Connected && Engine().NumPendingRequests() == 0; }); }));
        // The project's "prj-7" comes back in the text of the expected repair request.
        m_Project = OnEngine<long long>([&] {
            const int64_t root = testing::AddRoot(Engine(), m_Files.Path() + "/projects");
            return testing::AddProject(Engine(), root, "P", "prj-7")->id();
        });
    }
    void TearDown() override {
        // Stops things in the reverse order of SetUp, because the core uses the bridge and the
        // bridge the session. The rebuild hook goes last, as its lambda captures this and the
        // engine may call it until it is halted.
        m_Core.Halt();
        m_Bridge.Halt();
        StopSession();
        CRebuildProjectCommand::SetProcessForTests(nullptr);
    }

    CUpdateEngine& Engine() { return m_Core.Engine(); }
    CUpdateScheduler& Scheduler() { return Engine().UpdateScheduler(); }
    // Runs fn through the engine's call queue and waits for it, which is why callers may capture
    // locals by reference. A failed call is recorded as a test failure and yields a default T.
    template <class T>
    T OnEngine(const std::function<T()>& fn) {
        T value{};
        EXPECT_TRUE(Engine().CallQueue().CallWaitResponse([&] { value = fn(); }));
        return value;
    }
    void Control(const std::string& request) {
        rapidjson::Document answer;
        // A failed ASSERT leaves only this helper, so Run carries on after it and the later
        // expectations may fail as well.
        ASSERT_TRUE(json::ParseObject(answer, m_Emulator.Control(request))) << request;
        ASSERT_TRUE(answer.HasMember("ok") && answer["ok"].IsTrue()) << json::ToString(answer);
    }
    // An item of the project, AgentDirty unless said otherwise.
    long long AddItem(const std::string& name, ESyncItemType type, long long parent, ESyncItemStatus status,
                      uint32_t flags) {
        return OnEngine<long long>([&] {
            CSyncItemPtr item = testing::NewItem(parent, type, name, PERM_UPDATE);
            item->set_status(status);
            item->set_flags(flags);
            // The file id shows up again in the rebuild reason: "item9" must end it with "fileid
            // f-item9".
            item->set_srv_file_id("f-" + name);
            Engine().ItemsDb().Create(item.Get(), NO_SYNC_OPERATION);
            return item->id();
        });
    }
    // Sends the command's request once the scripted answer is in place and waits until the answer
    // has been handled.
    SOutcome Run(long long itemId, int retriesBefore, const std::string& answer) {
        rapidjson::Document script(rapidjson::kObjectType);
        json::Add(script, "op", "sync_script");
        // The scripted answer is tied to the message type of the test command.
        json::Add(script, "type", int(CTestItemCommand::kType));
        json::Add(script, "reply", "srv_error");
        json::Add(script, "text", answer);
        Control(json::ToString(script));
        auto* command = new CTestItemCommand(itemId);
        // Set before the hand-over, because the engine thread may run the command as soon as the
        // scheduler has it.
        command->m_RetryCount = retriesBefore;
        OnEngine<bool>([&] {
            // The raw pointer is not used after this. The command may be finished by the time its
            // answer is handled, so it is looked up again by item id and kind.
            Scheduler().Process(command, false);
            return true;
        });
        SOutcome out;
        // Sent, and the answer handled on the engine thread after the bridge handed it over.
        EXPECT_TRUE(Pump([&] {
            // The scheduler and the journal are read on the engine thread, the one that changes
            // them.
            return OnEngine<bool>([&] {
                CCommand* held = Scheduler().FindCommand(itemId, CTestItemCommand::KIND);
                // A note proves the request was sent; a missing command or an id of 0 proves the
                // answer was handled. Without the first half, a command that has not run yet would
                // pass at once, as its id is 0 too.
                return !testing::ItemCommandJournal()[itemId].empty() && (!held || held->ResponseMsgId() == 0);
            });
        })) << answer;
        OnEngine<bool>([&] {
            // The cast relies on the lookup by KIND, which only the test command is expected to
            // carry.
            auto* held = static_cast<CTestItemCommand*>(Scheduler().FindCommand(itemId, CTestItemCommand::KIND));
            const double now = platform::Clock().Now();
            out.held = held != nullptr;
            if (held) {
                // A negative fire time is a sentinel and not a moment; subtracting now would give
                // a number that no longer equals INFINIT_DELAY.
                out.delay = held->m_NextFireTime < 0 ? held->m_NextFireTime : held->m_NextFireTime - now;
                out.postponed = held->WaitUntil() == 0 ? 0 : held->WaitUntil() - now;
            }
            out.notes = testing::ItemCommandJournal()[itemId];
            CSyncItemPtr item = Engine().ItemsDb().Load(itemId);
            out.status = item ? item->status() : InSync;
            return true;
        });
        return out;
    }
    Strings Rebuilds() {
        // Returns a copy made under the lock, so the caller can look through it while the engine
        // thread adds more.
        std::lock_guard<std::mutex> g(m_Lock);
        return m_Rebuilds;
    }
    // The recovery checks asked for, as the recovery-check command logs them.
    Strings Recoveries() {
        // Reads the whole log again on each call, so the result also holds the lines of earlier
        // cases and callers compare counts.
        Strings out;
        std::istringstream lines(m_Log.All());
        for (std::string line; std::getline(lines, line);)
            if (line.find(" recovery check: ID ") != std::string::npos) out.push_back(line);
        return out;
    }

    // Members are destroyed in reverse order: the core goes before the bridge, and both before the
    // clock and the logger.
    testing::CLevelLogger m_Log{4};
    platform::CVirtualClock m_Clock;
    testing::CSessionSyncBridge m_Bridge;
    CTwoWaySyncCore m_Core;
    long long m_Project = 0;
    std::mutex m_Lock;
    Strings m_Rebuilds;  // guarded by m_Lock
};

TEST_F(AgentItemCommandBridgeTest, TheServicesErrorCodesSetTheNextTryByCodeAndAttempt) {
    constexpr double kInfinite = CCommand::INFINIT_DELAY;
    const std::string project = std::to_string(m_Project);
    // One error answer and what must follow from it. The defaults describe a dirty file in the
    // project whose command stays held with no postponement and no further request, so a row names
    // only what differs.
    struct SCase {
        const char* what;
        const char* answer;
        int attempt;  // the error's number: the retries before it plus one
        ESyncItemType type = ITEM_TYPE_FILE;
        // Gives the item parent 0. Together with the folder type this makes EXISTS a code that is
        // left to the command.
        bool topLevel = false;
        uint32_t flags = 0;
        ESyncItemStatus status = AgentDirty;
        // expected
        bool held = true;
        // In seconds from the answer. The 5th TRY_LATER gives min(5, 10) * 60 = 300; the 9th
        // reject gives nine steps of 300, which is 2700.
        double delay = 0;
        // Stays 0 where a plain delay is expected, so a row also fails when the command mixes up a
        // delay and a postponement of the same length. The 9th and 10th INVALID_CONTEXT differ in
        // just this way: both wait 600.
        double postponed = 0;
        const char* note = nullptr;  // besides "send"
        bool rebuild = false;
        bool recovery = false;
        // Soft rejects are expected to leave AgentDirty; the tenth reject changes the status to
        // DirtyRejected.
        ESyncItemStatus after = AgentDirty;
    } cases[] = {
        {.what="try later, 1st", .answer="TRY_LATER;busy", .attempt=1, .delay=60, .postponed=60},
        {.what="try later, 5th", .answer="TRY_LATER;busy", .attempt=5, .delay=300, .postponed=300},
        {.what="try later, 12th", .answer="TRY_LATER;busy", .attempt=12, .delay=600, .postponed=600},
        {.what="still working", .answer="SRV_OK;working", .attempt=2, .delay=120, .postponed=120},
        {.what="a newer service's code", .answer="NEW_CODE;x", .attempt=1, .delay=60, .postponed=60},
        {.what="no code at all", .answer="garbled", .attempt=3, .delay=180, .postponed=180},
        {.what="a real invalid parameter", .answer="INVALID_PARAMETER;x", .attempt=1, .delay=18000},
        {.what="invalid context, 9th", .answer="INVALID_CONTEXT;x", .attempt=9, .delay=600},
        {.what="invalid context, 10th", .answer="INVALID_CONTEXT;x", .attempt=10, .delay=600, .postponed=600, .rebuild=true},
        {.what="invalid context, 11th", .answer="INVALID_CONTEXT;x", .attempt=11, .delay=600, .postponed=600},
        {.what="parent deleted, 2nd", .answer="PARENT_DELETED;x", .attempt=2, .delay=600},
        {.what="parent deleted, 3rd", .answer="PARENT_DELETED;x", .attempt=3, .delay=600, .postponed=600, .recovery=true},
        {.what="parent deleted, 4th", .answer="PARENT_DELETED;x", .attempt=4, .delay=600, .postponed=600},
        {.what="parent deleted, 6th", .answer="PARENT_DELETED;x", .attempt=6, .delay=600, .postponed=600, .recovery=true},
        {.what="parent deleted, 9th", .answer="PARENT_DELETED;x", .attempt=9, .delay=600, .postponed=600, .recovery=true},
        {.what="exists, a file", .answer="EXISTS;x", .attempt=1, .delay=900, .postponed=900},
        {.what="exists, a top folder", .answer="EXISTS;x", .attempt=1, .type=ITEM_TYPE_FOLDER, .topLevel=true, .delay=kInfinite, .note="left EXISTS"},
        {.what="exists, in conflict", .answer="EXISTS;x", .attempt=1, .flags=FLAG_CONFLICT, .delay=kInfinite, .note="left EXISTS"},
        {.what="a code left to the command", .answer="FILE_EXIST;x", .attempt=1, .delay=kInfinite, .note="left FILE_EXIST"},
        {.what="locked", .answer="LOCKED;x", .attempt=1, .delay=kInfinite},
        {.what="out of quota", .answer="OUT_OF_QUOTA;x", .attempt=1, .delay=120},
        {.what="not allowed", .answer="PERMISSION_NOT_ALLOWED;x", .attempt=1, .held=false},
        {.what="rejected, 1st", .answer="REJECTED;x", .attempt=1, .delay=300},
        {.what="rejected, 9th", .answer="REJECTED;x", .attempt=9, .delay=2700},
        {.what="rejected, 10th", .answer="REJECTED;x", .attempt=10, .held=false, .after=DirtyRejected},
        {.what="rejected in sync", .answer="REJECTED;x", .attempt=1, .status=InSync, .held=false, .after=InSync},
    };
    int n = 0;
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case gets an item of its own, so no pending answer, journal note or status carries
        // over from the row before.
        const std::string name = "item" + std::to_string(++n);
        const long long id = AddItem(name, c.type, c.topLevel ? 0 : m_Project, c.status, c.flags);
        // Requests of earlier cases stay in both lists, so each case is measured by how much they
        // grow.
        const size_t rebuilds = Rebuilds().size();
        const size_t recoveries = Recoveries().size();
        // ProcessErrorResponse counts this answer itself: attempt 10 starts with 9 retries,
        // becomes 10 and so meets retry % 10 == 0.
        const SOutcome out = Run(id, c.attempt - 1, c.answer);
        EXPECT_EQ(out.held, c.held);
        // A finished command has no times left to compare.
        if (c.held) {
            // The numbers match only because the clock shows the same time when the answer is
            // handled and when Run reads the command.
            EXPECT_DOUBLE_EQ(out.delay, c.delay);
            EXPECT_DOUBLE_EQ(out.postponed, c.postponed);
        }
        // Exactly one "send" is expected; a command that sent again right after the error would
        // add a second note.
        Strings notes{"send"};
        if (c.note) notes.push_back(c.note);
        EXPECT_EQ(out.notes, notes);
        EXPECT_EQ(out.status, c.after);
        const Strings rebuildsNow = Rebuilds();
        // An ASSERT, since back() below needs a list with at least one entry.
        ASSERT_EQ(rebuildsNow.size(), rebuilds + (c.rebuild ? 1 : 0));
        if (c.rebuild) {
            EXPECT_EQ(rebuildsNow.back(), "repair prj-7 Too many INVALID_CONTEXT rejects (10) for item " +
                                              std::to_string(id) + " fileid f-" + name);
        }
        const Strings recoveriesNow = Recoveries();
        ASSERT_EQ(recoveriesNow.size(), recoveries + (c.recovery ? 1 : 0));
        if (c.recovery) {
            const std::string& line = recoveriesNow.back();
            // The check must name the project, the item's root folder, and not the item. The 4 is
            // the length of " ID ": for project 12 the last six characters have to be " ID 12".
            EXPECT_EQ(line.substr(line.size() - project.size() - 4), " ID " + project) << line;
        }
    }
    // The service's requests went out as request documents, one per case.
    EXPECT_EQ(m_Log.Count("Sync send request: cl_sync_req_file_info ID ", 3), std::size(cases));
    // An unknown code is reported once, by the reader of the answer.
    EXPECT_EQ(m_Log.Count("NEW_CODE", 1), 1u) << m_Log.All();
}

}  // namespace
}  // namespace velko::sync
