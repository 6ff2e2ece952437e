#include "common/config/Configuration.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <list>
#include <thread>
#include <optional>

#include <gtest/gtest.h>

#include "common/base/Logger.h"
#include "common/base/StopRequest.h"
#include "common/config/ConfigStore.h"
#include "common/config/ConfigurationFolders.h"
#include "common/config/ConfigurationProxy.h"
#include "common/config/PropertyList.h"
#include "common/config/SpeedLimits.h"
#include "common/config/testing/ConfigTestSupport.h"
#include "common/os/Files.h"
#include "common/runtime/RunLoop.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/TempFolder.h"

namespace velko {
namespace {

using velko::testing::CEnvGuard;
using velko::testing::CTempFolder;
using velko::testing::ReadFile;
using velko::testing::WriteFile;

// Records what the settings object posts instead of sending it on the bus.
class CRecordingManager : public INotificationManager {
public:
    void AddClient(CNotificationClient* c) override { clients.push_back(c); }
    void RemoveClient(CNotificationClient* c) override { std::erase(clients, c); }
    void NotifyAgentSettingsChanged(unsigned hint) override { hints.push_back(hint); }
    void NotifyAgentEvent(const std::string& name, const std::vector<std::pair<std::string, std::string>>&) override {
        events.push_back(name);
    }
    std::vector<CNotificationClient*> clients;
    std::vector<unsigned> hints;
    std::vector<std::string> events;
};

class CRecordingClient : public CConfigurationClient {
public:
    void ConfigurationUserInfoChanged() override { calls += "U"; }
    void ConfigurationPrinterInfoChanged() override { calls += "P"; }
    void ConfigurationSharedFoldersChanged() override { calls += "S"; }
    void ConfigurationExcludedFilesChanged() override { calls += "E"; }
    void ConfigurationNetworkAdapterSettingChanged() override { calls += "N"; }
    void ConfigurationCertificateSettingChanged() override { calls += "C"; }
    void ConfigurationAccessInfoChanged() override { calls += "A"; }
    void ConfigurationSyncProjectsChanged() override { calls += "Y"; }
    std::string calls;
};

std::string PlistXml(const std::string& body) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
           "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n<plist version=\"1.0\">\n" +
           body + "\n</plist>\n";
}

class ConfigConfiguration : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(m_Tmp.Path().empty());
        m_Home = m_Tmp.Path() + "/home";
        ASSERT_TRUE(CreateFolder(m_Home, true));
        m_Settings.emplace(m_Home, &m_Manager);
        m_Env.emplace_back("XDG_RUNTIME_DIR", m_Tmp.Path() + "/run");
        for (const char* name : {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"}) {
            m_Env.emplace_back(name, "");
        }
        SetSecretStoreBackend(platform::CSecretStore::kFilesOnly);
        m_Folder = m_Home + "/.config/com.brimo.zmr";
        ASSERT_TRUE(CreateFolder(m_Folder, true));
        ASSERT_EQ(GetConfigurationPath(nullptr), m_Folder);
    }
    void TearDown() override { m_Settings.reset(); }
    std::string File(const std::string& name) const { return m_Folder + "/" + name; }
    void WritePlist(const std::string& name, const std::string& body) {
        ASSERT_TRUE(WriteFile(File(name), PlistXml(body)));
    }
    // The file as a binary property list, converted by plistutil.
    void WriteBinaryPlist(const std::string& name, const std::string& body) {
        const std::string xml = m_Tmp.Path() + "/" + name + ".xml";
        ASSERT_TRUE(WriteFile(xml, PlistXml(body)));
        ASSERT_EQ(velko::testing::RunProgram({"plistutil", "-i", xml, "-o", File(name), "-f", "bin"}, "", ""), 0);
        ASSERT_EQ(ReadFile(File(name)).compare(0, 6, "bplist"), 0);
    }
    bool Stored(const CConfiguration& c, const std::string& path) {
        CParsedPath parsed(path, 1);
        return c.m_StorageConfiguration->IsPathStored(parsed);
    }

    CTempFolder m_Tmp;
    std::string m_Home, m_Folder;
    std::list<CEnvGuard> m_Env;  // guards restore on destruction: never moved
    std::optional<testing_config::CPrivateSettingsHome> m_Settings;
    CRecordingManager m_Manager;
    CMemoryLogger m_Log{6};
};

TEST_F(ConfigConfiguration, LoadsBinaryFixtureFolder) {
    WriteBinaryPlist("user_info.plist", R"(<dict>
        <key>server</key><string>127.0.0.1</string>
        <key>ports</key><string>443,8443</string>
        <key>user</key><string>ada</string>
        <key>rcid</key><string>4711</string>
        <key>team_name</key><string>Ops</string>
        <key>trace_level</key><integer>2</integer>
        <key>file_chunk_size</key><integer>512</integer>
        <key>max_bandwidth_upload</key><integer>-1</integer>
        <key>min_mb_backup_window_treshold</key><integer>1099511627776</integer>
        <key>full_rescan_iterval</key><real>90.5</real>
        <key>secure_delete</key><string>1</string>
        <key>secure_wipe</key><string>true</string>
        <key>restore_enabled</key><integer>0</integer>
        <key>max_allowed_upload_speed</key><string>250kbit</string>
        <key>two_way_sync</key><true/>
        <key>directory_scanner_sleep_factor</key><integer>7</integer>
        <key>full_utf8</key><false/>
    </dict>)");
    WritePlist("finger_prints.plist", "<array><string>00ff10</string><string>not hex</string>"
                                      "<string>AB:CD</string></array>");
    WritePlist("network_adapters.plist", "<array><dict><key>id</key><string>eth0</string><key>mode</key>"
                                         "<integer>2</integer></dict><dict><key>upload_speed</key>"
                                         "<integer>40</integer></dict></array>");
    ASSERT_TRUE(platform::CSecretStore(platform::CSecretStore::kFilesOnly).Store("Quillfen", "4711", "s3cr3t\x01key"));

    CConfiguration c;
    EXPECT_EQ(m_Manager.clients, std::vector<CNotificationClient*>{&c});
    EXPECT_TRUE(c.LoadSettings("1"));
    EXPECT_EQ(c.server, "127.0.0.1");
    EXPECT_EQ(c.m_ConnectionList, (std::vector<SConnectionSettings>{{443, true}, {8443, true}}));
    EXPECT_EQ(c.user, "ada");
    EXPECT_EQ(c.email, "ada");
    EXPECT_EQ(c.full_name, "ada");
    EXPECT_EQ(c.trace_level, 2);
    EXPECT_EQ(m_Log.TraceLevel(), 2);
    EXPECT_EQ(c.file_chunk_size, 524288);
    EXPECT_EQ(c.tcp_chunk_size, 65536);
    EXPECT_EQ(c.max_bandwidth_upload, -1);
    EXPECT_EQ(c.min_mb_backup_window_treshold, int64_t(1) << 40);
    EXPECT_EQ(c.full_rescan_iterval, 90.5);
    EXPECT_TRUE(c.secure_delete);
    EXPECT_FALSE(c.secure_wipe);       // "true" has no leading integer
    EXPECT_TRUE(c.restore_enabled);    // a number is not a boolean: default
    EXPECT_EQ(c.max_allowed_upload_speed, 250);
    EXPECT_EQ(c.directory_scanner_sleep_factor, 7u);
    EXPECT_EQ(c.m_AuthenticationKey, "s3cr3t\x01key");
    EXPECT_EQ(c.GetShareInfoFilename(), m_Folder + "/shareinfo_4711.db");
    EXPECT_EQ(c.m_SslSettings.trustedFingerprints, (std::vector<std::string>{std::string("\x00\xff\x10", 3), "\xab\xcd"}));
    // What the connection manager reads through its interface.
    const IConnectionConfiguration& connection = c;
    EXPECT_EQ(connection.ServerName(), "127.0.0.1");
    EXPECT_EQ(connection.ConnectionPorts(), (std::vector<SConnectionSettings>{{443, true}, {8443, true}}));
    EXPECT_EQ(connection.SslSettings().trustedFingerprints, c.m_SslSettings.trustedFingerprints);
    EXPECT_TRUE(connection.SslSettings().pinCertificates);
    EXPECT_EQ(connection.ConnectionInterval(), 5.0);
    EXPECT_FALSE(connection.OutboundTrafficLogging());
    ASSERT_EQ(c.m_NetworkAdapters.size(), 2u);
    EXPECT_EQ(c.m_NetworkAdapters["eth0"].mode, 2);
    EXPECT_EQ(c.m_NetworkAdapters["eth0"].fastToTime, 28800);
    EXPECT_EQ(c.m_NetworkAdapters["<N/A>"].uploadSpeed, 40);
    EXPECT_TRUE(c.m_StorageConfiguration->FilterConfiguration()->HasEmojiFilter());
    EXPECT_EQ(c.DefaultMasterProjectFolder(), m_Home + "/Brimo Quillfen Projects");
    EXPECT_FALSE(m_Log.Contains("s3cr3t"));
}

TEST_F(ConfigConfiguration, DefaultsWithoutFiles) {
    int reads = 0;
    CConfiguration c;
    c.SetSecretReader([&](const std::string&, const std::string&, std::string&) { return ++reads, false; });
    EXPECT_EQ(c.rcid, "0");
    EXPECT_TRUE(c.full_utf8);
    EXPECT_TRUE(c.auto_upgrade);
    EXPECT_FALSE(c.LoadSettings(""));
    EXPECT_EQ(reads, 0);  // no rcid: the secret store is not asked
    EXPECT_TRUE(m_Log.Contains("Cannot load configuration from"));
    EXPECT_EQ(c.rcid, "");
    EXPECT_EQ(c.server, kDefaultServerHost);
    EXPECT_EQ(c.m_ConnectionList, (std::vector<SConnectionSettings>{{443, true}, {80, true}, {4833, true}}));
    EXPECT_EQ(c.trace_level, 3);
    EXPECT_EQ(m_Log.TraceLevel(), 3);
    EXPECT_EQ(c.file_chunk_size, -1);
    EXPECT_EQ(c.tcp_chunk_size, 65536);
    EXPECT_FALSE(c.full_utf8);
    EXPECT_FALSE(c.auto_upgrade);
    EXPECT_EQ(c.user, config::LoginUserName());
    EXPECT_EQ(c.full_name, c.user);
    EXPECT_EQ(c.config_label, "Quillfen");
    EXPECT_EQ(c.sync_filter, "~$*,*.tmp");
    EXPECT_EQ(c.apiserver_socket_path, m_Tmp.Path() + "/run/velkoagentsock");
    EXPECT_EQ(c.work_path, m_Folder);
    EXPECT_EQ(c.shareinfo_path, m_Folder);
    EXPECT_EQ(c.policy_backup, 1);
    EXPECT_EQ(c.policy_projects, -1);
    EXPECT_EQ(c.limited_connection_file_count, 1000);
    EXPECT_EQ(c.directory_scanner_sleep_factor, 2u);
    EXPECT_EQ(c.m_DefaultFolders["folder_movies"], m_Home + "/Videos");
    // Nothing is backed up without a selection.
    EXPECT_FALSE(Stored(c, m_Home + "/Documents"));
}

TEST_F(ConfigConfiguration, NegativeAnd64BitValuesRoundTrip) {
    {
        config::CPropertyWriter w(File("user_info.plist"));
        w.Put("max_bandwidth_download", -1);
        w.Put("file_chunk_size", -1);
        w.Put("limited_connection_file_size", static_cast<long long>(5000000000000LL));
        w.Put("min_files_backup_window_treshold", static_cast<long long>(-1));
        w.Put("policy_projects", -1);
        w.Put("tcp_chunk_size", 3000000);  // does not fit in bytes: default
        w.Put("rcid", "../escape");       // not a plain name: ignored
        ASSERT_TRUE(w.Update());
    }
    CConfiguration c;
    c.LoadUserInfo();
    EXPECT_EQ(c.max_bandwidth_download, -1);
    EXPECT_EQ(c.file_chunk_size, -1);
    EXPECT_EQ(c.limited_connection_file_size, 5000000000000LL);
    EXPECT_EQ(c.min_files_backup_window_treshold, -1);
    EXPECT_EQ(c.policy_projects, -1);
    EXPECT_EQ(c.tcp_chunk_size, 65536);
    EXPECT_EQ(c.rcid, "");
}

// Numbers whose KiB-to-bytes product leaves 64 bits overflowed before the range check.
TEST_F(ConfigConfiguration, ChunkSizesTooLargeForBytesFallBackWithoutOverflow) {
    const struct {
        long long kib;
        int32_t file, tcp;  // bytes afterwards
    } cases[] = {
        {LLONG_MAX, -1, 65536},
        {LLONG_MAX / 1024 + 1, -1, 65536},
        {LLONG_MIN, -1, 65536},
        {INT32_MAX / 1024 + 1, -1, 65536},
        {INT32_MAX / 1024, INT32_MAX / 1024 * 1024, INT32_MAX / 1024 * 1024},
        {0, 0, 0},
    };
    for (const auto& t : cases) {
        {
            config::CPropertyWriter w(File("user_info.plist"));
            w.Put("file_chunk_size", static_cast<long long>(t.kib));
            w.Put("tcp_chunk_size", static_cast<long long>(t.kib));
            ASSERT_TRUE(w.Update());
        }
        CConfiguration c;
        c.LoadUserInfo();
        EXPECT_EQ(c.file_chunk_size, t.file) << t.kib;
        EXPECT_EQ(c.tcp_chunk_size, t.tcp) << t.kib;
    }
}

TEST_F(ConfigConfiguration, OtherThreadsReadAPublishedCopyOfTheNumbers) {
    CConfiguration c;
    EXPECT_FALSE(c.OutboundTrafficLogging());
    WritePlist("user_info.plist",
               "<dict><key>outbound_traffic</key><integer>1</integer><key>tcp_chunk_size</key><integer>128</integer>"
               "</dict>");
    c.LoadUserInfo();
    std::shared_ptr<const SNumericSettings> loaded = c.Numbers();
    EXPECT_EQ(131072, loaded->tcp_chunk_size);
    EXPECT_TRUE(c.OutboundTrafficLogging());
    // A setter publishes at once, also for values that live in memory only; a copy already
    // handed out does not change.
    c.SetFSAUploadLimit(9);
    c.StoreMaxAllowedUploadAndDownloadValues(200, -1);
    c.UpdateBannedVolumes(false, true, true);
    EXPECT_EQ(9, c.Numbers()->fsa_upload_speed);
    EXPECT_EQ(200, c.Numbers()->max_allowed_upload_speed);
    EXPECT_FALSE(c.Numbers()->network_drive_share);
    EXPECT_EQ(7000, loaded->fsa_upload_speed);
    EXPECT_TRUE(loaded->network_drive_share);

    // Readers on another thread while the main thread reloads and sets (checked by the
    // thread-sanitizer build): every copy is a whole load, never a mix.
    auto load = [&](const char* v) {
        WritePlist("user_info.plist", std::string("<dict><key>outbound_traffic</key><integer>") + v +
                                          "</integer><key>inbound_traffic</key><integer>" + v + "</integer></dict>");
        c.LoadUserInfo();
    };
    load("0");
    std::atomic<bool> stop{false};
    std::atomic<int> mixed{0}, reads{0};
    std::thread reader([&] {
        while (!stop) {
            auto n = c.Numbers();
            if ((n->outbound_traffic != 0) != (n->inbound_traffic != 0)) mixed++;
            if (c.OutboundTrafficLogging() && c.Numbers()->tcp_chunk_size == 0) mixed++;
            reads++;
        }
    });
    for (int i = 0; i < 40; ++i) {
        load(i % 2 ? "1" : "0");
        c.SetFSAPingtimeThreshold(i);
    }
    while (reads < 10) std::this_thread::yield();
    stop = true;
    reader.join();
    EXPECT_EQ(0, mixed.load());
    EXPECT_EQ(39, c.Numbers()->fsa_pingtime_threshold);
}

// A speed that does not fit the 32-bit field (in bytes per second) is clamped to the largest
// usable limit, with a line saying so, instead of being cut to an arbitrary lower value.
TEST_F(ConfigConfiguration, SpeedsOutOfRangeAreClampedWithALogLine) {
    WritePlist("user_info.plist", R"(<dict>
        <key>max_bandwidth_upload</key><integer>99999999999</integer>
        <key>max_bandwidth_download</key><integer>-7</integer>
        <key>max_allowed_upload_speed</key><string>99999999999</string>
        <key>max_allowed_download_speed</key><integer>4194303</integer>
    </dict>)");
    CConfiguration c;
    c.LoadUserInfo();
    EXPECT_EQ(c.max_bandwidth_upload, 4194303);
    EXPECT_EQ(c.max_bandwidth_download, -1);
    EXPECT_EQ(c.max_allowed_upload_speed, 4194303);
    EXPECT_EQ(c.max_allowed_download_speed, 4194303);
    EXPECT_TRUE(m_Log.Contains("max_bandwidth_upload 99999999999 from " + File("user_info.plist") +
                               " is out of range (-1 to 4194303 KiB/s); using 4194303"));
    EXPECT_TRUE(m_Log.Contains("max_bandwidth_download -7 from "));
    EXPECT_TRUE(m_Log.Contains("max_allowed_upload_speed 99999999999 from "));
    EXPECT_FALSE(m_Log.Contains("max_allowed_download_speed 4194303"));
}

// Older builds saved whatever a cluster redirect named; read back, it blocked every reconnect.
TEST_F(ConfigConfiguration, AServerThatIsNoHostNameFallsBackToTheDefaultAndIsRewritten) {
    const struct {
        std::string saved;
        std::string loaded;
    } cases[] = {
        {"127.0.0.1\t", "client.brimo.com"}, {"", "client.brimo.com"}, {std::string(300, 'a'), "client.brimo.com"},
        {"bad host", "client.brimo.com"},     {"127.0.0.1", "127.0.0.1"}, {"::1", "::1"},
        {"node-7.example.com", "node-7.example.com"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.saved);
        m_Log.Clear();
        WritePlist("user_info.plist", "<dict><key>server</key><string>" + c.saved +
                                          "</string><key>rcid</key><string>r1</string></dict>");
        CConfiguration configuration;
        configuration.LoadUserInfo();
        EXPECT_EQ(configuration.server, c.loaded);
        const bool bad = c.loaded != c.saved;
        EXPECT_EQ(m_Log.Contains("is not a host name or IP address; using client.brimo.com"), bad);
        CConfiguration again;
        again.LoadUserInfo();
        EXPECT_EQ(again.server, c.loaded);
        EXPECT_EQ(again.rcid, "r1") << "the rest of the file is kept";
    }
}

TEST(ConfigSpeedLimits, ClampKeepsNoLimitAndTheRange) {
    CMemoryLogger log;
    struct SCase {
        long long in;
        int32_t out;
    } cases[] = {{-1, -1}, {0, 0}, {1000, 1000}, {4194303, 4194303}, {4194304, 4194303},
                 {99999999999LL, 4194303}, {-2, -1}, {LLONG_MIN, -1}, {LLONG_MAX, 4194303}};
    for (const auto& c : cases) EXPECT_EQ(config::ClampSpeedKiBps(c.in, "k", "test"), c.out) << c.in;
    EXPECT_EQ(log.Lines().size(), 5u);
}

// Files that made libplist's string getter abort at every start: each loads through the agent's
// own loaders, the damaged values take their defaults with a warning, the sound ones still load,
// and a setter can still merge into the file.
TEST_F(ConfigConfiguration, StringsWithAZeroByteAreBadValuesNotAnAbort) {
    const char* source = getenv("VELKO_SOURCE_DIR");
    ASSERT_NE(source, nullptr);
    const std::string fixtures = std::string(source) + "/common/config/testdata/";
    struct SCase {
        const char* fixture;
        const char* as;
    } cases[] = {
        {"plist-zero-byte-in-string.xml", "finger_prints.plist"},
        {"plist-zero-byte-in-string.bplist", "finger_prints.plist"},
        {"user_info-zero-byte-in-string.xml", "user_info.plist"},
        {"user_info-zero-byte-in-string.bplist", "user_info.plist"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.fixture) + " as " + c.as);
        m_Log.Clear();
        for (const char* name : {"finger_prints.plist", "user_info.plist"}) unlink(File(name).c_str());
        const std::string content = ReadFile(fixtures + c.fixture);
        ASSERT_FALSE(content.empty());
        ASSERT_TRUE(WriteFile(File(c.as), content));
        CConfiguration c1;
        c1.SetSecretReader([](const std::string&, const std::string&, std::string&) { return false; });
        c1.LoadSettings("1");
        EXPECT_TRUE(m_Log.Contains("a string with a zero byte inside; ignored"));
        EXPECT_TRUE(c1.m_SslSettings.trustedFingerprints.empty());
        EXPECT_EQ(c1.server, kDefaultServerHost);
        EXPECT_EQ(c1.trace_level, 3);
        EXPECT_FALSE(c1.secure_wipe);
        EXPECT_EQ(c1.m_ConnectionList, (std::vector<SConnectionSettings>{{443, true}, {80, true}, {4833, true}}));
        if (std::string(c.as) == "user_info.plist") {
            EXPECT_TRUE(m_Log.Contains("Bad value for server: a string with a zero byte inside; ignored"));
            EXPECT_EQ(c1.rcid, "4711");
            EXPECT_EQ(c1.user, "ada");
            c1.SetCellId("42");  // merges into the damaged file
            CConfiguration c2;
            c2.LoadUserInfo();
            EXPECT_EQ(c2.cell_id, "42");
            EXPECT_EQ(c2.rcid, "4711");
        }
    }
}

class CRotationLogger : public CMemoryLogger {
public:
    CRotationLogger() : CMemoryLogger(6) {}
    void InitializeLogrotate(CRunLoop& loop, long long maxSize, double interval) override {
        loops.push_back(loop.Get());
        sizes.push_back(maxSize);
        intervals.push_back(interval);
    }
    std::vector<platform::CEventLoop*> loops;
    std::vector<long long> sizes;
    std::vector<double> intervals;
};

TEST_F(ConfigConfiguration, TraceLevelSetsLoggerAndRotation) {
    platform::CEventLoop loop;
    CRunLoop saved = Loop;
    Loop = CRunLoop(&loop);
    CRotationLogger logger;
    CConfiguration c;
    WritePlist("user_info.plist", "<dict><key>trace_level</key><integer>2</integer></dict>");
    c.LoadUserInfo();
    EXPECT_EQ(logger.TraceLevel(), 2);
    WritePlist("user_info.plist", "<dict/>");
    c.LoadUserInfo();
    EXPECT_EQ(logger.TraceLevel(), 3);
    Loop = saved;
    EXPECT_EQ(logger.sizes, (std::vector<long long>{5242880, 104857600}));
    EXPECT_EQ(logger.intervals, (std::vector<double>{1800.0, 1800.0}));
    EXPECT_EQ(logger.loops, (std::vector<platform::CEventLoop*>{&loop, &loop}));
}

TEST_F(ConfigConfiguration, SecretReadOnlyWhileKeyIsEmpty) {
    WritePlist("user_info.plist", "<dict><key>rcid</key><string>9</string><key>config_label</key>"
                                  "<string>Lab</string></dict>");
    CConfiguration c;
    std::vector<std::string> asked;
    c.SetSecretReader([&](const std::string& service, const std::string& account, std::string& secret) {
        asked.push_back(service + "/" + account);
        secret = "key";
        return true;
    });
    c.LoadUserInfo();
    c.LoadUserInfo();
    EXPECT_EQ(asked, std::vector<std::string>{"Lab/9"});
    EXPECT_EQ(c.m_AuthenticationKey, "key");
}

TEST_F(ConfigConfiguration, ShareInfoFolderIsCreated) {
    const std::string folder = m_Tmp.Path() + "/db/nested";
    WritePlist("user_info.plist", "<dict><key>shareinfo_path</key><string>" + folder + "</string></dict>");
    CConfiguration c;
    c.LoadUserInfo();
    struct stat st;
    ASSERT_EQ(stat(folder.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(ConfigConfiguration, DerivedNames) {
    CConfiguration c;
    c.work_path = "/w";
    c.rcid = "77";
    EXPECT_EQ(c.WorkPath(nullptr, "/file"), "/w/77/file");
    EXPECT_EQ(c.WorkPath("sub", "/file"), "/w/77/sub/file");
    EXPECT_EQ(c.WorkPath("sub", "file"), "/w/77/subfile");

    const std::string base = m_Home + "/Brimo Quillfen Projects";
    const struct {
        const char* agent;
        const char* label;
        const char* team;
        std::string folder;
    } cases[] = {
        {"1", "Quillfen", "T", base},
        {"1", "Lab", "T", base + " (Lab)"},
        {"2", "Quillfen", "Team", base + " (Team)"},
        {"2", "Lab", "Team", base + " (Lab-Team)"},
    };
    for (const auto& k : cases) {
        c.m_AgentId = k.agent;
        c.config_label = k.label;
        c.team_name = k.team;
        EXPECT_EQ(c.DefaultMasterProjectFolder(), k.folder) << k.agent << " " << k.label;
    }
}

TEST_F(ConfigConfiguration, ExpandPathAndPercentParams) {
    CConfiguration c;
    c.full_name = "Ada L";
    c.user_id = "u-1";
    EXPECT_EQ(c.ExpandPath("<folder_documents>/x/<other>"), m_Home + "/Documents/x/<other>");
    EXPECT_EQ(c.ExpandPath("/plain/path"), "/plain/path");
    EXPECT_EQ(c.ExpandPercentParams("%os-user%/%x%/12%"), config::LoginUserName() + "/%x%/12%");
    EXPECT_EQ(c.ExpandPercentParams("a/%account%/%accountid%/%ACCOUNT%"), "a/Ada L/u-1/%ACCOUNT%");
    EXPECT_EQ(c.ExpandPercentParams("%os-machine%"), config::ComputerName());
}

TEST_F(ConfigConfiguration, WebApiUrlSortsAndEscapesParameters) {
    WritePlist("server_info.plist", "<dict><key>api_server</key><string>api.test</string></dict>");
    CConfiguration c;
    EXPECT_EQ(c.BuildWebApiUrl("outOfDiskSpace", {{"b", "2"}, {"a", "1 <x>"}}),
              std::string("https://api.test/VelkoWebApi?clientId=") + kWebApiClientId +
                  "&command=outOfDiskSpace&a=1%20%3Cx%3E&b=2");
    // Query-splitting characters stay inside their value.
    EXPECT_EQ(c.BuildWebApiUrl("x", {{"k&y", "a&b=c#d+e%"}}),
              std::string("https://api.test/VelkoWebApi?clientId=") + kWebApiClientId +
                  "&command=x&k%26y=a%26b%3Dc%23d%2Be%25");
}

TEST_F(ConfigConfiguration, WebApiUrlOfAFolderNeedsNoLoadedConfiguration) {
    WritePlist("server_info.plist", "<dict><key>api_server</key><string>api.test:8443</string></dict>");
    EXPECT_EQ(BuildWebApiUrl(m_Folder, "getAgentState", {{"rcid", "R 1"}}),
              std::string("https://api.test:8443/VelkoWebApi?clientId=") + kWebApiClientId +
                  "&command=getAgentState&rcid=R%201");
    // A folder without server settings falls back on the build's API host.
    EXPECT_EQ(BuildWebApiUrl(m_Home + "/none", "x", {}),
              std::string("https://") + kDefaultApiServerHost + "/VelkoWebApi?clientId=" + kWebApiClientId + "&command=x");
}

TEST_F(ConfigConfiguration, ReloadCallsTheSlotsOfTheHint) {
    WritePlist("storage_info.plist", "<array/>");
    WritePlist("user_info.plist", "<dict><key>trace_level</key><integer>4</integer></dict>");
    CConfiguration c;
    CRecordingClient client;
    c.AddClient(&client);
    const struct {
        unsigned hint;
        const char* calls;
    } cases[] = {
        {0x0001, "U"},
        {0x1002, "S"},
        {0x1000, "E"},
        {0x0400, "N"},
        {0x0004, ""},
        {0xFE87, "UPSNCAY"},
    };
    for (const auto& k : cases) {
        client.calls.clear();
        c.OnAgentSettingsChanged(k.hint);
        EXPECT_EQ(client.calls, k.calls) << std::hex << k.hint;
    }
    EXPECT_TRUE(m_Log.Contains("Configuration changed: (0x1002) shared_folders excluded_files"));
    c.RemoveClient(&client);
}

TEST_F(ConfigConfiguration, FixedExclusionsFollowTheSelection) {
    const std::string docs = m_Home + "/Documents";
    const std::string data = m_Home + "/.local/share";
    WritePlist("storage_info.plist", "<array><array><string>" + docs + "</string><true/></array></array>");
    CConfiguration c;
    ASSERT_TRUE(c.LoadStorageInfo());
    EXPECT_TRUE(Stored(c, docs + "/a.txt"));
    EXPECT_FALSE(Stored(c, "/media/ada/USB/x"));
    EXPECT_FALSE(Stored(c, m_Home + "/other"));

    // The home folder and everything in it: the product's own and transient folders stay out.
    // XDG folders outside hidden paths show the rule itself, not the hidden-name rule.
    CEnvGuard cache("XDG_CACHE_HOME", m_Home + "/Cache");
    CEnvGuard share("XDG_DATA_HOME", m_Home + "/Data");
    CEnvGuard state("XDG_STATE_HOME", m_Home + "/State");
    WritePlist("storage_info.plist", "<array><array><string>" + m_Home + "</string><true/></array>"
                                     "<array><string>" + m_Home + "/Cache/keep</string><true/></array>"
                                     "<array><string>/proc/self</string><true/></array>"
                                     "<array><string>/media/ada/USB</string><true/></array></array>");
    WritePlist("excluded_files.plist", "<array><string>" + m_Home + "/secret.txt</string></array>");
    ASSERT_TRUE(WriteFile(File("storage_exceptions.xml"),
                          "<exceptions><types><t>*.iso</t></types><patterns><pattern>~/build</pattern>"
                          "<fpattern>*.o</fpattern><other>x</other></patterns></exceptions>"));
    ASSERT_TRUE(c.LoadStorageInfo());
    ASSERT_TRUE(c.LoadFilterInfo());
    const struct {
        std::string path;
        bool stored;
    } cases[] = {
        {m_Home + "/Music/song.mp3", true},
        {m_Home + "/Cache/keep/x", false},      // top level: the deeper entry is dropped
        {m_Home + "/Data/Trash/files/x", false},
        {m_Home + "/Data/com.brimo.zmr/keyring/item", false},
        {m_Home + "/Data/other/x", true},
        {m_Home + "/State/com.brimo.zmr/BrimoQuillfen.log", false},
        {m_Home + "/secret.txt", false},
        {m_Home + "/build/out", false},         // folder pattern from the service
        {"/proc/self/x", false},
        {"/media/ada/USB/x", true},             // an explicit entry below a volume folder
        {"/media/ada/Other/x", false},
    };
    for (const auto& k : cases) EXPECT_EQ(Stored(c, k.path), k.stored) << k.path;
    EXPECT_FALSE(c.m_StorageConfiguration->IsFileStored(m_Home + "/x.o", 1));
    EXPECT_FALSE(c.m_StorageConfiguration->IsFileStored(m_Home + "/disk.ISO", 1));
    EXPECT_TRUE(c.m_StorageConfiguration->IsFileStored(m_Home + "/x.c", 1));

    // An exceptions file of 2 MB is ignored.
    ASSERT_TRUE(WriteFile(File("storage_exceptions.xml"),
                          "<exceptions><types><t>*.c</t></types>" + std::string(2 << 20, ' ') + "</exceptions>"));
    EXPECT_TRUE(c.ExcludedFileTypes().empty());
}

TEST_F(ConfigConfiguration, SharedFoldersFallback) {
    WritePlist("share_info.plist", "<array><array><string>n</string><string>" + m_Home + "</string></array>"
                                   "<array><string>only one</string></array></array>");
    WritePlist("user_info.plist", "<dict><key>two_way_sync</key><true/><key>master_project_folder</key><string>" +
                                      m_Home + "/Projects</string></dict>");
    CConfiguration c;
    c.LoadSettings("1");  // storage_info.plist is missing
    EXPECT_TRUE(Stored(c, m_Home + "/a"));
    EXPECT_FALSE(Stored(c, m_Home + "/Projects/p"));
    EXPECT_FALSE(Stored(c, m_Folder + "/user_info.plist"));
}

TEST_F(ConfigConfiguration, StorageRenames) {
    WritePlist("storage_info.plist", "<array><array><string>/u/Old/x</string><true/></array>"
                                     "<array><string>/u/Older</string><false/></array>"
                                     "<array><string>/u/Old</string><true/></array>"
                                     "<string>junk</string></array>");
    CConfiguration c;
    EXPECT_TRUE(c.CommitStorageRenames({{"/u/Old", "/u/New"}}));
    config::CArrayReader list(File("storage_info.plist"));
    std::vector<std::string> paths;
    for (uint32_t i = 0; i < list.Count(); ++i) {
        config::CArrayReader pair;
        std::string path;
        ASSERT_TRUE(list.GetAt(i, pair) && pair.GetAtString(0, path));
        paths.push_back(path);
    }
    EXPECT_EQ(paths, (std::vector<std::string>{"/u/New/x", "/u/Older", "/u/New"}));
    EXPECT_TRUE(m_Manager.hints.empty());
    EXPECT_TRUE(Stored(c, "/u/New/x/y"));
}

TEST_F(ConfigConfiguration, ExcludedFilesAreMergedSorted) {
    WritePlist("excluded_files.plist", "<array><string>/a</string><string>/c</string></array>");
    CConfiguration c;
    c.AddExcludedFiles({"/c", "/a"});
    EXPECT_TRUE(m_Manager.hints.empty());
    c.AddExcludedFiles({"/b", "/a"});
    EXPECT_EQ(m_Manager.hints, std::vector<unsigned>{0x1000});
    EXPECT_EQ(c.ExcludedFiles(), (std::vector<std::string>{"/a", "/b", "/c"}));
}

// The excluded files are nodes of the selection built at every start: their number is bounded.
// Past kMaxExcludedFiles new ones are refused with a line, a file that lists more (written by
// hand) is read up to the maximum, and a path longer than the file system allows is refused.
TEST_F(ConfigConfiguration, ExcludedFilesAreBoundedAndPathsBeyondTheLimitsRefused) {
    EXPECT_EQ(CConfiguration::kMaxExcludedFiles, 50000u);
    constexpr size_t kMax = 500;
    CConfiguration c;
    c.SetMaxExcludedFilesForTest(kMax);
    std::vector<std::string> many;
    for (size_t i = 0; i < kMax + 5; ++i) many.push_back("/x/f" + std::to_string(i));
    many.push_back("/x/" + std::string(300, 'n'));
    c.AddExcludedFiles(many);
    std::vector<std::string> kept = c.ExcludedFiles();
    EXPECT_EQ(kept.size(), kMax);
    EXPECT_TRUE(m_Log.Contains("Excluded files: 5 refused, at most 500 are kept"));
    EXPECT_TRUE(m_Log.Contains("Excluded files: 1 refused, longer than the file system allows"));
    // One already listed is no addition; the list stays as it is.
    m_Manager.hints.clear();
    c.AddExcludedFiles({kept.front()});
    EXPECT_TRUE(m_Manager.hints.empty());

    std::string body = "<array>";
    for (size_t i = 0; i < kMax + 3; ++i) body += "<string>/y/" + std::to_string(i) + "</string>";
    WritePlist("excluded_files.plist", body + "</array>");
    EXPECT_EQ(c.ExcludedFiles().size(), kMax);
    EXPECT_TRUE(m_Log.Contains("Excluded files: 503 listed in " + File("excluded_files.plist") +
                               ", only the first 500 are used"));
}

// A stop (SIGTERM) while the excluded files are being added ends the reload; the selection in
// force stays, never one without all its exclusions.
TEST_F(ConfigConfiguration, AStopDuringAReloadKeepsTheSelectionInForce) {
    const std::string docs = m_Home + "/Documents", music = m_Home + "/Music";
    WritePlist("storage_info.plist", "<array><array><string>" + docs + "</string><true/></array></array>");
    CConfiguration c;
    ASSERT_TRUE(c.LoadStorageInfo());
    WritePlist("storage_info.plist", "<array><array><string>" + music + "</string><true/></array></array>");
    WritePlist("excluded_files.plist", "<array><string>" + music + "/secret</string></array>");
    {
        struct SClearStop {
            ~SClearStop() { ClearStopRequestForTest(); }
        } clearStop;
        RequestStop();
        EXPECT_TRUE(c.LoadStorageInfo());
    }
    EXPECT_TRUE(Stored(c, docs + "/a"));
    EXPECT_FALSE(Stored(c, music + "/secret"));
    EXPECT_FALSE(Stored(c, music + "/a"));
    EXPECT_TRUE(m_Log.Contains("Backup selection not loaded: the agent is stopping"));
    ASSERT_TRUE(c.LoadStorageInfo());
    EXPECT_TRUE(Stored(c, music + "/a"));
    EXPECT_FALSE(Stored(c, music + "/secret"));
}

TEST_F(ConfigConfiguration, ServiceFilesAndStatus) {
    CConfiguration c;
    EXPECT_TRUE(c.SaveBackupExceptions("<x/>"));
    EXPECT_TRUE(c.SaveBackupExceptions("<x/>"));  // unchanged: no second hint
    EXPECT_EQ(m_Manager.hints, std::vector<unsigned>{0x0002});

    // Service documents of 1 MiB or more are refused: neither kept nor written.
    const std::string big(1 << 20, 'x');
    EXPECT_FALSE(c.SaveBackupExceptions(big));
    EXPECT_FALSE(c.SaveDoghouseRules(big));
    c.SetStorageQuotaStatus(big);
    c.SetStorageFoldersStatus(big);
    EXPECT_EQ(m_Manager.hints, std::vector<unsigned>{0x0002});
    EXPECT_TRUE(m_Manager.events.empty());
    EXPECT_TRUE(c.m_StorageQuotaStatus.empty());
    EXPECT_TRUE(c.SaveBackupExceptions("<x/>"));  // the file still holds it: no hint
    EXPECT_EQ(m_Manager.hints, std::vector<unsigned>{0x0002});

    c.SetStorageQuotaStatus("<quota/>");
    c.SetStorageQuotaStatus("<quota/>");
    c.SetStorageFoldersStatus("<folders/>");
    EXPECT_EQ(m_Manager.events, (std::vector<std::string>{"storage_quota", "storage_folders"}));
    CConfiguration other;
    other.LoadStorageStatus();
    EXPECT_EQ(other.m_StorageQuotaStatus, "<quota/>");
    EXPECT_EQ(other.m_StorageFoldersStatus, "<folders/>");

    struct CReceiver : CDoghouseRulesReceiver {
        void DoghouseRulesReceived(const std::vector<std::map<std::string, std::string>>& r) override { rules = r; }
        std::vector<std::map<std::string, std::string>> rules;
    } receiver;
    c.NotifyDoghouseRulesReceived("<rules><rule delay=\"60\">/a b</rule></rules>");
    EXPECT_TRUE(m_Log.Contains("doghouse: doghouseDB is NULL!"));
    c.m_DoghouseDb = &receiver;
    c.NotifyDoghouseRulesReceived("<rules><rule delay=\"60\">/a b</rule><rule>/c</rule></rules>");
    ASSERT_EQ(receiver.rules.size(), 2u);
    EXPECT_EQ(receiver.rules[0], (std::map<std::string, std::string>{{"delay", "60"}, {"path", "/a b"}}));
    EXPECT_EQ(receiver.rules[1].at("path"), "/c");
}

TEST_F(ConfigConfiguration, Printers) {
    CConfiguration c;
    c.SetDefaultPrinterProvider([] { return std::optional<std::string>("office"); });
    std::vector<std::string> printers;
    c.AvailablePrinters(printers);
    EXPECT_EQ(printers, std::vector<std::string>{"office"});
    WritePlist("printer_info.plist", "<array><dict><key>printer_id</key><string>p1</string></dict></array>");
    c.AvailablePrinters(printers);
    EXPECT_TRUE(printers.empty());
    WritePlist("printer_info.plist", "<array><dict><key>printer_id</key><string>p1</string></dict><dict><key>"
                                     "printer_id</key><string>p2</string><key>user_check</key><true/></dict></array>");
    c.AvailablePrinters(printers);
    EXPECT_EQ(printers, std::vector<std::string>{"p2"});
}

TEST_F(ConfigConfiguration, LanSettingsAreOffByDefaultAndOutOfRangeValuesFallBack) {
    struct SCase {
        const char* entries;
        bool transfer, cache;
        int32_t port;
        int64_t limit;
        bool warned;
    } cases[] = {
        {"", false, false, 0, 2048, false},
        {"<key>lan_transfer</key><true/><key>lan_cache</key><true/><key>lan_port</key><integer>4848</integer>"
         "<key>lan_cache_limit_mb</key><integer>10</integer>",
         true, true, 4848, 10, false},
        {"<key>lan_port</key><integer>65536</integer>", false, false, 0, 2048, true},
        {"<key>lan_port</key><integer>-1</integer>", false, false, 0, 2048, true},
        {"<key>lan_cache_limit_mb</key><integer>-5</integer>", false, false, 0, 2048, true},
        {"<key>lan_cache_limit_mb</key><integer>0</integer>", false, false, 0, 0, false},
    };
    for (const SCase& t : cases) {
        m_Log.Clear();
        WritePlist("user_info.plist", std::string("<dict>") + t.entries + "</dict>");
        CConfiguration c;
        c.LoadSettings("1");
        EXPECT_EQ(c.lan_transfer, t.transfer) << t.entries;
        EXPECT_EQ(c.lan_cache, t.cache) << t.entries;
        EXPECT_EQ(c.lan_port, t.port) << t.entries;
        EXPECT_EQ(c.lan_cache_limit_mb, t.limit) << t.entries;
        EXPECT_EQ(c.Numbers()->lan_port, t.port) << t.entries;
        EXPECT_EQ(m_Log.Contains("lan_"), t.warned) << t.entries;
    }
}

TEST_F(ConfigConfiguration, ThePrintDocumentLimitIs256MiBUnlessSetWithinItsRange) {
    struct SCase {
        const char* entries;
        int64_t limit;
        bool warned;
    } cases[] = {
        {"", 256, false},
        {"<key>print_document_limit_mb</key><integer>1</integer>", 1, false},
        {"<key>print_document_limit_mb</key><integer>1048576</integer>", 1048576, false},
        {"<key>print_document_limit_mb</key><integer>0</integer>", 256, true},
        {"<key>print_document_limit_mb</key><integer>-4</integer>", 256, true},
        {"<key>print_document_limit_mb</key><integer>1048577</integer>", 256, true},
    };
    for (const SCase& t : cases) {
        m_Log.Clear();
        WritePlist("user_info.plist", std::string("<dict>") + t.entries + "</dict>");
        CConfiguration c;
        c.LoadSettings("1");
        EXPECT_EQ(c.print_document_limit_mb, t.limit) << t.entries;
        EXPECT_EQ(c.Numbers()->print_document_limit_mb, t.limit) << t.entries;
        EXPECT_EQ(m_Log.Contains("print_document_limit_mb"), t.warned) << t.entries;
    }
}

TEST_F(ConfigConfiguration, FilterInfoCategoriesAndSize) {
    WritePlist("filter_info.plist", "<dict><key>all</key><false/><key>images</key><true/><key>include</key>"
                                    "<array><string>*.txt</string></array><key>exclude</key><array><string>"
                                    "draft*</string></array><key>max_file_size</key><integer>10</integer></dict>");
    WritePlist("user_info.plist", "<dict><key>full_utf8</key><true/></dict>");
    CConfiguration c;
    c.LoadSettings("1");
    auto filters = c.m_StorageConfiguration->FilterConfiguration();
    EXPECT_EQ(filters->MaxFileSize(), 10485760);
    EXPECT_FALSE(filters->HasEmojiFilter());
    EXPECT_TRUE(filters->IsFileNameStored("photo.JPG"));
    EXPECT_TRUE(filters->IsFileNameStored("notes.txt"));
    EXPECT_FALSE(filters->IsFileNameStored("draft.txt"));
    EXPECT_FALSE(filters->IsFileNameStored("song.mp3"));
}

TEST_F(ConfigConfiguration, ProxyFromTheEnvironment) {
    WritePlist("user_info.plist", "<dict><key>server</key><string>svc.example.com</string></dict>");
    CConfiguration c;
    c.LoadUserInfo();
    CEnvGuard proxy("https_proxy", "socks5://u%3Ax:p%40ss@proxy:1081");
    auto settings = c.ProxySettings();
    EXPECT_EQ(settings["socks_server"], "proxy");
    EXPECT_EQ(settings["socks_user"], "u:x");
    EXPECT_EQ(settings["socks_password"], "p@ss");
    CEnvGuard noProxy("no_proxy", "localhost,.example.com");
    EXPECT_TRUE(c.ProxySettings().empty());
}

TEST(ConfigProxy, SettingsFromEnvironmentTable) {
    using Map = std::map<std::string, std::string>;
    const struct {
        std::map<std::string, std::string> env;
        const char* host;
        Map expected;
    } cases[] = {
        {{{"https_proxy", "http://user:p%40ss@host:3128"}}, "svc", {{"https_enabled", "true"}, {"https_server", "host"}, {"https_port", "3128"}}},
        {{{"HTTPS_PROXY", "proxy.lan"}}, "svc", {{"https_enabled", "true"}, {"https_server", "proxy.lan"}, {"https_port", "80"}}},
        {{{"https_proxy", "https://[::1]"}}, "svc", {{"https_enabled", "true"}, {"https_server", "::1"}, {"https_port", "443"}}},
        {{{"all_proxy", "socks5h://me:s%20cret@10.0.0.1/"}}, "svc",
         {{"socks_enabled", "true"}, {"socks_server", "10.0.0.1"}, {"socks_port", "1080"}, {"socks_user", "me"}, {"socks_password", "s cret"}}},
        {{{"https_proxy", "http://h:8080"}, {"all_proxy", "socks5://s:1"}}, "svc",
         {{"https_enabled", "true"}, {"https_server", "h"}, {"https_port", "8080"}, {"socks_enabled", "true"}, {"socks_server", "s"}, {"socks_port", "1"}}},
        {{{"https_proxy", "http://h:8080"}, {"no_proxy", "*"}}, "svc", {}},
        {{{"https_proxy", "http://h:8080"}, {"no_proxy", "other.com, svc.EXAMPLE.com:443"}}, "svc.example.com", {}},
        {{{"https_proxy", "http://h:8080"}, {"no_proxy", "example.com"}}, "deep.svc.example.com", {}},
        {{{"https_proxy", "http://h:8080"}, {"no_proxy", "ample.com"}}, "example.com",
         {{"https_enabled", "true"}, {"https_server", "h"}, {"https_port", "8080"}}},
        {{{"https_proxy", "http://h:8080"}, {"no_proxy", "10.0.0.0/8"}}, "10.1.2.3", {}},
        {{{"https_proxy", "socks4://h:1080"}}, "svc", {}},
        {{{"https_proxy", "http://h:99999"}}, "svc", {}},
        {{{"https_proxy", "http://:8080"}}, "svc", {}},
        {{}, "svc", {}},
        // The agent's own service host.
        {{{"https_proxy", "http://proxy.lan:3128/"}}, "service.example.net",
         {{"https_enabled", "true"}, {"https_server", "proxy.lan"}, {"https_port", "3128"}}},
        {{{"HTTPS_PROXY", "proxy.lan:3128"}}, "service.example.net",
         {{"https_enabled", "true"}, {"https_server", "proxy.lan"}, {"https_port", "3128"}}},
        {{{"https_proxy", "http://proxy.lan"}}, "service.example.net",
         {{"https_enabled", "true"}, {"https_server", "proxy.lan"}, {"https_port", "80"}}},
        {{{"all_proxy", "socks5h://us%3Aer:p%40ss:word@[::1]:1081"}}, "service.example.net",
         {{"socks_enabled", "true"}, {"socks_server", "::1"}, {"socks_port", "1081"}, {"socks_user", "us:er"},
          {"socks_password", "p@ss:word"}}},
        // Both kinds are listed; the connection takes the HTTPS proxy.
        {{{"https_proxy", "proxy.lan:3128"}, {"all_proxy", "socks5://s:1080"}}, "service.example.net",
         {{"https_enabled", "true"}, {"https_server", "proxy.lan"}, {"https_port", "3128"}, {"socks_enabled", "true"},
          {"socks_server", "s"}, {"socks_port", "1080"}}},
        {{{"https_proxy", "proxy.lan:3128"}, {"no_proxy", "localhost,.example.net"}}, "service.example.net", {}},
        {{{"https_proxy", "proxy.lan:3128"}, {"no_proxy", "ample.net, other.example.net"}}, "service.example.net",
         {{"https_enabled", "true"}, {"https_server", "proxy.lan"}, {"https_port", "3128"}}},
        {{{"https_proxy", "proxy.lan:3128"}, {"NO_PROXY", "*"}}, "service.example.net", {}},
        {{{"https_proxy", "ftp://proxy.lan:21"}, {"all_proxy", "socks5://s"}}, "service.example.net",
         {{"socks_enabled", "true"}, {"socks_server", "s"}, {"socks_port", "1080"}}},
        {{{"https_proxy", "proxy.lan:99999"}}, "service.example.net", {}},
    };
    for (const auto& k : cases) {
        auto env = [&](const char* name) -> const char* {
            auto it = k.env.find(name);
            return it == k.env.end() ? nullptr : it->second.c_str();
        };
        EXPECT_EQ(config::ProxySettingsFromEnvironment(env, k.host), k.expected)
            << (k.env.empty() ? "" : k.env.begin()->second) << " for " << k.host;
    }
}

TEST(ConfigFolders, UserDirsAndVolumePaths) {
    auto dirs = config::ParseUserDirs("# comment\nXDG_MUSIC_DIR=\"$HOME/Tunes\"\nXDG_VIDEOS_DIR=\"/srv/v\"\n"
                                      "XDG_DESKTOP_DIR=\"$HOME/\"\nbroken line\n",
                                      "/h");
    EXPECT_EQ(dirs, (std::map<std::string, std::string>{{"XDG_MUSIC_DIR", "/h/Tunes"}, {"XDG_VIDEOS_DIR", "/srv/v"}}));
    EXPECT_EQ(config::ExtractVolumePath(""), "");
    EXPECT_EQ(config::ExtractVolumePath("/abs:/x"), "/abs:/x");
    EXPECT_EQ(config::ExtractVolumePath("name:x"), "name:x");
    EXPECT_EQ(config::ExtractVolumePath("NoSuchVolume-velko:/a/b"), "/a/b");
}

}  // namespace
}  // namespace velko
