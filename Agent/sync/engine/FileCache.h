#pragma once
// The download cache. Files from the service are first downloaded into the hidden
// ".FileCache" folder of their sync root and only then placed at their final path. The cache
// keeps the registered downloads ("transfers") by transfer id, names the cached files (server
// file id, "-", last-update token, then "." and the rendition's extension), answers where a
// cached rendition lives and whether it is complete, computes resume offsets, turns finished
// downloads into file responses for the scheduler, aborts transfers and deletes stale files.
//
// Cache names are built from what the service sends (file id and lut), so both must be
// decimal: anything else names no cache file (not in cache, offset 0, nothing touched), and the
// clean-up deletes only names of the cache's own form, never another file kept in ".FileCache"
// (the project list, the watcher's test file, temporary files).
//
// Engine thread only. The downloads themselves run in the agent's transfer service, reached
// through CTwoWaySyncCoreClient; their results come back through OnRequestFinished.
#include <cstdint>
#include <ctime>
#include <map>
#include <string>
#include <vector>

#include "Agent/sync/engine/Command.h"
#include "Agent/sync/engine/ContentReqType.h"
#include "Agent/sync/engine/TwoWaySyncCoreClient.h"
#include "Agent/sync/engine/UpdateEngineClient.h"
#include "common/data/InternalDump.h"
#include "common/os/FileSystem.h"
#include "common/runtime/RunLoop.h"

namespace velko::sync {

class CSyncItem;

class CFileCache : public CUpdateEngineClient, public CTarget {
public:
    struct SDownloadParams {
        int64_t itemId = 0;
        int64_t size = 0;
        long mtime = 0;
        uint32_t messageId = 0;
        std::string filename;
        std::string lut;
        const SContentReqType* reqType = REQ_TYPE_ORIGINAL;
        int64_t fspId = 0;

        void InternalDump(CInternalDump& dump) const;
    };

    // Seconds between two clean-ups, and how long a waiting item's file is kept.
    static constexpr long kCleanupSpacing = 900;
    static constexpr long kKeepWaitingFiles = 604800;

    CFileCache();
    ~CFileCache();
    CFileCache(const CFileCache&) = delete;
    CFileCache& operator=(const CFileCache&) = delete;

    // The cache name: id + "-" + lut, then "." + extension for renditions.
    static std::string GenerateFilename(const std::string& srvFileId, const SContentReqType* type,
                                        const std::string& lut);
    // Whether an id and a lut may name a cache file: both non-empty decimal numbers.
    static bool IsValidCacheKey(const std::string& srvFileId, const std::string& lut);
    // Whether a name in ".FileCache" is one the cache wrote: digits "-" digits, optionally
    // ".pdf" or ".jpg".
    static bool IsCacheFileName(const std::string& name);

    // Registers the transfer and hands the request (its destination set) to the agent. False
    // before the engine is initialised, or when the item's ids cannot name a cache file.
    bool RequestDownload(const std::string& cacheFolder, CSyncItem* item, const SContentReqType* type,
                         SDownloadRequest& request);
    // Downloads that name their own destination (browse downloads).
    bool RequestDownload(int64_t itemId, const SDownloadRequest& request);
    bool CommitDownload(int64_t itemId, const SContentReqType* type);
    void AbortRequest(int64_t itemId, const SContentReqType* type, bool forget);
    void AbortRequests();
    void OnRequestFinished(int64_t transferId, os::EStatusCode status, const std::string& signature,
                           const std::string& errorText, const std::string& entropy);
    // Resume offset: -1 when the file is already placed with that lut, the size of the partial
    // file in the cache, otherwise 0.
    long long GetPartialInfo(const std::string& srvFileId, const SContentReqType* type, long long size,
                             const std::string& lut);
    // Empty when the item's ids cannot name a cache file.
    std::string GetCachePath(CSyncItem* item, const SContentReqType* type);
    bool GetFileInfo(CSyncItem* item, const SContentReqType* type, CDirectoryEntry& entry);
    bool Exists(CSyncItem* item, const SContentReqType* type, long long size, long mtime, const std::string& lut);
    bool InTransfer(CSyncItem* item, const SContentReqType* type) const;
    bool InTransfer(CSyncItem* item, const SContentReqType* type, const std::string& filename) const;
    bool IsTransferInProgress(const std::string& filename) const;
    uint32_t GetTransferFileId(int64_t itemId, const std::string& filename, const SContentReqType* type) const;
    bool CleanupTransfer(uint32_t transferId, int64_t itemId, const SContentReqType* type);
    void CleanUp();
    void OnCleanupTimer(CTimer*);

    void OnNotifyEngineStarted() override;
    void OnNotifyEngineStopped() override;

    void InternalDump(CInternalDump& dump) const;
    size_t TransferCount() const { return m_Requests.size(); }
    bool CleanupTimerArmed() const { return m_CleanupTimer.IsRegistered(); }

private:
    using Requests = std::map<uint32_t, SDownloadParams>;

    Requests::iterator FindTransfer(int64_t itemId, const SContentReqType* type);
    std::string ItemCacheFolder(CSyncItem* item);
    // The file cache folder of every project folder, in root-id order.
    std::vector<std::string> CacheFolders();
    std::string ItemPath(CSyncItem* item);
    os::EStatusCode DownloadFileInfo(CDirectoryEntry& entry, const std::string& path);
    static std::time_t WallClock();

    Requests m_Requests;
    CTimer m_CleanupTimer;
    std::time_t m_NextCleanup = 0;
};

}  // namespace velko::sync
