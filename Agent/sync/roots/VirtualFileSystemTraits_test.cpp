/*
 * Checks the virtual traits against real temporary folders and a database. A test builds a
 * CVirtualWorld, plants content files with Put, calls the traits through a CCommandContext and
 * then compares rows and disk. Expected paths follow the layout: the last four digits of a server
 * id name the file below s/0, so 123456 is s/0/12/3456, while an item without a server id lies
 * below "l" in the folder numbered id / 1024, so 5000 is l/4/5000. Scan results are only posted by
 * the traits, so tests must drain the host's queue before they look at the disk.
 */
#include "Agent/sync/roots/VirtualFileSystemTraits.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sstream>
#include <thread>

#include "Agent/sync/encoding/TextEncoding.h"
#include "Agent/sync/files/testing/LocalOpsTestSupport.h"
#include "Agent/sync/roots/VfsLayout.h"
#include "tests/support/TempFolder.h"

namespace velko::sync {
namespace {

using testing::WalkTree;
using velko::testing::ReadFile;
using velko::testing::WriteFile;
using Strings = std::vector<std::string>;

using velko::testing::Exists;

// Creates the missing folders first. ASSERT_TRUE leaves only this helper, so after a failed write
// the failure is recorded but the calling test goes on.
void Put(const std::string& path, const std::string& content) {
    os::RecursiveCreateFolder(RemoveLastPathComponent(path));
    ASSERT_TRUE(WriteFile(path, content)) << path;
}

// A virtual root R on a real temporary folder (below m_Disk, beside a folder "outside" that no
// operation may reach), the project "P" in it, the traits over a test host, and the download
// cache folder. The traits hear the items table as the engine's would.
class CVirtualWorld {
public:
    explicit CVirtualWorld(ESyncRootType type = MASTER_PROJECT_FOLDER)
        : m_Host(m_Tables), m_Traits(&m_Host) {
        m_RootPath = m_Disk.MakeFolder("R");
        m_Disk.Write("outside/victim", "precious");
        m_Root = CSyncRootPtr(new CSyncRoot(FS_TYPE_VIRTUAL, type, m_RootPath, false));
        m_Tables.m_Projects.Create(m_Root.Get());
        m_Project = m_Tables.AddProject(*m_Root, "P");
        m_Host.m_CacheFolder = m_Disk.MakeFolder("cache");
        m_Host.m_Traits = &m_Traits;
        CVirtualFileSystemTraits::SHooks hooks;
        // Both hooks write to one list, so a test can check their order as well as their
        // arguments.
        hooks.m_ReprocessItem = [this](CSyncItem& item) { m_Calls.push_back("Reprocess " + std::to_string(item.id())); };
        hooks.m_UpdateProcessed = [this](long long parent, long long id, const std::string& path, os::EStatusCode s) {
            m_Calls.push_back("Processed " + std::to_string(parent) + " " + std::to_string(id) + " " + path + " " +
                              std::to_string(static_cast<int>(s)));
        };
        m_Traits.SetHooks(std::move(hooks));
        // Paired with OnNotifyWorkerStopped in the destructor. The destructor's body runs before
        // any member is destroyed, so the tables and the host are still there when the traits
        // stop.
        m_Traits.OnNotifyWorkerStarted();
    }
    ~CVirtualWorld() { m_Traits.OnNotifyWorkerStopped(); }

    // A file of the project; with a server id unless srvId is empty.
    CSyncItemPtr AddFile(const std::string& name, const std::string& srvId, long long parentId = 0) {
        // A parentId of 0 puts the file directly into the project.
        CSyncItemPtr item = m_Tables.Add(parentId ? parentId : m_Project->id(), ITEM_TYPE_FILE, name);
        if (!srvId.empty()) {
            // Written straight to the row: the test puts the content where it belongs itself.
            m_Tables.m_Db.executenonquery("update sync_items set srv_file_id='" + srvId +
                                          "' where id=" + std::to_string(item->id()));
        }
        // Loaded again because the object returned by Add does not know the server id that was
        // written by SQL.
        return m_Tables.m_Items.Load(item->id());
    }
    CSyncItemPtr AddFolder(const std::string& name, long long parentId = 0) {
        CSyncItemPtr item = m_Tables.Add(parentId ? parentId : m_Project->id(), ITEM_TYPE_FOLDER, name);
        // Derived from the item's own id so that folders never share one: item 12 gets 900012.
        // Unlike in AddFile this goes through Update, as a folder has no content file that could
        // be moved by it.
        item->set_srv_file_id(std::to_string(900000 + item->id()));
        m_Tables.m_Items.Update(item.Get(), NO_SYNC_OPERATION);
        return item;
    }
    // Gives an item another id (the content layout depends on it).
    CSyncItemPtr Renumber(const CSyncItemPtr& item, long long id) {
        // The object passed in keeps its old id and no longer matches a row, so callers go on with
        // the returned one. Content has to be planted after this call, at the path of the new id.
        m_Tables.m_Db.executenonquery("update sync_items set id=" + std::to_string(id) +
                                      " where id=" + std::to_string(item->id()));
        return m_Tables.m_Items.Load(id);
    }
    CSyncItemPtr Reload(const CSyncItemPtr& item) { return m_Tables.m_Items.Load(item->id()); }
    // Walks the whole temporary disk, including "outside" and the cache folder, so two equal trees
    // show that nothing was touched beside the root either.
    std::string Tree() { return WalkTree(m_Disk.Path()); }
    std::string Root(const std::string& relative) const { return m_RootPath + "/" + relative; }

    velko::testing::CTempFolder m_Disk;
    testing::CTablesFixture m_Tables;
    testing::CTestHost m_Host;
    // Declared after m_Host because it holds a pointer to it: members are destroyed in reverse
    // order, so the traits go before their host.
    CVirtualFileSystemTraits m_Traits;
    std::string m_RootPath;
    CSyncRootPtr m_Root;
    CSyncItemPtr m_Project;
    Strings m_Calls;
};

// Sees, before each row is written, where the content is and what the row still says.
class CPreUpdateProbe : public CItemsDbClient {
public:
    CPreUpdateProbe(CVirtualWorld& w, std::string watched) : m_World(w), m_Watched(std::move(watched)) {}
    void OnItemPreUpdate(CSyncItem* item, ESyncOperation) override {
        // Asks the database directly, since the item object already carries the new server id at
        // this point. A null id is turned into "(null)" to give a comparable string.
        const std::string row = m_World.m_Tables.m_Db.executestring(
            "select ifnull(srv_file_id,'(null)') from sync_items where id=" + std::to_string(item->id()));
        m_Seen.push_back(row + (Exists(m_Watched) ? " content there" : " content missing"));
    }
    CVirtualWorld& m_World;
    std::string m_Watched;
    Strings m_Seen;
};

// Builds the "file-download" attribute from which PlaceFile takes the modification time and size.
// Only these two vary; the tests look at none of the other fields.
std::string FileDownloadAttr(long long mtime, long long size) {
    std::ostringstream stream;
    CTextEncoder encoder(stream);
    encoder << std::string("md5") << std::string("7") << std::string() << mtime << size << 1LL << std::string();
    return stream.str();
}

// One file travels through four updates. Server id 123456 takes it from l/4/5000 to s/0/12/3456,
// 98765 takes it on to s/0/9/8765, a null id brings it back to l/4/5000, and a changed
// modification time leaves it there.
TEST(VirtualTraits, ContentIsMovedToTheServerTreeBeforeTheRowIsWritten) {
    CVirtualWorld w;
    CSyncItemPtr item = w.Renumber(w.AddFile("a.txt", ""), 5000);
    Put(w.Root("l/4/5000"), "mine");
    CPreUpdateProbe probe(w, w.Root("s/0/12/3456"));
    // Joins after the traits, which started in the world's constructor. The expected "content
    // there" needs the traits to have moved the file by the time the probe is called.
    w.m_Tables.m_Items.AddClient(&probe);

    // First upload: the server id arrives.
    item->set_srv_file_id("123456");
    w.m_Tables.m_Items.Update(item.Get(), NO_SYNC_OPERATION);
    // Exactly one update has been seen: the row still had no server id while the file was already
    // at its new place, so the move comes before the write.
    EXPECT_EQ(probe.m_Seen, Strings{"(null) content there"});
    EXPECT_EQ(ReadFile(w.Root("s/0/12/3456")), "mine");
    EXPECT_FALSE(Exists(w.Root("l/4/5000")));

    // The same object written again with another id moves from where the content is now.
    item->set_srv_file_id("98765");
    w.m_Tables.m_Items.Update(item.Get(), NO_SYNC_OPERATION);
    EXPECT_EQ(ReadFile(w.Root("s/0/9/8765")), "mine");
    // The server id is gone: back to the local tree.
    CSyncItemPtr loaded = w.Reload(item);
    loaded->set_srv_file_id_null();
    w.m_Tables.m_Items.Update(loaded.Get(), NO_SYNC_OPERATION);
    EXPECT_EQ(ReadFile(w.Root("l/4/5000")), "mine");
    // Other columns move nothing.
    loaded->set_mtime(99);
    w.m_Tables.m_Items.Update(loaded.Get(), NO_SYNC_OPERATION);
    EXPECT_EQ(ReadFile(w.Root("l/4/5000")), "mine");
    // The probe is declared after the world and is destroyed before it, so it must leave the
    // client list while it still exists.
    w.m_Tables.m_Items.RemoveClient(&probe);
}

TEST(VirtualTraits, PlacingMovesTheDownloadIntoTheLayoutAndTakesItsParameters) {
    CVirtualWorld w;
    CSyncItemPtr item = w.AddFile("a.txt", "1234567890");
    // A ten-digit id shows the deeper split: 1234567890 gives the folders 1 and 23456 and the file
    // name 7890.
    const std::string main = w.Root("s/0/1/23456/7890");
    w.m_Tables.m_Items.SetAttribute(*item, "file-download", FileDownloadAttr(1700000000, 5));
    CCommandContext context(&w.m_Host, item->id());

    // Nothing in the cache yet.
    EXPECT_EQ(w.m_Traits.PlaceFile(context, REQ_TYPE_ORIGINAL), PLACE_FILE_NO_CONTENT);

    // The download is found by the item's id in the cache folder, without an extension. The same
    // name serves for renditions below; the request type alone decides where the file goes.
    Put(w.m_Host.m_CacheFolder + "/" + std::to_string(item->id()), "v1");
    ASSERT_EQ(w.m_Traits.PlaceFile(context, REQ_TYPE_ORIGINAL), PLACE_FILE_DONE);
    EXPECT_EQ(ReadFile(main), "v1");
    EXPECT_FALSE(Exists(w.m_Host.m_CacheFolder + "/" + std::to_string(item->id())));
    CSyncItem* placed = context.Item();
    EXPECT_EQ(placed->mtime(), 1700000000);
    // The size comes from the download attribute, not from the file, which holds only the two
    // bytes "v1".
    EXPECT_EQ(placed->size(), 5);
    EXPECT_FALSE(placed->has_node_id());
    EXPECT_FALSE(placed->has_watcher_id());
    // Being null is not enough: both columns must also be marked as changed, or the next write of
    // the item would leave the old values in the row.
    EXPECT_TRUE(placed->IsChanged(CSyncItem::COL_NODE_ID) && placed->IsChanged(CSyncItem::COL_WATCHER_ID));
    // Not written here.
    EXPECT_EQ(w.Reload(item)->mtime(), 10);

    // A newer version replaces the one in place; a rendition goes beside it.
    Put(w.m_Host.m_CacheFolder + "/" + std::to_string(item->id()), "v2");
    ASSERT_EQ(w.m_Traits.PlaceFile(context, REQ_TYPE_ORIGINAL), PLACE_FILE_DONE);
    EXPECT_EQ(ReadFile(main), "v2");
    Put(w.m_Host.m_CacheFolder + "/" + std::to_string(item->id()), "pdf");
    ASSERT_EQ(w.m_Traits.PlaceFile(context, REQ_TYPE_PDF), PLACE_FILE_DONE);
    EXPECT_EQ(ReadFile(main + ".pdf"), "pdf");
    EXPECT_EQ(w.m_Traits.ContentPath(context, REQ_TYPE_PDF), main + ".pdf");
    EXPECT_EQ(w.m_Traits.ContentPath(context, REQ_TYPE_ORIGINAL), main);
}

// RemoveItem always goes for the content but drops the row only of an item that is pending delete.
// MoveToSystemTrash drops the row of "c.txt" although this test never marks it so.
TEST(VirtualTraits, RemovalTakesTheRenditionsAndFinishesTheDeleteInTheDatabase) {
    CVirtualWorld w;
    CSyncItemPtr folder = w.AddFolder("Docs");
    CSyncItemPtr server = w.AddFile("a.pdf", "123456", folder->id());
    CSyncItemPtr local = w.Renumber(w.AddFile("b.txt", "", folder->id()), 2048);
    CSyncItemPtr other = w.AddFile("c.txt", "777777");
    for (const char* name : {"s/0/12/3456", "s/0/12/3456.pdf", "s/0/12/3456.jpg", "l/2/2048", "l/2/2048.pdf",
                             "s/0/77/7777", "s/0/77/7777.pdf"})
        Put(w.Root(name), name);

    // A server delete of one file: main content and renditions go, then the row.
    server->set_status(PendingDelete);
    w.m_Tables.m_Items.Update(server.Get(), NO_SYNC_OPERATION);
    CCommandContext context(&w.m_Host, server->id());
    std::string path;
    EXPECT_EQ(w.m_Traits.RemoveItem(context, false, path), os::kSuccess);
    EXPECT_EQ(path, w.Root("s/0/12/3456"));
    EXPECT_FALSE(Exists(w.Root("s/0/12/3456")) || Exists(w.Root("s/0/12/3456.pdf")) ||
                 Exists(w.Root("s/0/12/3456.jpg")));
    EXPECT_FALSE(w.Reload(server));

    // Its content already gone: the delete still finishes.
    CSyncItemPtr again = w.AddFile("d.txt", "555555", folder->id());
    again->set_status(PendingDelete);
    w.m_Tables.m_Items.Update(again.Get(), NO_SYNC_OPERATION);
    CCommandContext missing(&w.m_Host, again->id());
    // The missing file is reported to the caller, yet the row is gone afterwards. Otherwise a
    // delete whose content has vanished could never be finished.
    EXPECT_EQ(w.m_Traits.RemoveItem(missing, false, path), os::kFileNotFound);
    EXPECT_FALSE(w.Reload(again));

    // A folder: the files below it lose their content; local content keeps no renditions to
    // take, so its ".pdf" waits for the orphan scan.
    CCommandContext folderContext(&w.m_Host, folder->id());
    EXPECT_EQ(w.m_Traits.RemoveItem(folderContext, false, path), os::kSuccess);
    EXPECT_FALSE(Exists(w.Root("l/2/2048")));
    EXPECT_TRUE(Exists(w.Root("l/2/2048.pdf")));
    // "c.txt" lies in the project and not in "Docs", so removing the folder must leave both its
    // content and its rendition. They are checked here because the trash step below takes them.
    EXPECT_EQ(ReadFile(w.Root("s/0/77/7777")), "s/0/77/7777");
    EXPECT_EQ(ReadFile(w.Root("s/0/77/7777.pdf")), "s/0/77/7777.pdf");
    // The folder was not pending delete: its row stays.
    EXPECT_TRUE(w.Reload(folder));

    // Moving to the system trash removes the content and the row, never into a trash.
    CCommandContext otherContext(&w.m_Host, other->id());
    EXPECT_EQ(w.m_Traits.MoveToSystemTrash(otherContext), os::kSuccess);
    EXPECT_FALSE(Exists(w.Root("s/0/77/7777")) || Exists(w.Root("s/0/77/7777.pdf")));
    EXPECT_FALSE(w.Reload(other));
}

TEST(VirtualTraits, MoveAndRevertChangeTheDatabaseOnly) {
    CVirtualWorld w;
    CSyncItemPtr dest = w.AddFolder("Dest");
    // Gives the target folder permissions that can be recognised: the moved item is expected to
    // show the same value further down.
    dest->set_permissions(PERM_DELETE);
    w.m_Tables.m_Items.Update(dest.Get(), NO_SYNC_OPERATION);
    CSyncItemPtr item = w.AddFile("a.txt", "123456");
    Put(w.Root("s/0/12/3456"), "content");
    const std::string before = w.Tree();

    // A live item of that name in the folder blocks a move without renaming; one pending
    // delete does not.
    CSyncItemPtr holder = w.AddFile("a.txt", "222222", dest->id());
    CCommandContext context(&w.m_Host, item->id());
    EXPECT_EQ(w.m_Traits.MoveItem(context, w.Root("P/Dest"), false), os::kFileExistsError);
    holder->set_status(PendingDelete);
    w.m_Tables.m_Items.Update(holder.Get(), NO_SYNC_OPERATION);
    EXPECT_EQ(w.m_Traits.MoveItem(context, w.Root("P/Nowhere"), true), os::kInvalidPath);
    // One comparison covers both refused moves, the taken name and the unknown folder.
    EXPECT_EQ(w.Tree(), before);

    EXPECT_EQ(w.m_Traits.MoveItem(context, w.Root("P/Dest"), false), os::kSuccess);
    CSyncItemPtr moved = w.Reload(item);
    EXPECT_EQ(moved->parent_id(), dest->id());
    // The moved item counts as new local content: it is dirty on the agent's side and has lost its
    // server id. Losing the id is also what sends its content from s/0/12/3456 to the local tree.
    EXPECT_EQ(moved->status(), AgentDirty);
    EXPECT_EQ(moved->flags(), uint32_t(FLAG_CONFLICT | FLAG_NOTIFY_DIRTY));
    EXPECT_EQ(moved->permissions(), PERM_DELETE);
    EXPECT_FALSE(moved->has_srv_file_id());
    // The content follows the item to the local tree (its id, not its name, places it);
    // nothing else on disk changed.
    const std::string local = LocalVfsPath(w.m_RootPath, item->id());
    EXPECT_EQ(ReadFile(local), "content");
    // The tree lists a file as "F", path and content separated by spaces. The space at the end of
    // the searched text makes it match this very path and not a longer name such as 3456.pdf.
    EXPECT_EQ(w.Tree().find(w.Root("s/0/12/3456 ")), std::string::npos);
    EXPECT_NE(w.Tree().find("F " + local + " content\n"), std::string::npos);

    // Revert into a folder: the item stays a local file there, the server's version comes
    // back as a new item to be downloaded.
    CSyncItemPtr second = w.AddFile("b.txt", "333333");
    Put(w.Root("s/0/33/3333"), "b");
    CCommandContext revert(&w.m_Host, second->id());
    EXPECT_EQ(w.m_Traits.RevertItem(revert, w.Root("P/Nowhere")), os::kInvalidPath);
    // A refused revert must leave the row as it was; had the server id been given up already, the
    // next call could not hand it on.
    EXPECT_EQ(w.Reload(second)->srv_file_id(), "333333");
    EXPECT_EQ(w.m_Traits.RevertItem(revert, w.Root("P/Dest")), os::kSuccess);
    // The server id now leads to a new row in the old folder, marked as missing so that it is
    // downloaded. The row of "second" moves to "Dest" and its content "b" goes to the local tree
    // under its own id.
    CSyncItemPtr copy = w.m_Tables.m_Items.FindItemWithFileId("333333", std::string());
    ASSERT_TRUE(copy);
    EXPECT_NE(copy->id(), second->id());
    EXPECT_EQ(copy->parent_id(), w.m_Project->id());
    EXPECT_EQ(copy->status(), ServerDirty);
    EXPECT_EQ(copy->flags(), uint32_t(FLAG_MISSING));
    EXPECT_EQ(copy->LocalName(), "b.txt");
    CSyncItemPtr kept = w.Reload(second);
    EXPECT_EQ(kept->parent_id(), dest->id());
    EXPECT_EQ(kept->status(), AgentDirty);
    EXPECT_EQ(ReadFile(LocalVfsPath(w.m_RootPath, second->id())), "b");

    // Revert in place: a local change is dropped and the file downloaded again; a file that
    // never reached the server goes.
    CSyncItemPtr changed = w.AddFile("c.txt", "444444");
    changed->set_status(AgentDirty);
    changed->set_flags(FLAG_NOTIFY_DIRTY);
    w.m_Tables.m_Items.Update(changed.Get(), NO_SYNC_OPERATION);
    CCommandContext inPlace(&w.m_Host, changed->id());
    // An empty folder path asks for the revert in place. What happens then depends on the server
    // id: "c.txt" has one and becomes ServerDirty, while "new.txt" has none and loses its row, as
    // there is nothing to download.
    EXPECT_EQ(w.m_Traits.RevertItem(inPlace, ""), os::kSuccess);
    EXPECT_EQ(w.Reload(changed)->status(), ServerDirty);
    EXPECT_EQ(w.Reload(changed)->flags(), uint32_t(FLAG_MISSING));
    CSyncItemPtr fresh = w.AddFile("new.txt", "");
    CCommandContext gone(&w.m_Host, fresh->id());
    EXPECT_EQ(w.m_Traits.RevertItem(gone, ""), os::kSuccess);
    EXPECT_FALSE(w.Reload(fresh));
}

// An id that is not plain decimal gives no content path, so each operation has to stop before it
// reaches the disk. The tree is compared as a whole at the end, which also shows that the waiting
// download stayed in the cache.
TEST(VirtualTraits, ServerIdsThatAreNotDecimalReachNothingOnDisk) {
    // Covers climbing paths, a separator, letters, a space, a sign and a line break. The last
    // entry consists of full-width digits, which are digits in Unicode but not ASCII ones.
    const char* hostile[] = {"../../outside/victim", "../../../../../../tmp/x", "12/34", "abcd", "1 2", "-5",
                             "123\n4", "１２３"};
    for (const char* id : hostile) {
        SCOPED_TRACE(id);
        CVirtualWorld w;
        // This is the content path of server id 1234, which the row takes for a moment below. Any
        // move to or from that id would overwrite or carry off this file and show in the tree.
        Put(w.Root("s/0/1234"), "ours");
        CSyncItemPtr item = w.AddFile("a.txt", id);
        const std::string cache = w.m_Host.m_CacheFolder + "/" + std::to_string(item->id());
        Put(cache, "download");
        // Without this attribute CommitItemCached would have no new content to take over and would
        // return success, so the refusal below would not be tested.
        w.m_Tables.m_Items.SetAttribute(*item, "content-path", w.m_Disk.Path() + "/outside/victim");
        const std::string before = w.Tree();
        CCommandContext context(&w.m_Host, item->id());

        EXPECT_EQ(w.m_Traits.ContentPath(context, REQ_TYPE_ORIGINAL), "");
        EXPECT_EQ(w.m_Traits.ContentPath(context, REQ_TYPE_PDF), "");
        EXPECT_EQ(w.m_Traits.PlaceFile(context, REQ_TYPE_ORIGINAL), PLACE_FILE_RETRY);
        EXPECT_EQ(w.m_Traits.PlaceFile(context, REQ_TYPE_IMG), PLACE_FILE_RETRY);
        EXPECT_EQ(w.m_Traits.DeleteItem(context), os::kInvalidPath);
        TParameterMap params{{"cached-path", cache}};
        context.Item()->set_flags(FLAG_NOTIFY_DIRTY);
        EXPECT_EQ(w.m_Traits.CommitItemCached(context, params, os::kSuccess), os::kInvalidPath);
        // The server id changes to and from it: nothing is moved.
        CSyncItemPtr row = w.Reload(item);
        // In the first update the old id has no path to move from; in the second the new id has
        // none to move to. The file at s/0/1234 must stay put both times.
        row->set_srv_file_id("1234");
        w.m_Tables.m_Items.Update(row.Get(), NO_SYNC_OPERATION);
        row->set_srv_file_id(id);
        w.m_Tables.m_Items.Update(row.Get(), NO_SYNC_OPERATION);
        std::string path;
        CCommandContext removal(&w.m_Host, item->id());
        // The force argument is true here: even a forced removal needs a valid content path.
        EXPECT_EQ(w.m_Traits.RemoveItem(removal, true, path), os::kInvalidPath);
        EXPECT_EQ(w.Tree(), before);
        EXPECT_EQ(ReadFile(w.m_Disk.Path() + "/outside/victim"), "precious");
    }
}

TEST(VirtualTraits, NewContentAndItsSnapshotBecomeTheItemsContent) {
    // Set before anything else, so that paths below this folder are stored with "~" and expanded
    // again when they are read.
    velko::testing::CEnvGuard home("HOME", "/home/someone");
    CVirtualWorld w;
    CSyncItemPtr item = w.AddFile("a.txt", "");
    item->set_status(AgentDirty);
    item->set_flags(FLAG_NOTIFY_DIRTY);
    w.m_Tables.m_Items.Update(item.Get(), NO_SYNC_OPERATION);
    CCommandContext context(&w.m_Host, item->id());

    w.m_Traits.SetNewContentPath(context, "/home/someone/Docs/a.txt");
    EXPECT_EQ(w.m_Tables.m_Items.Attribute(*item, "content-path", std::string()), "~/Docs/a.txt");
    EXPECT_EQ(w.m_Traits.NewContentPath(context), "/home/someone/Docs/a.txt");
    // No snapshot yet: no content of its own.
    EXPECT_EQ(w.m_Traits.ContentPath(context, REQ_TYPE_ORIGINAL), "");
    // An empty map means that no parameters are ready yet. The host has been asked to take a
    // snapshot of the new file, and the upload can go on only after CommitItemCached.
    EXPECT_TRUE(w.m_Traits.RequestCacheFile(context).empty());
    EXPECT_EQ(w.m_Host.m_Calls, Strings{"Cache " + std::to_string(item->id()) + " /home/someone/Docs/a.txt"});

    const std::string snapshot = w.m_Disk.Write("snap", "snapshot");
    TParameterMap params{{"cached-path", snapshot}, {"md5", "abc"}, {"size", "8"}};
    ASSERT_EQ(w.m_Traits.CommitItemCached(context, params, os::kSuccess), os::kSuccess);
    const std::string content = LocalVfsPath(w.m_RootPath, item->id());
    EXPECT_EQ(ReadFile(content), "snapshot");
    // The caller's map is changed in place: "cached-path" pointed at the temporary snapshot, which
    // has been moved, and now names the item's content.
    EXPECT_EQ(params["cached-path"], content);
    TParameterMap stored;
    {
        std::istringstream stream(w.m_Tables.m_Items.Attribute(*item, "cache-params", std::string()));
        CTextDecoder decoder(stream);
        decoder >> stored;
    }
    // "cached-path" is left out of the stored parameters. RequestCacheFile adds it again from the
    // item's content path, as the next request below shows.
    EXPECT_EQ(stored, (TParameterMap{{"md5", "abc"}, {"size", "8"}}));
    EXPECT_EQ(w.m_Tables.m_Items.Attribute(*item, "content-path", std::string()), "");
    // The item is processed again before the agent is told. The reported path is the full original
    // one, without "~", and the final 0 is the success status.
    EXPECT_EQ(w.m_Calls, (Strings{"Reprocess " + std::to_string(item->id()),
                                  "Processed " + std::to_string(w.m_Project->id()) + " " + std::to_string(item->id()) +
                                      " /home/someone/Docs/a.txt 0"}));
    EXPECT_EQ(w.m_Traits.ContentPath(context, REQ_TYPE_ORIGINAL), content);
    EXPECT_EQ(w.m_Traits.ContentPath(context, REQ_TYPE_PDF), "");

    // The next upload goes on with the stored snapshot at once.
    TParameterMap again = w.m_Traits.RequestCacheFile(context);
    EXPECT_EQ(again, (TParameterMap{{"cached-path", content}, {"md5", "abc"}, {"size", "8"}}));
    // Still the one call from before: with stored parameters the host is not asked for a second
    // snapshot.
    EXPECT_EQ(w.m_Host.m_Calls.size(), 1u);

    // A snapshot of a later change replaces the earlier one.
    w.m_Traits.SetNewContentPath(context, "/elsewhere/a.txt");
    const std::string later = w.m_Disk.Write("snap2", "later");
    TParameterMap second{{"cached-path", later}};
    // The content path already holds "snapshot", so this move has to replace an existing file.
    ASSERT_EQ(w.m_Traits.CommitItemCached(context, second, os::kSuccess), os::kSuccess);
    EXPECT_EQ(ReadFile(content), "later");
    // A failed snapshot: the status goes on, the attribute is dropped.
    w.m_Traits.SetNewContentPath(context, "/elsewhere/a.txt");
    TParameterMap failed;
    EXPECT_EQ(w.m_Traits.CommitItemCached(context, failed, os::kFailure), os::kFailure);
    EXPECT_EQ(w.m_Tables.m_Items.Attribute(*item, "content-path", std::string()), "");
    // Without new content nothing happens.
    EXPECT_EQ(w.m_Traits.CommitItemCached(context, failed, os::kSuccess), os::kSuccess);
}

// An entry needs both a fitting row and, for a file, content on disk. Of the three files in "Docs"
// only "a.txt" qualifies: "b.txt" has no content, and "c.txt" has content but is obsolete.
TEST(VirtualTraits, ListingsComeFromTheDatabase) {
    CVirtualWorld w;
    CSyncItemPtr folder = w.AddFolder("Docs");
    CSyncItemPtr present = w.AddFile("a.txt", "123456", folder->id());
    w.AddFile("b.txt", "223456", folder->id());  // no content on disk: not listed
    CSyncItemPtr obsolete = w.AddFile("c.txt", "323456", folder->id());
    obsolete->set_status(AgentObsolete);
    w.m_Tables.m_Items.Update(obsolete.Get(), NO_SYNC_OPERATION);
    w.AddFolder("Sub", folder->id());
    Put(w.Root("s/0/12/3456"), "12345");
    // Content of the obsolete "c.txt" (323456), so that it is missing from the listing for its
    // status and not for lack of a file.
    Put(w.Root("s/0/32/3456"), "x");

    auto names = [](CLinkedList<CDirectoryEntry>& entries) {
        Strings out;
        entries.ForEach([&](CDirectoryEntry* e) {
            out.push_back(e->m_Name + (S_ISDIR(e->m_Mode) ? "/" : " " + std::to_string(e->m_Size)));
        });
        // Makes the comparison independent of the listing's order. Capitals sort before small
        // letters, so "Sub/" comes before "a.txt 5".
        std::sort(out.begin(), out.end());
        return out;
    };
    CLinkedList<CDirectoryEntry> entries;
    ASSERT_EQ(w.m_Traits.ListFolderEntries(entries, w.Root("P/Docs")), os::kSuccess);
    EXPECT_EQ(names(entries), (Strings{"Sub/", "a.txt 5"}));
    CLinkedList<CDirectoryEntry> top;
    ASSERT_EQ(w.m_Traits.ListFolderEntries(top, w.m_RootPath), os::kSuccess);
    // The root also holds the folder "s" on disk by now; it must not show up, as it is no item.
    EXPECT_EQ(names(top), (Strings{"P/"}));
    // An external root's folder lists its project folder, not the user's files beside it.
    CVirtualWorld external(EXTERNAL_PROJECT_FOLDER);
    external.m_Disk.Write("R/notes.txt", "user");
    CLinkedList<CDirectoryEntry> externalTop;
    ASSERT_EQ(external.m_Traits.ListFolderEntries(externalTop, external.m_RootPath), os::kSuccess);
    EXPECT_EQ(names(externalTop), (Strings{"P/"}));
    CLinkedList<CDirectoryEntry> none;
    EXPECT_EQ(w.m_Traits.ListFolderEntries(none, w.Root("P/Nowhere")), os::kInvalidPath);
    EXPECT_EQ(w.m_Traits.ListFolderEntries(none, w.Root("P/Docs/Sub/deeper")), os::kInvalidPath);
}

// Runs the host's scanner (on the test loop, no sleeps) until every queued folder was read and
// its result worked on.
void RunScans(CVirtualWorld& w) {
    // Two things can be outstanding: folders still to be read and results posted to the engine
    // thread. A round serves both, and a result may lead to further rounds. The limit of 200 lets
    // a scan that never settles end in failed checks instead of a hang.
    for (int i = 0; i < 200 && (!w.m_Host.m_Scanner.QueuedRequests().empty() || w.m_Host.m_Queue.Pending() > 0); ++i) {
        w.m_Host.Advance(1);
        w.m_Host.Drain();
    }
}

TEST(VirtualTraits, TheOrphanScanKeepsTheUsersFilesOfAnAdoptedRoot) {
    CVirtualWorld w(EXTERNAL_PROJECT_FOLDER);
    CSyncItemPtr pdf = w.AddFile("a.pdf", "123456");
    // Claims the PDF rendition only. That is why 3456.pdf survives the scan while 3456.jpg beside
    // it is removed.
    pdf->set_content_flags(CONTENT_FLAG_PDF);
    w.m_Tables.m_Items.Update(pdf.Get(), NO_SYNC_OPERATION);
    CSyncItemPtr local = w.Renumber(w.AddFile("b.txt", ""), 2048);
    // The adopted folder's own files, some in folders named like the content trees.
    for (const char* name : {"docs/s/keep.txt", "docs/s/0/12/3456", "docs/l/2/2048.pdf", "photos/IMG_001.jpg",
                             "2023/2048.jpg", "2023/IMG_002.jpg"})
        Put(w.Root(name), "user");
    // And files kept directly in the content trees, which the orphan scan once removed.
    for (const char* name : {"s/notes.txt", "l/photo.jpg", "s/0/12/report.docx", "l/0/notes", "l/17"})
        Put(w.Root(name), "user");
    // Content of ours, claimed and not.
    for (const char* name : {"s/0/12/3456", "s/0/12/3456.pdf", "s/0/12/3456.jpg", "s/0/99/9999", "l/2/2048",
                             "l/2/2048.pdf", "l/0/7"})
        Put(w.Root(name), "content");
    CRunLoop loop(&w.m_Host.m_Loop);
    w.m_Host.m_Scanner.SetSleepFactor(0);
    // The scanner needs its loop before OnNotifyEngineStarted queues the roots.
    w.m_Host.m_Scanner.Initialize(loop);

    w.m_Traits.OnNotifyEngineStarted();
    RunScans(w);

    for (const char* kept : {"docs/s/keep.txt", "docs/s/0/12/3456", "docs/l/2/2048.pdf", "photos/IMG_001.jpg",
                             "2023/2048.jpg", "2023/IMG_002.jpg", "s/0/12/3456", "s/0/12/3456.pdf", "l/2/2048",
                             "s/notes.txt", "l/photo.jpg", "s/0/12/report.docx", "l/0/notes", "l/17"})
        EXPECT_TRUE(Exists(w.Root(kept))) << kept;
    for (const char* removed : {"s/0/12/3456.jpg", "s/0/99/9999", "l/2/2048.pdf", "l/0/7"})
        EXPECT_FALSE(Exists(w.Root(removed))) << removed;
    EXPECT_EQ(ReadFile(w.m_Disk.Path() + "/outside/victim"), "precious");
    (void)local;
    // The user's folders are not walked; a result for one, however it came, removes nothing.
    for (const char* folder : {"docs/s", "docs/s/0/12", "docs/l/2"}) {
        // Builds by hand the result a scan of this folder would give. The names equal those of
        // real content, so only the folder's full path can tell that they are the user's.
        CDirectoryScannerResultPtr result(new CDirectoryScannerResult());
        result->m_Path = w.Root(folder);
        std::set<std::string> names;
        os::ListFolderEntries(names, result->m_Path, nullptr);
        for (const std::string& name : names) {
            auto* entry = new CDirectoryEntry();
            entry->Load(result->m_Path + "/" + name);
            entry->m_Name = name;
            result->m_Entries.PushBack(entry);
        }
        w.m_Traits.OnDirectoryScanCompleted(result);
    }
    // The results were only posted. Without this the checks below would pass before any of them
    // had been worked on.
    w.m_Host.Drain();
    for (const char* kept : {"docs/s/keep.txt", "docs/s/0/12/3456", "docs/l/2/2048.pdf"})
        EXPECT_TRUE(Exists(w.Root(kept))) << kept;
    // The scanner runs on the local loop, which is destroyed before the world, so it has to stop
    // first.
    w.m_Host.m_Scanner.Halt();
}

TEST(VirtualTraits, TheScanWalksOnlyTheContentTrees) {
    CVirtualWorld w(EXTERNAL_PROJECT_FOLDER);
    // A second virtual root inside the first one's folder.
    const std::string inner = w.Root("Work");
    CSyncRootPtr second(new CSyncRoot(FS_TYPE_VIRTUAL, EXTERNAL_PROJECT_FOLDER, inner, false));
    w.m_Tables.m_Projects.Create(second.Get());
    CRunLoop loop(&w.m_Host.m_Loop);
    w.m_Host.m_Scanner.SetSleepFactor(0);
    w.m_Host.m_Scanner.Initialize(loop);
    // Asking for a scan of the virtual roots is what makes them known to IsDirectoryScanExcluded,
    // which goes by the roots last asked for.
    w.m_Traits.NotifyFilterChanged();
    CDirectoryEntry folder, file;
    folder.m_Mode = S_IFDIR | 0755;
    file.m_Mode = S_IFREG | 0644;
    // Only a folder directly in a virtual root can be left out. "docs/s" is not excluded by
    // itself, but the walk never gets there because "docs" is. "Work" lies directly in R and would
    // be left out too, were it not a root itself. The paths need not exist, as the entry's mode
    // tells folder from file.
    struct SCase {
        std::string path;
        const CDirectoryEntry& entry;
        bool excluded;
    } cases[] = {
        {w.Root("docs"), folder, true},        {w.Root("s"), folder, false},
        {w.Root("l"), folder, false},          {w.Root("docs/s"), folder, false},
        {w.Root("a.txt"), file, false},        {inner, folder, false},
        {inner + "/photos", folder, true},     {inner + "/s", folder, false},
        {w.m_Disk.Path() + "/outside", folder, false},
    };
    for (const SCase& c : cases) EXPECT_EQ(w.m_Traits.IsDirectoryScanExcluded(c.path, c.entry), c.excluded) << c.path;
    w.m_Host.m_Scanner.Halt();
}

TEST(VirtualTraits, AScanResultFromTheScannerThreadIsWorkedOnTheEngineThread) {
    CVirtualWorld w;
    Put(w.Root("s/0/99/9999"), "orphan");
    CDirectoryScannerResultPtr result(new CDirectoryScannerResult());
    result->m_Path = w.Root("s/0/99");
    auto* entry = new CDirectoryEntry();
    entry->Load(w.Root("s/0/99/9999"));
    entry->m_Name = "9999";
    result->m_Entries.PushBack(entry);
    std::thread scanner([&] { w.m_Traits.OnDirectoryScanCompleted(result); });
    // Joined before the check, so the file is still there because the work was posted and not
    // because the thread had yet to run.
    scanner.join();
    // Nothing happens on the scanner's thread.
    EXPECT_TRUE(Exists(w.Root("s/0/99/9999")));
    w.m_Host.Drain();
    EXPECT_FALSE(Exists(w.Root("s/0/99/9999")));

    // A stopped engine leaves the results alone.
    Put(w.Root("s/0/99/9999"), "orphan");
    w.m_Host.m_Started = false;
    std::thread late([&] { w.m_Traits.OnDirectoryScanCompleted(result); });
    late.join();
    w.m_Host.Drain();
    EXPECT_TRUE(Exists(w.Root("s/0/99/9999")));
}

// The old folders are numbered by item id for both files: 7200 / 1024 is 7 and 9000 / 1024 is 8.
// The new place depends on the server id, so 7200 goes to the local tree with its PDF, while 9000
// is renamed after its server id 55555 to s/0/5/5555.
TEST(VirtualTraits, OldBucketFoldersMigrateAtEngineStart) {
    CVirtualWorld w;
    CSyncItemPtr item = w.Renumber(w.AddFile("a.txt", ""), 7200);
    CSyncItemPtr server = w.Renumber(w.AddFile("b.txt", "55555"), 9000);
    Put(w.Root("7/7200"), "main");
    Put(w.Root("7/7200.pdf"), "pdf");
    Put(w.Root("8/9000"), "srv");
    Put(w.Root("2023/IMG_001.jpg"), "photo");
    w.m_Traits.OnNotifyEngineStarted();
    EXPECT_EQ(ReadFile(w.Root("l/7/7200")), "main");
    EXPECT_EQ(ReadFile(w.Root("l/7/7200.pdf")), "pdf");
    EXPECT_EQ(ReadFile(w.Root("s/0/5/5555")), "srv");
    EXPECT_FALSE(Exists(w.Root("7")));
    EXPECT_FALSE(Exists(w.Root("8")));
    // The folder name is a number, but the file in it is not named by an id, so it stays.
    EXPECT_EQ(ReadFile(w.Root("2023/IMG_001.jpg")), "photo");
    (void)item;
    (void)server;
}

TEST(VirtualTraits, NamesLiveInTheDatabaseOnly) {
    CVirtualWorld w;
    CSyncItemPtr item = w.AddFile("a.txt", "123456");
    // Sets up a rename that came from the server: the new name waits in the server name column and
    // the flag asks for it to be applied. RenameItem makes it the local name and clears both.
    item->set_server_name("b.txt");
    item->set_status(ServerDirty);
    item->SetFlag(FLAG_REQ_RENAME);
    w.m_Tables.m_Items.Update(item.Get(), NO_SYNC_OPERATION);
    const std::string before = w.Tree();
    CCommandContext context(&w.m_Host, item->id());
    EXPECT_TRUE(w.m_Traits.ResolveLocalRenameConflict(context, false));
    EXPECT_TRUE(w.m_Traits.IsPathValid(context, true));
    EXPECT_EQ(w.m_Traits.RenameItem(context), os::kSuccess);
    CSyncItemPtr renamed = w.Reload(item);
    EXPECT_EQ(renamed->LocalName(), "b.txt");
    EXPECT_FALSE(renamed->has_server_name());
    EXPECT_EQ(renamed->status(), InSync);
    EXPECT_FALSE(renamed->HasFlag(FLAG_REQ_RENAME));
    // Starts with a marker so that it shows if CreateFolder writes to the path; a virtual folder
    // has none on disk.
    std::string path = "untouched";
    EXPECT_EQ(w.m_Traits.CreateFolder(context, path), os::kSuccess);
    EXPECT_EQ(path, "untouched");
    CDirectoryEntry entry;
    // Starts as true so that the false expected below must have been set by the call. Merging is
    // allowed here, yet a virtual project is reported as not merged.
    bool merged = true;
    EXPECT_EQ(w.m_Traits.CreateProjectFolder(w.m_Root.Get(), "New", "Ann", true, false, entry, merged), os::kSuccess);
    EXPECT_EQ(entry.m_Name, "New");
    EXPECT_FALSE(merged);
    EXPECT_EQ(w.Tree(), before);
}

}  // namespace
}  // namespace velko::sync
