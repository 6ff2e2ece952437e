/*
 * Runs the conflict resolver against a real temporary folder and SQLite item tables, with a fake
 * engine that records what the resolver asks of it. A world object sets up one local file in
 * conflict with a server item of the same name. A test then alters the rows, the folder or the
 * fake's settings, runs the resolver and compares the stored rows, the files, the commands and the
 * notices. The resolver's context is given an item id, so changes to an item are written to the
 * database first.
 */
#include "Agent/sync/files/ConflictResolver.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "Agent/sync/engine/SyncConfig.h"
#include "Agent/sync/files/NullFileSystemTraits.h"
#include "Agent/sync/store/NameBuilders.h"
#include "Agent/sync/store/PathCache.h"
#include "Agent/sync/store/testing/TablesTestSupport.h"
#include "common/base/Logger.h"
#include "tests/support/TempFolder.h"

namespace velko::sync {
namespace {

using velko::testing::CTempFolder;
using velko::testing::ReadFile;

using velko::testing::Exists;

// Storage that renames on disk without replacing anything, as the regular traits do; every
// other operation is the null traits'.
class CDiskTraits : public CNullFileSystemTraits {
public:
    explicit CDiskTraits(CPathCache& paths) : m_Paths(paths) {}

    bool IsPathValid(CCommandContext&, bool) override { return m_PathValid; }
    // Notes the name before anything can fail, so m_Tried lists refused names as well as the one
    // that worked. Both ends of the move come from the path cache and the item in the context, so
    // the file that moves is the one the resolver placed there. A name already on disk makes the
    // rename fail instead of replacing the file.
    os::EStatusCode ResolveConflictItem(CCommandContext& context, const std::string& newName) override {
        m_Tried.push_back(newName);
        if (m_Failure != os::kSuccess) return m_Failure;
        CSyncItem* item = context.Item();
        const std::string from = m_Paths.Path(item);
        const std::string folder = m_Paths.ParentPath(item);
        return os::RenameNoOverride(from, folder + "/" + newName);
    }

    bool m_PathValid = true;
    os::EStatusCode m_Failure = os::kSuccess;
    std::vector<std::string> m_Tried;

private:
    CPathCache& m_Paths;
};

class CFakeEngine : public IEngineServices {
public:
    // m_Disk keeps a reference to m_Paths, which is declared above it and thus built first. The
    // user name "U" is what appears in the parentheses of the expected names.
    explicit CFakeEngine(testing::CTablesFixture& tables) : m_Tables(tables), m_Disk(m_Paths) {
        m_Config.SetFullUsername("U");
        m_Paths.Initialize(tables.m_Items, tables.m_Projects, 50);
    }
    ~CFakeEngine() { m_Paths.Halt(); }

    CItemsDb& Items() override { return m_Tables.m_Items; }
    CPathCache& Paths() override { return m_Paths; }
    const CSyncConfig& Config() override { return m_Config; }
    CFileSystemTraits* ProjectFolderTraits(const CSyncItem&) override { return m_HasProjectFolder ? &m_Disk : nullptr; }
    CFileSystemTraits& NullTraits() override { return m_Null; }
    // Only records the request as kind and item id, for example "DownloadFile 12"; nothing is
    // downloaded, so a test sees the rows and files as the resolver left them.
    void CommitUpdateCommand(long long itemId, const std::string& kind) override {
        m_Commits.push_back(kind + " " + std::to_string(itemId));
    }
    void NotifyConflictResolved(const SConflictResolvedNotification& n) override {
        m_Notices.push_back(n.m_OriginalName + " -> " + n.m_NewName);
    }
    // The same number on each call makes numbered names predictable: the attempts from the 51st on
    // yield one and the same name, so a single item holding it blocks all fifty.
    long Random() override { return m_Random; }

    testing::CTablesFixture& m_Tables;
    CPathCache m_Paths;
    CSyncConfig m_Config;
    CDiskTraits m_Disk;
    CNullFileSystemTraits m_Null;
    bool m_HasProjectFolder = true;
    long m_Random = 4242;
    std::vector<std::string> m_Commits;
    std::vector<std::string> m_Notices;
};

// A project "P" in a master root on a real folder, with the local file Report.docx in conflict
// with the service's Report.docx. One per case: a fresh tree and database.
class CWorld {
public:
    // Both items carry the conflict and upload flags, so a test can tell that the resolver clears
    // them on both. The local file holds "mine" so that it can be traced by content after a
    // rename; the server item has a row but no file.
    CWorld() : m_Engine(m_Tables) {
        m_Root = m_Tables.AddRoot(m_Disk.Path());
        m_Folder = m_Tables.AddProject(*m_Root, "P");
        m_Disk.Write("P/Report.docx", "mine");
        m_Local = m_Tables.Add(m_Folder->id(), ITEM_TYPE_FILE, "Report.docx");
        m_Local->set_status(AgentDirty);
        m_Local->SetFlag(FLAG_CONFLICT | FLAG_UPLOAD);
        m_Tables.m_Items.Update(m_Local.Get(), NO_SYNC_OPERATION);
        m_Server = AddServerItem("Report.docx", "srv-7");
    }

    CSyncItemPtr AddServerItem(const std::string& name, const std::string& fileId, ESyncItemStatus status = ServerDirty) {
        CSyncItemPtr item(new CSyncItem(m_Folder->id(), ITEM_TYPE_FILE, status, name, fileId, "lut", PERM_UPDATE,
                                        FLAG_CONFLICT | FLAG_UPLOAD, 0));
        m_Tables.m_Items.Create(item.Get(), NO_SYNC_OPERATION);
        return item;
    }
    CSyncItemPtr AddLocalItem(const std::string& name, ESyncItemStatus status = InSync) {
        CSyncItemPtr item = m_Tables.Add(m_Folder->id(), ITEM_TYPE_FILE, name);
        item->set_status(status);
        m_Tables.m_Items.Update(item.Get(), NO_SYNC_OPERATION);
        return item;
    }
    long long ConflictRecords() {
        sqlite3x::sqlite3_command count(m_Tables.m_Db,
                                        "select count(*) from conflict_records where sync_item_id=? and file_id=?");
        count.bind(1, m_Local->id());
        count.bind(2, std::string("srv-7"));
        return count.executeint64();
    }
    std::string Path(const std::string& name) { return m_Disk.Path() + "/P/" + name; }
    CSyncItemPtr Reload(const CSyncItemPtr& item) { return m_Tables.m_Items.Load(item->id()); }
    // Makes a new context and resolver for each run, as a resolver keeps its competing item as
    // state. The result is true also when there was nothing to resolve, so a test has to check the
    // name too.
    bool Resolve() {
        CCommandContext context(&m_Engine, m_Local->id());
        CConflictResolver resolver(&context);
        return resolver.ProcessCreateConflict();
    }

    // Declaration order matters: the engine refers to the tables, so it is built after them and
    // halts its path cache before they are destroyed, and the temporary folder outlives both.
    CTempFolder m_Disk;
    testing::CTablesFixture m_Tables;
    CFakeEngine m_Engine;
    CSyncRootPtr m_Root;
    CSyncItemPtr m_Folder;
    CSyncItemPtr m_Local;
    CSyncItemPtr m_Server;
};

TEST(ConflictResolver, CreateConflictRenamesTheLocalCopyAndDownloadsTheCompetitor) {
    CMemoryLogger log(3);
    CWorld w;
    CCommandContext context(&w.m_Engine, w.m_Local->id());
    CConflictResolver resolver(&context);
    EXPECT_TRUE(resolver.NeedProcessing());
    ASSERT_TRUE(resolver.ProcessCreateConflict());

    EXPECT_EQ(ReadFile(w.Path("Report (U).docx")), "mine");
    EXPECT_FALSE(Exists(w.Path("Report.docx")));
    CSyncItemPtr local = w.Reload(w.m_Local);
    EXPECT_EQ(local->name(), "Report (U).docx");
    EXPECT_FALSE(local->HasFlag(FLAG_CONFLICT | FLAG_FORCE_CONFLICT | FLAG_UPLOAD));
    EXPECT_FALSE(w.Reload(w.m_Server)->HasFlag(FLAG_CONFLICT | FLAG_UPLOAD));
    EXPECT_EQ(w.ConflictRecords(), 1);
    EXPECT_EQ(w.m_Engine.m_Commits, (std::vector<std::string>{"DownloadFile " + std::to_string(w.m_Server->id())}));
    EXPECT_EQ(w.m_Engine.m_Notices, (std::vector<std::string>{w.Path("Report.docx") + " -> Report (U).docx"}));
    EXPECT_TRUE(log.Contains("Sync resolved conflict: " + w.Path("Report.docx") + " -> Report (U).docx"));
}

TEST(ConflictResolver, TakenNamesAreSkipped) {
    struct SCase {
        const char* name;
        std::function<void(CWorld&)> take;
        std::string expected;
    };
    const SCase cases[] = {
        {"free", [](CWorld&) {}, "Report (U).docx"},
        {"held by a live item", [](CWorld& w) { w.AddLocalItem("Report (U).docx"); }, "Report 1 (U).docx"},
        {"held on the service", [](CWorld& w) { w.AddServerItem("Report (U).docx", "srv-8", InSync); },
         "Report 1 (U).docx"},
        {"held by items being deleted",
         [](CWorld& w) {
             // Two statuses of items on their way out: neither keeps its name reserved, so
             // candidate 0 is taken although two rows still carry it.
             w.AddLocalItem("Report (U).docx", PendingDelete);
             w.AddLocalItem("Report (U).docx", AgentObsolete);
         },
         "Report (U).docx"},
        {"held on disk by a file nobody synced",
         [](CWorld& w) { w.m_Disk.Write("P/Report (U).docx", "theirs"); }, "Report 1 (U).docx"},
        {"names up to 49 taken: a random number from the 51st attempt",
         [](CWorld& w) {
             // Indices 0 to 49 give "Report (U).docx", "Report 1 (U).docx" and so on up to "Report
             // 49 (U).docx". The 51st attempt has index 50 and takes its number from Random(),
             // 4242.
             for (int i = 0; i < 50; ++i) w.AddLocalItem(FileName("Report.docx", 0, i, "U"));
         },
         "Report 4242 (U).docx"},
        {"a name with a slash is made valid", [](CWorld& w) { w.m_Engine.m_Config.SetFullUsername("A/B"); },
         "Report (A_B).docx"},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.name);
        CWorld w;
        c.take(w);
        ASSERT_TRUE(w.Resolve());
        EXPECT_EQ(w.Reload(w.m_Local)->name(), c.expected);
        EXPECT_EQ(ReadFile(w.Path(c.expected)), "mine");
        EXPECT_EQ(w.m_Engine.m_Notices, (std::vector<std::string>{w.Path("Report.docx") + " -> " + c.expected}));
        // Applies to the case with an unsynced file on disk: the storage refuses the first name,
        // the resolver goes on to number 1, and the other file's content must be intact. The
        // remaining cases put no file under that name unless it is the expected one.
        if (Exists(w.Path("Report (U).docx")) && c.expected != "Report (U).docx") {
            EXPECT_EQ(ReadFile(w.Path("Report (U).docx")), "theirs");  // never replaced
        }
    }
}

TEST(ConflictResolver, NothingChangesWhenNoNameCanBeTaken) {
    struct SCase {
        const char* name;
        std::function<void(CWorld&)> block;
    };
    const SCase cases[] = {
        {"the parent's path is not usable", [](CWorld& w) { w.m_Engine.m_Disk.m_PathValid = false; }},
        {"no project folder: the null traits", [](CWorld& w) { w.m_Engine.m_HasProjectFolder = false; }},
        {"the storage fails", [](CWorld& w) { w.m_Engine.m_Disk.m_Failure = os::kPermissionNotAllowed; }},
        {"every name taken",
         [](CWorld& w) {
             // Fifty names cover attempts 1 to 50; the other fifty all draw 4242, so one more item
             // exhausts the hundred.
             for (int i = 0; i < 50; ++i) w.AddLocalItem(FileName("Report.docx", 0, i, "U"));
             w.AddLocalItem(FileName("Report.docx", 0, 4242, "U"));
         }},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.name);
        CWorld w;
        c.block(w);
        // After a failed run the name, flags, file, records, commands and notices must be as
        // before, so that the caller can retry from the same state.
        EXPECT_FALSE(w.Resolve());
        CSyncItemPtr local = w.Reload(w.m_Local);
        EXPECT_EQ(local->name(), "Report.docx");
        EXPECT_TRUE(local->HasFlag(FLAG_CONFLICT));
        EXPECT_TRUE(w.Reload(w.m_Server)->HasFlag(FLAG_CONFLICT));
        EXPECT_EQ(ReadFile(w.Path("Report.docx")), "mine");
        EXPECT_EQ(w.ConflictRecords(), 0);
        EXPECT_TRUE(w.m_Engine.m_Commits.empty());
        EXPECT_TRUE(w.m_Engine.m_Notices.empty());
    }
    // Every name taken: exactly the hundred attempts, none of them on disk.
    CWorld w;
    for (int i = 0; i < 50; ++i) w.AddLocalItem(FileName("Report.docx", 0, i, "U"));
    w.AddLocalItem(FileName("Report.docx", 0, 4242, "U"));
    EXPECT_FALSE(w.Resolve());
    EXPECT_TRUE(w.m_Engine.m_Disk.m_Tried.empty());
}

TEST(ConflictResolver, ForceConflictTakesNoUserName) {
    CWorld w;
    w.m_Local->SetFlag(FLAG_FORCE_CONFLICT);
    w.m_Tables.m_Items.Update(w.m_Local.Get(), NO_SYNC_OPERATION);
    ASSERT_TRUE(w.Resolve());
    // The plain name is held by the competitor, so the first free one is numbered.
    EXPECT_EQ(w.Reload(w.m_Local)->name(), "Report 1.docx");
    EXPECT_FALSE(w.Reload(w.m_Local)->HasFlag(FLAG_FORCE_CONFLICT));

    // Forced without any competitor: still resolved; the plain name is its own, so taken on disk.
    CWorld alone;
    // With the competitor's row gone no other live item holds "Report.docx", so it passes the
    // database check and goes to the storage, where the item's own file occupies it; index 1
    // follows and succeeds.
    alone.m_Tables.m_Items.Delete(alone.m_Server.Get(), NO_SYNC_OPERATION);
    alone.m_Local->SetFlag(FLAG_FORCE_CONFLICT);
    alone.m_Tables.m_Items.Update(alone.m_Local.Get(), NO_SYNC_OPERATION);
    ASSERT_TRUE(alone.Resolve());
    EXPECT_EQ(alone.Reload(alone.m_Local)->name(), "Report 1.docx");
    EXPECT_EQ(alone.m_Engine.m_Disk.m_Tried, (std::vector<std::string>{"Report.docx", "Report 1.docx"}));
    EXPECT_TRUE(alone.m_Engine.m_Commits.empty());
    EXPECT_EQ(alone.ConflictRecords(), 0);
}

TEST(ConflictResolver, AConflictThatWentAwayOnlyClearsTheFlags) {
    CWorld w;
    w.m_Tables.m_Items.Delete(w.m_Server.Get(), NO_SYNC_OPERATION);
    CCommandContext context(&w.m_Engine, w.m_Local->id());
    CConflictResolver resolver(&context);
    EXPECT_FALSE(resolver.CheckCreateConflict());
    EXPECT_FALSE(w.Reload(w.m_Local)->HasFlag(FLAG_CONFLICT | FLAG_UPLOAD));

    // A second world is needed since the check above has already cleared the flags in the first.
    // Here the whole call runs and returns true without a rename, a try on disk or a notice.
    CWorld again;
    again.m_Tables.m_Items.Delete(again.m_Server.Get(), NO_SYNC_OPERATION);
    EXPECT_TRUE(again.Resolve());
    CSyncItemPtr local = again.Reload(again.m_Local);
    EXPECT_EQ(local->name(), "Report.docx");
    EXPECT_FALSE(local->HasFlag(FLAG_CONFLICT | FLAG_UPLOAD));
    EXPECT_EQ(ReadFile(again.Path("Report.docx")), "mine");
    EXPECT_TRUE(again.m_Engine.m_Disk.m_Tried.empty());
    EXPECT_TRUE(again.m_Engine.m_Notices.empty());
}

TEST(ConflictResolver, RenameCycleMovesTheHolderAside) {
    struct SCase {
        const char* name;
        bool reqRename;
        std::string localName;
        std::string serverName;
    };
    const SCase cases[] = {
        // A local rename waiting to be sent: the local name is what moves.
        {"local rename pending", true, "a (U).txt", "b.txt"},
        // A server rename waiting to be applied: the item keeps its local name until then.
        {"server rename pending", false, "a.txt", "a (U).txt"},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.name);
        CWorld w;
        w.m_Disk.Write("P/a.txt", "A");
        CSyncItemPtr a = w.AddLocalItem("a.txt");
        // That the local name a.txt and the server name b.txt differ does not tell which side was
        // renamed. FLAG_REQ_RENAME does, and the resolver puts the new name in the local or the
        // server column accordingly.
        a->set_server_name("b.txt");
        if (c.reqRename) a->SetFlag(FLAG_REQ_RENAME);
        w.m_Tables.m_Items.Update(a.Get(), NO_SYNC_OPERATION);
        CMemoryLogger log(3);
        // The context belongs to m_Local, while the item to move comes as an argument. The disk
        // traits rename context.Item(), so finding content "A" under the new name shows that the
        // storage was handed the moved item.
        CCommandContext context(&w.m_Engine, w.m_Local->id());
        CConflictResolver resolver(&context);
        ASSERT_TRUE(resolver.ProcessRenameConflict(a.Get()));
        CSyncItemPtr back = w.Reload(a);
        EXPECT_EQ(back->name(), c.localName);
        EXPECT_EQ(back->server_name(), c.serverName);
        EXPECT_EQ(ReadFile(w.Path("a (U).txt")), "A");
        EXPECT_TRUE(log.Contains("Sync resolved local conflict with "));
    }
}

}  // namespace
}  // namespace velko::sync
