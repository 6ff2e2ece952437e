#pragma once
// The backup selection window: which folders of this computer are backed up, which file types
// are included, which name patterns and single files are excluded, and whether the selection
// fits the account's storage quota. The settings program opens it from its backup tab, the
// set-up program during set-up with the quota it learned.
//
// Entry point for both programs:
//
//     backup::SBackupSelectionOptions o;
//     o.accountFolder = ...; o.agentId = "1";
//     o.excludedVolumes = prefpane::GetExcludedVolumes(prefpane::AllowedVolumeFlags(settings));
//     o.excludedPath = syncEnabled ? masterProjectFolder : "";
//     o.loadQuota = [folder] { zmr_StorageQuotaInfo q(folder); ... };   // none: 5 GiB
//     o.isKnownStorageFolder = [...](path) { return foldersInfo.findInfoForPath(path); };
//     o.finished = [](bool ok, int64_t selectedBytes) { ... };
//     backup::OpenBackupSelectionWindow(parentWindow, std::move(o));
//
// The window is modal to its parent's window only (no nested loop), deletes itself when it
// closes and calls `finished` once: true with the selected bytes after OK stored the selection,
// false after Cancel (nothing stored). The folder tree is one per process, so one window is open
// at a time: opening it again raises the open one.
//
// Thread: the GUI thread.
#include <QDialog>
#include <QPointer>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client/common/backup/FolderScannerTask.h"
#include "client/common/backup/SharingWindowModel.h"

class QAbstractButton;
class QCheckBox;
class QLabel;
class QListWidget;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QRadioButton;
class QTreeView;

namespace velko::client {
class zmr_FilterSettings;
class zmr_StorageSettings;
}  // namespace velko::client

namespace velko::client::backup {

class CFolderTreeModel;

struct SBackupSelectionOptions {
    std::string accountFolder;
    std::string agentId = "1";
    // Mount points of the volumes the account may not back up.
    std::vector<std::string> excludedVolumes;
    // The master project folder while sync is on; empty otherwise.
    std::string excludedPath;
    // The account's quota record; null or nullopt: 5 GiB and no usage.
    std::function<std::optional<SQuotaValues>()> loadQuota;
    // Whether the service already holds a stored folder (kept even on a volume no longer allowed).
    std::function<bool(const std::string&)> isKnownStorageFolder;
    // Set-up: the quota learned at sign-in, in place of the account's record.
    std::optional<int64_t> quota;
    // Folder patterns hidden from the tree and the sizes; nullopt: the service's patterns.
    std::optional<std::vector<std::string>> folderPatterns;
    std::function<void(bool ok, int64_t selectedBytes)> finished;
};

class zmr_SharingWindowController : public QDialog, private zmr_FolderScannerListener {
    Q_OBJECT
public:
    zmr_SharingWindowController(SBackupSelectionOptions options, QWidget* parent);
    ~zmr_SharingWindowController() override;

    // Set-up: a new quota; the verdict follows.
    void setQuotaSize(int64_t bytes);
    // The agent's "storage_quota" event or a change of the user settings: reads the quota again.
    void reloadQuota();

    // For tests and the set-up program.
    CSharingWindowModel& model() { return m_Model; }
    bool computationInProgress() const { return m_ComputationInProgress; }
    int64_t selectionSize() const { return m_UserSelectionSize; }
    QTreeView* folderTree() const { return m_FolderTree; }
    CFolderTreeModel* treeModel() const { return m_TreeModel; }
    QPushButton* okButton() const { return m_OkButton; }
    QPushButton* cancelButton() const { return m_CancelButton; }
    QLabel* errorLabel() const { return m_ErrorLabel; }
    QLabel* redText() const { return m_RedText; }
    QLabel* greenText() const { return m_GreenText; }
    QWidget* excludeFilterWindow() const { return m_ExcludeFilterWindow; }
    // Adds files to the excluded list as the file chooser does; shows a message for refused ones.
    void addExcludedFiles(const std::vector<std::string>& paths);
    QListWidget* excludedFilesList() const { return m_ExcludeFileTable; }

    // Toggling a row's box (the tree model calls this).
    void toggleItem(class zmr_FileSystemItem* item);
    void itemExpanded(class zmr_FileSystemItem* item);
    // A checked row seen before its size was asked for.
    void scanWhenShown(class zmr_FileSystemItem* item);

    void okSharingWindow();
    void cancelSharingWindow();

protected:
    void closeEvent(QCloseEvent* event) override;
    void reject() override;

private:
    void folderScanResult(const zmr_FolderScannerRequest& request) override;
    void folderSubtreeScanFinished(const zmr_FolderScannerRequest& request) override;
    void folderScanningFinished() override;

    void buildWindow();
    void buildExcludeSheet();
    void initializeFolderTree();
    void expandMarkedRows();
    void startScanTopLevelFolders();
    void startScanRequest(zmr_FileSystemItem* item);
    void cancelScanRequest(zmr_FileSystemItem* item);
    void computationStarted();
    void computationFinished();
    void refreshStorageSummary();
    void setMarkAndText();
    void updateOKButton();
    void filtersChanged();
    void filterControlsChanged();
    void refreshExcludeInfo();
    void scheduleRefresh();
    void closeDialogWithReturnCode(int code);

    SBackupSelectionOptions m_Options;
    CSharingWindowModel m_Model;
    std::unique_ptr<zmr_FilterSettings> m_FilterSettings;
    std::unique_ptr<zmr_StorageSettings> m_StorageSettings;
    bool m_SettingsLoaded = false;
    std::unique_ptr<zmr_FolderScannerTask> m_FolderScanner;
    std::vector<std::string> m_ExcludeFiltersArray;
    bool m_ComputationInProgress = false;
    int64_t m_UserSelectionSize = 0;
    bool m_RefreshPending = false;
    bool m_Closed = false;

    QLabel* m_WindowTitle = nullptr;
    QTreeView* m_FolderTree = nullptr;
    CFolderTreeModel* m_TreeModel = nullptr;
    QPushButton* m_OkButton = nullptr;
    QPushButton* m_CancelButton = nullptr;
    QRadioButton* m_AllFiles = nullptr;
    QRadioButton* m_OnlyThese = nullptr;
    std::vector<QCheckBox*> m_Categories;
    QPushButton* m_Exclude = nullptr;
    QLabel* m_ExcludeFilterInfo = nullptr;
    QProgressBar* m_Spinner = nullptr;
    QLabel* m_RedText = nullptr;
    QLabel* m_RedExclamationmark = nullptr;
    QLabel* m_GreenText = nullptr;
    QLabel* m_GreenCheckmark = nullptr;
    QLabel* m_ErrorLabel = nullptr;

    QDialog* m_ExcludeFilterWindow = nullptr;
    QListWidget* m_ExcludeFilterWindowTable = nullptr;
    QLineEdit* m_ExcludeFilterWindowTextField = nullptr;
    QPushButton* m_AddExcludeFilterWindowButton = nullptr;
    QPushButton* m_RemoveExcludeFilterWindowButton = nullptr;
    QListWidget* m_ExcludeFileTable = nullptr;
    QPushButton* m_AddExcludeFileButton = nullptr;
    QPushButton* m_RemoveExcludeFileButton = nullptr;
};

// Opens the window over parent's window (see above); the open window when one already is.
zmr_SharingWindowController* OpenBackupSelectionWindow(QWidget* parent, SBackupSelectionOptions options);

}  // namespace velko::client::backup
