#pragma once
// The local changes the user's rights do not allow, as a violation list for the desktop programs
// (each with the fixes that make sense for it), and the fixes the user chose applied. Made on
// the stack over the engine for one call; engine thread only. Exceptions leave the call for the
// engine's guard; fixes already applied stay applied.
#include <string>
#include <unordered_set>
#include <vector>

#include "Agent/sync/common/TwoWaySyncCoreCommon.h"
#include "Agent/sync/perms/ViolationList.h"
#include "Agent/sync/store/SyncItem.h"

namespace velko::sync {

class CUpdateEngine;
class CCommandContext;

class CPermissionsUpdate {
public:
    explicit CPermissionsUpdate(CUpdateEngine* engine) : m_Engine(engine) {}

    // Empties the list (its limit stays) and fills it; with fix, applies each violation's first
    // fix at once instead (a move then goes to defaultFolder).
    void GenerateViolations(bool disableMove, perms::CViolationList* list, bool fix, const std::string& defaultFolder);
    // The selected fix of each violation, in list order; a violation whose item is gone is
    // skipped. A move without a folder of its own goes to defaultFolder; without that either,
    // the item goes to the trash.
    void FixViolations(perms::CViolationList* list, const std::string& defaultFolder);
    void FixViolation(const perms::CViolation& violation, const std::string& defaultFolder);

    // One fix on one item, each only in the statuses it is meant for.
    void CreateFix(CSyncItem* item);
    void DeleteFix(CSyncItem* item);
    void MoveFix(CSyncItem* item, const std::string& target);
    void RenameFix(CSyncItem* item);
    void DeleteDownloadFix(CSyncItem* item);
    void MoveDownloadFix(CSyncItem* item, const std::string& target);

private:
    using Folders = std::vector<long long>;

    void HandleViolation(perms::CViolationPtr violation, perms::CViolationList* list, bool fix,
                         const std::string& defaultFolder);
    perms::CViolationPtr CreateViolation(CSyncItem* item, EItemPermissions perms, EPermissionsDenied reason,
                                         perms::EActionType action);
    // A changed file under a folder the service deleted: its folder stands for it.
    bool HandleDeleteModified(Folders& folders, const CSyncItem& item);
    bool IsTopLevelViolation(const CSyncItem& item, EPermissionsDenied denied);
    // Throws CConsistencyError when the parent chain runs in a circle.
    bool IsTopLevelDirtyFolder(Folders& folders, const CSyncItem& folder);
    // Logs the fix and hands the item's context to op; reports the violations again 5 s later.
    template <class Op>
    void Apply(const char* kind, CSyncItem* item, Op op);

    CUpdateEngine* m_Engine;
};

}  // namespace velko::sync
