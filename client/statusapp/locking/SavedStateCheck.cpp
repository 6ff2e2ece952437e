/*
 * Runs a question on a worker at intervals and brings its answer back through a mutex-guarded
 * queue and a loop source. Tick gives the worker a copy of the question, the run number and a weak
 * pointer; the worker queues run and answer and signals the source; Deliver empties the queue and
 * compares run numbers. Members outside SShared stay on the loop's thread and need no lock.
 */
#include "client/statusapp/locking/SavedStateCheck.h"

#include <deque>
#include <mutex>
#include <thread>
#include <utility>

namespace velko::statusapp {

struct CSavedStateCheck::SShared {
    std::mutex mutex;
    bool alive = true;  // false once the check is gone: the loop may be gone too
    platform::CEventLoop* loop = nullptr;
    platform::CEventLoop::Id source = 0;
    std::deque<std::pair<uint64_t, std::optional<bool>>> answers;  // run, answer
};

CSavedStateCheck::CSavedStateCheck(platform::CEventLoop& loop, TRunner runner)
    : m_Loop(loop), m_Runner(std::move(runner)), m_Shared(std::make_shared<SShared>()) {
    if (!m_Runner) m_Runner = [](std::function<void()> job) { std::thread(std::move(job)).detach(); };
    m_Shared->loop = &loop;
    m_Shared->source = loop.AddSource([this] { Deliver(); });
}

CSavedStateCheck::~CSavedStateCheck() {
    Stop();
    {
        std::lock_guard<std::mutex> lock(m_Shared->mutex);
        // The weak pointer alone is not enough, as a worker may have locked it just before. Under
        // the mutex that worker either signals before this line or sees false and leaves the loop
        // alone.
        m_Shared->alive = false;
    }
    m_Loop.RemoveSource(m_Shared->source);
}

void CSavedStateCheck::Start(double intervalSeconds, TQuestion question, TAnswer answer) {
    if (Running() || !question) return;
    ++m_Run;
    m_Asking = false;
    m_Question = std::move(question);
    m_Answer = std::move(answer);
    m_Timer = m_Loop.AddTimer(m_Loop.Now() + intervalSeconds, intervalSeconds, [this] { Tick(); });
    Tick();
}

void CSavedStateCheck::Stop() {
    if (!Running()) return;
    m_Loop.RemoveTimer(m_Timer);
    m_Timer = 0;
    // Answers still on their way belong to this run and are dropped.
    ++m_Run;
    m_Asking = false;
    m_Question = nullptr;
    m_Answer = nullptr;
}

void CSavedStateCheck::Tick() {
    if (m_Asking || !m_Question) return;
    m_Asking = true;
    std::weak_ptr<SShared> weak = m_Shared;
    m_Runner([weak, run = m_Run, question = m_Question] {
        // Asked before the mutex is taken, so a slow question holds up neither Deliver nor the
        // destructor.
        const std::optional<bool> saved = question();
        const auto shared = weak.lock();
        if (!shared) return;
        std::lock_guard<std::mutex> lock(shared->mutex);
        if (!shared->alive) return;
        shared->answers.emplace_back(run, saved);
        shared->loop->SignalSource(shared->source);
    });
}

void CSavedStateCheck::Deliver() {
    std::deque<std::pair<uint64_t, std::optional<bool>>> answers;
    {
        std::lock_guard<std::mutex> lock(m_Shared->mutex);
        // Swapped out so that the answer callbacks run without the mutex.
        answers.swap(m_Shared->answers);
    }
    for (const auto& [run, saved] : answers) {
        if (run != m_Run) continue;  // a late answer of a stopped run
        // Cleared for nullopt as well, so a question that could not be answered is asked again at
        // the next tick.
        m_Asking = false;
        // A copy: the answer may stop the check, which drops m_Answer.
        if (TAnswer answer = m_Answer; saved && answer) answer(*saved);
    }
}

}  // namespace velko::statusapp
