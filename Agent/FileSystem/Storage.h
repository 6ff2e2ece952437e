#pragma once
// One backed-up root folder of the inventory (a "share" on the service): a configured backup
// folder or a volume's top folder. It is the single entry through which the watchers and the
// directory scanner report what they found in it: each report becomes a change entry or a folder
// listing for the pending-update store, which decides what is new, changed, moved or gone. What
// a storage decides itself is the life of its root: on line, off line, on a renamed volume,
// deleted.
//
// Removable volumes are mounted by udisks at "<media folder>/<user>/<volume>" (media folders
// /run/media and /media). A root below such a folder whose volume folder is gone is off line; a
// volume that comes back under another name is recognised by its serial (the file-system UUID or
// the disk's serial) and the storage is reported renamed to the same path below the new folder.
//
// Threads: every operation that touches the database holds the share database's mutex for its
// database work; the storage has no lock of its own. UpdatePath runs on the share-info worker
// (scan results), UpdateNode and DeleteNode on watcher threads or the main thread,
// NotifyFileUploaded on the chunk-upload thread, Reconcile on the worker with the share storage's
// mutex held. The watcher is called without the database's mutex, so a watcher may wait for its
// own thread while that thread reports into a storage.
//
// Failures: UpdatePath, UpdateFiles, UpdateNode, DeleteNode, PathForId and NotifyFileUploaded catch database
// failures, log them, record them in the share database and, on the share-info worker, stop the
// worker's loop (its owner then saves or rebuilds the database). Reconcile and
// DetectVolumeRename let them reach the caller. InvalidateThumbs ignores them.
#include <sys/stat.h>

#include <list>
#include <string>
#include <vector>

#include "Agent/fsbase/DirectoryScannerResult.h"
#include "Agent/FileSystem/Nodes.h"
#include "Agent/FileSystem/WatchedStorages.h"
#include "common/os/PathContainment.h"
#include "platform/runloop/EventLoop.h"

namespace velko {

namespace system {
class IBlockDevices;
}

class CShareDb;
class CFilesystemWatcher;

// Where a storage looks for volumes. The defaults are the live machine; tests give a fixture
// tree with its own mount table and devices.
struct SStorageVolumes {
    // Folders below which removable volumes appear as "<user>/<volume>"; no trailing "/".
    std::vector<std::string> mediaFolders{"/run/media", "/media"};
    // Where /proc/self/mountinfo is read ("/" live).
    std::string mountRoot = "/";
    // Block devices; null for udev.
    system::IBlockDevices* devices = nullptr;
};

// The removable volume's folder that holds path ("<media folder>/<user>/<volume>"), or empty when
// path does not lie in a volume folder below one of the media folders.
std::string RemovableVolumeFolder(const std::string& path, const std::vector<std::string>& mediaFolders);

class Storage {
public:
    // A folder the configuration adds: the root is the resolved path; no server row yet.
    Storage(CShareDb& db, const std::string& path, const std::string& name);
    // A storage the server mirror holds.
    Storage(CShareDb& db, const CNodeStoragePtr& row);
    Storage(const Storage&) = delete;
    Storage& operator=(const Storage&) = delete;

    // Whether path is the root or lies below it.
    bool IsInShare(const std::string& path);
    // Brings the root's state into the pending updates (removed: deleted; existing: on line with
    // its modification time and the volume's serial; on a renamed volume: renamed; on a volume
    // that is not mounted: off line; otherwise deleted) and registers the storage with the
    // watcher exactly while its root exists and is configured. The watcher may be null.
    void Reconcile(CFilesystemWatcher* watcher, bool removed);
    // Whether the root's volume is mounted under another name with the same path below it; sets
    // the rename target.
    bool DetectVolumeRename();
    // One finished folder scan of this storage: a listing goes to the pending store and the
    // folders it wants read again are queued with the scanner that produced it (priority 3, same
    // client); a failure is logged ("add-fda" asks for access when reading was not permitted).
    void UpdatePath(CDirectoryScannerResult& result);
    // Only these files of folder changed, found as the scanner would have listed them: recorded
    // as that listing would record them. False, with nothing recorded, when that cannot be done
    // exactly; the folder must then be listed. Share-info worker.
    bool UpdateFiles(const std::string& folder, const std::vector<SChangedFile>& files);
    // One file or folder as it is now; id is the watcher's node id (null for none).
    void UpdateNode(const std::string& path, const struct stat& st, const void* id);
    void DeleteNode(const void* id);
    void DeleteNode(const std::string& path);
    // The path of the mirror's file or folder with this node id.
    bool PathForId(const void* id, std::string& out);
    // Marks the file's content uploaded, unless time is neither 0 nor the mirror's modification
    // time (content of another version of the file).
    void NotifyFileUploaded(const std::string& path, long time);
    void InvalidateThumbs(const std::string& folder, const std::list<std::string>& names);

    const std::string& Root() const { return m_Root; }
    const std::string& Path() const { return m_Path; }
    const std::string& Name() const { return m_Name; }
    const std::string& RenameTarget() const { return m_RenameTarget; }
    // Database mutex held.
    const CNodeStoragePtr& ServerStorage() const { return m_ServerStorage; }
    // The mirror's row after a commit changed it. Database mutex held.
    void SetServerStorage(const CNodeStoragePtr& row) { m_ServerStorage = row; }
    CShareDb& ShareDb() const { return *m_ShareDb; }

    // The share-info worker's loop: a database failure there stops it. Set by the owner.
    void SetWorkerLoop(platform::CEventLoop* loop) { m_WorkerLoop = loop; }
    // Not owned; must outlive the storage. The live machine's by default.
    void SetVolumes(const SStorageVolumes* volumes);

private:
    // Logs and records the exception being handled. A full disk stops nothing: rescan (the
    // storage's root when empty, recursive or not) is kept for a listing when space returns.
    // Otherwise the worker's loop stops. Database mutex held.
    void HandleFailure(int line, const std::string& rescan = std::string(), bool recursive = false);

    CShareDb* m_ShareDb;
    CNodeStoragePtr m_ServerStorage;  // guarded by the database mutex
    std::string m_Root;
    std::string m_Path;
    std::string m_Name;
    std::string m_RenameTarget;
    platform::CEventLoop* m_WorkerLoop = nullptr;
    const SStorageVolumes* m_Volumes;
};

}  // namespace velko
