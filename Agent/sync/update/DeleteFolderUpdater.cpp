// The service's folder and project deletes, walked one folder per step.
#include "Agent/sync/update/DeleteFolderUpdater.h"

#include "Agent/sync/engine/CommandContext.h"
#include "Agent/sync/engine/SyncConfig.h"
#include "Agent/sync/engine/TwoWaySyncCoreClient.h"
#include "Agent/sync/engine/UpdateEngine.h"
#include "Agent/sync/store/ConsistencyError.h"
#include "Agent/sync/store/ItemsDb.h"
#include "Agent/sync/store/ProjectsDb.h"
#include "common/base/Logger.h"
#include "common/data/Sqlite3x.h"

namespace velko::sync {

namespace {

// The service's "cl_ok" for a request it sent, by the request's message id.
constexpr uint16_t kClientOk = 32;

}  // namespace

// Ids stay in m_Pushed after their folder leaves the stack, so one folder can be pushed just once.
// If 5 holds 7 and 7 holds 5, the walk of 7 pushes 5 again and throws instead of looping forever.
void SDeleteFolderUpdater::Push(long long folderId) {
    if (!m_Pushed.insert(folderId).second) throw CConsistencyError("Sync item parent cycle", folderId, std::string());
    m_FolderStack.push_back(folderId);
}

// Walks at most one folder per call and returns true while more remain. Say folder 10 holds folder
// 11, which holds one unchanged file. The first call pushes 11 and leaves 10 below it; the second
// marks the file and 11, then pops 11; the third walks 10 again, finds 11 already pending, marks
// 10 and returns false.
bool SDeleteFolderUpdater::ProcessMore(CCommandContext& context) {
    CItemsDb& items = m_Engine->ItemsDb();
    while (!m_FolderStack.empty()) {
        const long long id = m_FolderStack.back();
        CSyncItemPtr folder = items.Load(id);
        if (folder) VLOG(4, "Process delete folder req: " << folder->Dump());
        else VLOG(4, "Process delete folder req - not found, id=" << id);
        // Missing, non-folder and already marked entries need no work, so they are dropped without
        // using up a step.
        if (!folder || !folder->IsFolder() || folder->status() == PendingDelete) {
            m_FolderStack.pop_back();
            continue;
        }
        {
            sqlite3x::sqlite3_transaction transaction(m_Engine->SyncDb());
            if (folder->status() == AgentObsolete) {
                items.Delete(folder.Get(), NO_SYNC_OPERATION);  // with its content
            } else {
                RequestDeleteFolderOp walk(*this, folder.Get());
            }
            transaction.commit();
        }
        // If the walk pushed subfolders, one of them is on top now and this folder stays for
        // another pass once they are done.
        if (!m_FolderStack.empty() && m_FolderStack.back() == id) {
            VLOG(4, "Process delete folder remove from stack: " << id);
            m_FinishedFolders.insert(id);
            m_FolderStack.pop_back();
        }
        if (!m_FolderStack.empty()) return true;
        break;
    }
    if (m_MessageId != 0) {
        if (CTwoWaySyncCoreClient* client = m_Engine->CoreClient())
            client->SendClientMessage(kClientOk, m_MessageId, nullptr, 0, 0);
        // 0 means no answer is owed, which keeps a later Abandon from answering the same request
        // twice.
        m_MessageId = 0;
    }
    context.ReloadItem();
    return false;
}

// Answers a request whose walk did not finish: with the error if there is one, otherwise with the
// ok code. Does nothing if the answer has already gone out.
void SDeleteFolderUpdater::Abandon(const char* error) {
    if (m_MessageId == 0) return;
    const uint32_t messageId = m_MessageId;
    m_MessageId = 0;
    VLOG(3, "Sync delete folder ended unfinished, request " << messageId << " answered "
                                                             << (error ? error : "ok"));
    if (error) {
        m_Engine->SendError(messageId, error, 0);
    } else if (CTwoWaySyncCoreClient* client = m_Engine->CoreClient()) {
        client->SendClientMessage(kClientOk, messageId, nullptr, 0, 0);
    }
}

RequestDeleteFolderOp::RequestDeleteFolderOp(SDeleteFolderUpdater& updater, CSyncItem* folder)
    : m_Updater(updater), m_Folder(folder) {
    CItemsDb& items = m_Updater.m_Engine->ItemsDb();
    const bool projectDelete = m_Updater.m_ProjectDelete;
    std::vector<CSyncItemPtr> children;
    // Children are collected first, so that no row is updated or deleted while the traversal is
    // running.
    items.TraverseFolder(folder->id(), [&](CSyncItem* child) { children.emplace_back(child); });
    for (CSyncItemPtr& child : children) {
        // Also how a second pass gets past subfolders that were fully marked in between.
        if (child->status() == PendingDelete) continue;
        if (child->status() == AgentObsolete) {
            m_Obsolete.push_back(child);
            continue;
        }
        if (!child->IsFolder()) {
            // A local change survives the delete and is sent again; under a project delete it
            // is rejected instead, and its folder goes.
            if (child->SetPendingDelete(PendingDelete, projectDelete) == AgentDirty) SetFolderStatus(AgentDirty);
            items.Update(child.Get(), NO_SYNC_OPERATION);
            continue;
        }
        if (m_Updater.m_FinishedFolders.count(child->id())) {
            // Walked already, yet still there: something below it survived.
            if (!projectDelete) SetFolderStatus(AgentDirty);
            continue;
        }
        m_Updater.Push(child->id());
        m_HasPendingSubfolders = true;
    }
    // With subfolders still to walk, the outcome is open and the folder waits. Otherwise this
    // marks it, unless a surviving child has already set AgentDirty above, in which case the call
    // has no effect.
    if (!m_HasPendingSubfolders) SetFolderStatus(PendingDelete);
    for (CSyncItemPtr& obsolete : m_Obsolete) items.Delete(obsolete.Get(), NO_SYNC_OPERATION);
}

// The first call decides: it clears m_Folder, and later calls return at once.
void RequestDeleteFolderOp::SetFolderStatus(ESyncItemStatus status) {
    if (!m_Folder) return;
    CSyncItemPtr folder = m_Folder;
    m_Folder = CSyncItemPtr();
    CUpdateEngine* engine = m_Updater.m_Engine;
    // The result can differ from the status asked for, since a local change may survive; the check
    // below therefore uses the result.
    const ESyncItemStatus result = folder->SetPendingDelete(status, m_Updater.m_ProjectDelete);
    engine->ItemsDb().Update(folder.Get(), NO_SYNC_OPERATION);
    if ((result == AgentDirty || result == DirtyRejected) && folder->parent_id() == 0) {
        // A project whose root folder keeps a local change stays, as the local user's.
        CProjectsDb& projects = engine->ProjectsDb();
        // Without a matching project there is no owner to change, and the folder's own status is
        // already written.
        if (CSyncProjectPtr project = projects.FindForRoot(folder->id())) {
            const CSyncConfigPtr config = engine->Config();
            project->set_owner_id(config->UserId());
            project->set_owner(config->Username());
            projects.Update(project.Get());
        }
    }
}

}  // namespace velko::sync
