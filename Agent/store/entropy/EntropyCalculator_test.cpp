#include "Agent/store/entropy/EntropyCalculator.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <random>
#include <vector>

#include "common/base/Logger.h"

namespace velko::sync {
namespace {

std::vector<uint8_t> Random(size_t size, uint32_t seed) {
    std::mt19937 gen(seed);
    std::vector<uint8_t> v(size);
    for (auto& b : v) b = uint8_t(gen() & 0xFF);
    return v;
}

std::unique_ptr<CEntropyCalculator> Make(int64_t size, const std::string& path = "/f") {
    return std::unique_ptr<CEntropyCalculator>(
        static_cast<CEntropyCalculator*>(CEntropyCalculator::CreateEntropyCalculator(size, path)));
}

// Feeds data in buffers of the given size; the results of the calls.
std::vector<bool> Feed(CEntropyCalculator& calc, const std::vector<uint8_t>& data, size_t buffer) {
    std::vector<bool> results;
    for (size_t off = 0; off < data.size(); off += buffer) {
        size_t n = std::min(buffer, data.size() - off);
        results.push_back(calc.CalculateBufferData(int32_t(n), data.data() + off));
    }
    return results;
}

std::string Param(const char* name, const std::string& value) {
    return std::string("<Param name = \"") + name + "\" val = \"" + value + "\" />";
}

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
        for (int64_t i = 0; i < c.analysed; ++i) sum += data[size_t(2048 + i)];
        EXPECT_DOUBLE_EQ(calc->m_average, CEntropyCalculator::Round(sum / double(c.analysed), 2)) << c.what;
    }
    // A first buffer leaving fewer than 256 bytes after the header adds nothing; later ones do.
    auto calc = Make(20000);
    std::vector<uint8_t> data = Random(20000, 2);
    EXPECT_FALSE(calc->CalculateBufferData(2300, data.data()));
    EXPECT_EQ(calc->HeaderBytes(), 2048);
    EXPECT_EQ(calc->BytesAnalysed(), 0);
    EXPECT_TRUE(calc->CalculateBufferData(1000, data.data() + 2300));
    EXPECT_EQ(calc->BytesAnalysed(), 1000);
    EXPECT_EQ(calc->BlockCount(), 3);
}

TEST(EntropyCalculator, OneRepeatedByte) {
    auto calc = Make(100000);
    std::vector<uint8_t> data(100000, 'A');
    Feed(*calc, data, 65536);
    std::string out;
    calc->FinalizeCalculation(out);
    EXPECT_EQ(calc->m_lowentropy, 8.0);
    EXPECT_EQ(calc->m_averageentropy, 0.0);
    EXPECT_EQ(calc->m_entropy, 0.0);
    EXPECT_EQ(calc->m_average, 65.0);
    EXPECT_EQ(calc->m_highLowProp, 10000.0);
    EXPECT_FALSE(calc->m_isEncryptedFile);
    EXPECT_NE(out.find(Param("HLProp", "10000.00")), std::string::npos) << out;
    EXPECT_NE(out.find(Param("EntropyLow", "8.00")), std::string::npos) << out;
}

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
        if (std::string(c.type).empty()) data[0] = 0x12, data[1] = 0x34, data[2] = 0x56;
        auto calc = Make(70000);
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
    EXPECT_NEAR(calc->m_average, 127.5, 1.0);
    EXPECT_EQ(calc->m_entropy, 8.0);
    EXPECT_NEAR(calc->m_lowentropy, 7.0, 0.3);
    EXPECT_EQ(calc->m_averageentropy, 7.2);
    EXPECT_NEAR(calc->m_highLowProp, 1.2, 0.2);
    EXPECT_TRUE(calc->m_isEncryptedFile);
    auto fixed = [](double v, int d) {
        char t[32];
        snprintf(t, sizeof t, "%.*f", d, v);
        return std::string(t);
    };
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
    EXPECT_FALSE(calc->CalculateBufferData(2100, data.data()));
    std::string out;
    calc->FinalizeCalculation(out);
    EXPECT_EQ(out, Param("Average", "0.00") + Param("Entropy", "0.00") + Param("EntropyLow", "8.00") +
                       Param("EntropyAvg", "0.00") + Param("HLProp", "10000.00") + Param("piAprox", "0.000") +
                       Param("type", "PDF") + Param("Encrypted", "false"));
    // One byte measured makes no pair: the estimate of pi is 0, an error of 100 %.
    auto one = Make(50000);
    one->CalculateBufferData(2100, data.data());
    EXPECT_TRUE(one->CalculateBufferData(1, data.data() + 2100));
    std::string text;
    one->FinalizeCalculation(text);
    EXPECT_NE(text.find(Param("piAprox", "100.000")), std::string::npos) << text;
    EXPECT_FALSE(one->m_isEncryptedFile);
}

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
