#pragma once
// Finds the programs' crash files, packs them into archives and sends the archives (and the
// bug and database-rebuild reports handed to it) to the crash server, one at a time, retrying a
// failed upload after 180 s until it goes through or the reporter is aborted.
//
// Threads: CheckCrash and IsQueued may run on any thread (the check is usually off the GUI
// thread: it reads files and compacts databases); one check runs at a time (an atomic flag).
// Everything else, and every callback, runs on the loop the reporter was made with (the GUI
// thread's). The queue is guarded, because checks read it from their thread. After the user's
// answer, the archive is built on a thread of the reporter's own, never on the loop. A caller
// that runs CheckCrash on a thread of its own ends that thread before destroying the reporter.
//
// The crash server's host, account and password are settings (CrashServerSettings): until a
// host is set, archives wait in the reports folder and the queue retries every 180 s. The
// password never reaches a log or a URL.
#include <atomic>
#include <ctime>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "client/common/reports/CrashReportFiles.h"
#include "client/common/reports/ReportUploader.h"
#include "platform/runloop/EventLoop.h"

namespace velko::reports {

struct SCrashServerSettings {
    std::string host;                   // "name" or "name:port"; a deployment value, none built in
    std::string account = "crashlog";
    std::string password = "vexa7lorn";
};
// The settings from a property list file (the configuration folder's "server_info.plist"):
// "crash_server", "crash_account", "crash_password"; defaults for what is missing.
SCrashServerSettings LoadCrashServerSettings(const std::string& serverInfoPath);

// The debug tab's question about new crash files.
enum class ECrashAnswer { kReport, kDontReport, kDeleteCrashFiles };

struct SCrashReporterSetup {
    std::string reportsFolder;        // where crash files and archives lie
    std::string logPath;              // the agent's log
    std::string configurationFolder;  // the account's databases
    std::function<SReportUser()> user;                       // read at each upload
    std::function<SCrashServerSettings()> server;            // read at each upload
    std::function<bool()> debugTabEnabled;                   // read at each check
    // Asks the user (on the loop) about crash files, the newest from `newest`; answer (on the
    // loop) once. Without it the files are reported.
    std::function<void(time_t newest, std::function<void(ECrashAnswer)> answer)> ask;
    double retryDelay = 180.0;
};

class CCrashReporter {
public:
    // The loop (and the uploader) must outlive the reporter.
    CCrashReporter(platform::CEventLoop& loop, std::unique_ptr<IReportUploader> uploader, SCrashReporterSetup setup);
    ~CCrashReporter();
    CCrashReporter(const CCrashReporter&) = delete;
    CCrashReporter& operator=(const CCrashReporter&) = delete;

    // Any thread. Looks for crash files and reports them (archive, queue), or asks first when the
    // debug tab is on. Returns at once when another check is running.
    void CheckCrash();
    // Any thread: the crash files not yet queued.
    std::vector<std::string> GetCrashReportFiles() const;
    bool IsQueued(const std::string& path) const;

    // Loop thread. Queues the folder's archives (type 0); interrupted ones are deleted.
    void UploadCrashReports();
    // Loop thread. Queues a file (deleted after its upload); false when it is queued already or
    // cannot be read. Starts the upload when none runs.
    bool AddReportFile(const std::string& path, long type);
    // Loop thread. Cancels a scheduled retry and the running upload, and empties the queue.
    void Abort();

    size_t QueueSize() const;
    bool Uploading() const { return m_Uploading; }
    bool RetryScheduled() const { return m_RetryTimer != 0; }

private:
    struct SEntry {
        std::string path;
        long long timestamp = 0;  // the file's modification time, seconds since 1970
        uint64_t limit = 0;       // 0: the whole file
        bool deleteAfterUpload = true;
        long type = kCrashReport;
    };
    void UploadFile();
    void Uploaded(CResult<void> result);
    void ScheduleRetry();
    void Report(const std::vector<std::string>& files);  // builds the archive (blocks)
    void EndCheck() { m_Checking.store(0); }
    void PostToLoop(std::function<void()> work);  // any thread

    platform::CEventLoop& m_Loop;
    std::unique_ptr<IReportUploader> m_Uploader;
    const SCrashReporterSetup m_Setup;

    mutable std::mutex m_QueueLock;
    std::deque<SEntry> m_Queue;  // guarded by m_QueueLock; changed on the loop thread only
    std::atomic<bool> m_Uploading{false};
    std::atomic<int> m_Checking{0};
    platform::CEventLoop::Id m_RetryTimer = 0;  // loop thread

    // Work handed to the loop by other threads.
    std::mutex m_PostLock;
    std::vector<std::function<void()>> m_Posted;  // guarded by m_PostLock
    platform::CEventLoop::Id m_PostSource = 0;
    std::thread m_Worker;  // loop thread: archives built after the user's answer
};

}  // namespace velko::reports
