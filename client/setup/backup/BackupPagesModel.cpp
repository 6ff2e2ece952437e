/*
 * Decides what two wizard pages allow and show, and speaks to the widgets through the host.
 * actionPreferences stores the selection, turns the page and starts a scan of the paths read back
 * from storage. The host then feeds sizes into folderScanResult and ends with
 * folderScanningFinished. From there navigateToCorrectPage either moves on or sends the user to
 * the selection window, whose result comes back into the same check. m_MySelection is the total
 * that the scan, the window and the display share.
 */
#include "client/setup/backup/BackupPagesModel.h"

#include <cstdio>

#include "client/common/Formatting.h"
#include "client/common/ProgramConfig.h"
#include "client/common/StorageSettings.h"
#include "common/base/Logger.h"
#include "common/config/ConfigurationFolders.h"
#include "common/notify/Notifications.h"

namespace velko::setup {

namespace {

constexpr unsigned kOverQuotaColor = 0xC43232;   // 0.769, 0.196, 0.196
constexpr unsigned kWithinQuotaColor = 0x70B645; // 0.439, 0.714, 0.271
constexpr uint32_t kRefreshEvery = 10485760;     // 10 MiB counted between two refreshes

// Where other volumes are mounted: never part of the first selection by themselves.
const char* const kMountRootsExcluded[] = {"/media", "/run/media", "/mnt"};

// Strips spaces and tabs at both ends; a blank string gives an empty one. For " a b " b is 1 and e
// is 3, so substr(1, 3) returns "a b".
std::string Trimmed(const std::string& s) {
    size_t b = s.find_first_not_of(" \t");
    if (b == std::string::npos) return {};
    size_t e = s.find_last_not_of(" \t");
    return s.substr(b, e - b + 1);
}

}  // namespace

CBackupPagesModel::CBackupPagesModel(IBackupPagesHost& host, SBackupPagesAccount account)
    : m_Host(host), m_Account(std::move(account)) {
    // Filled in once here, so savePreference can call notify without testing it. isVolumeExcluded
    // gets no default and is tested before its call.
    if (!m_Account.notify) {
        m_Account.notify = [](const std::string& id, int hint) { NotifyAgentSettingsChanged(id, hint); };
    }
    if (m_Account.documentsFolder.empty()) m_Account.documentsFolder = config::DefaultUserFolders()["folder_documents"];
}

// --- Page 5 ------------------------------------------------------------------------------------

void CBackupPagesModel::setupPreferences() {
    m_Host.SetGoBackEnabled(false);
    m_Host.CancelScan();
    setVisibilityOfShareButtonAndPath();
}

void CBackupPagesModel::mySharedFoldersChanged(int row) {
    // A row outside 0 to 2 is ignored and the former choice stays. The test relies on the ERow
    // values being consecutive.
    if (row < kDocuments || row > kNoFolder) return;
    m_Row = row;
    setVisibilityOfShareButtonAndPath();
}

void CBackupPagesModel::setVisibilityOfShareButtonAndPath() {
    if (m_Row == kOtherFolder) {
        m_Host.SetFolderButtonEnabled(true);
        m_Host.SetContinueEnabled(!isSharePathEmpty());
    } else {
        m_Host.SetFolderButtonEnabled(false);
        m_Host.SetContinueEnabled(true);
    }
}

void CBackupPagesModel::sharePathChosen(const std::string& path) {
    if (!path.empty()) {
        // A refused path leaves m_SharePath as it was, so a folder accepted earlier remains the
        // choice. An empty path changes nothing either.
        if (m_Account.isVolumeExcluded && m_Account.isVolumeExcluded(path)) {
            m_Host.ShowPathNotAllowed();
        } else {
            m_SharePath = path;
            m_Host.ShowSharePath(path);
        }
    }
    if (m_Row == kOtherFolder) m_Host.SetContinueEnabled(!isSharePathEmpty());
}

bool CBackupPagesModel::isSharePathEmpty() const { return Trimmed(m_SharePath).empty(); }

bool CBackupPagesModel::actionPreferences() {
    // Storing comes first because scanSharedFolders loads the selection from storage again; after
    // a failure neither the page nor the scan moves.
    if (!savePreference()) return false;
    m_Host.GoToNextPage();
    scanSharedFolders();
    return true;
}

bool CBackupPagesModel::savePreference() {
    client::zmr_StorageSettings storage(m_Account.accountFolder);
    plist_t list = plist_new_array();
    // Each entry is a [path, flag] array. Appending hands a node to its parent, so the single
    // plist_free(list) releases the whole tree.
    auto add = [list](const std::string& path, bool included) {
        plist_t pair = plist_new_array();
        plist_array_append_item(pair, plist_new_string(path.c_str()));
        plist_array_append_item(pair, plist_new_bool(included));
        plist_array_append_item(list, pair);
    };
    for (const char* root : kMountRootsExcluded) add(root, false);
    if (m_Row == kDocuments && !m_Account.documentsFolder.empty()) add(m_Account.documentsFolder, true);
    if (m_Row == kOtherFolder && !isSharePathEmpty()) add(m_SharePath, true);
    storage.setPathsAndFlags(list);
    plist_free(list);
    if (!storage.store()) {
        VLOG(1, "Set-up: the first backup selection could not be stored in " << m_Account.accountFolder);
        return false;
    }
    m_Account.notify(m_Account.agentId, kSelectionHint);
    return true;
}

// --- Page 6 ------------------------------------------------------------------------------------

void CBackupPagesModel::setupQuotaCheck() {
    m_Host.SetGoBackEnabled(false);
    m_Host.SetContinueEnabled(false);
}

void CBackupPagesModel::scanSharedFolders() {
    m_Host.SetFixItVisible(false);
    m_Host.ReleaseSharingWindow();
    // A new scan earns one more automatic opening of the window.
    m_WindowOpenedSinceScan = false;
    m_MySelection = 0;
    m_BytesAmount = 0;
    client::zmr_StorageSettings storage(m_Account.accountFolder);
    storage.load();
    std::vector<std::string> paths = storage.topLevelPaths();
    // With no folder to measure, no scan would report its end, so the page is passed at once.
    if (paths.empty()) {
        m_Host.CancelScan();
        actionQuotaCheck();
        return;
    }
    m_Host.StartScan(paths);
    m_Host.SetProgressRunning(true);
}

void CBackupPagesModel::folderScanResult(int64_t size) {
    m_MySelection += size;
    // Summed in 64 bits and capped: a 4 GiB folder cast straight to 32 bits would count as 0 and
    // cause no refresh. A negative size lowers m_MySelection but counts as 0 here.
    uint64_t counted = static_cast<uint64_t>(m_BytesAmount) + static_cast<uint64_t>(size < 0 ? 0 : size);
    m_BytesAmount = counted > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(counted);
    if (m_BytesAmount > kRefreshEvery) {
        setVisibilityOfQuotaTab();
        m_BytesAmount = 0;
    }
}

void CBackupPagesModel::folderScanningFinished() {
    m_Host.SetProgressRunning(false);
    setVisibilityOfQuotaTab();
    navigateToCorrectPage();
}

void CBackupPagesModel::navigateToCorrectPage() {
    setVisibilityOfQuotaTab();
    m_Host.SetGoBackEnabled(true);
    // An unlimited quota holds any selection.
    if (m_Account.quota == -1 || m_Account.quota >= m_MySelection) {
        actionQuotaCheck();
        return;
    }
    m_Host.SetContinueEnabled(false);
    if (!m_WindowOpenedSinceScan) openSharingWindow();
    else m_Host.SetFixItVisible(true);
}

void CBackupPagesModel::openSharingWindow() {
    m_WindowOpenedSinceScan = true;
    m_Host.OpenSharingWindow(m_Account.quota);
}

void CBackupPagesModel::sharingDialogDidFinishWithSize(int64_t bytes) {
    // The window's total replaces the scanned one; it is not added to it.
    m_MySelection = bytes;
    m_Host.SetFixItVisible(false);
    setVisibilityOfQuotaTab();
    navigateToCorrectPage();
}

void CBackupPagesModel::sharingDialogCancelled() { m_Host.SetFixItVisible(true); }

void CBackupPagesModel::fixItButtonChanged() { openSharingWindow(); }

void CBackupPagesModel::actionQuotaCheck() {
    m_Host.CancelScan();
    m_Host.GoToNextPage();
}

std::string CBackupPagesModel::computePercentage(int64_t selection, int64_t quota) {
    // For these quotas the integer division quota / 100 gives 0, and the line below would divide
    // by it. Unlimited (-1) falls in here too. For 5 GiB the divisor is 53687091, so 1 GiB gives
    // "20.0 %".
    if (quota >= -99 && quota <= 99) return "0 %";
    char text[64];
    snprintf(text, sizeof text, "%.1f %%", static_cast<double>(selection) / static_cast<double>(quota / 100));
    return text;
}

SQuotaDisplay CBackupPagesModel::quotaDisplay() const {
    SQuotaDisplay d;
    const int64_t quota = m_Account.quota;
    d.overQuota = quota != -1 && quota < m_MySelection;
    const std::string size = client::FileSizeString(m_MySelection);
    if (d.overQuota) {
        d.barColor = kOverQuotaColor;
        d.outSelection = client::FormatLocalized("Orsetta.OverQuota", "Over Storage: %s", size.c_str());
        d.percentage = client::LocalizedText("Orsetta.OverQuota!", "Over Storage!");
        d.barFraction = 1.0;
    } else {
        d.barColor = kWithinQuotaColor;
        d.inSelection = " " + size;
        d.percentage = computePercentage(m_MySelection, quota);
        // Unlimited and zero quotas show a full bar, which also avoids dividing by zero; 1 GiB of
        // 5 GiB gives 0.2.
        d.barFraction = quota <= 0 ? 1.0 : static_cast<float>(static_cast<double>(m_MySelection) / static_cast<double>(quota));
    }
    const std::string quotaSize =
        quota == -1 ? client::LocalizedText("Orsetta.Unlimited", "Unlimited") : client::FileSizeString(quota);
    d.quotaText = client::FormatLocalized("Orsetta.YourQuota", "Your Storage: %s", quotaSize.c_str());
    return d;
}

void CBackupPagesModel::setVisibilityOfQuotaTab() { m_Host.ShowQuota(quotaDisplay()); }

}  // namespace velko::setup
