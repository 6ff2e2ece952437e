// The upload handler over real streaming sources and a recording connection: chunk cutting and
// ids, the end chunk, pacing by output drains, pushes that wait for the peer, the failure table,
// aborts, data-available notices from another thread, and that every source goes back once.
#include "Agent/lan/transfer/UploadHandler.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <thread>

#include "Agent/lan/transfer/TransferTestSupport.h"
#include "common/base/Logger.h"
#include "common/tasks/Task.h"
#include "tests/support/TempFolder.h"
#include "tests/support/Waits.h"

namespace velko::fsa {
namespace {

using lan_test::CRecordingLink;
using lan_test::CRecordingPeer;
using lan_test::Message;
using lan_test::SItem;
using lan_test::SSent;
using velko::testing::CTempFolder;

// Whole seconds, stamped on the file and copied into SContentInfo, so the two agree exactly and a
// source has no reason to take the file for changed.
constexpr int64_t kTime = 1600000000;

// Repeatable pseudo-random bytes from a linear congruential generator. The uint32_t product wraps
// by definition, and bits 16 to 23 are taken because the low bits of such a generator repeat after
// very short cycles. With varied bytes, a chunk sent twice, skipped or cut at the wrong place
// shows up when the contents are compared. A shorter string is a prefix of a longer one, since the
// seed is fixed.
std::string Content(size_t n) {
    std::string s(n, '\0');
    uint32_t x = 12345;
    for (size_t i = 0; i < n; ++i) {
        x = x * 1103515245u + 12345u;
        s[i] = char(x >> 16);
    }
    return s;
}

class UploadHandlerTest : public ::testing::Test {
protected:
    // Writes the content first and sets the times afterwards, because writing would move the
    // modification time away from kTime. The size and time in the result then describe the file
    // exactly as it lies on disk.
    SContentInfo File(const std::string& name, const std::string& content) {
        const std::string path = m_Dir.Write(name, content);
        timespec times[2] = {{time_t(kTime), 0}, {time_t(kTime), 0}};
        utimensat(AT_FDCWD, path.c_str(), times, 0);
        SContentInfo info;
        info.secondPath = path;
        info.size = int64_t(content.size());
        info.modificationTime = kTime;
        return info;
    }
    // With the defaults of -1 for range and chunkOffset the transfer runs from the offset to the
    // end of the file. The start itself already sends the first chunk, so a test sees one chunk
    // before its first QueueChunks.
    void Serve(uint32_t id, const SContentInfo& info, int64_t offset = 0, int64_t range = -1, int64_t chunkOffset = -1) {
        m_Handler.StartStreamingTransfer(std::make_unique<CStreamingSourceHandlerClient>(), id, "p1", "s1", info,
                                         offset, range, chunkOffset, "md5");
    }
    // Drains the output until no transfer is left (or a bound on the rounds is reached).
    void DrainAll() {
        // The bound matters for transfers that drains alone cannot finish, such as a pending push
        // or a file still linked to its download: the loop then gives up and the test fails on its
        // checks instead of hanging.
        for (int i = 0; i < 10000 && m_Handler.TransferCount() > 0; ++i) m_Handler.QueueChunks();
    }
    // Joins the data of one transfer's chunks as recorded since m_Peer.sent was last cleared. The
    // end chunk adds nothing, so the result compares directly with the expected content.
    std::string Received(uint32_t id) {
        std::string out;
        for (const auto& s : m_Peer.Of(fsa_push_chunk))
            if (s.transferId == id) out += s.data;
        return out;
    }
    std::vector<SItem> Items(int op) {
        std::vector<SItem> out;
        for (const auto& i : m_Link.Items())
            if (i.op == op) out.push_back(i);
        return out;
    }
    // The raw payloads, so tests compare the exact JSON text, field order included.
    std::vector<std::string> Errors() {
        std::vector<std::string> out;
        for (const auto& s : m_Peer.Of(fsa_send_error)) out.push_back(s.payload);
        return out;
    }

    // Members are destroyed in reverse order, so the handler goes first. Its destructor ends the
    // remaining transfers through the link and the connection, which must still exist then; keep
    // m_Handler last.
    CTempFolder m_Dir;
    CRecordingLink m_Link;
    CRecordingPeer m_Peer;
    CUploadHandler m_Handler{&m_Link, &m_Peer};
};

// The end is only known from a read that finds nothing more, so content that fills a chunk exactly
// still needs an extra empty one: 262144 bytes give {262144, 0}. For 600000 bytes, two full chunks
// cover 524288 and the third carries the remaining 75712. An empty file consists of its end chunk
// alone.
TEST_F(UploadHandlerTest, FilesAreCutIntoFullChunksWithIdsFromOneAndEndWithAnEmptyChunk) {
    const struct {
        size_t size;
        std::vector<size_t> chunks;  // data bytes of each chunk, the empty end chunk included
    } cases[] = {
        {0, {0}},
        {1, {1, 0}},
        {262144, {262144, 0}},
        {600000, {262144, 262144, 75712, 0}},
    };
    uint32_t id = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        // Only the messages are cleared between cases. List items pile up over the loop, which is
        // why the check on removed items below looks at the last one.
        m_Peer.sent.clear();
        const std::string content = Content(c.size);
        Serve(id, File("f" + std::to_string(id), content));
        DrainAll();
        const auto chunks = m_Peer.Of(fsa_push_chunk);
        ASSERT_EQ(chunks.size(), c.chunks.size());
        for (size_t i = 0; i < chunks.size(); ++i) {
            EXPECT_EQ(chunks[i].transferId, id);
            // NextChunkId increments before it returns, so the first chunk has id 1, and the empty
            // end chunk takes an id of its own.
            EXPECT_EQ(chunks[i].chunkId, i + 1);
            EXPECT_EQ(chunks[i].data.size(), c.chunks[i]);
        }
        EXPECT_EQ(Received(id), content);
        EXPECT_TRUE(Errors().empty());
        // A transfer that ran to its end has no "error" field; the failure tests expect the same
        // item with one.
        EXPECT_EQ(Items(LIST_ITEM_REMOVED).back().json, "{\"dir\":0,\"transferid\":" + std::to_string(id) + "}");
        ++id;
    }
    EXPECT_EQ(m_Link.Open(), 0u);
    EXPECT_EQ(m_Link.unknownReleases, 0);
}

TEST_F(UploadHandlerTest, OffsetsAndRangesServeTheRightBytes) {
    const std::string content = Content(700000);
    const SContentInfo info = File("f", content);
    // The range starts at chunkOffset, and offset counts from there: {200, 1000, 5000} starts at
    // 5200 and has 800 bytes left, up to 6000. A range past the end of the file is cut short
    // without an error: 10 bytes asked at 699995 of 700000 give 5. The range of 400000 needs two
    // data chunks, 262144 and 137856, so the limit must also hold across reads.
    const struct {
        int64_t offset, range, chunkOffset;
        std::string expected;
    } cases[] = {
        {300000, -1, -1, content.substr(300000)},
        {0, 1000, 5000, content.substr(5000, 1000)},
        {0, 400000, 100, content.substr(100, 400000)},
        {200, 1000, 5000, content.substr(5200, 800)},  // a resumed partial request stays in its range
        {0, 10, 699995, content.substr(699995)},
    };
    uint32_t id = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(id);
        Serve(id, info, c.offset, c.range, c.chunkOffset);
        DrainAll();
        EXPECT_EQ(Received(id), c.expected);
        ++id;
    }
    EXPECT_TRUE(Errors().empty());
    EXPECT_EQ(m_Link.Open(), 0u);
}

TEST_F(UploadHandlerTest, EachDrainSendsOneChunkPerTransferInIdOrder) {
    const std::string content = Content(600000);
    // Each file needs three data chunks and an end chunk, so all three transfers are still running
    // when the drain comes. The ids are started out of order on purpose: the first chunks follow
    // the order of the starts, while a drain walks the map, which is sorted by id.
    for (uint32_t id : {9u, 3u, 5u}) Serve(id, File("f" + std::to_string(id), content));
    // Each start sent its first chunk.
    std::vector<uint32_t> order;
    for (const auto& s : m_Peer.Of(fsa_push_chunk)) order.push_back(s.transferId);
    EXPECT_EQ(order, (std::vector<uint32_t>{9, 3, 5}));
    m_Peer.sent.clear();
    m_Handler.QueueChunks();
    order.clear();
    for (const auto& s : m_Peer.Of(fsa_push_chunk)) order.push_back(s.transferId);
    EXPECT_EQ(order, (std::vector<uint32_t>{3, 5, 9}));
}

TEST_F(UploadHandlerTest, TheFiftyFirstTransferAndAnIdInUseAreRefused) {
    // 300000 bytes do not fit in one chunk, so each transfer stays in the table after its start
    // and the fifty add up.
    const SContentInfo info = File("f", Content(300000));
    for (uint32_t id = 1; id <= 50; ++id) Serve(id, info);
    EXPECT_EQ(m_Handler.TransferCount(), 50u);
    EXPECT_EQ(m_Link.Open(), 50u);
    Serve(51, info);
    // The table is still full here, yet the answer is INVALID_REQUEST and not TOO_MANY_TRANSFERS:
    // an id in use is reported ahead of the limit. The running transfer 7 is left alone, as the
    // unchanged count shows.
    Serve(7, info);
    EXPECT_EQ(m_Handler.TransferCount(), 50u);
    EXPECT_EQ(m_Link.Open(), 50u);  // the refused sources went back at once
    const auto errors = Errors();
    ASSERT_EQ(errors.size(), 2u);
    EXPECT_EQ(errors[0], "{\"transferid\":51,\"error\":\"TOO_MANY_TRANSFERS\"}");
    EXPECT_EQ(errors[1], "{\"transferid\":7,\"error\":\"INVALID_REQUEST\"}");
    EXPECT_TRUE(Items(LIST_ITEM_REMOVED).empty());  // refusals post no "ended" item
    m_Handler.Cleanup(ERR_CONTENT_NEEDED);
    EXPECT_EQ(m_Link.Open(), 0u);
    EXPECT_EQ(Items(LIST_ITEM_REMOVED).size(), 50u);
}

// A synced file replaced by a link would send the link's target; a FIFO would block the task
// thread. Neither is read: the peer hears "READ_FAILED" and no list item is posted.
TEST_F(UploadHandlerTest, ALinkOrFifoInPlaceOfTheFileIsAReadFailureAndNothingIsRead) {
    // Both cases keep the size and time of this real file and change only the path. For the link,
    // a check that followed it would find matching values, so the refusal has to come from the
    // link itself.
    const SContentInfo secret = File("secret", "not for peers");
    const std::string link = m_Dir.File("link");
    ASSERT_EQ(symlink(secret.secondPath.c_str(), link.c_str()), 0);
    const std::string fifo = m_Dir.File("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    uint32_t id = 1;
    for (const std::string& path : {link, fifo}) {
        SCOPED_TRACE(path);
        SContentInfo info = secret;
        info.secondPath = path;
        Serve(id++, info);
    }
    EXPECT_EQ(Errors(), (std::vector<std::string>{"{\"transferid\":1,\"error\":\"READ_FAILED\"}",
                                                   "{\"transferid\":2,\"error\":\"READ_FAILED\"}"}));
    EXPECT_TRUE(m_Peer.Of(fsa_push_chunk).empty());
    // The transfer fails before it is announced to the list, so there is neither an "added" nor a
    // "removed" item.
    EXPECT_TRUE(m_Link.Items().empty());
    EXPECT_EQ(m_Handler.TransferCount(), 0u);
}

TEST_F(UploadHandlerTest, AFileChangedDuringTheUploadEndsWithFileModifiedAndItsBytesAreNotSent) {
    const SContentInfo info = File("f", Content(600000));
    Serve(1, info);
    ASSERT_EQ(m_Peer.Of(fsa_push_chunk).size(), 1u);
    // Only the modification time moves, by 60 seconds; size and bytes stay the same. The time
    // alone must therefore be enough to count as a change.
    timespec times[2] = {{time_t(kTime + 60), 0}, {time_t(kTime + 60), 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, info.secondPath.c_str(), times, 0), 0);
    m_Handler.QueueChunks();
    // The count stays at the one chunk sent before the change. No end chunk follows either, as
    // that would tell the peer that its partial copy is complete.
    EXPECT_EQ(m_Peer.Of(fsa_push_chunk).size(), 1u);
    EXPECT_EQ(Errors(), std::vector<std::string>{"{\"transferid\":1,\"error\":\"FILE_MODIFIED\"}"});
    EXPECT_EQ(Items(LIST_ITEM_REMOVED).back().json, "{\"dir\":0,\"transferid\":1,\"error\":\"FILE_MODIFIED\"}");
    EXPECT_EQ(m_Link.Open(), 0u);
}

// While the source is linked to its writer, reaching the end of the file means "nothing yet"
// (kChunkGoOn with 0 bytes), not the end. The transfer then rests until a notice comes, and the
// end chunk is due only once the link is gone and a read finds no more data.
TEST_F(UploadHandlerTest, AGrowingFileWaitsForNoticesAndEndsWithTheDownload) {
    const std::string path = m_Dir.Write("growing", "first");
    SContentInfo info;
    info.secondPath = path;  // no time: a download is still writing it
    m_Link.linkNext = true;
    Serve(1, info);
    ASSERT_EQ(m_Peer.Of(fsa_push_chunk).size(), 1u);
    m_Handler.QueueChunks();
    m_Handler.QueueChunks();
    EXPECT_EQ(m_Peer.Of(fsa_push_chunk).size(), 1u);  // nothing new, nothing sent
    CTransferStreamingSource* source = m_Link.Sources().at(0);
    {
        int fd = open(path.c_str(), O_WRONLY | O_APPEND);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, " second", 7), 7);
        close(fd);
    }
    // The notice comes from a foreign thread and may only post. After the join exactly one call is
    // waiting and nothing has been read; the chunk goes out in RunPosted, on the thread that
    // stands for the connection's context.
    std::thread download([&] { source->NotifyDataAvailable(); });  // the downloading thread
    download.join();
    EXPECT_EQ(m_Peer.Posted(), 1u);
    m_Peer.RunPosted();
    EXPECT_EQ(Received(1), "first second");
    // This drain is needed for the next step: the previous read returned data, and a notice is
    // ignored in that state. Only a read that comes back empty makes the transfer wait for notices
    // again.
    m_Handler.QueueChunks();  // the output drained: the read finds nothing new yet
    EXPECT_EQ(m_Peer.Of(fsa_push_chunk).size(), 2u);
    // The link is cut before the notice, so the read it triggers finds no data and no writer. That
    // gives the empty chunk with id 3, after "first" and " second", and the transfer leaves the
    // table.
    source->SetLinked(false);
    source->NotifyDataAvailable();
    m_Peer.RunPosted();
    const auto chunks = m_Peer.Of(fsa_push_chunk);
    ASSERT_EQ(chunks.size(), 3u);
    EXPECT_EQ(chunks.back().data, "");
    EXPECT_EQ(chunks.back().chunkId, 3u);
    EXPECT_EQ(m_Handler.TransferCount(), 0u);
    EXPECT_EQ(m_Link.Open(), 0u);
}

TEST_F(UploadHandlerTest, ANoticeForATransferThatIsNotWaitingOrIsGoneSendsNothing) {
    const SContentInfo info = File("f", Content(600000));
    Serve(1, info);
    // The id belongs to a running transfer but the client does not, as with a late notice after an
    // id was used again. The handler was never given this client, so the test deletes it itself.
    auto* client = new CStreamingSourceHandlerClient;  // never in the table
    m_Handler.ProcessStreamingNotification(1, client);
    delete client;
    m_Handler.OnStreamingNotification(1, nullptr);
    m_Peer.RunPosted();
    EXPECT_EQ(m_Peer.Of(fsa_push_chunk).size(), 1u);  // the last read had data: drains pace it
    // Posted while the handler is attached and run only after Detach, which covers a call already
    // on its way when the connection ends.
    m_Handler.OnStreamingNotification(1, nullptr);
    m_Handler.Detach(ERR_CONTENT_NEEDED);
    EXPECT_EQ(m_Peer.RunPosted(), 1u);  // posted before, finds nothing to do
    m_Handler.OnStreamingNotification(1, nullptr);
    EXPECT_EQ(m_Peer.Posted(), 0u);  // a detached handler posts nothing
}

SContentInfo Info(const std::string& path) {
    SContentInfo info;
    info.secondPath = path;
    return info;
}

// Each field has a value of its own, so a swapped pair would show in the exact payload comparison.
// The size and time match the 600000-byte file of the first push test.
CUploadHandler::Request PushRequest(uint32_t id) {
    CUploadHandler::Request r;
    r.transferId = id;
    r.projectId = "proj";
    r.parentId = "parent";
    r.serverFileId = "srv";
    r.md5 = "0123";
    r.fileKey = "secret-key";
    r.size = 600000;
    r.timestamp = kTime;
    r.projectPath = "/a/b.txt";
    r.changedBy = "ann";
    r.changedById = 7;
    return r;
}

TEST_F(UploadHandlerTest, APushWaitsForThePeerThenSendsFromItsOffset) {
    // Created before the request, so that the line logged for the announcement is caught and can
    // be searched for the key.
    CMemoryLogger log(6);
    const std::string content = Content(600000);
    const SContentInfo info = File("f", content);
    m_Handler.RequestStreamingUpload(PushRequest(1), info);
    const auto requests = m_Peer.Of(fsa_req_send_file);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].payload,
              "{\"transferid\":1,\"projectid\":\"proj\",\"parentid\":\"parent\",\"serverid\":\"srv\",\"md5\":\"0123\","
              "\"size\":600000,\"timestamp\":1600000000,\"projectpath\":\"/a/b.txt\",\"changedby\":\"ann\","
              "\"changedbyid\":7,\"key\":\"secret-key\"}");
    EXPECT_FALSE(log.Contains("secret-key"));  // the key opens the content to any peer
    EXPECT_TRUE(log.Contains("FSA request upload file conn=17 "));
    ASSERT_EQ(Items(LIST_ITEM_ADDED).size(), 1u);
    EXPECT_EQ(Items(LIST_ITEM_ADDED)[0].json,
              "{\"dir\":0,\"transferid\":1,\"rcid\":4242,\"projectid\":\"proj\",\"serverid\":\"srv\",\"md5\":\"0123\","
              "\"timestamp\":1600000000,\"size\":600000,\"offset\":0,\"pending\":true,\"streaming\":true}");
    m_Handler.QueueChunks();
    EXPECT_TRUE(m_Peer.Of(fsa_push_chunk).empty());  // pending: nothing before the peer starts it
    m_Handler.HandleStartPendingTransfer(Message(fsa_start_send_file, "{\"transferid\":2,\"offset\":0}"));
    EXPECT_TRUE(log.Contains("FSA starting of pending upload ignored: conn=17 transferID=2"));
    // A negative offset is ignored without ending the transfer: it stays pending, and the valid
    // start that follows still works.
    m_Handler.HandleStartPendingTransfer(Message(fsa_start_send_file, "{\"transferid\":1,\"offset\":-3}"));
    EXPECT_TRUE(m_Peer.Of(fsa_push_chunk).empty());
    m_Handler.HandleStartPendingTransfer(Message(fsa_start_send_file, "{\"transferid\":1,\"offset\":500000}"));
    // The first "changed" item is the one for offset 500000, so neither of the two ignored
    // messages posted one.
    EXPECT_EQ(Items(LIST_ITEM_CHANGED).at(0).json, "{\"dir\":0,\"transferid\":1,\"offset\":500000,\"pending\":false}");
    DrainAll();
    EXPECT_EQ(Received(1), content.substr(500000));
    EXPECT_EQ(Items(LIST_ITEM_REMOVED).back().json, "{\"dir\":0,\"transferid\":1}");
    EXPECT_EQ(m_Link.Open(), 0u);
}

TEST_F(UploadHandlerTest, PushesThePeerRefusesOrCannotHearEndAtOnceAndGiveTheirFilesBack) {
    const SContentInfo info = File("f", Content(1000));
    m_Handler.RequestStreamingUpload(PushRequest(1), info);
    // The push is still pending when the refusal arrives; an error from the peer ends it just as
    // it would a running transfer, and the peer's text becomes the reason in the list.
    m_Handler.HandleError(Message(fsa_receive_error, "{\"transferid\":1,\"error\":\"NOT_NEEDED\"}"));
    EXPECT_EQ(m_Handler.TransferCount(), 0u);
    EXPECT_EQ(Items(LIST_ITEM_REMOVED).back().json, "{\"dir\":0,\"transferid\":1,\"error\":\"NOT_NEEDED\"}");
    EXPECT_TRUE(Errors().empty());  // nothing goes back for a peer's error
    // A peer that cannot be told: the announcement is not sent and the file is not held.
    m_Peer.approved = false;
    m_Handler.RequestStreamingUpload(PushRequest(2), info);
    EXPECT_EQ(m_Handler.TransferCount(), 0u);
    EXPECT_EQ(Items(LIST_ITEM_REMOVED).back().json, "{\"dir\":0,\"transferid\":2,\"error\":\"FSA_DISCONNECTED\"}");
    EXPECT_EQ(m_Link.Open(), 0u);
    // One release for each push so far: the refused one and the one that could not be announced.
    EXPECT_EQ(m_Link.released, 2);
    // Content that cannot be opened: nothing announced, no item.
    m_Peer.approved = true;
    // Counting the items before and after shows that opening the source comes first: when that
    // fails, the list hears nothing. The single announcement still recorded below is that of push
    // 1.
    const size_t before = m_Link.Items().size();
    m_Handler.RequestStreamingUpload(PushRequest(3), Info(m_Dir.File("missing")));
    EXPECT_TRUE(m_Peer.Of(fsa_req_send_file).size() == 1u);
    EXPECT_EQ(m_Link.Items().size(), before);
}

TEST_F(UploadHandlerTest, AbortsAndPeerErrorsFollowTheTable) {
    const SContentInfo info = File("f", Content(600000));
    // In each row, "removed" tells whether transfer 1 must be gone, "sent" lists the error
    // messages expected to go to the peer, and "ended" is the last "removed" item, empty when
    // there must be none. Messages with a missing or unknown id, no text or no valid JSON leave
    // the transfer running. A notify value counts only as the JSON value true, so the string "yes"
    // aborts silently.
    const struct {
        const char* name;
        EMessageType type;
        std::string payload;
        bool removed;
        std::vector<std::string> sent;
        std::string ended;
    } cases[] = {
        {"abort with notify", fsa_req_abort_receive, "{\"transferid\":1,\"notify\":true}", true,
         {"{\"transferid\":1,\"error\":\"TRANSFER_ABORTED\"}"}, "{\"dir\":0,\"transferid\":1,\"error\":\"TRANSFER_ABORTED\"}"},
        {"abort without notify", fsa_req_abort_receive, "{\"transferid\":1,\"notify\":false}", true, {},
         "{\"dir\":0,\"transferid\":1,\"error\":\"TRANSFER_ABORTED\"}"},
        {"notify that is not true", fsa_req_abort_receive, "{\"transferid\":1,\"notify\":\"yes\"}", true, {},
         "{\"dir\":0,\"transferid\":1,\"error\":\"TRANSFER_ABORTED\"}"},
        {"abort of another id", fsa_req_abort_receive, "{\"transferid\":2,\"notify\":true}", false, {}, ""},
        {"abort without an id", fsa_req_abort_receive, "{\"notify\":true}", false, {}, ""},
        {"peer error", fsa_receive_error, "{\"transferid\":1,\"error\":\"WRITE_FAILED\"}", true, {},
         "{\"dir\":0,\"transferid\":1,\"error\":\"WRITE_FAILED\"}"},
        {"peer error for another id", fsa_receive_error, "{\"transferid\":3,\"error\":\"X\"}", false, {}, ""},
        {"peer error without text", fsa_receive_error, "{\"transferid\":1}", false, {}, ""},
        {"not JSON", fsa_receive_error, "nonsense", false, {}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        m_Peer.sent.clear();
        m_Link.items.clear();
        Serve(1, info);
        const CMessage message = Message(c.type, c.payload);
        if (c.type == fsa_req_abort_receive) m_Handler.HandleAbort(message);
        else m_Handler.HandleError(message);
        EXPECT_EQ(m_Handler.HasTransfer(1), !c.removed);
        EXPECT_EQ(Errors(), c.sent);
        // Taken before the Cleanup below, which posts a "removed" item of its own for a transfer
        // that survived the message.
        const auto ended = Items(LIST_ITEM_REMOVED);
        EXPECT_EQ(ended.empty() ? std::string() : ended.back().json, c.ended);
        // Frees id 1 for the next case; otherwise its Serve would be refused as an id in use.
        m_Handler.Cleanup(ERR_CONTENT_NEEDED);
    }
    EXPECT_EQ(m_Link.Open(), 0u);
}

TEST_F(UploadHandlerTest, APendingPushThatCannotBePositionedIsAbortedWithNotice) {
    const SContentInfo info = File("f", Content(1000));
    // The offset in the message below is 2^64 - 1. It fits the unsigned offset of
    // StartPendingTransfer, unlike the -3 of the earlier test, but not the signed one that
    // SetOffset takes. So the start is accepted and the positioning fails, which ends the push and
    // tells the peer, where a malformed offset leaves it pending.
    m_Handler.RequestStreamingUpload(PushRequest(1), info);
    // Beyond what a file position can hold.
    m_Handler.HandleStartPendingTransfer(Message(fsa_start_send_file, "{\"transferid\":1,\"offset\":18446744073709551615}"));
    EXPECT_EQ(Errors(), std::vector<std::string>{"{\"transferid\":1,\"error\":\"TRANSFER_ABORTED\"}"});
    EXPECT_EQ(m_Handler.TransferCount(), 0u);
    EXPECT_EQ(m_Link.Open(), 0u);
}

TEST_F(UploadHandlerTest, CleanupEndsEveryTransferWithItsReasonAndSendsNothing) {
    const SContentInfo info = File("f", Content(600000));
    Serve(1, info);
    // One transfer is running and one is pending, as both kinds must end in a cleanup.
    m_Handler.RequestStreamingUpload(PushRequest(2), info);
    // Drops the first chunk and the announcement, so that whatever is recorded afterwards comes
    // from Cleanup.
    m_Peer.sent.clear();
    m_Link.items.clear();
    m_Handler.Cleanup(ERR_CONTENT_NEEDED);
    EXPECT_TRUE(m_Peer.sent.empty());
    const auto ended = Items(LIST_ITEM_REMOVED);
    ASSERT_EQ(ended.size(), 2u);
    EXPECT_EQ(ended[0].json, "{\"dir\":0,\"transferid\":1,\"error\":\"CONTENT_NEEDED\"}");
    EXPECT_EQ(m_Link.Open(), 0u);
}

// Notices come from downloading threads while the connection's tasks send, abort and finally
// detach: no notice may reach a transfer or handler that is gone.
TEST(UploadHandlerThreadsTest, NoticesFromDownloadsRaceTheConnectionsTasksSafely) {
    CTempFolder dir;
    CRecordingLink link;
    link.linkNext = true;
    CTaskQueue queue("zmr-uploadtest", 3);
    CSmartPtr<CTaskContext*> context{new CTaskContext};

    // Replaces the recorded Post with a real one into the task context, so posted notices run on
    // the queue while the downloading thread goes on. A local class cannot use the function's
    // variables, hence the queue and context passed in.
    class CQueuedPeer : public CRecordingPeer {
    public:
        CQueuedPeer(CTaskQueue& q, CTaskContext* c) : m_Queue(q), m_Context(c) {}
        void Post(std::function<void()> task) override { m_Queue.Submit(std::move(task), m_Context); }
        CTaskQueue& m_Queue;
        CTaskContext* m_Context;
    } peer(queue, context.Get());

    auto handler = std::make_unique<CUploadHandler>(&link, &peer);
    // Runs a function as a task of the context and waits for it, since the handler has no lock and
    // may only be used there. The ASSERT leaves just this lambda, not the test body.
    auto run = [&](std::function<void()> fn) {
        auto done = std::make_shared<std::atomic<bool>>(false);  // outlives a wait that gave up
        queue.Submit([fn, done] {
            fn();
            *done = true;
        }, context.Get());
        ASSERT_TRUE(velko::testing::WaitUntil([&] { return done->load(); }, 60.0));
    };
    std::vector<std::string> paths;
    // One byte per file: the first chunk carries it all, and later reads depend on the source's
    // link and on notices.
    for (int i = 0; i < 8; ++i) paths.push_back(dir.Write("g" + std::to_string(i), "x"));
    run([&] {
        for (uint32_t id = 1; id <= 8; ++id) {
            SContentInfo info;
            info.secondPath = paths[id - 1];
            handler->StartStreamingTransfer(std::make_unique<CStreamingSourceHandlerClient>(), id, "p", "s", info, 0,
                                            -1, -1, "m");
        }
    });
    std::vector<CTransferStreamingSource*> sources = link.Sources();
    ASSERT_EQ(sources.size(), 8u);
    std::atomic<bool> stop{false};
    // The downloads, under a lock that release also takes, as the transfer module does.
    std::thread downloads([&] {
        while (!stop) {
            {
                // Holding this lock keeps a source from being released while it is being notified.
                // The callback runs under it, so the handler must not wait for its context there,
                // nor release a source elsewhere while holding the notifier's mutex: the two
                // threads would take the two locks in opposite order and could block each other.
                std::lock_guard lock(link.m_Mutex);
                for (auto* s : link.open) static_cast<CTransferStreamingSource*>(s)->NotifyDataAvailable();
            }
            std::this_thread::yield();  // the lock is not fair: let releases in
        }
    });
    // Both kinds of abort release a source while notices for it keep coming; calls already posted
    // for ids 2 and 5 must find them gone.
    run([&] {
        handler->AbortTransfer(2, true);
        handler->AbortTransfer(5, false);
    });
    for (int i = 0; i < 20; ++i) run([&] { handler->QueueChunks(); });
    // Destroyed inside the context, as the handler requires, and with the downloads still running,
    // so that notices meet the destructor itself.
    run([&] { handler.reset(); });
    stop = true;
    // The thread uses the link and the stop flag by reference, so it has to end before they do.
    // The queue is stopped after it, when no new notices can be posted.
    downloads.join();
    queue.Stop();
    EXPECT_EQ(link.Open(), 0u);
    EXPECT_EQ(link.unknownReleases, 0);
}

}  // namespace
}  // namespace velko::fsa
