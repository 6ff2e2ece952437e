#pragma once
// LibreOffice's user profile, edited so that a started LibreOffice listens for UNO connections on
// a named local pipe: the setting "ooSetupConnectionURL" of "/org.openoffice.Setup/Office" in the
// profile's "registrymodifications.xcu" becomes "pipe,name=<name>;urp;".
//
// The pipe's name holds a random per-user token kept in a 0600 file of the configuration folder:
// a name nobody else can guess (LibreOffice's pipe is a socket in /tmp that only its owner may
// write to). Never a TCP port: an accept string on a port would let any local process drive the
// user's office and run code as the user.
//
// Only that one item is touched; everything else of the file stays as it is. The file is never
// written through a link and is replaced whole (a temporary file beside it, then rename), so a
// LibreOffice reading it meanwhile sees the old or the new file. LibreOffice reads the profile
// when it starts: an edit made while it runs takes effect at its next start, and a LibreOffice
// that was running may write its own copy back when it ends (so the item is written again
// whenever the setting is applied).
//
// Any thread; each call reads and writes small files.
#include <optional>
#include <string>

namespace velko::statusapp {

inline constexpr char kOfficeTokenFileName[] = "office_bridge_token";
inline constexpr size_t kOfficeTokenLength = 32;  // hex digits

// "<config folder>/office_bridge_token": its token, made (0600, never through a link) when the
// file is missing, unreadable as a token, or readable by others. Nothing when it cannot be made.
std::optional<std::string> LoadOrMakeOfficeToken(const std::string& configFolder);

// The pipe name for a token, and the connection setting LibreOffice listens with.
std::string OfficePipeName(const std::string& token);
std::string OfficeConnectionSetting(const std::string& pipeName);

// "$XDG_CONFIG_HOME/libreoffice/4/user/registrymodifications.xcu" (~/.config without the variable).
std::string DefaultOfficeProfileFile();

// The profile text with the connection item set to setting (nullopt: removed). Nothing when the
// text is not a LibreOffice registry file. An empty text counts as an empty registry file.
std::optional<std::string> EditOfficeConnectionItem(const std::string& xcuText, const std::optional<std::string>& setting);
// The connection setting the profile text holds, if any.
std::optional<std::string> OfficeConnectionItem(const std::string& xcuText);

enum class EProfileEdit { Unchanged, Written, Failed };
// Applies EditOfficeConnectionItem to the file at path (made with its folders, 0700, when it is
// missing and a setting is to be set). A link, a non-regular file, a file over 16 MiB or a text
// that is no registry file is left alone (Failed).
EProfileEdit ApplyOfficeConnectionItem(const std::string& path, const std::optional<std::string>& setting);
// Removes the connection item only when it is one of ours (a pipe named by OfficePipeName): a
// connection the user set up is theirs.
EProfileEdit RemoveOwnOfficeConnectionItem(const std::string& path);

}  // namespace velko::statusapp
