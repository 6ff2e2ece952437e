#pragma once
// The desktop programs' log: everything they write to standard error, their lines prefixed
// "INFO:", "WARNING:" or "ERROR:", goes to a file of their own in the state folder
// ($XDG_STATE_HOME/com.brimo.zmr): "BrimoStatusItem.log" for the tray application, which alone
// rotates it, "BrimoPrefPane.log" and "BrimoOrsetta.log" for the settings and set-up programs.
//
// Thread: the redirection and the rotator run on the main thread; LogLine from any thread (one
// write per line, so lines of several threads never mix).
#include <cstdint>
#include <mutex>
#include <string>

#include "common/base/Logger.h"
#include "common/base/Result.h"
#include "platform/runloop/EventLoop.h"

namespace velko::client {

inline constexpr const char* kStatusItemLogName = "BrimoStatusItem.log";
inline constexpr const char* kPrefPaneLogName = "BrimoPrefPane.log";
inline constexpr const char* kOrsettaLogName = "BrimoOrsetta.log";

// Writes one line ("INFO: ..." as given) and its newline to standard error.
void LogLine(const std::string& line);

// The libraries' VLOG lines in a program: stamped with the local date and time and written to
// standard error, one write each, so they land in the program's log beside LogLine's and follow
// its rotation. Started from a terminal (a deployment script, the demonstration) each line can be
// shown there too. Installs itself for its lifetime; the level is the default account's
// "trace_level".
class CProgramLogger : public CLogger {
public:
    static constexpr int kDefaultTraceLevel = 3;
    // targetFd: where lines go (standard error; tests give another). terminalFd: a copy of the
    // terminal taken before standard error moved to the log (-1: none); owned from here on.
    explicit CProgramLogger(int traceLevel = kDefaultTraceLevel, int targetFd = 2, int terminalFd = -1);
    ~CProgramLogger() override;
    CProgramLogger(const CProgramLogger&) = delete;
    CProgramLogger& operator=(const CProgramLogger&) = delete;

    void WriteProlog(int level) override;
    void WriteEpilog() override;
    void InitializeLogrotate(CRunLoop&, long long, double) override {}

private:
    std::mutex m_Mutex;
    const int m_Target;
    int m_Terminal;
    CLogger* const m_Previous;
};

class CLoggerToFile {
public:
    static constexpr int64_t kRotateSize = 5242880;    // 5 MiB
    static constexpr double kCheckInterval = 1800.0;  // seconds

    // targetFd: the descriptor that is reopened on the log (standard error; tests give another).
    explicit CLoggerToFile(int targetFd = 2);
    ~CLoggerToFile();  // stops the rotator; the descriptor stays on the log
    CLoggerToFile(const CLoggerToFile&) = delete;
    CLoggerToFile& operator=(const CLoggerToFile&) = delete;

    // The program's shared instance.
    static CLoggerToFile& Default();

    // Makes the descriptor write to the end of path (created 0600 when missing). "~/" at the
    // start stands for the home folder.
    CResult<void> RedirectToFile(const std::string& path);
    // Checks at once, then every kCheckInterval on the loop's clock. Only the tray application.
    void StartRotator(platform::CEventLoop& loop);
    // Rotates when the log has reached kRotateSize: the log becomes path + ".1" (replacing an
    // earlier one) and the descriptor moves to a new, empty log, whose first line says so.
    void CheckLogSize();
    const std::string& Path() const { return m_Path; }

private:
    int m_TargetFd;
    std::string m_Path;
    platform::CEventLoop* m_Loop = nullptr;
    platform::CEventLoop::Id m_Timer = 0;
    std::weak_ptr<void> m_LoopLife;
};

}  // namespace velko::client
