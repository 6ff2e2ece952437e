#include "client/statusapp/events/ProgramStarter.h"

#include <gtest/gtest.h>

#include "platform/runloop/EventLoop.h"

namespace velko::statusapp {
namespace {

using Args = std::vector<std::string>;

TEST(ProgramStarter, ArgumentVectorsNameTheProgramAndTheTab) {
    platform::CEventLoop loop;
    CProgramStarter starter(loop, "/opt/q/bin", "/usr/bin/xdg-open");
    EXPECT_EQ(starter.PreferencesArguments("Folders"), (Args{"/opt/q/bin/quillfen-prefs", "--tab", "Folders"}));
    EXPECT_EQ(starter.PreferencesArguments(""), (Args{"/opt/q/bin/quillfen-prefs"}));
    EXPECT_EQ(starter.OpenerArguments("https://x.y/a b"), (Args{"/usr/bin/xdg-open", "https://x.y/a b"}));
}

TEST(ProgramStarter, ChildrenAreReapedFromTheLoopAndOptionsAreNeverPassed) {
    platform::CEventLoop loop;
    CProgramStarter starter(loop, "/nonexistent", "/bin/true");
    EXPECT_FALSE(starter.OpenPreferences("About"));  // no such program: nothing runs
    EXPECT_FALSE(starter.OpenWithDesktop("--help"));
    EXPECT_FALSE(starter.OpenWithDesktop(""));
    ASSERT_TRUE(starter.OpenWithDesktop("/tmp"));
    ASSERT_TRUE(starter.RevealWithDesktop("/tmp/x"));
    EXPECT_EQ(starter.Running(), 2u);
    const double deadline = loop.Now() + 10;  // only reached when the test fails
    while (starter.Running() > 0 && loop.Now() < deadline) loop.RunInMode(0.1, true);
    EXPECT_EQ(starter.Running(), 0u);
}

}  // namespace
}  // namespace velko::statusapp
