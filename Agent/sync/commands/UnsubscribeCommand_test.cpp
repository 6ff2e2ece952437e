// Unsubscribing on a started engine over a real database file and real files, with the virtual
// clock; the test answers for the service. Projects of about a thousand files in thirty folders
// and of ten thousand in three hundred: one "cl_sync_delete_project", every row marked (unsent files keep notify-dirty), live
// locks released and expired ones left, the folder removed while the changed and the never-synced
// file wait in the freedesktop Trash with their ".trashinfo" and one notice; a second request does
// nothing; a project not on disk is reported at once; a folder of a project names the project.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>

#include "Agent/sync/commands/UnsubscribeCommand.h"
#include "Agent/sync/commands/testing/ItemCommandFixture.h"
#include "Agent/sync/engine/CommandFactory.h"
#include "Agent/sync/store/FileLock.h"
#include "Agent/sync/update/UnsubscribeFolderUpdater.h"
#include "tests/support/TempFolder.h"

namespace velko::sync {
namespace {

using testing::SItemRow;
using testing::SRequest;
using velko::testing::ReadFile;
using velko::testing::WriteFile;

constexpr uint16_t kUnsubscribe = 165;
// A project's shape: its files (one of them never synced) spread over its folders.
struct SProjectSize {
    int folders;
    int files;
};

void PrintTo(const SProjectSize& size, std::ostream* os) { *os << size.files << " files in " << size.folders << " folders"; }

void Report(int fd, const std::string& line) {
    const std::string text = line + "\n";
    ssize_t n;
    do {
        n = ::write(fd, text.data(), text.size());
    } while (n < 0 && errno == EINTR);
}

using velko::testing::Exists;

class UnsubscribeCommandTest : public ::testing::Test, public testing::CItemCommandFixture {
protected:
    void SetUp() override { SetUpEngine(); }
    void TearDown() override { m_Core->Halt(); }

    std::string ProjectPath() const { return m_RootPath + "/Proj"; }
    std::string TrashFiles() const { return m_Home.Path() + "/Trash/files/"; }
    std::string TrashInfo() const { return m_Home.Path() + "/Trash/info/"; }

    // Folders "F<n>" with files "f<m>.txt", synced: on disk and in rows with server ids; files
    // are spread evenly, the first folders taking one more. Returns the folder ids.
    std::vector<long long> BuildProject(int folderCount, int fileCount) {
        std::vector<long long> folders;
        OnEngine([&] {
            sqlite3x::sqlite3_transaction transaction(Engine().SyncDb());
            for (int f = 0; f < folderCount; ++f) {
                const std::string name = "F" + std::to_string(f);
                ::mkdir((ProjectPath() + "/" + name).c_str(), 0700);
                CSyncItemPtr folder = testing::NewItem(m_Project, ITEM_TYPE_FOLDER, name, PERM_OWNER);
                folder->set_srv_file_id("d" + std::to_string(f));
                Engine().ItemsDb().Create(folder.Get(), NO_SYNC_OPERATION);
                folders.push_back(folder->id());
                const int files = fileCount / folderCount + (f < fileCount % folderCount ? 1 : 0);
                for (int i = 0; i < files; ++i) AddSyncedFile(folder->id(), "f" + std::to_string(i) + ".txt");
            }
            transaction.commit();
        });
        return folders;
    }
    // Engine thread: a synced file, its row matching the disk.
    CSyncItemPtr AddSyncedFile(long long parentId, const std::string& name) {
        CSyncItemPtr item = testing::NewItem(parentId, ITEM_TYPE_FILE, name, PERM_OWNER);
        const std::string path = Engine().PathCache().ParentPath(item.Get()) + "/" + name;
        WriteFile(path, "content of " + name);
        struct stat st {};
        ::lstat(path.c_str(), &st);
        item->set_mtime(st.st_mtime);
        item->set_size(st.st_size);
        item->set_srv_file_id("s" + std::to_string(++m_NextFileId));
        Engine().ItemsDb().Create(item.Get(), NO_SYNC_OPERATION);
        return item;
    }
    // A change not sent yet (F3/f1.txt, "changed here") and a file the service never had
    // (F7/draft.txt). Returns their ids.
    std::pair<long long, long long> AddUnsentFiles(const std::vector<long long>& folders) {
        const long long changed = FileId(folders[3], "f1.txt");
        Change(changed, [](CSyncItem& i) {
            i.set_status(AgentDirty);
            i.set_flags(FLAG_NOTIFY_DIRTY);
        });
        WriteFile(ProjectPath() + "/F3/f1.txt", "changed here");
        const long long fresh = Read<long long>([&] {
            CSyncItemPtr item = AddSyncedFile(folders[7], "draft.txt");
            item->set_srv_file_id_null();
            item->set_status(AgentDirty);
            item->set_flags(FLAG_NOTIFY_DIRTY);
            Engine().ItemsDb().Update(item.Get(), NO_SYNC_OPERATION);
            return item->id();
        });
        return {changed, fresh};
    }
    // The two unsent files wait in the user's trash with their ".trashinfo", nothing else there.
    void ExpectUnsentFilesInTheTrash() {
        EXPECT_EQ(ReadFile(TrashFiles() + "f1.txt"), "changed here");
        EXPECT_EQ(ReadFile(TrashFiles() + "draft.txt"), "content of draft.txt");
        EXPECT_NE(ReadFile(TrashInfo() + "f1.txt.trashinfo").find("Path=" + ProjectPath() + "/F3/f1.txt"),
                  std::string::npos);
        EXPECT_NE(ReadFile(TrashInfo() + "draft.txt.trashinfo").find("Path=" + ProjectPath() + "/F7/draft.txt"),
                  std::string::npos);
        std::set<std::string> trashed;
        os::ListFolderEntries(trashed, TrashFiles(), nullptr);
        EXPECT_EQ(trashed, (std::set<std::string>{"draft.txt", "f1.txt"}));
    }
    // The walk and the removal of ten thousand files take a while under the sanitizers and a
    // loaded machine: a bound that only catches a walk that never ends.
    static bool WaitLong(const std::function<bool()>& pred) { return velko::testing::WaitUntil(pred, 180.0); }
    long long FileId(long long folder, const std::string& name) {
        return Read<long long>([&] { return Engine().ItemsDb().FindLocalItem(folder, name)->id(); });
    }
    void Lock(long long itemId, long expires) {
        OnEngine([&] {
            CFileLock lock(itemId, 500 + itemId, 7, "someone", expires, 1, "edit", "", FILE_LOCK_LOCKED);
            lock.Create(Engine().ItemsDb().Connection());
            CSyncItemPtr item = Engine().ItemsDb().Load(itemId);
            item->set_lock_id(500 + itemId);
            Engine().ItemsDb().Update(item.Get(), NO_SYNC_OPERATION);
        });
    }
    size_t CallCount(const std::string& prefix) {
        size_t n = 0;
        for (const std::string& call : m_Agent.Calls()) n += call.rfind(prefix, 0) == 0;
        return n;
    }
    // Rows of the project's subtree that are not marked as expected; visited counts the rows.
    std::vector<std::string> Unmarked(const std::set<long long>& unsent, size_t* visited) {
        return Read<std::vector<std::string>>([&] {
            std::vector<std::string> out;
            std::vector<long long> pending{m_Project};
            while (!pending.empty()) {
                const long long folder = pending.back();
                pending.pop_back();
                Engine().ItemsDb().TraverseFolder(folder, [&](CSyncItem* item) {
                    ++*visited;
                    uint32_t expected = FLAG_UNSUBSCRIBE;
                    if (unsent.count(item->id())) expected |= FLAG_NOTIFY_DIRTY;
                    if (item->status() != PendingDelete || item->flags() != expected) out.push_back(item->Dump());
                    if (item->IsFolder()) pending.push_back(item->id());
                });
            }
            return out;
        });
    }

    velko::testing::CTempFolder m_Home;
    velko::testing::CEnvGuard m_XdgData{"XDG_DATA_HOME", m_Home.Path()};
    int m_NextFileId = 0;
};

class UnsubscribeProjectSizeTest : public UnsubscribeCommandTest, public ::testing::WithParamInterface<SProjectSize> {};

TEST_P(UnsubscribeProjectSizeTest, AProjectIsReportedOnceMarkedReleasedAndRemovedKeepingUnsentFilesInTheTrash) {
    // The never-synced draft is the last of the project's files.
    const std::vector<long long> folders = BuildProject(GetParam().folders, GetParam().files - 1);
    const auto [changed, fresh] = AddUnsentFiles(folders);
    const long long live = FileId(folders[1], "f2.txt");
    const long long expired = FileId(folders[2], "f2.txt");
    Lock(live, 0);
    Lock(expired, 1);
    // The lock command releases the expired lock on its own; the unsubscription adds the live one.
    Advance(1);
    ASSERT_TRUE(WaitFor([&] { return CallCount("RequestLockFile(") == 1; }));
    const size_t unlocksBefore = CallCount("RequestLockFile(");

    m_Core->UnsubscribeProject(ProjectPath());
    Settle();
    // The walk of ten thousand rows holds the engine loop in one call: the step's fence waits
    // as long as the walk may take.
    Advance(1, 1.0, 180);
    ASSERT_TRUE(WaitLong([&] { return Requests({kUnsubscribe}).size() == 1; })) << m_Log.All();
    const SRequest request = Requests({kUnsubscribe})[0];
    EXPECT_EQ(request.params, (StringMap{{"projectid", "p1"}, {"project", "Proj"}}));
    size_t rows = 0;
    EXPECT_EQ(Unmarked({changed, fresh}, &rows), std::vector<std::string>{});
    EXPECT_EQ(rows, size_t(GetParam().folders + GetParam().files));
    const SItemRow root = Row(m_Project);
    EXPECT_EQ(root.status, PendingDelete);
    EXPECT_EQ(root.flags, uint32_t(FLAG_UNSUBSCRIBE | FLAG_SEND_UNSUBSCRIBE));
    EXPECT_EQ(m_Agent.CountCalls("RequestLockFile(LOCK_REQ_UNLOCK_FILE," + ProjectPath() + "/F1/f2.txt)"), 1u);
    EXPECT_EQ(CallCount("RequestLockFile("), unlocksBefore + 1) << ::testing::PrintToString(m_Agent.Calls());

    // The local copy goes; only what the service does not hold waits in the user's trash.
    ASSERT_TRUE(WaitLong([&] { return !Exists(ProjectPath()); })) << m_Log.All();
    ExpectUnsentFilesInTheTrash();
    EXPECT_EQ(m_Log.Count("2 unsent entries of " + ProjectPath() + " moved to the user's trash"), 1u);

    Commit(request.msgId);
    EXPECT_EQ(Row(m_Project).srvFileId, "-");

    // Asked again: the project is already being unsubscribed.
    m_Core->UnsubscribeProject(ProjectPath());
    m_Core->UnsubscribeProjectId("p1", "");
    Settle();
    Advance(30, 10);
    EXPECT_EQ(Requests({kUnsubscribe}).size(), 1u);
    EXPECT_EQ(CallCount("RequestLockFile("), unlocksBefore + 1);
}

INSTANTIATE_TEST_SUITE_P(Sizes, UnsubscribeProjectSizeTest,
                         ::testing::Values(SProjectSize{30, 991}, SProjectSize{300, 10000}),
                         [](const ::testing::TestParamInfo<SProjectSize>& info) {
                             return std::to_string(info.param.files) + "FilesIn" + std::to_string(info.param.folders) +
                                    "Folders";
                         });

TEST_F(UnsubscribeCommandTest, AProjectNotOnDiskIsReportedAtOnceAndItsPlaceholderGoesWithTheAnswer) {
    OnEngine([&] { testing::AddProjectInfoRow(Engine(), testing::MakeProject("p9", "Away", true)); });
    m_Core->UnsubscribeProjectId("p9", "");
    Settle();
    ASSERT_TRUE(WaitRequests(1, {kUnsubscribe})) << m_Log.All();
    const SRequest request = Requests({kUnsubscribe})[0];
    EXPECT_EQ(request.params, (StringMap{{"projectid", "p9"}, {"project", "Away"}}));
    const long long placeholder = Read<long long>([&] { return Engine().ItemsDb().FindItemWithFileId("p9", "")->id(); });
    EXPECT_EQ(Row(placeholder).permissions, int(PERM_RESTRICTED_LIST));
    Commit(request.msgId);
    EXPECT_FALSE(Row(placeholder).exists);

    // Neither listed nor on disk: nothing to do.
    m_Core->UnsubscribeProjectId("p10", "");
    Settle();
    Advance(5);
    EXPECT_EQ(Requests({kUnsubscribe}).size(), 1u);
}

TEST_F(UnsubscribeCommandTest, AFolderOfAProjectIsReportedWithTheProjectsIdAndName) {
    const long long folder = Add(m_Project, ITEM_TYPE_FOLDER, "Sub", "d1", InSync, 0);
    ::mkdir((ProjectPath() + "/Sub").c_str(), 0700);
    const long long file = Read<long long>([&] { return AddSyncedFile(folder, "a.txt")->id(); });
    m_Core->UnsubscribeProjectId("", "d1");
    Settle();
    Advance(1);
    ASSERT_TRUE(WaitRequests(1, {kUnsubscribe})) << m_Log.All();
    EXPECT_EQ(Requests({kUnsubscribe})[0].params,
              (StringMap{{"projectid", "p1"}, {"project", "Proj"}, {"folderid", "d1"}}));
    EXPECT_EQ(Row(file).flags, uint32_t(FLAG_UNSUBSCRIBE));
    EXPECT_EQ(Row(folder).flags, uint32_t(FLAG_UNSUBSCRIBE | FLAG_SEND_UNSUBSCRIBE));
    EXPECT_EQ(Row(m_Project).status, InSync);
}

// A file whose lock id has no file_locks row (an old upgrade left such rows) stopped the walk at
// its folder: no request went out and the rest of the project stayed unmarked, for good.
TEST_F(UnsubscribeCommandTest, ADanglingLockIdReadsAsNoLockAndTheUnsubscriptionCompletes) {
    const std::vector<long long> folders = BuildProject(3, 9);
    const long long dangling = FileId(folders[0], "f0.txt");
    const long long live = FileId(folders[2], "f1.txt");
    Lock(live, 0);
    OnEngine([&] {
        SqliteExecute(Engine().SyncDb(), "update sync_items set lock_id=77 where id=?", dangling);
    });
    m_Core->UnsubscribeProject(ProjectPath());
    Settle();
    Advance(1);
    ASSERT_TRUE(WaitRequests(1, {kUnsubscribe})) << m_Log.All();
    size_t rows = 0;
    EXPECT_EQ(Unmarked({}, &rows), std::vector<std::string>{});
    EXPECT_EQ(rows, size_t(3 + 9));
    EXPECT_EQ(Row(m_Project).flags, uint32_t(FLAG_UNSUBSCRIBE | FLAG_SEND_UNSUBSCRIBE));
    // Only the file under a real lock is released.
    EXPECT_EQ(m_Agent.CountCalls("RequestLockFile(LOCK_REQ_UNLOCK_FILE," + ProjectPath() + "/F2/f1.txt)"), 1u);
    EXPECT_EQ(CallCount("RequestLockFile("), 1u) << ::testing::PrintToString(m_Agent.Calls());
}

// An agent killed while it marks a project for its unsubscription: the child process holds the
// engine, and stops for good inside a folder's transaction once kStopAfterMarks rows are marked;
// the parent kills it with SIGKILL and starts an engine of its own on the same files.
constexpr int kStopAfterMarks = 500;
constexpr char kStopped[] = "stopped";

struct SMarkStop {
    int report;
    int marks;
};

void StopAfterMarks(void* arg, int op, const char*, const char* table, sqlite3_int64) {
    auto* stop = static_cast<SMarkStop*>(arg);
    if (op != SQLITE_UPDATE || std::string(table) != "sync_items" || ++stop->marks != kStopAfterMarks) return;
    Report(stop->report, kStopped);
    for (;;) ::pause();
}

class UnsubscribeCrashTest : public UnsubscribeCommandTest {
protected:
    // The child starts the first engine: nothing runs in this process before the fork.
    void SetUp() override {}
    void TearDown() override {
        if (m_Started) m_Core->Halt();
    }

    // The child: sets the project up, reports "<root id> <project id> <changed id> <draft id>",
    // unsubscribes.
    [[noreturn]] void MarkUntilStopped(int report) {
        try {
            SetUpEngine();
            if (HasFatalFailure()) ::_exit(3);
            const std::vector<long long> folders = BuildProject(30, 990);
            const auto [changed, fresh] = AddUnsentFiles(folders);
            Settle();
            Report(report, std::to_string(m_RootId) + " " + std::to_string(m_Project) + " " + std::to_string(changed) +
                               " " + std::to_string(fresh));
            SMarkStop stop{report, 0};
            OnEngine([&] { ::sqlite3_update_hook(Engine().SyncDb().db(), &StopAfterMarks, &stop); });
            m_Core->UnsubscribeProject(ProjectPath());
            for (;;) ::pause();
        } catch (...) {
            ::_exit(2);
        }
    }
    // Reads the child's lines until one equals last; false on end of file or after 120 s.
    static bool ReadUntil(int fd, const std::string& last, std::vector<std::string>& lines) {
        std::string pending;
        for (;;) {
            pollfd p{fd, POLLIN, 0};
            const int ready = ::poll(&p, 1, 120000);
            if (ready < 0 && errno == EINTR) continue;
            if (ready <= 0) return false;
            char buffer[256];
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            pending.append(buffer, size_t(n));
            for (size_t end; (end = pending.find('\n')) != std::string::npos; pending.erase(0, end + 1)) {
                lines.push_back(pending.substr(0, end));
                if (lines.back() == last) return true;
            }
        }
    }

    bool m_Started = false;
};

TEST_F(UnsubscribeCrashTest, AnUnsubscriptionKilledWhileMarkingCompletesAfterTheRestartLosingNoUnsentFile) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::close(fds[0]);
        // Never outlives a test process that dies first.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent) ::_exit(6);
        MarkUntilStopped(fds[1]);
    }
    ::close(fds[1]);
    std::vector<std::string> lines;
    const bool stopped = ReadUntil(fds[0], kStopped, lines);
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ::close(fds[0]);
    ASSERT_TRUE(stopped) << ::testing::PrintToString(lines) << " child status " << status;
    ASSERT_TRUE(WIFSIGNALED(status));
    ASSERT_EQ(lines.size(), 2u);
    long long changed = 0, fresh = 0;
    ASSERT_EQ(std::sscanf(lines[0].c_str(), "%" SCNd64 " %lld %lld %lld", &m_RootId, &m_Project, &changed, &fresh), 4)
        << lines[0];

    // The kill fell inside the marking: some rows marked, the project's folder not yet.
    const std::string marked = "select count(*) from sync_items where status=" + std::to_string(int(PendingDelete)) +
                               " and flags&" + std::to_string(FLAG_UNSUBSCRIBE);
    {
        sqlite3x::sqlite3_connection db;
        db.open(DbPath());
        const int rows = db.executeint(marked);
        EXPECT_GT(rows, 0);
        EXPECT_LT(rows, kStopAfterMarks);
        EXPECT_EQ(db.executeint(marked + " and parent_id=0"), 0);
    }

    // The agent starts again, as it would after the crash, on the child's root.
    m_RootPath = m_Folder.Path() + "/mpf";
    ASSERT_TRUE(Exists(ProjectPath() + "/F3/f1.txt"));
    OfferCommandKinds();
    Start();
    m_Started = true;
    ASSERT_EQ(Status(), CUpdateEngine::ENGINE_STARTED);
    EXPECT_EQ(Read<std::string>([this] { return Engine().SyncDb().executestring("pragma integrity_check"); }), "ok");
    m_Core->SetConnected(true);
    Settle();
    ASSERT_NO_FATAL_FAILURE(AnswerProjectListRequest());
    ASSERT_TRUE(WaitFor([&] { return HasProjectFolder(m_RootId); })) << m_Log.All();
    ASSERT_TRUE(Row(m_Project).exists);
    Settle();
    Advance(1);
    ASSERT_TRUE(WaitRequests(1, {kUnsubscribe})) << m_Log.All();
    EXPECT_EQ(Requests({kUnsubscribe})[0].params, (StringMap{{"projectid", "p1"}, {"project", "Proj"}}));
    size_t rows = 0;
    EXPECT_EQ(Unmarked({changed, fresh}, &rows), std::vector<std::string>{});
    EXPECT_EQ(rows, size_t(30 + 991));
    EXPECT_EQ(Row(m_Project).flags, uint32_t(FLAG_UNSUBSCRIBE | FLAG_SEND_UNSUBSCRIBE));
    ASSERT_TRUE(WaitFor([&] { return !Exists(ProjectPath()); })) << m_Log.All();
    ExpectUnsentFilesInTheTrash();
    Commit(Requests({kUnsubscribe})[0].msgId);
    EXPECT_EQ(Read<std::string>([this] { return Engine().SyncDb().executestring("pragma integrity_check"); }), "ok");
}

TEST(UnsubscribeLocks, LiveOwnAndUnlockedRowsAreReleasedExpiredLocksOfOthersLeft) {
    struct SCase {
        const char* what;
        int32_t status;
        long expires;
        bool released;
    };
    const long now = 1000;
    const SCase cases[] = {
        {"locked, no expiry", FILE_LOCK_LOCKED, 0, true},
        {"locked, expires later", FILE_LOCK_LOCKED, now + 1, true},
        {"locked with an unlock pending, live", FILE_LOCK_LOCKED | kPendingUnlockCommand, now + 1, true},
        {"locked, expired", FILE_LOCK_LOCKED, now, false},
        {"locked with an unlock pending, expired", FILE_LOCK_LOCKED | kPendingUnlockCommand, 1, false},
        {"unlocked", FILE_LOCK_UNLOCKED, 1, true},
        {"the user's own, expired", FILE_LOCK_UNLOCK_OWN_CL, 1, true},
        {"to apply from the service", FILE_LOCK_LOCK_SRV, 0, false},
        {"to remove", FILE_LOCK_UNLOCK_CL, 0, false},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.what);
        CFileLock lock(1, 2, 3, "someone", c.expires, 1, "edit", "", c.status);
        EXPECT_EQ(UnsubscribeFolderOp::IsLockToRelease(lock, now), c.released);
    }
}

}  // namespace
}  // namespace velko::sync
