#pragma once
// The agent's backup inventory module ("FileSystem Module"): it owns the share storage, the
// storage watcher, the directory scanner (shared with the two-way sync module) and the
// share-info worker thread on which the scanner, the share-info database and the share-info
// upload cycle run. Towards the service it registers the inventory's message handlers, uploads
// the inventory ("share info") and its updates, and commits what the service accepted.
//
// Threads. Initialize, Halt, the session, notification and configuration callbacks, the message
// handlers and the send timer run on the main loop. The worker thread runs its own loop and call
// queue: database runs, the 1 s tick, generation, compression and commits. The main loop hands
// work to the worker only through the worker's call queue (never waiting); the worker hands a
// finished share-info file to the main loop through the main loop's call queue, which moves the
// send timer (timers move only on their own loop). The module mutex (recursive) guards the
// share-info request, the file in flight and its size, the periodic interval and the
// shares-modified mark; it is never held while the worker pauses after a database error.
// m_logged and m_worker are atomics written by the main thread and read by the worker. What the
// main loop hands the inventory without waiting for an answer (filter lists, backup-delay rules,
// uploaded and excluded files, stale thumbnails) goes through the worker's call queue too, so
// the main loop never waits for a long commit on the worker and never reaches a database the
// worker is closing. The worker reaches other modules' services only through the main loop, or
// through what it was handed at Initialize (the load service).
//
// Failures. A database error stops the worker's database run: the database file is copied to
// "<file>.core", the worker pauses 10 s (Halt ends the pause at once) and reopens it, or deletes
// it and starts from an empty inventory when an error had been seen before in this worker's life
// or the database asked to be rebuilt. A database that cannot be opened without an error mark
// (its folder cannot be made) is retried after the same pause.
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "Agent/fsbase/DirectoryScanner.h"
#include "Agent/FileSystem/FileRequests.h"
#include "Agent/FileSystem/FilesystemWatcher.h"
#include "Agent/FileSystem/ShareStorage.h"
#include "Agent/shell/services/ProtocolModule.h"
#include "Agent/shell/services/SessionClient.h"
#include "Agent/shell/transport/Message.h"
#include "common/base/RefCounted.h"
#include "common/base/Thread.h"
#include "common/config/Configuration.h"
#include "common/runtime/RunLoop.h"

namespace velko {

class ISession;
class CInternalDump;
class CLoadService;

// Compresses input into output as one gzip stream (deflate, default level, 15-bit window with
// the gzip wrapper, memory level 8, default strategy). Returns the number of input bytes, 0 on
// any failure (the output is then removed).
int64_t GzipFile(const std::string& output, const std::string& input);

class CFileSystemModule : public CProtocolModule,
                          public CBasicProtocolClient,
                          public CNotificationClient,
                          public CConfigurationClient,
                          public IFileRequestsInventory,
                          public CDoghouseRulesReceiver,
                          public CTarget {
public:
    enum EShareInfoType { kShareInfoNone = 0, kShareInfoInit = 1, kShareInfoUpdate = 2 };
    static constexpr int kDefaultTimerInterval = 60;
    static constexpr int kReconcileEvery = 30;
    static constexpr int kResponseTimeoutTicks = 180;
    static constexpr double kDbErrorPause = 10.0;
    static constexpr double kResendDelay = 5.0;
    static constexpr double kLowLoadWait = 180.0;
    // Ticks between retries after a full disk once statvfs shows the room the database needs.
    static constexpr int kDiskFullRetryTicks = 1;
    // A catch-up after a full disk holds the sends for at most this many intervals: an update
    // generated part-way stops the listing for its whole generation and leaves the rest for the
    // next interval, but a long catch-up must not keep every change back.
    static constexpr int kCatchUpHoldIntervals = 4;
    // The longest wait before a complete inventory after the service refused the last ones.
    static constexpr long kMaxInitBackoff = 900;
    // Ticks without inventory work after which what the work left in memory (the database's page
    // cache, free heap kept by the allocator) goes back to the system.
    static constexpr int kRestTicks = 10;

    CFileSystemModule();
    ~CFileSystemModule();

    // Test builds only (ZMR_SESSION_TIME_SCALE, set by main): the share-info tick, the pause
    // after a database failure and the wait for low load are this factor (0, 1] of their real
    // length. Log lines keep the
    // unscaled counts.
    static void SetTimeScale(double scale);

    // CProtocolModule (main loop).
    bool Initialize(CConfiguration* configuration, ISession* session) override;
    void Halt() override;
    void InternalDump(CInternalDump& dump) override;

    // The folder scanner shared with the two-way sync module; it runs on this module's worker.
    CDirectoryScanner* DirectoryScanner() { return &m_Scanner; }

    // CBasicProtocolClient (main loop).
    void OnAuthenticated() override;
    void OnDisconnected() override;
    void OnLoginRequest(const TStringMap& tokenParameters, TStringMap& accountParameters,
                        TStringMap& agentParameters) override;
    void OnPropertiesChanged(const TStringMap& properties) override;
    void OnRequestClientConfiguration(TStringMap& configuration) override;

    // CNotificationClient (main loop).
    void OnReportStatus() override;
    void OnAgentEvent(const std::string&, const std::map<std::string, std::string>&) override {}

    // CConfigurationClient (main loop).
    void ConfigurationSharedFoldersChanged() override;
    void ConfigurationExcludedFilesChanged() override;
    void ConfigurationAccessInfoChanged() override;

    // The upload cycle. Worker: TimerTick, GenerateShareInfo, SendShareInfoFile,
    // CommitShareInfoUpdate, RequestShareInfoInit, Rescan. Main loop: CheckShareInfoSendFile,
    // HandleShareInfoResp, HandleRequestShareInfo. RequestSendShareInfo: any thread.
    void TimerTick(CTimer* timer);
    void RequestSendShareInfo(EShareInfoType type);
    void GenerateShareInfo();
    // complete: the document is the complete inventory (its refusal backs off).
    void SendShareInfoFile(const std::string& document, bool complete = false);
    void CheckShareInfoSendFile(CTimer* timer);
    void HandleShareInfoResp(CMessage& message);
    void CommitShareInfoUpdate(const std::string& sequence);
    void RequestShareInfoInit();
    void Rescan(const CScanRequest& request);
    void HandleRequestShareInfo(CMessage& message);

    // Main loop: hands a new share-info filter list to the worker without waiting.
    void PostFilterList(const CSmartPtr<CShareInfoFilterList*>& filters) override;
    // CDoghouseRulesReceiver (main loop): the service's backup-delay rules, for the database the
    // worker has open (one opened later reads the saved rules itself).
    void DoghouseRulesReceived(const std::vector<std::map<std::string, std::string>>& rules) override;
    // Main loop: the service's stale-thumbnail notices, for the share storage.
    void InvalidateThumbs(const std::string& thumbList) override;
    void InvalidateThumbs(const std::string& folder, const std::list<std::string>& names) override;

    // Tests and the dump.
    CShareStorage* ShareStorage() { return m_ShareStorage.get(); }
    CFilesystemWatcher* Watcher() { return m_Watcher.get(); }
    CRunLoop WorkerLoop();
    bool IsLogged() const { return m_logged.load(); }
    int ShareInfoRequest();
    std::string ShareInfoFilename();
    int TimerInterval();
    int PostponedCount();
    unsigned ShareInfoMsgId();
    // Runs fn on the worker and waits for it; false when the worker does not run.
    bool OnWorker(std::function<void()> fn);
    // Database runs started so far (tests wait for the next one).
    int DatabaseRuns() const { return m_DatabaseRuns.load(); }
    // Ticks run so far (tests step the virtual clock one tick at a time).
    long Ticks() const { return m_Ticks.load(); }
    // Called on the worker at the start of every tick (tests hold a tick at its start).
    void SetTickObserverForTests(std::function<void()> observer);

private:
    static void ShareInfoThreadProc(void* self);
    void ShareInfoThread();
    // One database run; false when the database could not be opened.
    bool ShareInfoThreadLoop(bool& dbError, bool& destroyRequested);
    void WaitLowLoad();
    void CheckAfterAuthentication();
    bool StartShareInfoThread();
    void RegisterAuthenticatedHandlers();
    void UnregisterAuthenticatedHandlers();
    void RemoveShareInfoFile();  // module mutex held
    // Worker: true while a full disk keeps the database from storing what it must store first
    // (a commit the service asked for, a journal replay); retries it when there is room.
    bool WaitingForDiskSpace();
    // Worker: queues the folders a full disk kept out, parents first, ahead of the ordinary
    // rescans and without the scanner's pause.
    void CatchUp(const CScanRequest& request);
    // Worker: true while that catch-up is being listed (at most kCatchUpHoldIntervals); at its
    // end an update is asked for, so what it found goes out then rather than at the next periodic
    // one.
    bool CatchingUp();
    // Worker: a commit of sequence failed; after a full disk it is retried as it was.
    void NoteCommitFailure(const std::string& sequence);
    // Worker: the service refused a complete inventory; the next waits the periodic interval,
    // doubled with each further refusal up to kMaxInitBackoff seconds.
    void NoteRefusedComplete();
    // Worker, once a tick: counts the ticks without work and gives memory back once a rest after
    // work is long enough.
    void NoteRest(bool busy);
    void DeleteTempFiles();
    void CheckScanning();
    void SetScanning(bool scanning);
    void PauseAfterFailure();
    bool ShareInfoDebug() const;

    CConfiguration* m_Configuration = nullptr;
    ISession* m_Session = nullptr;
    // The load service as published when the module started; the worker only reads it (the
    // load module starts before this module and halts after it).
    CLoadService* m_Load = nullptr;
    // Shared with the store engine's queries, which may still run while Halt lets it go.
    std::shared_ptr<CShareStorage> m_ShareStorage;
    std::unique_ptr<CFilesystemWatcher> m_Watcher;
    // The service's file requests, remote operations, filters and backup configuration.
    std::unique_ptr<CFileSystemRequests> m_Requests;
    CDirectoryScanner m_Scanner;
    std::atomic<bool> m_logged{false};
    std::atomic<bool> m_worker{false};
    // Written by the worker; atomic because the state dump reads them on the main loop.
    std::atomic<int> m_timerCounter{0};
    int m_timerInterval = kDefaultTimerInterval;  // guarded by m_Mutex
    bool m_sharesModified = false;      // guarded by m_Mutex
    std::atomic<int> m_postponedCount{0};  // worker (the dump reads it)
    std::atomic<bool> m_scanning{false};
    CTimer m_shareInfoTimer;            // main loop
    std::unique_ptr<CThread> m_Thread;
    CCallQueueForLoop m_WorkerQueue;
    CCallQueueForLoop m_MainQueue;      // the main loop's, for the worker's hand-over
    int m_shareInfoRequest = kShareInfoNone;  // guarded by m_Mutex
    std::string m_shareInfoFilename;    // guarded by m_Mutex
    bool m_shareInfoFileComplete = false;  // guarded by m_Mutex: the file is a complete inventory
    // Guarded by m_Mutex: an answer handed to the worker and not yet committed there. Until then
    // no document may be generated: it would be built on the sequence the answer replaces.
    bool m_answerPending = false;
    std::function<void()> m_TickObserver;  // guarded by m_Mutex
    int64_t m_shareInfoOriginalSize = 0;  // guarded by m_Mutex
    std::atomic<unsigned> m_shareInfoMsgId{0};
    CMutex m_Mutex;
    std::atomic<int> m_totalFiles{0};
    std::atomic<int> m_totalFolders{0};
    int m_lastScannedFiles = 0;         // worker
    std::atomic<long> m_RescanCounter{0};  // worker (the dump reads it)
    std::string m_commitRetry;          // worker: the accepted sequence a full disk kept out
    bool m_commitRetryDue = false;      // worker
    int m_diskFullTicks = 0;            // worker: ticks since the disk filled up
    int m_catchUpTicks = -1;            // worker: ticks since the catch-up was queued; -1 when none
    int m_refusedCompletes = 0;         // worker: complete inventories refused in a row
    int m_initBackoffTicks = 0;         // worker: ticks before the next complete one
    int m_quietTicks = 0;               // worker: ticks without work in a row
    bool m_releaseDue = false;          // worker: work was done since memory was last given back
    CRunLoop m_WorkerLoop;              // guarded by m_Mutex
    CSyncEvent m_HaltEvent;             // set by Halt: ends the worker's pauses
    bool m_ErrorSeen = false;           // worker: a database error pass since the last deletion
    std::atomic<int> m_DatabaseRuns{0};
    std::atomic<long> m_Ticks{0};
    bool m_Initialized = false;
};

}  // namespace velko
