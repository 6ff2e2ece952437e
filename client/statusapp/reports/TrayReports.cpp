/*
 * Connects the crash reporter to the tray: the setup's paths and callbacks go to a reporter on the
 * GUI loop, while its search for crash files runs on a separate thread. The GUI thread copies the
 * debug-tab setting into an atomic before that thread starts, and the reporter reads the atomic.
 * The thread uses this object and its reporter, so destruction joins it first.
 */
#include "client/statusapp/reports/TrayReports.h"

#include <cstdlib>

#include "client/common/reports/ReportUploader.h"
#include "common/base/Logger.h"
#include "common/base/SwallowedException.h"
#include "common/runtime/FatalSignal.h"
#include "common/runtime/StatePaths.h"

namespace velko::statusapp {
namespace {

double RetryDelay() {
#ifdef VELKO_TEST_HOOKS
    if (const char* text = getenv("ZMR_TEST_CRASH_RETRY_SECONDS"); text && *text) {
        char* end = nullptr;
        const double seconds = strtod(text, &end);
        // The whole text must parse: "2.5" gives 2.5, while "5s" stops at the s and falls through
        // to 180, as do 0, negative numbers and values above 180.
        if (end && *end == '\0' && seconds > 0 && seconds <= 180) return seconds;
    }
#endif
    return 180.0;
}

}  // namespace

STrayReportsSetup DefaultTrayReportsSetup() {
    STrayReportsSetup setup;
    setup.reportsFolder = GetCrashReportsFolder();
    setup.logPath = GetLogFilePath(kAgentLogFileName);
    setup.retryDelay = RetryDelay();
    return setup;
}

CTrayReports::CTrayReports(platform::CEventLoop& loop, STrayReportsSetup setup) {
    std::unique_ptr<reports::IReportUploader> uploader = std::move(setup.uploader);
    if (!uploader) uploader = std::make_unique<reports::CCurlFtpUploader>(loop);
    reports::SCrashReporterSetup reporter;
    reporter.reportsFolder = setup.reportsFolder;
    reporter.logPath = setup.logPath;
    reporter.configurationFolder = setup.configurationFolder;
    reporter.user = std::move(setup.user);
    const std::string serverInfo = setup.configurationFolder.empty() ? std::string()
                                                                      : setup.configurationFolder + "/server_info.plist";
    // The path is captured by value because setup is gone when this runs; an empty configuration
    // folder yields default settings.
    reporter.server = [serverInfo] {
        return serverInfo.empty() ? reports::SCrashServerSettings{} : reports::LoadCrashServerSettings(serverInfo);
    };
    // Read on the GUI thread before the check starts: the settings are the GUI thread's.
    m_DebugTabEnabled = std::move(setup.debugTabEnabled);
    reporter.debugTabEnabled = [this] { return m_DebugTab.load(); };
    reporter.ask = std::move(setup.ask);
    reporter.retryDelay = setup.retryDelay;
    m_Reporter = std::make_unique<reports::CCrashReporter>(loop, std::move(uploader), std::move(reporter));
}

CTrayReports::~CTrayReports() {
    // The check posts to the reporter: it ends before the reporter goes.
    JoinCheck();
    m_Reporter.reset();
}

void CTrayReports::CheckCrashInBackground() {
    // The flag is not set back, so a second call does nothing even after JoinCheck.
    if (m_Checked) return;
    m_Checked = true;
    m_DebugTab = m_DebugTabEnabled && m_DebugTabEnabled();
    m_Check = std::thread([this] {
        // An exception leaving a thread's function would terminate the process.
        try {
            m_Reporter->CheckCrash();
        } catch (...) {
            LogCurrentException("crash report check");
        }
    });
}

void CTrayReports::JoinCheck() {
    // False before the check starts and after an earlier join, so the destructor may call this
    // again.
    if (m_Check.joinable()) m_Check.join();
}

bool CTrayReports::AddReportFile(const std::string& path, long type) { return m_Reporter->AddReportFile(path, type); }

void CTrayReports::Abort() { m_Reporter->Abort(); }

}  // namespace velko::statusapp
