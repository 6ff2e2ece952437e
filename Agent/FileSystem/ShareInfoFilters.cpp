/*
 * Parses the agent-filtering document into file filters and tells how many seconds the change of a
 * file may wait, given its path and size. The constructors do the parsing and throw
 * CShareInfoFilterException for an element or expression they reject; after that the lookups only
 * read. The first filter whose pattern matches the path decides, and within it the first size
 * expression that holds, so document order matters. A result of 0 means no delay.
 */
#include "Agent/FileSystem/ShareInfoFilters.h"

#include <cstring>

#include "common/text/Strings.h"

namespace velko {

namespace {

// The attribute as the document means it: the tree hands texts back with the XML entities
// written out again, and a pattern must see "&" and "<" themselves.
std::string DecodedAttribute(const CXmlTree& node, const char* name) {
    static const struct {
        const char* entity;
        char value;
    } kEntities[] = {{"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}, {"&#13;", '\r'}};
    std::string text = node.Attribute(name);
    std::string out;
    out.reserve(text.size());
    // One pass from left to right, with the scan going on behind each replaced entity, so nothing
    // is decoded twice: "&amp;lt;" becomes "&lt;" and not "<". An ampersand that starts none of
    // the listed entities is copied as it is.
    for (size_t i = 0; i < text.size();) {
        bool replaced = false;
        if (text[i] == '&') {
            for (const auto& e : kEntities) {
                size_t n = strlen(e.entity);
                if (text.compare(i, n, e.entity) == 0) {
                    out += e.value;
                    i += n;
                    replaced = true;
                    break;
                }
            }
        }
        if (!replaced) out += text[i++];
    }
    return out;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Decimal digits from position on, saturated at the largest 64-bit value: a limit or a delay
// that does not fit must not wrap around to a small one.
int64_t ReadSaturated(const std::string& text, size_t& position) {
    uint64_t value = 0;
    const uint64_t max = static_cast<uint64_t>(INT64_MAX);
    for (; position < text.size() && IsDigit(text[position]); ++position) {
        uint64_t digit = static_cast<uint64_t>(text[position] - '0');
        // The test comes before the multiplication, so nothing overflows. After 922337203685477580
        // a digit 7 still fits and gives exactly INT64_MAX, while an 8 saturates. Further digits
        // keep the maximum but are still consumed, so position ends behind the number.
        value = value > (max - digit) / 10 ? max : value * 10 + digit;
    }
    return static_cast<int64_t>(value);
}

int64_t ShiftSaturated(int64_t value, int shift) {
    if (shift == 0) return value;
    // Expects a value that is not negative. For a shift of 30 the largest value that fits is
    // 8589934591; one more gives INT64_MAX.
    return value > (INT64_MAX >> shift) ? INT64_MAX : value << shift;
}

// The delay element's text: a base-10 number after optional blanks, 0 when there is none.
int64_t ParseDelay(const std::string& text) {
    size_t position = 0;
    while (position < text.size() && (text[position] == ' ' || (text[position] >= '\t' && text[position] <= '\r')))
        ++position;
    // A minus sign is not accepted, so "-5" has no digits to read and gives 0, never a negative
    // delay.
    if (position < text.size() && text[position] == '+') ++position;
    int64_t delay = ReadSaturated(text, position);
    return delay > CShareInfoFilter::kMaxDelay ? CShareInfoFilter::kMaxDelay : delay;
}

}  // namespace

CShareInfoFilter::CShareInfoFilter(const CXmlTree& node) {
    m_Pattern = DecodedAttribute(node, "expression");
    m_Regex = std::make_unique<CRegex>(m_Pattern, true);
    if (!m_Regex->Ok()) throw CShareInfoFilterException("Invalid regexp: " + m_Regex->Error());
    // The order of the size elements is kept because DelayForSize takes the first that holds. A
    // filter without any is valid and gives no delay.
    for (CXmlTree child = node.FirstChildNode(); child; child = child.NextNode()) {
        if (child.Name() != "size") throw CShareInfoFilterException("Unknown node type in file-filter node");
        m_Expressions.push_back(ParseSizeExpression(child));
    }
}

// Reads an operator, at least one space, a number and an optional unit: "lte 10kb" gives
// comparison 1 and limit 10 << 10 = 10240. Upper-case letters are accepted too.
SShareInfoFilterExpression CShareInfoFilter::ParseSizeExpression(const CXmlTree& size) {
    std::string text = DecodedAttribute(size, "expression");
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    SShareInfoFilterExpression expression;
    if (text.compare(0, 3, "lte") != 0 && text.compare(0, 3, "gte") != 0)
        throw CShareInfoFilterException("Invalid size expression");
    size_t position = 3;
    size_t spaces = position;
    while (position < text.size() && text[position] == ' ') ++position;
    // An unmoved position means that no space followed the operator, so "lte10" is refused.
    if (position == spaces || position >= text.size() || !IsDigit(text[position]))
        throw CShareInfoFilterException("Invalid size expression");
    int64_t number = ReadSaturated(text, position);
    const size_t unitStart = position;
    // Takes the whole run of unit letters rather than the first unit, so that "10kbmb" is refused
    // as a unit instead of being read as 10kb.
    while (position < text.size()) {
        if (text.compare(position, 2, "kb") == 0 || text.compare(position, 2, "mb") == 0 ||
            text.compare(position, 2, "gb") == 0)
            position += 2;
        else if (text[position] == 'b')
            position += 1;
        else
            break;
    }
    const std::string unit = text.substr(unitStart, position - unitStart);
    int shift = 0;
    if (unit.empty() || unit == "b") shift = 0;
    else if (unit == "kb") shift = 10;
    else if (unit == "mb") shift = 20;
    else if (unit == "gb") shift = 30;
    else throw CShareInfoFilterException("Invalid size unit");
    expression.comparison = text.compare(0, 3, "lte") == 0 ? 1 : 0;
    expression.limit = ShiftSaturated(number, shift);
    CXmlTree delay = size.FirstChildNode();
    if (!delay) throw CShareInfoFilterException("Missing delay element");
    expression.delay = ParseDelay(delay.Content());
    return expression;
}

bool CShareInfoFilter::Match(const std::string& path) const {
    // The pattern may match anywhere in the path unless it is anchored. Any other outcome of the
    // regex counts as no match.
    return m_Regex->PartialMatch(path) == CRegex::kMatch;
}

int64_t CShareInfoFilter::DelayForSize(int64_t size) const {
    for (const SShareInfoFilterExpression& e : m_Expressions) {
        // Both limits are inclusive. With "lte 1kb" at 60 seconds followed by "lte 1mb" at 600, a
        // file of 1024 bytes gets 60, one of 1025 gets 600, and one above 1mb falls through to 0.
        if (e.comparison == 1 ? size <= e.limit : size >= e.limit) return e.delay;
    }
    return 0;
}

// Shows the values as parsed: the decoded pattern, the limit after the unit was applied and the
// delay after the cap.
std::string CShareInfoFilter::Dump() const {
    std::string out = "file filter pattern=\"" + m_Pattern + "\" {\n";
    for (const SShareInfoFilterExpression& e : m_Expressions) {
        out += "  ";
        out += e.comparison == 1 ? "<= " : ">= ";
        out += FileSizeString(e.limit) + " delay " + std::to_string(e.delay) + " s\n";
    }
    return out + "}";
}

// One rejected filter throws out of the constructor, so no partly filled list comes into being. A
// document without any file-filter gives an empty list, for which Match returns 0.
CShareInfoFilterList::CShareInfoFilterList(const std::string& document) {
    CXmlTree top = CXmlTree::CreateFromString(document).FindNode("agent-filtering");
    if (!top) throw CShareInfoFilterException("Node agent-filtering not found");
    for (CXmlTree child = top.FirstChildNode(); child; child = child.NextNode()) {
        if (child.Name() != "file-filter") throw CShareInfoFilterException("Invalid tag");
        m_Filters.push_back(CShareInfoFilterPtr(new CShareInfoFilter(child)));
    }
}

int64_t CShareInfoFilterList::Match(const std::string& path, int64_t size) const {
    for (const CShareInfoFilterPtr& filter : m_Filters)
        if (filter->Match(path)) return filter->DelayForSize(size);
    return 0;
}

std::string CShareInfoFilterList::Dump() const {
    std::string out;
    for (const CShareInfoFilterPtr& filter : m_Filters) out += filter->Dump();
    return out;
}

}  // namespace velko
