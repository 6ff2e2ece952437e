#include "Agent/sync/files/TrashFolder.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <thread>

#include "Agent/sync/files/testing/LocalOpsTestSupport.h"
#include "Agent/sync/store/FileLock.h"
#include "common/base/Logger.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/TempFolder.h"

namespace velko::sync {
namespace {

using testing::CLocalWorld;
using velko::testing::ReadFile;
using velko::testing::ThreadsNamed;
using velko::testing::WaitUntil;
using velko::testing::WriteFile;
using Strings = std::vector<std::string>;

using velko::testing::Exists;

long long g_FreeSpace = 0;
os::EStatusCode StubbedFreeSpace(const std::string&, long long& bytes) {
    bytes = g_FreeSpace;
    return os::kSuccess;
}

// Stubs the free space for one test.
class CFreeSpace {
public:
    explicit CFreeSpace(long long bytes) {
        g_FreeSpace = bytes;
        CTrashFolder::SetDiskSpaceFunctionForTests(&StubbedFreeSpace);
    }
    ~CFreeSpace() { CTrashFolder::SetDiskSpaceFunctionForTests(nullptr); }
};

// A file moved into the trash: its row's name.
std::string Trashed(CLocalWorld& w, const std::string& name, const std::string& content) {
    CSyncItemPtr item = w.AddFile(name, content);
    EXPECT_EQ(w.Trash().MoveToTrash(*item), os::kSuccess);
    CDeletedFilePtr row = CDeletedFile::FindByPath(w.m_Tables.m_Db, w.m_Root->id(), w.Path(name));
    EXPECT_TRUE(row);
    return row ? row->name() : std::string();
}

// Runs the engine loop until the worker's answer to the pending open-files check was processed.
bool WaitForCheck(CLocalWorld& w, int checks) {
    return WaitUntil([&] {
        w.m_Host.Drain();
        return w.Trash().OpenFilesChecks() >= checks;
    });
}


bool WorkerThreads(int expected) {
    return WaitUntil([&] { return ThreadsNamed("zmr-trash") == expected; });
}

TEST(TrashFolder, MoveToTrashRecordsTheFileUnderAPlaceholderName) {
    CLocalWorld w;
    CSyncItemPtr item = w.AddFile("Report.docx", "content");
    item->set_md5("abc");
    ASSERT_EQ(w.Trash().MoveToTrash(*item), os::kSuccess);
    CDeletedFilePtr row = CDeletedFile::FindByPath(w.m_Tables.m_Db, w.m_Root->id(), w.Path("Report.docx"));
    ASSERT_TRUE(row);
    EXPECT_EQ(row->name().size(), 21u);
    EXPECT_EQ(row->name().substr(16), ".docx");
    EXPECT_EQ(row->root_id(), w.m_Root->id());
    EXPECT_EQ(row->size(), 7);
    EXPECT_EQ(row->md5(), "abc");
    EXPECT_FALSE(row->has_signature());
    EXPECT_EQ(ReadFile(w.TrashPath() + "/" + row->name()), "content");
    EXPECT_FALSE(Exists(w.Path("Report.docx")));
    EXPECT_TRUE(CDeletedFile::FindByName(w.m_Tables.m_Db, row->name()));
    EXPECT_TRUE(CDeletedFile::FindByMd5(w.m_Tables.m_Db, w.m_Root->id(), "abc", 7, 0));

    struct SCase {
        const char* what;
        std::function<CSyncItemPtr()> make;
        os::EStatusCode status;
    };
    const SCase refused[] = {
        {"missing file", [&] { return w.m_Tables.Add(w.m_Project->id(), ITEM_TYPE_FILE, "none.txt"); },
         os::kFileNotFound},
        {"a folder", [&] { return w.AddFolder("Dir"); }, os::kInvalidPath},
    };
    for (const SCase& c : refused) {
        SCOPED_TRACE(c.what);
        CSyncItemPtr other = c.make();
        EXPECT_EQ(w.Trash().MoveToTrash(*other), c.status);
    }
    EXPECT_EQ(w.Rows(), 1);
    std::set<std::string> names;
    os::ListFolderEntries(names, w.TrashPath(), nullptr);
    EXPECT_EQ(names.size(), 1u);  // no placeholder left behind
}

TEST(TrashFolder, AFileHeldOpenOutlivesTheDelayAndGoesAtTheFirstCheckAfterItIsClosed) {
    CFreeSpace plenty(CTrashFolder::kLowDiskSpace);
    CLocalWorld w;
    w.m_Host.m_Config.SetTrashcanCleanupDelay(10);
    w.Trash().Initialize();
    const std::string open = Trashed(w, "open.txt", "held");
    const std::string closed = Trashed(w, "closed.txt", "free");
    velko::testing::CChildProcess holder;
    velko::testing::CChildProcess::SOptions options;
    options.in.path = w.TrashPath() + "/" + open;
    ASSERT_TRUE(holder.Start({"sleep", "600"}, options));
    ASSERT_TRUE(WaitUntil([&] {
        std::set<std::string> names;
        os::ListOpenFiles(w.TrashPath(), names);
        return names.count(open) != 0;
    }));

    // The first check comes 120 s after start, well past the 10 s delay.
    w.m_Host.Advance(119);
    EXPECT_EQ(w.Trash().OpenFilesChecks(), 0);
    w.m_Host.Advance(1);
    ASSERT_TRUE(WaitForCheck(w, 1));
    EXPECT_TRUE(Exists(w.TrashPath() + "/" + open));
    EXPECT_FALSE(Exists(w.TrashPath() + "/" + closed));
    EXPECT_EQ(w.Rows(), 1);
    EXPECT_TRUE(w.Trash().OpenFilesTimerArmed());

    holder.Stop();
    w.m_Host.Advance(300);
    ASSERT_TRUE(WaitForCheck(w, 2));
    EXPECT_FALSE(Exists(w.TrashPath() + "/" + open));
    EXPECT_EQ(w.Rows(), 0);
    EXPECT_FALSE(w.Trash().OpenFilesTimerArmed());  // nothing left to watch
}

TEST(TrashFolder, LowDiskChecksAfterOneSecondAndRemovesEveryClosedFile) {
    struct SCase {
        long long free;
        bool low;
    };
    const SCase cases[] = {{1048575999LL, true}, {1048576000LL, false}};
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.free);
        CFreeSpace space(c.free);
        CLocalWorld w;
        EXPECT_EQ(w.Trash().DiskSpaceIsLow(), c.low);
        w.Trash().Initialize();
        const std::string young = Trashed(w, "young.txt", "y");
        w.m_Host.Advance(1);
        if (c.low) {
            ASSERT_TRUE(WaitForCheck(w, 1));
            EXPECT_FALSE(Exists(w.TrashPath() + "/" + young));
            EXPECT_EQ(w.Rows(), 0);
        } else {
            w.m_Host.Drain();
            EXPECT_EQ(w.Trash().OpenFilesChecks(), 0);
            EXPECT_EQ(w.Rows(), 1);
        }
    }
}

TEST(TrashFolder, ACheckReachesNoHaltedFolder) {
    CLocalWorld w;
    w.Trash().Initialize();
    Trashed(w, "a.txt", "a");
    EXPECT_TRUE(CTrashFolder::IsRegistered(w.TrashPath()));
    w.Trash().OnCheckOpenFilesTimer(nullptr);
    w.Trash().Halt();
    EXPECT_FALSE(CTrashFolder::IsRegistered(w.TrashPath()));
    // Whatever the worker answers is dropped.
    for (int i = 0; i < 50; ++i) {
        w.m_Host.Drain();
        usleep(1000);
    }
    EXPECT_EQ(w.Trash().OpenFilesChecks(), 0);
    EXPECT_EQ(w.Rows(), 1);
}

// The worker thread runs while some folder is initialised, for all of them, and ends with the
// last one's Halt; a later folder starts it again.
TEST(TrashFolder, TheWorkerThreadEndsWithTheLastFolderThatUsesIt) {
    CFreeSpace plenty(CTrashFolder::kLowDiskSpace);
    ASSERT_TRUE(WorkerThreads(0));
    {
        CLocalWorld first;
        CLocalWorld second;  // its clock is the process's from here on
        first.Trash().Initialize();
        second.Trash().Initialize();
        second.Trash().Initialize();  // a second start takes no second share
        ASSERT_TRUE(WorkerThreads(1));
        first.Trash().Halt();
        EXPECT_TRUE(WorkerThreads(1));
        Trashed(second, "a.txt", "a");
        second.m_Host.Advance(CTrashFolder::kFirstOpenFilesCheck);
        ASSERT_TRUE(WaitForCheck(second, 1));  // still served
        second.Trash().Halt();
        EXPECT_TRUE(WorkerThreads(0));
    }
    CLocalWorld third;
    third.Trash().Initialize();
    EXPECT_TRUE(WorkerThreads(1));
    Trashed(third, "b.txt", "b");
    third.m_Host.Advance(CTrashFolder::kFirstOpenFilesCheck);
    ASSERT_TRUE(WaitForCheck(third, 1));
    third.Trash().Halt();
    EXPECT_TRUE(WorkerThreads(0));
}

// A process forked after its trash folders halted has no thread of theirs to inherit: the child
// may start threads of its own (ThreadSanitizer kills a child that starts one after a fork of a
// threaded process), as the engine's crash tests do.
TEST(TrashFolder, AChildForkedAfterTheFoldersHaltedMayStartThreads) {
    {
        CLocalWorld w;
        w.Trash().Initialize();
        Trashed(w, "a.txt", "a");
        w.m_Host.Advance(CTrashFolder::kFirstOpenFilesCheck);
        ASSERT_TRUE(WaitForCheck(w, 1));
    }
    ASSERT_TRUE(WorkerThreads(0));
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        std::thread([] {}).join();
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST(TrashFolder, AChangedTrashedFileComesBack) {
    struct SCase {
        const char* what;
        std::function<void(CLocalWorld&)> before;  // after the move
        bool md5;
        std::string restored;  // file name in P, empty when it stays
        Strings notices;
        size_t undeletes;
    };
    const SCase cases[] = {
        {"to its free path", nullptr, false, "r.txt", {}, 0},
        {"beside an item that lives there now",
         [](CLocalWorld& w) { w.AddFile("r.txt", "new one"); }, false, "r (U).txt", {"r.txt -> r (U).txt"}, 0},
        {"a name the filter does not store stays", [](CLocalWorld& w) { w.m_Host.m_Filtered = {"r.txt"}; }, false,
         "", {}, 0},
        {"content known by md5: an undelete command", nullptr, true, "", {}, 1},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.what);
        CLocalWorld w;
        CSyncItemPtr item = w.AddFile("r.txt", "synced");
        if (c.md5) item->set_md5("m5");
        ASSERT_EQ(w.Trash().MoveToTrash(*item), os::kSuccess);
        w.m_Tables.m_Items.Delete(item.Get(), NO_SYNC_OPERATION);
        if (c.before) c.before(w);
        CDeletedFilePtr row = CDeletedFile::FindByPath(w.m_Tables.m_Db, w.m_Root->id(), w.Path("r.txt"));
        ASSERT_TRUE(row);
        const std::string trashed = w.TrashPath() + "/" + row->name();
        WriteFile(trashed, "changed by the user");
        CDirectoryEntry entry;
        entry.Load(trashed);
        entry.m_Name = row->name();
        w.Trash().NotifyItemChanged(entry);
        Strings notices;
        for (const std::string& n : w.m_Host.m_Notices) notices.push_back(n.substr(w.Path("").size()));
        EXPECT_EQ(notices, c.notices);
        EXPECT_EQ(w.m_Host.m_Undeletes.size(), c.undeletes);
        if (c.undeletes) {
            EXPECT_EQ(w.m_Host.m_Undeletes[0]->Path(), trashed);
            EXPECT_EQ(w.m_Host.m_Undeletes[0]->m_ContentKey, "m5");
            w.Trash().NotifyItemChanged(entry);  // the queued command is reused
            EXPECT_EQ(w.m_Host.m_Undeletes.size(), 1u);
        }
        if (c.restored.empty()) {
            EXPECT_EQ(ReadFile(trashed), "changed by the user");
            EXPECT_EQ(w.Rows(), 1);
        } else {
            EXPECT_EQ(ReadFile(w.Path(c.restored)), "changed by the user");
            EXPECT_EQ(w.Rows(), 0);
        }
    }
}

TEST(TrashFolder, AScanRemovesUnknownFilesAndLostRowsButNoFolders) {
    CLocalWorld w;
    const std::string kept = Trashed(w, "kept.txt", "k");
    const std::string lost = Trashed(w, "lost.txt", "l");
    unlink((w.TrashPath() + "/" + lost).c_str());
    WriteFile(w.TrashPath() + "/stray", "unknown");
    mkdir((w.TrashPath() + "/1000").c_str(), 0700);  // the desktop's own trash of a user
    WriteFile(w.TrashPath() + "/1000/files.txt", "theirs");

    CDirectoryScannerResultPtr result(new CDirectoryScannerResult());
    result->m_Path = w.TrashPath();
    for (const std::string& name : {kept, std::string("stray"), std::string("1000")}) {
        auto* entry = new CDirectoryEntry();
        entry->Load(w.TrashPath() + "/" + name);
        entry->m_Name = name;
        result->m_Entries.PushBack(entry);
    }
    w.Trash().Initialize();
    w.Trash().OnDirectoryScanCompleted(result);
    w.m_Host.Drain();
    EXPECT_TRUE(Exists(w.TrashPath() + "/" + kept));
    EXPECT_FALSE(Exists(w.TrashPath() + "/stray"));
    EXPECT_EQ(ReadFile(w.TrashPath() + "/1000/files.txt"), "theirs");
    EXPECT_EQ(w.Rows(), 1);
    EXPECT_TRUE(CDeletedFile::FindByName(w.m_Tables.m_Db, kept));
}

TEST(TrashFolder, AListingTakenBeforeAFileWasTrashedLeavesTheFileAndItsRow) {
    // A placed download moves the local file it replaces here, and that file may hold a change
    // the engine has not seen yet: a listing taken just before must not count it as lost.
    CLocalWorld w;
    CDirectoryScannerResultPtr listing(new CDirectoryScannerResult());
    listing->m_Path = w.TrashPath();
    const std::string name = Trashed(w, "mine.txt", "my unsent change");
    w.Trash().Initialize();
    w.Trash().OnDirectoryScanCompleted(listing);
    w.m_Host.Drain();
    EXPECT_EQ(ReadFile(w.TrashPath() + "/" + name), "my unsent change");
    EXPECT_TRUE(CDeletedFile::FindByName(w.m_Tables.m_Db, name));
    EXPECT_EQ(w.Rows(), 1);
}

std::string g_Intruder;
void CreateIntruder(const std::string& path) { WriteFile(path, g_Intruder); }

TEST(TrashFolder, PlacingNeverReplacesAFileCreatedMeanwhile) {
    struct SCase {
        const char* what;
        bool original;
        bool intruder;
        os::EStatusCode status;
        long long rows;
        bool trashBlocked = false;  // a file holds the trash folder's name
    };
    const SCase cases[] = {
        {"original moved away, path free", true, false, os::kSuccess, 1},
        {"no original: nothing to the trash", false, false, os::kSuccess, 0},
        {"a user's file appears after the original went", true, true, os::kFileExistsError, 1},
        {"a user's file appears where none was", false, true, os::kFileExistsError, 0},
        {"no original needs no trash folder", false, false, os::kSuccess, 0, true},
        {"an original cannot go to a trash that is no folder", true, false, os::kFailure, 0, true},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.what);
        CLocalWorld w;
        CSyncItemPtr item = c.original ? w.AddFile("a.txt", "old")
                                       : w.m_Tables.Add(w.m_Project->id(), ITEM_TYPE_FILE, "a.txt");
        if (c.trashBlocked) WriteFile(w.TrashPath(), "not a folder");
        const std::string cached = w.m_Host.m_CacheFolder + "/c";
        WriteFile(cached, "downloaded");
        g_Intruder = "user's";
        if (c.intruder) CTrashFolder::SetBeforePlaceHookForTests(&CreateIntruder);
        EXPECT_EQ(w.Trash().PlaceNewContent(*item, cached), c.status);
        CTrashFolder::SetBeforePlaceHookForTests(nullptr);
        const bool placed = c.status == os::kSuccess;
        EXPECT_EQ(ReadFile(w.Path("a.txt")), c.intruder ? "user's" : placed || !c.original ? "downloaded" : "old");
        EXPECT_EQ(Exists(cached), !placed);
        EXPECT_EQ(w.Rows(), c.rows);
        // The trash holds the moved original and nothing else: no name is taken there for a
        // file that had none to move.
        std::set<std::string> names;
        if (!c.trashBlocked) os::ListFolderEntries(names, w.TrashPath(), nullptr);
        EXPECT_EQ(static_cast<long long>(names.size()), c.rows);
    }
}

TEST(TrashFolder, PlacingOverAFileLockedByAnotherUserLocksItAgain) {
    CLocalWorld w;
    CSyncItemPtr item = w.AddFile("a.txt", "old");
    CFileLock lock(item->id(), 4, 2, "Bob", 0, 0, "", "", FILE_LOCK_LOCKED);
    lock.Create(w.m_Tables.m_Db);
    item->set_lock_id(4);
    w.m_Tables.m_Items.Update(item.Get(), NO_SYNC_OPERATION);
    const std::string cached = w.m_Host.m_CacheFolder + "/c";
    WriteFile(cached, "new");
    EXPECT_EQ(w.Trash().PlaceNewContent(*item, cached), os::kSuccess);
    EXPECT_EQ(w.m_Host.m_Calls, Strings{"Lock LOCK_REQ_LOCK_AFTER_UPDATE a.txt"});
}

TEST(TrashFolder, TimersFollowTheirSchedule) {
    CFreeSpace plenty(CTrashFolder::kLowDiskSpace * 4);
    CLocalWorld w;
    mkdir(w.TrashPath().c_str(), 0755);
    w.Trash().Initialize();
    EXPECT_TRUE(w.Trash().RescanTimerArmed());
    EXPECT_TRUE(w.Trash().OpenFilesTimerArmed());
    // The first rescan 5 s after start.
    w.m_Host.Advance(5);
    bool queued = false;
    for (const auto& r : w.m_Host.m_Scanner.QueuedRequests()) queued = queued || r.path == w.TrashPath();
    EXPECT_TRUE(queued);
    // An empty trash stops checking after the first check; the next move re-arms it for the
    // time still due.
    w.m_Host.Advance(115);
    ASSERT_TRUE(WaitForCheck(w, 1));
    EXPECT_FALSE(w.Trash().OpenFilesTimerArmed());
    w.m_Host.Advance(100);
    Trashed(w, "a.txt", "a");
    EXPECT_TRUE(w.Trash().OpenFilesTimerArmed());
    w.m_Host.Advance(199);
    EXPECT_EQ(w.Trash().OpenFilesChecks(), 1);
    w.m_Host.Advance(1);
    ASSERT_TRUE(WaitForCheck(w, 2));
    w.m_Host.m_Scanner.CancelClient(&w.Trash());
}

}  // namespace
}  // namespace velko::sync
