/*
 * Translates the agent's settings into a newly allocated configuration for the sync engine.
 * GetConfig does the work in one pass, replacing out-of-range numbers with defaults and turning
 * the comma-separated filter text into a list of excludes. The disk quota does not come from the
 * settings but from a process-wide value, read on each call, so an override must be stored before
 * the configuration is built.
 */
#include "Agent/sync/host/SyncConfigFromSettings.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/base/Logger.h"
#include "common/config/Configuration.h"
#include "common/config/FilterConfiguration.h"

namespace velko {

namespace {

std::atomic<long long> g_DiskQuotaForTests{-1};

// A leading decimal number as scanf's "%lld" reads it; 0 when there is none or it overflows.
long long ParseUserId(const std::string& text) {
    // strtoll sets errno on overflow but never clears it, so a stale ERANGE would turn a valid id
    // into 0.
    errno = 0;
    char* end = nullptr;
    const long long value = std::strtoll(text.c_str(), &end, 10);
    // "12ab" gives 12 and "ab" gives 0.
    if (end == text.c_str() || errno == ERANGE) return 0;
    return value;
}

// Empty parts are kept and spaces are not trimmed: "a,,b" gives "a", "" and "b". Empty text gives
// no parts at all.
std::vector<std::string> SplitAtCommas(const std::string& text) {
    std::vector<std::string> parts;
    if (text.empty()) return parts;
    size_t start = 0;
    for (;;) {
        const size_t comma = text.find(',', start);
        parts.push_back(text.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
        if (comma == std::string::npos) return parts;
        start = comma + 1;
    }
}

}  // namespace

sync::CSyncConfigPtr GetConfig(const CConfiguration& settings, long long* userId) {
    sync::CSyncConfigPtr config(new sync::CSyncConfig());
    const long long id = ParseUserId(settings.user_id);
    if (userId) *userId = id;
    config->SetConfigurationFolder(settings.m_ConfigurationFolder);
    config->SetRcid(settings.rcid);
    config->SetUserId(id);
    config->SetUsername(settings.full_name);
    config->SetFsaPingTimeThreshold(settings.fsa_pingtime_threshold < 1 ? 20000 : settings.fsa_pingtime_threshold);
    if (!settings.master_project_folder.empty()) config->SetDropFolderName("Personal Documents");
    config->SetAutoSyncNewProjects(settings.policy_projects != 1);
    // A positive setting is multiplied by 60, so 30 becomes 1800; zero or less selects 86400.
    config->SetFullRescanInterval(settings.full_rescan_iterval > 0 ? 60 * settings.full_rescan_iterval : 86400);
    config->SetPreferredRescanTime(settings.pref_rescan_time > 0 ? 60 * settings.pref_rescan_time : 60);
    config->SetMasterProjectFolder(settings.master_project_folder);

    // The ".*" entry is added in front only if no part equals it exactly: "*.tmp" becomes ".*",
    // "*.tmp", while "*.tmp,.*" stays as it is.
    std::vector<std::string> excludes = SplitAtCommas(settings.sync_filter);
    // Names beginning with a point are never synced.
    if (std::find(excludes.begin(), excludes.end(), ".*") == excludes.end()) excludes.insert(excludes.begin(), ".*");
    CFilterConfigurationPtr filter(new CFilterConfiguration({}, excludes, true, 0));
    if (!settings.full_utf8) {
        VLOG(4, "Sync set emoji filter");
        filter->FilterEmoji();
    }
    config->SetFilterConfiguration(filter);
    config->SetPushDelayExtensions({"numbers"});
    config->SetBlockProjectCreation(settings.prevent_project_creation_policy);
    config->SetDiskQuota(g_DiskQuotaForTests.load());
    return config;
}

// Affects only configurations built afterwards.
void SetDiskQuotaForTests(long long bytes) { g_DiskQuotaForTests.store(bytes); }

}  // namespace velko
