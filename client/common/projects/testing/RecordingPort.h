/*
 * Two lists hold the registrations, one for named agent events and one for connection status, both
 * keyed by the target pointer so that one call drops whatever an object registered. Requests only
 * pile up in Posted and no answer follows by itself: a test posts, inspects, then calls a deliver
 * method. Handlers run synchronously inside that call.
 */
#pragma once
// A recording stand-in for the agent port: keeps every request posted and delivers agent events
// to the registered handlers when a test says so.
#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "client/common/projects/AgentPort.h"

namespace velko::projects::testing {

struct SPosted {
    std::string AgentId;
    std::string EventName;
    TAgentEvent Values;
};

class CRecordingPort : public IAgentPort {
public:
    void RegisterTarget(const void* target, const std::string& eventName, THandler handler) override {
        m_Handlers.push_back({target, eventName, std::move(handler)});
    }
    void RegisterConnectionStatus(const void* target, TStatusHandler handler) override {
        m_Status.emplace_back(target, std::move(handler));
    }
    void UnregisterTarget(const void* target) override {
        m_Handlers.erase(std::remove_if(m_Handlers.begin(), m_Handlers.end(),
                                        [&](const SHandler& h) { return h.Target == target; }),
                         m_Handlers.end());
        m_Status.erase(std::remove_if(m_Status.begin(), m_Status.end(),
                                      [&](const auto& h) { return h.first == target; }),
                       m_Status.end());
    }
    void PostAgentEvent(const std::string& agentId, const std::string& eventName, const TAgentEvent& values) override {
        Posted.push_back({agentId, eventName, values});
    }

    void Deliver(const std::string& eventName, const TAgentEvent& values) {
        // Runs over a copy, because a handler may register or unregister targets and so invalidate
        // iterators into the member list. The handlers to be called are therefore fixed before the
        // first one runs.
        auto handlers = m_Handlers;
        for (const SHandler& h : handlers)
            if (h.EventName == eventName) h.Handler(values);
    }
    void DeliverStatus(int status) {
        auto handlers = m_Status;
        for (const auto& h : handlers) h.second(std::string("1"), status);
    }
    // Counts both lists, so zero means that no target is left registered for events or for status.
    size_t HandlerCount() const { return m_Handlers.size() + m_Status.size(); }
    // The "command" values of the posted sync requests, in order.
    std::vector<std::string> Commands() const {
        std::vector<std::string> out;
        for (const SPosted& p : Posted) {
            auto it = p.Values.find("command");
            // A request without a command is listed under its event name, which keeps one entry
            // per posting.
            out.push_back(it == p.Values.end() ? p.EventName : it->second);
        }
        return out;
    }

    std::vector<SPosted> Posted;

private:
    struct SHandler {
        const void* Target;
        std::string EventName;
        THandler Handler;
    };
    std::vector<SHandler> m_Handlers;
    std::vector<std::pair<const void*, TStatusHandler>> m_Status;
};

}  // namespace velko::projects::testing
