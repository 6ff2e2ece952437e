#pragma once
// The backup selection: is this path backed up?
//
// CFolderConfiguration holds the user's selection as a tree of path components, each marked
// stored, not stored or inherited (the nearest marked ancestor decides), plus folder and file
// exclusion patterns. CStorageConfiguration pairs it with the file-name filters and gives the
// combined answers the scanner, the watchers, the share-info database and the store engine use.
//
// Installed folder and filter configurations are never changed: a reload builds new ones and
// swaps them in whole, and every query first takes its own reference to the object it reads.
//
// Names are compared byte for byte: Linux file systems are case-sensitive, so "/x/Docs" and
// "/x/docs" are two different folders and a setting for one never decides for the other.
// (Exclusion patterns still match ignoring case, as patterns are written by people.)
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/base/RefCounted.h"
#include "common/base/Thread.h"
#include "common/config/FilterConfiguration.h"
#include "common/config/Wildcard.h"
#include "common/os/FileSystem.h"
#include "common/os/Paths.h"

namespace velko {

// One component of a configured path.
class CStorageNode : public CReferenceCounted {
public:
    enum EStoreStatus : int32_t { kStore = 1, kNotStore = 2, kInherit = 3 };
    using Ptr = CSmartPtr<CStorageNode*>;
    // The visitor's result: 0 visit the children, 1 skip them, anything else end the traversal.
    using Visitor = int (*)(CStorageNode* node, void* data);

    // A new root (no parent, empty name) does not store.
    CStorageNode(CStorageNode* parent = nullptr, std::string name = std::string(), EStoreStatus status = kNotStore);

    // The child with exactly this name (byte comparison, see the file comment); constant time
    // on average, whatever the number of children.
    CStorageNode* FindChild(std::string_view name) const;
    // Finds or creates the node of each component below this node (new nodes inherit) and sets
    // the status of the last one; the root path sets this node's status.
    CStorageNode* AddPath(const CParsedPath& path, EStoreStatus status);
    // Appends "/" + name for every node below the root down to this one.
    void AppendPath(std::string& path) const;
    // The absolute path of the node, "/" for the root.
    std::string Path() const;
    // Depth first, the node before its children.
    bool TraverseNodes(Visitor visitor, void* data);
    // Drops every node below this one.
    void RemoveChildren() {
        m_ByName.clear();
        m_Children.clear();
    }

    CStorageNode* Parent() const { return m_Parent; }
    const std::string& Name() const { return m_Name; }
    EStoreStatus Status() const { return m_Status; }
    void SetStatus(EStoreStatus status) { m_Status = status; }
    const std::vector<Ptr>& Children() const { return m_Children; }
    // Whether this node or any node below it is stored.
    bool SubtreeHasStoredNode() const;

private:
    // Up to this many children are searched in order; past it by name through m_ByName.
    static constexpr size_t kIndexFrom = 8;

    CStorageNode* m_Parent;
    std::string m_Name;
    std::vector<Ptr> m_Children;
    // The children by name once there are more than kIndexFrom: one folder holding 200,000
    // excluded files would otherwise compare each new name with every earlier one (minutes at
    // every start). The keys view the children's own names, which never change.
    std::unordered_map<std::string_view, CStorageNode*> m_ByName;
    EStoreStatus m_Status;
};

// Paths that are never backed up, whatever the selection says: a component that begins with
// "." (hidden), a control byte 0x01-0x08 or 0x0A-0x19 anywhere in the text, or a component
// "Backups.backupdb" (a Time Machine folder copied onto a Linux disk).
bool IsPathNeverStored(const CParsedPath& path);

class CFolderConfiguration : public CReferenceCounted {
public:
    using Ptr = CSmartPtr<CFolderConfiguration*>;

    // A root that does not store and no patterns: stores nothing.
    CFolderConfiguration();

    const CStorageNode::Ptr& Root() const { return m_Root; }

    // A leading "~" is expanded to the home folder.
    void AddFolderExclusionPattern(const std::string& pattern);
    void AddFileExclusionPattern(const std::string& pattern);
    const std::vector<std::string>& FolderExclusionPatterns() const { return m_FolderPatterns; }
    const std::vector<std::string>& FileExclusionPatterns() const { return m_FilePatterns; }

    // A folder pattern excludes the folder it matches and everything below it; "*" matches "/".
    bool TestFolderForExclusionList(const std::string& path) const;
    // A file pattern must match the whole path.
    bool TestFileForExclusionList(const std::string& path) const;

    // The deepest configured node on the path decides.
    bool IsPathStored(const CParsedPath& path) const;
    // Whether the path or anything below it is backed up.
    bool IsPathSubtreeStored(const CParsedPath& path) const;

    // The path made absolute (links, "." and ".." resolved) is marked stored or not stored.
    void SetPathStored(const std::string& path, bool stored);
    // The same, and the setting holds for the whole subtree: deeper settings are dropped.
    void SetTopLevelPathStored(const std::string& path, bool stored);

    // The paths of the topmost stored nodes at or below node.
    static void FindTopLevelPaths(const CStorageNode* node, std::vector<std::string>& paths);

private:
    CStorageNode* SetPath(const std::string& path, bool stored);

    CStorageNode::Ptr m_Root;
    std::vector<std::string> m_FolderPatterns;
    std::vector<std::string> m_FilePatterns;
    std::vector<std::shared_ptr<const config::CWildcard>> m_FolderMatchers;
    std::vector<std::shared_ptr<const config::CWildcard>> m_FileMatchers;
};

class CStorageConfiguration : public CReferenceCounted {
public:
    using Ptr = CSmartPtr<CStorageConfiguration*>;

    // Stores nothing (empty selection), every name of any size passes the filters.
    CStorageConfiguration();

    // The current inner configurations: a reference the caller keeps for a consistent view.
    CFolderConfiguration::Ptr FolderConfiguration() const;
    CFilterConfigurationPtr FilterConfiguration() const;
    // Installs a complete configuration in place of the current one; never null.
    void SetFolderConfiguration(const CFolderConfiguration::Ptr& folders);
    void SetFilterConfiguration(const CFilterConfigurationPtr& filters);

    bool IsPathStored(const CParsedPath& path) const;
    bool IsPathSubtreeStored(const CParsedPath& path) const;
    bool IsFileStored(const std::string& path, int64_t size) const;
    bool IsFileStored(const CParsedPath& path, int64_t size) const;
    // The size is read from the file (only when a size limit is set); unreadable: not stored.
    bool IsFileStored(const std::string& path) const;
    bool IsFileNameAndPathStored(const std::string& path) const;
    // For the directory scanner: true when the entry is neither stored nor leads to anything
    // stored.
    bool IsDirectoryScanExcluded(const std::string& path, const CDirectoryEntry& entry) const;

private:
    mutable CMutex m_Lock;  // guards the two pointers only, never held during a query
    CFolderConfiguration::Ptr m_Folders;
    CFilterConfigurationPtr m_Filters;
};

}  // namespace velko
