#pragma once
// The directory scanner: lists folders for its clients (the backup storage controllers of the
// watchers, the sync engine's file-system traits), one folder per turn of its owner's loop, and
// hands each folder's listing to the client that asked.
//
// A client asks for a folder alone or with its whole subtree, at priority 0 (served first) to 3.
// A request of a client is dropped when one of its own queued requests at the same or a more
// urgent priority already covers it; a recursive request removes the client's queued requests
// below it at the same and less urgent priorities. Subfolders of a recursive request go to the
// front of their queue, so a subtree is walked depth first, and an urgent request preempts a
// long walk, which resumes afterwards. Hidden entries (names starting with "."), links, devices,
// sockets and pipes are left out and counted as ignored; links are never followed.
//
// After each folder the scanner sleeps the folder's time times the sleep factor (at most 1 s),
// blocking its thread, so a big tree does not hog the disk. A catch-up (folders whose listings a
// client could not take earlier and now waits for) is not paced so: it is the backlog of work
// already owed, and its subfolders and the client's follow-ups keep its pace.
//
// Threads: Initialize, Halt, ResetStatistics and the timer run on the owner's loop thread (the
// file-system module's share-info worker). AddScanRequest, CancelClient, IsScanning, Pause,
// Resume, Statistics, SetSleepFactor and InternalDump may be called from any thread. Folders are
// read and results delivered on the owner's loop thread, outside the scanner's mutex; the one
// exception is the result for a path that cannot be examined at all, which AddScanRequest hands
// to the client at once on the calling thread.
//
// Lifetime: clients are not owned. A client must stay alive while it has queued requests and
// while one of its folders is being read or delivered; CancelClient drops its queued requests and
// the delivery of a folder read at that moment, but does not wait for that read to end.
#include <sys/time.h>

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "Agent/fsbase/DirectoryScannerResult.h"
#include "common/base/RefCounted.h"
#include "common/base/Thread.h"
#include "common/runtime/RunLoop.h"

namespace velko {

class CInternalDump;

// What a client of the scanner implements. Both calls come on the scanner's loop thread (except
// the immediate error result of AddScanRequest, on the requesting thread).
class CDirectoryScannerClient {
public:
    // True when the client wants the entry left out; it is then counted as ignored.
    virtual bool IsDirectoryScanExcluded(const std::string& path, const CDirectoryEntry& entry) = 0;
    // One folder's listing, or the error that kept it from being read.
    virtual void OnDirectoryScanCompleted(CSmartPtr<CDirectoryScannerResult*> result) = 0;
    // 0: listings come whole in m_Entries. Otherwise a listing is read while the client handles
    // it, this many entries at a time (CDirectoryScannerResult::ForEachEntry).
    virtual size_t ListingPartSize() { return 0; }

protected:
    ~CDirectoryScannerClient() = default;
};

// The scanner's totals since the current counting period began.
struct SDirectoryScannerStatistics {
    int files = 0;
    int folders = 0;
    int ignored = 0;
    timeval started{};  // wall time (Unix) when the period began
};

// Counts of one requested root and the time spent on it.
struct SScanRequestStatistic {
    int files = 0;
    int folders = 0;
    int ignored = 0;
    double lastStarted = 0;  // monotonic seconds when the root was last taken up
    double elapsed = 0;      // seconds spent on the root before lastStarted
};

class CDirectoryScanner : public CTarget {
public:
    enum ERequestType : int {
        RequestTypeFolder = 0,     // this folder only
        RequestTypeRecursive = 1,  // the folder and its subtree
        RequestTypeCancel = 2,     // cancel marker of a client
    };
    // How a request is paced: ordinary requests sleep after each folder; a catch-up does not.
    enum EScanPace : int {
        ScanPaceThrottled = 0,
        ScanPaceCatchUp = 1,
    };
    static constexpr int kPriorityCount = 4;
    static constexpr uint32_t kDefaultSleepFactor = 2;
    // The longest pause after one folder, in seconds.
    static constexpr double kMaxSleep = 1.0;

    struct ScanRequest;
    // Queued requests by path, cancel markers left out.
    using PathIndex = std::multimap<std::string, ScanRequest*>;

    // One queued request, owned by the queue that holds it.
    struct ScanRequest : CLink<ScanRequest> {
        CDirectoryScannerClient* client = nullptr;
        std::string path;  // "<cancel>" for a cancel marker
        ERequestType type = RequestTypeFolder;
        bool subRequest = false;  // made by the scanner for a subfolder of a recursive request
        std::string root;         // the path the client asked for; inherited by sub-requests
        EScanPace pace = ScanPaceThrottled;  // inherited by sub-requests
        int queue = -1;           // the priority whose queue and index hold it; -1 when in none
        PathIndex::iterator indexed;
    };

    CDirectoryScanner();
    // Halts. Must run on the owner's loop thread (or after that loop has ended).
    ~CDirectoryScanner();
    CDirectoryScanner(const CDirectoryScanner&) = delete;
    CDirectoryScanner& operator=(const CDirectoryScanner&) = delete;

    // Resets the totals, clears the paused flag and arms the timer on loop. The loop's clock is
    // the scanner's clock from then on (folder times, sleeps, statistics). Always true.
    bool Initialize(CRunLoop& loop);
    // Drops every queued request without a result, releases the timer, forgets the per-root
    // statistics. Owner's loop thread.
    void Halt();
    void ResetStatistics();
    // While paused requests are queued but not taken; the folder in progress finishes.
    void Pause();
    void Resume();

    // Queues path (alone or with its subtree) for client at priority 0..3 (values outside are
    // clamped). A path that cannot be examined gives the client a result with the errno at once,
    // on the calling thread; an excluded path counts as ignored; a covered request is dropped.
    // A catch-up is covered only by a queued catch-up, and an ordinary request never supersedes
    // a queued catch-up: what is owed is never left to wait behind the pace of an ordinary walk.
    void AddScanRequest(CDirectoryScannerClient* client, const std::string& path, bool recursive, int priority,
                        EScanPace pace = ScanPaceThrottled);
    // Drops the client's queued requests and the delivery of a folder of it being read now.
    void CancelClient(CDirectoryScannerClient* client);
    // Whether a queued request's path is path or lies below it (the folder being read does not
    // count).
    bool IsScanning(const std::string& path);
    // Whether a catch-up request is queued or its folder is being read.
    bool IsCatchingUp();
    SDirectoryScannerStatistics Statistics();
    void InternalDump(CInternalDump& dump);

    struct SQueuedRequest {
        int priority;
        CDirectoryScannerClient* client;
        std::string path;
        ERequestType type;
        bool subRequest;
        EScanPace pace;
    };
    // What is queued, in the order it would be taken (cancel markers included).
    std::vector<SQueuedRequest> QueuedRequests();
    // Queued requests looked at so far by the coverage, supersession and progress checks; tests
    // count them to show a check does not walk the whole queue.
    uint64_t QueueVisits();

    // The setting "directory_scanner_sleep_factor"; 0 never sleeps.
    void SetSleepFactor(uint32_t factor);
    uint32_t SleepFactor();

    // How the scanner sleeps after a folder: by default a wait on the loop's clock (so a virtual
    // clock's Advance ends it). Tests may record the pauses instead. Set before Initialize.
    void SetSleepFunction(std::function<void(double seconds)> sleep) { m_Sleep = std::move(sleep); }

    // Failures a test makes happen (builds made for tests, VELKO_TEST_HOOKS; elsewhere the
    // function is never asked): asked on the loop thread with a folder's path when the folder is
    // opened (opening = true) and when its listing has been read (false); a non-zero errno makes
    // that step fail so, as the system call would have: the open, or the listing breaking off
    // part-way. It is called on the loop thread without the scanner's lock: set it while no
    // folder is being read (before Initialize, or between folders on the loop thread).
    using FolderFault = std::function<int(const std::string& path, bool opening)>;
    void SetFolderFault(FolderFault fault) { m_FolderFault = std::move(fault); }
    // Whether this build asks the function at all.
    static bool FolderFaultsInjectable();

    // The timer's member: reads one folder.
    void OnCallback(CTimer* timer);

private:
    ScanRequest* GetRequest(int& priority);
    void AppendScanRequest(CDirectoryScannerClient* client, const std::string& path, bool recursive, int priority,
                           EScanPace pace);
    bool IsCovered(CDirectoryScannerClient* client, const std::string& path, bool recursive, int priority,
                   EScanPace pace);
    void RemoveSuperseded(CDirectoryScannerClient* client, const std::string& path, int priority, EScanPace pace);
    SScanRequestStatistic* ProcessStatistics(const ScanRequest& request, int priority);
    bool HasQueuedRequestOfRoot(const std::string& root);
    class CFolderReader;
    // Every queue change goes through these, so that the path index and the root counts follow.
    void Enqueue(ScanRequest* request, int priority, bool front);
    void Dequeue(ScanRequest* request);
    void ClearQueues();
    // Calls visit for each request of queue priority whose path lies in folder (by components,
    // as StartsWithPath); stops early when visit returns false. False when it stopped early.
    template <class Visit>
    bool ForEachBelow(int priority, const std::string& folder, Visit&& visit);
    void LogFinished(const std::string& root, const SScanRequestStatistic& stat);
    void EndStatistics();
    // Returns whether the result may be delivered; queues the sub-requests when it may.
    bool ProcessScanResult(CDirectoryScannerClient* client, CLinkedList<ScanRequest>& subRequests, int priority);
    void ResetStatisticsLocked();
    void Rearm();
    void Sleep(double seconds);
    double Now();
    // The test's failure for this step of reading path, 0 for none (always 0 in other builds).
    int InjectedFault(const std::string& path, bool opening);

    CTimer m_Timer;                                  // guarded by m_Mutex (arming from any thread)
    CMutex m_Mutex;
    CLinkedList<ScanRequest> m_ScanRequests[kPriorityCount];  // guarded by m_Mutex
    // The same requests by path: with a low watch limit thousands of sibling folders wait at once,
    // and each new request is checked against the queue for coverage.
    PathIndex m_ByPath[kPriorityCount];                      // guarded by m_Mutex
    std::map<std::string, size_t> m_QueuedRoots;             // root → its queued requests; guarded by m_Mutex
    size_t m_QueuedCatchUps = 0;                             // guarded by m_Mutex
    bool m_CatchUpInCallback = false;                        // guarded by m_Mutex
    uint64_t m_QueueVisits = 0;                              // guarded by m_Mutex
    SDirectoryScannerStatistics m_Statistics;        // guarded by m_Mutex
    double m_StatisticsStarted = 0;                  // monotonic; guarded by m_Mutex
    std::map<std::string, SScanRequestStatistic> m_RequestStatistics;  // guarded by m_Mutex
    uint32_t m_SleepFactor = kDefaultSleepFactor;   // guarded by m_Mutex
    bool m_Paused = false;                           // guarded by m_Mutex
    bool m_InCallback = false;                       // guarded by m_Mutex
    int m_CurrentPriority = kPriorityCount - 1;      // loop thread; guarded by m_Mutex
    std::string m_CurrentRoot;                       // guarded by m_Mutex
    platform::CEventLoop* m_Loop = nullptr;          // set by Initialize on the loop thread
    std::function<void(double)> m_Sleep;
    FolderFault m_FolderFault;
};

}  // namespace velko
