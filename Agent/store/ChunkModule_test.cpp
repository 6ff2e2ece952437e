/*
 * Drives a real chunk module over a real session whose transport only records frames, so each
 * upload can be read back from the wire and compared with what was handed in. A test starts
 * uploads, then plays the connection itself by draining the transport and calling OnOutputEmpty,
 * which makes the module send on. ReadUploads rebuilds the uploads by file id from the recorded
 * frames, while the finished recorder and the event sink show what the caller and the agent were
 * told. Two further tests need no module: they compare frames of single chunk messages to check
 * the compression trial that picks an upload's wire form.
 */
#include "Agent/store/ChunkModule.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <thread>
#include <vector>

#include "Agent/store/ChunkTestSupport.h"
#include "tests/support/Waits.h"

namespace velko {
namespace {

using namespace chunk_test;
using session_test::CQuietReachability;
using session_test::CSilentManager;
using session_test::CFakeNotifier;

// Any request type can open an upload.
constexpr uint16_t kRequestType = 250;

// Frames, events, finished calls and store counters pile up over a test's lifetime. A test that
// loops over cases therefore looks results up by file id or compares with a count taken before.
class ChunkModuleTest : public ::testing::Test {
protected:
    // The order matters: the settings home exists before the configuration loads from it, the
    // virtual clock is in place before the session and module can arm timers, and the session is
    // initialised before the module that gets a pointer to it.
    void SetUp() override {
        m_Home = m_Tmp.Path() + "/home";
        ASSERT_TRUE(CreateFolder(m_Home + "/.config/com.brimo.zmr", true));
        m_Settings.emplace(m_Home, &m_Manager);
        platform::SetClock(&m_Clock);
        m_Loop = platform::CEventLoop::Current();
        m_Config = std::make_unique<CConfiguration>();
        m_Config->LoadSettings("1");
        m_Log.SetTraceLevel(4);  // the settings set their own level
        m_Session = std::make_unique<CBasicProtocol>();
        m_Session->SetNotifier(&m_Notifier);
        m_Session->SetReachabilitySourceFactory([] { return std::make_unique<CQuietReachability>(); });
        ASSERT_TRUE(m_Session->Initialize(m_Config.get(), &m_Transport));
        m_Module.SetEventSink(&m_Events);
        ASSERT_TRUE(m_Module.Initialize(m_Config.get(), m_Session.get()));
        // Records the paths reported as uploaded. Tests of aborted uploads check that this list
        // stays empty.
        SetFileUploadedHook([this](const std::string& path, time_t) { m_Uploaded.push_back(path); });
    }
    // The hook goes first because it captures this fixture. The module is halted while its session
    // and configuration still exist, since it was given raw pointers to both. Tests that halt the
    // module themselves reach this second Halt too, so Halt has to accept being repeated.
    void TearDown() override {
        SetFileUploadedHook(nullptr);
        m_Module.Halt();
        m_Session.reset();
        m_Config.reset();
        // Lets work already queued on the loop run while the virtual clock is still installed.
        Run();
        platform::SetClock(nullptr);
        m_Settings.reset();
    }
    void Run() {
        // Several passes without waiting, so that work queued by one pass can still run in a later
        // one.
        for (int i = 0; i < 3; ++i) m_Loop->RunInMode(0, false);
    }
    // The connection drained its output as often as needed for every upload to end.
    void DrainAll(int limit = 100000) {
        // The limit keeps an upload that never ends from hanging the test: the loop just stops,
        // and the checks after it fail. A held upload would use up all the rounds, so continue it
        // first.
        for (int i = 0; i < limit && m_Module.ProviderCount() > 0; ++i) {
            // Drain before signalling: chunks still in the output queue count against the module's
            // queue limit, so a signal alone could send nothing.
            m_Transport.Drain();
            m_Module.OnOutputEmpty();
        }
    }
    CChunkRequest Request(const std::string& content, unsigned priority = 0, const std::string& body = "<store/>",
                          const std::string& filename = "/data/file.bin") {
        CChunkRequest r;
        r.filename = filename;
        r.type = "backup";
        // The priority travels in the low bits of the message flags, and tests find it again in
        // the request's frame. The id comes from the session, as it would for other messages.
        r.message = new CMessageProvider(kRequestType, m_Session->NextMessageId(),
                                         uint16_t(priority));
        r.message->AddProvider(MemoryContent(body));
        r.content = MemoryContent(content);
        // One recorder serves all uploads of a test, so results are told apart by file id.
        r.finished = m_Finished.Function();
        return r;
    }

    // Starts the upload and runs it to its end; the service got the content whole, its MD5 and
    // that many compressed chunks. Returns the upload's file id (0 when it did not start).
    unsigned UploadWhole(const CChunkRequest& request, const std::string& content, size_t compressedChunks) {
        const unsigned fileId = m_Module.StartRequest(0, request);
        EXPECT_NE(0u, fileId);
        if (fileId == 0) return 0;
        DrainAll();
        auto uploads = ReadUploads(m_Transport.Frames());
        EXPECT_EQ(1u, uploads.count(fileId));
        // Indexing creates an empty record when the id is absent, so an upload that never reached
        // the wire shows up as failed comparisons, not as a crash.
        const SUpload& u = uploads[fileId];
        EXPECT_EQ(compressedChunks, u.compressedChunks);
        // Compared as a bool so that a mismatch does not print the whole content into the test
        // output.
        EXPECT_TRUE(u.content == content);
        EXPECT_EQ(Md5Hex(content), u.endMd5);
        return fileId;
    }

    velko::testing::CTempFolder m_Tmp;
    std::string m_Home;
    // Optional because the home path is known only in SetUp. It is given a pointer to m_Manager,
    // which is declared later and so destroyed earlier; TearDown therefore empties it before any
    // member goes.
    std::optional<testing_config::CPrivateSettingsHome> m_Settings;
    CSilentManager m_Manager;
    platform::CVirtualClock m_Clock;
    platform::CEventLoop* m_Loop = nullptr;
    // Keeps log lines in memory for tests that check them. Its trace level also matters to the
    // module, whose first-chunk trial works differently at level 4 than below.
    CMemoryLogger m_Log{4};
    std::unique_ptr<CConfiguration> m_Config;
    CWireTransport m_Transport;
    CFakeNotifier m_Notifier;
    std::unique_ptr<CBasicProtocol> m_Session;
    CRecordingSink m_Events;
    CFinishRecorder m_Finished;
    std::vector<std::string> m_Uploaded;
    // Declared last so that it is destroyed first, while the event sink, the recorders and the
    // transport it has used are still alive.
    CChunkModule m_Module;
};

TEST_F(ChunkModuleTest, UploadsArriveWholeInChunksWithTheRightCompressionAndMd5) {
    // Chunk counts follow from 65506 bytes a chunk: 65507 bytes need a second chunk for one byte,
    // and 300000 bytes are four full chunks (262024) and one of 37976.
    struct SCase {
        const char* name;
        std::string content;
        size_t chunks;
        bool compressed;
    } cases[] = {
        {"empty", "", 0, false},
        {"one byte", "x", 1, false},
        {"one full chunk", RandomBytes(65506, 1), 1, false},
        {"one byte over", RandomBytes(65507, 2), 2, false},
        {"random", RandomBytes(300000, 3), 5, false},
        {"text", TextBytes(300000), 5, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CChunkRequest request = Request(c.content, 3, "<store>" + std::string(c.name) + "</store>");
        const unsigned requestId = request.message->Id();
        const unsigned fileId = m_Module.StartRequest(0, request);
        ASSERT_NE(0u, fileId);
        DrainAll();
        auto uploads = ReadUploads(m_Transport.Frames());
        ASSERT_EQ(1u, uploads.count(fileId));
        const SUpload& u = uploads[fileId];
        EXPECT_EQ(requestId, u.requestId);
        // The module adds 0x30 to the flags the caller built, here priority 3, giving 0x33.
        EXPECT_EQ(0x30u | 3u, u.requestFlags);
        EXPECT_EQ(c.content.size(), u.size);
        EXPECT_EQ("<store>" + std::string(c.name) + "</store>", u.body);
        EXPECT_TRUE(u.chunkOrderOk);
        EXPECT_EQ(c.chunks, u.chunks);
        // The first chunk decides for the whole upload, so either all chunks are compressed or
        // none, the short last one included.
        EXPECT_EQ(c.compressed ? c.chunks : 0u, u.compressedChunks);
        EXPECT_TRUE(u.content == c.content);
        // Only the last chunk may be short. Writing i + 1 < size() keeps the unsigned arithmetic
        // from wrapping when there are no chunks.
        for (size_t i = 0; i + 1 < u.chunkLengths.size(); ++i) EXPECT_EQ(65506u, u.chunkLengths[i]);
        ASSERT_TRUE(u.ended);
        EXPECT_EQ(Md5Hex(c.content), u.endMd5);
        EXPECT_EQ("", u.endError);
        auto done = m_Finished.For(fileId);
        ASSERT_EQ(1u, done.size());
        EXPECT_EQ(CChunkService::SUCCEEDED, done[0].result);
        EXPECT_EQ(c.content.size(), done[0].size);
        // Sent counts content bytes, not wire bytes, so the compressed text upload also reports
        // 300000.
        EXPECT_EQ(c.content.size(), done[0].sent);
    }
    EXPECT_EQ(6u, m_Uploaded.size());
    EXPECT_EQ(6u, m_Module.StoreStoredFiles());
    // The counters run on across all the cases of the loop and take the uncompressed sizes, 731014
    // bytes in total.
    EXPECT_EQ(1ull + 65506 + 65507 + 300000 + 300000, m_Module.StoreStoredBytes());
}

// The first chunk's size, with random bytes in front and zeros behind: the larger the random
// part, the larger its gzip form. Returns the largest random part whose chunk still halves
// (length field included), found with the full deflate the level-4 trial runs.
size_t LastRandomPartThatHalves(size_t n) {
    // Callers must build their chunk from RandomBytes(n, 9) with the same n; with other bytes the
    // boundary found here would not hold for them.
    const std::string random = RandomBytes(n, 9);
    // Random bytes do not shrink, so a random half plus overhead is already too large and the
    // search can start there and walk down. The first hit is the largest. The loop has no other
    // end, so n must be large enough for a chunk that is nearly all zeros to halve.
    for (size_t k = n / 2;; --k) {
        const std::string data = random.substr(0, k) + std::string(n - k, '\0');
        CBuffer z;
        // With n = 65506 the gzip form may take at most 32749 bytes: (32749 + 4) * 2 is exactly
        // 65506, and one byte more misses.
        if (z.Compress(data.data(), data.size()) && (z.Size() + 4) * 2 <= n) return k;
    }
}

// Whether the trial logs its ratio (level 4) or stops as soon as the chunk cannot halve
// (below 4), every chunk goes the same way: the upload's wire form does not follow the log.
TEST_F(ChunkModuleTest, FirstChunkTrialDecidesAlikeWithOrWithoutItsRatioLogged) {
    // The constructed first chunks are exactly this long, which pushes the 1000 bytes of text into
    // a second chunk. That text has to follow the first chunk's decision, hence 2 compressed
    // chunks when it just halves and 0 when it just misses. The 200000-byte cases make three full
    // chunks and one of 3482 bytes.
    const size_t n = CChunkModule::kDefaultChunkSize;
    const size_t halves = LastRandomPartThatHalves(n);
    const std::string random = RandomBytes(n, 9);
    struct SCase {
        const char* name;
        std::string content;
        size_t compressedChunks;
    } cases[] = {
        {"text", TextBytes(200000), 4},
        {"random", RandomBytes(200000, 4), 0},
        {"tiny", "abcabcabc", 0},
        {"first chunk just halves", random.substr(0, halves) + std::string(n - halves, '\0') + TextBytes(1000), 2},
        {"first chunk just misses", random.substr(0, halves + 1) + std::string(n - halves - 1, '\0') + TextBytes(1000),
         0},
    };
    for (int level : {4, 3}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + " at level " + std::to_string(level));
            m_Log.SetTraceLevel(level);
            // Emptied for each upload so that a ratio line from an earlier one cannot satisfy the
            // check below.
            m_Log.Clear();
            const unsigned fileId = UploadWhole(Request(c.content), c.content, c.compressedChunks);
            // At level 4 the ratio is logged for uploads that end up uncompressed too; at level 3
            // it is logged for none.
            EXPECT_EQ(level >= 4, m_Log.Contains("File ID " + std::to_string(fileId) + ": (ratio "));
        }
    }
}

// The halving trial agrees with the full one on every size around the boundary, and a chunk it
// takes goes out byte for byte as the full trial's would.
TEST(ChunkMessageTest, HalvingTrialAgreesWithTheFullTrial) {
    const size_t n = 20000;
    const std::string random = RandomBytes(n, 9);
    std::vector<std::string> inputs;
    // A gzip header and trailer take 18 bytes and the length field 4, so nothing under 44 bytes
    // can halve, however regular. These sizes start below that point and go past it.
    for (size_t size : {1, 8, 9, 47, 48, 49, 50, 64, 100}) inputs.push_back(std::string(size, 'a'));
    const size_t halves = LastRandomPartThatHalves(n);
    // Sixty-one inputs that differ by one random byte each. Those above halves are refused by the
    // way halves was found, which gives the counts at the end enough cases on that side.
    for (size_t k = halves - 30; k <= halves + 30; ++k)
        inputs.push_back(random.substr(0, k) + std::string(n - k, '\0'));
    inputs.push_back(random);
    inputs.push_back(TextBytes(65506));
    size_t taken = 0, refused = 0;
    for (const std::string& input : inputs) {
        SCOPED_TRACE(input.size());
        // Fresh messages for each input, one per kind of trial, so neither sees state left by the
        // other.
        CChunkMessage full, halving;
        ASSERT_TRUE(full.StartChunk()->Put(input.data(), input.size()));
        ASSERT_TRUE(halving.StartChunk()->Put(input.data(), input.size()));
        // The reference answer: compress completely, then apply the halving rule to the resulting
        // size.
        const bool expected = full.Compress() && full.CompressedSize() * 2 <= input.size();
        EXPECT_EQ(expected, halving.CompressIfHalf());
        (expected ? taken : refused)++;
        full.Finish(7, 0, 3, 0, expected);
        // True is passed even when the halving trial refused the chunk, whereas the full message
        // is told the outcome. The frames must still match, so a refused trial has to leave a
        // message that Finish sends uncompressed.
        halving.Finish(7, 0, 3, 0, true);
        EXPECT_TRUE(full.Frame().Size() == halving.Frame().Size() &&
                    memcmp(full.Frame().Data(), halving.Frame().Data(), full.Frame().Size()) == 0);
    }
    // The sizes straddle the boundary.
    EXPECT_GT(taken, 10u);
    EXPECT_GT(refused, 10u);
}

// A trial made ahead answers for the very bytes it was made on, giving the frame the chunk's own
// trial would give; for any other bytes (one changed, one more or fewer) it is not taken.
TEST(ChunkMessageTest, TrialMadeAheadCountsOnlyForTheBytesItWasMadeOn) {
    const size_t n = 20000;
    const size_t halves = LastRandomPartThatHalves(n);
    const std::string random = RandomBytes(n, 9);
    const std::string justHalves = random.substr(0, halves) + std::string(n - halves, '\0');
    const std::string justMisses = random.substr(0, halves + 1) + std::string(n - halves - 1, '\0');
    std::string flipped = justHalves;
    // Changes one byte and keeps the length, so only a comparison of the bytes can tell the two
    // apart. The mask is not zero, so the byte does change whatever it was.
    flipped[10] = char(flipped[10] ^ 0x5a);
    struct SCase {
        const char* name;
        std::string tried;
        std::string sent;
    } cases[] = {
        {"text, same bytes", TextBytes(65506), TextBytes(65506)},
        {"random, same bytes", random, random},
        {"just halves, same bytes", justHalves, justHalves},
        {"just misses, same bytes", justMisses, justMisses},
        {"tiny, same bytes", "abcabcabc", "abcabcabc"},
        {"tried random, sent text", RandomBytes(65506, 3), TextBytes(65506)},
        {"tried text, sent random", TextBytes(65506), RandomBytes(65506, 3)},
        {"tried just halves, sent just misses", justHalves, justMisses},
        {"tried just misses, sent just halves", justMisses, justHalves},
        {"one byte changed", flipped, justHalves},
        {"tried one byte more", justHalves + "x", justHalves},
        {"tried one byte less", justHalves.substr(0, n - 1), justHalves},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A trial is made for any non-empty input, even one far too small to halve; a refusal is a
        // result of its own, not a null trial.
        const auto trial = CChunkTrial::Make(reinterpret_cast<const uint8_t*>(c.tried.data()), uint32_t(c.tried.size()));
        ASSERT_NE(trial, nullptr);
        // The first message runs its own trial and is the reference; the second holds the same
        // bytes but is offered the trial made ahead.
        CChunkMessage own, ahead;
        ASSERT_TRUE(own.StartChunk()->Put(c.sent.data(), c.sent.size()));
        ASSERT_TRUE(ahead.StartChunk()->Put(c.sent.data(), c.sent.size()));
        const bool expected = own.CompressIfHalf();
        EXPECT_EQ(expected, ahead.CompressIfHalf(trial.get()));
        // Only for equal bytes does the trial's own answer have to match. For others it describes
        // different data: tried just halves, sent just misses gives true here and false for the
        // chunk.
        if (c.tried == c.sent) {
            EXPECT_EQ(expected, trial->Halves());
        }
        // Both are asked for compression, so the frames differ if a foreign trial leaks its answer
        // or its compressed bytes into the second message.
        own.Finish(7, 0, 3, 0, true);
        ahead.Finish(7, 0, 3, 0, true);
        EXPECT_TRUE(own.Frame().Size() == ahead.Frame().Size() &&
                    memcmp(own.Frame().Data(), ahead.Frame().Data(), own.Frame().Size()) == 0);
    }
    // Without bytes there is nothing to try, so callers have to expect a null trial.
    EXPECT_EQ(CChunkTrial::Make(reinterpret_cast<const uint8_t*>(""), 0), nullptr);
}

// Uploads started with a first-chunk trial made ahead: whether the trial was made on the chunk
// that goes out or on bytes since replaced, and whatever the trace level, every chunk goes as the
// content itself decides, and the content arrives whole.
TEST_F(ChunkModuleTest, UploadsWithATrialMadeAheadGoAsTheirContentDecides) {
    const size_t n = CChunkModule::kDefaultChunkSize;
    const std::string text = TextBytes(200000);
    const std::string random = RandomBytes(200000, 4);
    // Makes the trial from a content provider, as opposed to raw bytes, with the chunk size as its
    // limit. For the 200000-byte contents it therefore covers the first chunk only, which is what
    // the module compares it with.
    auto trialOf = [](const std::string& content) {
        CBufferContentProvider provider(content.data(), content.size());
        return CChunkTrial::Make(provider, uint32_t(n));
    };
    struct SCase {
        const char* name;
        std::string content;
        std::shared_ptr<const CChunkTrial> trial;
        size_t compressedChunks;
    } cases[] = {
        {"text, its own trial", text, trialOf(text), 4},
        {"random, its own trial", random, trialOf(random), 0},
        {"text, trial of random bytes", text, trialOf(random), 4},
        {"random, trial of text", random, trialOf(text), 0},
        {"text, trial of a shorter text", text, trialOf(text.substr(0, 1000)), 4},
        {"short text, trial of a longer one", text.substr(0, 1000), trialOf(text), 1},
    };
    for (int level : {3, 4}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + " at level " + std::to_string(level));
            // A null trial would let the case pass without testing anything, since the module
            // would simply run its own.
            ASSERT_NE(c.trial, nullptr);
            m_Log.SetTraceLevel(level);
            CChunkRequest request = Request(c.content);
            request.firstChunkTrial = c.trial;
            UploadWhole(request, c.content, c.compressedChunks);
        }
    }
}

TEST_F(ChunkModuleTest, EndMessageHasTheExactXmlLayout) {
    // The file name holds characters that need escaping in XML, and a space, which goes out as
    // %20; with the semicolon. The comparison below is exact, so line breaks and element order
    // count as well.
    CChunkRequest request = Request("abc", 2, "<b/>", "/data/a&b <c>.txt");
    const unsigned fileId = m_Module.StartRequest(41, request);
    // A file id chosen by the caller is kept; passing 0 makes the module assign one.
    EXPECT_EQ(41u, fileId);
    DrainAll();
    auto uploads = ReadUploads(m_Transport.Frames());
    EXPECT_EQ("<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
              "<request id=\"cl_post_file_chunk_end\"><parameters><file>/data/a&amp;b%20;&lt;c&gt;.txt</file>\n"
              "<fileid>41</fileid>\n"
              "<md5>900150983cd24fb0d6963f7d28e17f72</md5>\n"
              "</parameters>\n"
              "</request>\n",
              uploads[41].endXml);
    // Chunk and end messages carry just the priority, 2, without the 0x30 that marks the request
    // message.
    for (const auto& f : m_Transport.Frames())
        if (f.type == msgtype::cl_post_file_chunk || f.type == msgtype::cl_post_file_chunk_end) {
            EXPECT_EQ(2u, f.flags);
        }
}

TEST_F(ChunkModuleTest, LowerPriorityValueGoesFirstAndEqualOnesAlternateNewestFirst) {
    const std::string big = RandomBytes(65506 * 3, 7);
    // After the three starts, c has the lowest value and sends its two remaining chunks first.
    // Then b, newer than a, goes ahead of it, and each upload steps behind its equal after a
    // chunk, which gives b, a, b, a.
    const unsigned a = m_Module.StartRequest(0, Request(big, 2));
    const unsigned b = m_Module.StartRequest(0, Request(big, 2));
    const unsigned c = m_Module.StartRequest(0, Request(big, 1));
    DrainAll();
    std::vector<uint32_t> order;
    auto uploads = ReadUploads(m_Transport.Frames(), &order);
    // Each start sent its first chunk at once, being at the head of the list then.
    std::vector<uint32_t> expected = {a, b, c, c, c, b, a, b, a};
    EXPECT_EQ(expected, order);
    for (unsigned id : {a, b, c}) EXPECT_TRUE(uploads[id].content == big);
}

TEST_F(ChunkModuleTest, ConfiguredChunkSizeSetsTheChunksAndTheBudget) {
    // Set after the module was initialised, so the module has to read the setting when it uploads
    // and not keep a copy from Initialize. 40000 bytes then split into 16384, 16384 and 7232.
    m_Config->file_chunk_size = 16 * 1024;
    const std::string content = RandomBytes(40000, 9);
    const unsigned id = m_Module.StartRequest(0, Request(content));
    DrainAll();
    auto uploads = ReadUploads(m_Transport.Frames());
    EXPECT_EQ((std::vector<uint32_t>{16384, 16384, 7232}), uploads[id].chunkLengths);
    EXPECT_TRUE(uploads[id].content == content);
}

// The end message follows the upload's last chunk in the same step: an upload whose content
// fits one chunk is over when StartRequest returns, without waiting for the output to drain.
// What goes on the wire, and in which order, is the same as before.
TEST_F(ChunkModuleTest, EndFollowsTheLastChunkWithoutWaitingForTheOutputToDrain) {
    struct SCase {
        const char* name;
        size_t size;
        bool held;
        bool refuseEnd;
        size_t chunksAtStart;  // chunks on the wire when StartRequest returned
        bool endedAtStart;
        CChunkService::EResult result;
    } cases[] = {
        {"empty", 0, false, false, 0, true, CChunkService::SUCCEEDED},
        {"one byte", 1, false, false, 1, true, CChunkService::SUCCEEDED},
        {"one full chunk", 65506, false, false, 1, true, CChunkService::SUCCEEDED},
        {"one byte over", 65507, false, false, 1, false, CChunkService::SUCCEEDED},
        {"three chunks", 65506 * 3, false, false, 1, false, CChunkService::SUCCEEDED},
        {"held small", 1000, true, false, 0, false, CChunkService::SUCCEEDED},
        {"small, end refused", 1000, false, true, 1, true, CChunkService::ABORTED},
        {"large, end refused", 70000, false, true, 1, false, CChunkService::ABORTED},
    };
    unsigned seed = 40;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The transport is shared by all cases, so a refusal set for an earlier one has to be
        // lifted.
        m_Transport.refuseTypes.clear();
        if (c.refuseEnd) m_Transport.refuseTypes = {msgtype::cl_post_file_chunk_end};
        const std::string content = RandomBytes(c.size, ++seed);
        CChunkRequest request = Request(content);
        // Sync uploads report under the sync_up event names, which the checks at the end of the
        // loop look for.
        request.sync = true;
        // The hold is requested through the message's flags; the request structure is left alone.
        if (c.held) request.message->SetFlags(uint16_t(request.message->Flags() | kMessageHeld));
        const size_t endsBefore = m_Events.Named("sync_up_file_end").size();
        const unsigned id = m_Module.StartRequest(0, request);
        ASSERT_NE(0u, id);
        auto atStart = ReadUploads(m_Transport.Frames())[id];
        EXPECT_EQ(c.chunksAtStart, atStart.chunks);
        // In the small case with the end refused, the upload is over when StartRequest returns and
        // finished has run, yet no end message is on the wire.
        EXPECT_EQ(c.endedAtStart && !c.refuseEnd, atStart.ended);
        EXPECT_EQ(c.endedAtStart ? 1u : 0u, m_Finished.For(id).size());
        EXPECT_EQ(c.endedAtStart ? 0u : 1u, m_Module.ProviderCount());
        if (c.held) m_Module.RequestContinue(id);
        DrainAll();
        const auto frames = m_Transport.Frames();
        auto u = ReadUploads(frames)[id];
        EXPECT_TRUE(u.chunkOrderOk);
        EXPECT_TRUE(u.content == content);
        EXPECT_EQ(!c.refuseEnd, u.ended);
        bool endSeen = false;
        for (const SFrame& f : frames) {
            // The two message types name their upload differently: the end message as text in its
            // XML, a chunk in the first four bytes of its 12-byte header.
            if (f.type == msgtype::cl_post_file_chunk_end && XmlElement(f.payload, "fileid") == std::to_string(id)) {
                endSeen = true;
            } else if (f.type == msgtype::cl_post_file_chunk && f.payload.size() >= 12 && Get32(f.payload, 0) == id) {
                EXPECT_FALSE(endSeen) << "a chunk after the end";
            }
        }
        if (!c.refuseEnd) {
            EXPECT_EQ(Md5Hex(content), u.endMd5);
        }
        auto done = m_Finished.For(id);
        ASSERT_EQ(1u, done.size());
        EXPECT_EQ(c.result, done[0].result);
        // Also holds where the end was refused, because by then all the content had gone out.
        EXPECT_EQ(uint64_t(c.size), done[0].sent);
        // One end report per upload, after its progress.
        auto ends = m_Events.Named("sync_up_file_end");
        ASSERT_EQ(endsBefore + 1, ends.size());
        EXPECT_EQ(std::to_string(id), ends.back().values["file-id"]);
        EXPECT_EQ(c.result == CChunkService::SUCCEEDED ? "0" : "1", ends.back().values["result"]);
    }
    EXPECT_EQ(0u, m_Module.ProviderCount());
}

TEST_F(ChunkModuleTest, HeldUploadSendsNothingUntilContinued) {
    CChunkRequest request = Request(RandomBytes(100000, 4));
    request.message->SetFlags(uint16_t(request.message->Flags() | kMessageHeld));
    const unsigned id = m_Module.StartRequest(0, request);
    // Output-empty signals drive the send loop, which must pass over a held upload each time.
    for (int i = 0; i < 5; ++i) m_Module.OnOutputEmpty();
    auto uploads = ReadUploads(m_Transport.Frames());
    // The hold flag, 0x80, goes out with the request message, next to the module's 0x30.
    EXPECT_EQ(0x30u | 0x80u, uploads[id].requestFlags);
    EXPECT_EQ(0u, uploads[id].chunks);
    m_Module.RequestContinue(id);
    EXPECT_EQ(1u, ReadUploads(m_Transport.Frames())[id].chunks);  // at once, not at the next drain
    m_Module.RequestContinue(id + 100);                            // unknown: nothing
    DrainAll();
    EXPECT_TRUE(ReadUploads(m_Transport.Frames())[id].ended);
    EXPECT_TRUE(m_Log.Contains("Request continue upload file ID " + std::to_string(id)));
}

TEST_F(ChunkModuleTest, AbortsAndRemovalsEndUploadsOnceWithTheirResults) {
    const std::string content = RandomBytes(200000, 5);
    const unsigned a = m_Module.StartRequest(0, Request(content, 1, "<a/>", "/data/a"));
    const unsigned b = m_Module.StartRequest(0, Request(content, 1, "<b/>", "/data/b"));
    const unsigned c = m_Module.StartRequest(0, Request(content, 1, "<c/>", "/data/c"));
    // Each upload has one of its four chunks out by now, so all three end in the middle of their
    // content.
    m_Module.AbortRequest(a, "FILE_CHANGED");
    m_Module.AbortRequestByFilename("/data/b", "FILE_CHANGED");
    m_Module.RemoveRequest(c);
    m_Module.AbortRequest(a, "FILE_CHANGED");  // gone already: nothing
    auto uploads = ReadUploads(m_Transport.Frames());
    EXPECT_EQ("FILE_CHANGED", uploads[a].endError);
    EXPECT_EQ("FILE_CHANGED", uploads[b].endError);
    // Removal ends the upload on this side only: the caller gets REMOVED, but no end message is
    // sent, unlike for the two aborts.
    EXPECT_FALSE(uploads[c].ended);
    EXPECT_EQ(CChunkService::ABORTED, m_Finished.For(a).at(0).result);
    EXPECT_EQ(CChunkService::ABORTED, m_Finished.For(b).at(0).result);
    EXPECT_EQ(CChunkService::REMOVED, m_Finished.For(c).at(0).result);
    EXPECT_EQ(3u, m_Finished.Count());
    EXPECT_EQ(0u, m_Module.StoreStoredBytes());  // progress of unfinished uploads taken back
    EXPECT_TRUE(m_Uploaded.empty());
    auto ends = m_Events.Named("store_file_end");
    ASSERT_EQ(3u, ends.size());
    // Event results are the numeric EResult values, and the events come in the order of the calls,
    // so the third belongs to the removal: 3 is REMOVED.
    EXPECT_EQ("3", ends[2].values["result"]);
}

TEST_F(ChunkModuleTest, SyncUploadRemovedReportsSuccessWithTheWholeSize) {
    CChunkRequest request = Request(RandomBytes(100000, 6));
    request.sync = true;
    const unsigned id = m_Module.StartRequest(0, request);
    m_Module.RemoveRequest(id);
    auto ends = m_Events.Named("sync_up_file_end");
    ASSERT_EQ(1u, ends.size());
    EXPECT_EQ("0", ends[0].values["result"]);
    // Only the first chunk of 65506 bytes had gone out. For a sync upload, removal counts as
    // success and reports the full size instead.
    EXPECT_EQ("100000", ends[0].values["sent"]);
    EXPECT_EQ(1u, m_Events.Named("sync_up_file_start").size());
    EXPECT_TRUE(m_Events.Named("store_file_end").empty());
    EXPECT_TRUE(m_Events.Named("sync_up_progress").at(0).coalesced);
}

TEST_F(ChunkModuleTest, RefusedStartReportsFailedOnceAndReturnsZero) {
    m_Transport.refuseAll = true;
    CChunkRequest request = Request("content");
    EXPECT_EQ(0u, m_Module.StartRequest(0, request));
    ASSERT_EQ(1u, m_Finished.Count());
    EXPECT_EQ(CChunkService::FAILED, m_Finished.calls[0].result);
    EXPECT_EQ(0ull, m_Finished.calls[0].sent);
    EXPECT_EQ(0u, m_Module.ProviderCount());
    // The end event is posted with 2, FAILED, although no start event preceded it. A listener
    // cannot rely on the two coming in pairs.
    EXPECT_EQ("2", m_Events.Named("store_file_end").at(0).values["result"]);
    EXPECT_TRUE(m_Events.Named("store_file_start").empty());
}

TEST_F(ChunkModuleTest, EndMessageRefusedAfterTheLastChunkAbortsAndLeavesTheFileNotUploaded) {
    m_Transport.refuseTypes = {msgtype::cl_post_file_chunk_end};
    // 70000 bytes make two chunks, so the refusal of the end message is met in the send loop
    // during DrainAll and not inside StartRequest.
    const unsigned id = m_Module.StartRequest(0, Request(RandomBytes(70000, 8)));
    DrainAll();
    auto done = m_Finished.For(id);
    ASSERT_EQ(1u, done.size());
    EXPECT_EQ(CChunkService::ABORTED, done[0].result);
    EXPECT_EQ(70000ull, done[0].sent);
    EXPECT_TRUE(m_Uploaded.empty());
    EXPECT_EQ(0u, m_Module.StoreStoredFiles());
}

TEST_F(ChunkModuleTest, RefusedChunkEndsTheUploadAborted) {
    const unsigned id = m_Module.StartRequest(0, Request(RandomBytes(200000, 10)));
    // Set only after the start, so chunk 0 is through and chunk 1 is the first one refused. End
    // messages are still accepted, which lets the error reason reach the wire.
    m_Transport.refuseTypes = {msgtype::cl_post_file_chunk};
    DrainAll();
    EXPECT_EQ(CChunkService::ABORTED, m_Finished.For(id).at(0).result);
    EXPECT_EQ("FILE_CHANGED", ReadUploads(m_Transport.Frames())[id].endError);
    EXPECT_TRUE(m_Log.Contains("Chunk ID 1 file ID " + std::to_string(id) + " failed to be sent"));
}

TEST_F(ChunkModuleTest, ContentErrorsEndWithFileChangedAbortedOrFailed) {
    for (int error : {CFileContentProvider::kModifiedError, EIO}) {
        SCOPED_TRACE(error);
        CChunkRequest request = Request("");
        // Delivers exactly one full chunk and then fails with the given error, so one chunk
        // precedes the end message.
        request.content = new CFailingContent(RandomBytes(200000, 11), 65506, error);
        const unsigned id = m_Module.StartRequest(0, request);
        DrainAll();
        auto u = ReadUploads(m_Transport.Frames())[id];
        EXPECT_EQ(1u, u.chunks);
        EXPECT_EQ("FILE_CHANGED", u.endError);
        // The wire carries the same reason for both errors; only the caller learns the difference.
        // EIO gives FAILED, a modified file gives ABORTED.
        EXPECT_EQ(error == EIO ? CChunkService::FAILED : CChunkService::ABORTED, m_Finished.For(id).at(0).result);
    }
}

TEST_F(ChunkModuleTest, FileChangedDuringTheUploadEndsIt) {
    const std::string path = m_Tmp.Path() + "/changing.bin";
    velko::testing::WriteFile(path, RandomBytes(300000, 12));
    CSmartPtr<CFileContentProvider*> file(new CFileContentProvider);
    ASSERT_EQ(0, file->Initialize(path, false));
    CChunkRequest request = Request("", 0, "<b/>", path);
    request.content = CSmartPtr<CContentProvider*>(file.Get());
    const unsigned id = m_Module.StartRequest(0, request);
    {
        // The file grows after the request with its size and the first chunk have gone out. The
        // inner scope closes the stream, so the added bytes are in the file before sending
        // resumes.
        std::ofstream out(path, std::ios::app);
        out << "more";
    }
    DrainAll();
    auto u = ReadUploads(m_Transport.Frames())[id];
    EXPECT_EQ("FILE_CHANGED", u.endError);
    EXPECT_EQ(CChunkService::ABORTED, m_Finished.For(id).at(0).result);
    EXPECT_TRUE(m_Uploaded.empty());
}

TEST_F(ChunkModuleTest, DisconnectionDropsEveryUploadWithoutEndMessages) {
    const unsigned a = m_Module.StartRequest(0, Request(RandomBytes(200000, 13)));
    const unsigned b = m_Module.StartRequest(0, Request(RandomBytes(200000, 14), 4));
    // Called directly, in place of a real connection loss. Both uploads must end for their
    // callers, and the progress they had added to the store counters is taken back.
    m_Module.OnDisconnected();
    EXPECT_EQ(0u, m_Module.ProviderCount());
    EXPECT_EQ(0u, m_Transport.CountOfType(msgtype::cl_post_file_chunk_end));
    EXPECT_EQ(CChunkService::ABORTED, m_Finished.For(a).at(0).result);
    EXPECT_EQ(CChunkService::ABORTED, m_Finished.For(b).at(0).result);
    EXPECT_EQ(0u, m_Module.StoreStoredBytes());
}

TEST_F(ChunkModuleTest, OutputQueueHoldsAFewChunksAndTheirBuffersAreReused) {
    // Messages now stay in the output queue, as on a slow connection, until the test drains it.
    m_Transport.stall = true;
    const std::string content = RandomBytes(65506 * 20, 15);
    const unsigned id = m_Module.StartRequest(0, Request(content));
    // Ten signals for an upload of twenty chunks: without the limit the queue would grow with each
    // of them.
    for (int i = 0; i < 10; ++i) m_Module.OnOutputEmpty();
    EXPECT_EQ(CChunkModule::kQueuedChunks + 1, m_Transport.queued.size());  // the request, then chunks
    std::vector<const void*> first;
    // Starts at 1 to skip the request message, and keeps only the addresses of the chunk messages.
    for (size_t i = 1; i < m_Transport.queued.size(); ++i) first.push_back(m_Transport.queued[i].Get());
    m_Transport.Drain();
    m_Module.OnOutputEmpty();
    // A full second batch is queued, and every message in it must be one of the first batch, which
    // the connection let go of when it was drained.
    ASSERT_EQ(CChunkModule::kQueuedChunks, m_Transport.queued.size());
    for (const auto& p : m_Transport.queued) {
        EXPECT_NE(first.end(), std::find(first.begin(), first.end(), p.Get()));
    }
    m_Transport.stall = false;
    DrainAll();
    EXPECT_TRUE(ReadUploads(m_Transport.Frames())[id].content == content);
}

TEST_F(ChunkModuleTest, WatchdogResumesSendingAfterFifteenQuietSeconds) {
    const unsigned id = m_Module.StartRequest(0, Request(RandomBytes(200000, 16)));
    EXPECT_EQ(1u, ReadUploads(m_Transport.Frames())[id].chunks);
    // No output-empty signal is given here, so only the timer can move the upload on. 14.5 seconds
    // stay below the 15-second limit, and the next step brings the total to 15.5.
    velko::testing::AdvanceLoop(m_Clock, *m_Loop, 14.5, 0.5, 3);
    EXPECT_EQ(1u, ReadUploads(m_Transport.Frames())[id].chunks);
    velko::testing::AdvanceLoop(m_Clock, *m_Loop, 1.0, 0.5, 3);
    EXPECT_GT(ReadUploads(m_Transport.Frames())[id].chunks, 1u);
    EXPECT_TRUE(m_Log.Contains("CChunkModule::SendTimeout"));
}

TEST_F(ChunkModuleTest, SendChunkedMessageComputesTheMd5BehindTheCallersSizePrefixedBody) {
    CSmartPtr<CMessageProvider*> message(new CMessageProvider(116, 900, 0));
    // The caller's body already starts with its own size. The module has to put its upload prefix
    // in front and leave that body as it is.
    ASSERT_TRUE(message->SetVarSizedPayload(MemoryContent("<files/>")));
    const std::string content = TextBytes(100000);
    const unsigned id = m_Module.SendChunkedMessage("/var/log/syslog", message, MemoryContent(content));
    ASSERT_NE(0u, id);
    DrainAll();
    auto u = ReadUploads(m_Transport.Frames())[id];
    EXPECT_EQ(116u, u.requestType);
    EXPECT_EQ(900u, u.requestId);
    EXPECT_EQ(0x70u, u.requestFlags);
    // A four-byte big-endian 8 and the eight characters of the element. The explicit length of 12
    // is needed because the literal starts with zero bytes, where a plain C string would end.
    EXPECT_EQ(std::string("\0\0\0\x08<files/>", 12), u.body);
    EXPECT_EQ(Md5Hex(content), u.endMd5);
    EXPECT_EQ(2u, u.compressedChunks);
}

// A start refused because the module has no session (never had one, or was halted) still ends
// the upload for its caller: the finished function runs once, with FAILED.
TEST_F(ChunkModuleTest, StartRefusedForWantOfASessionStillCallsFinishedOnce) {
    m_Module.Halt();
    CChunkRequest request = Request("abc");
    EXPECT_EQ(0u, m_Module.StartRequest(0, request));
    ASSERT_EQ(1u, m_Finished.Count());
    EXPECT_EQ(CChunkService::FAILED, m_Finished.calls[0].result);
    EXPECT_EQ(0u, m_Module.ProviderCount());
}

// Starts from another thread meet the module's Halt on the main thread: whether a start came
// before or after it, its upload ends exactly once and nothing is left running afterwards.
TEST_F(ChunkModuleTest, StartsRacingHaltEachEndExactlyOnce) {
    std::atomic<int> started{0};
    std::atomic<bool> stop{false};
    std::thread starter([&] {
        // Message ids are made here rather than taken from the session. The recorder is called
        // from this thread and possibly from the halting one, so it has to cope with both.
        for (unsigned id = 5000; !stop; ++id) {
            CChunkRequest r;
            r.filename = "/data/race.bin";
            r.message = new CMessageProvider(kRequestType, id, 0);
            r.content = MemoryContent("abc");
            r.finished = m_Finished.Function();
            m_Module.StartRequest(0, r);
            // Counted after StartRequest has returned, so a start still in progress is not
            // included yet.
            ++started;
        }
    });
    // Ensures that starts are already in full flow when Halt comes; the second wait, below,
    // ensures that more follow it and are refused.
    ASSERT_TRUE(velko::testing::WaitUntil([&] { return started >= 20; }));
    m_Module.Halt();
    const int halted = started;
    EXPECT_TRUE(velko::testing::WaitUntil([&] { return started >= halted + 20; }));
    stop = true;
    // The counts can be compared only after the join; before it, a start could have called
    // finished without having been counted.
    starter.join();
    EXPECT_EQ(size_t(started.load()), m_Finished.Count());
    EXPECT_EQ(0u, m_Module.ProviderCount());
}

TEST_F(ChunkModuleTest, ResultNamesAndPublication) {
    EXPECT_STREQ("CChunkService::SUCCEEDED", CChunkService::EnumString(0));
    EXPECT_STREQ("CChunkService::REMOVED", CChunkService::EnumString(3));
    EXPECT_STREQ("<UNKNOWN>", CChunkService::EnumString(4));
    // The module has several base classes, so its CChunkService part need not lie at the module's
    // own address; the cast compares like with like.
    EXPECT_EQ(static_cast<CChunkService*>(&m_Module), CAgentService<CChunkService>::s_Instance);
    m_Module.Halt();
    EXPECT_EQ(nullptr, CAgentService<CChunkService>::s_Instance);
}

}  // namespace
}  // namespace velko
