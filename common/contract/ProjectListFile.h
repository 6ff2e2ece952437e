#pragma once
// The project list file: for one account, the sync roots and the projects synced below them,
// each with its storage kind and local path. It lets the engine rebuild projects whose database
// rows are lost, and its name marks a folder as the account's (the sync engine's owner
// detection). Two kinds exist: configuration folder + "/project_list_<rcid>" (every root and project) and
// root + "/.FileCache/project_list_<rcid>" (that root's own entries). The agent writes it, the
// desktop programs read it: both go through this class, so its records know nothing of the sync
// engine (which converts them to and from its own).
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
#include <cstdint>
#include <string>
#include <vector>

namespace velko::contract {

// The hidden folder of every master project folder; the root's project list file lies in it.
inline constexpr char kFileCacheFolderName[] = ".FileCache";
// The list's name for an account: this prefix and the account's rcid. In a ".FileCache" folder it
// marks the folder as that account's.
inline constexpr char kProjectListFilePrefix[] = "project_list_";

// Written as the first letter: 'V', 'R', and 'X' for any other; read back as Virtual for 'V' and
// Regular for anything else.
enum class EProjectStorage : int32_t { Virtual = 0, Regular = 1, Other = 2 };
// Written as the second letter: 'M', 'E', and 'X' for any other; read back as Master for 'M' and
// External for anything else.
enum class EProjectRoot : int32_t { Master = 0, External = 1, Other = 2 };

// One line of the list: a root (empty id) or a project below one.
struct SProjectListRecord {
    EProjectStorage Storage = EProjectStorage::Regular;
    EProjectRoot Root = EProjectRoot::Master;
    std::string ProjectId;
    std::string Path;
    // The default master root; written with the id "default".
    bool IsDefault = false;

    bool operator==(const SProjectListRecord&) const = default;
};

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
    void AddProjectFolder(EProjectStorage storage, EProjectRoot root, const std::string& path, bool isDefault);
    // The first entry whose id equals `id` byte for byte; m_Entries.end() when none.
    std::vector<SProjectListRecord>::iterator FindByProjectId(const std::string& id);
    // Removes the file (a failure is ignored), forgets the entries; true when no regular file
    // remains at the path.
    bool Discard();

    // Whether an entry can be written without changing what the file says.
    static bool IsStorable(const SProjectListRecord& entry);

    std::string m_Path;
    // The configured master project folder: decides the roots of version 0 files.
    std::string m_MasterFolder;
    std::vector<SProjectListRecord> m_Entries;
    // The entries reflect the file; callers that fill m_Entries themselves set it before Store.
    bool m_Loaded = false;

private:
    bool ParseVersion1(const std::string& line, SProjectListRecord& entry) const;
    bool ParseVersion0(const std::string& line, SProjectListRecord& entry);
    void LogIgnored(const std::string& line) const;

    std::string m_TempPath;
};

}  // namespace velko::contract
