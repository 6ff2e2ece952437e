/*
 * Asks the service for the project list, turns the XML reply into project records and hands them
 * to a callback. SendCommand either sends the request or reports at once that it was not sent; the
 * two reply handlers end the command and report success or failure. All these paths go through
 * Deliver, which gives the callback away once. A good reply is completed with local paths and
 * roots and stored in the database before the callback sees it.
 */
#include "Agent/sync/commands/RequestProjectsCommand.h"

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "Agent/sync/engine/UpdateEngine.h"
#include "Agent/sync/engine/UpdateScheduler.h"
#include "common/base/Logger.h"
#include "common/data/Loggable.h"
#include "common/data/Xml.h"
#include "common/text/LogText.h"
#include "common/text/Strings.h"

namespace velko::sync {

namespace {

// The leading decimal number of a text as "%lld" reads it; 0 when there is none.
long long ScanNumber(const std::string& text) {
    // Text without a leading number gives 0, so a missing attribute and a real "0" look the same
    // to callers. Numbers out of range come back as the nearest long long limit.
    errno = 0;
    char* end = nullptr;
    const long long value = std::strtoll(text.c_str(), &end, 10);
    if (end == text.c_str()) return 0;
    return value;
}

// Clamps instead of cutting off high bits: "3000000000" becomes 2147483647, not a negative number.
int32_t ScanInt(const std::string& text) {
    const long long value = ScanNumber(text);
    if (value > INT32_MAX) return INT32_MAX;
    if (value < INT32_MIN) return INT32_MIN;
    return static_cast<int32_t>(value);
}

// Only a capital "Y" counts; "y", "yes" or an absent attribute mean no.
bool IsYes(const CXmlTree& node, const char* name) { return node.Attribute(name) == "Y"; }

SProjectInfo ReadProject(const CXmlTree& node) {
    SProjectInfo info;
    info.ProjectId = node.Attribute("id");
    info.Name = UnescapeString(node.Attribute("name"));
    info.OwnerId = ScanNumber(node.Attribute("owneruserid"));
    info.Owner = UnescapeString(node.Attribute("owner"));
    info.EncryptedMessage = UnescapeString(node.Attribute("encryptedmessage"));
    // Whole division drops the remainder, so 1999 becomes 1.
    info.LastModified = static_cast<long>(ScanNumber(node.Attribute("lastmodified")) / 1000);
    info.TotalSize = ScanNumber(node.Attribute("totalsize"));
    info.TotalFiles = static_cast<long>(ScanNumber(node.Attribute("totalfiles")));
    info.TotalFolders = static_cast<long>(ScanNumber(node.Attribute("totalfolders")));
    info.SyncedSize = -1;
    info.SyncedFiles = 0;
    info.Permissions = static_cast<EItemPermissions>(ScanInt(node.Attribute("permissions")));
    info.Subscribed = IsYes(node, "subscribing");
    info.Known = info.Subscribed;
    info.OutOfQuota = IsYes(node, "outofquota");
    info.Archived = IsYes(node, "archived");
    info.FullShare = IsYes(node, "fullshare");
    // One "partial" node under "partials" is enough. A project that is not subscribed keeps the
    // default.
    if (info.Subscribed) info.Partial = !node.FindChild("partials").FindChild("partial").IsEmpty();
    return info;
}

// The local side of a subscribed project: its root folder item, that item's sync root.
void AddLocalState(CUpdateEngine* engine, SProjectInfo& info) {
    CSyncItemPtr item = engine->ItemsDb().FindItemWithFileId(info.ProjectId, std::string());
    // A project can be subscribed at the service while no local row exists yet. The record then
    // keeps its default local fields and still stays in the list.
    if (!item) {
        VLOG(1, "Cannot find root folder for sync project ID " << LogText(info.ProjectId));
        return;
    }
    info.ItemId = item->id();
    info.LocalPath = engine->PathCache().Path(item.Get());
    if (CSyncProjectPtr project = engine->ProjectsDb().FindForRoot(item->id())) {
        info.RootId = project->root_id();
        CSyncRootPtr root = engine->ProjectsDb().LoadRoot(project->root_id());
        info.External = root && root->root_type() == EXTERNAL_PROJECT_FOLDER;
    }
}

}  // namespace

void CRequestProjectsCommand::RequestProcessing(CCommandContext& context) {
    ++m_ProcessRequests;
    CAgentCommand::RequestProcessing(context);
}

void CRequestProjectsCommand::SendCommand(CCommandContext& context) {
    CUpdateEngine* engine = context.m_UpdateEngine;
    // Both conditions are needed to send. Otherwise the command ends here and the callback hears
    // so in the same call, rather than waiting for a reply.
    if (IsConnected(context) && engine->RejectedSyncSequenceNumber() == -2) {
        SendRequest(context, kRequestType, "cl_sync_req_projects", {});
        return;
    }
    Finish(context);
    SProjectListResponse empty;
    Deliver(PROJECT_LIST_NOT_SENT, empty);
}

void CRequestProjectsCommand::ProcessCommitResponse(uint32_t, CCommandContext& context, const std::string& body) {
    // The reply has arrived, so the wait for it is cleared before the command finishes. Deliver
    // still reads m_Callback after Finish, so this object has to outlive that call.
    m_ResponseMsgId = 0;
    m_WaitUntil = 0;
    Finish(context);
    CUpdateEngine* engine = context.m_UpdateEngine;
    SProjectListResponse response;
    EProjectListResult result = PROJECT_LIST_FAILED;
    if (ParseResponse(engine, response, body)) {
        engine->ProjectsDb().UpdateProjectInfoList(response.m_Projects);
        result = PROJECT_LIST_RECEIVED;
    } else {
        response = SProjectListResponse();
    }
    Deliver(result, response);
}

void CRequestProjectsCommand::ProcessErrorResponse(CCommandContext& context, const std::string& body) {
    VLOG(1, "Sync project list request failed: " << LogText(body));
    m_ResponseMsgId = 0;
    m_WaitUntil = 0;
    Finish(context);
    SProjectListResponse empty;
    Deliver(PROJECT_LIST_FAILED, empty);
}

void CRequestProjectsCommand::Deliver(EProjectListResult result, SProjectListResponse& response) {
    // The callback is moved to a local and the member emptied before the call, because a
    // moved-from std::function has no defined content. A second Deliver, even from inside the
    // callback, finds nothing to run.
    Callback callback = std::move(m_Callback);
    m_Callback = nullptr;
    if (callback) callback(result, response);
}

bool CRequestProjectsCommand::ParseResponse(CUpdateEngine* engine, SProjectListResponse& response,
                                            const std::string& body) {
    CXmlTree root = CXmlTree::CreateFromString(body);
    // The false returns all come before anything is added to response. A "parameters" node with
    // children but no "project" among them is a valid reply with an empty list.
    if (root.IsEmpty() || root.Name() != "request") return false;
    CXmlTree parameters = root.FindChild("parameters");
    if (parameters.IsEmpty()) return false;
    for (CXmlTree node = parameters.FirstChildNode(); !node.IsEmpty(); node = node.NextNode()) {
        const std::string name = node.Name();
        if (name == "syncacceptmode") {
            // Goes through a number and back, so "07" is stored as "7" and unreadable text as "0".
            response.m_AcceptMode = std::to_string(ScanInt(node.Content()));
        } else if (name == "project") {
            SProjectInfo info = ReadProject(node);
            if (info.Subscribed && engine) AddLocalState(engine, info);
            response.m_Projects.push_back(std::move(info));
        }
    }
    return true;
}

}  // namespace velko::sync
