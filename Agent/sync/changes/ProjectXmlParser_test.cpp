// The listing reader's events and records, as a table of documents with the trace each gives.
// The wall clock is the virtual one (800000000 + 978307200 seconds since the epoch).
#include "Agent/sync/changes/ProjectXmlParser.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/clock/Clock.h"

namespace velko::sync {
namespace {

// Describe subtracts this from the lock times: a lock stamped while reading prints as now0, and a
// record without a lock time as now-1778307200.
constexpr long kNow = 800000000L + 978307200L;

// Puts the virtual clock in place of the real one, because ReadAttrs asks platform::UnixNow for
// lock times and expiries and the expected lines need fixed values.
class ProjectXmlParserTest : public ::testing::Test {
protected:
    void SetUp() override { platform::SetClock(&m_Clock); }
    // The fixture, and m_Clock with it, is destroyed after TearDown, so the pointer handed out in
    // SetUp is withdrawn while the clock still exists.
    void TearDown() override { platform::SetClock(nullptr); }

    platform::CVirtualClock m_Clock;
};

// "<event>[e]" per event, with what the field list names: i(d) n(ame) l(ocalname) d(ate)
// o(nsubpath) p(erm) s(ize) u(lut) m(d5) k(ey) c (user id) L (lock id/user/name/type/details/
// time/expiry relative to now).
std::string Describe(const CProjectXmlParser& p, const std::string& fields) {
    const SProjectXmlElement& e = p.m_Element;
    std::string out = std::to_string(p.m_Event) + (p.m_Empty ? "e" : "");
    // The order of the letters is the order of the output: "ds" prints the date before the size,
    // whatever the order in the XML.
    for (char f : fields) {
        out += ' ';
        switch (f) {
            case 'i': out += "id=" + e.m_Id; break;
            case 'n': out += "name=" + e.m_Name; break;
            case 'l': out += "local=" + e.m_LocalName; break;
            case 'd': out += "date=" + std::to_string(e.m_Date); break;
            case 'o': out += std::string("sub=") + (e.m_OnSubpath ? "1" : "0"); break;
            case 'p': out += "perm=" + std::to_string(int(e.m_Perm)); break;
            case 's': out += "size=" + std::to_string(e.m_Size); break;
            case 'u': out += "lut=" + e.m_Lut + " md5=" + e.m_Md5 + " key=" + e.m_Key; break;
            case 'c': out += "user=" + std::to_string(e.m_UserId); break;
            case 'L':
                // An expiry of 0 prints as plain 0 and one equal to the clock as now0, which keeps
                // a missing "lockkeepfor" apart from one of zero seconds.
                out += "lock=" + std::to_string(e.m_LockId) + "/" + std::to_string(e.m_LockUserId) + "/" +
                       e.m_LockUserName + "/" + e.m_LockType + "/" + e.m_Details + " time=now" +
                       std::to_string(e.m_LockTime - kNow) +
                       " expires=" + (e.m_LockExpires ? "now" + std::to_string(e.m_LockExpires - kNow) : "0");
                break;
        }
    }
    return out;
}

// Reads the document to its end or to the first exception and gives one line for each step. The
// caller's string lives until Trace returns, as OpenMemory needs, even when it is a temporary. Raw
// NUL marking is off on this path.
std::vector<std::string> Trace(const std::string& xml, const std::string& fields) {
    CProjectXmlParser parser;
    EXPECT_TRUE(parser.OpenMemory(xml.data(), xml.size()));
    std::vector<std::string> out;
    // The cap keeps a reader that never reports the end from hanging the test. A trace cut off
    // here lacks the closing "5" or throw line, so it cannot equal an expected list from the
    // table.
    for (int i = 0; i < 100; ++i) {
        try {
            if (parser.ReadNext() == CProjectXmlParser::END_OF_DOCUMENT) {
                // Only the event number is written, since the record still holds the last element
                // and describing it would repeat that element.
                out.push_back("5");
                break;
            }
        } catch (const CProjectXmlException& e) {
            out.push_back(std::string("throw ") + e.what());
            // Reading stops at the first failure; the record may be half filled, so it is not
            // described.
            break;
        }
        out.push_back(Describe(parser, fields));
    }
    return out;
}

using EventLines = std::vector<std::string>;

TEST_F(ProjectXmlParserTest, EventsAndRecordsOfTheListing) {
    // One document with its trace: "fields" picks the letters for Describe, so a case shows just
    // the attributes it is about, and "what" is the message when it fails.
    struct SCase {
        const char* what;
        std::string xml;
        std::string fields;
        EventLines expected;
    };
    // A line reads as event number, "e" for an empty element, then the fields. The file with
    // lockid 5, no locktime and lockkeepfor 3600 gives 4 for FILE, time=now0 because the clock
    // fills in the missing time, and expires=now3600. In the escape case "a%2F;b" becomes "a/b",
    // while "%zz;" is not hexadecimal and "%41" has no semicolon, so both stay as written.
    const SCase cases[] = {
        {"an empty project is the whole document: no end event", R"(<project id="7" perm="40"/>)", "ip",
         {"0e id=7 perm=40", "5"}},
        {"a folder with start and end tag: the end events carry the start tags' attributes again",
         R"(<project id="P" name="Proj"><folder id="F" name="Sub"></folder></project>)", "in",
         {"0 id=P name=Proj", "2 id=F name=Sub", "3 id=F name=Sub", "1 id=P name=Proj", "5"}},
        {"a lock without a time takes now; keepfor becomes an expiry",
         R"(<project id="P"><file id="a" lockid="5" lockuserid="9" lockusername="ann" locktype="t" details="d" lockkeepfor="3600"/>)"
         R"(<file id="b" lockid="6" locktime="100" lockkeepfor="0"/><file id="c"/></project>)",
         "iL",
         {"0 id=P lock=0/0/// time=now" + std::to_string(-kNow) + " expires=0",
          "4e id=a lock=5/9/ann/t/d time=now0 expires=now3600",
          "4e id=b lock=6/0/// time=now" + std::to_string(100 - kNow) + " expires=now0",
          "4e id=c lock=0/0/// time=now" + std::to_string(-kNow) + " expires=0", "1 id=P lock=0/0/// time=now" +
          std::to_string(-kNow) + " expires=0", "5"}},
        {"onsubpath is true only for a capital Y", R"(<project id="P" onsubpath="Y"><folder id="1" onsubpath="y"/>)"
         R"(<folder id="2" onsubpath="Yes"/><folder id="3" onsubpath=" Y"/></project>)", "io",
         {"0 id=P sub=1", "2e id=1 sub=0", "2e id=2 sub=0", "2e id=3 sub=0", "1 id=P sub=1", "5"}},
        {"numbers from the start of the value", R"(<project id="P"><file size="123456789012abc" date="  42x"/>)"
         R"(<file size="abc" date="-7"/><file size="99999999999999999999999"/></project>)", "ds",
         {"0 date=0 size=0", "4e date=42 size=123456789012", "4e date=-7 size=0", "4e date=0 size=0",
          "1 date=0 size=0", "5"}},
        {"percent escapes on top of the entities", R"(<project id="P"><file name="a%2F;b" localname="x%zz;y%41"/>)"
         R"(<file name="&lt;%41;&amp;" lut="l" md5="m" key="k"/></project>)", "nlu",
         {"0 name= local= lut= md5= key=", "4e name=a/b local=x%zz;y%41 lut= md5= key=",
          "4e name=<A& local= lut=l md5=m key=k", "1 name= local= lut= md5= key=", "5"}},
        {"changedby and owner share one field: the later one wins",
         R"(<project id="P" owner="5" changedby="6"><file changedby="7" owner="8"/><file owner="9"/></project>)", "c",
         {"0 user=6", "4e user=8", "4e user=9", "1 user=6", "5"}},
        {"unknown attributes are ignored, unknown elements skipped but their children read",
         R"(<reply><project id="P" colour="red"><group x="1"><file id="f"/></group></project></reply>)", "i",
         {"0 id=P", "4e id=f", "1 id=P", "5"}},
        {"a folder without attributes fails", R"(<project id="P"><folder></folder></project>)", "i",
         {"0 id=P", "throw Unknown exception catched"}},
        {"a project without attributes fails", R"(<project/>)", "i", {"throw Unknown exception catched"}},
        {"a file end tag gives no event; text and comments none either",
         R"(<project id="P">text<!-- c --><file id="f">inner</file></project>)", "i",
         {"0 id=P", "4 id=f", "1 id=P", "5"}},
        {"permissions in decimal", R"(<project id="P" perm="1124"><folder id="F" perm="x"/></project>)", "p",
         {"0 perm=1124", "2e perm=0", "1 perm=1124", "5"}},
        {"an empty document is a reader error", "", "i", {"throw Parsing error"}},
    };
    // EXPECT rather than ASSERT, so one failing document does not hide the results of those after
    // it.
    for (const SCase& c : cases) EXPECT_EQ(Trace(c.xml, c.fields), c.expected) << c.what;
}

TEST_F(ProjectXmlParserTest, MalformedListingsAreReadWithRecoveryOrFailAsParsingErrors) {
    // An unclosed tail: what came before is reported.
    EventLines truncated = Trace(R"(<project id="P"><folder id="F"><file id="f"/>)", "i");
    // Has to stop the test when it fails, because the lines below index up to 2. Only a lower
    // bound is asked: what the reader reports after the unclosed part is left open.
    ASSERT_GE(truncated.size(), 3u);
    EXPECT_EQ(truncated[0], "0 id=P");
    EXPECT_EQ(truncated[1], "2 id=F");
    EXPECT_EQ(truncated[2], "4e id=f");
    // Garbage never yields an event past the fault, and only ever the reader's errors.
    for (const std::string& xml : {std::string("<project id=\"P\"><<<>>>"), std::string("\x01\x02<project"),
                                  std::string("<project id=\"P\" id=\"Q\"/>"), std::string(1000, '<')}) {
        // How many events come out before the reader gives up is left open; only the lines of
        // exceptions are compared.
        for (const std::string& line : Trace(xml, "i")) {
            if (line.rfind("throw", 0) == 0) {
                // Both texts are accepted, since a recovered document can also yield an element
                // without attributes, which ReadNext reports as the unknown exception.
                EXPECT_TRUE(line == "throw Parsing error" || line == "throw Unknown exception catched") << line;
            }
        }
    }
}

// Pins the state before any open or read: m_Event already says end of document, so code that looks
// at it early does not take it for an element.
TEST_F(ProjectXmlParserTest, AFreshParserStandsAtTheEndWithTheEmptyFlag) {
    CProjectXmlParser parser;
    EXPECT_EQ(parser.m_Event, CProjectXmlParser::END_OF_DOCUMENT);
    EXPECT_TRUE(parser.m_Empty);
    EXPECT_TRUE(parser.m_Element.m_Id.empty());
}

}  // namespace
}  // namespace velko::sync
