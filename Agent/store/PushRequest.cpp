/*
 * Uploads a cached file together with its prepared message and reports the outcome once through a
 * completion. Start lists the request, has a compression trial of the first chunk made on the pool
 * and joins the transfer queue; StartTransfer opens the content and passes everything to the
 * engine. A failed upload or a shortage of resources sends the request back through the timer,
 * while a verdict or another error ends it in FinishRequest. m_TrialLock guards the trial, the
 * state the pool and the worker share.
 */
#include "Agent/store/PushRequest.h"

#include <sys/stat.h>

#include <cerrno>

#include "Agent/shell/transport/ContentProviders.h"
#include "Agent/store/BackupRequest.h"
#include "Agent/store/ChunkMessage.h"
#include "Agent/store/CopyTask.h"
#include "Agent/store/StoreEngine.h"
#include "common/base/Logger.h"
#include "common/contract/AgentEvents.h"
#include "common/os/Files.h"
#include "common/text/ResumableMd5.h"

namespace velko {

namespace events = contract::events;

// The message's id becomes the request's id, by which a continue response finds it. A null message
// gives id 0 here and fails with EINVAL in StartTransfer. Size and time stay 0 until StartTransfer
// reads them.
CPushRequest::CPushRequest(CStoreEngine* engine, long expires, const SPushRequest& request)
    : CStoreRequest(engine, expires, request.message ? request.message->Id() : 0, request.filename, 0, 0),
      m_Callback(request.completion),
      m_Message(request.message),
      m_Offset(request.offset),
      m_ContentPath(request.contentPath),
      m_Md5(request.md5) {}

CPushRequest::~CPushRequest() = default;

void CPushRequest::PostStatus(const char* status) {
    m_Engine->PostEvent(events::kSyncCacheStatus, {{events::kFilename, m_Filename}, {events::kPushStatus, status}});
}

void CPushRequest::Start() {
    m_Engine->AddRequest(this);
    // Asked for before queueing: StartTransfer clears m_TrialWanted, and setting the flag after
    // that would have a trial made too late for the transfer.
    MakeFirstChunkTrial();
    AddToTransferQueue();
}

void CPushRequest::MakeFirstChunkTrial() {
    // At trace level 4 the chunk module deflates the whole first chunk to log its ratio; only
    // the trial that stops once the chunk cannot halve is made ahead.
    if (LogEnabled(4)) return;
    const uint32_t chunkSize = m_Engine->ChunkModule().ChunkSize();
    m_TrialWanted = true;
    CStoreRequestPtr self(this);
    // The work returns -1 on each path, so the pool never calls the completion for it; only an
    // exception would, and the empty completion ignores that.
    m_Engine->FileProcessEngine().Process(
        [self, chunkSize]() -> int {
            auto* request = static_cast<CPushRequest*>(self.Get());
            if (!request->m_TrialWanted || request->IsAborted()) return -1;
            CFileContentProvider file;
            if (file.Initialize(request->m_ContentPath, false) != 0) return -1;
            if (request->m_Offset != 0 && !file.SetStartOffset(request->m_Offset)) return -1;
            std::shared_ptr<const CChunkTrial> trial = CChunkTrial::Make(file, chunkSize);
            std::lock_guard<std::mutex> lock(request->m_TrialLock);
            // Checked again under the lock: StartTransfer may have gone ahead while the trial was
            // being made, and a late result is then dropped.
            if (request->m_TrialWanted) request->m_Trial = std::move(trial);
            return -1;
        },
        [](int) {});
}

void CPushRequest::AddToTransferQueue() {
    PostStatus("ready");
    m_Engine->AddToTransferQueue(this);
}

bool CPushRequest::HasFirstChunkTrial() {
    std::lock_guard<std::mutex> lock(m_TrialLock);
    return m_Trial != nullptr;
}

void CPushRequest::StartTransfer() {
    try {
        if (!m_Message) throw CSystemError(EINVAL, "No push message");
        CSmartPtr<CFileContentProvider*> file(new CFileContentProvider);
        if (int error = file->Initialize(m_ContentPath, false)) throw CSystemError(error, m_ContentPath);
        if (m_Offset != 0) file->SetStartOffset(m_Offset);
        // Size and time are those of the cached copy, not of the file named by m_Filename.
        struct stat st {};
        if (stat(m_ContentPath.c_str(), &st) != 0) throw CSystemError(errno, m_ContentPath);
        m_FileSize = st.st_size;
        m_Mtime = long(st.st_mtime);
        CChunkRequest chunk;
        chunk.filename = m_Filename;
        chunk.filenameResolved = m_FilenameResolved;
        chunk.startOffset = m_Offset;
        chunk.md5 = m_Md5;
        chunk.sync = true;
        chunk.message = m_Message;
        chunk.content = CSmartPtr<CContentProvider*>(file.Get());
        if (m_Md5.empty()) chunk.md5State = ResumeMd5();
        {
            // Taking the trial and clearing the flag under one lock leaves no gap in which the
            // pool could store another. The move empties m_Trial, so a retry passes none.
            std::lock_guard<std::mutex> lock(m_TrialLock);
            m_TrialWanted = false;
            chunk.firstChunkTrial = std::move(m_Trial);
        }
        m_Engine->StartPush(this, chunk);
        VLOG(4, "Push file " << m_Filename << " msg ID " << m_MsgId << " file ID " << m_FileId << " timestamp "
                             << m_Mtime << " size " << m_FileSize << " offset " << m_Offset << " md5 " << m_Md5);
    } catch (const CSystemError& e) {
        // A lack of memory or descriptors says nothing about the cached copy, so the push is tried
        // again after 300 seconds. Other errors end the request, and its work files are cleaned
        // up.
        if (e.m_Code == ENOMEM || e.m_Code == ENFILE || e.m_Code == EMFILE || e.m_Code == ENOBUFS) {
            VLOG(4, "Couldn't start push of " << m_Filename << ": " << e.what());
            ScheduleRequest(300);
        } else {
            VLOG(4, "Cache corrupted for file " << m_Filename << ", reseting cache for file, err " << e.m_Code);
            FinishRequest(e.m_Code, std::string());
        }
    }
}

CSmartPtr<CResumableMd5*> CPushRequest::ResumeMd5() {
    const std::string log = m_Engine->WorkFilePath(WorkPathPrefix(), m_Filename, ".copymd5");
    // EIO replaces an errno of 0 because the code travels to the completion, where 0 means
    // committed.
    if (!log.empty() && !CreateFolderForFile(log)) throw CSystemError(errno ? errno : EIO, "Cannot resume MD5");
    CSmartPtr<CResumableMd5*> md5(new CResumableMd5(log));
    if (int error = md5->Resume(m_ContentPath, int64_t(m_Offset))) throw CSystemError(error, "Cannot resume MD5");
    return md5;
}

// True is returned only for SUCCEEDED, when the request stays listed until the commit or failure
// reply arrives.
bool CPushRequest::OnPushFinished(CChunkService::EResult result) {
    switch (result) {
        case CChunkService::FAILED:
            ScheduleRequest(30);
            return false;
        case CChunkService::ABORTED:
            FinishRequest(kAborted, std::string());
            return false;
        case CChunkService::SUCCEEDED:
            m_Status = STORE_REQUEST_WAIT_COMMIT;
            return true;
        default:
            VLOG(4, "Invalid push response " << int(result));
            m_Engine->RemoveRequest(this);
            return false;
    }
}

void CPushRequest::OnPushCommitted(const std::string& body) { FinishRequest(kCommitted, body); }

void CPushRequest::OnPushFailed(const std::string& body) { FinishRequest(kRefused, body); }

// The keep reference holds the object while the engine drops its own. m_Finished is set first so
// that OnRequestRemoved cannot call the completion again. An aborted push keeps its work files.
void CPushRequest::FinishRequest(int code, const std::string& text) {
    CStoreRequestPtr keep(this);
    m_Finished = true;
    if (m_Callback) m_Callback(code, text);
    // The cache copy of the same file goes with the push's own work files.
    if (code != kAborted) CCopyTask(m_Engine, this).Cleanup();
    ClearAborted();
    m_Engine->RemoveRequest(this);
}

void CPushRequest::ScheduleRequest(double delay) {
    PostStatus("waiting");
    m_Engine->Schedule(this, delay);
}

// One timer serves two waits: a held push is continued without waiting longer for the service, and
// a scheduled retry goes back to the transfer queue. A running transfer ignores it.
void CPushRequest::OnTimeout() {
    if (m_Status == STORE_REQUEST_TRANSFER) return;
    if (m_Status == STORE_REQUEST_WAIT_CONTINUE) {
        m_Engine->RequestContinue(this);
        return;
    }
    AddToTransferQueue();
}

void CPushRequest::OnRequestRemoved() {
    // Requests ended by FinishRequest have already reported, so only an abort that bypassed it is
    // reported here.
    if (!IsAborted() || m_Finished) return;
    m_Finished = true;
    PostStatus("remove");
    if (m_Callback) m_Callback(kAborted, m_Status == STORE_REQUEST_WAIT_COMMIT ? "interrupted" : "");
}

void CPushRequest::OnDisconnect() { m_Engine->AbortRequest(this); }

}  // namespace velko
