/*
 * Turns the arguments of each observer callback into one line that starts with the kind, followed
 * by the agent and the remaining values. The tests and the peer also search these lines for "
 * agent=<id> ", and treat the report line, which ends with the id, as a special case. A change of
 * spacing or field order has to be made there too.
 */
#pragma once
// Tests only: one line of text per delivered notification, the same in the test binary and in
// the peer process, so expectations compare plain strings.
#include <optional>
#include <sstream>
#include <string>
#include <variant>

#include "common/contract/AgentEvents.h"
#include "common/notify/Notifications.h"

namespace velko::testing {

// Also used for event names. A missing value and a real "-" look the same in the text.
inline std::string AgentText(const std::optional<std::string>& agentId) { return agentId ? *agentId : "-"; }

inline std::string DescribeSettings(const std::optional<std::string>& agentId, unsigned hint) {
    std::ostringstream s;
    // std::hex stays in force for the stream, so the hint comes last. There is no padding: 2 gives
    // 0x2.
    s << "settings agent=" << AgentText(agentId) << " hint=0x" << std::hex << hint;
    return s.str();
}

inline std::string DescribeStatus(const std::optional<std::string>& agentId, int status, long timestamp) {
    std::ostringstream s;
    s << "status agent=" << AgentText(agentId) << " status=" << status << " timestamp=" << timestamp;
    return s.str();
}

inline std::string DescribeReport(const std::optional<std::string>& agentId) {
    return "report agent=" + AgentText(agentId);
}

inline std::string DescribeEvent(const std::optional<std::string>& agentId, const std::optional<std::string>& name,
                                 const NotificationDictionary& dict) {
    std::ostringstream s;
    s << "event agent=" << AgentText(agentId) << " name=" << AgentText(name);
    for (const auto& [key, value] : dict.Values()) {
        // These two were already printed as agent and name.
        if (key == contract::events::kAgentIdKey || key == contract::events::kEventNameKey) continue;
        s << " " << key << "=";
        // Prints whichever type the value holds, without naming it: the number 4 and the string
        // "4" read alike.
        std::visit([&](const auto& v) { s << v; }, value);
    }
    return s.str();
}

inline std::string DescribeError(const std::optional<std::string>& agentId, const std::string& tag,
                                 const std::string& message, int domain, int code) {
    std::ostringstream s;
    s << "error agent=" << AgentText(agentId) << " tag=" << tag << " message=" << message << " domain=" << domain
      << " code=" << code;
    return s.str();
}

}  // namespace velko::testing
