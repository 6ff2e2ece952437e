// Received messages reach the main loop through one queued dispatch at a time: a report from the
// connection's thread that comes while a dispatch is queued or running posts nothing. None may be
// left behind, whichever side is first.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <new>
#include <thread>

#include "Agent/shell/session/SessionTestSupport.h"

namespace velko::session_test {
namespace {

// The connection manager's side as the session sees it: messages queued by another thread.
class CThreadedTransport : public CFakeTransport {
public:
    void Push(uint32_t id, uint16_t type = 0x7777) {
        std::lock_guard<std::mutex> lock(m_Lock);
        incoming.push_back(CSmartPtr<CMessage*>(new CMessage(type, id, 0)));
    }
    CSmartPtr<CMessage*> NextMessage() override {
        if (m_FailNextTake.exchange(false)) throw std::bad_alloc();
        CSmartPtr<CMessage*> message;
        std::function<void()> whenEmpty;
        {
            std::lock_guard<std::mutex> lock(m_Lock);
            message = CFakeTransport::NextMessage();
            if (!message) whenEmpty.swap(m_WhenEmpty);
        }
        if (whenEmpty) whenEmpty();
        return message;
    }
    void FailNextTake() { m_FailNextTake = true; }
    // Runs once, the next time the dispatch finds nothing: what the connection's thread does
    // when its report lands just after that look.
    void WhenEmpty(std::function<void()> fn) {
        std::lock_guard<std::mutex> lock(m_Lock);
        m_WhenEmpty = std::move(fn);
    }
    // Every unknown message is answered with an error of its id: the answers show what was
    // dispatched, and in which order.
    bool Send(const CMessage& message) override {
        if (message.Type() == msgtype::cl_error) {
            std::lock_guard<std::mutex> lock(m_Lock);
            m_Answered.push_back(message.Id());
            m_Texts.push_back(message.PayloadString());
            m_Count = m_Answered.size();
        }
        return true;
    }
    size_t Answered() const { return m_Count.load(); }
    std::vector<uint32_t> AnsweredIds() {
        std::lock_guard<std::mutex> lock(m_Lock);
        return m_Answered;
    }
    std::vector<std::string> AnsweredTexts() {
        std::lock_guard<std::mutex> lock(m_Lock);
        return m_Texts;
    }

private:
    std::mutex m_Lock;
    std::function<void()> m_WhenEmpty;
    std::vector<uint32_t> m_Answered;
    std::vector<std::string> m_Texts;
    std::atomic<size_t> m_Count{0};
    std::atomic<bool> m_FailNextTake{false};
};

class DispatchHop : public SessionFixture {
protected:
    void SetUp() override {
        SessionFixture::SetUp();
        m_Session = std::make_unique<CBasicProtocol>();
        m_Session->SetNotifier(&m_Notifier);
        m_Session->SetReachabilitySourceFactory([] { return std::make_unique<CQuietReachability>(); });
        ASSERT_TRUE(m_Session->Initialize(m_Config.get(), &m_Threaded));
    }
    CThreadedTransport m_Threaded;
};

// A feeder that sometimes waits until everything so far was dispatched (the main loop is then
// idle, the flag down) and sometimes runs ahead of the dispatch (reports coalesce): a report lost
// in either case leaves a message undispatched and the wait below fails.
TEST_F(DispatchHop, EveryMessageIsDispatchedOnceAndInOrder) {
    constexpr uint32_t kMessages = 4000;
    std::atomic<bool> stuck{false};
    std::thread feeder([&] {
        for (uint32_t id = 1; id <= kMessages && !stuck; ++id) {
            m_Threaded.Push(id);
            m_Session->MessageReceived();
            if (id % 5 == 0 && !velko::testing::WaitUntil([&] { return m_Threaded.Answered() >= id; }, 20)) {
                stuck = true;
            }
        }
    });
    const bool all = velko::testing::WaitUntil(
        [&] {
            m_Loop->RunInMode(0, false);
            return stuck || m_Threaded.Answered() >= kMessages;
        },
        60);
    feeder.join();
    EXPECT_FALSE(stuck);
    ASSERT_TRUE(all);
    Run();
    const std::vector<uint32_t> ids = m_Threaded.AnsweredIds();
    ASSERT_EQ(ids.size(), kMessages);
    for (uint32_t i = 0; i < kMessages; ++i) ASSERT_EQ(ids[i], i + 1);
}

// The report of a message queued right after the dispatch's last look finds the hop still marked
// as running: it posts nothing, and the dispatch has to look again once it cleared the mark.
TEST_F(DispatchHop, MessageReportedDuringTheLastLookIsDispatched) {
    m_Threaded.Push(1);
    m_Threaded.WhenEmpty([this] {
        m_Threaded.Push(2);
        m_Session->MessageReceived();
    });
    m_Session->MessageReceived();
    Run();
    EXPECT_EQ(m_Threaded.AnsweredIds(), (std::vector<uint32_t>{1, 2}));
    // Reports work as before afterwards.
    m_Threaded.Push(3);
    m_Session->MessageReceived();
    Run();
    EXPECT_EQ(m_Threaded.AnsweredIds(), (std::vector<uint32_t>{1, 2, 3}));
}

// A handler that fails on odd ids and id 0, as one does when the service's body is too big to copy.
class CThrowingHandler : public CTarget {
public:
    void Handle(CMessage& message) {
        if (message.Id() % 2 == 1 || message.Id() == 0) throw std::bad_alloc();
        handled.push_back(message.Id());
    }
    std::vector<uint32_t> handled;
};

// A handler that throws costs its own message only: it is answered with an error, the messages
// after it in the same pass and every later report are handled as before.
TEST_F(DispatchHop, AHandlerThatThrowsCostsOnlyItsMessage) {
    constexpr uint16_t kType = 200;
    CThrowingHandler handler;
    m_Session->Dispatcher().RegisterHandler(kType, &handler, &CThrowingHandler::Handle);
    m_Threaded.Push(1, kType);
    m_Threaded.Push(2, kType);
    m_Session->MessageReceived();
    Run();
    m_Threaded.Push(3);  // no handler: "Unknown message"
    m_Threaded.Push(5, kType);
    m_Threaded.Push(0, kType);  // fails as well, but has no id to answer
    m_Session->MessageReceived();
    Run();
    m_Threaded.Push(4, kType);
    m_Session->MessageReceived();
    Run();
    EXPECT_EQ(handler.handled, (std::vector<uint32_t>{2, 4}));
    EXPECT_EQ(m_Threaded.AnsweredIds(), (std::vector<uint32_t>{1, 3, 5}));
    EXPECT_EQ(m_Threaded.AnsweredTexts(),
              (std::vector<std::string>{"Internal error", "Unknown message", "Internal error"}));
    m_Session->Dispatcher().UnregisterHandler(kType);
}

// Whatever escapes a dispatch pass (here the transport failing to hand out a message), the
// hop's mark comes down with it: the next report posts a new hop, which takes what was left.
TEST_F(DispatchHop, AnExceptionEscapingThePassDoesNotStopLaterDispatch) {
    m_Threaded.Push(1);
    m_Threaded.FailNextTake();
    m_Session->MessageReceived();
    Run();
    EXPECT_TRUE(m_Threaded.AnsweredIds().empty());
    m_Threaded.Push(2);
    m_Session->MessageReceived();
    Run();
    EXPECT_EQ(m_Threaded.AnsweredIds(), (std::vector<uint32_t>{1, 2}));
}

class COutputEmptyCounter : public CBasicProtocolClient {
public:
    void OnOutputEmpty() override { ++calls; }
    int calls = 0;
};

// Output-empty reports ride along with a dispatch hop still to leave, or take one of their own;
// either way the clients hear of each burst once, and of a report that came after a call again.
TEST_F(DispatchHop, OutputEmptyReportsReachTheClientsOncePerBurst) {
    COutputEmptyCounter counter;
    m_Session->AddClient(&counter);
    struct SCase {
        const char* name;
        std::function<void()> reports;
    };
    const SCase cases[] = {
        {"alone", [this] { m_Session->ConnectionOutputEmpty(); }},
        {"repeated", [this] {
             for (int i = 0; i < 5; ++i) m_Session->ConnectionOutputEmpty();
         }},
        {"after a message", [this] {
             m_Threaded.Push(1);
             m_Session->MessageReceived();
             m_Session->ConnectionOutputEmpty();
         }},
        {"before a message", [this] {
             m_Session->ConnectionOutputEmpty();
             m_Threaded.Push(2);
             m_Session->MessageReceived();
         }},
        // The dispatch has looked at its flag's reports and is about to leave.
        {"during the dispatch's last look", [this] {
             m_Threaded.Push(3);
             m_Threaded.WhenEmpty([this] { m_Session->ConnectionOutputEmpty(); });
             m_Session->MessageReceived();
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        counter.calls = 0;
        c.reports();
        Run();
        EXPECT_EQ(counter.calls, 1);
        m_Session->ConnectionOutputEmpty();
        Run();
        EXPECT_EQ(counter.calls, 2);
    }
    EXPECT_EQ(m_Threaded.AnsweredIds(), (std::vector<uint32_t>{1, 2, 3}));
    m_Session->RemoveClient(&counter);
}

}  // namespace
}  // namespace velko::session_test
