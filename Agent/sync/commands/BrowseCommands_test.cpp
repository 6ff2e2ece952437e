// The desktop programs' JSON and browse requests on a started engine with the virtual clock:
// one answer per request (time-out and engine stop included), the browse-file target checks and
// its temporary file, the cancel, and the put file's MD5 and announced size.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "Agent/sync/commands/BrowseFileCommand.h"
#include "Agent/sync/commands/BrowsePutFileCommand.h"
#include "Agent/sync/engine/FileCache.h"
#include "Agent/sync/engine/UpdateEngine.h"
#include "Agent/sync/engine/testing/EngineTestSupport.h"

namespace velko::sync {
namespace {

using testing::CEngineFixture;
using testing::MakeConfig;
using Strings = std::vector<std::string>;

// Records what the engine asks of the agent so that a test can wait for it and compare it. Pushes
// and downloads are only noted, never carried out: the test plays their outcome itself through
// ProcessFileResponse or OnRequestFinished. The engine's calls write the lists while the test
// reads them, so each access takes m_SeenLock and the getters return copies.
class CBrowseAgent : public testing::CRecordingAgent {
public:
    void NotifyServerResponse(const std::string& name, int requestId, const std::string& payload) override {
        std::lock_guard<std::mutex> g(m_SeenLock);
        m_Answers.push_back(name + "#" + std::to_string(requestId) + " " + payload);
    }
    void RequestPushFile(const SPushRequest& request) override {
        std::lock_guard<std::mutex> g(m_SeenLock);
        m_Pushes.push_back(request);
    }
    void AbortPush(int64_t id, const std::string&) override {
        std::lock_guard<std::mutex> g(m_SeenLock);
        m_Aborts.push_back("push:" + std::to_string(id));
    }
    void RequestDownloadFile(const SDownloadRequest& request) override {
        std::lock_guard<std::mutex> g(m_SeenLock);
        m_Downloads.push_back(request);
    }
    void AbortDownload(uint32_t transferId) override {
        std::lock_guard<std::mutex> g(m_SeenLock);
        m_Aborts.push_back("download:" + std::to_string(transferId));
    }
    // Empties the list as it returns it, so a later AnswerCount counts only what came since. The
    // tests rely on this to show that a request is not answered twice.
    Strings TakeAnswers() {
        std::lock_guard<std::mutex> g(m_SeenLock);
        return std::exchange(m_Answers, {});
    }
    size_t AnswerCount() {
        std::lock_guard<std::mutex> g(m_SeenLock);
        return m_Answers.size();
    }
    std::vector<SPushRequest> Pushes() {
        std::lock_guard<std::mutex> g(m_SeenLock);
        return m_Pushes;
    }
    std::vector<SDownloadRequest> Downloads() {
        std::lock_guard<std::mutex> g(m_SeenLock);
        return m_Downloads;
    }
    Strings Aborts() {
        std::lock_guard<std::mutex> g(m_SeenLock);
        return m_Aborts;
    }

private:
    std::mutex m_SeenLock;
    Strings m_Answers;                     // guarded by m_SeenLock
    std::vector<SPushRequest> m_Pushes;    // guarded by m_SeenLock
    std::vector<SDownloadRequest> m_Downloads;  // guarded by m_SeenLock
    Strings m_Aborts;                      // guarded by m_SeenLock
};

std::shared_ptr<rapidjson::Document> Json(const std::string& text) {
    auto document = std::make_shared<rapidjson::Document>();
    json::ParseObject(*document, text);
    return document;
}

// Starts a connected engine with m_Seen as its agent. A test makes a request, waits until it was
// sent, takes its message id from SentIds and plays the service with Reply. The helpers call
// Settle after each step so that the engine's follow-up work is done before the test looks at the
// result.
class BrowseCommandsTest : public ::testing::Test, public CEngineFixture {
protected:
    void SetUp() override {
        m_Core->Initialize(nullptr, &m_Seen, &m_Seen, MakeConfig(m_Folder.Path()));
        Settle();
        ASSERT_EQ(Status(), CUpdateEngine::ENGINE_STARTED);
        m_Core->SetConnected(true);
        Settle();
    }
    // m_Seen is destroyed before the base fixture that holds m_Core, so the core is halted here,
    // while the agent it calls still exists.
    void TearDown() override { m_Core->Halt(); }

    // The message ids of the requests of that type sent so far (numbered from 1).
    std::vector<uint32_t> SentIds(uint16_t type) {
        std::vector<uint32_t> ids;
        auto sent = m_Seen.Sent();
        for (size_t i = 0; i < sent.size(); ++i)
            if (sent[i].type == type) ids.push_back(uint32_t(i + 1));
        return ids;
    }
    // The scheduler runs commands from its timer, after the calls the engine loop drains: wait.
    // The agent sees a request before its command has taken down the deadline: the engine call
    // after it (Settle) runs only once that scheduler turn is over, so the clock moves after it.
    bool WaitSent(uint16_t type, size_t count) {
        const bool sent = WaitFor([&] { return SentIds(type).size() == count; });
        Settle();
        return sent;
    }
    // Waits for exactly this many answers, not at least this many. Answers of earlier steps count
    // too, so they must have been removed with TakeAnswers first.
    bool WaitAnswers(size_t count) {
        const bool answered = WaitFor([&] { return m_Seen.AnswerCount() == count; });
        Settle();
        return answered;
    }
    // Ids are positions counted from 1, so id 1 is element 0. Pass only an id that SentIds
    // returned: 0 or an id not sent yet would read outside the list.
    std::string SentBody(uint32_t id) { return m_Seen.Sent()[id - 1].body; }
    // Plays the service's reply to the request with this message id: message type 5 for a success,
    // 7 for an error. The body of a success is JSON, that of an error a code and a text parted by
    // a semicolon.
    void Reply(uint32_t msgId, bool ok, const std::string& body) {
        m_Core->HandleResponseMessage(ok ? 5 : 7, msgId, body.data(), uint32_t(body.size()));
        Settle();
    }
    void Browse(int id, const std::string& request, const std::string& path) {
        OnEngine([&] { Engine().RequestBrowseFile(id, Json(request), path); });
        Settle();
    }
    void PutFile(int id, const std::string& request) {
        OnEngine([&] { Engine().RequestBrowsePutFile(id, Json(request)); });
        Settle();
    }
    // Uses lstat so that a link itself counts, even one that leads nowhere; stat would report such
    // a leftover as absent.
    static bool Exists(const std::string& path) {
        struct stat st {};
        return ::lstat(path.c_str(), &st) == 0;
    }
    // Names in the folder (hidden ones too).
    Strings Listing(const std::string& folder) {
        Strings names;
        for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename());
        // The directory iterator yields names in no fixed order; sorting makes two listings
        // comparable.
        std::sort(names.begin(), names.end());
        return names;
    }

    CBrowseAgent m_Seen;
};

TEST_F(BrowseCommandsTest, AJsonRequestWithoutAnAnswerIn420SecondsIsAnsweredTimeoutOnce) {
    OnEngine([&] { Engine().RequestBrowseFolder(7, Json(R"({"folderid":12})")); });
    ASSERT_TRUE(WaitSent(202, 1));
    // 419 seconds end one second short of the limit, so there must be no answer yet; the 2 seconds
    // that follow make 421 and pass it.
    Advance(419, 10);
    EXPECT_EQ(m_Seen.AnswerCount(), 0u);
    Advance(2);
    ASSERT_TRUE(WaitFor([&] { return m_Seen.AnswerCount() == 1; })) << m_Log.All();
    EXPECT_EQ(m_Seen.TakeAnswers(), Strings{R"(browse-folder#7 {"folderid":12,"error":"TIMEOUT"})"});
    // The late answer finds no request.
    Reply(SentIds(202).back(), true, R"({"items":[]})");
    EXPECT_EQ(m_Seen.AnswerCount(), 0u);
}

TEST_F(BrowseCommandsTest, RequestsTheEngineDropsWhenItStopsAreAnswered) {
    const std::string target = m_Folder.File("view.txt");
    OnEngine([&] { Engine().RequestBrowseFolder(1, Json(R"({"folderid":12})")); });
    Browse(2, R"({"fileid":5})", target);
    // The content path does not exist, so this request fails by itself before the restart, while
    // the two before it still wait for a reply.
    PutFile(3, R"({"parentid":9,"contentpath":"/nonexistent","filepath":"x","md5":"abc"})");
    ASSERT_TRUE(WaitSent(202, 1));
    ASSERT_TRUE(WaitSent(208, 1));
    ASSERT_TRUE(WaitAnswers(1));
    // The put file ended at once (no content to push); the other two wait for the service.
    Strings answers = m_Seen.TakeAnswers();
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_NE(answers[0].find(R"("error":"PUSH_FAILED")"), std::string::npos) << answers[0];
    // Two requests are open at this point, so the restart must bring exactly two answers. The put
    // file already has its own and must not get a second.
    OnEngine([&] { Engine().RestartEngine(); });
    Settle();
    answers = m_Seen.TakeAnswers();
    // Sorted so that the order in which the engine drops its commands does not matter. browse-file
    // comes before browse-folder, since i sorts before o.
    std::sort(answers.begin(), answers.end());
    EXPECT_EQ(answers, (Strings{R"(browse-file#2 {"fileid":5,"error":"TIMEOUT"})",
                                R"(browse-folder#1 {"folderid":12,"error":"TIMEOUT"})"}));
}

TEST_F(BrowseCommandsTest, APutFileDroppedByARestartWhileItsContentIsPushedIsAnsweredOnce) {
    const std::string content = m_Folder.Write("small.txt", "hello");
    PutFile(1, R"({"parentid":9,"contentpath":")" + content + R"(","filepath":"f","md5":"abc"})");
    // Waiting for the push makes sure that the restart meets the command while its content is
    // under way, not at an earlier stage.
    ASSERT_TRUE(WaitFor([&] { return m_Seen.Pushes().size() == 1; }));
    Settle();
    EXPECT_EQ(m_Seen.AnswerCount(), 0u);
    OnEngine([&] { Engine().RestartEngine(); });
    Settle();
    EXPECT_EQ(m_Seen.TakeAnswers(), Strings{R"(browse-putfile#1 {"parentid":9,"contentpath":")" + content +
                                            R"(","filepath":"f","md5":"abc","error":"TIMEOUT"})"});
    // The push's late result finds no command and answers nothing more.
    OnEngine([&] {
        // The request id noted with the push is what would lead this result to its command. The
        // restart has dropped that command, so the success must go nowhere.
        Engine().UpdateScheduler().ProcessFileResponse(m_Seen.Pushes()[0].m_RequestId, UPLOAD_RESPONSE, os::kSuccess,
                                                      {{"fileid", "77"}});
    });
    Settle();
    EXPECT_EQ(m_Seen.AnswerCount(), 0u);
}

TEST_F(BrowseCommandsTest, APutFileDroppedWhileItsContentIsPushedHasItsPushAborted) {
    const std::string content = m_Folder.Write("pushed.txt", "hello");
    PutFile(1, R"({"parentid":9,"contentpath":")" + content + R"(","filepath":"f","md5":"abc"})");
    ASSERT_TRUE(WaitFor([&] { return m_Seen.Pushes().size() == 1; }));
    Settle();
    // Read before the restart, because the abort must name this very push.
    const int64_t push = m_Seen.Pushes()[0].m_RequestId;
    EXPECT_TRUE(m_Seen.Aborts().empty());
    OnEngine([&] { Engine().RestartEngine(); });
    Settle();
    // Told "TIMEOUT", the program must not find the file on the service after all.
    EXPECT_EQ(m_Seen.Aborts(), Strings{"push:" + std::to_string(push)});
    ASSERT_EQ(m_Seen.AnswerCount(), 1u);
    EXPECT_NE(m_Seen.TakeAnswers()[0].find(R"("error":"TIMEOUT")"), std::string::npos);
}

TEST_F(BrowseCommandsTest, ABrowseCommandAskedWhileTheEngineIsStoppedIsSentOnceItRunsAgain) {
    OnEngine([&] { Engine().StopEngine(); });
    ASSERT_EQ(Status(), CUpdateEngine::ENGINE_STOPPED);
    OnEngine([&] { Engine().RequestBrowseCommand(4, Json(R"({"command":"getFolderSize","folderid":3})")); });
    Settle();
    // No request and no answer: while the engine is stopped the command is held back, not refused.
    EXPECT_TRUE(SentIds(213).empty());
    EXPECT_EQ(m_Seen.AnswerCount(), 0u);
    OnEngine([&] { Engine().StartEngine(); });
    ASSERT_EQ(Status(), CUpdateEngine::ENGINE_STARTED);
    ASSERT_TRUE(WaitSent(213, 1)) << m_Log.All();
    const uint32_t id = SentIds(213)[0];
    EXPECT_NE(SentBody(id).find(R"("command":"getFolderSize")"), std::string::npos) << SentBody(id);
    Reply(id, true, R"({"size":12})");
    ASSERT_TRUE(WaitAnswers(1));
    const Strings answers = m_Seen.TakeAnswers();
    ASSERT_EQ(answers.size(), 1u);
    // The answer joins the service's reply with the members of the request. Only its start and the
    // single members are checked, which leaves the order of the members open.
    EXPECT_EQ(answers[0].rfind("browse-command#4 {", 0), 0u) << answers[0];
    EXPECT_NE(answers[0].find(R"("size":12)"), std::string::npos) << answers[0];
    EXPECT_NE(answers[0].find(R"("folderid":3)"), std::string::npos) << answers[0];
}

TEST_F(BrowseCommandsTest, BrowseFolderAnswersTheListingAsItCameAndErrorsWithTheRequestsMembers) {
    OnEngine([&] { Engine().RequestBrowseFolder(1, Json(R"({"folderid":12})")); });
    OnEngine([&] { Engine().RequestBrowseFolder(2, Json(R"({"folderid":13})")); });
    ASSERT_TRUE(WaitSent(202, 2));
    auto ids = SentIds(202);
    ASSERT_EQ(ids.size(), 2u);
    // The ids follow the order of sending, so ids[0] belongs to request 1 and ids[1] to request 2.
    // The success passes through unchanged, whereas the error gets the request's folderid so that
    // the program can tell what failed.
    Reply(ids[0], true, R"({"items":[1]})");
    Reply(ids[1], false, "NOT_FOUND;no such folder");
    EXPECT_EQ(m_Seen.TakeAnswers(), (Strings{R"(browse-folder#1 {"items":[1]})",
                                             R"(browse-folder#2 {"folderid":13,"error":"NOT_FOUND;no such folder"})"}));
}

TEST_F(BrowseCommandsTest, BrowseFileDownloadsBesideTheTargetAndRenamesWhenComplete) {
    const std::string target = m_Folder.File("view.txt");
    Browse(4, R"({"fileid":55,"projectid":"P","currentmd5":"old"})", target);
    ASSERT_TRUE(WaitSent(208, 1));
    // Only fileid and projectid go to the service; currentmd5 is left out of the message.
    EXPECT_EQ(SentBody(SentIds(208).back()), R"({"fileid":55,"projectid":"P"})");
    Reply(SentIds(208).back(), true, R"({"transfer_fileid":900,"offset":0,"size":5,"md5":"m"})");
    // The program is answered as soon as the service has described the transfer, before any
    // content has arrived. The finished download at the end of the test therefore adds no second
    // answer.
    EXPECT_EQ(m_Seen.TakeAnswers(),
              Strings{R"(browse-file#4 {"transfer_fileid":900,"offset":0,"size":5,"md5":"m","fileid":55})"});
    auto downloads = m_Seen.Downloads();
    ASSERT_EQ(downloads.size(), 1u);
    // The engine picks the temporary name, so the test reads it from the download request. It must
    // lie in the target's own folder: a rename there stays within one file system and puts the
    // complete file in place in one step.
    const std::string temporary = downloads[0].m_DestinationPath;
    EXPECT_EQ(temporary.substr(0, temporary.find_last_of('/')), m_Folder.Path());
    EXPECT_NE(temporary, target);
    EXPECT_FALSE(Exists(target));
    // The recording agent transfers nothing, so the test writes the content itself and then
    // reports transfer 900 as finished, which sets off the rename.
    std::ofstream(temporary) << "hello";
    OnEngine([&] { Engine().FileCache().OnRequestFinished(900, os::kSuccess, "", "", ""); });
    Settle();
    std::ifstream in(target);
    std::string content;
    in >> content;
    EXPECT_EQ(content, "hello");
    EXPECT_FALSE(Exists(temporary));
    EXPECT_EQ(m_Seen.AnswerCount(), 0u);
}

TEST_F(BrowseCommandsTest, HostileBrowseTargetsAreRefusedAndNothingIsWritten) {
    const std::string outside = m_Folder.File("outside.txt");
    std::ofstream(outside) << "keep";
    // Writing through this link would change outside.txt, whose content is compared at the end.
    ASSERT_EQ(::symlink(outside.c_str(), m_Folder.File("link.txt").c_str()), 0);
    ASSERT_EQ(::mkdir(m_Folder.File("dir").c_str(), 0700), 0);
    ASSERT_EQ(::mkfifo(m_Folder.File("fifo").c_str(), 0600), 0);
    struct SCase {
        const char* what;
        // A std::string and not a C string, for the case with a NUL inside: built with the length
        // 4, it keeps the b after the zero byte, where a C string would end at /a.
        std::string path;
    } cases[] = {
        {"relative", "view.txt"},
        {"parent step", m_Folder.File("dir") + "/../view.txt"},
        {"link at the target", m_Folder.File("link.txt")},
        {"folder at the target", m_Folder.File("dir")},
        {"FIFO at the target", m_Folder.File("fifo")},
        {"missing parent", m_Folder.File("none") + "/view.txt"},
        {"NUL inside", m_Folder.Path() + std::string("/a\0b", 4)},
        {"empty", ""},
    };
    // Taken after the link, the folder and the FIFO were made, so a file added by a refused
    // request, even a temporary one, shows up as a difference.
    const Strings before = Listing(m_Folder.Path());
    int id = 10;
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.what);
        Browse(++id, R"({"fileid":55})", c.path);
        ASSERT_TRUE(WaitAnswers(1));
        EXPECT_EQ(m_Seen.TakeAnswers(),
                  Strings{"browse-file#" + std::to_string(id) + R"( {"fileid":55,"error":"INVALID_PATH"})"});
    }
    // All the targets are refused before the service is asked.
    EXPECT_TRUE(SentIds(208).empty());
    EXPECT_EQ(Listing(m_Folder.Path()), before);
    std::ifstream in(outside);
    std::string content;
    in >> content;
    EXPECT_EQ(content, "keep");
}

TEST_F(BrowseCommandsTest, BrowseFileChecksTheFileIdAndTheReply) {
    const std::string target = m_Folder.File("view.txt");
    // The fileid is text instead of a number, which is refused even though the target is fine.
    Browse(1, R"({"fileid":"55"})", target);
    ASSERT_TRUE(WaitAnswers(1));
    EXPECT_EQ(m_Seen.TakeAnswers(), Strings{R"(browse-file#1 {"fileid":"55","error":"INVALID_RESPONSE"})"});
    Browse(2, R"({"fileid":55})", target);
    // A count of 1 after the second request also shows that the first one was never sent.
    ASSERT_TRUE(WaitSent(208, 1));
    // Here the reply is at fault: its transfer_fileid is text, so no download may start from it.
    Reply(SentIds(208).back(), true, R"({"transfer_fileid":"900","offset":0,"size":5,"md5":"m"})");
    EXPECT_EQ(m_Seen.TakeAnswers(), Strings{R"(browse-file#2 {"fileid":55,"error":"INVALID_RESPONSE"})"});
    Browse(3, R"({"fileid":55})", target);
    ASSERT_TRUE(WaitSent(208, 2));
    Reply(SentIds(208).back(), false, "NOT_FOUND;gone");
    EXPECT_EQ(m_Seen.TakeAnswers(), Strings{R"(browse-file#3 {"fileid":55,"error":"NOT_FOUND;gone"})"});
    EXPECT_TRUE(m_Seen.Downloads().empty());
    EXPECT_FALSE(Exists(target));
}

TEST_F(BrowseCommandsTest, ACancelEndsTheDownloadAndLeavesNoFile) {
    const std::string target = m_Folder.File("view.txt");
    // A cancel without a command does nothing.
    OnEngine([&] { Engine().RequestCancelBrowseFile(4); });
    Browse(4, R"({"fileid":55})", target);
    ASSERT_TRUE(WaitSent(208, 1));
    Reply(SentIds(208).back(), true, R"({"transfer_fileid":901,"offset":0,"size":5,"md5":"m"})");
    // Removes the answer to the browse request itself, which is not what this test is about.
    m_Seen.TakeAnswers();
    const std::string temporary = m_Seen.Downloads().at(0).m_DestinationPath;
    // The test has written nothing here and the agent only noted the download, so it is the engine
    // that creates the file before the transfer begins. Without this check, its absence at the end
    // would prove nothing.
    EXPECT_TRUE(Exists(temporary));
    // An interrupted transfer keeps its MD5 state beside the partial file so it can resume.
    std::ofstream(temporary + ".md5") << "state";
    OnEngine([&] { Engine().RequestCancelBrowseFile(4); });
    Settle();
    EXPECT_EQ(m_Seen.Aborts(), Strings{"download:901"});
    // The cancel only asks the agent to abort. The end of the transfer is reported separately,
    // here by the test, and the leftovers are checked after it.
    OnEngine([&] { Engine().FileCache().OnRequestFinished(901, os::kOperationInterrupted, "", "aborted", ""); });
    Settle();
    EXPECT_FALSE(Exists(temporary));
    EXPECT_FALSE(Exists(temporary + ".md5"));
    EXPECT_FALSE(Exists(target));
    EXPECT_EQ(CommandsBesideTheProjectList(), 0u);
}

TEST_F(BrowseCommandsTest, APutFileAnnouncesItsWhole64BitSize) {
    const std::string big = m_Folder.File("big.bin");
    {
        const int fd = ::open(big.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::ftruncate(fd, 6LL << 30), 0);  // sparse: no 6 GiB written
        ::close(fd);
    }
    PutFile(1, R"({"parentid":9,"contentpath":")" + big + R"(","filepath":"/docs/big.bin","md5":"abc"})");
    ASSERT_TRUE(WaitFor([&] { return m_Seen.Pushes().size() == 1; }));
    Settle();
    auto pushes = m_Seen.Pushes();
    ASSERT_EQ(pushes.size(), 1u);
    EXPECT_EQ(pushes[0].m_MessageType, 214);
    // 6LL << 30 is 6442450944, which does not fit into 32 bits; cut to 32 bits it would show up as
    // 2147483648.
    EXPECT_EQ(pushes[0].m_TransferSize, 6LL << 30);
    // The engine adds the size and keeps the two paths out of the message.
    EXPECT_EQ(pushes[0].m_RequestBody, R"({"parentid":9,"md5":"abc","size":6442450944})");
    EXPECT_EQ(pushes[0].m_Md5, "abc");
    // The push's result is the answer, completed with the request.
    OnEngine([&] {
        // The fields of the result arrive as text. In the answer the fileid becomes the number 77,
        // while the status stays a string.
        Engine().UpdateScheduler().ProcessFileResponse(pushes[0].m_RequestId, UPLOAD_RESPONSE, os::kSuccess,
                                                      {{"fileid", "77"}, {"status", "ok"}});
    });
    ASSERT_TRUE(WaitAnswers(1));
    EXPECT_EQ(m_Seen.TakeAnswers(),
              Strings{R"(browse-putfile#1 {"fileid":77,"status":"ok","parentid":9,"contentpath":")" + big +
                      R"(","filepath":"/docs/big.bin","md5":"abc"})"});
}

TEST_F(BrowseCommandsTest, ThePutFileMd5IsComputedOffTheEngineThreadFromRegularFilesOnly) {
    const std::string small = m_Folder.Write("small.txt", "hello");
    // A plain open of a FIFO for reading blocks until a writer comes, and none does here, so this
    // case passes only if the engine does not wait for one.
    ASSERT_EQ(::mkfifo(m_Folder.File("fifo").c_str(), 0600), 0);
    struct SCase {
        const char* what;
        std::string path;
        // For the missing file the text stops before the status number, which leaves that number
        // open; the FIFO and the folder must both give 9.
        std::string expect;  // part of the answer, or of the push body
        bool pushed;
    } cases[] = {
        {"regular file", small, R"("md5":"5d41402abc4b2a76b9719d911017c592","size":5)", true},
        {"FIFO", m_Folder.File("fifo"), R"("error":"MD5_FAILED","statuscode":9)", false},
        {"folder", m_Folder.Path(), R"("error":"MD5_FAILED","statuscode":9)", false},
        {"missing", m_Folder.File("none"), R"("error":"MD5_FAILED","statuscode":)", false},
    };
    int id = 0;
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.what);
        // Pushes pile up over the cases, whereas TakeAnswers empties the answers. A push is
        // therefore counted from this value, an answer from zero.
        const size_t pushes = m_Seen.Pushes().size();
        // Without an md5 member, unlike the other put-file requests, so the engine has to compute
        // the hash from the content.
        PutFile(++id, R"({"parentid":9,"contentpath":")" + c.path + R"(","filepath":"f"})");
        if (c.pushed) {
            ASSERT_TRUE(WaitFor([&] { return m_Seen.Pushes().size() == pushes + 1; }));
            EXPECT_NE(m_Seen.Pushes().back().m_RequestBody.find(c.expect), std::string::npos)
                << m_Seen.Pushes().back().m_RequestBody;
        } else {
            ASSERT_TRUE(WaitFor([&] { return m_Seen.AnswerCount() == 1; }));
            const std::string answer = m_Seen.TakeAnswers().at(0);
            EXPECT_NE(answer.find(c.expect), std::string::npos) << answer;
        }
    }
}

}  // namespace
}  // namespace velko::sync
