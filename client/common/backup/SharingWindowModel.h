#pragma once
// The rules of the backup selection window without its widgets: the quota verdict, the working
// list of excluded single files and what OK stores.
//
// Excluded files are kept in case-insensitive order, yet compared byte for byte: on Linux two
// names that differ only in case are two files. The list holds at most as many files as the
// agent keeps (CConfiguration::kMaxExcludedFiles); more are refused with a message.
//
// OK writes the backup selection ("storage_info.plist"), the filters ("filter_info.plist") and,
// when changed, "excluded_files.plist", in that order, and tells the account's agent about each
// file written (0x2 for the selection and the filters, 0x1000 for the excluded files). The first
// file that cannot be written stops the save with its error, and nothing is posted for it.
//
// Thread: the GUI thread.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <plist/plist.h>

namespace velko::client {
class zmr_FilterSettings;
class zmr_StorageSettings;
}  // namespace velko::client

namespace velko::client::backup {

// The quota values of "storage_quota.xml": bytes, quota -1 = unlimited.
struct SQuotaValues {
    int64_t quota = 0;
    int64_t totalOtherComputers = 0;
    int64_t totalThisComputer = 0;
};

inline constexpr int64_t kDefaultQuota = 5368709120;  // 5 GiB, when the account has no quota file

enum class EQuotaVerdict { kFits, kOverQuota, kUnlimited };

class CSharingWindowModel {
public:
    CSharingWindowModel(std::string accountFolder, std::string agentId);

    // --- Quota ---
    // Values read from the account (none: 5 GiB, no usage).
    void setQuotaValues(const std::optional<SQuotaValues>& values);
    // The set-up program's quota; other values kept.
    void setQuotaSize(int64_t bytes) { m_Quota.quota = bytes; }
    const SQuotaValues& quota() const { return m_Quota; }
    bool unlimited() const { return m_Quota.quota == -1; }
    bool hasFreeSpace(int64_t selection) const;
    EQuotaVerdict verdict(int64_t selection) const;
    // Whether OK may be pressed; nullopt: leave the button as it is (unlimited quota).
    std::optional<bool> okEnabled(int64_t selection, bool computing) const;

    // --- Excluded files ---
    // Reads "excluded_files.plist" (a missing file is an empty list).
    void loadExcludedFiles();
    const std::vector<std::string>& excludedFiles() const { return m_ExcludedFiles; }
    // Adds each path not yet listed (byte for byte) at its case-insensitive place. Paths beyond
    // the maximum are refused: their number comes back (0 when all were added).
    size_t addExcludedFiles(const std::vector<std::string>& paths);
    void removeExcludedFiles(const std::vector<std::string>& paths);
    bool excludedFilesModified() const { return m_ExcludedFilesModified; }
    void setMaxExcludedFilesForTest(size_t maximum) { m_MaxExcludedFiles = maximum; }
    size_t maxExcludedFiles() const { return m_MaxExcludedFiles; }

    // The summary of the active exclusions: "" for none, else "<n> active exclude filter(s)".
    static std::string excludeSummary(size_t patterns, size_t files);

    // --- OK ---
    // Stores the three files as described above; the error text on failure (empty on success).
    std::string save(plist_t pathsAndFlags, zmr_StorageSettings& storage, zmr_FilterSettings& filters);

    // Tests: where the notifications go (default NotifyAgentSettingsChanged).
    std::function<void(const std::string& agentId, int hint)> notify;

private:
    std::string m_Folder;
    std::string m_AgentId;
    SQuotaValues m_Quota{kDefaultQuota, 0, 0};
    std::vector<std::string> m_ExcludedFiles;
    bool m_ExcludedFilesModified = false;
    size_t m_MaxExcludedFiles;
};

}  // namespace velko::client::backup
