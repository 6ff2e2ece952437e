#pragma once
// The agent's one settings object. main builds it, loads it with the agent id and hands it to
// every module. It holds the account's settings files in typed fields (named after the keys of
// "user_info.plist"), the server connections to try, the TLS settings, the authentication key
// from the secret store and the shared storage configuration that decides what is backed up.
//
// Threads: construction, loading, reloading and the setters run on the main thread, which alone
// reads the fields directly. Other threads read
// - numeric and boolean settings through Numbers(): an immutable copy, published after every
//   load and every setter; a holder keeps a consistent set while the main thread goes on;
// - string fields through Copy (for example config.Copy(&CConfiguration::rcid)): they are
//   only written under the field lock;
// - the connection list, the TLS settings and the proxy settings through the
//   IConnectionConfiguration methods, which copy under the field lock;
// - the storage configuration through its own references (see StorageConfiguration.h).
// Anything else (adapter map, default folders, the module pointers) is the main thread's.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/base/RefCounted.h"
#include "common/base/Thread.h"
#include "common/config/ConfigurationNotifications.h"
#include "common/config/ConnectionSettings.h"
#include "common/config/StorageConfiguration.h"

namespace velko {

class CShareStorage;

// Observers of reloads; each slot is called on the main loop when the files behind it were
// reread. Modules register in Initialize and unregister in Halt.
class CConfigurationClient {
public:
    virtual void ConfigurationUserInfoChanged() {}
    virtual void ConfigurationPrinterInfoChanged() {}
    virtual void ConfigurationSharedFoldersChanged() {}
    virtual void ConfigurationExcludedFilesChanged() {}
    virtual void ConfigurationNetworkAdapterSettingChanged() {}
    virtual void ConfigurationCertificateSettingChanged() {}
    virtual void ConfigurationAccessInfoChanged() {}
    virtual void ConfigurationSyncProjectsChanged() {}

protected:
    ~CConfigurationClient() = default;
};

// What the doghouse database offers the configuration: the rules the service sent, one map of
// attributes (plus "path") per rule.
class CDoghouseRulesReceiver {
public:
    virtual void DoghouseRulesReceived(const std::vector<std::map<std::string, std::string>>& rules) = 0;

protected:
    ~CDoghouseRulesReceiver() = default;
};

struct SAdapterSettings {
    std::string uniqueId = "<N/A>";
    int32_t mode = 0;
    int32_t uploadSpeed = -1;
    bool backupInRoaming = true;
    bool dontAsk = false;
    bool useFastestSpeed = true;
    int32_t fastFromTime = 0;
    int32_t fastToTime = 28800;
};

// Settings-changed hints.
enum : unsigned {
    kHintUserInfo = 0x0001,
    kHintSharedFolders = 0x0002,
    kHintDebugInfo = 0x0004,
    kHintBranding = 0x0008,  // branding.plist rewritten: the desktop programs reload their branding
    kHintPrinterList = 0x0080,
    kHintConfigurationPath = 0x0200,
    kHintAdapterConfiguration = 0x0400,
    kHintFingerprints = 0x0800,
    kHintExcludedFiles = 0x1000,
    kHintAccessInfo = 0x2000,
    kHintUpdateUserInfo = 0x4000,
    kHintSyncProjects = 0x8000,
};

// Deployment values of this build.
extern const char* const kDefaultServerHost;
extern const char* const kDefaultApiServerHost;
extern const char* const kDefaultConfigLabel;  // "Quillfen"
// The client identifier of the web API, shared with the desktop programs.
extern const char* const kWebApiClientId;

// The agent's web-API request URL for a command, from the "api_server" of the
// "server_info.plist" in this configuration folder: "https://<api_server>/VelkoWebApi?clientId=
// …&command=…" and every parameter in key order, names and values percent-encoded. The desktop
// programs call it without loading a whole configuration.
std::string BuildWebApiUrl(const std::string& configurationFolder, const std::string& command,
                           const std::map<std::string, std::string>& parameters);

// The numeric and boolean settings, named after their keys. CConfiguration holds them as its
// own fields (the main thread's); other threads get a published copy (CConfiguration::Numbers).
struct SNumericSettings {
    bool ask_for_password = false;
    int32_t share_info_debug = 0;
    int32_t max_bandwidth_upload = -1, max_bandwidth_download = -1;
    int32_t file_chunk_size = -1;        // bytes, or -1
    int32_t tcp_chunk_size = 64 * 1024;  // bytes
    int32_t inbound_traffic = 0, outbound_traffic = 0;
    double full_rescan_iterval = 86400.0;
    bool full_utf8 = true;
    int32_t max_allowed_download_speed = 1000, max_allowed_upload_speed = 1000;
    int64_t min_mb_backup_window_treshold = 100, min_files_backup_window_treshold = 50;
    int32_t trace_level = 3;
    bool restore_enabled = true, printing_enabled = true, fax_enabled = true, auto_upgrade = true,
         premium_service = true, backup_enabled = true, backup_cache_enabled = true;
    int32_t policy_backup = 1, policy_projects = -1;
    bool apiserver_enabled = true;
    bool public_share = false, two_way_sync = false, external_sync = false;
    bool selective_sync = false, project_loader = false, secure_delete = false, secure_wipe = false,
         sync_file_locking = false, calculate_synced = true;
    double pref_rescan_time = 1.0;
    int32_t sync_project_accept_mode = -1;
    bool smart_badge = false, application_file_lock = false;
    bool fsa_lorvane = true, fsa_backup = true, fsa_external_sync = true;
    int64_t fsa_upload_speed = 7000, fsa_download_speed = 7000, fsa_pingtime_threshold = 0;
    bool epf_restricted_to_userprofile = false, policy_agent_config_locked = false;
    uint32_t directory_scanner_sleep_factor = 2;
    bool allow_remote_access = true, allow_remote_access_restore = true, remote_access = true;
    bool network_drive_share = true, readonly_drive_share = true, external_drive_share = true;
    bool guest_account = false, limited_connection_account = false;
    int64_t limited_connection_project_count = 1, limited_connection_file_count = 1000,
            limited_connection_file_size = 2;
    bool prevent_project_creation_policy = false;
    // Content trade with the account's other computers on the LAN: off unless switched on; the
    // listener's port (0: any free one); the cache of content kept for peers and its size limit.
    bool lan_transfer = false, lan_cache = false;
    int32_t lan_port = 0;
    int64_t lan_cache_limit_mb = 2048;
    // The largest document the service may have printed here, in MiB: a larger one is refused
    // before it is written whole (1 to 1,048,576; anything else is taken as 256).
    int64_t print_document_limit_mb = 256;
};

class CConfiguration final : public CRegister<CConfiguration, CConfigurationClient>,
                             public CNotificationClient,
                             public IConnectionConfiguration,
                             public SNumericSettings {
public:
    CConfiguration();
    ~CConfiguration();
    CConfiguration(const CConfiguration&) = delete;
    CConfiguration& operator=(const CConfiguration&) = delete;

    // CNotificationClient
    void OnReportStatus() override {}
    void OnAgentSettingsChanged(unsigned hint) override;

    // Loading (true when the account's rcid is known).
    bool LoadSettings(const std::string& agentId);
    bool LoadUserInfo();
    bool LoadAuthenticationKey();
    bool LoadFilterInfo();
    bool LoadStorageInfo();
    bool LoadSharedFolders();
    void LoadStorageStatus();
    bool LoadNetworkAdapterInfo();
    void LoadTrustedFingerprints();
    void ReloadSettings(unsigned hint);

    // Derived values.
    std::string WorkPath(const char* subfolder, const std::string& name) const;
    std::string GetShareInfoFilename() const;
    std::string DefaultMasterProjectFolder() const;
    std::string ExpandPath(const std::string& path) const;
    std::string ExpandPercentParams(const std::string& text) const;
    std::string BuildWebApiUrl(const std::string& command, const std::map<std::string, std::string>& parameters) const;

    // IConnectionConfiguration, for the connection manager on the main loop.
    std::string ServerName() const override { return Copy(&CConfiguration::server); }
    std::vector<SConnectionSettings> ConnectionPorts() const override;
    double ConnectionInterval() const override { return m_ConnectionStartInterval; }
    SSslSettings SslSettings() const override;
    // For a connection to `server`, from the environment; empty means direct. SOCKS credentials
    // missing from the proxy URL are the transport's to add from the secret store.
    TProxySettings ProxySettings() const override;
    // Any thread (the session's senders).
    bool OutboundTrafficLogging() const override { return Numbers()->outbound_traffic != 0; }
    // The paths that are never backed up whatever the selection says, in the order they are set;
    // top-level ones drop deeper settings.
    struct SFixedExclusion {
        std::string path;
        bool topLevel;
    };
    std::vector<SFixedExclusion> FixedExclusions() const;

    // Account folder files.
    void ChangeStoragePaths(const std::vector<std::string>& paths);
    bool CommitStorageRenames(const std::map<std::string, std::string>& renames);
    // The user's excluded files ("excluded_files.plist"), at most kMaxExcludedFiles of them:
    // each is a node of the backup selection, built at every start and settings reload. More
    // are refused when added (and ignored when a file lists more) with a level-1 line.
    static constexpr size_t kMaxExcludedFiles = 50000;
    std::vector<std::string> ExcludedFiles() const;
    // Merges paths into the list; a path beyond the file system's limits is refused, and so is
    // every new one once the list holds kMaxExcludedFiles.
    void AddExcludedFiles(const std::vector<std::string>& paths);
    // Tests: a smaller maximum, whose edge is reached without writing 50,000 paths.
    void SetMaxExcludedFilesForTest(size_t maximum) { m_MaxExcludedFiles = maximum; }
    bool SaveBackupExceptions(const std::string& xml) const;
    std::vector<std::string> ExcludedFileTypes() const;
    std::vector<std::string> ExcludedFolderPathsPatterns() const;
    std::vector<std::string> ExcludedFilePathsPatterns() const;
    bool SaveDoghouseRules(const std::string& xml) const;
    void NotifyDoghouseRulesReceived(const std::string& xml);
    std::vector<std::map<std::string, std::string>> ReadDoghouseRules() const;
    void SetStorageQuotaStatus(const std::string& xml);
    void SetStorageFoldersStatus(const std::string& xml);
    void AvailablePrinters(std::vector<std::string>& printers) const;

    // Setters (main thread): the field changes first, then the key is merged into its file and
    // the hint is posted; an unchanged value does nothing where the setter compares.
    void UpdateBackupEnabled(bool value);
    void SetExternalSyncEnabled(bool value);
    void SetSelectiveSyncEnabled(bool value);
    void SetProjectLoaderEnabled(bool value);
    void SetSecureDeleteEnabled(bool value);
    void SetSecureWipeEnabled(bool value);
    void SetFSALorvaneFolder(bool value);
    void SetFSABackupEnabled(bool value);
    void SetFSAExternalSync(bool value);
    void SetGuestAccount(bool value);
    void SetAutoUpgrade(bool value);
    void SetLimitedConnection(bool value);
    void SetEpfRestrictedToUserprofile(bool value);
    void SetAgentConfigLocked(bool value);
    void SetPreventProjectCreationPolicy(bool value);
    void StorePrintingValue(bool value);
    void StoreFaxValue(bool value);
    void SetStorePublicShareEnabled(bool value);
    void SetFSAUploadLimit(int64_t value);
    void SetFSADownloadLimit(int64_t value);
    void SetFSAPingtimeThreshold(int64_t value);
    void SetLimitedConnectionProjectCount(int64_t value);
    void SetLimitedConnectionFileCount(int64_t value);
    void SetLimitedConnectionProjectsSize(int64_t value);
    void SetFullRescanInterval(double minutes);
    void SetPrefRescanTime(double value);
    void SetCellId(const std::string& value);
    void SetDesktopName(const std::string& value);
    void SetMasterProjectFolder(const std::string& value);
    void UpdateSyncFilter(const std::string& value);
    bool UpdateSyncEnabled(bool value);
    bool UpdateSyncFileLocking(bool value);
    void UpdateAllowRemoteAccess(bool value);
    void UpdateRemoteAccessRestore(bool value);
    void SetFullUtf8Support(bool value);
    void SetAllowNetworkSync(bool value);
    void SetAllowExternalSync(bool value);
    void SetStorePublicUpload(bool value);
    void SetStorePublicExpiration(bool value);
    void SetStorePublicPassword(bool value);
    bool UpdateConvertTargets(const std::string& value);
    bool UpdateConvertTargetsImg(const std::string& value);
    bool SetPlWebViewURLTemplate(const std::string& value);
    void ResetEulaAcceptedVersion();
    void SetMaxStoredFileSize(uint32_t megabytes);
    bool UpdateAccount(const std::optional<std::string>& user, const std::optional<std::string>& userId,
                       const std::optional<std::string>& email, const std::optional<std::string>& fullName,
                       const std::optional<std::string>& teamName);
    void UpdateBannedVolumes(bool network, bool readOnly, bool external);
    bool StoreMaxAllowedUploadAndDownloadValues(int32_t upload, int32_t download);
    bool StoreMbAndFilesTreshold(int64_t megabytes, int64_t files);
    bool SetCluster(const std::string& webServer, const std::string& server, const std::string& apiServer);
    void SetBackupPaths(const std::vector<std::string>& paths);
    void SetSyncProjectsPolicy(const std::map<std::string, std::string>& policies);

    // A locked copy of a string field, for threads other than the main one.
    std::string Copy(std::string CConfiguration::*field) const;
    // Any thread: the numeric and boolean settings as of the last load or setter. The copy is
    // never changed; a later load or setter publishes a new one.
    std::shared_ptr<const SNumericSettings> Numbers() const;

    // Where the authentication key is read from (tests use the private-files store).
    using SecretReader = std::function<bool(const std::string& service, const std::string& account, std::string& secret)>;
    void SetSecretReader(SecretReader reader) { m_SecretReader = std::move(reader); }
    // The system's default printer, asked when "printer_info.plist" has no entries.
    using DefaultPrinterProvider = std::function<std::optional<std::string>()>;
    void SetDefaultPrinterProvider(DefaultPrinterProvider provider) { m_DefaultPrinter = std::move(provider); }

    // --- Fields ---
    std::map<std::string, SAdapterSettings> m_NetworkAdapters;
    std::vector<SConnectionSettings> m_ConnectionList;
    double m_ConnectionStartInterval = 5.0;
    double m_ReconnectBaseDelay = 300.0;
    std::string m_ConfigurationFolder;
    std::string shareinfo_path, work_path, server, cell_id, user, user_id, full_name, team_name, email;
    std::string m_AuthenticationKey;  // secret: never logged
    std::string rcid = "0";
    std::string desktop_name, config_label;
    // The numeric and boolean settings are the fields of SNumericSettings.
    CShareStorage* m_ShareStorage = nullptr;
    CDoghouseRulesReceiver* m_DoghouseDb = nullptr;
    CStorageConfiguration::Ptr m_StorageConfiguration;
    std::string m_StorageQuotaStatus, m_StorageFoldersStatus;
    std::string apiserver_socket_path;
    std::string sync_filter, master_project_folder;
    std::string stored_hwid;
    SSslSettings m_SslSettings;
    std::string eula_version_accepted;
    std::map<std::string, std::string> m_DefaultFolders;
    std::string m_AgentId;

private:
    template <class T>
    bool WriteKey(const char* key, const T& value, unsigned hint);
    template <class T>
    void SetWhenChanged(T& field, const T& value, const char* key, unsigned hint);
    template <class T>
    bool TwoValueSetter(T& first, T& second, T newFirst, T newSecond, const char* firstKey, const char* secondKey,
                        const char* event);
    int32_t DecidePolicy(int32_t current, bool hasEntries, const char* key);
    void SetString(std::string& field, std::string value);
    // False when a stop was requested before it ended (StopRequest.h): nothing is to be installed.
    bool ApplyFixedExclusions(CFolderConfiguration& folders, bool fullSet) const;
    std::string ConfigFile(const char* name) const;
    std::string ReadExceptionsFile() const;

    // Main thread, after the numeric fields changed: hands other threads a new copy.
    void PublishNumbers();

    size_t m_MaxExcludedFiles = kMaxExcludedFiles;
    mutable CMutex m_FieldLock;
    std::shared_ptr<const SNumericSettings> m_Numbers;  // under m_FieldLock
    INotificationManager* m_Manager;
    SecretReader m_SecretReader;
    DefaultPrinterProvider m_DefaultPrinter;
};

}  // namespace velko
