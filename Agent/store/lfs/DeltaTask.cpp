/*
 * Chooses between reusing the work files of an earlier run, making a delta against the stored
 * signature, and making a signature only. Process asks TryLoadDelta first and falls back to
 * DoDelta, which hands the open streams to the engine and receives its progress and cancel calls
 * through this object. The state that outlives an object is on disk: the pending signature starts
 * with the MD5 text of the new version, which is how a later object recognises it. Commit belongs
 * after an accepted upload, because it replaces the base; Cleanup leaves the base alone.
 */
#include "Agent/store/lfs/DeltaTask.h"

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "common/base/Logger.h"
#include "common/os/Files.h"

namespace velko {

namespace {

constexpr size_t kMd5TextLength = 32;

// False for any failure of access(), so a path in a folder that cannot be searched counts as
// missing too.
bool Exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

}  // namespace

CDeltaTask::CDeltaTask(SDeltaTaskRequest request, std::string sourcePath, std::string newMd5, int backupType)
    : m_Request(std::move(request)), m_SourcePath(std::move(sourcePath)), m_NewMd5(std::move(newMd5)),
      m_BackupType(backupType) {}

// Reads from the current position, so it needs a freshly opened stream. Afterwards the stream
// stands right behind the MD5 text, at the signature, and DoDelta relies on that when it passes
// the same stream to the engine.
std::string CDeltaTask::LoadDeltaMd5(lfs::istream_type& in) {
    if (in.fail()) return {};
    char text[kMd5TextLength];
    in.read(text, kMd5TextLength);
    if (in.fail() || in.gcount() != kMd5TextLength) return {};
    return std::string(text, kMd5TextLength);
}

bool CDeltaTask::VerifyPendingDeltaMd5() {
    lfs::istream_type in(m_Request.hashPendingPath);
    return LoadDeltaMd5(in) == m_NewMd5;
}

// The pending signature is checked first because it tells whether the files belong to this new
// version at all. On a mismatch nothing is deleted here; DoDelta then makes the work again.
bool CDeltaTask::TryLoadDelta(const std::string& serverMd5) {
    if (!VerifyPendingDeltaMd5()) return false;
    // A missing delta is still a success: the earlier run made only a signature or dropped a delta
    // that was too large, and repeating it would gain nothing.
    const bool haveDelta = Exists(m_Request.deltaPath);
    if (haveDelta) {
        // A delta only rebuilds the version ".hash" describes: the service must still hold it.
        lfs::istream_type hash(m_Request.hashPath);
        const std::string base = LoadDeltaMd5(hash);
        // The empty test is needed for a missing ".hash" with an empty server MD5: the two would
        // compare equal and the delta would pass without a base.
        if (base.empty() || base != serverMd5) {
            VLOG(4, "Delta for " << m_Request.filename << " was made against " << base << ", server holds "
                                 << serverMd5 << ": made again");
            Cleanup();
            return false;
        }
    }
    m_DeltaReady = haveDelta;
    m_DeltaMadeNow = false;
    VLOG(4, "Reuse delta for " << m_Request.filename << (haveDelta ? "" : " (initial delta)"));
    return true;
}

int CDeltaTask::Process(const std::string& serverMd5) {
    if (TryLoadDelta(serverMd5)) return 0;
    return DoDelta(serverMd5);
}

int CDeltaTask::DoDelta(const std::string& serverMd5) {
    m_DeltaReady = false;
    m_DeltaMadeNow = false;
    // The fallback to EIO keeps a failure from being returned as 0 when errno was not set.
    if (!CreateFolderForFile(m_Request.deltaPath)) return errno ? errno : EIO;
    // For "work/sub/file.delta" this checks "work/sub". Paths without a folder part, or directly
    // under the root, skip the check.
    const size_t slash = m_Request.deltaPath.rfind('/');
    struct stat folder;
    if (slash != std::string::npos && slash > 0 &&
        (stat(m_Request.deltaPath.substr(0, slash).c_str(), &folder) != 0 || !S_ISDIR(folder.st_mode))) {
        return ENOTDIR;  // something else holds the folder's name
    }
    // Whatever follows makes its own ".delta"; one left from another version must not survive
    // beside the new pending signature.
    unlink(m_Request.deltaPath.c_str());
    try {
        lfs::istream_type hashIn(m_Request.hashPath);
        lfs::istream_type source(m_SourcePath);
        lfs::ClfsHash hash(this);
        const std::string stored = LoadDeltaMd5(hashIn);
        VLOG(4, "Process delta: server " << serverMd5 << " loaded " << stored << " exists "
                                         << (Exists(m_Request.hashPath) ? 1 : 0));
        // On a first backup both values can be empty and equal; without the first test a delta
        // would be tried with no base.
        if (!stored.empty() && stored == serverMd5) {
            VLOG(4, "Create delta for " << m_Request.filename << " md5 " << m_NewMd5);
            lfs::ostream_type pending(m_Request.hashPendingPath);
            lfs::ostream_type delta(m_Request.deltaPath);
            // The MD5 text has to go in before the engine adds the signature, since LoadDeltaMd5
            // expects it in the first 32 bytes once Commit has turned this file into the base.
            pending.write(m_NewMd5.data(), m_NewMd5.size());
            // A file of 200,000 bytes with factor 0.7 gets a cap of 140,000; with factor 0 or less
            // the cap stays 200,000.
            double limit = double(m_Request.fileSize);
            if (m_Request.maxDeltaFactor > 0) limit *= m_Request.maxDeltaFactor;
            // Converting a double at or past 2^63 is undefined: such a cap is no cap.
            const int64_t maximum = limit >= 9.2e18 ? INT64_MAX : int64_t(limit);
            hash.maxDeltaSize = maximum;
            // Types 2 and 3 carry over as the same mode number, but type 4 becomes mode 1. Other
            // types leave the engine's own setting.
            if (m_BackupType == 2) hash.setMode(2);
            if (m_BackupType == 3) hash.setMode(3);
            if (m_BackupType == 4) hash.setMode(1);
            // The copy's MD5 is known already: the engine need not compute it again.
            hash.getFileDiff(source, hashIn, pending, delta, nullptr);
            // The size is taken while the stream is still open.
            const int64_t size = delta.tellp();
            // Each close has its own statement: joined with &&, a failed first close would skip
            // the second.
            const bool pendingWritten = pending.close();
            const bool deltaWritten = delta.close();
            const bool written = pendingWritten && deltaWritten;
            // Tested before the write result, so an aborted run returns 0 and not EIO. The files
            // may be incomplete by then, hence both go.
            if (isCancelled()) {
                VLOG(3, "Remove pending delta for " << m_Request.filename << " - aborted");
                unlink(m_Request.deltaPath.c_str());
                unlink(m_Request.hashPendingPath.c_str());
                return 0;
            }
            if (!written) {
                const int error = EIO;
                VLOG(2, "Delta for " << m_Request.filename << " could not be written: " << strerror(error));
                Cleanup();
                return error;
            }
            // An empty file gives a cap of 0, which means no cap here. A delta of exactly the
            // maximum is kept.
            if (maximum > 0 && size > maximum) {
                VLOG(4, "Delta for " << m_Request.filename << " exceeded max size " << maximum << " (real " << size
                                     << ")");
                // Only the delta goes. The pending signature stays, so Commit can still make it
                // the base for the next backup.
                unlink(m_Request.deltaPath.c_str());
                return 0;
            }
            VLOG(4, "Created delta for " << m_Request.filename << ": max delta size " << maximum << " size " << size
                                         << " original size " << m_Request.fileSize);
            m_DeltaReady = true;
            m_DeltaMadeNow = true;
            return 0;
        }
        if (!serverMd5.empty() && serverMd5 != m_NewMd5) {
            VLOG(3, "Reset delta for " << m_Request.filename << ", md5 expected [" << serverMd5 << "] found ["
                                       << stored << "]");
        }
        VLOG(4, "Create initial delta hash for " << m_Request.filename << " md5 " << m_NewMd5);
        // The old ".hash" stays in place until Commit, so a failed upload does not lose it.
        lfs::ostream_type pending(m_Request.hashPendingPath);
        pending.write(m_NewMd5.data(), m_NewMd5.size());
        hash.getFileHash(source, pending);
        const bool written = pending.close();
        if (isCancelled()) {
            VLOG(3, "Remove initial pending delta for " << m_Request.filename << " - aborted");
            unlink(m_Request.hashPendingPath.c_str());
        } else if (!written) {
            const int error = EIO;
            VLOG(2, "Signature for " << m_Request.filename << " could not be written: " << strerror(error));
            unlink(m_Request.hashPendingPath.c_str());
            return error;
        }
        return 0;
    } catch (const std::exception& e) {
        VLOG(4, "Exception during delta generation of " << m_Request.filename << ": " << e.what());
        // The streams were destroyed when the exception left the try block, so no file is still
        // open here. m_DeltaReady is still false, as it is set only after the last check.
        Cleanup();
        return 5;
    }
}

int CDeltaTask::Commit() {
    unlink(m_Request.deltaPath.c_str());
    // Removed before the rename, so that with no pending signature no base stays behind for a
    // version that has just been replaced. The next backup then starts with a signature only.
    unlink(m_Request.hashPath.c_str());
    if (rename(m_Request.hashPendingPath.c_str(), m_Request.hashPath.c_str()) != 0) {
        const int error = errno;
        if (error == ENOENT) return 0;
        VLOG(2, "Commit delta " << m_Request.filename << ": rename failed: " << strerror(error));
        return error;
    }
    VLOG(4, "Commit delta " << m_Request.filename);
    return 0;
}

void CDeltaTask::Cleanup() {
    if (unlink(m_Request.hashPendingPath.c_str()) == 0) VLOG(4, "Removing pending delta " << m_Request.filename);
    unlink(m_Request.deltaPath.c_str());
}

void CDeltaTask::updateProgress(int percent) {
    // No pause while the user is active: the pool thread runs at a lowered CPU and I/O priority.
    if (percent == m_LastProgress) return;
    m_LastProgress = percent;
    if (m_Request.progress) m_Request.progress(percent);
}

// Without a flag the task cannot be cancelled, and only the value 1 counts as an abort.
bool CDeltaTask::isCancelled() { return m_Request.aborted != nullptr && m_Request.aborted->load() == 1; }

}  // namespace velko
