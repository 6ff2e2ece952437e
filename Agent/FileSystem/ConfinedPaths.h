#pragma once
// File operations on paths the service sends, confined to the backup selection.
//
// A path from the service is taken only in its plain absolute form (no NUL byte, no ".."
// component; empty and "." components are dropped). It must lie in the backup selection, and
// it is reached from the topmost selected folder that holds it by opening one folder after the
// other with O_NOFOLLOW: a symbolic link on the way below that folder ends the walk, so no link
// inside the selection can lead an operation outside it. The last component itself is never
// followed either: a link there is deleted, renamed or replaced as a link.
//
// Every function here may block on the disk: callers keep them off the main loop, except the
// short checks (NormalizeServicePath). Errors are errno values; a refusal because the path lies
// outside the selection, or a link stands on the way, is EACCES (with the reason for the log).
#include <cstdint>
#include <string>

#include "common/config/StorageConfiguration.h"

namespace velko {

// The plain absolute form of a service path in `out`; false with a reason ("not absolute",
// "parent reference", "NUL byte", "empty path") when the path cannot be taken.
bool NormalizeServicePath(const std::string& path, std::string& out, const char** reason = nullptr);

// The real path of an open descriptor (from /proc/self/fd); empty when it cannot be read.
std::string OpenedFilePath(int fd);

// One entry inside the backup selection: the open folder that holds it and its name.
class CConfinedEntry {
public:
    CConfinedEntry() = default;
    ~CConfinedEntry();
    CConfinedEntry(const CConfinedEntry&) = delete;
    CConfinedEntry& operator=(const CConfinedEntry&) = delete;

    // Walks to the folder holding `path` (already normalised). 0, or an errno value: EACCES
    // when the path lies outside the selection, is a selected folder's parent, or a link or
    // a non-folder stands on the way (Reason() says which); ENOENT when a folder is missing.
    int Open(const CStorageConfiguration& selection, const std::string& path);

    int ParentFd() const { return m_Parent; }
    const std::string& Name() const { return m_Name; }
    const std::string& Path() const { return m_Path; }
    const char* Reason() const { return m_Reason; }

private:
    int m_Parent = -1;
    std::string m_Name;
    std::string m_Path;
    const char* m_Reason = "";
};

// Removes the entry and, for a folder, everything below it, following no link. A missing entry
// counts as removed. 0 or the errno of the first failure.
int RemoveConfined(const CConfinedEntry& entry);
// mkdirat with mode 0777 (before the umask): 0, EEXIST or another errno.
int CreateFolderConfined(const CConfinedEntry& entry);
// One renameat: both entries stay on one volume; an existing destination is replaced as rename
// replaces it.
int RenameConfined(const CConfinedEntry& from, const CConfinedEntry& to);

// Block size of the copy.
inline constexpr size_t kCopyBlockSize = 16384;
// Copies a regular file's bytes (no attributes, times or owner) into a hidden temporary file
// beside the destination, which replaces the destination only when every byte was written: a
// failed copy leaves an existing destination as it was. A replaced destination keeps its
// permission bits and is synced before the rename; a new one is created 0666 before the umask.
// EISDIR for a folder, EINVAL for any other non-regular source or destination, EACCES for a
// source that is a symbolic link.
int CopyConfined(const CConfinedEntry& from, const CConfinedEntry& to);

}  // namespace velko
