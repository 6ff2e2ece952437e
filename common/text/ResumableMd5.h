#pragma once
// MD5 of a file in transfer whose state is saved in a side log every 10 MiB, so that an
// interrupted transfer continues from the last saved point instead of hashing the file again.
//
// The log is a sequence of 92-byte records without header. Record k holds the MD5 context, as
// held in memory on this machine (little-endian words), after the first (k + 1) * 10 MiB:
//   uint32 A, B, C, D; uint32 bit count low, high; uint32 pending block[16]; uint32 pending bytes.
#include <cstdint>
#include <functional>
#include <string>

#include "common/base/RefCounted.h"

namespace velko {

class CResumableMd5 : public CReferenceCounted {
public:
    static constexpr int64_t kCheckpointInterval = 10485760;
    static constexpr size_t kRecordSize = 92;
    static constexpr size_t kResumeBlock = 32768;

    // An empty path means no log. A log that cannot be opened is logged and done without.
    explicit CResumableMd5(const std::string& logPath = std::string());
    ~CResumableMd5() override;

    // Brings the digest to the state after the first offset bytes of file, from the last usable
    // record of the log and then by reading the file. Returns 0 or an errno value.
    int Resume(const std::string& file, int64_t offset);
    void Update(const void* bytes, size_t n);
    // 32 lower-case hexadecimal digits.
    std::string Final();

    int64_t BytesHashed() const { return m_BytesHashed; }
    bool HasLog() const { return m_Log >= 0; }

    // Resume paces its reading (10 ms per block) unless the user is idle. The agent installs a
    // probe answering "idle for at least 600 s, or forced idle"; without one the user counts
    // as active. The pause can be replaced too (tests). Set before any Resume runs.
    static void SetUserIdleProbe(std::function<bool()> probe);
    static void SetPauseFunction(std::function<void()> pause);

    // The raw context, exactly as written to the log.
    struct SContext {
        uint32_t A, B, C, D;
        uint32_t Nl, Nh;
        uint32_t data[16];
        uint32_t num;
    };
    static_assert(sizeof(SContext) == kRecordSize);

private:
    void HashBytes(const uint8_t* bytes, size_t n);
    void WriteCheckpoint();
    // True when the record is one this digest could have written after `bytes` bytes.
    static bool RecordIsConsistent(const SContext& context, int64_t bytes);

    SContext m_Context;
    int m_Log = -1;
    int64_t m_BytesHashed = 0;
    int64_t m_NextCheckpoint = kCheckpointInterval;
};

}  // namespace velko
