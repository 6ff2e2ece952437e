/*
 * Checks the plan parser, the pass counting and the kill action through the public calls. The plan
 * is shared by the whole process, so the fixture clears it after each test.
 */
#include "Agent/FileSystem/TestHooks.h"

#include <gtest/gtest.h>
#include <signal.h>

namespace velko {
namespace {

class TestHooks : public ::testing::Test {
protected:
    void TearDown() override { test_hooks::Clear(); }
};

TEST_F(TestHooks, PlansThatDoNotParseInstallNothing) {
    ASSERT_TRUE(test_hooks::Configure("a=act"));
    // Among these, "a=act," fails for its empty last step, "a#0=act" because passes start at 1,
    // and "a#2x=act" for the text after the number.
    for (const char* plan : {"", "a", "a=", "=act", "a=stop", "a#0=act", "a#=act", "a#2x=act", "a=act,", "#1=act"})
        EXPECT_FALSE(test_hooks::Configure(plan)) << plan;
    EXPECT_TRUE(test_hooks::Reached("a")) << "a refused plan replaced the one before";
}

TEST_F(TestHooks, ActsOnTheNamedPassOnly) {
    ASSERT_TRUE(test_hooks::Configure("a#2=act,b=act"));
    EXPECT_FALSE(test_hooks::Reached("a"));
    EXPECT_TRUE(test_hooks::Reached("a"));
    EXPECT_FALSE(test_hooks::Reached("a"));
    EXPECT_TRUE(test_hooks::Reached("b"));
    EXPECT_TRUE(test_hooks::Reached("b"));
    EXPECT_FALSE(test_hooks::Reached("c"));
    // A new plan counts from the start.
    ASSERT_TRUE(test_hooks::Configure("a#1=act"));
    EXPECT_TRUE(test_hooks::Reached("a"));
}

TEST_F(TestHooks, KillEndsTheProcessAtThatPass) {
    ASSERT_TRUE(test_hooks::Configure("k#2=kill"));
    EXPECT_FALSE(test_hooks::Reached("k"));
    // The kill happens in a child process, where this is the second pass of "k"; the test process
    // itself survives.
    EXPECT_EXIT(test_hooks::Reached("k"), ::testing::KilledBySignal(SIGKILL), "");
}

}  // namespace
}  // namespace velko
