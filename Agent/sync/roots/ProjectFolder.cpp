/*
 * Looks after one root folder on disk: makes it together with its file cache and trash folders,
 * checks whose it is, writes its project list, detaches it and starts the reload of its folder
 * hierarchies. CreateMPF and VerifyProjectRoot store the project list from the projects database
 * once the folder is accepted; the errors they raise themselves are built by CreateException, and
 * Report passes such an exception on to the engine.
 */
#include "Agent/sync/roots/ProjectFolder.h"

#include <dirent.h>
#include <sys/stat.h>

#include <set>

#include "Agent/sync/engine/UpdateEngine.h"
#include "Agent/sync/roots/MpfUtil.h"
#include "Agent/sync/roots/ProjectListRecords.h"
#include "common/base/Logger.h"

namespace velko::sync {

// Leaves the object without an engine. CreateException allows for that; methods such as
// VerifyProjectRoot and StoreProjectList use the engine directly and need the other constructor.
CProjectFolder::CProjectFolder()
    : m_Engine(nullptr), m_RootId(0), m_Trash(nullptr, 0, std::string()), m_RootType(ESyncRootType(0)),
      m_Traits(NullFs()) {}

CProjectFolder::CProjectFolder(CUpdateEngine* engine, long long rootId, const std::string& rootPath,
                               const std::string& fileCacheFolder, const std::string& trashFolder,
                               ESyncRootType rootType, CFileSystemTraits& traits, ILocalOpsHost* host)
    : m_Engine(engine), m_RootId(rootId), m_RootPath(rootPath), m_FileCacheFolder(fileCacheFolder),
      m_Trash(host ? host : engine ? &engine->LocalOpsHost() : nullptr, rootId, trashFolder), m_RootType(rootType),
      m_Traits(traits) {}

CProjectFolder::~CProjectFolder() = default;

// Looks at the file cache folder, not the root itself. stat follows links, so a link to a folder
// counts; a failing stat gives false, whatever the reason.
bool CProjectFolder::IsValid() {
    struct stat st {};
    return ::stat(m_FileCacheFolder.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string CProjectFolder::ImportPath() const { return m_RootPath + "/" + IMPORT_FOLDER_NAME; }

// The path and mpf parameters are set in each case; id and name are added only when the path cache
// is bound and yields the root's item.
CProjectFolderException CProjectFolder::CreateException(ESyncError error) {
    CProjectFolderException e(error);
    e.m_Params["path"] = m_RootPath;
    e.m_Params["mpf"] = m_RootType == MASTER_PROJECT_FOLDER ? "1" : "0";
    if (m_Engine && m_Engine->PathCache().IsBound()) {
        CSyncItemPtr item = m_Engine->PathCache().FindRootFolderForPath(m_RootPath);
        // The path tree is filled lazily: a project folder nobody has resolved yet is found by
        // its path.
        if (!item) {
            item = m_Engine->PathCache().FindItem(m_RootPath);
            if (item && item->parent_id() != 0) item = nullptr;
        }
        if (item) {
            if (item->has_srv_file_id()) e.m_Params["id"] = item->srv_file_id();
            CSyncProjectPtr project = m_Engine->ProjectsDb().FindForRoot(item->id());
            if (project) e.m_Params["name"] = project->name();
        }
    }
    return e;
}

void CProjectFolder::Report(const CProjectFolderException& e) { m_Engine->ReportError(e.m_Error, e.m_Params, ""); }

// Each step runs only if the one before succeeded. A cache or trash folder that already exists
// counts as success; an exists error for the root itself is not forgiven here. The list comes last
// because its file is given the cache folder to live in.
void CProjectFolder::CreateMPF() {
    os::EStatusCode status = os::CreateRootFolder(m_RootPath);
    if (status == os::kSuccess) {
        status = os::CreateFolder(m_FileCacheFolder);
        if (status == os::kFileExistsError) status = os::kSuccess;
    }
    if (status == os::kSuccess) {
        status = os::CreateFolder(m_Trash.Path());
        if (status == os::kFileExistsError) status = os::kSuccess;
    }
    if (status == os::kSuccess) {
        StoreProjectList();
        return;
    }
    VLOG(1, "Cannot create project root folder: path=" << m_RootPath << " error=" << os::EnumString(status));
    CProjectFolderException e = CreateException(SYNC_ERROR_CANNOT_CREATE_ROOT);
    e.SetStatus(status);
    throw e;
}

void CProjectFolder::VerifyProjectRoot() {
    const std::string& rcid = m_Engine->Config()->Rcid();
    const std::string owner = DetectProjectFolderOwner(rcid, m_RootPath);
    if (owner == rcid) return;
    if (owner.empty() || owner == PROJECT_FOLDER_NO_ID) {
        // adopted below
    } else if (owner == PROJECT_FOLDER_NOT_EMPTY) {
        // An external folder may bring its own content. Other roots may not, unless what they
        // visibly hold is this root's own projects.
        if (m_RootType != EXTERNAL_PROJECT_FOLDER && !HoldsOnlyOwnProjects()) {
            VLOG(1, "New project root is not empty folder: " << m_RootPath);
            throw CreateException(SYNC_ERROR_NEW_ROOT_NOT_EMPTY);
        }
    } else {
        VLOG(1, "Sync project root not owned: path=" << m_RootPath << " RCID=" << owner);
        CProjectFolderException e = CreateException(SYNC_ERROR_ROOT_NOT_OWNED);
        e.m_Params["owner"] = owner;
        throw e;
    }
    os::CreateFolder(m_FileCacheFolder);
    os::CreateFolder(m_Trash.Path());
    StoreProjectList();
}

// The service may have the agent make a project's folder in a master folder whose own start is
// still to come (a subscription arriving with the login): those folders are the agent's, not a
// stranger's content.
bool CProjectFolder::HoldsOnlyOwnProjects() {
    CSyncRootPtr root = m_Engine->ProjectsDb().LoadRoot(m_RootId);
    if (!root) return false;
    std::set<std::string> own;
    for (const SProjectListEntry& entry : m_Engine->ProjectsDb().ProjectsInSyncRoot(root.Get(), false))
        own.insert(entry.Path);
    // Without projects the loop below would accept a folder that holds hidden entries only, so the
    // answer is settled here.
    if (own.empty()) return false;
    DIR* dir = opendir(m_RootPath.c_str());
    if (!dir) return false;
    bool onlyOwn = true;
    while (dirent* entry = readdir(dir)) {
        const std::string name = entry->d_name;
        if (name.empty() || name[0] == '.') continue;
        // Full paths are compared: with root /home/a/P, the entry x must be listed as /home/a/P/x.
        // Files count too, so one stray visible file gives false.
        if (!own.count(m_RootPath + "/" + name)) {
            onlyOwn = false;
            break;
        }
    }
    closedir(dir);
    return onlyOwn;
}

void CProjectFolder::StoreProjectList() {
    CSyncRootPtr root = m_Engine->ProjectsDb().LoadRoot(m_RootId);
    if (!root) return;
    const CSyncConfigPtr config = m_Engine->Config();
    contract::CProjectListFile file(config->Rcid(), m_FileCacheFolder, config->MasterProjectFolder());
    file.m_Entries = ToProjectListRecords(m_Engine->ProjectsDb().ProjectsInSyncRoot(root.Get(), false));
    file.m_Loaded = true;
    file.Store();
}

// Only an external folder can be detached; others are left untouched with false. The list is
// discarded before the cache folder it was opened with is removed, and the result tells only about
// that discard, not about the two removals.
bool CProjectFolder::Detach() {
    if (m_RootType != EXTERNAL_PROJECT_FOLDER) return false;
    VLOG(4, "Sync detach EPF: " << m_RootPath);
    const CSyncConfigPtr config = m_Engine->Config();
    contract::CProjectListFile file(config->Rcid(), m_FileCacheFolder, config->MasterProjectFolder());
    const bool discarded = file.Discard();
    os::AllowDelete(m_RootPath);
    os::RecursiveRemoveFolder(m_Trash.Path());
    os::RecursiveRemoveFolder(m_FileCacheFolder);
    return discarded;
}

// An external folder is a single item, reloaded directly. Otherwise the nodes under the root path
// are traversed and LoadMpfHierarchy reloads those that have an item.
void CProjectFolder::LoadCommands() {
    CPathCache& paths = m_Engine->PathCache();
    if (m_RootType == EXTERNAL_PROJECT_FOLDER) {
        CSyncItemPtr item = paths.FindItem(m_RootPath);
        if (!item) return;
        VLOG(3, "Sync load folder hierarchy: " << item->Dump());
        m_Engine->UpdateScheduler().ReloadFolderHierarchy(item.Get());
        return;
    }
    paths.TraverseNodes(m_RootPath, LoadMpfHierarchy{m_Engine});
}

void CProjectFolder::ReportRemoved() { Report(CreateException(SYNC_ERROR_ROOT_REMOVED)); }

void LoadMpfHierarchy::operator()(long long, long long itemId, const std::string&) const {
    // A node with item id 0 has nothing to load; one whose item the database no longer returns is
    // skipped too.
    if (itemId == 0) return;
    CSyncItemPtr item = m_Engine->ItemsDb().Load(itemId);
    if (!item) return;
    VLOG(3, "Sync load folder hierarchy: " << item->Dump());
    m_Engine->UpdateScheduler().ReloadFolderHierarchy(item.Get());
}

}  // namespace velko::sync
