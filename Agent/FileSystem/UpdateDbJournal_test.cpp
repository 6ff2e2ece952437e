// The entry points of local changes: routing to the journal while an update is in flight, the
// replay, the storage status table, and renames and moves recognised by node id or serial.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>

#include "Agent/fsbase/DirectoryScannerResult.h"
#include "Agent/FileSystem/ShareDbTestSupport.h"
#include "Agent/FileSystem/UpdateDb.h"

namespace velko {
namespace {

using testing_sharedb::CShareDbFixture;
using List = std::vector<std::string>;

// The service holds storage "R" at <temp>/r: files a (10 bytes, serial 11, node 12) and
// b (20, 21, 22), folder d (serial 41, node 42) holding k (5, 61, 62), folder e (51, 52).
class CWorld {
public:
    // Fills the mirror through its own create calls, so a test starts with the service's state
    // known and no pending rows. Only r and r/d are made on disk.
    CWorld() {
        f.Open();
        root = f.Folder().MakeFolder("r");
        f.Folder().MakeFolder("r/d");
        server = f.Mirror().CreateStorage(root, "R", 50);
        CNodeFolderPtr top = f.Mirror().GetFolder(server, root);
        File(top, "a", 10, 11);
        File(top, "b", 20, 21);
        File(Folder(top, "d", 41), "k", 5, 61);
        Folder(top, "e", 51);
        // Emptied so that the tests read the nodes from the database and not from objects left
        // over from the set-up.
        f.Mirror().ClearFileCache();
        f.Mirror().ClearFolderCache();
    }
    // The mirror takes the values from a pending record, which is filled here only for the call.
    // The node id is the serial plus one, so d with serial 41 gets node 42, and tests that look a
    // node up by id depend on this. The mtime of 100 is the one the listings and updates use, so
    // an untouched node compares equal.
    CNodeFolderPtr Folder(const CNodeFolderPtr& parent, const std::string& name, uint64_t serial) {
        UpFolderPtr pending(new UpFolder);
        pending->name = name;
        pending->mtime = 100;
        pending->serial = CSerial(serial);
        pending->nodeId = NodeIdFromInt(static_cast<int64_t>(serial) + 1);
        return f.Mirror().CreateFolder(parent, pending);
    }
    void File(const CNodeFolderPtr& parent, const std::string& name, int64_t size, uint64_t serial) {
        UpFilePtr pending(new UpFile);
        pending->name = name;
        pending->size = size;
        pending->mtime = 100;
        pending->serial = CSerial(serial);
        pending->nodeId = NodeIdFromInt(static_cast<int64_t>(serial) + 1);
        f.Mirror().CreateFile(parent, pending);
    }
    CUpdateDb& Up() { return f.Pending(); }
    // Delivers regular files only, and the third value goes in as the inode, which is matched with
    // the mirror's serial: {"k", 6, 61} is the known k grown from 5 to 6 bytes, while serial 71
    // belongs to no node.
    CDirectoryScannerResultPtr Listing(const std::string& relative,
                                       const std::vector<std::tuple<std::string, int64_t, uint64_t>>& files) {
        CDirectoryScannerResultPtr result(new CDirectoryScannerResult);
        result->m_Path = relative.empty() ? root : root + "/" + relative;
        for (const auto& [name, size, serial] : files) {
            auto* entry = new CDirectoryEntry;
            entry->m_Name = name;
            entry->m_Mode = S_IFREG | 0644;
            entry->m_ModificationTime = 100;
            entry->m_Size = size;
            entry->m_Inode = serial;
            result->m_Entries.PushBack(entry);
        }
        return result;
    }
    // An empty relative path names the storage root. A test that wants an entry without a path has
    // to clear the field itself.
    CJournalDb::Entry Entry(int op, const std::string& relative) {
        CJournalDb::Entry entry;
        entry.operation = op;
        entry.path = relative.empty() ? root : root + "/" + relative;
        entry.storageName = "R";
        entry.storageRoot = root;
        return entry;
    }
    // "folder/name State [nameOnServer] [rfrom] [exist]" of files and "folder/" rows, sorted.
    List Rows() {
        List rows;
        for (const char* table : {"upfiles", "upfolders"}) {
            // The left join keeps rows whose parent has no row. The storage root has parentId 0,
            // so its parent name is empty and it shows as "/r/". Only the direct parent's name is
            // given: k in r/d is "d/k", not "r/d/k".
            sqlite3x::sqlite3_command command(
                f.Db().Connection(),
                std::string("select coalesce(p.name, '') || '/' || x.name, x.state, coalesce(x.nameOnServer, ''), "
                            "x.rfrom, x.exist from ") + table + " x left join upfolders p on p.id = x.parentId");
            sqlite3x::sqlite3_reader reader = command.executereader();
            while (reader.read()) {
                // The third and fourth letters tell "upfolders" from "upfiles"; folder rows get
                // the trailing slash.
                std::string row = reader.getstring(0) + (table[2] == 'f' && table[3] == 'o' ? "/" : "") + " " +
                                  Str(static_cast<EUpNodeState>(reader.getint(1)));
                if (!reader.getstring(2).empty()) row += " " + reader.getstring(2);
                if (reader.getint(3)) row += " rfrom";
                if (reader.getint(4)) row += " exist";
                rows.push_back(row);
            }
        }
        std::sort(rows.begin(), rows.end());
        return rows;
    }
    List Journal() {
        List rows;
        sqlite3x::sqlite3_command command(f.Db().Connection(), "select op, path from journal");
        sqlite3x::sqlite3_reader reader = command.executereader();
        while (reader.read()) {
            std::string path = reader.getstring(1);
            // Entries of a scan group hold bare names and stay as they are; full paths lose the
            // root, so the root itself becomes an empty string, as in "9 ".
            if (path.compare(0, root.size(), root) == 0) path = path.substr(root.size());
            rows.push_back(std::to_string(reader.getint(0)) + " " + path);
        }
        return rows;
    }

    // Declared first and so destroyed last: the storage pointer below is released before the
    // fixture goes.
    CShareDbFixture f;
    std::string root;
    CNodeStoragePtr server;
};

// Applies the same listing in two separate worlds, once directly and once by way of the journal,
// and takes the direct result as the measure for the replay. k has grown and n is unknown, so one
// changed and one new file are covered.
TEST(JournalReplay, ScanInFlightIsJournalledAndItsReplayEqualsADirectApply) {
    CWorld direct, journalled;
    auto listing = [](CWorld& w) { return w.Listing("d", {{"k", 6, 61}, {"n", 1, 71}}); };

    CScanRequest directRequest;
    direct.Up().Proc("R", direct.root, *listing(direct), &directRequest);
    EXPECT_EQ(direct.Rows(), (List{"/r/ UpNodeStateNull", "d/k UpNodeStateModified", "d/n UpNodeStateNew",
                                   "r/d/ UpNodeStateModified"}));

    journalled.f.Db().SetUpdateInFlight(true);
    journalled.Up().Proc("R", journalled.root, *listing(journalled), nullptr);
    // One listing becomes a group: 11 opens it with the folder's path, the files follow by name,
    // and 12 closes it. The pending tables must stay empty until the replay.
    EXPECT_EQ(journalled.Journal(), (List{"11 /d", "0 k", "0 n", "12 /d"}));
    EXPECT_EQ(journalled.Rows(), List{});
    journalled.f.Db().SetUpdateInFlight(false);
    CScanRequest replayRequest;
    journalled.Up().ProcJournal(&replayRequest);
    EXPECT_EQ(journalled.Rows(), direct.Rows());
    EXPECT_EQ(journalled.Journal(), List{});
    EXPECT_EQ(replayRequest.Nonrecursive(), directRequest.Nonrecursive());
}

TEST(JournalReplay, SingleChangesInFlightGoToTheJournalInOrder) {
    CWorld w;
    w.f.Db().SetUpdateInFlight(true);
    CJournalDb::Entry gone = w.Entry(CJournalDb::OpDeleteFile, "a");
    w.Up().Proc(gone);
    w.Up().Proc(w.Entry(CJournalDb::OpStorageOffline, ""));
    EXPECT_EQ(w.Journal(), (List{"6 /a", "9 "}));
    EXPECT_EQ(w.Rows(), List{});
    w.f.Db().SetUpdateInFlight(false);
    w.Up().ProcJournal(nullptr);
    EXPECT_EQ(w.Rows(), (List{"/r/ UpNodeStateNull", "r/a UpNodeStateObsolete"}));
    // The status change has to survive the detour through the journal just as the deletion does.
    EXPECT_EQ(w.Up().GetStorageByName("R")->status, UpStorageWentOffline);
    EXPECT_EQ(w.Journal(), List{});
}

TEST(JournalReplay, GroupWithoutItsEndRunsToTheEndOfTheJournal) {
    CWorld w;
    w.f.Db().JournalDb().Append(CJournalDb::FolderScanBegin("R", w.root, w.root + "/d"));
    CJournalDb::Entry item = CJournalDb::UpdateFile("R", w.root, "n", 100, 1, nullptr, CSerial(71));
    w.f.Db().JournalDb().Append(item);
    // The same entry is used again with k's name, size and serial; the mtime of 100 stays, so k
    // matches the mirror exactly and gets no row.
    item.path = "k";
    item.size = 5;
    item.serial = CSerial(61);
    w.f.Db().JournalDb().Append(item);
    CScanRequest request;
    request.AddNonrecursive(w.root + "/d");
    w.Up().ProcJournal(&request);
    // k unchanged, n new; the scanned folder left the request.
    EXPECT_EQ(w.Rows(), (List{"/r/ UpNodeStateNull", "d/n UpNodeStateNew", "r/d/ UpNodeStateModified"}));
    EXPECT_TRUE(request.IsEmpty());
}

TEST(JournalReplay, SqlFailureInsideTheReplayKeepsTheJournalAndThePendingTables) {
    CWorld w;
    // Applied directly, so the pending tables already hold a row. The later comparison then shows
    // that a failed replay goes back to the earlier state and not merely to empty tables.
    w.Up().Proc(w.Entry(CJournalDb::OpDeleteFile, "b"));
    const List before = w.Rows();
    w.f.Db().SetUpdateInFlight(true);
    w.Up().Proc(w.Entry(CJournalDb::OpDeleteFile, "a"));
    w.Up().Proc("R", w.root, *w.Listing("d", {{"k", 6, 61}, {"boom", 1, 71}}), nullptr);
    w.f.Db().SetUpdateInFlight(false);
    const List journal = w.Journal();
    // One entry for the deletion of a and four for the listing: begin, k, boom, end.
    ASSERT_EQ(journal.size(), 5u);
    // Fails only at the file named boom, when the deletion of a and the change of k have been
    // replayed already. Both must be undone together with it.
    w.f.Exec("create temp trigger boom before insert on upfiles when new.name='boom' "
             "begin select raise(abort, 'injected failure'); end");
    EXPECT_THROW(w.Up().ProcJournal(nullptr), sqlite3x::database_error);
    EXPECT_EQ(w.Journal(), journal);
    EXPECT_EQ(w.Rows(), before);

    w.f.Exec("drop trigger boom");
    // Runs on the same object as the failed attempt, so anything that attempt had left behind in
    // memory would show in these rows.
    w.Up().ProcJournal(nullptr);
    EXPECT_EQ(w.Journal(), List{});
    EXPECT_EQ(w.Rows(), (List{"/r/ UpNodeStateNull", "d/boom UpNodeStateNew", "d/k UpNodeStateModified",
                              "r/a UpNodeStateObsolete", "r/b UpNodeStateObsolete", "r/d/ UpNodeStateModified"}));
}

// Every status against every storage event: the result, and whether the row was written.
TEST(JournalReplay, StorageStatusTable) {
    // The index is the status before the event and the value the status after it: going offline
    // takes 2 to 5, and coming online takes 5 back to 2. Status 8 is left alone by all three
    // events.
    const int online[] = {0, 0, 2, 4, 4, 2, 2, 4, 8};
    const int offline[] = {0, 0, 5, 3, 3, 5, 5, 3, 8};
    const int deleted[] = {1, 1, 6, 7, 7, 6, 6, 7, 8};
    for (int column = 0; column < 3; ++column) {
        for (int status = 0; status <= 8; ++status) {
            SCOPED_TRACE("column " + std::to_string(column) + " status " + std::to_string(status));
            CWorld w;
            UpStoragePtr storage = w.Up().CreateStorage("R", w.root, w.server);
            storage->status = static_cast<EUpStorageStatus>(status);
            w.Up().DbWrite(storage);
            w.f.Exec("create temp table writes(n integer)");
            // Created after the set-up write above, so that only the writes of the event itself
            // are counted.
            w.f.Exec("create temp trigger counted after update on upstorages begin insert into writes values(1); end");
            const int* table = column == 0 ? online : column == 1 ? offline : deleted;
            if (column == 0) w.Up().NotifyStorageOnline(storage, 0);
            if (column == 1) w.Up().NotifyStorageOffline(storage);
            if (column == 2) w.Up().NotifyStorageDeleted(storage);
            EXPECT_EQ(storage->status, table[status]);
            EXPECT_EQ(w.f.Int("select status from upstorages"), table[status]);
            // Online writes the row in every case; the others only on a change.
            const long long writes = w.f.Int("select count(*) from writes");
            // Online from 2 stays at 2 and gives 1 + 0 writes; online from 5 changes to 2 and
            // gives 1 + 1. Offline from 2 gives 0 + 1, and offline from 8 gives none.
            EXPECT_EQ(writes, (column == 0 ? 1 : 0) + (table[status] != status ? 1 : 0));
        }
    }
}

TEST(JournalReplay, StorageEventSequences) {
    struct SCase {
        const char* what;
        int start;
        // Plain function pointers, so the lambdas below must not capture anything; the root is
        // passed in when the event is built.
        std::vector<CJournalDb::Entry (*)(const std::string&)> events;
        int status;
        std::string newRoot;  // relative to the temporary folder
    };
    auto on = [](const std::string& r) { return CJournalDb::StorageOnline("R", r, 0); };
    auto off = [](const std::string& r) { return CJournalDb::StorageOffline("R", r); };
    auto del = [](const std::string& r) { return CJournalDb::StorageDeleted("R", r); };
    auto away = [](const std::string& r) { return CJournalDb::StorageRenamed("R", r, r + "2"); };
    auto back = [](const std::string& r) { return CJournalDb::StorageRenamed("R", r, r); };
    // The status steps follow the table of the test above: "deleted, then online" goes 2, 6, 2. A
    // rename back leaves status 8 but clears the new root, and a later offline event clears it
    // too. A storage that was still new keeps a new root with status 1.
    const std::vector<SCase> cases = {
        {"deleted, then online", 2, {del, on}, 2, ""},
        {"offline, then online", 2, {off, on}, 2, ""},
        {"renamed and back", 2, {away, back}, 8, ""},
        {"renamed", 2, {away}, 8, "r2"},
        {"new storage renamed", 0, {away}, 1, "r2"},
        {"renamed storage renamed again", 8, {away}, 8, "r2"},
        {"renamed, then offline", 2, {away, off}, 8, ""},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.what);
        CWorld w;
        UpStoragePtr storage = w.Up().CreateStorage("R", w.root, w.server);
        storage->status = static_cast<EUpStorageStatus>(c.start);
        w.Up().DbWrite(storage);
        // Events carry the original root even after a rename, since the storage is still known by
        // it.
        for (auto event : c.events) w.Up().Proc(event(w.root));
        EXPECT_EQ(storage->status, c.status);
        EXPECT_EQ(storage->newRoot, c.newRoot.empty() ? std::string() : w.f.Folder() / c.newRoot);
    }
}

TEST(JournalReplay, OnlineSetsTheRootFoldersModificationTime) {
    CWorld w;
    w.Up().Proc(CJournalDb::StorageOnline("R", w.root, 12345));
    // The storage's root folder is the row with parentId 0.
    EXPECT_EQ(w.f.Int("select mtime from upfolders where parentId=0"), 12345);
}

// An update whose identity is already known elsewhere: renamed in place or moved.
TEST(JournalReplay, UpdateWithAKnownIdentityIsARenameOrAMove) {
    struct SCase {
        const char* what;
        std::string path;
        uint64_t serial;
        const void* nodeId;
        List rows;
    };
    // A rename inside one folder gives two rows: the old name stays as a placeholder marked rfrom,
    // and the new one carries the old name as nameOnServer. Their state is Null because size and
    // mtime are unchanged. A move to another folder is split into an obsolete row and a new one,
    // and d gets a plain row to hang the file on.
    const std::vector<SCase> cases = {
        {"same folder, by serial", "x", 11, nullptr,
         {"/r/ UpNodeStateNull", "r/a UpNodeStateNull rfrom", "r/x UpNodeStateNull a"}},
        {"same folder, by node id", "x", 0, NodeIdFromInt(12),
         {"/r/ UpNodeStateNull", "r/a UpNodeStateNull rfrom", "r/x UpNodeStateNull a"}},
        {"other folder: deleted there, updated here", "d/x", 11, nullptr,
         {"/r/ UpNodeStateNull", "d/x UpNodeStateNew", "r/a UpNodeStateObsolete", "r/d/ UpNodeStateNull"}},
        {"same path and data as the service: nothing pending", "a", 11, nullptr, {"/r/ UpNodeStateNull"}},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.what);
        CWorld w;
        w.Up().Proc(CJournalDb::UpdateFile("R", w.root, w.root + "/" + c.path, 100, 10, c.nodeId, CSerial(c.serial)));
        EXPECT_EQ(w.Rows(), c.rows);
    }
    // The folder twin: d renamed to g in place.
    CWorld w;
    // k gets no row, because it goes along with its folder.
    w.Up().Proc(CJournalDb::UpdateFolder("R", w.root, w.root + "/g", 100, nullptr, CSerial(41)));
    EXPECT_EQ(w.Rows(), (List{"/r/ UpNodeStateNull", "r/d/ UpNodeStateNull rfrom", "r/g/ UpNodeStateNull d"}));
}

TEST(JournalReplay, DeleteByPathOrByNodeId) {
    {
        CWorld w;
        w.Up().Proc(w.Entry(CJournalDb::OpDelete, "d"));
        EXPECT_EQ(w.Rows(), (List{"/r/ UpNodeStateNull", "d/k UpNodeStateObsolete", "r/d/ UpNodeStateObsolete"}));
    }
    {
        CWorld w;
        CJournalDb::Entry byNode = w.Entry(CJournalDb::OpDelete, "");
        // Entry() has filled in the root here, which would name the root folder; the path must be
        // empty for the node id to decide.
        byNode.path.clear();
        byNode.nodeId = NodeIdFromInt(62);  // k
        w.Up().Proc(byNode);
        EXPECT_EQ(w.Rows(), (List{"/r/ UpNodeStateNull", "d/k UpNodeStateObsolete", "r/d/ UpNodeStateNull"}));
    }
    {
        // Neither path nor node id names nothing.
        CWorld w;
        CJournalDb::Entry nothing = w.Entry(CJournalDb::OpDeleteFile, "");
        nothing.path.clear();
        w.Up().Proc(nothing);
        // The root row appears although the entry changed nothing.
        EXPECT_EQ(w.Rows(), List{"/r/ UpNodeStateNull"});
    }
}

TEST(JournalReplay, RenameOfUnknownKind) {
    {
        CWorld w;
        // The path is the folder that holds both names. The entry does not say whether a file or a
        // folder was renamed, so this follows from what is known under the old name: a is a file,
        // d a folder, and an unknown name changes nothing.
        CJournalDb::Entry rename = w.Entry(CJournalDb::OpRename, "");
        rename.oldName = "a";
        rename.newName = "z";
        w.Up().Proc(rename);
        EXPECT_EQ(w.Rows(), (List{"/r/ UpNodeStateNull", "r/a UpNodeStateNull rfrom", "r/z UpNodeStateNull a"}));
    }
    {
        CWorld w;
        CJournalDb::Entry rename = w.Entry(CJournalDb::OpRename, "");
        rename.oldName = "d";
        rename.newName = "g";
        w.Up().Proc(rename);
        EXPECT_EQ(w.Rows(), (List{"/r/ UpNodeStateNull", "r/d/ UpNodeStateNull rfrom", "r/g/ UpNodeStateNull d"}));
    }
    {
        CWorld w;
        CJournalDb::Entry rename = w.Entry(CJournalDb::OpRename, "");
        rename.oldName = "nothing";
        rename.newName = "else";
        w.Up().Proc(rename);
        EXPECT_EQ(w.Rows(), List{"/r/ UpNodeStateNull"});
    }
}

TEST(JournalReplay, EmptyJournalIsNothingToDo) {
    CWorld w;
    CScanRequest request;
    w.Up().ProcJournal(&request);
    // Not even the root row is made, unlike after an entry that names nothing.
    EXPECT_EQ(w.Rows(), List{});
    EXPECT_TRUE(request.IsEmpty());
}

}  // namespace
}  // namespace velko
