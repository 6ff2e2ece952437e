#include "Agent/FileSystem/ShareDb.h"

#include <errno.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <string_view>

#include "Agent/FileSystem/DoghouseDb.h"
#include "Agent/FileSystem/JournalDb.h"
#include "common/os/PathContainment.h"
#include "Agent/FileSystem/ServerDb.h"
#include "Agent/FileSystem/ShareDbFile.h"
#include "Agent/FileSystem/UpdateDb.h"
#include "common/base/Logger.h"
#include "common/config/Configuration.h"
#include "common/os/Files.h"
#include "common/os/Paths.h"

namespace velko {

namespace {

std::atomic<const char*> g_TestVfs{nullptr};

}  // namespace

void CShareDb::SetVfsForTests(const char* vfs) { g_TestVfs.store(vfs); }

void CheckLogicFailed(const char* file, int line, const std::string* path) {
    // "/…/Agent/FileSystem/UpdateDb.cpp" -> "Agent/FileSystem/UpdateDb"
    std::string_view source(file);
    if (size_t at = source.rfind("Agent/"); at != std::string_view::npos) source.remove_prefix(at);
    if (size_t dot = source.rfind('.'); dot != std::string_view::npos) source = source.substr(0, dot);
    VLOG(2, "CHECK_LOGIC failed: " << source << ":" << line << (path ? " [" + *path + "]" : std::string()));
    throw UpdateLogicException();
}

CShareDb::CShareDb(const std::string& path, bool cacheOn, platform::IClock* clock)
    : m_Path(path),
      m_CacheOn(cacheOn),
      m_Clock(clock ? clock : &platform::Clock()),
      m_DiskFullRescans(std::make_unique<CScanRequest>()),
      m_Vfs(g_TestVfs.load()) {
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
    // Every use of the connection holds m_Mutex: SQLite's own per-call locking only costs.
    m_Connection.open(m_Path, SQLITE_OPEN_NOMUTEX, m_Vfs);
    m_Connection.setbusytimeout(m_BusyTimeout);
    // A folder of 200,000 files is compared and committed in one transaction: with SQLite's
    // default 2 MiB page cache the pages it revisits were written out and read back through a
    // system call each, a third of the CPU of a first inventory.
    m_Connection.executenonquery("pragma cache_size=-16384");
    // Every folder's listing is its own transaction: creating and deleting the rollback journal
    // for each (the file system making and freeing a file every time) took a sixth of a first
    // inventory's CPU. A journal kept and emptied after each commit undoes an unfinished
    // transaction after a kill just the same. Emptied rather than kept whole with its header
    // voided: a transaction then still needs room for its journal, so a full disk stops the
    // database as it did, and no journal holds the size of the last vacuum.
    m_Connection.executenonquery("pragma journal_mode=truncate");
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

void CShareDb::ReleaseMemory() {
    if (m_Connection.isopen()) sqlite3_db_release_memory(m_Connection.db());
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

bool CShareDb::IsDiskFull(const sqlite3x::database_error& error) {
    const int code = error.code() & 0xFF;
    if (code == SQLITE_FULL) return true;
    if (code != SQLITE_IOERR || !m_Connection.isopen()) return false;
    const int system = sqlite3_system_errno(m_Connection.db());
    return system == ENOSPC || system == EDQUOT;
}

long long CShareDb::FreeBytes() const {
    const size_t slash = m_Path.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : m_Path.substr(0, slash);
    struct statvfs st;
    if (statvfs(folder.c_str(), &st) != 0) return -1;
    return static_cast<long long>(st.f_bavail) * static_cast<long long>(st.f_frsize);
}

long long CShareDb::BytesNeeded() const {
    // The rollback journal holds the old content of every page a transaction changes: a large
    // commit may need a good part of the file, a scan a few pages.
    constexpr long long kMinimum = 4ll << 20;
    constexpr long long kMaximum = 64ll << 20;
    const long long size = DbFileSize();
    return kMinimum + (size > 0 ? std::min(size / 4, kMaximum) : 0);
}

CScanRequest CShareDb::TakeDiskFullRescans() {
    CMutexLock lock(m_Mutex);
    m_DiskFull = false;
    CScanRequest taken = *m_DiskFullRescans;
    m_DiskFullRescans->Clear();
    return taken;
}

void CShareDb::SetDbError(const sqlite3x::database_error& error) {
    if (IsDiskFull(error)) {
        CMutexLock lock(m_Mutex);
        m_DiskFull = true;
        if (!m_DiskFullReported) {
            m_DiskFullReported = true;
            VLOG(1, "The disk holding " << m_Path << " is full (" << FreeBytes() << " bytes free): the share info "
                                        << "database needs about " << BytesNeeded() << " bytes free. Changes are "
                                        << "kept and stored again when space returns.");
        }
        return;
    }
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

// A logic error alone never asks for a rebuild, but it must not take back the rebuild a database
// error asked for earlier: no later error makes a damaged file sound again.
void CShareDb::SetDbError(const UpdateLogicException&) { m_DbError = true; }

std::string CShareDb::Sequence() {
    return m_Connection.executestring("select value from properties where name='seqno'");
}

void CShareDb::SetSequence(const std::string& sequence) {
    sqlite3x::sqlite3_command command(m_Connection, "update properties set value=? where name='seqno'");
    command.bind(1, sequence);
    command.executenonquery();
    m_Connection.executenonquery("delete from properties where name='sent_seqno'");
}

std::string CShareDb::SentSequence() { return ReadProperty(m_Connection, "sent_seqno", std::string()); }

void CShareDb::SetSentSequence(const std::string& sequence) { WriteProperty(m_Connection, "sent_seqno", sequence); }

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

std::vector<std::pair<std::string, bool>> CScanRequest::ParentsFirst() const {
    std::vector<std::pair<std::string, bool>> folders;
    for (const std::string& path : m_Recursive) folders.emplace_back(path, true);
    for (const std::string& path : m_Nonrecursive) folders.emplace_back(path, false);
    // A folder's path is a prefix of its subfolders' paths, so it sorts before them.
    std::sort(folders.begin(), folders.end());
    return folders;
}

void CScanRequest::Clear() {
    m_Recursive.clear();
    m_Nonrecursive.clear();
}

}  // namespace velko
