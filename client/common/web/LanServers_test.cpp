/*
 * Drives the server list through a recording port: events are delivered as the dispatcher would,
 * and the tests then look at the servers, the history, the delegate's count and the posted
 * answers. The fixture's clock is a plain number that a test sets before an event, which makes
 * timestamps exact. Log texts show why an event was refused.
 */
#include "client/common/web/LanServers.h"

#include <gtest/gtest.h>

#include "client/common/web/WebTestSupport.h"
#include "common/base/Logger.h"

namespace velko::web {
namespace {

using fakes::CRecordingPort;

class CCountingDelegate : public ILanServerListDelegate {
public:
    void ServerListChanged() override { ++changes; }
    int changes = 0;
};

// Builds a lan-event with the operation as text, the form the handler compares; another lid stands
// for a list it ignores.
TAgentEvent Lan(int op, const std::string& item, const std::string& lid = "connections") {
    return {{"lid", lid}, {"op", std::to_string(op)}, {"item", item}};
}

class LanServers : public ::testing::Test {
protected:
    // Searches from the newest post backwards. "(none)" means nothing was posted, unlike an empty
    // string, which is an answer without connected servers.
    std::string LastList() {
        for (auto it = m_Port.posted.rbegin(); it != m_Port.posted.rend(); ++it)
            if (it->eventName == "lan-info") return it->values.at("list");
        return "(none)";
    }

    CMemoryLogger m_Log{6};
    CRecordingPort m_Port;
    CCountingDelegate m_Delegate;
    double m_Now = 1000;
    // Declared last, so it is built after the port, delegate and clock it refers to, and destroyed
    // before them. The lambda reads m_Now at call time and follows later assignments.
    CLanServerList m_List{m_Port, m_Delegate, [this] { return m_Now; }};
};

TEST_F(LanServers, AddThenConnectedUpdateListsTheServer) {
    m_Port.Deliver("lan-event", Lan(0, R"({"rcid":"R1","host":"10.0.0.5","port":5001,"name":"A","stat":"connecting"})"));
    m_Now = 1001;
    // Carries only the status, so the host and port checked below must have survived from the add.
    m_Port.Deliver("lan-event", Lan(1, R"({"rcid":"R1","stat":"connected"})"));
    ASSERT_EQ(m_List.Servers().size(), 1u);
    const SLanServer* server = m_List.ServerForRcid("R1");
    ASSERT_TRUE(server);
    EXPECT_EQ(server->host, "10.0.0.5");
    EXPECT_EQ(server->port, "5001");
    EXPECT_EQ(server->status, "connected");
    ASSERT_EQ(m_List.History().size(), 2u);
    EXPECT_EQ(m_List.History()[0].message, "Connection established to A");
    EXPECT_EQ(m_List.History()[0].timestamp, 1001);
    EXPECT_EQ(m_List.History()[1].message, "Connecting to A");
    // One notification for the add and one for the update.
    EXPECT_EQ(m_Delegate.changes, 2);
    ASSERT_FALSE(m_Port.posted.empty());
    EXPECT_EQ(m_Port.posted.back().agentId, "0");
    EXPECT_EQ(m_Port.posted.back().values.at("command"), "response-FSA-list");
    EXPECT_EQ(LastList(), "A");
}

TEST_F(LanServers, ListOrderNamesAndRefusedOperations) {
    m_Port.Deliver("lan-event", Lan(0, R"({"rcid":"R1","name":"A","stat":"connected"})"));
    m_Port.Deliver("lan-event", Lan(0, R"({"rcid":"R2","name":"B","stat":"connected"})"));
    m_Port.Deliver("lan-event", Lan(0, R"({"rcid":"R3","stat":"connected"})"));  // no name: not listed by name
    m_Port.Deliver("lan-event", Lan(1, R"({"rcid":"R1","host":"h"})"));
    EXPECT_EQ(m_List.Servers()[0].rcid, "R1");  // an update keeps the order
    EXPECT_EQ(LastList(), "A,B");
    // Both counts are taken after the accepted events, so that equal values after the loop prove
    // that no refused event notified the delegate or posted a list.
    const int changes = m_Delegate.changes;
    const size_t posted = m_Port.posted.size();
    struct SCase {
        TAgentEvent event;
        const char* logged;
    };
    // A null text marks the event for another list, which is dropped without an error; the
    // unchanged counts below cover it.
    const SCase cases[] = {
        {Lan(2, R"({"rcid":"R9"})"), "ERROR: Unable to remove, this FSA does not exist: R9"},
        {Lan(1, R"({"rcid":"R9"})"), "ERROR: Unable to update, this FSA does not exist: R9"},
        {Lan(0, R"({"rcid":"R1"})"), "ERROR: Unable to add, this FSA already exists: R1"},
        {Lan(0, "{not json"), "ERROR: Unable to parse JSON for handleLANEvent: "},
        {{{"lid", "connections"}}, "ERROR: unexpected format of message for AGENT_EVENT_LAN"},
        {Lan(0, R"({"rcid":"R7","name":"T","stat":"connected"})", "transfers"), nullptr},
    };
    for (const SCase& c : cases) {
        m_Port.Deliver("lan-event", c.event);
        if (c.logged) {
            EXPECT_TRUE(m_Log.Contains(c.logged)) << c.logged;
        }
    }
    EXPECT_EQ(m_List.Servers().size(), 3u);
    EXPECT_EQ(m_Delegate.changes, changes);
    EXPECT_EQ(m_Port.posted.size(), posted);

    // The event has no name, so the "A" in the history comes from the stored entry, merged before
    // it is erased.
    m_Port.Deliver("lan-event", Lan(2, R"({"rcid":"R1","stat":"halted"})"));
    EXPECT_EQ(LastList(), "B");
    EXPECT_EQ(m_List.History()[0].message, "Connection stopped to A");
}

TEST_F(LanServers, TheSettingsProgramsQuestionIsAnswered) {
    m_Port.Deliver("lan-event", Lan(0, R"({"rcid":"R1","name":"A","stat":"connected"})"));
    // The add has already posted a list; clearing it means that any post seen below comes from a
    // lan-info event.
    m_Port.posted.clear();
    m_Port.Deliver("lan-info", {{"command", "response-FSA-list"}, {"list", "A"}});  // our own answer comes back
    EXPECT_TRUE(m_Port.posted.empty());
    m_Port.Deliver("lan-info", {{"command", "request-FSA-list"}});
    ASSERT_EQ(m_Port.posted.size(), 1u);
    EXPECT_EQ(m_Port.posted[0].values, (TAgentEvent{{"command", "response-FSA-list"}, {"list", "A"}}));
}

// The add and 1500 updates make 1501 records, since both alternating statuses have a history text.
// The updates are stamped 2000 to 3499, so the newest 1000 run from 2500 at the back to 3499 at
// the front.
TEST_F(LanServers, HistoryKeepsTheNewestThousandRecords) {
    m_Port.Deliver("lan-event", Lan(0, R"({"rcid":"R1","name":"A","stat":"connecting"})"));
    for (int i = 0; i < 1500; ++i) {
        m_Now = 2000 + i;
        m_Port.Deliver("lan-event", Lan(1, i % 2 ? R"({"rcid":"R1","stat":"connected"})"
                                                 : R"({"rcid":"R1","stat":"connection_failed"})"));
    }
    ASSERT_EQ(m_List.History().size(), CLanServerList::kMaxHistory);
    EXPECT_EQ(m_List.History().front().timestamp, 3499);
    EXPECT_EQ(m_List.History().back().timestamp, 2500);
    // A status without a history text adds none.
    m_Port.Deliver("lan-event", Lan(1, R"({"rcid":"R1","stat":"odd"})"));
    EXPECT_EQ(m_List.History().front().timestamp, 3499);
}

}  // namespace
}  // namespace velko::web
