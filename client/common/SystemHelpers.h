#pragma once
// Path and system tests of the desktop programs, a folder listing by pattern, running a program
// for its output, and the privileged-tool calls, which this Linux build does not have.
//
// Any thread. runTaskWithArguments blocks its caller (at most the time limit plus a bounded
// drain of the output); call it off the GUI thread.
#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace velko::platform {
class IClock;
}

namespace velko::client {

// The full paths of the folder's entries whose names match the shell wildcard pattern, ignoring
// case, with backslash an ordinary character; in directory order. Empty when the folder cannot
// be opened.
std::vector<std::string> GetFilesInFolder(const std::string& folder, const std::string& pattern);

// "/" and everything at or below the system's own folders: /usr, /etc, /bin, /sbin, /lib and its
// variants (/lib32, /lib64, ...), /boot, /opt, /var, /proc, /sys, /dev, /run.
bool IsSystemPath(const std::string& path);

// Whether the volume that holds path (or its nearest existing parent) is on this computer, not
// on the network. False for the empty path and when the volume's type cannot be told (logged).
// volumeType answers "FIXED", "REMOVABLE", "REMOTE", "CDROM" or "UNKNOWN" for an existing path
// (default: os::GetVolumeType).
bool isLocalPath(const std::string& path);
bool isLocalPath(const std::string& path, const std::function<std::string(const std::string&)>& volumeType);

// Whether path lies below the user's home folder (the home folder itself is not inside it).
bool isInsideUserHome(const std::string& path);

// Both variants of a behaviour that depend on these are chosen as "no" in the programs.
inline bool isFSA() { return false; }
inline bool isVFS() { return false; }

// Privileged tools are not run by the programs on Linux: both answer false and log why.
struct SAuthorization;
SAuthorization* Authorize();
bool ExecuteAndWait(SAuthorization* authorization, const std::string& tool, const std::vector<std::string>& arguments);

struct SRunTaskOptions {
    double timeLimit = 10;                 // seconds the program may run
    size_t maxOutput = 1 << 20;            // bytes of output kept; the rest is read and dropped
    platform::IClock* clock = nullptr;     // the process clock when null
    pid_t* startedPid = nullptr;           // receives the program's pid (tests)
};

// Runs the program with the arguments (argv, no shell) in a process group of its own, standard
// output on a pipe, standard input and error from/to /dev/null. Collects the output while it
// runs; a program still running after the time limit is ended (SIGKILL to its group). Returns
// the output as it came (at most maxOutput bytes) once the program ended, without waiting for
// others that inherited the pipe. "" when it could not be started.
std::string runTaskWithArguments(const std::string& path, const std::vector<std::string>& arguments,
                                 const SRunTaskOptions& options = SRunTaskOptions());

}  // namespace velko::client
