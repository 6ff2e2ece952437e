#pragma once
// The report queue over the programs' crash reporter (client/common/reports): it uploads the
// file to the crash server, then deletes it. Loop thread, as the reporter.
#include "client/common/reports/CrashReporter.h"
#include "client/statusapp/events/Ports.h"

namespace velko::statusapp {

class CCrashReporterReportFiles final : public IReportFiles {
public:
    // The reporter must outlive this object.
    explicit CCrashReporterReportFiles(reports::CCrashReporter& reporter) : m_Reporter(reporter) {}
    bool AddReportFile(const std::string& path, long type) override { return m_Reporter.AddReportFile(path, type); }

private:
    reports::CCrashReporter& m_Reporter;
};

}  // namespace velko::statusapp
