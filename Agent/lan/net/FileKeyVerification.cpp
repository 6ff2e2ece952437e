/*
 * Decides whether a file key belongs to a file and its content, first from a list of confirmed
 * keys and otherwise by asking the service. Verify tells the client at once, joins an open
 * question or queues a new one, which SendRequest hands to the link. HandleResponse finds the
 * question by the id stored there, keeps a confirmed key through AddKeyInfo and tells the waiting
 * clients. Both lists and the registry pointer share one recursive mutex; where the registry's
 * lock is needed too, it is taken first.
 */
#include "Agent/lan/net/FileKeyVerification.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "common/base/Logger.h"
#include "common/data/Json.h"

namespace velko::fsa {

CFileKeyVerificationManager::CFileKeyVerificationManager(CServerConnection& registry) : m_Registry(&registry) {
    registry.RegisterClient(this);
}

// Halt empties m_Pending, but a Verify that came after it may have queued an unsent question, so
// both lists are cleared here.
CFileKeyVerificationManager::~CFileKeyVerificationManager() {
    Halt();
    std::lock_guard lock(m_Mutex);
    m_Pending.clear();
    m_Known.clear();
}

std::string CFileKeyVerificationManager::RequestBody(const std::string& fileId, const std::string& md5,
                                                     const std::string& fileKey) {
    int64_t id = 0;
    if (!fileId.empty()) {
        // strtoll sets errno only on failure, so it is cleared first. The whole text must be a
        // number in range: "-7" gives -7, while "12x" stops at the x and "99999999999999999999"
        // overflows, and both leave id at 0.
        errno = 0;
        char* end = nullptr;
        const long long value = std::strtoll(fileId.c_str(), &end, 10);
        if (errno == 0 && end && *end == '\0' && end != fileId.c_str()) id = value;
    }
    rapidjson::Document body(rapidjson::kObjectType);
    json::Add(body, "fileid", id);
    json::Add(body, "md5", md5);
    json::Add(body, "filekey", fileKey);
    return json::ToString(body);
}

// The registry's lock is taken before the manager's (SetConnected tells the manager with it
// held), so callers on other threads look the link up before taking the manager's lock.
void CFileKeyVerificationManager::Verify(const std::string& fileId, const std::string& md5, const std::string& fileKey,
                                         CFileKeyVerificationManagerClient* client) {
    CServerConnection* registry;
    {
        std::lock_guard lock(m_Mutex);
        registry = m_Registry;
    }
    CLanSyncAPI* link = registry ? registry->Link() : nullptr;
    std::lock_guard lock(m_Mutex);
    for (const SKeyInfo& known : m_Known) {
        if (known.fileId == fileId && known.md5 == md5 && known.fileKey == fileKey) {
            VLOG(4, "FSA filekey info found: fileid=" << fileId << " md5=" << md5);
            client->OnFileKeyVerificationFinished(true);
            return;
        }
    }
    // Only a question with the very same key may answer this client: the verdict is about a key.
    for (SPendingReq& pending : m_Pending) {
        if (pending.fileId == fileId && pending.md5 == md5 && pending.fileKey == fileKey) {
            VLOG(4, "FSA filekey info add to pending req: fileid=" << fileId << " md5=" << md5);
            // A client that repeats its question is listed once and so gets one answer for it.
            if (std::find(pending.clients.begin(), pending.clients.end(), client) == pending.clients.end())
                pending.clients.push_back(client);
            return;
        }
    }
    VLOG(4, "FSA filekey info send req: fileid=" << fileId << " md5=" << md5);
    m_Pending.push_back({0, fileId, md5, fileKey, {client}});
    // m_Registry is looked at again because Halt may have run while the lock was free for the link
    // lookup; the link found before must then not be used.
    SendRequest(m_Pending.back(), m_Registry ? link : nullptr);
}

// Held across the send: a reply on the thread of the service's messages waits until the request's
// id is stored.
void CFileKeyVerificationManager::SendRequest(SPendingReq& request, CLanSyncAPI* link) {
    // Without a link, or when the link returns 0, the id stays 0 and the question waits in
    // m_Pending for OnServerConnected.
    request.id = link ? link->SendFsaRequest(kMsgSyncVerifyFileKey, RequestBody(request.fileId, request.md5, request.fileKey),
                                             [this](const CMessageWrapper& reply) { HandleResponse(reply); })
                      : 0;
}

// Looks only at the remembered keys and asks nobody, so false can also mean that the key was not
// asked about yet or has been pushed out.
bool CFileKeyVerificationManager::IsValidFileKey(const std::string& fileId, const std::string& md5,
                                                 const std::string& fileKey) {
    std::lock_guard lock(m_Mutex);
    return std::any_of(m_Known.begin(), m_Known.end(), [&](const SKeyInfo& k) {
        return k.fileId == fileId && k.md5 == md5 && k.fileKey == fileKey;
    });
}

void CFileKeyVerificationManager::HandleResponse(const CMessageWrapper& reply) {
    std::lock_guard lock(m_Mutex);
    // Unsent questions carry id 0, so a reply with that id would otherwise match the first of
    // them.
    if (reply.id == 0) return;
    auto pending = std::find_if(m_Pending.begin(), m_Pending.end(), [&](const SPendingReq& r) { return r.id == reply.id; });
    if (pending == m_Pending.end()) return;
    const bool valid = reply.type == kMsgServerOk;
    VLOG(4, "FSA filekey verification result [" << pending->fileId << "," << pending->md5 << "] "
                                                << (valid ? "OK" : "FAILED"));
    if (valid) AddKeyInfo(pending->fileId, pending->md5, pending->fileKey);
    // The clients are copied and the question erased before anyone is told: the mutex is
    // recursive, so a client may call back into the manager and change m_Pending during the loop.
    const std::vector<CFileKeyVerificationManagerClient*> clients = pending->clients;
    m_Pending.erase(pending);
    for (CFileKeyVerificationManagerClient* client : clients) client->OnFileKeyVerificationFinished(valid);
}

void CFileKeyVerificationManager::AddKeyInfo(const std::string& fileId, const std::string& md5,
                                             const std::string& fileKey) {
    VLOG(4, "FSA filekey info updated: fileid=" << fileId << " md5=" << md5);
    auto known = std::find_if(m_Known.begin(), m_Known.end(),
                              [&](const SKeyInfo& k) { return k.fileId == fileId && k.md5 == md5; });
    if (known != m_Known.end()) {
        // One key is kept per file and content, so a newly confirmed key replaces the old one,
        // which IsValidFileKey then refuses. The entry keeps its place in the list and its age for
        // the eviction below.
        known->fileKey = fileKey;
        return;
    }
    if (m_Known.size() >= kRemembered) m_Known.pop_front();
    m_Known.push_back({fileId, md5, fileKey});
}

// Called by the registry with its lock held, so its link is asked for directly.
void CFileKeyVerificationManager::OnServerConnected() {
    std::lock_guard lock(m_Mutex);
    if (!m_Registry) return;
    CLanSyncAPI* link = m_Registry->Link();
    for (auto it = m_Pending.begin(); it != m_Pending.end();) {
        if (it->clients.empty()) {
            it = m_Pending.erase(it);
            continue;
        }
        // Questions that were already sent go out again too. The new id overwrites the old one, so
        // a late reply to the earlier request finds no question.
        SendRequest(*it, link);
        ++it;
    }
}

// A question left without clients is not withdrawn: a reply can still add its key to m_Known, and
// a later Verify with the same key can join it. Taking the lock also waits for a HandleResponse
// that is telling clients on another thread.
void CFileKeyVerificationManager::Cancel(CFileKeyVerificationManagerClient* client) {
    std::lock_guard lock(m_Mutex);
    for (SPendingReq& pending : m_Pending)
        pending.clients.erase(std::remove(pending.clients.begin(), pending.clients.end(), client), pending.clients.end());
}

// The reply registrations are withdrawn with the lock free: the link may wait for a reply
// handler that is running, and that handler waits for this lock.
void CFileKeyVerificationManager::Halt() {
    CServerConnection* registry;
    std::vector<uint32_t> sent;
    {
        std::lock_guard lock(m_Mutex);
        registry = m_Registry;
        if (!registry) return;
        // The null pointer makes a second Halt, such as the destructor's, return early. m_Known is
        // left alone, so remembered keys are still answered afterwards.
        m_Registry = nullptr;
        for (const SPendingReq& pending : m_Pending)
            if (pending.id != 0) sent.push_back(pending.id);
        m_Pending.clear();
    }
    if (CLanSyncAPI* link = registry->Link())
        for (uint32_t id : sent) link->ResetFsaResponseHandler(id);
    registry->UnregisterClient(this);
}

size_t CFileKeyVerificationManager::PendingCount() {
    std::lock_guard lock(m_Mutex);
    return m_Pending.size();
}

size_t CFileKeyVerificationManager::KnownCount() {
    std::lock_guard lock(m_Mutex);
    return m_Known.size();
}

}  // namespace velko::fsa
