/*
 * Writes values of many types into string streams and compares the markup, mostly character for
 * character. The helper types cover the ways an object can take part: a const and a non-const
 * InternalDump, a reference-counted object behind CSmartPtr and a node in a linked list. The tests
 * move from tags set by hand through scalars to nested containers, item limits and escaping.
 */
#include "common/data/InternalDump.h"

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <list>
#include <map>
#include <sstream>
#include <vector>

using namespace velko;

namespace {

struct SStats {
    int count = 3;
    bool active = true;
    double rate = 0.123456789;
    void InternalDump(CInternalDump& dump) const {
        dump.Dump("count", count);
        dump.Dump("active", active);
        dump.Dump("rate", rate);
    }
};

// Its InternalDump is not const, so dumping it through a smart pointer needs the writer's
// const_cast.
class CModule : public CReferenceCounted {
public:
    std::string m_Name = "a<b c";
    std::map<int, std::string> m_Names = {{7, "seven"}, {8, "eight"}};
    SStats m_Stats;
    void InternalDump(CInternalDump& dump) {
        dump.Dump("name", m_Name);
        dump.Dump("names", m_Names);
        dump.Dump("stats", m_Stats);
    }
};

// The gap in the numbering makes kBusy's written value, 2, differ from its position, 1.
enum EState { kIdle = 0, kBusy = 2 };

struct SNode : CLink<SNode> {
    explicit SNode(int v) : value(v) {}
    int value;
    void InternalDump(CInternalDump& dump) const { dump.Dump("value", value); }
};

}  // namespace

// Calls the tag and indent steps by hand, in the order Dump follows for nested content. The end
// tag lands in column 0 because DecreaseIndent brings the level back to 0 before it is written.
TEST(InternalDump, HeaderLayout) {
    std::ostringstream out;
    CInternalDump dump(out);
    dump.StartVariable("dump");
    dump.IncreaseIndent();
    dump.Dump("agent_version", std::string("1.2.3"));
    dump.Dump("abs_time", 12345.5);
    dump.Dump("unix_time", 1700000000L);
    dump.DecreaseIndent();
    dump.EndVariable("dump");
    EXPECT_EQ(out.str(),
              "<dump>\n"
              " <agent_version>1.2.3</agent_version>\n"
              " <abs_time>12345.5</abs_time>\n"
              " <unix_time>1700000000</unix_time>\n"
              "</dump>\n");
}

TEST(InternalDump, ScalarValues) {
    struct Case {
        std::function<void(CInternalDump&)> write;
        const char* expected;
    };
    // Typed, so that the const char* branch is chosen; a bare nullptr has a type of its own.
    const char* nullText = nullptr;
    void* pointer = reinterpret_cast<void*>(0x1234);
    // Each expected text depends on the type chosen in the call: '<' is a char and gives 60, while
    // "lit&" is a char array and is escaped as text. EscapeXmlString also rewrites blanks, as
    // %20;.
    const Case cases[] = {
        {[](CInternalDump& d) { d.Dump("s", std::string("a< b")); }, "<s>a&lt;%20;b</s>\n"},
        {[&](CInternalDump& d) { d.Dump("n", nullText); }, "<n>(null)</n>\n"},
        {[](CInternalDump& d) { d.Dump("c", "lit&"); }, "<c>lit&amp;</c>\n"},
        {[](CInternalDump& d) { d.Dump("b", false); }, "<b>false</b>\n"},
        {[](CInternalDump& d) { d.Dump("e", kBusy); }, "<e>2</e>\n"},
        {[](CInternalDump& d) { d.Dump("ch", '<'); }, "<ch>60</ch>\n"},
        {[](CInternalDump& d) { d.Dump("d", 3.14159265); }, "<d>3.14159</d>\n"},
        {[&](CInternalDump& d) { d.Dump("p", pointer); }, "<p>0x1234</p>\n"},
        {[](CInternalDump& d) { d.Dump("o", static_cast<SStats*>(nullptr)); }, "<o>(null)</o>\n"},
        {[](CInternalDump& d) { d.Dump("u", 18446744073709551615ULL); }, "<u>18446744073709551615</u>\n"},
    };
    for (const auto& c : cases) {
        std::ostringstream out;
        CInternalDump dump(out);
        c.write(dump);
        EXPECT_EQ(out.str(), c.expected);
    }
}

// Runs through smart pointer, object, map and nested struct in one dump. Fields of m_Stats sit two
// levels deep and so have two blanks in front.
TEST(InternalDump, NestedObjectsAndMaps) {
    std::ostringstream out;
    CInternalDump dump(out);
    CSmartPtr<CModule*> module(new CModule);
    dump.Dump("m_Store_Module", module);
    EXPECT_EQ(out.str(),
              "<m_Store_Module>\n"
              " <name>a&lt;b%20;c</name>\n"
              " <names>\n"
              "  <item key=\"7\">seven</item>\n"
              "  <item key=\"8\">eight</item>\n"
              " </names>\n"
              " <stats>\n"
              "  <count>3</count>\n"
              "  <active>true</active>\n"
              "  <rate>0.123457</rate>\n"
              " </stats>\n"
              "</m_Store_Module>\n");
}

TEST(InternalDump, ItemLimit) {
    // Lies on both sides of the limit of 4: exactly four elements must not produce a count, while
    // six leave 4 items and a count of 2.
    for (size_t n : {0u, 3u, 4u, 6u}) {
        SCOPED_TRACE(n);
        std::vector<std::string> values(n, "v");
        std::ostringstream out;
        CInternalDump dump(out, 4);
        dump.Dump("list", values);
        std::string text = out.str();
        size_t items = 0;
        // Stepping on by one from each hit finds the next tag; "<item>" cannot overlap itself.
        for (size_t pos = 0; (pos = text.find("<item>", pos)) != std::string::npos; ++pos) ++items;
        EXPECT_EQ(items, std::min<size_t>(n, 4));
        if (n > 4) {
            EXPECT_NE(text.find(" <more_items_count>" + std::to_string(n - 4) + "</more_items_count>\n"),
                      std::string::npos);
        } else {
            EXPECT_EQ(text.find("more_items_count"), std::string::npos);
        }
        // "</list>\n" is 8 characters long, and n = 0 still leaves far more text than that.
        EXPECT_EQ(text.substr(text.size() - 8), "</list>\n");
    }
}

TEST(InternalDump, DefaultLimitAndOtherContainers) {
    // One more than kDefaultItemLimit, so exactly one element is left to count.
    std::list<std::string> strings(501, "x");
    std::ostringstream out;
    CInternalDump dump(out);
    dump.Dump("l", strings);
    EXPECT_NE(out.str().find("<more_items_count>1</more_items_count>"), std::string::npos);

    std::ostringstream out2;
    CInternalDump dump2(out2);
    // The empty inner vector still gets its line break and indent, so its end tag stands on a line
    // of its own.
    std::deque<std::vector<int>> nested = {{1}, {}};
    dump2.Dump("n", nested);
    EXPECT_EQ(out2.str(), "<n>\n <item>\n  <item>1</item>\n </item>\n <item>\n </item>\n</n>\n");

    std::ostringstream out3;
    CInternalDump dump3(out3);
    // The list holds nodes by pointer, yet the values show up rather than addresses, because SNode
    // has an InternalDump.
    CLinkedList<SNode> list;
    list.PushBack(new SNode(1));
    list.PushBack(new SNode(2));
    dump3.Dump("nodes", list);
    EXPECT_EQ(out3.str(),
              "<nodes>\n <item>\n  <value>1</value>\n </item>\n <item>\n  <value>2</value>\n </item>\n</nodes>\n");
}

TEST(InternalDump, KeysAreEscaped) {
    std::ostringstream out;
    CInternalDump dump(out);
    // A quote inside the key would end the key attribute early, so it has to come out as &quot;.
    std::map<std::string, int> m = {{"a \"b\"", 1}};
    dump.Dump("m", m);
    EXPECT_EQ(out.str(), "<m>\n <item key=\"a%20;&quot;b&quot;\">1</item>\n</m>\n");
}

TEST(InternalDump, NormalizeName) {
    EXPECT_EQ(CInternalDump::NormalizeName("Store Module"), "Store_Module");
    // Three underscores: two for the bytes of the accented letter and one for the tab.
    EXPECT_EQ(CInternalDump::NormalizeName("caf\xC3\xA9\t1"), "caf___1");
    EXPECT_EQ(CInternalDump::NormalizeName("plain_name-1.2"), "plain_name-1.2");
    EXPECT_EQ(CInternalDump::NormalizeName(""), "");
}
