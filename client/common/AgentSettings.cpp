/*
 * Reads and writes one account's settings file, filling gaps from a table of typed defaults. A
 * load replaces the settings in memory with the file's dictionary; getters read that memory and
 * setters change it, and nothing reaches the disk until a store. A store merges the memory into
 * the file instead of overwriting it, then reads the result back. Because a merge can't express a
 * deletion, removed keys are remembered in m_Removed until a store succeeds or a load replaces the
 * settings.
 */
#include "client/common/AgentSettings.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "client/common/ProgramConfig.h"
#include "common/base/Logger.h"
#include "common/config/ConfigStore.h"
#include "common/config/Configuration.h"
#include "common/config/ConfigurationFolders.h"
#include "common/os/Paths.h"

namespace velko::client {

namespace {

using K = SAgentSettingsKey;

// The fields are filled by position: key, type, then the bool, integer and real defaults. That is
// why Real has to pass false and 0 before its own value.
K Str(const char* key) { return K{key, K::kString}; }
K Flag(const char* key, bool value) { return K{key, K::kBool, value}; }
K I32(const char* key, int64_t value) { return K{key, K::kInt32, false, value}; }
K I64(const char* key, int64_t value) { return K{key, K::kInt64, false, value}; }
K Real(const char* key, double value) { return K{key, K::kReal, false, 0, value}; }

}  // namespace

// The numeric and bool getters take their defaults from here. String keys carry none: their
// fallbacks, such as the default server or the login name, are in the accessors. The table is
// built on the first call and lives until the program ends, so references into it stay valid.
const std::vector<SAgentSettingsKey>& AgentSettingsKeys() {
    static const std::vector<SAgentSettingsKey> kKeys = {
        Str("server"), Str("cell_id"), Str("config_label"), Str("desktop_name"), Str("user"), Str("user_id"),
        Str("full_name"), Str("email"), Str("team_name"), Str("rcid"), Str("orsetta_handle"),
        Str("master_project_folder"), Str("convert_targets"),
        Flag("debug_tab_enabled", false), Flag("show_green_checkmarks", true), Flag("auto_upgrade", false),
        Flag("premium_service", true), Flag("ask_for_password", false), Flag("remote_access", true),
        Flag("allow_remote_access", true), Flag("network_drive_share", true), Flag("external_drive_share", true),
        Flag("readonly_drive_share", true), Flag("sync_allow_network", false), Flag("sync_allow_external", false),
        Flag("prevent_project_creation_policy", false), Flag("two_way_sync", false), Flag("external_sync", false),
        Flag("selective_sync", true), Flag("project_loader", true), Flag("smart_locking", false),
        Flag("smart_badge", false), Flag("notifications_when_mirroring", false), Flag("findersync_enabled", false),
        Flag("backup_enabled", true), Flag("public_upload", false), Flag("public_password", false),
        Flag("public_expiration", false), Flag("calculate_synced", true), Flag("guest_account", false),
        Flag("limited_connection_account", false), Flag("epf_restricted_to_userprofile", false),
        Flag("policy_agent_config_locked", false), Flag("rebrander", true), Flag("secure_delete", false),
        Flag("debug_local_upgrade", false),
        I32("trace_level", 3), I32("max_allowed_download_speed", 1000), I32("max_allowed_upload_speed", 1000),
        I32("sync_project_accept_mode", -1), I32("assisted_unlock_regular_lock_timeout", 86400),
        I32("smart_lock_reminder_timeout", 7200), I32("policy_backup", 1), I32("policy_projects", -1),
        I32("badge_introduction", 0),
        I64("min_mb_backup_window_treshold", 100), I64("min_files_backup_window_treshold", 50),
        I64("limited_connection_project_count", 1), I64("limited_connection_file_count", 1000),
        I64("limited_connection_file_size", 2),
        Real("transfer_overhead_per_file", 0.2), Real("bandwidth_safety_factor", 1.0),
        K{"policy_backup_paths", K::kArray}, K{"sync_projects_policy", K::kDict},
    };
    return kKeys;
}

zmrAgentSettings::zmrAgentSettings(const std::string& accountFolder) : m_Path(accountFolder + "/user_info.plist") {}

// Compares the text of the key, not the pointer. The result refers to static storage whether or
// not the key is found.
const SAgentSettingsKey& zmrAgentSettings::Key(const char* key) const {
    for (const auto& k : AgentSettingsKeys())
        if (std::strcmp(k.key, key) == 0) return k;
    // Every accessor names a key of the table; reaching here is a programming fault.
    static const SAgentSettingsKey kNone{"", SAgentSettingsKey::kString};
    return kNone;
}

bool zmrAgentSettings::Bool(const char* key) const { return m_Settings.GetBool(key, Key(key).boolDefault); }
// The table holds integer defaults as 64-bit values, so a default for an I32 key must fit 32 bits;
// the cast would silently change a larger one.
int32_t zmrAgentSettings::Int32(const char* key) const {
    return m_Settings.GetInt32(key, static_cast<int32_t>(Key(key).intDefault));
}
int64_t zmrAgentSettings::Int64(const char* key) const { return m_Settings.GetInt64(key, Key(key).intDefault); }
double zmrAgentSettings::Real(const char* key) const { return m_Settings.GetReal(key, Key(key).realDefault); }

// Treats a stored empty string like a missing one, so that a value_or behind it covers both.
// Accessors that use GetString directly return an empty value as it is stored.
std::optional<std::string> zmrAgentSettings::NonEmpty(const char* key) const {
    std::optional<std::string> value = m_Settings.GetString(key);
    if (value && value->empty()) return std::nullopt;
    return value;
}

bool zmrAgentSettings::load() {
    if (m_Path.empty()) return false;
    return loadFromSpecificPath(m_Path);
}

// True means that the path was taken over, not that the file was read. When the file is missing,
// unreadable or holds no dictionary, the settings in memory stay as they were.
bool zmrAgentSettings::loadFromSpecificPath(const std::string& file) {
    CResult<plist_t> loaded = LoadProperties(file);
    if (!loaded) {
        // A missing file is an expected case and isn't logged.
        if (loaded.Error().code != ENOENT) VLOG(2, "WARNING: " << loaded.Error().Text());
    } else if (!m_Settings.Adopt(*loaded)) {
        VLOG(1, "WARNING: " << file << " holds no dictionary; the settings are kept as they were");
    } else {
        // Pending removals belonged to the settings just replaced. After a failed load those
        // settings are still in use, so their removals are kept.
        m_Removed.clear();
    }
    // Done after a failed load too, so the next store() writes to this file.
    m_Path = file;
    return true;
}

bool zmrAgentSettings::store() {
    if (m_Path.empty()) return false;
    return storeToSpecificPath(m_Path);
}

// Unlike loading from a specific path, this leaves m_Path alone, so a later store() still goes to
// the account's own file.
bool zmrAgentSettings::storeToSpecificPath(const std::string& file) {
    std::vector<std::string> removed(m_Removed.begin(), m_Removed.end());
    // On failure m_Removed is left untouched, so the next store tries the same removals again.
    if (!ChangePropertiesInFile(file, m_Settings.Node(), removed)) {
        VLOG(1, "ERROR: cannot store settings in " << file << ": " << strerror(errno));
        return false;
    }
    m_Removed.clear();
    // The merge keeps keys that are in the file but not in memory; reading back brings them into
    // memory. A failure here is just logged, since the store itself has succeeded.
    CResult<plist_t> reread = LoadProperties(file);
    if (reread) {
        if (!m_Settings.Adopt(*reread)) VLOG(1, "WARNING: " << file << " holds no dictionary after the store");
    } else {
        VLOG(1, "WARNING: " << reread.Error().Text());
    }
    return true;
}

// Setup is unnecessary only when the file exists with some content, the rcid is not empty and a
// non-empty authentication key can be read. The file check has to come first, and it counts a file
// of size 0 as missing.
bool zmrAgentSettings::needSetup() {
    struct stat st {};
    // Reading the file through the store leaves an empty file behind where there was none.
    if (m_Path.empty() || stat(m_Path.c_str(), &st) != 0 || st.st_size == 0) return true;
    if (rcid().empty()) return true;
    std::optional<std::string> key = readAuthenticationKey();
    return !key || key->empty();
}

// Takes a key that needn't be in the table and applies no default: a missing key gives nullopt.
std::optional<std::string> zmrAgentSettings::settingsValue(const std::string& key) const {
    return m_Settings.GetString(key.c_str());
}

// The value comes before the key; both are strings, so swapped arguments would compile. Setting a
// key cancels its pending removal, because the next store would otherwise delete it from the file.
// If the set doesn't succeed, the removal stays pending.
void zmrAgentSettings::setSettingsValue(const std::string& value, const std::string& key) {
    if (m_Settings.SetString(key.c_str(), value)) m_Removed.erase(key);
}

std::string zmrAgentSettings::serverName() const { return NonEmpty("server").value_or(kDefaultServerHost); }

std::string zmrAgentSettings::configLabel() const {
    return m_Settings.GetString("config_label").value_or(kDefaultConfigLabel);
}

std::string zmrAgentSettings::desktopName() const { return NonEmpty("desktop_name").value_or(config::ComputerName()); }

void zmrAgentSettings::setDesktopName(const std::string& v) {
    // Compares with the name in effect, not the stored one. Setting the computer's own name while
    // none is stored therefore writes nothing, and the setting keeps following the computer's
    // name.
    if (v == desktopName()) return;
    m_Settings.SetString("desktop_name", v);
}

std::string zmrAgentSettings::userName() const {
    return m_Settings.GetString("user").value_or(config::LoginUserName());
}

// Passing nullopt deletes the id, from memory at once and from the file with the next store.
void zmrAgentSettings::setUserId(const std::optional<std::string>& v) {
    if (v) {
        if (m_Settings.SetString("user_id", *v)) m_Removed.erase("user_id");
        return;
    }
    m_Settings.Remove("user_id");
    // Merged alone, the file's old id would come back with the next store.
    m_Removed.insert("user_id");
}

// The fallbacks chain: without full_name the user name is returned, and without that the login
// name.
std::string zmrAgentSettings::fullName() const { return m_Settings.GetString("full_name").value_or(userName()); }
std::string zmrAgentSettings::email() const { return m_Settings.GetString("email").value_or(userName()); }

// The setting counts units of 2^30 bytes, so the default of 2 gives 2147483648. The largest count
// that is multiplied is 8589934591; one more returns INT64_MAX.
int64_t zmrAgentSettings::limitedConnectionFileSize() const {
    int64_t gibibytes = Int64("limited_connection_file_size");
    // A count too large for bytes stays as large as bytes go rather than wrapping round.
    if (gibibytes > (INT64_MAX >> 30)) return INT64_MAX;
    if (gibibytes < (INT64_MIN >> 30)) return INT64_MIN;
    return gibibytes * (int64_t(1) << 30);
}

// An id from 1 to 11 becomes a localized name: "3" picks "CA3" and looks up
// "AgentSettings.CellNameCA3", with "CA3" passed as the fallback. An id without a leading number
// or outside that range is returned unchanged, and no id gives nullopt.
std::optional<std::string> zmrAgentSettings::cellName() const {
    std::optional<std::string> id = cellId();
    if (!id) return std::nullopt;
    // The position is the cell number minus one, so the order matters, and a new entry needs the
    // upper bound of 11 below raised with it.
    static const char* const kCells[] = {"US1", "EU2", "CA3", "EU4", "AU5", "US6",
                                         "EU7", "US8", "US9", "EU10", "EU11"};
    char* end = nullptr;
    // strtol sets errno on overflow but doesn't clear it on success, so an old ERANGE would
    // otherwise be mistaken for its own.
    errno = 0;
    long number = std::strtol(id->c_str(), &end, 10);
    if (end == id->c_str() || errno == ERANGE || number < 1 || number > 11) return id;
    const std::string code = kCells[number - 1];
    return LocalizedText("AgentSettings.CellName" + code, code);
}

// Adds to the base only what differs from the default label and agent "1". With label "Lab" and
// team "Ops", the first agent gets "base (Lab)" and a second one "base (Lab-Ops)"; under the
// default label the second gets "base (Ops)".
std::string MasterProjectFolderName(const std::string& base, const std::string& label, const std::string& agentId,
                                    const std::string& teamName) {
    const bool defaultLabel = label == kDefaultConfigLabel;
    const bool firstAgent = agentId == "1";
    if (defaultLabel && firstAgent) return base;
    if (defaultLabel) return base + " (" + teamName + ")";
    if (firstAgent) return base + " (" + label + ")";
    return base + " (" + label + "-" + teamName + ")";
}

// A stored folder wins. Otherwise the name is worked out on each call and not saved, so it changes
// when the label or the team name does.
std::string zmrAgentSettings::masterProjectFolder() const {
    if (std::optional<std::string> stored = NonEmpty("master_project_folder")) return *stored;
    const std::string base = ExpandTildeInPath("~/Brimo Quillfen Projects");
    // The agent id comes from the path of the settings file, so loading from another path can
    // change the folder name.
    std::optional<std::string> agentId = ExtractAgentID(m_Path);
    std::optional<std::string> team = teamName();
    // Without an account or a team there is nothing to tell the folder apart by.
    if (!agentId || !team) return MasterProjectFolderName(base, configLabel(), "1", std::string());
    return MasterProjectFolderName(base, configLabel(), *agentId, *team);
}

}  // namespace velko::client
