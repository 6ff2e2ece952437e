/*
 * Tracks downloads from request to result and looks after the files they leave in the project
 * folders' caches. A request is checked, registered in m_Requests under its transfer id and passed
 * to the core client; its result comes back by that id, is removed from the map and goes to the
 * scheduler as a file response. Commit and abort take the registration from the other end, by item
 * and rendition. The lookups ask the disk through the client, under names built from file id and
 * lut. The clean-up consults both m_Requests and the item database before it deletes, so
 * registrations must be current when it runs.
 */
#include "Agent/sync/engine/FileCache.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <set>

#include "Agent/sync/engine/UpdateEngine.h"
#include "Agent/sync/roots/ProjectFolderManager.h"
#include "Agent/sync/store/SyncItem.h"
#include "common/base/Logger.h"
#include "platform/clock/Clock.h"

namespace velko::sync {

namespace {

// Tests the half-open range [from, to). An empty range fails, which is what turns down names such
// as "-1" and "1-".
bool IsDecimal(const std::string& text, size_t from, size_t to) {
    // 20 digits hold every unsigned 64-bit number.
    if (to <= from || to - from > 20) return false;
    for (size_t i = from; i < to; ++i)
        if (text[i] < '0' || text[i] > '9') return false;
    return true;
}

// Only the wanted side may be the wildcard. Types are compared by address, so both sides must
// point to the shared type objects.
bool Matches(const SContentReqType* wanted, const SContentReqType* type) {
    return wanted == ALL_REQ_TYPES || wanted == type;
}

template <class T>
std::string Format(const char* format, T value) {
    // The longest 64-bit decimal is 20 characters with its sign, so 32 bytes hold any of the
    // numbers formatted here, with the terminator.
    char text[32];
    std::snprintf(text, sizeof text, format, value);
    return text;
}

}  // namespace

void CFileCache::SDownloadParams::InternalDump(CInternalDump& dump) const {
    dump.Dump("itemId", itemId);
    dump.Dump("size", size);
    dump.Dump("mtime", mtime);
    dump.Dump("filename", filename);
    dump.Dump("lut", lut);
    // Dumped by name, since the member itself is only a pointer.
    dump.Dump("reqType", ReqTypeName(reqType));
    dump.Dump("fspId", fspId);
}

CFileCache::CFileCache() : m_CleanupTimer(this, &CFileCache::OnCleanupTimer) {}

// The timer was given this object as its target, so it must not stay registered once the object is
// gone.
CFileCache::~CFileCache() { m_CleanupTimer.Unregister(); }

std::time_t CFileCache::WallClock() {
    // The platform clock counts from another epoch. The added constant moves it to 1970, which
    // makes it comparable with the times lstat returns; the cast drops fractions of a second.
    return static_cast<std::time_t>(platform::Clock().AbsoluteNow() + platform::kAbsoluteTimeIntervalSince1970);
}

// Joins the parts without checking them, so the methods here test IsValidCacheKey first. Id 17
// with lut 123 gives "17-123", and "17-123.pdf" for the PDF rendition; a null type or the wildcard
// adds no extension.
std::string CFileCache::GenerateFilename(const std::string& srvFileId, const SContentReqType* type,
                                         const std::string& lut) {
    std::string name = srvFileId + "-" + lut;
    if (type && type != ALL_REQ_TYPES && type->extension) name += std::string(".") + type->extension;
    return name;
}

// Digits alone also keep a name reversible: neither part can hold a dash or a dot, so the first
// dash ends the id and the first dot ends the lut.
bool CFileCache::IsValidCacheKey(const std::string& srvFileId, const std::string& lut) {
    return IsDecimal(srvFileId, 0, srvFileId.size()) && IsDecimal(lut, 0, lut.size());
}

// Undoes GenerateFilename. For "17-123.pdf" the dash is at 2 and the dot at 6, so the digits
// tested are 0 to 2 and 3 to 6. The extension runs from the first dot to the end of the name,
// which makes "1-2.pdf.jpg" fail as ".pdf.jpg". A new rendition extension must be added here too,
// or the clean-up will pass over its files.
bool CFileCache::IsCacheFileName(const std::string& name) {
    const size_t dash = name.find('-');
    if (dash == std::string::npos || !IsDecimal(name, 0, dash)) return false;
    size_t end = name.size();
    const size_t dot = name.find('.', dash);
    if (dot != std::string::npos) {
        const std::string extension = name.substr(dot);
        if (extension != ".pdf" && extension != ".jpg") return false;
        end = dot;
    }
    return IsDecimal(name, dash + 1, end);
}

// The folder of the project folder that holds the item: an external project's root records the
// folder above the project, but its project folder (and its downloads) is the project's own.
std::string CFileCache::ItemCacheFolder(CSyncItem* item) {
    CProjectFolderPtr folder = m_Engine->ProjectFolders().ProjectFolderForItem(item);
    return folder ? folder->FileCacheFolder() : std::string();
}

std::vector<std::string> CFileCache::CacheFolders() {
    std::vector<std::string> out;
    for (const auto& [rootId, folder] : m_Engine->ProjectFolders().Folders()) out.push_back(folder->FileCacheFolder());
    return out;
}

// Serves log text only, so a path that cannot be built becomes "ID 42" or the like rather than an
// exception that would end the caller's work.
std::string CFileCache::ItemPath(CSyncItem* item) {
    try {
        return m_Engine->PathCache().Path(item);
    } catch (const std::exception& e) {
        return "ID " + std::to_string(item->id());
    }
}

// Without an engine or a client the answer is kFailure, which callers treat like a file that is
// not in the cache.
os::EStatusCode CFileCache::DownloadFileInfo(CDirectoryEntry& entry, const std::string& path) {
    CTwoWaySyncCoreClient* client = m_Engine ? m_Engine->CoreClient() : nullptr;
    return client ? client->GetDownloadFileInfo(entry, path) : os::kFailure;
}

// --- transfers ---

CFileCache::Requests::iterator CFileCache::FindTransfer(int64_t itemId, const SContentReqType* type) {
    // The map is ordered by transfer id, so with the wildcard the lowest id of the item is found
    // first.
    return std::find_if(m_Requests.begin(), m_Requests.end(), [&](const Requests::value_type& entry) {
        return entry.second.itemId == itemId && Matches(type, entry.second.reqType);
    });
}

// Forgets up to two registrations: the one under this transfer id, then one for the same item and
// exact type under another id. It only forgets. The agent is not told, and a result that still
// arrives for such an id is dropped by OnRequestFinished.
bool CFileCache::CleanupTransfer(uint32_t transferId, int64_t itemId, const SContentReqType* type) {
    bool forgotten = false;
    if (m_Requests.erase(transferId) != 0) {
        VLOG(3, "Sync download transfer file ID " << transferId << " found - clean up");
        forgotten = true;
    }
    if (itemId != 0) {
        auto it = std::find_if(m_Requests.begin(), m_Requests.end(), [&](const Requests::value_type& entry) {
            return entry.second.itemId == itemId && entry.second.reqType == type;
        });
        if (it != m_Requests.end()) {
            VLOG(3, "Sync download transfer detached: file ID " << it->first);
            m_Requests.erase(it);
            forgotten = true;
        }
    }
    return forgotten;
}

// True means the transfer was registered, not that the download succeeded; its outcome comes later
// through OnRequestFinished. The checks come before the folder is created, so a refused request
// leaves no trace on disk.
bool CFileCache::RequestDownload(const std::string& cacheFolder, CSyncItem* item, const SContentReqType* type,
                                 SDownloadRequest& request) {
    if (!m_Engine) {
        VLOG(3, "Sync download request ignored, engine not initialized: " << request.m_TransferId);
        return false;
    }
    if (!IsValidCacheKey(item->srv_file_id(), item->srv_lut())) {
        VLOG(2, "Sync download request refused, no cache name for file ID [" << item->srv_file_id() << "] lut ["
                                                                             << item->srv_lut() << "]");
        return false;
    }
    os::CreateFolder(cacheFolder);
    const std::string name = GenerateFilename(item->srv_file_id(), type, item->srv_lut());
    // Must come before the new entry is made, as it would otherwise erase that entry by its own
    // transfer id.
    CleanupTransfer(request.m_TransferId, item->id(), type);
    SDownloadParams& params = m_Requests[request.m_TransferId];
    // The bare name is stored, without the folder, because the clean-up compares it with the names
    // it lists from the folder.
    params = SDownloadParams{item->id(), request.m_Size,          static_cast<long>(request.m_Mtime), request.m_MessageId,
                             name,       item->srv_lut(), type,   request.m_Fspid};
    request.m_DestinationPath = cacheFolder + "/" + name;
    if (m_Engine->CoreClient()) m_Engine->CoreClient()->RequestDownloadFile(request);
    return true;
}

// Here the registered filename is the caller's whole destination and the lut stays empty. The type
// is recorded as the original, so FindTransfer can return such a download for the item as well.
bool CFileCache::RequestDownload(int64_t itemId, const SDownloadRequest& request) {
    if (!m_Engine) {
        VLOG(3, "Sync download request ignored, engine not initialized: " << request.m_TransferId);
        return false;
    }
    // Item id 0 skips the search by item, so other transfers of the same item stay registered.
    CleanupTransfer(request.m_TransferId, 0, nullptr);
    m_Requests[request.m_TransferId] =
        SDownloadParams{itemId, request.m_Size, static_cast<long>(request.m_Mtime), request.m_MessageId,
                        request.m_DestinationPath, std::string(), REQ_TYPE_ORIGINAL, request.m_Fspid};
    if (m_Engine->CoreClient()) m_Engine->CoreClient()->RequestDownloadFile(request);
    return true;
}

// Ends a transfer by hand, without a response to the scheduler. False means that nothing was
// registered under exactly this type.
bool CFileCache::CommitDownload(int64_t itemId, const SContentReqType* type) {
    if (type == ALL_REQ_TYPES) return false;  // the exact type only
    auto it = FindTransfer(itemId, type);
    if (it == m_Requests.end()) return false;
    // Both ids are copied first, since erasing the entry invalidates the iterator.
    const uint32_t transferId = it->first;
    const uint32_t messageId = it->second.messageId;
    m_Requests.erase(it);
    if (CTwoWaySyncCoreClient* client = m_Engine ? m_Engine->CoreClient() : nullptr) {
        // The message with the download's message id goes out before the transfer is released; the
        // tests rely on this order.
        client->SendClientMessage(32, messageId, nullptr, 0, 0);
        client->AbortDownload(transferId);
    }
    return true;
}

// Aborts one transfer per call, even with the wildcard: with 3 and 4 registered for an item, only
// 3 is answered. When forget is false the entry stays, so a later result still reaches the
// scheduler and a second abort answers "ABORTED" again.
void CFileCache::AbortRequest(int64_t itemId, const SContentReqType* type, bool forget) {
    auto it = FindTransfer(itemId, type);
    if (it == m_Requests.end()) return;
    const uint32_t transferId = it->first;
    const uint32_t messageId = it->second.messageId;
    if (forget) m_Requests.erase(it);
    if (!m_Engine) return;
    m_Engine->SendError(messageId, "ABORTED", 0);
    if (m_Engine->CoreClient()) m_Engine->CoreClient()->AbortDownload(transferId);
}

void CFileCache::AbortRequests() {
    Requests requests;
    // The map is emptied before anyone is called, so a call that comes back and changes m_Requests
    // cannot disturb the loop.
    requests.swap(m_Requests);
    if (!m_Engine) return;
    for (auto& [transferId, params] : requests) {
        m_Engine->SendError(params.messageId, "ABORTED", 0);
        if (m_Engine->CoreClient()) m_Engine->CoreClient()->AbortDownload(transferId);
    }
}

void CFileCache::OnRequestFinished(int64_t transferId, os::EStatusCode status, const std::string& signature,
                                   const std::string& errorText, const std::string& entropy) {
    // Keys are 32 bits wide but the id arrives as 64. Without the range check 4294967297 would be
    // cut to 1 and finish transfer 1 by mistake.
    auto it = transferId < 0 || transferId > int64_t(UINT32_MAX) ? m_Requests.end()
                                                                 : m_Requests.find(static_cast<uint32_t>(transferId));
    if (it == m_Requests.end()) {
        VLOG(4, "Sync download request not found: fileid " << transferId);
        return;
    }
    // A copy, because the entry is erased before its values are used for the last time.
    const SDownloadParams params = it->second;
    CCommand::TParameterMap result;
    result["lut"] = params.lut;
    result["size"] = Format("%lld", static_cast<long long>(params.size));
    result["mtime"] = Format("%ld", params.mtime);
    result["msgid"] = Format("%u", params.messageId);
    result["fspid"] = Format("%lld", static_cast<long long>(params.fspId));
    // Left out for the original, so a response without "reqType" is about the file itself. The
    // texts below are likewise present only when not empty.
    if (params.reqType != REQ_TYPE_ORIGINAL) result["reqType"] = ReqTypeName(params.reqType);
    if (!signature.empty()) result["signature"] = signature;
    if (!errorText.empty()) result["errortext"] = errorText;
    if (!entropy.empty()) result["entropy"] = entropy;
    // Erased before the scheduler runs, so that it no longer sees this download as in transfer and
    // anything it registers for the item is kept.
    m_Requests.erase(it);
    if (m_Engine) m_Engine->UpdateScheduler().ProcessFileResponse(params.itemId, DOWNLOAD_RESPONSE, status, result);
}

bool CFileCache::InTransfer(CSyncItem* item, const SContentReqType* type) const {
    return std::any_of(m_Requests.begin(), m_Requests.end(), [&](const Requests::value_type& entry) {
        return entry.second.itemId == item->id() && Matches(type, entry.second.reqType);
    });
}

bool CFileCache::InTransfer(CSyncItem* item, const SContentReqType* type, const std::string& filename) const {
    const bool found = std::any_of(m_Requests.begin(), m_Requests.end(), [&](const Requests::value_type& entry) {
        return entry.second.itemId == item->id() && Matches(type, entry.second.reqType) &&
               entry.second.filename == filename;
    });
    if (found) VLOG(3, item->Dump() << ": transfer in progress");
    return found;
}

// Looks at the name alone, whatever the item, because the clean-up has only a file name to go by.
bool CFileCache::IsTransferInProgress(const std::string& filename) const {
    return std::any_of(m_Requests.begin(), m_Requests.end(),
                       [&](const Requests::value_type& entry) { return entry.second.filename == filename; });
}

// Matches the exact type, with no wildcard, and uses 0 for "no such transfer".
uint32_t CFileCache::GetTransferFileId(int64_t itemId, const std::string& filename,
                                       const SContentReqType* type) const {
    for (auto& [transferId, params] : m_Requests)
        if (params.itemId == itemId && params.filename == filename && params.reqType == type) return transferId;
    return 0;
}

// --- cached files ---

long long CFileCache::GetPartialInfo(const std::string& srvFileId, const SContentReqType* type, long long,
                                     const std::string& lut) {
    if (!m_Engine) return 0;
    if (!IsValidCacheKey(srvFileId, lut)) {
        // Ids from a service request: only what the service sends (decimal numbers) may name a
        // file; anything else could reach outside the cache folder.
        VLOG(2, "Sync file ID [" << srvFileId << "] lut [" << lut << "]: not a cache name - offset 0");
        return 0;
    }
    CSyncItemPtr item;
    try {
        item = m_Engine->ItemsDb().FindItemWithFileId(srvFileId, "");
    } catch (const std::exception&) {
        VLOG(3, "Exception CFileCache::GetPartialInfo - FindItemWithFileId");
        // A failed lookup is handled like an unknown id: the search goes on through all the cache
        // folders.
        item = nullptr;
    }
    const std::string name = GenerateFilename(srvFileId, type, lut);
    CDirectoryEntry entry;
    if (item) {
        try {
            // With a known item only its own project folder is searched.
            const std::string path = ItemCacheFolder(item.Get()) + "/" + name;
            const std::string itemPath = ItemPath(item.Get());
            if (DownloadFileInfo(entry, path) == os::kSuccess) {
                VLOG(3, "Sync file " << itemPath << ": found in cache (" << path << ") - offset " << entry.m_Size);
                return entry.m_Size;
            }
            // Reached only when the cache has no such file. An item in sync with lut 6 gives -1
            // when asked for 6, but 0 when asked for 8, as the placed file is then another
            // version. ServerDirty also gives 0, since the item still waits for its content.
            if (item->status() != ServerDirty && item->has_name() && item->has_srv_lut() && item->srv_lut() == lut) {
                VLOG(3, "Sync file " << itemPath << ": already placed");
                return -1;
            }
            VLOG(3, "Sync file " << itemPath << ": is not in cache (" << path << ") - offset 0");
            return 0;
        } catch (const std::exception&) {
            VLOG(3, "Exception CFileCache::GetPartialInfo - clause 1");
            return 0;
        }
    }
    // With no item to tell the folder, the first one holding the name wins: a 3-byte "40-1.pdf"
    // gives offset 3. An exception ends the search with 0, a download from the start.
    try {
        for (const std::string& folder : CacheFolders()) {
            const std::string path = folder + "/" + name;
            if (DownloadFileInfo(entry, path) == os::kSuccess) {
                VLOG(3, "Sync file ID " << srvFileId << ": found in cache (" << path << ") - offset " << entry.m_Size);
                return entry.m_Size;
            }
        }
        VLOG(3, "Sync file ID " << srvFileId << ": is not in cache - offset 0");
    } catch (const std::exception&) {
        VLOG(3, "Exception CFileCache::GetPartialInfo - clause 2");
    }
    return 0;
}

std::string CFileCache::GetCachePath(CSyncItem* item, const SContentReqType* type) {
    if (!IsValidCacheKey(item->srv_file_id(), item->srv_lut())) return std::string();
    return ItemCacheFolder(item) + "/" + GenerateFilename(item->srv_file_id(), type, item->srv_lut());
}

bool CFileCache::GetFileInfo(CSyncItem* item, const SContentReqType* type, CDirectoryEntry& entry) {
    // An item that has no lut yet has no version to look for.
    if (!item->has_srv_lut()) return false;
    const std::string path = GetCachePath(item, type);
    return !path.empty() && DownloadFileInfo(entry, path) == os::kSuccess;
}

// The lut comes from the caller, not from the item, so a version other than the item's recorded
// one can be asked for. Size and modification time must both agree, which is how a partial file is
// told from a complete one.
bool CFileCache::Exists(CSyncItem* item, const SContentReqType* type, long long size, long mtime,
                        const std::string& lut) {
    if (!IsValidCacheKey(item->srv_file_id(), lut)) {
        VLOG(4, item->Dump() << ": not found in cache (no cache name)");
        return false;
    }
    const std::string path = ItemCacheFolder(item) + "/" + GenerateFilename(item->srv_file_id(), type, lut);
    CDirectoryEntry entry;
    const os::EStatusCode status = DownloadFileInfo(entry, path);
    if (status != os::kSuccess) {
        VLOG(4, item->Dump() << ":" << os::EnumString(status) << ": not found in cache (" << path << ")");
        return false;
    }
    if (entry.m_Size == size && entry.m_ModificationTime == mtime) {
        VLOG(4, item->Dump() << ": found in cache (" << path << ")");
        return true;
    }
    VLOG(4, item->Dump() << ": found in cache with different size/mtime: expected (" << size << "/" << mtime
                         << ") actuall (" << entry.m_Size << "/" << entry.m_ModificationTime << ")");
    return false;
}

// --- clean-up ---

void CFileCache::CleanUp() {
    // Deletes cached files nobody waits for at once and waiting ones after a week, at most one
    // pass per kCleanupSpacing. An early call is put off, not dropped.
    if (!m_Engine) return;
    const std::time_t now = WallClock();
    if (now < m_NextCleanup) {
        // After a pass that ended at 1000 the next is due at 1900, so a call at 1300 sets the
        // timer to 600 s.
        const double delay = static_cast<double>(m_NextCleanup - now);
        VLOG(4, "Delay file cache cleanup " << delay << " s");
        m_CleanupTimer.RegisterAsTimer(delay, 0);
        return;
    }
    VLOG(4, "Sync file cache cleanup...");
    // This pass does the work of any clean-up put off earlier.
    m_CleanupTimer.Unregister();
    const CUpdateScheduler& scheduler = m_Engine->UpdateScheduler();
    for (const std::string& folder : CacheFolders()) {
        std::set<std::string> names;
        os::ListFolderEntries(names, folder, nullptr);
        for (const std::string& name : names) {
            // The agent may still be writing this file, and its item's status says nothing about
            // that.
            if (IsTransferInProgress(name)) continue;
            // Only the cache's own names: the project list, the watcher's test file and
            // temporary files share the folder.
            if (!IsCacheFileName(name)) continue;
            // The form check above guarantees a dash with digits before it, so "18-1.pdf" yields
            // "18".
            const std::string srvFileId = name.substr(0, name.find('-'));
            const std::string path = folder + "/" + name;
            CSyncItemPtr item = m_Engine->ItemsDb().FindItemWithFileId(srvFileId, "");
            // Only ServerDirty and PendingUpdate items still wait for their cached file. For
            // others, or with no item at all, age and connection do not matter.
            if (!item || (item->status() != ServerDirty && item->status() != PendingUpdate)) {
                VLOG(3, "Sync file cache: delete obsolete file " << path);
                ::unlink(path.c_str());
                continue;
            }
            // The age limit applies only while connected with sync enabled, so a waiting file
            // eight days old survives a pass made offline.
            if (!scheduler.m_Connected || !scheduler.m_SyncEnabled) continue;
            // A download carries the service's modification time, often years back: how long it
            // has waited here counts from when it was written, its last inode change.
            struct stat st {};
            // Reads the entry itself, not the target of a link. If it fails, the file is left for
            // a later pass.
            if (::lstat(path.c_str(), &st) != 0) continue;
            const std::time_t cachedAt = std::max<std::time_t>(st.st_mtime, st.st_ctime);
            // 604800 s are seven days, and a file of exactly that age is still kept.
            if (cachedAt + kKeepWaitingFiles < now) {
                ::unlink(path.c_str());
                VLOG(3, "Sync file cache: delete old cached file " << path);
            }
        }
    }
    // The clock is read again, so the spacing counts from the end of the pass. If an exception
    // ends the pass earlier, the old time stays and the next call may start at once.
    m_NextCleanup = WallClock() + kCleanupSpacing;
}

void CFileCache::OnCleanupTimer(CTimer*) {
    // Clears the due time so that CleanUp runs now. Otherwise a timer firing a little early, or a
    // wall clock set back, would only put it off again.
    m_NextCleanup = 0;
    m_CleanupTimer.Unregister();
    VELKO_SYNC_GUARD(m_Engine, "FileCache", 0, false, CleanUp())
}

void CFileCache::OnNotifyEngineStarted() {
    // Dropped without "ABORTED" replies or calls to the agent, unlike on stop. m_NextCleanup is
    // kept, so the spacing also holds across a restart.
    m_Requests.clear();
    m_CleanupTimer.Unregister();
}

void CFileCache::OnNotifyEngineStopped() {
    // The replies go through m_Engine, so it must still be set here; without it the registrations
    // are only dropped.
    AbortRequests();
    m_CleanupTimer.Unregister();
}

void CFileCache::InternalDump(CInternalDump& dump) const { dump.Dump("m_Requests", m_Requests); }

}  // namespace velko::sync
