#pragma once
// The project-import database: ".Import/import.db" in a master project folder, written by the
// menu-bar application before it asks the agent to import, read and updated by the agent's
// import. CProjectImport holds the import folder's path and one connection; the agent extends
// it with the reads and writes its import needs. Used on one thread at a time.
#include <string>

#include "common/data/Sqlite3x.h"
#include "common/os/FileSystem.h"

namespace velko {
class CInternalDump;
}

namespace velko::sync {

inline constexpr char IMPORT_FOLDER_NAME[] = ".Import";
inline constexpr char IMPORT_DATABASE_NAME[] = "import.db";

// The tables as the application creates them. The agent reads project_list by column
// position, so the column order is part of the format.
inline constexpr const char* IMPORT_DATABASE_SCHEMA[] = {
    "create table if not exists project_list ("
    "id integer primary key, project_id text, req_xml text, status integer, "
    "total_files integer default 0, total_size integer default 0, "
    "match_files integer default 0, match_size integer default 0, "
    "processed_files integer default 0, processed_size integer default 0)",
    // path: relative to the import folder.
    "create table if not exists files (path text primary key, md5 text, size integer)",
};

// Creates the tables in an open database (the application's side of the format).
void CreateImportDatabaseSchema(sqlite3x::sqlite3_connection& connection);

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
