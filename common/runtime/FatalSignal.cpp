#include "common/runtime/FatalSignal.h"

#include <dirent.h>
#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "common/runtime/StatePaths.h"

namespace velko {
namespace {

constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGTRAP};
constexpr size_t kProgramMax = 64;
constexpr size_t kFolderMax = 3072;
constexpr size_t kPathMax = kFolderMax + kProgramMax + 64;

// Plain arrays: filled at installation, only read by the handler.
char g_Program[kProgramMax];
char g_Folder[kFolderMax];

// A small fixed buffer that the handler formats into without the allocator or stdio.
struct SText {
    char data[kPathMax];
    size_t size = 0;
    void Add(const char* text) {
        while (*text && size + 1 < sizeof data) data[size++] = *text++;
        data[size] = '\0';
    }
    void AddChar(char c) {
        if (size + 1 < sizeof data) data[size++] = c;
        data[size] = '\0';
    }
    void AddNumber(unsigned long long value, int width = 0, int base = 10) {
        char digits[24];
        int n = 0;
        do {
            digits[n++] = "0123456789abcdef"[value % unsigned(base)];
            value /= unsigned(base);
        } while (value && n < int(sizeof digits));
        for (int i = n; i < width; ++i) AddChar('0');
        while (n) AddChar(digits[--n]);
    }
};

// Civil date of days since 1970-01-01 (H. Hinnant's algorithm): plain arithmetic, signal-safe.
void CivilFromDays(long long z, int& y, unsigned& m, unsigned& d) {
    z += 719468;
    const long long era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = unsigned(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    y = int(yoe + era * 400 + (m <= 2));
}

void AddDate(SText& text, long long unixTime) {
    long long days = unixTime / 86400, secs = unixTime % 86400;
    if (secs < 0) secs += 86400, --days;
    int y;
    unsigned m, d;
    CivilFromDays(days, y, m, d);
    text.AddNumber((unsigned long long)(y < 0 ? 0 : y), 4);
    text.AddChar('-');
    text.AddNumber(m, 2);
    text.AddChar('-');
    text.AddNumber(d, 2);
    text.AddChar('-');
    text.AddNumber((unsigned long long)(secs / 3600), 2);
    text.AddNumber((unsigned long long)(secs / 60 % 60), 2);
    text.AddNumber((unsigned long long)(secs % 60), 2);
}

const char* SignalName(int signal) {
    switch (signal) {
        case SIGSEGV: return "SIGSEGV";
        case SIGBUS: return "SIGBUS";
        case SIGILL: return "SIGILL";
        case SIGFPE: return "SIGFPE";
        case SIGABRT: return "SIGABRT";
        case SIGTRAP: return "SIGTRAP";
        case SIGKILL: return "SIGKILL";
        case SIGTERM: return "SIGTERM";
        default: return "signal";
    }
}

void WriteAll(int fd, const char* data, size_t size) {
    while (size) {
        const ssize_t n = write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        data += n;
        size -= size_t(n);
    }
}

// Opens a new crash file for program in folder: the dated name, or with "-<pid>" added when a
// crash of the same second already has that name. -1 when neither can be made.
int OpenCrashFile(const char* folder, const char* program, long long unixTime, pid_t pid, SText& path) {
    path.size = 0;
    path.Add(folder);
    path.AddChar('/');
    path.Add(program);
    path.AddChar('_');
    AddDate(path, unixTime);
    const size_t stem = path.size;
    path.Add(".crash");
    int fd = open(path.data, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0 && errno == EEXIST) {
        path.size = stem;
        path.AddChar('-');
        path.AddNumber((unsigned long long)pid);
        path.Add(".crash");
        fd = open(path.data, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    }
    return fd;
}

void WriteHeader(int fd, const char* program, pid_t pid, int signal, long long unixTime) {
    SText text;
    text.Add("Program: ");
    text.Add(program);
    text.Add("\nProcess: ");
    text.AddNumber((unsigned long long)pid);
    text.Add("\nDate (UTC): ");
    AddDate(text, unixTime);
    text.Add("\nSignal: ");
    text.AddNumber((unsigned long long)signal);
    text.Add(" (");
    text.Add(SignalName(signal));
    text.Add(")\n");
    WriteAll(fd, text.data, text.size);
}

void OnFatalSignal(int signal, siginfo_t* info, void*) {
    const int savedErrno = errno;
    const long long now = (long long)time(nullptr);
    SText path;
    const int fd = OpenCrashFile(g_Folder, g_Program, now, getpid(), path);
    if (fd >= 0) {
        WriteHeader(fd, g_Program, getpid(), signal, now);
        SText text;
        text.Add("Address: 0x");
        text.AddNumber((unsigned long long)(uintptr_t)(info ? info->si_addr : nullptr), 0, 16);
        text.Add("\nBacktrace:\n");
        WriteAll(fd, text.data, text.size);
        void* frames[128];
        const int count = backtrace(frames, 128);
        backtrace_symbols_fd(frames, count, fd);
        close(fd);
    }
    errno = savedErrno;
    // SA_RESETHAND made the default action current: raised again, the signal ends the process as
    // it would have without us once the handler returns (a fault also repeats on return).
    raise(signal);
}

bool MakeFolder(const std::string& folder) {
    if (folder.empty()) return false;
    for (size_t slash = folder.find('/', 1); ; slash = folder.find('/', slash + 1)) {
        const std::string part = folder.substr(0, slash);
        if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return false;
        if (slash == std::string::npos) break;
    }
    struct stat st {};
    return stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

std::string GetCrashReportsFolder() {
    const std::string logs = GetLogFolder();
    if (logs.empty()) return {};
    const std::string folder = logs + "/DiagnosticReports";
    return MakeFolder(folder) ? folder : std::string();
}

CResult<void> InstallFatalSignalHandler(const std::string& program, const std::string& folder) {
    if (folder.size() >= kFolderMax || folder.empty())
        return SError{"install crash handler", "crash folder path unusable: " + folder, ENAMETOOLONG};
    if (!MakeFolder(folder)) return PosixError("create crash folder " + folder, errno);
    std::memset(g_Program, 0, sizeof g_Program);
    std::memcpy(g_Program, program.data(), std::min(program.size(), kProgramMax - 1));
    std::memset(g_Folder, 0, sizeof g_Folder);
    std::memcpy(g_Folder, folder.data(), folder.size());

    // backtrace() loads libgcc on its first call, which allocates: done here, not in the handler.
    void* warmUp[4];
    (void)backtrace(warmUp, 4);

    // An alternative stack, so that a stack overflow still reaches the handler. Kept for the
    // process's life (leaked deliberately: a handler may run at any time until the end).
    static void* alternativeStack = nullptr;
    if (!alternativeStack) {
        const size_t size = 64 * 1024;
        alternativeStack = malloc(size);
        if (alternativeStack) {
            stack_t stack {};
            stack.ss_sp = alternativeStack;
            stack.ss_size = size;
            sigaltstack(&stack, nullptr);
        }
    }
    struct sigaction action {};
    action.sa_sigaction = OnFatalSignal;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESETHAND;
    sigemptyset(&action.sa_mask);
    for (int signal : kFatalSignals)
        if (sigaction(signal, &action, nullptr) != 0) return PosixError("install crash handler", errno);
    return Success();
}

std::string CrashFileName(const std::string& program, long unixTime) {
    SText text;
    text.Add(program.c_str());
    text.AddChar('_');
    AddDate(text, unixTime);
    text.Add(".crash");
    return text.data;
}

CResult<std::string> WriteChildCrashFile(const std::string& folder, const std::string& program, pid_t pid,
                                         int signal) {
    if (!MakeFolder(folder)) return PosixError("create crash folder " + folder, errno);
    const long long now = (long long)time(nullptr);
    SText path;
    const int fd = OpenCrashFile(folder.c_str(), program.substr(0, kProgramMax - 1).c_str(), now, pid, path);
    if (fd < 0) return PosixError("create crash file in " + folder, errno);
    WriteHeader(fd, program.c_str(), pid, signal, now);
    static const char kNote[] = "Ended by the signal above; no backtrace (the process could not write one).\n";
    WriteAll(fd, kNote, sizeof kNote - 1);
    close(fd);
    return std::string(path.data);
}

bool HasCrashFileFor(const std::string& folder, const std::string& program, pid_t pid) {
    const int dirFd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd < 0) return false;
    DIR* dir = fdopendir(dirFd);
    if (!dir) {
        close(dirFd);
        return false;
    }
    const std::string prefix = program.substr(0, kProgramMax - 1) + "_";
    const std::string suffix = ".crash";
    const std::string processLine = "\nProcess: " + std::to_string((long long)pid) + "\n";
    bool found = false;
    while (!found) {
        const dirent* entry = readdir(dir);
        if (!entry) break;
        const std::string name = entry->d_name;
        if (name.size() <= prefix.size() + suffix.size() || name.compare(0, prefix.size(), prefix) != 0 ||
            name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)
            continue;
        const int fd = openat(dirFd, name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
        if (fd < 0) continue;
        // The header is the file's first lines: the program name is at most 63 bytes.
        char head[256];
        const ssize_t n = pread(fd, head, sizeof head, 0);
        close(fd);
        if (n > 0) found = std::string(head, size_t(n)).find(processLine) != std::string::npos;
    }
    closedir(dir);
    return found;
}

}  // namespace velko
