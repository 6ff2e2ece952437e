#include "Agent/sync/module/bus/SmartLockState.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/clock/Clock.h"

using namespace velko;
using namespace velko::sync;

namespace {

// The programs register and remove files on the main loop while the engine asks on its thread:
// every answer is one the state had at some moment, and the locks keep ThreadSanitizer quiet.
TEST(SmartLockState, TheEngineReadsWhileTheProgramsRegister) {
    platform::CVirtualClock clock;
    CSmartLockState state(clock);
    state.Initialize();
    state.SetProgramPresent(true);
    state.SetInitialized();
    std::atomic<bool> done{false};
    std::atomic<int> postponedOther{0};
    std::thread engine([&] {
        while (!done.load()) {
            state.ShouldPostpone("/p/open");
            if (state.ShouldPostpone("/p/other")) postponedOther.fetch_add(1);
        }
    });
    for (int i = 0; i < 2000; ++i) {
        EXPECT_TRUE(state.Add("/p/open"));
        EXPECT_TRUE(state.ShouldPostpone("/p/open"));
        EXPECT_TRUE(state.Remove("/p/open"));
        if (i % 500 == 0) clock.Advance(10);
    }
    done.store(true);
    engine.join();
    EXPECT_EQ(postponedOther.load(), 0);
    EXPECT_FALSE(state.ShouldPostpone("/p/open"));
}

}  // namespace
