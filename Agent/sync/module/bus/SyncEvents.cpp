/*
 * Turns engine notices, service answers and status reports into named events made of text pairs
 * for the desktop programs. Lists are first packed into one string, as XML, encoded text or JSON,
 * by the free functions near the top. Some notices also lead back into the engine or the host: a
 * new project can start a list request whose answer subscribes projects, and a quota change asks
 * for the subscribed projects again. Commits pass through the smart lock state, which decides
 * whether the engine may go on or a program has to confirm first.
 */
#include "Agent/sync/module/bus/SyncEvents.h"

#include <algorithm>
#include <sstream>

#include "Agent/sync/encoding/TextEncoding.h"
#include "common/base/Logger.h"
#include "common/config/ConfigurationNotifications.h"
#include "common/contract/AgentEvents.h"
#include "common/data/Loggable.h"
#include "common/data/Xml.h"
#include "common/os/Paths.h"
#include "common/system/SystemInfo.h"
#include "common/text/LogText.h"
#include "common/text/Strings.h"

namespace velko::sync {

namespace events = contract::events;

namespace {

std::string Flag(bool value) { return value ? "1" : "0"; }

// Pair values are text, so numbers pass through here. A scoped enum does not convert to any
// std::to_string overload, which is why callers cast enum values to int first.
template <class T>
std::string Num(T value) {
    return std::to_string(value);
}

// A missing name and a name with an empty value both give an empty string. Where the difference
// matters, callers look the name up themselves or use MemberOr.
std::string Member(const StringMap& params, const char* name) {
    auto it = params.find(name);
    return it == params.end() ? std::string() : it->second;
}

// The fallback stands in for a missing name alone: a name that is present with an empty value
// still gives the empty string, not the fallback.
std::string MemberOr(const StringMap& params, const char* name, const char* absent) {
    auto it = params.find(name);
    return it == params.end() ? std::string(absent) : it->second;
}

}  // namespace

void CNotificationEventSink::Post(const std::string& name, const EventPairs& pairs) {
    NotificationManager().NotifyAgentEvent(name, pairs);
}

// The limit counts bytes, not characters, and the result can be shorter than it. With limit 4,
// "abcé" has 5 bytes and byte 4 is the second half of "é", so the cut moves to 3 and "abc" is
// returned. The size check above the loop also guarantees that reading the byte at the limit stays
// inside the text.
std::string CutAtUtf8Boundary(std::string_view text, size_t limit) {
    if (text.size() <= limit) return std::string(text);
    size_t cut = limit;
    // A continuation byte (10xxxxxx) at the cut would split its character: step back to the
    // byte that starts it, which then stays out.
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    return std::string(text.substr(0, cut));
}

// Text fields go through EscapeString before they reach the writer, while numbers are written
// directly and booleans as 1 or 0. An empty vector still produces the project-list element, just
// without children.
std::string ProjectListDocument(const std::vector<SProjectInfo>& projects) {
    std::ostringstream out;
    XmlWriter writer(out, XmlWriter::Utf8);
    writer.WriteStartElement("project-list", true);
    for (const SProjectInfo& p : projects) {
        writer.WriteStartElement("project", true);
        writer.WriteElementWithText("item-id", p.ItemId);
        writer.WriteElementWithText("root-id", p.RootId);
        writer.WriteElementWithText("id", EscapeString(p.ProjectId));
        writer.WriteElementWithText("name", EscapeString(p.Name));
        writer.WriteElementWithText("owner-id", p.OwnerId);
        writer.WriteElementWithText("owner", EscapeString(p.Owner));
        writer.WriteElementWithText("local-path", EscapeString(p.LocalPath));
        writer.WriteElementWithText("last-modified", p.LastModified);
        writer.WriteElementWithText("total-size", p.TotalSize);
        writer.WriteElementWithText("total-files", p.TotalFiles);
        writer.WriteElementWithText("total-folders", p.TotalFolders);
        // A project that is not subscribed has no synced-size and synced-files elements at all, so
        // a reader has to handle their absence rather than expect zeros.
        if (p.Subscribed) {
            writer.WriteElementWithText("synced-size", p.SyncedSize);
            writer.WriteElementWithText("synced-files", p.SyncedFiles);
        }
        writer.WriteElementWithText("perms", static_cast<int>(p.Permissions));
        writer.WriteElementWithText("subscribed", Flag(p.Subscribed));
        writer.WriteElementWithText("known", Flag(p.Known));
        writer.WriteElementWithText("out-of-quota", Flag(p.OutOfQuota));
        writer.WriteElementWithText("external", Flag(p.External));
        writer.WriteElementWithText("partial", Flag(p.Partial));
        writer.WriteElementWithText("archived", Flag(p.Archived));
        writer.WriteEndElement();
    }
    writer.WriteEndElement();
    return out.str();
}

// The text is positional: the entry count, then nine values per entry, then lock holder and lock
// time if the lock type is not 0. Two entries of which one is locked give 1 + 9 + 11 = 21 values.
// A reader finds the next entry by following the same rule, so order, number and condition of the
// values cannot change on one side alone.
std::string StatusListText(const std::vector<SStatusListEntry>& entries) {
    std::ostringstream out;
    CTextEncoder encoder(out);
    // The cast gives the encoder the same integer type on platforms whose size_t differs.
    encoder << static_cast<long long>(entries.size());
    for (const SStatusListEntry& e : entries) {
        encoder << e.m_Name << e.m_Type << e.m_Status << e.m_Permissions << e.m_Denied << e.m_ModifiedBy << e.m_FileId
                << static_cast<long long>(e.m_ItemId) << e.m_LockType;
        if (e.m_LockType != 0) encoder << e.m_LockHolder << static_cast<long long>(e.m_LockTime);
    }
    return out.str();
}

std::vector<SStatusListEntry> StatusListEntries(const SSyncStatusNotificationList& list) {
    std::vector<SStatusListEntry> entries;
    entries.reserve(list.size());
    for (const auto& [name, child] : list) {
        SStatusListEntry entry;
        entry.m_Name = name;
        entry.m_Type = child.m_Type;
        entry.m_Status = static_cast<int32_t>(child.m_Status);
        entry.m_Permissions = static_cast<int32_t>(child.m_Permissions);
        entry.m_Denied = static_cast<int32_t>(child.m_Denied);
        entry.m_ModifiedBy = child.m_ModifiedBy;
        entry.m_FileId = child.m_ServerFileId;
        entry.m_ItemId = child.m_Id;
        entry.m_LockType = child.m_Lock.m_LockState;
        // Holder and time are copied under the same condition by which StatusListText writes them,
        // so an unlocked entry keeps its defaults and they do not reach the text.
        if (entry.m_LockType != 0) {
            entry.m_LockHolder = child.m_Lock.m_Holder;
            entry.m_LockTime = child.m_Lock.m_LockTime;
        }
        entries.push_back(std::move(entry));
    }
    return entries;
}

// Each pair becomes key=value followed by the byte 0x18, including the last one: a single pair "a"
// and "1" gives "a=1" plus that byte. The byte is thus a terminator rather than a separator, and
// an empty map gives an empty string.
std::string ImportEventParams(const StringMap& params) {
    std::string text;
    for (const auto& [key, value] : params) {
        text += key;
        text += '=';
        text += value;
        text += '\x18';
    }
    return text;
}

// --- "sync_response" --------------------------------------------------------------------------

void CSyncEvents::NotifyProjectList(EProjectListResult result, const SProjectListResponse& response) {
    // This stands before the auto-accept return so that the status follows a subscribed list on
    // either path. Lists answering another command are left out, since they do not describe what
    // is subscribed.
    if (Member(response.m_Params, "command") == "subscribed-projects") m_Host.RecomputeOutOfStorageStatus(response.m_Projects);
    // The presence of the name decides, not its value. NotifyNewProject puts it into the
    // parameters of its list request; a response carrying it is used up here and no project list
    // is posted to the programs.
    if (response.m_Params.count("auto-accept")) {
        SubscribeNewProjects(response);
        return;
    }
    // The accept mode arrives as the service's text; the programs read it as a number.
    const int acceptMode = std::atoi(response.m_AcceptMode.c_str());
    // An accept mode that is empty or does not start with a number is posted as 0, because atoi
    // returns 0 for it. A response without a command is posted under "<error>" instead of being
    // dropped.
    Post(events::kSyncResponse, {{events::kCommand, MemberOr(response.m_Params, "command", "<error>")},
                                 {events::kAcceptMode, Num(acceptMode)},
                                 {events::kProjectList, ProjectListDocument(response.m_Projects)},
                                 {events::kResult, Num(static_cast<int>(result))}});
}

// Projects new to this agent, open to it (no password asked) and not archived.
void CSyncEvents::SubscribeNewProjects(const SProjectListResponse& response) {
    VLOG(3, "Sync auto subscribe projects");
    for (const SProjectInfo& p : response.m_Projects) {
        // Any one of the four conditions is enough to skip a project. A non-empty EncryptedMessage
        // is what marks one that asks for a password.
        if (p.Known || p.Subscribed || !p.EncryptedMessage.empty() || p.Archived) continue;
        m_Engine.RequestSubscribeProject(p.ProjectId, std::string(), response.m_Params, 0);
    }
    // Called once after the whole loop, and also when the loop skipped every project or the list
    // was empty.
    m_Engine.CommitProjectList();
}

// The result goes out as the text EnumString gives, unlike the project list, lock and connect
// answers, whose results are the numeric enum values.
void CSyncEvents::NotifyProjectSubscriptionFinished(const std::string& projectId, EProjectSubscriptionResult result) {
    Post(events::kSyncResponse,
         {{events::kCommand, "subscribe"}, {events::kProjectId, projectId}, {events::kResult, EnumString(result)}});
}

void CSyncEvents::NotifyLockRequestResult(const StringMap& params, ELockRequestResult result) {
    auto command = params.find("command");
    auto path = params.find("path");
    // Without both names a program could not tell which request the result belongs to, so nothing
    // is posted.
    if (command == params.end() || path == params.end()) return;
    Post(events::kSyncResponse, {{events::kCommand, command->second},
                                 {events::kPath, path->second},
                                 {events::kResult, Num(static_cast<int>(result))}});
}

// Items of the "publicLinks" list gain a "_path" member with the local path of their file; other
// lists are passed on as they came. The additions go into a copy because the items are const and
// belong to the caller.
void CSyncEvents::NotifySyncList(const std::string& list, const rapidjson::Value& items,
                                 const rapidjson::Value& attributes, long lastUpdated) {
    std::string itemsText;
    if (list == "publicLinks" && items.IsArray()) {
        rapidjson::Document copy;
        copy.CopyFrom(items, copy.GetAllocator());
        for (auto& item : copy.GetArray()) {
            if (!item.IsObject()) continue;
            auto fid = item.FindMember("fid");
            // Items without a usable id stay in the list unchanged: IsUint64 refuses text,
            // negative numbers and fractions. An id of 42 is looked up as "42".
            if (fid == item.MemberEnd() || !fid->value.IsUint64()) continue;
            // This lookup waits for the engine thread once per link, unless it already runs on
            // that thread. An unknown id yields an empty path, and the item then gets an empty
            // "_path".
            const std::string path = m_Engine.GetPathForFileId(std::to_string(fid->value.GetUint64()));
            // The path string ends with this loop pass, so its characters are copied into the
            // document's allocator; a plain reference would dangle by the time the document is
            // written out. The literal "_path" needs no copy.
            item.AddMember("_path", rapidjson::Value(path.c_str(), copy.GetAllocator()), copy.GetAllocator());
        }
        itemsText = json::ToString(copy);
    } else {
        itemsText = json::ToString(items);
    }
    Post(events::kSyncResponse, {{events::kCommand, "sync-lists"},
                                 {events::kLid, list},
                                 {events::kItems, std::move(itemsText)},
                                 {events::kAttrs, json::ToString(attributes)},
                                 {events::kLastUpdated, Num(lastUpdated)}});
}

void CSyncEvents::NotifyFileInfo(const std::string& fileId, const std::string& path) {
    Post(events::kSyncResponse,
         {{events::kCommand, "file-info"}, {events::kFileId, fileId}, {events::kFilePath, path}});
}

void CSyncEvents::NotifyFolderInfo(const std::string& path, const std::string& fid, bool found,
                                   const SUploadInfo& info) {
    // Size and count are forced to 0 when the folder was not found, whatever info holds. The found
    // flag is what separates an unknown folder from one with nothing to upload.
    Post(events::kSyncResponse, {{events::kCommand, "get-folder-info"},
                                 {events::kPath, path},
                                 {events::kFid, fid},
                                 {events::kFound, Flag(found)},
                                 {events::kSize, Num(found ? info.m_Size : 0)},
                                 {events::kCount, Num(found ? info.m_Count : 0)}});
}

void CSyncEvents::NotifyPermissionsViolation(const std::optional<std::string>& violations) {
    // No value means that the engine could not make a list, and no event follows. An empty text is
    // still a value and is posted.
    if (!violations) return;
    Post(events::kSyncResponse,
         {{events::kCommand, "permissions-violations-list"}, {events::kPermissionsViolation, *violations}});
}

void CSyncEvents::NotifyProjectConnectStatus(const std::string& projectId, EProjectConnectStatus status) {
    Post(events::kSyncResponse, {{events::kCommand, "connect-project"},
                                 {events::kProjectId, projectId},
                                 {events::kResult, Num(static_cast<int>(status))}});
}

// --- status -----------------------------------------------------------------------------------

void CSyncEvents::NotifyProgressStatus(const SProgressStatus& status) {
    Post(events::kSyncStatus, {{events::kSendCount, Num(status.m_SendCount)},
                               {events::kSendSize, Num(status.m_SendSize)},
                               {events::kReceiveCount, Num(status.m_ReceiveCount)},
                               {events::kReceiveSize, Num(status.m_ReceiveSize)}});
    // Nothing left to send: the next out-of-space failure warns again.
    if (status.m_SendSize == 0 && status.m_SendCount == 0) m_Host.ClearLowDiskWarning();
}

void CSyncEvents::NotifySyncStatusList(const std::string& path, const std::vector<SStatusListEntry>& entries) {
    Post(events::kSyncStatusList, {{events::kPath, path}, {events::kList, StatusListText(entries)}});
}

// Folders and other items share one event name and differ in their fields: a folder carries no
// size, modifier, lock or change time. Receivers have to look at the folder flag before they rely
// on those.
void CSyncEvents::NotifySyncStatus(const SSyncItemNotification& item) {
    if (item.m_Type == ITEM_TYPE_FOLDER) {
        Post(events::kSyncItem, {{events::kItemIdSnake, Num(item.m_ItemId)},
                                 {events::kFileIdSnake, item.m_ServerFileId},
                                 {events::kPath, item.m_Path},
                                 {events::kStatus, Num(static_cast<int>(item.m_Status))},
                                 {events::kFolder, "1"},
                                 {events::kPermissions, Num(static_cast<int>(item.m_Permissions))},
                                 {events::kDenied, Num(static_cast<int>(item.m_Denied))},
                                 {events::kOp, Num(static_cast<int>(item.m_Operation))}});
        return;
    }
    Post(events::kSyncItem, {{events::kItemIdSnake, Num(item.m_ItemId)},
                             {events::kFileIdSnake, item.m_ServerFileId},
                             {events::kPath, item.m_Path},
                             {events::kModifiedBy, item.m_ModifiedBy},
                             {events::kModifiedById, Num(item.m_ModifiedById)},
                             {events::kStatus, Num(static_cast<int>(item.m_Status))},
                             {events::kSize, Num(item.m_Size)},
                             {events::kFolder, "0"},
                             {events::kPermissions, Num(static_cast<int>(item.m_Permissions))},
                             {events::kDenied, Num(static_cast<int>(item.m_Denied))},
                             {events::kLock, Num(item.m_Lock.m_LockState)},
                             {events::kLocktime, Num(item.m_Lock.m_LockTime)},
                             {events::kLockdetails, item.m_Lock.m_Details},
                             {events::kOp, Num(static_cast<int>(item.m_Operation))},
                             {events::kLockHolder, item.m_Lock.m_Holder},
                             {events::kLockHolderId, Num(item.m_Lock.m_HolderId)},
                             {events::kChangedAt, Num(item.m_LastChange)}});
}

void CSyncEvents::NotifySyncInfo(const std::string& path, const SSyncItemInfo& info) {
    // The account values come from the host at the moment of posting, as the item info supplies
    // just the file id.
    Post(events::kSyncInfo, {{events::kFilePathSnake, path},
                             {events::kFileIdSnake, info.m_ServerFileId},
                             {events::kRcid, m_Host.Rcid()},
                             {events::kUserIdSnake, m_Host.UserId()}});
}

void CSyncEvents::NotifyConflictResolved(const SConflictResolvedNotification& notification) {
    Post(events::kSyncConflictResolved,
         {{events::kOriginalPath, notification.m_OriginalName}, {events::kNewName, notification.m_NewName}});
}

void CSyncEvents::NotifyQuotaStatus(uint32_t status) {
    Post(events::kSyncQuotaStatus, {{events::kStatus, Num(status)}});
}

// --- projects and lists -----------------------------------------------------------------------

void CSyncEvents::NotifyNewProject() {
    // Mode 1 leaves the decision to the programs, mode 0 subscribes without asking, and any other
    // value does nothing.
    switch (m_Host.SyncProjectAcceptMode()) {
        case 1:
            Post(events::kSyncNewProject, {});
            break;
        case 0:
            // First step of the automatic path: the list answered with these parameters comes to
            // NotifyProjectList, which sees "auto-accept" and hands it to SubscribeNewProjects
            // instead of posting it.
            m_Engine.RequestNotSubscribedProjects({{"auto-accept", "1"}, {"command", "not-subscribed-projects"}});
            break;
        default: break;
    }
}

void CSyncEvents::NotifyProjectListChanged() {
    Post(events::kSyncListChanged, {});
    // Forced, because a list fetched within the window may predate this change.
    m_Host.RequestSubscribedProjects(true);
}

void CSyncEvents::NotifyProjectQuotaStatusChanged(const std::string& projectId, const std::string& name,
                                                  bool outOfQuota) {
    Post(events::kSyncProjectQuota,
         {{events::kProjectId, projectId}, {events::kName, name}, {events::kOutOfQuota, Flag(outOfQuota)}});
    // Not forced, so a recent request by a program can make this one unnecessary. When the
    // answer's command is "subscribed-projects", NotifyProjectList recomputes the out-of-storage
    // status from it.
    m_Host.RequestSubscribedProjects(false);
}

void CSyncEvents::NotifySyncListUpdated(const std::string& list, bool changed) {
    // No event is posted here. The programs get the new contents through NotifySyncList, and an
    // unchanged list causes no request.
    if (changed) m_Engine.RequestSyncLists(list);
}

void CSyncEvents::NotifySyncListItemChanged(const std::string& list, EListItemChange change,
                                            const rapidjson::Value& item) {
    Post(events::kSyncListItem, {{events::kLid, list},
                                 {events::kChange, Num(static_cast<int>(change))},
                                 {events::kItem, json::ToString(item)}});
}

void CSyncEvents::NotifyImportEvent(EImportEvent event, const StringMap& params) {
    VLOG(4, "Notify import event: " << EnumString(event) << " params: " << LoggableParams(params));
    Post(events::kProjectImportEvent,
         {{events::kEvent, Num(static_cast<int>(event))}, {events::kParams, ImportEventParams(params)}});
}

void CSyncEvents::NotifyMissingItems(const std::string& path, long files, long folders) {
    VLOG(4, "Notify missing items: " << LogText(path) << " files " << files << " folders " << folders);
    Post(events::kNotifyMissingItems,
         {{events::kPath, path}, {events::kFileCount, Num(files)}, {events::kFolderCount, Num(folders)}});
}

// The statistics go to the log alone; no event is posted for them.
void CSyncEvents::NotifyProjectStatistics(const std::string& projectId, const StringMap& statistics) {
    VLOG(4, "NotifyProjectStatistics: ID " << LogText(projectId) << " " << LoggableParams(statistics));
}

// --- answers of the service -------------------------------------------------------------------

void CSyncEvents::NotifyServerResponse(const std::string& command, int requestId, const std::string& payload) {
    // The payload of a public link carries its password: only the redacted form is logged.
    VLOG(4, "Notify server response: " << LogText(command) << " reqID: " << requestId
                                       << " payload: " << LoggableJsonText(payload));
    rapidjson::Document document;
    StringMap values;
    // If the payload is not a JSON object, values stays empty and every lookup below gives an
    // empty string. The event is then still posted with empty fields, except under
    // "browse-command", where an empty service command matches no branch.
    if (json::ParseObject(document, payload)) json::JsonToParams(values, document);
    auto v = [&values](const char* name) { return Member(values, name); };
    // Two commands are in play: the argument names the kind of request, the payload's own
    // "command" names what the service ran. A payload with command "lockfile" and fileid "7" is
    // posted as "browse-command" with server command "lockfile" and file id "7". Service commands
    // not listed here post nothing.
    if (command == "browse-command") {
        const std::string server = v("command");
        if (server == "addlink") {
            // The path is looked up from the file id through the engine, which can wait for its
            // thread, and is empty when the id is unknown.
            Post(events::kServerResponse, {{events::kCommand, command},
                                           {events::kServerCommand, server},
                                           {events::kFileId, v("fileid")},
                                           {events::kFilePath, m_Engine.GetPathForFileId(v("fileid"))},
                                           {events::kErrorCode, v("errorcode")}});
        } else if (server == "getFolderSize") {
            Post(events::kServerResponse, {{events::kCommand, command},
                                           {events::kServerCommand, server},
                                           {events::kFolderId, v("folderid")},
                                           {events::kSize, v("sz")}});
        } else if (server == "lockfile" || server == "unlockfile") {
            Post(events::kServerResponse, {{events::kCommand, command},
                                           {events::kServerCommand, server},
                                           {events::kFileId, v("fileid")},
                                           {events::kErrorCode, v("errorcode")}});
        } else if (server == "getUserPhoto") {
            Post(events::kServerResponse, {{events::kCommand, command},
                                           {events::kServerCommand, server},
                                           {events::kUserId, v("userid")},
                                           {events::kPhoto, v("photo")},
                                           {events::kFormat, v("format")},
                                           {events::kErrorCode, v("errorcode")}});
        } else if (server == "addComment") {
            Post(events::kServerResponse, {{events::kCommand, command},
                                           {events::kServerCommand, server},
                                           {events::kItemId, v("itemid")},
                                           {events::kMessage, v("message")},
                                           {events::kCommentId, v("commentid")},
                                           {events::kErrorCode, v("errorcode")}});
        }
    } else if (command == "browse-folder") {
        // The payload goes out whole and unchanged, so the programs parse the folder listing
        // themselves, and a failed parse above makes no difference here.
        Post(events::kServerResponse, {{events::kCommand, command}, {events::kPayload, payload}});
    } else if (command == "browse-file") {
        // Of the answers handled here, this is the one whose event carries the request id, which
        // lets a program match it to the view it asked for.
        EventPairs pairs{{"command", command},
                         {"file-id", v("fileid")},
                         {"parent-id", v("parentid")},
                         {"transfer-id", v("transfer_fileid")},
                         {"lockedby", v("lockedby")},
                         {"project-id", v("projectid")},
                         {"request-id", Num(requestId)}};
        // A refused view would otherwise reach the program as a transfer without an id.
        if (!v("error").empty()) pairs.emplace_back("error", v("error"));
        Post(events::kServerResponse, pairs);
    } else if (command == "browse-putfile") {
        // The error field is present here even when empty, whereas "browse-file" adds it just for
        // a failure.
        Post(events::kServerResponse, {{events::kCommand, command},
                                       {events::kFilePath, v("filepath")},
                                       {events::kFileId, v("fileid")},
                                       {events::kLut, v("lut")},
                                       {events::kError, v("error")}});
    }
}

void CSyncEvents::NotifyPartialSubscription(const std::string& command, bool result, const std::string& payload) {
    EventPairs pairs{{"command", command}, {"result", Flag(result)}};
    // A successful "set-partial-subscribe" is the one case without a payload. A failed one carries
    // it, and so does any other command whatever its result.
    if (!(result && command == "set-partial-subscribe")) pairs.emplace_back("payload", payload);
    m_Sink.Post(events::kServerResponse, pairs);
}

// --- commits, locks, errors and notices -------------------------------------------------------

bool CSyncEvents::RequestCommitUpdateCommand(const char* command, const SSyncItemNotification& item) {
    // Hold both decides and records, and it has to run before the event is posted: a program may
    // confirm at once, and Confirmed can erase only a pair that is already there. True tells the
    // engine to commit now, false to wait.
    const bool postpone = m_SmartLock.Hold(item.m_Path, command, item.m_ItemId);
    VLOG(4, "Request commit update: " << command << " file " << LogText(item.m_Path) << " postpone " << postpone);
    if (!postpone) return true;
    // Item id and confirm-command are the same two values Hold stored as its key, so a
    // confirmation that returns them unchanged finds the held commit.
    Post("request-commit-update",
         {{"item-id", Num(item.m_ItemId)}, {"file-path", item.m_Path}, {"confirm-command", command}});
    return false;
}

bool CSyncEvents::RequestLockFile(const SLockRequest& request) {
    VLOG(4, "Notify lock created: req=" << EnumString(request.m_RequestType) << " path=" << LogText(request.m_Path)
                                        << " itemId=" << request.m_ItemId << " holder=" << LogText(request.m_Holder)
                                        << " lockType=" << LogText(request.m_LockType)
                                        << " details=" << LogText(request.m_Details));
    // The lock request is logged and accepted without a condition.
    return true;
}

void CSyncEvents::NotifyDroppedChange(EDropModificationReason reason, const std::string& path) {
    if (reason == FILE_IN_MASTER_PROJECT_FOLDER) {
        m_Host.ProcessFileInMpf(path);
        return;
    }
    // Files were handed to the host above; of the remaining reasons, only a new folder leads to a
    // message and the others end here silently.
    if (reason != NEW_FOLDER_IN_MASTER_PROJECT_FOLDER) return;
    std::string text = GetLocalizedString(
        "Sync.PermissionsToCreateProject",
        "You do not have permission to create new Project folders. Folder \"%s\" will not be synced");
    // The name goes in as text, never as a format: a "%" in a folder name stays a "%".
    const size_t placeholder = text.find("%s");
    // The 2 is the length of "%s". A translation without the placeholder is shown as it is,
    // without the folder name.
    if (placeholder != std::string::npos) text.replace(placeholder, 2, GetLastPathComponent(path));
    // The cut comes after the name was inserted, since the name adds to the length and may itself
    // hold multi-byte characters.
    Post(events::kShowMessage, {{events::kId, "drop-folder-" + path},
                                {events::kTitle, "Quillfen"},
                                {events::kText, CutAtUtf8Boundary(text)},
                                {events::kTimeout, "300"}});
}

void CSyncEvents::NotifyMovedToDropFolder(const std::string& masterProjectFolder, const std::string& path,
                                          const std::string& dropFolder, bool limitedConnection) {
    std::string text = limitedConnection
                           ? GetLocalizedString("Sync.MovedToDesktop", "Files are not allowed in the %s.\n%s moved to %s.")
                           : GetLocalizedString("Sync.MovedToDropFolder",
                                                "Files are not allowed in the %s.\n%s moved to project %s.");
    // Names go in as text, never as a format: a "%s" in a file name stays as it is.
    size_t position = 0;
    // The names fill the placeholders strictly in this order: master folder, moved item,
    // destination. A translation therefore has to mention them in the same order.
    for (const std::string& value : {GetLastPathComponent(masterProjectFolder), GetLastPathComponent(path),
                                     GetLastPathComponent(dropFolder)}) {
        // Searching from position skips the names already inserted. With "Projects", "a%s.txt" and
        // "Inbox" the second line becomes "a%s.txt moved to Inbox."; a search from the start would
        // hit the file name and give "aInbox.txt moved to %s."
        const size_t placeholder = text.find("%s", position);
        // A text with fewer than three placeholders leaves the remaining names out.
        if (placeholder == std::string::npos) break;
        text.replace(placeholder, 2, value);
        position = placeholder + value.size();
    }
    Post(events::kShowMessage, {{events::kId, "drop-file-" + path},
                                {events::kTitle, "Quillfen"},
                                {events::kText, CutAtUtf8Boundary(text)},
                                {events::kTimeout, "300"}});
}

void CSyncEvents::NotifyPermissionsDenied(EPermissionsDenied denied, int64_t /*itemId*/, EItemPermissions permissions,
                                          const std::string& path) {
    // The details go to the host for its collapsed notice, while the event to the programs is a
    // bare signal without path or reason. The item id is not used.
    m_Host.AddCollapseNotification(denied, permissions, path);
    Post(events::kPermissionsViolations, {});
}

void CSyncEvents::NotifyDatabaseRebuild() {
    // The file name is fixed, so a later rebuild replaces the earlier report instead of adding
    // another.
    const std::string zip = m_Host.ConfigurationFolder() + "/dbrebuild.zip";
    if (!m_Host.CreateRebuildReport(zip)) VLOG(1, "Could not write the rebuild report: " << LogText(zip));
    Post(events::kRequestUploadReportFile, {{events::kFilenamePath, zip}});
}

bool CSyncEvents::HandleDatabaseOpenFailure() {
    VLOG(3, "HandleDatabaseOpenFailure");
    return true;
}

void CSyncEvents::NotifySyncError(ESyncError error, const StringMap& params) {
    // Missing text values are posted empty, but "err" and "low" fall back to "0" so that they
    // still read as numbers. The "error" parameter is posted as the error detail, because the
    // error field itself holds the numeric code.
    Post(events::kSyncError, {{events::kError, Num(static_cast<int>(error))},
                              {events::kMpf, Member(params, "mpf")},
                              {events::kPath, Member(params, "path")},
                              {events::kId, Member(params, "id")},
                              {events::kErr, MemberOr(params, "err", "0")},
                              {events::kLow, MemberOr(params, "low", "0")},
                              {events::kErrorDetail, Member(params, "error")}});
}

void CSyncEvents::NotifyEulaAccept(bool remind) { Post(events::kEulaAccept, {{events::kRemind, Flag(remind)}}); }

}  // namespace velko::sync
