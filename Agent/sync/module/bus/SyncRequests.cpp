/*
 * Turns the string maps sent by the desktop programs into calls on the sync engine, the host
 * session and the smart-lock state. OnAgentEvent sorts the session events; a sync request goes on
 * to OnSyncRequest, which looks up its row in the command table, checks that the required
 * parameters are present and runs the row's member function on the same map. The bodies read
 * parameters through At and ReadNumber, so an absent optional value arrives as empty text or 0.
 * The waiting queries take the engine's return value and hand it to m_Events themselves. The
 * browse commands first turn the map into a JSON document, whose ownership passes to the engine.
 */
#include "Agent/sync/module/bus/SyncRequests.h"

#include <cctype>
#include <climits>
#include <cstdlib>
#include <sstream>

#include "common/base/Logger.h"
#include "common/contract/AgentEvents.h"
#include "common/data/Loggable.h"
#include "common/data/Xml.h"
#include "common/text/LogText.h"
#include "common/text/Strings.h"

namespace velko::sync {

namespace events = contract::events;

namespace {

constexpr uint16_t kSetValueType = 250;  // "cl_set_value"
// Used for the violation query only. It shares its number with the message type above, but the two
// are independent and can change separately.
constexpr int kViolationLimit = 250;

// Returns a reference into the map, or to one shared empty string, so the result must not outlive
// the map. An absent parameter and one sent as "" look the same here; use Has where the difference
// matters.
const std::string& At(const StringMap& params, const char* name) {
    static const std::string empty;
    auto it = params.find(name);
    return it == params.end() ? empty : it->second;
}

// Tests presence only: a parameter sent with an empty value counts as there.
bool Has(const StringMap& params, const char* name) { return params.count(name) > 0; }

using R = CSyncRequests;

// Clamps to the int range instead of letting the cast wrap: "3000000000" gives 2147483647, where a
// plain narrowing would typically give -1294967296.
int ReadInt(const std::string& text) {
    const long long value = ReadNumber(text);
    return static_cast<int>(value < INT_MIN ? INT_MIN : value > INT_MAX ? INT_MAX : value);
}

}  // namespace

// name, required parameters, waits, answer, body
const std::vector<SSyncCommand>& SyncCommandTable() {
    // Built on the first call and kept until the program ends, so row pointers from
    // FindSyncCommand stay valid. Names and required parameters are views of string literals; a
    // view of a temporary string put here would dangle.
    static const std::vector<SSyncCommand> table{
        {"subscribed-projects", {}, false, events::kSyncResponse, &R::SubscribedProjects},
        {"not-subscribed-projects", {}, false, events::kSyncResponse, &R::NotSubscribedProjects},
        {"commit-projects", {}, false, "", &R::CommitProjects},
        {"subscribe", {"project-id"}, false, events::kSyncResponse, &R::Subscribe},
        {"set-project-path", {"project-id", "path"}, false, "", &R::SetProjectPath},
        {"connect-project",
         {"project-id", "full-path", "merge-option"},
         false,
         events::kSyncResponse,
         &R::ConnectProject},
        {"set-partial-subscribe", {"payload"}, false, events::kServerResponse, &R::SetPartialSubscribe},
        {"get-partial-subscribe", {"project-id"}, false, events::kServerResponse, &R::GetPartialSubscribe},
        {"create-external", {"path", "name"}, false, "", &R::CreateExternal},
        {"status-list", {"path"}, false, events::kSyncStatusList, &R::StatusList},
        {"unsubscribe", {}, false, "", &R::Unsubscribe},
        {"lock", {"path", "expire", "lock-type", "details"}, false, events::kSyncResponse, &R::Lock},
        {"unlock", {"path"}, false, events::kSyncResponse, &R::Unlock},
        {"request-locked-items", {}, false, events::kSyncItem, &R::RequestLockedItems},
        {"sync-info", {"path"}, false, events::kSyncInfo, &R::SyncInfo},
        {"sync-status-item", {"path"}, false, events::kSyncItem, &R::SyncStatusItem},
        {"file-info", {"file-id"}, true, events::kSyncResponse, &R::FileInfo},
        {"get-folder-info", {}, true, events::kSyncResponse, &R::GetFolderInfo},
        {"permissions-violations-list", {}, true, events::kSyncResponse, &R::PermissionsViolationsList},
        {"fix-permissions-list", {"violations-list", "default-folder"}, false, "", &R::FixPermissionsList},
        {"sync-lists", {"list-name"}, false, events::kSyncResponse, &R::SyncLists},
        {"create-public-link", {}, false, events::kServerResponse, &R::CreatePublicLink},
        {"remove-public-link", {}, false, "", &R::RemovePublicLink},
        {"browse-folder", {}, false, events::kServerResponse, &R::BrowseFolder},
        {"get-folder-size", {}, false, events::kServerResponse, &R::GetFolderSize},
        {"lock-file", {}, false, events::kServerResponse, &R::LockFile},
        {"unlock-file", {}, false, events::kServerResponse, &R::UnlockFile},
        {"get-user-photo", {}, false, events::kServerResponse, &R::GetUserPhoto},
        {"browse-add-comment", {}, false, events::kServerResponse, &R::BrowseAddComment},
        {"browse-putfile", {}, false, events::kServerResponse, &R::BrowsePutFile},
        {"browse-file", {"path"}, false, events::kServerResponse, &R::BrowseFile},
        {"browse-file-cancel", {"request-id"}, false, "", &R::BrowseFileCancel},
        {"project-import-start", {"root-path"}, false, events::kProjectImportEvent, &R::ProjectImportStart},
        {"check-out-of-disk", {"path"}, false, "", &R::CheckOutOfDisk},
        {"add-smartlocked-file", {"path"}, false, "", &R::AddSmartLockedFile},
        {"remove-smartlocked-file", {"path"}, false, "", &R::RemoveSmartLockedFile},
        {"confirm-commit-update", {"commit-command", "item-id"}, false, "", &R::ConfirmCommitUpdate},
        {"smartlock-initialized", {}, false, "", &R::SmartLockInitialized},
        {"update-project-path", {"root-id", "path"}, false, "", &R::UpdateProjectPath},
    };
    return table;
}

// Exact, case-sensitive search from the top. The first match wins, so a second row with the same
// name would never run.
const SSyncCommand* FindSyncCommand(std::string_view name) {
    for (const SSyncCommand& command : SyncCommandTable())
        if (command.m_Name == name) return &command;
    return nullptr;
}

bool HasRequired(const SSyncCommand& command, const StringMap& params) {
    // Checks keys, not values: {"path": ""} satisfies a row that requires "path", and the body
    // then gets the empty text. A row with an empty list passes with any map.
    for (std::string_view name : command.m_Required)
        if (params.find(std::string(name)) == params.end()) return false;
    return true;
}

long long ReadNumber(const std::string& text) {
    // The cast to unsigned char is needed because isspace is undefined for negative char values,
    // which bytes of non-ASCII text can be. The terminating zero is no blank, so the loop stops at
    // the end of the text.
    const char* begin = text.c_str();
    while (std::isspace(static_cast<unsigned char>(*begin))) ++begin;
    char* end = nullptr;
    const long long value = std::strtoll(begin, &end, 10);
    // strtoll leaves end at the start when it found no digits, as for "", "abc" or a lone "-". For
    // "  -12px" the blanks are skipped, end stops at the "p" and the result is -12.
    if (end == begin) return 0;
    return value;  // strtoll clamps to LLONG_MIN/LLONG_MAX on overflow
}

std::string EulaAcceptedBody(const std::string& version) {
    rapidjson::Document body;
    // A new rapidjson document holds null, and members can only be added to an object.
    body.SetObject();
    json::Add(body, "key", "accepteula");
    json::Add(body, "val", version);
    return json::ToString(body);
}

// Builds a request element with its id attribute, holding a parameters element that holds
// projectid. The attribute has to be written before WriteCloseElement, because it belongs in the
// start tag. The two end calls close parameters first, then request, and the text is taken only
// after both.
std::string GetSubscribeListDocument(const std::string& projectId) {
    std::ostringstream out;
    XmlWriter writer(out, XmlWriter::Utf8);
    writer.WriteStartElement("request", false);
    writer.WriteAttribute("id", "cl_sync_get_subscribe_list");
    writer.WriteCloseElement();
    writer.WriteStartElement("parameters", true);
    writer.WriteElementWithText("projectid", EscapeString(projectId));
    writer.WriteEndElement();
    writer.WriteEndElement();
    return out.str();
}

// --- the session events -----------------------------------------------------------------------

bool CSyncRequests::OnAgentEvent(const std::string& name, const StringMap& params) {
    if (name == events::kSyncRequest) {
        OnSyncRequest(params);
    } else if (name == events::kEulaAccept) {
        EulaAccept(params);
    } else if (name == events::kRequestDisconnect) {
        // A request to disconnect a session that is already disconnected does nothing, but the
        // event still counts as handled. Suspending below follows the same rule.
        if (m_Host.ConnectionStatus() != kSessionDisconnected) m_Host.Disconnect();
    } else if (name == events::kRequestSuspend) {
        if (m_Host.ConnectionStatus() != kSessionDisconnected) m_Host.Pause(true);
    } else if (name == events::kRequestUnsuspend) {
        // Has no status check, unlike suspending, so a pause can also be lifted when the session
        // has dropped in the meantime.
        m_Host.Pause(false);
    } else {
        return false;
    }
    return true;
}

void CSyncRequests::EulaAccept(const StringMap& params) {
    if (At(params, "command") != "accepted") return;
    // The accepted version can only be sent on a logged-in session. Otherwise this asks for a
    // reconnect and returns without the reset below, so the version held by the host is left
    // alone.
    if (m_Host.ConnectionStatus() != kSessionLoggedIn) {
        m_Host.Reconnect();
        return;
    }
    // Written by the JSON writer: a quote or backslash in the stored version stays inside "val".
    m_Host.SendRequest(kSetValueType, EulaAcceptedBody(m_Host.EulaVersionAccepted()));
    // Must stay after the send, whose body is built from the version that this resets.
    m_Host.ResetEulaAcceptedVersion();
}

void CSyncRequests::OnSyncRequest(const StringMap& params) {
    // Logged ahead of the checks, so a request that is dropped below for an unknown command or a
    // missing parameter still shows up.
    VLOG(4, "Sync command: " << LoggableParams(params));
    auto command = params.find("command");
    if (command == params.end()) return;
    // The row carries a pointer to a member function, which is run on this object with the whole
    // map. Bodies can therefore read optional parameters that the row does not list.
    const SSyncCommand* row = FindSyncCommand(command->second);
    if (!row) return;
    if (!HasRequired(*row, params)) {
        if (row->m_Name == "lock") VLOG(1, "Missing params for lock: " << LoggableParams(params));
        return;
    }
    (this->*row->m_Run)(params);
}

std::unique_ptr<rapidjson::Document> CSyncRequests::Json(const StringMap& params, const char* command) {
    auto document = std::make_unique<rapidjson::Document>();
    if (command) {
        // Works on a copy because the caller's map is const and must keep the name it arrived
        // with. For example, "create-public-link" becomes "addlink" in the JSON while the other
        // members stay as sent. Without a new name the copy is saved.
        StringMap changed = params;
        changed["command"] = command;
        json::ParamsToJson(*document, changed);
    } else {
        json::ParamsToJson(*document, params);
    }
    return document;
}

// --- projects ---------------------------------------------------------------------------------

void CSyncRequests::SubscribedProjects(const StringMap& p) {
    m_Engine.RequestSubscribedProjects(p);
    m_Host.NoteSubscribedProjectsRequest();
}

void CSyncRequests::NotSubscribedProjects(const StringMap& p) { m_Engine.RequestNotSubscribedProjects(p); }

void CSyncRequests::CommitProjects(const StringMap&) { m_Engine.CommitProjectList(); }

void CSyncRequests::Subscribe(const StringMap& p) {
    // An empty "full-path" is treated like an absent one. {"project-id": "7"} therefore asks for
    // project "7" with folder "" and 0, while adding a "full-path" selects the second form, where
    // "folder-id" travels only inside the map.
    const std::string& path = At(p, "full-path");
    if (path.empty()) m_Engine.RequestSubscribeProject(At(p, "project-id"), At(p, "folder-id"), p, 0);
    else m_Engine.RequestSubscribeProjectAt(At(p, "project-id"), p, path);
}

void CSyncRequests::SetProjectPath(const StringMap& p) { m_Engine.SetExternalProjectPath(At(p, "project-id"), At(p, "path")); }

void CSyncRequests::ConnectProject(const StringMap& p) {
    // The path comes before the project id here, the reverse of SetExternalProjectPath. Both are
    // strings, so the compiler would not notice a swap. A "merge-option" that is no number goes in
    // as 0.
    m_Engine.RequestConnectProject(At(p, "full-path"), At(p, "project-id"),
                                   ReadInt(At(p, "merge-option")), p);
}

void CSyncRequests::SetPartialSubscribe(const StringMap& p) { m_Host.SendSetPartialSubscribe(At(p, "payload")); }

void CSyncRequests::GetPartialSubscribe(const StringMap& p) {
    // Kept in a variable because the failure log quotes the same text that was handed to the send.
    const std::string document = GetSubscribeListDocument(At(p, "project-id"));
    if (!m_Host.SendGetPartialSubscribe(document))
        VLOG(1, "ERROR sending MSG_CL_SYNC_GET_SUBSCRIBE_LIST: " << LogText(document));
}

void CSyncRequests::CreateExternal(const StringMap& p) {
    // The form is chosen by which keys are present, not by their values. "owner" together with
    // "password" comes first, even if an owner id is also given; an owner id comes next, so
    // "owner" plus "projectowneruserid" uses the id. "owner" or "password" alone makes no engine
    // call, instead of creating the project without the owner that was asked for.
    const bool owner = Has(p, "owner"), password = Has(p, "password"), ownerId = Has(p, "projectowneruserid");
    if (!owner && !password && !ownerId) m_Engine.CreateExternalProject(At(p, "path"), At(p, "name"));
    else if (owner && password)
        m_Engine.RequestCreateExternalProjectWithOwner(At(p, "path"), At(p, "owner"), At(p, "password"), At(p, "name"));
    else if (ownerId)
        m_Engine.RequestCreateExternalProjectWithOwnerId(At(p, "path"), At(p, "projectowneruserid"), At(p, "name"));
}

void CSyncRequests::Unsubscribe(const StringMap& p) {
    // The id wins when both keys are sent, and "folder-id" may be absent, which passes "". With
    // neither key nothing happens, which the table cannot catch because its row requires nothing.
    if (Has(p, "project-id")) m_Engine.UnsubscribeProjectId(At(p, "project-id"), At(p, "folder-id"));
    else if (Has(p, "project-path")) m_Engine.UnsubscribeProject(At(p, "project-path"));
}

void CSyncRequests::ProjectImportStart(const StringMap& p) { m_Engine.RequestImport(At(p, "root-path")); }

// The path names the root the programs mean, but the engine checks every root.
void CSyncRequests::CheckOutOfDisk(const StringMap&) { m_Engine.RequestCheckOutOfDisk(0); }

void CSyncRequests::UpdateProjectPath(const StringMap& p) {
    // The root id skips ReadInt, so it is not cut to the int range. Text that is no number becomes
    // root id 0.
    m_Engine.UpdateProjectFolderPath(ReadNumber(At(p, "root-id")), At(p, "path"));
}

// --- status and locks -------------------------------------------------------------------------

void CSyncRequests::StatusList(const StringMap& p) { m_Engine.RequestSyncStatusList(At(p, "path")); }

void CSyncRequests::Lock(const StringMap& p) {
    // The row guarantees that the four values are present, not that they are filled: an "expire"
    // of "" reaches the engine as 0. Path, lock type and details are all strings, so their order
    // matters and is not checked by the compiler.
    m_Engine.RequestLockFile(At(p, "path"), At(p, "lock-type"), At(p, "details"),
                             static_cast<long>(ReadNumber(At(p, "expire"))), p);
}

void CSyncRequests::Unlock(const StringMap& p) { m_Engine.RequestUnlockFile(At(p, "path"), p); }

void CSyncRequests::RequestLockedItems(const StringMap&) { m_Engine.RequestLockedItems(); }

void CSyncRequests::SyncInfo(const StringMap& p) { m_Engine.RequestSyncInfo(At(p, "path"), p); }

void CSyncRequests::SyncStatusItem(const StringMap& p) { m_Engine.RequestSyncStatus(At(p, "path")); }

void CSyncRequests::SyncLists(const StringMap& p) { m_Engine.RequestSyncLists(At(p, "list-name")); }

// --- the waiting queries ----------------------------------------------------------------------

void CSyncRequests::FileInfo(const StringMap& p) {
    const std::string& fileId = At(p, "file-id");
    // The engine call hands back the path directly, so the answer goes out before this returns.
    // The path is passed on as it comes, even when it is empty.
    m_Events.NotifyFileInfo(fileId, m_Engine.GetPathForFileId(fileId));
}

void CSyncRequests::GetFolderInfo(const StringMap& p) {
    // The two keys are handled independently: a request with both "path" and "fid" gets two
    // notifications, the path's first, and one with neither gets none. The path's answer carries
    // an empty file id.
    if (Has(p, "path")) {
        SUploadInfo info;
        const bool found = m_Engine.GetFolderUploadInfo(At(p, "path"), info);
        m_Events.NotifyFolderInfo(At(p, "path"), "", found, info);
    }
    if (Has(p, "fid")) {
        const std::string& fid = At(p, "fid");
        const std::string path = m_Engine.GetPathForFileId(fid);
        // A fresh structure, so figures from the path lookup above cannot slip into this answer.
        SUploadInfo info;
        // An id without a path skips the folder query, which would otherwise run on an empty path.
        // The notification below is still sent, with found false, so the requester is not left
        // waiting.
        const bool found = !path.empty() && m_Engine.GetFolderUploadInfo(path, info);
        m_Events.NotifyFolderInfo(path, fid, found, info);
    }
}

void CSyncRequests::PermissionsViolationsList(const StringMap& p) {
    // Only the exact text "1" switches this on; "true" or an absent parameter means false.
    m_Events.NotifyPermissionsViolation(m_Engine.GetPermissionsViolationList(At(p, "disable-move") == "1",
                                                                             kViolationLimit));
}

void CSyncRequests::FixPermissionsList(const StringMap& p) {
    m_Engine.FixPermissions(At(p, "violations-list"), At(p, "default-folder"));
}

// --- JSON requests ----------------------------------------------------------------------------

void CSyncRequests::CreatePublicLink(const StringMap& p) {
    VLOG(4, "Create public link: " << LoggableParams(p));
    m_Engine.RequestBrowseCommand(Json(p, "addlink"));
}

void CSyncRequests::RemovePublicLink(const StringMap& p) {
    VLOG(4, "Delete public link");
    m_Engine.RequestBrowseCommand(Json(p, "removelink"));
}

// Passing null keeps the "command" member as it arrived; the separate engine operation already
// says what is wanted.
void CSyncRequests::BrowseFolder(const StringMap& p) { m_Engine.RequestBrowseFolder(Json(p, nullptr)); }

// This and the other users of RequestBrowseCommand share one engine operation. The "command"
// member that Json writes is what tells them apart, so its spelling and letter case matter.
void CSyncRequests::GetFolderSize(const StringMap& p) { m_Engine.RequestBrowseCommand(Json(p, "getFolderSize")); }

// Not the same route as the "lock" command: this sends the whole map as a JSON browse command,
// while Lock picks out single values for RequestLockFile and has required parameters.
void CSyncRequests::LockFile(const StringMap& p) { m_Engine.RequestBrowseCommand(Json(p, "lockfile")); }

void CSyncRequests::UnlockFile(const StringMap& p) { m_Engine.RequestBrowseCommand(Json(p, "unlockfile")); }

void CSyncRequests::GetUserPhoto(const StringMap& p) {
    auto document = Json(p, "getUserPhoto");
    // Has to come before the move below, which leaves the pointer null.
    VLOG(4, "json command payload: " << LoggableJson(*document));
    m_Engine.RequestBrowseCommand(std::move(document));
}

void CSyncRequests::BrowseAddComment(const StringMap& p) { m_Engine.RequestBrowseCommand(Json(p, "addComment")); }

void CSyncRequests::BrowsePutFile(const StringMap& p) { m_Engine.RequestBrowsePutFile(Json(p, nullptr)); }

void CSyncRequests::BrowseFile(const StringMap& p) { m_Engine.RequestBrowseFile(Json(p, nullptr), At(p, "path")); }

void CSyncRequests::BrowseFileCancel(const StringMap& p) {
    // An id that is no number becomes 0, and one beyond the int range is clamped to its limit.
    m_Engine.RequestCancelBrowseFile(ReadInt(At(p, "request-id")));
}

// --- smart locks ------------------------------------------------------------------------------

void CSyncRequests::AddSmartLockedFile(const StringMap& p) {
    const std::string& path = At(p, "path");
    // Add reports whether the path was new. Registering it again is no error and only changes the
    // log line; removing an unregistered path below is treated the same way.
    if (m_SmartLock.Add(path)) VLOG(4, "Smart lock register file: " << LogText(path));
    else VLOG(4, "Smart lock file already registered: " << LogText(path));
}

void CSyncRequests::RemoveSmartLockedFile(const StringMap& p) {
    const std::string& path = At(p, "path");
    if (m_SmartLock.Remove(path)) VLOG(4, "Smart lock file unregistered: " << LogText(path));
    else VLOG(4, "Smart lock file not registered: " << LogText(path));
}

void CSyncRequests::ConfirmCommitUpdate(const StringMap& p) {
    const long long itemId = ReadNumber(At(p, "item-id"));
    // The state learns of the confirmation before the engine is told to commit. In the other order
    // the engine could take up the item while the state still counts it as unconfirmed. Both calls
    // get the same id, read once above.
    m_SmartLock.Confirmed(At(p, "commit-command"), itemId);
    m_Engine.CommitUpdateCommand(At(p, "commit-command"), itemId);
}

void CSyncRequests::SmartLockInitialized(const StringMap&) { m_SmartLock.SetInitialized(); }

void CSyncRequests::SmartLockProgramChanged(bool present) {
    // The released commits are held in a local list, so the engine calls below run after the
    // state's own operation has finished. An empty list means that no commit is sent.
    const std::vector<HeldCommit> held = m_SmartLock.SetProgramPresent(present);
    VLOG(4, "Smart lock program " << (present ? "present" : "gone") << ", commits released: " << held.size());
    // Nobody is left to confirm them: they go ahead as if confirmed, instead of after the
    // engine's next ask.
    for (const auto& [command, itemId] : held) m_Engine.CommitUpdateCommand(command, itemId);
}

}  // namespace velko::sync
