#pragma once
// The project-import database (its format: common/contract/ImportDatabase.h), as the agent's
// import reads and updates it. CProjectImport holds the import folder's path and one connection; the agent extends
// it with the reads and writes its import needs. Used on one thread at a time.
#include <string>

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

class CProjectImport {
public:
    CProjectImport() = default;
    virtual ~CProjectImport();
    CProjectImport(const CProjectImport&) = delete;
    CProjectImport& operator=(const CProjectImport&) = delete;

    // Sets the import folder (master folder + "/.Import"), then opens its "import.db":
    // kFileNotFound (nothing opened) when there is none, kFailure when it cannot be opened.
    os::EStatusCode Open(const std::string& masterFolderPath);
    // Closes the connection when it is open.
    void Halt();
    // Removes the import folder with everything in it (nothing before Open).
    void Cleanup();

    const std::string& ImportPath() const { return m_ImportPath; }
    bool IsOpen() const { return m_Db.isopen(); }
    // "m_ImportPath", "db_opened".
    void InternalDump(CInternalDump& dump) const;

protected:
    std::string m_ImportPath;
    sqlite3x::sqlite3_connection m_Db;
};

}  // namespace velko::sync
