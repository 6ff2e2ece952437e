/*
 * Drives the check with a virtual clock, a loop pumped by hand and a runner that stores jobs, so a
 * test decides when a tick falls due, when a question runs and when its answer is delivered. The
 * usual path is Start or Advance to get a job, RunAll to run it on another thread, and Settle to
 * deliver. The last test uses the default worker instead and waits for a real thread.
 */
#include "client/statusapp/locking/SavedStateCheck.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/clock/Clock.h"
#include "tests/support/Waits.h"

namespace velko::statusapp {
namespace {

// Jobs are kept until the test runs them, each on a thread of its own, as a worker would.
struct SManualRunner {
    std::vector<std::function<void()>> jobs;
    CSavedStateCheck::TRunner Runner() {
        return [this](std::function<void()> job) { jobs.push_back(std::move(job)); };
    }
    void RunAll() {
        // Moved out first, so a job added meanwhile waits for the next call. Each thread is
        // joined, so the answers are queued when this returns.
        auto taken = std::move(jobs);
        jobs.clear();
        for (auto& job : taken) std::thread(job).join();
    }
};

class SavedStateCheck : public ::testing::Test {
protected:
    // Lets the loop take what the workers signalled.
    void Settle() {
        // The clock is not advanced, so no further tick falls due while answers are delivered.
        for (int i = 0; i < 3; ++i) m_Loop.RunInMode(0, false);
    }
    void Advance(double seconds) {
        m_Clock.Advance(seconds);
        m_Loop.RunInMode(0, false);
    }
    platform::CVirtualClock m_Clock{50.0};
    platform::CEventLoop m_Loop{&m_Clock};
    SManualRunner m_Runner;
    // Touched by the question on a worker and by the test on its own thread, hence atomic;
    // m_Answers is filled on the loop's thread.
    std::atomic<int> m_Asked{0};
    std::atomic<bool> m_Saved{true};
    std::vector<bool> m_Answers;
    CSavedStateCheck::TQuestion Question() {
        return [this]() -> std::optional<bool> {
            ++m_Asked;
            return m_Saved.load();
        };
    }
    CSavedStateCheck::TAnswer Answer() {
        return [this](bool saved) { m_Answers.push_back(saved); };
    }
};

TEST_F(SavedStateCheck, AsksAtOnceThenEverySecondOffTheLoopThread) {
    CSavedStateCheck check(m_Loop, m_Runner.Runner());
    check.Start(1.0, Question(), Answer());
    ASSERT_EQ(m_Runner.jobs.size(), 1u);
    m_Runner.RunAll();
    Settle();
    EXPECT_EQ(m_Answers, std::vector<bool>{true});

    m_Saved = false;
    // Started at 50.0, the timer is first due at 51.0: at 50.9 nothing is asked, and the further
    // 0.1 brings the second question.
    Advance(0.9);
    EXPECT_TRUE(m_Runner.jobs.empty());
    Advance(0.1);
    ASSERT_EQ(m_Runner.jobs.size(), 1u);
    // Unanswered: the next tick asks nothing more.
    Advance(1.0);
    EXPECT_EQ(m_Runner.jobs.size(), 1u);
    m_Runner.RunAll();
    Settle();
    EXPECT_EQ(m_Answers, (std::vector<bool>{true, false}));
    // The delivered answer cleared the pending question, so the tick at 53.0 asks again.
    Advance(1.0);
    EXPECT_EQ(m_Runner.jobs.size(), 1u);
}

TEST_F(SavedStateCheck, AnswersOfAStoppedOrRestartedRunAreDropped) {
    CSavedStateCheck check(m_Loop, m_Runner.Runner());
    check.Start(1.0, Question(), Answer());
    check.Stop();
    EXPECT_FALSE(check.Running());
    m_Runner.RunAll();
    Settle();
    EXPECT_TRUE(m_Answers.empty());
    // Stop does not call back a job already handed over: its question still runs and only the
    // answer is lost.
    EXPECT_EQ(m_Asked, 1);
    // Stopped: no more questions.
    Advance(5.0);
    EXPECT_TRUE(m_Runner.jobs.empty());

    // A late answer of the first run reaches neither the second run nor blocks its questions.
    check.Start(1.0, Question(), Answer());
    auto firstOfSecondRun = std::move(m_Runner.jobs);
    m_Runner.jobs.clear();
    check.Stop();
    check.Start(1.0, Question(), Answer());
    // Start and Stop each raise the run number, so this job carries 3 while the check has reached
    // 5, and its answer must not count.
    for (auto& job : firstOfSecondRun) std::thread(job).join();
    Settle();
    EXPECT_TRUE(m_Answers.empty());
    m_Runner.RunAll();
    Settle();
    EXPECT_EQ(m_Answers, std::vector<bool>{true});
}

TEST_F(SavedStateCheck, AQuestionOutlivingTheCheckTouchesNothing) {
    auto check = std::make_unique<CSavedStateCheck>(m_Loop, m_Runner.Runner());
    check->Start(1.0, Question(), Answer());
    check.reset();
    // The job holds its own copy of the question and so still counts in m_Asked, but its weak
    // pointer no longer locks and nothing is queued.
    m_Runner.RunAll();
    Settle();
    EXPECT_TRUE(m_Answers.empty());
    EXPECT_EQ(m_Asked, 1);
}

TEST_F(SavedStateCheck, TheDefaultWorkerAnswersOnTheLoopThread) {
    const auto loopThread = std::this_thread::get_id();
    std::atomic<bool> offThread{false};
    CSavedStateCheck check(m_Loop);
    std::vector<std::thread::id> answeredOn;
    check.Start(
        1.0,
        [&]() -> std::optional<bool> {
            // Written before the answer is queued, so it is set by the time answeredOn has an
            // entry.
            offThread = std::this_thread::get_id() != loopThread;
            return false;
        },
        [&](bool saved) {
            answeredOn.push_back(std::this_thread::get_id());
            EXPECT_FALSE(saved);
            check.Stop();  // an answer may stop its own check
        });
    ASSERT_TRUE(velko::testing::Pump(m_Loop, [&] { return !answeredOn.empty(); }));
    EXPECT_TRUE(offThread);
    // Exactly one entry: the first answer stopped the check, so no later one can follow.
    EXPECT_EQ(answeredOn, std::vector<std::thread::id>{loopThread});
    EXPECT_FALSE(check.Running());
}

}  // namespace
}  // namespace velko::statusapp
