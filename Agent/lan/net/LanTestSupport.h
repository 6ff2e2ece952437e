#pragma once
// Shared by the LAN transport's tests: certificates made by the openssl tool, loaded into the
// holder the connections take, and a task runtime on a virtual clock.
#include <openssl/pem.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <functional>
#include <initializer_list>
#include <future>
#include <memory>
#include <string>

#include "Agent/shell/net/SslConnection.h"
#include "common/tasks/IoEventService.h"
#include "common/tasks/Task.h"
#include "common/tasks/TimerService.h"
#include "platform/clock/Clock.h"
#include "tests/support/Waits.h"

namespace velko::lan_test {

inline bool LoadCertificate(const std::string& prefix, STlsCertificate& out) {
    FILE* crt = fopen((prefix + ".crt").c_str(), "r");
    FILE* key = fopen((prefix + ".key").c_str(), "r");
    if (crt) out.certificate = PEM_read_X509(crt, nullptr, nullptr, nullptr);
    if (key) out.key = PEM_read_PrivateKey(key, nullptr, nullptr, nullptr);
    if (crt) fclose(crt);
    if (key) fclose(key);
    return out.certificate && out.key;
}

inline std::string Signature(const STlsCertificate& c) { return CSslConnection::GetCertificateInfo(c).fingerprint; }

// A queue with its I/O and timer services, the timers on a virtual clock installed as the
// process clock for the runtime's life.
class CRuntime {
public:
    CRuntime() {
        platform::SetClock(&clock);
        io.Start();
        timers.Start();
    }
    ~CRuntime() { Stop(); }
    void Stop() {
        if (m_Stopped) return;
        m_Stopped = true;
        io.Stop();
        timers.Stop();
        queue.Stop();
        platform::SetClock(nullptr);
    }

    // Runs fn as a task of the context and waits for it; false when it did not run in time.
    bool Run(CTaskContext* context, std::function<void()> fn) {
        auto done = std::make_shared<std::promise<void>>();
        auto future = done->get_future();
        queue.Submit([fn, done] {
            fn();
            done->set_value();
        }, context);
        return future.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    }

    // Moves the clock by `seconds` and returns once every timer due by then has run on the
    // given contexts: a probe timer due right after them is seen to fire, then a task of each
    // context runs (after any of its timers submitted before it).
    bool AdvanceAndSettle(double seconds, std::initializer_list<CTaskContext*> contexts) {
        std::atomic<bool> fired{false};
        CTimerTask probe([&](CTimerTask*) { fired = true; });
        // The probe falls due just after everything due by `seconds`, so the timer service
        // hands those to the queue before it.
        clock.Advance(seconds + 1e-6);
        timers.Schedule(probe, 0, 0);
        const bool ok = testing::WaitUntil([&] { return fired.load(); });
        timers.Cancel(probe);
        queue.WaitForTask(&probe);
        for (CTaskContext* context : contexts) {
            if (!Run(context, [] {})) return false;
        }
        return ok;
    }

    // The wall clock starts an hour after the real time: the tests' certificates are made by the
    // openssl tool, valid from the second they were made (also after the runtime) for two days.
    platform::CVirtualClock clock{1000.0, double(time(nullptr)) + 3600.0 - platform::kAbsoluteTimeIntervalSince1970};
    CTaskQueue queue{"zmr-lantest", 3};
    CIoEventService io{&queue};
    CTimerService timers{&queue};

private:
    bool m_Stopped = false;
};

}  // namespace velko::lan_test
