/*
 * Serves an import from a database that another program fills: project rows are read, updated and
 * deleted by id, and local files are looked up by hash and size. Both file look-ups go through
 * FirstUsable, which tests each candidate with CheckRelativePath, stops at the first that passes
 * and has DropRows delete the refused ones it met. FindFile returns a full path, which RemoveFile
 * turns back into the row's relative one, while FindNextFile takes and returns relative paths.
 */
#include "Agent/sync/changes/ProjectImportPriv.h"

#include <sys/stat.h>

#include "common/base/Logger.h"
#include "common/data/InternalDump.h"

namespace velko::sync {

namespace {
constexpr int kProjectColumns = 10;  // the fields of SProject
}  // namespace

void CProjectImportPriv::SProject::InternalDump(CInternalDump& dump) const {
    dump.Dump("id", m_Id);
    dump.Dump("ProjectId", m_ProjectId);
    dump.Dump("RequestXml", m_RequestXml);
    dump.Dump("Status", m_Status);
    dump.Dump("TotalFiles", m_TotalFiles);
    dump.Dump("TotalSize", m_TotalSize);
    dump.Dump("MatchFiles", m_MatchFiles);
    dump.Dump("MatchSize", m_MatchSize);
    dump.Dump("ProcessedFiles", m_ProcessedFiles);
    dump.Dump("ProcessedSize", m_ProcessedSize);
}

// The lowest id comes first whatever the order of insertion, and an empty table gives the default
// record with id 0. Since the positions follow the table's column order, extra columns at the end
// do no harm, but one added in the middle would shift the fields after it.
CProjectImportPriv::SProject CProjectImportPriv::GetProject() {
    SProject project;
    sqlite3x::sqlite3_command command(m_Db, "select * from project_list order by id limit 1");
    // The columns are read by position: a table the application made with fewer is a damaged
    // database, not a reason to read past the row.
    if (command.columncount() < kProjectColumns) throw sqlite3x::database_error("project_list has too few columns");
    sqlite3x::sqlite3_reader reader = command.executereader();
    if (!reader.read()) return project;
    project.m_Id = reader.getint64(0);
    project.m_ProjectId = reader.getstring(1);
    project.m_RequestXml = reader.getstring(2);
    project.m_Status = reader.getint(3);
    project.m_TotalFiles = reader.getint(4);
    project.m_TotalSize = reader.getint64(5);
    project.m_MatchFiles = reader.getint(6);
    project.m_MatchSize = reader.getint64(7);
    project.m_ProcessedFiles = reader.getint(8);
    project.m_ProcessedSize = reader.getint64(9);
    return project;
}

// The project id and the request text are not written, so changes to them in the record are lost.
// If no row has the id, nothing changes and nothing is thrown.
void CProjectImportPriv::UpdateProject(const SProject& project) {
    sqlite3x::sqlite3_command command(m_Db,
                                      "update project_list set status=?,total_files=?,total_size=?,match_files=?,"
                                      "match_size=?,processed_files=?,processed_size=? where id=?");
    command.bind(1, project.m_Status);
    command.bind(2, project.m_TotalFiles);
    command.bind(3, static_cast<long long>(project.m_TotalSize));
    command.bind(4, project.m_MatchFiles);
    command.bind(5, static_cast<long long>(project.m_MatchSize));
    command.bind(6, project.m_ProcessedFiles);
    command.bind(7, static_cast<long long>(project.m_ProcessedSize));
    command.bind(8, static_cast<long long>(project.m_Id));
    command.executenonquery();
}

void CProjectImportPriv::DeleteProject(const SProject& project) {
    sqlite3x::sqlite3_command command(m_Db, "delete from project_list where id=?");
    command.bind(1, static_cast<long long>(project.m_Id));
    command.executenonquery();
}

// Works in two passes: the first judges the text alone, the second looks at the disk. The order
// matters, because the second appends the components to the import path as they stand and relies
// on none of them being "..".
const char* CProjectImportPriv::CheckRelativePath(const std::string& relative) const {
    if (relative.empty()) return "empty path";
    if (relative.front() == '/') return "absolute path";
    // System calls end a path at the first NUL, so lstat would test a shorter path than the one
    // stored in the row.
    if (relative.find('\0') != std::string::npos) return "NUL in path";
    // Every component a plain name: no "", "." or ".." that could leave the import folder.
    size_t start = 0;
    // For "a//b" the second round finds a slash at its own start, giving an empty part, and the
    // path is refused; a trailing slash ends the same way.
    while (true) {
        const size_t slash = relative.find('/', start);
        const std::string part = relative.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        if (part.empty() || part == "." || part == "..") return "not a plain relative path";
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
    // Nothing on the way may lead elsewhere: folders are real folders, the file a regular file.
    std::string current = m_ImportPath;
    start = 0;
    // For "a/b.txt" this looks at the import folder's "a" and then at "a/b.txt". Because lstat
    // does not follow a link in the last component, growing the path one component at a time
    // exposes a link at any level.
    while (true) {
        const size_t slash = relative.find('/', start);
        const bool last = slash == std::string::npos;
        current += "/" + relative.substr(start, last ? std::string::npos : slash - start);
        struct stat st {};
        if (::lstat(current.c_str(), &st) != 0) return nullptr;  // missing: the caller's concern
        if (last) return S_ISREG(st.st_mode) ? nullptr : (S_ISLNK(st.st_mode) ? "symbolic link" : "not a regular file");
        if (!S_ISDIR(st.st_mode)) return S_ISLNK(st.st_mode) ? "symbolic link on the way" : "not a folder on the way";
        start = slash + 1;
    }
}

// Deletes by path alone, whatever hash and size the row was found under.
void CProjectImportPriv::DropRows(const std::vector<std::pair<std::string, const char*>>& rows) {
    for (const auto& [relative, why] : rows) {
        VLOG(1, "Sync import: file row dropped (" << why << "): " << relative);
        sqlite3x::sqlite3_command command(m_Db, "delete from files where path=?");
        command.bind(1, relative);
        command.executenonquery();
    }
}

bool CProjectImportPriv::FirstUsable(const std::string& md5, int64_t size, const std::string* after,
                                     std::string& relative) {
    // Refused rows are only collected while the reader is open; they are deleted after the inner
    // block has closed it, so the table does not change under the running select.
    std::vector<std::pair<std::string, const char*>> hostile;
    bool found = false;
    {
        // In path order, so that "path>?" hands out each copy of a content once.
        sqlite3x::sqlite3_command command(
            m_Db, after ? "select path from files where md5=? and size=? and path>? order by path"
                        : "select path from files where md5=? and size=? order by path");
        command.bind(1, md5);
        command.bind(2, static_cast<long long>(size));
        if (after) command.bind(3, *after);
        sqlite3x::sqlite3_reader reader = command.executereader();
        while (reader.read()) {
            std::string candidate = reader.getstring(0);
            if (const char* why = CheckRelativePath(candidate)) {
                hostile.emplace_back(std::move(candidate), why);
                continue;
            }
            relative = std::move(candidate);
            found = true;
            break;
        }
    }
    // Runs whether or not a usable row was found, so a look-up that returns nothing may still have
    // deleted rows.
    DropRows(hostile);
    return found;
}

std::string CProjectImportPriv::FindFile(const std::string& md5, int64_t size) {
    std::string relative;
    if (!FirstUsable(md5, size, nullptr, relative)) return std::string();
    return m_ImportPath + "/" + relative;
}

// The path is both the starting point of the search and the result, so the new value goes to a
// local first and path is replaced only on success.
bool CProjectImportPriv::FindNextFile(const std::string& md5, int64_t size, std::string& path) {
    std::string relative;
    if (!FirstUsable(md5, size, &path, relative)) return false;
    path = std::move(relative);
    return true;
}

// The test for the slash keeps a sibling folder whose name merely begins like the import folder's
// from matching. With the import path "/m/.Import", 10 characters long, "/m/.Import/a/one.txt" is
// cut at 11 and leaves "a/one.txt". Only the row goes; the file on disk is not touched.
void CProjectImportPriv::RemoveFile(const std::string& fullPath) {
    // Only a path below the import folder names a row.
    if (fullPath.size() <= m_ImportPath.size() + 1 || fullPath.compare(0, m_ImportPath.size(), m_ImportPath) != 0 ||
        fullPath[m_ImportPath.size()] != '/')
        return;
    sqlite3x::sqlite3_command command(m_Db, "delete from files where path=?");
    command.bind(1, fullPath.substr(m_ImportPath.size() + 1));
    command.executenonquery();
}

}  // namespace velko::sync
