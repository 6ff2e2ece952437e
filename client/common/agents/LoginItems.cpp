/*
 * Installs, finds and deletes the autostart entry as plain file operations on one path, which is
 * worked out from the environment on each call, so nothing is remembered between calls. Installing
 * deletes the present entry, makes the folder, writes a temporary file beside the target and
 * renames it into place. Failures end in a log line and are not returned to the caller.
 */
#include "client/common/agents/LoginItems.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "client/common/agents/ProgramLog.h"

namespace velko::client {
namespace {

std::string Home() {
    const char* home = getenv("HOME");
    return home ? home : "";
}

// With HOME=/home/u, "~/x" gives "/home/u/x", as substr(1) keeps the slash. A lone "~" or
// "~name/x" comes back unchanged.
std::string LoginExpandTilde(const std::string& path) {
    return path.rfind("~/", 0) == 0 ? Home() + path.substr(1) : path;
}

// By lstat, so a dangling symbolic link counts as existing, and a path that cannot be examined
// counts as absent.
bool Exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// Makes the folder and any missing parent with mode 0700.
bool MakeFolders(const std::string& path) {
    if (path.empty() || Exists(path)) return true;
    size_t slash = path.rfind('/');
    if (slash != std::string::npos && slash > 0 && !MakeFolders(path.substr(0, slash))) return false;
    // EEXIST is success: another process may have made the folder since the check above.
    return mkdir(path.c_str(), 0700) == 0 || errno == EEXIST;
}

bool LoginWriteAll(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += size_t(n);
    }
    return true;
}

}  // namespace

std::string CLoginItems::AutostartFolder() {
    const char* config = getenv("XDG_CONFIG_HOME");
    // The variable counts only when it holds an absolute path; unset, empty or relative values
    // fall back to ~/.config.
    std::string base = (config && config[0] == '/') ? std::string(config) : Home() + "/.config";
    return base + "/autostart";
}

std::string CLoginItems::LoginItemPath() { return AutostartFolder() + "/" + kLoginItemFileName; }

std::string CLoginItems::LoginItemContent() {
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Name=Brimo Quillfen\n"
           "Comment=Starts the Brimo Quillfen status application at log-in\n"
           "Exec=brimo-quillfen loginItem\n"
           "Terminal=false\n"
           "NoDisplay=true\n"
           "X-GNOME-Autostart-enabled=true\n";
}

bool CLoginItems::IsInLoginItems() { return Exists(LoginItemPath()); }

bool CLoginItems::IsPathInLoginItems(const std::string& path) { return Exists(LoginExpandTilde(path)); }

void CLoginItems::AddToLoginItems() {
    if (IsInLoginItems()) RemoveFromLoginItems();
    const std::string folder = AutostartFolder();
    if (!MakeFolders(folder)) LogLine("ERROR: during create folder: " + folder + ": " + std::strerror(errno));
    const std::string path = LoginItemPath();
    const std::string temp = path + ".tmp";
    int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    // The chain stops at the first step that fails, so errno then belongs to that step. fchmod
    // sets the exact mode whatever the umask is, and fsync comes before the rename so that the
    // final name is not given to data still unwritten.
    bool ok = fd >= 0 && LoginWriteAll(fd, LoginItemContent()) && fchmod(fd, 0644) == 0 && fsync(fd) == 0;
    // Taken before close, which may change errno.
    int err = errno;
    if (fd >= 0) close(fd);
    if (ok && rename(temp.c_str(), path.c_str()) != 0) {
        ok = false;
        err = errno;
    }
    if (!ok) {
        unlink(temp.c_str());
        LogLine("ERROR: during copy: " + path + ": " + std::strerror(err));
    }
}

void CLoginItems::RemoveFromLoginItems() { RemoveLoginItem(LoginItemPath()); }

void CLoginItems::RemoveLoginItem(const std::string& path) {
    const std::string full = LoginExpandTilde(path);
    if (!Exists(full)) return;
    if (unlink(full.c_str()) != 0) LogLine("ERROR: during remove: " + full + ": " + std::strerror(errno));
}

bool CLoginItems::IsInLegacyLoginItems(const std::string&) { return false; }

void CLoginItems::RemoveFromLegacyLoginItem(const std::string&) {}

void CLoginItems::AddToLaunchDaemons() { LogLine("INFO: no system-wide service to install on this system"); }

void CLoginItems::RemoveFromLaunchDaemons() { LogLine("INFO: no system-wide service to remove on this system"); }

}  // namespace velko::client
