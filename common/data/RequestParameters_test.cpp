/*
 * Checks how request bodies are turned into parameter maps, value lists, property maps and a
 * walkable tree. The table-driven cases start from a container that already holds something, so
 * the result shows whether a call replaced it, emptied it or left it alone. Escaped text is
 * followed both ways, from EscapeXmlString through a parsed document back to the same bytes. The
 * size limit is probed on both sides of kMaxRequestBody, and a CMemoryLogger captures what a
 * malformed body logs.
 */
#include "common/data/RequestParameters.h"

#include <gtest/gtest.h>

#include "common/base/Logger.h"
#include "common/text/Strings.h"

using namespace velko;

using Map = std::map<std::string, std::string>;

TEST(RequestParameters, ParseRequestParameters) {
    struct Case {
        const char* body;
        bool ok;
        Map expected;  // the map afterwards (it starts as {old: 1})
    };
    // In the first body both layers of escaping come off: /a&amp;b%20;c gives "/a&b c". A repeated
    // key keeps its last value, an empty element gives an empty string, and the text around a
    // nested element is joined without the inner text, so p loses the word "inner" but keeps the
    // blanks on both sides.
    const Case cases[] = {
        {"<request id=\"x\"><parameters><path>/a&amp;b%20;c</path><size>5</size></parameters></request>", true,
         {{"path", "/a&b c"}, {"size", "5"}}},
        {"<request id=\"x\"><parameters/></request>", true, {}},
        {"<request id=\"x\"><parameters><a>1</a><a>2</a><e/></parameters></request>", true,
         {{"a", "2"}, {"e", ""}}},
        {"<request id=\"x\"><parameters><p> x <n>inner</n> y </p></parameters></request>", true,
         {{"p", " x  y "}}},
        {"<request id=\"x\"><other/></request>", false, {{"old", "1"}}},
        {"<reply id=\"x\"><parameters><a>1</a></parameters></reply>", false, {{"old", "1"}}},
        {"<request><parameters><a>1</a>", false, {{"old", "1"}}},
        {"", false, {{"old", "1"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        CMemoryLogger log(1);
        Map params = {{"old", "1"}};
        EXPECT_EQ(ParseRequestParameters(c.body, params), c.ok);
        EXPECT_EQ(params, c.expected);
        // The tree is empty in exactly the cases the map parser refuses; an empty parameters
        // element still counts as present.
        EXPECT_EQ(GetRequestParameters(c.body).IsEmpty(), !c.ok);
    }
}

// A value escaped the way the agent writes its request documents reads back whole, whatever its
// bytes: a sequence that only looks like UTF-8 (overlong, a surrogate, beyond U+10FFFF, five or six
// bytes) or a character XML forbids (U+FFFE, U+FFFF) must not reach the document raw, or no XML
// reader accepts the document.
TEST(RequestParameters, EveryEscapedValueReadsBack) {
    const std::string values[] = {
        "x\xC1\x8C\"-",               // overlong
        "\xC0\x80",                    // overlong NUL
        "a\xED\xA0\x80" "b",           // a surrogate
        "\xF4\x90\x80\x80",          // beyond U+10FFFF
        "\xF8\x88\x80\x80\x80",     // five bytes
        "\xFC\x84\x80\x80\x80\x80",  // six bytes
        "\xEF\xBF\xBE \xEF\xBF\xBF",  // U+FFFE, U+FFFF
        "\xC3\xA9t\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 \xEE\x80\x80 \xEF\xBF\xBD",  // allowed, copied
    };
    for (const std::string& value : values) {
        SCOPED_TRACE(value);
        const std::string escaped = EscapeXmlString(value);
        EXPECT_TRUE(IsValidUtf8(escaped)) << escaped;
        Map params;
        EXPECT_TRUE(ParseRequestParameters("<request><parameters><v>" + escaped + "</v></parameters></request>", params))
            << escaped;
        EXPECT_EQ(params["v"], value);
    }
    // Characters XML allows stay as they are.
    EXPECT_EQ(EscapeXmlString(values[7]),
              "\xC3\xA9t\xC3\xA9%20;\xE2\x82\xAC%20;\xF0\x9F\x98\x80%20;\xEE\x80\x80%20;\xEF\xBF\xBD");
}

// A body the service inflated (65 KB on the wire, 64 MiB of "/a" in one parameter) is refused
// before it is parsed; just below the bound it is read as usual.
TEST(RequestParameters, BodiesOfAMebibyteOrMoreAreRefusedUnread) {
    const std::string head = "<request id=\"x\"><parameters><itemname>", tail = "</itemname></parameters></request>";
    // 1048575 bytes are read, 1048576 are already refused, and so are 67108864.
    for (size_t size : {kMaxRequestBody - 1, kMaxRequestBody, size_t(64) << 20}) {
        SCOPED_TRACE(size);
        // Head and tail are taken off first, so that the finished body is exactly size bytes long.
        std::string path(size - head.size() - tail.size(), 'a');
        for (size_t i = 0; i < path.size(); i += 2) path[i] = '/';
        const std::string body = head + path + tail;
        ASSERT_EQ(body.size(), size);
        Map params = {{"old", "1"}};
        const bool read = size < kMaxRequestBody;
        EXPECT_EQ(ParseRequestParameters(body, params), read);
        // One entry either way: itemname has replaced old, or old is still there untouched.
        EXPECT_EQ(params.size(), 1u);
        EXPECT_EQ(params.count("itemname"), read ? 1u : 0u);
    }
}

TEST(RequestParameters, MalformedBodyLogsOnlyParseErrors) {
    CMemoryLogger log(1);
    Map params;
    EXPECT_FALSE(ParseRequestParameters("<request>", params));
    EXPECT_TRUE(log.Contains("XML Document not parsed successfully."));
    log.Clear();
    // This document is well formed and only its root is wrong, which is an ordinary refusal and
    // logs nothing.
    EXPECT_FALSE(ParseRequestParameters("<reply/>", params));
    EXPECT_TRUE(log.Lines().empty());
}

TEST(RequestParameters, TreeAllowsWalkingNestedLists) {
    CXmlTree parameters = GetRequestParameters(
        "<request id=\"x\"><parameters><paths><p>/a</p><p>/b%20;c</p></paths></parameters></request>");
    std::vector<std::string> paths;
    // The walk ends at the empty tree that NextNode gives after the last sibling. Content is still
    // escaped, so each text is decoded here, %20; becoming a blank.
    for (CXmlTree p = parameters.FindChild("paths").FirstChildNode(); !p.IsEmpty(); p = p.NextNode())
        paths.push_back(UnescapeString(p.Content()));
    EXPECT_EQ(paths, (std::vector<std::string>{"/a", "/b c"}));
}

TEST(RequestParameters, ParameterArray) {
    struct Case {
        const char* body;
        bool ok;
        std::vector<std::string> expected;
    };
    // Only direct children of the root match: a file inside parameters gives success with no
    // values, since the root is still a request.
    const Case cases[] = {
        {"<request id=\"x\"><file>a</file><other>b</other><file>c%3B;</file></request>", true, {"a", "c;"}},
        {"<request id=\"x\"><other>b</other></request>", true, {}},
        {"<request id=\"x\"><parameters><file>nested</file></parameters></request>", true, {}},
        {"<reply><file>a</file></reply>", false, {}},
        {"garbage", false, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        CMemoryLogger log(1);
        // The stale entry proves that values is emptied on failure as well as on success.
        std::vector<std::string> values = {"stale"};
        EXPECT_EQ(ParseRequestParameterArray(c.body, "file", values), c.ok);
        EXPECT_EQ(values, c.expected);
    }
}

TEST(RequestParameters, Properties) {
    // The map is merged into, not replaced: keep survives, domain is overwritten, and of the two
    // host elements the later wins. Elements without a name, with an empty one, or not called
    // property add nothing.
    Map props = {{"keep", "k"}, {"domain", "old"}};
    EXPECT_TRUE(ParseRequestProperties(
        "<properties><property name=\"domain\">d</property><property>x</property>"
        "<property name=\"\">y</property><other name=\"o\">z</other>"
        "<property name=\"host\">a&amp;b</property><property name=\"host\">h2</property></properties>",
        props));
    EXPECT_EQ(props, (Map{{"keep", "k"}, {"domain", "d"}, {"host", "h2"}}));

    Map escaped;
    EXPECT_TRUE(ParseRequestProperties("<properties><property name=\"v\">a&amp;b</property></properties>", escaped));
    EXPECT_EQ(escaped["v"], "a&amp;b");

    CMemoryLogger log(1);
    // The wrong root and the unfinished document both leave the map as it was.
    Map untouched = {{"a", "1"}};
    EXPECT_FALSE(ParseRequestProperties("<request/>", untouched));
    EXPECT_FALSE(ParseRequestProperties("<properties>", untouched));
    EXPECT_EQ(untouched, (Map{{"a", "1"}}));
}
