#pragma once
// The set-up program's controller: signs this computer in to an account (user name and password
// or single sign-on, team choice, two-factor code, agreements) or registers it unattended with a
// deployment team key, then writes the account's first settings.
//
// Threads: everything on the loop's thread (the program's GUI thread). Web-API calls go one at a
// time through the connection, each answered by a completion on that loop; a request asked for
// while one runs is refused (logged, nothing sent), and Continue during a call does nothing. No
// call nests the loop. Timers (the 600 s poll, the countdown, the busy back-off) run on the
// loop's clock, so tests advance a virtual one.
//
// Lifetimes: the connection, the view and the loop must outlive the controller; its destruction
// cancels the pending call and its timers, and no callback runs after it.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "client/common/web/LoopbackRedirect.h"
#include "client/common/web/WebApiConnection.h"
#include "client/common/web/WebApiResponse.h"
#include "client/setup/SetupPages.h"
#include "client/setup/SetupRecords.h"
#include "common/runtime/RunLoop.h"

namespace velko::setup {

// What the wizard shows; the Qt pages implement it, tests record it. Alerts come through
// IWebApiAlerts::ShowAlert (sheets on the main window, answered without blocking).
class ISetupView : public web::IWebApiAlerts {
public:
    enum class ECredentials { kUserName, kPassword, kTeamKey };
    struct STwoFactor {
        std::string instruction, email, company, help;
        bool accountLines = false;  // the e-mail and company lines are shown
    };

    // The wizard page (table index) with its title; Continue is visible on all but the last.
    virtual void ShowPage(int page, const std::string& title, bool continueVisible) = 0;
    // A call runs: progress shown, Continue and Go Back disabled; false restores them.
    virtual void SetBusy(bool busy) = 0;
    virtual void SetGoBackEnabled(bool enabled) = 0;
    virtual void SetContinueEnabled(bool enabled) = 0;
    // Page 0's step; userName is shown beside the password field (and put back on going back).
    virtual void ShowCredentials(ECredentials step, const std::string& userName) = 0;
    virtual void ShowTeams(const std::vector<TAccountRecord>& accounts) = 0;
    virtual void ShowTwoFactor(const STwoFactor& page) = 0;
    // The error line of the two-factor page; empty hides it.
    virtual void ShowTwoFactorError(const std::string& text) = 0;
    virtual void ShowTwoFactorRequired(const std::string& link) = 0;
    virtual void ShowSubAccountPassword(const std::string& teamName) = 0;
    // The "finish signing in in your browser" sheet, with its Cancel.
    virtual void ShowSsoWaiting(bool shown) = 0;
    virtual void ShowAgreements(const std::string& first, const std::string& second) = 0;
    virtual void ClearAgreementChecks() = 0;
    // The wizard window, or (false) the tray item and remote-deployment window instead.
    virtual void ShowWizard(bool wizard) = 0;
    virtual void SetRemoteDeploymentAction(const std::string& text) = 0;
    virtual void SetRetryText(const std::string& text) = 0;
    virtual void ShowAnnouncement(const std::string& url) = 0;
    // Pages 5 and 6 are widgets of their own with their own Continue; a view without them
    // leaves both out.
    virtual bool HasBackupPages() const { return false; }
    // Page 5 or 6 is shown; quota: the account's, from the capabilities (-1 unlimited).
    virtual void ShowBackupPage(int page, int64_t quota) {
        (void)page;
        (void)quota;
    }
    // Continue on page 5 or 6; false: the view has no such page and the wizard goes on itself.
    virtual bool BackupContinue(int page) {
        (void)page;
        return false;
    }
};

class CSetupController {
public:
    struct SHooks {
        // The desktop's browser (the SSO start page, the ticket page). False: not opened.
        std::function<bool(const std::string& url)> openUrl;
        std::function<void(const std::string& agentId, int hint)> notifySettingsChanged;
        std::function<void(const std::string& agentId, const std::string& eventName)> postAgentEvent;
        std::function<void()> addLoginItem;
        std::function<void()> launchStatusApp;
        // The branding fields of the capabilities answer, to store for the programs.
        std::function<void(const std::map<std::string, std::string>& branding)> storeBranding;
        // The program ends with this status; the controller does nothing more afterwards.
        std::function<void(int status)> quit;
    };
    struct SClient {
        std::string remoteName, os, hardwareId;
        std::string loginName, fullName;  // of the user running the program
    };

    static constexpr double kPollSeconds = 600.0;
    static constexpr double kBusyFirstSeconds = 1.0;
    static constexpr int kBusyCode = 1089;

    // agentId: the account being set up ("1" for the default folder). teamKey: the deployment key
    // found at start (the system file or --team-key-file), empty for none.
    CSetupController(web::CWebApiConnection& connection, ISetupView& view, CRunLoop loop, SHooks hooks,
                     SClient client, std::string agentId, bool silentInstall, std::string teamKey);
    ~CSetupController();
    CSetupController(const CSetupController&) = delete;
    CSetupController& operator=(const CSetupController&) = delete;

    // The start decision: unattended with a team key or a stored handle, else the wizard.
    void Start();

    // --- What the user does (ignored while a call runs or when not on the page concerned).
    void Continue();
    void GoBack();
    void SetCredentialsKind(ISetupView::ECredentials kind) { m_CredentialsKind = kind; }
    void SetUserName(const std::string& text) { m_UserNameField = text; }
    void SetPassword(const std::string& text) { m_PasswordField = text; }
    void SelectTeam(int row) { m_SelectedRow = row; }
    void SetTwoFactorCode(const std::string& text);
    void SetAgreementChecks(bool first, bool second);
    void SsoCancel();
    void TwoFactorRequiredProceed();
    void SubAccountProceed(const std::string& password);
    void LogIn();
    // The backup pages are done with the page shown (5 → 6, 6 → 7); elsewhere nothing.
    void BackupPageDone();
    // The remote-deployment window and tray menu.
    void RetryNow();
    void ManualSetup();
    void Exit();
    // An agent event reached the program ("announcement" with its "json" text).
    void AgentEvent(const std::string& eventName, const std::string& json);

    // --- State for the view and tests.
    int Position() const { return m_Position; }
    bool Silent() const { return m_Silent; }
    bool Busy() const { return m_Waiting; }
    const std::vector<TAccountRecord>& Accounts() const { return m_Accounts; }
    const std::string& UserNameField() const { return m_UserNameField; }
    const std::string& PasswordField() const { return m_PasswordField; }
    const std::string& WebBaseUrl() const { return m_WebBaseUrl; }
    // The loopback address the SSO page returns to while the sheet is shown, else empty.
    std::string SsoRedirectUrl() const { return m_Redirect.RedirectUrl(); }
    double NextPollIn() const;

private:
    using TAnswer = std::function<void(const std::optional<web::CWebApiResponse>& answer)>;

    // Pages.
    void SelectTab(int page);
    void SelectTabWithId(int tab);
    void RunSetup(int page);
    // Calls.
    bool Send(web::TWebApiParameters parameters, bool silently, TAnswer answer);
    web::TWebApiParameters ClientParameters(const char* command) const;
    void AddCredentials(web::TWebApiParameters& parameters) const;
    void WriteStatus(bool active, const std::string& status, const std::optional<std::string>& info);
    void Quit(int status);
    void CheckDirectory(const std::string& path);
    // Sign-in.
    void ActionCredentials();
    void GoBackCredentials();
    bool ValidateField(std::string& field, bool userName);
    void CheckUseSsoSetup();
    void BeginSso(const std::optional<web::CWebApiResponse>& answer, std::function<void(bool)> done);
    void SsoDone(bool completed);
    void CheckSsoFinished();
    void StartGetAccounts();
    void FillAccounts(const web::CWebApiResponse& answer);
    void StartGetAccountSecurityRoles();
    const TAccountRecord* Selected() const;
    std::string SelectedField(const char* name) const;
    bool SelectedSso() const;
    bool Request2FA(const web::CWebApiResponse& answer);
    void LoadEula();
    // Registration.
    void StartUpgradeOrAllocate();
    void Allocate();
    void ReceiveAllocation(const std::optional<web::CWebApiResponse>& answer);
    void ShowEulaIfNeeded(bool show);
    void StartGetComputerCapabilities();
    void ReceiveCapabilities(const std::optional<web::CWebApiResponse>& answer);
    void UpdateLocalSettings();
    void SetupComplete();
    void StartAgent();
    // Unattended.
    void ActionTeamKey();
    void CreateHandle(std::function<void(bool)> done);
    void CheckHandle(std::function<void(bool)> done);
    void StartSilentInstall();
    void StartUiSetup();
    void StatusLoop();
    void SchedulePoll();
    void Countdown();
    void StopTimers();
    std::string StoredHandle() const;
    void StoreHandle(const std::string& handle);

    web::CWebApiConnection& m_Connection;
    ISetupView& m_View;
    CRunLoop m_Loop;
    SHooks m_Hooks;
    SClient m_Client;
    std::string m_AgentId;
    bool m_Silent;
    std::string m_TeamKey;
    web::CLoopbackRedirect m_Redirect;

    int m_Position = 0;
    bool m_Waiting = false;
    bool m_Ended = false;
    ISetupView::ECredentials m_CredentialsKind = ISetupView::ECredentials::kUserName;
    bool m_PasswordStep = false;
    std::string m_UserNameField, m_PasswordField, m_TwoFactorField;
    // The user name a sign-in used: the only source of the "email" setting.
    std::string m_SignedInUser;
    std::vector<TAccountRecord> m_Accounts;
    int m_SelectedRow = 0;
    size_t m_Selected = 0;
    std::string m_SsoAuthToken, m_2FACode, m_EulaVersion;
    bool m_AgreementFirst = false, m_AgreementSecond = false;
    std::function<void(bool)> m_SsoDone;
    std::string m_Rcid, m_AuthenticationKey, m_RcToken, m_Domain, m_CellId, m_ClientPool, m_UserId;
    int64_t m_Quota = 0;
    bool m_BackupEnabled = true, m_SyncEnabled = false, m_NetworkShare = false, m_ReadonlyShare = true,
         m_ExternalShare = false, m_RemoteAccess = true;
    std::string m_ApiBaseUrl, m_WebBaseUrl, m_AnnouncementUrl;
    double m_BusyDelay = kBusyFirstSeconds;
    platform::CEventLoop::Id m_PollTimer = 0, m_CountdownTimer = 0, m_BusyTimer = 0;
    double m_PollAt = 0;
};

}  // namespace velko::setup
