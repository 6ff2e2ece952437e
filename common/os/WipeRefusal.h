#pragma once
// Which folders a removal of a whole folder tree must refuse, whoever asks for it (the agent's
// remote wipe, the settings program's account removal): a wrong setting must never cost a user
// their home. A folder may go only when its path is absolute, has no ".." component, and is
// neither "/" nor the home folder nor any folder that contains the home folder (checked on the
// path as written and again with the parent's symbolic links resolved), and no symbolic link
// stands on the way to it. RemoveTree refuses a link on the way by itself too (ELOOP), so a link
// put in place after the check changes nothing.
//
// Any thread; reads the file system and the password database only.
#include <string>
#include <vector>

namespace velko {

// Null when path may be removed; otherwise why not ("not absolute", "parent reference", "root
// folder", "home folder", "contains the home folder", "passes through a link", "empty path",
// "not a path"). The home folder is both $HOME and the user's entry in the password database.
const char* WipeRefusalReason(const std::string& path);

// The home folder as written: $HOME (when absolute), then the password database's entry.
std::vector<std::string> HomeFolderSpellings();
// Image-based systems reach the home folder through a link (/home -> /var/home). Folders to
// remove are spelled below HOME, so that link would refuse them all: a path below a spelling of
// the home folder is answered below the resolved home instead, and links count from there on.
// Any other path is answered as it is.
std::string BelowResolvedHome(const std::string& path);
// realpath of path; empty when it cannot be resolved.
std::string ResolvedPath(const std::string& path);

}  // namespace velko
