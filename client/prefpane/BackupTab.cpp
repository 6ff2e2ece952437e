/*
 * Keeps the state behind the backup tab and turns it into status lines, links, images and table
 * cells for a host to show. Load reads the stored selection and the folder records first; after
 * that, agent events, connection changes and settings hints update the counters, and the Show
 * functions rebuild the texts from them and call BackupChanged on the host. User actions pass
 * through the host's questions or the selection window, whose answers may come after the tab is
 * gone, so those callbacks check a shared alive marker before they touch the tab.
 */
#include "client/prefpane/BackupTab.h"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "client/common/AgentSettings.h"
#include "client/common/FilterSettings.h"
#include "client/common/Formatting.h"
#include "client/common/SettingsDictionary.h"
#include "client/common/ProgramConfig.h"
#include "client/common/StorageSettings.h"
#include "client/prefpane/AgentNotifier.h"
#include "client/prefpane/BackupSelectionOpener.h"
#include "client/statusapp/Accounts.h"
#include "client/statusapp/StorageRecords.h"
#include "common/base/Logger.h"
#include "common/config/Wildcard.h"
#include "common/contract/AgentEvents.h"
#include "common/os/Paths.h"
#include "common/system/Mounts.h"

namespace velko::prefpane {

namespace {

// The hints are separate bits, so one value can name several changes: kHintAccount |
// kHintBackupSelection is 0x4002 and would run both branches of OnSettingsChanged.
constexpr unsigned kHintUserSettings = 0x1;
constexpr unsigned kHintBackupSelection = 0x2;
constexpr unsigned kHintAccount = 0x4000;
constexpr const char* kOpenSharingWindowFlag = "open_sharing_window";
constexpr const char* kScanShareInfoFlag = "scan_share_info";

// The result points into `values`, so it is valid only while the event's pairs are. With duplicate
// keys the first one wins, and null means the key is absent, which some callers treat differently
// from an empty value.
const std::string* Find(const TEventPairs& values, const char* key) {
    for (const auto& [name, value] : values)
        if (name == key) return &value;
    return nullptr;
}

// A missing key reads as 0, the same as a sent 0, so an event that omits a counter resets it where
// the result is assigned.
int64_t Number(const TEventPairs& values, const char* key) {
    const std::string* value = Find(values, key);
    return value ? client::LongValue(*value) : 0;
}

// Text that does not start with a number, and infinities or NaN, become 0, so the speeds stay
// finite for the time estimate. Trailing text is ignored: "12.5x" gives 12.5.
double Real(const TEventPairs& values, const char* key) {
    const std::string* value = Find(values, key);
    if (!value) return 0;
    char* end = nullptr;
    const double number = std::strtod(value->c_str(), &end);
    return end != value->c_str() && std::isfinite(number) ? number : 0;
}

SLinkedText Plain(std::string text) {
    SLinkedText linked;
    linked.text = std::move(text);
    return linked;
}

// The mount roots and how many folders below each make a volume's root.
struct SMountRoot {
    const char* path;
    size_t depth;
};
// Removable media are usually mounted under a folder per user, as in /media/user/disk, hence two
// levels there; /mnt/disk needs one.
constexpr SMountRoot kMountRoots[] = {{"/run/media", 2}, {"/media", 2}, {"/mnt", 1}};

// Strictly below: "/mnt/a" is below "/mnt", but "/mnt" itself is not, and neither is "/mntx/a",
// because the character after the prefix must be a slash. `folder` must be given without a
// trailing slash.
bool Below(const std::string& path, const std::string& folder) {
    return path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 && path[folder.size()] == '/';
}

}  // namespace

// A path is offline when it lies below one of the mount roots and no mount there covers its
// volume. Paths elsewhere, such as in a home folder, are never offline, so a missing one is
// reported as missing instead.
bool IsPathOffline(const std::string& path, const SVolumeSources& sources) {
    for (const auto& root : kMountRoots) {
        if (!Below(path, root.path)) continue;
        // The volume's root: depth folders below the mount root (fewer when the path is shorter).
        size_t end = std::char_traits<char>::length(root.path);
        // For /run/media/u/disk/docs the search starts after the 10 characters of the root, stops
        // at the slash at 12 and then at the one at 17, giving /run/media/u/disk. A path that ends
        // before the last level leaves npos and is taken whole.
        for (size_t level = 0; level < root.depth && end != std::string::npos; ++level)
            end = path.find('/', end + 1);
        const std::string volume = end == std::string::npos ? path : path.substr(0, end);
        // Any mount below the mount root that holds the volume's root (a volume mounted one level
        // higher, as some systems do below /media, counts too).
        for (const auto& mount : system::ReadMountInfo(sources.root)) {
            // A mount on the mount root itself says nothing about the volumes under it, so it is
            // skipped; otherwise it would make every volume there look online.
            if (!Below(mount.mountPoint, root.path)) continue;
            if (volume == mount.mountPoint || Below(volume, mount.mountPoint)) return false;
        }
        return true;
    }
    return false;
}

bool IsPathExcludedByPatterns(const std::string& path, const std::vector<std::string>& patterns) {
    std::string folder = path;
    // The folder is matched with a trailing slash, so /home/u/tmp is tested as /home/u/tmp/ and
    // patterns written for folders can match it. The root "/" already has one.
    if (folder.size() > 1 && folder.back() != '/') folder += '/';
    for (const auto& pattern : patterns) {
        if (pattern.empty()) continue;
        if (config::CWildcard(pattern, true).Matches(folder)) return true;
    }
    return false;
}

// The account list and the host are kept by reference and must outlive the tab. Nothing is read
// here: until Load runs there is no storage object, and the methods that need it return early.
CBackupTab::CBackupTab(client::AccountList& accounts, std::string agentId, SBackupTabPorts ports,
                       IBackupTabHost& host)
    : m_Accounts(accounts), m_AgentId(std::move(agentId)), m_Ports(std::move(ports)), m_Host(host) {}

// The callbacks given to the host and the opener hold only weak pointers to m_Alive. Once the tab
// releases it they find it expired and return before using `this`.
CBackupTab::~CBackupTab() { *m_Alive = false; }

// Uses the first account, or the list's default settings when there is none, so callers need no
// null check. The reference belongs to the account or the list; the methods here fetch it afresh
// instead of keeping it across account changes.
client::zmrAgentSettings& CBackupTab::Settings() const {
    auto account = m_Accounts.accountAtIndex(0);
    return account ? account->agentSettings() : m_Accounts.defaultConfig();
}

// The storage object and the folder records must exist before LoadStorageSettings, because
// ListFolders consults both. EnableBackup comes last since it draws the status, which looks
// through the folder list. Without an account both objects are created with an empty folder path.
void CBackupTab::Load() {
    auto account = m_Accounts.accountAtIndex(0);
    const std::string folder = account ? account->accountFolderPath() : std::string();
    m_Storage = std::make_unique<client::zmr_StorageSettings>(folder);
    m_FoldersInfo = std::make_unique<client::zmr_StorageFoldersInfo>(folder);
    m_FoldersInfo->load();
    m_TransferOverheadPerFile = Settings().transferOverheadPerFile();
    m_BandwidthSafetyFactor = Settings().bandwidthSafetyFactor();
    LoadStorageSettings();
    EnableBackup();
}

// Any failure of stat counts as missing, including a dangling link or a parent folder that may not
// be searched. The port, when set, replaces the check entirely.
bool CBackupTab::Exists(const std::string& path) const {
    if (m_Ports.pathExists) return m_Ports.pathExists(path);
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

std::vector<std::string> CBackupTab::ExcludedPatterns() const {
    return m_Ports.excludedFolderPatterns ? m_Ports.excludedFolderPatterns()
                                          : client::zmr_FilterSettings::excludedFolderPatterns();
}

bool CBackupTab::ProjectsShown() const { return Settings().syncEnabled(); }

// --- Events

bool CBackupTab::OnAgentEvent(const std::string& name, const TEventPairs& values) {
    const std::string* sender = Find(values, contract::events::kAgentIdKey);
    // The scan, share and store status branches ignore events from other agents or without a
    // sender, but still return true: the event was recognised. False is kept for names this tab
    // does not know.
    const bool fromActive = sender && *sender == m_AgentId;
    if (name == "scan_activity") {
        if (!fromActive) return true;
        const std::string* scanning = Find(values, "scanning");
        m_BackupScanning = scanning && *scanning == "1";
        m_ScannedFolders = Number(values, "folders-scanned");
        m_ScannedFiles = Number(values, "files-scanned");
        ShowBackupStatus();
    } else if (name == "share_stats") {
        if (!fromActive) return true;
        m_TotalFiles = Number(values, "files");
        m_TotalFolders = Number(values, "folders");
        ShowBackupStatus();
    } else if (name == "store_status") {
        if (!fromActive) return true;
        m_TotalBytesForStoring = Number(values, "total-bytes");
        // The stored bytes are the finished files plus the progress within the current ones. This
        // replaces the running sum, which store_file_start and store_progress only add to, so
        // drift in the sum ends with the next full report.
        m_StoredBytes = Number(values, "stored-bytes") + Number(values, "total-progress");
        // Despite the name this holds the files still to be stored: 120 in total with 45 stored
        // leaves 20 + 55 = 75. The time estimate multiplies it by the overhead per file.
        m_TotalFilesForStoring = Number(values, "total-files") - Number(values, "stored-files");
        m_BackupStoppedDueQuota = Number(values, "backup-stopped-quota") != 0;
        m_ServerParsingXml = Number(values, "xml-parsing") != 0;
        ShowBackupAndProjectsStatus();
    } else if (name == "store_file_start") {
        m_StoredBytes += Number(values, "start-offset");
        // Marks storing as active. Each speed_status takes one off, so after the last progress the
        // estimate can stay for nine of them and goes with the tenth, when the counter reaches 0.
        m_StoreActivity = 10;
    } else if (name == "store_file_end") {
        m_TotalBytesForStoring = Number(values, "total-bytes");
        m_StoredBytes = Number(values, "stored-bytes") + Number(values, "total-progress");
        ShowBackupAndProjectsStatus();
    } else if (name == "store_progress") {
        m_StoreActivity = 10;
        m_StoredBytes += Number(values, "count");
        ShowBackupAndProjectsStatus();
    } else if (name == "speed_status") {
        m_UploadSpeed = Real(values, "output");
        m_DownloadSpeed = Real(values, "input");
        m_UploadSpeedMax = Real(values, "outputmax");
        m_DownloadSpeedMax = Real(values, "inputmax");
        --m_StoreActivity;
        ShowBackupAndProjectsStatus();
    } else if (name == "restore_progress") {
        m_RestoreCount = Number(values, "count");
        m_Host.BackupChanged();
    } else if (name == "progress-info-update") {
        // An event without time-left clears the text, which ShowProjectsStatus reads as a
        // completed sync while logged in. The block itself is rebuilt at its next refresh, for
        // example on sync_progress.
        const std::string* left = Find(values, "time-left");
        m_TimeLeft = left ? *left : std::string();
    } else if (name == "storage_folders") {
        if (m_FoldersInfo) m_FoldersInfo->load();
        m_Host.BackupChanged();
    } else if (name == "storage_quota") {
        // The quota decides nothing shown here beyond the two blocks and the tab.
        ShowProjectsStatus();
        ShowBackupStatus();
        EnableBackup();
    } else if (name == "storage_window") {
        StorageWindowRequested();
    } else if (name == "sync_progress") {
        ShowProjectsStatus();
    } else if (name == "sync_quota_status") {
        m_SyncQuotaStatus = static_cast<int>(Number(values, "status"));
        ShowProjectsStatus();
        ShowBackupStatus();
    } else if (name == "routing_network_adapter") {
        const std::string* adapter = Find(values, "description");
        m_ActiveAdapter = adapter ? *adapter : std::string();
        const std::string* limit = Find(values, "limit-backup");
        m_LimitBackup = limit && *limit == "1";
        ShowBackupStatus();
    } else if (name == "status-fda") {
        const std::string* access = Find(values, "access");
        m_FullDiskAccess = access && (*access == "1" || *access == "true" || *access == "YES");
    } else if (name == "project_import_response") {
        const std::string* result = Find(values, "result");
        // A missing or zero result needs no alert. Otherwise "running" decides: "1" means a loader
        // was already running, an absent key means it could not be started, and any other value
        // shows nothing.
        if (!result || client::LongValue(*result) == 0) return true;
        const std::string* running = Find(values, "running");
        SQuestion alert;
        alert.critical = true;
        alert.buttons = {client::LocalizedText("ProjectSync.Close", "Close")};
        alert.escapeButton = 0;
        if (running && *running == "1") {
            alert.title = client::LocalizedText("PopulateProjects.LoaderAlreadyRunning", "Project Loader already running");
            alert.text = client::LocalizedText("PopulateProjectsController.AlreadyRunning",
                                               "Unable to start up project loader. Project loader is already running.");
        } else if (!running) {
            alert.title = client::LocalizedText("PopulateProjects.ImportFailed", "Project Loader failed");
            alert.text = client::LocalizedText("PopulateProjectsController.UnableToStart",
                                               "Unable to start up project loader. Please contact your administrator.");
        } else {
            return true;
        }
        // The alert has a single button, so the answer carries no information and is ignored.
        m_Host.Ask(alert, [](int) {});
    } else {
        return false;
    }
    return true;
}

void CBackupTab::OnConnectionStatus(int status) {
    // A repeated status changes nothing, so the figures are not reset or redrawn for it.
    if (status == m_Status) return;
    m_Status = status;
    // Both blocks treat status 4 as logged in. On any other status the quota warning and the
    // speeds are dropped, so a later login does not start with values from the previous
    // connection.
    if (status != 4) {
        m_SyncQuotaStatus = 0;
        if (m_UploadSpeed > 0 || m_DownloadSpeed > 0) {
            m_UploadSpeed = 0;
            m_DownloadSpeed = 0;
        }
    }
    ShowBackupAndProjectsStatus();
}

void CBackupTab::OnSettingsChanged(unsigned hint) {
    // The two tests are independent, and both run when a hint carries bits from each. The folder
    // list is reloaded only for the selection bit, as the others do not change which folders are
    // stored.
    if (hint & (kHintUserSettings | kHintAccount)) {
        EnableBackup();
        ShowBackupStatus();
    }
    if (hint & kHintBackupSelection) {
        LoadStorageSettings();
        m_Host.BackupChanged();
    }
}

void CBackupTab::SetProjectsSummary(int64_t projects, int64_t files, int64_t bytes) {
    m_TotalProjects = projects;
    m_TotalFilesProjects = files;
    m_TotalBytesProjects = bytes;
    ShowProjectsStatus();
}

void CBackupTab::ResetStatusInfo() {
    m_RestoreCount = 0;
    ShowBackupAndProjectsStatus();
}

void CBackupTab::ShowBackupAndProjectsStatus() {
    ShowBackupStatus();
    ShowProjectsStatus();
}

// --- The backup block

void CBackupTab::ShowBackupStatus() {
    const bool backupOn = Settings().backupEnabled();
    // With backup off and no account holding backup paths there is nothing to report, so the first
    // line is blanked and the rest of the work is skipped.
    if (!backupOn && !m_Accounts.hasBackupPaths()) {
        m_Backup1 = SLinkedText();
        m_Host.BackupChanged();
        return;
    }
    const int64_t remaining = m_TotalBytesForStoring - m_StoredBytes;
    bool incompleteOffline = false;
    // Looks for one folder that is absent because its volume is not mounted and that is not known
    // to be fully backed up. A folder without a record counts as incomplete. The first hit is
    // enough, since the message names no folder.
    for (const auto& path : m_Folders) {
        if (Exists(path) || !IsPathOffline(path, m_Ports.volumes)) continue;
        const client::zmr_StorageFolderStatus* info = m_FoldersInfo ? m_FoldersInfo->findInfoForPath(path) : nullptr;
        if (info && info->isBackedUp()) continue;
        incompleteOffline = true;
        break;
    }
    const bool loggedIn = m_Status == 4;

    // The order of the branches is the priority of the messages: a running scan hides a quota
    // stop, and a quota stop is shown even while logged out. Moving a branch changes which message
    // wins when several conditions hold.
    if (m_BackupScanning) {
        m_Backup2 = Plain(m_ScannedFiles < 1
                              ? client::LocalizedText("PrefPane.Scanning", "Scanning folders...")
                              : client::FormatLocalized("PrefPane.ScanningIndexing", "Scanning folders (%d files indexed)",
                                                        static_cast<int>(m_ScannedFiles)));
        m_BackupImage = EStatusImage::kSyncing;
    } else if (m_ServerParsingXml) {
        m_Backup2 = Plain(client::LocalizedText("PrefPane.ServerParsingXML", "Server is calculating backup."));
        m_BackupImage = EStatusImage::kSyncing;
    } else if (m_BackupStoppedDueQuota) {
        m_Backup2 = Plain(client::LocalizedText("PrefPane.BackupStoppedDueQuota", "Backup Stopped! Storage Quota exceeded."));
        m_BackupImage = EStatusImage::kPermissionViolation;
    } else if (m_TotalFolders == 0 || !loggedIn) {
        m_Backup2 = SLinkedText();
        m_BackupImage = EStatusImage::kNone;
    } else if (incompleteOffline) {
        m_Backup2 = Plain(client::LocalizedText("PrefPane.VolumeOfflineIncomplete", "Volume with incomplete backup is offline"));
        // This comes before the completion test because the byte counters can reach zero remaining
        // while a volume that is not mounted still holds folders without a full backup.
        m_BackupImage = EStatusImage::kPermissionViolation;
    } else if (remaining < 1) {
        // Less than one also covers a negative remainder, which arises when the progress events
        // have added more than the reported total.
        m_Backup2 = Plain(m_FullDiskAccess ? client::LocalizedText("PrefPane.BackupComplete", "Backup Complete")
                                           : client::LocalizedText("PrefPane.BackupCompleteFDA",
                                                                   "Backup Complete (Full Disk Access not granted, backup may be limited)"));
        m_BackupImage = EStatusImage::kInSync;
    } else {
        m_BackupImage = EStatusImage::kSyncing;
        const std::string size = client::FileSizeString(remaining);
        // The adapter limit is tested before the speed, so a suspended backup is named as such
        // even if recent activity would still allow an estimate.
        if (m_LimitBackup) {
            const std::string adapter =
                m_ActiveAdapter.empty() ? client::LocalizedText("PrefPane.NotAvailable", "<N/A>") : m_ActiveAdapter;
            m_Backup2 = Plain(client::FormatLocalized("PrefPane.BackupSuspended", "Backup suspended while on %s",
                                                      adapter.c_str()));
        } else if (!(m_StoreActivity > 0 && m_UploadSpeed > 0)) {
            m_Backup2 = Plain(client::FormatLocalized("PrefPane.StoreStatus", "%s remaining", size.c_str()));
        } else {
            int64_t seconds = -1;
            if (m_UploadSpeedMax > 0) {
                // Transfer time plus a fixed cost per file. With 10000 bytes left, a maximum speed
                // of 1000, a factor of 0.5 and 4 files at 0.25 each, this is 10000 / 500 + 4 *
                // 0.25 = 21 seconds.
                const double estimate = static_cast<double>(remaining) / (m_UploadSpeedMax * m_BandwidthSafetyFactor) +
                                        static_cast<double>(m_TotalFilesForStoring) * m_TransferOverheadPerFile;
                // A product of zero in the divisor gives an infinite or undefined estimate, and
                // converting a value outside the int64_t range is undefined behaviour. The bound
                // lies just under that range's maximum of about 9.22e18; rejected values leave -1
                // and thus no time text.
                if (std::isfinite(estimate) && estimate < 9.2e18) seconds = static_cast<int64_t>(estimate);
            }
            const std::string time = seconds > 0 ? client::TimeIntervalToString(seconds) : std::string();
            m_Backup2 = Plain(
                client::FormatLocalized("PrefPane.StoreStatusEst", "%s (%s) remaining", size.c_str(), time.c_str()));
        }
    }

    // Runs after the status chain on purpose: with no folders and no scan under way it replaces
    // the second line chosen above by the link for selecting folders. When the policy controls the
    // backup the user has nothing to select, so the link is left out.
    if (m_TotalFolders > 0) {
        const std::string size = client::FileSizeString(m_TotalBytesForStoring);
        m_Backup1 = Plain(client::FormatLocalized("PrefPane.BackupInfo", "%d files and %d folders in backup (%s)",
                                                  static_cast<int>(m_TotalFiles), static_cast<int>(m_TotalFolders),
                                                  size.c_str()));
    } else if (!m_BackupScanning && !m_ServerParsingXml) {
        m_Backup1 = Plain(client::LocalizedText("PrefPane.NoBackup", "No backup configured"));
        if (Settings().policyControlsBackup() != 1) {
            m_Backup2 = Plain(client::LocalizedText("PrefPane.SelectFolders", "Select folders for backup..."));
            m_Backup2.linkLength = m_Backup2.text.size();
            m_Backup2.url = "zmr:backup_config+1";
        }
    } else {
        m_Backup1 = Plain(client::LocalizedText("PrefPane.SettingUpBackup", "Setting up backup"));
    }
    m_Host.BackupChanged();
}

// --- The projects block

void CBackupTab::ShowProjectsStatus() {
    m_Projects1 = Plain(client::FormatLocalized("PrefPane.SyncStatus", "%ld projects with %ld files (%s)",
                                                static_cast<long>(m_TotalProjects), static_cast<long>(m_TotalFilesProjects),
                                                client::FileSizeString(m_TotalBytesProjects).c_str()));
    const bool loggedIn = m_Status == 4;
    std::string text;
    if (loggedIn && !m_TimeLeft.empty()) {
        text = m_TimeLeft;
        m_ProjectsImage = EStatusImage::kSyncing;
    } else if (loggedIn) {
        text = client::LocalizedText("PrefPane.SyncComplete", "Sync Complete");
        m_ProjectsImage = EStatusImage::kInSync;
    } else {
        m_ProjectsImage = EStatusImage::kNone;
    }
    // An absent port counts as no violations. Violations win over the storage quota warning, and
    // the locked files are asked for only when neither applies, so at most one suffix follows the
    // text.
    const int violations = m_Ports.violations ? m_Ports.violations() : 0;
    if (loggedIn && violations > 0) {
        const std::string suffix =
            violations == 1 ? client::LocalizedText("PreferencePane.permissionViolation", " (1 sync violation)")
                            : client::FormatLocalized("PreferencePane.permissionViolations", " (%d sync violations)", violations);
        m_Projects2 = Plain(text + suffix);
        // The link covers the words inside the parentheses. "Sync Complete" has 13 characters and
        // " (1 sync violation)" has 19, so the link starts at 15 and is 16 long. A translation of
        // three characters or fewer leaves no room for one and gets no link; translations must
        // keep the same frame of space and parentheses.
        if (suffix.size() > 3) {
            m_Projects2.linkStart = text.size() + 2;
            m_Projects2.linkLength = suffix.size() - 3;
            m_Projects2.url = "zmr:fixPermissionViolationsWindow";
            m_Projects2.color = kAlertColor;
        }
    } else if (loggedIn && m_SyncQuotaStatus != 0) {
        const std::string suffix =
            m_SyncQuotaStatus == 1
                ? client::LocalizedText("PrefPane.QuotaIssue", "  Storage Issue - Click here for details")
                : client::LocalizedText("PrefPane.OutOfQuota", "  Out of Storage - Click here for details");
        m_Projects2 = Plain(text + suffix);
        // Here only two leading spaces are skipped and there is no closing parenthesis, hence 2
        // instead of 3. Translations must keep those two spaces or the link starts inside the
        // words.
        if (suffix.size() > 2) {
            m_Projects2.linkStart = text.size() + 2;
            m_Projects2.linkLength = suffix.size() - 2;
            m_Projects2.url = "zmr:dashboard?" + m_AgentId;
            m_Projects2.color = kAlertColor;
        }
    } else {
        m_Projects2 = Plain(text);
        const int locks = m_Ports.myLocks ? m_Ports.myLocks() : 0;
        // The text is empty when logged out, and a lock count on its own would then have nothing
        // to follow.
        if (!text.empty() && locks > 0) {
            const std::string suffix =
                locks == 1 ? client::LocalizedText("PreferencePane.lockedFile", " (1 file locked)")
                           : client::FormatLocalized("PreferencePane.lockedFiles", " (%d files locked)", locks);
            m_Projects2.text += suffix;
            if (suffix.size() > 3) {
                m_Projects2.linkStart = text.size() + 2;
                m_Projects2.linkLength = suffix.size() - 3;
                m_Projects2.url = "zmr:lockedFilesWindow";
            }
        }
    }
    m_Host.BackupChanged();
}

// --- The tab

void CBackupTab::EnableBackup() {
    // Existing backup paths keep the block visible even after backup is switched off in the
    // settings.
    const bool shown = Settings().backupEnabled() || m_Accounts.hasBackupPaths();
    m_BackupShown = shown;
    if (!shown) {
        m_Backup1 = SLinkedText();
        m_Backup2 = SLinkedText();
        m_BackupImage = EStatusImage::kNone;
    }
    // Clears the restore count and redraws both blocks, so it must follow the update of
    // m_BackupShown and the blanking above.
    ResetStatusInfo();
}

void CBackupTab::LoadStorageSettings() {
    if (!m_Storage) return;
    m_Storage->load();
    ListFolders();
}

// Rebuilds the list from the storage object in memory without reading the disk, which
// RemoveFolders relies on to undo a removal. Callers make sure that m_Storage is set. Row numbers
// handed out earlier may name other folders afterwards.
void CBackupTab::ListFolders() {
    const std::vector<std::string> top = m_Storage->topLevelPaths();
    const unsigned flags = AllowedVolumeFlags(Settings());
    m_Folders = FilterAllowedVolumePaths(flags, top, m_Ports.volumes);
    // Folders the service still holds stay visible, whatever their volume.
    for (const auto& path : top) {
        // Only folders dropped by the volume filter get this far, so none is listed twice. If the
        // filter leaves A and C out of A, B and C while a record for B exists, the list becomes A,
        // C, B.
        if (std::find(m_Folders.begin(), m_Folders.end(), path) != m_Folders.end()) continue;
        if (m_FoldersInfo && m_FoldersInfo->findInfoForPath(path)) m_Folders.push_back(path);
    }
}

bool CBackupTab::StoreSelection() {
    if (!m_Storage || !m_Storage->store()) {
        VLOG(1, "Cannot store the backup selection of agent " << m_AgentId);
        return false;
    }
    return true;
}

// An unknown column or a row past the end gives an empty text, so a view that still asks for old
// rows after a reload does no harm.
std::string CBackupTab::Cell(size_t row, const std::string& column) const {
    if (row >= m_Folders.size()) return std::string();
    const std::string& path = m_Folders[row];
    if (column == "share") {
        if (path == "/") return client::LocalizedText("PrefPane.RootVolume", "Computer");
        return GetLastPathComponent(path);
    }
    if (column == "path") return path;
    if (column != "status") return std::string();
    // The status checks go from the strongest reason to the weakest: a folder excluded by policy
    // says so even when it is missing, and a missing folder never shows progress.
    if (IsPathExcludedByPatterns(path, ExcludedPatterns()))
        return client::LocalizedText("PrefPane.BackingUpDisabled", "Excluded (by policy)");
    if (!Exists(path)) {
        return IsPathOffline(path, m_Ports.volumes) ? client::LocalizedText("PrefPane.VolumeOffline", "Volume offline")
                                                    : client::LocalizedText("PrefPane.FolderMissing", "Folder is missing");
    }
    const client::zmr_StorageFolderStatus* info = m_FoldersInfo ? m_FoldersInfo->findInfoForPath(path) : nullptr;
    if (info && info->isBackedUp()) {
        return client::FormatLocalized("PrefPane.FullyBackedUp", "Fully Backed Up (%s)",
                                       client::FileSizeString(info->total()).c_str());
    }
    const double stored = info ? static_cast<double>(info->stored()) : 0;
    const double total = info ? static_cast<double>(info->total()) : 0;
    // The divisor is one hundredth of the total, but at least 1, so a folder without a record
    // gives 0 and not a division by zero. With 300 of 1200 bytes stored it is 300 / 12 = 25.
    const double percent = stored / std::max(total / 100, 1.0);
    char number[32];
    std::snprintf(number, sizeof number, "%.0f%% ", percent);
    return number + client::LocalizedText("PrefPane.BackedUp", "Backed Up");
}

bool CBackupTab::CanShowInFileManager(const std::vector<size_t>& rows) const {
    // Exactly one row is accepted, and it is checked against the current list and the disk at the
    // time of the call.
    return rows.size() == 1 && rows[0] < m_Folders.size() && Exists(m_Folders[rows[0]]);
}

void CBackupTab::RemoveFolders(std::vector<size_t> rows) {
    SQuestion question;
    question.title = client::FormatLocalized("PrefPane.Settings", "%s Settings", "Brimo Quillfen");
    question.text = client::LocalizedText("PrefPane.RemoveFolder", "Remove selected folders?");
    question.buttons = {client::LocalizedText("PrefPane.No", "No"), client::LocalizedText("PrefPane.Yes", "Yes")};
    question.escapeButton = 0;
    // The rows are taken by path: the list may be reloaded while the question is open.
    std::vector<std::string> paths;
    for (size_t row : rows)
        if (row < m_Folders.size()) paths.push_back(m_Folders[row]);
    std::weak_ptr<bool> alive = m_Alive;
    // Button 1 is Yes here, while SetPolicy lists Yes first as button 0. The alive check must stay
    // first in the condition, since reading m_Storage goes through the tab.
    m_Host.Ask(question, [this, alive, paths](int answer) {
        if (alive.expired() || answer != 1 || paths.empty() || !m_Storage) return;
        const plist_t stored = m_Storage->pathsAndFlags();
        // A copy is needed because the removals below change the stored selection itself; it is
        // what the list is restored from if saving fails.
        client::CPlist before(stored ? plist_copy(stored) : nullptr);
        for (const auto& path : paths) {
            m_Storage->removeTopLevelPath(path);
            m_Folders.erase(std::remove(m_Folders.begin(), m_Folders.end(), path), m_Folders.end());
        }
        m_Host.BackupChanged();
        // The view has already dropped the folders at this point, so a failed save has to undo
        // both the selection in memory and the list. Without a save port the removal simply stays
        // in memory.
        if (m_Ports.save && !m_Ports.save(kHintBackupSelection, std::nullopt)) {
            // Nothing was removed for the agent: the list shows the folders it still backs up.
            if (before.Get()) m_Storage->setPathsAndFlags(before.Get());
            ListFolders();
            m_Host.BackupChanged();
            SQuestion alert;
            alert.title = client::FormatLocalized("PrefPane.Settings", "%s Settings", "Brimo Quillfen");
            alert.text = client::LocalizedText("PrefPane.SelectionNotSaved",
                                               "The folders were not removed: the backup selection could not be saved.");
            alert.buttons = {client::LocalizedText("PrefPane.OK", "OK")};
            m_Host.Ask(alert, [](int) {});
        }
    });
}

std::string CBackupTab::PolicyTitle() {
    return client::LocalizedText("PrefPane.BackupPolicy", "Back up the folders chosen by the administrator");
}

// The setting is used with three values in these methods: 1 is the policy switched on, 0 leaves
// the selection to the user, and -1 disables the switch. A locked configuration disables both the
// switch and the manual selection.
bool CBackupTab::PolicyOn() const { return Settings().policyControlsBackup() == 1; }

bool CBackupTab::PolicyEnabled() const {
    return !Settings().agentConfigLockedEnabled() && Settings().policyControlsBackup() != -1;
}

bool CBackupTab::ManageEnabled() const {
    return Settings().policyControlsBackup() == 0 && !Settings().agentConfigLockedEnabled();
}

void CBackupTab::SetPolicy(bool on) {
    // Switching off loses nothing and is saved at once with 0. Switching on replaces the user's
    // folders, so it waits for an answer.
    if (!on) {
        if (m_Ports.save) m_Ports.save(kHintAccount, 0);
        ShowBackupStatus();
        return;
    }
    SQuestion question;
    question.title = client::LocalizedText("VelkoPreferencePane.Warning", "WARNING");
    const std::string option = PolicyTitle();
    question.text = client::FormatLocalized(
        "VelkoPreferencePane.DeleteCustomChangesBackup",
        "All backup locations and settings will be lost by enabling the “%s” option. Are you sure you want to continue?",
        option.c_str());
    question.buttons = {client::LocalizedText("VelkoPreferencePane.Yes", "Yes"),
                        client::LocalizedText("VelkoPreferencePane.No", "No")};
    question.critical = true;
    // Escape means No, which is button 1 in this question; the index must follow the order of the
    // buttons.
    question.escapeButton = 1;
    std::weak_ptr<bool> alive = m_Alive;
    m_Host.Ask(question, [this, alive](int answer) {
        if (alive.expired()) return;
        if (answer == 0) RestorePolicyBackupPaths();
        // "No" puts the switch back: the view reads PolicyOn again.
        m_Host.BackupChanged();
    });
}

void CBackupTab::RestorePolicyBackupPaths() {
    if (!m_Storage) return;
    // The new paths are put into the storage object before the save, and the reload comes after
    // it. Reloading first would discard them unsaved.
    m_Storage->updateWithPolicyPaths(Settings().backupPolicyPaths());
    // A failed store leaves the file as it was: the list shows what is on disk either way.
    if (m_Ports.save) m_Ports.save(kHintAccount | kHintBackupSelection, 1);
    LoadStorageSettings();
    ShowBackupStatus();
}

// --- The selection window

void CBackupTab::StorageWindowRequested() {
    // The flag is removed before the window opens, so this request does not stay recorded once it
    // is being served.
    client::zmr_PersistentFlag::remove(kOpenSharingWindowFlag, m_AgentId);
    m_Host.SelectTab("Folders");
    OpenSharingWindow();
}

void CBackupTab::OpenSharingWindow() {
    if (!m_Ports.opener || m_Ports.opener->IsOpen()) return;
    std::weak_ptr<bool> alive = m_Alive;
    const std::string agentId = m_AgentId;
    m_Ports.opener->Open(agentId, [this, alive](bool finished) {
        // A cancelled window stored nothing, so there is nothing to reload.
        if (alive.expired() || !finished) return;
        SharingDialogFinished();
    });
}

void CBackupTab::SharingDialogFinished() {
    // The flag is read and cleared in one step, so one setting of it leads to one connect request.
    // The tray program is started before the event is posted.
    if (client::zmr_PersistentFlag::getAndRemove(kScanShareInfoFlag, m_AgentId)) {
        if (m_Ports.startTray) m_Ports.startTray();
        if (m_Ports.notifier) m_Ports.notifier->PostEvent(m_AgentId, "request_connect", {});
    }
    LoadStorageSettings();
    EnableBackup();
    // Must follow EnableBackup, which recomputes m_BackupShown from the current settings. When no
    // backup remains, the first tab is selected instead of leaving the user on one with nothing to
    // show.
    if (!m_BackupShown) {
        m_Host.SelectFirstTab();
        if (m_Ports.notifier) m_Ports.notifier->SettingsChanged("1", kHintAccount);
    }
    m_Host.BackupChanged();
}

}  // namespace velko::prefpane
