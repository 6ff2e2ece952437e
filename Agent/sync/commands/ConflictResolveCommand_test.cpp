// The conflict-resolve command as the engine's scheduler runs it, on a row of a real project
// folder (the resolver reaches the engine through the context the scheduler builds).
#include <gtest/gtest.h>

#include "Agent/sync/commands/ConflictResolveCommand.h"
#include "Agent/sync/commands/testing/ItemCommandFixture.h"
#include "Agent/sync/engine/CommandFactory.h"

namespace velko::sync {
namespace {

class ConflictResolveCommandTest : public ::testing::Test, public testing::CItemCommandFixture {
protected:
    void SetUp() override { SetUpEngine(); }
    void TearDown() override { m_Core->Halt(); }
};

// The scheduler's contexts once carried no engine services, so the resolver's first look at the
// database crashed the agent.
TEST_F(ConflictResolveCommandTest, AConflictWithoutACompetitorIsClearedAndTheCommandEnds) {
    const long long id = Add(m_Project, ITEM_TYPE_FOLDER, "c", "", AgentDirty, FLAG_CONFLICT);
    ASSERT_TRUE(WaitFor([&] { return (Row(id).flags & FLAG_CONFLICT) == 0; })) << m_Log.All();
    EXPECT_TRUE(WaitFor([&] { return !HasCommand(id, CONFLICT_RESOLVE_COMMAND); }));
    EXPECT_TRUE(Row(id).exists);
}

}  // namespace
}  // namespace velko::sync
