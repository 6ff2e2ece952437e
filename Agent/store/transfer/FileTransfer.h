#pragma once
// One download written to disk as numbered chunks arrive: a file the service pushes, a file of a
// restore, a two-way sync or print download, or a file a LAN peer sends. The owner (the transfer
// module) passes chunks in, sends replies and destroys the object; a CFileTransfer never touches
// the network.
//
// Threads: no lock of its own. The owner calls it under its module mutex, except for the chunks of
// a LAN-fed transfer, which the LAN sink serialises with its own lock. The finished function and
// the readers' wake-ups run on the thread that stores the last chunk or aborts. Past
// kDigestWorkerFrom bytes the MD5 is worked out on a thread of the transfer's own (CDigestWorker),
// which ends with the transfer (its end, a failure, an abort or the destructor).
//
// Files. Unconfined requests (sync, print, LAN) write the request's path itself, as their callers
// name their own work files. Confined requests name a root folder: the file is opened beneath it
// with openat2 (RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS), so neither ".." nor a link anywhere below
// the root leads out of it, and the descriptor of its folder is kept for the final rename and for
// removals. A confined request with a final path writes the request's path (a temporary or
// ".restore" name in the same folder) and renames it over the final path only once it is complete
// and verified, so an existing file at the final path stays as it was until then; a rename that
// fails ends the transfer as failed with the errno's text.
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Agent/store/transfer/TransferService.h"
#include "common/base/RefCounted.h"
#include "common/text/DigestWorker.h"
#include "common/text/ResumableMd5.h"

namespace velko {

class CInternalDump;
class CTransferStreamingSource;

// The errno's text for the service ("5:Err_ReadOnly", ...); "6:Err_IOError" for anything else.
const char* TransferErrorForErrno(int error);

inline constexpr const char* RESPONSE_INVALID_REQUEST = "8:Err_InvalidRequest";
inline constexpr const char* RESPONSE_CANCELLED_BY_USER = "9:Err_CancelledByUser";
inline constexpr const char* RESPONSE_MD5_FAILED = "MD5_FAILED";

class CFileTransfer : private CNoncopyable {
public:
    static constexpr uint64_t kLogMarkStep = 10485760;
    // Past this many bytes received, the MD5 of the rest is worked out on a thread beside the
    // writes (CDigestWorker): a file this large costs the storing thread more in hashing than in
    // writing, and small files are not worth a thread.
    static constexpr uint64_t kDigestWorkerFrom = 4194304;

    CFileTransfer() = default;
    ~CFileTransfer();

    // Null on success, else the error text (static). A failed initialisation leaves the object
    // closed and unreported, and the entropy calculator the caller's.
    const char* Initialize(const CTransferRequest& request);
    // The start offset comes from the file on disk and is returned through offset.
    const char* InitializeLanSync(const CTransferRequest& request, uint64_t& offset);
    // Null on success (also when the chunk completed the file), else the error text.
    const char* Store(uint32_t chunkId, const void* data, uint32_t length);
    void NotifyFinished(CTransferService::EResult result, const std::string& error, bool remove);
    void Abort(const std::string& error, bool remove);
    void NotifyProgress();
    bool IsTimeouted(uint32_t seconds) const;
    bool IsFinished() const { return m_File < 0; }
    void InternalDump(CInternalDump& dump) const;

    uint32_t FileId() const { return m_FileId; }
    uint32_t MessageId() const { return m_RestoreMsgId; }
    const std::string& RestoreId() const { return m_RestoreId; }
    const std::string& Filename() const { return m_Filename; }
    const std::string& FinalPath() const { return m_FinalPath; }
    bool WriteAside() const { return m_WriteAside; }
    // Which registration of its file id this transfer is (set by the owner): a chunk queued for
    // an earlier transfer of the same id must not reach it.
    uint64_t Registration() const { return m_Registration; }
    void SetRegistration(uint64_t registration) { m_Registration = registration; }
    int64_t ExpectedBytes() const { return m_ExpectedBytes; }
    uint64_t ReceivedBytes() const { return m_ReceivedBytes; }
    // The bytes written and not yet reported; read without the writer's lock by progress timers.
    uint32_t ProgressBytes() const { return m_ProgressBytes.load(std::memory_order_relaxed); }

    // The opened file's identity (device and inode); both 0 before a successful open.
    bool IsSameFile(dev_t device, ino_t inode) const {
        return m_File >= 0 && m_Device == device && m_Inode == inode;
    }
    // Asked once the target is open and known to be a regular file, before anything is
    // truncated or written: true when another transfer writes that same file, which refuses
    // this one with "10:Err_FileBusy" (two writers would mix their bytes, and the second would
    // go on writing into a file already answered as complete).
    void SetInUseCheck(std::function<bool(dev_t, ino_t)> inUse) { m_InUse = std::move(inUse); }

    // Readers streaming the growing file (not owned); woken after every chunk and at the end.
    void LinkReader(CTransferStreamingSource* reader);
    void UnlinkReader(CTransferStreamingSource* reader);

private:
    const char* OpenTarget(const CTransferRequest& request, bool truncate);
    const char* CheckOpenedTarget(const CTransferRequest& request);
    void CopyRequest(const CTransferRequest& request);
    void StartMd5(uint64_t offset);
    void HashChunk(const void* data, uint32_t length);
    // Every byte handed to the digest is in it (the worker, if any, is idle and stays so).
    void SettleDigest();
    void Postprocess();
    bool IsMd5Same();
    int Rename();
    void RemoveFiles();
    void Unlist();
    // 0, or the errno of a close that failed (a write error the file system kept until then).
    int CloseFile();

    uint32_t m_RestoreMsgId = 0;
    std::string m_RestoreId;
    uint32_t m_FileId = 0;
    uint32_t m_ChunkId = 0;
    int64_t m_FileSize = 0;
    int64_t m_ExpectedBytes = 0;
    uint64_t m_ReceivedBytes = 0;
    std::atomic<uint32_t> m_ProgressBytes{0};
    uint64_t m_NextLogMark = 0;
    std::string m_Filename;
    int64_t m_FileTime = 0;
    std::string m_MetaInfo;
    std::string m_Md5;
    CTransferRequest::FinishedFunction m_Finished;
    CTransferRequest::ProgressFunction m_Progress;
    int m_File = -1;
    int64_t m_RemainingFileSize = 0;
    int64_t m_RoomLeft = -1;  // bytes the file may still take (CTransferRequest::maxBytes); -1: no bound
    double m_Timestamp = 0;  // monotonic seconds of the process clock
    CSmartPtr<CResumableMd5*> m_ResumableMd5;
    // Hashes for m_ResumableMd5 once kDigestWorkerFrom bytes came; null before, and for good
    // when its thread could not start.
    std::unique_ptr<CDigestWorker> m_DigestWorker;
    bool m_DigestInline = false;  // the worker's thread could not start: hash on this thread
    std::vector<CTransferStreamingSource*> m_Readers;
    sync::CEntropyCalculatorInterface* m_Entropy = nullptr;

    // Confined requests: the folder holding the file, the names inside it.
    int m_Folder = -1;
    dev_t m_Device = 0;
    ino_t m_Inode = 0;
    std::function<bool(dev_t, ino_t)> m_InUse;
    std::string m_Name;       // the file written
    bool m_Listed = false;    // the temporary is in the list of partial downloads
    std::string m_FinalName;  // renamed to on completion; empty: no rename
    std::string m_FinalPath;
    bool m_RemovePartial = false;
    bool m_WriteAside = false;
    uint64_t m_Registration = 0;
};

}  // namespace velko
