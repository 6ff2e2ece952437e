#pragma once
// The sync engine's snapshot of the account settings: where its files live, whose account it
// serves, how often to rescan, which files to filter, a few policy switches.
//
// The agent fills a new snapshot through the setters on one thread, then the facade freezes it
// and hands it to the engine. From then on it is read-only and any thread may read it without a
// lock; a changed setting always brings a new snapshot. A setter called on a frozen snapshot
// throws std::logic_error("sync config already frozen") and changes nothing.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "common/base/RefCounted.h"
#include "common/config/FilterConfiguration.h"

namespace velko {
class CInternalDump;
}

namespace velko::sync {

class CSyncConfig : public CReferenceCounted {
public:
    CSyncConfig();
    ~CSyncConfig() override;

    void CheckFrozen() const;
    // Called by the facade when it takes the snapshot; never undone.
    void Freeze() { m_Frozen = true; }
    bool IsFrozen() const { return m_Frozen; }

    // The part of the user name before the first "@" (all of it without one), unless a full
    // name is set already. Called by the facade right after freezing, so it does not check.
    void UpdateFullUsername();

    void InternalDump(CInternalDump& dump) const;

    void SetConfigurationFolder(const std::string& value);
    void SetReportFolder(const std::string& value);
    void SetRcid(const std::string& value);
    void SetUserId(int64_t value);
    void SetUsername(const std::string& value);
    void SetFullUsername(const std::string& value);
    void SetDropFolderName(const std::string& value);
    void SetMasterProjectFolder(const std::string& value);
    void SetParams(const std::map<std::string, std::string>& value);
    void SetPushDelayExtensions(const std::vector<std::string>& value);
    void SetAutoSyncNewProjects(bool value);
    void SetFilterConfiguration(const CFilterConfigurationPtr& value);
    void SetFullRescanInterval(double seconds);
    void SetDiskQuota(int64_t bytes);
    void SetInvalidWatcherRescanInterval(double seconds);
    void SetPreferredRescanTime(double seconds);
    void SetTrashcanCleanupDelay(double seconds);
    void SetAllowEmojiCharacters(bool value);
    void SetFsaPingTimeThreshold(int64_t value);
    void SetDisableDeleteDeferrals(bool value);
    void SetBlockProjectCreation(bool value);

    const std::string& ConfigurationFolder() const { return m_ConfigurationFolder; }
    // The folder for generated file lists: the report folder, else the configuration folder.
    const std::string& ReportFolder() const { return m_ReportFolder.empty() ? m_ConfigurationFolder : m_ReportFolder; }
    const std::string& Rcid() const { return m_Rcid; }
    int64_t UserId() const { return m_UserId; }
    const std::string& Username() const { return m_Username; }
    const std::string& FullUsername() const { return m_FullUsername; }
    const std::string& DropFolderName() const { return m_DropFolderName; }
    const std::string& MasterProjectFolder() const { return m_MasterProjectFolder; }
    const std::map<std::string, std::string>& Params() const { return m_Params; }
    const std::vector<std::string>& PushDelayExtensions() const { return m_PushDelayExtensions; }
    bool AutoSyncNewProjects() const { return m_AutoSyncNewProjects; }
    const CFilterConfigurationPtr& FilterConfiguration() const { return m_FilterConfiguration; }
    double FullRescanInterval() const { return m_FullRescanInterval; }
    int64_t DiskQuota() const { return m_DiskQuota; }
    double InvalidWatcherRescanInterval() const { return m_InvalidWatcherRescanInterval; }
    double PreferredRescanTime() const { return m_PreferredRescanTime; }
    double TrashcanCleanupDelay() const { return m_TrashcanCleanupDelay; }
    bool AllowEmojiCharacters() const { return m_AllowEmojiCharacters; }
    int64_t FsaPingTimeThreshold() const { return m_FsaPingTimeThreshold; }
    bool DisableDeleteDeferrals() const { return m_DisableDeleteDeferrals; }
    bool BlockProjectCreation() const { return m_BlockProjectCreation; }

private:
    std::string m_ConfigurationFolder;
    std::string m_ReportFolder;
    std::string m_Rcid;
    int64_t m_UserId = -1;
    std::string m_Username;
    std::string m_FullUsername;
    std::string m_DropFolderName;
    std::string m_MasterProjectFolder;
    std::map<std::string, std::string> m_Params;
    std::vector<std::string> m_PushDelayExtensions;
    bool m_AutoSyncNewProjects = true;
    CFilterConfigurationPtr m_FilterConfiguration;
    double m_FullRescanInterval = 86400.0;
    int64_t m_DiskQuota = -1;  // negative: no quota
    double m_InvalidWatcherRescanInterval = 1800.0;
    double m_PreferredRescanTime = 60.0;
    double m_TrashcanCleanupDelay = 43200.0;
    bool m_AllowEmojiCharacters = false;
    int64_t m_FsaPingTimeThreshold = 20000;
    bool m_DisableDeleteDeferrals = false;
    bool m_BlockProjectCreation = false;
    bool m_Frozen = false;
};

using CSyncConfigPtr = CSmartPtr<CSyncConfig*>;

}  // namespace velko::sync
