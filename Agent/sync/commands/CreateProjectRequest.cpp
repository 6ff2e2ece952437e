/*
 * Sets up a project's local folder and its records when the service announces it, or refreshes a
 * project that already has a record. Process validates the request, works out whose project it is
 * and settles the root, then tries an update of the existing item before falling back to Create.
 * The root must be stored before Create runs, because Create reads it back from the records.
 * Create makes the folder on disk first and writes the records only when that worked.
 */
#include "Agent/sync/commands/CreateProjectRequest.h"

#include "Agent/sync/commands/CreateFolderRequest.h"
#include "Agent/sync/engine/UpdateEngine.h"
#include "Agent/sync/files/FileSystemTraits.h"
#include "common/base/Logger.h"
#include "common/os/Paths.h"
#include "common/text/LogText.h"

namespace velko::sync {

namespace {

// The folder the user chose for the project on this computer, as the subscribe or connect
// recorded it; empty when none was recorded by path.
std::string RecordedProjectPath(CUpdateEngine* engine, const std::string& projectId) {
    std::string path;
    if (!engine->PropertiesDb().TryGet("project-root-path-" + projectId, path)) return std::string();
    // Process strips the requested path in the same way, so "/data/Plans/" and "/data/Plans"
    // compare as equal.
    RemoveLastSlashFromPath(path);
    return path;
}

}  // namespace

void CCreateProjectRequest::Process(CUpdateEngine* engine, uint32_t msgId, const RequestParams& params) {
    VLOG(3, "Sync create project request: " << RequestLogText(params, {"username"}));
    const std::string* project = FindParam(params, "project");
    const std::string* projectId = FindParam(params, "projectid");
    const EItemPermissions permissions = GetPermissions(params);
    if (!project || !projectId || permissions == PERM_NONE) {
        // These checks run outside AnswerRequest, so each refusal has to send its own error.
        engine->SendError(msgId, RESPONSE_INVALID_PARAMETER, 0);
        return;
    }
    // The id is the key for the item lookup and for the recorded path, so an empty one is refused
    // before the name is even looked at.
    const char* refusal = projectId->empty() ? RESPONSE_INVALID_PARAMETER : ServiceNameRefusal(*project);
    if (refusal) {
        VLOG(1, "Sync create project request without a usable name or id (" << refusal << ")");
        engine->SendError(msgId, refusal, 0);
        return;
    }
    long long ownerId = 0;
    if (!ParamNumber(params, "userid", ownerId)) ownerId = 0;
    const std::string* username = FindParam(params, "username");
    std::string ownerName = username ? *username : std::string();
    long long downloadCount = 0;
    if (!ParamNumber(params, "dirtycount", downloadCount)) downloadCount = 0;
    const CSyncConfigPtr config = engine->Config();
    bool single = false;
    bool dropFolder = false;
    // The user's own project carries no owner name and may merge with an existing folder. The drop
    // folder is recognised only for other owners, and the "single" parameter is read only when
    // neither case applies. Without a configuration both tests are skipped.
    if (config && ownerId == config->UserId()) {
        ownerName.clear();
        single = true;
    } else if (config && *project == config->DropFolderName()) {
        dropFolder = true;
    } else {
        const std::string* singleText = FindParam(params, "single");
        single = singleText && *singleText == "Y";
    }

    AnswerRequest(engine, msgId, "CCreateProjectRequest", __LINE__, [&]() -> const char* {
        CSyncItemPtr item = engine->ItemsDb().FindItemWithFileId(*projectId, std::string());
        if (item) {
            // A project's item must be a folder at the top level, which is what parent id 0 means
            // here.
            if (!item->IsFolder() || item->parent_id() != 0) {
                VLOG(1, "Sync error, expected root folder: " << item->Dump());
                return RESPONSE_SYNC_ERROR;
            }
            // The project is still being removed, so it can be neither updated nor created again
            // yet.
            if (item->status() == AgentObsolete) {
                VLOG(3, "Sync: in unsubscribe mode: " << item->Dump());
                return RESPONSE_PARENT_DELETE_PENDING;
            }
        }
        const std::string* pathParam = FindParam(params, "path");
        // An empty "path" is treated like a missing one, and "fstype" is then not looked at. When
        // a path is given, an unknown type refuses the whole request, even if the path itself
        // would have been ignored.
        if (pathParam && !pathParam->empty()) {
            const std::string* fsText = FindParam(params, "fstype");
            EFsType fsType = FS_TYPE_REGULAR;
            if (fsText && *fsText == "virtual") {
                fsType = FS_TYPE_VIRTUAL;
            } else if (fsText && *fsText != "regular") {
                VLOG(1, "Sync error, invalid fs type: " << LogText(*fsText));
                return RESPONSE_INVALID_PARAMETER;
            }
            std::string path = *pathParam;
            RemoveLastSlashFromPath(path);
            const std::string recorded = RecordedProjectPath(engine, *projectId);
            // The test for an empty record is needed on its own: a path that came out empty after
            // stripping would otherwise equal a missing record.
            if (recorded.empty() || path != recorded) {
                // Not the folder the user chose here: the project goes to its recorded or the
                // default root instead.
                VLOG(1, "Sync create project ID " << *projectId << ": path " << LogText(path)
                                                  << " is not the folder chosen for it here, ignored");
            } else {
                EngineServerUpdate(engine).SetProjectRoot(*projectId, fsType, path);
            }
        }
        // When the update reports false, the code goes on to Create, also for an item that exists.
        if (item && EngineServerUpdate(engine).UpdateProject(item.Get(), *projectId, *project, ownerId, permissions))
            return nullptr;
        // A copy, because Create writes the folder name it used back into this argument.
        std::string name = *project;
        // "single" permits merging only for a project without a record. For a known item the flag
        // is passed as false, though Create may still allow a merge because of the root's type.
        const os::EStatusCode status = Create(engine, *projectId, name, ownerId, ownerName, permissions,
                                              single && !item, dropFolder, static_cast<long>(downloadCount));
        return status == os::kSuccess ? nullptr : os::EnumString(status);
    });
}

os::EStatusCode CCreateProjectRequest::Create(CUpdateEngine* engine, const std::string& projectId, std::string& name,
                                              long long ownerId, const std::string& ownerName,
                                              EItemPermissions permissions, bool single, bool dropFolder,
                                              long downloadCount) {
    CServerUpdate update = EngineServerUpdate(engine);
    CSyncRootPtr root;
    std::string folderName;
    // A recorded root wins over the default one, and its folder name over the service's: a project
    // "Plans" recorded as "Plans-old" is created as "Plans-old". A true result with a null root
    // still falls back to the default.
    if (update.RetrieveProjectRoot(projectId, root, folderName) && root) {
        if (!folderName.empty()) name = folderName;
    } else {
        root = engine->ProjectsDb().DefaultRoot();
    }
    if (!root) {
        VLOG(2, "Sync root not found, cannot create project ID " << projectId);
        return os::kFailure;
    }
    CFileSystemTraits& traits = engine->FsTraits(root->fs_type());
    CDirectoryEntry entry;
    bool merged = false;
    // In an external project folder the existing content may be taken over whoever owns the
    // project.
    const bool mergeAllowed = single || root->root_type() == EXTERNAL_PROJECT_FOLDER;
    // Fills entry with the folder really made and merged with whether an existing one was used;
    // both go into the records below.
    const os::EStatusCode status =
        traits.CreateProjectFolder(root.Get(), name, ownerName, mergeAllowed, dropFolder, entry, merged);
    if (status != os::kSuccess) {
        engine->ReportError(SYNC_ERROR_CANNOT_CREATE_ROOT,
                            {{"path", root->path() + "/" + name},
                             {"mpf", root->root_type() == MASTER_PROJECT_FOLDER ? "1" : "0"},
                             {"id", projectId},
                             {"status-code", std::to_string(int(status))}},
                            projectId);
        // Returning before the transaction means a failed folder leaves no project record.
        return status;
    }
    sqlite3x::sqlite3_transaction transaction(engine->SyncDb());
    update.CreateProject(root.Get(), entry, projectId, name, ownerId, permissions, merged, downloadCount);
    transaction.commit();
    // Only a successful call gives the caller the name found on disk; after a failure the argument
    // may hold the recorded folder name.
    name = entry.m_Name;
    return os::kSuccess;
}

}  // namespace velko::sync
