#pragma once
// The project list file: for one account, the sync roots and the projects synced below them,
// each with its storage kind and local path. It lets the engine rebuild projects whose database
// rows are lost, and its name marks a folder as the account's (MpfUtil.h). Two kinds exist:
// configuration folder + "/project_list_<rcid>" (every root and project) and
// root + "/.FileCache/project_list_<rcid>" (that root's own entries). The desktop programs read
// the same format.
//
// Format (version 1, written): one entry per line, "\n" ended, no header:
//   <'R' regular | 'V' virtual | 'X' other><'M' master | 'E' external | 'X' other>:<id>:<path>
// with the id "default" for the default master root (empty id, IsDefault). The path runs to the
// end of the line and may hold ":"; the id never does. Version 0 (read only): "<id>:<path>".
//
// Nothing is escaped, so an entry whose id holds ":", CR or LF or whose path holds CR or LF is
// never written (it would add or split entries); the file is replaced whole through a temporary
// file (".project_list_<rcid>.tmp", which no owner detection takes for a marker), so a reader or
// a crash sees the old file or the new one. Load drops paths that are not absolute or have a
// ".." component.
//
// One thread at a time per object (the engine thread in the agent); other processes may read the
// file at any time.
#include <string>
#include <vector>

#include "Agent/sync/common/TwoWaySyncCoreCommon.h"
#include "Agent/sync/store/ProjectsDb.h"

namespace velko::sync {

class CProjectListFile {
public:
    // m_Path := folder + "/project_list_" + id; the file is not touched.
    CProjectListFile(const std::string& id, const std::string& folder, const std::string& masterFolder);

    // A regular file is at the path.
    bool Exists() const;
    // True without reading when already loaded; false when the file cannot be opened; malformed
    // lines are skipped with an error line.
    bool Load();
    // Replaces the file with m_Entries; a failure leaves the old file and is only logged.
    void Store();
    // Appends a root entry (empty id) unless an entry has exactly this path.
    void AddProjectFolder(EFsType fsType, ESyncRootType rootType, const std::string& path, bool isDefault);
    // The first entry whose id equals `id` byte for byte; m_Entries.end() when none.
    std::vector<SProjectListEntry>::iterator FindByProjectId(const std::string& id);
    // Removes the file (a failure is ignored), forgets the entries; true when no regular file
    // remains at the path.
    bool Discard();

    // Whether an entry can be written without changing what the file says.
    static bool IsStorable(const SProjectListEntry& entry);

    std::string m_Path;
    // The configured master project folder: decides the roots of version 0 files.
    std::string m_MasterFolder;
    std::vector<SProjectListEntry> m_Entries;
    // The entries reflect the file; callers that fill m_Entries themselves set it before Store.
    bool m_Loaded = false;

private:
    bool ParseVersion1(const std::string& line, SProjectListEntry& entry) const;
    bool ParseVersion0(const std::string& line, SProjectListEntry& entry);
    void LogIgnored(const std::string& line) const;

    std::string m_TempPath;
};

}  // namespace velko::sync
