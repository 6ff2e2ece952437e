#pragma once
// Authenticating the user before a page of the web front end opens, and opening it logged in:
// the account's password checked with "verifyAccount", or the account's single sign-on in the
// system browser; then a login ticket (from the SSO token, or from a one-time token turned into
// a passhash with the account's key) and the page opened with it.
//
// Single sign-on has no embedded browser here: the start page opens in the desktop's browser
// with a loopback redirect address appended ("redirectUri", a CLoopbackRedirect); a redirect
// whose query holds "setupComplete=true" completes it, and the "Signed in" button of the SSO
// window covers providers that never redirect (the ticket request then shows whether it worked).
//
// Tickets, passhashes, tokens and passwords are never logged and never stored: pages are logged
// through UrlForLog, answers through AnswerForLog.
//
// Threads: the programs' GUI thread (the connection's loop); every view and completion call runs
// there, never inside the call that started the step. The connection, account, view and loop
// must outlive the controller. One request at a time: a second flow is refused while one runs.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "client/common/web/LoopbackRedirect.h"
#include "client/common/web/WebApiConnection.h"
#include "client/common/web/WebApiResponse.h"

namespace velko::web {

// What the controller needs of the account's settings.
class IOnlinePasswordAccount {
public:
    virtual ~IOnlinePasswordAccount() = default;
    virtual bool AskForPassword() const = 0;
    // Switches the question off and stores the settings; false when storing failed.
    virtual bool StoreAskForPasswordOff() = 0;
    // The settings are locked by policy: no remember box.
    virtual bool Locked() const = 0;
    virtual std::string Email() const = 0;
    virtual std::string Rcid() const = 0;
    virtual std::optional<std::string> AuthenticationKey() const = 0;
};

// The windows: the password dialog (window-modal, never exec) and the SSO window.
class IOnlinePasswordView : public IWebApiAlerts {
public:
    virtual void ShowPasswordDialog(bool rememberEnabled) = 0;
    // Indicator on, OK button and field disabled while a check runs; off again after it.
    virtual void SetChecking(bool checking) = 0;
    virtual void ShakePasswordDialog() = 0;  // also selects the password text
    virtual void ShowPasswordLocked(const std::string& text) = 0;
    virtual void ClosePasswordDialog() = 0;  // clears the field
    // The SSO window: "finish signing in in the browser", with "Signed in" and "Cancel".
    virtual void ShowSsoWindow() = 0;
    virtual void CloseSsoWindow() = 0;
};

class COnlinePasswordController {
public:
    static constexpr int32_t kCodeNoSso = 120;
    static constexpr int32_t kCodeSsoNotUsed = 1;
    static constexpr int32_t kCodePasswordLocked = 116;
    static constexpr int32_t kCodeDeviceDisabled = 69;
    static constexpr int32_t kCodeUserDisabled = 124;
    static constexpr int kHintUpdateUserInfo = 0x4000;

    struct SHooks {
        // Opens a web page in the desktop's browser (default OpenWebUrl: https pages only).
        std::function<bool(const std::string& url)> openUrl;
        // Tells an agent its settings changed (the programs post NotifyAgentSettingsChanged).
        std::function<void(const std::string& agentId, int hint)> notifySettingsChanged;
        // Branding of the texts ("$(BRAND_LONG_SERVICE)", "$(BRAND_SHORT_NAME)").
        std::function<std::string(const std::string&)> brand;
        // Quits the program after a page opened when WantTerminate is set.
        std::function<void()> terminate;
    };

    COnlinePasswordController(CWebApiConnection& connection, IOnlinePasswordAccount& account,
                              IOnlinePasswordView& view, CRunLoop loop, SHooks hooks);
    ~COnlinePasswordController();
    COnlinePasswordController(const COnlinePasswordController&) = delete;
    COnlinePasswordController& operator=(const COnlinePasswordController&) = delete;

    using TDone = std::function<void(bool authenticated)>;
    // Authenticates without opening a page; done runs once (on a later pass of the loop when a
    // request or a window is involved, at once when the settings do not ask). False (done never
    // runs) while a flow is running.
    bool AuthenticateUser(TDone done);
    // Authenticates, gets a ticket and opens the page: format holds two "%@", the web base URL
    // and the ticket. While a flow runs only the warning is logged.
    void LaunchUrl(const std::string& format, const std::string& webBaseUrl);
    // Authenticates and gets a login ticket for a page the caller builds itself; done runs once,
    // always on a later pass of the loop, with the ticket or nothing (no authentication, a refusal
    // with its alert, a network error, or a flow already running).
    using TTicketDone = std::function<void(std::optional<std::string> ticket)>;
    void GetTicket(TTicketDone done);

    // The dialog's and the SSO window's actions.
    void OkPressed(const std::string& password, bool remember);
    void CancelPressed();
    void SsoSignedInPressed();
    void SsoCancelPressed();

    void SetWantTerminate(bool value) { m_WantTerminate = value; }
    bool Authenticated() const { return m_Authenticated; }
    bool Busy() const { return m_Busy; }
    // The loopback address while the SSO waits for the browser; empty otherwise.
    std::string SsoRedirectUrl() const { return m_Redirect.RedirectUrl(); }

private:
    enum class EStep { kIdle, kBeginSso, kPasswordDialog, kVerify, kSso, kToken, kTicket };

    void Authenticate(TDone done);
    void BeginSsoAnswered(const std::string& body);
    void StartSso(const std::string& url, const std::string& token);
    void SsoFinished(bool completed);
    void VerifyAnswered(const std::string& body);
    void AuthenticationDone(bool ok);
    void RequestTicket();
    void TokenAnswered(const std::string& body);
    void TicketAnswered(const std::string& body);
    void NetworkError(const SError& error);
    void EndFlow();
    // A ticket request's answer, later on the loop.
    void DeliverTicket(TTicketDone done, std::optional<std::string> ticket);
    bool Send(const TWebApiParameters& parameters, void (COnlinePasswordController::*received)(const std::string&));

    CWebApiConnection& m_Connection;
    IOnlinePasswordAccount& m_Account;
    IOnlinePasswordView& m_View;
    CRunLoop m_Loop;
    SHooks m_Hooks;
    CLoopbackRedirect m_Redirect;

    EStep m_Step = EStep::kIdle;
    bool m_Busy = false;
    bool m_Authenticated = false;
    bool m_WantTerminate = false;
    bool m_Remember = false;
    bool m_RememberEnabled = false;
    std::string m_SsoAuthToken;
    std::string m_LaunchFormat, m_WebBaseUrl;
    TDone m_Done;
    // Set while a GetTicket flow runs: the ticket goes there instead of to a page.
    TTicketDone m_TicketDone;
    // Tells callbacks posted to the loop whether the controller still exists.
    std::shared_ptr<bool> m_Alive = std::make_shared<bool>(true);
};

// The page URL: the format's first "%@" replaced by the web base URL, the second by the ticket
// (percent-encoded, so a ticket cannot add parameters or a fragment of its own).
std::string LaunchPageUrl(const std::string& format, const std::string& webBaseUrl, const std::string& ticket);

}  // namespace velko::web
