/*
 * Fills an item's cache file from another item with the same MD5 and size, so that the content
 * need not be downloaded. Each run of Handle either looks for a source or, while m_Copying is set,
 * moves one more chunk. A hard link finishes the work at once; where links are refused, the bytes
 * are copied over several runs, with the descriptors and paths kept in members between them.
 * Success ends in FinishCopy, and when no source is usable or writing keeps failing,
 * FallBackToDownload marks the item for download.
 */
#include "Agent/sync/commands/VfsCopyFileRequest.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "Agent/sync/commands/RequestAnswers.h"
#include "Agent/sync/engine/CommandFactory.h"
#include "Agent/sync/engine/ContentReqType.h"
#include "Agent/sync/engine/UpdateEngine.h"
#include "Agent/sync/engine/UpdateScheduler.h"
#include "Agent/sync/files/FileSystemTraits.h"
#include "common/base/Logger.h"
#include "common/os/Paths.h"

namespace velko::sync {

namespace {

// kFailure tells LinkSource to copy the bytes instead; the other errors keep their own status, so
// that an existing target can be told apart.
os::EStatusCode HardLink(const std::string& from, const std::string& to) {
    if (::link(from.c_str(), to.c_str()) == 0) return os::kSuccess;
    const int error = errno;
    // Another volume refuses a link as a file system without links does: both are copied.
    if (error == EXDEV || error == EMLINK || error == ENOTSUP) return os::kFailure;
    return os::StatusCodeForErrno(error);
}

}  // namespace

const char* CVfsCopyFileRequest::Kind() const { return VFS_COPY_FILE_REQUEST; }

CCommand* CreateCVfsCopyFileRequest(CCommandContext& context) { return new CVfsCopyFileRequest(context.m_ItemId); }

CVfsCopyFileRequest::~CVfsCopyFileRequest() { CleanupCopy(); }

void CVfsCopyFileRequest::Handle(CCommandContext& context) {
    if (!IsVfsFileCopyRequest(context)) {
        // No longer wanted: a half-made cache file is of no use to anyone.
        if (m_Copying) {
            CleanupCopy();
            ::unlink(m_DestPath.c_str());
        }
        Finish(context);
        return;
    }
    if (m_Copying)
        DoCopy(context);
    else
        ProcessCopy(context);
}

// Marks the item as ServerDirty with its content missing and stores that before the command
// finishes.
void CVfsCopyFileRequest::FallBackToDownload(CCommandContext& context) {
    CSyncItem* item = context.Item();
    item->set_status(ServerDirty);
    item->set_flags(FLAG_MISSING);
    context.m_UpdateEngine->ItemsDb().Update(item, NO_SYNC_OPERATION);
    Finish(context);
}

void CVfsCopyFileRequest::ProcessCopy(CCommandContext& context) {
    CUpdateEngine* engine = context.m_UpdateEngine;
    CSyncItem* item = context.Item();
    const SFileDownloadAttr announced = EngineServerUpdate(engine).FileDownloadParams(item);
    const std::string cachePath = engine->FileCache().GetCachePath(item, REQ_TYPE_ORIGINAL);
    if (cachePath.empty()) {
        VLOG(1, "Sync copy: no cache file name for " << item->Dump());
        FallBackToDownload(context);
        return;
    }
    os::RecursiveCreateFolder(RemoveLastPathComponent(cachePath));
    CFileSystemTraits& traits = context.Traits();
    bool handled = false;
    long long start = 0;
    while (CSyncItemPtr candidate =
               engine->ItemsDb().FindItemWithMd5(item->id(), announced.m_Md5, announced.m_Size, start)) {
        // Advanced before any of the skips below, so a rejected candidate is not asked for again:
        // after id 41 the search resumes at 42.
        start = candidate->id() + 1;
        if (m_FailedSources.count(candidate->id())) continue;
        const ESyncItemStatus status = candidate->status();
        // This source may have the content later, so the command is delayed rather than given up.
        // The search still goes on, as a later candidate may be ready now.
        if (status == ServerDirty || status == PendingUpdate) {
            handled = true;
            Scheduler(context).SetDelay(this, SOURCE_PENDING_DELAY);
            continue;
        }
        if (status != InSync && status != PendingDelete) continue;
        CCommandContext sourceContext(engine, candidate.Get());
        const std::string contentPath = traits.ContentPath(sourceContext, REQ_TYPE_ORIGINAL);
        if (contentPath.empty()) continue;
        // Taken before linking, because FinishCopy may run inside LinkSource and needs it.
        // Clearing matters too: a signature left by an earlier candidate would otherwise be stored
        // with this one's content.
        if (candidate->has_signature())
            m_Signature = candidate->signature();
        else
            m_Signature.clear();
        if (LinkSource(context, *candidate, contentPath, cachePath)) return;
    }
    if (!handled) FallBackToDownload(context);
}

// True means this source has been taken up, by a link or a started copy, and the search must stop;
// false lets ProcessCopy try the next candidate.
bool CVfsCopyFileRequest::LinkSource(CCommandContext& context, const CSyncItem& source, const std::string& from,
                                     const std::string& to) {
    os::EStatusCode status = HardLink(from, to);
    // A link never replaces an existing file, so an old cache file is removed and the link tried
    // once more.
    if (status == os::kFileExistsError) {
        ::unlink(to.c_str());
        status = HardLink(from, to);
    }
    switch (status) {
        case os::kSuccess:
            FinishCopy(context);
            return true;
        case os::kFailure:
        case os::kPermissionNotAllowed:
            return StartCopy(context, source.id(), from, to);
        default:
            VLOG(3, "Copy faile: ID=" << m_ItemId << " src ID=" << source.id() << " status=" << status);
            return false;
    }
}

bool CVfsCopyFileRequest::StartCopy(CCommandContext& context, long long sourceId, const std::string& sourcePath,
                                    const std::string& destPath) {
    VLOG(4, "StartCopy srcid=" << sourceId << " srcpath=" << sourcePath << " destpath=" << destPath);
    VLOG(4, "VFS links are not supported, copy file");
    CleanupCopy();
    m_In = ::open(sourcePath.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (m_In < 0) {
        VLOG(3, "Copy failed ID=" << m_ItemId << ": input file open failed: " << errno);
        return false;
    }
    // The cache file is this agent's own: one left read-only by an earlier attempt is replaced.
    ::unlink(destPath.c_str());
    // Mode 0444 restricts later opens only; this descriptor can still write to the file it has
    // just created.
    m_Out = ::open(destPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0444);
    if (m_Out < 0) {
        VLOG(3, "Copy failed ID=" << m_ItemId << ": output file open failed: " << errno);
        CleanupCopy();
        return false;
    }
    m_Copying = true;
    m_SourceId = sourceId;
    m_DestPath = destPath;
    // The first chunk is copied right away. Even if it fails, DoCopy has already rescheduled or
    // finished the command, so the result is still true.
    DoCopy(context);
    return true;
}

void CVfsCopyFileRequest::DoCopy(CCommandContext& context) {
    std::vector<char> buffer(COPY_CHUNK_SIZE);
    ssize_t got;
    do {
        got = ::read(m_In, buffer.data(), buffer.size());
    } while (got < 0 && errno == EINTR);
    // End of file: both descriptors are closed before the item is set pending.
    if (got == 0) {
        CleanupCopy();
        FinishCopy(context);
        return;
    }
    if (got < 0) {
        VLOG(3, "VFS copy failed: read err=" << errno);
        // Remembered so that the next search, which starts again from id 0, passes over this
        // source.
        m_FailedSources.insert(m_SourceId);
        CleanupCopy();
        ::unlink(m_DestPath.c_str());
        Scheduler(context).SetEpsilonDelay(this);
        return;
    }
    size_t written = 0;
    // A write may take less than asked: with 1000 bytes read and 600 accepted, the next pass
    // writes the remaining 400 from offset 600.
    while (written < size_t(got)) {
        const ssize_t put = ::write(m_Out, buffer.data() + written, size_t(got) - written);
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) {
            VLOG(3, "VFS copy failed: write err=" << (put < 0 ? errno : ENOSPC));
            CleanupCopy();
            ::unlink(m_DestPath.c_str());
            // A full disk does not empty itself at once: wait a little, and give up on the copy
            // after a few tries.
            if (++m_WriteFailures >= MAX_WRITE_FAILURES) {
                VLOG(3, "VFS copy: " << m_WriteFailures << " write failures, ID=" << m_ItemId << " downloaded instead");
                FallBackToDownload(context);
            } else {
                Scheduler(context).SetDelay(this, WRITE_FAILURE_DELAY);
            }
            return;
        }
        written += size_t(put);
    }
    // One chunk per run, so a large file does not hold up the engine's other work; m_Copying stays
    // set and Handle comes back here.
    Scheduler(context).SetEpsilonDelay(this);
}

void CVfsCopyFileRequest::FinishCopy(CCommandContext& context) {
    CUpdateEngine* engine = context.m_UpdateEngine;
    sqlite3x::sqlite3_transaction transaction(engine->SyncDb());
    EngineServerUpdate(engine).SetItemPending(context.Item(), m_Signature.empty() ? nullptr : &m_Signature);
    transaction.commit();
    Finish(context);
}

// Safe to repeat, since closed descriptors become -1. m_DestPath is kept, which lets callers
// unlink the partial file afterwards.
void CVfsCopyFileRequest::CleanupCopy() {
    if (m_In >= 0) ::close(m_In);
    if (m_Out >= 0) ::close(m_Out);
    m_In = -1;
    m_Out = -1;
    m_Copying = false;
}

}  // namespace velko::sync
