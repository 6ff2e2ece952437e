#include "common/os/Regex.h"

#include <chrono>

#include <gtest/gtest.h>

namespace velko {
namespace {

TEST(Regex, CaselessUnanchoredSearch) {
    CRegex filter("^(~|\\$)");
    ASSERT_TRUE(filter.Ok()) << filter.Error();
    EXPECT_EQ(filter.PartialMatch("~lock.doc"), CRegex::kMatch);
    EXPECT_EQ(filter.PartialMatch("$Temp"), CRegex::kMatch);
    EXPECT_EQ(filter.PartialMatch("report~"), CRegex::kNoMatch);

    CRegex word("TMP");
    EXPECT_EQ(word.PartialMatch("file.tmp.bak"), CRegex::kMatch);
    CRegex exact("TMP", false);
    EXPECT_EQ(exact.PartialMatch("file.tmp.bak"), CRegex::kNoMatch);

    // Case folding beyond ASCII, and names that are not valid UTF-8 are still searched.
    EXPECT_EQ(CRegex("ÄRGER").PartialMatch("das ärger.txt"), CRegex::kMatch);
    EXPECT_EQ(CRegex("\\.txt$").PartialMatch("bad\xff\xfe.txt"), CRegex::kMatch);
}

TEST(Regex, CompileErrorIsReported) {
    CRegex broken("(unbalanced");
    EXPECT_FALSE(broken.Ok());
    EXPECT_NE(broken.Error().find("offset"), std::string::npos) << broken.Error();
    EXPECT_EQ(broken.PartialMatch("anything"), CRegex::kError);
}

TEST(Regex, CatastrophicPatternHitsTheLimit) {
    CRegex evil("(a+)+$");
    ASSERT_TRUE(evil.Ok());
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(evil.PartialMatch(std::string(40, 'a') + "!"), CRegex::kLimit);
    // Not a timing assertion on the match itself: a runaway backtrack over 40 characters would
    // take far longer than any machine's scheduling noise.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    EXPECT_EQ(evil.PartialMatch("aaaa"), CRegex::kMatch);
}

}  // namespace
}  // namespace velko
