/*
 * Pins the exact bytes of request documents and the reading of replies, mostly through tables of
 * cases run in a loop. Each failure prints its input or expected body, so the case can be found.
 * The parameter test feeds generated documents back through the reader, which ties the two
 * directions together. Error replies are also checked for what they log, using a logger that keeps
 * its lines in memory.
 */
#include "Agent/sync/engine/RequestTexts.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "Agent/sync/common/TwoWaySyncCoreCommon.h"
#include "common/base/Logger.h"
#include "common/text/LogText.h"

namespace velko::sync {
namespace {

using Params = std::map<std::string, std::string>;

TEST(RequestTexts, RequestDocumentsByteForByte) {
    const std::string head = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<request id=\"cl_sync_delete_file\"><parameters>";
    const std::string tail = "</parameters>\n</request>\n";
    struct SCase {
        Params params;
        std::string body;
    };
    // The expected bodies show two layers of escaping: a space becomes "%20;", a percent sign
    // "%25;" and a newline "%A;", while markup characters become XML entities. UTF-8 bytes pass
    // through unchanged. "B" comes before "z" because capitals sort lower in byte order, and
    // entropy follows both although its name would sort between them.
    const SCase cases[] = {
        {{}, ""},
        {{{"b", "1"}, {"a", "x y"}}, "<a>x%20;y</a>\n<b>1</b>\n"},
        {{{"a", "a b%<"}}, "<a>a%20;b%25;&lt;</a>\n"},
        {{{"entropy", ""}, {"z", "1"}}, "<z>1</z>\n"},
        {{{"entropy", "<e a=\"1\"/>"}, {"z", "1"}, {"B", "2"}}, "<B>2</B>\n<z>1</z>\n<entropy><e a=\"1\"/></entropy>\n"},
        {{{"fn", "\xc3\xa9t\xc3\xa9\n\"&'>"}}, "<fn>\xc3\xa9t\xc3\xa9%A;&quot;&amp;&apos;&gt;</fn>\n"},
    };
    for (const SCase& c : cases) EXPECT_EQ(GenerateRequestXml("cl_sync_delete_file", c.params), head + c.body + tail) << c.body;
}

TEST(RequestTexts, ParametersAreReadBackAndAddedToWhatTheMapHolds) {
    Params params{{"kept", "1"}, {"a", "old"}};
    const Params written{{"a", "x y%<&"}, {"b", "\xc3\xa9"}, {"entropy", "<e/>"}};
    ASSERT_TRUE(ParseParameters(params, GenerateRequestXml("cl_x", written)));
    // "kept" survives and "a" is overwritten. Entropy comes back empty because it was written
    // unescaped: "<e/>" is read as a child element, not as text.
    EXPECT_EQ(params, (Params{{"kept", "1"}, {"a", "x y%<&"}, {"b", "\xc3\xa9"}, {"entropy", ""}}));

    Params later;
    ASSERT_TRUE(ParseParameters(later, "<request><parameters><a>1</a><a>2</a></parameters></request>"));
    EXPECT_EQ(later, (Params{{"a", "2"}}));

    // One text for each way to fail: no XML at all, a wrong root element, and a request without a
    // parameters element.
    for (const char* bad : {"not xml", "<reply><parameters><a>1</a></parameters></reply>", "<request id=\"x\"></request>"}) {
        Params untouched{{"kept", "1"}};
        EXPECT_FALSE(ParseParameters(untouched, bad)) << bad;
        EXPECT_EQ(untouched, (Params{{"kept", "1"}})) << bad;
    }
}

TEST(RequestTexts, ReplyLists) {
    struct SCase {
        std::string text;
        bool ok;
        Params read;
    };
    // A trailing comma ends the list without an error, and the last of two equal keys wins. A lone
    // ":" fails because the search for the colon starts at the second character. "a:1,b" fails too
    // but still leaves "a" in the map, unlike ParseParameters, which adds nothing on failure.
    const SCase cases[] = {
        {"", true, {}},
        {"a:1,b:2:3", true, {{"a", "1"}, {"b", "2:3"}}},
        {"a:1,", true, {{"a", "1"}}},
        {"a:1,b:2,a:3", true, {{"a", "3"}, {"b", "2"}}},
        {"no colon", false, {}},
        {":", false, {}},
        {":a:1", true, {{":a", "1"}}},
        {"a:1,b", false, {{"a", "1"}}},
        {"a:", true, {{"a", ""}}},
    };
    for (const SCase& c : cases) {
        Params read;
        EXPECT_EQ(ParseResponse(read, c.text), c.ok) << c.text;
        EXPECT_EQ(read, c.read) << c.text;
    }
}

TEST(RequestTexts, ErrorRepliesGiveTheirConstantAndSayWhetherTheCodeWasKnown) {
    struct SCase {
        std::string text;
        const char* code;
        bool known;
        const char* logged;
    };
    // Codes are matched by exact case and bytes: "out_of_quota" is unknown, and the trailing space
    // in "SRV_OK;working " misses the special reply. The text with a zero byte is built with its
    // length, 13, as a plain literal would stop at the zero; the log must show that byte as
    // "\x00".
    const SCase cases[] = {
        {"SRV_OK;working", RESPONSE_TRY_LATER, true, nullptr},
        {"OUT_OF_QUOTA;any text; more", RESPONSE_OUT_OF_QUOTA, true, nullptr},
        {"INVALID_PARAMETER;x", RESPONSE_INVALID_PARAMETER, true, nullptr},
        {"out_of_quota;x", RESPONSE_INVALID_PARAMETER, false, "Unknown response code [out_of_quota] -> return INVALID_PARAMETER"},
        {"NEW_CODE;x", RESPONSE_INVALID_PARAMETER, false, "Unknown response code [NEW_CODE] -> return INVALID_PARAMETER"},
        {"REJECTED", RESPONSE_INVALID_PARAMETER, false, "Cannot parse error response [REJECTED] -> return INVALID_PARAMETER"},
        {"CONTENT_NEEDED;x", RESPONSE_INVALID_PARAMETER, false, "Unknown response code [CONTENT_NEEDED]"},
        {"SRV_OK;working ", RESPONSE_INVALID_PARAMETER, false, "Unknown response code [SRV_OK]"},
        {std::string("TRY_LATER\0X;x", 13), RESPONSE_INVALID_PARAMETER, false, "Unknown response code [TRY_LATER\\x00X]"},
    };
    for (const SCase& c : cases) {
        CMemoryLogger log(1);
        // Starts as the opposite of the expected value, so the check passes only if the call
        // really writes it.
        bool known = !c.known;
        EXPECT_EQ(ParseErrorResponse(c.text, &known), c.code) << c.text;  // by identity
        EXPECT_EQ(known, c.known) << c.text;
        if (c.logged) EXPECT_TRUE(log.Contains(c.logged)) << c.text;
        else EXPECT_TRUE(log.Lines().empty()) << c.text;
    }
    // The second argument may be left out; the null default must not be written through.
    EXPECT_EQ(ParseErrorResponse("EXISTS;x"), RESPONSE_EXISTS);
}

TEST(RequestTexts, RepliesForTheLogMaskSecretValuesAndStayOneLine) {
    struct SCase {
        std::string reply;
        // Secret names match in any case, and a masked value may hold colons. "keyword" is not
        // taken for a secret, and "password" without a colon has no value to hide. The newline is
        // escaped, so a reply cannot start a log line of its own.
        std::string logged;
    } cases[] = {
        {"fileid:9,filekey:k-1,lut:3", "fileid:9,filekey:***,lut:3"},
        {"FileKey:k:with:colons,Token:t", "FileKey:***,Token:***"},
        {"keyword:plain,:odd,password", "keyword:plain,:odd,password"},
        {"TRY_LATER;busy\nforged", "TRY_LATER;busy\\nforged"},
        {"", ""},
    };
    for (const SCase& c : cases) EXPECT_EQ(LoggableResponse(c.reply), c.logged) << c.reply;
    const std::string longReply = "filekey:" + std::string(10000, 'k');
    const std::string logged = LoggableResponse(longReply);
    // The whole value is replaced before the text is bounded, so nothing of the 10000 characters
    // is left and no cut shows.
    EXPECT_EQ(logged, "filekey:***");
    // An ordinary long value is cut instead; 32 characters beyond the limit are allowed for.
    EXPECT_LE(LoggableResponse("a:" + std::string(10000, 'x')).size(), kLogTextLimit + 32);
}

}  // namespace
}  // namespace velko::sync
