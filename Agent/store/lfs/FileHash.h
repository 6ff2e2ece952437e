#pragma once
// The delta engine's entry points and its file reader.
//
// ClfsHash::getFileHash writes the signature of a file; ClfsHash::getFileDiff writes the delta
// of a new version against the previous version's signature, the new version's own signature
// (the base of the next delta) and, when asked, its MD5. Both run to completion on the calling
// thread (a pool thread of the store engine), may block on file I/O for as long as reading the
// file takes, and report progress, speed and the cancellation question to the configured client
// on that same thread. Errors (a damaged signature, an input that ends early, a bad setting)
// are thrown as CException; a cancellation is seen by the caller through its own client.
//
// CFileHash reads one file through a 1 MiB window and sums its CRC-32 (and MD5) on the way.
#include <openssl/evp.h>

#include <cstdint>
#include <memory>
#include <string>

#include "Agent/store/lfs/HashStore.h"
#include "Agent/store/lfs/Streams.h"

namespace lfs {

class ClfsClient {
public:
    virtual ~ClfsClient() = default;
    virtual void updateProgress(int percent) = 0;
    virtual void updateSpeed(double bytesPerSecond) = 0;
    virtual bool isCancelled() = 0;
};

class ClfsConfigExceptionOutOfRange : public CException {
public:
    ClfsConfigExceptionOutOfRange() : CException("lfsConfig: out of range") {}
};

namespace core {

struct Cconfig {
    ClfsClient* client = nullptr;  // must be set before use; not owned
    uint32_t blockSize = 2048;
    uint32_t weakSpan = 64;
    bool adaptiveSkip = false;
    uint32_t skipLength = 256;
    uint32_t minScanSpeed = 500;  // bytes per second
    int8_t mode = 0;              // 1 precise, 3 side-by-side, anything else fast
    // Kept for callers that set it; the engine never writes to standard output.
    bool consoleOutput = true;
    int64_t maxDeltaSize = -1;    // carried for the caller, never read by the engine

    // Throws ClfsConfigExceptionOutOfRange unless the block size (1 to 256 KiB), the weak span
    // (1 to 64 KiB), the skip length and the client are usable.
    void validate() const;
};

constexpr size_t kWindowSize = 1 << 20;
constexpr size_t kReadPiece = 1 << 15;

class CFileHash {
public:
    // in must stay open while the reader is used. With wantMd5 false no MD5 is summed.
    CFileHash(istream_type& in, const Cconfig& config, bool wantMd5);
    ~CFileHash();
    CFileHash(const CFileHash&) = delete;
    CFileHash& operator=(const CFileHash&) = delete;

    int64_t size() const { return m_Size; }
    int64_t limit() const { return m_Limit; }
    void setLimit(int64_t limit) { m_Limit = limit; }

    // Pointer to the bytes [offset, offset + length), loading the window as needed; length is at
    // most the window size and the range must lie inside the file (else nullptr). A file that
    // delivers fewer bytes than its size throws.
    const uint8_t* data(int64_t offset, size_t length);
    // Length of the next block from position by the block rule (r bytes left up to the limit:
    // r when r < 2 * block size, else the block size).
    uint32_t seekToNext(int64_t position) const;
    // Number of blocks the block rule makes of [from, to).
    int64_t countAreaChunks(int64_t from, int64_t to) const;

    // Checksums of the block [offset, offset + length): weak over up to the weak span from the
    // offset (fewer where the file ends), strong over the whole block (all zero when it would
    // reach past the end of the file or is longer than the window).
    uint32_t weakAt(int64_t offset);
    void strongAt(int64_t offset, uint32_t length, uint8_t out[16]);
    // A complete item for the block at offset.
    core::CHashItem itemAt(int64_t offset, uint32_t length);

    // Reads whatever part of the file was not yet summed, then gives the CRC-32 / the raw
    // 16-byte MD5 of the whole file.
    uint32_t crc();
    std::string md5();

private:
    void load(int64_t offset, size_t length);
    void sum(const uint8_t* p, int64_t offset, size_t length);
    void finishSums();

    istream_type& m_In;
    const Cconfig& m_Config;
    int64_t m_Size;
    int64_t m_Limit;
    size_t m_Capacity;  // the window: 1 MiB, or the whole file when smaller
    std::unique_ptr<uint8_t[]> m_Window;
    int64_t m_WindowStart = 0;
    size_t m_WindowFill = 0;
    uint32_t m_Crc;
    EVP_MD_CTX* m_Md5 = nullptr;
    uint8_t m_Md5Result[16] = {};
    int64_t m_Summed = 0;
    bool m_Complete = false;
};

}  // namespace core

class ClfsConfig : public core::Cconfig {
public:
    // Accepts 1 (precise), 2 (fast) and 3 (side-by-side); throws ClfsConfigExceptionOutOfRange.
    void setMode(int mode);
};

class ClfsHash : public ClfsConfig {
public:
    ClfsHash() = default;
    explicit ClfsHash(ClfsClient* c) { client = c; }

    // Writes the signature of the whole input. A cancellation ends the output early (the
    // caller deletes the incomplete signature).
    void getFileHash(istream_type& in, ostream_type& signature);
    // The delta of in against the signature read from prevSignature's current position, the
    // new signature, and in *md5 (when not null) the raw 16-byte MD5 of in. Whether it was
    // cancelled the caller learns from its client.
    void getFileDiff(istream_type& in, istream_type& prevSignature, ostream_type& newSignature, ostream_type& delta,
                     std::string* md5);

    // Test seam: the largest merged copy record (see CSDeltaFile).
    uint32_t maxCopyLength = 0xFFFFFFFFu;
};

}  // namespace lfs
