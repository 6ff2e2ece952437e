/*
 * Compares LogText with exact expected strings for escaping, cutting and buffers, and counts the
 * lines that LogHexdump leaves in a memory logger.
 */
#include "common/text/LogText.h"

#include <gtest/gtest.h>

#include "common/base/Logger.h"

namespace velko {
namespace {

TEST(LogText, EscapesEveryControlByteSoNoLineCanBeForged) {
    struct {
        std::string text, expected;
    } cases[] = {
        {"plain text", "plain text"},
        {"a\r\n2026.01.01 00:00:00.000 [1] forged", "a\\r\\n2026.01.01 00:00:00.000 [1] forged"},
        {"tab\there", "tab\\there"},
        {std::string("nul\0x", 5), "nul\\x00x"},
        {"bell\x07 esc\x1b[31m del\x7f", "bell\\x07 esc\\x1b[31m del\\x7f"},
        {"back\\slash\\n", "back\\\\slash\\\\n"},
        {"next line \xC2\x85 stays one line", "next line \\xc2\\x85 stays one line"},
        {"UTF-8 st\xC3\xA4ys \xE2\x82\xAC", "UTF-8 st\xC3\xA4ys \xE2\x82\xAC"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.expected, LogText(c.text)) << c.text;
        // Holds for each row whatever its expected text says: no raw CR or LF may remain.
        EXPECT_EQ(std::string::npos, LogText(c.text).find_first_of("\r\n"));
    }
}

TEST(LogText, LongTextIsCutWithItsWholeSize) {
    // 32 << 20 is 33554432, the size that must follow the first kLogTextLimit bytes.
    const std::string big(32u << 20, 'x');  // a payload of the size a service may send
    const std::string logged = LogText(big);
    EXPECT_EQ(std::string(kLogTextLimit, 'x') + "\xE2\x80\xA6 (33554432 bytes)", logged);
    // A text exactly as long as the limit is complete and gets no size note.
    EXPECT_EQ(std::string(10, 'y'), LogText(std::string(10, 'y'), 10));
    EXPECT_EQ("yyyy\xE2\x80\xA6 (11 bytes)", LogText(std::string(11, 'y'), 4));
    // Never cut inside a UTF-8 sequence: the euro sign (3 bytes) at the limit goes whole.
    EXPECT_EQ("ab\xE2\x80\xA6 (5 bytes)", LogText("ab\xE2\x82\xAC", 4));
    EXPECT_EQ("", LogText(std::string_view()));
}

TEST(LogText, BufferIsReadWhereItIs) {
    CBuffer buffer;
    buffer.Put("skip-me\nline", 12);
    // Skips "skip-me" and its line feed, so only the four unread bytes may appear.
    buffer.Skip(8);
    EXPECT_EQ("line", LogText(buffer));
    EXPECT_EQ("", LogText(CBuffer()));
}

TEST(LogText, HexdumpShowsTheLimitThenTheSize) {
    CMemoryLogger log(4);
    const std::string payload(100000, 'A');
    LogHexdump(4, payload.data(), payload.size());
    std::vector<std::string> lines = log.Lines();
    // At 24 bytes a line, 1024 bytes take (1024 + 23) / 24 = 43 lines, and the size note makes 44.
    ASSERT_EQ((kLogDumpLimit + 23) / 24 + 1, lines.size());
    EXPECT_EQ("   \xE2\x80\xA6 (100000 bytes)", lines.back());
    log.Clear();
    LogHexdump(4, payload.data(), 48);
    // 48 bytes fill two lines and stay under the limit, so no size note follows.
    EXPECT_EQ(2u, log.Lines().size());
}

}  // namespace
}  // namespace velko
