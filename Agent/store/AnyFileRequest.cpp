/*
 * Answers one request for a file by path, reusing the copy, queue and retry steps of the backup
 * request it extends. StartAnyRequest fixes the path and enters ProcessRequest, which checks
 * permission and file type, then has the file copied or queues a copy that is already there.
 * StartTransfer then announces and streams the copy under the message id of the request. Since
 * m_ProcessConfiguration is not set on this road, the inherited ProcessFile picks the native type
 * and skips the delta step. A failed copy or a failed start of the transfer is scheduled again and
 * comes back through OnTimeout.
 */
#include "Agent/store/AnyFileRequest.h"

#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <sstream>

#include "Agent/shell/services/Session.h"
#include "Agent/shell/transport/ContentProviders.h"
#include "Agent/shell/transport/MessageTypes.h"
#include "Agent/store/StoreEngine.h"
#include "common/base/Logger.h"
#include "common/config/Configuration.h"
#include "common/data/Xml.h"

namespace velko {

namespace {

// Size, time and offset stay 0, meaning not known yet; OnCopyFinished fills in size and time from
// the finished copy.
SBackupRequest AnyFileRecord(unsigned msgId, const std::string& path, unsigned priority) {
    SBackupRequest record;
    record.messageId = msgId;
    record.filename = path;
    record.priority = int(priority);
    return record;
}

}  // namespace

CAnyFileRequest::CAnyFileRequest(CStoreEngine* engine, long expires, unsigned msgId, const std::string& path,
                                 unsigned priority)
    : CBackupRequest(engine, expires, AnyFileRecord(msgId, path, priority)) {}

CAnyFileRequest::~CAnyFileRequest() = default;

bool CAnyFileRequest::RemoteAccessAllowed(const CConfiguration* configuration) {
    // A missing configuration counts as a refusal, so nothing is served before the settings are
    // there.
    if (!configuration) return false;
    auto numbers = configuration->Numbers();
    return numbers->allow_remote_access && numbers->remote_access;
}

bool CAnyFileRequest::RemoteAccessAllowed() const { return RemoteAccessAllowed(m_Engine->Configuration()); }

void CAnyFileRequest::StartAnyRequest() {
    // The work files and every later read use the file the path names now, not a link or a
    // ".." that could be pointed elsewhere between two attempts.
    if (char* resolved = realpath(m_Filename.c_str(), nullptr)) {
        // If realpath fails, the path stays as asked for and the copy step reports the error.
        // realpath allocates the result itself, hence the free below.
        m_Filename = resolved;
        free(resolved);
    }
    VLOG(3, "Remote access to file " << m_Filename << " (asked for " << m_RequestFilename << ")");
    m_Engine->AddRequest(this);
    ProcessRequest();
}

void CAnyFileRequest::ProcessRequest() {
    if (IsAborted()) {
        m_Engine->RemoveRequest(this);
        return;
    }
    // Checked on each attempt, so switching remote access off while a request waits for a retry
    // ends it with DISABLED.
    if (!RemoteAccessAllowed()) {
        ReplyError("DISABLED");
        m_Engine->RemoveRequest(this);
        return;
    }
    struct stat st {};
    // A failing stat is not refused here. The copy then returns the error, and with ENOENT the
    // request is rescheduled until the third attempt makes it fatal.
    if (stat(m_Filename.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
        VLOG(3, "Remote access refused, not a regular file: " << m_Filename);
        SendPushError(kNotRegular);
        m_Engine->RemoveRequest(this);
        return;
    }
    ++m_RetryCount;
    m_LastProcessedTimestamp = Now();
    if (!m_Copied && PostponeCopying()) return;
    // Attempts 20, 40 and so on drop the existing copy and start over with a fresh one.
    if (m_RetryCount % 20 == 0) {
        VLOG(3, "Reinit push request for " << m_Filename);
        ResetResume();
    }
    if (m_Copied) {
        AddToTransferQueue();
        return;
    }
    // No delta rules: whatever a delta would save, the answer is the whole copy.
    m_Engine->Process(this);
}

// Repeats the base logic because the base would go on to ProcessPushRequest, which drops files
// that are not shared and applies the delta configuration.
void CAnyFileRequest::OnTimeout() {
    if (m_Status == STORE_REQUEST_TRANSFER) return;
    if (m_Status == STORE_REQUEST_WAIT_CONTINUE) {
        m_Engine->RequestContinue(this);
        return;
    }
    ProcessRequest();
}

void CAnyFileRequest::StartTransfer() {
    try {
        // Sending the work copy keeps the bytes in line with the size and MD5 announced below,
        // even if the file itself changes meanwhile.
        const std::string source = m_Copied ? m_Engine->WorkFilePath(WorkPathPrefix(), m_Filename, ".copy") : m_Filename;
        if (source.empty()) throw CSystemError(EINVAL, m_Filename);
        CSmartPtr<CFileContentProvider*> file(new CFileContentProvider);
        if (int error = file->Initialize(source, false)) throw CSystemError(error, source);
        std::ostringstream body;
        {
            XmlWriter xml(body);
            xml.WriteStartElement("request", false);
            xml.WriteAttribute("id", "cl_resp_any_file");
            xml.WriteCloseElement();
            xml.WriteStartElement("parameters", true);
            xml.WriteElementWithText("timestamp", m_Mtime);
            xml.WriteElementWithText("size", m_FileSize);
            xml.WriteElementWithText("md5", m_CopyMd5);
            xml.WriteEndElement();
            xml.WriteEndElement();
        }
        // Keeps the id of the service's request, since this is its answer; a pushed backup takes a
        // new id instead.
        CSmartPtr<CMessageProvider*> message(new CMessageProvider(msgtype::cl_resp_any_file, m_MsgId, MessageFlags()));
        const std::string text = body.str();
        if (!message->SetVarSizedPayload(
                CSmartPtr<CContentProvider*>(new CBufferContentProvider(text.data(), text.size()))))
            throw CSystemError(ENOMEM, "Any-file message");
        CChunkRequest chunk;
        chunk.filename = m_Filename;
        chunk.md5 = m_CopyMd5;
        chunk.message = message;
        chunk.content = CSmartPtr<CContentProvider*>(file.Get());
        VLOG(4, "Send any file " << m_Filename << " msg ID " << m_MsgId << " size " << m_FileSize << " md5 "
                                  << m_CopyMd5);
        m_Engine->StartPush(this, chunk);
    } catch (const CSystemError& e) {
        // Running out of memory, descriptors or buffers says nothing about the copy, so it is kept
        // for the retry. Other errors drop it, and the next attempt copies again.
        if (e.m_Code != ENOMEM && e.m_Code != ENFILE && e.m_Code != EMFILE && e.m_Code != ENOBUFS) {
            VLOG(4, "Cache corrupted for file " << m_Filename << ", reseting cache for file, err " << e.m_Code);
            ResetResume();
        }
        SchedulePushRequest(300);
    }
}

// Ends the request without a retry, where the base would drop its delta and schedule another push.
void CAnyFileRequest::OnPushFailed(const std::string&) { m_Engine->RemoveRequest(this); }

// SendFatalError in the base calls this before it removes the request, so the asker gets the
// reason as an error reply instead of a cl_file_push_error message.
void CAnyFileRequest::SendPushError(const std::string& reason) {
    if (m_MsgId == 0) return;
    if (ISession* session = BasicProtocol()) session->SendErrorReply(m_MsgId, reason, MessageFlags());
}

}  // namespace velko
