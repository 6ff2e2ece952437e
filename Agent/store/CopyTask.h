#pragma once
// The copy task: a private snapshot of a file before it is uploaded. The file is read once, in
// blocks of 131,072 bytes, into ".copy.pending" in the work area, with the MD5 of its content
// computed on the way; a change of the source under the copy ends it (9). The finished copy is
// ".copy" (the source's modification time, its MD5 in ".md5") and is reused as long as the
// source does not change.
//
// An interrupted copy resumes cheaply: ".copy.pending" stays, and ".copyHash" holds a digest of
// each of its blocks, so the next attempt writes only the blocks whose content differs. A table
// is trusted only for the pending copy it was stored with: it is deleted once loaded (a crash
// afterwards leaves none), stored again only when a copy fails, and ignored when the pending
// copy changed after it. A fresh copy computes no block digests at all: the table of a failed
// fresh copy is read back from the pending copy itself.
//
// A plain object made on the stack of one step of one request; Copy and DoCopy run on a thread
// of the store engine's file-processing pool, the rest on the engine's worker. The only value
// shared with other threads is the request's aborted flag, read atomically.
#include <openssl/evp.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/text/DigestWorker.h"

namespace velko {

class CStoreEngine;
class CStoreRequest;
namespace sync {
class CEntropyCalculatorInterface;
}

class CCopyHashTable {
public:
    struct SHashValue {
        unsigned char bytes[16];
    };

    // Empties the table, then reads 16-byte records (a trailing partial one is dropped). A
    // missing file leaves the table empty.
    void Load(const std::string& path);
    // Writes every digest; entries computed by no one yet are read back from pendingFd (the
    // pending copy, readable). False when the table could not be written whole.
    bool Store(const std::string& path, int pendingFd);
    void Clear();
    // Keeps the first count entries only (the blocks after a failed write are not known).
    void Truncate(size_t count);
    // True when the block must be written: it is new, or its digest differs from the known one.
    bool ProcessBlock(const void* data, size_t length);

    int32_t m_Index = 0;
    std::vector<SHashValue> m_Hashes;
    std::vector<bool> m_Known;  // false: the block was written, its digest not computed
};

class CCopyTask {
public:
    static constexpr size_t kBlockSize = 131072;
    static constexpr int64_t kSpareBytes = 1073741824;
    // From this size on, the copy's MD5 is worked out on a thread beside the reads and writes
    // (CDigestWorker): hashing costs the copying thread more than the copying itself, and small
    // files are not worth a thread.
    static constexpr int64_t kDigestWorkerFrom = 4194304;

    // progress: (bytes processed, current size of the source).
    using TProgress = std::function<void(long long, long long)>;

    CCopyTask(CStoreEngine* engine, CStoreRequest* request);
    ~CCopyTask();
    CCopyTask(const CCopyTask&) = delete;
    CCopyTask& operator=(const CCopyTask&) = delete;

    // A reusable copy, else a new one: 0 or an errno value (9 changed, 4 aborted, 28 no space).
    int Copy(const TProgress& progress);
    bool TryLoadCopy();
    // With a calculator, every byte read feeds it and m_Entropy holds its text afterwards.
    int DoCopy(const TProgress& progress, sync::CEntropyCalculatorInterface* entropy = nullptr);
    // Deletes every copy work file of the request.
    void Cleanup();
    // 60 s for a file of 100 MiB or more changed within the last minute, else 0.
    static double ShouldPostpone(CStoreRequest* request);

    std::string WorkFile(const char* suffix) const;

    int64_t m_Mtime = 0;
    int64_t m_Size = 0;
    std::string m_Md5;
    std::string m_Entropy;
    std::string m_FreeSpacePath;  // the folder whose volume is checked (the work folder)

private:
    int Open();
    int CheckFreeSpace();
    int Read();
    // With a digest worker, the block read goes to it once copied, without a copy of its bytes
    // (Read hashes inline otherwise).
    void HandOver();
    int Process();
    int Write();
    int CheckModified();
    int UpdateFileStatus();
    void ReadMd5();
    int WriteMd5();
    void Close();
    int Fail(int error);

    CStoreEngine* m_Engine;
    CStoreRequest* m_Request;
    std::vector<unsigned char> m_Buffer;
    size_t m_BufferLen = 0;
    int m_SourceFd = -1;
    int m_CopyFd = -1;
    int64_t m_Processed = 0;
    int64_t m_WritePos = 0;
    CCopyHashTable m_HashTable;
    EVP_MD_CTX* m_Md5Context = nullptr;
    // Feeds m_Md5Context during a large copy; joined before the digest is read or reset.
    std::unique_ptr<CDigestWorker> m_DigestWorker;
};

}  // namespace velko
