/*
 * Keeps a part of the folder tree in memory, so that item ids become paths and paths become items
 * without a walk through the database each time. Nodes hang below m_Root, one per path component,
 * and m_Index leads from an item id to its node; BindNode and DeleteNode keep the two in step.
 * Look-ups go down the tree as far as it reaches and continue with queries, adding nodes for the
 * folders they pass, while path requests climb the parent links first. Initialize binds the cache
 * to its databases, whose notices then drop or rebuild nodes. Trimming by RemoveLruEntries comes
 * last in an operation, since it may delete the nodes just used.
 */
#include "Agent/sync/store/PathCache.h"

#include <unordered_set>

#include "Agent/sync/store/ConsistencyError.h"
#include "Agent/sync/store/Utf8Collation.h"
#include "common/base/Logger.h"

namespace velko::sync {

namespace {

const char kInvalidItem[] = "Invalid sync item";

bool IsRootNode(const CPathCache::STreeNode* node) { return node->m_Parent == nullptr; }

}  // namespace

// The items table's look-up of a child by name (CItemsDb::FindLocalItem, the same statements) for
// the length of one path walk: preparing costs more than running, and a walk of n components now
// prepares once instead of n times. Nothing outlives the walk, so the connection can close.
class CPathCache::CChildLookup {
public:
    explicit CChildLookup(CItemsDb& items) : m_Connection(items.Connection()) {}

    // Tries the local name first, then the server name of rows that have no local one. The plain
    // comparison runs under the column's collation and can use an index built with it; the binary
    // one keeps only rows with the very same bytes.
    CSyncItemPtr Find(long long parentId, const std::string& name) {
        if (CSyncItemPtr item = Run(m_ByName, "select * from sync_items where parent_id=?1 and name=?2 and name=?2 "
                                              "collate binary", parentId, name))
            return item;
        // A row with a local name is not found by its server name: on disk it goes by the local
        // one.
        return Run(m_ByServerName, "select * from sync_items where parent_id=?1 and server_name=?2 and name is null",
                   parentId, name);
    }

private:
    CSyncItemPtr Run(std::unique_ptr<sqlite3x::sqlite3_command>& command, const char* sql, long long parentId,
                     const std::string& name) {
        // Prepared at first use and only rebound afterwards. The second statement is never
        // prepared in a walk where each name is found by the first.
        if (!command) command = std::make_unique<sqlite3x::sqlite3_command>(m_Connection, sql, sqlite3x::kept_statement);
        command->bind(1, parentId);
        command->bind(2, name);
        sqlite3x::sqlite3_reader reader = command->executereader();
        if (!reader.read()) return CSyncItemPtr();
        return CSyncItemPtr(new CSyncItem(reader));
    }

    sqlite3x::sqlite3_connection& m_Connection;
    std::unique_ptr<sqlite3x::sqlite3_command> m_ByName;
    std::unique_ptr<sqlite3x::sqlite3_command> m_ByServerName;
};

// --- CPathIterator ---

CPathIterator::CPathIterator(const std::string& path)
    : m_Path(path), m_End(path.empty() || path[0] == '/' ? 0 : std::string::npos) {}

// Moves by positions without copying. For "/a/b" the first component is 1 to 2, the second 3 to 4,
// and the next start, 5, lies past the size 4 and ends the walk. A trailing slash adds no
// component, but a doubled one inside the path yields an empty component.
bool CPathIterator::MoveNext() {
    if (m_Done) return false;
    size_t start = m_End + 1;  // all bits set + 1: a relative path's first component starts at 0
    if (start >= m_Path.size()) {
        m_Done = true;
        return false;
    }
    size_t searchFrom = start;
    // A network path keeps its two slashes in the first component: "//host/share" gives "//host"
    // and then "share". The search starts at 2 so that it does not stop at the second slash.
    if (m_First && m_Path.size() >= 3 && m_Path[0] == '/' && m_Path[1] == '/') {
        start = 0;
        searchFrom = 2;
    }
    m_First = false;
    const size_t end = m_Path.find('/', searchFrom);
    m_Start = start;
    m_End = end == std::string::npos ? m_Path.size() : end;
    return true;
}

// Names are joined to a parent path with a slash. A name with a slash in it, or "..", would then
// lead somewhere else than to a child of that folder, and a NUL would cut the path short in C
// calls.
bool IsSafePathComponent(std::string_view name) {
    if (name.empty() || name == "." || name == "..") return false;
    return name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

// --- STreeNode ---

CPathCache::STreeNode::STreeNode(std::string name, STreeNode* parent) : m_Name(std::move(name)), m_Parent(parent) {}

namespace {

// A network path's first component already carries its slashes.
bool HasSeparator(const CPathCache::STreeNode* node) {
    // Reads the parent, so it must not be called for the tree's root.
    return !(IsRootNode(node->m_Parent) && !node->m_Name.empty() && node->m_Name[0] == '/');
}

}  // namespace

// Goes up to the root twice: once to add up the length, once to fill the string from its end, so
// nothing is moved or allocated again. For "//host" with the child "a" the length is 6 + 2, as the
// first component adds no slash of its own. The tree's root gives an empty path.
void CPathCache::STreeNode::GetPath(std::string& path) const {
    size_t length = 0;
    for (const STreeNode* n = this; n->m_Parent; n = n->m_Parent)
        length += n->m_Name.size() + (HasSeparator(n) ? 1 : 0);
    path.resize(length);
    size_t end = length;
    for (const STreeNode* n = this; n->m_Parent; n = n->m_Parent) {
        end -= n->m_Name.size();
        n->m_Name.copy(path.data() + end, n->m_Name.size());
        if (HasSeparator(n)) path[--end] = '/';
    }
}

std::string CPathCache::STreeNode::Path() const {
    std::string path;
    GetPath(path);
    return path;
}

size_t CPathCache::STreeNode::OwnBytes() const {
    using Entry = decltype(m_Children)::value_type;
    // A tree node of the parent's map: its colour and three links, then the entry.
    size_t bytes = sizeof(STreeNode) + 4 * sizeof(void*) + sizeof(Entry);
    // A short name lives inside the string object itself.
    const char* inside = reinterpret_cast<const char*>(&m_Name);
    // std::less orders pointers into different objects reliably; the built-in < does not promise
    // that.
    const std::less<const char*> before;
    // Characters outside the string object mean a separate buffer, which takes the capacity and
    // one byte for the terminator.
    if (before(m_Name.data(), inside) || !before(m_Name.data(), inside + sizeof(m_Name)))
        bytes += m_Name.capacity() + 1;
    return bytes;
}

CPathCache::STreeNode::~STreeNode() {
    // A child's key points into the child's own name: take the children out of the map before
    // any of them goes.
    std::vector<std::unique_ptr<STreeNode>> pending;
    for (auto& [name, child] : m_Children) pending.push_back(std::move(child));
    m_Children.clear();
    // Every node taken from the list loses its children before it is destroyed, so no destructor
    // calls another one down the tree and a very deep tree cannot use up the stack.
    while (!pending.empty()) {
        std::unique_ptr<STreeNode> node = std::move(pending.back());
        pending.pop_back();
        for (auto& [name, child] : node->m_Children) pending.push_back(std::move(child));
        node->m_Children.clear();
    }
}

// Returns the child of exactly this name, making it when there is none. An existing child keeps
// its flags and its item, so exactName counts only for a new one; callers that care must look
// first, as CreateNode does.
CPathCache::STreeNode* CPathCache::STreeNode::CreateChild(const std::string& name, bool exactName, unsigned stamp) {
    STreeNode* node;
    auto it = m_Children.find(name);
    if (it != m_Children.end()) {
        node = it->second.get();
        VLOG(3, "FOUND other node: parent_id=" << m_ItemId << " path=" << node->Path());
    } else {
        auto child = std::make_unique<STreeNode>(name, this);
        // The root id passes down, so every node created below a root's node tells which root it
        // belongs to.
        child->m_RootId = m_RootId;
        if (!exactName) {
            child->m_Flags |= SERVER_NAME;
            // Without this mark on the parent, FindChild would search the map by exact bytes and
            // miss the child in another letter case.
            m_Flags |= HAS_SERVER_NAME_CHILDREN;
        }
        node = child.get();
        // The key is a view into the node's own name, so a node must not be renamed while it is in
        // the map; a new name means a new node.
        m_Children.emplace(std::string_view(node->m_Name), std::move(child));
    }
    // The ancestors get the stamp too, since a path in use needs them as much as the folder
    // itself.
    for (STreeNode* n = node; n; n = n->m_Parent) n->m_Stamp = stamp;
    return node;
}

// Exact names are found by a map search. Once a child is known by its server name, the children
// are scanned in name order instead and such a child matches in any letter case. The first match
// wins, so a server name "Docs" comes before an exact "docs" when "docs" is asked for.
CPathCache::STreeNode* CPathCache::STreeNode::FindChild(std::string_view name) {
    if (!(m_Flags & HAS_SERVER_NAME_CHILDREN)) {
        auto it = m_Children.find(name);
        return it == m_Children.end() ? nullptr : it->second.get();
    }
    bool sawServerName = false;
    for (auto& [childName, child] : m_Children) {
        if (child->IsServerName()) {
            sawServerName = true;
            if (Utf8CaseInsensitiveCollate(nullptr, static_cast<int>(childName.size()), childName.data(),
                                           static_cast<int>(name.size()), name.data()) == 0)
                return child.get();
        } else if (childName == name) {
            return child.get();
        }
    }
    // The mark is only a hint. A full scan that met no server name clears it, and later searches
    // use the map again.
    if (!sawServerName) m_Flags &= ~HAS_SERVER_NAME_CHILDREN;
    return nullptr;
}

// Visits parents before their children and children in name order, so the node returned has no
// ancestor with the same root id. That matters because the id is inherited: Invalidate needs the
// top of the subtree, not a folder inside it.
CPathCache::STreeNode* CPathCache::STreeNode::FindRoot(long long rootId) {
    std::vector<STreeNode*> stack{this};
    while (!stack.empty()) {
        STreeNode* node = stack.back();
        stack.pop_back();
        if (node->m_RootId == rootId) return node;
        for (auto it = node->m_Children.rbegin(); it != node->m_Children.rend(); ++it) stack.push_back(it->second.get());
    }
    return nullptr;
}

// --- lifecycle ---

CPathCache::CPathCache() : m_Root(std::string(), nullptr) {}

// Leaving the client lists comes first, so that no notice reaches a half-destroyed cache. Both
// databases must therefore still exist here, unless Halt was called before they went.
CPathCache::~CPathCache() {
    Halt();
    m_Index.clear();
}

// A second call is ignored until Halt, even with other databases or another limit. The final
// Invalidate loads the projects into the tree.
void CPathCache::Initialize(CItemsDb& items, CProjectsDb& projects, unsigned limit) {
    if (IsBound()) return;
    m_Items = &items;
    m_Projects = &projects;
    m_Limit = limit;
    items.AddClient(this);
    projects.AddClient(this);
    Invalidate();
}

// Only the binding ends here and the nodes stay; a later Initialize discards them through
// Invalidate. Calling it twice does no harm.
void CPathCache::Halt() {
    if (!IsBound()) return;
    m_Items->RemoveClient(this);
    m_Projects->RemoveClient(this);
    m_Items = nullptr;
    m_Projects = nullptr;
}

// The index holds bare pointers into the tree, so it is emptied before the nodes go. The clock can
// restart at 0 because no node with an older stamp remains to be compared with it.
void CPathCache::Invalidate() {
    m_Index.clear();
    m_Root.m_Children.clear();
    m_Root.m_Flags = 0;
    m_Clock = 0;
    LoadProjects();
}

void CPathCache::LoadProjects() {
    if (!IsBound()) return;
    // Roots and projects are collected first and added afterwards, because adding runs queries on
    // the same databases and must not do so inside a traversal.
    std::vector<CSyncRootPtr> masters;
    m_Projects->TraverseRoots([&](CSyncRoot* root) {
        if (root->root_type() == MASTER_PROJECT_FOLDER) masters.emplace_back(root);
    });
    for (const CSyncRootPtr& root : masters) AddMasterRoot(root.Get());
    std::vector<CSyncProjectPtr> projects;
    m_Projects->Traverse([&](const SProjectNode& node) { projects.push_back(node.m_Project); });
    for (const CSyncProjectPtr& project : projects) AddProject(project.Get());
}

void CPathCache::AddMasterRoot(CSyncRoot* root) {
    // An empty path or "/" has no component, and CreateTree then returns m_Root itself.
    STreeNode* node = CreateTree(root->path());
    // A root without a path component would claim the whole tree.
    if (node != &m_Root) node->m_RootId = root->id();
}

// Drops the folder's node with everything below it; an id that is not cached needs nothing. The
// nodes come back when a path is next asked for.
void CPathCache::Invalidate(long long folderId) {
    auto it = m_Index.find(folderId);
    if (it != m_Index.end()) DeleteNode(it->second);
}

void CPathCache::Invalidate(CSyncRoot* root) {
    // Nodes outside every root have root id 0, the tree's own root first of all, so looking for 0
    // would empty the whole cache.
    if (!root || root->id() == 0) return;
    if (STreeNode* node = m_Root.FindRoot(root->id())) DeleteNode(node);
}

// --- tree building blocks ---

size_t CPathCache::TreeBytes() const {
    // m_Root is a member of the cache and is left out, as is the memory of m_Index.
    size_t bytes = 0;
    std::vector<const STreeNode*> stack{&m_Root};
    while (!stack.empty()) {
        const STreeNode* node = stack.back();
        stack.pop_back();
        if (node != &m_Root) bytes += node->OwnBytes();
        for (const auto& [name, child] : node->m_Children) stack.push_back(child.get());
    }
    return bytes;
}

// Does not touch the stamp, unlike Hit, so a mere question does not keep the node from eviction.
CPathCache::STreeNode* CPathCache::IndexedNode(long long itemId) const {
    auto it = m_Index.find(itemId);
    return it == m_Index.end() ? nullptr : it->second;
}

// Counts as a use: the node takes the next clock value. Its ancestors keep their older stamps, in
// contrast to CreateChild.
CPathCache::STreeNode* CPathCache::Hit(long long itemId) {
    STreeNode* node = IndexedNode(itemId);
    if (node) node->m_Stamp = ++m_Clock;
    return node;
}

// Makes node the one place of this item in the tree, so that an id never leads to two nodes and a
// node never stands for two ids. Any older place of the item is removed with its subtree.
void CPathCache::BindNode(STreeNode* node, long long itemId) {
    // Ids start at 1 and 0 marks the nodes that are no item: a damaged row of id 0 would stay in
    // the index after its node is gone.
    if (itemId <= 0) throw CConsistencyError(kInvalidItem, itemId, std::string());
    if (node->m_ItemId != 0 && node->m_ItemId != itemId) {
        // The node stood for another item: nothing cached below it belongs to this one.
        auto own = m_Index.find(node->m_ItemId);
        if (own != m_Index.end() && own->second == node) m_Index.erase(own);
        while (!node->m_Children.empty()) DeleteNode(node->m_Children.begin()->second.get());
    }
    auto it = m_Index.find(itemId);
    if (it != m_Index.end() && it->second != node) {
        STreeNode* other = it->second;
        // The folder already stands above itself: its parent links go round.
        for (STreeNode* n = node->m_Parent; n; n = n->m_Parent) {
            if (n == other) throw CConsistencyError(kParentCycle, itemId, std::string());
        }
        // Destroys other and all below it. Were other an ancestor, node would go with it, so the
        // climb above has to come first.
        DeleteNode(other);
    }
    node->m_ItemId = itemId;
    m_Index[itemId] = node;
}

// Takes the ids of the whole subtree out of the index first and destroys the nodes after that; the
// other order would leave dangling pointers in m_Index. The pointer passed in is invalid
// afterwards, except for the tree's root.
void CPathCache::DeleteNode(STreeNode* node) {
    std::vector<STreeNode*> stack{node};
    while (!stack.empty()) {
        STreeNode* n = stack.back();
        stack.pop_back();
        if (n->m_ItemId) {
            auto it = m_Index.find(n->m_ItemId);
            // The index may already lead to another node for this item; that entry must stay.
            if (it != m_Index.end() && it->second == n) m_Index.erase(it);
        }
        for (auto& [name, child] : n->m_Children) stack.push_back(child.get());
    }
    // The root is a member, not owned by a parent's map, so it can only be emptied.
    if (IsRootNode(node)) {
        node->m_Children.clear();
        node->m_Flags = 0;
        return;
    }
    auto& siblings = node->m_Parent->m_Children;
    auto it = siblings.find(node->m_Name);
    if (it != siblings.end() && it->second.get() == node) siblings.erase(it);
}

// Returns the child when it is still the same item under the same bytes. A child that matches the
// name but is another item, or is spelled in another letter case, is deleted with its subtree;
// null then tells CreateNode to build a new one. A new spelling needs a new node because the name
// is the map key.
CPathCache::STreeNode* CPathCache::UpdateNode(STreeNode* parent, CSyncItem* item) {
    const std::string& name = item->LocalName();
    STreeNode* child = parent->FindChild(name);
    if (!child) return nullptr;
    if (child->m_ItemId == item->id() && child->m_Name == name) {
        // The local name may have been set or cleared without changing the text, so the kind of
        // name is brought up to date even for a kept node.
        if (item->has_name()) {
            child->m_Flags &= ~STreeNode::SERVER_NAME;
        } else {
            child->m_Flags |= STreeNode::SERVER_NAME;
            parent->m_Flags |= STreeNode::HAS_SERVER_NAME_CHILDREN;
        }
        BindNode(child, item->id());
        return child;
    }
    DeleteNode(child);
    return nullptr;
}

// Adds a folder below parent, which must be the node of the folder's parent. Null means that the
// item is no folder or that its name cannot be a path component. No eviction happens here, because
// callers go on using parent and the result.
CPathCache::STreeNode* CPathCache::CreateNode(STreeNode* parent, CSyncItem* item) {
    if (!item->IsFolder()) return nullptr;
    if (item->id() <= 0) throw CConsistencyError(kInvalidItem, item->id(), std::string());
    const std::string& name = item->LocalName();
    if (!IsSafePathComponent(name)) return nullptr;
    if (STreeNode* kept = UpdateNode(parent, item)) return kept;
    // A case-insensitive match may have hidden a child of exactly this name: keep it when it is this
    // item's, and never let another item's node be taken over with its subtree.
    auto same = parent->m_Children.find(name);
    // Example: a server-name child "Docs" and an exact child "docs" exist and the item is called
    // "docs". The scan finds "Docs" first and UpdateNode removes it, but "docs" is still in the
    // map, and CreateChild would hand it out whatever item it holds.
    if (same != parent->m_Children.end()) {
        STreeNode* exact = same->second.get();
        if (exact->m_ItemId == item->id() && exact->IsServerName() == !item->has_name()) {
            BindNode(exact, item->id());
            return exact;
        }
        DeleteNode(exact);
    }
    STreeNode* child = parent->CreateChild(name, item->has_name(), ++m_Clock);
    BindNode(child, item->id());
    return child;
}

// Creates whatever is missing of a path. With "/a" known, "/a/b/c" adds b and c: FindNearestNode
// leaves the iterator on the first component without a node, so the loop takes Current before it
// moves. The new nodes stand for no item until BindNode is called.
CPathCache::STreeNode* CPathCache::CreateTree(const std::string& path) {
    CPathIterator it(path);
    STreeNode* node = FindNearestNode(it);
    if (it.Done()) return node;
    do {
        node = node->CreateChild(it.Current(), true, ++m_Clock);
    } while (it.MoveNext());
    return node;
}

// Places a folder without a parent item below its root's path, creating the nodes in between. The
// path comes from the item at hand, so a name not yet written to the database counts already.
CPathCache::STreeNode* CPathCache::AddProject(CSyncItem* projectFolder) {
    if (!IsBound()) return nullptr;
    CSyncRootPtr root = m_Projects->RootForFolderId(projectFolder->id());
    if (!root) return nullptr;
    const std::string& name = projectFolder->LocalName();
    if (!IsSafePathComponent(name)) return nullptr;
    STreeNode* node = CreateTree(root->path() + "/" + name);
    node->m_RootId = root->id();
    BindNode(node, projectFolder->id());
    return node;
}

CPathCache::STreeNode* CPathCache::AddProject(CSyncProject* project) {
    // Empty when the root or the folder row is missing or the folder's name cannot be a component;
    // the project then gets no node.
    const std::string path = Path(project);
    if (path.empty()) return nullptr;
    STreeNode* node = CreateTree(path);
    node->m_RootId = project->root_id();
    BindNode(node, project->folder_id());
    return node;
}

// Brings the index back towards m_Limit by dropping folders whose last use lies at least half a
// limit back. With a limit of 1000 and the clock at 5000, stamps up to 4500 may go. Pointers to
// nodes held across this call may be invalid afterwards, and the index can stay above the limit
// when too few nodes are old enough.
void CPathCache::RemoveLruEntries() {
    if (m_Index.size() <= m_Limit) return;
    const unsigned threshold = m_Clock - m_Limit / 2;
    // Depth-first in name order over a copy of each child list: evicted nodes leave the tree
    // while their siblings are still to be visited.
    auto snapshot = [](STreeNode* node) {
        std::vector<STreeNode*> children;
        children.reserve(node->m_Children.size());
        for (auto& [name, child] : node->m_Children) children.push_back(child.get());
        return children;
    };
    std::vector<std::pair<std::vector<STreeNode*>, size_t>> stack;
    stack.emplace_back(snapshot(&m_Root), 0);
    while (!stack.empty()) {
        auto& [children, next] = stack.back();
        if (next == children.size()) {
            stack.pop_back();
            continue;
        }
        // The references into stack are not used after this line, since the emplace_back at the
        // end of the loop may move its elements.
        STreeNode* child = children[next++];
        // Project folders, roots and everything above them stay: their parents are no items.
        if (child->m_Stamp <= threshold && child->m_ItemId && child->m_RootId && child->m_Parent->m_ItemId) {
            // Takes the whole subtree, even nodes below that were used later. No sibling is
            // touched, so the pointers in the copied lists stay valid.
            DeleteNode(child);
            if (m_Index.size() <= m_Limit) return;
            continue;
        }
        stack.emplace_back(snapshot(child), 0);
    }
}

// --- paths ---

void CPathCache::PathForFolder(long long folderId, std::string& path) {
    if (STreeNode* node = Hit(folderId)) {
        node->GetPath(path);
        return;
    }
    // When nothing is found, path keeps what the caller put in it; the callers here pass an empty
    // string and read that as "no path".
    STreeNode* node = LoadPathForFolder(folderId);
    if (!node) return;
    // The text is copied out before the eviction, which might delete this very node.
    node->GetPath(path);
    RemoveLruEntries();
}

CPathCache::STreeNode* CPathCache::LoadPathForFolder(long long folderId, bool missingIsNull) {
    if (STreeNode* node = Hit(folderId)) return node;
    // Up the parent links to the first folder the tree knows, then down again creating nodes;
    // a loop, not recursion, and every id only once.
    std::unordered_set<long long> seen;
    std::vector<CSyncItemPtr> chain;
    STreeNode* base = nullptr;
    long long id = folderId;
    for (;;) {
        if (!seen.insert(id).second) throw CConsistencyError(kParentCycle, id, std::string());
        // With missingIsNull a parent that has no row ends in a null result; otherwise StrictLoad
        // deals with the missing row.
        CSyncItemPtr item = missingIsNull ? m_Items->Load(id) : m_Items->StrictLoad(id);
        if (!item) return nullptr;
        // A folder without a parent is a project folder, the upper end of every chain; its place
        // comes from its root, not from another item.
        if (item->IsFolder() && item->parent_id() == 0) {
            base = AddProject(item.Get());
            if (!base) return nullptr;
            break;
        }
        chain.push_back(item);
        if ((base = Hit(item->parent_id()))) break;
        id = item->parent_id();
    }
    // The chain was filled from the bottom up and is used from its end. For folder 7 in 5 in the
    // cached project 2 it holds 7, 5: node 5 is created below 2, then 7 below 5.
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
        CSyncItem* item = it->Get();
        STreeNode* node = CreateNode(base, item);
        if (!node) {
            // CreateNode gives null for two reasons. A file standing where a folder must be is
            // damaged data and throws; an unusable name only means that there is no path.
            if (!item->IsFolder()) throw CConsistencyError(kInvalidItem, item->id(), std::string());
            return nullptr;  // a name that cannot be a path component
        }
        base = node;
    }
    return base;
}

std::string CPathCache::Path(CSyncItem* item) {
    std::string path;
    if (!item) return path;
    if (item->IsFolder()) {
        PathForFolder(item->id(), path);
        return path;
    }
    // Files have no node. Their path is the parent folder's path and their name, checked before
    // anything is loaded.
    if (!IsSafePathComponent(item->LocalName())) return path;
    PathForFolder(item->parent_id(), path);
    // Without this the file would seem to lie directly under "/".
    if (path.empty()) return path;
    return path + "/" + item->LocalName();
}

std::string CPathCache::ParentPath(CSyncItem* item) {
    if (!IsSafePathComponent(item->LocalName())) return std::string();
    // The parent of a project folder is a root and no item, so its path is read from the root row.
    if (item->IsFolder() && item->parent_id() == 0) {
        CSyncRootPtr root = m_Projects->RootForFolderId(item->id());
        return root ? root->path() : std::string();
    }
    std::string path;
    PathForFolder(item->parent_id(), path);
    return path;
}

std::string CPathCache::ProjectPath(CSyncItem* item) {
    const bool folder = item->IsFolder();
    if (!folder && !IsSafePathComponent(item->LocalName())) return std::string();
    const long long folderId = folder ? item->id() : item->parent_id();
    // Asks first whether the folder exists, so that an id without a row answers with an empty
    // string instead of going to StrictLoad.
    if (!IndexedNode(folderId) && !m_Items->Load(folderId)) return std::string();
    STreeNode* node = LoadPathForFolder(folderId);
    if (!node) return std::string();
    // Climbs as long as the parent still belongs to a root. Under the master root "/r" the top is
    // "/r", so "/r/P/a" gives "/P/a". An external project's parent has no root id, the top is the
    // project folder itself, and "/x/P/a" gives "/a".
    STreeNode* top = node;
    while (top->m_Parent && top->m_Parent->m_RootId != 0) top = top->m_Parent;
    std::string result = node->Path().substr(top->Path().size());
    if (!folder) result += "/" + item->LocalName();
    RemoveLruEntries();
    return result;
}

std::string CPathCache::Path(CSyncProject* project) {
    // Built from the rows and not from the tree, because AddProject uses this path to create the
    // project's node in the first place.
    if (!project || !IsBound()) return std::string();
    CSyncRootPtr root = m_Projects->LoadRoot(project->root_id());
    CSyncItemPtr folder = m_Items->Load(project->folder_id());
    if (!root || !folder || !IsSafePathComponent(folder->LocalName())) return std::string();
    return root->path() + "/" + folder->LocalName();
}

std::string CPathCache::Path(const SProjectNode* node) {
    if (!node || !node->m_Root || !node->m_Project || !IsBound()) return std::string();
    CSyncItemPtr folder = m_Items->Load(node->m_Project->folder_id());
    if (!folder || !IsSafePathComponent(folder->LocalName())) return std::string();
    return node->m_Root->path() + "/" + folder->LocalName();
}

std::string CPathCache::Path(CSyncRoot* root) {
    if (!root) return std::string();
    // A master root is a folder of its own. Any other root stands for the folder of its project,
    // so the path comes from the first project found for it.
    if (root->root_type() == MASTER_PROJECT_FOLDER) return root->path();
    const SProjectNode* found = nullptr;
    m_Projects->Traverse([&](const SProjectNode& node) {
        // The address is used after the traversal has ended, so this relies on Traverse handing
        // out nodes that m_Projects keeps.
        if (!found && node.m_Root && node.m_Root->id() == root->id()) found = &node;
    });
    return found ? Path(found) : std::string();
}

std::string CPathCache::PathIdToPath(long long id) {
    CSyncItemPtr item = m_Items->Load(id);
    return item ? Path(item.Get()) : std::string();
}

// --- look-ups ---

CPathCache::STreeNode* CPathCache::FindNode(STreeNode* node, std::string_view name) {
    STreeNode* child = node->FindChild(name);
    // The database is asked only when a server name matched below an item. If "Docs" is cached
    // that way and another folder is named exactly "docs", a search for "docs" gets a node for the
    // latter.
    if (!child || !child->IsServerName() || !node->m_ItemId || !IsBound()) return child;
    // A server name matches in any letter case; a folder that has exactly this name comes first.
    CSyncItemPtr folder = m_Items->FindLocalItem(ITEM_TYPE_FOLDER, node->m_ItemId, std::string(name));
    if (folder && folder->id() != child->m_ItemId) return CreateNode(node, folder.Get());
    return child;
}

CSyncItemPtr CPathCache::FindFolder(CChildLookup& lookup, long long parentId, const std::string& name) {
    // The look-up by name alone seeks the (parent, name) index; the one restricted to folders
    // reads every row of the parent. They differ only when a file holds the name.
    CSyncItemPtr item = lookup.Find(parentId, name);
    if (item && item->IsFolder()) return item;
    return item ? m_Items->FindLocalItem(ITEM_TYPE_FOLDER, parentId, name) : CSyncItemPtr();
}

// Moves the iterator along with the tree. On return it is either done, and the node stands for the
// whole path, or it rests on the first component that has no node; callers continue from Current
// without another MoveNext.
CPathCache::STreeNode* CPathCache::FindNearestNode(CPathIterator& it) {
    STreeNode* node = &m_Root;
    while (it.MoveNext()) {
        STreeNode* child = FindNode(node, it.CurrentView());
        if (!child) return node;
        node = child;
    }
    return node;
}

CSyncItemPtr CPathCache::FindItem(const std::string& path) {
    CPathIterator it(path);
    STreeNode* folder = FindNearestNode(it);
    if (!folder->m_ItemId) return CSyncItemPtr();  // outside every project
    // The tree holds folders only, so a path it covers completely is a folder and just its row is
    // read.
    if (it.Done()) return m_Items->Load(folder->m_ItemId);
    CSyncItemPtr result;
    long long parentId = folder->m_ItemId;
    CChildLookup lookup(*m_Items);
    for (;;) {
        const std::string name = it.Current();
        if (!IsSafePathComponent(name)) break;
        const bool last = it.IsLast();
        // Components before the last must be folders, so a file of the same name may not end the
        // walk there; the last one may be of any type.
        CSyncItemPtr item = last ? lookup.Find(parentId, name) : FindFolder(lookup, parentId, name);
        if (!item) break;
        if (item->IsFolder()) {
            // Each folder passed is cached, so the next path through it needs fewer queries.
            folder = CreateNode(folder, item.Get());
            if (!folder) break;
        } else if (!IsSafePathComponent(item->LocalName())) {
            break;
        }
        if (last) {
            result = item;
            break;
        }
        parentId = item->id();
        it.MoveNext();
    }
    // Waits until the loop is over, as folder must stay valid for the next CreateNode.
    RemoveLruEntries();
    return result;
}

// Follows the path as far as items exist and returns the deepest one; complete tells whether that
// is the end of the path. For "/r/P/a/x" with no x in a, the result is a and complete is false. A
// path outside every project gives null.
CSyncItemPtr CPathCache::FindExistingItem(ESyncItemType type, CPathIterator& it, bool& complete) {
    complete = false;
    STreeNode* folder = FindNearestNode(it);
    if (!folder->m_ItemId) return CSyncItemPtr();
    if (it.Done()) {
        // A path covered by the tree is a folder, so a request for another type finds nothing
        // here.
        if (type != ITEM_TYPE_FOLDER) return CSyncItemPtr();
        complete = true;
        return m_Items->Load(folder->m_ItemId);
    }
    CSyncItemPtr deepest;
    long long parentId = folder->m_ItemId;
    CChildLookup lookup(*m_Items);
    for (;;) {
        const std::string name = it.Current();
        if (!IsSafePathComponent(name)) break;
        const bool last = it.IsLast();
        // Only the last component is searched by the wanted type; a file and a folder may share a
        // name, and the type decides between them.
        CSyncItemPtr item = last ? m_Items->FindLocalItem(type, parentId, name) : FindFolder(lookup, parentId, name);
        if (!item) break;
        if (item->IsFolder()) {
            folder = CreateNode(folder, item.Get());
            if (!folder) break;
        } else if (!IsSafePathComponent(item->LocalName())) {
            break;
        }
        deepest = item;
        if (last) {
            complete = true;
            break;
        }
        parentId = item->id();
        it.MoveNext();
    }
    // Nothing was found below the cached part, so the deepest item is the folder at which the tree
    // ended; parentId has not moved from it.
    if (!deepest) deepest = m_Items->Load(parentId);
    RemoveLruEntries();
    return deepest;
}

CSyncItemPtr CPathCache::FindItem(ESyncItemType type, const std::string& path) {
    CPathIterator it(path);
    bool complete = false;
    CSyncItemPtr item = FindExistingItem(type, it, complete);
    // A partial match is an ancestor and not the item asked for, so it is discarded.
    if (!complete || !item || item->item_type() != type) return CSyncItemPtr();
    return item;
}

// Tries the more lasting marks first. An empty path leaves only the watcher id. With a node id,
// the item is sought by that id in the parent folder, which also finds one whose stored name
// differs from the last component. The path itself comes last.
CSyncItemPtr CPathCache::FindItem(const std::string& path, long long watcherId, long long nodeId) {
    CSyncItemPtr item;
    if (path.empty()) {
        if (watcherId) item = m_Items->FindItemWithWatcherId(watcherId);
        return item && IsSafePathComponent(item->LocalName()) ? item : CSyncItemPtr();
    }
    if (nodeId) {
        CSyncItemPtr parent = FindItem(ITEM_TYPE_FOLDER, RemoveLastPathComponent(path));
        if (parent) item = m_Items->FindItemWithNodeId(parent->id(), nodeId);
        if (item && IsSafePathComponent(item->LocalName())) return item;
    }
    return FindItem(path);
}

// Resolves every component but the last and returns the node of the containing folder. For r, P,
// a, f with r and P cached, the tree gives m_Matched 2 and the query for a makes it 3;
// FindItemParsed then looks for f. On null, info still tells how far the path led and under which
// root.
CPathCache::STreeNode* CPathCache::ResolveFolder(SFindInfo& info, const CParsedPath& path) {
    const size_t count = path.ComponentCount();
    if (count == 0) return nullptr;
    STreeNode* node = &m_Root;
    size_t i = 0;
    while (i + 1 < count) {
        STreeNode* child = FindNode(node, path.GetComponent(i));
        if (!child) break;
        node = child;
        ++i;
    }
    info.m_Matched = static_cast<uint32_t>(i);
    if (node->m_RootId) info.m_Root = m_Projects->LoadRoot(node->m_RootId);
    if (!node->m_ItemId) {
        if (node->m_RootId) {
            // A master root's own folder.
            if (i + 1 != count) return nullptr;
            // Resolved, but with m_Parent left null, since this folder is no item. FindItemParsed
            // then searches the tree alone, where the project folders are always kept.
            info.m_Resolved = true;
            return node;
        }
        if (i + 1 == count) {
            // Above every root: the last component may be a root's folder or an external project.
            STreeNode* last = node->FindChild(path.GetComponent(count - 1));
            if (last && last->m_RootId) {
                info.m_Root = m_Projects->LoadRoot(last->m_RootId);
                // The last component was matched too, although the result is null: info alone
                // carries the answer in this case.
                ++info.m_Matched;
                if (last->m_ItemId) info.m_Item = m_Items->Load(last->m_ItemId);
            }
        }
        return nullptr;
    }
    info.m_Parent = m_Items->Load(node->m_ItemId);
    if (!info.m_Parent) return nullptr;
    CChildLookup lookup(*m_Items);
    for (; i + 1 < count; ++i) {
        const std::string name = path.GetComponent(i);
        if (!IsSafePathComponent(name)) return nullptr;
        CSyncItemPtr folder = FindFolder(lookup, info.m_Parent->id(), name);
        if (!folder) return nullptr;
        STreeNode* next = CreateNode(node, folder.Get());
        if (!next) return nullptr;
        node = next;
        info.m_Parent = folder;
        ++info.m_Matched;
    }
    info.m_Resolved = true;
    return node;
}

// Looks for the last component in three places: the tree, the node id within the parent folder,
// and the name in the database. A null type accepts any item, and then a cached folder is
// preferred to a file of that name.
CPathCache::SFindInfo CPathCache::FindItemParsed(const ESyncItemType* type, const CParsedPath& path,
                                                 long long nodeId) {
    SFindInfo info;
    STreeNode* folder = ResolveFolder(info, path);
    if (folder) {
        const std::string last = path.GetComponent(path.ComponentCount() - 1);
        CSyncItemPtr item;
        bool cached = false;
        if (!type || *type == ITEM_TYPE_FOLDER) {
            STreeNode* child = FindNode(folder, last);
            if (child && child->m_ItemId) {
                item = m_Items->Load(child->m_ItemId);
                // When the node's row is gone, cached stays false and item null, so the database
                // is still searched.
                cached = item != nullptr;
            }
        }
        if (!item && info.m_Parent) {
            if (nodeId) {
                CSyncItemPtr byNode = m_Items->FindItemWithNodeId(info.m_Parent->id(), nodeId);
                // The id may belong to an item of another type; that one is passed over and the
                // name decides.
                if (byNode && (!type || byNode->item_type() == *type)) item = byNode;
            }
            if (!item && IsSafePathComponent(last)) {
                item = type ? m_Items->FindLocalItem(*type, info.m_Parent->id(), last)
                            : m_Items->FindLocalItem(info.m_Parent->id(), last);
            }
        }
        if (item && !IsSafePathComponent(item->LocalName())) item.Reset();
        if (item) {
            info.m_Item = item;
            ++info.m_Matched;
            // A folder that came from a query gets its node now, which also replaces an outdated
            // node of the same name.
            if (!cached && item->IsFolder()) CreateNode(folder, item.Get());
        }
    }
    RemoveLruEntries();
    return info;
}

CPathCache::SFindInfo CPathCache::FindItem(const CParsedPath& path, long long nodeId) {
    return FindItemParsed(nullptr, path, nodeId);
}

CPathCache::SFindInfo CPathCache::FindItem(ESyncItemType type, const CParsedPath& path, long long nodeId) {
    return FindItemParsed(&type, path, nodeId);
}

CPathCache::STreeNode* CPathCache::FindExactNode(const std::string& path) {
    CPathIterator it(path);
    STreeNode* node = &m_Root;
    while (it.MoveNext()) {
        node = node->FindChild(it.CurrentView());
        if (!node) return nullptr;
    }
    // FindChild accepts server names in any letter case. Comparing the rebuilt path with the given
    // one refuses such a match, and also a path with a trailing slash, as "/P" is not "/P/".
    return node->Path() == path ? node : nullptr;
}

CPathCache::STreeNode* CPathCache::ProjectFolderNodeForPath(const std::string& path) {
    CPathIterator it(path);
    STreeNode* node = &m_Root;
    while (it.MoveNext()) {
        node = node->FindChild(it.CurrentView());
        if (!node) return nullptr;
        // Nodes above a project stand for no item, so the first one with an item id is the project
        // folder. What follows in the path is not looked at and need not exist. No query is needed
        // because eviction spares project folders.
        if (node->m_ItemId) return node;
    }
    return nullptr;
}

const SProjectNode* CPathCache::ProjectNode(long long folderId) {
    if (!IsBound()) return nullptr;
    const SProjectNode* found = nullptr;
    m_Projects->Traverse([&](const SProjectNode& node) {
        // As in Path for a root, the pointer outlives the traversal and belongs to m_Projects;
        // callers must not keep it past a change of the projects.
        if (!found && node.m_Project && node.m_Project->folder_id() == folderId) found = &node;
    });
    return found;
}

CSyncItemPtr CPathCache::FindRootFolderForPath(const std::string& path) {
    STreeNode* node = ProjectFolderNodeForPath(path);
    return node ? m_Items->Load(node->m_ItemId) : CSyncItemPtr();
}

const SProjectNode* CPathCache::FindProjectForPath(const std::string& path) {
    STreeNode* node = ProjectFolderNodeForPath(path);
    return node ? ProjectNode(node->m_ItemId) : nullptr;
}

CSyncRootPtr CPathCache::FindProjectRootForPath(const std::string& path) {
    CPathIterator it(path);
    STreeNode* node = &m_Root;
    while (it.MoveNext()) {
        node = node->FindChild(it.CurrentView());
        if (!node) return CSyncRootPtr();
        // The first node with a root id is the highest one: the root's folder for a master root,
        // the project folder for an external one.
        if (node->m_RootId) return m_Projects->LoadRoot(node->m_RootId);
    }
    return CSyncRootPtr();
}

CPathCache::STreeNode* CPathCache::ProjectFolderNodeForItem(CSyncItem* item) {
    // An item whose parent row is gone lies in no project: its
    // askers (a peer's content request, a rename, a rebuild) answer "not found" for it rather
    // than fail their whole step. A parent cycle still throws.
    STreeNode* node = LoadPathForFolder(item->IsFolder() ? item->id() : item->parent_id(), true);
    STreeNode* top = nullptr;
    // Climbs while the nodes are items. Above the project folder they are not, so the last one
    // kept in top is the project folder, whether the item lies deep or is that folder itself.
    for (STreeNode* n = node; n && n->m_ItemId; n = n->m_Parent) top = n;
    return top;
}

CSyncItemPtr CPathCache::FindRootFolderForItem(CSyncItem* item) {
    if (!item) return CSyncItemPtr();
    STreeNode* node = ProjectFolderNodeForItem(item);
    if (!node) return CSyncItemPtr();
    // Returns the caller's own object, with any changes not yet stored, rather than a second copy
    // from the database.
    if (node->m_ItemId == item->id()) return CSyncItemPtr(item);
    return m_Items->Load(node->m_ItemId);
}

const SProjectNode* CPathCache::FindProjectForItem(CSyncItem* item) {
    if (!item) return nullptr;
    STreeNode* node = ProjectFolderNodeForItem(item);
    return node ? ProjectNode(node->m_ItemId) : nullptr;
}

std::string CPathCache::ProjectIdForItem(CSyncItem* item) {
    CSyncItemPtr folder = FindRootFolderForItem(item);
    // An empty string covers both an item outside every project and a project folder without a
    // srv_file_id.
    return folder && folder->has_srv_file_id() ? folder->srv_file_id() : std::string();
}

std::string CPathCache::ProjectIdForItem(long long id) {
    CSyncItemPtr item = m_Items->StrictLoad(id);
    return ProjectIdForItem(item.Get());
}

// --- roots ---

CSyncRootPtr CPathCache::CreateProjectRoot(const std::string& path, EFsType fsType, ESyncRootType rootType,
                                           bool isDefault) {
    CPathIterator it(path);
    STreeNode* node = &m_Root;
    STreeNode* found = nullptr;
    // Stops at the highest root on the path, so the iterator tells afterwards whether components
    // remain below it.
    while (it.MoveNext()) {
        node = node->FindChild(it.CurrentView());
        if (!node) break;
        if (node->m_RootId) {
            found = node;
            break;
        }
    }
    if (found) {
        // A node may carry the id of a root that cannot be loaded any more; then a new root is
        // created as if none had been found.
        if (CSyncRootPtr root = m_Projects->LoadRoot(found->m_RootId)) {
            if (root->fs_type() != fsType) throw CConsistencyError("Cannot create sync root - invalid type", 0, path);
            // Another component means that the path lies inside the root found. Only a path equal
            // to the root's own node reuses that root.
            if (it.MoveNext())
                throw CConsistencyError("Cannot create root - path is embedded in another root", 0, path);
            return root;
        }
    }
    // An external root stores the folder above its project and is never the default; a master root
    // stores the path itself. No node is made here: for a master root OnRootFolderCreated adds it.
    CSyncRootPtr root(rootType == EXTERNAL_PROJECT_FOLDER
                          ? new CSyncRoot(fsType, EXTERNAL_PROJECT_FOLDER, RemoveLastPathComponent(path), false)
                          : new CSyncRoot(fsType, MASTER_PROJECT_FOLDER, path, isDefault));
    m_Projects->Create(root.Get());
    return root;
}

CSyncRootPtr CPathCache::CreateProjectRootForProjectPath(const std::string& path, EFsType fsType,
                                                         ESyncRootType rootType, bool isDefault) {
    CPathIterator it(path);
    STreeNode* node = &m_Root;
    STreeNode* found = nullptr;
    while (it.MoveNext()) {
        node = node->FindChild(it.CurrentView());
        if (!node) break;
        if (node->m_RootId) {
            found = node;
            break;
        }
    }
    if (found) {
        if (CSyncRootPtr root = m_Projects->LoadRoot(found->m_RootId)) {
            if (root->fs_type() != fsType) throw CConsistencyError("Cannot create sync root - invalid type", 0, path);
            // Counts the components below the root found. An external root's node is the project
            // folder, so none may follow. Under a master root one may: with "/r", "/r/P" counts 1
            // and is accepted, "/r/P/x" counts 2 and throws.
            size_t below = 0;
            while (it.MoveNext()) ++below;
            if (root->root_type() == EXTERNAL_PROJECT_FOLDER) {
                if (below > 0)
                    throw CConsistencyError("Cannot create external root - path is embedded in another EPF", 0, path);
            } else if (below > 1) {
                throw CConsistencyError("Cannot create MPF root - path is embedded in another MPF", 0, path);
            }
            return root;
        }
    }
    // Here path names the project, so for both root types the new root is the folder above it.
    CSyncRootPtr root(new CSyncRoot(fsType, rootType, RemoveLastPathComponent(path), isDefault));
    m_Projects->Create(root.Get());
    return root;
}

// --- observers ---

void CPathCache::OnItemCreated(CSyncItem* item, ESyncOperation) {
    // Only project folders need a node at once, because path look-ups start from them; other
    // folders are added when a path first leads through them.
    if (item->IsFolder() && item->parent_id() == 0) AddProject(item);
}

void CPathCache::OnItemPreUpdate(CSyncItem* item, ESyncOperation) {
    if (!item->IsFolder()) return;
    // A folder moved to another parent has another path as surely as a renamed one.
    const bool moved = item->IsChanged(CSyncItem::COL_NAME) ||
                       (item->IsChanged(CSyncItem::COL_SERVER_NAME) && !item->has_name()) ||
                       item->IsChanged(CSyncItem::COL_PARENT_ID);
    if (!moved) return;
    // The paths of all folders below change as well, so the whole subtree goes and is loaded again
    // on demand. A project folder is put back at once, under the name the item now carries.
    Invalidate(item->id());
    if (item->parent_id() == 0) AddProject(item);
}

void CPathCache::OnItemPostDeleted(long long id, CSyncItem* item) {
    // Files have no node, so their deletion leaves the cache as it is.
    if (item && item->IsFolder()) Invalidate(id);
}

void CPathCache::OnProjectUpdated(CSyncProject* project) {
    // The project may have moved to another root, and its cached subtree would keep the old path
    // and root id.
    Invalidate(project->folder_id());
    AddProject(project);
}

void CPathCache::OnRootFolderCreated(CSyncRoot* root) {
    if (root->root_type() == MASTER_PROJECT_FOLDER) AddMasterRoot(root);
}

void CPathCache::OnRootFolderUpdated(CSyncRoot* root) {
    // All nodes below the old location go first. The root and its projects are then added from
    // their present rows, and deeper folders return when asked for.
    Invalidate(root);
    if (root->root_type() == MASTER_PROJECT_FOLDER) AddMasterRoot(root);
    std::vector<CSyncProjectPtr> projects;
    m_Projects->Traverse([&](const SProjectNode& node) {
        // Collected first for the same reason as in LoadProjects: adding a project runs queries of
        // its own.
        if (node.m_Root && node.m_Root->id() == root->id()) projects.push_back(node.m_Project);
    });
    for (const CSyncProjectPtr& project : projects) AddProject(project.Get());
}

void CPathCache::OnRootFolderDeleted(CSyncRoot* root) { Invalidate(root); }

}  // namespace velko::sync
