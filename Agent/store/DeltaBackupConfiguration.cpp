/*
 * Parses the delta configuration XML into an ordered list of filters and picks a backup type for a
 * file name and size. The constructor walks the document once: filter elements become compiled
 * expressions through AddExtensionFilter and AddRegexpFilter, and a properties element can change
 * the delta size limit. GetBackupType then goes through the list in document order and takes the
 * first filter that fits, so the order of the elements is part of the rules.
 */
#include "Agent/store/DeltaBackupConfiguration.h"

#include <libxml/tree.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>

#include "common/base/Logger.h"
#include "common/data/InternalDump.h"
#include "common/data/Xml.h"
#include "common/text/Strings.h"
#include "common/text/ServiceNumbers.h"

namespace velko {

namespace {

// The element's text with character and predefined entity references resolved.
std::string Text(const CXmlTree& node) {
    if (!node.Node()) return {};
    // libxml2 returns a newly allocated buffer that the caller has to release, so the text is
    // copied out before xmlFree.
    xmlChar* content = xmlNodeGetContent(node.Node());
    if (!content) return {};
    std::string text(reinterpret_cast<const char*>(content));
    xmlFree(content);
    return text;
}

// The comparison is exact and case-sensitive. For an unknown word the type is left untouched and
// false is returned, which makes the constructor throw.
bool ParseDestination(const std::string& text, EDeltaBackupType& type) {
    if (text == "fast") type = DELTA_BACKUP_FAST;
    else if (text == "sbs") type = DELTA_BACKUP_SIDE_BY_SIDE;
    else if (text == "precise") type = DELTA_BACKUP_PRECISE;
    else if (text == "native") type = DELTA_BACKUP_NATIVE;
    else return false;
    return true;
}

// Gives 0, in effect no minimum, when the text has no leading number or the number does not fit.
// Characters after the digits are ignored: "4096x" gives 4096.
int64_t ParseSize(const std::string& text) {
    char* end = nullptr;
    errno = 0;
    long long value = strtoll(text.c_str(), &end, 10);
    if (end == text.c_str() || errno == ERANGE) return 0;
    return value;
}

}  // namespace

CDeltaBackupConfiguration::CDeltaBackupConfiguration(const std::string& xml) {
    CXmlTree root = CXmlTree::CreateFromString(xml).FindNode("request");
    if (!root) throw std::invalid_argument("Invalid delta backup configuration xml");
    CXmlTree configuration = root.FindChild("delta-configuration");
    if (!configuration) throw std::invalid_argument("Invalid delta backup configuration xml");
    for (CXmlTree child = configuration.FirstChildNode(); child; child = child.NextNode()) {
        const std::string name = child.Name();
        if (name == "filter") {
            SFilter filter;
            if (!ParseDestination(child.Attribute("destination"), filter.Type))
                throw std::invalid_argument("Invalid destination in delta backup configuration xml");
            filter.MinimumSize = ParseSize(child.Attribute("minimumsize"));
            for (CXmlTree e = child.FirstChildNode(); e; e = e.NextNode()) {
                const std::string kind = e.Name();
                // Elements of another name inside a filter are passed over, whereas an unknown
                // element beside the filters rejects the whole document.
                if (kind == "fileextension") AddExtensionFilter(filter, Text(e));
                else if (kind == "regexp") AddRegexpFilter(filter, e.Attribute("expression"));
            }
            // Added even if none of its expressions compiled; such a filter can match nothing, and
            // GetBackupType moves on to the next one.
            m_Filters.push_back(std::move(filter));
        } else if (name == "properties") {
            for (CXmlTree p = child.FirstChildNode(); p; p = p.NextNode()) {
                // Other properties are skipped. The value is a percentage and the member a factor,
                // so 70 becomes 0.7; the default is multiplied by 100 to be passed in the same
                // unit.
                if (p.Name() != "property" || p.Attribute("key") != "silly_delta_percentage") continue;
                // Up to ten times the file: beyond that a delta is never worth sending.
                m_MaxDeltaFactor = ServiceReal(p.Attribute("value"), "silly_delta_percentage", 0, 1000,
                                               kDefaultMaxDeltaFactor * 100) / 100.0;
                VLOG(4, "max delta factor: " << m_MaxDeltaFactor);
            }
        } else {
            throw std::invalid_argument("Invalid tag in delta backup configuration xml");
        }
    }
}

// The extension is matched as literal text at the end of the name. No dot is added: "txt" becomes
// "txt$", which also fits a name ending in "mytxt".
void CDeltaBackupConfiguration::AddExtensionFilter(SFilter& filter, const std::string& extension) {
    const std::string pattern = EscapeRegexp(extension) + "$";
    auto regex = std::make_shared<CRegex>(pattern, true);
    if (!regex->Ok()) {
        VLOG(2, "AddExtensionFilter invalid regexp: " << regex->Error());
        return;
    }
    filter.Regexp.push_back({pattern, std::move(regex)});
}

void CDeltaBackupConfiguration::AddRegexpFilter(SFilter& filter, const std::string& expression) {
    auto regex = std::make_shared<CRegex>(expression, true);
    if (!regex->Ok()) {
        VLOG(2, "AddRegexpFilter invalid regexp: " << regex->Error());
        return;
    }
    filter.Regexp.push_back({expression, std::move(regex)});
}

// With "txt$" as fast from 1000 bytes, followed by "txt$" as precise from 0, a text file of 1000
// bytes goes fast and one of 999 goes precise. A file that fits no filter is backed up as native.
EDeltaBackupType CDeltaBackupConfiguration::GetBackupType(const std::string& filename, int64_t size) const {
    for (const SFilter& filter : m_Filters) {
        if (size < filter.MinimumSize) continue;
        for (const SExpression& e : filter.Regexp) {
            const CRegex::EMatch match = e.regex->PartialMatch(filename);
            if (match == CRegex::kLimit) {
                VLOG(2, "Delta config [pattern " << e.pattern << "]: work limit reached on " << filename);
                // Only this expression is given up; a later one in the same filter, or a later
                // filter, can still decide the type.
                continue;
            }
            if (match != CRegex::kMatch) continue;
            VLOG(4, "Delta config [pattern " << e.pattern << " size " << filter.MinimumSize << "]: " << filename
                                             << " " << size << " -> " << int(filter.Type));
            return filter.Type;
        }
    }
    return DELTA_BACKUP_NATIVE;
}

// Each StartVariable and IncreaseIndent is paired with its closing call, so the nesting stays
// balanced with empty lists too. Types appear as their enum numbers, for example 2 for fast.
void CDeltaBackupConfiguration::InternalDump(CInternalDump& dump) const {
    dump.Dump("m_MaxDeltaFactor", m_MaxDeltaFactor);
    dump.Dump("m_MetadataKeepPeriod", (long long)m_MetadataKeepPeriod);
    dump.StartVariable("m_Filters");
    dump.IncreaseIndent();
    for (const SFilter& filter : m_Filters) {
        dump.Dump("Type", int(filter.Type));
        dump.Dump("MinimumSize", (long long)filter.MinimumSize);
        dump.StartVariable("Regexp");
        dump.IncreaseIndent();
        // The compiled expression is not dumped; the pattern text is stored beside it for this and
        // for the log lines.
        for (const SExpression& e : filter.Regexp) dump.Dump("re", e.pattern);
        dump.DecreaseIndent();
        dump.EndVariable("Regexp");
    }
    dump.DecreaseIndent();
    dump.EndVariable("m_Filters");
}

}  // namespace velko
