/*
 * Runs copy requests through a real store engine on files in a temporary folder and checks the
 * response, the destination and what is left in the folder. Each request is a CWatchedCopy, which
 * notes its pool result and its own destruction in an SState shared with the test. A test starts
 * the request on the worker, waits in Finish until the object is gone, and then reads the
 * responses, again on the worker. That order is what makes an empty response list meaningful:
 * nothing is left that could still report.
 */
#include "Agent/store/CopyRequest.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

#include "Agent/store/StoreTestSupport.h"
#include "common/text/Encoding.h"
#include "tests/support/TempFolder.h"
#include "tests/support/Waits.h"

namespace velko::store_test {
namespace {

using velko::testing::CTempFolder;
using velko::testing::ReadFile;
using velko::testing::WaitUntil;

std::string Md5Hex(const std::string& data) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned size = 0;
    EVP_Digest(data.data(), data.size(), digest, &size, EVP_md5(), nullptr);
    return CHexEncoding::Encode(digest, digest + size);
}

std::string Upper(std::string s) {
    for (char& c : s) c = char(toupper(static_cast<unsigned char>(c)));
    return s;
}

// Hidden names are included, so a temporary file left by a copy would show up. Sorted because
// readdir promises no order; a folder that cannot be opened gives an empty list.
std::vector<std::string> Listing(const std::string& folder) {
    std::vector<std::string> names;
    if (DIR* d = opendir(folder.c_str())) {
        while (dirent* e = readdir(d))
            if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") names.push_back(e->d_name);
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// What a copy request leaves behind for the test: its pool result, and that it is gone. The test
// keeps no reference of its own once the request started, so "gone" means the pool, the engine's
// lists and every posted call (the completion included) have let go of it.
struct SState {
    // Written on the pool thread and read by the test, hence atomic; -1 means that ProcessFile has
    // not returned.
    std::atomic<int> poolResult{-1};
    std::atomic<bool> gone{false};
    std::atomic<bool> abortedAtEnd{false};
    // Shared with the callback, so it outlives the request. It has no lock: the callback appends
    // on the worker, and Responses reads it there too.
    std::shared_ptr<std::vector<SCopyResponse>> responses = std::make_shared<std::vector<SCopyResponse>>();  // the worker's
};

class CWatchedCopy : public CCopyRequest {
public:
    CWatchedCopy(CStoreEngine* engine, const SCopyRequest& params, std::shared_ptr<SState> state)
        : CCopyRequest(engine, params), m_State(std::move(state)) {}
    ~CWatchedCopy() override {
        // Stored before gone, so a test that has seen gone also sees the final value.
        m_State->abortedAtEnd = IsAborted();
        m_State->gone = true;
    }
    int ProcessFile() override {
        int r = CCopyRequest::ProcessFile();
        m_State->poolResult = r;
        return r;
    }

private:
    std::shared_ptr<SState> m_State;
};

class CopyRequestTest : public EngineFixture {
protected:
    SCopyRequest Params(const std::string& source, const std::string& destination, const std::string& md5,
                        int64_t rid = 1) {
        SCopyRequest p;
        p.requestId = rid;
        // The destination doubles as the name the engine lists the request under, so a test that
        // wants two copies to collide, or not to, sets filename itself.
        p.filename = destination;
        p.source = source;
        p.destination = destination;
        p.md5 = md5;
        p.mtime = 1600000000;
        // Matches the length of none of the contents used, so finding it in a response shows that
        // the size is passed through.
        p.size = 42;
        return p;
    }
    CSmartPtr<CWatchedCopy*> Make(SCopyRequest params, std::shared_ptr<SState>& state) {
        state = std::make_shared<SState>();
        // Must be set before the request is built, because the constructor copies the callback out
        // of the parameters.
        params.callback = [responses = state->responses](SCopyResponse& response) { responses->push_back(response); };
        return CSmartPtr<CWatchedCopy*>(new CWatchedCopy(m_Engine.get(), params, state));
    }
    std::shared_ptr<SState> Start(SCopyRequest params) {
        std::shared_ptr<SState> state;
        CSmartPtr<CWatchedCopy*> request = Make(std::move(params), state);
        // The worker's function holds its own reference; the one in this method ends on return, as
        // Finish requires.
        OnWorker([request] { request->Start(); });
        return state;
    }
    void Finish(const std::shared_ptr<SState>& state) {
        ASSERT_TRUE(WaitUntil([state] { return state->gone.load(); }, 60));
    }
    std::vector<SCopyResponse> Responses(const std::shared_ptr<SState>& state) {
        // Runs the read on the worker, where the callback appends, so the two cannot overlap.
        return Read<std::vector<SCopyResponse>>([state] { return *state->responses; });
    }
    CTempFolder m_Tmp;
};

TEST_F(CopyRequestTest, CopiesWithTheTimeWhenTheContentMatches) {
    struct SCase {
        const char* what;
        std::string content;
        bool upperCase;
    };
    // The long content is 196613 bytes: three full blocks of 65536 and a tail of 5. The empty file
    // meets the end at its first read, so its digest is that of no data.
    for (const SCase& c : std::vector<SCase>{{"upper-case MD5", "some content", true},
                                             {"empty file", "", false},
                                             {"blocks and a tail", std::string(3 * 65536 + 5, 'x'), false}}) {
        const std::string source = m_Tmp.Write("src", c.content);
        const std::string dest = m_Tmp / "dest";
        // Removes the previous case's copy, which could otherwise pass for this one's.
        unlink(dest.c_str());
        const std::string md5 = Md5Hex(c.content);
        auto run = Start(Params(source, dest, c.upperCase ? Upper(md5) : md5));
        Finish(run);
        auto responses = Responses(run);
        ASSERT_EQ(responses.size(), 1u) << c.what;
        SCopyResponse r = responses[0];
        EXPECT_EQ(r.result, 0) << c.what;
        // Lower case even where the request gave the MD5 in upper case.
        EXPECT_EQ(r.md5, md5) << c.what;
        EXPECT_EQ(r.requestId, 1) << c.what;
        EXPECT_EQ(r.destination, dest) << c.what;
        EXPECT_EQ(r.mtime, 1600000000) << c.what;
        EXPECT_EQ(r.size, 42) << c.what;
        EXPECT_TRUE(ReadFile(dest) == c.content) << c.what;
        struct stat st {};
        ASSERT_EQ(stat(dest.c_str(), &st), 0);
        EXPECT_EQ(st.st_mtime, 1600000000) << c.what;
        // The mode of the temporary file, which the rename carries over; the source's mode is not
        // copied.
        EXPECT_EQ(st.st_mode & 0777, 0600u) << c.what;
        EXPECT_EQ(Listing(m_Tmp.Path()), (std::vector<std::string>{"dest", "src"})) << c.what;
    }
}

// A failed copy leaves a file already at the destination byte for byte as it was, and removes
// only the temporary file it made itself.
TEST_F(CopyRequestTest, FailuresLeaveAnExistingDestinationAlone) {
    const std::string before = "the destination's own content";
    struct SCase {
        const char* what;
        std::string source;  // relative; empty: missing
        std::string md5;
        std::string destination;
        int result;
    };
    const std::string content = "new content";
    for (const SCase& c : std::vector<SCase>{
             {"missing source", "", Md5Hex(content), "dest", ENOENT},
             {"content that does not match", "src", Md5Hex("other content"), "dest", 2},
             {"MD5 of the content's beginning", "src", Md5Hex(content.substr(0, 3)), "dest", 2},
             {"destination folder missing", "src", Md5Hex(content), "missing/dest", ENOENT},
         }) {
        const std::string source = c.source.empty() ? m_Tmp / "nothing" : m_Tmp.Write(c.source, content);
        const std::string dest = m_Tmp / c.destination;
        // Written anew for each case, and checked even where the copy was meant for another
        // folder.
        m_Tmp.Write("dest", before);
        auto run = Start(Params(source, dest, c.md5));
        Finish(run);
        auto responses = Responses(run);
        ASSERT_EQ(responses.size(), 1u) << c.what;
        EXPECT_EQ(responses[0].result, c.result) << c.what;
        EXPECT_EQ(ReadFile(m_Tmp / "dest"), before) << c.what;
        std::vector<std::string> expected = {"dest"};
        // Appended after "dest", which keeps the list in the sorted order that Listing returns.
        if (!c.source.empty()) expected.push_back("src");
        EXPECT_EQ(Listing(m_Tmp.Path()), expected) << c.what;
        // Keeps one case's source out of the next case's listing.
        unlink((m_Tmp / "src").c_str());
    }
    // The / binds tighter than the +, so the path is joined before the text around it.
    EXPECT_TRUE(m_Log.Contains("Copy of " + m_Tmp / "src" + " failed: expected=" + Md5Hex("other content") +
                               " computed " + Md5Hex(content)));
    EXPECT_TRUE(m_Log.Contains("Cannot open source file " + m_Tmp / "nothing" + ": 2"));
    EXPECT_TRUE(m_Log.Contains("Cannot open destination file " + m_Tmp / "missing/dest" + ": 2"));
}

TEST_F(CopyRequestTest, ASecondCopyOfTheSameNameReplacesTheFirstWhichReportsNothing) {
    const std::string source = m_Tmp.Write("src", "abc");
    SCopyRequest first = Params(source, m_Tmp / "one", Md5Hex("abc"), 1);
    SCopyRequest second = Params(source, m_Tmp / "two", Md5Hex("abc"), 2);
    // The same name but separate destinations: the clash is in the engine's list and not on the
    // disk.
    first.filename = second.filename = m_Tmp / "name";
    std::shared_ptr<SState> a, b;
    CSmartPtr<CWatchedCopy*> ra = Make(first, a), rb = Make(second, b);
    // Both starts share one call on the worker. The first copy's completion needs the worker as
    // well, so it cannot run before the second has replaced it, however fast the pool is.
    OnWorker([ra, rb] {
        ra->Start();
        rb->Start();
    });
    // The test's own references have to go, or the objects would never be destroyed and Finish
    // would time out.
    ra = nullptr;
    rb = nullptr;
    Finish(a);
    Finish(b);
    EXPECT_TRUE(Responses(a).empty());
    auto responses = Responses(b);
    ASSERT_EQ(responses.size(), 1u);
    EXPECT_EQ(responses[0].requestId, 2);
    EXPECT_TRUE(a->abortedAtEnd);
    EXPECT_FALSE(b->abortedAtEnd);
}

// A FIFO as the source holds the copy in open until a writer appears, so the abort is sure to come
// before the first block.
TEST_F(CopyRequestTest, AnAbortedCopyStopsAtItsNextBlockAndReportsNothing) {
    const std::string fifo = m_Tmp / "fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    m_Tmp.Write("dest", "kept");
    auto run = Start(Params(fifo, m_Tmp / "dest", Md5Hex("abc"), 7));
    auto live = [this] { return Read<size_t>([this] { return m_Engine->Requests().Size(); }); };
    OnWorker([this] { CCopyRequest::AbortCopy(m_Engine.get(), 8); });  // no such copy
    EXPECT_EQ(live(), 1u);
    OnWorker([this] { CCopyRequest::AbortCopy(m_Engine.get(), 7); });
    // An aborted request leaves the engine's list at once, although the pool is still busy with
    // it.
    EXPECT_EQ(live(), 0u);
    EXPECT_TRUE(m_Log.Contains("Request cancel copy: " + m_Tmp / "dest"));
    // The copy waits in the FIFO's open until a writer comes: then it reads a block, sees the
    // abort and stops.
    int writer = open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(writer, 0);
    // These bytes match the expected MD5, so without the abort the copy would succeed and replace
    // "kept". They are also needed for the abort to be noticed, as the flag is looked at after a
    // read that returned data.
    ASSERT_EQ(write(writer, "abc", 3), 3);
    close(writer);
    Finish(run);
    EXPECT_EQ(run->poolResult.load(), 14);
    EXPECT_TRUE(run->abortedAtEnd);
    EXPECT_TRUE(Responses(run).empty());
    EXPECT_EQ(ReadFile(m_Tmp / "dest"), "kept");
    EXPECT_EQ(Listing(m_Tmp.Path()), (std::vector<std::string>{"dest", "fifo"}));
}

}  // namespace
}  // namespace velko::store_test
