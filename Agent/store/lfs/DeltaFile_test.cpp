// The delta file writer (record layout, merged copies, split literals) and the reader that takes
// delta files from disk (every malformed or truncated record refused, never an over-read).
#include "Agent/store/lfs/DeltaFile.h"

#include <gtest/gtest.h>

#include "Agent/store/lfs/LfsTesting.h"

namespace lfs::core {
namespace {

using lfs::testing::Records;
using lfs::testing::SRecord;
using velko::testing::CTempFolder;
using velko::testing::ReadFile;

// Writes records through CSDeltaFile into a file and returns its bytes.
template <typename F>
std::string Written(CTempFolder& dir, F&& write) {
    {
        // The stream is closed, and then destroyed with this scope, before the file is read back,
        // so the returned bytes hold whatever `write` produced, including output the stream still
        // buffered.
        ostream_type out(dir.File("written"));
        CSDeltaFile delta(out);
        write(delta);
        out.close();
    }
    return ReadFile(dir.File("written"));
}

TEST(LfsDeltaWriter, CopiesThatContinueEachOtherAreMerged) {
    CTempFolder dir;
    const std::string bytes = Written(dir, [](CSDeltaFile& d) {
        d.writeHeader(kDeltaAgainstSignature, 2);
        d.writeCopy(0, 2048);
        d.writeCopy(2048, 2048);   // continues: merged
        d.writeCopy(8192, 100);    // elsewhere: the held copy goes out first
        d.writeLiteral(reinterpret_cast<const uint8_t*>("xy"), 2);
        d.writeLiteral(nullptr, 0);  // nothing
        d.writeCopy(8292, 10);     // continues the copy before the literal, yet not merged over it
        d.writeEnd(0x01020304);
    });
    // Each triple is type, offset, length; for the header the last field holds the kind. The first
    // two copies touch (0 + 2048 = 2048) and become one of 4096 bytes. The empty literal leaves no
    // record.
    const std::vector<SRecord> expected = {{0, 0, 1}, {1, 0, 4096}, {1, 8192, 100}, {2, 0, 2}, {1, 8292, 10}, {3, 0, 0}};
    EXPECT_EQ(Records(dir, bytes), expected);
    // The explicit length 5 keeps the zero bytes, at which a plain C string would stop. The bytes
    // are type 0, payload length 2, kind 1, mode 2.
    EXPECT_EQ(bytes.substr(0, 5), std::string("\x00\x00\x02\x01\x02", 5));
    EXPECT_EQ(bytes.substr(bytes.size() - 7), std::string("\x03\x00\x04\x01\x02\x03\x04", 7));
}

TEST(LfsDeltaWriter, LiteralsAreCutInto65535ByteRecords) {
    CTempFolder dir;
    const std::string data = lfs::testing::Noise(70000, 9);
    const std::string bytes = Written(dir, [&](CSDeltaFile& d) {
        d.writeHeader(kDeltaInitial, 0);
        d.writeLiteral(reinterpret_cast<const uint8_t*>(data.data()), data.size());
        d.writeEnd(0);
    });
    // 70,000 bytes fill one record of 65,535 and leave 4,465 for the second.
    const std::vector<SRecord> expected = {{0, 0, 2}, {2, 0, 65535}, {2, 0, 4465}, {3, 0, 0}};
    EXPECT_EQ(Records(dir, bytes), expected);
    // The first literal starts at byte 5, right behind the 5-byte header record, and its length
    // field is at its largest value, 0xffff.
    EXPECT_EQ(bytes.substr(5, 3), std::string("\x02\xff\xff", 3));
    // Header record, two literals with 3 bytes in front of each payload, and the end record:
    // 70,018 bytes in all.
    EXPECT_EQ(bytes.size(), 5 + 3 + 65535 + 3 + 4465 + 7u);
}

// An unchanged run of 4 GiB or more merged into one copy wrapped its 32-bit length.
TEST(LfsDeltaWriter, MergedCopyIsWrittenBeforeItsLengthWouldPass32Bits) {
    CTempFolder dir;
    const std::string bytes = Written(dir, [](CSDeltaFile& d) {
        d.writeHeader(kDeltaAgainstSignature, 2);
        d.writeCopy(0, 0xFFFFF000u);
        d.writeCopy(0xFFFFF000u, 0x1000);  // would make 2^32: written apart
        // This copy starts where the second one ends (0xFFFFF000 + 0x1000 = 2^32), so these two
        // merge into 6,144 bytes although neither could join the first.
        d.writeCopy(0x100000000ull, 2048);
        d.writeEnd(0);
    });
    const std::vector<SRecord> expected = {
        {0, 0, 1}, {1, 0, 0xFFFFF000u}, {1, 0xFFFFF000u, 0x1000 + 2048}, {3, 0, 0}};
    EXPECT_EQ(Records(dir, bytes), expected);

    const std::string limited = Written(dir, [](CSDeltaFile& d) {
        d.setMaxCopyLength(0xFFFFFFFFu);
        d.writeHeader(kDeltaAgainstSignature, 2);
        // This copy alone fills the limit exactly, so it must stay whole, while one more adjoining
        // byte has to open a new record.
        d.writeCopy(0, 0xFFFFFFFFu);
        d.writeCopy(0xFFFFFFFFu, 1);
        d.writeEnd(0);
    });
    const std::vector<SRecord> split = {{0, 0, 1}, {1, 0, 0xFFFFFFFFu}, {1, 0xFFFFFFFFu, 1}, {3, 0, 0}};
    EXPECT_EQ(Records(dir, limited), split);
}

TEST(LfsDeltaReader, RefusesMalformedFiles) {
    CTempFolder dir;
    const std::string header("\x00\x00\x02\x01\x00", 5);
    const std::string initial("\x00\x00\x02\x02\x00", 5);
    const std::string end("\x03\x00\x04\x00\x00\x00\x00", 7);
    // Type 1, payload length 12, offset 0 as eight bytes, length 4 as four bytes. The cases below
    // damage or reorder these well-formed pieces, so each one breaks a single rule.
    const std::string copy("\x01\x00\x0c\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x04", 15);
    const struct {
        const char* name;
        std::string bytes;
    } cases[] = {
        {"empty", ""},
        {"no header first", end},
        {"header cut short", header.substr(0, 4)},
        {"header of wrong length", std::string("\x00\x00\x03\x01\x00\x00", 6) + end},
        {"unknown kind", std::string("\x00\x00\x02\x07\x00", 5) + end},
        {"second header", header + header + end},
        {"no end record", header + copy},
        {"copy of wrong length", header + std::string("\x01\x00\x0b", 3) + std::string(11, '\0') + end},
        {"copy of length 0", header + copy.substr(0, 11) + std::string(4, '\0') + end},
        {"copy in an initial delta", initial + copy + end},
        {"literal of length 0", header + std::string("\x02\x00\x00", 3) + end},
        {"literal longer than the file", header + std::string("\x02\xff\xff", 3) + "abc"},
        {"end record cut short", header + end.substr(0, 6)},
        {"end record of wrong length", header + std::string("\x03\x00\x05", 3) + std::string(5, '\0')},
        {"bytes after the end", header + end + "x"},
        {"unknown record type", header + std::string("\x09\x00\x00", 3) + end},
    };
    for (const auto& c : cases) {
        const std::string path = dir.Write("bad", c.bytes);
        istream_type in(path);
        // The reader is built inside the checked block because the constructor may be the one that
        // throws. The loop reads to the end since some faults show late: "bytes after the end" is
        // reached only once the end record has been read.
        EXPECT_THROW(
            {
                CSDeltaReader reader(in);
                SDeltaRecord r;
                while (reader.next(r)) {
                }
            },
            CException)
            << c.name;
    }
    // The same pieces undamaged must pass: this shows that the refusals above come from the damage
    // and not from the pieces. The three records are header, copy and end.
    const std::string path = dir.Write("good", header + copy + end);
    istream_type in(path);
    CSDeltaReader reader(in);
    SDeltaRecord r;
    int n = 0;
    while (reader.next(r)) ++n;
    EXPECT_EQ(n, 3);
}

TEST(LfsDeltaReader, ApplyChecksCopyRangesAndTheCrc) {
    CTempFolder dir;
    const std::string base = "0123456789";
    // Golden: an unchanged "0123456789" (one copy, CRC 0xa684c7c6).
    const std::string same("\x00\x00\x02\x01\x00\x01\x00\x0c\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x0a"
                           "\x03\x00\x04\xa6\x84\xc7\xc6",
                           27);
    EXPECT_EQ(lfs::testing::Rebuild(dir, base, same), base);
    std::string badCrc = same;
    // Flips the lowest bit of the stored CRC only, so the copy is still valid and the checksum
    // alone must cause the refusal.
    badCrc.back() ^= 1;
    EXPECT_THROW(lfs::testing::Rebuild(dir, base, badCrc), CException);
    std::string beyond = same;
    beyond[19] = '\x0b';  // 11 bytes of a 10-byte base
    EXPECT_THROW(lfs::testing::Rebuild(dir, base, beyond), CException);
    std::string farOffset = same;
    farOffset[8] = '\x01';  // offset 2^40
    EXPECT_THROW(lfs::testing::Rebuild(dir, base, farOffset), CException);
}

}  // namespace
}  // namespace lfs::core
