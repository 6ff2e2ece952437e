#pragma once
// Hashes a large stream's bytes on a thread of its own, so that the thread moving them (a
// download's chunk writes, a copy's reads and writes) does not also spend its time hashing. The
// sink sees exactly the bytes handed to Update or Submit, in the order handed over, each block once
// its caller is done with it (a download hands a chunk over after writing it, so a side log the
// sink writes only ever describes bytes already in the file).
//
// Threads: Start, Update, TakeBlock, Submit, Drain and the destructor are called by one owner
// thread at a time. The sink runs on the worker thread only, between Start and the destructor's
// join; whatever the sink feeds must not be used by the owner in between except after Drain
// returned.
//
// Memory: Update copies the bytes; a caller that reads them into a buffer of its own can instead
// fill a block taken from the worker (TakeBlock) and hand it over (Submit), so the bytes are not
// copied at all. At most kMaxQueued bytes wait for the worker, and Update and Submit block until
// there is room, so a worker slower than the stream paces it as hashing inline would.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <vector>

#include "common/base/RefCounted.h"
#include "common/base/Thread.h"

namespace velko {

class CDigestWorker : private CNoncopyable {
public:
    static constexpr size_t kMaxQueued = 8 << 20;
    // Hashed blocks kept for TakeBlock and Update; a stream ahead of the worker takes them back
    // one by one, so a few are enough.
    static constexpr size_t kMaxSpares = 16;
    using Sink = std::function<void(const uint8_t* bytes, size_t n)>;

    explicit CDigestWorker(Sink sink);
    // Drops what still waits (the stream ended without needing the digest) and joins; a block
    // the sink has begun is finished first.
    ~CDigestWorker();

    // Starts the thread; 0, or the creation error (the owner then goes on hashing inline).
    int Start();
    // Copies the bytes for the worker.
    void Update(const void* data, size_t n);
    // A block of at least n bytes, one the worker is done with when there is one; the caller owns
    // it until Submit.
    std::vector<uint8_t> TakeBlock(size_t n);
    // Hands the first n bytes of block over (n no more than its size); the block is the worker's
    // from here on.
    void Submit(std::vector<uint8_t> block, size_t n);
    // Returns once every byte handed over went through the sink.
    void Drain();

private:
    static void Run(void* self);
    void Loop();

    Sink m_Sink;
    CMutex m_Mutex{CMutex::Normal};
    CCondition m_Changed;
    struct SBlock {
        std::vector<uint8_t> bytes;
        size_t n = 0;  // the bytes to hash, from the start of the block
    };
    std::deque<SBlock> m_Queue;                 // guarded by m_Mutex
    std::vector<std::vector<uint8_t>> m_Spare;  // guarded by m_Mutex; hashed blocks for reuse
    size_t m_Queued = 0;                        // guarded by m_Mutex; bytes in m_Queue
    bool m_Busy = false;                        // guarded by m_Mutex; the sink has a block
    bool m_Stop = false;                        // guarded by m_Mutex
    CThread m_Thread;
};

}  // namespace velko
