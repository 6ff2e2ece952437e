/*
 * Checks the sync path cache, which turns items into local paths and paths back into items, by
 * comparing its answers with rows written to a test database. Most tests add rows through the
 * table objects, query the cache, then call Invalidate() so that the same answers must be rebuilt
 * from the database. Changes made through the tables reach a bound cache by themselves, whereas
 * raw SQL goes past it and is followed by Invalidate() or a fresh Initialize(). Cached folders
 * form a tree of nodes with an index by item id beside it, and several tests inspect both to see
 * what was kept or evicted. Each cache is bound with Initialize() and released with Halt() before
 * its tables are reset or destroyed.
 */
#include "Agent/sync/store/PathCache.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <random>
#include <set>

#include "Agent/sync/store/ConsistencyError.h"
#include "Agent/sync/store/testing/TablesTestSupport.h"
#include "common/os/Paths.h"

namespace velko::sync {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// The tables are a base class and the cache is a member, so C++ builds the tables first and
// destroys them last. The cache can therefore stay bound to them for its whole life.
class PathCacheTest : public ::testing::Test, public testing::CTablesFixture {
protected:
    // The limit of 50 indexed folders is what the trimming tests count against; changing it here
    // changes their expected numbers.
    void SetUp() override { m_Cache.Initialize(m_Items, m_Projects, 50); }
    void TearDown() override { m_Cache.Halt(); }

    // An item as the service delivers it: a server name and no local name yet.
    CSyncItemPtr AddServer(long long parentId, ESyncItemType type, const std::string& serverName) {
        // The name "x" only serves to build the item. It is nulled before Create(), so the stored
        // row has the server name as its sole source for a path component.
        CSyncItemPtr item = NewItem(parentId, type, "x");
        item->set_name_null();
        item->set_server_name(serverName);
        m_Items.Create(item.Get(), NO_SYNC_OPERATION);
        return item;
    }
    // A missing item becomes -1, so tables of cases can hold "nothing found" as an ordinary id and
    // a miss fails a comparison instead of dereferencing null.
    long long Id(const CSyncItemPtr& item) { return item ? item->id() : -1; }
    std::string Path(const CSyncItemPtr& item) { return m_Cache.Path(item.Get()); }
    // Only consistency errors are turned into text. An exception of another type passes through
    // and fails the test, and the fixed text "no error" tells a normal return from an error with
    // an empty message.
    static std::string Error(const std::function<void()>& fn) {
        try {
            fn();
        } catch (const CConsistencyError& e) {
            return e.Message();
        }
        return "no error";
    }

    CPathCache m_Cache;
};

std::vector<std::string> Components(const std::string& path) {
    std::vector<std::string> out;
    // The iterator starts before the first component, so MoveNext() has to succeed once before
    // Current() may be read.
    CPathIterator it(path);
    while (it.MoveNext()) out.push_back(it.Current());
    return out;
}

TEST(PathIteratorTest, Components) {
    struct SCase {
        std::string path;
        std::vector<std::string> components;
    };
    // Two leading slashes stay part of the first component, so "//srv/x" gives "//srv" and "x".
    // One trailing slash adds nothing, but a doubled slash inside a path yields an empty
    // component: "/a//b" gives "a", "" and "b". That empty component is what lets look-ups refuse
    // such a path later.
    const SCase cases[] = {
        {"/a/b", {"a", "b"}},
        {"//srv/x", {"//srv", "x"}},
        {"a/b", {"a", "b"}},
        {"", {}},
        {"/", {}},
        {"/a/", {"a"}},
        {"/a//b", {"a", "", "b"}},
        {"//", {""}},
        {"a", {"a"}},
    };
    for (const SCase& c : cases) EXPECT_EQ(Components(c.path), c.components) << c.path;

    const std::string path = "/a/b/";
    CPathIterator it(path);
    ASSERT_TRUE(it.MoveNext());
    EXPECT_FALSE(it.IsLast());
    ASSERT_TRUE(it.MoveNext());
    // The slash after "b" adds no component, so "b" already counts as the last one.
    EXPECT_TRUE(it.IsLast());
    EXPECT_FALSE(it.MoveNext());
    EXPECT_TRUE(it.Done());
    // Asking again after the end must stay false and not start over.
    EXPECT_FALSE(it.MoveNext());
}

TEST(PathIteratorTest, SafeComponents) {
    // The length 3 is needed to keep the embedded zero byte; built from the literal alone, the
    // string would end after "a" and be a harmless name.
    for (std::string bad : {std::string(), std::string("."), std::string(".."), std::string("a/b"),
                            std::string("a\0b", 3), std::string(1, '\0')})
        EXPECT_FALSE(IsSafePathComponent(bad)) << bad;
    // Only the exact names "." and ".." are refused. Three dots, a leading dot, dots in the
    // middle, UTF-8 bytes and a single space are ordinary names and must pass.
    for (std::string good : {"a", "...", ".hidden", "a..b", "caf\xC3\xA9", " "}) EXPECT_TRUE(IsSafePathComponent(good));
}

// A damaged file whose folder row has the id 0, the id of no item: the folder used to be cached
// under 0, which no eviction took out of the index, and the next look-up read the freed node.
TEST_F(PathCacheTest, AFolderRowOfIdZeroIsInconsistentAndNeverCached) {
    CSyncRootPtr master = AddRoot("/srv/Sync");
    CSyncItemPtr p = AddProject(*master, "P");
    CSyncItemPtr a = Add(p->id(), ITEM_TYPE_FOLDER, "a");
    CSyncItemPtr b = Add(a->id(), ITEM_TYPE_FOLDER, "b");
    // The raw update changes the row without telling the cache, hence the Invalidate() that
    // follows. The object b keeps its old id, so the row has to be loaded again under 0.
    m_Db.executenonquery("update sync_items set id=0 where id=" + std::to_string(b->id()));
    m_Cache.Invalidate();
    CSyncItemPtr zero = m_Items.Load(0);
    ASSERT_TRUE(zero);
    // The second pass repeats the look-up after the eviction at the end of the first, which is
    // when a node wrongly left in the index would be stale.
    for (int pass = 0; pass < 2; ++pass) {
        EXPECT_EQ(Error([&] { m_Cache.Path(zero.Get()); }), "Invalid sync item");
        EXPECT_EQ(m_Cache.IndexedNode(0), nullptr);
        // Evicting the folder above frees whatever was cached below it.
        m_Cache.Invalidate(a->id());
    }
    // The damaged row must not spoil its healthy parent, which was evicted in the loop and is
    // built again here.
    EXPECT_EQ(Path(a), "/srv/Sync/P/a");
}

// Follows one small tree in both directions. Local and server names are mixed on purpose: "b" and
// "g.txt" have only a server name, while "f.txt" below "b" has a local one, so a single path joins
// both kinds.
TEST_F(PathCacheTest, PathsAndItemsBothWays) {
    CSyncRootPtr master = AddRoot("/srv/Sync");
    CSyncItemPtr p = AddProject(*master, "P");
    CSyncItemPtr a = Add(p->id(), ITEM_TYPE_FOLDER, "a");
    CSyncItemPtr b = AddServer(a->id(), ITEM_TYPE_FOLDER, "b");
    CSyncItemPtr f = Add(b->id(), ITEM_TYPE_FILE, "f.txt");
    CSyncItemPtr g = AddServer(p->id(), ITEM_TYPE_FILE, "g.txt");

    EXPECT_EQ(Path(p), "/srv/Sync/P");
    EXPECT_EQ(Path(b), "/srv/Sync/P/a/b");
    EXPECT_EQ(Path(f), "/srv/Sync/P/a/b/f.txt");
    EXPECT_EQ(Path(g), "/srv/Sync/P/g.txt");
    EXPECT_EQ(m_Cache.PathIdToPath(f->id()), "/srv/Sync/P/a/b/f.txt");
    // An id without a row gives an empty path, not an error.
    EXPECT_EQ(m_Cache.PathIdToPath(9999), "");
    EXPECT_EQ(m_Cache.ParentPath(p.Get()), "/srv/Sync");
    EXPECT_EQ(m_Cache.ParentPath(f.Get()), "/srv/Sync/P/a/b");
    // In a master root the project path starts with the project folder's own name. For external
    // roots it starts below that folder, as ExternalProjects shows.
    EXPECT_EQ(m_Cache.ProjectPath(p.Get()), "/P");
    EXPECT_EQ(m_Cache.ProjectPath(f.Get()), "/P/a/b/f.txt");
    EXPECT_EQ(m_Cache.Path(master.Get()), "/srv/Sync");
    // FindForRoot() is given the id of the project's top folder here, not the id of a sync root.
    CSyncProjectPtr project = m_Projects.FindForRoot(p->id());
    EXPECT_EQ(m_Cache.Path(project.Get()), "/srv/Sync/P");

    m_Cache.Invalidate();  // the same answers from the database alone
    EXPECT_EQ(Id(m_Cache.FindItem("/srv/Sync/P/a/b/f.txt")), f->id());
    EXPECT_EQ(Id(m_Cache.FindItem("/srv/Sync/P/a/b")), b->id());
    EXPECT_EQ(Id(m_Cache.FindItem("/srv/Sync/P/a/b/")), b->id());
    EXPECT_EQ(Id(m_Cache.FindItem("/srv/Sync/P")), p->id());
    EXPECT_EQ(Id(m_Cache.FindItem("/srv/Sync/P/g.txt")), g->id());
    EXPECT_EQ(Id(m_Cache.FindItem("/srv/Sync")), -1);  // a master root's own folder
    EXPECT_EQ(Id(m_Cache.FindItem("/srv")), -1);
    EXPECT_EQ(Id(m_Cache.FindItem("/elsewhere/P")), -1);
    EXPECT_EQ(Id(m_Cache.FindItem("/srv/Sync/P/a/missing/f.txt")), -1);
    // "f.txt" is a file, so a component below it cannot match and the whole look-up gives nothing;
    // the file itself must not be returned in its place.
    EXPECT_EQ(Id(m_Cache.FindItem("/srv/Sync/P/a/b/f.txt/deeper")), -1);

    // By type: the whole path must exist and the last component have that type.
    EXPECT_EQ(Id(m_Cache.FindItem(ITEM_TYPE_FILE, "/srv/Sync/P/a/b/f.txt")), f->id());
    EXPECT_EQ(Id(m_Cache.FindItem(ITEM_TYPE_FOLDER, "/srv/Sync/P/a/b/f.txt")), -1);
    EXPECT_EQ(Id(m_Cache.FindItem(ITEM_TYPE_FOLDER, "/srv/Sync/P/a/b")), b->id());
    EXPECT_EQ(Id(m_Cache.FindItem(ITEM_TYPE_FILE, "/srv/Sync/P/a/b")), -1);
    EXPECT_EQ(Id(m_Cache.FindItem(ITEM_TYPE_FILE, "/srv/Sync/P/a/missing/f.txt")), -1);
    const std::string partial = "/srv/Sync/P/a/missing/f.txt";
    CPathIterator it(partial);
    // Starts as true so that the call has to clear it; a call that left it untouched would fail
    // the check below.
    bool complete = true;
    // The walk stops at the deepest item that exists. For "/srv/Sync/P/a/missing/f.txt" that is
    // "a", returned even though a file was asked for, and the cleared flag is the only sign that
    // the path went on.
    EXPECT_EQ(Id(m_Cache.FindExistingItem(ITEM_TYPE_FILE, it, complete)), a->id());
    EXPECT_FALSE(complete);

    // Projects and roots for paths and items.
    EXPECT_EQ(Id(m_Cache.FindRootFolderForPath("/srv/Sync/P/a/b/f.txt")), p->id());
    EXPECT_EQ(Id(m_Cache.FindRootFolderForPath("/srv/Sync")), -1);
    // Project look-ups need only the project part of the path to exist: "x" has no row, yet "P" is
    // found. The result is a pointer that is null on a miss, so it is asserted before it is used.
    ASSERT_NE(m_Cache.FindProjectForPath("/srv/Sync/P/x"), nullptr);
    EXPECT_EQ(m_Cache.FindProjectForPath("/srv/Sync/P/x")->m_Project->folder_id(), p->id());
    // "Q" is no project, but the path lies below the master root, which is enough to find the
    // root. "/srv" lies above it and finds none.
    EXPECT_EQ(m_Cache.FindProjectRootForPath("/srv/Sync/Q")->id(), master->id());
    EXPECT_FALSE(m_Cache.FindProjectRootForPath("/srv"));
    EXPECT_EQ(Id(m_Cache.FindRootFolderForItem(f.Get())), p->id());
    // A project folder counts as its own root folder, so callers need no special case for the top
    // item.
    EXPECT_EQ(Id(m_Cache.FindRootFolderForItem(p.Get())), p->id());
    EXPECT_EQ(m_Cache.FindProjectForItem(b.Get())->m_Root->id(), master->id());
    EXPECT_EQ(m_Cache.ProjectIdForItem(f.Get()), "srv-P");
    // The overload taking an id must give the same answer as the one taking the item.
    EXPECT_EQ(m_Cache.ProjectIdForItem(f->id()), "srv-P");
}

// The double slash belongs to the root's identity. The same path written with one slash is a
// different place and must find nothing.
TEST_F(PathCacheTest, NetworkRootPathsRoundTrip) {
    CSyncRootPtr root = AddRoot("//srv/share");
    CSyncItemPtr p = AddProject(*root, "P");
    CSyncItemPtr f = Add(p->id(), ITEM_TYPE_FILE, "f");
    EXPECT_EQ(Path(f), "//srv/share/P/f");
    EXPECT_EQ(Id(m_Cache.FindItem("//srv/share/P/f")), f->id());
    EXPECT_EQ(m_Cache.FindProjectRootForPath("//srv/share/P")->id(), root->id());
    EXPECT_EQ(Id(m_Cache.FindItem("/srv/share/P/f")), -1);
}

TEST_F(PathCacheTest, ExternalProjects) {
    // For an external root the call takes the project folder's path and stores its parent: "/e/X"
    // becomes a root at "/e". The last argument asks for a default root, but an external root does
    // not become one.
    CSyncRootPtr root = m_Cache.CreateProjectRoot("/e/X", FS_TYPE_REGULAR, EXTERNAL_PROJECT_FOLDER, true);
    EXPECT_EQ(root->path(), "/e");
    EXPECT_FALSE(root->is_default());
    // The project has to be called "X", the component that was cut from the root's path, so that
    // "/e" and the folder name join to "/e/X" again.
    CSyncItemPtr x = AddProject(*root, "X");
    CSyncItemPtr f = Add(x->id(), ITEM_TYPE_FILE, "f");
    CSyncItemPtr d = Add(x->id(), ITEM_TYPE_FOLDER, "d");
    // The path of an external root includes its project folder, unlike a master root, whose path
    // is just its own folder.
    EXPECT_EQ(m_Cache.Path(root.Get()), "/e/X");
    EXPECT_EQ(Path(f), "/e/X/f");
    // Project paths are relative to the external project's folder, so that folder itself gives an
    // empty string. Here the empty result is a valid answer, though elsewhere it also marks an
    // item that has no path.
    EXPECT_EQ(m_Cache.ProjectPath(x.Get()), "");
    EXPECT_EQ(m_Cache.ProjectPath(f.Get()), "/f");
    EXPECT_EQ(m_Cache.ProjectPath(d.Get()), "/d");
    EXPECT_EQ(m_Cache.ParentPath(x.Get()), "/e");
    EXPECT_EQ(Id(m_Cache.FindItem("/e/X/f")), f->id());
    // The parent folder of an external project is not synced itself, so it resolves to no item.
    EXPECT_EQ(Id(m_Cache.FindItem("/e")), -1);
    EXPECT_EQ(m_Cache.FindProjectRootForPath("/e/X/d")->id(), root->id());

    // Its project folder's deletion takes the root along, and the cache forgets both.
    m_Items.Delete(x.Get(), SRV_PROJECT_DELETE);
    EXPECT_EQ(m_Cache.IndexSize(), 0u);
    EXPECT_EQ(Id(m_Cache.FindItem("/e/X/f")), -1);
    EXPECT_FALSE(m_Cache.FindProjectRootForPath("/e/X"));
}

TEST_F(PathCacheTest, ParsedPathLookups) {
    CSyncRootPtr master = AddRoot("/m");
    CSyncItemPtr p = AddProject(*master, "P");
    CSyncItemPtr a = Add(p->id(), ITEM_TYPE_FOLDER, "a");
    CSyncItemPtr f = Add(a->id(), ITEM_TYPE_FILE, "f");
    // The node id lets a look-up recognise the file after its name on disk has changed; the table
    // below uses 77 for this.
    f->set_node_id(77);
    m_Items.Update(f.Get(), NO_SYNC_OPERATION);
    CSyncRootPtr ext = AddRoot("/e", EXTERNAL_PROJECT_FOLDER);
    CSyncItemPtr x = AddProject(*ext, "X");
    m_Cache.Invalidate();

    struct SCase {
        std::string path;
        long long nodeId;
        // Null selects the look-up without a type; otherwise the pointer refers to one of the two
        // constants declared before the table.
        const ESyncItemType* type;
        long long root, parent, item;
        uint32_t matched;
        bool resolved;
    };
    const ESyncItemType file = ITEM_TYPE_FILE, folder = ITEM_TYPE_FOLDER;
    // matched counts the path's components that were found, the root's included: "/m/P/a/f" gives
    // 4, and "/m/P/missing/f" stops at 2. A node id can stand in for the last name, so
    // "renamed-on-disk" with 77 also gives 4, but asking for a folder rejects the file and leaves
    // 3. resolved does not mean that an item was found: it is true for "/m/P/a" sought as a file
    // and false for "/e/X", whose item is found. Callers must check the item itself.
    const SCase cases[] = {
        {"/m", 0, nullptr, master->id(), -1, -1, 1, false},
        {"/m/P", 0, nullptr, master->id(), -1, p->id(), 2, true},
        {"/m/P/a", 0, nullptr, master->id(), p->id(), a->id(), 3, true},
        {"/m/P/a/f", 0, nullptr, master->id(), a->id(), f->id(), 4, true},
        {"/m/P/a/renamed-on-disk", 77, nullptr, master->id(), a->id(), f->id(), 4, true},
        {"/m/P/a/renamed-on-disk", 77, &folder, master->id(), a->id(), -1, 3, true},
        {"/m/P/a/f", 0, &file, master->id(), a->id(), f->id(), 4, true},
        {"/m/P/a", 0, &file, master->id(), p->id(), -1, 2, true},
        {"/m/P/missing/f", 0, nullptr, master->id(), p->id(), -1, 2, false},
        {"/m/P/a/..", 0, nullptr, master->id(), a->id(), -1, 3, true},
        {"/e/X", 0, nullptr, ext->id(), -1, x->id(), 2, false},
        {"/e", 0, nullptr, -1, -1, -1, 0, false},
        {"/nowhere/f", 0, nullptr, -1, -1, -1, 0, false},
    };
    for (const SCase& c : cases) {
        CParsedPath parsed(c.path, 1);
        CPathCache::SFindInfo info = c.type ? m_Cache.FindItem(*c.type, parsed, c.nodeId) : m_Cache.FindItem(parsed, c.nodeId);
        EXPECT_EQ(info.m_Root ? info.m_Root->id() : -1, c.root) << c.path;
        EXPECT_EQ(Id(info.m_Parent), c.parent) << c.path;
        EXPECT_EQ(Id(info.m_Item), c.item) << c.path;
        EXPECT_EQ(info.m_Matched, c.matched) << c.path;
        EXPECT_EQ(info.m_Resolved, c.resolved) << c.path;
    }

    // The watcher id answers for an empty path; the node id for a path whose name changed.
    f->set_watcher_id(5);
    m_Items.Update(f.Get(), NO_SYNC_OPERATION);
    EXPECT_EQ(Id(m_Cache.FindItem("", 5, 0)), f->id());
    // Zero means that no id is known, so an empty path with two zeros has nothing left to match
    // on.
    EXPECT_EQ(Id(m_Cache.FindItem("", 0, 0)), -1);
    EXPECT_EQ(Id(m_Cache.FindItem("/m/P/a/g", 0, 77)), f->id());
    // The name decides before the node id: 78 belongs to no row here, yet the path still finds the
    // file.
    EXPECT_EQ(Id(m_Cache.FindItem("/m/P/a/f", 0, 78)), f->id());
    EXPECT_EQ(Id(m_Cache.FindItem("/m/P/a/g", 0, 78)), -1);
}

// Builds the trimming scenes: one master root, projects P00.., folders f00.. in P00 (some with
// children), then the listed folders used again; the trim that follows is checked.
TEST_F(PathCacheTest, TrimmingTable) {
    // One scene per row. indexAfter is the number of folders left in the index, and evicted names
    // the items that must have gone; files play no part here.
    struct SCase {
        const char* what;
        int projects;
        int folders;
        std::map<int, int> children;  // folder index -> number of children c<index>_<n>
        std::vector<std::string> touched;
        size_t indexAfter;
        std::vector<std::string> evicted;
    };
    // The limit is 50 and project folders count towards it. One project with 50 folders makes 51,
    // so a single eviction is enough. With 45 folders and five children the total is also 51, but
    // f00 takes its children along and leaves 45. Once f00 has been used again it is kept, and its
    // unused child c00_0 goes instead. With 51 projects nothing may be evicted, so the index stays
    // above its limit.
    const SCase cases[] = {
        {"the oldest in name order goes, then the trim stops", 1, 50, {}, {}, 50, {"f00"}},
        {"a folder used again stays", 1, 50, {}, {"f00"}, 50, {"f01"}},
        {"a folder goes with its subtree", 1, 45, {{0, 5}}, {}, 45, {"f00", "c00_0", "c00_1", "c00_2", "c00_3", "c00_4"}},
        {"a young folder is walked into", 1, 49, {{0, 1}}, {"f00"}, 50, {"c00_0"}},
        {"project folders survive", 51, 0, {}, {}, 51, {}},
        {"at the limit nothing goes", 1, 49, {}, {}, 50, {}},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.what);
        // The cache is released before the rows vanish beneath it. The projects are then read
        // again from the empty tables, and only after that is the cache bound to them.
        m_Cache.Halt();
        m_Db.executenonquery("delete from sync_items; delete from sync_projects; delete from sync_roots;");
        m_Projects.Initialize();
        m_Cache.Initialize(m_Items, m_Projects, 50);
        CSyncRootPtr root = AddRoot("/r");
        std::map<std::string, CSyncItemPtr> items;
        char name[32];
        for (int i = 0; i < c.projects; ++i) {
            snprintf(name, sizeof name, "P%02d", i);
            items[name] = AddProject(*root, name);
        }
        const long long top = items["P00"]->id();
        for (int i = 0; i < c.folders; ++i) {
            snprintf(name, sizeof name, "f%02d", i);
            CSyncItemPtr folder = Add(top, ITEM_TYPE_FOLDER, name);
            items[name] = folder;
            // Makes sure that the folder has a node, since the scene's arithmetic counts indexed
            // folders and not rows.
            ASSERT_TRUE(m_Cache.LoadPathForFolder(folder->id()));
            auto kids = c.children.find(i);
            // The test against end() comes first in the condition because most folders have no
            // entry in the map, and their iterator must not be dereferenced.
            for (int k = 0; kids != c.children.end() && k < kids->second; ++k) {
                snprintf(name, sizeof name, "c%02d_%d", i, k);
                items[name] = Add(folder->id(), ITEM_TYPE_FOLDER, name);
                ASSERT_TRUE(m_Cache.LoadPathForFolder(items[name]->id()));
            }
        }
        for (const std::string& t : c.touched) {
            std::string path;
            m_Cache.PathForFolder(items[t]->id(), path);  // an index hit: no trim
        }
        // Called directly so that exactly this trim, after the touches, is what the counts below
        // describe.
        m_Cache.RemoveLruEntries();
        EXPECT_EQ(m_Cache.IndexSize(), c.indexAfter);
        std::vector<std::string> evicted;
        for (const auto& [n, item] : items) {
            // The index is asked about each item of the scene, so an unexpected eviction is
            // reported by name and not just as a wrong count.
            if (!m_Cache.IndexedNode(item->id())) evicted.push_back(n);
        }
        std::sort(evicted.begin(), evicted.end());
        std::vector<std::string> expected = c.evicted;
        // The table lists f00 before its children while the map yields the "c" names first, so
        // both lists are put in the same order before comparing.
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(evicted, expected);
    }
}

// Shows that ordinary look-ups keep the tree within its limit without an explicit trim. With 120
// folders and room for 50, many must be evicted, and the second loop proves that an evicted folder
// comes back with the right path.
TEST_F(PathCacheTest, LookupsTrimTheTree) {
    CSyncRootPtr root = AddRoot("/r");
    CSyncItemPtr p = AddProject(*root, "P");
    std::vector<CSyncItemPtr> folders;
    for (int i = 0; i < 120; ++i) folders.push_back(Add(p->id(), ITEM_TYPE_FOLDER, "d" + std::to_string(i)));
    for (const CSyncItemPtr& folder : folders) {
        EXPECT_EQ(Id(m_Cache.FindItem("/r/P/" + folder->name())), folder->id());
        EXPECT_LE(m_Cache.IndexSize(), 50u);
    }
    for (const CSyncItemPtr& folder : folders) EXPECT_EQ(Path(folder), "/r/P/" + folder->name());
    EXPECT_LE(m_Cache.IndexSize(), 50u);
    // The project folder outlives the trims even though 120 other folders passed through the
    // index.
    EXPECT_TRUE(m_Cache.IndexedNode(p->id()));
}

// One file is followed while its ancestors are renamed, moved and deleted. Only folder rows
// change, so a stale path for the file would mean that a node below the changed folder survived.
TEST_F(PathCacheTest, RenamedOrMovedFolderDropsItsSubtree) {
    CSyncRootPtr root = AddRoot("/r");
    CSyncItemPtr p = AddProject(*root, "P");
    CSyncItemPtr a = Add(p->id(), ITEM_TYPE_FOLDER, "a");
    CSyncItemPtr b = Add(a->id(), ITEM_TYPE_FOLDER, "b");
    CSyncItemPtr f = Add(b->id(), ITEM_TYPE_FILE, "f");
    CSyncItemPtr other = Add(p->id(), ITEM_TYPE_FOLDER, "other");
    EXPECT_EQ(Path(f), "/r/P/a/b/f");
    // Asserts the starting point: if b had not been cached, its absence after the rename would
    // prove nothing.
    ASSERT_TRUE(m_Cache.IndexedNode(b->id()));

    a->set_name("A2");
    // The update through the table is what informs the cache; no Invalidate() is called in this
    // test.
    m_Items.Update(a.Get(), CL_FOLDER_RENAME);
    EXPECT_FALSE(m_Cache.IndexedNode(a->id()));
    EXPECT_FALSE(m_Cache.IndexedNode(b->id()));
    // The old path must fail as well as the new one succeed, or a node would still be reachable
    // under its former name.
    EXPECT_EQ(Id(m_Cache.FindItem("/r/P/a/b/f")), -1);
    EXPECT_EQ(Id(m_Cache.FindItem("/r/P/A2/b/f")), f->id());
    EXPECT_EQ(Path(f), "/r/P/A2/b/f");

    // A folder moved under another parent keeps its name but not its path.
    b->set_parent_id(other->id());
    m_Items.Update(b.Get(), SRV_FOLDER_RENAME);
    EXPECT_EQ(Path(f), "/r/P/other/b/f");
    EXPECT_EQ(Id(m_Cache.FindItem("/r/P/A2/b")), -1);

    // A server name only matters while there is no local name.
    b->set_server_name("server-b");
    m_Items.Update(b.Get(), SRV_FOLDER_RENAME);
    EXPECT_EQ(Path(f), "/r/P/other/b/f");
    // Without its local name the folder falls back to the server name set just before, so its path
    // changes although no new name was given.
    b->set_name_null();
    m_Items.Update(b.Get(), CL_FOLDER_RENAME);
    EXPECT_EQ(Path(f), "/r/P/other/server-b/f");

    // The project folder itself.
    p->set_name("Q");
    m_Items.Update(p.Get(), CL_PROJECT_RENAME);
    EXPECT_EQ(Path(f), "/r/Q/other/server-b/f");
    EXPECT_EQ(Id(m_Cache.FindItem("/r/P")), -1);

    // Deleting a folder forgets it and what lay below.
    EXPECT_TRUE(m_Cache.IndexedNode(other->id()));
    m_Items.Delete(other.Get(), SRV_FOLDER_DELETE);
    EXPECT_FALSE(m_Cache.IndexedNode(other->id()));
    EXPECT_FALSE(m_Cache.IndexedNode(b->id()));
}

// Letter case is ignored only for names that come from the server; a local name must match
// exactly. "Docs" is therefore found as "DOCS", but "Named" is not found as "named".
TEST_F(PathCacheTest, LetterCase) {
    CSyncRootPtr root = AddRoot("/r");
    CSyncItemPtr p = AddProject(*root, "P");
    CSyncItemPtr docs = AddServer(p->id(), ITEM_TYPE_FOLDER, "Docs");
    CSyncItemPtr inDocs = Add(docs->id(), ITEM_TYPE_FILE, "f");
    CSyncItemPtr named = Add(p->id(), ITEM_TYPE_FOLDER, "Named");
    // The literal is split because a hex escape takes in as many hex digits as follow, and the "b"
    // and "e" of "ber" are such digits.
    CSyncItemPtr umlaut = AddServer(p->id(), ITEM_TYPE_FOLDER, "\xC3\x9C" "ber");  // Über
    // A server name and a local name that differ only in case, side by side.
    CSyncItemPtr workServer = AddServer(p->id(), ITEM_TYPE_FOLDER, "Work");
    CSyncItemPtr workNamed = Add(p->id(), ITEM_TYPE_FOLDER, "work");

    for (int pass = 0; pass < 2; ++pass) {  // from the database, then from the tree
        SCOPED_TRACE(pass);
        EXPECT_EQ(Id(m_Cache.FindItem("/r/P/docs")), docs->id());
        EXPECT_EQ(Id(m_Cache.FindItem("/r/P/DOCS/f")), inDocs->id());
        EXPECT_EQ(Id(m_Cache.FindItem("/r/P/Docs")), docs->id());
        EXPECT_EQ(Id(m_Cache.FindItem("/r/P/\xC3\xBC" "BER")), umlaut->id());  // über in other letter case
        EXPECT_EQ(Id(m_Cache.FindItem("/r/P/Named")), named->id());
        EXPECT_EQ(Id(m_Cache.FindItem("/r/P/named")), -1);
        EXPECT_EQ(Id(m_Cache.FindItem("/r/P/NAMED")), -1);
        // An exact match goes before one that ignores case: "work" finds the local name and "Work"
        // the server name. "WORK" matches neither exactly, so it can only be the server-named
        // folder.
        EXPECT_EQ(Id(m_Cache.FindItem("/r/P/work")), workNamed->id());
        EXPECT_EQ(Id(m_Cache.FindItem("/r/P/Work")), workServer->id());
        EXPECT_EQ(Id(m_Cache.FindItem("/r/P/WORK")), workServer->id());
    }
    EXPECT_EQ(Path(inDocs), "/r/P/Docs/f");
    EXPECT_EQ(Path(workNamed), "/r/P/work");
    EXPECT_EQ(Path(workServer), "/r/P/Work");
}

// Covers both ways of making a root: from the root's own path, and from the path of a project that
// is to live in it. Each either returns an existing root, creates a new one or throws.
TEST_F(PathCacheTest, RootCreation) {
    CSyncRootPtr master = m_Cache.CreateProjectRoot("/r", FS_TYPE_REGULAR, MASTER_PROJECT_FOLDER, true);
    EXPECT_EQ(master->path(), "/r");
    EXPECT_TRUE(master->is_default());
    CSyncItemPtr p = AddProject(*master, "P");
    CSyncRootPtr ext = m_Cache.CreateProjectRoot("/e/X", FS_TYPE_REGULAR, EXTERNAL_PROJECT_FOLDER, false);
    AddProject(*ext, "X");

    struct SCase {
        const char* path;
        EFsType fs;
        ESyncRootType type;
        bool forProjectPath;
        std::string error;  // empty: a root comes back
        // In rows that expect an error this value is not read, because the loop continues after
        // the catch block.
        long long existing;  // -1: a new root with newPath
        std::string newPath;
    };
    // For a master root, "/r/Q" as a project path lies directly below "/r" and gets that root
    // back, while "/r/P/sub" is one level too deep and is refused. An external root is stored at
    // the parent, so "/n/Y" yields "/n". The virtual file system type is refused for master roots,
    // even where the root already exists, but accepted for the external one.
    const SCase cases[] = {
        {"/r", FS_TYPE_REGULAR, MASTER_PROJECT_FOLDER, false, "", master->id(), ""},
        {"/r/P/sub", FS_TYPE_REGULAR, MASTER_PROJECT_FOLDER, false,
         "Cannot create root - path is embedded in another root", 0, ""},
        {"/r", FS_TYPE_VIRTUAL, MASTER_PROJECT_FOLDER, false, "Cannot create sync root - invalid type", 0, ""},
        {"/e/X", FS_TYPE_REGULAR, EXTERNAL_PROJECT_FOLDER, false, "", ext->id(), ""},
        {"/e/X/in", FS_TYPE_REGULAR, EXTERNAL_PROJECT_FOLDER, false,
         "Cannot create root - path is embedded in another root", 0, ""},
        {"/r/Q", FS_TYPE_REGULAR, MASTER_PROJECT_FOLDER, true, "", master->id(), ""},
        {"/r/P/sub", FS_TYPE_REGULAR, MASTER_PROJECT_FOLDER, true,
         "Cannot create MPF root - path is embedded in another MPF", 0, ""},
        {"/r/Q", FS_TYPE_VIRTUAL, MASTER_PROJECT_FOLDER, true, "Cannot create sync root - invalid type", 0, ""},
        {"/e/X", FS_TYPE_REGULAR, EXTERNAL_PROJECT_FOLDER, true, "", ext->id(), ""},
        {"/e/X/in", FS_TYPE_REGULAR, EXTERNAL_PROJECT_FOLDER, true,
         "Cannot create external root - path is embedded in another EPF", 0, ""},
        {"/n/Y", FS_TYPE_VIRTUAL, EXTERNAL_PROJECT_FOLDER, true, "", -1, "/n"},
        {"/other", FS_TYPE_REGULAR, MASTER_PROJECT_FOLDER, false, "", -1, "/other"},
        {"/x/Z", FS_TYPE_REGULAR, EXTERNAL_PROJECT_FOLDER, false, "", -1, "/x"},
    };
    // The rows share one database, so roots made by earlier rows are still there for later ones,
    // and for the check after the loop.
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.path + std::string(c.forProjectPath ? " for project" : ""));
        CSyncRootPtr made;
        try {
            made = c.forProjectPath ? m_Cache.CreateProjectRootForProjectPath(c.path, c.fs, c.type, false)
                                    : m_Cache.CreateProjectRoot(c.path, c.fs, c.type, false);
        } catch (const CConsistencyError& e) {
            EXPECT_EQ(e.Message(), c.error);
            // The error must carry the path as it was passed in, not the root that stood in its
            // way.
            EXPECT_EQ(e.Path(), c.path);
            continue;
        }
        // Reached only when nothing was thrown, so a row that expects an error fails here instead
        // of going on with an unexpected root.
        ASSERT_EQ(c.error, "");
        if (c.existing >= 0) {
            EXPECT_EQ(made->id(), c.existing);
        } else {
            EXPECT_EQ(made->path(), c.newPath);
            EXPECT_EQ(made->fs_type(), c.fs);
            EXPECT_EQ(made->root_type(), c.type);
            // The new root must be stored under its id and not just returned to the caller.
            EXPECT_EQ(m_Projects.LoadRoot(made->id())->id(), made->id());
        }
    }
    // A new master root is in the tree at once.
    EXPECT_EQ(m_Cache.FindProjectRootForPath("/other/anything")->path(), "/other");
}

TEST_F(PathCacheTest, RootAndProjectChangesReachTheTree) {
    // B is created before A so that the traversal below shows name order and not order of
    // creation.
    CSyncRootPtr master = AddRoot("/old");
    CSyncItemPtr b = AddProject(*master, "B");
    CSyncItemPtr a = AddProject(*master, "A");
    CSyncItemPtr sub = Add(a->id(), ITEM_TYPE_FOLDER, "sub");
    EXPECT_EQ(Path(sub), "/old/A/sub");

    std::vector<std::string> seen;
    // The root id is reduced to a 0 or 1 so that one string per project records the name, the item
    // and whether the root was right.
    m_Cache.TraverseNodes("/old", [&](long long rootId, long long itemId, const std::string& name) {
        seen.push_back(name + ":" + std::to_string(itemId) + ":" + std::to_string(rootId == master->id()));
    });
    EXPECT_THAT(seen, ElementsAre("A:" + std::to_string(a->id()) + ":1", "B:" + std::to_string(b->id()) + ":1"));
    seen.clear();
    // The path has to be the root's own, letter for letter: neither its first part "/ol" nor the
    // form with a trailing slash visits a node.
    m_Cache.TraverseNodes("/ol", [&](long long, long long, const std::string& name) { seen.push_back(name); });
    m_Cache.TraverseNodes("/old/", [&](long long, long long, const std::string& name) { seen.push_back(name); });
    EXPECT_TRUE(seen.empty());

    master->set_path("/new");
    m_Projects.Update(master.Get());
    EXPECT_EQ(Path(sub), "/new/A/sub");
    EXPECT_EQ(Id(m_Cache.FindItem("/old/A/sub")), -1);
    EXPECT_EQ(Id(m_Cache.FindItem("/new/B")), b->id());

    CSyncRootPtr other = AddRoot("/other");
    CSyncProjectPtr project = m_Projects.FindForRoot(b->id());
    // Only the project's row changes here, while the folder item stays as it was, so the cache has
    // to react to project updates as well as to item updates.
    project->set_root_id(other->id());
    m_Projects.Update(project.Get());
    EXPECT_EQ(Path(b), "/other/B");
    EXPECT_EQ(Id(m_Cache.FindItem("/new/B")), -1);

    // Deleting the root forgets project A below it. B was moved to the other root before and must
    // keep its path.
    m_Projects.Delete(master.Get());
    EXPECT_FALSE(m_Cache.IndexedNode(a->id()));
    EXPECT_FALSE(m_Cache.FindProjectRootForPath("/new/A"));
    EXPECT_EQ(Path(b), "/other/B");

    // Unbound, the cache hears nothing more.
    m_Cache.Halt();
    AddProject(*other, "C");
    EXPECT_FALSE(m_Cache.IsBound());
}

// Random creations, renames, moves and deletions against a plain model of the tree: every item's
// path is what the model says, and the path finds the item again.
TEST_F(PathCacheTest, RandomTreeOperationsMatchAModel) {
    // A parent of 0 marks a project folder, which ends the walks up the model.
    struct SNode {
        long long parent;
        std::string name;  // the local name, else the server name
        bool folder;
    };
    std::map<long long, SNode> model;
    std::map<long long, std::string> projects;  // project folder id -> its path
    CSyncRootPtr root = AddRoot("/r");
    for (const char* n : {"P1", "P2", "P3"}) {
        CSyncItemPtr p = AddProject(*root, n);
        model[p->id()] = {0, n, true};
        projects[p->id()] = std::string("/r/") + n;
    }
    // The fixed seed repeats the same run each time. Numbers are reduced with % because the
    // results of the standard distributions may differ between library versions, while the
    // engine's output is laid down by the standard.
    std::mt19937_64 rng(22);
    auto pick = [&](auto&& accept) -> long long {
        std::vector<long long> ids;
        for (const auto& [id, node] : model)
            if (accept(id, node)) ids.push_back(id);
        // 0 means that no node was acceptable; it is not the id of an item.
        return ids.empty() ? 0 : ids[rng() % ids.size()];
    };
    // Builds the path from the bottom up. For a file "f" in folder "a" of P1 it grows from "/f" to
    // "/a/f", and at the project folder "/r/P1" is put in front.
    auto modelPath = [&](long long id) {
        std::string path;
        for (long long at = id; at; at = model.at(at).parent) {
            if (model.at(at).parent == 0) return projects.at(at) + path;
            path = "/" + model.at(at).name + path;
        }
        return path;
    };
    // A node counts as lying below itself. The move relies on this to rule out the item as its own
    // target, and the deletion relies on it to remove the item along with its subtree.
    auto isBelow = [&](long long id, long long ancestor) {
        for (long long at = id; at; at = model.at(at).parent)
            if (at == ancestor) return true;
        return false;
    };
    auto lower = [](std::string s) {
        // The cast matters because tolower() is undefined for negative values, which the bytes of
        // UTF-8 letters may be where char is signed.
        for (char& ch : s) ch = static_cast<char>(tolower(static_cast<unsigned char>(ch)));
        return s;
    };
    // Names stay unique in a folder whatever their letter case, as the service keeps them.
    auto freeName = [&](long long parent) {
        // Six stems with 40 numbers give 240 names, but "doc" and "Doc" count as the same, which
        // leaves 200 different ones per folder. The loop below ends only while one of them is
        // free.
        static const char* const stems[] = {"a", "B", "doc", "Doc", "x.txt", "\xC3\xA9t\xC3\xA9"};
        for (;;) {
            std::string name = std::string(stems[rng() % 6]) + std::to_string(rng() % 40);
            bool taken = false;
            for (const auto& [id, node] : model)
                if (node.parent == parent && lower(node.name) == lower(name)) taken = true;
            if (!taken) return name;
        }
    };
    // Asks for the path first and then looks that path up, both without and with the type. The
    // assertions leave only this lambda, so the main loop has to test for a fatal failure itself.
    auto checkItem = [&](long long id) {
        CSyncItemPtr item = m_Items.Load(id);
        ASSERT_TRUE(item);
        const std::string expected = modelPath(id);
        ASSERT_EQ(m_Cache.Path(item.Get()), expected) << id;
        ASSERT_EQ(Id(m_Cache.FindItem(expected)), id) << expected;
        ASSERT_EQ(Id(m_Cache.FindItem(model[id].folder ? ITEM_TYPE_FOLDER : ITEM_TYPE_FILE, expected)), id);
    };
    // Every cached node stands for its item at the model's path, and the index knows exactly them.
    auto checkTree = [&] {
        size_t items = 0;
        std::vector<CPathCache::STreeNode*> stack{m_Cache.RootNode()};
        while (!stack.empty()) {
            CPathCache::STreeNode* node = stack.back();
            stack.pop_back();
            // Nodes without an item id stand for parts of the tree that are no items, such as the
            // root. They are not counted, but their children are still visited.
            if (node->m_ItemId) {
                ++items;
                ASSERT_EQ(m_Cache.IndexedNode(node->m_ItemId), node);
                ASSERT_TRUE(model.count(node->m_ItemId)) << node->Path();
                ASSERT_EQ(node->Path(), modelPath(node->m_ItemId));
            }
            for (auto& [name, child] : node->m_Children) stack.push_back(child.get());
        }
        // Each counted node was found in the index under its own id, so equal totals mean that the
        // index holds no entry for a node outside the tree.
        ASSERT_EQ(items, m_Cache.IndexSize());
    };

    for (int op = 0; op < 10000; ++op) {
        SCOPED_TRACE(op);
        // Out of 100 draws, 35 create, 20 rename, 15 move, 8 delete, 2 drop the whole cache and 20
        // only look something up. Below ten nodes the draw is overruled, so the tree cannot run
        // empty.
        const int kind = static_cast<int>(rng() % 100);
        if (kind < 35 || model.size() < 10) {  // create
            const long long parent = pick([](long long, const SNode& n) { return n.folder; });
            const bool folder = rng() % 3 != 0;
            const std::string name = freeName(parent);
            CSyncItemPtr item = rng() % 2 ? Add(parent, folder ? ITEM_TYPE_FOLDER : ITEM_TYPE_FILE, name)
                                          : AddServer(parent, folder ? ITEM_TYPE_FOLDER : ITEM_TYPE_FILE, name);
            model[item->id()] = {parent, name, folder};
            checkItem(item->id());
        } else if (kind < 55) {  // rename: a local name, or back to the server's
            // Project folders are left out by their parent of 0. With at least ten nodes, of which
            // only three are projects, this always finds one.
            const long long id = pick([](long long, const SNode& n) { return n.parent != 0; });
            CSyncItemPtr item = m_Items.Load(id);
            const std::string name = freeName(model[id].parent);
            if (rng() % 3 == 0) {
                item->set_name_null();
                item->set_server_name(name);
            } else {
                item->set_name(name);
            }
            m_Items.Update(item.Get(), item->IsFolder() ? CL_FOLDER_RENAME : CL_FILE_RENAME);
            model[id].name = name;
            checkItem(id);
        } else if (kind < 70) {  // move
            const long long id = pick([](long long, const SNode& n) { return n.parent != 0; });
            // A folder may not move into itself or its own subtree, since that would make the
            // parent cycle which has a test of its own.
            const long long to = pick([&](long long cand, const SNode& n) { return n.folder && !isBelow(cand, id); });
            if (!to || to == model[id].parent) continue;
            CSyncItemPtr item = m_Items.Load(id);
            // Half the moves keep the name when the new folder has room for it.
            std::string name = model[id].name;
            bool clash = false;
            for (const auto& [other, node] : model)
                if (node.parent == to && lower(node.name) == lower(name)) clash = true;
            item->set_parent_id(to);
            if (clash || rng() % 2) {
                name = freeName(to);
                // Changes whichever name the path is built from: the local one if there is one,
                // else the server's. Setting the server name under a local name would leave the
                // path as it was.
                item->has_name() ? item->set_name(name) : item->set_server_name(name);
            }
            m_Items.Update(item.Get(), item->IsFolder() ? SRV_FOLDER_RENAME : SRV_FILE_RENAME);
            model[id] = {to, name, model[id].folder};
            checkItem(id);
        } else if (kind < 78) {  // delete, folders with their subtree
            const long long id = pick([](long long, const SNode& n) { return n.parent != 0; });
            CSyncItemPtr item = m_Items.Load(id);
            m_Items.Delete(item.Get(), item->IsFolder() ? SRV_FOLDER_DELETE : SRV_FILE_DELETE);
            // The ids are collected before the first erase because isBelow() climbs through the
            // parents, and model.at() would throw as soon as one of them was gone. It also keeps
            // the loop from erasing entries of the map it is walking.
            std::vector<long long> gone;
            for (const auto& [other, node] : model)
                if (isBelow(other, id)) gone.push_back(other);
            for (long long other : gone) model.erase(other);
        } else if (kind < 80) {
            m_Cache.Invalidate();
        } else {  // look-ups
            checkItem(pick([](long long, const SNode&) { return true; }));
        }
        // Walking the whole tree is costly next to a single look-up, so it is done only every 500
        // operations and once at the end.
        if (op % 500 == 0) checkTree();
        // A failed assertion inside a lambda returns from that lambda alone; without this check
        // the loop would carry on with a model that no longer agrees.
        if (::testing::Test::HasFatalFailure()) return;
    }
    checkTree();
    for (const auto& [id, node] : model) checkItem(id);
}

TEST_F(PathCacheTest, ParentCycleEndsEveryWalk) {
    CSyncRootPtr root = AddRoot("/r");
    CSyncItemPtr p = AddProject(*root, "P");
    // A long loop: a -> ... -> a, planted behind the tables' back, and a folder that is its own parent.
    std::vector<CSyncItemPtr> loop;
    long long parent = p->id();
    {
        // One transaction around the 3000 inserts saves SQLite from committing each row by itself.
        sqlite3x::sqlite3_transaction t(m_Db);
        for (int i = 0; i < 3000; ++i) {
            loop.push_back(Add(parent, ITEM_TYPE_FOLDER, "l"));
            parent = loop.back()->id();
        }
        t.commit();
    }
    CSyncItemPtr file = Add(loop.back()->id(), ITEM_TYPE_FILE, "f");
    CSyncItemPtr self = Add(p->id(), ITEM_TYPE_FOLDER, "self");
    CSyncItemPtr inSelf = Add(self->id(), ITEM_TYPE_FILE, "g");
    // Closes the loop by hanging the first folder below the last. From then on no folder of the
    // chain leads up to the project, and the raw SQL makes the Invalidate() below necessary.
    m_Db.executenonquery("update sync_items set parent_id=" + std::to_string(loop.back()->id()) +
                         " where id=" + std::to_string(loop.front()->id()));
    m_Db.executenonquery("update sync_items set parent_id=id where id=" + std::to_string(self->id()));
    m_Cache.Invalidate();

    const std::string cycle = "Sync item parent cycle";
    // Three ways into a cycle: a file below the long loop, a file in the folder that is its own
    // parent, and a folder in the middle of the loop. Each call that climbs the parents has to end
    // with the error, where a plain walk would not end.
    for (const CSyncItemPtr& item : {file, inSelf, loop[1500]}) {
        SCOPED_TRACE(item->id());
        EXPECT_EQ(Error([&] { m_Cache.Path(item.Get()); }), cycle);
        EXPECT_EQ(Error([&] { m_Cache.LoadPathForFolder(item->parent_id()); }), cycle);
        EXPECT_EQ(Error([&] { m_Cache.ParentPath(item.Get()); }), cycle);
        EXPECT_EQ(Error([&] { m_Cache.ProjectPath(item.Get()); }), cycle);
        EXPECT_EQ(Error([&] { m_Cache.FindRootFolderForItem(item.Get()); }), cycle);
        EXPECT_EQ(Error([&] { m_Cache.FindProjectForItem(item.Get()); }), cycle);
        EXPECT_EQ(Error([&] { m_Cache.ProjectIdForItem(item->id()); }), cycle);
    }
    // Deletion walks downwards, where the folder turns up as its own child, so that direction has
    // to notice the cycle as well.
    EXPECT_EQ(Error([&] { m_Items.DeleteSubitems(self->id()); }), cycle);
    // The rest of the project still works.
    CSyncItemPtr fine = Add(p->id(), ITEM_TYPE_FILE, "fine");
    EXPECT_EQ(Path(fine), "/r/P/fine");
}

// A row whose parent (or a farther ancestor) is gone belongs to no project: the look-ups that
// ask which project holds an item answer none, where they threw and ended the asker's step.
TEST_F(PathCacheTest, AnItemWhoseAncestorRowIsGoneLiesInNoProject) {
    CSyncRootPtr root = AddRoot("/r");
    CSyncItemPtr p = AddProject(*root, "P");
    CSyncItemPtr a = Add(p->id(), ITEM_TYPE_FOLDER, "a");
    CSyncItemPtr b = Add(a->id(), ITEM_TYPE_FOLDER, "b");
    CSyncItemPtr inA = Add(a->id(), ITEM_TYPE_FILE, "f");
    CSyncItemPtr inB = Add(b->id(), ITEM_TYPE_FILE, "g");
    CSyncItemPtr kept = Add(p->id(), ITEM_TYPE_FILE, "kept");
    // Raw SQL removes just this one row. Its children stay behind with a parent id that leads
    // nowhere, which a deletion through the tables would not leave.
    m_Db.executenonquery("delete from sync_items where id=" + std::to_string(a->id()));
    m_Cache.Invalidate();

    // The first two lack their direct parent; the file in b still has one and reaches the gap a
    // level higher.
    for (const CSyncItemPtr& item : {inA, b, inB}) {
        SCOPED_TRACE(item->id());
        // The inner check tests the answer and the outer one that nothing was thrown, so the two
        // kinds of failure are reported apart.
        EXPECT_EQ(Error([&] { EXPECT_EQ(m_Cache.FindProjectForItem(item.Get()), nullptr); }), "no error");
        EXPECT_EQ(Error([&] { EXPECT_EQ(Id(m_Cache.FindRootFolderForItem(item.Get())), -1); }), "no error");
        EXPECT_EQ(Error([&] { EXPECT_EQ(m_Cache.ProjectIdForItem(item.Get()), ""); }), "no error");
    }
    // An item of the same project with its ancestors intact must still be found, which shows that
    // "none" is not given for everything.
    ASSERT_NE(m_Cache.FindProjectForItem(kept.Get()), nullptr);
    EXPECT_EQ(m_Cache.FindProjectForItem(kept.Get())->m_Root->id(), root->id());
    EXPECT_EQ(Path(kept), "/r/P/kept");
}

// A chain of 2000 nested folders would be a heavy load for code that recurses once per level, both
// when loading and when looking up.
TEST_F(PathCacheTest, DeepTreesNeedNoRecursion) {
    CSyncRootPtr root = AddRoot("/r");
    CSyncItemPtr p = AddProject(*root, "P");
    long long parent = p->id();
    std::string expected = "/r/P";
    CSyncItemPtr last;
    {
        sqlite3x::sqlite3_transaction t(m_Db);
        for (int i = 0; i < 2000; ++i) {
            last = Add(parent, ITEM_TYPE_FOLDER, "d");
            parent = last->id();
            expected += "/d";
        }
        t.commit();
    }
    EXPECT_EQ(Path(last), expected);
    // Creating a node stamps its ancestors: the whole chain is young and stays.
    EXPECT_EQ(m_Cache.IndexSize(), 2001u);
    EXPECT_EQ(Id(m_Cache.FindItem(expected)), last->id());
    m_Cache.Invalidate();
    EXPECT_EQ(Id(m_Cache.FindItem(expected)), last->id());
    // Dropping the two characters of "/r" leaves the path from the project folder down, "/P/d/d"
    // and so on.
    EXPECT_EQ(m_Cache.ProjectPath(last.Get()), expected.substr(2));
}

// A cached folder costs the same deep down as at the top: the node keeps its name, not its path.
TEST_F(PathCacheTest, AFolderCostsTheSameAtAnyDepth) {
    CSyncRootPtr root = AddRoot("/home/someone/Documents/Synced projects");
    CSyncItemPtr p = AddProject(*root, "Project with a long name");
    const int kFolders = 50;
    // Adding 100 keeps the number at three digits, so each name is exactly 30 bytes long. Names of
    // different lengths would make the sizes compared below differ for a reason other than depth.
    auto name = [](int i) { return "Folder with a name of 30 b " + std::to_string(100 + i); };
    long long deep = p->id();
    for (int depth = 1; depth < 20; ++depth) deep = Add(deep, ITEM_TYPE_FOLDER, "Level " + std::to_string(depth))->id();
    std::vector<long long> atOne, atTwenty;
    for (int i = 0; i < kFolders; ++i) {
        atOne.push_back(Add(p->id(), ITEM_TYPE_FOLDER, name(i))->id());
        atTwenty.push_back(Add(deep, ITEM_TYPE_FOLDER, name(i))->id());
    }
    // A cache of its own with a limit of 1000, because the 120 folders loaded here would be
    // trimmed at 50 and upset the byte counts.
    CPathCache cache;
    cache.Initialize(m_Items, m_Projects, 1000);
    std::string path;
    // Loads the deep chain before anything is measured, so its nodes are not charged to the
    // folders at level twenty.
    cache.PathForFolder(deep, path);
    // The root contributes 4 slashes, the project 1 and the levels 19, which makes 24.
    ASSERT_EQ(std::count(path.begin(), path.end(), '/'), 5 + 20 - 1);
    auto load = [&](const std::vector<long long>& ids) {
        // Taken as a difference, so only the nodes added for these ids count; the division then
        // gives the bytes per folder.
        const size_t before = cache.TreeBytes();
        for (long long id : ids) cache.PathForFolder(id, path);
        return (cache.TreeBytes() - before) / ids.size();
    };
    const size_t one = load(atOne);
    const size_t twenty = load(atTwenty);
    EXPECT_EQ(std::count(path.begin(), path.end(), '/'), 5 + 20);
    // One project folder, 19 levels and twice 50 folders make 120, which confirms that nothing was
    // trimmed during the measurement.
    EXPECT_EQ(cache.IndexSize(), size_t(1 + 19 + 2 * kFolders));
    EXPECT_GT(one, name(0).size());  // the name is counted
    EXPECT_EQ(twenty, one);
    // This cache is bound to the same tables as the fixture's, so it is released before it goes
    // out of scope.
    cache.Halt();
}

// Names from the service that would lead a path elsewhere never become path components.
TEST_F(PathCacheTest, HostileNames) {
    const std::string bad[] = {"..", ".", "a/b", std::string("a\0b", 3), ""};
    for (const std::string& name : bad) {
        for (bool asServerName : {false, true}) {
            SCOPED_TRACE(::testing::PrintToString(name) + (asServerName ? " as server name" : " as name"));
            m_Cache.Halt();
            m_Db.executenonquery("delete from sync_items; delete from sync_projects; delete from sync_roots;");
            m_Projects.Initialize();
            m_Cache.Initialize(m_Items, m_Projects, 50);
            CSyncRootPtr root = AddRoot("/r");
            CSyncItemPtr p = AddProject(*root, "P");
            auto make = [&](long long parentId, ESyncItemType type) {
                return asServerName ? AddServer(parentId, type, name) : Add(parentId, type, name);
            };
            // The bad name is placed in three spots: on a folder with harmless children, on a file
            // in a good folder, and further down on a project's top folder.
            CSyncItemPtr folder = make(p->id(), ITEM_TYPE_FOLDER);
            CSyncItemPtr below = Add(folder->id(), ITEM_TYPE_FILE, "passwd");
            CSyncItemPtr belowFolder = Add(folder->id(), ITEM_TYPE_FOLDER, "etc");
            CSyncItemPtr ok = Add(p->id(), ITEM_TYPE_FOLDER, "ok");
            CSyncItemPtr file = make(ok->id(), ITEM_TYPE_FILE);
            // A project whose folder bears the name.
            CSyncProjectPtr project(new CSyncProject());
            project->set_root_id(root->id());
            project->set_name("bad project");
            CSyncItemPtr top = NewItem(0, ITEM_TYPE_FOLDER, name);
            if (asServerName) {
                top->set_name_null();
                top->set_server_name(name);
            }
            top->set_srv_file_id("srv-bad");
            m_Items.CreateProject(project.Get(), top.Get(), SRV_PROJECT_CREATE);
            CSyncItemPtr inTop = Add(top->id(), ITEM_TYPE_FILE, "shadow");

            // The harmless children are listed too, since their paths would have to run through
            // the bad name.
            const std::set<long long> hostile = {folder->id(), below->id(), belowFolder->id(),
                                                 file->id(),   top->id(),   inTop->id()};
            for (const CSyncItemPtr& item : {folder, below, belowFolder, file, top, inTop}) {
                EXPECT_EQ(Path(item), "") << item->id();
                EXPECT_EQ(m_Cache.PathIdToPath(item->id()), "");
                EXPECT_EQ(m_Cache.ProjectPath(item.Get()), "");
            }
            // Empty although the parent folder "/r/P" has a good path of its own: an item with an
            // unusable name gets no parent path either.
            EXPECT_EQ(m_Cache.ParentPath(folder.Get()), "");
            EXPECT_EQ(m_Cache.ParentPath(file.Get()), "");
            EXPECT_EQ(m_Cache.ParentPath(top.Get()), "");
            EXPECT_EQ(m_Cache.Path(project.Get()), "");
            // A good folder beside the bad ones keeps its path, so the refusal is limited to the
            // items affected.
            EXPECT_EQ(m_Cache.Path(ok.Get()), "/r/P/ok");

            for (const std::string& path :
                 {"/r/P/" + name, "/r/P/" + name + "/passwd", "/r/P/" + name + "/etc", "/r/P/ok/" + name, "/r/" + name,
                  "/r/" + name + "/shadow", std::string("/r/P/../P/ok"), std::string("/r/P/./ok"),
                  std::string("/r/P//ok")}) {
                SCOPED_TRACE(::testing::PrintToString(path));
                // With the empty name some of these paths name "P" or "ok" with a trailing slash.
                auto fine = [&](const CSyncItemPtr& found) { return !found || !hostile.count(found->id()); };
                EXPECT_TRUE(fine(m_Cache.FindItem(path)));
                EXPECT_TRUE(fine(m_Cache.FindItem(ITEM_TYPE_FILE, path)));
                EXPECT_TRUE(fine(m_Cache.FindItem(ITEM_TYPE_FOLDER, path)));
                CParsedPath parsed(path, 1);
                EXPECT_TRUE(fine(m_Cache.FindItem(parsed, 0).m_Item));
            }
            // If dots or doubled slashes were resolved, "/r/P/../P/ok" would lead to the folder
            // "ok". The look-ups must not tidy up a path but find nothing.
            for (const std::string path : {"/r/P/../P/ok", "/r/P/./ok", "/r/P//ok", "/r/P/ok/..", "/r/P/.."}) {
                EXPECT_FALSE(m_Cache.FindItem(path)) << path;
                EXPECT_FALSE(m_Cache.FindItem(CParsedPath(path, 1), 0).m_Item) << path;
            }
            EXPECT_FALSE(m_Cache.FindItem("/r/P/whatever", 0, 0));

            // Whatever the database holds, no path leaves the root or names a parent or itself.
            sqlite3x::sqlite3_command all(m_Db, "select id from sync_items");
            sqlite3x::sqlite3_reader reader = all.executereader();
            while (reader.read()) {
                const std::string path = m_Cache.PathIdToPath(reader.getint64(0));
                // An empty path is the expected answer for the rows that have no usable path, so
                // only real paths are examined.
                if (path.empty()) continue;
                // With a start position of 0, rfind() can match only at the very beginning, which
                // makes it a test for the prefix "/r/".
                EXPECT_EQ(path.rfind("/r/", 0), 0u) << path;
                for (const std::string& component : Components(path)) EXPECT_TRUE(IsSafePathComponent(component)) << path;
            }
        }
    }
}

}  // namespace
}  // namespace velko::sync

namespace velko::sync {
namespace {

// Two projects whose top folders have the same name, each in a root of its own: every look-up
// finds the project of its own path, whichever was cached first and however the roots came.
TEST(PathCacheRootsTest, SameNamedProjectsOfDifferentRootsStayApart) {
    struct SCase {
        const char* label;
        ESyncRootType first, second;
        std::string firstPath, secondPath;
        // Applies to external roots only; master roots are always added straight to the table.
        bool viaCreateProjectRoot;
        bool invalidateBetween;
        // The defaults let most rows leave out the last two fields.
        unsigned limit = 50;
        bool serverNamed = false;  // the top folders as the service delivers them: no local name
    };
    // The roots "/a" and "/a/Docs2" are the trap for comparing paths as plain text, because
    // "/a/Docs" is also the start of "/a/Docs2/Docs". With a limit of 1 the two project folders
    // alone exceed it, so right answers cannot depend on the folders below them staying cached.
    const SCase cases[] = {
        {"two external roots", EXTERNAL_PROJECT_FOLDER, EXTERNAL_PROJECT_FOLDER, "/a/Docs", "/b/Docs", true, false},
        {"two external roots, cache rebuilt", EXTERNAL_PROJECT_FOLDER, EXTERNAL_PROJECT_FOLDER, "/a/Docs", "/b/Docs",
         true, true},
        {"external roots side by side", EXTERNAL_PROJECT_FOLDER, EXTERNAL_PROJECT_FOLDER, "/home/u/one/Docs",
         "/home/u/two/Docs", true, false},
        {"external root below a folder named like the project", EXTERNAL_PROJECT_FOLDER, EXTERNAL_PROJECT_FOLDER,
         "/a/Docs", "/a/Docs2/Docs", true, false},
        {"master and external", MASTER_PROJECT_FOLDER, EXTERNAL_PROJECT_FOLDER, "/m/Docs", "/e/Docs", false, false},
        {"external and master", EXTERNAL_PROJECT_FOLDER, MASTER_PROJECT_FOLDER, "/e/Docs", "/m/Docs", true, true},
        {"two external roots, a tiny cache", EXTERNAL_PROJECT_FOLDER, EXTERNAL_PROJECT_FOLDER, "/a/Docs", "/b/Docs",
         true, false, 1},
        {"two external roots, server names only", EXTERNAL_PROJECT_FOLDER, EXTERNAL_PROJECT_FOLDER, "/a/Docs",
         "/b/Docs", true, false, 50, true},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.label);
        // Each case gets tables of its own. They are declared before the cache and so outlive it.
        testing::CTablesFixture t;
        CPathCache cache;
        cache.Initialize(t.m_Items, t.m_Projects, c.limit);
        auto Id = [](const CSyncItemPtr& item) { return item ? item->id() : -1; };
        auto Path = [&](const CSyncItemPtr& item) { return cache.Path(item.Get()); };
        auto Add = [&](long long parent, ESyncItemType type, const std::string& name) { return t.Add(parent, type, name); };
        // A project named "Docs" with a server id of its own.
        auto AddDocs = [&](const CSyncRoot& root, const std::string& srvId) {
            CSyncProjectPtr project(new CSyncProject());
            project->set_root_id(root.id());
            project->set_name("Docs");
            CSyncItemPtr folder = testing::CTablesFixture::NewItem(0, ITEM_TYPE_FOLDER, "Docs");
            // Both projects are called "Docs", so the server id has to set them apart.
            folder->set_srv_file_id(srvId);
            if (c.serverNamed) {
                folder->set_name_null();
                folder->set_server_name("Docs");
            }
            t.m_Items.CreateProject(project.Get(), folder.Get(), SRV_PROJECT_CREATE);
            return folder;
        };
        auto makeRoot = [&](ESyncRootType type, const std::string& projectPath) {
            if (type == EXTERNAL_PROJECT_FOLDER && c.viaCreateProjectRoot)
                return cache.CreateProjectRoot(projectPath, FS_TYPE_REGULAR, EXTERNAL_PROJECT_FOLDER, false);
            // AddRoot() takes the root's own folder while CreateProjectRoot() takes the project's,
            // so the last component is cut here: "/m/Docs" becomes "/m".
            return t.AddRoot(RemoveLastPathComponent(projectPath), type);
        };
        CSyncRootPtr r1 = makeRoot(c.first, c.firstPath);
        CSyncItemPtr p1 = AddDocs(*r1, "101");
        CSyncItemPtr d1 = Add(p1->id(), ITEM_TYPE_FOLDER, "sub");
        CSyncItemPtr f1 = Add(d1->id(), ITEM_TYPE_FILE, "f.txt");
        // This look-up fills the cache with the first project before the second exists, which is
        // the order in which a match by name alone would go wrong.
        EXPECT_EQ(Id(cache.FindItem(c.firstPath + "/sub/f.txt")), f1->id());
        if (c.invalidateBetween) cache.Invalidate();
        CSyncRootPtr r2 = makeRoot(c.second, c.secondPath);
        // If the second call returned the first root, the checks that follow would compare a
        // project with itself.
        ASSERT_NE(r1->id(), r2->id());
        CSyncItemPtr p2 = AddDocs(*r2, "102");
        CSyncItemPtr d2 = Add(p2->id(), ITEM_TYPE_FOLDER, "sub");
        CSyncItemPtr f2 = Add(d2->id(), ITEM_TYPE_FILE, "f.txt");

        // The first pass runs on whatever the set-up left cached. It ends by dropping the tree, so
        // the second has to find the same answers from the database.
        for (int pass = 0; pass < 2; ++pass) {
            SCOPED_TRACE(pass == 0 ? "cached" : "after invalidation");
            EXPECT_EQ(Id(cache.FindItem(c.secondPath)), p2->id());
            EXPECT_EQ(Id(cache.FindItem(c.secondPath + "/sub/f.txt")), f2->id());
            EXPECT_EQ(Id(cache.FindItem(ITEM_TYPE_FOLDER, c.secondPath + "/sub")), d2->id());
            EXPECT_EQ(Id(cache.FindItem(c.firstPath + "/sub/f.txt")), f1->id());
            EXPECT_EQ(Path(f2), c.secondPath + "/sub/f.txt");
            EXPECT_EQ(Path(f1), c.firstPath + "/sub/f.txt");
            EXPECT_EQ(Id(cache.FindRootFolderForPath(c.secondPath + "/sub")), p2->id());
            EXPECT_EQ(Id(cache.FindRootFolderForItem(f2.Get())), p2->id());
            CSyncRootPtr found = cache.FindProjectRootForPath(c.secondPath + "/sub");
            EXPECT_EQ(found ? found->id() : -1, r2->id());
            const std::string full = c.secondPath + "/sub/f.txt";  // the parsed path refers to it
            CParsedPath parsed(full, 1);
            CPathCache::SFindInfo info = cache.FindItem(parsed, 0);
            EXPECT_EQ(Id(info.m_Item), f2->id());
            EXPECT_EQ(info.m_Root ? info.m_Root->id() : -1, r2->id());
            // Asks for the project's top folder as well as the one below it, since the top folder
            // is where the two projects have the same name.
            for (const std::string& folder : {c.secondPath, c.secondPath + "/sub"}) {
                CParsedPath parsedFolder(folder, 1);
                CPathCache::SFindInfo folderInfo = cache.FindItem(ITEM_TYPE_FOLDER, parsedFolder, 0);
                EXPECT_EQ(Id(folderInfo.m_Item), folder == c.secondPath ? p2->id() : d2->id()) << folder;
                EXPECT_EQ(folderInfo.m_Root ? folderInfo.m_Root->id() : -1, r2->id()) << folder;
            }
            const SProjectNode* project = cache.FindProjectForPath(c.secondPath + "/sub/f.txt");
            EXPECT_EQ(project && project->m_Project ? project->m_Project->folder_id() : -1, p2->id());
            cache.Invalidate();
        }
        // Releases the tables while they still exist, before the next case builds new ones.
        cache.Halt();
    }
}

}  // namespace
}  // namespace velko::sync
