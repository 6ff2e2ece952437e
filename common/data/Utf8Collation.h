#pragma once
// The name comparison "utf8ci": the order of the name columns of the sync database and of every
// place that compares file names the way the database does (path cache, change processing).
//
// Two well-formed UTF-8 texts compare by their keys, NFD(case-fold(NFD(text))) taken as code
// points: names differing only in letter case or in composed/decomposed forms are equal, and
// "ß" equals "ss". Linux file names need not be UTF-8, so ill-formed texts take part too, in an
// order that stays a total order: every well-formed text sorts before every ill-formed one, and
// two ill-formed texts compare byte by byte (the shorter first when one is a prefix of the other).
// The empty text sorts first.
//
// Pure functions over the caller's bytes; any thread. Per-thread scratch buffers, no locks.
// Every connection that reads a database with such columns (the agent's, a compacted copy's)
// registers it (RegisterUtf8Collation).
#include <cstddef>
#include <string>

struct sqlite3;

namespace velko {

// SQLite's collation signature; userData is ignored (null for direct callers). Returns -1, 0
// or 1. Texts made only of ASCII are compared without ICU, with the same result.
int Utf8CaseInsensitiveCollate(void* userData, int length1, const void* text1, int length2, const void* text2);

inline int Utf8CaseInsensitiveCompare(const std::string& a, const std::string& b) {
    return Utf8CaseInsensitiveCollate(nullptr, static_cast<int>(a.size()), a.data(), static_cast<int>(b.size()),
                                      b.data());
}

// Well-formed UTF-8: shortest forms only, no surrogates, nothing above U+10FFFF.
bool IsWellFormedUtf8(const char* text, size_t length);

// The comparison key of a well-formed text as code points; false (key untouched) otherwise.
bool Utf8CaseFoldKey(const char* text, size_t length, std::u32string& key);

// The comparison without the ASCII shortcut; the reference the shortcut must agree with.
int Utf8CaseInsensitiveCollateFull(const char* text1, size_t length1, const char* text2, size_t length2);

// Registers the comparison as "utf8ci" on a connection; false when SQLite refuses.
bool RegisterUtf8Collation(sqlite3* db);

// Names the folding rules and the Unicode data in use. An index ordered under one value may be
// misordered under another, so the database stores it and reindexes when it changes.
std::string Utf8CollationVersion();

}  // namespace velko
