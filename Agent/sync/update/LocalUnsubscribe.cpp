// Unsubscribing projects and folders: the entries from the user (by path or by project id),
// from a reverted import and from a recovery check that found the project gone, and the
// detaching of an external project's folder. The marking itself is UnsubscribeFolderUpdater's.
#include <memory>

#include "Agent/sync/commands/SlowUpdateCommand.h"
#include "Agent/sync/engine/UpdateEngine.h"
#include "Agent/sync/engine/UpdateScheduler.h"
#include "Agent/sync/store/ProjectInfo.h"
#include "Agent/sync/store/ProjectsDb.h"
#include "Agent/sync/store/SyncProject.h"
#include "Agent/sync/update/LocalUpdate.h"
#include "Agent/sync/update/UnsubscribeFolderUpdater.h"
#include "common/base/Logger.h"
#include "common/text/LogText.h"

namespace velko::sync {

namespace {

bool IsUnsubscribed(const CSyncItem& item) { return item.status() == PendingDelete && item.HasFlag(FLAG_UNSUBSCRIBE); }

}  // namespace

void CLocalUpdate::UnsubscribeProjectId(const std::string& projectId, const std::string& folderId) {
    VLOG(3, "sync: unsubscribe project ID " << LogText(projectId) << " folder ID " << LogText(folderId));
    CSyncItemPtr item;
    if (!projectId.empty()) {
        m_Engine->ErrorManager().RemoveRootErrorById(projectId);
        item = m_ItemsDb.FindItemWithFileId(projectId, std::string());
        if (item && !item->IsTopLevelFolder()) {
            VLOG(4, "sync: invalid project ID " << LogText(projectId));
            return;
        }
        if (!item) {
            CSmartPtr<CProjectInfo*> info = CProjectInfo::Find(m_ItemsDb.Connection(), projectId);
            if (info) {
                VLOG(3, "sync: project not found, create project item");
                item = CSyncItemPtr(new CSyncItem(0, ITEM_TYPE_FOLDER, AgentObsolete, info->name(), projectId,
                                                  std::string(), PERM_RESTRICTED_LIST, FLAG_UNSUBSCRIBE, 0));
                item->set_srv_lut_null();
                item->set_srv_last_mod_user_id(UserId());
                CSyncProjectPtr project(new CSyncProject());
                project->set_owner_id(UserId());
                project->set_name(info->name());
                // No sync root holds it: the project is not on disk.
                project->set_root_id(0);
                // The item and its project row together, or neither.
                sqlite3x::sqlite3_transaction transaction(m_Engine->SyncDb());
                m_ItemsDb.CreateProject(project.Get(), item.Get(), NO_SYNC_OPERATION);
                transaction.commit();
            }
        }
    }
    if (!folderId.empty()) item = m_ItemsDb.FindItemWithFileId(folderId, std::string());
    if (item && !IsUnsubscribed(*item)) UnsubscribeFolder(item.Get());
}

void CLocalUpdate::UnsubscribeProject(const std::string& path) {
    VLOG(3, "sync: unsubscribe project " << path);
    m_Engine->ErrorManager().RemoveRootError(path);
    CSyncItemPtr item = m_PathCache.FindItem(ITEM_TYPE_FOLDER, path);
    if (!item) {
        VLOG(4, "sync: project not found");
        return;
    }
    if (!item->IsTopLevelFolder()) {
        VLOG(4, "sync: invalid path to project");
        return;
    }
    if (!IsUnsubscribed(*item)) UnsubscribeFolder(item.Get());
}

void CLocalUpdate::UnsubscribeFolder(CSyncItem* item) {
    // Recorded before the first mark: a crash during the walk leaves it for the next start.
    RecordUnsubscription(m_Engine->PropertiesDb(), item->id(), true);
    auto updater = std::make_unique<UnsubscribeFolderUpdater>(m_Engine, item->id());
    m_Engine->UpdateScheduler().Process(new CSlowUpdateCommand(item->id(), std::move(updater)), true);
}

bool CLocalUpdate::DetachProject(CSyncItem* item) {
    if (!item->IsTopLevelFolder() || !m_ProjectsDb.IsExternal(item->id())) return false;
    if (item->status() != PendingDelete || item->HasFlag(FLAG_SEND_UNSUBSCRIBE)) return false;
    m_ItemsDb.Delete(item, NO_SYNC_OPERATION);
    return true;
}

}  // namespace velko::sync
