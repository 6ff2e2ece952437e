#include "Agent/sync/store/Utf8Collation.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace velko::sync {
namespace {

int Compare(const std::string& a, const std::string& b) { return Utf8CaseInsensitiveCompare(a, b); }

std::string Hex(const std::string& s) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : s) {
        if (c >= 0x20 && c < 0x7F) {
            out += static_cast<char>(c);
        } else {
            out += "\\x";
            out += digits[c >> 4];
            out += digits[c & 15];
        }
    }
    return out;
}

TEST(Utf8Collation, CaseTable) {
    struct SCase {
        std::string a, b;
        int want;
    };
    const SCase cases[] = {
        {"Report.txt", "report.TXT", 0},
        {"", "", 0},
        {"", "a", -1},
        {"a", "", 1},
        {"", "\xFF", -1},
        {"abc", "abd", -1},
        {"ab", "abc", -1},
        {"a", "B", -1},
        {"_", "A", -1},  // folded: "_" (0x5F) before "a" (0x61)
        {"\xC3\xA9", "e\xCC\x81", 0},         // composed and decomposed e acute
        {"\xC3\x89t\xC3\xA9", "E\xCC\x81T\xC3\xA9", 0},
        {"a\xCC\x81", "\xC3\xA1", 0},
        {"\xC3\xA9", "e", 1},                  // the accent still counts
        {"\xC3\x9F", "SS", 0},                 // sharp s folds to "ss"
        {"Stra\xC3\x9F" "e", "STRASSE", 0},
        {"\xC3\x9F", "s", 1},
        {"\xCF\x82", "\xCF\x83", 0},           // final sigma and sigma
        {"\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3", "\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82", 0},
        {"I", "i", 0},
        {"\xC4\xB0", "i", 1},                  // dotted capital I folds to i + combining dot
        {"\xC4\xB0", "i\xCC\x87", 0},
        {"\xC4\xB1", "i", 1},                  // dotless i stays itself
        {"\xC4\xB1", "I", 1},
        {"\xE2\x84\xAA", "k", 0},              // Kelvin sign
        {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80", 0},
        {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x81", -1},
        {"\xF0\x9F\x98\x80", "\xEF\xBF\xBD", 1},  // code-point order, not UTF-16 order
        {"a\xF0\x9F\x98\x80", "A\xF0\x9F\x98\x80", 0},
        {std::string("a\0b", 3), "a", 1},
        {std::string("a\0b", 3), std::string("A\0B", 3), 0},
        {"\xFF", "a", 1},                      // ill-formed after every well-formed text
        {"zzz", "\xFF", -1},
        {"\xFF", "\xFE", 1},                   // two ill-formed texts: bytes
        {"b\xFF", "b\xFF\x01", -1},            // prefix first
        {"A\xFF", "a\xFF", -1},                // no folding for ill-formed texts
        {"\xC0\xAF", "/", 1},                  // overlong form
        {"\xED\xA0\x80", "z", 1},              // surrogate
        {"\xF4\x90\x80\x80", "z", 1},          // above U+10FFFF
        {"\xC3", "\xC3\xA9", 1},               // truncated sequence
    };
    for (const SCase& c : cases) {
        EXPECT_EQ(Compare(c.a, c.b), c.want) << Hex(c.a) << " vs " << Hex(c.b);
        EXPECT_EQ(Compare(c.b, c.a), -c.want) << Hex(c.b) << " vs " << Hex(c.a);
        EXPECT_EQ(Utf8CaseInsensitiveCollateFull(c.a.data(), c.a.size(), c.b.data(), c.b.size()), c.want)
            << Hex(c.a) << " vs " << Hex(c.b);
    }
}

TEST(Utf8Collation, NullTextsAndSqliteSignature) {
    EXPECT_EQ(Utf8CaseInsensitiveCollate(nullptr, 0, nullptr, 0, nullptr), 0);
    EXPECT_EQ(Utf8CaseInsensitiveCollate(nullptr, 3, "abc", 0, ""), 1);
    EXPECT_EQ(Utf8CaseInsensitiveCollate(nullptr, 3, "abc", 3, "ABD"), -1);
    // Only the given lengths count, not a terminator.
    EXPECT_EQ(Utf8CaseInsensitiveCollate(nullptr, 2, "abX", 2, "ABY"), 0);
}

TEST(Utf8Collation, WellFormedness) {
    EXPECT_TRUE(IsWellFormedUtf8("", 0));
    EXPECT_TRUE(IsWellFormedUtf8("\xF4\x8F\xBF\xBF", 4));
    EXPECT_TRUE(IsWellFormedUtf8("\xEF\xBF\xBD", 3));
    for (const std::string bad : {"\x80", "\xC1\xBF", "\xE0\x9F\xBF", "\xED\xBF\xBF", "\xF0\x8F\xBF\xBF",
                                  "\xF5\x80\x80\x80", "\xE2\x82", "a\xC3"}) {
        EXPECT_FALSE(IsWellFormedUtf8(bad.data(), bad.size())) << Hex(bad);
    }
}

// Texts drawn from pieces that meet in interesting ways: case pairs, composed and decomposed
// forms, combining marks in both orders, characters that fold to several, and broken bytes.
std::string RandomText(std::mt19937& rng) {
    static const char* const pieces[] = {
        "a", "A", "b", "B", "s", "S", "k", "K", "i", "I", "e", "E", "_", ".", "0", "~",
        "\xC3\xA9",              // e acute
        "\xC3\x89",              // E acute
        "\xCC\x81",              // combining acute
        "\xCC\xA7",              // combining cedilla (reorders with the acute)
        "\xCD\x85",              // combining ypogegrammeni (folds to iota)
        "\xC3\x9F",              // sharp s
        "\xE1\xBA\x9E",          // capital sharp s
        "\xC5\xBF",              // long s
        "\xE2\x84\xAA",          // Kelvin sign
        "\xC4\xB0", "\xC4\xB1",  // dotted capital I, dotless i
        "\xCE\xA3", "\xCF\x83", "\xCF\x82",  // sigma forms
        "\xEF\xAC\x80",          // ff ligature
        "\xEA\xB0\x80",          // Hangul syllable (decomposes)
        "\xE4\xB8\xAD",          // CJK
        "\xEF\xBF\xBD",          // replacement character
        "\xF0\x9F\x98\x80",      // emoji
        "\xFF", "\xC3", "\x80",  // broken bytes
    };
    constexpr size_t kPieces = sizeof(pieces) / sizeof(pieces[0]);
    std::string text;
    const int count = static_cast<int>(rng() % 6);
    for (int i = 0; i < count; ++i) {
        size_t p = rng() % kPieces;
        // Broken bytes in about one text of five.
        if (p >= kPieces - 3 && rng() % 3 != 0) p = rng() % (kPieces - 3);
        text += pieces[p];
    }
    return text;
}

// The order the collation must give: well-formed texts by key, then ill-formed ones by bytes.
int ReferenceOrder(const std::string& a, const std::string& b) {
    std::u32string ka, kb;
    const bool va = Utf8CaseFoldKey(a.data(), a.size(), ka);
    const bool vb = Utf8CaseFoldKey(b.data(), b.size(), kb);
    if (va != vb) return va ? -1 : 1;
    if (va) return ka < kb ? -1 : (kb < ka ? 1 : 0);
    return a < b ? -1 : (b < a ? 1 : 0);
}

TEST(Utf8Collation, RandomTextsFormATotalOrderAndTheShortcutAgrees) {
    std::mt19937 rng(20240517);
    std::vector<std::string> texts;
    for (int i = 0; i < 500; ++i) texts.push_back(RandomText(rng));
    size_t equalPairs = 0;
    for (const std::string& a : texts) {
        EXPECT_EQ(Compare(a, a), 0) << Hex(a);
        for (const std::string& b : texts) {
            const int fast = Compare(a, b);
            const int full = Utf8CaseInsensitiveCollateFull(a.data(), a.size(), b.data(), b.size());
            ASSERT_EQ(fast, full) << Hex(a) << " vs " << Hex(b);
            ASSERT_EQ(fast, -Compare(b, a)) << Hex(a) << " vs " << Hex(b);
            // Agreeing with an order on keys for every pair makes it transitive; equal keys
            // compare 0 and only they do.
            ASSERT_EQ(fast, ReferenceOrder(a, b)) << Hex(a) << " vs " << Hex(b);
            if (fast == 0 && a != b) ++equalPairs;
        }
    }
    EXPECT_GT(equalPairs, 0u);  // the pieces do produce distinct texts that compare equal
    // Transitivity checked directly as well, on sampled triples.
    for (int n = 0; n < 200000; ++n) {
        const std::string& a = texts[rng() % texts.size()];
        const std::string& b = texts[rng() % texts.size()];
        const std::string& c = texts[rng() % texts.size()];
        if (Compare(a, b) <= 0 && Compare(b, c) <= 0) {
            ASSERT_LE(Compare(a, c), 0) << Hex(a) << " " << Hex(b) << " " << Hex(c);
        }
    }
}

// The shortcut skips prefixes the texts agree on: texts sharing a prefix (up to ASCII case) and
// differing after it, in every kind of continuation.
TEST(Utf8Collation, SharedPrefixesAgreeWithTheFullComparison) {
    std::mt19937 rng(36);
    for (int n = 0; n < 20000; ++n) {
        const std::string prefix = RandomText(rng);
        std::string other = prefix;
        for (char& c : other) {
            if (c >= 'a' && c <= 'z' && rng() % 2) c = static_cast<char>(c - 32);
        }
        const std::string a = prefix + RandomText(rng);
        const std::string b = (rng() % 2 ? prefix : other) + RandomText(rng);
        const int fast = Compare(a, b);
        ASSERT_EQ(fast, Utf8CaseInsensitiveCollateFull(a.data(), a.size(), b.data(), b.size()))
            << Hex(a) << " vs " << Hex(b);
        ASSERT_EQ(fast, ReferenceOrder(a, b)) << Hex(a) << " vs " << Hex(b);
        ASSERT_EQ(fast, -Compare(b, a)) << Hex(a) << " vs " << Hex(b);
    }
}

TEST(Utf8Collation, VersionNamesTheUnicodeData) {
    const std::string v = Utf8CollationVersion();
    EXPECT_EQ(v.rfind("utf8ci 1, Unicode ", 0), 0u) << v;
    EXPECT_GT(v.size(), std::string("utf8ci 1, Unicode ").size());
}

}  // namespace
}  // namespace velko::sync
