/*
 * Maps items to content paths below a root: under "s" by server id once there is one, under "l" by
 * local item id until then. The path functions are the single source of the layout; moving,
 * migrating and orphan detection all build their paths through them. Migration lifts files out of
 * old numbered buckets into this layout, and VfsOrphans goes the other way, rebuilding an id from
 * a folder and file name and asking the caller's lookups about it. It only returns names and
 * deletes nothing itself.
 */
#include "Agent/sync/roots/VfsLayout.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>

#include "common/base/Logger.h"
#include "common/os/Paths.h"

namespace velko::sync {

// Stricter than a number parser: signs, spaces and the empty text are refused, so a name that
// passes can be used as a path component.
bool IsDecimalName(const std::string& text) {
    if (text.empty()) return false;
    for (char c : text)
        if (c < '0' || c > '9') return false;
    return true;
}

namespace {
std::string WithExtension(std::string path, const std::string& extension) {
    // The extension comes without its dot, and an empty one adds nothing, so "12" stays "12" and
    // does not become "12.".
    if (!extension.empty()) path += "." + extension;
    return path;
}

// Leaf and extension split at the first ".".
void SplitName(const std::string& name, std::string& leaf, std::string& extension) {
    // "12.tar.gz" gives leaf "12" and extension "tar.gz"; a name without a dot has an empty
    // extension.
    const size_t dot = name.find('.');
    leaf = dot == std::string::npos ? name : name.substr(0, dot);
    extension = dot == std::string::npos ? std::string() : name.substr(dot + 1);
}

// A decimal leaf that fits a 64-bit id.
std::optional<long long> ParseId(const std::string& leaf) {
    // Eighteen digits always fit a signed 64-bit value, while nineteen may overflow, so longer
    // names are refused before strtoll sees them.
    if (!IsDecimalName(leaf) || leaf.size() > 18) return std::nullopt;
    return std::strtoll(leaf.c_str(), nullptr, 10);
}

// Collects all names before returning, so callers can move files without disturbing a running
// readdir. Returns false when the folder cannot be opened, with names untouched.
bool ListNames(const std::string& folder, std::vector<std::string>& names) {
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(folder.c_str()), ::closedir);
    if (!dir) return false;
    while (dirent* e = ::readdir(dir.get())) {
        const std::string name = e->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    return true;
}
}  // namespace

std::string LocalVfsPath(const std::string& root, long long itemId, const std::string& extension) {
    // Each folder holds 1024 consecutive ids: 5000 >> 10 is 4, giving "l/4/5000".
    return WithExtension(root + "/l/" + std::to_string(itemId >> 10) + "/" + std::to_string(itemId), extension);
}

// Groups the digits from the right, the last four as the file name and up to two groups of five
// above them, so "123456789012" becomes "s/0/123/45678/9012". An id that is not decimal yields an
// empty path, which callers must check.
std::string SrvVfsPath(const std::string& root, const std::string& s, const std::string& extension) {
    if (!IsDecimalName(s)) return std::string();
    const size_t n = s.size();
    std::string grouped;
    if (n < 5) grouped = "0/" + s;
    else if (n < 10) grouped = "0/" + s.substr(0, n - 4) + "/" + s.substr(n - 4);
    else if (n < 15) grouped = "0/" + s.substr(0, n - 9) + "/" + s.substr(n - 9, 5) + "/" + s.substr(n - 4);
    else grouped = s.substr(0, n - 14) + "/" + s.substr(n - 14, 5) + "/" + s.substr(n - 9, 5) + "/" + s.substr(n - 4);
    return WithExtension(root + "/s/" + grouped, extension);
}

os::EStatusCode VfsMove(const std::string& from, const std::string& to) {
    os::EStatusCode status = os::RenameNoOverride(from, to);
    // Target folders are created only when the first rename fails for a missing path. A missing
    // source can give the same status, and then the second attempt reports it.
    if (status == os::kInvalidPath || status == os::kFileNotFound) {
        os::RecursiveCreateFolder(RemoveLastPathComponent(to));
        status = os::RenameNoOverride(from, to);
    }
    return status;
}

os::EStatusCode MoveContentForServerId(const std::string& root, long long itemId, const std::string& oldSrvId,
                                       const std::string& newSrvId) {
    if (oldSrvId == newSrvId) return os::kSuccess;
    // An empty server id stands for the local place, so the same code serves an item gaining,
    // changing or losing its id. Only the file without an extension is moved.
    const std::string from = oldSrvId.empty() ? LocalVfsPath(root, itemId) : SrvVfsPath(root, oldSrvId);
    const std::string to = newSrvId.empty() ? LocalVfsPath(root, itemId) : SrvVfsPath(root, newSrvId);
    if (from.empty() || to.empty()) return os::kInvalidPath;
    return VfsMove(from, to);
}

void MigrateBucketFolder(const std::string& root, const std::string& bucket, const TVfsItemById& items) {
    const std::string folder = root + "/" + bucket;
    VLOG(3, "Migrate VFS bucket " << root << " " << bucket);
    std::vector<std::string> names;
    ListNames(folder, names);
    for (const std::string& name : names) {
        std::string leaf, extension;
        SplitName(name, leaf, extension);
        const std::optional<long long> id = ParseId(leaf);
        if (!id) continue;  // not content of ours
        // The old layout kept item N in bucket N / 1024: a numbered file of some other folder
        // (a photo "1.jpg" in "2023") is the user's, and would be taken as an orphan once moved.
        if (std::to_string(*id >> 10) != bucket) continue;
        const std::optional<SVfsItem> item = items(*id);
        const std::string target = item && !item->m_SrvFileId.empty() ? SrvVfsPath(root, item->m_SrvFileId, extension)
                                                                      : LocalVfsPath(root, *id, extension);
        // The item has a server id that is not decimal, so it has no place in the layout and its
        // file stays in the bucket. The rmdir at the end removes the bucket only if nothing is
        // left in it.
        if (target.empty()) continue;
        VfsMove(folder + "/" + name, target);
    }
    ::rmdir(folder.c_str());
}

void MigrateVfsRoot(const std::string& root, const TVfsItemById& items) {
    std::vector<std::string> names;
    ListNames(root, names);
    for (const std::string& name : names) {
        struct stat st {};
        // The "s" and "l" folders are not decimal names and so are passed over. lstat does not
        // follow links, so a numbered link to a folder is not migrated either.
        if (!IsDecimalName(name) || ::lstat((root + "/" + name).c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
        MigrateBucketFolder(root, name, items);
    }
}

std::vector<std::string> VfsOrphans(const std::string& root, const std::string& folder,
                                    const std::vector<std::string>& files, const TVfsItemById& byId,
                                    const TVfsItemBySrvId& bySrvId) {
    std::vector<std::string> orphans;
    auto below = [&](const std::string& top) {
        // Comparing with the slash included keeps a sibling such as "sx" from passing as part of
        // "s".
        return folder == top || folder.compare(0, top.size() + 1, top + "/") == 0;
    };
    const std::string serverTop = root + "/s";
    const std::string localTop = root + "/l";
    if (below(serverTop)) {
        std::string prefix;
        if (folder.size() > serverTop.size()) {
            for (const std::string& component : SplitPath(folder.substr(serverTop.size() + 1))) {
                // A leading "0" is the filler that short ids get, not a digit of the id. For
                // "s/0/123/45678" the prefix is "12345678", and leaf "9012" completes the server
                // id.
                if (component.empty() || (prefix.empty() && component == "0")) continue;
                prefix += component;
            }
        }
        for (const std::string& name : files) {
            std::string leaf, extension;
            SplitName(name, leaf, extension);
            const std::optional<SVfsItem> item = bySrvId(prefix + leaf);
            bool keep = false;
            if (item && item->m_IsFile) {
                // A plain name is the content itself and is kept unless the item is flagged as
                // filtered. A name with an extension is kept only as the "pdf" or "jpg" whose flag
                // is set.
                if (name.find('.') == std::string::npos) keep = (item->m_ContentFlags & kContentFlagFiltered) == 0;
                else
                    keep = ((item->m_ContentFlags & kContentFlagPdf) && extension == "pdf") ||
                           ((item->m_ContentFlags & kContentFlagImg) && extension == "jpg");
            }
            if (keep) continue;
            // Only a file at the very place the layout gives its server id is ours to remove: an
            // adopted folder can hold the user's own files here.
            if (SrvVfsPath(root, prefix + leaf, extension) != folder + "/" + name) {
                VLOG(1, "Sync vfs: " << folder << "/" << name << " was not made by the agent; left in place");
                continue;
            }
            VLOG(4, "Sync vfs remove file fileid:" << prefix << " " << name);
            orphans.push_back(name);
        }
    } else if (below(localTop)) {
        for (const std::string& name : files) {
            std::string leaf, extension;
            SplitName(name, leaf, extension);
            const std::optional<long long> id = ParseId(leaf);
            // Without a parsable id there is no lookup and no item; the file is then not kept by
            // flags but is spared by the place check below.
            const std::optional<SVfsItem> item = id ? byId(*id) : std::nullopt;
            bool keep = false;
            if (item && item->m_IsFile) {
                if (name.find('.') == std::string::npos) keep = (item->m_ContentFlags & kContentFlagFiltered) == 0;
                else
                    keep = ((item->m_ContentFlags & kContentFlagPdf) && extension == "pdf") ||
                           ((item->m_ContentFlags & kContentFlagImg) && extension == "jpg");
            }
            if (keep) continue;
            // The folder takes part in the comparison: "5000" is an orphan candidate in "l/4" but
            // is left alone in "l/5".
            if (!id || LocalVfsPath(root, *id, extension) != folder + "/" + name) {
                VLOG(1, "Sync vfs: " << folder << "/" << name << " was not made by the agent; left in place");
                continue;
            }
            VLOG(4, "Sync vfs remove file itemId:" << name);
            orphans.push_back(name);
        }
    }
    return orphans;
}

}  // namespace velko::sync
