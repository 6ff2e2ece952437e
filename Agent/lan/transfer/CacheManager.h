#pragma once
// The LAN cache: content other agents of the account push here so that further peers can fetch
// it from this agent instead of from the service. The manager decides whether a push is wanted,
// names the file it is written to (the md5; "-1" to "-3" appended while other pushes of the same
// content run), keeps the pushes being received, and keeps the folder within its limit: every
// completed file is recorded as a row, the least recently used files (row and file) are evicted
// before a push is accepted, and a push that cannot fit, or would leave less than 500 MiB free on
// the disk, is refused. Files without a row are deleted when the manager starts.
//
// Threads: StartTransfer and the cache transfers run on the pushing connection's task context;
// IsReceiving on two-way sync's threads, GetTransferInfo on other connections' tasks. One
// recursive lock guards everything: it is held while two-way sync is asked for a sink and while
// the download handler answers, which may end the transfer and come back in RemoveTransfer.
//
// Ownership: a cache transfer belongs to its connection's download handler; the manager only
// lists it. The server engine halts its connections before the manager goes.
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <vector>

#include "Agent/lan/interfaces/LanTransfer.h"
#include "Agent/lan/transfer/DownloadHandler.h"

namespace velko::fsa {

inline constexpr const char* FSA_CACHE_FOLDER_NAME = ".LanCache";
inline constexpr const char* TRANSFER_CACHE_FOLDER_NAME = ".TransferCache";

// A completed cache file as recorded in the sync data store ("fsa_cached_files").
struct SCachedFileRow {
    std::string md5;
    int64_t size = 0;
    std::string fileKey;
};

// The rows of the cache's completed files; they outlive the manager (a restart keeps the cache).
class ICachedFileRecords {
public:
    virtual ~ICachedFileRecords() = default;
    // Least recently used first.
    virtual std::vector<SCachedFileRow> List() = 0;
    virtual bool Has(const std::string& md5) = 0;
    // Adds or replaces the row and stamps it as used now.
    virtual void Record(const SCachedFileRow& row) = 0;
    virtual void Remove(const std::string& md5) = 0;
};

// `$XDG_CACHE_HOME/com.brimo.zmr/<rcid>/.LanCache`.
std::string LanCacheFolder(int64_t rcid);
// 32 hexadecimal digits; the text is lower-cased on success. Nothing else may name a cache file.
bool NormalizeMd5(std::string& md5);

class CCacheManager;

class CCacheTransfer final : public CDownloadHandlerClient {
public:
    CCacheTransfer(CCacheManager& manager, CDownloadHandler& handler, const DownloadRequest& request,
                   IFileTransferHandler* sink);
    ~CCacheTransfer() override;

    int64_t Offset() override;
    int WriteChunk(uint32_t chunkId, const void* data, uint32_t size) override;
    bool TimerTick() override { return true; }
    void AbortTransfer(const std::string& reason) override;
    void TransferFinished() override;

    const DownloadRequest& Request() const { return m_Request; }

private:
    CCacheManager& m_Manager;
    CDownloadHandler& m_Handler;
    DownloadRequest m_Request;
    IFileTransferHandler* m_Sink;  // null once let go
};

class CCacheManager {
public:
    static constexpr int64_t kMinimumSize = 102400;
    static constexpr int64_t kMinimumFree = int64_t(500) << 20;
    static constexpr int kMaxSameMd5 = 3;

    // Bytes free on the cache's disk, -1 when unknown.
    using TFreeSpace = std::function<int64_t(const std::string& folder)>;
    static int64_t DiskFreeSpace(const std::string& folder);

    // The link and the records outlive the manager. Creates the folder (0700) and deletes the
    // files in it without a row, and the rows without a file.
    CCacheManager(CLanSyncAPI* link, ICachedFileRecords* records, bool enabled, std::string folder, int64_t limit,
                  TFreeSpace freeSpace = DiskFreeSpace);
    ~CCacheManager();
    CCacheManager(const CCacheManager&) = delete;
    CCacheManager& operator=(const CCacheManager&) = delete;

    bool GetFSACacheEnabled() const { return m_Enabled; }
    std::string GetFSACacheFolder() const { return m_Folder; }
    void StartTransfer(CDownloadHandler& handler, DownloadRequest& request);
    // A peer's word that cached content now goes with another file key changes nothing: the key
    // a row was recorded with lets the sync engine serve that file to whoever shows it, and a
    // peer other than the writer, or one that never had the key issued, could otherwise open
    // any cached content to itself. Requesters whose key the row lacks are asked about at the
    // service instead.
    void UpdateFilekey(CDownloadHandler&, DownloadRequest&) {}
    bool IsReceiving(int64_t size, const std::string& md5);
    bool GetTransferInfo(const std::string& md5, const std::string& key, int64_t size, SContentInfo& info,
                         bool& keyMatches);
    // Empty for an md5 that is not 32 hexadecimal digits.
    std::string GetFilePath(const std::string& md5) const;
    // A completed cache file of exactly this content (md5 and size) that is on disk: the info
    // names it as finished content and fileKey is the key its row was recorded with.
    bool GetCachedFile(const std::string& md5, int64_t size, SContentInfo& info, std::string& fileKey);
    // Evicts until the size fits; false when it cannot.
    bool CheckCacheForPurge(int64_t size, CDownloadHandler& handler);
    void InitTransfer(CDownloadHandler& handler, DownloadRequest& request);
    void RemoveTransfer(CCacheTransfer* transfer);
    // A transfer's file is complete and its content checked: it becomes the cached file.
    void TransferCompleted(const DownloadRequest& request);
    void Halt();

    int64_t CurrentSize();
    size_t ActiveCount();

private:
    void CleanFolder();
    int64_t ReservedLocked() const;

    std::recursive_mutex m_Mutex;
    CLanSyncAPI* m_Link;  // null once halted; guarded by m_Mutex
    ICachedFileRecords* m_Records;
    const bool m_Enabled;
    const std::string m_Folder;
    const int64_t m_Limit;
    TFreeSpace m_FreeSpace;
    int64_t m_CurrentSize = 0;           // completed files; guarded by m_Mutex
    std::list<CCacheTransfer*> m_Active; // oldest first; guarded by m_Mutex
};

}  // namespace velko::fsa
