/*
 * Takes a peer's request for content through to a running upload, a wait or an error answer.
 * ProcessRequest checks the md5, stores the request and starts it if a slot is free;
 * StartUploadRequest then looks for a source and streams, asks for a key verdict or refuses.
 * Verdicts and freed slots come back as steps posted to the connection, which carry a serial
 * number instead of a pointer, so a step for a request that has gone finds nothing. m_Requests
 * owns the requests, while m_Waiting only orders those that are held.
 */
#include "Agent/lan/server/UploadQueue.h"

#include <openssl/crypto.h>
#include <sys/stat.h>

#include "Agent/lan/Payloads.h"
#include "common/base/Logger.h"
#include "common/text/LogText.h"

namespace velko::fsa {

// Carries a verdict from the verifier's thread to the connection's context. The owning request
// keeps it alive while the question is open, and Dispose cancels that question before destroying
// it.
class CUploadQueue::CVerification : public IFileKeyVerificationClient {
public:
    CVerification(std::weak_ptr<CUploadQueue*> queue, IPeerConnection* connection, uint64_t serial)
        : m_Queue(std::move(queue)), m_Connection(connection), m_Serial(serial) {}
    void OnFileKeyVerificationFinished(bool valid) override {
        // Stored before the post, so that OnVerdict reads the answer when its step runs; atomic
        // because the two may be on different threads.
        m_Valid.store(valid);
        // The step captures the weak handle and the serial but not this object, which may be
        // destroyed before the step runs.
        m_Connection->Post([queue = m_Queue, serial = m_Serial] {
            if (auto self = queue.lock()) (*self)->OnVerdict(serial);
        });
    }
    bool Valid() const { return m_Valid.load(); }

private:
    std::weak_ptr<CUploadQueue*> m_Queue;
    IPeerConnection* m_Connection;
    uint64_t m_Serial;
    std::atomic<bool> m_Valid{false};
};

// One request from arrival to start or refusal. The state goes from kNew to kVerifying and on to
// kVerified or kRejected when a key has to be asked for, and ends at kDisposed. listed is true
// exactly while m_Waiting holds the request, and has to change together with the list.
struct CUploadQueue::SRequest {
    uint64_t serial = 0;
    uint32_t transferId = 0;
    std::string projectId;
    std::string serverFileId;
    std::string fileKey;
    std::string md5;
    int64_t size = 0;
    int64_t offset = 0;
    int64_t range = -1;
    int64_t chunkOffset = -1;
    int state = kNew;
    bool listed = false;
    std::unique_ptr<CVerification> verification;

    ~SRequest() {
        // The key is a credential for the content: no copy of it stays in released memory.
        if (!fileKey.empty()) OPENSSL_cleanse(fileKey.data(), fileKey.size());
    }
};

// Gives the queue its slot back when the upload ends, however it ends.
class CUploadQueue::CStreamingClient : public CStreamingSourceHandlerClient {
public:
    explicit CStreamingClient(std::weak_ptr<CUploadQueue*> queue) : m_Queue(std::move(queue)) {}
    // Covers an upload that is dropped without TransferFinished. When both happen, m_Notified lets
    // just the first one give the slot back, so one upload cannot lower the count twice.
    ~CStreamingClient() override { Notify(); }
    void TransferFinished() override {
        Notify();
        CStreamingSourceHandlerClient::TransferFinished();
    }

private:
    void Notify() {
        if (m_Notified) return;
        m_Notified = true;
        if (auto self = m_Queue.lock()) (*self)->NotifyTransferFinished();
    }
    std::weak_ptr<CUploadQueue*> m_Queue;
    bool m_Notified = false;
};

// m_Self holds the queue's address, and others get weak handles to it. Once the queue is destroyed
// the handles no longer lock, so late steps and clients do nothing.
CUploadQueue::CUploadQueue() : m_Self(std::make_shared<CUploadQueue*>(this)) {}

CUploadQueue::~CUploadQueue() {
    // Halt removes the listed requests. One that was unlinked for a posted Run is in m_Requests
    // alone, so the loop below disposes of what is left.
    Halt();
    while (!m_Requests.empty()) Dispose(m_Requests.begin()->second.get());
}

void CUploadQueue::Initialize(IUploadTarget* target, ILanContentSource* content, ILanCacheView* cache,
                              IFileKeyVerifier* keys, IPeerConnection* connection) {
    m_Target = target;
    m_Content = content;
    m_Cache = cache;
    m_Keys = keys;
    m_Connection = connection;
    // m_Serial is not reset here, so a step posted earlier cannot match a request made later.
    m_Active = 0;
    m_Halted = false;
}

void CUploadQueue::ProcessRequest(uint32_t transferId, const std::string& projectId, const std::string& serverFileId,
                                  const std::string& fileKey, std::string md5, int64_t size, int64_t offset,
                                  int64_t range, int64_t chunkOffset) {
    if (m_Halted || !m_Target) return;
    // Done first because the md5 later names a cache file and is compared with lower-case entries.
    if (!NormalizePeerMd5(md5)) {
        VLOG(2, "FSA upload request with an invalid md5: transferId=" << transferId);
        m_Target->SendError(transferId, "INVALID_REQUEST");
        return;
    }
    auto owned = std::make_unique<SRequest>();
    SRequest* request = owned.get();
    // The queue's own identity for the request. The transfer id is chosen by the peer and could
    // repeat, so it is not used as the key.
    request->serial = ++m_Serial;
    request->transferId = transferId;
    request->projectId = projectId;
    request->serverFileId = serverFileId;
    request->fileKey = fileKey;
    request->md5 = std::move(md5);
    request->size = size;
    request->offset = offset;
    request->range = range;
    request->chunkOffset = chunkOffset;
    m_Requests.emplace(request->serial, std::move(owned));
    // Older waiting requests are not considered: with four uploads active and one request held, a
    // new request takes the fifth slot. StartUploadRequest may destroy the request, so it is not
    // touched after the call.
    if (m_Active < kMaxActive) {
        StartUploadRequest(request);
        return;
    }
    VLOG(4, "FSA upload request queued: transferId=" << transferId);
    m_Waiting.push_back(request);
    request->listed = true;
}

void CUploadQueue::ProcessRequestMessage(const CMessage& message) {
    if (m_Halted || !m_Target) return;
    const SPayload p = ReadPayload(message, ESide::kClient);
    if (!p.valid) {
        // An error can be addressed only if the transfer id is present and was not itself the
        // field that failed.
        if (p.Has("transferid") && p.failedKey != "transferid")
            m_Target->SendError(uint32_t(p.Uint64("transferid")), ERR_INVALID_REQUEST);
        return;
    }
    ProcessRequest(uint32_t(p.Uint64("transferid")), p.String("projectid"), p.String("serverid"), p.String("key"),
                   p.String("md5"), p.Int64("size"), p.Int64("offset"), p.Int64("range"), p.Int64("chunkOffset"));
}

std::string CUploadQueue::SendingText(const SRequest& request) {
    if (request.chunkOffset == -1)
        return "Sending:   md5(" + request.md5 + ") size(" + std::to_string(request.size) + ") ";
    return "Chunk:   md5(" + request.md5 + ") offset(" + std::to_string(request.chunkOffset) + ") range(" +
           std::to_string(request.range) + ")";
}

void CUploadQueue::StartUploadRequest(SRequest* request) {
    VLOG(4, "FSA StartUploadRequest: FileId=" << LogText(request->serverFileId));
    SContentInfo info;
    // The looks go from the best source to the last resort, and info is reset between them so that
    // nothing from a failed look reaches the upload. This first one asks for synced content only.
    if (m_Content && m_Content->GetFileContentInfo(request->serverFileId, request->md5, request->fileKey, info, false)) {
        StartStreaming(request, info);
        return;
    }
    bool keyMatches = false;
    info = SContentInfo{};
    if (m_Cache && m_Cache->GetTransferInfo(request->md5, request->fileKey, request->size, info, keyMatches)) {
        // kVerified counts because a confirmed request comes through here again from OnVerdict or
        // Run; without it the same key would be held for a second check.
        if (keyMatches || request->state == kVerified ||
            (m_Keys && m_Keys->IsValidFileKey(request->serverFileId, request->md5, request->fileKey))) {
            StartStreaming(request, info);
        } else {
            StartVerifyFileKey(request);
        }
        return;
    }
    info = SContentInfo{};
    if (m_Content && m_Cache &&
        m_Content->GetFileContentInfo(request->serverFileId, request->md5, request->fileKey, info, true)) {
        const std::string path = m_Cache->GetFilePath(request->md5);
        info.secondPath = path;
        struct stat st {};
        // A cache row alone is not enough: the path must name an existing regular file, or the
        // upload would have nothing to read.
        if (path.empty() || ::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
            VLOG(4, "FSA StartUploadRequest file absent from cache: path=" << LogText(path));
            // The stale rows are dropped and the search goes on, so a request whose content is
            // also waiting to be uploaded still gets TRY_LATER_SHORT and not FILE_NOT_FOUND.
            m_Content->VerifyCachedFiles(m_Cache->GetFSACacheFolder());
        } else {
            m_Target->NotifyFSAMessage(SendingText(*request));
            VLOG(4, "FSA StartUploadRequest from cache: path=" << LogText(path));
            StartStreaming(request, info);
            return;
        }
    }
    // Content a peer pushed here while uploading it is recorded before the service issues its key,
    // so no requester's key matches the row: the cached file is served once the service confirms
    // the requester's key for that file id and md5, as for content still being received.
    info = SContentInfo{};
    if (m_Cache && m_Cache->GetCachedFile(request->md5, request->size, info)) {
        if (request->state == kVerified ||
            (m_Keys && m_Keys->IsValidFileKey(request->serverFileId, request->md5, request->fileKey))) {
            m_Target->NotifyFSAMessage(SendingText(*request));
            VLOG(4, "FSA StartUploadRequest from cache: path=" << LogText(info.secondPath));
            StartStreaming(request, info);
        } else {
            StartVerifyFileKey(request);
        }
        return;
    }
    if (m_Content && m_Content->HasPendingUpload(request->md5)) {
        VLOG(4, "FSA upload request try later: md5=" << request->md5);
        m_Target->SendError(request->transferId, "TRY_LATER_SHORT");
        Dispose(request);
        return;
    }
    // The service names this computer as the source as soon as it holds the content, so a peer's
    // request can come while our own upload's answer is being committed: not yet synced at the
    // first look, no longer pending at this one. The upload's commit stores the key and forgets
    // the pending upload in one step, so a second look finds it.
    info = SContentInfo{};
    if (m_Content && m_Content->GetFileContentInfo(request->serverFileId, request->md5, request->fileKey, info, false)) {
        StartStreaming(request, info);
        return;
    }
    m_Target->SendError(request->transferId, "FILE_NOT_FOUND");
    Dispose(request);
}

void CUploadQueue::StartStreaming(SRequest* request, const SContentInfo& info) {
    VLOG(4, "FSA start streaming upload ID=" << request->transferId << " fileID=" << LogText(request->serverFileId)
                                             << " md5=" << request->md5);
    // Counted before the hand-over, because a client finished inside that call lowers the count at
    // once. Counting afterwards would lose that decrement at zero and leave the slot taken for
    // good.
    ++m_Active;
    // The request goes first: a client the handler finishes at once gives its slot back and may
    // start the next request, which must not find this one still waiting.
    const uint32_t transferId = request->transferId;
    const std::string projectId = request->projectId;
    const std::string serverFileId = request->serverFileId;
    const std::string md5 = request->md5;
    const int64_t offset = request->offset, range = request->range, chunkOffset = request->chunkOffset;
    Dispose(request);
    m_Target->StartStreamingTransfer(std::make_unique<CStreamingClient>(m_Self), transferId, projectId, serverFileId,
                                     info, offset, range, chunkOffset, md5);
}

void CUploadQueue::StartVerifyFileKey(SRequest* request) {
    VLOG(4, "FSA start verify file key: upload ID=" << request->transferId << " fileID="
                                                    << LogText(request->serverFileId) << " md5=" << request->md5);
    if (!request->listed) {
        m_Waiting.push_back(request);
        request->listed = true;
    }
    if (request->state != kNew || !m_Keys) return;
    // Both the state and the client are in place before the question is asked, since OnVerdict
    // ignores a request that is not kVerifying.
    request->state = kVerifying;
    request->verification = std::make_unique<CVerification>(m_Self, m_Connection, request->serial);
    m_Keys->Verify(request->serverFileId, request->md5, request->fileKey, request->verification.get());
}

void CUploadQueue::OnVerdict(uint64_t serial) {
    auto found = m_Requests.find(serial);
    if (found == m_Requests.end()) return;
    SRequest* request = found->second.get();
    // Lets a verdict act once; a step that finds another state changes nothing.
    if (request->state != kVerifying) return;
    const bool valid = request->verification && request->verification->Valid();
    request->state = valid ? kVerified : kRejected;
    VLOG(4, "FSA process upload request verification result: ID=" << request->transferId
                                                                    << " valid=" << (valid ? 1 : 0));
    // Taken off the list before any branch, so that a start, a refusal or a move to the head
    // begins from the same unlisted state.
    Unlink(request);
    if (m_Halted) {
        Dispose(request);
    } else if (!valid) {
        m_Target->SendError(request->transferId, "FILE_NOT_FOUND");
        Dispose(request);
    } else if (m_Active < kMaxActive) {
        StartUploadRequest(request);
    } else {
        // All slots are taken, so the confirmed request waits at the head, and the next upload to
        // end picks it up.
        m_Waiting.push_front(request);
        request->listed = true;
    }
}

void CUploadQueue::NotifyTransferFinished() {
    VLOG(4, "FSA notify upload finished count=" << m_Active);
    if (m_Active > 0) --m_Active;
    if (m_Halted || m_Waiting.empty()) return;
    SRequest* head = m_Waiting.front();
    // A head that still waits for its key stays where it is, and those behind it are not tried
    // from here; OnVerdict continues with it.
    if (head->state == kVerifying) return;
    // From here until Run the request is in m_Requests but not in m_Waiting, so a second upload
    // ending meanwhile picks the next one and does not post this one twice.
    Unlink(head);
    PostRun(head->serial);
}

void CUploadQueue::PostRun(uint64_t serial) {
    m_Connection->Post([queue = std::weak_ptr<CUploadQueue*>(m_Self), serial] {
        if (auto self = queue.lock()) (*self)->Run(serial);
    });
}

void CUploadQueue::Run(uint64_t serial) {
    auto found = m_Requests.find(serial);
    if (found == m_Requests.end()) return;
    SRequest* request = found->second.get();
    // Halt walks m_Waiting and therefore missed a request that was already unlinked for this step;
    // it is dropped here without an answer.
    if (m_Halted) {
        Dispose(request);
        return;
    }
    if (request->state != kNew && request->state != kVerified) return;
    if (m_Active >= kMaxActive) {
        // A new request took the slot meanwhile: this one keeps its place ahead of the others.
        m_Waiting.push_front(request);
        request->listed = true;
        return;
    }
    StartUploadRequest(request);
}

void CUploadQueue::Unlink(SRequest* request) {
    if (!request->listed) return;
    m_Waiting.remove(request);
    request->listed = false;
}

// Ends a request in any state. The request is destroyed by the last line, so callers must copy
// what they still need beforehand.
void CUploadQueue::Dispose(SRequest* request) {
    if (request->state == kVerifying) {
        request->state = kNew;
        // Has to return before the erase below frees the client, because only then is it certain
        // that no verdict call is running or will start.
        if (m_Keys && request->verification) m_Keys->Cancel(request->verification.get());
    }
    request->state = kDisposed;
    Unlink(request);
    m_Requests.erase(request->serial);  // a posted run of it finds nothing
}

void CUploadQueue::Halt() {
    // Set first, so that nothing new starts during the clean-up. The loop ends because every entry
    // in m_Waiting is listed, and Dispose therefore unlinks it.
    m_Halted = true;
    while (!m_Waiting.empty()) Dispose(m_Waiting.front());
}

}  // namespace velko::fsa
