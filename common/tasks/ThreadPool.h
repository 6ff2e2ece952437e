#pragma once
// Worker threads created on demand for short requests; idle workers beyond the minimum end
// after the idle timeout. Idle timeouts and Halt's waits use the monotonic process clock.
#include <functional>
#include <list>
#include <string>
#include <vector>

#include "common/base/Thread.h"

namespace velko {

class CThreadPool : private CNoncopyable {
public:
    using Request = std::function<void()>;

    // idleSeconds 0: idle workers wait without limit. Starts no thread. Workers are named
    // "<name>-<slot>" (SetCurrentThreadName), the slot the lowest one no live worker holds.
    CThreadPool(int minIdle, int maxThreads, long idleSeconds, std::string name = "zmr-pool");
    ~CThreadPool();

    // Accepts requests again after a Halt.
    void Initialize();
    // Queues a request; false (request dropped) when the pool is halted.
    bool AddRequest(const Request& fn);
    bool IsRunning();
    // Requests waiting for a worker (not those running).
    long RequestCount();
    // Refuses new requests, drops queued ones and waits until every worker has ended.
    // Must not be called from a worker of this pool.
    void Halt();

    int ThreadCount();
    int IdleCount();

private:
    static void* ThreadPoolFunc(void* pool);
    bool ProcessRequest();

    std::string m_Name;
    std::vector<bool> m_Slots;  // guarded by m_Mutex: slot i held by a live worker
    int m_MinIdle;
    int m_MaxThreads;
    long m_IdleSeconds;
    CCondition m_Cond;
    CMutex m_Mutex;
    std::list<Request> m_Requests;
    int m_IdleCount = 0;
    int m_ThreadCount = 0;
    bool m_Halted = false;
    CCondition m_ExitCond;  // broadcast by each worker as it ends
};

}  // namespace velko
