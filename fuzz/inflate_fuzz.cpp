// Inflate as the message reader uses it: the first four input bytes announce the uncompressed
// size (big-endian, bounded as the reader bounds it), the rest is the gzip stream. Whatever the
// stream holds, the output never exceeds the announced size, and a failure leaves the buffer as
// it was.
#include <cstring>

#include "common/text/Buffer.h"
#include "fuzz/FuzzSupport.h"

using namespace velko;

namespace {
// The message reader refuses larger announcements before inflating (kMaxUncompressedLength).
constexpr uint32_t kMaxAnnounced = 16u * 1024 * 1024;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::LogEverything();
    if (size < 4) return 0;
    const uint32_t announced = (uint32_t(data[0]) << 24 | uint32_t(data[1]) << 16 | uint32_t(data[2]) << 8 | data[3]);
    if (announced > kMaxAnnounced) return 0;

    CBuffer out;
    static const char kBefore[] = "kept";
    VELKO_FUZZ_CHECK(out.Put(kBefore, 4));
    bool beyond = false;
    if (out.Uncompress(data + 4, size - 4, announced, &beyond)) {
        VELKO_FUZZ_CHECK(!beyond);
        VELKO_FUZZ_CHECK(out.Size() >= 4 && out.Size() - 4 <= announced);
        // What came out goes back in and out again unchanged.
        CBuffer again;
        CBuffer round;
        VELKO_FUZZ_CHECK(again.Compress(out.Data() + 4, out.Size() - 4));
        VELKO_FUZZ_CHECK(round.Uncompress(again.Data(), again.Size(), out.Size() - 4));
        VELKO_FUZZ_CHECK(round.Size() == out.Size() - 4);
        VELKO_FUZZ_CHECK(round.Size() == 0 || memcmp(round.Data(), out.Data() + 4, round.Size()) == 0);
    } else {
        VELKO_FUZZ_CHECK(out.Size() == 4 && memcmp(out.Data(), kBefore, 4) == 0);
        if (beyond) {
            // The reader refuses the sender for this: the stream really holds more than announced.
            // (Damage found later in the stream may still make a larger limit fail.)
            CBuffer more;
            if (more.Uncompress(data + 4, size - 4, announced + 65536)) VELKO_FUZZ_CHECK(more.Size() > announced);
        }
    }
    return 0;
}
