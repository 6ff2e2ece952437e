#pragma once
// Stand-ins of the commands the project manager queues: the project list request, the subscribe
// and connect commands and the reconcile request of a project folder. The list request waits
// until someone completes it with an answer (tests script the answer); the others are announced
// (StandinAnnounce), and so are the recovery checks. Engine thread only.
#include <cstdint>
#include <functional>
#include <string>

#include "Agent/sync/engine/TwoWaySyncCoreClient.h"
#include "Agent/sync/engine/standins/StandinClient.h"

namespace velko::sync {

class CUpdateEngine;

// Asks the service for the user's projects and hands the answer to its callback once.
class CRequestProjectsCommand {
public:
    static constexpr int64_t kCommandId = -101;
    using Callback = std::function<void(EProjectListResult, SProjectListResponse&)>;

    explicit CRequestProjectsCommand(Callback callback) : m_Callback(std::move(callback)) {}

    // Another request came while this one was pending: it is asked to process again.
    void RequestProcessing() { ++m_ProcessRequests; }
    int ProcessRequests() const { return m_ProcessRequests; }

    // The answer arrived (or the request failed): the callback runs, at most once.
    void Complete(EProjectListResult result, SProjectListResponse& response) {
        Callback callback = std::move(m_Callback);
        m_Callback = nullptr;
        if (callback) callback(result, response);
    }

private:
    Callback m_Callback;
    int m_ProcessRequests = 0;
};

}  // namespace velko::sync
