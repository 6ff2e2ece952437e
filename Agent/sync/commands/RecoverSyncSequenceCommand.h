#pragma once
// Recovery of a bad sync sequence: the service answered a login with "BAD_SYNC_SEQUENCE" and the
// engine recorded the number. On the next connection with sync enabled the engine creates one
// recovery object and calls Process, which
// - schedules one per-project command for every subscribed project; each sends that project's
//   init tree ("cl_sync_resp_init", 166) and ends on the commit; "NOT_FOUND" removes the project
//   locally (the service no longer holds this computer's subscription), and any error reply sends
//   the tree again once the answer deadline of the previous send has passed;
// - asks for the project list with a request-projects command whose callback holds the recovery
//   object: projects the service lists as subscribed that the agent did not hold are subscribed
//   again (CResubscribeCommand);
// - clears the bad sequence in the engine.
// The engine gives up its reference when Process clears the sequence; from then on the list
// command's callback owns the recovery object, so it lives exactly as long as that command (a
// list command dropped for a pending one takes it along, and no resubscription happens).
//
// Engine thread only, like every command.
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "Agent/sync/engine/AgentCommand.h"
#include "Agent/sync/engine/TwoWaySyncCoreClient.h"

namespace velko::sync {

class CUpdateEngine;

class CRecoverSyncSequenceCommand : public CAgentCommand,
                                    public std::enable_shared_from_this<CRecoverSyncSequenceCommand> {
public:
    static constexpr uint16_t kInitType = 166;
    static constexpr char KIND[] = "RecoverSyncSequenceCommand";

    // The recovery object (owned through a shared pointer, never scheduled).
    explicit CRecoverSyncSequenceCommand(CUpdateEngine* engine) : m_Engine(engine) {}
    // The per-project command.
    explicit CRecoverSyncSequenceCommand(const std::string& projectId) : m_ProjectId(projectId) {}

    const char* Kind() const override { return KIND; }
    void Execute(CCommandContext& context) override;
    void Abort(CCommandContext& context) override;
    void ProcessCommitResponse(uint32_t msgId, CCommandContext& context, const std::string& body) override;
    void ProcessErrorResponse(CCommandContext& context, const std::string& body) override;

    // The recovery object: runs the recovery once, through to clearing the bad sequence.
    void Process(long number);
    // Schedules the per-project command of a project.
    static void Start(CUpdateEngine* engine, const std::string& projectId);
    // The list request whose answer decides the resubscriptions; list: the agent's subscribed
    // projects.
    void SubscribeNewProjects(const std::vector<SProjectInfo>& list);
    // The list command's callback.
    void ProcessResponse(EProjectListResult result, SProjectListResponse& response);

    const std::string& ProjectId() const { return m_ProjectId; }

protected:
    void SendCommand(CCommandContext& context) override;

private:
    // Resubscribes the service's subscribed projects missing from agentList.
    void ProcessListChange(const std::map<std::string, SProjectInfo>& agentList);

    std::string m_ProjectId;
    CUpdateEngine* m_Engine = nullptr;
    std::map<std::string, SProjectInfo> m_Projects;
};

}  // namespace velko::sync
