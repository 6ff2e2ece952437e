#include "Agent/sync/import/ProjectImport.h"

#include "common/base/Logger.h"
#include "common/data/InternalDump.h"
#include "common/os/Files.h"

namespace velko::sync {

CProjectImport::~CProjectImport() { Halt(); }

os::EStatusCode CProjectImport::Open(const std::string& masterFolderPath) {
    m_ImportPath = masterFolderPath + "/" + IMPORT_FOLDER_NAME;
    const std::string path = m_ImportPath + "/" + IMPORT_DATABASE_NAME;
    if (!FileExists(path)) return os::kFileNotFound;
    try {
        // Never created here: the application owns the file and its tables.
        m_Db.open(path);
        m_Db.setbusytimeout(5000);
    } catch (const sqlite3x::database_error& e) {
        VLOG(1, "Sync import database cannot be opened: " << path << ": " << e.what());
        Halt();
        return os::kFailure;
    }
    return os::kSuccess;
}

void CProjectImport::Halt() {
    if (!m_Db.isopen()) return;
    try {
        m_Db.close();
    } catch (const sqlite3x::database_error& e) {
        VLOG(1, "Sync import database close failed: " << e.what());
    }
}

void CProjectImport::Cleanup() {
    if (m_ImportPath.empty()) return;
    os::RecursiveRemoveFolder(m_ImportPath);
}

void CProjectImport::InternalDump(CInternalDump& dump) const {
    dump.Dump("m_ImportPath", m_ImportPath);
    dump.Dump("db_opened", m_Db.isopen());
}

}  // namespace velko::sync
