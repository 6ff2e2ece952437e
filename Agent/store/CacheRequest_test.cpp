// Cache requests inside the engine (fake session and upload service): the processing-place rule,
// aborts that reach a request by more than one road, and retries of a file that keeps changing.
#include "Agent/store/CacheRequest.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "Agent/store/BackupTestSupport.h"
#include "Agent/store/entropy/EntropyCalculator.h"
#include "tests/support/Waits.h"

namespace velko::backup_test {
namespace {

using store_test::CLatch;
using store_test::CTestRequest;
using store_test::TestRequestPtr;

class CacheRequestTest : public BackupFixture {
protected:
    CSmartPtr<CCacheRequest*> NewCache(const std::string& path, bool entropy = false) {
        SCacheRequest record;
        record.path = path;
        record.completion = [this](SCacheResponse& r) {  // worker
            m_Results.push_back(int(r.result));
            m_Responses.push_back(r);
        };
        if (entropy) record.entropyCalculator = sync::CEntropyCalculator::CreateEntropyCalculator(FileSize(path), path);
        return CSmartPtr<CCacheRequest*>(new CCacheRequest(m_Engine.get(), record));
    }
    // A copy ahead of the file, as the store module starts one (no completion).
    CSmartPtr<CCacheRequest*> Ahead(const std::string& path) {
        SCacheRequest record;
        record.path = path;
        record.entropyCalculator = sync::CEntropyCalculator::CreateEntropyCalculator(FileSize(path), path);
        CSmartPtr<CCacheRequest*> ahead(new CCacheRequest(m_Engine.get(), record));
        OnWorker([ahead] { ahead->StartAhead(); });
        return ahead;
    }
    static int64_t FileSize(const std::string& path) {
        struct stat st {};
        return stat(path.c_str(), &st) == 0 ? int64_t(st.st_size) : 0;
    }
    size_t Live() {
        return Read<size_t>([this] { return m_Engine->Requests().Size(); });
    }
    // Waits until the copy ahead ended well and waits for its request.
    bool Held(const CSmartPtr<CCacheRequest*>& ahead) {
        return velko::testing::WaitUntil([&] {
            return Read<EStoreRequestStatus>([ahead] { return ahead->m_Status; }) == STORE_REQUEST_SCHEDULED;
        });
    }
    size_t Answers() {
        return Read<size_t>([this] { return m_Responses.size(); });
    }
    std::string Copy(const std::string& path) { return m_Engine->WorkFilePath("sync", path, ".copy"); }
    // Work that waits for the latch takes every processing place: the pool's threads first (each
    // has taken its job before the rest come), then as many waiting jobs as there are places, so
    // that what comes next waits in the cache queue.
    std::vector<TestRequestPtr> OccupyAll(CLatch* latch) {
        std::vector<TestRequestPtr> busy;
        auto occupy = [&](int count) {
            for (int i = 0; i < count; ++i) {
                TestRequestPtr r(new CTestRequest(m_Engine.get(), m_Files + "/busy" + std::to_string(busy.size()), 0,
                                                  false, "Busy"));
                r->latch = latch;
                r->queueAfterProcessing = false;
                busy.push_back(r);
                OnWorker([this, r] {
                    m_Engine->AddRequest(r.Get());
                    m_Engine->AddToCacheQueue(r.Get());
                });
            }
        };
        occupy(CFileProcessEngine::kMaxThreads);
        EXPECT_TRUE(velko::testing::WaitUntil([&] {
            int entered = 0;
            for (auto& r : busy) entered += r->entered;
            return entered == CFileProcessEngine::kMaxThreads;
        }));
        occupy(CStoreEngine::kCacheSlots);
        return busy;
    }
    std::vector<SCacheResponse> m_Responses;  // the worker's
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
    std::vector<TestRequestPtr> busy = OccupyAll(latch);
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

// What a stopped agent cached for uploads it never ended: the sync engine, idle after a start,
// has every sync work file go that no request holds; nothing else, and no link is followed.
TEST_F(CacheRequestTest, StaleSyncCopiesGoUnlessARequestHoldsTheirFile) {
    const std::string done = File("done.doc", std::string(3000, 'd'));
    auto cache = NewCache(done);
    OnWorker([cache] { cache->Start(); });
    ASSERT_TRUE(velko::testing::WaitUntil([this] { return Answers() == 1; }));
    const auto sync = [this](const std::string& path, const char* suffix) {
        return m_Engine->WorkFilePath("sync", path, suffix);
    };
    ASSERT_EQ(access(sync(done, ".copy").c_str(), F_OK), 0);
    ASSERT_EQ(access(sync(done, ".md5").c_str(), F_OK), 0);
    // A file a request still holds, with what an earlier run left of it.
    const std::string held = File("held.doc", "h");
    TestRequestPtr holder(new CTestRequest(m_Engine.get(), held, 0));
    OnWorker([this, holder] { m_Engine->AddRequest(holder.Get()); });
    const std::string outside = m_Tmp.Path() + "/outside";
    ASSERT_TRUE(CreateFolder(outside, true));
    const std::string keptFiles[] = {
        sync(held, ".copy"), sync(held, ".md5"), sync(held, ".copy.pending"),
        m_Engine->WorkFilePath("backup", done, ".copy"),  // a backup's own
        sync(done, ".notes"),                               // no work file of ours
        outside + "/x.doc.copy",                            // reached only through a link
    };
    const std::string goneFiles[] = {sync(done, ".copy"), sync(done, ".md5"), sync(done, ".copyHash"),
                                     sync(m_Files + "/gone.doc", ".copy.pending")};
    for (const auto& f : keptFiles) {
        ASSERT_TRUE(CreateFolderForFile(f));
        if (access(f.c_str(), F_OK) != 0) {
            ASSERT_TRUE(velko::testing::WriteFile(f, "w"));
        }
    }
    for (const auto& f : goneFiles) {
        ASSERT_TRUE(CreateFolderForFile(f));
        if (access(f.c_str(), F_OK) != 0) {
            ASSERT_TRUE(velko::testing::WriteFile(f, "w"));
        }
    }
    const std::string link = sync(m_Files + "/linked", "");
    ASSERT_EQ(symlink(outside.c_str(), link.c_str()), 0);

    EXPECT_EQ(Read<size_t>([this] { return m_Engine->DropStaleSyncCopies(); }), std::size(goneFiles));
    for (const auto& f : goneFiles) EXPECT_NE(access(f.c_str(), F_OK), 0) << f;
    for (const auto& f : keptFiles) EXPECT_EQ(access(f.c_str(), F_OK), 0) << f;
    // Once the request has gone, so do its file's.
    OnWorker([this, holder] { m_Engine->RemoveRequest(holder.Get()); });
    EXPECT_EQ(Read<size_t>([this] { return m_Engine->DropStaleSyncCopies(); }), 3u);
    EXPECT_NE(access(sync(held, ".copy").c_str(), F_OK), 0);
    EXPECT_EQ(access((outside + "/x.doc.copy").c_str(), F_OK), 0);
}

// A file that settled is copied while the watcher still gathers: its request, when it comes, is
// answered from that copy at once, with what the copy measured (MD5, entropy).
TEST_F(CacheRequestTest, ACopyAheadAnswersItsRequestAtOnceWhileTheFileIsAsCopied) {
    const std::string content = Bytes(200000, 7);
    const std::string path = File("settled.bin", content);
    auto ahead = Ahead(path);
    ASSERT_TRUE(Held(ahead));
    EXPECT_EQ(velko::testing::ReadFile(Copy(path)), content);
    EXPECT_EQ(Answers(), 0u) << "a copy ahead answers no one by itself";
    auto cache = NewCache(path, true);
    OnWorker([cache] { cache->Start(); });
    // Answered within Start, on the worker: nothing was read again.
    ASSERT_EQ(Answers(), 1u);
    const SCacheResponse answer = Read<SCacheResponse>([this] { return m_Responses[0]; });
    EXPECT_EQ(answer.result, 0u);
    EXPECT_EQ(answer.md5, Md5Hex(content));
    EXPECT_EQ(answer.size, int64_t(content.size()));
    EXPECT_EQ(answer.cachedPath, Copy(path));
    EXPECT_NE(answer.entropy.find("<Param name = "), std::string::npos) << answer.entropy;
    EXPECT_EQ(Live(), 0u);
    EXPECT_EQ(velko::testing::ReadFile(Copy(path)), content) << "the copy stays for the push";
}

// What changed after the copy ahead is copied again: same size and time to the second, a file
// put in its place, a file only touched.
TEST_F(CacheRequestTest, AFileChangedAfterItsCopyAheadIsCopiedAgain) {
    struct SCase {
        const char* name;
        std::function<std::string(const std::string& path)> change;  // the content after
    };
    const std::vector<SCase> cases = {
        {"rewritten, same size",
         [](const std::string& path) {
             struct stat st {};
             stat(path.c_str(), &st);
             const std::string next = Bytes(150000, 9);
             EXPECT_TRUE(velko::testing::WriteFile(path, next));
             const timespec times[2] = {st.st_atim, st.st_mtim};
             utimensat(AT_FDCWD, path.c_str(), times, 0);
             return next;
         }},
        {"replaced",
         [](const std::string& path) {
             const std::string next = Bytes(150000, 11);
             EXPECT_TRUE(velko::testing::WriteFile(path + ".new", next));
             EXPECT_EQ(rename((path + ".new").c_str(), path.c_str()), 0);
             return next;
         }},
        {"touched",
         [](const std::string& path) {
             EXPECT_EQ(utimensat(AT_FDCWD, path.c_str(), nullptr, 0), 0);
             return velko::testing::ReadFile(path);
         }},
    };
    int n = 0;
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = File("changing" + std::to_string(++n) + ".bin", Bytes(150000, 5));
        auto ahead = Ahead(path);
        ASSERT_TRUE(Held(ahead));
        const std::string after = c.change(path);
        const size_t before = Answers();
        auto cache = NewCache(path);
        OnWorker([cache] { cache->Start(); });
        ASSERT_TRUE(velko::testing::WaitUntil([&] { return Answers() == before + 1; }));
        const SCacheResponse answer = Read<SCacheResponse>([this] { return m_Responses.back(); });
        EXPECT_EQ(answer.result, 0u);
        EXPECT_EQ(answer.md5, Md5Hex(after));
        EXPECT_EQ(velko::testing::ReadFile(Copy(path)), after);
        ASSERT_TRUE(velko::testing::WaitUntil([&] { return Live() == 0; }));
    }
}

// A request that comes while its copy ahead still waits for a place (or runs) takes that copy
// over: one answer when it ends, one copy made.
TEST_F(CacheRequestTest, ARequestArrivingDuringItsCopyAheadIsAnsweredOnceWhenItEnds) {
    CLatch* latch = NewLatch();
    std::vector<TestRequestPtr> busy = OccupyAll(latch);
    const std::string content = Bytes(120000, 3);
    const std::string path = File("queued.bin", content);
    auto ahead = Ahead(path);
    ASSERT_EQ(Read<EStoreRequestStatus>([ahead] { return ahead->m_Status; }), STORE_REQUEST_READY_TO_CACHE);
    auto cache = NewCache(path);
    OnWorker([cache] { cache->Start(); });
    EXPECT_EQ(Answers(), 0u);
    EXPECT_EQ(Read<size_t>([this] { return m_Engine->CacheQueue().Size(); }), 1u) << "no second copy";
    latch->Open();
    for (auto& r : busy) ASSERT_TRUE(velko::testing::WaitUntil([r] { return r->processingDone > 0; }));
    // Their removal gives the places back, in turn to the queued copy.
    OnWorker([this, &busy] {
        for (auto& r : busy) m_Engine->RemoveRequest(r.Get());
    });
    ASSERT_TRUE(velko::testing::WaitUntil([&] { return Answers() == 1; }));
    Settle();
    EXPECT_EQ(Answers(), 1u);
    EXPECT_EQ(Read<std::string>([this] { return m_Responses[0].md5; }), Md5Hex(content));
    EXPECT_EQ(Count("sync_cache_status filename=" + path + " push-status=remove"), 0u);
    EXPECT_TRUE(velko::testing::WaitUntil([&] { return Live() == 0; }));
}

TEST_F(CacheRequestTest, AnUnclaimedCopyAheadIsDeletedAfterItsHold) {
    const std::string path = File("unclaimed.bin", Bytes(100000, 1));
    auto ahead = Ahead(path);
    ASSERT_TRUE(Held(ahead));
    AdvanceWorker(CCacheRequest::kAheadHold - 1);
    EXPECT_EQ(access(Copy(path).c_str(), F_OK), 0);
    AdvanceWorker(2);
    EXPECT_TRUE(velko::testing::WaitUntil([&] { return Live() == 0; }));
    EXPECT_NE(access(Copy(path).c_str(), F_OK), 0);
    EXPECT_NE(access(m_Engine->WorkFilePath("sync", path, ".md5").c_str(), F_OK), 0);
    EXPECT_EQ(Answers(), 0u);
}

// A copy ahead never disturbs what runs for the file, nor copies what is current already.
TEST_F(CacheRequestTest, NoCopyAheadBesideALiveRequestOrACurrentCopy) {
    const std::string path = File("busy.bin", Bytes(100000, 2));
    CLatch* latch = NewLatch();
    TestRequestPtr other(new CTestRequest(m_Engine.get(), path, 0, false, "Busy"));
    other->latch = latch;
    other->queueAfterProcessing = false;
    OnWorker([this, other] {
        m_Engine->AddRequest(other.Get());
        m_Engine->AddToCacheQueue(other.Get());
    });
    Ahead(path);
    EXPECT_EQ(Live(), 1u);
    EXPECT_FALSE(Read<bool>([other] { return other->IsAborted(); }));
    latch->Open();
    ASSERT_TRUE(velko::testing::WaitUntil([other] { return other->processingDone > 0; }));
    OnWorker([this, other] { m_Engine->RemoveRequest(other.Get()); });

    auto cache = NewCache(path);
    OnWorker([cache] { cache->Start(); });
    ASSERT_TRUE(velko::testing::WaitUntil([&] { return Answers() == 1 && Live() == 0; }));
    Ahead(path);
    EXPECT_EQ(Live(), 0u) << "the copy is current";
}

}  // namespace
}  // namespace velko::backup_test
