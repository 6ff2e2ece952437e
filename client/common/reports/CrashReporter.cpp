/*
 * Takes crash files from discovery to delivery. CheckCrash, on the thread that calls it, finds the
 * files and has them packed, directly or after the user's answer; the loop then collects and
 * queues the archives. UploadFile sends the head of the queue, and Uploaded removes it and starts
 * the next, so one upload runs at a time; a failure schedules a retry of the same head. m_Checking
 * stays set for the whole check, even across threads, so a path that ends a check has to call
 * EndCheck.
 */
#include "client/common/reports/CrashReporter.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "common/base/Logger.h"
#include "common/base/SwallowedException.h"
#include "common/config/ConfigStore.h"

namespace velko::reports {

SCrashServerSettings LoadCrashServerSettings(const std::string& serverInfoPath) {
    SCrashServerSettings settings;
    CResult<plist_t> loaded = LoadProperties(serverInfoPath);
    if (!loaded) return settings;
    std::string value;
    // An empty host is taken over, since UploadFile reads it as no server set; an empty account or
    // password keeps the default.
    if (GetStringProperty(*loaded, "crash_server", value)) settings.host = value;
    if (GetStringProperty(*loaded, "crash_account", value) && !value.empty()) settings.account = value;
    if (GetStringProperty(*loaded, "crash_password", value) && !value.empty()) settings.password = value;
    DestroyProperties(*loaded);
    return settings;
}

CCrashReporter::CCrashReporter(platform::CEventLoop& loop, std::unique_ptr<IReportUploader> uploader,
                               SCrashReporterSetup setup)
    : m_Loop(loop), m_Uploader(std::move(uploader)), m_Setup(std::move(setup)) {
    m_PostSource = m_Loop.AddSource([this] {
        std::vector<std::function<void()>> work;
        {
            // The list is swapped out under the lock and run without it, because an item that
            // calls PostToLoop would otherwise lock the same mutex twice.
            std::lock_guard<std::mutex> lock(m_PostLock);
            work.swap(m_Posted);
        }
        for (auto& item : work) item();
    });
}

CCrashReporter::~CCrashReporter() {
    // The worker uses the queue, the post source and m_Checking, so it has to end before they go.
    // The post source is removed last; work posted but not yet run is dropped.
    if (m_Worker.joinable()) m_Worker.join();
    Abort();
    m_Loop.RemoveSource(m_PostSource);
}

void CCrashReporter::PostToLoop(std::function<void()> work) {
    {
        std::lock_guard<std::mutex> lock(m_PostLock);
        m_Posted.push_back(std::move(work));
    }
    m_Loop.SignalSource(m_PostSource);
}

bool CCrashReporter::IsQueued(const std::string& path) const {
    std::lock_guard<std::mutex> lock(m_QueueLock);
    return std::any_of(m_Queue.begin(), m_Queue.end(), [&](const SEntry& entry) { return entry.path == path; });
}

size_t CCrashReporter::QueueSize() const {
    std::lock_guard<std::mutex> lock(m_QueueLock);
    return m_Queue.size();
}

std::vector<std::string> CCrashReporter::GetCrashReportFiles() const {
    return CrashFilesIn(m_Setup.reportsFolder, [this](const std::string& path) { return IsQueued(path); });
}

void CCrashReporter::Report(const std::vector<std::string>& files) {
    SCrashArchiveSources sources;
    sources.reportsFolder = m_Setup.reportsFolder;
    sources.logPath = m_Setup.logPath;
    sources.configurationFolder = m_Setup.configurationFolder;
    sources.crashFiles = files;
    CResult<SCrashArchive> archive =
        BuildCrashArchive(sources, [this](const std::string& path) { return IsQueued(path); });
    if (!archive)
        VLOG(1, "ERROR: crash report not written: " << archive.Error().Text());
    else
        VLOG(3, "Crash report written: " << archive->path);
}

void CCrashReporter::CheckCrash() {
    int idle = 0;
    if (!m_Checking.compare_exchange_strong(idle, 1)) return;  // one check at a time
    const std::vector<std::string> files = GetCrashReportFiles();
    if (files.empty()) {
        PostToLoop([this] { UploadCrashReports(); });
        EndCheck();
        return;
    }
    time_t newest = 0;
    for (const std::string& file : files) {
        struct stat st {};
        if (stat(file.c_str(), &st) == 0) newest = std::max(newest, st.st_mtime);
    }
    // Read once, so that both tests below agree. It is also true while a retry is pending. The
    // user is then not asked, and the new archive stays in the folder until a later
    // UploadCrashReports collects it.
    const bool uploading = m_Uploading;
    const bool debugTab = m_Setup.debugTabEnabled && m_Setup.debugTabEnabled();
    if (uploading || !debugTab || !m_Setup.ask) {
        Report(files);
        if (!uploading) PostToLoop([this] { UploadCrashReports(); });
        EndCheck();
        return;
    }
    // The question is the loop's; the check counts as running until it is answered, so a second
    // check cannot ask about the same files.
    PostToLoop([this, files, newest] {
        m_Setup.ask(newest, [this, files](ECrashAnswer answer) {
            switch (answer) {
                case ECrashAnswer::kReport:
                    // Assigning to a joinable std::thread would terminate the process. The wait is
                    // short: an earlier worker calls EndCheck as its last step, and this check
                    // could not have started before that.
                    if (m_Worker.joinable()) m_Worker.join();
                    m_Worker = std::thread([this, files] {
                        // An exception leaving a thread function would end the process, and
                        // EndCheck would not be reached.
                        try {
                            Report(files);
                        } catch (...) {
                            LogCurrentException("crash report");
                        }
                        PostToLoop([this] { UploadCrashReports(); });
                        EndCheck();
                    });
                    return;
                case ECrashAnswer::kDontReport:
                    break;  // the files stay and are found again at the next check
                case ECrashAnswer::kDeleteCrashFiles:
                    DeleteCrashFiles(files, [this](const std::string& path) { return IsQueued(path); });
                    break;
            }
            EndCheck();
        });
    });
}

void CCrashReporter::UploadCrashReports() {
    // The first file added can start the upload while the others line up behind it. Files already
    // queued are refused, so repeated calls add nothing twice.
    for (const std::string& archive : CollectArchives(m_Setup.reportsFolder)) (void)AddReportFile(archive, kCrashReport);
}

bool CCrashReporter::AddReportFile(const std::string& path, long type) {
    if (IsQueued(path)) return false;
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) {
        VLOG(1, "Failed to open (" << path << "): " << strerror(errno));
        return false;
    }
    {
        // The braces end the lock before UploadFile, which takes the same mutex.
        std::lock_guard<std::mutex> lock(m_QueueLock);
        m_Queue.push_back({path, (long long)st.st_mtime, 0, true, type});
    }
    if (!m_Uploading && !m_RetryTimer) UploadFile();
    return true;
}

void CCrashReporter::UploadFile() {
    // Stays true from one upload to the next and during a retry wait; it is cleared when the queue
    // runs empty or by Abort.
    m_Uploading = true;
    for (;;) {
        SEntry head;
        {
            std::lock_guard<std::mutex> lock(m_QueueLock);
            if (m_Queue.empty()) {
                m_Uploading = false;
                return;
            }
            head = m_Queue.front();
        }
        struct stat st {};
        // A file that has gone is dropped at once, since retrying it would hold up everything
        // behind it.
        if (stat(head.path.c_str(), &st) != 0) {
            VLOG(1, "Failed to open (" << head.path << "): " << strerror(errno));
            std::lock_guard<std::mutex> lock(m_QueueLock);
            m_Queue.pop_front();
            continue;
        }
        // Asked anew for each attempt, so a host set during a retry wait takes effect at the next
        // try.
        const SCrashServerSettings server = m_Setup.server ? m_Setup.server() : SCrashServerSettings{};
        if (server.host.empty()) {
            VLOG(1, "Crash report " << head.path << " waits: no crash server is set");
            ScheduleRetry();
            return;
        }
        SUploadJob job;
        job.path = head.path;
        // A limit selects the end of the file: 1000 of 5000 bytes gives offset 4000. A limit of 0,
        // as AddReportFile sets it, or one not below the size gives offset 0.
        job.offset = head.limit > 0 && head.limit < uint64_t(st.st_size) ? uint64_t(st.st_size) - head.limit : 0;
        job.url = "ftp://" + server.host + RemotePath(m_Setup.user ? m_Setup.user() : SReportUser{}, head.type,
                                                      head.timestamp);
        job.account = server.account;
        job.password = server.password;
        VLOG(1, "Upload crash report " << head.path << " to " << UrlForLog(job.url));
        m_Uploader->Start(job, [this](CResult<void> result) { Uploaded(std::move(result)); });
        return;
    }
}

void CCrashReporter::Uploaded(CResult<void> result) {
    if (!result) {
        VLOG(1, "ERROR: crash report upload failed: " << result.Error().Text());
        ScheduleRetry();
        return;
    }
    SEntry head;
    {
        std::lock_guard<std::mutex> lock(m_QueueLock);
        if (m_Queue.empty()) return;
        head = m_Queue.front();
        m_Queue.pop_front();
    }
    if (head.deleteAfterUpload && unlink(head.path.c_str()) != 0 && errno != ENOENT)
        VLOG(1, "Failed to delete sent report " << head.path << ": " << strerror(errno));
    UploadFile();
}

void CCrashReporter::ScheduleRetry() {
    // The head stays queued and is tried again; nothing else is sent before it.
    if (m_RetryTimer) m_Loop.RemoveTimer(m_RetryTimer);
    m_RetryTimer = m_Loop.AddTimer(m_Loop.Now() + m_Setup.retryDelay, 0, [this] {
        // Cleared first, so that UploadFile can schedule the next retry without removing a timer
        // that has fired.
        m_RetryTimer = 0;
        UploadFile();
    });
}

void CCrashReporter::Abort() {
    if (m_RetryTimer) m_Loop.RemoveTimer(m_RetryTimer);
    m_RetryTimer = 0;
    if (m_Uploader) m_Uploader->Cancel();
    // With this flag and m_RetryTimer both cleared, the next AddReportFile starts uploading again.
    m_Uploading = false;
    std::lock_guard<std::mutex> lock(m_QueueLock);
    m_Queue.clear();
}

}  // namespace velko::reports
