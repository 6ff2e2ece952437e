// Wildcard patterns as the service sends them (backup exceptions, backup-delay rules) and as the
// settings files hold them, each matched against names from the same input. Byte 0 chooses the
// matcher's options (bit 0 a leading folder may match, bit 1 "*" and "?" stop at "/"); the rest
// is the pattern, then the names, separated by NUL bytes.
//
// Every match must end within the matcher's work limits: a pattern that runs into them gets an
// answer that may be wrong. Patterns made only of ASCII literals, "?", "*" and "\" escapes are
// also matched by a plain table matcher here, which the answer must equal; short ASCII patterns
// with few stars, bracket expressions included, are matched by the C library's fnmatch too; the
// file-name filter's shortcuts must give the answer of the full pattern; and a backup-delay rule
// must match a folder as its pattern does.
#include <fnmatch.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Agent/FileSystem/DoghouseDb.h"
#include "common/config/FilterConfiguration.h"
#include "common/config/Wildcard.h"
#include "common/os/Regex.h"
#include "common/text/Strings.h"
#include "fuzz/FuzzSupport.h"

using namespace velko;
using velko::config::CWildcard;

namespace {

constexpr size_t kMaxNames = 8;

bool IsAscii(const std::string& text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// fnmatch(3) with FNM_CASEFOLD for patterns without bracket expressions, by a table of which
// pattern prefix matches which text prefix: time and memory grow with the product of the
// lengths, never more. Escaped characters are literals; a trailing "\" never matches.
bool ReferenceMatch(const std::string& pattern, const std::string& text, bool leadingDir, bool pathName) {
    struct SToken {
        enum EKind { kLiteral, kAny, kStar } kind;
        char c;
    };
    std::vector<SToken> tokens;
    for (size_t i = 0; i < pattern.size(); ++i) {
        const char c = pattern[i];
        if (c == '*') {
            if (tokens.empty() || tokens.back().kind != SToken::kStar) tokens.push_back({SToken::kStar, 0});
        } else if (c == '?') {
            tokens.push_back({SToken::kAny, 0});
        } else if (c == '\\') {
            if (++i == pattern.size()) return false;
            tokens.push_back({SToken::kLiteral, pattern[i]});
        } else {
            tokens.push_back({SToken::kLiteral, c});
        }
    }
    auto fold = [](char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); };
    // row[j]: the tokens so far match text[0, j).
    std::vector<char> row(text.size() + 1, 0);
    row[0] = 1;
    for (const SToken& token : tokens) {
        std::vector<char> next(text.size() + 1, 0);
        for (size_t j = 0; j <= text.size(); ++j) {
            if (token.kind == SToken::kStar) {
                next[j] = row[j] || (j > 0 && next[j - 1] && !(pathName && text[j - 1] == '/'));
            } else if (j > 0 && row[j - 1]) {
                const char t = text[j - 1];
                next[j] = token.kind == SToken::kAny ? !(pathName && t == '/') : fold(t) == fold(token.c);
            }
        }
        row.swap(next);
    }
    if (row[text.size()]) return true;
    if (!leadingDir) return false;
    for (size_t j = 0; j < text.size(); ++j)
        if (row[j] && text[j] == '/') return true;
    return false;
}

// Patterns that fnmatch itself may answer: ASCII, few stars (its backtracking grows with their
// number), short. An escaped "/" after a star with FNM_PATHNAME is left out: fnmatch never lets
// such a star reach it, a known difference.
bool FnmatchMayAnswer(const std::string& pattern, bool pathName) {
    if (!IsAscii(pattern) || pattern.size() > 32) return false;
    if (std::count(pattern.begin(), pattern.end(), '*') > 3) return false;
    return !(pathName && pattern.find("\\/") != std::string::npos);
}

bool HasOnlyReferenceSyntax(const std::string& pattern) {
    return IsAscii(pattern) && pattern.find('[') == std::string::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::LogEverything();
    if (size == 0) return 0;
    const bool leadingDir = (data[0] & 1) != 0;
    const bool pathName = (data[0] & 2) != 0;
    std::vector<std::string> parts;
    std::string current;
    for (size_t i = 1; i < size; ++i) {
        if (data[i] == 0) {
            parts.push_back(current);
            current.clear();
            if (parts.size() > kMaxNames) break;
        } else {
            current += static_cast<char>(data[i]);
        }
    }
    parts.push_back(current);
    const std::string pattern = parts[0];
    std::vector<std::string> names(parts.begin() + 1, parts.end());
    for (const char* fixed : {"", "a", "A/b", "/home/ann/Documents/", ".hidden", "x.TXT"}) names.push_back(fixed);

    const CWildcard wildcard(pattern, leadingDir, pathName);
    const std::string expression = CWildcard::Translate(pattern, leadingDir, pathName);
    std::unique_ptr<CRegex> regex;
    if (!expression.empty()) regex = std::make_unique<CRegex>(expression, true);
    VELKO_FUZZ_CHECK(wildcard.Usable() == (regex && regex->Ok()));
    const bool reference = HasOnlyReferenceSyntax(pattern);

    for (const std::string& name : names) {
        const bool matched = wildcard.Matches(name);
        if (regex && regex->Ok() && IsValidUtf8(name)) {
            // The matcher takes well-formed names as they are: the same expression, the same limits.
            const CRegex::EMatch result = regex->PartialMatch(name);
            VELKO_FUZZ_CHECK(result != CRegex::kLimit);
            VELKO_FUZZ_CHECK(result != CRegex::kError);
            VELKO_FUZZ_CHECK(matched == (result == CRegex::kMatch));
        }
        if (reference && IsAscii(name)) VELKO_FUZZ_CHECK(matched == ReferenceMatch(pattern, name, leadingDir, pathName));
        // The C library's answer (the agent runs in the C locale), bracket expressions included.
        if (FnmatchMayAnswer(pattern, pathName) && IsAscii(name) && name.size() <= 64) {
            const int flags = FNM_CASEFOLD | (leadingDir ? FNM_LEADING_DIR : 0) | (pathName ? FNM_PATHNAME : 0);
            VELKO_FUZZ_CHECK(matched == (fnmatch(pattern.c_str(), name.c_str(), flags) == 0));
        }
    }

    // The file-name filter of a backup set: its shortcuts ("*", ".*", "*<text>", "<text>*") decide
    // as the whole pattern does, for ASCII names and patterns ("[" is plain text to the shortcuts,
    // and their case folding is ASCII's).
    const CFilenameFilter filter(pattern);
    const CWildcard plain(pattern);
    for (const std::string& name : names) {
        for (size_t offset = 0; offset <= name.size() + 1; ++offset) {
            const bool matched = filter.Matches(name, offset);
            if (offset > name.size()) {
                VELKO_FUZZ_CHECK(!matched || filter.ChosenTest() == &CFilenameFilter::CheckNull);
                continue;
            }
            if (pattern.empty() || !HasOnlyReferenceSyntax(pattern) || !IsAscii(name)) continue;
            VELKO_FUZZ_CHECK(matched == plain.Matches(std::string_view(name).substr(offset)));
        }
    }
    const CFilterConfiguration configuration({pattern}, {pattern + "*"}, true, 0);
    for (const std::string& name : names) (void)configuration.IsFileNameStored(name);

    // A backup-delay rule holds the pattern as its path and is matched against folders, each
    // with a "/" at its end.
    std::map<std::string, std::string> values{{"ID", "7"}, {"path", pattern}, {"maxAllowance", "3"}};
    DoghousePtr rule = DoghouseFromMap(values);
    VELKO_FUZZ_CHECK(rule->path == pattern && rule->id == 7);
    const CWildcard& matcher = rule->Matcher();
    const CWildcard folders(pattern, true, true);
    for (const std::string& name : names) {
        const std::string folder = name.size() >= 2 && name.back() != '/' ? name + "/" : name;
        VELKO_FUZZ_CHECK(matcher.Matches(folder) == folders.Matches(folder));
        if (HasOnlyReferenceSyntax(pattern) && IsAscii(folder))
            VELKO_FUZZ_CHECK(matcher.Matches(folder) == ReferenceMatch(pattern, folder, true, true));
    }
    return 0;
}
