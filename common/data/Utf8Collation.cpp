#include "common/data/Utf8Collation.h"

#include <sqlite3.h>

#include <unicode/uchar.h>
#include <unicode/unorm2.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>

#include <cstring>
#include <stdexcept>
#include <vector>

namespace velko {

namespace {

inline int Sign(long long v) { return v < 0 ? -1 : (v > 0 ? 1 : 0); }

inline unsigned char FoldAscii(unsigned char c) { return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c + 32) : c; }

int CompareBytes(const unsigned char* a, size_t la, const unsigned char* b, size_t lb) {
    const size_t n = la < lb ? la : lb;
    if (n) {
        const int r = std::memcmp(a, b, n);
        if (r) return Sign(r);
    }
    return la < lb ? -1 : (la > lb ? 1 : 0);
}

const UNormalizer2* Nfd() {
    static const UNormalizer2* const nfd = [] {
        UErrorCode err = U_ZERO_ERROR;
        const UNormalizer2* n = unorm2_getNFDInstance(&err);
        if (U_FAILURE(err) || !n) throw std::runtime_error("ICU NFD normalizer unavailable");
        return n;
    }();
    return nfd;
}

// Scratch space of one thread, grown on demand and kept.
struct SScratch {
    std::vector<UChar> a, b;
};

// Runs an ICU "preflighting" call: into out, growing it once when ICU asks for more room.
template <class Fn>
int32_t IntoBuffer(std::vector<UChar>& out, Fn&& fn) {
    if (out.size() < 64) out.resize(64);
    UErrorCode err = U_ZERO_ERROR;
    int32_t n = fn(out.data(), static_cast<int32_t>(out.size()), &err);
    if (err == U_BUFFER_OVERFLOW_ERROR) {
        out.resize(static_cast<size_t>(n) + 16);
        err = U_ZERO_ERROR;
        n = fn(out.data(), static_cast<int32_t>(out.size()), &err);
    }
    if (U_FAILURE(err)) throw std::runtime_error(std::string("ICU: ") + u_errorName(err));
    return n;
}

// NFD(fold(NFD(text))) of well-formed UTF-8 into key (UTF-16); tmp is scratch. Text that is
// already in NFD (most names) is not copied through the normalizer.
int32_t KeyUtf16(const char* text, size_t length, std::vector<UChar>& key, std::vector<UChar>& tmp) {
    if (length > static_cast<size_t>(INT32_MAX / 4)) throw std::length_error("name too long to compare");
    const int32_t len = static_cast<int32_t>(length);
    int32_t n = IntoBuffer(key, [&](UChar* d, int32_t cap, UErrorCode* e) {
        int32_t written = 0;
        u_strFromUTF8(d, cap, &written, text, len, e);
        return written;
    });
    auto normalize = [&] {
        UErrorCode err = U_ZERO_ERROR;
        if (unorm2_isNormalized(Nfd(), key.data(), n, &err) && U_SUCCESS(err)) return;
        n = IntoBuffer(tmp, [&](UChar* d, int32_t cap, UErrorCode* e) {
            return unorm2_normalize(Nfd(), key.data(), n, d, cap, e);
        });
        key.swap(tmp);
    };
    normalize();
    n = IntoBuffer(tmp, [&](UChar* d, int32_t cap, UErrorCode* e) {
        return u_strFoldCase(d, cap, key.data(), n, U_FOLD_CASE_DEFAULT, e);
    });
    key.swap(tmp);
    normalize();
    return n;
}

// Both texts well-formed.
int CompareKeys(const char* t1, size_t l1, const char* t2, size_t l2) {
    thread_local SScratch s1, s2;
    const int32_t n1 = KeyUtf16(t1, l1, s1.a, s1.b);
    const int32_t n2 = KeyUtf16(t2, l2, s2.a, s2.b);
    // Code-point order, not UTF-16 unit order: supplementary characters after U+E000..U+FFFF.
    return Sign(u_strCompare(s1.a.data(), n1, s2.a.data(), n2, true));
}

// The first position after start holding an ASCII byte, or length.
size_t NextAscii(const unsigned char* text, size_t start, size_t length) {
    for (size_t i = start + 1; i < length; ++i) {
        if (!(text[i] & 0x80)) return i;
    }
    return length;
}

// Both texts well-formed, each starting at an ASCII character or at its beginning. The key of
// each text is the key of its first segment (up to its next ASCII character) followed by the key
// of the rest, so when the segment keys differ before either ends, they decide alone and the
// rest of the names never goes through ICU.
int CompareFromCut(const unsigned char* a, size_t l1, const unsigned char* b, size_t l2) {
    const size_t e1 = NextAscii(a, 0, l1);
    const size_t e2 = NextAscii(b, 0, l2);
    if (e1 < l1 || e2 < l2) {
        thread_local SScratch s1, s2;
        const int32_t n1 = KeyUtf16(reinterpret_cast<const char*>(a), e1, s1.a, s1.b);
        const int32_t n2 = KeyUtf16(reinterpret_cast<const char*>(b), e2, s2.a, s2.b);
        int32_t i1 = 0, i2 = 0;
        while (i1 < n1 && i2 < n2) {
            UChar32 c1, c2;
            U16_NEXT(s1.a.data(), i1, n1, c1);
            U16_NEXT(s2.a.data(), i2, n2, c2);
            if (c1 != c2) return c1 < c2 ? -1 : 1;
        }
        // One segment key is a prefix of the other: what follows decides.
    }
    return CompareKeys(reinterpret_cast<const char*>(a), l1, reinterpret_cast<const char*>(b), l2);
}

}  // namespace

bool IsWellFormedUtf8(const char* text, size_t length) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
    const unsigned char* end = p + length;
    while (p < end) {
        const unsigned char c = *p;
        if (c < 0x80) {
            ++p;
            continue;
        }
        size_t need;
        unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
        if (c >= 0xC2 && c <= 0xDF) {
            need = 1;
        } else if (c >= 0xE0 && c <= 0xEF) {
            need = 2;
            if (c == 0xE0) lo = 0xA0;       // no overlong forms
            else if (c == 0xED) hi = 0x9F;  // no surrogates
        } else if (c >= 0xF0 && c <= 0xF4) {
            need = 3;
            if (c == 0xF0) lo = 0x90;
            else if (c == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
        } else {
            return false;
        }
        if (static_cast<size_t>(end - p) <= need) return false;
        if (p[1] < lo || p[1] > hi) return false;
        for (size_t k = 2; k <= need; ++k) {
            if ((p[k] & 0xC0) != 0x80) return false;
        }
        p += need + 1;
    }
    return true;
}

bool Utf8CaseFoldKey(const char* text, size_t length, std::u32string& key) {
    if (!IsWellFormedUtf8(text, length)) return false;
    std::vector<UChar> k, tmp;
    const int32_t n = KeyUtf16(text, length, k, tmp);
    key.clear();
    for (int32_t i = 0; i < n;) {
        UChar32 c;
        U16_NEXT(k.data(), i, n, c);
        key.push_back(static_cast<char32_t>(c));
    }
    return true;
}

int Utf8CaseInsensitiveCollateFull(const char* t1, size_t l1, const char* t2, size_t l2) {
    if (l1 == 0 && l2 == 0) return 0;
    if (l1 == 0) return -1;
    if (l2 == 0) return 1;
    const bool v1 = IsWellFormedUtf8(t1, l1);
    const bool v2 = IsWellFormedUtf8(t2, l2);
    if (v1 && v2) return CompareKeys(t1, l1, t2, l2);
    if (v1 != v2) return v1 ? -1 : 1;
    return CompareBytes(reinterpret_cast<const unsigned char*>(t1), l1, reinterpret_cast<const unsigned char*>(t2), l2);
}

int Utf8CaseInsensitiveCollate(void*, int length1, const void* text1, int length2, const void* text2) {
    if ((length1 <= 0 && length2 <= 0) || !text1 || !text2) return 0;
    if (length1 <= 0) return -1;
    if (length2 <= 0) return 1;
    const unsigned char* a = static_cast<const unsigned char*>(text1);
    const unsigned char* b = static_cast<const unsigned char*>(text2);
    const size_t l1 = static_cast<size_t>(length1);
    const size_t l2 = static_cast<size_t>(length2);

    // Keys split before an ASCII character: the key of P + R is key(P) + key(R) when R starts with
    // ASCII (an ASCII character is a starter that neither decomposes nor lets marks move past it,
    // and case folding works character by character). So a prefix on which both texts agree up
    // to ASCII case contributes the same key to both, and can be skipped up to the last position
    // where both have an ASCII character ("cut"). Only what follows the cut needs ICU, and often
    // nothing does: the first difference is between two ASCII characters.
    const size_t n = l1 < l2 ? l1 : l2;
    size_t i = 0;
    size_t cut = 0;
    int asciiOrder = 0;
    for (; i < n; ++i) {
        const unsigned char c1 = a[i], c2 = b[i];
        if (!((c1 | c2) & 0x80)) {
            cut = i;
            if (c1 != c2) {
                const unsigned char f1 = FoldAscii(c1), f2 = FoldAscii(c2);
                if (f1 != f2) {
                    asciiOrder = f1 < f2 ? -1 : 1;
                    break;
                }
            }
        } else if (c1 != c2) {
            break;
        }
    }
    // The skipped prefix is the same bytes in both but for ASCII case: equally well-formed.
    const bool vp = IsWellFormedUtf8(reinterpret_cast<const char*>(a), cut);
    const bool v1 = vp && IsWellFormedUtf8(reinterpret_cast<const char*>(a + cut), l1 - cut);
    const bool v2 = vp && IsWellFormedUtf8(reinterpret_cast<const char*>(b + cut), l2 - cut);
    if (!v1 || !v2) {
        if (v1 != v2) return v1 ? -1 : 1;
        return CompareBytes(a, l1, b, l2);
    }
    if (asciiOrder) return asciiOrder;
    if (i == n) {
        // Agreed up to the end of the shorter text: equal when both end; otherwise the shorter
        // comes first when the longer one goes on with ASCII (a safe cut at n).
        if (l1 == l2) return 0;
        const unsigned char next = l1 > l2 ? a[n] : b[n];
        if (!(next & 0x80)) return l1 < l2 ? -1 : 1;
    }
    return CompareFromCut(a + cut, l1 - cut, b + cut, l2 - cut);
}

std::string Utf8CollationVersion() {
    UVersionInfo version;
    u_getUnicodeVersion(version);
    char text[U_MAX_VERSION_STRING_LENGTH];
    u_versionToString(version, text);
    // Raise the leading number when the rules above change.
    return std::string("utf8ci 1, Unicode ") + text;
}

bool RegisterUtf8Collation(sqlite3* db) {
    return sqlite3_create_collation(db, "utf8ci", SQLITE_UTF8, nullptr, &Utf8CaseInsensitiveCollate) == SQLITE_OK;
}

}  // namespace velko
