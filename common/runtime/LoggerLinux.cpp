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
    const std::string message = m_Stream.str();
    if (m_SystemLog) syslog(SystemLogPriority(m_Level), "%s", message.c_str());
    if (m_Fd < 0) return;
    std::ostringstream when;
    CurrentDate(when);
    CurrentTime(when);
    // "%s[%d] %s\n": date and time, the process id, the message.
    std::string line = when.str() + "[" + std::to_string(getpid()) + "] " + message + "\n";
    const char* p = line.data();
    size_t left = line.size();
    while (left > 0) {
        ssize_t n = write(m_Fd, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        p += n;
        left -= size_t(n);
    }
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
    if (st.st_size <= m_Rotator.m_MaxSize) return;
    // When the rename fails the file is kept as it is: reopening with truncation would
    // destroy the only copy of the log.
    if (!CLogRotator::Rotate(m_Path)) return;
    int fd = OpenLogFile(O_WRONLY | O_CREAT | O_TRUNC | O_APPEND);
    if (fd < 0) return;  // the old descriptor (now the ".1" file) stays in use
    close(m_Fd);
    m_Fd = fd;
}

}  // namespace velko
