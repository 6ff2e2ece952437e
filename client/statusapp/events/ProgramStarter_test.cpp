/*
 * Checks how a program starter builds argument vectors, launches real child processes and lets go
 * of them once they exit. The launching tests start children, look at Running(), then turn the
 * event loop until the count falls to zero, since children are reaped from the loop. /bin/true and
 * a small shell script take the place of the desktop's opener.
 */
#include "client/statusapp/events/ProgramStarter.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include "platform/runloop/EventLoop.h"
#include "tests/support/TempFolder.h"

namespace velko::statusapp {
namespace {

using Args = std::vector<std::string>;

TEST(ProgramStarter, ArgumentVectorsNameTheProgramAndTheTab) {
    platform::CEventLoop loop;
    CProgramStarter starter(loop, "/opt/q/bin", "/usr/bin/xdg-open");
    EXPECT_EQ(starter.PreferencesArguments("Folders"), (Args{"/opt/q/bin/quillfen-prefs", "--tab", "Folders"}));
    // An empty tab drops the --tab option as well as its value, leaving the program alone.
    EXPECT_EQ(starter.PreferencesArguments(""), (Args{"/opt/q/bin/quillfen-prefs"}));
    EXPECT_EQ(starter.OpenerArguments("https://x.y/a b"), (Args{"/usr/bin/xdg-open", "https://x.y/a b"}));
}

TEST(ProgramStarter, ChildrenAreReapedFromTheLoopAndOptionsAreNeverPassed) {
    platform::CEventLoop loop;
    CProgramStarter starter(loop, "/nonexistent", "/bin/true");
    EXPECT_FALSE(starter.OpenPreferences("About"));  // no such program: nothing runs
    // The opener would read a leading dash as an option of its own, so such a target is refused;
    // an empty one is refused too.
    EXPECT_FALSE(starter.OpenWithDesktop("--help"));
    EXPECT_FALSE(starter.OpenWithDesktop(""));
    ASSERT_TRUE(starter.OpenWithDesktop("/tmp"));
    ASSERT_TRUE(starter.RevealWithDesktop("/tmp/x"));
    EXPECT_EQ(starter.Running(), 2u);
    const double deadline = loop.Now() + 10;  // only reached when the test fails
    while (starter.Running() > 0 && loop.Now() < deadline) loop.RunInMode(0.1, true);
    EXPECT_EQ(starter.Running(), 0u);
}

// The opener prints the address it failed on; a page's login ticket must not reach the tray's
// standard error, which is its log.
TEST(ProgramStarter, WhatTheOpenerPrintsStaysOutOfTheLog) {
    velko::testing::CTempFolder bin;
    const std::string opener = bin.Write("opener", "#!/bin/sh\necho \"out $1\"\necho \"err $1\" >&2\nexit 4\n");
    chmod(opener.c_str(), 0755);
    platform::CEventLoop loop;
    CProgramStarter starter(loop, "/nonexistent", opener);
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    // The result is kept and asserted only after both captures have ended: an ASSERT here would
    // leave the test with stdout and stderr still captured.
    const bool started = starter.OpenWithDesktop("https://web.example/login?ticket=SECRET-TICKET");
    const double deadline = loop.Now() + 10;  // only reached when the test fails
    while (started && starter.Running() > 0 && loop.Now() < deadline) loop.RunInMode(0.1, true);
    const std::string out = ::testing::internal::GetCapturedStdout();
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(started);
    EXPECT_EQ(starter.Running(), 0u);
    EXPECT_EQ(out.find("SECRET"), std::string::npos) << out;
    EXPECT_EQ(err.find("SECRET"), std::string::npos) << err;
}

}  // namespace
}  // namespace velko::statusapp
