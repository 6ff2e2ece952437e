#pragma once
// The names of the hidden folders every master project folder holds, and the sync engine's names
// for the owner detection (common/contract/ProjectFolderOwner.h).
#include <string>

// IMPORT_FOLDER_NAME: the import folder, named where the import database lives.
#include "Agent/sync/import/ProjectImport.h"
#include "common/contract/ProjectFolderOwner.h"
#include "common/contract/ProjectListFile.h"

namespace velko::sync {

// The owner detection lives in the contract library (the desktop programs ask too).
using contract::PROJECT_FOLDER_NOT_EMPTY;
using contract::PROJECT_FOLDER_NO_ID;
using contract::PROJECT_FOLDER_RECURSION;
inline constexpr const auto& FILE_CACHE_FOLDER_NAME = contract::kFileCacheFolderName;
inline constexpr char TRASH_FOLDER_NAME[] = ".Trash";

// The marker's name for an account; the project list file of the folder has this name too.
inline constexpr const auto& PROJECT_LIST_FILE_PREFIX = contract::kProjectListFilePrefix;

using contract::DetectOwner;
using contract::DetectProjectFolderOwner;
using contract::IsProjectListMarker;

}  // namespace velko::sync
