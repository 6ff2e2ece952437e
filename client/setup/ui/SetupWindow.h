#pragma once
// The set-up program's windows over CSetupController: the wizard (a banner title over a stack of
// eight pages, progress, Go Back and Continue), its sheets (single sign-on in the browser, the
// two-factor set-up link, a sub-account's password), the remote-deployment window and the tray
// item an unattended installation shows while it waits. The widgets only hand what the user does
// to the controller and show what it asks; alerts and sheets are window-modal and answer by
// callback (no exec, no nested loop).
//
// GUI thread. The controller is attached after both exist (it needs the view first) and must
// outlive the window's use of it; Detach before destroying the controller.
#include <QWidget>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "client/setup/SetupController.h"
#include "client/setup/backup/BackupPages.h"

class QAction;
class QCheckBox;
class QDialog;
class QLabel;
class QLineEdit;
class QMenu;
class QProgressBar;
class QPushButton;
class QStackedWidget;
class QSystemTrayIcon;
class QTableWidget;

namespace velko::setup {

// Where the backup configuration and storage calculation pages (5 and 6) come from: the
// program plugs the real pages in; without them a plain placeholder stands there and the wizard
// goes from the capabilities straight to the last page.
class ISetupBackupPages {
public:
    virtual ~ISetupBackupPages() = default;
    // The page widget for table index 5 or 6 (the window takes it into its page stack); null: the
    // placeholder. wizard: the window's buttons and page changes, for as long as the window lives.
    virtual QWidget* CreatePage(int page, IBackupPagesWizard& wizard) = 0;
    // Page 5 or 6 is shown; quota: the account's (from the capabilities, -1 unlimited).
    virtual void PageShown(int page, int64_t quota) = 0;
    // Continue on page 5 or 6.
    virtual void ContinuePressed(int page) = 0;
};

struct SSetupWindowOptions {
    ISetupBackupPages* backupPages = nullptr;
    // Opens an address in the desktop's browser (the agreement and announcement links).
    std::function<bool(const std::string& url)> openUrl;
    // Show the tray item while waiting; false or no tray host: the remote-deployment window alone.
    bool useTray = true;
};

class CRemoteDeploymentWindow;

class CSetupWindow : public QWidget, public ISetupView {
    Q_OBJECT
public:
    explicit CSetupWindow(SSetupWindowOptions options = {}, QWidget* parent = nullptr);
    ~CSetupWindow() override;

    void Attach(CSetupController* controller) { m_Controller = controller; }
    void Detach() { m_Controller = nullptr; }

    // For tests and the program's hooks.
    QStackedWidget* pages() const { return m_Pages; }
    QLabel* titleLabel() const { return m_Title; }
    QPushButton* continueButton() const { return m_Continue; }
    QPushButton* goBackButton() const { return m_GoBack; }
    QLineEdit* userNameField() const { return m_UserName; }
    QLineEdit* passwordField() const { return m_Password; }
    QCheckBox* teamKeyChoice() const { return m_UseTeamKey; }
    QTableWidget* teams() const { return m_Teams; }
    QLineEdit* twoFactorCode() const { return m_TwoFactorCode; }
    QLabel* twoFactorError() const { return m_TwoFactorError; }
    QCheckBox* acceptFirst() const { return m_AcceptFirst; }
    QCheckBox* acceptSecond() const { return m_AcceptSecond; }
    CRemoteDeploymentWindow* remoteDeployment() const { return m_Remote.get(); }
    QSystemTrayIcon* trayIcon() const { return m_Tray; }
    // The sheet open now (SSO, two-factor link, sub-account), else null.
    QDialog* openSheet() const { return m_Sheet; }
    // The alerts shown so far, "title: text" (the boxes are window-modal and close themselves).
    const std::vector<std::string>& alertsShown() const { return m_Alerts; }

    // --- ISetupView
    void ShowAlert(EStyle style, const std::string& title, const std::string& message, const std::string& button) override;
    void ShowPage(int page, const std::string& title, bool continueVisible) override;
    void SetBusy(bool busy) override;
    void SetGoBackEnabled(bool enabled) override;
    void SetContinueEnabled(bool enabled) override;
    void ShowCredentials(ECredentials step, const std::string& userName) override;
    void ShowTeams(const std::vector<TAccountRecord>& accounts) override;
    void ShowTwoFactor(const STwoFactor& page) override;
    void ShowTwoFactorError(const std::string& text) override;
    void ShowTwoFactorRequired(const std::string& link) override;
    void ShowSubAccountPassword(const std::string& teamName) override;
    void ShowSsoWaiting(bool shown) override;
    void ShowAgreements(const std::string& first, const std::string& second) override;
    void ClearAgreementChecks() override;
    void ShowWizard(bool wizard) override;
    void SetRemoteDeploymentAction(const std::string& text) override;
    void SetRetryText(const std::string& text) override;
    void ShowAnnouncement(const std::string& url) override;
    bool HasBackupPages() const override { return m_Options.backupPages != nullptr; }
    void ShowBackupPage(int page, int64_t quota) override;
    bool BackupContinue(int page) override;

protected:
    void closeEvent(QCloseEvent* event) override;
    // The desktop turned dark or light: the tray image follows.
    void changeEvent(QEvent* event) override;

private:
    QWidget* BuildCredentialsPage();
    QWidget* BuildTeamPage();
    QWidget* BuildTwoFactorPage();
    QWidget* BuildAgreementPage(bool first);
    QWidget* BuildCompletePage();
    QWidget* BuildPlaceholderPage(int page);
    void BuildTray();
    QDialog* OpenSheet(const QString& name, const QString& title, const QString& text, QWidget* extra,
                       const QString& proceed, std::function<void(bool proceed)> done);
    void CloseSheet();
    void ContinueClicked();
    void TeamKeyToggled(bool on);
    void SetLink(QLabel* label, const std::string& url, const QString& text);

    // The backup pages drive the wizard through this: the buttons, and the controller's next page.
    class CBackupWizard : public IBackupPagesWizard {
    public:
        explicit CBackupWizard(CSetupWindow& window) : m_Window(window) {}
        void SetContinueEnabled(bool enabled) override { m_Window.SetContinueEnabled(enabled); }
        void SetGoBackEnabled(bool enabled) override { m_Window.SetGoBackEnabled(enabled); }
        void GoToNextPage() override {
            if (m_Window.m_Controller) m_Window.m_Controller->BackupPageDone();
        }
        QWidget* WizardWindow() override { return &m_Window; }

    private:
        CSetupWindow& m_Window;
    };

    SSetupWindowOptions m_Options;
    CBackupWizard m_BackupWizard{*this};
    CSetupController* m_Controller = nullptr;
    bool m_Wizard = true;
    bool m_ContinueEnabled = true, m_GoBackEnabled = false, m_Busy = false;
    int m_Page = 0;
    std::vector<std::string> m_Alerts;

    QLabel* m_Title = nullptr;
    QStackedWidget* m_Pages = nullptr;
    QProgressBar* m_Progress = nullptr;
    QPushButton* m_GoBack = nullptr;
    QPushButton* m_Continue = nullptr;
    // Page 0.
    QLabel* m_UserNameLabel = nullptr;
    QLineEdit* m_UserName = nullptr;
    QLabel* m_PasswordLabel = nullptr;
    QLineEdit* m_Password = nullptr;
    QLabel* m_Email = nullptr;
    QLabel* m_TeamKeyInfo = nullptr;
    QCheckBox* m_UseTeamKey = nullptr;
    // Page 1.
    QTableWidget* m_Teams = nullptr;
    // Page 2.
    QLabel* m_TwoFactorInstruction = nullptr;
    QLabel* m_TwoFactorEmailTitle = nullptr;
    QLabel* m_TwoFactorEmail = nullptr;
    QLabel* m_TwoFactorCompanyTitle = nullptr;
    QLabel* m_TwoFactorCompany = nullptr;
    QLabel* m_TwoFactorHelp = nullptr;
    QLabel* m_TwoFactorError = nullptr;
    QLineEdit* m_TwoFactorCode = nullptr;
    // Pages 3 and 4.
    QLabel* m_AgreementFirst = nullptr;
    QLabel* m_AgreementSecond = nullptr;
    QCheckBox* m_AcceptFirst = nullptr;
    QCheckBox* m_AcceptSecond = nullptr;
    // Page 7.
    QLabel* m_CompleteNote = nullptr;
    QPushButton* m_LogIn = nullptr;
    QLabel* m_Announcement = nullptr;

    QDialog* m_Sheet = nullptr;
    std::unique_ptr<CRemoteDeploymentWindow> m_Remote;
    QSystemTrayIcon* m_Tray = nullptr;
    QMenu* m_TrayMenu = nullptr;
    QAction* m_ManualSetupAction = nullptr;
};

// What an unattended installation waits for and when it asks again, with Hide, Retry Now,
// Manual Setup (hidden, as the tray menu's entry) and Exit Setup.
class CRemoteDeploymentWindow : public QWidget {
    Q_OBJECT
public:
    explicit CRemoteDeploymentWindow(QWidget* parent = nullptr);

    QLabel* currentAction() const { return m_Action; }
    QLabel* retryTimer() const { return m_Retry; }
    QPushButton* retryNowButton() const { return m_RetryNow; }
    QPushButton* manualSetupButton() const { return m_ManualSetup; }
    QPushButton* exitButton() const { return m_Exit; }
    QPushButton* hideButton() const { return m_Hide; }

private:
    QLabel* m_Action = nullptr;
    QLabel* m_Retry = nullptr;
    QPushButton* m_Hide = nullptr;
    QPushButton* m_RetryNow = nullptr;
    QPushButton* m_ManualSetup = nullptr;
    QPushButton* m_Exit = nullptr;
};

// The tray item's image: a small round mark, white for a dark panel.
QPixmap TrayImage(bool white);

}  // namespace velko::setup
