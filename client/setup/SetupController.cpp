/*
 * Runs the set-up of this computer, either as a wizard or unattended, as one chain of web-API
 * calls in which each answer starts the next step. The wizard signs in by password or browser,
 * picks an account, allocates or upgrades the client and passes the agreements; the unattended way
 * holds a handle and polls its status until it may allocate. Both ways meet in
 * StartGetComputerCapabilities, which leads to storing the settings and to the completion page.
 * One call runs at a time, guarded by m_Waiting, and m_Ended stops everything after Quit. m_Silent
 * chooses between alerts for a user and status reports.
 */
#include "client/setup/SetupController.h"

#include <sys/stat.h>

#include <cerrno>

#include "client/common/AgentSettings.h"
#include "client/common/ProgramConfig.h"
#include "client/common/StorageSettings.h"
#include "client/common/UpdateSettings.h"
#include "common/base/Logger.h"
#include "common/contract/StatusReport.h"
#include "common/data/Json.h"
#include "platform/clock/Clock.h"

namespace velko::setup {

namespace {

constexpr char kPartnerId[] = "rqn";
constexpr char kProtocolVersion[] = "435";
constexpr char kClientVersion[] = "8.4.2.3";
constexpr char kSignInCapabilities[] = "ssosetup eula";
constexpr char kAllocationCapabilities[] = "eula ssosetup";
// Set by UpdateLocalSettings and removed by SetupComplete, so it exists while the user is still on
// the backup pages.
constexpr char kFlag[] = "scan_share_info";
constexpr int64_t kDefaultQuota = 5368709120;  // 5 GiB
constexpr int kHintUserSettings = 1;
// Owner only: the report is built with the client id and the team key.
constexpr mode_t kStatusReportMode = 0600;

using web::CWebApiResponse;
using TAlert = web::IWebApiAlerts::EStyle;
using client::AccountFolderPath;
using client::GetConfigurationNsPath;

// Text made only of blanks gives an empty string. For " ab " the first and last kept positions are
// 1 and 2, so 2 - 1 + 1 = 2 characters are taken.
std::string Trimmed(const std::string& text, const char* blanks) {
    const size_t first = text.find_first_not_of(blanks);
    if (first == std::string::npos) return std::string();
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

}  // namespace

// Both addresses start as the connection's own. Later only the web address can change, through the
// general_url of the capabilities answer.
CSetupController::CSetupController(web::CWebApiConnection& connection, ISetupView& view, CRunLoop loop,
                                   SHooks hooks, SClient client, std::string agentId, bool silentInstall,
                                   std::string teamKey)
    : m_Connection(connection),
      m_View(view),
      m_Loop(loop),
      m_Hooks(std::move(hooks)),
      m_Client(std::move(client)),
      m_AgentId(std::move(agentId)),
      m_Silent(silentInstall),
      m_TeamKey(std::move(teamKey)),
      m_Redirect(loop),
      m_ApiBaseUrl(connection.BaseUrl()),
      m_WebBaseUrl(connection.BaseUrl()) {}

// Timers and the running call hold callbacks that capture this object, so both are ended before
// the members go.
CSetupController::~CSetupController() {
    StopTimers();
    m_Connection.Cancel();
}

// --- Pages

void CSetupController::SelectTab(int page) {
    // An index out of range changes nothing. The common rule, Continue on except on the last page,
    // is applied before RunSetup so that a page's own rule can override it.
    const std::vector<SSetupPage>& pages = SetupPagesTable();
    if (page < 0 || page >= static_cast<int>(pages.size())) return;
    m_Position = page;
    const bool last = page == static_cast<int>(pages.size()) - 1;
    m_View.ShowPage(page, pages[page].title, !last);
    m_View.SetContinueEnabled(!last);
    RunSetup(page);
}

// A negative result means the tab has no page, and the current page then stays.
void CSetupController::SelectTabWithId(int tab) {
    const int page = PageForTab(tab);
    if (page >= 0) SelectTab(page);
}

// Applies the rules of the page being shown. It runs each time a page is selected, also when Send
// shows the same page again after a call, so a case must bear being repeated; only the completion
// page does not, and Send leaves that one out.
void CSetupController::RunSetup(int page) {
    switch (page) {
    case kPageCredentials:
        m_View.SetGoBackEnabled(m_PasswordStep);
        break;
    case kPageTeam:
        m_View.SetGoBackEnabled(true);
        m_View.ShowTeams(m_Accounts);
        break;
    case kPageTwoFactor:
        m_View.SetGoBackEnabled(true);
        m_View.SetContinueEnabled(!m_TwoFactorField.empty());
        break;
    case kPageAgreementFirst:
        m_View.SetGoBackEnabled(true);
        break;
    case kPageAgreementLast:
        m_View.SetGoBackEnabled(true);
        // Both boxes start unticked at every showing, so consent given on an earlier visit does
        // not carry over, and Continue stays off until SetAgreementChecks reports both.
        m_AgreementFirst = m_AgreementSecond = false;
        m_View.ClearAgreementChecks();
        m_View.SetContinueEnabled(false);
        break;
    case kPageBackupConfiguration:
    case kPageCalculatingStorage:
        m_View.ShowBackupPage(page, m_Quota);
        break;
    case kPageSetupComplete:
        SetupComplete();
        break;
    default:
        break;
    }
}

void CSetupController::Continue() {
    if (m_Waiting || m_Ended) return;  // a second Continue during a call sends nothing
    switch (m_Position) {
    case kPageCredentials:
        ActionCredentials();
        break;
    case kPageTeam:
        // No selected row is stored as an index one past the end, which Selected reads as no
        // account. With 3 accounts and row -1, m_Selected becomes 3.
        m_Selected = m_SelectedRow < 0 ? m_Accounts.size() : static_cast<size_t>(m_SelectedRow);
        StartUpgradeOrAllocate();
        break;
    case kPageTwoFactor:
        // The typed code is copied only here, so what Allocate sends is the code the user
        // confirmed and not one still being edited.
        m_2FACode = m_TwoFactorField;
        Allocate();
        break;
    case kPageAgreementFirst:
        SelectTabWithId(kPageAgreementLast);
        break;
    case kPageAgreementLast:
        if (m_AgreementFirst && m_AgreementSecond) StartGetComputerCapabilities();
        break;
    case kPageBackupConfiguration:
    case kPageCalculatingStorage:
        // When the view answers true, the page stays and BackupPageDone moves on later; otherwise
        // set-up goes straight to completion.
        if (!m_View.BackupContinue(m_Position)) SelectTabWithId(kPageSetupComplete);
        break;
    case kPageSetupComplete:
        WriteStatus(false, "finished", std::string("Completed"));
        Quit(0);
        break;
    default:
        break;
    }
}

// Ignored during a call, as the answer would otherwise arrive on a page the user has already left.
void CSetupController::GoBack() {
    if (m_Waiting || m_Ended) return;
    if (m_Position == kPageCredentials) {
        GoBackCredentials();
    } else if (m_Position == kPageTeam) {
        // Leaving the team page also drops the password step, so the user starts again from the
        // user name with the old password cleared.
        SelectTab(m_Position - 1);
        GoBackCredentials();
    } else {
        // The number of accounts matters, because the team page may have been skipped on the way
        // forward.
        SelectTab(PreviousPage(m_Position, m_Accounts.size()));
    }
}

// The view calls this when its backup page has finished; from any other page it does nothing, so a
// late call cannot skip a step.
void CSetupController::BackupPageDone() {
    if (m_Waiting || m_Ended) return;
    if (m_Position == kPageBackupConfiguration || m_Position == kPageCalculatingStorage) SelectTab(m_Position + 1);
}

// The text is kept whatever the page is, but the button is touched only on the code page with no
// call running. After a call, RunSetup works the button out again from the kept text.
void CSetupController::SetTwoFactorCode(const std::string& text) {
    m_TwoFactorField = text;
    if (m_Position == kPageTwoFactor && !m_Waiting) m_View.SetContinueEnabled(!text.empty());
}

void CSetupController::SetAgreementChecks(bool first, bool second) {
    m_AgreementFirst = first;
    m_AgreementSecond = second;
    if (m_Position == kPageAgreementLast && !m_Waiting) m_View.SetContinueEnabled(first && second);
}

// --- Calls

bool CSetupController::Send(web::TWebApiParameters parameters, bool silently, TAnswer answer) {
    // The first parameter must be the command, since the log lines take its name from there. A
    // false result means the call did not start, so a caller that has to go on regardless must
    // check it.
    const std::string command = parameters.empty() ? std::string() : parameters.front().second;
    if (m_Ended) return false;
    if (m_Waiting || m_Connection.Pending()) {
        VLOG(1, "ERROR: A web-API call is running; " << command << " not sent");
        return false;
    }
    // A quiet call shows neither the busy state nor alerts. The mode is captured at sending, so a
    // change of m_Silent during the call does not unbalance the busy display.
    const bool quiet = silently || m_Silent;
    // The order matters: m_Waiting is cleared first so that the answer may send the next call, and
    // the page is refreshed before the answer so that a page the answer selects is not replaced by
    // the old one.
    auto done = [this, quiet](const std::optional<CWebApiResponse>& parsed, const TAnswer& answer) {
        m_Waiting = false;
        if (!quiet) {
            m_View.SetBusy(false);
            // The page's own enabling rules again; the completion page's setup starts the agent,
            // which must happen once.
            if (m_Position != kPageSetupComplete) SelectTab(m_Position);
        }
        answer(parsed);
    };
    m_Waiting = true;
    if (!quiet) m_View.SetBusy(true);
    CResult<void> sent = m_Connection.SendCommand(
        parameters,
        [this, done, answer, quiet](const std::string& body) {
            done(CWebApiResponse::Parse(body, quiet ? nullptr : &m_View), answer);
        },
        [this, done, answer, quiet](const SError& error) {
            // A failed connection reaches the caller as an empty optional, unlike a refusal, which
            // arrives as a parsed answer with a code. In the unattended mode the report stays
            // active, because the installation may still go on.
            if (m_Silent) {
                VLOG(1, "ERROR: Silent installer URL request error: " << error.Text());
                WriteStatus(true, "failed", "URL request error: " + error.Text() + " Retrying...");
            } else if (!quiet) {
                m_View.ShowAlert(TAlert::kCritical, "Network error", "Connection failed! Error - " + error.Text(), "OK");
            }
            done(std::nullopt, answer);
        });
    // A call that did not start undoes the waiting and busy states here, or the wizard would
    // ignore every later Continue.
    if (!sent.Ok()) {
        m_Waiting = false;
        if (!quiet) m_View.SetBusy(false);
        VLOG(1, "ERROR: " << command << " not sent: " << sent.Error().Text());
        return false;
    }
    return true;
}

web::TWebApiParameters CSetupController::ClientParameters(const char* command) const {
    return {{"command", command},
            {"partnerid", kPartnerId},
            {"remotename", m_Client.remoteName},
            {"os", m_Client.os},
            {"hardwareId", m_Client.hardwareId},
            {"protocolVersion", kProtocolVersion}};
}

// A token from a browser sign-in takes the place of the password, so the two are not sent
// together.
void CSetupController::AddCredentials(web::TWebApiParameters& parameters) const {
    if (!m_SsoAuthToken.empty())
        parameters.emplace_back("ssoAuthToken", m_SsoAuthToken);
    else
        parameters.emplace_back("password", m_PasswordField);
}

// An info of nullopt is handed on as absent, which is different from an empty text. The client id
// in the report is empty until one has been loaded or allocated.
void CSetupController::WriteStatus(bool active, const std::string& status, const std::optional<std::string>& info) {
    VLOG(2, "STATUS: active " << (active ? 1 : 0) << " status " << status << " info "
                              << (info ? *info : std::string("(null)")));
    const std::string path = GetConfigurationNsPath(contract::kStatusReportFileName);
    const std::string document = SetupStatusReport(platform::UnixNow(), m_Rcid, active, status, m_TeamKey, info);
    if (!contract::ReplaceStatusReport(path, document, kStatusReportMode))
        VLOG(1, "ERROR: Cannot write " << path << ": " << strerror(errno));
}

// Runs its body once: m_Ended makes later calls return and keeps Send from starting anything new.
// The timers and the redirect listener stop before the hook, which may end the program.
void CSetupController::Quit(int status) {
    if (m_Ended) return;
    m_Ended = true;
    StopTimers();
    m_Redirect.Stop();
    if (m_Hooks.quit) m_Hooks.quit(status);
}

// An existing folder is no error. mkdir creates just the last part of a path, so callers create
// the configuration folder before the account folder inside it.
void CSetupController::CheckDirectory(const std::string& path) {
    if (path.empty()) return;
    if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) VLOG(1, "ERROR: Cannot create " << path << ": " << strerror(errno));
}

// --- Start

void CSetupController::Start() {
    // Chooses the way to run. A silent start needs a team key and ends with status 1 without one.
    // Otherwise a stored handle resumes an unattended installation, a team key alone tries to
    // create a handle, and with neither the wizard opens.
    CheckDirectory(GetConfigurationNsPath());
    CheckDirectory(AccountFolderPath(m_AgentId));
    WriteStatus(true, "init", std::nullopt);
    if (m_Silent) {
        if (!m_TeamKey.empty()) {
            StartSilentInstall();
        } else {
            VLOG(1, "ERROR: Team key not found! Exiting");
            WriteStatus(false, "failed", std::string("Silent installer did not find team key"));
            Quit(1);
        }
        return;
    }
    const bool stored = !StoredHandle().empty();
    if (!m_TeamKey.empty() || stored) {
        // Set before the handle is created so that the call shows no alerts and its failure, even
        // a failure to send, reaches the callback.
        m_Silent = true;
        if (stored) {
            StartSilentInstall();
            return;
        }
        // The handle is created here and not in StartSilentInstall because a failure there quits
        // with status 1, whereas here the user still gets the wizard.
        CreateHandle([this](bool created) {
            if (created)
                StartSilentInstall();
            else
                StartUiSetup();
        });
        return;
    }
    StartUiSetup();
}

// Also the way back from an unattended attempt, so the silent flag is cleared before anything is
// shown; otherwise the next calls would hide their alerts.
void CSetupController::StartUiSetup() {
    m_Silent = false;
    m_View.ShowWizard(true);
    m_View.ShowCredentials(m_CredentialsKind, m_UserNameField);
    SelectTab(kPageCredentials);
}

// --- Sign-in

void CSetupController::ActionCredentials() {
    // The credentials page has three forms: team key, password, and user name first. The user name
    // step asks the service whether this name signs in with a password or in the browser.
    if (m_CredentialsKind == ISetupView::ECredentials::kTeamKey) {
        ActionTeamKey();
    } else if (m_PasswordStep) {
        if (ValidateField(m_PasswordField, false)) StartGetAccounts();
    } else if (ValidateField(m_UserNameField, true)) {
        CheckUseSsoSetup();
    }
}

// Trims the field itself, so the trimmed text is what later calls send. " a " becomes "a", has
// size 1 and is refused; an empty field gets its own wording.
bool CSetupController::ValidateField(std::string& field, bool userName) {
    field = Trimmed(field, " \t\r\n");
    if (field.size() >= 2) return true;
    if (userName)
        m_View.ShowAlert(TAlert::kWarning, "Username",
                         field.empty() ? "Please provide your user name." : "Please enter a user name of at least 2 characters.",
                         "OK");
    else
        m_View.ShowAlert(TAlert::kWarning, "Password",
                         field.empty() ? "Please provide your password." : "Please enter a password of at least 2 characters.",
                         "OK");
    return false;
}

// Returns from the password to the user name and forgets the password; on the user name step there
// is nothing to undo.
void CSetupController::GoBackCredentials() {
    if (!m_PasswordStep) return;
    m_PasswordStep = false;
    m_PasswordField.clear();
    m_View.ShowCredentials(ISetupView::ECredentials::kUserName, m_UserNameField);
    m_View.SetGoBackEnabled(false);
}

void CSetupController::CheckUseSsoSetup() {
    web::TWebApiParameters p = ClientParameters("beginSsoSetup");
    p.insert(p.end(), {{"agentCapabilities", kSignInCapabilities}, {"clientVersion", kClientVersion},
                       {"ssosetup", "true"}, {"systemDescription", ""}, {"username", m_UserNameField}});
    Send(std::move(p), false, [this](const std::optional<CWebApiResponse>& answer) {
        if (!answer) return;
        // Code 120 means this user has a password, so the page asks for it. Code 0 begins the
        // browser sign-in, and any other code is shown as an invalid user name.
        if (answer->ResponseCode() == 120) {
            m_PasswordStep = true;
            m_View.ShowCredentials(ISetupView::ECredentials::kPassword, m_UserNameField);
            m_View.SetGoBackEnabled(true);
        } else if (answer->ResponseCode() != 0) {
            m_View.ShowAlert(TAlert::kWarning, "Verification Failed", "Invalid username", "OK");
        } else {
            m_SignedInUser = m_UserNameField;
            BeginSso(answer, [this](bool completed) {
                if (completed) CheckSsoFinished();
            });
        }
    });
}

// The answer must hold a value, as it is read without a test. A failure before m_SsoDone is set
// calls done directly; from there on SsoDone delivers the result, so done runs once.
void CSetupController::BeginSso(const std::optional<CWebApiResponse>& answer, std::function<void(bool)> done) {
    const std::string url = answer->StringParameterValue("commandResponse/ssoLoginStartUrl", "");
    m_SsoAuthToken = answer->StringParameterValue("commandResponse/ssoAuthToken", "");
    if (url.empty() || m_SsoAuthToken.empty()) {
        VLOG(1, "Unexpected response for : " << answer->ReturnMessage() << " payload: " << web::AnswerForLog(answer->Xml()));
        done(false);
        return;
    }
    // A missing query ends the sign-in as not completed. A query without setupComplete=true is
    // ignored, and listening goes on for the real redirect.
    CResult<void> listening = m_Redirect.Start([this](const std::optional<std::string>& query) {
        if (!query)
            SsoDone(false);
        else if (query->find("setupComplete=true") != std::string::npos)
            SsoDone(true);
    });
    if (!listening.Ok()) {
        VLOG(1, "ERROR: Cannot listen for the sign-in redirect: " << listening.Error().Text());
        done(false);
        return;
    }
    // The redirect address is added as one more parameter: after "?" if the address has no query
    // yet, after "&" if it has one. It is encoded because it is an address inside an address.
    const std::string start = url + (url.find('?') == std::string::npos ? "?" : "&") +
                              "redirectUri=" + web::EncodeHttpParameter(m_Redirect.RedirectUrl());
    // Kept before the browser is opened, so that a failure to open it can end through SsoDone,
    // which also stops the listener.
    m_SsoDone = std::move(done);
    if (!m_Hooks.openUrl || !m_Hooks.openUrl(start)) {
        VLOG(1, "ERROR: Cannot open the sign-in page");
        SsoDone(false);
        return;
    }
    m_View.ShowSsoWaiting(true);
}

void CSetupController::SsoDone(bool completed) {
    m_Redirect.Stop();
    m_View.ShowSsoWaiting(false);
    // The callback is moved out and the member emptied before the call, because the callback may
    // begin the next step, and a later SsoCancel must then find nothing left to end.
    std::function<void(bool)> done = std::move(m_SsoDone);
    m_SsoDone = nullptr;
    if (done) done(completed);
}

void CSetupController::SsoCancel() {
    if (m_SsoDone) SsoDone(false);
}

// Fetches the accounts with the token of the finished browser sign-in. It is sent silently, so
// with no answer or a busy service the wizard just stays on its page.
void CSetupController::CheckSsoFinished() {
    web::TWebApiParameters p = ClientParameters("getMultiTeamAccounts");
    p.insert(p.end(), {{"agentCapabilities", kSignInCapabilities}, {"clientVersion", kClientVersion},
                       {"ssosetup", "true"}, {"ssoAuthToken", m_SsoAuthToken}, {"systemDescription", ""},
                       {"username", m_UserNameField}});
    Send(std::move(p), true, [this](const std::optional<CWebApiResponse>& answer) {
        if (!answer || answer->ResponseCode() == kBusyCode) return;
        FillAccounts(*answer);
        StartGetAccountSecurityRoles();
    });
}

// The password counterpart of CheckSsoFinished. A refusal shows an alert and stops here, so
// m_SignedInUser is set only after the service has accepted the name and password.
void CSetupController::StartGetAccounts() {
    web::TWebApiParameters p = ClientParameters("getMultiTeamAccounts");
    p.insert(p.end(), {{"agentCapabilities", kSignInCapabilities}, {"clientVersion", kClientVersion},
                       {"systemDescription", ""}, {"username", m_UserNameField}, {"password", m_PasswordField}});
    Send(std::move(p), false, [this](const std::optional<CWebApiResponse>& answer) {
        if (!answer || !answer->CheckErrorTitle("Verification Failed", "Invalid username or password", m_View)) return;
        m_SignedInUser = m_UserNameField;
        FillAccounts(*answer);
        StartGetAccountSecurityRoles();
    });
}

// A new list makes the old indexes meaningless, so the selection returns to the first account.
void CSetupController::FillAccounts(const CWebApiResponse& answer) {
    m_Accounts = AccountRecords(answer);
    m_Selected = 0;
    m_SelectedRow = 0;
}

// Routes by the accounts found. None gives an alert, a single validated one goes straight to
// registration, and the rest show the team page. A single account marked "false" gets that page
// plus a warning, while two accounts get the page alone.
void CSetupController::StartGetAccountSecurityRoles() {
    if (m_Accounts.empty()) {
        m_View.ShowAlert(TAlert::kWarning, "Verification Failed", "Cannot install Quillfen app, no valid accounts.", "OK");
        return;
    }
    if (m_Accounts.size() == 1 && SelectedField("isvalidated") == "true") {
        StartUpgradeOrAllocate();
        return;
    }
    SelectTabWithId(kPageTeam);
    if (m_Accounts.size() == 1 && SelectedField("isvalidated") == "false")
        m_View.ShowAlert(TAlert::kWarning, "Verification Failed",
                         "The authenticated primary account is not valid for use in this app. Please choose a linked "
                         "account to proceed with",
                         "OK");
}

// Null when the list is empty or no row was chosen; callers go through SelectedField, which turns
// that into an empty text.
const TAccountRecord* CSetupController::Selected() const {
    return m_Selected < m_Accounts.size() ? &m_Accounts[m_Selected] : nullptr;
}

std::string CSetupController::SelectedField(const char* name) const {
    const TAccountRecord* record = Selected();
    if (!record) return std::string();
    const auto it = record->find(name);
    return it == record->end() ? std::string() : it->second;
}

bool CSetupController::SelectedSso() const { return ReadsAsTrue(SelectedField("isSingleSignOn")); }

// Handles the two-factor codes of an allocation answer. True means the answer has been dealt with
// and ReceiveAllocation must stop; false lets it go on with its ordinary error check.
bool CSetupController::Request2FA(const CWebApiResponse& answer) {
    switch (answer.ResponseCode()) {
    case 106: {
        const std::string type = answer.StringParameterValue("commandResponse/type", "");
        ISetupView::STwoFactor page;
        if (type == "SMS") {
            page.instruction = "An authorisation code has been sent, via text message, to your registred device (" +
                               answer.StringParameterValue("commandResponse/data", "") +
                               "). Please enter that code to verify your identity.";
            page.help = "If you are no longer in possession of your registered mobile device or have changed your "
                        "phone number, please contact your Team Administrator.";
        } else if (type == "TOTP") {
            page.instruction = "Please enter the verification code generated by Google Authenticator for account: ";
            page.accountLines = true;
            page.email = SelectedField("email");
            page.company = SelectedField("companyname");
            page.help = "If you no longer have Google Authenticator installed or have lost the setup, then please "
                        "contact your Team Administrator.";
        } else {
            VLOG(1, "ERROR: Invalid 2FA type: " << type);
            return true;
        }
        // A new request for a code clears the error left by an earlier wrong or expired one before
        // the page appears.
        m_View.ShowTwoFactor(page);
        m_View.ShowTwoFactorError(std::string());
        SelectTabWithId(kPageTwoFactor);
        return true;
    }
    case 107:
        m_View.ShowTwoFactorError("Invalid code! Please try again");
        SelectTabWithId(kPageTwoFactor);
        return true;
    case 110:
        m_View.ShowTwoFactorError("Expired code! Please wait for new code and then try again");
        SelectTabWithId(kPageTwoFactor);
        return true;
    case 108:
        m_View.ShowTwoFactorRequired(answer.StringParameterValue("commandResponse/data", ""));
        return true;
    default:
        return false;
    }
}

void CSetupController::TwoFactorRequiredProceed() {
    if (!m_Waiting && !m_Ended) Allocate();
}

// The entered password replaces the one used for the first sign-in. ReceiveAllocation has already
// cleared the token, so Allocate sends this password for the selected account.
void CSetupController::SubAccountProceed(const std::string& password) {
    if (m_Waiting || m_Ended) return;
    m_PasswordField = password;
    Allocate();
}

void CSetupController::LoadEula() {
    web::TWebApiParameters p = {{"command", "getEulaLinks"}, {"partnerid", kPartnerId}, {"userId", SelectedField("userid")}};
    Send(std::move(p), false, [this](const std::optional<CWebApiResponse>& answer) {
        if (!answer || !answer->CheckErrorTitle("Get EULA failed", "Unexpected response", m_View)) return;
        const std::optional<std::string> version = answer->ParameterValue("commandResponse/version");
        const std::vector<CXmlTree> nodes = answer->Parameter("commandResponse/links");
        // Without a version or a links node there is nothing the user could accept, so the wizard
        // stays where it is.
        if (!version || nodes.empty()) return;
        // Kept until UpdateLocalSettings stores it as the accepted version; it stays empty when no
        // agreement was loaded, and then nothing is stored.
        m_EulaVersion = *version;
        std::vector<std::string> links;
        // Nodes without an element name, such as the text between elements, are skipped. The two
        // agreement pages need exactly two links, in the order of the answer.
        for (CXmlTree link = nodes.front().FirstChildNode(); link; link = link.NextNode())
            if (link.ElementName()) links.push_back(link.Content());
        if (links.size() == 2) {
            m_View.ShowAgreements(links[0], links[1]);
            SelectTabWithId(kPageAgreementFirst);
            return;
        }
        VLOG(1, "ERROR: Unexpected count of eula links: " << links.size());
        m_View.ShowAlert(TAlert::kWarning, "Unable to continue installation.", "Unable to obtain license information.", "OK");
    });
}

// --- Registration

void CSetupController::StartUpgradeOrAllocate() {
    // A computer that already has a client id keeps it and only asks for a key; one without an id
    // is allocated. If the upgrade is refused, allocation follows, but after a failed connection
    // nothing more is tried until the user continues again.
    CheckDirectory(AccountFolderPath(m_AgentId));
    client::zmrAgentSettings settings(AccountFolderPath(m_AgentId));
    settings.load();
    m_Rcid = settings.rcid();
    if (m_Rcid.empty()) {
        Allocate();
        return;
    }
    web::TWebApiParameters p = {{"command", "upgradeToKeybasedAuth"}, {"partnerid", kPartnerId}, {"username", m_UserNameField}};
    AddCredentials(p);
    p.insert(p.end(), {{"rcId", m_Rcid}, {"userid", SelectedField("userid")}});
    Send(std::move(p), false, [this](const std::optional<CWebApiResponse>& answer) {
        if (!answer) return;
        if (answer->ResponseCode() != 0) {
            Allocate();
            return;
        }
        m_AuthenticationKey = answer->StringParameterValue("commandResponse/key", "");
        // An upgraded client goes on without the agreements, straight to the capabilities.
        ShowEulaIfNeeded(false);
    });
}

// Asks for a client id. The unattended form proves itself with the stored handle and the token
// from the status loop, the wizard form with the user's credentials and the selected account.
// ReceiveAllocation takes both answers.
void CSetupController::Allocate() {
    web::TWebApiParameters p;
    if (m_Silent) {
        p = {{"command", "allocateRemoteClientId"}, {"partnerid", kPartnerId}, {"handle", StoredHandle()},
             {"rctoken", m_RcToken}, {"remotename", m_Client.remoteName}, {"os", m_Client.os},
             {"hardwareId", m_Client.hardwareId}, {"protocolVersion", kProtocolVersion},
             {"agentCapabilities", kAllocationCapabilities}};
    } else {
        // An account marked single sign-on sends the token field even while it is empty, not the
        // password. If the service refuses with code 8 or 3, ReceiveAllocation starts that
        // account's own sign-in.
        const bool sso = !m_SsoAuthToken.empty() || SelectedSso();
        p = {{"command", "allocateRemoteClientId"}, {"partnerid", kPartnerId}, {"username", m_UserNameField}};
        if (sso)
            p.emplace_back("ssoAuthToken", m_SsoAuthToken);
        else
            p.emplace_back("password", m_PasswordField);
        p.insert(p.end(), {{"remotename", m_Client.remoteName}, {"os", m_Client.os},
                           {"selectedUserId", SelectedField("userid")}, {"twoFAcode", m_2FACode},
                           {"hardwareId", m_Client.hardwareId}, {"protocolVersion", kProtocolVersion},
                           {"fsa", "false"}, {"agentCapabilities", kAllocationCapabilities},
                           {"ssosetup", sso ? "true" : "false"}});
    }
    Send(std::move(p), false, [this](const std::optional<CWebApiResponse>& answer) { ReceiveAllocation(answer); });
}

void CSetupController::ReceiveAllocation(const std::optional<CWebApiResponse>& answer) {
    // Cleared before the answer is examined, so that a failed allocation leaves no earlier id or
    // key to be reported or stored.
    m_Rcid.clear();
    m_AuthenticationKey.clear();
    // -1 stands for no answer at all, which keeps that case apart from the service's own codes in
    // the tests below.
    const int code = answer ? answer->ResponseCode() : -1;
    if (answer && (code == 8 || code == 3) && !m_Silent) {
        // The token did not serve for the selected account, so it goes; the account either gets a
        // new one from its own sign-in page or is asked for its password.
        m_SsoAuthToken.clear();
        if (SelectedSso()) {
            // The account signs in on its SSO page again; its token then stands for a password.
            web::TWebApiParameters p = ClientParameters("beginSsoForUserId");
            p.insert(p.end(), {{"agentCapabilities", kSignInCapabilities}, {"clientVersion", kClientVersion},
                               {"ssosetup", "true"}, {"systemDescription", ""}, {"userId", SelectedField("userid")}});
            Send(std::move(p), false, [this](const std::optional<CWebApiResponse>& begun) {
                if (!begun) return;
                if (!begun->WriteErrorToLog()) {
                    m_View.ShowAlert(TAlert::kWarning, "Verification Failed", "Invalid username", "OK");
                    return;
                }
                // When the sign-in is given up, the token is dropped again, since BeginSso stored
                // it before the user had finished.
                BeginSso(begun, [this](bool completed) {
                    if (completed)
                        Allocate();
                    else
                        m_SsoAuthToken.clear();
                });
            });
        } else {
            m_View.ShowSubAccountPassword(SelectedField("companyname"));
        }
        return;
    }
    if (answer && code == kBusyCode && m_Silent) {
        // Busy: ask again later, each time twice as late, until the poll period; from there the
        // status loop asks (and starts allocating again when the service says so).
        if (m_BusyDelay >= kPollSeconds) {
            VLOG(2, "INFO: Service busy; polling the installation's status again in " << kPollSeconds << " s");
            m_BusyDelay = kBusyFirstSeconds;
            SchedulePoll();
            return;
        }
        // The present delay is used before it is doubled, so the waits run first, twice, four
        // times the starting value, capped at the poll period. Once the stored delay has reached
        // that period, the branch above polls instead.
        const double delay = m_BusyDelay;
        m_BusyDelay = std::min(m_BusyDelay * 2, kPollSeconds);
        VLOG(2, "INFO: Service busy; allocating again in " << delay << " s");
        platform::CEventLoop* loop = m_Loop.Get();
        m_BusyTimer = loop->AddTimer(loop->Now() + delay, 0, [this] {
            // A fired timer is forgotten before anything else, so that StopTimers does not remove
            // an id that is no longer in use.
            m_BusyTimer = 0;
            Allocate();
        });
        return;
    }
    // Must come before the general error check, which would show a request for a code as a failed
    // allocation.
    if (answer && !m_Silent && Request2FA(*answer)) return;
    if (!m_Silent) {
        if (!answer || !answer->CheckErrorTitle("Verification Failed", "Allocation of computer failed.", m_View)) return;
    } else if (!answer || !answer->WriteErrorToLog()) {
        // Unattended, a refusal or a lost connection is not final: the report stays active and the
        // status is polled again.
        m_View.SetRemoteDeploymentAction("Waiting for adminstrator's approval");
        WriteStatus(true, "wait-admin",
                    CWebApiResponse::ErrorMessageForCode(code, "Response code " + std::to_string(code)));
        SchedulePoll();
        return;
    }
    // Success restores the first delay, so a later busy answer starts with a short wait again.
    m_BusyDelay = kBusyFirstSeconds;
    m_Rcid = answer->StringParameterValue("commandResponse/rcId", "");
    m_AuthenticationKey = answer->StringParameterValue("commandResponse/key", "");
    m_Domain = answer->StringParameterValue("commandResponse/domain", "");
    m_CellId = answer->StringParameterValue("commandResponse/cellid", "");
    m_ClientPool = answer->StringParameterValue("commandResponse/clientpoolhostname", "");
    m_UserId = answer->StringParameterValue("commandResponse/userid", "");
    // The handle has served its purpose once a client id was given; if it stayed stored, the next
    // start would resume the unattended installation.
    if (m_Silent) StoreHandle(std::string());
    ShowEulaIfNeeded(ReadsAsTrue(answer->StringParameterValue("commandResponse/showEula", "")));
}

// The agreements are for the first agent with a user present; an unattended installation or
// another agent goes straight to the capabilities.
void CSetupController::ShowEulaIfNeeded(bool show) {
    if (m_AgentId == "1" && show && !m_Silent)
        LoadEula();
    else
        StartGetComputerCapabilities();
}

// Unattended there is no user to name, so the user name is sent empty, no credentials are added,
// and the client id alone tells the service who asks.
void CSetupController::StartGetComputerCapabilities() {
    web::TWebApiParameters p = {{"command", "getComputerCapabilities"}, {"partnerid", kPartnerId},
                                {"username", m_Silent ? std::string() : m_UserNameField}};
    if (!m_Silent) AddCredentials(p);
    p.emplace_back("rcid", m_Rcid);
    Send(std::move(p), false, [this](const std::optional<CWebApiResponse>& answer) { ReceiveCapabilities(answer); });
}

void CSetupController::ReceiveCapabilities(const std::optional<CWebApiResponse>& answer) {
    const bool ok = answer && (m_Silent ? answer->WriteErrorToLog()
                                        : answer->CheckErrorTitle("Verification Failed", "Allocation of computer failed.", m_View));
    if (!ok) {
        // Unlike a refused allocation, a refusal here ends the unattended run with status 1; in
        // the wizard the alert is enough and the user can try again.
        if (m_Silent) {
            WriteStatus(false, "failed", std::string("Capabilities refused"));
            Quit(1);
        }
        return;
    }
    // A field missing from the answer takes the default given here: a quota of 5 GiB, sync off,
    // and backup, the three drive kinds and remote access on.
    m_Quota = answer->LongLongParameterValue("commandResponse/quota_size", kDefaultQuota);
    m_BackupEnabled = answer->BoolParameterValue("commandResponse/backup_enabled", true);
    m_SyncEnabled = answer->BoolParameterValue("commandResponse/sync_enabled", false);
    m_NetworkShare = answer->BoolParameterValue("commandResponse/backup_allownetw", true);
    m_ReadonlyShare = answer->BoolParameterValue("commandResponse/backup_allowromfs", true);
    m_ExternalShare = answer->BoolParameterValue("commandResponse/backup_allowexter", true);
    m_RemoteAccess = answer->BoolParameterValue("commandResponse/remote_file_access", true);
    CheckDirectory(GetConfigurationNsPath());
    std::map<std::string, std::string> branding;
    for (const char* key : {"logo_bitmap_url", "long_agent_name", "short_agent_name", "company", "web_app_name",
                            "general_url", "header_text_color", "header_text_bgcolor"})
        branding[key] = answer->StringParameterValue(std::string("commandResponse/") + key, "");
    // Stored under a different name from the one in the answer, which is why it is not part of the
    // loop above.
    branding["lorvane_folder_icon_url"] = answer->StringParameterValue("commandResponse/lorvane_folder_icon_mac", "");
    if (m_Hooks.storeBranding) m_Hooks.storeBranding(branding);
    // The web address only changes where the browser goes; the user's credentials keep going to
    // the API host of the settings alone.
    if (!branding["general_url"].empty()) {
        if (std::optional<std::string> web = AcceptableWebUrl(branding["general_url"]))
            m_WebBaseUrl = *web;
        else
            VLOG(1, "ERROR: Refused general_url " << web::AnswerForLog(branding["general_url"]));
    }
    const std::string quotaPath = AccountFolderPath(m_AgentId) + "/storage_quota.xml";
    // Written as a whole or not at all, so a reader does not meet half a file. A failure is logged
    // and set-up goes on.
    CResult<void> written = WriteFileAtomically(quotaPath, StorageQuotaXml(m_Quota), 0600);
    if (!written.Ok()) VLOG(1, "ERROR: " << written.Error().Text());
    // The settings must be stored before the next page is chosen, because the completion page
    // starts the agent and, unattended, ends the program.
    UpdateLocalSettings();
    // The user chooses the first backup folders only where the account backs up and someone is
    // at the screen to choose.
    const bool backupPages = !m_Silent && m_BackupEnabled && m_View.HasBackupPages();
    SelectTabWithId(backupPages ? kPageBackupConfiguration : kPageSetupComplete);
}

// Writes what the calls have gathered into the account's settings. They are loaded first, so
// values this step does not touch survive the store, and empty results such as a missing key or
// cell id do not overwrite existing ones.
void CSetupController::UpdateLocalSettings() {
    if (m_Hooks.addLoginItem) m_Hooks.addLoginItem();
    CheckDirectory(GetConfigurationNsPath());
    CheckDirectory(AccountFolderPath(m_AgentId));
    client::zmrAgentSettings settings(AccountFolderPath(m_AgentId));
    settings.load();
    if (!m_Rcid.empty()) settings.setRcid(m_Rcid);
    if (!m_AuthenticationKey.empty() && !settings.storeAuthenticationKey(m_AuthenticationKey))
        VLOG(1, "ERROR: Unable to save authentication key into secure store!");
    // Only a sign-in's user name is an e-mail; a typed team key never becomes one.
    if (!m_SignedInUser.empty()) settings.setEmail(m_SignedInUser);
    const std::string userId = SelectedField("userid");
    // The selected account's id comes first. Unattended there is no account list, so the id from
    // the allocation answer is used.
    settings.setUserId(userId.empty() ? m_UserId : userId);
    settings.setTeamName(SelectedField("companyname"));
    settings.setAskForPassword(false);
    settings.setSyncEnabled(m_SyncEnabled);
    // Here and in the four lines below a setter is called only when the value differs, so an
    // unchanged setting is not written again as if it had been chosen.
    if (settings.backupEnabled() != m_BackupEnabled) settings.setBackupEnabled(m_BackupEnabled);
    if (settings.allowNetworkDriveShares() != m_NetworkShare) settings.setAllowNetworkDriveShares(m_NetworkShare);
    if (settings.allowReadonlyDriveShares() != m_ReadonlyShare) settings.setAllowReadonlyDriveShares(m_ReadonlyShare);
    if (settings.allowExternalDriveShares() != m_ExternalShare) settings.setAllowExternalDriveShares(m_ExternalShare);
    if (settings.allowRemoteAccess() != m_RemoteAccess) settings.setAllowRemoteAccess(m_RemoteAccess);
    client::zmr_PersistentFlag::set(kFlag, m_AgentId);
    if (!m_ClientPool.empty()) settings.setServerName(m_ClientPool);
    if (!m_CellId.empty()) settings.setCellId(m_CellId);
    if (!m_EulaVersion.empty()) settings.setSettingsValue(m_EulaVersion, "eula_version_accepted");
    if (!settings.store()) VLOG(1, "ERROR: Cannot store the settings of agent " << m_AgentId);
    if (!m_Domain.empty()) {
        // The domain belongs to the update settings, a separate store, so it needs its own store
        // call after the account's.
        client::zmrUpdateSettings update = client::zmrUpdateSettings::settings();
        update.setWebServerName(m_Domain);
        if (!update.store()) VLOG(1, "ERROR: Cannot store the server names");
    }
    // Comes after both stores, so that whoever reacts to the notice reads the new values.
    if (m_Hooks.notifySettingsChanged) m_Hooks.notifySettingsChanged(m_AgentId, kHintUserSettings);
}

// Runs whenever the completion page is selected, and starts the agent each time; that is why Send
// does not select this page again after a call. Unattended, it also writes the final report and
// quits, as nobody will press Continue.
void CSetupController::SetupComplete() {
    client::zmr_PersistentFlag::remove(kFlag, m_AgentId);
    StartAgent();
    m_View.SetGoBackEnabled(false);
    if (!m_AnnouncementUrl.empty()) m_View.ShowAnnouncement(m_AnnouncementUrl);
    if (m_Silent) {
        WriteStatus(false, "finished", std::string("Completed"));
        Quit(0);
    }
}

void CSetupController::StartAgent() {
    VLOG(2, "Start application brimo-quillfen");
    // The program is launched before the connect request is posted; either hook may be unset.
    if (m_Hooks.launchStatusApp) m_Hooks.launchStatusApp();
    if (m_Hooks.postAgentEvent) m_Hooks.postAgentEvent(m_AgentId, "request_connect");
}

void CSetupController::AgentEvent(const std::string& eventName, const std::string& json) {
    // Other events and malformed data are ignored. An announcement that arrives before the
    // completion page is kept, and SetupComplete shows it when the page opens.
    if (eventName != "announcement") return;
    rapidjson::Document document;
    if (!json::ParseObject(document, json) || !document.HasMember("url") || !document["url"].IsString()) return;
    m_AnnouncementUrl = document["url"].GetString();
    if (m_Position == kPageSetupComplete) {
        m_View.ShowAnnouncement(m_AnnouncementUrl);
        // SelectTab turns Continue off on the last page; the arrival of the announcement turns it
        // on.
        m_View.SetContinueEnabled(true);
    }
}

void CSetupController::LogIn() {
    // Works only from the completion page, when the account is registered and the credentials for
    // a login ticket are still held.
    if (m_Waiting || m_Ended || m_Position != kPageSetupComplete) return;
    web::TWebApiParameters p = {{"command", "generateLoginTicket"}, {"partnerid", kPartnerId}, {"username", m_UserNameField}};
    AddCredentials(p);
    Send(std::move(p), false, [this](const std::optional<CWebApiResponse>& answer) {
        const std::string ticket = answer ? answer->StringParameterValue("commandResponse/ticket", "") : std::string();
        if (m_Hooks.openUrl)
            m_Hooks.openUrl(m_WebBaseUrl + "/web/front/ticketlogin.jsp?ticket=" + web::EncodeHttpParameter(ticket));
        WriteStatus(false, "finished", std::string("Login ticket error"));
        Quit(0);
    });
    StartAgent();
}

// --- Unattended

std::string CSetupController::StoredHandle() const {
    // Read from disk at each call and always from agent 1, whatever m_AgentId is, so that the
    // handle is found again after a restart.
    client::zmrAgentSettings settings(AccountFolderPath("1"));
    settings.load();
    return settings.orsettaHandle().value_or(std::string());
}

// An empty handle means forget it. The settings are loaded first so that the store changes nothing
// else.
void CSetupController::StoreHandle(const std::string& handle) {
    client::zmrAgentSettings settings(AccountFolderPath("1"));
    settings.load();
    settings.setOrsettaHandle(handle);
    if (!settings.store()) VLOG(1, "ERROR: Cannot store the set-up handle");
}

void CSetupController::ActionTeamKey() {
    // The team key form shares the user name field, so the key is taken from there.
    m_TeamKey = Trimmed(m_UserNameField, " \t");
    CreateHandle([this](bool created) {
        if (!created) return;
        // The mode changes only after the handle exists: until then a wrong key must show its
        // alert, and the wizard must stay open for another try.
        m_Silent = true;
        m_View.ShowWizard(false);
        StatusLoop();
    });
}

// Trades the team key for a handle and stores it. Failures are shown as alerts in the wizard and
// written to the status report when unattended; a refused key in the wizard does both.
void CSetupController::CreateHandle(std::function<void(bool)> done) {
    web::TWebApiParameters p = {{"command", "createOrsettaHandle"}, {"partnerid", kPartnerId}, {"teamKey", m_TeamKey},
                                {"remotename", m_Client.remoteName}, {"os", m_Client.os},
                                {"protocolVersion", kProtocolVersion}, {"hardwareId", m_Client.hardwareId},
                                {"systemDescription", ""}, {"clientVersion", kClientVersion},
                                {"identity", IdentityJson(m_Client.loginName, m_Client.fullName)},
                                {"agentCapabilities", "eula"}};
    const bool sent = Send(std::move(p), false, [this, done](const std::optional<CWebApiResponse>& answer) {
        if (!m_Silent) {
            if (!answer) return done(false);
            if (!answer->CheckErrorTitle("Team Key Verification Failed", "Invalid server response.", m_View)) {
                WriteStatus(false, "failed",
                            CWebApiResponse::ErrorMessageForCode(answer->ResponseCode(),
                                                                 "Response code " + std::to_string(answer->ResponseCode())));
                return done(false);
            }
        } else if (!answer || !answer->WriteErrorToLog()) {
            WriteStatus(false, "failed", answer ? answer->StringParameterValue("defaultMessage", "") : std::string());
            return done(false);
        }
        const std::string handle = answer->StringParameterValue("commandResponse/handle", "");
        if (handle.empty()) {
            WriteStatus(false, "failed", std::string("Handle is missing"));
            return done(false);
        }
        // Stored before done is called, since the status loop reads the handle back from the
        // settings and does not get it as an argument.
        StoreHandle(handle);
        WriteStatus(true, "complete", std::string("Handle created"));
        done(true);
    });
    // Unattended, a call that could not start must still end in the callback, or the run would
    // hang; in the wizard the user simply remains on the page.
    if (!sent && m_Silent) done(false);
}

// Asks whether the stored handle is still good. Code 0 alone counts as valid. Code 1086 also
// erases the handle, while other failures keep it for a later start.
void CSetupController::CheckHandle(std::function<void(bool)> done) {
    const bool sent = Send({{"command", "getOrsettaHandleValid"}, {"handle", StoredHandle()}}, false,
                           [this, done](const std::optional<CWebApiResponse>& answer) {
                               if (answer && answer->ResponseCode() == 1086) {
                                   WriteStatus(true, "complete", std::string("Handle invalid, forgetting handle"));
                                   StoreHandle(std::string());
                                   return done(false);
                               }
                               if (answer && answer->ResponseCode() == 0) return done(true);
                               WriteStatus(true, "complete",
                                           answer ? answer->StringParameterValue("defaultMessage", "") : std::string());
                               done(false);
                           });
    if (!sent) done(false);
}

void CSetupController::StartSilentInstall() {
    m_View.ShowWizard(false);
    m_Silent = true;
    // The callback below copies this function, because StartSilentInstall has returned by the time
    // the handle arrives.
    auto check = [this] {
        CheckHandle([this](bool valid) {
            if (valid)
                StatusLoop();
            else
                Quit(1);
        });
    };
    if (!StoredHandle().empty()) {
        check();
        return;
    }
    CreateHandle([this, check](bool created) {
        if (created)
            check();
        else
            Quit(1);
    });
}

// One round of the unattended installation: read the stored state, ask for the status, then
// allocate, finish or plan the next round. Timers stop first, so a round started by RetryNow does
// not leave the planned one running beside it.
void CSetupController::StatusLoop() {
    StopTimers();
    if (m_Ended) return;
    client::zmrAgentSettings defaults(AccountFolderPath("1"));
    defaults.load();
    // A client id in the settings means the computer is already registered, so the handle is
    // dropped and the run ends as finished.
    if (!defaults.rcid().empty()) {
        StoreHandle(std::string());
        WriteStatus(false, "finished", std::string("Rcid exists"));
        Quit(0);
        return;
    }
    const std::string handle = defaults.orsettaHandle().value_or(std::string());
    // Without a handle there is nothing to ask about, and further polling could not change that,
    // so the run fails with status 1.
    if (handle.empty()) {
        WriteStatus(false, "failed", std::string("Handle is empty"));
        Quit(1);
        return;
    }
    const bool sent = Send({{"command", "getOrsettaHandle"}, {"partnerid", kPartnerId}, {"handle", handle}}, false,
                           [this](const std::optional<CWebApiResponse>& answer) {
        std::string status;
        if (answer) {
            answer->WriteErrorToLog();
            status = answer->StringParameterValue("commandResponse/status", "");
        }
        VLOG(2, "INFO: Silent installer status: " << status);
        // A status can be read only from an answer, so the answer exists in this branch. The token
        // from it goes into Allocate, which takes over, and no poll is planned here.
        if (status == "WAIT_RCID") {
            m_View.SetRemoteDeploymentAction("Waiting for receiving remote client ID");
            m_View.SetRetryText("Finishing...");
            m_RcToken = answer->StringParameterValue("commandResponse/rctoken", "");
            m_BusyDelay = kBusyFirstSeconds;
            Allocate();
            return;
        }
        if (status == "FINISHED") {
            VLOG(2, "INFO: Silent installer result: " << answer->StringParameterValue("commandResponse/result", ""));
            StoreHandle(std::string());
            WriteStatus(false, "finished", std::string("Server responded: FINISHED"));
            Quit(0);
            return;
        }
        if (status == "WAIT_ADMIN_APPROVAL") {
            m_View.SetRemoteDeploymentAction("Waiting for adminstrator's approval");
            WriteStatus(true, "wait-admin", std::nullopt);
        } else if (status == "WAIT_USER_APPROVAL") {
            m_View.SetRemoteDeploymentAction("Waiting for user's approval");
            WriteStatus(true, "wait-user", std::nullopt);
        }
        // Reached while approval is pending, for an unknown status and after a failed connection,
        // all of which are simply asked about again.
        SchedulePoll();
    });
    // Even a call that could not start plans the next round, so the loop does not stop silently.
    if (!sent) SchedulePoll();
}

void CSetupController::SchedulePoll() {
    // Removes the earlier poll, countdown and busy timers, so that at most one poll is planned at
    // a time.
    StopTimers();
    if (m_Ended) return;
    platform::CEventLoop* loop = m_Loop.Get();
    m_PollAt = loop->Now() + kPollSeconds;
    m_PollTimer = loop->AddTimer(m_PollAt, 0, [this] {
        m_PollTimer = 0;
        StatusLoop();
    });
    // Started after m_PollAt and m_PollTimer are set, since it needs both.
    Countdown();
}

void CSetupController::Countdown() {
    m_CountdownTimer = 0;
    // Without a planned poll the countdown ends by not setting its timer again.
    if (!m_PollTimer) return;
    platform::CEventLoop* loop = m_Loop.Get();
    // The cast drops the fraction, so 9.7 seconds left are shown as 9.
    m_View.SetRetryText(RetryCountdownText(static_cast<int>(m_PollAt - loop->Now())));
    m_CountdownTimer = loop->AddTimer(loop->Now() + 1.0, 0, [this] { Countdown(); });
}

// -1 means that no poll is planned.
double CSetupController::NextPollIn() const {
    return m_PollTimer ? m_PollAt - m_Loop.Get()->Now() : -1;
}

void CSetupController::StopTimers() {
    platform::CEventLoop* loop = m_Loop.Get();
    for (platform::CEventLoop::Id* timer : {&m_PollTimer, &m_CountdownTimer, &m_BusyTimer}) {
        // The loop may be gone when this runs, in which case there is nothing to remove; the id is
        // zeroed either way, because zero means no timer.
        if (*timer && loop) loop->RemoveTimer(*timer);
        *timer = 0;
    }
}

void CSetupController::RetryNow() {
    // Ignored while a call runs, as its answer will plan the next step anyway.
    if (!m_Silent || m_Ended || m_Waiting) return;
    StatusLoop();
}

// Turns an unattended run into the wizard. The running call is cancelled and m_Waiting cleared by
// hand, or the wizard would ignore the first Continue; StartUiSetup then clears m_Silent.
void CSetupController::ManualSetup() {
    if (m_Ended) return;
    StopTimers();
    m_Connection.Cancel();
    m_Waiting = false;
    StartUiSetup();
}

void CSetupController::Exit() { Quit(0); }

}  // namespace velko::setup
