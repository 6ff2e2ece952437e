/*
 * Exercises CBuffer from its empty state through appending, consuming, compaction, growth,
 * attached blocks and reserved capacity to gzip in both directions. MixedData supplies repeatable
 * input, and Unread copies a buffer's unread bytes for comparison. One fixture starts with a
 * nearly exhausted block, so its tests show when bytes move to the front and when a larger block
 * is needed; the other captures log lines, which several compression tests search for failure
 * messages. Several failure tests put a few bytes in first and check that exactly those remain.
 */
#include "common/text/Buffer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>

#include "common/base/Logger.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/TempFolder.h"

namespace velko {
namespace {

using testing::CTempFolder;
using testing::ReadFile;
using testing::RunProgram;
using testing::WriteFile;

// Text-like runs mixed with random bytes, so the data compresses but not trivially.
std::string MixedData(size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::string out;
    out.reserve(n);
    static const char* words[] = {"share ", "info ", "<file name=\"", "\"/>\n", "backup ", "%20;", "sync "};
    while (out.size() < n) {
        if (rng() % 4 == 0) {
            for (int i = 0; i < 16; ++i) out += char(rng());
        } else {
            out += words[rng() % 7];
        }
    }
    // The last piece can overshoot: at n - 1 bytes a random run brings the length to n + 15, and
    // this cuts it back to n.
    out.resize(n);
    return out;
}

// The length is passed explicitly because the data may contain zero bytes. The result is a copy,
// so it outlives later changes to the buffer.
std::string Unread(const CBuffer& b) { return std::string(reinterpret_cast<const char*>(b.Data()), b.Size()); }

TEST(TextBufferTest, NewBufferIsEmpty) {
    CBuffer b;
    EXPECT_EQ(b.Data(), nullptr);
    EXPECT_EQ(b.ReadPosition(), 0u);
    EXPECT_EQ(b.WritePosition(), 0u);
    EXPECT_EQ(b.Capacity(), 0u);
    EXPECT_TRUE(b.Put("", 0));
    EXPECT_EQ(b.Capacity(), 0u);
}

// 10 unread bytes at read position 4,000 of a 4,096-byte block.
class TextBufferCompactionTest : public ::testing::Test {
protected:
    // Putting 4,010 bytes takes two granules of 2,048. Getting 4,000 back leaves the write
    // position at 4,010 with only 86 bytes free behind it, so a larger request has to reclaim the
    // consumed space or move to another block.
    void SetUp() override {
        std::string data = MixedData(4010, 1);
        ASSERT_TRUE(m_Buffer.Put(data.data(), data.size()));
        ASSERT_EQ(m_Buffer.Capacity(), 4096u);
        std::string skipped(4000, '\0');
        ASSERT_TRUE(m_Buffer.Get(skipped.data(), 4000));
        m_Tail = data.substr(4000);
    }
    CBuffer m_Buffer;
    std::string m_Tail;
};

TEST_F(TextBufferCompactionTest, SmallRequestCompactsInPlace) {
    const uint8_t* block = m_Buffer.Data() - 4000;
    // 100 bytes do not fit in the 86 behind the write position, but 10 unread plus 100 fit in
    // 4,096. The unread bytes therefore move to the front and the room begins at offset 10.
    auto* room = static_cast<uint8_t*>(m_Buffer.Allocate(100));
    ASSERT_NE(room, nullptr);
    EXPECT_EQ(m_Buffer.Capacity(), 4096u);
    EXPECT_EQ(m_Buffer.Data(), block);
    EXPECT_EQ(m_Buffer.ReadPosition(), 0u);
    EXPECT_EQ(m_Buffer.WritePosition(), 110u);
    EXPECT_EQ(room, block + 10);
    EXPECT_EQ(Unread(m_Buffer).substr(0, 10), m_Tail);
}

TEST_F(TextBufferCompactionTest, LargeRequestMovesToALargerBlock) {
    ASSERT_NE(m_Buffer.Allocate(5000), nullptr);
    // 10 unread bytes plus 5,000 are 5,010: two granules hold 4,096, three hold 6,144.
    EXPECT_EQ(m_Buffer.Capacity(), 6144u);
    EXPECT_EQ(m_Buffer.ReadPosition(), 0u);
    EXPECT_EQ(m_Buffer.WritePosition(), 5010u);
    EXPECT_EQ(Unread(m_Buffer).substr(0, 10), m_Tail);
}

TEST_F(TextBufferCompactionTest, ReserveOnlyKeepsTheWritePosition) {
    // The unread bytes have already moved when this returns, so room points just past them in the
    // new block. It must be filled before another allocation can move the block again.
    auto* room = static_cast<char*>(m_Buffer.Allocate(5000, true));
    ASSERT_NE(room, nullptr);
    EXPECT_EQ(m_Buffer.Size(), 10u);
    memcpy(room, "xyz", 3);
    m_Buffer.Commit(3);
    EXPECT_EQ(Unread(m_Buffer), m_Tail + "xyz");
}

TEST_F(TextBufferCompactionTest, EmptiedBufferStartsAgainAtZero) {
    std::string rest(10, '\0');
    ASSERT_TRUE(m_Buffer.Get(rest.data(), 10));
    EXPECT_EQ(rest, m_Tail);
    // 3 bytes would fit in the 86 left at the end, yet an empty buffer has nothing to preserve, so
    // writing restarts at offset 0.
    ASSERT_TRUE(m_Buffer.Put("abc", 3));
    EXPECT_EQ(m_Buffer.ReadPosition(), 0u);
    EXPECT_EQ(m_Buffer.WritePosition(), 3u);
    EXPECT_EQ(m_Buffer.Capacity(), 4096u);
}

TEST(TextBufferTest, ConnectionBufferDoesNotGrowUnderSteadyTraffic) {
    CBuffer b;
    std::string chunk = MixedData(700, 2);
    std::string out(700, '\0');
    ASSERT_TRUE(b.Put(chunk.data(), 10));  // a partial message always stays behind
    // Each round peaks at 710 unread bytes, although 700,000 pass through in total. Without
    // compaction the write position would reach 2,110 in the third round and the block would have
    // to grow.
    for (int i = 0; i < 1000; ++i) {
        ASSERT_TRUE(b.Put(chunk.data(), chunk.size()));
        ASSERT_TRUE(b.Get(out.data(), 700));
    }
    EXPECT_EQ(b.Capacity(), 2048u);
    EXPECT_EQ(b.Size(), 10u);
}

TEST(TextBufferTest, GetPeekAndPascalStrings) {
    CBuffer b;
    ASSERT_TRUE(b.Put("abcd", 4));
    char out[8] = {};
    // Both requests exceed the 4 unread bytes and must consume nothing, or the Peek and Get that
    // follow would miss bytes.
    EXPECT_FALSE(b.Get(out, 5));
    EXPECT_FALSE(b.Skip(5));
    EXPECT_TRUE(b.Peek(out, 4));
    EXPECT_EQ(b.Size(), 4u);
    EXPECT_TRUE(b.Get(out, 4));
    EXPECT_STREQ(out, "abcd");
    EXPECT_TRUE(b.Empty());
}

TEST(TextBufferTest, PascalStringLimits) {
    CBuffer b;
    std::string s(256, 'x');
    // 256 does not fit in the single length byte, and the refusal must not leave that byte behind.
    EXPECT_FALSE(b.PutPascalString(s.data(), 256));
    EXPECT_EQ(b.Size(), 0u);
    EXPECT_TRUE(b.PutPascalString(s.data(), 255));
    EXPECT_EQ(b.Size(), 256u);
    EXPECT_EQ(b.Data()[0], 255);
    EXPECT_TRUE(b.PutPascalString("", 0));
    EXPECT_EQ(b.Size(), 257u);
}

TEST(TextBufferTest, OversizedAllocationFailsWithoutChange) {
    CBuffer b;
    ASSERT_TRUE(b.Put("abc", 3));
    // The maximum itself is refused because the 3 unread bytes count too. The low 32 bits of the
    // second request are all zero, so narrowing it before the check would turn it into a request
    // for 0 bytes.
    EXPECT_EQ(b.Allocate(size_t(CBuffer::kMaxCapacity)), nullptr);
    EXPECT_EQ(b.Allocate(size_t(1) << 40), nullptr);
    EXPECT_EQ(Unread(b), "abc");
}

TEST(TextBufferTest, AttachedBlockIsNeverWritten) {
    const std::string external = "external data";
    CBuffer b;
    b.Attach(external.data(), uint32_t(external.size()));
    EXPECT_EQ(b.Capacity(), CBuffer::kNotOwned);
    char head[10] = {};
    ASSERT_TRUE(b.Get(head, 9));
    EXPECT_STREQ(head, "external ");
    // The first append needs a block of the buffer's own: the 4 unread bytes are copied there and
    // the new byte follows them.
    ASSERT_TRUE(b.Put("!", 1));
    EXPECT_NE(b.Capacity(), CBuffer::kNotOwned);
    EXPECT_EQ(Unread(b), "data!");
    EXPECT_EQ(external, "external data");
}

class TextCompressTest : public ::testing::Test {
protected:
    CMemoryLogger m_Log{1};
};

TEST_F(TextCompressTest, RoundTripsAndKeepsEarlierData) {
    for (size_t n : {size_t(1), size_t(4095), size_t(4096), size_t(4097), size_t(100000), size_t(1) << 20}) {
        std::string data = MixedData(n, unsigned(n));
        CBuffer z;
        ASSERT_TRUE(z.Compress(data.data(), data.size(), -1)) << n;
        CBuffer out;
        ASSERT_TRUE(out.Put("head", 4));
        ASSERT_TRUE(out.Uncompress(z.Data(), z.Size())) << n;
        EXPECT_EQ(Unread(out), "head" + data) << n;
    }
}

TEST_F(TextCompressTest, NothingInNothingOut) {
    CBuffer b;
    // Empty input produces no gzip header either, and Uncompress in turn accepts zero bytes as
    // valid input.
    EXPECT_TRUE(b.Compress("", 0, -1));
    EXPECT_EQ(b.Size(), 0u);
    EXPECT_TRUE(b.Uncompress("", 0));
    EXPECT_EQ(b.Size(), 0u);
}

// A limited deflate keeps exactly what Compress makes when that fits, and otherwise leaves the
// buffer as it was without a failure line: the caller only wanted a short enough form.
TEST_F(TextCompressTest, CompressWithinKeepsCompressOutputOnlyWhenItFits) {
    std::mt19937 rng(7);
    std::string random(65536, '\0');
    for (auto& c : random) c = char(rng());
    const std::string zeros(1 << 20, '\0');
    const std::string mixed = MixedData(100000, 5);
    struct SCase {
        const char* name;
        const std::string& data;
        long offset;  // the limit relative to Compress's size; kHalf: half the input
    };
    // A marker far outside the real offsets; it is tested before the limit is computed, so it is
    // never added to a size.
    constexpr long kHalf = 1L << 40;
    const SCase cases[] = {
        {"zeros, exactly its size", zeros, 0},   {"zeros, one byte short", zeros, -1},
        {"zeros, ample", zeros, 1 << 20},        {"mixed, exactly its size", mixed, 0},
        {"mixed, one byte short", mixed, -1},    {"mixed, far short", mixed, -30000},
        {"random, half the input", random, kHalf}, {"random, exactly its size", random, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CBuffer whole;
        ASSERT_TRUE(whole.Put("head", 4));
        ASSERT_TRUE(whole.Compress(c.data.data(), c.data.size()));
        const std::string full = Unread(whole).substr(4);
        // Offset 0 gives the exact size, which must still fit, and -1 is the largest limit that
        // must fail. For the random case half of 65,536 is 32,768, which incompressible bytes
        // cannot meet.
        const size_t limit = c.offset == kHalf ? c.data.size() / 2 : size_t(long(full.size()) + c.offset);
        m_Log.Clear();
        CBuffer b;
        ASSERT_TRUE(b.Put("head", 4));
        const bool fits = full.size() <= limit;
        EXPECT_EQ(fits, b.CompressWithin(c.data.data(), c.data.size(), limit));
        EXPECT_EQ(fits ? "head" + full : std::string("head"), Unread(b));
        EXPECT_FALSE(m_Log.Contains("deflate failed"));
    }
    CBuffer empty;
    EXPECT_TRUE(empty.CompressWithin("", 0, 0));
    EXPECT_EQ(0u, empty.Size());
}

TEST_F(TextCompressTest, GzipMemberLayout) {
    std::string data = MixedData(5000, 3);
    CBuffer z;
    ASSERT_TRUE(z.Compress(data.data(), data.size()));
    const uint8_t* p = z.Data();
    ASSERT_GT(z.Size(), 18u);
    EXPECT_EQ(p[0], 0x1f);
    EXPECT_EQ(p[1], 0x8b);
    EXPECT_EQ(p[2], 8);  // deflate
    uint32_t isize;
    // The trailer ends with the input length modulo 2^32 in little-endian order; copying it
    // straight into an integer relies on the host using the same order.
    memcpy(&isize, p + z.Size() - 4, 4);
    EXPECT_EQ(isize, 5000u);
}

TEST_F(TextCompressTest, DamagedInputFailsAndLeavesTheBuffer) {
    std::string data = MixedData(50000, 4);
    CBuffer z;
    ASSERT_TRUE(z.Compress(data.data(), data.size()));
    const std::string good = Unread(z);
    std::string corrupt = good;
    corrupt[good.size() / 2] ^= 0x55;
    std::string badCrc = good;
    // The trailer is a 4-byte CRC followed by a 4-byte length, so the sixth byte from the end lies
    // in the CRC. The deflate data stays intact and only the checksum comparison can catch this.
    badCrc[good.size() - 6] ^= 1;
    struct {
        const char* name;
        std::string input;
    } cases[] = {
        {"corrupt deflate data", corrupt},
        {"wrong checksum", badCrc},
        {"truncated", good.substr(0, good.size() / 2)},
        {"truncated trailer", good.substr(0, good.size() - 1)},
        {"header only", good.substr(0, 10)},
        {"trailing garbage", good + "garbage"},
        {"not gzip", "plain text, not compressed"},
    };
    for (const auto& c : cases) {
        m_Log.Clear();
        CBuffer out;
        ASSERT_TRUE(out.Put("before", 6));
        // Starts as true so that the check below passes only if Uncompress clears it: damaged
        // input must not be reported as passing the limit.
        bool beyond = true;
        EXPECT_FALSE(out.Uncompress(c.input.data(), c.input.size(), CBuffer::kDefaultUncompressLimit, &beyond))
            << c.name;
        EXPECT_FALSE(beyond) << c.name;
        EXPECT_EQ(Unread(out), "before") << c.name;
        EXPECT_TRUE(m_Log.Contains("inflate failed: ")) << c.name;
    }
}

TEST_F(TextCompressTest, OutputLimitIsEnforced) {
    std::string zeros(1 << 20, '\0');
    CBuffer z;
    ASSERT_TRUE(z.Compress(zeros.data(), zeros.size()));
    ASSERT_LT(z.Size(), 8192u);
    CBuffer out;
    EXPECT_FALSE(out.Uncompress(z.Data(), z.Size(), 65536));
    EXPECT_EQ(out.Size(), 0u);
    EXPECT_TRUE(m_Log.Contains("inflate failed: "));
    // The same buffer succeeds once the limit equals the output size, so the bound is inclusive
    // and the failed attempt did not spoil the buffer.
    EXPECT_TRUE(out.Uncompress(z.Data(), z.Size(), 1 << 20));
    EXPECT_EQ(out.Size(), 1u << 20);
}

// A stream that expands past its limit stops at the first byte beyond it; the block never
// grows past the limit to find out (a 256 MiB limit once cost a 512 MiB block).
TEST_F(TextCompressTest, OutputStopsAtTheFirstByteBeyondTheLimit) {
    const uint32_t n = 200000;
    std::string zeros(n, '\0');
    CBuffer z;
    ASSERT_TRUE(z.Compress(zeros.data(), zeros.size()));
    struct {
        uint32_t limit;
        bool ok;
    } cases[] = {{n, true}, {n + 1, true}, {n - 1, false}, {0, false}, {4096, false}};
    for (const auto& c : cases) {
        CBuffer out;
        out.Put("kept", 4);
        bool beyond = !c.ok;
        EXPECT_EQ(c.ok, out.Uncompress(z.Data(), z.Size(), c.limit, &beyond)) << c.limit;
        // Told apart from damaged input: the caller refuses the sender, not just the message.
        EXPECT_EQ(!c.ok, beyond) << c.limit;
        EXPECT_EQ(c.ok ? n + 4 : 4u, out.Size()) << c.limit;
        // Leaves room for rounding up by one granule: with a limit of 4,096 the capacity may be at
        // most 6,148, against a full output of 200,000.
        EXPECT_LE(out.Capacity(), 4 + uint64_t(c.limit) + CBuffer::kBlockGranularity) << c.limit;
    }
    // One byte is one too many for a zero limit.
    CBuffer empty;
    ASSERT_TRUE(empty.Compress("x", 1));
    CBuffer nothing;
    bool beyond = false;
    EXPECT_FALSE(nothing.Uncompress(empty.Data(), empty.Size(), 0, &beyond));
    EXPECT_TRUE(beyond);
    // Two members: the second one passes a limit that the first one meets exactly.
    const std::string twice = Unread(empty) + Unread(empty);
    // The limit applies to the sum over the members: 1 + 1 passes a limit of 1 here and meets 2
    // below.
    EXPECT_FALSE(nothing.Uncompress(twice.data(), twice.size(), 1, &beyond));
    EXPECT_TRUE(beyond);
    EXPECT_TRUE(nothing.Uncompress(twice.data(), twice.size(), 2, &beyond));
    EXPECT_FALSE(beyond);
}

TEST(TextBufferReserve, SizesTheBlockToItsContent) {
    struct {
        size_t total;
        uint32_t capacity;
    } cases[] = {{1, 16}, {15, 16}, {17, 32}, {2047, 2048}, {2049, 4096}, {100000, 100352}};
    // Small totals round up to 16 bytes, so 17 gives 32. Larger ones round to 2,048, so 2,049
    // gives 4,096 and 100,000 gives 49 granules, 100,352.
    for (const auto& c : cases) {
        CBuffer b;
        ASSERT_TRUE(b.Reserve(c.total));
        EXPECT_EQ(c.capacity, b.Capacity()) << c.total;
        EXPECT_TRUE(b.Empty());
    }
    // The unread bytes stay, moved to the front; an attached block is copied, never written.
    const char text[] = "0123456789";
    CBuffer b;
    b.Attach(text, 10);
    b.Skip(4);
    ASSERT_TRUE(b.Reserve(100));
    EXPECT_EQ("456789", Unread(b));
    EXPECT_EQ(112u, b.Capacity());
    ASSERT_TRUE(b.Reserve(3));  // never below the unread bytes
    EXPECT_EQ("456789", Unread(b));
    b.Skip(2);
    ASSERT_TRUE(b.Reserve(5000));
    EXPECT_EQ("6789", Unread(b));
    EXPECT_EQ(0u, b.ReadPosition());
    EXPECT_FALSE(b.Reserve(size_t(CBuffer::kMaxCapacity) + 1));
    EXPECT_EQ("6789", Unread(b));
}

TEST_F(TextCompressTest, ConcatenatedMembers) {
    CBuffer z;
    ASSERT_TRUE(z.Compress("first ", 6));
    // Each Compress call appends a complete member with its own header and trailer, so z holds two
    // back to back that must inflate as one stream.
    ASSERT_TRUE(z.Compress("second", 6));
    CBuffer out;
    ASSERT_TRUE(out.Uncompress(z.Data(), z.Size()));
    EXPECT_EQ(Unread(out), "first second");
}

// The peer on the other end of a compressed payload is any gzip implementation.
TEST_F(TextCompressTest, InteroperatesWithGzip) {
    CTempFolder dir;
    ASSERT_FALSE(dir.Path().empty());
    for (size_t n : {size_t(1), size_t(70000), size_t(3) << 20}) {
        std::string data = MixedData(n, unsigned(n + 7));
        // Ours, read by gzip.
        CBuffer z;
        ASSERT_TRUE(z.Compress(data.data(), data.size()));
        ASSERT_TRUE(WriteFile(dir.File("ours.gz"), Unread(z)));
        ASSERT_EQ(RunProgram({"gzip", "-d", "-c"}, dir.File("ours.gz"), dir.File("ours.out")), 0) << n;
        EXPECT_EQ(ReadFile(dir.File("ours.out")), data) << n;
        // gzip's, read by us.
        ASSERT_TRUE(WriteFile(dir.File("plain"), data));
        // Fed through standard input, gzip has no file name to store, which is why a named file is
        // tried separately below.
        ASSERT_EQ(RunProgram({"gzip", "-c", "-6"}, dir.File("plain"), dir.File("theirs.gz")), 0);
        std::string theirs = ReadFile(dir.File("theirs.gz"));
        CBuffer out;
        ASSERT_TRUE(out.Uncompress(theirs.data(), theirs.size())) << n;
        EXPECT_EQ(Unread(out), data) << n;
    }
    // gzip with a file name in its header (an optional header field).
    ASSERT_TRUE(WriteFile(dir.File("named"), "named content"));
    // -N stores the name, which pushes the deflate data beyond the fixed 10-byte header; -k keeps
    // the input file.
    ASSERT_EQ(RunProgram({"gzip", "-k", "-N", dir.File("named")}, "", ""), 0);
    std::string named = ReadFile(dir.File("named.gz"));
    CBuffer out;
    ASSERT_TRUE(out.Uncompress(named.data(), named.size()));
    EXPECT_EQ(Unread(out), "named content");
}

}  // namespace
}  // namespace velko
