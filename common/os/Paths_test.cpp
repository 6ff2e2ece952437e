/*
 * Pins down how path strings are cut, joined, expanded and resolved, mostly at the edges: root,
 * empty input, trailing and doubled slashes. The parsing and splitting cases compare plain string
 * results. The tilde cases set HOME first, and the user-name case takes its expected value from
 * the password database. The link case builds a real folder with a symbolic link, and the last
 * test checks which lengths PathWithinLimits accepts for a whole path and for one component.
 */
#include "common/os/Paths.h"

#include <gtest/gtest.h>
#include <pwd.h>

#include <climits>

#include "common/os/PathLimits.h"

#include "tests/support/TempFolder.h"

namespace velko {
namespace {

// Copies the components out while path is alive, because the parsed path refers to the string
// instead of owning it.
std::vector<std::string> Components(const std::string& path, unsigned start) {
    CParsedPath parsed(path, start);
    std::vector<std::string> result;
    for (size_t i = 0; i < parsed.ComponentCount(); ++i) result.push_back(parsed.GetComponent(i));
    return result;
}

TEST(ParsedPath, Components) {
    using V = std::vector<std::string>;
    EXPECT_EQ(Components("/Users/me/Documents", 1), (V{"Users", "me", "Documents"}));
    EXPECT_EQ(Components("/a/b", 1), (V{"a", "b"}));
    EXPECT_EQ(Components("/a/b/", 1), (V{"a", "b"}));
    EXPECT_EQ(Components("/", 1), V{});
    EXPECT_EQ(Components("", 0), V{});
    // A component is never empty: the doubled separator joins the next one.
    EXPECT_EQ(Components("a//b", 0), (V{"a", "/b"}));

    std::string path = "/Users/me/Documents";
    CParsedPath parsed(path, 1);
    EXPECT_EQ(parsed.GetLast(), "Documents");
    EXPECT_TRUE(parsed.ContainsComponent("me"));
    EXPECT_FALSE(parsed.ContainsComponent("m"));
    EXPECT_FALSE(parsed.ContainsComponent("Documents/"));
    // A component ends one byte before the next offset: "me" starts at 7 and the next start is 10,
    // so its length is 10 - 7 - 1 = 2. The string has 19 bytes and its end counts as a separator,
    // hence the end mark 20.
    EXPECT_EQ(parsed.Offsets(), (std::vector<unsigned>{1, 7, 10, 20}));
}

TEST(ParsedPath, HiddenAndUnprintable) {
    std::string hidden = "/a/.git/x", plain = "/a/b.c";
    EXPECT_TRUE(CParsedPath(hidden, 1).IsHidden());
    EXPECT_FALSE(CParsedPath(plain, 1).IsHidden());
    // Tab (9) falls in the gap between the two ranges, newline (10) and 0x19 (25) are the ends of
    // the second, and 0x1F and 0x7F lie above it.
    for (auto [text, expected] : std::vector<std::pair<std::string, bool>>{
             {"/a\tb", false}, {"/a\x1F", false}, {"/a\x7F", false}, {"/a\x01", true},
             {"/a\nb", true}, {"/a\x19", true}, {"/plain", false}}) {
        EXPECT_EQ(CParsedPath(text, 1).ContainsUnprintableAscii(), expected) << int(text.back());
    }
}

TEST(PathFunctions, SplitAndJoin) {
    struct SCase {
        const char* path;
        const char* last;
        const char* parent;
        const char* normalized;
    };
    // A trailing slash leaves an empty last component, so "/a/" gives "" with parent "/a". The
    // parent of "/a" is "", not "/".
    for (const SCase& c : std::vector<SCase>{{"/", "/", "", "/"},
                                             {"a", "a", "", "/a"},
                                             {"/a/", "", "/a", "/a"},
                                             {"/a", "a", "", "/a"},
                                             {"/a/b", "b", "/a", "/a/b"},
                                             {"a/b/", "", "a/b", "/a/b"},
                                             {"", "", "", ""}}) {
        EXPECT_EQ(GetLastPathComponent(c.path), c.last) << c.path;
        EXPECT_EQ(RemoveLastPathComponent(c.path), c.parent) << c.path;
        EXPECT_EQ(NormalizePath(c.path), c.normalized) << c.path;
    }
    EXPECT_EQ(GetFilenameExtension("x.tar.gz"), ".gz");
    // A dot in a folder name starts no extension.
    EXPECT_EQ(GetFilenameExtension("dir.d/file"), "");
    EXPECT_EQ(GetFilenameExtension(".profile"), ".profile");
    EXPECT_EQ(GetFilenameExtension("plain"), "");

    EXPECT_EQ(SplitPath("/a/b"), (std::vector<std::string>{"", "a", "b"}));
    std::string folder, name;
    EXPECT_FALSE(SplitPath("a/", folder, name));
    EXPECT_FALSE(SplitPath("", folder, name));
    ASSERT_TRUE(SplitPath("/x", folder, name));
    // The folder of a root entry is "/" here, while RemoveLastPathComponent gives "" for it.
    EXPECT_EQ(folder, "/");
    EXPECT_EQ(name, "x");
    ASSERT_TRUE(SplitPath("x", folder, name));
    EXPECT_EQ(folder, "");
    EXPECT_EQ(name, "x");
    ASSERT_TRUE(SplitPath("/a/b/c", folder, name));
    EXPECT_EQ(folder, "/a/b");
    EXPECT_EQ(name, "c");

    EXPECT_EQ(CreatePath("/", "x"), "/x");
    EXPECT_EQ(CreatePath("/a", "x"), "/a/x");
    std::string slash = "/a/";
    RemoveLastSlashFromPath(slash);
    EXPECT_EQ(slash, "/a");
    std::string root = "/";
    RemoveLastSlashFromPath(root);
    EXPECT_EQ(root, "/");
}

TEST(PathFunctions, TildeAndProperties) {
    velko::testing::CEnvGuard home("HOME", "/home/me");
    EXPECT_EQ(ExpandTildeInPath("~/x"), "/home/me/x");
    EXPECT_EQ(ExpandTildeInPath("~"), "/home/me");
    EXPECT_EQ(ExpandTildeInPath(std::string("/abs")), "/abs");
    EXPECT_EQ(AbbreviateTildeInPath("/home/me"), "~");
    EXPECT_EQ(AbbreviateTildeInPath("/home/me/a"), "~/a");
    // "/home/me" is a prefix of this path but ends inside a component; a bare prefix comparison
    // would give "~xico".
    EXPECT_EQ(AbbreviateTildeInPath("/home/mexico"), "/home/mexico");

    std::map<std::string, std::string> properties{{"home", "/h"}};
    EXPECT_EQ(ExpandPropertiesInPath(properties, "<home>/<other>/x"), "/h/<other>/x");
    EXPECT_EQ(ExpandPropertiesInPath(properties, "a<home"), "a<home");
    EXPECT_EQ(ExpandPropertiesInPath(properties, "<home><home>"), "/h/h");
}

// "~name" names another user's home: it was once expanded to our own home with the name glued on.
TEST(PathFunctions, TildeWithAUserNameIsThatUsersHome) {
    velko::testing::CEnvGuard home("HOME", "/home/me");
    struct passwd* root = getpwuid(0);
    ASSERT_NE(root, nullptr);
    // Copied at once, since getpwuid returns static storage that a later password lookup may
    // overwrite.
    std::string rootHome = root->pw_dir;
    EXPECT_EQ(ExpandTildeInPath("~root/x"), rootHome + "/x");
    EXPECT_EQ(ExpandTildeInPath(std::string("~root")), rootHome);
    EXPECT_EQ(ExpandTildeInPath("~no-such-user-zmr/x"), "~no-such-user-zmr/x");
    EXPECT_EQ(ExpandTildeInPath("~x"), "~x");
}

TEST(PathFunctions, AbsolutePathResolvesLinks) {
    velko::testing::CTempFolder temp;
    ASSERT_EQ(mkdir((temp / "real").c_str(), 0700), 0);
    ASSERT_EQ(symlink("real", (temp / "link").c_str()), 0);
    std::string base = GetAbsolutePath(temp.Path());
    // The link is followed before ".." applies: link leads to real, ".." goes back to base, and
    // the second link ends at real again.
    EXPECT_EQ(GetAbsolutePath(temp / "link/../link"), base + "/real");
    EXPECT_EQ(GetAbsolutePath(temp / "missing/x"), temp / "missing/x");
}

}  // namespace
}  // namespace velko

namespace velko {
namespace {

TEST(PathLimits, LongPathsAndComponentsAreRefused) {
    const std::string name(NAME_MAX, 'n');
    struct SCase {
        std::string path;
        bool fits;
    };
    // With a PATH_MAX of 4096 the loop stops at 4094 bytes, which still fits; one more "/a" makes
    // 4096 and leaves no room for the terminator.
    std::string deep;
    while (deep.size() + 2 < PATH_MAX) deep += "/a";
    // NAME_MAX does not count a terminator, so a component of exactly that length fits and one
    // more byte does not. The slashes-only path has no long component and is refused for its total
    // length.
    const SCase cases[] = {
        {"", true},
        {"/", true},
        {"/home/u/file", true},
        {"/" + name, true},
        {"/" + name + "n", false},
        {"/x/" + name + "n/y", false},
        {name + "n", false},
        {deep, deep.size() < PATH_MAX},
        {deep + "/a", false},
        {std::string(64 << 20, '/'), false},
    };
    for (const auto& c : cases) {
        // The path is cut to 40 bytes so that a failure does not print the 64 MiB case.
        SCOPED_TRACE(c.path.substr(0, 40) + " (" + std::to_string(c.path.size()) + " bytes)");
        EXPECT_EQ(PathWithinLimits(c.path), c.fits);
    }
}

}  // namespace
}  // namespace velko
