#include "Agent/sync/engine/standins/FileCacheFolders.h"

#include "Agent/sync/engine/UpdateEngine.h"
#include "Agent/sync/roots/MpfUtil.h"

namespace velko::sync {

std::string FileCacheFolderForItem(CUpdateEngine* engine, CSyncItem* item) {
    const SProjectNode* project = engine->PathCache().FindProjectForItem(item);
    if (!project || !project->m_Root || project->m_Root->path().empty()) return std::string();
    return project->m_Root->path() + "/" + FILE_CACHE_FOLDER_NAME;
}

std::vector<SCacheFolderRecord> FileCacheFolderList(CUpdateEngine* engine) {
    std::vector<SCacheFolderRecord> out;
    engine->ProjectsDb().TraverseRoots([&](CSyncRoot* root) {
        if (root->path().empty()) return;
        out.push_back({root->id(), root->path(), root->path() + "/" + FILE_CACHE_FOLDER_NAME});
    });
    return out;
}

}  // namespace velko::sync
