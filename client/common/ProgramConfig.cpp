/*
 * Maps agent ids to configuration folders and back, looks up and formats localised texts, and
 * compares system versions. AccountFolderPath and ExtractAgentID rely on the same "account_"
 * prefix and the same id check, so they must change together. FormatLocalized only gathers its
 * arguments; FormatLocalizedV looks the format up, compares its conversions with the default and
 * then formats. The resource folder is one string shared by the process and has no lock, so it has
 * to be set before other threads read it.
 */
#include "client/common/ProgramConfig.h"

#include <sys/utsname.h>

#include <cstdio>
#include <vector>

#include "common/config/ConfigStore.h"
#include "common/system/SystemInfo.h"

namespace velko::client {

std::string GetConfigurationNsPath(const std::string& name) {
    return GetConfigurationPath(name.empty() ? nullptr : name.c_str());
}

std::string AccountFolderPath(const std::string& agentId) {
    if (!IsUsableAgentId(agentId)) return std::string();
    std::string base = GetConfigurationPath();
    // Agent "1" is the folder itself; GetConfigurationPath of a program names no account.
    if (agentId == "1") return base;
    return base + "/account_" + agentId;
}

std::optional<std::string> ExtractAgentID(const std::string& path) {
    static const std::string kMarker = "account_";
    // The nearest component wins: a home folder that happens to hold "account_" in its name
    // lies above the configuration folder and must not decide.
    size_t end = path.size();
    // Walks the components from the last to the first. For "/h/account_2/x" it passes over "x",
    // then finds "account_2" and answers "2". A trailing slash merely yields an empty component,
    // which does not match.
    while (end > 0) {
        size_t slash = path.rfind('/', end - 1);
        size_t begin = slash == std::string::npos ? 0 : slash + 1;
        std::string component = path.substr(begin, end - begin);
        if (component.compare(0, kMarker.size(), kMarker) == 0) {
            std::string id = component.substr(kMarker.size());
            if (IsUsableAgentId(id)) return id;
            return std::nullopt;
        }
        if (slash == std::string::npos) break;
        end = slash;
    }
    return std::string("1");
}

namespace {
std::string& BundleFolder() {
    // Built on first use, so it is ready even when called while other statics are being
    // initialised.
    static std::string folder;
    return folder;
}
}  // namespace

void SetApplicationBundle(const std::string& resourceFolder) { BundleFolder() = resourceFolder; }
const std::string& getBundle() { return BundleFolder(); }

std::string LocalizedText(const std::string& key, const std::string& defaultText) {
    return GetLocalizedString(key, defaultText);
}

std::string FormatConversions(const std::string& format) {
    std::string out;
    for (size_t i = 0; i < format.size(); ++i) {
        if (format[i] != '%') continue;
        ++i;
        if (i < format.size() && format[i] == '%') continue;
        // Flags, width, precision and length modifiers up to the conversion character.
        while (i < format.size() && std::string("-+ #0123456789.*hlLqjzt'").find(format[i]) != std::string::npos) {
            // A star reads an int argument of its own, so "%*d" must not compare equal to "%d".
            if (format[i] == '*') out += '*';
            ++i;
        }
        // A format that ends inside a conversion, such as "50%", adds nothing here.
        if (i < format.size()) out += format[i];
    }
    return out;
}

std::string FormatLocalizedV(const std::string& key, const char* defaultFormat, va_list args) {
    std::string format = LocalizedText(key, defaultFormat);
    // With the default "%s: %d" a translation "%d: %s" gives "ds" instead of "sd" and is passed
    // over.
    if (FormatConversions(format) != FormatConversions(defaultFormat)) format = defaultFormat;
    va_list copy;
    // Formatting uses up a va_list and two passes are needed: the copy serves for measuring, args
    // for writing.
    va_copy(copy, args);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    int needed = vsnprintf(nullptr, 0, format.c_str(), copy);
    va_end(copy);
    // Negative means a formatting error and zero an empty result; both give empty text.
    if (needed <= 0) return std::string();
    // One more byte for the terminating zero, which the returned string leaves out.
    std::vector<char> buffer(static_cast<size_t>(needed) + 1);
    vsnprintf(buffer.data(), buffer.size(), format.c_str(), args);
#pragma GCC diagnostic pop
    return std::string(buffer.data(), static_cast<size_t>(needed));
}

std::string FormatLocalized(const std::string& key, const char* defaultFormat, ...) {
    va_list args;
    va_start(args, defaultFormat);
    std::string text = FormatLocalizedV(key, defaultFormat, args);
    va_end(args);
    return text;
}

bool IsVersionOrHigher(const std::string& release, int major, int minor) {
    int systemMajor = 0, systemMinor = 0;
    // Both numbers are required, so "6" alone gives false. Whatever follows them is ignored:
    // "6.1.0-18-amd64" reads as 6 and 1.
    if (std::sscanf(release.c_str(), "%d.%d", &systemMajor, &systemMinor) != 2) return false;
    return systemMajor > major || (systemMajor == major && systemMinor >= minor);
}

bool IsSystemVersionOrHigher(int major, int minor) {
    struct utsname name {};
    if (uname(&name) != 0) return false;
    return IsVersionOrHigher(name.release, major, minor);
}

}  // namespace velko::client
