/*
 * Checks the backup selection from the bare tree up to the combined answers. The first group
 * builds folder configurations directly and compares path and subtree answers, traversal, patterns
 * and the cost of adding many names. The second group uses a fixture that installs a small
 * selection in a storage configuration, then swaps filters or folders to vary one condition at a
 * time. The last test swaps configurations while another thread keeps asking. Most paths need not
 * exist on disk; one test creates real files because sizes and directory entries are read from
 * them.
 */
#include "common/config/StorageConfiguration.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <time.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/TempFolder.h"

namespace velko {
namespace {

// The parsed path refers to the argument's text, which outlives it here even when the caller
// passes a literal and a temporary string is made.
bool Stored(const CFolderConfiguration& c, const std::string& path) {
    CParsedPath p(path, 1);
    return c.IsPathStored(p);
}
bool SubtreeStored(const CFolderConfiguration& c, const std::string& path) {
    CParsedPath p(path, 1);
    return c.IsPathSubtreeStored(p);
}

struct SPathCase {
    const char* path;
    bool stored;
    // True whenever stored is true; it differs only for a path that is not stored but has a stored
    // folder below.
    bool subtree;
};

void Check(const CFolderConfiguration& c, std::initializer_list<SPathCase> cases) {
    for (const auto& k : cases) {
        // The path is printed on failure, as all cases share these two lines.
        EXPECT_EQ(Stored(c, k.path), k.stored) << k.path;
        EXPECT_EQ(SubtreeStored(c, k.path), k.subtree) << k.path;
    }
}

TEST(ConfigFolderConfiguration, NewConfigurationStoresNothing) {
    CFolderConfiguration c;
    Check(c, {{"/", false, false}, {"/Users/a", false, false}});
}

TEST(ConfigFolderConfiguration, DeepestConfiguredNodeDecides) {
    CFolderConfiguration c;
    c.SetPathStored("/Users/a", true);
    c.SetPathStored("/Users/a/Temp", false);
    c.SetPathStored("/Users/a/Temp/Keep", true);
    // /Users exists only as an inheriting node made on the way to "a", so it takes the root's "not
    // stored". Temp/x has no node of its own, so the stored Keep beside it does not make its
    // subtree stored.
    Check(c, {
                 {"/", false, true},
                 {"/Users", false, true},
                 {"/Users/a", true, true},
                 {"/Users/a/Other/y", true, true},
                 {"/Users/a/Temp", false, true},  // a stored folder lies below
                 {"/Users/a/Temp/x", false, false},
                 {"/Users/a/Temp/Keep/z", true, true},
                 {"/Users/b", false, false},
             });
}

TEST(ConfigFolderConfiguration, SubtreeOfNotStoredLeafIsNotStored) {
    CFolderConfiguration c;
    c.SetPathStored("/Users/a", true);
    c.SetPathStored("/Users/a/Temp", false);
    // Temp has a node but no children, while "deeper" has no node at all; the two cases leave
    // IsPathSubtreeStored by different returns.
    Check(c, {{"/Users/a/Temp", false, false}, {"/Users/a/Temp/deeper", false, false}});
    CFolderConfiguration d;
    d.SetPathStored("/Users/a/Documents", true);
    Check(d, {{"/Users", false, true}, {"/Users/a/Documents/x", true, true}});
}

// Linux file systems are case-sensitive: two spellings are two folders.
TEST(ConfigFolderConfiguration, NamesCompareByteForByte) {
    CFolderConfiguration c;
    c.SetPathStored("/x/Docs", true);
    c.SetPathStored("/x/docs", false);
    // DOCS matches neither spelling, so the walk ends at "x", which inherits "not stored" from the
    // root.
    Check(c, {{"/x/Docs/a", true, true}, {"/x/docs/a", false, false}, {"/x/DOCS/a", false, false}});
    ASSERT_NE(c.Root()->FindChild("x"), nullptr);
    // A lookup that ignored case would have found Docs again and left a single child with the
    // later setting.
    EXPECT_EQ(c.Root()->FindChild("x")->Children().size(), 2u);
    EXPECT_EQ(c.Root()->FindChild("X"), nullptr);
}

// Excluded files are nodes of the selection, often thousands in one folder, and the selection is
// built at every start and reload: its cost must grow with the number of names, not with its
// square (200,000 names took 71 s). The thread's CPU time for 16 times the names is about 16
// times as much when each is found by name, 256 times when compared with every earlier one.
TEST(ConfigFolderConfiguration, ManyNamesInOneFolderAreAddedInLinearTime) {
    auto build = [](int count) {
        std::vector<std::string> names;  // the parsed paths refer to them
        for (int i = 0; i < count; ++i) names.push_back("/home/u/folder/file-" + std::to_string(i) + ".txt");
        std::vector<CParsedPath> paths;
        // All names are in place before the first path is parsed, because a growing vector could
        // move the strings the paths refer to. Parsing here also keeps its cost out of the
        // measured time.
        for (const std::string& name : names) paths.emplace_back(name, 1);
        double best = 1e9;
        for (int run = 0; run < 3; ++run) {
            // Each run needs an empty tree; on a filled one AddPath would only find existing
            // nodes.
            CStorageNode::Ptr root(new CStorageNode());
            timespec start {}, end {};
            clock_gettime(CLOCK_THREAD_CPUTIME_ID, &start);
            for (const CParsedPath& path : paths) root->AddPath(path, CStorageNode::kNotStore);
            clock_gettime(CLOCK_THREAD_CPUTIME_ID, &end);
            // The smallest of three runs is the one least disturbed by other work. A negative
            // nanosecond difference corrects the seconds: 2 s and -500,000,000 ns give 1.5 s.
            best = std::min(best, double(end.tv_sec - start.tv_sec) + double(end.tv_nsec - start.tv_nsec) * 1e-9);
            const CStorageNode* folder = root->FindChild("home")->FindChild("u")->FindChild("folder");
            EXPECT_EQ(folder->Children().size(), size_t(count));
            // The last name added must be found and the next number must not, so the index is
            // checked for false hits as well as misses.
            EXPECT_EQ(folder->FindChild("file-" + std::to_string(count - 1) + ".txt")->Status(), CStorageNode::kNotStore);
            EXPECT_EQ(folder->FindChild("file-" + std::to_string(count) + ".txt"), nullptr);
        }
        return best;
    };
    const double small = build(1000), large = build(16000);
    // The bound of 48 leaves three times the linear factor of 16 for noise and is still far below
    // the quadratic 256.
    EXPECT_LT(large, 48 * small) << small << " s for 1,000 names, " << large << " s for 16,000";
}

// Past the first few children a folder finds them by name: adding, finding and dropping them
// keeps the answers the same as the walk in order.
TEST(ConfigFolderConfiguration, FoldersWithManyChildrenKeepTheirAnswers) {
    CFolderConfiguration c;
    c.SetPathStored("/m", true);
    // Forty children take the folder well past the eight that are searched in order. Even numbers
    // repeat the parent's setting and odd ones oppose it, so a wrong lookup shows up as a wrong
    // answer.
    for (int i = 0; i < 40; ++i) c.SetPathStored("/m/d" + std::to_string(i), i % 2 == 0);
    for (int i = 0; i < 40; ++i) EXPECT_EQ(Stored(c, "/m/d" + std::to_string(i) + "/f"), i % 2 == 0) << i;
    // A name missing from the index must fall back to the stored parent.
    EXPECT_TRUE(Stored(c, "/m/other"));
    c.SetTopLevelPathStored("/m", false);
    // d0 was marked stored before, so this answer shows that its old node is no longer found after
    // the children were dropped.
    EXPECT_FALSE(Stored(c, "/m/d0/f"));
    c.SetPathStored("/m/d0", true);
    EXPECT_TRUE(Stored(c, "/m/d0/f"));
    // The folder starts again with one child and is back to the search in order.
    EXPECT_EQ(c.Root()->FindChild("m")->Children().size(), 1u);
}

TEST(ConfigFolderConfiguration, FixedRules) {
    CFolderConfiguration c;
    // With the root stored, each false below can come only from the fixed rules. Newline is 0x0A
    // and inside the refused range; tab 0x09, 0x1A and 0x7F are outside it. A dot counts only at
    // the start of a component.
    c.SetPathStored("/", true);
    Check(c, {
                 {"/Users/a/.ssh/config", false, false},
                 {"/Users/a/new\nline", false, false},
                 {"/Users/a/tab\tname", true, true},
                 {"/Users/a/x\x1a", true, true},
                 {"/Users/a/x\x7f", true, true},
                 {"/Users/a/x\x01", false, false},
                 {"/Volumes/T/Backups.backupdb/x", false, false},
                 {"/Volumes/T/backups.backupdb/x", true, true},
                 {"/Users/a/b.c", true, true},
             });
}

TEST(ConfigFolderConfiguration, TopLevelDropsDeeperSettings) {
    CFolderConfiguration c;
    c.SetPathStored("/h/a/x", true);
    c.SetPathStored("/h/a/y", true);
    // Had x and y kept their marks, they would still be stored and "/h/a" would have a stored
    // subtree.
    c.SetTopLevelPathStored("/h/a", false);
    Check(c, {{"/h/a/x", false, false}, {"/h/a", false, false}});
    EXPECT_TRUE(c.Root()->FindChild("h")->FindChild("a")->Children().empty());
}

TEST(ConfigFolderConfiguration, FindTopLevelPaths) {
    CFolderConfiguration c;
    c.SetPathStored("/h/a", true);
    c.SetPathStored("/h/a/b", true);
    c.SetPathStored("/h/c", false);
    c.SetPathStored("/h/c/d", true);
    c.SetPathStored("/v", true);
    std::vector<std::string> paths;
    CFolderConfiguration::FindTopLevelPaths(c.Root().Get(), paths);
    // The order is that of insertion. /h/a/b is covered by /h/a and is not listed, while /h/c/d is
    // found through a folder that is not stored.
    EXPECT_EQ(paths, (std::vector<std::string>{"/h/a", "/h/c/d", "/v"}));

    c.SetPathStored("/", true);
    paths.clear();
    CFolderConfiguration::FindTopLevelPaths(c.Root().Get(), paths);
    // The deeper marks are still in the tree, but the search stops at the stored root.
    EXPECT_EQ(paths, (std::vector<std::string>{"/"}));
}

TEST(ConfigFolderConfiguration, TraverseStopsAndSkips) {
    CFolderConfiguration c;
    c.SetPathStored("/a/b", true);
    c.SetPathStored("/a/c", true);
    c.SetPathStored("/d", true);
    std::vector<std::string> seen;
    // A lambda without captures converts to the plain function pointer the traversal takes, so the
    // list of seen paths travels through data.
    auto skipA = [](CStorageNode* n, void* data) -> int {
        static_cast<std::vector<std::string>*>(data)->push_back(n->Path());
        return n->Name() == "a" ? 1 : 0;
    };
    // Skipping the children of "a" leaves out /a/b and /a/c but not the sibling /d, and the result
    // stays true.
    EXPECT_TRUE(c.Root()->TraverseNodes(skipA, &seen));
    EXPECT_EQ(seen, (std::vector<std::string>{"/", "/a", "/d"}));
    seen.clear();
    auto stopAtB = [](CStorageNode* n, void* data) -> int {
        static_cast<std::vector<std::string>*>(data)->push_back(n->Path());
        return n->Name() == "b" ? 2 : 0;
    };
    // The 2 returned at "b" ends everything: the false passes up through "a" and the root, so
    // neither /a/c nor /d is seen.
    EXPECT_FALSE(c.Root()->TraverseNodes(stopAtB, &seen));
    EXPECT_EQ(seen, (std::vector<std::string>{"/", "/a", "/a/b"}));
}

TEST(ConfigFolderConfiguration, ExclusionPatterns) {
    // Has to be set before the patterns are added, because "~" is expanded at that moment and not
    // when a path is tested.
    velko::testing::CEnvGuard home("HOME", "/home/me");
    CFolderConfiguration c;
    c.AddFolderExclusionPattern("/Users/*/Library");
    c.AddFolderExclusionPattern("~/scratch");
    c.AddFileExclusionPattern("*.iso");
    // The list returns the expanded pattern, not the text that was passed in.
    EXPECT_EQ(c.FolderExclusionPatterns()[1], "/home/me/scratch");
    const struct {
        const char* path;
        bool folderExcluded;
        bool fileExcluded;
    } cases[] = {
        {"/Users/a/Library", true, false},
        {"/Users/a/Library/Prefs/x", true, false},
        {"/Users/a/b/Library", true, false},  // "*" matches "/"
        {"/users/A/library", true, false},    // patterns fold case
        {"/Users/a/Libraryx", false, false},
        {"/home/me/scratch/big.ISO", true, true},
        {"/home/me/scratchy", false, false},
    };
    for (const auto& k : cases) {
        EXPECT_EQ(c.TestFolderForExclusionList(k.path), k.folderExcluded) << k.path;
        EXPECT_EQ(c.TestFileForExclusionList(k.path), k.fileExcluded) << k.path;
    }
    // A configuration without folder patterns excludes nothing.
    EXPECT_FALSE(CFolderConfiguration().TestFolderForExclusionList("/anything"));
}

class ConfigStorageConfiguration : public ::testing::Test {
protected:
    void SetUp() override {
        // Built completely before it is installed, since queries may read an installed
        // configuration without a lock.
        CFolderConfiguration::Ptr folders(new CFolderConfiguration());
        folders->SetPathStored("/u", true);
        folders->SetPathStored("/u/tmp", false);
        folders->AddFolderExclusionPattern("/u/*/cache");
        folders->AddFileExclusionPattern("*.bak");
        m_Storage->SetFolderConfiguration(folders);
    }
    void SetFilters(std::vector<std::string> include, std::vector<std::string> exclude, int64_t max) {
        m_Storage->SetFilterConfiguration(CFilterConfigurationPtr(new CFilterConfiguration(include, exclude, true, max)));
    }
    CStorageConfiguration::Ptr m_Storage{new CStorageConfiguration()};
};

TEST_F(ConfigStorageConfiguration, PathAndSubtreeAnswersIncludeFolderPatterns) {
    const struct {
        const char* path;
        bool stored;
        bool subtree;
    } cases[] = {
        {"/u/a", true, true},
        {"/u/a/cache", false, false},
        {"/u/a/cache/x", false, false},
        {"/u/tmp/x", false, false},
        {"/", false, true},
    };
    for (const auto& k : cases) {
        const std::string path = k.path;  // the parsed path refers to it
        CParsedPath p(path, 1);
        EXPECT_EQ(m_Storage->IsPathStored(p), k.stored) << k.path;
        EXPECT_EQ(m_Storage->IsPathSubtreeStored(p), k.subtree) << k.path;
    }
}

TEST_F(ConfigStorageConfiguration, FileAnswersWithSizeNameAndPatterns) {
    // The limit is 5,242,880 bytes. "*.tmp" is tested on the last component by the filters,
    // whereas the fixture's "*.bak" is a file pattern tested on the whole path.
    SetFilters({}, {"*.tmp"}, 5 * 1048576);
    const struct {
        const char* path;
        int64_t size;
        bool stored;
    } cases[] = {
        {"/u/a/doc.txt", 100, true},
        {"/u/a/doc.txt", 10 * 1048576, false},  // over the limit
        {"/u/a/doc.tmp", 100, false},           // name filter
        {"/u/a/doc.bak", 100, false},           // file pattern
        {"/u/tmp/doc.txt", 100, false},         // not selected
        {"/u/a/.doc.txt", 100, false},          // hidden
        // Folder patterns are the callers' business here: they reached the file through the folder.
        {"/u/a/cache/doc.txt", 100, true},
    };
    for (const auto& k : cases) EXPECT_EQ(m_Storage->IsFileStored(k.path, k.size), k.stored) << k.path;

    SetFilters({}, {}, 0);
    // The cast comes before the shift because 1 << 40 does not fit a 32-bit int.
    EXPECT_TRUE(m_Storage->IsFileStored("/u/a/huge.iso", int64_t(1) << 40));  // no limit
}

TEST_F(ConfigStorageConfiguration, FileOnDiskAndNameAndPath) {
    velko::testing::CTempFolder tmp;
    ASSERT_FALSE(tmp.Path().empty());
    CFolderConfiguration::Ptr folders(new CFolderConfiguration());
    folders->SetPathStored(tmp.Path(), true);
    folders->AddFolderExclusionPattern(tmp.Path() + "/skip");
    m_Storage->SetFolderConfiguration(folders);
    mkdir((tmp / "skip").c_str(), 0700);
    // ftruncate gives the file its length without writing data. A failed ASSERT returns only from
    // this lambda, which must therefore return void.
    auto write = [](const std::string& path, size_t size) {
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(ftruncate(fd, static_cast<off_t>(size)), 0);
        close(fd);
    };
    write(tmp / "small", 10);
    write(tmp / "big", 2 * 1048576);
    write(tmp / "skip/in", 10);

    // The limit of 1,048,576 lies between the 10 bytes of small and the 2,097,152 of big.
    SetFilters({}, {}, 1048576);
    EXPECT_TRUE(m_Storage->IsFileStored(tmp / "small"));
    EXPECT_FALSE(m_Storage->IsFileStored(tmp / "big"));
    EXPECT_FALSE(m_Storage->IsFileStored(tmp / "missing"));  // size unreadable
    EXPECT_FALSE(m_Storage->IsFileStored(tmp / "skip/in"));  // parent folder excluded
    SetFilters({}, {}, 0);
    EXPECT_TRUE(m_Storage->IsFileStored(tmp / "missing"));   // no limit: the disk is not asked
    EXPECT_TRUE(m_Storage->IsFileNameAndPathStored(tmp / "big"));
    // Here the path is the excluded folder itself, which matches without looking at a parent.
    EXPECT_FALSE(m_Storage->IsFileNameAndPathStored(tmp / "skip"));
    EXPECT_FALSE(m_Storage->IsFileNameAndPathStored(tmp / "skip/in"));

    CDirectoryEntry dir;
    ASSERT_EQ(dir.Load(tmp / "skip"), 0);
    // A directory goes through the subtree question, where the folder pattern answers before the
    // stored tree is asked.
    EXPECT_TRUE(m_Storage->IsDirectoryScanExcluded(tmp / "skip", dir));
    CDirectoryEntry file;
    ASSERT_EQ(file.Load(tmp / "small"), 0);
    EXPECT_FALSE(m_Storage->IsDirectoryScanExcluded(tmp / "small", file));
    SetFilters({}, {"small"}, 0);
    // The same loaded entry changes its answer because the new filter refuses its name; nothing is
    // read again from the disk.
    EXPECT_TRUE(m_Storage->IsDirectoryScanExcluded(tmp / "small", file));
}

// Queries on other threads keep a consistent configuration while the main thread swaps it.
TEST_F(ConfigStorageConfiguration, ConcurrentReplaceAndQuery) {
    std::atomic<bool> stop{false};
    std::atomic<int> wrong{0};
    std::thread reader([&] {
        const std::string path = "/u/a/file.txt";
        while (!stop.load()) {
            // Each configuration installed during this test stores this file, so a single refusal
            // means a query saw something inconsistent. Failures are counted here and judged after
            // the join.
            if (!m_Storage->IsFileStored(path, 1)) wrong++;
        }
    });
    for (int i = 0; i < 300; ++i) {
        CFolderConfiguration::Ptr folders(new CFolderConfiguration());
        folders->SetPathStored("/u", true);
        m_Storage->SetFolderConfiguration(folders);
        SetFilters({}, {"*.bak"}, 0);
    }
    // The reader loops until this is set, so the join would otherwise not return.
    stop = true;
    reader.join();
    EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace velko
