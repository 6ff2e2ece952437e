/*
 * Sends a descriptor, normally standard error, to a log file and keeps that file from growing
 * without limit. Plain lines and the library logger's stamped lines go to the descriptor and not
 * to a path, so both follow it when rotation moves it to a new file. The rotator runs from an
 * event loop timer and must not touch a loop that is already gone.
 */
#include "client/common/agents/ProgramLog.h"

#include "client/common/Formatting.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace velko::client {
namespace {

std::string LogExpandTilde(const std::string& path) {
    if (path.rfind("~/", 0) != 0) return path;
    const char* home = getenv("HOME");
    return std::string(home ? home : "") + path.substr(1);
}

// Repeats after a partial write or an interrupted call. Other failures drop the rest of the text
// silently, as there is nowhere left to report them.
void LogWriteAll(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        done += size_t(n);
    }
}

}  // namespace

void LogLine(const std::string& line) { LogWriteAll(STDERR_FILENO, line + "\n"); }

CProgramLogger::CProgramLogger(int traceLevel, int targetFd, int terminalFd)
    : m_Target(targetFd), m_Terminal(terminalFd), m_Previous(CLogger::m_Instance) {
    m_TraceLevel = traceLevel;
    CLogger::m_Instance = this;
}

CProgramLogger::~CProgramLogger() {
    if (CLogger::m_Instance == this) CLogger::m_Instance = m_Previous;
    if (m_Terminal >= 0) close(m_Terminal);
}

// Takes the lock that WriteEpilog releases, so the shared stream belongs to one thread until its
// line is out. The mutex is not recursive: code that runs between the two must not log through
// this logger.
void CProgramLogger::WriteProlog(int level) {
    m_Mutex.lock();
    m_Level = level;
    Reset();
    m_Stream << CurrentDate << CurrentTime;
}

void CProgramLogger::WriteEpilog() {
    std::string line = TakeLine();
    line += '\n';
    LogWriteAll(m_Target, line);
    // A terminal that went away (the script that started us ended) is let go of for good.
    if (m_Terminal >= 0 && write(m_Terminal, line.data(), line.size()) < 0) {
        close(m_Terminal);
        m_Terminal = -1;
    }
    RecycleLine(std::move(line));
    m_Mutex.unlock();
}

CLoggerToFile::CLoggerToFile(int targetFd) : m_TargetFd(targetFd) {}

CLoggerToFile::~CLoggerToFile() {
    // The life token tells whether the loop still exists; m_Loop may be used only while it has not
    // expired.
    if (m_Timer && !m_LoopLife.expired()) m_Loop->RemoveTimer(m_Timer);
}

// Allocated once and never deleted, so it stays usable while other static objects are destroyed at
// exit.
CLoggerToFile& CLoggerToFile::Default() {
    static CLoggerToFile* instance = new CLoggerToFile;
    return *instance;
}

CResult<void> CLoggerToFile::RedirectToFile(const std::string& path) {
    m_Path = LogExpandTilde(path);
    int fd = open(m_Path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return PosixError("open log " + m_Path, errno);
    // Saved as a number because the close below may change errno.
    int rc = dup2(fd, m_TargetFd) < 0 ? errno : 0;
    close(fd);
    if (rc != 0) return PosixError("redirect to log " + m_Path, rc);
    return Success();
}

void CLoggerToFile::StartRotator(platform::CEventLoop& loop) {
    if (m_Timer && !m_LoopLife.expired()) m_Loop->RemoveTimer(m_Timer);
    m_Loop = &loop;
    m_LoopLife = loop.LifeToken();
    CheckLogSize();
    m_Timer = loop.AddTimer(loop.Now() + kCheckInterval, kCheckInterval, [this] { CheckLogSize(); });
}

void CLoggerToFile::CheckLogSize() {
    if (m_Path.empty()) return;
    struct stat st;
    if (stat(m_Path.c_str(), &st) != 0) return;  // no log: size 0
    // A log of 5242879 bytes stays, one of 5242880 is rotated.
    if (st.st_size < kRotateSize) return;
    const std::string rotated = m_Path + ".1";
    unlink(rotated.c_str());
    // The descriptor follows the file, not its name, so until RedirectToFile succeeds lines still
    // go to the renamed log.
    if (rename(m_Path.c_str(), rotated.c_str()) != 0) {
        LogWriteAll(m_TargetFd, "ERROR: Log rotator error: " + std::string(std::strerror(errno)) + "\n");
        return;
    }
    CResult<void> reopened = RedirectToFile(m_Path);
    if (!reopened) {
        LogWriteAll(m_TargetFd, "ERROR: Log rotator error: " + reopened.Error().Text() + "\n");
        return;
    }
    LogWriteAll(m_TargetFd, "INFO: Log rotated after log size: " + FileSizeString(int64_t(st.st_size)) + "\n");
}

}  // namespace velko::client
