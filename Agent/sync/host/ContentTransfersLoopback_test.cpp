// Content transfers over loopback: a real file cached and pushed through the real store module,
// its chunk upload and session, into the service emulator's project model, whose JSON answer
// (with the file key) comes back to the engine's side as the result map, while no log line shows
// the key.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <mutex>

#include "Agent/shell/session/testing/LoggedInSession.h"
#include "Agent/store/BackupTestSupport.h"
#include "Agent/store/StoreModule.h"
#include "Agent/sync/engine/RequestTexts.h"
#include "Agent/sync/host/ContentTransfers.h"
#include "common/config/StorageConfiguration.h"
#include "common/data/Json.h"
#include "common/os/Files.h"

namespace velko::sync {
namespace {

// What reached the engine's side; completions run on the store's worker.
class CLockedResults : public IContentTransferResults {
public:
    void OnUploadRequestFinished(int64_t id, os::EStatusCode status, const StringMap& map) override {
        std::lock_guard<std::mutex> lock(m_Lock);
        m_Finished.push_back({id, status, map});
    }
    void OnUploadRequestAborted(int64_t id) override {
        std::lock_guard<std::mutex> lock(m_Lock);
        m_Finished.push_back({id, os::kOperationInterrupted, {{"aborted", "1"}}});
    }
    void OnCopyRequestFinished(int64_t id, os::EStatusCode status, const StringMap& map) override {
        std::lock_guard<std::mutex> lock(m_Lock);
        m_Finished.push_back({id, status, map});
    }
    void OnDownloadRequestFinished(int64_t, os::EStatusCode, const std::string&, const std::string&,
                                   const std::string&) override {}
    CEntropyCalculatorInterface* CreateEntropyCalculator(int64_t size, const std::string& path) override {
        return CEntropyCalculator::CreateEntropyCalculator(size, path);
    }
    struct SResult {
        int64_t id;
        os::EStatusCode status;
        StringMap map;
    };
    std::vector<SResult> Results() {
        std::lock_guard<std::mutex> lock(m_Lock);
        return m_Finished;
    }

private:
    std::mutex m_Lock;
    std::vector<SResult> m_Finished;  // guarded by m_Lock
};

class ContentTransfersLoopbackTest : public session_test::CLoggedInSessionTest {
protected:
    void BeforeInitialize() override {
        m_Config->work_path = m_Tmp.Path() + "/work";
        m_Root = m_Tmp.Path() + "/Projects";
        ASSERT_TRUE(CreateFolder(m_Root, true));
        // Unscaled: a loaded machine must not take a slow ping answer for a dead connection.
        m_Session->SetTimeScale(1.0);
    }
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(StartSession());
        m_Log.SetTraceLevel(4);
        m_Store = std::make_unique<CStoreModule>();
        ASSERT_TRUE(m_Store->Initialize(m_Config.get(), m_Session.get()));
        m_StoreContent = std::make_unique<CStoreModuleContent>(*m_Store);
        m_Content = std::make_unique<CContentTransfers>(&m_Results, m_StoreContent.get(), m_Session.get(), nullptr);
        ASSERT_NO_FATAL_FAILURE(LogIn());
    }
    void TearDown() override {
        if (m_Content) m_Content->Detach();
        if (m_Store) m_Store->Halt();
        StopSession();
    }

    bool Control(const std::string& request, rapidjson::Document& doc) {
        const std::string answer = m_Emulator.Control(request);
        return answer.find("\"ok\": true") != std::string::npos && json::ParseObject(doc, answer);
    }
    // The result for the request id once it arrived.
    CLockedResults::SResult ResultFor(int64_t id) {
        CLockedResults::SResult found{0, os::kFailure, {}};
        EXPECT_TRUE(Pump([&] {
            for (const auto& r : m_Results.Results())
                if (r.id == id) found = r;
            return found.id == id;
        }, 60));
        return found;
    }
    // Caches the file, then pushes its copy as a new file of the folder.
    CLockedResults::SResult CacheAndPush(int64_t id, const std::string& path, const std::string& projectId) {
        struct stat st {};
        EXPECT_EQ(stat(path.c_str(), &st), 0);
        m_Content->RequestCacheFile({id, path, projectId, st.st_mtime, st.st_size, false});
        const CLockedResults::SResult cached = ResultFor(id);
        EXPECT_EQ(cached.status, os::kSuccess);
        const std::string name = path.substr(path.rfind('/') + 1);
        SPushRequest push;
        push.m_RequestId = id + 1000;
        push.m_RequestCachePath = path;
        push.m_CachePath = cached.map.count("cached-path") ? cached.map.at("cached-path") : "";
        push.m_MessageType = 158;
        push.m_Md5 = cached.map.count("md5") ? cached.map.at("md5") : "";
        push.m_RequestBody = GenerateRequestXml(
            "cl_sync_push_file", {{"projectid", projectId}, {"parentid", projectId}, {"filename", name},
                                  {"size", std::to_string(st.st_size)}, {"timestamp", std::to_string(st.st_mtime)},
                                  {"offset", "0"}, {"md5", push.m_Md5}});
        m_Content->RequestPushFile(push);
        return ResultFor(id + 1000);
    }

    velko::testing::CTempFolder m_Tmp;
    std::string m_Root;
    CMemoryLogger m_Log{4};
    CLockedResults m_Results;
    std::unique_ptr<CStoreModule> m_Store;
    std::unique_ptr<CStoreModuleContent> m_StoreContent;
    std::unique_ptr<CContentTransfers> m_Content;
};

TEST_F(ContentTransfersLoopbackTest, APushedFileBecomesTheServicesAndItsKeyStaysOutOfTheLog) {
    rapidjson::Document doc;
    ASSERT_TRUE(Control(R"({"op": "team_user", "user_id": 1001, "name": "Ann", "rcids": ["R1"]})", doc));
    ASSERT_TRUE(Control(R"({"op": "project_add", "owner": 1001, "name": "Plans"})", doc));
    const std::string projectId = doc["projectid"].GetString();
    const std::string content = backup_test::Bytes(300000, 7);
    const std::string path = m_Root + "/Plans/a b&c.bin";
    ASSERT_TRUE(CreateFolder(m_Root + "/Plans", true));
    ASSERT_TRUE(velko::testing::WriteFile(path, content));

    const CLockedResults::SResult pushed = CacheAndPush(1, path, projectId);
    EXPECT_EQ(pushed.status, os::kSuccess);
    ASSERT_EQ(pushed.map.count("filekey"), 1u) << m_Emulator.Log();
    const std::string key = pushed.map.at("filekey");
    EXPECT_EQ(key.size(), 32u);
    EXPECT_FALSE(pushed.map.at("fileid").empty());
    EXPECT_FALSE(pushed.map.at("lut").empty());
    ASSERT_TRUE(Control(R"({"op": "project_model"})", doc));
    const auto& item = doc["projects"][projectId.c_str()]["items"]["a b&c.bin"];
    EXPECT_EQ(std::string(item["md5"].GetString()), backup_test::Md5Hex(content));
    EXPECT_EQ(std::string(item["id"].GetString()), pushed.map.at("fileid"));

    // The same name again as a new file: refused, and the ";" split gives the code.
    const CLockedResults::SResult again = CacheAndPush(2, path, projectId);
    EXPECT_EQ(again.map.count("error") ? again.map.at("error") : "", "EXISTS");

    EXPECT_TRUE(m_Log.Contains("Sync push request finished: ID 1001 status code SUCCESS"));
    for (const std::string& line : m_Log.Lines()) EXPECT_EQ(line.find(key), std::string::npos) << line;
}

// The copy command leaves the name empty; the store keeps one live copy per name and aborts the
// earlier one without its completion, which left the first command waiting for ever.
TEST_F(ContentTransfersLoopbackTest, TwoUnnamedCopiesAtOnceBothFinish) {
    const std::string content = backup_test::Bytes(2 << 20, 3);
    const std::string source = m_Root + "/source.bin";
    ASSERT_TRUE(velko::testing::WriteFile(source, content));
    const std::string md5 = backup_test::Md5Hex(content);
    m_Content->RequestCopyFile({1, "", source, m_Root + "/one.bin", md5, 1600000000, int64_t(content.size())});
    m_Content->RequestCopyFile({2, "", source, m_Root + "/two.bin", md5, 1600000000, int64_t(content.size())});
    for (int64_t id : {1, 2}) {
        const CLockedResults::SResult copied = ResultFor(id);
        EXPECT_EQ(copied.status, os::kSuccess) << id;
        EXPECT_EQ(copied.map.at("md5"), md5);
    }
    EXPECT_EQ(velko::testing::ReadFile(m_Root + "/one.bin"), content);
    EXPECT_EQ(velko::testing::ReadFile(m_Root + "/two.bin"), content);
}

}  // namespace
}  // namespace velko::sync
