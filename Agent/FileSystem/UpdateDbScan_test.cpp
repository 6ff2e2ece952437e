// Reconciliation of one folder listing with the mirror and the pending tables: listing in, pending
// rows and rescans out.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>

#include "Agent/fsbase/DirectoryScannerResult.h"
#include "Agent/FileSystem/ShareDbTestSupport.h"
#include "Agent/FileSystem/UpdateDb.h"
#include "Agent/FileSystem/UpdateDbScan.h"

namespace velko {
namespace {

using testing_sharedb::CShareDbFixture;
using List = std::vector<std::string>;

// One listed item: a name, a folder or not, mtime, size, serial.
struct SItem {
    std::string name;
    bool folder;
    int64_t mtime;
    int64_t size;
    uint64_t serial;
};

CDirectoryScannerResultPtr Listing(const std::string& path, const std::vector<SItem>& items, bool recursive = false) {
    CDirectoryScannerResultPtr result(new CDirectoryScannerResult);
    result->m_Path = path;
    result->m_Recursive = recursive;
    for (const SItem& item : items) {
        auto* entry = new CDirectoryEntry;
        entry->m_Name = item.name;
        entry->m_Mode = item.folder ? (S_IFDIR | 0755) : (S_IFREG | 0644);
        entry->m_ModificationTime = item.mtime;
        entry->m_Size = item.size;
        entry->m_Inode = item.serial;
        result->m_Entries.PushBack(entry);
    }
    return result;
}

// The service holds the storage "R" at <temp>/r with files a (10 bytes, serial 11), b (20, 21),
// c (30, 31) and folders d (serial 41, mtime 100) and e (serial 51, mtime 200); d holds the
// file k (5, 61). The pending store knows the storage only.
class ScanTest : public ::testing::Test {
protected:
    void SetUp() override {
        f.Open();
        m_Root = f.Folder().MakeFolder("r");
        m_Server = f.Mirror().CreateStorage(m_Root, "R", 50);
        CNodeFolderPtr root = f.Mirror().GetFolder(m_Server, m_Root);
        File(root, "a", 10, 11);
        File(root, "b", 20, 21);
        File(root, "c", 30, 31);
        File(Folder(root, "d", 41, 100), "k", 5, 61);
        Folder(root, "e", 51, 200);
        f.Mirror().ClearFileCache();
        f.Mirror().ClearFolderCache();
        m_Storage = Up().CreateStorage("R", m_Root, m_Server);
    }
    CNodeFolderPtr Folder(const CNodeFolderPtr& parent, const std::string& name, uint64_t serial, int64_t mtime) {
        UpFolderPtr pending(new UpFolder);
        pending->name = name;
        pending->mtime = mtime;
        pending->serial = CSerial(serial);
        return f.Mirror().CreateFolder(parent, pending);
    }
    void File(const CNodeFolderPtr& parent, const std::string& name, int64_t size, uint64_t serial) {
        UpFilePtr pending(new UpFile);
        pending->name = name;
        pending->size = size;
        pending->mtime = 100;
        pending->serial = CSerial(serial);
        f.Mirror().CreateFile(parent, pending);
    }
    CUpdateDb& Up() { return f.Pending(); }
    // A fresh database for the next case of a table.
    void Reset() {
        f.Close();
        ::unlink(f.DbPath().c_str());
        SetUp();
    }
    static std::vector<SItem> Unchanged() {
        return {{"a", false, 100, 10, 11}, {"b", false, 100, 20, 21}, {"c", false, 100, 30, 31},
                {"d", true, 100, 0, 41},   {"e", true, 200, 0, 51}};
    }
    void Apply(const std::vector<SItem>& items, CScanRequest* request, bool recursive = false,
               const std::string& folder = std::string()) {
        CDirectoryScannerResultPtr result = Listing(folder.empty() ? m_Root : folder, items, recursive);
        Up().Proc("R", m_Root, *result, request);
    }
    // "name State [nameOnServer] [rfrom] [exist] sSERIAL", sorted; the storage root left out.
    List Rows(const char* table) {
        List rows;
        sqlite3x::sqlite3_command command(
            f.Db().Connection(), std::string("select name, state, coalesce(nameOnServer, ''), rfrom, exist, serial "
                                             "from ") + table + " where parentId!=0");
        sqlite3x::sqlite3_reader reader = command.executereader();
        while (reader.read()) {
            std::string row = reader.getstring(0) + " " + Str(static_cast<EUpNodeState>(reader.getint(1)));
            if (!reader.getstring(2).empty()) row += " " + reader.getstring(2);
            if (reader.getint(3)) row += " rfrom";
            if (reader.getint(4)) row += " exist";
            row += " s" + std::to_string(reader.getint64(5));
            rows.push_back(row);
        }
        std::sort(rows.begin(), rows.end());
        return rows;
    }
    static List Paths(const CScanRequest& request, const std::string& root) {
        List paths;
        for (const std::string& p : request.Nonrecursive()) paths.push_back(p.substr(root.size()));
        for (const std::string& p : request.Recursive()) paths.push_back("R " + p.substr(root.size()));
        return paths;
    }

    CShareDbFixture f;
    std::string m_Root;
    CNodeStoragePtr m_Server;
    UpStoragePtr m_Storage;
};

// Listings of the storage's root folder, which the service has.
TEST_F(ScanTest, ListingOfAFolderOnTheServiceBecomesPendingRows) {
    struct SCase {
        const char* what;
        std::vector<SItem> listing;
        List files, folders;
        List given;  // the request handed in
        List own;    // the store's own request
    };
    std::vector<SItem> base = Unchanged();
    auto with = [&](std::vector<SItem> items, const std::string& drop, std::vector<SItem> add) {
        items.erase(std::remove_if(items.begin(), items.end(), [&](const SItem& i) { return i.name == drop; }),
                    items.end());
        items.insert(items.end(), add.begin(), add.end());
        return items;
    };
    const std::vector<SCase> cases = {
        {"unchanged", base, {}, {}, {}, {}},
        {"file modified", with(base, "b", {{"b", false, 150, 22, 21}}), {"b UpNodeStateModified s21"}, {}, {}, {}},
        {"file gone", with(base, "c", {}), {"c UpNodeStateObsolete s0"}, {}, {}, {}},
        {"new file", with(base, "", {{"n", false, 100, 1, 71}}), {"n UpNodeStateNew s71"}, {}, {}, {}},
        {"file renamed", with(base, "a", {{"x", false, 100, 10, 11}}),
         {"a UpNodeStateNull rfrom s0", "x UpNodeStateNew a s11"}, {}, {}, {}},
        {"renamed with another size: no rename", with(base, "a", {{"x", false, 100, 12, 11}}),
         {"a UpNodeStateObsolete s0", "x UpNodeStateNew s11"}, {}, {}, {}},
        {"renamed with another mtime: no rename", with(base, "a", {{"x", false, 101, 10, 11}}),
         {"a UpNodeStateObsolete s0", "x UpNodeStateNew s11"}, {}, {}, {}},
        {"two files swapped",
         with(with(base, "a", {{"a", false, 100, 20, 21}}), "b", {{"b", false, 100, 10, 11}}),
         {"a UpNodeStateModified s21", "b UpNodeStateModified s11"}, {}, {}, {}},
        {"renamed, then a new file at the old name",
         with(with(base, "a", {{"x", false, 100, 10, 11}}), "", {{"a", false, 120, 3, 99}}),
         {"a UpNodeStateNew s99", "x UpNodeStateNew a s11"}, {}, {}, {}},
        {"renamed onto a file the service has",
         with(with(base, "a", {}), "b", {{"b", false, 100, 10, 11}}),
         {"a UpNodeStateNull rfrom s0", "b UpNodeStateNew a exist s11"}, {}, {}, {}},
        {"new folder", with(base, "", {{"n", true, 100, 0, 81}}), {}, {"n UpNodeStateNew s81"}, {"/n"}, {}},
        {"folder gone", with(base, "e", {}), {}, {"e UpNodeStateObsolete s0"}, {}, {}},
        // A changed folder is listed again: its children changed as well.
        {"folder mtime changed", with(base, "d", {{"d", true, 150, 0, 41}}), {}, {"d UpNodeStateModified s41"},
         {"/d"}, {}},
        {"folder replaced by another in the same second", with(base, "d", {{"d", true, 100, 0, 49}}), {},
         {"d UpNodeStateModified s49"}, {"/d"}, {}},
        // The serial may be a reused one: the renamed folder's listing confirms its content.
        {"folder renamed", with(base, "d", {{"g", true, 100, 0, 41}}), {},
         {"d UpNodeStateNull rfrom s0", "g UpNodeStateNew d s41"}, {"/g"}, {}},
        {"two folders swapped",
         with(with(base, "d", {{"d", true, 200, 0, 51}}), "e", {{"e", true, 100, 0, 41}}), {},
         {"d UpNodeStateModified s51", "e UpNodeStateModified s41"}, {"/d", "/e"}, {"/d", "/e"}},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.what);
        Reset();
        CScanRequest given;
        Apply(c.listing, &given);
        EXPECT_EQ(Rows("upfiles"), c.files);
        EXPECT_EQ(Rows("upfolders"), c.folders);
        EXPECT_EQ(Paths(given, m_Root), c.given);
        EXPECT_EQ(Paths(Up().ScanRequest(), m_Root), c.own);
    }
}

TEST_F(ScanTest, ARenameTakesFreshSequenceNumbersInOrder) {
    Apply({{"x", false, 100, 10, 11}, {"y", false, 100, 20, 21}, {"c", false, 100, 30, 31}, {"d", true, 100, 0, 41},
           {"e", true, 200, 0, 51}},
          nullptr);
    // Target first, then its placeholder, for each rename in listing order.
    EXPECT_EQ(f.Int("select seq from upfiles where name='x'"), 1);
    EXPECT_EQ(f.Int("select seq from upfiles where name='a'"), 2);
    EXPECT_EQ(f.Int("select seq from upfiles where name='y'"), 3);
    EXPECT_EQ(f.Int("select seq from upfiles where name='b'"), 4);
}

TEST_F(ScanTest, RecursiveScanQueuesNoNewSubfolder) {
    CScanRequest given;
    std::vector<SItem> items = Unchanged();
    items.push_back({"n", true, 100, 0, 81});
    Apply(items, &given, /*recursive=*/true);
    EXPECT_EQ(Rows("upfolders"), List{"n UpNodeStateNew s81"});
    EXPECT_TRUE(given.IsEmpty());
}

TEST_F(ScanTest, WithoutARequestTheRescansGoToTheStoresOwn) {
    std::vector<SItem> items = Unchanged();
    items.push_back({"n", true, 100, 0, 81});
    Up().ScanRequest().AddNonrecursive(m_Root);
    Apply(items, nullptr);
    // The scanned folder itself leaves the own request; the new folder joins it.
    EXPECT_EQ(Paths(Up().ScanRequest(), m_Root), List{"/n"});
}

TEST_F(ScanTest, FolderNotOnTheServiceComparesWithThePendingRowsOnly) {
    const std::string n = f.Folder().MakeFolder("r/n");
    Apply([&] {
        auto items = Unchanged();
        items.push_back({"n", true, 100, 0, 81});
        return items;
    }(), nullptr);
    UpFolderPtr pending = Up().GetFolder(m_Storage, n);
    ASSERT_TRUE(pending);
    f.PendingFile(pending, "kept", UpNodeStateNew, 1, 100);
    f.PendingFile(pending, "gone", UpNodeStateNew, 1, 100);
    UpFolderPtr sub = f.PendingFolder(pending, "oldsub", UpNodeStateNew);
    f.PendingFile(sub, "deep", UpNodeStateNew);
    CScanRequest given;
    Apply({{"kept", false, 300, 7, 91}, {"fresh", false, 100, 1, 92}, {"s", true, 100, 0, 93}}, &given, false, n);
    // Gone items are deleted, never obsolete: the service never had them.
    EXPECT_EQ(Rows("upfiles"), (List{"fresh UpNodeStateNew s92", "kept UpNodeStateNew s91"}));
    EXPECT_EQ(Rows("upfolders"), (List{"n UpNodeStateNew s81", "s UpNodeStateNew s93"}));
    EXPECT_EQ(f.Int("select mtime from upfiles where name='kept'"), 300);
    EXPECT_EQ(Paths(given, m_Root), List{"/n/s"});
}

// A new folder's listing goes to the pending tables a part at a time: rows that a listed file of
// a later part takes must not be taken for gone at the end of an earlier part, nor matched twice.
TEST_F(ScanTest, NewFolderListedInSeveralPartsEndsAsIfListedWhole) {
    const std::string n = f.Folder().MakeFolder("r/n");
    Apply([&] {
        auto items = Unchanged();
        items.push_back({"n", true, 100, 0, 81});
        return items;
    }(), nullptr);
    UpFolderPtr pending = Up().GetFolder(m_Storage, n);
    ASSERT_TRUE(pending);
    const size_t part = CScan::kPart;
    auto name = [](size_t i) {
        char text[16];
        snprintf(text, sizeof text, "f%06zu", i);
        return std::string(text);
    };
    // Rows from before: the first listed file, the last of the first part, the first of the
    // second, one in the last (short) part, one no longer on disk, and two of one name.
    const int64_t firstId = f.PendingFile(pending, name(0), UpNodeStateNew, 1, 100)->id;
    const int64_t lastOfFirstId = f.PendingFile(pending, name(part - 1), UpNodeStateNew, 1, 100)->id;
    const int64_t firstOfSecondId = f.PendingFile(pending, name(part), UpNodeStateNew, 1, 100)->id;
    const int64_t tailId = f.PendingFile(pending, name(2 * part + 1), UpNodeStateNew, 1, 100)->id;
    f.PendingFile(pending, "gone", UpNodeStateNew, 1, 100);
    const int64_t dupId = f.PendingFile(pending, "dup", UpNodeStateNew, 1, 100)->id;
    f.PendingFile(pending, "dup", UpNodeStateNew, 1, 100);

    std::vector<SItem> items;
    for (size_t i = 0; i < 2 * part + 2; ++i) items.push_back({name(i), false, 300, 7, 1000 + i});
    items.insert(items.begin() + static_cast<std::ptrdiff_t>(part + 3), SItem{"dup", false, 300, 7, 5});
    items.push_back({"s", true, 100, 0, 93});
    CScanRequest given;
    Apply(items, &given, false, n);

    EXPECT_EQ(f.Int("select count(*) from upfiles where parentId=" + std::to_string(pending->id)),
              static_cast<int64_t>(2 * part + 3));
    EXPECT_EQ(f.Int("select count(*) from upfiles where name='gone'"), 0);
    EXPECT_EQ(f.Int("select count(*) from upfiles where name='dup'"), 1);
    // The rows from before were taken by their files (same ids, new values), none made again.
    for (int64_t id : {firstId, lastOfFirstId, firstOfSecondId, tailId, dupId}) {
        EXPECT_EQ(f.Int("select mtime from upfiles where id=" + std::to_string(id)), 300) << id;
        EXPECT_EQ(f.Int("select size from upfiles where id=" + std::to_string(id)), 7) << id;
    }
    EXPECT_EQ(f.Int("select count(*) from upfiles where parentId=" + std::to_string(pending->id) +
                    " and (mtime<>300 or size<>7 or state<>1)"),
              0);
    EXPECT_EQ(f.Int("select serial from upfiles where id=" + std::to_string(firstOfSecondId)),
              static_cast<int64_t>(1000 + part));
    EXPECT_EQ(Rows("upfolders"), (List{"n UpNodeStateNew s81", "s UpNodeStateNew s93"}));
    EXPECT_EQ(Paths(given, m_Root), List{"/n/s"});
}

// The scan of a new folder never holds more than one part of its listing.
TEST_F(ScanTest, NewFolderScanHoldsOnePartOfItsListing) {
    const std::string n = f.Folder().MakeFolder("r/big");
    UpFolderPtr root = f.PendingRoot(m_Storage);
    UpFolderPtr pending = f.PendingFolder(root, "big", UpNodeStateNew);
    pending->path = n;
    CScan scan(n, f.Db(), m_Server, nullptr, m_Storage, pending);
    scan.ApplyInParts();
    scan.InitBegin();
    size_t most = 0;
    for (size_t i = 0; i < 3 * CScan::kPart + 10; ++i) {
        CJournalDb::Entry entry;
        entry.operation = CJournalDb::OpUpdateFile;
        entry.path = "file-" + std::to_string(i);
        entry.mtime = 100;
        entry.size = 1;
        entry.serial = CSerial(5000 + i);
        scan.InitAdd(entry, false);
        most = std::max(most, scan.m_FileEntries.size());
    }
    scan.InitEnd();
    Up().UpScan(scan);
    EXPECT_LE(most, CScan::kPart);
    EXPECT_TRUE(scan.m_FileEntries.empty());
    EXPECT_EQ(f.Int("select count(*) from upfiles where parentId=" + std::to_string(pending->id)),
              static_cast<int64_t>(3 * CScan::kPart + 10));
}

TEST_F(ScanTest, PendingNewSubfolderGoneFromDiskIsRemovedAndRescanned) {
    UpFolderPtr root = f.PendingRoot(m_Storage);
    UpFolderPtr gone = f.PendingFolder(root, "gone", UpNodeStateNew);
    f.PendingFile(f.PendingFolder(gone, "below", UpNodeStateNew), "deep", UpNodeStateNew);
    f.PendingFolder(root, "d", UpNodeStateNull);  // carries a path only: kept
    CScanRequest given;
    Apply(Unchanged(), &given);
    EXPECT_EQ(Rows("upfolders"), List{"d UpNodeStateNull s0"});
    EXPECT_EQ(Rows("upfiles"), List{});
    EXPECT_EQ(Paths(given, m_Root), List{"R /gone"});
}

TEST_F(ScanTest, PendingRenamesOfSubfoldersAreRebuiltFromTheListing) {
    UpFolderPtr root = f.PendingRoot(m_Storage);
    f.PendingFolder(root, "g", UpNodeStateNew, "d");
    CScanRequest given;
    Apply(Unchanged(), &given);
    // The listing says nothing was renamed: the renamed record goes and its subtree is rescanned.
    EXPECT_EQ(Rows("upfolders"), List{});
    EXPECT_EQ(Paths(Up().ScanRequest(), m_Root), List{"R /g"});
}

TEST_F(ScanTest, ObsoleteScannedFolderIsNotReconciled) {
    UpFolderPtr root = f.PendingRoot(m_Storage);
    UpFolderPtr d = f.PendingFolder(root, "d", UpNodeStateObsolete);
    const std::string path = f.Folder().MakeFolder("r/d");
    Apply({{"new", false, 100, 1, 5}}, nullptr, false, path);
    EXPECT_EQ(Rows("upfiles"), List{});
    EXPECT_EQ(Rows("upfolders"), List{"d UpNodeStateObsolete s0"});
}

TEST_F(ScanTest, MovedBackFolderIsRescanned) {
    UpFolderPtr root = f.PendingRoot(m_Storage);
    f.PendingFolder(root, "d", UpNodeStateObsolete);
    CScanRequest given;
    Apply(Unchanged(), &given);
    EXPECT_EQ(Paths(given, m_Root), List{"/d"});
}

// Reported child first: d renamed to g and a file changed in it. The child's listing cannot be
// placed yet; it is kept for after the commit instead of being lost.
TEST_F(ScanTest, ListingOfAFolderNotYetKnownIsRetriedAfterTheCommit) {
    const std::string g = f.Folder().MakeFolder("r/g");
    Apply({{"k", false, 100, 6, 61}}, nullptr, false, g);
    EXPECT_EQ(Rows("upfiles"), List{});
    EXPECT_EQ(Paths(Up().ScanRequest(), m_Root), List{"/g"});
}

// Parent first: once the rename of d to g is pending, g's listing is compared with the service's d.
TEST_F(ScanTest, FolderInsideAPendingRenameIsComparedWithTheServicesFolder) {
    const std::string g = f.Folder().MakeFolder("r/g");
    auto items = Unchanged();
    items[3] = {"g", true, 100, 0, 41};
    CScanRequest given;
    Apply(items, &given);
    EXPECT_EQ(Paths(given, m_Root), List{"/g"});
    // k unchanged, one new file: only the new file is pending (not k as new).
    Apply({{"k", false, 100, 5, 61}, {"n", false, 100, 1, 71}}, &given, false, g);
    EXPECT_EQ(Rows("upfiles"), List{"n UpNodeStateNew s71"});
}

TEST_F(ScanTest, ErrorResultChangesNothingAndIsNotJournalled) {
    CDirectoryScannerResultPtr result = Listing(m_Root, {{"n", false, 1, 1, 1}});
    result->m_Error = EACCES;
    Up().Proc("R", m_Root, *result, nullptr);
    f.Db().SetUpdateInFlight(true);
    Up().Proc("R", m_Root, *result, nullptr);
    EXPECT_EQ(f.Db().JournalDb().Size(), 0);
    EXPECT_EQ(Rows("upfiles"), List{});
}

TEST_F(ScanTest, ScanOfAnUnknownFolderIsDropped) {
    const std::string other = f.Folder().MakeFolder("elsewhere");
    Apply({{"n", false, 1, 1, 1}}, nullptr, false, other);
    EXPECT_EQ(Rows("upfiles"), List{});
    EXPECT_EQ(Rows("upfolders"), List{});
}

TEST_F(ScanTest, WithNodeIdsAnEntryTakesThePendingChildsNodeIdWhenSerialsAgree) {
    // A single change carrying a node id turns the lookups on.
    CJournalDb::Entry change = CJournalDb::UpdateFile("R", m_Root, m_Root + "/b", 150, 22, NodeIdFromInt(777),
                                                      CSerial(21));
    Up().Proc(change);
    ASSERT_TRUE(Up().NodeIdsSeen());
    ASSERT_EQ(f.Int("select nodeId from upfiles where name='b'"), 777);
    // Same serial: the node id stays; another serial at that name: none taken.
    auto items = Unchanged();
    items[1] = {"b", false, 160, 23, 21};
    Apply(items, nullptr);
    EXPECT_EQ(f.Int("select nodeId from upfiles where name='b'"), 777);
    items[1] = {"b", false, 170, 24, 29};
    Apply(items, nullptr);
    EXPECT_EQ(f.Int("select nodeId from upfiles where name='b'"), 777);  // from the pending row by name
    EXPECT_EQ(f.Int("select serial from upfiles where name='b'"), 29);
}

// An SQL failure in the middle of a reconciliation leaves the tables and the store's memory as
// they were, and the next scan works.
TEST_F(ScanTest, SqlFailureInsideUpScanLeavesEverythingAsItWas) {
    UpFolderPtr root = f.PendingRoot(m_Storage);
    f.PendingFile(root, "b", UpNodeStateModified, 22, 150);
    const List filesBefore = Rows("upfiles");
    const List foldersBefore = Rows("upfolders");
    // Fails on the folders, after the files' pass has written its rows and taken its numbers.
    f.Exec("create temp trigger boom before insert on upfolders when new.name='boom' "
           "begin select raise(abort, 'injected failure'); end");
    auto items = Unchanged();
    items[0] = {"x", false, 100, 10, 11};
    items.push_back({"n", true, 100, 0, 81});
    items.push_back({"boom", true, 100, 0, 99});
    const size_t storages = Up().GetAllStorages().size();
    EXPECT_THROW(Apply(items, nullptr), sqlite3x::database_error);
    EXPECT_EQ(Rows("upfiles"), filesBefore);
    EXPECT_EQ(Rows("upfolders"), foldersBefore);
    EXPECT_EQ(Up().GetAllStorages().size(), storages);
    EXPECT_EQ(Up().NextRenameSeq(), 1);  // the failed scan's renames took no numbers

    f.Exec("drop trigger boom");
    items.pop_back();
    CScanRequest given;
    Apply(items, &given);
    EXPECT_EQ(Rows("upfiles"), (List{"a UpNodeStateNull rfrom s0", "x UpNodeStateNew a s11"}));
    EXPECT_EQ(Rows("upfolders"), List{"n UpNodeStateNew s81"});
}

// The mirror's children are read once per folder: a scan of a large unchanged folder must not
// become one query per item. This pins the result, not the timing.
TEST_F(ScanTest, LargeUnchangedFolderLeavesNothingPending) {
    CNodeFolderPtr root = f.Mirror().GetFolder(m_Server, m_Root);
    std::vector<SItem> items = Unchanged();
    {
        sqlite3x::sqlite3_transaction transaction(f.Db().Connection());
        for (int i = 0; i < 2000; ++i) {
            File(root, "f" + std::to_string(i), i, 1000 + i);
            items.push_back({"f" + std::to_string(i), false, 100, i, static_cast<uint64_t>(1000 + i)});
        }
        transaction.commit();
    }
    std::reverse(items.begin(), items.end());
    Apply(items, nullptr);
    EXPECT_EQ(Rows("upfiles"), List{});
    EXPECT_EQ(Rows("upfolders"), List{});
}

}  // namespace
}  // namespace velko

namespace velko {
namespace {

// The changed files of a folder, reconciled alone, leave exactly the rows a listing of the whole
// folder leaves, whatever was pending before.
class FileReportTest : public ScanTest {
protected:
    // Every pending row with what a commit reads of it, sorted.
    List State() {
        List rows;
        sqlite3x::sqlite3_command files(
            f.Db().Connection(),
            "select f.name, f.state, coalesce(f.nameOnServer, ''), f.rfrom, f.exist, f.serial, f.mtime, f.size, "
            "p.name from upfiles f join upfolders p on p.id = f.parentId");
        sqlite3x::sqlite3_reader reader = files.executereader();
        while (reader.read()) {
            rows.push_back(reader.getstring(8) + "/" + reader.getstring(0) + " " +
                           Str(static_cast<EUpNodeState>(reader.getint(1))) + " [" + reader.getstring(2) + "] rfrom " +
                           std::to_string(reader.getint(3)) + " exist " + std::to_string(reader.getint(4)) + " s" +
                           std::to_string(reader.getint64(5)) + " t" + std::to_string(reader.getint64(6)) + " " +
                           std::to_string(reader.getint64(7)));
        }
        sqlite3x::sqlite3_command folders(f.Db().Connection(),
                                          "select name, state, coalesce(nameOnServer, ''), rfrom, mtime from upfolders");
        sqlite3x::sqlite3_reader r2 = folders.executereader();
        while (r2.read())
            rows.push_back("folder " + r2.getstring(0) + " " + Str(static_cast<EUpNodeState>(r2.getint(1))) + " [" +
                           r2.getstring(2) + "] rfrom " + std::to_string(r2.getint(3)) + " t" +
                           std::to_string(r2.getint64(4)));
        std::sort(rows.begin(), rows.end());
        return rows;
    }
    static std::vector<SItem> Changed(std::vector<SItem> items, const std::vector<std::string>& gone,
                                      const std::vector<SItem>& now) {
        for (const std::string& name : gone)
            items.erase(std::remove_if(items.begin(), items.end(), [&](const SItem& i) { return i.name == name; }),
                        items.end());
        for (const SItem& item : now) {
            items.erase(std::remove_if(items.begin(), items.end(), [&](const SItem& i) { return i.name == item.name; }),
                        items.end());
            items.push_back(item);
        }
        return items;
    }
    static std::vector<SChangedFile> Report(const std::vector<std::string>& gone, const std::vector<SItem>& now) {
        std::vector<SChangedFile> files;
        for (const SItem& item : now) files.push_back({item.name, true, item.mtime, item.size, item.serial});
        for (const std::string& name : gone) files.push_back({name, false, 0, 0, 0});
        return files;
    }
};

TEST_F(FileReportTest, ChangedFilesAloneLeaveTheRowsAListingLeaves) {
    struct SChange {
        std::vector<std::string> gone;
        std::vector<SItem> now;
    };
    struct SCase {
        const char* what;
        SChange before;  // recorded by a listing first
        SChange change;
    };
    const std::vector<SCase> cases = {
        {"new file", {}, {{}, {{"x", false, 300, 7, 99}}}},
        {"modified", {}, {{}, {{"a", false, 300, 11, 11}}}},
        {"touched only", {}, {{}, {{"b", false, 400, 20, 21}}}},
        {"deleted", {}, {{"a"}, {}}},
        {"renamed", {}, {{"a"}, {{"z", false, 100, 10, 11}}}},
        {"renamed over another", {}, {{"a"}, {{"b", false, 100, 10, 11}}}},
        {"swapped", {}, {{}, {{"a", false, 100, 20, 21}, {"b", false, 100, 10, 11}}}},
        {"renamed and changed", {}, {{"a"}, {{"z", false, 300, 12, 11}}}},
        {"replaced by a new file", {}, {{}, {{"a", false, 300, 10, 98}}}},
        {"changed back to what the service has", {{}, {{"b", false, 300, 25, 21}}}, {{}, {{"b", false, 100, 20, 21}}}},
        {"pending new file deleted", {{}, {{"x", false, 300, 7, 99}}}, {{"x"}, {}}},
        {"pending new file changed", {{}, {{"x", false, 300, 7, 99}}}, {{}, {{"x", false, 301, 8, 99}}}},
        {"other pending rows stay", {{"c"}, {{"y", false, 300, 1, 97}}}, {{}, {{"x", false, 300, 7, 99}}}},
        {"deleted after a change", {{}, {{"a", false, 300, 11, 11}}}, {{"a"}, {}}},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.what);
        const std::vector<SItem> before = Changed(Unchanged(), c.before.gone, c.before.now);
        const std::vector<SItem> after = Changed(before, c.change.gone, c.change.now);
        Reset();
        if (!c.before.gone.empty() || !c.before.now.empty()) Apply(before, nullptr);
        Apply(after, nullptr);
        const List listed = State();
        Reset();
        if (!c.before.gone.empty() || !c.before.now.empty()) Apply(before, nullptr);
        ASSERT_TRUE(Up().ProcFiles("R", m_Root, m_Root, Report(c.change.gone, c.change.now)));
        EXPECT_EQ(State(), listed);
    }
}

TEST_F(FileReportTest, WhatOnlyAListingCanReconcileIsRefusedAndNothingRecorded) {
    struct SCase {
        const char* what;
        std::function<void()> before;
        std::string folder;  // relative to the root
        std::vector<SChangedFile> files;
    };
    const SChangedFile newFile{"x", true, 300, 7, 99};
    const std::vector<SCase> cases = {
        {"an update is with the service", [this] { f.Db().SetUpdateInFlight(true); }, "", {newFile}},
        {"a folder neither side knows", {}, "unknown", {newFile}},
        {"a folder at the name", {}, "", {{"d", false, 0, 0, 0}}},
        {"a pending folder at the name",
         [this] { Apply(Changed(Unchanged(), {}, {{"n", true, 300, 0, 77}}), nullptr); }, "",
         {{"n", false, 0, 0, 0}}},
        {"a renamed file",
         [this] { Apply(Changed(Unchanged(), {"a"}, {{"z", false, 100, 10, 11}}), nullptr); }, "",
         {{"z", true, 300, 10, 11}}},
        {"the name a renamed file left",
         [this] { Apply(Changed(Unchanged(), {"a"}, {{"z", false, 100, 10, 11}}), nullptr); }, "",
         {newFile, {"a", true, 300, 3, 96}}},
        {"an obsolete folder",
         [this] { Apply(Changed(Unchanged(), {"d"}, {}), nullptr); }, "d", {{"k", false, 0, 0, 0}}},
        {"a name twice", {}, "", {newFile, newFile}},
        {"a path for a name", {}, "", {{"d/k", false, 0, 0, 0}}},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.what);
        Reset();
        if (c.before) c.before();
        const List before = State();
        const std::string folder = c.folder.empty() ? m_Root : m_Root + "/" + c.folder;
        EXPECT_FALSE(Up().ProcFiles("R", m_Root, folder, c.files));
        EXPECT_EQ(State(), before);
        f.Db().SetUpdateInFlight(false);
    }
}

}  // namespace
}  // namespace velko
