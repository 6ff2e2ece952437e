/*
 * Tests the dispatcher's calling order, its removals and changes made by handlers in the middle of
 * a dispatch, then the sink forwarders and the key/value list builder. Handlers append a label to
 * one shared list, so an expected vector states both who was called and in which order. Most
 * dispatcher tests call NotifyAgentEvent directly and need no bus; a single test sends an event
 * through the session bus and is skipped where there is none.
 */
#include "client/common/agents/AgentEventDispatcher.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace velko::client {
namespace {

// Shared by the handlers of the tests, so it must be cleared before each event that is checked on
// its own.
std::vector<std::string>& Calls() {
    static std::vector<std::string> calls;
    return calls;
}

// OnEvent and OnOther leave different labels, "C" and "C*" for instance, so a test can tell which
// of two selectors on one target was called.
struct SHandler {
    explicit SHandler(std::string name) : name(std::move(name)) {}
    void OnEvent(const NotificationDictionary&) { Calls().push_back(name); }
    void OnOther(const NotificationDictionary&) { Calls().push_back(name + "*"); }
    std::string name;
};

// The fixture's dispatcher observes nothing, so events come only from Send. As d is a member, it
// outlives the handlers that a test body declares locally.
class AgentEventDispatcherTest : public ::testing::Test {
protected:
    void SetUp() override { Calls().clear(); }
    std::vector<std::string> Send(const std::string& name) {
        // Clearing here makes the returned list cover this one event, even when a test sends
        // several.
        Calls().clear();
        d.NotifyAgentEvent(name, NotificationDictionary(), std::string("1"));
        return Calls();
    }
    CAgentEventDispatcher d;
    SHandler a{"A"}, b{"B"}, c{"C"};
};

using V = std::vector<std::string>;

TEST_F(AgentEventDispatcherTest, FirstRegistrationFirstThenNewestToOldest) {
    d.RegisterEventName("ev", &a, &SHandler::OnEvent);
    d.RegisterEventName("ev", &b, &SHandler::OnEvent);
    d.RegisterEventName("ev", &c, &SHandler::OnEvent);
    // B went in behind A, then C went in behind A as well and pushed B back.
    EXPECT_EQ(Send("ev"), (V{"A", "C", "B"}));
    EXPECT_EQ(Send("nobody-listens"), V{});
}

TEST_F(AgentEventDispatcherTest, DoubleRegistrationRunsTwiceAndOneRemovalLeavesOne) {
    d.RegisterEventName("ev", &a, &SHandler::OnEvent);
    d.RegisterEventName("ev", &a, &SHandler::OnEvent);
    EXPECT_EQ(Send("ev"), (V{"A", "A"}));
    // The first removal takes the second node, because successors are searched before the head.
    // The next one finds no successor, removes the head and with it the name.
    d.UnregisterEventName("ev", &a, &SHandler::OnEvent);
    EXPECT_EQ(Send("ev"), (V{"A"}));
    d.UnregisterEventName("ev", &a, &SHandler::OnEvent);
    EXPECT_EQ(Send("ev"), V{});
    EXPECT_FALSE(d.HasEventName("ev"));
}

// Each case starts from the same chain in a new dispatcher, applies one removal and compares the
// handlers still called under "ev". The case that names A's own selector covers the path where no
// successor matches and the head is removed.
TEST_F(AgentEventDispatcherTest, RemovalsTable) {
    struct SCase {
        const char* what;
        std::function<void(CAgentEventDispatcher&, SHandler&, SHandler&, SHandler&)> remove;
        V expected;
        // Whether "ev" must still have an entry in the map afterwards.
        bool nameKept;
    };
    const std::vector<SCase> cases = {
        {"first target under the name", [](auto& d, auto& a, auto&, auto&) { d.UnregisterEventName("ev", &a); },
         V{"C*", "C", "B"}, true},
        {"a target everywhere", [](auto& d, auto&, auto&, auto& c) { d.UnregisterTarget(&c); }, V{"A", "B"}, true},
        {"one selector of a target",
         [](auto& d, auto&, auto&, auto& c) { d.UnregisterEventName("ev", &c, &SHandler::OnOther); },
         V{"A", "C", "B"}, true},
        {"selector of the first only",
         [](auto& d, auto& a, auto&, auto&) { d.UnregisterEventName("ev", &a, &SHandler::OnEvent); },
         V{"C*", "C", "B"}, true},
        {"every target", [](auto& d, auto& a, auto& b, auto& c) {
             // A is the head at this point, so its removal moves the head on to C*. Removing B and
             // then C empties the chain.
             d.UnregisterTarget(&a);
             d.UnregisterTarget(&b);
             d.UnregisterTarget(&c);
         }, V{}, false},
    };
    for (const SCase& k : cases) {
        SCOPED_TRACE(k.what);
        CAgentEventDispatcher fresh;
        // The four registrations under "ev" build the chain A, C*, C, B.
        fresh.RegisterEventName("ev", &a, &SHandler::OnEvent);
        fresh.RegisterEventName("ev", &b, &SHandler::OnEvent);
        fresh.RegisterEventName("ev", &c, &SHandler::OnEvent);
        fresh.RegisterEventName("ev", &c, &SHandler::OnOther);
        // A second name for C makes UnregisterTarget(&c) go through more than one chain.
        fresh.RegisterEventName("other", &c, &SHandler::OnEvent);
        k.remove(fresh, a, b, c);
        Calls().clear();
        // The dispatcher does not use the agent id, so an empty one changes nothing.
        fresh.NotifyAgentEvent("ev", NotificationDictionary(), std::nullopt);
        EXPECT_EQ(Calls(), k.expected);
        EXPECT_EQ(fresh.HasEventName("ev"), k.nameKept);
    }
}

// A handler that unregisters and frees another target, then itself, during one dispatch: the
// freed target must not be called (ASan sees a use after free otherwise) and the walk goes on.
struct SSelfRemover {
    // The test sets both pointers before the handler can run. victim points at the test's own
    // unique_ptr, so that the handler can free the object.
    CAgentEventDispatcher* d = nullptr;
    std::unique_ptr<SHandler>* victim = nullptr;
    void OnEvent(const NotificationDictionary&) {
        Calls().push_back("R");
        // The target is unregistered before it is freed. In the other order the chain would hold a
        // dangling pointer for a moment.
        d->UnregisterTarget(victim->get());
        victim->reset();
        // This unlinks the node whose call is running; the reference held by the walk keeps its
        // function object alive until it returns.
        d->UnregisterTarget(this);
        SHandler* late = new SHandler("late");
        lateHandlers.emplace_back(late);
        // The new node goes in directly behind A, a place this walk has already passed, and its
        // serial is newer than the walk's limit too.
        d->RegisterEventName("ev", late, &SHandler::OnEvent);
    }
    // Owns the late handlers, which must stay alive while they are registered, beyond the end of
    // OnEvent.
    std::vector<std::unique_ptr<SHandler>> lateHandlers;
};

TEST_F(AgentEventDispatcherTest, UnregisteringInsideAHandlerNeverCallsTheRemovedTarget) {
    auto victim = std::make_unique<SHandler>("V");
    SSelfRemover remover;
    remover.d = &d;
    remover.victim = &victim;
    d.RegisterEventName("ev", &a, &SHandler::OnEvent);
    d.RegisterEventName("ev", victim.get(), &SHandler::OnEvent);
    d.RegisterEventName("ev", &remover, &SSelfRemover::OnEvent);
    d.RegisterEventName("ev", &b, &SHandler::OnEvent);
    // Order A, B, remover, victim: the victim is freed before the walk reaches it.
    EXPECT_EQ(Send("ev"), (V{"A", "B", "R"}));
    // The handler added during the dispatch runs from the next event on; the others are gone.
    EXPECT_EQ(Send("ev"), (V{"A", "late", "B"}));
    // The late handler is owned by remover and goes away with it, so it is unregistered here along
    // with A and B. This also shows that the name disappears with its last handler.
    d.UnregisterTarget(&a);
    d.UnregisterTarget(&b);
    d.UnregisterTarget(remover.lateHandlers[0].get());
    EXPECT_FALSE(d.HasEventName("ev"));
}

// A handler that unregisters itself must not cost the handlers after it this event.
TEST_F(AgentEventDispatcherTest, HandlerRemovingItselfLeavesTheRestOfTheChainCalled) {
    struct SOnce {
        CAgentEventDispatcher* d;
        void OnEvent(const NotificationDictionary&) {
            Calls().push_back("once");
            // The node leaves the chain while it is being called, but its next pointer still leads
            // to C.
            d->UnregisterTarget(this);
        }
    } once{&d};
    d.RegisterEventName("ev", &a, &SHandler::OnEvent);
    d.RegisterEventName("ev", &c, &SHandler::OnEvent);
    d.RegisterEventName("ev", &once, &SOnce::OnEvent);  // chain: A, once, C
    EXPECT_EQ(Send("ev"), (V{"A", "once", "C"}));
    EXPECT_EQ(Send("ev"), (V{"A", "C"}));
}

// The chain is X, B, A. X removes itself, so B becomes the head; then A goes, and removing B
// erases the name. The walk still holds X and follows its next pointer to B, which is marked as
// removed and therefore not called.
TEST_F(AgentEventDispatcherTest, RemovingTheWholeNameFromItsFirstHandler) {
    struct SClearer {
        CAgentEventDispatcher* d;
        SHandler* others[2];
        void OnEvent(const NotificationDictionary&) {
            Calls().push_back("X");
            // The head removes itself first, so the later removals work on a chain that no longer
            // contains the node being called.
            d->UnregisterTarget(this);
            for (SHandler* h : others) d->UnregisterTarget(h);
        }
    } clearer{&d, {&a, &b}};
    d.RegisterEventName("ev", &clearer, &SClearer::OnEvent);
    d.RegisterEventName("ev", &a, &SHandler::OnEvent);
    d.RegisterEventName("ev", &b, &SHandler::OnEvent);
    EXPECT_EQ(Send("ev"), V{"X"});
    EXPECT_FALSE(d.HasEventName("ev"));
}

// One object implements the five interfaces and writes what it received into last, with "-" for a
// missing agent id. Its base classes may lie at different addresses, which is why the test casts
// to the exact interface before passing a context.
struct SSinks : IAgentEventSink, IConnectionStatusSink, IAgentSettingsSink, IConnectionErrorSink, IReportStatusSink {
    std::string last;
    void NotifyAgentEvent(const std::string& name, const NotificationDictionary& info,
                          const std::optional<std::string>& agentId) override {
        last = "event " + name + " " + agentId.value_or("-") + " " + info.GetString("k").value_or("");
    }
    void NotifyConnectionStatus(int status, long timestamp, const std::optional<std::string>& agentId) override {
        last = "status " + std::to_string(status) + " " + std::to_string(timestamp) + " " + agentId.value_or("-");
    }
    void NotifyAgentSettings(unsigned hint, const std::optional<std::string>& agentId) override {
        last = "settings " + std::to_string(hint) + " " + agentId.value_or("-");
    }
    void NotifyConnectionError(const std::string& tag, const std::string& message, int domain, int code,
                               const std::optional<std::string>& agentId) override {
        last = "error " + tag + " " + message + " " + std::to_string(domain) + " " + std::to_string(code) + " " +
               agentId.value_or("-");
    }
    void NotifyReportStatus(const std::optional<std::string>& agentId) override {
        last = "report " + agentId.value_or("-");
    }
};

// Over the session bus, as the programs run: the sender's pairs end at the null value, and the
// dispatcher hands the whole dictionary, "agent-id" and "event_name" included, to its handler.
TEST(AgentEventDispatcherBus, PostedEventReachesTheRegisteredHandler) {
    // A machine without a session bus skips the test rather than failing it.
    if (!getenv("DBUS_SESSION_BUS_ADDRESS")) GTEST_SKIP() << "no session bus";
    platform::CEventLoop* loop = platform::CEventLoop::Current();
    ASSERT_TRUE(AttachNotificationsToLoop(*loop));
    struct SKeeper {
        std::vector<NotificationDictionary> got;
        void OnEvent(const NotificationDictionary& info) { got.push_back(info); }
    } keeper;
    CAgentEventDispatcher d;
    // Observing and registering come before the send, so that the event cannot arrive while nobody
    // listens.
    d.ObserveAgentEvents();
    d.RegisterEventName("dispatcher_bus_test", &keeper, &SKeeper::OnEvent);
    // The process id sets this run's event apart from those of other programs or test runs on the
    // same bus.
    const std::string agent = "disp-" + std::to_string(getpid());
    // The null value ends the list, so "b" is left out and the event still goes out with "a"; the
    // warning appears on standard error.
    NotifyAgentEvent(agent.c_str(), "dispatcher_bus_test", {"a", "1", "b", nullptr});
    double deadline = loop->Now() + 30;
    std::vector<NotificationDictionary> mine;
    // The loop runs in short slices until the event arrives or the deadline passes. got is
    // searched from the start each time, which cannot add an event twice because the loop ends
    // after the first match.
    while (mine.empty() && loop->Now() < deadline) {
        loop->RunInMode(0.05, true);
        for (const auto& info : keeper.got) {
            if (info.GetString("agent-id") == agent) mine.push_back(info);
        }
    }
    // A timeout leaves mine empty and fails here, before mine[0] is read.
    ASSERT_EQ(mine.size(), 1u);
    EXPECT_EQ(mine[0].GetString("a"), "1");
    EXPECT_FALSE(mine[0].Has("b"));
    EXPECT_EQ(mine[0].GetString("event_name"), "dispatcher_bus_test");
    // The three entries are "a", "agent-id" and "event_name".
    EXPECT_EQ(mine[0].Size(), 3u);
    d.UnregisterTarget(&keeper);
}

// Each forwarder gets distinct values, so swapped arguments would show in the text.
TEST(AgentEventTrampolines, EachReachesItsSink) {
    SSinks s;
    NotificationDictionary dict;
    dict.SetString("k", "v");
    ForwardAgentEvent(static_cast<IAgentEventSink*>(&s), std::string("2"), std::string("sync_response"), dict);
    EXPECT_EQ(s.last, "event sync_response 2 v");
    ForwardConnectionStatus(static_cast<IConnectionStatusSink*>(&s), std::string("3"), 4, 1234567890123L);
    EXPECT_EQ(s.last, "status 4 1234567890123 3");
    // The hint is printed in decimal, so 0x8 gives "8", and the missing agent id gives "-".
    ForwardAgentSettingsEvent(static_cast<IAgentSettingsSink*>(&s), std::nullopt, 0x8);
    EXPECT_EQ(s.last, "settings 8 -");
    ForwardConnectionError(static_cast<IConnectionErrorSink*>(&s), std::string("1"), "t", "m", 2, 7);
    EXPECT_EQ(s.last, "error t m 2 7 1");
    ForwardReportStatusEvent(static_cast<IReportStatusSink*>(&s), std::string("5"));
    EXPECT_EQ(s.last, "report 5");
}

// The rows cover where reading stops: a null value and a key without a value warn, a null key ends
// the list silently, and pairs after the stop are not read.
TEST(AgentEventPairs, NullsEndTheListAndTheLastValueWins) {
    struct SCase {
        const char* what;
        std::vector<const char*> pairs;
        std::map<std::string, std::string> expected;
        bool warned;
    };
    const std::vector<SCase> cases = {
        {"plain", {"a", "1", "b", "2"}, {{"a", "1"}, {"b", "2"}}, false},
        {"null value", {"a", "1", "b", nullptr, "c", "3"}, {{"a", "1"}}, true},
        {"null key", {"a", "1", nullptr, "x", "c", "3"}, {{"a", "1"}}, false},
        {"repeated key", {"a", "1", "a", "2"}, {{"a", "2"}}, false},
        {"dangling key", {"a", "1", "b"}, {{"a", "1"}}, true},
    };
    for (const SCase& k : cases) {
        SCOPED_TRACE(k.what);
        // A temporary file takes the place of standard error, so the warning can be read back and
        // compared.
        std::FILE* warn = std::tmpfile();
        ASSERT_NE(warn, nullptr);
        NotificationDictionary dict;
        switch (k.pairs.size()) {  // initializer lists are made only from braces
            case 3: dict = AgentEventPairs({k.pairs[0], k.pairs[1], k.pairs[2]}, warn); break;
            case 4: dict = AgentEventPairs({k.pairs[0], k.pairs[1], k.pairs[2], k.pairs[3]}, warn); break;
            case 6:
                dict = AgentEventPairs({k.pairs[0], k.pairs[1], k.pairs[2], k.pairs[3], k.pairs[4], k.pairs[5]}, warn);
                break;
            // A new row whose length is not 3, 4 or 6 needs a case of its own; until then it fails
            // here.
            default: FAIL();
        }
        std::map<std::string, std::string> got;
        // std::get throws if a value is not a string, so this also checks the stored type.
        for (const auto& [key, value] : dict.Values()) got[key] = std::get<std::string>(value);
        EXPECT_EQ(got, k.expected);
        // The stream was being written; C requires repositioning before it is read.
        std::rewind(warn);
        char buf[128] = {};
        size_t n = std::fread(buf, 1, sizeof(buf) - 1, warn);
        std::fclose(warn);
        EXPECT_EQ(std::string(buf, n), k.warned ? "NotifyAgentEvent: NULL value; skipping.\n" : "");
    }
}

}  // namespace
}  // namespace velko::client
