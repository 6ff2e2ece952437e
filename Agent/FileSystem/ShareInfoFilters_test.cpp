/*
 * Feeds small agent-filtering documents as text to the list constructor and checks what comes out:
 * the parsed rules, the delay for a path and size, the dump, or the text of the exception. Three
 * helpers build a one-rule document, pull its single parsed rule out, and turn a failed
 * construction into a string, so the larger tests are plain tables of input and expected result.
 * The last tests cover input that could cost unbounded time or overflow a number.
 */
#include "Agent/FileSystem/ShareInfoFilters.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace velko {
namespace {

// The expression goes into the attribute unescaped, so it must not hold quotes or markup. The
// delay parameter is the whole content of the size element, which lets a test leave the child out
// or put bare text in its place.
std::string SizeDoc(const std::string& expression, const std::string& delay = "<delay>60</delay>") {
    return "<agent-filtering><file-filter expression=\"/x/\"><size expression=\"" + expression + "\">" + delay +
           "</size></file-filter></agent-filtering>";
}

// Returns a copy, since the list and its filters end with this call. The checked at() turns a
// missing filter or rule into a test failure instead of a read past the end.
SShareInfoFilterExpression Parsed(const std::string& expression) {
    CShareInfoFilterList list(SizeDoc(expression));
    return list.Filters().at(0)->Expressions().at(0);
}

// Catches the filter exception only, so any other exception type fails the test. The text for an
// accepted document matches none of the expected errors.
std::string ErrorOf(const std::string& document) {
    try {
        CShareInfoFilterList list(document);
    } catch (const CShareInfoFilterException& e) {
        return e.what();
    }
    return "(no error)";
}

// Units shift the number left: 7mb is 7 * 2^20 = 7340032. The two oversized gb rows overflow at
// different points: 9007199254740992 is 2^53 and fits until the shift by 30, while the
// twenty-digit number does not fit to begin with.
TEST(ShareInfoFilters, SizeExpressionsReadLowerCasedWithUnitsAsShifts) {
    struct {
        const char* expression;
        int comparison;
        int64_t limit;
    } cases[] = {
        {"LTE 10GB", 1, 10LL << 30},
        {"gte 5", 0, 5},
        {"lte   7mb", 1, 7LL << 20},
        {"lte 3kb", 1, 3LL << 10},
        {"gte 4b", 0, 4},
        {"lte 10tb", 1, 10},            // the unparsed rest is ignored
        {"lte 10 kb", 1, 10},           // a unit must follow the digits at once
        {"lte 12kbx", 1, 12LL << 10},
        // Too large for 64 bits after the shift, or already before it: the largest limit,
        // never a small one.
        {"lte 99999999999999999999gb", 1, INT64_MAX},
        {"lte 9007199254740992gb", 1, INT64_MAX},
        {"gte 99999999999999999999", 0, INT64_MAX},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expression);
        SShareInfoFilterExpression e = Parsed(c.expression);
        EXPECT_EQ(e.comparison, c.comparison);
        EXPECT_EQ(e.limit, c.limit);
        EXPECT_EQ(e.delay, 60);
    }
}

TEST(ShareInfoFilters, EveryFaultHasItsOwnText) {
    // The row at index 3 is used again after the loop, so a row added above it must move that
    // index too.
    struct {
        std::string document;
        const char* error;
    } cases[] = {
        {"not xml at all", "Node agent-filtering not found"},
        {"<filters/>", "Node agent-filtering not found"},
        {"<agent-filtering><size/></agent-filtering>", "Invalid tag"},
        {"<agent-filtering><file-filter expression=\"a(\"/></agent-filtering>", "Invalid regexp: "},
        {"<agent-filtering><file-filter expression=\"a\"><delay>1</delay></file-filter></agent-filtering>",
         "Unknown node type in file-filter node"},
        {SizeDoc("lte10mb"), "Invalid size expression"},
        {SizeDoc("le 10mb"), "Invalid size expression"},
        {SizeDoc(" lte 10mb"), "Invalid size expression"},
        {SizeDoc("lte mb"), "Invalid size expression"},
        {SizeDoc("lte "), "Invalid size expression"},
        {SizeDoc(""), "Invalid size expression"},
        {SizeDoc("lte 10kbkb"), "Invalid size unit"},
        {SizeDoc("lte 10bb"), "Invalid size unit"},
        {SizeDoc("lte 10mb", ""), "Missing delay element"},
        {SizeDoc("lte 10mb", "600"), "Missing delay element"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.document);
        std::string error = ErrorOf(c.document);
        // Compares only the start of the text, because the regexp error goes on after its fixed
        // part.
        EXPECT_EQ(error.compare(0, strlen(c.error), c.error), 0) << error;
    }
    // The compiler's own message follows the fixed text.
    EXPECT_GT(ErrorOf(cases[3].document).size(), strlen("Invalid regexp: "));
}

TEST(ShareInfoFilters, FirstMatchingFilterDecidesAndItsFirstHoldingRuleGivesTheDelay) {
    CShareInfoFilterList list(
        "<?xml version=\"1.0\"?><agent-filtering>"
        "<file-filter expression=\"/Users/.*/Library/\">"
        "<size expression=\"gte 100\"><delay>30</delay></size>"
        "<size expression=\"lte 100\"><wait>7</wait></size>"  // any element name gives the delay
        "</file-filter>"
        "<file-filter expression=\"\\.tmp$\"><size expression=\"gte 0\"><delay>900</delay></size></file-filter>"
        "<file-filter expression=\"/nosize/\"></file-filter>"
        "<file-filter expression=\"a &amp; b\"><size expression=\"gte 0\"><delay>5</delay></size></file-filter>"
        "</agent-filtering>");
    // At size 100 both rules of the first filter hold and the earlier one gives 30; at 99 only
    // "lte 100" holds and gives 7.
    struct {
        const char* path;
        int64_t size;
        int64_t delay;
    } cases[] = {
        {"/users/ann/library/Mail/x", 100, 30},  // caseless, unanchored; the limit holds both ways
        {"/Users/ann/Library/Mail/x", 99, 7},
        {"/Users/ann/Library/x.tmp", 5, 7},      // the first filter decides even though the second matches
        {"/Users/ann/Documents/x.tmp", 5, 900},
        {"/nosize/big", 1LL << 40, 0},           // a filter without rules gives 0
        {"/tmp/a & b/c", 1, 5},                  // the pattern is the attribute's decoded text
        {"/elsewhere", 1, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(list.Match(c.path, c.size), c.delay);
    }
    // The filter without size rules is kept in the list, so it can still decide for its paths.
    EXPECT_EQ(list.Filters().size(), 4u);
}

TEST(ShareInfoFilters, EmptyListMatchesNothingAndDumpsNothing) {
    CShareInfoFilterList list("<agent-filtering></agent-filtering>");
    EXPECT_TRUE(list.Filters().empty());
    EXPECT_EQ(list.Match("/any", 1), 0);
    EXPECT_EQ(list.Dump(), "");
    EXPECT_EQ(CShareInfoFilterList().Match("/any", 1), 0);
}

TEST(ShareInfoFilters, DumpListsEveryFilterWithItsRules) {
    CShareInfoFilterList list(
        "<agent-filtering><file-filter expression=\"/Users/.*/Library/\">"
        "<size expression=\"lte 10gb\"><delay>600</delay></size>"
        "<size expression=\"gte 1536\"><delay>5</delay></size>"
        "<size expression=\"gte 12\"><delay>x</delay></size></file-filter>"
        "<file-filter expression=\"b\"></file-filter></agent-filtering>");
    // Limits are shown in a fitting unit: 1536 bytes is 1.5 KB, while 12 stays in whole bytes. The
    // delay "x" is no number and reads as 0. No line break separates two filters.
    EXPECT_EQ(list.Dump(),
              "file filter pattern=\"/Users/.*/Library/\" {\n"
              "  <= 10.0 GB delay 600 s\n"
              "  >= 1.5 KB delay 5 s\n"
              "  >= 12 B delay 0 s\n"
              "}"
              "file filter pattern=\"b\" {\n"
              "}");
}

// A pattern that backtracks exponentially must neither hold the thread nor withhold the change:
// it ends at the work limit and counts as no match, so the next filter or no delay applies.
TEST(ShareInfoFilters, PathologicalPatternEndsAtTheWorkLimitAsNoMatch) {
    CShareInfoFilterList list(
        "<agent-filtering>"
        "<file-filter expression=\"^(a+)+$\"><size expression=\"gte 0\"><delay>3600</delay></size></file-filter>"
        "<file-filter expression=\"zzz\"><size expression=\"gte 0\"><delay>60</delay></size></file-filter>"
        "</agent-filtering>");
    // A run of 40 letters can be split into groups in 2^39 ways, and the final "!" makes each of
    // them fail.
    std::string path(40, 'a');
    path += "!";
    EXPECT_EQ(list.Match(path, 1), 0);
    // The first filter still hits its limit here, yet the second is tried and gives its own delay.
    EXPECT_EQ(list.Match(path + "zzz", 1), 60);
    // The same pattern matches an easy path, so the 0 above comes from the limit and not from a
    // rejected pattern.
    EXPECT_EQ(list.Match("aaaa", 1), 3600);
}

TEST(ShareInfoFilters, HugeDelayStaysBelowTheNoDelayMark) {
    // Twenty nines exceed 64 bits. The cap of INT64_MAX - 1 still compares as smaller than
    // kNoDelay, which is what lets ExamineFilters record it.
    CShareInfoFilterList list(SizeDoc("gte 0", "<delay>99999999999999999999</delay>"));
    EXPECT_EQ(list.Match("/x/y", 1), CShareInfoFilter::kMaxDelay);
}

}  // namespace
}  // namespace velko
