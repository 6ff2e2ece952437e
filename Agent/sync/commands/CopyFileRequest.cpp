/*
 * Fetches the content of an announced file from a copy already on this computer, one attempt at a
 * time. Handle starts a copy, leaves a running one alone, or replaces it when the announced MD5
 * has changed. StartCopy picks a source and either renames it into the cache file or asks the core
 * client for a copy; the command then sleeps until ProcessFileResponse gets the result.
 * m_CopyInProgress tells whether a result is awaited and m_ExpectedMd5 which content it must
 * carry, so both have to be set before that sleep begins.
 */
#include "Agent/sync/commands/CopyFileRequest.h"

#include <strings.h>

#include <cstdio>

#include "Agent/sync/commands/RequestAnswers.h"
#include "Agent/sync/engine/CommandFactory.h"
#include "Agent/sync/engine/ContentReqType.h"
#include "Agent/sync/engine/UpdateEngine.h"
#include "Agent/sync/engine/UpdateScheduler.h"
#include "common/base/Logger.h"

namespace velko::sync {

namespace {

// The store reports the MD5 it checked in lower case; the service may announce it otherwise.
bool SameMd5(const std::string& a, const std::string& b) {
    // Letter case is ignored, so "9AF0" equals "9af0"; two empty sums are equal as well.
    return a.size() == b.size() && strcasecmp(a.c_str(), b.c_str()) == 0;
}

std::string ParamsText(const CCommand::TParameterMap& params) {
    std::string text;
    for (const auto& [key, value] : params) text += key + "=" + value + " ";
    return text;
}

}  // namespace

const char* CCopyFileRequest::Kind() const { return COPY_FILE_REQUEST; }

CCommand* CreateCCopyFileRequest(CCommandContext& context) { return new CCopyFileRequest(context.m_ItemId); }

void CCopyFileRequest::Handle(CCommandContext& context) {
    CUpdateEngine* engine = context.m_UpdateEngine;
    if (!IsRegularFileCopyRequest(context)) {
        // No longer wanted (an abort's delay ran out before the copy's result came).
        if (m_CopyInProgress)
            if (CTwoWaySyncCoreClient* client = engine->CoreClient()) client->AbortCopy(m_ItemId);
        Finish(context);
        return;
    }
    if (!m_CopyInProgress) {
        StartCopy(context, false);
        return;
    }
    // Asked for again on each run, because m_ExpectedMd5 holds what was announced when the copy
    // started. With "aa" stored and "bb" announced now, the running copy is dropped and a new one
    // starts for "bb".
    const SFileDownloadAttr announced = EngineServerUpdate(engine).FileDownloadParams(context.Item());
    if (SameMd5(announced.m_Md5, m_ExpectedMd5)) {
        // Made due while its copy runs: the copy's result moves it on.
        Scheduler(context).SetInfiniteDelay(this);
        return;
    }
    // Newer content was announced meanwhile: the running copy is of no use any more.
    if (CTwoWaySyncCoreClient* client = engine->CoreClient()) client->AbortCopy(m_ItemId);
    m_CopyInProgress = false;
    StartCopy(context, false);
}

void CCopyFileRequest::FallBackToDownload(CCommandContext& context) {
    CUpdateEngine* engine = context.m_UpdateEngine;
    CSyncItem* item = context.Item();
    if (!IsRegularFileCopyRequest(context)) {
        Finish(context);
        return;
    }
    // The flags are set as a whole rather than added to, which drops the local-copy flag that
    // brought this command about and leaves the item to the download.
    item->set_status(ServerDirty);
    item->set_flags(FLAG_MISSING);
    engine->ItemsDb().Update(item, NO_SYNC_OPERATION);
    // StartCopy has cleared m_CopyInProgress before it comes here, so Abort goes straight to
    // Finish.
    Abort(context);
}

// First attempts and further sources both go through here. Only the choice of source depends on
// retry; the announced sum, size and cache path are worked out afresh.
void CCopyFileRequest::StartCopy(CCommandContext& context, bool retry) {
    CUpdateEngine* engine = context.m_UpdateEngine;
    if (!context.LoadProjectFolder()) {
        Finish(context);
        return;
    }
    CSyncItem* item = context.Item();
    m_CopyInProgress = false;
    CServerUpdate update = EngineServerUpdate(engine);
    const SFileDownloadAttr announced = update.FileDownloadParams(item);
    m_ExpectedMd5 = announced.m_Md5;
    SLocalCopySource source;
    {
        // Covers the choice of source alone and is committed before the rename or the copy
        // request, so no transaction stays open during file work.
        sqlite3x::sqlite3_transaction transaction(engine->SyncDb());
        source = update.LocalCopySource(item, retry);
        transaction.commit();
    }
    const std::string cachePath = engine->FileCache().GetCachePath(item, REQ_TYPE_ORIGINAL);
    if (!source.m_Found || cachePath.empty()) {
        if (source.m_Found) VLOG(1, "Sync copy: no cache file name for " << item->Dump());
        FallBackToDownload(context);
        return;
    }
    if (!IsFullPathValid(context)) return;
    // A rename takes the file away from its old place, so only a movable source may go this way.
    // It cannot cross file systems; on failure the source is still there and the copy request
    // below takes over.
    if (source.m_Ready && source.m_Movable) {
        if (std::rename(source.m_Path.c_str(), cachePath.c_str()) == 0) {
            // The cache file is in place before the row says so; the other order could leave a
            // pending item without its content.
            sqlite3x::sqlite3_transaction transaction(engine->SyncDb());
            update.SetItemPending(item, &source.m_Signature);
            transaction.commit();
            Finish(context);
            return;
        }
        VLOG(3, "Sync copy: cannot move " << source.m_Path << " to " << cachePath << ", copying");
    }
    SCopyRequest request;
    // The item id doubles as the request id, which is how AbortCopy(m_ItemId) names this copy
    // later.
    request.m_RequestId = m_ItemId;
    request.m_SourcePath = source.m_Path;
    request.m_DestinationPath = cachePath;
    request.m_ExpectedMd5 = m_ExpectedMd5;
    request.m_Mtime = announced.m_Mtime;
    request.m_Size = announced.m_Size;
    if (CTwoWaySyncCoreClient* client = engine->CoreClient()) client->RequestCopyFile(request);
    m_CopyInProgress = true;
    Scheduler(context).SetInfiniteDelay(this);
}

// False only means that the response is not a copy's; a copy result that is ignored still counts
// as handled.
bool CCopyFileRequest::ProcessFileResponse(CCommandContext& context, EFileResponseType type, os::EStatusCode status,
                                           const TParameterMap& params) {
    if (type != COPY_RESPONSE) return false;
    CUpdateEngine* engine = context.m_UpdateEngine;
    CSyncItem* item = context.SafeItem();
    if (!item || !IsRegularFileCopyRequest(context)) {
        Finish(context);
        return true;
    }
    VLOG(3, "Sync " << Kind() << " process copy response: ID " << m_ItemId << " status " << status << " params "
                    << ParamsText(params));
    auto md5 = params.find("md5");
    // A result without a sum, or for a copy since replaced, changes nothing. If a copy for "aa"
    // gave way to one for "bb", the late "aa" result must not clear m_CopyInProgress while "bb" is
    // still being copied.
    if (md5 == params.end() || !SameMd5(md5->second, m_ExpectedMd5)) {
        VLOG(3, "Ignored: copy for different md5 [expected " << m_ExpectedMd5 << "]");
        return true;
    }
    m_CopyInProgress = false;
    // A full disk says nothing against the source, so no other is tried: the next run finds no
    // copy in progress and starts again with retry false.
    if (status == os::kOutOfDiskSpace) {
        Scheduler(context).SetDelay(this, OUT_OF_DISK_SPACE_DELAY);
        return true;
    }
    if (status != os::kSuccess) {
        StartCopy(context, true);
        return true;
    }
    CServerUpdate update = EngineServerUpdate(engine);
    // The copy is what was asked for, but newer content may have been announced while it ran;
    // marking the item pending now would place the old content.
    if (!SameMd5(update.FileDownloadParams(item).m_Md5, m_ExpectedMd5)) {
        StartCopy(context, false);
        return true;
    }
    const std::string cachePath = engine->FileCache().GetCachePath(item, REQ_TYPE_ORIGINAL);
    auto dest = params.find("dest-path");
    // GetCachePath is asked again and can differ from the path sent with the request; the file is
    // moved only when the two differ.
    if (dest != params.end() && dest->second != cachePath && !cachePath.empty() &&
        std::rename(dest->second.c_str(), cachePath.c_str()) != 0)
        VLOG(4, "Sync copy: cannot move " << dest->second << " to " << cachePath);
    auto signature = params.find("signature");
    sqlite3x::sqlite3_transaction transaction(engine->SyncDb());
    update.SetItemPending(item, signature != params.end() ? &signature->second : nullptr);
    transaction.commit();
    Finish(context);
    return true;
}

void CCopyFileRequest::Abort(CCommandContext& context) {
    if (!m_CopyInProgress) {
        Finish(context);
        return;
    }
    // m_CopyInProgress stays set, so a result that comes within the delay is still processed; if
    // none comes, the next Handle run decides.
    if (CTwoWaySyncCoreClient* client = context.m_UpdateEngine->CoreClient()) client->AbortCopy(m_ItemId);
    Scheduler(context).SetDelay(this, ABORT_COPY_DELAY);
}

}  // namespace velko::sync
