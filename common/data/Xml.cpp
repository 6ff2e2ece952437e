/*
 * Reads XML through libxml2 in two ways, as a whole tree or node by node, and writes it to a
 * stream. ParseTree turns memory or file contents into a CXmlTree, a position in a document that
 * CXmlDocStruct frees; malformed input gives an empty tree and a log line. CXmlReader steps
 * through larger input: one of its Init methods opens it, Read() advances, and the accessors and
 * Set() look at the current node. Parsing on both paths runs under CNoExternalLoads, which makes
 * the process-wide entity loader refuse on that thread. XmlWriter keeps a stack of open element
 * names, so its calls must nest as the elements do.
 */
#include "common/data/Xml.h"

#include <libxml/parser.h>
#include <libxml/xmlerror.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>

#include "common/base/Logger.h"
#include "common/text/LogText.h"

namespace velko {

namespace {

// Parser options of every document the agent reads: no network, and none of the options that
// substitute entities (XML_PARSE_NOENT), load or validate DTDs (XML_PARSE_DTDLOAD,
// XML_PARSE_DTDVALID) or lift the size and amplification limits (XML_PARSE_HUGE). libxml2
// reports errors to us, not to standard error.
constexpr int kTreeOptions = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING;
// The streaming reader carries on past errors where it can, while ParseTree rejects a document
// that is not well-formed.
constexpr int kReaderOptions = kTreeOptions | XML_PARSE_RECOVER;

// While our parsers run on this thread, every attempt to load an external resource (entity,
// DTD) is refused, whatever a parser option says. Other libxml2 users keep the loader they had.
thread_local int t_RefuseExternalLoads = 0;
// Written once, inside InitLibxml's call_once, before the guarded loader is installed.
xmlExternalEntityLoader g_PreviousLoader = nullptr;

// Installed for the whole process, but the counter is per thread: a parse of ours on one thread
// does not stop another libxml2 user on a second thread from loading its entities.
xmlParserInputPtr GuardedEntityLoader(const char* url, const char* id, xmlParserCtxtPtr context) {
    if (t_RefuseExternalLoads > 0) {
        VLOG(2, "XML: refused to load external resource " << (url ? url : (id ? id : "")));
        return nullptr;
    }
    return g_PreviousLoader ? g_PreviousLoader(url, id, context) : nullptr;
}

// The old loader is fetched before ours is set. The other way round, g_PreviousLoader would be
// GuardedEntityLoader itself, which would then call itself without end.
void InitLibxml() {
    static std::once_flag once;
    std::call_once(once, [] {
        xmlInitParser();
        g_PreviousLoader = xmlGetExternalEntityLoader();
        xmlSetExternalEntityLoader(GuardedEntityLoader);
    });
}

// Put on the stack around each stretch of parsing. It counts rather than flags, so guards may
// nest: with two alive the counter is 2, and when the inner one ends it is 1 and loads are still
// refused. It must end on the thread it began on, the counter being thread-local.
class CNoExternalLoads : private CNoncopyable {
public:
    CNoExternalLoads() {
        InitLibxml();
        ++t_RefuseExternalLoads;
    }
    ~CNoExternalLoads() { --t_RefuseExternalLoads; }
};

// The pointer belongs to the document and dies with it. Attributes are passed in cast to
// xmlNodePtr, which works because libxml2 gives both structs the same leading fields, name and
// children among them.
const char* NodeName(xmlNodePtr node) {
    return node && node->name ? reinterpret_cast<const char*>(node->name) : "";
}

bool NameIs(xmlNodePtr node, const std::string& name) {
    return node->name && name == reinterpret_cast<const char*>(node->name);
}

// The escaped form of a text: the markup characters as entities, a carriage return as a
// character reference so that it survives a round trip through a parser.
void AppendEscapedText(std::string& out, const xmlChar* text) {
    if (!text) return;
    // Works on bytes: the characters replaced are all ASCII, so the bytes of a multi-byte UTF-8
    // sequence pass through unchanged.
    for (const xmlChar* p = text; *p; ++p) {
        switch (*p) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\r': out += "&#13;"; break;
            default: out += static_cast<char>(*p);
        }
    }
}

// Text, CDATA and entity references among the given nodes, in escaped form. References are
// written back as references: expanding them is what entity bombs rely on.
std::string EscapedContent(xmlNodePtr first) {
    // Looks at the sibling list only and does not descend: the children of <a>x &lt;
    // y<b>z</b>!</a> give "x &lt; y!", without the "z".
    std::string out;
    for (xmlNodePtr n = first; n; n = n->next) {
        switch (n->type) {
            case XML_TEXT_NODE:
            case XML_CDATA_SECTION_NODE:
                AppendEscapedText(out, n->content);
                break;
            case XML_ENTITY_REF_NODE:
                out += '&';
                out += NodeName(n);
                out += ';';
                break;
            default:
                break;
        }
    }
    return out;
}

// The raw value of an attribute node; entity references are kept as "&name;", never expanded.
std::string RawAttributeValue(xmlNodePtr attribute) {
    // Unlike EscapedContent, text is copied as parsed: an attribute written as "a &lt; b" comes
    // back as "a < b".
    std::string out;
    for (xmlNodePtr n = attribute->children; n; n = n->next) {
        if (n->type == XML_TEXT_NODE && n->content) {
            out += reinterpret_cast<const char*>(n->content);
        } else if (n->type == XML_ENTITY_REF_NODE) {
            out += '&';
            out += NodeName(n);
            out += ';';
        }
    }
    return out;
}

std::string LibxmlErrorText(const xmlError* error) {
    // An empty result means there is nothing to report; ParseTree then leaves out its detail line.
    if (!error || !error->message) return std::string();
    std::string text = error->message;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    // libxml2 quotes the offending input in its message, over several lines: the input is the
    // service's or another program's, and must not start log lines of its own.
    return LogText(text) + " (line " + std::to_string(error->line) + ")";
}

// Returns an empty tree on every failure, after logging the caller's errorLine. The size is
// checked first because libxml2 takes it as an int, and a larger value would not survive the cast.
CXmlTree ParseTree(const char* data, size_t size, const std::string& errorLine) {
    CNoExternalLoads guard;
    if (size > static_cast<size_t>(INT_MAX)) {
        VLOG(1, errorLine);
        return CXmlTree();
    }
    xmlParserCtxtPtr context = xmlNewParserCtxt();
    if (!context) {
        VLOG(1, errorLine);
        return CXmlTree();
    }
    xmlDocPtr doc = xmlCtxtReadMemory(context, data, static_cast<int>(size), nullptr, nullptr, kTreeOptions);
    // The flag and the error text live in the parser context, so both are copied out before it is
    // freed.
    bool wellFormed = context->wellFormed != 0;
    std::string detail = LibxmlErrorText(xmlCtxtGetLastError(context));
    xmlFreeParserCtxt(context);
    if (!doc || !wellFormed) {
        if (doc) xmlFreeDoc(doc);
        VLOG(1, errorLine);
        if (!detail.empty()) VLOG(4, "XML parser: " << detail);
        return CXmlTree();
    }
    xmlNodePtr root = xmlDocGetRootElement(doc);
    // From here the document belongs to CXmlDocStruct, whose destructor frees it, so the return
    // for a missing root does not call xmlFreeDoc.
    CSmartPtr<CXmlDocStruct*, CRefTraits<CXmlDocStruct*>> shared(new CXmlDocStruct(doc));
    if (!root) {
        VLOG(1, errorLine);
        return CXmlTree();
    }
    return CXmlTree(shared, root);
}

}  // namespace

// --- XmlWriter --------------------------------------------------------------------------------

XmlWriter::XmlWriter(std::ostream& out, int encoding, bool suppressDeclaration) : m_Out(out) {
    // The encoding picks the label in the declaration and is not stored; any value other than
    // NoEncoding and IsoLatin1 is declared as utf-8.
    if (encoding == NoEncoding || suppressDeclaration) return;
    m_Out << "<?xml version=\"1.0\" encoding=\"" << (encoding == IsoLatin1 ? "ISO-8859-1" : "utf-8") << "\"?>\n";
}

// With closeTag false the tag stays open for WriteAttribute, and WriteCloseElement or
// WriteEmptyCloseElement must finish it. Start "a" that way, add k="v" and close it empty, and the
// output is <a k="v"/>. The name goes out unescaped.
void XmlWriter::WriteStartElement(const std::string& name, bool closeTag) {
    m_Elements.push_back(name);
    m_Out << '<' << name;
    if (closeTag) m_Out << '>';
}

void XmlWriter::WriteAttribute(const std::string& name, const std::string& value) {
    m_Out << ' ' << name << "=\"" << EscapeString(value, true) << '"';
}

// Ends the start tag only; the element stays on the stack until WriteEndElement.
void XmlWriter::WriteCloseElement() {
    m_Out << '>';
}

// Takes the element off the stack as well, so a WriteEndElement after it would close the parent.
void XmlWriter::WriteEmptyCloseElement() {
    m_Out << "/>\n";
    if (!m_Elements.empty()) m_Elements.pop_back();
}

void XmlWriter::WriteEndElement() {
    if (m_Elements.empty()) return;
    m_Out << "</" << m_Elements.back() << ">\n";
    m_Elements.pop_back();
}

// --- CXmlTree ---------------------------------------------------------------------------------

CXmlDocStruct::~CXmlDocStruct() {
    if (m_Doc) xmlFreeDoc(m_Doc);
}

// A null text counts as empty whatever the length says, and empty input is no document, so the
// result is an empty tree.
CXmlTree CXmlTree::CreateFromString(const char* text, size_t length) {
    return ParseTree(text ? text : "", text ? length : 0, "XML Document not parsed successfully.");
}

CXmlTree CXmlTree::CreateFromString(const std::string& text) {
    return CreateFromString(text.data(), text.size());
}

CXmlTree CXmlTree::CreateFromFile(const std::string& path) {
    std::string errorLine = "XML Document " + path + " not parsed successfully.";
    // Read here rather than by libxml2, so that no loader is involved at all.
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        VLOG(1, errorLine);
        return CXmlTree();
    }
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) {
        VLOG(1, errorLine);
        return CXmlTree();
    }
    return ParseTree(text.data(), text.size(), errorLine);
}

// Points into the document, so it must not be kept longer than the tree's document; Name() returns
// a copy.
const char* CXmlTree::ElementName() const {
    return NodeName(m_Node);
}

std::string CXmlTree::Name() const {
    return NodeName(m_Node);
}

std::string CXmlTree::Content() const {
    if (!m_Node) return std::string();
    return EscapedContent(m_Node->children);
}

// Gives markup, the element's own tags included, where Content() gives just its direct text. The
// two zeros are indent level and formatting, so no whitespace is added.
std::string CXmlTree::ContentDump() const {
    if (!m_Node) return std::string();
    xmlBufferPtr buffer = xmlBufferCreate();
    if (!buffer) return std::string();
    std::string result;
    if (xmlNodeDump(buffer, m_Doc ? m_Doc->Doc() : nullptr, m_Node, 0, 0) > 0 && xmlBufferContent(buffer))
        result.assign(reinterpret_cast<const char*>(xmlBufferContent(buffer)), xmlBufferLength(buffer));
    xmlBufferFree(buffer);
    return result;
}

std::map<std::string, std::string> CXmlTree::Attributes() const {
    std::map<std::string, std::string> result;
    // Only element nodes have a properties field; on another node type the read would hit
    // unrelated memory.
    if (!m_Node || m_Node->type != XML_ELEMENT_NODE) return result;
    for (xmlAttrPtr a = m_Node->properties; a; a = a->next) {
        std::string value = EscapedContent(a->children);
        // Attributes with an empty value are left out, so k="" looks the same as no k at all.
        // Values are in escaped form.
        if (!value.empty()) result[NodeName(reinterpret_cast<xmlNodePtr>(a))] = value;
    }
    return result;
}

std::string CXmlTree::Attribute(const std::string& name) const {
    if (!m_Node || m_Node->type != XML_ELEMENT_NODE) return std::string();
    // Walks the element's own attributes: xmlHasProp would also answer with DTD declarations.
    for (xmlAttrPtr a = m_Node->properties; a; a = a->next) {
        if (NameIs(reinterpret_cast<xmlNodePtr>(a), name)) return EscapedContent(a->children);
    }
    return std::string();
}

// The search includes the node it is given, so loops pass n->next to move on. Null in gives null
// out.
xmlNodePtr CXmlTree::FindNode(xmlNodePtr node) {
    // Only elements count: text between them is layout, comments and processing instructions
    // are not data.
    for (; node; node = node->next) {
        if (node->type == XML_ELEMENT_NODE) return node;
    }
    return nullptr;
}

// Searches this node and its later siblings, not its children. Repeating the call on the result
// finds the same node again; step with NextNode() first.
CXmlTree CXmlTree::FindNode(const std::string& name) const {
    for (xmlNodePtr n = FindNode(m_Node); n; n = FindNode(n->next)) {
        if (NameIs(n, name)) return At(n);
    }
    return CXmlTree();
}

CXmlTree CXmlTree::FindChild(const std::string& name) const {
    if (!m_Node) return CXmlTree();
    for (xmlNodePtr n = FindNode(m_Node->children); n; n = FindNode(n->next)) {
        if (NameIs(n, name)) return At(n);
    }
    return CXmlTree();
}

CXmlTree CXmlTree::FirstChildNode() const {
    if (!m_Node) return CXmlTree();
    return At(FindNode(m_Node->children));
}

// Together with FirstChildNode() this walks the child elements: in <a>t<b/><!--x--><c/></a> it
// goes from b to c.
CXmlTree CXmlTree::NextNode() const {
    if (!m_Node) return CXmlTree();
    return At(FindNode(m_Node->next));
}

// The map is cleared even when the tree is empty. For a repeated child name the last one wins:
// <a>1</a><b>x</b><a>2</a> gives a=2, b=x. EscapedContent escapes the text, hence the unescaping
// here.
void CXmlTree::KeyValuePairs(std::map<std::string, std::string>& pairs) const {
    pairs.clear();
    if (!m_Node) return;
    for (xmlNodePtr n = FindNode(m_Node->children); n; n = FindNode(n->next))
        pairs[NodeName(n)] = UnescapeString(EscapedContent(n->children));
}

// --- CXmlReader -------------------------------------------------------------------------------

namespace {

void ReaderError(void*, xmlErrorPtr error) {
    VLOG(4, "XML reader: " << LibxmlErrorText(error));
}

}  // namespace

// Does not use Close(), which can throw through Checked(); an exception leaving a destructor ends
// the process.
CXmlReader::~CXmlReader() {
    if (m_Reader) xmlFreeTextReader(m_Reader);
}

// True means a reader was created, not that the content is sound; bad content shows up during
// Read(). An earlier reader is closed first, and that Close() may throw.
bool CXmlReader::InitWithFile(const std::string& path) {
    Close();
    CNoExternalLoads guard;
    m_Reader = xmlReaderForFile(path.c_str(), nullptr, kReaderOptions);
    if (m_Reader) xmlTextReaderSetStructuredErrorHandler(m_Reader, ReaderError, nullptr);
    return m_Reader != nullptr;
}

bool CXmlReader::InitWithMemory(const char* data, size_t size) {
    Close();
    // Checked after Close(), so a refused size leaves no reader open.
    if (size > static_cast<size_t>(INT_MAX)) return false;
    CNoExternalLoads guard;
    m_Reader = xmlReaderForMemory(data, static_cast<int>(size), nullptr, nullptr, kReaderOptions);
    if (m_Reader) xmlTextReaderSetStructuredErrorHandler(m_Reader, ReaderError, nullptr);
    return m_Reader != nullptr;
}

void CXmlReader::Close() {
    if (!m_Reader) return;
    xmlTextReaderPtr reader = m_Reader;
    // Cleared before anything can throw, and the result is checked only after the free. A failed
    // close therefore neither leaks the reader nor leaves a pointer the destructor would free
    // again.
    m_Reader = nullptr;
    int result = xmlTextReaderClose(reader);
    xmlFreeTextReader(reader);
    Checked(result);
}

// libxml2's reader functions return -1 on error; 0 and 1 pass through for the caller to interpret.
int CXmlReader::Checked(int result) {
    if (result == -1) throw CXmlReaderException("XML reader function failed");
    return result;
}

namespace {

// Makes a call before Init or after Close() throw instead of handing libxml2 a null reader.
xmlTextReaderPtr Open(xmlTextReaderPtr reader) {
    if (!reader) throw CXmlReaderException("XML reader function failed");
    return reader;
}

// Copies because the reader owns these strings and may drop them when it moves on.
std::string Owned(const xmlChar* text) {
    return text ? reinterpret_cast<const char*>(text) : std::string();
}

}  // namespace

// The input is parsed piece by piece as Read() advances, so each call needs its own guard; the one
// in Init has ended by then. False means the end of the document, while an error throws.
bool CXmlReader::Read() {
    CNoExternalLoads guard;
    return Checked(xmlTextReaderRead(Open(m_Reader))) == 1;
}

int CXmlReader::NodeType() {
    return Checked(xmlTextReaderNodeType(Open(m_Reader)));
}

int CXmlReader::Depth() {
    return Checked(xmlTextReaderDepth(Open(m_Reader)));
}

// True for <a/> but not for <a></a>. No end-element node follows an empty element, which matters
// to callers that pair starts with ends.
bool CXmlReader::IsEmptyElement() {
    return Checked(xmlTextReaderIsEmptyElement(Open(m_Reader))) == 1;
}

bool CXmlReader::MoveToFirstAttribute() {
    return Checked(xmlTextReaderMoveToFirstAttribute(Open(m_Reader))) == 1;
}

bool CXmlReader::MoveToNextAttribute() {
    return Checked(xmlTextReaderMoveToNextAttribute(Open(m_Reader))) == 1;
}

// False when the reader was not on an attribute; that is not an error.
bool CXmlReader::MoveToElement() {
    return Checked(xmlTextReaderMoveToElement(Open(m_Reader))) == 1;
}

std::string CXmlReader::LocalName() {
    return Owned(xmlTextReaderConstLocalName(Open(m_Reader)));
}

std::string CXmlReader::Value() {
    xmlNodePtr node = xmlTextReaderCurrentNode(Open(m_Reader));
    // Attribute values are assembled here so that entity references are never expanded.
    if (node && node->type == XML_ATTRIBUTE_NODE) return RawAttributeValue(node);
    if (node && node->type == XML_ENTITY_REF_NODE) return std::string();
    // Also serves namespace declarations, which libxml2 does not present as attribute nodes.
    // m_Reader is known to be non-null here, as Open() has checked it above.
    return Owned(xmlTextReaderConstValue(m_Reader));
}

bool CXmlReader::CurrentAttribute(const char* name, std::string& value) {
    if (!m_Reader || !name) return false;
    xmlNodePtr node = xmlTextReaderCurrentNode(m_Reader);
    // The type is tested before the name: for a namespace declaration the pointer leads to a
    // different struct, whose field at that place is not a name.
    if (!node || node->type != XML_ATTRIBUTE_NODE || !node->name) return false;
    if (std::strcmp(reinterpret_cast<const char*>(node->name), name) != 0) return false;
    value = RawAttributeValue(node);
    return true;
}

long long CXmlReader::ParseNumber(const std::string& value, long long low, long long high) {
    // strtoll sets errno on overflow but does not reset it on success, so a stale ERANGE would
    // turn a good number into 0.
    errno = 0;
    char* end = nullptr;
    long long number = std::strtoll(value.c_str(), &end, 10);
    // Like scanf, a number at the start counts; unlike scanf, one out of range gives 0 rather
    // than undefined behaviour.
    if (end == value.c_str() || errno == ERANGE || number < low || number > high) return 0;
    // "12abc" gives 12, "abc" gives 0 and "99999999999999999999" gives 0, so a caller cannot tell
    // a real 0 from a rejected value.
    return number;
}

// The Set() overloads are meant to be tried in turn on the current attribute: false means it has
// another name, or there is none, and target is untouched.
bool CXmlReader::Set(const char* name, std::string& target) {
    std::string value;
    if (!CurrentAttribute(name, value)) return false;
    target = UnescapePercent(value);
    return true;
}

bool CXmlReader::Set(const char* name, bool& target, const char* trueValue) {
    std::string value;
    if (!CurrentAttribute(name, value)) return false;
    // An exact, case-sensitive match: with trueValue "true", the value "TRUE" sets target to
    // false, yet the call returns true because the attribute was found.
    target = trueValue && value == trueValue;
    return true;
}

bool CXmlReader::Set(const char* name, long& target) {
    std::string value;
    if (!CurrentAttribute(name, value)) return false;
    // Where long has 32 bits, "3000000000" exceeds LONG_MAX and gives 0 rather than a truncated
    // number.
    target = static_cast<long>(ParseNumber(value, LONG_MIN, LONG_MAX));
    return true;
}

bool CXmlReader::Set(const char* name, long long& target) {
    std::string value;
    if (!CurrentAttribute(name, value)) return false;
    target = ParseNumber(value, LLONG_MIN, LLONG_MAX);
    return true;
}

}  // namespace velko
