// A commit killed with SIGKILL leaves the mirror wholly before or wholly after it, and the file
// intact: the rollback journal undoes a transaction that never committed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "Agent/FileSystem/ShareDbTestSupport.h"

namespace velko {
namespace {

constexpr int kFolders = 200;
constexpr int kFilesPerFolder = 25;

// Kills and reaps the child however the test ends.
class CChild {
public:
    explicit CChild(pid_t pid) : m_Pid(pid) {}
    ~CChild() { Kill(); }
    // The wait status.
    int Kill() {
        if (m_Pid <= 0) return 0;
        kill(m_Pid, SIGKILL);
        int status = 0;
        waitpid(m_Pid, &status, 0);
        m_Pid = -1;
        return status;
    }

private:
    pid_t m_Pid;
};

// A rollback journal the next opening must play back: the file begins with SQLite's journal
// magic. A journal that was finished (deleted, emptied or its header zeroed) is not hot.
bool HotJournal(const std::string& dbPath) {
    static const unsigned char kMagic[] = {0xd9, 0xd5, 0x05, 0xf9, 0x20, 0xa1, 0x63, 0xd7};
    int fd = open((dbPath + "-journal").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    unsigned char header[sizeof kMagic] = {};
    const bool read = ::read(fd, header, sizeof header) == ssize_t(sizeof header);
    close(fd);
    return read && memcmp(header, kMagic, sizeof kMagic) == 0;
}

using testing_sharedb::CTickingClock;

// In the child: a large pending update, committed on a thread; `ready` gets a byte while the
// commit is held between two batches (midCommit) or once it has finished. Never returns.
[[noreturn]] void RunChild(const std::string& path, bool midCommit, int ready) {
    CTickingClock clock;
    CShareDb db(path, true, &clock);
    try {
        db.Init();
        // A small page cache makes the transaction write into the file before it commits, so
        // the kill leaves changed pages behind that only the journal can undo.
        db.Connection().executenonquery("pragma cache_size=20");
        testing_sharedb::FillPending(db, kFolders, kFilesPerFolder, "file-with-a-longer-name-");
    } catch (...) {
        _exit(3);
    }
    std::atomic<bool> done{false}, held{false};
    if (midCommit) {
        db.SetCommitYieldHook([&] {
            held = true;
            for (;;) pause();
        });
    }
    std::thread worker([&] {
        CMutexLock lock(db.Mutex());
        try {
            db.ServerDb().CommitUpdates(nullptr);
        } catch (...) {
            _exit(4);
        }
        done = true;
    });
    while (midCommit ? !held && !done : !done) std::this_thread::yield();
    if (midCommit && done) _exit(6);  // finished in one batch: nothing to test
    char byte = 1;
    if (write(ready, &byte, 1) != 1) _exit(5);
    for (;;) pause();
}

TEST(CommitCrash, KilledCommitLeavesTheMirrorWholeAndTheFileIntact) {
    for (bool midCommit : {true, false}) {
        testing_sharedb::CShareDbFixture f;
        {
            CShareDb& db = f.Open();
            CNodeStoragePtr storage = db.ServerDb().CreateStorage("/s", "S", 1);
            f.MirrorFile(db.ServerDb().DbReadRootFolder(storage), "before");
            f.Close();
        }
        int pipeFds[2];
        ASSERT_EQ(pipe(pipeFds), 0);
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            close(pipeFds[0]);
            RunChild(f.DbPath(), midCommit, pipeFds[1]);
        }
        CChild child(pid);
        close(pipeFds[1]);
        char byte = 0;
        ssize_t got = read(pipeFds[0], &byte, 1);
        close(pipeFds[0]);
        int status = child.Kill();
        ASSERT_EQ(got, 1) << "the child ended early, exit status " << WEXITSTATUS(status);

        // Killed in the middle, the transaction left its journal behind for the next opening,
        // which plays it back.
        EXPECT_EQ(HotJournal(f.DbPath()), midCommit);
        CShareDb& db = f.Open();
        EXPECT_FALSE(HotJournal(f.DbPath()));
        EXPECT_EQ(db.Connection().executestring("pragma integrity_check"), "ok") << midCommit;
        long long files = db.Connection().executeint64("select count(*) from files");
        long long folders = db.Connection().executeint64("select count(*) from folders");
        if (midCommit) {
            EXPECT_EQ(files, 1);
            EXPECT_EQ(folders, 1);
        } else {
            EXPECT_EQ(files, 1 + kFolders * kFilesPerFolder);
            EXPECT_EQ(folders, 1 + kFolders);
        }
        f.Close();
    }
}

}  // namespace
}  // namespace velko
