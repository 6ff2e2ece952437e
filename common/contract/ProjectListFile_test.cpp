/*
 * Checks the exact bytes a project list file gets, the entries that come back, and what a reader
 * finds while another process writes. The format tests run tables of cases: one stores entries and
 * loads them through a second object, another puts raw text in place and loads that. Further tests
 * cover refused entries, the temporary file, and how Load and Discard depend on m_Loaded. The last
 * test starts this same binary as a child that stores two lists in turn, reads meanwhile, kills
 * the child and reads again. Objects with the id R1 and the same folder share one file, so
 * independent cases need separate folders.
 */
#include "common/contract/ProjectListFile.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <random>

#include "common/base/Logger.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/TempFolder.h"
#include "tests/support/Waits.h"

namespace velko::contract {
namespace {

using velko::testing::CTempFolder;
using velko::testing::ReadFile;

constexpr EProjectStorage kRegular = EProjectStorage::Regular;
constexpr EProjectStorage kVirtual = EProjectStorage::Virtual;
constexpr EProjectRoot kMaster = EProjectRoot::Master;
constexpr EProjectRoot kExternal = EProjectRoot::External;

// Fields are taken as passed, without checks, so a case can also build records that Store has to
// refuse, such as an id with a colon in it.
SProjectListRecord Entry(EProjectStorage storage, EProjectRoot root, const std::string& id, const std::string& path,
                         bool isDefault = false) {
    SProjectListRecord e;
    e.Storage = storage;
    e.Root = root;
    e.ProjectId = id;
    e.Path = path;
    e.IsDefault = isDefault;
    return e;
}

using velko::testing::Exists;

// Two objects are needed: `out` has m_Loaded set, so a Load on it would return without reading the
// file. Load has to succeed even when no entry was storable, so Store must leave an empty file in
// that case rather than none.
std::vector<SProjectListRecord> StoreAndLoad(const CTempFolder& folder, const std::vector<SProjectListRecord>& entries) {
    CProjectListFile out("R1", folder.Path(), "");
    out.m_Entries = entries;
    out.m_Loaded = true;
    out.Store();
    CProjectListFile in("R1", folder.Path(), "");
    EXPECT_TRUE(in.Load());
    return in.m_Entries;
}

TEST(ProjectListFile, RoundTrips) {
    struct SCase {
        const char* name;
        std::vector<SProjectListRecord> written;
        std::string bytes;
        std::vector<SProjectListRecord> read;  // empty: as written
    };
    const SCase cases[] = {
        {"default root and projects",
         {Entry(kRegular, kMaster, "", "/home/jo/Projects", true),
          Entry(kRegular, kMaster, "p1", "/home/jo/Projects/Alpha"),
          Entry(kVirtual, kExternal, "p2", "/media/jo/Data/Beta")},
         "RM:default:/home/jo/Projects\nRM:p1:/home/jo/Projects/Alpha\nVE:p2:/media/jo/Data/Beta\n",
         {}},
        {"empty id without default",
         {Entry(kRegular, kExternal, "", "/ext")},
         "RE::/ext\n",
         {}},
        {"colons in paths",
         {Entry(kVirtual, kMaster, "p:", "/a:b/c:")},  // the id's colon is refused
         "",
         {}},
        // Written as given, "default" would come back as the default master root.
        {"a project whose id is default",
         {Entry(kRegular, kMaster, "default", "/h")},
         "",
         {}},
        {"colon in a path",
         {Entry(kVirtual, kMaster, "p9", "/a:b/:c:")},
         "VM:p9:/a:b/:c:\n",
         {}},
        {"other kinds are written as X",
         {Entry(kRegular, kMaster, "", "/r", true),
          Entry(EProjectStorage::Other, static_cast<EProjectRoot>(7), "p3", "/r/x")},
         "RM:default:/r\nXX:p3:/r/x\n",
         {Entry(kRegular, kMaster, "", "/r", true),
          Entry(kRegular, kExternal, "p3", "/r/x")}},
        {"spaces and non-ASCII stay",
         {Entry(kRegular, kExternal, " id ", "/Ü ber/ x ")},
         "RE: id :/Ü ber/ x \n",
         {}},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.name);
        CTempFolder folder;
        const std::vector<SProjectListRecord> back = StoreAndLoad(folder, c.written);
        // The bytes are compared as well as the entries: a format change made to both Store and
        // Load would still round-trip, but could no longer read files already on disk.
        EXPECT_EQ(ReadFile(folder / "project_list_R1"), c.bytes);
        if (!c.read.empty()) {
            EXPECT_EQ(back, c.read);
        } else {
            // An empty `read` stands for the written entries less those IsStorable refuses. For
            // the id "p:" that leaves an empty list, matching the empty file.
            std::vector<SProjectListRecord> expected;
            for (const auto& e : c.written)
                if (CProjectListFile::IsStorable(e)) expected.push_back(e);
            EXPECT_EQ(back, expected);
        }
    }
}

TEST(ProjectListFile, ReadsTheFormats) {
    // Version 0 lines carry no kinds, so reading them depends on real folders. ext/A holds a
    // .FileCache folder and is read as External; Projects/B has none and is read as Master.
    CTempFolder tree;
    tree.MakeFolder("ext/A/.FileCache");
    tree.MakeFolder("Projects/B");
    const std::string base = tree.Path();
    struct SCase {
        const char* name;
        std::string text;
        std::string master;
        std::vector<SProjectListRecord> expected;
    };
    // Entry order matters. In the first case one line gives two entries: the parent folder as
    // default root, then p1 itself. With "/elsewhere" as master folder the parent differs from it,
    // so p1 stands alone. In "RX:/p" the X makes the whole file version 0, so even "RM:/q" is read
    // as id RM with path /q. "RM::/x" shows that an empty id alone does not make a default root,
    // and that a last line without a line feed still counts. "/r/..x/a.." stays because no
    // component is exactly "..".
    const SCase cases[] = {
        {"version 0 without a cache folder: the parent becomes the default root",
         "p1:" + base + "/Projects/B\n", "",
         {Entry(kRegular, kMaster, "", base + "/Projects", true),
          Entry(kRegular, kMaster, "p1", base + "/Projects/B")}},
        {"version 0, the root only when it is the master folder",
         "p1:" + base + "/Projects/B\n", "/elsewhere",
         {Entry(kRegular, kMaster, "p1", base + "/Projects/B")}},
        {"version 0 with a cache folder: external",
         "p2:" + base + "/ext/A\n:" + base + "/Projects/B\n", "",
         {Entry(kRegular, kExternal, "p2", base + "/ext/A"),
          Entry(kRegular, kMaster, "", base + "/Projects", true),
          Entry(kRegular, kMaster, "", base + "/Projects/B")}},
        {"a first line with X as its second letter is version 0",
         "RX:/p\nRM:/q\n", "",
         {Entry(kRegular, kMaster, "RX", "/p", false),
          Entry(kRegular, kMaster, "RM", "/q", false)}},
        {"version 1 skips short lines and lines without a second colon",
         "RM:default:/r\nVE:\nRM\n\nVE:p1\nXX:p2:/r/a\nRM::/x", "",
         {Entry(kRegular, kMaster, "", "/r", true),
          Entry(kRegular, kExternal, "p2", "/r/a"),
          Entry(kRegular, kMaster, "", "/x")}},
        {"paths that are not absolute or climb are skipped",
         "RM:default:/r\nRE:p1:relative\nRE:p2:/r/../etc\nRE:p3:/r/..\nRE:p4:/r/..x/a..\nRE:p5:\n", "",
         {Entry(kRegular, kMaster, "", "/r", true),
          Entry(kRegular, kExternal, "p4", "/r/..x/a..")}},
        {"version 0 skips empty lines, lines without a colon and unsafe paths",
         "\nnothing\np1:../x\np2:/a/../b\n", "", {}},
        {"an empty file", "", "", {}},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.name);
        CTempFolder folder;
        folder.Write("project_list_R1", c.text);
        CProjectListFile file("R1", folder.Path(), c.master);
        // Load reports whether the file could be opened, not whether it held anything usable, so
        // the empty file and the one with nothing but bad lines give true as well.
        EXPECT_TRUE(file.Load());
        EXPECT_EQ(file.m_Entries, c.expected);
    }
}

TEST(ProjectListFile, RefusesEntriesThatWouldChangeTheList) {
    CMemoryLogger log(1);
    CTempFolder folder;
    // Written unescaped, these would read back as something else. The id "a:b" would give
    // "RM:a:b:/r/a", that is id a with the relative path "b:/r/a". The path of p1 would add a
    // second line, an external project "evil" at /etc.
    const std::vector<SProjectListRecord> written = {
        Entry(kRegular, kMaster, "", "/r", true),
        Entry(kRegular, kMaster, "a:b", "/r/a"),
        Entry(kRegular, kMaster, "a\nRM:x", "/r/b"),
        Entry(kRegular, kMaster, "c\r", "/r/c"),
        Entry(kRegular, kMaster, "p1", "/r/d\nRE:evil:/etc"),
        Entry(kRegular, kMaster, "p2", "/r/e\r"),
        Entry(kRegular, kMaster, "p3", "/r/f"),
    };
    const std::vector<SProjectListRecord> back = StoreAndLoad(folder, written);
    EXPECT_EQ(ReadFile(folder / "project_list_R1"), "RM:default:/r\nRM:p3:/r/f\n");
    EXPECT_EQ(back, (std::vector<SProjectListRecord>{written[0], written[6]}));
    // Seven entries less the two written leaves five, one log line for each refused entry. The
    // count also shows that the Load afterwards logs nothing.
    EXPECT_EQ(log.Lines().size(), 5u);
    EXPECT_TRUE(log.Contains("entry not written"));
    EXPECT_TRUE(log.Contains("/r/d\\nRE:evil:/etc"));  // escaped: no forged log line either
}

TEST(ProjectListFile, StoreReplacesTheFileThroughATemporaryOne) {
    CTempFolder folder;
    folder.Write("project_list_R1", "RM:old:/old\n");
    CProjectListFile file("R1", folder.Path(), "");
    file.m_Entries = {Entry(kRegular, kMaster, "new", "/new")};
    file.m_Loaded = true;
    file.Store();
    EXPECT_EQ(ReadFile(folder / "project_list_R1"), "RM:new:/new\n");
    EXPECT_FALSE(Exists(folder / ".project_list_R1.tmp"));

    // A stale temporary file (a crash) or a link at its name is replaced, never written through.
    velko::testing::WriteFile(folder / "target", "keep");
    // If Store opened this name for writing without removing the link first, the list would land
    // in `target`. The "keep" check below catches that.
    ASSERT_EQ(symlink((folder / "target").c_str(), (folder / ".project_list_R1.tmp").c_str()), 0);
    file.m_Entries.push_back(Entry(kVirtual, kExternal, "n2", "/n2"));
    file.Store();
    EXPECT_EQ(ReadFile(folder / "target"), "keep");
    EXPECT_EQ(ReadFile(folder / "project_list_R1"), "RM:new:/new\nVE:n2:/n2\n");

    // A folder that cannot be written keeps the old file and the caller's entries.
    CProjectListFile nowhere("R1", folder / "missing", "");
    nowhere.m_Entries = file.m_Entries;
    // Store returns nothing, so the failure shows in its effects: the entries stay in memory for
    // another try, and the missing folder is not created.
    nowhere.Store();
    EXPECT_EQ(nowhere.m_Entries.size(), 2u);
    EXPECT_FALSE(nowhere.Exists());
}

TEST(ProjectListFile, LoadDiscardAndLookUps) {
    CTempFolder folder;
    CProjectListFile file("R1", folder.Path(), "");
    EXPECT_FALSE(file.Exists());
    // A failed Load must leave m_Loaded unset, because the Load further down uses this same object
    // and has to read the three entries written in between.
    EXPECT_FALSE(file.Load());
    // Nothing was there to remove, yet the result is true: it tells whether the path is now free
    // of a regular file, not whether one was deleted.
    EXPECT_TRUE(file.Discard());

    folder.Write("project_list_R1", "RM:default:/r\nRM:p1:/r/a\nRE:p1:/x\n");
    EXPECT_TRUE(file.Exists());
    ASSERT_TRUE(file.Load());
    ASSERT_EQ(file.m_Entries.size(), 3u);
    // Two entries have the id p1 and the first one wins, giving /r/a and not /x. The default root
    // is found under the empty id, since "default" exists in the file's text but not in the
    // record.
    EXPECT_EQ(file.FindByProjectId("p1")->Path, "/r/a");
    EXPECT_EQ(file.FindByProjectId("P1"), file.m_Entries.end());
    EXPECT_EQ(file.FindByProjectId("")->Path, "/r");

    // Loaded: not read again.
    folder.Write("project_list_R1", "RM:p9:/z\n");
    EXPECT_TRUE(file.Load());
    EXPECT_EQ(file.m_Entries.size(), 3u);

    // AddProjectFolder adds a path once, whether a root or a project holds it.
    file.AddProjectFolder(kRegular, kMaster, "/r", false);
    file.AddProjectFolder(kVirtual, kExternal, "/r/a", false);
    EXPECT_EQ(file.m_Entries.size(), 3u);
    file.AddProjectFolder(kVirtual, kExternal, "/v", false);
    ASSERT_EQ(file.m_Entries.size(), 4u);
    EXPECT_EQ(file.m_Entries[3], Entry(kVirtual, kExternal, "", "/v"));

    // Discard has to reset m_Loaded along with the entries; otherwise the Load below would return
    // true without reading and p9 would be missing.
    EXPECT_TRUE(file.Discard());
    EXPECT_TRUE(file.m_Entries.empty());
    EXPECT_FALSE(file.m_Loaded);
    EXPECT_FALSE(file.Exists());
    folder.Write("project_list_R1", "RM:p9:/z\n");
    ASSERT_TRUE(file.Load());
    EXPECT_EQ(file.m_Entries, (std::vector<SProjectListRecord>{Entry(kRegular, kMaster, "p9", "/z")}));

    // A folder at the path is no file: Discard cannot remove it and says so.
    CTempFolder other;
    other.MakeFolder("project_list_R1");
    CProjectListFile blocked("R1", other.Path(), "");
    EXPECT_FALSE(blocked.Exists());
    // The result is about regular files, so a folder at the path gives true although it is still
    // there.
    EXPECT_TRUE(blocked.Discard());
}

// Two lists large enough that a store takes a while, told apart by their first line.
std::vector<SProjectListRecord> BigList(const std::string& tag) {
    std::vector<SProjectListRecord> entries;
    // The tag is in the id and path of each entry, so the two lists differ on every line and a
    // mixture of both equals neither.
    for (int i = 0; i < 4000; ++i)
        entries.push_back(Entry(kRegular, kMaster, tag + std::to_string(i),
                                "/home/jo/Projects/" + tag + "/folder number " + std::to_string(i)));
    return entries;
}

// Builds the expected bytes without the class under test. The fixed "RM" holds because BigList
// makes regular master entries; other kinds would need their own letters.
std::string ListText(const std::vector<SProjectListRecord>& entries) {
    std::string text;
    for (const auto& e : entries) text += "RM:" + e.ProjectId + ":" + e.Path + "\n";
    return text;
}

// Run by the test below in a child process: stores the two lists in turn until killed.
TEST(ProjectListFile, DISABLED_StoreForever) {
    // The loop below has no end, hence the DISABLED_ prefix, which keeps a normal run from
    // entering it. The parent test passes the folder through the environment.
    const char* folder = getenv("VELKO_PROJECT_LIST_FOLDER");
    ASSERT_NE(folder, nullptr);
    CProjectListFile file("R1", folder, "");
    file.m_Loaded = true;
    const std::vector<SProjectListRecord> lists[2] = {BigList("a"), BigList("b")};
    for (unsigned i = 0;; ++i) {
        file.m_Entries = lists[i % 2];
        file.Store();
        // Written after the first Store has returned, so once the parent sees this file a complete
        // list is in place to read.
        if (i == 0) velko::testing::WriteFile(std::string(folder) + "/started", "");
    }
}

TEST(ProjectListFile, ReadOrKilledWhileStoringShowsTheOldOrTheNewFile) {
    CTempFolder folder;
    const std::string a = ListText(BigList("a"));
    const std::string b = ListText(BigList("b"));
    // A fixed seed gives the same sequence of delays in each run.
    std::mt19937 rng(5);
    char buffer[4096];
    // readlink adds no terminating zero, so the string is built from the returned length.
    const ssize_t length = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    ASSERT_GT(length, 0);
    const std::string self(buffer, static_cast<size_t>(length));
    for (int round = 0; round < 12; ++round) {
        SCOPED_TRACE(round);
        velko::testing::CChildProcess child;
        velko::testing::CChildProcess::SOptions options;
        options.env = {"VELKO_PROJECT_LIST_FOLDER=" + folder.Path()};
        options.out.path = "/dev/null";
        // Both flags are needed: the filter picks the one endless test, and without the first flag
        // gtest would skip it as disabled.
        ASSERT_TRUE(child.Start({self, "--gtest_also_run_disabled_tests",
                                 "--gtest_filter=ProjectListFile.DISABLED_StoreForever"},
                                options));
        ASSERT_TRUE(velko::testing::WaitUntil([&] { return Exists(folder / "started"); }));
        // Readers (the desktop programs) meanwhile see one list or the other, never a cut one. At
        // least one read, however late a loaded machine lets this thread run: the writer runs on
        // until the kill.
        const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(1000 + rng() % 20000);
        int reads = 0;
        do {
            const std::string seen = ReadFile(folder / "project_list_R1");
            ASSERT_TRUE(seen == a || seen == b) << "read a cut file of " << seen.size() << " bytes";
            ++reads;
        } while (std::chrono::steady_clock::now() < until);
        EXPECT_GT(reads, 0);
        // SIGKILL cannot be caught, so the child gets no chance to finish or tidy up a store in
        // progress.
        ASSERT_EQ(kill(child.Pid(), SIGKILL), 0);
        // The child must be gone before the next read; after this no writer is left and the file
        // stays as the kill left it.
        child.Wait();
        // Left in place, this would let the next round go on before its own child has stored
        // anything.
        unlink((folder / "started").c_str());
        const std::string text = ReadFile(folder / "project_list_R1");
        EXPECT_TRUE(text == a || text == b) << "cut file of " << text.size() << " bytes";
        // The temporary file a kill may leave is no owner marker and is replaced next time.
        CProjectListFile reader("R1", folder.Path(), "");
        ASSERT_TRUE(reader.Load());
        // Holds for either list, as both have 4000 entries.
        EXPECT_EQ(reader.m_Entries.size(), 4000u);
    }
}

}  // namespace
}  // namespace velko::contract
