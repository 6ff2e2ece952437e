/*
 * Runs the local file operations of regular sync roots against a throwaway world: database rows, a
 * temporary sync folder, a temporary home and a host that records the calls it gets. A test sets
 * up rows and disk entries, wraps an item id in a command context, calls the traits and compares
 * the status with what is then on disk, in the tables and in the host's memory. Tables of cases
 * build a new world for each case, so one case cannot leave files or rows for the next. The host's
 * clock, random value and answers are set by the tests, and scan results wait in the host until
 * Drain runs them.
 */
#include "Agent/sync/files/RegularFileSystemTraits.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "Agent/sync/files/DeletedFile.h"
#include "Agent/sync/files/testing/LocalOpsTestSupport.h"
#include "Agent/sync/store/FileLock.h"
#include "Agent/sync/store/NameBuilders.h"
#include "common/base/Logger.h"
#include "tests/support/TempFolder.h"

namespace velko::sync {
namespace {

using testing::CLocalWorld;
using testing::WalkTree;
using velko::testing::ReadFile;
using velko::testing::WriteFile;
using Strings = std::vector<std::string>;

using velko::testing::Exists;

// The agent's own change is remembered for the item, with this content.
bool Remembered(const CUpdatedItems& memory, long long id, int64_t mtime, int64_t size) {
    // FindItem gives null for an item that was not remembered, so the pointer is tested before
    // both values are compared. A wrong time or a wrong size alone is enough to fail.
    const CUpdatedItems::SFileInfo* info = memory.FindItem(id);
    return info && info->m_Mtime == mtime && info->m_Size == size;
}

// The names in the user's freedesktop trash, with the original path recorded for each.
Strings UserTrash(CLocalWorld& w) {
    // The names pass through a set, so the result is in byte order whatever order the disk lists
    // them in. Expected lists in the tests below must be sorted the same way.
    Strings out;
    std::set<std::string> names;
    os::ListFolderEntries(names, w.m_Home.Path() + "/Trash/files", nullptr);
    for (const std::string& name : names) {
        const std::string info = ReadFile(w.m_Home.Path() + "/Trash/info/" + name + ".trashinfo");
        // The recorded path starts five characters after the match, the length of "Path=", and
        // ends at the next line break. An info text without that key shows up as "?", which makes
        // the comparison fail visibly instead of reading at a wrong offset.
        const size_t at = info.find("Path=");
        out.push_back(name + " <- " + (at == std::string::npos ? "?" : info.substr(at + 5, info.find('\n', at) - at - 5)));
    }
    return out;
}

TEST(RegularTraits, CreateFolderMakesTheFolderAndRemembersIt) {
    CLocalWorld w;
    // Add makes the database row alone, unlike AddFile and AddFolder, which put the entry on disk
    // as well. The folder found below can therefore come only from CreateFolder.
    CSyncItemPtr item = w.m_Tables.Add(w.m_Project->id(), ITEM_TYPE_FOLDER, "Docs");
    CCommandContext context(&w.m_Host, item->id());
    std::string path;
    ASSERT_EQ(w.m_Traits.CreateFolder(context, path), os::kSuccess);
    EXPECT_EQ(path, w.Path("Docs"));
    EXPECT_TRUE(Exists(path));
    EXPECT_TRUE(Remembered(w.m_Host.m_UpdatedItems, item->id(), context.Item()->mtime(), context.Item()->size()));
    // The second call meets the folder made by the first. An existing folder is an error here, not
    // a success, unlike the merge that CreateProjectFolder offers.
    EXPECT_EQ(w.m_Traits.CreateFolder(context, path), os::kFileExistsError);
}

TEST(RegularTraits, CreateProjectFolderNames) {
    struct SCase {
        const char* what;
        std::string name, owner;
        bool merge, ownerFirst;
        // Prepares the disk and the tables before the call; null when the case starts from an
        // empty root.
        std::function<void(CLocalWorld&)> before;
        os::EStatusCode status;
        std::string expected;
        bool merged;
    };
    // A folder "Q" on disk that belongs to another linked project.
    auto linkedQ = [](CLocalWorld& w) {
        // Both halves matter: the row makes the project linked and the folder makes the name taken
        // on disk. With the folder alone and merging allowed, the same name would be merged, as a
        // later case shows.
        w.m_Tables.AddProject(*w.m_Root, "Q");
        w.m_Disk.MakeFolder("Q");
    };
    // The cases follow the order in which names are tried: "Q", then "Q (Ann)", then "Q 1 (Ann)",
    // with "user" standing in when there is no owner. Characters are replaced one for one, so
    // "A\r\nB/C" becomes "A__B_C" with two underscores for the line break. Of ".." only the first
    // dot is replaced, giving "_.", which can no longer name the parent folder.
    const SCase cases[] = {
        {"free", "Q", "Ann", true, false, nullptr, os::kSuccess, "Q", false},
        {"owner suffix first", "Q", "Ann", true, true, nullptr, os::kSuccess, "Q (Ann)", false},
        {"linked project there: owner suffix", "Q", "Ann", true, false, linkedQ, os::kSuccess, "Q (Ann)", false},
        {"linked project there, no owner: user suffix", "Q", "", true, false, linkedQ, os::kSuccess, "Q (user)", false},
        {"owner suffix taken too: numbered", "Q", "Ann", true, false,
         [&](CLocalWorld& w) {
             // Takes the plain name and the owner name, both by linked projects. Merging is
             // allowed in this case, so an unlinked "Q (Ann)" could be merged instead of pushing
             // the search on to index 1.
             linkedQ(w);
             w.m_Disk.MakeFolder("Q (Ann)");
             w.m_Tables.AddProject(*w.m_Root, "Q (Ann)");
         },
         os::kSuccess, "Q 1 (Ann)", false},
        {"unlinked folder merged under its own spelling", "Q", "", true, false,
         [](CLocalWorld& w) { w.m_Disk.MakeFolder("Q"); }, os::kSuccess, "Q", true},
        {"no merge: next name", "Q", "", false, false, [](CLocalWorld& w) { w.m_Disk.MakeFolder("Q"); },
         os::kSuccess, "Q (user)", false},
        {"a file is never merged", "Q", "", true, false, [](CLocalWorld& w) { w.m_Disk.Write("Q", "file"); },
         os::kSuccess, "Q (user)", false},
        {"line breaks and slashes", "A\r\nB/C", "", true, false, nullptr, os::kSuccess, "A__B_C", false},
        {"a leading dot", "..", "", true, false, nullptr, os::kSuccess, "_.", false},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.what);
        CLocalWorld w;
        if (c.before) c.before(w);
        CDirectoryEntry entry;
        bool merged = false;
        // The entry must describe the folder finally chosen, not the name asked for, because the
        // caller learns the chosen name from it. An ASSERT stops the test here, since entry means
        // nothing after a wrong status.
        ASSERT_EQ(w.m_Traits.CreateProjectFolder(w.m_Root.Get(), c.name, c.owner, c.merge, c.ownerFirst, entry, merged),
                  c.status);
        EXPECT_EQ(entry.m_Name, c.expected);
        EXPECT_EQ(merged, c.merged);
        EXPECT_TRUE(S_ISDIR(entry.m_Mode));
        // Checks the disk separately from the returned entry, so that an entry filled in for a
        // folder that was not made would be noticed.
        EXPECT_TRUE(S_ISDIR(velko::testing::ModeOf(w.m_Disk.Path() + "/" + c.expected)));
    }
}

TEST(RegularTraits, CreateProjectFolderGivesUpAfterTheLastIndex) {
    CLocalWorld w;
    w.m_Disk.MakeFolder("Q");
    // Takes the user-suffixed name at index 0 and the plain numbered names from 1 to 99, on top of
    // the bare "Q" above. Merging is off in the call below; with it on, the unlinked "Q" would
    // simply be merged and the search would never reach its end.
    for (int i = 0; i <= 99; ++i) w.m_Disk.MakeFolder(FolderName("Q", 0, i, i == 0 ? "user" : ""));
    CDirectoryEntry entry;
    bool merged = false;
    EXPECT_EQ(w.m_Traits.CreateProjectFolder(w.m_Root.Get(), "Q", "", false, false, entry, merged),
              os::kFileExistsError);
    EXPECT_FALSE(merged);
}

TEST(RegularTraits, RenameNeverReplacesAnotherFile) {
    struct SCase {
        const char* what;
        std::string from, to;
        std::function<void(CLocalWorld&)> before;
        os::EStatusCode status;
        Strings files;  // name=content afterwards
    };
    // The third case needs a volume that tells case apart: on one that does not, writing
    // "Report.txt" would overwrite "report.txt" and no second file would exist. It shows that a
    // rename differing only in case is not waved through when the target is a separate file.
    const SCase cases[] = {
        {"plain", "a.txt", "b.txt", nullptr, os::kSuccess, {"b.txt=A"}},
        {"case only, nothing there", "a.txt", "A.txt", nullptr, os::kSuccess, {"A.txt=A"}},
        {"case only onto a distinct file", "report.txt", "Report.txt",
         [](CLocalWorld& w) { WriteFile(w.Path("Report.txt"), "other"); }, os::kFileExistsError,
         {"Report.txt=other", "report.txt=A"}},
        {"onto a distinct file", "a.txt", "b.txt", [](CLocalWorld& w) { WriteFile(w.Path("b.txt"), "B"); },
         os::kFileExistsError, {"a.txt=A", "b.txt=B"}},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.what);
        CLocalWorld w;
        CSyncItemPtr item = w.AddFile(c.from, "A");
        if (c.before) c.before(w);
        // A rename from the service is a server name that differs from the local name, together
        // with the request flag. Both are stored before the context is built, because the context
        // is given just the item's id.
        item->set_server_name(c.to);
        item->SetFlag(FLAG_REQ_RENAME);
        w.m_Tables.m_Items.Update(item.Get(), NO_SYNC_OPERATION);
        CCommandContext context(&w.m_Host, item->id());
        EXPECT_EQ(w.m_Traits.RenameItem(context), c.status);
        // The whole folder is compared, names with contents, so a lost file, a leftover old name
        // or an overwritten target all show. The set sorts upper case first, which is why
        // "Report.txt" precedes "report.txt" in the expected list.
        Strings files;
        std::set<std::string> names;
        os::ListFolderEntries(names, w.Path(""), nullptr);
        for (const std::string& n : names) files.push_back(n + "=" + ReadFile(w.Path(n)));
        EXPECT_EQ(files, c.files);
        // The rename is remembered exactly when it happened. Remembering a refused one would make
        // the agent treat a later change by the user as its own.
        EXPECT_EQ(w.m_Host.m_UpdatedItems.IsItemRenamed(item->id()), c.status == os::kSuccess);
    }
}

TEST(RegularTraits, ALockedDocumentIsRenamedByTheUserSide) {
    CLocalWorld w;
    CSyncItemPtr item = w.AddFile("a.txt", "A");
    CFileLock lock(item->id(), 9, 2, "Bob", 0, 0, "", "", FILE_LOCK_LOCKED);
    lock.Create(w.m_Tables.m_Db);
    // The lock row and the item are tied by id 9 on both sides; the lock belongs to another user,
    // Bob.
    item->set_lock_id(9);
    item->set_server_name("b.txt");
    w.m_Tables.m_Items.Update(item.Get(), NO_SYNC_OPERATION);
    // The order true, false matters: the handled pass leaves "a.txt" on disk and in the row, so
    // the second pass can start from the same state. The other way round, the first pass would
    // already have renamed the file.
    for (bool handled : {true, false}) {
        SCOPED_TRACE(handled);
        w.m_Host.m_RenameLockedResult = handled;
        // The recorded calls are compared as a whole list, so those of the previous pass are
        // dropped first.
        w.m_Host.m_Calls.clear();
        CCommandContext context(&w.m_Host, item->id());
        EXPECT_EQ(w.m_Traits.RenameItem(context), os::kSuccess);
        EXPECT_EQ(w.m_Host.m_Calls, Strings{"RenameLocked a.txt -> b.txt"});
        // Handled: the disk is left to the program that holds the document.
        EXPECT_EQ(Exists(w.Path("a.txt")), handled);
        // In the declined pass the host is still asked first, and then RenameItem does the rename
        // on disk itself.
        if (handled) continue;
        EXPECT_EQ(ReadFile(w.Path("b.txt")), "A");
    }
}

TEST(RegularTraits, MoveWithRenamingTakesNumbersThenRandomOnes) {
    CLocalWorld w;
    const std::string target = w.m_Disk.MakeFolder("Elsewhere");
    CSyncItemPtr item = w.AddFile("r.doc", "mine");
    WriteFile(target + "/r.doc", "x");
    // Together with "r.doc" this takes the plain name and the numbers 1 to 49.
    for (int i = 1; i <= 49; ++i) WriteFile(target + "/r " + std::to_string(i) + ".doc", "x");
    w.m_Host.m_Random = 65536 + 60;  // the first random attempt gives 60, which is taken too
    WriteFile(target + "/r 60.doc", "x");
    CCommandContext context(&w.m_Host, item->id());
    EXPECT_EQ(w.m_Traits.MoveItem(context, target, true), os::kSuccess);
    // "r 50.doc" is free, yet the file ends up at 61. After 49 the number thus comes from the
    // random value and does not simply count on: 60 is found taken and 61 is the next try.
    EXPECT_EQ(ReadFile(target + "/r 61.doc"), "mine");
    EXPECT_EQ(ReadFile(target + "/r 60.doc"), "x");
    EXPECT_FALSE(Exists(w.Path("r.doc")));
}

TEST(RegularTraits, MoveWithoutRenamingRefusesALiveNameAndTakesOneAttempt) {
    CLocalWorld w;
    CSyncItemPtr sub = w.AddFolder("Sub");
    CSyncItemPtr item = w.AddFile("a.txt", "A");
    // The same name now exists in the target folder both as a live row and as a file, so two
    // separate obstacles stand in the way. The three calls below remove them one at a time.
    CSyncItemPtr other = w.AddFile("a.txt", "B", sub->id());
    CCommandContext context(&w.m_Host, item->id());
    EXPECT_EQ(w.m_Traits.MoveItem(context, w.Path("Sub"), false), os::kFileExistsError);
    // A row waiting to be deleted no longer claims its name in the database, although its file is
    // still on disk.
    other->set_status(PendingDelete);
    w.m_Tables.m_Items.Update(other.Get(), NO_SYNC_OPERATION);
    // The database lets it through; the disk still has the file: one attempt, no replacing.
    EXPECT_EQ(w.m_Traits.MoveItem(context, w.Path("Sub"), false), os::kFileExistsError);
    EXPECT_EQ(ReadFile(w.Path("Sub/a.txt")), "B");
    // With the file gone as well, the same context succeeds, which shows that the two refusals
    // left the item unchanged and the move can be tried again.
    unlink(w.Path("Sub/a.txt").c_str());
    EXPECT_EQ(w.m_Traits.MoveItem(context, w.Path("Sub"), false), os::kSuccess);
    EXPECT_EQ(ReadFile(w.Path("Sub/a.txt")), "A");
}

TEST(RegularTraits, ServerFolderDeleteKeepsWhatIsNotSynced) {
    struct SCase {
        const char* what;
        bool force;
        bool syncedFileStays;
        os::EStatusCode status;
    };
    const SCase cases[] = {
        {"only unsynced files: they go to the user's trash", false, false, os::kSuccess},
        {"a synced file remains: refused, everything kept", false, true, os::kNotEmptyError},
        {"forced: synced files go, unsynced ones to the user's trash", true, true, os::kSuccess},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.what);
        CLocalWorld w;
        // The host's filter names "notes.bak" as something not stored by the service. "draft.tmp"
        // is not on that list and has no row, and it goes to the user's trash in the same way.
        w.m_Host.m_Filtered = {"notes.bak"};
        CSyncItemPtr folder = w.AddFolder("Gone");
        WriteFile(w.Path("Gone/notes.bak"), "filtered");
        WriteFile(w.Path("Gone/draft.tmp"), "temporary");
        // This file has a row and is held by the service. It decides the case: unforced it blocks
        // the removal, forced it is deleted with the folder.
        if (c.syncedFileStays) w.AddFile("kept.txt", "synced", folder->id());
        CCommandContext context(&w.m_Host, folder->id());
        std::string path;
        EXPECT_EQ(w.m_Traits.RemoveItem(context, c.force, path), c.status);
        // The path is filled in on a refusal too, so the caller can name the folder that could not
        // be removed.
        EXPECT_EQ(path, w.Path("Gone"));
        if (c.status == os::kSuccess) {
            EXPECT_FALSE(Exists(w.Path("Gone")));
            // The list is exact, so in the forced case it also shows that "kept.txt" did not go to
            // the user's trash: the service still holds that content.
            EXPECT_EQ(UserTrash(w), (Strings{"draft.tmp <- " + w.Path("Gone/draft.tmp"),
                                             "notes.bak <- " + w.Path("Gone/notes.bak")}));
            EXPECT_EQ(ReadFile(w.m_Home.Path() + "/Trash/files/notes.bak"), "filtered");
        } else {
            EXPECT_EQ(ReadFile(w.Path("Gone/kept.txt")), "synced");
        }
    }
}

TEST(RegularTraits, AForcedRemovalDeletesOnlyWhatTheServiceHoldsAndTellsOnceOfTheRest) {
    CLocalWorld w;
    // Two levels with one plain synced file on each, so the walk has to go down into "Sub" and
    // sort out its content there rather than treat the subfolder as one piece.
    CSyncItemPtr folder = w.AddFolder("Gone");
    CSyncItemPtr sub = w.AddFolder("Sub", folder->id());
    w.AddFile("synced.txt", "held", folder->id());
    w.AddFile("deep.txt", "held", sub->id());
    CSyncItemPtr changed = w.AddFile("changed.txt", "sent", folder->id());
    // The notify-dirty flag marks a change the service has not been told of, so the file counts as
    // unsent although its row has a server id.
    changed->set_flags(FLAG_UNSUBSCRIBE | FLAG_NOTIFY_DIRTY);
    w.m_Tables.m_Items.Update(changed.Get(), NO_SYNC_OPERATION);
    CSyncItemPtr fresh = w.AddFile("fresh.txt", "never sent", sub->id());
    // Without a server id the service has never had this file, and the copy on disk may be the
    // only one.
    fresh->set_srv_file_id_null();
    w.m_Tables.m_Items.Update(fresh.Get(), NO_SYNC_OPERATION);
    w.AddFile("edited.txt", "old", folder->id());
    // Written after the row was made: 20 bytes now stand where the row knows the 3 of "old". The
    // row itself looks synced, so only comparing it with the disk reveals the edit.
    WriteFile(w.Path("Gone/edited.txt"), "edited after the row");
    WriteFile(w.Path("Gone/unknown.txt"), "no row");
    CCommandContext context(&w.m_Host, folder->id());
    std::string path;
    EXPECT_EQ(w.m_Traits.RemoveItem(context, true, path), os::kSuccess);
    EXPECT_FALSE(Exists(w.Path("Gone")));
    // Four entries, one for each reason to keep a file: unsent change, edit on disk, no server id,
    // no row. "synced.txt" and "deep.txt" are absent because the service holds them. "fresh.txt"
    // keeps its path through "Sub", so the user can tell where it came from.
    EXPECT_EQ(UserTrash(w), (Strings{"changed.txt <- " + w.Path("Gone/changed.txt"),
                                     "edited.txt <- " + w.Path("Gone/edited.txt"),
                                     "fresh.txt <- " + w.Path("Gone/Sub/fresh.txt"),
                                     "unknown.txt <- " + w.Path("Gone/unknown.txt")}));
    EXPECT_EQ(ReadFile(w.m_Home.Path() + "/Trash/files/edited.txt"), "edited after the row");
    size_t notices = 0;
    // The comparison binds tighter than +=, so each matching call adds one. The count in the text
    // is 4 although one of the files lay in "Sub": a single notice covers the whole tree and names
    // the top folder, with none for the subfolder.
    for (const std::string& call : w.m_Host.m_Calls) notices += call == "Dropped 4 " + w.Path("Gone");
    EXPECT_EQ(notices, 1u);
}

TEST(RegularTraits, RemovingAFileMovesItToTheRootsTrash) {
    CLocalWorld w;
    CSyncItemPtr item = w.AddFile("a.txt", "A");
    CCommandContext context(&w.m_Host, item->id());
    std::string path;
    EXPECT_EQ(w.m_Traits.RemoveItem(context, false, path), os::kSuccess);
    EXPECT_FALSE(Exists(path));
    EXPECT_EQ(w.Rows(), 1);
    // The deleted-file row is found by the path the file had, and its name is the one the file now
    // bears in the root's trash.
    CDeletedFilePtr row = CDeletedFile::FindByPath(w.m_Tables.m_Db, w.m_Root->id(), path);
    ASSERT_TRUE(row);
    EXPECT_EQ(ReadFile(w.TrashPath() + "/" + row->name()), "A");
    // The name in the trash is 20 characters long: 16 and then the four of ".txt". It does not
    // contain the item's own name, so files with equal names do not collide there by name alone.
    EXPECT_EQ(row->name().size(), 16u + 4u);
    // Without a project folder there is no trash to move to.
    w.m_Host.m_Folder = nullptr;
    // With no place to move the file to, the removal fails and the file stays where it is, instead
    // of being deleted for good.
    CSyncItemPtr other = w.AddFile("b.txt", "B");
    CCommandContext second(&w.m_Host, other->id());
    EXPECT_EQ(w.m_Traits.RemoveItem(second, false, path), os::kFileNotFound);
    EXPECT_EQ(ReadFile(w.Path("b.txt")), "B");
}

TEST(RegularTraits, AnExternalProjectsTopFolderIsDetachedNotDeleted) {
    CLocalWorld w;
    velko::testing::CTempFolder outside;
    CSyncRootPtr root = w.m_Tables.AddRoot(outside.Path(), EXTERNAL_PROJECT_FOLDER);
    CSyncItemPtr top = w.m_Tables.AddProject(*root, "Ext");
    outside.Write("Ext/file.txt", "kept");
    // A failed detach comes first because it leaves the project attached for the second pass. In
    // both passes the removal is forced and the file still survives: for the top folder of an
    // external project, force does not turn into deletion.
    for (bool detached : {false, true}) {
        w.m_Host.m_DetachResult = detached;
        CCommandContext context(&w.m_Host, top->id());
        std::string path;
        EXPECT_EQ(w.m_Traits.RemoveItem(context, true, path), detached ? os::kSuccess : os::kNotEmptyError);
        EXPECT_EQ(ReadFile(outside.Path() + "/Ext/file.txt"), "kept");
        EXPECT_EQ(w.m_Folder->Detached(), detached);
    }
}

TEST(RegularTraits, PlaceFileMovesTheCachedContentIn) {
    CLocalWorld w;
    CSyncItemPtr item = w.AddFile("a.txt", "old");
    CCommandContext context(&w.m_Host, item->id());
    EXPECT_EQ(w.m_Traits.PlaceFile(context, REQ_TYPE_ORIGINAL), PLACE_FILE_NO_CONTENT);  // nothing cached
    // The cached download is a file in the host's cache folder named by the item's id, which is
    // how PlaceFile finds it.
    WriteFile(w.m_Host.m_CacheFolder + "/" + std::to_string(item->id()), "new content");
    EXPECT_EQ(w.m_Traits.PlaceFile(context, REQ_TYPE_ORIGINAL), PLACE_FILE_DONE);
    EXPECT_EQ(ReadFile(w.Path("a.txt")), "new content");
    // "new content" has 11 bytes. The size is set on the context's item and its column marked as
    // changed, so the next update of the row can store it.
    EXPECT_EQ(context.Item()->size(), 11);
    EXPECT_TRUE(context.Item()->IsChanged(CSyncItem::COL_SIZE));
    EXPECT_TRUE(Remembered(w.m_Host.m_UpdatedItems, item->id(), context.Item()->mtime(), 11));
    EXPECT_EQ(w.Rows(), 1);  // the old content waits in the trash

    // A parent that is not valid yet postpones.
    CSyncItemPtr sub = w.AddFolder("Sub");
    // The folder exists on disk; only the status of its row makes it not valid.
    sub->set_status(ServerDirty);
    w.m_Tables.m_Items.Update(sub.Get(), NO_SYNC_OPERATION);
    CSyncItemPtr child = w.AddFile("c.txt", "c", sub->id());
    CCommandContext childContext(&w.m_Host, child->id());
    // Nothing is cached for this child either, yet the answer is postponed and not "no content" as
    // above. The parent is therefore checked before the cache.
    EXPECT_EQ(w.m_Traits.PlaceFile(childContext, REQ_TYPE_ORIGINAL), PLACE_FILE_POSTPONED);
}

// A folder of the project replaced on disk by a link to a folder outside, and names from the
// service that try to climb out: nothing outside the root may change.
TEST(RegularTraits, HostilePathsAreRefusedAndNothingOutsideIsTouched) {
    struct SCase {
        const char* what;
        // The context passed in belongs to "own.txt", an ordinary file inside the root. The
        // linked-folder cases ignore it and build one for the item below "Link". Results are
        // compared as int because PlaceFile and the other operations return different enums.
        std::function<int(CLocalWorld&, CCommandContext&)> op;
        int expected;
    };
    const SCase cases[] = {
        {"delete through a linked folder",
         [](CLocalWorld& w, CCommandContext&) {
             // Two lookups by name, first "Link" in the project and then "victim.txt" in it,
             // because the rows are made anew for each case and their ids are not known when the
             // table is written.
             CSyncItemPtr file = w.m_Tables.m_Items.FindLocalItem(w.m_Tables.m_Items.FindLocalItem(w.m_Project->id(), "Link")->id(), "victim.txt");
             CCommandContext c(&w.m_Host, file->id());
             return static_cast<int>(w.m_Traits.DeleteItem(c));
         },
         os::kInvalidPath},
        {"remove through a linked folder",
         [](CLocalWorld& w, CCommandContext&) {
             CSyncItemPtr file = w.m_Tables.m_Items.FindLocalItem(w.m_Tables.m_Items.FindLocalItem(w.m_Project->id(), "Link")->id(), "victim.txt");
             CCommandContext c(&w.m_Host, file->id());
             std::string path;
             return static_cast<int>(w.m_Traits.RemoveItem(c, true, path));
         },
         os::kInvalidPath},
        {"system trash through a linked folder",
         [](CLocalWorld& w, CCommandContext&) {
             CSyncItemPtr file = w.m_Tables.m_Items.FindLocalItem(w.m_Tables.m_Items.FindLocalItem(w.m_Project->id(), "Link")->id(), "victim.txt");
             CCommandContext c(&w.m_Host, file->id());
             return static_cast<int>(w.m_Traits.MoveToSystemTrash(c));
         },
         os::kInvalidPath},
        {"place through a linked folder",
         [](CLocalWorld& w, CCommandContext&) {
             CSyncItemPtr file = w.m_Tables.m_Items.FindLocalItem(w.m_Tables.m_Items.FindLocalItem(w.m_Project->id(), "Link")->id(), "victim.txt");
             CCommandContext c(&w.m_Host, file->id());
             // PlaceFile has its own result type, so a refused path shows as a retry and not as an
             // invalid-path status.
             return static_cast<int>(w.m_Traits.PlaceFile(c, REQ_TYPE_ORIGINAL));
         },
         PLACE_FILE_RETRY},
        {"create a folder through a linked folder",
         [](CLocalWorld& w, CCommandContext&) {
             CSyncItemPtr link = w.m_Tables.m_Items.FindLocalItem(w.m_Project->id(), "Link");
             // Just a row is added, so the disk inside the root stays as it was recorded before
             // the operation.
             CSyncItemPtr made = w.m_Tables.Add(link->id(), ITEM_TYPE_FOLDER, "made");
             CCommandContext c(&w.m_Host, made->id());
             std::string path;
             return static_cast<int>(w.m_Traits.CreateFolder(c, path));
         },
         os::kInvalidPath},
        {"server rename climbing out", [](CLocalWorld& w, CCommandContext& c) {
             // The name is set on the context's item in memory and not stored; RenameItem takes it
             // from there.
             c.Item()->set_server_name("../../escaped.txt");
             return static_cast<int>(w.m_Traits.RenameItem(c));
         }, os::kInvalidPath},
        {"server rename with a slash", [](CLocalWorld& w, CCommandContext& c) {
             c.Item()->set_server_name("sub/x.txt");
             return static_cast<int>(w.m_Traits.RenameItem(c));
         }, os::kInvalidPath},
        {"server rename to dot-dot", [](CLocalWorld& w, CCommandContext& c) {
             c.Item()->set_server_name("..");
             return static_cast<int>(w.m_Traits.RenameItem(c));
         }, os::kInvalidPath},
        {"conflict name climbing out", [](CLocalWorld& w, CCommandContext& c) {
             return static_cast<int>(w.m_Traits.ResolveConflictItem(c, "../../../escaped.txt"));
         }, os::kInvalidPath},
        {"empty conflict name", [](CLocalWorld& w, CCommandContext& c) {
             return static_cast<int>(w.m_Traits.ResolveConflictItem(c, ""));
         }, os::kInvalidPath},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.what);
        velko::testing::CTempFolder outside;
        outside.Write("victim.txt", "precious");
        outside.Write("keep/inner.txt", "also precious");
        // A picture of the whole outside tree, compared again afterwards, so a change to any file
        // there shows, not merely one to "victim.txt".
        const std::string before = WalkTree(outside.Path());
        CLocalWorld w;
        CSyncItemPtr link = w.m_Tables.Add(w.m_Project->id(), ITEM_TYPE_FOLDER, "Link");
        // The rows say that "Link" is a real folder holding "victim.txt", while the disk has a
        // symbolic link there. The computed path therefore leads to an existing file outside, and
        // an operation that merely followed it would succeed.
        CSyncItemPtr victim = w.m_Tables.Add(link->id(), ITEM_TYPE_FILE, "victim.txt");
        // Content is ready for placing, so PlaceFile cannot stop early for lack of it and has to
        // reach the path check.
        WriteFile(w.m_Host.m_CacheFolder + "/" + std::to_string(victim->id()), "evil");
        ASSERT_EQ(symlink(outside.Path().c_str(), w.Path("Link").c_str()), 0);
        CSyncItemPtr own = w.AddFile("own.txt", "mine");
        // Taken after the setup, so the comparison covers nothing but the operation itself.
        const std::string insideBefore = WalkTree(w.m_Disk.Path());
        CCommandContext context(&w.m_Host, own->id());
        EXPECT_EQ(c.op(w, context), c.expected);
        EXPECT_EQ(WalkTree(outside.Path()), before);
        EXPECT_EQ(WalkTree(w.m_Disk.Path()), insideBefore);
        // The home folder holds the user's trash. It must stay empty: moving the outside file
        // there would also be a change outside the root.
        EXPECT_EQ(WalkTree(w.m_Home.Path()), "");
    }
}

TEST(RegularTraits, IsPathValidWaitsForTheAgentsOwnRenameAndSurvivesParentCycles) {
    CLocalWorld w;
    CSyncItemPtr a = w.AddFolder("A");
    // The renamed folder is the file's grandparent, so the walk has to go past the direct parent
    // to notice it.
    CSyncItemPtr b = w.AddFolder("B", a->id());
    CSyncItemPtr file = w.AddFile("f.txt", "f", b->id());
    CCommandContext context(&w.m_Host, file->id());
    EXPECT_TRUE(w.m_Traits.IsPathValid(context, true));
    // A requested rename alone does not block the path. It is blocked once the agent has done the
    // rename and remembers it, as AddItem simulates below.
    a->SetFlag(FLAG_REQ_RENAME);
    w.m_Tables.m_Items.Update(a.Get(), NO_SYNC_OPERATION);
    EXPECT_TRUE(w.m_Traits.IsPathValid(context, false));
    w.m_Host.m_UpdatedItems.OnNotifyEngineStarted();  // its sweep runs every 150 s
    w.m_Host.m_UpdatedItems.AddItem(a->id(), "A2");
    EXPECT_FALSE(w.m_Traits.IsPathValid(context, false));
    // The rename is remembered past its 30 s until the sweep forgets it.
    w.m_Host.Advance(31);
    EXPECT_FALSE(w.m_Traits.IsPathValid(context, false));
    // 31 and 120 seconds make 151, just past the sweep's 150, so the entry is now forgotten and
    // the path is usable again.
    w.m_Host.Advance(120);
    EXPECT_TRUE(w.m_Traits.IsPathValid(context, false));

    // A parent cycle in the database ends the walk instead of looping.
    w.m_Tables.m_Db.executenonquery("update sync_items set parent_id=" + std::to_string(b->id()) +
                                    " where id=" + std::to_string(a->id()));
    CCommandContext cyclic(&w.m_Host, file->id());
    EXPECT_TRUE(w.m_Traits.IsPathValid(cyclic, true));
}

TEST(RegularTraits, RevertBringsTheSubtreeBackToTheServersStateOnce) {
    CLocalWorld w;
    CSyncItemPtr folder = w.AddFolder("F");
    CSyncItemPtr dirty = w.AddFile("d.txt", "d", folder->id());
    dirty->set_status(AgentDirty);
    // Status and flag together stand for a local change still to be sent, which a revert has to
    // drop.
    dirty->SetFlag(FLAG_NOTIFY_DIRTY);
    w.m_Tables.m_Items.Update(dirty.Get(), NO_SYNC_OPERATION);
    CSyncItemPtr local = w.m_Tables.Add(folder->id(), ITEM_TYPE_FILE, "new.txt");  // never on the server
    // A child that is also its own grandparent.
    CSyncItemPtr loop = w.AddFolder("L", folder->id());
    // F is now a child of L and L a child of F. A walk down the subtree that did not remember the
    // folders it had visited would run in circles.
    w.m_Tables.m_Db.executenonquery("update sync_items set parent_id=" + std::to_string(loop->id()) + " where id=" +
                                    std::to_string(folder->id()));
    CCommandContext context(&w.m_Host, folder->id());
    EXPECT_EQ(w.m_Traits.RevertItem(context, ""), os::kSuccess);
    // The revert works on the stored rows, so the object held here is out of date and is read
    // again.
    CSyncItemPtr reverted = w.Reload(dirty);
    EXPECT_EQ(reverted->status(), ServerDirty);
    // The flags are compared exactly: notify-dirty is gone and missing is set, so the content is
    // to be fetched again. The row that was never on the server is deleted, since there is no
    // server state to go back to.
    EXPECT_EQ(reverted->flags(), static_cast<uint32_t>(FLAG_MISSING));
    EXPECT_FALSE(w.m_Tables.m_Items.Load(local->id()));
}

TEST(RegularTraits, TheScannerPausesOnTheFifthPendingResultAndRepeatsLateOnesAsAsked) {
    CMemoryLogger log(3);
    CLocalWorld w;
    auto result = [&](const std::string& path, bool recursive) {
        CDirectoryScannerResultPtr r(new CDirectoryScannerResult());
        r->m_Path = path;
        r->m_Recursive = recursive;
        return r;
    };
    for (const char* name : {"0", "1", "2", "3", "late", "fresh"}) w.m_Disk.MakeFolder(std::string("P/") + name);
    // Called directly here, in place of the scanner's thread. Each result is counted at once but
    // waits in the host until Drain. With a limit of 3, four waiting results still leave the
    // scanner running; the fifth finds four waiting and pauses it.
    for (int i = 0; i < 4; ++i) w.m_Traits.OnDirectoryScanCompleted(result(w.Path("") + std::to_string(i), false));
    EXPECT_FALSE(w.m_Traits.ScannerPaused());
    w.m_Traits.OnDirectoryScanCompleted(result(w.Path("late"), true));
    EXPECT_TRUE(w.m_Traits.ScannerPaused());
    EXPECT_EQ(w.m_Traits.PendingScanResults(), 5);
    EXPECT_TRUE(log.Contains("Sync pause directory scanner"));

    // The results waited over 30 s: each is asked for again, a recursive one recursively.
    w.m_Tables.m_Clock.Clock().Advance(31);
    w.m_Host.Drain();
    EXPECT_FALSE(w.m_Traits.ScannerPaused());
    EXPECT_EQ(w.m_Traits.PendingScanResults(), 0);
    EXPECT_TRUE(log.Contains("Sync resume directory scanner"));
    // The repeat must keep the kind of scan that was asked for: a plain scan in place of the
    // recursive one would leave the folders below "late" unread.
    bool recursiveRepeat = false;
    for (const auto& queued : w.m_Host.m_Scanner.QueuedRequests()) {
        if (queued.path == w.Path("late")) recursiveRepeat = queued.type == CDirectoryScanner::RequestTypeRecursive;
    }
    EXPECT_TRUE(recursiveRepeat);
    // No stale result was handed on to the host; the five led to new requests and nothing else.
    EXPECT_EQ(w.m_Host.m_Calls, Strings{});

    // In time: handed on.
    w.m_Traits.OnDirectoryScanCompleted(result(w.Path("fresh"), true));
    w.m_Host.Drain();
    EXPECT_EQ(w.m_Host.m_Calls, Strings{"Scan " + w.Path("fresh") + " recursive"});
    w.m_Traits.OnNotifyWorkerStopped();
}

TEST(RegularTraits, AFailedScanPostponesTheDeletesOfItsProject) {
    CLocalWorld w;
    CDirectoryScannerResultPtr r(new CDirectoryScannerResult());
    r->m_Path = w.m_Disk.Path() + "/P";
    // The scan could not read the project's folder, so an empty listing here does not mean that
    // the files are gone.
    r->m_Error = EACCES;
    w.m_Traits.OnDirectoryScanCompleted(r);
    w.m_Host.Drain();
    // The order is part of the check: the deletes are postponed before the project is reconciled,
    // otherwise the reconcile could take unread files for deleted ones. The failed result itself
    // is not handed on as a scan.
    EXPECT_EQ(w.m_Host.m_Calls, (Strings{"PostponeProject " + std::to_string(w.m_Project->id()),
                                         "Reconcile " + std::to_string(w.m_Project->id())}));
}

TEST(RegularTraits, ANameSwapIsResolvedByTheLowerIdFirst) {
    CLocalWorld w;
    CSyncItemPtr a = w.AddFile("a.txt", "A");
    CSyncItemPtr b = w.AddFile("b.txt", "B");
    // Each file wants the name the other holds, so neither rename can go first without replacing a
    // file, which is not allowed.
    a->set_server_name("b.txt");
    a->SetFlag(FLAG_REQ_RENAME);
    b->set_server_name("a.txt");
    b->SetFlag(FLAG_REQ_RENAME);
    w.m_Tables.m_Items.Update(a.Get(), NO_SYNC_OPERATION);
    w.m_Tables.m_Items.Update(b.Get(), NO_SYNC_OPERATION);
    CCommandContext forB(&w.m_Host, b->id());
    // b's holder is a, the lower id of the cycle: b breaks it by moving a away.
    EXPECT_TRUE(w.m_Traits.ResolveLocalRenameConflict(forB, false));
    EXPECT_FALSE(Exists(w.Path("a.txt")));
    CCommandContext forA(&w.m_Host, a->id());
    CSyncItemPtr movedA = w.Reload(a);
    // "a" got a name in between, and its row and the disk agree on it. "a.txt" is now free for b,
    // after which "b.txt" becomes free for a.
    EXPECT_NE(movedA->name(), "a.txt");
    EXPECT_EQ(ReadFile(w.Path(movedA->name())), "A");
}

TEST(RegularTraits, ListsFolderEntriesAndAsksForCacheSnapshots) {
    CLocalWorld w;
    CSyncItemPtr item = w.AddFile("a.txt", "A");
    w.AddFolder("Sub");
    CLinkedList<CDirectoryEntry> entries;
    ASSERT_EQ(w.m_Traits.ListFolderEntries(entries, w.Path("")), os::kSuccess);
    Strings names;
    entries.ForEach([&](CDirectoryEntry* e) { names.push_back(e->m_Name + (S_ISDIR(e->m_Mode) ? "/" : "")); });
    // Folders and files come in one list in byte order, "S" before "a", not with folders grouped
    // first by kind.
    EXPECT_EQ(names, (Strings{"Sub/", "a.txt"}));
    CLinkedList<CDirectoryEntry> none;
    EXPECT_NE(w.m_Traits.ListFolderEntries(none, w.Path("missing")), os::kSuccess);

    CCommandContext context(&w.m_Host, item->id());
    // The answer carries no parameters; the request shows up as a call to the host with the item's
    // id and path, checked next.
    EXPECT_TRUE(w.m_Traits.RequestCacheFile(context).empty());
    EXPECT_EQ(w.m_Host.m_Calls, Strings{"Cache " + std::to_string(item->id()) + " " + w.Path("a.txt")});
    EXPECT_EQ(w.m_Traits.ContentPath(context, REQ_TYPE_ORIGINAL), w.Path("a.txt"));
    // For a regular item the original content is the synced file itself. A derived form such as
    // PDF has no local file, which an empty path says.
    EXPECT_EQ(w.m_Traits.ContentPath(context, REQ_TYPE_PDF), "");
}

}  // namespace
}  // namespace velko::sync

namespace velko::sync {
namespace {

TEST(RealFilename, TheSpellingOnDiskOfTheLastComponent) {
    // The names differ only in case, so they can exist side by side only on a volume that tells
    // case apart.
    velko::testing::CTempFolder dir;
    // Made against byte order: a small folder lists its entries in the order they were made.
    for (const char* name : {"report.TXT", "rePORT.TxT", "Report.txt", "Other"}) WriteFile(dir.Path() + "/" + name, "x");
    struct SCase {
        std::string asked;
        std::string real;
    };
    // For "REPORT.txt" three entries match without regard to case. "Report.txt" comes first
    // because "R" sorts before "r", although it was made last of the three. "sub" is not created,
    // so its listing fails and the last component comes back as asked.
    const SCase cases[] = {
        {"report.TXT", "report.TXT"},  // an exact entry wins over an earlier spelling
        {"REPORT.txt", "Report.txt"},  // of two spellings, the first in byte order
        {"oTHER", "Other"},
        {"missing.txt", "missing.txt"},
        {"sub/Report.txt", "Report.txt"},  // a folder that cannot be listed: the name as asked
    };
    // The result is the last component alone, without the folder, so it is compared with a bare
    // name.
    for (const SCase& c : cases) EXPECT_EQ(RealFilename(dir.Path() + "/" + c.asked), c.real) << c.asked;
}

}  // namespace
}  // namespace velko::sync
