/*
 * Makes, fills, opens and removes the folder and SQLite database through which a project import is
 * handed over. One object keeps a folder path and one connection: Initialize or Open sets them,
 * SetSubscribeList and AddFile write through the connection, and Halt closes it but keeps the
 * path, so Cleanup can still find the folder afterwards. Creation and removal work from an open
 * descriptor of the parent folder, so the import folder is reached by its name there. File system
 * errors come back as status codes, while the two row-writing methods let database exceptions
 * through to the caller.
 */
#include "Agent/sync/import/ProjectImport.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/base/Logger.h"
#include "common/data/InternalDump.h"
#include "common/os/Files.h"
#include "common/os/PathConfinement.h"
#include "common/os/RemoveTree.h"

namespace velko::sync {

namespace {

// A descriptor closed on every way out.
class CFd {
public:
    // Takes over the descriptor. A failed open's -1 is accepted as well: callers test Get()
    // afterwards, and the destructor then closes nothing.
    explicit CFd(int fd) : m_Fd(fd) {}
    ~CFd() {
        if (m_Fd >= 0) ::close(m_Fd);
    }
    // A copy would close the same number twice, and the second close could hit a descriptor opened
    // in between.
    CFd(const CFd&) = delete;
    CFd& operator=(const CFd&) = delete;
    int Get() const { return m_Fd; }

private:
    int m_Fd;
};

// "/home/u/.Import" gives "/home/u", "/.Import" gives "/", and a bare ".Import" gives ".". Without
// the case for slash 0 the result would be an empty path, which cannot be opened.
std::string ParentOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

// Closes the connection only; the folder and its files stay on disk until Cleanup.
CProjectImport::~CProjectImport() { Halt(); }

os::EStatusCode CProjectImport::Initialize(const std::string& rootPath) {
    Halt();
    m_ImportPath = rootPath + "/" + IMPORT_FOLDER_NAME;
    // The root itself may be reached through a link (a home folder elsewhere); the import
    // folder inside it never is.
    CFd root(::open(rootPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (root.Get() < 0) return os::kInvalidPath;
    // One call both tests and creates: anything already under that name, even a dangling link,
    // gives EEXIST, with no gap between a check and the creation. The process umask still narrows
    // the 0755.
    if (::mkdirat(root.Get(), IMPORT_FOLDER_NAME, 0755) != 0) {
        return errno == EEXIST ? os::kFileExistsError : os::StatusCodeForErrno(errno);
    }
    CFd staging(::openat(root.Get(), IMPORT_FOLDER_NAME, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat byFd {}, byPath {};
    // SQLite opens the database by path, not by descriptor, so the path must still name the folder
    // just opened: both must have the same device and inode. lstat is used so that a link put in
    // its place does not count as its target.
    bool same = staging.Get() >= 0 && ::fstat(staging.Get(), &byFd) == 0 &&
                ::lstat(m_ImportPath.c_str(), &byPath) == 0 && S_ISDIR(byPath.st_mode) &&
                byFd.st_dev == byPath.st_dev && byFd.st_ino == byPath.st_ino;
    if (same) {
        try {
            m_Db.open(m_ImportPath + "/" + IMPORT_DATABASE_NAME);
            // With no syncing and the rollback journal in memory, writes are quick and no journal
            // file appears, but a crash in mid-write can leave the database damaged.
            m_Db.executenonquery("pragma synchronous=0");
            m_Db.executenonquery("pragma journal_mode=MEMORY");
            // The file locks are kept between transactions until the connection closes, so Halt
            // must come before another process uses the database.
            m_Db.executenonquery("pragma locking_mode=EXCLUSIVE");
            CreateImportDatabaseSchema(m_Db);
            return os::kSuccess;
        } catch (const sqlite3x::database_error& e) {
            VLOG(1, "Import database cannot be created in " << m_ImportPath << ": " << e.what());
        }
    } else {
        VLOG(1, "Import folder is no longer the folder made: " << m_ImportPath);
    }
    // No half-made database is left for the agent to find.
    Halt();
    // The descriptor leads to the folder that was opened, whatever the path names by now. The
    // folder removal after it succeeds only on an empty folder, so foreign files in it would stay.
    if (staging.Get() >= 0) ::unlinkat(staging.Get(), IMPORT_DATABASE_NAME, 0);
    ::unlinkat(root.Get(), IMPORT_FOLDER_NAME, AT_REMOVEDIR);
    return os::kFailure;
}

void CProjectImport::SetSubscribeList(const std::vector<SSubscriptionXml>& projects) {
    // Leaving by an exception before commit undoes the delete together with the inserts made so
    // far.
    sqlite3x::sqlite3_transaction transaction(m_Db);
    m_Db.executenonquery("delete from project_list");
    for (const SSubscriptionXml& project : projects) {
        // A null id lets SQLite number the rows; as the table was just emptied, they count from 1
        // in list order.
        sqlite3x::sqlite3_command command(
            m_Db, "insert into project_list (id, project_id, req_xml, status) values (null, ?, ?, ?)");
        command.bind(1, project.ProjectId);
        command.bind(2, project.RequestXml);
        command.bind(3, 0);
        command.executenonquery();
    }
    transaction.commit();
}

os::EStatusCode CProjectImport::AddFile(const std::string& relativePath, const std::string& md5) {
    // The loader names copies "/" + folder + path; the agent takes rows relative to the import
    // folder without the leading "/".
    const std::string relative = !relativePath.empty() && relativePath[0] == '/' ? relativePath.substr(1) : relativePath;
    const std::string copy = m_ImportPath + "/" + relative;
    struct stat st {};
    // lstat describes a link itself, so a link as the last part is not a regular file. Links or
    // ".." earlier in the path are left to IsConfinedBelow.
    if (m_ImportPath.empty() || !os::IsConfinedBelow(m_ImportPath, copy) || ::lstat(copy.c_str(), &st) != 0 ||
        !S_ISREG(st.st_mode))
        return os::kInvalidPath;
    // The path is the primary key, so adding a copy again replaces its row instead of failing.
    sqlite3x::sqlite3_command command(m_Db, "insert or replace into files values (?, ?, ?)");
    command.bind(1, relative);
    command.bind(2, md5);
    command.bind(3, static_cast<long long>(st.st_size));
    command.executenonquery();
    return os::kSuccess;
}

os::EStatusCode CProjectImport::Open(const std::string& masterFolderPath) {
    m_ImportPath = masterFolderPath + "/" + IMPORT_FOLDER_NAME;
    const std::string path = m_ImportPath + "/" + IMPORT_DATABASE_NAME;
    // Checked first because opening would create a missing file, as Initialize relies on.
    if (!FileExists(path)) return os::kFileNotFound;
    try {
        // Never created here: the application owns the file and its tables.
        m_Db.open(path);
        // A statement that meets another connection's lock retries for up to 5000 ms before it
        // fails.
        m_Db.setbusytimeout(5000);
    } catch (const sqlite3x::database_error& e) {
        VLOG(1, "Sync import database cannot be opened: " << path << ": " << e.what());
        Halt();
        return os::kFailure;
    }
    return os::kSuccess;
}

// May be called repeatedly, since a closed connection returns at once. A close error is logged
// rather than thrown because the destructor comes through here too.
void CProjectImport::Halt() {
    if (!m_Db.isopen()) return;
    try {
        m_Db.close();
    } catch (const sqlite3x::database_error& e) {
        VLOG(1, "Sync import database close failed: " << e.what());
    }
}

// Does not close the connection; that stays the caller's step through Halt. A missing parent
// folder counts as nothing to remove.
os::EStatusCode CProjectImport::Cleanup() {
    if (m_ImportPath.empty()) return os::kSuccess;
    CFd parent(::open(ParentOf(m_ImportPath).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (parent.Get() < 0) return errno == ENOENT ? os::kSuccess : os::StatusCodeForErrno(errno);
    const int error = RemoveTreeAt(parent.Get(), IMPORT_FOLDER_NAME, false);
    return error == 0 ? os::kSuccess : os::StatusCodeForErrno(error);
}

void CProjectImport::InternalDump(CInternalDump& dump) const {
    dump.Dump("m_ImportPath", m_ImportPath);
    dump.Dump("db_opened", m_Db.isopen());
}

}  // namespace velko::sync
