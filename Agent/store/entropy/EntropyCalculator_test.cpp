/*
 * Exercises the entropy calculator from outside: seeded bytes go in through the buffer call, and
 * the counters, the rounded values and the parameter text are compared after finalizing. Most
 * tests create a calculator with a declared file size, feed it in order and finalize it once; the
 * size-class test sets the result fields by hand and asks for the decision alone. A second,
 * plainly written implementation of the statistics serves as the reference and sees the same
 * buffers as the calculator. Its results must agree to the last bit before rounding, so a change
 * to trimming, block cutting or summation order has to be made on both sides.
 */
#include "Agent/store/entropy/EntropyCalculator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "common/base/Logger.h"

namespace velko::sync {
namespace {

// The standard fixes the output of mt19937 for a given seed, so the same size and seed give the
// same bytes on every platform and the tolerances below hold on each run.
std::vector<uint8_t> Random(size_t size, uint32_t seed) {
    std::mt19937 gen(seed);
    std::vector<uint8_t> v(size);
    for (auto& b : v) b = uint8_t(gen() & 0xFF);
    return v;
}

// The factory hands over ownership and its interface type; the downcast opens up the fields and
// counters the tests read. A size below 4,096 yields an empty pointer here, so the size passed
// must be at least that before the result is used.
std::unique_ptr<CEntropyCalculator> Make(int64_t size, const std::string& path = "/f") {
    return std::unique_ptr<CEntropyCalculator>(
        static_cast<CEntropyCalculator*>(CEntropyCalculator::CreateEntropyCalculator(size, path)));
}

// Feeds data in buffers of the given size; the results of the calls.
std::vector<bool> Feed(CEntropyCalculator& calc, const std::vector<uint8_t>& data, size_t buffer) {
    // The last buffer takes what is left, so 1 MiB in 128 KiB buffers gives eight results. Feeding
    // goes on after a false, because a false can also come from the first buffer while later ones
    // still count.
    std::vector<bool> results;
    for (size_t off = 0; off < data.size(); off += buffer) {
        size_t n = std::min(buffer, data.size() - off);
        results.push_back(calc.CalculateBufferData(int32_t(n), data.data() + off));
    }
    return results;
}

// Has to match the calculator's output character for character, spaces around the equals signs
// included, since the tests search for it or compare whole strings.
std::string Param(const char* name, const std::string& value) {
    return std::string("<Param name = \"") + name + "\" val = \"" + value + "\" />";
}

// Pins the arithmetic of header, trimming and the cap by its counters. The declared file size
// matters as much as the data, because trimming depends on how near a buffer comes to the end of
// the file.
TEST(EntropyCalculator, WhatTheBlockStageTakes) {
    EXPECT_EQ(CEntropyCalculator::CreateEntropyCalculator(4095, "/f"), nullptr);
    EXPECT_EQ(CEntropyCalculator::CreateEntropyCalculator(0, "/f"), nullptr);
    struct SCase {
        const char* what;
        size_t fileSize, buffer;
        int64_t header, analysed;
        int32_t blocks;
        std::vector<bool> results;
    };
    // For 10,000 bytes, the first pass cuts 1,024 to 8,976 and takes off the 2,048 header bytes;
    // the remaining 6,928 still reach the end zone and lose 1,024 again, leaving 5,904, or 23
    // blocks and 16 bytes over. For 1 MiB, the three buffers that count contribute 129,024,
    // 131,072 and, cut by the cap, 2,048 bytes.
    const std::vector<SCase> cases = {
        {"4,096 bytes in one buffer: no trimming", 4096, 4096, 2048, 2048, 8, {true}},
        {"10,000 bytes in one buffer: trimmed twice", 10000, 10000, 2048, 5904, 23, {true}},
        {"1 MiB in 128 KiB buffers", 1 << 20, 128 << 10, 2048, 262144, 1024,
         {true, true, true, false, false, false, false, false}},
    };
    for (const SCase& c : cases) {
        auto calc = Make(int64_t(c.fileSize));
        ASSERT_TRUE(calc) << c.what;
        std::vector<uint8_t> data = Random(c.fileSize, 1);
        EXPECT_EQ(Feed(*calc, data, c.buffer), c.results) << c.what;
        EXPECT_EQ(calc->HeaderBytes(), c.header) << c.what;
        EXPECT_EQ(calc->BytesAnalysed(), c.analysed) << c.what;
        EXPECT_EQ(calc->BlockCount(), c.blocks) << c.what;
        // The mean is that of exactly the bytes after the header that the stage took.
        std::string out;
        calc->FinalizeCalculation(out);
        double sum = 0;
        // Starts behind the header and stops at the analysed count, so trimmed bytes or header
        // bytes slipping into the mean would show up here.
        for (int64_t i = 0; i < c.analysed; ++i) sum += data[size_t(2048 + i)];
        EXPECT_DOUBLE_EQ(calc->m_average, CEntropyCalculator::Round(sum / double(c.analysed), 2)) << c.what;
    }
    // A first buffer leaving fewer than 256 bytes after the header adds nothing; later ones do.
    auto calc = Make(20000);
    std::vector<uint8_t> data = Random(20000, 2);
    // Of 2,300 bytes 2,048 are header; the 252 left over are dropped, not kept for the next
    // buffer.
    EXPECT_FALSE(calc->CalculateBufferData(2300, data.data()));
    EXPECT_EQ(calc->HeaderBytes(), 2048);
    EXPECT_EQ(calc->BytesAnalysed(), 0);
    EXPECT_TRUE(calc->CalculateBufferData(1000, data.data() + 2300));
    EXPECT_EQ(calc->BytesAnalysed(), 1000);
    // 1,000 bytes hold three whole blocks, 768 bytes; the other 232 count towards the byte total
    // but belong to no block.
    EXPECT_EQ(calc->BlockCount(), 3);
}

TEST(EntropyCalculator, OneRepeatedByte) {
    auto calc = Make(100000);
    std::vector<uint8_t> data(100000, 'A');
    Feed(*calc, data, 65536);
    std::string out;
    calc->FinalizeCalculation(out);
    // A block with entropy 0 does not lower the minimum, so the initial 8.0 survives although each
    // block here is constant.
    EXPECT_EQ(calc->m_lowentropy, 8.0);
    EXPECT_EQ(calc->m_averageentropy, 0.0);
    EXPECT_EQ(calc->m_entropy, 0.0);
    EXPECT_EQ(calc->m_average, 65.0);
    // 10,000 stands in for the ratio when some byte value never occurs, as the division by the
    // least frequency would be a division by zero.
    EXPECT_EQ(calc->m_highLowProp, 10000.0);
    EXPECT_FALSE(calc->m_isEncryptedFile);
    EXPECT_NE(out.find(Param("HLProp", "10000.00")), std::string::npos) << out;
    EXPECT_NE(out.find(Param("EntropyLow", "8.00")), std::string::npos) << out;
}

// Rows that share a beginning are told apart by table order and by length: the first three cases
// all start with the same four bytes and differ only in what follows.
TEST(EntropyCalculator, TypeFromTheFirstBytes) {
    struct SCase {
        std::vector<uint8_t> start;
        const char* type;
        size_t firstBuffer;
    };
    const std::vector<SCase> cases = {
        {{0x50, 0x4B, 0x03, 0x04, 0x14, 0x00, 0x06}, "ZIP-MS", 65536},
        {{0x50, 0x4B, 0x03, 0x04, 0x14, 0x00, 0x01, 0x00, 0x63, 0, 0, 0, 0}, "ZIP-E", 65536},
        {{0x50, 0x4B, 0x03, 0x04, 0x00}, "ZIP", 65536},
        {{0xFF, 0xD8, 0xFF, 0xE3}, "JPEG", 65536},
        {{0x25, 0x50, 0x44, 0x46}, "PDF", 65536},
        {{0x4D, 0x5A}, "EXE", 65536},
        {{0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1}, "MSOffice", 65536},
        {{0x06, 0x07, 0xE1, 0x00, 0x42, 0x4F, 0x42, 0x4F, 0x06, 0x07, 0xE1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1},
         "appleworks-6", 65536},
        {{0x4B, 0x44, 0x4D, 0x56}, "WMWARE", 65536},
        {{0x12, 0x34}, "", 65536},
        // A pattern longer than the header data cannot match: the 4-byte ZIP row does.
        {{0x50, 0x4B, 0x03, 0x04, 0x14, 0x00}, "ZIP", 6},
    };
    for (const SCase& c : cases) {
        std::vector<uint8_t> data = Random(70000, 3);
        std::copy(c.start.begin(), c.start.end(), data.begin());
        // Sets the third byte too, so that the case without a type does not depend on what the
        // generator put there.
        if (std::string(c.type).empty()) data[0] = 0x12, data[1] = 0x34, data[2] = 0x56;
        auto calc = Make(70000);
        // One buffer is enough, as the type is taken from the first one; the case of 6 bytes
        // leaves just those 6 as header data.
        calc->CalculateBufferData(int32_t(c.firstBuffer), data.data());
        std::string out;
        calc->FinalizeCalculation(out);
        EXPECT_EQ(calc->m_fileType, c.type);
        EXPECT_NE(out.find(Param("type", c.type)), std::string::npos) << out;
    }
    EXPECT_EQ(filetype::kTypeCount, 68);
}

TEST(EntropyCalculator, RandomContentIsJudgedEncrypted) {
    CMemoryLogger log(4);
    auto calc = Make(300000, "/home/u/secret.bin");
    std::vector<uint8_t> data = Random(300000, 4);
    data[0] = 0x12;  // no type
    data[1] = 0x34;
    Feed(*calc, data, 128 << 10);
    std::string out;
    calc->FinalizeCalculation(out);
    // The mean of the values 0 to 255 is 127.5. With 262,144 bytes measured each value is expected
    // 1,024 times, which puts the entropy over all bytes so close to 8 that it rounds to 8.00.
    EXPECT_NEAR(calc->m_average, 127.5, 1.0);
    EXPECT_EQ(calc->m_entropy, 8.0);
    // A block has only 256 bytes for 256 possible values, so some values repeat and others are
    // absent. Even random blocks therefore stay well below 8 bits, at about 7.2 on average.
    EXPECT_NEAR(calc->m_lowentropy, 7.0, 0.3);
    EXPECT_EQ(calc->m_averageentropy, 7.2);
    EXPECT_NEAR(calc->m_highLowProp, 1.2, 0.2);
    EXPECT_TRUE(calc->m_isEncryptedFile);
    auto fixed = [](double v, int d) {
        char t[32];
        snprintf(t, sizeof t, "%.*f", d, v);
        return std::string(t);
    };
    // Compares the whole text, so the order of the elements and their number of decimals are part
    // of what is fixed: three decimals for piAprox, two for the other numbers.
    EXPECT_EQ(out, Param("Average", fixed(calc->m_average, 2)) + Param("Entropy", "8.00") +
                       Param("EntropyLow", fixed(calc->m_lowentropy, 2)) + Param("EntropyAvg", "7.20") +
                       Param("HLProp", fixed(calc->m_highLowProp, 2)) + Param("piAprox", fixed(calc->m_piAprox, 3)) +
                       Param("type", "") + Param("Encrypted", "true"));
    EXPECT_TRUE(log.Contains("Entropy- filename: /home/u/secret.bin m_average: " + fixed(calc->m_average, 2) +
                             " m_entropy: 8.00 m_lowentropy: "));
    EXPECT_TRUE(log.Contains(" m_fileType:  m_isEncryptedFile: true"));
}

TEST(EntropyCalculator, NothingAnalysedGivesFixedValues) {
    // A download that ended after its first bytes: no division by zero, nothing judged encrypted.
    auto calc = Make(50000);
    std::vector<uint8_t> data = Random(3000, 5);
    data[0] = 0x25, data[1] = 0x50, data[2] = 0x44, data[3] = 0x46;
    // Only 52 bytes follow the header, fewer than a block, so the statistics stay empty while the
    // type is still recognised.
    EXPECT_FALSE(calc->CalculateBufferData(2100, data.data()));
    std::string out;
    calc->FinalizeCalculation(out);
    EXPECT_EQ(out, Param("Average", "0.00") + Param("Entropy", "0.00") + Param("EntropyLow", "8.00") +
                       Param("EntropyAvg", "0.00") + Param("HLProp", "10000.00") + Param("piAprox", "0.000") +
                       Param("type", "PDF") + Param("Encrypted", "false"));
    // One byte measured makes no pair: the estimate of pi is 0, an error of 100 %.
    auto one = Make(50000);
    one->CalculateBufferData(2100, data.data());
    // The minimum of 256 bytes applies to the first buffer alone; once the header is taken, a
    // single byte counts.
    EXPECT_TRUE(one->CalculateBufferData(1, data.data() + 2100));
    std::string text;
    one->FinalizeCalculation(text);
    EXPECT_NE(text.find(Param("piAprox", "100.000")), std::string::npos) << text;
    EXPECT_FALSE(one->m_isEncryptedFile);
}

// Uses value sets on which neighbouring size classes disagree, so the answer reveals which class
// was chosen. The edges lie at 8,320 and 32,896, with the lower class ending one byte before each.
TEST(EntropyCalculator, SizeClassEdges) {
    struct SValues {
        double A, E, L, M, H, P;
    };
    // Small says yes (H <= 2.5), medium says no (low entropy under 6.9).
    const SValues smallYes{127.0, 7.5, 6.6, 7.0, 2.4, 5.0};
    // Medium says yes (pi error under 0.8), large says no (spread above 2).
    const SValues mediumYes{127.5, 7.9, 6.95, 7.0, 2.8, 0.5};
    struct SCase {
        SValues values;
        int64_t size;
        bool encrypted;
    };
    for (const SCase& c : std::vector<SCase>{{smallYes, 4096, true},
                                             {smallYes, 8319, true},
                                             {smallYes, 8320, false},
                                             {mediumYes, 8320, true},
                                             {mediumYes, 32895, true},
                                             {mediumYes, 32896, false},
                                             {mediumYes, 10000000, false}}) {
        auto calc = Make(c.size);
        calc->m_average = c.values.A;
        calc->m_entropy = c.values.E;
        calc->m_lowentropy = c.values.L;
        calc->m_averageentropy = c.values.M;
        calc->m_highLowProp = c.values.H;
        calc->m_piAprox = c.values.P;
        EXPECT_EQ(calc->isEncrypted(), c.encrypted) << c.size;
    }
}

// The statistics as they are defined, written plainly: every byte counted, each block's entropy
// summed over the byte values 0 to 255 in order, each pair tested against the unit circle.
struct SDefinition {
    explicit SDefinition(int64_t size) : fileSize(size) {}
    int64_t fileSize;
    int64_t header = 0, analysed = 0, hits = 0;
    int32_t blocks = 0;
    int64_t counts[256] = {};
    double low = 8.0, sum = 0;

    // Mirrors the calculator's buffer call, return value included. The first buffer passes through
    // twice: once to take off the header, then by recursion with the rest.
    bool Feed(int64_t count, const uint8_t* bytes) {
        if (analysed >= CEntropyCalculator::kMaxAnalysed || count <= 0) return false;
        int64_t n = count;
        // Also runs on the recursive pass, where the header is already counted, so a large first
        // buffer near the end of the file is trimmed twice. Buffers of 4,096 bytes or less are not
        // trimmed, wherever they lie.
        if (n > 4096 && analysed + header + n >= fileSize - CEntropyCalculator::kTrimmed) n -= CEntropyCalculator::kTrimmed;
        if (analysed + n > CEntropyCalculator::kMaxAnalysed) n = CEntropyCalculator::kMaxAnalysed - analysed;
        // Setting the header closes this branch for good, even if the rest of the first buffer is
        // dropped.
        if (analysed == 0 && header == 0) {
            int64_t h = std::min<int64_t>(CEntropyCalculator::kHeaderSize, n);
            header = h;
            if (n - h < 256) return false;
            // Reached only with at least 256 bytes beyond the header, so the header is a full
            // 2,048 bytes and the offset is right.
            return Feed(n - h, bytes + CEntropyCalculator::kHeaderSize);
        }
        // Pairs are formed within one buffer; an odd last byte is not joined with the next
        // buffer's first.
        for (int64_t i = 0; i + 1 < n; i += 2) {
            double x = bytes[i] / 255.0, y = bytes[i + 1] / 255.0;
            // The pair (180, 180) lies inside, as 64,800 is below 255 squared, 65,025; (181, 181)
            // gives 65,522 and lies outside.
            hits += std::sqrt(x * x + y * y) <= 1.0;
        }
        for (int64_t i = 0; i < n; ++i) ++counts[bytes[i]];
        // Blocks start afresh with each buffer; a tail under 256 bytes is counted above but enters
        // no block.
        for (int64_t block = 0; block + 256 <= n; block += 256) {
            int c[256] = {};
            for (int i = 0; i < 256; ++i) ++c[bytes[block + i]];
            double e = 0;
            // The order of the values matters: floating-point sums depend on it, and the results
            // are compared bit by bit.
            for (int v = 0; v < 256; ++v) {
                if (c[v] == 0) continue;
                double p = double(c[v]) / 256;
                e -= p * std::log2(p);
            }
            // Constant blocks are kept out of the minimum, yet they still count in the sum and the
            // number of blocks.
            if (e > 0 && e < low) low = e;
            sum += e;
            ++blocks;
        }
        analysed += n;
        return true;
    }
};

TEST(EntropyCalculator, StatisticsEqualTheirDefinitionBitForBit) {
    // Contents that give blocks of every kind: all values, few values, one value, text.
    auto fill = [](size_t size, int kind, uint32_t seed) {
        std::vector<uint8_t> v = Random(size, seed);
        for (size_t i = 0; i < size; ++i) {
            if (kind == 1) v[i] = uint8_t(v[i] % 5 + 60);
            if (kind == 2) v[i] = uint8_t(i / 700);
            // The text has 42 characters with its newline, so the remainder never picks the
            // terminating zero.
            if (kind == 3) v[i] = uint8_t("the quick brown fox jumps over a lazy dog\n"[v[i] % 42]);
            if (kind == 4 && (i / 256) % 3 == 0) v[i] = 0xFF;  // whole blocks of one value among random ones
        }
        return v;
    };
    struct SCase {
        size_t size;
        int kind;
        std::vector<size_t> buffers;  // taken in turn, the last one repeated
    };
    // Odd buffer sizes test the cutting. With 4,097 and then 255 bytes, only the first buffer
    // yields blocks, eight of them, as 255 bytes never fill one.
    const std::vector<SCase> cases = {
        {4096, 0, {4096}},         {5000, 0, {5000}},           {9999, 1, {1000}},
        {33000, 3, {65536}},       {65536, 2, {4097, 255}},     {100000, 4, {2048, 1, 257, 4095}},
        {300000, 0, {128 << 10}},  {300000, 3, {64 << 10}},     {270000, 1, {2049, 7, 333, 100000}},
        {1 << 20, 4, {128 << 10}}, {70000, 0, {2300, 1000, 3}},
    };
    for (const SCase& c : cases) {
        const std::string what = std::to_string(c.size) + " bytes of kind " + std::to_string(c.kind);
        std::vector<uint8_t> data = fill(c.size, c.kind, uint32_t(c.size + c.kind));
        auto calc = Make(int64_t(c.size));
        SDefinition def(int64_t(c.size));
        size_t turn = 0;
        for (size_t off = 0; off < data.size(); ++turn) {
            size_t n = std::min(c.buffers[std::min(turn, c.buffers.size() - 1)], data.size() - off);
            ASSERT_EQ(calc->CalculateBufferData(int32_t(n), data.data() + off), def.Feed(int64_t(n), data.data() + off))
                << what << " at " << off;
            off += n;
        }
        EXPECT_EQ(calc->BlockCount(), def.blocks) << what;
        EXPECT_EQ(calc->BytesAnalysed(), def.analysed) << what;
        // Before the final rounding the lowest block and the sum of blocks are the raw values.
        EXPECT_EQ(std::memcmp(&calc->m_lowentropy, &def.low, sizeof(double)), 0) << what;
        EXPECT_EQ(std::memcmp(&calc->m_averageentropy, &def.sum, sizeof(double)), 0) << what;
        std::string out;
        calc->FinalizeCalculation(out);
        const int64_t n = def.analysed;
        double entropy = 0, sum = 0;
        int64_t most = 0, least = def.counts[0];
        for (int v = 0; v < 256; ++v) {
            if (def.counts[v] > 0) {
                double p = double(def.counts[v]) / double(n);
                entropy -= p * std::log2(p);
            }
            sum += double(v) * double(def.counts[v]);
            most = std::max(most, def.counts[v]);
            least = std::min(least, def.counts[v]);
        }
        EXPECT_EQ(calc->m_entropy, CEntropyCalculator::Round(entropy, 2)) << what;
        EXPECT_EQ(calc->m_average, CEntropyCalculator::Round(sum / double(n), 2)) << what;
        // Divides frequencies, not counts, so that the rounding errors are those of the
        // calculator's definition.
        const double highLow =
            least > 0 ? CEntropyCalculator::Round((double(most) / double(n)) / (double(least) / double(n)), 1) : 10000.0;
        EXPECT_EQ(calc->m_highLowProp, highLow) << what;
        const double estimate = 4.0 * double(def.hits) / double(n / 2);
        EXPECT_EQ(calc->m_piAprox, CEntropyCalculator::Round(std::fabs((estimate - M_PI) * 100.0 / M_PI), 3)) << what;
    }
}

TEST(EntropyCalculator, EveryPairOfBytesMeetsTheCircleAsDefined) {
    // The 65,536 pairs (a, b) in one run after the header: one pair judged wrongly moves the
    // estimate by 4 / 65,536, which the error's three decimals show.
    std::vector<uint8_t> data(2048 + 131072);
    int64_t hits = 0;
    for (int a = 0; a < 256; ++a) {
        for (int b = 0; b < 256; ++b) {
            data[2048 + size_t(a * 256 + b) * 2] = uint8_t(a);
            data[2048 + size_t(a * 256 + b) * 2 + 1] = uint8_t(b);
            double x = a / 255.0, y = b / 255.0;
            hits += std::sqrt(x * x + y * y) <= 1.0;
        }
    }
    // The size declared is 141,312, so trimming would begin at 140,288; header and pairs together
    // end at 133,120.
    auto calc = Make(int64_t(data.size()) + 8192);  // no end trimmed off
    // The header goes in alone, so the pairs start on an even position of their own buffer and
    // stay together.
    EXPECT_FALSE(calc->CalculateBufferData(2048, data.data()));
    EXPECT_TRUE(calc->CalculateBufferData(131072, data.data() + 2048));
    std::string out;
    calc->FinalizeCalculation(out);
    const double estimate = 4.0 * double(hits) / 65536.0;
    EXPECT_EQ(calc->m_piAprox, CEntropyCalculator::Round(std::fabs((estimate - M_PI) * 100.0 / M_PI), 3));
}

TEST(EntropyCalculator, RoundingTakesHalvesAwayFromZero) {
    EXPECT_EQ(CEntropyCalculator::Round(0.125, 2), 0.13);
    EXPECT_EQ(CEntropyCalculator::Round(-0.125, 2), -0.13);
    EXPECT_EQ(CEntropyCalculator::Round(1.25, 1), 1.3);
    EXPECT_EQ(CEntropyCalculator::Round(7.2, 1), 7.2);
    EXPECT_EQ(CEntropyCalculator::Round(7.9999, 2), 8.0);
    EXPECT_EQ(CEntropyCalculator::Round(0.0004, 3), 0.0);
}

}  // namespace
}  // namespace velko::sync
