#pragma once
// The XML tools every subsystem uses: XmlWriter (streaming writer), CXmlTree (navigator over a
// document parsed whole) and CXmlReader (streaming reader for large documents), over libxml2.
//
// Parsing never touches the network and never loads external entities or DTDs; entity
// references are kept as references, never expanded, and libxml2's amplification limits stay on.
#include <libxml/tree.h>
#include <libxml/xmlreader.h>

#include <climits>
#include <map>
#include <ostream>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "common/base/RefCounted.h"
#include "common/text/Strings.h"

namespace velko {

class XmlWriter : private CNoncopyable {
public:
    enum Encoding {
        NoEncoding = 0,
        Utf8 = 1,
        IsoLatin1 = 2,
    };

    explicit XmlWriter(std::ostream& out, int encoding = Utf8, bool suppressDeclaration = false);

    // "<name", and ">" as well when closeTag is set (otherwise attributes may follow).
    void WriteStartElement(const std::string& name, bool closeTag);
    // The value escaped by EscapeString with control escaping.
    void WriteAttribute(const std::string& name, const std::string& value);
    // Numbers as the stream formats them. Zero-terminated strings are meant for fixed texts;
    // they still get the five XML entities, so whatever a caller passes cannot break the markup.
    template <class T>
    void WriteAttribute(const std::string& name, const T& value) {
        m_Out << ' ' << name << "=\"";
        if constexpr (std::is_convertible_v<const T&, const char*>) {
            const char* text = value;
            m_Out << EscapeString(text ? text : "", false);
        } else {
            m_Out << value;
        }
        m_Out << '"';
    }
    void WriteCloseElement();
    void WriteEmptyCloseElement();
    void WriteEndElement();

    // "<name>value</name>\n" without touching the element stack. Strings are written as given:
    // the caller escapes them.
    template <class T>
    void WriteElementWithText(const std::string& name, const T& value) {
        m_Out << '<' << name << '>' << value << "</" << name << ">\n";
    }

    size_t Depth() const { return m_Elements.size(); }

private:
    std::vector<std::string> m_Elements;
    std::ostream& m_Out;
};

// Owns one parsed document; freed with the last reference.
class CXmlDocStruct : public CReferenceCounted {
public:
    explicit CXmlDocStruct(xmlDocPtr doc) : m_Doc(doc) {}
    ~CXmlDocStruct() override;
    CXmlDocStruct(const CXmlDocStruct&) = delete;
    CXmlDocStruct& operator=(const CXmlDocStruct&) = delete;
    xmlDocPtr Doc() const { return m_Doc; }

private:
    xmlDocPtr m_Doc;
};

// A node of a shared parsed document. Empty (null node) trees answer every query with an empty
// result. Texts are returned in escaped form (decode with UnescapeString).
class CXmlTree {
public:
    CXmlTree() = default;
    CXmlTree(const CSmartPtr<CXmlDocStruct*, CRefTraits<CXmlDocStruct*>>& doc, xmlNodePtr node)
        : m_Doc(doc), m_Node(node) {}

    // Parses the text; an empty tree (and an error line) when it is not well-formed XML.
    static CXmlTree CreateFromString(const std::string& text);
    static CXmlTree CreateFromString(const char* text, size_t length);
    static CXmlTree CreateFromFile(const std::string& path);

    bool IsEmpty() const { return m_Node == nullptr; }
    explicit operator bool() const { return m_Node != nullptr; }
    xmlNodePtr Node() const { return m_Node; }

    const char* ElementName() const;
    std::string Name() const;
    // Text and CDATA children, escaped; entity references written back as references.
    std::string Content() const;
    // The node serialised back to XML without formatting.
    std::string ContentDump() const;
    // Attributes with a non-empty value, escaped.
    std::map<std::string, std::string> Attributes() const;
    std::string Attribute(const std::string& name) const;

    // The first element node from node on along its following siblings; null when none.
    static xmlNodePtr FindNode(xmlNodePtr node);
    // The first element named name at this level, starting with this node itself.
    CXmlTree FindNode(const std::string& name) const;
    CXmlTree FindChild(const std::string& name) const;
    CXmlTree FirstChildNode() const;
    CXmlTree NextNode() const;

    // Every child element's name with its content decoded by UnescapeString (the last of
    // several equal names wins). The map is cleared first.
    void KeyValuePairs(std::map<std::string, std::string>& pairs) const;

private:
    CXmlTree At(xmlNodePtr node) const { return node ? CXmlTree(m_Doc, node) : CXmlTree(); }

    CSmartPtr<CXmlDocStruct*, CRefTraits<CXmlDocStruct*>> m_Doc;
    xmlNodePtr m_Node = nullptr;
};

class CXmlReaderException : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Streaming reader for large documents. Calls whose failure matters go through Checked.
class CXmlReader : private CNoncopyable {
public:
    CXmlReader() = default;
    ~CXmlReader();

    // Closes an open reader, then opens one on the file (recovering from errors where it can).
    bool InitWithFile(const std::string& path);
    // The same over a memory buffer, which must outlive the reader.
    bool InitWithMemory(const char* data, size_t size);
    // Closes and frees the reader; a failing close throws.
    void Close();
    bool IsOpen() const { return m_Reader != nullptr; }
    xmlTextReaderPtr Reader() const { return m_Reader; }

    // Throws CXmlReaderException "XML reader function failed" for -1.
    static int Checked(int result);

    // Thin checked wrappers of the libxml2 reader calls the readers use.
    bool Read();
    int NodeType();
    int Depth();
    bool IsEmptyElement();
    bool MoveToFirstAttribute();
    bool MoveToNextAttribute();
    bool MoveToElement();
    std::string LocalName();
    std::string Value();

    // While the reader stands on an attribute: when its name is name, stores its value into
    // target and returns true; otherwise false with target untouched.
    bool Set(const char* name, std::string& target);
    bool Set(const char* name, bool& target, const char* trueValue);
    bool Set(const char* name, long& target);
    bool Set(const char* name, long long& target);
    template <class E, std::enable_if_t<std::is_enum_v<E>, int> = 0>
    bool Set(const char* name, E& target) {
        std::string value;
        if (!CurrentAttribute(name, value)) return false;
        target = static_cast<E>(ParseNumber(value, INT_MIN, INT_MAX));
        return true;
    }

private:
    // When the reader stands on an attribute named name, its value.
    bool CurrentAttribute(const char* name, std::string& value);
    // A decimal number at the start of value within [low, high]; otherwise 0.
    static long long ParseNumber(const std::string& value, long long low, long long high);

    xmlTextReaderPtr m_Reader = nullptr;
};

}  // namespace velko
