/*
 * Puts together a list of paths without opening the files: the folder's own entries, then the log
 * paths, then the caller's crash files. A folder that cannot be opened adds nothing, and the rest
 * is still listed. The order matters to WriteFlatZip, which keeps the first of two equal names, so
 * a file in the folder wins over a log.
 */
#include "common/archive/AllFiles.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>

namespace velko {

const std::vector<std::string>& ProductLogNames() {
    // A function-local static is initialised once even when several threads make the first call,
    // and later calls return the same vector.
    static const std::vector<std::string> names = [] {
        std::vector<std::string> out;
        for (const char* base : {"BrimoQuillfen.log", "BrimoQuillfenPlugin.log", "BrimoStatusItem.log",
                                 "BrimoPrefPane.log", "BrimoOrsetta.log"}) {
            out.push_back(base);
            out.push_back(std::string(base) + ".1");
        }
        return out;
    }();
    return names;
}

bool IsProductLogName(const std::string& name) {
    for (const std::string& log : ProductLogNames())
        if (name == log) return true;
    return false;
}

std::vector<std::string> AllFilesList(const std::string& folder, const std::string& logFolder,
                                      const std::string& archiveName, const SAllFilesOptions& options) {
    std::vector<std::string> files;
    if (DIR* dir = opendir(folder.c_str())) {
        while (dirent* entry = readdir(dir)) {
            // The archive being replaced is not part of itself.
            if (entry->d_name[0] == '.' || archiveName == entry->d_name) continue;
            struct stat st {};
            const std::string path = folder + "/" + entry->d_name;
            // lstat looks at the link itself, so a link to a regular file is left out.
            if (lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) files.push_back(path);
        }
        closedir(dir);
    }
    // Sorted so that two archives of the same folder list their members alike.
    std::sort(files.begin(), files.end());
    if (!logFolder.empty()) {
        for (const std::string& log : ProductLogNames()) files.push_back(logFolder + "/" + log);
    }
    files.insert(files.end(), options.crashFiles.begin(), options.crashFiles.end());
    return files;
}

}  // namespace velko
