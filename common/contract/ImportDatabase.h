#pragma once
// The project-import database: ".Import/import.db" in a master project folder, written by the
// desktop program before it asks the agent to import, read and updated by the agent's import.
#include "common/data/Sqlite3x.h"

namespace velko::contract {

inline constexpr char kImportFolderName[] = ".Import";
inline constexpr char kImportDatabaseName[] = "import.db";

// The tables as the program creates them. The agent reads project_list by column position, so
// the column order is part of the format.
inline constexpr const char* kImportDatabaseSchema[] = {
    "create table if not exists project_list ("
    "id integer primary key, project_id text, req_xml text, status integer, "
    "total_files integer default 0, total_size integer default 0, "
    "match_files integer default 0, match_size integer default 0, "
    "processed_files integer default 0, processed_size integer default 0)",
    // path: relative to the import folder.
    "create table if not exists files (path text primary key, md5 text, size integer)",
};

// Creates the tables in an open database (the program's side of the format). Throws
// sqlite3x::database_error.
void CreateImportDatabaseSchema(sqlite3x::sqlite3_connection& connection);

}  // namespace velko::contract
