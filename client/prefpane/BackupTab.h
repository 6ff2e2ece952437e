#pragma once
// The settings program's backup and projects status and its backup folders tab: the backup
// lines and icon of the general tab (scan, service calculation, quota stop, offline volume,
// complete, remaining with its estimate), the projects lines (time left or complete, with the
// links to the permission violations, the dashboard's storage page and the locked files), the
// folder list with its status column, removing folders, the backup-policy switch, opening the
// backup selection window, and the agent events behind all of it.
//
// Events that describe one agent's backup (scan_activity, share_stats, store_status) count only
// when they come from the edited account's agent; the others are taken from any sender. Numbers
// missing from an event read as 0.
//
// Texts with a link carry the link's range, address and colour; the view shows the text as plain
// text (names from disk are never markup) and the range as a link. The "zmr:" addresses are the
// tray application's commands.
//
// GUI thread only, on the loop given at construction. The controller owns the tab; the account,
// notifier, opener and host outlive it.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "client/prefpane/VolumeEligibility.h"

namespace velko::client {
class Account;
class AccountList;
class zmrAgentSettings;
class zmr_StorageFoldersInfo;
class zmr_StorageSettings;
}  // namespace velko::client

namespace velko::prefpane {

class IAgentNotifier;
class IBackupSelectionOpener;

using TEventPairs = std::vector<std::pair<std::string, std::string>>;

inline constexpr const char* kAlertColor = "#F3523E";

// A text with at most one link: [linkStart, linkStart + linkLength) points at url; color empty
// means the default link colour.
struct SLinkedText {
    std::string text;
    size_t linkStart = 0;
    size_t linkLength = 0;
    std::string url;
    std::string color;
    bool HasLink() const { return linkLength > 0 && !url.empty(); }
    bool operator==(const SLinkedText&) const = default;
};

enum class EStatusImage { kNone, kSyncing, kInSync, kPermissionViolation };

// The paths under which other volumes are mounted; a volume is the first folder below
// "/mnt", or the second one below "/media" and "/run/media" (a folder per user).
// True when path lies on such a volume and no mount holds that volume now (the mount table of
// the sources' root). Other paths are never offline.
bool IsPathOffline(const std::string& path, const SVolumeSources& sources = {});

// Whether a folder is hidden by the account's excluded-folder patterns: shell patterns, case
// ignored, that may match a leading part of the path at a "/" (the path is matched with a "/"
// appended).
bool IsPathExcludedByPatterns(const std::string& path, const std::vector<std::string>& patterns);

// A question the tab asks; done gets the index of the button chosen (-1: no answer).
struct SQuestion {
    std::string title;
    std::string text;
    std::vector<std::string> buttons;
    bool critical = false;
    int escapeButton = -1;
};

// What the tab asks of the window; every call returns at once.
class IBackupTabHost {
public:
    virtual ~IBackupTabHost() = default;
    // Lines, list, buttons or the presence of the tab changed.
    virtual void BackupChanged() = 0;
    virtual void Ask(const SQuestion& question, std::function<void(int)> done) = 0;
    virtual void SelectTab(const std::string& identifier) = 0;
    // The first tab, after the picker closed on a setup where backup is off.
    virtual void SelectFirstTab() = 0;
};

// How the tab reaches the rest of the program and the system (tests replace them).
struct SBackupTabPorts {
    IAgentNotifier* notifier = nullptr;
    IBackupSelectionOpener* opener = nullptr;  // null: nothing opens
    // Sets policy_backup when a value is given, then stores what the bits name with one
    // settings-changed notification (the controller's save; it calls StoreSelection for 0x2).
    // False when something could not be stored (nothing is told then).
    std::function<bool(unsigned bits, std::optional<int> policy)> save;
    // Starts the tray application (after the first backup selection of a new setup).
    std::function<void()> startTray;
    std::function<bool(const std::string& path)> pathExists;  // null: stat
    // The mounted volumes (allowed-volume filter, offline volumes).
    SVolumeSources volumes;
    // Sync violations of the permission violations window; null: none known.
    std::function<int()> violations;
    // Files this user holds locked; null: none known.
    std::function<int()> myLocks;
    // The excluded-folder patterns; null: those of the account's filter settings.
    std::function<std::vector<std::string>()> excludedFolderPatterns;
};

class CBackupTab {
public:
    CBackupTab(client::AccountList& accounts, std::string agentId, SBackupTabPorts ports, IBackupTabHost& host);
    ~CBackupTab();
    CBackupTab(const CBackupTab&) = delete;
    CBackupTab& operator=(const CBackupTab&) = delete;

    // Reads the selection, the storage records and the estimate settings; shows the lines.
    void Load();
    const std::string& AgentId() const { return m_AgentId; }

    // --- What arrives
    // True when the event is one of the tab's.
    bool OnAgentEvent(const std::string& name, const TEventPairs& values);
    // The connection status (4: logged in). Another status than 4 forgets the quota issue and the
    // speeds.
    void OnConnectionStatus(int status);
    // The agent's settings or selection were changed by another program (hint bits).
    void OnSettingsChanged(unsigned hint);
    // The subscribed projects' count, files and bytes.
    void SetProjectsSummary(int64_t projects, int64_t files, int64_t bytes);
    // The restore count is forgotten and both blocks shown again.
    void ResetStatusInfo();
    void ShowBackupAndProjectsStatus();
    void ShowBackupStatus();
    void ShowProjectsStatus();

    // --- General tab's blocks
    const SLinkedText& BackupLine1() const { return m_Backup1; }
    const SLinkedText& BackupLine2() const { return m_Backup2; }
    EStatusImage BackupImage() const { return m_BackupImage; }
    bool BackupShown() const { return m_BackupShown; }
    const SLinkedText& ProjectsLine1() const { return m_Projects1; }
    const SLinkedText& ProjectsLine2() const { return m_Projects2; }
    EStatusImage ProjectsImage() const { return m_ProjectsImage; }
    bool ProjectsShown() const;
    bool RestoreProgressShown() const { return m_RestoreCount != 0; }

    // --- Backup folders tab
    // Whether the tab is part of the window (backup on or folders selected).
    bool TabShown() const { return m_BackupShown; }
    void LoadStorageSettings();
    // Writes the selection the tab holds (storage_info.plist); false when it was not written.
    bool StoreSelection();
    const std::vector<std::string>& Folders() const { return m_Folders; }
    // Column "share", "path" or "status"; empty for others and rows out of range.
    std::string Cell(size_t row, const std::string& column) const;
    bool CanShowInFileManager(const std::vector<size_t>& rows) const;
    // Asks, then removes the rows' folders from the selection and stores it.
    void RemoveFolders(std::vector<size_t> rows);
    // The backup-policy switch's title (the warning names it).
    static std::string PolicyTitle();
    bool PolicyOn() const;
    bool PolicyEnabled() const;
    bool ManageEnabled() const;
    // The switch was clicked into `on`: on asks first (and goes back off on "No").
    void SetPolicy(bool on);
    // The selection window, unless one is open already.
    void OpenSharingWindow();
    // The agent asked for the window ("storage_window"), or the flags at start.
    void StorageWindowRequested();

private:
    client::zmrAgentSettings& Settings() const;
    void SharingDialogFinished();
    // The folder list from the selection held now.
    void ListFolders();
    void EnableBackup();
    void RestorePolicyBackupPaths();
    bool Exists(const std::string& path) const;
    std::vector<std::string> ExcludedPatterns() const;

    client::AccountList& m_Accounts;
    std::string m_AgentId;
    SBackupTabPorts m_Ports;
    IBackupTabHost& m_Host;
    std::shared_ptr<bool> m_Alive = std::make_shared<bool>(true);

    int m_Status = 0;
    bool m_BackupShown = true;
    bool m_BackupScanning = false;
    int64_t m_ScannedFolders = 0, m_ScannedFiles = 0;
    int64_t m_TotalFiles = 0, m_TotalFolders = 0;
    int64_t m_TotalBytesForStoring = 0, m_StoredBytes = 0, m_TotalFilesForStoring = 0;
    bool m_BackupStoppedDueQuota = false, m_ServerParsingXml = false;
    double m_UploadSpeed = 0, m_DownloadSpeed = 0, m_UploadSpeedMax = 0, m_DownloadSpeedMax = 0;
    int m_StoreActivity = 0;
    std::string m_TimeLeft;
    bool m_LimitBackup = false;
    std::string m_ActiveAdapter;
    int m_SyncQuotaStatus = 0;
    int64_t m_RestoreCount = 0;
    int64_t m_TotalProjects = 0, m_TotalFilesProjects = 0, m_TotalBytesProjects = 0;
    // Linux has no Full Disk Access: granted unless a program reports otherwise.
    bool m_FullDiskAccess = true;
    double m_TransferOverheadPerFile = 0.2, m_BandwidthSafetyFactor = 1.0;

    std::unique_ptr<client::zmr_StorageSettings> m_Storage;
    std::unique_ptr<client::zmr_StorageFoldersInfo> m_FoldersInfo;
    std::vector<std::string> m_Folders;
    SLinkedText m_Backup1, m_Backup2, m_Projects1, m_Projects2;
    EStatusImage m_BackupImage = EStatusImage::kNone, m_ProjectsImage = EStatusImage::kNone;
};

}  // namespace velko::prefpane
