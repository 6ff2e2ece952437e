/*
 * Tests the manager with real kernel objects: a child process that ends on request, pipes, and a
 * chain of three processes for the parent-exit path. Clients are called on the manager's thread,
 * so they record under a lock and the test polls copies. In the tests with a recording client the
 * manager is declared first and so destroyed last, which is why they call Stop before the client
 * and the pipe go away.
 */
#include "common/tasks/KernelEvents.h"

#include <gtest/gtest.h>

#include "tests/support/Waits.h"
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/base/Logger.h"
#include "common/base/SwallowedException.h"

namespace velko {
namespace {

using namespace std::chrono_literals;

using velko::testing::WaitUntil;

struct SEvent {
    EKernelEventType type;
    EKernelEventMask mask;
    unsigned long identifier;
};

class CRecordingClient : public CKernelEventManagerClient {
public:
    void OnKernelEvent(EKernelEventType type, EKernelEventMask mask, unsigned long identifier) override {
        {
            CMutexLock g(m_Mutex);
            m_Events.push_back({type, mask, identifier});
        }
        // Thrown after recording, so a failing call still counts.
        if (m_Throw) throw std::runtime_error("client failure");
    }
    // Returns a copy, because the manager's thread may append while the test looks at the result.
    std::vector<SEvent> Events() {
        CMutexLock g(m_Mutex);
        return m_Events;
    }
    size_t Count() { return Events().size(); }
    bool m_Throw = false;

private:
    CMutex m_Mutex;
    std::vector<SEvent> m_Events;
};

// A child that ends when its pipe is closed.
pid_t SpawnWaitingChild(int* release) {
    int fds[2];
    if (pipe(fds) != 0) return -1;
    pid_t pid = fork();
    if (pid == 0) {
        // The child must drop its own copy of the write end, or its read would not see end of file
        // when the test closes the other.
        close(fds[1]);
        char c;
        while (read(fds[0], &c, 1) > 0) {
        }
        // Skips the exit handlers and stdio buffers inherited from the test process.
        _exit(0);
    }
    close(fds[0]);
    *release = fds[1];
    return pid;
}

TEST(KernelEventManager, ReportsTheExitOfAWatchedProcessOnce) {
    CKernelEventManager manager;
    manager.RunInThread();
    EXPECT_EQ(CAgentService<CKernelEventManager>::s_Instance, &manager);
    CRecordingClient client;
    int release = -1;
    pid_t child = SpawnWaitingChild(&release);
    ASSERT_GT(child, 0);
    ASSERT_EQ(manager.Add(kKernelEventProc, kKernelEventNoFlags, kKernelEventProcExit, (unsigned long)child, &client), 0);
    // Gives a false report time to show up while the child is still alive.
    std::this_thread::sleep_for(10ms);
    EXPECT_EQ(client.Count(), 0u);
    close(release);
    ASSERT_TRUE(WaitUntil([&] { return client.Count() == 1; }));
    SEvent e = client.Events()[0];
    EXPECT_EQ(e.type, kKernelEventProc);
    EXPECT_EQ(e.mask, kKernelEventProcExit);
    EXPECT_EQ(e.identifier, (unsigned long)child);
    int status = 0;
    // The exit was reported while the child was still unreaped. Reaping it frees the process id,
    // which the ESRCH check below needs.
    ASSERT_EQ(waitpid(child, &status, 0), child);
    std::this_thread::sleep_for(10ms);
    EXPECT_EQ(client.Count(), 1u);  // the ended process is not reported again

    // A process that no longer exists cannot be watched.
    EXPECT_EQ(manager.Add(kKernelEventProc, kKernelEventNoFlags, kKernelEventProcExit, (unsigned long)child, &client),
              ESRCH);
    manager.Stop();
    EXPECT_TRUE(manager.IsStopped());
}

TEST(KernelEventManager, StopBeforeRunReturnsAtOnceAndTheWatchSurvivesARestart) {
    CKernelEventManager manager;
    // Returns because m_Stopped is set from construction; there is no thread to wait for.
    manager.Stop();  // never ran
    CRecordingClient client;
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_NONBLOCK | O_CLOEXEC), 0);
    ASSERT_EQ(manager.Add(kKernelEventRead, kKernelEventClear, kKernelEventNoMask, (unsigned long)fds[0], &client), 0);
    manager.RunInThread();
    // May come before the new thread has reached epoll_wait; the interrupter stays readable, so
    // the wait ends all the same.
    manager.Stop();
    EXPECT_TRUE(manager.IsStopped());
    manager.RunInThread();  // the previous stop's wake-up must not end this run
    // Time enough for a leftover wake-up to end the second run, if it had not been drained.
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(manager.IsStopped());
    ASSERT_EQ(write(fds[1], "a", 1), 1);
    ASSERT_TRUE(WaitUntil([&] { return client.Count() == 1; }));
    SEvent e = client.Events()[0];
    EXPECT_EQ(e.type, kKernelEventRead);
    EXPECT_EQ(e.identifier, (unsigned long)fds[0]);
    manager.Stop();
    close(fds[0]);
    close(fds[1]);
}

TEST(KernelEventManager, AThrowingClientDoesNotEndTheThreadAndIsLoggedOnce) {
    // Only the first occurrence is expected to be logged in full, so occurrences from earlier
    // tests in this process must not count.
    ForgetSwallowedExceptions();
    CMemoryLogger log(1);
    CKernelEventManager manager;
    manager.RunInThread();
    CRecordingClient client;
    client.m_Throw = true;
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_NONBLOCK | O_CLOEXEC), 0);
    // Edge-triggered because the client does not read the pipe: a level-triggered watch would call
    // it over and over, and the exact counts below would not hold.
    ASSERT_EQ(manager.Add(kKernelEventRead, kKernelEventClear, kKernelEventNoMask, (unsigned long)fds[0], &client), 0);
    ASSERT_EQ(write(fds[1], "a", 1), 1);
    ASSERT_TRUE(WaitUntil([&] { return client.Count() == 1; }));
    ASSERT_EQ(write(fds[1], "b", 1), 1);
    ASSERT_TRUE(WaitUntil([&] { return client.Count() == 2; }));
    EXPECT_FALSE(manager.IsStopped());
    manager.Stop();
    // Two writes caused two throws, but there is one line.
    EXPECT_EQ((std::vector<std::string>{"Kernel event client: exception std::runtime_error: client failure (caught and "
                                        "dropped; repeats are counted)"}),
              log.Lines());
    close(fds[0]);
    close(fds[1]);
}

TEST(KernelEventManager, DestructorWithdrawsThePublishedInstance) {
    {
        // No explicit Stop: the destructor has to end the running thread as well as clear the
        // instance.
        CKernelEventManager manager;
        manager.RunInThread();
        EXPECT_EQ(CAgentService<CKernelEventManager>::s_Instance, &manager);
    }
    EXPECT_EQ(CAgentService<CKernelEventManager>::s_Instance, nullptr);
}

// Runs in the grandchild: watches its parent, then waits for the SIGTERM the trigger sends.
[[noreturn]] void WatchParentAndWaitForSigterm(int report) {
    // A blocked SIGTERM stays pending until sigtimedwait takes it. It has to be blocked before the
    // manager starts its thread: left open in one thread, the signal would end the process by its
    // default action.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);  // inherited by the manager's thread
    // The middle process is still held on its pipe at this point, so the id recorded is its own
    // and not that of the adopting process.
    RecordParentPid();
    CMemoryLogger log(3);
    CProcessTermTrigger trigger;
    // Stays 2 when the watch cannot be registered.
    int code = 2;
    {
        CKernelEventManager manager;
        manager.RunInThread();
        if (WatchParentProcess(manager, &trigger) == 0) {
            pid_t self = getpid();
            // Tells the test that the watch is in place; only then does it let the middle process
            // end.
            if (write(report, &self, sizeof self) != ssize_t(sizeof self)) _exit(4);
            timespec limit{10, 0};
            int sig = sigtimedwait(&set, nullptr, &limit);
            // The logged id is that of the new parent, since the trigger calls getppid() after the
            // exit.
            bool logged = log.Contains("Parent process exit detected: current ppid=" + std::to_string(getppid()));
            // 0 needs all three: the signal, the log line and a parent seen as gone. Otherwise 3
            // stands for no SIGTERM, 6 for no log line and 5 for a parent not seen as gone.
            code = sig == SIGTERM ? (logged ? (ParentProcessGone() ? 0 : 5) : 6) : 3;
        }
        manager.Stop();
    }
    _exit(code);
}

TEST(ProcessTermTrigger, ParentExitLogsAndSendsSigtermEvenUnderASubreaper) {
    // This process adopts the orphan, so the orphan's new parent is not 1.
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    int report[2], hold[2];
    ASSERT_EQ(pipe(report), 0);
    ASSERT_EQ(pipe(hold), 0);
    pid_t middle = fork();
    ASSERT_GE(middle, 0);
    if (middle == 0) {
        close(report[0]);
        // Closed before the second fork, so neither descendant keeps the write end open and the
        // test's close alone ends the middle process's read.
        close(hold[1]);
        if (fork() == 0) {
            close(hold[0]);
            WatchParentAndWaitForSigterm(report[1]);
        }
        char c;
        while (read(hold[0], &c, 1) > 0) {
        }
        _exit(0);
    }
    close(report[1]);
    close(hold[0]);
    pid_t grandchild = 0;
    // Blocks until the grandchild has registered its watch, so the parent's exit cannot come too
    // early.
    ASSERT_EQ(read(report[0], &grandchild, sizeof grandchild), ssize_t(sizeof grandchild));
    close(hold[1]);  // the middle process, the grandchild's parent, ends
    int status = 0;
    ASSERT_EQ(waitpid(middle, &status, 0), middle);
    // Returns after the grandchild has taken the signal or its 10 second limit has run out.
    ASSERT_EQ(waitpid(grandchild, &status, 0), grandchild);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "2 no watch, 3 no SIGTERM, 5 parent not seen gone, 6 no log line";
    close(report[0]);
}

}  // namespace
}  // namespace velko
