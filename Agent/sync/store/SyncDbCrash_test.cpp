// A writer killed with SIGKILL at several points: after reopening, the file must be intact, hold
// every committed transaction whole and nothing of the one that was cut off.
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <map>
#include <string>

#include "Agent/sync/store/SyncDb.h"
#include "Agent/sync/store/SyncItem.h"
#include "Agent/sync/store/testing/SyncDbTestSupport.h"

namespace velko::sync {
namespace {

constexpr int kRowsPerTransaction = 1000;
constexpr int kTransactions = 12;
constexpr int kProgressEvery = 200;

enum class EHold { None, MidTransaction, AfterCommit };

void Send(int fd, char kind, int value) {
    const std::string line = std::string(1, kind) + std::to_string(value) + "\n";
    ssize_t n;
    do {
        n = ::write(fd, line.data(), line.size());
    } while (n < 0 && errno == EINTR);
}

void BlockForever(int fd) {
    char c;
    while (::read(fd, &c, 1) < 0 && errno == EINTR) {
    }
    ::_exit(3);
}

// The child: transactions of kRowsPerTransaction items, all with parent_id = transaction
// number. Reports "P<n>" every kProgressEvery rows, "M<t>" half-way through transaction t and
// "C<t>" once transaction t is committed.
[[noreturn]] void Writer(const std::string& path, int report, int hold, EHold where, int holdTransaction) {
    try {
        CSyncDb db;
        db.Open(path);
        // A small page cache makes a large transaction spill uncommitted pages into the log.
        db.executenonquery("pragma cache_size=8");
        CSyncItem::log_creates = false;
        int progress = 0;
        for (int t = 1; t <= kTransactions; ++t) {
            sqlite3x::sqlite3_transaction transaction(db);
            for (int i = 0; i < kRowsPerTransaction; ++i) {
                CSyncItem item(ITEM_TYPE_FILE, "t" + std::to_string(t) + "-" + std::to_string(i) +
                                                   "-a-longer-name-to-fill-pages.txt");
                item.set_parent_id(t);
                item.set_mtime(4102444800L);
                item.set_size(i);
                item.set_status(AgentDirty);
                item.set_flags(FLAG_NOTIFY_DIRTY);
                item.set_permissions(PERM_UPDATE);
                item.set_srv_file_id("f" + std::to_string(t) + "." + std::to_string(i));
                item.Create(db);
                if (++progress % kProgressEvery == 0) Send(report, 'P', progress / kProgressEvery);
                if (i == kRowsPerTransaction / 2) {
                    Send(report, 'M', t);
                    if (where == EHold::MidTransaction && t == holdTransaction) BlockForever(hold);
                }
            }
            transaction.commit();
            Send(report, 'C', t);
            if (where == EHold::AfterCommit && t == holdTransaction) BlockForever(hold);
        }
        ::_exit(0);
    } catch (...) {
        ::_exit(2);
    }
}

// Kills and reaps the child however the test ends.
class CChild {
public:
    explicit CChild(pid_t pid) : m_Pid(pid) {}
    ~CChild() { Kill(); }
    void Kill() {
        if (m_Pid <= 0) return;
        ::kill(m_Pid, SIGKILL);
        int status;
        while (::waitpid(m_Pid, &status, 0) < 0 && errno == EINTR) {
        }
        m_Pid = -1;
    }

private:
    pid_t m_Pid;
};

class CReportReader {
public:
    explicit CReportReader(int fd) : m_Fd(fd) {}
    // The next line, or "" at the end of the stream (or after 60 s, a hung child).
    std::string Next() {
        for (;;) {
            const size_t eol = m_Buffer.find('\n');
            if (eol != std::string::npos) {
                std::string line = m_Buffer.substr(0, eol);
                m_Buffer.erase(0, eol + 1);
                Note(line);
                return line;
            }
            pollfd p{m_Fd, POLLIN, 0};
            if (::poll(&p, 1, 60000) <= 0) return "";
            char chunk[256];
            const ssize_t n = ::read(m_Fd, chunk, sizeof chunk);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return "";
            m_Buffer.append(chunk, static_cast<size_t>(n));
        }
    }
    void Drain() {
        while (!Next().empty()) {
        }
    }
    int Committed() const { return m_Committed; }

private:
    void Note(const std::string& line) {
        if (!line.empty() && line[0] == 'C') m_Committed = std::stoi(line.substr(1));
    }
    int m_Fd;
    std::string m_Buffer;
    int m_Committed = 0;
};

struct SKillPoint {
    const char* what;
    EHold hold;
    int holdTransaction;
    std::string killAfter;  // the report line after which the child dies
};

void CheckAfterCrash(const std::string& path, int committed, bool mayHoldOneMore) {
    CSyncDb db;
    db.Open(path);
    EXPECT_EQ(db.executestring("pragma integrity_check"), "ok");
    EXPECT_TRUE(db.IsValidVersion());
    std::map<long long, int> rows;
    sqlite3x::sqlite3_command c(db, "select parent_id, count(*) from sync_items group by parent_id");
    sqlite3x::sqlite3_reader r = c.executereader();
    while (r.read()) rows[r.getint64(0)] = r.getint(1);
    // Whole transactions only.
    for (const auto& [transaction, count] : rows) EXPECT_EQ(count, kRowsPerTransaction) << "transaction " << transaction;
    // Every committed one; the one cut off is absent, unless the kill came between its commit and
    // the report of it.
    for (int t = 1; t <= committed; ++t) EXPECT_EQ(rows.count(t), 1u) << "committed transaction " << t << " lost";
    const size_t most = static_cast<size_t>(committed) + (mayHoldOneMore ? 1 : 0);
    EXPECT_LE(rows.size(), most);
    for (const auto& entry : rows) EXPECT_LE(entry.first, static_cast<long long>(most));
}

TEST(SyncDbCrash, KilledWriterLeavesEveryCommittedRowAndNoneOfTheCutTransaction) {
    const SKillPoint points[] = {
        {"half-way through the first transaction", EHold::MidTransaction, 1, "M1"},
        {"half-way through the third transaction", EHold::MidTransaction, 3, "M3"},
        {"right after the second commit", EHold::AfterCommit, 2, "C2"},
        {"running, early", EHold::None, 0, "P2"},
        {"running, at a commit", EHold::None, 0, "P5"},
        {"running, later", EHold::None, 0, "P13"},
        {"running, further", EHold::None, 0, "P22"},
    };
    for (const SKillPoint& point : points) {
        SCOPED_TRACE(point.what);
        velko::testing::CTempDir dir;
        testing::CClockScope clock;
        const std::string path = dir.File("sync_crash.db");
        int report[2], hold[2];
        ASSERT_EQ(::pipe(report), 0);
        ASSERT_EQ(::pipe(hold), 0);
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ::close(report[0]);
            ::close(hold[1]);
            Writer(path, report[1], hold[0], point.hold, point.holdTransaction);
        }
        ::close(report[1]);
        ::close(hold[0]);
        CChild child(pid);
        CReportReader reader(report[0]);
        bool reached = false;
        for (std::string line = reader.Next(); !line.empty(); line = reader.Next()) {
            if (line == point.killAfter) {
                reached = true;
                break;
            }
        }
        child.Kill();
        reader.Drain();  // lines written before the kill
        ::close(report[0]);
        ::close(hold[1]);
        ASSERT_TRUE(reached) << "the writer ended before " << point.killAfter;
        const bool held = point.hold != EHold::None;
        if (point.hold == EHold::MidTransaction) {
            // The cut transaction had reached the disk: recovery must leave it out, not just miss it.
            struct stat st {};
            ASSERT_EQ(::stat((path + "-wal").c_str(), &st), 0);
            EXPECT_GT(st.st_size, 64 * 1024);
        }
        CheckAfterCrash(path, reader.Committed(), !held);
        if (point.hold == EHold::MidTransaction) {
            EXPECT_EQ(reader.Committed(), point.holdTransaction - 1);
        }
    }
}

}  // namespace
}  // namespace velko::sync
