#pragma once
// Two-way sync's file content transfers: the sync engine never moves file content itself. Its
// requests for a cache copy of a local file, a push of a cached copy, a local copy and a download
// are handed here to the store module and to the transfer service, and their outcomes come back
// as engine calls with the result maps the commands read (cache: "cached-path", "mtime", "size",
// "md5", "entropy", and "signature" and "metainfo" only when not empty; push: the service's answer
// read as JSON, as key:value pairs, or split at its ";" into "error" and "error-message"; copy:
// "dest-path", "md5"), and as the agent events of downloads ("sync_dw_file_start",
// "sync_dw_progress", "sync_dw_file_end"). A cache copy that runs out of disk space shows the
// user one "show_message" per episode. While LAN transfer runs (ILanDownloads), a download that
// names a peer is fetched from it, and sync pushes and service downloads of synced files are
// offered to the peers' LAN caches. The two-way sync module keeps one of these and forwards its
// CTwoWaySyncCoreClient operations to it.
//
// Threads: the request operations run on the engine thread. Completions and progress come from
// the store engine's worker and the transfer service's threads; they format events, hand the
// outcome to the results (the engine facade, which posts it to the engine thread) and touch only
// the low-disk flag (an atomic: set on the store's worker, cleared on the engine thread). They
// hold a shared state, never this object: once Detach (or the destructor) has returned no call
// into the results is under way or to come, and a completion arriving later is logged and
// dropped. The store, the session and the results must stay alive until then.
//
// Logging: requests name their ids and paths; the service's push answer goes to the log only
// through LoggableAnswer (it carries the file key that opens the content to LAN peers), and no
// request body is logged.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "Agent/store/CacheRequest.h"
#include "Agent/store/CopyRequest.h"
#include "Agent/store/PushRequest.h"
#include "Agent/store/SignatureRequest.h"
#include "Agent/store/transfer/TransferService.h"
#include "Agent/sync/engine/TwoWaySyncCoreClient.h"
#include "common/os/FileSystem.h"

namespace velko {
class CStoreModule;
class ISession;
}  // namespace velko

namespace velko::sync {

class CTwoWaySyncCore;

// Where outcomes go: the engine facade in the agent (CCoreTransferResults), a recorder in tests.
// Called from the store's and the transfer service's threads; each call must only post.
class IContentTransferResults {
public:
    virtual void OnUploadRequestFinished(int64_t requestId, os::EStatusCode status, const StringMap& result) = 0;
    virtual void OnUploadRequestAborted(int64_t requestId) = 0;
    virtual void OnCopyRequestFinished(int64_t requestId, os::EStatusCode status, const StringMap& result) = 0;
    virtual void OnDownloadRequestFinished(int64_t transferId, os::EStatusCode status, const std::string& signature,
                                           const std::string& first, const std::string& second) = 0;
    // The store's detector of encrypted content for a file of that size, owned by the caller;
    // null below 4,096 bytes. Called on the engine thread.
    virtual CEntropyCalculatorInterface* CreateEntropyCalculator(int64_t size, const std::string& path) = 0;

protected:
    ~IContentTransferResults() = default;
};

// The store module's entries for two-way sync (CStoreModule in the agent, a recorder in tests).
// Any thread; each only posts to the store's worker; completions come from that worker.
class IContentStore {
public:
    virtual void ProcessCacheRequest(const velko::SCacheRequest& request) = 0;
    // A copy made ahead of a cache request that may follow (no completion).
    virtual void WarmCacheCopy(const velko::SCacheRequest& request) = 0;
    virtual void PushCachedFile(const velko::SPushRequest& request) = 0;
    virtual void ProcessSignatureRequest(const velko::SSignatureRequest& request) = 0;
    virtual void ProcessCopyRequest(const velko::SCopyRequest& request) = 0;
    virtual void AbortCopy(int64_t requestId) = 0;
    virtual void AbortByFilename(const std::string& filename) = 0;
    // What two-way sync cached and no request holds goes: sync holds no command.
    virtual void DropStaleSyncCopies() = 0;

protected:
    ~IContentStore() = default;
};

// The engine facade as the results.
class CCoreTransferResults final : public IContentTransferResults {
public:
    explicit CCoreTransferResults(CTwoWaySyncCore& core) : m_Core(core) {}
    void OnUploadRequestFinished(int64_t requestId, os::EStatusCode status, const StringMap& result) override;
    void OnUploadRequestAborted(int64_t requestId) override;
    void OnCopyRequestFinished(int64_t requestId, os::EStatusCode status, const StringMap& result) override;
    void OnDownloadRequestFinished(int64_t transferId, os::EStatusCode status, const std::string& signature,
                                   const std::string& first, const std::string& second) override;
    CEntropyCalculatorInterface* CreateEntropyCalculator(int64_t size, const std::string& path) override;

private:
    CTwoWaySyncCore& m_Core;
};

// Content offered to the LAN peers' caches: a file on disk (`path`, read when the offer is made)
// or, without a path, the content a download is writing (`content`).
struct SLanCacheOffer {
    std::string path;
    fsa::SContentInfo content;
    std::string projectId, parentId, serverId, md5;
    std::string fileKey;  // a secret, never logged; empty when the service has not issued one yet
    std::string projectPath;
};

// The LAN road of downloads (the two-way sync module while LAN transfer is on). Engine thread.
class ILanDownloads {
public:
    // Whether a LAN client engine runs: without one a download named to a LAN peer is refused.
    virtual bool HasLanClient() = 0;
    // Whether a peer is pushing exactly this content into this agent's LAN cache right now.
    virtual bool DownloadInProgress(int64_t size, const std::string& md5) = 0;
    // Starts fetching the request's file from its peer into the sink; false when it did not start
    // (the sink has then been told, and answers the service through the transfer's completion).
    virtual bool BeginLanDownload(const SDownloadRequest& request, fsa::IFileTransferHandler* sink) = 0;
    // Offers the content to every peer's LAN cache; nothing without a LAN client engine.
    virtual void OfferToPeers(const SLanCacheOffer& offer) = 0;

protected:
    ~ILanDownloads() = default;
};

// The store module as the store.
class CStoreModuleContent final : public IContentStore {
public:
    explicit CStoreModuleContent(CStoreModule& store) : m_Store(store) {}
    void ProcessCacheRequest(const velko::SCacheRequest& request) override;
    void WarmCacheCopy(const velko::SCacheRequest& request) override;
    void PushCachedFile(const velko::SPushRequest& request) override;
    void ProcessSignatureRequest(const velko::SSignatureRequest& request) override;
    void ProcessCopyRequest(const velko::SCopyRequest& request) override;
    void AbortCopy(int64_t requestId) override;
    void AbortByFilename(const std::string& filename) override;
    void DropStaleSyncCopies() override;

private:
    CStoreModule& m_Store;
};

// The service's answer to a push as the result map: a JSON object's members (sync::JsonToParams),
// failing that key:value pairs separated by commas (sync::ParseResponse), failing both "error"
// and "error-message" from the parts before and after the first ";" that follows the first
// character (both empty without one). A form that failed leaves nothing in the map.
StringMap ReadPushAnswer(const std::string& text);

// What a push offers the LAN peers' caches: its cached copy, without a file key (the service
// issues the key only when it has taken the content).
SLanCacheOffer CacheOfferOfPush(const SPushRequest& request);
// What a download from the service offers them: the content being written, under the 146's key.
SLanCacheOffer CacheOfferOfDownload(const SDownloadRequest& request);

// The engine's status for a download's result: 0 SUCCESS, 1 OPERATION_INTERRUPTED, else FAILURE.
os::EStatusCode DownloadStatus(CTransferService::EResult result);

class CContentTransfers {
public:
    // session: message ids for pushes and the error replies to the service's download requests;
    // transfers: the download service (null: downloads fail at once). None is owned.
    // lan: the LAN road (may be null: every download comes from the service).
    CContentTransfers(IContentTransferResults* results, IContentStore* store, ISession* session,
                      CTransferService* transfers, ILanDownloads* lan = nullptr);
    ~CContentTransfers() { Detach(); }
    CContentTransfers(const CContentTransfers&) = delete;
    CContentTransfers& operator=(const CContentTransfers&) = delete;

    // Engine thread.
    void RequestCacheFile(const SCacheRequest& request);
    // A copy of the file made now, for a cache request expected to follow.
    void WarmCacheFile(const std::string& path, int64_t size, int64_t mtime);
    void RequestPushFile(const SPushRequest& request);
    // Only the offer to the LAN peers' caches.
    void RequestFSAPushFile(const SPushRequest& request);
    void AbortPush(int64_t requestId, const std::string& fileName);
    void DropStaleSyncCopies();
    void RequestCopyFile(const SCopyRequest& request);
    void AbortCopy(int64_t requestId);
    void RequestDownloadFile(const SDownloadRequest& request);
    void AbortDownload(uint32_t transferId);
    // A download the engine refused: its content, still coming, is dropped by the transfer
    // service without a line per chunk.
    void RefuseDownload(uint32_t transferId);
    os::EStatusCode GetDownloadFileInfo(CDirectoryEntry& entry, const std::string& path);

    // The progress report saw nothing left to send: the next out-of-space cache copy warns again.
    void ClearLowDiskWarning() { m_Shared->lowDiskWarned.store(false); }
    bool LowDiskWarningShown() const { return m_Shared->lowDiskWarned.load(); }

    // Completions from now on are dropped; returns once none is under way. Any thread.
    void Detach();

private:
    // What the completions hold instead of this object.
    struct SShared {
        std::mutex mutex;
        IContentTransferResults* results = nullptr;  // guarded by mutex
        IContentStore* store = nullptr;              // guarded by mutex
        std::atomic<bool> lowDiskWarned{false};
    };

    std::shared_ptr<SShared> m_Shared = std::make_shared<SShared>();
    ISession* m_Session;
    CTransferService* m_Transfers;
    ILanDownloads* m_Lan;
};

}  // namespace velko::sync
