// The wildcard matcher against the C library's fnmatch (the agent runs in the C locale), on the
// patterns where fnmatch's reading of a bracket expression is least obvious: unclosed brackets,
// ranges without an end, classes, collating forms, and case folding inside ranges.
#include "common/config/Wildcard.h"

#include <fnmatch.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velko::config {
namespace {

bool Fnmatch(const std::string& pattern, const std::string& text, bool leadingDir, bool pathName) {
    const int flags = FNM_CASEFOLD | (leadingDir ? FNM_LEADING_DIR : 0) | (pathName ? FNM_PATHNAME : 0);
    return fnmatch(pattern.c_str(), text.c_str(), flags) == 0;
}

TEST(ConfigWildcard, TrickyBracketsAnswerAsFnmatchDoes) {
    const char* const patterns[] = {
        // Unclosed brackets: "[" is a literal, except where fnmatch gives up on a range.
        "[", "[a", "[[", "[[a", "[a-b", "[a-\\\\", "[!a", "[!", "[]", "[!]", "[]a", "x[", "*[ab",
        // A range whose end is missing matches nothing, unless "[" was taken before it.
        "[[a-", "[a-", "[--", "[]-", "[\\a-", "[*-", "*[a-", "[a-\\", "[[-", "[a[-", "[![-", "[!a-", "[A-_-",
        "[[-\\", "[A-_b-", "[:[-",
        // Ranges compare the folded character with the folded ends.
        "[A-Z]", "[a-z]", "[A-_]", "[Z-a]", "[b-a]", "[b-ax]", "[--[]", "[:-a]", "[!A-C]", "[a-]", "[]-a]",
        "[a-c-e]", "[\\]-a]",
        // Classes: names of "a" to "y" only, the text's own case, unknown names match nothing.
        "[[:alpha:]]", "[[:upper:]]", "[![:lower:]]", "[[:alpha:]", "[[:alpha:", "[[:foo:]]", "[[:foo:]",
        "[[:a-b:]]", "[[:z:]]", "[[:alphaz:]]", "[[::]]", "[[:punct:]-", "[a[:foo:]]", "[[:digit:]-z]",
        // Collating forms of one character, in the text's own case; malformed ones.
        "[[.a.]]", "[[.A.]]", "[[.ab.]]", "[[.a", "[a[.b", "[[=a=]]", "[[=A=]]", "[[=a]", "[a[=]", "[[=", "[!a[=]",
        "[a[==]",
        // Escapes and stars around brackets.
        "\\[a-", "*[[]*", "[\\\\]", "[\\", "a[", "[!]a]",
    };
    std::vector<std::string> texts = {"", "a", "A", "b", "B", "x", "z", "Z", "[", "]", "-", ":", "_", "\\",
                                      "=", ".", "a]", ":]", "z]", "[a", "a/b", "/"};
    for (const char* pattern : patterns) {
        std::vector<std::string> candidates = texts;
        candidates.push_back(pattern);
        for (int flags = 0; flags < 4; ++flags) {
            const bool leadingDir = (flags & 1) != 0, pathName = (flags & 2) != 0;
            const CWildcard wildcard(pattern, leadingDir, pathName);
            for (const std::string& text : candidates) {
                EXPECT_EQ(wildcard.Matches(text), Fnmatch(pattern, text, leadingDir, pathName))
                    << "pattern \"" << pattern << "\" text \"" << text << "\" leading dir " << leadingDir
                    << " path name " << pathName;
            }
        }
    }
}

TEST(ConfigWildcard, AnUnclosedBracketEndingInARangeMatchesNothing) {
    EXPECT_FALSE(CWildcard("[[a-").Matches("[[a-"));
    EXPECT_FALSE(CWildcard("[[a-").Usable());
    // Where "[" was taken before the range, the bracket is the literal "[" of an unclosed one.
    EXPECT_TRUE(CWildcard("[a[-").Matches("[a[-"));
}

}  // namespace
}  // namespace velko::config
