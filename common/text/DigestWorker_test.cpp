#include "common/text/DigestWorker.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "common/text/ResumableMd5.h"

namespace velko {
namespace {

std::string Bytes(size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (char& c : s) c = char(rng());
    return s;
}

std::string InlineMd5(const std::string& bytes) {
    CSmartPtr<CResumableMd5*> md5(new CResumableMd5);
    md5->Update(bytes.data(), bytes.size());
    return md5->Final();
}

// The worker's digest is the inline one for any way of cutting the bytes, blocks larger than
// the queue's bound and empty blocks included, and Drain can be asked more than once; the same
// when the bytes are written into blocks the worker lends (TakeBlock, Submit), which it hands
// out again once hashed: a block lent again while others wait must not be one of those.
TEST(DigestWorkerTest, DigestEqualsTheInlineOneHoweverTheBytesAreCut) {
    const size_t big = CDigestWorker::kMaxQueued + 12345;
    struct SCase {
        const char* name;
        size_t size;
        std::vector<size_t> cuts;  // block sizes, repeated until the bytes run out
    } const cases[] = {
        {"nothing", 0, {65536}},
        {"one byte", 1, {65536}},
        {"64 KiB blocks", 3 * 65536 + 17, {65536}},
        {"odd blocks", 1000003, {1, 999, 4096, 0, 77777}},
        {"blocks past the bound", 2 * big + 5, {big, 3}},
        {"many small blocks beyond the bound", CDigestWorker::kMaxQueued * 2 + 1, {4093}},
    };
    std::vector<std::pair<const SCase*, bool>> runs;  // each case copied, then lent
    for (const SCase& c : cases) runs.insert(runs.end(), {{&c, false}, {&c, true}});
    for (const auto& [run, lend] : runs) {
        const SCase& c = *run;
        SCOPED_TRACE(std::string(c.name) + (lend ? ", lent blocks" : ", copied"));
        const std::string bytes = Bytes(c.size, unsigned(c.size));
        CSmartPtr<CResumableMd5*> md5(new CResumableMd5);
        CDigestWorker worker([md5](const uint8_t* p, size_t n) { md5->Update(p, n); });
        ASSERT_EQ(worker.Start(), 0);
        size_t at = 0;
        for (size_t k = 0; at < bytes.size(); ++k) {
            const size_t n = std::min(c.cuts[k % c.cuts.size()], bytes.size() - at);
            if (lend) {
                // Larger than asked now and then, as a reader's fixed-size buffer is.
                std::vector<uint8_t> block = worker.TakeBlock(n + (k % 2) * 100);
                ASSERT_GE(block.size(), n);
                // A block lent for nothing may have no storage at all.
                if (n > 0) std::memcpy(block.data(), bytes.data() + at, n);
                worker.Submit(std::move(block), n);
            } else {
                worker.Update(bytes.data() + at, n);
            }
            at += n;
        }
        worker.Drain();
        worker.Drain();
        EXPECT_EQ(md5->BytesHashed(), int64_t(bytes.size()));
        EXPECT_EQ(md5->Final(), InlineMd5(bytes));
    }
}

// A worker destroyed with a full queue (the transfer failed) ends without hashing the rest;
// one never started ends too.
TEST(DigestWorkerTest, DestroyedWithWorkWaitingOrNeverStarted) {
    const std::string block = Bytes(1 << 20, 7);
    for (int round = 0; round < 20; ++round) {
        CSmartPtr<CResumableMd5*> md5(new CResumableMd5);
        {
            CDigestWorker worker([md5](const uint8_t* p, size_t n) { md5->Update(p, n); });
            ASSERT_EQ(worker.Start(), 0);
            for (size_t k = 0; k < CDigestWorker::kMaxQueued / block.size(); ++k) worker.Update(block.data(), block.size());
        }
        EXPECT_LE(md5->BytesHashed(), int64_t(CDigestWorker::kMaxQueued));
        EXPECT_EQ(md5->BytesHashed() % int64_t(block.size()), 0);  // whole blocks only
    }
    CSmartPtr<CResumableMd5*> md5(new CResumableMd5);
    CDigestWorker idle([md5](const uint8_t* p, size_t n) { md5->Update(p, n); });
}

}  // namespace
}  // namespace velko
