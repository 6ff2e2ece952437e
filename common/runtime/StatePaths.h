#pragma once
// Where the programs keep their logs: $XDG_STATE_HOME/com.brimo.zmr (default
// ~/.local/state/com.brimo.zmr), the place of the macOS build's ~/Library/Logs.
#include <string>

namespace velko {

// The folder, created with mode 0700 (and any missing parent) when absent. Empty when
// neither XDG_STATE_HOME nor a home folder can be found.
std::string GetLogFolder();
// The folder joined with a file name ("BrimoQuillfen.log" for the agent); empty like the folder.
std::string GetLogFilePath(const std::string& fileName);

// The agent's log file name.
inline constexpr const char* kAgentLogFileName = "BrimoQuillfen.log";

}  // namespace velko
