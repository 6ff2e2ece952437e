// The server update's content filters: the filter a subscription stores until its project
// exists, the filter of a folder (its own filter text or the one it inherits), and setting or removing
// a filter on a folder tree (ProjectFilters.h).
#include <algorithm>

#include "Agent/sync/engine/UpdateEngine.h"
#include "Agent/sync/store/ItemsDb.h"
#include "Agent/sync/store/PropertiesDb.h"
#include "Agent/sync/update/ParentCycleGuard.h"
#include "Agent/sync/update/ProjectFilters.h"
#include "Agent/sync/update/ServerUpdate.h"
#include "common/base/Logger.h"
#include "common/text/LogText.h"

namespace velko::sync {

namespace {

const char kContentFilterPrefix[] = "content-filter-";
const char kNoFilter[] = "no-filter";

}  // namespace

void CServerUpdate::SetProjectFilter(const std::string& projectId, const std::string* spec) {
    CPropertiesDb& properties = Engine()->PropertiesDb();
    if (spec) properties.Set(kContentFilterPrefix + projectId, *spec);
    else properties.Delete(kContentFilterPrefix + projectId);
}

void CServerUpdate::ApplyPendingFilter(CSyncItem* rootItem) {
    if (!rootItem->has_srv_file_id()) return;
    CPropertiesDb& properties = Engine()->PropertiesDb();
    const std::string name = kContentFilterPrefix + rootItem->srv_file_id();
    const std::string spec = properties.Get(name, kNoFilter);
    if (spec == kNoFilter) return;
    UpdateFilter(rootItem, spec);
    properties.Delete(name);
}

void CServerUpdate::UpdateFilter(CSyncItem* folder, const std::string& spec) {
    if (!folder->IsFolder()) return;
    std::string letters;
    bool remove = false;
    bool recursive = false;
    for (const char c : spec) {
        switch (c) {
            case 'D':
            case 'I':
            case 'O':
            case 'V':
                letters += c;
                break;
            case 'E':
                remove = true;
                break;
            case 'R':
                recursive = true;
                break;
            default:
                // One letter nobody knows makes the whole choice doubtful: nothing changes.
                VLOG(1, "Sync unknown filter spec for folder: " << LogText(std::string(1, c)));
                return;
        }
    }
    std::sort(letters.begin(), letters.end());
    letters.erase(std::unique(letters.begin(), letters.end()), letters.end());
    if (remove || letters == "DIOV") DeleteFilterOp(*this, folder, letters, recursive);
    else UpdateFilterOp(*this, folder, letters, recursive);
}

bool CServerUpdate::GetFilter(CSyncItem* item, std::string& spec) {
    CParentCycleGuard guard;
    CSyncItemPtr current(item);
    while (current->content_flags() & CONTENT_FLAG_FILTER) {
        guard.Enter(current->id());
        if (current->has_signature()) {
            spec = current->signature();
            return true;
        }
        if (current->IsFolder() && current->parent_id() == 0) return false;
        current = ItemsDb().StrictLoad(current->parent_id());
    }
    return false;
}

bool CServerUpdate::MatchFilter(CSyncItem* folder, const std::string& name) {
    std::string spec;
    return GetFilter(folder, spec) ? MatchFilterSpec(spec, name) : true;
}

}  // namespace velko::sync
