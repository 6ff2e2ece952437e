/*
 * Starts a virtual root's project folder: the state of the root on disk decides between verifying
 * it, creating it and refusing to start, and the outcome is reported either way.
 */
#include "Agent/sync/roots/VfsProjectFolder.h"

#include <sys/stat.h>

#include "Agent/sync/engine/UpdateEngine.h"
#include "Agent/sync/roots/MpfUtil.h"
#include "common/base/Logger.h"

namespace velko::sync {

CVfsProjectFolder::CVfsProjectFolder(CUpdateEngine* engine, long long rootId, const std::string& rootPath,
                                     ESyncRootType rootType, CFileSystemTraits* traits)
    : CProjectFolder(engine, rootId, rootPath, rootPath + "/" + FILE_CACHE_FOLDER_NAME,
                     rootPath + "/" + TRASH_FOLDER_NAME, rootType,
                     traits ? *traits : engine->FsTraits(FS_TYPE_VIRTUAL)) {}

// This has to run before CreateMPF. Otherwise a root that vanished would be made anew and empty
// while the database still lists projects in it.
void CVfsProjectFolder::HandleMissingRoot(bool exists) {
    if (exists || !m_Engine->ProjectsDb().HaveProjects(m_RootPath)) return;
    VLOG(1, "Master project folder missing: path=" << m_RootPath);
    throw CreateException(SYNC_ERROR_ROOT_MISSING);
}

bool CVfsProjectFolder::Initialize() {
    try {
        struct stat st {};
        const bool exists = ::stat(m_RootPath.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
        HandleMissingRoot(exists);
        if (exists) VerifyProjectRoot();
        else CreateMPF();
        VLOG(3, "Sync project folder started: " << m_RootPath);
        // A successful start is reported through the same exception type as a failure, but this
        // one is never thrown.
        Report(CreateException(SYNC_ERROR_WATCHER_STARTED));
    } catch (const CProjectFolderException& e) {
        Report(e);
        return false;
    }
    return true;
}

void CVfsProjectFolder::LoadCommands() { m_Engine->UpdateScheduler().Load(); }

}  // namespace velko::sync
