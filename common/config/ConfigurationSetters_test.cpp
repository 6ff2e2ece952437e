#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <optional>

#include "common/base/Logger.h"
#include "common/config/ConfigStore.h"
#include "common/config/Configuration.h"
#include "common/config/PropertyList.h"
#include "common/config/testing/ConfigTestSupport.h"
#include "common/os/Files.h"
#include "tests/support/TempFolder.h"

namespace velko {
namespace {


class CRecorder : public INotificationManager {
public:
    void AddClient(CNotificationClient*) override {}
    void RemoveClient(CNotificationClient*) override {}
    void NotifyAgentSettingsChanged(unsigned hint) override { posts.push_back("hint " + std::to_string(hint)); }
    void NotifyAgentEvent(const std::string& name, const std::vector<std::pair<std::string, std::string>>& p) override {
        std::string text = "event " + name;
        for (const auto& [k, v] : p) text += " " + k + "=" + v;
        posts.push_back(text);
    }
    std::vector<std::string> posts;
};

class ConfigSetters : public ::testing::Test {
protected:
    void SetUp() override {
        m_Home = m_Tmp.Path();
        m_Settings.emplace(m_Home, &m_Recorder);
        m_Folder = m_Home + "/.config/com.brimo.zmr";
        ASSERT_TRUE(CreateFolder(m_Folder, true));
        m_Config = std::make_unique<CConfiguration>();
        m_Config->SetSecretReader([](const std::string&, const std::string&, std::string&) { return false; });
        m_Config->LoadSettings("1");
        m_Log.SetTraceLevel(6);  // the load set the file's level
    }
    void TearDown() override {
        m_Config.reset();
        m_Settings.reset();
    }
    config::CPropertyReader UserInfo() { return config::CPropertyReader(m_Folder + "/user_info.plist"); }

    velko::testing::CTempFolder m_Tmp;
    std::string m_Home, m_Folder;
    std::optional<testing_config::CPrivateSettingsHome> m_Settings;
    CRecorder m_Recorder;
    CMemoryLogger m_Log{6};
    std::unique_ptr<CConfiguration> m_Config;
};

TEST_F(ConfigSetters, WriteOnlyWhenChangedAndKeepOtherKeys) {
    config::CPropertyWriter seed(m_Folder + "/user_info.plist");
    seed.Put("rcid", "42");
    ASSERT_TRUE(seed.Update());

    m_Config->UpdateBackupEnabled(true);  // already true
    m_Config->SetFullRescanInterval(86400.0);
    EXPECT_TRUE(m_Recorder.posts.empty());
    EXPECT_FALSE(UserInfo().Has("backup_enabled"));

    m_Config->UpdateBackupEnabled(false);
    m_Config->SetFSAUploadLimit(int64_t(1) << 40);
    m_Config->SetCellId("c-9");
    m_Config->UpdateSyncFilter("*.bak");
    m_Config->SetFullUtf8Support(!m_Config->full_utf8);
    m_Config->UpdateAllowRemoteAccess(false);
    EXPECT_EQ(m_Recorder.posts,
              (std::vector<std::string>{"hint 16384", "hint 16384", "hint 16384", "hint 32768", "hint 16386", "hint 8192"}));
    auto info = UserInfo();
    EXPECT_EQ(info.GetString("rcid"), "42");
    EXPECT_FALSE(info.GetBool("backup_enabled", true));
    EXPECT_EQ(info.GetLongLong("fsa_upload_speed", 0), int64_t(1) << 40);
    EXPECT_EQ(info.GetString("cell_id"), "c-9");
    EXPECT_EQ(info.GetString("sync_filter"), "*.bak");
    // Reading back gives the same values.
    CConfiguration reread;
    reread.LoadUserInfo();
    EXPECT_FALSE(reread.backup_enabled);
    EXPECT_EQ(reread.cell_id, "c-9");
}

TEST_F(ConfigSetters, FailedWriteKeepsFieldAndPostsNothing) {
    SetConfigBasePath(m_Home + "/missing/folder");
    m_Config->UpdateBackupEnabled(false);
    EXPECT_FALSE(m_Config->backup_enabled);
    EXPECT_TRUE(m_Recorder.posts.empty());
    EXPECT_TRUE(m_Log.Contains("Cannot store configuration param: backup_enabled"));
    EXPECT_FALSE(m_Config->StoreMaxAllowedUploadAndDownloadValues(10, 20));
    EXPECT_TRUE(m_Log.Contains("Cannot store configuration values: max_allowed_upload_speed, max_allowed_download_speed"));
    EXPECT_TRUE(m_Recorder.posts.empty());
}

TEST_F(ConfigSetters, TwoValueSetters) {
    const struct {
        int32_t upload, download;
        std::vector<std::string> posts;
        bool written;
    } cases[] = {
        {-1, -1, {}, false},
        {1000, -1, {"event reload_bandwidth"}, false},  // equal to the field
        {500, -1, {"event reload_bandwidth"}, true},
        {500, -1, {"event reload_bandwidth"}, false},
        {500, 1000, {"event reload_bandwidth"}, false},
        {500, 700, {"event reload_bandwidth"}, true},
    };
    for (const auto& k : cases) {
        m_Recorder.posts.clear();
        std::string before = velko::testing::ReadFile(m_Folder + "/user_info.plist");
        EXPECT_TRUE(m_Config->StoreMaxAllowedUploadAndDownloadValues(k.upload, k.download));
        EXPECT_EQ(m_Recorder.posts, k.posts) << k.upload << "," << k.download;
        EXPECT_EQ(velko::testing::ReadFile(m_Folder + "/user_info.plist") != before, k.written) << k.upload << "," << k.download;
    }
    EXPECT_EQ(m_Config->max_allowed_upload_speed, 500);
    EXPECT_EQ(m_Config->max_allowed_download_speed, 700);
    EXPECT_TRUE(m_Config->StoreMbAndFilesTreshold(int64_t(1) << 35, -1));
    EXPECT_EQ(UserInfo().GetLongLong("min_mb_backup_window_treshold", 0), int64_t(1) << 35);
}

TEST_F(ConfigSetters, BackupPathsAndPolicy) {
    m_Config->policy_backup = -1;
    m_Config->SetBackupPaths({});
    EXPECT_EQ(m_Config->policy_backup, 0);
    EXPECT_FALSE(velko::testing::ReadFile(m_Folder + "/storage_info.plist").find("<string>") != std::string::npos);

    m_Recorder.posts.clear();
    m_Config->SetAgentConfigLocked(true);
    m_Config->SetBackupPaths({"/srv/a", "/srv/b"});
    EXPECT_EQ(m_Config->policy_backup, 1);
    EXPECT_TRUE(m_Log.Contains("Backup paths changed: policy=1 paths=/srv/a /srv/b status=1"));
    // Locked config, policy 0 -> 1 (0x4000), storage paths (0x2), then 0x4000.
    EXPECT_EQ(m_Recorder.posts, (std::vector<std::string>{"hint 16384", "hint 16384", "hint 2", "hint 16384"}));
    EXPECT_TRUE(m_Config->LoadStorageInfo());
    std::string path = "/srv/b/y";
    EXPECT_TRUE(m_Config->m_StorageConfiguration->IsPathStored(CParsedPath(path, 1)));
}

TEST_F(ConfigSetters, SyncProjectsPolicyReportsChangedIds) {
    m_Config->SetSyncProjectsPolicy({{"p2", "<project id=\"p2\"/>"}, {"p1", "a"}});
    EXPECT_EQ(m_Config->policy_projects, 1);
    EXPECT_EQ(m_Recorder.posts.back(), "event projects-policy-changed projects-ids=p1 p2");
    m_Recorder.posts.clear();
    m_Config->SetSyncProjectsPolicy({{"p1", "a"}, {"p3", "c"}});
    EXPECT_EQ(m_Recorder.posts, (std::vector<std::string>{"hint 16384", "event projects-policy-changed projects-ids=p3"}));
    config::CPropertyReader stored;
    ASSERT_TRUE(UserInfo().Get("sync_projects_policy", stored));
    EXPECT_FALSE(stored.Has("p2"));
    EXPECT_EQ(stored.GetString("p3"), "c");
}

TEST_F(ConfigSetters, ClusterAccountAndFileSize) {
    EXPECT_TRUE(m_Config->SetCluster("web.test", "svc.test", "api.test"));
    EXPECT_EQ(m_Config->server, "svc.test");
    config::CPropertyReader serverInfo(m_Folder + "/server_info.plist");
    EXPECT_EQ(serverInfo.GetString("web_server"), "web.test");
    EXPECT_EQ(serverInfo.GetString("api_server"), "api.test");
    EXPECT_EQ(m_Recorder.posts, std::vector<std::string>{"hint 1"});

    m_Recorder.posts.clear();
    EXPECT_FALSE(m_Config->UpdateAccount(std::nullopt, std::nullopt, m_Config->email, std::nullopt, std::nullopt));
    EXPECT_TRUE(m_Config->UpdateAccount("u", "id", std::nullopt, "Full", std::nullopt));
    EXPECT_EQ(UserInfo().GetString("full_name"), "Full");
    EXPECT_EQ(m_Recorder.posts, std::vector<std::string>{"hint 16384"});

    m_Recorder.posts.clear();
    m_Config->SetMaxStoredFileSize(0);  // equals the current limit
    m_Config->SetMaxStoredFileSize(10);
    EXPECT_EQ(m_Recorder.posts, std::vector<std::string>{"hint 2"});
    EXPECT_TRUE(m_Config->LoadFilterInfo());
    EXPECT_EQ(m_Config->m_StorageConfiguration->FilterConfiguration()->MaxFileSize(), 10485760);

    m_Recorder.posts.clear();
    m_Config->UpdateBannedVolumes(true, true, true);
    EXPECT_TRUE(m_Recorder.posts.empty());
    m_Config->UpdateBannedVolumes(false, true, true);
    EXPECT_EQ(m_Recorder.posts, std::vector<std::string>{"hint 2"});
}

// A settings file that cannot be written is named in the log with the reason, after the line's
// own sentence. A folder where the file belongs makes the write fail (EISDIR) even for root.
TEST_F(ConfigSetters, AFailedWriteIsLoggedWithTheFileAndTheReason) {
    const std::string reason = strerror(EISDIR);
    struct SCase {
        const char* file;
        const char* sentence;
        std::function<void(CConfiguration&)> change;
    };
    const SCase cases[] = {
        {"user_info.plist", "Cannot update account: ",
         [](CConfiguration& c) { c.UpdateAccount("u", "id", std::nullopt, std::nullopt, std::nullopt); }},
        {"user_info.plist", "UpdateBannedVolumes: cannot open file. ",
         [](CConfiguration& c) { c.UpdateBannedVolumes(!c.network_drive_share, true, true); }},
        {"user_info.plist", "Cannot store configuration param: policy_backup_paths: ",
         [](CConfiguration& c) { c.SetBackupPaths({"/somewhere"}); }},
        {"filter_info.plist", "Cannot store configuration param: max_file_size: ",
         [](CConfiguration& c) { c.SetMaxStoredFileSize(10); }},
        {"server_info.plist", "Cannot update cluster settings: ",
         [](CConfiguration& c) { c.SetCluster("web.test", c.server, "api.test"); }},
        {"storage_info.plist", "Cannot store storage paths: ",
         [](CConfiguration& c) { c.ChangeStoragePaths({"/somewhere"}); }},
        {"excluded_files.plist", "Cannot store excluded files: ",
         [](CConfiguration& c) { c.AddExcludedFiles({"/somewhere/file"}); }},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.sentence);
        const std::string path = m_Folder + "/" + c.file;
        unlink(path.c_str());
        ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
        m_Log.Clear();
        c.change(*m_Config);
        EXPECT_TRUE(m_Log.Contains(c.sentence + path + ": " + reason)) << ::testing::PrintToString(m_Log.Lines());
        ASSERT_EQ(rmdir(path.c_str()), 0);
    }
}

}  // namespace
}  // namespace velko
