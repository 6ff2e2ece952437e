// The confinement check against names that lead outside and folders replaced by links.
#include "common/os/PathConfinement.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/support/TempFolder.h"

namespace velko::os {
namespace {

using velko::testing::CTempFolder;

TEST(PathConfinement, PlainNames) {
    for (const char* name : {"a", "a.txt", ".hidden", "...", "a b"}) EXPECT_TRUE(IsPlainName(name)) << name;
    for (const std::string& name : {std::string(), std::string("."), std::string(".."), std::string("a/b"),
                                    std::string("a\0b", 3)})
        EXPECT_FALSE(IsPlainName(name)) << name;
}

TEST(PathConfinement, OnlyPlainComponentsThroughRealFoldersStayBelowTheRoot) {
    CTempFolder root;
    CTempFolder outside;
    root.MakeFolder("real/sub");
    root.Write("file", "x");
    root.Link("linked", outside.Path());
    const std::string r = root.Path();
    struct SCase {
        std::string path;
        bool confined;
    };
    const SCase cases[] = {
        {r + "/new", true},
        {r + "/real/sub/new", true},
        {r + "/missing/deeper/new", true},  // nothing on the way exists yet
        {r + "/linked", true},              // the last component may be a link (removing it is safe)
        {r + "/linked/new", false},         // but nothing is reached through one
        {r + "/file/new", false},           // a file cannot hold anything
        {r, false},                         // the root itself is not below it
        {r + "/", false},
        {r + "/../x", false},
        {r + "/real/../../x", false},
        {r + "/./x", false},
        {r + "//x", false},
        {r + "x/y", false},  // a sibling whose name starts like the root
        {outside.Path() + "/x", false},
        {r + "/a" + std::string("\0b", 2), false},
    };
    for (const SCase& c : cases) EXPECT_EQ(IsConfinedBelow(r, c.path), c.confined) << c.path;
    // The root may be written with a trailing "/"; relative roots are refused.
    EXPECT_TRUE(IsConfinedBelow(r + "/", r + "/new"));
    EXPECT_FALSE(IsConfinedBelow("relative", "relative/x"));
    EXPECT_FALSE(IsConfinedBelow("", "/x"));
    EXPECT_TRUE(IsConfinedBelow("/", "/x"));
}

}  // namespace
}  // namespace velko::os
