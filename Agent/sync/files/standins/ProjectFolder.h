#pragma once
// Stand-in of a sync root's project folder, with what the local file operations use of it: the
// root's path and type, its hidden ".FileCache" and ".Trash" folders, the trash, and the traits
// of the root's kind. Replaced, not extended, when the local file operations take the roots'
// `CProjectFolder`; named apart from it so that both can be linked.
#include <string>

#include "Agent/sync/engine/TwoWaySyncCoreCommon.h"
#include "Agent/sync/files/TrashFolder.h"
#include "Agent/sync/roots/MpfUtil.h"

namespace velko::sync {

class CFileSystemTraits;

class CLocalProjectFolder {
public:
    CLocalProjectFolder(ILocalOpsHost* host, long long rootId, const std::string& rootPath, ESyncRootType rootType,
                   CFileSystemTraits* traits)
        : m_RootId(rootId),
          m_RootPath(rootPath),
          m_CachePath(rootPath + "/" + FILE_CACHE_FOLDER_NAME),
          m_TrashPath(rootPath + "/" + TRASH_FOLDER_NAME),
          m_RootType(rootType),
          m_Traits(traits),
          m_Trash(host, rootId, m_TrashPath) {}

    long long RootId() const { return m_RootId; }
    const std::string& RootPath() const { return m_RootPath; }
    const std::string& CachePath() const { return m_CachePath; }
    const std::string& TrashPath() const { return m_TrashPath; }
    ESyncRootType RootType() const { return m_RootType; }
    CFileSystemTraits* Traits() const { return m_Traits; }
    CTrashFolder& Trash() { return m_Trash; }
    // The project was detached from its root (its folder stays on disk).
    void Detach() { m_Detached = true; }
    bool Detached() const { return m_Detached; }

private:
    long long m_RootId;
    std::string m_RootPath;
    std::string m_CachePath;
    std::string m_TrashPath;
    ESyncRootType m_RootType;
    CFileSystemTraits* m_Traits;
    bool m_Detached = false;
    CTrashFolder m_Trash;
};

}  // namespace velko::sync
