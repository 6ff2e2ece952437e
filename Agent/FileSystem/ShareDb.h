#pragma once
// The share-info database object: one SQLite file per account ("shareinfo_<rcid>.db" in the
// share-info folder) on one connection, shared by the four parts it makes and owns in this
// order: the server mirror (CServerDb), the change journal (CJournalDb), the pending-update
// store (CUpdateDb) and the doghouse rules (CDoghouseDb).
//
// Threads: the share storage makes it on the share-info worker thread; Init and Halt take its
// recursive mutex. Every other operation expects the caller to hold that mutex (and, for the
// worker's updates and commits, the share storage's mutex first). Queries from other threads
// (the store engine's status lookups, the watcher thread's changes) take the same mutexes and
// wait while a commit runs: a commit never lets go of a lock its caller holds. The error marks
// may be read from any thread.
//
// Failures: every part reports by exception (DbError, UpdateLogicException,
// sqlite3x::database_error); the owner records them here with SetDbError and the worker stops,
// saves and rebuilds the file when the marks say so.
#include <atomic>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "Agent/FileSystem/ShareDbErrors.h"
#include "common/base/Thread.h"
#include "common/data/Sqlite3x.h"
#include "platform/clock/Clock.h"

namespace velko {

class CConfiguration;
class CServerDb;
class CJournalDb;
class CUpdateDb;
class CDoghouseDb;
class CScanRequest;

class CShareDb {
public:
    // cacheOn: the setting "backup_cache_enabled"; it gives the mirror's and the pending store's
    // value caches 50 entries, or none. clock: the time source of the vacuum, the commit's batches
    // and the doghouse periods (the process clock when null); it must outlive the object.
    CShareDb(const std::string& path, bool cacheOn, platform::IClock* clock = nullptr);
    ~CShareDb();
    CShareDb(const CShareDb&) = delete;
    CShareDb& operator=(const CShareDb&) = delete;

    // Opens the file (its folder made when missing), busy timeout, schema, journal, pending
    // tables, doghouse rules, the mirror's counts. Every exception reaches the caller.
    void Init();
    // Ends the parts and closes the connection; a failure to close is logged. Never throws.
    void Halt();

    // Size of the file in bytes, -1 when it cannot be examined.
    long long DbFileSize() const;

    // Recording of failures. A DbError asks for a rebuild; a database_error does unless its
    // result code is abort, busy, locked, no memory, read-only, I/O error, misuse, no large-file
    // support or authorisation; an UpdateLogicException never does. No operation clears them.
    void SetDbError(const DbError& error);
    void SetDbError(const sqlite3x::database_error& error);
    void SetDbError(const UpdateLogicException& error);
    bool HasDbError() const { return m_DbError.load(); }
    bool DestroyRequested() const { return m_DestroyRequested.load(); }

    // A full disk (SQLITE_FULL, or an I/O error whose system error is ENOSPC or EDQUOT) is no
    // damage: SetDbError marks it here instead of the error marks, logs the free space once per
    // episode, and the owner retries what failed when space returns. The folders whose listings
    // or changes could not be stored meanwhile are kept for a rescan (callers hold the mutex).
    bool IsDiskFull(const sqlite3x::database_error& error);
    bool DiskFull() const { return m_DiskFull.load(); }
    // Starts a retry: the mark is cleared; the folders to rescan are handed over and forgotten.
    CScanRequest TakeDiskFullRescans();
    void ClearDiskFull() { m_DiskFull.store(false); }
    // A retry round went through without a new full disk: the next one is logged again.
    void EndDiskFullEpisode() { m_DiskFullReported = false; }
    CScanRequest& DiskFullRescans() { return *m_DiskFullRescans; }
    // Free bytes on the file's file system (-1 when unknown), and what a retry waits for.
    long long FreeBytes() const;
    long long BytesNeeded() const;

    // Set while a generated update is with the service: changes go to the journal meanwhile.
    bool UpdateInFlight() const { return m_UpdateInFlight.load(); }
    void SetUpdateInFlight(bool value) { m_UpdateInFlight.store(value); }

    // The share-info sequence (property "seqno"). Database errors reach the caller. Setting it
    // (always inside the commit of what the service answered) also forgets the sent sequence.
    std::string Sequence();
    void SetSequence(const std::string& sequence);
    // The sequence the last update document carried to the service (property "sent_seqno"),
    // written before the document leaves; empty when none went out since the last commit. Still
    // equal to the stored sequence when the database is opened again, it tells that the service
    // may have accepted an update whose commit never stood.
    std::string SentSequence();
    void SetSentSequence(const std::string& sequence);

    // True without a configuration; otherwise the backup selection decides.
    bool IsFileConfiguredForStorage(const std::string& path) const;
    bool IsDirConfiguredForStorage(const std::string& path) const;

    // The settings object: set by the owner right after construction, before Init; not owned.
    void SetConfiguration(CConfiguration* configuration) { m_Configuration = configuration; }
    CConfiguration* Configuration() const { return m_Configuration; }
    // For tests that must not wait the full 5 s on a file locked by someone else.
    void SetBusyTimeout(int milliseconds) { m_BusyTimeout = milliseconds; }
    // For tests: the SQLite VFS the file is opened with (null: the default). Before Init. The
    // process-wide one is what objects made later start with (tests of the owners that make them).
    void SetVfs(const char* vfs) { m_Vfs = vfs; }
    static void SetVfsForTests(const char* vfs);

    // Called by a long commit between two batches. It keeps every lock: the caller's critical
    // section (a sequence and its commit, the storages following the mirror) stays whole, and
    // other threads wait for the commit's end. Tests may set a function to run there.
    void CommitYield() {
        if (m_CommitYieldHook) m_CommitYieldHook();
    }
    void SetCommitYieldHook(std::function<void()> hook) { m_CommitYieldHook = std::move(hook); }

    // Hands every cached page no statement holds back to the allocator; the connection refills
    // its cache as it reads again. Caller holds the mutex.
    void ReleaseMemory();

    CMutex& Mutex() { return m_Mutex; }
    sqlite3x::sqlite3_connection& Connection() { return m_Connection; }
    const std::string& Path() const { return m_Path; }
    platform::IClock& Clock() const { return *m_Clock; }
    // Seconds since 1970 by the clock's wall time.
    long long UnixNow() const;
    bool CacheOn() const { return m_CacheOn; }

    CServerDb& ServerDb() { return *m_ServerDb; }
    CJournalDb& JournalDb() { return *m_JournalDb; }
    CUpdateDb& UpdateDb() { return *m_UpdateDb; }
    CDoghouseDb& DoghouseDb() { return *m_DoghouseDb; }

private:
    CConfiguration* m_Configuration = nullptr;
    CMutex m_Mutex;
    sqlite3x::sqlite3_connection m_Connection;  // guarded by m_Mutex
    std::string m_Path;
    bool m_CacheOn;
    platform::IClock* m_Clock;
    std::function<void()> m_CommitYieldHook;
    int m_BusyTimeout = 5000;
    std::unique_ptr<CServerDb> m_ServerDb;
    std::unique_ptr<CJournalDb> m_JournalDb;
    std::unique_ptr<CUpdateDb> m_UpdateDb;
    std::unique_ptr<CDoghouseDb> m_DoghouseDb;
    std::atomic<bool> m_DbError{false};
    std::atomic<bool> m_DestroyRequested{false};
    std::atomic<bool> m_UpdateInFlight{false};
    std::atomic<bool> m_DiskFull{false};
    bool m_DiskFullReported = false;                  // guarded by m_Mutex
    std::unique_ptr<CScanRequest> m_DiskFullRescans;  // guarded by m_Mutex
    const char* m_Vfs = nullptr;
};

// Folders to rescan: recursive entries in insertion order and an ordered set of single folders.
// No recursive entry contains another and no single folder lies in a recursive one.
// Containment is by path components (StartsWithPath): /a/bc does not lie in /a/b, so it is still
// rescanned after /a/b was queued. An empty recursive entry covers everything.
class CScanRequest {
public:
    void AddRecursive(const std::string& path);
    void AddNonrecursive(const std::string& path);
    void Clear();
    // A folder that has just been scanned needs no further single rescan.
    void RemoveNonrecursive(const std::string& path) { m_Nonrecursive.erase(path); }
    bool IsEmpty() const { return m_Recursive.empty() && m_Nonrecursive.empty(); }
    // Every folder with its recursive flag, each after the folders that contain it: a folder's
    // row comes from its parent's listing, so this is the order in which listings can be stored.
    std::vector<std::pair<std::string, bool>> ParentsFirst() const;

    const std::vector<std::string>& Recursive() const { return m_Recursive; }
    const std::set<std::string>& Nonrecursive() const { return m_Nonrecursive; }

private:
    bool Covered(const std::string& path) const;

    std::vector<std::string> m_Recursive;
    std::set<std::string> m_Nonrecursive;
};

}  // namespace velko
