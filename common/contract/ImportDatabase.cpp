/*
 * Runs the schema statements in array order, since the index on files needs its table first.
 */
#include "common/contract/ImportDatabase.h"

namespace velko::contract {

void CreateImportDatabaseSchema(sqlite3x::sqlite3_connection& connection) {
    for (const char* statement : kImportDatabaseSchema) connection.executenonquery(statement);
}

}  // namespace velko::contract
