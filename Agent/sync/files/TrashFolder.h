#pragma once
// The hidden ".Trash" folder of a sync root. When the engine deletes a local file (the service
// deleted it) or replaces one by a newer download, the old file is renamed in here under a random
// name and recorded in deleted_files. The trash keeps such a file while some program holds it
// open and at least for the configured clean-up delay, restores it when the user changes it in
// the meantime, and deletes it afterwards; a rescan removes files nobody recorded.
//
// Threads: everything runs on the engine thread, except ListOpenFilesDetached, which runs on one
// worker thread shared by all trash folders (reading the open files of the processes takes a
// while; the thread exists only while some folder is initialised and not halted), and
// OnDirectoryScanCompleted, which the directory scanner calls on its thread. Both only post work
// back to the engine's call queue. The table of live trash folders, through which the
// worker's results find their folder, is guarded by one recursive lock common to all folders; a
// result for a folder halted in between is dropped.
#include <ctime>
#include <functional>
#include <memory>
#include <set>
#include <string>

#include "Agent/fsbase/DirectoryScanner.h"
#include "Agent/sync/files/DeletedFile.h"
#include "common/os/FileSystem.h"
#include "common/runtime/RunLoop.h"

namespace velko::sync {

class CSyncItem;
class ILocalOpsHost;

class CTrashFolder : public CDirectoryScannerClient, public CTarget {
public:
    static constexpr double kRescanInterval = 600.0;
    static constexpr double kFirstRescan = 5.0;
    static constexpr double kOpenFilesInterval = 300.0;
    static constexpr double kFirstOpenFilesCheck = 120.0;
    static constexpr double kOverdueOpenFilesCheck = 5.0;
    static constexpr double kLowDiskOpenFilesCheck = 1.0;
    static constexpr long long kLowDiskSpace = 1048576000LL;

    using OpenFileSet = std::shared_ptr<const std::set<std::string>>;
    using DiskSpaceFunction = os::EStatusCode (*)(const std::string& path, long long& bytes);
    using OpenFilesFunction = os::EStatusCode (*)(const std::string& folder, std::set<std::string>& names);

    CTrashFolder(ILocalOpsHost* host, long long rootId, const std::string& path);
    ~CTrashFolder();
    CTrashFolder(const CTrashFolder&) = delete;
    CTrashFolder& operator=(const CTrashFolder&) = delete;

    // Arms the timers, registers the folder and starts the shared worker when needed.
    void Initialize();
    // Stops the timers and unregisters; results still under way are dropped. Waits for the
    // worker when it is listing this folder's open files at that moment, and for its thread to
    // end when this was the last folder using it. Never under the registry lock.
    void Halt();

    // Moves the item's local file in here; the status of the move.
    os::EStatusCode MoveToTrash(CSyncItem& item);
    // Puts the cached file at the item's path, the original (when there is one) moved in here
    // first. Never replaces a file that appears at the path in between (3).
    os::EStatusCode PlaceNewContent(CSyncItem& item, const std::string& cachedPath);
    void UpdateDeletedFile(const std::string& name, long mtime, long long size);
    // Restores a trashed file to its path, or beside it under a conflict name; true when done.
    bool UndeleteFile(const std::string& name);
    bool UndeleteFile(CDeletedFile& row);
    // The watcher's reports for entries of the trash folder.
    void NotifyItemChanged(const CDirectoryEntry& entry);
    void NotifyItemDeleted(const CDirectoryEntry& entry);

    bool IsDirectoryScanExcluded(const std::string& path, const CDirectoryEntry& entry) override;
    void OnDirectoryScanCompleted(CSmartPtr<CDirectoryScannerResult*> result) override;

    // A non-recursive scan of the trash folder by the engine's directory scanner.
    void RequestScan();

    // --- engine-thread steps, public for the timers and the posted calls ---
    void OnRescanTimer(CTimer*);
    void OnCheckOpenFilesTimer(CTimer*);
    void ProcessOpenFiles(const OpenFileSet& openFiles);
    void NotifyDirectoryScanCompleted(const CSmartPtr<CDirectoryScannerResult*>& result);
    void ScheduleCheckOpenFiles();
    bool DiskSpaceIsLow();
    void CheckFileModified(CDeletedFile& row, const CDirectoryEntry& entry);
    void CommitDelete(CDeletedFile& row);
    // A fresh placeholder name (16 characters and the original's extension) no row carries;
    // empty when none could be made.
    std::string GenerateFilename(const std::string& originalPath);

    const std::string& Path() const { return m_Path; }
    long long RootId() const { return m_RootId; }
    bool OpenFilesTimerArmed() const { return m_OpenFilesTimer.IsRegistered(); }
    bool RescanTimerArmed() const { return m_RescanTimer.IsRegistered(); }
    time_t NextOpenFilesCheck() const { return m_NextOpenFilesCheck; }
    // Completed open-files checks, for tests that wait for the worker's round trip.
    int OpenFilesChecks() const { return m_OpenFilesChecks; }

    // Tests put in a stubbed free-space or open-files query (null restores the system's).
    static void SetDiskSpaceFunctionForTests(DiskSpaceFunction fn);
    static void SetOpenFilesFunctionForTests(OpenFilesFunction fn);
    // Called with the local path between moving the original away and placing the new content.
    static void SetBeforePlaceHookForTests(void (*hook)(const std::string& localPath));
    // Whether a folder is registered under the path (the worker's results reach it).
    static bool IsRegistered(const std::string& path);

private:
    // Runs on the shared worker.
    static void ListOpenFilesDetached(const std::string& path, uint64_t token);
    // Engine thread: hands a worker result to the folder still registered under the token.
    static void DeliverOpenFiles(const std::string& path, uint64_t token, const OpenFileSet& openFiles);
    os::EStatusCode PrepareMove(CSyncItem& item, bool missingIsFine, std::string& localPath, CDirectoryEntry& entry,
                                bool& exists, std::string& name);
    void InsertRow(CSyncItem& item, const std::string& localPath, const std::string& name,
                   const CDirectoryEntry& entry);
    bool ShouldUndeleteFile(const CDeletedFile& row);
    void OnDeletedFileModified(CDeletedFile& row);
    bool LockedForOthers(CSyncItem& item);
    os::EStatusCode LockItem(CSyncItem& item, int requestType);
    double NowSeconds() const;

    ILocalOpsHost* m_Host;
    long long m_RootId;
    std::string m_Path;
    CTimer m_RescanTimer;
    CTimer m_OpenFilesTimer;
    time_t m_NextOpenFilesCheck = 0;
    uint64_t m_Token = 0;
    int m_OpenFilesChecks = 0;
    // Initialize took a share of the worker thread, which Halt gives back.
    bool m_UsesWorker = false;
};

}  // namespace velko::sync
