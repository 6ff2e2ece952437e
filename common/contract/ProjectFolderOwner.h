#pragma once
// Who owns a folder that is about to become (or is verified as) a master project folder, read
// from the disk alone. Every agent keeps a marker in the folder's hidden ".FileCache" folder: its
// project list file, "project_list_" followed by the rcid of its account. The agent's sync engine
// and the desktop programs both ask.
//
// Any thread; the functions touch only the folders they are given. No exception leaves them: a
// folder that cannot be listed counts as holding no marker.
#include <string>

#include "common/contract/ProjectListFile.h"

namespace velko::contract {

// The folder has no marker but holds visible entries.
inline constexpr char PROJECT_FOLDER_NOT_EMPTY[] = "<not-empty>";
// The folder has a ".FileCache" folder without any project list file.
inline constexpr char PROJECT_FOLDER_NO_ID[] = "<no-ID>";
// The folder lies inside a master project folder that has an owner.
inline constexpr char PROJECT_FOLDER_RECURSION[] = "<recursion>";

// The owner of `folder` as seen by the agent of account `rcid`: an rcid (the caller's own when
// its marker is there), "<recursion>", "<no-ID>", "<not-empty>", or empty (no owner, nothing
// visible). The ancestors are examined from the folder's parent up to, not including, "/".
std::string DetectProjectFolderOwner(const std::string& rcid, const std::string& folder);

// The owner named by the markers in folder/.FileCache: empty when that folder cannot be listed
// (it is missing, or a symbolic link, which is never followed), "<no-ID>" without markers, the
// caller's rcid when its own marker is there (the other accounts' markers are then removed: one
// folder has one owner), else the rcid of the first marker in name order.
std::string DetectOwner(const std::string& rcid, const std::string& folder);

// Whether a directory entry name is an account's marker: "project_list_" and an rcid that is
// one plain name (not empty, "." or ".."), and not a temporary file (".tmp" at its end).
bool IsProjectListMarker(const std::string& name);

}  // namespace velko::contract
