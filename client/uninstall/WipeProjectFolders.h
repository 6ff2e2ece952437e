#pragma once
// Deleting an account's synced folders when the product is removed. Only folders that prove to
// be this account's are deleted: a project folder whose own ".FileCache" folder holds the
// account's project-list marker ("project_list_<rcid>"), with its cache and trash, never the
// parent of a folder the list names, and never a folder that a wrong setting could make the
// user's home, one of its parents or a system folder (WipeRefusalReason, IsSystemPath).
// Deletion never follows a symbolic link (RemoveTree).
//
// Any thread; blocks while it deletes.
#include <string>
#include <utility>
#include <vector>

namespace velko::uninstall {

// Nothing to delete was found (the project list could not be read, or named no folder of ours).
inline constexpr int kWipeNothingFound = 2;

// Null when the folder may be deleted whole; otherwise why not (WipeRefusalReason's reasons,
// "system folder").
const char* FolderRemovalRefusal(const std::string& path);

// Whether folder/.FileCache is a real folder (no link) holding the account's marker file.
bool HoldsAccountMarker(const std::string& folder, const std::string& rcid);

// What a wipe did, for the log and the window.
struct SWipeReport {
    std::vector<std::string> removed;
    std::vector<std::pair<std::string, std::string>> refused;  // path, reason
};

// Deletes the account's project folders named in configFolder/project_list_<rcid> that hold the
// account's marker, then the master project folder (when not empty and allowed). 0 when done;
// kWipeNothingFound when the list cannot be read or names no folder of ours (nothing deleted,
// the master folder left to the caller); otherwise the errno of the last deletion that failed.
int WipeProjectFolders(const std::string& rcid, const std::string& configFolder, const std::string& masterFolder,
                       SWipeReport* report = nullptr);

// Deletes one folder whole when FolderRemovalRefusal allows it: 0, the errno of the failure, or
// EPERM with the refusal in *refusal.
int RemoveFolderChecked(const std::string& path, std::string* refusal = nullptr);

}  // namespace velko::uninstall
