/*
 * Gives the tray its web access: pages opened through the password prompt, tickets, one-time
 * tokens and plain commands. Requests that need the user go through one prompt, kept for the
 * account last used, while commands go over a connection shared by all. Answers arrive through
 * callbacks on the event loop. Callbacks that touch this object hold a weak pointer to m_Alive and
 * do nothing once it has expired. A one-time token combines both ways: the prompt authenticates,
 * then a command fetches the token.
 */
#include "client/statusapp/WebAccess.h"

#include "common/http/HttpClient.h"
#include "client/common/UpdateSettings.h"
#include "client/common/web/WebApiConnection.h"
#include "client/common/web/WebApiRequest.h"
#include "client/common/web/WebApiResponse.h"
#include "client/common/webui/PasswordPrompt.h"
#include "client/common/webui/WebApiAlerts.h"
#include "common/base/Logger.h"

namespace velko::statusapp {

CWebAccess::CWebAccess(platform::CEventLoop& loop, client::AccountList& accounts, SHooks hooks)
    : m_Loop(loop), m_Accounts(accounts), m_Hooks(std::move(hooks)),
      m_Alerts(std::make_unique<velko::ui::CWebApiAlerts>()), m_Http(std::make_unique<CCurlHttpClient>()) {
    // Unset hooks are filled in before the connection below needs the address. The defaults read
    // the settings at each call, so they follow a later change.
    if (!m_Hooks.apiBaseUrl)
        m_Hooks.apiBaseUrl = [] { return web::ApiBaseUrl(client::zmrUpdateSettings::settings().apiServerName()); };
    if (!m_Hooks.webBaseUrl) m_Hooks.webBaseUrl = [] { return client::zmrUpdateSettings::settings().webServerName(); };
    if (!m_Hooks.caFile.empty()) m_Http->SetCaFile(m_Hooks.caFile);
    CRunLoop runLoop(&m_Loop);
    // A failed start is only logged; construction goes on and the connection is still created.
    if (!m_Http->Initialize(runLoop)) VLOG(1, "ERROR: the web client cannot start");
    m_Connection = std::make_unique<web::CWebApiConnection>(*m_Http, runLoop, m_Hooks.apiBaseUrl());
}

// The connection holds a reference to the HTTP client, so it goes before the client is halted. The
// event loop belongs to the caller and must still exist here.
CWebAccess::~CWebAccess() {
    *m_Alive = false;
    m_Prompt.reset();
    m_Connection.reset();
    web::HaltHttpClient(*m_Http, m_Loop);
}

// An empty or unknown agent id falls back to the default account, so null means that there is no
// account at all. The result points into the account list and is not owned.
client::zmrAgentSettings* CWebAccess::SettingsFor(const std::string& agentId) {
    if (!agentId.empty())
        if (std::shared_ptr<client::Account> account = m_Accounts.accountForAgentID(agentId))
            return &account->agentSettings();
    if (m_Accounts.count() == 0) return nullptr;
    return &m_Accounts.defaultConfig();
}

// One prompt is kept and reused while the same settings object is asked for. Another account
// replaces it, which ends the life of pointers returned earlier; callers use the result at once
// and do not store it.
velko::ui::CPasswordPrompt* CWebAccess::PromptFor(client::zmrAgentSettings& settings) {
    if (!m_Prompt || m_PromptSettings != &settings) {
        m_Prompt.reset();
        m_Prompt = std::make_unique<velko::ui::CPasswordPrompt>(m_Loop, settings, m_Hooks.apiBaseUrl(), nullptr, m_Hooks.caFile);
        m_PromptSettings = &settings;
    }
    return m_Prompt.get();
}

void CWebAccess::LaunchUrl(const std::string& format, const std::string& account, bool wantTerminate) {
    client::zmrAgentSettings* settings = SettingsFor(account);
    if (!settings) {
        VLOG(1, "ERROR: no account to open the web page for");
        return;
    }
    std::function<void()> terminate;
    // Left empty unless wanted, so the prompt gets no means of ending the program.
    if (wantTerminate) terminate = m_Hooks.terminate;
    PromptFor(*settings)->LaunchUrl(format, m_Hooks.webBaseUrl(), std::move(terminate));
}

// Without an account done runs before this returns, so a caller must be ready for its answer
// inside the call.
void CWebAccess::Authenticate(const std::string& agentId, std::function<void(bool passed)> done) {
    client::zmrAgentSettings* settings = SettingsFor(agentId);
    if (!settings) {
        done(false);
        return;
    }
    PromptFor(*settings)->Authenticate(std::move(done));
}

// Without an account the answer comes from a timer on the loop, after this has returned, unlike in
// Authenticate and GetOneTimeToken.
void CWebAccess::GetTicket(std::function<void(std::optional<std::string> ticket)> done) {
    client::zmrAgentSettings* settings = SettingsFor(std::string());
    if (!settings) {
        std::weak_ptr<bool> alive = m_Alive;
        m_Loop.AddTimer(m_Loop.Now(), 0, [alive, done = std::move(done)] {
            if (!alive.expired()) done(std::nullopt);
        });
        return;
    }
    PromptFor(*settings)->GetTicket(std::move(done));
}

void CWebAccess::SendCommand(const TEventPairs& command, std::function<void(CResult<std::string>)> done) {
    // Read again for each command, so that a changed server address applies from the next one on.
    m_Connection->SetBaseUrl(m_Hooks.apiBaseUrl());
    const std::string name = command.empty() ? std::string() : command.front().second;
    // Three callbacks may deliver the answer: success, error, and the timer for a request that was
    // not sent. They share one copy of done, since it can be moved only once.
    auto shared = std::make_shared<std::function<void(CResult<std::string>)>>(std::move(done));
    CResult<void> sent = m_Connection->SendCommand(
        web::TWebApiParameters(command.begin(), command.end()),
        [shared](const std::string& body) { (*shared)(body); },
        [shared](const SError& error) { (*shared)(error); });
    if (sent) return;
    // The answer comes later even when the request never left, as it would from the service.
    const SError error = sent.Error();
    std::weak_ptr<bool> alive = m_Alive;
    m_Loop.AddTimer(m_Loop.Now(), 0, [alive, shared, error] {
        if (!alive.expired()) (*shared)(error);
    });
    VLOG(1, "ERROR: web command " << name << " not sent: " << error.Text());
}

// Authenticates first and asks for the token only if that passed. A refusal gives nullopt without
// sending a command.
void CWebAccess::GetOneTimeToken(bool wantTerminate, std::function<void(std::optional<std::string>)> done) {
    client::zmrAgentSettings* settings = SettingsFor(std::string());
    if (!settings) {
        done(std::nullopt);
        return;
    }
    (void)wantTerminate;  // the page that may end the program comes later, with its own request
    // Copied as text, so the later callback does not depend on the settings object.
    const std::string rcid = settings->rcid();
    std::weak_ptr<bool> alive = m_Alive;
    // mutable is needed because done is moved on into the callback of the second request.
    PromptFor(*settings)->Authenticate([this, alive, rcid, done = std::move(done)](bool ok) mutable {
        if (alive.expired()) return;
        if (!ok) {
            done(std::nullopt);
            return;
        }
        const web::TWebApiParameters command = web::CreateOnetimeTokenCommand(rcid);
        SendCommand(TEventPairs(command.begin(), command.end()),
                    [this, alive, done = std::move(done)](CResult<std::string> body) {
                        if (!alive.expired()) TokenAnswered(std::move(body), done);
                    });
    });
}

// Three results are possible: a failed request shows an alert, an answer without a token is
// logged, and a token is passed on. done is called exactly once in each.
void CWebAccess::TokenAnswered(CResult<std::string> body, const std::function<void(std::optional<std::string>)>& done) {
    if (!body) {
        // As the password question's own requests report theirs.
        const std::string reason = body.Error().Text();
        m_Alerts->ShowAlert(web::IWebApiAlerts::EStyle::kWarning, "Network error.",
                            reason.empty() ? std::string("Connection Failed") : "Connection failed! Error - " + reason,
                            "OK");
        done(std::nullopt);
        return;
    }
    std::optional<web::CWebApiResponse> answer = web::CWebApiResponse::Parse(body.Value(), m_Alerts.get());
    // An answer that cannot be parsed and one without the element both end as an empty token, so a
    // single check covers them. Only a parsed answer can log its own error.
    const std::string token = answer ? answer->StringParameterValue("commandResponse/onetimetoken", "") : "";
    if (token.empty()) {
        if (answer) answer->WriteErrorToLog();
        VLOG(1, "ERROR: No one-time token received");
        done(std::nullopt);
        return;
    }
    done(token);
}

// Works from the key stored for the default account and sends no request itself. A missing key and
// an empty one are treated alike, so no hash is made from an empty key.
std::optional<std::string> CWebAccess::PassHashFromToken(const std::string& token) {
    client::zmrAgentSettings* settings = SettingsFor(std::string());
    if (!settings) return std::nullopt;
    const std::optional<std::string> key = settings->readAuthenticationKey();
    if (!key || key->empty()) {
        VLOG(1, "ERROR: No authentication key stored");
        return std::nullopt;
    }
    return web::PassHashFromToken(*key, token);
}

}  // namespace velko::statusapp
