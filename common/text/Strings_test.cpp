/*
 * Pins the exact results of the text helpers: splitting and joining, formatting, percent and XML
 * escaping with its inverse, UTF-8 checks and conversions, and the time helpers. Many tests walk a
 * local table of inputs and expected values. Where a helper depends on process-wide state, the
 * test supplies it: a CMemoryLogger to read back log lines, the TZ variable, or a virtual clock
 * given to platform::SetClock. TZ and the clock are put back at the end of their tests, so later
 * tests do not inherit them.
 */
#include "common/text/Strings.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <random>

#include "common/base/Logger.h"
#include "platform/clock/Clock.h"

namespace velko {
namespace {

using Pieces = std::vector<std::string>;

// Split closes a piece at each separator and adds a last one only if text remains. So ",a,,b,"
// gives four pieces with no empty one at the end, and an empty text gives none.
TEST(TextSplitTest, PiecesBetweenSeparators) {
    struct {
        std::string text;
        Pieces expected;
    } cases[] = {
        {",a,,b,", {"", "a", "", "b"}},
        {"a", {"a"}},
        {"", {}},
        {",", {""}},
        {"a,b", {"a", "b"}},
    };
    for (const auto& c : cases) {
        // The piece already there shows that Split appends and does not clear the container.
        Pieces pieces{"keep"};
        Split(c.text.data(), c.text.data() + c.text.size(), ',', pieces);
        Pieces expected{"keep"};
        expected.insert(expected.end(), c.expected.begin(), c.expected.end());
        EXPECT_EQ(pieces, expected) << c.text;
    }
}

// Each character of separators splits on its own, and unlike Split, the piece after the last
// separator is kept even when empty: "a,b;" gives "a", "b" and "". An empty text therefore gives
// one empty piece.
TEST(TextSplitTest, SplitStringIntoContainers) {
    struct {
        std::string text, separators;
        Pieces expected;
    } cases[] = {
        {"a,b;", ",;", {"a", "b", ""}},
        {"abc", ",", {"abc"}},
        {"abc", "", {"abc"}},
        {"", ",", {""}},
        {",,", ",", {"", "", ""}},
    };
    for (const auto& c : cases) {
        Pieces v;
        EXPECT_EQ(SplitString(c.text, c.separators, v), c.expected.size()) << c.text;
        EXPECT_EQ(v, c.expected) << c.text;
        std::list<std::string> l{"x"};
        // The return value is the container's size after the call, not the number of pieces added,
        // so the "x" already in the list counts too.
        EXPECT_EQ(SplitString(c.text, c.separators, l), c.expected.size() + 1);
        l.pop_front();
        EXPECT_EQ(Pieces(l.begin(), l.end()), c.expected);
    }
}

TEST(TextSplitTest, SplitStringAtFirstSeparator) {
    std::string left = "L", right = "R";
    EXPECT_FALSE(SplitString("", ",", left, right));
    EXPECT_FALSE(SplitString("abc", "", left, right));
    EXPECT_FALSE(SplitString("abc", ",", left, right));
    // A refused split must leave the outputs alone, so callers can preset a default.
    EXPECT_EQ(left, "L");
    // Only the first character found in the set cuts; the second '=' stays in the right part.
    EXPECT_TRUE(SplitString("key=va=lue", "=:", left, right));
    EXPECT_EQ(left, "key");
    EXPECT_EQ(right, "va=lue");
    EXPECT_TRUE(SplitString(":x", "=:", left, right));
    EXPECT_EQ(left, "");
    EXPECT_EQ(right, "x");
}

TEST(TextStringsTest, StringListAddAndChomp) {
    std::string list;
    // A length of 0 adds neither text nor separator. Below, length 2 takes "ab" from "abc", and
    // the separator appears only between entries.
    StringListAdd(list, "abc", 0, ',');
    EXPECT_EQ(list, "");
    StringListAdd(list, "abc", 2, ',');
    StringListAdd(list, "xyz", 3, ',');
    EXPECT_EQ(list, "ab,xyz");

    // chomp cuts at the last line break wherever it stands, not just at the end: "a\nb" loses its
    // "b". Without a line break the text stays as it is.
    char a[] = "a\nb\n";
    chomp(a);
    EXPECT_STREQ(a, "a\nb");
    char b[] = "a\nb";
    chomp(b);
    EXPECT_STREQ(b, "a");
    char c[] = "ab";
    chomp(c);
    EXPECT_STREQ(c, "ab");
}

TEST(TextStringsTest, MapJoinHidesOnlyThePasswordKey) {
    std::map<std::string, std::string> m{{"password", "secret"}, {"user", "bob"}, {"password2", "x"}};
    // The key must match as a whole, so "password2" keeps its value. Pairs come in the map's key
    // order, and the separator follows the last pair too.
    EXPECT_EQ(MapJoin(m, '&', true), "password=***<password hidden>***&password2=x&user=bob&");
    EXPECT_EQ(MapJoin(m, '&', false), "password=secret&password2=x&user=bob&");
    EXPECT_EQ(MapJoin({}, '&', true), "");
}

TEST(TextStringsTest, Formatting) {
    EXPECT_EQ(IntToString(-42), "-42");
    EXPECT_EQ(LongToString(1234567890123L), "1234567890123");
    EXPECT_EQ(DateToString(1700000000, true), "1700000000");
    // The unit is chosen before rounding: 1048575 is one byte short of a megabyte, so it stays in
    // KB and prints as 1024.0. GB is the largest unit, so 5 * 2^40 bytes print as 5120.0 GB.
    struct {
        int64_t bytes;
        const char* expected;
    } sizes[] = {
        {0, "0 B"},           {1023, "1023 B"},          {1024, "1.0 KB"},
        {1536, "1.5 KB"},     {1048575, "1024.0 KB"},    {1048576, "1.0 MB"},
        {1073741823, "1024.0 MB"}, {1073741824, "1.0 GB"}, {5LL << 40, "5120.0 GB"},
    };
    for (const auto& s : sizes) EXPECT_EQ(FileSizeString(s.bytes), s.expected) << s.bytes;
}

TEST(TextStringsTest, DateToStringUsesLocalTime) {
    const char* old = getenv("TZ");
    // Copied because setenv may invalidate the string getenv returned; afterwards the old pointer
    // only tells whether TZ was set.
    std::string saved = old ? old : "";
    setenv("TZ", "UTC0", 1);
    tzset();
    EXPECT_EQ(DateToString(1700000000, false), "2023-11-14 22:13:20");
    // A variable that was unset has to be removed, not set to an empty text, which the C library
    // would read as a time zone of its own.
    if (old) {
        setenv("TZ", saved.c_str(), 1);
    } else {
        unsetenv("TZ");
    }
    tzset();
}

// Percent escapes are upper-case hex without leading zeros, closed by ';', so a tab becomes %9;.
// The flag decides whether controls, space and '%' are escaped; the XML characters and invalid
// bytes are escaped either way.
TEST(TextEscapeTest, KnownForms) {
    struct {
        std::string text;
        bool controls;
        std::string expected;
    } cases[] = {
        {"\t %<a&b>", true, "%9;%20;%25;&lt;a&amp;b&gt;"},
        {"\t %<a&b>", false, "\t %&lt;a&amp;b&gt;"},
        {"\"'", true, "&quot;&apos;"},
        {std::string("\0\n\x1f!", 4), true, "%0;%A;%1F;!"},
        {"\xC3\xA9t\xC3\xA9 \xE2\x82\xAC", true, "\xC3\xA9t\xC3\xA9%20;\xE2\x82\xAC"},
        {"\xFF<", true, "%FF;&lt;"},
        // After the first invalid byte, later valid sequences are escaped byte by byte too.
        {"a\x80\xC3\xA9 ", true, "a%80;%C3;%A9;%20;"},
        {"a\x80\xC3\xA9 ", false, "a%80;%C3;%A9; "},
        // A truncated sequence at the end.
        {"x\xE2\x82", true, "x%E2;%82;"},
        // What only looks like UTF-8 (an overlong form), or a character XML forbids, starts the
        // byte-wise escapes too: copied, either would make the document unreadable.
        {"a\xC0\x80\xC3\xA9", true, "a%C0;%80;%C3;%A9;"},
        {"\xC3\xA9\xEF\xBF\xBE.", true, "\xC3\xA9%EF;%BF;%BE;."},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(EscapeString(c.text, c.controls), c.expected) << c.text;
    }
    EXPECT_EQ(EscapeXmlString("a b"), "a%20;b");
    EXPECT_EQ(EscapeString("a b"), "a%20;b");
}

TEST(TextEscapeTest, InvalidUtf8IsLogged) {
    CMemoryLogger log(4);
    EscapeString("ok\xFEzz", true);
    // The message quotes the text from the first bad byte on, without the valid "ok". 'z' is no
    // hex digit, so it ends the \xFE escape in the literal.
    EXPECT_TRUE(log.Contains("non utf-8 encoding found. Parse char by char from:\xFEzz"));
}

// The text after the first invalid byte is outside input (a service's id, a file name): a line
// break in it used to start a forged log line of its own.
TEST(TextEscapeTest, TheLoggedRestOfATextCannotBreakTheLine) {
    CMemoryLogger log(4);
    EscapeString("ok\xFE\n2026.01.01 forged", true);
    // 0x141 is above 255, so the text is refused and logged whole, which brings its line break
    // into the message.
    UnescapeString("%141;\r\nforged");
    ASSERT_EQ(log.Lines().size(), 2u);
    for (const std::string& line : log.Lines()) {
        EXPECT_EQ(line.find('\n'), std::string::npos) << line;
        EXPECT_EQ(line.find('\r'), std::string::npos) << line;
    }
    EXPECT_TRUE(log.Contains("from:\xFE\\n2026.01.01 forged"));
    EXPECT_TRUE(log.Contains("in:%141;\\r\\nforged"));
}

// Anything not fully formed is copied as it stands: no digits, a non-hex digit, a missing ';' or
// an unknown entity. Decoding is a single pass, so "&amp;lt;" ends as "&lt;" and not as "<".
TEST(TextEscapeTest, UnescapeKnownForms) {
    struct {
        std::string text, expected;
    } cases[] = {
        {"%41;&lt;", "A<"},
        {"100%", "100%"},
        {"%41", "%41"},
        {"%;x", "%;x"},
        {"%4G;", "%4G;"},
        {"%0000041;", "A"},
        {"%ff;%FF;", "\xFF\xFF"},
        {"&amp;&lt;&gt;&quot;&apos;", "&<>\"'"},
        {"&amp", "&amp"},
        {"&nbsp;", "&nbsp;"},
        {"&amp;lt;", "&lt;"},
        {"%0;", std::string("\0", 1)},
    };
    for (const auto& c : cases) EXPECT_EQ(UnescapeString(c.text), c.expected) << c.text;
}

TEST(TextEscapeTest, UnescapeRefusesValuesAbove255) {
    CMemoryLogger log(1);
    // One bad number refuses the whole text, so the valid %41; before %100; stays undecoded too.
    // The long number guards against overflow: wrapped, it could pass the range check and come out
    // as its low byte, 'A'.
    for (std::string text : {"%141;x&amp;", "%41;%100;", "%FFFFFFFFFFFFFFFFFFFFFFFF41;"}) {
        log.Clear();
        EXPECT_EQ(UnescapeString(text), text);
        EXPECT_TRUE(log.Contains("Invalid format. Escape number bigger than 255 in:" + text));
    }
    log.Clear();
    std::string p = "%41;%100;&amp;";
    // UnescapePercent refuses in the same way but logs nothing, and it leaves entities such as
    // &amp; alone.
    EXPECT_EQ(UnescapePercent(p), p);
    EXPECT_TRUE(log.Lines().empty());
    EXPECT_EQ(UnescapePercent(std::string_view("%41;&amp;%25;")), "A&amp;%");
}

TEST(TextEscapeTest, RoundTripEveryByteValue) {
    // Each byte alone, each byte after valid UTF-8 (the byte-wise path), and all bytes in one text.
    std::string all;
    for (int b = 0; b < 256; ++b) {
        std::string one(1, char(b));
        all += one;
        for (bool controls : {true, false}) {
            std::string escaped = EscapeString(one, controls);
            // Without controls, nothing is claimed for bytes 0x00 to 0x20. A lone '%' still comes
            // back, since it forms no escape.
            if (controls || b >= 0x21) {
                EXPECT_EQ(UnescapeString(escaped), one) << b;
            }
        }
        // From 0x80 up, the byte cannot form a sequence with the '%' after it, so everything from
        // there on, the valid euro sign included, is escaped byte by byte.
        std::string mixed = "\xC3\xA9" + one + "%&x\xE2\x82\xAC";
        EXPECT_EQ(UnescapeString(EscapeString(mixed, true)), mixed) << b;
        EXPECT_TRUE(IsValidUtf8(EscapeString(mixed, true))) << b;
    }
    EXPECT_EQ(UnescapeString(EscapeString(all, true)), all);
    // Bytes 0x00 to 0x20 become percent escapes only, never entities, so UnescapePercent alone can
    // restore them.
    EXPECT_EQ(UnescapePercent(EscapeString(all.substr(0, 0x21), true)), all.substr(0, 0x21));
}

TEST(TextEscapeTest, RoundTripRandomTexts) {
    // The fixed seed makes a failing text come up again on the next run.
    std::mt19937 rng(12345);
    std::uniform_int_distribution<int> len(0, 40), byte(0, 255);
    for (int i = 0; i < 2000; ++i) {
        std::string text;
        int n = len(rng);
        for (int k = 0; k < n; ++k) text += char(byte(rng));
        std::string escaped = EscapeString(text, true);
        ASSERT_EQ(UnescapeString(escaped), text);
    }
}

// The result is the sequence's length in bytes, -1 for a bad lead byte or a missing continuation,
// and 0 for a null or empty range. The old five and six byte forms are accepted, so a positive
// result does not mean valid UTF-8; IsValidUtf8 is the strict check.
TEST(TextEscapeTest, DecodeCharFromUtf8) {
    struct {
        std::string bytes;
        int expected;
    } cases[] = {
        {"a", 1},           {"\xC3\xA9", 2},     {"\xE2\x82\xAC", 3}, {"\xF0\x9F\x98\x80", 4},
        {"\xF8\x80\x80\x80\x80", 5}, {"\xFC\x80\x80\x80\x80\x80", 6},
        {"\x80", -1},       {"\xFE", -1},        {"\xFF", -1},        {"\xC3", -1},
        {"\xC3(", -1},      {"\xE2\x82", -1},    {"\xC0\x80", 2},  // overlong: not checked here
    };
    for (const auto& c : cases) {
        EXPECT_EQ(DecodeCharFromUtf8String(c.bytes.data(), c.bytes.data() + c.bytes.size()), c.expected)
            << c.bytes;
    }
    const char* s = "x";
    EXPECT_EQ(DecodeCharFromUtf8String(nullptr, s), 0);
    EXPECT_EQ(DecodeCharFromUtf8String(s, s), 0);
}

TEST(TextEscapeTest, EscapeRegexp) {
    EXPECT_EQ(EscapeRegexp("a.b*"), "a\\.b\\*");
    EXPECT_EQ(EscapeRegexp("\\*+?|{}[]()^$.#"), "\\\\\\*\\+\\?\\|\\{\\}\\[\\]\\(\\)\\^\\$\\.\\#");
    // A NUL gets a backslash like the special characters. The explicit lengths keep the literals
    // from ending at it.
    EXPECT_EQ(EscapeRegexp(std::string("a\0b", 3)), std::string("a\\\0b", 4));
    EXPECT_EQ(EscapeRegexp("plain-text_/"), "plain-text_/");
}

// Conversion is all or nothing: one bad sequence empties the result, which then looks the same as
// that of an empty text.
TEST(TextPlatformStringTest, ConversionsRefuseInvalidUtf8) {
    struct {
        std::string text;
        bool valid;
    } cases[] = {
        {"", true},
        {"abc", true},
        {"\xC3\xA9", true},
        {"\xF4\x8F\xBF\xBF", true},
        {"\xC0\x80", false},          // overlong
        {"\xED\xA0\x80", false},      // surrogate
        {"\xF4\x90\x80\x80", false},  // above U+10FFFF
        {"\xFF", false},
        {"a\xC3", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(IsValidUtf8(c.text), c.valid) << c.text;
        EXPECT_EQ(ConvertCfStringToFilesystemString(c.text), c.valid ? c.text : "") << c.text;
        EXPECT_EQ(ConvertCfStringToString(&c.text), c.valid ? c.text : "");
    }
    // The cast selects the pointer overload; a null pointer converts to an empty text.
    EXPECT_EQ(ConvertCfStringToString(static_cast<const std::string*>(nullptr)), "");
    EXPECT_EQ(ConvertCfStringToFilesystemString(static_cast<const std::string*>(nullptr)), "");
    // Names are not decomposed: a precomposed letter stays as given.
    EXPECT_EQ(ConvertCfStringToFilesystemString("caf\xC3\xA9"), "caf\xC3\xA9");
    // U+00E9 fits Latin-1 as the single byte E9. The euro sign does not, and a character the
    // target encoding lacks empties the whole result.
    EXPECT_EQ(ConvertCfStringToString("caf\xC3\xA9", kStringEncodingISOLatin1), "caf\xE9");
    EXPECT_EQ(ConvertCfStringToString("\xE2\x82\xAC", kStringEncodingISOLatin1), "");
    EXPECT_EQ(ConvertCfStringToString("caf\xC3\xA9", kStringEncodingASCII), "");
    EXPECT_EQ(ConvertCfStringToString("cafe", kStringEncodingASCII), "cafe");
}

TEST(TextTimeTest, ElapsedTimeFollowsTheInjectedClock) {
    platform::CVirtualClock clock(1000.4, 700000000.0);
    platform::SetClock(&clock);
    TimeTool tool;
    EXPECT_EQ(tool.GetElapsedTime(), 0);
    clock.Advance(0.7);  // crosses a whole second
    // The reading went from 1000.4 to 1001.1, so 0.7 seconds count as 1. After 61 more it is
    // 1062.1, which gives 62.
    EXPECT_EQ(tool.GetElapsedTime(), 1);
    clock.JumpWallClock(-5000);  // the wall clock going back does not matter
    clock.Advance(61);
    EXPECT_EQ(tool.GetElapsedTime(), 62);
    // The wall clock follows both advances, 0.7 + 61, as well as the jump back.
    EXPECT_DOUBLE_EQ(AbsoluteTimeNow(), 700000000.0 + 61.7 - 5000);
    // The virtual clock is a local object, so it must be uninstalled before it goes out of scope.
    platform::SetClock(nullptr);
    // Absolute time counts from 2001-01-01 UTC, which is 978307200 seconds after the Unix epoch.
    EXPECT_DOUBLE_EQ(AbsoluteTimeToUnixTime(0), 978307200.0);
    EXPECT_DOUBLE_EQ(UnixTimeToAbsoluteTime(978307260.0), 60.0);
}

}  // namespace
}  // namespace velko
