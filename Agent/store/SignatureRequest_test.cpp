/*
 * Runs signature requests through a real engine against a small workbook built in a temporary
 * folder, and checks the answer, its count and the removal from the engine's list.
 */
#include "Agent/store/SignatureRequest.h"

#include <gtest/gtest.h>

#include "Agent/store/StoreTestSupport.h"
#include "Agent/store/signatures/CfbTestSupport.h"
#include "Agent/store/signatures/Signatures.h"
#include "tests/support/TempFolder.h"
#include "tests/support/Waits.h"

namespace velko::store_test {
namespace {

using velko::testing::CTempFolder;
using velko::testing::WaitUntil;

TEST_F(EngineFixture, SignatureRequestsComputeOnThePoolAndAnswerOnTheWorker) {
    CTempFolder tmp;
    signatures::testing::CCfbBuilder b;
    b.Children(0, {b.Add(u"Workbook", 2, std::string("\x09\x08\x02\x00xy", 6)), b.Add(u"Other", 2, "other")});
    b.Finish();
    const std::string path = tmp.Write("book.xls", b.Bytes());
    // The expected value comes from a direct call, so the test checks the request's path through
    // the engine, not the signature algorithm.
    const std::string expected = CSignatureTask::ProcessFileType("xls", path);
    ASSERT_FALSE(expected.empty());

    struct SCase {
        const char* type;
        std::string signature;
    };
    // The upper-case type must give the same result as "xls", and "doc" on a workbook must give an
    // empty signature that is still delivered.
    for (const SCase& c : std::vector<SCase>{{"XLS", expected}, {"doc", ""}, {"ppt", CSignatureTask::ProcessFileType("ppt", path)}}) {
        std::vector<std::pair<std::string, std::string>> answers;  // the worker's
        std::atomic<int> calls{0};
        SSignatureRequest params{c.type, path, [&](const std::string& p, const std::string& s) {
                                     // The answer is stored before the counter rises, so a count
                                     // of 1 means it is there.
                                     answers.emplace_back(p, s);
                                     ++calls;
                                 }};
        CSmartPtr<CSignatureRequest*> request(new CSignatureRequest(m_Engine.get(), params));
        EXPECT_STREQ(request->TypeId(), "SignatureReq");
        EXPECT_STREQ(request->WorkPathPrefix(), "xxx");
        OnWorker([request] { request->Start(); });
        ASSERT_TRUE(WaitUntil([&] { return calls.load() == 1; })) << c.type;
        Settle();
        // The vector has no lock; it is read on the worker, which also writes it.
        auto got = Read<std::vector<std::pair<std::string, std::string>>>([&] { return answers; });
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].first, path);
        EXPECT_EQ(got[0].second, c.signature) << c.type;
        EXPECT_FALSE(Read<bool>([this, request] { return m_Engine->Requests().Contains(request.Get()); }));
    }
}

}  // namespace
}  // namespace velko::store_test
