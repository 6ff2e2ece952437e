/*
 * Deletes the folders named by the settings and ends the desktop programs. Wipe runs WipeMPF and
 * then WipeConfig, and both go through WipeFolder, which resolves the path, checks it and only
 * then removes it. KillAfterWipe is a separate step that Wipe does not call, so the caller decides
 * when the programs end.
 */
#include "Agent/shell/session/RemoteWipe.h"

#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <vector>

#include "common/base/Logger.h"
#include "common/config/Configuration.h"
#include "common/os/Files.h"
#include "common/os/Processes.h"
#include "common/os/RemoveTree.h"
#include "common/os/WipeRefusal.h"

namespace velko {

const char* const kStatusAppProgramName = "brimo-quillfen";
const char* const kPreferencesProgramName = "quillfen-prefs";

namespace {

// Deletes one folder of the wipe; logs what was done the way the deletion command's line read.
bool WipeFolder(const std::string& written, bool secure) {
    // This text is only logged, never run.
    std::string command = std::string(secure ? "srm -rf " : "rm -rf ") + "\"" + written + "\"";
    // The check and the removal must both get this resolved path; the log keeps the path as
    // written in the settings.
    const std::string path = BelowResolvedHome(written);
    if (const char* reason = WipeRefusalReason(path)) {
        VLOG(1, "Wipe: refusing " << command << ": " << reason);
        return false;
    }
    // A folder that is already gone also gives 0, so a repeated wipe succeeds.
    int status = RemoveTree(path, secure);
    VLOG(3, "Wipe: " << command << " result: " << status);
    return status == 0;
}

}  // namespace

bool WipeMPF(CConfiguration* configuration) {
    std::string folder = configuration->Copy(&CConfiguration::master_project_folder);
    if (folder.empty()) {
        // No project was ever synced to this computer: there is nothing to delete.
        VLOG(3, "Wipe: no master project folder result: 0");
        return true;
    }
    return WipeFolder(folder, configuration->secure_wipe);
}

bool WipeConfig(CConfiguration* configuration) {
    return WipeFolder(configuration->m_ConfigurationFolder, configuration->secure_wipe);
}

bool Wipe(CConfiguration* configuration) {
    const bool projects = WipeMPF(configuration);
    // After a failed first step the configuration folder stays, so the wipe can be tried again.
    bool ok = projects && WipeConfig(configuration);
    if (ok) VLOG(3, "Wipe successfull");
    else VLOG(1, "Wipe unsucessfull!" << " Not deleted: "
                                      << (projects ? configuration->m_ConfigurationFolder
                                                   : configuration->Copy(&CConfiguration::master_project_folder)));
    return ok;
}

void KillAfterWipe(pid_t agentPid) {
    for (const char* program : {kPreferencesProgramName, kStatusAppProgramName}) {
        int rc = KillAll(SIGTERM, program);
        VLOG(4, "Wipe: SIGTERM to " << program << ": " << (rc == 0 ? "sent" : rc == ESRCH ? "not running" : "failed"));
    }
    // The agent comes last because agentPid is this process by default.
    kill(agentPid, SIGTERM);
}

}  // namespace velko
