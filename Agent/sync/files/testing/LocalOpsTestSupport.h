/*
 * Builds the world that tests of local file operations run in: real files on a temporary disk,
 * rows in a test database, and a host that answers in the engine's place. CLocalWorld owns all the
 * parts and hands the host raw pointers to the traits and the project folder, so their lifetimes
 * are tied to the world's. Code under test calls the host, which mostly writes a line of text into
 * m_Calls for the test to compare, or returns a value the test has set beforehand. Posted calls
 * wait in a queue until the test runs the loop with Drain or Advance.
 */
#pragma once
// A regular sync root on a real temporary folder for the tests of the local file operations: a
// sync database with a root and the project "P", a host over them with the engine's loop on the
// virtual clock, the regular traits and the root's project folder with its trash. The user's
// freedesktop trash is a temporary folder too (XDG_DATA_HOME).
#include <sys/stat.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "Agent/fsbase/DirectoryScanner.h"
#include "Agent/sync/changes/ChangesHost.h"
#include "Agent/sync/changes/UpdatedItems.h"
#include "Agent/sync/engine/SyncConfig.h"
#include "Agent/sync/engine/TwoWaySyncCoreClient.h"
#include "Agent/sync/files/CommandContext.h"
#include "Agent/sync/files/ConflictResolver.h"
#include "Agent/sync/files/LocalOpsHost.h"
#include "Agent/sync/files/NullFileSystemTraits.h"
#include "Agent/sync/files/RegularFileSystemTraits.h"
#include "Agent/sync/commands/UndeleteCommand.h"
#include "Agent/sync/roots/MpfUtil.h"
#include "Agent/sync/roots/ProjectFolder.h"
#include "Agent/sync/store/PathCache.h"
#include "Agent/sync/store/testing/TablesTestSupport.h"
#include "common/os/Paths.h"
#include "platform/runloop/EventLoop.h"
#include "tests/support/TempFolder.h"
#include "tests/support/Waits.h"

namespace velko::sync::testing {

// Plays all three host interfaces in one object, so Services() can return the host itself. Its
// public fields are the test's controls and records: set the result fields before the operation,
// read m_Calls and m_Notices after it.
class CTestHost : public ILocalOpsHost, public IEngineServices, public IChangesHost {
public:
    // The loop takes the fixture's clock, so timers follow the test's virtual time. The fixture is
    // kept by reference and must outlive the host.
    explicit CTestHost(CTablesFixture& tables) : m_Tables(tables), m_Loop(&tables.m_Clock.Clock()) {
        m_Paths.Initialize(tables.m_Items, tables.m_Projects, 50);
        CRunLoop loop(&m_Loop);
        m_Queue.Initialize(loop);
        m_Config.SetUsername("user");
        m_Config.SetFullUsername("U");
        m_Config.SetTrashcanCleanupDelay(3600);
    }
    // Stops the queue before the path cache, since queued calls can reach the cache through
    // Paths().
    ~CTestHost() {
        m_Queue.Halt();
        m_Paths.Halt();
    }

    // --- both interfaces ---
    CItemsDb& Items() override { return m_Tables.m_Items; }
    CPathCache& Paths() override { return m_Paths; }
    const CSyncConfig& Config() override { return m_Config; }
    void NotifyConflictResolved(const SConflictResolvedNotification& n) override {
        m_Notices.push_back(n.m_OriginalName + " -> " + n.m_NewName);
    }
    // The reason is logged as its enum number, so reordering EDropModificationReason changes the
    // text that tests compare.
    void NotifyDroppedChange(EDropModificationReason reason, const std::string& path) override {
        m_Calls.push_back("Dropped " + std::to_string(int(reason)) + " " + path);
    }
    // Counts up instead of drawing: the first call gives 7000, the next 7001, which lets a test
    // predict names built from it.
    long Random() override { return m_Random++; }

    // --- command contexts ---
    CFileSystemTraits* ProjectFolderTraits(const CSyncItem&) override { return m_Folder ? m_Traits : nullptr; }
    CFileSystemTraits& NullTraits() override { return m_Null; }
    void CommitUpdateCommand(long long itemId, const std::string& kind) override {
        m_Calls.push_back("Commit " + kind + " " + std::to_string(itemId));
    }

    // --- the change processing's memories ---
    std::vector<std::string> PushDelayExtensions() override { return m_Config.PushDelayExtensions(); }
    bool DeleteDeferralsDisabled() override { return m_Config.DisableDeleteDeferrals(); }

    // --- local operations ---
    CUpdatedItems& UpdatedItems() override { return m_UpdatedItems; }
    CDirectoryScanner* Scanner() override { return &m_Scanner; }
    CRunLoop Loop() override { return CRunLoop(&m_Loop); }
    void Post(std::function<void()> call) override { m_Queue.Call(std::move(call)); }
    bool IsStarted() override { return m_Started; }
    void HandleException(const char* operation, std::exception_ptr) override {
        m_Calls.push_back(std::string("Exception ") + operation);
    }
    IEngineServices& Services() override { return *this; }
    CProjectFolder* ProjectFolderForItem(CSyncItem&) override { return m_Folder; }
    // Judges by the last component alone: "/r/x.tmp/a.txt" counts as stored because only "a.txt"
    // is looked at, while "/r/x/a.tmp" does not.
    bool IsPathStored(const std::string& path) override { return IsFileNameStored(GetLastPathComponent(path)); }
    bool IsPathSubtreeStored(const std::string&) override { return true; }
    // A name is refused when the test has put exactly that name into m_Filtered, or when its
    // extension is ".tmp".
    bool IsFileNameStored(const std::string& name) override {
        return m_Filtered.count(name) == 0 && GetFilenameExtension(name) != ".tmp";
    }
    void RequestReconcile(long long id) override { m_Calls.push_back("Reconcile " + std::to_string(id)); }
    // The name is the item's id, so item 12 gets "<cache folder>/12" whatever the content type
    // asked for. m_CacheFolder has to be set first; CLocalWorld does that.
    std::string CachePath(CSyncItem& item, const SContentReqType*) override {
        return m_CacheFolder + "/" + std::to_string(item.id());
    }
    bool DetachProject(CSyncItem& item) override {
        m_Calls.push_back("DetachProject " + std::to_string(item.id()));
        return m_DetachResult;
    }
    void ProcessScanResult(const CDirectoryScannerResultPtr& result) override {
        m_Calls.push_back(std::string("Scan ") + result->m_Path + (result->m_Recursive ? " recursive" : ""));
    }
    void PostponeProject(CSyncItem& item) override { m_Calls.push_back("PostponeProject " + std::to_string(item.id())); }
    void PostponeRoot(CSyncRoot& root) override { m_Calls.push_back("PostponeRoot " + std::to_string(root.id())); }
    bool ResolveLocalCopy(CSyncItem&) override { return false; }
    // The returned pointer still belongs to m_Undeletes. With two commands for one path the one
    // scheduled first is found, and nullptr means that none waits for the path.
    CUndeleteCommand* FindUndeleteCommand(const std::string& path) override {
        for (auto& command : m_Undeletes) {
            if (command->Path() == path) return command.get();
        }
        return nullptr;
    }
    // Takes ownership and keeps the command in order of scheduling, without looking for an earlier
    // one with the same path.
    void ScheduleUndelete(std::unique_ptr<CUndeleteCommand> command) override {
        m_Undeletes.push_back(std::move(command));
    }
    // Logs just the last components, so the text does not depend on the temporary folder's name.
    // Nothing is renamed here; the answer is whatever the test put in m_RenameLockedResult, false
    // by default.
    bool RequestRenameLockedFile(const std::string& from, const std::string& to) override {
        m_Calls.push_back("RenameLocked " + GetLastPathComponent(from) + " -> " + GetLastPathComponent(to));
        return m_RenameLockedResult;
    }
    bool RequestLockFile(const SLockRequest& request) override {
        m_Calls.push_back(std::string("Lock ") + EnumString(request.m_RequestType) + " " +
                          GetLastPathComponent(request.m_Path));
        return true;
    }
    void RequestCacheFile(const SCacheRequest& request) override {
        m_Calls.push_back("Cache " + std::to_string(request.m_RequestId) + " " + request.m_Path);
    }

    // Runs the queued calls (the engine thread's work) until none is left.
    void Drain() {
        // A call may post further calls, hence the repeated passes. The limit of 20 ends the loop
        // even if calls keep posting new ones.
        for (int i = 0; i < 20 && m_Queue.Pending() > 0; ++i) m_Loop.RunInMode(0, false);
    }
    void Advance(double seconds) { velko::testing::AdvanceLoop(m_Tables.m_Clock.Clock(), m_Loop, seconds); }

    CTablesFixture& m_Tables;
    platform::CEventLoop m_Loop;
    CCallQueueForLoop m_Queue;
    CPathCache m_Paths;
    CSyncConfig m_Config;
    CUpdatedItems m_UpdatedItems{*this};
    CDirectoryScanner m_Scanner;
    CNullFileSystemTraits m_Null;
    // Neither this pointer nor m_Folder is owned. While m_Folder is null, ProjectFolderTraits
    // answers null even if the traits are set.
    CFileSystemTraits* m_Traits = nullptr;
    CProjectFolder* m_Folder = nullptr;
    std::string m_CacheFolder;
    std::set<std::string> m_Filtered;
    bool m_Started = true;
    bool m_DetachResult = true;
    bool m_RenameLockedResult = false;
    long m_Random = 7000;
    std::vector<std::string> m_Calls;
    std::vector<std::string> m_Notices;
    std::vector<std::unique_ptr<CUndeleteCommand>> m_Undeletes;
};

// Every entry below a folder with its type and content (files) or link target, one per line.
inline std::string WalkTree(const std::string& root) {
    std::string out;
    // The set sorts the names, so the text does not depend on the order in which the disk lists
    // them and can be compared as a whole.
    std::set<std::string> names;
    os::ListFolderEntries(names, root, nullptr);
    for (const std::string& name : names) {
        const std::string path = root + "/" + name;
        struct stat st {};
        // lstat looks at the link and not at its target, so a link to a folder is not walked into
        // and a cycle of links cannot recurse for ever. An entry that cannot be examined is left
        // out.
        if (lstat(path.c_str(), &st) != 0) continue;
        if (S_ISLNK(st.st_mode)) {
            out += "L " + path + "\n";
        } else if (S_ISDIR(st.st_mode)) {
            // The folder's own line comes before its contents. A folder P holding a.txt with the
            // text "x" gives "D <root>/P" and then "F <root>/P/a.txt x".
            out += "D " + path + "\n" + WalkTree(path);
        } else {
            out += "F " + path + " " + velko::testing::ReadFile(path) + "\n";
        }
    }
    return out;
}

// A root's project folder without an engine: its trash works through the test host. Starting and
// halting it start and halt the trash; detaching is only recorded (the real one rewrites the
// root's list file through the engine).
class CHostProjectFolder : public CProjectFolder {
public:
    // The engine argument is null, so only base class paths that do without an engine may be used.
    // The cache and trash folders are placed directly below the root path.
    CHostProjectFolder(ILocalOpsHost* host, long long rootId, const std::string& rootPath, ESyncRootType rootType,
                       CFileSystemTraits& traits)
        : CProjectFolder(nullptr, rootId, rootPath, rootPath + "/" + FILE_CACHE_FOLDER_NAME,
                         rootPath + "/" + TRASH_FOLDER_NAME, rootType, traits, host) {}
    bool Initialize() override {
        m_Trash.Initialize();
        return true;
    }
    void Halt() override { m_Trash.Halt(); }
    bool Detach() override {
        m_Detached = true;
        return true;
    }
    bool Detached() const { return m_Detached; }

private:
    bool m_Detached = false;
};

// The root (a real temporary folder), the project "P" and its items, the host, the traits and
// the root's project folder with its trash. The user's trash lives in m_Home.
class CLocalWorld {
public:
    // The initializers rely on the order in which the members are declared: both temporary folders
    // first, then the environment guard that needs m_Home, then the tables, the host over them and
    // the traits over the host.
    CLocalWorld()
        : m_XdgData("XDG_DATA_HOME", m_Home.Path()), m_Host(m_Tables), m_Traits(&m_Host) {
        m_Root = m_Tables.AddRoot(m_Disk.Path());
        // The project is added to the root's row, so the root has to exist first. The folder "P"
        // is then made on disk to match.
        m_Project = m_Tables.AddProject(*m_Root, "P");
        m_Disk.MakeFolder("P");
        m_Host.m_CacheFolder = m_Disk.MakeFolder(".FileCache");
        m_Folder = new CHostProjectFolder(&m_Host, m_Root->id(), m_Disk.Path(), MASTER_PROJECT_FOLDER, m_Traits);
        // From here on the host can answer ProjectFolderTraits and ProjectFolderForItem; both
        // pointers refer to members of this world.
        m_Host.m_Traits = &m_Traits;
        m_Host.m_Folder = m_Folder.Get();
    }
    // Halts the trash while the host, its loop and the database still exist. Members are destroyed
    // in reverse order, so the folder goes before the host, and the host's pointer is cleared to
    // keep it from reaching a destroyed folder.
    ~CLocalWorld() {
        m_Folder->Trash().Halt();
        m_Host.m_Folder = nullptr;
    }

    // A synced file of the project, on disk and in the database.
    CSyncItemPtr AddFile(const std::string& name, const std::string& content, long long parentId = 0) {
        // A parentId of 0 stands for the project itself, so AddFile("a.txt", "x") lands in P.
        const long long parent = parentId ? parentId : m_Project->id();
        CSyncItemPtr item = m_Tables.Add(parent, ITEM_TYPE_FILE, name);
        // The row has to come first because the path is worked out from the item and its parents.
        const std::string path = m_Host.m_Paths.Path(item.Get());
        velko::testing::WriteFile(path, content);
        struct stat st {};
        lstat(path.c_str(), &st);
        // The time and size are read back from the written file, so row and disk agree and the
        // file looks unchanged to a later comparison.
        item->set_mtime(st.st_mtime);
        item->set_size(st.st_size);
        item->set_srv_file_id("srv-" + std::to_string(item->id()));
        m_Tables.m_Items.Update(item.Get(), NO_SYNC_OPERATION);
        return item;
    }
    CSyncItemPtr AddFolder(const std::string& name, long long parentId = 0) {
        const long long parent = parentId ? parentId : m_Project->id();
        CSyncItemPtr item = m_Tables.Add(parent, ITEM_TYPE_FOLDER, name);
        item->set_srv_file_id("srv-" + std::to_string(item->id()));
        m_Tables.m_Items.Update(item.Get(), NO_SYNC_OPERATION);
        // The parent must already be on disk, because mkdir creates one level only.
        mkdir(m_Host.m_Paths.Path(item.Get()).c_str(), 0755);
        return item;
    }
    // Reads the row afresh by id, to see what the code under test stored and not the values in the
    // test's own copy.
    CSyncItemPtr Reload(const CSyncItemPtr& item) { return m_Tables.m_Items.Load(item->id()); }
    std::string Path(const std::string& relative) const { return m_Disk.Path() + "/P/" + relative; }
    // Spells the folder name out, so it has to stay equal to TRASH_FOLDER_NAME, which the project
    // folder uses.
    std::string TrashPath() const { return m_Disk.Path() + "/.Trash"; }
    CTrashFolder& Trash() { return m_Folder->Trash(); }
    long long Rows() { return m_Tables.m_Db.executeint64("select count(*) from deleted_files"); }

    velko::testing::CTempFolder m_Disk;
    velko::testing::CTempFolder m_Home;
    velko::testing::CEnvGuard m_XdgData;
    CTablesFixture m_Tables;
    CTestHost m_Host;
    CRegularFileSystemTraits m_Traits;
    CSmartPtr<CHostProjectFolder*> m_Folder;
    CSyncRootPtr m_Root;
    CSyncItemPtr m_Project;
};

}  // namespace velko::sync::testing
