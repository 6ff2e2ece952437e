#include "common/notify/AgentEventQueue.h"

#include <gtest/gtest.h>

#include "common/base/Logger.h"

#include <optional>
#include <stdexcept>
#include <thread>
#include <string>
#include <vector>

namespace velko {
namespace {

// Records what the sender posts, as "agent/event/path" texts.
class CRecorder {
public:
    CAgentEventQueue::Poster Poster() {
        return [this](const NotificationDictionary& d) {
            CMutexLock lock(m_Mutex);
            m_Posted.push_back(Text(d));
        };
    }
    std::vector<std::string> Posted() {
        CMutexLock lock(m_Mutex);
        return m_Posted;
    }
    static std::string Text(const NotificationDictionary& d) {
        return d.GetString("agent-id").value_or("-") + "/" + d.GetString("event_name").value_or("-") + "/" +
               d.GetString("path").value_or("-") + d.GetString("v").value_or("");
    }

private:
    CMutex m_Mutex;
    std::vector<std::string> m_Posted;
};

std::vector<std::string> Texts(const std::deque<NotificationDictionary>& queue) {
    std::vector<std::string> out;
    for (const auto& d : queue) out.push_back(CRecorder::Text(d));
    return out;
}

void QueuePath(CAgentEventQueue& q, const std::optional<std::string>& agent, const std::string& event,
               const std::optional<std::string>& key, const std::string& path, const std::string& v = "") {
    NotificationDictionary d;
    d.SetString("path", path);
    if (!v.empty()) d.SetString("v", v);
    q.QueueCoalesce(agent, event, key, d);
}

TEST(AgentEventQueueTest, PostsInQueueOrderAndKeepsCallerKeys) {
    CRecorder rec;
    CAgentEventQueue q(rec.Poster());
    NotificationDictionary a, b, c;
    b.SetString("agent-id", "own");  // a key the caller set keeps its value
    q.Queue(std::string("x"), std::string("A"), a);
    q.Queue(std::string("x"), std::string("B"), b);
    q.Queue(std::nullopt, std::string("C"), c);
    ASSERT_TRUE(q.WaitIdle(10));
    EXPECT_EQ((std::vector<std::string>{"x/A/-", "own/B/-", "-/C/-"}), rec.Posted());
    EXPECT_EQ("x", a.GetString("agent-id"));  // the caller's dictionary gains the keys
    EXPECT_EQ("A", a.GetString("event_name"));
    EXPECT_TRUE(q.ThreadRunning());
}

TEST(AgentEventQueueTest, CoalescesWithinTheFifteenNewest) {
    CRecorder rec;
    CAgentEventQueue q(rec.Poster());
    q.Hold(true);
    for (int i = 0; i < 20; ++i) QueuePath(q, std::string("x"), "progress", std::string("path"), "p" + std::to_string(i));
    ASSERT_EQ(20u, q.Snapshot().size());

    QueuePath(q, std::string("x"), "progress", std::string("path"), "p17", "*");  // 3rd-newest: in place
    auto queue = Texts(q.Snapshot());
    ASSERT_EQ(20u, queue.size());
    EXPECT_EQ("x/progress/p17*", queue[17]);

    QueuePath(q, std::string("x"), "progress", std::string("path"), "p5", "*");  // 15th-newest: in reach
    QueuePath(q, std::string("x"), "progress", std::string("path"), "p4", "*");  // 16th-newest: appended
    queue = Texts(q.Snapshot());
    ASSERT_EQ(21u, queue.size());
    EXPECT_EQ("x/progress/p5*", queue[5]);
    EXPECT_EQ("x/progress/p4", queue[4]);
    EXPECT_EQ("x/progress/p4*", queue[20]);

    q.Hold(false);
    ASSERT_TRUE(q.WaitIdle(10));
    EXPECT_EQ(queue, rec.Posted());
}

TEST(AgentEventQueueTest, CoalesceMatchesAgentEventAndKey) {
    struct SCase {
        const char* what;
        std::optional<std::string> agent;
        std::string event;
        std::optional<std::string> key;
        std::string path;
        size_t expectedSize;  // after queuing onto [x/progress/p1, -/progress/p2, x/other/p3]
    };
    const SCase cases[] = {
        {"same agent, event and key value", std::string("x"), "progress", std::string("path"), "p1", 3},
        {"other key value", std::string("x"), "progress", std::string("path"), "p9", 4},
        {"null key name: agent and event suffice", std::string("x"), "progress", std::nullopt, "p9", 3},
        {"absent agent matches only absent agent", std::nullopt, "progress", std::nullopt, "p9", 3},
        {"other agent", std::string("y"), "progress", std::nullopt, "p9", 4},
        {"other event", std::string("x"), "progress2", std::nullopt, "p9", 4},
        {"key absent from the new event", std::string("x"), "progress", std::string("size"), "p1", 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        CRecorder rec;
        CAgentEventQueue q(rec.Poster());
        q.Hold(true);
        QueuePath(q, std::string("x"), "progress", std::string("path"), "p1");
        QueuePath(q, std::nullopt, "progress", std::string("path"), "p2");
        QueuePath(q, std::string("x"), "other", std::string("path"), "p3");
        QueuePath(q, c.agent, c.event, c.key, c.path, "*");
        EXPECT_EQ(c.expectedSize, q.Snapshot().size());
    }

    // Without an event name nothing is coalesced.
    CRecorder rec;
    CAgentEventQueue q(rec.Poster());
    q.Hold(true);
    NotificationDictionary d1, d2;
    q.QueueCoalesce(std::string("x"), std::nullopt, std::nullopt, d1);
    q.QueueCoalesce(std::string("x"), std::nullopt, std::nullopt, d2);
    EXPECT_EQ(2u, q.Snapshot().size());
}

TEST(AgentEventQueueTest, FailedThreadStartPostsOnceFromTheCaller) {
    CRecorder rec;
    int starts = 0;
    CAgentEventQueue q(rec.Poster(), [&](void (*)(void*), void* arg) {
        ++starts;
        (void)arg;  // not started: the queue takes its argument back
        return EAGAIN;
    });
    NotificationDictionary a, b;
    q.Queue(std::string("x"), std::string("A"), a);
    q.Queue(std::string("x"), std::string("B"), b);
    EXPECT_EQ(2, starts);  // every queued event tries again
    EXPECT_EQ((std::vector<std::string>{"x/A/-", "x/B/-"}), rec.Posted());
    EXPECT_TRUE(q.Snapshot().empty());
    EXPECT_FALSE(q.ThreadRunning());
}

TEST(AgentEventQueueTest, SenderEndingOnAnExceptionIsReplacedByTheNextEvent) {
    CRecorder rec;
    auto post = rec.Poster();
    CAgentEventQueue q([&](const NotificationDictionary& d) {
        if (d.GetString("event_name") == "bad") throw std::runtime_error("post failed");
        post(d);
    });
    NotificationDictionary bad, good;
    q.Queue(std::nullopt, std::string("bad"), bad);
    ASSERT_TRUE(q.WaitIdle(10));
    // The sender has left (or is leaving); the next event gets one again.
    q.Queue(std::nullopt, std::string("good"), good);
    ASSERT_TRUE(q.WaitIdle(10));
    EXPECT_EQ((std::vector<std::string>{"-/good/-"}), rec.Posted());
}

// Held-back wake-ups must never hold back the events themselves: whatever a batch's thread
// queued is posted, in queue order, once the outermost batch ends (with no later event to wake
// the sender), when another thread queues meanwhile, and when the thread waits for the queue
// inside its batch (a WaitIdle that would otherwise sit out its whole deadline).
TEST(AgentEventQueueTest, EventsQueuedInAWakeBatchAreAllPostedInOrder) {
    constexpr double kHang = 20.0;  // real seconds; reached only when the code is broken
    struct SCase {
        const char* what;
        bool nested;
        bool otherThread;
        bool waitInside;
    };
    const SCase cases[] = {
        {"one batch, nothing after it", false, false, false},
        {"nested batches: the inner end owes the outer one", true, false, false},
        {"another thread queues during the batch", false, true, false},
        {"the batch's thread waits for the queue inside it", false, false, true},
        {"nested, waiting inside the inner batch", true, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        CRecorder rec;
        CAgentEventQueue q(rec.Poster());
        NotificationDictionary first;
        q.Queue(std::nullopt, std::string("first"), first);  // starts the sender, which then sleeps
        ASSERT_TRUE(q.WaitIdle(kHang));
        std::vector<std::string> expected{"-/first/-"};
        {
            CAgentEventWakeBatch outer(q);
            std::optional<CAgentEventWakeBatch> inner;
            if (c.nested) inner.emplace(q);
            for (const char* name : {"a", "b", "c"}) {
                q.Queue(std::nullopt, std::string(name), NotificationDictionary());
                expected.push_back(std::string("-/") + name + "/-");
            }
            if (c.otherThread) {
                std::thread other([&] { q.Queue(std::string("o"), std::string("other"), NotificationDictionary()); });
                other.join();
                expected.push_back("o/other/-");
            }
            if (c.waitInside) {
                EXPECT_TRUE(q.WaitIdle(kHang));
                EXPECT_EQ(expected, rec.Posted());
            }
            inner.reset();
            q.Queue(std::nullopt, std::string("last"), NotificationDictionary());
            expected.push_back("-/last/-");
        }
        EXPECT_TRUE(q.WaitIdle(kHang));
        EXPECT_EQ(expected, rec.Posted());
    }
}

// A dictionary given away is queued as it stands, with the keys added; one lent keeps its own.
TEST(AgentEventQueueTest, AGivenAwayDictionaryIsQueuedWithItsKeys) {
    CRecorder rec;
    CAgentEventQueue q(rec.Poster());
    q.Hold(true);
    NotificationDictionary given;
    given.SetString("path", "p1");
    q.Queue(std::string("x"), std::string("A"), std::move(given));
    NotificationDictionary lent;
    lent.SetString("path", "p2");
    q.Queue(std::string("x"), std::string("B"), lent);
    EXPECT_EQ((std::vector<std::string>{"x/A/p1", "x/B/p2"}), Texts(q.Snapshot()));
    EXPECT_EQ("B", lent.GetString("event_name"));
    q.Hold(false);
    ASSERT_TRUE(q.WaitIdle(10));
    EXPECT_EQ((std::vector<std::string>{"x/A/p1", "x/B/p2"}), rec.Posted());
}

// A full queue makes room by the oldest progress note; other events go only when no progress
// note is left; the drops are logged once, as totals, when the backlog is gone.
TEST(AgentEventQueueTest, AFullQueueDropsTheOldestProgressFirstAndLogsTheTotals) {
    CMemoryLogger log;
    CRecorder rec;
    CAgentEventQueue q(rec.Poster());
    q.SetCapacity(4);
    q.Hold(true);
    struct SStep {
        const char* event;
        const char* path;
        std::vector<std::string> after;
    } steps[] = {
        {"A", "a", {"x/A/a"}},
        {"sync_up_progress", "1", {"x/A/a", "x/sync_up_progress/1"}},
        {"B", "b", {"x/A/a", "x/sync_up_progress/1", "x/B/b"}},
        {"sync_dw_progress", "2", {"x/A/a", "x/sync_up_progress/1", "x/B/b", "x/sync_dw_progress/2"}},
        // full: the oldest progress note goes
        {"C", "c", {"x/A/a", "x/B/b", "x/sync_dw_progress/2", "x/C/c"}},
        {"D", "d", {"x/A/a", "x/B/b", "x/C/c", "x/D/d"}},
        // no progress note left: a new one is the one dropped
        {"store_progress", "3", {"x/A/a", "x/B/b", "x/C/c", "x/D/d"}},
        // nothing but events that count: the oldest goes
        {"E", "e", {"x/B/b", "x/C/c", "x/D/d", "x/E/e"}},
    };
    for (const SStep& step : steps) {
        SCOPED_TRACE(std::string(step.event) + " " + step.path);
        QueuePath(q, std::string("x"), step.event, std::string("path"), step.path);
        EXPECT_EQ(step.after, Texts(q.Snapshot()));
    }
    q.Hold(false);
    ASSERT_TRUE(q.WaitIdle(10));
    EXPECT_EQ((std::vector<std::string>{"x/B/b", "x/C/c", "x/D/d", "x/E/e"}), rec.Posted());
    size_t reports = 0;
    for (const std::string& line : log.Lines()) reports += line.find("Agent event queue full") != std::string::npos;
    EXPECT_EQ(1u, reports);
    EXPECT_TRUE(log.Contains("Agent event queue full: dropped 3 progress events and 1 other events"));
}

// A desktop program that reads nothing, and a flood of progress notes of distinct files: the
// queue stays at its bound and the events that count all stay.
TEST(AgentEventQueueTest, AFloodOfProgressNotesStaysWithinTheDefaultBound) {
    CRecorder rec;
    CAgentEventQueue q(rec.Poster());
    q.Hold(true);
    const size_t flood = CAgentEventQueue::kDefaultCapacity + 1000;
    for (size_t i = 0; i < flood; ++i) {
        QueuePath(q, std::string("x"), "sync_dw_progress", std::string("path"), std::to_string(i));
        if (i % 100 == 0) QueuePath(q, std::string("x"), "sync_dw_file_end", std::string("path"), std::to_string(i));
    }
    const std::deque<NotificationDictionary> queue = q.Snapshot();
    EXPECT_EQ(CAgentEventQueue::kDefaultCapacity, queue.size());
    size_t ends = 0;
    for (const auto& d : queue) ends += d.GetString("event_name") == "sync_dw_file_end";
    EXPECT_EQ((flood - 1) / 100 + 1, ends);
}

}  // namespace
}  // namespace velko
