#pragma once
// Stand-ins of the sync status side the engine owns: progress, folder status (the transfer
// monitor is the engine's own, TransferMonitor.h).
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "Agent/sync/common/TwoWaySyncCoreCommon.h"
#include "Agent/sync/engine/TransferMonitor.h"
#include "Agent/sync/engine/standins/StandinClient.h"
#include "common/base/RefCounted.h"
#include "common/data/InternalDump.h"
#include "common/runtime/RunLoop.h"

namespace velko::sync {

class CProgressManager : public CStandinClient {
public:
    CProgressManager() : CStandinClient("ProgressManager", kInitialize | kHalt | kEngineStarted | kConnected) {}
    void NotifySingleUpdate() { Announce("NotifySingleUpdate"); }
    void NotifyLocalChanges() { Announce("NotifyLocalChanges"); }
    void CheckRequestUpdateInfo() { Announce("CheckRequestUpdateInfo"); }
    // Asks the service for new update information (with the folders' details).
    void RequestUpdateInfo(bool details) { Announce(details ? "RequestUpdateInfo(1)" : "RequestUpdateInfo(0)"); }
    void InternalDump(CInternalDump& dump) const { dump.Dump("Updates", 0); }
    // Files and bytes still waiting to be sent (the uploads' "progress").
    int64_t m_SendCount = 0;
    int64_t m_SendSize = 0;
};

class CFolderStatusManager : public CStandinClient {
public:
    CFolderStatusManager() : CStandinClient("FolderStatusManager", kEngineStarted | kEngineStopped) {}
    // The folder-status updates wait while a project's rows are rebuilt.
    void PauseStatusUpdate() { Announce("PauseStatusUpdate"); }
    void ResumeStatusUpdate() { Announce("ResumeStatusUpdate"); }
};

}  // namespace velko::sync
