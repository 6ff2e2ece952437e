/*
 * Drives the port with a real dispatcher on one side and a fake sender on the other. Events go in
 * through the dispatcher and show up in what the handlers record; posted events come out as lines
 * in the sender's journal. The first test covers the lifetime of registrations, the second a real
 * LAN server list working through the port.
 */
#include "client/statusapp/DispatcherWebPort.h"

#include <gtest/gtest.h>

#include "client/common/web/LanServers.h"
#include "client/statusapp/events/testing/Fakes.h"

namespace velko::statusapp {
namespace {

// Makes string values only; a test that needs a number adds it afterwards.
NotificationDictionary Event(std::initializer_list<std::pair<const char*, const char*>> values) {
    NotificationDictionary d;
    for (const auto& [key, value] : values) d.SetString(key, value);
    return d;
}

// Handlers get the string values by name, in registration order, until their target goes; one
// may drop its own target, or another's, while it runs.
TEST(DispatcherWebPortTest, DeliversStringValuesUntilTheTargetUnregisters) {
    client::CAgentEventDispatcher dispatcher;
    testing::SJournal journal;
    testing::CFakeSender sender(journal);
    std::vector<std::string> seen;
    {
        // The inner scope destroys the port before the dispatcher, so the last event can show that
        // its destructor unregistered what was left.
        CDispatcherWebPort port(dispatcher, sender);
        // Only the addresses matter: they serve as target keys.
        int a = 0, b = 0;
        port.RegisterTarget(&a, "lan-event", [&](const web::TAgentEvent& e) {
            // The count is 0 although the event carries a number, because the port passes on
            // strings alone.
            seen.push_back("a " + e.at("list") + " " + std::to_string(e.count("number")));
            // Drops its own target in the middle of a delivery; b must still get this same event.
            port.UnregisterTarget(&a);
        });
        port.RegisterTarget(&b, "lan-event", [&](const web::TAgentEvent& e) { seen.push_back("b " + e.at("list")); });
        port.RegisterTarget(&b, "lan-info", [&](const web::TAgentEvent&) {
            seen.push_back("b info");
            // Removes both registrations of b, the one for "lan-event" included.
            port.UnregisterTarget(&b);
        });

        NotificationDictionary first = Event({{"list", "1"}});
        first.SetInt32("number", 7);
        // Event 1 reaches a and b, event 2 only b. After "lan-info" b is gone as well, so event 3
        // reaches nobody.
        dispatcher.NotifyAgentEvent("lan-event", first, std::string("1"));
        dispatcher.NotifyAgentEvent("lan-event", Event({{"list", "2"}}), std::string("1"));
        dispatcher.NotifyAgentEvent("lan-info", Event({}), std::string("1"));
        dispatcher.NotifyAgentEvent("lan-event", Event({{"list", "3"}}), std::string("1"));
        EXPECT_EQ(dispatcher.HandlerCount("lan-event"), 0u);

        // Leaves one registration for the destructor to remove; "a again" must never be recorded.
        port.RegisterTarget(&a, "lan-info", [&](const web::TAgentEvent&) { seen.push_back("a again"); });
        port.PostAgentEvent("0", "lan-info", {{"command", "response-FSA-list"}, {"list", "x,y"}});
    }
    // The port's registrations go with it.
    dispatcher.NotifyAgentEvent("lan-info", Event({}), std::string("1"));
    EXPECT_EQ(seen, (std::vector<std::string>{"a 1 0", "b 1", "b 2", "b info"}));
    EXPECT_EQ(journal.lines, (std::vector<std::string>{"post 0 lan-info command=response-FSA-list list=x,y"}));
}

// The LAN server list over the port: the agent's events make its rows, and the settings
// program's question is answered through the tray's sender.
TEST(DispatcherWebPortTest, TheLanServerListListensAndAnswersThroughTheTray) {
    struct CDelegate : web::ILanServerListDelegate {
        int changes = 0;
        void ServerListChanged() override { ++changes; }
    } delegate;
    client::CAgentEventDispatcher dispatcher;
    testing::SJournal journal;
    testing::CFakeSender sender(journal);
    CDispatcherWebPort port(dispatcher, sender);
    web::CLanServerList list(port, delegate, [] { return 1.0e9; });
    dispatcher.NotifyAgentEvent(
        "lan-event",
        Event({{"lid", "connections"},
               {"op", "0"},
               {"item", R"({"rcid":"7","host":"10.0.0.2","port":"5001","name":"desk","stat":"connected"})"}}),
        std::string("1"));
    ASSERT_EQ(list.Servers().size(), 1u);
    EXPECT_EQ(list.Servers()[0].name, "desk");
    EXPECT_GE(delegate.changes, 1);
    // The answer holds "desk", the name from the connection event above, so that event has to come
    // first.
    dispatcher.NotifyAgentEvent("lan-info", Event({{"command", "request-FSA-list"}}), std::string("0"));
    ASSERT_FALSE(journal.lines.empty());
    EXPECT_EQ(journal.lines.back(), "post 0 lan-info command=response-FSA-list list=desk");
}

}  // namespace
}  // namespace velko::statusapp
