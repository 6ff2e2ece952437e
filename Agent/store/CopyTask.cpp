/*
 * Copies a source file in fixed blocks to a pending file while hashing it, then renames the result
 * into place and records its MD5 beside it. Copy first tries a finished copy through TryLoadCopy;
 * otherwise DoCopy opens the files and cycles Read, Process and HandOver until a read brings no
 * bytes. Process asks the block table whether the pending copy already holds the block, and writes
 * only when it does not. Errors inside that loop leave through Fail, which needs the copy's
 * descriptor still open, because storing the table may read blocks back.
 */
#include "Agent/store/CopyTask.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "Agent/store/StoreEngine.h"
#include "Agent/store/StoreRequest.h"
#include "Agent/store/entropy/EntropyCalculator.h"
#include "common/base/Logger.h"
#include "common/os/Files.h"
#include "common/text/Encoding.h"

namespace velko {

namespace {

// The out array must hold 16 bytes, the length of an MD5 digest and of one table record.
void Digest(const void* data, size_t length, unsigned char out[16]) {
    unsigned int n = 0;
    EVP_Digest(data, length, out, &n, EVP_md5(), nullptr);
}

// Nanoseconds let Open order two files touched within the same second: 1 s and 5 ns becomes
// 1000000005. The cast comes before the multiplication so that it is done in 64 bits.
int64_t NanoTime(const struct timespec& t) { return int64_t(t.tv_sec) * 1000000000 + t.tv_nsec; }

// Accepts exactly 32 lower-case hex digits; an empty, short or upper-case text is refused.
bool IsHexMd5(const std::string& text) {
    if (text.size() != 32) return false;
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

}  // namespace

// --- Block table ------------------------------------------------------------------------------

void CCopyHashTable::Load(const std::string& path) {
    Clear();
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    SHashValue value;
    while (ReadExact(fd, value.bytes, sizeof value.bytes) == ssize_t(sizeof value.bytes)) {
        // A record carries no block number, its position is the index: record 3 stands for the
        // bytes from offset 393216 on.
        m_Hashes.push_back(value);
        m_Known.push_back(true);
    }
    close(fd);
}

// Works in two passes: digests still missing are filled in from the pending copy, then the records
// are written in block order. The table is cut at the first block that cannot be read back, so the
// file holds an unbroken run starting at block 0.
bool CCopyHashTable::Store(const std::string& path, int pendingFd) {
    std::vector<unsigned char> block;
    for (size_t i = 0; i < m_Hashes.size(); ++i) {
        if (m_Known[i]) continue;
        if (pendingFd < 0) {
            Truncate(i);
            break;
        }
        block.resize(CCopyTask::kBlockSize);
        // The last block may come back short, and the digest then covers just those bytes. For a
        // copy of 300000 bytes, block 2 yields 37856 bytes, the same length ProcessBlock is given
        // when an unchanged source is read again.
        ssize_t n = pread(pendingFd, block.data(), block.size(), off_t(i * CCopyTask::kBlockSize));
        if (n <= 0) {
            Truncate(i);
            break;
        }
        Digest(block.data(), size_t(n), m_Hashes[i].bytes);
        m_Known[i] = true;
    }
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    bool ok = true;
    for (const SHashValue& value : m_Hashes) {
        // A short write counts as a failure too, since a record cut in the middle would leave the
        // table incomplete.
        if (write(fd, value.bytes, sizeof value.bytes) != ssize_t(sizeof value.bytes)) {
            ok = false;
            break;
        }
    }
    if (close(fd) != 0) ok = false;
    // A table that does not describe the pending copy whole must not be trusted later.
    if (!ok) unlink(path.c_str());
    return ok;
}

void CCopyHashTable::Clear() {
    m_Hashes.clear();
    m_Known.clear();
    m_Index = 0;
}

void CCopyHashTable::Truncate(size_t count) {
    if (count >= m_Hashes.size()) return;
    m_Hashes.resize(count);
    m_Known.resize(count);
    // The index may already be past the cut: when writing block 5 fails, ProcessBlock has moved it
    // to 6, and it is brought back to 5.
    if (m_Index > int32_t(count)) m_Index = int32_t(count);
}

// Must be called once per block, in file order, because the block's number is taken from m_Index
// and not from the caller.
bool CCopyHashTable::ProcessBlock(const void* data, size_t length) {
    const size_t index = size_t(m_Index);
    ++m_Index;
    if (index >= m_Hashes.size()) {
        // Never written before: no digest is needed to know that. It is computed only when
        // the table has to be stored.
        m_Hashes.push_back(SHashValue{});
        m_Known.push_back(false);
        return true;
    }
    SHashValue digest;
    Digest(data, length, digest.bytes);
    if (m_Known[index] && memcmp(digest.bytes, m_Hashes[index].bytes, sizeof digest.bytes) == 0) return false;
    // The new digest is recorded before the block is written, so a caller whose write fails has to
    // truncate the table back to this block, as Process does.
    m_Hashes[index] = digest;
    m_Known[index] = true;
    return true;
}

// --- Copy task --------------------------------------------------------------------------------

CCopyTask::CCopyTask(CStoreEngine* engine, CStoreRequest* request) : m_Engine(engine), m_Request(request) {}

CCopyTask::~CCopyTask() {
    m_DigestWorker.reset();  // before the context it feeds
    Close();
    if (m_Md5Context) EVP_MD_CTX_free(m_Md5Context);
}

// Names the work files of one request, which differ by suffix. The result can be empty;
// TryLoadCopy, Open and Cleanup test for that before using the path.
std::string CCopyTask::WorkFile(const char* suffix) const {
    return m_Engine->WorkFilePath(m_Request->WorkPathPrefix(), m_Request->m_Filename, suffix);
}

int CCopyTask::Copy(const TProgress& progress) {
    if (TryLoadCopy()) return 0;
    return DoCopy(progress);
}

bool CCopyTask::TryLoadCopy() {
    const std::string copy = WorkFile(".copy");
    if (copy.empty()) return false;
    struct stat copyStat, sourceStat;
    if (stat(copy.c_str(), &copyStat) != 0 || stat(m_Request->m_Filename.c_str(), &sourceStat) != 0) return false;
    // DoCopy stamps the copy with the source's modification time, so equal time and size mean the
    // source still looks as it did when copied. Whole seconds are compared because the stamp holds
    // no fraction.
    if (copyStat.st_mtime != sourceStat.st_mtime || copyStat.st_size != sourceStat.st_size) return false;
    ReadMd5();
    m_Size = sourceStat.st_size;
    m_Mtime = sourceStat.st_mtime;
    // A copy without a readable digest is not reused. This also covers a stop between the rename
    // and WriteMd5, which leaves ".copy" without ".md5".
    if (m_Md5.empty()) return false;
    VLOG(4, "Copy found in cache: " << m_Request->m_Filename << " [" << m_Md5 << "]");
    return true;
}

void CCopyTask::ReadMd5() {
    m_Md5.clear();
    int fd = open(WorkFile(".md5").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    char text[64];
    ssize_t n = ReadExact(fd, text, 63);
    close(fd);
    if (n <= 0) return;
    std::string line(text, size_t(n));
    // WriteMd5 adds no newline; find then returns npos and the text is kept whole.
    line = line.substr(0, line.find('\n'));
    // A digest cut short (the agent stopped while writing it) would upload under a wrong MD5.
    if (IsHexMd5(line)) m_Md5 = line;
}

// Prepares the descriptors, block table, offsets and MD5 context for one attempt. On failure it
// may leave descriptors open, and DoCopy closes them.
int CCopyTask::Open() {
    const std::string pending = WorkFile(".copy.pending");
    if (pending.empty()) return EINVAL;
    // What was checked to be a regular file can be swapped for a link or a FIFO before the open:
    // the descriptor itself is checked, and a FIFO cannot block the open.
    m_SourceFd = open(m_Request->m_Filename.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
    if (m_SourceFd < 0) {
        int error = errno;
        VLOG(1, "Cannot open push request file " << m_Request->m_Filename << ": " << strerror(error));
        return error;
    }
    struct stat source;
    // Non-blocking mode was wanted for the open alone; it is cleared here so that the reads that
    // follow wait for data normally.
    if (fstat(m_SourceFd, &source) != 0 || !S_ISREG(source.st_mode) ||
        fcntl(m_SourceFd, F_SETFL, fcntl(m_SourceFd, F_GETFL) & ~O_NONBLOCK) != 0) {
        VLOG(1, "Push request file " << m_Request->m_Filename << " is not a regular file; not copied");
        close(m_SourceFd);
        m_SourceFd = -1;
        return EINVAL;
    }
    if (!CreateFolderForFile(pending)) {
        int error = errno ? errno : EIO;
        VLOG(1, "Cannot create path in cache " << pending.substr(0, pending.rfind('/')) << ": " << error);
        return error;
    }
    m_FreeSpacePath = pending.substr(0, pending.rfind('/'));
    const std::string table = WorkFile(".copyHash");
    struct stat before;
    // Looked up before the open below, because O_CREAT would make a new empty file look like one
    // left by an earlier attempt, and because the table's age is compared with this earlier time.
    const bool hadPending = stat(pending.c_str(), &before) == 0 && S_ISREG(before.st_mode);
    // Read-write: a failed fresh copy reads its blocks back to store their digests.
    m_CopyFd = open(pending.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (m_CopyFd < 0) {
        int error = errno;
        VLOG(1, "Cannot create copy file " << WorkFile(".copy") << ": " << error);
        return error;
    }
    // Sets the size and time that CheckModified compares against after each read, so it has to
    // come before the first one.
    if (int error = UpdateFileStatus()) return error;
    m_HashTable.Load(table);
    struct stat tableStat;
    if (!m_HashTable.m_Hashes.empty()) {
        // Only for the pending copy it was stored with: a table older than the copy's last
        // write, or describing blocks beyond its end, belongs to another one.
        const bool sameCopy = hadPending && stat(table.c_str(), &tableStat) == 0 &&
                              NanoTime(tableStat.st_mtim) >= NanoTime(before.st_mtim);
        if (!sameCopy) {
            VLOG(3, "Block table of " << m_Request->m_Filename << " does not describe its pending copy; ignored");
            m_HashTable.Clear();
        } else {
            // Rounds up so that a partial last block keeps its entry: a pending copy of 300000
            // bytes gives (300000 + 131071) / 131072 = 3 blocks.
            const size_t blocks = size_t((int64_t(before.st_size) + int64_t(kBlockSize) - 1) / int64_t(kBlockSize));
            m_HashTable.Truncate(blocks);
        }
    }
    // Trusted once: a crash from here on leaves no table behind.
    unlink(table.c_str());
    m_Processed = 0;
    m_WritePos = 0;
    // The context is kept between attempts and initialised again for each, which drops what an
    // earlier attempt had hashed.
    if (!m_Md5Context) m_Md5Context = EVP_MD_CTX_new();
    if (!m_Md5Context || EVP_DigestInit_ex(m_Md5Context, EVP_md5(), nullptr) != 1) return ENOMEM;
    return 0;
}

// Asks for room for the whole file plus kSpareBytes, whatever part of it the pending copy already
// holds.
int CCopyTask::CheckFreeSpace() {
    struct statvfs fs {};
    if (statvfs(m_FreeSpacePath.c_str(), &fs) != 0) {
        int error = errno;
        VLOG(3, "CheckFreeSpace: Cannot statfs path " << m_FreeSpacePath << ": err " << error);
        return error;
    }
    const unsigned long long blockSize = fs.f_frsize ? fs.f_frsize : fs.f_bsize;
    // Counted in file system blocks, as f_bavail is. A file of 10485760 bytes on 4096-byte blocks
    // needs (10485760 + 1073741824) / 4096 = 264704 of them.
    const unsigned long long needed = (unsigned long long)(m_Size + kSpareBytes) / (blockSize ? blockSize : 1);
    if ((unsigned long long)fs.f_bavail >= needed) return 0;
    VLOG(3, "No space for copy of " << m_Request->m_Filename << ": blocks needed=" << needed
                                    << " available=" << (unsigned long long)fs.f_bavail);
    return ENOSPC;
}

int CCopyTask::DoCopy(const TProgress& progress, sync::CEntropyCalculatorInterface* entropy) {
    // A worker from an earlier attempt would still feed the MD5 context that Open is about to
    // initialise.
    m_DigestWorker.reset();
    if (int error = Open()) {
        Close();
        return error;
    }
    if (int error = CheckFreeSpace()) {
        Close();
        return error;
    }
    VLOG(4, "Create copy " << m_Request->m_Filename);
    // The old pair goes before the new copy is built, so a new ".copy" can never be matched with
    // the digest of an earlier one.
    unlink(WorkFile(".copy").c_str());
    unlink(WorkFile(".md5").c_str());
    m_Buffer.resize(kBlockSize);
    if (m_Size >= kDigestWorkerFrom) {
        EVP_MD_CTX* context = m_Md5Context;
        // The worker holds the bare context pointer; while it exists, this thread must not touch
        // the context, which is why Read hashes only when there is no worker.
        m_DigestWorker = std::make_unique<CDigestWorker>(
            [context](const uint8_t* bytes, size_t n) { EVP_DigestUpdate(context, bytes, n); });
        if (int error = m_DigestWorker->Start()) {
            VLOG(2, "No digest thread for the copy of " << m_Request->m_Filename << " (" << strerror(error)
                                                         << "): hashed inline");
            m_DigestWorker.reset();
        }
    }
    // The first read happens ahead of the loop, so an empty source skips the loop and still ends
    // as a finished copy of zero bytes.
    if (int error = Read()) return Fail(error);
    while (m_BufferLen > 0) {
        if (m_Request->IsAborted()) return Fail(EINTR);
        if (entropy) entropy->CalculateBufferData(int32_t(m_BufferLen), m_Buffer.data());
        if (int error = Process()) return Fail(error);
        if (m_Size < m_Processed) {
            if (int error = UpdateFileStatus()) return Fail(error);
        }
        if (progress) progress(m_Processed, m_Size);
        // Has to be the last use of the block, since the buffer is moved away; the entropy
        // calculation and the write both need it before.
        HandOver();
        if (int error = Read()) return Fail(error);
    }
    // Blocks may still be waiting to be hashed, and WriteMd5 must not finish the digest until they
    // are in.
    if (m_DigestWorker) {
        m_DigestWorker->Drain();
        m_DigestWorker.reset();
    }
    const std::string pending = WorkFile(".copy.pending");
    const std::string copy = WorkFile(".copy");
    // A pending copy left by a longer source keeps its old tail: if it holds 393216 bytes and the
    // source now has 200000, the rest is cut off here.
    if (ftruncate(m_CopyFd, off_t(m_Processed)) != 0) return Fail(errno);
    m_Size = m_Processed;
    struct timespec times[2];
    times[0].tv_sec = times[1].tv_sec = time_t(m_Mtime);
    times[0].tv_nsec = times[1].tv_nsec = 0;
    // Stamped after the last write, which would move the time again, and before the rename, so
    // ".copy" appears with the time TryLoadCopy expects.
    if (futimens(m_CopyFd, times) != 0) return Fail(errno);
    Close();
    // The descriptors are closed by now, so a failure returns directly and not through Fail. The
    // pending copy stays without a table, and the next attempt writes all its blocks again.
    if (rename(pending.c_str(), copy.c_str()) != 0) {
        int error = errno;
        VLOG(1, "Cannot rename " << pending << " to " << copy << ": " << strerror(error));
        return error;
    }
    unlink(WorkFile(".copyHash").c_str());
    if (int error = WriteMd5()) {
        // Without its digest the copy is never reused; it must not be taken for a whole one.
        unlink(copy.c_str());
        return error;
    }
    if (entropy) entropy->FinalizeCalculation(m_Entropy);
    VLOG(4, "Successfully copied " << m_Request->m_Filename);
    return 0;
}

// Returns the error it was given, so callers can end with it in one statement. The table is stored
// before Close because m_CopyFd is needed to read blocks back.
int CCopyTask::Fail(int error) {
    m_DigestWorker.reset();  // the digest of a failed copy is never read
    // The pending copy stays for the next attempt, with the digests of what it holds.
    if (m_CopyFd >= 0 && !m_HashTable.m_Hashes.empty()) {
        if (!m_HashTable.Store(WorkFile(".copyHash"), m_CopyFd))
            VLOG(2, "Cannot store the block table of " << m_Request->m_Filename);
    }
    Close();
    return error;
}

int CCopyTask::Read() {
    // The block before went to the digest worker; it lends the next one.
    if (m_DigestWorker && m_Buffer.size() < kBlockSize) m_Buffer = m_DigestWorker->TakeBlock(kBlockSize);
    m_BufferLen = 0;
    // Short reads are joined until the block is full, so block n starts at n * kBlockSize on each
    // attempt and the table's digests line up. Only the end of the file gives a shorter block.
    while (m_BufferLen < kBlockSize) {
        ssize_t n = read(m_SourceFd, m_Buffer.data() + m_BufferLen, kBlockSize - m_BufferLen);
        if (n < 0) {
            if (errno == EINTR) continue;
            int error = errno;
            // (With the worker the copy now fails, and a failed copy's digest is never read.)
            if (!m_DigestWorker) EVP_DigestUpdate(m_Md5Context, m_Buffer.data(), m_BufferLen);
            return error;
        }
        if (n == 0) break;
        m_BufferLen += size_t(n);
    }
    // Checked after the data is read and before Process writes it. The empty read at the end
    // passes here as well, so a change after the last block is noticed too.
    int result = CheckModified();
    if (!m_DigestWorker) EVP_DigestUpdate(m_Md5Context, m_Buffer.data(), m_BufferLen);
    return result;
}

void CCopyTask::HandOver() {
    if (!m_DigestWorker) return;
    m_DigestWorker->Submit(std::move(m_Buffer), m_BufferLen);
    // A moved-from vector has no guaranteed size; clearing it makes Read see that it has to take
    // another block.
    m_Buffer.clear();
}

// On a change the new time and size are kept and EBADF is returned, which ends the copy.
int CCopyTask::CheckModified() {
    struct stat st;
    if (fstat(m_SourceFd, &st) != 0) {
        int error = errno;
        VLOG(1, "Cannot stat file " << m_Request->m_Filename << ": " << error);
        return error;
    }
    if (st.st_mtime == m_Mtime && st.st_size == m_Size) return 0;
    m_Mtime = st.st_mtime;
    m_Size = st.st_size;
    VLOG(4, "File modified " << m_Request->m_Filename);
    return EBADF;
}

int CCopyTask::UpdateFileStatus() {
    struct stat st;
    if (fstat(m_SourceFd, &st) != 0) {
        int error = errno;
        VLOG(1, "Cannot stat file " << m_Request->m_Filename << ": " << error);
        return error;
    }
    m_Mtime = st.st_mtime;
    m_Size = st.st_size;
    return 0;
}

int CCopyTask::Process() {
    int result = 0;
    // Taken before ProcessBlock advances it, so that it still names this block if the write fails.
    const int32_t index = m_HashTable.m_Index;
    if (m_HashTable.ProcessBlock(m_Buffer.data(), m_BufferLen)) {
        result = Write();
        // The block's digest names content the copy may now lack.
        if (result != 0) m_HashTable.Truncate(size_t(index));
    }
    // Grows for skipped blocks as well, as it is the offset in the source and not the number of
    // bytes written.
    m_Processed += int64_t(m_BufferLen);
    return result;
}

int CCopyTask::Write() {
    // Blocks skipped as unchanged leave the descriptor behind. After two of them m_Processed is
    // 262144 and m_WritePos still 0, so the next write seeks first; consecutive writes need no
    // seek.
    if (m_Processed != m_WritePos) {
        if (lseek(m_CopyFd, off_t(m_Processed), SEEK_SET) < 0) {
            int error = errno;
            VLOG(4, "Cannot seek file " << WorkFile(".copy") << " to offset " << m_Processed << ": " << error);
            // With an empty table Fail stores nothing, and the next attempt writes the copy from
            // the start.
            m_HashTable.Clear();
            return error;
        }
        m_WritePos = m_Processed;
    }
    size_t done = 0;
    while (done < m_BufferLen) {
        ssize_t n = write(m_CopyFd, m_Buffer.data() + done, m_BufferLen - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            int error = errno;
            VLOG(1, "Error writing copy file " << WorkFile(".copy") << ": " << error);
            return error;
        }
        done += size_t(n);
        // Advanced with each partial write, so it matches the descriptor's position even when a
        // later part of the block fails.
        m_WritePos += n;
    }
    return 0;
}

// Finishes the digest, after which the context takes no more data until Open initialises it again.
// It must run after the worker is gone.
int CCopyTask::WriteMd5() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    if (EVP_DigestFinal_ex(m_Md5Context, digest, &n) != 1 || n != 16) {
        VLOG(1, "Cannot do MD5 for " << m_Request->m_Filename);
        return EIO;
    }
    m_Md5 = CHexEncoding::Encode(digest, digest + 16);
    const std::string path = WorkFile(".md5");
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return errno;
    int error = 0;
    if (write(fd, m_Md5.data(), m_Md5.size()) != ssize_t(m_Md5.size())) error = errno ? errno : EIO;
    if (close(fd) != 0 && !error) error = errno;
    // Removes a file that may be incomplete; DoCopy then deletes the copy as well.
    if (error) unlink(path.c_str());
    return error;
}

void CCopyTask::Close() {
    if (m_SourceFd >= 0) close(m_SourceFd);
    if (m_CopyFd >= 0) close(m_CopyFd);
    // Resetting to -1 makes a second call harmless, such as the destructor's after DoCopy has
    // already closed both.
    m_SourceFd = m_CopyFd = -1;
}

void CCopyTask::Cleanup() {
    for (const char* suffix : {".copy", ".md5", ".copymd5", ".copy.pending", ".copyHash"}) {
        const std::string path = WorkFile(suffix);
        if (!path.empty()) unlink(path.c_str());
    }
}

double CCopyTask::ShouldPostpone(CStoreRequest* request) {
    // 104857600 bytes is the smallest size that passes; for smaller files IsFileHot is not asked
    // at all.
    if (request->m_FileSize > 104857599 && request->IsFileHot()) {
        VLOG(4, "Reschedule " << request->m_Filename << ": modified within 1 min");
        return 60.0;
    }
    return 0.0;
}

}  // namespace velko
