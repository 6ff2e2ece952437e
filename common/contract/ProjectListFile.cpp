/*
 * Reads and writes an account's project list, one entry per line. Load decides from the first line
 * whether the file has format version 1 or the older version 0, parses each line accordingly and
 * drops those whose path is not acceptable. Store writes version 1 only, into a temporary file
 * that then replaces the list by a rename, so a reader finds the old list or the new one. Between
 * the two, callers work on m_Entries directly or through AddProjectFolder and FindByProjectId;
 * m_Loaded keeps Load from reading again until Discard resets it.
 */
#include "common/contract/ProjectListFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include "common/base/Logger.h"
#include "common/text/LogText.h"

namespace velko::contract {

namespace {

char StorageLetter(EProjectStorage storage) {
    switch (storage) {
        case EProjectStorage::Regular: return 'R';
        case EProjectStorage::Virtual: return 'V';
        default: return 'X';
    }
}

char RootLetter(EProjectRoot root) {
    switch (root) {
        case EProjectRoot::Master: return 'M';
        case EProjectRoot::External: return 'E';
        default: return 'X';
    }
}

// Whole components are compared: "/a/../b" is refused at its second component, while "/a/..b"
// passes. The path "/" passes too, its single component being empty.
bool IsSafePath(const std::string& path) {
    if (path.empty() || path[0] != '/') return false;
    size_t begin = 1;
    while (begin <= path.size()) {
        size_t end = path.find('/', begin);
        if (end == std::string::npos) end = path.size();
        if (path.compare(begin, end - begin, "..") == 0) return false;
        begin = end + 1;
    }
    return true;
}

bool PathExists(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0;
}

// stat follows links, so a link to a regular file counts, while a folder of that name does not.
bool IsRegularFile(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// write may take only part of the bytes or be interrupted by a signal, so the loop goes on from
// what has been written. On false, errno holds the reason, which Store logs.
bool WriteAll(int fd, const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

// The temporary file lies in the same folder, so the rename stays on one file system. Its leading
// dot keeps the name from starting with the marker prefix: for the id "A" it is
// ".project_list_A.tmp".
CProjectListFile::CProjectListFile(const std::string& id, const std::string& folder,
                                   const std::string& masterFolder)
    : m_Path(folder + "/" + kProjectListFilePrefix + id),
      m_MasterFolder(masterFolder),
      m_TempPath(folder + "/." + kProjectListFilePrefix + id + ".tmp") {}

bool CProjectListFile::Exists() const { return IsRegularFile(m_Path); }

void CProjectListFile::LogIgnored(const std::string& line) const {
    VLOG(1, LogText(m_Path) << ": ignored line: " << LogText(line));
}

bool CProjectListFile::ParseVersion1(const std::string& line, SProjectListRecord& entry) const {
    if (line.size() < 4) return false;
    // Position 3 is just after the two letters and their colon. "RE:P1:/p" has its next colon at
    // 5, giving the id "P1" and the path "/p". Later colons belong to the path, and "RE::/p" gives
    // an empty id.
    const size_t colon = line.find(':', 3);
    if (colon == std::string::npos) return false;
    entry.Storage = line[0] == 'V' ? EProjectStorage::Virtual : EProjectStorage::Regular;
    entry.Root = line[1] == 'M' ? EProjectRoot::Master : EProjectRoot::External;
    entry.ProjectId = line.substr(3, colon - 3);
    entry.Path = line.substr(colon + 1);
    // The word "default" stands for the default root, which has no project id in memory; Store
    // turns it back into the word.
    entry.IsDefault = entry.ProjectId == "default";
    if (entry.IsDefault) entry.ProjectId.clear();
    return true;
}

// The old format holds only an id and a path, so the root kind is worked out from the disk. A
// project folder with a ".FileCache" of its own is an external root; otherwise the project is
// taken to lie in a master folder.
bool CProjectListFile::ParseVersion0(const std::string& line, SProjectListRecord& entry) {
    const size_t colon = line.find(':');
    if (line.empty() || colon == std::string::npos) return false;
    entry.ProjectId = line.substr(0, colon);
    entry.Path = line.substr(colon + 1);
    entry.Storage = EProjectStorage::Regular;
    entry.IsDefault = false;
    if (!IsSafePath(entry.Path)) return false;
    if (PathExists(entry.Path + "/" + kFileCacheFolderName)) {
        entry.Root = EProjectRoot::External;
    } else {
        entry.Root = EProjectRoot::Master;
        // The parent is added as the default root, ahead of the project itself. With no master
        // folder given, "P1:/m/a" adds "/m" and then P1. If a master folder is given, only a
        // parent equal to it is added. A project directly below "/" has an empty parent and adds
        // none.
        const std::string parent = entry.Path.substr(0, entry.Path.rfind('/'));
        if (!parent.empty() && (m_MasterFolder.empty() || m_MasterFolder == parent))
            AddProjectFolder(EProjectStorage::Regular, EProjectRoot::Master, parent, true);
    }
    return true;
}

bool CProjectListFile::Load() {
    // Once loaded, the entries in memory count and later changes to the file are not seen. A
    // failed open leaves the list empty and not loaded, so the next call tries again.
    if (m_Loaded) return true;
    m_Entries.clear();
    std::ifstream in(m_Path, std::ios::binary);
    if (!in.is_open()) return false;
    std::string line;
    bool first = true;
    bool version1 = true;
    while (std::getline(in, line)) {
        if (first) {
            first = false;
            // The first line decides for the whole file, even if it is then ignored. "RE:P1:/p" is
            // version 1; "P1:/p" also has a colon at position 2, but its first letter is neither R
            // nor V, so it is version 0.
            version1 = line.size() >= 3 && line[2] == ':' && (line[0] == 'R' || line[0] == 'V') &&
                       (line[1] == 'E' || line[1] == 'M');
            if (!version1) VLOG(4, LogText(m_Path) << ": format version 0");
        }
        SProjectListRecord entry;
        const bool parsed = version1 ? ParseVersion1(line, entry) : ParseVersion0(line, entry);
        // A path from the file decides where roots are created and projects rebuilt: only
        // absolute paths without ".." are taken.
        if (!parsed || !IsSafePath(entry.Path)) {
            LogIgnored(line);
            continue;
        }
        VLOG(4, LogText(entry.ProjectId) << " -> " << static_cast<int>(entry.Storage) << ":"
                                         << static_cast<int>(entry.Root) << ":" << LogText(entry.Path));
        m_Entries.push_back(entry);
    }
    m_Loaded = true;
    return true;
}

// Load ends the id at the first colon, so the id "a:b" with the path "/p" would come back as the
// id "a" with the path "b:/p" and be ignored. A line break would split the entry in two. Colons in
// the path do no harm.
bool CProjectListFile::IsStorable(const SProjectListRecord& entry) {
    // "default" is the word that marks the default master root: a project with that id would
    // come back from Load as the default root.
    return entry.ProjectId != "default" && entry.ProjectId.find_first_of(":\r\n") == std::string::npos &&
           entry.Path.find_first_of("\r\n") == std::string::npos;
}

void CProjectListFile::Store() {
    VLOG(4, "Store project list " << LogText(m_Path));
    std::string text;
    for (const SProjectListRecord& entry : m_Entries) {
        if (!IsStorable(entry)) {
            VLOG(1, "Project list " << LogText(m_Path) << ": entry not written, its id or path holds a line break"
                                    << " or its id a colon or is \"default\": " << LogText(entry.ProjectId) << " -> "
                                    << LogText(entry.Path));
            continue;
        }
        text += StorageLetter(entry.Storage);
        text += RootLetter(entry.Root);
        text += ':';
        // An empty id that is not the default root is written as nothing between the colons, as in
        // "RE::/p", and Load reads it back as empty.
        text += entry.ProjectId.empty() && entry.IsDefault ? std::string("default") : entry.ProjectId;
        text += ':';
        text += entry.Path;
        text += '\n';
        VLOG(4, LogText(entry.ProjectId) << " -> " << LogText(entry.Path) << " " << static_cast<int>(entry.Storage)
                                         << " " << static_cast<int>(entry.Root) << " "
                                        << (entry.IsDefault ? 1 : 0));
    }
    // A temporary file left by a crash, or anything else at its name, is replaced.
    unlink(m_TempPath.c_str());
    // O_EXCL makes the open fail if something has appeared at the name since the unlink, so an
    // existing file is not written into.
    const int fd = open(m_TempPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) {
        VLOG(2, "Store project list " << LogText(m_Path) << " failed: " << strerror(errno));
        return;
    }
    // The data is flushed before the rename; otherwise a crash could leave the final name on a
    // file whose content never reached the disk.
    const bool written = WriteAll(fd, text) && fsync(fd) == 0;
    // Saved because close may change errno. The message below takes this value when the write or
    // flush failed, and the newer errno when only close did.
    const int writeError = errno;
    if (close(fd) != 0 || !written) {
        VLOG(2, "Store project list " << LogText(m_Path) << " failed: " << strerror(written ? errno : writeError));
        unlink(m_TempPath.c_str());
        return;
    }
    // Until this succeeds the old list stays as it was; each failure above returns without
    // touching it.
    if (rename(m_TempPath.c_str(), m_Path.c_str()) != 0) {
        VLOG(2, "Store project list " << LogText(m_Path) << " failed: " << strerror(errno));
        unlink(m_TempPath.c_str());
        return;
    }
    // The new name is durable only once the folder is.
    const std::string folder = m_Path.substr(0, m_Path.rfind('/'));
    // A list directly below "/" leaves an empty folder name here, hence the "/". By now the new
    // list is in place, so a failed flush is only logged.
    const int dirFd = open(folder.empty() ? "/" : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd < 0 || fsync(dirFd) != 0)
        VLOG(2, "Store project list " << LogText(m_Path) << ": cannot flush its folder: " << strerror(errno));
    if (dirFd >= 0) close(dirFd);
}

void CProjectListFile::AddProjectFolder(EProjectStorage storage, EProjectRoot root, const std::string& path,
                                        bool isDefault) {
    // The path alone decides, compared as text: if it is already listed, the existing entry keeps
    // its storage, root and default flag, and the arguments are dropped.
    for (const SProjectListRecord& entry : m_Entries) {
        if (entry.Path == path) return;
    }
    SProjectListRecord entry;
    entry.Storage = storage;
    entry.Root = root;
    entry.Path = path;
    entry.IsDefault = isDefault;
    m_Entries.push_back(entry);
}

// Returns the first match, or end(), which the caller must check before use. An empty id finds the
// first entry without one, such as a root. Adding or removing entries may invalidate the iterator.
std::vector<SProjectListRecord>::iterator CProjectListFile::FindByProjectId(const std::string& id) {
    for (auto it = m_Entries.begin(); it != m_Entries.end(); ++it) {
        if (it->ProjectId == id) return it;
    }
    return m_Entries.end();
}

// The result tells whether the file is gone, not whether this call removed it, so a list that
// never existed gives true. The entries are dropped even when the file could not be deleted, and
// the next Load reads the disk again.
bool CProjectListFile::Discard() {
    unlink(m_Path.c_str());
    m_Entries.clear();
    m_Loaded = false;
    return !IsRegularFile(m_Path);
}

}  // namespace velko::contract
