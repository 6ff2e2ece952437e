#pragma once
// The local paths of synced items, both ways: the absolute path of an item and the item at a path.
//
// The items table stores each item's parent and name but no path, so the cache keeps a tree of
// path components in memory. The paths of all sync roots and project folders are always in it;
// folders below them join as they are looked up and leave again, least recently used first, once
// more than `limit` folders (project folders included) are indexed. Files are never cached: a
// file's path is its folder's path and its name, and a file is found by name inside its folder.
//
// A node keeps its name and its parent link, not its path: a node costs the same at any depth,
// and a path is put together by climbing to the top when asked for (one step per component, one
// allocation for the result).
//
// The tree follows the items and projects tables as their observer, so every item, project and
// root change must go through those tables while the cache is bound.
//
// Names come from the service. A component that is empty, "." or "..", or holds "/" or NUL never
// becomes a node: such an item and everything below it has an empty path (callers treat it as an
// invalid path), and a look-up never returns it. A path built here therefore never leaves its root.
//
// Engine thread only; no locks. The tables must outlive the binding (Halt before they go).
// Database failures propagate as sqlite3x::database_error; a missing item row where one must exist,
// an item that cannot have a path (a row of id 0 or below included: "Invalid sync item"), and
// parent links that form a cycle ("Sync item parent cycle") as CConsistencyError. Look-ups of unknown paths give null or empty results, never errors.
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "Agent/sync/store/ItemsDb.h"
#include "Agent/sync/store/ProjectsDb.h"
#include "common/os/Paths.h"

namespace velko::sync {

// Walks the "/"-separated components of a path. A path that begins with "//" (three characters or
// more) has the double slash and the host name as its first component, as a network path's first
// node. The path is held by reference and must outlive the iterator.
class CPathIterator {
public:
    explicit CPathIterator(const std::string& path);

    // Steps to the next component; false when there is none.
    bool MoveNext();
    std::string Current() const { return m_Path.substr(m_Start, m_End - m_Start); }
    std::string_view CurrentView() const { return std::string_view(m_Path).substr(m_Start, m_End - m_Start); }
    // True when nothing but an optional trailing "/" follows the current component.
    bool IsLast() const { return m_End + 1 >= m_Path.size(); }
    // True once MoveNext has returned false.
    bool Done() const { return m_Done; }
    size_t Start() const { return m_Start; }
    size_t End() const { return m_End; }

private:
    const std::string& m_Path;
    size_t m_Start = 0;
    size_t m_End;
    bool m_First = true;
    bool m_Done = false;
};

// True for a name that may become a path component: not empty, ".", "..", without "/" and NUL.
bool IsSafePathComponent(std::string_view name);

class CPathCache : public CItemsDbClient, public CProjectsDbClient {
public:
    struct STreeNode {
        enum : uint8_t { SERVER_NAME = 1, HAS_SERVER_NAME_CHILDREN = 2 };

        STreeNode(std::string name, STreeNode* parent);
        // Frees the subtree without recursion.
        ~STreeNode();
        STreeNode(const STreeNode&) = delete;
        STreeNode& operator=(const STreeNode&) = delete;

        // A new child (or the existing one with exactly that name), stamped with its ancestors.
        STreeNode* CreateChild(const std::string& name, bool exactName, unsigned stamp);
        // Exact bytes for exact-name children; "utf8ci" for server-name children; first in name
        // order wins.
        STreeNode* FindChild(std::string_view name);
        // Depth-first in name order, the node itself first.
        STreeNode* FindRoot(long long rootId);
        bool IsServerName() const { return (m_Flags & SERVER_NAME) != 0; }

        // The absolute path: the names from the top of the tree down to this node, each after a
        // "/" (but a network path's first component, which carries its slashes). Built on each
        // call; empty for the root node.
        std::string Path() const;
        void GetPath(std::string& path) const;
        // What the node holds on the heap beside the node itself, and its entry in its parent's
        // children: the same at any depth, since a node keeps its name and not its path.
        size_t OwnBytes() const;

        // Never changes after construction: the parent's children key points into it.
        const std::string m_Name;
        long long m_ItemId = 0;
        long long m_RootId = 0;
        STreeNode* m_Parent;
        // Ordered by the names' bytes, the shorter first on a common prefix. The key is a view of
        // the child's own name, so a name is stored once.
        std::map<std::string_view, std::unique_ptr<STreeNode>, std::less<>> m_Children;
        unsigned m_Stamp = 0;
        uint8_t m_Flags = 0;
    };

    struct SFindInfo {
        CSyncRootPtr m_Root;
        CSyncItemPtr m_Parent;
        CSyncItemPtr m_Item;
        uint32_t m_Matched = 0;
        // The folder holding the last component was found (an item folder or a master root's own).
        bool m_Resolved = false;
    };

    CPathCache();
    ~CPathCache();
    CPathCache(const CPathCache&) = delete;
    CPathCache& operator=(const CPathCache&) = delete;

    // Binds the cache to the engine's two tables (appending it to both observer lists) and loads
    // the roots and projects; nothing when already bound. The engine passes the limit 50.
    void Initialize(CItemsDb& items, CProjectsDb& projects, unsigned limit);
    void Halt();
    bool IsBound() const { return m_Items != nullptr; }

    // Rebuilds the tree from the roots and projects caches; the clock restarts at 0.
    void Invalidate();
    void Invalidate(long long folderId);
    void Invalidate(CSyncRoot* root);

    // --- paths (empty when the item cannot have one) ---
    std::string Path(CSyncItem* item);
    // Leaves path unchanged when the folder cannot have one.
    void PathForFolder(long long folderId, std::string& path);
    // The folder's node, loading its ancestors as needed; null for a project folder without a
    // root or a folder with an unusable name on the way. A row missing on the way is a
    // consistency error, or null when missingIsNull.
    STreeNode* LoadPathForFolder(long long folderId, bool missingIsNull = false);
    // Where the item lives: for a project folder its root's stored path. Empty when the item's
    // own name is unusable.
    std::string ParentPath(CSyncItem* item);
    // The path below the sync root, "" for an external root's project folder, else starting "/".
    std::string ProjectPath(CSyncItem* item);
    std::string Path(CSyncProject* project);
    std::string Path(const SProjectNode* node);
    std::string Path(CSyncRoot* root);
    std::string PathIdToPath(long long id);

    // --- items, projects and roots for a path or an item ---
    CSyncItemPtr FindItem(const std::string& path);
    CSyncItemPtr FindItem(ESyncItemType type, const std::string& path);
    CSyncItemPtr FindItem(const std::string& path, long long watcherId, long long nodeId);
    SFindInfo FindItem(const CParsedPath& path, long long nodeId);
    SFindInfo FindItem(ESyncItemType type, const CParsedPath& path, long long nodeId);
    // The deepest item along the path; complete tells whether every component was found.
    CSyncItemPtr FindExistingItem(ESyncItemType type, CPathIterator& it, bool& complete);
    STreeNode* ResolveFolder(SFindInfo& info, const CParsedPath& path);
    STreeNode* FindNearestNode(CPathIterator& it);
    STreeNode* FindNode(STreeNode* node, std::string_view name);

    CSyncItemPtr FindRootFolderForPath(const std::string& path);
    // Points into the projects table's cache: valid until its next change.
    const SProjectNode* FindProjectForPath(const std::string& path);
    CSyncRootPtr FindProjectRootForPath(const std::string& path);
    CSyncItemPtr FindRootFolderForItem(CSyncItem* item);
    const SProjectNode* FindProjectForItem(CSyncItem* item);
    std::string ProjectIdForItem(CSyncItem* item);
    // Throws CConsistencyError when the item is missing.
    std::string ProjectIdForItem(long long id);

    // --- roots (CConsistencyError with the path on a conflicting root) ---
    CSyncRootPtr CreateProjectRoot(const std::string& path, EFsType fsType, ESyncRootType rootType, bool isDefault);
    CSyncRootPtr CreateProjectRootForProjectPath(const std::string& path, EFsType fsType, ESyncRootType rootType,
                                                 bool isDefault);

    // Calls op(rootId, itemId, name) for each direct child of the node whose path is exactly path,
    // in name order. The tree may change inside op.
    template <class Op>
    void TraverseNodes(const std::string& path, Op&& op) {
        STreeNode* node = FindExactNode(path);
        if (!node) return;
        struct SChild {
            long long m_RootId;
            long long m_ItemId;
            std::string m_Name;
        };
        std::vector<SChild> children;
        for (const auto& [name, child] : node->m_Children)
            children.push_back({child->m_RootId, child->m_ItemId, std::string(name)});
        for (const SChild& c : children) op(c.m_RootId, c.m_ItemId, c.m_Name);
    }

    // --- tree building blocks ---
    STreeNode* CreateNode(STreeNode* parent, CSyncItem* item);
    STreeNode* UpdateNode(STreeNode* parent, CSyncItem* item);
    STreeNode* CreateTree(const std::string& path);
    STreeNode* AddProject(CSyncItem* projectFolder);
    STreeNode* AddProject(CSyncProject* project);
    void DeleteNode(STreeNode* node);
    // Evicts folders not used for limit/2 ticks while more than limit are indexed.
    void RemoveLruEntries();

    // --- observers ---
    void OnItemCreated(CSyncItem* item, ESyncOperation operation) override;
    void OnItemPreUpdate(CSyncItem* item, ESyncOperation operation) override;
    void OnItemPostDeleted(long long id, CSyncItem* item) override;
    void OnProjectUpdated(CSyncProject* project) override;
    void OnRootFolderCreated(CSyncRoot* root) override;
    void OnRootFolderUpdated(CSyncRoot* root) override;
    void OnRootFolderDeleted(CSyncRoot* root) override;

    // --- state, for tests and dumps ---
    size_t IndexSize() const { return m_Index.size(); }
    // The tree's heap use as its nodes account for it (OwnBytes of every node but the root).
    size_t TreeBytes() const;
    unsigned Clock() const { return m_Clock; }
    unsigned Limit() const { return m_Limit; }
    STreeNode* IndexedNode(long long itemId) const;
    STreeNode* RootNode() { return &m_Root; }

private:
    void LoadProjects();
    void AddMasterRoot(CSyncRoot* root);
    // Indexed node by item id, stamped as a use.
    STreeNode* Hit(long long itemId);
    // Gives node the item id and enters it in the index, dropping whatever that displaces.
    void BindNode(STreeNode* node, long long itemId);
    STreeNode* FindExactNode(const std::string& path);
    // The path's walk by FindChild to the first node that is an item, or null.
    STreeNode* ProjectFolderNodeForPath(const std::string& path);
    STreeNode* ProjectFolderNodeForItem(CSyncItem* item);
    SFindInfo FindItemParsed(const ESyncItemType* type, const CParsedPath& path, long long nodeId);
    const SProjectNode* ProjectNode(long long folderId);
    class CChildLookup;
    // The folder of that name in the parent, the way the items table finds one.
    CSyncItemPtr FindFolder(CChildLookup& lookup, long long parentId, const std::string& name);

    CItemsDb* m_Items = nullptr;
    CProjectsDb* m_Projects = nullptr;
    unsigned m_Limit = 50;
    unsigned m_Clock = 0;
    std::map<long long, STreeNode*> m_Index;
    STreeNode m_Root;
};

}  // namespace velko::sync
