/*
 * Turns the sync engine's cache, push, copy and download requests into jobs for the content store,
 * the transfer service and LAN peers, and brings their outcomes back as status codes and string
 * maps. Each job's completion captures the shared state and the request's id, not the
 * CContentTransfers object, so it can run after that object is gone. The shared state holds the
 * results and store pointers under a mutex. Detach clears them, and a completion that comes later
 * finds no results and drops its outcome. Requests copy the pointers under the mutex and release
 * it before they start a job.
 */
#include "Agent/sync/host/ContentTransfers.h"

#include <cerrno>
#include <utility>

#include "Agent/shell/services/Session.h"
#include "Agent/shell/transport/ContentProviders.h"
#include "Agent/shell/transport/MessageTypes.h"
#include "Agent/store/StoreModule.h"
#include "Agent/sync/common/TwoWaySyncCoreCommon.h"
#include "Agent/sync/engine/RequestTexts.h"
#include "Agent/sync/engine/TwoWaySyncCore.h"
#include "common/base/Logger.h"
#include "common/config/ConfigurationNotifications.h"
#include "common/contract/AgentEvents.h"
#include "common/data/Json.h"
#include "common/data/Loggable.h"
#include "common/os/FileSystem.h"
#include "common/system/SystemInfo.h"
#include "common/text/LogText.h"

namespace velko::sync {

namespace events = contract::events;
namespace {

std::string Number(long long value) { return std::to_string(value); }
std::string Unsigned(unsigned long long value) { return std::to_string(value); }

// Passes the parameters on as text, which is why callers convert numbers first with Number or
// Unsigned.
void Event(const char* name, std::vector<std::pair<std::string, std::string>> parameters) {
    NotificationManager().NotifyAgentEvent(name, parameters);
}

// fsaName: the LAN peer delivering the file, empty when the service does.
void DownloadStartEvent(const SDownloadRequest& request, uint64_t startOffset, const std::string& fsaName) {
    // A negative size is reported as 0: cast straight to uint64_t, -1 would become
    // 18446744073709551615.
    Event(events::kSyncDwFileStart, {{events::kFileId, Unsigned(request.m_TransferId)},
                                     {events::kFilename, request.m_DestinationPath},
                                     {events::kStartOffset, Unsigned(startOffset)},
                                     {events::kSize, Unsigned(uint64_t(request.m_Size < 0 ? 0 : request.m_Size))},
                                     {events::kFsaName, fsaName},
                                     {events::kChangedby, request.m_ChangedBy}});
}

}  // namespace

// --- Adapters ------------------------------------------------------------------------------------

void CCoreTransferResults::OnUploadRequestFinished(int64_t requestId, os::EStatusCode status,
                                                   const StringMap& result) {
    // Completions call this adapter with the shared mutex held. What the core does here must
    // therefore not call straight back into a CContentTransfers method that locks it, because
    // std::mutex cannot be locked twice by one thread.
    m_Core.OnUploadRequestFinished(requestId, status, result);
}
void CCoreTransferResults::OnUploadRequestAborted(int64_t requestId) { m_Core.OnUploadRequestAborted(requestId); }
void CCoreTransferResults::OnCopyRequestFinished(int64_t requestId, os::EStatusCode status, const StringMap& result) {
    m_Core.OnCopyRequestFinished(requestId, status, result);
}
void CCoreTransferResults::OnDownloadRequestFinished(int64_t transferId, os::EStatusCode status,
                                                     const std::string& signature, const std::string& first,
                                                     const std::string& second) {
    m_Core.OnDownloadRequestFinished(transferId, status, signature, first, second);
}
// The caller gets a raw pointer and has to see to its ownership: the download path holds it in a
// unique_ptr until a transfer accepts it.
CEntropyCalculatorInterface* CCoreTransferResults::CreateEntropyCalculator(int64_t size, const std::string& path) {
    return m_Core.CreateEntropyCalculator(size, path);
}

void CStoreModuleContent::ProcessCacheRequest(const velko::SCacheRequest& request) {
    m_Store.ProcessCacheRequest(request);
}

void CStoreModuleContent::WarmCacheCopy(const velko::SCacheRequest& request) { m_Store.WarmCacheCopy(request); }
void CStoreModuleContent::PushCachedFile(const velko::SPushRequest& request) { m_Store.PushCachedFile(request); }
void CStoreModuleContent::ProcessSignatureRequest(const velko::SSignatureRequest& request) {
    m_Store.ProcessSignatureRequest(request);
}
void CStoreModuleContent::ProcessCopyRequest(const velko::SCopyRequest& request) {
    m_Store.ProcessCopyRequest(request);
}
void CStoreModuleContent::AbortCopy(int64_t requestId) { m_Store.AbortCopy(requestId); }
void CStoreModuleContent::AbortByFilename(const std::string& filename) { m_Store.AbortByFilename(filename); }
void CStoreModuleContent::DropStaleSyncCopies() { m_Store.DropStaleSyncCopies(); }

// --- Readers ---------------------------------------------------------------------------------------

StringMap ReadPushAnswer(const std::string& text) {
    // Tries three forms in turn: a JSON object, the pairs that ParseResponse reads, and last a
    // plain "error;message" text. The first form that parses completely wins.
    StringMap result;
    {
        rapidjson::Document document;
        if (json::ParseObject(document, text) && json::JsonToParams(result, document)) return result;
        // JsonToParams may have stored some members before it failed; they must not mix with what
        // the next reader finds.
        result.clear();
    }
    // A text that fails half-way must not leave the pairs read before the failure.
    if (ParseResponse(result, text)) return result;
    result.clear();
    // The search starts at the second character, so an error code is never empty: ";x" has no
    // separator by this rule, and ";a;b" splits into ";a" and "b".
    const size_t semicolon = text.empty() ? std::string::npos : text.find(';', 1);
    if (semicolon == std::string::npos) {
        // Indexing alone creates the keys with empty values, so a reader finds both of them even
        // when the text could not be split.
        result["error"];
        result["error-message"];
    } else {
        // Only the first separator counts. "BUSY;wait;retry" gives the error "BUSY" and the
        // message "wait;retry".
        result["error"] = text.substr(0, semicolon);
        result["error-message"] = text.substr(semicolon + 1);
    }
    return result;
}

// Fills offer.path and leaves offer.content at its defaults, the reverse of a download's offer: a
// pushed file is already complete in the cache, so one path is enough.
SLanCacheOffer CacheOfferOfPush(const SPushRequest& request) {
    SLanCacheOffer offer;
    offer.path = request.m_CachePath;
    offer.projectId = request.m_LocalPath;  // the push request's fourth field carries the project id
    offer.parentId = request.m_ServerParentId;
    offer.serverId = request.m_ServerFileId;
    offer.md5 = request.m_Md5;
    offer.projectPath = request.m_ProjectPath;
    return offer;
}

SLanCacheOffer CacheOfferOfDownload(const SDownloadRequest& request) {
    SLanCacheOffer offer;
    // While the download runs its file is read as it grows; once it is placed, the placed file.
    offer.content.contentId = request.m_TransferId;
    offer.content.firstPath = request.m_DestinationPath;
    // Without a local path the destination is also the final place, so both paths are the same.
    offer.content.secondPath = request.m_LocalPath.empty() ? request.m_DestinationPath : request.m_LocalPath;
    offer.content.size = request.m_Size;
    offer.content.modificationTime = request.m_Mtime;
    offer.projectId = request.m_ProjectId;
    offer.parentId = request.m_ParentId;
    offer.serverId = request.m_FileId;
    offer.md5 = request.m_Md5;
    offer.fileKey = request.m_FileKey;
    offer.projectPath = request.m_ProjectPath;
    return offer;
}

// Keeps an abort apart from a failure; every result other than success and abort becomes kFailure.
os::EStatusCode DownloadStatus(CTransferService::EResult result) {
    if (result == CTransferService::TRANSFER_OK) return os::kSuccess;
    if (result == CTransferService::TRANSFER_ABORTED) return os::kOperationInterrupted;
    return os::kFailure;
}

// --- Requests --------------------------------------------------------------------------------------

CContentTransfers::CContentTransfers(IContentTransferResults* results, IContentStore* store, ISession* session,
                                     CTransferService* transfers, ILanDownloads* lan)
    : m_Session(session), m_Transfers(transfers), m_Lan(lan) {
    // Only these two pointers go into the shared state, because completions use them. The session,
    // the transfer service and the LAN object stay plain members that Detach does not clear, so
    // they must live as long as requests are made.
    m_Shared->results = results;
    m_Shared->store = store;
}

// Waits for a completion that is reporting at this moment, since reports are made under the same
// mutex. Once it returns, no completion reaches the results any more. Request methods go on using
// the pointers they copied, so Detach should not overlap a running request.
void CContentTransfers::Detach() {
    std::lock_guard<std::mutex> lock(m_Shared->mutex);
    m_Shared->results = nullptr;
    m_Shared->store = nullptr;
}

void CContentTransfers::RequestCacheFile(const SCacheRequest& request) {
    IContentStore* store;
    IContentTransferResults* results;
    {
        // The lock covers just the copying. The completion takes the same mutex, so holding it
        // across the store call would deadlock if the store ran the completion within that call.
        std::lock_guard<std::mutex> lock(m_Shared->mutex);
        store = m_Shared->store;
        results = m_Shared->results;
    }
    if (!store || !results) {
        VLOG(2, "Sync cache request dropped, no store: ID " << request.m_RequestId);
        return;
    }
    VLOG(4, "Sync cache request: ID " << request.m_RequestId << " path " << LogText(request.m_Path));
    velko::SCacheRequest cache;
    cache.path = request.m_Path;
    cache.mtime = request.m_Mtime;
    cache.size = request.m_Size;
    // The calculator is made for this size and path before the store starts; what it finds comes
    // back in the completion's "entropy" value.
    cache.entropyCalculator = results->CreateEntropyCalculator(request.m_Size, request.m_Path);
    const int64_t id = request.m_RequestId;
    // Captures by value the shared state and the id, never this or the request, because both may
    // be gone when the store finishes.
    cache.completion = [shared = m_Shared, id](velko::SCacheResponse& response) {
        StringMap map{{"cached-path", response.cachedPath},
                      {"mtime", Number(response.mtime)},
                      {"size", Number(response.size)},
                      {"md5", response.md5},
                      {"entropy", response.entropy}};
        // Signature and metainfo are left out when empty, so the receiver sees a missing key and
        // not an empty value. The five pairs above are there even after a failure.
        if (!response.signature.empty()) map["signature"] = response.signature;
        if (!response.metainfo.empty()) map["metainfo"] = response.metainfo;
        {
            // The inner block ends the lock before the notice below is sent. Its early return also
            // means that no disk space notice appears once sync has stopped.
            std::lock_guard<std::mutex> lock(shared->mutex);
            if (!shared->results) {
                VLOG(3, "Sync cache request finished after sync stopped: ID " << id);
                return;
            }
            shared->results->OnUploadRequestFinished(id, os::StatusCodeForErrno(int(response.result)), map);
        }
        // One notice per episode: both completions of two full caches may get here at once.
        if (response.result == ENOSPC && !shared->lowDiskWarned.exchange(true)) {
            // exchange returns the flag's old value, so of two completions failing together with
            // ENOSPC one reads false and shows the notice, while the other reads true and skips
            // it.
            Event(events::kShowMessage,
                  {{events::kId, "sync-no-space"},
                   {events::kTitle, "Quillfen"},
                   {events::kText, GetLocalizedString("Sync.NoDiskSpaceWarning", "Sync paused due to low disk space.")},
                   {events::kTimeout, "86400"}});
        }
    };
    store->ProcessCacheRequest(cache);
}

// Sets no completion: the copy is made ahead of need and nobody waits for it, so a missing store
// or results object simply ends the call.
void CContentTransfers::WarmCacheFile(const std::string& path, int64_t size, int64_t mtime) {
    IContentStore* store;
    IContentTransferResults* results;
    {
        std::lock_guard<std::mutex> lock(m_Shared->mutex);
        store = m_Shared->store;
        results = m_Shared->results;
    }
    if (!store || !results) return;
    VLOG(4, "Sync cache copy ahead: path " << LogText(path) << " size " << size);
    velko::SCacheRequest cache;
    cache.path = path;
    cache.mtime = mtime;
    cache.size = size;
    // The request that adopts the copy reports what this calculator saw.
    cache.entropyCalculator = results->CreateEntropyCalculator(size, path);
    store->WarmCacheCopy(cache);
}

void CContentTransfers::RequestPushFile(const SPushRequest& request) {
    IContentStore* store;
    {
        std::lock_guard<std::mutex> lock(m_Shared->mutex);
        store = m_Shared->store;
    }
    // The session is needed too, because the message's id is drawn from it.
    if (!store || !m_Session) {
        VLOG(1, "Sync push request dropped, no store or session: ID " << request.m_RequestId);
        return;
    }
    const unsigned msgId = m_Session->NextMessageId();
    CSmartPtr<CMessageProvider*> message(new CMessageProvider(request.m_MessageType, msgId, 0));
    // The payload is attached before anything reaches the store, so a body that does not fit ends
    // the request with no push started.
    if (!message->SetVarSizedPayload(CSmartPtr<CContentProvider*>(
            new CBufferContentProvider(request.m_RequestBody.data(), request.m_RequestBody.size())))) {
        VLOG(1, "Sync push request dropped, body of " << request.m_RequestBody.size()
                                                       << " bytes too large: ID " << request.m_RequestId);
        return;
    }
    VLOG(4, "Sync push request: ID " << request.m_RequestId << " type " << request.m_MessageType << " message "
                                     << msgId << " path " << LogText(request.m_RequestCachePath) << " offset "
                                     << request.m_Offset << " body " << request.m_RequestBody.size() << " bytes");
    velko::SPushRequest push;
    push.message = message;
    // Listed under the file's own path, as its cache copy is: AbortPush names that path.
    push.filename = request.m_RequestCachePath;
    // The bytes are read from the cache copy, while the name set above serves for finding the push
    // again. Swapping the two would keep AbortPush from finding it.
    push.contentPath = request.m_CachePath;
    push.md5 = request.m_Md5;
    // A negative offset means the start of the file; cast unchecked it would become a huge
    // position.
    push.offset = request.m_Offset < 0 ? 0 : uint64_t(request.m_Offset);
    const int64_t id = request.m_RequestId;
    push.completion = [shared = m_Shared, id](int code, const std::string& text) {
        const os::EStatusCode status = os::StatusCodeForErrno(code);
        VLOG(3, "Sync push request finished: ID " << id << " status code " << os::EnumString(status) << " msg "
                                                  << LoggableAnswer(text));
        std::lock_guard<std::mutex> lock(shared->mutex);
        if (!shared->results) {
            VLOG(3, "Sync push request finished after sync stopped: ID " << id);
            return;
        }
        // EINTR covers two different endings, and only the text tells them apart. "interrupted" is
        // reported as a finished request with status kOperationInterrupted and no pairs; any other
        // text is reported as an abort.
        if (code == EINTR) {
            if (text == "interrupted") shared->results->OnUploadRequestFinished(id, os::kOperationInterrupted, {});
            else shared->results->OnUploadRequestAborted(id);
            return;
        }
        // The answer is read for failures as well as for success, so the engine gets the service's
        // error code and message along with the status.
        shared->results->OnUploadRequestFinished(id, status, ReadPushAnswer(text));
    };
    store->PushCachedFile(push);
    // Peers are offered the file only for this one message type, and after the push has been
    // handed to the store.
    if (request.m_MessageType == msgtype::cl_sync_push_file) RequestFSAPushFile(request);
}

void CContentTransfers::RequestFSAPushFile(const SPushRequest& request) {
    // LAN is optional: without a connected client the push goes to the service alone.
    if (!m_Lan || !m_Lan->HasLanClient()) return;
    VLOG(4, "Sync push offered to LAN peers: ID " << request.m_RequestId << " path " << LogText(request.m_CachePath));
    m_Lan->OfferToPeers(CacheOfferOfPush(request));
}

// The push is found by name; the id serves only for the log. The name has to be the one
// RequestPushFile listed, that is m_RequestCachePath, and not the path of the cache copy.
void CContentTransfers::AbortPush(int64_t requestId, const std::string& fileName) {
    IContentStore* store;
    {
        std::lock_guard<std::mutex> lock(m_Shared->mutex);
        store = m_Shared->store;
    }
    VLOG(4, "Sync abort push: ID " << requestId << " path " << LogText(fileName));
    if (store) store->AbortByFilename(fileName);
}

void CContentTransfers::DropStaleSyncCopies() {
    IContentStore* store;
    {
        std::lock_guard<std::mutex> lock(m_Shared->mutex);
        store = m_Shared->store;
    }
    if (store) store->DropStaleSyncCopies();
}

void CContentTransfers::RequestCopyFile(const SCopyRequest& request) {
    IContentStore* store;
    {
        std::lock_guard<std::mutex> lock(m_Shared->mutex);
        store = m_Shared->store;
    }
    if (!store) {
        VLOG(2, "Sync copy request dropped, no store: ID " << request.m_RequestId);
        return;
    }
    VLOG(4, "Sync copy request: ID " << request.m_RequestId << " from " << LogText(request.m_SourcePath) << " to "
                                     << LogText(request.m_DestinationPath));
    velko::SCopyRequest copy;
    copy.requestId = request.m_RequestId;
    // The store keeps one live copy per name and aborts the earlier one, whose completion then
    // never comes: copies the engine leaves unnamed are listed under their destination, so two
    // of them running at once both finish.
    copy.filename = request.m_FileName.empty() ? request.m_DestinationPath : request.m_FileName;
    copy.source = request.m_SourcePath;
    copy.destination = request.m_DestinationPath;
    copy.md5 = request.m_ExpectedMd5;
    copy.mtime = request.m_Mtime;
    copy.size = request.m_Size;
    const int64_t id = request.m_RequestId;
    // As with the cache request, the completion holds only the shared state and the id, and it
    // reports under the lock so that Detach cannot clear the results halfway through.
    copy.callback = [shared = m_Shared, id](velko::SCopyResponse& response) {
        std::lock_guard<std::mutex> lock(shared->mutex);
        if (!shared->results) {
            VLOG(3, "Sync copy request finished after sync stopped: ID " << id);
            return;
        }
        // The destination and md5 are passed on whatever the status, so the receiver has to look
        // at the status first.
        shared->results->OnCopyRequestFinished(id, os::StatusCodeForErrno(response.result),
                                               {{"dest-path", response.destination}, {"md5", response.md5}});
    };
    store->ProcessCopyRequest(copy);
}

// Goes by request id, unlike AbortPush, so the name the copy was listed under does not matter
// here.
void CContentTransfers::AbortCopy(int64_t requestId) {
    IContentStore* store;
    {
        std::lock_guard<std::mutex> lock(m_Shared->mutex);
        store = m_Shared->store;
    }
    if (store) store->AbortCopy(requestId);
}

// Sorts out the cases that end early before building a transfer: sync stopped, the content already
// arriving, a LAN source that cannot be used, no transfer service. After those, the LAN and
// service paths share one transfer description and part only where it is started.
void CContentTransfers::RequestDownloadFile(const SDownloadRequest& request) {
    IContentTransferResults* results;
    {
        std::lock_guard<std::mutex> lock(m_Shared->mutex);
        results = m_Shared->results;
    }
    if (!results) return;
    const uint32_t transferId = request.m_TransferId;
    if (m_Lan && m_Lan->DownloadInProgress(request.m_Size, request.m_Md5)) {
        // A peer is pushing this very content here: the service's copy would only race it.
        VLOG(3, "Sync download deferred, content arriving from a LAN peer: ID " << transferId);
        // The service is answered directly and the engine's results are not called, as no transfer
        // was started.
        if (m_Session) m_Session->SendErrorReply(request.m_MessageId, "TRY_LATER", 0);
        return;
    }
    // Either field can name a peer. Hint -1 with an empty source or "-1" means the service; hint
    // -1 with source "17" means a peer, and so does hint 5 with an empty source.
    const bool lanSource =
        request.m_LanHint != -1 || (!request.m_LanSource.empty() && request.m_LanSource != "-1");
    // A LAN download needs both the LAN client that fetches and the transfer service that writes
    // the file. This check comes before the one for a missing transfer service, so a LAN request
    // without that service is answered "CONTENT_NEEDED" and not reported as a failure.
    if (lanSource && (!m_Lan || !m_Lan->HasLanClient() || !m_Transfers)) {
        // The content must come from the service.
        VLOG(3, "Sync download from LAN peer " << request.m_LanHint
                                               << " refused, no LAN client: ID " << transferId);
        if (m_Session) m_Session->SendErrorReply(request.m_MessageId, "CONTENT_NEEDED", 0);
        return;
    }
    if (!m_Transfers) {
        // Without the download service the engine would wait for ever.
        VLOG(1, "Sync download request failed, no transfer service: ID " << transferId);
        results->OnDownloadRequestFinished(transferId, os::kFailure, {}, {}, {});
        return;
    }
    // Worked out now because the completion needs it later. An empty type means that no signature
    // will be requested.
    const std::string fileType = os::DetectFileType(request.m_DestinationPath);
    CTransferRequest transfer;
    transfer.messageId = 0;  // the engine answers the service itself
    transfer.fileId = transferId;
    transfer.fileSize = request.m_Size;
    transfer.startOffset = request.m_Offset < 0 ? 0 : uint64_t(request.m_Offset);
    transfer.fileTime = request.m_Mtime;
    transfer.flag = true;
    transfer.path = request.m_DestinationPath;
    transfer.md5 = request.m_Md5;
    // The completion below only posts and queues events: any thread may run it.
    transfer.writeAside = true;
    const std::string target = request.m_DestinationPath;
    // Runs in up to two stages: the end of the transfer, then, for a file of a known type, a
    // signature request whose callback makes the actual report. The engine hears of the download
    // once, at the end of the last stage.
    transfer.finished = [shared = m_Shared, fileType, target](uint32_t fileId, CTransferService::EResult result,
                                                              const std::string& first, const std::string& second) {
        const os::EStatusCode status = DownloadStatus(result);
        VLOG(3, "Sync download request finished: ID " << fileId << " status code " << os::EnumString(status));
        // Sent before the check for stopped sync, so the end event goes out even if the engine no
        // longer takes the result.
        Event(events::kSyncDwFileEnd,
              {{events::kFileId, Unsigned(fileId)}, {events::kResult, Unsigned(unsigned(result))}});
        IContentStore* store;
        {
            std::lock_guard<std::mutex> lock(shared->mutex);
            if (!shared->results) {
                VLOG(3, "Sync download request finished after sync stopped: ID " << fileId);
                return;
            }
            store = shared->store;
            // A signature is wanted only for a successful download of a recognised type while
            // there is a store. In the other cases the result goes out at once with an empty
            // signature.
            if (status != os::kSuccess || fileType.empty() || !store) {
                shared->results->OnDownloadRequestFinished(fileId, status, {}, first, second);
                return;
            }
        }
        // The lock has been released by now; the signature callback takes it again and could
        // otherwise block on it.
        velko::SSignatureRequest signature;
        signature.type = fileType;
        signature.path = target;
        // first and second are references in the outer completion, so they are captured by value
        // to stay valid until the signature is ready. Sync may have stopped in the meantime, hence
        // the second check of the results.
        signature.callback = [shared, fileId, status, first, second](const std::string&, const std::string& text) {
            std::lock_guard<std::mutex> lock(shared->mutex);
            if (!shared->results) {
                VLOG(3, "Sync download signature after sync stopped: ID " << fileId);
                return;
            }
            shared->results->OnDownloadRequestFinished(fileId, status, text, first, second);
        };
        store->ProcessSignatureRequest(signature);
    };
    transfer.progress = [](uint32_t fileId, uint32_t bytes) {
        Event(events::kSyncDwProgress, {{events::kFileId, Unsigned(fileId)}, {events::kChunkSize, Unsigned(bytes)}});
    };
    // Holds the calculator until a transfer accepts it. Each return before release() deletes it,
    // and after release() the transfer does, so it is neither leaked nor freed twice.
    std::unique_ptr<CEntropyCalculatorInterface> entropy(
        results->CreateEntropyCalculator(request.m_Size, request.m_DestinationPath));
    // Lends the raw pointer only; ownership moves later, once the transfer service has accepted
    // the request.
    transfer.entropyCalculator = entropy.get();
    if (lanSource) {
        VLOG(4, "Sync LAN download request: ID " << transferId << " file " << LogText(request.m_FileId) << " to "
                                                 << LogText(request.m_DestinationPath) << " from peer "
                                                 << request.m_LanHint << " size " << request.m_Size);
        // The returned sink receives the bytes that the peer sends. Null means that nothing was
        // set up, so the calculator stays here.
        fsa::IFileTransferHandler* sink = m_Transfers->InitLanTransfer(request.m_LanHint, transfer);
        if (!sink) {
            VLOG(2, "Sync LAN download refused by the transfer service: ID " << transferId);
            // Asks the service for the content itself, the same answer as when there is no LAN
            // client.
            if (m_Session) m_Session->SendErrorReply(request.m_MessageId, "CONTENT_NEEDED", 0);
            return;
        }
        entropy.release();  // the transfer owns it now
        // A download that does not start has had its sink told: the transfer's completion
        // answers the service, which then sends the content itself.
        if (m_Lan->BeginLanDownload(request, sink))
            DownloadStartEvent(request, transfer.startOffset, request.m_LanPeerName);
        return;
    }
    VLOG(4, "Sync download request: ID " << transferId << " file " << LogText(request.m_FileId) << " to "
                                         << LogText(request.m_DestinationPath) << " offset " << request.m_Offset
                                         << " size " << request.m_Size);
    bool busy = false;
    // Points to a local variable, so it may be written only during the InitTransfer call below. It
    // tells a refusal for now from any other.
    transfer.refusedBusy = &busy;
    if (!m_Transfers->InitTransfer(transfer)) {
        // A refused transfer leaves the calculator with us.
        if (busy) {
            // Refused for now only: the engine answers the service's request "TRY_LATER" and
            // keeps the item's pending version, and the service sends the file again. Unanswered,
            // the file would never come.
            VLOG(2, "Sync download request refused by the transfer service, busy: ID " << transferId << ", answered "
                                                                                      << RESPONSE_TRY_LATER);
            // The results are looked up again under the lock and not taken from the copy made at
            // the start, as Detach may have cleared them since.
            std::lock_guard<std::mutex> lock(m_Shared->mutex);
            if (m_Shared->results)
                m_Shared->results->OnDownloadRequestFinished(transferId, os::kFailure, {}, RESPONSE_TRY_LATER, {});
            return;
        }
        VLOG(2, "Sync download request refused by the transfer service: ID " << transferId);
        return;
    }
    entropy.release();  // the transfer owns it now
    // The offer comes after the transfer was accepted, since it names the transfer's id and the
    // file it is writing. Without a parent id or a project path no offer is made.
    if (m_Lan && m_Lan->HasLanClient() && !request.m_ParentId.empty() && !request.m_ProjectPath.empty()) {
        VLOG(4, "Sync download offered to LAN peers: ID " << transferId);
        m_Lan->OfferToPeers(CacheOfferOfDownload(request));
    }
    // Sent only for an accepted transfer. The empty peer name marks the service as the source, and
    // the offset is the clamped one, so a request with -1 reports 0.
    DownloadStartEvent(request, transfer.startOffset, "");
}

void CContentTransfers::AbortDownload(uint32_t transferId) {
    if (m_Transfers) m_Transfers->AbortTransfer(transferId, false);
}

void CContentTransfers::RefuseDownload(uint32_t transferId) {
    if (m_Transfers) m_Transfers->RefuseTransfer(transferId);
}

// Load fills the entry from the path and returns an errno value, which becomes a status code like
// the other results here.
os::EStatusCode CContentTransfers::GetDownloadFileInfo(CDirectoryEntry& entry, const std::string& path) {
    return os::StatusCodeForErrno(entry.Load(path));
}

}  // namespace velko::sync
