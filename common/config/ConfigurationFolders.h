#pragma once
// Where this Linux build keeps and finds things the settings refer to: the XDG base folders,
// the user's standard folders (xdg-user-dirs), the names of the computer and the user, and
// paths the service sends as "<volume name>:/<rest>".
#include <map>
#include <string>

namespace velko::config {

// $XDG_<KIND>_HOME when it is set to an absolute path, else $HOME + the default
// (".config", ".local/share", ".local/state", ".cache"); empty when neither is known.
std::string XdgConfigHome();
std::string XdgDataHome();
std::string XdgStateHome();
std::string XdgCacheHome();

// The product's own folder name inside the XDG folders.
inline constexpr const char* kProductFolderName = "com.brimo.zmr";

// The user's standard folders keyed "folder_pictures", "folder_documents", "folder_desktop",
// "folder_movies", "folder_music": from $XDG_CONFIG_HOME/user-dirs.dirs when it names them,
// else ~/Pictures, ~/Documents, ~/Desktop, ~/Videos, ~/Music.
std::map<std::string, std::string> DefaultUserFolders();
// The folders named in a user-dirs.dirs text ("XDG_MUSIC_DIR" -> path, "$HOME" expanded).
std::map<std::string, std::string> ParseUserDirs(const std::string& text, const std::string& home);

// The host name (empty when the system gives none) and the login user's short name (from the
// password database, empty when unknown).
std::string ComputerName();
std::string LoginUserName();

// "<volume>:/rest" becomes the rest below that volume's mount point; empty paths, paths that
// start with "/" and paths without ":/" are returned unchanged. An unknown volume gives an
// empty mount point, so the result is "/rest".
std::string ExtractVolumePath(const std::string& path);

}  // namespace velko::config
