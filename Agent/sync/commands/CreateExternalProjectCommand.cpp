/*
 * Asks the service to make a project of a local folder for another owner and records it locally
 * once the service agrees. SendCommand checks the folder first, fills m_Entry and m_ProjectName
 * and sends the one request; ProcessCommitResponse relies on both when it creates the root and the
 * project. Refusals, error replies and a lost connection end in one of the two FinishWithError
 * overloads, which report and then finish the command, so a caller has to return right after them.
 */
#include "Agent/sync/commands/CreateExternalProjectCommand.h"

#include <sys/stat.h>

#include <cstdlib>

#include "Agent/sync/engine/RequestTexts.h"
#include "Agent/sync/engine/UpdateEngine.h"
#include "Agent/sync/engine/UpdateScheduler.h"
#include "Agent/sync/update/LocalUpdate.h"
#include "common/base/Logger.h"
#include "common/os/Paths.h"
#include "common/text/LogText.h"

namespace velko::sync {

namespace {

// Overwrites the text in place; through a volatile pointer, so the stores are not dropped as
// dead before the string is freed.
void Overwrite(std::string& text) {
    volatile char* p = text.data();
    // Reaches only this string's own buffer; each copy of a secret has to be overwritten
    // separately.
    for (size_t i = 0; i < text.size(); ++i) p[i] = 'x';
}

// A decimal number read from the start of the text ("%d", "%lld"); 0 when none is there.
long long LeadingNumber(const std::string& text) {
    char* end = nullptr;
    // Text behind the digits is ignored, so "40abc" gives 40, and a number out of range is clamped
    // to the limits of long long. When no digit is found, end stays at the start of the text.
    const long long value = std::strtoll(text.c_str(), &end, 10);
    return end == text.c_str() ? 0 : value;
}

}  // namespace

CCreateExternalProjectCommand::CCreateExternalProjectCommand(EFsType fsType, const std::string& path,
                                                             const std::string& ownerName,
                                                             const std::string& ownerPassword,
                                                             const std::string& projectName,
                                                             const std::string& encryptedMessage, bool ssoSetup)
    : m_FsType(fsType),
      m_Path(path),
      m_OwnerName(ownerName),
      m_OwnerPassword(ownerPassword),
      m_ProjectName(projectName),
      m_EncryptedMessage(encryptedMessage),
      m_SsoSetup(ssoSetup) {
    // With the slash gone the last path component is the folder's name: "/data/Plans/" becomes
    // "/data/Plans", and a project without a given name is called "Plans".
    RemoveLastSlashFromPath(m_Path);
}

// Owner name and password stay empty here, and SendCommand leaves empty values out, so the request
// names the owner by "userid" alone.
CCreateExternalProjectCommand::CCreateExternalProjectCommand(EFsType fsType, const std::string& path,
                                                             const std::string& ownerUserId,
                                                             const std::string& projectName,
                                                             const std::string& encryptedMessage)
    : m_FsType(fsType),
      m_Path(path),
      m_OwnerUserId(ownerUserId),
      m_ProjectName(projectName),
      m_EncryptedMessage(encryptedMessage) {
    RemoveLastSlashFromPath(m_Path);
}

CCreateExternalProjectCommand::~CCreateExternalProjectCommand() {
    // SendCommand has already overwritten the request's copies; these are the members they were
    // taken from.
    Overwrite(m_OwnerName);
    Overwrite(m_OwnerPassword);
}

StringMap CCreateExternalProjectCommand::ErrorParams() const {
    return {{"path", m_Path}, {"fs", std::to_string(int(m_FsType))}, {"mpf", "0"}};
}

// Taken for a reason given as text, such as "DISCONNECTED". A status code selects the other
// overload and with it a different sync error.
void CCreateExternalProjectCommand::FinishWithError(CCommandContext& context, const std::string& error) {
    StringMap params = ErrorParams();
    if (!error.empty()) params["error"] = error;
    // Cleared before the report and Finish, so that the command no longer counts as waiting for an
    // answer.
    m_ResponseMsgId = 0;
    m_WaitUntil = 0;
    context.m_UpdateEngine->ReportError(SYNC_ERROR_CREATE_PROJECT_FAILED, params, std::string());
    Finish(context);
}

void CCreateExternalProjectCommand::FinishWithError(CCommandContext& context, os::EStatusCode status) {
    StringMap params = ErrorParams();
    // Reported as a number: os::kInvalidPath arrives as "9".
    params["status-code"] = std::to_string(int(status));
    m_ResponseMsgId = 0;
    m_WaitUntil = 0;
    context.m_UpdateEngine->ReportError(SYNC_ERROR_CANNOT_CREATE_ROOT, params, std::string());
    Finish(context);
}

void CCreateExternalProjectCommand::SendCommand(CCommandContext& context) {
    CUpdateEngine* engine = context.m_UpdateEngine;
    // A project the service would create but this agent could not hold is never asked for: the
    // folder must be one, readable, and neither in a sync root nor holding one.
    if (m_Path.empty() || m_Entry.Load(m_Path) != 0 || !S_ISDIR(m_Entry.m_Mode)) {
        VLOG(1, "Sync create external project failed, invalid path " << LogText(m_Path));
        FinishWithError(context, os::kInvalidPath);
        return;
    }
    // A folder inside a known root would belong to two roots at once.
    if (CSyncRootPtr root = engine->PathCache().FindProjectRootForPath(m_Path)) {
        VLOG(1, "Sync create external project failed, path " << LogText(m_Path) << " in root " << root->Dump());
        FinishWithError(context, os::kInvalidPath);
        return;
    }
    std::string held;
    // The opposite case: a root somewhere below this folder would end up inside the new project.
    if (engine->LocalUpdate().HoldsRoot(m_Path, 0, held)) {
        VLOG(1, "Sync create external project failed, path " << LogText(m_Path) << " holds " << held);
        FinishWithError(context, os::kInvalidPath);
        return;
    }
    // The entry is kept until the commit, where CreateSubscribedProject gets it, so its name has
    // to be filled in before the request goes out.
    if (m_Entry.m_Name.empty()) m_Entry.m_Name = GetLastPathComponent(m_Path);
    if (m_ProjectName.empty()) m_ProjectName = m_Entry.m_Name;
    // Comes after the folder checks, so an unusable path is reported as such even when offline.
    if (!IsConnected(context)) {
        FinishWithError(context, "DISCONNECTED");
        return;
    }
    // Owner, password and message are added only when filled, so the request carries no empty
    // fields for them.
    std::map<std::string, std::string> params{{"project", m_ProjectName}, {"merge", "N"}};
    if (!m_OwnerUserId.empty()) params["userid"] = m_OwnerUserId;
    if (!m_OwnerName.empty()) params["username"] = m_OwnerName;
    if (!m_OwnerPassword.empty()) params["password"] = m_OwnerPassword;
    if (!m_EncryptedMessage.empty()) params["encryptedmessage"] = m_EncryptedMessage;
    if (m_SsoSetup) params["ssosetup"] = "Y";
    SendRequest(context, kRequestType, "cl_sync_create_project", params);
    // The request has been handed over by now. The loop binds by reference because a copy of each
    // value would be overwritten instead of the map's own text, which includes the password.
    for (auto& [name, value] : params) Overwrite(value);
}

void CCreateExternalProjectCommand::ProcessCommitResponse(uint32_t, CCommandContext& context,
                                                          const std::string& body) {
    CUpdateEngine* engine = context.m_UpdateEngine;
    m_ResponseMsgId = 0;
    m_WaitUntil = 0;
    std::map<std::string, std::string> reply;
    ParseResponse(reply, body);
    auto permissionsText = reply.find("permissions");
    // Without the field PERM_DELETE is taken as it stands. A number from the service lacks the
    // subscribed part, which is added: "permissions:40" becomes 1064, as PERM_SUBSCRIBED is 1024.
    const EItemPermissions permissions =
        permissionsText == reply.end()
            ? PERM_DELETE
            : EItemPermissions(int(LeadingNumber(permissionsText->second)) + PERM_SUBSCRIBED);
    auto owner = reply.find("owneruserid");
    // 0 stands for an owner the reply did not name.
    const long long ownerId = owner == reply.end() ? 0 : LeadingNumber(owner->second);
    auto id = reply.find("projectid");
    const std::string projectId = id == reply.end() ? std::string() : id->second;
    VLOG(3, "Sync external project created: ID " << LogText(projectId) << " path " << LogText(m_Path)
                                                 << " permissions " << int(permissions) << " owner " << ownerId);
    // The root and its project are created together: leaving the block without the commit rolls
    // both back, so no root stays behind without a project.
    VELKO_SYNC_GUARD(engine, "CCreateExternalProjectCommand", __LINE__, false, {
        sqlite3x::sqlite3_transaction transaction(engine->SyncDb());
        CSyncRootPtr root =
            engine->PathCache().CreateProjectRootForProjectPath(m_Path, m_FsType, EXTERNAL_PROJECT_FOLDER, false);
        engine->LocalUpdate().CreateSubscribedProject(m_Entry, root.Get(), projectId, m_ProjectName, ownerId,
                                                      permissions);
        transaction.commit();
    })
    Finish(context);
}

void CCreateExternalProjectCommand::ProcessErrorResponse(CCommandContext& context, const std::string& body) {
    VLOG(1, "Sync create external project " << LogText(m_Path) << " refused: " << LoggableResponse(body));
    FinishWithError(context, ParseErrorResponse(body));
}

void CCreateExternalProjectCommand::NotifyDisconnected(CCommandContext& context) {
    // The same reason as when SendCommand finds the agent offline; the report does not tell
    // whether the request had gone out.
    FinishWithError(context, "DISCONNECTED");
}

}  // namespace velko::sync
