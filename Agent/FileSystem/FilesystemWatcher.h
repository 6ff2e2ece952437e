#pragma once
// The storage watcher as the share storage and the storage roots see it: it follows the folders
// of every registered storage and feeds their changed folders to the directory scanner. The
// agent's implementations sit on inotify (the FSEvents-style watcher) and on the query layer.
//
// Threads: Start, Halt, AddStorage, RemoveStorage and StartFullRescan are called on the
// share-info worker, usually with the share storage's mutex held: an implementation must never
// call back into the share storage while holding a lock of its own that such a caller could
// need. RescanFolder may come from the same worker. A second AddStorage of the same storage is
// ignored; RemoveStorage of an unknown one does nothing.
#include <string>

namespace velko {

class CConfiguration;
class CDirectoryScanner;
class Storage;

class CFilesystemWatcher {
public:
    virtual ~CFilesystemWatcher() = default;
    // Starts watching with the shared scanner (not owned; it outlives the watcher's use of it).
    virtual bool Start(CDirectoryScanner* scanner) = 0;
    virtual void Halt() = 0;
    // The storage is not owned; it stays alive until RemoveStorage returned.
    virtual void AddStorage(Storage* storage) = 0;
    virtual void RemoveStorage(Storage* storage) = 0;
    // Whether every watched storage had its first complete scan.
    virtual bool IsScanCompleted() const = 0;
    virtual void StartFullRescan() = 0;
    virtual void RescanFolder(const std::string& path, bool recursive) = 0;
    // A folder whose listing could not be stored earlier (a full disk): queued ahead of the
    // ordinary rescans and listed without the scanner's pause, since the inventory is behind.
    // Call it for parents before their subfolders. Watchers without such a lane rescan it.
    virtual void CatchUpFolder(const std::string& path, bool recursive) { RescanFolder(path, recursive); }
    virtual void SetConfiguration(CConfiguration& configuration) = 0;
};

}  // namespace velko
