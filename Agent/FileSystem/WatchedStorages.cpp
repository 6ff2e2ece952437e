/*
 * Passes each watcher call straight on to the Storage it names and hands back that storage's
 * result, keeping no state of its own.
 */
#include "Agent/FileSystem/WatchedStorages.h"

#include "Agent/FileSystem/Storage.h"

namespace velko {

// The pointer is dereferenced unchecked, here and in the methods below, so it must not be null.
// The caller gets its own copy of the string.
std::string CStorageRootAccess::Root(Storage* storage) { return storage->Root(); }

bool CStorageRootAccess::IsInShare(Storage* storage, const std::string& path) { return storage->IsInShare(path); }

void CStorageRootAccess::UpdatePath(Storage* storage, CDirectoryScannerResult& result) { storage->UpdatePath(result); }

bool CStorageRootAccess::UpdateFiles(Storage* storage, const std::string& folder,
                                     const std::vector<SChangedFile>& files) {
    return storage->UpdateFiles(folder, files);
}

void CStorageRootAccess::UpdateNode(Storage* storage, const std::string& path, const struct stat& st, const void* id) {
    storage->UpdateNode(path, st, id);
}

void CStorageRootAccess::DeleteNode(Storage* storage, const void* id) { storage->DeleteNode(id); }

bool CStorageRootAccess::PathForId(Storage* storage, const void* id, std::string& path) {
    return storage->PathForId(id, path);
}

}  // namespace velko
