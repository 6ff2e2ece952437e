/*
 * Decides by name which files and folders are stored. Parsing sorts a pattern once, at
 * construction, into one of several tests kept in m_Test, so that simple shapes cost a plain text
 * comparison and only the rest need config::CWildcard. A configuration combines include and
 * exclude lists of such filters with an optional emoji filter. The table near the end turns a
 * category of files into patterns of the same form.
 */
#include "common/config/FilterConfiguration.h"

#include <strings.h>

namespace velko {

namespace {

// The backslash counts too, so a pattern holding one goes to the full matcher instead of being
// compared as plain text.
bool IsWildcard(char c) { return c == '*' || c == '?' || c == '\\'; }

// Both pointers must have length bytes behind them; the callers compare sizes first.
bool EqualsIgnoringAsciiCase(const char* a, const char* b, size_t length) {
    return strncasecmp(a, b, length) == 0;
}

}  // namespace

CFilenameFilter::CFilenameFilter(const std::string& pattern) : m_Pattern(pattern) { ParsePattern(); }

// Sets the test directly, without ParsePattern, because no pattern text selects CheckEmoji.
CFilenameFilter CFilenameFilter::Emoji() {
    CFilenameFilter filter;
    filter.m_Test = &CFilenameFilter::CheckEmoji;
    return filter;
}

// "[" is ordinary text for this choice: "*.[ch]" is a suffix test of the text ".[ch]".
void CFilenameFilter::ParsePattern() {
    const std::string& p = m_Pattern;
    if (p.empty() || p == "*") {
        m_Test = &CFilenameFilter::CheckNull;
        return;
    }
    if (p == ".*") {
        m_Test = &CFilenameFilter::CheckHidden;
        return;
    }
    // A lone leading star leaves a fixed ending: "*.txt" becomes the suffix ".txt". "*a*" has a
    // second wildcard and falls through to the full matcher.
    if (p[0] == '*') {
        bool more = false;
        for (size_t i = 1; i < p.size() && !more; ++i) more = IsWildcard(p[i]);
        if (!more) {
            m_Literal = p.substr(1);
            m_Test = &CFilenameFilter::CheckSimpleSuffix;
            return;
        }
    }
    size_t first = std::string::npos;
    for (size_t i = 0; i < p.size(); ++i) {
        if (IsWildcard(p[i])) {
            first = i;
            break;
        }
    }
    // The first wildcard must be a star and also the last character: "abc*" gives first = 3 and
    // the prefix "abc", while "a?c*" stops at the question mark and fails here. A pattern with no
    // wildcard leaves first at npos and goes to the full matcher as well.
    if (first != std::string::npos && p[first] == '*' && first == p.size() - 1) {
        m_Literal = p.substr(0, first);
        m_Test = &CFilenameFilter::CheckSimplePrefix;
        return;
    }
    m_Wildcard = std::make_shared<config::CWildcard>(p);
    m_Test = &CFilenameFilter::CheckPattern;
}

bool CFilenameFilter::CheckNull(const std::string&, size_t) const { return true; }

bool CFilenameFilter::CheckHidden(const std::string& name, size_t offset) const {
    return offset < name.size() && name[offset] == '.';
}

bool CFilenameFilter::CheckSimpleSuffix(const std::string& name, size_t offset) const {
    // The offset is checked first because the unsigned subtraction would wrap. The second check
    // keeps the suffix from reaching back before the offset: for "a.txt" at offset 3 only two
    // characters remain, too few for ".txt".
    if (offset > name.size() || name.size() - offset < m_Literal.size()) return false;
    return EqualsIgnoringAsciiCase(name.data() + name.size() - m_Literal.size(), m_Literal.data(),
                                   m_Literal.size());
}

bool CFilenameFilter::CheckSimplePrefix(const std::string& name, size_t offset) const {
    if (offset > name.size() || name.size() - offset < m_Literal.size()) return false;
    return EqualsIgnoringAsciiCase(name.data() + offset, m_Literal.data(), m_Literal.size());
}

bool CFilenameFilter::CheckPattern(const std::string& name, size_t offset) const {
    // An offset beyond the end would make substr throw; one equal to the size is allowed and
    // matches against empty text.
    if (!m_Wildcard || offset > name.size()) return false;
    return m_Wildcard->Matches(std::string_view(name).substr(offset));
}

// Characters above U+FFFF (where emoji lie) are the four-byte UTF-8 sequences; any byte that
// cannot lead a one- to three-byte sequence counts as such a character.
bool CFilenameFilter::CheckEmoji(const std::string& name, size_t offset) const {
    // The offset must fall on the start of a character, since a continuation byte (0x80 to 0xBF)
    // would return true. A sequence cut off at the end carries i past the size and simply ends the
    // loop.
    size_t i = offset;
    while (i < name.size()) {
        unsigned char c = static_cast<unsigned char>(name[i]);
        if (c < 0x80) i += 1;
        else if (c >= 0xC0 && c <= 0xDF) i += 2;
        else if (c >= 0xE0 && c <= 0xEF) i += 3;
        else return true;
    }
    return false;
}

CFilterConfiguration::CFilterConfiguration() = default;

CFilterConfiguration::CFilterConfiguration(const std::vector<std::string>& includePatterns,
                                           const std::vector<std::string>& excludePatterns,
                                           bool storeWhenNoFilters, int64_t maxFileSize)
    : m_StoreWhenNoFilters(storeWhenNoFilters), m_MaxFileSize(maxFileSize) {
    m_Include.reserve(includePatterns.size());
    for (const auto& p : includePatterns) m_Include.emplace_back(p);
    m_Exclude.reserve(excludePatterns.size());
    for (const auto& p : excludePatterns) m_Exclude.emplace_back(p);
}

void CFilterConfiguration::FilterEmoji() {
    if (!m_EmojiFilter) m_EmojiFilter = CFilenameFilter::Emoji();
}

// The emoji filter comes first and overrides everything else. The flag counts only when both lists
// are empty; with excludes alone, every other name is stored. Excludes beat includes: with include
// "*.doc" and exclude "~*", "~a.doc" is refused.
bool CFilterConfiguration::IsFileNameStored(const std::string& name) const {
    if (m_EmojiFilter && m_EmojiFilter->Matches(name)) return false;
    if (m_Include.empty() && m_Exclude.empty()) return m_StoreWhenNoFilters;
    if (!m_Include.empty()) {
        bool included = false;
        for (const auto& f : m_Include) {
            if (f.Matches(name)) {
                included = true;
                break;
            }
        }
        if (!included) return false;
    }
    for (const auto& f : m_Exclude) {
        if (f.Matches(name)) return false;
    }
    return true;
}

// Include and exclude patterns are not applied to folders: "*.doc" would otherwise refuse a folder
// whose files match it.
bool CFilterConfiguration::IsFolderNameStored(const std::string& name) const {
    return !(m_EmojiFilter && m_EmojiFilter->Matches(name));
}

std::vector<std::string> CFilterConfiguration::IncludeFilters() const {
    std::vector<std::string> out;
    for (const auto& f : m_Include) out.push_back(f.Pattern());
    return out;
}

std::vector<std::string> CFilterConfiguration::ExcludeFilters() const {
    std::vector<std::string> out;
    for (const auto& f : m_Exclude) out.push_back(f.Pattern());
    return out;
}

// Patterns are compared as text and in order, so the same patterns listed differently make two
// configurations unequal.
bool CFilterConfiguration::operator==(const CFilterConfiguration& other) const {
    return m_StoreWhenNoFilters == other.m_StoreWhenNoFilters && m_MaxFileSize == other.m_MaxFileSize &&
           IncludeFilters() == other.IncludeFilters() && ExcludeFilters() == other.ExcludeFilters();
}

namespace {

struct SCategory {
    const char* key;
    const char* extensions;  // separated by blanks
    const char* wholePatterns;
};

// Rows are indexed by EFileCategory, so their order must follow that enum. A blank must end each
// continued string, or the words on either side of the break would fuse into one.
const SCategory kCategories[kCategoryCount] = {
    {"documents",
     "pmd pdf indd indt inds eps ai cdt qpw shw wcm mbf htm css html numbers pages keynote wps key "
     "nmbtemplate template kth doc docx dot dotx dotm docm xls xlsx xlt xltx xlsb xlr xltm xlsm xlam "
     "xla csv vsd vsx ppt pot pps ppa sxi odp pptx pptm ppsx potx ppam ppsm potm thmx sxd sxw smf sxc "
     "sdc qxd qxt rtf txt wks ods wpd odt pub xml",
     ""},
    {"financial",
     "acc q00 q01 q02 q03 q04 q05 q98 qba qbb qbi qbw qbx qdb qdf qdt qel qph qif qmd qsd tax ta0 ta1 "
     "ta2 ta3 ta4 ta5 ta6 ta7 ta8 ta9 t03 t04 t05 t06 t07 t08 ofc mny tdb npc adb eml hcx",
     ""},
    {"images",
     "qts photolibrary aplibrary cmt cr2 dng fpx gif img jgi jfif jpg jpeg jpg2 jp2 j62 psd bmp tiff "
     "tif svg k25 kdc kqp nef mrw pcd pef png raf raw xcf ico",
     "*crw"},
    {"archives", "zip rar tar gz", ""},
    {"databases", "mdb mde mda wdb odb", ""},
    {"music",
     "aac m4p band logic aifc aiff aif midi miz rmi mp3 mpa m3u mp1 mp2 m4a m4b mpga ogg ulw rt ra "
     "smil wav wpl wmx wma wax 669 acp amf apl asx atrac au bwf cda far flac it itz kar mdz mid mod "
     "mtm nsa nst okt pls rpl rp s3m s3z sd2 shn snd ssm stz voc ult xpl",
     "*m3url"},
    {"video",
     "amc asf swf fla flv mswmm wm wmd wmv wmz wvx 3g2 3gp2 3gpp mov m75 m4v qt qtl rts rtsp dv m1v "
     "m2v m4e mp2v mpv2 mp4 mpa mpe mpg mpeg avi ram rm rv rmvb imovielibrary rcproject "
     "theater.fcpbundle aam cdaa fli flc ivf mlv nsv sdv vfw",
     ""},
};

void AppendWords(const char* text, const char* prefix, std::vector<std::string>& out) {
    std::string word;
    for (const char* p = text;; ++p) {
        // The terminating zero closes a word just as a blank does, so the last one is not lost:
        // "zip rar" with prefix "*." gives "*.zip" and "*.rar". Empty text adds nothing.
        if (*p == ' ' || *p == 0) {
            if (!word.empty()) out.push_back(prefix + word);
            word.clear();
            if (*p == 0) break;
        } else {
            word += *p;
        }
    }
}

}  // namespace

const char* FileCategoryKey(EFileCategory category) {
    return category >= 0 && category < kCategoryCount ? kCategories[category].key : "";
}

// An unknown category gives an empty list, which as an include list restricts nothing.
std::vector<std::string> FileCategoryPatterns(EFileCategory category) {
    std::vector<std::string> out;
    if (category < 0 || category >= kCategoryCount) return out;
    AppendWords(kCategories[category].extensions, "*.", out);
    // These entries carry their own wildcard, so no prefix is added: "*crw" needs no dot before
    // the ending.
    AppendWords(kCategories[category].wholePatterns, "", out);
    return out;
}

}  // namespace velko
