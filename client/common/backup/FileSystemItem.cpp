/*
 * Keeps the tree of folders a user can tick for backup, together with the check flags, the marks
 * on the ancestors of ticked folders, and the scanned sizes. The roots are the volumes followed by
 * shortcuts for the desktop, home and documents folders, and subfolders are read from disk when
 * first asked for. One folder can therefore have several nodes; these are linked in a ring through
 * m_Duplicate, copy their state to one another and share one child list. Stored paths come in
 * through insertUserPath, ticks go through changeStoreFlag, scan results arrive through
 * updateSubpath and setScannedPath, and getPathsAndFlags writes the selection out. Roots,
 * exclusions and sources live in a single STreeState, so exclusions must be set before the tree is
 * first read to shape it.
 */
#include "client/common/backup/FileSystemItem.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "client/common/FilterSettings.h"
#include "common/base/Logger.h"
#include "common/config/ConfigurationFolders.h"
#include "common/config/Wildcard.h"
#include "common/system/Mounts.h"

namespace velko::client::backup {

namespace {

const char* const kMountRootList[] = {"/media", "/run/media", "/mnt"};

std::vector<std::string> LiveVolumePaths() {
    std::vector<std::string> out{"/"};
    for (const auto& m : system::ReadMountInfo("/")) {
        for (const char* root : kMountRootList) {
            // The size test leaves out a mount on the root itself: with "/mnt" mounted, "/mnt" is
            // skipped and "/mnt/disk" is taken. The find drops a mount point that is listed twice.
            if (m.mountPoint.size() > strlen(root) && PathLiesUnder(m.mountPoint, root) &&
                m.mountPoint.compare(0, 10, "/run/user/") != 0 &&
                std::find(out.begin(), out.end(), m.mountPoint) == out.end()) {
                out.push_back(m.mountPoint);
            }
        }
    }
    return out;
}

// "/media/usb" gives "usb", while a trailing slash gives an empty string, which createRootItems
// has to allow for.
std::string LastComponent(const std::string& path) {
    if (path == "/") return "/";
    size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// stat follows symbolic links, so a link to a folder passes; loadChildren, by contrast, does not
// list such links.
bool FolderExists(const std::string& path) {
    struct stat st {};
    return !path.empty() && stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The folder a stored path on an absent volume belongs to: the mount root plus the volume's
// name, and the user folder udisks puts in between ("/run/media/<user>/<label>").
std::string AbsentVolumeOf(const std::string& path, const std::vector<std::string>& mountRoots) {
    for (const std::string& r : mountRoots) {
        // A path that is the mount root itself, with or without a trailing slash, names no volume.
        if (!PathLiesUnder(path, r) || path.size() <= r.size() + 1) continue;
        std::vector<std::string> parts;
        size_t pos = r.size() + 1;
        // Two components are enough: a user folder and a label. Empty ones between doubled slashes
        // are skipped.
        while (pos < path.size() && parts.size() < 2) {
            size_t next = path.find('/', pos);
            if (next == std::string::npos) next = path.size();
            if (next > pos) parts.push_back(path.substr(pos, next - pos));
            pos = next + 1;
        }
        if (parts.empty()) return {};
        // Comparing the end of the root lets a configured root such as "/tmp/x/run/media" follow
        // the same layout rule as "/run/media".
        bool userFolder = r.size() >= 10 && r.compare(r.size() - 10, 10, "/run/media") == 0;
        // Below "/media" both layouts occur, so the first component counts as a user folder only
        // if it is the login name.
        userFolder = userFolder || (r.size() >= 6 && r.compare(r.size() - 6, 6, "/media") == 0 &&
                                    parts[0] == config::LoginUserName());
        // "/run/media/ann/disk/photos" yields "/run/media/ann/disk", and "/mnt/disk/photos" yields
        // "/mnt/disk" through the last return. A lone user folder yields an empty string, as it
        // names no volume.
        if (userFolder && parts.size() == 2) return r + "/" + parts[0] + "/" + parts[1];
        if (userFolder) return {};
        return r + "/" + parts[0];
    }
    return {};
}

}  // namespace

// Compares whole components, so "/media2" does not lie under "/media", and a folder lies under
// itself. Pass the folder without a trailing slash: with "/media/" the check for a slash after the
// prefix fails for "/media/usb".
bool PathLiesUnder(const std::string& path, const std::string& folder) {
    // "/" already ends in the slash that the general test looks for after the prefix, so it needs
    // its own case.
    if (folder == "/") return !path.empty() && path[0] == '/';
    if (path.compare(0, folder.size(), folder) != 0) return false;
    return path.size() == folder.size() || path[folder.size()] == '/';
}

bool IsSystemTree(const std::string& path) {
    for (const char* tree : {"/proc", "/sys", "/dev", "/run"}) {
        // Volumes below /run/media are the user's.
        if (PathLiesUnder(path, tree) && !PathLiesUnder(path, "/run/media")) return true;
    }
    return false;
}

// Knows just the built-in roots and matches them exactly; roots configured through setSources come
// from STreeState::MountRoots().
bool IsMountRoot(const std::string& path) {
    for (const char* root : kMountRootList) {
        if (path == root) return true;
    }
    return false;
}

// State shared by the static methods. The first numberOfVolumes entries of roots are volumes and
// the shortcuts come after them; code that must count a folder once loops over that front part
// alone.
struct STreeState {
    SFolderTreeSources sources;
    std::vector<std::unique_ptr<zmr_FileSystemItem>> roots;
    size_t numberOfVolumes = 0;
    // Borrowed pointer into roots, null if "/" was not among the volumes kept. It must be reset
    // whenever roots is cleared.
    zmr_FileSystemItem* rootFilesystem = nullptr;
    std::vector<std::string> excludedVolumes;
    bool excludedVolumesSet = false;
    std::string excludedPath;
    std::vector<std::string> patternTexts;
    std::vector<std::unique_ptr<config::CWildcard>> patterns;

    void createRootItems();
    // Configured roots replace the built-in list as a whole; the two are not merged.
    std::vector<std::string> MountRoots() const {
        if (!sources.mountRoots.empty()) return sources.mountRoots;
        return {kMountRootList[0], kMountRootList[1], kMountRootList[2]};
    }
    bool UnderMountRoot(const std::string& path) const {
        for (const auto& r : MountRoots())
            if (PathLiesUnder(path, r)) return true;
        return false;
    }
};

namespace {
STreeState& Tree() {
    static STreeState state;
    return state;
}
}  // namespace

// Builds the volume roots first and the shortcuts second, because a shortcut looks up its twin
// below the "/" root.
void STreeState::createRootItems() {
    std::vector<std::string> volumes = sources.volumePaths ? sources.volumePaths() : LiveVolumePaths();
    std::vector<std::string> kept;
    for (const auto& v : volumes) {
        // Matches the exact mount point here; isVolumeExcluded also covers the folders below it.
        if (std::find(excludedVolumes.begin(), excludedVolumes.end(), v) != excludedVolumes.end()) continue;
        if (v == "/home" || v == "/net" || IsSystemTree(v)) continue;
        std::string last = LastComponent(v);
        // Volumes with a hidden name get no root, in line with loadChildren, which skips hidden
        // folders.
        if (v != "/" && !last.empty() && last[0] == '.') continue;
        if (std::find(kept.begin(), kept.end(), v) != kept.end()) continue;
        kept.push_back(v);
    }
    // Has to be set before the shortcuts are made: createSubpath below loads folders, and
    // loadChildren searches the volume roots up to this count.
    numberOfVolumes = kept.size();
    for (const auto& v : kept) {
        auto root = std::make_unique<zmr_FileSystemItem>(v, nullptr);
        // A root has no parent from which fullPath() could build the path, so it is stored
        // outright.
        root->setFullPath(v);
        root->setRelativePath(v == "/" ? std::string("File System") : LastComponent(v));
        if (v == "/") rootFilesystem = root.get();
        roots.push_back(std::move(root));
    }
    const char* envHome = getenv("HOME");
    // A configured home wins over the HOME variable; with neither, the empty path fails
    // FolderExists and no shortcut is made.
    std::string home = !sources.home.empty() ? sources.home : (envHome ? envHome : "");
    std::string desktop = sources.desktop, documents = sources.documents;
    if (desktop.empty() || documents.empty()) {
        auto standard = config::DefaultUserFolders();
        if (desktop.empty()) desktop = standard["folder_desktop"];
        if (documents.empty()) documents = standard["folder_documents"];
    }
    for (const auto& shortcut : {desktop, home, documents}) {
        if (!FolderExists(shortcut) || zmr_FileSystemItem::isPathExcluded(shortcut)) continue;
        auto root = std::make_unique<zmr_FileSystemItem>(shortcut, nullptr);
        root->setFullPath(shortcut);
        if (rootFilesystem) {
            // Reads the folders from "/" down to the shortcut's parent so that the shortcut can
            // join the ring of the ordinary node. If a component is hidden, excluded or absent
            // there is no such node, and the shortcut stays alone in its ring.
            if (auto* same = rootFilesystem->createSubpath(shortcut)) root->joinRing(same);
        }
        roots.push_back(std::move(root));
    }
}

// --- Class-level ---------------------------------------------------------------------------

void zmr_FileSystemItem::setSources(SFolderTreeSources sources) { Tree().sources = std::move(sources); }

// Builds the tree on first use and again after releaseRootItems(). Methods that use
// numberOfVolumes or rootFilesystem call this first, since both are unset until then.
const std::vector<std::unique_ptr<zmr_FileSystemItem>>& zmr_FileSystemItem::getRootItems() {
    auto& t = Tree();
    if (t.roots.empty()) t.createRootItems();
    return t.roots;
}

size_t zmr_FileSystemItem::numberOfRootItems() { return getRootItems().size(); }
size_t zmr_FileSystemItem::numberOfVolumes() {
    getRootItems();
    return Tree().numberOfVolumes;
}

zmr_FileSystemItem* zmr_FileSystemItem::rootChildAtIndex(size_t index) {
    const auto& roots = getRootItems();
    return index < roots.size() ? roots[index].get() : nullptr;
}

zmr_FileSystemItem* zmr_FileSystemItem::rootFilesystemItem() {
    getRootItems();
    return Tree().rootFilesystem;
}

// Destroys the nodes, so item pointers handed out earlier become invalid. The excluded volumes are
// forgotten too and must be set again before the next access rebuilds the roots; the patterns, the
// excluded path and the sources stay.
void zmr_FileSystemItem::releaseRootItems() {
    auto& t = Tree();
    t.roots.clear();
    t.numberOfVolumes = 0;
    t.rootFilesystem = nullptr;
    t.excludedVolumes.clear();
    t.excludedVolumesSet = false;
}

// Roots that already exist are not removed: createRootItems reads this list when it next runs,
// whereas isVolumeExcluded uses it at once.
void zmr_FileSystemItem::setExcludedVolumes(const std::vector<std::string>& volumes) {
    Tree().excludedVolumes = volumes;
    Tree().excludedVolumesSet = true;
}

void zmr_FileSystemItem::setExcludedPath(const std::string& path) { Tree().excludedPath = path; }

// Replaces the earlier patterns. Folders already loaded keep their nodes, as the patterns are
// tested when a folder is listed or a path inserted.
void zmr_FileSystemItem::setExcludedPathsPatterns(const std::vector<std::string>& patterns) {
    auto& t = Tree();
    t.patternTexts = patterns;
    t.patterns.clear();
    for (const auto& p : patterns) t.patterns.push_back(std::make_unique<config::CWildcard>(p, true));
}

void zmr_FileSystemItem::loadExcludedPathsPatterns() {
    setExcludedPathsPatterns(zmr_FilterSettings::excludedFolderPatterns());
}

// Applies just to paths at or below a mount root, so listing a volume elsewhere has no effect
// here.
bool zmr_FileSystemItem::isVolumeExcluded(const std::string& path) {
    const auto& t = Tree();
    if (!t.excludedVolumesSet) return false;
    if (!t.UnderMountRoot(path)) return false;
    for (const auto& v : t.excludedVolumes) {
        // "/" is passed over because every absolute path lies under it, and one such entry would
        // exclude all the other volumes as well.
        if (v != "/" && PathLiesUnder(path, v)) return true;
    }
    return false;
}

bool zmr_FileSystemItem::isPathExcluded(const std::string& path) {
    const auto& t = Tree();
    if (t.patterns.empty()) return false;
    // Patterns are matched against the folder with a closing slash: "/home/ann/tmp" is tested as
    // "/home/ann/tmp/".
    std::string p = path;
    if (p.size() > 1 && p.back() != '/') p += '/';
    for (const auto& w : t.patterns) {
        if (w->Matches(p)) return true;
    }
    return false;
}

// The longest matching root wins, so "/home/ann/x" finds the home shortcut rather than "/".
// Between equal paths the earlier root stays, which puts a volume before a shortcut.
zmr_FileSystemItem* zmr_FileSystemItem::findRootItemForPath(const std::string& path) {
    zmr_FileSystemItem* best = nullptr;
    for (const auto& r : getRootItems()) {
        if (PathLiesUnder(path, r->fullPath()) && (!best || r->fullPath().size() > best->fullPath().size())) {
            best = r.get();
        }
    }
    return best;
}

// Same longest match, limited to volumes, so that a shortcut is not returned in place of the tree
// that contains it.
zmr_FileSystemItem* zmr_FileSystemItem::findVolumeItemForPath(const std::string& path) {
    zmr_FileSystemItem* best = nullptr;
    const auto& roots = getRootItems();
    for (size_t i = 0; i < Tree().numberOfVolumes && i < roots.size(); ++i) {
        auto* r = roots[i].get();
        if (PathLiesUnder(path, r->fullPath()) && (!best || r->fullPath().size() > best->fullPath().size())) best = r;
    }
    return best;
}

// Adds a root for a volume that has none, for instance an unplugged disk with stored paths. The
// new root goes among the volumes, before the first name that sorts after its own.
zmr_FileSystemItem* zmr_FileSystemItem::insertRootItemForPath(const std::string& volumePath) {
    auto& t = Tree();
    getRootItems();
    auto root = std::make_unique<zmr_FileSystemItem>(volumePath, nullptr);
    root->setFullPath(volumePath);
    root->m_Missing = !FolderExists(volumePath);
    size_t at = 0;
    while (at < t.numberOfVolumes && t.roots[at]->relativePath() <= root->relativePath()) ++at;
    // "/" stays first.
    if (at == 0 && t.numberOfVolumes > 0 && t.roots[0].get() == t.rootFilesystem) at = 1;
    auto* raw = root.get();
    // Nodes are held by pointer, so item pointers survive the insertion, but root indexes from
    // this position on move up by one.
    t.roots.insert(t.roots.begin() + static_cast<std::ptrdiff_t>(at), std::move(root));
    // The count must grow with the insertion, or the last volume would slip into the shortcut part
    // and drop out of sizes and scans.
    ++t.numberOfVolumes;
    return raw;
}

// Replays one stored path with its flag and returns its node, or null if the path is refused.
// Insert a folder before its exceptions: "/a" checked and then "/a/b" unchecked keeps the
// exception, but in reverse order checking "/a" passes its flag down to "/a/b".
zmr_FileSystemItem* zmr_FileSystemItem::insertUserPath(const std::string& path, bool checked, bool grandfathering) {
    auto& t = Tree();
    if (path.empty() || path[0] != '/') return nullptr;
    // Grandfathering lifts the volume exclusion alone; the patterns still apply.
    if ((!grandfathering && isVolumeExcluded(path)) || isPathExcluded(path)) return nullptr;
    // The empty check matters, as PathLiesUnder counts every absolute path as lying under an empty
    // folder.
    if (IsSystemTree(path) || (!t.excludedPath.empty() && PathLiesUnder(path, t.excludedPath))) return nullptr;
    zmr_FileSystemItem* root = findRootItemForPath(path);
    if (!root) return nullptr;
    // Falling back to "/" means no closer root covers the path. If it points below a mount root,
    // its volume is absent and gets a root of its own instead of a branch under "/".
    if (root == t.rootFilesystem) {
        std::string volume = AbsentVolumeOf(path, t.MountRoots());
        if (!volume.empty()) {
            root = insertRootItemForPath(volume);
        } else if (t.UnderMountRoot(path)) {
            // A mount root itself, or a user folder of one, is no folder of "/".
            return nullptr;
        }
    }
    zmr_FileSystemItem* node = root->createUserSubpath(path);
    if (!node) return nullptr;
    node->changeStoreFlag(checked);
    return node;
}

// Returns a new array of [path, flag] pairs that the caller must free. Shortcuts are walked as
// well: with home checked, the pair from the home shortcut repeats that of its twin and is
// dropped.
plist_t zmr_FileSystemItem::getPathsAndFlags() {
    plist_t out = plist_new_array();
    for (const auto& r : getRootItems()) r->walkPairs(false, out);
    // Drop every pair equal to an earlier one.
    plist_t unique = plist_new_array();
    std::vector<std::pair<std::string, bool>> seen;
    for (uint32_t i = 0; i < plist_array_get_size(out); ++i) {
        plist_t pair = plist_array_get_item(out, i);
        char* s = nullptr;
        // The string handed back is a copy, which is freed below once the key holds its text.
        plist_get_string_val(plist_array_get_item(pair, 0), &s);
        uint8_t b = 0;
        plist_get_bool_val(plist_array_get_item(pair, 1), &b);
        std::pair<std::string, bool> key{s ? s : "", b != 0};
        free(s);
        if (std::find(seen.begin(), seen.end(), key) != seen.end()) continue;
        seen.push_back(key);
        // The pair belongs to the first array, which is freed at the end, so the result needs its
        // own copy.
        plist_array_append_item(unique, plist_copy(pair));
    }
    plist_free(out);
    return unique;
}

// Walks the volumes alone; a shortcut is a second node for a folder in them and would list the
// same folder twice.
std::vector<zmr_FileSystemItem*> zmr_FileSystemItem::findTopLevelItems() {
    std::vector<zmr_FileSystemItem*> out;
    const auto& roots = getRootItems();
    for (size_t i = 0; i < Tree().numberOfVolumes && i < roots.size(); ++i) roots[i]->collectTopLevel(out);
    return out;
}

int64_t zmr_FileSystemItem::getSelectionSizeOfTree() {
    int64_t total = 0;
    const auto& roots = getRootItems();
    for (size_t i = 0; i < Tree().numberOfVolumes && i < roots.size(); ++i) total += roots[i]->getSelectionSize();
    return total;
}

void zmr_FileSystemItem::resetScanStateOfTree(int state) {
    const auto& roots = getRootItems();
    for (size_t i = 0; i < Tree().numberOfVolumes && i < roots.size(); ++i) roots[i]->resetScanState(state);
}

// Marks start at the parent, so a checked item shows its check and the folders above it show the
// mark.
void zmr_FileSystemItem::markTopLevelItems() {
    for (auto* item : findTopLevelItems()) {
        if (auto* p = item->findParent()) p->setPathMarked();
    }
}

bool zmr_FileSystemItem::isComputationInTreeRunnig() {
    for (auto* item : findTopLevelItems()) {
        if (item->shoudStartScanForSubtree()) return true;
    }
    return false;
}

// --- Node ----------------------------------------------------------------------------------

zmr_FileSystemItem::zmr_FileSystemItem(const std::string& path, zmr_FileSystemItem* parent)
    : m_RelativePath(LastComponent(path)), m_Parent(parent), m_Duplicate(this) {}

zmr_FileSystemItem::~zmr_FileSystemItem() {
    // Children go first (their rings may hold nodes of other subtrees), then this node.
    m_Children.clear();
    // Unlinks the node, as its ring neighbours would otherwise keep a pointer to freed memory.
    leaveRing();
}

// Built from the parent on first use and then cached, so later changes to the parent's path do not
// reach it. The "/" case avoids results such as "//home".
const std::string& zmr_FileSystemItem::fullPath() {
    if (m_FullPath.empty() && m_Parent) {
        const std::string& p = m_Parent->fullPath();
        m_FullPath = (p == "/" ? std::string() : p) + "/" + m_RelativePath;
    }
    return m_FullPath;
}

// A shortcut root has no parent of its own, so the ring is searched for a twin that has one. This
// lets upward walks from the home shortcut go on to "/home" and "/".
zmr_FileSystemItem* zmr_FileSystemItem::findParent() const {
    if (m_Parent) return m_Parent;
    for (auto* n = m_Duplicate; n != this; n = n->m_Duplicate) {
        if (n->m_Parent) return n->m_Parent;
    }
    return nullptr;
}

// The first ring member with loaded children, starting at this node, lends its list to the whole
// ring. Null means the folder has not been read through any of its nodes.
zmr_FileSystemItem* zmr_FileSystemItem::findDuplicateWithChildren() {
    auto* n = this;
    do {
        if (n->m_ChildrenLoaded) return n;
        n = n->m_Duplicate;
    } while (n != this);
    return nullptr;
}

const zmr_FileSystemItem* zmr_FileSystemItem::findDuplicateWithChildren() const {
    return const_cast<zmr_FileSystemItem*>(this)->findDuplicateWithChildren();
}

bool zmr_FileSystemItem::shouldLoadChildren() const { return findDuplicateWithChildren() == nullptr; }

// A folder not yet read counts as expandable, which avoids reading the disk just to answer this.
bool zmr_FileSystemItem::isExpandable() const {
    if (m_Unreadable) return false;
    if (m_ChildrenLoaded) return !m_Children.empty();
    return true;
}

// Links this node in right after the other one: with A and B in a ring, C joining A gives A, C, B
// and back to A. The node's own sizes, flag and mark are overwritten.
void zmr_FileSystemItem::joinRing(zmr_FileSystemItem* other) {
    if (!other || other == this) return;
    // Leaving first keeps the old ring closed; otherwise its members would still lead to this
    // node, whose link now points elsewhere.
    leaveRing();
    m_Duplicate = other->m_Duplicate;
    other->m_Duplicate = this;
    // Take the ring's state.
    m_MySize = other->m_MySize;
    m_MySizeWithSubtree = other->m_MySizeWithSubtree;
    m_MyVisualSize = other->m_MyVisualSize;
    m_ScanningState = other->m_ScanningState;
    m_CheckFlag = other->m_CheckFlag;
    m_ShouldBeMarked = other->m_ShouldBeMarked;
}

// The ring is linked one way, so the predecessor is found by walking round it. A node alone points
// to itself.
void zmr_FileSystemItem::leaveRing() {
    if (m_Duplicate == this) return;
    auto* prev = m_Duplicate;
    while (prev->m_Duplicate != this) prev = prev->m_Duplicate;
    prev->m_Duplicate = m_Duplicate;
    m_Duplicate = this;
}

// Copies the shared state to the twins. Code that writes one of these six fields directly must
// call this afterwards, or the nodes of one folder disagree. Loaded, missing, unreadable and
// expanded flags stay with the single node.
void zmr_FileSystemItem::updateDuplicates() {
    for (auto* n = m_Duplicate; n != this; n = n->m_Duplicate) {
        n->m_MySize = m_MySize;
        n->m_MySizeWithSubtree = m_MySizeWithSubtree;
        n->m_MyVisualSize = m_MyVisualSize;
        n->m_ScanningState = m_ScanningState;
        n->m_CheckFlag = m_CheckFlag;
        n->m_ShouldBeMarked = m_ShouldBeMarked;
    }
}

void zmr_FileSystemItem::setCheckFlag(bool v) {
    m_CheckFlag = v;
    updateDuplicates();
}
void zmr_FileSystemItem::setMarked(bool v) {
    m_ShouldBeMarked = v;
    updateDuplicates();
}
// A value of -1 means "not computed" and makes getVisualSize() work it out again.
void zmr_FileSystemItem::setVisualSize(int64_t v) {
    m_MyVisualSize = v;
    updateDuplicates();
}

// Reads the disk just when no node of the ring has been read. The list may belong to a twin, so a
// child's m_Parent can be a different node from the one asked.
const std::vector<std::unique_ptr<zmr_FileSystemItem>>& zmr_FileSystemItem::children() {
    if (auto* loaded = findDuplicateWithChildren()) return loaded->m_Children;
    loadChildren();
    return m_Children;
}

size_t zmr_FileSystemItem::numberOfChildren() { return m_Unreadable ? 0 : children().size(); }

zmr_FileSystemItem* zmr_FileSystemItem::childAtIndex(size_t index) {
    const auto& c = children();
    return index < c.size() ? c[index].get() : nullptr;
}

// Looks at loaded children without reading the disk; call children() first where an unread folder
// should be searched too.
zmr_FileSystemItem* zmr_FileSystemItem::childWithName(const std::string& name) {
    auto* loaded = findDuplicateWithChildren();
    if (!loaded) return nullptr;
    for (const auto& c : loaded->m_Children) {
        if (c->m_RelativePath == name) return c.get();
    }
    return nullptr;
}

void zmr_FileSystemItem::loadChildren() {
    // Set even if the read fails, so an unreadable folder is not tried again at each access.
    m_ChildrenLoaded = true;
    m_Children.clear();
    const std::string& path = fullPath();
    DIR* dir = path.empty() ? nullptr : opendir(path.c_str());
    if (!dir) {
        m_Unreadable = true;
        return;
    }
    m_Unreadable = false;
    const auto& t = Tree();
    std::vector<std::string> names;
    while (dirent* e = readdir(dir)) {
        if (e->d_name[0] == '.') continue;
        bool isDir = e->d_type == DT_DIR;
        // Some file systems do not report the entry type. The fallback does not follow links, so a
        // link to a folder is left out here just as it is when the type is known.
        if (e->d_type == DT_UNKNOWN) {
            struct stat st {};
            isDir = fstatat(dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
        }
        if (isDir) names.push_back(e->d_name);
    }
    closedir(dir);
    // insertChild relies on this order to find its place.
    std::sort(names.begin(), names.end());
    std::string prefix = path == "/" ? std::string("/") : path + "/";
    std::vector<zmr_FileSystemItem*> added;
    for (const auto& name : names) {
        std::string child = prefix + name;
        if (!t.excludedPath.empty() && child == t.excludedPath) continue;
        if (IsSystemTree(child) || isPathExcluded(child)) continue;
        // Other volumes are roots of their own, as the agent keeps them apart from "/".
        if (IsMountRoot(child)) continue;
        const auto roots = t.MountRoots();
        if (std::find(roots.begin(), roots.end(), child) != roots.end()) continue;
        auto node = std::make_unique<zmr_FileSystemItem>(child, this);
        node->m_FullPath = child;
        added.push_back(node.get());
        m_Children.push_back(std::move(node));
    }
    // A child looks for an existing node of the same folder, first through this folder's ring and
    // then in the volume's tree. If found, it joins that ring and takes its state; if not, it
    // inherits this folder's check flag, so folders read late below a checked one are checked too.
    for (auto* child : added) {
        zmr_FileSystemItem* same = nullptr;
        for (auto* n = m_Duplicate; n != this && !same; n = n->m_Duplicate) {
            if (n->m_ChildrenLoaded) same = n->childWithName(child->m_RelativePath);
        }
        if (!same) {
            if (auto* volume = findVolumeItemForPath(child->fullPath())) same = volume->findDuplicateItem(child);
        }
        if (same) child->joinRing(same);
        else child->m_CheckFlag = m_CheckFlag;
    }
}

// Searches the loaded part of this subtree for another node with the child's full path, descending
// just where the path fits. The child may itself be in the lists searched, and the first test
// stops it from becoming its own twin.
zmr_FileSystemItem* zmr_FileSystemItem::findDuplicateItem(zmr_FileSystemItem* child) {
    if (child == this) return nullptr;
    const std::string& mine = fullPath();
    const std::string& theirs = child->fullPath();
    if (!PathLiesUnder(theirs, mine)) return nullptr;
    if (theirs == mine) return this;
    auto* loaded = findDuplicateWithChildren();
    if (!loaded) return nullptr;
    for (const auto& c : loaded->m_Children) {
        if (c->m_Unreadable) continue;
        if (auto* hit = c->findDuplicateItem(child)) return hit;
    }
    return nullptr;
}

// Puts the child into the list the ring shares and makes that list's holder its parent, keeping
// the names sorted.
zmr_FileSystemItem* zmr_FileSystemItem::insertChild(std::unique_ptr<zmr_FileSystemItem> child) {
    auto* owner = findDuplicateWithChildren();
    if (!owner) owner = this;
    owner->m_ChildrenLoaded = true;
    // Reading an absent volume has set this flag; left on, numberOfChildren() would return 0
    // despite the new child.
    owner->m_Unreadable = false;
    child->m_Parent = owner;
    auto at = std::find_if(owner->m_Children.begin(), owner->m_Children.end(),
                           [&](const auto& c) { return c->m_RelativePath > child->m_RelativePath; });
    auto* raw = child.get();
    owner->m_Children.insert(at, std::move(child));
    return raw;
}

namespace {
// The base must be a prefix of the path, which the callers check. "/home/ann/docs" after "/home"
// gives "ann" and "docs"; equal paths give nothing, so the callers return their starting node.
std::vector<std::string> ComponentsAfter(const std::string& path, const std::string& base) {
    std::vector<std::string> parts;
    size_t pos = base == "/" ? 0 : base.size();
    while (pos < path.size()) {
        size_t next = path.find('/', pos);
        if (next == std::string::npos) next = path.size();
        if (next > pos) parts.push_back(path.substr(pos, next - pos));
        pos = next + 1;
    }
    return parts;
}
}  // namespace

// Reads folders along the way but adds no nodes beyond those the listings give, so the result is
// null for a hidden, excluded or absent component.
zmr_FileSystemItem* zmr_FileSystemItem::createSubpath(const std::string& path) {
    if (!PathLiesUnder(path, fullPath())) return nullptr;
    zmr_FileSystemItem* node = this;
    for (const auto& part : ComponentsAfter(path, fullPath())) {
        node->children();
        node = node->childWithName(part);
        if (!node) return nullptr;
    }
    return node;
}

// Same walk as createSubpath, but a component without a node gets one, so a stored choice survives
// while its folder is absent.
zmr_FileSystemItem* zmr_FileSystemItem::createUserSubpath(const std::string& path) {
    if (!PathLiesUnder(path, fullPath())) return nullptr;
    zmr_FileSystemItem* node = this;
    for (const auto& part : ComponentsAfter(path, fullPath())) {
        node->children();
        zmr_FileSystemItem* next = node->childWithName(part);
        if (!next) {
            auto missing = std::make_unique<zmr_FileSystemItem>(part, node);
            missing->m_Missing = true;
            // A missing folder has nothing to read: its children are the ones inserted here.
            missing->m_ChildrenLoaded = true;
            // Starting with the parent's flag keeps walkPairs from reporting the new node until
            // its flag is really changed.
            missing->m_CheckFlag = node->m_CheckFlag;
            next = node->insertChild(std::move(missing));
        }
        node = next;
    }
    return node;
}

void zmr_FileSystemItem::expandToItem() {
    for (auto* p = findParent(); p; p = p->findParent()) p->m_ShouldBeExpanded = true;
}

// A checked ancestor is enough, so an unchecked exception below a checked folder also returns
// true.
bool zmr_FileSystemItem::isPathChecked() const {
    for (const zmr_FileSystemItem* n = this; n; n = n->findParent()) {
        if (n->m_CheckFlag) return true;
    }
    return false;
}

// Keeps climbing after a hit, so the checked ancestor nearest the root is returned, or null if
// there is none. The node itself is not considered.
zmr_FileSystemItem* zmr_FileSystemItem::findParentTopItem() const {
    zmr_FileSystemItem* top = nullptr;
    for (auto* p = findParent(); p; p = p->findParent()) {
        if (p->m_CheckFlag) top = p;
    }
    return top;
}

// Passes the flag to the loaded descendants and drops their cached sizes; this node's own flag is
// up to the caller. Unread folders need nothing, as loadChildren hands them the flag later.
void zmr_FileSystemItem::updateCheckAndSizeForSubtree(bool flag) {
    setVisualSize(-1);
    auto* loaded = findDuplicateWithChildren();
    if (!loaded) return;
    for (const auto& c : loaded->m_Children) {
        c->setCheckFlag(flag);
        c->updateCheckAndSizeForSubtree(flag);
    }
}

void zmr_FileSystemItem::clearMarksBelow() {
    setMarked(false);
    auto* loaded = findDuplicateWithChildren();
    if (!loaded) return;
    for (const auto& c : loaded->m_Children) c->clearMarksBelow();
}

void zmr_FileSystemItem::setPathMarked() {
    for (auto* n = this; n; n = n->findParent()) n->setMarked(true);
}

// Tells setPathUnmarked whether another branch still needs this folder's mark.
bool zmr_FileSystemItem::hasCheckedOrMarkedChildBesides(const zmr_FileSystemItem* child) {
    auto* loaded = findDuplicateWithChildren();
    if (!loaded) return false;
    for (const auto& c : loaded->m_Children) {
        if (c.get() == child) continue;
        // The child may be a ring neighbour of the one we came from.
        bool same = false;
        for (auto* d = c->m_Duplicate; d != c.get(); d = d->m_Duplicate) same = same || d == child;
        if (same) continue;
        if (c->m_CheckFlag || c->m_ShouldBeMarked) return true;
    }
    return false;
}

// Clears marks upwards until a folder has another selected branch. With "/a/b" and "/a/c" checked,
// unchecking "/a/b" stops at "/a", which keeps its mark because of "/a/c".
void zmr_FileSystemItem::setPathUnmarked() {
    setMarked(false);
    const zmr_FileSystemItem* from = this;
    for (auto* p = findParent(); p; p = p->findParent()) {
        if (p->hasCheckedOrMarkedChildBesides(from)) break;
        p->setMarked(false);
        from = p;
    }
}

// Entry point for a tick or untick: sets the folder and its loaded subtree, then brings marks and
// cached sizes into line. Nothing happens if the flag already has this value, so exceptions below
// the folder are kept in that case.
void zmr_FileSystemItem::changeStoreFlag(bool flag) {
    if (m_CheckFlag == flag) return;
    zmr_FileSystemItem* parent = findParent();
    setCheckFlag(flag);
    updateCheckAndSizeForSubtree(flag);
    if (flag) {
        clearMarksBelow();
        // Below a checked ancestor no marks are needed, since that ancestor already shows the
        // selection.
        if (parent && !parent->isPathChecked()) parent->setPathMarked();
    } else if (!isPathChecked()) {
        setPathUnmarked();
        // Unmarking also cleared this folder, so the marks above the items still checked are set
        // afresh.
        markTopLevelItems();
    }
    // The cached size of each ancestor includes this subtree and is now out of date.
    for (auto* p = parent; p; p = p->findParent()) p->setVisualSize(-1);
}

// Writes a pair just where the flag differs from the parent's. With "/home" checked and
// "/home/tmp" unchecked, the pairs are "/home" true and "/home/tmp" false, and other checked
// subfolders add none.
void zmr_FileSystemItem::walkPairs(bool inherited, plist_t out) {
    if (m_CheckFlag != inherited) {
        plist_t pair = plist_new_array();
        plist_array_append_item(pair, plist_new_string(fullPath().c_str()));
        plist_array_append_item(pair, plist_new_bool(m_CheckFlag));
        // The array takes over the pair, so it is not freed here.
        plist_array_append_item(out, pair);
    }
    auto* loaded = findDuplicateWithChildren();
    if (!loaded) return;
    for (const auto& c : loaded->m_Children) c->walkPairs(m_CheckFlag, out);
}

// Stops at the first checked folder of a branch; what lies below belongs to that item.
void zmr_FileSystemItem::collectTopLevel(std::vector<zmr_FileSystemItem*>& out) {
    if (m_CheckFlag) {
        out.push_back(this);
        return;
    }
    auto* loaded = findDuplicateWithChildren();
    if (!loaded) return;
    for (const auto& c : loaded->m_Children) c->collectTopLevel(out);
}

void zmr_FileSystemItem::resetScanState(int state) {
    m_MySize = 0;
    m_MySizeWithSubtree = 0;
    m_MyVisualSize = -1;
    m_ScanningState = state;
    updateDuplicates();
    auto* loaded = findDuplicateWithChildren();
    if (!loaded) return;
    for (const auto& c : loaded->m_Children) c->resetScanState(state);
}

// Follows the path from offset through loaded nodes and returns the deepest one known. If "/a" is
// loaded but "/a/b" has no node, the result is "/a" and isWhole is false.
zmr_FileSystemItem* zmr_FileSystemItem::findItemForSubpath(const std::string& path, size_t offset, bool* isWhole) {
    zmr_FileSystemItem* node = this;
    size_t pos = offset;
    bool whole = true;
    while (pos < path.size()) {
        size_t next = path.find('/', pos);
        if (next == std::string::npos) next = path.size();
        if (next > pos) {
            zmr_FileSystemItem* child = node->childWithName(path.substr(pos, next - pos));
            if (!child) {
                whole = false;
                break;
            }
            node = child;
        }
        pos = next + 1;
    }
    if (isWhole) *isWhole = whole;
    return node;
}

// Takes the size of one folder's own files. Report a folder before its subfolders: its total is
// set here, not added to, and ancestors collect sizes only once they are counted. "/a" with 10 and
// then "/a/b" with 5 leaves "/a" with a subtree total of 15.
void zmr_FileSystemItem::updateSubpath(const std::string& path, size_t offset, int64_t size) {
    bool whole = false;
    zmr_FileSystemItem* node = findItemForSubpath(path, offset, &whole);
    if (whole) {
        node->m_MySize = size;
        node->m_MySizeWithSubtree = size;
        node->m_MyVisualSize = node->m_CheckFlag ? size : 0;
        node->m_ScanningState = kOwnFilesCounted;
        node->updateDuplicates();
    } else if (node->m_ScanningState == kOwnFilesCounted) {
        // The folder has no node yet, so its size goes to the nearest known ancestor, whose flag
        // decides whether it counts as selected.
        node->m_MySizeWithSubtree += size;
        if (node->m_MyVisualSize != -1) node->m_MyVisualSize += node->m_CheckFlag ? size : 0;
        node->updateDuplicates();
    }
    for (auto* p = node->findParent(); p && p->m_ScanningState == kOwnFilesCounted; p = p->findParent()) {
        p->m_MySizeWithSubtree += size;
        // Exceptions between this ancestor and the folder could change the share, so it is
        // recomputed on demand rather than added to.
        p->m_MyVisualSize = -1;
        p->updateDuplicates();
    }
}

void zmr_FileSystemItem::setScannedPath(const std::string& path, size_t offset) {
    bool whole = false;
    zmr_FileSystemItem* node = findItemForSubpath(path, offset, &whole);
    // Without this, finishing an unknown subfolder would declare its nearest known ancestor fully
    // scanned.
    if (!whole) return;
    node->m_ScanningState = kSubtreeScanned;
    node->updateDuplicates();
}

// Difference between a subtree's plain total and its selected part, gathered wherever a flag
// changes. For a checked folder of 100 with an unchecked child of 30 that holds a checked folder
// of 10, it is -30 + 10 = -20, leaving 80 selected.
int64_t zmr_FileSystemItem::correctionBelow(bool parentFlag) {
    int64_t sum = 0;
    auto* loaded = findDuplicateWithChildren();
    if (!loaded) return 0;
    for (const auto& c : loaded->m_Children) {
        if (c->m_CheckFlag != parentFlag) sum += c->m_CheckFlag ? c->m_MySizeWithSubtree : -c->m_MySizeWithSubtree;
        sum += c->correctionBelow(c->m_CheckFlag);
    }
    return sum;
}

void zmr_FileSystemItem::computeVisualSize() {
    auto* loaded = findDuplicateWithChildren();
    int64_t v = 0;
    // Once the subtree is scanned its total is complete, and it needs correcting just for folders
    // whose flag differs.
    if (m_ScanningState == kSubtreeScanned) {
        v = (m_CheckFlag ? m_MySizeWithSubtree : 0) + correctionBelow(m_CheckFlag);
    } else if (loaded) {
        // While the scan is unfinished, the folder's own files and the children's selected sizes
        // are added up instead.
        v = m_CheckFlag ? m_MySize : 0;
        for (const auto& c : loaded->m_Children) v += c->getVisualSize();
    } else {
        // With no children loaded there are no exceptions to consider, so the total gathered so
        // far counts fully or not at all.
        v = m_CheckFlag ? m_MySizeWithSubtree : 0;
    }
    setVisualSize(v);
}

int64_t zmr_FileSystemItem::getVisualSize() {
    if (m_MyVisualSize == -1) computeVisualSize();
    return m_MyVisualSize;
}

// A checked folder answers for its whole subtree, exceptions included. An unchecked one adds up
// its selected branches and leaves out its own files.
int64_t zmr_FileSystemItem::getSelectionSize() {
    if (m_CheckFlag) return getVisualSize();
    int64_t sum = 0;
    auto* loaded = findDuplicateWithChildren();
    if (!loaded) return 0;
    for (const auto& c : loaded->m_Children) sum += c->getSelectionSize();
    return sum;
}

bool zmr_FileSystemItem::hasCheckedDescendant() {
    auto* loaded = findDuplicateWithChildren();
    if (!loaded) return false;
    for (const auto& c : loaded->m_Children) {
        if (c->m_CheckFlag || c->hasCheckedDescendant()) return true;
    }
    return false;
}

// True if a checked folder here or below is not fully scanned. An unchecked or finished folder is
// still searched, as a folder deeper down may be waiting.
bool zmr_FileSystemItem::shoudStartScanForSubtree() {
    if (m_CheckFlag && m_ScanningState != kSubtreeScanned) return true;
    auto* loaded = findDuplicateWithChildren();
    if (!loaded) return false;
    for (const auto& c : loaded->m_Children) {
        if (c->shoudStartScanForSubtree()) return true;
    }
    return false;
}

// The scan is still needed while this folder or an ancestor is checked and unfinished, or while a
// loaded folder below is checked; in those cases the answer is false.
bool zmr_FileSystemItem::canCancelScan() const {
    for (const zmr_FileSystemItem* n = this; n; n = n->findParent()) {
        if (n->m_CheckFlag && n->m_ScanningState != kSubtreeScanned) return false;
    }
    return !const_cast<zmr_FileSystemItem*>(this)->hasCheckedDescendant();
}

}  // namespace velko::client::backup
