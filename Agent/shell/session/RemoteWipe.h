#pragma once
// The service can order this computer wiped: the agent then deletes the account's master project
// folder and its configuration folder, and once the service confirms, ends the desktop programs
// and itself. Everything runs in-process on the main thread: no shell and no removal tool.
//
// Both folders come from the agent's own settings, and a wrong setting must never cost a user
// their home: a folder is deleted only when its path is absolute, has no ".." component, and is
// neither "/" nor the home folder nor any folder that contains the home folder (checked on the
// path as written and again with the parent's symbolic links resolved), and no symbolic link
// stands on the way to it: the path is walked from "/" with O_NOFOLLOW, so "<home>/link/" or
// "<home>/link/sub" never empties what the link points to. A link that is itself the last
// component is removed as a link, as are links inside the tree; nothing they point to is touched.
#include <sys/types.h>
#include <unistd.h>

#include <string>

#include "common/os/RemoveTree.h"    // RemoveTree, which the wipe deletes with
#include "common/os/WipeRefusal.h"  // WipeRefusalReason, which the wipe checks with

namespace velko {

class CConfiguration;

// The Linux program names (command names as the kernel keeps them, at most 15 bytes) of the
// user-facing programs that a completed wipe ends: the status (tray) application, and the
// settings program that stands in for the system preference pane.
extern const char* const kStatusAppProgramName;    // "brimo-quillfen"
extern const char* const kPreferencesProgramName;  // "quillfen-prefs"

// The master project folder, then (only when that worked) the configuration folder. True when
// both are gone. Logs "Wipe successfull" or "Wipe unsucessfull!".
bool Wipe(CConfiguration* configuration);
// Deletes the master project folder ("master_project_folder"; securely with "secure_wipe"). An
// account that never chose one has nothing to delete there: true.
bool WipeMPF(CConfiguration* configuration);
// Deletes the account's configuration folder. The loaded settings stay in memory, so the agent
// can still log in to report the wipe.
bool WipeConfig(CConfiguration* configuration);

// SIGTERM to every process of the status application and of the preferences program, then to
// agentPid (this agent unless a test says otherwise), which stops in its orderly way.
void KillAfterWipe(pid_t agentPid = getpid());

}  // namespace velko
