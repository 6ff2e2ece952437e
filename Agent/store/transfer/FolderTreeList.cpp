/*
 * Writes the folder listing as XML, into a writer and stream that the caller owns. Build stores
 * the request's switches, resets the counters and branches: "/" gives the top level of volumes and
 * shortcut folders, while another non-empty path is resolved, opened as a descriptor and walked
 * recursively. The recursion shares the entry count, read count and stop flag through the members,
 * so the limits hold for the whole listing and not per folder. Each folder is read completely
 * before its elements are written, and subfolders are opened relative to their parent's
 * descriptor.
 */
#include "Agent/store/transfer/FolderTreeList.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/base/Logger.h"
#include "common/config/ConfigurationFolders.h"
#include "common/os/Paths.h"
#include "common/text/LogText.h"
#include "common/text/Strings.h"

namespace velko {

namespace {

// What one directory entry looked like when it was read, kept so that writing its element needs no
// second stat.
struct SEntry {
    std::string name;
    bool folder = false;
    int64_t mtime = 0;
    int64_t size = 0;
};

}  // namespace

// Absolute paths, the empty path and one-character paths come back unchanged. The rest, such as
// the "Name:/" form that WriteVolumes puts out, goes through ExtractVolumePath.
std::string CFolderTreeListBuilder::ExtractPath(const std::string& path) {
    if (path.size() <= 1 || path[0] == '/') return path;
    return config::ExtractVolumePath(path);
}

// Only external, network and read-only volumes depend on the switches given to Build; the other
// volume types are allowed. The switches start as true, so before Build runs the answer is true
// for each type.
bool CFolderTreeListBuilder::AllowBackupForPath(const std::string& path) {
    switch (m_VolumeTypes.VolumeTypeForPath(path, false)) {
        case kVolumeExternal:
            return m_AllowExternal;
        case kVolumeNetwork:
            return m_AllowNetwork;
        case kVolumeReadOnly:
            return m_AllowReadOnly;
        default:
            return true;
    }
}

std::vector<std::string> CFolderTreeListBuilder::ShortcutFolders() {
    std::vector<std::string> folders;
    const char* home = getenv("HOME");
    if (home && *home) folders.push_back(home);
    const auto defaults = config::DefaultUserFolders();
    // The order of the keys is the order of the shortcuts in the listing, after the home folder. A
    // key without a default is skipped; whether a folder exists is checked in WriteShortcuts.
    for (const char* key : {"folder_desktop", "folder_documents", "folder_pictures", "folder_music", "folder_movies"}) {
        auto it = defaults.find(key);
        if (it != defaults.end()) folders.push_back(it->second);
    }
    return folders;
}

void CFolderTreeListBuilder::Build(XmlWriter& writer, std::ostream& out, bool includeSubfolders, bool includeFiles,
                                   bool allowNetwork, bool allowReadOnly, bool allowExternal, const std::string& path) {
    m_Writer = &writer;
    // Must be the stream that the writer writes to, because WriteShortcuts puts text into it
    // directly between two writer calls.
    m_Out = &out;
    m_IncludeSubfolders = includeSubfolders;
    m_IncludeFiles = includeFiles;
    m_AllowNetwork = allowNetwork;
    m_AllowReadOnly = allowReadOnly;
    m_AllowExternal = allowExternal;
    m_Entries = 0;
    m_Read = 0;
    m_Stopped = false;
    if (path == "/") {
        WriteVolumes();
        WriteShortcuts();
        return;
    }
    // An empty path writes nothing at all, not even the path element.
    if (path.empty()) return;
    // Echoes the path as it was asked for, not the resolved one used for reading below.
    writer.WriteElementWithText("path", EscapeString(path));
    const std::string extracted = ExtractPath(path);
    // Listed as what the path resolves to; nothing below it is reached through a link.
    char resolved[PATH_MAX];
    const std::string real = realpath(extracted.c_str(), resolved) ? std::string(resolved) : extracted;
    VLOG(3, "Folder list: " << LogText(path) << " (" << LogText(real) << ")" << (includeSubfolders ? " with subfolders" : "")
                            << (includeFiles ? " with files" : ""));
    // After realpath the last component is no longer a link, so O_NOFOLLOW matters if one is put
    // there in between, or if realpath failed and the unresolved path is used. When the open
    // fails, the listing consists of the path element alone.
    const int fd = open(real.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return;
    WriteFolderTree(fd, real, 0);
    if (m_Stopped) VLOG(3, "Folder list of " << LogText(real) << " given up after " << m_Read << " entries");
    else if (m_Entries >= kMaxEntries) VLOG(2, "Folder list of " << LogText(real) << " cut at " << kMaxEntries << " entries");
    else if (m_Read >= kMaxRead) VLOG(2, "Folder list of " << LogText(real) << " cut after " << kMaxRead << " entries read");
}

void CFolderTreeListBuilder::WriteVolumes() {
    m_Writer->WriteElementWithText("path", "/");
    std::vector<SVolumeInfo> volumes;
    GetVolumes(volumes);
    for (const SVolumeInfo& v : volumes) {
        m_Writer->WriteStartElement("volume", false);
        m_Writer->WriteAttribute("name", v.name);
        m_Writer->WriteAttribute("path", v.name + ":/");
        m_Writer->WriteAttribute("allow_backup", AllowBackupForPath(v.path) ? "true" : "false");
        m_Writer->WriteCloseElement();
        m_Writer->WriteEndElement();
    }
}

void CFolderTreeListBuilder::WriteShortcuts() {
    for (const std::string& folder : ShortcutFolders()) {
        struct stat st {};
        // stat follows links here, unlike the walk, so a standard folder that is a link to a
        // directory is still offered.
        if (folder.size() > 1024 || stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
        m_Writer->WriteStartElement("shortcut", false);
        m_Writer->WriteAttribute("name", GetLastPathComponent(folder));
        m_Writer->WriteAttribute("allow_backup", AllowBackupForPath(folder) ? "true" : "false");
        // The start tag has to be closed first, so that the folder path written to the stream
        // lands inside the element as its text.
        m_Writer->WriteCloseElement();
        *m_Out << EscapeString(folder);
        m_Writer->WriteEndElement();
    }
}

// Takes over folderFd.
void CFolderTreeListBuilder::WriteFolderTree(int folderFd, const std::string& path, int depth) {
    // From here the descriptor belongs to dir, and closedir releases both. Only when fdopendir
    // fails is it still ours to close.
    DIR* dir = fdopendir(folderFd);
    if (!dir) {
        close(folderFd);
        return;
    }
    std::vector<SEntry> entries;
    while (!m_Stopped && m_Read < kMaxRead) {
        if (m_Stop && m_Stop()) {
            m_Stopped = true;
            break;
        }
        dirent* e = readdir(dir);
        // The end of the directory and a read error both end the loop here; what was gathered so
        // far is still written.
        if (!e) break;
        // Counted before any filter, so hidden and skipped names use up the read limit too.
        ++m_Read;
        if (e->d_name[0] == '.') continue;  // hidden, "." and ".."
        // Files left out of the listing are not even looked at.
        if (!m_IncludeFiles && e->d_type != DT_DIR && e->d_type != DT_UNKNOWN) continue;
        struct stat st {};
        // DT_UNKNOWN entries got past the type test above, as some file systems don't fill in
        // d_type; the mode from this call decides for them. An entry that vanished since readdir
        // is skipped.
        if (fstatat(dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) continue;  // links, FIFOs, devices, sockets
        if (!S_ISDIR(st.st_mode) && !m_IncludeFiles) continue;
        if (m_Entries + entries.size() >= kMaxEntries) break;
        entries.push_back({e->d_name, S_ISDIR(st.st_mode), int64_t(st.st_mtime), int64_t(st.st_size)});
    }
    // Added before descending, so that subfolders get only what is left. With 49990 entries in
    // this folder, all its subfolders together can add 10.
    m_Entries += entries.size();
    // Worked out once from this folder's path and used for each subfolder element in it.
    const bool allow = AllowBackupForPath(path);
    for (const SEntry& entry : entries) {
        if (entry.folder) {
            m_Writer->WriteStartElement("folder", false);
            m_Writer->WriteAttribute("name", entry.name);
            m_Writer->WriteAttribute("timestamp", entry.mtime);
            m_Writer->WriteAttribute("allow_backup", allow ? "true" : "false");
            // The depth starts at 0, so folders are read at depths 0 to 31; those found at depth
            // 31 are listed but not opened. O_NOFOLLOW refuses an entry that was replaced by a
            // link since it was read. The parent stays open during the recursion, which the depth
            // limit keeps to 32 open directories.
            const int child = m_IncludeSubfolders && depth + 1 < kMaxDepth && m_Entries < kMaxEntries &&
                                      m_Read < kMaxRead && !m_Stopped
                                  ? openat(dirfd(dir), entry.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)
                                  : -1;
            // With subfolders asked for, the element gets a start and an end tag even if the child
            // was not opened, so a limit or a failed open leaves an empty folder element and the
            // XML stays balanced.
            if (m_IncludeSubfolders) {
                m_Writer->WriteCloseElement();
                if (child >= 0) WriteFolderTree(child, CreatePath(path, entry.name), depth + 1);
                m_Writer->WriteEndElement();
            } else {
                m_Writer->WriteEmptyCloseElement();
            }
        } else {
            m_Writer->WriteStartElement("file", false);
            m_Writer->WriteAttribute("name", entry.name);
            m_Writer->WriteAttribute("size", entry.size);
            m_Writer->WriteAttribute("timestamp", entry.mtime);
            m_Writer->WriteEmptyCloseElement();
        }
    }
    closedir(dir);
}

}  // namespace velko
