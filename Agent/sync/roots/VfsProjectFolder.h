#pragma once
// The project folder of a virtual root, whose file contents the virtual traits keep in storage
// of their own: no watcher, no periodic rescan, no active trash. Starting it checks or creates
// the root folder and announces that the folder runs; loading its commands lets the scheduler
// reload those of every item that needs one.
//
// Engine thread only.
#include "Agent/sync/roots/ProjectFolder.h"

namespace velko::sync {

class CVfsProjectFolder : public CProjectFolder {
public:
    // traits: the engine's virtual traits unless given (tests).
    CVfsProjectFolder(CUpdateEngine* engine, long long rootId, const std::string& rootPath, ESyncRootType rootType,
                      CFileSystemTraits* traits = nullptr);

    bool Initialize() override;
    void Halt() override {}
    void LoadCommands() override;

private:
    // Throws ROOT_MISSING when the root is gone while projects live in it.
    void HandleMissingRoot(bool exists);
};

}  // namespace velko::sync
