/*
 * Checks the XML writer, the tree navigator and the streaming reader, partly against each other.
 * What XmlWriter produces is parsed back through CXmlTree, so escaping and UnescapeString are
 * tested as a pair. The hostile cases build entity bombs and references to files holding a marker,
 * then search the results for text that only an expansion or a load could bring in; a refused
 * document passes as well. Reader tests open a reader, Read up to an element and walk its
 * attributes with Set. Tests that look at log lines create a CMemoryLogger before the parse they
 * check.
 */
#include "common/data/Xml.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <sstream>

#include "common/base/Logger.h"
#include "common/text/Strings.h"
#include "tests/support/TempFolder.h"

using namespace velko;

namespace {

using velko::testing::CTempFolder;

// Builds a request with one child element per entry, in key order because std::map is sorted. The
// start tag is left open with closeTag false so that the id attribute can still be added, and
// WriteCloseElement then ends it. The two WriteEndElement calls close parameters first, then
// request.
std::string RequestBody(const std::map<std::string, std::string>& params) {
    std::ostringstream out;
    XmlWriter w(out, XmlWriter::Utf8, false);
    w.WriteStartElement("request", false);
    w.WriteAttribute("id", "command");
    w.WriteCloseElement();
    w.WriteStartElement("parameters", true);
    // WriteElementWithText copies its value as given, so the value is escaped here. The key is not
    // escaped and has to be a valid element name.
    for (const auto& [key, value] : params) w.WriteElementWithText(key, EscapeXmlString(value));
    w.WriteEndElement();
    w.WriteEndElement();
    return out.str();
}

}  // namespace

// --- writer -----------------------------------------------------------------------------------

TEST(XmlWriter, Declaration) {
    struct Case {
        int encoding;
        bool suppress;
        const char* expected;
    };
    // Suppression wins over the encoding, and NoEncoding gives no declaration even when
    // suppression is off.
    const Case cases[] = {
        {XmlWriter::Utf8, false, "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<r/>\n"},
        {XmlWriter::IsoLatin1, false, "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n<r/>\n"},
        {XmlWriter::NoEncoding, false, "<r/>\n"},
        {XmlWriter::Utf8, true, "<r/>\n"},
    };
    for (const auto& c : cases) {
        std::ostringstream out;
        XmlWriter w(out, c.encoding, c.suppress);
        w.WriteStartElement("r", false);
        w.WriteEmptyCloseElement();
        EXPECT_EQ(out.str(), c.expected);
        // WriteEmptyCloseElement takes the element off the stack itself, so no WriteEndElement may
        // follow it.
        EXPECT_EQ(w.Depth(), 0u);
    }
}

TEST(XmlWriter, AttributesAndElements) {
    std::ostringstream out;
    XmlWriter w(out, XmlWriter::NoEncoding);
    w.WriteStartElement("a", false);
    w.WriteAttribute("s", std::string("a \"b\" <c>"));
    w.WriteAttribute("n", 42);
    // A literal or const char* picks the template overload, because std::string would need a
    // conversion. That path escapes the XML entities but not blanks, unlike the std::string value
    // above, whose blanks become %20;.
    w.WriteAttribute("fixed", "v1");
    w.WriteCloseElement();
    w.WriteStartElement("b", true);
    w.WriteElementWithText("c", 5LL);
    // Already escaped by the caller, so it has to come out unchanged; escaping it again would give
    // as&amp;amp;is.
    w.WriteElementWithText("d", std::string("as&amp;is"));
    w.WriteEndElement();
    w.WriteEndElement();
    // Line breaks follow end tags and WriteElementWithText, not start tags, which is why b and its
    // first child c share a line with a.
    EXPECT_EQ(out.str(),
              "<a s=\"a%20;&quot;b&quot;%20;&lt;c&gt;\" n=\"42\" fixed=\"v1\"><b><c>5</c>\n"
              "<d>as&amp;is</d>\n</b>\n</a>\n");
}

TEST(XmlWriter, RequestBodyLayout) {
    // The parameters are passed as b, a and come out as a, b. The blank in "x y" shows that
    // EscapeXmlString also encodes characters that XML itself would allow.
    EXPECT_EQ(RequestBody({{"b", "2"}, {"a", "x y"}}),
              "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
              "<request id=\"command\"><parameters><a>x%20;y</a>\n<b>2</b>\n</parameters>\n</request>\n");
}

TEST(XmlWriter, WrittenValuesParseBackUnchanged) {
    // Each value would change or fail if written raw. A parser turns a carriage return into a line
    // feed, XML 1.0 forbids the character 1, and the invalid bytes are not UTF-8. The text %41;
    // looks like an escape for A, and &lt; like a reference, yet both have to come back as the
    // literal characters.
    const std::map<std::string, std::string> params = {
        {"quotes", "a \"b\" 'c'"},
        {"markup", "<x>&amp;</x>"},
        {"controls", "tab\there\nnl\r\x01"},
        {"percent", "100% %41; %"},
        {"utf8", "caf\xC3\xA9 \xE2\x82\xAC"},
        {"invalid", "\xFF\xFE<"},
        {"empty", ""},
        {"entities", "&lt;&#65;&unknown;"},
    };
    CXmlTree tree = CXmlTree::CreateFromString(RequestBody(params));
    ASSERT_FALSE(tree.IsEmpty());
    EXPECT_EQ(tree.Name(), "request");
    EXPECT_EQ(tree.Attribute("id"), "command");
    std::map<std::string, std::string> back;
    tree.FindChild("parameters").KeyValuePairs(back);
    // KeyValuePairs decodes the contents, so they compare directly with the raw input. The empty
    // value checks that an element without content still gets an entry.
    EXPECT_EQ(back, params);

    // Attribute values take the same way back.
    for (const auto& [key, value] : params) {
        std::ostringstream out;
        XmlWriter w(out, XmlWriter::NoEncoding);
        w.WriteStartElement("e", false);
        w.WriteAttribute("v", value);
        w.WriteEmptyCloseElement();
        CXmlTree e = CXmlTree::CreateFromString(out.str());
        ASSERT_FALSE(e.IsEmpty()) << key;
        // Attribute returns the escaped form, so the value has to be decoded before it is
        // compared.
        EXPECT_EQ(UnescapeString(e.Attribute("v")), value) << key;
    }
}

TEST(XmlWriter, FixedTextAttributeCannotBreakMarkup) {
    std::ostringstream out;
    XmlWriter w(out, XmlWriter::NoEncoding);
    w.WriteStartElement("e", false);
    // Written raw, the quote would end v early and the rest would parse as a second attribute. As
    // &quot; it stays inside the value, hence one attribute and the full text after decoding.
    const char* text = "x\" injected=\"1";
    w.WriteAttribute("v", text);
    w.WriteEmptyCloseElement();
    CXmlTree e = CXmlTree::CreateFromString(out.str());
    ASSERT_FALSE(e.IsEmpty());
    EXPECT_EQ(e.Attributes().size(), 1u);
    EXPECT_EQ(UnescapeString(e.Attribute("v")), text);
}

// --- tree -------------------------------------------------------------------------------------

TEST(XmlTree, KeyValuePairsContentAndNavigation) {
    CXmlTree root = CXmlTree::CreateFromString("<r><a>x&amp;y</a><b/><a>2</a></r>");
    ASSERT_FALSE(root.IsEmpty());
    // The entry put in beforehand must vanish, since the map is cleared first. Of the two a
    // elements the later one wins, giving 2, and b is present with an empty value.
    std::map<std::string, std::string> pairs = {{"stale", "1"}};
    root.KeyValuePairs(pairs);
    EXPECT_EQ(pairs, (std::map<std::string, std::string>{{"a", "2"}, {"b", ""}}));

    CXmlTree a = root.FindChild("a");
    EXPECT_EQ(a.Content(), "x&amp;y");
    EXPECT_EQ(UnescapeString(a.Content()), "x&y");
    EXPECT_EQ(a.NextNode().Name(), "b");
    EXPECT_EQ(a.NextNode().NextNode().Content(), "2");
    EXPECT_TRUE(a.NextNode().NextNode().NextNode().IsEmpty());
    // FindNode searches this node and its following siblings, so it reaches b from a; FindChild
    // would look below a instead.
    EXPECT_EQ(a.FindNode("b").Name(), "b");

    EXPECT_EQ(root.FindNode("r").Node(), root.Node());
    EXPECT_TRUE(root.FindChild("c").IsEmpty());
    EXPECT_EQ(root.FirstChildNode().Name(), "a");
    EXPECT_STREQ(root.ElementName(), "r");
    EXPECT_EQ(root.ContentDump(), "<r><a>x&amp;y</a><b/><a>2</a></r>");
}

// libxml2 keeps blanks, comments and processing instructions as sibling nodes, so navigation has
// to pass over them to reach p.
TEST(XmlTree, BlanksCommentsAndNestedElementsAreSkipped) {
    CXmlTree root = CXmlTree::CreateFromString(
        "<r>\n  <!-- note -->\n  <?pi x?>\n  <p>before<n>nested</n>after</p>\n  <q>%26;<![CDATA[<c>]]>\r</q>\n</r>");
    ASSERT_FALSE(root.IsEmpty());
    EXPECT_EQ(root.FirstChildNode().Name(), "p");
    std::map<std::string, std::string> pairs;
    root.KeyValuePairs(pairs);
    // For p only its own text pieces are joined, and the text of n is left out. For q, %26;
    // decodes to an ampersand, the CDATA adds <c>, and the parser has turned the raw carriage
    // return into a line feed.
    EXPECT_EQ(pairs, (std::map<std::string, std::string>{{"p", "beforeafter"}, {"q", "&<c>\n"}}));
    // Content stays in escaped form: %26; is passed on undecoded, while the CDATA text gains
    // entities so that one UnescapeString call restores both.
    EXPECT_EQ(root.FindChild("q").Content(), "%26;&lt;c&gt;\n");
}

TEST(XmlTree, Attributes) {
    CXmlTree e = CXmlTree::CreateFromString("<e a=\"1 &lt; 2\" empty=\"\" q='say \"hi\"' nl=\"&#13;\"/>");
    ASSERT_FALSE(e.IsEmpty());
    // The attribute with an empty value is left out of the map, though Attribute answers it with
    // an empty string just like a missing one. The carriage return came in as a character
    // reference, which line-end normalisation does not touch, and is written back as one.
    EXPECT_EQ(e.Attributes(), (std::map<std::string, std::string>{
                                  {"a", "1 &lt; 2"}, {"q", "say &quot;hi&quot;"}, {"nl", "&#13;"}}));
    EXPECT_EQ(e.Attribute("a"), "1 &lt; 2");
    EXPECT_EQ(e.Attribute("empty"), "");
    EXPECT_EQ(e.Attribute("missing"), "");
}

TEST(XmlTree, TreesShareTheDocument) {
    CXmlTree child;
    {
        CXmlTree root = CXmlTree::CreateFromString("<r><c>kept</c></r>");
        // The child takes its own counted reference to the document. Without it, the node pointer
        // would dangle once root is destroyed at the end of this block.
        child = root.FindChild("c");
    }
    // The root tree is gone; the child still holds the document.
    EXPECT_EQ(child.Content(), "kept");
}

TEST(XmlTree, MalformedInputGivesEmptyTreeAndErrorLine) {
    // Besides plain garbage these cover an empty text, a wrong end tag, a second root element, a
    // repeated attribute and an entity that no DTD declares.
    const char* inputs[] = {"not xml", "", "<r><a></r>", "<r/><second/>", "<r a='1' a='2'/>", "<r>&undeclared;</r>"};
    for (const char* input : inputs) {
        SCOPED_TRACE(input);
        CMemoryLogger log(4);
        CXmlTree t = CXmlTree::CreateFromString(input);
        EXPECT_TRUE(t.IsEmpty());
        EXPECT_TRUE(log.Contains("XML Document not parsed successfully."));
        EXPECT_EQ(t.Name(), "");
        EXPECT_STREQ(t.ElementName(), "");
        EXPECT_EQ(t.Content(), "");
        EXPECT_EQ(t.ContentDump(), "");
        EXPECT_TRUE(t.Attributes().empty());
        EXPECT_TRUE(t.FindChild("a").IsEmpty());
        EXPECT_TRUE(t.FindNode("r").IsEmpty());
        EXPECT_TRUE(t.FirstChildNode().IsEmpty());
        EXPECT_TRUE(t.NextNode().IsEmpty());
        // The map is emptied even when there is no node to read, so a caller does not keep pairs
        // from an earlier document.
        std::map<std::string, std::string> pairs = {{"x", "y"}};
        t.KeyValuePairs(pairs);
        EXPECT_TRUE(pairs.empty());
    }
}

// The parser quotes bad input in its message (over lines of its own); in the log it stays one line.
TEST(XmlTree, TheParsersWordsOnBadInputStayOnOneLogLine) {
    // The literal is split after \xFD because the following c0f1 would otherwise be read as part
    // of the hex escape. The explicit length 8 keeps the zero byte and the end tag behind it;
    // without it the string would stop after <r>.
    const std::string inputs[] = {"<request><md5>0cc\xFD" "c0f1</md5></request>", "<r>\x01</r>",
                                  "<r>\r\nforged line</q>", std::string("<r>\0</r>", 8)};
    for (const std::string& input : inputs) {
        SCOPED_TRACE(input);
        CMemoryLogger log(4);
        EXPECT_TRUE(CXmlTree::CreateFromString(input).IsEmpty());
        EXPECT_TRUE(log.Contains("XML parser: "));
        for (const std::string& line : log.Lines()) {
            EXPECT_EQ(line.find('\n'), std::string::npos) << line;
            EXPECT_EQ(line.find('\r'), std::string::npos) << line;
        }
    }
}

TEST(XmlTree, CreateFromFile) {
    CTempFolder dir;
    std::string good = dir.Write("good.xml", "<?xml version=\"1.0\"?>\n<cfg><k>v</k></cfg>\n");
    EXPECT_EQ(CXmlTree::CreateFromFile(good).FindChild("k").Content(), "v");

    CMemoryLogger log(4);
    std::string bad = dir.Write("bad.xml", "<cfg>");
    EXPECT_TRUE(CXmlTree::CreateFromFile(bad).IsEmpty());
    EXPECT_TRUE(log.Contains("XML Document " + bad + " not parsed successfully."));
    // A file that cannot be opened is reported like a malformed one: an empty tree and the same
    // error line with its path.
    EXPECT_TRUE(CXmlTree::CreateFromFile(bad + ".missing").IsEmpty());
    EXPECT_TRUE(log.Contains("XML Document " + bad + ".missing not parsed successfully."));
}

// --- hostile input ----------------------------------------------------------------------------

namespace {

// Returns a document whose entities each refer ten times to the one before. lol1 stands for 10
// copies of lol, lol2 for 100 and lol9 for 10^9, about 3 GB of text from less than a kilobyte of
// DTD. The parameter use is the root element that triggers the expansion.
std::string BillionLaughs(const std::string& use) {
    std::string dtd = "<!DOCTYPE r [\n<!ENTITY lol \"lol\">\n";
    std::string previous = "lol";
    for (int i = 1; i <= 9; ++i) {
        std::string name = "lol" + std::to_string(i);
        dtd += "<!ENTITY " + name + " \"";
        for (int j = 0; j < 10; ++j) dtd += "&" + previous + ";";
        dtd += "\">\n";
        previous = name;
    }
    return dtd + "]>\n" + use;
}

// The tree is either refused or holds nothing the hostile part could have brought in.
void ExpectNeutral(const CXmlTree& tree, const std::string& forbidden) {
    // An empty tree is the refused case and passes without further checks.
    if (tree.IsEmpty()) return;
    std::map<std::string, std::string> pairs;
    tree.KeyValuePairs(pairs);
    // Content, dump, decoded pairs and attributes are searched together, so a leak through any one
    // of these queries is found.
    std::string all = tree.Content() + tree.ContentDump();
    for (const auto& [k, v] : pairs) all += v;
    for (const auto& [k, v] : tree.Attributes()) all += v;
    EXPECT_EQ(all.find(forbidden), std::string::npos) << all.substr(0, 200);
    // Catches an expansion even when the forbidden text is not part of it.
    EXPECT_LT(all.size(), 10000u);
}

}  // namespace

TEST(XmlHostile, EntityExpansionBombsAreRefusedOrKeptAsReferences) {
    const std::string uses[] = {
        "<r><a>&lol9;</a></r>",
        "<r a=\"&lol9;\"><b>x</b></r>",
        "<r><a>&lol9;&lol9;&lol9;</a></r>",
    };
    for (const auto& use : uses) {
        SCOPED_TRACE(use);
        CMemoryLogger log(1);
        // The time limit catches a parser that does the expansion work first and refuses the
        // document afterwards.
        auto start = std::chrono::steady_clock::now();
        CXmlTree tree = CXmlTree::CreateFromString(BillionLaughs(use));
        // The document writes lol only between quotes or inside references, so a run of it can
        // come only from expansion. A kept reference such as &lol9; does not match.
        ExpectNeutral(tree, "lollollollollollollollollollollol");
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    }
}

TEST(XmlHostile, ExternalEntitiesAndDtdsAreNeverLoaded) {
    CTempFolder dir;
    // The marker is stored only in the two files, while the documents carry just their paths, so
    // finding it in a tree proves that a file was loaded.
    const std::string marker = "SECRET-MARKER-8d1f";
    std::string secret = dir.Write("secret.txt", marker);
    std::string dtdFile = dir.Write("ext.dtd", "<!ENTITY leak \"" + marker + "\">");
    const std::string url = "file://" + secret;
    // The cases reach outside through an entity in content, an entity in an attribute, an external
    // DTD and a parameter entity. XML forbids external entities in attribute values, so a parser
    // may refuse the third document outright.
    const std::string inputs[] = {
        "<!DOCTYPE r [<!ENTITY x SYSTEM \"" + url + "\">]><r><a>&x;</a></r>",
        "<!DOCTYPE r [<!ENTITY x SYSTEM \"file:///etc/passwd\">]><r><a>&x;</a></r>",
        "<!DOCTYPE r [<!ENTITY x SYSTEM \"" + url + "\">]><r a=\"&x;\"/>",
        "<!DOCTYPE r SYSTEM \"file://" + dtdFile + "\"><r><a>&leak;</a></r>",
        "<!DOCTYPE r [<!ENTITY % p SYSTEM \"file://" + dtdFile + "\"> %p;]><r><a>&leak;</a></r>",
        "<!DOCTYPE r SYSTEM \"http://127.0.0.1:9/x.dtd\"><r><a>y</a></r>",
        "<!DOCTYPE r [<!ENTITY x SYSTEM \"http://127.0.0.1:9/x\">]><r><a>&x;</a></r>",
    };
    for (const auto& input : inputs) {
        SCOPED_TRACE(input);
        CMemoryLogger log(1);
        ExpectNeutral(CXmlTree::CreateFromString(input), marker);
        // Entries for the root user in the passwd file start with this text, which covers the
        // second document.
        ExpectNeutral(CXmlTree::CreateFromString(input), "root:");
    }
}

TEST(XmlHostile, ReaderRefusesExternalLoadsEvenWhenAskedToLoadThem) {
    CTempFolder dir;
    const std::string marker = "SECRET-MARKER-77aa";
    std::string secret = dir.Write("secret.txt", marker);
    std::string doc = dir.Write("doc.xml", "<!DOCTYPE r [<!ENTITY x SYSTEM \"file://" + secret +
                                               "\">]><r a=\"1\"><a>&x;</a></r>");
    CMemoryLogger log(2);
    CXmlReader reader;
    ASSERT_TRUE(reader.InitWithFile(doc));
    // Turn on what a careless caller might: DTD loading and entity substitution.
    xmlTextReaderSetParserProp(reader.Reader(), XML_PARSER_LOADDTD, 1);
    // These properties are set after InitWithFile, so they override the options chosen there. The
    // refusal therefore has to hold without relying on parser options.
    xmlTextReaderSetParserProp(reader.Reader(), XML_PARSER_SUBST_ENTITIES, 1);
    std::string seen;
    // A refused load may end in an exception or simply in missing text; both are accepted.
    try {
        while (reader.Read()) seen += reader.Value();
    } catch (const CXmlReaderException&) {
    }
    EXPECT_EQ(seen.find(marker), std::string::npos) << seen;
    // Shows that the load was really attempted and turned down, so the missing marker is not just
    // due to the entity never being reached.
    EXPECT_TRUE(log.Contains("refused to load external resource")) << seen;
}

TEST(XmlHostile, ReaderKeepsEntityReferencesInAttributes) {
    // The reader works on this buffer directly, so it is declared first and destroyed after the
    // reader.
    std::string text = BillionLaughs("<r a=\"&lol9;\" b=\"plain\"/>");
    CMemoryLogger log(1);
    CXmlReader reader;
    ASSERT_TRUE(reader.InitWithMemory(text.data(), text.size()));
    std::string a, b;
    auto start = std::chrono::steady_clock::now();
    try {
        while (reader.Read()) {
            if (reader.NodeType() != XML_READER_TYPE_ELEMENT) continue;
            for (bool more = reader.MoveToFirstAttribute(); more; more = reader.MoveToNextAttribute()) {
                reader.Set("a", a);
                reader.Set("b", b);
            }
        }
    } catch (const CXmlReaderException&) {
    }
    // Expanded, the value would have about 3 * 10^9 characters; a kept reference needs only a few.
    EXPECT_LT(a.size(), 100u);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

// --- streaming reader -------------------------------------------------------------------------

namespace {

enum class EPerm { kNone = 0, kRead = 5, kSubscribed = 1029 };

// The defaults differ from what Set stores for an unreadable number: size and id start at -1, so a
// 0 later means that Set wrote its fallback and did not skip the field.
struct SItem {
    std::string name;
    bool shared = false;
    long size = -1;
    long long id = -1;
    EPerm perm = EPerm::kNone;
    std::string untouched = "orig";
};

}  // namespace

TEST(XmlReader, ReadsAttributesWithSetFamily) {
    CTempFolder dir;
    // The first id does not fit in 32 bits. In the second item, size has no digits and id exceeds
    // the range of long long, so both become 0.
    std::string path = dir.Write(
        "list.xml",
        "<list>\n"
        " <item name=\"a%20;b%3B;\" shared=\"Y\" size=\"12\" id=\"9000000000\" perm=\"1029\"/>\n"
        " <item name=\"&amp;\" shared=\"N\" size=\"x\" id=\"99999999999999999999\" perm=\"5\"/>\n"
        "</list>\n");
    CXmlReader reader;
    ASSERT_TRUE(reader.InitWithFile(path));
    std::vector<SItem> items;
    while (reader.Read()) {
        if (reader.NodeType() != XML_READER_TYPE_ELEMENT || reader.LocalName() != "item") continue;
        SItem item;
        for (bool more = reader.MoveToFirstAttribute(); more; more = reader.MoveToNextAttribute()) {
            // Set returns true on a matching name even if the number is unreadable, so the chain
            // stops at the overload that owns the attribute. The last call names an attribute that
            // the file lacks and must leave its target alone.
            reader.Set("name", item.name) || reader.Set("shared", item.shared, "Y") ||
                reader.Set("size", item.size) || reader.Set("id", item.id) || reader.Set("perm", item.perm) ||
                reader.Set("other", item.untouched);
        }
        // Goes back from the last attribute to its element before the next Read.
        reader.MoveToElement();
        items.push_back(item);
    }
    reader.Close();
    EXPECT_FALSE(reader.IsOpen());
    ASSERT_EQ(items.size(), 2u);
    // Set decodes into string targets: %20; becomes a blank and %3B; a semicolon.
    EXPECT_EQ(items[0].name, "a b;");
    EXPECT_TRUE(items[0].shared);
    EXPECT_EQ(items[0].size, 12);
    EXPECT_EQ(items[0].id, 9000000000LL);
    EXPECT_EQ(items[0].perm, EPerm::kSubscribed);
    EXPECT_EQ(items[0].untouched, "orig");
    EXPECT_EQ(items[1].name, "&");
    EXPECT_FALSE(items[1].shared);
    EXPECT_EQ(items[1].size, 0);
    EXPECT_EQ(items[1].id, 0);
    EXPECT_EQ(items[1].perm, EPerm::kRead);
}

TEST(XmlReader, SetOutsideAnAttributeLeavesTargetAlone) {
    std::string text = "<r name=\"x\"/>";
    CXmlReader reader;
    ASSERT_TRUE(reader.InitWithMemory(text.data(), text.size()));
    ASSERT_TRUE(reader.Read());
    std::string name = "orig";
    // The element does have a name attribute, but Set looks only at the current position and does
    // not search.
    EXPECT_FALSE(reader.Set("name", name));  // standing on the element
    ASSERT_TRUE(reader.MoveToFirstAttribute());
    EXPECT_FALSE(reader.Set("other", name));
    EXPECT_EQ(name, "orig");
    EXPECT_TRUE(reader.Set("name", name));
    EXPECT_EQ(name, "x");
}

TEST(XmlReader, MissingFileAndFailures) {
    CXmlReader reader;
    EXPECT_FALSE(reader.InitWithFile("/nonexistent/velko/list.xml"));
    EXPECT_FALSE(reader.IsOpen());
    // Without an open reader libxml2 returns -1, which Checked turns into the exception. Close, by
    // contrast, accepts a reader that is not open.
    EXPECT_THROW(reader.Read(), CXmlReaderException);
    EXPECT_NO_THROW(reader.Close());
    // 0 is an ordinary answer in libxml2, such as the end of the document, so only -1 may throw.
    EXPECT_EQ(CXmlReader::Checked(0), 0);
    EXPECT_EQ(CXmlReader::Checked(1), 1);
    try {
        CXmlReader::Checked(-1);
        FAIL();
    } catch (const CXmlReaderException& e) {
        EXPECT_STREQ(e.what(), "XML reader function failed");
    }
}

TEST(XmlReader, MalformedDocumentEndsOrThrowsWithoutCrashing) {
    const std::string inputs[] = {"<a><b></a>", "<a", "\xFF\xFE garbage", "<a>&#0;</a>"};
    for (const auto& text : inputs) {
        CXmlReader reader;
        // Opening succeeds even for malformed text, because errors surface only while reading.
        ASSERT_TRUE(reader.InitWithMemory(text.data(), text.size()));
        // Limits the loop in case Read keeps returning true: steps would then stop at 100 and fail
        // the check below, where an endless loop would hang the test.
        int steps = 0;
        try {
            while (reader.Read() && steps < 100) ++steps;
        } catch (const CXmlReaderException&) {
        }
        EXPECT_LT(steps, 100);
    }
}
