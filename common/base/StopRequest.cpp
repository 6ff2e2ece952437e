#include "common/base/StopRequest.h"

#include <atomic>

namespace velko {

namespace {

// Constant-initialised, trivially destroyed: usable from a signal handler at any time.
std::atomic<bool> g_StopRequested{false};
static_assert(std::atomic<bool>::is_always_lock_free);

}  // namespace

void RequestStop() noexcept { g_StopRequested.store(true, std::memory_order_relaxed); }

bool StopRequested() noexcept { return g_StopRequested.load(std::memory_order_relaxed); }

void ClearStopRequestForTest() noexcept { g_StopRequested.store(false, std::memory_order_relaxed); }

}  // namespace velko
