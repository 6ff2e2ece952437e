/*
 * Checks the start-up decisions with tables of argument vectors and expected results: which gate
 * ends the process, how the start delay is read and taken out, what a restart passes on and which
 * argument counts as a URL. These are plain function calls that need no loop and no window. The
 * time-scale test is the one that changes process-wide state: it sets environment variables, and
 * first finds out whether this build reads them at all.
 */
#include "client/statusapp/LaunchGates.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace velko::statusapp {
namespace {

using Args = std::vector<std::string>;

// Root is refused only while rootAllowed is false. The "loginItem" row still expects kRefuseRoot,
// because that word is judged later, by AccountGate.
TEST(LaunchGates, EarlyGatesInOrder) {
    struct Case {
        Args arguments;
        bool root;
        bool rootAllowed;
        ELaunchGate expected;
    } cases[] = {
        {{}, false, false, ELaunchGate::kRun},
        {{"upgraded"}, false, false, ELaunchGate::kSilentUpgrade},
        // The upgrade restart comes before the root refusal.
        {{"upgraded"}, true, false, ELaunchGate::kSilentUpgrade},
        {{}, true, false, ELaunchGate::kRefuseRoot},
        {{"loginItem"}, true, false, ELaunchGate::kRefuseRoot},
        {{}, true, true, ELaunchGate::kRun},
        // Only the whole word counts.
        {{"--upgraded"}, false, false, ELaunchGate::kRun},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(EarlyGate(c.arguments, c.root, c.rootAllowed), c.expected)
            << (c.arguments.empty() ? "" : c.arguments[0]) << " root=" << c.root;
    }
}

// The rcid turns the two gates in opposite directions: an empty one stops "loginItem", a set one
// stops "silentInstall". With both words given, one gate fires either way, so the combined rows
// differ only by rcid.
TEST(LaunchGates, AccountGatesDependOnTheFirstAccountsRcid) {
    struct Case {
        Args arguments;
        std::string rcid;
        ELaunchGate expected;
    } cases[] = {
        {{"loginItem"}, "", ELaunchGate::kLoginItemWithoutAccount},
        {{"loginItem"}, "R1", ELaunchGate::kRun},
        {{"silentInstall"}, "R1", ELaunchGate::kSilentInstallNotNeeded},
        {{"silentInstall"}, "", ELaunchGate::kRun},
        {{"loginItem", "silentInstall"}, "", ELaunchGate::kLoginItemWithoutAccount},
        {{"loginItem", "silentInstall"}, "R1", ELaunchGate::kSilentInstallNotNeeded},
        {{}, "", ELaunchGate::kRun},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(AccountGate(c.arguments, c.rcid), c.expected) << c.arguments.size() << " rcid=" << c.rcid;
    }
    // Compared character by character, the spacing after "INFO:" included.
    EXPECT_EQ(GateLogLine(ELaunchGate::kLoginItemWithoutAccount), "INFO:loginItem cannot initiate orsetta, exiting");
    EXPECT_EQ(GateLogLine(ELaunchGate::kSilentInstallNotNeeded), "INFO: silent install not needed; exiting");
    EXPECT_EQ(GateLogLine(ELaunchGate::kRefuseRoot), "INFO: application is not allowed to run under root");
    EXPECT_EQ(GateLogLine(ELaunchGate::kRun), "");
}

// A rejected value is still removed along with its option: "--start-delay 61" gives no seconds and
// an empty rest, so the bad number is not left behind as a stray argument. "nan" has a row of its
// own because every ordering comparison with it is false, which a careless range check would let
// through.
TEST(LaunchGates, StartDelayIsTakenOutAndBounded) {
    struct Case {
        Args arguments;
        std::optional<double> seconds;
        Args rest;
    } cases[] = {
        {{"--start-delay", "5"}, 5.0, {}},
        {{"loginItem", "--start-delay", "0.5", "zmr:x"}, 0.5, {"loginItem", "zmr:x"}},
        {{"--start-delay", "61"}, std::nullopt, {}},
        {{"--start-delay", "-1"}, std::nullopt, {}},
        {{"--start-delay", "5s"}, std::nullopt, {}},
        {{"--start-delay", "nan"}, std::nullopt, {}},
        {{"--start-delay"}, std::nullopt, {}},
        {{"upgraded"}, std::nullopt, {"upgraded"}},
    };
    for (const Case& c : cases) {
        const SStartDelay got = TakeStartDelay(c.arguments);
        EXPECT_EQ(got.seconds, c.seconds) << c.arguments.back();
        EXPECT_EQ(got.rest, c.rest) << c.arguments.back();
    }
}

TEST(LaunchGates, RestartIsTheExecutableWithTheDelayOnly) {
    EXPECT_EQ(RestartArguments("/opt/b/brimo-quillfen", 5), (Args{"/opt/b/brimo-quillfen", "--start-delay", "5"}));
    // What a restart passes, the restarted program reads back.
    const Args args = RestartArguments("/x", kRestartDelaySeconds);
    // The first element is the executable itself, so it is skipped as a program's own argument
    // handling would skip it.
    EXPECT_EQ(TakeStartDelay(Args(args.begin() + 1, args.end())).seconds, kRestartDelaySeconds);
    EXPECT_FALSE(SpawnRestart("", 5));
}

// The scheme has to start the argument; "zmr:" further inside another URL does not count.
TEST(LaunchGates, UrlArgumentIsTheSchemesOnly) {
    EXPECT_EQ(UrlArgument({"loginItem", "zmr:exit"}), std::optional<std::string>("zmr:exit"));
    EXPECT_EQ(UrlArgument({"https://example.invalid/zmr:x"}), std::nullopt);
    EXPECT_EQ(UrlArgument({}), std::nullopt);
}

TEST(LaunchGates, TimeScaleForTestsTakesOnlyAFactorAboveZeroAndAtMostOne) {
    struct SCase {
        const char* text;
        double scale;
    };
    const SCase cases[] = {{nullptr, 1.0}, {"", 1.0},    {"0.25", 0.25}, {"1", 1.0},   {"0", 1.0},
                           {"-0.5", 1.0},  {"2", 1.0},   {"0.5x", 1.0},  {"nan", 1.0}, {"1e-3", 0.001}};
    // Whether this build was made for tests: only those read the variables.
    const char* root = getenv("ZMR_TEST_ALLOW_ROOT");
    // Copied before setenv, which may invalidate the text that getenv returned.
    const std::string rootBefore = root ? root : "";
    setenv("ZMR_TEST_ALLOW_ROOT", "1", 1);
    const bool hooks = RootAllowedForTests();
    if (root)
        setenv("ZMR_TEST_ALLOW_ROOT", rootBefore.c_str(), 1);
    else
        unsetenv("ZMR_TEST_ALLOW_ROOT");
    for (const SCase& c : cases) {
        if (c.text)
            setenv("ZMR_TRAY_TIME_SCALE", c.text, 1);
        else
            unsetenv("ZMR_TRAY_TIME_SCALE");
        EXPECT_DOUBLE_EQ(TimeScaleForTests(), hooks ? c.scale : 1.0) << (c.text ? c.text : "(unset)");
    }
    // Left unset, so that later tests in this process see the default scale.
    unsetenv("ZMR_TRAY_TIME_SCALE");
}

}  // namespace
}  // namespace velko::statusapp
