/*
 * Sends a subscription request for a project and turns the outcome into a result for the client.
 * Execute either deals with a request already waiting for its reply or calls SendCommand, and
 * replies arrive in ProcessCommitResponse or ProcessErrorResponse. Both of those, like the offline
 * and exception paths, end in Report, which finishes the command before it notifies the client.
 * The resubscription command has the service drop the project first and, on either answer,
 * finishes itself and hands the scheduler a fresh subscription. Reply handlers clear the message
 * id and the deadline before finishing.
 */
#include "Agent/sync/commands/SubscribeUpdateCommand.h"

#include "Agent/sync/commands/RequestAnswers.h"
#include "Agent/sync/engine/UpdateEngine.h"
#include "Agent/sync/engine/UpdateScheduler.h"
#include "common/base/Logger.h"
#include "common/base/SwallowedException.h"
#include "common/text/LogText.h"
#include "common/text/Strings.h"

namespace velko::sync {

// FS_TYPE_NULL marks the variant by root id: SendCommand tests m_FsType to choose between m_RootId
// and m_Path.
CSubscribeUpdateCommand::CSubscribeUpdateCommand(const std::string& projectId, const std::string& folderId,
                                                 const std::map<std::string, std::string>& params, long long rootId)
    : m_ProjectId(projectId), m_FolderId(folderId), m_Params(params), m_FsType(FS_TYPE_NULL), m_RootId(rootId) {}

// fsType must not be FS_TYPE_NULL here, or SendCommand would ignore the path and record root id 0.
CSubscribeUpdateCommand::CSubscribeUpdateCommand(const std::string& projectId, const std::string& folderId,
                                                 const std::map<std::string, std::string>& params, EFsType fsType,
                                                 const std::string& path)
    : m_ProjectId(projectId), m_FolderId(folderId), m_Params(params), m_FsType(fsType), m_Path(path), m_RootId(0) {}

void CSubscribeUpdateCommand::Execute(CCommandContext& context) {
    // The guard spans the reply check as well as the sending. A throw while the filter or root is
    // recorded, after the request went out, would land here too, so PS_FAILED does not prove that
    // nothing was sent.
    try {
        if (!CheckWaitingResponse(context)) SendCommand(context);
    } catch (...) {
        VLOG(1, "Sync Execute project subscribe " << LogText(m_ProjectId) << ": exception: " << CaughtException());
        m_ResponseMsgId = 0;
        Report(context, PS_FAILED);
    }
}

void CSubscribeUpdateCommand::SendCommand(CCommandContext& context) {
    CUpdateEngine* engine = context.m_UpdateEngine;
    CUpdateScheduler& scheduler = Scheduler(context);
    if (!scheduler.m_Connected || !scheduler.m_SyncEnabled) {
        VLOG(4, "Sync Subscribe Project " << LogText(m_ProjectId) << " failed, sync disabled");
        Report(context, PS_FAILED);
        return;
    }
    CSyncItemPtr item = engine->ItemsDb().FindItemWithFileId(m_ProjectId, std::string());
    if (item && (item->HasFlag(FLAG_SEND_UNSUBSCRIBE) || item->status() == AgentObsolete)) {
        // The unsubscription of the same project has not reached the service yet.
        VLOG(4, "Sync Subscribe Project " << LogText(m_ProjectId) << " postponed: " << item->Dump());
        // No Report on this path: the command is not finished, so the client gets its result from
        // a later run, which looks the item up afresh.
        scheduler.SetDelay(this, UNSUBSCRIBE_WAIT);
        return;
    }
    VLOG(4, "Sync Subscribe Project " << LogText(m_ProjectId) << " folder " << LogText(m_FolderId)
                                      << " rootId=" << m_RootId << " fstype=" << EnumString(m_FsType));
    std::map<std::string, std::string> params;
    // Empty ids are left out of the request instead of being sent as empty values.
    if (!m_ProjectId.empty()) params["projectid"] = m_ProjectId;
    if (!m_FolderId.empty()) params["folderid"] = m_FolderId;
    if (!SendRequest(context, kRequestType, "cl_sync_subscribe", params)) return;

    CServerUpdate update = EngineServerUpdate(engine);
    auto filter = m_Params.find("content-filter");
    // A missing key passes null, while a key with an empty value passes a pointer to the empty
    // text, so the two stay distinguishable.
    update.SetProjectFilter(m_ProjectId, filter == m_Params.end() ? nullptr : &filter->second);
    if (m_FsType == FS_TYPE_NULL) update.SetProjectRoot(m_ProjectId, m_RootId);
    else update.SetProjectRoot(m_ProjectId, m_FsType, m_Path);
}

void CSubscribeUpdateCommand::ProcessCommitResponse(uint32_t, CCommandContext& context, const std::string&) {
    m_ResponseMsgId = 0;
    m_WaitUntil = 0;
    Report(context, PS_SUCCEEDED);
}

EProjectSubscriptionResult CSubscribeUpdateCommand::ResultOfError(const std::string& body) {
    std::string code, rest;
    // "NOT_FOUND;p1" gives the code NOT_FOUND and so PS_PROJECT_NONEXISTENT. Without a separator
    // the code is emptied, so a bare "NOT_FOUND" matches no entry and ends as PS_FAILED.
    if (!SplitString(body, ";", code, rest)) code.clear();
    static const std::pair<const char*, EProjectSubscriptionResult> kCodes[] = {
        {"EXISTS", PS_ALREADY_SUBSCRIBED},
        {"NOT_FOUND", PS_PROJECT_NONEXISTENT},
        {"FILE_COUNT_EXCEEDED", PS_FILE_COUNT_EXCEEDED},
        {"PROJECT_SIZE_EXCEEDED", PS_PROJECT_SIZE_EXCEEDED},
        {"PROJECT_COUNT_EXCEEDED", PS_PROJECT_COUNT_EXCEEDED},
    };
    for (const auto& [text, result] : kCodes)
        if (code == text) return result;
    return PS_FAILED;
}

void CSubscribeUpdateCommand::ProcessErrorResponse(CCommandContext& context, const std::string& body) {
    VLOG(1, "Cannot subscribe project: " << LogText(body));
    m_ResponseMsgId = 0;
    m_WaitUntil = 0;
    Report(context, ResultOfError(body));
}

void CSubscribeUpdateCommand::Report(CCommandContext& context, EProjectSubscriptionResult result) {
    // The members are still read after Finish, so the object has to outlive that call.
    Finish(context);
    // The programs ask for the not-subscribed projects after the answer: not from the list of before.
    context.m_UpdateEngine->ProjectManager().ListOutdated();
    // The client may be absent; the command is then finished without a notification.
    if (CTwoWaySyncCoreClient* client = context.m_UpdateEngine->CoreClient())
        client->NotifyProjectSubscriptionFinished(m_ProjectId, m_Params, result);
}

// --- resubscription ---

CResubscribeCommand::CResubscribeCommand(const std::string& projectId, const std::string& folderId,
                                         const std::map<std::string, std::string>& params)
    : m_ProjectId(projectId), m_FolderId(folderId), m_Params(params) {}

void CResubscribeCommand::SendCommand(CCommandContext& context) {
    SendRequest(context, kRequestType, "cl_sync_delete_project", {{"projectid", m_ProjectId}, {"folderid", m_FolderId}});
}

void CResubscribeCommand::ProcessCommitResponse(uint32_t, CCommandContext& context, const std::string& body) {
    VLOG(3, "CResubscribeCommand response: " << LogText(body));
    Subscribe(context);
}

void CResubscribeCommand::ProcessErrorResponse(CCommandContext& context, const std::string& body) {
    VLOG(3, "CResubscribeCommand error response: " << LogText(body));
    Subscribe(context);
}

void CResubscribeCommand::Subscribe(CCommandContext& context) {
    m_ResponseMsgId = 0;
    m_WaitUntil = 0;
    Finish(context);
    // The new subscription carries the project id and the parameters but no folder id, and root id
    // 0 selects the default root. Finish comes first, so this command is done before its successor
    // is handed over.
    Scheduler(context).Process(new CSubscribeUpdateCommand(m_ProjectId, std::string(), m_Params, 0LL), false);
}

}  // namespace velko::sync
