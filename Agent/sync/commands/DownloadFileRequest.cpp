/*
 * Takes a file version offered by the service from the request to the placed file. Process checks
 * the request, disk space and quota, records the version in the database and then either declines
 * the content or starts a transfer. The transfer's result reaches ProcessFileResponse, which has
 * PlaceFile store the version as pending and try to put the file in place; Handle repeats the
 * placing for rows still pending. The row's status links these steps: ServerDirty waits for the
 * transfer, PendingUpdate for the placing. The download manager's record of running transfers must
 * be closed with Ended for each one started.
 */
#include "Agent/sync/commands/DownloadFileRequest.h"

#include <sqlite3.h>

#include <cstdio>

#include "Agent/sync/commands/FileDownloadManager.h"
#include "Agent/sync/commands/RequestAnswers.h"
#include "Agent/sync/engine/CommandFactory.h"
#include "Agent/sync/engine/UpdateEngine.h"
#include "Agent/sync/files/FileSystemTraits.h"
#include "Agent/sync/update/ServerUpdate.h"
#include "common/base/Logger.h"
#include "common/base/SwallowedException.h"
#include "common/data/Loggable.h"
#include "common/text/Encoding.h"
#include "common/text/LogText.h"

namespace velko::sync {

namespace {

// Left out of the request's log line before the secrets are masked (the one redaction function
// masks "filekey" and its kin).
const char* const kLogExcluded[] = {"changedbyfullname", "changedbyemail", "userid", "username",
                                    "user",              "name",           "fullname", "password"};

// Only the presence of these parameters is checked. A "size" that is there but unreadable passes
// and is later taken as 0.
const char* const kRequired[] = {"projectid", "parentid", "filename", "timestamp",
                                 "size",      "fileid",   "lut",      "md5"};

// The fallback stands in only for an absent parameter; one that is present but empty comes back
// empty.
std::string Text(const CDownloadFileRequest::TRequestParams& params, const char* name,
                 const std::string& fallback = std::string()) {
    auto it = params.find(name);
    return it == params.end() ? fallback : it->second;
}

// The C conversions the service's numbers are read with: unparsable text reads as 0.
long long Int64(const std::string& text) {
    long long value = 0;
    // Reads leading digits and ignores what follows: "12abc" gives 12, "abc" gives 0.
    return std::sscanf(text.c_str(), "%lld", &value) == 1 ? value : 0;
}

// The fallback covers absence, not bad text: with a fallback of -1 a missing "exp_size" gives -1,
// while "x" gives 0.
long long Int64(const CDownloadFileRequest::TRequestParams& params, const char* name, long long fallback) {
    auto it = params.find(name);
    return it == params.end() ? fallback : Int64(it->second);
}

uint32_t UInt32(const std::string& text) {
    unsigned value = 0;
    return std::sscanf(text.c_str(), "%u", &value) == 1 ? value : 0;
}

std::string LogParams(const CDownloadFileRequest::TRequestParams& params, bool excluding) {
    // Works on a copy, because the request still needs the left-out values, such as
    // "changedbyfullname", after it has been logged.
    CDownloadFileRequest::TRequestParams shown = params;
    if (excluding)
        for (const char* name : kLogExcluded) shown.erase(name);
    return LoggableParams(shown);
}

// Each call builds a new object. Process therefore keeps the one that ran CreateFile, since it
// asks the same object for MissingContent() afterwards.
CServerUpdate ServerUpdateOf(CUpdateEngine* engine) {
    return CServerUpdate(engine, engine->Config().Get(), engine->PathCache(), engine->ItemsDb(), engine->ProjectsDb(),
                         engine->SyncDb());
}

CDownloadFileRequest::CreateFileHook& CreateFileForTests() {
    // Empty until a test sets it, and an empty hook makes Process use the real CreateFile.
    static CDownloadFileRequest::CreateFileHook hook;  // engine thread only
    return hook;
}

CFileDownloadManager& Downloads(CUpdateEngine* engine) { return engine->FileDownloadManager(); }

// The transfer's entropy statistics of the downloaded content, null when it sent none.
const std::string* EntropyText(const CDownloadFileRequest::TParameterMap& params) {
    // Points into the caller's map, so the result is valid only as long as that map is unchanged.
    // An empty text counts as none.
    auto it = params.find("entropy");
    return it == params.end() || it->second.empty() ? nullptr : &it->second;
}

// The space left after the download, computed wide: sizes come from the service.
__int128 SpaceLeft(long long available, long long receiving, long long size, long long offset) {
    // The offset is added back because those bytes of a resumed download are already here. With
    // 1000 available, 300 still being received, a size of 500 and an offset of 200, 400 are left.
    // The cast on the first operand makes the whole sum 128 bits wide.
    return __int128(available) - receiving - size + offset;
}

}  // namespace

const char* CDownloadFileRequest::Kind() const { return DOWNLOAD_FILE_REQUEST; }

void CDownloadFileRequest::SetCreateFileForTests(CreateFileHook hook) { CreateFileForTests() = std::move(hook); }

CCommand* CreateCDownloadFileRequest(CCommandContext& context) { return new CDownloadFileRequest(context.m_ItemId); }

// --- the request ---

void RefuseContent(CUpdateEngine* engine, uint32_t msgId, int64_t fspid, const std::string& projectId,
                   CSyncItem* item, int64_t size) {
    // Declining is answered with OK, not with an error: the version is dealt with here and only
    // its bytes are not wanted.
    VLOG(4, "Sync drop download: msgid=" << msgId << " itemid " << item->id() << " fileid " << item->srv_file_id());
    engine->TransferMonitor().NotifyItemReceiveDropped(projectId, item, size);
    engine->SendOk(msgId, fspid);
}

bool ResolveLocally(CUpdateEngine* engine, CSyncItem* item) {
    // Process is static and has no command context, so one is built here for the traits, with the
    // project folder loaded first.
    CCommandContext context(engine, item);
    context.LoadProjectFolder();
    return context.Traits().ResolveLocally(context);
}

bool CDownloadFileRequest::RequestFileDownload(CUpdateEngine* engine, const std::string& cacheFolder,
                                               CSyncItem* item, SDownloadRequest& request, int64_t fspid) {
    // A second request for an item whose download is already running is refused under its own
    // message id; nothing is recorded for it, so the running transfer's record stays as it is.
    if (!engine->FileCache().RequestDownload(cacheFolder, item, REQ_TYPE_ORIGINAL, request)) {
        VLOG(3, "SyncId(" << item->id() << ") already in download.");
        engine->SendError(request.m_MessageId, fspid, RESPONSE_INVALID_PARAMETER, 0);
        return false;
    }
    VLOG(3, "Sync request download file(" << request.m_LocalPath << ") serverId(" << request.m_TransferId
                                          << ") cache(" << request.m_DestinationPath << ")");
    CFileDownloadManager::SDownload download;
    download.m_TransferId = request.m_TransferId;
    download.m_MessageId = request.m_MessageId;
    download.m_Fspid = fspid;
    // Only the bytes still to come are recorded: a size of 500 with an offset of 200 counts as
    // 300. The transfer monitor below is given the full size.
    download.m_Bytes = request.m_Size - request.m_Offset;
    download.m_CacheName = CFileCache::GenerateFilename(item->srv_file_id(), REQ_TYPE_ORIGINAL, item->srv_lut());
    // Must be matched by Ended, which ProcessFileResponse calls when the result arrives and Abort
    // calls when it closes the download early.
    Downloads(engine).Started(item->id(), download);
    engine->TransferMonitor().NotifyItemReceiveStarted(request.m_ProjectId, item, request.m_Size);
    return true;
}

// Answers the message on every return that does not start a transfer. Once a transfer runs, the
// message stays open and ProcessFileResponse answers it. The checks go from cheap to costly, and
// nothing is written to the database before parent, space and quota have passed.
void CDownloadFileRequest::Process(CUpdateEngine* engine, uint32_t msgId, const TRequestParams& params) {
    VLOG(3, "Sync download file request: " << LogParams(params, true));
    const int64_t fspid = BatchFileOperationId(params);
    for (const char* name : kRequired) {
        if (params.count(name) == 0) {
            engine->SendError(msgId, fspid, RESPONSE_INVALID_PARAMETER, 0);
            return;
        }
    }
    const std::string projectId = Text(params, "projectid");
    const std::string parentId = Text(params, "parentid");
    const std::string fileId = Text(params, "fileid");
    // A name that names nothing would make the item stand for its folder; one too long for a file
    // name could never be placed.
    if (const char* refusal = ServiceNameRefusal(Text(params, "filename"))) {
        VLOG(1, "Sync download file request without a usable file name (" << refusal << ", "
                                                                        << Text(params, "filename").size()
                                                                        << " bytes): file ID " << LogText(fileId));
        engine->SendError(msgId, fspid, refusal, 0);
        return;
    }
    const long long size = Int64(params, "size", 0);
    const long long offset = Int64(params, "offset", 0);
    try {
        CItemsDb& items = engine->ItemsDb();
        CSyncItemPtr parent = items.FindItemWithFileId(parentId, "");
        if (!parent || !parent->IsFolder()) {
            VLOG(3, "Sync parent folder " << LogText(parentId) << " not found");
            engine->SendError(msgId, fspid, RESPONSE_PARENT_NOT_FOUND, 0);
            return;
        }
        // Looks at the parent's own status and at its ancestors: a file recorded below any of them
        // would land in a tree that is about to be removed.
        if (parent->status() == AgentObsolete || parent->status() == PendingDelete || items.IsObsoleteSubitem(*parent)) {
            VLOG(3, "Sync parent folder " << LogText(parentId) << " is obsolete");
            engine->SendError(msgId, fspid, RESPONSE_PARENT_DELETE_PENDING, 0);
            return;
        }

        SServerCreateFile create;
        create.m_Parent = parent;
        create.m_ServerFileId = fileId;
        create.m_ServerLut = Text(params, "lut");
        create.m_Name = Text(params, "filename");
        create.m_Size = size;
        create.m_Mtime = static_cast<long>(Int64(params, "timestamp", 0));
        create.m_Md5 = Text(params, "md5");
        create.m_LastModUserId = Int64(params, "changedbyuserid", 0);
        create.m_ExpectedMtime = static_cast<long>(Int64(params, "exp_timestamp", 0));
        // -1 keeps "no expected size given" apart from an expected size of 0, which an empty file
        // has.
        create.m_ExpectedSize = Int64(params, "exp_size", -1);
        create.m_ExpectedMd5 = Text(params, "exp_md5");
        // Kept with the pending version: a LAN peer holding the same key may be served the file
        // while it arrives, and the key is what the has-file check compares.
        create.m_FileKey = Text(params, "filekey");

        // A LAN source needs the file key and one sign of a peer: "isonfsa" with a value other
        // than "n", or "fsahint". A key with "isonfsa" set to "n" and no hint is not enough; the
        // same request with a hint is.
        const bool hasFileKey = params.count("filekey") != 0;
        const bool lanSource =
            hasFileKey && ((params.count("isonfsa") != 0 && Text(params, "isonfsa") != "n") || params.count("fsahint") != 0);

        // The folder may be null here; that case is refused further down, together with unreadable
        // disk space, before anything uses the folder.
        CProjectFolderPtr folder = engine->ProjectFolders().ProjectFolderForItem(parent.Get());
        if (folder) create.m_RootId = folder->RootId();
        long long localCount = 0, localSize = 0;
        engine->FolderStatusDb().GetLocalSize(localCount, localSize);

        long long available = 0;
        // Starts as a failure so that the log line below also shows a status other than success
        // when there is no folder to ask about.
        os::EStatusCode spaceStatus = os::kInvalidPath;
        if (folder) spaceStatus = engine->OutOfDiskManager().AvailableSpace(folder->RootPath(), available);
        if (!folder || spaceStatus != os::kSuccess) {
            VLOG(3, "Sync project root folder for folder ID " << LogText(parentId)
                                                              << " not found, suspend project, status="
                                                              << os::EnumString(spaceStatus));
            // Both cases suspend the project and have the folders reconciled, but the answers
            // differ: TRY_LATER when the project folder is unknown, OUT_OF_DISK_SPACE when it is
            // known but its free space could not be read.
            engine->OutOfDiskManager().RequestSuspendProject(projectId, "InvalidProject");
            engine->ProjectFolders().RequestReconcile();
            engine->SendError(msgId, fspid, folder ? RESPONSE_OUT_OF_DISK_SPACE : RESPONSE_TRY_LATER, 0);
            return;
        }

        // Downloads already running have claimed space that the file system still reports as free,
        // so it is taken off before this file is judged.
        const long long receiving = Downloads(engine).BytesReceiving();
        if (SpaceLeft(available, receiving, size, offset) < kDiskReserve) {
            engine->OutOfDiskManager().NotifyOutOfDiskSpace(create.m_RootId, projectId);
            VLOG(3, "Cannot download, low disk space: " << available << " receiving: " << receiving);
            engine->SendError(msgId, fspid, RESPONSE_OUT_OF_DISK_SPACE, 0);
            return;
        }

        const CSyncConfig* config = engine->Config().Get();
        // A negative quota means no limit; a missing configuration is treated the same way.
        const long long quota = config ? config->DiskQuota() : -1;
        if (quota >= 0 && __int128(size) + localSize > quota) {
            // A new version replaces the old one's bytes, so the old size is taken off. With a
            // quota of 1000, 900 allocated and a file of 200, the sum of 1100 is too much; if the
            // file replaces one of 150, the result is 950 and it may go on.
            CSyncItemPtr existing = items.FindItemWithFileId(fileId, "");
            const bool replacement = existing && __int128(size) + localSize - existing->size() <= quota;
            if (!replacement) {
                VLOG(3, "Cannot download, disk quota exhausted: allocated " << localSize << " file " << size
                                                                            << " quota " << quota);
                engine->SendError(msgId, fspid, RESPONSE_OUT_OF_DISK_SPACE, 0);
                StringMap report = params;
                // The file key opens the file's content to LAN peers: it goes nowhere else.
                report.erase("filekey");
                report["allocated"] = std::to_string(localSize);
                report["quota"] = std::to_string(quota);
                if (existing) report["itemId"] = std::to_string(existing->id());
                engine->ReportError(SYNC_ERROR_DISK_QUOTA_EXCEEDED, report, projectId);
                // Running over the quota switches syncing off as a whole, not just this download.
                engine->SetSyncEnabled(false);
                return;
            }
        }

        CServerUpdate update = ServerUpdateOf(engine);
        CSyncItemPtr item;
        {
            // The block ends the transaction before the item is judged and a transfer is started.
            // If CreateFile throws, the row changes roll back and a handler below answers.
            sqlite3x::sqlite3_transaction transaction(engine->SyncDb());
            item = CreateFileForTests() ? CreateFileForTests()(create) : update.CreateFile(create);
            transaction.commit();
        }
        if (!item) {
            // Unanswered, the service would wait for an answer that never comes.
            VLOG(3, "CDownloadFileRequest: file with serverId(" << LogText(fileId) << ") not found");
            engine->SendError(msgId, fspid, RESPONSE_SYNC_ERROR, 0);
            return;
        }

        // "transfer_fileid" wins; without it the low 32 bits of "fspid" serve, so 4294967301
        // becomes 5. With neither the id stays 0.
        uint32_t transferId = 0;
        if (params.count("transfer_fileid")) transferId = UInt32(Text(params, "transfer_fileid"));
        else if (params.count("fspid")) transferId = static_cast<uint32_t>(static_cast<uint64_t>(Int64(params, "fspid", 0)));

        // CreateFile can leave the row in sync, and then there is nothing to transfer.
        if (item->status() == InSync) {
            VLOG(3, "Sync item " << item->id() << ": content already in place");
            RefuseContent(engine, msgId, fspid, projectId, item.Get(), size);
            return;
        }
        // The order matters: when content is known to be missing, ResolveLocally is not even asked
        // and the transfer goes ahead.
        if (!update.MissingContent() && ResolveLocally(engine, item.Get())) {
            RefuseContent(engine, msgId, fspid, projectId, item.Get(), size);
            return;
        }
        if (item->content_flags() & CONTENT_FLAG_FILTER) {
            VLOG(3, "Sync item " << item->id() << ": content filtered out");
            RefuseContent(engine, msgId, fspid, projectId, item.Get(), size);
            // A filtered item gets the offered time and size and is committed as created although
            // no file is placed, so its row does not go on waiting for content.
            sqlite3x::sqlite3_transaction transaction(engine->SyncDb());
            item->set_mtime(create.m_Mtime);
            item->set_size(size);
            update.CommitItemCreated(item.Get());
            transaction.commit();
            return;
        }
        // The service says it has no content to send. Unless a LAN peer can supply it, a transfer
        // would have no source, so the content is asked for instead.
        if (Text(params, "nocontent") == "y" && !lanSource) {
            engine->SendError(msgId, fspid, RESPONSE_CONTENT_NEEDED, 0);
            return;
        }

        SDownloadRequest request;
        request.m_TransferId = transferId;
        request.m_MessageId = msgId;
        request.m_LocalPath = engine->PathCache().Path(item.Get());
        request.m_ProjectPath = engine->PathCache().ProjectPath(item.Get());
        request.m_ItemId = item->id();
        request.m_ProjectId = projectId;
        request.m_ParentId = parentId;
        request.m_FileId = fileId;
        request.m_Mtime = create.m_Mtime;
        request.m_Offset = offset;
        request.m_Size = size;
        // The only field that arrives hex encoded and is decoded here.
        if (params.count("metainfo")) request.m_MetaInfo = CHexEncoding::Decode(Text(params, "metainfo"));
        request.m_Md5 = create.m_Md5;
        request.m_Name = item->LocalName();
        request.m_ChangedBy = Text(params, "changedbyfullname");
        request.m_FileKey = Text(params, "filekey");
        request.m_ChangedById = create.m_LastModUserId;
        request.m_SyncDownload = true;
        // -1 stands for no hint, so a hint of 0 remains a value of its own.
        request.m_LanHint = Int64(params, "fsahint", -1);
        request.m_Fspid = fspid;
        try {
            // The folder is not null here, as that case returned above. The version's row is
            // already committed, so a failure in this step leaves it in the database; the handlers
            // below log the step under its own name.
            RequestFileDownload(engine, folder->FileCacheFolder(), item.Get(), request, fspid);
        } catch (const sqlite3x::database_error& e) {
            engine->ProcessException("RequestFileDownload", __LINE__, e, false);
            engine->SendError(msgId, RESPONSE_FAILURE, 0);
        } catch (const CFileExistsError&) {
            engine->SendError(msgId, RESPONSE_FILE_EXIST, 0);
        } catch (const CConsistencyError& e) {
            engine->ProcessException("RequestFileDownload", __LINE__, e, false);
            engine->SendError(msgId, RESPONSE_SYNC_ERROR, 0);
        }
    } catch (const sqlite3x::database_error& e) {
        engine->ProcessException("CDownloadFileRequest", __LINE__, e, false);
        engine->SendError(msgId, RESPONSE_FAILURE, 0);
    } catch (const CFileExistsError&) {
        // Has an answer code of its own and, unlike the other handlers, is not passed to
        // ProcessException.
        engine->SendError(msgId, RESPONSE_FILE_EXIST, 0);
    } catch (const CConsistencyError& e) {
        engine->ProcessException("CDownloadFileRequest", __LINE__, e, false);
        engine->SendError(msgId, RESPONSE_SYNC_ERROR, 0);
    } catch (const CSyncDbRecoveryError& e) {
        engine->ProcessException("CDownloadFileRequest", __LINE__, e, false);
        engine->SendError(msgId, RESPONSE_FAILURE, 0);
    } catch (const CProjectConnectError& e) {
        engine->ProcessException("CDownloadFileRequest", __LINE__, e, false);
        engine->SendError(msgId, RESPONSE_FAILURE, 0);
    } catch (const std::exception& e) {
        engine->ProcessException("CDownloadFileRequest", __LINE__, e, false);
        engine->SendError(msgId, RESPONSE_FAILURE, 0);
    } catch (...) {
        // Catches what does not derive from std::exception, so that the service gets an answer in
        // this case too.
        engine->ProcessException("CDownloadFileRequest", __LINE__, false, false);
        engine->SendError(msgId, RESPONSE_FAILURE, 0);
    }
}

// --- the command ---

void CDownloadFileRequest::InternalDump(CInternalDump& dump) const {
    CServerCommand::InternalDump(dump);
    dump.Dump("m_ErrorReported", m_ErrorReported);
    dump.Dump("m_CommitGranted", m_CommitGranted);
}

// Runs whenever the scheduler wakes the command and decides by the row's status. If the item or
// its folder is gone, or the status is neither of the two waiting ones, there is nothing left to
// place: a reported error is withdrawn and the command ends.
void CDownloadFileRequest::Handle(CCommandContext& context) {
    CSyncItem* item = context.SafeItem();
    CProjectFolder* folder = item ? context.LoadProjectFolder() : nullptr;
    if (!folder || (item->status() != PendingUpdate && item->status() != ServerDirty)) {
        ClearError(context);
        Finish(context);
        return;
    }
    if (item->status() == ServerDirty) {
        // The transfer's result wakes it.
        Scheduler(context).SetInfiniteDelay(this);
        return;
    }
    if (item->HasFlag(FLAG_REQ_RENAME)) {
        // Nothing is placed while the rename flag is set; the command just looks again later. A
        // conflict still being resolved holds the placing back in the same way, with a delay of
        // its own.
        Scheduler(context).SetDelay(this, PENDING_UPDATE_DELAY);
    } else if (context.m_UpdateEngine->ItemsDb().WaitConflictResolution(item)) {
        Scheduler(context).SetDelay(this, WAIT_CONFLICT_RESOLUTION_DELAY);
    } else {
        ProcessPendingUpdate(context);
    }
}

void CDownloadFileRequest::CommitPlaced(CCommandContext& context) {
    CUpdateEngine* engine = context.m_UpdateEngine;
    // Call this only after the traits reported PLACE_FILE_DONE, since it records the item as
    // created. The error is withdrawn and the command finished after the commit, so if the
    // database throws, the command has not been ended.
    sqlite3x::sqlite3_transaction transaction(engine->SyncDb());
    ServerUpdateOf(engine).CommitItemCreated(context.Item());
    transaction.commit();
    ClearError(context);
    Finish(context);
}

void CDownloadFileRequest::ContentMissing(CCommandContext& context) {
    // Counted apart from the attempts: those grow by two per run (the run and the placing), so
    // after a transfer result's own placing they would never reach a multiple of ten.
    if (++m_MissingCount % kMissingContentResetStep != 0) {
        // Runs between two multiples of the step only wait, as the content may still turn up; a
        // run that reaches a multiple goes on to the reset below.
        Scheduler(context).SetDelay(this, PENDING_UPDATE_DELAY);
        return;
    }
    // The row as stored: placing may have changed the loaded one.
    if (CSyncItem* item = context.ReloadItem()) {
        VLOG(3, "Sync item " << m_ItemId << ": content missing after " << m_MissingCount << " attempts, download again");
        item->set_status(ServerDirty);
        // Replaces all flags instead of adding one, so whatever was set before, a rename request
        // included, is dropped with the reset.
        item->set_flags(FLAG_MISSING);
        context.m_UpdateEngine->ItemsDb().Update(item, NO_SYNC_OPERATION);
    }
    ClearError(context);
    Finish(context);
}

void CDownloadFileRequest::ProcessPendingUpdate(CCommandContext& context) {
    // Without the grant nothing is placed and no attempt is counted. CommitUpdate can end this
    // wait early by setting the grant and waking the command.
    if (!RequestCommitCommand(context)) {
        Scheduler(context).SetDelay(this, UPDATE_RESPONSE_DELAY);
        return;
    }
    ++m_RetryCount;
    switch (context.Traits().PlaceFile(context, REQ_TYPE_ORIGINAL)) {
        case PLACE_FILE_DONE:
            CommitPlaced(context);
            return;
        case PLACE_FILE_POSTPONED:
            // Being postponed is not a failure, so an earlier error is withdrawn. The command is
            // suspended with no delay set here, unlike a retry.
            ClearError(context);
            SetSuspended(context);
            return;
        case PLACE_FILE_NO_CONTENT:
            ContentMissing(context);
            return;
        case PLACE_FILE_RETRY:
            // The comparison is strict, so the error comes on the first attempt after the limit.
            // The flag then keeps later attempts from reporting it again until ClearError resets
            // it.
            if (!m_ErrorReported && m_RetryCount > kPlaceAttemptsBeforeError) {
                ReportCannotPlace(context, "1");
                m_ErrorReported = true;
            }
            Scheduler(context).SetDelay(this, PENDING_UPDATE_DELAY);
            return;
    }
    // Reached only for a result outside the cases above; it keeps the command scheduled instead of
    // leaving it without a next run.
    Scheduler(context).SetDelay(this, PENDING_UPDATE_DELAY);
}

bool CDownloadFileRequest::RequestCommitCommand(CCommandContext& context) {
    // The grant sticks to the command: once given, the client is not asked again on later
    // attempts.
    if (m_CommitGranted) return true;
    CUpdateEngine* engine = context.m_UpdateEngine;
    CSyncItem* item = context.Item();
    SSyncItemNotification info;
    info.m_ItemId = item->id();
    info.m_Path = engine->PathCache().Path(item);
    info.m_Status = item->status();
    info.m_Type = item->item_type();
    info.m_Permissions = item->permissions();
    info.m_ServerFileId = item->has_srv_file_id() ? item->srv_file_id() : std::string();
    info.m_Size = item->size();
    CTwoWaySyncCoreClient* client = engine->CoreClient();
    // With no client attached there is nobody to ask, so the update counts as granted.
    m_CommitGranted = client ? client->RequestCommitUpdateCommand(DOWNLOAD_FILE_REQUEST, info) : true;
    return m_CommitGranted;
}

void CDownloadFileRequest::CommitUpdate(CCommandContext& context) {
    m_CommitGranted = true;
    // Wakes the command almost at once instead of letting the rest of UPDATE_RESPONSE_DELAY run
    // out.
    Scheduler(context).SetEpsilonDelay(this);
}

// Reports the error with "1" and withdraws it with "0". Both carry the same item id, and the path
// is empty when the item no longer exists.
void CDownloadFileRequest::ReportCannotPlace(CCommandContext& context, const char* err) {
    CUpdateEngine* engine = context.m_UpdateEngine;
    CSyncItem* item = context.SafeItem();
    StringMap params;
    params["path"] = item ? engine->PathCache().Path(item) : std::string();
    params["err"] = err;
    params["id"] = std::to_string(m_ItemId);
    // Withdrawn with an empty project: the error list drops the item.
    const std::string project = err[0] == '1' && item ? engine->PathCache().ProjectIdForItem(item) : std::string();
    engine->ReportError(SYNC_ERROR_CANNOT_PLACE_FILE, params, project);
}

void CDownloadFileRequest::ClearError(CCommandContext& context) {
    // Does nothing unless this command has reported an error, so every ending path can call it
    // without checking first.
    if (!m_ErrorReported) return;
    ReportCannotPlace(context, "0");
    m_ErrorReported = false;
}

// Needs an existing item with its project folder loaded and a status of PendingUpdate or
// ServerDirty; ProcessFileResponse checks this. The pending version is committed before any
// placing, so when the placing fails, Handle can try again from the stored row without a new
// transfer.
void CDownloadFileRequest::PlaceFile(CCommandContext& context, const TParameterMap& params) {
    CUpdateEngine* engine = context.m_UpdateEngine;
    ++m_RetryCount;
    {
        auto signature = params.find("signature");
        sqlite3x::sqlite3_transaction transaction(engine->SyncDb());
        // A null pointer says that the transfer sent no signature, which is not the same as an
        // empty one.
        ServerUpdateOf(engine).SetItemPending(context.Item(),
                                              signature == params.end() ? nullptr : &signature->second);
        // The content's statistics go in with the pending version rather than in a commit of
        // their own after the placing: both rows describe the bytes in the cache file, and
        // neither the placing nor a crash before it needs them apart.
        if (const std::string* entropy = EntropyText(params))
            engine->LocalUpdate().UpdateFileEntropy(context.Item(), *entropy);
        transaction.commit();
    }
    CSyncItem* item = context.Item();
    if (params.count("completed")) {
        // A transfer marked "completed" counts as granted: the client is not asked, and neither a
        // conflict nor a rename request holds the placing back.
        m_CommitGranted = true;
        const EPlaceFileResult result = context.Traits().PlaceFile(context, REQ_TYPE_ORIGINAL);
        if (result == PLACE_FILE_DONE) {
            CommitPlaced(context);
            return;
        }
        // Committed without its file, the row would say in sync, the next scan would find no
        // file and the delete would reach every other computer: the content is fetched again.
        if (result == PLACE_FILE_NO_CONTENT) {
            ContentMissing(context);
            return;
        }
    } else if (!engine->ItemsDb().WaitConflictResolution(item) && RequestCommitCommand(context) &&
               !item->HasFlag(FLAG_REQ_RENAME)) {
        // The conflict is tested first, so the client is not asked while one is open. The rename
        // flag comes last, so the grant may already be held when a rename delays the placing.
        if (context.Traits().PlaceFile(context, REQ_TYPE_ORIGINAL) == PLACE_FILE_DONE) {
            CommitPlaced(context);
            return;
        }
    }
    // Everything not settled above ends here and is left to Handle. With the grant the next
    // placing is tried after PENDING_UPDATE_DELAY; without it the wait is for the client's reply.
    Scheduler(context).SetDelay(this, m_CommitGranted ? PENDING_UPDATE_DELAY : UPDATE_RESPONSE_DELAY);
}

bool CDownloadFileRequest::ProcessFileResponse(CCommandContext& context, EFileResponseType type,
                                               os::EStatusCode status, const TParameterMap& params) {
    // False means the response is not for this command: it is of another type or carries
    // "reqType". Nothing has been changed at that point.
    if (type != DOWNLOAD_RESPONSE || params.count("reqType")) return false;
    CUpdateEngine* engine = context.m_UpdateEngine;
    VLOG(3, "Sync " << EnumString(type) << " process download response: ID " << m_ItemId << " status "
                    << os::EnumString(status) << " params " << LoggableParams(params));
    // Done before any early return, so the transfer is off the record however its result is
    // handled.
    Downloads(engine).Ended(m_ItemId);
    const uint32_t msgId = UInt32(Text(params, "msgid"));
    const int64_t fspid = Int64(params, "fspid", -1);
    const std::string errorText = Text(params, "errortext");
    bool retryShort = false, retryLater = false;
    // The longer text has to be tested first, because "TRY_LATER_SHORT" also contains "TRY_LATER"
    // and would otherwise be taken for the plain one.
    if (errorText.find("TRY_LATER_SHORT") != std::string::npos) {
        VLOG(3, "Download aborted, try later short");
        retryShort = true;
    } else if (errorText.find("TRY_LATER") != std::string::npos) {
        VLOG(3, "Download aborted, try later");
        retryLater = true;
    }
    // A failed transfer is answered at once. A successful one only once the pending version
    // is stored: the service holds an answered file as delivered and never sends it again, and
    // a restart drops a row still waiting for its transfer, together with its cache file.
    if (status != os::kSuccess) engine->SendError(msgId, fspid, errorText.c_str(), 0);

    CSyncItem* item = context.SafeItem();
    if (!item || !context.LoadProjectFolder()) {
        // The item or its folder went away during the transfer, so the content has no place to go.
        // OK closes the message; a failed transfer has already been answered above.
        if (status == os::kSuccess) engine->SendOk(msgId, fspid);
        ClearError(context);
        Finish(context);
        return true;
    }
    const std::string projectId = engine->PathCache().ProjectIdForItem(item);
    const int64_t size = Int64(params, "size", 0);
    if (status == os::kFailure) {
        VLOG(3, "Download aborted");
        engine->TransferMonitor().NotifyItemReceiveDropped(projectId, item, size);
        // A short retry keeps the pending version as a later one does: made in sync with the
        // new lut but without its content, the file's next local edit would overwrite the
        // newer version on the service.
        if (retryShort) VLOG(3, "Download aborted, pending state kept");
        ClearError(context);
        Finish(context);
        // A row that has no name is removed unless the service said to try later. TRY_LATER_SHORT
        // does not set retryLater, so a nameless row goes in that case as well.
        if (!retryLater && !item->has_name()) engine->ItemsDb().Delete(item, NO_SYNC_OPERATION);
        return true;
    }
    if (status != os::kSuccess) {
        VLOG(4, "Download failed - setting finished");
        engine->TransferMonitor().NotifyItemReceiveDropped(projectId, item, size);
        // For the remaining failures only the command ends; the row is left unchanged.
        ClearError(context);
        Finish(context);
        return true;
    }
    try {
        engine->TransferMonitor().NotifyItemReceived(projectId, item, size);
        // In any other status the row is not waiting for this content, so nothing is placed and
        // only the statistics are stored.
        const bool placing = item->status() == PendingUpdate || item->status() == ServerDirty;
        if (placing) PlaceFile(context, params);  // stores the statistics itself
        // Fetched again because PlaceFile may have reloaded the item, which makes the earlier
        // pointer unusable.
        item = context.SafeItem();
        // Null after a placing, as PlaceFile has already stored the statistics with the pending
        // version; this avoids writing them twice.
        const std::string* entropy = placing ? nullptr : EntropyText(params);
        if (item && entropy) engine->LocalUpdate().UpdateFileEntropy(item, *entropy);
        if (item) engine->ItemsDb().Update(item, NO_SYNC_OPERATION);
    } catch (const sqlite3x::database_error& e) {
        VLOG(1, "Download file request update exception: [" << e.code() << ": " << e.what() << "]");
        // SQLite keeps the basic result in the low byte of an extended code: SQLITE_IOERR_READ is
        // 266, and 266 & 0xff is 10, which is SQLITE_IOERR. PlaceFile raises m_RetryCount on each
        // pass, so a lasting I/O error stops being retried.
        if (m_RetryCount <= kIoErrorRetries && (e.code() & 0xff) == SQLITE_IOERR) {
            // Answered by the result handed in again.
            Downloads(engine).PostResponseAgain(m_ItemId, DOWNLOAD_RESPONSE, status, params);
            return true;
        }
        // The content may not be kept: the service is to send it again.
        engine->SendError(msgId, fspid, RESPONSE_FAILURE, 0);
        throw;
    } catch (...) {
        LogCurrentException("Download file request not stored; answered FAILURE, passing on", 4);
        engine->SendError(msgId, fspid, RESPONSE_FAILURE, 0);
        // Passed on after the answer, so the caller still sees the failure while the service is
        // not left waiting.
        throw;
    }
    engine->SendOk(msgId, fspid);
    return true;
}

void CDownloadFileRequest::Abort(CCommandContext& context) {
    CUpdateEngine* engine = context.m_UpdateEngine;
    CSyncItem* item = context.SafeItem();
    // CommitDownload is not called for an item flagged as a local copy. If the item is gone, or
    // the cache reports false, only Finish remains to be done.
    if (item && !item->HasFlag(FLAG_LOCAL_COPY) && engine->FileCache().CommitDownload(item->id(), REQ_TYPE_ORIGINAL)) {
        VLOG(3, "Sync item " << item->id() << ": aborted download");
        // Closes the bookkeeping of the aborted transfer: its record is ended, the monitor is told
        // and the parent's count of downloads goes down.
        Downloads(engine).Ended(item->id());
        engine->TransferMonitor().NotifyItemReceived(std::string(), item, item->size());
        engine->FolderStatusDb().UpdateParentDownloadCountDown(item->parent_id());
    }
    Finish(context);
}

}  // namespace velko::sync
