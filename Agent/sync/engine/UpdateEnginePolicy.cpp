// The engine's exception policy and how it opens, gives up and re-creates the sync database.
#include <errno.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <sstream>
#include <typeinfo>

#include "Agent/sync/commands/RebuildProjectCommand.h"
#include "Agent/sync/engine/UpdateEngine.h"
#include "common/base/Logger.h"
#include "common/base/SwallowedException.h"
#include "common/os/FileSystem.h"

namespace velko::sync {

namespace {
// While these are null, the helpers below call the C library directly. A replacement stays in
// force for the whole process until null is set again.
CUpdateEngine::FileOp2 g_Rename = nullptr;
CUpdateEngine::FileOp1 g_Unlink = nullptr;
// Made on first use and never destroyed: nothing of it runs before or after main.
std::function<void()>& OpenHook() {  // engine thread only
    static auto* const hook = new std::function<void()>();
    return *hook;
}

// A replacement must set errno on failure just as the C library does, because RemoveSyncDb tells
// "no such file" from other failures by it.
int Rename(const std::string& from, const std::string& to) {
    return g_Rename ? g_Rename(from.c_str(), to.c_str()) : ::rename(from.c_str(), to.c_str());
}
int Unlink(const std::string& path) { return g_Unlink ? g_Unlink(path.c_str()) : ::unlink(path.c_str()); }
bool Exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

// Database error classes by the primary result code. A full disk (13) and an I/O error (10) say
// nothing against the file: they restart the engine but never count towards moving it aside.
bool IsRebuildCode(int c) { return c == 3 || c == 8 || c == 11 || c == 17 || c == 26; }
bool IsRestartCode(int c) { return c == 2 || c == 4 || c == 7 || c == 10 || c == 13; }
// Unlike the codes above, these raise m_SeriousErrors as well, so three of them make the next
// InitializeProjects move the file aside.
bool IsSeriousRestartCode(int c) { return c == 1 || c == 14; }
// The only open failures that move the file aside: SQLite found it corrupt or no database.
bool IsCorruptCode(int c) { return c == 11 || c == 26; }
bool IsDiskCode(int c) { return c == 10 || c == 13; }
}  // namespace

void CUpdateEngine::SetFileOpsForTests(FileOp2 renameFn, FileOp1 unlinkFn) {
    g_Rename = renameFn;
    g_Unlink = unlinkFn;
}

// The hook runs just before the database is opened, so an exception it throws is handled like one
// from the open itself. Passing nullptr empties it again.
void CUpdateEngine::SetOpenHookForTests(std::function<void()> hook) { OpenHook() = std::move(hook); }

void CUpdateEngine::ProcessException(const char* name, int line, const sqlite3x::database_error& e, bool restart) {
    ++m_Errors;
    // An extended code keeps its primary code in the low byte: 266 is 256 + 10 and is treated as
    // 10. The message below still shows the full code.
    const int primary = e.code() & 0xff;
    bool rebuild = false;
    // A rebuild code wins over the caller's restart flag. A code in none of the three classes,
    // such as 5 or 19, leaves the decision to that flag.
    if (IsRebuildCode(primary)) {
        ++m_SeriousErrors;
        rebuild = true;
    } else if (IsRestartCode(primary)) {
        restart = true;
    } else if (IsSeriousRestartCode(primary)) {
        ++m_SeriousErrors;
        restart = true;
    }
    std::ostringstream text;
    text << name << " (" << line << ") [" << (rebuild ? "rebuild" : restart ? "restart" : "") << "]: db error ("
         << e.code() << ") " << e.what();
    ProcessException(text.str(), restart, rebuild);
}

// Raises the serious count but not m_Errors. The first two serious errors ask for recovery of the
// one project the item belongs to; from the third on, or when no project is found, the whole
// database is rebuilt.
void CUpdateEngine::ProcessException(const char* name, int line, const CConsistencyError& e, bool restart) {
    ++m_SeriousErrors;
    std::string projectId;
    try {
        projectId = m_PathCache.ProjectIdForItem(static_cast<long long>(e.ItemId()));
    } catch (const std::exception& inner) {
        // The lookup may fail for the same reason as the caller did. An empty id then leads to the
        // full rebuild below instead of a second exception.
        VLOG(3, "No project for item " << e.ItemId() << ": " << inner.what());
        projectId.clear();
    }
    std::ostringstream text;
    text << name << " (" << line << "): consistency error: item ID " << e.ItemId() << " path " << e.Path()
         << " project " << projectId << " msg " << e.what();
    // The count already includes this error, and serious database errors raise it too, so one of
    // those leaves room for a single project recovery.
    if (Status() == ENGINE_STARTED && !projectId.empty() && m_SeriousErrors <= 2) {
        SendRecoveryRequest(text.str(), projectId);
        // The request goes out before the restart. This path returns without touching m_Reason or
        // m_Errors.
        if (restart) RestartEngine();
        return;
    }
    ProcessException(text.str(), true, true);
}

void CUpdateEngine::ProcessException(const char* name, int line, const CSyncDbRecoveryError& e, bool) {
    std::ostringstream text;
    text << name << " (" << line << ") [rebuild]: recovery error: " << e.what();
    // The local copy of the project list goes before the rebuild is requested, so the rebuild does
    // not find it. Neither counter is raised here.
    if (m_Config) DiscardProjectListCopy(m_Config->ConfigurationFolder(), m_Config->Rcid());
    ProcessException(text.str(), true, true);
}

void CUpdateEngine::ProcessException(const char* name, int line, const CProjectConnectError& e, bool) {
    std::ostringstream text;
    text << name << " (" << line << ") Project connect error: " << e.what();
    if (m_Config) DiscardProjectListCopy(m_Config->ConfigurationFolder(), m_Config->Rcid());
    ProcessException(text.str(), true, true);
}

void CUpdateEngine::ProcessException(const char* name, int line, const std::exception& e, bool restart) {
    ++m_Errors;
    std::ostringstream text;
    // typeid of a reference to a polymorphic type gives the thrown type, not std::exception. The
    // spelling of the name depends on the compiler.
    text << name << " (" << line << ") [errors=" << m_Errors << "]: exception (" << typeid(e).name()
         << "): " << e.what();
    ProcessException(text.str(), restart, false);
}

void CUpdateEngine::ProcessException(const char* name, int line, bool restart, bool rebuild) {
    ++m_Errors;
    std::ostringstream text;
    text << name << " (" << line << ") [errors=" << m_Errors << "]: unknown exception: " << CaughtException();
    ProcessException(text.str(), restart, rebuild);
}

// The other overloads end here, except for a single project's recovery. A rebuild takes precedence
// and returns before any rescan, restart or timer.
void CUpdateEngine::ProcessException(const std::string& reason, bool restart, bool rebuild) {
    VLOG(1, reason);
    m_Reason = reason;
    if (rebuild) {
        CRebuildProjectCommand::Process(this, true, std::string(), reason);
        return;
    }
    // Setting 10 forces the restart branch below. It also pulls a higher count back, so repeated
    // errors that ask for a restart do not add up to the 15 that move the database aside.
    if (restart) m_Errors = 10;
    if (Status() == ENGINE_STARTED) {
        if (m_Errors < 10) m_ProjectFolderManager.RescanProjects();
        else RestartEngine();
        return;
    }
    // An engine that is not started has nothing to rescan or restart, so the next start attempt is
    // left to the timer.
    m_InitTimer.RegisterAsTimer(StartRetryDelay(), 0);
}

void CUpdateEngine::SendRecoveryRequest(const std::string& reason, const std::string& projectId) {
    VLOG(1, "Sync request recovery: prj ID " << projectId << " reason " << reason);
    CRebuildProjectCommand::Process(this, true, projectId, reason);
}

bool CUpdateEngine::InitializeProjects() {
    bool opened = false;
    // The guard hands an exception to the matching ProcessException overload with the restart flag
    // false. opened then stays false, and the error's class decides between a timed retry and a
    // rebuild.
    VELKO_SYNC_GUARD(this, "Initialize Projects", 2435, false, {
        m_InitTimer.Unregister();
        ++m_RetryCount;
        if (m_Errors > 14 || m_SeriousErrors > 2) {
            // Reached with 15 errors or 3 serious ones. If the move throws, the counters below
            // keep their values and the next attempt tries the move again.
            RemoveSyncDb();
            m_Errors = 0;
            m_SeriousErrors = 0;
        }
        VLOG(3, "Initializing projects (retry=" << m_RetryCount << ", errors=" << m_Errors << ", serious="
                                                << m_SeriousErrors << ")...");
        OpenStore();
        VLOG(4, "Sync db initialized");
        opened = true;
    })
    return opened;
}

// A failure to open leaves as an exception; the return value is true whenever there is one. A
// failed close is merely logged, since the open that follows will show whether it matters.
bool CUpdateEngine::OpenStore() {
    try {
        m_SyncDb.Close();
    } catch (const std::exception& e) {
        VLOG(3, "OpenStore: closing the sync db: " << e.what());
    }
    m_PathCache.Halt();
    m_ProjectsDb.ClearProjectsCache();
    OpenDb();
    return true;
}

void CUpdateEngine::OpenDb() { OpenDbAttempt(0); }

// Opens the file, replaces it if its schema version is wrong or a rebuild was requested, then
// initializes the stores on it. busyReopens counts the immediate reopens of this one call and
// bounds the recursion.
void CUpdateEngine::OpenDbAttempt(int busyReopens) {
    try {
        m_PathCache.Halt();
        if (OpenHook()) OpenHook()();
        m_SyncDb.Open(SyncDbFilename());
        if (!m_SyncDb.IsValidVersion()) {
            VLOG(3, "Rebuild db - incorrect sync db schema");
            // Set before the removal, because RemoveSyncDb fills in its own text about retries
            // when the reason is empty.
            m_Reason = "Rebuild db - incorrect sync db schema";
            RemoveSyncDb();
            m_SyncDb.Open(SyncDbFilename());
        }
        if (CRebuildProjectCommand::NeedDbRebuild(this, m_Reason)) {
            RemoveSyncDb();
            m_SyncDb.Open(SyncDbFilename());
        }
        m_ProjectsDb.Initialize();
        m_PathCache.Initialize(m_ItemsDb, m_ProjectsDb, 50);
        m_FolderStatusDb.Initialize();
    } catch (const sqlite3x::database_error& e) {
        if ((e.code() & 0xff) == 5) {
            VLOG(3, "CUpdateEngine::OpenDb failed " << e.what() << " retry: " << m_RetryCount);
            // Before the sixth retry a busy database (5) is just rethrown and tried again later.
            // From then on the client is told, and if it returns true the open is repeated at
            // once, at most kMaxBusyReopens times.
            if (m_RetryCount >= 6 && busyReopens < kMaxBusyReopens && m_ItemStatusClient) {
                VLOG(3, "CUpdateEngine::OpenDb failed, notify agent");
                if (m_ItemStatusClient->HandleDatabaseOpenFailure()) {
                    OpenDbAttempt(busyReopens + 1);
                    return;
                }
            }
            throw;
        }
        const int primary = e.code() & 0xff;
        // A corrupt file is moved here from the sixth retry on, and only if the connection is not
        // open. Corruption met on an open connection is left to the serious error count.
        if (IsDiskCode(primary)) WaitForDisk(primary);
        else if (IsCorruptCode(primary) && m_RetryCount >= 6 && !m_SyncDb.isopen()) RemoveSyncDb();
        // Rethrown even after the file was moved, so the error is still counted and the next
        // attempt is arranged by ProcessException.
        throw;
    }
}

double CUpdateEngine::StartRetryDelay() const {
    return m_DiskWaits > 0 ? std::min(kDiskWaitStep * m_DiskWaits, kDiskWaitLimit) : 5.0;
}

// Does not block: it counts the failure, logs it and reports a full disk. The waiting itself is
// done by the timer that ProcessException arms.
void CUpdateEngine::WaitForDisk(int primary) {
    // Raised first, because StartRetryDelay in the log line below and for the timer already needs
    // the new count.
    ++m_DiskWaits;
    // SQLite often reports a full disk met while opening as an I/O error: the free space tells.
    bool full = primary == 13;
    long long available = 0;
    if (!full && m_Config &&
        m_OutOfDiskManager.AvailableSpace(m_Config->ConfigurationFolder(), available) == os::kSuccess)
        full = available < kDiskFullBelow;
    VLOG(1, "Sync database cannot be opened: " << (full ? "the disk holding it is full" : "disk I/O error") << " ("
                                                << SyncDbFilename() << "), trying again in " << StartRetryDelay()
                                                << " s; the database is kept");
    // Reported once per outage. The flag stays set until DiskWaitOver sends the matching report
    // with "low" 0.
    if (full && !m_DiskFullReported && m_Config) {
        m_DiskFullReported = true;
        ReportError(SYNC_ERROR_OUT_OF_DISKSPACE,
                    StringMap{{"path", m_Config->ConfigurationFolder()}, {"mpf", "0"}, {"low", "1"}}, std::string());
    }
}

void CUpdateEngine::DiskWaitOver() {
    if (m_DiskWaits == 0) return;
    VLOG(1, "Sync database open again after " << m_DiskWaits << " attempts that waited for the disk");
    m_DiskWaits = 0;
    if (m_DiskFullReported && m_Config) {
        m_DiskFullReported = false;
        ReportError(SYNC_ERROR_OUT_OF_DISKSPACE,
                    StringMap{{"path", m_Config->ConfigurationFolder()}, {"mpf", "0"}, {"low", "0"}}, std::string());
    }
}

std::string CUpdateEngine::SyncDbFilename() const {
    if (!m_Config) return "sync_.db";
    return m_Config->ConfigurationFolder() + "/sync_" + m_Config->Rcid() + ".db";
}

// Closes the database and moves it with its log to a free backup name, so the next open starts an
// empty file. Throws if the file cannot be moved or a companion file cannot be removed.
void CUpdateEngine::RemoveSyncDb() {
    try {
        m_SyncDb.Close();
    } catch (const std::exception& e) {
        VLOG(3, "RemoveSyncDb: closing the sync db: " << e.what());
    }
    const std::string db = SyncDbFilename();
    std::string backup = db + ".core";
    // With .core and .0.core present, .1.core is taken. If .core and .0.core to .8.core all exist,
    // .9.core is used unchecked and an older copy of that name is deleted below.
    for (int i = 0; i < 10; ++i) {
        if (!Exists(backup)) break;
        backup = db + "." + std::to_string(i) + ".core";
    }
    VLOG(3, "Delete sync db, retry count " << m_RetryCount);
    // The kept copy and its log travel together: the old backup goes with its log, the file
    // moves first, and its log follows only once it has moved. A log left beside a new file
    // would be replayed into it, and one taken from a file that stays would lose commits.
    for (const char* suffix : {"", "-wal", "-shm"}) Unlink(backup + suffix);
    if (Rename(db, backup) != 0) {
        // Saved at once, since the logging that follows may change errno.
        const int error = errno;
        if (error != ENOENT) {
            VLOG(1, "CUpdateEngine::RemoveSyncDb - unable to move Sync database (" << db << "): " << strerror(error));
            throw std::runtime_error("unable to move the sync database aside: " + std::string(strerror(error)));
        }
        // No file: a log without its file belongs to nothing and must not meet the new one.
        backup.clear();
    }
    struct SCompanion {
        const char* suffix;
        const char* text;
    };
    for (const SCompanion& c : {SCompanion{"-wal", "WAL"}, SCompanion{"-shm", "SHM"}}) {
        const std::string path = db + c.suffix;
        if (!backup.empty() && Rename(path, backup + c.suffix) == 0) continue;
        if (Unlink(path) == 0) continue;
        // errno comes from the unlink. A companion that does not exist is the normal case after a
        // clean close and is no failure.
        const os::EStatusCode status = os::StatusCodeForErrno(errno);
        if (status == os::kSuccess || status == os::kFileNotFound) continue;
        VLOG(1, "CUpdateEngine::RemoveSyncDb - unable to remove Sync database " << c.text << " file(" << path << ")");
        throw std::runtime_error(std::string("unable to remove the sync database's ") + c.text + " file");
    }
    // A reason set by the caller, such as the wrong schema, is more precise and is kept.
    if (m_Reason.empty()) {
        std::ostringstream reason;
        reason << "Rebuild db after retries " << m_RetryCount << " (errors=" << m_Errors << ",serious="
               << m_SeriousErrors << ")";
        m_Reason = reason.str();
    }
}

}  // namespace velko::sync
