#pragma once
// The project-import database (its format: common/contract/ImportDatabase.h). The desktop
// program makes it (Initialize, SetSubscribeList, AddFile while its loader copies) and closes it
// (Halt) before it asks the agent to import; the agent's import reads and updates it.
// CProjectImport holds the import folder's path and one connection; the agent extends it with
// the reads and writes its import needs. Used on one thread at a time.
#include <string>
#include <vector>

#include "common/contract/ImportDatabase.h"
#include "common/data/Sqlite3x.h"
#include "common/os/FileSystem.h"

namespace velko {
class CInternalDump;
}

namespace velko::sync {

inline constexpr const auto& IMPORT_FOLDER_NAME = contract::kImportFolderName;
inline constexpr const auto& IMPORT_DATABASE_NAME = contract::kImportDatabaseName;
using contract::CreateImportDatabaseSchema;

// One project to import: its id and the subscription request the agent sends for it.
struct SSubscriptionXml {
    std::string ProjectId;
    std::string RequestXml;
};

class CProjectImport {
public:
    CProjectImport() = default;
    virtual ~CProjectImport();
    CProjectImport(const CProjectImport&) = delete;
    CProjectImport& operator=(const CProjectImport&) = delete;

    // The program's side. Sets the import folder (root + "/.Import"), creates it (0755) and a new
    // "import.db" in it: kInvalidPath when the root cannot be examined, kFileExistsError (the
    // folder untouched) when the import folder exists already, the status of a failed mkdir, or
    // kFailure when a database step fails (the file and the folder are then removed again).
    // The folder is made below an open root and checked to be a real folder, never a link.
    os::EStatusCode Initialize(const std::string& rootPath);
    // Replaces the project rows in one transaction (rolled back when a statement fails). Throws
    // sqlite3x::database_error.
    void SetSubscribeList(const std::vector<SSubscriptionXml>& projects);
    // Records the copy at import folder + "/" + relativePath with its digest and its size on
    // disk (insert or replace). kInvalidPath, nothing written, when the copy is missing, not a
    // regular file, or reached through a link or a ".." (the row's path is the agent's: without
    // a leading "/"). Throws sqlite3x::database_error.
    os::EStatusCode AddFile(const std::string& relativePath, const std::string& md5);

    // The agent's side. Sets the import folder (master folder + "/.Import"), then opens its "import.db":
    // kFileNotFound (nothing opened) when there is none, kFailure when it cannot be opened.
    os::EStatusCode Open(const std::string& masterFolderPath);
    // Closes the connection when it is open.
    void Halt();
    // Removes the import folder with everything in it (nothing before Open or Initialize); links
    // inside are removed as links, nothing they point to is touched. kSuccess also when there
    // was nothing to remove.
    os::EStatusCode Cleanup();

    const std::string& ImportPath() const { return m_ImportPath; }
    bool IsOpen() const { return m_Db.isopen(); }
    // The open connection (tests, and the agent's reads).
    sqlite3x::sqlite3_connection& Connection() { return m_Db; }
    // "m_ImportPath", "db_opened".
    void InternalDump(CInternalDump& dump) const;

protected:
    std::string m_ImportPath;
    sqlite3x::sqlite3_connection m_Db;
};

}  // namespace velko::sync
