#pragma once
// The configuration helpers the desktop programs add to the configuration store
// (common/config/ConfigStore.h, whose typed getters, SetLongProperty, StoreArrayToFile and
// password functions they use as they are): the active configuration folder's files, the account
// folder of an agent id and back, localised texts, and the running system's version.
//
// Any thread; nothing here blocks beyond reading a small file.
#include <cstdarg>
#include <optional>
#include <string>

namespace velko::client {

// The path of name in the active configuration folder; the folder itself for an empty name.
// Never cut short: a long path is returned whole.
std::string GetConfigurationNsPath(const std::string& name = std::string());

// The configuration folder of an account: the active folder for agent "1", its sub-folder
// "account_<id>" for others. Empty for an id that cannot name a folder (IsUsableAgentId).
std::string AccountFolderPath(const std::string& agentId);

// The agent id an account's folder (or a file in it) belongs to: the number of the nearest
// "account_<id>" component, "1" when the path has none. Nothing when that component's id is not
// usable, so that a strange path never addresses another agent.
std::optional<std::string> ExtractAgentID(const std::string& path);

// The folder the program's texts and images come from (the settings pane passes its own, the
// other programs theirs), set once at start; empty before.
void SetApplicationBundle(const std::string& resourceFolder);
const std::string& getBundle();

// The text of a localisation key; defaultText when the installation has no translation for it.
std::string LocalizedText(const std::string& key, const std::string& defaultText);

// printf-style formatting of a localised format. A translated format is used only when it holds
// the same conversions in the same order as defaultFormat (a translation cannot make the
// arguments be read as something else); otherwise defaultFormat is used.
std::string FormatLocalized(const std::string& key, const char* defaultFormat, ...)
    __attribute__((format(printf, 2, 3)));
std::string FormatLocalizedV(const std::string& key, const char* defaultFormat, va_list args);
// The conversions of a printf format, in order ("%d of %.1f%%" gives "df").
std::string FormatConversions(const std::string& format);

// Whether the running kernel's version is major.minor or later (Linux has no other system
// version every distribution shares). False when it cannot be read.
bool IsSystemVersionOrHigher(int major, int minor);
// The same test against a release text such as "6.1.0-18-amd64".
bool IsVersionOrHigher(const std::string& release, int major, int minor);

}  // namespace velko::client
