/*
 * Runs one table of path and folder pairs through the containment check, covering equality,
 * siblings, case and trailing slashes.
 */
#include "common/os/PathContainment.h"

#include <gtest/gtest.h>

namespace velko {
namespace {

TEST(PathContainment, ComparesWholeComponentsByteForByte) {
    struct SCase {
        const char* path;
        const char* prefix;
        bool inside;
    };
    // "/home/bobby" has the prefix's characters but no "/" after them, and "/a/" fails for "/a/b"
    // because the byte after it is "b".
    const SCase cases[] = {
        {"/home/bob/Docs", "/home/bob", true},
        {"/home/bob", "/home/bob", true},
        {"/home/bobby", "/home/bob", false},
        {"/home/bo", "/home/bob", false},
        // Linux names differ by case: another user's folder is not this one's.
        {"/home/Bob/Docs", "/home/bob", false},
        {"/anything", "/", true},
        {"/", "/", true},
        {"/a/b", "/a/", false},
        {"/a/", "/a/", true},
    };
    for (const SCase& c : cases) EXPECT_EQ(StartsWithPath(c.path, c.prefix), c.inside) << c.path << " in " << c.prefix;
}

}  // namespace
}  // namespace velko
