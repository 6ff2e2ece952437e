#include "Agent/sync/engine/standins/FileCacheFolders.h"

#include "Agent/sync/engine/UpdateEngine.h"
#include "Agent/sync/roots/MpfUtil.h"

namespace velko::sync {

// The folder of a root as its project folder has it: an external project's root records the
// folder above the project, but the project folder (and its downloads) is the project's own.
std::string FileCacheFolderForItem(CUpdateEngine* engine, CSyncItem* item) {
    const SProjectNode* project = engine->PathCache().FindProjectForItem(item);
    if (!project || !project->m_Root) return std::string();
    const std::string path = engine->PathCache().Path(project->m_Root.Get());
    if (path.empty()) return std::string();
    return path + "/" + FILE_CACHE_FOLDER_NAME;
}

std::vector<SCacheFolderRecord> FileCacheFolderList(CUpdateEngine* engine) {
    std::vector<CSyncRootPtr> roots;
    engine->ProjectsDb().TraverseRoots([&](CSyncRoot* root) { roots.emplace_back(root); });
    std::vector<SCacheFolderRecord> out;
    for (const CSyncRootPtr& root : roots) {
        const std::string path = engine->PathCache().Path(root.Get());
        if (path.empty()) continue;
        out.push_back({root->id(), path, path + "/" + FILE_CACHE_FOLDER_NAME});
    }
    return out;
}

}  // namespace velko::sync
