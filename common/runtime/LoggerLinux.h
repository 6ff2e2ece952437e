#pragma once
// The agent's logger: every produced line goes to the system log (syslog) and to the log file,
// which is moved aside to "<file>.1" once it grows past a size limit: checked as lines are
// written, and by a loop timer (for a file that grew by other means).
#include <atomic>
#include <string>

#include "common/base/Logger.h"
#include "common/runtime/RunLoop.h"

namespace velko {

class CLoggerLinux;

class CLogRotator : private CNoncopyable {
public:
    explicit CLogRotator(CLoggerLinux* owner);
    // (Re)arms the size check on `loop` (not the caller's loop): first at the loop's next
    // pass, then every `interval` seconds. Always true.
    bool Initialize(CRunLoop& loop, long long maxSize, double interval);
    // Renames path to path + ".1", replacing an older ".1". Returns whether it was renamed.
    static bool Rotate(const std::string& path);
    void Stop() { m_Timer.Unregister(); }
    long long MaxSize() const { return m_MaxSize; }

private:
    friend class CLoggerLinux;
    CTimer m_Timer;
    std::atomic<long long> m_MaxSize{0};  // set on the settings thread, read by the check
};

// The system-log priority of a line's level: 1 error, 2 warning, 3 info, anything else debug.
int SystemLogPriority(int level);

class CLoggerLinux : public CLogger, public CTarget {
public:
    // Installs itself as CLogger::m_Instance (the previous one comes back at destruction).
    // systemLog false keeps the lines out of syslog (tests).
    CLoggerLinux(const std::string& ident, const std::string& path, bool systemLog = true);
    ~CLoggerLinux() override;

    void WriteProlog(int level) override;
    void WriteEpilog() override;
    void InitializeLogrotate(CRunLoop& loop, long long maxSize, double interval) override;

    void CheckLogSizeTimeout(CTimer* timer);
    int OpenLogFile(int flags);
    const std::string& Path() const { return m_Path; }

private:
    friend class CLogRotator;
    // Rotates when size passes the limit (the mutex held).
    void RotateIfLarger(long long size);

    CMutex m_Mutex;
    std::string m_Path;
    std::string m_Ident;  // syslog keeps the pointer it is given
    bool m_SystemLog;
    int m_Fd = -1;
    long long m_FileSize = 0;         // guarded by m_Mutex: at the last check, plus what was written
    long long m_RetryRotationAt = 0;  // guarded by m_Mutex: after a failed rename
    CLogRotator m_Rotator;
    CLogger* m_Previous;
};

}  // namespace velko
