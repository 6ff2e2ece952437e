// The slow update and the conflict-resolve command on a started engine with the virtual clock:
// one slice of work per scheduler turn, a second slow update of a folder dropped with its
// updater, and a conflict-resolve command created through the command kinds registry.
#include <gtest/gtest.h>

#include <algorithm>

#include "Agent/sync/commands/CommandKinds.h"
#include "Agent/sync/commands/ConflictResolveCommand.h"
#include "Agent/sync/commands/SlowUpdateCommand.h"
#include "Agent/sync/engine/CommandFactory.h"
#include "Agent/sync/engine/UpdateScheduler.h"
#include "Agent/sync/engine/testing/EngineTestSupport.h"

namespace velko::sync {
namespace {

using Strings = std::vector<std::string>;

// What the updaters did, in order; engine thread only.
Strings& Slices() {
    static Strings slices;
    return slices;
}
int& DestroyedUpdaters() {
    static int destroyed = 0;
    return destroyed;
}

class CCountingUpdater : public CSlowUpdater {
public:
    CCountingUpdater(std::string name, int slices) : m_Name(std::move(name)), m_Left(slices) {}
    ~CCountingUpdater() override { ++DestroyedUpdaters(); }
    bool ProcessMore(CCommandContext&) override {
        Slices().push_back(m_Name + std::to_string(++m_Done));
        return --m_Left > 0;
    }

private:
    std::string m_Name;
    int m_Left;
    int m_Done = 0;
};

class SmallCommandsTest : public ::testing::Test, public testing::CEngineFixture {
protected:
    void SetUp() override {
        Slices().clear();
        DestroyedUpdaters() = 0;
        Start();
        ASSERT_EQ(Status(), CUpdateEngine::ENGINE_STARTED);
    }
    void TearDown() override { m_Core->Halt(); }

    CUpdateScheduler& Scheduler() { return Engine().UpdateScheduler(); }
    long long AddItem(const std::string& name, ESyncItemType type, uint32_t flags = 0) {
        return Read<long long>([&] {
            CSyncItemPtr item(new CSyncItem(type, name));
            item->set_parent_id(0);
            item->set_mtime(10);
            item->set_size(0);
            item->set_status(AgentDirty);
            item->set_flags(flags);
            item->set_permissions(PERM_UPDATE);
            Engine().ItemsDb().Create(item.Get(), NO_SYNC_OPERATION);
            return item->id();
        });
    }
    size_t Commands() {
        return Read<size_t>([&] { return Scheduler().CommandCount(); });
    }
    Strings TakeSlices() {
        return Read<Strings>([] { return Slices(); });
    }
};

TEST_F(SmallCommandsTest, ASlowUpdateRunsOneSlicePerTurnAndEndsWithItsWork) {
    struct SCase {
        const char* what;
        int slicesA;
        int slicesB;  // 0: no second folder
    } cases[] = {{"one slice", 1, 0}, {"two folders, three slices each", 3, 3}};
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.what);
        OnEngine([] { Slices().clear(); });
        const long long a = AddItem(std::string("A-") + c.what, ITEM_TYPE_FOLDER);
        const long long b = AddItem(std::string("B-") + c.what, ITEM_TYPE_FOLDER);
        // Both handed over in one engine call, so they start in the same turn.
        OnEngine([&] {
            Scheduler().Process(new CSlowUpdateCommand(a, std::make_unique<CCountingUpdater>("A", c.slicesA)), true);
            if (c.slicesB)
                Scheduler().Process(new CSlowUpdateCommand(b, std::make_unique<CCountingUpdater>("B", c.slicesB)),
                                    true);
        });
        ASSERT_TRUE(WaitFor([&] { return Commands() == 0; }));
        const Strings slices = TakeSlices();
        ASSERT_EQ(slices.size(), size_t(c.slicesA + c.slicesB));
        // Turn by turn every folder gets one slice: never two of one folder before one of the other.
        for (size_t turn = 0; c.slicesB && turn < slices.size() / 2; ++turn) {
            Strings round{slices[2 * turn], slices[2 * turn + 1]};
            std::sort(round.begin(), round.end());
            EXPECT_EQ(round, (Strings{"A" + std::to_string(turn + 1), "B" + std::to_string(turn + 1)})) << turn;
        }
    }
}

TEST_F(SmallCommandsTest, ASecondSlowUpdateOfAFolderIsDroppedWithItsUpdaterAndTheFirstGoesOn) {
    const long long folder = AddItem("big", ITEM_TYPE_FOLDER);
    OnEngine([&] {
        Scheduler().Process(new CSlowUpdateCommand(folder, std::make_unique<CCountingUpdater>("first", 2)), true);
        Scheduler().Process(new CSlowUpdateCommand(folder, std::make_unique<CCountingUpdater>("second", 5)), true);
        // Only the slow updates: kinds another test offered to the registry may hold the
        // folder's create command until the next tick.
        size_t slowUpdates = 0;
        auto count = [&](CCommand* command) {
            slowUpdates += command->Kind() == CSlowUpdateCommand::KIND;
            return true;
        };
        Scheduler().Traverse(count);
        EXPECT_EQ(slowUpdates, 1u);
        EXPECT_EQ(DestroyedUpdaters(), 1);
    });
    ASSERT_TRUE(WaitFor([&] { return Commands() == 0; }));
    EXPECT_EQ(TakeSlices(), (Strings{"first1", "first2"}));
    EXPECT_EQ(Read<int>([] { return DestroyedUpdaters(); }), 2);
}

TEST_F(SmallCommandsTest, ASlowUpdateWhoseFolderWentIsAbortedWithoutASlice) {
    const long long folder = AddItem("gone", ITEM_TYPE_FOLDER);
    OnEngine([&] {
        Scheduler().Process(new CSlowUpdateCommand(folder, std::make_unique<CCountingUpdater>("gone", 2)), true);
        CSyncItemPtr item = Engine().ItemsDb().Load(folder);
        Engine().ItemsDb().Delete(item.Get(), NO_SYNC_OPERATION);
    });
    ASSERT_TRUE(WaitFor([&] { return Commands() == 0; }));
    EXPECT_TRUE(TakeSlices().empty());
    EXPECT_EQ(Read<int>([] { return DestroyedUpdaters(); }), 1);
}

bool NeverNeeded(CCommandContext&) { return false; }
bool ConflictNeeded(CCommandContext& context) {
    CSyncItem* item = context.SafeItem();
    return item && (item->flags() & FLAG_CONFLICT);
}

TEST_F(SmallCommandsTest, AConflictResolveCommandOfAnItemOutsideEveryProjectFolderEndsAtItsFirstRun) {
    // The kind's creator is offered by the commands; a test predicate stands for the local
    // scheduling predicates.
    OnEngine([] {
        OfferCommandKinds();
        CCommandFactory::Offer(CONFLICT_RESOLVE_COMMAND, ConflictNeeded, nullptr);
    });
    // A top folder of no project.
    const long long id = AddItem("loose", ITEM_TYPE_FOLDER, FLAG_CONFLICT);
    ASSERT_TRUE(WaitFor([&] { return m_Log.Count("Delete sync command ConflictResolveCommand ID " + std::to_string(id), 4) == 1; }))
        << m_Log.All();
    EXPECT_EQ(m_Log.Count("Create ConflictResolveCommand ID " + std::to_string(id), 4), 1u);
    EXPECT_EQ(Commands(), 0u);
    EXPECT_EQ(m_Log.Count("failed", 1), 0u) << m_Log.All();
    // Back to "not needed" for the other tests of this binary.
    OnEngine([] { CCommandFactory::Offer(CONFLICT_RESOLVE_COMMAND, NeverNeeded, nullptr); });
}

}  // namespace
}  // namespace velko::sync
