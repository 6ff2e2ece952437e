/*
 * Measures how evenly a file's bytes are spread and decides from that whether the content looks
 * encrypted. Buffers arrive in file order through CalculateBufferData: the start of the first one
 * only names the file type, and what follows feeds a byte histogram, per-block entropies and a
 * Monte Carlo estimate of pi. FinalizeCalculation then turns these running totals, in place, into
 * rounded statistics, has isEncrypted judge them by rules that depend on the file size, and
 * appends the results as Param elements. It must run once, after the last buffer, because the
 * totals are overwritten.
 */
#include "Agent/store/entropy/EntropyCalculator.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <utility>

#include "common/base/Logger.h"

namespace velko::sync {

namespace filetype {

// Scanned in order: the first row that matches names the type, so a later row with the same
// bytes ("AI" after "PDF", "DLL" after "EXE") never does.
const SRow s_typelist[kTypeCount] = {
    {"ZIP-E", 13, {0x50, 0x4B, 0x03, 0x04, 0x14, 0x00, 0x01, 0x00, 0x63, 0x00, 0x00, 0x00, 0x00}},
    {"ZIP-MS", 7, {0x50, 0x4B, 0x03, 0x04, 0x14, 0x00, 0x06}},
    {"ZIP", 10, {0x50, 0x4B, 0x03, 0x04, 0x14, 0x00, 0x08, 0x00, 0x08, 0x00}},
    {"ZIP", 4, {0x50, 0x4B, 0x03, 0x04}},
    {"ZIP", 4, {0x50, 0x4B, 0x05, 0x06}},
    {"ZIP", 4, {0x50, 0x4B, 0x07, 0x08}},
    {"ZIP", 5, {0x50, 0x4B, 0x53, 0x70, 0x58}},
    {"ZIP", 6, {0x50, 0x4B, 0x4C, 0x49, 0x54, 0x45}},
    {"ZIP", 6, {0x57, 0x69, 0x6E, 0x5A, 0x69, 0x70}},
    {"UTF8", 3, {0xEF, 0xBB, 0xBF}},
    {"PNG", 8, {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A}},
    {"class", 4, {0xCA, 0xFE, 0xBA, 0xBE}},
    {"ICO", 4, {0x00, 0x00, 0x01, 0x00}},
    {"GIF", 6, {0x47, 0x49, 0x46, 0x38, 0x37, 0x61}},
    {"GIF", 6, {0x47, 0x49, 0x46, 0x38, 0x39, 0x61}},
    {"TIF", 4, {0x49, 0x49, 0x2A, 0x00}},
    {"TIF", 4, {0x4D, 0x4D, 0x00, 0x2A}},
    {"JPEG", 4, {0xFF, 0xD8, 0xFF, 0xFB}},
    {"JPEG", 4, {0xFF, 0xD8, 0xFF, 0xE0}},
    {"JPEG", 4, {0xFF, 0xD8, 0xFF, 0xE1}},
    {"JPEG", 4, {0xFF, 0xD8, 0xFF, 0xE2}},
    {"JPEG", 4, {0xFF, 0xD8, 0xFF, 0xE8}},
    {"JP2", 8, {0x00, 0x00, 0x00, 0x0C, 0x6A, 0x50, 0x20, 0x20}},
    {"LZIP", 4, {0x4C, 0x5A, 0x49, 0x50}},
    {"EXE", 2, {0x4D, 0x5A}},
    {"RAR", 7, {0x52, 0x61, 0x72, 0x21, 0x1A, 0x07, 0x00}},
    {"RAR", 8, {0x52, 0x61, 0x72, 0x21, 0x1A, 0x07, 0x01, 0x00}},
    {"PDF", 4, {0x25, 0x50, 0x44, 0x46}},
    {"MP3", 2, {0xFF, 0xFB}},
    {"MP3", 3, {0x49, 0x44, 0x33}},
    {"BMP", 2, {0x42, 0x4D}},
    {"FLAC", 4, {0x66, 0x4C, 0x61, 0x43}},
    {"MSOffice", 8, {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1}},
    {"DEX", 8, {0x64, 0x65, 0x78, 0x0A, 0x30, 0x33, 0x35, 0x00}},
    {"appleworks-6", 22, {0x06, 0x07, 0xE1, 0x00, 0x42, 0x4F, 0x42, 0x4F, 0x06, 0x07, 0xE1, 0x00, 0x00, 0x00, 0x00, 0x00,
                          0x00, 0x00, 0x00, 0x00, 0x00, 0x01}},
    {"XAR", 4, {0x78, 0x61, 0x72, 0x21}},
    {"7z", 6, {0x37, 0x7A, 0xBC, 0xAF, 0x27, 0x1C}},
    {"GZIP", 2, {0x1F, 0x8B}},
    {"RTF", 6, {0x7B, 0x5C, 0x72, 0x74, 0x66, 0x31}},
    {"PSD", 4, {0x38, 0x42, 0x50, 0x53}},
    {"WOFF", 4, {0x77, 0x4F, 0x46, 0x46}},
    {"WOFF", 4, {0x77, 0x4F, 0x46, 0x32}},
    {"XML", 6, {0x3C, 0x3F, 0x78, 0x6D, 0x6C, 0x20}},
    {"SWF", 3, {0x43, 0x57, 0x53}},
    {"SWF", 3, {0x46, 0x57, 0x53}},
    {"DWG", 4, {0x41, 0x43, 0x31, 0x30}},
    {"CAB", 4, {0x4D, 0x53, 0x43, 0x46}},
    {"DOC", 4, {0xDB, 0xA5, 0x2D, 0x00}},
    {"TAR", 5, {0x75, 0x73, 0x74, 0x61, 0x72}},
    {"MP4", 12, {0x00, 0x00, 0x00, 0x18, 0x66, 0x74, 0x79, 0x70, 0x6D, 0x70, 0x34, 0x32}},
    {"MOV", 4, {0x6D, 0x6F, 0x6F, 0x76}},
    {"WMF", 4, {0xD7, 0xCD, 0xC6, 0x9A}},
    {"AI", 4, {0x25, 0x50, 0x44, 0x46}},
    {"MIDI", 4, {0x4D, 0x54, 0x68, 0x64}},
    {"AVI", 4, {0x52, 0x49, 0x46, 0x46}},
    {"FLV", 3, {0x46, 0x4C, 0x56}},
    {"WMVA", 7, {0x30, 0x26, 0xB2, 0x75, 0x8E, 0x66, 0xCF}},
    {"MSI", 8, {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1}},
    {"OBJ", 2, {0x4C, 0x01}},
    {"DLL", 2, {0x4D, 0x5A}},
    {"HLP", 4, {0x3F, 0x5F, 0x03, 0x00}},
    {"WMWARE", 4, {0x4B, 0x44, 0x4D, 0x56}},
    {"OUTLOOK", 5, {0x21, 0x42, 0x44, 0x4E, 0x42}},
    {"VISIO", 8, {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1}},
    {"MDB", 12, {0x53, 0x74, 0x61, 0x6E, 0x64, 0x61, 0x72, 0x64, 0x20, 0x4A, 0x65, 0x74}},
    {"PS", 2, {0x25, 0x21}},
    {"MSG", 8, {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1}},
    {"JPEG", 4, {0xFF, 0xD8, 0xFF, 0xE3}},
};

// The length test comes before memcmp, so a short buffer is never read past its end; longer
// signatures are simply skipped. Bytes 50 4B 03 04 with a different continuation fall through the
// longer rows to the four-byte "ZIP" row.
std::string HeaderType(const uint8_t* data, size_t size) {
    for (const SRow& row : s_typelist) {
        if (size_t(row.length) <= size && memcmp(data, row.bytes, size_t(row.length)) == 0) return row.name;
    }
    return std::string();
}

}  // namespace filetype

namespace {

// Per-block entropy terms and Monte Carlo hits, computed once, on first use, with the very
// expressions the statistics are defined by, so table lookups give bit-identical results.
struct STables {
    // 257 slots because a block filled with one value has a count of 256; there p = 1 and the term
    // is 0. A value seen once gives (1/256) * -8 = -0.03125, so 256 distinct values add up to 8
    // bits.
    double pLogP[257];  // (c/256) * log2(c/256) for a value seen c times in a block
    // The pair (a, b) falls inside the unit circle exactly when b <= hitLimit[a]: for a given
    // x the distance only grows with y, so each row of hits is a run from b = 0.
    uint8_t hitLimit[256];
    // Slot 0 is set by hand, since 0 * log2(0) would give NaN.
    STables() {
        pLogP[0] = 0;
        for (int c = 1; c <= 256; ++c) {
            double p = double(c) / CEntropyCalculator::kBlockSize;
            pLogP[c] = p * std::log2(p);
        }
        // For a = 0 every b up to 255 is inside the circle, for a = 255 only b = 0 is. Keeping the
        // last hit is enough because the hits of a row have no gaps.
        for (int a = 0; a < 256; ++a) {
            int last = 0;  // b = 0 is inside for every a: x <= 1
            for (int b = 0; b < 256; ++b) {
                double x = a / 255.0, y = b / 255.0;
                if (std::sqrt(x * x + y * y) <= 1.0) last = b;
            }
            hitLimit[a] = uint8_t(last);
        }
    }
};
// A function-local static is built on the first call, with initialisation that is thread-safe by
// the language; afterwards the tables are only read.
const STables& Tables() {
    static const STables tables;
    return tables;
}

// to_chars ignores the locale, so the decimal separator is a point everywhere. It writes no
// terminating zero, hence the length taken from result.ptr. Fixed(7.5, 2) gives "7.50".
std::string Fixed(double value, int decimals) {
    char text[64];
    auto result = std::to_chars(text, text + sizeof text, value, std::chars_format::fixed, decimals);
    return std::string(text, result.ptr);
}

}  // namespace

// Returns null for a file below kMinFileSize, so the caller has to test the result. No pointer is
// kept here: the new object belongs to the caller.
CEntropyCalculatorInterface* CEntropyCalculator::CreateEntropyCalculator(int64_t fileSize, const std::string& path) {
    if (fileSize < kMinFileSize) return nullptr;
    return new CEntropyCalculator(fileSize, path);
}

CEntropyCalculator::CEntropyCalculator(int64_t fileSize, std::string path) : m_fileSize(fileSize), m_path(std::move(path)) {}

// Rounds halves away from zero. The constant is the largest double below 0.5: adding 0.5 itself
// would lift 0.49999999999999994 to 1. Round(7.996, 2) goes through about 800.1 to 800 and gives
// exactly 8.0, which is why isEncrypted can compare the entropy with ==.
double CEntropyCalculator::Round(double x, int decimals) {
    double scale = std::pow(10.0, decimals);
    double shifted = x * scale + (x < 0 ? -0.49999999999999994 : 0.49999999999999994);
    return std::trunc(shifted) / scale;
}

// False means that nothing of this buffer was measured: the limit was already reached, the buffer
// was empty or null, or too little followed the header. It need not mean that later buffers are
// useless.
bool CEntropyCalculator::CalculateBufferData(int32_t count, const uint8_t* bytes) {
    if (m_bytesAnalysed >= kMaxAnalysed) return false;
    if (count <= 0 || !bytes) return false;
    int64_t n = count;
    // The end of a file (trailers, checksums) is left out.
    if (n > 4096 && m_bytesAnalysed + m_headerBytes + n >= m_fileSize - kTrimmed) n -= kTrimmed;
    // The limit test at the top leaves room for at least one byte, so this cut cannot bring n to
    // zero.
    if (m_bytesAnalysed + n > kMaxAnalysed) n = kMaxAnalysed - m_bytesAnalysed;
    // Both counters are zero only until a header has been taken. computeHeader raises
    // m_headerBytes, which keeps the call below from coming back into this branch.
    if (m_bytesAnalysed == 0 && m_headerBytes == 0) {
        int64_t h = std::min<int64_t>(kHeaderSize, n);
        computeHeader(bytes, int32_t(h));
        // With less than one block behind the header those bytes are dropped, and measuring begins
        // with the next buffer.
        if (n - h < kBlockSize) return false;
        // The rest starts after the header (a first buffer shorter than it ended above).
        return CalculateBufferData(int32_t(n - h), bytes + kHeaderSize);
    }
    AggrMonteCarloPiApproximation(bytes, int32_t(n));
    // Each block's counts are summed in ascending byte value, skipping the values it lacks, as
    // the definition does: the same additions in the same order give the same bits. Only the
    // values present are visited (a bit set per value) and reset for the next block.
    const STables& tables = Tables();
    // 16 bits are needed because a single value can fill a block, and a count of 256 would wrap to
    // 0 in a byte.
    uint16_t counts[256] = {};
    int64_t block = 0;
    for (; block + kBlockSize <= n; block += kBlockSize) {
        // One bit for each byte value: 200 sets bit 8 of word 3, and the loop below recovers it as
        // 3 * 64 + 8.
        uint64_t present[4] = {};
        for (int i = 0; i < kBlockSize; ++i) {
            const uint8_t b = bytes[block + i];
            ++counts[b];
            present[b >> 6] |= uint64_t(1) << (b & 63);
        }
        double e = 0;
        for (int word = 0; word < 4; ++word) {
            // bits & (bits - 1) clears the lowest set bit, so values come out in ascending order.
            // The loop condition also keeps zero away from __builtin_ctzll, whose result is
            // undefined for it.
            for (uint64_t bits = present[word]; bits != 0; bits &= bits - 1) {
                const int v = word * 64 + __builtin_ctzll(bits);
                e -= tables.pLogP[counts[v]];
                m_counts[v] += counts[v];
                counts[v] = 0;
            }
        }
        // A block of one repeated value has entropy 0 and does not count as the lowest, though it
        // still lowers the average.
        if (e > 0 && e < m_lowentropy) m_lowentropy = e;
        m_averageentropy += e;
        ++m_blockCount;
    }
    // Bytes after the last whole block get no block entropy but still count in the histogram. They
    // are not carried into the next buffer.
    for (int64_t i = block; i < n; ++i) ++m_counts[bytes[i]];
    m_bytesAnalysed += n;
    return true;
}

// Header bytes stay out of every statistic, but m_headerBytes is still needed to tell how far into
// the file a buffer reaches.
void CEntropyCalculator::computeHeader(const uint8_t* data, int32_t count) {
    m_headerBytes += count;
    m_fileType = filetype::HeaderType(data, size_t(count));
}

// Takes two bytes at a time as a point in the unit square; the share of points inside the quarter
// circle approaches pi/4 for random data. The pair (0, 255) is a hit, (255, 1) is not.
void CEntropyCalculator::AggrMonteCarloPiApproximation(const uint8_t* data, int32_t count) {
    if (count < 2) return;
    const uint8_t* hitLimit = Tables().hitLimit;
    int64_t hits = 0;
    for (int32_t i = 0; i + 1 < count; i += 2) hits += data[i + 1] <= hitLimit[data[i]];
    m_monteCarloHits += hits;
}

void CEntropyCalculator::FinalizeCalculation(std::string& out) {
    const int64_t n = m_bytesAnalysed;
    // Rounding comes before the rules, so their limits apply to rounded values: an average block
    // entropy of about 7.15 already becomes 7.2 and meets M >= 7.2.
    m_lowentropy = Round(m_lowentropy, 2);
    m_averageentropy = m_blockCount ? Round(m_averageentropy / m_blockCount, 1) : 0.0;
    if (n == 0) {
        // Nothing was measured (a download that ended early): fixed values that no rule reads as
        // encrypted, instead of divisions by zero.
        m_entropy = 0;
        m_average = 0;
        m_piAprox = 0;
        m_highLowProp = 10000.0;
        m_isEncryptedFile = false;
    } else {
        double entropy = 0, sum = 0;
        // least starts from a real count; starting from 0 would make the minimum 0 for every file.
        int32_t most = 0, least = m_counts[0];
        for (int v = 0; v < 256; ++v) {
            int32_t c = m_counts[v];
            if (c > 0) {
                double p = double(c) / double(n);
                entropy -= p * std::log2(p);
            }
            if (v > 0) sum += double(v) * c;
            most = std::max(most, c);
            least = std::min(least, c);
        }
        m_entropy = Round(entropy, 2);
        m_average = Round(sum / double(n), 2);
        // A single byte measured makes no pair: the estimate is 0, an error of 100 %.
        int64_t pairs = n / 2;
        double estimate = pairs ? 4.0 * double(m_monteCarloHits) / double(pairs) : 0.0;
        // With 785 hits in 1000 pairs the estimate is 3.14, an error of 0.051 percent.
        m_piAprox = Round(std::fabs((estimate - M_PI) * 100.0 / M_PI), 3);
        // A most frequent count of 1200 against a least frequent of 800 gives 1.5. If some byte
        // value is absent the division is impossible, and 10000.0 fails the numeric upper limits
        // the rules set on this ratio.
        m_highLowProp = least > 0 ? Round((double(most) / double(n)) / (double(least) / double(n)), 1) : 10000.0;
        // Must follow the assignments above, as the rules read the rounded members.
        m_isEncryptedFile = isEncrypted();
    }
    const char* decision = m_isEncryptedFile ? "true" : "false";
    VLOG(4, "Entropy- filename: " << m_path << " m_average: " << Fixed(m_average, 2) << " m_entropy: "
                                  << Fixed(m_entropy, 2) << " m_lowentropy: " << Fixed(m_lowentropy, 2)
                                  << " m_averageentropy: " << Fixed(m_averageentropy, 2) << " m_highLowProp: "
                                  << Fixed(m_highLowProp, 2) << " m_piAprox: " << Fixed(m_piAprox, 3)
                                  << " m_fileType: " << m_fileType << " m_isEncryptedFile: " << decision);
    // Appends to what out already holds and escapes nothing, so a new value containing quotes or
    // markup characters would have to be escaped first.
    auto param = [&out](const char* name, const std::string& value) {
        out += "<Param name = \"";
        out += name;
        out += "\" val = \"";
        out += value;
        out += "\" />";
    };
    param("Average", Fixed(m_average, 2));
    param("Entropy", Fixed(m_entropy, 2));
    param("EntropyLow", Fixed(m_lowentropy, 2));
    param("EntropyAvg", Fixed(m_averageentropy, 2));
    param("HLProp", Fixed(m_highLowProp, 2));
    param("piAprox", Fixed(m_piAprox, 3));
    param("type", m_fileType);
    param("Encrypted", decision);
}

// Two tests hold for any size; after them the size given at construction, not the number of bytes
// measured, selects the rules: 8319 is still small, 8320 to 32895 medium, 32896 and up large.
bool CEntropyCalculator::isEncrypted() const {
    const double A = m_average, E = m_entropy, L = m_lowentropy, M = m_averageentropy, H = m_highLowProp,
                 P = m_piAprox;
    if (M >= 7.2 && E == 8.0 && A >= kAverageWideLow && A <= kAverageWideHigh && L >= kLowEntropyMin) return true;
    if (P < kPiErrorMax && A >= kAverageLow && A <= kAverageHigh && H < 2.0) return true;
    if (m_fileSize <= 8319) return isEncryptedSmall();
    if (m_fileSize <= 32895) return isEncryptedMedium();
    return isEncryptedLarge();
}

// The tests run in order and the first that applies decides, so moving one changes results.
bool CEntropyCalculator::isEncryptedSmall() const {
    const double A = m_average, E = m_entropy, L = m_lowentropy, M = m_averageentropy, H = m_highLowProp,
                 P = m_piAprox;
    if (M >= 7.1 && L >= 6.95 && A >= 125 && A <= 130) return true;
    if (L < kLowEntropyMin) return false;
    if (M >= 7.2 && L > 7.0) return true;
    // M has one decimal and the line above took 7.2 and up, so this decides for M = 7.1. An
    // average of 125 to 130 was accepted at the top, which leaves those between 122 and 125 or 130
    // and 132.
    if (L > 7.0 && M >= 7.1 && E > 7.75 && A > 122 && A < 132) return true;
    if (H < kHighLowMax && P < kPiErrorMax) return true;
    if (A < kAverageWideLow || A > kAverageWideHigh) return false;
    if (H <= 2.5) return true;
    if (P < 0.8) return true;
    if (A >= kAverageLow && A <= kAverageHigh && (H < 3 || P < 1)) return true;
    if (L > 6.95 && A >= 126 && A <= 129 && H < 3) return true;
    return false;
}

bool CEntropyCalculator::isEncryptedMedium() const {
    const double A = m_average, E = m_entropy, L = m_lowentropy, M = m_averageentropy, H = m_highLowProp,
                 P = m_piAprox;
    // Stands before the H > 3 refusal on purpose of order: a ratio of 3.5 can pass only here or in
    // the next test.
    if (M >= 7.1 && L >= 6.95 && A >= 126 && A <= 129 && H < 4) return true;
    if (M >= 7.2 && L > 7.0 && (E >= 7.99 || m_fileSize < 16384)) return true;
    if (L < 6.9) return false;
    if (H > 3) return false;
    if (A < kAverageWideLow || A > kAverageWideHigh) return false;
    if (H <= 2.5) return true;
    if (P < 0.8) return true;
    // H is above 2.5 and at most 3 by now, with P at least 0.8. In steps of 0.1, ratios 2.6 to 2.9
    // pass, while 3.0 also needs P < 1.
    if (A >= kAverageLow && A <= kAverageHigh && (H < 3 || P < 1)) return true;
    if (H < kHighLowMax && P < kPiErrorMax) return true;
    if (L > 6.95 && H < 3 && A >= 126 && A <= 129) return true;
    return false;
}

bool CEntropyCalculator::isEncryptedLarge() const {
    const double A = m_average, E = m_entropy, L = m_lowentropy, M = m_averageentropy, H = m_highLowProp,
                 P = m_piAprox;
    if (M >= 7.1 && L >= 6.95 && A >= 126 && A <= 129 && H < 2) return true;
    if (L < kLowEntropyMin) return false;
    // A ratio of exactly 2.0 survives this line, although the first test wanted less than 2.
    if (H > 2) return false;
    if (M >= 7.2 && L >= 7.0 && E >= 7.99) return true;
    if (H < kHighLowMax && P < kPiErrorMax) return true;
    if (A >= kAverageLow && A <= kAverageHigh) {
        if (H < kHighLowMax || P < kPiErrorMax) return true;
        // Evenly spread bytes average (0 + 255) / 2 = 127.5. This close to it a ratio up to 1.9 is
        // enough, and one of 2.0 needs a pi error under 0.6 percent.
        if (A >= 127.4 && A <= 127.6 && (H < 2 || P < 0.6)) return true;
    }
    return false;
}

}  // namespace velko::sync
