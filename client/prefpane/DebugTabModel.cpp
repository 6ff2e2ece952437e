/*
 * Holds the state behind a settings tab for debugging: it reads the account's property list into
 * plain values, writes changed ones back and tells the agent which groups of settings changed.
 * Refresh goes from file to model, Save from the shown values to file, notifier and model, and
 * both end by telling the host to redraw. The key table, server names and fingerprints are
 * separate copies with their own loaders, so they show the file as it was at the last load.
 * Notifications from outside come in through OnSettingsChanged and OnAgentEvent. The notifier and
 * host are held by reference and must outlive the model.
 */
#include "client/prefpane/DebugTabModel.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <set>
#include <sstream>

#include "client/common/AgentSettings.h"
#include "client/common/DeviceSettings.h"
#include "client/common/SettingsDictionary.h"
#include "client/common/UpdateSettings.h"
#include "common/base/Logger.h"
#include "common/config/ConfigStore.h"
#include "common/config/Configuration.h"
#include "common/runtime/StatePaths.h"

namespace velko::prefpane {

namespace {

constexpr unsigned kHintUser = kHintUserInfo;
constexpr unsigned kHintShared = kHintSharedFolders;
constexpr unsigned kHintDebug = kHintDebugInfo;
constexpr unsigned kHintAdapter = kHintAdapterConfiguration;

// A plist value as the key table shows it.
std::string Describe(plist_t node) {
    if (!node) return {};
    std::ostringstream text;
    switch (plist_get_node_type(node)) {
        case PLIST_STRING: {
            char* value = nullptr;
            plist_get_string_val(node, &value);
            text << (value ? value : "");
            free(value);
            break;
        }
        case PLIST_BOOLEAN: {
            uint8_t value = 0;
            plist_get_bool_val(node, &value);
            text << (value ? "1" : "0");
            break;
        }
        case PLIST_UINT: text << client::IntegerOfNode(node); break;
        case PLIST_REAL: {
            double value = 0;
            plist_get_real_val(node, &value);
            // The stream's default of six significant digits applies, so a stored 0.10000000149 is
            // shown as 0.1.
            text << value;
            break;
        }
        case PLIST_ARRAY: {
            text << "(";
            for (uint32_t i = 0; i < plist_array_get_size(node); ++i)
                text << (i ? ", " : "") << Describe(plist_array_get_item(node, i));
            text << ")";
            break;
        }
        case PLIST_DICT: {
            text << "{";
            plist_dict_iter it = nullptr;
            plist_dict_new_iter(node, &it);
            bool first = true;
            for (;;) {
                char* key = nullptr;
                plist_t item = nullptr;
                plist_dict_next_item(node, it, &key, &item);
                // A null key marks the end of the dictionary. The key is a copy to be freed here,
                // while the item still belongs to the dictionary and must not be.
                if (!key) break;
                text << (first ? "" : "; ") << key << " = " << Describe(item);
                first = false;
                free(key);
            }
            free(it);
            text << "}";
            break;
        }
        case PLIST_DATA: {
            char* data = nullptr;
            uint64_t length = 0;
            plist_get_data_val(node, &data, &length);
            // Binary content is shown by its length alone, which keeps a large value from flooding
            // the table.
            text << "<" << length << " bytes>";
            free(data);
            break;
        }
        case PLIST_DATE: text << "<date>"; break;
        default: break;
    }
    return text.str();
}

// Takes an unsigned char because isspace is undefined for negative values, which a plain char
// above 127 may have.
bool IsBlank(unsigned char c) { return std::isspace(c) != 0; }

}  // namespace

// Built on the first call and kept for the life of the program, so callers may hold on to the
// reference.
const std::vector<SDebugKey>& DebugKeys() {
    static const std::vector<SDebugKey> keys = {
        {"trace_level", kHintDebug, "3", "3"},
        {"printing_enabled", kHintUser, "true", "true"},
        {"share_info_debug", kHintShared, "0", "0"},
        {"max_bandwidth_upload", kHintAdapter, "-1", "-1"},
        {"max_bandwidth_download", kHintAdapter, "-1", "-1"},
        {"tcp_chunk_size", kHintUser, "64", "64"},
        {"file_chunk_size", kHintUser, "-1", "-1"},
        {"inbound_traffic", kHintUser, "false", "false"},
        {"outbound_traffic", kHintUser, "false", "false"},
        {"full_rescan_iterval", kHintShared, "3", "3"},
    };
    return keys;
}

// These texts equal the defaults that Refresh and Save use for the same settings, so a rejected
// entry falls back to the default and not to the last stored value.
const char* NumericFieldResetText(ENumericField field) {
    switch (field) {
        case ENumericField::kTcpChunkSize: return "64";
        case ENumericField::kRescanInterval: return "3";
        default: return "-1";
    }
}

bool IsValidNumericEntry(ENumericField field, const std::string& text) {
    // Blanks around the number are what a formatter forgives; nothing else is.
    size_t begin = 0, end = text.size();
    while (begin < end && IsBlank(static_cast<unsigned char>(text[begin]))) ++begin;
    while (end > begin && IsBlank(static_cast<unsigned char>(text[end - 1]))) --end;
    std::string number = text.substr(begin, end - begin);
    bool negative = false;
    if (!number.empty() && (number[0] == '-' || number[0] == '+')) {
        negative = number[0] == '-';
        number.erase(0, 1);
    }
    // Eighteen digits always fit a signed 64-bit integer, so the stoll below cannot overflow. The
    // sign is already gone, so a second one, as in "--1", fails the digit test.
    if (number.empty() || number.size() > 18 ||
        number.find_first_not_of("0123456789") != std::string::npos)
        return false;
    if (!negative) return true;
    const bool minusOneAllowed = field != ENumericField::kRescanInterval;
    // Minus one is the sole negative accepted, and not for the rescan interval: "-1" passes for a
    // bandwidth field, while "-2" and "-0" fail for every field.
    return minusOneAllowed && std::stoll(number) == 1;
}

const std::vector<std::pair<int32_t, std::string>>& TraceLevelChoices() {
    static const std::vector<std::pair<int32_t, std::string>> choices = {
        {0, "0 - Errors"}, {1, "1 - Warnings"}, {2, "2 - Notices"}, {3, "3 - Information"},
        {4, "4 - Details"}, {5, "5 - Debugging"}, {6, "6 - Everything"},
    };
    return choices;
}

CDebugTabModel::CDebugTabModel(SPlaces places, IAgentNotifier& notifier, IDebugTabHost& host)
    : m_Places(std::move(places)), m_Notifier(notifier), m_Host(host) {
    if (m_Places.logPath.empty()) m_Places.logPath = GetLogFilePath(kAgentLogFileName);
    // Reads the table and the fingerprints but neither the setting values nor the server names;
    // those stay at their initial state until Refresh.
    LoadClientInfo();
    LoadFingerprints();
}

std::string CDebugTabModel::UserInfoPath() const { return m_Places.accountFolder + "/user_info.plist"; }

// Returns false and leaves the model as it was when the file is missing, unreadable or not
// accepted by Adopt. The host hears of a change just on success.
bool CDebugTabModel::Refresh() {
    // The store's reader would create a missing file; a missing one changes nothing here.
    if (access(UserInfoPath().c_str(), R_OK) != 0) return false;
    CResult<plist_t> loaded = LoadProperties(UserInfoPath());
    if (!loaded) {
        VLOG(2, loaded.Error().Text());
        return false;
    }
    client::CSettingsDictionary file;
    if (!file.Adopt(*loaded)) return false;
    // Each default here must equal the one Save passes for the same key. If they differed, a key
    // absent from the file would look changed on the next Save and be written without an edit.
    m_Values.traceLevel = file.GetInt32("trace_level", 3);
    m_Values.printingEnabled = file.GetBool("printing_enabled", true);
    // Any nonzero number reads as on; Save writes 0 or 1.
    m_Values.shareInfoDebug = file.GetInt64("share_info_debug", 0) != 0;
    m_Values.maxBandwidthUpload = file.GetInt64("max_bandwidth_upload", -1);
    m_Values.maxBandwidthDownload = file.GetInt64("max_bandwidth_download", -1);
    m_Values.tcpChunkSize = file.GetInt64("tcp_chunk_size", 64);
    m_Values.fileChunkSize = file.GetInt64("file_chunk_size", -1);
    m_Values.inboundTraffic = file.GetBool("inbound_traffic", false);
    m_Values.outboundTraffic = file.GetBool("outbound_traffic", false);
    // The key is spelt full_rescan_iterval here, in Save and in DebugKeys; all three must match to
    // reach the same stored value.
    m_Values.fullRescanInterval = file.GetReal("full_rescan_iterval", 3);
    m_TrafficLine.clear();
    LoadServerNames();
    LoadClientInfo();
    LoadFingerprints();
    m_Host.ModelChanged();
    return true;
}

// Returns the combined hints of the keys that differed, or 0 when nothing did, in which case the
// agent is not notified. The comparison is with the file and not with m_Values, which may be out
// of date.
unsigned CDebugTabModel::Save(const SDebugValues& shown) {
    // The file as it is now tells what changed; only those keys go into the store's merge, so a
    // key another program changed meanwhile keeps its new value.
    client::zmrAgentSettings stored(m_Places.accountFolder);
    stored.load();
    // Starts empty and is not loaded, so it holds just the keys set below. Loading it would put
    // every old value into the merge.
    client::zmrAgentSettings changes(m_Places.accountFolder);
    unsigned mask = 0;
    // An absent key counts as its default: with no trace_level stored and 3 shown, nothing is
    // written and no hint is added.
    auto integer = [&](const char* key, int64_t defaultValue, int64_t value, unsigned hint) {
        if (stored.integerValue(key, defaultValue) == value) return;
        changes.setIntegerValue(key, value);
        mask |= hint;
    };
    auto boolean = [&](const char* key, bool defaultValue, bool value, unsigned hint) {
        if (stored.boolValue(key, defaultValue) == value) return;
        changes.setBoolValue(key, value);
        mask |= hint;
    };
    integer("trace_level", 3, shown.traceLevel, kHintDebug);
    boolean("printing_enabled", true, shown.printingEnabled, kHintUser);
    integer("share_info_debug", 0, shown.shareInfoDebug ? 1 : 0, kHintShared);
    integer("max_bandwidth_upload", -1, shown.maxBandwidthUpload, kHintAdapter);
    integer("max_bandwidth_download", -1, shown.maxBandwidthDownload, kHintAdapter);
    integer("tcp_chunk_size", 64, shown.tcpChunkSize, kHintUser);
    integer("file_chunk_size", -1, shown.fileChunkSize, kHintUser);
    boolean("inbound_traffic", false, shown.inboundTraffic, kHintUser);
    boolean("outbound_traffic", false, shown.outboundTraffic, kHintUser);
    // The field holds single precision; the file a double.
    const double rescan = static_cast<double>(static_cast<float>(shown.fullRescanInterval));
    if (stored.realValue("full_rescan_iterval", 3) != rescan) {
        changes.setRealValue("full_rescan_iterval", rescan);
        mask |= kHintShared;
    }
    if (!changes.store()) VLOG(1, "Debug settings: cannot store " << UserInfoPath());
    m_Values = shown;
    m_Values.fullRescanInterval = rescan;
    if (mask != 0) m_Notifier.SettingsChanged(m_Places.agentId, mask);
    // Read again after the store, so that the key table shows the file's contents and not the
    // values just passed in.
    LoadClientInfo();
    m_Host.ModelChanged();
    return mask;
}

// Switching off drops the last traffic line; either way the shown values are saved and the mask is
// passed on.
unsigned CDebugTabModel::TrafficBoxChanged(bool nowOn, const SDebugValues& shown) {
    if (!nowOn) m_TrafficLine.clear();
    return Save(shown);
}

// An empty result means the text may stay. Otherwise the host has shown the alert and the caller
// is to put the returned text into the field.
std::optional<std::string> CDebugTabModel::CheckNumericField(ENumericField field, const std::string& text) {
    if (IsValidNumericEntry(field, text)) return std::nullopt;
    m_Host.ShowAlert(kInvalidIntegerText);
    return std::string(NumericFieldResetText(field));
}

void CDebugTabModel::LoadClientInfo() {
    // Cleared before the checks, so a missing or unreadable file leaves an empty table and not the
    // old rows.
    m_ClientInfo.clear();
    if (access(UserInfoPath().c_str(), R_OK) != 0) return;
    CResult<plist_t> loaded = LoadProperties(UserInfoPath());
    if (!loaded) return;
    client::CPlist root(*loaded);
    if (plist_get_node_type(root.Get()) != PLIST_DICT) return;
    plist_dict_iter it = nullptr;
    plist_dict_new_iter(root.Get(), &it);
    for (;;) {
        char* key = nullptr;
        plist_t item = nullptr;
        plist_dict_next_item(root.Get(), it, &key, &item);
        if (!key) break;
        m_ClientInfo.emplace_back(key, Describe(item));
        free(key);
    }
    free(it);
}

void CDebugTabModel::LoadServerNames() {
    client::zmrAgentSettings settings(m_Places.accountFolder);
    settings.load();
    m_ClientServerName = settings.serverName();
    client::zmrUpdateSettings update;
    // An empty serverInfoPath selects the default file.
    update.loadSettingsFromFile(m_Places.serverInfoPath.empty() ? client::zmrUpdateSettings::defaultFilename()
                                                                : m_Places.serverInfoPath);
    m_WebServerName = update.webServerName();
    m_UpdateUrl = m_WebServerName + "/update/rqn/macver-rqn-41.xml";
}

void CDebugTabModel::LoadFingerprints() {
    client::zmr_FingerprintSettings settings(m_Places.accountFolder);
    settings.load();
    m_Fingerprints = settings.getFingerprintsArray();
}

void CDebugTabModel::StoreFingerprints() {
    client::zmr_FingerprintSettings settings(m_Places.accountFolder);
    settings.setFingerprintsArray(m_Fingerprints);
    if (!settings.store()) VLOG(1, "Debug settings: cannot store the fingerprints");
}

// Looser than AddFingerprint: "xyz" passes here because it is not blank, yet is refused there
// because it has no hex digit.
bool CDebugTabModel::CanAddFingerprint(const std::string& text) {
    return std::any_of(text.begin(), text.end(), [](char c) { return !IsBlank(static_cast<unsigned char>(c)); });
}

// Drops separators and other characters and keeps the case of the digits, so "AB:cd 12" becomes
// "ABcd12".
std::string CDebugTabModel::NormalizeFingerprint(const std::string& text) {
    std::string digits;
    for (char c : text)
        if (std::isxdigit(static_cast<unsigned char>(c))) digits += c;
    return digits;
}

bool CDebugTabModel::AddFingerprint(const std::string& text) {
    const std::string fingerprint = NormalizeFingerprint(text);
    // A text without one hex digit would add an empty entry the agent can never match.
    if (fingerprint.empty()) return false;
    // Compared after normalising, so the same digits with other separators count as a duplicate;
    // then nothing is stored and the host is not told.
    if (std::find(m_Fingerprints.begin(), m_Fingerprints.end(), fingerprint) != m_Fingerprints.end()) return false;
    m_Fingerprints.push_back(fingerprint);
    StoreFingerprints();
    m_Host.ModelChanged();
    return true;
}

// Rows are positions in the current list. Copying the kept entries avoids the shifting of
// positions that erasing one by one would cause. Repeated rows collapse in the set, and rows past
// the end match nothing.
void CDebugTabModel::RemoveFingerprints(const std::vector<size_t>& rows) {
    const std::set<size_t> selected(rows.begin(), rows.end());
    std::vector<std::string> kept;
    for (size_t i = 0; i < m_Fingerprints.size(); ++i)
        if (!selected.count(i)) kept.push_back(m_Fingerprints[i]);
    if (kept.size() == m_Fingerprints.size()) return;
    m_Fingerprints = std::move(kept);
    StoreFingerprints();
    m_Host.ModelChanged();
}

void CDebugTabModel::RestartAgent(bool rebuildShareInfo) {
    // The stop request is posted before the files are removed and the start request after, whether
    // or not a removal failed.
    m_Notifier.PostEvent(m_Places.agentId, "request_relaunch_stop", {});
    if (rebuildShareInfo) {
        VLOG(1, "Share info reinit");
        // Only the account folder's own files: the names start the relative path, and a folder
        // or a link's target elsewhere is never followed.
        if (DIR* folder = opendir(m_Places.accountFolder.c_str())) {
            while (const dirent* entry = readdir(folder)) {
                const std::string name = entry->d_name;
                // The shortest name that matches is shareinfo_.xml, ten characters of prefix and
                // four of suffix. The length test comes before the subtraction that locates the
                // suffix.
                if (name.rfind("shareinfo_", 0) != 0 || name.size() < 14 ||
                    name.compare(name.size() - 4, 4, ".xml") != 0)
                    continue;
                const std::string path = m_Places.accountFolder + "/" + name;
                struct stat st {};
                // lstat looks at the entry itself, so a symbolic link is unlinked as a link and
                // its target stays.
                if (lstat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
                if (unlink(path.c_str()) != 0) VLOG(1, "Cannot remove " << path << ": " << std::strerror(errno));
            }
            closedir(folder);
        }
    }
    m_Notifier.PostEvent(m_Places.agentId, "request_relaunch_start", {});
}

void CDebugTabModel::OpenLog() {
    struct stat st {};
    // stat follows links, so a link to a regular file is accepted, while a folder gets the same
    // alert as a missing log.
    if (stat(m_Places.logPath.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        m_Host.ShowAlert(kNoLogText);
        return;
    }
    // The callback captures the host and not this model, so it may run after the model is gone.
    // The host must still exist then.
    IDebugTabHost& host = m_Host;
    m_Host.OpenFile(m_Places.logPath, [&host](bool opened) {
        if (!opened) host.ShowAlert(kNoLogText);
    });
}

unsigned CDebugTabModel::ResetAll() {
    m_TrafficLine.clear();
    // Runs before the tab is switched off, so the default values go through the usual comparison
    // and only differing keys count in the mask. The later notification is not part of the
    // returned mask.
    const unsigned mask = Save(SDebugValues{});
    if (access(UserInfoPath().c_str(), R_OK) == 0) {
        // A fresh object again, carrying one key into the store's merge and leaving the values
        // just saved alone.
        client::zmrAgentSettings off(m_Places.accountFolder);
        off.setDebugTabEnabled(false);
        if (off.store()) m_Notifier.SettingsChanged("1", kHintUpdateUserInfo);
    }
    return mask;
}

// Hints are bit flags, so one call may both clear the configuration path and reload the values.
// Changes for another agent are ignored.
void CDebugTabModel::OnSettingsChanged(const std::string& agentId, unsigned hint) {
    if (agentId != m_Places.agentId) return;
    if (hint & kHintConfigurationPath) ClearConfigBasePath();
    if (hint & (kHintUserInfo | kHintUpdateUserInfo)) {
        // Needed besides Refresh, which returns early when the file is gone and would leave the
        // old table standing. The host is told here for the same reason, so it hears twice when
        // Refresh succeeds.
        LoadClientInfo();
        Refresh();
        m_Host.ModelChanged();
    }
}

void CDebugTabModel::OnAgentEvent(const std::string& eventName,
                                  const std::vector<std::pair<std::string, std::string>>& values) {
    if (eventName != "start_logging") return;
    for (const auto& [key, value] : values) {
        if (key != "log") continue;
        m_TrafficLine = value;
        m_Host.ModelChanged();
        // The first "log" value wins; an event without one leaves the line unchanged and the host
        // is not told.
        return;
    }
}

}  // namespace velko::prefpane
