#pragma once
// The account helpers that work on files rather than on one account's settings: the deployment
// team key, the diagnostic archive "allFiles.zip" the user sends to support, and the emptying of
// an account's configuration folder when its agent is reinitialised (or the service reports the
// computer deleted).
//
// Any thread; each call blocks while it reads or deletes. Nothing is shared between calls.
#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/archive/FlatZip.h"

namespace velko::client {

// --- Team key

// Where an administrator deploys the team key that enrols this computer in a team.
inline constexpr const char* kTeamKeyPath = "/etc/com.brimo.zmr/teamkey";

struct STeamKeyRule {
    // Whose file is trusted: root's. A file anyone else owns, or one the group or others may
    // write, could enrol the computer in the team of whoever wrote it. Tests pass their own uid.
    uid_t owner = 0;
};

// The key with every "\n" removed. Nothing, with the log line "INFO: Team key not found at ..."
// and the reason, when the file cannot be read, is not a regular file (a link is not followed),
// or breaks the rule.
std::optional<std::string> TeamKey(const std::string& path = kTeamKeyPath, const STeamKeyRule& rule = {});

// --- Diagnostic archive

// The user's desktop folder: what "xdg-user-dir DESKTOP" answers when that is an existing folder,
// else ~/Desktop when it exists, else the home folder. desktopQuery (tests) stands in for the
// program's output.
std::string DesktopFolder(const std::function<std::string()>& desktopQuery = {});

struct SAllFilesZipResult {
    std::string path;         // the archive
    SFlatZipResult archive;   // what was written
};

// Writes "allFiles.zip": the active configuration folder's regular files, this product's logs
// with their ".1" rotations, and the desktop programs' crash report files. To archivePath, or
// for nothing to "allFiles.zip" in DesktopFolder(). Logs "INFO: generating allfiles.zip: " with
// the member list and "INFO: allfiles.zip generated: " with the outcome.
SAllFilesZipResult CreateAllFilesZip(const std::optional<std::string>& archivePath = std::nullopt);

// --- Emptying an account's folder

struct SAccountCleanup {
    std::vector<std::string> removed;   // entry names removed
    std::vector<std::string> kept;      // entry names left on purpose
    int error = 0;                      // errno of the first failure (the rest is still tried)
};

enum class ECleanup {
    kKeepSettings,  // reinitialising the agent: it starts afresh with the same settings
    kAll,           // the service deleted this computer: the settings go too
};

// Removes the account's own files from its configuration folder: every entry directly inside
// accountFolder except
//  - with kKeepSettings, settings files (names ending ".plist"),
//  - the other accounts' folders ("account_*") and the local edit sessions' folder "Local",
//    which the first account's folder holds too,
//  - symbolic links (the "Primary Volume" link; nothing is ever removed through a link).
// A folder among the rest goes with everything below it, links inside removed as links. The
// folder itself is opened without following a link; a link there refuses all (ELOOP).
SAccountCleanup RemoveAccountOwnFiles(const std::string& accountFolder, ECleanup what);

}  // namespace velko::client
