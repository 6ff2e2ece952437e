#pragma once
// The inactivity notifier's timer on a run loop: a CTimer armed on the calling thread's loop.
#include <functional>
#include <utility>

#include "common/runtime/RunLoop.h"
#include "common/system/UserInactivity.h"

namespace velko::system {

class CLoopIdleCheckTimer : public IIdleCheckTimer {
public:
    explicit CLoopIdleCheckTimer(std::function<void()> onFire)
        : m_Timer([fire = std::move(onFire)](CTimer*) { fire(); }) {}
    bool RegisterAsTimer(double initialDelay, double interval) override {
        return m_Timer.RegisterAsTimer(initialDelay, interval);
    }
    void Unregister() override { m_Timer.Unregister(); }

private:
    CTimer m_Timer;
};

}  // namespace velko::system
