#pragma once
// zmrAgentSettings: the desktop programs' typed view of one account's "user_info.plist", the
// settings file the agent reads at start and rereads when told its settings changed. Getters
// answer the programs' defaults for missing keys (and, with one warning, for values of the
// wrong type); setters change the object only; store merges the object into the file, so keys
// the object never read survive, and several programs storing different keys at once all keep
// theirs (the configuration store's exclusive lock and atomic replace).
//
// The object never tells the agent: the caller of store posts NotifyAgentSettingsChanged with
// the kHint... bits of what it changed (kHintUpdateUserInfo for keys of this file,
// kHintDebugInfo for "trace_level", kHintSyncProjects for the project policy keys).
//
// It also answers for the account's authentication key in the secret store (service = the
// configuration label, account = the rcid); the key is never logged.
//
// Main thread of the calling program; not shared between threads.
#include <plist/plist.h>

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "client/common/SettingsDictionary.h"

namespace velko::client {

// The type of a user_info.plist key and the default its getter answers (the table the object
// is built on; tests and the settings window read it too).
struct SAgentSettingsKey {
    enum EType { kString, kBool, kInt32, kInt64, kReal, kArray, kDict };
    const char* key;
    EType type;
    bool boolDefault = false;
    int64_t intDefault = 0;
    double realDefault = 0;
};
const std::vector<SAgentSettingsKey>& AgentSettingsKeys();

class zmrAgentSettings {
public:
    // Empty settings, no path.
    zmrAgentSettings() = default;
    // path = folder + "/user_info.plist".
    explicit zmrAgentSettings(const std::string& accountFolder);

    const std::string& path() const { return m_Path; }

    // Reads the file; a file that cannot be read leaves the settings as they were. True unless
    // the object has no path.
    bool load();
    bool loadFromSpecificPath(const std::string& file);
    // Merges the settings into the file, then takes the file's whole dictionary back. False (and
    // the settings unchanged) when the merge failed or the object has no path.
    bool store();
    bool storeToSpecificPath(const std::string& file);

    // Whether the account still has to be set up: no file, no rcid, or no authentication key.
    bool needSetup();

    // Generic string keys of the same file.
    std::optional<std::string> settingsValue(const std::string& key) const;
    void setSettingsValue(const std::string& value, const std::string& key);
    std::optional<std::string> getStringProperty(const char* key) const { return m_Settings.GetString(key); }
    plist_t dictionary() const { return m_Settings.Node(); }

    // Typed access to keys outside the table (the settings window's diagnostic keys), with the
    // caller's default for a missing key or a value of the wrong type.
    bool boolValue(const char* key, bool defaultValue) const { return m_Settings.GetBool(key, defaultValue); }
    int64_t integerValue(const char* key, int64_t defaultValue) const { return m_Settings.GetInt64(key, defaultValue); }
    double realValue(const char* key, double defaultValue) const { return m_Settings.GetReal(key, defaultValue); }
    void setBoolValue(const char* key, bool v) { m_Settings.SetBool(key, v); }
    void setIntegerValue(const char* key, int64_t v) { m_Settings.SetInt64(key, v); }
    void setRealValue(const char* key, double v) { m_Settings.SetReal(key, v); }

    // --- Strings
    std::string serverName() const;
    void setServerName(const std::string& v) { m_Settings.SetString("server", v); }
    std::optional<std::string> cellId() const { return m_Settings.GetString("cell_id"); }
    void setCellId(const std::string& v) { m_Settings.SetString("cell_id", v); }
    std::string configLabel() const;
    void setConfigLabel(const std::string& v) { m_Settings.SetString("config_label", v); }
    std::string desktopName() const;
    void setDesktopName(const std::string& v);
    std::string userName() const;
    void setUserName(const std::string& v) { m_Settings.SetString("user", v); }
    std::optional<std::string> userId() const { return m_Settings.GetString("user_id"); }
    // Nothing removes the key.
    void setUserId(const std::optional<std::string>& v);
    std::string fullName() const;
    void setFullName(const std::string& v) { m_Settings.SetString("full_name", v); }
    std::string email() const;
    void setEmail(const std::string& v) { m_Settings.SetString("email", v); }
    std::optional<std::string> teamName() const { return m_Settings.GetString("team_name"); }
    void setTeamName(const std::string& v) { m_Settings.SetString("team_name", v); }
    std::string rcid() const { return m_Settings.GetString("rcid").value_or(std::string()); }
    void setRcid(const std::string& v) { m_Settings.SetString("rcid", v); }
    std::optional<std::string> orsettaHandle() const { return m_Settings.GetString("orsetta_handle"); }
    void setOrsettaHandle(const std::string& v) { m_Settings.SetString("orsetta_handle", v); }
    std::string masterProjectFolder() const;
    void setMasterProjectFolder(const std::string& v) { m_Settings.SetString("master_project_folder", v); }
    std::optional<std::string> convertTargets() const { return m_Settings.GetString("convert_targets"); }

    // --- Booleans
    bool debugTabEnabled() const { return Bool("debug_tab_enabled"); }
    void setDebugTabEnabled(bool v) { m_Settings.SetBool("debug_tab_enabled", v); }
    bool greenCheckmarks() const { return Bool("show_green_checkmarks"); }
    void setGreenCheckmarks(bool v) { m_Settings.SetBool("show_green_checkmarks", v); }
    bool silentUpgradeAllowed() const { return Bool("auto_upgrade"); }
    void setSilentUpgradeAllowed(bool v) { m_Settings.SetBool("auto_upgrade", v); }
    bool premiumServiceEnabled() const { return Bool("premium_service"); }
    void setPremiumServiceEnabled(bool v) { m_Settings.SetBool("premium_service", v); }
    bool askForPassword() const { return Bool("ask_for_password"); }
    void setAskForPassword(bool v) { m_Settings.SetBool("ask_for_password", v); }
    bool remoteAccess() const { return Bool("remote_access"); }
    void setRemoteAccess(bool v) { m_Settings.SetBool("remote_access", v); }
    bool allowRemoteAccess() const { return Bool("allow_remote_access"); }
    void setAllowRemoteAccess(bool v) { m_Settings.SetBool("allow_remote_access", v); }
    bool allowNetworkDriveShares() const { return Bool("network_drive_share"); }
    void setAllowNetworkDriveShares(bool v) { m_Settings.SetBool("network_drive_share", v); }
    bool allowExternalDriveShares() const { return Bool("external_drive_share"); }
    void setAllowExternalDriveShares(bool v) { m_Settings.SetBool("external_drive_share", v); }
    bool allowReadonlyDriveShares() const { return Bool("readonly_drive_share"); }
    void setAllowReadonlyDriveShares(bool v) { m_Settings.SetBool("readonly_drive_share", v); }
    bool allowNetworkDriveSync() const { return Bool("sync_allow_network"); }
    bool allowExternalDriveSync() const { return Bool("sync_allow_external"); }
    bool preventProjectCreation() const { return Bool("prevent_project_creation_policy"); }
    bool syncEnabled() const { return Bool("two_way_sync"); }
    bool lorvaneFolder() const { return syncEnabled(); }
    void setSyncEnabled(bool v) { m_Settings.SetBool("two_way_sync", v); }
    bool externalSyncEnabled() const { return Bool("external_sync"); }
    void setExternalSyncEnabled(bool v) { m_Settings.SetBool("external_sync", v); }
    bool selectiveSyncEnabled() const { return Bool("selective_sync"); }
    void setSelectiveSyncEnabled(bool v) { m_Settings.SetBool("selective_sync", v); }
    bool projectLoaderEnabled() const { return Bool("project_loader"); }
    void setProjectLoaderEnabled(bool v) { m_Settings.SetBool("project_loader", v); }
    bool smartLockingEnabled() const { return Bool("smart_locking"); }
    void setSmartLockingEnabled(bool v) { m_Settings.SetBool("smart_locking", v); }
    bool smartBadgeEnabled() const { return Bool("smart_badge"); }
    void setSmartBadgeEnabled(bool v) { m_Settings.SetBool("smart_badge", v); }
    bool showNotificationsWhenMirroring() const { return Bool("notifications_when_mirroring"); }
    void setShowNotificationsWhenMirroring(bool v) { m_Settings.SetBool("notifications_when_mirroring", v); }
    bool finderSyncEnabled() const { return Bool("findersync_enabled"); }
    bool backupEnabled() const { return Bool("backup_enabled"); }
    void setBackupEnabled(bool v) { m_Settings.SetBool("backup_enabled", v); }
    bool publicUploadEnabled() const { return Bool("public_upload"); }
    void setPublicUploadEnabled(bool v) { m_Settings.SetBool("public_upload", v); }
    bool publicPasswordEnabled() const { return Bool("public_password"); }
    void setPublicPasswordEnabled(bool v) { m_Settings.SetBool("public_password", v); }
    bool publicExpirationEnabled() const { return Bool("public_expiration"); }
    void setPublicExpirationEnabled(bool v) { m_Settings.SetBool("public_expiration", v); }
    bool calculateSynced() const { return Bool("calculate_synced"); }
    void setCalculateSynced(bool v) { m_Settings.SetBool("calculate_synced", v); }
    bool guestAccount() const { return Bool("guest_account"); }
    bool limitedConnectionAccount() const { return Bool("limited_connection_account"); }
    void setLimitedConnectionAccount(bool v) { m_Settings.SetBool("limited_connection_account", v); }
    bool epfRestrictedToUserProfile() const { return Bool("epf_restricted_to_userprofile"); }
    bool agentConfigLockedEnabled() const { return Bool("policy_agent_config_locked"); }
    bool rebranderEnabled() const { return Bool("rebrander"); }
    bool secureDelete() const { return Bool("secure_delete"); }
    bool localUpgradeTest() const { return Bool("debug_local_upgrade"); }

    // --- Numbers
    int32_t traceLevel() const { return Int32("trace_level"); }
    void setTraceLevel(int32_t v) { m_Settings.SetInt32("trace_level", v); }
    int32_t maxAllowedDownloadSpeed() const { return Int32("max_allowed_download_speed"); }
    int32_t maxAllowedUploadSpeed() const { return Int32("max_allowed_upload_speed"); }
    int32_t syncProjectAcceptMode() const { return Int32("sync_project_accept_mode"); }
    void setSyncProjectAcceptMode(int32_t v) { m_Settings.SetInt32("sync_project_accept_mode", v); }
    int32_t assistedUnlockRegularLockTimeout() const { return Int32("assisted_unlock_regular_lock_timeout"); }
    int32_t smartLockReminderTimeout() const { return Int32("smart_lock_reminder_timeout"); }
    int32_t policyControlsBackup() const { return Int32("policy_backup"); }
    void setPolicyControlsBackup(int32_t v) { m_Settings.SetInt32("policy_backup", v); }
    int32_t policyControlsProjects() const { return Int32("policy_projects"); }
    void setPolicyControlsProjects(int32_t v) { m_Settings.SetInt32("policy_projects", v); }
    int32_t badgeIntroductionShown() const { return Int32("badge_introduction"); }
    void setBadgeIntroductionShown(int32_t v) { m_Settings.SetInt32("badge_introduction", v); }
    int64_t minMbBackupWindowTresholdSetting() const { return Int64("min_mb_backup_window_treshold"); }
    int64_t minFilesBackupWindowTresholdSetting() const { return Int64("min_files_backup_window_treshold"); }
    int64_t limitedConnectionProjectCount() const { return Int64("limited_connection_project_count"); }
    void setLimitedConnectionProjectCount(int64_t v) { m_Settings.SetInt64("limited_connection_project_count", v); }
    int64_t limitedConnectionFileCount() const { return Int64("limited_connection_file_count"); }
    void setLimitedConnectionFileCount(int64_t v) { m_Settings.SetInt64("limited_connection_file_count", v); }
    // Bytes (the file holds GiB); the setter takes GiB.
    int64_t limitedConnectionFileSize() const;
    void setLimitedConnectionFileSize(int64_t gibibytes) { m_Settings.SetInt64("limited_connection_file_size", gibibytes); }
    double transferOverheadPerFile() const { return Real("transfer_overhead_per_file"); }
    double bandwidthSafetyFactor() const { return Real("bandwidth_safety_factor"); }
    std::vector<std::string> backupPolicyPaths() const { return m_Settings.GetStringArray("policy_backup_paths"); }
    // Borrowed; null when the key is missing (an empty dictionary then).
    plist_t syncProjectsPolicyList() const { return m_Settings.GetDict("sync_projects_policy"); }

    // --- Derived
    // The data centre's name for cellId's number ("US1" ... "EU11"); cellId itself otherwise.
    std::optional<std::string> cellName() const;
    std::string password() const { return std::string(); }

    // --- Authentication key (secret store item: configLabel, rcid)
    // "" for an empty rcid; nothing when the item cannot be read.
    std::optional<std::string> readAuthenticationKey() { return readAuthenticationKeyWithOverwrite(true); }
    std::optional<std::string> readAuthenticationKeyWithOverwrite(bool overwrite);
    // False for an empty key or rcid (and then nothing is touched).
    bool storeAuthenticationKey(const std::string& key);
    // Removes the item of older versions (configLabel, userName) and then (configLabel, rcid).
    bool cleanupKeychain();
    std::string webAccessLabel() const { return configLabel() + "-secureWebAccess"; }

private:
    const SAgentSettingsKey& Key(const char* key) const;
    bool Bool(const char* key) const;
    int32_t Int32(const char* key) const;
    int64_t Int64(const char* key) const;
    double Real(const char* key) const;
    // A stored string, or nothing when it is missing or empty.
    std::optional<std::string> NonEmpty(const char* key) const;

    CSettingsDictionary m_Settings;
    std::string m_Path;
    // Keys removed since the last load or store: the store removes them from the file too.
    std::set<std::string> m_Removed;
};

// The master project folder's name rule: base alone for the default label and agent "1"; with
// " (team)", " (label)" or " (label-team)" otherwise.
std::string MasterProjectFolderName(const std::string& base, const std::string& label, const std::string& agentId,
                                    const std::string& teamName);

}  // namespace velko::client
