#include "Agent/shell/transport/MessageQueues.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "Agent/shell/transport/MessageTypes.h"
#include "Agent/shell/transport/TransportTestSupport.h"
#include "common/base/Logger.h"
#include "common/text/testing/AllocatedBytes.h"

namespace velko {
namespace {

using transport_testing::ToString;

// What the connection would receive: messages as (type, id), read back from the bytes.
using Sent = std::vector<std::pair<uint16_t, uint32_t>>;

// Drains the queue the way the connection does: asks for up to wanted bytes, takes them onto the
// wire, repeats until nothing more comes.
void Pump(COutputMessageQueue& queue, CBuffer& wire, uint32_t wanted = kMessagePartSize,
          std::vector<uint32_t>* chunkSizes = nullptr) {
    CBuffer output;
    for (int rounds = 0; rounds < 100000; ++rounds) {
        ASSERT_EQ(queue.WriteToBuffer(output, wanted), 0);
        if (output.Empty()) break;
        if (chunkSizes) chunkSizes->push_back(output.Size());
        wire.Put(output.Data(), output.Size());
        output.Clear();
    }
}

// The messages on the wire, as (type, id).
Sent Frames(CBuffer& wire) {
    Sent sent;
    CMessageReader reader;
    while (auto m = reader.Read(wire)) sent.push_back({m->Type(), m->Id()});
    EXPECT_TRUE(wire.Empty());
    EXPECT_EQ(reader.Error(), 0);
    return sent;
}

Sent Drain(COutputMessageQueue& queue, uint32_t wanted = kMessagePartSize) {
    CBuffer wire;
    Pump(queue, wire, wanted);
    return Frames(wire);
}

CSmartPtr<CPayloadProvider*> Streamed(uint32_t id, int priority, size_t bytes) {
    CSmartPtr<CMessageProvider*> message(new CMessageProvider(msgtype::cl_file, id, uint16_t(priority)));
    CSmartPtr<CBufferContentProvider*> content(new CBufferContentProvider);
    std::string data(bytes, 's');
    content->Buffer().Put(data.data(), data.size());
    message->AddProvider(content);
    return message;
}

CMessage Ping(uint32_t id) { return CMessage(msgtype::ping_request, id, 0); }

TEST(TransportOutputQueue, PingBeforeAStreamedMessageThatHasNotStarted) {
    COutputMessageQueue queue;
    queue.Add(Streamed(1, 3, 10 * 1000 * 1000));
    queue.Add(Ping(2));
    // Framed straight into the byte buffer, ahead of the listed message.
    EXPECT_EQ(queue.ListedCount(), 1u);
    EXPECT_EQ(queue.PendingBytes(), 14u);
    EXPECT_EQ(Drain(queue), (Sent{{msgtype::ping_request, 2}, {msgtype::cl_file, 1}}));
}

TEST(TransportOutputQueue, PingWaitsForTheStreamedMessageInProgress) {
    COutputMessageQueue queue;
    queue.Add(Streamed(1, 3, 10 * 1000 * 1000));
    CBuffer wire, output;
    ASSERT_EQ(queue.WriteToBuffer(output, kMessagePartSize), 0);
    ASSERT_TRUE(queue.InProgress());
    wire.Put(output.Data(), output.Size());
    {
        // The caller's object may go right away: the queue keeps its own copy.
        CMessage ping = Ping(2);
        queue.Add(ping);
    }
    EXPECT_EQ(queue.ListedCount(), 2u);
    std::vector<uint32_t> chunks;
    Pump(queue, wire, kMessagePartSize, &chunks);
    for (uint32_t size : chunks) EXPECT_LE(size, kMessagePartSize);
    EXPECT_EQ(Frames(wire), (Sent{{msgtype::cl_file, 1}, {msgtype::ping_request, 2}}));
}

TEST(TransportOutputQueue, WholeStreamOrderWithInterleavedAdds) {
    COutputMessageQueue queue;
    queue.Add(Streamed(1, 3, 300000));
    CBuffer wire, output;
    ASSERT_EQ(queue.WriteToBuffer(output, kMessagePartSize), 0);
    wire.Put(output.Data(), output.Size());
    queue.Add(Ping(2));                         // priority 0, listed: message 1 is in progress
    queue.Add(CMessage(msgtype::cl_ok, 3, 3));  // equal priority to message 1: after it
    queue.Add(CMessage(msgtype::cl_ok, 4, 3));
    queue.Add(Streamed(5, 1, 100000));
    Pump(queue, wire);
    EXPECT_EQ(Frames(wire), (Sent{{msgtype::cl_file, 1}, {msgtype::ping_request, 2}, {msgtype::cl_file, 5},
                                  {msgtype::cl_ok, 3}, {msgtype::cl_ok, 4}}));
}

TEST(TransportOutputQueue, PendingLimitSendsMessagesThroughTheList) {
    COutputMessageQueue queue;
    // Below the limit: framed directly even though it is large.
    EXPECT_TRUE(queue.Add(CMessage(msgtype::cl_file, 1, 5, std::string(kDirectWriteLimit, 'b'))));
    EXPECT_EQ(queue.ListedCount(), 0u);
    EXPECT_GE(queue.PendingBytes(), kDirectWriteLimit);
    // At or above it: listed even though nothing else is, and even when more urgent.
    queue.Add(Ping(2));
    queue.Add(CMessage(msgtype::cl_ok, 3, 2));
    queue.Add(CMessage(msgtype::cl_ok, 4, 1));
    EXPECT_EQ(queue.ListedCount(), 3u);
    EXPECT_EQ(Drain(queue, 1000000),
              (Sent{{msgtype::cl_file, 1}, {msgtype::ping_request, 2}, {msgtype::cl_ok, 4}, {msgtype::cl_ok, 3}}));
}

TEST(TransportOutputQueue, ListedPrioritiesAndArrivalOrder) {
    COutputMessageQueue queue;
    queue.Add(Streamed(100, 0, 200000));  // in progress: everything after it is listed
    CBuffer wire, output;
    ASSERT_EQ(queue.WriteToBuffer(output, kMessagePartSize), 0);
    ASSERT_TRUE(queue.InProgress());
    wire.Put(output.Data(), output.Size());
    const int priorities[] = {5, 1, 3, 1, 7, 0, 3};
    for (uint32_t i = 0; i < 7; ++i) queue.Add(CMessage(msgtype::cl_ok, i, uint16_t(priorities[i])));
    Pump(queue, wire);
    std::vector<uint32_t> ids;
    for (const auto& sent : Frames(wire)) ids.push_back(sent.second);
    EXPECT_EQ(ids, (std::vector<uint32_t>{100, 5, 1, 3, 2, 6, 0, 4}));
}

// A peer that sends requests and never reads: every 15-byte "Unknown message" answer waits in
// the list. Each one took a 2 KiB block and each insertion walked the whole list; now an answer
// holds about what it is, the queue counts it, and they go out in order.
TEST(TransportOutputQueue, ManySmallAnswersHoldLittleMemory) {
    COutputMessageQueue queue;
    queue.Add(Streamed(1, 7, 100000));  // in progress: the answers are listed
    CBuffer wire, output;
    ASSERT_EQ(queue.WriteToBuffer(output, kMessagePartSize), 0);
    wire.Put(output.Data(), output.Size());
    ASSERT_TRUE(queue.InProgress());
    const size_t count = 50000;  // below Pump's round limit (one listed message per round)
    const size_t before = queue.QueuedBytes();
    testing::CAllocationWatch watch;
    for (uint32_t id = 2; id < count + 2; ++id)
        queue.Add(CMessage(msgtype::cl_error, id, uint16_t(id % 3 == 0 ? 2 : 4), "Unknown message"));
    const size_t held = watch.Now();
    EXPECT_EQ(count + 1, queue.ListedCount());
    EXPECT_EQ(before + count * (15 + COutputMessageQueue::kListedOverhead), queue.QueuedBytes());
    // What the queue counts is what it takes (a 2 KiB block each would be 2,000 bytes more).
    EXPECT_LE(held, count * (15 + COutputMessageQueue::kListedOverhead) * 3 / 2);
    if (testing::CAllocationWatch::Available()) {
        EXPECT_LE(held, count * 400);  // the sanitizer's allocator adds its own headers
    }

    Pump(queue, wire);
    const Sent sent = Frames(wire);
    ASSERT_EQ(count + 1, sent.size());
    EXPECT_EQ(1u, sent[0].second);  // the message in progress finishes first
    // Priority 2 (ids divisible by 3) before priority 4, each in the order queued.
    uint32_t last = 0;
    size_t i = 1;
    for (; i < sent.size() && sent[i].second % 3 == 0; ++i) {
        EXPECT_GT(sent[i].second, last);
        last = sent[i].second;
    }
    EXPECT_EQ(count / 3 + (count % 3 == 2 ? 1 : 0), i - 1);
    for (last = 0; i < sent.size(); ++i) {
        EXPECT_NE(0u, sent[i].second % 3);
        EXPECT_GT(sent[i].second, last);
        last = sent[i].second;
    }
    EXPECT_EQ(0u, queue.QueuedBytes());
    EXPECT_TRUE(queue.IsEmpty());
}

TEST(TransportOutputQueue, OutputIsToppedUpNotOverfilled) {
    COutputMessageQueue queue;
    queue.Add(Streamed(1, 3, 200000));
    CBuffer output;
    output.Put("x", 1);
    // Already holding what is wanted: nothing is produced.
    EXPECT_EQ(queue.WriteToBuffer(output, 1), 0);
    EXPECT_EQ(output.Size(), 1u);
    EXPECT_FALSE(queue.InProgress());
    // One part per call, appended behind what the output holds.
    EXPECT_EQ(queue.WriteToBuffer(output, 1000000), 0);
    EXPECT_EQ(output.Size(), 1u + kMessagePartSize);
    EXPECT_EQ(output.Data()[0], 'x');
    EXPECT_EQ(output.Data()[1], 'K');
}

TEST(TransportOutputQueue, BrokenStreamedMessageStopsTheQueue) {
    velko::testing::CTempFolder dir;
    const std::string path = dir.File("f");
    velko::testing::WriteFile(path, std::string(200000, 'f'));
    COutputMessageQueue queue;
    CSmartPtr<CMessageProvider*> message(new CMessageProvider(msgtype::cl_file, 1, 3));
    CSmartPtr<CFileContentProvider*> file(new CFileContentProvider);
    ASSERT_EQ(file->Initialize(path, false), 0);
    message->AddProvider(file);
    queue.Add(message);
    CBuffer output;
    ASSERT_EQ(queue.WriteToBuffer(output, kMessagePartSize), 0);
    ASSERT_EQ(output.Size(), kMessagePartSize);
    output.Clear();
    queue.Add(Ping(2));
    timespec times[2] = {{1000000000, 0}, {1000000000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    EXPECT_EQ(queue.WriteToBuffer(output, kMessagePartSize), CFileContentProvider::kModifiedError);
    // Nothing may follow the unfinished frame, not even the ping.
    EXPECT_TRUE(output.Empty());
    EXPECT_EQ(queue.WriteToBuffer(output, kMessagePartSize), CFileContentProvider::kModifiedError);
    EXPECT_TRUE(output.Empty());
    EXPECT_EQ(queue.StreamError(), CFileContentProvider::kModifiedError);
    // A new connection starts clean.
    queue.Clear();
    EXPECT_TRUE(queue.IsEmpty());
    queue.Add(Ping(3));
    EXPECT_EQ(Drain(queue), (Sent{{msgtype::ping_request, 3}}));
}

TEST(TransportOutputQueue, ClearDropsEverything) {
    COutputMessageQueue queue;
    queue.Add(Ping(1));
    queue.Add(Streamed(2, 3, 200000));
    CBuffer output;
    ASSERT_EQ(queue.WriteToBuffer(output, 100), 0);
    ASSERT_EQ(queue.WriteToBuffer(output, 100000), 0);
    ASSERT_TRUE(queue.InProgress());
    queue.Clear();
    EXPECT_TRUE(queue.IsEmpty());
    EXPECT_FALSE(queue.InProgress());
    output.Clear();
    EXPECT_EQ(queue.WriteToBuffer(output, 100000), 0);
    EXPECT_TRUE(output.Empty());
}

// ---- input

class CRecordingPoster : public IAgentEventPoster {
public:
    void NotifyAgentEvent(const std::string& name, const std::string& key, const std::string& value) override {
        events.push_back(name + " " + key + "=" + value);
    }
    std::vector<std::string> events;
};

std::string WireFrame(uint16_t type, uint32_t id, uint16_t flags, const std::string& payload = "") {
    CBuffer b;
    CMessage(type, id, flags, payload).Write(b);
    return ToString(b);
}

// Content that, while the queue makes a part from it, does what another thread may do then.
class CMeanwhileContent : public CContentProvider {
public:
    CMeanwhileContent(size_t size, std::function<void()> meanwhile) : m_Left(size), m_Meanwhile(std::move(meanwhile)) {}
    uint64_t Size() const override { return m_Left; }
    bool IsWritten() const override { return m_Left == 0; }
    int Write(CBuffer& output, uint32_t maximum) override {
        if (m_Meanwhile) std::exchange(m_Meanwhile, nullptr)();
        const size_t n = std::min<size_t>(maximum, m_Left);
        std::vector<char> bytes(n, 'c');
        output.Put(bytes.data(), n);
        m_Left -= n;
        return 0;
    }

private:
    size_t m_Left;
    std::function<void()> m_Meanwhile;
};

// The owner's lock is let go while a part is made: a message sent meanwhile goes out whole
// before the part, and the lock is held again afterwards. Held twice, it is kept.
TEST(TransportOutputQueue, PartIsMadeWithoutTheOwnersLockAndSendsMeanwhileGoFirst) {
    for (int levels : {1, 2}) {
        SCOPED_TRACE(levels);
        COutputMessageQueue queue;
        CMutex owner;
        for (int i = 0; i < levels; ++i) owner.Lock();
        int heldMeanwhile = -1;
        CSmartPtr<CMessageProvider*> file(new CMessageProvider(msgtype::cl_file, 7, 1));
        file->AddProvider(CSmartPtr<CContentProvider*>(new CMeanwhileContent(100000, [&] {
            heldMeanwhile = owner.HeldLevels();
            queue.Add(CMessage(msgtype::ping_request, 8, 0));
        })));
        queue.Add(CSmartPtr<CPayloadProvider*>(file.Get()));
        CBuffer output;
        ASSERT_EQ(0, queue.WriteToBuffer(output, kMessagePartSize, &owner));
        EXPECT_EQ(levels == 1 ? 0 : levels, heldMeanwhile);
        EXPECT_EQ(levels, owner.HeldLevels());
        CBuffer wire;
        wire.Put(output.Data(), output.Size());
        Pump(queue, wire);
        EXPECT_EQ((Sent{{msgtype::ping_request, 8}, {msgtype::cl_file, 7}}), Frames(wire));
        for (int i = 0; i < levels; ++i) owner.Unlock();
    }
}

// A Clear while a part is made without the lock (the connection closed): the part belongs to
// nothing and is dropped; the queue goes on with what is added after.
TEST(TransportOutputQueue, ClearWhileAPartIsMadeDropsThePart) {
    COutputMessageQueue queue;
    CMutex owner;
    owner.Lock();
    CSmartPtr<CMessageProvider*> file(new CMessageProvider(msgtype::cl_file, 7, 1));
    file->AddProvider(CSmartPtr<CContentProvider*>(new CMeanwhileContent(100000, [&] { queue.Clear(); })));
    queue.Add(CSmartPtr<CPayloadProvider*>(file.Get()));
    CBuffer output;
    EXPECT_EQ(0, queue.WriteToBuffer(output, kMessagePartSize, &owner));
    EXPECT_TRUE(output.Empty());
    EXPECT_TRUE(queue.IsEmpty());
    EXPECT_FALSE(queue.InProgress());
    queue.Add(CMessage(msgtype::ping_request, 9, 0));
    EXPECT_EQ((Sent{{msgtype::ping_request, 9}}), Drain(queue));
    owner.Unlock();
}

TEST(TransportInputQueue, MessagesAreTakenByPriorityThenArrival) {
    CMemoryLogger log(4);
    CRecordingPoster poster;
    CInputMessageQueue queue;
    queue.SetAgentEventPoster(&poster);
    queue.SetInboundLogging(true);
    CBuffer input;
    const std::string bytes = WireFrame(5, 1, 3, "abc") + WireFrame(7, 2, 0) + WireFrame(5, 3, 3) + WireFrame(71, 4, 1, "chunk");
    input.Put(bytes.data(), bytes.size());
    EXPECT_TRUE(queue.Read(input));
    EXPECT_EQ(queue.WaitingCount(), 4u);
    std::vector<uint32_t> ids;
    while (auto m = queue.TakeMessage()) ids.push_back(m->Id());
    EXPECT_EQ(ids, (std::vector<uint32_t>{2, 4, 1, 3}));
    EXPECT_EQ(queue.WaitingCount(), 0u);
    EXPECT_TRUE(log.Contains("Received: [srv_ok(0x5) ID 0x1 priority 3 payload length 3]"));
    EXPECT_TRUE(log.Contains("Received: [srv_error(0x7) ID 0x2 priority 0 payload length 0]"));
    EXPECT_FALSE(log.Contains("srv_post_file_chunk(0x47)"));
    ASSERT_EQ(poster.events.size(), 4u);
    EXPECT_EQ(poster.events[0], "start_logging log=IN: [srv_ok(0x5) ID 0x1 priority 3 flags 0x3]");
    EXPECT_EQ(poster.events[3], "start_logging log=IN: [srv_post_file_chunk(0x47) ID 0x4 priority 1 flags 0x1]");
    queue.SetInboundLogging(false);
    input.Put(bytes.data(), bytes.size());
    queue.Read(input);
    EXPECT_EQ(poster.events.size(), 4u);
}

TEST(TransportInputQueue, ReadingPausesAtTheThresholdUntilDrained) {
    CMemoryLogger log(4);
    CInputMessageQueue queue;
    CBuffer input;
    auto feed = [&](uint32_t from, uint32_t count) {
        for (uint32_t i = 0; i < count; ++i) {
            const std::string f = WireFrame(5, from + i, 0);
            input.Put(f.data(), f.size());
        }
    };
    {
        CInputMessageQueue exact;
        feed(0, 17);
        exact.Read(input);
        EXPECT_FALSE(exact.MayRead());  // 17 waiting
    }
    feed(0, 16);
    ASSERT_TRUE(queue.MayRead());
    queue.Read(input);
    EXPECT_TRUE(queue.MayRead());  // 16 waiting
    // The threshold is only checked before a read: one read may take the count well past it.
    feed(16, 5);
    queue.Read(input);
    EXPECT_EQ(queue.WaitingCount(), 21u);
    EXPECT_FALSE(queue.MayRead());
    EXPECT_TRUE(log.Contains("Input message queue is full"));
    // Taking some is not enough: reading resumes only once every waiting message was taken.
    bool resume = false;
    for (int i = 0; i < 20; ++i) {
        ASSERT_TRUE(queue.TakeMessage(&resume));
        EXPECT_FALSE(resume);
    }
    EXPECT_FALSE(queue.MayRead());
    ASSERT_TRUE(queue.TakeMessage(&resume));
    EXPECT_FALSE(resume);
    EXPECT_FALSE(log.Contains("Reenable input message queue"));
    EXPECT_FALSE(queue.TakeMessage(&resume));
    EXPECT_TRUE(resume);
    EXPECT_TRUE(log.Contains("Reenable input message queue"));
    EXPECT_TRUE(queue.MayRead());
    EXPECT_FALSE(queue.TakeMessage(&resume));
    EXPECT_FALSE(resume);
}

// A few large frames pause reading as many small ones do: eight 128 MiB frames once all sat in
// memory before the first was taken.
TEST(TransportInputQueue, ReadingPausesOnceTheWaitingPayloadsReachTheByteThreshold) {
    CInputMessageQueue queue;
    CBuffer input;
    const std::string payload((kInputPauseBytes / 4) + 1, 'p');
    for (uint32_t id = 1; id <= 3; ++id) {
        const std::string f = WireFrame(71, id, 0, payload);
        input.Put(f.data(), f.size());
    }
    ASSERT_TRUE(queue.MayRead());
    queue.Read(input);
    EXPECT_EQ(queue.WaitingBytes(), 3 * payload.size());
    EXPECT_TRUE(queue.MayRead());  // three quarters and a little
    const std::string f = WireFrame(71, 4, 0, payload);
    input.Put(f.data(), f.size());
    queue.Read(input);
    EXPECT_FALSE(queue.MayRead());  // past the byte threshold with 4 of 17 messages
    bool resume = false;
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(queue.TakeMessage(&resume));
    EXPECT_EQ(queue.WaitingBytes(), 0u);
    EXPECT_FALSE(queue.TakeMessage(&resume));
    EXPECT_TRUE(resume);
    EXPECT_TRUE(queue.MayRead());
}

// Compressed frames of a few KB each that inflate to the bound: one read of the connection held
// dozens of them, and all were inflated before the first was listed. Cutting stops at the byte
// threshold; the frames left wait in the input for the next pass, none is lost or reordered.
TEST(TransportInputQueue, CompressedFramesInOneReadAreCutOnlyUpToTheByteThreshold) {
    const std::string content((kInputPauseBytes / 2) + 1, 'z');
    constexpr uint32_t kFrames = 7;
    CBuffer input;
    for (uint32_t id = 1; id <= kFrames; ++id) {
        const std::string f = WireFrame(250, id, kMessageCompressed, content);
        input.Put(f.data(), f.size());
    }
    ASSERT_LT(input.Size(), 1u << 20);
    CInputMessageQueue queue;
    testing::CAllocationWatch watch;
    uint32_t next = 1;
    for (int pass = 0; pass < 8 && next <= kFrames; ++pass) {
        ASSERT_TRUE(queue.MayRead()) << pass;
        queue.Read(input);
        ASSERT_EQ(queue.StreamError(), 0);
        const uint32_t cut = queue.WaitingCount();
        EXPECT_EQ(cut, std::min<uint32_t>(2, kFrames - next + 1)) << pass;
        EXPECT_EQ(queue.FramesLeft(), next + cut <= kFrames) << pass;
        if (queue.FramesLeft()) {
            EXPECT_FALSE(queue.MayRead()) << pass;
        }
        bool resume = false;
        while (CSmartPtr<CMessage*> message = queue.TakeMessage(&resume)) {
            EXPECT_EQ(message->Id(), next++);
            EXPECT_EQ(message->Payload().Size(), content.size());
        }
    }
    EXPECT_EQ(next, kFrames + 1);
    EXPECT_FALSE(queue.FramesLeft());
    EXPECT_TRUE(input.Empty());
    if (testing::CAllocationWatch::Available()) {
        // Two payloads listed at a time, and a block of a third one's size at most.
        EXPECT_LT(watch.Peak(), 3 * content.size() + (2u << 20));
    }
}

// The connection's thread cuts frames (under its owner's lock) while the main loop takes messages
// without that lock: every message comes out once, in order, and the pause is lifted by the taker.
TEST(TransportInputQueue, MessagesTakenOnAnotherThreadWhileFramesAreCut) {
    constexpr uint32_t kMessages = 3000;
    std::string stream;
    for (uint32_t id = 1; id <= kMessages; ++id)
        stream += WireFrame(71, id, 1, std::string(id % 97 + (id % 10 == 0 ? 70000 : 0), 'c'));
    CInputMessageQueue queue;
    std::mutex owner;
    std::atomic<bool> resumed{false}, done{false}, abandoned{false};
    std::thread connection([&] {
        CBuffer input;
        size_t position = 0, piece = 1;
        while (position < stream.size() && !abandoned) {
            {
                std::lock_guard<std::mutex> lock(owner);
                if (queue.MayRead()) {
                    const size_t n = std::min(stream.size() - position, piece);
                    uint32_t size = uint32_t(n);
                    // Payload bytes go in place when the reader offers room, as the manager does.
                    if (void* room = queue.PayloadRoom(input, size)) {
                        memcpy(room, stream.data() + position, size);
                        queue.CommitPayload(size);
                        position += size;
                    } else {
                        input.Put(stream.data() + position, n);
                        position += n;
                    }
                    queue.Read(input);
                    piece = piece * 7 % 20011 + 1;
                    continue;
                }
            }
            // Paused: the taker lifts it once it has drained the list.
            while (!resumed.exchange(false) && !abandoned) std::this_thread::yield();
        }
        done = true;
    });
    std::vector<uint32_t> ids;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (ids.size() < kMessages) {
        if (std::chrono::steady_clock::now() > deadline) {
            ADD_FAILURE() << "stuck after " << ids.size() << " messages";
            abandoned = true;
            break;
        }
        bool resume = false;
        if (auto m = queue.TakeMessage(&resume)) {
            ids.push_back(m->Id());
            continue;
        }
        if (resume) resumed = true;
        if (done && queue.WaitingCount() == 0) break;
        std::this_thread::yield();
    }
    connection.join();
    ASSERT_EQ(ids.size(), kMessages);
    for (uint32_t i = 0; i < kMessages; ++i) ASSERT_EQ(ids[i], i + 1);
}

TEST(TransportInputQueue, StreamFaultIsReportedAndClearResets) {
    CInputMessageQueue queue;
    CBuffer input;
    const std::string bytes = WireFrame(5, 1, 0) + "XK" + WireFrame(5, 2, 0).substr(2);
    input.Put(bytes.data(), bytes.size());
    EXPECT_TRUE(queue.Read(input));
    EXPECT_EQ(queue.StreamError(), EPROTO);
    EXPECT_EQ(queue.WaitingCount(), 1u);
    const std::string partial = WireFrame(5, 3, 0, "partial");
    queue.Clear();
    EXPECT_EQ(queue.StreamError(), 0);
    EXPECT_EQ(queue.WaitingCount(), 0u);
    EXPECT_FALSE(queue.TakeMessage());
    CBuffer fresh;
    fresh.Put(partial.data(), 16);
    EXPECT_FALSE(queue.Read(fresh));
    // Clear drops the unfinished frame too: the next connection's bytes start a new frame.
    queue.Clear();
    EXPECT_FALSE(queue.Reader().InFrame());
    fresh.Clear();
    fresh.Put(partial.data(), partial.size());
    EXPECT_TRUE(queue.Read(fresh));
    EXPECT_EQ(queue.TakeMessage()->PayloadString(), "partial");
}

}  // namespace
}  // namespace velko
