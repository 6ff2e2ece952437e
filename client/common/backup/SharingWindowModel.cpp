/*
 * Holds what the selection window decides with: whether a selection fits the quota, which files
 * are excluded, and how the choices are saved. The excluded files stay sorted and free of repeats
 * through loading, adding and removing, because the lookups and the merge depend on it. Adding or
 * removing sets a modified flag, and save() writes the list when that flag is set. save() stores
 * the selection, then the filters, then the list, and tells the agent what has reached the disk
 * even when a later step fails.
 */
#include "client/common/backup/SharingWindowModel.h"

#include <strings.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <unordered_set>

#include "client/common/FilterSettings.h"
#include "client/common/ProgramConfig.h"
#include "client/common/StorageSettings.h"
#include "common/base/Logger.h"
#include "common/config/ConfigStore.h"
#include "common/config/Configuration.h"
#include "common/notify/Notifications.h"

namespace velko::client::backup {

namespace {

constexpr int kHintBackupSelection = 0x2;
constexpr int kHintExcludedFilesList = 0x1000;

// Case-insensitive order, bytes deciding between names equal without regard to case.
bool ExcludedFileBefore(const std::string& a, const std::string& b) {
    int c = strcasecmp(a.c_str(), b.c_str());
    // Breaking ties by bytes gives distinct strings a definite order: /a/B and /a/b both stay, B
    // first. The binary search and the merge below need this to tell them apart.
    return c != 0 ? c < 0 : a < b;
}

}  // namespace

CSharingWindowModel::CSharingWindowModel(std::string accountFolder, std::string agentId)
    : m_Folder(std::move(accountFolder)),
      m_AgentId(std::move(agentId)),
      m_MaxExcludedFiles(CConfiguration::kMaxExcludedFiles) {
    notify = [](const std::string& id, int hint) { NotifyAgentSettingsChanged(id, hint); };
}

void CSharingWindowModel::setQuotaValues(const std::optional<SQuotaValues>& values) {
    m_Quota = values ? *values : SQuotaValues{kDefaultQuota, 0, 0};
}

bool CSharingWindowModel::hasFreeSpace(int64_t selection) const {
    if (m_Quota.quota == -1) return true;
    // An exact fit passes: with a quota of 100 and 40 on other computers, a selection of 60 leaves
    // 40 and fits, 61 leaves 39 and does not.
    return m_Quota.quota - selection >= m_Quota.totalOtherComputers;
}

EQuotaVerdict CSharingWindowModel::verdict(int64_t selection) const {
    if (unlimited()) return EQuotaVerdict::kUnlimited;
    return hasFreeSpace(selection) ? EQuotaVerdict::kFits : EQuotaVerdict::kOverQuota;
}

std::optional<bool> CSharingWindowModel::okEnabled(int64_t selection, bool computing) const {
    if (unlimited()) return std::nullopt;
    // While sizes are still being computed the selection is not final, so OK waits for the sum.
    return !computing && hasFreeSpace(selection);
}

void CSharingWindowModel::loadExcludedFiles() {
    m_ExcludedFiles.clear();
    m_ExcludedFilesModified = false;
    plist_t list = LoadArrayFromFile(m_Folder + "/excluded_files.plist");
    if (!list) return;
    for (uint32_t i = 0; i < plist_array_get_size(list); ++i) {
        // Stays null for an entry that is not a string, which is then skipped; free() accepts
        // null.
        char* s = nullptr;
        plist_t item = plist_array_get_item(list, i);
        if (plist_get_node_type(item) == PLIST_STRING) plist_get_string_val(item, &s);
        if (s && *s) m_ExcludedFiles.push_back(s);
        free(s);
    }
    plist_free(list);
    std::sort(m_ExcludedFiles.begin(), m_ExcludedFiles.end(), ExcludedFileBefore);
    // unique() drops only neighbours, hence the sort first. Repeats removed here do not set the
    // modified flag, so the file keeps them until another change is saved.
    m_ExcludedFiles.erase(std::unique(m_ExcludedFiles.begin(), m_ExcludedFiles.end()), m_ExcludedFiles.end());
}

size_t CSharingWindowModel::addExcludedFiles(const std::vector<std::string>& paths) {
    // A drop of a whole folder's files can bring tens of thousands: the new ones are gathered,
    // sorted and merged once, not inserted one by one into the sorted list.
    size_t refused = 0;
    std::vector<std::string> added;
    std::unordered_set<std::string> seen;
    for (const auto& path : paths) {
        if (path.empty()) continue;
        if (std::binary_search(m_ExcludedFiles.begin(), m_ExcludedFiles.end(), path, ExcludedFileBefore)) continue;
        // Repeats are dropped before the limit is checked, so a path is refused once at most: with
        // room for one, {p, p, q, q} adds p and returns 1.
        if (!seen.insert(path).second) continue;
        if (m_ExcludedFiles.size() + added.size() >= m_MaxExcludedFiles) {
            ++refused;
            continue;
        }
        added.push_back(path);
    }
    if (added.empty()) return refused;
    std::sort(added.begin(), added.end(), ExcludedFileBefore);
    std::vector<std::string> merged;
    merged.reserve(m_ExcludedFiles.size() + added.size());
    // Both ranges are sorted and share no path, so the result is sorted and free of repeats. The
    // strings are moved out, so m_ExcludedFiles must be replaced before it is read again.
    std::merge(std::make_move_iterator(m_ExcludedFiles.begin()), std::make_move_iterator(m_ExcludedFiles.end()),
               std::make_move_iterator(added.begin()), std::make_move_iterator(added.end()), std::back_inserter(merged),
               ExcludedFileBefore);
    m_ExcludedFiles = std::move(merged);
    m_ExcludedFilesModified = true;
    return refused;
}

void CSharingWindowModel::removeExcludedFiles(const std::vector<std::string>& paths) {
    const std::unordered_set<std::string> gone(paths.begin(), paths.end());
    const size_t before = m_ExcludedFiles.size();
    // Paths are matched byte for byte, case included, and the rest keep their order, so no new
    // sort is needed.
    std::erase_if(m_ExcludedFiles, [&gone](const std::string& path) { return gone.count(path) != 0; });
    if (m_ExcludedFiles.size() != before) m_ExcludedFilesModified = true;
}

std::string CSharingWindowModel::excludeSummary(size_t patterns, size_t files) {
    size_t n = patterns + files;
    if (n == 0) return {};
    std::string word = n == 1 ? LocalizedText("Sharing.Filter", "filter") : LocalizedText("Sharing.Filters", "filters");
    std::string format = LocalizedText("Sharing.ExcludeInfo", "%u active exclude %@");
    std::string out;
    for (size_t i = 0; i < format.size(); ++i) {
        // With the English text, 2 patterns and 1 file give "3 active exclude filters". The extra
        // ++i steps over the placeholder's second character.
        if (format.compare(i, 2, "%u") == 0) {
            out += std::to_string(n);
            ++i;
        } else if (format.compare(i, 2, "%@") == 0) {
            out += word;
            ++i;
        } else {
            out += format[i];
        }
    }
    return out;
}

std::string CSharingWindowModel::save(plist_t pathsAndFlags, zmr_StorageSettings& storage, zmr_FilterSettings& filters) {
    storage.setPathsAndFlags(pathsAndFlags);
    if (!storage.store()) {
        return LocalizedText("Sharing.CannotStoreSelection", "The backup selection could not be saved: ") +
               strerror(errno);
    }
    if (!filters.store()) {
        // The selection is on disk: the agent reads it (and the filters it still has) now.
        notify(m_AgentId, kHintBackupSelection);
        return LocalizedText("Sharing.CannotStoreFilters", "The file type choices could not be saved.");
    }
    if (m_ExcludedFilesModified) {
        plist_t list = plist_new_array();
        for (const auto& f : m_ExcludedFiles) plist_array_append_item(list, plist_new_string(f.c_str()));
        bool stored = StoreArrayToFile(m_Folder + "/excluded_files.plist", list);
        // Kept before plist_free() can overwrite errno.
        int error = errno;
        plist_free(list);
        if (!stored) {
            // The selection and filters are stored by now and are announced; the modified flag
            // stays set, so the next save tries the list again.
            notify(m_AgentId, kHintBackupSelection);
            return LocalizedText("Sharing.CannotStoreExcludedFiles", "The excluded files could not be saved: ") +
                   strerror(error);
        }
        notify(m_AgentId, kHintExcludedFilesList);
        m_ExcludedFilesModified = false;
    }
    notify(m_AgentId, kHintBackupSelection);
    return {};
}

}  // namespace velko::client::backup
