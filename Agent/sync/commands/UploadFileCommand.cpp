/*
 * Carries one local file to the service as a state machine kept in m_Status. The usual path is a
 * cached copy, a conflict check, an optional question about an earlier partial upload or existing
 * content, the push, and the commit of its result. Execute runs when the scheduler fires the
 * command; ProcessFileResponse, HandleCommit and HandleError bring in results that arrive between
 * runs. Waiting is expressed as a fire time, infinite until some event comes or a delay for a
 * retry. UploadFinished and SettleIfFinished withdraw a raised error and unregister m_Md5 when the
 * command ends.
 */
#include "Agent/sync/commands/UploadFileCommand.h"

#include <cstdlib>

#include "Agent/sync/common/ServerResponseCode.h"
#include "Agent/sync/engine/RequestTexts.h"
#include "Agent/sync/engine/UpdateEngine.h"
#include "Agent/sync/engine/UpdateScheduler.h"
#include "Agent/sync/files/ConflictResolver.h"
#include "Agent/sync/files/FileSystemTraits.h"
#include "Agent/sync/update/LocalPredicates.h"
#include "Agent/sync/update/LocalUpdate.h"
#include "Agent/sync/update/ServerUpdate.h"
#include "common/base/Logger.h"
#include "common/base/SwallowedException.h"
#include "common/data/Loggable.h"
#include "common/os/Paths.h"
#include "common/text/Encoding.h"
#include "platform/clock/Clock.h"

namespace velko::sync {

namespace {

// kPushFileType travels inside SPushRequest to the core client, while the other two go out through
// SendRequest and are answered in HandleCommit or HandleError.
constexpr uint16_t kPushFileType = 158;
constexpr uint16_t kPartialInfoType = 167;
constexpr uint16_t kPushFileCheckType = 198;

// An absent key and an empty value look the same to the caller. Where the difference matters, as
// for signature and md5 in HandleCacheResponse, the code asks params.count as well.
std::string Value(const CCommand::TParameterMap& params, const char* key) {
    auto it = params.find(key);
    return it == params.end() ? std::string() : it->second;
}

// A decimal number of a result map; false when absent or not a number.
bool Number(const CCommand::TParameterMap& params, const char* key, int64_t& out) {
    auto it = params.find(key);
    if (it == params.end() || it->second.empty()) return false;
    char* end = nullptr;
    const long long value = std::strtoll(it->second.c_str(), &end, 10);
    // strtoll leaves end at the start when it found no digits, so "abc" is refused while "120"
    // gives 120. out is untouched on failure, so callers initialise it or provide a fallback.
    if (end == it->second.c_str()) return false;
    out = value;
    return true;
}

}  // namespace

const char* CUploadFileCommand::Kind() const { return KIND; }

// --- helpers ---

void CUploadFileCommand::RunNow(CCommandContext& context) { Scheduler(context).SetEpsilonDelay(this); }

// With an infinite delay the command doesn't fire by itself. A transfer result, a reconnect or a
// new processing of the item has to set the next fire time.
void CUploadFileCommand::Wait(CCommandContext& context) { Scheduler(context).SetInfiniteDelay(this); }

// Leaves m_Status alone, so the caller sets the state that fits. The transfer is named by the item
// ID and the path stored when the copy was requested, which still matches after the item has
// moved. Without a core client the call does nothing.
void CUploadFileCommand::AbortTransfer(CCommandContext& context) {
    if (CTwoWaySyncCoreClient* client = context.m_UpdateEngine->CoreClient())
        client->AbortPush(m_ItemId, m_RequestCachePath);
}

// A file without a service ID has to be created there, one with an ID is updated. The answer can
// change during the life of a command, so it is worked out from the item at each use.
EItemPermissions CUploadFileCommand::NeededPermission(const CSyncItem& item) {
    return item.has_srv_file_id() ? PERM_UPDATE : PERM_CREATE;
}

// False means the command has already been finished here, so callers return at once. A vanished
// item counts as an invalid parent too.
bool CUploadFileCommand::ParentValid(CCommandContext& context) {
    CSyncItem* item = context.SafeItem();
    if (item && context.m_UpdateEngine->ItemsDb().IsParentValid(*item)) return true;
    // Through UploadFinished, so that a registered MD5 and a shown error do not outlive the
    // command.
    UploadFinished(context);
    return false;
}

// May be empty. RequestCacheFile then postpones files of a regular file system, and StartPushFile
// skips its quota test.
std::string CUploadFileCommand::ProjectId(CCommandContext& context) {
    return context.m_UpdateEngine->PathCache().ProjectIdForItem(context.Item());
}

// Raising and withdrawing use the same error code and item ID and differ in "err", "1" or "0". The
// project ID is looked up for raising alone.
void CUploadFileCommand::ReportUploadError(CCommandContext& context, bool raise) {
    CUpdateEngine* engine = context.m_UpdateEngine;
    CSyncItem* item = context.Item();
    StringMap params;
    params["path"] = engine->PathCache().Path(item);
    params["err"] = raise ? "1" : "0";
    params["id"] = std::to_string(item->id());
    engine->ReportError(SYNC_ERROR_CANNOT_UPLOAD_FILE, params, raise ? ProjectId(context) : std::string());
}

void CUploadFileCommand::WithdrawUploadError(CCommandContext& context) {
    // m_UpdateErrorTime is 0 while no refusal is on record, a future time while a report is
    // pending, and ERROR_REPORTED once it has been raised. Anything but 0 leads to a withdrawal
    // here, a pending report included.
    if (m_UpdateErrorTime == 0) return;
    ReportUploadError(context, false);
    m_UpdateErrorTime = 0;
}

// --- activation and steps ---

void CUploadFileCommand::RequestProcessing(CCommandContext& context) {
    CSyncItem* item = context.SafeItem();
    if (!item) {
        UploadFinished(context);
        return;
    }
    CUpdateEngine* engine = context.m_UpdateEngine;
    CUpdateScheduler& scheduler = Scheduler(context);
    // These gates stand before an active place and apply to a command that holds none. A command
    // in another state skips them and is simply run again.
    if (m_Status == UPLOAD_IDLE || m_Status == UPLOAD_DEFERRED) {
        if (context.Traits().Kind() != FS_TYPE_VIRTUAL && !ParentValid(context)) return;
        // Returns without a new state or fire time, so the command stays as it is while the halt
        // lasts.
        if (engine->EncryptionDetectionManager().IsHalted()) return;
        // HandlePushResponse registers a push delay with the item's ID and the pushed modification
        // time. Asking for it here keeps a file that changes often from being pushed again
        // straight away.
        const int64_t delay = engine->UpdatedItems().PushDelayForItem(item->id(), item->mtime());
        if (delay > 0) {
            VLOG(4, "Sync request cache file " << engine->PathCache().Path(item) << " postponed, push delay "
                                                << delay);
            scheduler.SetDelay(this, double(delay));
            return;
        }
        if (scheduler.ActiveCount() >= CUpdateScheduler::kMaxActiveCommands) {
            // A deferred command is already queued, so it isn't handed to DeferCommand a second
            // time.
            if (m_Status == UPLOAD_DEFERRED) return;
            m_Status = UPLOAD_DEFERRED;
            scheduler.DeferCommand(this, engine->ItemsDb().IsLockedByMe(*item));
            return;
        }
        m_Status = UPLOAD_REQUEST_CACHE;
        scheduler.ActivateCommand(this);
    }
    RunNow(context);
    // The item is being processed again, so a copy that was ready may be out of date and is
    // requested anew. RunNow merely sets the fire time; the state changed here is the one Execute
    // will find.
    if (m_Status == UPLOAD_READY_TO_PUSH) m_Status = UPLOAD_REQUEST_CACHE;
    if (item->size() == 0) {
        VLOG(4, "Sync request cache file " << engine->PathCache().Path(item)
                                            << " postponed, zero sized initial delay");
        // Replaces the fire time RunNow has just set. A file of size zero may be one whose copying
        // has barely begun, and RequestCacheFile looks at its real size after the delay.
        scheduler.SetDelay(this, FILE_ZERO_DELAY);
    }
}

// Conditions that end the upload are tested first in whatever state the command is, then an
// outstanding wait, and after that m_Status picks the step. An exception from a step finishes the
// command instead of reaching the scheduler.
void CUploadFileCommand::Execute(CCommandContext& context) {
    try {
        CUpdateEngine* engine = context.m_UpdateEngine;
        CUpdateScheduler& scheduler = Scheduler(context);
        CSyncItem* item = context.SafeItem();
        if (!item || item->HasFlag(FLAG_DISABLED) || !IsFileUploadUpdate(context)) {
            PerformAbort(context);
            return;
        }
        // Stops a new file before any copy is made. The update permission of a file the service
        // knows is tested in HandleCacheResponse, once the copy is there.
        if (!item->has_srv_file_id() && item->permissions() < PERM_CREATE) {
            engine->NotifyPermissionsDenied(item, PERM_CREATE);
            PerformAbort(context);
            return;
        }
        // Uses PerformAbort and not ParentValid, because a push or a caching may be running at
        // this point and has to be stopped before the command can end.
        if (context.Traits().Kind() != FS_TYPE_VIRTUAL && !engine->ItemsDb().IsParentValid(*item)) {
            PerformAbort(context);
            return;
        }
        if (CheckPostponed(context)) {
            // An outstanding wait normally ends the run. An item in conflict breaks through it:
            // the deadline is cleared and the current state is handled now.
            if (!item->HasFlag(FLAG_CONFLICT)) return;
            m_WaitUntil = 0;
        }
        switch (m_Status) {
            case UPLOAD_IDLE:
                // Goes through the scheduler instead of starting the copy here, since an idle
                // command has no active place yet.
                scheduler.Process(item);
                break;
            case UPLOAD_DEFERRED:
                // Nothing to do while queued; RequestProcessing takes the command further once a
                // place is free.
                break;
            case UPLOAD_WAIT_ACTIVE:
                // HandleCacheError gave the active place back when the file couldn't be read. It
                // has to be won again before caching, otherwise the limit on active commands would
                // be exceeded.
                if (scheduler.ActiveCount() >= CUpdateScheduler::kMaxActiveCommands) {
                    m_Status = UPLOAD_DEFERRED;
                    scheduler.DeferCommand(this, true);
                } else {
                    m_Status = UPLOAD_REQUEST_CACHE;
                    scheduler.ActivateCommand(this);
                    RunNow(context);
                }
                break;
            case UPLOAD_REQUEST_CACHE:
                RequestCacheFile(context);
                break;
            case UPLOAD_CACHING: {
                const std::string path = context.Traits().NewContentPath(context);
                // While the copy is being made a changed content path is what matters. If caching
                // began for a/x.txt and the item now lies at b/x.txt, the old request is aborted
                // and a new one is made for the new path.
                if (path == m_Path) {
                    Wait(context);
                    break;
                }
                VLOG(4, "Abort request cache file, path changed: " << m_Path << " -> " << path);
                AbortTransfer(context);
                m_Status = UPLOAD_REQUEST_CACHE;
                RunNow(context);
                break;
            }
            case UPLOAD_CACHED:
                // The copy is valid for the modification time and size it was taken with. With
                // m_Mtime 100 and an item now at 101, the copy is dropped and requested again even
                // if the size is equal.
                if (item->mtime() != m_Mtime || item->size() != m_Size) {
                    m_Status = UPLOAD_REQUEST_CACHE;
                    RunNow(context);
                } else {
                    RequestResolveConflict(context);
                }
                break;
            case UPLOAD_PARTIAL_INFO:
            case UPLOAD_PUSH_CHECK:
                // Getting past CheckPostponed in these states means that the answer is overdue or
                // the item is in conflict. Clearing the message ID gives up on the old question,
                // and going back to UPLOAD_CACHED keeps the copy so that the question can be put
                // again.
                m_ResponseMsgId = 0;
                m_WaitUntil = 0;
                m_Status = UPLOAD_CACHED;
                RunNow(context);
                break;
            case UPLOAD_READY_TO_PUSH:
                StartPushFile(context);
                break;
            case UPLOAD_PUSHING:
                Wait(context);
                break;
            case UPLOAD_ABORTED:
                // The checks above have passed, so the upload is wanted again after its abort and
                // starts over with a new copy.
                m_Status = UPLOAD_REQUEST_CACHE;
                RequestCacheFile(context);
                break;
            case UPLOAD_NOT_PERMITTED:
                // Stays parked while the permission is too low and the file is the one that was
                // refused. A higher level or an edit sends it through UPLOAD_IDLE, where it
                // competes for an active place again.
                if (item->permissions() < NeededPermission(*item) && item->mtime() == m_Mtime &&
                    item->size() == m_Size) {
                    Wait(context);
                } else {
                    m_Status = UPLOAD_IDLE;
                    scheduler.Process(item);
                }
                break;
            case UPLOAD_HELD:
                // HandleCacheResponse parks a command here and gives its place back, so the way on
                // also leads through UPLOAD_IDLE.
                if (engine->EncryptionDetectionManager().IsHalted()) {
                    Wait(context);
                } else {
                    m_Status = UPLOAD_IDLE;
                    RunNow(context);
                }
                break;
        }
    } catch (const std::exception& e) {
        VLOG(1, Kind() << " execute: item ID " << m_ItemId << " failed: " << e.what());
        UploadFinished(context);
    } catch (...) {
        VLOG(1, Kind() << " execute: item ID " << m_ItemId << " failed: exception: " << CaughtException());
        UploadFinished(context);
    }
}

void CUploadFileCommand::RequestCacheFile(CCommandContext& context) {
    // An answer still outstanding would concern an older copy, so it is given up before a new one
    // is requested.
    m_ResponseMsgId = 0;
    m_WaitUntil = 0;
    CUpdateEngine* engine = context.m_UpdateEngine;
    CSyncItem* item = context.Item();
    CFileSystemTraits& traits = context.Traits();
    const std::string path = traits.NewContentPath(context);
    if (item->size() == 0) {
        // The item's recorded size is zero, so the disk is asked. A file that can't be loaded, or
        // that has 4096 bytes there by now, is taken as a copy still in progress and tried again
        // later.
        CDirectoryEntry entry;
        if (entry.Load(path) != 0 || entry.m_Size != 0) {
            VLOG(4, "Sync request cache file " << path << " postponed, detected copying. info.zize = "
                                                << entry.m_Size);
            Scheduler(context).SetDelay(this, FILE_ZERO_DELAY);
            return;
        }
    }
    const std::string projectId = ProjectId(context);
    // Other kinds of file system go on with an empty project ID; a regular one waits until the ID
    // is known.
    if (projectId.empty() && traits.Kind() == FS_TYPE_REGULAR) {
        VLOG(4, "Sync request cache file " << path << " postponed, missing project ID");
        Scheduler(context).SetDelay(this, PENDING_RESPONSE_DELAY);
        return;
    }
    VLOG(4, "Sync request cache file ID " << item->id() << ": " << path);
    engine->TransferMonitor().NotifyItemCacheStarted(projectId, item, item->size());
    m_RequestCachePath = path;
    m_Path = path;
    // State and wait are set before the request goes out, because the traits may return a result
    // at once. HandleCacheResponse then sets its own state and fire time, which would be
    // overwritten if these lines came later. An empty map means that the result arrives through
    // ProcessFileResponse.
    m_Status = UPLOAD_CACHING;
    // Until the result comes; the path check of the next run notices a move meanwhile.
    Wait(context);
    TParameterMap result = traits.RequestCacheFile(context);
    if (!result.empty()) HandleCacheResponse(context, result);
}

void CUploadFileCommand::RequestResolveConflict(CCommandContext& context) {
    CUpdateEngine* engine = context.m_UpdateEngine;
    CSyncItem* item = context.Item();
    CConflictResolver resolver(&context);
    // With nothing to resolve the upload goes straight on to the push.
    if (!resolver.NeedProcessing() || !resolver.CheckCreateConflict()) {
        RequestPushFile(context);
        return;
    }
    CServerUpdate update(engine, engine->Config().Get(), engine->PathCache(), engine->ItemsDb(),
                         engine->ProjectsDb(), engine->SyncDb());
    // Signature and MD5 are passed as null when unknown, so that an empty text isn't compared as
    // if it were a value. On success no push is needed, so the prepared transfer is dropped and
    // the command ends.
    if (update.ResolveWithLocalCacheItem(item, m_Signature.empty() ? nullptr : &m_Signature,
                                         m_Md5.empty() ? nullptr : &m_Md5)) {
        AbortTransfer(context);
        UploadFinished(context);
        return;
    }
    // The client is asked before a conflict is processed, and no client counts as consent. After a
    // refusal the state stays UPLOAD_CACHED, so the next run comes back here; CommitUpdate may
    // have set m_ProcessConflict by then, and the question is skipped.
    if (!m_ProcessConflict) {
        SSyncItemNotification notification;
        notification.m_ItemId = item->id();
        notification.m_Path = engine->PathCache().Path(item);
        notification.m_Status = item->status();
        notification.m_Type = item->item_type();
        notification.m_Permissions = item->permissions();
        notification.m_ServerFileId = item->srv_file_id();
        notification.m_Size = item->size();
        CTwoWaySyncCoreClient* client = engine->CoreClient();
        m_ProcessConflict = !client || client->RequestCommitUpdateCommand(KIND, notification);
        if (!m_ProcessConflict) {
            Scheduler(context).SetDelay(this, UPDATE_RESPONSE_DELAY);
            return;
        }
    }
    if (resolver.ProcessCreateConflict()) {
        // The item is reloaded because processing the conflict may have changed its record, and
        // m_Path has to follow the current one.
        m_Path = engine->PathCache().Path(context.ReloadItem());
        RequestPushFile(context);
    } else {
        Scheduler(context).SetDelay(this, CONFLICT_RES_RETRY_DELAY);
    }
}

// Reached in UPLOAD_CACHED, and a locked file or a missing connection leaves it there with the
// copy intact. NotifyConnected runs that state again. When one of the two questions returns true,
// this run is over and the answer carries the upload on.
void CUploadFileCommand::RequestPushFile(CCommandContext& context) {
    CSyncItem* item = context.Item();
    if (context.m_UpdateEngine->ItemsDb().IsFileLocked(*item)) {
        Wait(context);
        return;
    }
    if (!IsConnected(context)) {
        Wait(context);
        return;
    }
    if (!ParentValid(context)) return;
    if (RequestPartialInfo(context)) return;
    if (RequestPushFileCheck(context)) return;
    m_Status = UPLOAD_READY_TO_PUSH;
    StartPushFile(context);
}

// True means that the push has to wait, either for the answer or for a chance to ask. False lets
// it go ahead from offset 0.
bool CUploadFileCommand::RequestPartialInfo(CCommandContext& context) {
    CSyncItem* item = context.Item();
    // HandleCacheResponse clears FLAG_UPLOAD when the content has changed, so the offset of an old
    // version isn't asked for. A file of exactly PARTIAL_INFO_MIN_SIZE is still sent whole.
    if (!item->HasFlag(FLAG_UPLOAD) || item->size() <= PARTIAL_INFO_MIN_SIZE) {
        m_Offset = 0;
        return false;
    }
    if (!CanSendRequest(context)) return true;
    std::map<std::string, std::string> params;
    // A new file has no ID to go by, so the service finds its partial upload by parent and name.
    if (item->has_srv_file_id()) {
        params["fileid"] = item->srv_file_id();
    } else {
        params["parentid"] = context.m_UpdateEngine->ItemsDb().SrvParentId(*item);
        params["filename"] = item->name();
    }
    params["filesize"] = std::to_string(m_TransferSize);
    params["timestamp"] = std::to_string(m_Mtime);
    // The state changes only if the request went out; otherwise the command stays in UPLOAD_CACHED
    // and can ask again.
    if (SendRequest(context, kPartialInfoType, "cl_sync_get_partialinfo", params)) m_Status = UPLOAD_PARTIAL_INFO;
    return true;
}

bool CUploadFileCommand::RequestPushFileCheck(CCommandContext& context) {
    CSyncItem* item = context.Item();
    CSyncItem* parent = context.LoadParent();
    const bool merged = parent && parent->HasFlag(FLAG_MERGE);
    // Asks whether the service already has this content. That is worthwhile for an item in
    // DirtyRejected, for one in a folder flagged FLAG_MERGE, and after a push refused because the
    // name exists.
    if (item->status() != DirtyRejected && !merged && m_ExistsCheck != 1) return false;
    if (!CanSendRequest(context)) return true;
    CItemsDb& items = context.m_UpdateEngine->ItemsDb();
    std::map<std::string, std::string> params;
    params["projectid"] = ProjectId(context);
    params["parentid"] = items.SrvParentId(*item);
    params["filename"] = item->ServerSideName();
    params["size"] = std::to_string(m_TransferSize);
    params["timestamp"] = std::to_string(m_Mtime);
    if (!m_Metainfo.empty()) params["metainfo"] = CHexEncoding::Encode(m_Metainfo);
    if (!m_Md5.empty()) params["md5"] = m_Md5;
    if (!m_Entropy.empty()) params["entropy"] = m_Entropy;
    if (item->has_srv_file_id()) params["fileid"] = item->srv_file_id();
    if (item->has_srv_lut()) params["lut"] = item->srv_lut();
    // Keeps the name as sent, because HandlePushResponse commits it and the item may be renamed
    // before the answer comes.
    m_LocalName = params["filename"];
    if (SendRequest(context, kPushFileCheckType, "cl_sync_push_file_check", params)) {
        m_Status = UPLOAD_PUSH_CHECK;
        // m_ExistsCheck goes from 0 to 1 when a refused push calls for this check and to 2 once
        // the check is sent. At 2, HandlePushError no longer asks for it, which prevents an
        // endless loop of check and push.
        if (m_ExistsCheck == 1) m_ExistsCheck = 2;
    }
    return true;
}

void CUploadFileCommand::StartPushFile(CCommandContext& context) {
    // An offset beyond the end can't belong to this copy. With a transfer size of 800, an offset
    // of 900 starts over at 0, while 800 itself is kept.
    if (m_Offset > m_TransferSize) m_Offset = 0;
    // The early returns from here to the parent ID test leave UPLOAD_READY_TO_PUSH in place,
    // unless ParentValid finishes the command. The next Execute comes straight back with the same
    // copy and offset.
    if (ShouldPostpone(context)) return;
    if (!ParentValid(context)) return;
    CUpdateEngine* engine = context.m_UpdateEngine;
    CSyncItem* item = context.Item();
    const std::string projectId = ProjectId(context);
    if (!projectId.empty() && !engine->ProjectManager().IsProjectInQuota(projectId)) {
        VLOG(4, "Postpone, project is out of storage");
        Scheduler(context).SetDelay(this, OUT_OF_QUOTA_DELAY);
        return;
    }
    const CProgressManager& progress = engine->ProgressManager();
    std::map<std::string, std::string> params;
    params["projectid"] = projectId;
    params["parentid"] = engine->ItemsDb().SrvParentId(*item);
    params["filename"] = item->ServerSideName();
    params["size"] = std::to_string(m_TransferSize);
    params["timestamp"] = std::to_string(m_Mtime);
    params["offset"] = std::to_string(m_Offset);
    // Tells the service how much is queued, as count and size: a SendCount of 3 and a SendSize of
    // 2048 give "3/2048".
    params["progress"] = std::to_string(progress.SendCount()) + "/" + std::to_string(progress.SendSize());
    if (!m_Metainfo.empty()) params["metainfo"] = CHexEncoding::Encode(m_Metainfo);
    if (!m_Md5.empty()) params["md5"] = m_Md5;
    if (!m_Entropy.empty()) params["entropy"] = m_Entropy;
    if (item->has_srv_file_id()) params["fileid"] = item->srv_file_id();
    if (item->has_srv_lut()) params["lut"] = item->srv_lut();
    if (CConflictRecordPtr record = CConflictRecord::Find(engine->ItemsDb().Connection(), item->id()))
        params["conflictid"] = record->m_FileId;
    // The parent folder may not have its service ID yet, and without one the file has no place
    // there. Tested before the transfer is announced or marked, so nothing has to be undone.
    if (params["parentid"].empty()) {
        Scheduler(context).SetDelay(this, VALID_PARENT_DELAY);
        return;
    }
    SPushRequest request;
    request.m_RequestBody = GenerateRequestXml("cl_sync_push_file", params);
    VLOG(3, "Sync request push file: " << LoggableParams(params));
    m_LocalName = params["filename"];
    m_Path = engine->PathCache().Path(item);
    engine->TransferMonitor().NotifyItemSendStarted(projectId, item, m_Size);
    // The item ID and the cache path are the same pair AbortTransfer uses, so a later abort finds
    // this request.
    request.m_RequestId = m_ItemId;
    request.m_RequestCachePath = m_RequestCachePath;
    request.m_CachePath = m_CachePath;
    // The fourth field carries the project id.
    request.m_LocalPath = projectId;
    request.m_Mtime = m_Mtime;
    request.m_TransferSize = m_TransferSize;
    request.m_Offset = m_Offset;
    request.m_MessageType = kPushFileType;
    request.m_Md5 = m_Md5;
    request.m_Flag = true;
    request.m_ServerParentId = params["parentid"];
    request.m_ServerFileId = item->has_srv_file_id() ? item->srv_file_id() : std::string();
    request.m_ProjectPath = engine->PathCache().ProjectPath(item);
    // The state, the database mark and the wait are in place before the client gets the request. A
    // result arriving during that call then finds UPLOAD_PUSHING and is accepted by
    // ProcessFileResponse.
    m_Status = UPLOAD_PUSHING;
    engine->ItemsDb().MarkFileUploading(item);
    // Already part of the request body. Another attempt after this push begins with a new copy,
    // which brings its own metainfo.
    m_Metainfo.clear();
    Wait(context);
    if (CTwoWaySyncCoreClient* client = engine->CoreClient()) client->RequestPushFile(request);
}

// --- answers ---

void CUploadFileCommand::HandleCommit(uint32_t, CCommandContext& context, const std::string& body) {
    // The service has answered the content check positively, so the bytes needn't be sent: the
    // prepared transfer is dropped and the answer is handled like that of a finished push. In
    // states other than the two asked about here an answer is ignored.
    if (m_Status == UPLOAD_PUSH_CHECK) {
        AbortTransfer(context);
        context.m_UpdateEngine->TransferMonitor().NotifyItemReceiveDropped(ProjectId(context), context.Item(),
                                                                           m_Size);
        TParameterMap params;
        if (!ParseResponse(params, body)) {
            // Left as it is: the answer's deadline brings the command back to its cached state.
            VLOG(1, "Invalid cl_sync_push_file_check response: " << LoggableResponse(body));
            return;
        }
        HandlePushResponse(context, params);
    } else if (m_Status == UPLOAD_PARTIAL_INFO) {
        int64_t offset = 0;
        // "offset=4096" resumes at 4096. Any other body leaves 0 and the file is sent from its
        // start; a body shorter than the prefix simply doesn't match.
        if (body.compare(0, 7, "offset=") == 0) offset = std::strtoll(body.c_str() + 7, nullptr, 10);
        // A negative offset names no byte of the file.
        if (offset < 0) offset = 0;
        HandlePartialInfo(context, offset);
    }
}

void CUploadFileCommand::HandleError(CCommandContext& context, const char* code, const std::string&) {
    if (m_Status == UPLOAD_PUSH_CHECK) {
        // A refused content check isn't an error of the upload: the file is pushed in the ordinary
        // way.
        m_Status = UPLOAD_READY_TO_PUSH;
        StartPushFile(context);
    } else if (m_Status == UPLOAD_PARTIAL_INFO) {
        // An error the general handling doesn't take means that there is nothing to resume, so the
        // push starts at 0. If it does take the error it may have finished the command, hence the
        // settling.
        if (!ProcessGeneralErrorResponse(context, code)) HandlePartialInfo(context, 0);
        else SettleIfFinished(context);
    }
}

void CUploadFileCommand::HandlePartialInfo(CCommandContext& context, int64_t offset) {
    CSyncItem* item = context.Item();
    // The item may have changed state while the question was out. One that is neither AgentDirty
    // nor DirtyRejected no longer waits for an upload.
    if (item->status() != AgentDirty && item->status() != DirtyRejected) {
        UploadFinished(context);
        return;
    }
    m_Offset = offset;
    m_Status = UPLOAD_READY_TO_PUSH;
    StartPushFile(context);
}

// --- transfer results ---

bool CUploadFileCommand::ProcessFileResponse(CCommandContext& context, EFileResponseType type,
                                             os::EStatusCode status, const TParameterMap& params) {
    // False tells the caller that the response isn't meant for an upload. Other types return true
    // even when the result is late and ignored.
    if (type != CACHE_RESPONSE && type != UPLOAD_RESPONSE && type != EFileResponseType::UPLOAD_ABORTED) return false;
    VLOG(3, "Sync " << Kind() << " process file response: ID " << m_ItemId << " response-type " << EnumString(type)
                    << " status " << os::EnumString(status) << " params " << LoggableParams(params));
    if (!context.SafeItem()) {
        UploadFinished(context);
        return true;
    }
    if (type == CACHE_RESPONSE) {
        TParameterMap copy = params;
        // Runs before the state is checked, so the file system traits see the result of the
        // caching even when the command has moved on. They may replace the status, and they work
        // on a copy of the map.
        status = context.Traits().CommitItemCached(context, copy, status);
        // The path may have changed or the upload may have been aborted since the request, and
        // then this copy is of no use.
        if (m_Status != UPLOAD_CACHING) {
            VLOG(4, "Sync file response ignored, item ID " << m_ItemId);
            return true;
        }
        if (!context.LoadProjectFolder()) {
            UploadFinished(context);
        } else if (status == os::kSuccess) {
            HandleCacheResponse(context, copy);
        } else {
            HandleCacheError(context, status);
        }
        return true;
    }
    if (type == UPLOAD_RESPONSE && m_Status == UPLOAD_PUSHING) {
        if (status == os::kSuccess) HandlePushResponse(context, params);
        else HandlePushError(context, status, params);
    } else if (type == UPLOAD_RESPONSE && m_Status == UPLOAD_ABORTED) {
        // The push may have completed before the abort reached it. The service then holds the
        // content, so the success is committed as usual; an interruption is handled as an error
        // and any other status as the end of the abort.
        if (status == os::kSuccess) HandlePushResponse(context, params);
        else if (status == os::kOperationInterrupted) HandlePushError(context, status, params);
        else HandlePushAbort(context);
    } else if (type == EFileResponseType::UPLOAD_ABORTED && (m_Status == UPLOAD_PUSHING || m_Status == UPLOAD_ABORTED)) {
        HandlePushAbort(context);
    } else {
        VLOG(4, "Sync file response ignored, item ID " << m_ItemId);
    }
    return true;
}

void CUploadFileCommand::HandleCacheResponse(CCommandContext& context, const TParameterMap& params) {
    CUpdateEngine* engine = context.m_UpdateEngine;
    CSyncItem* item = context.Item();
    CUpdateScheduler& scheduler = Scheduler(context);
    VLOG(4, "Process cache response: ID " << m_ItemId << " params " << LoggableParams(params));
    // Set first, so that an early return below leaves a state from which a new copy is requested.
    m_Status = UPLOAD_REQUEST_CACHE;
    int64_t mtime = 0;
    int64_t size = 0;
    if (!Number(params, "mtime", mtime) || !Number(params, "size", size) || Value(params, "cached-path").empty()) {
        // No new fire time: the next processing of the item asks for a new copy.
        VLOG(1, "Invalid push cache response");
        return;
    }
    // The file could be read, so an earlier report about it no longer holds.
    WithdrawUploadError(context);
    // The file changed between the last look at it and the copy, and the values of the copy win.
    // For an item at time 100 and size 5 whose copy says 120 and 8, the item takes 120 and 8;
    // clearing FLAG_UPLOAD keeps it from resuming at an offset of the old content.
    if (item->mtime() != mtime || item->size() != size) {
        item->ClearFlag(FLAG_UPLOAD);
        item->set_mtime(long(mtime));
        item->set_size(size);
        engine->ItemsDb().Update(item, NO_SYNC_OPERATION);
    }
    int64_t transferSize = 0;
    // What is sent may differ in length from the file. This number goes to the service as the size
    // and limits the offset, while m_Size stays the size of the file.
    m_TransferSize = Number(params, "transfer-size", transferSize) ? transferSize : size;
    const std::string entropy = Value(params, "entropy");
    if (engine->EncryptionDetectionManager().ShouldBeDelayed(this, &entropy, item)) {
        m_Entropy = entropy;
        m_Status = UPLOAD_HELD;
        // A held command may wait long, so it gives up its active place to others.
        scheduler.ReleaseActive(this);
        Wait(context);
        return;
    }
    // A file the service doesn't know can't be renamed there. The flag and the stored server name
    // go before a name is chosen for the push.
    if (item->HasFlag(FLAG_NOTIFY_RENAME) && !item->has_srv_file_id()) {
        item->ClearFlag(FLAG_NOTIFY_RENAME);
        item->set_server_name_null();
    }
    const std::string signature = Value(params, "signature");
    const std::string md5 = Value(params, "md5");
    // A missing signature or MD5 is passed as null and so differs from an empty one. When no
    // upload is needed, the copy is dropped and the command ends without a push.
    if (!engine->LocalUpdate().CheckShouldUpload(item, params.count("signature") ? &signature : nullptr,
                                                 params.count("md5") ? &md5 : nullptr)) {
        AbortTransfer(context);
        UploadFinished(context);
        return;
    }
    if (item->permissions() >= NeededPermission(*item)) {
        engine->ItemsDb().Update(item, NO_SYNC_OPERATION);
        m_Status = UPLOAD_CACHED;
        // Consent to process a conflict was given for an earlier copy, so it has to be obtained
        // again for this one.
        m_ProcessConflict = false;
        // From here these two stand for the copy: Execute compares the item with them, and the
        // push and its commit report them.
        m_Mtime = item->mtime();
        m_Size = item->size();
        m_Offset = 0;
        m_CachePath = Value(params, "cached-path");
        m_Metainfo = Value(params, "metainfo");
        m_Md5 = md5;
        m_Signature = signature;
        m_Entropy = entropy;
        ForgetPendingMd5(context);
        engine->AddPendingMD5Upload(m_Md5);
        m_PendingMd5 = true;
        RequestResolveConflict(context);
        return;
    }
    // Recorded so that the UPLOAD_NOT_PERMITTED step in Execute can tell a later edit from the
    // file refused now.
    m_Mtime = item->mtime();
    m_Size = item->size();
    engine->NotifyPermissionsDenied(item, NeededPermission(*item));
    AbortTransfer(context);
    m_Status = UPLOAD_NOT_PERMITTED;
    scheduler.ReleaseActive(this);
    Wait(context);
}

void CUploadFileCommand::HandleCacheError(CCommandContext& context, os::EStatusCode status) {
    CUpdateEngine* engine = context.m_UpdateEngine;
    CSyncItem* item = context.Item();
    ++m_RetryCount;
    m_Status = UPLOAD_REQUEST_CACHE;
    engine->ItemsDb().MarkFileNotUploading(item);
    // The file may have been moved or deleted while the database still lists it. Scanning the
    // folder once in RESCAN_EVERY failures corrects that without a scan after each miss.
    if (status == os::kFileNotFound && m_RetryCount % RESCAN_EVERY == 0) {
        VLOG(4, "Cache request failed " << m_RetryCount << "x, try to rescan folder");
        if (CSyncItem* parent = context.LoadParent())
            context.Traits().AddScanRequest(engine->PathCache().Path(parent), false);
    }
    if (status == os::kPermissionNotAllowed) {
        // A file locked for a moment shouldn't raise an error. A first refusal at time 1000 sets
        // the due time to 1000 plus UNREADABLE_REPORT_AFTER, a refusal after that raises the
        // error, and ERROR_REPORTED keeps it from being raised again.
        if (m_UpdateErrorTime != ERROR_REPORTED) {
            const int64_t now = platform::UnixNow();
            if (m_UpdateErrorTime == 0) {
                m_UpdateErrorTime = now + UNREADABLE_REPORT_AFTER;
            } else if (now > m_UpdateErrorTime) {
                ReportUploadError(context, true);
                m_UpdateErrorTime = ERROR_REPORTED;
            }
        }
        // The active place is given back during the wait, so unreadable files don't block other
        // uploads. UPLOAD_WAIT_ACTIVE makes Execute win it again first.
        m_Status = UPLOAD_WAIT_ACTIVE;
        Scheduler(context).ReleaseActive(this);
        PostponeProcessing(Scheduler(context), UNREADABLE_RETRY_DELAY);
        return;
    }
    Scheduler(context).ProcessErrorCode(this, status);
    SettleIfFinished(context);
}

void CUploadFileCommand::HandlePushResponse(CCommandContext& context, const TParameterMap& params) {
    CUpdateEngine* engine = context.m_UpdateEngine;
    CSyncItem* item = context.Item();
    m_Status = UPLOAD_REQUEST_CACHE;
    const std::string fileId = Value(params, "fileid");
    const std::string lut = Value(params, "lut");
    const std::string fileKey = Value(params, "filekey");
    // Both the file ID and the lut are needed to commit. An answer saying that the file exists is
    // let through without them and goes on to CommitFileUploaded.
    if ((fileId.empty() || lut.empty()) && Value(params, "error") != RESPONSE_EXISTS) {
        VLOG(1, "Invalid push file response");
        UploadFinished(context);
        return;
    }
    const std::string projectId = ProjectId(context);
    engine->UpdatedItems().AddPushDelayItem(item->id(), m_LocalName, m_Mtime);
    // Commits the values of the pushed copy, not those of the item as it is now. If the copy was
    // taken at time 100 and the file was edited at 130 during the push, recording 100 leaves the
    // edit recognisable as new.
    engine->LocalUpdate().CommitFileUploaded(item, fileId, lut, m_Md5, m_Signature, m_Entropy, m_LocalName, m_Mtime,
                                             m_Size, fileKey);
    UploadFinished(context);
    engine->TransferMonitor().NotifyItemSendFinished(projectId, item, m_Size, nullptr);
}

void CUploadFileCommand::HandlePushError(CCommandContext& context, os::EStatusCode status,
                                         const TParameterMap& params) {
    CUpdateEngine* engine = context.m_UpdateEngine;
    CSyncItem* item = context.Item();
    CUpdateScheduler& scheduler = Scheduler(context);
    const char* code = nullptr;
    auto error = params.find("error");
    // code is a plain pointer, so the comparisons below go by address. They need the constant that
    // GetServerResponseCode returns and would fail with the text from the map.
    if (error != params.end()) code = GetServerResponseCode(error->second);
    m_Status = UPLOAD_REQUEST_CACHE;
    ++m_RetryCount;
    // An interrupted push keeps its uploading mark; other failures take it away.
    if (status != os::kOperationInterrupted) engine->ItemsDb().MarkFileNotUploading(item);
    engine->TransferMonitor().NotifyItemSendFinished(ProjectId(context), item, m_Size, code);
    // The item may have stopped needing an upload while the push ran, so the error no longer
    // matters and the command ends.
    if (!IsFileUploadUpdate(context)) {
        UploadFinished(context);
        return;
    }
    if (code == RESPONSE_PERMISSION_NOT_ALLOWED) {
        // The command may stay parked for long, so it keeps neither its MD5 registration, its
        // prepared transfer nor its active place.
        ForgetPendingMd5(context);
        m_Mtime = item->mtime();
        m_Size = item->size();
        engine->NotifyPermissionsDenied(item, NeededPermission(*item));
        AbortTransfer(context);
        m_Status = UPLOAD_NOT_PERMITTED;
        scheduler.ReleaseActive(this);
        Wait(context);
        return;
    }
    // A conflict, or a name collision that HandleNameCollision has dealt with, is retried at once.
    // The state is UPLOAD_REQUEST_CACHE, so the next run takes a new copy and goes through the
    // conflict check again.
    if (item->HasFlag(FLAG_CONFLICT) ||
        (code == RESPONSE_EXISTS && engine->ItemsDb().HandleNameCollision(item))) {
        RunNow(context);
        return;
    }
    if (code == RESPONSE_EXISTS && !item->has_srv_file_id() && m_ExistsCheck == 0) {
        // A new file whose name the service holds: the file there may be this very content, from
        // a push the service took and whose answer was never committed. Sent again, it would be
        // refused every time; the content check links the item to it, and anything else is
        // handled below after the next refusal.
        m_ExistsCheck = 1;
        RunNow(context);
        return;
    }
    // The service's error code is tried first. Without one, or when the general handling declines
    // it, the status of the transfer decides about the retry.
    if (!code || !ProcessGeneralErrorResponse(context, code)) scheduler.ProcessErrorCode(this, status);
    SettleIfFinished(context);
}

void CUploadFileCommand::HandlePushAbort(CCommandContext& context) {
    CSyncItem* item = context.Item();
    if (item->status() != AgentDirty) context.m_UpdateEngine->ItemsDb().MarkFileNotUploading(item);
    // PerformAbort sets UPLOAD_ABORTED, so an abort reported in UPLOAD_PUSHING came from
    // elsewhere, for instance from NotifySyncEnabled. The upload is still wanted and starts over
    // with a new copy; in the other case this was the awaited last result and the command ends.
    if (m_Status == UPLOAD_PUSHING) {
        m_ResponseMsgId = 0;
        m_WaitUntil = 0;
        m_Status = UPLOAD_REQUEST_CACHE;
        RunNow(context);
        return;
    }
    m_Status = UPLOAD_REQUEST_CACHE;
    UploadFinished(context);
}

void CUploadFileCommand::PerformAbort(CCommandContext& context) {
    CUpdateScheduler& scheduler = Scheduler(context);
    // The abort is already under way, so a repeated call just renews the wait for the transfer's
    // last result.
    if (m_Status == UPLOAD_ABORTED) {
        scheduler.SetDelay(this, AFTER_ABORT_DELAY);
        return;
    }
    m_ResponseMsgId = 0;
    m_WaitUntil = 0;
    context.m_UpdateEngine->ProgressManager().NotifyLocalChanges();
    if (m_Status == UPLOAD_PUSHING) {
        VLOG(3, "Abort file push item ID " << m_ItemId << " path " << m_RequestCachePath);
        AbortTransfer(context);
        // Alive until the transfer's last result has come.
        PostponeProcessing(scheduler, AFTER_ABORT_DELAY);
    } else {
        if (m_Status == UPLOAD_CACHING) {
            VLOG(4, "Abort cache file item ID " << m_ItemId << " path " << m_RequestCachePath);
            AbortTransfer(context);
        }
        UploadFinished(context);
    }
    // Makes ProcessFileResponse treat a late push result as that of an abort. It is also written
    // after UploadFinished, so Finish must leave the object alive.
    m_Status = UPLOAD_ABORTED;
}

void CUploadFileCommand::ForgetPendingMd5(CCommandContext& context) {
    // Registered once per accepted snapshot: removed once, so that another upload of the same
    // content keeps its own entry.
    if (!m_PendingMd5) return;
    context.m_UpdateEngine->RemovePendingMD5Upload(m_Md5);
    m_PendingMd5 = false;
}

void CUploadFileCommand::SettleIfFinished(CCommandContext& context) {
    // The general handling and the status-code retry finish a command without knowing what an
    // upload registered.
    if (!IsFinished()) return;
    // Withdrawing needs the item for its path and ID. If the item is gone, the time below is reset
    // without a report.
    if (context.SafeItem()) WithdrawUploadError(context);
    m_UpdateErrorTime = 0;
    ForgetPendingMd5(context);
}

// Ends the command on success, failure and abort alike. Reports and registrations are settled
// before Finish, while the item can still be looked up.
void CUploadFileCommand::UploadFinished(CCommandContext& context) {
    if (context.SafeItem()) WithdrawUploadError(context);
    m_UpdateErrorTime = 0;
    ForgetPendingMd5(context);
    Finish(context);
}

// --- connection, sync switch, confirmation ---

void CUploadFileCommand::NotifyConnected(CCommandContext& context) {
    // A push that was running when the connection broke is started over from a new copy. The three
    // states below it keep their place and run at once, since they may have been waiting for the
    // connection; caching and parked commands depend on other events.
    switch (m_Status) {
        case UPLOAD_PUSHING:
        case UPLOAD_ABORTED:
            m_Status = UPLOAD_REQUEST_CACHE;
            m_WaitUntil = 0;
            RunNow(context);
            break;
        case UPLOAD_REQUEST_CACHE:
        case UPLOAD_CACHED:
        case UPLOAD_READY_TO_PUSH:
            RunNow(context);
            break;
        default:
            break;
    }
}

void CUploadFileCommand::NotifyDisconnected(CCommandContext&) {
    m_ResponseMsgId = 0;
    m_WaitUntil = 0;
    // The answer to an open question won't come over the lost connection. The copy stays valid,
    // and NotifyConnected runs UPLOAD_CACHED again, so no fire time is set here.
    if (m_Status == UPLOAD_PARTIAL_INFO || m_Status == UPLOAD_PUSH_CHECK) m_Status = UPLOAD_CACHED;
}

void CUploadFileCommand::NotifySyncEnabled(CCommandContext& context, bool enabled) {
    // Other states send no file content and are left alone. m_Status stays UPLOAD_PUSHING, so the
    // reported abort makes HandlePushAbort start the upload over and not finish it.
    if (enabled || m_Status != UPLOAD_PUSHING) return;
    VLOG(3, "Sync disbled, abort file push item ID " << m_ItemId << " path " << m_RequestCachePath);
    AbortTransfer(context);
    PostponeProcessing(Scheduler(context), AFTER_ABORT_DELAY);
}

void CUploadFileCommand::CommitUpdate(CCommandContext& context) {
    // The consent RequestResolveConflict asks the client for; with it set, the next run in
    // UPLOAD_CACHED processes the conflict without asking.
    m_ProcessConflict = true;
    RunNow(context);
}

void CUploadFileCommand::InternalDump(CInternalDump& dump) const {
    const double now = platform::Clock().Now();
    dump.Dump("m_ItemId", m_ItemId);
    dump.Dump("m_NextFireTime", m_NextFireTime);
    // Negative once the command is overdue: a fire time of 50.0 read at 52.5 gives -2.5.
    dump.Dump("DelayFromNow", m_NextFireTime - now);
    dump.Dump("m_RetryCount", m_RetryCount);
    dump.Dump("m_Status", int(m_Status));
    dump.Dump("m_ProcessConflict", m_ProcessConflict);
    dump.Dump("m_Mtime", int64_t(m_Mtime));
    dump.Dump("m_Size", m_Size);
    dump.Dump("m_TransferSize", m_TransferSize);
    dump.Dump("m_Offset", m_Offset);
    dump.Dump("m_UpdateErrorTime", m_UpdateErrorTime);
    dump.Dump("m_Path", m_Path);
    dump.Dump("m_RequestCachePath", m_RequestCachePath);
    dump.Dump("m_CachePath", m_CachePath);
    dump.Dump("m_LocalName", m_LocalName);
    dump.Dump("m_Metainfo", m_Metainfo);
    dump.Dump("m_Md5", m_Md5);
    dump.Dump("m_Signature", m_Signature);
    dump.Dump("m_Entropy", m_Entropy);
}

bool CUploadFileCommand::HasPermissionsIssue(CUpdateEngine* engine, const CSyncItem* item) {
    // A file without a service ID counts as having an issue without a look at its command. For
    // others the answer is yes while their upload is parked for lack of permission.
    if (!item->has_srv_file_id()) return true;
    const auto* command =
        static_cast<const CUploadFileCommand*>(engine->UpdateScheduler().FindCommand(item->id(), KIND));
    return command && command->m_Status == UPLOAD_NOT_PERMITTED;
}

bool ProcessInScheduler(CUpdateScheduler& scheduler, CUploadFileCommand* command, bool unique) {
    bool held = false;
    auto find = [&](CCommand* c) {
        // Compares addresses and doesn't look into command, which the scheduler may no longer
        // hold. Returning false stops the traversal at the match; going on would overwrite held
        // with the next comparison.
        held = c == command;
        return !held;
    };
    scheduler.Traverse(find);
    if (!held) return false;
    scheduler.Process(command, unique);
    return true;
}

// The caller takes over the new object; nothing here keeps a pointer to it.
CCommand* CreateCUploadFileCommand(CCommandContext& context) { return new CUploadFileCommand(context.m_ItemId); }

}  // namespace velko::sync
