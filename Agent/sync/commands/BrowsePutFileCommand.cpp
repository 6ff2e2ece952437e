/*
 * Puts a program's content file into a service folder in one of two ways: StartSyncUpdate gives it
 * to the content manager when the parent lies in a virtual project folder, otherwise it is pushed
 * to the service. For the push, m_State is 0 while the request is unchecked, 1 while the MD5 is
 * calculated, 3 during the upload, 4 after an abort was asked for, and 5 when finished.
 * CalculateMd5 works without the command, and ReportMd5Result finds it again by id.
 * ProcessFileResponse takes the upload's result, and Notify passes on one answer only.
 */
#include "Agent/sync/commands/BrowsePutFileCommand.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "Agent/sync/engine/CommandContext.h"
#include "Agent/sync/engine/FileContentManager.h"
#include "Agent/sync/engine/UpdateEngine.h"
#include "Agent/sync/files/FileSystemTraits.h"
#include "Agent/sync/roots/ProjectFolder.h"
#include "common/base/Logger.h"
#include "common/data/Loggable.h"
#include "common/text/ResumableMd5.h"
#include "platform/clock/Clock.h"

namespace velko::sync {

namespace {


std::string StringMember(const rapidjson::Document& document, const char* key) {
    return document.HasMember(key) && document[key].IsString() ? document[key].GetString() : std::string();
}

// Opens the content for reading without waiting on a FIFO or a device, and only when it is a
// regular file.
int OpenContent(const std::string& path, os::EStatusCode& status, int64_t* size) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        status = os::StatusCodeForErrno(errno);
        return -1;
    }
    struct stat st {};
    // The check is made on the open descriptor, not on the path, so CalculateMd5 reads the very
    // file that was checked. A folder can be opened with O_RDONLY too and is turned away here.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        status = os::kInvalidPath;
        ::close(fd);
        return -1;
    }
    if (size) *size = static_cast<int64_t>(st.st_size);
    status = os::kSuccess;
    return fd;
}

}  // namespace

CBrowsePutFileCommand::CBrowsePutFileCommand(int requestId, std::unique_ptr<rapidjson::Document> request)
    : m_RequestId(requestId), m_Request(std::move(request)) {
    if (!m_Request || !m_Request->IsObject()) m_Request = std::make_unique<rapidjson::Document>(rapidjson::kObjectType);
    m_ContentPath = StringMember(*m_Request, "contentpath");
    m_FilePath = StringMember(*m_Request, "filepath");
}

CBrowsePutFileCommand::~CBrowsePutFileCommand() {
    // Dropped while its content is pushed (an engine restart clears the commands): the program
    // is told the put failed, so the push must not go on and put the file there after all. Asked
    // of the engine's client as it is now: once the engine is halted (its transfers end with the
    // module) it has none, and the one it had may be gone.
    CTwoWaySyncCoreClient* client = m_Engine ? m_Engine->CoreClient() : nullptr;
    // State 4 needs nothing here, because Abort has already asked for the push to end.
    if (m_State == 3 && client) {
        VLOG(3, "Sync browse put file dropped while pushing: ID " << m_ItemId << ", push aborted");
        client->AbortPush(m_ItemId, m_ContentPath);
    }
    if (m_Answered) return;
    rapidjson::Document answer(rapidjson::kObjectType);
    json::AddDefaultValues(answer, *m_Request);
    answer.RemoveMember("error");
    json::Add(answer, "error", std::string("TIMEOUT"));
    Notify(json::ToString(answer));
}

// Opens and closes the file, so the result holds for this moment only. The size is written only on
// success, and the pointer may be null.
os::EStatusCode CBrowsePutFileCommand::CheckContent(const std::string& path, int64_t* size) {
    os::EStatusCode status = os::kSuccess;
    const int fd = OpenContent(path, status, size);
    if (fd >= 0) ::close(fd);
    return status;
}

void CBrowsePutFileCommand::RequestProcessing(CCommandContext& context) {
    m_Engine = context.m_UpdateEngine;
    m_Client = m_Engine->CoreClient();
    Scheduler(context).SetNextFireTime(this, 1.0);
}

void CBrowsePutFileCommand::Execute(CCommandContext& context) {
    try {
        switch (m_State) {
            case 0: {
                const bool valid = m_Request->HasMember("parentid") &&
                                   !json::SrvFileId((*m_Request)["parentid"]).empty() &&
                                   m_Request->HasMember("contentpath") && (*m_Request)["contentpath"].IsString() &&
                                   m_Request->HasMember("filepath") && (*m_Request)["filepath"].IsString();
                if (!valid) {
                    FinishWithError(context, kInvalidResponseError, os::kSuccess);
                    return;
                }
                // True means that the command has been answered and finished, be it with an error,
                // so nothing may follow. The MD5 is calculated only when the program sent none.
                if (StartSyncUpdate(context)) return;
                if (!m_Request->HasMember("md5")) StartCalculateMd5(context);
                else StartPushFile(context);
                return;
            }
            case 1:
            case 3:
                Scheduler(context).SetInfiniteDelay(this);
                return;
            case 5:
                VLOG(3, "Sync browse put file already finished: ID " << m_ItemId);
                Finish(context);
                return;
            default:
                return;
        }
    } catch (const std::exception& e) {
        VLOG(1, "Sync Execute Browse put file " << LoggableJson(*m_Request) << ": exception " << e.what());
        FinishWithError(context, "FAILED", os::kSuccess);
    }
}

// Returns false, without having answered, to send the caller on to the push: the parent is
// unknown, no folder, below PERM_SUBSCRIBED or not in a virtual project folder, the fileid names
// no known file, there is no filename, or no item was created. With a fileid an existing file is
// updated, without one a new item is made. Every true return has gone through FinishWithError or
// FinishWithParams.
bool CBrowsePutFileCommand::StartSyncUpdate(CCommandContext& context) {
    CUpdateEngine* engine = context.m_UpdateEngine;
    const std::string parentId = json::SrvFileId((*m_Request)["parentid"]);
    const std::string fileId = m_Request->HasMember("fileid") ? json::SrvFileId((*m_Request)["fileid"]) : std::string();
    CSyncItemPtr parent = engine->ItemsDb().FindItemWithFileId(parentId, std::string());
    if (!parent || !parent->IsFolder() || parent->permissions() < PERM_SUBSCRIBED) return false;
    CProjectFolderPtr folder = engine->ProjectFolders().ProjectFolderForItem(parent.Get());
    if (!folder || folder->Traits().Kind() != FS_TYPE_VIRTUAL) return false;
    if (!fileId.empty()) {
        CSyncItemPtr file = engine->ItemsDb().FindItemWithFileId(fileId, std::string());
        if (!file || file->IsFolder()) return false;
        const std::string lut = m_Request->HasMember("lut") ? json::SrvLut((*m_Request)["lut"]) : std::string();
        if (lut.empty()) {
            FinishWithError(context, kInvalidResponseError, os::kSuccess);
            return true;
        }
        engine->FileContentManager().RequestUpdateFile(file->id(), lut, m_ContentPath);
        rapidjson::Document answer(rapidjson::kObjectType);
        json::Add(answer, "itemId", static_cast<int64_t>(file->id()));
        FinishWithParams(context, answer);
        return true;
    }
    const std::string name = StringMember(*m_Request, "filename");
    if (name.empty()) return false;
    CSyncItemPtr item = engine->FileContentManager().RequestCreateFileItem(parent->id(), name, m_ContentPath);
    if (!item) return false;
    rapidjson::Document answer(rapidjson::kObjectType);
    json::Add(answer, "itemId", static_cast<int64_t>(item->id()));
    FinishWithParams(context, answer);
    return true;
}

void CBrowsePutFileCommand::StartCalculateMd5(CCommandContext& context) {
    // Set before the task is queued, because ReportMd5Result accepts a result only in state 1.
    m_State = 1;
    CUpdateEngine* engine = context.m_UpdateEngine;
    const int64_t id = m_ItemId;
    const std::string path = m_ContentPath;
    // The task captures the engine, the id and a copy of the path, but not this, since the command
    // may be dropped before the task runs.
    if (!engine->ContentPool().AddRequest([engine, id, path] { CalculateMd5(engine, id, path); })) {
        FinishWithError(context, "MD5_FAILED", os::kFailure);
        return;
    }
    Scheduler(context).SetInfiniteDelay(this);
}

// Hashes block by block until read returns 0. An empty file gets there on its first read and
// yields the MD5 of no data; an error leaves md5 empty and status set.
void CBrowsePutFileCommand::CalculateMd5(CUpdateEngine* engine, int64_t commandId, const std::string& contentPath) {
    os::EStatusCode status = os::kSuccess;
    std::string md5;
    const int fd = OpenContent(contentPath, status, nullptr);
    if (fd >= 0) {
        CResumableMd5 digest;
        std::vector<char> block(MD5_BLOCK);
        for (;;) {
            const ssize_t n = ::read(fd, block.data(), block.size());
            // A signal interrupted the read before any data came, which is no failure of the file,
            // so it is tried again.
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                status = os::StatusCodeForErrno(errno);
                break;
            }
            if (n == 0) {
                md5 = digest.Final();
                break;
            }
            digest.Update(block.data(), size_t(n));
        }
        ::close(fd);
    }
    engine->CallQueue().Call([engine, commandId, contentPath, status, md5] {
        ReportMd5Result(engine, commandId, contentPath, status, md5);
    });
}

void CBrowsePutFileCommand::ReportMd5Result(CUpdateEngine* engine, int64_t commandId, const std::string& contentPath,
                                            os::EStatusCode status, const std::string& md5) {
    CUpdateScheduler& scheduler = engine->UpdateScheduler();
    auto* command = static_cast<CBrowsePutFileCommand*>(scheduler.FindCommand(commandId, BROWSE_PUT_FILE_COMMAND));
    // By now the id may no longer name a waiting command. The path is compared as well, so that a
    // digest is not given to a command with other content.
    if (!command || command->m_ContentPath != contentPath || command->m_State != 1) return;
    CCommandContext context(engine, command);
    try {
        if (status != os::kSuccess) {
            command->FinishWithError(context, "MD5_FAILED", status);
        } else {
            command->m_Request->RemoveMember("md5");
            json::Add(*command->m_Request, "md5", md5);
            command->StartPushFile(context);
        }
    } catch (const std::exception& e) {
        VLOG(1, "Sync browse put file MD5 result: exception " << e.what());
        command->FinishWithError(context, "FAILED", os::kSuccess);
    }
    // This step came from the call queue and not from Execute, so the scheduler is handed the
    // command explicitly once its state has changed.
    scheduler.PostprocessCommand(nullptr, command, platform::Clock().Now());
}

// Reached with an md5 member in the request, from the program or from ReportMd5Result. The local
// file is checked before the connection, so an unreadable file gives "PUSH_FAILED" even while
// disconnected.
void CBrowsePutFileCommand::StartPushFile(CCommandContext& context) {
    int64_t size = 0;
    CDirectoryEntry entry;
    if (const int error = entry.Load(m_ContentPath); error != 0) {
        FinishWithError(context, "PUSH_FAILED", os::StatusCodeForErrno(error));
        return;
    }
    // The store reads the pushed file too: nothing but a regular file goes there.
    if (const os::EStatusCode status = CheckContent(m_ContentPath, &size); status != os::kSuccess) {
        FinishWithError(context, "PUSH_FAILED", status);
        return;
    }
    // A deep copy: m_Request stays whole, as the answers are filled from it, while the two local
    // paths are taken out of what the service is sent.
    rapidjson::Document body;
    body.CopyFrom(*m_Request, body.GetAllocator());
    body.RemoveMember("contentpath");
    body.RemoveMember("filepath");
    // The whole size: a file above 2 GiB must not be announced by its low 32 bits.
    if (!body.HasMember("size")) json::Add(body, "size", size);
    if (!IsConnected(context)) {
        FinishWithError(context, "DISCONNECTED", os::kSuccess);
        return;
    }
    SPushRequest request;
    request.m_RequestId = m_ItemId;
    request.m_LocalPath = m_FilePath;
    request.m_CachePath = m_ContentPath;
    // Listed under the content's path: the upload events name it, and Abort finds it by it.
    request.m_RequestCachePath = m_ContentPath;
    request.m_Mtime = entry.m_ModificationTime;
    request.m_TransferSize = size;
    request.m_Offset = 0;
    request.m_MessageType = BROWSE_PUT_FILE_TYPE;
    request.m_RequestBody = json::ToString(body);
    request.m_Md5 = StringMember(body, "md5");
    request.m_Flag = false;
    if (m_Client) m_Client->RequestPushFile(request);
    m_State = 3;
    Scheduler(context).SetInfiniteDelay(this);
}

// Takes the end of a push, complete or aborted; another type is refused with false and changes
// nothing. The parameters of a completed upload become members of the answer.
bool CBrowsePutFileCommand::ProcessFileResponse(CCommandContext& context, EFileResponseType type,
                                                os::EStatusCode status, const TParameterMap& params) {
    if (type != UPLOAD_RESPONSE && type != UPLOAD_ABORTED) return false;
    std::string logged;
    for (const auto& [key, value] : params) logged += key + "=" + value + " ";
    VLOG(3, "Sync " << Kind() << " process file response: ID " << m_ItemId << " response-type " << EnumString(type)
                    << " status " << status << " params " << logged);
    if (type == UPLOAD_ABORTED) {
        FinishWithError(context, "ABORTED", status);
    } else {
        rapidjson::Document answer;
        json::ParamsToJson(answer, params);
        FinishWithParams(context, answer);
    }
    m_State = 5;
    return true;
}

// In state 3 the command stays alive after asking for the abort, and ProcessFileResponse answers
// "ABORTED" when the push reports it. A second call finds state 4 and is ignored, so the client is
// asked once. In the other states the command finishes directly; if it has not answered by then,
// the destructor does.
void CBrowsePutFileCommand::Abort(CCommandContext& context) {
    switch (m_State) {
        case 3:
            if (m_Client) m_Client->AbortPush(m_ItemId, m_ContentPath);
            m_State = 4;
            return;
        case 4:
            return;
        default:
            Finish(context);
    }
}

void CBrowsePutFileCommand::FinishWithParams(CCommandContext& context, rapidjson::Document& answer) {
    // A document made without a type is null, and members can be added only to an object.
    if (!answer.IsObject()) answer.SetObject();
    json::AddDefaultValues(answer, *m_Request);
    // Comes before Finish so that m_Answered is set before the command can be dropped; otherwise
    // the destructor would send "TIMEOUT".
    Notify(json::ToString(answer));
    m_State = 5;
    Finish(context);
}

// A status of kSuccess means that no system status belongs to the error, and "statuscode" is then
// left out: a refused request gives "error" alone, content that cannot be opened gives both.
void CBrowsePutFileCommand::FinishWithError(CCommandContext& context, const char* error, os::EStatusCode status) {
    rapidjson::Document answer(rapidjson::kObjectType);
    json::AddDefaultValues(answer, *m_Request);
    // The defaults come from the request, so an "error" member from there is removed first to
    // leave a single one.
    answer.RemoveMember("error");
    json::Add(answer, "error", std::string(error));
    if (status != os::kSuccess) json::Add(answer, "statuscode", static_cast<int32_t>(status));
    if (!m_Client) m_Client = context.m_UpdateEngine->CoreClient();
    Notify(json::ToString(answer));
    m_State = 5;
    Finish(context);
}

void CBrowsePutFileCommand::Notify(const std::string& text) {
    // At most one text per command goes out; an error that follows an answer is dropped here.
    if (m_Answered) return;
    m_Answered = true;
    if (m_Client) m_Client->NotifyServerResponse(COMMAND_RESPONSE, m_RequestId, text);
}

}  // namespace velko::sync
