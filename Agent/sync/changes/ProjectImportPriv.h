#pragma once
// The agent's reads and writes of the project-import database (the import command's work list):
// the next project row, its stage and counters, and the local files offered for import by
// content. Paths in the database come from another program: a row is used only when it names
// a plain relative path of a regular file inside the import folder. Engine thread only, inside
// the import command that owns the object. SQL failures throw sqlite3x::database_error.
#include <cstdint>
#include <string>
#include <vector>

#include "Agent/sync/import/ProjectImport.h"

namespace velko::sync {

class CProjectImportPriv : public CProjectImport {
public:
    // One project_list row, read by column position in this order.
    struct SProject {
        int64_t m_Id = 0;  // 0: no row
        std::string m_ProjectId;
        std::string m_RequestXml;
        int32_t m_Status = 0;
        int32_t m_TotalFiles = 0;
        int64_t m_TotalSize = 0;
        int32_t m_MatchFiles = 0;
        int64_t m_MatchSize = 0;
        int32_t m_ProcessedFiles = 0;
        int64_t m_ProcessedSize = 0;

        void InternalDump(CInternalDump& dump) const;
    };

    // The first project by id; m_Id 0 when there is none.
    SProject GetProject();
    // Writes the stage and the six counters of the row with the record's id.
    void UpdateProject(const SProject& project);
    void DeleteProject(const SProject& project);

    // The full path of the first usable local file with this content; empty when there is none.
    std::string FindFile(const std::string& md5, int64_t size);
    // The next usable file with this content whose relative path sorts after path: true and path
    // set to it, else false and path unchanged. An empty path finds the first.
    bool FindNextFile(const std::string& md5, int64_t size, std::string& path);
    // Deletes the row of a full path made by FindFile.
    void RemoveFile(const std::string& fullPath);

    // Why a relative path from the database is refused; null when it may be used. A path that
    // names nothing yet (a missing file) is usable: the caller finds it missing.
    const char* CheckRelativePath(const std::string& relative) const;

private:
    // The rows with this content after `after` (all when null), in path order, hostile rows
    // dropped; stops at the first usable one.
    bool FirstUsable(const std::string& md5, int64_t size, const std::string* after, std::string& relative);
    void DropRows(const std::vector<std::pair<std::string, const char*>>& rows);
};

}  // namespace velko::sync
