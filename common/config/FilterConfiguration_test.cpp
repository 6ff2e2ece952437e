/*
 * Checks file-name filtering at three levels: the wildcard matcher itself, the filter that picks a
 * cheap test for one pattern, and the configuration that combines include, exclude and emoji
 * filters. Most tests walk a table of rows and print the pattern or name of a failing row. The
 * levels differ on purpose in places, for example in how they treat brackets, so an expectation
 * from one table need not hold in another. The category tests pin the order of the pattern lists
 * as well as their content.
 */
#include "common/config/FilterConfiguration.h"

#include <gtest/gtest.h>

#include "common/config/Wildcard.h"

namespace velko {
namespace {

// With leadingDir set, a pattern also matches when it covers the text up to a slash, and whatever
// follows that slash is ignored.
struct SWildcardCase {
    const char* pattern;
    bool leadingDir;
    const char* text;
    bool matches;
};

// fnmatch(FNM_CASEFOLD [| FNM_LEADING_DIR]) semantics.
TEST(ConfigWildcard, MatchesLikeFnmatch) {
    const SWildcardCase cases[] = {
        {"*.txt", false, "a.TXT", true},
        {"*.txt", false, "dir/a.txt", true},  // "*" crosses "/"
        {"*", false, ".hidden", true},        // and matches a leading dot
        {"a?c", false, "abc", true},
        {"a?c", false, "ac", false},
        {"a?c", false, "a\xC3\xA9" "c", true},  // "?" is one character, not one byte
        {"*.[ch]", false, "x.C", true},
        {"*.[!ch]", false, "x.c", false},
        {"*.[!ch]", false, "x.o", true},
        {"[a-c]x", false, "Bx", true},
        {"[a-c]x", false, "dx", false},
        {"[[:digit:]]*", false, "7up", true},
        {"[[:nope:]]*", false, "7up", false},  // unknown class: the pattern is unusable
        {"[]]", false, "]", true},
        {"[abc", false, "[abc", true},  // unclosed bracket is literal
        {"a\\*b", false, "a*b", true},
        {"a\\*b", false, "axb", false},
        {"abc\\", false, "abc\\", false},  // trailing backslash never matches
        {"a.b", false, "axb", false},      // regex metacharacters are literal
        {"(x)+", false, "(x)+", true},
        {"*", false, "line\nbreak", true},
        {"*.t?t", false, "bad\xff.txt", true},  // names need not be UTF-8
        {"a?c", false, "a\x80" "c", true},
        {"/x/*/cache", true, "/x/\xc3(/cache/", true},
        {"/Users/*/Library", true, "/Users/a/Library/", true},
        {"/Users/*/Library", true, "/Users/a/b/Library/x/", true},
        {"/Users/*/Library", true, "/Users/a/Libraryx/", false},
        {"/Users/*/Library", false, "/Users/a/Library/", false},
    };
    for (const auto& c : cases) {
        // The third constructor argument stays at its default here, and the rows where a star
        // crosses a slash depend on that.
        config::CWildcard w(c.pattern, c.leadingDir);
        EXPECT_EQ(w.Matches(c.text), c.matches) << c.pattern << " vs " << c.text;
    }
}

// The text has no "b", so the pattern can't match however the stars divide the 4000 letters. A
// matcher that tried every division would practically never return.
TEST(ConfigWildcard, PathologicalPatternEndsWithoutMatch) {
    config::CWildcard w("*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*b");
    std::string text(4000, 'a');
    EXPECT_FALSE(w.Matches(text));  // a limit or a plain miss: never a hang
}

// Names that match only where many stars take just the right share: plain backtracking tries
// the shares one by one, runs into the work limits and answers "no match".
TEST(ConfigWildcard, ManyStarsFindTheMatchingShareWithinTheLimits) {
    // Twenty "*a" need at least 20 letters, and the text offers 60, so 40 spare letters can be
    // spread over the stars in a huge number of ways.
    std::string stars;
    for (int i = 0; i < 20; ++i) stars += "*a";
    const std::string as(60, 'a');
    const struct {
        std::string pattern;
        bool leadingDir, pathName;
        std::string text;
        bool matches;
    } cases[] = {
        {stars + "*b", false, false, as + "b", true},
        {stars + "*b", false, false, as, false},
        {stars + "*b", false, false, as + "b" + as, false},
        {stars + "*b*", false, false, "b" + as + "b" + as, true},
        {"/x/" + stars + "*b", true, true, "/x/" + as + "b/", true},  // a backup-delay rule
        {"/x/" + stars + "*b", true, true, "/x/" + as + "/b/", false},
        {"*a*/b", false, true, "aa/b", true},
        {"*a*b", false, true, "xa/ab", false},
        {"*ab*ab*c", false, false, "ababab" + as + "abc", true},
    };
    for (const auto& c : cases) {
        config::CWildcard w(c.pattern, c.leadingDir, c.pathName);
        EXPECT_EQ(w.Matches(c.text), c.matches) << c.pattern << " vs " << c.text;
    }
}

enum ETest { kNull, kHidden, kSuffix, kPrefix, kPattern };

// Any test not compared here comes back as kPattern, the one of Emoji() included, so use this only
// for filters built from a pattern.
ETest TestOf(const CFilenameFilter& f) {
    auto t = f.ChosenTest();
    if (t == &CFilenameFilter::CheckNull) return kNull;
    if (t == &CFilenameFilter::CheckHidden) return kHidden;
    if (t == &CFilenameFilter::CheckSimpleSuffix) return kSuffix;
    if (t == &CFilenameFilter::CheckSimplePrefix) return kPrefix;
    return kPattern;
}

TEST(ConfigFilenameFilter, ChoosesTheCheapestTest) {
    // A single star at one end, with no other star or "?", becomes a plain suffix or prefix
    // comparison. Brackets don't prevent this: "*.[ch]" keeps ".[ch]" as literal text. The literal
    // stays empty when the full pattern test is chosen, as for "a*b*", whose last star is not the
    // only one.
    const struct {
        const char* pattern;
        ETest test;
        const char* literal;
    } cases[] = {
        {"", kNull, ""},           {"*", kNull, ""},         {".*", kHidden, ""},
        {"*.doc", kSuffix, ".doc"}, {"*.[ch]", kSuffix, ".[ch]"}, {"*crw", kSuffix, "crw"},
        {"~$*", kPrefix, "~$"},    {"*.t?p", kPattern, ""},  {"a*b", kPattern, ""},
        {"Thumbs.db", kPattern, ""}, {"a*b*", kPattern, ""},  {"**", kPattern, ""},
    };
    for (const auto& c : cases) {
        CFilenameFilter f(c.pattern);
        EXPECT_EQ(TestOf(f), c.test) << c.pattern;
        EXPECT_EQ(f.Literal(), c.literal) << c.pattern;
    }
}

TEST(ConfigFilenameFilter, Matches) {
    // The bracket rows follow from the suffix shortcut: "*.[ch]" accepts "x.[CH]" but not "x.c",
    // although CWildcard given the same pattern would accept "x.C". The name "doc" fails "*.doc"
    // because it is shorter than the four-byte suffix.
    const struct {
        const char* pattern;
        const char* name;
        bool matches;
    } cases[] = {
        {"*", "anything", true},    {"", "anything", true},     {".*", ".profile", true},
        {".*", "a.txt", false},     {"*.DOC", "Report.doc", true}, {"*.DOC", "x.Doc", true},
        {"*.doc", "doc", false},    {"*.doc", ".doc", true},    {"~$*", "~$Budget.xlsx", true},
        {"~$*", "Budget.xlsx", false}, {"*.tmp", "a.TMP", true}, {"*.t?p", "a.tmp", true},
        {"*.t?p", "a.tp", false},   {"*.[ch]", "x.c", false},  {"*.[ch]", "x.[CH]", true},
        {"Thumbs.db", "thumbs.DB", true}, {"Thumbs.db", "Thumbs.dbx", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(CFilenameFilter(c.pattern).Matches(c.name), c.matches) << c.pattern << " vs " << c.name;
    }
}

// Characters above U+FFFF take four bytes in UTF-8, while U+2603 takes three and passes as
// ordinary text. A stray continuation byte counts as a hit, so such a name is rejected once the
// emoji filter is on.
TEST(ConfigFilenameFilter, EmojiTest) {
    CFilenameFilter emoji = CFilenameFilter::Emoji();
    EXPECT_TRUE(emoji.Matches("party \xF0\x9F\x8E\x89.txt"));   // U+1F389
    EXPECT_FALSE(emoji.Matches("caf\xC3\xA9 na\xC3\xAFve.txt"));  // accented Latin
    EXPECT_FALSE(emoji.Matches("snow \xE2\x98\x83"));             // U+2603
    EXPECT_TRUE(emoji.Matches("bad \x80 byte"));                  // malformed lead byte
    EXPECT_FALSE(emoji.Matches(""));
}

TEST(ConfigFilterConfiguration, IncludeExcludeAndFlags) {
    // The flag decides only while there are no include patterns: "notes.txt" is refused despite a
    // true flag, because the image list is not empty and doesn't name it. An exclude pattern wins
    // over an include pattern, as "xmas.png" shows.
    const struct {
        std::vector<std::string> include, exclude;
        bool storeWhenNone;
        const char* name;
        bool stored;
    } cases[] = {
        {{}, {}, true, "a.txt", true},
        {{}, {}, false, "a.txt", false},
        {{}, {".DS_Store", "*.tmp"}, true, "a.tmp", false},
        {{}, {".DS_Store", "*.tmp"}, true, "a.txt", true},
        {{}, {".DS_Store", "*.tmp"}, true, ".ds_store", false},
        {FileCategoryPatterns(kImages), {}, true, "photo.JPG", true},
        {FileCategoryPatterns(kImages), {}, true, "notes.txt", false},
        {FileCategoryPatterns(kImages), {}, true, "raw.crw", true},
        {FileCategoryPatterns(kImages), {"x*"}, true, "xmas.png", false},
    };
    for (const auto& c : cases) {
        CFilterConfiguration f(c.include, c.exclude, c.storeWhenNone, 0);
        EXPECT_EQ(f.IsFileNameStored(c.name), c.stored) << c.name;
        EXPECT_TRUE(f.IsFolderNameStored(c.name));  // filters never apply to folders
    }
}

// Unlike the wildcard lists, this filter also rejects folders. It takes effect on the same object
// at once, so the name stored before the call is refused after it.
TEST(ConfigFilterConfiguration, EmojiFilterAppliesToFilesAndFolders) {
    CFilterConfiguration f;
    const std::string emoji = "\xF0\x9F\x98\x80 smile";
    EXPECT_TRUE(f.IsFileNameStored(emoji));
    f.FilterEmoji();
    EXPECT_FALSE(f.IsFileNameStored(emoji));
    EXPECT_FALSE(f.IsFolderNameStored(emoji));
    EXPECT_TRUE(f.IsFileNameStored("\xE2\x98\x83"));
}

// Two configurations that compare equal can still store different names, as a and b do here. Code
// that uses equality to detect a change has to compare HasEmojiFilter() as well.
TEST(ConfigFilterConfiguration, EqualityIgnoresTheEmojiFilter) {
    CFilterConfiguration a({"*.doc"}, {"~$*", "*.tmp"}, true, 10);
    CFilterConfiguration b({"*.doc"}, {"~$*", "*.tmp"}, true, 10);
    b.FilterEmoji();
    EXPECT_TRUE(a == b);
    EXPECT_FALSE(a == CFilterConfiguration({"*.doc"}, {"*.tmp", "~$*"}, true, 10));  // order counts
    EXPECT_FALSE(a == CFilterConfiguration({"*.DOC"}, {"~$*", "*.tmp"}, true, 10));  // bytes count
    EXPECT_FALSE(a == CFilterConfiguration({"*.doc"}, {"~$*", "*.tmp"}, true, 11));
    EXPECT_FALSE(a == CFilterConfiguration({"*.doc"}, {"~$*", "*.tmp"}, false, 10));
    EXPECT_EQ(a.ExcludeFilters(), (std::vector<std::string>{"~$*", "*.tmp"}));
}

// The last image and music patterns have no dot: they are whole patterns, listed after those made
// from extensions, and match any name with that ending.
TEST(ConfigFilterConfiguration, CategoryPatterns) {
    auto images = FileCategoryPatterns(kImages);
    EXPECT_EQ(images.front(), "*.qts");
    EXPECT_EQ(images.back(), "*crw");
    EXPECT_EQ(FileCategoryPatterns(kArchives), (std::vector<std::string>{"*.zip", "*.rar", "*.tar", "*.gz"}));
    EXPECT_EQ(FileCategoryPatterns(kMusic).back(), "*m3url");
    EXPECT_STREQ(FileCategoryKey(kVideo), "video");
}

}  // namespace
}  // namespace velko
