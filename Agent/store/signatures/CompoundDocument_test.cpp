/*
 * Exercises the compound document reader on documents made by the gsf tool and cross-read with
 * olefile, on small ones built byte by byte, and on damaged ones with loops, deep nesting, shared
 * chains or far offsets. The usual path is to describe entries in a CCfbBuilder, call Finish to
 * lay out the sectors, write the bytes to a temporary folder and read them back through SDoc.
 * Order matters: edits that need sector positions come after Finish, and an SDoc must be loaded
 * before it is listed or its streams are opened.
 */
#include "Agent/store/signatures/CompoundDocument.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <random>
#include <sstream>

#include "Agent/store/signatures/CfbTestSupport.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/TempFolder.h"

namespace velko::signatures {
namespace {

using testing::CCfbBuilder;
using velko::testing::CTempFolder;
using velko::testing::ReadFile;
using velko::testing::RunProgram;
using velko::testing::WriteFile;

// Code units from 0x80 up become '?', so two different names could compare equal after this. The
// names used in these tests are ASCII, for which the conversion is exact.
std::string Narrow(const std::wstring& w) {
    std::string s;
    for (wchar_t c : w) s += c < 0x80 ? char(c) : '?';
    return s;
}

// One generator call per byte and a fixed seed make the content repeatable: the same arguments
// give the same bytes, and a longer string begins with the shorter one of the same seed. Tests
// rely on this when they build the expected data a second time.
std::string Noise(size_t size, uint32_t seed) {
    std::mt19937 gen(seed);
    std::string s(size, '\0');
    for (char& c : s) c = char(gen() & 0xFF);
    return s;
}

// A document opened for reading, kept together with its file.
struct SDoc {
    // The reader takes ownership of the file pointer, which is null when the path cannot be
    // opened. Construction still succeeds then, and the failure shows up in Load.
    explicit SDoc(const std::string& path) : reader(CreateFileReader(path)), doc(reader) {}
    bool Load() { return doc.Load(); }
    // The paths come out of a std::set, so expected lists must be written in code-unit order, not
    // in the order the entries were added.
    std::vector<std::string> List() {
        std::set<std::wstring> paths;
        doc.ExportStreamList(paths);
        std::vector<std::string> out;
        for (const auto& p : paths) out.push_back(Narrow(p));
        return out;
    }
    // The stream as the signatures read it: sector by sector.
    bool ReadSectors(const std::wstring& path, std::string& out) {
        // OpenStream leaves the first sector loaded, which is why the loop takes data before it
        // calls LoadNextSector. False means the stream did not open, and out then keeps its old
        // content. A chain that ends early still returns true, with fewer bytes.
        CSectorReader r(doc);
        if (!doc.OpenStream(path, r)) return false;
        out.clear();
        do {
            uint32_t n = 0;
            const uint8_t* data = r.SectorData(n);
            out.append(reinterpret_cast<const char*>(data), n);
        } while (r.LoadNextSector());
        return true;
    }
    // Byte by byte up to size, then one byte more, whose error text is returned.
    std::string ReadBytes(const std::wstring& path, size_t size, std::string& out) {
        // The text tells the two ends apart: "end of file" once the stream's stated size is used
        // up, "end of stream" when its chain runs out before that. The prefix "early: " marks an
        // error that came within the first size bytes.
        CSectorReader r(doc);
        if (!doc.OpenStream(path, r)) return "not opened";
        out.resize(size);
        try {
            r.readBytes(out.data(), size);
        } catch (const std::exception& e) {
            return std::string("early: ") + e.what();
        }
        try {
            r.readByte();
        } catch (const std::exception& e) {
            return e.what();
        }
        return "no error";
    }
    // Must stay declared before doc: members are built in declaration order, and doc keeps a
    // reference to this reader for its whole life.
    CFileReader reader;
    CDocFile doc;
};

// The bytes are taken at the moment of the call, so header fields and tables changed after Finish
// still reach the file.
std::string WriteDoc(const CTempFolder& tmp, const std::string& name, const CCfbBuilder& b) {
    return tmp.Write(name, b.Bytes());
}

// --- Documents made by libgsf, read back as olefile reads them ---------------------------------

TEST(CompoundDocument, DocumentsMadeByGsfListAndReadAsOlefileDoes) {
    CTempFolder tmp;
    // The sizes 4095 and 4096 sit on either side of the format's usual 4096-byte limit, below
    // which a stream is kept in short sectors. The names cover nesting, spaces and leading control
    // characters.
    const std::map<std::string, std::string> files = {
        {"Workbook", Noise(5000, 1)},
        {"big", Noise(70000, 2)},
        {"\x05SummaryInformation", Noise(300, 3)},
        {"\x01Ole", Noise(20, 9)},
        {"Sub/small", "hello\n"},
        {"Sub/Deeper/exact4096", Noise(4096, 4)},
        {"Sub/Deeper/short4095", Noise(4095, 5)},
        {"Sub/Deeper/one", "x"},
        {"Storage 2/Current User", Noise(100, 6)},
        {"Storage 2/\x05SummaryInformation", Noise(800, 7)},
    };
    for (const auto& [path, data] : files) tmp.Write("src/" + path, data);
    std::vector<std::string> argv = {"/usr/bin/gsf", "createole", tmp / "doc.ole"};
    // Just the top-level names are passed. Sub and Storage 2 are folders, which gsf stores as
    // storages together with what they hold.
    for (const char* top : {"Workbook", "big", "\x05SummaryInformation", "\x01Ole", "Sub", "Storage 2"})
        argv.push_back(tmp / ("src/" + std::string(top)));
    ASSERT_EQ(RunProgram(argv, "", tmp / "gsf.out", tmp / "gsf.err"), 0) << "gsf (libgsf-bin) is needed: scripts/install-deps.sh";

    // Control characters are printed as & and their number, the form the reader's own listing
    // uses, so the two lists can be compared directly: the code 5 before SummaryInformation gives
    // &5SummaryInformation.
    const std::string script =
        "import hashlib, sys, olefile\n"
        "o = olefile.OleFileIO(sys.argv[1])\n"
        "for parts in o.listdir(streams=True, storages=False):\n"
        "    name = '/'.join(''.join(c if ord(c) > 31 else '&%X' % ord(c) for c in p) for p in parts)\n"
        "    data = o.openstream(parts).read()\n"
        "    print('%s\\t%d\\t%s' % (name, len(data), hashlib.md5(data).hexdigest()))\n";
    tmp.Write("list.py", script);
    ASSERT_EQ(RunProgram({"/usr/bin/python3", tmp / "list.py", tmp / "doc.ole"}, "", tmp / "olefile.out"), 0)
        << "python3-olefile is needed: scripts/install-deps.sh";
    std::map<std::string, std::string> expected;  // path -> size and content
    std::istringstream lines(ReadFile(tmp / "olefile.out"));
    for (std::string line; std::getline(lines, line);) {
        std::string name = line.substr(0, line.find('\t'));
        expected[name] = line.substr(line.find('\t') + 1);
    }
    // Confirms that every source file became one stream before the reader is judged against this
    // list.
    ASSERT_EQ(expected.size(), files.size());

    SDoc doc(tmp / "doc.ole");
    ASSERT_TRUE(doc.Load());
    std::vector<std::string> listed = doc.List();
    std::vector<std::string> wanted;
    for (const auto& e : expected) wanted.push_back(e.first);
    EXPECT_EQ(listed, wanted);  // both in code-unit order
    for (const auto& [path, data] : files) {
        std::string name;
        // This writes the code in decimal while the script writes it in hexadecimal. They agree
        // for the codes 1 and 5 used here, but would differ from 10 up.
        for (char c : path) name += (unsigned char)c > 31 ? std::string(1, c) : "&" + std::to_string(int(c));
        std::wstring wide(name.begin(), name.end());
        std::string sectorwise, bytewise;
        ASSERT_TRUE(doc.ReadSectors(wide, sectorwise)) << name;
        // Compared inside EXPECT_TRUE so that a failure prints the size rather than up to 70000
        // bytes of noise.
        EXPECT_TRUE(sectorwise == data) << name << ": " << sectorwise.size() << " bytes read";
        EXPECT_EQ(doc.ReadBytes(wide, data.size(), bytewise), "end of file") << name;
        EXPECT_TRUE(bytewise == data) << name;
        EXPECT_TRUE(expected.count(name)) << name;
    }
}

// --- Edge cases of the format, on documents built byte by byte --------------------------------

TEST(CompoundDocument, HeaderVariantsAndNames) {
    CTempFolder tmp;
    // setup changes the description before Finish lays it out. afterLayout runs once positions are
    // settled, as the case that moves dirStart to sector 5000 needs.
    struct SCase {
        const char* what;
        std::function<void(CCfbBuilder&)> setup;
        std::vector<std::string> listed;  // empty: the load fails
        std::function<void(CCfbBuilder&)> afterLayout = {};
    };
    const std::vector<SCase> cases = {
        {"usual magic", [](CCfbBuilder&) {}, {"A", "B"}},
        {"older magic", [](CCfbBuilder& b) { b.magic = std::string("\x0E\x11\xFC\x0D\xD0\xCF\x11\xE0", 8); }, {"A", "B"}},
        {"other magic", [](CCfbBuilder& b) { b.magic[7] = 0; }, {}},
        {"byte order FF FE reads everything big-endian",
         [](CCfbBuilder& b) {
             // The mark in the header and the order of the written values are set separately. This
             // case changes both and must load; the next one changes the values alone, and that
             // mismatch must make the load fail.
             b.byteOrder[0] = 0xFF;
             b.byteOrder[1] = 0xFE;
             b.bigEndian = true;
         },
         {"A", "B"}},
        {"big-endian values under a little-endian mark", [](CCfbBuilder& b) { b.bigEndian = true; }, {}},
        {"name of code unit 1 and Ole", [](CCfbBuilder& b) { b.entries[1].name = u"\x01Ole"; }, {"&1Ole", "B"}},
        {"name length 1 reads all 32 code units",
         [](CCfbBuilder& b) {
             // Exactly 32 code units, 26 letters and 6 digits, which fill the entry's 64-byte name
             // field and leave no room for a terminator.
             b.entries[1].name = u"ABCDEFGHIJKLMNOPQRSTUVWXYZ012345";
             b.entries[1].nameLength = 1;
         },
         {"ABCDEFGHIJKLMNOPQRSTUVWXYZ012345", "B"}},
        {"name length 0 is an empty name, left out", [](CCfbBuilder& b) { b.entries[2].nameLength = 0; }, {"A"}},
        {"an unnamed entry takes its siblings with it", [](CCfbBuilder& b) { b.entries[1].nameLength = 0; }, {}},
        {"root without a name", [](CCfbBuilder& b) { b.entries[0].nameLength = 0; }, {}},
        {"root without children", [](CCfbBuilder& b) { b.entries[0].child = kSectorFree; }, {}},
        {"directory start past the end", [](CCfbBuilder&) {}, {}, [](CCfbBuilder& b) { b.dirStart = 5000; }},
    };
    for (const SCase& c : cases) {
        CCfbBuilder b;
        // A braced list is evaluated left to right, so A is entry 1 and B entry 2, the indexes the
        // cases use; entry 0 is the root.
        b.Children(0, {b.Add(u"A", 2, "alpha"), b.Add(u"B", 2, "beta")});
        c.setup(b);
        b.Finish();
        if (c.afterLayout) c.afterLayout(b);
        SDoc doc(WriteDoc(tmp, "doc", b));
        bool loaded = doc.Load();
        EXPECT_EQ(loaded, !c.listed.empty()) << c.what;
        if (loaded) {
            EXPECT_EQ(doc.List(), c.listed) << c.what;
            // Reading the last listed stream shows that its start and size were decoded too, not
            // just its name. It is A in the case that drops B, and B in the others that load.
            const std::string& last = c.listed.back();
            std::string data;
            EXPECT_TRUE(doc.ReadSectors(std::wstring(last.begin(), last.end()), data)) << c.what;
            EXPECT_EQ(data, last == "A" ? "alpha" : "beta") << c.what;
        }
    }
}

TEST(CompoundDocument, ShiftsOtherThanNineOrTwelveAndSixAreRefused) {
    CTempFolder tmp;
    // Besides near misses such as 8 and 10, the list holds 31, which would mean sectors of 2 GiB,
    // and 32 and 0xFFFF, for which shifting a 32-bit value is undefined in C++.
    for (auto [shift, shortShift] : std::vector<std::pair<uint16_t, uint16_t>>{
             {9, 6}, {12, 6}, {0, 6}, {7, 6}, {8, 6}, {10, 6}, {13, 6}, {31, 6}, {32, 6}, {0xFFFF, 6}, {9, 5}, {9, 7},
             {9, 31}, {9, 0}}) {
        CCfbBuilder b;
        b.Children(0, {b.Add(u"A", 2, "alpha")});
        b.Finish();
        b.sectorShift = shift;
        b.shortShift = shortShift;
        std::string bytes = b.Bytes();
        // A 4096-byte sector table and directory at 512 + n x 4096 for the shift-12 case.
        if (shift == 12) bytes.resize(512 + 4096 * (b.sectors.size() + 1), '\0');
        SDoc doc(tmp.Write("doc", bytes));
        // Shift 12 is an accepted value, yet this file must fail: its sectors were laid out 512
        // bytes apart and the reader looks for them 4096 apart. The next test loads a real
        // 4096-byte layout.
        bool expected = (shift == 9) && shortShift == 6;
        EXPECT_EQ(doc.Load(), expected) << shift << "/" << shortShift;
    }
}

TEST(CompoundDocument, TwelveBitSectorsArePlacedLikeNineBitOnes) {
    // 4096-byte sectors at 512 + n x 4096: the sector table in sector 0, the directory in 1.
    std::string bytes(512 + 2 * 4096, '\0');
    CCfbBuilder b;
    b.Children(0, {b.Add(u"A", 2)});
    b.entries[1].placed = true;
    b.entries[1].start = kSectorEndOfChain;
    b.Finish();
    // The builder supplies just the header and the two directory entries here; the sectors
    // themselves are placed by hand below.
    std::string header = b.Bytes().substr(0, 512);
    // Low byte of the sector shift at offset 30 of the header; the high byte is already zero.
    header[30] = 12;
    auto put32 = [&](size_t at, uint32_t v) {
        for (int i = 0; i < 4; ++i) bytes[at + i] = char((v >> (8 * i)) & 0xFF);
    };
    // The header has to be copied before the put32 calls, which patch fields inside it and would
    // otherwise be overwritten.
    bytes.replace(0, 512, header);
    put32(48, 1);   // directory
    put32(60, kSectorEndOfChain);
    put32(76, 0);   // sector table sector
    // The header holds 109 master entries, from offset 76 up to 76 + 109 x 4 = 512. The first
    // names sector 0 and the other 108 are free.
    for (int i = 1; i < 109; ++i) put32(76 + i * 4, kSectorFree);
    // Sector 0 is the table itself and marks its own slot as such. Sector 1, the directory, is a
    // chain of one. The remaining slots of the 4096 / 4 = 1024 are free.
    put32(512 + 0, kSectorTableSector);
    put32(512 + 4, kSectorEndOfChain);
    for (int i = 2; i < 1024; ++i) put32(512 + i * 4, kSectorFree);
    std::string dir = b.Entry(b.entries[0]) + b.Entry(b.entries[1]);
    // Sector 1 starts at 512 + 4096 = 4608. The rest of the directory sector stays zero, and those
    // blank entries must not appear in the listing.
    bytes.replace(512 + 4096, dir.size(), dir);
    CTempFolder tmp;
    SDoc doc(tmp.Write("doc", bytes));
    ASSERT_TRUE(doc.Load());
    EXPECT_EQ(doc.doc.m_Header.m_SectorSize, 4096u);
    EXPECT_EQ(doc.List(), std::vector<std::string>{"A"});
}

TEST(CompoundDocument, TreeFromSiblingLinks) {
    CTempFolder tmp;
    {
        // Sibling tree: A is the child, with B left and C right; S a storage holding D.
        CCfbBuilder b;
        // The ids follow the order of the calls: A 1, B 2, C 3, S 4 and D 5, with the root as 0.
        uint32_t a = b.Add(u"A", 2, "a"), bb = b.Add(u"B", 2, "b"), c = b.Add(u"C", 2, "c");
        uint32_t s = b.Add(u"S", 1), d = b.Add(u"D", 2, "d");
        b.entries[0].child = a;
        b.entries[a].left = bb;
        b.entries[a].right = c;
        b.entries[c].right = s;
        b.entries[s].child = d;
        // Links back to entries already in the tree are left out, so the tree stays finite.
        b.entries[d].left = a;
        b.entries[d].right = s;
        b.entries[bb].left = 0;
        b.Finish();
        SDoc doc(WriteDoc(tmp, "doc", b));
        ASSERT_TRUE(doc.Load());
        // B, C and S hang under the root although they are reached through A, because sibling
        // links stay on one level. S shows up just as part of S/D, since the listing holds leaves.
        EXPECT_EQ(doc.List(), (std::vector<std::string>{"A", "B", "C", "S/D"}));
    }
    {
        // Two children of one name: the one hooked last stays (the right sibling comes last).
        CCfbBuilder b;
        // Children are kept in a map keyed by name, so two entries called Same cannot both remain.
        uint32_t first = b.Add(u"Same", 2, "first"), second = b.Add(u"Same", 2, "second");
        b.Children(0, {first, second});
        b.Finish();
        SDoc doc(WriteDoc(tmp, "doc2", b));
        ASSERT_TRUE(doc.Load());
        std::string data;
        ASSERT_TRUE(doc.ReadSectors(L"Same", data));
        EXPECT_EQ(data, "second");
    }
    {
        // An empty storage is listed like a stream; a missing path is not found.
        CCfbBuilder b;
        b.Children(0, {b.Add(u"Empty", 1), b.Add(u"X", 2, "x")});
        b.Finish();
        SDoc doc(WriteDoc(tmp, "doc3", b));
        ASSERT_TRUE(doc.Load());
        EXPECT_EQ(doc.List(), (std::vector<std::string>{"Empty", "X"}));
        std::string data;
        EXPECT_FALSE(doc.ReadSectors(L"Nope", data));
        // X is a stream and has no children, so a path that goes on below it finds nothing.
        EXPECT_FALSE(doc.ReadSectors(L"X/Nope", data));
    }
}

TEST(CompoundDocument, StreamsInShortAndRegularSectors) {
    CTempFolder tmp;
    CCfbBuilder b;
    // 4095 bytes take 64 short sectors, the last holding 63 bytes; 4096 bytes fill 8 regular
    // sectors exactly. Both a partial and a full last sector are covered.
    const std::string s4095 = Noise(4095, 11), s4096 = Noise(4096, 12), tiny = "abc";
    uint32_t shortOne = b.Add(u"Short", 2, s4095), longOne = b.Add(u"Long", 2, s4096);
    uint32_t tinyOne = b.Add(u"Tiny", 2, tiny), empty = b.Add(u"Empty", 2, "");
    b.Children(0, {shortOne, longOne, tinyOne, empty});
    b.Finish();
    SDoc doc(WriteDoc(tmp, "doc", b));
    ASSERT_TRUE(doc.Load());
    struct SCase {
        std::wstring path;
        std::string data;
        // Shows which kind of sector was read: 64 for a short one, 512 for a regular one, and 3
        // where the stream ends within its first sector.
        uint32_t firstSectorBytes;
    };
    for (const SCase& c : std::vector<SCase>{{L"Short", s4095, 64}, {L"Long", s4096, 512}, {L"Tiny", tiny, 3}}) {
        CSectorReader r(doc.doc);
        ASSERT_TRUE(doc.doc.OpenStream(c.path, r)) << Narrow(c.path);
        uint32_t n = 0;
        r.SectorData(n);
        EXPECT_EQ(n, c.firstSectorBytes) << Narrow(c.path);
        std::string data;
        EXPECT_EQ(doc.ReadBytes(c.path, c.data.size(), data), "end of file") << Narrow(c.path);
        EXPECT_TRUE(data == c.data) << Narrow(c.path);
    }
    // A zero-length stream is listed, but there is nothing to open.
    EXPECT_EQ(doc.List(), (std::vector<std::string>{"Empty", "Long", "Short", "Tiny"}));
    std::string data;
    EXPECT_FALSE(doc.ReadSectors(L"Empty", data));
}

TEST(CompoundDocument, ChainLongerThanTheStreamReportsOnlyItsBytes) {
    CTempFolder tmp;
    CCfbBuilder b;
    uint32_t s = b.Add(u"S", 2);
    b.Children(0, {s});
    b.entries[s].placed = true;
    // Three sectors, 1536 bytes, are chained for a stream that claims 600.
    b.entries[s].start = b.AddChain(Noise(512 * 3, 21));
    b.entries[s].size = 600;
    b.minStreamSize = 512;  // a regular stream
    b.Finish();
    SDoc doc(WriteDoc(tmp, "doc", b));
    ASSERT_TRUE(doc.Load());
    CSectorReader r(doc.doc);
    ASSERT_TRUE(doc.doc.OpenStream(L"S", r));
    std::vector<uint32_t> counts;
    do {
        uint32_t n = 0;
        r.SectorData(n);
        counts.push_back(n);
    } while (r.LoadNextSector());
    // 512 + 88 = 600. The third sector is still walked, but it reports no bytes because the
    // stream's size is already used up.
    EXPECT_EQ(counts, (std::vector<uint32_t>{512, 88, 0}));
    std::string data;
    EXPECT_EQ(doc.ReadBytes(L"S", 600, data), "end of file");
    EXPECT_EQ(data, Noise(512 * 3, 21).substr(0, 600));
}

TEST(CompoundDocument, ChainShorterThanTheStreamEndsTheStream) {
    CTempFolder tmp;
    CCfbBuilder b;
    uint32_t s = b.Add(u"S", 2);
    b.Children(0, {s});
    b.entries[s].placed = true;
    b.entries[s].start = b.AddChain(Noise(512 * 2, 22));
    // The size claims 5000 bytes while the chain holds 2 x 512 = 1024.
    b.entries[s].size = 5000;
    b.Finish();
    SDoc doc(WriteDoc(tmp, "doc", b));
    ASSERT_TRUE(doc.Load());
    std::string data;
    // Byte 1025 needs a third sector that the chain does not have, and the stated size is not
    // reached, so the text is "end of stream". One line on, the same byte falls inside the counted
    // read and the error comes early.
    EXPECT_EQ(doc.ReadBytes(L"S", 1024, data), "end of stream");
    EXPECT_EQ(doc.ReadBytes(L"S", 1025, data), "early: end of stream");
}

TEST(CompoundDocument, ShortFilesFailOrThrowAsTheirLengthSays) {
    CTempFolder tmp;
    CCfbBuilder b;
    b.Children(0, {b.Add(u"A", 2, "alpha")});
    b.Finish();
    const std::string whole = b.Bytes();
    // Shorter than the header's fields: the load fails.
    for (size_t size : {0, 7, 8, 40, 75}) {
        // The fields before the master entries end at offset 76, so 75 bytes lack just the last
        // byte of the last field.
        SDoc doc(tmp.Write("doc", whole.substr(0, size)));
        EXPECT_FALSE(doc.Load()) << size;
    }
    // Ending among the header's master entries: the error goes to the caller.
    for (size_t size : {76, 300, 511}) {
        // The fields are complete here and the file ends within the 109 entries that follow:
        // before the first at 76, after (300 - 76) / 4 = 56 of them at 300, and one byte short of
        // the last at 511.
        SDoc doc(tmp.Write("doc", whole.substr(0, size)));
        try {
            doc.Load();
            ADD_FAILURE() << size << ": no exception";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "readByte failed") << size;
        }
    }
    // No file at all.
    SDoc missing(tmp / "missing");
    // The null pointer is kept by the reader, and Load has to turn it into a plain false.
    EXPECT_EQ(missing.reader.File(), nullptr);
    EXPECT_FALSE(missing.Load());
}

// --- Hostile documents: each fails (or is cut) in bounded time and memory ----------------------

TEST(CompoundDocument, LoopsInEveryChainEndTheWalk) {
    CTempFolder tmp;
    struct SCase {
        const char* what;
        // Runs after Finish, because the start sectors and tables it bends are known only then.
        std::function<void(CCfbBuilder&)> bend;
        bool loads;
        const char* stream;  // read to its end; nullptr: none
    };
    const std::vector<SCase> cases = {
        {"stream chain onto itself",
         [](CCfbBuilder& b) { b.fat[b.entries[2].start + 2] = b.entries[2].start; }, true, nullptr},
        {"short stream chain onto itself",
         [](CCfbBuilder& b) { b.minifat[b.entries[1].start + 1] = b.entries[1].start; }, true, nullptr},
        {"directory chain onto itself", [](CCfbBuilder& b) { b.fat[b.dirStart] = b.dirStart; }, true, nullptr},
        {"short table chain onto itself", [](CCfbBuilder& b) { b.fat[b.miniFatStart] = b.miniFatStart; }, true,
         nullptr},
        {"master chain onto itself",
         [](CCfbBuilder& b) {
             // Taken before push_back, so it is the id the new sector is about to get.
             b.masterStart = uint32_t(b.sectors.size());
             std::string s(512, '\0');
             for (int i = 0; i < 127; ++i) b.Put32(s, size_t(i) * 4, kSectorFree);
             // The last 4 of the 512 bytes, after 127 entries, link to the next master sector;
             // here they name the sector itself.
             b.Put32(s, 508, b.masterStart);
             b.sectors.push_back(s);
         },
         true, nullptr},
        {"child links in a cycle",
         [](CCfbBuilder& b) {
             b.entries[1].child = 2;
             b.entries[2].child = 1;
             b.entries[1].type = 1;
         },
         true, nullptr},
    };
    for (const SCase& c : cases) {
        CCfbBuilder b;
        uint32_t shortOne = b.Add(u"Short", 2, Noise(300, 31)), longOne = b.Add(u"Long", 2, Noise(3000, 32));
        // With the limit at 1000, the 300-byte stream takes 5 short sectors and the 3000-byte one
        // 6 regular sectors, long enough for the links bent above to lie inside their chains.
        b.minStreamSize = 1000;
        b.Children(0, {shortOne, longOne});
        b.Finish();
        c.bend(b);
        SDoc doc(WriteDoc(tmp, "doc", b));
        auto started = std::chrono::steady_clock::now();
        EXPECT_EQ(doc.Load(), c.loads) << c.what;
        std::set<std::wstring> paths;
        doc.doc.ExportStreamList(paths);
        for (const auto& path : paths) {
            std::string data;
            doc.ReadSectors(path, data);
            // Whether a bent stream opens is left open here. What counts is that no read yields
            // more than the largest stream's 3000 bytes.
            EXPECT_LE(data.size(), 3000u) << c.what;
            doc.ReadBytes(path, 3000, data);
        }
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30)) << c.what;
    }
}

TEST(CompoundDocument, AStreamWhoseChainLoopsIsNotOpened) {
    CTempFolder tmp;
    CCfbBuilder b;
    b.minStreamSize = 1000;
    b.Children(0, {b.Add(u"Long", 2, Noise(3000, 41)), b.Add(u"Short", 2, Noise(200, 42))});
    b.Finish();
    // The fourth sector points back to the second, not to the first, so comparing with the start
    // sector alone would miss this loop.
    b.fat[b.entries[1].start + 3] = b.entries[1].start + 1;
    b.minifat[b.entries[2].start + 2] = b.entries[2].start;
    SDoc doc(WriteDoc(tmp, "doc", b));
    // A loop in a stream's chain does not spoil the document: the load succeeds, and the refusal
    // comes when that stream is opened.
    ASSERT_TRUE(doc.Load());
    std::string data;
    EXPECT_FALSE(doc.ReadSectors(L"Long", data));
    EXPECT_FALSE(doc.ReadSectors(L"Short", data));
}

TEST(CompoundDocument, ADeepTreeFailsTheLoadWithoutRecursion) {
    CTempFolder tmp;
    // The limit, one past it, and a depth at which one call per level could exhaust the stack
    // while the tree is built or torn down.
    for (size_t depth : {size_t(kMaxTreeDepth), size_t(kMaxTreeDepth + 1), size_t(100000)}) {
        CCfbBuilder b;
        b.entries.reserve(depth + 1);
        uint32_t parent = 0;
        for (size_t i = 0; i < depth; ++i) {
            // Each level is a storage named D that holds the next one; the innermost is a stream,
            // which gives the tree a single leaf.
            uint32_t id = b.Add(u"D", i + 1 == depth ? 2 : 1, i + 1 == depth ? "leaf" : "");
            b.entries[parent].child = id;
            parent = id;
        }
        b.Finish();
        SDoc doc(WriteDoc(tmp, "deep", b));
        bool loaded = doc.Load();
        EXPECT_EQ(loaded, depth <= kMaxTreeDepth) << depth;
        if (loaded) {
            std::vector<std::string> listed = doc.List();
            ASSERT_EQ(listed.size(), 1u);
            // One character per level and a slash between levels: at depth 64 that is 64 + 63 =
            // 127.
            EXPECT_EQ(listed[0].size(), depth * 2 - 1);
        }
    }
}

TEST(CompoundDocument, ManyStreamsSharingOneChainExhaustTheReadLimit) {
    // 2,000 streams of 200 KB each, all on one 200 KB chain: reading them all would read 400 MB
    // of a 300 KB file; the document's read limit stops that at a few times its size.
    CTempFolder tmp;
    CCfbBuilder b;
    const std::string content = Noise(200000, 51);
    uint32_t start = b.AddChain(content);
    std::vector<uint32_t> ids;
    for (int i = 0; i < 2000; ++i) {
        std::u16string name = u"S";
        for (char c : std::to_string(i)) name += char16_t(c);
        uint32_t id = b.Add(name, 2);
        b.entries[id].placed = true;
        b.entries[id].start = start;
        b.entries[id].size = uint32_t(content.size());
        ids.push_back(id);
    }
    b.Children(0, ids);
    b.Finish();
    SDoc doc(WriteDoc(tmp, "doc", b));
    ASSERT_TRUE(doc.Load());
    uint64_t total = 0;
    int whole = 0;
    std::set<std::wstring> paths;
    doc.doc.ExportStreamList(paths);
    for (const auto& path : paths) {
        std::string data;
        // A stream that the limit stops midway still adds the bytes it gave, so total covers
        // partial reads too.
        if (doc.ReadSectors(path, data)) total += data.size();
        if (data == content) ++whole;
    }
    // The lower bound matters as much as the upper one: the limit must leave room to read a few
    // streams in full.
    EXPECT_GE(whole, 3);
    EXPECT_LE(total, 5 * doc.doc.FileSize() + (1u << 20));
}

TEST(CompoundDocument, OffsetsPastFourGiBAreNotWrapped) {
    // The directory's sector lies just past 4 GiB (a hole of the sparse file: zeros), while the
    // offset cut to 32 bits lands on a valid directory: only the wrapped reading would load.
    CTempFolder tmp;
    CCfbBuilder b;
    b.Children(0, {b.Add(u"A", 2, "alpha")});
    b.Finish();
    std::string bytes = b.Bytes();
    // 2^32 / 512 is 8388608, so this sector's offset is exactly 4 GiB above the real directory's,
    // and its low 32 bits are the same.
    const uint64_t far = (uint64_t(1) << 32) / 512 + b.dirStart;  // 512 + far * 512 wraps to the directory
    // The id must stay below the markers, or the load would fail for that reason and prove nothing
    // about offsets.
    ASSERT_LT(far, uint64_t(kMasterTableSector));
    auto put32 = [&](size_t at, uint32_t v) {
        for (int i = 0; i < 4; ++i) bytes[at + i] = char((v >> (8 * i)) & 0xFF);
    };
    put32(48, uint32_t(far));
    std::string path = tmp.Write("sparse", bytes);
    int fd = open(path.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    // The file must reach past the end of sector far; otherwise its id would be out of range and
    // the offset would not be tested.
    ASSERT_EQ(ftruncate(fd, off_t(512 + (far + 2) * 512)), 0);
    close(fd);
    SDoc doc(path);
    auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(doc.Load());
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
    // The same document with its directory where it belongs loads.
    put32(48, b.dirStart);
    // The counterpart: the same bytes with just the directory's sector id put back must load,
    // which ties the failure above to the far offset.
    SDoc plain(tmp.Write("plain", bytes));
    EXPECT_TRUE(plain.Load());
}

}  // namespace
}  // namespace velko::signatures
