/*
 * Checks the property-list readers and writers, and the storage-folder list functions built on
 * them, against real files in a temporary folder. Data usually goes out through a writer or a
 * literal XML text and comes back through a separate reader, so what is compared has passed
 * through the file and not just through memory. The folder-list tests also build lists directly as
 * libplist nodes and read the results with CArrayReader. Warnings are checked by their exact text
 * through a CMemoryLogger, which is declared before the call that should log, so rewording a
 * message breaks tests here.
 */
#include "common/config/PropertyList.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/base/Logger.h"
#include "common/config/ConfigStore.h"
#include "common/os/Files.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/TempFolder.h"

namespace velko::config {
namespace {

// googletest builds a new fixture object for each test, so every test has its own folder and names
// such as "f.plist" can be reused without one test seeing another's data.
class ConfigPropertyList : public ::testing::Test {
protected:
    void SetUp() override {
        // With a null buffer realpath allocates its result, which is why it is copied into m_Root
        // and then freed. The assertion must come before the copy, because a std::string cannot be
        // built from null; a fatal failure in SetUp also keeps the test body from running.
        char* real = realpath(m_Temp.Path().c_str(), nullptr);
        ASSERT_NE(real, nullptr);
        m_Root = real;
        free(real);
    }
    std::string Path(const std::string& name) const { return m_Root + "/" + name; }

    velko::testing::CTempFolder m_Temp;
    // The folder with symbolic links resolved. Path() builds on this and not on m_Temp, so the
    // names written to files and searched for in the log are the resolved ones.
    std::string m_Root;
};

// One key per conversion case. The value of "big" is 2 * 4294967296 + 1, so its low 32 bits are 1
// and a narrowed read is easy to tell from a full one. When editing the escaped bytes, note that a
// hex escape takes in every hex digit that follows; here the '<' ends it.
const char kFixture[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<plist version=\"1.0\"><dict>"
    "<key>flag</key><true/>"
    "<key>off</key><false/>"
    "<key>one</key><string>1</string>"
    "<key>word</key><string>true</string>"
    "<key>digits</key><string>12abc</string>"
    "<key>letters</key><string>abc</string>"
    "<key>spaced</key><string>  -42</string>"
    "<key>minus</key><integer>-1</integer>"
    "<key>big</key><integer>8589934593</integer>"
    "<key>real</key><real>2.75</real>"
    "<key>path</key><string>/home/u/caf\xc3\xa9</string>"
    "<key>nested</key><dict><key>inner</key><string>x</string></dict>"
    "<key>list</key><array><string>a</string><integer>2</integer><true/></array>"
    "</dict></plist>\n";

TEST_F(ConfigPropertyList, ReaderConversions) {
    ASSERT_TRUE(velko::testing::WriteFile(Path("f.plist"), kFixture));
    CPropertyReader r(Path("f.plist"));

    struct SBoolCase {
        const char* key;
        bool present;
        bool value;
    };
    // Strings count as present booleans whatever they hold: "12abc" has the leading integer 12 and
    // reads true, while "true" and "abc" have none and read false. The integer node "minus" and
    // the dictionary "nested" are treated like a missing key.
    for (const auto& c : std::vector<SBoolCase>{{"flag", true, true},
                                                {"off", true, false},
                                                {"one", true, true},
                                                {"word", true, false},
                                                {"digits", true, true},
                                                {"letters", true, false},
                                                {"minus", false, false},  // a number is not a boolean
                                                {"nested", false, false},
                                                {"missing", false, false}}) {
        SCOPED_TRACE(c.key);
        // Starts as the opposite of the expected value, so a getter that returns true without
        // storing anything is caught.
        bool value = !c.value;
        EXPECT_EQ(r.Get(c.key, value), c.present);
        if (c.present) {
            EXPECT_EQ(value, c.value);
        }
        // The default is true, so the stored false values ("off", "word", "letters") show that a
        // present key beats the default, and the absent ones show that the default is used.
        EXPECT_EQ(r.GetBool(c.key, true), c.present ? c.value : true);
    }

    struct SIntCase {
        const char* key;
        bool present;
        long long value;
    };
    // Unlike for booleans, integer, real and boolean nodes all convert. The real 2.75 is cut to 2,
    // "12abc" stops at the first letter and gives 12, and "  -42" has its leading blanks skipped.
    for (const auto& c : std::vector<SIntCase>{{"minus", true, -1},
                                               {"big", true, 8589934593LL},
                                               {"real", true, 2},
                                               {"flag", true, 1},
                                               {"digits", true, 12},
                                               {"letters", true, 0},  // present, reads 0
                                               {"spaced", true, -42},
                                               {"nested", false, 0},
                                               {"missing", false, 0}}) {
        SCOPED_TRACE(c.key);
        long long value = 99;
        EXPECT_EQ(r.Get(c.key, value), c.present);
        // 77 is not the expected value of any case, so a default returned by mistake cannot pass
        // for a stored value, in particular not for the 0 read from "letters".
        EXPECT_EQ(r.GetLongLong(c.key, 77), c.present ? c.value : 77);
    }
    EXPECT_EQ(r.GetInt("minus", 0), -1);
    // The stored -1 converts modulo 2^32 and is not rejected, so the caller's default of 0 does
    // not apply.
    EXPECT_EQ(r.GetUint("minus", 0), UINT_MAX);
    EXPECT_EQ(r.GetInt("big", 0), 1) << "an int is the low 32 bits";
    // unsigned long has 64 bits on 64-bit Linux, so the value that GetInt cut to 1 survives whole
    // here.
    EXPECT_EQ(r.GetUlong("big", 0), 8589934593UL);
    double d = 0;
    EXPECT_TRUE(r.Get("real", d));
    EXPECT_DOUBLE_EQ(d, 2.75);
    EXPECT_DOUBLE_EQ(r.GetDouble("minus", 0), -1.0);

    EXPECT_EQ(r.GetString("word"), "true");
    EXPECT_EQ(r.GetString("minus"), "") << "a number is not a string";
    EXPECT_EQ(r.GetString("missing", "dflt"), "dflt");
    EXPECT_EQ(r.GetFsString("path"), "/home/u/caf\xc3\xa9");
    // The getter without a default must leave the caller's variable alone when the key is missing;
    // the form with a default always assigns it.
    std::string s = "keep";
    EXPECT_FALSE(r.Get("missing", s));
    EXPECT_EQ(s, "keep");
    r.GetFs("missing", s, "/fallback");
    EXPECT_EQ(s, "/fallback");
}

// Nested readers share the outer list, so they outlive the reader they came from.
TEST_F(ConfigPropertyList, NestedReadersOutliveTheirParent) {
    ASSERT_TRUE(velko::testing::WriteFile(Path("f.plist"), kFixture));
    CPropertyReader nested;
    CArrayReader list;
    {
        CPropertyReader r(Path("f.plist"));
        ASSERT_TRUE(r.Get("nested", nested));
        ASSERT_TRUE(r.Get("list", list));
        // A failed read must also leave the target reader as it was: "nested" still answers for
        // the inner dictionary after this block, and "list" still holds the array after the failed
        // read of "missing".
        EXPECT_FALSE(r.Get("list", nested)) << "wrong container type";
        EXPECT_FALSE(r.Get("missing", list));
    }
    EXPECT_EQ(nested.GetString("inner"), "x");

    std::string a;
    long long two = 0;
    bool flag = false;
    // The element types are asked for in the order the fixture stores them: a string, an integer,
    // a boolean. GetNext moves the cursor even when the element does not convert, so a wrong type
    // here would shift the reads after it.
    EXPECT_TRUE(list.GetNext(a));
    EXPECT_TRUE(list.GetNext(two));
    EXPECT_TRUE(list.GetNext(flag));
    EXPECT_EQ(a, "a");
    EXPECT_EQ(two, 2);
    EXPECT_TRUE(flag);
    EXPECT_EQ(list.Cursor(), 3u);
    EXPECT_FALSE(list.GetNext(a)) << "end of array";
    EXPECT_EQ(list.Cursor(), 3u) << "cursor stays";
    EXPECT_FALSE(list.GetAtString(3, a)) << "index past the end";
    EXPECT_TRUE(list.GetAtString(0, a));

    // With nothing loaded, GetNext fails before it touches the cursor, which stays at 0.
    CArrayReader empty;
    EXPECT_FALSE(empty.GetNext(a));
    EXPECT_EQ(empty.Cursor(), 0u);
}

TEST_F(ConfigPropertyList, UnreadableFilesLeaveReadersEmpty) {
    CMemoryLogger log;
    CPropertyReader missing(Path("none/x.plist"));
    EXPECT_TRUE(log.Contains("Cannot load configuration from " + Path("none/x.plist") + ": "));
    EXPECT_EQ(missing.GetInt("anything", 5), 5);
    EXPECT_EQ(missing.GetString("anything", "d"), "d");

    // A valid list with an array at its root, so the dictionary reader fails on the root type and
    // not on parsing. The dictionary file below does the reverse for the array reader.
    CArrayWriter array(Path("array.plist"));
    array.Put("x");
    ASSERT_TRUE(array.Save());
    CPropertyReader notDict(Path("array.plist"));
    EXPECT_TRUE(log.Contains(Path("array.plist") + " is not dictionary"));
    EXPECT_FALSE(notDict.Has("x"));

    ASSERT_TRUE(velko::testing::WriteFile(Path("dict.plist"), kFixture));
    CArrayReader notArray(Path("dict.plist"));
    EXPECT_TRUE(log.Contains(Path("dict.plist") + " is not array"));
    EXPECT_FALSE(notArray.IsLoaded());

    CPropertyReader fromNode;
    plist_t arrayNode = plist_new_array();
    EXPECT_FALSE(fromNode.Load(arrayNode));
    EXPECT_TRUE(log.Contains("not a dictionary!"));
    // The reader never takes over a caller's node, so the node is released here whether or not
    // Load accepted it.
    plist_free(arrayNode);
}

// Flattens the captured log into one text, so that a failed expectation can print what was logged.
std::string Joined(CMemoryLogger& log) {
    std::string all;
    for (const auto& line : log.Lines()) all += line + "\n";
    return all;
}

// The warning names the cause with the system's text: a missing optional file is the common case
// on a first start and must not read as damage.
TEST_F(ConfigPropertyList, WarningsSayWhyAFileCouldNotBeRead) {
    CMemoryLogger log;
    CPropertyReader missing(Path("absent.plist"));
    EXPECT_TRUE(log.Contains("Cannot load configuration from " + Path("absent.plist") + ": No such file or directory"))
        << Joined(log);
    // The read leaves an empty file behind; the next reader finds it empty.
    CArrayReader empty(Path("absent.plist"));
    EXPECT_TRUE(log.Contains("Cannot load configuration from " + Path("absent.plist") + ": No data available"));
    CPropertyReader noFolder(Path("none/x.plist"));
    EXPECT_TRUE(log.Contains("Cannot load configuration from " + Path("none/x.plist") + ": No such file or directory"));
    ASSERT_TRUE(velko::testing::WriteFile(Path("garbage.plist"), "not a list"));
    CPropertyReader garbage(Path("garbage.plist"));
    EXPECT_TRUE(log.Contains("Cannot load configuration from " + Path("garbage.plist") + ": not a property list"));
    EXPECT_FALSE(log.Contains("no property list"));
}

// Picks the string constructor that takes a list of characters, so zero bytes are kept; building
// from a C string would stop at the first one.
std::string BigEndian32(uint32_t v) {
    return {char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
}

// A binary property list of `count` arrays: array i holds `refs` references to array i + 1, the
// last is empty. refs 1 nests `count` deep; refs 2 expands to 2^count arrays when copied out.
std::string BinaryArrayChain(uint32_t count, int refs) {
    // Worked example for count 3, refs 1: the header takes 8 bytes, arrays 0 and 1 take 5 bytes
    // each (a marker and one 4-byte reference), and the empty array 2 takes 1. The offsets are
    // therefore 8, 13 and 18, and the offset table starts at 19.
    std::string data = "bplist00";
    std::vector<uint32_t> offsets;
    for (uint32_t i = 0; i < count; ++i) {
        offsets.push_back(uint32_t(data.size()));
        if (i + 1 == count) {
            data += char(0xA0);
            continue;
        }
        // The low half of the marker byte holds the element count, so refs must stay below 15; the
        // format uses 15 to announce a separate length.
        data += char(0xA0 | refs);
        for (int r = 0; r < refs; ++r) data += BigEndian32(i + 1);
    }
    uint32_t table = uint32_t(data.size());
    for (uint32_t offset : offsets) data += BigEndian32(offset);
    // The trailer has a fixed length of 32 bytes. The two 4s declare the width of offsets and
    // references and must match the BigEndian32 writes above. The three numbers after them are 8
    // bytes wide, hence the four zero bytes before each 32-bit value.
    data += std::string(6, '\0') + char(4) + char(4);
    data += std::string(4, '\0') + BigEndian32(count);                        // objects
    data += std::string(8, '\0');                                             // root: object 0
    data += std::string(4, '\0') + BigEndian32(table);                        // offset table
    return data;
}

// Shapes that libplist cannot build or free without overflowing the stack, or that grow
// exponentially as it copies shared elements, are refused before it sees them.
TEST_F(ConfigPropertyList, ListsTooDeepOrTooExpansiveAreRefusedNotParsed) {
    std::string deepXml = "<plist>";
    for (int i = 0; i < 200000; ++i) deepXml += "<array>";
    for (int i = 0; i < 200000; ++i) deepXml += "</array>";
    deepXml += "</plist>";
    std::string shallowXml = "<plist><array><dict><key>a</key><array/><key>b</key><array><string>x</string>"
                             "</array></dict></array></plist>";
    // "shared.bplist" is only 552 bytes long but would expand to 2^40 - 1 arrays. "cycle.bplist"
    // overwrites the reference of array 1, at byte 8 + 5 + 1 = 14, so that it points back to array
    // 0 and the nesting never ends. The two cases that load guard against limits so tight that
    // ordinary nesting is refused.
    struct SCase {
        const char* name;
        std::string data;
        bool loads;
    } cases[] = {
        {"deep.xml", deepXml, false},
        {"deep.bplist", BinaryArrayChain(200000, 1), false},
        {"shared.bplist", BinaryArrayChain(40, 2), false},
        {"cycle.bplist", BinaryArrayChain(3, 1).replace(8 + 1 + 4 + 1, 4, BigEndian32(0)), false},
        {"nested.bplist", BinaryArrayChain(20, 1), true},
        {"nested.xml", shallowXml, true},
    };
    for (const auto& c : cases) {
        // A new logger for each case, so a refusal logged for an earlier file cannot satisfy the
        // check for this one.
        CMemoryLogger log;
        ASSERT_TRUE(velko::testing::WriteFile(Path(c.name), c.data));
        CArrayReader reader(Path(c.name));
        EXPECT_EQ(reader.IsLoaded(), c.loads) << c.name;
        EXPECT_EQ(log.Contains("Property list " + Path(c.name) + " refused: "), !c.loads) << c.name << Joined(log);
        // Merging into such a file replaces what cannot be read instead of parsing it.
        plist_t change = CreateEmptyProperties();
        SetStringProperty(change, "k", "v");
        // Success is expected in all six cases. The two files that do load hold an array at the
        // root, so there is no dictionary in them to merge into either.
        EXPECT_TRUE(ChangePropertiesInFile(Path(c.name), change)) << c.name;
        // The merge does not take over the dictionary of changes; it is still released here.
        DestroyProperties(change);
    }
}

TEST_F(ConfigPropertyList, WriterFirstPutWinsAndUpdateMerges) {
    const std::string file = Path("user_info.plist");
    {
        CPropertyWriter seed(file);
        seed.Put("kept", "yes");
        seed.Put("server", "old.example");
        ASSERT_TRUE(seed.Update());
    }
    // Holds only the keys put below. The "kept" key from the seed comes back because Update merges
    // into the file, not because this writer has read it.
    CPropertyWriter w(file);
    w.Put("server", "new.example");
    w.Put("server", "ignored.example");
    w.Put("minus", -1);
    w.Put("big", 8589934593LL);
    w.Put("long", -5000000000L);
    w.Put("flag", true);
    w.Put("ratio", 0.5);
    // This writer and the array writer are given the same path, but neither Update nor Save is
    // called on them, so they never touch the file; they only build containers to be nested.
    CPropertyWriter inner(file);
    inner.Put("a", 1);
    CArrayWriter items(file);
    items.Put(1);
    items.Put("two");
    // The copy is taken at this moment, so anything to be nested must be put into the inner writer
    // before this call.
    w.Put("inner", inner);
    w.Put("items", items);
    ASSERT_TRUE(w.Update());

    CPropertyReader r(file);
    EXPECT_EQ(r.GetString("server"), "new.example");
    EXPECT_EQ(r.GetString("kept"), "yes");
    EXPECT_EQ(r.GetInt("minus", 0), -1);
    EXPECT_EQ(r.GetLongLong("minus", 0), -1);
    EXPECT_EQ(r.GetLongLong("big", 0), 8589934593LL);
    EXPECT_EQ(r.GetLongLong("long", 0), -5000000000LL);
    EXPECT_TRUE(r.GetBool("flag", false));
    EXPECT_DOUBLE_EQ(r.GetDouble("ratio", 0), 0.5);
    CPropertyReader nested;
    ASSERT_TRUE(r.Get("inner", nested));
    EXPECT_EQ(nested.GetInt("a", 0), 1);
    CArrayReader list;
    ASSERT_TRUE(r.Get("items", list));
    EXPECT_EQ(list.Count(), 2u);

    // The same values through a binary copy made by another tool.
    ASSERT_EQ(velko::testing::RunProgram({"plistutil", "-i", file, "-o", Path("bin.plist"), "-f", "bin"}, "", ""), 0);
    CPropertyReader bin(Path("bin.plist"));
    // A negative number and one above 32 bits are the values that would show a sign or width lost
    // on the way through the binary form.
    EXPECT_EQ(bin.GetLongLong("minus", 0), -1);
    EXPECT_EQ(bin.GetLongLong("big", 0), 8589934593LL);
    EXPECT_EQ(bin.GetString("server"), "new.example");

    // An update with no keys rewrites the same keys and values.
    const std::string before = velko::testing::ReadFile(file);
    CPropertyWriter nothing(file);
    ASSERT_TRUE(nothing.Update());
    // Compares the bytes of the file, so a change in key order or layout fails as well, not only a
    // changed value.
    EXPECT_EQ(velko::testing::ReadFile(file), before);
}

TEST_F(ConfigPropertyList, UnconvertiblePathsAreNotWritten) {
    CMemoryLogger log;
    CPropertyWriter w(Path("p.plist"));
    // The bytes 0xFF and 0xFE cannot occur anywhere in UTF-8 text. The rejected put must add
    // nothing, not even an empty value, so the size checked below counts only the good path.
    w.PutFsString("folder", "/bad/\xff\xfe");
    w.PutFsString("good", "/ok/caf\xc3\xa9");
    EXPECT_TRUE(log.Contains(Path("p.plist") + ": [folder]=[/bad/\xff\xfe] - cannot convert value to filesystem representation"));
    EXPECT_EQ(plist_dict_get_size(w.Dictionary()), 1u);

    CArrayWriter a(Path("a.plist"));
    a.PutFsString("/bad/\xff");
    a.PutFsString("/ok");
    EXPECT_TRUE(log.Contains(Path("a.plist") + ": [/bad/\xff] - cannot convert value to filesystem representation"));
    EXPECT_EQ(plist_array_get_size(a.Array()), 1u);
}

TEST_F(ConfigPropertyList, ArrayWriterSaveReplacesFile) {
    const std::string file = Path("list.plist");
    {
        CArrayWriter first(file);
        // Five elements first, more than the second writer saves, so a count of 3 afterwards shows
        // that nothing of the old array is left.
        for (int i = 0; i < 5; ++i) first.Put(i);
        ASSERT_TRUE(first.Save());
    }
    CArrayWriter second(file);
    second.Put(-1);
    second.Put(9000000000LL);
    CPropertyWriter row(file);
    row.Put("k", "v");
    second.Put(row);
    ASSERT_TRUE(second.Save());
    CArrayReader r(file);
    ASSERT_EQ(r.Count(), 3u);
    long long v = 0;
    EXPECT_TRUE(r.GetNext(v));
    EXPECT_EQ(v, -1);
    EXPECT_TRUE(r.GetNext(v));
    EXPECT_EQ(v, 9000000000LL);
    CPropertyReader rowReader;
    EXPECT_TRUE(r.GetNext(rowReader));
    EXPECT_EQ(rowReader.GetString("k"), "v");
}

// Reads a folder list back as plain pairs for comparison. As the function returns a value, only
// the non-fatal EXPECT checks can be used in it.
std::vector<std::pair<std::string, bool>> Entries(const std::string& file) {
    std::vector<std::pair<std::string, bool>> result;
    CArrayReader list(file);
    CArrayReader entry;
    // The same entry reader is loaded again for each pair, which works only because a nested read
    // starts it with its cursor at 0. The loop also ends at the first element that is not an
    // array, so a malformed list gives a shorter result.
    while (list.GetNext(entry)) {
        std::string path;
        bool stored = false;
        EXPECT_EQ(entry.Count(), 2u);
        EXPECT_TRUE(entry.GetNextFsString(path));
        EXPECT_TRUE(entry.GetNext(stored));
        result.emplace_back(path, stored);
    }
    return result;
}

TEST_F(ConfigPropertyList, StorageFolderListRoundTrip) {
    const std::string a = Path("A"), b = Path("A/B"), c = Path("A/B/C"), d = Path("A/D"), e = Path("E");
    for (const auto& folder : {a, b, c, d, e}) ASSERT_TRUE(CreateFolder(folder, true));
    // Only changes of state are written. A differs from the root, B from A, and C from B, so each
    // gets an entry; D equals A and E equals the root, so neither does.
    CFolderConfiguration folders;
    folders.SetPathStored(a, true);
    folders.SetPathStored(b, false);
    folders.SetPathStored(c, true);
    folders.SetPathStored(d, true);  // store below store: nothing to write
    folders.SetPathStored(e, false);  // not store below the not-store root: nothing to write
    const std::string file = Path("storage_info.plist");
    ASSERT_TRUE(StoreFolderConfiguration(folders, file));
    std::vector<std::pair<std::string, bool>> expected = {{a, true}, {b, false}, {c, true}};
    EXPECT_EQ(Entries(file), expected);

    CMemoryLogger log;
    CFolderConfiguration loaded;
    ASSERT_TRUE(LoadFolderConfiguration(loaded, file));
    EXPECT_TRUE(log.Contains("storage_info: store " + a));
    EXPECT_TRUE(log.Contains("storage_info: not store " + b));
    // D and E are missing from the file and must get their state back by inheritance. A/x and
    // A/B/y were never configured and take the state of their nearest listed parent: A stores, B
    // does not.
    for (const auto& [path, stored] : std::vector<std::pair<std::string, bool>>{
             {a, true}, {b, false}, {c, true}, {d, true}, {e, false}, {Path("A/x"), true}, {Path("A/B/y"), false}}) {
        SCOPED_TRACE(path);
        EXPECT_EQ(loaded.IsPathStored(CParsedPath(path, 1)), stored);
    }

    // A root that stores is written as "/".
    CFolderConfiguration everything;
    everything.SetPathStored("/", true);
    // Written over the file of the first part, so a list that holds just the root also shows that
    // the earlier entries were replaced.
    ASSERT_TRUE(StoreFolderConfiguration(everything, file));
    expected = {{"/", true}};
    EXPECT_EQ(Entries(file), expected);

    EXPECT_FALSE(LoadFolderConfiguration(loaded, Path("none/storage_info.plist")));
    EXPECT_TRUE(log.Contains("Cannot read storage info: " + Path("none/storage_info.plist")));
}

TEST_F(ConfigPropertyList, StorageFolderListSkipsIncompleteEntries) {
    const std::string file = Path("storage_info.plist");
    ASSERT_TRUE(CreateFolder(Path("ok"), false));
    // The three bad entries are a path without a flag, a number in place of the path, and a string
    // in place of a pair. The good entry comes last on purpose: a loader that stopped at the first
    // bad one would miss it.
    ASSERT_TRUE(velko::testing::WriteFile(
        file, "<plist version=\"1.0\"><array>"
              "<array><string>" + Path("only-path") + "</string></array>"
              "<array><integer>1</integer><true/></array>"
              "<string>not an entry</string>"
              "<array><string>" + Path("ok") + "</string><true/></array>"
              "</array></plist>"));
    CFolderConfiguration loaded;
    ASSERT_TRUE(LoadFolderConfiguration(loaded, file));
    EXPECT_TRUE(loaded.IsPathStored(CParsedPath(Path("ok"), 1)));
    EXPECT_FALSE(loaded.IsPathStored(CParsedPath(Path("only-path"), 1)));
}

// Appending hands the item over to its array, so the caller frees just the returned list and
// everything inside goes with it.
plist_t MakeList(const std::vector<std::pair<std::string, bool>>& entries) {
    plist_t list = plist_new_array();
    for (const auto& [path, stored] : entries) {
        plist_t entry = plist_new_array();
        plist_array_append_item(entry, plist_new_string(path.c_str()));
        plist_array_append_item(entry, plist_new_bool(stored));
        plist_array_append_item(list, entry);
    }
    plist_t shortEntry = plist_new_array();  // ignored by both functions
    plist_array_append_item(shortEntry, plist_new_string("/short"));
    plist_array_append_item(list, shortEntry);
    return list;
}

// The reader works on its own copy, so the array still belongs to the caller. Reading stops at the
// first element that is not a string.
std::vector<std::string> Strings(plist_t array) {
    std::vector<std::string> out;
    CArrayReader r(array);
    std::string s;
    while (r.GetNext(s)) out.push_back(s);
    return out;
}

TEST_F(ConfigPropertyList, TopLevelPathsTable) {
    struct SCase {
        const char* name;
        std::vector<std::pair<std::string, bool>> list;
        std::vector<std::string> tops;
    };
    // The result keeps the input order: in "parent after child", /a/b is dropped and /a stays
    // behind /c. "/ab" starts with the text "/a" but is not below it, so whole path components
    // must match. A folder marked not stored covers nothing, so /a/b counts as a top there.
    const std::vector<SCase> cases = {
        {"child after parent", {{"/a", true}, {"/a/b", true}, {"/c", true}}, {"/a", "/c"}},
        {"parent after child", {{"/a/b", true}, {"/c", true}, {"/a", true}}, {"/c", "/a"}},
        {"prefix is not a parent", {{"/ab", true}, {"/a", true}}, {"/ab", "/a"}},
        {"excluded ignored", {{"/a", false}, {"/a/b", true}}, {"/a/b"}},
        {"root keeps other volumes", {{"/media/u/USB", true}, {"/home/u", true}, {"/", true}},
         {"/media/u/USB", "/"}},
        {"root then other volume", {{"/", true}, {"/run/media/u/X/y", true}, {"/home", true}},
         {"/", "/run/media/u/X/y"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        plist_t list = MakeList(c.list);
        plist_t tops = TopLevelPaths(list);
        EXPECT_EQ(Strings(tops), c.tops);
        // The result is a separate array, so both lists are released.
        plist_free(tops);
        plist_free(list);
    }
}

TEST_F(ConfigPropertyList, RemoveTopLevelPathTable) {
    // "/a/b" is marked not stored and is still removed along with "/a": removal goes by path and
    // ignores the flag.
    const std::vector<std::pair<std::string, bool>> base = {
        {"/a", true}, {"/a/b", false}, {"/ab", true}, {"/media/u/X", true}, {"/c", true}};
    struct SCase {
        const char* path;
        std::vector<std::string> left;
    };
    // Removing "/a/b" leaves its parent in place. Removing "/" clears all the complete entries
    // except the one on the other volume, and the one-element "/short" entry survives although its
    // path is below "/".
    for (const auto& c : std::vector<SCase>{{"/a", {"/ab", "/media/u/X", "/c", "/short"}},
                                            {"/a/b", {"/a", "/ab", "/media/u/X", "/c", "/short"}},
                                            {"/", {"/media/u/X", "/short"}}}) {
        SCOPED_TRACE(c.path);
        // The list is edited in place, so each case starts from a new one.
        plist_t list = MakeList(base);
        RemoveTopLevelPath(list, c.path);
        std::vector<std::string> left;
        CArrayReader r(list);
        CArrayReader entry;
        // Reads only the path of each entry, so the one-element entry is collected too and shows
        // up in the expected lists.
        while (r.GetNext(entry)) {
            std::string p;
            entry.GetAtString(0, p);
            left.push_back(p);
        }
        EXPECT_EQ(left, c.left);
        plist_free(list);
    }
}

}  // namespace
}  // namespace velko::config
