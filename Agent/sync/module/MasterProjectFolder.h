#pragma once
// The module's side of the master project folder and the projects in it: which candidate folder
// (the company's list) becomes the master project folder, the out-of-storage status of the
// account's projects, and where a file dropped at the top of the master project folder goes.
//
// Any thread: the functions touch only the folders and files they are given.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "Agent/sync/store/ProjectInfo.h"
#include "common/os/FileSystem.h"

namespace velko::sync {

// The drop folder's name inside the master project folder.
inline constexpr char DROP_FOLDER_NAME[] = "Personal Documents";
// A folder's custom icon file: it may stay at the top of the master project folder.
inline constexpr char FOLDER_ICON_FILE_NAME[] = "Icon\r";

// 0: no project over quota; 1: some over quota, none of them the user's; 2: one of the user's.
uint32_t OutOfStorageStatus(const std::vector<SProjectInfo>& projects, int64_t userId);

// Why a candidate (already expanded) must not be tried at all; empty when it may. The service
// chooses the candidates: one that is relative, climbs with "..", holds a control character or a
// hidden component, lies in one of the agent's own folders, or is no user place (neither in the
// home folder nor on a volume the user mounted, or in a system folder, common/os/UserPlaces.h)
// would have folders made and written where the user never meant them.
std::string LorvaneCandidateRefusal(const std::string& path, const std::vector<std::string>& ownFolders);

// Makes (when missing) and tests a candidate master project folder for the account `rcid`:
// true when it may be used. Every failure is logged; what this call made is removed again.
bool CreateLorvaneFolder(const std::string& path, const std::string& rcid);

// The first candidate that is safe and passes CreateLorvaneFolder, empty when none does;
// expand turns a raw entry into a path.
std::string ChooseLorvaneFolder(const std::vector<std::string>& candidates,
                                const std::function<std::string(const std::string&)>& expand,
                                const std::vector<std::string>& ownFolders, const std::string& rcid);

// "Personal Documents" of the master project folder when it exists and the account is not a
// limited-connection account; otherwise the Desktop.
std::string DropFolder(const std::string& masterProjectFolder, bool limitedConnection);

// Moves `path` into `dropFolder` under its own name or, when that is taken, under the engine's
// free-name rule ("a 1.txt", ...); never over an existing entry. The new path in `target`.
os::EStatusCode MoveToDropFolder(const std::string& path, const std::string& dropFolder, std::string& target);

}  // namespace velko::sync
