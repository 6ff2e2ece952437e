#pragma once
// Heap figures for tests that show memory stays bounded by what a peer actually sends (never by
// time): the bytes allocated now, and while a CAllocationWatch lives, the peak of the allocated
// bytes and the largest single block. The sanitizers' allocators give exact figures and hooks;
// a build without them has only glibc's current figure (mallinfo2), and no watch.
#include <atomic>
#include <cstddef>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define VELKO_ALLOCATION_WATCH 1
// The sanitizer runtimes' allocator interface (GCC installs no header for it).
extern "C" {
size_t __sanitizer_get_current_allocated_bytes(void);
int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*, size_t),
                                               void (*free_hook)(const volatile void*));
}
#else
#include <malloc.h>
#endif

namespace velko::testing {

inline size_t AllocatedBytes() {
#if defined(VELKO_ALLOCATION_WATCH)
    return __sanitizer_get_current_allocated_bytes();
#else
    struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd;
#endif
}

namespace detail {
struct SAllocationFigures {
    std::atomic<bool> watching{false};
    std::atomic<size_t> peak{0};
    std::atomic<size_t> largest{0};
};
inline SAllocationFigures& Figures() {
    static SAllocationFigures figures;
    return figures;
}
#if defined(VELKO_ALLOCATION_WATCH)
inline void OnMalloc(const volatile void*, size_t size) {
    SAllocationFigures& f = Figures();
    if (!f.watching.load(std::memory_order_relaxed)) return;
    size_t seen = f.largest.load(std::memory_order_relaxed);
    while (size > seen && !f.largest.compare_exchange_weak(seen, size)) {}
    const size_t now = __sanitizer_get_current_allocated_bytes();
    seen = f.peak.load(std::memory_order_relaxed);
    while (now > seen && !f.peak.compare_exchange_weak(seen, now)) {}
}
inline void OnFree(const volatile void*) {}
#endif
}  // namespace detail

// Watches every allocation of the process from construction to destruction (one watch at a
// time). Available() is false without a sanitizer allocator; the figures are then zero.
class CAllocationWatch {
public:
    CAllocationWatch() : m_Start(AllocatedBytes()) {
#if defined(VELKO_ALLOCATION_WATCH)
        static const bool installed =
            __sanitizer_install_malloc_and_free_hooks(&detail::OnMalloc, &detail::OnFree) != 0;
        m_Available = installed;
#endif
        detail::Figures().peak = m_Start;
        detail::Figures().largest = 0;
        detail::Figures().watching = true;
    }
    ~CAllocationWatch() { detail::Figures().watching = false; }
    CAllocationWatch(const CAllocationWatch&) = delete;
    CAllocationWatch& operator=(const CAllocationWatch&) = delete;

    static bool Available() {
#if defined(VELKO_ALLOCATION_WATCH)
        return true;
#else
        return false;
#endif
    }
    // The highest figure reached above the start.
    size_t Peak() const {
        const size_t peak = detail::Figures().peak;
        return m_Available && peak > m_Start ? peak - m_Start : 0;
    }
    size_t LargestBlock() const { return m_Available ? size_t(detail::Figures().largest) : 0; }
    // Allocated now above the start (0 when less).
    size_t Now() const {
        const size_t now = AllocatedBytes();
        return now > m_Start ? now - m_Start : 0;
    }

private:
    size_t m_Start;
    bool m_Available = false;
};

}  // namespace velko::testing
