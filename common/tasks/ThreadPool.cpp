/*
 * Runs queued function objects on detached worker threads. A request goes onto the list under
 * m_Mutex and then either wakes an idle worker or starts a new one while the maximum allows. Each
 * worker loops, taking the oldest request, until it is surplus or the pool is halted, then gives
 * back its slot and lowers the thread count. Halt waits for that count to reach zero, as detached
 * threads cannot be joined.
 */
#include "common/tasks/ThreadPool.h"

#include <sched.h>

#include <cerrno>
#include <exception>

#include "common/base/Logger.h"
#include "common/base/SwallowedException.h"
#include "platform/clock/Clock.h"

namespace velko {

CThreadPool::CThreadPool(int minIdle, int maxThreads, long idleSeconds, std::string name)
    : m_Name(std::move(name)),
      m_MinIdle(minIdle), m_MaxThreads(maxThreads), m_IdleSeconds(idleSeconds) {}

CThreadPool::~CThreadPool() { Halt(); }

void CThreadPool::Initialize() {
    CMutexLock g(m_Mutex);
    m_Halted = false;
}

bool CThreadPool::AddRequest(const Request& fn) {
    CMutexLock g(m_Mutex);
    if (m_Halted) return false;
    m_Requests.push_back(fn);
    if (m_IdleCount > 0) {
        m_Cond.Signal();
    } else if (m_ThreadCount < m_MaxThreads) {
        pthread_t thread;
        // The lock is still held here and the new thread takes it first, so it cannot lower
        // m_ThreadCount before the increment below.
        if (pthread_create(&thread, nullptr, &CThreadPool::ThreadPoolFunc, this) == 0) {
            pthread_detach(thread);
            ++m_ThreadCount;
        }
        // On failure the request waits for a worker that may exist.
    }
    return true;
}

bool CThreadPool::IsRunning() {
    CMutexLock g(m_Mutex);
    return !m_Halted;
}

long CThreadPool::RequestCount() {
    CMutexLock g(m_Mutex);
    return long(m_Requests.size());
}

int CThreadPool::ThreadCount() {
    CMutexLock g(m_Mutex);
    return m_ThreadCount;
}

int CThreadPool::IdleCount() {
    CMutexLock g(m_Mutex);
    return m_IdleCount;
}

void* CThreadPool::ThreadPoolFunc(void* p) {
    auto* pool = static_cast<CThreadPool*>(p);
    size_t slot = 0;
    {
        CMutexLock g(pool->m_Mutex);
        while (slot < pool->m_Slots.size() && pool->m_Slots[slot]) ++slot;
        // All lower slots are held, so the list grows by one.
        if (slot == pool->m_Slots.size()) pool->m_Slots.push_back(true);
        else pool->m_Slots[slot] = true;
    }
    SetCurrentThreadName(pool->m_Name + "-" + std::to_string(slot));
    try {
        while (pool->ProcessRequest()) {
        }
    } catch (...) {
        LogSwallowedException("ThreadPoolFunc");
    }
    // The last touch of the pool: Halt may destroy it as soon as the count reaches 0.
    CMutexLock g(pool->m_Mutex);
    pool->m_Slots[slot] = false;
    --pool->m_ThreadCount;
    pool->m_ExitCond.Broadcast();
    return nullptr;
}

bool CThreadPool::ProcessRequest() {
    Request request;
    {
        CMutexLock g(m_Mutex);
        if (m_Halted) return false;
        if (m_Requests.empty()) {
            // The idle period starts now; spurious wake-ups do not restart it.
            double deadline = platform::Clock().Now() + double(m_IdleSeconds);
            for (;;) {
                ++m_IdleCount;
                int rc = m_IdleSeconds == 0 ? m_Cond.Wait(m_Mutex)
                                            : m_Cond.WaitUntilMonotonic(m_Mutex, deadline);
                // The count still includes this worker. With m_MinIdle 1 and five timing out, they
                // read 5, 4, 3, 2 and leave; the last reads 1 and stays.
                int idleBefore = m_IdleCount--;
                if (m_Halted) return false;
                if (rc != 0 && idleBefore > m_MinIdle) return false;  // surplus worker ends
                if (!m_Requests.empty()) break;
                // A kept worker needs a new deadline, since the old one has passed and would end
                // every further wait at once.
                if (rc != 0) deadline = platform::Clock().Now() + double(m_IdleSeconds);
            }
        }
        // Taken out under the lock but run after it is released, so a request may itself call
        // AddRequest.
        request = std::move(m_Requests.front());
        m_Requests.pop_front();
    }
    try {
        request();
    } catch (const std::exception& e) {
        uint64_t n = 0;
        if (CountSwallowedException("ProcessRequest", &n))
            VLOG(1, "Exception in ProcessRequest: " << e.what() << SwallowedRepeats(n));
    } catch (...) {
        uint64_t n = 0;
        if (CountSwallowedException("ProcessRequest", &n)) VLOG(1, "Unknown exception in ProcessRequest" << SwallowedRepeats(n));
    }
    return true;
}

void CThreadPool::Halt() {
    CMutexLock g(m_Mutex);
    m_Halted = true;
    m_Requests.clear();
    while (m_ThreadCount > 0) {
        m_Cond.Broadcast();
        sched_yield();
        // Running requests are not interrupted; each worker reports its end.
        m_ExitCond.WaitFor(m_Mutex, 0.05);
    }
}

}  // namespace velko
