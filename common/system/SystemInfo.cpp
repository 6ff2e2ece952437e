/*
 * Answers questions about the machine and the session, and offers small helpers for files and for
 * launching the desktop opener. The version queries share one path: an os-release file below the
 * given root is read, parsed into a map and reduced to one version text, which GetSystemVersion
 * prints and IsSystemVersion compares. Failures come back as an empty value, a fallback text or
 * false. The one state kept between calls is the installation folder, so SetExecutablePath has to
 * run before BundleContentPath is of use. OpenFile starts a child process that somebody must reap:
 * a detached thread, or the caller who asked for the process id.
 */
#include "common/system/SystemInfo.h"

#include "common/os/Trash.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <thread>

#include "common/base/Logger.h"
#include "common/system/DesktopOpen.h"
#include "common/system/Mounts.h"

extern char** environ;

namespace velko {

int GetComputerModel() { return 0; }

// Works line by line: blank lines, comments and lines without "=" are skipped, and a repeated key
// keeps its last value.
std::map<std::string, std::string> ParseOsRelease(const std::string& text) {
    std::map<std::string, std::string> values;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        size_t start = line.find_first_not_of(" \t");
        if (start == std::string::npos || line[start] == '#') continue;
        size_t eq = line.find('=', start);
        if (eq == std::string::npos) continue;
        std::string key = line.substr(start, eq - start);
        // Trailing blanks are cut before the quotes are interpreted, so blanks inside quotes
        // survive. The carriage return has to go too, because getline removes only the newline of
        // a CRLF line end.
        std::string raw = line.substr(eq + 1);
        while (!raw.empty() && (raw.back() == ' ' || raw.back() == '\t' || raw.back() == '\r')) raw.pop_back();
        std::string value;
        // Holds the quote character that is open, or 0 outside quotes. Only the same character
        // closes it, so an apostrophe inside double quotes is ordinary text.
        char quote = 0;
        for (size_t i = 0; i < raw.size(); ++i) {
            char c = raw[i];
            if (quote == 0 && (c == '"' || c == '\'')) {
                quote = c;
            } else if (quote != 0 && c == quote) {
                quote = 0;
            } else if (c == '\\' && quote != '\'' && i + 1 < raw.size()) {
                // Takes the character after the backslash literally, so \" adds a quote without
                // closing the value. Inside single quotes, or as the last character, a backslash
                // is kept as text.
                value += raw[++i];
            } else {
                value += c;
            }
        }
        values[key] = value;
    }
    return values;
}

namespace {

// The second path is tried only when the first cannot be read. A readable /etc/os-release that
// lacks a key is not completed from the fallback file.
std::map<std::string, std::string> ReadOsRelease(const std::string& root) {
    std::string text;
    // os-release(5): /etc/os-release takes precedence, /usr/lib/os-release is the fallback.
    if (!system::ReadSmallFile(system::RootedPath(root, "/etc/os-release"), text, 64 * 1024) &&
        !system::ReadSmallFile(system::RootedPath(root, "/usr/lib/os-release"), text, 64 * 1024))
        return {};
    return ParseOsRelease(text);
}

// An empty VERSION_ID counts as missing and lets BUILD_ID step in; an empty result tells both
// callers that there is no version.
std::string VersionOf(const std::map<std::string, std::string>& release) {
    auto v = release.find("VERSION_ID");
    if (v != release.end() && !v->second.empty()) return v->second;
    auto b = release.find("BUILD_ID");
    if (b != release.end() && !b->second.empty()) return b->second;
    return {};
}

}  // namespace

std::string GetSystemVersion(const std::string& root) {
    auto release = ReadOsRelease(root);
    auto name = release.find("NAME");
    std::string version = VersionOf(release);
    if (name == release.end() || name->second.empty() || version.empty()) return "<unknown>";
    return name->second + " " + version;
}

std::string SystemArchitectureForMachine(const std::string& machine, int translated) {
    // rfind with position 0 can match only at the start, which makes it a prefix test: "armv7l"
    // matches, a name with "arm" further in does not. A translated process counts as ARM whatever
    // the machine name says.
    if (translated == 1 || machine.rfind("arm", 0) == 0 || machine.rfind("aarch64", 0) == 0) return "arm-m1";
    return "x86-64";
}

std::string GetSystemArchitecture() {
    struct utsname names{};
    std::string machine, sysname;
    // When uname fails the machine name stays empty, and the answer falls through to "x86-64".
    if (uname(&names) == 0) {
        machine = names.machine;
        sysname = names.sysname;
    }
    VLOG(3, "machine name: " << machine << " sysname: " << sysname);
    int translated = ProcessIsTranslated();
    VLOG(3, "Is translated: " << (translated == 0 ? "NO" : translated == 1 ? "YES" : "Unknown"));
    return SystemArchitectureForMachine(machine, translated);
}

int ProcessIsTranslated() { return 0; }

bool IsSystemVersion(int major, int minor, int bugfix, const std::string& root) {
    std::string version = VersionOf(ReadOsRelease(root));
    // Rejects versions such as "rolling", which have no number to compare; without this they would
    // count as 0.0.0.
    if (version.empty() || !isdigit(static_cast<unsigned char>(version[0]))) return false;
    // Parts the version does not give stay 0. "22.04" becomes {22, 4, 0}, since the stream reads
    // "04" as decimal 4, and "12" stops after its first part.
    int parts[3] = {0, 0, 0};
    std::istringstream in(version);
    for (int i = 0; i < 3; ++i) {
        if (!(in >> parts[i])) break;
        if (in.peek() != '.') break;
        in.get();
    }
    int wanted[3] = {major, minor, bugfix};
    // The first part that differs decides. For {22, 4, 0}, asking for 21.10.9 is settled by 22 >
    // 21, while 22.4.1 fails at 0 > 1; full equality counts as reached.
    for (int i = 0; i < 3; ++i)
        if (parts[i] != wanted[i]) return parts[i] > wanted[i];
    return true;
}

std::string LocaleIdFromEnvironment(const char* lcAll, const char* lcMessages, const char* lang) {
    const char* chosen = nullptr;
    // An empty variable is treated like an unset one, so the search moves on to the next.
    for (const char* v : {lcAll, lcMessages, lang}) {
        if (v && *v) {
            chosen = v;
            break;
        }
    }
    if (!chosen) return {};
    std::string id = chosen;
    size_t cut = id.find_first_of(".@");
    if (cut != std::string::npos) id.resize(cut);
    // Compared after the cut, so "C.UTF-8" is caught as well. The first variable set is final:
    // LC_ALL=POSIX gives an empty result even if LANG names a locale.
    if (id == "C" || id == "POSIX") return {};
    return id;
}

std::string GetCurrentLocaleId() {
    return LocaleIdFromEnvironment(getenv("LC_ALL"), getenv("LC_MESSAGES"), getenv("LANG"));
}

std::string GetUserTrashFolder() {
    std::string folder = os::GetHomeTrashFolder();
    if (folder.empty()) VLOG(1, "Cannot find user's trash folder, error " << ENOENT);
    return folder;
}

std::optional<std::string> GetContentOfFile(const std::string& path) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string data;
    char block[512];
    for (;;) {
        ssize_t n = read(fd, block, sizeof block);
        // A signal can interrupt read before any data arrives; that is no failure, so the read is
        // repeated.
        if (n < 0 && errno == EINTR) continue;
        // A real error discards what was read so far, so the caller gets the whole content or
        // nothing. An empty file is different: it yields an empty string.
        if (n < 0) {
            close(fd);
            return std::nullopt;
        }
        if (n == 0) break;
        data.append(block, static_cast<size_t>(n));
    }
    close(fd);
    return data;
}

namespace {
// Set once by main; made on first use and never destroyed.
std::string& BundleContentPathStore() {
    static std::string* path = new std::string;
    return *path;
}
}  // namespace

void SetExecutablePath(const std::string& path) {
    // Cuts the last two path components: "/opt/velko/lib/plugins/zmrAgent" leaves
    // "/opt/velko/lib". A path with fewer than two slashes stores an empty string. The test for 0
    // keeps last - 1 from wrapping around.
    size_t last = path.rfind('/');
    size_t second = (last == std::string::npos || last == 0) ? std::string::npos : path.rfind('/', last - 1);
    BundleContentPathStore() = second == std::string::npos ? std::string() : path.substr(0, second);
}

const std::string& BundleContentPath() { return BundleContentPathStore(); }

std::string GetLocalizedString(const std::string&, const std::string& value) { return value; }

void AddToStringMapApplyFunction(const std::string& key, const std::string& value,
                                 std::map<std::string, std::string>* map) {
    if (map) (*map)[key] = value;
}

void GetDirectoryListing(const std::string& path, std::vector<SDirectoryEntryInfo>& entries) {
    // Cleared before the folder is opened, so a failure leaves no entries of an earlier listing
    // behind.
    entries.clear();
    DIR* dir = opendir(path.c_str());
    if (!dir) return;
    int fd = dirfd(dir);
    while (dirent* e = readdir(dir)) {
        if (e->d_name[0] == '.') continue;
        // Resolved relative to the open folder, so no full path has to be built. Links are not
        // followed: a link to a folder is listed with isFolder false and size 0. An entry that
        // vanished since readdir is skipped.
        struct stat st{};
        if (fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        SDirectoryEntryInfo info;
        info.name = e->d_name;
        info.modificationTime = st.st_mtim.tv_sec;
        info.size = S_ISREG(st.st_mode) ? st.st_size : 0;
        info.isFolder = S_ISDIR(st.st_mode);
        entries.push_back(std::move(info));
    }
    closedir(dir);
}

// Returns true once the process has started, which says nothing about whether the opener succeeds.
// With launched set, the caller must wait for the child, or it remains a zombie.
bool OpenFile(const std::string& path, ELaunchRole, pid_t* launched) {
    if (path.empty()) {
        VLOG(1, "Path empty for OpenFile()");
        return false;
    }
    // xdg-open takes any argument starting with "-" for an option.
    std::string target = path[0] == '-' ? "./" + path : path;
    std::string program = "xdg-open";
    // The strings become separate arguments and no shell sees them, so blanks and "$(...)" in a
    // path stay literal. Both strings must outlive the spawn call, as argv only points into them.
    char* argv[] = {program.data(), target.data(), nullptr};

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // The opener prints the whole address when it fails, and a program's standard error is its
    // log: a page's login ticket would land there.
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
    // The agent's sockets and databases are none of the application's business.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
#endif
    // Blocked and ignored signals are inherited across exec. The empty mask and the default
    // actions keep the agent's own signal setup from leaking into the opener.
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    for (int s : {SIGPIPE, SIGHUP, SIGINT, SIGTERM, SIGCHLD, SIGUSR1, SIGUSR2}) sigaddset(&defaults, s);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
#ifdef POSIX_SPAWN_SETSID
    flags |= POSIX_SPAWN_SETSID;  // the application outlives the agent's session and signals
#endif
    posix_spawnattr_setflags(&attributes, flags);

    pid_t pid = -1;
    // posix_spawnp returns the error number itself instead of setting errno. The attributes and
    // actions are no longer needed after the call and are released on both outcomes.
    int rc = posix_spawnp(&pid, program.c_str(), &actions, &attributes, argv, environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        VLOG(1, "Cannot launch file " << PageForLog(path) << ": error " << rc);
        return false;
    }
    if (launched) {
        *launched = pid;
    } else {
        // xdg-open may wait for the application it starts: reap it without holding the caller.
        std::thread([pid] {
            SetCurrentThreadName("zmr-reaper");
            int status = 0;
            while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
        }).detach();
    }
    return true;
}

}  // namespace velko
