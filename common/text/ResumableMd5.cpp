// The checkpoint records are the in-memory MD5 context, so this file needs OpenSSL's
// low-level MD5 interface, which OpenSSL 3 marks deprecated; EVP does not expose the state.
#define OPENSSL_SUPPRESS_DEPRECATED 1

#include "common/text/ResumableMd5.h"

#include <fcntl.h>
#include <openssl/md5.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <mutex>
#include <vector>

#include "common/base/Logger.h"
#include "common/text/Encoding.h"

namespace velko {

// Contexts are copied byte for byte between the two structs and into the log, so a different
// layout must stop the build. Equal size alone would not reveal fields that changed places, hence
// the two offset checks.
static_assert(sizeof(MD5_CTX) == CResumableMd5::kRecordSize, "MD5 context layout differs from the log records");
static_assert(offsetof(MD5_CTX, num) == offsetof(CResumableMd5::SContext, num));
static_assert(offsetof(MD5_CTX, data) == offsetof(CResumableMd5::SContext, data));

namespace {

std::mutex g_PacingLock;
// Guarded by g_PacingLock; made on first use and never destroyed (hashing workers may still ask
// while the process ends).
struct SPacing {
    std::function<bool()> userIdleProbe;
    std::function<void()> pause;
};
// Callers hold g_PacingLock; the function does not take it itself.
SPacing& Pacing() {
    static SPacing* pacing = new SPacing;
    return *pacing;
}

// Re-hashing reads are spaced this far apart while the user is active.
constexpr long kPauseNanoseconds = 10 * 1000 * 1000;
// The idle state is sampled again after this many bytes.
constexpr int64_t kIdleSampleBytes = 1048576;

void DefaultPause() {
    timespec ts{0, kPauseNanoseconds};
    // On a signal nanosleep stores the time left in ts, so the next round sleeps only the
    // remainder.
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

MD5_CTX ToMd5(const CResumableMd5::SContext& context) {
    MD5_CTX md5;
    std::memcpy(&md5, &context, sizeof md5);
    return md5;
}

CResumableMd5::SContext FromMd5(const MD5_CTX& md5) {
    CResumableMd5::SContext context;
    std::memcpy(&context, &md5, sizeof context);
    return context;
}

CResumableMd5::SContext FreshContext() {
    MD5_CTX md5;
    MD5_Init(&md5);
    return FromMd5(md5);
}

}  // namespace

// Resume copies the probe before it starts reading, so a change reaches later Resume calls only.
void CResumableMd5::SetUserIdleProbe(std::function<bool()> probe) {
    std::lock_guard<std::mutex> g(g_PacingLock);
    Pacing().userIdleProbe = std::move(probe);
}

void CResumableMd5::SetPauseFunction(std::function<void()> pause) {
    std::lock_guard<std::mutex> g(g_PacingLock);
    Pacing().pause = std::move(pause);
}

CResumableMd5::CResumableMd5(const std::string& logPath) : m_Context(FreshContext()) {
    if (logPath.empty()) return;
    // An existing log is opened without truncating it, because Resume needs its records. If
    // opening fails, m_Log stays negative, and WriteCheckpoint and Resume then work without a log.
    m_Log = open(logPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (m_Log < 0) {
        VLOG(2, logPath << ": cannot open: " << errno);
    }
}

CResumableMd5::~CResumableMd5() {
    if (m_Log >= 0) close(m_Log);
}

void CResumableMd5::HashBytes(const uint8_t* bytes, size_t n) {
    MD5_CTX md5 = ToMd5(m_Context);
    MD5_Update(&md5, bytes, n);
    m_Context = FromMd5(md5);
}

void CResumableMd5::WriteCheckpoint() {
    if (m_Log < 0) return;
    // Record k describes the first (k + 1) intervals, whatever happened to the log before.
    const off_t position = off_t(m_BytesHashed / kCheckpointInterval - 1) * off_t(kRecordSize);
    ssize_t written = pwrite(m_Log, &m_Context, kRecordSize, position);
    if (written != ssize_t(kRecordSize)) {
        // A failed write does not stop the hashing, since the digest in memory is unaffected. A
        // short write sets no errno, so EIO is logged in its place.
        VLOG(2, "MD5 checkpoint at " << m_BytesHashed << " not written: " << (written < 0 ? errno : EIO));
    }
}

bool CResumableMd5::RecordIsConsistent(const SContext& context, int64_t bytes) {
    // A damaged or foreign log must not smuggle in a pending-byte count that would make the
    // digest index outside its block, nor a state for another length.
    const uint64_t bits = uint64_t(bytes) * 8;
    // At a checkpoint no bytes are pending, because 10485760 is a multiple of the 64-byte MD5
    // block. For the first record the bit count is 83886080, all of it in Nl; Nh comes into play
    // from 512 MiB.
    return context.num == 0 && context.Nl == uint32_t(bits) && context.Nh == uint32_t(bits >> 32);
}

void CResumableMd5::Update(const void* bytes, size_t n) {
    const auto* p = static_cast<const uint8_t*>(bytes);
    while (n > 0) {
        const int64_t untilCheckpoint = m_NextCheckpoint - m_BytesHashed;
        // The comparison is strict, so bytes that end exactly on a boundary take the path below
        // and get their record. A call with 25 MiB on a new object writes records at 10 and 20 MiB
        // and returns here with the last 5 MiB. m_NextCheckpoint stays above m_BytesHashed, so
        // each round makes progress.
        if (int64_t(n) < untilCheckpoint) {
            HashBytes(p, n);
            m_BytesHashed += int64_t(n);
            return;
        }
        // One record per boundary crossed, even when a single call crosses several.
        HashBytes(p, size_t(untilCheckpoint));
        m_BytesHashed += untilCheckpoint;
        WriteCheckpoint();
        m_NextCheckpoint += kCheckpointInterval;
        p += untilCheckpoint;
        n -= size_t(untilCheckpoint);
    }
}

std::string CResumableMd5::Final() {
    // Finishing works on a copy, so m_Context is unchanged and Update or another Final may follow.
    MD5_CTX md5 = ToMd5(m_Context);
    unsigned char digest[MD5_DIGEST_LENGTH];
    MD5_Final(digest, &md5);
    return CHexEncoding::Encode(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

// Picks the newest usable record at or before offset, sets the state from it, cuts the log to
// match and hashes the rest from the file. Earlier progress of this object is not used. Only a
// result of 0 promises that the digest stands at offset.
int CResumableMd5::Resume(const std::string& file, int64_t offset) {
    if (offset < 0) return EINVAL;
    int64_t k = 0;
    if (m_Log >= 0) {
        // With offset at 25 MiB k is 2: record 1 restores 20 MiB and the file supplies the last 5
        // MiB.
        k = offset / kCheckpointInterval;
        if (k >= 1) {
            struct stat st {};
            if (fstat(m_Log, &st) != 0) return errno;
            // The division drops an incomplete record at the end of the log.
            const int64_t records = int64_t(st.st_size) / int64_t(kRecordSize);
            if (records < k) k = records;
            const int64_t recordOffset = k * int64_t(kRecordSize) - int64_t(kRecordSize);
            bool restored = false;
            int error = 0;
            // An empty log brings k down to 0, and recordOffset would then be -92.
            if (k >= 1) {
                SContext record;
                ssize_t got = pread(m_Log, &record, kRecordSize, off_t(recordOffset));
                if (got == ssize_t(kRecordSize) && RecordIsConsistent(record, k * kCheckpointInterval)) {
                    m_Context = record;
                    restored = true;
                } else {
                    error = got < 0 ? errno : 0;
                }
            }
            if (restored) {
                VLOG(4, file << ": resume from log at " << k * kCheckpointInterval << " index " << k
                             << " log offset " << recordOffset);
            } else {
                VLOG(4, file << ": resume from log failed (index=" << k << " logoffset=" << recordOffset
                             << " err=" << error << ")");
                if (lseek(m_Log, 0, SEEK_SET) < 0) return errno;
                // A record that cannot be used sends the digest back to the start of the file;
                // earlier records are not tried.
                k = 0;
            }
        }
    }
    if (k == 0) m_Context = FreshContext();
    // Context, count and next boundary must describe the same point, or Update would write records
    // under the wrong index.
    m_BytesHashed = k * kCheckpointInterval;
    m_NextCheckpoint = m_BytesHashed + kCheckpointInterval;
    // Records after k are dropped, and Update writes them again as the file is read. Failure is
    // only logged, because checkpoints go to computed positions and not to the end of the log.
    if (m_Log >= 0 && ftruncate(m_Log, off_t(k * int64_t(kRecordSize))) != 0) {
        VLOG(2, file << ": cannot truncate the MD5 log: " << errno);
    }
    // An offset exactly on a restored boundary ends here, without opening the file.
    if (m_BytesHashed >= offset) return 0;

    VLOG(4, file << ": resume to offset " << offset << " length " << (offset - m_BytesHashed));
    std::function<bool()> idleProbe;
    std::function<void()> pause;
    {
        // Both functions are copied out so that the lock is not held while they run.
        std::lock_guard<std::mutex> g(g_PacingLock);
        idleProbe = Pacing().userIdleProbe;
        pause = Pacing().pause;
    }
    int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        int error = errno;
        VLOG(2, file << ": cannot open: " << error);
        return error;
    }
    int result = 0;
    if (lseek(fd, off_t(m_BytesHashed), SEEK_SET) < 0) {
        result = errno;
        VLOG(2, file << ": cannot set offset " << offset << ": " << result);
    }
    std::vector<uint8_t> block(kResumeBlock);
    bool idle = false;
    bool sampled = false;
    int64_t sinceSample = 0;
    while (result == 0 && m_BytesHashed < offset) {
        // Capped by what remains, so bytes past offset are not hashed even if the file is longer.
        const size_t want = size_t(std::min<int64_t>(offset - m_BytesHashed, int64_t(kResumeBlock)));
        ssize_t got = read(fd, block.data(), want);
        if (got < 0) {
            if (errno == EINTR) continue;
            result = errno;
            VLOG(2, file << ": cannot read: " << result);
            break;
        }
        // The file ends before offset, so the digest cannot be brought there; the caller gets
        // EBADF.
        if (got == 0) {
            result = EBADF;
            VLOG(2, file << ": unexpected EOF");
            break;
        }
        // Update also advances m_BytesHashed, which ends this loop, and writes a checkpoint at
        // each boundary it passes.
        Update(block.data(), size_t(got));
        sinceSample += got;
        // The first block always samples. After that it takes more than 1 MiB, so with full blocks
        // every 33rd one asks the probe again.
        if (!sampled || sinceSample > kIdleSampleBytes) {
            idle = idleProbe ? idleProbe() : false;
            sampled = true;
            sinceSample = 0;
        }
        // No pause follows the last block. For an active user, 10 MiB are 320 full blocks, so the
        // default pauses add about 3.2 seconds.
        if (!idle && m_BytesHashed < offset) {
            if (pause) {
                pause();
            } else {
                DefaultPause();
            }
        }
    }
    close(fd);
    return result;
}

}  // namespace velko
