/*
 * Gives requests their shared behaviour and keeps the lists that hold them. The constructor fixes
 * the resolved file name, which the two predicates later compare to find a live request for the
 * same file. An aborted request stays in its list but stops matching, because both predicates test
 * the flag first. A request that fails answers the service and then asks the engine to drop it;
 * OnRequestRemoved clears the message id, so the answer has to go out first.
 */
#include "Agent/store/StoreRequest.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>

#include "Agent/shell/services/Session.h"
#include "Agent/shell/session/MessageDispatcher.h"
#include "Agent/store/StoreEngine.h"
#include "common/base/Logger.h"
#include "common/data/InternalDump.h"
#include "common/os/Paths.h"
#include "platform/clock/Clock.h"

namespace velko {

const char* EnumString(EStoreRequestStatus status) {
    // Indexed by the status value: the filler at index 5 keeps 6 and 7 on their own names.
    static const char* const kNames[] = {
        "STORE_REQUEST_NEW",        "STORE_REQUEST_SCHEDULED", "STORE_REQUEST_READY_TO_CACHE",
        "STORE_REQUEST_PROCESSING", "STORE_REQUEST_READY",     "<UNKNOWN>",
        "STORE_REQUEST_TRANSFER",   "STORE_REQUEST_WAIT_COMMIT",
    };
    auto value = static_cast<int32_t>(status);
    if (value < 0 || value >= int32_t(sizeof kNames / sizeof kNames[0])) return "<UNKNOWN>";
    return kNames[value];
}

namespace {

// GetAbsolutePath, telling whether the system resolved the name (the name itself comes back
// otherwise).
std::string Resolve(const std::string& filename, bool* resolved) {
    // With a null buffer realpath allocates the result, hence the copy and the free below. It
    // fails for a file that does not exist, and the name then stays exactly as requested.
    char* absolute = realpath(filename.c_str(), nullptr);
    *resolved = absolute != nullptr;
    if (!absolute) return filename;
    std::string result = absolute;
    free(absolute);
    return result;
}

}  // namespace

CStoreRequest::CStoreRequest(CStoreEngine* engine, long expires, unsigned msgId, const std::string& filename,
                             long long size, long mtime)
    : m_Engine(engine),
      m_Expires(expires),
      m_MsgId(msgId),
      m_Filename(Resolve(filename, &m_FilenameResolved)),
      m_RequestFilename(filename),
      m_FileSize(size),
      m_Mtime(mtime) {}

CStoreRequest::~CStoreRequest() = default;

bool CStoreRequest::OnAddSame(CStoreRequest*) {
    VLOG(4, "Request for same file, aborting previous request: " << m_Filename);
    m_Engine->AbortRequest(this);
    return true;
}

void CStoreRequest::OnRequestRemoved() {
    if (m_MsgId == 0) return;
    if (ISession* session = BasicProtocol()) session->Dispatcher().RemoveResponseHandler(m_MsgId);
    // With the id at zero a second call does nothing, and a later FinishWithError sends no reply.
    m_MsgId = 0;
}

long CStoreRequest::FileTimeModified() const {
    struct stat st {};
    if (stat(m_Filename.c_str(), &st) != 0) {
        // Saved before logging, which may itself change errno.
        int error = errno;
        VLOG(1, "Cannot stat file " << m_Filename << ": " << error);
        return 0;
    }
    return long(st.st_mtime);
}

bool CStoreRequest::IsFileHot() const {
    // Attempts 4 to 29 count; outside them the file is not even looked at.
    if (m_RetryCount < 4 || m_RetryCount > 29) return false;
    long now = long(platform::Clock().AbsoluteNow() + platform::kAbsoluteTimeIntervalSince1970);
    // With now at 1000, a change at 941 is hot and one at 940 is not. An unreadable file gives 0
    // and so counts as cold; a time in the future counts as hot.
    return FileTimeModified() > now - 60;
}

void CStoreRequest::FinishWithError(const std::string& text) {
    if (m_MsgId != 0) {
        if (ISession* session = BasicProtocol()) session->SendErrorReply(m_MsgId, text, 0);
    }
    // The request ends even when there was no session to carry the reply.
    m_Engine->RemoveRequest(this);
}

ISession* CStoreRequest::BasicProtocol() const { return m_Engine ? m_Engine->Protocol() : nullptr; }

bool CStoreRequest::SetAborted() {
    int32_t expected = 0;
    // True only for the caller that made the change, so of several threads aborting at once just
    // one sees success.
    return m_Aborted.compare_exchange_strong(expected, 1, std::memory_order_seq_cst);
}

bool CStoreRequest::ClearAborted() {
    int32_t expected = 1;
    return m_Aborted.compare_exchange_strong(expected, 0, std::memory_order_seq_cst);
}

bool CStoreRequest::IsAborted() const {
    int32_t expected = 1;
    // Swapping 1 for 1 leaves the value alone and reports whether it was set; being a write in
    // form, it needs the flag to be mutable in this const method.
    return m_Aborted.compare_exchange_strong(expected, 1, std::memory_order_seq_cst);
}

void CStoreRequest::InternalDump(CInternalDump& dump) {
    dump.Dump("m_Expires", m_Expires);
    dump.Dump("m_MsgId", m_MsgId);
    dump.Dump("m_Filename", m_Filename);
    dump.Dump("m_FireTime", m_FireTime);
    dump.Dump("m_Status", EnumString(m_Status));
    dump.Dump("m_FileSize", m_FileSize);
    dump.Dump("m_Mtime", m_Mtime);
    dump.Dump("m_FileId", m_FileId);
    dump.Dump("m_RetryCount", m_RetryCount);
    dump.Dump("m_LastProcessedTimestamp", m_LastProcessedTimestamp);
    dump.Dump("m_Aborted", IsAborted());
}

void CStoreRequestList::Remove(CStoreRequest* request) {
    for (auto it = m_List.begin(); it != m_List.end(); ++it) {
        if (it->Get() != request) continue;
        // Unlinked before the request hears of it, so a clean-up that reaches the engine again
        // finds it gone; the kept reference holds it alive through that clean-up.
        CStoreRequestPtr keep = *it;
        VLOG(4, "Remove store req for " << request->m_Filename);
        m_List.erase(it);
        request->OnRequestRemoved();
        return;
    }
}

void CStoreRequestList::Unlink(CStoreRequest* request) {
    for (auto it = m_List.begin(); it != m_List.end(); ++it) {
        if (it->Get() != request) continue;
        // This may release the last reference, so a caller that still needs the request must hold
        // its own.
        m_List.erase(it);
        return;
    }
}

CStoreRequestPtr CStoreRequestList::Pop() {
    // Copied before the pop, so the request survives losing its list entry.
    CStoreRequestPtr first = m_List.front();
    m_List.pop_front();
    return first;
}

bool CStoreRequestList::Contains(const CStoreRequest* request) const {
    for (const auto& r : m_List)
        if (r.Get() == request) return true;
    return false;
}

void CStoreRequestList::InternalDump(CInternalDump& dump) {
    for (const auto& r : m_List) dump.Dump("Req", r);
}

bool StoreReqEquals::operator()(const CStoreRequest* other) const {
    // Kinds are compared as text, not by pointer. The request being compared is not excluded: if
    // it is live and in the list, it matches itself.
    return other && !other->IsAborted() && std::string(other->TypeId()) == m_Request->TypeId() &&
           other->m_Filename == m_Request->m_Filename;
}

bool StoreReqWithFilename::operator()(const CStoreRequest* other) const {
    // Expects a resolved name; a link to the file finds nothing.
    return other && !other->IsAborted() && other->m_Filename == m_Filename;
}

}  // namespace velko
