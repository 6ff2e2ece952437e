/*
 * Answers whether a path, a subtree or a file belongs in the backup. Settings become a tree of
 * path components through AddPath, and a query walks that tree from the root, letting a marked
 * node override the ones above it. The folder configuration keeps exclusion patterns beside the
 * tree, and the storage configuration adds file-name and size filters. Queries copy the current
 * folder or filter pointer under a lock and then read without it, so a configuration has to be
 * complete before it is installed.
 */
#include "common/config/StorageConfiguration.h"

#include <sys/stat.h>

#include <algorithm>

#include "common/os/Files.h"

namespace velko {

namespace {

// Component i runs from its offset to the separator before the next one: with offsets 1 and 7 in
// "/Users/a", component 0 is bytes 1 to 5, "Users". The view points into the path's own text and
// is valid only while that text lives.
std::string_view Component(const CParsedPath& path, size_t i) {
    const auto& offsets = path.Offsets();
    const std::string& text = path.Path();
    size_t begin = offsets[i];
    // The cap keeps the end inside the text, and the check below turns an empty range into an
    // empty view instead of a wrapped length.
    size_t end = std::min<size_t>(offsets[i + 1] - 1, text.size());
    if (begin >= end) return std::string_view();
    return std::string_view(text).substr(begin, end - begin);
}

struct SWalk {
    const CStorageNode* node;  // the deepest node on the path
    bool whole;                // the path's own node exists
    bool stored;               // what the nearest node on the way with a status decided
};

// Follows path down the tree as far as the tree has nodes for it.
SWalk Walk(const CStorageNode* root, const CParsedPath& path) {
    SWalk walk{root, true, root->Status() == CStorageNode::kStore};
    for (size_t i = 0; i < path.ComponentCount(); ++i) {
        const CStorageNode* child = walk.node->FindChild(Component(path, i));
        if (!child) {
            // Nothing deeper is configured, so the answer reached so far holds for the rest of the
            // path.
            walk.whole = false;
            break;
        }
        // kInherit matches neither branch and keeps the answer from above. With /Users/a stored
        // and /Users/a/Temp not stored, /Users/a/Temp/x turns true at "a", false at "Temp", and
        // ends there with whole false.
        if (child->Status() == CStorageNode::kNotStore) walk.stored = false;
        else if (child->Status() == CStorageNode::kStore) walk.stored = true;
        walk.node = child;
    }
    return walk;
}

}  // namespace

// --- CStorageNode ---

CStorageNode::CStorageNode(CStorageNode* parent, std::string name, EStoreStatus status)
    : m_Parent(parent), m_Name(std::move(name)), m_Status(status) {}

// Linux file systems tell "Docs" from "docs": two folders that differ in case are two nodes,
// so a selection made for one can never store or exclude the other.
CStorageNode* CStorageNode::FindChild(std::string_view name) const {
    // A non-empty index holds every child, so a miss here is final and the list need not be
    // searched.
    if (!m_ByName.empty()) {
        auto it = m_ByName.find(name);
        return it == m_ByName.end() ? nullptr : it->second;
    }
    for (const auto& child : m_Children) {
        if (child->m_Name.size() == name.size() && child->m_Name == name) return child.Get();
    }
    return nullptr;
}

CStorageNode* CStorageNode::AddPath(const CParsedPath& path, EStoreStatus status) {
    CStorageNode* node = this;
    for (size_t i = 0; i < path.ComponentCount(); ++i) {
        std::string_view name = Component(path, i);
        CStorageNode* child = node->FindChild(name);
        if (!child) {
            // Inheriting nodes leave existing answers unchanged. The name is copied because the
            // view refers to the caller's path text.
            Ptr created(new CStorageNode(node, std::string(name), kInherit));
            node->m_Children.push_back(created);
            child = created.Get();
            // Once the index exists FindChild no longer reads the list, so a new child has to be
            // entered in both.
            if (!node->m_ByName.empty()) {
                node->m_ByName.emplace(child->m_Name, child);
            } else if (node->m_Children.size() > kIndexFrom) {
                // Reached when the ninth child arrives; the loop then indexes all nine, including
                // the one just added.
                node->m_ByName.reserve(node->m_Children.size() * 2);
                for (const auto& c : node->m_Children) node->m_ByName.emplace(c->m_Name, c.Get());
            }
        }
        node = child;
    }
    // Only the last node is marked, replacing any earlier status; its children keep theirs. For
    // the root path the loop does not run and this node is marked.
    node->m_Status = status;
    return node;
}

// Recurses up to the root, which adds nothing, and appends on the way back, so "/Users" is written
// before "/a".
void CStorageNode::AppendPath(std::string& path) const {
    if (!m_Parent) return;
    m_Parent->AppendPath(path);
    path += '/';
    path += m_Name;
}

std::string CStorageNode::Path() const {
    std::string path;
    AppendPath(path);
    return path.empty() ? std::string("/") : path;
}

// Returns false only when a visitor ended the traversal; skipping children counts as success, so
// siblings are still visited.
bool CStorageNode::TraverseNodes(Visitor visitor, void* data) {
    int result = visitor(this, data);
    if (result == 1) return true;
    if (result != 0) return false;
    // The children may be dropped by the visitor of a child: walk references.
    std::vector<Ptr> children = m_Children;
    // The copy was made after the visitor saw this node, so its changes to the children count,
    // while children added during this loop are not visited.
    for (const auto& child : children) {
        if (!child->TraverseNodes(visitor, data)) return false;
    }
    return true;
}

// Goes on below kNotStore nodes, since a stored folder may lie under one, and stops at the first
// stored node.
bool CStorageNode::SubtreeHasStoredNode() const {
    if (m_Status == kStore) return true;
    for (const auto& child : m_Children) {
        if (child->SubtreeHasStoredNode()) return true;
    }
    return false;
}

// The folder queries ask this before using the tree, so marking such a path stored has no effect.
bool IsPathNeverStored(const CParsedPath& path) {
    return path.IsHidden() || path.ContainsUnprintableAscii() || path.ContainsComponent("Backups.backupdb");
}

// --- CFolderConfiguration ---

CFolderConfiguration::CFolderConfiguration() : m_Root(new CStorageNode()) {}

void CFolderConfiguration::AddFolderExclusionPattern(const std::string& pattern) {
    std::string expanded = ExpandTildeInPath(pattern);
    // The matcher is built before the move below empties expanded. Text and matcher are appended
    // together, so equal indexes mean the same pattern.
    m_FolderMatchers.push_back(std::make_shared<config::CWildcard>(expanded, true));
    m_FolderPatterns.push_back(std::move(expanded));
}

void CFolderConfiguration::AddFileExclusionPattern(const std::string& pattern) {
    std::string expanded = ExpandTildeInPath(pattern);
    m_FileMatchers.push_back(std::make_shared<config::CWildcard>(expanded, false));
    m_FilePatterns.push_back(std::move(expanded));
}

bool CFolderConfiguration::TestFolderForExclusionList(const std::string& path) const {
    if (m_FolderMatchers.empty()) return false;
    std::string folder = path;
    // Gives a folder the same form with or without its final slash, so the pattern for "Library"
    // accepts "Library/" but not "Libraryx/". The size check leaves "/" and an empty path alone.
    if (folder.size() >= 2 && folder.back() != '/') folder += '/';
    for (const auto& m : m_FolderMatchers) {
        if (m->Matches(folder)) return true;
    }
    return false;
}

bool CFolderConfiguration::TestFileForExclusionList(const std::string& path) const {
    for (const auto& m : m_FileMatchers) {
        if (m->Matches(path)) return true;
    }
    return false;
}

bool CFolderConfiguration::IsPathStored(const CParsedPath& path) const {
    return !IsPathNeverStored(path) && Walk(m_Root.Get(), path).stored;
}

bool CFolderConfiguration::IsPathSubtreeStored(const CParsedPath& path) const {
    if (IsPathNeverStored(path)) return false;
    const SWalk walk = Walk(m_Root.Get(), path);
    // Without a node of its own the path has nothing configured below it, so the inherited "not
    // stored" covers the whole subtree.
    if (walk.stored || !walk.whole) return walk.stored;
    // Only a shortcut: a kStore node would have made walk.stored true, so a leaf reached here is
    // not stored.
    if (walk.node->Children().empty()) return false;
    // A stored folder below a not-stored one still has to be reached.
    return walk.node->SubtreeHasStoredNode();
}

CStorageNode* CFolderConfiguration::SetPath(const std::string& path, bool stored) {
    std::string absolute = GetAbsolutePath(path);
    // A relative path would lose its first byte to the parser and land somewhere else.
    if (absolute.empty() || absolute[0] != '/') return nullptr;
    // The parsed path refers to absolute, which has to stay alive until AddPath has copied the
    // names.
    CParsedPath parsed(absolute, 1);
    return m_Root->AddPath(parsed, stored ? CStorageNode::kStore : CStorageNode::kNotStore);
}

void CFolderConfiguration::SetPathStored(const std::string& path, bool stored) { SetPath(path, stored); }

void CFolderConfiguration::SetTopLevelPathStored(const std::string& path, bool stored) {
    // A rejected path gives null, and then no existing setting is dropped.
    if (CStorageNode* node = SetPath(path, stored)) node->RemoveChildren();
}

// Appends to paths without clearing it. It stops at a stored node, so stored folders further down
// are not listed separately, but it passes through nodes that are not stored.
void CFolderConfiguration::FindTopLevelPaths(const CStorageNode* node, std::vector<std::string>& paths) {
    if (!node) return;
    if (node->Status() == CStorageNode::kStore) {
        paths.push_back(node->Path());
        return;
    }
    for (const auto& child : node->Children()) FindTopLevelPaths(child.Get(), paths);
}

// --- CStorageConfiguration ---

CStorageConfiguration::CStorageConfiguration()
    : m_Folders(new CFolderConfiguration()), m_Filters(new CFilterConfiguration()) {}

CFolderConfiguration::Ptr CStorageConfiguration::FolderConfiguration() const {
    // The reference is taken under the lock, so a concurrent swap cannot release the object before
    // the caller holds it.
    CMutexLock lock(m_Lock);
    return m_Folders;
}

CFilterConfigurationPtr CStorageConfiguration::FilterConfiguration() const {
    CMutexLock lock(m_Lock);
    return m_Filters;
}

void CStorageConfiguration::SetFolderConfiguration(const CFolderConfiguration::Ptr& folders) {
    // Both pointers start out set and null is refused, which lets the queries use them without a
    // check.
    if (!folders) return;
    CFolderConfiguration::Ptr previous;
    {
        CMutexLock lock(m_Lock);
        previous = m_Folders;
        m_Folders = folders;
    }
    // The previous tree is released outside the lock: freeing a large tree takes a while.
}

void CStorageConfiguration::SetFilterConfiguration(const CFilterConfigurationPtr& filters) {
    if (!filters) return;
    CFilterConfigurationPtr previous;
    {
        CMutexLock lock(m_Lock);
        previous = m_Filters;
        m_Filters = filters;
    }
}

bool CStorageConfiguration::IsPathStored(const CParsedPath& path) const {
    // One reference serves both tests, so patterns and tree come from the same configuration even
    // if a reload happens in between.
    CFolderConfiguration::Ptr folders = FolderConfiguration();
    if (folders->TestFolderForExclusionList(path.Path())) return false;
    return folders->IsPathStored(path);
}

bool CStorageConfiguration::IsPathSubtreeStored(const CParsedPath& path) const {
    CFolderConfiguration::Ptr folders = FolderConfiguration();
    if (folders->TestFolderForExclusionList(path.Path())) return false;
    return folders->IsPathSubtreeStored(path);
}

bool CStorageConfiguration::IsFileStored(const std::string& path, int64_t size) const {
    CParsedPath parsed(path, 1);
    return IsFileStored(parsed, size);
}

bool CStorageConfiguration::IsFileStored(const CParsedPath& path, int64_t size) const {
    CFilterConfigurationPtr filters = FilterConfiguration();
    int64_t limit = filters->MaxFileSize();
    // A limit of 0 means none, and a file of exactly the limit passes.
    if (limit != 0 && size > limit) return false;
    // The root has no last component, so the count is tested before GetLast.
    if (path.ComponentCount() == 0 || !filters->IsFileNameStored(path.GetLast())) return false;
    CFolderConfiguration::Ptr folders = FolderConfiguration();
    if (!folders->IsPathStored(path)) return false;
    return !folders->TestFileForExclusionList(path.Path());
}

bool CStorageConfiguration::IsFileStored(const std::string& path) const {
    CFilterConfigurationPtr filters = FilterConfiguration();
    int64_t limit = filters->MaxFileSize();
    if (limit != 0) {
        // The disk is read only when there is a limit; without one a missing file can still count
        // as stored.
        long long size = GetFileSize(path);
        if (size < 0 || size > limit) return false;
    }
    CParsedPath parsed(path, 1);
    if (parsed.ComponentCount() == 0 || !filters->IsFileNameStored(parsed.GetLast())) return false;
    CFolderConfiguration::Ptr folders = FolderConfiguration();
    if (!folders->IsPathStored(parsed)) return false;
    // Unlike the overloads that take a size, this one also applies the folder patterns, to the
    // file's parent folder.
    std::string parent = RemoveLastPathComponent(path);
    if (folders->TestFolderForExclusionList(parent.empty() ? path : parent)) return false;
    return !folders->TestFileForExclusionList(path);
}

bool CStorageConfiguration::IsFileNameAndPathStored(const std::string& path) const {
    CFilterConfigurationPtr filters = FilterConfiguration();
    CParsedPath parsed(path, 1);
    if (parsed.ComponentCount() == 0 || !filters->IsFileNameStored(parsed.GetLast())) return false;
    CFolderConfiguration::Ptr folders = FolderConfiguration();
    if (!folders->IsPathStored(parsed)) return false;
    // Tests the path itself rather than its parent, so the path of an excluded folder is refused
    // as well as anything below it.
    if (folders->TestFolderForExclusionList(path)) return false;
    return !folders->TestFileForExclusionList(path);
}

bool CStorageConfiguration::IsDirectoryScanExcluded(const std::string& path, const CDirectoryEntry& entry) const {
    if (S_ISDIR(entry.m_Mode)) {
        CParsedPath parsed(path, 1);
        // A folder that is not stored must still be scanned when something below it is, hence the
        // subtree question.
        return !IsPathSubtreeStored(parsed);
    }
    return !IsFileStored(path, entry.m_Size);
}

}  // namespace velko
