#pragma once
// The agent's logger: every produced line goes to the system log (syslog) and to the log file,
// which is moved aside to "<file>.1" once it grows past a size limit: checked as lines are
// written, and by a loop timer (for a file that grew by other means).
#include <sys/types.h>

#include <atomic>
#include <ctime>
#include <memory>
#include <string>

#include "common/base/Logger.h"
#include "common/runtime/RunLoop.h"

namespace velko::platform {
class IClock;
}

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

// The system log's socket, where syslog(3) sends its lines.
inline constexpr const char kSystemLogSocket[] = "/dev/log";

// The lines' system-log copies, sent as syslog(3) (openlog with LOG_PID) sends them:
// "<PRI>Mmm dd hh:mm:ss ident[pid]: text", one datagram each (NUL-ended on a stream socket), over
// one connected socket kept open. syslog(3) makes, connects and closes a socket for every line
// while the system log is absent; here a failed connection is tried again only kRetryInterval
// later on the monotonic clock, and the lines in between go to the log file only, as they did
// with syslog(3). Not thread-safe: the logger's mutex guards it.
class CSystemLogClient : private CNoncopyable {
public:
    static constexpr double kRetryInterval = 1.0;
    CSystemLogClient(const std::string& ident, int facility, const std::string& socketPath, platform::IClock& clock);
    ~CSystemLogClient();
    // Sends text at priority, stamped with local (the line's local time). Returns whether it
    // was handed to the system log.
    bool Send(int priority, const struct tm& local, pid_t pid, const char* text, size_t size);

private:
    bool Connect();
    void Disconnect();
    bool SendOnce(const char* header, size_t headerSize, const char* text, size_t size);

    std::string m_Ident;
    std::string m_Header;  // the message header, kept for its storage
    int m_Facility;
    std::string m_SocketPath;
    platform::IClock& m_Clock;
    int m_Fd = -1;
    int m_Type;                 // SOCK_DGRAM, or SOCK_STREAM for a system log that listens on one
    bool m_Attempted = false;   // a connection was tried and failed at m_FailedAt
    double m_FailedAt = 0;
};

class CLoggerLinux : public CLogger, public CTarget {
public:
    // Where the system-log copies go (tests: a socket of their own, a virtual clock); the clock
    // also stamps the lines. Null clock: the system clock.
    struct SSystemLog {
        std::string socketPath = kSystemLogSocket;
        platform::IClock* clock = nullptr;
    };
    // Installs itself as CLogger::m_Instance (the previous one comes back at destruction).
    // systemLog false keeps the lines out of the system log (tests).
    CLoggerLinux(const std::string& ident, const std::string& path, bool systemLog = true);
    CLoggerLinux(const std::string& ident, const std::string& path, const SSystemLog& systemLog);
    ~CLoggerLinux() override;

    void WriteProlog(int level) override;
    void WriteEpilog() override;
    void InitializeLogrotate(CRunLoop& loop, long long maxSize, double interval) override;

    void CheckLogSizeTimeout(CTimer* timer);
    int OpenLogFile(int flags);
    const std::string& Path() const { return m_Path; }

private:
    friend class CLogRotator;
    CLoggerLinux(const std::string& ident, const std::string& path, bool systemLog, const SSystemLog& target);
    // Rotates when size passes the limit (the mutex held).
    void RotateIfLarger(long long size);
    // Reads the clock once for the line's date and time; the local time is worked out once a
    // second (the mutex held).
    void Stamp();
    // Sends text to the system log, stamped with the current line's time (the mutex held).
    void SendToSystemLog(int priority, const char* text, size_t size);

    CMutex m_Mutex;
    std::string m_Path;
    platform::IClock& m_Clock;
    std::unique_ptr<CSystemLogClient> m_SystemLog;  // null: lines stay out of the system log
    int m_Fd = -1;
    // The current line's stamp, guarded by m_Mutex: the local time of m_Second, and the file
    // line's "Y.MM.DD HH:MM:SS." for it.
    time_t m_Second = -1;
    int m_Millisecond = 0;
    struct tm m_Local {};
    char m_SecondText[80] = {};
    long long m_FileSize = 0;         // guarded by m_Mutex: at the last check, plus what was written
    long long m_RetryRotationAt = 0;  // guarded by m_Mutex: after a failed rename
    CLogRotator m_Rotator;
    CLogger* m_Previous;
};

}  // namespace velko
