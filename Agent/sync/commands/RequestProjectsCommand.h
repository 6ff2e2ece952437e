#pragma once
// Fetches the user's projects from the service ("cl_sync_req_projects", 171), reads the reply
// into an SProjectListResponse, stores it in project_info and hands it to the creator's callback.
// Its creators (the project manager, the recovery of a bad sync sequence) give it the fixed id
// kCommandId and hand it to the scheduler as unique: while one is pending a new one is dropped
// with its callback and the pending one is processed again.
//
// The callback runs exactly once for a command that ran: with PROJECT_LIST_NOT_SENT when no
// request could go out (offline, or a bad sync sequence still to be recovered), with
// PROJECT_LIST_FAILED (and an empty response) for an error reply or a reply it cannot read. A
// reply that never comes ends the command at the answer deadline without a call. The callback
// owns what it captures: it is destroyed with the command.
//
// Engine thread only, like every command.
#include <cstdint>
#include <functional>
#include <string>
#include <utility>

#include "Agent/sync/engine/AgentCommand.h"
#include "Agent/sync/engine/TwoWaySyncCoreClient.h"

namespace velko::sync {

class CUpdateEngine;

class CRequestProjectsCommand : public CAgentCommand {
public:
    static constexpr int64_t kCommandId = -101;
    static constexpr uint16_t kRequestType = 171;
    static constexpr char KIND[] = "RequestProjectsCommand";
    using Callback = std::function<void(EProjectListResult, SProjectListResponse&)>;

    explicit CRequestProjectsCommand(Callback callback) : CAgentCommand(kCommandId), m_Callback(std::move(callback)) {}

    const char* Kind() const override { return KIND; }
    // Counts the requests this command answers for (its own and those dropped for it).
    void RequestProcessing(CCommandContext& context) override;
    void ProcessCommitResponse(uint32_t msgId, CCommandContext& context, const std::string& body) override;
    void ProcessErrorResponse(CCommandContext& context, const std::string& body) override;

    // Reads a reply body: false when it is no XML, its root is not "request" or it has no
    // "parameters". Subscribed projects are completed from the local tables (engine may be null:
    // then nothing local is looked up).
    static bool ParseResponse(CUpdateEngine* engine, SProjectListResponse& response, const std::string& body);

    int ProcessRequests() const { return m_ProcessRequests; }
    // Takes the callback out (tests that end a request without a reply call it themselves).
    Callback ReleaseCallback() { return std::exchange(m_Callback, nullptr); }

protected:
    void SendCommand(CCommandContext& context) override;

private:
    // Runs the callback at most once.
    void Deliver(EProjectListResult result, SProjectListResponse& response);

    Callback m_Callback;
    int m_ProcessRequests = 0;
};

}  // namespace velko::sync
