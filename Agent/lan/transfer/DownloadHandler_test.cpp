// The download handler on the task runtime with its timer on the virtual clock: requests and
// pushed files, chunks into the sink, the error mapping, soft and hard aborts, the connection's
// 30 s no-chunk rule, progress notes every sixth tick, and that every sink is told exactly once.
#include "Agent/lan/transfer/DownloadHandler.h"

#include <gtest/gtest.h>

#include "Agent/lan/net/LanTestSupport.h"
#include "Agent/lan/transfer/TransferTestSupport.h"

namespace velko::fsa {
namespace {

using lan_test::CRecordingLink;
using lan_test::Chunk;
using lan_test::CRecordingPeer;
using lan_test::Message;
using lan_test::SItem;

// A sink that keeps what it was given and counts how often it was let go.
class CFakeSink : public IFileTransferHandler {
public:
    // A negative size turns off completion by count; only an empty chunk then completes the
    // transfer. held stands for bytes present before the transfer starts.
    explicit CFakeSink(int64_t size, uint64_t held = 0) : m_Size(size), m_Held(held) {}
    int DepositChunk(const void* data, uint32_t length) override {
        // Counts deposits that arrive after the sink was let go. A repeated Abort shows up in told
        // instead, which would then exceed 1.
        if (told) ++afterTold;
        if (failNext) return Tell(1, "");
        content.append(static_cast<const char*>(data), length);
        // Held and new bytes count together: with size 11, "hello " makes 6 and goes on, "world"
        // makes 11 and returns 2.
        if (length == 0 || (m_Size >= 0 && int64_t(m_Held + content.size()) >= m_Size)) return Tell(2, "");
        return 0;
    }
    uint64_t BytesCopied() override { return m_Held + content.size(); }
    void Abort(const std::string& error) override { Tell(0, error); }

    // Every ending passes through here, whether completion, failure or abort, so told is 1 exactly
    // when the sink was let go once. The last reason wins, and the sink's own endings leave it
    // empty.
    int Tell(int result, const std::string& reason) {
        ++told;
        abortReason = reason;
        return result;
    }
    std::string content;
    std::string abortReason;
    int told = 0;
    int afterTold = 0;
    bool failNext = false;

private:
    int64_t m_Size;
    uint64_t m_Held;
};

class DownloadHandlerTest : public ::testing::Test {
protected:
    void SetUp() override {
        Run([&] { m_Handler.Initialize(&m_Peer, &m_Runtime.timers, m_Context.Get()); });
    }
    // Halt has to run while the runtime still works, because it cancels the timer and ends the
    // remaining clients in the handler's context. The handler's destructor then finds no
    // connection and no transfers.
    void TearDown() override {
        Run([&] { m_Handler.Halt(); });
        m_Runtime.Stop();
    }
    // Callers pass lambdas that capture locals by reference and read the results straight
    // afterwards, so the function must have finished when this returns. A failed ASSERT here
    // leaves only this helper, not the test.
    void Run(std::function<void()> fn) { ASSERT_TRUE(m_Runtime.Run(m_Context.Get(), std::move(fn))); }
    void Advance(double seconds) { ASSERT_TRUE(m_Runtime.AdvanceAndSettle(seconds, {m_Context.Get()})); }

    // A file download of `size` bytes with its own sink.
    CFakeSink* Request(uint32_t id, int64_t size, uint64_t held = 0, uint32_t messageId = 900) {
        auto* sink = new CFakeSink(size, held);
        // The fixture owns the sink, so a test can still inspect it after the transfer and its
        // client are gone.
        m_Sinks.emplace_back(sink);
        bool ok = false;
        Run([&] {
            auto client = std::make_unique<CFileDownloadHandlerClient>(&m_Link, "proj", "srv", "md5", "k", 1600000000,
                                                                       size, -1, -1, sink, 77, messageId);
            // Read in its own statement: inside the call, the order of evaluating arguments is
            // unspecified and client could already have been moved from.
            const int64_t offset = client->Offset();
            ok = m_Handler.RequestTransfer(id, "proj", "srv", "md5", "k", 1600000000, size, -1, -1, offset,
                                           std::move(client));
        });
        EXPECT_TRUE(ok);
        return sink;
    }
    void Deliver(uint32_t id, uint32_t chunkId, const std::string& data) {
        Run([&] { m_Handler.HandleChunk(Message(fsa_push_chunk, Chunk(id, chunkId, data))); });
    }
    void PeerError(const std::string& payload) {
        Run([&] { m_Handler.HandleError(Message(fsa_send_error, payload)); });
    }
    // Copies the payloads inside the context, so the read cannot overlap a handler task that is
    // sending.
    std::vector<std::string> Sent(EMessageType type) {
        std::vector<std::string> out;
        Run([&] {
            for (const auto& s : m_Peer.Of(type)) out.push_back(s.payload);
        });
        return out;
    }
    std::vector<SItem> Items(int op) {
        std::vector<SItem> out;
        for (const auto& i : m_Link.Items())
            if (i.op == op) out.push_back(i);
        return out;
    }
    bool TimerRunning() {
        bool running = false;
        Run([&] { running = m_Handler.TimerRunning(); });
        return running;
    }
    size_t Count() {
        size_t n = 0;
        Run([&] { n = m_Handler.TransferCount(); });
        return n;
    }

    lan_test::CRuntime m_Runtime;
    CSmartPtr<CTaskContext*> m_Context{new CTaskContext};
    CRecordingLink m_Link;
    CRecordingPeer m_Peer;
    CDownloadHandler m_Handler{&m_Link};
    // Members are destroyed in reverse, so the sinks go before the handler. TearDown's Halt must
    // therefore have ended every client, or a client's destructor would call a freed sink.
    std::vector<std::unique_ptr<CFakeSink>> m_Sinks;
};

TEST_F(DownloadHandlerTest, ARequestIsSentAnnouncedAndTimedAndASecondOfTheSameIdIsRefused) {
    EXPECT_FALSE(TimerRunning());
    Request(1, 5);
    EXPECT_TRUE(TimerRunning());
    // The fields are not in the sorted order of the map given to Send, so this also pins the order
    // that WritePayload produces.
    EXPECT_EQ(Sent(fsa_req_receive_file),
              std::vector<std::string>{"{\"transferid\":1,\"projectid\":\"proj\",\"serverid\":\"srv\",\"md5\":\"md5\","
                                       "\"key\":\"k\",\"timestamp\":1600000000,\"size\":5,\"chunkOffset\":-1,"
                                       "\"range\":-1,\"offset\":0}"});
    // The list item leaves out the file key, chunkOffset and range that the request carries.
    EXPECT_EQ(Items(LIST_ITEM_ADDED).at(0).json,
              "{\"dir\":1,\"transferid\":1,\"rcid\":4242,\"projectid\":\"proj\",\"serverid\":\"srv\",\"md5\":\"md5\","
              "\"timestamp\":1600000000,\"size\":5,\"offset\":0}");
    bool second = true;
    CFakeSink other(5);
    Run([&] {
        second = m_Handler.RequestTransfer(1, "p", "s", "m", "k", 0, 5, -1, -1, 0,
                                           std::make_unique<CFileDownloadHandlerClient>(&m_Link, "p", "s", "m", "k", 0,
                                                                                        5, -1, -1, &other, 0, 0));
    });
    EXPECT_FALSE(second);
    EXPECT_EQ(Sent(fsa_req_receive_file).size(), 1u);
    // Exactly 1 although the client is also destroyed: TransferFinished cleared its sink pointer,
    // so the destructor has nothing left to tell.
    EXPECT_EQ(other.told, 1);  // the refused client let its sink go
    EXPECT_EQ(other.abortReason, "CONTENT_NEEDED");
    EXPECT_EQ(Items(LIST_ITEM_ADDED).size(), 1u);
}

TEST_F(DownloadHandlerTest, ChunksReachTheSinkAndCompletionEndsTheTransferAndItsTimer) {
    CFakeSink* sink = Request(1, 11);
    Deliver(1, 1, "hello ");
    Deliver(9, 1, "lost");  // unknown: dropped without a reply
    Deliver(1, 2, "world");
    EXPECT_EQ(sink->content, "hello world");
    // Completion clears the client's sink pointer, so the TransferFinished that follows in
    // RemoveTransfer does not tell the sink a second time.
    EXPECT_EQ(sink->told, 1);
    EXPECT_EQ(Count(), 0u);
    EXPECT_FALSE(TimerRunning());
    EXPECT_EQ(Items(LIST_ITEM_REMOVED).at(0).json, "{\"dir\":1,\"transferid\":1}");
    Deliver(1, 3, "");  // the sender's end chunk after completion: dropped
    EXPECT_EQ(sink->afterTold, 0);
    EXPECT_TRUE(Sent(fsa_receive_error).empty());
    // The explicit length matters: without it the string would end at the first zero byte and be
    // empty.
    Run([&] { m_Handler.HandleChunk(Message(fsa_push_chunk, std::string("\0\0\0\1", 4))); });  // too short
    EXPECT_EQ(sink->afterTold, 0);
}

TEST_F(DownloadHandlerTest, AFailedWriteIsReportedToThePeerAndTheList) {
    CFakeSink* sink = Request(1, 100);
    // The sink returns 1 before storing anything. HandleChunk then informs the peer, the list and
    // the client, and told stays 1 because the sink ended itself.
    sink->failNext = true;
    Deliver(1, 1, "abc");
    EXPECT_EQ(Sent(fsa_receive_error), std::vector<std::string>{"{\"transferid\":1,\"error\":\"WRITE_FAILED\"}"});
    EXPECT_EQ(Items(LIST_ITEM_REMOVED).at(0).json, "{\"dir\":1,\"transferid\":1,\"error\":\"WRITE_FAILED\"}");
    EXPECT_EQ(sink->told, 1);
}

TEST_F(DownloadHandlerTest, PeerErrorsAreMappedAndUnknownOrBrokenOnesIgnored) {
    const struct {
        const char* payload;
        const char* reason;  // null: the transfer goes on
    } cases[] = {
        {"{\"transferid\":1,\"error\":\"FILE_NOT_FOUND\"}", "CONTENT_NEEDED"},
        {"{\"transferid\":1,\"error\":\"READ_FAILED\"}", "CONTENT_NEEDED"},
        {"{\"transferid\":1,\"error\":\"FILE_MODIFIED\"}", "FILE_MODIFIED"},
        {"{\"transferid\":1,\"error\":\"TRANSFER_ABORTED\"}", "TRANSFER_ABORTED"},
        {"{\"transferid\":2,\"error\":\"READ_FAILED\"}", nullptr},
        {"{\"transferid\":1}", nullptr},
        {"{\"transferid\":-1,\"error\":\"X\"}", nullptr},
        {"not json", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.payload);
        // Each round reuses id 1, which works only because the round before ended its transfer one
        // way or the other.
        CFakeSink* sink = Request(1, 100);
        PeerError(c.payload);
        if (c.reason) {
            EXPECT_EQ(Count(), 0u);
            EXPECT_EQ(sink->told, 1);
            // Holds only while HandleError calls AbortTransfer before RemoveTransfer; the other
            // way round each case would read "CONTENT_NEEDED".
            EXPECT_EQ(sink->abortReason, c.reason);
            EXPECT_EQ(Items(LIST_ITEM_REMOVED).back().json,
                      std::string("{\"dir\":1,\"transferid\":1,\"error\":\"") + c.reason + "\"}");
        } else {
            EXPECT_EQ(Count(), 1u);
            EXPECT_EQ(sink->told, 0);
            // Frees the id for the next round. This reason sends no "TIMEOUT" to the peer, which
            // the check after the loop depends on.
            Run([&] { m_Handler.Cleanup(ERR_DISCONNECTED); });
            EXPECT_EQ(sink->told, 1);
        }
    }
    EXPECT_TRUE(Sent(fsa_receive_error).empty());
}

TEST_F(DownloadHandlerTest, ASoftAbortWaitsForThePeerAndAHardOneEndsAtOnce) {
    CFakeSink* soft = Request(1, 100);
    CFakeSink* hard = Request(2, 100);
    Run([&] {
        m_Handler.SendRequestAbort(1, true);
        m_Handler.SendRequestAbort(2, false);
    });
    EXPECT_EQ(Sent(fsa_req_abort_receive), (std::vector<std::string>{"{\"transferid\":1,\"notify\":true}",
                                                                     "{\"transferid\":2,\"notify\":false}"}));
    EXPECT_EQ(hard->told, 1);
    EXPECT_EQ(hard->abortReason, "TRANSFER_ABORTED");
    // The soft request alone changes nothing on this side; transfer 1 ends only when the peer's
    // error comes in below.
    EXPECT_EQ(soft->told, 0);
    EXPECT_EQ(Count(), 1u);
    PeerError("{\"transferid\":1,\"error\":\"TRANSFER_ABORTED\"}");
    EXPECT_EQ(soft->told, 1);
    EXPECT_EQ(soft->abortReason, "TRANSFER_ABORTED");
    EXPECT_EQ(Count(), 0u);
}

TEST_F(DownloadHandlerTest, AConnectionWithoutChunksForThirtySecondsEndsEveryTransferWithoutEndedItems) {
    CFakeSink* a = Request(1, 100);
    CFakeSink* b = Request(2, 100);
    // Only transfer 1 gets a chunk, yet both outlive the first tick, because the flag belongs to
    // the connection and not to a transfer.
    Deliver(1, 1, "x");
    Advance(29);
    EXPECT_EQ(Count(), 2u);
    Advance(1);  // the first tick: a chunk came during the period
    EXPECT_EQ(Count(), 2u);
    // The tick at 30 s used the flag up, so the one at 60 s finds it false and goes to Cleanup.
    Advance(30);  // nothing during the second period
    EXPECT_EQ(Count(), 0u);
    EXPECT_FALSE(TimerRunning());
    // The order 1, 2 follows from the map, which is walked by ascending id.
    EXPECT_EQ(Sent(fsa_receive_error), (std::vector<std::string>{"{\"transferid\":1,\"error\":\"TIMEOUT\"}",
                                                                 "{\"transferid\":2,\"error\":\"TIMEOUT\"}"}));
    for (CFakeSink* s : {a, b}) {
        EXPECT_EQ(s->told, 1);
        EXPECT_EQ(s->abortReason, "CONTENT_NEEDED");
    }
    // Cleanup does not go through RemoveTransfer, so no removal items are sent.
    EXPECT_TRUE(Items(LIST_ITEM_REMOVED).empty());
}

TEST_F(DownloadHandlerTest, ATwoHundredSecondDownloadSendsOneProgressNoteAtTheSixthTick) {
    CFakeSink* sink = Request(1, 1000, 0, 4711);
    for (int second = 1; second <= 200; ++second) {
        Advance(1);
        // A chunk every 10 s keeps each 30 s period alive. It is delivered after the clock has
        // moved, so a tick due in the same second runs before it.
        if (second % 10 == 0) Deliver(1, uint32_t(second / 10), "0123456789");
        // Five ticks have run by now, the last at 150 s, and none of them may send a note.
        if (second == 179) {
            EXPECT_TRUE(m_Link.notes.empty());
        }
    }
    ASSERT_EQ(m_Link.notes.size(), 1u);
    EXPECT_EQ(m_Link.notes[0].type, 237);
    EXPECT_EQ(m_Link.notes[0].id, 4711u);
    // The sixth tick falls at 180 s, before that second's chunk, so 17 chunks of 10 bytes have
    // arrived. The next note would be due at 360 s, long after the loop ends.
    EXPECT_EQ(m_Link.notes[0].body, "{\"total\":1000,\"completed\":170}");
    EXPECT_EQ(Count(), 1u);
    EXPECT_EQ(sink->told, 0);
}

TEST_F(DownloadHandlerTest, APushedFileStartsAtWhatTheSinkHoldsAndAnIdInUseIsRefused) {
    auto* sink = new CFakeSink(100, 40);
    // This sink goes into m_Sinks because its transfer stays open until TearDown; other can live
    // on the stack, since its refused client is gone when Run returns.
    m_Sinks.emplace_back(sink);
    bool first = false, second = true;
    CFakeSink other(100);
    Run([&] {
        first = m_Handler.StartPendingTransfer(
            5, std::make_unique<CFileDownloadHandlerClient>(&m_Link, "p", "s", "m", "k", 0, 100, -1, -1, sink, 0, 0));
        second = m_Handler.StartPendingTransfer(
            5, std::make_unique<CFileDownloadHandlerClient>(&m_Link, "p", "s", "m", "k", 0, 100, -1, -1, &other, 0, 0));
    });
    EXPECT_TRUE(first);
    EXPECT_FALSE(second);
    // The offset is the 40 bytes the sink already holds, and the single entry shows that the
    // refused start sent no second message.
    EXPECT_EQ(Sent(fsa_start_send_file), std::vector<std::string>{"{\"transferid\":5,\"offset\":40}"});
    EXPECT_EQ(Sent(fsa_receive_error), std::vector<std::string>{"{\"transferid\":5,\"error\":\"INVALID_REQUEST\"}"});
    EXPECT_EQ(other.told, 1);
    // The refusal named id 5, which the running transfer uses as well; its own sink must not
    // notice.
    EXPECT_EQ(sink->told, 0);
}

TEST_F(DownloadHandlerTest, HaltEndsEveryTransferAsDisconnectedSendingNothingAndIsDoneOnce) {
    CFakeSink* a = Request(1, 100);
    CFakeSink* b = Request(2, 100);
    const size_t sent = Sent(fsa_req_receive_file).size() + Sent(fsa_receive_error).size();
    Run([&] {
        m_Handler.Halt();
        // The second call finds no connection and returns, so told stays at 1 for both sinks.
        m_Handler.Halt();
    });
    EXPECT_EQ(Sent(fsa_req_receive_file).size() + Sent(fsa_receive_error).size(), sent);
    for (CFakeSink* s : {a, b}) {
        EXPECT_EQ(s->told, 1);
        EXPECT_EQ(s->abortReason, "FSA_DISCONNECTED");
    }
    EXPECT_FALSE(TimerRunning());
    // Two full periods pass; a tick still scheduled would fall within them.
    Advance(60);  // no tick runs on a halted handler
    EXPECT_TRUE(Items(LIST_ITEM_REMOVED).empty());
}

}  // namespace
}  // namespace velko::fsa
