/*
 * Stores a project's attributes in one map of typed values and turns them back into texts, numbers
 * and flags on demand. The setters replace a value together with its kind; Text flattens whichever
 * kind it finds, and Number and the flag readers build on the two free parsing functions. An
 * absent attribute therefore reads as an empty text, 0 or false.
 */
#include "client/common/projects/Project.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <strings.h>

namespace velko::projects {

int64_t ReadNumber(const std::string& text) {
    const char* begin = text.c_str();
    while (std::isspace(static_cast<unsigned char>(*begin))) ++begin;
    char* end = nullptr;
    errno = 0;
    const long long value = std::strtoll(begin, &end, 10);
    // Nothing was consumed, as with "" or "abc". Trailing characters are tolerated: "12 MB" gives
    // 12.
    if (end == begin) return 0;
    return static_cast<int64_t>(value);  // strtoll clamps on overflow
}

bool ReadFlag(const std::string& text) {
    const char* begin = text.c_str();
    while (std::isspace(static_cast<unsigned char>(*begin))) ++begin;
    // Just the first letters are compared, so "TRUE" and "yes " both count. Everything else goes
    // by its number: "0" and "no" are false, "2" is true.
    if (strncasecmp(begin, "true", 4) == 0 || strncasecmp(begin, "yes", 3) == 0) return true;
    return ReadNumber(text) != 0;
}

void CProject::SetText(const std::string& key, const std::string& value) {
    m_Attributes[key] = SProjectValue{SProjectValue::kText, value, false};
}

void CProject::SetFlag(const std::string& key, bool value) {
    m_Attributes[key] = SProjectValue{SProjectValue::kBool, std::string(), value};
}

void CProject::SetData(const std::string& key, const std::string& bytes) {
    m_Attributes[key] = SProjectValue{SProjectValue::kData, bytes, false};
}

std::string CProject::Text(const std::string& key) const {
    auto it = m_Attributes.find(key);
    if (it == m_Attributes.end()) return std::string();
    // A flag becomes digits so that ReadNumber and ReadFlag can parse it like an agent's text.
    if (it->second.Kind == SProjectValue::kBool) return it->second.Flag ? "1" : "0";
    return it->second.Text;
}

void CProject::setProjectLoaderSourcePath(const std::optional<std::string>& path) {
    if (path) SetText(kLoaderPathKey, *path);
    else Remove(kLoaderPathKey);
}

std::optional<std::string> CProject::projectLoaderSourcePath() const {
    if (!Has(kLoaderPathKey)) return std::nullopt;
    return Text(kLoaderPathKey);
}

bool CProject::ownedByMe() const {
    auto it = m_Attributes.find(kOwnedByMeKey);
    if (it == m_Attributes.end()) return false;
    // The flag is a real boolean once set with SetFlag, but may also be a text under the same key.
    return it->second.Kind == SProjectValue::kBool ? it->second.Flag : ReadFlag(it->second.Text);
}

void CProject::setPartialSubscribeXML(const std::optional<std::string>& xml) {
    // Kept as data, not text, so the cache writes it with its length.
    if (xml) SetData(kPartialXmlKey, *xml);
    else Remove(kPartialXmlKey);
}

std::optional<std::string> CProject::partialSubscribePayload() const {
    if (!Has(kPartialXmlKey)) return std::nullopt;
    return Text(kPartialXmlKey);
}

int64_t CProject::Number(const std::string& key) const { return ReadNumber(Text(key)); }

bool CProject::Flag(const std::string& key) const {
    auto it = m_Attributes.find(key);
    if (it == m_Attributes.end()) return false;
    return it->second.Kind == SProjectValue::kBool ? it->second.Flag : ReadFlag(it->second.Text);
}

}  // namespace velko::projects
