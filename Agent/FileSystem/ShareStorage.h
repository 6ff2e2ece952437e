#pragma once
// The front object of the backup inventory: the share-info database, the backed-up storage roots
// (one Storage per configured backup folder or volume), the share-info filter list and the
// share-info sequence. It keeps the storages in step with the configured backup folders, hands
// every on-line storage to the storage watcher, writes the share-info document (complete
// inventory or pending update) and folds an update the service accepted into the server mirror.
//
// Threads. The share-info worker runs everything except the queries (GetTotalFiles,
// GetTotalFolders, GetTotalSize, HaveChanges, GetSequence, GetSequenceThrow, GetShareInfoStatus,
// NotifyFileUploaded, NotifyExcludedFile, InvalidateThumbs), which other threads may call. Every
// public operation takes the recursive storage mutex for its whole run; database work nests the
// share database's mutex inside it, then the doghouse rule lock: never the other way round. The
// watcher is called with the storage mutex held, so it must never call back into this object
// while holding a lock of its own that a caller of this object could hold.
//
// Failures. Database exceptions are caught, logged with their kind and source line, recorded in
// the share database (which decides whether the file is kept or rebuilt) and, on the share-info
// worker only (SetWorkerLoop), stop the worker's loop; the operation then returns its neutral
// value (false, 0, ""). GetSequenceThrow lets them through.
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "Agent/FileSystem/ShareDb.h"
#include "Agent/FileSystem/ShareInfoFilters.h"
#include "Agent/FileSystem/ShareInfoUpdate.h"
#include "Agent/FileSystem/Storage.h"
#include "Agent/FileSystem/WatchedStorages.h"
#include "common/base/RefCounted.h"
#include "common/base/Thread.h"
#include "common/data/Xml.h"
#include "common/system/Volumes.h"
#include "platform/clock/Clock.h"
#include "platform/runloop/EventLoop.h"

namespace velko {

class CConfiguration;
class CFilesystemWatcher;

class CShareStorage {
public:
    // The share-info state of a file for the store engine (GetShareInfoStatus).
    enum EShareInfoStatus {
        kUnknown = 0,         // neither pending nor in the mirror
        kNoAnswer = 1,        // no database, or the lookup failed
        kPendingNew = 2,      // pending update of a new file
        kPendingModified = 3, // pending update of a modified file
        kPendingOther = 4,    // pending row in state Null or Obsolete
        kInMirror = 5,        // no pending row; the service has the file
    };

    // configuration: not owned, outlives the object (may be null in tests: every volume kind is
    // then allowed, nothing is excluded, and no rename reaches the settings).
    explicit CShareStorage(CConfiguration* configuration);
    virtual ~CShareStorage();
    CShareStorage(const CShareStorage&) = delete;
    CShareStorage& operator=(const CShareStorage&) = delete;

    // Set-up (worker).
    void InitWithWatcher(CFilesystemWatcher* watcher);
    void SetFilterList(const CSmartPtr<CShareInfoFilterList*>& filters);
    CSmartPtr<CShareInfoFilterList*> FilterList();
    // The service's backup-delay rules, into the open database (none open: the next one reads
    // the saved rules at its start).
    void ApplyDoghouseRules(const std::vector<std::map<std::string, std::string>>& rules);
    // The share-info worker's loop: a database failure on that thread stops it.
    void SetWorkerLoop(platform::CEventLoop* loop);
    bool StartDb(const std::string& path, CConfiguration* configuration);
    void CloseAllStorages();
    void HaltDb();

    // Storages (worker).
    bool LoadAllStorages();
    void ReconcileShares();
    Storage* GetStorageForPath(const std::string& path);
    Storage* GetStorageForNewPath(const std::string& path);
    std::string GenerateShareName(const std::string& path);
    Storage* GetStorageByName(const std::string& name);

    // Share info (worker). GenerateXml writes the root element with the pending update or the
    // complete inventory through writer, whose stream is out; true when a document worth
    // sending was written.
    bool GenerateXml(XmlWriter& writer, std::ostream& out, bool update, CScanRequest* request);
    // Caller holds both mutexes (GenerateXml and SetSequence do). sequence, when given, is stored
    // in the mirror's commit transaction.
    // committed, when given, is set once the mirror's commit stood.
    void CommitUpdates(bool beforeInit, CScanRequest* request, const std::string* sequence = nullptr,
                       bool* committed = nullptr);
    void ProcessStorageRenames(std::map<std::string, std::string>& renames);
    // Commits the accepted update with its sequence. False when the commit did not stand (the
    // failure is recorded; after a full disk everything is as before and it may be retried).
    bool SetSequence(const std::string& sequence, CScanRequest* request);
    // Replays a journal whose replay after a commit a full disk stopped; true when none is due.
    bool RetryJournalReplay(CScanRequest* request);
    bool ReplayDue() { CMutexLock lock(m_Mutex); return m_ReplayDue; }
    std::string GetSequence();
    std::string GetSequenceThrow();
    // At the start of a database run: true when the last update went to the service under the
    // stored sequence and its answer was never committed (the process or the run ended first).
    // The service may then hold that update while the mirror does not: an undo made meanwhile
    // leaves nothing to send, and only a complete inventory brings the two together again.
    bool SentUpdateUncommitted();

    // Queries (any thread).
    int GetTotalFiles();
    int GetTotalFolders();
    long long GetTotalSize();
    bool HaveChanges();
    bool IsInitialScanCompleted();
    // Worker, at rest: the database's page cache goes back to the allocator.
    void ReleaseMemory();
    CShareDb* Db() { return m_Db.get(); }
    // The path of the open database; empty when none is open.
    std::string DbPath();
    int GetShareInfoStatus(const std::string& path);

    // Notifications into the inventory (any thread).
    void NotifyFileUploaded(const std::string& path, long time);
    void NotifyExcludedFile(const std::string& path);
    // "folder?name*name|folder?name…"
    void InvalidateThumbs(const std::string& spec);
    void InvalidateThumbs(const std::string& folder, const std::list<std::string>& names);

    // Seams for tests (before StartDb): the database's clock, the storages' volumes, the volume
    // types of configured folders and of the document, and how renamed roots reach the settings.
    void SetClock(platform::IClock* clock) { m_Clock = clock; }
    void SetVolumes(const SStorageVolumes* volumes) { m_Volumes = volumes; }
    void SetVolumeTypeFunction(std::function<EVolumeType(const std::string&)> fn) { m_VolumeType = std::move(fn); }
    void SetDocumentVolumeType(CUpdateDbXml::VolumeTypeFunction fn) { m_DocumentVolumeType = std::move(fn); }
    using CommitRenamesFunction = std::function<void(const std::map<std::string, std::string>&)>;
    void SetCommitRenamesFunction(CommitRenamesFunction fn) { m_CommitRenames = std::move(fn); }
    // The storages in root order (tests and the dump).
    std::vector<std::string> StorageRoots();
    CMutex& Mutex() { return m_Mutex; }
    // The access object the watcher reaches the storages through.
    CWatchedStorages& Access() { return m_Access; }

private:
    // Logs the exception being handled, records it and, on the worker, stops the worker's loop.
    void HandleDbException(int line);
    Storage* AddStorage(const std::string& root, const std::string& name);
    void RemoveStorage(std::map<std::string, std::unique_ptr<Storage>>::iterator it, bool tellWatcher);
    EVolumeType VolumeType(const std::string& path);
    // Both mutexes held. Throws; on failure the journal stays and the in-flight mark is set.
    void ReplayJournal(CScanRequest* request);

    CMutex m_Mutex;
    std::map<std::string, std::unique_ptr<Storage>> m_Storages;  // guarded by m_Mutex
    CConfiguration* m_Configuration;
    CFilesystemWatcher* m_Watcher = nullptr;                     // guarded by m_Mutex
    long long m_LastUpdate = 0;                                  // guarded by m_Mutex
    CSmartPtr<CShareInfoFilterList*> m_Filters;                  // guarded by m_Mutex
    std::unique_ptr<CVolumeInfoList> m_VolumeInfo;               // guarded by m_Mutex
    std::string m_DbPath;                                        // guarded by m_Mutex
    std::unique_ptr<CShareDb> m_Db;                              // guarded by m_Mutex
    platform::CEventLoop* m_WorkerLoop = nullptr;                // guarded by m_Mutex
    bool m_ReplayDue = false;                                    // guarded by m_Mutex
    platform::IClock* m_Clock = nullptr;
    const SStorageVolumes* m_Volumes = nullptr;
    std::function<EVolumeType(const std::string&)> m_VolumeType;
    CUpdateDbXml::VolumeTypeFunction m_DocumentVolumeType;
    CommitRenamesFunction m_CommitRenames;
    CStorageRootAccess m_Access;
};

}  // namespace velko
