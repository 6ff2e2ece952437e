/*
 * Decides whether a file or an address may go to the desktop's opener, and hands it over if so. A
 * file path passes through RefusalToOpenForEditing, which gives its reason as text;
 * OpenFileForEditing spawns xdg-open when that text is empty and waits for it. Web and mail
 * addresses get a check of their spelling instead and then go to OpenFile. The openers run these
 * checks themselves, so a caller need not ask first. Nothing is kept between calls.
 */
#include "common/system/DesktopOpen.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include <gio/gio.h>

#include "common/base/Logger.h"
#include "common/system/SystemInfo.h"
#include "common/text/LogText.h"

extern char** environ;

namespace velko {

namespace {

// The length test comes first because the comparison starts at size minus n, which would lie
// before the text if it were shorter. "a.DESKTOP" has 9 characters and ".desktop" 8, so the
// comparison starts at offset 1.
bool EndsWithCaseBlind(const std::string& text, const char* suffix) {
    const size_t n = strlen(suffix);
    return text.size() >= n && strcasecmp(text.c_str() + text.size() - n, suffix) == 0;
}

// Types whose desktop handler runs the file although shared-mime-info does not derive them from
// an executable type: Java archives, Windows programs and installers, AppImages.
const char* const kRunnableTypes[] = {
    "application/x-java-archive",      "application/x-java",  "application/x-ms-dos-executable",
    "application/x-msdownload",        "application/x-msi",   "application/vnd.microsoft.portable-executable",
    "application/x-ms-shortcut",       "application/vnd.appimage",
};

// The content type of one guess when it can be executed, else empty. Plain text itself is
// opened in an editor; every type derived from it (scripts, desktop entries, web pages) or
// from an executable type is refused.
std::string ExecutableGuess(const char* name, const unsigned char* data, size_t size) {
    // GIO accepts a missing name or missing data, which is how the caller asks for a guess from
    // one of them alone. The returned string belongs to this function and has to be freed with
    // g_free.
    gchar* type = g_content_type_guess(name, data, size, nullptr);
    if (!type) return {};
    // GIO counts "text/plain" itself as possibly executable, so without the exception ordinary
    // notes would be refused too.
    bool executable = g_content_type_can_be_executable(type) && !g_content_type_equals(type, "text/plain");
    // The test is "is a", not equality, so a subtype of a listed type is refused as well.
    for (const char* runnable : kRunnableTypes) executable = executable || g_content_type_is_a(type, runnable);
    std::string result = executable ? std::string(type) : std::string();
    g_free(type);
    return result;
}

}  // namespace

std::string PageForLog(const std::string& url) {
    std::string out = url.substr(0, url.find_first_of("?#"));
    const size_t scheme = out.find("://");
    const size_t authority = scheme == std::string::npos ? 0 : scheme + 3;
    size_t authorityEnd = out.find('/', authority);
    if (authorityEnd == std::string::npos) authorityEnd = out.size();
    // Searching backwards from the end of the authority finds its last '@' and leaves one in the
    // path alone.
    const size_t at = out.rfind('@', authorityEnd);
    if (at != std::string::npos && at >= authority) out.erase(authority, at + 1 - authority);
    return out;
}

std::string ExecutableContentType(const std::string& name, const std::string& head) {
    const auto* data = reinterpret_cast<const unsigned char*>(head.data());
    // The opener may go by the name, by the content or by both: every reading is asked.
    for (std::string type : {ExecutableGuess(name.c_str(), nullptr, 0), ExecutableGuess(nullptr, data, head.size()),
                             ExecutableGuess(name.c_str(), data, head.size())}) {
        if (!type.empty()) return type;
    }
    return {};
}

std::string RefusalToOpenForEditing(const std::string& path) {
    char resolved[PATH_MAX];
    // Resolving links first makes the later checks judge the target: a link "notes.txt" to a
    // program is refused for the program's mode.
    if (!realpath(path.c_str(), resolved)) return "cannot be resolved";
    struct stat st {};
    if (stat(resolved, &st) != 0 || !S_ISREG(st.st_mode)) return "not a regular file";
    // One execute bit of the three is enough: 0644 passes here, 0654 does not.
    if (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) return "executable";
    if (EndsWithCaseBlind(path, ".desktop") || EndsWithCaseBlind(resolved, ".desktop")) return "a launcher";
    // O_NONBLOCK keeps the open from hanging should the path have become a FIFO, and O_NOCTTY
    // keeps a terminal from becoming the controlling one.
    const int fd = open(resolved, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return "unreadable";
    std::string head(4096, '\0');
    const ssize_t got = read(fd, head.data(), head.size());
    close(fd);
    // Cut to what was read, or the padding zeros of a short file would take part in the content
    // guess.
    head.resize(got > 0 ? size_t(got) : 0);
    if (head.size() >= 2 && head[0] == '#' && head[1] == '!') return "a script";
    // The link and its target can have different suffixes, and the type guess depends on the name,
    // so both are asked.
    for (const char* name : {path.c_str(), static_cast<const char*>(resolved)}) {
        const std::string type = ExecutableContentType(name, head);
        if (!type.empty()) return "of a type that can be executed (" + type + ")";
    }
    return {};
}

bool OpenFileForEditing(const std::string& path) {
    if (path.empty()) return false;
    const std::string refusal = RefusalToOpenForEditing(path);
    if (!refusal.empty()) {
        VLOG(2, "Not opening " << LogText(path) << ": " << refusal);
        return false;
    }
    char resolved[PATH_MAX];
    if (!realpath(path.c_str(), resolved)) return false;
    // The resolved path is absolute and starts with '/', so xdg-open cannot take it for an option.
    const char* argv[] = {"xdg-open", resolved, nullptr};
    pid_t pid = 0;
    // posix_spawnp returns the error number itself, hence the comparison with 0 and not with -1.
    if (posix_spawnp(&pid, "xdg-open", nullptr, nullptr, const_cast<char* const*>(argv), environ) != 0) {
        VLOG(1, "Cannot run xdg-open for " << LogText(path));
        return false;
    }
    int status = 0;
    // A signal may interrupt the wait before the child has ended; waiting again gets its real
    // status and reaps it.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool IsOpenableWebUrl(const std::string& url) {
    static constexpr char kScheme[] = "https://";
    constexpr size_t kSchemeLength = sizeof kScheme - 1;
    // The scheme is 8 characters without the terminator. Refusing a size of 8 or less guarantees
    // that url[8] below is a character of the address.
    if (url.size() <= kSchemeLength || strncasecmp(url.c_str(), kScheme, kSchemeLength) != 0) return false;
    // A host must follow: "https:///path" names none.
    const char first = url[kSchemeLength];
    if (first == '/' || first == '?' || first == '#' || first == '@' || first == ':') return false;
    // The byte must be unsigned: as a signed char, a UTF-8 byte such as 0xC3 would be negative and
    // count as a control character.
    for (unsigned char c : url)
        if (c <= 0x20 || c == 0x7f) return false;
    return true;
}

bool OpenWebUrl(const std::string& url) {
    if (!IsOpenableWebUrl(url)) {
        VLOG(2, "Not opening " << LogText(url) << ": not an https address");
        return false;
    }
    VLOG(3, "Opening " << LogText(PageForLog(url)));
    // OpenFile spawns xdg-open by argv (the URL one argument) and reaps it on a thread of its
    // own by its pid.
    return OpenFile(url, kLaunchRoleViewer);
}

bool IsOpenableMailUrl(const std::string& url) {
    static constexpr char kScheme[] = "mailto:";
    constexpr size_t kSchemeLength = sizeof kScheme - 1;
    // Something must follow the 7 characters of the scheme, but it need not be a recipient:
    // "mailto:?subject=x" passes.
    if (url.size() <= kSchemeLength || strncasecmp(url.c_str(), kScheme, kSchemeLength) != 0) return false;
    for (unsigned char c : url)
        if (c <= 0x20 || c == 0x7f) return false;
    return true;
}

bool OpenMailUrl(const std::string& url) {
    if (!IsOpenableMailUrl(url)) {
        VLOG(2, "Not opening a mail message: not a mailto: address");
        return false;
    }
    VLOG(3, "Opening a mail message");
    return OpenFile(url, kLaunchRoleViewer);
}

}  // namespace velko
