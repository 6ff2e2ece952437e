#pragma once
// The set-up wizard's pages 5 ("Backup Configuration") and 6 ("Calculating Storage Usage") as
// two widgets the wizard shows, with the folder size scanner and the backup selection window
// behind them. The wizard tells the pages when they are shown and when Continue is pressed; the
// pages drive the wizard's buttons and page changes through IBackupPagesWizard.
//
//     CBackupPages pages(wizard, account);
//     stack->addWidget(pages.configurationPage());    // index 5
//     stack->addWidget(pages.calculationPage());      // index 6
//     on showing page 5: pages.pageShown(5); Continue on 5: pages.continuePressed(5); the same for 6
//
// Thread: the GUI thread. Nothing blocks it: the scanner reports through queued calls, the
// folder chooser and the alert are window-modal and answer by signal.
#include <QObject>
#include <QPointer>

#include <memory>
#include <string>
#include <vector>

#include "client/common/backup/BackupSelectionWindow.h"
#include "client/common/backup/FolderScannerTask.h"
#include "client/setup/backup/BackupPagesModel.h"

class QLabel;
class QProgressBar;
class QPushButton;
class QRadioButton;
class QWidget;

namespace velko::statusapp::ui {
class CFilledBox;
}

namespace velko::setup {

class IBackupPagesWizard {
public:
    virtual ~IBackupPagesWizard() = default;
    virtual void SetContinueEnabled(bool enabled) = 0;
    virtual void SetGoBackEnabled(bool enabled) = 0;
    // Page 5 → 6, page 6 → 7.
    virtual void GoToNextPage() = 0;
    // The window alerts and the backup selection window belong to.
    virtual QWidget* WizardWindow() = 0;
};

struct SBackupPagesSettings {
    SBackupPagesAccount account;
    // Mount points of the volumes the account may not back up (for the selection window).
    std::vector<std::string> excludedVolumes;
};

class CBackupPages : public QObject, private IBackupPagesHost, private client::backup::zmr_FolderScannerListener {
    Q_OBJECT
public:
    CBackupPages(IBackupPagesWizard& wizard, SBackupPagesSettings settings, QObject* parent = nullptr);
    ~CBackupPages() override;

    QWidget* configurationPage() const { return m_ConfigurationPage; }
    QWidget* calculationPage() const { return m_CalculationPage; }
    void pageShown(int page);
    void continuePressed(int page);
    // What the account may have, known once the capabilities are stored (before page 5 shows).
    void setLimits(int64_t quota, std::vector<std::string> excludedVolumes);

    // For tests.
    CBackupPagesModel& model() { return m_Model; }
    QRadioButton* folderChoice(int row) const { return m_Rows[static_cast<size_t>(row)]; }
    QLabel* sharePathLabel() const { return m_SharePathText; }
    QLabel* percentageText() const { return m_PercentageText; }
    QLabel* quotaText() const { return m_QuotaText; }
    QLabel* inSelectionText() const { return m_InSelectionText; }
    QLabel* outSelectionText() const { return m_OutSelectionText; }
    QPushButton* fixItButton() const { return m_FixItButton; }
    statusapp::ui::CFilledBox* quotaIndicator() const { return m_QuotaIndicator; }
    client::backup::zmr_SharingWindowController* sharingWindow() const { return m_SharingWindow; }
    int sharingWindowsOpened() const { return m_WindowsOpened; }
    bool scanning() const { return m_Scanning; }

private:
    // IBackupPagesHost
    void SetContinueEnabled(bool enabled) override;
    void SetGoBackEnabled(bool enabled) override;
    void GoToNextPage() override;
    void SetFolderButtonEnabled(bool enabled) override;
    void ShowSharePath(const std::string& path) override;
    void ShowPathNotAllowed() override;
    void StartScan(const std::vector<std::string>& paths) override;
    void CancelScan() override;
    void SetProgressRunning(bool running) override;
    void ShowQuota(const SQuotaDisplay& display) override;
    void SetFixItVisible(bool visible) override;
    void OpenSharingWindow(int64_t quota) override;
    void ReleaseSharingWindow() override;
    // zmr_FolderScannerListener
    void folderScanResult(const client::backup::zmr_FolderScannerRequest& request) override;
    void folderSubtreeScanFinished(const client::backup::zmr_FolderScannerRequest& request) override;
    void folderScanningFinished() override;

    void buildConfigurationPage();
    void buildCalculationPage();
    void chooseFolder();

    IBackupPagesWizard& m_Wizard;
    SBackupPagesSettings m_Settings;
    CBackupPagesModel m_Model;
    std::unique_ptr<client::backup::zmr_FolderScannerTask> m_Scanner;
    bool m_Scanning = false;
    QPointer<client::backup::zmr_SharingWindowController> m_SharingWindow;
    int m_WindowsOpened = 0;
    bool m_Releasing = false;

    // The wizard's page stack owns the two pages once it holds them, and may go first.
    QPointer<QWidget> m_ConfigurationPage;
    std::vector<QRadioButton*> m_Rows;
    QPushButton* m_AddResetShareButton = nullptr;
    QLabel* m_SharePathText = nullptr;

    QPointer<QWidget> m_CalculationPage;
    QProgressBar* m_Progress = nullptr;
    statusapp::ui::CFilledBox* m_QuotaBackgroundBox = nullptr;
    statusapp::ui::CFilledBox* m_QuotaIndicator = nullptr;
    QLabel* m_PercentageText = nullptr;
    QLabel* m_QuotaText = nullptr;
    QLabel* m_InSelectionText = nullptr;
    QLabel* m_OutSelectionText = nullptr;
    QPushButton* m_FixItButton = nullptr;
};

}  // namespace velko::setup
