/*
 * Checks CBusDictionary on its own and CBusConnection against a live session bus. The fixture
 * opens two connections; signals sent by one are collected by handlers into vectors local to the
 * test, which are then compared. Handlers run only while a connection is pumped, by PumpUntil,
 * Wait or an event loop, and that happens on the test's own thread, so the vectors need no lock. A
 * match must be added before the signal is emitted, or the signal is missed. The dictionary test
 * and the unopened-connection test need no bus.
 */
#include "platform/bus/Bus.h"

#include <gtest/gtest.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <initializer_list>
#include <thread>
#include <vector>

#include "tests/support/ChildProcess.h"

namespace velko::platform {
namespace {

// A path of this process's own: other tests may broadcast on the same bus at the same time.
const std::string kPath = "/com/brimo/zmr/test" + std::to_string(getpid());
constexpr const char* kInterface = "com.velko.client";

double MonotonicSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// Pumps the connections until done() holds or 10 s pass (only reached when a test fails).
bool PumpUntil(std::initializer_list<CBusConnection*> connections, const std::function<bool()>& done) {
    double deadline = MonotonicSeconds() + 10;
    while (!done()) {
        if (MonotonicSeconds() > deadline) return false;
        // Wait's result is dropped, so a connection that fails shows up as the 10 s timeout. The
        // connections take turns: with two idle ones a round lasts about 40 ms, and done() is
        // asked only between rounds.
        for (auto* c : connections) c->Wait(0.02);
    }
    return true;
}

// The connections outlive the test body's locals, which the handlers capture by reference, so
// nothing may pump them after the body ends, for example in a TearDown.
class BusTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Skipping in SetUp also keeps the test body from running. Only the variable is asked, so
        // a bus reachable just through XDG_RUNTIME_DIR is skipped too.
        if (!getenv("DBUS_SESSION_BUS_ADDRESS")) GTEST_SKIP() << "no session bus";
        ASSERT_EQ(0, a.OpenSession());
        ASSERT_EQ(0, b.OpenSession());
    }
    CBusConnection a;
    CBusConnection b;
};

TEST(BusDictionaryTest, TypedReadsAndEquality) {
    CBusDictionary d;
    d.SetString("s", "text");
    d.SetInt32("i", -2);
    // 2^40 lies wholly above the low 32 bits, so the 32-bit read below must give exactly 7.
    d.SetInt64("x", (int64_t(1) << 40) + 7);
    EXPECT_EQ("text", d.GetString("s"));
    EXPECT_FALSE(d.GetString("i"));
    EXPECT_FALSE(d.GetInt32("s"));
    EXPECT_FALSE(d.GetInt32("missing"));
    EXPECT_EQ(-2, d.GetInt64("i"));
    EXPECT_EQ(7, d.GetInt32("x"));  // a 32-bit read keeps the low bits
    EXPECT_FALSE(d.AddString("s", "other"));
    EXPECT_EQ("text", d.GetString("s"));

    CBusDictionary e = d;
    e.SetInt64("i", -2);  // same value, other width
    EXPECT_TRUE(d == e);
    e.SetString("i", "-2");
    EXPECT_FALSE(d == e);
}

TEST_F(BusTest, SignalReachesOtherConnectionAndItsSender) {
    std::vector<SBusSignal> gotA, gotB;
    ASSERT_NE(0u, a.AddSignalMatch(kPath, kInterface, [&](const SBusSignal& s) { gotA.push_back(s); }));
    ASSERT_NE(0u, b.AddSignalMatch(kPath, kInterface, [&](const SBusSignal& s) { gotB.push_back(s); }));

    CBusDictionary body;
    body.SetString("event_name", "scan_activity");
    body.SetString("empty", "");
    body.SetInt32("status", -3);
    body.SetInt64("timestamp", 1700000000123LL);
    // Another object and another interface must not reach these matches.
    ASSERT_EQ(0, a.EmitSignal("/com/brimo/zmr/other", kInterface, "AgentEvent", body));
    ASSERT_EQ(0, a.EmitSignal(kPath, "com.velko.other", "AgentEvent", body));
    // The matching signal goes last. The bus keeps one sender's order, so a wrongly delivered
    // earlier signal would already be in the vectors when this one arrives, and the size check of
    // 1 would catch it.
    ASSERT_EQ(0, a.EmitSignal(kPath, kInterface, "AgentEvent", body));

    ASSERT_TRUE(PumpUntil({&a, &b}, [&] { return !gotA.empty() && !gotB.empty(); }));
    for (auto* got : {&gotA, &gotB}) {
        ASSERT_EQ(1u, got->size());
        const SBusSignal& s = got->front();
        EXPECT_EQ(kPath, s.path);
        EXPECT_EQ(kInterface, s.interface);
        EXPECT_EQ("AgentEvent", s.member);
        EXPECT_EQ(a.UniqueName(), s.sender);
        ASSERT_TRUE(s.hasDictionary);
        // Equality ignores integer width, so this would still pass if status came back as 64 bits;
        // that is why the stored types are checked separately.
        EXPECT_TRUE(s.dictionary == body);
        // Widths survive the trip.
        EXPECT_TRUE(std::holds_alternative<int32_t>(*s.dictionary.Find("status")));
        EXPECT_TRUE(std::holds_alternative<int64_t>(*s.dictionary.Find("timestamp")));
    }
}

TEST_F(BusTest, ForeignIntegerKindsAreWidenedAndOtherKindsSkipped) {
    std::vector<SBusSignal> got;
    ASSERT_NE(0u, a.AddSignalMatch(kPath, kInterface, [&](const SBusSignal& s) { got.push_back(s); }));
    // gdbus sends the kinds this side never writes itself.
    ASSERT_EQ(0, velko::testing::RunProgram(
                     {"gdbus", "emit", "--session", "--object-path", kPath, "--signal",
                      std::string(kInterface) + ".AgentEvent",
                      "{'y': <byte 200>, 'n': <int16 -5>, 'q': <uint16 65000>, 'u': <uint32 4000000000>, "
                      "'t': <uint64 9000000000>, 'b': <true>, 'f': <false>, 'd': <1.5>, 's': <'text'>}"},
                     "", ""));
    ASSERT_TRUE(PumpUntil({&a}, [&] { return !got.empty(); }));
    ASSERT_TRUE(got.front().hasDictionary);
    const CBusDictionary& d = got.front().dictionary;
    struct SCase {
        const char* key;
        int64_t value;
        bool wide;
    };
    // The expected width follows from the value's range: 65000 fits in 32 signed bits, while
    // 4000000000 is above 2147483647 and has to be stored as 64 bits. Booleans arrive as 32-bit 1
    // and 0.
    for (const SCase& c : {SCase{"y", 200, false}, SCase{"n", -5, false}, SCase{"q", 65000, false},
                           SCase{"u", 4000000000LL, true}, SCase{"t", 9000000000LL, true}, SCase{"b", 1, false},
                           SCase{"f", 0, false}}) {
        const auto* v = d.Find(c.key);
        ASSERT_TRUE(v) << c.key;
        EXPECT_EQ(c.wide, std::holds_alternative<int64_t>(*v)) << c.key;
        EXPECT_EQ(c.value, d.GetInt64(c.key)) << c.key;
    }
    // The dictionary has no alternative for a double, so that entry alone is left out; the string
    // written after it must still be read.
    EXPECT_FALSE(d.Find("d"));
    EXPECT_EQ("text", d.GetString("s"));
}

TEST_F(BusTest, SignalsArriveInOrderAndRemovedMatchesStopReceiving) {
    // Each handler removes the other match: whichever runs first is the only one to see
    // anything, even of the signals already read in the same pass.
    std::vector<std::string> got;
    // Declared ahead of the lambdas because each handler needs the other's id. The handlers read
    // the ids when they run, which is after both are assigned, since b is not pumped before then.
    CBusConnection::MatchId first = 0, second = 0;
    first = b.AddSignalMatch(kPath, kInterface, [&](const SBusSignal& s) {
        got.push_back(s.member);
        b.RemoveSignalMatch(second);
    });
    second = b.AddSignalMatch(kPath, kInterface, [&](const SBusSignal& s) {
        got.push_back(s.member);
        b.RemoveSignalMatch(first);
    });
    ASSERT_NE(0u, first);
    ASSERT_NE(0u, second);

    for (const char* member : {"SettingsChanged", "ReportStatus", "AgentError"})
        ASSERT_EQ(0, a.EmitSignal(kPath, kInterface, member, CBusDictionary()));
    ASSERT_TRUE(PumpUntil({&b}, [&] { return got.size() >= 3; }));
    // Gives surplus deliveries time to turn up. If removal did not take effect, both handlers
    // would record each signal and the list would grow towards six entries.
    b.Wait(0.05);
    EXPECT_EQ((std::vector<std::string>{"SettingsChanged", "ReportStatus", "AgentError"}), got);
}

TEST_F(BusTest, LoopDeliversOnItsThreadWhateverThreadEmits) {
    CEventLoop loop;
    std::vector<std::string> got;
    std::thread::id handlerThread;
    ASSERT_NE(0u, b.AddSignalMatch(kPath, kInterface, [&](const SBusSignal& s) {
        handlerThread = std::this_thread::get_id();
        got.push_back(*s.dictionary.GetString("n"));
        if (got.size() == 2) loop.Stop();
    }));
    ASSERT_TRUE(b.Attach(loop));
    // Emits through b itself from a second thread, to show that emitting does not run b's handler
    // on the emitting thread.
    std::thread poster([&] {
        for (const char* n : {"1", "2"}) {
            CBusDictionary d;
            d.SetString("n", n);
            EXPECT_EQ(0, b.EmitSignal(kPath, kInterface, "AgentEvent", d));
        }
    });
    poster.join();
    // Only the handler calls Stop, and only at the second signal, so kRunStopped means both were
    // delivered by this run.
    EXPECT_EQ(CEventLoop::kRunStopped, loop.RunInMode(10, false));
    EXPECT_EQ((std::vector<std::string>{"1", "2"}), got);
    EXPECT_EQ(std::this_thread::get_id(), handlerThread);
    // The loop is a local and dies before the fixture's b, whose destructor detaches from its
    // loop, so b has to let go of it here.
    b.Detach();
    EXPECT_EQ(nullptr, b.AttachedLoop());
}

TEST_F(BusTest, RejectsMatchRuleInjection) {
    int error = 0;
    // The quote would end the interface value inside the match rule and add a member condition of
    // its own. Such a string must be refused, not passed on to the bus.
    EXPECT_EQ(0u, b.AddSignalMatch(kPath, "com.velko.client',member='x", [](const SBusSignal&) {}, &error));
    EXPECT_EQ(-EINVAL, error);
}

// A program's presence followed by its well-known name: already owned when the watch starts,
// then lost when the owner gives it up or closes, gained again by a new owner.
TEST_F(BusTest, AWatchedNameReportsItsOwnerComingAndGoing) {
    // The process id keeps parallel runs apart. It follows letters because an element of a
    // well-known bus name may not begin with a digit.
    const std::string name = "com.velko.client.Test" + std::to_string(getpid());
    ASSERT_EQ(0, a.RequestName(name));
    std::vector<bool> changes;
    bool owned = false;
    // Starts at a value other than 0, so the check below proves that a successful watch writes it.
    int error = 1;
    const auto id = b.WatchNameOwner(name, [&](bool now) { changes.push_back(now); }, &owned, &error);
    ASSERT_NE(0u, id);
    EXPECT_EQ(0, error);
    EXPECT_TRUE(owned);

    ASSERT_EQ(0, a.ReleaseName(name));
    ASSERT_TRUE(PumpUntil({&a, &b}, [&] { return !changes.empty(); }));
    EXPECT_EQ(changes, std::vector<bool>{false});
    {
        CBusConnection program;
        ASSERT_EQ(0, program.OpenSession());
        ASSERT_EQ(0, program.RequestName(name));
        // The refused request must not queue either: a queued one would hand the name to a when
        // program closes, and the name would never become free for the last change.
        EXPECT_EQ(-EEXIST, a.RequestName(name));
        // Waits inside the scope so that the gain is seen while program still owns the name.
        ASSERT_TRUE(PumpUntil({&a, &b}, [&] { return changes.size() == 2; }));
    }  // the bus takes the name back from a closed connection
    ASSERT_TRUE(PumpUntil({&a, &b}, [&] { return changes.size() == 3; }));
    EXPECT_EQ(changes, (std::vector<bool>{false, true, false}));

    b.RemoveSignalMatch(id);
    // The name gains an owner once more, a change the removed watch would have reported as a
    // fourth entry.
    ASSERT_EQ(0, a.RequestName(name));
    b.Wait(0.05);
    EXPECT_EQ(changes.size(), 3u);

    CBusConnection late;
    ASSERT_EQ(0, late.OpenSession());
    EXPECT_NE(0u, late.WatchNameOwner(name, [](bool) {}, &owned));
    EXPECT_TRUE(owned);
    EXPECT_EQ(0u, late.WatchNameOwner("com.velko.client',arg0='x", [](bool) {}, &owned, &error));
    EXPECT_EQ(-EINVAL, error);
}

// Uses no fixture, so it runs without a session bus too.
TEST(BusStandaloneTest, UnopenedConnectionReportsNotConnected) {
    CBusConnection c;
    EXPECT_EQ(-ENOTCONN, c.EmitSignal(kPath, kInterface, "AgentEvent", CBusDictionary()));
    EXPECT_EQ(-ENOTCONN, c.Process());
    EXPECT_FALSE(c.IsOpen());
}

}  // namespace
}  // namespace velko::platform
