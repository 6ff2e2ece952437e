#pragma once
// The project-import database: ".Import/import.db" in a master project folder, written by the
// desktop program before it asks the agent to import, read and updated by the agent's import.
#include "common/data/Sqlite3x.h"

namespace velko::contract {

inline constexpr char kImportFolderName[] = ".Import";
inline constexpr char kImportDatabaseName[] = "import.db";

// The tables as the program creates them, in this order and with this text (SQLite keeps the
// text; the schema a finished database shows is the format's). "if not exists" lets a caller
// create them again over a filled database; SQLite drops it from the stored text. The agent
// reads project_list by column position, so the column order is part of the format.
inline constexpr const char* kImportDatabaseSchema[] = {
    // path: below the import folder, "/" + the source folder's name + the path inside it.
    "create table if not exists files (path  text not null primary key,md5   text not null,size  integer not null)",
    "create index if not exists md5_size_index on files (md5, size)",
    "create table if not exists project_list (id              integer primary key,"
    "project_id      text not null,req_xml         text not null,status          integer not null,"
    "total_files     integer not null default 0,total_size      integer not null default 0,"
    "match_files     integer not null default 0,match_size      integer not null default 0,"
    "processed_files integer not null default 0,processed_size  integer not null default 0)",
};

// Creates the tables in an open database (the program's side of the format). Throws
// sqlite3x::database_error.
void CreateImportDatabaseSchema(sqlite3x::sqlite3_connection& connection);

}  // namespace velko::contract
