#pragma once
// What the storage watchers ask of a storage root. The watchers know a storage only by its
// `Storage*` (the key the share storage registers and removes them with) and reach it through
// this interface, so the roots' own class needs no virtual functions and the watchers' tests can
// see what would reach the share-info database.
//
// Threads: Root and IsInShare on the share-info worker (registration); UpdatePath and
// UpdateFiles on the worker (scan results, file reports); UpdateNode, DeleteNode and PathForId on the query watcher's thread. The
// storage behind the pointer stays alive until the watcher's RemoveStorage returned.
#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <vector>

#include "Agent/fsbase/DirectoryScannerResult.h"

namespace velko {

class Storage;

// The watchers take a folder's listing from the scanner this many entries at a time, while the
// storage applies it: a folder of any size costs the memory of one part.
constexpr size_t kListingPartSize = 4096;

// One file of a folder as the watcher found it when its change was reported, with what the
// scanner's listing would have said of it: present (a regular file the backup stores) with its
// attributes, or absent (gone, or no longer something the backup stores).
struct SChangedFile {
    std::string name;  // a child name of the folder
    bool present = false;
    int64_t mtime = 0;
    int64_t size = 0;
    uint64_t inode = 0;
};

class CWatchedStorages {
public:
    virtual ~CWatchedStorages() = default;
    // The storage's resolved root folder.
    virtual std::string Root(Storage* storage) = 0;
    // Whether path lies in the storage (the root or below it).
    virtual bool IsInShare(Storage* storage, const std::string& path) = 0;
    // One folder's listing (or the error that kept it from being read); a listing in parts is
    // read during the call (CDirectoryScannerResult::ForEachEntry).
    virtual void UpdatePath(Storage* storage, CDirectoryScannerResult& result) = 0;
    // Only these files of folder changed (the rest of it as last recorded). False when they
    // cannot be recorded as exactly as a listing of the folder would record them: the folder must
    // be listed instead; nothing was recorded then.
    virtual bool UpdateFiles(Storage* storage, const std::string& folder, const std::vector<SChangedFile>& files) = 0;
    // A file or folder as it is now; id: the watcher's non-zero key of the node.
    virtual void UpdateNode(Storage* storage, const std::string& path, const struct stat& st, const void* id) = 0;
    // The node with this key is gone.
    virtual void DeleteNode(Storage* storage, const void* id) = 0;
    // The path of the recorded node with this key.
    virtual bool PathForId(Storage* storage, const void* id, std::string& path) = 0;
};

// The storage roots themselves (Storage.h), as the file-system module hands them to a watcher.
class CStorageRootAccess : public CWatchedStorages {
public:
    std::string Root(Storage* storage) override;
    bool IsInShare(Storage* storage, const std::string& path) override;
    void UpdatePath(Storage* storage, CDirectoryScannerResult& result) override;
    bool UpdateFiles(Storage* storage, const std::string& folder, const std::vector<SChangedFile>& files) override;
    void UpdateNode(Storage* storage, const std::string& path, const struct stat& st, const void* id) override;
    void DeleteNode(Storage* storage, const void* id) override;
    bool PathForId(Storage* storage, const void* id, std::string& path) override;
};

}  // namespace velko
