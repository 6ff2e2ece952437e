/*
 * Accepts files that peers push into a local folder, named by md5, and looks them up again for
 * serving. A push passes through StartTransfer, which checks it and has CheckCacheForPurge make
 * room, then InitTransfer, which picks a file name and opens a sink; its chunks flow through
 * CCacheTransfer::WriteChunk until the sink reports completion and TransferCompleted records the
 * row. Two figures are kept under the mutex: the bytes of completed files, and the list of running
 * pushes, whose full sizes count as reserved. A transfer is on that list from just before it is
 * handed to the download handler until RemoveTransfer takes it off.
 */
#include "Agent/lan/transfer/CacheManager.h"

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <set>
#include <system_error>

#include "Agent/lan/Frame.h"
#include "common/base/Logger.h"
#include "common/config/ConfigurationFolders.h"

namespace velko::fsa {

std::string LanCacheFolder(int64_t rcid) {
    return config::XdgCacheHome() + "/com.brimo.zmr/" + std::to_string(rcid) + "/" + FSA_CACHE_FOLDER_NAME;
}

// Checks the whole text before changing a character, so a refused md5 is left as it was. The casts
// to unsigned char are needed because the ctype functions are undefined for negative values other
// than EOF.
bool NormalizeMd5(std::string& md5) {
    if (md5.size() != 32) return false;
    for (char c : md5)
        if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
    for (char& c : md5) c = char(std::tolower(static_cast<unsigned char>(c)));
    return true;
}

// --- CCacheTransfer --------------------------------------------------------------------------------

CCacheTransfer::CCacheTransfer(CCacheManager& manager, CDownloadHandler& handler, const DownloadRequest& request,
                               IFileTransferHandler* sink)
    : m_Manager(manager), m_Handler(handler), m_Request(request), m_Sink(sink) {}

CCacheTransfer::~CCacheTransfer() {
    if (m_Sink) m_Sink->Abort(ERR_TRANSFER_ABORTED);
}

int64_t CCacheTransfer::Offset() { return m_Sink ? int64_t(m_Sink->BytesCopied()) : 0; }

// Result 0 keeps the sink; with any other result the sink is finished and must not be touched
// again, so the pointer is dropped before anything else runs. Result 2 means the file is complete
// and turns it into the cached file. The transfer stays listed as running until TransferFinished.
int CCacheTransfer::WriteChunk(uint32_t, const void* data, uint32_t size) {
    if (!m_Sink) return 1;
    const int result = m_Sink->DepositChunk(data, size);
    if (result != 0) m_Sink = nullptr;
    if (result == 2) m_Manager.TransferCompleted(m_Request);
    return result;
}

void CCacheTransfer::AbortTransfer(const std::string& reason) {
    if (m_Sink) {
        IFileTransferHandler* sink = m_Sink;
        // Cleared before the call so that the destructor cannot abort the same sink a second time.
        // SendError comes last because it may end this transfer.
        m_Sink = nullptr;
        sink->Abort(reason);
    }
    m_Handler.SendError(m_Request.transferId, reason);
}

// The handler destroys the transfer right after this; a sink still held is let go by the
// destructor, so an unfinished file never stays with the transfer service.
void CCacheTransfer::TransferFinished() { m_Manager.RemoveTransfer(this); }

// --- CCacheManager ---------------------------------------------------------------------------------

int64_t CCacheManager::DiskFreeSpace(const std::string& folder) {
    struct statvfs fs {};
    if (::statvfs(folder.c_str(), &fs) != 0) return -1;
    // f_bavail counts the blocks open to unprivileged users, in units of f_frsize: 1000 blocks of
    // 4096 bytes give 4096000.
    return int64_t(fs.f_bavail) * int64_t(fs.f_frsize);
}

CCacheManager::CCacheManager(CLanSyncAPI* link, ICachedFileRecords* records, bool enabled, std::string folder,
                             int64_t limit, TFreeSpace freeSpace)
    : m_Link(link),
      m_Records(records),
      m_Enabled(enabled),
      m_Folder(std::move(folder)),
      m_Limit(limit),
      m_FreeSpace(std::move(freeSpace)) {
    // A disabled cache neither creates nor empties its folder, and its rows stay as they are.
    if (m_Enabled) CleanFolder();
}

CCacheManager::~CCacheManager() {
    Halt();
    std::lock_guard lock(m_Mutex);
    m_Active.clear();
}

// Works in two passes whose order matters: the rows with a file are collected first, then
// everything in the folder not named by one of them is deleted. An unusable folder returns before
// the first pass, so the rows are not thrown away.
void CCacheManager::CleanFolder() {
    std::error_code error;
    std::filesystem::create_directories(m_Folder, error);
    if (error || ::chmod(m_Folder.c_str(), 0700) != 0) {
        VLOG(1, "FSA cache folder unusable: " << m_Folder << " " << error.message());
        return;
    }
    std::set<std::string> rows;
    for (const SCachedFileRow& row : m_Records->List()) {
        std::string md5 = row.md5;
        std::error_code missing;
        // Rows are written with lower-case digits, so one that changes when normalized cannot name
        // a cache file and is dropped like one whose file is gone.
        if (!NormalizeMd5(md5) || md5 != row.md5 || !std::filesystem::is_regular_file(m_Folder + "/" + md5, missing)) {
            VLOG(3, "FSA cache row without file removed: " << row.md5);
            m_Records->Remove(row.md5);
            continue;
        }
        rows.insert(md5);
        m_CurrentSize += row.size;
    }
    for (std::filesystem::directory_iterator it(m_Folder, error), end; !error && it != end; it.increment(error)) {
        const std::string name = it->path().filename().string();
        if (rows.count(name)) continue;
        VLOG(3, "FSA cache file without row deleted: " << name);
        std::error_code ignored;
        std::filesystem::remove_all(it->path(), ignored);
    }
}

std::string CCacheManager::GetFilePath(const std::string& md5) const {
    std::string name = md5;
    if (!NormalizeMd5(name)) return {};
    return m_Folder + "/" + name;
}

bool CCacheManager::GetCachedFile(const std::string& md5, int64_t size, SContentInfo& info, std::string& fileKey) {
    const std::string path = GetFilePath(md5);
    if (path.empty() || !m_Enabled) return false;
    std::lock_guard lock(m_Mutex);
    for (const SCachedFileRow& row : m_Records->List()) {
        // Rows hold lower-case digits and md5 is compared as passed, so the caller has to give it
        // in lower case. The size must agree with both the row and the file on disk; info and
        // fileKey are written only on success.
        if (row.md5 != md5 || row.size != size) continue;
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || int64_t(st.st_size) != size) return false;
        info = SContentInfo{};
        info.secondPath = path;
        info.size = size;
        fileKey = row.fileKey;
        return true;
    }
    return false;
}

// Counts the full size of each running push, not just the bytes still to come, and counts pushes
// of the same content separately. The caller holds the lock.
int64_t CCacheManager::ReservedLocked() const {
    int64_t reserved = 0;
    for (const CCacheTransfer* transfer : m_Active) reserved += transfer->Request().size;
    return reserved;
}

int64_t CCacheManager::CurrentSize() {
    std::lock_guard lock(m_Mutex);
    return m_CurrentSize;
}

size_t CCacheManager::ActiveCount() {
    std::lock_guard lock(m_Mutex);
    return m_Active.size();
}

void CCacheManager::StartTransfer(CDownloadHandler& handler, DownloadRequest& request) {
    // The md5 names a file: a peer's text must be nothing but the content's hexadecimal digits.
    if (!NormalizeMd5(request.md5)) {
        VLOG(1, "FSA cache push refused, invalid md5");
        handler.SendError(request.transferId, ERR_INVALID_REQUEST);
        return;
    }
    if (!m_Enabled || request.size < kMinimumSize) {
        handler.SendError(request.transferId, ERR_NOT_NEEDED);
        return;
    }
    // Held through the row check, the purge and InitTransfer, so two pushes cannot both be granted
    // the same free space. The callees lock again, which the recursive mutex allows.
    std::lock_guard lock(m_Mutex);
    // The content is here already; writing it again would rewrite a file peers may be reading.
    if (m_Records->Has(request.md5)) {
        handler.SendError(request.transferId, ERR_NOT_NEEDED);
        return;
    }
    handler.NotifyFSAMessage("Receiving: md5(" + request.md5 + ") size(" + std::to_string(request.size) + ") " +
                             request.projectPath);
    // Must run before InitTransfer lists the push; afterwards its size would be counted twice,
    // once as reserved and once as requested.
    if (!CheckCacheForPurge(request.size, handler)) {
        handler.SendError(request.transferId, ERR_NOT_NEEDED);
        return;
    }
    request.cache = true;
    request.cacheFilePath = GetFilePath(request.md5);
    InitTransfer(handler, request);
}

bool CCacheManager::CheckCacheForPurge(int64_t size, CDownloadHandler& handler) {
    std::lock_guard lock(m_Mutex);
    // Refused before evicting: a push larger than the whole limit would otherwise empty the cache
    // and still not fit.
    if (size < 0 || size > m_Limit) return false;
    auto fits = [&] {
        const int64_t needed = m_CurrentSize + ReservedLocked() + size;
        if (needed > m_Limit) return false;
        const int64_t free = m_FreeSpace ? m_FreeSpace(m_Folder) : -1;
        // An unknown free space (-1) skips the disk check. Bytes that running pushes have already
        // written are missing from free and still part of the reservation, so the check leans
        // towards refusing.
        return free < 0 || free - (ReservedLocked() + size) >= kMinimumFree;
    };
    if (fits()) return true;
    handler.NotifyFSAMessage("Purge cache:   current size(" + std::to_string(m_CurrentSize) + ") requested space(" +
                             std::to_string(size) + ") ");
    // With a limit of 256000, 204800 cached and 102400 requested, 307200 is too much; evicting one
    // row of 102400 brings it to 204800 and the loop stops. Running pushes cannot be evicted, so
    // the rows may run out first, hence the final check after the loop.
    for (const SCachedFileRow& row : m_Records->List()) {
        if (fits()) break;
        std::string md5 = row.md5;
        if (!NormalizeMd5(md5) || md5 != row.md5) {
            m_Records->Remove(row.md5);
            continue;
        }
        std::error_code ignored;
        std::filesystem::remove(m_Folder + "/" + md5, ignored);
        m_Records->Remove(md5);
        m_CurrentSize = std::max<int64_t>(0, m_CurrentSize - row.size);
        VLOG(3, "FSA cache evicted: " << md5 << " size(" << row.size << ")");
    }
    return fits();
}

void CCacheManager::InitTransfer(CDownloadHandler& handler, DownloadRequest& request) {
    std::lock_guard lock(m_Mutex);
    int same = 0;
    std::set<std::string> taken;
    for (const CCacheTransfer* transfer : m_Active) {
        const DownloadRequest& running = transfer->Request();
        if (running.md5 != request.md5) continue;
        // The third running push of this md5 brings the count to 3 and refuses the new one. Past
        // this loop at most two are running, so one of the plain name, "-1" and "-2" is free.
        if (++same >= kMaxSameMd5) {
            VLOG(3, "FSA there are already " << kMaxSameMd5 << " transfers for same MD5");
            handler.SendError(request.transferId, ERR_NOT_NEEDED);
            return;
        }
        if (running.cacheFilePath.rfind(request.cacheFilePath, 0) == 0) taken.insert(running.cacheFilePath);
    }
    if (taken.count(request.cacheFilePath)) {
        for (int n = 1; n <= 3; ++n) {
            const std::string candidate = request.cacheFilePath + "-" + std::to_string(n);
            if (taken.count(candidate)) continue;
            request.cacheFilePath = candidate;
            VLOG(3, "FSA cache transfer file resolved: " << candidate);
            break;
        }
    }
    IFileTransferHandler* sink = m_Link ? m_Link->InitLanDownload(request) : nullptr;
    if (!sink) {
        handler.SendError(request.transferId, ERR_WRITE_FAILED);
        return;
    }
    auto transfer = std::make_unique<CCacheTransfer>(*this, handler, request, sink);
    CCacheTransfer* raw = transfer.get();
    // Listed before the handler takes it over: a failed start destroys the transfer, and
    // RemoveTransfer must find the pointer here, or it would be added after its object is gone.
    m_Active.push_back(raw);
    // On failure the handler has answered the peer and finished (and destroyed) the transfer.
    handler.StartPendingTransfer(request.transferId, std::move(transfer));
}

void CCacheManager::TransferCompleted(const DownloadRequest& request) {
    std::lock_guard lock(m_Mutex);
    const std::string target = GetFilePath(request.md5);
    if (target.empty()) return;
    std::error_code error;
    if (request.cacheFilePath != target) std::filesystem::rename(request.cacheFilePath, target, error);
    if (error) {
        VLOG(1, "FSA cache file not kept: " << request.cacheFilePath << " " << error.message());
        std::filesystem::remove(request.cacheFilePath, error);
        return;
    }
    // Side-by-side pushes of one content can each complete, but they end up under one name, so the
    // size is added only for the first. Has must be asked before Record adds the row.
    if (!m_Records->Has(request.md5)) m_CurrentSize += request.size;
    m_Records->Record({request.md5, request.size, request.fileKey});
    VLOG(3, "FSA cache file recorded: " << request.md5 << " size(" << request.size << ")");
}

bool CCacheManager::IsReceiving(int64_t size, const std::string& md5) {
    std::lock_guard lock(m_Mutex);
    return std::any_of(m_Active.begin(), m_Active.end(), [&](const CCacheTransfer* t) {
        return t->Request().size == size && t->Request().md5 == md5;
    });
}

bool CCacheManager::GetTransferInfo(const std::string& md5, const std::string& key, int64_t size, SContentInfo& info,
                                    bool& keyMatches) {
    std::lock_guard lock(m_Mutex);
    keyMatches = false;
    const CCacheTransfer* found = nullptr;
    // A push with the caller's key wins and ends the search. Without one, the last match in the
    // list, the newest, is reported with keyMatches false.
    for (const CCacheTransfer* transfer : m_Active) {
        const DownloadRequest& r = transfer->Request();
        if (r.size != size || r.md5 != md5) continue;
        found = transfer;
        if (r.fileKey == key) {
            keyMatches = true;
            break;
        }
    }
    if (!found) return false;
    info.contentId = found->Request().transferId;
    info.firstPath = found->Request().cacheFilePath;
    info.secondPath = found->Request().cacheFilePath;
    info.size = found->Request().size;
    return true;
}

void CCacheManager::RemoveTransfer(CCacheTransfer* transfer) {
    std::lock_guard lock(m_Mutex);
    m_Active.remove(transfer);
}

void CCacheManager::Halt() {
    std::lock_guard lock(m_Mutex);
    // Stops new pushes only: InitTransfer then gets no sink and answers with a write error, while
    // running transfers keep the sinks they hold.
    m_Link = nullptr;
}

}  // namespace velko::fsa
