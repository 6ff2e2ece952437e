#pragma once
// A folder's listing as the directory scanner hands it over, read at once on the calling thread:
// the entries (with "." and ".." left out), or the errno of opening the folder. Tests hand it to
// the scan pairing without running a scanner.
#include <dirent.h>

#include <cerrno>
#include <string>

#include "Agent/fsbase/DirectoryScannerResult.h"

namespace velko::sync::testing {

inline CDirectoryScannerResultPtr ListFolder(const std::string& path, bool recursive = false) {
    CDirectoryScannerResultPtr result(new CDirectoryScannerResult());
    result->m_Path = path;
    result->m_Recursive = recursive;
    DIR* dir = ::opendir(path.c_str());
    if (!dir) {
        result->m_Error = errno;
        return result;
    }
    while (dirent* d = ::readdir(dir)) {
        const std::string name = d->d_name;
        if (name == "." || name == "..") continue;
        auto* entry = new CDirectoryEntry();
        if (entry->Load(path + "/" + name) != 0) {
            delete entry;
            continue;
        }
        entry->m_Name = name;
        result->m_Entries.PushBack(entry);
    }
    ::closedir(dir);
    return result;
}

}  // namespace velko::sync::testing
