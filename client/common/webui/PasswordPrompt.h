#pragma once
// The online-password question of an account, through the shared online-password controller (the
// password checked with the web API, or the account's single sign-on in the browser): the
// settings window asks it before "ask for the password" goes off, the tray before a page of the
// web front end opens logged in. Its views are a small password dialog and the single sign-on
// window, both non-modal: the answer comes by callback and the GUI loop never waits.
//
// GUI thread; the loop drives the web requests. The settings object outlives the prompt.
#include <QObject>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "client/common/AgentSettings.h"
#include "client/common/web/OnlinePassword.h"
#include "platform/runloop/EventLoop.h"

class QCheckBox;
class QDialog;
class QLabel;
class QLineEdit;
class QPushButton;
class QWidget;

namespace velko {
class CCurlHttpClient;
}

namespace velko::ui {

class CWebApiAlerts;

class CPasswordPrompt : public QObject, private web::IOnlinePasswordView, private web::IOnlinePasswordAccount {
    Q_OBJECT
public:
    // apiBaseUrl: the web API's base address; parent: the window the dialogs belong to (none: they
    // are windows of their own). The prompt itself is not the window's child: its owner ends it
    // before the window. caFile: the certificates the web client trusts (tests); empty: the
    // system's.
    CPasswordPrompt(platform::CEventLoop& loop, client::zmrAgentSettings& settings, const std::string& apiBaseUrl,
                    QWidget* parent, const std::string& caFile = std::string());
    ~CPasswordPrompt() override;

    // done(authenticated) runs once, later; nothing runs while a question is already open.
    void Authenticate(std::function<void(bool)> done);
    // Authenticates, asks for a login ticket and opens the page of format (two "%@": the web
    // base address, the ticket) in the browser; terminate, when given, runs once it opened. A
    // request while another runs is only logged.
    void LaunchUrl(const std::string& format, const std::string& webBaseUrl, std::function<void()> terminate = {});
    // Authenticates and gets a login ticket; done runs once, later, with it or without.
    void GetTicket(std::function<void(std::optional<std::string>)> done);
    // The password dialog (tests).
    QDialog* PasswordDialog() { return m_Dialog; }

private:
    // IOnlinePasswordView
    void ShowAlert(EStyle style, const std::string& title, const std::string& message,
                   const std::string& button) override;
    void ShowPasswordDialog(bool rememberEnabled) override;
    void SetChecking(bool checking) override;
    void ShakePasswordDialog() override;
    void ShowPasswordLocked(const std::string& text) override;
    void ClosePasswordDialog() override;
    void ShowSsoWindow() override;
    void CloseSsoWindow() override;
    // IOnlinePasswordAccount
    bool AskForPassword() const override;
    bool StoreAskForPasswordOff() override;
    bool Locked() const override;
    std::string Email() const override;
    std::string Rcid() const override;
    std::optional<std::string> AuthenticationKey() const override;

    void MakeDialog();

    platform::CEventLoop& m_Loop;
    client::zmrAgentSettings& m_Settings;
    QWidget* m_Parent;
    // The controller's alerts: plain text, one box per alert open at a time.
    std::unique_ptr<CWebApiAlerts> m_Alerts;
    std::unique_ptr<CCurlHttpClient> m_Http;
    std::unique_ptr<web::CWebApiConnection> m_Connection;
    std::unique_ptr<web::COnlinePasswordController> m_Controller;
    std::function<void()> m_Terminate;
    QDialog* m_Dialog = nullptr;
    QLineEdit* m_Password = nullptr;
    QCheckBox* m_Remember = nullptr;
    QLabel* m_Message = nullptr;
    QPushButton* m_Ok = nullptr;
    QDialog* m_SsoWindow = nullptr;
};

}  // namespace velko::ui
