#pragma once
// Opening a file on the desktop for editing: the desktop's opener (xdg-open, by argv, never
// through a shell). The opener runs programs for programs and launchers, so a file that could
// run is refused before it is handed over: anything with an execute bit, ".desktop" launchers
// and scripts ("#!"), judged on the file the path resolves to, and every content type that
// shared-mime-info (through GIO) says can be executed, guessed from the name, from the first
// 4 KiB and from both: Java archives, Windows programs, Python and shell scripts, desktop
// entries without their suffix. Plain text itself ("text/plain") stays openable.
#include <string>

namespace velko {

// The executable content type of a file with this name and these first bytes; empty when no
// reading of them is executable.
std::string ExecutableContentType(const std::string& name, const std::string& head);
// Why a file may not be opened for editing; empty when it may.
std::string RefusalToOpenForEditing(const std::string& path);
// True when the opener took the file (it exited with 0). Blocks until the opener returns.
bool OpenFileForEditing(const std::string& path);

}  // namespace velko
