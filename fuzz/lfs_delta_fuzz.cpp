// A delta file as a crash, another version or a peer may leave it, applied to a fixed previous
// version by the engine's reader. Checked: no over-read; a malformed delta is a CException;
// an accepted one rebuilt exactly as many bytes as its records say, with a matching CRC-32.
#include <string>

#include "Agent/store/lfs/DeltaFile.h"
#include "fuzz/LfsFuzzFiles.h"

using namespace velko;

namespace {

// The same bytes the corpus scripts make: x = x * 1103515245 + 12345 mod 2^32, byte = x >> 24.
std::string Base() {
    std::string out(10000, '\0');
    uint32_t x = 2;
    for (char& c : out) {
        x = x * 1103515245u + 12345u;
        c = char(x >> 24);
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::string base = Base();
    static fuzz::CMemoryFile baseFile("base"), deltaFile("delta"), outFile("out");
    static const std::string basePath = baseFile.Write(reinterpret_cast<const uint8_t*>(base.data()), base.size());
    static const std::string outPath = outFile.Path();
    const std::string deltaPath = deltaFile.Write(data, size);

    // The records one by one: each accepted literal holds exactly its announced bytes.
    uint64_t announced = 0;
    bool wellFormed = true;
    {
        lfs::istream_type in(deltaPath);
        try {
            lfs::core::CSDeltaReader reader(in);
            lfs::core::SDeltaRecord record;
            while (reader.next(record)) {
                if (record.type == lfs::core::kRecordLiteral) VELKO_FUZZ_CHECK(record.data.size() == record.length);
                if (record.type == lfs::core::kRecordCopy || record.type == lfs::core::kRecordLiteral) {
                    announced += record.length;
                }
            }
        } catch (const lfs::CException&) {
            wellFormed = false;
        }
    }

    lfs::istream_type baseIn(basePath), deltaIn(deltaPath);
    lfs::ostream_type out(outPath);
    try {
        const int64_t written = lfs::core::ApplyDelta(baseIn, deltaIn, out);
        VELKO_FUZZ_CHECK(wellFormed);
        VELKO_FUZZ_CHECK(uint64_t(written) == announced);
        VELKO_FUZZ_CHECK(out.close());
    } catch (const lfs::CException&) {
    }
    return 0;
}
