#include "common/config/Wildcard.h"

#include <algorithm>
#include <cstdio>

namespace velko::config {

namespace {

// Length of the UTF-8 sequence that starts with this byte (1 for bytes that cannot start one,
// so malformed text is copied byte by byte).
size_t SequenceLength(unsigned char lead) {
    if (lead >= 0xF0 && lead <= 0xF4) return 4;
    if (lead >= 0xE0) return lead <= 0xEF ? 3 : 1;
    if (lead >= 0xC2 && lead <= 0xDF) return 2;
    return 1;
}

// Appends one pattern character (starting at pattern[i]) as a literal of the expression and
// returns its length. ASCII punctuation is escaped; letters, digits and non-ASCII characters
// are literal in PCRE2 already.
size_t AppendLiteral(const std::string& pattern, size_t i, std::string& out) {
    unsigned char c = static_cast<unsigned char>(pattern[i]);
    if (c < 0x80) {
        bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        if (!alnum) {
            if (c < 0x20 || c == 0x7F) {
                char buffer[8];
                snprintf(buffer, sizeof buffer, "\\x%02x", c);
                out += buffer;
                return 1;
            }
            out += '\\';
        }
        out += static_cast<char>(c);
        return 1;
    }
    size_t length = std::min(SequenceLength(c), pattern.size() - i);
    out.append(pattern, i, length);
    return length;
}

const char* const kClasses[] = {"alnum", "alpha", "blank", "cntrl", "digit", "graph",
                                "lower", "print", "punct", "space", "upper", "xdigit"};

// Translates the bracket expression that starts at pattern[open] ("["). Returns the index just
// past its "]", or 0 when the expression is not closed (fnmatch then takes "[" literally).
// Sets unusable when the expression names a class fnmatch does not know.
size_t TranslateBracket(const std::string& pattern, size_t open, std::string& out, bool& unusable) {
    size_t i = open + 1;
    std::string body;
    bool negate = false;
    if (i < pattern.size() && (pattern[i] == '!' || pattern[i] == '^')) {
        negate = true;
        ++i;
    }
    bool first = true;
    while (i < pattern.size()) {
        char c = pattern[i];
        if (c == ']' && !first) {
            out += negate ? "[^" : "[";
            out += body;
            out += ']';
            return i + 1;
        }
        first = false;
        if (c == '[' && i + 1 < pattern.size() && pattern[i + 1] == ':') {
            size_t close = pattern.find(":]", i + 2);
            if (close != std::string::npos) {
                std::string name = pattern.substr(i + 2, close - i - 2);
                bool known = false;
                for (const char* k : kClasses) known = known || name == k;
                if (!known) unusable = true;
                body += "[:" + name + ":]";
                i = close + 2;
                continue;
            }
        }
        if (c == '\\') {
            if (i + 1 >= pattern.size()) return 0;
            ++i;
        }
        // A literal member, possibly the start of a range.
        std::string member;
        i += AppendLiteral(pattern, i, member);
        body += member;
        if (i + 1 < pattern.size() && pattern[i] == '-' && pattern[i + 1] != ']') {
            size_t end = i + 1;
            if (pattern[end] == '\\' && end + 1 < pattern.size()) ++end;
            body += '-';
            i = end + AppendLiteral(pattern, end, body);
        }
    }
    return 0;
}

// Length of the well-formed UTF-8 sequence at text[i] (Unicode's table of well-formed byte
// sequences), or 0 when the bytes there are not one.
size_t WellFormedLength(std::string_view text, size_t i) {
    auto at = [&](size_t k) -> unsigned { return i + k < text.size() ? static_cast<unsigned char>(text[i + k]) : 0x100; };
    unsigned b0 = at(0);
    if (b0 < 0x80) return 1;
    auto cont = [&](size_t k, unsigned low = 0x80, unsigned high = 0xBF) { return at(k) >= low && at(k) <= high; };
    if (b0 >= 0xC2 && b0 <= 0xDF) return cont(1) ? 2 : 0;
    if (b0 == 0xE0) return cont(1, 0xA0) && cont(2) ? 3 : 0;
    if ((b0 >= 0xE1 && b0 <= 0xEC) || b0 == 0xEE || b0 == 0xEF) return cont(1) && cont(2) ? 3 : 0;
    if (b0 == 0xED) return cont(1, 0x80, 0x9F) && cont(2) ? 3 : 0;
    if (b0 == 0xF0) return cont(1, 0x90) && cont(2) && cont(3) ? 4 : 0;
    if (b0 >= 0xF1 && b0 <= 0xF3) return cont(1) && cont(2) && cont(3) ? 4 : 0;
    if (b0 == 0xF4) return cont(1, 0x80, 0x8F) && cont(2) && cont(3) ? 4 : 0;
    return 0;
}

// Linux names need not be UTF-8, and PCRE2 lets no pattern item match across an invalid byte.
// fnmatch takes such a name byte by byte, so each invalid byte becomes one character here
// (U+FFFD): "?" and "*" match it as they would match the byte. Returns false when the text was
// well-formed (nothing copied).
bool ReplaceInvalidBytes(std::string_view text, std::string& out) {
    size_t i = 0;
    while (i < text.size()) {
        size_t n = WellFormedLength(text, i);
        if (n == 0) break;
        i += n;
    }
    if (i == text.size()) return false;
    out.assign(text.substr(0, i));
    while (i < text.size()) {
        size_t n = WellFormedLength(text, i);
        if (n == 0) {
            out += "\xEF\xBF\xBD";
            ++i;
        } else {
            out.append(text.substr(i, n));
            i += n;
        }
    }
    return true;
}

}  // namespace

std::string CWildcard::Translate(const std::string& pattern, bool leadingDir, bool pathName) {
    // Between two stars every item matches exactly one character, so the earliest place where
    // such a run matches is never worse than a later one: a later place leaves the star before it
    // more to cover and the star after it less. Each run but the last is therefore matched at its
    // earliest place and never reconsidered (an atomic group around a lazy star), and only the
    // last star backtracks. That keeps every match within the product of the lengths, where
    // plain backtracking over "*a*a*a*a*b" grows exponentially and runs into the work limits
    // (which would answer "no match" for a name that matches).
    const std::string star = pathName ? "[^/]*" : ".*";
    std::string body;
    std::string run;  // the items since the last star
    bool starred = false;
    bool unusable = false;
    auto endRun = [&] {
        if (starred) body += "(?>" + star + "?" + run + ")";
        else body += run;
        run.clear();
    };
    size_t i = 0;
    while (i < pattern.size()) {
        char c = pattern[i];
        if (c == '*') {
            // Runs of stars are one star: same language.
            while (i < pattern.size() && pattern[i] == '*') ++i;
            endRun();
            starred = true;
        } else if (c == '?') {
            run += pathName ? "[^/]" : ".";
            ++i;
        } else if (c == '\\') {
            // A trailing backslash never matches in fnmatch.
            if (i + 1 >= pattern.size()) return std::string();
            i += 1 + AppendLiteral(pattern, i + 1, run);
        } else if (c == '[') {
            // With FNM_PATHNAME a bracket expression never matches "/", whatever it lists.
            size_t mark = run.size();
            if (pathName) run += "(?!/)";
            size_t next = TranslateBracket(pattern, i, run, unusable);
            if (next == 0) {
                run.resize(mark);
                run += "\\[";
                ++i;
            } else {
                i = next;
            }
        } else {
            i += AppendLiteral(pattern, i, run);
        }
    }
    if (unusable) return std::string();
    body += starred ? star + run : run;
    // (?s): "*" and "?" match a newline as fnmatch does.
    return "(?s)\\A(?:" + body + (leadingDir ? ")(?:/.*)?\\z" : ")\\z");
}

CWildcard::CWildcard(const std::string& pattern, bool leadingDir, bool pathName) : m_Pattern(pattern) {
    std::string expression = Translate(pattern, leadingDir, pathName);
    if (!expression.empty()) m_Regex = std::make_unique<CRegex>(expression, true);
}

bool CWildcard::Matches(std::string_view text) const {
    if (!m_Regex) return false;
    std::string sanitized;
    if (ReplaceInvalidBytes(text, sanitized)) return m_Regex->PartialMatch(sanitized) == CRegex::kMatch;
    return m_Regex->PartialMatch(text) == CRegex::kMatch;
}

}  // namespace velko::config
