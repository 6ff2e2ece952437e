/*
 * Checks both encodings against known pairs, by round trips and with input that must be refused.
 * The Base64 table and the refusal tests preset the output to "junk", so a call that leaves it
 * untouched fails as well.
 */
#include "common/text/Encoding.h"

#include <gtest/gtest.h>

#include <random>

namespace velko {
namespace {

TEST(TextBase64Test, KnownForms) {
    // Texts with a zero byte need the explicit length, since a std::string made from a bare
    // literal ends at the first NUL.
    struct {
        std::string bytes, text;
    } cases[] = {
        {"", ""},          {"a", "YQ=="},         {"ab", "YWI="},
        {"abc", "YWJj"},   {"abcd", "YWJjZA=="},  {std::string("\0\xff\xfe", 3), "AP/+"},
        {"\xfb\xff", "+/8="},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Base64::encode(c.bytes), c.text);
        std::string decoded = "junk";
        EXPECT_TRUE(Base64::decode(c.text, decoded)) << c.text;
        EXPECT_EQ(decoded, c.bytes);
    }
    // The overload with a length must stop after two of the three characters, which gives the text
    // of "ab".
    EXPECT_EQ(Base64::encode("abc", 2), "YWI=");
}

TEST(TextBase64Test, RoundTripEveryLengthAndByte) {
    // The fixed seed makes a failing shuffle come back on the next run.
    std::mt19937 rng(7);
    std::string all;
    for (int b = 0; b < 256; ++b) all += char(b);
    // Lengths 0 to 256 cover all three remainders of the group size, and the last round holds each
    // byte value once.
    for (size_t n = 0; n <= all.size(); ++n) {
        std::string bytes = all.substr(0, n);
        std::shuffle(bytes.begin(), bytes.end(), rng);
        std::string text = Base64::encode(bytes);
        EXPECT_EQ(text.size(), (n + 2) / 3 * 4);
        std::string back;
        ASSERT_TRUE(Base64::decode(text, back));
        ASSERT_EQ(back, bytes);
    }
}

TEST(TextBase64Test, BadInputIsRefused) {
    // The first three have a wrong length, "Y===" and "=QQQ" pad too early, "YQ==YQ==" pads before
    // the last group and "YW=j" goes on after padding. "YR==" and "YWK=" leave padding bits set;
    // the others hold characters outside the alphabet.
    for (const char* text : {"Y", "YQ=", "YQ", "Y===", "=QQQ", "YQ==YQ==", "YW=j", "YW J", "YWJ\n", "YR==",
                             "YWK=", "YW-_"}) {
        std::string out = "junk";
        EXPECT_FALSE(Base64::decode(text, out)) << text;
        EXPECT_EQ(out, "") << text;
    }
}

TEST(TextHexTest, KnownForms) {
    EXPECT_EQ(CHexEncoding::Encode(std::string("\x00\xab", 2)), "00ab");
    const char bytes[] = "\x01\x7f\x80\xff";
    // The array ends in a NUL of its own, which the end pointer leaves out.
    EXPECT_EQ(CHexEncoding::Encode(bytes, bytes + 4), "017f80ff");
    EXPECT_EQ(CHexEncoding::Decode("ABff"), "\xab\xff");
    struct {
        std::string text, bytes;
    } cases[] = {
        {"", ""},
        {"0", std::string("\x00", 1)},
        {"abc", "\xab\x0c"},   // an odd last digit is read alone
        {"12zz34", "\x12"},    // decoding stops at the first bad pair
        {"1z", ""},
        {"-1", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(CHexEncoding::Decode(c.text), c.bytes) << c.text;
    const std::string t = "0a0B";
    EXPECT_EQ(CHexEncoding::Decode(t.data(), t.data() + t.size()), "\x0a\x0b");
}

TEST(TextHexTest, RoundTripAndStrictDecode) {
    std::string all;
    for (int b = 0; b < 256; ++b) all += char(b);
    std::string text = CHexEncoding::Encode(all);
    EXPECT_EQ(text.size(), 512u);
    std::string back;
    ASSERT_TRUE(CHexEncoding::TryDecode(text, back));
    EXPECT_EQ(back, all);
    for (const char* bad : {"0g", "00 ", "0x12", "\xff"}) {
        std::string out = "junk";
        EXPECT_FALSE(CHexEncoding::TryDecode(bad, out)) << bad;
        EXPECT_EQ(out, "");
    }
}

}  // namespace
}  // namespace velko
