// The sync side's small adapters: the transfer monitor's fan-out to its observers, and the
// watcher handle over a real inotify stream on a private folder, with the virtual clock closing
// the stream's latency window.
#include <gtest/gtest.h>

#include <fstream>
#include <mutex>

#include "Agent/FileSystem/testing/WatcherTestSupport.h"
#include "Agent/sync/engine/TransferMonitor.h"
#include "Agent/sync/host/SyncFsEventsWatcher.h"
#include "platform/clock/Clock.h"
#include "tests/support/TempFolder.h"

namespace velko {
namespace {

// Each notification becomes one line, "<name> <event> <path> <size>", in a list that several
// observers share, so the list also shows the order of calls between observers. The item pointer
// is never looked at, which is why the test can pass nullptr for it.
class CRecordingObserver : public sync::CTransferMonitorClient {
public:
    explicit CRecordingObserver(std::string name, std::vector<std::string>& out) : m_Name(std::move(name)), m_Out(out) {}
    void TransferItemCacheStarted(const std::string& p, sync::CSyncItem*, int64_t n) override { Note("cache", p, n); }
    void TransferItemSendStarted(const std::string& p, sync::CSyncItem*, int64_t n) override { Note("send", p, n); }
    // The outcome becomes part of the event word: error "TIMEOUT" is noted as "sent:TIMEOUT", a
    // null error as "sent:ok". The null check has to stay, since a std::string must not be built
    // from a null pointer.
    void TransferItemSendFinished(const std::string& p, sync::CSyncItem*, int64_t n, const char* error) override {
        Note(std::string("sent:") + (error ? error : "ok"), p, n);
    }
    void TransferItemReceiveStarted(const std::string& p, sync::CSyncItem*, int64_t n) override { Note("recv", p, n); }
    void TransferItemReceived(const std::string& p, sync::CSyncItem*, int64_t n) override { Note("received", p, n); }
    void TransferItemReceiveDropped(const std::string& p, sync::CSyncItem*, int64_t n) override {
        Note("dropped", p, n);
    }

private:
    void Note(const std::string& what, const std::string& path, int64_t size) {
        m_Out.push_back(m_Name + " " + what + " " + path + " " + std::to_string(size));
    }
    std::string m_Name;
    // Held by reference, so the list must outlive the observer; the test declares it first.
    std::vector<std::string>& m_Out;
};

using Strings = std::vector<std::string>;

TEST(TransferMonitorTest, EventsReachEveryRegistrationInOrderAndOneUnregisterRemovesAll) {
    Strings heard;
    CRecordingObserver a("a", heard), b("b", heard), unknown("u", heard);
    sync::CTransferMonitor monitor;
    // No observer: nothing happens.
    monitor.NotifyItemSendStarted("/x", nullptr, 1);
    EXPECT_TRUE(heard.empty());
    // One observer is registered twice, on both sides of the other, so the expected order a, b, a
    // shows both that duplicates are kept and that calls follow registration order.
    monitor.RegisterClient(&a);
    monitor.RegisterClient(&b);
    monitor.RegisterClient(&a);
    // These five notifications share one signature and can run through a member pointer. The
    // send-finished one takes an extra error argument and is checked separately below.
    struct SCase {
        void (sync::CTransferMonitor::*notify)(const std::string&, sync::CSyncItem*, int64_t);
        const char* what;
    } cases[] = {{&sync::CTransferMonitor::NotifyItemCacheStarted, "cache"},
                 {&sync::CTransferMonitor::NotifyItemSendStarted, "send"},
                 {&sync::CTransferMonitor::NotifyItemReceiveStarted, "recv"},
                 {&sync::CTransferMonitor::NotifyItemReceived, "received"},
                 {&sync::CTransferMonitor::NotifyItemReceiveDropped, "dropped"}};
    for (const SCase& c : cases) {
        heard.clear();
        (monitor.*c.notify)("/p", nullptr, 7);
        // For the first case the tail is " cache /p 7", so the list must read "a cache /p 7", "b
        // cache /p 7", "a cache /p 7".
        const std::string tail = std::string(" ") + c.what + " /p 7";
        EXPECT_EQ(heard, (Strings{"a" + tail, "b" + tail, "a" + tail})) << c.what;
    }
    heard.clear();
    monitor.NotifyItemSendFinished("/p", nullptr, 3, "TIMEOUT");
    monitor.NotifyItemSendFinished("/p", nullptr, 3, nullptr);
    EXPECT_EQ(heard, (Strings{"a sent:TIMEOUT /p 3", "b sent:TIMEOUT /p 3", "a sent:TIMEOUT /p 3", "a sent:ok /p 3",
                              "b sent:ok /p 3", "a sent:ok /p 3"}));
    // Removing an observer that was never registered leaves all three registrations; removing a
    // then drops both of its own, from 3 to 1.
    monitor.UnregisterClient(&unknown);
    EXPECT_EQ(monitor.ClientCount(), 3u);
    monitor.UnregisterClient(&a);
    EXPECT_EQ(monitor.ClientCount(), 1u);
    heard.clear();
    monitor.NotifyItemReceived("/q", nullptr, 2);
    EXPECT_EQ(heard, (Strings{"b received /q 2"}));
}

// Records the path reports; every other report is unexpected here.
class CPathClient final : public sync::CWatcherClient {
public:
    // The lock is needed because reports come in while the test thread may be reading the list.
    // The suffix makes a recursive report differ from the plain path the test expects.
    void OnWatcherNotifyPathChanged(const std::string& path, bool recursive) override {
        std::lock_guard<std::mutex> g(m_Lock);
        m_Paths.push_back(path + (recursive ? " recursive" : ""));
    }
    void OnWatcherNotifyFileSettled(const std::string& path) override {
        std::lock_guard<std::mutex> g(m_Lock);
        m_Paths.push_back("settled " + path);
    }
    // Returns a copy taken under the lock, so the caller can compare it while further reports
    // arrive.
    Strings Paths() {
        std::lock_guard<std::mutex> g(m_Lock);
        return m_Paths;
    }
    // An unexpected report leaves "other" in the list, which breaks the exact comparison in the
    // test.
    void OnWatcherNotifyItemCreated(const std::string&, long long, const CDirectoryEntry&) override { Other(); }
    void OnWatcherNotifyItemChanged(const std::string&, long long, const CDirectoryEntry&) override { Other(); }
    void OnWatcherNotifyItemDeleted(const std::string&, long long, const CDirectoryEntry&) override { Other(); }
    void OnWatcherNotifyItemRenamed(const std::string&, long long, const std::string&) override { Other(); }
    bool OnWatcherHasDeletePermissions(const std::string&) override { return true; }
    void OnWatcherNotifyItemCreated(long long, long long, const CDirectoryEntry&) override { Other(); }
    void OnWatcherNotifyItemChanged(long long, long long, const CDirectoryEntry&) override { Other(); }
    void OnWatcherNotifyItemDeleted(long long, long long, const CDirectoryEntry&) override { Other(); }
    void OnWatcherNotifyItemRenamed(long long, long long, const std::string&) override { Other(); }
    void OnWatcherNotifyPathChanged(long long, bool) override { Other(); }

private:
    void Other() {
        std::lock_guard<std::mutex> g(m_Lock);
        m_Paths.push_back("other");
    }
    std::mutex m_Lock;
    Strings m_Paths;
};

class SyncFsEventsWatcherTest : public ::testing::Test {
protected:
    // The members exist by now but the thread starts only in SetUp, so its loop runs on the
    // virtual clock from the beginning.
    SyncFsEventsWatcherTest() { platform::SetClock(&m_Clock); }
    // The thread goes first, so that its loop is gone before the virtual clock is withdrawn.
    ~SyncFsEventsWatcherTest() override {
        m_Thread.reset();
        platform::SetClock(nullptr);
    }
    void SetUp() override {
        m_Root = m_Temp.MakeFolder("project");
        ASSERT_TRUE(m_Thread->Start());
    }
    platform::CEventLoop* Loop() { return m_Thread->GetLoop().Get(); }
    // Lets the loop read the kernel's events, then closes the latency window.
    void CloseWindow() {
        testing::CWorkerFixture::SettleLoop(Loop());
        // The extra 0.1 puts the time clearly past the end of the window, not on its edge.
        m_Clock.Advance(CFsEventsWatcher::kLatency + 0.1);
        // Virtual time moves without waking anyone, so the loop must be told to look at its timers
        // again.
        Loop()->ClockChanged();
        testing::RunFenced(Loop());
        // A second round gives work queued during the first its turn.
        testing::RunFenced(Loop());
    }

    // Declared first and so destroyed last, after the thread that uses it.
    platform::CVirtualClock m_Clock;
    testing::CTempFolder m_Temp;
    std::string m_Root;
    std::unique_ptr<CThreadWithLoop> m_Thread = std::make_unique<CThreadWithLoop>("test-watch");
};

// The written file is named at once, as settled; its folder when the window closes.
TEST_F(SyncFsEventsWatcherTest, AChangedFolderReachesTheClientAsItsPath) {
    // Declared before the watcher, which holds a pointer to it and is therefore destroyed first.
    CPathClient client;
    std::unique_ptr<CSyncFsEventsWatcher> watcher = CSyncFsEventsWatcher::Start(m_Root, *m_Thread, &client);
    ASSERT_TRUE(watcher);
    std::ofstream(m_Root + "/a.txt") << "x";
    testing::CWorkerFixture::SettleLoop(Loop());
    // The clock has not moved yet, so the folder's own report must still be missing here.
    EXPECT_EQ(client.Paths(), (Strings{"settled " + m_Root + "/a.txt"}));
    CloseWindow();
    EXPECT_EQ(client.Paths(), (Strings{"settled " + m_Root + "/a.txt", m_Root}));
}

TEST_F(SyncFsEventsWatcherTest, AFolderThatCannotBeWatchedGivesNoWatcher) {
    CPathClient client;
    // Two separate refusals, each giving an empty pointer: a folder that does not exist, and an
    // existing folder on a thread that was never started.
    EXPECT_FALSE(CSyncFsEventsWatcher::Start(m_Root + "/missing", *m_Thread, &client));
    CThreadWithLoop stopped("never-started");
    EXPECT_FALSE(CSyncFsEventsWatcher::Start(m_Root, stopped, &client));
}

TEST_F(SyncFsEventsWatcherTest, DestroyingTheWatcherStopsItsStreamBeforeTheClientGoes) {
    // On the heap, so that the test can free it at a chosen moment, right after the watcher.
    auto client = std::make_unique<CPathClient>();
    std::unique_ptr<CSyncFsEventsWatcher> watcher = CSyncFsEventsWatcher::Start(m_Root, *m_Thread, client.get());
    ASSERT_TRUE(watcher);
    // Events waiting in the window when the handle goes: none may reach the (then freed) client.
    std::ofstream(m_Root + "/b.txt") << "x";
    testing::CWorkerFixture::SettleLoop(Loop());
    watcher.reset();
    client.reset();
    // Moves past the window as CloseWindow does. A stream still alive would now report to the
    // freed client; no expectation follows, so such a call would show only as a crash or in a
    // memory checker.
    m_Clock.Advance(CFsEventsWatcher::kLatency + 0.1);
    Loop()->ClockChanged();
    testing::RunFenced(Loop());
    testing::RunFenced(Loop());
}

}  // namespace
}  // namespace velko
