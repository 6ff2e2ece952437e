// The service's folder listings and its notices for the user: messages, upgrade notices and
// commands that open a synced file or folder on the desktop.
#include <sys/stat.h>

#include <sstream>

#include "Agent/shell/services/ModuleServices.h"
#include "Agent/shell/services/Session.h"
#include "Agent/shell/transport/MessageTypes.h"
#include "common/system/DesktopOpen.h"
#include "Agent/store/transfer/FolderTreeList.h"
#include "Agent/store/transfer/TransferModule.h"
#include "common/base/Logger.h"
#include "common/base/StopRequest.h"
#include "common/config/Configuration.h"
#include "common/contract/AgentEvents.h"
#include "common/data/RequestParameters.h"
#include "common/data/Xml.h"
#include "common/os/Files.h"
#include "common/text/LogText.h"
#include "common/text/Strings.h"

namespace velko {

namespace events = contract::events;

// The other handlers test this before they trust an id, since the service instance may not exist.
bool CTransferModule::TwoWaySyncPresent() { return CAgentService<CTwoWaySyncService>::s_Instance != nullptr; }

// Without the two-way sync service nothing is synced locally and every id is unknown.
std::string CTransferModule::PathForId(const std::string& id) {
    // Callers take an empty result as "no local path": a user message keeps its URL, and an edit
    // command is passed on as an event.
    if (CTwoWaySyncService* sync = CAgentService<CTwoWaySyncService>::s_Instance) return sync->GetPathForFileId(id);
    return {};
}

// Checks the request and the settings here, then hands the disk work to the listing thread. The
// finished text comes back through m_MainCalls, where the reply is sent and the count of listings
// is lowered.
void CTransferModule::HandleReqFolderList(CMessage& message) {
    std::map<std::string, std::string> p;
    if (!ParseRequestParameters(message.PayloadString(), p)) {
        ReplyError(message.Id(), RESPONSE_INVALID_REQUEST);
        return;
    }
    // Nothing more is sent from this handler when PathFits says no.
    if (!PathFits(message.Id(), "folder list", p["path"])) return;
    SFolderListRequest request;
    request.id = message.Id();
    request.path = p["path"];
    // A missing parameter reads as an empty string, which strtol turns into 0, so the switch is
    // off. "1" switches it on; a word such as "true" also gives 0.
    request.subfolders = strtol(p["include-subfolders"].c_str(), nullptr, 10) != 0;
    request.files = strtol(p["include-files"].c_str(), nullptr, 10) != 0;
    // One snapshot serves all the switches below, so they come from the same state of the
    // settings. Without settings everything is allowed.
    std::shared_ptr<const SNumericSettings> n = m_Configuration ? m_Configuration->Numbers() : nullptr;
    // Remote access needs both of its settings, but the restore setting is enough alone: 1, 0 and
    // 0 refuse the listing, 0, 0 and 1 allow it.
    request.remote = !n || ((n->allow_remote_access && n->remote_access) || n->allow_remote_access_restore);
    request.network = !n || n->network_drive_share;
    request.readOnly = !n || n->readonly_drive_share;
    request.external = !n || n->external_drive_share;
    if (!request.remote) {
        VLOG(3, "Folder list of " << LogText(request.path) << " refused: remote access is off");
        // The refusal is a normal response with empty values, not an error. It reads no disk, so
        // it can be built right here without a stop check.
        Reply(request.id, msgtype::cl_resp_folder_list, BuildFolderList(request, {}));
        return;
    }
    // A listing of "/" with subfolders reads the whole disk: it runs on a thread of its own, and
    // the main loop goes on answering (pings among them) meanwhile.
    if (m_ListingsInFlight >= kMaxListings) {
        VLOG(1, "Folder list of " << LogText(request.path) << " refused: " << kMaxListings << " listings under way");
        ReplyError(request.id, "10:Err_FileBusy");
        return;
    }
    // Started with the first listing and kept for later ones. If the start fails the pointer is
    // cleared, so the next request tries again instead of queueing on a thread that doesn't run.
    if (!m_Listings) {
        m_Listings = std::make_unique<CThreadWithLoop>("zmr-listing");
        if (!m_Listings->Start()) {
            m_Listings.reset();
            VLOG(1, "Folder list of " << LogText(request.path) << " refused: no listing thread");
            ReplyError(request.id, "10:Err_FileBusy");
            return;
        }
    }
    // Raised before queueing, so listings that still wait for the thread count towards
    // kMaxListings as well.
    ++m_ListingsInFlight;
    // The request is captured by value because this handler has returned by the time the listing
    // runs.
    m_Listings->CallQueue().Call([this, request] {
        if (m_Halting) return;
        if (m_ListingGate) m_ListingGate();
        bool stopped = false;
        // The check stores its own answer in stopped. Once it returns true the builder reads no
        // further entry and does not ask again, so the value stays true. The reference is valid
        // because the check is only used during this call.
        std::string body = BuildFolderList(request, [this, &stopped] { return stopped = m_Halting || StopRequested(); });
        // Takes stopped and the body by value, since the listing thread's locals may be gone when
        // this runs.
        m_MainCalls.Call([this, id = request.id, stopped, body = std::move(body)] {
            // Lowered for a stopped listing too, otherwise its place would stay taken.
            --m_ListingsInFlight;
            // A listing given up for the stop is incomplete: nobody gets it.
            if (!stopped) Reply(id, msgtype::cl_resp_folder_list, body);
        });
    });
}

// Any thread: reads the file system and the request only.
std::string CTransferModule::BuildFolderList(const SFolderListRequest& request, CFolderTreeListBuilder::StopCheck stop) {
    std::ostringstream out;
    // The writer and the builder get the same stream, as the builder also writes text into it
    // directly.
    XmlWriter writer(out);
    writer.WriteStartElement("response", false);
    writer.WriteAttribute("id", "cl_resp_folder_list");
    writer.WriteCloseElement();
    writer.WriteStartElement("values", true);
    // Without remote access the values element stays empty, and the response keeps its usual
    // shape.
    if (request.remote) {
        CFolderTreeListBuilder builder;
        builder.SetStopCheck(std::move(stop));
        builder.Build(writer, out, request.subfolders, request.files, request.network, request.readOnly,
                      request.external, request.path);
    }
    // Closes values first, then response.
    writer.WriteEndElement();
    writer.WriteEndElement();
    return out.str();
}

// Turns the service's message into a kUserMessage event. The link is the given URL unless the
// message names a file that is synced here.
void CTransferModule::HandleNotifyUserMessage(CMessage& message) {
    std::map<std::string, std::string> p;
    if (!ParseRequestParameters(message.PayloadString(), p)) {
        ReplyError(message.Id(), RESPONSE_INVALID_REQUEST);
        return;
    }
    std::string link = p["URL"];
    const std::string fileId = p["fileId"];
    const bool sync = m_Configuration && m_Configuration->Numbers()->two_way_sync;
    if (TwoWaySyncPresent() && !fileId.empty() && fileId != "-1" && sync) {
        const std::string path = PathForId(fileId);
        if (!path.empty()) link = "file://" + path;
    }
    // Only this field is unescaped again after parsing; the others go into the event as parsed.
    const std::string delivery = UnescapeString(p["message-delivery"]);
    VLOG(3, "Restore User Message: " << "ID " << LogText(p["message-id"]) << ", fileId " << LogText(fileId) << ", URL "
                                     << LogText(p["link-text"]) << " <" << LogText(link) << ">" << ", TEXT "
                                     << LogText(p["message-text"]) << ", MESSAGE-DELIVERY " << LogText(delivery)
                                     << ", ICON " << LogText(p["icon-url"]) << ", TIMEOUT " << LogText(p["timeout"]));
    // Sent before the event is posted, so cl_ok says that the message was understood, not that the
    // user has seen it.
    Reply(message.Id(), msgtype::cl_ok);
    // Fields missing from the request arrive as empty strings. The service's own link text is only
    // logged: if it is not empty the event carries "Details" instead, and if it is empty so is the
    // event's.
    PostEvent(events::kUserMessage,
              {{events::kMessageId, p["message-id"]},
               {events::kMessageText, p["message-text"]},
               {events::kLinkText, p["link-text"].empty() ? std::string() : std::string("Details")},
               {events::kLinkUrl, link},
               {events::kMessageDelivery, delivery},
               {events::kIconUrl, p["icon-url"]},
               {events::kTimeout, p["timeout"]}});
}

void CTransferModule::HandleNotifyUpgradeMessage(CMessage& message) {
    std::map<std::string, std::string> p;
    if (!ParseRequestParameters(message.PayloadString(), p)) {
        ReplyError(message.Id(), RESPONSE_INVALID_REQUEST);
        return;
    }
    VLOG(3, "Notify upgrade message: Message text " << LogText(p["message-text"]) << ", link text "
                                                    << LogText(p["link-text"]) << ", link url " << LogText(p["link-url"])
                                                    << ", time out " << LogText(p["timeout-minutes"]));
    Reply(message.Id(), msgtype::cl_ok);
    // Here the link text is passed on as sent, unlike in HandleNotifyUserMessage.
    PostEvent(events::kUpgradeMessage, {{events::kMessageText, p["message-text"]},
                                        {events::kLinkText, p["link-text"]},
                                        {events::kLinkUrl, p["link-url"]},
                                        {events::kTimeoutMinutes, p["timeout-minutes"]}});
}

void CTransferModule::HandleNotifyUpgradeAction(CMessage& message) {
    std::map<std::string, std::string> p;
    if (!ParseRequestParameters(message.PayloadString(), p)) {
        ReplyError(message.Id(), RESPONSE_INVALID_REQUEST);
        return;
    }
    VLOG(3, "Notify action message: Action " << LogText(p["action"]));
    Reply(message.Id(), msgtype::cl_ok);
    // The action is handed on as it came and nothing here acts on it; a request without one still
    // gets cl_ok and posts an empty action.
    PostEvent(events::kUpgradeAction, {{events::kAction, p["action"]}});
}

// Resolves the id to a local path first and looks at the command afterwards, so a request without
// a usable id is answered with "doesn't exist" even if its command is unknown too.
void CTransferModule::HandleExecuteCommand(CMessage& message) {
    std::map<std::string, std::string> p;
    if (!ParseRequestParameters(message.PayloadString(), p)) {
        ReplyError(message.Id(), "Invalid parameters");
        return;
    }
    if (!TwoWaySyncPresent()) {
        ReplyError(message.Id(), "File/Folder doesn't exist");
        return;
    }
    const std::string command = p["command"];
    std::string path;
    // The file id wins. With fileid "7" and folderid "9" only 7 is looked up, and 9 is not tried
    // even if 7 has no path.
    if (!p["fileid"].empty() && p["fileid"] != "-1") {
        path = PathForId(p["fileid"]);
    } else if (!p["folderid"].empty() && p["folderid"] != "-1") {
        path = PathForId(p["folderid"]);
    } else {
        ReplyError(message.Id(), "File/Folder doesn't exist");
        return;
    }
    if (command == "edit") {
        // Opens the file directly if it is on this disk. Otherwise the command goes out as an
        // event further down.
        if (!path.empty() && FileExists(path)) {
            // A set m_Opener takes the place of OpenFileForEditing, so the refusal test is made
            // here before it. A non-empty refusal means the opener is not called, and the request
            // is answered as a failed open.
            const bool opened = m_Opener ? (RefusalToOpenForEditing(path).empty() && m_Opener(path))
                                         : OpenFileForEditing(path);
            if (!opened) ReplyError(message.Id(), "Error opening file");
            else Reply(message.Id(), msgtype::cl_ok);
            // Returns after a failed open as well, so that one request never gets both an error
            // and the event's cl_ok.
            return;
        }
        // With no local file the event carries the ids and the name instead of a path. The cl_ok
        // that follows means the command was handed on, not that anything was opened.
        PostEvent(events::kExecuteCommand, {{events::kCommand, "edit"},
                                            {events::kFileName, p["filename"]},
                                            {events::kFileId, p["fileid"]},
                                            {events::kParentId, p["parentid"]},
                                            {events::kLut, p["lut"]}});
        Reply(message.Id(), msgtype::cl_ok);
        return;
    }
    // Both commands share one event, and the command name in it tells them apart.
    if (command == "openfolder" || command == "openselect") {
        PostEvent(events::kExecuteCommand, {{events::kCommand, command}, {events::kFilePath, path}});
        Reply(message.Id(), msgtype::cl_ok);
        return;
    }
    ReplyError(message.Id(), "Unknown command");
}

}  // namespace velko
