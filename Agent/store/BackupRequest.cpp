/*
 * Drives one backed-up file from request to upload as a chain of short steps, where each step
 * hands over to the engine and the next one starts from a callback. StartStoreRequest tries to
 * send the file directly and falls back to StartPushRequest. From there ProcessPushRequest,
 * ProcessFile, OnCopyFinished and StartPushTransfer follow one another. m_Copied, m_Delta and
 * m_Offset carry the progress between attempts: they say which work file is ready and where
 * sending resumes, so they must be reset together with the files they describe. Failures mostly
 * end in SchedulePushRequest, and OnTimeout leads back into ProcessPushRequest. The end of the
 * file saves waiting requests and matches them against a new push list.
 */
#include "Agent/store/BackupRequest.h"

#include <plist/plist.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sstream>

#include "Agent/shell/services/Session.h"
#include "Agent/shell/transport/ContentProviders.h"
#include "Agent/shell/transport/MessageTypes.h"
#include "Agent/store/CopyTask.h"
#include "Agent/store/StoreEngine.h"
#include "Agent/store/lfs/DeltaTask.h"
#include "common/base/Logger.h"
#include "common/config/PropertyList.h"
#include "common/contract/AgentEvents.h"
#include "common/data/Xml.h"
#include "common/os/Files.h"
#include "common/text/ResumableMd5.h"
#include "common/text/Strings.h"
#include "platform/clock/Clock.h"

namespace velko {

namespace events = contract::events;

// --- CSystemError -----------------------------------------------------------------------------

CSystemError::CSystemError(int code, const std::string& text) : std::runtime_error(build_msg(code, text)), m_Code(code) {}

// Code 2 with the text "/a" gives "/a (2): No such file or directory".
std::string CSystemError::build_msg(int code, const std::string& text) {
    return text + " (" + std::to_string(code) + "): " + strerror(code);
}

// --- Construction -----------------------------------------------------------------------------

long CBackupRequest::Now() {
    // The sum moves the clock's own epoch to 1970, and the cast drops the fraction, so expiry is
    // compared in whole seconds.
    return long(platform::Clock().AbsoluteNow() + platform::kAbsoluteTimeIntervalSince1970);
}

CBackupRequest::CBackupRequest(CStoreEngine* engine, long expires, const SBackupRequest& request)
    : CStoreRequest(engine, expires, request.messageId, request.filename, request.fileSize, request.timestamp),
      m_Offset(request.startOffset),
      m_Priority(unsigned(request.priority)),
      m_ServerMd5(request.serverMd5),
      m_Type(request.storeType),
      m_ServerFileId(request.fileId) {}

namespace {

// The base constructor needs the path as a value while GetFs fills an output argument, hence this
// small helper.
std::string ReadPath(const config::CPropertyReader& reader) {
    std::string path;
    reader.GetFs("path", path, "");
    return path;
}

}  // namespace

// A missing size is read as -1 rather than 0, because 0 stands for "not known" in CanResumeStore.
// -1 matches no real size, so a stored offset is not trusted without one.
CBackupRequest::CBackupRequest(CStoreEngine* engine, const config::CPropertyReader& reader)
    : CStoreRequest(engine, Now() + kDefaultExpiry, 0, ReadPath(reader), reader.GetLongLong("filesize", -1),
                    long(reader.GetUlong("timestamp", 0))) {
    m_Offset = reader.GetLongLong("offset", 0);
    m_Priority = unsigned(reader.GetInt("priority", 0));
    reader.Get("server_md5", m_ServerMd5, "");
    reader.Get("type", m_Type, "");
    // Keeps OnConnect from aborting the entry before SetPushList has decided about it.
    m_Reloaded = true;
}

uint16_t CBackupRequest::MessageFlags() const {
    // The service's priority is a number, not a flags word: its higher bits would mark the
    // message compressed, held or size-prefixed.
    return uint16_t(m_Priority & kMessagePriorityMask);
}

void CBackupRequest::ReplyError(const std::string& text) {
    if (m_MsgId == 0) return;
    // Without a session the reply is dropped, and the caller carries on as if it had been sent.
    if (ISession* session = BasicProtocol()) session->SendErrorReply(m_MsgId, text, 0);
}

// --- Entry points -----------------------------------------------------------------------------

void CBackupRequest::StartBackupRequest(bool push, double delay) {
    // Registered first, because the steps below can run straight through to an error and remove
    // the request again.
    m_Engine->AddRequest(this);
    // A delay implies the push road; the store road has no way to wait.
    if (delay > 0 || push) StartPushRequest(delay);
    else StartStoreRequest();
}

// Errors thrown by the steps below end up here, and the code decides between a push now, a push
// later and a final error to the service.
void CBackupRequest::StartStoreRequest() {
    VLOG(4, "Start store request " << m_Filename);
    try {
        if (CanResumeStore()) StartStoreTransfer();
        else StartPushRequest(0);
    } catch (const CSystemError& e) {
        switch (e.m_Code) {
            // Code 0 names no system error, so there is nothing to wait for and the push starts at
            // once.
            case 0:
                StartPushRequest(0);
                break;
            case ENOENT:
            case ENOTDIR:
                // A path that is missing but reported offline may come back, so it gets a delayed
                // push instead of FILE_NOT_FOUND.
                if (IsFileOffline(m_Filename)) StartPushRequest(300);
                else FinishWithError("FILE_NOT_FOUND");
                break;
            // Denied access may be temporary: the service is told PUSH_REQUIRED and the copy is
            // tried after the delay.
            case EACCES:
                StartPushRequest(300);
                break;
            default:
                FinishWithError(strerror(e.m_Code));
                break;
        }
    }
}

bool CBackupRequest::CanResumeStore() {
    struct stat st;
    if (stat(m_Filename.c_str(), &st) != 0) throw CSystemError(errno, m_Filename);
    // A recorded 0 means the service gave no value and is not compared. With size 100 recorded and
    // 120 on disk the file counts as changed; with 0 recorded it does not.
    const bool changed = (m_FileSize != 0 && m_FileSize != st.st_size) || (m_Mtime != 0 && m_Mtime != st.st_mtime);
    // Stored before UpdateBackupType runs, which picks the backup type by m_FileSize.
    m_FileSize = st.st_size;
    m_Mtime = long(st.st_mtime);
    if (changed) {
        // The offset counted bytes of the old content, so the push that follows starts from the
        // beginning.
        m_Offset = 0;
        return false;
    }
    return UpdateBackupType() == DELTA_BACKUP_NATIVE;
}

// Throws CSystemError on failure, which only StartStoreRequest catches, so it must be called from
// there.
void CBackupRequest::StartStoreTransfer() {
    CSmartPtr<CFileContentProvider*> file(new CFileContentProvider);
    if (int error = file->Initialize(m_Filename, false)) throw CSystemError(error, m_Filename);
    if (m_Offset != 0) file->SetStartOffset(uint64_t(m_Offset));
    const std::string md5Log = m_Engine->WorkFilePath(WorkPathPrefix(), m_Filename, ".copymd5");
    if (!md5Log.empty()) CreateFolderForFile(md5Log);
    CSmartPtr<CResumableMd5*> md5(new CResumableMd5(md5Log));
    // The hash has to stand at the same offset as the content provider, or the final MD5 would not
    // cover the whole file.
    if (int error = md5->Resume(m_Filename, m_Offset)) throw CSystemError(error, "Cannot resume MD5");
    CChunkRequest chunk;
    // The service is given the name it asked with, while the file is opened through m_Filename.
    chunk.filename = m_RequestFilename;
    chunk.startOffset = (unsigned long long)m_Offset;
    chunk.type = m_Type;
    chunk.md5State = md5;
    chunk.content = CSmartPtr<CContentProvider*>(file.Get());
    chunk.message = CSmartPtr<CMessageProvider*>(new CMessageProvider(msgtype::cl_file, m_MsgId, MessageFlags()));
    m_Engine->StartStore(this, chunk);
}

void CBackupRequest::StartPushRequest(double delay) {
    VLOG(4, "Start push request " << m_Filename << " delay " << delay);
    // Checked before PUSH_REQUIRED goes out, so the service is not promised a push for a file that
    // is gone.
    if (access(m_Filename.c_str(), F_OK) != 0 && !IsFileOffline(m_Filename)) {
        FinishWithError("FILE_NOT_FOUND");
        return;
    }
    ReplyError("PUSH_REQUIRED");
    if (delay > 0) SchedulePushRequest(delay);
    else ProcessPushRequest();
}

// One attempt of the push road, entered from StartPushRequest or from a timeout. It ends in one of
// four ways: removal, a new schedule, the transfer queue, or the copy step on the pool.
void CBackupRequest::ProcessPushRequest() {
    if (IsAborted()) {
        m_Engine->RemoveRequest(this);
        return;
    }
    // Tested on each attempt, since the shared folders can change while the request waits.
    if (!m_Engine->IsFileShared(m_Filename)) {
        VLOG(3, "Giving up to push file " << m_Filename << ", file not shared anymore.");
        m_Engine->RemoveRequest(this);
        return;
    }
    // Counts postponed attempts too, as it comes before PostponeCopying; IsFatalError and the
    // restart below both go by this number.
    ++m_RetryCount;
    m_LastProcessedTimestamp = Now();
    // A finished copy needs no further reading of the source file, so it is not held back.
    if (!m_Copied && PostponeCopying()) return;
    // On attempts 20, 40 and so on the copy and the offset are thrown away, so a request that
    // keeps failing does not retry the same work file forever.
    if (m_RetryCount % 20 == 0) {
        VLOG(3, "Reinit push request for " << m_Filename);
        ResetResume();
    }
    if (m_Copied) {
        AddToTransferQueue();
        return;
    }
    // Held until OnCopyFinished, so the pool thread uses one configuration for the whole step even
    // if the engine gets a new one meanwhile.
    m_ProcessConfiguration = m_Engine->DeltaBackupConfiguration();
    m_Engine->Process(this);
}

// True means the request is already scheduled again and the caller must return at once; a delay of
// 0 means copying may start.
bool CBackupRequest::PostponeCopying() {
    double delay = CCopyTask::ShouldPostpone(this);
    if (delay != 0) SchedulePushRequest(delay);
    return delay != 0;
}

// Goes by m_FileSize, so that must be current. Without a configuration the file is sent whole.
int32_t CBackupRequest::UpdateBackupType() {
    CDeltaBackupConfigurationPtr configuration = m_Engine->DeltaBackupConfiguration();
    m_BackupType = configuration ? configuration->GetBackupType(m_Filename, m_FileSize) : DELTA_BACKUP_NATIVE;
    return m_BackupType;
}

namespace {

SDeltaTaskRequest DeltaRequest(CStoreEngine* engine, CStoreRequest* request, long long fileSize, double factor,
                               std::function<void(int)> progress) {
    // The paths depend only on the prefix and the file name, so a task built later for Cleanup or
    // Commit finds the files that the pool's task made.
    SDeltaTaskRequest r;
    r.hashPath = engine->WorkFilePath(request->WorkPathPrefix(), request->m_Filename, ".hash");
    r.hashPendingPath = engine->WorkFilePath(request->WorkPathPrefix(), request->m_Filename, ".hash.pending");
    r.deltaPath = engine->WorkFilePath(request->WorkPathPrefix(), request->m_Filename, ".delta");
    r.filename = request->m_Filename;
    r.fileSize = fileSize;
    r.maxDeltaFactor = factor;
    r.aborted = request->AbortedFlag();
    r.progress = std::move(progress);
    return r;
}

}  // namespace

// Pool thread: reads m_Filename, m_FileSize, m_Mtime, m_ServerMd5 (unchanged while PROCESSING),
// writes only m_CopyResult.
int CBackupRequest::ProcessFile() {
    // Clears what an earlier attempt left, so a failure cannot leave old values behind.
    m_CopyResult = SCopyResult();
    CCopyTask copy(m_Engine, this);
    int error = copy.Copy([this](long long copied, long long size) { CopyProcessCallback(copied, size); });
    if (error) return error;
    // Compared with what the request recorded: if it says 100 bytes and the copy has 120, older
    // delta files and the offset no longer fit.
    const bool changed = copy.m_Mtime != m_Mtime || copy.m_Size != m_FileSize;
    m_CopyResult.size = copy.m_Size;
    m_CopyResult.mtime = long(copy.m_Mtime);
    m_CopyResult.md5 = copy.m_Md5;
    const CDeltaBackupConfiguration* configuration = m_ProcessConfiguration.Get();
    // Uses the size actually copied, which may differ from the announced one and so fall under
    // another rule.
    m_CopyResult.backupType =
        configuration ? configuration->GetBackupType(m_Filename, copy.m_Size) : int32_t(DELTA_BACKUP_NATIVE);
    const double factor =
        configuration ? configuration->m_MaxDeltaFactor : CDeltaBackupConfiguration::kDefaultMaxDeltaFactor;
    // The progress callback captures the name and the engine by value, so it does not go through
    // the request.
    const std::string filename = m_Filename;
    CStoreEngine* engine = m_Engine;
    CDeltaTask delta(DeltaRequest(m_Engine, this, copy.m_Size, factor,
                                  [engine, filename](int percent) {
                                      engine->PostEvent(events::kStorePushStatus,
                                                        {{events::kFilename, filename},
                                                         {events::kPushStatus, "delta"},
                                                         {events::kProgress, std::to_string(percent)}},
                                                        "filename");
                                  }),
                     copy.WorkFile(".copy"), copy.m_Md5, m_CopyResult.backupType);
    // Must come before Process, which could otherwise find delta files made from the earlier
    // content.
    if (changed) delta.Cleanup();
    if (m_CopyResult.backupType != DELTA_BACKUP_NATIVE) {
        // An error here is returned like a copy error, so OnCopyFinished applies the same retry
        // rules to both.
        if (int result = delta.Process(m_ServerMd5)) return result;
    }
    m_CopyResult.delta = delta.DeltaReady();
    // The offset is a position in the bytes sent before. New content or a newly made delta is a
    // different stream, so sending starts at 0.
    m_CopyResult.resetOffset = changed || delta.DeltaMadeNow();
    return 0;
}

void CBackupRequest::OnProcessFileFinished(int result) { OnCopyFinished(result); }

void CBackupRequest::OnCopyFinished(int error) {
    // The pool is done with the configuration, so the reference is given up on success and failure
    // alike.
    m_ProcessConfiguration = CDeltaBackupConfigurationPtr();
    VLOG(4, "Copy finished " << m_Filename << " err " << error);
    if (error == 0) {
        // The pool's results enter the request's own fields only here, on the worker, where the
        // other steps read them.
        m_Mtime = m_CopyResult.mtime;
        m_FileSize = m_CopyResult.size;
        m_BackupType = m_CopyResult.backupType;
        m_Copied = true;
        m_Delta = m_CopyResult.delta;
        m_CopyMd5 = m_CopyResult.md5;
        if (m_CopyResult.resetOffset) m_Offset = 0;
        AddToTransferQueue();
        return;
    }
    if (IsFatalError(error)) {
        SendFatalError(error);
        return;
    }
    // EIO is retried after 5, EBADF after 60 and anything else after 300.
    SchedulePushRequest(error == EBADF ? 60 : error == EIO ? 5 : 300);
}

bool CBackupRequest::IsFatalError(int error) const {
    // A missing file fails quietly on attempts 1 and 2 and is fatal from attempt 3. Other errors,
    // such as EACCES, are retried until the expiry has passed.
    if (m_RetryCount >= 3 && (error == EPERM || error == ENOENT || error == ENOTDIR)) return true;
    // An expiry of 0 means the request does not expire. This is reached only after a failed copy,
    // so an expired request whose copy succeeds is still sent.
    return m_Expires != 0 && Now() >= m_Expires;
}

// Errors without a group of their own get the default text: EPERM on the third attempt is reported
// as "2:CAN_NOT_OPEN_FILE".
const char* CBackupRequest::FatalReason(int error) {
    switch (error) {
        case EFBIG:
        case ENOSPC:
        case ELOOP:
        case EDQUOT:
            return "1:NO_DISK_SPACE_TO_COPY";
        case EACCES:
        case EROFS:
            return "3:ACCESS_DENIED";
        case ENOENT:
        case ENOTDIR:
            return "4:FILE_NOT_FOUND";
        default:
            return "2:CAN_NOT_OPEN_FILE";
    }
}

// SendPushError is virtual, so a derived request can report in its own way; the request is removed
// even if no report could be sent.
void CBackupRequest::SendFatalError(int error) {
    const char* reason = FatalReason(error);
    VLOG(4, "Push failed: file [" << m_Filename << "] error [" << reason << "]");
    SendPushError(reason);
    m_Engine->RemoveRequest(this);
}

// Sent as a message with an id of its own, not as a reply, because StartPushRequest has already
// answered the service's request.
void CBackupRequest::SendPushError(const std::string& reason) {
    ISession* session = BasicProtocol();
    if (!session) return;
    std::ostringstream body;
    {
        XmlWriter xml(body);
        xml.WriteStartElement("request", false);
        xml.WriteAttribute("id", "cl_file_push_error");
        xml.WriteCloseElement();
        xml.WriteStartElement("parameters", true);
        // The name comes from outside and may hold markup characters; the reason is one of the
        // fixed texts of FatalReason and needs no escaping.
        xml.WriteElementWithText("file", EscapeXmlString(m_RequestFilename));
        xml.WriteElementWithText("error", reason);
        xml.WriteEndElement();
        xml.WriteEndElement();
    }
    session->SendMessage(CMessage(msgtype::cl_file_push_error, session->NextMessageId(), MessageFlags(), body.str()));
}

void CBackupRequest::AddToTransferQueue() {
    m_Engine->PostEvent(events::kStorePushStatus, {{events::kFilename, m_Filename}, {events::kPushStatus, "ready"}});
    m_Engine->AddToTransferQueue(this);
}

// Shared by the retries of both copying and sending; m_Copied is left alone, so the next attempt
// knows whether it must copy again.
void CBackupRequest::SchedulePushRequest(double delay) {
    m_Engine->Schedule(this, delay);
    m_Engine->PostEvent(events::kStorePushStatus, {{events::kFilename, m_Filename}, {events::kPushStatus, "waiting"}});
}

// Runs on the pool thread during the copy, so it only posts an event and changes nothing in the
// request.
void CBackupRequest::CopyProcessCallback(long long copied, long long size) {
    m_Engine->PostEvent(events::kStorePushStatus,
                        {{events::kFilename, m_Filename},
                         {events::kPushStatus, "copy"},
                         {events::kSize, std::to_string(size)},
                         {events::kCopied, std::to_string(copied)}},
                        "filename");
}

void CBackupRequest::OnTimeout() {
    // A timer that fires during a running transfer must not start a second attempt beside it.
    if (m_Status == STORE_REQUEST_TRANSFER) return;
    // A transfer waiting to continue is asked to go on, instead of being sent through the copy
    // step again.
    if (m_Status == STORE_REQUEST_WAIT_CONTINUE) {
        m_Engine->RequestContinue(this);
        return;
    }
    ProcessPushRequest();
}

// --- Push transfer ----------------------------------------------------------------------------

void CBackupRequest::StartTransfer() { StartPushTransfer(); }

// Needs m_Copied and the values set by OnCopyFinished. Errors are caught here and turned into a
// retry, so nothing is thrown to the engine.
void CBackupRequest::StartPushTransfer() {
    try {
        const std::string source = m_Engine->WorkFilePath(WorkPathPrefix(), m_Filename, m_Delta ? ".delta" : ".copy");
        CSmartPtr<CFileContentProvider*> file(new CFileContentProvider);
        if (source.empty()) throw CSystemError(EINVAL, m_Filename);
        if (int error = file->Initialize(source, false)) throw CSystemError(error, source);
        // The offset counts in the work file chosen above, be it the copy or the delta.
        if (m_Offset != 0) file->SetStartOffset(uint64_t(m_Offset));
        std::ostringstream body;
        {
            XmlWriter xml(body);
            xml.WriteStartElement("request", false);
            xml.WriteAttribute("id", "cl_file_push");
            xml.WriteCloseElement();
            xml.WriteStartElement("parameters", true);
            xml.WriteElementWithText("filename", EscapeXmlString(m_RequestFilename));
            // Time, size and MD5 describe the complete file even when a delta is sent; only the
            // offset refers to the bytes that follow.
            xml.WriteElementWithText("timestamp", m_Mtime);
            xml.WriteElementWithText("size", m_FileSize);
            xml.WriteElementWithText("offset", m_Offset);
            xml.WriteElementWithText("md5", m_CopyMd5);
            xml.WriteElementWithText("type", m_Delta ? "lfs-diff" : "native");
            xml.WriteElementWithText("fileid", m_ServerFileId);
            xml.WriteEndElement();
            xml.WriteEndElement();
        }
        ISession* session = BasicProtocol();
        if (!session) throw CSystemError(ENOTCONN, "No session");
        // The push is a new message, so its id replaces the one of the service's request from here
        // on.
        m_MsgId = session->NextMessageId();
        CSmartPtr<CMessageProvider*> message(new CMessageProvider(msgtype::cl_file_push, m_MsgId, MessageFlags()));
        const std::string text = body.str();
        if (!message->SetVarSizedPayload(
                CSmartPtr<CContentProvider*>(new CBufferContentProvider(text.data(), text.size()))))
            throw CSystemError(ENOMEM, "Push message");
        CChunkRequest chunk;
        chunk.filename = m_RequestFilename;
        chunk.startOffset = (unsigned long long)m_Offset;
        chunk.type = m_Type;
        chunk.md5 = m_CopyMd5;
        chunk.delta = m_Delta;
        chunk.message = message;
        chunk.content = CSmartPtr<CContentProvider*>(file.Get());
        VLOG(4, "Push file " << m_Filename << " msg ID " << m_MsgId << " file ID " << m_FileId << " type "
                             << (m_Delta ? "delta" : "native") << " timestamp " << m_Mtime << " size " << m_FileSize
                             << " offset " << m_Offset << " md5 " << m_CopyMd5);
        m_Engine->StartPush(this, chunk);
    } catch (const CSystemError& e) {
        // A shortage of memory, descriptors or buffers leaves the work file valid, so it is kept.
        // With another error, such as ENOENT for a vanished copy, the reset clears m_Copied and
        // the next attempt copies anew.
        if (e.m_Code != ENOMEM && e.m_Code != ENFILE && e.m_Code != EMFILE && e.m_Code != ENOBUFS) {
            VLOG(4, "Cache corrupted for file " << m_Filename << ", reseting cache for file, err " << e.m_Code);
            ResetResume();
        }
        SchedulePushRequest(300);
    }
}

// Returns true only when the data is out and the request stays to wait for the service's commit.
bool CBackupRequest::OnPushFinished(CChunkService::EResult result) {
    switch (result) {
        case CChunkService::FAILED:
            // m_Copied stays set, so the retry sends the existing work file without reading the
            // source again.
            SchedulePushRequest(30);
            return false;
        case CChunkService::SUCCEEDED:
            m_Status = STORE_REQUEST_WAIT_COMMIT;
            return true;
        case CChunkService::ABORTED:
            m_Engine->RemoveRequest(this);
            return false;
        default:
            VLOG(4, "Invalid push response " << int(result));
            m_Engine->RemoveRequest(this);
            return false;
    }
}

void CBackupRequest::OnPushCommitted(const std::string&) {
    // Comes before the removal because it still works with the request's paths and MD5.
    CommitTransfer();
    m_Engine->RemoveRequest(this);
}

void CBackupRequest::OnPushFailed(const std::string&) {
    // A refused delta is deleted while the copy stays, so with m_Delta cleared the next attempt
    // sends the whole ".copy" file.
    if (m_Delta) {
        CDeltaTask delta(DeltaRequest(m_Engine, this, m_FileSize, 0, {}), std::string(), m_CopyMd5, m_BackupType);
        delta.Cleanup();
        m_Delta = false;
    }
    SchedulePushRequest(30);
}

// Whatever the result, the request ends here, unlike in OnPushFinished, where a failure is
// scheduled again.
void CBackupRequest::OnTransferFinished(CChunkService::EResult result) {
    if (result == CChunkService::FAILED) ResetResume();
    else if (result == CChunkService::SUCCEEDED) CommitTransfer();
    m_Engine->RemoveRequest(this);
}

// Removes the copy and commits the delta state for the content just delivered. The flags are
// cleared because the files they stood for are used up.
void CBackupRequest::CommitTransfer() {
    CCopyTask(m_Engine, this).Cleanup();
    CDeltaTask delta(DeltaRequest(m_Engine, this, m_FileSize, 0, {}), std::string(), m_CopyMd5, m_BackupType);
    delta.Commit();
    m_Copied = false;
    m_Delta = false;
}

// Forgets the progress together with the copy it describes. Delta files are not touched here;
// ProcessFile cleans them up if the next copy differs from the recorded size or time.
void CBackupRequest::ResetResume() {
    m_Copied = false;
    m_Delta = false;
    m_Offset = 0;
    m_BackupType = 0;
    CCopyTask(m_Engine, this).Cleanup();
}

void CBackupRequest::OnRequestRemoved() {
    CStoreRequest::OnRequestRemoved();
    // Listeners get the file id when one is known and the file name otherwise.
    if (m_FileId != 0)
        m_Engine->PostEvent(events::kStorePushRemove, {{events::kFileId, std::to_string(m_FileId)}});
    else
        m_Engine->PostEvent(events::kStorePushRemove, {{events::kFilename, m_Filename}});
}

void CBackupRequest::OnConnect() {
    if (m_Reloaded && m_Status == STORE_REQUEST_NEW) return;
    // Waiting and copying need no session and survive a login or logout. A transfer or a wait for
    // the commit belongs to the old session and is aborted.
    if (m_Status != STORE_REQUEST_SCHEDULED && m_Status != STORE_REQUEST_PROCESSING) m_Engine->AbortRequest(this);
}

void CBackupRequest::OnDisconnect() { OnConnect(); }

// --- Persistence and the push list ------------------------------------------------------------

void CBackupRequest::GetPersistentProperties(config::CPropertyWriter& writer) {
    // A file that is being sent or awaits its commit writes no properties. The keys below must
    // match those read by the constructor that takes a property reader.
    if (m_Status == STORE_REQUEST_TRANSFER || m_Status == STORE_REQUEST_WAIT_COMMIT) return;
    writer.PutFsString("path", m_Filename);
    writer.Put("offset", m_Offset);
    writer.Put("filesize", m_FileSize);
    writer.Put("timestamp", m_Mtime);
    writer.Put("type", m_Type);
    writer.Put("priority", int(m_Priority));
    writer.Put("server_md5", m_ServerMd5);
}

// Treats the list as the complete wanted state. With requests for A and B and a list of B and C, B
// is updated, A is aborted and C is added and started.
void CBackupRequest::SetPushList(CStoreEngine* engine, const std::vector<CBackupRequestPtr>& list) {
    // A working copy: matched entries are erased from it, and what remains is new.
    std::vector<CBackupRequestPtr> added = list;
    std::vector<CStoreRequestPtr> aborts;
    for (const CStoreRequestPtr& existing : engine->Requests().Entries()) {
        auto* backup = dynamic_cast<CBackupRequest*>(existing.Get());
        // An aborted request does not count as a match, so a listed file gets a fresh request in
        // its place.
        if (!backup || backup->IsAborted()) continue;
        auto same = std::find_if(added.begin(), added.end(),
                                 [backup](const CBackupRequestPtr& r) { return r->m_Filename == backup->m_Filename; });
        if (same != added.end()) {
            // Done before a possible start below, so the push already uses the new priority and
            // offset.
            backup->Update(**same);
            added.erase(same);
            // A request reloaded at start that the service still wants: it starts now.
            if (backup->m_Reloaded && backup->m_Status == STORE_REQUEST_NEW) {
                // Cleared before the start, so from now on OnConnect treats it like an ordinary
                // request.
                backup->m_Reloaded = false;
                backup->StartPushRequest(0);
            }
        } else {
            aborts.push_back(existing);
        }
    }
    // Dropped requests are aborted before the new ones start.
    for (const CStoreRequestPtr& r : aborts) engine->AbortRequest(r.Get());
    for (const CBackupRequestPtr& r : added) {
        VLOG(4, "Add push request: filename=" << r->m_Filename << " size=" << r->m_FileSize << " offset=" << r->m_Offset
                                              << " timestamp=" << r->m_Mtime << " priority=" << r->m_Priority);
        engine->AddRequest(r.Get());
        r->StartPushRequest(0);
    }
}

void CBackupRequest::Update(const CBackupRequest& newer) {
    // In the other states the copy or the transfer is already using the offset, so it must not
    // change underneath.
    if (m_Status != STORE_REQUEST_NEW && m_Status != STORE_REQUEST_SCHEDULED && m_Status != STORE_REQUEST_READY) {
        VLOG(4, "Ignore push request for processing file, filename=" << m_Filename
                                                                      << " status=" << EnumString(m_Status));
        return;
    }
    m_Priority = newer.m_Priority;
    // The service's offset is valid only for the same content. If this request has size 100 and
    // the newer one 120, sending restarts at 0. Size and time are not taken over; the next copy
    // sets them from the file.
    if (m_FileSize == newer.m_FileSize && m_Mtime == newer.m_Mtime) {
        VLOG(4, "Update push request: filename=" << m_Filename << " offset=" << newer.m_Offset
                                                 << " priority=" << m_Priority);
        m_Offset = newer.m_Offset;
    } else {
        VLOG(4, "Reset start-offset for " << m_Filename << ", mismatch in timestamp or size: req [timestamp="
                                          << newer.m_Mtime << ", size=" << newer.m_FileSize << "], found [timestamp="
                                          << m_Mtime << ", size=" << m_FileSize << "]");
        m_Offset = 0;
    }
}

}  // namespace velko
