#pragma once
// The bookkeeping of the service's downloads the engine has started: which item waits for which
// transfer and how many bytes are still on their way (the disk reserve counts them), and the
// transfer results that are handed to the scheduler again a little later (a database that was
// busy writing when the result came).
//
// The file cache stays the judge of what is in flight: a download it no longer holds (aborted,
// finished, the engine stopped) no longer counts here either, whichever way it ended.
//
// Engine thread only; the retry timer runs on the engine loop. Owned by the engine for its life.
#include <cstdint>
#include <deque>
#include <map>
#include <string>

#include "Agent/sync/engine/Command.h"
#include "common/runtime/RunLoop.h"

namespace velko::sync {

class CUpdateEngine;

class CFileDownloadManager : public CTarget {
public:
    // How long a transfer result waits before it is handed to the scheduler again.
    static constexpr double kResponseRetryDelay = 0.5;

    struct SDownload {
        uint32_t m_TransferId = 0;
        uint32_t m_MessageId = 0;
        int64_t m_Fspid = -1;
        int64_t m_Bytes = 0;  // still to come when it started: size - offset
        std::string m_CacheName;
    };

    CFileDownloadManager();
    ~CFileDownloadManager();
    CFileDownloadManager(const CFileDownloadManager&) = delete;
    CFileDownloadManager& operator=(const CFileDownloadManager&) = delete;

    // Only records the engine when none is recorded.
    void Initialize(CUpdateEngine* engine);
    CUpdateEngine* Engine() const { return m_Engine; }

    // A download of the item's content started (replaces one of the item).
    void Started(int64_t itemId, const SDownload& download);
    // The item's download ended, however; false when none was recorded.
    bool Ended(int64_t itemId);
    // Bytes of the downloads still in flight.
    int64_t BytesReceiving();
    // Null when the item has no download in flight.
    const SDownload* Find(int64_t itemId);
    size_t Count() { return InFlight().size(); }

    // Hands the result to the scheduler again after kResponseRetryDelay, on the engine loop
    // (the engine thread is never held meanwhile). Dropped when the engine is not started then.
    void PostResponseAgain(int64_t itemId, EFileResponseType type, os::EStatusCode status,
                           const CCommand::TParameterMap& params);
    size_t PendingRetries() const { return m_Retries.size(); }

private:
    struct SRetry {
        double m_Due = 0;
        int64_t m_ItemId = 0;
        EFileResponseType m_Type = DOWNLOAD_RESPONSE;
        os::EStatusCode m_Status = os::kSuccess;
        CCommand::TParameterMap m_Params;
    };

    // The downloads the file cache still holds.
    const std::map<int64_t, SDownload>& InFlight();
    void OnRetryTimer(CTimer*);

    CUpdateEngine* m_Engine = nullptr;
    std::map<int64_t, SDownload> m_ByItem;
    std::map<uint32_t, int64_t> m_ByTransfer;
    std::deque<SRetry> m_Retries;
    CTimer m_RetryTimer;
};

}  // namespace velko::sync
