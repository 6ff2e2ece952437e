/*
 * Answers a sync request with a private copy of the file, its MD5, entropy and signature. Start
 * first tries to join a copy made ahead, then to reuse a current one, and only then queues the
 * request. The pool's ProcessFile fills m_Copy, and OnProcessFileFinished, back on the worker,
 * publishes it, schedules another try or reports the error. Two flags steer a copy made ahead:
 * m_Ahead while no request has claimed it, m_Held once it has succeeded and waits. Requests that
 * may lose their last reference on removal are kept alive by a local pointer.
 */
#include "Agent/store/CacheRequest.h"

#include <sys/stat.h>

#include "Agent/store/BackupRequest.h"
#include "Agent/store/CopyTask.h"
#include "Agent/store/StoreEngine.h"
#include "Agent/store/signatures/Signatures.h"
#include "common/base/Logger.h"
#include "common/contract/AgentEvents.h"
#include "common/os/FileSystem.h"

namespace velko {

namespace events = contract::events;

CCacheRequest::CCacheRequest(CStoreEngine* engine, const SCacheRequest& request)
    : CStoreRequest(engine, 0, 0, request.path, request.size, long(request.mtime)),
      m_Callback(request.completion),
      m_EntropyCalculator(request.entropyCalculator) {}

CCacheRequest::~CCacheRequest() = default;

void CCacheRequest::PostStatus(const char* status) {
    m_Engine->PostEvent(events::kSyncCacheStatus, {{events::kFilename, m_Filename}, {events::kPushStatus, status}});
}

// When a copy ahead adopts this request, its callback has moved there, so it returns without being
// added to the engine.
void CCacheRequest::Start() {
    if (auto* ahead = dynamic_cast<CCacheRequest*>(m_Engine->Requests().FindFirst(StoreReqEquals(this)));
        ahead && ahead->m_Ahead && ahead->Adopt(*this))
        return;
    CCopyTask copy(m_Engine, this);
    // The answer describes the stored copy, not the values the caller passed. No bytes are read
    // for entropy on this path, so that field stays empty.
    if (copy.TryLoadCopy()) {
        m_Md5 = copy.m_Md5;
        m_FileSize = copy.m_Size;
        m_Mtime = long(copy.m_Mtime);
        m_Signature = ProcessSignature(copy.WorkFile(".copy"), m_Md5);
        CallCallback(0);
        return;
    }
    // Added before processing, because ProcessRequest may remove, schedule or queue it.
    m_Engine->AddRequest(this);
    ProcessRequest();
}

// Where ProcessRequest would wait and try again, this gives up silently: no one is waiting for the
// copy, and the real request can still make its own.
void CCacheRequest::StartAhead() {
    m_Ahead = true;
    if (m_Engine->Requests().FindFirst(StoreReqWithFilename(m_Filename))) return;
    if (CCopyTask(m_Engine, this).TryLoadCopy()) return;
    // The identity is taken before queueing, so a change made while the copy waits in the queue is
    // noticed as well.
    if (CCopyTask::ShouldPostpone(this) != 0 || !Identify(m_Filename, m_Before)) return;
    VLOG(4, "Cache copy ahead: " << m_Filename);
    m_Engine->AddRequest(this);
    m_LastProcessedTimestamp = CBackupRequest::Now();
    ++m_RetryCount;
    m_Engine->AddToCacheQueue(this);
}

// Size and modification time alone can miss a change. A file replaced by renaming gets another
// inode, and one whose modification time was set back still has a new change time.
bool CCacheRequest::SIdentity::operator==(const SIdentity& other) const {
    return device == other.device && inode == other.inode && size == other.size &&
           modified.tv_sec == other.modified.tv_sec && modified.tv_nsec == other.modified.tv_nsec &&
           changed.tv_sec == other.changed.tv_sec && changed.tv_nsec == other.changed.tv_nsec;
}

bool CCacheRequest::Identify(const std::string& path, SIdentity& identity) {
    struct stat st {};
    // lstat looks at a link itself, so symbolic links fail the regular-file test and are never
    // copied ahead.
    if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    identity.device = st.st_dev;
    identity.inode = st.st_ino;
    identity.size = st.st_size;
    identity.modified = st.st_mtim;
    identity.changed = st.st_ctim;
    return true;
}

bool CCacheRequest::Adopt(CCacheRequest& request) {
    CStoreRequestPtr keep(this);
    if (!m_Held) {
        VLOG(4, "Cache request joins the copy ahead: " << m_Filename);
        // From here on it is an ordinary request: the completion takes the normal path, with
        // retries and an answer to the adopted callback.
        m_Ahead = false;
        m_Callback = std::move(request.m_Callback);
        return true;
    }
    SIdentity now;
    const bool current = Identify(m_Filename, now) && now == m_After;
    // The held request leaves the engine either way, answered or outdated.
    m_Engine->RemoveRequest(this);
    if (!current) {
        VLOG(4, "Cache copy ahead outdated: " << m_Filename);
        // With the stale files gone, Start goes on to make a fresh copy for the new request.
        CCopyTask(m_Engine, this).Cleanup();
        return false;
    }
    VLOG(4, "Cache request answered by the copy ahead: " << m_Filename);
    m_Ahead = m_Held = false;
    m_Callback = std::move(request.m_Callback);
    CallCallback(0);
    return true;
}

void CCacheRequest::TakeOutcome() {
    m_FileSize = m_Copy.size;
    m_Mtime = long(m_Copy.mtime);
    m_Md5 = m_Copy.md5;
    m_Entropy = m_Copy.entropy;
    m_Signature = m_Copy.signature;
}

void CCacheRequest::ProcessRequest() {
    if (IsAborted()) {
        m_Engine->RemoveRequest(this);
        return;
    }
    m_LastProcessedTimestamp = CBackupRequest::Now();
    // Postponed tries count too, so they use up part of the allowance for changed files.
    ++m_RetryCount;
    if (double delay = CCopyTask::ShouldPostpone(this); delay != 0) {
        ScheduleCacheRequest(delay);
        return;
    }
    m_Engine->AddToCacheQueue(this);
}

// One timer serves two purposes: for a held copy it ends the waiting time, otherwise it starts the
// next try.
void CCacheRequest::OnTimeout() {
    if (!m_Held) {
        ProcessRequest();
        return;
    }
    VLOG(4, "Cache copy ahead unclaimed: " << m_Filename);
    CStoreRequestPtr keep(this);
    m_Engine->RemoveRequest(this);
    CCopyTask(m_Engine, this).Cleanup();
}

// Pool thread.
int CCacheRequest::ProcessFile() {
    // A retry runs on the same object, so the last outcome is cleared; after a failed copy it
    // stays empty.
    m_Copy = SCopyOutcome();
    CCopyTask copy(m_Engine, this);
    const int result = copy.DoCopy([this](long long copied, long long size) { CopyProcessCallback(copied, size); },
                                   m_EntropyCalculator.get());
    if (result != 0) return result;
    m_Copy.size = copy.m_Size;
    m_Copy.mtime = copy.m_Mtime;
    m_Copy.md5 = copy.m_Md5;
    m_Copy.entropy = copy.m_Entropy;
    m_Copy.signature = ProcessSignature(copy.WorkFile(".copy"), copy.m_Md5);
    return 0;
}

void CCacheRequest::OnProcessFileFinished(int result) {
    if (m_Ahead) {
        CStoreRequestPtr keep(this);
        SIdentity after;
        if (result == 0 && Identify(m_Filename, after) && after == m_Before) {
            TakeOutcome();
            m_After = after;
            m_Held = true;
            // It stays among the engine's requests while held, which is how Start finds it.
            m_Engine->Schedule(this, kAheadHold);
            return;
        }
        // The request that follows copies by itself; a pending copy it may resume stays.
        m_Engine->RemoveRequest(this);
        // A result of 0 here means that the copy worked but the file changed around it, so the
        // finished copy is useless.
        if (result == 0) CCopyTask(m_Engine, this).Cleanup();
        return;
    }
    if (result == 0) TakeOutcome();
    // The first try has count 1, so 299 retries follow at most; at 60 seconds each they span 17940
    // seconds, nearly five hours. After that the result 9 goes to the caller.
    if (result == 9 && m_RetryCount <= kMaxChangedRetries) {
        // The calculator has seen part of the old content: the next copy starts a fresh one.
        if (dynamic_cast<sync::CEntropyCalculator*>(m_EntropyCalculator.get())) {
            struct stat st {};
            // The file may have vanished meanwhile; the new calculator then starts with size 0.
            const int64_t size = stat(m_Filename.c_str(), &st) == 0 ? int64_t(st.st_size) : 0;
            m_EntropyCalculator.reset(sync::CEntropyCalculator::CreateEntropyCalculator(size, m_Filename));
        }
        ScheduleCacheRequest(kChangedRetryDelay);
        return;
    }
    CStoreRequestPtr keep(this);
    CallCallback(result);
    m_Engine->RemoveRequest(this);
}

std::string CCacheRequest::ProcessSignature(const std::string& copyPath, const std::string& md5) const {
    std::string signature = CSignatureTask::Process(m_Filename, copyPath);
    // The sync side then sends no signature: the MD5 says the same.
    if (signature == md5) signature.clear();
    return signature;
}

// The path is filled in for failures too, so the receiver must look at result first. Unreadable
// Finder information only leaves its field empty and does not fail the request.
void CCacheRequest::CallCallback(int result) {
    SCacheResponse response;
    response.result = uint32_t(result);
    response.mtime = m_Mtime;
    response.size = m_FileSize;
    response.cachedPath = m_Engine->WorkFilePath(WorkPathPrefix(), m_Filename, ".copy");
    response.md5 = m_Md5;
    response.signature = m_Signature;
    response.entropy = m_Entropy;
    if (result == 0 && os::LoadMetainfo(m_Filename, response.metainfo) != os::kSuccess) response.metainfo.clear();
    if (m_Callback) m_Callback(response);
}

void CCacheRequest::ScheduleCacheRequest(double delay) {
    m_Engine->Schedule(this, delay);
    PostStatus("waiting");
}

// Pool thread.
void CCacheRequest::CopyProcessCallback(long long copied, long long size) {
    m_Engine->PostEvent(events::kSyncCacheStatus,
                        {{events::kFilename, m_Filename},
                         {events::kPushStatus, "copy"},
                         {events::kSize, std::to_string(size)},
                         {events::kCopied, std::to_string(copied)}},
                        "filename");
}

void CCacheRequest::Cleanup() {
    PostStatus("remove");
    CCopyTask(m_Engine, this).Cleanup();
}

// A request that ended normally keeps its work files, since the copy is still needed; only an
// aborted one deletes them here.
void CCacheRequest::OnRequestRemoved() {
    // An abort can reach the removal by more than one road (the cache queue, the pool's
    // completion): the work files go and the sync side hears of it once.
    if (!IsAborted() || m_RemovalReported) return;
    m_RemovalReported = true;
    VLOG(3, "Cache request aborted " << m_Filename);
    Cleanup();
}

}  // namespace velko
