/*
 * Walks one flow at a time through the steps of EStep: authenticate, then, for LaunchUrl and
 * GetTicket, fetch a login ticket. Authenticate ends in AuthenticationDone, whose callback either
 * ends the flow or calls RequestTicket; replies come back through Send to the handler passed to
 * it, failures to NetworkError. The public entries set m_Busy and EndFlow clears it, so a path
 * that misses EndFlow would leave later flows refused. m_TicketDone decides in TicketAnswered
 * whether the ticket goes to a caller or into a page address.
 */
#include "client/common/web/OnlinePassword.h"

#include "common/base/Logger.h"
#include "common/system/DesktopOpen.h"

namespace velko::web {
namespace {

constexpr char kPasswordLocked[] =
    "Your account is password locked. Please reset your password via the $(BRAND_LONG_SERVICE) login page.";
constexpr char kDeviceDisabledDetail[] =
    "This device has been disabled. Please contact your $(BRAND_SHORT_NAME) administrator";
constexpr char kUserDisabledDetail[] =
    "The user account has been disabled. Please contact your $(BRAND_SHORT_NAME) administrator";

// 69 and 124 equal kCodeDeviceDisabled and kCodeUserDisabled, but as answers to the SSO request
// they give the "Authorization error" warning, not the alerts of TicketAnswered.
bool IsSsoAuthorizationError(int32_t code) { return code == 15 || code == 69 || code == 124 || code == 37; }

}  // namespace

std::string LaunchPageUrl(const std::string& format, const std::string& webBaseUrl, const std::string& ticket) {
    std::string url = format;
    size_t at = url.find("%@");
    if (at == std::string::npos) return url;
    url.replace(at, 2, webBaseUrl);
    at = url.find("%@", at + webBaseUrl.size());
    if (at != std::string::npos) url.replace(at, 2, EncodeHttpParameter(ticket));
    return url;
}

COnlinePasswordController::COnlinePasswordController(CWebApiConnection& connection, IOnlinePasswordAccount& account,
                                                     IOnlinePasswordView& view, CRunLoop loop, SHooks hooks)
    : m_Connection(connection), m_Account(account), m_View(view), m_Loop(loop), m_Hooks(std::move(hooks)),
      m_Redirect(loop) {
    // openUrl and brand are called without a test further on, so they must not stay empty; the
    // other two hooks are tested at each call.
    if (!m_Hooks.openUrl) m_Hooks.openUrl = [](const std::string& url) { return OpenWebUrl(url); };
    if (!m_Hooks.brand) m_Hooks.brand = [](const std::string& text) { return text; };
}

COnlinePasswordController::~COnlinePasswordController() {
    *m_Alive = false;
    // A request of this controller can be pending in these four steps; in the others it has none
    // of its own to cancel.
    if (m_Step == EStep::kBeginSso || m_Step == EStep::kVerify || m_Step == EStep::kToken || m_Step == EStep::kTicket)
        m_Connection.Cancel();
}

bool COnlinePasswordController::AuthenticateUser(TDone done) {
    // The connection may be busy with a request that is not this controller's, so both are asked.
    if (m_Busy || m_Connection.Pending()) return false;
    m_Busy = true;
    Authenticate([this, done = std::move(done)](bool ok) {
        // The flow ends before the caller hears of it, so done may start the next flow at once.
        EndFlow();
        if (done) done(ok);
    });
    return true;
}

void COnlinePasswordController::LaunchUrl(const std::string& format, const std::string& webBaseUrl) {
    if (m_Busy || m_Connection.Pending()) {
        VLOG(2, "WARNING: There is existing url request in front, skipping launchURL: " << UrlForLog(format));
        return;
    }
    m_Busy = true;
    m_LaunchFormat = format;
    m_WebBaseUrl = webBaseUrl;
    Authenticate([this](bool ok) {
        if (ok) {
            RequestTicket();
        } else {
            EndFlow();
        }
    });
}

void COnlinePasswordController::GetTicket(TTicketDone done) {
    if (!done) return;
    if (m_Busy || m_Connection.Pending()) {
        VLOG(2, "WARNING: There is existing url request in front, no login ticket requested");
        // The refusal goes to the new caller directly; m_TicketDone may belong to the running flow
        // and stays untouched.
        DeliverTicket(std::move(done), std::nullopt);
        return;
    }
    m_Busy = true;
    m_TicketDone = std::move(done);
    Authenticate([this](bool ok) {
        if (ok) {
            RequestTicket();
        } else {
            EndFlow();
        }
    });
}

void COnlinePasswordController::DeliverTicket(TTicketDone done, std::optional<std::string> ticket) {
    // The posted closure shares the flag, which outlives the controller; the destructor sets it to
    // false and the caller is then not called.
    std::shared_ptr<bool> alive = m_Alive;
    m_Loop->AddTimer(m_Loop->Now(), 0, [alive, done = std::move(done), ticket = std::move(ticket)]() mutable {
        if (*alive) done(std::move(ticket));
    });
}

void COnlinePasswordController::Authenticate(TDone done) {
    m_Done = std::move(done);
    m_SsoAuthToken.clear();
    // With no question to ask, the callback runs inside this call, so LaunchUrl and GetTicket go
    // straight on to RequestTicket.
    if (!m_Account.AskForPassword()) {
        AuthenticationDone(true);
        return;
    }
    m_Step = EStep::kBeginSso;
    if (!Send(BeginSsoForRcidCommand(m_Account.Rcid()), &COnlinePasswordController::BeginSsoAnswered)) {
        // The failure is reported from the loop, since a direct call would run the caller's done
        // before AuthenticateUser had returned true. The flag is read before this is touched.
        std::shared_ptr<bool> alive = m_Alive;
        m_Loop->AddTimer(m_Loop->Now(), 0, [this, alive] {
            if (*alive) AuthenticationDone(false);
        });
    }
}

bool COnlinePasswordController::Send(const TWebApiParameters& parameters,
                                     void (COnlinePasswordController::*received)(const std::string&)) {
    CResult<void> sent = m_Connection.SendCommand(
        parameters, [this, received](const std::string& body) { (this->*received)(body); },
        [this](const SError& error) { NetworkError(error); });
    // Only the first parameter's value, the command name, is logged, because later ones can hold a
    // password or a token. The list must not be empty.
    if (!sent.Ok()) VLOG(1, "ERROR: Cannot send " << parameters.front().second << ": " << sent.Error().Text());
    return sent.Ok();
}

void COnlinePasswordController::BeginSsoAnswered(const std::string& body) {
    std::optional<CWebApiResponse> answer = CWebApiResponse::Parse(body, nullptr);
    if (answer) {
        const int32_t code = answer->ResponseCode();
        // These two codes mean the password is to be asked for; the flow then rests until
        // OkPressed or CancelPressed. A locked account gets no remember box.
        if (code == kCodeSsoNotUsed || code == kCodeNoSso) {
            m_RememberEnabled = !m_Account.Locked();
            m_Step = EStep::kPasswordDialog;
            m_View.ShowPasswordDialog(m_RememberEnabled);
            return;
        }
        if (code == 0) {
            const std::string url = answer->StringParameterValue("commandResponse/ssoLoginStartUrl", "");
            const std::string token = answer->StringParameterValue("commandResponse/ssoAuthToken", "");
            // A start address without a token, or the reverse, falls through to the failure below.
            if (!url.empty() && !token.empty()) {
                StartSso(url, token);
                return;
            }
        } else if (IsSsoAuthorizationError(code)) {
            VLOG(1, "ERROR: SSO authorization error: " << AnswerForLog(answer->Xml()));
            m_View.ShowAlert(IWebApiAlerts::EStyle::kWarning, "Authorization error",
                             "Unable to start up SSO login: " + answer->ReturnMessage(), "OK");
        }
    }
    VLOG(1, "ERROR: Unexpected response to beginSsoForRCID");
    AuthenticationDone(false);
}

void COnlinePasswordController::StartSso(const std::string& url, const std::string& token) {
    m_SsoAuthToken = token;
    // The listener has to run before the start address is built, because RedirectUrl is empty
    // until then. By the time this callback runs the listener has stopped itself, so a redirect
    // without completion leaves only the window's buttons to end the step.
    CResult<void> listening = m_Redirect.Start([this](const std::optional<std::string>& query) {
        if (!query) {
            VLOG(2, "ERROR: Single sign-on not completed in time");
            SsoFinished(false);
        } else if (query->find("setupComplete=true") != std::string::npos) {
            SsoFinished(true);
        } else {
            VLOG(2, "Single sign-on redirect without completion; waiting for the Signed in button");
        }
    });
    if (!listening.Ok()) {
        VLOG(1, "ERROR: Cannot listen for the sign-in redirect: " << listening.Error().Text());
        m_SsoAuthToken.clear();
        AuthenticationDone(false);
        return;
    }
    const std::string start = url + (url.find('?') == std::string::npos ? "?" : "&") +
                              "redirectUri=" + EncodeHttpParameter(m_Redirect.RedirectUrl());
    m_Step = EStep::kSso;
    if (!m_Hooks.openUrl(start)) {
        VLOG(1, "ERROR: Cannot open the sign-in page " << UrlForLog(url));
        m_Redirect.Stop();
        m_SsoAuthToken.clear();
        AuthenticationDone(false);
        return;
    }
    m_View.ShowSsoWindow();
}

void COnlinePasswordController::SsoSignedInPressed() {
    if (m_Step == EStep::kSso) SsoFinished(true);
}

void COnlinePasswordController::SsoCancelPressed() {
    if (m_Step == EStep::kSso) SsoFinished(false);
}

void COnlinePasswordController::SsoFinished(bool completed) {
    m_Redirect.Stop();
    m_View.CloseSsoWindow();
    // After success the token stays, because RequestTicket chooses its way by it.
    if (!completed) m_SsoAuthToken.clear();
    AuthenticationDone(completed);
}

void COnlinePasswordController::OkPressed(const std::string& password, bool remember) {
    // A second press during a check finds kVerify and is ignored, so one password check runs at a
    // time.
    if (m_Step != EStep::kPasswordDialog || m_Connection.Pending()) return;
    m_Remember = remember;
    m_View.SetChecking(true);
    m_Step = EStep::kVerify;
    if (!Send(VerifyAccountCommand(m_Account.Email(), password), &COnlinePasswordController::VerifyAnswered)) {
        // Nothing was sent, so no answer will come to bring the dialog back; it is made usable
        // here.
        m_Step = EStep::kPasswordDialog;
        m_View.SetChecking(false);
    }
}

void COnlinePasswordController::VerifyAnswered(const std::string& body) {
    // The step goes back first, so that after an unreadable answer, a wrong password or a locked
    // one the dialog accepts another OK.
    m_Step = EStep::kPasswordDialog;
    m_View.SetChecking(false);
    std::optional<CWebApiResponse> answer = CWebApiResponse::Parse(body, &m_View);
    if (!answer) return;
    const int32_t code = answer->ResponseCode();
    if (code == kCodePasswordLocked) {
        m_View.ShowPasswordLocked(m_Hooks.brand(kPasswordLocked));
    } else if (code != 0) {
        m_View.ShakePasswordDialog();
    } else {
        // m_RememberEnabled is asked again because the view's value alone does not count under
        // locked settings. The change is announced only once it is stored.
        if (m_Remember && m_RememberEnabled) {
            if (m_Account.StoreAskForPasswordOff()) {
                if (m_Hooks.notifySettingsChanged) m_Hooks.notifySettingsChanged("1", kHintUpdateUserInfo);
            } else {
                VLOG(1, "ERROR: Cannot store the online password setting");
            }
        }
        m_View.ClosePasswordDialog();
        AuthenticationDone(true);
    }
}

void COnlinePasswordController::CancelPressed() {
    // During a check the pending request is cancelled as well, and the flow ends as not
    // authenticated.
    if (m_Step != EStep::kPasswordDialog && m_Step != EStep::kVerify) return;
    m_Connection.Cancel();
    m_View.SetChecking(false);
    m_View.ClosePasswordDialog();
    AuthenticationDone(false);
}

void COnlinePasswordController::AuthenticationDone(bool ok) {
    m_Authenticated = ok;
    m_Step = EStep::kIdle;
    // The callback may start a new flow, which sets m_Done again; clearing the member after the
    // call would wipe that one.
    TDone done = std::move(m_Done);
    m_Done = nullptr;
    if (done) done(ok);
}

void COnlinePasswordController::RequestTicket() {
    // An SSO token buys the ticket in one request, with an empty passhash. Otherwise a one-time
    // token is fetched first and TokenAnswered makes the passhash from it.
    if (!m_SsoAuthToken.empty()) {
        CResult<TWebApiParameters> command = GenerateLoginTicketCommand(m_Account.Rcid(), "", m_SsoAuthToken);
        m_Step = EStep::kTicket;
        if (!command.Ok() || !Send(command.Value(), &COnlinePasswordController::TicketAnswered)) EndFlow();
        return;
    }
    m_Step = EStep::kToken;
    if (!Send(CreateOnetimeTokenCommand(m_Account.Rcid()), &COnlinePasswordController::TokenAnswered)) EndFlow();
}

void COnlinePasswordController::TokenAnswered(const std::string& body) {
    std::optional<CWebApiResponse> answer = CWebApiResponse::Parse(body, nullptr);
    // An unreadable answer and one without the field both give "" and end the flow.
    const std::string token = answer ? answer->StringParameterValue("commandResponse/onetimetoken", "") : "";
    if (token.empty()) {
        if (answer) answer->WriteErrorToLog();
        VLOG(1, "ERROR: No one-time token received");
        EndFlow();
        return;
    }
    const std::optional<std::string> key = m_Account.AuthenticationKey();
    if (!key || key->empty()) {
        VLOG(1, "ERROR: No authentication key stored");
        EndFlow();
        return;
    }
    // The ticket is asked for the account the token was made for.
    CResult<TWebApiParameters> command = GenerateLoginTicketCommand(m_Account.Rcid(), PassHashFromToken(*key, token), "");
    m_Step = EStep::kTicket;
    if (!command.Ok() || !Send(command.Value(), &COnlinePasswordController::TicketAnswered)) EndFlow();
}

void COnlinePasswordController::TicketAnswered(const std::string& body) {
    // EndFlow clears the format and the base URL, so they are copied before it runs.
    const std::string format = m_LaunchFormat, base = m_WebBaseUrl;
    // Taken out before EndFlow, which would otherwise answer this caller with nothing ahead of the
    // real ticket.
    TTicketDone ticketDone = std::move(m_TicketDone);
    m_TicketDone = nullptr;
    const bool forCaller = bool(ticketDone);
    std::optional<CWebApiResponse> answer = CWebApiResponse::Parse(body, nullptr);
    EndFlow();
    const std::string ticket = answer ? answer->StringParameterValue("commandResponse/ticket", "") : std::string();
    if (forCaller) DeliverTicket(std::move(ticketDone), ticket.empty() ? std::nullopt : std::optional(ticket));
    if (!answer) {
        // With no readable answer the base page opens without a login.
        if (!forCaller) m_Hooks.openUrl(base);
        return;
    }
    if (ticket.empty()) {
        const int32_t code = answer->ResponseCode();
        if (code == kCodeDeviceDisabled) {
            m_View.ShowAlert(IWebApiAlerts::EStyle::kCritical, "Device Disabled", m_Hooks.brand(kDeviceDisabledDetail), "OK");
        } else if (code == kCodeUserDisabled) {
            m_View.ShowAlert(IWebApiAlerts::EStyle::kCritical, "User Account Disabled", m_Hooks.brand(kUserDisabledDetail),
                             "OK");
        } else {
            VLOG(1, "ERROR: Unexpected login error received: " << answer->ReturnMessage());
        }
        return;
    }
    if (forCaller) return;
    const std::string url = LaunchPageUrl(format, base, ticket);
    // The address is built a second time with an empty ticket for the log.
    VLOG(3, "Opening the web page " << UrlForLog(LaunchPageUrl(format, base, "")));
    if (!m_Hooks.openUrl(url)) return;
    // Reached only when the page was opened, so a failure leaves the program running.
    if (m_WantTerminate && m_Hooks.terminate) m_Hooks.terminate();
}

void COnlinePasswordController::NetworkError(const SError& error) {
    // The step is read before the view is called and decides below where the flow goes on.
    const EStep step = m_Step;
    m_View.SetChecking(false);
    const std::string reason = error.Text();
    m_View.ShowAlert(IWebApiAlerts::EStyle::kWarning, "Network error.",
                     reason.empty() ? std::string("Connection Failed") : "Connection failed! Error - " + reason, "OK");
    if (step == EStep::kVerify) {
        m_Step = EStep::kPasswordDialog;  // the user may try again
    } else if (step == EStep::kBeginSso) {
        VLOG(1, "ERROR: Unexpected response to beginSsoForRCID");
        AuthenticationDone(false);
    } else {
        // The token and ticket steps end here; EndFlow answers a waiting GetTicket caller with
        // nothing.
        EndFlow();
    }
}

void COnlinePasswordController::EndFlow() {
    // A ticket flow that ends without its ticket still answers, once.
    if (m_TicketDone) {
        TTicketDone done = std::move(m_TicketDone);
        // A moved-from std::function has an unspecified state, so it is emptied by hand; otherwise
        // the next EndFlow could answer again.
        m_TicketDone = nullptr;
        DeliverTicket(std::move(done), std::nullopt);
    }
    m_Busy = false;
    m_Step = EStep::kIdle;
    m_LaunchFormat.clear();
    m_WebBaseUrl.clear();
    m_SsoAuthToken.clear();
}

}  // namespace velko::web
