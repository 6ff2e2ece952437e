/*
 * Forwards the requests of local file operations to the update engine's components, fetching the
 * component through m_Engine at call time instead of keeping a pointer of its own. The engine is
 * not owned here and must outlive the host. Agent clients, which the engine returns by pointer,
 * are tested before use, so without one a notification is dropped and a request returns false.
 */
#include "Agent/sync/files/EngineLocalOpsHost.h"

#include <cstdlib>

#include "Agent/sync/engine/UpdateEngine.h"
#include "Agent/sync/commands/RequestAnswers.h"
#include "Agent/sync/commands/UndeleteCommand.h"
#include "Agent/sync/roots/ProjectFolder.h"
#include "Agent/sync/update/LocalUpdate.h"
#include "Agent/sync/update/UpdatePathNotification.h"
#include "common/base/Logger.h"
#include "common/os/Paths.h"

namespace velko::sync {

CItemsDb& CEngineLocalOpsHost::Items() { return m_Engine->ItemsDb(); }
CPathCache& CEngineLocalOpsHost::Paths() { return m_Engine->PathCache(); }

// Without a configuration the answer is one default-constructed object shared by later calls, so
// callers need no null test. The reference keeps nothing alive: use it at once rather than holding
// it across a change of configuration.
const CSyncConfig& CEngineLocalOpsHost::Config() {
    static const CSyncConfig kNone;
    CSyncConfigPtr config = m_Engine->Config();
    return config ? *config : kNone;
}

void CEngineLocalOpsHost::NotifyConflictResolved(const SConflictResolvedNotification& notification) {
    if (CItemStatusClient* client = m_Engine->ItemStatusClient()) client->NotifyConflictResolved(notification);
}

long CEngineLocalOpsHost::Random() { return random(); }

// The look-up takes a non-const item, hence the cast. When it finds no project folder the result
// is null, and NullTraits() supplies the traits for that case.
CFileSystemTraits* CEngineLocalOpsHost::ProjectFolderTraits(const CSyncItem& item) {
    CProjectFolder* folder = ProjectFolderForItem(const_cast<CSyncItem&>(item));
    return folder ? &folder->Traits() : nullptr;
}
CFileSystemTraits& CEngineLocalOpsHost::NullTraits() { return SharedNullTraits(); }

void CEngineLocalOpsHost::CommitUpdateCommand(long long itemId, const std::string& kind) {
    m_Engine->CommitUpdateCommand(itemId, kind);
}

CUpdatedItems& CEngineLocalOpsHost::UpdatedItems() { return m_Engine->UpdatedItems(); }
CDirectoryScanner* CEngineLocalOpsHost::Scanner() { return m_Engine->DirectoryScanner(); }
CRunLoop CEngineLocalOpsHost::Loop() { return m_Engine->CallQueue().GetLoop(); }
void CEngineLocalOpsHost::Post(std::function<void()> call) { m_Engine->CallQueue().Call(std::move(call)); }
bool CEngineLocalOpsHost::IsStarted() { return m_Engine->Status() == CUpdateEngine::ENGINE_STARTED; }

// Rethrowing inside the guard lets it see the exception with its original type. The line number
// passed is the one here, not where the error arose, so operation has to tell the origin. error
// must hold an exception, since rethrowing a null pointer is undefined.
void CEngineLocalOpsHost::HandleException(const char* operation, std::exception_ptr error) {
    VELKO_SYNC_GUARD(m_Engine, operation, __LINE__, false, std::rethrow_exception(error));
}

// The manager keeps its reference while the folder is in its map; engine-thread callers finish
// with the folder before the manager's next reconcile can drop it.
CProjectFolder* CEngineLocalOpsHost::ProjectFolderForItem(CSyncItem& item) {
    return m_Engine->ProjectFolders().ProjectFolderForItem(&item).Get();
}

bool CEngineLocalOpsHost::IsPathStored(const std::string& path) {
    return m_Engine->ProjectFolders().IsPathStored(CParsedPath(path, 1));
}

bool CEngineLocalOpsHost::IsPathSubtreeStored(const std::string& path) {
    return m_Engine->ProjectFolders().IsPathSubtreeStored(CParsedPath(path, 1));
}

bool CEngineLocalOpsHost::IsFileNameStored(const std::string& name) {
    return m_Engine->ProjectFolders().IsFileNameStored(name);
}

// The id goes to the log only. Requests for folders 12 and 40 reach the manager as the same call,
// which names no folder.
void CEngineLocalOpsHost::RequestReconcile(long long rootFolderItemId) {
    VLOG(4, "Sync: reconcile requested for project folder " << rootFolderItemId);
    m_Engine->ProjectFolders().RequestReconcile();
}

std::string CEngineLocalOpsHost::CachePath(CSyncItem& item, const SContentReqType* type) {
    return m_Engine->FileCache().GetCachePath(&item, type);
}
bool CEngineLocalOpsHost::DetachProject(CSyncItem& item) { return m_Engine->LocalUpdate().DetachProject(&item); }

void CEngineLocalOpsHost::NotifyDroppedChange(EDropModificationReason reason, const std::string& path) {
    if (CItemStatusClient* client = m_Engine->ItemStatusClient()) client->NotifyDroppedChange(reason, path);
}

void CEngineLocalOpsHost::ProcessScanResult(const CDirectoryScannerResultPtr& result) {
    VLOG(4, "Sync: scan result " << result->m_Path);
    CUpdatePathNotification::Process(m_Engine, *result);
}

void CEngineLocalOpsHost::PostponeProject(CSyncItem& item) { m_Engine->ObsoleteItems().PostponeProject(&item); }
void CEngineLocalOpsHost::PostponeRoot(CSyncRoot& root) { m_Engine->ObsoleteItems().PostponeRoot(&root); }
bool CEngineLocalOpsHost::ResolveLocalCopy(CSyncItem& item) {
    return EngineServerUpdate(m_Engine).ResolveLocalCopy(&item);
}
// The visitor type needs its full qualification because inside this method the plain name means
// the method itself. The command found is not handed over to the caller, who must not delete it.
CUndeleteCommand* CEngineLocalOpsHost::FindUndeleteCommand(const std::string& trashFilePath) {
    ::velko::sync::FindUndeleteCommand find(trashFilePath);
    m_Engine->UpdateScheduler().Traverse(find);
    return find.Found();
}

// release() gives up ownership before the call, so the scheduler's side owns the command from here
// on and the caller's pointer is empty.
void CEngineLocalOpsHost::ScheduleUndelete(std::unique_ptr<CUndeleteCommand> command) {
    m_Engine->UpdateScheduler().Process(command.release(), false);
}

// False covers both a missing client and a request the client turned down; callers cannot tell the
// two apart.
bool CEngineLocalOpsHost::RequestRenameLockedFile(const std::string& from, const std::string& to) {
    CTwoWaySyncCoreClient* client = m_Engine->CoreClient();
    return client && client->RequestRenameLockedFile(from, to);
}

bool CEngineLocalOpsHost::RequestLockFile(const SLockRequest& request) {
    CTwoWaySyncCoreClient* client = m_Engine->CoreClient();
    return client && client->RequestLockFile(request);
}

void CEngineLocalOpsHost::RequestCacheFile(const SCacheRequest& request) {
    if (CTwoWaySyncCoreClient* client = m_Engine->CoreClient()) client->RequestCacheFile(request);
}

}  // namespace velko::sync
