#pragma once
// The desktop programs' log: everything they write to standard error, their lines prefixed
// "INFO:", "WARNING:" or "ERROR:", goes to a file of their own in the state folder
// ($XDG_STATE_HOME/com.brimo.zmr): "BrimoStatusItem.log" for the tray application, which alone
// rotates it, "BrimoPrefPane.log" and "BrimoOrsetta.log" for the settings and set-up programs.
//
// Thread: the redirection and the rotator run on the main thread; LogLine from any thread (one
// write per line, so lines of several threads never mix).
#include <cstdint>
#include <string>

#include "common/base/Result.h"
#include "platform/runloop/EventLoop.h"

namespace velko::client {

inline constexpr const char* kStatusItemLogName = "BrimoStatusItem.log";
inline constexpr const char* kPrefPaneLogName = "BrimoPrefPane.log";
inline constexpr const char* kOrsettaLogName = "BrimoOrsetta.log";

// Writes one line ("INFO: ..." as given) and its newline to standard error.
void LogLine(const std::string& line);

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
