/*
 * Drives the store engine through its life with test requests and a fake upload service that
 * records what it was asked to start, continue, abort or remove. A test adds requests, lets the
 * worker settle, then plays the service's part by ending uploads or sending replies, and compares
 * statuses, counters and the calls the requests received. Engine state belongs to the worker
 * thread, so most tests change and read it through closures run there. Later tests cover the
 * processing pool, the counted places of cache requests, work file names, sharing, the dump and an
 * engine that was not initialized.
 */
#include "Agent/store/StoreEngine.h"

#include <gtest/gtest.h>

#include "Agent/shell/services/ShareInfoStatus.h"
#include "Agent/store/StoreTestSupport.h"
#include "common/config/FilterConfiguration.h"
#include "common/config/StorageConfiguration.h"
#include "common/data/InternalDump.h"
#include "common/os/Files.h"

namespace velko::store_test {
namespace {

using session_test::SessionFixture;

// --- Uploads and the limits ---------------------------------------------------------------------

TEST_F(EngineFixture, AFifthUploadWaitsForOneOfFour) {
    Connect(true);
    std::vector<TestRequestPtr> requests;
    // The file names must differ: a second request of the same kind for one file would abort the
    // first and leave fewer than five.
    for (unsigned i = 0; i < 5; ++i) requests.push_back(Add("/f" + std::to_string(i), 100 + i));
    Settle();
    // Four is the limit before SetTransferLimits is called. The fifth request stays READY in the
    // queue until one of the four ends.
    ASSERT_EQ(m_Chunks.Started(), 4u);
    EXPECT_EQ(Active(), 4);
    EXPECT_EQ(StatusOf(requests[4]), STORE_REQUEST_READY);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(StatusOf(requests[i]), STORE_REQUEST_TRANSFER);

    // Ends the third upload rather than the first, to show that any finished one frees a place.
    // The waiting request then becomes the fifth upload, index 4, and the active count returns to
    // 4.
    ASSERT_TRUE(m_Chunks.End(m_Chunks.Upload(2).fileId, CChunkService::SUCCEEDED));
    Settle();
    ASSERT_EQ(m_Chunks.Started(), 5u);
    EXPECT_EQ(m_Chunks.Upload(4).filename, "/f4");
    EXPECT_EQ(Active(), 4);
    EXPECT_FALSE(Live(requests[2]));
    // One result and one removal: the end of an upload must reach its request once and take it off
    // the live list once.
    EXPECT_EQ(Read<int>([r = requests[2]] { return r->removals; }), 1);
    EXPECT_EQ(Read<size_t>([r = requests[2]] { return r->results.size(); }), 1u);
}

TEST_F(EngineFixture, NothingStartsWhileDisconnectedOrWithoutTheService) {
    auto a = Add("/a", 11);
    Settle();
    EXPECT_EQ(m_Chunks.Started(), 0u);
    EXPECT_EQ(StatusOf(a), STORE_REQUEST_READY);

    // The connection now comes up while there is no upload service. The request has to stay READY
    // and keep its entry in the queue, or it would be lost before the service appears.
    OnWorker([] { CAgentService<CChunkService>::s_Instance = nullptr; });
    Connect(true);
    Settle();
    EXPECT_EQ(StatusOf(a), STORE_REQUEST_READY);
    EXPECT_EQ(Read<size_t>([this] { return m_Engine->TransferQueue().m_Queue.size(); }), 1u);

    OnWorker([this] {
        CAgentService<CChunkService>::s_Instance = &m_Chunks;
        // Setting the pointer wakes nobody, so the queue has to be told to try again. The request
        // kept from the failed attempt is the one that starts.
        m_Engine->TransferQueue().StartNextTransfer();
    });
    Settle();
    EXPECT_EQ(m_Chunks.Started(), 1u);
}

TEST_F(EngineFixture, TransferLimitsChangeOnlyWhatIsPositive) {
    // Zero and negative values mean "leave this limit as it is", so one call can change a single
    // limit. Here (0, 5) keeps 4 transfers and sets 5 commits; (2, -1) then sets 2 transfers and
    // keeps the 5.
    OnWorker([this] { m_Engine->SetTransferLimits(0, 5); });
    EXPECT_EQ(Read<int>([this] { return m_Engine->TransferQueue().m_MaxTransfers; }), 4);
    EXPECT_EQ(Read<int>([this] { return m_Engine->TransferQueue().m_MaxPendingAcks; }), 5);
    OnWorker([this] { m_Engine->SetTransferLimits(2, -1); });
    EXPECT_EQ(Read<int>([this] { return m_Engine->TransferQueue().m_MaxTransfers; }), 2);
    EXPECT_EQ(Read<int>([this] { return m_Engine->TransferQueue().m_MaxPendingAcks; }), 5);

    Connect(true);
    // Three requests against the new limit of 2: the stored number must also govern how many
    // uploads really start.
    for (unsigned i = 0; i < 3; ++i) Add("/l" + std::to_string(i), 200 + i);
    Settle();
    EXPECT_EQ(m_Chunks.Started(), 2u);
}

TEST_F(EngineFixture, CountersAreZeroedAtReconnectAndTheQueueMovesOn) {
    Connect(true);
    for (unsigned i = 0; i < 5; ++i) Add("/c" + std::to_string(i), 300 + i);
    Settle();
    ASSERT_EQ(Active(), 4);
    // The uploads die with the connection; their ends never arrive here.
    Connect(false);
    // Without zeroing, the active count would stay at 4 for uploads that no longer exist and the
    // fifth request would wait forever. It goes from 4 to 0, then to 1 as that request starts; the
    // total of five shows that the first four are not sent again.
    Connect(true);
    Settle();
    EXPECT_EQ(PendingAcks(), 0);
    EXPECT_EQ(m_Chunks.Started(), 5u);
    EXPECT_EQ(Active(), 1);
}

TEST_F(EngineFixture, TenPendingCommitsHoldEverythingBack) {
    Connect(true);
    // Raises the transfer limit far above the eleven pushes, so that the limit on pending commits
    // is what stops the queue. The -1 leaves that second limit alone.
    OnWorker([this] { m_Engine->SetTransferLimits(20, -1); });
    std::vector<TestRequestPtr> pushes;
    for (unsigned i = 0; i < 11; ++i) pushes.push_back(Add("/p" + std::to_string(i), 400 + i, true));
    Settle();
    ASSERT_EQ(m_Chunks.Started(), 11u);
    // Ten of the eleven uploads end and their pushes move to WAIT_COMMIT. One upload is still
    // active, which leaves 19 transfer places free, yet the next push must not start.
    for (size_t i = 0; i < 10; ++i) m_Chunks.End(m_Chunks.Upload(i).fileId, CChunkService::SUCCEEDED);
    Settle();
    EXPECT_EQ(PendingAcks(), 10);
    EXPECT_EQ(Active(), 1);
    EXPECT_EQ(StatusOf(pushes[0]), STORE_REQUEST_WAIT_COMMIT);

    auto waiting = Add("/p-late", 499, true);
    Settle();
    EXPECT_EQ(m_Chunks.Started(), 11u);
    EXPECT_EQ(StatusOf(waiting), STORE_REQUEST_READY);

    // One commit takes the count from 10 to 9. That alone must restart the queue, so the late push
    // becomes the twelfth upload without a further call.
    Reply(msgtype::srv_ok, 400, "committed");
    EXPECT_EQ(PendingAcks(), 9);
    EXPECT_EQ(m_Chunks.Started(), 12u);
    EXPECT_FALSE(Live(pushes[0]));
    EXPECT_EQ(Read<size_t>([r = pushes[0]] { return r->commits.size(); }), 1u);
}

TEST_F(EngineFixture, PendingCommitsNeverGoBelowZero) {
    Connect(true);
    // Answers and upload ends that match no request must leave the counters alone. A count below
    // zero would let more uploads start than the limits allow.
    Reply(msgtype::srv_ok, 999);
    OnWorker([this] { m_Engine->TransferQueue().DoPushResponse(998, msgtype::srv_ok, "x"); });
    EXPECT_EQ(PendingAcks(), 0);
    OnWorker([this] { m_Engine->TransferQueue().DoFileTransferCallback(77, CChunkService::SUCCEEDED); });
    EXPECT_EQ(Active(), 0);
}

// --- Pushes: early commit, holds, continue -----------------------------------------------------

TEST_F(EngineFixture, EarlyCommitDropsTheUploadAndHoldsThreePushes) {
    Connect(true);
    // The last argument makes the request a push, which waits for a commit after its upload;
    // without it the request is a store and is finished when its upload ends.
    auto first = Add("/e0", 500, true);
    Settle();
    ASSERT_EQ(m_Chunks.Started(), 1u);
    unsigned firstId = m_Chunks.Upload(0).fileId;

    // Committed while its upload still runs: the service has the file already.
    Reply(msgtype::srv_ok, 500, "have it");
    // The running upload is removed, not aborted, and its place is given back. The push has its
    // commit already, so it is told of that and of no upload result.
    EXPECT_EQ(m_Chunks.Removed(), std::vector<unsigned>{firstId});
    // An early commit suggests that the service may have the next files too, so the following
    // three pushes start held and send their content after a continue or a timeout.
    EXPECT_EQ(HoldCount(), 3);
    EXPECT_EQ(Read<size_t>([first] { return first->commits.size(); }), 1u);
    // The REMOVED end reaches no request.
    EXPECT_TRUE(Read<std::vector<CChunkService::EResult>>([first] { return first->results; }).empty());
    EXPECT_EQ(Active(), 0);

    std::vector<TestRequestPtr> held;
    for (unsigned i = 1; i <= 3; ++i) held.push_back(Add("/e" + std::to_string(i), 500 + i, true));
    Settle();
    ASSERT_EQ(m_Chunks.Started(), 4u);
    // Upload 0 belongs to the first push, so held request i - 1 matches upload i. A held upload
    // carries the held flag beside its priority, which sits in the same flags value and has to be
    // masked out.
    for (size_t i = 1; i <= 3; ++i) {
        EXPECT_NE(m_Chunks.Upload(i).flags & kMessageHeld, 0) << i;
        EXPECT_EQ(m_Chunks.Upload(i).flags & kMessagePriorityMask, 2);
        EXPECT_EQ(StatusOf(held[i - 1]), STORE_REQUEST_WAIT_CONTINUE);
    }

    // The service asks for one; the others are released by their own timeout.
    Reply(msgtype::srv_continue, 501);
    // The continue concerns the push with message id 501 alone. Its fire time returns to 0, which
    // shows that it left the timer queue; otherwise the timeout would continue the same upload a
    // second time.
    EXPECT_EQ(m_Chunks.Continued(), std::vector<unsigned>{m_Chunks.Upload(1).fileId});
    EXPECT_EQ(StatusOf(held[0]), STORE_REQUEST_TRANSFER);
    EXPECT_EQ(Read<double>([r = held[0]] { return r->m_FireTime; }), 0.0);

    // The hold lasts between 29 and 30.5 seconds of the worker's clock: at 29 only the explicitly
    // continued upload is listed, and after another 1.5 the two remaining ones join it, making 3.
    AdvanceWorker(29);
    EXPECT_EQ(m_Chunks.Continued().size(), 1u);
    AdvanceWorker(1.5);
    // The worker's loop sees its timers once it is back from the calls it is running.
    ASSERT_TRUE(velko::testing::WaitUntil([this] { return m_Chunks.Continued().size() == 3; }));
    EXPECT_EQ(StatusOf(held[2]), STORE_REQUEST_TRANSFER);
    EXPECT_EQ(Read<int>([r = held[1]] { return r->timeouts; }), 1);

    // Three commits after their uploads ended bring the hold count back to 0.
    for (size_t i = 1; i <= 3; ++i) m_Chunks.End(m_Chunks.Upload(i).fileId, CChunkService::SUCCEEDED);
    Settle();
    // These commits arrive after their uploads ended, so they are ordinary ones. Each lowers the
    // hold count by one, from 3 to 0, and the next push, upload 4, starts without the held flag.
    for (unsigned i = 1; i <= 3; ++i) Reply(msgtype::srv_ok, 500 + i);
    EXPECT_EQ(HoldCount(), 0);
    auto free = Add("/e9", 509, true);
    Settle();
    EXPECT_EQ(m_Chunks.Upload(4).flags & kMessageHeld, 0);
    EXPECT_EQ(StatusOf(free), STORE_REQUEST_TRANSFER);
}

// A push's upload may end on the worker itself (a file within one chunk) and the worker be held
// up between sending the end message and posting the end, so that the service's commit is queued
// ahead of the end. It is an ordinary commit all the same: the upload is not taken for a running
// one, and no push after it starts held.
TEST_F(EngineFixture, ACommitQueuedAheadOfItsUploadsEndIsNoEarlyCommit) {
    Connect(true);
    auto push = Add("/q0", 600, true);
    Settle();
    ASSERT_EQ(m_Chunks.Started(), 1u);
    const unsigned fileId = m_Chunks.Upload(0).fileId;
    // Doing both inside one worker call fixes the order: neither closure can run before this one
    // returns, so the race described above happens on every run instead of now and then.
    OnWorker([this, fileId] {
        // Both go behind this call, the commit first.
        m_Engine->Post([this] { m_Engine->TransferQueue().DoPushResponse(600, msgtype::srv_ok, "stored"); });
        m_Chunks.End(fileId, CChunkService::SUCCEEDED);
    });
    Settle();
    EXPECT_EQ(HoldCount(), 0);
    EXPECT_TRUE(m_Chunks.Removed().empty());
    // Although the commit came first, the push must still see the upload's own result, once, and
    // the commit, once.
    EXPECT_EQ(Read<std::vector<CChunkService::EResult>>([push] { return push->results; }),
              std::vector<CChunkService::EResult>{CChunkService::SUCCEEDED});
    EXPECT_EQ(Read<size_t>([push] { return push->commits.size(); }), 1u);
    EXPECT_FALSE(Live(push));
    // Both counts must be back at 0. An end handled after its commit could otherwise raise the
    // pending count for an answer that has already come, and that place would stay taken until the
    // next reconnect.
    EXPECT_EQ(PendingAcks(), 0);
    EXPECT_EQ(Active(), 0);
    auto next = Add("/q1", 601, true);
    Settle();
    EXPECT_EQ(m_Chunks.Upload(1).flags & kMessageHeld, 0);
    EXPECT_EQ(StatusOf(next), STORE_REQUEST_TRANSFER);
}

TEST_F(EngineFixture, AFailedPushEndsTheRequestAndItsUpload) {
    Connect(true);
    auto push = Add("/pf", 520, true);
    Settle();
    // For a push the error text is handed to the request and its upload is removed. A store
    // answered with an error is treated differently: its upload is aborted, as the next test
    // shows.
    Reply(msgtype::srv_error, 520, "QUOTA");
    EXPECT_EQ(m_Chunks.Removed().size(), 1u);
    EXPECT_EQ(Read<std::vector<std::string>>([push] { return push->failures; }), std::vector<std::string>{"QUOTA"});
    EXPECT_FALSE(Live(push));
}

// --- Stores: service errors and uploads that cannot start --------------------------------------

TEST_F(EngineFixture, AStoreAnsweredWithAnErrorIsAbortedAsChanged) {
    Connect(true);
    auto store = Add("/s", 600);
    Settle();
    unsigned id = m_Chunks.Upload(0).fileId;
    Reply(msgtype::srv_error, 600, "bad");
    ASSERT_EQ(m_Chunks.Aborted().size(), 1u);
    // The service's own text, "bad", does not go to the upload service; the fixed reason
    // FILE_CHANGED does. The request learns of it as an ABORTED upload result and not as a failure
    // text.
    EXPECT_EQ(m_Chunks.Aborted()[0], std::make_pair(id, std::string("FILE_CHANGED")));
    EXPECT_EQ(Read<std::vector<CChunkService::EResult>>([store] { return store->results; }),
              std::vector<CChunkService::EResult>{CChunkService::ABORTED});
    EXPECT_FALSE(Live(store));
    EXPECT_EQ(Active(), 0);
}

TEST_F(EngineFixture, AnUploadThatCannotStartFailsTheRequestAtOnce) {
    Connect(true);
    // Makes the fake service turn down new uploads. No end message will follow for them, so the
    // engine has to report FAILED itself and keep the active count at 0.
    m_Chunks.refuse = true;
    auto store = Add("/r", 610);
    auto push = Add("/rp", 611, true);
    Settle();
    EXPECT_EQ(Read<std::vector<CChunkService::EResult>>([store] { return store->results; }),
              std::vector<CChunkService::EResult>{CChunkService::FAILED});
    EXPECT_EQ(Read<std::vector<CChunkService::EResult>>([push] { return push->results; }),
              std::vector<CChunkService::EResult>{CChunkService::FAILED});
    EXPECT_FALSE(Live(store));
    EXPECT_FALSE(Live(push));
    EXPECT_EQ(Active(), 0);
    // A reply handler left behind for a finished request would receive a late answer meant for
    // nobody, so both message ids must be free again.
    EXPECT_FALSE(m_Session->Dispatcher().HasResponseHandler(610));
    EXPECT_FALSE(m_Session->Dispatcher().HasResponseHandler(611));
}

// --- Adding, aborting, removing ---------------------------------------------------------------

TEST_F(EngineFixture, AddingTheSameKindForTheSameFileAbortsTheOlderOne) {
    // The latch keeps the requests' pool work from finishing, so the older request is still live
    // when the newer one for the same file arrives.
    CLatch* latch = NewLatch();
    auto setup = [&](CTestRequest& r) { r.latch = latch; };
    auto older = Add("/same", 700, false, setup);
    // Same file but another kind, given by the last constructor argument, so it must neither abort
    // the older request nor be aborted by the newer one.
    auto other = TestRequestPtr(new CTestRequest(m_Engine.get(), "/same", 701, false, "OtherReq"));
    OnWorker([other] { other->m_Engine->AddRequest(other.Get()); });
    EXPECT_TRUE(Live(older));
    auto newer = Add("/same", 702, false, setup);
    // The older request is gone as soon as the newer one is added, while its job is still held in
    // the pool. Removal does not wait for running work.
    EXPECT_FALSE(Live(older));
    EXPECT_TRUE(Read<bool>([older] { return older->IsAborted(); }));
    EXPECT_TRUE(Live(other));
    EXPECT_TRUE(Live(newer));
    latch->Open();
    Settle();
    // The older one's work finished after it was removed: its result is dropped.
    EXPECT_TRUE(Read<std::vector<int>>([older] { return older->processed; }).empty());
    EXPECT_EQ(Read<int>([older] { return older->removals; }), 1);
}

TEST_F(EngineFixture, AbortDependsOnWhereTheRequestIs) {
    Connect(true);
    // What decides is whether somebody still owes the request an answer. During WAIT_CONTINUE or
    // TRANSFER the upload service is told, and the request stays live until the upload's end
    // comes. In WAIT_COMMIT it stays for the service's reply, unless the connection is gone and no
    // reply can come. In the earlier statuses nothing is outstanding and it is removed at once.
    struct SCase {
        EStoreRequestStatus status;
        bool connected;
        bool removed;       // gone from the live list at once
        bool uploadAborted; // the upload service was told
    } cases[] = {
        {STORE_REQUEST_NEW, true, true, false},
        {STORE_REQUEST_SCHEDULED, true, true, false},
        {STORE_REQUEST_PROCESSING, true, true, false},
        {STORE_REQUEST_READY_TO_CACHE, true, true, false},
        {STORE_REQUEST_READY, true, true, false},
        {STORE_REQUEST_WAIT_CONTINUE, true, false, true},
        {STORE_REQUEST_TRANSFER, true, false, true},
        {STORE_REQUEST_WAIT_COMMIT, true, false, false},
        {STORE_REQUEST_WAIT_COMMIT, false, true, false},
    };
    unsigned n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(EnumString(c.status)) + (c.connected ? " connected" : " disconnected"));
        TestRequestPtr r(new CTestRequest(m_Engine.get(), "/abort" + std::to_string(n), 800 + n));
        ++n;
        size_t abortsBefore = m_Chunks.Aborted().size();
        OnWorker([&, r] {
            m_Engine->SetConnected(c.connected);
            m_Engine->AddRequest(r.Get());
            // The status is forced instead of reached by running the request, and the lines below
            // put the request into the queue that goes with that status. An abort that forgets one
            // of those queues then shows up in the checks.
            r->m_Status = c.status;
            r->m_FileId = 42;
            if (c.status == STORE_REQUEST_READY_TO_CACHE) m_Engine->CacheQueue().Add(r.Get());
            if (c.status == STORE_REQUEST_READY || c.status == STORE_REQUEST_WAIT_COMMIT)
                m_Engine->TransferQueue().m_Queue.emplace_back(r.Get());
            // Thirty seconds ahead, so the timer cannot fire by itself during the row. A fire time
            // of 0 afterwards means that the abort took the request out.
            if (c.status == STORE_REQUEST_SCHEDULED || c.status == STORE_REQUEST_WAIT_CONTINUE)
                m_Engine->TimerQueue().InsertAt(m_Engine->Now() + 30, r.Get());
            m_Engine->AbortRequest(r.Get());
        });
        EXPECT_TRUE(Read<bool>([r] { return r->IsAborted(); }));
        EXPECT_EQ(Live(r), !c.removed);
        EXPECT_EQ(Read<int>([r] { return r->removals; }), c.removed ? 1 : 0);
        EXPECT_EQ(m_Chunks.Aborted().size(), abortsBefore + (c.uploadAborted ? 1 : 0));
        if (c.removed) {
            EXPECT_FALSE(Read<bool>([this, r] { return m_Engine->CacheQueue().Contains(r.Get()); }));
            EXPECT_EQ(Read<size_t>([this] { return m_Engine->TransferQueue().m_Queue.size(); }), 0u);
            EXPECT_EQ(Read<double>([r] { return r->m_FireTime; }), 0.0);
        }
        // Rows whose request survives the abort must not leak into the next. The connected
        // WAIT_COMMIT request would remain in the transfer queue and break the following row,
        // which expects size 0. For rows already removed both calls have to do nothing.
        OnWorker([this, r] {
            m_Engine->TransferQueue().Remove(r.Get());
            m_Engine->RemoveRequest(r.Get());
        });
    }
}

TEST_F(EngineFixture, AbortByFilenameTakesTheFirstLiveRequestOfThatFile) {
    CLatch* latch = NewLatch();
    auto a = Add("/x", 900, false, [&](CTestRequest& r) { r.latch = latch; });
    auto b = Add("/y", 901, false, [&](CTestRequest& r) { r.latch = latch; });
    OnWorker([this] {
        // The name alone selects the request, so the caller needs no pointer to it. A name that no
        // live request has is ignored.
        m_Engine->AbortByFilename("/x");
        m_Engine->AbortByFilename("/nothing");
    });
    EXPECT_FALSE(Live(a));
    EXPECT_TRUE(Live(b));
    latch->Open();
}

TEST_F(EngineFixture, RequestsMayAbortThemselvesWhileTheConnectionGoes) {
    std::vector<TestRequestPtr> all;
    for (unsigned i = 0; i < 4; ++i) {
        TestRequestPtr r(new CTestRequest(m_Engine.get(), "/d" + std::to_string(i), 950 + i));
        // Requests 0 and 2 abort themselves inside their disconnect call, that is while the engine
        // is still going through its live list. Requests 1 and 3 must be notified all the same and
        // stay live.
        r->abortOnDisconnect = (i % 2 == 0);
        OnWorker([r] { r->m_Engine->AddRequest(r.Get()); });
        all.push_back(r);
    }
    Connect(true);
    Connect(true);  // a repeated login notice changes nothing
    Connect(false);
    for (size_t i = 0; i < all.size(); ++i) {
        // One connect call despite two Connect(true): requests hear of a change of state, not of
        // every notice.
        EXPECT_EQ(Read<int>([r = all[i]] { return r->connects; }), 1) << i;
        EXPECT_EQ(Read<int>([r = all[i]] { return r->disconnects; }), 1) << i;
        EXPECT_EQ(Live(all[i]), i % 2 == 1) << i;
    }
}

// --- The pool ---------------------------------------------------------------------------------

TEST_F(EngineFixture, PoolResultsReachTheRequestOnTheWorker) {
    auto ok = Add("/ok", 1000, false, [](CTestRequest& r) {
        r.processResult = 7;
        r.queueAfterProcessing = false;
    });
    // A result of -1 means that the job has nothing to report: the request is not called back and
    // stays in PROCESSING.
    auto none = Add("/none", 1001, false, [](CTestRequest& r) { r.processResult = -1; });
    auto thrown = Add("/throw", 1002, false, [](CTestRequest& r) {
        r.throwInProcess = true;
        r.queueAfterProcessing = false;
    });
    // Waits for two results, since the third request will not deliver one.
    ASSERT_TRUE(velko::testing::WaitUntil([&] {
        return Read<size_t>([ok, thrown] { return ok->processed.size() + thrown->processed.size(); }) == 2;
    }));
    EXPECT_EQ(Read<std::vector<int>>([ok] { return ok->processed; }), std::vector<int>{7});
    // A job that throws must not take the pool thread down. The exception is logged and the
    // request gets 5 as its result, so it can finish like any other.
    EXPECT_EQ(Read<std::vector<int>>([thrown] { return thrown->processed; }), std::vector<int>{5});
    EXPECT_TRUE(Read<std::vector<int>>([none] { return none->processed; }).empty());
    EXPECT_EQ(StatusOf(none), STORE_REQUEST_PROCESSING);
    EXPECT_TRUE(m_Log.Contains("Exception in push processing: exception disk on fire"));
}

// --- Processing places of cache requests ------------------------------------------------------

// Cache requests are admitted without counting while places are left; once they have run down,
// the waiting uploads and pool jobs are counted and a request waits when they reach 20.
TEST_F(EngineFixture, CachePlacesAreCountedAgainOnceRunDown) {
    // Once the places are at 0 they are set to 20 minus uploads minus jobs, and an admitted
    // request takes one. 0 + 0 gives 20, leaving 19; 12 + 7 gives 1, leaving 0; 12 + 8 gives 0, so
    // the request waits; 15 + 10 gives -5, which is kept as it is.
    struct SCase {
        int queuedUploads;
        int waitingJobs;
        bool admitted;
        int slotsAfter;
    } cases[] = {
        {0, 0, true, 19},
        {12, 7, true, 0},
        {12, 8, false, 0},
        {15, 10, false, -5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.queuedUploads) + " uploads, " + std::to_string(c.waitingJobs) + " jobs");
        auto engine = std::make_unique<CStoreEngine>();
        // A fresh engine for each row starts with all its places. The old one is halted before the
        // assignment destroys it, so its worker is no longer running at that point.
        m_Engine->Halt();
        m_Engine = std::move(engine);
        m_Engine->Initialize(m_Config.get(), m_Session.get());
        OnWorker([this] { CAgentService<CChunkService>::s_Instance = &m_Chunks; });

        // Both pool threads are kept busy first, so every later job waits in the pool's queue.
        CLatch& latch = *NewLatch();
        std::vector<TestRequestPtr> busy;
        for (int i = 0; i < 2; ++i) {
            TestRequestPtr r(new CTestRequest(m_Engine.get(), "/busy" + std::to_string(i), 0));
            r->latch = &latch;
            r->processResult = -1;
            OnWorker([r] { r->Start(); });
            busy.push_back(r);
        }
        // Waiting until both jobs have been entered matters for the count checked below: a job not
        // yet picked up would still be in the pool's queue and raise the number of waiting jobs.
        ASSERT_TRUE(velko::testing::WaitUntil([&] { return busy[0]->entered == 1 && busy[1]->entered == 1; }));

        // Run the places down: aborted requests take a place but give the pool nothing to do.
        for (int i = 0; i < CStoreEngine::kCacheSlots; ++i) {
            TestRequestPtr r(new CTestRequest(m_Engine.get(), "/run" + std::to_string(i), 0));
            r->SetAborted();
            OnWorker([this, r] {
                m_Engine->AddRequest(r.Get());
                m_Engine->AddToCacheQueue(r.Get());
            });
        }
        // Twenty requests have used up twenty places, so the next one cannot be admitted without a
        // fresh count.
        ASSERT_EQ(Read<int>([this] { return m_Engine->CacheSlots(); }), 0);

        // Uploads wait in the queue while disconnected; jobs wait behind the busy ones.
        for (int i = 0; i < c.queuedUploads; ++i) {
            TestRequestPtr r(new CTestRequest(m_Engine.get(), "/up" + std::to_string(i), 0));
            OnWorker([this, r] {
                m_Engine->AddRequest(r.Get());
                m_Engine->AddToTransferQueue(r.Get());
            });
        }
        for (int i = 0; i < c.waitingJobs; ++i) {
            TestRequestPtr r(new CTestRequest(m_Engine.get(), "/job" + std::to_string(i), 0));
            r->latch = &latch;
            r->processResult = -1;
            OnWorker([r] { r->Start(); });
        }
        // The two running jobs are not part of this number; only those still waiting in the pool's
        // queue weigh on the cache places.
        ASSERT_EQ(m_Engine->FileProcessEngine().RequestCount(), c.waitingJobs);

        TestRequestPtr cache(new CTestRequest(m_Engine.get(), "/cache", 0));
        cache->latch = &latch;
        OnWorker([this, cache] {
            m_Engine->AddRequest(cache.Get());
            m_Engine->AddToCacheQueue(cache.Get());
        });
        EXPECT_EQ(StatusOf(cache),
                  c.admitted ? STORE_REQUEST_PROCESSING : STORE_REQUEST_READY_TO_CACHE);
        EXPECT_EQ(Read<int>([this] { return m_Engine->CacheSlots(); }), c.slotsAfter);
        EXPECT_EQ(Read<bool>([this, cache] { return m_Engine->CacheQueue().Contains(cache.Get()); }), !c.admitted);

        if (!c.admitted) {
            // Removing a queued upload counts again; the request starts once the sum is below 20.
            int excess = c.queuedUploads + c.waitingJobs - CStoreEngine::kCacheSlots + 1;
            for (int i = 0; i < excess; ++i) {
                OnWorker([this] {
                    // Holds its own reference, because the queue's entry disappears in Remove
                    // while RemoveRequest still needs the request.
                    CStoreRequestPtr first = m_Engine->TransferQueue().m_Queue.front();
                    m_Engine->TransferQueue().Remove(first.Get());
                    m_Engine->RemoveRequest(first.Get());
                });
                EXPECT_EQ(StatusOf(cache), i + 1 < excess ? STORE_REQUEST_READY_TO_CACHE : STORE_REQUEST_PROCESSING)
                    << i;
            }
            EXPECT_EQ(Read<int>([this, cache] { return m_Engine->CacheQueue().Size(); }), 0);
        }
        // Lets the held jobs finish, so that the next row can halt this engine without waiting on
        // a closed latch.
        latch.Open();
        Settle();
    }
}

// --- Work files and sharing -------------------------------------------------------------------

TEST_F(EngineFixture, WorkFilePathOnlyForCleanAbsoluteNames) {
    const std::string root = m_Config->work_path + "/R1";
    // Only whole components "." and ".." are refused; dots inside a name are ordinary, so "c.."
    // plus ".copy" gives "c...copy". The name with a zero byte needs its length of 6 spelled out,
    // since the literal alone would end at "/a/b", which is a valid name.
    struct SCase {
        std::string name;
        std::string expected;  // empty: refused
    } cases[] = {
        {"/Users/a/doc.txt", root + "/backup/Users/a/doc.txt.copy"},
        {"/a/..b/c..", root + "/backup/a/..b/c...copy"},
        {"/a/.hidden", root + "/backup/a/.hidden.copy"},
        {"relative/doc", ""},
        {"", ""},
        {"/a/../../etc/passwd", ""},
        {"/..", ""},
        {"/a/./b", ""},
        {"/a/b/.", ""},
        {std::string("/a/b\0c", 6), ""},
    };
    for (const auto& c : cases) EXPECT_EQ(m_Engine->WorkFilePath("backup", c.name, ".copy"), c.expected) << c.name;
    // Without a subfolder name the file goes directly under the root, with no empty component in
    // between.
    EXPECT_EQ(m_Engine->WorkFilePath(nullptr, "/x", ".md5"), root + "/x.md5");

    // The root contains the rcid, so without one even a good name gives an empty path instead of a
    // file in a folder shared by all.
    m_Config->rcid.clear();
    EXPECT_EQ(m_Engine->WorkFilePath("backup", "/Users/a/doc.txt", ".copy"), "");
    m_Config->rcid = "R1";
}

TEST_F(EngineFixture, AFileIsSharedWhenConfiguredAndKnownToTheInventory) {
    const std::string folder = m_Tmp.Path() + "/backed";
    ASSERT_TRUE(CreateFolder(folder, true));
    m_Config->ChangeStoragePaths({folder});
    m_Config->LoadStorageInfo();
    const std::string file = folder + "/a.txt";
    // No inventory query is set yet, so the configured folders decide alone.
    EXPECT_TRUE(Read<bool>([&] { return m_Engine->IsFileShared(file); }));
    EXPECT_FALSE(Read<bool>([&] { return m_Engine->IsFileShared(m_Tmp.Path() + "/elsewhere/a.txt"); }));

    std::map<std::string, int> known = {{file, 5}};
    // With a query in place a configured file must also have a non-zero status; 0 stands for
    // unknown. The map is captured by copy, so the query does not depend on the local variable.
    SetShareInfoStatusQuery([known](const std::string& path) {
        auto it = known.find(path);
        return it == known.end() ? 0 : it->second;
    });
    EXPECT_TRUE(Read<bool>([&] { return m_Engine->IsFileShared(file); }));
    EXPECT_FALSE(Read<bool>([&] { return m_Engine->IsFileShared(folder + "/unknown.txt"); }));
    // The query is set through a free function and would outlive this test, changing the answers
    // in later ones.
    SetShareInfoStatusQuery(nullptr);
}

TEST_F(EngineFixture, TheDumpListsTheLiveRequests) {
    // Keeps the request's job from finishing, so its status is certain to be PROCESSING when the
    // dump is written.
    CLatch* latch = NewLatch();
    auto r = Add("/dumped", 1100, false, [&](CTestRequest& t) { t.latch = latch; });
    std::ostringstream out;
    OnWorker([&] {
        CInternalDump dump(out);
        m_Engine->InternalDump(dump);
    });
    EXPECT_NE(out.str().find("<m_Connected>false</m_Connected>"), std::string::npos) << out.str();
    EXPECT_NE(out.str().find("/dumped"), std::string::npos);
    EXPECT_NE(out.str().find("STORE_REQUEST_PROCESSING"), std::string::npos);
    EXPECT_NE(out.str().find("<m_CacheSlots>20</m_CacheSlots>"), std::string::npos);
    latch->Open();
}

TEST(StoreEngineLifeCycle, HaltWithoutInitializeDoesNothingAndPostsAreDropped) {
    CStoreEngine engine;
    engine.Halt();
    bool ran = false;
    engine.Post([&] { ran = true; });
    // With no worker to run the closure, PostAndWait must return false at once; waiting for it
    // would block forever.
    EXPECT_FALSE(engine.PostAndWait([] {}));
    EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace velko::store_test
