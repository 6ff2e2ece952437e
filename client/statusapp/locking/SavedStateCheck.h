#pragma once
// The lock badge's check whether its document has unsaved changes: at once and then every
// interval while started, the question runs off the GUI thread (asking the office program may
// block while it is busy) and its answer comes back on the loop's thread.
//
// An answer is delivered only to the run of the check that asked: one that arrives after Stop,
// after a new Start, or after the check is gone is dropped. The worker holds only a weak handle
// to the check's shared state, so a question that outlives the check touches neither it nor the
// loop. A tick while the previous question of the same run is unanswered asks nothing.
//
// Start, Stop and the answers on the loop's thread; the question on a worker.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "platform/runloop/EventLoop.h"

namespace velko::statusapp {

class CSavedStateCheck {
public:
    // Whether the document is saved; nullopt when it could not be told. Runs on a worker: it
    // must hold what it needs (no reference to the badge).
    using TQuestion = std::function<std::optional<bool>()>;
    using TAnswer = std::function<void(bool saved)>;
    // Hands a job to a worker thread; default: a detached thread per job.
    using TRunner = std::function<void(std::function<void()> job)>;

    explicit CSavedStateCheck(platform::CEventLoop& loop, TRunner runner = {});
    ~CSavedStateCheck();
    CSavedStateCheck(const CSavedStateCheck&) = delete;
    CSavedStateCheck& operator=(const CSavedStateCheck&) = delete;

    // Does nothing while running.
    void Start(double intervalSeconds, TQuestion question, TAnswer answer);
    void Stop();
    bool Running() const { return m_Timer != 0; }

private:
    struct SShared;
    void Tick();
    void Deliver();

    platform::CEventLoop& m_Loop;
    TRunner m_Runner;
    std::shared_ptr<SShared> m_Shared;
    platform::CEventLoop::Id m_Timer = 0;
    uint64_t m_Run = 0;
    bool m_Asking = false;
    TQuestion m_Question;
    TAnswer m_Answer;
};

}  // namespace velko::statusapp
