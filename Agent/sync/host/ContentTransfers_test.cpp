// Two-way sync's content transfers between the engine and the store and transfer services: the
// result maps, the push answer's forms, the download events and statuses, the signature step,
// the low-disk notice, what goes to the log. The store and the transfer service are recorders
// whose completions the test calls as their threads would.
#include "Agent/sync/host/ContentTransfers.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <map>
#include <vector>

#include "Agent/modules/testing/RecordingSession.h"
#include "Agent/shell/transport/MessageTypes.h"
#include "Agent/store/entropy/EntropyCalculator.h"
#include "common/base/Logger.h"
#include "tests/support/TempFolder.h"

namespace velko::sync {
namespace {

// One call into the results, flattened so that uploads, aborts, copies and downloads fit in a
// single list in the order they came. `call` tells them apart, and what a kind does not carry
// stays empty. An abort brings no status with it, so it is recorded with kSuccess; that is why the
// push table below expects kSuccess beside "aborted".
struct SOutcome {
    std::string call;  // "finished", "aborted", "copied", "downloaded"
    int64_t id = 0;
    os::EStatusCode status = os::kSuccess;
    StringMap map;
    // Filled by downloads alone. `first` and `second` are the two texts of the completion, and a
    // download refused for lack of room brings its "TRY_LATER" in `first`.
    std::string signature, first, second;
};

// Appends without a lock, which holds because these tests call the completions on their own
// thread. A test that let a worker thread complete requests would need a guarded recorder like the
// loopback test's CLockedResults.
class CRecordingResults : public IContentTransferResults {
public:
    void OnUploadRequestFinished(int64_t id, os::EStatusCode status, const StringMap& map) override {
        // The braces fill SOutcome by position: call, id, status, map, signature, first, second. A
        // field inserted in the middle of the struct would shift the values here and in the three
        // other push_back calls.
        outcomes.push_back({"finished", id, status, map, {}, {}, {}});
    }
    void OnUploadRequestAborted(int64_t id) override { outcomes.push_back({"aborted", id, os::kSuccess, {}, {}, {}, {}}); }
    void OnCopyRequestFinished(int64_t id, os::EStatusCode status, const StringMap& map) override {
        outcomes.push_back({"copied", id, status, map, {}, {}, {}});
    }
    void OnDownloadRequestFinished(int64_t id, os::EStatusCode status, const std::string& signature,
                                   const std::string& first, const std::string& second) override {
        outcomes.push_back({"downloaded", id, status, {}, signature, first, second});
    }
    CEntropyCalculatorInterface* CreateEntropyCalculator(int64_t size, const std::string& path) override {
        // Hands out the real calculator, so the tests see the size threshold at work: a request of
        // 5,000 bytes gets an object, one of 10 bytes gets null. An object made here is on the
        // heap and has to be deleted by whoever ends up holding the request.
        return CEntropyCalculator::CreateEntropyCalculator(size, path);
    }
    std::vector<SOutcome> outcomes;
};

// Stores each request by value together with its callback and completes nothing by itself. A test
// picks the moment and the order of the completions by calling the stored callback, which is how
// late and out-of-order answers are produced. The `velko::` prefix matters: the engine's request
// structs in velko::sync have the same names.
class CRecordingStore : public IContentStore {
public:
    // A request carries its calculator as a raw pointer, and the store that received it becomes
    // the owner. These lists hold the last pointer to it, so it is freed here; deleting the null
    // of a small file does nothing.
    ~CRecordingStore() {
        for (auto& c : caches) delete c.entropyCalculator;
        for (auto& c : warm) delete c.entropyCalculator;
    }
    void ProcessCacheRequest(const velko::SCacheRequest& r) override { caches.push_back(r); }
    void WarmCacheCopy(const velko::SCacheRequest& r) override { warm.push_back(r); }
    void PushCachedFile(const velko::SPushRequest& r) override { pushes.push_back(r); }
    void ProcessSignatureRequest(const velko::SSignatureRequest& r) override { signatures.push_back(r); }
    void ProcessCopyRequest(const velko::SCopyRequest& r) override { copies.push_back(r); }
    // The three operations that let something go share one list of texts, so a single comparison
    // checks both which one ran and its argument: AbortCopy(3) leaves "copy 3",
    // AbortByFilename("x") leaves "file x".
    void AbortCopy(int64_t id) override { aborted.push_back("copy " + std::to_string(id)); }
    void AbortByFilename(const std::string& name) override { aborted.push_back("file " + name); }
    void DropStaleSyncCopies() override { aborted.push_back("stale copies"); }
    std::vector<velko::SCacheRequest> caches;
    std::vector<velko::SCacheRequest> warm;
    std::vector<velko::SPushRequest> pushes;
    std::vector<velko::SSignatureRequest> signatures;
    std::vector<velko::SCopyRequest> copies;
    std::vector<std::string> aborted;
};

// Plays the transfer service without moving a byte. An accepted request is kept with its progress
// and finished callbacks for the test to call; the switches below choose between accepting,
// refusing for now and refusing outright.
class CRecordingTransfers : public CTransferService {
public:
    // Frees the calculators of accepted service downloads but not those in lanAccepted. Tests that
    // let a LAN transfer through delete these themselves, so freeing them here as well would be a
    // double delete.
    ~CRecordingTransfers() {
        for (auto& r : accepted) delete r.entropyCalculator;
    }
    bool InitTransfer(const CTransferRequest& request) override {
        if (!accept) {
            // The flag is how the caller tells a refusal that will pass from a lasting one, and it
            // is written only when the caller supplied a place for it. The refused request is not
            // kept, so its calculator remains the caller's to free.
            if (request.refusedBusy) *request.refusedBusy = busy;
            return false;
        }
        accepted.push_back(request);
        return true;
    }
    fsa::IFileTransferHandler* InitLanTransfer(int64_t peer, const CTransferRequest& request) override {
        // The refusal comes before anything is recorded, so lanPeers and lanAccepted list accepted
        // transfers only and stay in step: entry i of one belongs to entry i of the other.
        if (!lanSink) return nullptr;
        lanPeers.push_back(peer);
        lanAccepted.push_back(request);
        return lanSink;
    }
    // Nothing to release: lanSink points at a sink that belongs to the test.
    void RemoveLanTransfer(fsa::IFileTransferHandler*) override {}
    void AbortTransfer(uint32_t id, bool remove) override { aborts.emplace_back(id, remove); }
    fsa::IStreamingSource* InitStreamingSource(const fsa::StreamingRequest&) override { return nullptr; }
    void ReleaseStreamingSource(fsa::IStreamingSource*) override {}
    bool accept = true;
    bool busy = false;  // a refusal is for now only: the cap is reached
    std::vector<CTransferRequest> accepted;
    std::vector<std::pair<uint32_t, bool>> aborts;
    fsa::IFileTransferHandler* lanSink = nullptr;  // null: LAN transfers refused
    std::vector<int64_t> lanPeers;
    std::vector<CTransferRequest> lanAccepted;
};

class CRecordingSink : public fsa::IFileTransferHandler {
public:
    int DepositChunk(const void*, uint32_t) override { return 0; }
    uint64_t BytesCopied() override { return 0; }
    void Abort(const std::string& error) override { aborts.push_back(error); }
    std::vector<std::string> aborts;
};

// Stands in for the LAN side with one switch for each decision a download depends on: whether a
// client engine runs, whether the peer can be reached, and whether the same content is already
// arriving. The defaults describe a working LAN with nothing arriving.
class CRecordingLan : public ILanDownloads {
public:
    bool HasLanClient() override { return client; }
    bool DownloadInProgress(int64_t size, const std::string& md5) override {
        // Size and MD5 must both match, so a "TRY_LATER" in the table below also shows that the
        // request's own size and MD5 were handed over for the question.
        return receiving && size == receivingSize && md5 == receivingMd5;
    }
    bool BeginLanDownload(const SDownloadRequest& request, fsa::IFileTransferHandler* sink) override {
        // Recorded before the outcome is decided, so an attempt that fails to start still counts
        // as begun.
        begun.emplace_back(request.m_LanHint, sink);
        // Keeps the promise of BeginLanDownload: by the time it returns false the sink has been
        // told. The caller must then stay silent, because the sink's completion answers the
        // service and a second answer would be one too many.
        if (!start) sink->Abort("FSA_DISCONNECTED");
        return start;
    }
    // Records the offer without looking at `client`. The cases with LAN off that expect no offer
    // therefore prove that CContentTransfers asks HasLanClient itself before it offers anything.
    void OfferToPeers(const SLanCacheOffer& offer) override { offers.push_back(offer); }
    bool client = true, start = true, receiving = false;
    int64_t receivingSize = 0;
    std::string receivingMd5;
    std::vector<std::pair<int64_t, fsa::IFileTransferHandler*>> begun;
    std::vector<SLanCacheOffer> offers;
};

// Wires one CContentTransfers to the recorders. Requests go in through m_Content, the test finds
// them in m_Store or m_Transfers, calls their callbacks, and reads what came out in m_Results, the
// events and the log.
class ContentTransfersTest : public ::testing::Test {
protected:
    // The notification manager is set process-wide, not per object. TearDown takes it back while
    // m_Events still exists; otherwise a later test's event would go through a dangling pointer.
    void SetUp() override { SetNotificationManager(&m_Events); }
    void TearDown() override { SetNotificationManager(nullptr); }

    std::vector<std::string> EventNames() const { return m_Events.events; }
    // Copies one event's parameters into a map, so the comparisons do not depend on the order in
    // which they were sent. at() throws for an event that was not sent, which fails the test
    // instead of reading past the end.
    std::map<std::string, std::string> EventParameters(size_t i) const {
        std::map<std::string, std::string> out;
        for (const auto& [k, v] : m_Events.eventParameters.at(i)) out[k] = v;
        return out;
    }

    CMemoryLogger m_Log{4};
    modules_test::CRecordingManager m_Events;
    modules_test::CRecordingSession m_Session;
    CRecordingResults m_Results;
    CRecordingStore m_Store;
    CRecordingTransfers m_Transfers;
    // Must stay the last member. Members are destroyed in reverse order, so its destructor
    // detaches while the results, store, session and transfer service, none of which it owns, are
    // still alive. The LAN argument is left out and so is null, which sends downloads to the
    // service.
    CContentTransfers m_Content{&m_Results, &m_Store, &m_Session, &m_Transfers};
};

// Whole maps are compared, so a key left behind by a form that failed would show. In "a:1,b;c" the
// pair a:1 is read, "b;c" has no colon, the pairs are given up and the split at ";" yields "a:1,b"
// and "c". "{}" and the empty text count as read and give an empty map, while "REJECTED" fits no
// form and gives both error keys with empty values. In the JSON case true becomes "1" and the list
// is left out.
TEST(PushAnswer, EachFormGivesItsMapAndOnlyItsOwn) {
    struct SCase {
        const char* form;
        std::string text;
        StringMap map;
    } cases[] = {
        {"JSON object", R"({"fileid":"17","lut":123,"filekey":"K","merged":true,"list":[1]})",
         {{"fileid", "17"}, {"lut", "123"}, {"filekey", "K"}, {"merged", "1"}}},
        {"empty JSON object", "{}", {}},
        {"key:value pairs", "fileid:17,lut:123,filekey:K", {{"fileid", "17"}, {"lut", "123"}, {"filekey", "K"}}},
        {"one pair, value with a colon", "url:http://x", {{"url", "http://x"}}},
        {"empty text", "", {}},
        {"code and text", "EXISTS;name taken", {{"error", "EXISTS"}, {"error-message", "name taken"}}},
        {"split at the first semicolon", "QUOTA;a;b", {{"error", "QUOTA"}, {"error-message", "a;b"}}},
        {"semicolon at the end", "REJECTED;", {{"error", "REJECTED"}, {"error-message", ""}}},
        {"no semicolon", "REJECTED", {{"error", ""}, {"error-message", ""}}},
        {"semicolon only first", ";REJECTED", {{"error", ""}, {"error-message", ""}}},
        // Pairs that break off half-way are not pairs: what was read before goes.
        {"pairs broken off", "a:1,b;c", {{"error", "a:1,b"}, {"error-message", "c"}}},
        {"JSON array", "[1,2]", {{"error", ""}, {"error-message", ""}}},
    };
    for (const SCase& c : cases) EXPECT_EQ(ReadPushAnswer(c.text), c.map) << c.form;
}

// Runs a cache request through to its result map for two kinds of failure as well as for success.
// A failed copy still reports the five fixed keys; only the signature and the meta information may
// be missing.
TEST_F(ContentTransfersTest, ACacheResultMapHasNoEmptySignatureOrMetaInformation) {
    struct SCase {
        const char* name;
        // An errno value from the store, 0 for success. ENOENT has an engine status of its own,
        // kFileNotFound, while EBADF falls to the general kFailure.
        uint32_t result;
        std::string signature, metainfo;
        os::EStatusCode status;
        std::vector<std::string> keys;
    } cases[] = {
        {"both empty", 0, "", "", os::kSuccess, {"cached-path", "entropy", "md5", "mtime", "size"}},
        {"signature only", 0, "SIG", "", os::kSuccess, {"cached-path", "entropy", "md5", "mtime", "signature", "size"}},
        {"both", 0, "SIG", "META", os::kSuccess,
         {"cached-path", "entropy", "md5", "metainfo", "mtime", "signature", "size"}},
        {"file gone", ENOENT, "", "", os::kFileNotFound, {"cached-path", "entropy", "md5", "mtime", "size"}},
        {"changed while copied", EBADF, "", "", os::kFailure, {"cached-path", "entropy", "md5", "mtime", "size"}},
    };
    int64_t id = 0;
    for (const SCase& c : cases) {
        // Items in braces are evaluated from left to right, so ++id has taken effect when the path
        // is built: the first round asks for id 1 and "/p/f1".
        m_Content.RequestCacheFile({++id, "/p/f" + std::to_string(id), "P1", 1700000000, 5000, false});
        ASSERT_EQ(m_Store.caches.size(), size_t(id));
        // A reference into the recorder's vector, good until the next cache request makes the
        // vector grow. The completion below does not add one.
        velko::SCacheRequest& request = m_Store.caches.back();
        EXPECT_EQ(request.path, "/p/f" + std::to_string(id));
        EXPECT_EQ(request.mtime, 1700000000);
        EXPECT_EQ(request.size, 5000);
        EXPECT_NE(request.entropyCalculator, nullptr) << "5,000 bytes are measured";
        // Differs from the request on purpose: the time is one second later and the size 4,999
        // instead of 5,000. The map must report what the store really copied, so echoing the
        // request's values would fail the checks below.
        velko::SCacheResponse response{c.result, 1700000001, 4999, "/w/f.copy", "abc", c.signature, c.metainfo, "E"};
        request.completion(response);
        ASSERT_EQ(m_Results.outcomes.size(), size_t(id));
        const SOutcome& out = m_Results.outcomes.back();
        EXPECT_EQ(out.call, "finished");
        EXPECT_EQ(out.id, id);
        EXPECT_EQ(out.status, c.status) << c.name;
        // The expected lists are in alphabetical order because that is the order in which the map
        // is walked.
        std::vector<std::string> keys;
        for (const auto& [k, v] : out.map) keys.push_back(k);
        EXPECT_EQ(keys, c.keys) << c.name;
        EXPECT_EQ(out.map.at("mtime"), "1700000001");
        EXPECT_EQ(out.map.at("size"), "4999");
        EXPECT_EQ(out.map.at("cached-path"), "/w/f.copy");
    }
    EXPECT_TRUE(EventNames().empty());
}

// Follows the low-disk flag through an episode and into the next. The first ENOSPC sets it and
// shows the notice, the second finds it set and shows nothing, ClearLowDiskWarning resets it, and
// the third shows the notice again: two notices for three failures.
TEST_F(ContentTransfersTest, TwoOutOfSpaceCachesShowOneNoticeUntilTheProgressClearsIt) {
    // All three requests are made before any completes, so the completions alone decide when the
    // notice appears.
    for (int64_t id = 1; id <= 3; ++id) m_Content.RequestCacheFile({id, "/p/f", "P1", 0, 10, false});
    EXPECT_EQ(m_Store.caches[0].entropyCalculator, nullptr) << "below 4,096 bytes nothing is measured";
    velko::SCacheResponse full{ENOSPC, 0, 0, "", "", "", "", ""};
    m_Store.caches[0].completion(full);
    m_Store.caches[1].completion(full);
    ASSERT_EQ(EventNames(), std::vector<std::string>{"show_message"});
    EXPECT_EQ(EventParameters(0), (std::map<std::string, std::string>{{"id", "sync-no-space"},
                                                                       {"title", "Quillfen"},
                                                                       {"text", "Sync paused due to low disk space."},
                                                                       {"timeout", "86400"}}));
    EXPECT_TRUE(m_Content.LowDiskWarningShown());
    ASSERT_EQ(m_Results.outcomes.size(), 2u);
    EXPECT_EQ(m_Results.outcomes[1].status, os::kOutOfDiskSpace) << "the engine hears every one";
    m_Content.ClearLowDiskWarning();
    m_Store.caches[2].completion(full);
    EXPECT_EQ(EventNames().size(), 2u) << "a new episode warns again";
}

// Checks how an engine push becomes a store push: the local path becomes the name, the cached copy
// becomes the content, and the XML body is wrapped in a message that is ready to send.
TEST_F(ContentTransfersTest, APushSendsTheBodySizePrefixedUnderAFreshMessageId) {
    SPushRequest request;
    request.m_RequestId = 41;
    request.m_RequestCachePath = "/root/P/a b.txt";
    request.m_CachePath = "/work/sync/a.copy";
    request.m_Offset = 65536;
    request.m_MessageType = msgtype::cl_sync_push_file;
    request.m_RequestBody = "<request id=\"cl_sync_push_file\"/>";
    request.m_Md5 = "0123";
    // Taken before the push so that the test can require the very next id. A push draws exactly
    // one message id from the session.
    const unsigned before = m_Session.lastMessageId;
    m_Content.RequestPushFile(request);
    ASSERT_EQ(m_Store.pushes.size(), 1u);
    const velko::SPushRequest& push = m_Store.pushes[0];
    EXPECT_EQ(push.message->Type(), msgtype::cl_sync_push_file);
    EXPECT_EQ(push.message->Id(), before + 1);
    EXPECT_EQ(push.filename, "/root/P/a b.txt");
    EXPECT_EQ(push.contentPath, "/work/sync/a.copy");
    EXPECT_EQ(push.md5, "0123");
    EXPECT_EQ(push.offset, 65536u);
    // Collects the message piece by piece until the container reports that all is written. A
    // negative return ends the test, which otherwise could loop for ever.
    CBuffer frame;
    while (!push.message->Container().IsWritten()) ASSERT_GE(push.message->Container().Write(frame, 1 << 20), 0);
    const std::string bytes(reinterpret_cast<const char*>(frame.Data()), frame.Size());
    const std::string body = request.m_RequestBody;
    ASSERT_EQ(bytes.size(), 4 + body.size());
    // The prefix is the body's length in four bytes, highest first: this body has 33 characters,
    // so the frame is 0, 0, 0, 33 and then the text, 37 bytes in all. Three fixed zeros are right
    // only while the body stays under 256 bytes. The explicit 3 is needed because the string
    // constructor would otherwise stop at the first zero.
    EXPECT_EQ(bytes.substr(0, 4), std::string("\0\0\0", 3) + char(body.size()));
    EXPECT_EQ(bytes.substr(4), body);

    // The store is told the file name and not the request id 41. The abort finds its push only
    // because this path equals the m_RequestCachePath that the push was sent under.
    m_Content.AbortPush(41, "/root/P/a b.txt");
    EXPECT_EQ(m_Store.aborted, std::vector<std::string>{"file /root/P/a b.txt"});
}

// Code and text together decide the outcome. EINTR without a text is an abort; EINTR with one is a
// finished push with kOperationInterrupted and an empty map, since "interrupted" is not read as an
// answer. Code 2 equals ENOENT, so a refusal and vanished content both give kFileNotFound, and
// only the error keys in the map tell them apart.
TEST_F(ContentTransfersTest, PushOutcomesReachTheEngineAndNoFileKeyReachesTheLog) {
    struct SCase {
        const char* name;
        int code;
        std::string text;
        std::string call;
        os::EStatusCode status;
        StringMap map;
    } cases[] = {
        {"committed, JSON", 0, R"({"fileid":"901","lut":"7","filekey":"SeCrEtKeY1"})", "finished", os::kSuccess,
         {{"fileid", "901"}, {"lut", "7"}, {"filekey", "SeCrEtKeY1"}}},
        {"committed, pairs", 0, "fileid:902,filekey:SeCrEtKeY2", "finished", os::kSuccess,
         {{"fileid", "902"}, {"filekey", "SeCrEtKeY2"}}},
        {"refused", 2, "EXISTS;fikbswa=KhWuLrKaG5", "finished", os::kFileNotFound,
         {{"error", "EXISTS"}, {"error-message", "fikbswa=KhWuLrKaG5"}}},
        {"cut while awaiting the commit", EINTR, "interrupted", "finished", os::kOperationInterrupted, {}},
        {"aborted", EINTR, "", "aborted", os::kSuccess, {}},
        {"content gone", ENOENT, "", "finished", os::kFileNotFound, {}},
        {"refused without a text", 2, "REFUSED", "finished", os::kFileNotFound, {{"error", ""}, {"error-message", ""}}},
    };
    int64_t id = 0;
    for (const SCase& c : cases) {
        SPushRequest request;
        request.m_RequestId = ++id;
        request.m_MessageType = msgtype::cl_sync_push_file;
        m_Content.RequestPushFile(request);
        ASSERT_EQ(m_Store.pushes.size(), size_t(id));
        m_Store.pushes.back().completion(c.code, c.text);
        ASSERT_EQ(m_Results.outcomes.size(), size_t(id));
        const SOutcome& out = m_Results.outcomes.back();
        EXPECT_EQ(out.call, c.call) << c.name;
        EXPECT_EQ(out.id, id);
        EXPECT_EQ(out.status, c.status) << c.name;
        EXPECT_EQ(out.map, c.map) << c.name;
    }
    EXPECT_TRUE(m_Log.Contains("Sync push request finished: ID 1 status code SUCCESS msg "));
    // The keys in the table share the beginning "SeCrEtKeY", so one search covers them all: in
    // JSON, in pairs and inside the text of a refusal. The check before it makes sure that the
    // push was logged at all, without which this loop would prove little.
    for (const std::string& line : m_Log.Lines()) EXPECT_EQ(line.find("SeCrEtKeY"), std::string::npos) << line;
}

// Takes a download from request to outcome for each result. Only a successful download of an
// office type makes the extra step through the store for a signature; the others reach the engine
// directly from the finished callback.
TEST_F(ContentTransfersTest, DownloadsReportTheirEventsStatusAndSignature) {
    // Supplies paths only. No file is written there, so the name "17-3" offers neither an
    // extension nor content from which a type could be told.
    velko::testing::CTempFolder tmp;
    struct SCase {
        const char* name;
        std::string file;
        CTransferService::EResult result;
        os::EStatusCode status;
        bool signature;
    } cases[] = {
        {"done, office type", "a.xls", CTransferService::TRANSFER_OK, os::kSuccess, true},
        {"done, without extension or office content", "17-3", CTransferService::TRANSFER_OK, os::kSuccess, false},
        {"interrupted", "b.xls", CTransferService::TRANSFER_ABORTED, os::kOperationInterrupted, false},
        {"cancelled", "c.xls", CTransferService::TRANSFER_CANCELLED, os::kFailure, false},
        {"failed", "d.xls", CTransferService::TRANSFER_FAILED, os::kFailure, false},
    };
    uint32_t id = 100;
    for (const SCase& c : cases) {
        m_Events.events.clear();
        m_Events.eventParameters.clear();
        SDownloadRequest request;
        request.m_TransferId = ++id;
        request.m_MessageId = 77;
        request.m_FileId = "5";
        request.m_DestinationPath = tmp.Path() + "/" + c.file;
        request.m_Offset = 10;
        request.m_Size = 8192;
        request.m_Md5 = "ABC";
        request.m_Mtime = 1600000000;
        request.m_ChangedBy = "Ann Example";
        m_Content.RequestDownloadFile(request);
        ASSERT_EQ(m_Transfers.accepted.size(), size_t(id - 100));
        // Refers to the recorder's own copy, which stays in place for this round because nothing
        // else is accepted before the next one. Its callbacks are called below as the transfer
        // service would call them.
        const CTransferRequest& transfer = m_Transfers.accepted.back();
        EXPECT_EQ(transfer.messageId, 0u) << "the engine answers the service itself";
        EXPECT_EQ(transfer.fileId, id);
        EXPECT_EQ(transfer.path, request.m_DestinationPath);
        EXPECT_EQ(transfer.startOffset, 10u);
        EXPECT_EQ(transfer.fileSize, 8192);
        EXPECT_EQ(transfer.md5, "ABC");
        EXPECT_NE(transfer.entropyCalculator, nullptr);
        ASSERT_EQ(EventNames(), std::vector<std::string>{"sync_dw_file_start"});
        EXPECT_EQ(EventParameters(0), (std::map<std::string, std::string>{{"file-id", std::to_string(id)},
                                                                           {"filename", request.m_DestinationPath},
                                                                           {"start-offset", "10"},
                                                                           {"size", "8192"},
                                                                           {"fsa-name", ""},
                                                                           {"changedby", "Ann Example"}}));
        transfer.progress(id, 4096);
        // Counts taken just before the end, because m_Results and m_Store gather over all rounds
        // and only the growth belongs to this one.
        const size_t outcomes = m_Results.outcomes.size();
        const size_t signatures = m_Store.signatures.size();
        transfer.finished(id, c.result, "first", "second");
        // The end event is already out here, before any signature callback has run: it reports the
        // end of the transfer and does not wait for the signature.
        ASSERT_EQ(EventNames(), (std::vector<std::string>{"sync_dw_file_start", "sync_dw_progress", "sync_dw_file_end"}));
        EXPECT_EQ(EventParameters(1), (std::map<std::string, std::string>{{"file-id", std::to_string(id)},
                                                                           {"chunk-size", "4096"}}));
        // The event carries the transfer service's own result number, whereas the outcome below
        // carries the engine's status made from it.
        EXPECT_EQ(EventParameters(2), (std::map<std::string, std::string>{{"file-id", std::to_string(id)},
                                                                           {"result", std::to_string(c.result)}}))
            << c.name;
        if (c.signature) {
            ASSERT_EQ(m_Store.signatures.size(), signatures + 1) << c.name;
            EXPECT_EQ(m_Results.outcomes.size(), outcomes) << "the engine waits for the signature";
            EXPECT_EQ(m_Store.signatures.back().type, "xls");
            EXPECT_EQ(m_Store.signatures.back().path, request.m_DestinationPath);
            // Lets the held outcome go. The id, the status and both texts of the finished callback
            // must have been kept until now, as the checks below find them unchanged beside the
            // signature.
            m_Store.signatures.back().callback(request.m_DestinationPath, "SIGNATURE");
        } else {
            EXPECT_EQ(m_Store.signatures.size(), signatures) << c.name;
        }
        ASSERT_EQ(m_Results.outcomes.size(), outcomes + 1) << c.name;
        const SOutcome& out = m_Results.outcomes.back();
        EXPECT_EQ(out.call, "downloaded");
        EXPECT_EQ(out.id, int64_t(id));
        EXPECT_EQ(out.status, c.status) << c.name;
        EXPECT_EQ(out.signature, c.signature ? "SIGNATURE" : "") << c.name;
        EXPECT_EQ(out.first, "first");
        EXPECT_EQ(out.second, "second");
    }
    // Ids here run from 101 to 105, so 103 is one the loop used. The recorder does not ask whether
    // it is still running; what counts is that the id is passed on with `remove` false.
    m_Content.AbortDownload(103);
    EXPECT_EQ(m_Transfers.aborts, (std::vector<std::pair<uint32_t, bool>>{{103u, false}}));
}

TEST_F(ContentTransfersTest, ADownloadTheServiceCannotServeHereIsRefusedOrFails) {
    SDownloadRequest request;
    request.m_TransferId = 9;
    request.m_MessageId = 55;
    request.m_DestinationPath = "/nowhere/x.doc";
    request.m_Size = 100000;
    // A LAN source without a LAN client engine: the service must send the content.
    request.m_LanSource = "12";
    m_Content.RequestDownloadFile(request);
    ASSERT_EQ(m_Session.replies.size(), 1u);
    // The answer goes straight to the service as an error under the download's own message id, 55,
    // by which the service can match it to its request. Nothing has been started at this point.
    EXPECT_EQ(m_Session.replies[0].type, unsigned(msgtype::cl_error));
    EXPECT_EQ(m_Session.replies[0].id, 55u);
    EXPECT_EQ(m_Session.replies[0].body, "CONTENT_NEEDED");
    EXPECT_TRUE(m_Transfers.accepted.empty());
    // Refused by the transfer service: nothing further (the calculator made for it is freed, as
    // the leak checker sees).
    request.m_LanSource = "-1";
    // `busy` stays false, so this refusal is a lasting one and the engine hears nothing. With
    // `busy` set the same refusal becomes a "TRY_LATER" outcome, as the next test shows.
    m_Transfers.accept = false;
    m_Content.RequestDownloadFile(request);
    EXPECT_TRUE(EventNames().empty());
    EXPECT_TRUE(m_Results.outcomes.empty());
    // No transfer service at all: failed at once, not left waiting.
    CContentTransfers without(&m_Results, &m_Store, &m_Session, nullptr);
    without.RequestDownloadFile(request);
    ASSERT_EQ(m_Results.outcomes.size(), 1u);
    EXPECT_EQ(m_Results.outcomes[0].status, os::kFailure);
    EXPECT_TRUE(EventNames().empty());
}

// The engine answers the service's download request itself: a download the transfer service has
// no room for yet is answered "TRY_LATER" through the engine (which keeps the item's pending
// version), so the service sends it again instead of the file never coming.
TEST_F(ContentTransfersTest, ADownloadRefusedAtTheTransferCapIsAnsweredTryLater) {
    SDownloadRequest request;
    request.m_TransferId = 65;
    request.m_MessageId = 77;
    request.m_DestinationPath = "/nowhere/.FileCache/65";
    request.m_Size = 100000;
    m_Transfers.accept = false;
    // Together with accept = false this makes the recorder write true through refusedBusy, which
    // turns the refusal into one that is worth repeating.
    m_Transfers.busy = true;
    m_Content.RequestDownloadFile(request);
    ASSERT_EQ(m_Results.outcomes.size(), 1u);
    const SOutcome& out = m_Results.outcomes[0];
    EXPECT_EQ(out.call, "downloaded");
    EXPECT_EQ(out.id, 65);
    EXPECT_EQ(out.status, os::kFailure);
    EXPECT_EQ(out.first, "TRY_LATER");
    EXPECT_TRUE(m_Session.replies.empty());  // the engine answers, with the request's batch id
    EXPECT_TRUE(EventNames().empty());       // it never started
    // Once there is room the file sent again starts.
    m_Transfers.accept = true;
    m_Transfers.busy = false;
    // The very same request goes in again: a refusal must leave nothing behind that would block
    // its transfer id.
    m_Content.RequestDownloadFile(request);
    EXPECT_EQ(m_Transfers.accepted.size(), 1u);
    EXPECT_EQ(m_Results.outcomes.size(), 1u);
    EXPECT_EQ(EventNames(), std::vector<std::string>{"sync_dw_file_start"});
}

// Each row sets the LAN side's answers and names the one road the download may take. Content
// already arriving from a peer stops it first, even when no peer is named. With a peer named, a
// missing client or a refused sink sends "CONTENT_NEEDED"; a peer that cannot be reached ends the
// attempt without falling back to a service download here.
TEST_F(ContentTransfersTest, ADownloadNamedToALanPeerTakesTheLanRoadOrIsSentBackToTheService) {
    struct SCase {
        const char* name;
        // The id of the peer to fetch from; -1 means that none is named.
        int64_t hint;
        bool client, lanAccepts, starts, receiving;
        const char* reply;        // the error answered to the service, "" none
        bool lanBegun, serviceDownload, started;
    } cases[] = {
        {"peer named, LAN runs", 42, true, true, true, false, "", true, false, true},
        {"no peer named", -1, true, true, true, false, "", false, true, true},
        {"peer named, LAN off", 42, false, true, true, false, "CONTENT_NEEDED", false, false, false},
        {"transfer service refuses the LAN sink", 42, true, false, true, false, "CONTENT_NEEDED", false, false, false},
        // The sink was told; its completion answers the service.
        {"peer not connected", 42, true, true, false, false, "", true, false, false},
        {"the same content arriving from a peer", 42, true, true, true, true, "TRY_LATER", false, false, false},
        {"arriving, no peer named", -1, true, true, true, true, "TRY_LATER", false, false, false},
    };
    for (const SCase& c : cases) {
        CRecordingLan lan;
        lan.client = c.client;
        lan.start = c.starts;
        lan.receiving = c.receiving;
        lan.receivingSize = 700000;
        lan.receivingMd5 = "0123456789abcdef0123456789abcdef";
        CRecordingSink sink;
        CRecordingTransfers transfers;
        transfers.lanSink = c.lanAccepts ? &sink : nullptr;
        modules_test::CRecordingSession session;
        m_Events.events.clear();
        m_Events.eventParameters.clear();
        {
            // Lives in its own block so that it is detached and gone before the checks. The
            // recorders are declared outside and outlive it, as the pointers given to it require.
            CContentTransfers content(&m_Results, &m_Store, &session, &transfers, &lan);
            SDownloadRequest request;
            request.m_TransferId = 9;
            request.m_MessageId = 55;
            request.m_DestinationPath = "/nowhere/x.bin";
            request.m_Size = 700000;
            request.m_Md5 = "0123456789abcdef0123456789abcdef";
            request.m_Mtime = 1600000000;
            request.m_LanHint = c.hint;
            request.m_LanPeerName = "peer-one";
            content.RequestDownloadFile(request);
        }
        if (*c.reply) {
            ASSERT_EQ(session.replies.size(), 1u) << c.name;
            EXPECT_EQ(session.replies[0].id, 55u) << c.name;
            EXPECT_EQ(session.replies[0].body, c.reply) << c.name;
        } else {
            EXPECT_TRUE(session.replies.empty()) << c.name;
        }
        EXPECT_EQ(!lan.begun.empty(), c.lanBegun) << c.name;
        if (c.lanBegun) {
            EXPECT_EQ(lan.begun[0].first, 42) << c.name;
            EXPECT_EQ(lan.begun[0].second, &sink) << c.name;
            ASSERT_EQ(transfers.lanAccepted.size(), 1u) << c.name;
            // The sink is the transfer service's own file transfer: it checks the whole file's MD5.
            EXPECT_EQ(transfers.lanAccepted[0].md5, "0123456789abcdef0123456789abcdef") << c.name;
            EXPECT_EQ(transfers.lanAccepted[0].path, "/nowhere/x.bin") << c.name;
            EXPECT_EQ(transfers.lanAccepted[0].fileId, 9u) << c.name;
            EXPECT_EQ(transfers.lanPeers[0], 42) << c.name;
            // Deleted by hand because CRecordingTransfers frees the calculators of service
            // downloads only.
            delete transfers.lanAccepted[0].entropyCalculator;
        }
        EXPECT_EQ(!transfers.accepted.empty(), c.serviceDownload) << c.name;
        // Exactly one abort when the peer could not be reached, the one CRecordingLan makes
        // itself. A second would mean that CContentTransfers had told the sink again.
        EXPECT_EQ(sink.aborts.size(), c.lanBegun && !c.starts ? 1u : 0u) << c.name;
        const bool started = !EventNames().empty() && EventNames()[0] == "sync_dw_file_start";
        EXPECT_EQ(started, c.started) << c.name;
        if (started) {
            // The request names "peer-one" in every row, yet the event may show it only when the
            // content really comes from the peer. Without a hint the name must stay empty.
            EXPECT_EQ(EventParameters(0)["fsa-name"], c.hint == -1 ? "" : "peer-one") << c.name;
        }
    }
}

// A sync push offers its cached copy to the peers' caches (no key: the service has not issued one),
// an offer-only push offers it without sending anything to the service.
TEST_F(ContentTransfersTest, ASyncPushOffersItsCachedCopyToTheLanPeers) {
    // Push and offer are separate decisions. The push reaches the store whether or not LAN runs;
    // the offer needs a LAN client and, for a normal push, the type cl_sync_push_file. An
    // offer-only request leaves the store untouched, even with LAN off.
    struct SCase {
        const char* name;
        uint16_t type;
        bool client;
        bool offerOnly;  // RequestFSAPushFile
        bool pushed, offered;
    } cases[] = {
        {"sync push, LAN runs", msgtype::cl_sync_push_file, true, false, true, true},
        {"sync push, LAN off", msgtype::cl_sync_push_file, false, false, true, false},
        {"another push type", msgtype::cl_sync_push_file_check, true, false, true, false},
        {"offer only", msgtype::cl_sync_push_file, true, true, false, true},
        {"offer only, LAN off", msgtype::cl_sync_push_file, false, true, false, false},
    };
    for (const SCase& c : cases) {
        CRecordingLan lan;
        lan.client = c.client;
        CRecordingStore store;
        CContentTransfers content(&m_Results, &store, &m_Session, &m_Transfers, &lan);
        SPushRequest request;
        request.m_RequestId = 41;
        request.m_RequestCachePath = "/root/P/a.bin";
        request.m_CachePath = "/work/sync/a.copy";
        // Despite its name this field holds the project's id in a push, and the offer below must
        // carry it as projectId.
        request.m_LocalPath = "project-7";
        request.m_MessageType = c.type;
        request.m_RequestBody = "<request/>";
        request.m_Md5 = "0123456789abcdef0123456789abcdef";
        request.m_ServerParentId = "parent-3";
        request.m_ServerFileId = "file-9";
        request.m_ProjectPath = "/P/a.bin";
        if (c.offerOnly) content.RequestFSAPushFile(request);
        else content.RequestPushFile(request);
        EXPECT_EQ(store.pushes.size(), c.pushed ? 1u : 0u) << c.name;
        ASSERT_EQ(lan.offers.size(), c.offered ? 1u : 0u) << c.name;
        if (!c.offered) continue;
        const SLanCacheOffer& offer = lan.offers[0];
        // The cached copy is offered, not the file in the user's folder at /root/P/a.bin. The two
        // paths differ here so that a mix-up would fail.
        EXPECT_EQ(offer.path, "/work/sync/a.copy") << c.name;
        EXPECT_EQ(offer.projectId, "project-7") << c.name;
        EXPECT_EQ(offer.parentId, "parent-3") << c.name;
        EXPECT_EQ(offer.serverId, "file-9") << c.name;
        EXPECT_EQ(offer.md5, "0123456789abcdef0123456789abcdef") << c.name;
        EXPECT_EQ(offer.fileKey, "") << c.name;
        EXPECT_EQ(offer.projectPath, "/P/a.bin") << c.name;
    }
}

// A download the service serves is offered to the peers' caches while it is written, under the
// key the service gave for it; only a synced file (parent id and project path) is offered.
TEST_F(ContentTransfersTest, AServiceDownloadOfASyncedFileOffersItsContentToTheLanPeers) {
    // One row meets every condition and each of the others breaks one of them: LAN running, the
    // download accepted by the service, a parent id, a project path, and content that does not
    // come from a peer.
    struct SCase {
        const char* name;
        bool client, accepted;
        std::string parentId, projectPath;
        int64_t hint;
        bool offered;
    } cases[] = {
        {"synced file, LAN runs", true, true, "parent-3", "/P/x.bin", -1, true},
        {"LAN off", false, true, "parent-3", "/P/x.bin", -1, false},
        {"refused by the transfer service", true, false, "parent-3", "/P/x.bin", -1, false},
        {"no parent id", true, true, "", "/P/x.bin", -1, false},
        {"no project path", true, true, "parent-3", "", -1, false},
        {"fetched from a peer", true, true, "parent-3", "/P/x.bin", 42, false},
    };
    for (const SCase& c : cases) {
        CRecordingLan lan;
        lan.client = c.client;
        CRecordingSink sink;
        CRecordingTransfers transfers;
        transfers.accept = c.accepted;
        // Set in every row, but it comes into play only for the hint 42, where the LAN road takes
        // the download and no service transfer exists to offer.
        transfers.lanSink = &sink;
        {
            CContentTransfers content(&m_Results, &m_Store, &m_Session, &transfers, &lan);
            SDownloadRequest request;
            request.m_TransferId = 9;
            request.m_MessageId = 55;
            request.m_FileId = "file-9";
            request.m_DestinationPath = "/cache/9.download";
            request.m_LocalPath = "/root/P/x.bin";
            request.m_Size = 700000;
            request.m_Md5 = "0123456789abcdef0123456789abcdef";
            request.m_Mtime = 1600000000;
            request.m_ProjectId = "project-7";
            request.m_ParentId = c.parentId;
            request.m_ProjectPath = c.projectPath;
            request.m_FileKey = "key-1";
            request.m_LanHint = c.hint;
            content.RequestDownloadFile(request);
        }
        // Frees the calculators of LAN transfers, which the recorder leaves to the test. The list
        // is empty unless a peer was named.
        for (auto& r : transfers.lanAccepted) delete r.entropyCalculator;
        ASSERT_EQ(lan.offers.size(), c.offered ? 1u : 0u) << c.name;
        if (!c.offered) continue;
        const SLanCacheOffer& offer = lan.offers[0];
        // An empty path marks the offer as content still being written, described by `content`; a
        // push offer fills the path instead.
        EXPECT_EQ(offer.path, "") << c.name;
        EXPECT_EQ(offer.content.contentId, 9u) << c.name;
        // The first path is where the download is being written and the second the file's place in
        // the project folder. Swapped, they would point readers at the file before its new content
        // has arrived.
        EXPECT_EQ(offer.content.firstPath, "/cache/9.download") << c.name;
        EXPECT_EQ(offer.content.secondPath, "/root/P/x.bin") << c.name;
        EXPECT_EQ(offer.content.size, 700000) << c.name;
        EXPECT_EQ(offer.content.modificationTime, 1600000000) << c.name;
        EXPECT_EQ(offer.projectId, "project-7") << c.name;
        EXPECT_EQ(offer.parentId, "parent-3") << c.name;
        EXPECT_EQ(offer.serverId, "file-9") << c.name;
        EXPECT_EQ(offer.md5, "0123456789abcdef0123456789abcdef") << c.name;
        EXPECT_EQ(offer.fileKey, "key-1") << c.name;
        EXPECT_EQ(offer.projectPath, "/P/x.bin") << c.name;
    }
}

TEST_F(ContentTransfersTest, CopiesAreListedApartAndReportDestinationAndMd5) {
    m_Content.RequestCopyFile({1, "", "/a/src1", "/a/dst1", "MD5A", 1600000000, 10});
    m_Content.RequestCopyFile({2, "", "/a/src2", "/a/dst2", "MD5B", 1600000000, 20});
    m_Content.RequestCopyFile({3, "named", "/a/src3", "/a/dst3", "MD5C", 0, 30});
    ASSERT_EQ(m_Store.copies.size(), 3u);
    // Two unnamed copies under one name: the store would abort the first without a completion.
    EXPECT_EQ(m_Store.copies[0].filename, "/a/dst1");
    EXPECT_EQ(m_Store.copies[1].filename, "/a/dst2");
    EXPECT_EQ(m_Store.copies[2].filename, "named");
    EXPECT_EQ(m_Store.copies[1].source, "/a/src2");
    EXPECT_EQ(m_Store.copies[1].md5, "MD5B");
    EXPECT_EQ(m_Store.copies[1].requestId, 2);
    // The second copy completes before the first, so outcomes have to be matched by request id and
    // not by order. The MD5 is in lower case while the request had "MD5B", which shows that the
    // map reports the store's value and not the request's.
    velko::SCopyResponse done{2, "/a/dst2", "md5b", 0, 20, 0};
    m_Store.copies[1].callback(done);
    velko::SCopyResponse mismatch{1, "/a/dst1", "md5a", 0, 10, ENOENT};
    m_Store.copies[0].callback(mismatch);
    ASSERT_EQ(m_Results.outcomes.size(), 2u);
    EXPECT_EQ(m_Results.outcomes[0].call, "copied");
    EXPECT_EQ(m_Results.outcomes[0].id, 2);
    EXPECT_EQ(m_Results.outcomes[0].status, os::kSuccess);
    EXPECT_EQ(m_Results.outcomes[0].map, (StringMap{{"dest-path", "/a/dst2"}, {"md5", "md5b"}}));
    EXPECT_EQ(m_Results.outcomes[1].status, os::kFileNotFound);
    // Copies are given up by request id, even a named one such as this, whereas pushes are given
    // up by file name.
    m_Content.AbortCopy(3);
    EXPECT_EQ(m_Store.aborted, std::vector<std::string>{"copy 3"});
}

// Two ways of having no store: an object built without one, and one that has been detached. In
// both, requests are dropped quietly and the engine gets no outcome.
TEST_F(ContentTransfersTest, WithoutAStoreCacheAndCopyAreDroppedAndLateCompletionsGoNowhere) {
    CContentTransfers without(&m_Results, nullptr, &m_Session, &m_Transfers);
    without.RequestCacheFile({1, "/p/f", "P", 0, 10, false});
    without.RequestCopyFile({2, "", "/a", "/b", "", 0, 0});
    without.AbortCopy(2);
    EXPECT_TRUE(m_Results.outcomes.empty());

    // Completions that come after sync let go are dropped, the low-disk notice with them.
    m_Content.RequestCacheFile({3, "/p/f", "P", 0, 10, false});
    m_Content.RequestPushFile({});
    m_Content.Detach();
    velko::SCacheResponse full{ENOSPC, 0, 0, "", "", "", "", ""};
    // The recorder still holds this callback after Detach, and calling it is valid because it
    // holds the shared state and not m_Content. ENOSPC is used since it would otherwise cause both
    // an outcome and the low-disk notice.
    m_Store.caches[0].completion(full);
    m_Store.pushes[0].completion(0, "{}");
    EXPECT_TRUE(m_Results.outcomes.empty());
    EXPECT_TRUE(EventNames().empty());
    m_Content.RequestCacheFile({4, "/p/f", "P", 0, 10, false});
    // Still the one request made before Detach; the new one did not reach the store.
    EXPECT_EQ(m_Store.caches.size(), 1u) << "nothing new starts either";
    m_Content.WarmCacheFile("/p/g", 20, 7);
    EXPECT_TRUE(m_Store.warm.empty());
}

TEST_F(ContentTransfersTest, ACopyAheadGoesToTheStoreWithItsOwnEntropyCalculator) {
    // Here the size comes before the time, while the braces given to RequestCacheFile have the
    // time before the size. Both are plain integers, so the compiler would not notice a swap; the
    // distinct values checked below do.
    m_Content.WarmCacheFile("/p/big", 33554432, 1500000000);
    ASSERT_EQ(m_Store.warm.size(), 1u);
    EXPECT_EQ(m_Store.warm[0].path, "/p/big");
    EXPECT_EQ(m_Store.warm[0].size, 33554432);
    EXPECT_EQ(m_Store.warm[0].mtime, 1500000000);
    EXPECT_NE(m_Store.warm[0].entropyCalculator, nullptr);
    // An empty callback, which the store must expect: calling it would throw.
    EXPECT_FALSE(m_Store.warm[0].completion) << "no one is told of a copy ahead";
    EXPECT_TRUE(m_Store.caches.empty());
}

// Reads the entry from the disk itself, without the store or the transfer service. The five bytes
// written give a size of 5, and a missing file is reported as kFileNotFound rather than as a
// general failure.
TEST_F(ContentTransfersTest, TheEngineFindsADownloadedFilesEntry) {
    velko::testing::CTempFolder tmp;
    const std::string path = tmp.Path() + "/f";
    ASSERT_TRUE(velko::testing::WriteFile(path, "12345"));
    CDirectoryEntry entry;
    EXPECT_EQ(m_Content.GetDownloadFileInfo(entry, path), os::kSuccess);
    EXPECT_EQ(entry.m_Size, 5);
    EXPECT_EQ(m_Content.GetDownloadFileInfo(entry, tmp.Path() + "/gone"), os::kFileNotFound);
}

}  // namespace
}  // namespace velko::sync
