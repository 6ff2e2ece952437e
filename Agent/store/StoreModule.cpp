/*
 * Connects the session's messages, the network adapter service and the two-way sync to the store
 * engine. A handler parses and checks its message on the caller's side and answers malformed ones
 * with an error; a good one becomes a request object or a value that is posted to the engine,
 * whose state is changed on its worker. Handlers for file requests exist between login and
 * disconnect, those for notices from Initialize to Halt. Initialize must come first, since it
 * gives the module the configuration, the session and a running engine.
 */
#include "Agent/store/StoreModule.h"

#include <cstdlib>
#include <exception>

#include "Agent/shell/services/Session.h"
#include "Agent/shell/session/MessageDispatcher.h"
#include "Agent/shell/transport/MessageTypes.h"
#include "Agent/store/AnyFileRequest.h"
#include "Agent/store/Md5Request.h"
#include "common/base/Logger.h"
#include "common/config/Configuration.h"
#include "common/data/InternalDump.h"
#include "common/data/RequestParameters.h"
#include "common/data/Xml.h"
#include "common/os/PathLimits.h"
#include "common/os/Paths.h"
#include "common/text/LogText.h"
#include "common/text/ServiceNumbers.h"
#include "common/text/Strings.h"

#include <libxml/tree.h>

namespace velko {

namespace {

// Must list every type that OnAuthenticated registers: OnDisconnected and Halt go by this list,
// and a type missing here would keep its handler after the connection is gone.
constexpr unsigned kFileHandlers[] = {msgtype::srv_req_file2, msgtype::srv_cancel_file_req, msgtype::srv_req_md5,
                                      msgtype::srv_req_any_file};
// The counterpart for the types registered in Initialize. They are not tied to a login and are
// taken out by Halt alone.
constexpr unsigned kNoticeHandlers[] = {msgtype::srv_notify_delta_conf, msgtype::srv_notify_push_list,
                                        msgtype::srv_notify_backup_exclusions,
                                        msgtype::srv_notify_backup_delaying_rules};

// A missing key and a value that does not start with a number both give 0, so callers cannot tell
// them from a real 0. Trailing text is ignored: "12abc" gives 12.
long long Number(const std::map<std::string, std::string>& parameters, const char* key) {
    auto it = parameters.find(key);
    return it == parameters.end() ? 0 : strtoll(it->second.c_str(), nullptr, 10);
}

std::string Text(const std::map<std::string, std::string>& parameters, const char* key) {
    auto it = parameters.find(key);
    return it == parameters.end() ? std::string() : it->second;
}

// An element's text with entity references resolved.
std::string NodeText(const CXmlTree& node) {
    // An absent element reads as empty text, so callers may pass the result of FindChild for an
    // optional element without checking it.
    if (!node.Node()) return {};
    // libxml2 allocates this string for the caller. It is copied and then released with xmlFree,
    // not with free or delete.
    xmlChar* content = xmlNodeGetContent(node.Node());
    if (!content) return {};
    std::string text(reinterpret_cast<const char*>(content));
    xmlFree(content);
    return text;
}

}  // namespace

bool CStoreModule::Initialize(CConfiguration* configuration, ISession* session) {
    m_Configuration = configuration;
    m_Protocol = session;
    // The engine is ready before the first handler is registered, because a message may arrive
    // from then on and its handler posts to the engine.
    m_Engine.Initialize(configuration, session);
    // The session may be null. The module then runs without messages, and requests come only
    // through its public methods.
    if (m_Protocol) {
        CMessageDispatcher& dispatcher = m_Protocol->Dispatcher();
        dispatcher.RegisterHandler(msgtype::srv_notify_delta_conf, this, &CStoreModule::HandleDeltaConf);
        dispatcher.RegisterHandler(msgtype::srv_notify_push_list, this, &CStoreModule::HandleNotifyPushList);
        dispatcher.RegisterHandler(msgtype::srv_notify_backup_exclusions, this,
                                   &CStoreModule::HandleNotifyBackupExclusions);
        dispatcher.RegisterHandler(msgtype::srv_notify_backup_delaying_rules, this,
                                   &CStoreModule::HandleNotifyBackupDelayingRules);
    }
    CAgentService<CStoreModule>::s_Instance = this;
    if (m_Protocol) m_Protocol->AddClient(this);
    if (CNetworkAdapterService* adapters = CAgentService<CNetworkAdapterService>::s_Instance) adapters->AddClient(this);
    return true;
}

void CStoreModule::Halt() {
    // Neither pointer is set before Initialize or after an earlier Halt, so a second call ends
    // here.
    if (!m_Protocol && !m_Configuration) return;
    // The engine stops before the pointers are cleared, so no work on its worker is still using
    // the module, the configuration or the session when they go.
    m_Engine.Halt();
    if (m_Protocol) {
        CMessageDispatcher& dispatcher = m_Protocol->Dispatcher();
        // Also runs when no login took place or the connection is already down, in which case
        // these types have no handler to remove.
        for (unsigned type : kFileHandlers) dispatcher.UnregisterHandler(type);
        for (unsigned type : kNoticeHandlers) dispatcher.UnregisterHandler(type);
        m_Protocol->RemoveClient(this);
    }
    if (CNetworkAdapterService* adapters = CAgentService<CNetworkAdapterService>::s_Instance)
        adapters->RemoveClient(this);
    m_Configuration = nullptr;
    m_Protocol = nullptr;
    // Clears the entry only if it is still this module's own, so that another instance set in the
    // meantime stays published.
    if (CAgentService<CStoreModule>::s_Instance == this) CAgentService<CStoreModule>::s_Instance = nullptr;
}

void CStoreModule::InternalDump(CInternalDump& dump) {
    // The closure refers to the caller's dump, which is why this waits instead of just posting. If
    // the engine is not running, the closure is dropped and nothing is written.
    m_Engine.PostAndWait([&] {
        dump.StartVariable("m_Engine");
        dump.IncreaseIndent();
        m_Engine.InternalDump(dump);
        dump.DecreaseIndent();
        dump.EndVariable("m_Engine");
    });
}

void CStoreModule::OnAuthenticated() {
    if (m_Protocol) {
        CMessageDispatcher& dispatcher = m_Protocol->Dispatcher();
        dispatcher.RegisterHandler(msgtype::srv_req_file2, this, &CStoreModule::HandleRequestFile2);
        dispatcher.RegisterHandler(msgtype::srv_cancel_file_req, this, &CStoreModule::HandleCancelFileReq);
        dispatcher.RegisterHandler(msgtype::srv_req_md5, this, &CStoreModule::HandleReqMd5);
        dispatcher.RegisterHandler(msgtype::srv_req_any_file, this, &CStoreModule::HandleReqAnyFile);
    }
    // Posted rather than called, because the connected state belongs to the worker. There it also
    // starts the uploads that were queued while offline.
    m_Engine.Post([this] { m_Engine.SetConnected(true); });
}

void CStoreModule::OnDisconnected() {
    if (m_Protocol) {
        // The handlers go first, so that no further file request is accepted while the engine is
        // being told of the disconnect.
        for (unsigned type : kFileHandlers) m_Protocol->Dispatcher().UnregisterHandler(type);
    }
    m_Engine.Post([this] { m_Engine.SetConnected(false); });
}

void CStoreModule::OnPropertiesChanged(const TStringMap& properties) {
    // -1 marks a missing property and can be passed on as it is, since SetTransferLimits changes a
    // limit only for a positive value. With 6 channels and no queue size the call is (6, -1) and
    // the commit limit stays. Text that is not a number becomes 0 and is ignored in the same way.
    auto number = [&](const char* key) {
        auto it = properties.find(key);
        return it == properties.end() ? -1 : atoi(it->second.c_str());
    };
    int channels = number("account.transfer_channels");
    int acks = number("account.ack_queue_size");
    // Most property changes have nothing to do with transfers, so the worker is not troubled when
    // both are missing.
    if (channels == -1 && acks == -1) return;
    m_Engine.Post([this, channels, acks] { m_Engine.SetTransferLimits(channels, acks); });
}

void CStoreModule::NetworkAdapterSettingsChanged(const SAdapterSettings&, const SAdapterSettings& now) {
    // Mode 0 alone permits backups; every other value stops them. The former settings do not
    // matter, since the engine is given the state and not the change.
    const bool allowed = now.mode == 0;
    m_Engine.Post([this, allowed] { m_Engine.SetBackupAllowed(allowed); });
}

void CStoreModule::SendOk(unsigned msgId) {
    // Without a session there is nobody to answer, and the reply is dropped silently.
    if (m_Protocol) m_Protocol->SendMessage(CMessage(msgtype::cl_ok, msgId, 0));
}

void CStoreModule::SendError(unsigned msgId, const std::string& text) {
    if (m_Protocol) m_Protocol->SendErrorReply(msgId, text, 0);
}

// --- File requests ----------------------------------------------------------------------------

void CStoreModule::HandleRequestFile2(CMessage& message) {
    std::map<std::string, std::string> parameters;
    if (!ParseRequestParameters(message.PayloadString(), parameters)) {
        SendError(message.Id(), "Cannot parse file request");
        return;
    }
    // A priority in the message itself replaces the one in the parameters. 0 counts as not given
    // and leaves the parameter in force.
    if (int priority = message.Priority(); priority != 0) parameters["priority"] = std::to_string(priority);
    ProcessRequest(message.Id(), parameters);
}

void CStoreModule::ProcessRequest(unsigned msgId, const std::map<std::string, std::string>& parameters) {
    auto name = parameters.find("filename");
    if (name == parameters.end()) {
        SendError(msgId, "Missing filename");
        return;
    }
    // Checked before the name is logged or resolved, and only its length goes to the log. The
    // service gets the same answer as for a file outside the configured folders.
    if (!PathWithinLimits(name->second)) {
        VLOG(1, "Request for file refused: its path (" << name->second.size() << " bytes) exceeds the file system's limits");
        SendError(msgId, "FILE_NOT_SHARED");
        return;
    }
    VLOG(3, "Request for file: " << LogText(MapJoin(parameters, ' ', true)));
    const std::string path = GetAbsolutePath(name->second);
    // Without a configuration nothing is known to be stored, so the request is refused rather than
    // let through.
    if (!m_Configuration || !m_Configuration->m_StorageConfiguration->IsFileStored(path)) {
        SendError(msgId, "FILE_NOT_SHARED");
        return;
    }
    SBackupRequest record;
    record.messageId = msgId;
    record.filename = name->second;
    record.fileSize = Number(parameters, "size");
    record.startOffset = Number(parameters, "start-offset");
    record.timestamp = long(Number(parameters, "timestamp"));
    record.serverMd5 = Text(parameters, "server_md5");
    record.storeType = Text(parameters, "store");
    record.priority = int(Number(parameters, "priority"));
    record.fileId = Number(parameters, "fileid");
    // Only the exact text "true" asks for a push; a missing key or any other spelling makes a
    // plain store.
    const bool push = Text(parameters, "push") == "true";
    // A missing or unreadable delay converts to 0.
    const double delay = strtod(Text(parameters, "delay").c_str(), nullptr);
    CBackupRequestPtr request(new CBackupRequest(&m_Engine, CBackupRequest::Now() + CBackupRequest::kDefaultExpiry,
                                                 record));
    // The closure holds its own reference to the request, which keeps it alive after this method
    // returns and until the worker has started it.
    m_Engine.Post([request, push, delay] { request->StartBackupRequest(push, delay); });
}

void CStoreModule::HandleCancelFileReq(CMessage& message) {
    std::map<std::string, std::string> parameters;
    if (!ParseRequestParameters(message.PayloadString(), parameters)) {
        SendError(message.Id(), "Cannot parse cancel request");
        return;
    }
    auto name = parameters.find("filename");
    if (name == parameters.end()) {
        SendError(message.Id(), "Missing filename");
        return;
    }
    // A name beyond the file system's limits names no request and no work file.
    if (PathWithinLimits(name->second)) {
        const std::string filename = name->second;
        m_Engine.Post([this, filename] { m_Engine.AbortByFilename(filename); });
    }
    // The answer confirms that the cancel was received. It does not wait for the abort and is the
    // same when no live request has that name.
    SendOk(message.Id());
}

void CStoreModule::HandleReqMd5(CMessage& message) {
    std::map<std::string, std::string> parameters;
    // The order of these conditions matters: operator[] would insert an empty entry for a missing
    // key, so the presence of "file" is established before its path is measured.
    if (!ParseRequestParameters(message.PayloadString(), parameters) || !parameters.count("file") ||
        !parameters.count("filesize") || !parameters.count("timestamp") || !PathWithinLimits(parameters["file"])) {
        SendError(message.Id(), "Invalid request");
        return;
    }
    const long long size = (long long)strtoull(parameters["filesize"].c_str(), nullptr, 10);
    const long mtime = strtol(parameters["timestamp"].c_str(), nullptr, 10);
    CSmartPtr<CMd5Request*> request(
        new CMd5Request(&m_Engine, message.Id(), parameters["file"], size, mtime, unsigned(message.Priority())));
    m_Engine.Post([request] { request->Start(); });
}

void CStoreModule::HandleReqAnyFile(CMessage& message) {
    std::map<std::string, std::string> parameters;
    if (!ParseRequestParameters(message.PayloadString(), parameters) || !parameters.count("fullpath") ||
        !PathWithinLimits(parameters["fullpath"])) {
        SendError(message.Id(), "Invalid request");
        return;
    }
    // Remote access is a setting of its own, checked before the path is even expanded. Unlike a
    // file request, this one is not compared with the stored folders here. The test for null also
    // covers the use of the configuration below.
    if (!m_Configuration || !CAnyFileRequest::RemoteAccessAllowed(m_Configuration)) {
        SendError(message.Id(), "DISABLED");
        return;
    }
    const std::string path = m_Configuration->ExpandPath(parameters["fullpath"]);
    CSmartPtr<CAnyFileRequest*> request(new CAnyFileRequest(&m_Engine, CBackupRequest::Now() + CBackupRequest::kDefaultExpiry,
                                                            message.Id(), path, unsigned(message.Priority())));
    m_Engine.Post([request] { request->StartAnyRequest(); });
}

// --- Two-way sync's requests ------------------------------------------------------------------

void CStoreModule::ProcessCacheRequest(const SCacheRequest& record) {
    CSmartPtr<CCacheRequest*> request(new CCacheRequest(&m_Engine, record));
    m_Engine.Post([request] { request->Start(); });
}

void CStoreModule::WarmCacheCopy(const SCacheRequest& record) {
    // Works on a copy so that the caller's record keeps its completion. The request that prepares
    // the cache ahead of time has nobody to report to, hence the null, and it is started by
    // StartAhead instead of Start.
    SCacheRequest ahead = record;
    ahead.completion = nullptr;
    CSmartPtr<CCacheRequest*> request(new CCacheRequest(&m_Engine, ahead));
    m_Engine.Post([request] { request->StartAhead(); });
}

void CStoreModule::PushCachedFile(const SPushRequest& record) {
    // The expiry counts from this call, not from the moment the worker gets to the request, so
    // time spent in the engine's queue is part of it.
    CSmartPtr<CPushRequest*> request(
        new CPushRequest(&m_Engine, CBackupRequest::Now() + CBackupRequest::kDefaultExpiry, record));
    m_Engine.Post([request] { request->Start(); });
}

void CStoreModule::ProcessSignatureRequest(const SSignatureRequest& record) {
    CSmartPtr<CSignatureRequest*> request(new CSignatureRequest(&m_Engine, record));
    m_Engine.Post([request] { request->Start(); });
}

void CStoreModule::ProcessCopyRequest(const SCopyRequest& record) {
    CSmartPtr<CCopyRequest*> request(new CCopyRequest(&m_Engine, record));
    m_Engine.Post([request] { request->Start(); });
}

void CStoreModule::AbortCopy(int64_t requestId) {
    CStoreEngine* engine = &m_Engine;
    m_Engine.Post([engine, requestId] { CCopyRequest::AbortCopy(engine, requestId); });
}

void CStoreModule::AbortByFilename(const std::string& filename) {
    // The name is captured by value, because the caller's string may be gone by the time the
    // worker runs the closure.
    m_Engine.Post([this, filename] { m_Engine.AbortByFilename(filename); });
}

void CStoreModule::DropStaleSyncCopies() {
    m_Engine.Post([this] { m_Engine.DropStaleSyncCopies(); });
}

// --- Notices ----------------------------------------------------------------------------------

bool CStoreModule::ParsePushList(CStoreEngine* engine, const std::string& body, long now,
                                 std::vector<CBackupRequestPtr>& requests) {
    // False means that the body as a whole is unusable: no request element or no files element.
    // Faults in a single entry only skip that entry, and a files element without entries is a
    // valid, empty list.
    CXmlTree root = CXmlTree::CreateFromString(body).FindNode("request");
    if (!root) return false;
    CXmlTree files = root.FindChild("files");
    if (!files) return false;
    // One priority and one expiry hold for the whole list. A missing priority attribute reads as
    // 0.
    const int priority = atoi(files.Attribute("priority").c_str());
    const std::string giveUp = files.Attribute("giveup_minutes");
    // The attribute is in minutes and the expiry in seconds: with now at 1000 and "10" the
    // requests expire at 1600. The saturating operations keep a huge number at the upper limit,
    // where plain arithmetic would overflow and could put the expiry in the past.
    const long expires =
        giveUp.empty() ? now + CBackupRequest::kDefaultExpiry
                       : long(SaturatedAdd(now, SaturatedMul(ServiceInteger(giveUp, "giveup_minutes", 0, INT64_MAX), 60)));
    CXmlTree first = files.FindChild("file");
    for (CXmlTree entry = first; entry; entry = entry.NextNode()) {
        CXmlTree path = entry.FindChild("path"), size = entry.FindChild("filesize"),
                 timestamp = entry.FindChild("timestamp");
        // Only these three are required. A missing offset or fileid becomes 0 further down, and a
        // missing server_md5 becomes empty text.
        if (!path || !size || !timestamp) {
            VLOG(1, "Push list parameter is missing; ignoring..." << " " << (path ? LogText(NodeText(path)) : "(no path)")
                                                                 << (size ? "" : ", no filesize")
                                                                 << (timestamp ? "" : ", no timestamp"));
            continue;
        }
        SBackupRequest record;
        record.filename = NodeText(path);
        // Measured on the text with its entities resolved, since that is the name the file system
        // would see; "&amp;" counts as one byte, not five.
        if (!PathWithinLimits(record.filename)) {
            VLOG(1, "Push list path exceeds the file system's limits (" << record.filename.size() << " bytes); ignoring...");
            continue;
        }
        record.fileSize = strtoll(NodeText(size).c_str(), nullptr, 10);
        record.startOffset = strtoll(NodeText(entry.FindChild("offset")).c_str(), nullptr, 10);
        record.timestamp = strtol(NodeText(timestamp).c_str(), nullptr, 10);
        record.serverMd5 = NodeText(entry.FindChild("server_md5"));
        // A push list entry carries no store type of its own, so all of them get the same one.
        record.storeType = "auto";
        record.priority = priority;
        record.fileId = strtoll(NodeText(entry.FindChild("fileid")).c_str(), nullptr, 10);
        requests.emplace_back(new CBackupRequest(engine, expires, record));
    }
    return true;
}

void CStoreModule::HandleNotifyPushList(CMessage& message) {
    std::vector<CBackupRequestPtr> requests;
    if (!ParsePushList(&m_Engine, message.PayloadString(), CBackupRequest::Now(), requests)) {
        SendError(message.Id(), "Cannot parse push list");
        return;
    }
    CStoreEngine* engine = &m_Engine;
    // The whole list is handed over in one closure, so the worker sees it complete. An empty list
    // is handed over as well.
    m_Engine.Post([engine, requests] { CBackupRequest::SetPushList(engine, requests); });
    SendOk(message.Id());
}

void CStoreModule::HandleDeltaConf(CMessage& message) {
    const std::string body = message.PayloadString();
    VLOG(4, "Delta backup: " << LogText(body));
    CDeltaBackupConfigurationPtr configuration;
    try {
        // The constructor parses the body and throws if it cannot. Nothing has been posted by
        // then, so the engine keeps the configuration it had.
        configuration = CDeltaBackupConfigurationPtr(new CDeltaBackupConfiguration(body));
    } catch (const std::exception& e) {
        VLOG(1, e.what());
        SendError(message.Id(), "Invalid Delta Backup Configuration XML");
        return;
    }
    // The reply says that the configuration could be read, not that it is in force; the engine
    // takes it over when the worker reaches the closure.
    SendOk(message.Id());
    m_Engine.Post([this, configuration] { m_Engine.SetDeltaBackupConfiguration(configuration); });
}

void CStoreModule::HandleNotifyBackupExclusions(CMessage& message) {
    const std::string body = message.PayloadString();
    VLOG(4, "HandleNotifyBackupExclusions payload from server: " << LogText(body));
    // An empty body is ignored, so it cannot overwrite the exclusions saved before. The service
    // gets no reply either way.
    if (!body.empty() && m_Configuration) m_Configuration->SaveBackupExceptions(body);
}

void CStoreModule::HandleNotifyBackupDelayingRules(CMessage& message) {
    const std::string body = message.PayloadString();
    VLOG(4, "HandleNotifyBackupDelayingRules payload from server: " << LogText(body));
    // Here an empty body is passed on, unlike with the exclusions, so the configuration also hears
    // of a notice without rules.
    if (m_Configuration) m_Configuration->NotifyDoghouseRulesReceived(body);
}

}  // namespace velko
