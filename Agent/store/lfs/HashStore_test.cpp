// Checksums and the signature format against values computed apart from this code (RFC 1320's
// MD4 vectors; the weak sums, CRCs and signature bytes by a separate small script).
#include "Agent/store/lfs/HashStore.h"

#include <gtest/gtest.h>

#include "Agent/store/lfs/LfsTesting.h"

namespace lfs {
namespace {

using lfs::testing::Hex;
using velko::testing::CTempFolder;

// The values repeat after 251 bytes, which does not divide the 2048-byte block size, so
// neighbouring blocks differ.
std::string Pattern(size_t n) {
    std::string out(n, '\0');
    for (size_t i = 0; i < n; ++i) out[i] = char((i * 7) % 251);
    return out;
}

// The pointer is valid only as long as the string lives, so callers pass named strings.
const uint8_t* U(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

TEST(LfsChecksums, WeakSumMatchesGoldenValues) {
    const std::string pattern = Pattern(5000);
    EXPECT_EQ(WeakSum(U(pattern), 0), 0u);
    EXPECT_EQ(WeakSum(reinterpret_cast<const uint8_t*>("abc"), 3), 0x03040183u);
    // The two halves are added: 0x0183 + 0x0304 = 0x0487.
    EXPECT_EQ(WeakKey(0x03040183u), 0x0487);
    EXPECT_EQ(WeakSum(U(pattern), 64), 0x182e236cu);
    EXPECT_EQ(WeakSum(U(pattern) + 100, 64), 0x044625dcu);
    // The highest byte value shows up sign mistakes and the cut to 16 bits: s1 is 64 * 286 =
    // 0x4780, while s2 is 286 * 2080 = 0x913c0, of which 0x13c0 remains.
    const std::string ff(64, '\xff');
    EXPECT_EQ(WeakSum(U(ff), 64), 0x13c04780u);
}

// With 700 bytes and a span of 64, the window rotates up to position 635 and then shrinks by one
// byte per step until it is empty. Each digest builds on the one before, so the first mismatch
// ends the test.
TEST(LfsChecksums, RollingWeakSumEqualsTheDirectSumAtEveryPosition) {
    const std::string data = lfs::testing::Noise(700, 3);
    const size_t span = 64;
    CRollingWeak rolling;
    rolling.Init(U(data), span);
    for (size_t pos = 0; pos < data.size(); ++pos) {
        const size_t len = std::min(span, data.size() - pos);
        ASSERT_EQ(rolling.Digest(), WeakSum(U(data) + pos, len)) << pos;
        if (pos + span < data.size()) {
            rolling.Rotate(U(data)[pos], U(data)[pos + span]);
        } else {
            rolling.RollOut(U(data)[pos]);
        }
    }
}

TEST(LfsChecksums, StrongSumIsMd4) {
    uint8_t out[16];
    const std::pair<const char*, const char*> vectors[] = {
        {"", "31d6cfe0d16ae931b73c59d7e0c089c0"},
        {"abc", "a448017aaf21d8525fc10ae87aa6729d"},
        {"message digest", "d9130a8164549fe818874806e1c7014b"},
    };
    for (const auto& [text, hex] : vectors) {
        StrongSum(reinterpret_cast<const uint8_t*>(text), strlen(text), out);
        EXPECT_EQ(Hex(std::string(reinterpret_cast<char*>(out), 16)), hex) << text;
    }
}

// Splitting the text over two updates checks that the running value can be carried on; an empty
// update must leave the start value 0.
TEST(LfsChecksums, Crc32IsIeee8023) {
    uint32_t crc = CRC32_InitChecksum();
    crc = CRC32_UpdateChecksum(crc, "1234", 4);
    crc = CRC32_UpdateChecksum(crc, "56789", 5);
    EXPECT_EQ(CRC32_FinishChecksum(crc), 0xcbf43926u);
    EXPECT_EQ(CRC32_FinishChecksum(CRC32_UpdateChecksum(CRC32_InitChecksum(), "", 0)), 0u);
}

// The 5000 bytes become blocks of 2048 and 2952, seen as 00080000 and 880b0000 at the end of each
// item: 1 + 2 * 24 = 49 bytes in all. An empty file leaves just the version byte.
TEST(LfsSignature, FileBytesMatchGoldenSignatures) {
    CTempFolder dir;
    EXPECT_EQ(Hex(lfs::testing::Signature(dir, Pattern(5000))),
              "01781947519a476a54b3932c9248a1d44d6c232e1800080000db3ea857e5823003c8012260f40e3735c026308c880b0000");
    EXPECT_EQ(Hex(lfs::testing::Signature(dir, "0123456789")), "01a695ea9f14a89c4e82ca5cf52a28d45d43039e110a000000");
    EXPECT_EQ(Hex(lfs::testing::Signature(dir, "")), "01");
}

TEST(LfsSignature, BlocksFollowTheBlockRule) {
    CTempFolder dir;
    // Sizes on both sides of each change in the block count. After the first block 6143 leaves
    // 4095 bytes, which stay whole, while 6144 leaves 4096, which split in two.
    const struct {
        size_t size;
        std::vector<uint32_t> lengths;
    } cases[] = {
        {1, {1}},
        {2047, {2047}},
        {3000, {3000}},
        {4095, {4095}},
        {4096, {2048, 2048}},
        {6143, {2048, 4095}},
        {6144, {2048, 2048, 2048}},
    };
    for (const auto& c : cases) {
        const std::string sig = dir.Write("s", lfs::testing::Signature(dir, lfs::testing::Noise(c.size, 1)));
        istream_type in(sig);
        core::CHashStore store;
        store.load(in);
        std::vector<uint32_t> lengths;
        for (size_t i = 0; i < store.count(); ++i) lengths.push_back(store[i].length);
        EXPECT_EQ(lengths, c.lengths) << c.size;
        EXPECT_EQ(store.totalLength(), int64_t(c.size));
    }
}

TEST(LfsSignature, LoadRejectsAWrongVersionAndDropsATrailingPiece) {
    CTempFolder dir;
    core::CHashStore store;
    // No byte at all, version 2, and version 0 before a full item. The zero byte is built by count
    // because a "\0" literal would convert to an empty string.
    for (const std::string& bad : {std::string(), std::string("\x02"), std::string(1, '\0') + std::string(24, 'x')}) {
        istream_type in(dir.Write("bad", bad));
        EXPECT_THROW(
            {
                try {
                    store.load(in);
                } catch (const CException& e) {
                    EXPECT_STREQ(e.what(), "wrong version");
                    // Rethrown so that EXPECT_THROW still sees the exception once its text has
                    // been checked.
                    throw;
                }
            },
            CException);
    }
    const std::string good = lfs::testing::Signature(dir, lfs::testing::Noise(6144, 2));
    // The whole signature has 1 + 3 * 24 = 73 bytes. Without the last 5, 67 remain after the
    // version byte: two items of 24 and a rest of 19.
    istream_type in(dir.Write("cut", good.substr(0, good.size() - 5)));
    store.load(in);
    EXPECT_EQ(store.count(), 2u);
    EXPECT_EQ(store.droppedTail(), 19u);
    // The signature starts where the stream stands (after a caller's own prefix).
    istream_type prefixed(dir.Write("prefixed", std::string(32, 'm') + good));
    prefixed.seekg(32);
    // Loading into the used store must give 3 items, not 5, and offsets count from the start of
    // the signature's own data, not from the file position.
    store.load(prefixed);
    EXPECT_EQ(store.count(), 3u);
    EXPECT_EQ(store[2].offset, 4096);
}

TEST(LfsSignature, LoadedOffsetsCannotOverflowOrTurnNegative) {
    CTempFolder dir;
    // Items of the largest length: offsets grow as 64-bit sums.
    std::string sig = "\x01";
    core::CHashItem item;
    // Two such lengths already exceed 32 bits, so an offset summed in 32 bits would wrap to
    // 0xFFFFFFFE in the third item.
    item.length = 0xFFFFFFFFu;
    uint8_t raw[24];
    item.ToBinary(raw);
    // The explicit length is needed because the raw item contains zero bytes.
    for (int i = 0; i < 3; ++i) sig.append(reinterpret_cast<char*>(raw), 24);
    istream_type in(dir.Write("big", sig));
    core::CHashStore store;
    store.load(in);
    ASSERT_EQ(store.count(), 3u);
    EXPECT_EQ(store[2].offset, 2 * int64_t(0xFFFFFFFFu));
    EXPECT_EQ(store.totalLength(), 3 * int64_t(0xFFFFFFFFu));
}

TEST(LfsSignature, PositionLookups) {
    core::CHashStore store;
    EXPECT_EQ(store.itemForPosition(100), 0);
    EXPECT_EQ(store.itemForStartPosition(0), -1);
    // Each call takes its offset from the length assigned in the round before, giving 0, 2048,
    // 4096 and so on.
    for (int i = 0; i < 5; ++i) store.last().length = 2048;
    EXPECT_EQ(store[3].offset, 3 * 2048);
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(store.itemForPosition(i * 2048), i);
        EXPECT_EQ(store.itemForStartPosition(i * 2048), i);
    }
    // 2049 lies inside the second block but starts none, so the exact lookup refuses it.
    EXPECT_EQ(store.itemForStartPosition(2049), -1);
    // 4 is the last valid index of five items; the next two calls step just outside on either
    // side.
    EXPECT_NO_THROW(store.GetHashItem(4));
    EXPECT_THROW(store.GetHashItem(5), CException);
    EXPECT_THROW(store.GetHashItem(-1), CException);
}

}  // namespace
}  // namespace lfs
