/*
 * Asks the service for one file, answers the program with the transfer details, and puts the
 * downloaded content in place by a rename. Execute checks the request and the target once, then
 * sends; ProcessCommitResponse creates the part file and hands the download to the file cache;
 * ProcessFileResponse renames or discards that file. FinishWithError reports a failure and ends
 * the command. m_TemporaryPath is non-empty just while the command owns a part file, and
 * m_Answered lets a single answer through.
 */
#include "Agent/sync/commands/BrowseFileCommand.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "Agent/sync/engine/CommandContext.h"
#include "Agent/sync/engine/ContentReqType.h"
#include "Agent/sync/engine/FileCache.h"
#include "Agent/sync/engine/UpdateEngine.h"
#include "common/base/Logger.h"
#include "common/data/Loggable.h"
#include "platform/clock/Clock.h"

namespace velko::sync {

namespace {

const char* const kInvalidPath = "INVALID_PATH";

// Expects a path with a slash, which IsUsableTarget ensures by demanding a leading one. For
// "/a.txt" the slash is at 0 and substr(0, 0) would be empty, so the root is returned;
// "/tmp/a.txt" gives "/tmp".
std::string Parent(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    return slash == 0 ? std::string("/") : path.substr(0, slash);
}

}  // namespace

CBrowseFileCommand::CBrowseFileCommand(int requestId, std::unique_ptr<rapidjson::Document> request,
                                       const std::string& path)
    : m_RequestId(requestId), m_Request(std::move(request)), m_Path(path) {
    // Keeps m_Request an object, so that HasMember may be called on it even in the destructor. An
    // empty one is refused by Execute for its lack of a fileid.
    if (!m_Request || !m_Request->IsObject()) m_Request = std::make_unique<rapidjson::Document>(rapidjson::kObjectType);
}

CBrowseFileCommand::~CBrowseFileCommand() {
    RemoveTemporary();
    if (m_Answered) return;
    rapidjson::Document reply(rapidjson::kObjectType);
    if (m_Request->HasMember("fileid"))
        reply.AddMember("fileid", rapidjson::Value((*m_Request)["fileid"], reply.GetAllocator()), reply.GetAllocator());
    json::Add(reply, "error", std::string("TIMEOUT"));
    Notify(json::ToString(reply));
}

bool CBrowseFileCommand::IsUsableTarget(const std::string& path) {
    if (path.empty() || path[0] != '/' || path.find('\0') != std::string::npos || path.back() == '/') return false;
    // Walks the components between slashes. In "/a/../b" the second one runs from 3 to 5, is
    // exactly ".." and is refused; "/a/..b" has a component of length 3 there and passes.
    for (size_t start = 1; start <= path.size();) {
        size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        if (path.compare(start, end - start, "..") == 0 && end - start == 2) return false;
        start = end + 1;
    }
    struct stat st {};
    if (::stat(Parent(path).c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    // Nothing but a regular file may be replaced; a link is never followed.
    if (::lstat(path.c_str(), &st) == 0) return S_ISREG(st.st_mode);
    // Only ENOENT means that the name is free. After another failure, such as EACCES, it is
    // unknown what stands there, so the path is refused.
    return errno == ENOENT;
}

void CBrowseFileCommand::RequestProcessing(CCommandContext& context) {
    m_Client = context.m_UpdateEngine->CoreClient();
    Scheduler(context).SetNextFireTime(this, 1.0);
}

void CBrowseFileCommand::Execute(CCommandContext& context) {
    try {
        if (m_State == 0) {
            m_FileId = m_Request->HasMember("fileid") ? json::SrvFileId((*m_Request)["fileid"]) : std::string();
            if (m_FileId.empty()) {
                VLOG(1, "Sync Execute Browse File: " << LoggableJson(*m_Request) << ": invalid fileid");
                FinishWithError(context, kInvalidResponseError);
                return;
            }
            if (!IsUsableTarget(m_Path)) {
                VLOG(1, "Sync Execute Browse File: refused target path " << m_Path);
                FinishWithError(context, kInvalidPath);
                return;
            }
            m_Request->RemoveMember("currentmd5");
            m_State = 1;
        } else if (m_ResponseMsgId != 0 && m_WaitUntil <= platform::Clock().Now()) {
            m_ResponseMsgId = 0;
            m_WaitUntil = 0;
            FinishWithError(context, "TIMEOUT");
            return;
        }
        if (!CheckWaitingResponse(context)) SendCommand(context);
    } catch (const std::exception& e) {
        VLOG(1, "Sync Execute Browse File: " << LoggableJson(*m_Request) << ": exception " << e.what());
        FinishWithError(context, "FAILED");
    }
}

void CBrowseFileCommand::SendCommand(CCommandContext& context) {
    if (!IsConnected(context)) {
        FinishWithError(context, "DISCONNECTED");
        return;
    }
    SendRequest(context, GET_PROJECT_FILE_TYPE, json::ToString(*m_Request));
}

// Works in a fixed order: part file first, answer second, download last. A part file that cannot
// be created can thus still be answered as an error, since Notify accepts only one text.
void CBrowseFileCommand::ProcessCommitResponse(uint32_t, CCommandContext& context, const std::string& body) {
    m_ResponseMsgId = 0;
    m_WaitUntil = 0;
    rapidjson::Document reply;
    json::ParseObject(reply, body);
    auto number = [&](const char* key) { return reply.HasMember(key) && reply[key].IsNumber(); };
    if (!number("transfer_fileid") || !number("offset") || !number("size") || !reply.HasMember("md5") ||
        !reply["md5"].IsString() || !reply["transfer_fileid"].IsUint() || !reply["offset"].IsUint64() ||
        !reply["size"].IsUint64()) {
        VLOG(1, "Browse file command invalid response: " << LoggableJsonText(body));
        FinishWithError(context, kInvalidResponseError);
        return;
    }
    // The program gets back the fileid it sent, whatever the service wrote. The old member goes
    // first because AddMember does not look for duplicates, and the value is copied with the
    // reply's allocator because m_Request has its own.
    reply.RemoveMember("fileid");
    reply.AddMember("fileid", rapidjson::Value((*m_Request)["fileid"], reply.GetAllocator()), reply.GetAllocator());
    // The download lands in a file of our own beside the target, never in what stands there.
    m_TemporaryPath = Parent(m_Path) + "/." + m_Path.substr(m_Path.find_last_of('/') + 1) + ".zmr-" +
                      std::to_string(-m_ItemId) + ".part";
    const int fd = ::open(m_TemporaryPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        VLOG(1, "Browse file: cannot create " << m_TemporaryPath << ": " << std::strerror(errno));
        // Cleared so that RemoveTemporary does not unlink a file this command did not create:
        // O_EXCL makes open fail when the name is already taken.
        m_TemporaryPath.clear();
        FinishWithError(context, kInvalidPath);
        return;
    }
    ::close(fd);
    SDownloadRequest request;
    request.m_TransferId = reply["transfer_fileid"].GetUint();
    request.m_MessageId = 0;
    request.m_FileId = m_FileId;
    request.m_DestinationPath = m_TemporaryPath;
    request.m_Offset = static_cast<int64_t>(reply["offset"].GetUint64());
    request.m_Size = static_cast<int64_t>(reply["size"].GetUint64());
    request.m_Md5 = reply["md5"].GetString();
    request.m_Fspid = -1;
    Notify(json::ToString(reply));
    context.m_UpdateEngine->FileCache().RequestDownload(m_ItemId, request);
    Scheduler(context).SetInfiniteDelay(this);
}

void CBrowseFileCommand::ProcessErrorResponse(CCommandContext& context, const std::string& body) {
    m_ResponseMsgId = 0;
    m_WaitUntil = 0;
    FinishWithError(context, body);
}

// After a successful rename the path is cleared, which makes RemoveTemporary do nothing; a failed
// download or rename leaves it set, so the part file is deleted.
bool CBrowseFileCommand::ProcessFileResponse(CCommandContext& context, EFileResponseType type,
                                             os::EStatusCode status, const TParameterMap&) {
    if (type != DOWNLOAD_RESPONSE) return false;
    if (status == os::kSuccess && !m_TemporaryPath.empty()) {
        // rename replaces whatever name stands at the target; it never follows a link there.
        if (::rename(m_TemporaryPath.c_str(), m_Path.c_str()) == 0) m_TemporaryPath.clear();
        else VLOG(1, "Browse file: cannot place " << m_Path << ": " << std::strerror(errno));
    }
    RemoveTemporary();
    Scheduler(context).SetFinished(this);
    return true;
}

void CBrowseFileCommand::NotifyDisconnected(CCommandContext& context) {
    CAgentCommand::NotifyDisconnected(context);
    // Only a command still waiting for the transfer details ends here. Once they have been passed
    // on, it stays until the file cache reports the download's result.
    if (m_State == 1 && !m_Answered) FinishWithError(context, "DISCONNECTED");
}

void CBrowseFileCommand::RequestCancel(CUpdateEngine* engine, int requestId) {
    CBrowseFileCommand* found = nullptr;
    auto op = [&](CCommand* command) {
        // Kinds are compared by address, which holds because Kind() returns the static array
        // itself. The test stands before the cast, so m_RequestId is read only from a command of
        // this class.
        if (command->Kind() == BROWSE_FILE_COMMAND && static_cast<CBrowseFileCommand*>(command)->m_RequestId == requestId) {
            found = static_cast<CBrowseFileCommand*>(command);
            return false;
        }
        return true;
    };
    engine->UpdateScheduler().Traverse(op);
    if (!found) return;
    engine->FileCache().AbortRequest(found->m_ItemId, ALL_REQ_TYPES, false);
}

// Fetches the client if RequestProcessing has not stored one, because Notify cannot send without
// it. After an earlier answer this only cleans up and finishes.
void CBrowseFileCommand::FinishWithError(CCommandContext& context, const std::string& error) {
    RemoveTemporary();
    rapidjson::Document reply(rapidjson::kObjectType);
    if (m_Request->HasMember("fileid"))
        reply.AddMember("fileid", rapidjson::Value((*m_Request)["fileid"], reply.GetAllocator()), reply.GetAllocator());
    json::Add(reply, "error", error);
    if (!m_Client) m_Client = context.m_UpdateEngine->CoreClient();
    Notify(json::ToString(reply));
    Scheduler(context).SetFinished(this);
}

void CBrowseFileCommand::Notify(const std::string& text) {
    if (m_Answered) return;
    m_Answered = true;
    if (m_Client) m_Client->NotifyServerResponse("browse-file", m_RequestId, text);
}

void CBrowseFileCommand::RemoveTemporary() {
    if (m_TemporaryPath.empty()) return;
    ::unlink(m_TemporaryPath.c_str());
    // An interrupted transfer keeps the MD5 state of what it wrote beside the file, for a resume
    // that never comes here: the part file is ours alone.
    ::unlink((m_TemporaryPath + ".md5").c_str());
    m_TemporaryPath.clear();
}

}  // namespace velko::sync
