/*
 * Stores the sync settings and guards them against change once the snapshot is frozen. Each setter
 * calls CheckFrozen before it assigns, so a refused call leaves the old value in place.
 * UpdateFullUsername is the one writer here that skips the check, because it fills in a derived
 * value after freezing. InternalDump writes settings out under their member names for diagnosis.
 */
#include "Agent/sync/engine/SyncConfig.h"

#include <stdexcept>

#include "common/data/InternalDump.h"

namespace velko::sync {

namespace {

// Puts one space between patterns, so "*.tmp" and "*.bak" give "*.tmp *.bak". The text is for
// reading only: a pattern that holds a space cannot be told from two patterns.
std::string JoinPatterns(const std::vector<std::string>& patterns) {
    std::string text;
    for (const std::string& p : patterns) {
        if (!text.empty()) text += ' ';
        text += p;
    }
    return text;
}

}  // namespace

// Starts with a default filter object, so FilterConfiguration() is not null unless a null pointer
// is set.
CSyncConfig::CSyncConfig() : m_FilterConfiguration(new CFilterConfiguration()) {}

CSyncConfig::~CSyncConfig() = default;

// A new setter must call this first, before it touches its field. The flag is a plain bool without
// a lock, so setters have to be done before other threads get the snapshot.
void CSyncConfig::CheckFrozen() const {
    if (m_Frozen) throw std::logic_error("sync config already frozen");
}

void CSyncConfig::UpdateFullUsername() {
    // A full name that was set explicitly wins, and a second call changes nothing once a name is
    // there.
    if (!m_FullUsername.empty()) return;
    const size_t at = m_Username.find('@');
    // "user@host" has its "@" at 4 and gives "user". A name that starts with "@" gives an empty
    // full name.
    m_FullUsername = at == std::string::npos ? m_Username : m_Username.substr(0, at);
}

void CSyncConfig::SetConfigurationFolder(const std::string& value) {
    CheckFrozen();
    m_ConfigurationFolder = value;
}
void CSyncConfig::SetReportFolder(const std::string& value) {
    CheckFrozen();
    m_ReportFolder = value;
}
void CSyncConfig::SetRcid(const std::string& value) {
    CheckFrozen();
    m_Rcid = value;
}
void CSyncConfig::SetUserId(int64_t value) {
    CheckFrozen();
    m_UserId = value;
}
// Does not touch the full name; that is derived only when UpdateFullUsername runs, so the order of
// the two name setters does not matter.
void CSyncConfig::SetUsername(const std::string& value) {
    CheckFrozen();
    m_Username = value;
}
void CSyncConfig::SetFullUsername(const std::string& value) {
    CheckFrozen();
    m_FullUsername = value;
}
void CSyncConfig::SetDropFolderName(const std::string& value) {
    CheckFrozen();
    m_DropFolderName = value;
}
void CSyncConfig::SetMasterProjectFolder(const std::string& value) {
    CheckFrozen();
    m_MasterProjectFolder = value;
}
// Replaces the whole map; entries of an earlier call are not merged in.
void CSyncConfig::SetParams(const std::map<std::string, std::string>& value) {
    CheckFrozen();
    m_Params = value;
}
void CSyncConfig::SetPushDelayExtensions(const std::vector<std::string>& value) {
    CheckFrozen();
    // PushDelayExtensions() returns a reference to this member, so a caller can hand the list back
    // to its own setter; there is nothing to copy then.
    if (&value != &m_PushDelayExtensions) m_PushDelayExtensions = value;
}
void CSyncConfig::SetAutoSyncNewProjects(bool value) {
    CheckFrozen();
    m_AutoSyncNewProjects = value;
}
// Null is accepted and replaces the default filter, so readers of the pointer have to allow for
// it, as InternalDump does.
void CSyncConfig::SetFilterConfiguration(const CFilterConfigurationPtr& value) {
    CheckFrozen();
    m_FilterConfiguration = value;
}
// Stored without a range check, like the other times here. The default of 86400 seconds is one
// day.
void CSyncConfig::SetFullRescanInterval(double seconds) {
    CheckFrozen();
    m_FullRescanInterval = seconds;
}
void CSyncConfig::SetDiskQuota(int64_t bytes) {
    CheckFrozen();
    m_DiskQuota = bytes;
}
void CSyncConfig::SetInvalidWatcherRescanInterval(double seconds) {
    CheckFrozen();
    m_InvalidWatcherRescanInterval = seconds;
}
void CSyncConfig::SetPreferredRescanTime(double seconds) {
    CheckFrozen();
    m_PreferredRescanTime = seconds;
}
// The default of 43200 seconds is twelve hours.
void CSyncConfig::SetTrashcanCleanupDelay(double seconds) {
    CheckFrozen();
    m_TrashcanCleanupDelay = seconds;
}
void CSyncConfig::SetAllowEmojiCharacters(bool value) {
    CheckFrozen();
    m_AllowEmojiCharacters = value;
}
void CSyncConfig::SetFsaPingTimeThreshold(int64_t value) {
    CheckFrozen();
    m_FsaPingTimeThreshold = value;
}
void CSyncConfig::SetDisableDeleteDeferrals(bool value) {
    CheckFrozen();
    m_DisableDeleteDeferrals = value;
}
void CSyncConfig::SetBlockProjectCreation(bool value) {
    CheckFrozen();
    m_BlockProjectCreation = value;
}

void CSyncConfig::InternalDump(CInternalDump& dump) const {
    dump.Dump("m_Frozen", m_Frozen);
    dump.Dump("m_ConfigurationFolder", m_ConfigurationFolder);
    dump.Dump("m_Rcid", m_Rcid);
    dump.Dump("m_UserId", m_UserId);
    dump.Dump("m_Username", m_Username);
    dump.Dump("m_FullUsername", m_FullUsername);
    dump.Dump("m_DropFolderName", m_DropFolderName);
    dump.Dump("m_Params", m_Params);
    // Start and end enclose both branches, and the indent is raised and lowered within one branch,
    // so the dump stays balanced with or without a filter.
    dump.StartVariable("m_FilterConfiguration");
    if (!m_FilterConfiguration) {
        // The cast picks the overload for C strings; a bare nullptr would not say which type is
        // meant.
        dump.DumpValue(static_cast<const char*>(nullptr));
    } else {
        dump.IncreaseIndent();
        dump.Dump("Include", JoinPatterns(m_FilterConfiguration->IncludeFilters()));
        dump.Dump("Exclude", JoinPatterns(m_FilterConfiguration->ExcludeFilters()));
        dump.Dump("MaxFileSize", m_FilterConfiguration->MaxFileSize());
        dump.DecreaseIndent();
    }
    dump.EndVariable("m_FilterConfiguration");
    dump.Dump("m_AutoSyncNewProjects", m_AutoSyncNewProjects);
    dump.Dump("m_FullRescanInterval", m_FullRescanInterval);
    dump.Dump("m_DiskQuota", m_DiskQuota);
    dump.Dump("m_InvalidWatcherRescanInterval", m_InvalidWatcherRescanInterval);
    dump.Dump("m_PreferredRescanTime", m_PreferredRescanTime);
    dump.Dump("m_TrashcanCleanupDelay", m_TrashcanCleanupDelay);
    dump.Dump("m_AllowEmojiCharacters", m_AllowEmojiCharacters);
    dump.Dump("m_FsaPingTimeThreshold", m_FsaPingTimeThreshold);
    dump.Dump("m_DisableDeleteDeferrals", m_DisableDeleteDeferrals);
    dump.Dump("m_BlockProjectCreation", m_BlockProjectCreation);
}

}  // namespace velko::sync
