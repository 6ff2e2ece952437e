// The store module's smaller requests over loopback: the service's MD5 and any-file requests,
// two-way sync's cache copies, pushes and cancels, through the module's entries, its real engine
// and chunk module and a real session against the service emulator.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <vector>

#include "Agent/shell/session/testing/LoggedInSession.h"
#include "Agent/shell/transport/ContentProviders.h"
#include "Agent/store/BackupTestSupport.h"
#include "Agent/store/ChunkTestSupport.h"
#include "Agent/store/PushRequest.h"
#include "Agent/store/StoreModule.h"
#include "Agent/store/signatures/CfbTestSupport.h"
#include "Agent/store/signatures/Signatures.h"
#include "common/data/Json.h"
#include "common/os/FileSystem.h"

namespace velko::backup_test {
namespace {

// What the completions reported (they run on the engine's worker).
class CCompletions {
public:
    // Called through the completion given in the fixture's Cache, so it needs the lock: the test
    // thread polls the same vectors while the worker adds to them.
    void Cache(const SCacheResponse& response) {
        std::lock_guard<std::mutex> lock(m_Lock);
        m_Cache.push_back(response);
    }
    void Push(int code, const std::string& text) {
        std::lock_guard<std::mutex> lock(m_Lock);
        m_Push.emplace_back(code, text);
    }
    // Returns a copy, so the caller can index it without holding the lock. Entries stand in the
    // order their completions ran, which is what NextCacheResponse counts on.
    std::vector<SCacheResponse> CacheResponses() {
        std::lock_guard<std::mutex> lock(m_Lock);
        return m_Cache;
    }
    std::vector<std::pair<int, std::string>> PushResults() {
        std::lock_guard<std::mutex> lock(m_Lock);
        return m_Push;
    }

private:
    std::mutex m_Lock;
    std::vector<SCacheResponse> m_Cache;
    std::vector<std::pair<int, std::string>> m_Push;
};

// Runs a real store module inside a logged-in session and drives it from two sides: control
// requests to the emulator play the service, and Cache and Push play the sync side. Completions
// land in m_Done from the worker, so tests wait for them with Pump, which keeps the main loop
// running, rather than by blocking.
class SyncRequestsTest : public session_test::CLoggedInSessionTest {
protected:
    // Makes m_Root the one folder in the stored selection. Whatever File writes is therefore
    // inside the selection, and a test that needs a path outside it makes a separate temporary
    // folder.
    void BeforeInitialize() override {
        m_Config->work_path = m_Tmp.Path() + "/work";
        m_Root = m_Tmp.Path() + "/files";
        ASSERT_TRUE(CreateFolder(m_Root, true));
        CFolderConfiguration::Ptr folders(new CFolderConfiguration());
        folders->SetPathStored(m_Root, true);
        CStorageConfiguration::Ptr storage(new CStorageConfiguration());
        storage->SetFolderConfiguration(folders);
        m_Config->m_StorageConfiguration = storage;
        // Unscaled: a loaded machine must not take a slow ping answer for a dead connection
        // (a reconnection aborts what the tests push).
        m_Session->SetTimeScale(1.0);
    }
    void SetUp() override {
        // An ASSERT inside a called helper returns from that helper alone; the wrapper is what
        // stops SetUp here when the session did not start.
        ASSERT_NO_FATAL_FAILURE(StartSession());
        // Level 4 gives Trace its detail. The two tests about trials made ahead lower it to 3
        // themselves.
        m_Log.SetTraceLevel(4);
        m_Module = std::make_unique<CStoreModule>();
        // Both sinks are set before Initialize, so they are in place for whatever the module
        // reports from its start on. The module in turn is initialized before LogIn, so it exists
        // when the session comes up.
        m_Module->Engine().ChunkModule().SetEventSink(&m_ChunkEvents);
        m_Module->Engine().SetEventSink(&m_Events);
        ASSERT_TRUE(m_Module->Initialize(m_Config.get(), m_Session.get()));
        ASSERT_NO_FATAL_FAILURE(LogIn());
    }
    void TearDown() override {
        // GoogleTest runs TearDown even when SetUp failed, so there may be no module yet. The
        // module holds the session's pointer and has to halt before the session stops.
        if (m_Module) m_Module->Halt();
        StopSession();
    }

    std::string Control(const std::string& request) { return m_Emulator.Control(request); }
    // A plain text match, so it depends on the emulator writing exactly one space after the colon.
    bool ControlOk(const std::string& request) { return Control(request).find("\"ok\": true") != std::string::npos; }
    // Adds the quotation marks but escapes nothing: the text must not contain a quote, a backslash
    // or a control character.
    static std::string Quote(const std::string& text) { return "\"" + text + "\""; }
    // A control answer that must be a JSON object; waits while the main loop runs.
    bool Json(const std::string& request, rapidjson::Document& doc, double seconds = 60) {
        // Declared outside the lambda so the last answer survives the polling, both for the
        // failure message and for parsing. The request is sent again on every pass until the
        // emulator says ok, so it must be one that may be repeated when it is refused.
        std::string answer;
        const bool ok = Pump(
            [&] {
                answer = Control(request);
                return answer.find("\"ok\": true") != std::string::npos;
            },
            seconds);
        EXPECT_TRUE(ok) << request << " -> " << answer;
        return ok && json::ParseObject(doc, answer);
    }
    unsigned PushedId(const std::string& request) {
        rapidjson::Document doc;
        // The && binds before the ?:, so a failed request and an answer without an id both give 0.
        return Json(request, doc) && doc.HasMember("id") ? doc["id"].GetUint() : 0;
    }

    std::string File(const std::string& name, const std::string& content) {
        const std::string path = m_Root + "/" + name;
        EXPECT_TRUE(velko::testing::WriteFile(path, content));
        return path;
    }
    static struct stat Stat(const std::string& path) {
        // The word struct is needed because stat is also the function's name. The call's result is
        // ignored: for a missing path the zeroed structure comes back, so Cache then asks with
        // size 0 and time 0.
        struct stat st {};
        stat(path.c_str(), &st);
        return st;
    }
    size_t LiveRequests() {
        size_t n = 0;
        // The registry belongs to the worker, so it is counted there. PostAndWait blocks until the
        // call is over, which is why capturing the local by reference works.
        m_Module->Engine().PostAndWait([&] { n = m_Module->Engine().Requests().Size(); });
        return n;
    }
    bool Idle() {
        // Waits with the main loop running, because replies to requests arrive there. A completion
        // may be reported before its request has left the registry, so tests check this as well as
        // the result.
        return Pump([&] { return LiveRequests() == 0; });
    }
    // The session's and the requests' last lines, for failure messages.
    std::string Trace() {
        std::string out;
        const auto lines = m_Log.Lines();
        // The sizes are unsigned, so the comparison comes before the subtraction: 100 lines start
        // at index 20, while 50 lines start at 0 instead of wrapping round.
        for (size_t i = lines.size() > 80 ? lines.size() - 80 : 0; i < lines.size(); ++i) out += lines[i] + "\n";
        return out;
    }
    std::string SyncWork(const std::string& path, const char* suffix) {
        // Asks the engine for the name instead of building it, so the tests look at the same work
        // files that the module uses. The suffixes used here are ".copy" and ".md5".
        return m_Module->Engine().WorkFilePath("sync", path, suffix);
    }

    // "cl_md5 <hex>" or "cl_error <text>".
    std::string Md5Answer(const std::string& path, long long size, long mtime, unsigned flags = 0) {
        // The first control request makes the emulator send the MD5 request and gives its message
        // id; the second one polls for the answer to that id. The short timeout keeps each poll
        // brief, and Json repeats it until an answer is there.
        unsigned id = PushedId("{\"op\": \"md5_request\", \"path\": " + Quote(path) + ", \"filesize\": " +
                               std::to_string(size) + ", \"timestamp\": " + std::to_string(mtime) +
                               ", \"flags\": " + std::to_string(flags) + "}");
        rapidjson::Document doc;
        if (!Json("{\"op\": \"md5_answer\", \"id\": " + std::to_string(id) + ", \"timeout\": 0.02}", doc)) return {};
        std::string text = std::string(doc["answer"].GetString()) + " " + doc["text"].GetString();
        // Flags are added to the text only when the caller asked with some, so the other
        // expectations can leave them out.
        if (flags) text += " flags " + std::to_string(doc["flags"].GetUint());
        return text;
    }

    void Cache(const std::string& path, bool entropy = true) {
        // Size and time are read at the moment of the call, so the request describes the file's
        // current version. Rewriting the file afterwards makes it another version.
        struct stat st = Stat(path);
        SCacheRequest request;
        request.path = path;
        request.mtime = st.st_mtime;
        request.size = st.st_size;
        request.completion = [this](SCacheResponse& r) { m_Done.Cache(r); };
        if (entropy) request.entropyCalculator = sync::CEntropyCalculator::CreateEntropyCalculator(st.st_size, path);
        m_Module->ProcessCacheRequest(request);
    }
    SCacheResponse NextCacheResponse(size_t count) {
        // The count is the total since the fixture was set up, starting at 1, not the number of
        // new responses: a count of 3 waits for three responses and returns the one at index 2.
        // Responses left over from earlier steps must be counted in.
        EXPECT_TRUE(Pump([&] { return m_Done.CacheResponses().size() >= count; }));
        auto all = m_Done.CacheResponses();
        return all.size() >= count ? all[count - 1] : SCacheResponse();
    }
    // Two-way sync's push of the cached copy: its own message, the copy's bytes after it.
    // The copy is found under the name the cache request resolved to (copyOf; path when empty).
    void Push(const std::string& path, const std::string& md5 = {}, const std::string& copyOf = {},
              std::function<void(int, const std::string&)> completion = {}) {
        SPushRequest request;
        request.message = CSmartPtr<CMessageProvider*>(new CMessageProvider(158, m_Session->NextMessageId(), 0));
        const std::string body = "<request id=\"cl_sync_push_file\"><parameters><path>" + path +
                                 "</path></parameters></request>";
        EXPECT_TRUE(request.message->SetVarSizedPayload(
            CSmartPtr<CContentProvider*>(new CBufferContentProvider(body.data(), body.size()))));
        request.filename = path;
        // The module stores the copy under the resolved name. A push that names its file through a
        // link must pass the resolved name in copyOf, or the content path would point at a copy
        // that does not exist.
        request.contentPath = SyncWork(copyOf.empty() ? path : copyOf, ".copy");
        request.md5 = md5;
        // A completion given by the test replaces the default one. Such results never reach
        // m_Done, so NextPushResult cannot be used to wait for them.
        request.completion = completion ? std::move(completion)
                                        : [this](int code, const std::string& text) { m_Done.Push(code, text); };
        m_Module->PushCachedFile(request);
    }
    std::pair<int, std::string> NextPushResult(size_t count) {
        EXPECT_TRUE(Pump([&] { return m_Done.PushResults().size() >= count; }));
        auto all = m_Done.PushResults();
        // After a timeout this returns -1 and "none", a pair that no test here expects, so a
        // comparison by the caller fails too and prints something readable.
        return all.size() >= count ? all[count - 1] : std::pair<int, std::string>(-1, "none");
    }

    velko::testing::CTempFolder m_Tmp;
    std::string m_Root;
    CMemoryLogger m_Log{4};
    chunk_test::CRecordingSink m_ChunkEvents;
    CEventLog m_Events;
    CCompletions m_Done;
    // Declared last, so it is destroyed first: the event sinks and m_Done, which the module's
    // callbacks use, are still alive at that moment.
    std::unique_ptr<CStoreModule> m_Module;
};

std::string Workbook() {
    signatures::testing::CCfbBuilder b;
    // The explicit length of 6 keeps the zero byte inside the literal; built from the bare
    // literal, the string would end after three bytes. With the 6000 bytes that follow, the stream
    // holds 6006.
    std::string records = std::string("\x09\x08\x02\x00xy", 6) + Bytes(6000, 9);
    b.Children(0, {b.Add(u"Workbook", 2, records), b.Add(u"Other", 2, "other")});
    b.Finish();
    return b.Bytes();
}

TEST_F(SyncRequestsTest, Md5AnswersForTheBackupSelectionOnly) {
    const std::string content = Bytes(200000, 1);
    const std::string path = File("a.doc", content);
    const std::string empty = File("empty.doc", "");
    struct stat st = Stat(path);
    // This folder is a sibling of the configured one and not part of the selection. The request
    // for the file in it gives the true size and time, so the refusal can only come from where the
    // file lies.
    velko::testing::CTempFolder outside;
    const std::string stranger = outside.Path() + "/x.doc";
    velko::testing::WriteFile(stranger, "secret");
    struct stat sst = Stat(stranger);
    // The two mismatch rows differ from the valid one in a single value each: the size is one byte
    // too large, or the time ten seconds too early. Each check is thus proved on its own. The
    // empty file has to give the MD5 of no bytes, not an error.
    struct SCase {
        const char* name;
        std::string path;
        long long size;
        long mtime;
        unsigned flags;
        std::string answer;
    } cases[] = {
        {"current version", path, (long long)st.st_size, long(st.st_mtime), 0, "cl_md5 " + Md5Hex(content)},
        {"the request's priority is the answer's", path, (long long)st.st_size, long(st.st_mtime), 3,
         "cl_md5 " + Md5Hex(content) + " flags 3"},
        {"empty file", empty, 0, long(Stat(empty).st_mtime), 0, "cl_md5 " + Md5Hex("")},
        {"other size", path, (long long)st.st_size + 1, long(st.st_mtime), 0, "cl_error 1:VERSION_CHANGED"},
        {"other time", path, (long long)st.st_size, long(st.st_mtime) - 10, 0, "cl_error 1:VERSION_CHANGED"},
        {"missing", m_Root + "/gone.doc", 1, 1, 0, "cl_error 2:READ_ERROR"},
        {"outside the selection", stranger, (long long)sst.st_size, long(sst.st_mtime), 0, "cl_error FILE_NOT_SHARED"},
    };
    for (const SCase& c : cases) EXPECT_EQ(Md5Answer(c.path, c.size, c.mtime, c.flags), c.answer) << c.name;
    // Without a time the request is not one.
    unsigned id = PushedId("{\"op\": \"md5_request\", \"path\": " + Quote(path) + ", \"filesize\": 1}");
    // The request above has a size but no timestamp. Its reply is fetched with the same polling
    // operation, and only the text is compared.
    rapidjson::Document doc;
    ASSERT_TRUE(Json("{\"op\": \"md5_answer\", \"id\": " + std::to_string(id) + ", \"timeout\": 0.02}", doc));
    EXPECT_STREQ(doc["text"].GetString(), "Invalid request");
    EXPECT_TRUE(Idle());
}

TEST_F(SyncRequestsTest, AnyFileSendsRegularFilesOnlyAndOnlyWhileRemoteAccessIsOn) {
    const std::string content = Bytes(300000, 2);
    velko::testing::CTempFolder outside;
    const std::string path = outside.Path() + "/any.bin";
    velko::testing::WriteFile(path, content);
    const std::string link = outside.Path() + "/link";
    // A link to a regular file counts as that file, so the answer must carry the target's content,
    // size and time.
    ASSERT_EQ(symlink(path.c_str(), link.c_str()), 0);
    const std::string fifo = outside.Path() + "/fifo";
    // Opening a FIFO for reading normally blocks until a writer appears. If it were not refused,
    // the request would hang instead of failing.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    auto ask = [&](const std::string& fullpath, rapidjson::Document& doc) {
        unsigned id = PushedId("{\"op\": \"any_file_request\", \"fullpath\": " + Quote(fullpath) + ", \"flags\": 2}");
        return Json("{\"op\": \"any_file_answer\", \"id\": " + std::to_string(id) + ", \"timeout\": 0.02}", doc);
    };
    // The folder must exist for "/sub/../any.bin" to resolve, because the system walks through
    // each component. It also serves below as the directory that is refused.
    ASSERT_TRUE(CreateFolder(outside.Path() + "/sub", true));
    // Three spellings of one file, so each answer is compared with the same content and with the
    // time of the target itself.
    for (const std::string& asked : {path, link, outside.Path() + "/sub/../any.bin"}) {
        rapidjson::Document doc;
        ASSERT_TRUE(ask(asked, doc)) << asked;
        EXPECT_STREQ(doc["answer"].GetString(), "file") << asked;
        EXPECT_EQ(std::string(doc["md5"].GetString()), Md5Hex(content));
        EXPECT_EQ(std::string(doc["content_md5"].GetString()), Md5Hex(content));
        EXPECT_EQ(doc["size"].GetInt64(), (long long)content.size());
        EXPECT_EQ(doc["timestamp"].GetInt64(), (long long)Stat(path).st_mtime);
        EXPECT_STREQ(doc["problem"].GetString(), "");
        // The request was sent with flags 2. The mask keeps the three lowest bits, so other bits
        // in the answer do not matter here.
        EXPECT_EQ(doc["flags"].GetUint() & 7u, 2u);
    }
    // None of these is a regular file. The device would deliver bytes without end, so it has to be
    // turned down by its kind, not by reading it.
    for (const std::string& refused : {fifo, std::string("/dev/zero"), outside.Path() + "/sub"}) {
        rapidjson::Document doc;
        ASSERT_TRUE(ask(refused, doc)) << refused;
        EXPECT_STREQ(doc["text"].GetString(), "2:CAN_NOT_OPEN_FILE") << refused;
    }
    EXPECT_TRUE(m_Log.Contains("Remote access to file " + path));
    EXPECT_TRUE(Idle());
    // Changed while the module runs, without initializing it again: the setting has to take effect
    // for the next request. The path is the one that was sent successfully above.
    m_Config->UpdateAllowRemoteAccess(false);
    rapidjson::Document doc;
    ASSERT_TRUE(ask(path, doc));
    EXPECT_STREQ(doc["text"].GetString(), "DISABLED");
    m_Config->UpdateAllowRemoteAccess(true);
}

TEST_F(SyncRequestsTest, ACacheCopyCarriesEntropySignatureAndFinderInfoAndIsReused) {
    const std::string content = Workbook();
    const std::string path = File("book.xls", content);
    // 8 and 24 characters make the 32 bytes of a Finder information attribute. The response is
    // expected to carry the first 16 of them.
    const std::string finder = std::string("TEXTttxt") + std::string(24, '\x01');
    // Setting the attribute can fail on a file system or platform without it. The checks of
    // metainfo are then skipped and the rest of the test still counts.
    const bool xattrs = os::SetExtendedAttribute(path, os::kFinderInfoAttribute, finder) == os::kSuccess;
    Cache(path);
    SCacheResponse first = NextCacheResponse(1);
    EXPECT_EQ(first.result, 0u);
    EXPECT_EQ(first.md5, Md5Hex(content));
    EXPECT_EQ(first.size, (long long)content.size());
    EXPECT_EQ(first.mtime, (long long)Stat(path).st_mtime);
    EXPECT_EQ(first.cachedPath, SyncWork(path, ".copy"));
    EXPECT_EQ(velko::testing::ReadFile(first.cachedPath), content);
    EXPECT_EQ(first.signature, CSignatureTask::Process(path, path));
    // Without this the comparison above would also pass if both signatures came out empty.
    EXPECT_FALSE(first.signature.empty());
    EXPECT_NE(first.entropy.find("<Param name = "), std::string::npos) << first.entropy;
    if (xattrs) {
        EXPECT_EQ(first.metainfo, finder.substr(0, 16));
    }
    // The first request must have left the registry before the same path is asked for again, so
    // the second answer comes from a new request.
    ASSERT_TRUE(Idle());
    // Unchanged: answered from the copy, without reading the file again (no entropy).
    Cache(path);
    SCacheResponse second = NextCacheResponse(2);
    EXPECT_EQ(second.result, 0u);
    EXPECT_EQ(second.md5, first.md5);
    EXPECT_EQ(second.signature, first.signature);
    EXPECT_EQ(second.entropy, "");
    if (xattrs) {
        EXPECT_EQ(second.metainfo, first.metainfo);
    }
    // A file whose signature is its MD5, without Finder information, below the entropy size.
    const std::string plain = File("plain.txt", "plain text");
    Cache(plain);
    SCacheResponse third = NextCacheResponse(3);
    EXPECT_EQ(third.result, 0u);
    EXPECT_EQ(third.signature, "");
    EXPECT_EQ(third.metainfo, "");
    EXPECT_EQ(third.entropy, "");
    // A file that is gone: its errno, nothing cached.
    Cache(m_Root + "/gone.xls", false);
    // The file was never written, so Cache sent zeros for size and time; the result is the
    // system's error number itself. The calculator is left out because there is nothing to
    // measure.
    EXPECT_EQ(NextCacheResponse(4).result, unsigned(ENOENT));
    EXPECT_TRUE(Idle());
}

TEST_F(SyncRequestsTest, PushesReportTheServicesVerdict) {
    const std::string content = Bytes(400000, 3);
    const std::string path = File("push.doc", content);
    // The emulator uses up the scripted answers in order, one per push, so they must stand in the
    // same order as the cases below.
    ASSERT_TRUE(ControlOk("{\"op\": \"sync_push_script\", \"answers\": [{\"answer\": \"ok\", \"text\": \"v=7\"}, "
                          "{\"answer\": \"error\", \"text\": \"QUOTA_EXCEEDED\"}]}"));
    struct SCase {
        const char* name;
        std::string md5;
        std::pair<int, std::string> result;
    } cases[] = {
        {"committed, MD5 computed while sending", "", {0, "v=7"}},
        {"refused, MD5 given", Md5Hex(content), {2, "QUOTA_EXCEEDED"}},
    };
    size_t n = 0;
    for (const SCase& c : cases) {
        ++n;
        // The copy has to be made again in each round, because the previous push took it away when
        // it finished.
        Cache(path, false);
        ASSERT_EQ(NextCacheResponse(n).result, 0u);
        Push(path, c.md5);
        EXPECT_EQ(NextPushResult(n), c.result) << c.name << "\n" << Trace();
        rapidjson::Document doc;
        // Asks for n pushes and waits until the emulator has them; the newest is at index n - 1.
        // The cast is needed because rapidjson indexes with its own unsigned type, not size_t.
        ASSERT_TRUE(Json("{\"op\": \"sync_pushes\", \"count\": " + std::to_string(n) + "}", doc));
        const auto& pushed = doc["pushes"][rapidjson::SizeType(n - 1)];
        // Both rounds expect the content's MD5, although the first push was made without one: the
        // service must still receive it.
        EXPECT_EQ(std::string(pushed["md5"].GetString()), Md5Hex(content)) << c.name;
        EXPECT_NE(std::string(pushed["body"].GetString()).find("<path>" + path + "</path>"), std::string::npos);
        EXPECT_TRUE(Idle());
        // Finished either way: the cache copy went with the push's work files.
        EXPECT_NE(access(SyncWork(path, ".copy").c_str(), F_OK), 0) << c.name;
    }
    // Content that cannot be opened: its errno, no upload.
    Push(m_Root + "/never-cached.doc");
    // The third result in m_Done, after the two from the loop. The path was never cached, so there
    // is no copy to open.
    EXPECT_EQ(NextPushResult(3), std::make_pair(int(ENOENT), std::string()));
    EXPECT_TRUE(Idle());
}

// The start event names the file as the system resolves it, whichever way the push named it (the
// name is resolved once, when the request is made, and passed on as resolved).
TEST_F(SyncRequestsTest, APushStartNamesTheFileAsTheSystemResolvesIt) {
    const std::string content = Bytes(3000, 5);
    ASSERT_EQ(mkdir((m_Root + "/real").c_str(), 0700), 0);
    ASSERT_EQ(symlink((m_Root + "/real").c_str(), (m_Root + "/link").c_str()), 0);
    // With a null buffer realpath allocates the result, which must be released with free; it is
    // copied into a string first. The root itself is resolved because the temporary folder may lie
    // behind a link, and the expected names would then differ from m_Root.
    char* resolvedRoot = realpath(m_Root.c_str(), nullptr);
    ASSERT_NE(resolvedRoot, nullptr);
    const std::string root = resolvedRoot;
    free(resolvedRoot);
    ASSERT_TRUE(ControlOk("{\"op\": \"sync_push_script\", \"answers\": [{\"answer\": \"ok\", \"text\": \"v=1\"}, "
                          "{\"answer\": \"ok\", \"text\": \"v=2\"}, {\"answer\": \"ok\", \"text\": \"v=3\"}, "
                          "{\"answer\": \"ok\", \"text\": \"v=4\"}]}"));
    // The climb goes through the link first: "link/.." is the parent of "real", which is the root,
    // so "link/../real/c.bin" ends at "real/c.bin".
    struct SCase {
        const char* name;
        std::string asked;     // the name the push carries
        std::string reported;  // "filename" of "sync_up_file_start"
    } cases[] = {
        {"plain", m_Root + "/real/a.bin", root + "/real/a.bin"},
        {"through a linked folder", m_Root + "/link/b.bin", root + "/real/b.bin"},
        {"with a climb", m_Root + "/link/../real/c.bin", root + "/real/c.bin"},
        {"a link to the file", m_Root + "/d-link.bin", root + "/real/d.bin"},
    };
    ASSERT_TRUE(velko::testing::WriteFile(m_Root + "/real/d.bin", content));
    ASSERT_EQ(symlink((m_Root + "/real/d.bin").c_str(), (m_Root + "/d-link.bin").c_str()), 0);
    size_t n = 0;
    for (const SCase& c : cases) {
        ++n;
        // The first three files do not exist yet and are written under their resolved names. The
        // fourth was made before the loop together with its link and is left as it is.
        if (access(c.reported.c_str(), F_OK) != 0) {
            ASSERT_TRUE(velko::testing::WriteFile(c.reported, content)) << c.name;
        }
        Cache(c.asked, false);
        ASSERT_EQ(NextCacheResponse(n).result, 0u) << c.name;
        Push(c.asked, {}, c.reported);
        EXPECT_EQ(NextPushResult(n).first, 0) << c.name << "\n" << Trace();
        auto starts = m_ChunkEvents.Named("sync_up_file_start");
        // One start event per push so far, no more and no fewer. This also guarantees that back()
        // below belongs to the current round.
        ASSERT_EQ(starts.size(), n) << c.name;
        EXPECT_EQ(starts.back().values["filename"], c.reported) << c.name;
        EXPECT_TRUE(Idle()) << c.name;
    }
}

TEST_F(SyncRequestsTest, APushCutByADisconnectWhileAwaitingItsCommitIsInterrupted) {
    const std::string content = Bytes(100000, 4);
    const std::string path = File("cut.doc", content);
    ASSERT_TRUE(ControlOk("{\"op\": \"sync_push_script\", \"answers\": [{\"answer\": \"none\"}]}"));
    Cache(path, false);
    ASSERT_EQ(NextCacheResponse(1).result, 0u);
    Push(path);
    ASSERT_TRUE(Pump([&] {
        // Starts as a status other than the awaited one, so a pass that finds the registry empty
        // does not end the wait. With one push under way, the loop leaves that request's status
        // here.
        EStoreRequestStatus status = STORE_REQUEST_NEW;
        m_Module->Engine().PostAndWait([&] {
            for (const auto& r : m_Module->Engine().Requests().Entries()) status = r->m_Status;
        });
        return status == STORE_REQUEST_WAIT_COMMIT;
    })) << Trace();
    rapidjson::Document doc;
    ASSERT_TRUE(Json("{\"op\": \"sync_pushes\", \"count\": 1}", doc)) << Trace();
    // The upload is over, yet nothing may be reported before the service gives its verdict.
    EXPECT_TRUE(m_Done.PushResults().empty());
    ASSERT_TRUE(ControlOk("{\"op\": \"drop\"}"));
    EXPECT_EQ(NextPushResult(1), std::make_pair(4, std::string("interrupted")));
    EXPECT_TRUE(Idle());
    // Interrupted, not finished: the cache copy stays for the next attempt.
    EXPECT_EQ(access(SyncWork(path, ".copy").c_str(), F_OK), 0);
    // Checked again after the registry emptied: removing the request must not report the push a
    // second time.
    EXPECT_EQ(m_Done.PushResults().size(), 1u);
}

// Many small pushes at once: they go out in the order they were asked for while fewer than the
// pending-commit limit (10 without the service's own) wait for the service's verdict; the
// uploads already running then (4 at most) still end and wait too, so 13 go out; the rest wait
// their turn. The verdicts never come; the connection then drops: every push reports once
// (those that went out "interrupted", the others aborted), none twice, none lost, and after
// the next login each one goes out again and is committed.
TEST_F(SyncRequestsTest, SmallPushesWaitForTheirCommitsWithinTheLimitAndADropLosesNone) {
    // kOut is 10 + 4 - 1 = 13. With 9 pushes waiting for a commit a fourth upload may still start;
    // when one of the four ends, 10 wait and no more start, but the other three end and join them.
    constexpr size_t kFiles = 24, kWindow = 10, kTransfers = 4, kOut = kWindow + kTransfers - 1;
    std::vector<std::string> paths, contents;
    for (size_t i = 0; i < kFiles; ++i) {
        // Sizes run from 1000 to 3231 bytes and differ from file to file, so an MD5 that belongs
        // to another push shows up.
        contents.push_back(Bytes(1000 + 97 * i, unsigned(20 + i)));
        paths.push_back(File("small-" + std::to_string(i) + ".bin", contents.back()));
        Cache(paths.back(), false);
    }
    for (size_t i = 0; i < kFiles; ++i) ASSERT_EQ(NextCacheResponse(i + 1).result, 0u);
    std::string none = "{\"op\": \"sync_push_script\", \"answers\": [";
    for (size_t i = 0; i < kOut; ++i) none += std::string(i ? ", " : "") + "{\"answer\": \"none\"}";
    ASSERT_TRUE(ControlOk(none + "]}"));

    std::mutex lock;
    // Results are kept per file rather than in m_Done, since the test has to tell which push
    // reported and how often. The completions write from the worker, hence the lock.
    std::vector<std::vector<std::pair<int, std::string>>> results(kFiles);
    auto results_of = [&](size_t i) {
        std::lock_guard<std::mutex> guard(lock);
        return results[i];
    };
    auto reported = [&] {
        std::lock_guard<std::mutex> guard(lock);
        size_t n = 0;
        for (const auto& r : results) n += r.size();
        return n;
    };
    auto push_all = [&] {
        // The index is captured by value: completions run long after the loop has moved on, and
        // each must write to its own slot.
        for (size_t i = 0; i < kFiles; ++i)
            Push(paths[i], {}, {}, [&, i](int code, const std::string& text) {
                std::lock_guard<std::mutex> guard(lock);
                results[i].emplace_back(code, text);
            });
    };
    auto statuses = [&] {
        std::map<EStoreRequestStatus, size_t> count;
        m_Module->Engine().PostAndWait([&] {
            for (const auto& r : m_Module->Engine().Requests().Entries()) ++count[r->m_Status];
        });
        return count;
    };
    push_all();
    // operator[] on the returned map adds a zero for a status that is not there yet, so the
    // comparison works from the first pass on.
    ASSERT_TRUE(Pump([&] { return statuses()[STORE_REQUEST_WAIT_COMMIT] == kOut; })) << Trace();
    auto waiting = statuses();
    EXPECT_EQ(waiting[STORE_REQUEST_READY], kFiles - kOut);
    // Looking up the two statuses above put both into the map. A size of 2 therefore means that no
    // request is in a third state: 13 wait for a commit and 11 are ready.
    EXPECT_EQ(waiting.size(), 2u);
    rapidjson::Document doc;
    ASSERT_TRUE(Json("{\"op\": \"sync_pushes\", \"count\": " + std::to_string(kOut) + "}", doc)) << Trace();
    ASSERT_EQ(doc["pushes"].Size(), kOut);
    for (size_t i = 0; i < kOut; ++i) {
        const auto& pushed = doc["pushes"][rapidjson::SizeType(i)];
        // The closing tag is part of the search, so "small-1.bin" cannot be taken for another file
        // whose name merely begins the same way.
        EXPECT_NE(std::string(pushed["body"].GetString()).find("<path>" + paths[i] + "</path>"), std::string::npos)
            << "push " << i << " out of turn";
        EXPECT_EQ(std::string(pushed["md5"].GetString()), Md5Hex(contents[i])) << i;
    }
    EXPECT_EQ(reported(), 0u);

    ASSERT_TRUE(ControlOk("{\"op\": \"drop\"}"));
    ASSERT_TRUE(Pump([&] { return reported() >= kFiles; })) << Trace();
    EXPECT_TRUE(Idle());
    for (size_t i = 0; i < kFiles; ++i) {
        const auto r = results_of(i);
        ASSERT_EQ(r.size(), 1u) << "push " << i;
        // Pushes 0 to 12 were out and report "interrupted"; 13 to 23 never started and report the
        // same code without text.
        EXPECT_EQ(r[0], std::make_pair(4, std::string(i < kOut ? "interrupted" : ""))) << "push " << i;
        // Not finished: the cache copy stays for the next attempt.
        EXPECT_EQ(access(SyncWork(paths[i], ".copy").c_str(), F_OK), 0) << i;
    }

    ASSERT_NO_FATAL_FAILURE(LogIn());
    std::string ok = "{\"op\": \"sync_push_script\", \"answers\": [";
    for (size_t i = 0; i < kFiles; ++i)
        ok += std::string(i ? ", " : "") + "{\"answer\": \"ok\", \"text\": \"n=" + std::to_string(i) + "\"}";
    ASSERT_TRUE(ControlOk(ok + "]}"));
    // Nothing is cached again: the second round sends the copies that the interrupted pushes left
    // behind.
    push_all();
    ASSERT_TRUE(Pump([&] { return reported() >= 2 * kFiles; })) << Trace();
    EXPECT_TRUE(Idle());
    // The emulator still lists the 13 pushes of the first round, so 37 are expected and the second
    // round starts at index 13. Answer "n=5" on file 5 shows that verdicts and pushes kept the
    // same order.
    ASSERT_TRUE(Json("{\"op\": \"sync_pushes\", \"count\": " + std::to_string(kOut + kFiles) + "}", doc));
    ASSERT_EQ(doc["pushes"].Size(), kOut + kFiles);
    for (size_t i = 0; i < kFiles; ++i) {
        const auto r = results_of(i);
        ASSERT_EQ(r.size(), 2u) << "push " << i;
        EXPECT_EQ(r[1], std::make_pair(0, "n=" + std::to_string(i))) << "push " << i;
        const auto& pushed = doc["pushes"][rapidjson::SizeType(kOut + i)];
        EXPECT_NE(std::string(pushed["body"].GetString()).find("<path>" + paths[i] + "</path>"), std::string::npos)
            << "push " << i << " out of turn";
        EXPECT_EQ(std::string(pushed["md5"].GetString()), Md5Hex(contents[i])) << i;
    }
}

// Below trace level 4 a push has its first chunk's compression trial made on the file-processing
// pool while it waits for its turn. Whether the copy is pushed as it was tried or was rewritten
// in between (same size, the other verdict), the service receives the copy as it is when the
// transfer starts, compressed exactly when its own first chunk halves.
TEST_F(SyncRequestsTest, APushsTrialMadeAheadNeverDecidesForOtherBytes) {
    // Must come before the pushes are made: at the fixture's level 4 the trial would not be made
    // ahead and the wait for it below would time out.
    m_Log.SetTraceLevel(3);
    const std::string text = chunk_test::TextBytes(150000);
    const std::string random = chunk_test::RandomBytes(150000, 11);
    struct SCase {
        const char* name;
        std::string cached;
        std::string pushed;  // the copy's content when the transfer starts
        size_t compressedChunks;
    } cases[] = {
        {"text as tried", text, text, 3},
        {"random as tried", random, random, 0},
        {"random tried, text pushed", random, text, 3},
        {"text tried, random pushed", text, random, 0},
    };
    std::string ok = "{\"op\": \"sync_push_script\", \"answers\": [";
    for (size_t i = 0; i < std::size(cases); ++i) ok += std::string(i ? ", " : "") + "{\"answer\": \"ok\"}";
    ASSERT_TRUE(ControlOk(ok + "]}"));
    size_t n = 0;
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.name);
        ++n;
        const std::string path = File("trial-" + std::to_string(n) + ".bin", c.cached);
        Cache(path, false);
        ASSERT_EQ(NextCacheResponse(n).result, 0u);
        // Out of turn until the trial is made: the engine starts no transfer while it counts
        // itself disconnected.
        ASSERT_TRUE(m_Module->Engine().PostAndWait([&] { m_Module->Engine().SetConnected(false); }));
        Push(path);
        // Looked up afresh on each pass, on the worker. The request cannot go away meanwhile,
        // because the queue starts nothing while the engine counts itself disconnected, so the
        // pointer may be used on this thread after the call.
        CPushRequest* push = nullptr;
        ASSERT_TRUE(Pump([&] {
            m_Module->Engine().PostAndWait([&] {
                // The type name is compared first because the cast below does no checking of its
                // own.
                CStoreRequest* r = m_Module->Engine().Requests().FindFirst(
                    [](const CStoreRequest* r) { return std::string(r->TypeId()) == "PushReq"; });
                push = r ? static_cast<CPushRequest*>(r) : nullptr;
            });
            return push && push->HasFirstChunkTrial();
        })) << Trace();
        // Replaces the copy after the trial and before the transfer. Both contents have 150000
        // bytes, so the size gives no hint that the trial no longer fits.
        ASSERT_TRUE(velko::testing::WriteFile(SyncWork(path, ".copy"), c.pushed));
        ASSERT_TRUE(m_Module->Engine().PostAndWait([&] { m_Module->Engine().SetConnected(true); }));
        EXPECT_EQ(NextPushResult(n).first, 0) << Trace();
        rapidjson::Document doc;
        ASSERT_TRUE(Json("{\"op\": \"uploads\", \"ended\": " + std::to_string(n) + "}", doc));
        const auto& uploads = doc["uploads"];
        ASSERT_EQ(uploads.Size(), n);
        const auto& u = uploads[rapidjson::SizeType(n - 1)];
        // The first chunk's verdict applies to the whole upload, so the count is 3 or 0. A trial
        // wrongly kept from the cached bytes would swap the two in the mixed cases.
        EXPECT_EQ(u["compressed_chunks"].GetUint(), c.compressedChunks);
        EXPECT_EQ(std::string(u["md5"].GetString()), Md5Hex(c.pushed));
        EXPECT_EQ(u["received"].GetUint(), c.pushed.size());
        EXPECT_TRUE(Idle());
    }
}

// A burst of pushes at the product's trace level: trials made ahead race with the transfers that
// take them (some made in time, some not, some after their transfer started); every file arrives
// whole, in turn, compressed exactly when its first chunk halves.
TEST_F(SyncRequestsTest, ABurstOfPushesArrivesWholeWhicheverTrialsWereReady) {
    m_Log.SetTraceLevel(3);
    constexpr size_t kFiles = 30;
    std::vector<std::string> paths, contents;
    for (size_t i = 0; i < kFiles; ++i) {
        // Sizes grow from 1000 to 145971 bytes, so the burst mixes small uploads with larger ones.
        // Text and random contents alternate, so neighbouring pushes need opposite compression
        // verdicts.
        const size_t size = 1000 + 4999 * i;
        contents.push_back(i % 2 ? chunk_test::TextBytes(size) : chunk_test::RandomBytes(size, unsigned(40 + i)));
        paths.push_back(File("burst-" + std::to_string(i) + ".bin", contents.back()));
        Cache(paths.back(), false);
    }
    for (size_t i = 0; i < kFiles; ++i) ASSERT_EQ(NextCacheResponse(i + 1).result, 0u);
    std::string ok = "{\"op\": \"sync_push_script\", \"answers\": [";
    for (size_t i = 0; i < kFiles; ++i) ok += std::string(i ? ", " : "") + "{\"answer\": \"ok\"}";
    ASSERT_TRUE(ControlOk(ok + "]}"));
    // Pushes 0, 3, 6 and so on carry no MD5 and leave it to be computed during the upload; the
    // others bring it along.
    for (size_t i = 0; i < kFiles; ++i) Push(paths[i], i % 3 ? Md5Hex(contents[i]) : std::string());
    // The results stand in the order of completion, so i counts reports here and need not be the
    // number of the file. The order of the files is checked below, by MD5.
    for (size_t i = 0; i < kFiles; ++i) EXPECT_EQ(NextPushResult(i + 1).first, 0) << i << "\n" << Trace();
    EXPECT_TRUE(Idle());
    rapidjson::Document doc;
    ASSERT_TRUE(Json("{\"op\": \"uploads\", \"ended\": " + std::to_string(kFiles) + "}", doc));
    ASSERT_EQ(doc["uploads"].Size(), kFiles);
    for (size_t i = 0; i < kFiles; ++i) {
        const auto& u = doc["uploads"][rapidjson::SizeType(i)];
        EXPECT_EQ(std::string(u["md5"].GetString()), Md5Hex(contents[i])) << "upload " << i << " out of turn";
        EXPECT_EQ(u["received"].GetUint(), contents[i].size()) << i;
        // Odd files are text and must have every chunk compressed; even ones are random and must
        // have none.
        EXPECT_EQ(u["compressed_chunks"].GetUint(), i % 2 ? u["chunks"].GetUint() : 0u) << i;
    }
}

TEST_F(SyncRequestsTest, CancelsDeleteCacheFilesInsideTheWorkAreaOnly) {
    const std::string path = File("cancel.doc", Bytes(5000, 5));
    Cache(path, false);
    ASSERT_EQ(NextCacheResponse(1).result, 0u);
    ASSERT_TRUE(Idle());
    const std::string copy = SyncWork(path, ".copy");
    // Proves that the copy is there before any cancel, so its absence at the end is the work of
    // the last one.
    ASSERT_EQ(access(copy.c_str(), F_OK), 0);
    // A name that climbs out of the work area names nothing; the file it would reach stays.
    const std::string area = m_Config->WorkPath("sync", std::string());
    const std::string victim = m_Tmp.Path() + "/victim";
    // Both files carry the suffixes of cache files, so they are exactly what a cancel would delete
    // if the climbing name were followed.
    velko::testing::WriteFile(victim + ".copy", "keep");
    velko::testing::WriteFile(victim + ".md5", "keep");
    std::string climb = "/..";
    // Adds one "/.." for each further slash, so the climb matches the depth of the work area:
    // "/a/b/c" gives three. The absolute path of the victim can then follow from the root. A step
    // too many does no harm, since ".." at the root stays there.
    for (size_t at = area.find('/', 1); at != std::string::npos; at = area.find('/', at + 1)) climb += "/..";
    for (const std::string& name : {climb + victim, std::string("../../victim"), std::string("/../victim")}) {
        m_Module->AbortByFilename(name);
        EXPECT_TRUE(Idle());
    }
    // An empty call that is waited for: when it returns, the work posted to the worker before it
    // has run, so the files can be checked.
    m_Module->Engine().PostAndWait([] {});
    EXPECT_EQ(access((victim + ".copy").c_str(), F_OK), 0);
    EXPECT_EQ(access((victim + ".md5").c_str(), F_OK), 0);
    EXPECT_EQ(access(copy.c_str(), F_OK), 0);
    // The file's own name: its cache files go, the sync side hears "remove".
    m_Module->AbortByFilename(path);
    m_Module->Engine().PostAndWait([] {});
    EXPECT_NE(access(copy.c_str(), F_OK), 0);
    EXPECT_NE(access(SyncWork(path, ".md5").c_str(), F_OK), 0);
    bool removed = false;
    // The |= keeps an earlier match, so the line may stand anywhere among the recorded events.
    for (const auto& line : m_Events.Lines())
        removed |= line == "sync_cache_status filename=" + path + " push-status=remove";
    EXPECT_TRUE(removed);
}

}  // namespace
}  // namespace velko::backup_test
