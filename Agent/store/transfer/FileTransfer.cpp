/*
 * Stores one download chunk by chunk. Initialize or InitializeLanSync opens the target, settles
 * the offset to go on from and sets the counters; Store then takes chunks strictly in order, and a
 * chunk of length 0 ends the file. At that end the digest is settled, attributes are set, the file
 * is closed, the digest compared and the file renamed, in this order. Success, failure and abort
 * of a running transfer meet in NotifyFinished, which closes the file, removes it where asked,
 * reports the result and releases the linked readers. An m_File of -1 means nothing is open, and
 * Store and Abort then leave the files alone.
 */
#include "Agent/store/transfer/FileTransfer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <random>

#include "Agent/store/transfer/ConfinedPaths.h"
#include "Agent/store/transfer/PartialFiles.h"
#include "Agent/store/transfer/StreamingSource.h"
#include "common/base/Logger.h"
#include "common/data/InternalDump.h"
#include "common/os/FileSystem.h"
#include "common/text/LogText.h"
#include "common/text/ResumableMd5.h"
#include "common/text/Strings.h"
#include "platform/clock/Clock.h"

namespace velko {

namespace {

std::string Lower(std::string text) {
    // The cast matters: tolower is undefined for negative values, which a plain char above 127 can
    // be.
    for (char& c : text) c = char(tolower((unsigned char)c));
    return text;
}

std::string Folder(const std::string& path) {
    // "a/b.txt" gives "a", while both "b.txt" and "/b.txt" give an empty string.
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

std::string Leaf(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A name for the temporary beside the target that no one else picks.
std::string TemporaryName(const std::string& finalName) {
    // One generator per thread, so no lock is needed.
    static thread_local std::mt19937_64 random(std::random_device{}());
    char suffix[24];
    snprintf(suffix, sizeof suffix, "%016llx", (unsigned long long)random());
    // The cut keeps the name within the usual limit of 255 bytes: 1 for the dot, 200 of the name,
    // 6 for ".part-" and 16 digits make 223, which leaves room for the ".md5" of the side log.
    std::string base = finalName.substr(0, 200);
    return "." + base + ".part-" + suffix;
}

}  // namespace

// Turns an errno into the error text reported for a transfer. Callers also pass codes they choose
// themselves to get a fitting text: EFBIG for a size bound, EISDIR for a target that is no regular
// file, EBUSY for one already being written. Codes not listed count as I/O errors.
const char* TransferErrorForErrno(int error) {
    switch (error) {
        case EPERM:
        case EACCES:
        case EROFS:
            return "5:Err_ReadOnly";
        case EINTR:
        case EIO:
        case EBUSY:
        case ENFILE:
        case EMFILE:
            return "10:Err_FileBusy";
        case EEXIST:
            return "1:Err_FileExists";
        case ENOTDIR:
        case EISDIR:
        case EMLINK:
            return "3:Err_InvalidPath";
        case EFBIG:
        case ENOSPC:
        case EDQUOT:
            return "4:Err_OutOfDisk";
        default:
            return "6:Err_IOError";
    }
}

CFileTransfer::~CFileTransfer() {
    m_DigestWorker.reset();  // before the digest it feeds
    // A temporary nobody will resume goes with its transfer.
    if (m_File >= 0 && m_RemovePartial) RemoveFiles();
    CloseFile();
    m_Readers.clear();
    delete m_Entropy;
    if (m_Folder >= 0) close(m_Folder);
}

int CFileTransfer::CloseFile() {
    int error = 0;
    if (m_File >= 0) {
        // The close can be the first to report a failed write on some file systems, so its error
        // is handed back. The descriptor is given up even then, because Linux has released it and
        // a second close could hit another file.
        if (close(m_File) != 0) error = errno;
        m_File = -1;
    }
    return error;
}

// Opens the file to write and returns null, or the error text to report. Without a confineRoot the
// path is opened directly and m_Folder is not set; with one, the folder is opened first and kept
// in m_Folder. Rename and RemoveFiles look at m_Folder to choose between whole paths and names
// inside that folder.
const char* CFileTransfer::OpenTarget(const CTransferRequest& request, bool resuming) {
    const std::string& path = request.path;
    if (request.confineRoot.empty()) {
        m_Filename = path;
        m_File = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NONBLOCK, 0644);
        if (m_File < 0) {
            const int error = errno;
            VLOG(1, "Failed to open file " << LogText(path) << " [file ID " << request.fileId << "]: (" << error
                                           << ") " << strerror(error));
            return TransferErrorForErrno(error);
        }
        return CheckOpenedTarget(request);
    }
    // Confined: the folder is reached beneath the root, the file created beside its final name.
    std::optional<std::string> relative = RelativeBelow(path, request.confineRoot);
    // With root "/r" and path "/r/a/b.txt", relative is "a/b.txt": the folder "a" is opened
    // beneath the root and "b.txt" is left as the leaf.
    if (!IsPlainAbsolutePath(path) || !relative) {
        VLOG(1, "Refused file " << LogText(path) << " [file ID " << request.fileId << "]: not inside "
                                << LogText(request.confineRoot));
        return RESPONSE_INVALID_REQUEST;
    }
    CFd root(OpenRootFolder(request.confineRoot, request.confineNoLinks));
    int folder = root ? OpenFolderBeneath(root.Get(), Folder(*relative), false) : -1;
    if (folder < 0) {
        const int error = errno;
        VLOG(1, "Failed to open folder of " << LogText(path) << " [file ID " << request.fileId << "]: (" << error
                                            << ") " << strerror(error));
        // ELOOP and EXDEV say that the path met a link or led out of the root. That is the fault
        // of the request, not of the disk, so it is reported as an invalid request.
        return error == ELOOP || error == EXDEV ? RESPONSE_INVALID_REQUEST : TransferErrorForErrno(error);
    }
    // Held until the destructor, so that creating, renaming and removing act on this very folder
    // even if its path is renamed meanwhile.
    m_Folder = folder;
    int flags = O_WRONLY;
    // When the final path is the path itself, the data goes to a new temporary beside it and the
    // old content stays in place until the rename. O_EXCL makes sure that the temporary is not an
    // existing file.
    if (!request.finalPath.empty() && request.finalPath == path) {
        m_Name = TemporaryName(Leaf(path));
        flags |= O_CREAT | O_EXCL;
    } else {
        m_Name = Leaf(path);
        // A resume must find its file: without O_CREAT a missing one shows as ENOENT below instead
        // of becoming a new empty file.
        if (!resuming) flags |= O_CREAT;
    }
    m_Filename = Folder(path) + "/" + m_Name;
    // Non-blocking first: opening a FIFO for writing would wait for a reader on the main loop.
    m_File = OpenBeneath(m_Folder, m_Name, flags | O_NONBLOCK | O_NOFOLLOW, 0644);
    if (m_File < 0 && errno == ENXIO) errno = EISDIR;  // a FIFO without a reader
    // Listed while it exists, so that a kill does not leave it behind for good.
    if (m_File >= 0 && (flags & O_EXCL) && partial_files::IsTemporaryName(m_Name)) {
        partial_files::Add(m_Filename);
        m_Listed = true;
    }
    if (m_File < 0) {
        const int error = errno;
        if (resuming && error == ENOENT) {
            VLOG(1, "Cannot resume " << LogText(path) << " [file ID " << request.fileId
                                     << "]: destination file does not exists (err " << error << ")");
            return RESPONSE_INVALID_REQUEST;
        }
        VLOG(1, "Failed to open file " << LogText(path) << " [file ID " << request.fileId << "]: (" << error << ") "
                                       << strerror(error));
        return error == ELOOP || error == EXDEV ? RESPONSE_INVALID_REQUEST : TransferErrorForErrno(error);
    }
    if (const char* refusal = CheckOpenedTarget(request)) return refusal;
    if (!request.finalPath.empty()) {
        // Rename moves a name within m_Folder only, so a final path in another folder cannot be
        // served.
        if (Folder(request.finalPath) != Folder(path)) {
            CloseFile();
            return RESPONSE_INVALID_REQUEST;
        }
        m_FinalName = Leaf(request.finalPath);
        m_FinalPath = request.finalPath;
    }
    m_RemovePartial = request.removePartial;
    return nullptr;
}

// Only a regular file is written, and only by one transfer at a time; once that is known the
// descriptor blocks again (writes to a regular file never wait for a reader).
const char* CFileTransfer::CheckOpenedTarget(const CTransferRequest& request) {
    struct stat st {};
    if (fstat(m_File, &st) != 0 || !S_ISREG(st.st_mode)) {
        VLOG(1, "Refused file " << LogText(m_Filename) << " [file ID " << request.fileId << "]: not a regular file");
        CloseFile();
        return TransferErrorForErrno(EISDIR);
    }
    // Device and inode identify the file itself, so a second transfer is noticed even when it
    // reaches the file by another path or a hard link.
    if (m_InUse && m_InUse(st.st_dev, st.st_ino)) {
        VLOG(1, "Refused file " << LogText(m_Filename) << " [file ID " << request.fileId
                                << "]: another transfer is writing it");
        CloseFile();
        return TransferErrorForErrno(EBUSY);
    }
    const int flags = fcntl(m_File, F_GETFL);
    if (flags < 0 || fcntl(m_File, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        const int error = errno;
        CloseFile();
        return TransferErrorForErrno(error);
    }
    m_Device = st.st_dev;
    m_Inode = st.st_ino;
    return nullptr;
}

void CFileTransfer::CopyRequest(const CTransferRequest& request) {
    m_RestoreMsgId = request.messageId;
    m_RestoreId = request.restoreId;
    m_FileId = request.fileId;
    m_ChunkId = 0;
    m_FileSize = request.fileSize;
    m_Finished = request.finished;
    m_Progress = request.progress;
    m_FileTime = request.fileTime;
    m_MetaInfo = request.metaInfo;
    m_Md5 = Lower(request.md5);
    // The destructor deletes the calculator, so this transfer owns it from here on. A request
    // refused before CopyRequest has not handed it over.
    m_Entropy = request.entropyCalculator;
    m_WriteAside = request.writeAside;
}

void CFileTransfer::StartMd5(uint64_t offset) {
    // The old worker is joined before m_ResumableMd5 is replaced. With no expected digest there is
    // nothing to compute, and IsMd5Same then accepts the file unless a digest object exists.
    m_DigestWorker.reset();
    m_DigestInline = false;
    if (m_Md5.empty()) return;
    m_ResumableMd5 = CSmartPtr<CResumableMd5*>(new CResumableMd5(m_Filename + ".md5"));
    // A failed resume shows as a wrong digest at the end.
    m_ResumableMd5->Resume(m_Filename, int64_t(offset));
}

// Prepares a transfer whose start offset the request dictates; 0 means from the beginning. Returns
// null when Store may be called, otherwise the error text. The request's callbacks and calculator
// are copied only after every check has passed, so a refusal is told by the return value alone and
// m_Finished is not called for it.
const char* CFileTransfer::Initialize(const CTransferRequest& request) {
    const bool resuming = request.startOffset != 0;
    // A known size leaves no room for an offset past it (the remaining count would turn into
    // "unknown" and no chunk would ever be too large); sizes below -1 mean nothing.
    if (request.fileSize < -1 || request.startOffset > uint64_t(INT64_MAX) ||
        (request.fileSize >= 0 && request.startOffset > uint64_t(request.fileSize))) {
        VLOG(1, "Refused file " << LogText(request.path) << " [file ID " << request.fileId << "]: start offset "
                                << request.startOffset << " beyond the size " << request.fileSize);
        return RESPONSE_INVALID_REQUEST;
    }
    // A negative maxBytes means no bound. A file of unknown size (-1) passes here if its offset is
    // within the bound, and Store then enforces the rest through m_RoomLeft.
    if (request.maxBytes >= 0 && (request.fileSize > request.maxBytes || request.startOffset > uint64_t(request.maxBytes))) {
        VLOG(1, "Refused file " << LogText(request.path) << " [file ID " << request.fileId << "]: size "
                                << request.fileSize << " or start offset " << request.startOffset << " beyond the bound of "
                                << request.maxBytes << " bytes");
        return TransferErrorForErrno(EFBIG);
    }
    // Checked before opening, because OpenTarget creates a missing unconfined file and the resume
    // would then find an empty one.
    if (resuming && request.confineRoot.empty()) {
        struct stat st {};
        if (stat(request.path.c_str(), &st) != 0) {
            const int error = errno;
            VLOG(1, "Cannot resume " << LogText(request.path) << " [file ID " << request.fileId
                                     << "]: destination file does not exists (err " << error << ")");
            return RESPONSE_INVALID_REQUEST;
        }
        if (uint64_t(st.st_size) < request.startOffset) {
            VLOG(1, "Cannot resume " << LogText(request.path) << " [file ID " << request.fileId
                                     << "]: start offset > file size " << st.st_size);
            return RESPONSE_INVALID_REQUEST;
        }
    }
    if (const char* error = OpenTarget(request, resuming)) return error;
    // A confined file is measured through its descriptor instead, so the path is not looked up a
    // second time outside the confined walk.
    if (resuming && !request.confineRoot.empty()) {
        struct stat st {};
        if (fstat(m_File, &st) != 0 || uint64_t(st.st_size) < request.startOffset) {
            VLOG(1, "Cannot resume " << LogText(request.path) << " [file ID " << request.fileId
                                     << "]: start offset > file size " << st.st_size);
            CloseFile();
            return RESPONSE_INVALID_REQUEST;
        }
    }
    // A file that already ends at the start offset (a new one, mostly) is left as it is: ext4
    // takes a truncation to zero as a file being replaced and starts writing its data out when it
    // is closed, on the loop thread, once per downloaded file. The data still reaches the disk by
    // the normal write-back; nothing relies on that early start (it never waited for the disk).
    struct stat opened {};
    const bool ends = fstat(m_File, &opened) == 0 && uint64_t(opened.st_size) == request.startOffset;
    // Bytes past the offset are cut off: resuming at 100 in a file of 150 leaves 100, and the
    // chunks go on from there.
    if (!ends && ftruncate(m_File, off_t(request.startOffset)) != 0) {
        const int error = errno;
        VLOG(1, "Failed to truncate file " << LogText(m_Filename) << " [file ID " << request.fileId << "]: ("
                                           << error << ") " << strerror(error));
        CloseFile();
        return TransferErrorForErrno(error);
    }
    if (lseek(m_File, off_t(request.startOffset), SEEK_SET) < 0) {
        const int error = errno;
        VLOG(1, "Failed to set write position for file " << LogText(m_Filename) << " [file ID " << request.fileId
                                                         << "]: (" << error << ") " << strerror(error));
        CloseFile();
        return RESPONSE_INVALID_REQUEST;
    }
    CopyRequest(request);
    // For a size of 100, an offset of 40 and a maxBytes of 80, 60 bytes are expected and
    // remaining, and there is room for 40. In m_RemainingFileSize and m_RoomLeft, -1 stands for
    // unknown size and for no bound.
    m_ExpectedBytes = request.fileSize - int64_t(request.startOffset);
    m_RemainingFileSize = request.fileSize == -1 ? -1 : request.fileSize - int64_t(request.startOffset);
    m_RoomLeft = request.maxBytes < 0 ? -1 : request.maxBytes - int64_t(request.startOffset);
    StartMd5(request.startOffset);
    m_Timestamp = platform::Clock().Now();
    return nullptr;
}

// Unlike Initialize, this takes the resume point from the file on disk and returns it in offset.
// For a fileSize of 100, a file of 60 bytes goes on at 60 with 40 remaining, while one of 150
// cannot be a part of it and is emptied, to start at 0.
const char* CFileTransfer::InitializeLanSync(const CTransferRequest& request, uint64_t& offset) {
    if (const char* error = OpenTarget(request, false)) return error;
    uint64_t resumeAt = 0;
    struct stat st {};
    if (fstat(m_File, &st) == 0) {
        if (uint64_t(request.fileSize) < uint64_t(st.st_size)) {
            if (ftruncate(m_File, 0) != 0) {
                const int error = errno;
                VLOG(1, "Failed to truncate file " << LogText(m_Filename) << " [file ID " << request.fileId
                                                   << "]: (" << error << ") " << strerror(error));
                CloseFile();
                return TransferErrorForErrno(error);
            }
        } else {
            // The seek both finds the length and leaves the descriptor where the next chunk
            // belongs. The emptied file needs none, as a freshly opened descriptor stands at 0.
            const off_t end = lseek(m_File, 0, SEEK_END);
            if (end < 0) {
                const int error = errno;
                VLOG(1, "Failed to set write position for file " << LogText(m_Filename) << " [file ID "
                                                                 << request.fileId << "]: (" << error << ") "
                                                                 << strerror(error));
                CloseFile();
                return RESPONSE_INVALID_REQUEST;
            }
            resumeAt = uint64_t(end);
        }
    }
    CopyRequest(request);
    m_ExpectedBytes = 0;
    m_RemainingFileSize = request.fileSize - int64_t(resumeAt);
    StartMd5(resumeAt);
    m_Timestamp = platform::Clock().Now();
    offset = resumeAt;
    return nullptr;
}

// Takes the next chunk and returns null, or the error text that NotifyFinished has also reported.
// Each check runs before the write, so a chunk that is refused leaves no bytes in the file. Any
// failure while the file is open ends the transfer, and later chunks find m_File at -1.
const char* CFileTransfer::Store(uint32_t chunkId, const void* data, uint32_t length) {
    m_Timestamp = platform::Clock().Now();
    if (m_File < 0) return RESPONSE_INVALID_REQUEST;
    // Chunks carry no offset here and are simply appended, so a gap or a repeat would put bytes in
    // the wrong place.
    if (chunkId != m_ChunkId) {
        VLOG(1, "Out of order chunk for file ID " << m_FileId << ": " << chunkId << " != " << m_ChunkId);
        NotifyFinished(CTransferService::TRANSFER_FAILED, RESPONSE_INVALID_REQUEST, true);
        return RESPONSE_INVALID_REQUEST;
    }
    // An unknown size of -1 becomes the largest uint64_t in this cast, so the test never refuses
    // such a chunk. With 10 bytes remaining, a chunk of 11 is refused.
    if (uint64_t(m_RemainingFileSize) < length) {
        VLOG(1, "Chunk with extra size for file ID " << m_FileId);
        NotifyFinished(CTransferService::TRANSFER_FAILED, RESPONSE_INVALID_REQUEST, true);
        return RESPONSE_INVALID_REQUEST;
    }
    if (m_RoomLeft >= 0 && uint64_t(m_RoomLeft) < length) {
        VLOG(1, "Chunk beyond the bound of file ID " << m_FileId << ": " << m_ReceivedBytes << " + " << length
                                                     << " bytes, room for " << m_RoomLeft);
        const char* text = TransferErrorForErrno(EFBIG);
        NotifyFinished(CTransferService::TRANSFER_FAILED, text, true);
        return text;
    }
    if (length > 0) {
        const ssize_t written = write(m_File, data, length);
        if (written != ssize_t(length)) {
            // A short write sets no errno, so it is reported as a full disk.
            const int error = written < 0 ? errno : ENOSPC;
            VLOG(1, "Cannot write chunk [ID " << chunkId << " size " << length << "] for file ID " << m_FileId
                                              << ": " << strerror(error));
            const char* text = TransferErrorForErrno(error);
            // The file is kept unless m_RemovePartial is set, since what was stored before this
            // chunk can serve a resume.
            NotifyFinished(CTransferService::TRANSFER_FAILED, text, false);
            return text;
        }
        if (m_ResumableMd5) HashChunk(data, length);
        if (m_Entropy) m_Entropy->CalculateBufferData(int32_t(length), static_cast<const uint8_t*>(data));
        // The value -1 is a marker, not a count, and must not be decremented; the same holds for
        // m_RoomLeft.
        if (m_RemainingFileSize != -1) m_RemainingFileSize -= length;
        if (m_RoomLeft != -1) m_RoomLeft -= length;
        m_ReceivedBytes += length;
        m_ProgressBytes.fetch_add(length, std::memory_order_relaxed);
        if (m_ReceivedBytes >= m_NextLogMark) {
            VLOG(4, "Chunk download progress: file ID " << m_FileId << " received " << FileSizeString(int64_t(m_ReceivedBytes)));
            m_NextLogMark += kLogMarkStep;
        }
        // Readers are told only after the write, when the new bytes can be read from the file.
        for (CTransferStreamingSource* reader : m_Readers) reader->NotifyDataAvailable();
        ++m_ChunkId;
        return nullptr;
    }
    // An empty chunk completes the file when nothing remains or when the size was never known.
    // With bytes still remaining it means that the sender gave up, which is handled below as a
    // cancellation.
    if (m_RemainingFileSize == 0 || m_RemainingFileSize == -1) {
        m_RemainingFileSize = 0;
        // The worker must be idle before Postprocess, which removes the side log that the worker
        // writes to.
        SettleDigest();
        Postprocess();
        if (const int error = CloseFile(); error != 0) {
            VLOG(1, "File: " << LogText(m_Filename) << ", close: " << strerror(error));
            const char* text = TransferErrorForErrno(error);
            NotifyFinished(CTransferService::TRANSFER_FAILED, text, m_RemovePartial);
            return text;
        }
        // Compared before the rename, so content with a wrong digest never replaces the file at
        // the final path.
        if (!IsMd5Same()) {
            NotifyFinished(CTransferService::TRANSFER_FAILED, RESPONSE_MD5_FAILED, true);
            return RESPONSE_MD5_FAILED;
        }
        if (!m_FinalName.empty() && Rename() != 0) {
            const int error = errno;
            VLOG(1, "Cannot rename " << LogText(m_Filename) << " to " << LogText(m_FinalPath) << " [file ID "
                                     << m_FileId << "]: (" << error << ") " << strerror(error));
            const char* text = TransferErrorForErrno(error);
            NotifyFinished(CTransferService::TRANSFER_FAILED, text, m_RemovePartial);
            return text;
        }
        // Reports the bytes that no NotifyProgress call has fetched yet, so the progress adds up
        // before the result arrives.
        if (uint32_t bytes = m_ProgressBytes.exchange(0); bytes != 0 && m_Progress) m_Progress(m_FileId, bytes);
        NotifyFinished(CTransferService::TRANSFER_OK, std::string(), false);
        ++m_ChunkId;
        return nullptr;
    }
    VLOG(3, "EOF Chunk for file ID " << m_FileId << " - aborting");
    NotifyFinished(CTransferService::TRANSFER_CANCELLED, RESPONSE_CANCELLED_BY_USER, false);
    return RESPONSE_CANCELLED_BY_USER;
}

// Returns 0, or -1 with errno set, which Store reads right after the call. Once the rename
// succeeds the temporary name is gone, so it is taken off the list of partial files.
int CFileTransfer::Rename() {
    const int rc = m_Folder < 0 ? rename(m_Filename.c_str(), m_FinalPath.c_str())
                                : renameat(m_Folder, m_Name.c_str(), m_Folder, m_FinalName.c_str());
    if (rc == 0) Unlist();
    return rc;
}

void CFileTransfer::RemoveFiles() {
    // Results are ignored: a file that is already gone is as good as removed.
    if (m_Folder >= 0) unlinkat(m_Folder, m_Name.c_str(), 0);
    else unlink(m_Filename.c_str());
    unlink((m_Filename + ".md5").c_str());
    Unlist();
}

void CFileTransfer::Unlist() {
    // m_Listed makes this harmless to repeat and keeps files that were never listed away from
    // partial_files.
    if (!m_Listed) return;
    m_Listed = false;
    partial_files::Remove(m_Filename);
}

// Ends the transfer: the worker stops, the file is closed and perhaps removed, then the finished
// callback runs, then the readers are let go. The files are settled first so that the callback
// sees their final state. Members are still used after the callback, so it must not destroy this
// transfer.
void CFileTransfer::NotifyFinished(CTransferService::EResult result, const std::string& error, bool remove) {
    // What still waits to be hashed is of no use now; the worker must not write the side log
    // after the files went.
    m_DigestWorker.reset();
    CloseFile();
    // A set m_RemovePartial removes the file on every result but TRANSFER_OK; the remove argument
    // does so whatever the result.
    if (remove || (m_RemovePartial && result != CTransferService::TRANSFER_OK)) RemoveFiles();
    std::string entropy;
    if (m_Entropy) m_Entropy->FinalizeCalculation(entropy);
    if (m_Finished) m_Finished(m_FileId, result, error, entropy);
    // The list is emptied before the readers are called, so a reader that unlinks itself during
    // the call does not change the vector being walked.
    std::vector<CTransferStreamingSource*> readers;
    readers.swap(m_Readers);
    for (CTransferStreamingSource* reader : readers) {
        // Unlinked first, then woken, so a reader waiting for data finds that no more will come.
        reader->SetLinked(false);
        reader->NotifyDataAvailable();
    }
}

// Does nothing once the transfer has ended, so the finished callback is not called a second time.
// The remove flag also picks the result: TRANSFER_CANCELLED when the file goes, TRANSFER_ABORTED
// when it may stay.
void CFileTransfer::Abort(const std::string& error, bool remove) {
    if (m_File < 0) return;
    CloseFile();
    NotifyFinished(remove ? CTransferService::TRANSFER_CANCELLED : CTransferService::TRANSFER_ABORTED, error, remove);
}

void CFileTransfer::NotifyProgress() {
    // Reading and zeroing are one atomic step, so bytes that Store adds at the same moment are
    // counted in this report or the next, never lost or counted twice.
    const uint32_t bytes = m_ProgressBytes.exchange(0, std::memory_order_relaxed);
    if (bytes != 0 && m_Progress) m_Progress(m_FileId, bytes);
}

// Each call of Store renews m_Timestamp, even one that is refused. The comparison is strict: with
// a timestamp of 1000 and 30 seconds, 1030 is still in time and 1031 is not.
bool CFileTransfer::IsTimeouted(uint32_t seconds) const { return m_Timestamp + seconds < platform::Clock().Now(); }

// Before the file is closed, so the Finder info and the times reach the file written, not
// whatever the name may lead to by then.
void CFileTransfer::Postprocess() {
    if (!m_MetaInfo.empty() && m_File >= 0) {
        if (LogEnabled(6)) {
            VLOG(6, "meta-info for " << LogText(m_Filename) << " [size " << m_MetaInfo.size() << "]");
            LogHexdump(6, m_MetaInfo.data(), m_MetaInfo.size());
        }
        const std::string name = std::string("user.") + os::kFinderInfoAttribute;
        // The content is whole without it: the transfer goes on, the loss is logged.
        if (fsetxattr(m_File, name.c_str(), m_MetaInfo.data(), m_MetaInfo.size(), 0) != 0)
            VLOG(1, "File: " << LogText(m_Filename) << ", setxattr " << name << ": " << strerror(errno));
    }
    if (m_FileTime != 0 && m_File >= 0) {
        // Sets access and modification time alike, in whole seconds. It has to follow the last
        // write, which would move the modification time again; a file time of 0 means none was
        // given.
        timespec times[2] = {{time_t(m_FileTime), 0}, {time_t(m_FileTime), 0}};
        if (futimens(m_File, times) != 0)
            VLOG(1, "File: " << LogText(m_Filename) << ", utimes: " << strerror(errno));
    }
    // The side log serves only to resume, and all content has arrived. The digest itself lives on
    // in memory for IsMd5Same.
    unlink((m_Filename + ".md5").c_str());
}

void CFileTransfer::HashChunk(const void* data, uint32_t length) {
    // Hashing starts on the calling thread and moves to a worker once kDigestWorkerFrom bytes were
    // received before this chunk, so smaller downloads cost no thread. The digest object carries
    // its state across the move. After a failed start, m_DigestInline keeps later chunks from
    // trying again.
    if (!m_DigestWorker && !m_DigestInline && m_ReceivedBytes >= kDigestWorkerFrom) {
        CSmartPtr<CResumableMd5*> digest = m_ResumableMd5;
        m_DigestWorker = std::make_unique<CDigestWorker>([digest](const uint8_t* bytes, size_t n) {
            digest->Update(bytes, n);
        });
        if (const int error = m_DigestWorker->Start(); error != 0) {
            VLOG(2, "No digest thread for file ID " << m_FileId << " (" << strerror(error) << "): hashed inline");
            m_DigestWorker.reset();
            m_DigestInline = true;
        }
    }
    // From the start of the worker on, all bytes must go through it: updating the digest here as
    // well would race with it and mix up the order.
    if (m_DigestWorker) m_DigestWorker->Update(data, length);
    else m_ResumableMd5->Update(data, length);
}

void CFileTransfer::SettleDigest() {
    // Afterwards the worker is idle and this thread may use the digest itself.
    if (m_DigestWorker) m_DigestWorker->Drain();
}

// True as well when no digest was asked for. Both sides are in lower case, the expected one since
// CopyRequest, so the case of the hex digits does not matter. The drain comes before Final, which
// must see every byte.
bool CFileTransfer::IsMd5Same() {
    if (!m_ResumableMd5) return true;
    SettleDigest();
    const std::string computed = Lower(m_ResumableMd5->Final());
    if (computed == m_Md5) return true;
    VLOG(1, "MD5 FAILED: file " << LogText(m_Filename) << " expected " << LogText(m_Md5) << " computed " << computed);
    return false;
}

void CFileTransfer::LinkReader(CTransferStreamingSource* reader) {
    reader->SetLinked(true);
    // Only the pointer is kept, so a reader has to be unlinked before it is destroyed, unless the
    // transfer has ended and released it.
    m_Readers.push_back(reader);
}

void CFileTransfer::UnlinkReader(CTransferStreamingSource* reader) {
    auto it = std::find(m_Readers.begin(), m_Readers.end(), reader);
    // A reader may be missing from the list because NotifyFinished has already let it go;
    // unlinking it again does no harm.
    if (it != m_Readers.end()) m_Readers.erase(it);
    reader->SetLinked(false);
}

void CFileTransfer::InternalDump(CInternalDump& dump) const {
    dump.Dump("m_RestoreMsgId", m_RestoreMsgId);
    dump.Dump("m_RestoreId", m_RestoreId);
    dump.Dump("m_FileId", m_FileId);
    dump.Dump("m_ChunkId", m_ChunkId);
    dump.Dump("m_FileSize", m_FileSize);
    dump.Dump("m_ReceivedBytes", m_ReceivedBytes);
    dump.Dump("m_ProgressBytes", ProgressBytes());
    dump.Dump("m_Filename", m_Filename);
    dump.Dump("m_FileTime", m_FileTime);
    dump.Dump("m_MetaInfo", m_MetaInfo);
    dump.Dump("m_Md5", m_Md5);
    dump.Dump("m_RemainingFileSize", m_RemainingFileSize);
    dump.Dump("m_Timestamp", m_Timestamp);
}

}  // namespace velko
