// The three calculators end to end: golden deltas computed apart from this code, every edit of
// the table rebuilt exactly from the delta with a valid new signature, the calculators' own
// traits (aligned only, byte search, same offsets), cancellation, progress, and signatures from
// a damaged or foreign file.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "Agent/store/lfs/Calc.h"
#include "Agent/store/lfs/LfsTesting.h"

namespace lfs {
namespace {

using lfs::testing::CCountingClient;
using lfs::testing::Delta;
using lfs::testing::Noise;
using lfs::testing::Rebuild;
using lfs::testing::Records;
using lfs::testing::Signature;
using lfs::testing::Hex;
using velko::testing::CTempFolder;

std::string Sha256(const std::string& s) {
    unsigned char out[32];
    unsigned int n = 0;
    EVP_Digest(s.data(), s.size(), out, &n, EVP_sha256(), nullptr);
    return Hex(std::string(reinterpret_cast<char*>(out), n));
}

core::CHashStore Load(CTempFolder& dir, const std::string& signature) {
    istream_type in(lfs::testing::Put(dir, "load.sig", signature));
    core::CHashStore store;
    store.load(in);
    return store;
}

// Every item describes the bytes at its offset, and the items cover the file exactly.
void ExpectSignatureOf(CTempFolder& dir, const std::string& signature, const std::string& data, const std::string& what) {
    const core::CHashStore store = Load(dir, signature);
    EXPECT_EQ(store.totalLength(), int64_t(data.size())) << what;
    for (size_t i = 0; i < store.count(); ++i) {
        const core::CHashItem& item = store[i];
        const uint8_t* p = reinterpret_cast<const uint8_t*>(data.data()) + item.offset;
        uint8_t strong[16];
        StrongSum(p, item.length, strong);
        ASSERT_TRUE(item.SameStrong(strong)) << what << " item " << i;
        // The weak sum covers up to 64 bytes from the item's offset, bounded by the end of the
        // file and not by the item's length, so for a shorter item it reaches into the bytes that
        // follow.
        ASSERT_EQ(item.weak, WeakSum(p, std::min<size_t>(64, data.size() - size_t(item.offset)))) << what << " item " << i;
    }
}

// 5,000 bytes make two full blocks of 2,048 and one of 904. The values repeat every 251 bytes,
// which does not divide 2,048, so the blocks start at different points of the cycle and differ
// from each other.
const std::string kPattern = [] {
    std::string out(5000, '\0');
    for (size_t i = 0; i < out.size(); ++i) out[i] = char((i * 7) % 251);
    return out;
}();

TEST(LfsCalc, DeltasMatchGoldenBytes) {
    CTempFolder dir;
    const auto same = Delta(dir, Signature(dir, "0123456789"), "0123456789");
    EXPECT_EQ(Hex(same.delta), "000002010001000c00000000000000000000000a030004a684c7c6");
    EXPECT_EQ(Hex(same.md5), "781e5e245d69b566979b86e28d23f2c7");
    EXPECT_EQ(Hex(same.newSignature), "01a695ea9f14a89c4e82ca5cf52a28d45d43039e110a000000");

    // A signature of the version byte alone holds no items, so nothing can be copied and all of
    // the input has to come as a literal.
    const auto initial = Delta(dir, "\x01", "abc");
    EXPECT_EQ(Hex(initial.delta), "0000020200020003616263030004352441c2");

    std::string flipped = kPattern;
    flipped[100] = char(~flipped[100]);
    for (int mode : {0, 1, 3}) {
        const auto run = Delta(dir, Signature(dir, kPattern), flipped, mode);
        std::string expected = run.delta;
        // Index 4 is the mode: three bytes of record head, then the kind, then the mode. With it
        // set to 0, one hash serves all three calculators, which must otherwise agree byte for
        // byte.
        expected[4] = 0;  // the golden delta was made with mode 0 in its header
        // Only block 0 changed: 5 bytes of header, 3 + 2,048 for the literal, 15 for one copy of
        // the other 2,952 bytes and 7 for the end record make 2,078.
        EXPECT_EQ(run.delta.size(), 2078u) << mode;
        EXPECT_EQ(Sha256(expected), "1dd9a52b44807f76729877166de2866a0a07efc868b2f8662efea610a3a0d649") << mode;
        EXPECT_EQ(Sha256(run.newSignature), "4eddc2b95226e68d98992d350e62500d3ba8cd036ff831a7267cb3bf257e992a") << mode;
    }
}

TEST(LfsCalc, EveryEditIsRebuiltExactlyByEachCalculator) {
    CTempFolder dir;
    for (const auto& edit : lfs::testing::EditTable()) {
        const std::string prev = Signature(dir, edit.base);
        for (int mode : {0, 1, 3}) {
            const std::string what = edit.name + ", mode " + std::to_string(mode);
            const auto run = Delta(dir, prev, edit.changed, mode);
            ASSERT_EQ(Rebuild(dir, edit.base, run.delta), edit.changed) << what;
            ExpectSignatureOf(dir, run.newSignature, edit.changed, what);
            // The new signature is the base of the next delta.
            const auto next = Delta(dir, run.newSignature, edit.changed, mode);
            ASSERT_EQ(Rebuild(dir, edit.changed, next.delta), edit.changed) << what;
            // Header 5, one copy 15 and end 7 are the most an unchanged file may take, so this
            // also fails when adjoining copies are not joined. An empty file needs no copy and
            // stays below.
            EXPECT_LE(next.delta.size(), 5 + 15 + 7u + (edit.changed.empty() ? 0 : 0)) << what << " (unchanged)";
        }
    }
}

TEST(LfsCalc, UnchangedFileIsOneCopyAndKeepsItsSignature) {
    CTempFolder dir;
    const std::string data = Noise(100000, 4);
    const std::string sig = Signature(dir, data);
    for (int mode : {0, 1, 3}) {
        const auto run = Delta(dir, sig, data, mode);
        const std::vector<lfs::testing::SRecord> records = Records(dir, run.delta);
        // Header, copy and end. The 100,000 bytes are 49 blocks, the last of 1,696 bytes, and
        // their copies follow one another in the previous version, so they merge into a single
        // record.
        ASSERT_EQ(records.size(), 3u) << mode;
        EXPECT_EQ(records[1].type, core::kRecordCopy);
        EXPECT_EQ(records[1].offset, 0u);
        EXPECT_EQ(records[1].length, data.size());
        EXPECT_EQ(run.newSignature, sig) << mode;
    }
}

TEST(LfsCalc, BytesInsertedAtTheStartDefeatOnlyTheAlignedCalculators) {
    CTempFolder dir;
    const std::string data = Noise(100000, 5);
    const std::string shifted = "abc" + data;
    const std::string sig = Signature(dir, data);
    // After the shift, the block at 2,048 in the new file starts with byte 2,045 of the old one,
    // where no previous block begins. Noise makes a chance match elsewhere out of the question.
    for (int mode : {0, 3}) {
        const auto run = Delta(dir, sig, shifted, mode);
        for (const auto& r : Records(dir, run.delta)) {
            EXPECT_NE(r.type, core::kRecordCopy) << mode;
        }
    }
    const auto precise = Delta(dir, sig, shifted, 1);
    // The search matches block 0 at position 3. The literal of 3 bytes is shorter than a block, so
    // alignBlock widens it over that block to 2,051 bytes, and the other 97,952 bytes are copied.
    EXPECT_LT(precise.delta.size(), 4200u);  // the first block or two as literals, the rest copied
    EXPECT_EQ(Rebuild(dir, data, precise.delta), shifted);
}

TEST(LfsCalc, SideBySideCopiesOnlyFromTheSameOffset) {
    CTempFolder dir;
    const std::string data = Noise(20480, 6);
    // Blocks 0 and 1 swapped, block 5 changed.
    std::string changed = data.substr(2048, 2048) + data.substr(0, 2048) + data.substr(4096);
    changed[5 * 2048 + 7] ^= 1;
    const std::string sig = Signature(dir, data);
    const auto sbs = Delta(dir, sig, changed, 3);
    // Running offset in the new file. Copies and literals both advance it, so at each copy it
    // tells where the copied bytes will land, and that must equal the offset they come from.
    uint64_t position = 0;
    for (const auto& r : Records(dir, sbs.delta)) {
        if (r.type == core::kRecordCopy) {
            EXPECT_EQ(r.offset, position);
        }
        if (r.type == core::kRecordCopy || r.type == core::kRecordLiteral) position += r.length;
    }
    const auto fast = Delta(dir, sig, changed, 0);
    // Side by side, blocks 0, 1 and 5 go out as literals, 6,144 bytes; the fast calculator sends
    // only block 5, 2,048 bytes, and copies the two swapped ones from their old places.
    EXPECT_LT(fast.delta.size(), sbs.delta.size());  // the fast calculator finds the swapped blocks
}

TEST(LfsCalc, ModeSelectionAndItsRange) {
    ClfsConfig config;
    for (int bad : {0, 4, -1, 200}) {
        try {
            config.setMode(bad);
            ADD_FAILURE() << bad;
        } catch (const ClfsConfigExceptionOutOfRange& e) {
            EXPECT_STREQ(e.what(), "lfsConfig: out of range");
        }
    }
    for (int good : {1, 2, 3}) {
        config.setMode(good);
        EXPECT_EQ(config.mode, good);
    }
    CTempFolder dir;
    const std::string data = Noise(10000, 7);
    const std::string sig = Signature(dir, data);
    nullstream_type null;
    // The field is set directly here, past the range check of setMode, so 0 and 5 do reach the
    // factory. Any of these values must give the fast calculator instead of an error.
    for (int mode : {0, 2, 5}) {
        core::Cconfig c;
        CCountingClient client;
        c.client = &client;
        c.mode = int8_t(mode);
        istream_type in(dir.Write("in", data));
        EXPECT_NE(dynamic_cast<core::CCalcFast*>(core::CCalcBase::getNewCalcBase(in, null, null, c, false).get()),
                  nullptr)
            << mode;
        // The header carries the configured mode.
        EXPECT_EQ(Delta(dir, sig, data, mode).delta[4], char(mode));
    }
}

TEST(LfsCalc, SignatureOfAnotherVersionIsRefused) {
    CTempFolder dir;
    std::string sig = Signature(dir, Noise(5000, 8));
    // The first byte of a signature is its version. The items behind it stay intact, so the
    // refusal can only come from this byte.
    sig[0] = 2;
    for (int mode : {0, 1, 3}) {
        try {
            Delta(dir, sig, "data", mode);
            ADD_FAILURE() << mode;
        } catch (const CException& e) {
            EXPECT_STREQ(e.what(), "wrong version");
        }
    }
}

TEST(LfsCalc, CancellationLeavesNoEndRecord) {
    CTempFolder dir;
    const std::string data = Noise(300000, 9);
    std::string changed = data;
    changed[150000] ^= 1;
    for (const std::string& prev : {Signature(dir, data), std::string("\x01")}) {
        for (int mode : {0, 1, 3}) {
            CCountingClient client;
            // The file has 147 blocks, so a cancel after 20 comes well before the work is done,
            // whichever calculator runs.
            client.cancelAfter = 20;
            const auto run = Delta(dir, prev, changed, mode, &client);
            // Reading to the end must throw, whether the delta is empty, because the precise
            // calculator was still planning, or stops after some records. A cancelled delta can
            // therefore not pass for a complete one.
            EXPECT_THROW(Records(dir, run.delta), CException) << mode;
        }
    }
    CCountingClient client;
    client.cancelAfter = 10;
    // The version byte and ten items of 24 bytes, 241 in all: what was written before the cancel
    // stays in the file.
    EXPECT_EQ(Signature(dir, data, &client).size(), 1 + 10 * 24u);
}

TEST(LfsCalc, ProgressRunsFromZeroToHundred) {
    CTempFolder dir;
    const std::string data = Noise(3 * 4500 * 2048 / 2, 10);
    CCountingClient client;
    const std::string sig = Signature(dir, data, &client);
    ASSERT_GE(client.progress.size(), 3u);
    EXPECT_EQ(client.progress.front(), 0);
    EXPECT_EQ(client.progress.back(), 100);
    // Before block 0 and every 4,500 blocks: 6,750 blocks report at 0 and at 4,500.
    EXPECT_EQ(client.progress.size(), 3u);
    // Only the final 100 is common to the calculators. The reports in between depend on how each
    // one moves; the precise one, for example, reports by byte position and not by block.
    for (int mode : {0, 1, 3}) {
        CCountingClient delta;
        Delta(dir, sig, data, mode, &delta);
        ASSERT_FALSE(delta.progress.empty());
        EXPECT_EQ(delta.progress.back(), 100) << mode;
    }
}

TEST(LfsCalc, Md5IsSkippedWhenNotAskedFor) {
    CTempFolder dir;
    const std::string data = Noise(10000, 12);
    CCountingClient client;
    ClfsHash hash(&client);
    istream_type in(dir.Write("in", data)), prev(dir.Write("prev", Signature(dir, data)));
    ostream_type newSig(dir.File("ns")), delta(dir.File("d"));
    // The null pointer stands where the MD5 would be returned; the delta must come out complete
    // without it.
    EXPECT_NO_THROW(hash.getFileDiff(in, prev, newSig, delta, nullptr));
    // Closed before it is read back, so that bytes still buffered in the stream reach the file.
    delta.close();
    EXPECT_EQ(Rebuild(dir, data, velko::testing::ReadFile(dir.File("d"))), data);
}

// Signatures are files on disk: a foreign or damaged one must neither hang the calculators nor
// make them copy what the previous version does not hold at that place.
TEST(LfsCalc, ForeignSignatureItemsNeverHangOrMiscopy) {
    CTempFolder dir;
    const std::string data = Noise(20000, 13);
    std::string changed = data;
    changed[9000] ^= 1;
    const std::string sig = Signature(dir, data);
    core::CHashStore real = Load(dir, sig);
    // Zero-length items with the weak sums of real blocks (and MD4 of nothing), between the
    // real ones; a last item claiming the rest of the file with an all-zero strong hash.
    std::string foreign = "\x01";
    uint8_t raw[24];
    uint8_t emptyMd4[16];
    StrongSum(nullptr, 0, emptyMd4);
    for (size_t i = 0; i < real.count(); ++i) {
        // Same offset and weak sum as the real item, but a lower index, so a search in index order
        // meets it first. Its strong sum is right for zero bytes; accepting it would copy nothing,
        // leave the position where it was and repeat forever.
        core::CHashItem zero = real[i];
        zero.length = 0;
        memcpy(zero.strong, emptyMd4, 16);
        zero.ToBinary(raw);
        foreign.append(reinterpret_cast<char*>(raw), 24);
        real[i].ToBinary(raw);
        foreign.append(reinterpret_cast<char*>(raw), 24);
    }
    core::CHashItem huge = real[real.count() - 1];
    // 1 GiB, far beyond the 20,000 bytes of the file, so the length has to be checked before any
    // bytes are compared or copied.
    huge.length = 0x40000000;
    memset(huge.strong, 0, 16);
    huge.ToBinary(raw);
    foreign.append(reinterpret_cast<char*>(raw), 24);
    const std::string tail = data.substr(data.size() - 1000);
    for (int mode : {0, 1, 3}) {
        // An in-place edit, a file shorter than one block, and three whole blocks followed by a
        // single byte, so that both full blocks and odd tails meet the foreign items.
        for (const std::string& file : {changed, tail, std::string(data.substr(0, 2048 * 3) + "x")}) {
            const auto run = Delta(dir, foreign, file, mode);
            // Rebuilt from the real data and not from what the signature claims, so a copy based
            // on a false item shows up as wrong bytes or as an error.
            ASSERT_EQ(Rebuild(dir, data, run.delta), file) << mode;
            ExpectSignatureOf(dir, run.newSignature, file, "foreign");
        }
    }
}

TEST(LfsCalc, CopyLimitSplitsLongUnchangedRuns) {
    CTempFolder dir;
    const std::string data = Noise(40000, 14);
    const std::string sig = Signature(dir, data);
    for (int mode : {0, 1, 3}) {
        const auto run = Delta(dir, sig, data, mode, nullptr, 10000);
        size_t copies = 0;
        for (const auto& r : Records(dir, run.delta)) {
            if (r.type != core::kRecordCopy) continue;
            ++copies;
            EXPECT_LE(r.length, 10000u);
        }
        // A fifth block would make 10,240 bytes, over the limit of 10,000. The 40,000 bytes are 20
        // blocks: 16 in the four full runs, and a last run of 7,232 bytes.
        EXPECT_EQ(copies, 5u) << mode;  // 4 runs of 4 blocks (8,192 bytes), then the last blocks
        EXPECT_EQ(Rebuild(dir, data, run.delta), data);
    }
}

TEST(LfsCalc, AFileThatEndsBeforeItsSizeIsAnError) {
    CTempFolder dir;
    const std::string data = Noise(3 << 20, 15);
    const std::string path = dir.Write("in", data);
    CCountingClient client;
    ClfsHash hash(&client);
    istream_type in(path);
    ostream_type out(dir.File("sig"));
    // Cut the file after the reader took its size.
    core::CFileHash file(in, hash, false);
    ASSERT_EQ(truncate(path.c_str(), 1 << 20), 0);
    EXPECT_NE(file.data(0, 100), nullptr);
    // Offset 2 MiB lies inside the 3 MiB the reader noted but beyond the 1 MiB left on disk. The
    // missing bytes must raise an error and not be hashed as if they had been read.
    EXPECT_THROW(file.data(2 << 20, 100), CException);
}

}  // namespace
}  // namespace lfs
