#pragma once
// Claiming a project folder that another installation's agent owned, and reading whose it is:
// the markers are the "project_list_<owner id>" files in the folder's ".FileCache" folder (see
// ProjectListFile.h). The sync-errors window asks both when the user points a project or the
// master project folder at an existing folder.
//
// Any thread; each call touches only the folder it is given. The cache folder is opened without
// following a link, and only regular marker files are ever removed, so a ".FileCache" or a marker
// that is a link never leads a removal elsewhere.
#include <set>
#include <string>

#include "common/os/FileSystem.h"

namespace velko::contract {

// What LoadProjectFolderInfo found.
enum EProjectFolderInfoStatus : int {
    kFolderInfoUnreadable = 0,   // the cache folder could not be listed
    kFolderInfoSeveralOwners = 1,
    kFolderInfoNoOwner = 2,
    kFolderInfoOwned = 3,        // exactly one marker, read
};

struct SProjectFolderInfo {
    int status = kFolderInfoUnreadable;
    // The owner id (the marker's name after "project_list_"); set for kFolderInfoOwned only.
    std::string owner;
    // For kFolderInfoOwned: the non-empty project ids of the owner's project list file.
    std::set<std::string> projectIds;
};

// Removes every regular "project_list_*" file of folder/.FileCache (failures ignored) so that
// this computer's agent can take the folder over; creates the cache folder when it is missing.
// kSuccess when the markers are gone or the cache folder was made or already was a folder;
// kInvalidPath when ".FileCache" is a link or no folder; otherwise the listing's or the
// creation's failure.
os::EStatusCode TakeProjectFolderOwnership(const std::string& folder);

// Whose the folder is, read from its markers; the project list file is read with the given
// master project folder (it decides the roots of old-format files).
SProjectFolderInfo LoadProjectFolderInfo(const std::string& folder, const std::string& masterFolder);

}  // namespace velko::contract
