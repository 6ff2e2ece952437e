/*
 * Checks the logind-backed idle source against a fake logind on a private D-Bus daemon, so the
 * machine's own session plays no part. The fixture owns the daemon and installs a virtual clock; a
 * test then starts the fake service, creates a source on the same bus address and compares the
 * seconds it returns with the times it published. The fake answers from its own thread because the
 * source's call blocks the test thread. A service has to own the bus name before the source is
 * created, otherwise creation yields null.
 */
#include <gtest/gtest.h>
#include <systemd/sd-bus.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/system/UserInactivity.h"
#include "common/system/testing/PrivateBus.h"
#include "platform/clock/Clock.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/TempFolder.h"

namespace velko {
namespace {

// The wall clock the source reads: Unix seconds kUnixNow.
constexpr double kAbsoluteNow = 800000000.0;
// Whole Unix seconds; the tests subtract from it and multiply by 1000000, because IdleSinceHint is
// given in microseconds.
constexpr uint64_t kUnixNow = uint64_t(kAbsoluteNow + platform::kAbsoluteTimeIntervalSince1970);

using velko::testing::CPrivateBus;

// logind as far as the source asks it: the session object with its two idle properties, served
// from a thread of its own. While stalled it takes calls but answers none.
class CFakeLogind {
public:
    // A failed step returns early with m_Ready false and no thread. Name and object are registered
    // before the thread starts, so two threads do not use the connection at once; calls that
    // arrive early wait in its queue until Serve runs.
    explicit CFakeLogind(const std::string& address) {
        if (sd_bus_new(&m_Bus) < 0 || sd_bus_set_address(m_Bus, address.c_str()) < 0 ||
            sd_bus_set_bus_client(m_Bus, 1) < 0 || sd_bus_start(m_Bus) < 0)
            return;
        if (sd_bus_request_name(m_Bus, "org.freedesktop.login1", 0) < 0) return;
        if (sd_bus_add_object_vtable(m_Bus, nullptr, "/org/freedesktop/login1/session/auto",
                                     "org.freedesktop.login1.Session", kVtable, this) < 0)
            return;
        m_Ready = true;
        m_Thread = std::thread([this] { Serve(); });
    }
    // The thread must be joined before the connection is released, because Serve uses m_Bus
    // without a lock. After a failed constructor there is no thread to join and m_Bus may be null.
    ~CFakeLogind() {
        {
            std::lock_guard<std::mutex> lock(m_Lock);
            m_Stop = true;
            m_Stalled = false;
        }
        m_Wake.notify_all();
        if (m_Thread.joinable()) m_Thread.join();
        if (m_Bus) sd_bus_flush_close_unref(m_Bus);
    }
    bool Ready() const { return m_Ready; }
    // The two values are stored separately, so call this between checks; a check running meanwhile
    // could read the new hint with the old time.
    void Set(bool hint, uint64_t sinceMicroseconds) {
        m_Hint = hint;
        m_Since = sinceMicroseconds;
    }
    // Serve tests the flag again after sd_bus_wait returns, so a call that ends that wait stays
    // queued. After release the queued calls are answered first.
    void Stall(bool stalled) {
        {
            std::lock_guard<std::mutex> lock(m_Lock);
            m_Stalled = stalled;
        }
        m_Wake.notify_all();
    }

private:
    static int GetHint(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void* self,
                       sd_bus_error*) {
        // sd-bus reads a "b" argument as an int, hence the explicit 1 or 0.
        return sd_bus_message_append(reply, "b", static_cast<CFakeLogind*>(self)->m_Hint.load() ? 1 : 0);
    }
    static int GetSince(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void* self,
                        sd_bus_error*) {
        return sd_bus_message_append(reply, "t", static_cast<CFakeLogind*>(self)->m_Since.load());
    }
    // The offsets are 0, so the getters receive the object's own pointer as self. The table is
    // static because sd-bus keeps using it while the object is registered.
    static constexpr sd_bus_vtable kVtable[] = {
        SD_BUS_VTABLE_START(0),
        SD_BUS_PROPERTY("IdleHint", "b", GetHint, 0, 0),
        SD_BUS_PROPERTY("IdleSinceHint", "t", GetSince, 0, 0),
        SD_BUS_VTABLE_END,
    };

    void Serve() {
        for (;;) {
            {
                std::unique_lock<std::mutex> lock(m_Lock);
                m_Wake.wait(lock, [this] { return m_Stop || !m_Stalled; });
                if (m_Stop) return;
            }
            // A positive result means something was handled and more may be queued, so the wait
            // comes after the queue is drained.
            if (sd_bus_process(m_Bus, nullptr) > 0) continue;
            // The wait is bounded to 20 ms because notifying m_Wake does not interrupt it; a stop
            // or stall is noticed when it ends.
            sd_bus_wait(m_Bus, 20000);
        }
    }

    sd_bus* m_Bus = nullptr;
    bool m_Ready = false;
    // Written by the test thread and read by the getters on the serving thread.
    std::atomic<bool> m_Hint{false};
    std::atomic<uint64_t> m_Since{0};
    std::mutex m_Lock;
    std::condition_variable m_Wake;
    bool m_Stop = false;     // guarded by m_Lock
    bool m_Stalled = false;  // guarded by m_Lock
    std::thread m_Thread;
};

class LogindIdleSourceTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Skipping here also skips the test body, while TearDown still runs.
        if (m_Bus.Address().empty()) GTEST_SKIP() << "dbus-daemon did not start";
        platform::SetClock(&m_Clock);
    }
    // The process clock must stop pointing at m_Clock before the fixture destroys it.
    void TearDown() override { platform::SetClock(nullptr); }

    platform::CVirtualClock m_Clock{1000.0, kAbsoluteNow};
    CPrivateBus m_Bus;
};

// One source serves the whole table, so a value kept from an earlier row would show up. In the
// fourth row the idle start lies 1500000 microseconds before now, which gives 1.5 seconds; a
// future start gives 0 and a missing one -1.
TEST_F(LogindIdleSourceTest, IdleHintTable) {
    CFakeLogind logind(m_Bus.Address());
    ASSERT_TRUE(logind.Ready());
    auto source = system::CreateLogindIdleSource(m_Bus.Address());
    ASSERT_NE(source, nullptr);
    struct SCase {
        bool hint;
        uint64_t since;
        double seconds;
    };
    for (const SCase& c : std::vector<SCase>{{false, 0, 0},
                                             {false, (kUnixNow - 500) * 1000000, 0},  // active: the time is old
                                             {true, (kUnixNow - 120) * 1000000, 120},
                                             {true, kUnixNow * 1000000 - 1500000, 1.5},
                                             {true, (kUnixNow + 60) * 1000000, 0},  // a start in the future
                                             {true, 0, -1}}) {                      // idle since unknown
        logind.Set(c.hint, c.since);
        EXPECT_DOUBLE_EQ(source->SecondsSinceLastInput(), c.seconds) << c.hint << " " << c.since;
    }
}

TEST_F(LogindIdleSourceTest, WithoutLogindThereIsNoSource) {
    // Here the bus runs but nobody owns the logind name; the next line has no bus at all.
    EXPECT_EQ(system::CreateLogindIdleSource(m_Bus.Address()), nullptr);
    EXPECT_EQ(system::CreateLogindIdleSource("unix:path=/nonexistent/bus"), nullptr);
}

// A logind that takes the call and never answers costs one check its time-out, then the source
// answers "unknown" (which the notifier counts as activity).
TEST_F(LogindIdleSourceTest, StalledLogindIsUnknownAfterTheTimeout) {
    CFakeLogind logind(m_Bus.Address());
    ASSERT_TRUE(logind.Ready());
    // Created while logind still answers, so the stall hits the check and not the creation.
    auto source = system::CreateLogindIdleSource(m_Bus.Address());
    ASSERT_NE(source, nullptr);
    logind.Set(true, (kUnixNow - 90) * 1000000);
    logind.Stall(true);
    EXPECT_EQ(source->SecondsSinceLastInput(), -1);
    logind.Stall(false);
    // The same source must recover after a time-out without being created anew.
    EXPECT_DOUBLE_EQ(source->SecondsSinceLastInput(), 90);
}

// Without a display the default source is logind's when logind answers on the system bus.
TEST_F(LogindIdleSourceTest, DefaultSourceTakesLogindAfterX11) {
    CFakeLogind logind(m_Bus.Address());
    ASSERT_TRUE(logind.Ready());
    logind.Set(true, (kUnixNow - 300) * 1000000);
    testing::CEnvGuard display("DISPLAY");
    // libsystemd takes the system bus address from this variable, so it must be set before the
    // default source is created.
    testing::CEnvGuard systemBus("DBUS_SYSTEM_BUS_ADDRESS", m_Bus.Address());
    auto source = system::CreateDefaultIdleSource();
    ASSERT_NE(source, nullptr);
    EXPECT_DOUBLE_EQ(source->SecondsSinceLastInput(), 300);
}

}  // namespace
}  // namespace velko
