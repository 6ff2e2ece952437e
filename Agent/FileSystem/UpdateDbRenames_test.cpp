/*
 * Runs local renames and deletions against a small mirrored tree and checks them at two levels:
 * the pending rows they leave, and the mirror's tree once those rows are committed. The fixture
 * fills the mirror first and then opens a pending storage on it; tests send entries through the
 * Notify calls and compare sorted lists. Committing alters the mirror, so the rows are looked at
 * before that. Some tests change rows by SQL to set up inconsistent states and then have to drop
 * cached paths.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "Agent/FileSystem/ShareDbTestSupport.h"
#include "Agent/FileSystem/UpdateDb.h"

namespace velko {
namespace {

using testing_sharedb::CShareDbFixture;
using List = std::vector<std::string>;

// The service's tree "/r": a/x (10 bytes), a/w (20), a/s/y (30), top (40), every file uploaded;
// each node has a serial and node id (x: 11/12). The pending store starts with the storage only.
class PendingTree : public ::testing::Test {
protected:
    // The mirror is filled before the pending storage is made, because that storage is created
    // from the mirror's one. The root folder already exists after CreateStorage and is fetched by
    // path.
    void SetUp() override {
        f.Open();
        m_Server = f.Mirror().CreateStorage("/r", "R", 50);
        CNodeFolderPtr root = f.Mirror().GetFolder(m_Server, "/r");
        CNodeFolderPtr a = Folder(root, "a", 5);
        File(a, "x", 10, 11);
        File(a, "w", 20, 21);
        File(Folder(a, "s", 7), "y", 30, 31);
        File(root, "top", 40, 41);
        f.Exec("update files set flags=1");
        // The SQL above goes past the file cache, so cached files would still show their old
        // flags.
        f.Mirror().ClearFileCache();
        m_Storage = Up().CreateStorage("R", "/r", m_Server);
    }
    // Adds a folder to the mirror by way of a pending record, the form CreateFolder takes. The
    // node id is the serial plus one, so a has 5 and 6; later tests look for these numbers.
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
    // The serial defaults to 0 and the node id is not set, so identities seen after a rename come
    // from the mirror or the pending rows, not from the entry. Time and size default to those of
    // x; for w, which has 20 bytes, the default changes the size as well.
    static CJournalDb::Entry Rename(const std::string& folder, const std::string& from, const std::string& to,
                                    uint64_t serial = 0, long mtime = 100, long long size = 10) {
        CJournalDb::Entry entry;
        entry.path = folder;
        entry.oldName = from;
        entry.newName = to;
        entry.mtime = mtime;
        entry.size = size;
        entry.serial = CSerial(serial);
        entry.storageName = "R";
        entry.storageRoot = "/r";
        return entry;
    }
    // Pending rows as "name state nameOnServer rfrom exist", sorted.
    std::vector<std::string> Rows(const char* table) {
        std::vector<std::string> rows;
        // Reads the table directly, so it shows what was written, whatever the caches hold. Rows
        // with parentId 0 are left out, and a null nameOnServer prints as a dash.
        sqlite3x::sqlite3_command command(f.Db().Connection(),
                                          std::string("select name, state, coalesce(nameOnServer, '-'), rfrom, exist "
                                                      "from ") + table + " where parentId!=0");
        sqlite3x::sqlite3_reader reader = command.executereader();
        while (reader.read())
            rows.push_back(reader.getstring(0) + " " + Str(static_cast<EUpNodeState>(reader.getint(1))) + " " +
                           reader.getstring(2) + (reader.getint(3) ? " rfrom" : "") +
                           (reader.getint(4) ? " exist" : ""));
        std::sort(rows.begin(), rows.end());
        return rows;
    }
    // The service's tree after committing: "path size uploaded", sorted.
    std::vector<std::string> CommittedTree() {
        // The commit comes first and both caches are emptied after it, so the walk reads the tree
        // as stored and not records cached earlier.
        f.Mirror().CommitUpdates(nullptr);
        f.Mirror().ClearFolderCache();
        f.Mirror().ClearFileCache();
        std::vector<std::string> tree;
        Walk(f.Mirror().GetFolder(m_Server, "/r"), "/r", tree);
        std::sort(tree.begin(), tree.end());
        return tree;
    }
    void Walk(const CNodeFolderPtr& folder, const std::string& path, std::vector<std::string>& tree) {
        // The index runs until the mirror returns a null pointer, which ends the loop. The
        // subfolder loop below works the same way and recurses.
        for (long long i = 0; CNodeFilePtr file = f.Mirror().GetSubfile(folder, i); ++i)
            tree.push_back(path + "/" + file->name + " " + std::to_string(file->size) +
                           ((file->flags & kFileUploaded) ? " up" : ""));
        for (long long j = 0; CNodeFolderPtr child = f.Mirror().GetSubfolder(folder, j); ++j) {
            tree.push_back(path + "/" + child->name + "/");
            Walk(child, path + "/" + child->name, tree);
        }
    }
    // The starting tree in the sorted form CommittedTree returns, for tests whose changes cancel
    // out or add to it.
    std::vector<std::string> Unchanged() {
        return {"/r/a/", "/r/a/s/", "/r/a/s/y 30 up", "/r/a/w 20 up", "/r/a/x 10 up", "/r/top 40 up"};
    }

    CShareDbFixture f;
    CNodeStoragePtr m_Server;
    // Has to be created again after Clear() on the pending store, as the looped tests do.
    UpStoragePtr m_Storage;
};



TEST_F(PendingTree, FileRenamedKeepsTheServicesNodeAndRenamesBackToNothing) {
    // There is no pending row to start from, so z gets serial 11 and node id 12 from the mirror's
    // x, while the placeholder's serial is 0.
    Up().NotifyFileRenamed(Rename("/r/a", "x", "z"), m_Storage, m_Server);
    EXPECT_EQ(Rows("upfiles"), (List{"x UpNodeStateNull - rfrom", "z UpNodeStateNull x"}));
    UpFilePtr z = Up().GetFile(m_Storage, "/r/a/z");
    EXPECT_EQ(z->serial.Value(), 11u);
    EXPECT_EQ(NodeIdToInt(z->nodeId), 12);
    EXPECT_EQ(z->seq, 1);
    EXPECT_EQ(Up().GetFile(m_Storage, "/r/a/x")->serial.Value(), 0u);

    // Here z is the old row and the placeholder x the one at the new path. z has no exist flag, so
    // both rows are deleted and the commit has nothing to apply.
    Up().NotifyFileRenamed(Rename("/r/a", "z", "x"), m_Storage, m_Server);
    EXPECT_EQ(Rows("upfiles"), List{});
    EXPECT_EQ(CommittedTree(), Unchanged());
}

TEST_F(PendingTree, FileRenameReachesTheMirrorAsARename) {
    Up().NotifyFileRenamed(Rename("/r/a", "x", "z"), m_Storage, m_Server);
    // The file keeps its uploaded mark under the new name. A deletion plus a new file would lose
    // it, since new files commit without the mark.
    EXPECT_EQ(CommittedTree(),
              (List{"/r/a/", "/r/a/s/", "/r/a/s/y 30 up", "/r/a/w 20 up", "/r/a/z 10 up", "/r/top 40 up"}));
}

TEST_F(PendingTree, FileRenameChainsKeepTheServicesFirstName) {
    Up().NotifyFileRenamed(Rename("/r/a", "x", "z"), m_Storage, m_Server);
    // No row exists at q, so row z moves there and keeps nameOnServer x. Nothing remains at z, a
    // name the service never had.
    Up().NotifyFileRenamed(Rename("/r/a", "z", "q"), m_Storage, m_Server);
    EXPECT_EQ(Rows("upfiles"), (List{"q UpNodeStateNull x", "x UpNodeStateNull - rfrom"}));
    EXPECT_EQ(Up().GetFile(m_Storage, "/r/a/q")->seq, 2);
    // Another service file moves onto the name x left: x is placeholder and renamed record at once.
    Up().NotifyFileRenamed(Rename("/r/a", "w", "x"), m_Storage, m_Server);
    EXPECT_EQ(Rows("upfiles"),
              (List{"q UpNodeStateNull x", "w UpNodeStateNull - rfrom", "x UpNodeStateNull w rfrom"}));
    // The entry's default size of 10 replaces the 20 bytes of w, so x is listed with 10 and
    // without the uploaded mark.
    EXPECT_EQ(CommittedTree(), (List{"/r/a/", "/r/a/q 10 up", "/r/a/s/", "/r/a/s/y 30 up", "/r/a/x 10", "/r/top 40 up"}));
}

TEST_F(PendingTree, FileRenamedOverAServiceFileReplacesIt) {
    // w is first recorded as deleted and its row is then reused for the renamed file. That is why
    // it has exist set and why its serial 21 is among the obsolete ones.
    Up().NotifyFileRenamed(Rename("/r/a", "x", "w"), m_Storage, m_Server);
    EXPECT_EQ(Rows("upfiles"), (List{"w UpNodeStateNull x exist", "x UpNodeStateNull - rfrom"}));
    EXPECT_TRUE(Up().ObsoleteSerials().Has(m_Server->id, 21));
    EXPECT_EQ(CommittedTree(), (List{"/r/a/", "/r/a/s/", "/r/a/s/y 30 up", "/r/a/w 10 up", "/r/top 40 up"}));
}

TEST_F(PendingTree, NewAndModifiedFilesRenamed) {
    Up().NotifyFileUpdated(CJournalDb::UpdateFile("R", "/r", "/r/a/n", 100, 5, nullptr, CSerial(90)), m_Storage,
                           m_Server, nullptr);
    Up().NotifyFileRenamed(Rename("/r/a", "n", "m", 0, 100, 5), m_Storage, m_Server);
    // The same row, renamed; no placeholder.
    EXPECT_EQ(Rows("upfiles"), (List{"m UpNodeStateNew -"}));
    // Even a file the service does not hold takes a number from the rename sequence when its row
    // moves.
    EXPECT_EQ(Up().GetFile(m_Storage, "/r/a/m")->seq, 1);

    // x is modified to 15 bytes before its rename, which leads to the branch that turns the old
    // row itself into the placeholder.
    Up().NotifyFileUpdated(CJournalDb::UpdateFile("R", "/r", "/r/a/x", 200, 15, nullptr, CSerial()), m_Storage,
                           m_Server, nullptr);
    Up().NotifyFileRenamed(Rename("/r/a", "x", "v", 0, 200, 15), m_Storage, m_Server);
    EXPECT_EQ(Rows("upfiles"), (List{"m UpNodeStateNew -", "v UpNodeStateNull x", "x UpNodeStateNull - rfrom"}));
    // Serial 11 ends up in two places: copied to v, and registered as obsolete when the old row
    // gave up its identity.
    EXPECT_EQ(Up().GetFile(m_Storage, "/r/a/v")->serial.Value(), 11u);
    EXPECT_TRUE(Up().ObsoleteSerials().Has(m_Server->id, 11));
    // m and v hold local content the service lacks, so neither is marked as uploaded.
    EXPECT_EQ(CommittedTree(),
              (List{"/r/a/", "/r/a/m 5", "/r/a/s/", "/r/a/s/y 30 up", "/r/a/v 15", "/r/a/w 20 up", "/r/top 40 up"}));
}

TEST_F(PendingTree, DeletingARenamedFileDeletesTheServicesNode) {
    Up().NotifyFileRenamed(Rename("/r/a", "x", "z"), m_Storage, m_Server);
    // Deleting z removes its row and turns the placeholder into the pending deletion, since the
    // service still knows the node as x.
    Up().NotifyFileDeleted("/r/a/z", m_Storage, m_Server, Up().GetFile(m_Storage, "/r/a/z"), nullptr);
    EXPECT_EQ(Rows("upfiles"), (List{"x UpNodeStateObsolete -"}));
    EXPECT_EQ(CommittedTree(), (List{"/r/a/", "/r/a/s/", "/r/a/s/y 30 up", "/r/a/w 20 up", "/r/top 40 up"}));
}

TEST_F(PendingTree, FolderRenamedTwiceIsOneRename) {
    Up().NotifyFolderRenamed(Rename("/r", "a", "b"), m_Storage, m_Server);
    // The second rename leaves a placeholder of its own, so b remains beside a, unlike the middle
    // name in a chain of file renames. c keeps the name a from the first rename, and serial 5.
    Up().NotifyFolderRenamed(Rename("/r", "b", "c"), m_Storage, m_Server);
    EXPECT_EQ(Rows("upfolders"),
              (List{"a UpNodeStateNull - rfrom", "b UpNodeStateNull - rfrom", "c UpNodeStateNull a"}));
    UpFolderPtr c = Up().GetFolder(m_Storage, "/r/c");
    EXPECT_EQ(c->seq, 2);
    EXPECT_EQ(c->serial.Value(), 5u);
    // The two lookups map the subfolder in opposite directions, although s has no pending row
    // itself.
    EXPECT_EQ(Up().GetServerPath(m_Storage, "/r/c/s"), "/r/a/s");
    EXPECT_EQ(Up().GetUpdatePath(m_Storage, "/r/a/s"), "/r/c/s");
    EXPECT_EQ(CommittedTree(),
              (List{"/r/c/", "/r/c/s/", "/r/c/s/y 30 up", "/r/c/w 20 up", "/r/c/x 10 up", "/r/top 40 up"}));
}

TEST_F(PendingTree, FolderRenamedOverAServiceFolderReplacesIt) {
    // b is put in the mirror alone, so there is no pending row at the new path and the mirror's
    // folder decides that something is replaced; this sets exist. Its file goes with it on commit.
    CNodeFolderPtr b = Folder(f.Mirror().GetFolder(m_Server, "/r"), "b", 9);
    File(b, "old", 1, 91);
    Up().NotifyFolderRenamed(Rename("/r", "a", "b"), m_Storage, m_Server);
    EXPECT_EQ(Rows("upfolders"), (List{"a UpNodeStateNull - rfrom", "b UpNodeStateNull a exist"}));
    EXPECT_EQ(CommittedTree(), (List{"/r/b/", "/r/b/s/", "/r/b/s/y 30 up", "/r/b/w 20 up", "/r/b/x 10 up",
                                     "/r/top 40 up"}));
}

TEST_F(PendingTree, FolderRenamedBackLeavesAnUnchangedFolder) {
    Up().NotifyFolderRenamed(Rename("/r", "a", "b"), m_Storage, m_Server);
    EXPECT_EQ(Up().FolderCache().Count() + Up().FileCache().Count(), 1u);  // only the new placeholder
    Up().NotifyFolderRenamed(Rename("/r", "b", "a"), m_Storage, m_Server);
    // Unlike the file case, one row stays: the folder's own row returns to the old name and the
    // placeholder's row is the one deleted. Being unchanged, it adds nothing to the commit.
    EXPECT_EQ(Rows("upfolders"), (List{"a UpNodeStateNull -"}));
    EXPECT_EQ(CommittedTree(), Unchanged());
}

TEST_F(PendingTree, NewFolderRenamedStillLeavesAPlaceholder) {
    Up().NotifyFolderUpdated(CJournalDb::UpdateFolder("R", "/r", "/r/n", 100, nullptr, CSerial()), m_Storage, m_Server,
                             nullptr);
    Up().NotifyFolderRenamed(Rename("/r", "n", "m"), m_Storage, m_Server);
    // m stays New without a name on the service, yet n gets a placeholder, because that step
    // follows the branch on new folders instead of sitting inside it.
    EXPECT_EQ(Rows("upfolders"), (List{"m UpNodeStateNew -", "n UpNodeStateNull - rfrom"}));
    List tree = Unchanged();
    tree.push_back("/r/m/");
    // The added folder belongs before top, so the list is sorted again to match the order
    // CommittedTree returns.
    std::sort(tree.begin(), tree.end());
    EXPECT_EQ(CommittedTree(), tree);
}

TEST_F(PendingTree, FolderRenameOntoARenamedRecordIsALogicFailure) {
    Up().NotifyFolderRenamed(Rename("/r", "a", "b"), m_Storage, m_Server);
    Up().NotifyFolderUpdated(CJournalDb::UpdateFolder("R", "/r", "/r/q", 100, nullptr, CSerial()), m_Storage, m_Server,
                             nullptr);
    CMemoryLogger log(2);
    // b already holds nameOnServer a, and replacing its row would lose that name, so the check
    // throws instead.
    EXPECT_THROW(Up().NotifyFolderRenamed(Rename("/r", "q", "b"), m_Storage, m_Server), UpdateLogicException);
    EXPECT_TRUE(log.Contains("CHECK_LOGIC failed: Agent/FileSystem/UpdateDbRenames:"));
}

// The first two cases give placeholder a state 2 or 1 while rfrom stays set; the rename code
// accepts such a row at the new path just in state Null. The last two go through folder deletion,
// where the log names the path of the bad placeholder.
TEST_F(PendingTree, InconsistentPlaceholdersAreLogicFailures) {
    struct SCase {
        const char* what;
        const char* sql;  // applied after a was renamed to b and a new folder q was made
        std::function<void(CUpdateDb&)> action;
        const char* line;
    } cases[] = {
        {"rename back onto a changed placeholder", "update upfolders set state=2 where name='a'",
         [&](CUpdateDb& up) { up.NotifyFolderRenamed(Rename("/r", "b", "a"), m_Storage, m_Server); },
         "UpdateDbRenames:"},
        {"rename onto a new placeholder", "update upfolders set state=1 where name='a'",
         [&](CUpdateDb& up) { up.NotifyFolderRenamed(Rename("/r", "q", "a"), m_Storage, m_Server); },
         "UpdateDbRenames:"},
        {"deleting a renamed folder whose placeholder changed", "update upfolders set state=2 where name='a'",
         [&](CUpdateDb& up) {
             up.NotifyFolderDeleted("/r/b", m_Storage, m_Server, up.GetFolder(m_Storage, "/r/b"), nullptr);
         },
         "[/r/a]"},
        {"deleting a renamed folder whose new placeholder the service lacks",
         "update upfolders set rfrom=(name='q'), nameOnServer=(case when name='b' then 'q' else nameOnServer end) "
         "where name in ('q', 'b')",
         [&](CUpdateDb& up) {
             // The SQL hands the placeholder flag to q and makes b claim the name q. The mirror
             // has no folder q, so there is nothing on the service to delete and the check fails
             // for that path.
             up.NotifyFolderDeleted("/r/b", m_Storage, m_Server, up.GetFolder(m_Storage, "/r/b"), nullptr);
         },
         "[/r/q]"},
    };
    for (const SCase& c : cases) {
        // Each case starts from an emptied pending store, so the SQL changes of the one before
        // cannot affect it.
        Up().Clear();
        m_Storage = Up().CreateStorage("R", "/r", m_Server);
        Up().NotifyFolderRenamed(Rename("/r", "a", "b"), m_Storage, m_Server);
        Up().CreateFolder(m_Server, m_Storage, "/r/q", 1, nullptr, CSerial());
        f.Db().Connection().executenonquery(c.sql);
        // The rows were changed behind the caches; without this the action could see the folders
        // as they were before the SQL.
        Up().DeletePathFromCache("/");
        CMemoryLogger log(2);
        EXPECT_THROW(c.action(Up()), UpdateLogicException) << c.what;
        EXPECT_TRUE(log.Contains("CHECK_LOGIC failed: Agent/FileSystem/")) << c.what;
        EXPECT_TRUE(log.Contains(c.line)) << c.what;
    }
}

TEST_F(PendingTree, DeletingARenamedFolderDeletesTheServicesFolder) {
    Up().NotifyFolderRenamed(Rename("/r", "a", "b"), m_Storage, m_Server);
    Up().NotifyFolderDeleted("/r/b", m_Storage, m_Server, Up().GetFolder(m_Storage, "/r/b"), nullptr);
    // The placeholder stands at the service's name and so carries the deletion; the commit then
    // removes a with its whole content.
    EXPECT_EQ(Up().GetFolder(m_Storage, "/r/a")->state, UpNodeStateObsolete);
    EXPECT_FALSE(Up().GetFolder(m_Storage, "/r/b"));
    EXPECT_EQ(CommittedTree(), (List{"/r/top 40 up"}));
}

TEST_F(PendingTree, FolderDeletionsByState) {
    struct SCase {
        const char* what;
        int state;  // of a pending /r/a; -1 none
        std::vector<std::string> rows;
    } cases[] = {
        {"not pending", -1, {"a UpNodeStateObsolete -", "s UpNodeStateObsolete -"}},
        {"unchanged", UpNodeStateNull, {"a UpNodeStateObsolete -", "s UpNodeStateObsolete -"}},
        {"obsolete", UpNodeStateObsolete, {"a UpNodeStateObsolete -", "n UpNodeStateNew -"}},
    };
    for (const SCase& c : cases) {
        Up().Clear();
        m_Storage = Up().CreateStorage("R", "/r", m_Server);
        UpFolderPtr a;
        if (c.state >= 0) {
            a = Up().CreateFolder(m_Server, m_Storage, "/r/a", 0, nullptr, CSerial());
            Up().CreateFolder(m_Server, m_Storage, "/r/a/n", 1, nullptr, CSerial());
            a->state = static_cast<EUpNodeState>(c.state);
            Up().DbWrite(a);
        }
        // An already obsolete a is left alone, so n stays. Otherwise the mirror's subtree is
        // marked, which adds a row for s, and in the unchanged case the new n is dropped because
        // the service has no such folder.
        Up().NotifyFolderDeleted("/r/a", m_Storage, m_Server, a, f.Mirror().GetFolder(m_Server, "/r/a"));
        EXPECT_EQ(Rows("upfolders"), c.rows) << c.what;
        if (c.state != UpNodeStateObsolete) {
            EXPECT_EQ(Rows("upfiles"),
                      (List{"w UpNodeStateObsolete -", "x UpNodeStateObsolete -", "y UpNodeStateObsolete -"}))
                << c.what;
            // Identities leave the rows and move to the obsolete sets: 31 is the serial of y,
            // inside the subfolder s, and 6 is the node id of a.
            EXPECT_EQ(f.Int("select count(*) from upfiles where serial!=0 or nodeId!=0"), 0) << c.what;
            EXPECT_TRUE(Up().ObsoleteSerials().Has(m_Server->id, 31)) << c.what;
            EXPECT_TRUE(Up().ObsoleteNodeIds().Has(m_Server->id, NodeIdFromInt(6))) << c.what;
        }
    }
    // This commits what the last case left, an obsolete a with a new n below it; n does not
    // survive its parent.
    EXPECT_EQ(CommittedTree(), (List{"/r/top 40 up"}));
}

TEST_F(PendingTree, NewFolderAndPlaceholderDeletions) {
    // Creating the deep path also makes n. The service has neither folder, so deleting n removes
    // both rows and leaves no obsolete record.
    UpFolderPtr n = Up().CreateFolder(m_Server, m_Storage, "/r/n/deep", 1, nullptr, CSerial());
    Up().NotifyFolderDeleted("/r/n", m_Storage, m_Server, Up().GetFolder(m_Storage, "/r/n"), nullptr);
    EXPECT_EQ(Rows("upfolders"), List{});
    // A placeholder made new again goes back to unchanged, and what was below it goes.
    Up().NotifyFolderRenamed(Rename("/r", "a", "b"), m_Storage, m_Server);
    UpFolderPtr placeholder = Up().GetFolder(m_Storage, "/r/a");
    placeholder->state = UpNodeStateNew;
    Up().DbWrite(placeholder);
    // inner has to go with the deletion, but b still refers to the name a, so the placeholder
    // itself must survive.
    Up().CreateFolder(m_Server, m_Storage, "/r/a/inner", 1, nullptr, CSerial());
    Up().NotifyFolderDeleted("/r/a", m_Storage, m_Server, Up().GetFolder(m_Storage, "/r/a"), nullptr);
    EXPECT_EQ(Rows("upfolders"), (List{"a UpNodeStateNull - rfrom", "b UpNodeStateNull a"}));
    // A renamed record whose placeholder is gone.
    f.Exec("delete from upfolders where name='a'");
    // The row was removed by SQL, so a cached copy could hide that it is gone.
    Up().DeletePathFromCache("/");
    CMemoryLogger log(2);
    EXPECT_THROW(Up().NotifyFolderDeleted("/r/b", m_Storage, m_Server, Up().GetFolder(m_Storage, "/r/b"), nullptr),
                 UpdateLogicException);
    EXPECT_TRUE(log.Contains("CHECK_LOGIC failed: Agent/FileSystem/UpdateDbRemoval:"));
    EXPECT_TRUE(log.Contains("[/r/a]"));
}

TEST_F(PendingTree, ObsoletingMeetsNewItemsOfTheSameName) {
    UpFolderPtr a = Up().CreateFolder(m_Server, m_Storage, "/r/a", 0, nullptr, CSerial());
    a->state = UpNodeStateNew;
    Up().DbWrite(a);
    f.PendingFile(a, "x", UpNodeStateNew);
    // The service's x and the new x of the same name become one Modified row, while w and y get
    // rows that mark their deletion. y shows that the walk goes down into s, which had no pending
    // row.
    Up().ObsoleteSubnodesRecursively(f.Mirror().GetFolder(m_Server, "/r/a"), Up().GetFolder(m_Storage, "/r/a"));
    EXPECT_EQ(Rows("upfiles"), (List{"w UpNodeStateObsolete -", "x UpNodeStateModified -", "y UpNodeStateObsolete -"}));
    // A renamed item there is a logic failure.
    Up().Clear();
    m_Storage = Up().CreateStorage("R", "/r", m_Server);
    a = Up().CreateFolder(m_Server, m_Storage, "/r/a", 0, nullptr, CSerial());
    // The last argument gives x a nameOnServer, so the row is a renamed record and cannot also
    // stand for the service's own x.
    f.PendingFile(a, "x", UpNodeStateNew, 10, 100, "old");
    CMemoryLogger log(2);
    EXPECT_THROW(Up().ObsoleteSubnodesRecursively(f.Mirror().GetFolder(m_Server, "/r/a"), a), UpdateLogicException);
    EXPECT_TRUE(log.Contains("[/r/a/x]"));
}

TEST_F(PendingTree, CleanupKeepsWhatCarriesAChange) {
    struct SCase {
        const char* what;
        const char* sql;  // applied to the pending tree /r/a/s (both unchanged)
        bool storageKept;
        // The count includes the row above a: 3 is that row, a and s, and 2 is that row and t.
        long long folders;
    } cases[] = {
        {"nothing pending", "", false, 0},
        {"a file below", "insert into upfiles (name, storageId, parentId, state) select 'f', storageId, id, 2 from "
                         "upfolders where name='s'", true, 3},
        {"a modified folder", "update upfolders set state=2 where name='s'", true, 3},
        {"a placeholder", "update upfolders set rfrom=1 where name='s'", true, 3},
        {"an obsolete folder", "update upfolders set state=3 where name='s'", true, 3},
        // The unchanged sibling before it goes; the walk must not skip the one after.
        {"a new folder after an unchanged one", "update upfolders set state=1 where name='t'", true, 2},
    };
    for (const SCase& c : cases) {
        Up().Clear();
        m_Storage = Up().CreateStorage("R", "/r", m_Server);
        Up().CreateFolder(m_Server, m_Storage, "/r/a/s", 0, nullptr, CSerial());
        Up().CreateFolder(m_Server, m_Storage, "/r/u", 0, nullptr, CSerial());
        Up().CreateFolder(m_Server, m_Storage, "/r/t", 0, nullptr, CSerial());
        // Puts the created folders into the unchanged state, so what the case's SQL adds or alters
        // is the one reason to keep anything.
        f.Exec("update upfolders set state=0");
        if (*c.sql) f.Exec(c.sql);
        Up().DeletePathFromCache("/");
        // 99 belongs to no node in the tree; it is planted to see whether the obsolete ids are
        // dropped along with the storage.
        Up().ObsoleteSerials().Add(m_Server->id, 99);
        Up().CleanupTree();
        EXPECT_EQ(f.Int("select count(*) from upstorages"), c.storageKept ? 1 : 0) << c.what;
        EXPECT_EQ(f.Int("select count(*) from upfolders"), c.folders) << c.what;
        // A removed storage's obsolete ids are forgotten under the mirror storage's id.
        EXPECT_EQ(Up().ObsoleteSerials().Has(m_Server->id, 99), c.storageKept) << c.what;
    }
}

}  // namespace
}  // namespace velko
