/*
 * Keeps a single time before which deletes must not go out, and turns it into a delay on request.
 * Events in regular roots push it forward through HoldBack, while ComputeItemDelay only reads it,
 * using the item for nothing but the log.
 */
#include "Agent/sync/changes/ObsoleteItems.h"

#include "Agent/sync/changes/ChangesHost.h"
#include "Agent/sync/store/PathCache.h"
#include "Agent/sync/store/SyncItem.h"
#include "Agent/sync/store/SyncRoot.h"
#include "common/base/Logger.h"
#include "platform/clock/Clock.h"

namespace velko::sync {

void CObsoleteItems::HoldBack() { m_HoldBackUntil = platform::Clock().Now() + kHoldBack; }

void CObsoleteItems::PostponeRoot(CSyncRoot* root) {
    if (root && root->fs_type() == FS_TYPE_REGULAR) HoldBack();
}

void CObsoleteItems::RequestUpdateCounts(CSyncItem* item) {
    const SProjectNode* project = m_Host.Paths().FindProjectForItem(item);
    if (project && project->m_Root && project->m_Root->fs_type() == FS_TYPE_REGULAR) HoldBack();
}

double CObsoleteItems::ComputeItemDelay(const CSyncItem* item) {
    const long long id = item ? item->id() : 0;
    if (m_Host.DeleteDeferralsDisabled()) {
        VLOG(3, "Sync compute delay [id " << id << "]: disabled");
        return 0;
    }
    const double left = m_HoldBackUntil - platform::Clock().Now();
    if (left <= 0) {
        VLOG(3, "Sync compute delay [id " << id << "]: expired, delete");
        return 0;
    }
    VLOG(4, "Sync compute delay [id " << id << "]: " << left << "s");
    // With the last event at 4 s the hold-back ends at 9 s, so asking at 8.5 s gives 0.5 + 0.1 =
    // 0.6.
    return left + kAfterHoldBack;
}

}  // namespace velko::sync
