// The project-import database (".Import/import.db" of a master folder, written by another
// program) with its import folder, as the import reads them: the next project row and its
// counters written back, the local files offered by content, one copy after another, their rows
// removed, and the import folder removed at the end. Beside the master folder lies a folder the
// import must never reach; the import folder holds files, folders and symbolic links, some
// pointing into that folder.
//
// The input is lines; byte 0 of a line says what it makes, the rest is split at NUL bytes:
//   'f' a files row: path, md5, size     'p' a project_list row: up to ten values
//   'c' project_list made anew with n columns (n = the first value's first byte mod 12)
//   'F' a regular file: path, content    'D' a folder: path
//   'L' a symbolic link: path, target (a one-byte target picks one from the table below)
//   'q' a content to ask for: md5, size
// Paths of 'F', 'D' and 'L' are plain relative paths below the import folder, made without
// following links (others are skipped). Whatever the rows and the folder hold: only the
// database's own errors come out; every file offered is a plain relative path below the import
// folder, reached through real folders only, a regular file when it exists; each content's
// copies come in path order, each once; the folder outside is left as it was.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Agent/sync/changes/ProjectImportPriv.h"
#include "common/data/Sqlite3x.h"
#include "common/os/Files.h"
#include "fuzz/FuzzSupport.h"
#include "tests/support/TempFolder.h"

using namespace velko;
using namespace velko::sync;

namespace {

using velko::fuzz::SplitAt;

constexpr size_t kMaxQueries = 8;
constexpr size_t kMaxCopies = 16;

// The components of a plain relative path of at most four short names; empty when it is not one.
std::vector<std::string> PlainComponents(const std::string& path) {
    std::vector<std::string> parts = SplitAt(path, '/');
    if (parts.size() > 4) return {};
    for (const std::string& part : parts)
        if (part.empty() || part == "." || part == ".." || part.size() > 32) return {};
    return parts;
}

// Makes the folders on the way to the last component, never through a link; false when one is
// in the way.
bool MakeParents(const std::string& base, const std::vector<std::string>& parts, std::string& full) {
    full = base;
    for (size_t i = 0; i + 1 < parts.size(); ++i) {
        full += "/" + parts[i];
        struct stat st {};
        if (lstat(full.c_str(), &st) == 0) {
            if (!S_ISDIR(st.st_mode)) return false;
        } else if (mkdir(full.c_str(), 0700) != 0) {
            return false;
        }
    }
    full += "/" + parts.back();
    return true;
}

// A path below importPath reached through real folders only, ending in a regular file or
// nothing.
bool ReachedWithoutLinks(const std::string& importPath, const std::string& relative) {
    std::string current = importPath;
    const std::vector<std::string> parts = SplitAt(relative, '/');
    for (size_t i = 0; i < parts.size(); ++i) {
        current += "/" + parts[i];
        struct stat st {};
        if (lstat(current.c_str(), &st) != 0) return true;
        if (i + 1 == parts.size()) return S_ISREG(st.st_mode);
        if (!S_ISDIR(st.st_mode)) return false;
    }
    return true;
}

void CheckOffered(const CProjectImportPriv& import, const std::string& relative) {
    VELKO_FUZZ_CHECK(!relative.empty() && relative[0] != '/');
    for (const std::string& part : SplitAt(relative, '/'))
        VELKO_FUZZ_CHECK(!part.empty() && part != "." && part != "..");
    VELKO_FUZZ_CHECK(import.CheckRelativePath(relative) == nullptr);
    VELKO_FUZZ_CHECK(ReachedWithoutLinks(import.ImportPath(), relative));
}

// The import with its connection made fast: nothing of the file needs to survive a crash here.
class CFastImport : public CProjectImportPriv {
public:
    void Unsynced() {
        m_Db.executenonquery("pragma synchronous=off");
        m_Db.executenonquery("pragma journal_mode=memory");
    }
};

struct SFolders {
    testing::CTempFolder temp;
    std::string master, import, outside, secret;
    SFolders() {
        master = temp.MakeFolder("master");
        import = master + "/" + IMPORT_FOLDER_NAME;
        outside = temp.MakeFolder("outside");
        secret = temp.Write("outside/secret", "not for the import");
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::LogEverything();
    static SFolders folders;
    const std::string targets[] = {folders.secret, folders.outside, "../../outside/secret", "/", "..", "a",
                                   ".", "import.db", "../" + std::string(IMPORT_FOLDER_NAME), "a/b"};
    VELKO_FUZZ_CHECK(RecursiveRemoveFolder(folders.import) == 0);
    VELKO_FUZZ_CHECK(CreateFolder(folders.import, false));

    std::vector<std::pair<std::string, std::string>> queries;
    {
        sqlite3x::sqlite3_connection db;
        db.open(folders.import + "/" + IMPORT_DATABASE_NAME);
        // The file is made anew for every input: no need for it to survive a crash.
        db.executenonquery("pragma synchronous=off");
        db.executenonquery("pragma journal_mode=memory");
        db.executenonquery("begin");
        CreateImportDatabaseSchema(db);
        int projectColumns = 10;
        for (const std::string& line : SplitAt(std::string_view(reinterpret_cast<const char*>(data), size), '\n')) {
            if (line.empty()) continue;
            const std::vector<std::string> parts = SplitAt(std::string_view(line).substr(1), '\0');
            auto part = [&](size_t i) { return i < parts.size() ? parts[i] : std::string(); };
            switch (line[0]) {
                case 'f': {
                    sqlite3x::sqlite3_command command(db, "insert or replace into files (path, md5, size) values (?,?,?)");
                    command.bind(1, part(0));
                    command.bind(2, part(1));
                    command.bind(3, part(2));
                    command.executenonquery();
                    if (queries.size() < kMaxQueries) queries.emplace_back(part(1), part(2));
                    break;
                }
                case 'q':
                    if (queries.size() < kMaxQueries) queries.emplace_back(part(0), part(1));
                    break;
                case 'c': {
                    projectColumns = part(0).empty() ? 0 : static_cast<unsigned char>(part(0)[0]) % 12;
                    db.executenonquery("drop table if exists project_list");
                    if (projectColumns == 0) break;
                    std::string sql = "create table project_list (id integer primary key";
                    for (int c = 1; c < projectColumns; ++c) sql += ", c" + std::to_string(c);
                    db.executenonquery(sql + ")");
                    break;
                }
                case 'p': {
                    if (projectColumns == 0) break;
                    std::string sql = "insert or replace into project_list values (?";
                    for (int c = 1; c < projectColumns; ++c) sql += ",?";
                    sqlite3x::sqlite3_command command(db, sql + ")");
                    for (int c = 0; c < projectColumns; ++c) {
                        if (size_t(c) < parts.size()) command.bind(c + 1, parts[size_t(c)]);
                        else command.bind(c + 1);
                    }
                    try {
                        command.executenonquery();
                    } catch (const sqlite3x::database_error&) {
                        // An id that is no integer: the application could not write it either.
                    }
                    break;
                }
                case 'F':
                case 'D':
                case 'L': {
                    const std::vector<std::string> components = PlainComponents(part(0));
                    std::string full;
                    if (components.empty() || !MakeParents(folders.import, components, full)) break;
                    if (line[0] == 'D') {
                        mkdir(full.c_str(), 0700);
                    } else if (line[0] == 'F') {
                        const int fd = open(full.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
                        if (fd < 0) break;
                        const std::string content = part(1);
                        VELKO_FUZZ_CHECK(write(fd, content.data(), content.size()) == ssize_t(content.size()));
                        close(fd);
                    } else {
                        const std::string target = part(1).size() == 1
                                                       ? targets[static_cast<unsigned char>(part(1)[0]) % std::size(targets)]
                                                       : part(1);
                        if (!target.empty()) (void)symlink(target.c_str(), full.c_str());
                    }
                    break;
                }
                default:
                    break;
            }
        }
        db.executenonquery("commit");
    }

    CFastImport import;
    VELKO_FUZZ_CHECK(import.Open(folders.master) == os::kSuccess);
    import.Unsynced();
    try {
        CProjectImportPriv::SProject project = import.GetProject();
        if (project.m_Id != 0) {
            project.m_ProcessedFiles += 1;
            import.UpdateProject(project);
            import.DeleteProject(project);
            (void)import.GetProject();
        }
    } catch (const sqlite3x::database_error&) {
        // The one failure the import expects of a damaged database.
    }
    for (const auto& [md5, sizeText] : queries) {
        const int64_t contentSize = std::strtoll(sizeText.c_str(), nullptr, 10);
        try {
            const std::string first = import.FindFile(md5, contentSize);
            if (first.empty()) continue;
            const std::string prefix = folders.import + "/";
            VELKO_FUZZ_CHECK(first.compare(0, prefix.size(), prefix) == 0);
            CheckOffered(import, first.substr(prefix.size()));
            std::set<std::string> seen;
            std::string path;
            for (size_t copies = 0; copies < kMaxCopies && import.FindNextFile(md5, contentSize, path); ++copies) {
                CheckOffered(import, path);
                VELKO_FUZZ_CHECK(seen.empty() || path > *seen.rbegin());
                VELKO_FUZZ_CHECK(seen.insert(path).second);
            }
            import.RemoveFile(first);
            VELKO_FUZZ_CHECK(import.FindFile(md5, contentSize) != first);
        } catch (const sqlite3x::database_error&) {
        }
    }
    import.Halt();
    import.Cleanup();

    struct stat st {};
    VELKO_FUZZ_CHECK(lstat(folders.import.c_str(), &st) != 0);
    VELKO_FUZZ_CHECK(lstat(folders.master.c_str(), &st) == 0 && S_ISDIR(st.st_mode));
    VELKO_FUZZ_CHECK(testing::ReadFile(folders.secret) == "not for the import");
    VELKO_FUZZ_CHECK(lstat(folders.outside.c_str(), &st) == 0 && S_ISDIR(st.st_mode));
    return 0;
}
