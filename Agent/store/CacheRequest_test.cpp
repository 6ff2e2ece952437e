// Cache requests inside the engine (fake session and upload service): the processing-place rule,
// aborts that reach a request by more than one road, and retries of a file that keeps changing.
#include "Agent/store/CacheRequest.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "Agent/store/BackupTestSupport.h"
#include "tests/support/Waits.h"

namespace velko::backup_test {
namespace {

using store_test::CLatch;
using store_test::CTestRequest;
using store_test::TestRequestPtr;

class CacheRequestTest : public BackupFixture {
protected:
    CSmartPtr<CCacheRequest*> NewCache(const std::string& path) {
        SCacheRequest record;
        record.path = path;
        record.completion = [this](SCacheResponse& r) { m_Results.push_back(int(r.result)); };  // worker
        return CSmartPtr<CCacheRequest*>(new CCacheRequest(m_Engine.get(), record));
    }
    size_t Count(const std::string& line) {
        size_t n = 0;
        for (const auto& l : m_Events.Lines()) n += l == line;
        return n;
    }
    std::vector<int> m_Results;  // the worker's
};

TEST_F(CacheRequestTest, AnAbortInTheCacheQueueRemovesTheRequestOnceAndAnswersNothing) {
    // Every processing place is taken by work that waits.
    CLatch* latch = NewLatch();
    std::vector<TestRequestPtr> busy;
    auto occupy = [&](int count) {
        for (int i = 0; i < count; ++i) {
            TestRequestPtr r(new CTestRequest(m_Engine.get(), m_Files + "/busy" + std::to_string(busy.size()), 0, false,
                                              "Busy"));
            r->latch = latch;
            r->queueAfterProcessing = false;
            busy.push_back(r);
            OnWorker([this, r] {
                m_Engine->AddRequest(r.Get());
                m_Engine->AddToCacheQueue(r.Get());
            });
        }
    };
    // The pool's threads first, then as many waiting jobs as there are places.
    occupy(CFileProcessEngine::kMaxThreads);
    ASSERT_TRUE(velko::testing::WaitUntil([&] {
        int entered = 0;
        for (auto& r : busy) entered += r->entered;
        return entered == CFileProcessEngine::kMaxThreads;
    }));
    occupy(CStoreEngine::kCacheSlots);
    ASSERT_EQ(Read<size_t>([this] { return m_Engine->CacheQueue().Size(); }), 0u);
    const std::string path = File("queued.doc", "content");
    auto cache = NewCache(path);
    OnWorker([cache] { cache->Start(); });
    ASSERT_EQ(Read<EStoreRequestStatus>([cache] { return cache->m_Status; }), STORE_REQUEST_READY_TO_CACHE);
    ASSERT_EQ(Read<size_t>([this] { return m_Engine->CacheQueue().Size(); }), 1u);

    OnWorker([this, path] { m_Engine->AbortByFilename(path); });
    Settle();
    EXPECT_EQ(Read<size_t>([this] { return m_Engine->CacheQueue().Size(); }), 0u);
    EXPECT_FALSE(Read<bool>([this, cache] { return m_Engine->Requests().Contains(cache.Get()); }));
    // A second road to the removal (a late pool completion) changes nothing more.
    OnWorker([this, cache] { m_Engine->DoProcessFileCallback(CStoreRequestPtr(cache.Get()), 0); });
    latch->Open();
    for (auto& r : busy) ASSERT_TRUE(velko::testing::WaitUntil([r] { return r->processingDone > 0; }));
    Settle();
    EXPECT_EQ(Count("sync_cache_status filename=" + path + " push-status=remove"), 1u);
    EXPECT_TRUE(Read<std::vector<int>>([this] { return m_Results; }).empty());
}

TEST_F(CacheRequestTest, ACancelForAFileWithoutRequestsDeletesItsCacheFilesOnly) {
    const std::string path = File("cached.doc", std::string(5000, 'c'));
    auto cache = NewCache(path);
    OnWorker([cache] { cache->Start(); });
    ASSERT_TRUE(velko::testing::WaitUntil([this] { return Read<size_t>([this] { return m_Results.size(); }) == 1; }));
    const std::string copy = m_Engine->WorkFilePath("sync", path, ".copy");
    const std::string backupCopy = m_Engine->WorkFilePath("backup", path, ".copy");
    ASSERT_TRUE(CreateFolderForFile(backupCopy));
    ASSERT_TRUE(velko::testing::WriteFile(backupCopy, "backup's own"));
    ASSERT_EQ(access(copy.c_str(), F_OK), 0);
    OnWorker([this, path] { m_Engine->AbortByFilename(path); });
    EXPECT_NE(access(copy.c_str(), F_OK), 0);
    EXPECT_NE(access(m_Engine->WorkFilePath("sync", path, ".md5").c_str(), F_OK), 0);
    EXPECT_EQ(access(backupCopy.c_str(), F_OK), 0);
}

}  // namespace
}  // namespace velko::backup_test
