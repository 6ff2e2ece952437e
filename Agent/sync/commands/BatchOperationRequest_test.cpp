// The batch replies on a started engine: results reach a registered batch through the engine's
// answers (SendOk / SendError with an fspid) and go out as "cl_batch_reply" groups.
#include <gtest/gtest.h>

#include "Agent/sync/commands/BatchOperationRequest.h"
#include "Agent/sync/engine/UpdateScheduler.h"
#include "Agent/sync/engine/testing/EngineTestSupport.h"

namespace velko::sync {
namespace {

using Strings = std::vector<std::string>;

// Must match the engine's result text character for character, because replies are compared as
// whole strings.
std::string Ok(int fspid) { return R"({"result":"ok","fspid":)" + std::to_string(fspid) + "}"; }

// Each test starts with a running engine and one batch that is both handed to the scheduler and
// registered under kBatch, so that SendOk and SendError for that id end in the batch. Once set up,
// the batch is touched only inside OnEngine or Read, since it belongs to the engine thread.
class BatchOperationTest : public ::testing::Test, public testing::CEngineFixture {
protected:
    static constexpr uint32_t kBatch = 70;

    void SetUp() override {
        Start();
        ASSERT_EQ(Status(), CUpdateEngine::ENGINE_STARTED);
        m_Batch = new CBatchOperationRequest(kBatch);
        OnEngine([&] {
            Engine().UpdateScheduler().Process(m_Batch, false);
            Engine().BatchOperationsManager().Register(kBatch, m_Batch);
        });
    }
    void TearDown() override {
        // The register holds a bare pointer to a batch it does not own, so the entry goes before
        // the engine is halted. After the abort test the id is already gone and the second erase
        // does nothing.
        OnEngine([&] { Engine().BatchOperationsManager().Unregister(kBatch); });
        m_Core->Halt();
    }
    // The batch replies sent so far, as the agent was asked to send them.
    Strings Replies() {
        Strings out;
        for (const std::string& call : m_Agent.Calls())
            if (call.rfind("SendClientMessage(239,", 0) == 0) out.push_back(call);
        return out;
    }
    static std::string Reply(const std::string& body) {
        return "SendClientMessage(239," + std::to_string(kBatch) + "," + body + ")";
    }

    CBatchOperationRequest* m_Batch = nullptr;  // owned by the scheduler
};

TEST_F(BatchOperationTest, TwentyResultsWaitAndTheTwentyFirstSendsAllInOneReply) {
    std::string all;
    for (int i = 1; i <= 20; ++i) {
        OnEngine([&] { Engine().SendOk(kBatch, i); });
        // Joined by a comma and a space, exactly as CheckFlushReplies joins them.
        all += (i > 1 ? ", " : "") + Ok(i);
    }
    EXPECT_TRUE(Replies().empty());
    EXPECT_EQ(Read<size_t>([&] { return m_Batch->PendingCount(); }), 20u);
    // The 21st result passes the threshold of 20. Being an error, it also shows that failures are
    // queued and counted like successes.
    OnEngine([&] { Engine().SendError(kBatch, 21, RESPONSE_FAILURE, 0); });
    all += R"(, {"result":"error","fspid":21,"message":"FAILURE"})";
    EXPECT_EQ(Replies(), Strings{Reply("[" + all + "]")});
    EXPECT_EQ(Read<size_t>([&] { return m_Batch->PendingCount(); }), 0u);
    EXPECT_EQ(Read<int32_t>([&] { return m_Batch->Completed(); }), 21);
    // No plain answer went out for a result the batch took.
    for (const std::string& call : m_Agent.Calls()) EXPECT_NE(call.rfind("SendClientMessage(32,70", 0), 0u) << call;
}

TEST_F(BatchOperationTest, AForcedFlushSendsWhatIsPendingAndNothingWhenEmpty) {
    OnEngine([&] { m_Batch->CheckFlushReplies(&Engine(), true); });
    EXPECT_TRUE(Replies().empty());
    for (int i = 1; i <= 3; ++i) OnEngine([&] { Engine().SendOk(kBatch, i); });
    // Three results are below the threshold, so the unforced call leaves them queued for the
    // forced one.
    OnEngine([&] { m_Batch->CheckFlushReplies(&Engine(), false); });
    EXPECT_TRUE(Replies().empty());
    OnEngine([&] { m_Batch->CheckFlushReplies(&Engine(), true); });
    EXPECT_EQ(Replies(), Strings{Reply("[" + Ok(1) + ", " + Ok(2) + ", " + Ok(3) + "]")});
    OnEngine([&] { m_Batch->CheckFlushReplies(&Engine(), true); });
    EXPECT_EQ(Replies().size(), 1u);
}

TEST_F(BatchOperationTest, ALostPeerResultIsNeitherCountedNorSent) {
    OnEngine([&] { Engine().SendOk(kBatch, 1); });
    OnEngine([&] { Engine().SendError(kBatch, 2, "FSA_DISCONNECTED", 0); });
    EXPECT_EQ(Read<int32_t>([&] { return m_Batch->Status(); }), CBatchOperationRequest::STATUS_DISCONNECTED);
    EXPECT_EQ(Read<int32_t>([&] { return m_Batch->Completed(); }), 1);
    // Twenty more real results: the lost one never took a place among them.
    for (int i = 3; i <= 21; ++i) OnEngine([&] { Engine().SendOk(kBatch, i); });
    EXPECT_TRUE(Replies().empty());
    OnEngine([&] { Engine().SendOk(kBatch, 22); });
    const Strings replies = Replies();
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].find("FSA_DISCONNECTED"), std::string::npos);
    // Result 3 directly after result 1 shows that the lost one left no gap in the array.
    EXPECT_NE(replies[0].find(Ok(1) + ", " + Ok(3)), std::string::npos);
}

TEST_F(BatchOperationTest, AnAbortedBatchSendsItsLastResultsAndFinishes) {
    OnEngine([&] { Engine().SendOk(kBatch, 5); });
    OnEngine([&] {
        // Unregistered first, because the register would otherwise keep a pointer to a command
        // that the scheduler drops below.
        Engine().BatchOperationsManager().Unregister(kBatch);
        CCommandContext context(&Engine(), static_cast<const CCommand*>(m_Batch));
        m_Batch->Abort(context);
        EXPECT_TRUE(m_Batch->IsFinished());
        Engine().UpdateScheduler().PostprocessCommand(nullptr, m_Batch, 0);
        // PostprocessCommand takes the finished batch out of the scheduler, its owner, so the
        // pointer must not be used after that call.
        m_Batch = nullptr;
    });
    EXPECT_EQ(Replies(), Strings{Reply("[" + Ok(5) + "]")});
    EXPECT_EQ(Read<size_t>([&] { return Engine().UpdateScheduler().CommandCount(); }), 0u);
}

}  // namespace
}  // namespace velko::sync
