// The transfer module over a real session and connection manager, fed by the service emulator on
// loopback: pushed files, refused paths, aborts over existing files, restores of a tree and of
// single files, and a restore resumed after the connection dropped mid-file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <random>

#include "Agent/shell/session/testing/LoggedInSession.h"
#include "Agent/store/transfer/TransferModule.h"
#include "common/data/Json.h"

namespace velko {
namespace {

using velko::testing::ReadFile;
using velko::testing::WriteFile;

// Escapes the two characters that would end or bend a JSON string. Other bytes pass unchanged, so
// the UTF-8 in the paths survives; control characters, which JSON forbids in a string, must not be
// passed in.
std::string JsonText(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

// The seed fixes the content, so a failing comparison fails the same way on the next run. Each
// value is cut to its low byte, which lets zero bytes and bytes above 127 occur.
std::string RandomBytes(size_t n, unsigned seed) {
    std::mt19937 random(seed);
    std::string s(n, '\0');
    for (char& c : s) c = char(random());
    return s;
}

// Gives whole seconds, the unit the tests compare in, and -1 when the file cannot be looked at, so
// a missing file fails a time check instead of matching it.
int64_t MTime(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? int64_t(st.st_mtime) : -1;
}

// Each test sends the emulator a JSON order through Json, lets the agent's loop run until the
// order is answered, then checks both the recorded answers and the files on disk. Module and
// session live for one test.
class TransferEmulatorTest : public session_test::CLoggedInSessionTest {
protected:
    void BeforeInitialize() override {
        m_Config->max_allowed_upload_speed = m_Config->max_allowed_download_speed = 0;
    }
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(StartSession());
        m_Log.SetTraceLevel(4);
        m_Module.SetEventSink([](const std::string&, const auto&) {});
        // Initialize makes the module a client of the session before LogIn, so that the login's
        // OnAuthenticated reaches it and registers the message handlers. Without them the
        // emulator's transfer messages would meet no handler of this module.
        ASSERT_TRUE(m_Module.Initialize(m_Config.get(), m_Session.get()));
        ASSERT_NO_FATAL_FAILURE(LogIn());
        m_Restores = m_Home.Path() + "/Restores";
    }
    void TearDown() override {
        // Halt comes first because it still uses the session pointer to remove the client and its
        // handlers.
        m_Module.Halt();
        StopSession();
    }

    bool LoggedIn() {
        return Pump([&] { return m_Session->ConnectionStatus() == kConnectionStatusLoggedIn; }, 60);
    }
    // The emulator waits for the agent's answers, so the agent's loop runs meanwhile.
    std::string Control(const std::string& request, double seconds = 120) {
        // The request runs on a second thread; made on this one it would block the very loop that
        // has to produce the agent's answers.
        auto answer = std::async(std::launch::async, [&] { return m_Emulator.Control(request); });
        // A wait of zero seconds turns the future into a poll, so the loop keeps turning between
        // looks.
        Pump([&] { return answer.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }, seconds);
        return answer.get();
    }
    rapidjson::Document Json(const std::string& request) {
        rapidjson::Document doc;
        const std::string answer = Control(request);
        // EXPECT and not ASSERT, since ASSERT needs a function returning void. The raw answer is
        // printed, as it tells more than the failed condition.
        EXPECT_TRUE(json::ParseObject(doc, answer)) << answer;
        EXPECT_TRUE(doc.IsObject() && doc.HasMember("ok") && doc["ok"].GetBool()) << answer;
        return doc;
    }
    // Copies the answers in the order they were recorded, so one comparison with a vector checks
    // number, order and text together.
    static std::vector<std::string> Answers(const rapidjson::Value& transfer) {
        std::vector<std::string> out;
        for (const auto& a : transfer["answers"].GetArray()) out.push_back(a.GetString());
        return out;
    }

    CMemoryLogger m_Log{4};
    CTransferModule m_Module;
    std::string m_Restores;
};

TEST_F(TransferEmulatorTest, APushedFileArrivesWholeAndBothAnswersReachTheService) {
    const std::string content = RandomBytes(200000, 1);
    const std::string source = m_Files.File("source");
    ASSERT_TRUE(WriteFile(source, content));
    // Neither "in" nor "a b" exists yet, so the push must create both; the space and the non-ASCII
    // letter have to come through unchanged.
    const std::string target = m_Restores + "/in/a b/ü.bin";
    auto doc = Json("{\"op\": \"push_file\", \"path\": " + JsonText(target) + ", \"source\": " + JsonText(source) +
                    ", \"date_ms\": 1500000000000}");
    // The first answer is HandleTransferFile's and names the path; the second is FeedChunk's, sent
    // when the last chunk finished the file.
    EXPECT_EQ(Answers(doc), (std::vector<std::string>{"cl_ok " + target, "cl_ok"}));
    // 200000 bytes are three chunks of 65536 (196608) and one of 3392.
    EXPECT_EQ(doc["chunks"].GetUint(), 5u);  // four of 64 KiB at most, then the empty end
    EXPECT_EQ(ReadFile(target), content);
    // The pushed date is in milliseconds: 1500000000000 / 1000 gives the 1500000000 expected here.
    EXPECT_EQ(MTime(target), 1500000000);
}

TEST_F(TransferEmulatorTest, RefusedPathsCreateNothingAndAnAbortLeavesTheExistingFileAsItWas) {
    ASSERT_TRUE(CreateFolder(m_Home.Path() + "/elsewhere", true));
    ASSERT_TRUE(CreateFolder(m_Restores, true));
    // The link lies inside Restores but leads out of it, so a check of the path's text alone would
    // let the third path through.
    ASSERT_EQ(symlink((m_Home.Path() + "/elsewhere").c_str(), (m_Restores + "/link").c_str()), 0);
    for (const std::string& path : {m_Home.Path() + "/notallowed/f", m_Restores + "/../escape/f", m_Restores + "/link/f"}) {
        SCOPED_TRACE(path);
        auto doc = Json("{\"op\": \"push_file\", \"path\": " + JsonText(path) + ", \"content\": \"abc\"}");
        EXPECT_EQ(Answers(doc), (std::vector<std::string>{"cl_error 8:Err_InvalidRequest"}));
    }
    // lstat does not follow links, so even a dangling link left under one of these names would be
    // noticed.
    struct stat st {};
    EXPECT_NE(lstat((m_Home.Path() + "/notallowed").c_str(), &st), 0);
    EXPECT_NE(lstat((m_Home.Path() + "/escape").c_str(), &st), 0);
    EXPECT_NE(lstat((m_Home.Path() + "/elsewhere/f").c_str(), &st), 0);

    const std::string existing = m_Restores + "/existing.bin";
    // Old and new content differ in length and in bytes, so a partly overwritten file cannot pass
    // for the old one. The 400000 new bytes need seven chunks of 64 KiB at most, which puts an
    // abort after three in the middle.
    const std::string old = RandomBytes(300000, 2);
    ASSERT_TRUE(WriteFile(existing, old));
    auto doc = Json("{\"op\": \"push_file\", \"path\": " + JsonText(existing) + ", \"content\": " +
                    JsonText(std::string(400000, 'n')) + ", \"abort_after\": 3, \"wait\": false}");
    const unsigned id = doc["id"].GetUint();
    // Answered (the path), then ended by the abort chunk without a further answer.
    bool answered = false;
    // Both conditions are needed: a count of zero is also true before the transfer starts, and an
    // answer is also there while it still runs. Each query pumps the agent's loop, and 200 rounds
    // bound the wait.
    for (int i = 0; i < 200 && !(answered && m_Module.TransferCount() == 0); ++i) {
        auto all = Json("{\"op\": \"transfers\"}");
        for (const auto& t : all["transfers"].GetArray())
            if (t["id"].GetUint() == id) answered = !Answers(t).empty();
    }
    EXPECT_TRUE(answered);
    EXPECT_EQ(m_Module.TransferCount(), 0u);
    EXPECT_EQ(ReadFile(existing), old);
    // A chunk out of order fails the download; the file stays too.
    doc = Json("{\"op\": \"push_file\", \"path\": " + JsonText(existing) + ", \"content\": " +
               JsonText(std::string(400000, 'n')) + ", \"skip_at\": 2}");
    // The path was accepted first, so the refusal comes as a second answer to the same request:
    // FeedChunk passes on the error Store returned.
    EXPECT_EQ(Answers(doc), (std::vector<std::string>{"cl_ok " + existing, "cl_error 8:Err_InvalidRequest"}));
    EXPECT_EQ(ReadFile(existing), old);
}

TEST_F(TransferEmulatorTest, ATreeAndSingleFilesAreRestoredByteForByteWithTheirTimes) {
    const std::string source = m_Files.File("backed up");
    ASSERT_TRUE(CreateFolder(source + "/nested/deeper ü", true));
    ASSERT_TRUE(CreateFolder(source + "/empty folder", true));
    // The sizes run from no bytes at all over less than one 64 KiB chunk to 3 MiB, which is 48 of
    // them.
    const std::vector<std::pair<std::string, std::string>> files = {
        {"zero", ""},
        {"one byte", "x"},
        {"nested/odd size.bin", RandomBytes(65506, 3)},
        {"nested/deeper ü/three MiB", RandomBytes(3 << 20, 4)},
    };
    // Each file gets a time one day after the one before, so a time given to the wrong file shows.
    // The checking loop starts from the same value and relies on the same order.
    int64_t time = 1400000000;
    for (const auto& [name, bytes] : files) {
        ASSERT_TRUE(WriteFile(source + "/" + name, bytes));
        const timespec times[2] = {{time_t(time), 0}, {time_t(time), 0}};
        // Set after the write, which would otherwise replace the time with the present one.
        utimensat(AT_FDCWD, (source + "/" + name).c_str(), times, 0);
        time += 86400;
    }
    const std::string dest = m_Home.Path() + "/restored tree";
    ASSERT_TRUE(WriteFile(m_Home.Path() + "/placeholder", ""));
    auto doc = Json("{\"op\": \"restore\", \"restore_id\": \"T1\", \"destination\": " + JsonText(dest) +
                    ", \"source\": " + JsonText(source) + "}");
    EXPECT_STREQ(doc["start"].GetString(), "cl_ok");
    EXPECT_STREQ(doc["end"].GetString(), "cl_ok");
    for (const auto& f : doc["files"].GetArray())
        EXPECT_EQ(Answers(f), std::vector<std::string>{"cl_ok"}) << f["name"].GetString();
    time = 1400000000;
    for (const auto& [name, bytes] : files) {
        SCOPED_TRACE(name);
        EXPECT_EQ(ReadFile(dest + "/" + name), bytes);
        EXPECT_EQ(MTime(dest + "/" + name), time);
        struct stat st {};
        // The partial file must be gone under its own name once the content stands under the final
        // one.
        EXPECT_NE(lstat((dest + "/" + name + ".restore").c_str(), &st), 0);
        time += 86400;
    }
    struct stat st {};
    // No file brings this folder along, so it has to be created for itself.
    EXPECT_EQ(stat((dest + "/empty folder").c_str(), &st), 0);

    // One file into a third folder that holds an older version: replaced only when complete.
    const std::string single = m_Home.Path() + "/single";
    ASSERT_TRUE(CreateFolder(single, true));
    ASSERT_TRUE(WriteFile(single + "/odd size.bin", "older version"));
    doc = Json("{\"op\": \"restore\", \"restore_id\": \"T2\", \"destination\": " + JsonText(single) +
               ", \"source\": " + JsonText(source + "/nested/odd size.bin") + "}");
    EXPECT_EQ(ReadFile(single + "/odd size.bin"), files[2].second);
    EXPECT_EQ(m_Module.RestoreStatus().totalFiles, 0);
}

TEST_F(TransferEmulatorTest, ARestoreCutByADroppedConnectionResumesFromItsRestoreFile) {
    const std::string source = m_Files.File("big");
    // 4 MiB are 64 chunks of 65536 bytes, so a cut after 20 leaves most of the file to the resume.
    const std::string content = RandomBytes(4 << 20, 5);
    ASSERT_TRUE(WriteFile(source, content));
    const std::string dest = m_Restores + "/resumed";
    auto doc = Json("{\"op\": \"restore\", \"restore_id\": \"D1\", \"destination\": " + JsonText(dest) +
                    ", \"source\": " + JsonText(source) + ", \"drop_file_after\": 20}");
    ASSERT_TRUE(doc.HasMember("dropped"));
    // The loss must be seen before the reconnect; otherwise LoggedIn could succeed at once on the
    // old status.
    ASSERT_TRUE(Pump([&] { return m_Session->ConnectionStatus() != kConnectionStatusLoggedIn; }, 30));
    m_Session->Reconnect();  // at once, not after the back-off
    ASSERT_TRUE(LoggedIn());
    struct stat st {};
    ASSERT_EQ(stat((dest + "/big.restore").c_str(), &st), 0);
    EXPECT_GT(st.st_size, 0);
    // At most 20 * 65536 = 1310720 bytes can be there; fewer are allowed, as the cut may overtake
    // chunks not yet written.
    EXPECT_LE(st.st_size, 20 * 65536);
    doc = Json("{\"op\": \"restore\", \"restore_id\": \"D1\", \"destination\": " + JsonText(dest) +
               ", \"source\": " + JsonText(source) + ", \"resume\": true}");
    ASSERT_EQ(doc["files"].Size(), 1u);
    // The resume must start exactly at the partial file's size: a lower offset would send bytes
    // again, a higher one would leave a gap.
    EXPECT_EQ(doc["files"][0]["offset"].GetInt64(), int64_t(st.st_size));
    EXPECT_EQ(Answers(doc["files"][0]), std::vector<std::string>{"cl_ok"});
    EXPECT_EQ(ReadFile(dest + "/big"), content);
}

TEST_F(TransferEmulatorTest, TheServiceListsFoldersAndAsksForRestoreDestinations) {
    const std::string root = m_Files.File("listed");
    ASSERT_TRUE(CreateFolder(root + "/a", true));
    ASSERT_TRUE(WriteFile(root + "/a/f", "123"));
    auto doc = Json("{\"op\": \"folder_list\", \"path\": " + JsonText(root) + ", \"subfolders\": true, \"files\": true}");
    EXPECT_STREQ(doc["id"].GetString(), "cl_resp_folder_list");
    const auto& tree = doc["tree"];
    ASSERT_EQ(tree.Size(), 2u);
    EXPECT_STREQ(tree[0]["text"].GetString(), root.c_str());
    EXPECT_STREQ(tree[1]["name"].GetString(), "a");
    EXPECT_STREQ(tree[1]["children"][0]["size"].GetString(), "3");
    doc = Json("{\"op\": \"query_restore\", \"path\": \"?\"}");
    // rfind with position 0 can match only at the start, so this tests that the proposed folder
    // lies below Restores.
    EXPECT_EQ(std::string(doc["destination"].GetString()).rfind(m_Restores + "/", 0), 0u);
    EXPECT_FALSE(doc["exists"].GetBool());
    doc = Json("{\"op\": \"notice\", \"type\": 123, \"parameters\": {\"action\": \"x\"}}");
    EXPECT_STREQ(doc["answer"].GetString(), "cl_ok");
}

}  // namespace
}  // namespace velko
