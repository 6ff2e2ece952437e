#pragma once
// The sync errors that stand now (a project root that cannot be found or made, a project that
// could not be created, a full disk, a file that cannot be placed or uploaded) and their report
// to the service, "cl_notify_errors" (227), with the number of permission violations.
//
// Each error is kept as its compact JSON text; the same report again changes nothing, the same
// report with its clearing parameter ("low" or "err" absent or "0") removes it. Every change is
// reported at once while connected, else at the next connect. A change of the violations
// (PermissionViolationChange) reports 5 s later, from a timer on the engine loop.
//
// Engine thread only; PermissionViolationChange may be called from any thread and restarts the
// timer on the engine thread.
#include <cstdint>
#include <string>
#include <vector>

#include "Agent/sync/common/TwoWaySyncCoreCommon.h"
#include "Agent/sync/engine/UpdateEngineClient.h"
#include "Agent/sync/engine/TwoWaySyncCoreClient.h"
#include "common/runtime/RunLoop.h"

namespace velko::sync {

struct SErrorDesciption {
    std::string m_Json;  // compact JSON object of the error
    std::string m_Key;   // the reporter's key (a project id), often empty
};

class CErrorManager : public CTarget, public CUpdateEngineClient {
public:
    // Not in ESyncError: reported by the lock handling only.
    static constexpr ESyncError kLockReleased = ESyncError(21);
    static constexpr double kViolationDelay = 5.0;
    static constexpr int kViolationLimit = 1000;
    static constexpr uint16_t kNotifyErrorsType = 227;

    CErrorManager();
    ~CErrorManager();

    void Initialize(CUpdateEngine* engine) override;
    void Halt() override;
    void OnNotifyConnected(bool connected) override;

    void ReportError(ESyncError error, const StringMap& params, const std::string& key);
    // The root errors of a project path, and the file errors whose item is gone.
    void RemoveRootError(const std::string& path);
    // The errors of a project id.
    void RemoveRootErrorById(const std::string& projectId);
    bool HasUploadError(int64_t itemId) const;
    void PermissionViolationChange();
    void SendNotifyErrorMessage();

    // For tests and the dump (engine thread).
    const std::vector<SErrorDesciption>& Errors() const { return m_Errors; }
    std::vector<SErrorDesciption>& ErrorsForTests() { return m_Errors; }
    bool NotifyPending() const { return m_NotifyPending; }
    int ViolationCount() const { return m_ViolationCount; }
    bool ViolationTimerArmed() const { return m_ValidationTimer.IsRegistered(); }
    // The compact JSON text a report makes ("" when the report is not kept).
    static std::string ErrorJson(ESyncError error, const StringMap& params);

private:
    void OnValidationTimer(CTimer*);
    bool OnNotifyErrorsAnswer(uint16_t type, uint32_t msgId, const std::string& body);
    // Tells the agent that a file error went (its "err" = "0" report).
    void NotifyErrorRemove(ESyncError error, const std::string& path, const std::string& id);
    bool ItemExists(const std::string& id);
    void AfterRemoval(bool removed);

    bool m_NotifyPending = true;
    int m_ViolationCount = 0;
    std::vector<SErrorDesciption> m_Errors;
    CTimer m_ValidationTimer;
};

}  // namespace velko::sync
