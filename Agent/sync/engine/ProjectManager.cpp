// The project list: when it is asked for, how a new list is compared with the last one, the
// answers to the agent and the reactions to local changes of project folders.
#include "Agent/sync/engine/ProjectManager.h"

#include <type_traits>

#include "Agent/sync/commands/ConnectProjectCommand.h"
#include "Agent/sync/commands/RecoveryCheckCommand.h"
#include "Agent/sync/commands/SubscribeUpdateCommand.h"
#include "Agent/sync/engine/UpdateEngine.h"
#include "common/base/Logger.h"
#include "platform/clock/Clock.h"

namespace velko::sync {

namespace {

// Until the favorites and public-link lists are kept, no project is a favorite or has a link.
bool IsFavorited(const std::string&) { return false; }
// ProcessResponse and NotSubscribedProjects take the flag from here, while FillProjectInfo reads
// it from the local item's content flags.
bool HasLink(const std::string&) { return false; }

// Copies the server columns of a project_info row into an entry.
struct SRowCopy {
    SProjectInfo& out;
    template <class R, class T>
    void operator()(R&, int column, const char*, T& field) {
        // The row hands over each column with its own C++ type, so the branch is chosen at compile
        // time: assigning a string to a numeric field would not compile. Within a branch the
        // column number picks the target, and columns not named here are dropped.
        if constexpr (std::is_same_v<T, std::string>) {
            switch (column) {
                case CProjectInfo::COL_FILEID: out.ProjectId = field; break;
                case CProjectInfo::COL_NAME: out.Name = field; break;
                case CProjectInfo::COL_OWNER: out.Owner = field; break;
                default: break;
            }
        } else if constexpr (std::is_same_v<T, bool>) {
            switch (column) {
                case CProjectInfo::COL_SUBSCRIBED: out.Subscribed = field; break;
                case CProjectInfo::COL_KNOWN: out.Known = field; break;
                case CProjectInfo::COL_OUT_OF_QUOTA: out.OutOfQuota = field; break;
                case CProjectInfo::COL_ARCHIVED: out.Archived = field; break;
                case CProjectInfo::COL_PARTIAL: out.Partial = field; break;
                case CProjectInfo::COL_FULLSHARE: out.FullShare = field; break;
                default: break;
            }
        } else if constexpr (std::is_same_v<T, EItemPermissions>) {
            // No column number is tested here: the type alone identifies the column, which holds
            // as long as the row has a single permissions column.
            out.Permissions = field;
        } else {
            switch (column) {
                case CProjectInfo::COL_TOTAL_SIZE: out.TotalSize = static_cast<int64_t>(field); break;
                case CProjectInfo::COL_TOTAL_FILES: out.TotalFiles = static_cast<long>(field); break;
                case CProjectInfo::COL_TOTAL_FOLDERS: out.TotalFolders = static_cast<long>(field); break;
                case CProjectInfo::COL_OWNER_ID: out.OwnerId = static_cast<int64_t>(field); break;
                case CProjectInfo::COL_LAST_MODIFIED: out.LastModified = static_cast<long>(field); break;
                default: break;
            }
        }
    }
};

// The fields whose difference makes the list a changed one.
bool ListFieldsDiffer(const SProjectInfo& a, const SProjectInfo& b) {
    // The quota state is left out because ProcessListChange reports it separately. Known, Owner
    // and LastModified are not compared either, so a project that differs only in its modification
    // time does not make the list a changed one.
    return a.Subscribed != b.Subscribed || a.Name != b.Name || a.TotalSize != b.TotalSize ||
           a.TotalFiles != b.TotalFiles || a.TotalFolders != b.TotalFolders || a.Permissions != b.Permissions ||
           a.Archived != b.Archived || a.Partial != b.Partial || a.FullShare != b.FullShare || a.OwnerId != b.OwnerId;
}

}  // namespace

// Receives one project_info row at a time from GetProjectInfoList and pairs it with the local item
// that has the same file id. A row without a local item is still listed, with its local fields at
// zero.
void ProjectInfoListOp::operator()(CProjectInfo* row) {
    CSyncItemPtr item = m_Engine->ItemsDb().FindItemWithFileId(row->fileid(), std::string());
    // Depends on the order of the status values: an item in a state after ServerDirty is left out
    // of the list.
    if (item && item->status() > ServerDirty) return;
    m_List->push_back(CProjectManager::FillProjectInfo(row, item.Get(), m_Engine));
}

CProjectManager::CProjectManager() : m_Timer(this, &CProjectManager::OnTimer) {}

// Undoes the registration made in Initialize, so that the items database is not left with a
// destroyed client.
CProjectManager::~CProjectManager() {
    if (m_Engine) Halt();
}

void CProjectManager::Initialize(CUpdateEngine* engine) {
    // A repeated call must not register this client a second time or reset the change count.
    if (m_Engine) return;
    CUpdateEngineClient::Initialize(engine);
    engine->ItemsDb().AddClient(this);
    m_ChangeCount = 0;
}

void CProjectManager::Halt() {
    // Has to come before the base class's Halt, as it still needs the engine.
    if (m_Engine) m_Engine->ItemsDb().RemoveClient(this);
    m_Timer.Unregister();
    CUpdateEngineClient::Halt();
}

void CProjectManager::OnNotifyEngineStarted() {
    // The list needs both a started engine and a connection. This covers the start coming last,
    // and OnNotifyConnected covers the connection coming last, so either order leads to a request.
    if (m_Engine->UpdateScheduler().m_Connected && m_Engine->RejectedSyncSequenceNumber() == -2) ScheduleRequest();
}

void CProjectManager::OnNotifyConnected(bool connected) {
    if (connected && m_Engine->Status() == CUpdateEngine::ENGINE_STARTED &&
        m_Engine->RejectedSyncSequenceNumber() == -2)
        ScheduleRequest();
}

// --- asking for the list ---

void CProjectManager::RequestUpdateList(double delay) {
    // A delay of 0 asks at once. Otherwise one timer collects the requests and can only be moved
    // forward: with the timer due in 30 s, a request for 10 s pulls it to 10 s, while one for 60 s
    // changes nothing.
    if (!m_Engine || m_Engine->RejectedSyncSequenceNumber() != -2) return;
    if (delay == 0) {
        ScheduleRequest();
        return;
    }
    const double now = platform::Clock().Now();
    // The largest double stands for no fire time at all. The timer is then registered without
    // coming due, and because m_TimerFireTime is huge, a later request with an ordinary delay
    // still counts as earlier and sets a real time.
    const double initial = delay == std::numeric_limits<double>::max() ? CTimer::kNever : delay;
    if (!m_Timer.IsRegistered()) {
        m_TimerFireTime = now + delay;
        m_Timer.RegisterAsTimer(initial, 0);
    } else if (now + delay < m_TimerFireTime) {
        m_Timer.SetNextFire(initial);
        m_TimerFireTime = now + delay;
    }
}

void CProjectManager::OnTimer(CTimer*) {
    if (!m_Engine) return;
    VELKO_SYNC_GUARD(m_Engine, "ProjectManager::OnTimer", 0, false, ScheduleRequest())
}

void CProjectManager::ScheduleRequest() {
    // The current list stops being valid as soon as a new one is asked for. If the request fails,
    // the value stays 0 and the next RequestNotSubscribedProjects asks again.
    m_ValidTill = 0;
    // This request also serves the delayed one, so a waiting timer would only ask a second time.
    m_Timer.Unregister();
    // One list request at a time: a pending one answers for this one too (the scheduler drops
    // the new command and processes the pending one again).
    if (!PendingListCommand()) ++m_ListRequests;
    // The callback keeps a plain pointer to this manager, which must therefore outlive the
    // command. An answer that arrives when there is no engine is dropped.
    m_Engine->UpdateScheduler().Process(
        new CRequestProjectsCommand([this](EProjectListResult result, SProjectListResponse& response) {
            if (!m_Engine) return;
            VELKO_SYNC_GUARD(m_Engine, "ProjectManager::ProcessResponse", 0, false, ProcessResponse(result, response))
        }),
        true);
}

CRequestProjectsCommand* CProjectManager::PendingListCommand() const {
    if (!m_Engine) return nullptr;
    CCommand* command =
        m_Engine->UpdateScheduler().FindCommand(CRequestProjectsCommand::kCommandId, CRequestProjectsCommand::KIND);
    // A finished command the scheduler still holds does not count as pending. The cast relies on
    // the id and kind passed to FindCommand, which belong to this command class.
    return command && !command->IsFinished() ? static_cast<CRequestProjectsCommand*>(command) : nullptr;
}

bool CProjectManager::CompleteListRequestForTests(EProjectListResult result, SProjectListResponse& response) {
    CRequestProjectsCommand* command = PendingListCommand();
    if (!command) return false;
    // The callback is taken out first because it must survive the deletion of its command. It runs
    // last, so that a request made while the answer is processed does not find the old command
    // still pending.
    CRequestProjectsCommand::Callback callback = command->ReleaseCallback();
    m_Engine->UpdateScheduler().DeleteCommand(command);
    if (callback) callback(result, response);
    return true;
}

void CProjectManager::NotifyProjectListChanged() {
    RequestUpdateList(kLocalChangeDelay);
    CountChange();
}

// --- the answer ---

void CProjectManager::ProcessResponse(EProjectListResult result, SProjectListResponse& response) {
    std::map<std::string, SProjectInfo> previous;
    const bool received = result == PROJECT_LIST_RECEIVED;
    // Only a received list replaces the old one. After a failure m_Projects and the accept mode
    // stay as they were, and the waiting requests are answered from them with the failed result.
    if (received) {
        m_ValidTill = platform::UnixNow() + kListValidSeconds;
        char* end = nullptr;
        const long mode = std::strtol(response.m_AcceptMode.c_str(), &end, 10);
        // The whole text must be a number: "2" gives mode 2, while "2x" and an empty text give
        // ACCEPT_MODE_UNKNOWN.
        m_AcceptMode = (end && *end == '\0' && !response.m_AcceptMode.empty()) ? EAcceptMode(mode) : ACCEPT_MODE_UNKNOWN;
        std::map<std::string, SProjectInfo> fresh;
        for (const SProjectInfo& project : response.m_Projects) {
            // If the answer names a project id twice, the later entry wins.
            SProjectInfo& entry = fresh[project.ProjectId];
            entry = project;
            entry.PublicLink = HasLink(project.ProjectId);
            entry.Favorite = IsFavorited(project.ProjectId);
        }
        // After the two swaps previous holds the old list and m_Projects the new one, so the
        // comparison and the client calls it makes already see the new state.
        previous.swap(m_Projects);
        m_Projects.swap(fresh);
    }
    // Set after a failed request too: it tells that an answer has come, not that the list has
    // entries.
    m_IsPopulated = true;
    if (received) ProcessListChange(previous);
    if (!m_NotSubscribedRequests.empty()) {
        const std::vector<SProjectInfo> projects = NotSubscribedProjects();
        while (!m_NotSubscribedRequests.empty()) {
            // The request leaves the queue before it is answered, so a client that calls back into
            // the manager from Answer cannot disturb the entry in use.
            StringMap params = std::move(m_NotSubscribedRequests.front());
            m_NotSubscribedRequests.pop_front();
            Answer(result, params, projects);
        }
    }
}

// Compares the new list in m_Projects with the previous one, project by project, then looks for
// local project folders the new list does not name. The client hears of a new project and of a
// changed list at most once per answer, however many projects differ. For the first list previous
// is empty, so each project counts as new.
void CProjectManager::ProcessListChange(const std::map<std::string, SProjectInfo>& previous) {
    CItemsDb& items = m_Engine->ItemsDb();
    bool changed = false;
    bool announce = false;
    for (const auto& [id, project] : m_Projects) {
        auto found = previous.find(id);
        const SProjectInfo* old = found == previous.end() ? nullptr : &found->second;
        if (!old || ListFieldsDiffer(project, *old)) changed = true;
        if (project.Subscribed) {
            // Quota cases of a subscribed project: a flip in either direction is notified; one
            // that stays out of quota is notified only if it was not subscribed before; one listed
            // for the first time is notified only when out of quota. While a project is out of
            // quota, each received list asks for another after kOutOfQuotaDelay, which ends once
            // it is back in quota. Several such projects share the one timer.
            if (old && old->OutOfQuota != project.OutOfQuota) {
                NotifyQuotaStatusChanged(project);
                if (project.OutOfQuota) RequestUpdateList(kOutOfQuotaDelay);
            } else if (old && old->OutOfQuota && project.OutOfQuota) {
                if (!old->Subscribed) NotifyQuotaStatusChanged(project);
                RequestUpdateList(kOutOfQuotaDelay);
            } else if (!old && project.OutOfQuota) {
                NotifyQuotaStatusChanged(project);
                RequestUpdateList(kOutOfQuotaDelay);
            }
            CSyncItemPtr item = items.FindItemWithFileId(id, std::string());
            // Written for each received list, whether or not the name differs from the previous
            // one.
            if (item) m_Engine->ProjectsDb().UpdateProjectName(item->id(), project.Name);
        } else {
            CSyncItemPtr item = items.FindItemWithFileId(id, std::string());
            // A local item exists although the project is not subscribed, so its folder is handed
            // to the recovery check. One that is already pending deletion is left alone.
            if (item && item->status() != PendingDelete) CRecoveryCheckCommand::RequestReconcile(m_Engine, item->id());
        }
        // Independent of the subscription: a new entry with Known set makes the list a changed one
        // but is not announced.
        if (!old && !project.Known) announce = true;
    }
    for (const auto& [id, project] : previous)
        if (!m_Projects.count(id)) changed = true;

    // The projects are collected first and handled afterwards, so that loading items and asking
    // for reconciles does not happen inside the traversal.
    std::vector<CSyncProjectPtr> nodes;
    m_Engine->ProjectsDb().Traverse([&](SProjectNode& node) {
        if (node.m_Project) nodes.push_back(node.m_Project);
    });
    for (const CSyncProjectPtr& project : nodes) {
        CSyncItemPtr folder = items.Load(project->folder_id());
        // Without a server file id there is nothing to look up in the list: such a folder must not
        // be taken for one the service no longer names.
        if (!folder || !folder->has_srv_file_id() || folder->status() == PendingDelete) continue;
        if (m_Projects.count(folder->srv_file_id())) continue;
        VLOG(3, "Sync project not found in list of known projects: " << project->Dump());
        CRecoveryCheckCommand::RequestReconcile(m_Engine, folder->id());
    }

    // The client may be absent; the changes are counted all the same. A new project that is not
    // Known sets both flags and so counts twice.
    CTwoWaySyncCoreClient* client = m_Engine->CoreClient();
    if (announce) {
        VLOG(4, "Sync: new project notification");
        if (client) client->NotifyNewProject();
        CountChange();
    }
    if (changed) {
        VLOG(4, "Sync: project list changed notification");
        if (client) client->NotifyProjectListChanged();
        CountChange();
    }
}

// --- the agent's requests ---

void CProjectManager::Answer(EProjectListResult result, const StringMap& params,
                             const std::vector<SProjectInfo>& projects) {
    // The caller's parameters go back unchanged with the answer. The accept mode is the one from
    // the last received list, also when the result is a failure.
    SProjectListResponse response;
    response.m_Params = params;
    response.m_AcceptMode = std::to_string(int(m_AcceptMode));
    response.m_Projects = projects;
    if (CTwoWaySyncCoreClient* client = m_Engine->CoreClient()) client->NotifyProjectList(result, response);
}

std::vector<SProjectInfo> CProjectManager::NotSubscribedProjects() {
    std::vector<SProjectInfo> out;
    for (auto& [id, project] : m_Projects) {
        if (project.Subscribed) continue;
        // Both flags are set again at each call, and stored in m_Projects as well as in the copy
        // handed out.
        project.PublicLink = HasLink(id);
        project.Favorite = IsFavorited(id);
        out.push_back(project);
    }
    return out;
}

// With m_ValidTill at 0, as ScheduleRequest leaves it, the list is not current.
bool CProjectManager::ListIsCurrent() const { return platform::UnixNow() < m_ValidTill; }

void CProjectManager::RequestNotSubscribedProjects(const StringMap& params) {
    // A list that is still valid answers at once. Otherwise the parameters wait in the queue until
    // ProcessResponse answers them, whether the request succeeded or failed.
    if (ListIsCurrent()) {
        Answer(PROJECT_LIST_RECEIVED, params, NotSubscribedProjects());
        return;
    }
    ScheduleRequest();
    m_NotSubscribedRequests.push_back(params);
}

void CProjectManager::RequestSubscribedProjects(const StringMap& params) {
    // Answered at once from the local database, without asking the service, so the result is a
    // received list even when m_Projects is still empty.
    std::vector<SProjectInfo> list;
    GetProjectInfoList(list);
    Answer(PROJECT_LIST_RECEIVED, params, list);
}

void CProjectManager::GetProjectInfoList(std::vector<SProjectInfo>& list) {
    // The rows are appended to the caller's vector, which is not cleared first.
    ProjectInfoListOp op{m_Engine, &list};
    m_Engine->ProjectsDb().TraverseSubscribedProjectInfo(op);
}

// Joins two sources: the server columns of the row, and what the local item adds, such as path,
// root and synced size. Without an item the local fields keep the neutral values set here, so
// ItemId 0 means the project has no local folder.
SProjectInfo CProjectManager::FillProjectInfo(CProjectInfo* row, CSyncItem* item, CUpdateEngine* engine) {
    SProjectInfo info;
    SRowCopy copy{info};
    row->Visit(copy);
    // Copied by hand because SRowCopy does not take this column; a row without a message gives an
    // empty text.
    info.EncryptedMessage = row->has_encrypted_message() ? row->encrypted_message() : std::string();
    info.ItemId = 0;
    info.RootId = 0;
    info.External = false;
    info.SyncedSize = 0;
    info.SyncedFiles = 0;
    info.PublicLink = false;
    info.Favorite = false;
    info.LocalPath.clear();
    if (!item) return info;
    info.ItemId = item->id();
    // An item without a project entry keeps RootId 0 and is not reported as external.
    if (CSyncProjectPtr project = engine->ProjectsDb().FindForRoot(item->id())) {
        info.RootId = project->root_id();
        CSyncRootPtr root = engine->ProjectsDb().LoadRoot(project->root_id());
        info.External = root && root->root_type() == EXTERNAL_PROJECT_FOLDER;
    }
    info.LocalPath = engine->PathCache().Path(item);
    long long files = 0, bytes = 0;
    engine->FolderStatusDb().GetLocalSize(item->id(), files, bytes);
    info.SyncedFiles = static_cast<long>(files);
    info.SyncedSize = bytes;
    info.PublicLink = (item->content_flags() & CONTENT_FLAG_LINK) != 0;
    info.Favorite = (item->content_flags() & CONTENT_FLAG_FAVORITE) != 0;
    return info;
}

// --- subscriptions and quota ---

void CProjectManager::RequestSubscribe(const std::string& projectId, const std::string& folderId,
                                       const StringMap& params, int64_t rootId) {
    // The root is named by its id here; the overload below takes a file system type and a path
    // instead.
    m_Engine->UpdateScheduler().Process(new CSubscribeUpdateCommand(projectId, folderId, params, rootId), false);
}

void CProjectManager::RequestSubscribe(const std::string& projectId, const std::string& folderId,
                                       const StringMap& params, EFsType type, const std::string& path) {
    m_Engine->UpdateScheduler().Process(new CSubscribeUpdateCommand(projectId, folderId, params, type, path), false);
}

void CProjectManager::RequestConnectProject(const std::string& path, const std::string& projectId, int mergeOption,
                                            const StringMap& params) {
    // Checked before a command exists, so a refused option changes nothing and the client gets a
    // failed connect status with item 0.
    if (!CConnectProjectCommand::IsValidLinkOption(mergeOption)) {
        // The programs send 0 to 2: another value says nothing about which side is to win.
        VLOG(1, "Connect project " << projectId << " refused: merge option " << mergeOption);
        if (CTwoWaySyncCoreClient* client = m_Engine->CoreClient())
            client->NotifyProjectConnectStatus(projectId, params, PROJECT_CONNECT_FAILED, 0);
        return;
    }
    m_Engine->UpdateScheduler().Process(new CConnectProjectCommand(path, projectId, mergeOption, params), false);
}

bool CProjectManager::IsProjectSubscribed(const std::string& projectId) const {
    // False also for a project the list does not name yet. A caller that must tell "not
    // subscribed" from "not listed" needs IsProjectListed as well.
    if (projectId.empty()) return false;
    auto it = m_Projects.find(projectId);
    return it != m_Projects.end() && it->second.Subscribed;
}

bool CProjectManager::IsProjectListed(const std::string& projectId) const {
    return !projectId.empty() && m_Projects.count(projectId) != 0;
}

bool CProjectManager::IsProjectInQuota(const std::string& projectId) const {
    // An empty or unlisted project id counts as in quota: only an entry that says otherwise makes
    // this false.
    if (projectId.empty()) return true;
    auto it = m_Projects.find(projectId);
    return it == m_Projects.end() || !it->second.OutOfQuota;
}

void CProjectManager::SetProjectOutOfQuota(const std::string& projectId, bool outOfQuota) {
    auto it = m_Projects.find(projectId);
    // Unlisted projects and repeated reports of the same state are ignored, so each flip is
    // notified once.
    if (it == m_Projects.end() || it->second.OutOfQuota == outOfQuota) return;
    // The entry is changed before the new list is asked for. If that list confirms the state,
    // ProcessListChange sees no flip and does not notify again; if it disagrees, the flip back is
    // notified.
    it->second.OutOfQuota = outOfQuota;
    NotifyQuotaStatusChanged(it->second);
    RequestUpdateList(kLocalChangeDelay);
}

void CProjectManager::SetProjectOutOfQuota(CSyncItem* item, bool outOfQuota) {
    SetProjectOutOfQuota(m_Engine->PathCache().ProjectIdForItem(item), outOfQuota);
}

void CProjectManager::NotifyQuotaStatusChanged(const SProjectInfo& info) {
    VLOG(3, "Sync: project quota status changed: ID=" << info.ProjectId << " status=" << (info.OutOfQuota ? 1 : 0));
    if (CTwoWaySyncCoreClient* client = m_Engine->CoreClient())
        client->NotifyProjectQuotaStatusChanged(info.ProjectId, info.Name, info.OutOfQuota);
    CountChange();
}

// --- local changes of project folders ---

bool CProjectManager::IsTopFolder(CSyncItem* item) {
    // Finds the uppermost folder with subscribed rights, relying on the order of the permission
    // values. In A/B/C with A below PERM_SUBSCRIBED and B and C at it, B is a top folder and C is
    // not, since its parent already qualifies. A parent that cannot be loaded gives false.
    if (item->permissions() < PERM_SUBSCRIBED) return false;
    if (item->parent_id() == 0) return true;
    CSyncItemPtr parent = m_Engine->ItemsDb().Load(item->parent_id());
    return parent && parent->permissions() < PERM_SUBSCRIBED;
}

void CProjectManager::OnItemCreated(CSyncItem* item, ESyncOperation) {
    if (!item->IsFolder()) return;
    // A folder without a parent is a project folder, so the service's list is asked for again. The
    // same folder can also be a top folder below; both reactions then run and the change count
    // rises twice.
    if (item->parent_id() == 0) {
        RequestUpdateList(kLocalChangeDelay);
        CountChange();
    }
    if (IsTopFolder(item)) {
        if (CTwoWaySyncCoreClient* client = m_Engine->CoreClient()) client->NotifySubscribedFolderListChanged();
        CountChange();
    }
}

void CProjectManager::OnItemPreUpdate(CSyncItem* item, ESyncOperation operation) {
    if (!item->IsFolder()) return;
    // Only a rename of a project folder matters here: either the operation says so, or the server
    // name changed while a rename request is flagged. A changed server name without that flag asks
    // for nothing.
    if (item->parent_id() == 0 &&
        (operation == CL_PROJECT_RENAME ||
         (item->IsChanged(CSyncItem::COL_SERVER_NAME) && (item->flags() & FLAG_REQ_RENAME)))) {
        RequestUpdateList(kLocalChangeDelay);
        CountChange();
    }
    // Works only before the update is stored, while the item still knows which columns changed.
    if ((item->IsChanged(CSyncItem::COL_NAME) || item->IsChanged(CSyncItem::COL_PERMISSIONS)) && IsTopFolder(item)) {
        if (CTwoWaySyncCoreClient* client = m_Engine->CoreClient()) client->NotifySubscribedFolderListChanged();
        CountChange();
    }
}

void CProjectManager::OnItemDeleted(CSyncItem* item, ESyncOperation) {
    if (item->parent_id() == 0) {
        // The local row is marked as not subscribed right away, before the service's next list
        // arrives. A folder that has no server file id has no row to find.
        if (item->has_srv_file_id())
            CProjectInfo::SetSubscribed(m_Engine->ProjectsDb().Connection(), item->srv_file_id(), false);
        RequestUpdateList(kLocalChangeDelay);
        CountChange();
    }
    if (item->IsFolder() && IsTopFolder(item)) {
        if (CTwoWaySyncCoreClient* client = m_Engine->CoreClient()) client->NotifySubscribedFolderListChanged();
        CountChange();
    }
}

void CProjectManager::InternalDump(CInternalDump& dump) const {
    dump.Dump("m_ValidTill", m_ValidTill);
    dump.Dump("m_Timer", m_Timer.IsRegistered());
    dump.Dump("m_TimerFireTime", m_TimerFireTime);
    dump.Dump("m_AcceptMode", int(m_AcceptMode));
    // Gives only the number of projects, not their entries.
    dump.Dump("m_Projects", static_cast<long long>(m_Projects.size()));
    dump.Dump("m_IsPopulated", m_IsPopulated);
}

}  // namespace velko::sync
