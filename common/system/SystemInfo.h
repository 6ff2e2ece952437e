#pragma once
// Facts about the machine and the session (system version, architecture, locale, the user's
// Trash), small file helpers, and opening a file with the desktop's default application.
// Readers of /etc take the root folder they read from ("/" live, a fixture folder in tests).
#include <sys/types.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace velko {

// Linux has no machine-model number: always 0, as when the query fails.
int GetComputerModel();

// NAME and VERSION_ID of os-release (BUILD_ID for rolling releases that have no VERSION_ID),
// joined by one space; "<unknown>" when the file or the keys are missing.
std::string GetSystemVersion(const std::string& root = "/");
// The key/value pairs of an os-release text (quotes and backslash escapes removed).
std::map<std::string, std::string> ParseOsRelease(const std::string& text);

// "arm-m1" on ARM machines (machine name "arm..." or "aarch64"), else "x86-64". Logs the machine
// and system names at level 3.
std::string GetSystemArchitecture();
std::string SystemArchitectureForMachine(const std::string& machine, int translated);
// No binary translation exists for the agent on Linux: always 0.
int ProcessIsTranslated();
// Whether the distribution's version (os-release VERSION_ID, "major.minor.bugfix") is at least
// the given one; false when it cannot be read.
bool IsSystemVersion(int major, int minor, int bugfix, const std::string& root = "/");

// The locale of the session's messages (LC_ALL, LC_MESSAGES, LANG, first one set) without its
// encoding or modifier: "de_CH.UTF-8@euro" gives "de_CH". Empty for none, "C" and "POSIX".
std::string GetCurrentLocaleId();
std::string LocaleIdFromEnvironment(const char* lcAll, const char* lcMessages, const char* lang);

// $XDG_DATA_HOME/Trash (default ~/.local/share/Trash), not created; empty when HOME is unknown.
std::string GetUserTrashFolder();

// The whole file, or nothing when it cannot be opened or read.
std::optional<std::string> GetContentOfFile(const std::string& path);

// Remembers the folder two levels above the executable (the installation's root).
void SetExecutablePath(const std::string& path);
const std::string& BundleContentPath();
// The localized text of key; the installation carries no string tables, so this is value.
std::string GetLocalizedString(const std::string& key, const std::string& value);

// Stores value under key (replacing an earlier value); the proxy settings are collected this way.
void AddToStringMapApplyFunction(const std::string& key, const std::string& value,
                                 std::map<std::string, std::string>* map);

struct SDirectoryEntryInfo {
    std::string name;
    int64_t modificationTime = 0;  // seconds since 1970
    int64_t size = 0;
    bool isFolder = false;
};
// The visible entries of a folder (names starting with "." are hidden); empty on failure.
void GetDirectoryListing(const std::string& path, std::vector<SDirectoryEntryInfo>& entries);

enum ELaunchRole : int { kLaunchRoleViewer = 0, kLaunchRoleEditor = 1, kLaunchRoleAll = 2 };

// Opens the file with the desktop's default application: "xdg-open" found in PATH, run by argv
// in a session of its own. xdg-open knows no roles, so role only matters to callers.
// The child is reaped in the background, or by the caller when launched is given.
bool OpenFile(const std::string& path, ELaunchRole role, pid_t* launched = nullptr);

}  // namespace velko
