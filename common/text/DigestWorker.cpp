/*
 * Runs a sink on one worker thread over blocks queued by the owner, in order. Update copies into a
 * block from TakeBlock and passes it to Submit, which waits for room; Loop gives it to the sink
 * and keeps the vector as a spare. One condition serves the worker, Submit and Drain, hence the
 * broadcasts.
 */
#include "common/text/DigestWorker.h"

#include <cstring>
#include <utility>

namespace velko {

CDigestWorker::CDigestWorker(Sink sink) : m_Sink(std::move(sink)), m_Thread(&CDigestWorker::Run, this, "zmr-digest") {}

CDigestWorker::~CDigestWorker() {
    {
        CMutexLock lock(m_Mutex);
        m_Stop = true;
        m_Queue.clear();
        m_Queued = 0;
        m_Changed.Broadcast();
    }
    if (m_Thread.IsRunning()) m_Thread.Join(-1);
}

int CDigestWorker::Start() { return m_Thread.Run(); }

void CDigestWorker::Update(const void* data, size_t n) {
    if (n == 0) return;
    std::vector<uint8_t> block = TakeBlock(n);
    std::memcpy(block.data(), data, n);
    Submit(std::move(block), n);
}

std::vector<uint8_t> CDigestWorker::TakeBlock(size_t n) {
    {
        CMutexLock lock(m_Mutex);
        // Spares of another size (a stream's last, short block) are dropped rather than grown.
        while (!m_Spare.empty()) {
            std::vector<uint8_t> block = std::move(m_Spare.back());
            m_Spare.pop_back();
            // The block may be longer than n, which is why Submit takes the used length
            // separately.
            if (block.size() >= n) return block;
        }
    }
    return std::vector<uint8_t>(n);
}

void CDigestWorker::Submit(std::vector<uint8_t> block, size_t n) {
    if (n > block.size()) n = block.size();
    if (n == 0) return;
    CMutexLock lock(m_Mutex);
    // A block larger than the bound still goes, alone.
    while (m_Queued != 0 && m_Queued + n > kMaxQueued) m_Changed.Wait(m_Mutex);
    m_Queue.push_back(SBlock{std::move(block), n});
    m_Queued += n;
    m_Changed.Broadcast();
}

void CDigestWorker::Drain() {
    CMutexLock lock(m_Mutex);
    while (!m_Queue.empty() || m_Busy) m_Changed.Wait(m_Mutex);
}

void CDigestWorker::Run(void* self) { static_cast<CDigestWorker*>(self)->Loop(); }

void CDigestWorker::Loop() {
    CMutexLock lock(m_Mutex);
    for (;;) {
        while (!m_Stop && m_Queue.empty()) m_Changed.Wait(m_Mutex);
        if (m_Stop) return;
        SBlock block = std::move(m_Queue.front());
        m_Queue.pop_front();
        m_Busy = true;
        // The sink runs unlocked so that the owner can queue more meanwhile; m_Busy keeps Drain
        // waiting even when the queue is already empty.
        m_Mutex.Unlock();
        m_Sink(block.bytes.data(), block.n);
        m_Mutex.Lock();
        m_Busy = false;
        if (m_Stop) return;  // the destructor dropped the count with the queue
        // Subtracted only after the sink returns, so the block being processed still counts
        // against kMaxQueued.
        m_Queued -= block.n;
        if (m_Spare.size() < kMaxSpares) m_Spare.push_back(std::move(block.bytes));
        m_Changed.Broadcast();
    }
}

}  // namespace velko
