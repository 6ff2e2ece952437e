#pragma once
// The tray's crash and bug reports. At each start the programs' crash files are looked for on a
// thread of the tray's own (the look reads files and compacts databases) and packed into an
// archive; with the debug tab on the user is asked first (CCrashQuestion). Archives, and the
// reports the agents hand over ("request-upload-report-file"), are queued and sent to the crash
// server one at a time; a failed upload is tried again after the retry delay.
//
// The crash server's host, account and password come from the settings ("crash_server",
// "crash_account", "crash_password" of the configuration folder's server_info.plist), read at
// each upload; no host is built in, so archives wait in the reports folder until one is set. No
// log line carries the password.
//
// Threads: made, used and destroyed on the GUI thread, whose loop runs the uploads, their
// retries and the question. The destructor waits for a check still running (never for the
// network: a running upload is cancelled).
#include <atomic>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "client/common/reports/CrashReporter.h"
#include "client/statusapp/events/Ports.h"
#include "platform/runloop/EventLoop.h"

namespace velko::statusapp {

struct STrayReportsSetup {
    std::string reportsFolder;        // the crash files and archives
    std::string logPath;              // the agent's log
    std::string configurationFolder;  // the default account's: its databases, its server_info.plist
    std::function<reports::SReportUser()> user;
    std::function<bool()> debugTabEnabled;
    // The question about new crash files (GUI thread); unset: they are reported without one.
    std::function<void(time_t newest, std::function<void(reports::ECrashAnswer)> answer)> ask;
    double retryDelay = 180.0;
    // Unset: FTP through libcurl.
    std::unique_ptr<reports::IReportUploader> uploader;
};

// The state folder's reports folder and agent log, and the retry delay (builds made for tests take
// it from ZMR_TEST_CRASH_RETRY_SECONDS); the account's parts are the caller's.
STrayReportsSetup DefaultTrayReportsSetup();

class CTrayReports final : public IReportFiles {
public:
    // The loop (the GUI thread's) outlives the object.
    CTrayReports(platform::CEventLoop& loop, STrayReportsSetup setup);
    ~CTrayReports() override;
    CTrayReports(const CTrayReports&) = delete;
    CTrayReports& operator=(const CTrayReports&) = delete;

    // The start's check, on a thread of its own; returns at once. Once per object.
    void CheckCrashInBackground();
    // Waits for the check's thread (its archive is then written; the question may still wait).
    void JoinCheck();
    // A report handed over by an agent: queued, sent and then deleted.
    bool AddReportFile(const std::string& path, long type) override;
    // The program ends: a scheduled retry and a running upload stop; archives not sent stay in
    // the reports folder for the next start.
    void Abort();

    reports::CCrashReporter& Reporter() { return *m_Reporter; }

private:
    std::unique_ptr<reports::CCrashReporter> m_Reporter;
    std::function<bool()> m_DebugTabEnabled;
    std::atomic<bool> m_DebugTab{false};
    std::thread m_Check;
    bool m_Checked = false;
};

}  // namespace velko::statusapp
