// The project name generator's sequence ends: with every number taken locally, or once it has
// handed out as many names as the sequence has, it answers an empty name instead of looping.
#include "Agent/sync/commands/ProjectNameGenerator.h"

#include <gtest/gtest.h>

#include <set>

#include "Agent/sync/engine/testing/EngineTestSupport.h"
#include "Agent/sync/engine/testing/ProjectTestSupport.h"

namespace velko::sync {
namespace {

class ProjectNameGeneratorBoundTest : public ::testing::Test, public testing::CEngineFixture {
protected:
    void SetUp() override {
        Start();
        OnEngine([&] { m_Root = testing::AddRoot(Engine(), m_Folder.Path() + "/mpf"); });
    }
    void TearDown() override { m_Core->Halt(); }
    // Local projects named "Reports <n>" for every n from 1 to 999 but those kept free.
    void TakeAllBut(const std::set<int>& free) {
        OnEngine([&] {
            sqlite3x::sqlite3_transaction transaction(Engine().SyncDb());
            for (int n = 1; n <= 999; ++n)
                if (!free.count(n)) testing::AddProject(Engine(), m_Root, "Reports " + std::to_string(n), "p" + std::to_string(n));
            transaction.commit();
        });
    }
    int64_t m_Root = 0;
};

TEST_F(ProjectNameGeneratorBoundTest, TheSequenceEndsWithAnEmptyName) {
    struct SCase {
        const char* what;
        std::set<int> free;  // numbers not taken locally (all free: nothing planted)
        bool plantNone;
        int calls;                     // Generate calls made
        std::vector<std::string> last;  // what the last calls answered, in order
    } cases[] = {
        {"every number taken", {}, false, 2, {"", ""}},
        {"one number left among the random ones", {537}, false, 2, {"Reports 537", "Reports 537"}},
        {"one small number left", {4}, false, 1, {"Reports 4"}},
        // Each name refused by the service in turn: the sequence's 999 names, then none.
        {"nothing taken, every name refused", {}, true, 1000, {"", ""}},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.what);
        OnEngine([&] {
            Engine().SyncDb().executenonquery("delete from sync_projects");
            Engine().SyncDb().executenonquery("delete from sync_items");
        });
        if (!c.plantNone) TakeAllBut(c.free);
        std::vector<std::string> answers;
        OnEngine([&] {
            CProjectNameGenerator generator;
            for (int i = 0; i < c.calls; ++i) answers.push_back(generator.Generate(Engine().ProjectsDb(), "Reports"));
            // A reset starts the sequence again.
            generator.Reset();
            answers.push_back(generator.Generate(Engine().ProjectsDb(), "Reports"));
        });
        const std::string afterReset = answers.back();
        answers.pop_back();
        const std::vector<std::string> last(answers.end() - std::min(answers.size(), c.last.size()), answers.end());
        if (c.plantNone) {
            // 999 names, then nothing.
            EXPECT_EQ(answers[998].empty(), false);
            EXPECT_EQ(answers[999], "");
            EXPECT_EQ(afterReset, "Reports 1");
        } else {
            EXPECT_EQ(last, c.last);
            EXPECT_EQ(afterReset, c.last.front());
        }
        EXPECT_EQ(m_Log.Count("Sync: no free project name left for Reports", 1) > 0, c.last.back().empty());
        m_Log.Clear();
    }
}

}  // namespace
}  // namespace velko::sync
