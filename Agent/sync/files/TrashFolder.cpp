/*
 * Moves replaced or deleted sync files into a trash folder, records each in a database row, and
 * later either deletes them for good or puts them back when they turn out to hold a change. Row
 * and file work happens on the host's engine thread. Open files are listed on one worker thread
 * shared by all folders, and directory listings arrive on the scanner thread. Both hand results
 * back through Host()->Post style tasks that carry a path and a token, checked against a global
 * registry. Initialize must run before timers and results can arrive, and Halt withdraws the
 * registration before it waits for the worker.
 */
#include "Agent/sync/files/TrashFolder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "Agent/sync/engine/SyncConfig.h"
#include "Agent/sync/engine/TwoWaySyncCoreClient.h"
#include "Agent/sync/files/CommandContext.h"
#include "Agent/sync/files/ConflictResolver.h"
#include "Agent/sync/files/FileSystemTraits.h"
#include "Agent/sync/files/LocalOpsHost.h"
#include "Agent/sync/files/PathGuard.h"
#include "Agent/sync/commands/UndeleteCommand.h"
#include "Agent/sync/store/FileLock.h"
#include "Agent/sync/store/ItemsDb.h"
#include "Agent/sync/store/NameBuilders.h"
#include "Agent/sync/store/PathCache.h"
#include "Agent/sync/store/Utf8Collation.h"
#include "common/base/Logger.h"
#include "common/base/SwallowedException.h"
#include "common/os/Paths.h"
#include "platform/clock/Clock.h"

namespace velko::sync {

namespace {

// The folder pointer is not owned. It may be followed while the registry lock is held and the
// entry is still in the table, because Halt, which the destructor calls, erases the entry under
// that same lock.
struct SRegistration {
    CTrashFolder* m_Folder = nullptr;
    uint64_t m_Token = 0;
};

// The registry lock and table: every trash folder's registration, read by the worker.
CMutex& RegistryLock() {
    // Recursive, so a thread that already holds the lock can take it again. Where the listing lock
    // is needed as well, the registry lock is taken first.
    static CMutex lock(CMutex::Recursive);
    return lock;
}
std::map<std::string, SRegistration>& CallBackTable() {
    static std::map<std::string, SRegistration> table;
    return table;
}
uint64_t g_NextToken = 0;  // under the registry lock

// The registration whose open files the worker is listing now (0 when none). Halt waits until
// the worker is done with its folder, so no listing of a halted folder is still under way (and
// writing to the log) when the folder, its engine or the process's logger go.
std::mutex g_ListingLock;
// Never destroyed: a folder halted while the process ends still waits on it.
std::condition_variable& ListingEnded() {
    static auto* const ended = new std::condition_variable();
    return *ended;
}
uint64_t g_Listing = 0;  // guarded by g_ListingLock

// The worker shared by all trash folders. It has no timers, so it waits on a plain condition
// and never on the process clock (which tests replace and destroy while it lives on).
//
// Its thread runs only while some folder uses it: the first folder's Initialize starts it and
// the last folder's Halt joins it. A thread left running with no folder to serve would be there
// at a later fork(): the child inherits the worker's state and its locks as they were, but not
// the thread, and a sanitizer refuses threads in a child forked from a threaded process.
class CTrashWorker {
public:
    ~CTrashWorker() {
        // A std::thread destroyed while still joinable ends the process, so the worker is stopped
        // here even if some folder was not halted.
        std::lock_guard<std::mutex> life(m_Lifecycle);
        Stop();
    }
    // A folder begins to use the worker; false when its thread could not be started.
    bool Acquire() {
        // The lifecycle lock covers both the count and the start, so two folders arriving together
        // cannot start two threads. If starting fails the count stays as it was, and the next
        // folder tries again.
        std::lock_guard<std::mutex> life(m_Lifecycle);
        if (m_Users == 0 && !Start()) return false;
        ++m_Users;
        return true;
    }
    // A folder is done with the worker; the last one waits for the thread to end. Never called
    // under the registry lock, which the thread takes to finish a listing.
    void Release() {
        std::lock_guard<std::mutex> life(m_Lifecycle);
        // With two users the first call lowers the count to 1 and returns, and the second reaches
        // 0 and stops the thread. A call at zero users does nothing, so the count cannot go
        // negative.
        if (m_Users == 0 || --m_Users > 0) return;
        Stop();
    }
    void Call(std::function<void()> call) {
        {
            std::lock_guard<std::mutex> lock(m_Mutex);
            m_Calls.push_back(std::move(call));
        }
        m_Wake.notify_one();
    }

private:
    // Under m_Lifecycle.
    bool Start() {
        // An earlier Stop left m_Stop true, so it is reset before the thread exists; otherwise Run
        // would return at once. The new thread waits in Run for this mutex until Start returns.
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_Stop = false;
        m_Calls.clear();  // asked of a worker that was not running: nobody waits for them
        try {
            m_Thread = std::thread([this] {
                SetCurrentThreadName("zmr-trash");
                Run();
            });
        } catch (const std::system_error&) {
            return false;
        }
        return true;
    }
    // Under m_Lifecycle; the thread takes none of the lifecycle lock.
    void Stop() {
        {
            // The flag is set under the mutex so that Run cannot miss it between testing its
            // condition and going to sleep. The mutex is released again before the join, because
            // Run needs it to see the flag.
            std::lock_guard<std::mutex> lock(m_Mutex);
            m_Stop = true;
        }
        m_Wake.notify_all();
        if (m_Thread.joinable()) m_Thread.join();
        std::lock_guard<std::mutex> lock(m_Mutex);
        // Calls still queued when the flag was seen are dropped without being run.
        m_Calls.clear();
    }

    void Run() {
        for (;;) {
            std::function<void()> call;
            {
                std::unique_lock<std::mutex> lock(m_Mutex);
                m_Wake.wait(lock, [this] { return m_Stop || !m_Calls.empty(); });
                // Stopping takes precedence over queued work, so a join waits for at most the call
                // already running.
                if (m_Stop) return;
                call = std::move(m_Calls.front());
                m_Calls.pop_front();
            }
            // Runs without the mutex, so a slow listing does not block folders that queue more
            // calls or the thread that asks for a stop.
            call();
        }
    }

    // Serialises starting and stopping; held while the thread is joined.
    std::mutex m_Lifecycle;
    int m_Users = 0;  // guarded by m_Lifecycle
    std::thread m_Thread;  // started and joined under m_Lifecycle
    std::mutex m_Mutex;
    std::condition_variable m_Wake;
    std::deque<std::function<void()>> m_Calls;  // guarded by m_Mutex
    bool m_Stop = false;  // guarded by m_Mutex
};

CTrashWorker& Worker() {
    static CTrashWorker worker;
    return worker;
}

// While these are null the system functions are used. The choice is made at the time of each use,
// so a replacement takes effect from the next check.
CTrashFolder::DiskSpaceFunction g_DiskSpace = nullptr;
CTrashFolder::OpenFilesFunction g_OpenFiles = nullptr;
void (*g_BeforePlace)(const std::string&) = nullptr;

os::EStatusCode SystemOpenFiles(const std::string& folder, std::set<std::string>& names) {
    return os::ListOpenFiles(folder, names);
}

// Reads errno, so it has to be called directly after the failing system call, before anything else
// can overwrite it.
os::EStatusCode StatusOfErrno() { return os::StatusCodeForErrno(errno); }

os::EStatusCode Rename(const std::string& from, const std::string& to) {
    return rename(from.c_str(), to.c_str()) == 0 ? os::kSuccess : StatusOfErrno();
}

os::EStatusCode Unlink(const std::string& path) {
    return unlink(path.c_str()) == 0 ? os::kSuccess : StatusOfErrno();
}

// Empty names match nothing, not even each other, so an entry without a name cannot be paired with
// a row.
bool SameNonEmptyName(const std::string& a, const std::string& b) {
    if (a.empty() || b.empty()) return false;
    return Utf8CaseInsensitiveCollate(nullptr, static_cast<int>(a.size()), a.data(), static_cast<int>(b.size()),
                                      b.data()) == 0;
}

}  // namespace

CTrashFolder::CTrashFolder(ILocalOpsHost* host, long long rootId, const std::string& path)
    : m_Host(host),
      m_RootId(rootId),
      m_Path(path),
      m_RescanTimer(this, &CTrashFolder::OnRescanTimer),
      m_OpenFilesTimer(this, &CTrashFolder::OnCheckOpenFilesTimer) {}

CTrashFolder::~CTrashFolder() { Halt(); }

void CTrashFolder::SetDiskSpaceFunctionForTests(DiskSpaceFunction fn) { g_DiskSpace = fn; }
void CTrashFolder::SetOpenFilesFunctionForTests(OpenFilesFunction fn) { g_OpenFiles = fn; }
void CTrashFolder::SetBeforePlaceHookForTests(void (*hook)(const std::string&)) { g_BeforePlace = hook; }

bool CTrashFolder::IsRegistered(const std::string& path) {
    CMutexLock lock(RegistryLock());
    return CallBackTable().count(path) != 0;
}

double CTrashFolder::NowSeconds() const { return platform::Clock().Now(); }

// Without a host this does nothing. The registration is what lets the worker and the scanner reach
// the folder, and it replaces one already held for the same path.
void CTrashFolder::Initialize() {
    if (!m_Host) return;
    CRunLoop loop = m_Host->Loop();
    m_RescanTimer.RegisterAsTimer(loop, kFirstRescan, kRescanInterval);
    ScheduleCheckOpenFiles();
    {
        CMutexLock lock(RegistryLock());
        // Tokens start at 1, which leaves 0 to mean "not registered" and "no listing". They tell
        // apart two folders that used the same path: if one registered with token 1 is halted and
        // its successor gets token 2, a late result carrying 1 no longer matches and is dropped.
        m_Token = ++g_NextToken;
        CallBackTable()[m_Path] = SRegistration{this, m_Token};
    }
    // A repeated Initialize must not count this folder twice, since Halt gives back a single use.
    if (m_UsesWorker) return;
    if (Worker().Acquire()) m_UsesWorker = true;
    else VLOG(1, "CThreadWithLoop::Start: failed, errno " << EAGAIN);
}

// Can be called more than once: the timers, the registration and the worker use are each given
// back just once. It blocks while the worker lists this folder's open files, so the caller must
// not hold the registry lock.
void CTrashFolder::Halt() {
    m_RescanTimer.Unregister();
    m_OpenFilesTimer.Unregister();
    {
        CMutexLock lock(RegistryLock());
        auto found = CallBackTable().find(m_Path);
        // The entry is compared with this folder because a newer folder may have registered the
        // same path, and its registration has to stay.
        if (found != CallBackTable().end() && found->second.m_Folder == this) CallBackTable().erase(found);
        if (m_Host && m_Host->Scanner()) m_Host->Scanner()->CancelClient(this);
        // Cleared under the registry lock because the worker and the scanner thread read it under
        // that lock before posting. Methods that run after this point see null and return.
        m_Host = nullptr;
    }
    // A zero token means Initialize never registered the folder, so there is no listing to wait
    // for and no worker use to return.
    if (m_Token == 0) return;
    // Outside the registry lock, which the worker takes to finish.
    {
        std::unique_lock<std::mutex> listing(g_ListingLock);
        // New listings cannot begin for this token once the registration is gone, so just one that
        // was already marked has to end. A listing for another folder has a different token and is
        // not waited for.
        ListingEnded().wait(listing, [this] { return g_Listing != m_Token; });
    }
    if (m_UsesWorker) {
        m_UsesWorker = false;
        Worker().Release();
    }
}

// --- open files ---------------------------------------------------------------------------------

void CTrashFolder::ScheduleCheckOpenFiles() {
    // A timer already running is left alone, so a steady stream of newly trashed files cannot keep
    // pushing the check back.
    if (!m_Host || m_OpenFilesTimer.IsRegistered()) return;
    const double now = NowSeconds();
    double delay;
    if (m_NextOpenFilesCheck != 0 && static_cast<double>(m_NextOpenFilesCheck) > now) {
        // Keeps to the time set by the last pass: with the next check due at 1000 and the clock at
        // 940, the delay is 60 seconds. A due time already past gets the overdue delay, and a
        // folder that has not completed a pass gets the first-check delay.
        delay = static_cast<double>(m_NextOpenFilesCheck) - now;
    } else if (m_NextOpenFilesCheck != 0) {
        delay = kOverdueOpenFilesCheck;
    } else {
        delay = kFirstOpenFilesCheck;
    }
    // Low disk space overrides whichever delay was chosen above.
    if (DiskSpaceIsLow()) delay = kLowDiskOpenFilesCheck;
    CRunLoop loop = m_Host->Loop();
    m_OpenFilesTimer.RegisterAsTimer(loop, delay, kOpenFilesInterval);
}

bool CTrashFolder::DiskSpaceIsLow() {
    if (m_Path.empty()) return false;
    long long available = 0;
    const os::EStatusCode status = g_DiskSpace ? g_DiskSpace(m_Path, available)
                                               : os::AvailableDiskSpace(m_Path, available);
    // A failed query counts as enough space, so an error does not cause early deletion. Exactly
    // kLowDiskSpace bytes free is not low either.
    if (status != os::kSuccess || available >= kLowDiskSpace) return false;
    VLOG(3, "Trash Folder: decteded low disk space");
    return true;
}

void CTrashFolder::OnCheckOpenFilesTimer(CTimer*) {
    // The queued call gets copies and no pointer to the folder, which may be halted before the
    // worker reaches the call.
    const std::string path = m_Path;
    const uint64_t token = m_Token;
    Worker().Call([path, token] { ListOpenFilesDetached(path, token); });
}

// Runs on the worker thread. The folder is looked up twice, before and after the listing, and the
// registry lock is not held in between, so other folders can register and halt while the system is
// being asked.
void CTrashFolder::ListOpenFilesDetached(const std::string& path, uint64_t token) {
    {
        // Taken under the registry lock: a Halt either came first (nothing to do) or waits below.
        CMutexLock lock(RegistryLock());
        auto found = CallBackTable().find(path);
        if (found == CallBackTable().end() || found->second.m_Token != token) return;
        std::lock_guard<std::mutex> listing(g_ListingLock);
        g_Listing = token;
    }
    // Ends the listing on each way out of the function, exceptions included; otherwise Halt would
    // wait for good. It is declared before the second registry lock, so that lock is released
    // first and the mark is cleared last, after the folder's host has been used.
    struct SListingEnd {
        ~SListingEnd() {
            {
                std::lock_guard<std::mutex> listing(g_ListingLock);
                g_Listing = 0;
            }
            ListingEnded().notify_all();
        }
    } listingEnd;
    VLOG(4, "Sync check open files for trash " << path);
    auto names = std::make_shared<std::set<std::string>>();
    (g_OpenFiles ? g_OpenFiles : SystemOpenFiles)(path, *names);
    OpenFileSet openFiles = names;
    CMutexLock lock(RegistryLock());
    auto found = CallBackTable().find(path);
    // A Halt during the listing has already erased the registration, in which case the result is
    // dropped. The registry lock is kept through Post so the host cannot be cleared midway.
    if (found == CallBackTable().end() || found->second.m_Token != token || !found->second.m_Folder->m_Host) return;
    found->second.m_Folder->m_Host->Post([path, token, openFiles] { DeliverOpenFiles(path, token, openFiles); });
}

void CTrashFolder::DeliverOpenFiles(const std::string& path, uint64_t token, const OpenFileSet& openFiles) {
    CTrashFolder* folder = nullptr;
    {
        CMutexLock lock(RegistryLock());
        auto found = CallBackTable().find(path);
        if (found != CallBackTable().end() && found->second.m_Token == token) folder = found->second.m_Folder;
    }
    // Halt and destruction run on this (the engine) thread, so the folder stays valid here.
    if (folder) folder->ProcessOpenFiles(openFiles);
}

void CTrashFolder::ProcessOpenFiles(const OpenFileSet& openFiles) {
    if (!m_Host) return;
    VLOG(4, "Process open files for trash " << m_Path);
    try {
        // Rows last updated before this time are old enough to delete. With the time at 10000 and
        // a delay of 3600 the threshold is 6400: a row from 6399 goes, one from 6400 stays.
        const long threshold = platform::UnixNow() - static_cast<long>(m_Host->Config().TrashcanCleanupDelay());
        const bool lowDisk = DiskSpaceIsLow();
        bool kept = false;
        sqlite3x::sqlite3_connection& db = m_Host->Items().Connection();
        // One transaction covers the whole pass. If an exception prevents the commit the rows come
        // back although some files are already gone; a later pass gets "not found" for those and
        // drops their rows then.
        sqlite3x::sqlite3_transaction transaction(db, true);
        CDeletedFile::Traverse(db, m_RootId, [&](CDeletedFile& row) {
            // An open file is kept whatever its age, even when the disk is nearly full. A null set
            // means that no file counts as open.
            const bool open = openFiles && openFiles->count(row.name()) != 0;
            if (!open && (row.last_update() < threshold || lowDisk)) CommitDelete(row);
            else kept = true;
        });
        transaction.commit();
        m_NextOpenFilesCheck = static_cast<time_t>(NowSeconds() + kOpenFilesInterval);
        // With no row held back there is nothing to wait for, so the timer stops. InsertRow arms
        // it again when the next file is trashed.
        if (!kept) m_OpenFilesTimer.Unregister();
    } catch (const std::exception& e) {
        VLOG(1, "Trash Folder check open files exception: " << e.what());
    } catch (...) {
        VLOG(1, "Trash Folder check open files exception: unknown: " << m_Path << ": " << CaughtException());
    }
    ++m_OpenFilesChecks;
}

// --- moving in and placing ----------------------------------------------------------------------

std::string CTrashFolder::GenerateFilename(const std::string& originalPath) {
    // Returns an unused name inside the trash folder that keeps the original's extension, or an
    // empty string when no name could be made or 100 attempts all met existing rows.
    const std::string extension = GetFilenameExtension(GetLastPathComponent(originalPath));
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::string name = os::GenerateFilename(m_Path, 16, extension);
        if (name.empty()) return name;
        // Rows are looked up by name, so giving two files the same name would let an undelete or a
        // scan act on the wrong row.
        if (!m_Host || !CDeletedFile::FindByName(m_Host->Items().Connection(), name)) return name;
        // A row still names it (its file went missing): leave the placeholder to the next scan.
    }
    return std::string();
}

// Checks and prepares a move for MoveToTrash and PlaceNewContent, which test m_Host first. On
// success with exists set, a placeholder called name stands in the trash folder, and the caller
// must either rename the file over it or unlink it. With missingIsFine a missing file is also a
// success, with exists false and name empty.
os::EStatusCode CTrashFolder::PrepareMove(CSyncItem& item, bool missingIsFine, std::string& localPath,
                                          CDirectoryEntry& entry, bool& exists, std::string& name) {
    localPath = m_Host->Paths().Path(&item);
    // The parent of the trash folder bounds what may be moved: with the trash at
    // /data/sync/.Trash, a path has to lie below /data/sync.
    if (!IsConfinedBelow(RemoveLastPathComponent(m_Path), localPath)) {
        VLOG(3, "Cannot move to sync trash " << localPath << ": " << os::kInvalidPath);
        return os::kInvalidPath;
    }
    exists = true;
    if (int error = entry.Load(localPath)) {
        const os::EStatusCode status = os::StatusCodeForErrno(error);
        if (missingIsFine && status == os::kFileNotFound) {
            // Nothing to move: a new file is placed without a trash name (no folder to make, no
            // placeholder to create and remove again for every downloaded file).
            exists = false;
            name.clear();
            return os::kSuccess;
        }
        if (status != os::kFileNotFound) VLOG(3, "Cannot move to sync trash " << localPath << ": " << status);
        return status;
    }
    const os::EStatusCode status = os::CreateFolder(m_Path);
    if (status != os::kSuccess && status != os::kFileExistsError) {
        VLOG(2, "Cannot create sync trash folder " << m_Path << ": " << status);
        return status;
    }
    if (!S_ISREG(entry.m_Mode)) {
        VLOG(3, "Cannot move to sync trash " << localPath << ": have to be file");
        return os::kInvalidPath;
    }
    name = GenerateFilename(localPath);
    if (name.empty()) {
        VLOG(missingIsFine ? 3 : 1, "Cannot move to sync trash " << localPath << ": cannot generate filename");
        return os::kFailure;
    }
    return os::kSuccess;
}

// Called after the file has reached the trash, because the modification check may move it out
// again. The row stores the item's synced mtime and size, while entry holds what was on disk
// before the move. If the item says 100 bytes and the disk said 120, the file held a local change,
// and CheckFileModified can start an undelete.
void CTrashFolder::InsertRow(CSyncItem& item, const std::string& localPath, const std::string& name,
                             const CDirectoryEntry& entry) {
    CDeletedFilePtr row(new CDeletedFile());
    row->set_root_id(m_RootId);
    row->set_original_path(localPath);
    row->set_name(name);
    row->set_mtime(item.mtime());
    row->set_size(item.size());
    if (item.has_signature()) row->set_signature(item.signature());
    if (item.has_md5()) row->set_md5(item.md5());
    row->Create(m_Host->Items().Connection());
    CheckFileModified(*row, entry);
    ScheduleCheckOpenFiles();
}

os::EStatusCode CTrashFolder::MoveToTrash(CSyncItem& item) {
    if (!m_Host) return os::kResourceUnavailable;
    std::string localPath, name;
    CDirectoryEntry entry;
    bool exists = false;
    os::EStatusCode status = PrepareMove(item, false, localPath, entry, exists, name);
    if (status != os::kSuccess) return status;
    const std::string target = m_Path + "/" + name;
    status = Rename(localPath, target);
    if (status != os::kSuccess) {
        VLOG(3, "Cannot move to sync trash " << localPath << "->" << target << ": " << status);
        // The rename did not consume the placeholder, so it is removed here.
        Unlink(target);
        return status;
    }
    VLOG(3, "File moved to sync trash: " << localPath << " [" << name << "]");
    InsertRow(item, localPath, name, entry);
    return os::kSuccess;
}

bool CTrashFolder::LockedForOthers(CSyncItem& item) {
    if (!item.has_lock_id()) return false;
    try {
        CFileLock lock(m_Host->Items().Connection(), item.id());
        // The pending-unlock flag is masked out, so a lock whose unlock is still waiting counts as
        // held. An expiry of 0 means the lock does not run out; one of 500 no longer counts when
        // the time is 600.
        const int32_t status = lock.status() & ~kPendingUnlockCommand;
        return status == FILE_LOCK_LOCKED && (lock.expires() == 0 || lock.expires() > platform::UnixNow());
    } catch (const sqlite3x::database_error&) {
        return false;  // no lock row: nothing holds the file
    }
}

os::EStatusCode CTrashFolder::LockItem(CSyncItem& item, int requestType) {
    // PlaceNewContent calls this after LockedForOthers returned true, which shows that the lock
    // row being loaded exists.
    CFileLock lock(m_Host->Items().Connection(), item.id());
    CCommandContext context(&m_Host->Services(), &item);
    return context.Traits().LockItem(context, &lock, static_cast<ELockRequestType>(requestType));
}

// Moves the present file to the trash, renames the cached file into the freed path, then records
// the trashed file. The result tells whether the new content was placed; the old file may be in
// the trash even when it was not.
os::EStatusCode CTrashFolder::PlaceNewContent(CSyncItem& item, const std::string& cachedPath) {
    if (!m_Host) return os::kResourceUnavailable;
    std::string localPath, name;
    CDirectoryEntry entry;
    bool exists = false;
    os::EStatusCode status = PrepareMove(item, true, localPath, entry, exists, name);
    if (status != os::kSuccess) return status;
    const std::string target = exists ? m_Path + "/" + name : std::string();
    // A file missing from the start takes the same branch as one that vanished between PrepareMove
    // and the rename. In the second case a placeholder exists and is unlinked below; in the first
    // target is empty.
    status = exists ? Rename(localPath, target) : os::kFileNotFound;
    // A refused rename is tried once more if the file is under a live lock and that lock can be
    // lifted for the update.
    if (status == os::kPermissionNotAllowed && LockedForOthers(item) &&
        LockItem(item, LOCK_REQ_UNLOCK_FOR_UPDATE) == os::kSuccess) {
        status = Rename(localPath, target);
    }
    // Runs in the gap between freeing the path and filling it, where another file could appear.
    if (g_BeforePlace && (status == os::kSuccess || status == os::kFileNotFound)) g_BeforePlace(localPath);
    if (status == os::kFileNotFound) {
        if (!target.empty()) Unlink(target);
        // Never replace: a file the user made at the path in the meantime wins, and placing is
        // retried once the user's file is synced.
        status = os::RenameNoOverride(cachedPath, localPath);
        if (status == os::kSuccess) {
            os::CopyFileAcl(localPath);
            VLOG(3, "Sync file updated <new>: " << localPath);
        } else {
            VLOG(3, "Cannot update sync file " << localPath << ": cannot place file from cache: " << status);
        }
    } else if (status != os::kSuccess) {
        Unlink(target);
        VLOG(3, "Cannot update sync file " << localPath << ": move original to trash failed: " << status);
        return status;
    } else {
        status = os::RenameNoOverride(cachedPath, localPath);
        if (status == os::kSuccess) os::CopyFileAcl(localPath);
        // The row is written even if placing failed, since the old file is in the trash by now and
        // a scan deletes files without a row. It comes after placing because InsertRow may
        // undelete the old file at once, and the new content should have had its chance at the
        // path.
        InsertRow(item, localPath, name, entry);
        if (status == os::kSuccess) {
            VLOG(3, "Sync file updated: " << localPath << " [" << name << "]");
        } else {
            VLOG(3, "Cannot update sync file " << localPath << ": cannot place file from cache: " << status);
        }
    }
    if (status == os::kSuccess && LockedForOthers(item)) LockItem(item, LOCK_REQ_LOCK_AFTER_UPDATE);
    return status;
}

// --- changed trash files and undelete -----------------------------------------------------------

bool CTrashFolder::ShouldUndeleteFile(const CDeletedFile& row) {
    return m_Host->IsFileNameStored(GetLastPathComponent(row.original_path()));
}

// Compares a trashed file with the mtime and size its row expects. A difference means that its
// content may not be known to the sync, so the file is brought back instead of expiring.
void CTrashFolder::CheckFileModified(CDeletedFile& row, const CDirectoryEntry& entry) {
    if (!m_Host) return;
    if (row.mtime() == entry.m_ModificationTime && row.size() == entry.m_Size) return;
    if (!ShouldUndeleteFile(row)) return;
    CDirectoryEntry real = entry;
    // A size of 0 is not acted on before the file is read again. If the row says 100 bytes, the
    // entry 0 and the fresh read 100 with the same mtime, nothing has changed.
    if (entry.m_Size == 0) {
        if (real.Load(m_Path + "/" + row.name()) != 0) return;
        if (row.mtime() == real.m_ModificationTime && row.size() == real.m_Size) return;
    }
    VLOG(3, "Sync trash modification detected: " << row.name() << " [" << row.original_path() << "] expected (mtime "
                                                 << row.mtime() << " size " << row.size() << ") real (mtime "
                                                 << real.m_ModificationTime << " size " << real.m_Size << ")");
    OnDeletedFileModified(row);
}

void CTrashFolder::OnDeletedFileModified(CDeletedFile& row) {
    if (row.has_signature() || row.has_md5()) {
        const std::string path = m_Path + "/" + row.name();
        // The signature is preferred over the MD5 when the row has both. A command already waiting
        // for this trash file gets the new key, so one file does not collect several commands. A
        // row with neither key is undeleted directly.
        const std::string key = row.has_signature() ? row.signature() : row.md5();
        if (CUndeleteCommand* command = m_Host->FindUndeleteCommand(path)) {
            command->m_ContentKey = key;
        } else {
            m_Host->ScheduleUndelete(std::make_unique<CUndeleteCommand>(path, key));
        }
        return;
    }
    UndeleteFile(row);
}

bool CTrashFolder::UndeleteFile(const std::string& name) {
    if (!m_Host) return false;
    CDeletedFilePtr row = CDeletedFile::FindByName(m_Host->Items().Connection(), name);
    if (!row) {
        VLOG(3, "Sync undelete file not found in trash: " << name);
        return false;
    }
    return UndeleteFile(*row);
}

// Tries the original path first and then up to 100 alternative names in the same folder. No rename
// here replaces an existing file, and the row is deleted after the file has left the trash: were
// it deleted first and the rename then failed, the next scan would remove the file as unknown.
bool CTrashFolder::UndeleteFile(CDeletedFile& row) {
    if (!m_Host) return false;
    const std::string& original = row.original_path();
    std::string folder, fileName;
    // The stored path is checked again before it is used, so a row pointing outside the sync
    // folder creates no folders and moves nothing.
    if (!IsConfinedBelow(RemoveLastPathComponent(m_Path), original) || !SplitPath(original, folder, fileName)) {
        VLOG(3, "Sync cannot undelete file " << original << ": cannot create folder (" << os::kInvalidPath << ")");
        return false;
    }
    os::EStatusCode status = os::RecursiveCreateFolder(folder);
    if (status != os::kSuccess && status != os::kFileExistsError) {
        VLOG(3, "Sync cannot undelete file " << original << ": cannot create folder (" << status << ")");
        return false;
    }
    const std::string trashFile = m_Path + "/" + row.name();
    CDirectoryEntry entry;
    if (entry.Load(trashFile) != 0) {
        VLOG(3, "Sync cannot undelete file " << original << ": cannot get file info " << trashFile);
        return false;
    }
    sqlite3x::sqlite3_connection& db = m_Host->Items().Connection();
    CSyncItemPtr item = m_Host->Paths().FindItem(original);
    // The original path is taken back when no item claims it or the item there is on its way out.
    // If a file already occupies it the rename fails, and the loop below looks for another name.
    if (!item || item->status() == AgentObsolete || item->status() == PendingDelete) {
        if (os::RenameNoOverride(trashFile, original) == os::kSuccess) {
            VLOG(3, "Sync undelete file: " << original);
            row.Delete(db);
            return true;
        }
    }
    for (int counter = 0; counter < 100; ++counter) {
        const std::string newName =
            FileName(fileName, static_cast<long>(entry.m_ModificationTime), counter, m_Host->Config().FullUsername());
        status = os::RenameNoOverride(trashFile, folder + "/" + os::ValidFilename(newName));
        // A name that is taken raises the counter, which goes into the next name. Other errors
        // would not be cured by a new name, so they end the attempt.
        if (status == os::kFileExistsError) continue;
        if (status != os::kSuccess) {
            VLOG(3, "Sync undelete file " << original << " failed: " << status);
            return false;
        }
        VLOG(3, "Sync undelete file: " << original << " -> " << newName);
        // With an item still known at the original path the result is a second copy beside it,
        // which the host is told about.
        if (item) m_Host->NotifyConflictResolved(SConflictResolvedNotification{original, newName});
        row.Delete(db);
        return true;
    }
    return false;
}

void CTrashFolder::UpdateDeletedFile(const std::string& name, long mtime, long long size) {
    VLOG(3, "Update deleted file: name " << name << " mtime " << mtime << " size " << size);
    if (!m_Host) return;
    CDeletedFilePtr row = CDeletedFile::FindByName(m_Host->Items().Connection(), name);
    if (!row) return;
    // Changes what the row expects, so later checks that find this mtime and size no longer see a
    // modification.
    row->set_mtime(mtime);
    row->set_size(size);
    row->Update(m_Host->Items().Connection());
}

void CTrashFolder::NotifyItemChanged(const CDirectoryEntry& entry) {
    if (!m_Host) return;
    CDeletedFilePtr row = CDeletedFile::FindByName(m_Host->Items().Connection(), entry.m_Name);
    if (row) CheckFileModified(*row, entry);
}

void CTrashFolder::NotifyItemDeleted(const CDirectoryEntry& entry) {
    if (!m_Host) return;
    CDeletedFilePtr row = CDeletedFile::FindByName(m_Host->Items().Connection(), entry.m_Name);
    // The file is already gone; CommitDelete accepts that and removes the row.
    if (row) CommitDelete(*row);
}

// The row goes once the file is deleted or found missing. It also goes when its name is not a
// plain file name, in which case nothing is unlinked. After other errors the row stays, so a later
// pass can try again.
void CTrashFolder::CommitDelete(CDeletedFile& row) {
    VLOG(3, "Sync trash delete file: " << row.name() << " [" << row.original_path() << "]");
    const std::string path = m_Path + "/" + row.name();
    os::SetReadonly(path, false);
    const os::EStatusCode status = IsPlainName(row.name()) ? Unlink(path) : os::kInvalidPath;
    if (status == os::kSuccess || status == os::kFileNotFound || status == os::kInvalidPath) {
        row.Delete(m_Host->Items().Connection());
    } else {
        VLOG(3, "Cannot delete: " << status);
    }
}

// --- scans --------------------------------------------------------------------------------------

bool CTrashFolder::IsDirectoryScanExcluded(const std::string&, const CDirectoryEntry&) { return false; }

void CTrashFolder::OnRescanTimer(CTimer*) { RequestScan(); }

void CTrashFolder::RequestScan() {
    VLOG(4, "Request rescan trash folder " << m_Path);
    // The listing comes back through OnDirectoryScanCompleted on the scanner thread.
    if (m_Host && m_Host->Scanner()) m_Host->Scanner()->AddScanRequest(this, m_Path, false, 0);
}

void CTrashFolder::OnDirectoryScanCompleted(CSmartPtr<CDirectoryScannerResult*> result) {
    if (!result || result->m_Error != 0) return;
    // Scanner thread: only the registration tells whether this folder is still alive.
    CMutexLock lock(RegistryLock());
    for (const auto& [path, registration] : CallBackTable()) {
        // The pointer comparison comes first, so m_Host is read just when the table shows that
        // this folder is still registered. Halt clears it under the same lock.
        if (registration.m_Folder != this || !m_Host) continue;
        const std::string folderPath = path;
        const uint64_t token = registration.m_Token;
        // The task holds the result, which keeps the listing alive until it runs, and looks the
        // folder up again because a Halt may come in between.
        m_Host->Post([folderPath, token, result] {
            CTrashFolder* folder = nullptr;
            {
                CMutexLock inner(RegistryLock());
                auto found = CallBackTable().find(folderPath);
                if (found != CallBackTable().end() && found->second.m_Token == token) folder = found->second.m_Folder;
            }
            if (folder) folder->NotifyDirectoryScanCompleted(result);
        });
        return;
    }
}

// Reconciles rows and files in both directions: rows are checked against the listing first, then
// regular files that no row claimed are deleted.
void CTrashFolder::NotifyDirectoryScanCompleted(const CSmartPtr<CDirectoryScannerResult*>& result) {
    if (!m_Host) return;
    std::vector<CDirectoryEntry*> entries;
    for (CDirectoryEntry* entry = result->m_Entries.Front(); entry; entry = result->m_Entries.Next(entry)) {
        entries.push_back(entry);
    }
    std::vector<bool> seen(entries.size(), false);
    // An exact match anywhere in the listing wins over one that differs in case. For the name
    // "A.txt" and the entries "a.TXT" and "A.txt", the result is index 1. No match gives -1.
    auto find = [&](const std::string& name) -> int {
        for (size_t i = 0; i < entries.size(); ++i) {
            if (entries[i]->m_Name == name) return static_cast<int>(i);
        }
        for (size_t i = 0; i < entries.size(); ++i) {
            if (SameNonEmptyName(entries[i]->m_Name, name)) return static_cast<int>(i);
        }
        return -1;
    };
    sqlite3x::sqlite3_connection& db = m_Host->Items().Connection();
    sqlite3x::sqlite3_transaction transaction(db, true);
    CDeletedFile::Traverse(db, m_RootId, [&](CDeletedFile& row) {
        const int index = find(row.name());
        if (index >= 0) {
            // Marks the entry as claimed, so the cleanup at the end leaves it alone.
            seen[static_cast<size_t>(index)] = true;
            CheckFileModified(row, *entries[static_cast<size_t>(index)]);
        } else {
            // The listing may be older than the row: a file trashed after it was taken (a placed
            // download moves here the local file it replaces, which may hold an unseen change)
            // is not lost and must not be deleted.
            CDirectoryEntry now;
            if (IsPlainName(row.name()) && now.Load(m_Path + "/" + row.name()) == 0) {
                VLOG(4, "Sync trash file newer than its listing: " << row.Dump());
                CheckFileModified(row, now);
            } else {
                VLOG(4, "Sync trash file not found: " << row.Dump());
                CommitDelete(row);
            }
        }
    });
    transaction.commit();
    // A volume's top folder ".Trash" is also the desktop's shared trash ($topdir/.Trash/$uid):
    // only loose files can be ours, so folders are never removed.
    for (size_t i = 0; i < entries.size(); ++i) {
        // Files left here have no row, which includes placeholders that GenerateFilename
        // abandoned.
        if (seen[i] || !S_ISREG(entries[i]->m_Mode) || !IsPlainName(entries[i]->m_Name)) continue;
        VLOG(4, "Sync trash delete file: " << entries[i]->m_Name << " [unknown]");
        const std::string path = m_Path + "/" + entries[i]->m_Name;
        os::SetReadonly(path, false);
        Unlink(path);
    }
}

}  // namespace velko::sync
