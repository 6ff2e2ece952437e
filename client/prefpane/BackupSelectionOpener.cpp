#include "client/prefpane/BackupSelectionOpener.h"

#include "common/base/Logger.h"

namespace velko::prefpane {

void CLogOnlyBackupSelectionOpener::Open(const std::string& agentId, TDone) {
    VLOG(3, "Backup selection window requested for agent " << agentId << " (no window in this build)");
}

}  // namespace velko::prefpane
