/*
 * Runs posted jobs one at a time on a thread of its own. Post queues a job under m_Mutex; Loop
 * takes the front one, runs it unlocked and only then gives its bytes back. One condition serves
 * posters, Drain and Loop, so it is always broadcast and each waiter tests its own state again.
 */
#include "Agent/store/transfer/ChunkWriter.h"

#include <utility>

namespace velko {

CChunkWriter::CChunkWriter() : m_Thread(&CChunkWriter::Run, this, "zmr-chunkwriter") {}

CChunkWriter::~CChunkWriter() {
    std::deque<SJob> dropped;
    {
        CMutexLock lock(m_Mutex);
        m_Stop = true;
        // Swapped out here and cleared after the lock is released, so destructors of captures
        // never run under m_Mutex.
        dropped.swap(m_Queue);
        m_Changed.Broadcast();
    }
    dropped.clear();
    if (m_Thread.IsRunning()) m_Thread.Join(-1);
}

int CChunkWriter::Start() { return m_Thread.Run(); }

void CChunkWriter::Post(Job job, size_t bytes) {
    CMutexLock lock(m_Mutex);
    while (bytes != 0 && m_Queued != 0 && m_Queued + bytes > kMaxQueuedBytes && !m_Stop) m_Changed.Wait(m_Mutex);
    if (m_Stop) return;
    m_Queue.push_back(SJob{std::move(job), bytes});
    m_Queued += bytes;
    m_Changed.Broadcast();
}

void CChunkWriter::Drain() {
    CMutexLock lock(m_Mutex);
    while ((!m_Queue.empty() || m_Busy) && !m_Stop) m_Changed.Wait(m_Mutex);
}

void CChunkWriter::Run(void* self) { static_cast<CChunkWriter*>(self)->Loop(); }

void CChunkWriter::Loop() {
    CMutexLock lock(m_Mutex);
    for (;;) {
        while (!m_Stop && m_Queue.empty()) m_Changed.Wait(m_Mutex);
        if (m_Stop) return;
        SJob job = std::move(m_Queue.front());
        m_Queue.pop_front();
        m_Busy = true;
        m_Mutex.Unlock();
        job.job();
        job.job = nullptr;  // its captures (a received message, say) go before the poster is let on
        m_Mutex.Lock();
        m_Busy = false;
        // Subtracted only now, so a running job still counts against the bound.
        m_Queued -= job.bytes;
        m_Changed.Broadcast();
    }
}

}  // namespace velko
