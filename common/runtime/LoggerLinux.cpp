#include "common/runtime/LoggerLinux.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "platform/clock/Clock.h"

namespace velko {

namespace {

// Drops the first n bytes of the buffers (after a partial write or send).
void Skip(iovec*& iov, int& count, size_t n) {
    while (count > 0 && n >= iov->iov_len) {
        n -= iov->iov_len;
        ++iov;
        --count;
    }
    if (count > 0) {
        iov->iov_base = static_cast<char*>(iov->iov_base) + n;
        iov->iov_len -= n;
    }
}

// Appends n's decimal digits at p; returns the end.
char* Decimal(char* p, unsigned long n) {
    char digits[24];
    int k = 0;
    do {
        digits[k++] = char('0' + n % 10);
        n /= 10;
    } while (n != 0);
    while (k > 0) *p++ = digits[--k];
    return p;
}

// The process id of every line, asked of the kernel once: a system call per line shows in the
// sync threads' profiles. A forked child forgets it (pthread_atfork) and asks again.
std::atomic<pid_t> g_ProcessId{0};

void ForgetProcessId() { g_ProcessId.store(0, std::memory_order_relaxed); }

pid_t ProcessId() {
    pid_t pid = g_ProcessId.load(std::memory_order_relaxed);
    if (pid == 0) {
        pid = getpid();
        g_ProcessId.store(pid, std::memory_order_relaxed);
    }
    return pid;
}

char* TwoDigits(char* p, int n) {
    *p++ = char('0' + n / 10 % 10);
    *p++ = char('0' + n % 10);
    return p;
}

}  // namespace

int SystemLogPriority(int level) {
    switch (level) {
        case 1: return LOG_ERR;
        case 2: return LOG_WARNING;
        case 3: return LOG_INFO;
        default: return LOG_DEBUG;
    }
}

CSystemLogClient::CSystemLogClient(const std::string& ident, int facility, const std::string& socketPath,
                                   platform::IClock& clock)
    : m_Ident(ident), m_Facility(facility), m_SocketPath(socketPath), m_Clock(clock), m_Type(SOCK_DGRAM) {}

CSystemLogClient::~CSystemLogClient() { Disconnect(); }

bool CSystemLogClient::Connect() {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (m_SocketPath.size() >= sizeof address.sun_path) return false;
    memcpy(address.sun_path, m_SocketPath.c_str(), m_SocketPath.size() + 1);
    // A system log listening on a stream socket refuses a datagram socket with EPROTOTYPE.
    for (int attempt = 0; attempt < 2; ++attempt) {
        int fd = socket(AF_UNIX, m_Type | SOCK_CLOEXEC, 0);
        if (fd < 0) return false;
        if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
            m_Fd = fd;
            return true;
        }
        const int error = errno;
        close(fd);
        if (error != EPROTOTYPE) return false;
        m_Type = m_Type == SOCK_DGRAM ? SOCK_STREAM : SOCK_DGRAM;
    }
    return false;
}

void CSystemLogClient::Disconnect() {
    if (m_Fd >= 0) close(m_Fd);
    m_Fd = -1;
}

bool CSystemLogClient::SendOnce(const char* header, size_t headerSize, const char* text, size_t size) {
    // A stream carries no message boundaries: each message ends with a NUL.
    iovec buffers[3] = {{const_cast<char*>(header), headerSize}, {const_cast<char*>(text), size},
                        {const_cast<char*>(""), 1}};
    iovec* iov = buffers;
    int count = m_Type == SOCK_STREAM ? 3 : 2;
    while (count > 0) {
        msghdr message{};
        message.msg_iov = iov;
        message.msg_iovlen = size_t(count);
        ssize_t n = sendmsg(m_Fd, &message, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (m_Type == SOCK_DGRAM) return true;
        Skip(iov, count, size_t(n));
    }
    return true;
}

bool CSystemLogClient::Send(int priority, const struct tm& local, pid_t pid, const char* text, size_t size) {
    if (m_Fd < 0) {
        const double now = m_Clock.Now();
        if (m_Attempted && now - m_FailedAt < kRetryInterval) return false;
        if (!Connect()) {
            m_Attempted = true;
            m_FailedAt = now;
            return false;
        }
        m_Attempted = false;
    }
    static const char kMonths[12][4] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    // "<PRI>Mmm dd hh:mm:ss " (the day padded with a space), then "ident[pid]: ".
    char stamp[48];
    char* p = stamp;
    *p++ = '<';
    p = Decimal(p, unsigned(m_Facility | (priority & LOG_PRIMASK)));
    *p++ = '>';
    memcpy(p, kMonths[std::clamp(local.tm_mon, 0, 11)], 3);
    p += 3;
    *p++ = ' ';
    *p++ = local.tm_mday >= 10 ? char('0' + local.tm_mday / 10 % 10) : ' ';
    *p++ = char('0' + local.tm_mday % 10);
    *p++ = ' ';
    p = TwoDigits(p, local.tm_hour);
    *p++ = ':';
    p = TwoDigits(p, local.tm_min);
    *p++ = ':';
    p = TwoDigits(p, local.tm_sec);
    *p++ = ' ';
    m_Header.assign(stamp, size_t(p - stamp));
    m_Header += m_Ident;
    p = stamp;
    *p++ = '[';
    p = Decimal(p, unsigned(pid));
    *p++ = ']';
    *p++ = ':';
    *p++ = ' ';
    m_Header.append(stamp, size_t(p - stamp));

    if (SendOnce(m_Header.data(), m_Header.size(), text, size)) return true;
    // Too long for one datagram: the connection is sound, the line cannot go.
    if (errno == EMSGSIZE) return false;
    // The system log went away or was restarted: as syslog(3) does, one new connection and one
    // more try.
    Disconnect();
    if (!Connect()) {
        m_Attempted = true;
        m_FailedAt = m_Clock.Now();
        return false;
    }
    return SendOnce(m_Header.data(), m_Header.size(), text, size);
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
    : CLoggerLinux(ident, path, systemLog, SSystemLog{}) {}

CLoggerLinux::CLoggerLinux(const std::string& ident, const std::string& path, const SSystemLog& systemLog)
    : CLoggerLinux(ident, path, true, systemLog) {}

CLoggerLinux::CLoggerLinux(const std::string& ident, const std::string& path, bool systemLog,
                           const SSystemLog& target)
    : m_Path(path),
      m_Clock(target.clock ? *target.clock : platform::SystemClock()),
      m_Rotator(this),
      m_Previous(CLogger::m_Instance) {
    static const bool forgetOnFork = pthread_atfork(nullptr, nullptr, &ForgetProcessId) == 0;
    (void)forgetOnFork;
    if (systemLog) m_SystemLog = std::make_unique<CSystemLogClient>(ident, LOG_USER, target.socketPath, m_Clock);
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
    m_SystemLog.reset();
}

int CLoggerLinux::OpenLogFile(int flags) {
    int fd = open(m_Path.c_str(), flags | O_CLOEXEC, 0644);
    if (fd < 0 && m_SystemLog) {
        const std::string text = "Unable to open log file " + m_Path + ".";
        Stamp();
        m_SystemLog->Send(LOG_CRIT, m_Local, ProcessId(), text.data(), text.size());
    }
    return fd;
}

void CLoggerLinux::Stamp() {
    // One reading for date and time: two readings around midnight would date the line a day early.
    const double now = m_Clock.AbsoluteNow() + platform::kAbsoluteTimeIntervalSince1970;
    const double whole = std::floor(now);
    m_Millisecond = std::clamp(int((now - whole) * 1000), 0, 999);
    const time_t second = time_t(whole);
    if (second == m_Second) return;
    m_Second = second;
    struct tm local {};
    localtime_r(&second, &local);
    m_Local = local;
    snprintf(m_SecondText, sizeof m_SecondText, "%d.%02d.%02d %02d:%02d:%02d.", local.tm_year + 1900,
             local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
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
    Stamp();
    const pid_t pid = ProcessId();
    if (m_SystemLog) m_SystemLog->Send(SystemLogPriority(m_Level), m_Local, pid, message.data(), message.size());
    if (m_Fd >= 0) {
        // "%s[%d] %s\n": date and time, the process id, the message; one write, as before.
        char prefix[sizeof m_SecondText + 32];
        const size_t secondSize = strlen(m_SecondText);
        memcpy(prefix, m_SecondText, secondSize);
        char* p = prefix + secondSize;
        *p++ = char('0' + m_Millisecond / 100);
        p = TwoDigits(p, m_Millisecond % 100);
        *p++ = ' ';
        *p++ = '[';
        p = Decimal(p, unsigned(pid));
        *p++ = ']';
        *p++ = ' ';
        iovec buffers[3] = {{prefix, size_t(p - prefix)}, {message.data(), message.size()},
                            {const_cast<char*>("\n"), 1}};
        iovec* iov = buffers;
        int count = 3;
        while (count > 0) {
            ssize_t n = writev(m_Fd, iov, count);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            m_FileSize += n;
            Skip(iov, count, size_t(n));
        }
        // Checked as the file grows: a flood of lines must not outrun the periodic check. A
        // rename that failed is retried here only after another limit's worth of lines.
        const long long limit = m_Rotator.m_MaxSize;
        if (limit > 0 && m_FileSize > limit && m_FileSize > m_RetryRotationAt) RotateIfLarger(m_FileSize);
    }
    RecycleLine(std::move(message));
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
