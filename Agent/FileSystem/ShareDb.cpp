#include "Agent/FileSystem/ShareDb.h"

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Agent/FileSystem/DoghouseDb.h"
#include "Agent/FileSystem/JournalDb.h"
#include "Agent/fsbase/PathContainment.h"
#include "Agent/FileSystem/ServerDb.h"
#include "Agent/FileSystem/ShareDbFile.h"
#include "Agent/FileSystem/UpdateDb.h"
#include "common/base/Logger.h"
#include "common/config/Configuration.h"
#include "common/os/Files.h"
#include "common/os/Paths.h"

namespace velko {

namespace {

// Releases a recursive mutex the calling thread holds, every level of it; returns the count.
int UnlockCompletely(CMutex& mutex) {
    int levels = mutex.HeldLevels();
    for (int i = 0; i < levels; ++i) mutex.Unlock();
    return levels;
}

void Relock(CMutex& mutex, int levels) {
    for (int i = 0; i < levels; ++i) mutex.Lock();
}

void WaitOnClock(platform::IClock& clock, double seconds) {
    pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t cond;
    platform::InitMonotonicCondition(&cond);
    pthread_mutex_lock(&mutex);
    double deadline = clock.Now() + seconds;
    while (clock.Now() < deadline) clock.TimedWait(&cond, &mutex, deadline);
    pthread_mutex_unlock(&mutex);
    pthread_cond_destroy(&cond);
    pthread_mutex_destroy(&mutex);
}

}  // namespace

void CheckLogicFailed(const char* source, int line, const std::string* path) {
    VLOG(2, "CHECK_LOGIC failed: " << source << ":" << line << (path ? " [" + *path + "]" : std::string()));
    throw UpdateLogicException();
}

CShareDb::CShareDb(const std::string& path, bool cacheOn, platform::IClock* clock)
    : m_Path(path), m_CacheOn(cacheOn), m_Clock(clock ? clock : &platform::Clock()) {
    m_ServerDb = std::make_unique<CServerDb>(m_Connection, *this, cacheOn);
    m_JournalDb = std::make_unique<CJournalDb>(*this);
    m_UpdateDb = std::make_unique<CUpdateDb>(m_Connection, *this, *m_JournalDb, cacheOn);
    m_DoghouseDb = std::make_unique<CDoghouseDb>(*this);
}

CShareDb::~CShareDb() {
    Halt();
}

void CShareDb::Init() {
    CMutexLock lock(m_Mutex);
    CreateFolderForFile(m_Path);
    m_Connection.open(m_Path);
    m_Connection.setbusytimeout(m_BusyTimeout);
    InitializeDatabase(m_Connection);
    m_JournalDb->Init();
    m_UpdateDb->Init();
    m_DoghouseDb->Init(m_Configuration);
    m_ServerDb->UpdateStat();
}

void CShareDb::Halt() {
    CMutexLock lock(m_Mutex);
    if (!m_Connection.isopen()) {
        m_DoghouseDb->Halt();
        return;
    }
    m_JournalDb->Halt();
    m_UpdateDb->Halt();
    m_DoghouseDb->Halt();
    m_ServerDb->DestroyPreparedStatements();
    try {
        m_Connection.close();
    } catch (const sqlite3x::database_error& e) {
        VLOG(1, "database_error: Agent/FileSystem/ShareDb(" << __LINE__ << "): " << e.what());
    }
}

long long CShareDb::DbFileSize() const {
    struct stat st;
    if (stat(m_Path.c_str(), &st) != 0) return -1;
    return static_cast<long long>(st.st_size);
}

void CShareDb::SetDbError(const DbError&) {
    m_DbError = true;
    m_DestroyRequested = true;
}

void CShareDb::SetDbError(const sqlite3x::database_error& error) {
    m_DbError = true;
    switch (error.code() & 0xFF) {
        case SQLITE_ABORT:
        case SQLITE_BUSY:
        case SQLITE_LOCKED:
        case SQLITE_NOMEM:
        case SQLITE_READONLY:
        case SQLITE_IOERR:
        case SQLITE_MISUSE:
        case SQLITE_NOLFS:
        case SQLITE_AUTH:
            break;
        default:
            m_DestroyRequested = true;
    }
}

void CShareDb::SetDbError(const UpdateLogicException&) {
    m_DbError = true;
    m_DestroyRequested = false;
}

std::string CShareDb::Sequence() {
    return m_Connection.executestring("select value from properties where name='seqno'");
}

void CShareDb::SetSequence(const std::string& sequence) {
    sqlite3x::sqlite3_command command(m_Connection, "update properties set value=? where name='seqno'");
    command.bind(1, sequence);
    command.executenonquery();
}

bool CShareDb::IsFileConfiguredForStorage(const std::string& path) const {
    if (!m_Configuration) return true;
    CStorageConfiguration::Ptr storage = m_Configuration->m_StorageConfiguration;
    return !storage || storage->IsFileStored(path, 0);
}

bool CShareDb::IsDirConfiguredForStorage(const std::string& path) const {
    if (!m_Configuration) return true;
    CStorageConfiguration::Ptr storage = m_Configuration->m_StorageConfiguration;
    return !storage || storage->IsPathSubtreeStored(CParsedPath(path, !path.empty() && path[0] == '/' ? 1 : 0));
}

void CShareDb::PauseLocks(double seconds) {
    int ownLevels = UnlockCompletely(m_Mutex);
    int storageLevels = m_StorageMutex ? UnlockCompletely(*m_StorageMutex) : 0;
    WaitOnClock(*m_Clock, seconds);
    if (m_StorageMutex) Relock(*m_StorageMutex, storageLevels);
    Relock(m_Mutex, ownLevels);
}

long long CShareDb::UnixNow() const {
    return static_cast<long long>(m_Clock->AbsoluteNow() + platform::kAbsoluteTimeIntervalSince1970);
}

// --- scan request -----------------------------------------------------------------------------

bool CScanRequest::Covered(const std::string& path) const {
    for (const std::string& recursive : m_Recursive)
        if (recursive.empty() || StartsWithPath(path, recursive)) return true;
    return false;
}

void CScanRequest::AddRecursive(const std::string& path) {
    if (Covered(path)) return;
    std::vector<std::string> kept;
    for (const std::string& recursive : m_Recursive)
        if (!path.empty() && !StartsWithPath(recursive, path)) kept.push_back(recursive);
    m_Recursive.swap(kept);
    for (auto it = m_Nonrecursive.begin(); it != m_Nonrecursive.end();) {
        if (path.empty() || StartsWithPath(*it, path)) it = m_Nonrecursive.erase(it);
        else ++it;
    }
    m_Recursive.push_back(path);
}

void CScanRequest::AddNonrecursive(const std::string& path) {
    if (Covered(path)) return;
    m_Nonrecursive.insert(path);
}

void CScanRequest::Clear() {
    m_Recursive.clear();
    m_Nonrecursive.clear();
}

}  // namespace velko
