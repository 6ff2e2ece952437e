// A signature file as a crash or another version may leave it, read by the delta engine and used
// by its calculators against a fixed new file. Byte 0 picks the calculator (0 fast, 1 precise,
// 3 side-by-side; others fast); the rest is the signature. The corpus holds real signatures of
// that file, so mutations reach matching blocks with forged lengths, offsets and checksums.
// Checked: no over-read or hang; a refused signature is a CException; otherwise the delta is
// well-formed, describes exactly the new file (copies inside the version the signature
// describes, CRC-32 of the new file), and the new signature fits the new file block by block.
#include <algorithm>
#include <string>

#include "Agent/store/lfs/DeltaFile.h"
#include "Agent/store/lfs/FileHash.h"
#include "fuzz/LfsFuzzFiles.h"

using namespace velko;

namespace {

class CClient : public lfs::ClfsClient {
public:
    void updateProgress(int) override {}
    void updateSpeed(double) override {}
    bool isCancelled() override { return false; }
};

// Noise with a repeated stretch, so blocks have twins elsewhere (the same bytes in
// scripts that build the corpus: x = x * 1103515245 + 12345 mod 2^32, byte = x >> 24).
std::string NewFile() {
    std::string noise(7500, '\0');
    uint32_t x = 1;
    for (char& c : noise) {
        x = x * 1103515245u + 12345u;
        c = char(x >> 24);
    }
    return noise.substr(0, 6000) + noise.substr(0, 3000) + noise.substr(6000);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    static const std::string content = NewFile();
    static fuzz::CMemoryFile newFile("new"), sigFile("sig"), sigOut("newsig"), deltaOut("delta");
    static const std::string newPath =
        newFile.Write(reinterpret_cast<const uint8_t*>(content.data()), content.size());
    static const std::string newSigPath = sigOut.Path(), deltaPath = deltaOut.Path();
    const std::string sigPath = sigFile.Write(data + 1, size - 1);

    lfs::core::CHashStore prev;
    {
        lfs::istream_type in(sigPath);
        try {
            prev.load(in);
        } catch (const lfs::CException&) {
            return 0;
        }
    }
    CClient client;
    lfs::ClfsHash hash(&client);
    hash.mode = int8_t(data[0] & 3);
    {
        lfs::istream_type in(newPath), sig(sigPath);
        lfs::ostream_type ns(newSigPath), delta(deltaPath);
        hash.getFileDiff(in, sig, ns, delta, nullptr);  // the signature loaded above: nothing may throw
        VELKO_FUZZ_CHECK(ns.close() && delta.close());
    }

    // The delta: well-formed, its copies inside the version the signature describes, its
    // pieces adding up to the new file, its CRC-32 the new file's.
    {
        lfs::istream_type in(deltaPath);
        lfs::core::CSDeltaReader reader(in);
        lfs::core::SDeltaRecord record;
        uint64_t total = 0;
        uint32_t crc = 0;
        while (reader.next(record)) {
            if (record.type == lfs::core::kRecordCopy) {
                VELKO_FUZZ_CHECK(record.offset + record.length <= uint64_t(prev.totalLength()));
                total += record.length;
            } else if (record.type == lfs::core::kRecordLiteral) {
                VELKO_FUZZ_CHECK(content.compare(size_t(total), record.data.size(),
                                                 reinterpret_cast<const char*>(record.data.data()),
                                                 record.data.size()) == 0);
                total += record.length;
            } else if (record.type == lfs::core::kRecordEnd) {
                crc = record.crc;
            }
        }
        VELKO_FUZZ_CHECK(total == content.size());
        VELKO_FUZZ_CHECK(crc == lfs::CRC32_UpdateChecksum(lfs::CRC32_InitChecksum(), content.data(), content.size()));
    }

    // The new signature: every block's checksums are those of the new file at its offset.
    lfs::core::CHashStore next;
    {
        lfs::istream_type in(newSigPath);
        next.load(in);
    }
    VELKO_FUZZ_CHECK(next.totalLength() == int64_t(content.size()));
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(content.data());
    for (size_t i = 0; i < next.count(); ++i) {
        const lfs::core::CHashItem& item = next[i];
        uint8_t strong[16];
        lfs::StrongSum(bytes + item.offset, item.length, strong);
        VELKO_FUZZ_CHECK(item.SameStrong(strong));
        VELKO_FUZZ_CHECK(item.weak ==
                         lfs::WeakSum(bytes + item.offset, std::min<size_t>(64, content.size() - size_t(item.offset))));
    }
    return 0;
}
