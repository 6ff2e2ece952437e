#pragma once
// Hashes a large download's content on a thread of its own, so that the thread storing the
// chunks (the main loop, under the transfer module's mutex) only writes them. The digest sees
// exactly the bytes handed to Update, in the order handed over; its side log's records are
// written by the worker as it passes each mark, so they only ever describe bytes already written
// to the file (Update is called after the write).
//
// Threads: Start, Update, Drain and the destructor are called by the transfer's owner only (one
// thread at a time, as CFileTransfer is). The worker thread touches the digest only between Start
// and the destructor's join; the owner must not use the digest itself in between except after
// Drain returned.
//
// Memory: at most kMaxQueued bytes wait for the worker; Update blocks until there is room, so a
// worker slower than the network paces the download as hashing inline would.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

#include "common/base/RefCounted.h"
#include "common/base/Thread.h"
#include "common/text/ResumableMd5.h"

namespace velko {

class CDigestWorker : private CNoncopyable {
public:
    static constexpr size_t kMaxQueued = 8 << 20;

    explicit CDigestWorker(CSmartPtr<CResumableMd5*> digest);
    // Drops what still waits (the transfer ended without needing the digest) and joins.
    ~CDigestWorker();

    // Starts the thread; 0, or the creation error (the caller then goes on hashing inline).
    int Start();
    // Copies the bytes for the worker.
    void Update(const void* data, size_t n);
    // Returns once every byte handed over is in the digest.
    void Drain();

private:
    static void Run(void* self);
    void Loop();

    CSmartPtr<CResumableMd5*> m_Digest;
    CMutex m_Mutex{CMutex::Normal};
    CCondition m_Changed;
    std::deque<std::vector<uint8_t>> m_Queue;  // guarded by m_Mutex
    std::vector<std::vector<uint8_t>> m_Spare;  // guarded by m_Mutex; emptied blocks for reuse
    size_t m_Queued = 0;                        // guarded by m_Mutex; bytes in m_Queue
    bool m_Busy = false;                        // guarded by m_Mutex; the worker hashes a block
    bool m_Stop = false;                        // guarded by m_Mutex
    CThread m_Thread;
};

}  // namespace velko
