// The engine's database against others: a writer process killed with SIGKILL in the middle of a
// transaction, and a database another connection holds (busy).
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>

#include "Agent/sync/engine/UpdateEngine.h"
#include "Agent/sync/engine/testing/EngineTestSupport.h"

namespace velko::sync {
namespace {

using testing::CEngineFixture;
using testing::MakeConfig;
using testing::Report;

constexpr int kItemsPerTransaction = 10000;
constexpr int kTransactions = 10;
constexpr int kKilledTransaction = 6;

// The child: 100,000 items in transactions of 10,000 on the engine thread of its own core.
// Reports "C<t>" after each commit and "M<t>" half-way through each transaction, and stops for
// good half-way through kKilledTransaction.
[[noreturn]] void CrashWriter(const std::string& folder, int report) {
    try {
        testing::CRecordingAgent agent;
        CTwoWaySyncCore core;
        core.Initialize(nullptr, &agent, &agent, MakeConfig(folder));
        while (core.Engine().Status() != CUpdateEngine::ENGINE_STARTED) {
            if (core.Engine().Status() == CUpdateEngine::ENGINE_RETRY_PENDING) ::_exit(4);
            ::usleep(1000);
        }
        CSyncItem::log_creates = false;
        // One top folder per transaction (ids 1 to kTransactions) holds that transaction's files:
        // a file's parent_id tells which transaction wrote it, and the tree stays a tree (a file
        // that is its own parent is a damaged table, which the status side answers with a rebuild).
        const bool folders = core.Engine().CallQueue().CallWaitResponse([&core] {
            CSyncDb& db = core.Engine().SyncDb();
            sqlite3x::sqlite3_transaction transaction(db);
            for (int t = 1; t <= kTransactions; ++t) {
                CSyncItem folder(ITEM_TYPE_FOLDER, "t" + std::to_string(t));
                folder.set_parent_id(0);
                folder.set_mtime(4102444800L);
                folder.set_size(0);
                folder.set_status(InSync);
                folder.set_flags(0);
                folder.set_permissions(PERM_UPDATE);
                folder.Create(db);
            }
            transaction.commit();
        });
        if (!folders) ::_exit(6);
        for (int t = 1; t <= kTransactions; ++t) {
            const bool ran = core.Engine().CallQueue().CallWaitResponse([&core, t, report] {
                CSyncDb& db = core.Engine().SyncDb();
                sqlite3x::sqlite3_transaction transaction(db);
                for (int i = 0; i < kItemsPerTransaction; ++i) {
                    CSyncItem item(ITEM_TYPE_FILE, "t" + std::to_string(t) + "-" + std::to_string(i) + ".txt");
                    item.set_parent_id(t);
                    item.set_mtime(4102444800L);
                    item.set_size(i);
                    item.set_status(AgentDirty);
                    item.set_flags(0);
                    item.set_permissions(PERM_UPDATE);
                    item.Create(db);
                    if (i == kItemsPerTransaction / 2) {
                        Report(report, "M" + std::to_string(t));
                        if (t == kKilledTransaction) {
                            for (;;) ::pause();
                        }
                    }
                }
                transaction.commit();
                Report(report, "C" + std::to_string(t));
            });
            if (!ran) ::_exit(5);
        }
        ::_exit(0);
    } catch (...) {
        ::_exit(2);
    }
}

class EngineProcessTest : public ::testing::Test, public CEngineFixture {};

TEST_F(EngineProcessTest, AWriterKilledMidTransactionLeavesEveryCommittedItemAndNoRebuild) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const std::string folder = m_Folder.Path();
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::close(fds[0]);
        CrashWriter(folder, fds[1]);
    }
    ::close(fds[1]);
    std::string seen;
    const std::string mark = "M" + std::to_string(kKilledTransaction) + "\n";
    char buffer[256];
    while (seen.find(mark) == std::string::npos) {
        const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        seen.append(buffer, size_t(n));
    }
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ::close(fds[0]);
    ASSERT_NE(seen.find(mark), std::string::npos) << seen << "writer status " << status;
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_NE(seen.find("C" + std::to_string(kKilledTransaction - 1) + "\n"), std::string::npos);

    Start();
    EXPECT_EQ(Status(), CUpdateEngine::ENGINE_STARTED);
    EXPECT_EQ(::access((DbPath() + ".core").c_str(), F_OK), -1);
    EXPECT_EQ(m_Log.Count("Delete sync db"), 0u);
    EXPECT_EQ(Read<std::string>([this] { return Engine().SyncDb().executestring("pragma integrity_check"); }), "ok");
    EXPECT_EQ(Read<int>([this] { return Engine().SyncDb().executeint("select count(*) from sync_items"); }),
              kTransactions + (kKilledTransaction - 1) * kItemsPerTransaction);
    EXPECT_EQ(Read<int>([this] { return Engine().SyncDb().executeint("select max(parent_id) from sync_items"); }),
              kKilledTransaction - 1);
}

// Every attempt on a busy file waits out SQLite's busy timeout in real time: shortened here, so
// the nine attempts take a second rather than most of a minute.
TEST_F(EngineProcessTest, ABusyDatabaseAsksTheAgentFromTheSixthAttemptAndReopensABoundedNumberOfTimes) {
    struct SShortBusyTimeout {
        SShortBusyTimeout() { CSyncDb::SetBusyTimeoutForTests(100); }
        ~SShortBusyTimeout() { CSyncDb::SetBusyTimeoutForTests(CSyncDb::kDefaultBusyTimeoutMs); }
    } shortBusyTimeout;
    {
        CSyncDb db;
        db.Open(DbPath());
    }
    // Another connection holds the file for good. SQLite keeps the locks of one process's
    // connections apart as it does those of separate processes; an interpreter started to hold
    // it instead took longer than any bound to start on a loaded machine.
    sqlite3x::sqlite3_connection holder;
    holder.open(DbPath());
    holder.executenonquery("pragma locking_mode=EXCLUSIVE");
    holder.executenonquery("begin exclusive");

    // The retry timer fires on the engine loop after the calls that wake it: each attempt is
    // waited for by its log line.
    auto attempts = [this](int n) {
        return m_Log.Count("CUpdateEngine::OpenDb failed database is locked retry: " + std::to_string(n), 3);
    };
    Start();
    for (int attempt = 1; attempt <= 5; ++attempt) {
        ASSERT_TRUE(velko::testing::WaitUntil([&] { return attempts(attempt) == 1; }, 30)) << m_Log.All();
        Settle();
        EXPECT_EQ(Status(), CUpdateEngine::ENGINE_RETRY_PENDING);
        EXPECT_EQ(m_Agent.OpenFailureQuestions(), 0);
        // The sixth attempt reopens the file kMaxBusyReopens times on the engine loop, each
        // waiting out the busy timeout while the loop is held.
        Advance(5.0, 5.0, 120);
    }
    ASSERT_TRUE(velko::testing::WaitUntil(
        [&] { return attempts(6) == size_t(CUpdateEngine::kMaxBusyReopens + 1); }, 60))
        << m_Log.All();
    Settle();
    EXPECT_EQ(m_Log.Count("CUpdateEngine::OpenDb failed, notify agent"), size_t(CUpdateEngine::kMaxBusyReopens));
    EXPECT_EQ(m_Agent.OpenFailureQuestions(), CUpdateEngine::kMaxBusyReopens);
    EXPECT_EQ(Status(), CUpdateEngine::ENGINE_RETRY_PENDING);
    EXPECT_TRUE(Read<bool>([this] { return Engine().InitTimerArmed(); }));

    // Once the other connection lets go, the next retry starts on the same file.
    holder.executenonquery("commit");
    holder.close();
    Advance(5.0, 5.0);
    EXPECT_TRUE(WaitFor([this] { return Status() == CUpdateEngine::ENGINE_STARTED; }));
    EXPECT_EQ(::access((DbPath() + ".core").c_str(), F_OK), -1);
}

}  // namespace
}  // namespace velko::sync
