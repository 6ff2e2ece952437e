/*
 * Repairs the sync state after the service rejected the agent's sequence number, using one class
 * in two roles. The recovery object runs Process on the engine: it schedules a command for each
 * project it was given, then requests the service's list and resubscribes what the agent lacks.
 * The per-project command is driven by the scheduler through Execute, sends that project's tree
 * and waits for a commit or an error. The roles share no state: m_Engine and m_Projects serve the
 * first, m_ProjectId and the command context the second.
 */
#include "Agent/sync/commands/RecoverSyncSequenceCommand.h"

#include <vector>

#include "Agent/sync/commands/DeleteFolderRequest.h"
#include "Agent/sync/commands/GenerateInitXml.h"
#include "Agent/sync/commands/RequestProjectsCommand.h"
#include "Agent/sync/commands/SubscribeUpdateCommand.h"
#include "Agent/sync/engine/RequestTexts.h"
#include "Agent/sync/engine/UpdateEngine.h"
#include "Agent/sync/engine/UpdateScheduler.h"
#include "common/base/Logger.h"
#include "common/base/SwallowedException.h"
#include "common/text/LogText.h"

namespace velko::sync {

// --- the recovery object ---

void CRecoverSyncSequenceCommand::Process(long) {
    VLOG(3, "CRecoverSyncSequenceCommand::Process");
    std::vector<SProjectInfo> list;
    m_Engine->ProjectManager().GetProjectInfoList(list);
    for (const SProjectInfo& project : list) Start(m_Engine, project.ProjectId);
    // This must come before the clear below, because the callback created here takes its own
    // reference to this object. Without it the clear could destroy the object while Process is
    // still running.
    SubscribeNewProjects(list);
    VLOG(3, "CRecoverSyncSequenceCommand::Process clear ");
    // Drops the engine's reference: the list command's callback keeps this object from here on.
    m_Engine->ClearSyncSequenceNumber();
}

// The new command is built from the project id alone, so its m_Engine stays null; methods on the
// per-project path must reach the engine through the context.
void CRecoverSyncSequenceCommand::Start(CUpdateEngine* engine, const std::string& projectId) {
    VLOG(3, "CRecoverSyncSequenceCommand::Start, projectId: " << LogText(projectId));
    engine->UpdateScheduler().Process(new CRecoverSyncSequenceCommand(projectId), false);
}

void CRecoverSyncSequenceCommand::SubscribeNewProjects(const std::vector<SProjectInfo>& list) {
    VLOG(3, "CRecoverSyncSequenceCommand::RecoverBadSyncSequence ");
    m_Projects.clear();
    for (const SProjectInfo& project : list) m_Projects[project.ProjectId] = project;
    // shared_from_this needs a shared pointer that already owns this object, which is why a
    // recovery object must not live on the stack or be held by a raw pointer alone.
    std::shared_ptr<CRecoverSyncSequenceCommand> self = shared_from_this();
    m_Engine->UpdateScheduler().Process(
        new CRequestProjectsCommand([self](EProjectListResult result, SProjectListResponse& response) {
            self->ProcessResponse(result, response);
        }),
        true);
}

void CRecoverSyncSequenceCommand::ProcessResponse(EProjectListResult result, SProjectListResponse& response) {
    // Any other result ends the recovery without resubscribing, and m_Projects keeps the agent's
    // list.
    if (result != PROJECT_LIST_RECEIVED) return;
    try {
        std::map<std::string, SProjectInfo> list;
        for (const SProjectInfo& project : response.m_Projects) list[project.ProjectId] = project;
        // The swap reverses the roles: m_Projects now holds the service's projects and list the
        // agent's earlier ones, which is how ProcessListChange expects them.
        list.swap(m_Projects);
        ProcessListChange(list);
    } catch (...) {
        VLOG(1, Kind() << " execute failed: exception: " << CaughtException());
    }
}

void CRecoverSyncSequenceCommand::ProcessListChange(const std::map<std::string, SProjectInfo>& agentList) {
    for (const auto& [id, project] : m_Projects) {
        // With p1 and p2 on the agent, and p1, p3 (subscribed) and p4 (not subscribed) from the
        // service, only p3 is resubscribed; p2 is not touched here.
        if (agentList.count(id) || !project.Subscribed) continue;
        m_Engine->UpdateScheduler().Process(new CResubscribeCommand(id, id, {}), true);
    }
}

// --- the per-project command ---

void CRecoverSyncSequenceCommand::Execute(CCommandContext& context) {
    try {
        if (!CheckWaitingResponse(context)) SendCommand(context);
    } catch (...) {
        VLOG(1, "RecoverSyncSequence for project: " << LogText(m_ProjectId) << " failed: exception: " << CaughtException());
        // An exception ends the command instead of leaving it queued to fail again.
        Finish(context);
    }
}

void CRecoverSyncSequenceCommand::SendCommand(CCommandContext& context) {
    VLOG(3, "CRecoverSyncSequenceCommand::SendCommand, projectId: " << LogText(m_ProjectId));
    if (!CanSendRequest(context)) return;
    CUpdateEngine* engine = context.m_UpdateEngine;
    CSyncItemPtr root = engine->ItemsDb().FindItemWithFileId(m_ProjectId, std::string());
    if (root) {
        CGenerateInitXml generator(engine, false);
        if (generator.Process(root.Get())) {
            SendRequest(context, kInitType, generator.Text());
            return;
        }
    }
    // Reached when the project has no root row or its tree could not be generated; the command
    // ends without a request.
    Finish(context);
}

void CRecoverSyncSequenceCommand::ProcessCommitResponse(uint32_t, CCommandContext& context, const std::string&) {
    VLOG(3, "CRecoverSyncSequenceCommand::ProcessCommitResponse, projectId: " << LogText(m_ProjectId));
    // The awaited answer and its deadline are cleared before the command finishes, so neither
    // outlives the commit.
    m_ResponseMsgId = 0;
    m_WaitUntil = 0;
    Finish(context);
}

void CRecoverSyncSequenceCommand::ProcessErrorResponse(CCommandContext& context, const std::string& body) {
    VLOG(3, "CRecoverSyncSequenceCommand::ProcessErrorResponse, projectId: " << LogText(m_ProjectId));
    // The deadline of the send stays: the tree goes again once it has passed.
    m_ResponseMsgId = 0;
    if (ParseErrorResponse(body) != RESPONSE_NOT_FOUND) return;
    VLOG(3, "CRecoverSyncSequenceCommand, Server does not subscribe project ID " << LogText(m_ProjectId)
                                                                                 << ", unsubscribe");
    // A standard exception from the local removal is logged here and does not reach whoever
    // delivered the reply.
    try {
        CDeleteProjectRequest::Process(context.m_UpdateEngine, m_ProjectId);
    } catch (const std::exception& e) {
        VLOG(1, "CRecoverSyncSequenceCommand: removing project " << LogText(m_ProjectId) << " failed: " << e.what());
    }
}

void CRecoverSyncSequenceCommand::Abort(CCommandContext& context) {
    VLOG(3, "CRecoverSyncSequenceCommand::Abort, projectId: " << LogText(m_ProjectId));
    CAgentCommand::Abort(context);
}

}  // namespace velko::sync
