#pragma once
// Included by the test support of every folder whose code opens network connections: the test
// binary fails when the loopback guard refused anything during its run (each CTest entry runs
// one test, so the failure names the test). A test that trips the guard on purpose resets the
// count once it has checked the refusal.
#include <gtest/gtest.h>

#include "common/os/LoopbackGuard.h"

namespace velko::testing_os {

class CLoopbackGuardCheck : public ::testing::Environment {
public:
    void TearDown() override {
        EXPECT_EQ(loopback_guard::Refusals(), 0u)
            << "a test aimed at a host outside loopback; the log names it (\"Loopback guard\")";
    }
};

inline ::testing::Environment* const kLoopbackGuardCheck =
    ::testing::AddGlobalTestEnvironment(new CLoopbackGuardCheck);

}  // namespace velko::testing_os
