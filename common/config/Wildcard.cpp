#include "common/config/Wildcard.h"

#include <algorithm>
#include <cstdio>
#include <vector>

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

unsigned char Fold(unsigned char c) { return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c - 'A' + 'a') : c; }

void AppendHex(unsigned char c, std::string& out) {
    char buffer[8];
    snprintf(buffer, sizeof buffer, "\\x%02x", c);
    out += buffer;
}

// An ASCII range as fnmatch takes it with FNM_CASEFOLD: the character, folded, lies between the
// folded ends ("[A-_]" holds nothing, "[Z-a]" neither). The set written is closed under case, so
// the caseless expression gives the same answer. Returns whether it holds "[".
bool AppendFoldedRange(unsigned char low, unsigned char high, std::string& out) {
    const unsigned char from = Fold(low), to = Fold(high);
    bool holdsOpen = false;
    for (unsigned c = 1; c < 0x80; ++c) {
        const unsigned char folded = Fold(static_cast<unsigned char>(c));
        if (folded < from || folded > to) continue;
        unsigned last = c;
        while (last + 1 < 0x80 && Fold(static_cast<unsigned char>(last + 1)) >= from &&
               Fold(static_cast<unsigned char>(last + 1)) <= to)
            ++last;
        AppendHex(static_cast<unsigned char>(c), out);
        if (last > c) {
            out += '-';
            AppendHex(static_cast<unsigned char>(last), out);
        }
        holdsOpen = holdsOpen || ('[' >= c && '[' <= last);
        c = last;
    }
    return holdsOpen;
}

// One item of a bracket expression as glibc's fnmatch meets it, scanning in order: it matches
// the text's character (atom, a one-character expression), or it ends the match there whatever
// the text (fails: an unknown class, a range whose end is missing, a malformed collating symbol).
// After a member matched, fnmatch skips the rest up to "]", and an item that is malformed even
// for that (poisons: an unclosed "[=", "[." or trailing "\") ends the match too.
struct SBracketItem {
    std::string atom;  // empty: matches nothing
    bool holdsOpen = false;  // matches "["
    bool fails = false;
    bool poisons = false;
};

std::string Hex(unsigned char c) {
    std::string out;
    AppendHex(c, out);
    return out;
}

// The items of the bracket expression whose first member starts at pattern[i]; end is set to the
// index of its closing "]", or to the pattern's size when it is not closed.
std::vector<SBracketItem> BracketItems(const std::string& pattern, size_t i, size_t& end) {
    const size_t n = pattern.size();
    std::vector<SBracketItem> items;
    bool first = true;
    while (i < n) {
        const char c = pattern[i];
        if (c == ']' && !first) {
            end = i;
            return items;
        }
        first = false;
        SBracketItem item;
        if (c == '[' && i + 1 < n && pattern[i + 1] == ':') {
            // A class name is lower-case letters up to "z" (which fnmatch leaves out) before
            // ":]"; anything else makes the "[" a plain member. Classes compare the text's own
            // case.
            size_t k = i + 2;
            while (k < n && pattern[k] >= 'a' && pattern[k] < 'z') ++k;
            if (k + 1 < n && pattern[k] == ':' && pattern[k + 1] == ']') {
                const std::string name = pattern.substr(i + 2, k - i - 2);
                bool known = false;
                for (const char* known_name : kClasses) known = known || name == known_name;
                item.fails = !known;
                if (known) item.atom = "(?-i:[[:" + name + ":]])";
                item.holdsOpen = known && (name == "punct" || name == "graph" || name == "print");
                items.push_back(item);
                i = k + 2;
                continue;
            }
        }
        if (c == '[' && i + 1 < n && pattern[i + 1] == '=') {
            // "[=c=]": c in the text's own case. Otherwise "[" is a member, and the form
            // poisons the skip after an earlier member matched.
            if (i + 4 < n && pattern[i + 3] == '=' && pattern[i + 4] == ']') {
                const unsigned char x = static_cast<unsigned char>(pattern[i + 2]);
                item.fails = x >= 0x80;  // one byte of a longer character: never a whole one
                if (x < 0x80) item.atom = "(?-i:" + Hex(x) + ")";
                item.holdsOpen = x == '[';
                items.push_back(item);
                i += 5;
                continue;
            }
            item.atom = "\\[";
            item.holdsOpen = true;
            item.poisons = true;
            items.push_back(item);
            ++i;
            continue;
        }
        if (c == '[' && i + 1 < n && pattern[i + 1] == '.') {
            // "[.c.]": c in the text's own case; longer symbols match nothing, an unclosed one
            // poisons the skip too. Kept simple as a range's start: matches nothing.
            const size_t close = pattern.find(".]", i + 2);
            item.fails = true;
            item.poisons = close == std::string::npos;
            if (close == i + 3 && static_cast<unsigned char>(pattern[i + 2]) < 0x80 &&
                !(close + 2 < n && pattern[close + 2] == '-')) {
                item.fails = false;
                item.atom = "(?-i:" + Hex(static_cast<unsigned char>(pattern[i + 2])) + ")";
                item.holdsOpen = pattern[i + 2] == '[';
            }
            items.push_back(item);
            if (close == std::string::npos) break;
            i = close + 2;
            continue;
        }
        size_t at = i;
        if (c == '\\') {
            if (i + 1 >= n) {
                item.fails = item.poisons = true;
                items.push_back(item);
                break;
            }
            at = i + 1;
        }
        // A literal member, possibly the start of a range.
        const unsigned char low = static_cast<unsigned char>(pattern[at]);
        std::string member;
        const size_t next = at + AppendLiteral(pattern, at, member);
        const bool dash = next < n && pattern[next] == '-';
        if (dash && next + 1 < n && pattern[next + 1] != ']') {
            size_t high_at = next + 1;
            if (pattern[high_at] == '\\') ++high_at;
            if (high_at >= n) {
                item.fails = item.poisons = true;
                items.push_back(item);
                break;
            }
            const unsigned char high = static_cast<unsigned char>(pattern[high_at]);
            if (low < 0x80 && high < 0x80) {
                std::string set;
                item.holdsOpen = AppendFoldedRange(low, high, set);
                if (!set.empty()) item.atom = "[" + set + "]";
                i = high_at + 1;
            } else {
                std::string high_text;
                i = high_at + AppendLiteral(pattern, high_at, high_text);
                item.atom = "[" + member + "-" + high_text + "]";
            }
            items.push_back(item);
            continue;
        }
        item.atom = "[" + member + "]";
        item.holdsOpen = low == '[';
        items.push_back(item);
        i = next;
        if (dash && next + 1 == n) {
            // "-" last: a range whose end is missing.
            SBracketItem missing;
            missing.fails = true;
            items.push_back(missing);
            break;
        }
    }
    end = n;
    return items;
}

std::string Union(const std::vector<SBracketItem>& items, size_t from, size_t to) {
    std::string out;
    for (size_t k = from; k < to; ++k) {
        if (items[k].atom.empty()) continue;
        out += (out.empty() ? "" : "|") + items[k].atom;
    }
    return out;
}

// Translates the bracket expression that starts at pattern[open] ("["), the way glibc's fnmatch
// reads it in the C locale. Returns the index just past its "]", or 0 when the expression is not
// closed (fnmatch then takes "[" literally). Sets unusable when fnmatch matches nothing there,
// whatever the text: a class it does not know, a range whose end is missing, and the like.
size_t TranslateBracket(const std::string& pattern, size_t open, std::string& out, bool& unusable) {
    size_t i = open + 1;
    bool negate = false;
    if (i < pattern.size() && (pattern[i] == '!' || pattern[i] == '^')) {
        negate = true;
        ++i;
    }
    size_t end = 0;
    const std::vector<SBracketItem> items = BracketItems(pattern, i, end);
    size_t fail = items.size();  // the first item that fails
    for (size_t k = 0; k < items.size() && fail == items.size(); ++k)
        if (items[k].fails) fail = k;
    size_t lastPoison = 0;  // the items before it cannot take the character
    for (size_t k = 0; k < items.size(); ++k)
        if (items[k].poisons) lastPoison = k;
    if (end == pattern.size()) {
        // Not closed: the text's "[" is a literal "[" when the scan gets through to the end, or
        // when the first item that takes "[" comes before any failure and no poison follows it.
        size_t takesOpen = items.size();
        for (size_t k = 0; k < items.size() && takesOpen == items.size(); ++k)
            if (items[k].holdsOpen) takesOpen = k;
        const bool literal =
            takesOpen == items.size() ? fail == items.size() : takesOpen < fail && takesOpen >= lastPoison;
        if (!literal) unusable = true;
        return 0;
    }
    if (negate) {
        if (fail < items.size()) unusable = true;
        const std::string all = Union(items, 0, items.size());
        out += all.empty() ? "[\\s\\S]" : "(?!" + all + ")[\\s\\S]";
        return end + 1;
    }
    // The first item that takes the character must not come before the last poison, and must
    // come before the first failure.
    const std::string allowed = lastPoison < fail ? Union(items, lastPoison, fail) : std::string();
    if (allowed.empty()) {
        unusable = true;
        return end + 1;
    }
    const std::string excluded = Union(items, 0, std::min(lastPoison, fail));
    if (!excluded.empty()) out += "(?!" + excluded + ")";
    out += "(?:" + allowed + ")";
    return end + 1;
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
