/*
 * Finds xdg-mime, asks it for the current handler of the link type and changes that only if it
 * differs, all on a thread that the registration object owns and joins.
 */
#include "client/statusapp/urlcommands/UrlScheme.h"

#include <unistd.h>

#include <cstdlib>

#include "client/common/SystemHelpers.h"
#include "client/common/agents/ProgramLog.h"

namespace velko::statusapp {

using client::LogLine;

namespace {

// The tool's output ends in a newline, which would make the comparison with the desktop entry's
// name fail.
std::string Trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
    return text;
}

}  // namespace

std::string FindXdgMime() {
    const char* path = getenv("PATH");
    std::string list = path && *path ? path : "/usr/local/bin:/usr/bin:/bin";
    size_t start = 0;
    // For "/a:/b" this tries /a, then /b; after the last entry start is size + 1, which ends the
    // loop.
    while (start <= list.size()) {
        size_t end = list.find(':', start);
        if (end == std::string::npos) end = list.size();
        const std::string folder = list.substr(start, end - start);
        // Empty and relative entries are skipped, so the current folder is not searched.
        if (!folder.empty() && folder[0] == '/') {
            const std::string candidate = folder + "/xdg-mime";
            if (access(candidate.c_str(), X_OK) == 0) return candidate;
        }
        start = end + 1;
    }
    return {};
}

std::string DefaultUrlSchemeHandler(const std::string& xdgMime) {
    if (xdgMime.empty()) return {};
    return Trimmed(client::runTaskWithArguments(xdgMime, {"query", "default", kUrlSchemeType}));
}

bool RegisterUrlScheme(const std::string& xdgMime, const std::string& desktopEntry) {
    if (xdgMime.empty()) {
        LogLine("INFO: no xdg-mime: zmr: links are not registered");
        return false;
    }
    if (DefaultUrlSchemeHandler(xdgMime) == desktopEntry) return true;
    (void)client::runTaskWithArguments(xdgMime, {"default", desktopEntry, kUrlSchemeType});
    // Asks again instead of relying on the command's own result.
    const bool registered = DefaultUrlSchemeHandler(xdgMime) == desktopEntry;
    LogLine(registered ? "INFO: registered as the handler of zmr: links"
                       : "WARNING: could not register as the handler of zmr: links");
    return registered;
}

CUrlSchemeRegistration::CUrlSchemeRegistration(std::string xdgMime)
    : m_Thread([xdgMime = std::move(xdgMime)] { (void)RegisterUrlScheme(xdgMime.empty() ? FindXdgMime() : xdgMime); }) {}

CUrlSchemeRegistration::~CUrlSchemeRegistration() {
    // Destroying a joinable std::thread would terminate the program.
    if (m_Thread.joinable()) m_Thread.join();
}

}  // namespace velko::statusapp
