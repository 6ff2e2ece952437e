#pragma once
// A thread that writes downloads' chunks beside the main loop, which receives them: while one
// two-way sync file is written here, the sync engine places the one before and takes the one
// after (on the main loop the three steps ran one after another). A job is whatever storing a
// chunk takes; jobs run one at a time in the order they were posted.
//
// Threads: Post from any thread; jobs posted by one thread run in that thread's order. A job
// must never wait for a thread that may be posting (Post can block) or draining. Drain from any
// thread but the writer's.
//
// Memory: the bytes a job stands for count until it ran; Post waits while kMaxQueuedBytes wait,
// so a disk slower than the connection paces the poster as writing on it would.
#include <cstddef>
#include <deque>
#include <functional>

#include "common/base/RefCounted.h"
#include "common/base/Thread.h"

namespace velko {

class CChunkWriter : private CNoncopyable {
public:
    static constexpr size_t kMaxQueuedBytes = 4 << 20;
    using Job = std::function<void()>;

    CChunkWriter();
    // Drops the jobs still waiting (their captures go on the calling thread), lets the running one
    // finish and joins.
    ~CChunkWriter();

    // Starts the thread; 0, or the creation error (the caller then writes on its own thread).
    int Start();
    // Runs the job on the writer after every job posted before it. A job over the bound still
    // goes, alone; a job of 0 bytes never waits.
    void Post(Job job, size_t bytes);
    // Returns once every job posted before ran.
    void Drain();

private:
    struct SJob {
        Job job;
        size_t bytes = 0;
    };
    static void Run(void* self);
    void Loop();

    CMutex m_Mutex{CMutex::Normal};
    CCondition m_Changed;
    std::deque<SJob> m_Queue;  // guarded by m_Mutex
    size_t m_Queued = 0;       // guarded by m_Mutex; bytes of m_Queue and the running job
    bool m_Busy = false;       // guarded by m_Mutex; a job runs
    bool m_Stop = false;       // guarded by m_Mutex
    CThread m_Thread;
};

}  // namespace velko
