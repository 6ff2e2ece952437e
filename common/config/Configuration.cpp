/*
 * Keeps the agent's settings: reads them from property lists in the configuration folder, swaps
 * unusable values for defaults and hands the results to other threads. LoadSettings does the full
 * load; later OnAgentSettingsChanged passes a bit mask to ReloadSettings, which rereads the
 * matching parts and then tells the registered clients. Text fields are copied out under
 * m_FieldLock, while the numeric ones are published as an immutable snapshot at the end of a
 * user-info load. The registration id has to be loaded early, because it names the share-info
 * database and work folders and is the account for the authentication key lookup.
 */
#include "common/config/Configuration.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>

#include <atomic>

#include "common/base/Logger.h"
#include "common/config/ConfigStore.h"
#include "common/config/ConfigurationFolders.h"
#include "common/config/ConfigurationProxy.h"
#include "common/config/PropertyList.h"
#include "common/config/SpeedLimits.h"
#include "common/os/Files.h"
#include "common/os/Paths.h"
#include "common/text/HostName.h"
#include "common/text/Strings.h"
#include "common/runtime/RunLoop.h"

namespace velko {

// Used both when user_info.plist names no server and when the one it names fails the host name
// check in LoadUserInfo.
const char* const kDefaultServerHost = "client.brimo.com";
const char* const kDefaultApiServerHost = "api.brimo.com";
// Also compared with the loaded label in DefaultMasterProjectFolder, so a change here alters the
// default folder names as well as the default label.
const char* const kDefaultConfigLabel = "Quillfen";
const char* const kWebApiClientId = "QZ7MW3RT9KPL4VNC8XCY6TJW2FGN";

namespace {

// 100 MiB, the log limit for trace levels above 2; the default level 3 therefore gets this one and
// levels up to 2 get the 5 MiB below.
constexpr long long kLargeLogLimit = 104857600;
constexpr long long kSmallLogLimit = 5242880;
constexpr double kLogCheckInterval = 1800.0;
// Seconds after which a settings temporary belongs to no writer at work.
constexpr long kStaleTemporaryAge = 600;

// The agent's socket for local programs: in the user's private runtime folder when there is
// one, so no other user can take the name first.
std::string DefaultApiSocketPath() {
    // Just an absolute path is accepted: an unset, empty or relative value falls through to the
    // fixed path, so the socket's place does not depend on the working directory.
    const char* runtime = getenv("XDG_RUNTIME_DIR");
    if (runtime && runtime[0] == '/') return std::string(runtime) + "/velkoagentsock";
    return "/var/tmp/velkoagentsock";
}

// PRINTER wins over LPDEST, and a variable set to empty text counts as unset, so PRINTER="" with
// LPDEST=office gives "office".
std::optional<std::string> DefaultPrinterFromEnvironment() {
    for (const char* name : {"PRINTER", "LPDEST"}) {
        const char* value = getenv(name);
        if (value && *value) return std::string(value);
    }
    return std::nullopt;
}

// KiB from the file into bytes; values whose byte count does not fit are treated as absent.
int32_t KibToBytes(long long kib, int32_t fallback) {
    // Checked before the product, which would overflow for the file's largest numbers.
    if (kib < 0 || kib > INT32_MAX / 1024) return fallback;
    // The largest accepted input is 2097151, giving 2147482624 bytes; 2097152 would give
    // 2147483648, one more than int32_t can hold.
    return static_cast<int32_t>(kib * 1024);
}

// The registration id names files (the share-info database, work folders): it must be one
// plain path component.
bool IsUsableRcid(const std::string& rcid) {
    // An empty id passes, since it stands for an agent with no registration yet. Dots are refused
    // just as the whole names "." and "..", so "a..b" is accepted.
    return rcid.find('/') == std::string::npos && rcid.find('\0') == std::string::npos && rcid != "." &&
           rcid != "..";
}

}  // namespace

// Members are initialised in the order the class declares them, not the order written here, so
// m_ConfigurationFolder must stay declared ahead of shareinfo_path and work_path, which copy it.
CConfiguration::CConfiguration()
    : m_ConnectionList(DefaultConnectionPorts()),
      m_ConfigurationFolder(GetConfigurationPath(nullptr)),
      shareinfo_path(m_ConfigurationFolder),
      work_path(m_ConfigurationFolder),
      server(kDefaultServerHost),
      config_label(kDefaultConfigLabel),
      m_StorageConfiguration(new CStorageConfiguration()),
      apiserver_socket_path(DefaultApiSocketPath()),
      sync_filter("~$*,*.tmp"),
      m_DefaultFolders(config::DefaultUserFolders()),
      m_Manager(&NotificationManager()),
      m_SecretReader(&config::CSecureStore::Read),
      m_DefaultPrinter(&DefaultPrinterFromEnvironment) {
    // Comes before AddClient so that a snapshot exists by the time a notification can arrive;
    // until then Numbers would return a null pointer.
    PublishNumbers();
    m_Manager->AddClient(this);
}

CConfiguration::~CConfiguration() {
    // Deregisters first, so the manager no longer holds this object as a client while its members
    // are being torn down.
    m_Manager->RemoveClient(this);
    platform::WipeSecret(m_AuthenticationKey);
}

// Takes the new text by value and swaps it in, so the allocation happens before the lock is taken
// and the old text is freed after it is released.
void CConfiguration::SetString(std::string& field, std::string value) {
    CMutexLock lock(m_FieldLock);
    field.swap(value);
}

// The copy is made while the lock is held, so a caller cannot see a string that SetString is
// halfway through replacing. Methods here that already hold m_FieldLock read the fields directly
// instead of calling this.
std::string CConfiguration::Copy(std::string CConfiguration::*field) const {
    CMutexLock lock(m_FieldLock);
    return this->*field;
}

// Hands out shared ownership of the current snapshot. A caller that keeps the pointer goes on
// seeing the same consistent set of numbers after a reload publishes another; it must ask again to
// see new values.
std::shared_ptr<const SNumericSettings> CConfiguration::Numbers() const {
    CMutexLock lock(m_FieldLock);
    return m_Numbers;
}

// Copies the SNumericSettings part of this object into a new constant object, then replaces the
// pointer under the lock. A changed number stays invisible to users of Numbers until this runs, so
// code that alters one has to call it afterwards.
void CConfiguration::PublishNumbers() {
    auto numbers = std::make_shared<const SNumericSettings>(static_cast<const SNumericSettings&>(*this));
    CMutexLock lock(m_FieldLock);
    m_Numbers = std::move(numbers);
}

std::string CConfiguration::ConfigFile(const char* name) const { return GetConfigurationPath(name); }

// Returns whether a registration id was loaded, not whether the files could be read. An empty
// agentId leaves the id already held in place.
bool CConfiguration::LoadSettings(const std::string& agentId) {
    if (!agentId.empty()) m_AgentId = agentId;
    // A settings write killed half-way leaves its temporary beside the file; one older than ten
    // minutes belongs to no writer at work.
    RemoveStaleTemporaries(GetConfigurationPath(nullptr), long(time(nullptr)) - kStaleTemporaryAge);
    // Has to come first: LoadFilterInfo tests full_utf8 and the return value tests rcid, and both
    // are set here.
    LoadUserInfo();
    // The shared folder list is the fallback for when the storage info cannot be loaded;
    // ReloadSettings makes the same choice.
    if (!LoadStorageInfo()) LoadSharedFolders();
    LoadFilterInfo();
    LoadStorageStatus();
    LoadNetworkAdapterInfo();
    LoadTrustedFingerprints();
    return !Copy(&CConfiguration::rcid).empty();
}

// Reads the file through one reader but stores the values in several locked stretches, with the
// file rewrite, logger setup and folder creation between them, so other threads do not wait on
// that work. Numeric values reach them at the end, through PublishNumbers.
bool CConfiguration::LoadUserInfo() {
    const std::string path = ConfigFile("user_info.plist");
    VLOG(4, "settings file: " << path);
    config::CPropertyReader r(path);
    bool badServer = false;
    {
        CMutexLock lock(m_FieldLock);
        server = r.GetString("server", kDefaultServerHost);
        badServer = !IsAcceptableHostName(server);
        if (badServer) {
            // An older build saved whatever a cluster redirect named; such a value would block
            // every reconnect, at every start.
            VLOG(1, "Server \"" << ShortTextForLog(server) << "\" in " << path
                                 << " is not a host name or IP address; using " << kDefaultServerHost);
            server = kDefaultServerHost;
        }
        std::string ports;
        // Without a "ports" entry the list stays as it was: the defaults from the constructor, or
        // whatever an earlier load parsed.
        if (r.Get("ports", ports)) m_ConnectionList = ParseConnectionPorts(ports);
        cell_id = r.GetString("cell_id", "");
        full_utf8 = r.GetBool("full_utf8", false);
        desktop_name = r.GetString("desktop_name", config::ComputerName());
        // Each fallback builds on the field before it, so the order of these three reads matters.
        // With just user "ann" stored, email becomes "ann" and then full_name does too.
        user = r.GetString("user", config::LoginUserName());
        email = r.GetString("email", user);
        full_name = r.GetString("full_name", email);
        team_name = r.GetString("team_name", "");
        user_id = r.GetString("user_id", "");
        rcid = r.GetString("rcid", "");
        if (!IsUsableRcid(rcid)) {
            VLOG(1, "Registration id in " << path << " is not a plain name; ignored");
            // Clearing makes the agent look unregistered: LoadSettings returns false and
            // LoadAuthenticationKey gives up before asking for a key.
            rcid.clear();
        }
        share_info_debug = r.GetInt("share_info_debug", 0);
        trace_level = r.GetInt("trace_level", 3);
    }
    // Writes the default back so the bad value is not met again at the next start. If the write
    // fails, this run still uses the default, which is already in memory.
    if (badServer) {
        config::CPropertyWriter w(path);
        w.Put("server", std::string(kDefaultServerHost));
        if (!w.Update()) VLOG(1, "Cannot rewrite the server in " << path);
    }
    if (CLogger::m_Instance) {
        CLogger::m_Instance->SetTraceLevel(trace_level);
        // Log rotation needs the run loop, so without one just the trace level is applied.
        if (Loop) CLogger::m_Instance->InitializeLogrotate(Loop, trace_level > 2 ? kLargeLogLimit : kSmallLogLimit,
                                                          kLogCheckInterval);
    }
    {
        CMutexLock lock(m_FieldLock);
        restore_enabled = r.GetBool("restore_enabled", true);
        max_bandwidth_upload = config::ClampSpeedKiBps(r.GetLongLong("max_bandwidth_upload", -1),
                                                       "max_bandwidth_upload", path);
        max_bandwidth_download = config::ClampSpeedKiBps(r.GetLongLong("max_bandwidth_download", -1),
                                                         "max_bandwidth_download", path);
        long long fileChunk = r.GetLongLong("file_chunk_size", -1);
        // The file holds KiB and the field bytes. An absent, negative or too large value ends as
        // -1, whereas tcp_chunk_size below falls back to 65536 bytes.
        file_chunk_size = fileChunk == -1 ? -1 : KibToBytes(fileChunk, -1);
        tcp_chunk_size = KibToBytes(r.GetLongLong("tcp_chunk_size", 64), 64 * 1024);
        inbound_traffic = r.GetInt("inbound_traffic", 0);
        outbound_traffic = r.GetInt("outbound_traffic", 0);
        full_rescan_iterval = r.GetDouble("full_rescan_iterval", 86400.0);
        pref_rescan_time = r.GetDouble("pref_rescan_time", 1.0);
        secure_delete = r.GetBool("secure_delete", false);
        secure_wipe = r.GetBool("secure_wipe", false);
        config_label = r.GetString("config_label", kDefaultConfigLabel);
        max_allowed_download_speed = config::ClampSpeedKiBps(r.GetLongLong("max_allowed_download_speed", 1000),
                                                             "max_allowed_download_speed", path);
        max_allowed_upload_speed = config::ClampSpeedKiBps(r.GetLongLong("max_allowed_upload_speed", 1000),
                                                           "max_allowed_upload_speed", path);
        apiserver_enabled = r.GetBool("apiserver_enabled", true);
        apiserver_socket_path = r.GetString("apiserver_socket_path", DefaultApiSocketPath());
        min_mb_backup_window_treshold = r.GetLongLong("min_mb_backup_window_treshold", 100);
        min_files_backup_window_treshold = r.GetLongLong("min_files_backup_window_treshold", 50);
        printing_enabled = r.GetBool("printing_enabled", true);
        fax_enabled = r.GetBool("fax_enabled", true);
        auto_upgrade = r.GetBool("auto_upgrade", false);
        premium_service = r.GetBool("premium_service", true);
        backup_enabled = r.GetBool("backup_enabled", true);
        backup_cache_enabled = r.GetBool("backup_cache_enabled", true);
        policy_backup = r.GetInt("policy_backup", 1);
        policy_projects = r.GetInt("policy_projects", -1);
        policy_agent_config_locked = r.GetBool("policy_agent_config_locked", false);
        epf_restricted_to_userprofile = r.GetBool("epf_restricted_to_userprofile", false);
        public_share = r.GetBool("public_share", false);
        allow_remote_access = r.GetBool("allow_remote_access", true);
        allow_remote_access_restore = r.GetBool("allow_remote_access_restore", true);
        remote_access = r.GetBool("remote_access", true);
        two_way_sync = r.GetBool("two_way_sync", false);
        external_sync = r.GetBool("external_sync", false);
        sync_filter = r.GetString("sync_filter", "~$*,*.tmp");
        sync_file_locking = r.GetBool("sync_file_locking", false);
        calculate_synced = r.GetBool("calculate_synced", true);
        smart_badge = r.GetBool("smart_badge", false);
        application_file_lock = r.GetBool("application_file_lock", false);
        network_drive_share = r.GetBool("network_drive_share", true);
        readonly_drive_share = r.GetBool("readonly_drive_share", true);
        external_drive_share = r.GetBool("external_drive_share", true);
        work_path = r.GetString("work_path", m_ConfigurationFolder);
        limited_connection_account = r.GetBool("limited_connection_account", false);
        limited_connection_project_count = r.GetLongLong("limited_connection_project_count", 1);
        limited_connection_file_count = r.GetLongLong("limited_connection_file_count", 1000);
        limited_connection_file_size = r.GetLongLong("limited_connection_file_size", 2);
        ask_for_password = r.GetBool("ask_for_password", false);
        directory_scanner_sleep_factor = r.GetUint("directory_scanner_sleep_factor", 2);
        lan_transfer = r.GetBool("lan_transfer", false);
        lan_cache = r.GetBool("lan_cache", false);
        const long long lanPort = r.GetLongLong("lan_port", 0);
        if (lanPort < 0 || lanPort > 65535) VLOG(1, "lan_port " << lanPort << " in " << path << " is no port; any free one is used");
        // The range is checked on the 64-bit value before narrowing; otherwise 4294967297 could
        // shrink to port 1 and look valid.
        lan_port = lanPort < 0 || lanPort > 65535 ? 0 : int32_t(lanPort);
        const long long cacheLimit = r.GetLongLong("lan_cache_limit_mb", 2048);
        if (cacheLimit < 0) VLOG(1, "lan_cache_limit_mb " << cacheLimit << " in " << path << " is negative; 2048 is used");
        // Zero is kept as given; just negative limits are replaced.
        lan_cache_limit_mb = cacheLimit < 0 ? 2048 : cacheLimit;
        const long long printLimit = r.GetLongLong("print_document_limit_mb", 256);
        // Both ends are included, so 1 and 1048576 are kept while 0 becomes 256.
        const bool printLimitFits = printLimit >= 1 && printLimit <= 1048576;
        if (!printLimitFits)
            VLOG(1, "print_document_limit_mb " << printLimit << " in " << path << " is not 1 to 1048576; 256 is used");
        print_document_limit_mb = printLimitFits ? printLimit : 256;
    }
    VLOG(4, "Directory scanner sleep factor: " << directory_scanner_sleep_factor);
    // Read into a local first, so the folder can be created from it without holding the lock;
    // SetString then stores it for other threads.
    std::string shareInfo;
    r.GetFs("shareinfo_path", shareInfo, m_ConfigurationFolder);
    SetString(shareinfo_path, shareInfo);
    if (!CreateFolder(shareInfo, true)) {
        // Saved at once, because the logging that follows may itself change errno. The load
        // carries on without the folder.
        int error = errno;
        VLOG(1, "shareinfo folder " << shareInfo << " can't be created. errno=" << error << " (" << strerror(error)
                                    << ")");
    }
    {
        CMutexLock lock(m_FieldLock);
        sync_project_accept_mode = r.GetInt("sync_project_accept_mode", -1);
        r.GetFs("master_project_folder", master_project_folder, "");
        stored_hwid = r.GetString("stored_hwid", "");
        eula_version_accepted = r.GetString("eula_version_accepted", "");
    }
    bool keyMissing;
    {
        CMutexLock lock(m_FieldLock);  // no copy of the secret is made to test it
        keyMissing = m_AuthenticationKey.empty();
    }
    // A key already in memory is kept, so a reload does not go back to the secret store for it.
    if (keyMissing) LoadAuthenticationKey();
    PublishNumbers();  // what other threads see of this load
    return true;
}

// Looks the key up by configuration label and registration id, so both must be loaded before. On
// failure it returns false and leaves the key already held untouched.
bool CConfiguration::LoadAuthenticationKey() {
    std::string account = Copy(&CConfiguration::rcid);
    if (account.empty()) return false;
    std::string key;
    if (!m_SecretReader || !m_SecretReader(Copy(&CConfiguration::config_label), account, key)) {
        // A reader that fails may still have written part of a secret into the buffer.
        platform::WipeSecret(key);
        return false;
    }
    CMutexLock lock(m_FieldLock);
    // Wiped before the swap, since the old contents move into the local string and are freed with
    // it; swapping first would release the old key's memory unwiped.
    platform::WipeSecret(m_AuthenticationKey);
    m_AuthenticationKey.swap(key);
    return true;
}

// No separator is put before name, so the caller supplies it. With work_path "/w" and rcid "r1",
// ("spool", "/a") gives "/w/r1/spool/a", and a null subfolder with an empty name gives "/w/r1".
std::string CConfiguration::WorkPath(const char* subfolder, const std::string& name) const {
    CMutexLock lock(m_FieldLock);
    std::string path = work_path + "/" + rcid;
    if (subfolder) path += std::string("/") + subfolder;
    return path + name;
}

// LoadUserInfo drops an rcid containing a slash, which keeps this file directly inside
// shareinfo_path.
std::string CConfiguration::GetShareInfoFilename() const {
    CMutexLock lock(m_FieldLock);
    return shareinfo_path + "/shareinfo_" + rcid + ".db";
}

// The suffix keeps agents and labels from sharing one folder. Agent "1" gets the bare name with
// the default label, or " (Lab)" with label "Lab"; another agent of team "Red" gets " (Red)" or "
// (Lab-Red)".
std::string CConfiguration::DefaultMasterProjectFolder() const {
    CMutexLock lock(m_FieldLock);
    std::string base = ExpandTildeInPath("~/Brimo Quillfen Projects");
    bool defaultLabel = config_label == kDefaultConfigLabel;
    if (m_AgentId == "1") return defaultLabel ? base : base + " (" + config_label + ")";
    if (defaultLabel) return base + " (" + team_name + ")";
    return base + " (" + config_label + "-" + team_name + ")";
}

std::string CConfiguration::ExpandPath(const std::string& path) const {
    // Properties are expanded first, so the volume step works on the resulting folder and not on a
    // placeholder.
    return config::ExtractVolumePath(ExpandPropertiesInPath(m_DefaultFolders, path));
}

// Percent signs are paired from left to right, and text put in for a name is not scanned again, so
// a percent sign inside a user's name is harmless to the parse. A lone last percent sign is copied
// as it stands.
std::string CConfiguration::ExpandPercentParams(const std::string& text) const {
    std::string result;
    size_t position = 0;
    for (;;) {
        size_t open = text.find('%', position);
        if (open == std::string::npos) break;
        size_t close = text.find('%', open + 1);
        if (close == std::string::npos) break;
        result.append(text, position, open - position);
        std::string_view name(text.data() + open + 1, close - open - 1);
        if (name == "os-machine") result += config::ComputerName();
        else if (name == "accountid") result += Copy(&CConfiguration::user_id);
        else if (name == "account") result += Copy(&CConfiguration::full_name);
        else if (name == "os-user") result += config::LoginUserName();
        else result.append(text, open, close - open + 1);
        position = close + 1;
    }
    result.append(text, position, std::string::npos);
    return result;
}

// Reads server_info.plist on each call, so a changed api_server applies from the next URL on.
// Parameters follow in key order, as the map sorts them; a value "a&b" under "q" is added as
// "&q=a%26b".
std::string BuildWebApiUrl(const std::string& configurationFolder, const std::string& command,
                           const std::map<std::string, std::string>& parameters) {
    config::CPropertyReader serverInfo(configurationFolder + "/server_info.plist");
    std::string url = "https://" + serverInfo.GetString("api_server", kDefaultApiServerHost) +
                      "/VelkoWebApi?clientId=" + kWebApiClientId + "&command=" + PercentEncodeQueryComponent(command);
    // Percent-encoded, not XML-escaped: an entity's "&" would split the query.
    for (const auto& [key, value] : parameters)
        url += "&" + PercentEncodeQueryComponent(key) + "=" + PercentEncodeQueryComponent(value);
    return url;
}

std::string CConfiguration::BuildWebApiUrl(const std::string& command,
                                           const std::map<std::string, std::string>& parameters) const {
    // The velko:: qualifier is required: inside the class the plain name finds this two-argument
    // member and hides the free function.
    return velko::BuildWebApiUrl(GetConfigurationPath(nullptr), command, parameters);
}

std::vector<SConnectionSettings> CConfiguration::ConnectionPorts() const {
    CMutexLock lock(m_FieldLock);
    return m_ConnectionList;
}

SSslSettings CConfiguration::SslSettings() const {
    CMutexLock lock(m_FieldLock);
    return m_SslSettings;
}

// Worked out anew on each call from the environment and the current server, so a server change is
// taken into account without a reload step here.
TProxySettings CConfiguration::ProxySettings() const {
    return config::ProxySettingsFromEnvironment(Copy(&CConfiguration::server));
}

// The hint is a set of bits, so one call can report several changes. The table serves the log line
// alone: 0x0003 adds " user_info shared_folders", and a bit without an entry shows up just in the
// hexadecimal number.
void CConfiguration::OnAgentSettingsChanged(unsigned hint) {
    if (LogEnabled(4)) {
        static const std::pair<unsigned, const char*> kNames[] = {
            {0x0001, " user_info"},      {0x0004, " debug_info"},      {0x0002, " shared_folders"},
            {0x0080, " send_printer_list"}, {0x0200, " change_configuration_path"},
            {0x0400, " adapter_configuration"}, {0x0800, " change_finger_print"},
            {0x1000, " excluded_files"}, {0x2000, " access_info"},     {0x4000, " update_user_info"},
            {0x8000, " sync_projects"},
        };
        char number[16];
        snprintf(number, sizeof number, "0x%x", hint);
        std::string line = std::string("Configuration changed: (") + number + ")";
        for (const auto& [bit, name] : kNames) {
            if (hint & bit) line += name;
        }
        VLOG(4, line);
    }
    ReloadSettings(hint);
}

// User info is reread whatever the hint says, even for 0. In each branch the loading precedes the
// notification, so that clients asking for settings from their callback get the new ones.
void CConfiguration::ReloadSettings(unsigned hint) {
    LoadUserInfo();
    if (hint & kHintUserInfo) ForEachClient([](CConfigurationClient* c) { c->ConfigurationUserInfoChanged(); });
    if (hint & kHintPrinterList) ForEachClient([](CConfigurationClient* c) { c->ConfigurationPrinterInfoChanged(); });
    if (hint & kHintSharedFolders) {
        if (!LoadStorageInfo()) LoadSharedFolders();
        LoadFilterInfo();
        ForEachClient([](CConfigurationClient* c) { c->ConfigurationSharedFoldersChanged(); });
    }
    // Skipped when the shared folders bit is set too, because that branch has already reloaded the
    // storage info; clients then get the shared folders notification alone.
    if ((hint & kHintExcludedFiles) && !(hint & kHintSharedFolders)) {
        LoadStorageInfo();
        ForEachClient([](CConfigurationClient* c) { c->ConfigurationExcludedFilesChanged(); });
    }
    // Reloads without telling clients, unlike the other branches.
    if (hint & kHintAdapterConfiguration) LoadNetworkAdapterInfo();
    if (hint & kHintFingerprints) {
        LoadTrustedFingerprints();
        ForEachClient([](CConfigurationClient* c) { c->ConfigurationCertificateSettingChanged(); });
    }
    if (hint & kHintAccessInfo) ForEachClient([](CConfigurationClient* c) { c->ConfigurationAccessInfoChanged(); });
    if (hint & kHintSyncProjects) ForEachClient([](CConfigurationClient* c) { c->ConfigurationSyncProjectsChanged(); });
}

bool CConfiguration::LoadFilterInfo() {
    config::CPropertyReader r(ConfigFile("filter_info.plist"));
    std::vector<std::string> include, exclude;
    // With "all" set, which is the default, the include list stays empty and stored categories and
    // include patterns are ignored. Exclusions further down apply either way.
    if (!r.GetBool("all", true)) {
        for (int c = 0; c < kCategoryCount; ++c) {
            auto category = static_cast<EFileCategory>(c);
            // A category without an entry counts as not chosen.
            if (!r.GetBool(FileCategoryKey(category), false)) continue;
            auto patterns = FileCategoryPatterns(category);
            include.insert(include.end(), patterns.begin(), patterns.end());
        }
        config::CArrayReader own;
        if (r.Get("include", own)) {
            for (uint32_t i = 0; i < own.Count(); ++i) {
                std::string pattern;
                if (own.GetAtFsString(i, pattern)) include.push_back(pattern);
            }
        }
    }
    config::CArrayReader own;
    if (r.Get("exclude", own)) {
        for (uint32_t i = 0; i < own.Count(); ++i) {
            std::string pattern;
            if (own.GetAtFsString(i, pattern)) exclude.push_back(pattern);
        }
    }
    for (auto& type : ExcludedFileTypes()) exclude.push_back(std::move(type));
    // The setting is in MiB. Widening before the product matters: 4096 * 1048576 is 4294967296,
    // which would wrap to 0 in 32 bits.
    int64_t maxSize = static_cast<int64_t>(r.GetUint("max_file_size", 0)) * 1048576;
    if (maxSize != 0) VLOG(4, "filter_info: max file size " << maxSize);
    CFilterConfigurationPtr filters(new CFilterConfiguration(include, exclude, true, maxSize));
    // Depends on full_utf8 from LoadUserInfo, which therefore has to run first; its default of
    // false turns the emoji filter on.
    if (!full_utf8) {
        VLOG(4, "Backup set emoji filter");
        filters->FilterEmoji();
    }
    // Handed over last, once the patterns, size limit and emoji rule are in place, so the storage
    // configuration is not given a half-built filter.
    m_StorageConfiguration->SetFilterConfiguration(filters);
    return true;
}

}  // namespace velko
