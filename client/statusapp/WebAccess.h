#pragma once
// The tray's web side: pages of the web front end opened logged in (the account's password
// question or single sign-on first, when its settings ask for it), the commands it sends to the
// web API, and one-time tokens with their pass hashes for the commands that need a secret.
//
// Alerts (an answer that is no web-API answer, a request that failed on its way) are message boxes
// of their own (the tray has no main window): plain text, and one box for an alert repeated while
// it is open.
//
// Thread: the GUI thread, whose loop completes the web requests. The accounts outlive it.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "client/statusapp/Accounts.h"
#include "client/statusapp/events/Ports.h"
#include "platform/runloop/EventLoop.h"

namespace velko {
class CCurlHttpClient;
}
namespace velko::web {
class CWebApiConnection;
}
namespace velko::ui {
class CPasswordPrompt;
class CWebApiAlerts;
}

namespace velko::statusapp {

class CWebAccess final : public IWebAccess {
public:
    struct SHooks {
        std::string caFile;               // the certificates trusted (tests); empty: the system's
        std::function<void()> terminate;  // the program's end, after a page asked for it opened
        // The web API's and the web front end's base addresses (default: the server settings).
        std::function<std::string()> apiBaseUrl;
        std::function<std::string()> webBaseUrl;
    };
    CWebAccess(platform::CEventLoop& loop, client::AccountList& accounts, SHooks hooks);
    ~CWebAccess() override;
    CWebAccess(const CWebAccess&) = delete;
    CWebAccess& operator=(const CWebAccess&) = delete;

    void GetOneTimeToken(bool wantTerminate, std::function<void(std::optional<std::string>)> done) override;
    std::optional<std::string> PassHashFromToken(const std::string& token) override;
    void SendCommand(const TEventPairs& command, std::function<void(CResult<std::string>)> done) override;
    void LaunchUrl(const std::string& format, const std::string& account, bool wantTerminate) override;
    // The online password check of the agent's account (empty or unknown: the first); done(true)
    // once passed, or at once when the account does not ask.
    void Authenticate(const std::string& agentId, std::function<void(bool passed)> done);
    // A login ticket of the first account, after its password check; done runs once, later, with
    // nothing when there is no account, no check passed or the service gave none.
    void GetTicket(std::function<void(std::optional<std::string> ticket)> done);
    // The alerts' boxes (tests).
    velko::ui::CWebApiAlerts& Alerts() { return *m_Alerts; }

private:
    // The account of an agent id; empty or unknown: the first.
    client::zmrAgentSettings* SettingsFor(const std::string& agentId);
    // The prompt of the account, made again when another account asks.
    velko::ui::CPasswordPrompt* PromptFor(client::zmrAgentSettings& settings);
    void TokenAnswered(CResult<std::string> body, const std::function<void(std::optional<std::string>)>& done);

    platform::CEventLoop& m_Loop;
    client::AccountList& m_Accounts;
    SHooks m_Hooks;
    std::unique_ptr<velko::ui::CWebApiAlerts> m_Alerts;
    std::unique_ptr<CCurlHttpClient> m_Http;
    std::unique_ptr<web::CWebApiConnection> m_Connection;
    std::unique_ptr<velko::ui::CPasswordPrompt> m_Prompt;
    const client::zmrAgentSettings* m_PromptSettings = nullptr;
    std::shared_ptr<bool> m_Alive = std::make_shared<bool>(true);
};

}  // namespace velko::statusapp
