/*
 * Checks which source the upload queue picks for a request, and how requests move between waiting,
 * running and refused. Each test arranges the fakes, sends requests through ProcessRequest and
 * reads what the recording target received. Steps that the queue posts run only when the test
 * calls RunPosted, so a test can place a new request, a verdict or a halt between the moment a
 * step is posted and the moment it runs.
 */
#include "Agent/lan/server/UploadQueue.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "Agent/lan/server/ServerTestSupport.h"
#include "Agent/lan/transfer/TransferTestSupport.h"

namespace velko::fsa {
namespace {

using lan_test::CFakeCache;
using lan_test::CFakeContent;
using lan_test::CFakeUploadTarget;
using lan_test::CFakeVerifier;
using lan_test::CRecordingPeer;

const std::string kMd5A = "0123456789abcdef0123456789abcdef";
const std::string kMd5B = "fedcba9876543210fedcba9876543210";

// Varies the last two digits, giving distinct valid md5s for small n: 1 ends in 01 and 17 in 11.
// At 239 the ending is ef, which is kMd5A itself.
std::string Md5Of(int n) {
    std::string s = kMd5A;
    s[31] = "0123456789abcdef"[n % 16];
    s[30] = "0123456789abcdef"[(n / 16) % 16];
    return s;
}

// The queue is declared last and so destroyed first, while the fakes its destructor may still call
// exist.
struct UploadQueue : ::testing::Test {
    CRecordingPeer peer;
    CFakeContent content;
    CFakeCache cache;
    CFakeVerifier keys;
    CFakeUploadTarget target;
    CUploadQueue queue;

    void SetUp() override { queue.Initialize(&target, &content, &cache, &keys, &peer); }
    // Each id gets its own file id, and the size is 10, which the cache.stored entries must match
    // to be found.
    void Ask(uint32_t id, const std::string& md5, const std::string& key = "k1", int64_t chunkOffset = -1) {
        queue.ProcessRequest(id, "p1", "f" + std::to_string(id), key, md5, 10, 0, -1, chunkOffset);
    }
};

TEST(PeerMd5, OnlyThirtyTwoHexDigitsPassAndComeOutLowerCase) {
    struct Case {
        std::string in;
        bool ok;
        std::string out;
    };
    // The refused inputs cover both length and characters: one digit short, one too many, and 32
    // characters with a g, a slash or a NUL among them. The NUL case gives its length explicitly,
    // because the string would otherwise end before it.
    const Case cases[] = {
        {kMd5A, true, kMd5A},
        {"0123456789ABCDEF0123456789ABCDEF", true, kMd5A},
        {"../../x", false, ""},
        {"", false, ""},
        {kMd5A.substr(1), false, ""},
        {kMd5A + "0", false, ""},
        {"0123456789abcdef0123456789abcdeg", false, ""},
        {"0123456789abcdef/123456789abcdef", false, ""},
        {std::string("0123456789abcdef0123456789abcde\0", 32), false, ""},
    };
    for (const auto& c : cases) {
        std::string md5 = c.in;
        EXPECT_EQ(NormalizePeerMd5(md5), c.ok) << c.in;
        // The text left behind by a refused md5 is not checked, since callers must not use it.
        if (c.ok) {
            EXPECT_EQ(md5, c.out);
        }
    }
}

TEST_F(UploadQueue, AnInvalidMd5IsRefusedBeforeAnyLookUp) {
    // The third value has the right length and fails on its last character alone.
    for (const std::string md5 : {"../../x", "/etc/passwd", "0123456789abcdef0123456789abcde*"}) {
        content.asked.clear();
        target.errors.clear();
        Ask(7, md5);
        EXPECT_EQ(target.errors, std::vector<std::string>{"7:INVALID_REQUEST"}) << md5;
        EXPECT_TRUE(content.asked.empty()) << md5;
    }
    EXPECT_TRUE(target.started.empty());
    EXPECT_EQ(queue.ActiveCount(), 0);
}

TEST_F(UploadQueue, AnUpperCaseMd5IsLookedUpLowerCase) {
    // The fake compares md5s exactly, so the upload can start only if the queue lower-cased the
    // text before asking.
    content.synced[kMd5A] = "k1";
    Ask(1, "0123456789ABCDEF0123456789ABCDEF");
    ASSERT_EQ(target.started.size(), 1u);
    EXPECT_EQ(target.started[0].md5, kMd5A);
}

// Runs one request per row, always with key k1 and size 10. A row expects one of three outcomes: a
// started upload, a request held for its key, or an error text.
TEST_F(UploadQueue, DecisionSteps) {
    namespace fs = std::filesystem;
    // The process id in the name keeps test processes running side by side out of each other's
    // directory.
    const fs::path dir = fs::path(::testing::TempDir()) / ("upload_queue_" + std::to_string(::getpid()));
    fs::create_directories(dir);
    // Only kMd5B exists on disk, so a cached row for kMd5A serves as the stale one.
    std::ofstream(dir / kMd5B) << "cached";
    struct Case {
        const char* name;
        std::function<void()> arrange;
        const char* md5;
        std::string error;       // empty: the upload starts
        bool verifies = false;   // held for the key question
        bool dropsStaleRows = false;
    };
    const Case cases[] = {
        {"synced", [&] { content.synced[kMd5A] = "k1"; }, kMd5A.c_str(), ""},
        {"synced with another key falls through", [&] { content.synced[kMd5A] = "other"; }, kMd5A.c_str(),
         "1:FILE_NOT_FOUND"},
        {"being received, the writer's key", [&] { cache.receiving[kMd5A] = "k1"; }, kMd5A.c_str(), ""},
        {"being received, a key the check knows",
         [&] {
             // The writer's key differs from k1, so the upload starts only because IsValidFileKey
             // knows the pair; no question is opened.
             cache.receiving[kMd5A] = "other";
             keys.known.insert(kMd5A + "|k1");
         },
         kMd5A.c_str(), ""},
        {"being received, another key", [&] { cache.receiving[kMd5A] = "other"; }, kMd5A.c_str(), "", true},
        {"cached and on disk",
         [&] {
             // The queue checks this path on disk itself, so the folder has to be the real one.
             cache.folder = dir.string();
             content.cached[kMd5B] = "k1";
         },
         kMd5B.c_str(), ""},
        {"cached row without a file", [&] { content.cached[kMd5A] = "k1"; }, kMd5A.c_str(), "1:FILE_NOT_FOUND", false,
         true},
        {"cached row without a file, upload pending",
         [&] {
             // The missing file must not end the search: the stale row is reported for clean-up
             // and the pending upload then decides the answer.
             content.cached[kMd5A] = "k1";
             content.pending.insert(kMd5A);
         },
         kMd5A.c_str(), "1:TRY_LATER_SHORT", false, true},
        {"nowhere, upload pending", [&] { content.pending.insert(kMd5A); }, kMd5A.c_str(), "1:TRY_LATER_SHORT"},
        {"cached under another key", [&] { cache.stored[kMd5A] = 10; }, kMd5A.c_str(), "", true},
        {"cached under another key, a key the check knows",
         [&] {
             cache.stored[kMd5A] = 10;
             keys.known.insert(kMd5A + "|k1");
         },
         kMd5A.c_str(), ""},
        {"cached, another size", [&] { cache.stored[kMd5A] = 11; }, kMd5A.c_str(), "1:FILE_NOT_FOUND"},
        {"upload committed between the looks",
         [&] {
             // The first look finds nothing, the pending look moves the md5 to synced and returns
             // false, and the second look finds it with key k1.
             content.pending.insert(kMd5A);
             content.commitsAtPendingLook[kMd5A] = "k1";
         },
         kMd5A.c_str(), ""},
        {"nowhere", [] {}, kMd5A.c_str(), "1:FILE_NOT_FOUND"},
    };
    for (const auto& c : cases) {
        // Declared outside the inner block so that it outlives the queue that posts to it.
        CRecordingPeer p;
        {
            CUploadQueue q;
            content.synced.clear();  // each case starts from empty fakes
            content.cached.clear();
            content.pending.clear();
            content.commitsAtPendingLook.clear();
            content.asked.clear();
            content.verifiedFolders.clear();
            cache.receiving.clear();
            cache.stored.clear();
            cache.folder = "/nonexistent-cache";
            keys.known.clear();
            c.arrange();
            q.Initialize(&target, &content, &cache, &keys, &p);
            target.started.clear();
            target.errors.clear();
            target.messages.clear();
            keys.waiting.clear();
            q.ProcessRequest(1, "p1", "f1", "k1", c.md5, 10, 0, -1, -1);
            // A held request has neither an error nor a start, so it shares the zero active count
            // with the refused ones and is told apart by the open key question.
            if (c.error.empty() && !c.verifies) {
                ASSERT_EQ(target.started.size(), 1u) << c.name;
                EXPECT_EQ(q.ActiveCount(), 1) << c.name;
                EXPECT_TRUE(target.errors.empty()) << c.name;
            } else {
                EXPECT_TRUE(target.started.empty()) << c.name;
                EXPECT_EQ(q.ActiveCount(), 0) << c.name;
            }
            if (!c.error.empty()) {
                EXPECT_EQ(target.errors, std::vector<std::string>{c.error}) << c.name;
            }
            EXPECT_EQ(keys.waiting.size(), c.verifies ? 1u : 0u) << c.name;
            EXPECT_EQ(content.verifiedFolders.size(), c.dropsStaleRows ? 1u : 0u) << c.name;
            // Destroys the kept clients while their queue still exists, so each row also goes
            // through giving the slot back.
            target.started.clear();
        }
    }
    fs::remove_all(dir);
}

TEST_F(UploadQueue, ACachedFileIsServedFromItsCachePathWithAStatusText) {
    namespace fs = std::filesystem;
    const fs::path dir = fs::path(::testing::TempDir()) / ("upload_queue_c" + std::to_string(::getpid()));
    fs::create_directories(dir);
    std::ofstream(dir / kMd5A) << "cached";
    cache.folder = dir.string();
    content.cached[kMd5A] = "k1";
    Ask(1, kMd5A);
    // Asks for a chunk at offset 6 with range 4, which selects the second form of the status text;
    // the first request has chunk offset -1 and gets the whole-file form.
    queue.ProcessRequest(2, "p1", "f2", "k1", kMd5A, 10, 0, 4, 6);
    fs::remove_all(dir);
    ASSERT_EQ(target.started.size(), 2u);
    EXPECT_EQ(target.started[0].info.secondPath, (dir / kMd5A).string());
    EXPECT_EQ(target.messages,
              (std::vector<std::string>{"Sending:   md5(" + kMd5A + ") size(10) ",
                                        "Chunk:   md5(" + kMd5A + ") offset(6) range(4)"}));
}

TEST_F(UploadQueue, FiveRunAtOnceTheSixthWaitsAndStartsWhenOneEnds) {
    for (int i = 1; i <= 6; ++i) content.synced[Md5Of(i)] = "k1";
    for (uint32_t i = 1; i <= 6; ++i) Ask(i, Md5Of(int(i)));
    EXPECT_EQ(target.StartedIds(), (std::vector<uint32_t>{1, 2, 3, 4, 5}));
    EXPECT_EQ(queue.WaitingCount(), 1u);
    ASSERT_TRUE(target.Finish(1));
    // Finish both calls TransferFinished and destroys the client, yet the count drops from 5 to 4
    // and not to 3. The sixth request is already off the list, but its start is only posted.
    EXPECT_EQ(queue.ActiveCount(), 4);
    EXPECT_EQ(peer.RunPosted(), 1u);
    EXPECT_EQ(target.StartedIds(), (std::vector<uint32_t>{1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(queue.ActiveCount(), 5);
    EXPECT_EQ(queue.WaitingCount(), 0u);
}

TEST_F(UploadQueue, AWaitingRequestWhoseSlotWasTakenMeanwhileKeepsItsPlace) {
    for (int i = 1; i <= 7; ++i) content.synced[Md5Of(i)] = "k1";
    for (uint32_t i = 1; i <= 6; ++i) Ask(i, Md5Of(int(i)));
    ASSERT_TRUE(target.Finish(1));
    // Four are active at this point, so the seventh starts at once. When the sixth's step runs it
    // finds five again and goes back to the head.
    Ask(7, Md5Of(7));  // takes the freed slot before the sixth's run comes
    peer.RunPosted();
    EXPECT_EQ(queue.ActiveCount(), 5);
    EXPECT_EQ(queue.WaitingCount(), 1u);
    ASSERT_TRUE(target.Finish(2));
    peer.RunPosted();
    EXPECT_EQ(target.StartedIds().back(), 6u);
}

TEST_F(UploadQueue, KeyVerdicts) {
    // The content is being received under a key that neither request has, so both are held with a
    // question of their own.
    cache.receiving[kMd5A] = "writer";
    Ask(1, kMd5A, "k1");
    Ask(2, kMd5A, "k2");
    EXPECT_EQ(queue.WaitingCount(), 2u);
    // Answer takes the oldest question first: request 1 is confirmed and request 2 rejected.
    ASSERT_TRUE(keys.Answer(true));
    ASSERT_TRUE(keys.Answer(false));
    EXPECT_TRUE(target.started.empty());  // verdicts are acted on in the connection's context
    EXPECT_EQ(peer.RunPosted(), 2u);
    EXPECT_EQ(target.StartedIds(), std::vector<uint32_t>{1});
    EXPECT_EQ(target.errors, std::vector<std::string>{"2:FILE_NOT_FOUND"});
    EXPECT_EQ(queue.WaitingCount(), 0u);
}

// A file pushed into the cache while its writer uploaded it has no key of the service's: each
// requester's key is asked of the service, and only a confirmed one gets the cached file.
TEST_F(UploadQueue, ACachedFileWithoutTheRequestersKeyIsServedOnlyAfterTheServiceConfirmsIt) {
    // This folder need not exist, because on this path the queue takes the file from GetCachedFile
    // and makes no check on disk.
    cache.folder = "/cache";
    cache.stored[kMd5A] = 10;
    Ask(1, kMd5A, "k1");
    Ask(2, kMd5A, "forged");
    EXPECT_TRUE(target.started.empty());
    ASSERT_TRUE(keys.Answer(true));
    ASSERT_TRUE(keys.Answer(false));
    EXPECT_EQ(peer.RunPosted(), 2u);
    ASSERT_EQ(target.StartedIds(), std::vector<uint32_t>{1});
    EXPECT_EQ(target.started[0].info.secondPath, "/cache/" + kMd5A);
    EXPECT_EQ(target.errors, std::vector<std::string>{"2:FILE_NOT_FOUND"});
    // One text for two requests: it is sent when streaming starts, so neither the wait nor the
    // refusal produces one.
    EXPECT_EQ(target.messages, std::vector<std::string>{"Sending:   md5(" + kMd5A + ") size(10) "});
}

TEST_F(UploadQueue, AVerifiedRequestWithoutASlotGoesToTheHead) {
    for (int i = 1; i <= 6; ++i) content.synced[Md5Of(i)] = "k1";
    cache.receiving[kMd5B] = "writer";
    // Becomes the head of the list without using a slot, so requests 1 to 5 can still all run.
    Ask(10, kMd5B, "k");  // held for its key
    for (uint32_t i = 1; i <= 6; ++i) Ask(i, Md5Of(int(i)));  // five run, the sixth waits
    EXPECT_EQ(queue.WaitingCount(), 2u);
    // The head is still waiting for its key: an ending upload starts nothing.
    ASSERT_TRUE(target.Finish(1));
    EXPECT_EQ(peer.RunPosted(), 0u);
    EXPECT_EQ(queue.ActiveCount(), 4);
    Ask(7, Md5Of(1));  // refills the slot
    // With five uploads active again the confirmed request cannot start; it goes back in front of
    // the sixth, and the list stays at two.
    ASSERT_TRUE(keys.Answer(true));
    peer.RunPosted();
    EXPECT_EQ(queue.WaitingCount(), 2u);
    ASSERT_TRUE(target.Finish(2));
    peer.RunPosted();
    EXPECT_EQ(target.StartedIds().back(), 10u);  // ahead of the sixth, which waited longer
}

TEST_F(UploadQueue, HaltCancelsKeyQuestionsWithoutAnAnswerAndLateVerdictsDoNothing) {
    cache.receiving[kMd5A] = "writer";
    Ask(1, kMd5A, "k1");
    Ask(2, kMd5A, "k2");
    ASSERT_EQ(keys.waiting.size(), 2u);
    auto* early = keys.waiting.front();
    // Taken out by hand to act as a verifier that has already answered this client, while the
    // request itself still counts as being verified.
    keys.waiting.erase(keys.waiting.begin());
    early->OnFileKeyVerificationFinished(true);  // posted, not yet run
    queue.Halt();
    // Both are cancelled, the answered one too, because its verdict step has not run and its state
    // is still kVerifying.
    EXPECT_EQ(keys.cancelled, 2);
    EXPECT_TRUE(keys.waiting.empty());
    // The early verdict's step runs now, but its serial is no longer in the map, so it neither
    // starts nor refuses anything.
    peer.RunPosted();
    EXPECT_TRUE(target.started.empty());
    EXPECT_TRUE(target.errors.empty());
    // Even the refusal is silent: after Halt a request returns before it is examined.
    Ask(3, kMd5A, "k1");
    EXPECT_TRUE(target.errors.empty());
}

TEST_F(UploadQueue, AnUploadEndingAfterTheQueueIsGoneIsHarmless) {
    content.synced[kMd5A] = "k1";
    auto q = std::make_unique<CUploadQueue>();
    q->Initialize(&target, &content, &cache, &keys, &peer);
    q->ProcessRequest(1, "p", "f", "k1", kMd5A, 10, 0, -1, -1);
    // The upload is still running here. Its client belongs to the target and holds the queue
    // weakly, so finishing it afterwards finds no queue to notify.
    q.reset();
    EXPECT_TRUE(target.Finish(1));
}

}  // namespace
}  // namespace velko::fsa
