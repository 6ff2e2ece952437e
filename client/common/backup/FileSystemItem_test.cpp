/*
 * Checks the folder tree against real folders made in a temporary folder, with an invented volume
 * list and home in place of the user's own. The tree keeps its roots, sources and hiding rules in
 * static state, so the fixture installs them before a test and takes them down after it. A test
 * makes its folders first, since children are read from disk once, then reaches nodes, changes
 * flags or reports sizes, and compares the flags, marks, sizes and stored pairs that come back.
 */
#include "client/common/backup/FileSystemItem.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>

#include "tests/support/TempFolder.h"

namespace velko::client::backup {
namespace {

using Pairs = std::vector<std::pair<std::string, bool>>;

// The stored pairs that lie below folder, in order.
Pairs PairsBelow(const std::string& folder) {
    Pairs out;
    plist_t list = zmr_FileSystemItem::getPathsAndFlags();
    for (uint32_t i = 0; i < plist_array_get_size(list); ++i) {
        plist_t pair = plist_array_get_item(list, i);
        char* s = nullptr;
        // plist_get_string_val hands out a copy that is freed here, while the items from
        // plist_array_get_item belong to list and go with plist_free.
        plist_get_string_val(plist_array_get_item(pair, 0), &s);
        uint8_t b = 0;
        plist_get_bool_val(plist_array_get_item(pair, 1), &b);
        std::string path = s ? s : "";
        free(s);
        if (PathLiesUnder(path, folder)) out.push_back({path, b != 0});
    }
    plist_free(list);
    return out;
}

// children() reads the disk on its first call and keeps the result, so a folder made later does
// not show up until the roots are released.
std::vector<std::string> ChildNames(zmr_FileSystemItem* node) {
    std::vector<std::string> names;
    for (const auto& c : node->children()) names.push_back(c->relativePath());
    return names;
}

// Home and the volumes usb and ext are plain folders in the temporary folder; only the injected
// volume list makes the latter two volumes.
class FolderTree : public ::testing::Test {
protected:
    void SetUp() override {
        m_Home = m_Dir.MakeFolder("home");
        m_Dir.MakeFolder("home/Desktop/notes");
        m_Dir.MakeFolder("home/Documents");
        m_Dir.MakeFolder("media/usb/Photos");
        m_Dir.MakeFolder("media/ext/Films");
        m_Volumes = {"/", m_Dir / "media/usb", m_Dir / "media/ext"};
        // Comes last because it reads m_Home and m_Volumes. It also clears the excluded volumes of
        // an earlier test, which TearDown leaves set.
        Use({});
    }
    void TearDown() override {
        // The roots go first, so that no node built under this test's rules outlives them. Empty
        // sources bring back the live mount table and the user's own folders.
        zmr_FileSystemItem::releaseRootItems();
        zmr_FileSystemItem::setExcludedPath("");
        zmr_FileSystemItem::setExcludedPathsPatterns({});
        zmr_FileSystemItem::setSources({});
    }
    void Use(const std::vector<std::string>& excludedVolumes) {
        // The old roots are dropped before the sources change, so pointers got from Node must not
        // be kept across a call of Use.
        zmr_FileSystemItem::releaseRootItems();
        SFolderTreeSources s;
        // The function stays in static state, so it holds a copy of the list and does not depend
        // on the fixture object.
        auto volumes = m_Volumes;
        s.volumePaths = [volumes] { return volumes; };
        s.home = m_Home;
        s.desktop = m_Home + "/Desktop";
        s.documents = m_Home + "/Documents";
        s.mountRoots = {m_Dir / "media"};
        zmr_FileSystemItem::setSources(s);
        zmr_FileSystemItem::setExcludedVolumes(excludedVolumes);
    }
    // Starts at "/", so for a folder in home this gives the row inside the "/" tree, not the
    // shortcut root.
    zmr_FileSystemItem* Node(const std::string& path) {
        return zmr_FileSystemItem::rootFilesystemItem()->createSubpath(path);
    }

    velko::testing::CTempFolder m_Dir;
    std::string m_Home;
    std::vector<std::string> m_Volumes;
};

TEST_F(FolderTree, RootsAreVolumesThenShortcuts) {
    std::vector<std::string> paths;
    for (const auto& r : zmr_FileSystemItem::getRootItems()) paths.push_back(r->fullPath());
    // The volumes keep the order of the injected list, usb before ext; they are not sorted here.
    EXPECT_EQ(paths, (std::vector<std::string>{"/", m_Dir / "media/usb", m_Dir / "media/ext", m_Home + "/Desktop",
                                                m_Home, m_Home + "/Documents"}));
    EXPECT_EQ(zmr_FileSystemItem::numberOfVolumes(), 3u);

    // An excluded volume is not offered.
    Use({m_Dir / "media/ext"});
    EXPECT_EQ(zmr_FileSystemItem::numberOfVolumes(), 2u);
    // With ext gone from the roots, "/" is the volume left that holds the path.
    EXPECT_EQ(zmr_FileSystemItem::findVolumeItemForPath(m_Dir / "media/ext/Films")->fullPath(), "/");
}

TEST_F(FolderTree, HiddenFoldersAreNoRows) {
    m_Dir.MakeFolder("t/Plain");
    m_Dir.MakeFolder("t/.hidden");
    m_Dir.MakeFolder("t/Cache");
    m_Dir.MakeFolder("t/plain");  // differs only in case: a folder of its own
    m_Dir.MakeFolder("t/Master");
    m_Dir.MakeFolder("t/<b>bold&amp;");
    m_Dir.Write("t/file.txt", "x");
    m_Dir.Link("t/link", m_Dir / "t/Plain");
    // Both rules are set before Node first reads t. The upper-case pattern has to hide "Cache", so
    // patterns ignore case although paths do not.
    zmr_FileSystemItem::setExcludedPathsPatterns({"*/CACHE"});
    zmr_FileSystemItem::setExcludedPath(m_Dir / "t/Master");
    auto* t = Node(m_Dir / "t");
    ASSERT_NE(t, nullptr);
    // Three of the six folders remain, in byte order: '<' (0x3C), 'P' (0x50), 'p' (0x70). Markup
    // characters in a name come back unchanged.
    EXPECT_EQ(ChildNames(t), (std::vector<std::string>{"<b>bold&amp;", "Plain", "plain"}));

    // Without sync the master folder is a folder like any other.
    zmr_FileSystemItem::releaseRootItems();
    zmr_FileSystemItem::setExcludedPath("");
    Use({});
    // Only the path rule was cleared. The pattern is still set, so Master appears while Cache
    // stays hidden.
    EXPECT_EQ(ChildNames(Node(m_Dir / "t")), (std::vector<std::string>{"<b>bold&amp;", "Master", "Plain", "plain"}));

    // The kernel's trees and the mount roots are no rows of "/".
    auto rootNames = ChildNames(zmr_FileSystemItem::rootFilesystemItem());
    // The fixture's own mount root lies in the temporary folder, yet the standard ones have to
    // stay hidden too.
    for (const char* hidden : {"proc", "sys", "dev", "run", "media", "mnt"}) {
        EXPECT_EQ(std::count(rootNames.begin(), rootNames.end(), hidden), 0) << hidden;
    }
    EXPECT_EQ(zmr_FileSystemItem::insertUserPath("/proc/self", true, false), nullptr);
}

TEST_F(FolderTree, StoredPairsBecomeCheckStatesAndComeBack) {
    m_Dir.MakeFolder("d/a/b/x");
    m_Dir.MakeFolder("d/a/c");
    m_Dir.MakeFolder("d/e");
    const Pairs stored = {{m_Dir / "d/a", true}, {m_Dir / "d/a/b", false}, {m_Dir / "d/e", true}};
    for (const auto& [path, flag] : stored) {
        auto* node = zmr_FileSystemItem::insertUserPath(path, flag, false);
        ASSERT_NE(node, nullptr) << path;
        node->expandToItem();
    }
    struct {
        const char* path;
        bool checked;
    } table[] = {{"d", false}, {"d/a", true}, {"d/a/b", false}, {"d/a/b/x", false}, {"d/a/c", true}, {"d/e", true}};
    // x and c have no pair of their own and take the flag of the nearest stored folder above: x is
    // false from b, c is true from a.
    for (const auto& row : table) EXPECT_EQ(Node(m_Dir / row.path)->checkFlag(), row.checked) << row.path;
    EXPECT_TRUE(Node(m_Dir / "d")->shouldBeExpanded());
    EXPECT_TRUE(Node(m_Dir / "d")->shouldBeMarked());
    // A pair is written only where a flag differs from the one inherited: a is true under the
    // unchecked d, b false under a, e true under d.
    EXPECT_EQ(PairsBelow(m_Dir.Path()), stored);

    // Checking a folder inside a checked one writes nothing for it.
    Node(m_Dir / "d/a/b")->changeStoreFlag(true);
    EXPECT_EQ(PairsBelow(m_Dir.Path()), (Pairs{{m_Dir / "d/a", true}, {m_Dir / "d/e", true}}));
}

TEST_F(FolderTree, PartialMarksFollowTheSelection) {
    m_Dir.MakeFolder("p/one/deep");
    m_Dir.MakeFolder("p/two");
    auto* deep = Node(m_Dir / "p/one/deep");
    auto* two = Node(m_Dir / "p/two");
    // The marks belong on the folders above, up to "/", and not on the checked folder itself.
    deep->changeStoreFlag(true);
    EXPECT_TRUE(Node(m_Dir / "p/one")->shouldBeMarked());
    EXPECT_TRUE(Node(m_Dir / "p")->shouldBeMarked());
    EXPECT_TRUE(zmr_FileSystemItem::rootFilesystemItem()->shouldBeMarked());
    EXPECT_FALSE(deep->shouldBeMarked());

    two->changeStoreFlag(true);
    deep->changeStoreFlag(false);  // a sibling stays checked: the marks above stay
    // one has lost its only checked descendant, while p still has two.
    EXPECT_FALSE(Node(m_Dir / "p/one")->shouldBeMarked());
    EXPECT_TRUE(Node(m_Dir / "p")->shouldBeMarked());
    two->changeStoreFlag(false);  // the only one: every mark goes
    EXPECT_FALSE(Node(m_Dir / "p")->shouldBeMarked());
    EXPECT_FALSE(zmr_FileSystemItem::rootFilesystemItem()->shouldBeMarked());
}

TEST_F(FolderTree, StoredPathOnAnAbsentVolumeKeepsItsPlace) {
    // media/stick is not made on disk. As media is a mount root, the first name below it counts as
    // the volume and Work/2024 as a path on it.
    const std::string gone = m_Dir / "media/stick/Work/2024";
    auto* node = zmr_FileSystemItem::insertUserPath(gone, true, false);
    ASSERT_NE(node, nullptr);
    EXPECT_TRUE(node->isMissing());
    auto* volume = zmr_FileSystemItem::findVolumeItemForPath(gone);
    EXPECT_EQ(volume->fullPath(), m_Dir / "media/stick");
    EXPECT_EQ(volume->relativePath(), "stick");
    EXPECT_EQ(zmr_FileSystemItem::numberOfVolumes(), 4u);
    // Among the volume roots by name, "/" first.
    EXPECT_EQ(zmr_FileSystemItem::rootChildAtIndex(0)->fullPath(), "/");
    // "stick" sorts before "usb", the first volume after "/", which gives it index 1.
    EXPECT_EQ(zmr_FileSystemItem::rootChildAtIndex(1)->relativePath(), "stick");
    EXPECT_EQ(PairsBelow(m_Dir.Path()), (Pairs{{gone, true}}));
}

TEST_F(FolderTree, ExcludedVolumeKeepsGrandfatheredPaths) {
    Use({m_Dir / "media/ext"});
    // A path on an excluded volume is refused unless the last argument is true; then it keeps its
    // node and its pair.
    EXPECT_EQ(zmr_FileSystemItem::insertUserPath(m_Dir / "media/ext/Films", true, false), nullptr);
    auto* kept = zmr_FileSystemItem::insertUserPath(m_Dir / "media/ext/Films", true, true);
    ASSERT_NE(kept, nullptr);
    EXPECT_EQ(PairsBelow(m_Dir.Path()), (Pairs{{m_Dir / "media/ext/Films", true}}));
}

TEST_F(FolderTree, ShortcutAndFolderShareTheirState) {
    // The shortcut is a root without a parent, and Node finds a second node for the same folder. A
    // flag set on one must show on the other and mark the folders above it.
    auto* shortcut = zmr_FileSystemItem::findRootItemForPath(m_Home + "/Desktop");
    ASSERT_EQ(shortcut->fullPath(), m_Home + "/Desktop");
    ASSERT_EQ(shortcut->parent(), nullptr);
    shortcut->changeStoreFlag(true);
    auto* inside = Node(m_Home + "/Desktop");
    ASSERT_NE(inside, shortcut);
    EXPECT_TRUE(inside->checkFlag());
    EXPECT_TRUE(Node(m_Home)->shouldBeMarked());
    // Sizes reported through one reach the other.
    ASSERT_NE(Node(m_Home + "/Desktop/notes"), nullptr);
    inside->resetScanState(zmr_FileSystemItem::kScanRequested);
    // The offset is where the names below the node begin. For "/h/Desktop", 10 characters, it is
    // 11, and "/h/Desktop/notes" read from there is "notes"; for the node's own path it lies past
    // the end.
    inside->updateSubpath(m_Home + "/Desktop", inside->fullPath().size() + 1, 700);
    inside->updateSubpath(m_Home + "/Desktop/notes", inside->fullPath().size() + 1, 300);
    // The subfolder finishes before its parent, the order in which the scanner reports.
    inside->setScannedPath(m_Home + "/Desktop/notes", inside->fullPath().size() + 1);
    inside->setScannedPath(m_Home + "/Desktop", inside->fullPath().size() + 1);
    EXPECT_EQ(shortcut->getScanningState(), zmr_FileSystemItem::kSubtreeScanned);
    // 700 bytes of its own files and 300 from notes.
    EXPECT_EQ(shortcut->getVisualSize(), 1000);
    // Counted once: the shortcut is no volume.
    EXPECT_EQ(zmr_FileSystemItem::getSelectionSizeOfTree(), 1000);
    // Unchecking the subfolder takes its bytes out.
    Node(m_Home + "/Desktop/notes")->changeStoreFlag(false);
    EXPECT_EQ(zmr_FileSystemItem::getSelectionSizeOfTree(), 700);
    // Two nodes stand for Desktop, yet its pair is written once.
    EXPECT_EQ(PairsBelow(m_Home), (Pairs{{m_Home + "/Desktop", true}, {m_Home + "/Desktop/notes", false}}));
}

TEST_F(FolderTree, TopLevelItemsAndScanBookkeeping) {
    m_Dir.MakeFolder("s/a/b");
    m_Dir.MakeFolder("s/c");
    Node(m_Dir / "s/a")->changeStoreFlag(true);
    Node(m_Dir / "s/c")->changeStoreFlag(true);
    auto top = zmr_FileSystemItem::findTopLevelItems();
    std::vector<std::string> paths;
    for (auto* n : top) paths.push_back(n->fullPath());
    // s/a/b would not be listed: a already covers it, and only the topmost checked folders count.
    EXPECT_EQ(paths, (std::vector<std::string>{m_Dir / "s/a", m_Dir / "s/c"}));
    // No sizes have been reported for a and c, so the computation still counts as running.
    EXPECT_TRUE(zmr_FileSystemItem::isComputationInTreeRunnig());
    EXPECT_EQ(Node(m_Dir / "s/a/b")->findParentTopItem(), Node(m_Dir / "s/a"));
    EXPECT_FALSE(Node(m_Dir / "s/a/b")->canCancelScan());
    EXPECT_TRUE(Node(m_Dir / "s")->findParentTopItem() == nullptr);
}

}  // namespace
}  // namespace velko::client::backup
