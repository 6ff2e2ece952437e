#pragma once
// Whether this start of the tray application is the first one after an update: packages replace
// the programs while they may be stopped, so the tray compares its version with the one the
// previous start recorded ("last_started_version" in the programs' state folder) and records its
// own. What a new version puts around itself (the master folder's icon) is redone then.
//
// Any thread; file operations only.
#include <string>

namespace velko::statusapp {

inline constexpr char kLastStartedVersionFile[] = "last_started_version";

// True when stampFile names another version than `version`, or none (a first start); then
// `version` is written there (replacing the file whole). A stamp that cannot be written is logged
// and asked about again at the next start. An empty stampFile (no state folder) answers false.
bool TakeVersionChange(const std::string& stampFile, const std::string& version);

}  // namespace velko::statusapp
