/*
 * Connects the shared online-password controller to Qt dialogs and to an account's settings. The
 * public calls go straight to the controller, which calls back into the same object: as a view to
 * show, change and hide the dialogs, and as an account to read the settings and switch the
 * question off. User input returns to the controller through signal connections, so the decisions
 * stay there and the dialogs only display. The dialogs are built when first needed and then hidden
 * and shown again, so view calls can arrive before one exists.
 */
#include "client/common/webui/PasswordPrompt.h"

#include <QCheckBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "common/http/HttpClient.h"
#include "client/common/web/WebApiRequest.h"
#include "client/common/webui/WebApiAlerts.h"
#include "common/base/Logger.h"
#include "common/notify/Notifications.h"
#include "common/system/DesktopOpen.h"

namespace velko::ui {

CPasswordPrompt::CPasswordPrompt(platform::CEventLoop& loop, client::zmrAgentSettings& settings,
                                 const std::string& apiBaseUrl, QWidget* parent, const std::string& caFile)
    : QObject(nullptr), m_Loop(loop), m_Settings(settings), m_Parent(parent),
      m_Alerts(std::make_unique<CWebApiAlerts>(parent)), m_Http(std::make_unique<CCurlHttpClient>()) {
    CRunLoop runLoop(&loop);
    if (!caFile.empty()) m_Http->SetCaFile(caFile);
    // A client that cannot start is only logged. The prompt is still built completely, so the
    // other methods may rely on m_Controller being set.
    if (!m_Http->Initialize(runLoop)) VLOG(1, "Password prompt: the web client cannot start");
    m_Connection = std::make_unique<web::CWebApiConnection>(*m_Http, runLoop, apiBaseUrl);
    web::COnlinePasswordController::SHooks hooks;
    hooks.notifySettingsChanged = [](const std::string& agentId, int hint) {
        NotifyAgentSettingsChanged(agentId, hint);
    };
    // The service tells which computer a visit came from.
    hooks.openUrl = [this](const std::string& url) { return OpenWebUrl(web::WithSourceRcid(url, m_Settings.rcid())); };
    // Looks at m_Terminate when the hook runs and not when it is made, because LaunchUrl sets it
    // after construction. An empty function is skipped, since calling one would throw.
    hooks.terminate = [this] {
        if (m_Terminate) m_Terminate();
    };
    // The prompt passes itself in both roles. The bases are private, so the conversions to them
    // are only possible inside the class.
    m_Controller = std::make_unique<web::COnlinePasswordController>(
        *m_Connection, static_cast<web::IOnlinePasswordAccount&>(*this), static_cast<web::IOnlinePasswordView&>(*this),
        runLoop, std::move(hooks));
}

CPasswordPrompt::~CPasswordPrompt() {
    // Taken down from the user to the used: the controller holds a reference to the connection and
    // the connection one to the client. The member order alone would not place the halt of the
    // client after the first two.
    m_Controller.reset();
    m_Connection.reset();
    web::HaltHttpClient(*m_Http, m_Loop);
}

void CPasswordPrompt::Authenticate(std::function<void(bool)> done) {
    // When a question is already open the controller refuses, and done is then not called.
    if (!m_Controller->AuthenticateUser(std::move(done))) VLOG(2, "Password prompt: a question is already open");
}

void CPasswordPrompt::LaunchUrl(const std::string& format, const std::string& webBaseUrl,
                                std::function<void()> terminate) {
    m_Terminate = std::move(terminate);
    // An empty function converts to false, so without a terminate callback the controller is told
    // that no ending is wanted. Set before the launch, which depends on it.
    m_Controller->SetWantTerminate(bool(m_Terminate));
    m_Controller->LaunchUrl(format, webBaseUrl);
}

void CPasswordPrompt::GetTicket(std::function<void(std::optional<std::string>)> done) {
    m_Controller->GetTicket(std::move(done));
}

void CPasswordPrompt::MakeDialog() {
    // Builds the dialog once; later questions reuse the same widgets, so whatever must not carry
    // over has to be reset when it is shown or closed.
    if (m_Dialog) return;
    m_Dialog = new QDialog(m_Parent);
    m_Dialog->setWindowTitle(tr("Brimo Quillfen"));
    // Blocks input to the parent window only. Together with show() instead of exec() the call
    // returns at once and the loop goes on driving the web requests.
    m_Dialog->setWindowModality(Qt::WindowModal);
    m_Dialog->setAccessibleName(tr("Online password"));
    // Stable names for the accessibility tree and the test automation.
    m_Dialog->setObjectName("online_password_dialog");
    auto* layout = new QVBoxLayout(m_Dialog);
    m_Message = new QLabel(tr("Enter the password of your online account."), m_Dialog);
    m_Message->setWordWrap(true);
    m_Message->setObjectName("online_password_message");
    layout->addWidget(m_Message);
    m_Password = new QLineEdit(m_Dialog);
    m_Password->setEchoMode(QLineEdit::Password);
    m_Password->setAccessibleName(tr("Password"));
    m_Password->setObjectName("online_password");
    layout->addWidget(m_Password);
    m_Remember = new QCheckBox(tr("Remember the password"), m_Dialog);
    m_Remember->setObjectName("online_password_remember");
    layout->addWidget(m_Remember);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, m_Dialog);
    m_Ok = buttons->button(QDialogButtonBox::Ok);
    m_Ok->setObjectName("online_password_ok");
    buttons->button(QDialogButtonBox::Cancel)->setObjectName("online_password_cancel");
    layout->addWidget(buttons);
    // OK does not close the dialog: it stays open while the password is checked, and the
    // controller hides it through ClosePasswordDialog. With this as the context object the
    // connection ends with the prompt, which matters because the dialog belongs to the parent
    // window and can outlive it.
    connect(buttons, &QDialogButtonBox::accepted, this, [this] {
        m_Controller->OkPressed(m_Password->text().toStdString(), m_Remember->isChecked());
    });
    // Escape and the window's close button answer Cancel too.
    connect(m_Dialog, &QDialog::rejected, this, [this] { m_Controller->CancelPressed(); });
}

void CPasswordPrompt::ShowAlert(EStyle style, const std::string& title, const std::string& message,
                                const std::string& button) {
    m_Alerts->ShowAlert(style, title, message, button);
}

void CPasswordPrompt::ShowPasswordDialog(bool rememberEnabled) {
    MakeDialog();
    m_Remember->setVisible(rememberEnabled);
    // A tick from an earlier question does not carry over; this also matters when the box is
    // hidden, because OK reads its state either way.
    m_Remember->setChecked(false);
    m_Dialog->show();
    m_Password->setFocus();
}

void CPasswordPrompt::SetChecking(bool checking) {
    if (!m_Dialog) return;
    // Stops a second OK and changes to the text while a check is running; the same call with false
    // opens both again.
    m_Ok->setEnabled(!checking);
    m_Password->setEnabled(!checking);
}

// Nothing moves here: a wrong password is told by the message text, and the old entry is selected
// so that typing replaces it.
void CPasswordPrompt::ShakePasswordDialog() {
    if (!m_Dialog) return;
    m_Message->setText(tr("The password is not correct. Try again."));
    m_Password->selectAll();
}

void CPasswordPrompt::ShowPasswordLocked(const std::string& text) {
    // Without a dialog there is no label either, so the text is dropped.
    if (m_Dialog) m_Message->setText(QString::fromStdString(text));
}

void CPasswordPrompt::ClosePasswordDialog() {
    if (!m_Dialog) return;
    // The dialog is kept for the next question, so the typed password must not stay in its field.
    m_Password->clear();
    // hide(), not reject(): the rejected signal is the user's Cancel.
    m_Dialog->hide();
}

void CPasswordPrompt::ShowSsoWindow() {
    if (!m_SsoWindow) {
        m_SsoWindow = new QDialog(m_Parent);
        m_SsoWindow->setWindowTitle(tr("Brimo Quillfen"));
        m_SsoWindow->setAccessibleName(tr("Single sign-on"));
        auto* layout = new QVBoxLayout(m_SsoWindow);
        layout->addWidget(new QLabel(tr("Finish signing in in your browser."), m_SsoWindow));
        auto* buttons = new QDialogButtonBox(m_SsoWindow);
        auto* signedIn = buttons->addButton(tr("Signed in"), QDialogButtonBox::AcceptRole);
        buttons->addButton(QDialogButtonBox::Cancel);
        layout->addWidget(buttons);
        // The click only tells the controller that the user is done in the browser. The window
        // stays until CloseSsoWindow hides it.
        connect(signedIn, &QPushButton::clicked, this, [this] { m_Controller->SsoSignedInPressed(); });
        connect(m_SsoWindow, &QDialog::rejected, this, [this] { m_Controller->SsoCancelPressed(); });
    }
    m_SsoWindow->show();
}

void CPasswordPrompt::CloseSsoWindow() {
    if (m_SsoWindow) m_SsoWindow->hide();
}

bool CPasswordPrompt::AskForPassword() const { return m_Settings.askForPassword(); }

bool CPasswordPrompt::StoreAskForPasswordOff() {
    // Only this key: whatever else the settings object holds is the window's to save.
    client::zmrAgentSettings change(m_Settings.path().substr(0, m_Settings.path().rfind('/')));
    // The change goes to the file through a separate object first, and the shared settings follow
    // only after store() succeeded. If writing fails, the settings in memory still ask for the
    // password, as the file does. The folder is the path up to its last slash: "/a/b/file" gives
    // "/a/b".
    change.setAskForPassword(false);
    if (!change.store()) return false;
    m_Settings.setAskForPassword(false);
    return true;
}

bool CPasswordPrompt::Locked() const { return m_Settings.agentConfigLockedEnabled(); }
std::string CPasswordPrompt::Email() const { return m_Settings.email(); }
std::string CPasswordPrompt::Rcid() const { return m_Settings.rcid(); }
std::optional<std::string> CPasswordPrompt::AuthenticationKey() const {
    return m_Settings.readAuthenticationKey();  // a reference member: the settings are not const here
}

}  // namespace velko::ui
