#pragma once
// Stand-ins of the sync status side the engine owns: progress, errors, folder status, the
// permission-violation list (the transfer monitor is the engine's own, TransferMonitor.h).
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

class CErrorManager : public CStandinClient {
public:
    CErrorManager()
        : CStandinClient("ErrorManager", kInitialize | kHalt | kConnected),
          m_ViolationTimer([this](CTimer*) { Announce("SendErrorReport"); }) {}

    void ReportError(ESyncError error, const std::map<std::string, std::string>&, const std::string& text) {
        Announce("ReportError(" + std::to_string(int(error)) + "," + text + ")");
    }
    void RemoveRootError(const std::string& path) { Announce("RemoveRootError(" + path + ")"); }
    void RemoveRootErrorById(const std::string& projectId) { Announce("RemoveRootErrorById(" + projectId + ")"); }
    // Restarts the one-shot 5 s timer on the calling thread's loop; at expiry the pending error
    // report goes out.
    void PermissionViolationChange() {
        Announce("PermissionViolationChange");
        m_ViolationTimer.RegisterAsTimer(5.0, 0);
    }

private:
    CTimer m_ViolationTimer;
};

class CFolderStatusManager : public CStandinClient {
public:
    CFolderStatusManager() : CStandinClient("FolderStatusManager", kEngineStarted | kEngineStopped) {}
    // The folder-status updates wait while a project's rows are rebuilt.
    void PauseStatusUpdate() { Announce("PauseStatusUpdate"); }
    void ResumeStatusUpdate() { Announce("ResumeStatusUpdate"); }
};

namespace perms {
// Permission violations found in the sync roots, at most m_MaxCount of them.
class CViolationList : public CReferenceCounted {
public:
    explicit CViolationList(size_t maxCount = 0) : m_MaxCount(maxCount) {}
    bool IsEmpty() const { return m_Paths.empty(); }
    size_t m_MaxCount;
    std::vector<std::string> m_Paths;
};
using CViolationListPtr = CSmartPtr<CViolationList*>;
}  // namespace perms

}  // namespace velko::sync
