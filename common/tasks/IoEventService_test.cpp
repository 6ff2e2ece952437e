/*
 * Drives the service with a real socket pair and checks what its handlers receive. Handlers run on
 * queue workers, so they pass results through atomics that the test polls, and short sleeps check
 * that nothing more arrives. Events live on the test's stack, which is why a test unregisters them
 * and then waits for their task before returning.
 */
#include "common/tasks/IoEventService.h"

#include <gtest/gtest.h>

#include "tests/support/Waits.h"
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace velko {
namespace {

using namespace std::chrono_literals;

using velko::testing::WaitUntil;

class IoEventServiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, m_Fds), 0);
        ASSERT_TRUE(m_Service.Start());
    }
    void TearDown() override {
        m_Service.Stop();
        m_Queue.Stop();
        // The descriptors go last, once neither the loop nor a handler can use them; -1 marks an
        // end the test closed itself.
        for (int fd : m_Fds)
            if (fd >= 0) close(fd);
    }
    int m_Fds[2] = {-1, -1};
    // The loop occupies one worker for as long as it runs, so handlers need the second.
    CTaskQueue m_Queue{"io", 2};
    // Declared after the queue and therefore destroyed first, since its destructor still calls the
    // queue.
    CIoEventService m_Service{&m_Queue};
};

TEST_F(IoEventServiceTest, ReadinessIsReportedOncePerEdgeWithDataAndEof) {
    std::atomic<int> calls{0};
    std::atomic<long> data{0};
    std::atomic<int> filter{0}, status{0};
    CIoEvent ev(m_Fds[0], nullptr);
    // Set after construction because the handler reads the event it belongs to.
    ev.m_Function = [&] {
        data = ev.Data();
        filter = ev.Filter();
        status = ev.Status();
        // Counted last: once the test sees the new count, the three values above are already
        // stored.
        calls++;
    };
    ASSERT_TRUE(m_Service.Register(ev, kIoEventRead));
    ASSERT_EQ(write(m_Fds[1], "hello", 5), 5);
    ASSERT_TRUE(WaitUntil([&] { return calls == 1; }));
    EXPECT_EQ(filter, kIoEventRead);
    EXPECT_EQ(data, 5);
    EXPECT_EQ(status, 0);
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(calls, 1);  // edge-triggered: unread data is not reported again

    ASSERT_EQ(write(m_Fds[1], "!", 1), 1);
    ASSERT_TRUE(WaitUntil([&] { return calls == 2; }));
    // The handler reads nothing, so the 5 old bytes and the new one add up to 6.
    EXPECT_EQ(data, 6);
    close(m_Fds[1]);
    m_Fds[1] = -1;
    ASSERT_TRUE(WaitUntil([&] { return calls == 3; }));
    EXPECT_EQ(status & CIoEvent::kStatusEof, CIoEvent::kStatusEof);
    EXPECT_TRUE(m_Service.Unregister(ev, kIoEventRead));
    EXPECT_FALSE(m_Service.Unregister(ev, kIoEventRead));  // no longer registered
    m_Queue.WaitForTask(&ev);
}

TEST_F(IoEventServiceTest, ReadAndWriteEventsOnOneDescriptor) {
    std::atomic<int> reads{0}, writes{0};
    CIoEvent reader(m_Fds[0], [&] { reads++; });
    CIoEvent writer(m_Fds[0], [&] { writes++; });
    ASSERT_TRUE(m_Service.Register(writer, kIoEventWrite));  // writable at once
    // At least one, not exactly one: adding the reader modifies the same epoll entry, which can
    // report writability again.
    ASSERT_TRUE(WaitUntil([&] { return writes >= 1; }));
    EXPECT_EQ(writer.Filter(), kIoEventWrite);
    ASSERT_TRUE(m_Service.Register(reader, kIoEventRead));
    ASSERT_EQ(write(m_Fds[1], "x", 1), 1);
    ASSERT_TRUE(WaitUntil([&] { return reads >= 1; }));
    EXPECT_TRUE(m_Service.Unregister(writer, kIoEventWrite));
    int writesAfter = writes;
    ASSERT_EQ(write(m_Fds[1], "y", 1), 1);  // the read registration survives
    ASSERT_TRUE(WaitUntil([&] { return reads >= 2; }));
    std::this_thread::sleep_for(10ms);
    EXPECT_EQ(writes, writesAfter);
    EXPECT_TRUE(m_Service.Unregister(reader, kIoEventRead));
    m_Queue.WaitForTask(&reader);
    m_Queue.WaitForTask(&writer);
}

TEST_F(IoEventServiceTest, StopEndsTheLoopAndRefusesRegistrations) {
    ASSERT_TRUE(WaitUntil([&] { return m_Queue.RunningCount() == 1; }));
    m_Service.Stop();
    EXPECT_FALSE(m_Service.IsOpen());
    // Start refuses while the old loop is still active, so the restart below depends on this wait.
    m_Queue.WaitForTask(&m_Service);
    EXPECT_EQ(m_Queue.RunningCount(), 0u);
    CIoEvent ev(m_Fds[0], [] {});
    EXPECT_FALSE(m_Service.Register(ev, kIoEventRead));
    // A restart serves new registrations.
    ASSERT_TRUE(m_Service.Start());
    std::atomic<int> reads{0};
    ev.m_Function = [&] { reads++; };
    ASSERT_TRUE(m_Service.Register(ev, kIoEventRead));
    ASSERT_EQ(write(m_Fds[1], "z", 1), 1);
    ASSERT_TRUE(WaitUntil([&] { return reads == 1; }));
    EXPECT_TRUE(m_Service.Unregister(ev, kIoEventRead));
    m_Queue.WaitForTask(&ev);
}

TEST(IoEventService, StoppingTheQueueStopsTheService) {
    // One worker is enough here, as no handler has to run beside the loop.
    CTaskQueue queue("io", 1);
    CIoEventService service(&queue);
    ASSERT_TRUE(service.Start());
    ASSERT_TRUE(WaitUntil([&] { return queue.RunningCount() == 1; }));
    // The service is not stopped directly; the queue reaches it through RequestCancelTask.
    queue.Stop();
    EXPECT_FALSE(service.IsOpen());
}

}  // namespace
}  // namespace velko
