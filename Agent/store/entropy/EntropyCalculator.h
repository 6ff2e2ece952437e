#pragma once
// Encrypted-file detection: a few statistics of the start of a file (byte-value entropy, mean,
// the spread between the most and the least frequent byte, a Monte Carlo estimate of pi, the
// file type its first bytes name) and a decision whether it looks like ciphertext. The result
// travels to the sync side as eight "<Param name = ... val = ... />" elements.
//
// Of a file, the first 2,048 bytes name its type and the next 262,144 bytes (1,024 blocks of 256)
// are measured; the rest is not looked at. Files below 4,096 bytes are not analysed.
//
// Threads: a calculator is fed and finished by one thread at a time. The file-type table is a
// constant: nothing is built on first use, so calculators may be created on any thread.
#include <cstdint>
#include <string>

namespace velko::sync {

class CEntropyCalculatorInterface {
public:
    virtual ~CEntropyCalculatorInterface() = default;
    // The next bytes of the file, in order. True when they entered the block statistics.
    virtual bool CalculateBufferData(int32_t count, const uint8_t* bytes) = 0;
    // Once, after the last buffer: decides, logs and appends the parameter text to out.
    virtual void FinalizeCalculation(std::string& out) = 0;
};

namespace filetype {
struct SRow {
    const char* name;
    int length;
    uint8_t bytes[24];
};
constexpr int kTypeCount = 68;
extern const SRow s_typelist[kTypeCount];
// The name of the first row whose pattern data begins with, else empty.
std::string HeaderType(const uint8_t* data, size_t size);
}  // namespace filetype

class CEntropyCalculator : public CEntropyCalculatorInterface {
public:
    static constexpr int64_t kMinFileSize = 4096;
    static constexpr int64_t kMaxAnalysed = 262144;
    static constexpr int64_t kHeaderSize = 2048;
    static constexpr int64_t kTrimmed = 1024;
    static constexpr int kBlockSize = 256;

    // Null for files below 4,096 bytes; owned by the caller.
    static CEntropyCalculatorInterface* CreateEntropyCalculator(int64_t fileSize, const std::string& path);

    CEntropyCalculator(int64_t fileSize, std::string path);
    bool CalculateBufferData(int32_t count, const uint8_t* bytes) override;
    void FinalizeCalculation(std::string& out) override;

    // Values after FinalizeCalculation (tests read them).
    double m_average = 0;
    double m_entropy = 0;
    double m_lowentropy = 8.0;
    double m_averageentropy = 0;
    std::string m_fileType;
    bool m_isEncryptedFile = false;
    double m_highLowProp = 0;
    double m_piAprox = 0;
    int32_t BlockCount() const { return m_blockCount; }
    int64_t BytesAnalysed() const { return m_bytesAnalysed; }
    int64_t HeaderBytes() const { return m_headerBytes; }

    // x rounded to k decimals, halves away from zero.
    static double Round(double x, int decimals);
    // The decision from the values above and the file's size class.
    bool isEncrypted() const;

private:
    void computeHeader(const uint8_t* data, int32_t count);
    void AggrMonteCarloPiApproximation(const uint8_t* data, int32_t count);
    bool isEncryptedSmall() const;
    bool isEncryptedMedium() const;
    bool isEncryptedLarge() const;

    static constexpr double kAverageLow = 127.0;
    static constexpr double kAverageHigh = 128.0;
    static constexpr double kLowEntropyMin = 6.5;
    static constexpr double kAverageWideLow = 126.5;
    static constexpr double kAverageWideHigh = 128.5;
    static constexpr double kHighLowMax = 1.9;
    static constexpr double kPiErrorMax = 0.1;

    int64_t m_fileSize;
    std::string m_path;
    int32_t m_blockCount = 0;
    int64_t m_bytesAnalysed = 0;
    int64_t m_headerBytes = 0;
    int64_t m_monteCarloHits = 0;
    int32_t m_counts[256] = {};
};

}  // namespace velko::sync
