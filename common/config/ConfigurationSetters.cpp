// The setters of the agent's settings: each changes its field, merges its keys into the
// settings file (the file's other keys stay) and posts its settings-changed hint, which comes
// back through the notification and rereads what was written.
#include <cerrno>
#include <cstring>

#include "common/base/Logger.h"
#include "common/config/ConfigStore.h"
#include "common/config/Configuration.h"
#include "common/config/PropertyList.h"
#include "common/contract/AgentEvents.h"

namespace velko {

namespace events = contract::events;

namespace {

// One overload per field type lets the templates below call Put without knowing the type. The
// casts name the writer's integer type outright, since int64_t may be long instead of long long.
void Put(config::CPropertyWriter& w, const char* key, bool value) { w.Put(key, value); }
void Put(config::CPropertyWriter& w, const char* key, int32_t value) { w.Put(key, static_cast<int>(value)); }
void Put(config::CPropertyWriter& w, const char* key, int64_t value) { w.Put(key, static_cast<long long>(value)); }
void Put(config::CPropertyWriter& w, const char* key, double value) { w.Put(key, value); }
void Put(config::CPropertyWriter& w, const char* key, const std::string& value) { w.Put(key, value); }

// The separator is added only once there is text, so {"7", "12"} gives "7 12". Used for log lines
// and for the id list of the project policy event.
std::string Join(const std::vector<std::string>& items) {
    std::string text;
    for (const auto& item : items) text += (text.empty() ? "" : " ") + item;
    return text;
}

}  // namespace

// Stores one key of user_info.plist and then posts the hint. The order matters: receivers of the
// hint reread the file, so it must hold the new value by then. A failed write posts nothing and
// returns false, and a hint of 0 stores silently.
template <class T>
bool CConfiguration::WriteKey(const char* key, const T& value, unsigned hint) {
    PublishNumbers();  // the setters change their field first
    config::CPropertyWriter w(ConfigFile("user_info.plist"));
    Put(w, key, value);
    if (!w.Update()) {
        VLOG(1, "Cannot store configuration param: " << key);
        return false;
    }
    if (hint != 0) m_Manager->NotifyAgentSettingsChanged(hint);
    return true;
}

// The common path of the setters that hold a field: an equal value returns at once, with no file
// access and no hint. The result of WriteKey is dropped, so a setter whose caller needs to know
// about a failed write does these steps itself, as UpdateSyncEnabled does.
template <class T>
void CConfiguration::SetWhenChanged(T& field, const T& value, const char* key, unsigned hint) {
    if (field == value) return;
    // Strings go through SetString here and in the other setters, so a new string setter should
    // not assign its field directly. Numbers and flags are assigned, and WriteKey's PublishNumbers
    // call follows.
    if constexpr (std::is_same_v<T, std::string>) SetString(field, value);
    else field = value;
    WriteKey(key, value, hint);
}

void CConfiguration::UpdateBackupEnabled(bool v) { SetWhenChanged(backup_enabled, v, "backup_enabled", kHintUpdateUserInfo); }
void CConfiguration::SetExternalSyncEnabled(bool v) { SetWhenChanged(external_sync, v, "external_sync", kHintUpdateUserInfo); }
void CConfiguration::SetSelectiveSyncEnabled(bool v) { SetWhenChanged(selective_sync, v, "selective_sync", kHintUpdateUserInfo); }
void CConfiguration::SetProjectLoaderEnabled(bool v) { SetWhenChanged(project_loader, v, "project_loader", kHintUpdateUserInfo); }
void CConfiguration::SetSecureDeleteEnabled(bool v) { SetWhenChanged(secure_delete, v, "secure_delete", kHintUpdateUserInfo); }
void CConfiguration::SetSecureWipeEnabled(bool v) { SetWhenChanged(secure_wipe, v, "secure_wipe", kHintUpdateUserInfo); }
void CConfiguration::SetFSALorvaneFolder(bool v) { SetWhenChanged(fsa_lorvane, v, "fsa_lorvane", kHintUpdateUserInfo); }
void CConfiguration::SetFSABackupEnabled(bool v) { SetWhenChanged(fsa_backup, v, "fsa_backup", kHintUpdateUserInfo); }
void CConfiguration::SetFSAExternalSync(bool v) { SetWhenChanged(fsa_external_sync, v, "fsa_external_sync", kHintUpdateUserInfo); }
void CConfiguration::SetGuestAccount(bool v) { SetWhenChanged(guest_account, v, "guest_account", kHintUpdateUserInfo); }
void CConfiguration::SetAutoUpgrade(bool v) { SetWhenChanged(auto_upgrade, v, "auto_upgrade", kHintUpdateUserInfo); }
void CConfiguration::SetLimitedConnection(bool v) {
    SetWhenChanged(limited_connection_account, v, "limited_connection_account", kHintUpdateUserInfo);
}
void CConfiguration::SetEpfRestrictedToUserprofile(bool v) {
    SetWhenChanged(epf_restricted_to_userprofile, v, "epf_restricted_to_userprofile", kHintUpdateUserInfo);
}
void CConfiguration::SetAgentConfigLocked(bool v) {
    SetWhenChanged(policy_agent_config_locked, v, "policy_agent_config_locked", kHintUpdateUserInfo);
}
void CConfiguration::SetPreventProjectCreationPolicy(bool v) {
    SetWhenChanged(prevent_project_creation_policy, v, "prevent_project_creation_policy", kHintUpdateUserInfo);
}
void CConfiguration::StorePrintingValue(bool v) { SetWhenChanged(printing_enabled, v, "printing_enabled", kHintUpdateUserInfo); }
void CConfiguration::StoreFaxValue(bool v) { SetWhenChanged(fax_enabled, v, "fax_enabled", kHintUpdateUserInfo); }
void CConfiguration::SetStorePublicShareEnabled(bool v) { SetWhenChanged(public_share, v, "public_share", kHintUpdateUserInfo); }

void CConfiguration::SetFSAUploadLimit(int64_t v) { SetWhenChanged(fsa_upload_speed, v, "fsa_upload_speed", kHintUpdateUserInfo); }
void CConfiguration::SetFSADownloadLimit(int64_t v) {
    SetWhenChanged(fsa_download_speed, v, "fsa_download_speed", kHintUpdateUserInfo);
}
void CConfiguration::SetFSAPingtimeThreshold(int64_t v) {
    SetWhenChanged(fsa_pingtime_threshold, v, "fsa_pingtime_threshold", kHintUpdateUserInfo);
}
void CConfiguration::SetLimitedConnectionProjectCount(int64_t v) {
    SetWhenChanged(limited_connection_project_count, v, "limited_connection_project_count", kHintUpdateUserInfo);
}
void CConfiguration::SetLimitedConnectionFileCount(int64_t v) {
    SetWhenChanged(limited_connection_file_count, v, "limited_connection_file_count", kHintUpdateUserInfo);
}
void CConfiguration::SetLimitedConnectionProjectsSize(int64_t v) {
    SetWhenChanged(limited_connection_file_size, v, "limited_connection_file_size", kHintUpdateUserInfo);
}

// A value that is not a number never equals the field, so it is written.
void CConfiguration::SetFullRescanInterval(double v) {
    SetWhenChanged(full_rescan_iterval, v, "full_rescan_iterval", kHintUpdateUserInfo);
}
void CConfiguration::SetPrefRescanTime(double v) { SetWhenChanged(pref_rescan_time, v, "pref_rescan_time", kHintUpdateUserInfo); }

void CConfiguration::SetCellId(const std::string& v) { SetWhenChanged(cell_id, v, "cell_id", kHintUpdateUserInfo); }
void CConfiguration::SetDesktopName(const std::string& v) { SetWhenChanged(desktop_name, v, "desktop_name", kHintUpdateUserInfo); }
// This setter and UpdateSyncFilter post the project hint, not the user-info hint of their
// neighbours, although the key goes to the same file.
void CConfiguration::SetMasterProjectFolder(const std::string& v) {
    SetWhenChanged(master_project_folder, v, "master_project_folder", kHintSyncProjects);
}
void CConfiguration::UpdateSyncFilter(const std::string& v) { SetWhenChanged(sync_filter, v, "sync_filter", kHintSyncProjects); }

// True means that nothing is left to store, which includes a value that was already set; false
// means that the write failed.
bool CConfiguration::UpdateSyncEnabled(bool v) {
    if (two_way_sync == v) return true;
    two_way_sync = v;
    return WriteKey("two_way_sync", v, kHintUpdateUserInfo);
}

bool CConfiguration::UpdateSyncFileLocking(bool v) {
    if (sync_file_locking == v) return true;
    sync_file_locking = v;
    return WriteKey("sync_file_locking", v, kHintSyncProjects);
}

void CConfiguration::UpdateAllowRemoteAccess(bool v) {
    SetWhenChanged(allow_remote_access, v, "allow_remote_access", kHintAccessInfo);
}
void CConfiguration::UpdateRemoteAccessRestore(bool v) {
    SetWhenChanged(allow_remote_access_restore, v, "allow_remote_access_restore", kHintAccessInfo);
}
void CConfiguration::SetFullUtf8Support(bool v) {
    // Hints are bits, so a setting that concerns two areas combines them and still posts a single
    // notification.
    SetWhenChanged(full_utf8, v, "full_utf8", kHintUpdateUserInfo | kHintSharedFolders);
}

// From here to SetPlWebViewURLTemplate the setters neither compare nor change a field. Each call
// writes the key and posts the hint, even for a value that is already stored, and the reread that
// follows is what brings the value into memory.
void CConfiguration::SetAllowNetworkSync(bool v) { WriteKey("sync_allow_network", v, kHintUpdateUserInfo); }
void CConfiguration::SetAllowExternalSync(bool v) { WriteKey("sync_allow_external", v, kHintUpdateUserInfo); }
void CConfiguration::SetStorePublicUpload(bool v) { WriteKey("public_upload", v, kHintUpdateUserInfo); }
void CConfiguration::SetStorePublicExpiration(bool v) { WriteKey("public_expiration", v, kHintUpdateUserInfo); }
void CConfiguration::SetStorePublicPassword(bool v) { WriteKey("public_password", v, kHintUpdateUserInfo); }
bool CConfiguration::UpdateConvertTargets(const std::string& v) { return WriteKey("convert_targets", v, kHintUpdateUserInfo); }
bool CConfiguration::UpdateConvertTargetsImg(const std::string& v) {
    return WriteKey("convert_targets_img", v, kHintUpdateUserInfo);
}
bool CConfiguration::SetPlWebViewURLTemplate(const std::string& v) {
    return WriteKey("pl_webview_url_template", v, kHintUpdateUserInfo);
}

void CConfiguration::ResetEulaAcceptedVersion() {
    // The hint 0 stores the empty version without a settings-changed notification. The explicit
    // std::string lets the template deduce the same type from the field and the value.
    SetWhenChanged(eula_version_accepted, std::string(), "eula_version_accepted", 0);
}

// The argument and the stored key are in megabytes, while the filter configuration holds bytes, so
// the comparison needs the conversion. The limit lives in filter_info.plist, not in
// user_info.plist, and the filter configuration is only read here.
void CConfiguration::SetMaxStoredFileSize(uint32_t megabytes) {
    // Widening before the multiplication matters: 4096 megabytes are 4294967296 bytes, which would
    // wrap to 0 in 32 bits.
    int64_t bytes = static_cast<int64_t>(megabytes) * 1048576;
    if (bytes == m_StorageConfiguration->FilterConfiguration()->MaxFileSize()) return;
    config::CPropertyWriter w(ConfigFile("filter_info.plist"));
    w.Put("max_file_size", static_cast<unsigned>(megabytes));
    if (!w.Update()) {
        VLOG(1, "Cannot store configuration param: max_file_size: " << w.Path() << ": " << strerror(errno));
        return;
    }
    m_Manager->NotifyAgentSettingsChanged(kHintSharedFolders);
    VLOG(4, "Set max file size: " << megabytes << "MB");
}

// Gathers up to five account values into one file update and one hint, so receivers do not see a
// half-changed account. The result is true only when at least one value differed and the write
// succeeded; a call that changes nothing returns false too.
bool CConfiguration::UpdateAccount(const std::optional<std::string>& newUser, const std::optional<std::string>& newUserId,
                                   const std::optional<std::string>& newEmail,
                                   const std::optional<std::string>& newFullName,
                                   const std::optional<std::string>& newTeamName) {
    config::CPropertyWriter w(ConfigFile("user_info.plist"));
    bool changed = false;
    // An absent optional leaves its field alone, while a present but empty string is a real value
    // and clears it. Only keys that differ go to the writer, and "changed" decides whether the
    // file is touched at all.
    auto apply = [&](const std::optional<std::string>& value, std::string& field, const char* key) {
        if (!value || *value == field) return;
        SetString(field, *value);
        w.Put(key, *value);
        changed = true;
    };
    apply(newUser, user, "user");
    apply(newUserId, user_id, "user_id");
    apply(newEmail, email, "email");
    apply(newFullName, full_name, "full_name");
    apply(newTeamName, team_name, "team_name");
    if (!changed) return false;
    if (!w.Update()) {
        VLOG(1, "Cannot update account: " << w.Path() << ": " << strerror(errno));
        return false;
    }
    m_Manager->NotifyAgentSettingsChanged(kHintUpdateUserInfo);
    return true;
}

// Collects the flags that differ and stores them together, so changing all three costs one write
// and one hint. The hint concerns the shared folders, unlike that of most flags in this file.
void CConfiguration::UpdateBannedVolumes(bool network, bool readOnly, bool external) {
    config::CPropertyWriter w(ConfigFile("user_info.plist"));
    bool changed = false;
    auto apply = [&](bool value, bool& field, const char* key) {
        if (value == field) return;
        field = value;
        w.Put(key, value);
        changed = true;
    };
    apply(network, network_drive_share, "network_drive_share");
    apply(readOnly, readonly_drive_share, "readonly_drive_share");
    apply(external, external_drive_share, "external_drive_share");
    if (!changed) return;
    // Called after all the flags have changed and before the write, the same order that WriteKey
    // keeps.
    PublishNumbers();
    if (!w.Update()) {
        VLOG(1, "UpdateBannedVolumes: cannot open file." << " " << w.Path() << ": " << strerror(errno));
        return;
    }
    m_Manager->NotifyAgentSettingsChanged(kHintSharedFolders);
}

// -1 leaves a value unchanged; the event tells the desktop programs to reread both values.
template <class T>
bool CConfiguration::TwoValueSetter(T& first, T& second, T newFirst, T newSecond, const char* firstKey,
                                    const char* secondKey, const char* event) {
    // With neither value given there is nothing to announce either, so this return also skips the
    // event.
    if (newFirst == -1 && newSecond == -1) return true;
    config::CPropertyWriter w(ConfigFile("user_info.plist"));
    bool write = false;
    // The comparisons run before any field changes, because the decision to write covers the pair.
    // With 100 and 200 stored, a call with 100 and 300 writes both keys, a call with -1 and 300
    // only the second, and a call with 100 and 200 none.
    if (newFirst != -1 && newFirst != first) {
        write = true;
    }
    if (newSecond != -1 && newSecond != second) {
        write = true;
    }
    std::string keys;
    if (write) {
        // Both given: both are written when either differs; one given: only that one.
        if (newFirst != -1) {
            first = newFirst;
            Put(w, firstKey, newFirst);
            keys = firstKey;
        }
        if (newSecond != -1) {
            second = newSecond;
            Put(w, secondKey, newSecond);
            keys += (keys.empty() ? "" : ", ") + std::string(secondKey);
        }
        PublishNumbers();
        if (!w.Update()) {
            VLOG(1, "Cannot store configuration values: " << keys);
            return false;
        }
    }
    // Reached without a write as well: given values that equal the stored ones still cause the
    // event. Only a failed update or a call with -1 twice leaves it out.
    m_Manager->NotifyAgentEvent(event, {});
    return true;
}

// Both values must have one type, since the template has a single T. The pair is announced by an
// agent event instead of a settings-changed hint.
bool CConfiguration::StoreMaxAllowedUploadAndDownloadValues(int32_t upload, int32_t download) {
    return TwoValueSetter(max_allowed_upload_speed, max_allowed_download_speed, upload, download,
                          "max_allowed_upload_speed", "max_allowed_download_speed", events::kReloadBandwidth);
}

bool CConfiguration::StoreMbAndFilesTreshold(int64_t megabytes, int64_t files) {
    return TwoValueSetter(min_mb_backup_window_treshold, min_files_backup_window_treshold, megabytes, files,
                          "min_mb_backup_window_treshold", "min_files_backup_window_treshold",
                          events::kReloadPopupTresholds);
}

// Spreads the cluster over two files: the server goes to user_info.plist when it differs, the web
// and API servers go to server_info.plist on each call. A failure in the first file does not stop
// the work on the second.
bool CConfiguration::SetCluster(const std::string& webServer, const std::string& newServer, const std::string& apiServer) {
    bool ok = true;
    std::string failed;  // the first file that could not be written, and why
    int error = 0;
    auto stored = [&](config::CPropertyWriter& writer) {
        if (writer.Update()) return true;
        if (failed.empty()) {
            // errno is saved at once, because the later writes and the logging could overwrite it
            // before the message is built.
            error = errno;
            failed = writer.Path();
        }
        return false;
    };
    if (newServer != Copy(&CConfiguration::server)) {
        SetString(server, newServer);
        config::CPropertyWriter w(ConfigFile("user_info.plist"));
        w.Put("server", newServer);
        ok = stored(w);
    }
    const std::string serverInfo = ConfigFile("server_info.plist");
    config::CPropertyWriter web(serverInfo);
    web.Put("web_server", webServer);
    // The two keys are stored by separate updates of the same file, and the API server is
    // attempted only after the web server has been stored.
    if (stored(web)) {
        config::CPropertyWriter api(serverInfo);
        api.Put("api_server", apiServer);
        // The call stands first on purpose: with "ok" in front, an earlier failure would
        // short-circuit and the API server would not be written.
        ok = stored(api) && ok;
    } else {
        ok = false;
    }
    if (!ok) VLOG(1, "Cannot update cluster settings: " << failed << ": " << strerror(error));
    // Posted after a failure too, since some of the updates may have gone through and receivers
    // need to reread them.
    m_Manager->NotifyAgentSettingsChanged(kHintUserInfo);
    return true;
}

// Settles a policy value in which -1 means undecided. Undecided becomes 1 when the configuration
// is locked or there are entries, else 0. A decided 0 rises to 1 under the lock, but entries alone
// leave it at 0, and 1 is never lowered. The key is written only when the value changes; the
// caller must assign the result to its field.
int32_t CConfiguration::DecidePolicy(int32_t current, bool hasEntries, const char* key) {
    int32_t decided = current;
    if (current == -1) decided = (policy_agent_config_locked || hasEntries) ? 1 : 0;
    else if (policy_agent_config_locked && current != 1) decided = 1;
    if (decided != current) WriteKey(key, decided, kHintUpdateUserInfo);
    return decided;
}

void CConfiguration::SetBackupPaths(const std::vector<std::string>& paths) {
    policy_backup = DecidePolicy(policy_backup, !paths.empty(), "policy_backup");
    // Needed even though DecidePolicy may have published through WriteKey: that happened before
    // the returned value was assigned to policy_backup.
    PublishNumbers();
    const std::string file = ConfigFile("user_info.plist");
    config::CPropertyWriter w(file);
    // The array is only a nested value. It reaches the file through the update of w, so it must be
    // complete before it is put there; an empty path list stores an empty array.
    config::CArrayWriter list(file);
    for (const auto& path : paths) list.Put(path);
    w.Put("policy_backup_paths", list);
    bool ok = w.Update();
    VLOG(4, "Backup paths changed: policy=" << policy_backup << " paths=" << Join(paths) << " status=" << (ok ? 1 : 0));
    if (!ok) {
        VLOG(1, "Cannot store configuration param: policy_backup_paths: " << file << ": " << strerror(errno));
        return;
    }
    // The paths take effect only when the policy is 1 and the list has been stored. With policy 0
    // they are kept in the file and the hint is still posted, but the storage paths stay as they
    // are.
    if (policy_backup == 1) ChangeStoragePaths(paths);
    m_Manager->NotifyAgentSettingsChanged(kHintUpdateUserInfo);
}

// Replaces the stored project policies and reports which ones differ. The hint goes out for each
// successful write, the event only when at least one policy is new or altered.
void CConfiguration::SetSyncProjectsPolicy(const std::map<std::string, std::string>& policies) {
    policy_projects = DecidePolicy(policy_projects, !policies.empty(), "policy_projects");
    PublishNumbers();
    const std::string file = ConfigFile("user_info.plist");
    std::vector<std::string> changed;
    {
        // The old policies must be read before the update below replaces them, or no difference
        // could be found. The loop walks the new map, so an id that exists only in the file is
        // dropped without being listed as changed.
        config::CPropertyReader settings(file);
        config::CPropertyReader stored;
        settings.Get("sync_projects_policy", stored);
        for (const auto& [id, policy] : policies) {
            if (stored.GetString(id) != policy) changed.push_back(id);
        }
    }
    config::CPropertyWriter w(file);
    config::CPropertyWriter dictionary(file);
    for (const auto& [id, policy] : policies) dictionary.Put(id, policy);
    w.Put("sync_projects_policy", dictionary);
    if (!w.Update()) {
        VLOG(1, "Cannot store configuration param: sync_projects_policy: " << file << ": " << strerror(errno));
        return;
    }
    m_Manager->NotifyAgentSettingsChanged(kHintUpdateUserInfo);
    // Follows the hint and carries the ids in one parameter separated by spaces, so changes to
    // projects 7 and 12 arrive as "12 7", in the string order of the map.
    if (!changed.empty())
        m_Manager->NotifyAgentEvent(events::kProjectsPolicyChanged, {{events::kProjectsIds, Join(changed)}});
}

}  // namespace velko
