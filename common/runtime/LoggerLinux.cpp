#include "common/runtime/LoggerLinux.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace velko {

int SystemLogPriority(int level) {
    switch (level) {
        case 1: return LOG_ERR;
        case 2: return LOG_WARNING;
        case 3: return LOG_INFO;
        default: return LOG_DEBUG;
    }
}

CLogRotator::CLogRotator(CLoggerLinux* owner) : m_Timer(owner, &CLoggerLinux::CheckLogSizeTimeout) {}

bool CLogRotator::Initialize(CRunLoop& loop, long long maxSize, double interval) {
    VLOG(4, "Log rotate: size=" << maxSize << " interval=" << interval);
    m_MaxSize = maxSize;
    m_Timer.RegisterAsTimer(loop, interval, interval);
    // The first check runs at the loop's next pass, not a whole interval later.
    m_Timer.SetNextFire(0);
    return true;
}

bool CLogRotator::Rotate(const std::string& path) {
    std::string old = path + ".1";
    return rename(path.c_str(), old.c_str()) == 0;
}

CLoggerLinux::CLoggerLinux(const std::string& ident, const std::string& path, bool systemLog)
    : m_Path(path), m_Ident(ident), m_SystemLog(systemLog), m_Rotator(this), m_Previous(CLogger::m_Instance) {
    if (m_SystemLog) openlog(m_Ident.c_str(), LOG_PID, LOG_USER);
    m_Fd = OpenLogFile(O_WRONLY | O_CREAT | O_APPEND);
    struct stat st {};
    if (m_Fd >= 0 && fstat(m_Fd, &st) == 0) m_FileSize = st.st_size;
    CLogger::m_Instance = this;
}

CLoggerLinux::~CLoggerLinux() {
    if (CLogger::m_Instance == this) CLogger::m_Instance = m_Previous;
    CMutexLock g(m_Mutex);
    m_Rotator.Stop();
    if (m_Fd >= 0) close(m_Fd);
    m_Fd = -1;
    if (m_SystemLog) closelog();
}

int CLoggerLinux::OpenLogFile(int flags) {
    int fd = open(m_Path.c_str(), flags | O_CLOEXEC, 0644);
    if (fd < 0 && m_SystemLog) syslog(LOG_CRIT, "Unable to open log file %s.", m_Path.c_str());
    return fd;
}

void CLoggerLinux::WriteProlog(int level) {
    m_Mutex.Lock();
    m_Level = level;
    Reset();
    CurrentThread(m_Stream);
}

void CLoggerLinux::WriteEpilog() {
    struct SUnlock {
        CMutex& m;
        ~SUnlock() { m.Unlock(); }
    } unlock{m_Mutex};
    std::string message = TakeLine();
    if (m_SystemLog) syslog(SystemLogPriority(m_Level), "%s", message.c_str());
    if (m_Fd < 0) return;
    std::ostringstream when;
    CurrentDate(when);
    CurrentTime(when);
    // "%s[%d] %s\n": date and time, the process id, the message.
    std::string line = when.str() + "[" + std::to_string(getpid()) + "] " + message + "\n";
    RecycleLine(std::move(message));
    const char* p = line.data();
    size_t left = line.size();
    while (left > 0) {
        ssize_t n = write(m_Fd, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        p += n;
        left -= size_t(n);
        m_FileSize += n;
    }
    // Checked as the file grows: a flood of lines must not outrun the periodic check. A rename
    // that failed is retried here only after another limit's worth of lines.
    const long long limit = m_Rotator.m_MaxSize;
    if (limit > 0 && m_FileSize > limit && m_FileSize > m_RetryRotationAt) RotateIfLarger(m_FileSize);
}

void CLoggerLinux::InitializeLogrotate(CRunLoop& loop, long long maxSize, double interval) {
    m_Rotator.Initialize(loop, maxSize, interval);
}

void CLoggerLinux::CheckLogSizeTimeout(CTimer*) {
    // Under the line mutex: no line is written to a descriptor being replaced.
    CMutexLock g(m_Mutex);
    if (m_Fd < 0) return;
    struct stat st {};
    if (fstat(m_Fd, &st) != 0) return;
    m_FileSize = st.st_size;
    RotateIfLarger(st.st_size);
}

void CLoggerLinux::RotateIfLarger(long long size) {
    const long long limit = m_Rotator.m_MaxSize;
    if (size <= limit) return;
    // When the rename fails the file is kept as it is: reopening with truncation would
    // destroy the only copy of the log.
    m_RetryRotationAt = size + limit;
    if (!CLogRotator::Rotate(m_Path)) return;
    int fd = OpenLogFile(O_WRONLY | O_CREAT | O_TRUNC | O_APPEND);
    if (fd < 0) return;  // the old descriptor (now the ".1" file) stays in use
    close(m_Fd);
    m_Fd = fd;
    m_FileSize = 0;
    m_RetryRotationAt = 0;
}

}  // namespace velko
