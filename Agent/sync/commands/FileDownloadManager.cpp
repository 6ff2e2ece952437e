/*
 * Tracks running downloads in two maps, item to download and transfer to item, and holds transfer
 * results for a second try. Started and Ended keep the maps in step; every query goes through
 * InFlight, which first drops what the file cache no longer holds. Retries wait in a queue served
 * by one timer. No lock guards any of it, so all calls belong on the engine thread.
 */
#include "Agent/sync/commands/FileDownloadManager.h"

#include "Agent/sync/engine/ContentReqType.h"
#include "Agent/sync/engine/UpdateEngine.h"
#include "common/base/Logger.h"
#include "platform/clock/Clock.h"

namespace velko::sync {

CFileDownloadManager::CFileDownloadManager() : m_RetryTimer(this, &CFileDownloadManager::OnRetryTimer) {}

CFileDownloadManager::~CFileDownloadManager() { m_RetryTimer.Unregister(); }

void CFileDownloadManager::Initialize(CUpdateEngine* engine) {
    if (m_Engine) return;
    m_Engine = engine;
}

void CFileDownloadManager::Started(int64_t itemId, const SDownload& download) {
    Ended(itemId);
    auto old = m_ByTransfer.find(download.m_TransferId);
    // A transfer belongs to one item: if item 1 had transfer 7 and item 2 now starts with 7, item
    // 1 is forgotten.
    if (old != m_ByTransfer.end()) m_ByItem.erase(old->second);
    m_ByItem[itemId] = download;
    m_ByTransfer[download.m_TransferId] = itemId;
}

bool CFileDownloadManager::Ended(int64_t itemId) {
    auto it = m_ByItem.find(itemId);
    if (it == m_ByItem.end()) return false;
    auto byTransfer = m_ByTransfer.find(it->second.m_TransferId);
    // Erased only while it still points to this item, so another item's entry survives.
    if (byTransfer != m_ByTransfer.end() && byTransfer->second == itemId) m_ByTransfer.erase(byTransfer);
    m_ByItem.erase(it);
    return true;
}

const std::map<int64_t, CFileDownloadManager::SDownload>& CFileDownloadManager::InFlight() {
    // Without an engine there is no cache to ask, so the records are returned unchecked.
    if (!m_Engine) return m_ByItem;
    const CFileCache& cache = m_Engine->FileCache();
    for (auto it = m_ByItem.begin(); it != m_ByItem.end();) {
        if (cache.GetTransferFileId(it->first, it->second.m_CacheName, REQ_TYPE_ORIGINAL) == it->second.m_TransferId) {
            ++it;
            continue;
        }
        m_ByTransfer.erase(it->second.m_TransferId);
        it = m_ByItem.erase(it);
    }
    return m_ByItem;
}

int64_t CFileDownloadManager::BytesReceiving() {
    int64_t bytes = 0;
    for (const auto& [itemId, download] : InFlight()) bytes += download.m_Bytes > 0 ? download.m_Bytes : 0;
    return bytes;
}

// The pointer leads into the map, so a later query or Started may leave it dangling.
const CFileDownloadManager::SDownload* CFileDownloadManager::Find(int64_t itemId) {
    const auto& inFlight = InFlight();
    auto it = inFlight.find(itemId);
    return it == inFlight.end() ? nullptr : &it->second;
}

void CFileDownloadManager::PostResponseAgain(int64_t itemId, EFileResponseType type, os::EStatusCode status,
                                             const CCommand::TParameterMap& params) {
    // Each entry waits equally long, so the front is due first as long as the clock does not go
    // back.
    m_Retries.push_back({platform::Clock().Now() + kResponseRetryDelay, itemId, type, status, params});
    if (!m_RetryTimer.IsRegistered()) m_RetryTimer.RegisterAsTimer(kResponseRetryDelay, 0);
}

void CFileDownloadManager::OnRetryTimer(CTimer*) {
    const double now = platform::Clock().Now();
    std::deque<SRetry> due;
    while (!m_Retries.empty() && m_Retries.front().m_Due <= now) {
        due.push_back(std::move(m_Retries.front()));
        m_Retries.pop_front();
    }
    // Due entries are moved out and the timer set before any is processed, so a result posted
    // again meanwhile joins the queue without disturbing the loop below.
    if (!m_Retries.empty()) m_RetryTimer.RegisterAsTimer(m_Retries.front().m_Due - now, 0);
    if (!m_Engine) return;
    for (SRetry& retry : due) {
        // Asked for each result, since handling one may change the engine's status.
        if (m_Engine->Status() != CUpdateEngine::ENGINE_STARTED) {
            VLOG(3, "Sync download result of item " << retry.m_ItemId << " dropped: engine not started");
            continue;
        }
        VELKO_SYNC_GUARD(m_Engine, "OnDownloadRequestFinished", 1329, false,
                         m_Engine->UpdateScheduler().ProcessFileResponse(retry.m_ItemId, retry.m_Type, retry.m_Status,
                                                                         retry.m_Params))
    }
}

}  // namespace velko::sync
