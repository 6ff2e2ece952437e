// A list snapshot applied by an engine process that is killed (SIGKILL) half-way: the next start
// finds the old list or the new one whole, and a sound database.
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>

#include "Agent/sync/engine/UpdateEngine.h"
#include "Agent/sync/engine/testing/EngineTestSupport.h"

namespace velko::sync {
namespace {

using testing::CEngineFixture;
using testing::MakeConfig;
using testing::Report;

// The old ids run from 1 to 1000 and the new ones from 500 to 100499, so the row count and the
// lowest id each tell which list is stored.
constexpr int kOldEntries = 1000;
constexpr int kNewEntries = 100000;

// Favorites(2, 500, "new") yields fids 500 and 501 with sizes 0 and 7. The md5 goes in unescaped,
// so it must hold nothing that JSON would need escaped.
std::string Favorites(int count, int firstId, const char* md5) {
    std::string body = std::string(R"({"favorites":{"md5":")") + md5 + R"(","items":[)";
    for (int i = 0; i < count; ++i) {
        if (i) body += ",";
        body += R"({"fid":)" + std::to_string(firstId + i) + R"(,"fn":"file )" + std::to_string(i) +
                R"(.txt","sz":)" + std::to_string(i * 7) + "}";
    }
    return body + "]}}";
}

struct SProgress {
    int fd = -1;
    std::atomic<bool> armed{false};
    long calls = 0;
};

// Stops the engine thread for good in the middle of the snapshot's statements.
int StopHalfWay(void* context) {
    auto* progress = static_cast<SProgress*>(context);
    if (!progress->armed.load()) return 0;
    // SQLite calls the handler about every 100 virtual machine instructions, so the 2000th armed
    // call falls after roughly 200,000 of them.
    if (++progress->calls == 2000) {
        Report(progress->fd, "M");
        // pause() returns after a handled signal, hence the loop. SQLite does not get control
        // back, so its statement stays unfinished until the SIGKILL.
        for (;;) ::pause();
    }
    // A nonzero result would make SQLite interrupt the statement instead of going on.
    return 0;
}

// Runs in the forked child and leaves only through _exit, which skips the destructors and exit
// handlers inherited from the test process.
[[noreturn]] void SnapshotWriter(const std::string& folder, int report) {
    try {
        testing::CRecordingAgent agent;
        CTwoWaySyncCore core;
        core.Initialize(nullptr, &agent, &agent, MakeConfig(folder));
        while (core.Engine().Status() != CUpdateEngine::ENGINE_STARTED) {
            if (core.Engine().Status() == CUpdateEngine::ENGINE_RETRY_PENDING) ::_exit(4);
            ::usleep(1000);
        }
        static SProgress progress;
        progress.fd = report;
        const std::string old = Favorites(kOldEntries, 1, "old");
        const std::string fresh = Favorites(kNewEntries, 500, "new");
        const bool ran = core.Engine().CallQueue().CallWaitResponse([&] {
            core.Engine().ListsManager().ProcessListDataUpdate(old);
            // Tells the parent that the old list was applied before the handler was installed, so
            // a state to fall back on exists.
            Report(report, "C");
            ::sqlite3_progress_handler(core.Engine().SyncDb().db(), 100, &StopHalfWay, &progress);
            progress.armed = true;
            core.Engine().ListsManager().ProcessListDataUpdate(fresh);
            Report(report, "N");
        });
        ::_exit(ran ? 0 : 5);
    } catch (...) {
        ::_exit(2);
    }
}

class ListsProcessTest : public ::testing::Test, public CEngineFixture {};

TEST_F(ListsProcessTest, AProcessKilledWhileApplyingALargeSnapshotLeavesTheOldOrTheNewListWhole) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const std::string folder = m_Folder.Path();
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::close(fds[0]);
        // Does not return, so the child cannot run on into the parent's half of the test.
        SnapshotWriter(folder, fds[1]);
    }
    ::close(fds[1]);
    std::string seen;
    char buffer[256];
    // Markers may arrive split over several reads, so they are searched in the collected text.
    // With the parent's write end closed, a child that exits early shows up as end of file and
    // ends the loop.
    while (seen.find("M\n") == std::string::npos && seen.find("N\n") == std::string::npos) {
        const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        seen.append(buffer, size_t(n));
    }
    ::kill(pid, SIGKILL);
    // Waiting for the child makes sure its hold on the database files is gone before Start() opens
    // the same folder.
    int status = 0;
    ::waitpid(pid, &status, 0);
    ::close(fds[0]);
    ASSERT_NE(seen.find("C\n"), std::string::npos) << seen;
    // The stop comes long before the 100,000 rows are written.
    EXPECT_NE(seen.find("M\n"), std::string::npos) << seen;

    Start();
    ASSERT_EQ(Status(), CUpdateEngine::ENGINE_STARTED);
    EXPECT_EQ(Read<std::string>([this] { return Engine().SyncDb().executestring("pragma integrity_check"); }), "ok");
    const int rows = Read<int>([this] { return Engine().SyncDb().executeint("select count(*) from sync_list_favorites"); });
    const std::string md5 =
        Read<std::string>([this] { return Engine().SyncDb().executestring("select md5 from sync_lists where lid='favorites'"); });
    const int first = Read<int>([this] { return Engine().SyncDb().executeint("select min(fid) from sync_list_favorites"); });
    // The md5 and the rows live in different tables. A half-applied change, such as md5 "new"
    // beside 1000 rows, fails in one branch or the other.
    if (md5 == "old") {
        EXPECT_EQ(rows, kOldEntries);
        EXPECT_EQ(first, 1);
    } else {
        EXPECT_EQ(md5, "new");
        EXPECT_EQ(rows, kNewEntries);
        EXPECT_EQ(first, 500);
    }
}

}  // namespace
}  // namespace velko::sync
