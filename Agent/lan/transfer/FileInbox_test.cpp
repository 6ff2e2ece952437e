// The file inbox on the task runtime: ids from 1 after every approval, downloads resumed at their
// sinks' offsets under new ids, cancellation by the service's transfer id, sinks let go at a new
// login, pings and has-file checks.
#include "Agent/lan/transfer/FileInbox.h"

#include <gtest/gtest.h>

#include <deque>

#include "Agent/lan/net/LanTestSupport.h"
#include "Agent/lan/transfer/TransferTestSupport.h"

namespace velko::fsa {
namespace {

using lan_test::CRecordingLink;
using lan_test::CRecordingPeer;
using lan_test::Message;

// Records what a transfer does to its sink. Data written after the sink was told of the end counts
// in afterTold, which has to stay 0.
class CCountingSink : public IFileTransferHandler {
public:
    int DepositChunk(const void* data, uint32_t length) override {
        if (told) ++afterTold;
        bytes.append(static_cast<const char*>(data), length);
        return 0;
    }
    // What was held before plus what has arrived is the offset a download asks for: held 100 and
    // no bytes yet give 100.
    uint64_t BytesCopied() override { return held + bytes.size(); }
    void Abort(const std::string& error) override {
        ++told;
        reason = error;
    }
    uint64_t held = 0;
    std::string bytes;
    std::string reason;
    int told = 0;
    int afterTold = 0;
};

// The second argument is 500 above the service's transfer id, 508 beside 8, so a cancellation by 8
// cannot succeed by comparing the wrong number. Path, md5 and key are built from fileId, which
// lets a test tell the downloads apart.
SLanFileRequest MakeRequest(IFileTransferHandler* sink, uint32_t serverTransferId, const std::string& fileId = "f") {
    return SLanFileRequest("/dest/" + fileId, 500 + serverTransferId, serverTransferId, fileId, 1000, 1600000000,
                           "md5" + fileId, "proj", fileId, 42, "key" + fileId, 0, false, false, -1, -1, sink);
}

std::string Chunk(uint32_t transferId, const std::string& data) {
    std::string b;
    // Eight header bytes, high byte first: Chunk(2, "b") is 0 0 0 2, then 0 0 0 1, then b. The
    // chunk id is fixed at 1, as no transfer in these tests gets more than one chunk.
    for (uint32_t v : {transferId, 1u})
        for (int s = 24; s >= 0; s -= 8) b += char((v >> s) & 0xFF);
    return b + data;
}

class FileInboxTest : public ::testing::Test {
protected:
    void SetUp() override {
        Run([&] { m_Inbox.Initialize(&m_Peer, &m_Runtime.timers, m_Context.Get()); });
    }
    void TearDown() override {
        // Halt runs as a task of the context, so it has to come before the runtime stops.
        Run([&] { m_Inbox.Halt(); });
        m_Runtime.Stop();
    }
    // Callers capture locals by reference and read them right afterwards, so this relies on the
    // runtime returning only once fn has run.
    void Run(std::function<void()> fn) { ASSERT_TRUE(m_Runtime.Run(m_Context.Get(), std::move(fn))); }
    bool Begin(CCountingSink* sink, uint32_t serverTransferId, const std::string& fileId = "f") {
        bool ok = false;
        Run([&] { ok = m_Inbox.BeginFileTransfer(MakeRequest(sink, serverTransferId, fileId)); });
        return ok;
    }
    std::vector<SPayload> Requests() {
        std::vector<SPayload> out;
        // Read on the context that fills m_Peer.sent, which has no lock of its own.
        Run([&] {
            for (const auto& s : m_Peer.Of(fsa_req_receive_file))
                out.push_back(ReadPayload(Message(fsa_req_receive_file, s.payload), ESide::kClient));
        });
        return out;
    }

    // Sinks outlive the inbox's halt in TearDown, however a test ends.
    CCountingSink& NewSink() { return m_Sinks.emplace_back(); }

    lan_test::CRuntime m_Runtime;
    CSmartPtr<CTaskContext*> m_Context{new CTaskContext};
    // Growing a deque at its end leaves the references from NewSink() valid; a vector could move
    // the sinks while the inbox still points to them.
    std::deque<CCountingSink> m_Sinks;
    CRecordingLink m_Link;
    CRecordingPeer m_Peer;
    // Declared last and so destroyed first, while the link, the peer and the sinks it uses still
    // exist.
    CFileInbox m_Inbox{&m_Link};
};

// When the connection is approved again the three downloads stand at 300, 100 and 0 bytes: one has
// received a chunk, one held a part from before and one has nothing yet.
TEST_F(FileInboxTest, AReapprovedConnectionResumesEveryDownloadWithIdsFromOneAtItsSinksOffset) {
    CCountingSink* sinks[3] = {&NewSink(), &NewSink(), &NewSink()};
    sinks[1]->held = 100;  // the transfer service had stored part of it before
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(Begin(sinks[i], 10 + i, "f" + std::to_string(i)));
    Run([&] { m_Inbox.HandleChunk(Message(fsa_push_chunk, Chunk(1, std::string(300, 'a')))); });
    auto requests = Requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[1].Int64("offset"), 100);
    m_Peer.sent.clear();
    m_Link.items.clear();
    Run([&] { m_Inbox.NotifyFsaConnected(); });
    const auto items = m_Link.Items();
    ASSERT_EQ(items.size(), 6u);
    // Each download gives a pair, its old id removed and then its new one added. Reporting all
    // removals first would fail here.
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(items[size_t(2 * i)].op, LIST_ITEM_REMOVED);
        EXPECT_EQ(items[size_t(2 * i)].json,
                  "{\"dir\":1,\"transferid\":" + std::to_string(i + 1) + ",\"error\":\"FSA_DISCONNECTED\"}");
        EXPECT_EQ(items[size_t(2 * i + 1)].op, LIST_ITEM_ADDED);
    }
    requests = Requests();
    ASSERT_EQ(requests.size(), 3u);
    const int64_t offsets[3] = {300, 100, 0};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(requests[size_t(i)].Uint64("transferid"), uint64_t(i + 1));
        EXPECT_EQ(requests[size_t(i)].String("serverid"), "f" + std::to_string(i));
        EXPECT_EQ(requests[size_t(i)].String("key"), "keyf" + std::to_string(i));
        EXPECT_EQ(requests[size_t(i)].Int64("offset"), offsets[i]);
        // The same sinks go on into the new requests, so none of them hears of an end.
        EXPECT_EQ(sinks[i]->told, 0);
    }
    // The resumed downloads took ids 1 to 3, so the next one gets 4.
    ASSERT_TRUE(Begin(&NewSink(), 20));
    EXPECT_EQ(Requests().back().Uint64("transferid"), 4u);
    Run([&] { m_Inbox.HandleChunk(Message(fsa_push_chunk, Chunk(2, "b"))); });
    EXPECT_EQ(sinks[1]->bytes, "b");  // chunks reach the resumed transfer under its new id
}

TEST_F(FileInboxTest, ARequestWithoutASinkIsRefusedAndSendsNothing) {
    EXPECT_FALSE(Begin(nullptr, 1));
    EXPECT_TRUE(m_Peer.sent.empty());
    EXPECT_TRUE(m_Link.Items().empty());
}

// The service's ids 7 and 8 become transfer ids 1 and 2, so cancelling 8 has to name 2 to the
// peer.
TEST_F(FileInboxTest, CancellationByTheServicesIdIsASoftAbortOfThatTransferOnly) {
    CCountingSink& a = NewSink();
    CCountingSink& b = NewSink();
    Begin(&a, 7);
    Begin(&b, 8);
    m_Peer.sent.clear();
    Run([&] { m_Inbox.AbortTransferByServerTransferId(99); });
    EXPECT_TRUE(m_Peer.sent.empty());
    Run([&] { m_Inbox.AbortTransferByServerTransferId(8); });
    ASSERT_EQ(m_Peer.sent.size(), 1u);
    EXPECT_EQ(m_Peer.sent[0].payload, "{\"transferid\":2,\"notify\":true}");
    EXPECT_EQ(b.told, 0);  // until the peer confirms
    // The peer's answer to the abort is what ends the transfer and tells its sink.
    Run([&] { m_Inbox.HandleError(Message(fsa_send_error, "{\"transferid\":2,\"error\":\"TRANSFER_ABORTED\"}")); });
    EXPECT_EQ(b.told, 1);
    EXPECT_EQ(a.told, 0);
}

TEST_F(FileInboxTest, ANewServiceLoginLetsEverySinkGoAndTheNextChunkEndsTheTransfer) {
    CCountingSink& a = NewSink();
    Begin(&a, 7);
    Run([&] { m_Inbox.NotifyServerDisconnected(); });
    EXPECT_EQ(a.told, 1);
    EXPECT_EQ(a.reason, "FSA_DISCONNECTED");
    // The entry is still in the table, but its sink has been let go, so the write fails: the peer
    // gets the error and the sink gets no data.
    Run([&] { m_Inbox.HandleChunk(Message(fsa_push_chunk, Chunk(1, "x"))); });
    EXPECT_EQ(a.afterTold, 0);
    EXPECT_EQ(m_Peer.Of(fsa_receive_error).at(0).payload, "{\"transferid\":1,\"error\":\"WRITE_FAILED\"}");
    Run([&] { m_Inbox.Halt(); });
    EXPECT_EQ(a.told, 1);  // told once only
}

TEST_F(FileInboxTest, PingsCarryTheirValueAndTimeAndHasFileChecksNeverAskTheCache) {
    Run([&] {
        m_Inbox.Ping(1234);
        m_Inbox.HasFileCheck("srv", "md5", "key");
    });
    ASSERT_EQ(m_Peer.sent.size(), 2u);
    EXPECT_EQ(m_Peer.sent[0].type, fsa_ping);
    EXPECT_EQ(m_Peer.sent[0].payload, "1234");
    // Exact equality needs the inbox to use the runtime's clock, and that clock to stand still
    // between the ping and this check.
    EXPECT_DOUBLE_EQ(m_Inbox.LastPingTime(), m_Runtime.clock.Now());
    EXPECT_EQ(m_Peer.sent[1].payload, "{\"serverid\":\"srv\",\"md5\":\"md5\",\"key\":\"key\",\"noCache\":\"no\"}");
}

}  // namespace
}  // namespace velko::fsa
