#include "client/common/ui/GuiThreadCalls.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>

#include <atomic>
#include <map>
#include <thread>
#include <vector>

#include "client/common/ui/testing/UiTestApp.h"

namespace velko::ui {
namespace {

// Workers post numbered calls that write plain (unsynchronised) state of the GUI thread: each
// must run there, after what its worker wrote before posting, and in each worker's order. Under
// ThreadSanitizer a hand-over it cannot see fails the run.
TEST(GuiThreadCalls, WorkersCallsRunOnTheGuiThreadInTheirOrder) {
    QApplication& app = testing::UiTestApp();
    constexpr int kWorkers = 4;
    constexpr int kCalls = 200;
    struct SPayload {
        int worker = 0;
        int index = 0;
    };
    std::map<int, std::vector<int>> seen;  // GUI thread only
    int offThread = 0;                     // GUI thread only
    std::atomic<int> done{0};
    CGuiThreadQueue* queue = GuiThreadQueue();
    ASSERT_NE(nullptr, queue);
    std::vector<std::thread> workers;
    for (int w = 0; w < kWorkers; ++w) {
        workers.emplace_back([&, w] {
            for (int i = 0; i < kCalls; ++i) {
                auto* payload = new SPayload;  // written here, read there
                payload->worker = w;
                payload->index = i;
                PostToGuiThread(queue, [&, payload] {
                    if (QThread::currentThread() != app.thread()) ++offThread;
                    seen[payload->worker].push_back(payload->index);
                    delete payload;
                    done.fetch_add(1);
                });
            }
        });
    }
    QElapsedTimer limit;
    limit.start();
    while (done.load() < kWorkers * kCalls && limit.elapsed() < 30000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    for (std::thread& t : workers) t.join();
    QCoreApplication::processEvents();
    ASSERT_EQ(kWorkers * kCalls, done.load());
    EXPECT_EQ(0, offThread);
    for (int w = 0; w < kWorkers; ++w) {
        ASSERT_EQ(size_t(kCalls), seen[w].size()) << w;
        for (int i = 0; i < kCalls; ++i) EXPECT_EQ(i, seen[w][i]) << w;
    }
}

}  // namespace
}  // namespace velko::ui
