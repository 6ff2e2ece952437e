#pragma once
// Opening a file on the desktop for editing: the desktop's opener (xdg-open, by argv, never
// through a shell). The opener runs programs for programs and launchers, so a file that could
// run is refused before it is handed over: anything with an execute bit, ".desktop" launchers
// and scripts ("#!"), judged on the file the path resolves to.
#include <string>

namespace velko {

// Why a file may not be opened for editing; empty when it may.
std::string RefusalToOpenForEditing(const std::string& path);
// True when the opener took the file (it exited with 0). Blocks until the opener returns.
bool OpenFileForEditing(const std::string& path);

}  // namespace velko
