#pragma once
// "Transfer Module": brings file content from outside onto the disk. It handles the service's
// download messages (a pushed file, its chunks, an abort), restores (announce, folders, files,
// status, resume, end, the user's cancel), folder listings and user, upgrade and command notices,
// and it is the one provider of CTransferService for two-way sync, printing and LAN peers.
//
// Threads. Handlers, timers and agent events run on the main loop. The service operations may be
// called on any thread; each takes m_Mutex (recursive), so a finished or progress function may
// call back into the service. A LAN sink's deposits run on the LAN worker under the sink's own
// lock, never under m_Mutex: aborts from other threads find the sink under m_Mutex, keep it alive
// by a reference, let go of m_Mutex and then take the sink's lock, so a deposit and an abort
// never overlap and no lock is ever waited for in the other order. The chunks of a transfer whose
// caller allows it (CTransferRequest::writeAside: two-way sync) are stored on the writer thread
// (CChunkWriter), under m_Mutex, in arrival order; the main loop hands them over without holding
// m_Mutex, and drains the writer before a disconnect's or Halt's aborts.
//
// Paths the service names are confined:
// - "srv_transfer_file": an absolute path of plain components (no "..", no NUL) with no link
//   below its root, strictly below the default restore folder (~/Restores, created on demand)
//   or below a folder selected for backup; the file is written as a temporary beside the target
//   and renamed over it only when complete.
// - a restore's files and folders: strictly below (or at) the restore's path, without ".." and
//   without links below it; each file is written as "<name>.restore" and renamed over the
//   existing file only when complete.
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Agent/shell/services/ProtocolModule.h"
#include "Agent/shell/services/SessionClient.h"
#include "Agent/shell/transport/Message.h"
#include "Agent/store/transfer/ChunkWriter.h"
#include "Agent/store/transfer/ConfinedPaths.h"
#include "Agent/store/transfer/FileTransfer.h"
#include "Agent/store/transfer/FolderTreeList.h"
#include "Agent/store/transfer/TransferService.h"
#include "common/base/RefCounted.h"
#include "common/base/Thread.h"
#include "common/config/ConfigurationNotifications.h"
#include "common/runtime/RunLoop.h"

namespace velko {

class CConfiguration;
class ISession;

class CTransferModule final : public CProtocolModule,
                              public CTransferService,
                              public CBasicProtocolClient,
                              public CNotificationClient,
                              public CTarget {
public:
    static constexpr double kTimeoutScanInterval = 300.0;
    static constexpr uint32_t kTransferTimeout = 900;
    static constexpr double kProgressInterval = 0.5;
    static constexpr uint32_t kAbortChunk = 0xFFFFFFFF;
    // Downloads fed by the service at one time (each holds a file and a folder descriptor); one
    // more is refused with "10:Err_FileBusy" until one ends or times out (a caller without a
    // message id learns it through CTransferRequest::refusedBusy).
    static constexpr size_t kMaxTransfers = 64;
    // Restores announced and not ended; a new one replaces the least recently used restore that
    // has no download running ("restore_end" with "9:Err_CancelledByUser"), or is refused with
    // "10:Err_FileBusy" when every one has.
    static constexpr size_t kMaxRestores = 32;
    // Levels of folders below a restore's path; a deeper folder or file is refused with
    // "3:Err_InvalidPath". Each restore keeps the folder it reached last open (one descriptor),
    // and a folder below it is reached from there, so a request costs its new levels only.
    static constexpr size_t kMaxRestoreDepth = 256;
    // Folder listings waiting or running on the listing thread ("zmr-listing"); one more is
    // answered "10:Err_FileBusy" until one has been sent.
    static constexpr size_t kMaxListings = 4;
    // Chunks of a file id nobody registered yet are held for it: the service sends a download
    // request and its chunks at once, and the request reaches the caller that registers the
    // transfer (the sync engine's thread) only after some chunks came. A held run starts with
    // chunk 0 and has no gap; all runs together hold at most kMaxHeldBytes (a run that would
    // pass it is dropped and its transfer refused with "TRY_LATER" when it is registered), at
    // most kMaxHeldTransfers runs, each for at most kHeldChunkLifetime seconds. A registered
    // transfer is fed its run on the main loop, after the caller's own registration returned.
    static constexpr size_t kMaxHeldBytes = 4 * 1024 * 1024;
    static constexpr size_t kMaxHeldTransfers = 64;
    static constexpr double kHeldChunkLifetime = 60.0;
    // File ids whose caller refused their transfers (RefuseTransfer): their chunks are dropped
    // on arrival without a line each, until the end chunk, or kHeldChunkLifetime after the last
    // one came. The oldest refusal goes when one more would pass the bound.
    static constexpr size_t kMaxRefusedTransfers = 1024;

    struct SRestoreInfo {
        std::string path;
        int64_t totalFiles = 0;
        int64_t totalBytes = 0;
        int64_t fileCount = 0;
        int64_t byteCount = 0;
        uint64_t lastUse = 0;  // m_RestoreUses when last announced or asked for a file or folder
        // `path` with its links resolved, when it was last opened; the folders below it are
        // reached without links, so their real paths follow from it.
        std::string realPath;
        // The folder last reached beneath `path` (relative to it, "" for the path itself), open.
        std::string reached;
        CFd reachedFolder;
    };
    struct SRestoreStatus {
        int64_t totalFiles = 0, fileCount = 0, totalBytes = 0, byteCount = 0;
    };

    // One LAN download: the LAN worker deposits chunks, the module's callers may abort it.
    class SLanSyncTransfer : public fsa::IFileTransferHandler, public CReferenceCounted {
    public:
        explicit SLanSyncTransfer(CTransferModule* module) : m_Module(module) {}
        int DepositChunk(const void* data, uint32_t length) override;
        uint64_t BytesCopied() override { return m_BytesCopied.load(); }
        void Abort(const std::string& error) override;
        // Ends the file from another thread; the LAN side learns of it at its next deposit.
        void AbortFromModule(const std::string& error, bool remove);
        uint32_t FileId() const { return m_FileId; }

        CFileTransfer m_Transfer;  // guarded by m_Lock once handed to the LAN side
        uint32_t m_FileId = 0;
        uint32_t m_NextChunk = 0;
        std::atomic<uint64_t> m_BytesCopied{0};
        std::atomic<int32_t> m_Aborted{0};

    private:
        friend class CTransferModule;
        ~SLanSyncTransfer() override = default;
        CTransferModule* m_Module;
        CMutex m_Lock;
        bool m_LanReleased = false;  // guarded by m_Lock: the LAN side let go
    };

    using EventSink = std::function<void(const std::string& name, const std::vector<std::pair<std::string, std::string>>& values)>;
    // Opens a document for editing; false when no application took it.
    using Opener = std::function<bool(const std::string& path)>;

    CTransferModule();
    ~CTransferModule();

    bool Initialize(CConfiguration* configuration, ISession* session) override;
    void Halt() override;
    void InternalDump(CInternalDump& dump) override;

    // CTransferService.
    bool InitTransfer(const CTransferRequest& request) override;
    fsa::IFileTransferHandler* InitLanTransfer(int64_t unused, const CTransferRequest& request) override;
    void RemoveLanTransfer(fsa::IFileTransferHandler* handler) override;
    void AbortTransfer(uint32_t fileId, bool remove) override;
    fsa::IStreamingSource* InitStreamingSource(const fsa::StreamingRequest& request) override;
    void ReleaseStreamingSource(fsa::IStreamingSource* source) override;
    void RefuseTransfer(uint32_t fileId) override;

    // Session and desktop programs.
    void OnAuthenticated() override;
    void OnDisconnected() override;
    void OnRequestClientConfiguration(TStringMap& configuration) override;
    void OnPropertiesChanged(const TStringMap&) override {}
    void OnReportStatus() override {}
    void OnAgentEvent(const std::string& name, const std::map<std::string, std::string>& parameters) override;

    // Restores.
    void CancelRestore(const std::string& restoreId);
    SRestoreStatus RestoreStatus() const;
    static std::string DefaultRestoreFolder();
    // The dated folder a restore would go to now (local time), with a free suffix.
    static std::string ProposeRestoreFolder(const std::string& base, time_t now);

    // Message handlers (registered at login).
    void HandleFileChunk(CMessage& message);
    void HandleTransferFile(CMessage& message);
    void HandleNotifyRestoreStart(CMessage& message);
    void HandleNotifyRestoreResume(CMessage& message);
    void HandleNotifyRestoreEnd(CMessage& message);
    void HandleRestoreFile(CMessage& message);
    void HandleReqRestoreFolder(CMessage& message);
    void HandleReqRestoreStatus(CMessage& message);
    void HandleReqQueryRestore(CMessage& message);
    void HandleReqFolderList(CMessage& message);
    void HandleNotifyUserMessage(CMessage& message);
    void HandleNotifyUpgradeMessage(CMessage& message);
    void HandleNotifyUpgradeAction(CMessage& message);
    void HandleExecuteCommand(CMessage& message);

    // Seams for tests.
    void SetEventSink(EventSink sink) { m_EventSink = std::move(sink); }
    void SetOpener(Opener opener) { m_Opener = std::move(opener); }
    // Runs on the listing thread before each listing; set before the listings it is to see.
    void SetListingGate(std::function<void()> gate) { m_ListingGate = std::move(gate); }
    size_t TransferCount();
    size_t LanTransferCount();
    // Held early chunks: bytes in all runs, and the runs (refused ones included).
    size_t HeldChunkBytes();
    size_t HeldChunkRuns();
    // Refused file ids remembered, and the chunks of refused transfers dropped so far.
    size_t RefusedTransfers();
    uint64_t RefusedChunksDropped();
    bool ProgressTimerArmed() const { return m_ProgressTimer.IsRegistered(); }

private:
    struct SFolderListRequest {
        uint32_t id = 0;
        std::string path;
        bool subfolders = false, files = false, remote = true, network = true, readOnly = true, external = true;
    };
    static std::string BuildFolderList(const SFolderListRequest& request, CFolderTreeListBuilder::StopCheck stop);

    void RegisterHandlers();
    void UnregisterHandlers();
    void AbortAllTransfers();
    void AbortAllLanTransfers();
    void EnsureProgressTimer();
    void OnProgressTimer(CTimer*);
    void CheckTimeout(CTimer*);
    void TransferFinished(uint32_t fileId, CTransferService::EResult result, const std::string& error);
    // A chunk for the registered transfer; false when the transfer ended (it is then gone).
    bool FeedChunk(uint32_t fileId, CFileTransfer* transfer, uint32_t chunkId, const void* data, uint32_t length);
    // The writer thread: a chunk for the transfer of that registration, if it still runs.
    void WriteAsideChunk(uint32_t fileId, uint64_t registration, uint32_t chunkId, const uint8_t* data,
                         uint32_t length);
    // Main loop: the writer thread, started on first use; null when it could not start.
    CChunkWriter* Writer();
    // Main loop: returns once every chunk handed to the writer thread went into its transfer.
    void DrainWriter();
    // Under m_Mutex.
    void HoldChunk(uint32_t fileId, uint32_t chunkId, const uint8_t* data, uint32_t length);
    void DropHeld(uint32_t fileId);
    void DropStaleHeld();
    // Whether the chunk belongs to a refused transfer (then it is dropped, and counted).
    bool DropRefusedChunk(uint32_t fileId, uint32_t length);
    void DropStaleRefusals(double now);
    // Main loop: feeds a registered transfer its held run.
    void FeedHeld(uint32_t fileId);
    void TransferProgress(uint32_t fileId, uint32_t bytes);
    void RestoreFinished(uint32_t fileId, CTransferService::EResult result, const std::string& error);
    // The folder a pushed file may be written below; empty when none allows it (replied).
    std::string TransferRoot(uint32_t messageId, const std::string& path);
    // True (with the refusal sent) when the path lies in the agent's own folders (OwnFolders.h).
    bool InOwnFolders(uint32_t messageId, const char* what, const std::string& path);
    // False (with the refusal sent) when the path exceeds the file system's limits.
    bool PathFits(uint32_t messageId, const char* what, const std::string& path);
    bool CreateTransferPath(uint32_t messageId, const std::string& root, const std::string& folder);
    // Makes room for one more restore record unless id has one; false (refusal sent) when none
    // can go.
    bool RoomForRestore(uint32_t messageId, const std::string& id);
    bool CreateRestorePath(uint32_t messageId, SRestoreInfo& restore, const std::string& path, int64_t time);
    // InOwnFolders for a path `relative` below a restore's opened path.
    bool InOwnFoldersBelow(uint32_t messageId, const char* what, const SRestoreInfo& restore, const std::string& path,
                           const std::string& relative);
    void ReleaseLan(SLanSyncTransfer* sink);
    void PostEvent(const std::string& name, const std::vector<std::pair<std::string, std::string>>& values);
    void Reply(uint32_t id, unsigned short type, const std::string& body = std::string());
    void ReplyError(uint32_t id, const std::string& text);
    std::string PathForId(const std::string& id);
    bool TwoWaySyncPresent();

    CConfiguration* m_Configuration = nullptr;
    ISession* m_Session = nullptr;
    mutable CMutex m_Mutex;
    std::map<uint32_t, CFileTransfer*> m_Transfers;   // guarded by m_Mutex
    std::map<std::string, SRestoreInfo> m_Restores;   // main loop; changed under m_Mutex by cancels
    uint64_t m_RestoreUses = 0;                       // main loop
    std::vector<SLanSyncTransfer*> m_LanTransfers;    // guarded by m_Mutex; one reference each
    struct SHeldRun {
        std::vector<std::string> chunks;  // chunk i at index i
        size_t bytes = 0;
        double since = 0;       // platform clock, when chunk 0 came
        bool refused = false;   // dropped at the bound: the transfer gets "TRY_LATER"
        bool feedPosted = false;
    };
    std::map<uint32_t, SHeldRun> m_HeldRuns;  // guarded by m_Mutex
    // Refused file id -> when its refusal or its last chunk came (platform clock).
    std::map<uint32_t, double> m_Refused;  // guarded by m_Mutex
    uint64_t m_RefusedChunks = 0;          // guarded by m_Mutex
    size_t m_HeldBytes = 0;                   // guarded by m_Mutex
    uint64_t m_Registrations = 0;             // guarded by m_Mutex
    // Writes the chunks of transfers whose callers allow it (CTransferRequest::writeAside). Made,
    // drained and ended on the main loop; null until the first such chunk, and after a failed
    // start (those chunks are then written on the main loop).
    std::unique_ptr<CChunkWriter> m_Writer;
    bool m_WriterFailed = false;  // main loop
    CTimer m_Timer;
    CTimer m_ProgressTimer;
    CCallQueueForLoop m_MainCalls;
    bool m_Initialized = false;
    bool m_HandlersRegistered = false;
    EventSink m_EventSink;
    Opener m_Opener;
    std::function<void()> m_ListingGate;
    // Made at the first listing, ended by Halt (after m_Halting is set, which ends a listing
    // under way at its next entry).
    std::unique_ptr<CThreadWithLoop> m_Listings;
    size_t m_ListingsInFlight = 0;  // main loop
    std::atomic<bool> m_Halting{false};
};

}  // namespace velko
