/*
 * Builds the set-up wizard and the small remote-deployment window, and shows what the controller
 * asks for. User actions go to m_Controller; the controller answers through the ISetupView
 * methods, which choose a page, fill it, or open an alert or a sheet. Pages sit in a stack whose
 * index is the page number, so the order in which they are added matters. m_Wizard tells which of
 * the two windows is in use. At most one sheet is current, held in m_Sheet, and its answer counts
 * only while it is still there.
 */
#include "client/setup/ui/SetupWindow.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QDialog>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QStackedWidget>
#include <QSystemTrayIcon>
#include <QTableWidget>
#include <QVBoxLayout>

#include "client/common/ui/AutomationNames.h"
#include "client/common/ui/Branding.h"
#include "client/common/ui/MessageBox.h"
#include "common/base/Logger.h"

namespace velko::setup {

namespace {

// The banner's blue, as the service's other set-up screens show it.
constexpr char kBannerStyle[] = "background-color: #199ED9; color: #FFFFFF; padding: 12px;";
constexpr char kErrorStyle[] = "color: #C62828;";

QString Q(const std::string& text) { return QString::fromStdString(text); }

// The text can be selected with the mouse, so a user can copy an instruction or an error.
QLabel* WrappedLabel(const QString& text, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setWordWrap(true);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    return label;
}

// Lightness runs from 0 to 255, so the lower half counts as dark. The tray image is drawn in white
// there and in blue otherwise.
bool DarkPalette(const QPalette& palette) { return palette.color(QPalette::Window).lightness() < 128; }

}  // namespace

QPixmap TrayImage(bool white) {
    QPixmap image(38, 38);  // 19 × 19 points at twice the density, scaled down where needed
    // Set before the painter starts, so the coordinates below are points from 0 to 19, not pixels.
    // The ring runs from 2.5 to 16.5 and the dot from 7 to 12; both are centred on 9.5.
    image.setDevicePixelRatio(2.0);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    const QColor ink = white ? QColor(Qt::white) : QColor(0x19, 0x9E, 0xD9);
    painter.setPen(QPen(ink, 2.0));
    painter.setBrush(Qt::NoBrush);
    painter.drawEllipse(QRectF(2.5, 2.5, 14, 14));
    painter.setBrush(ink);
    painter.drawEllipse(QRectF(7, 7, 5, 5));
    return image;
}

// --- Remote-deployment window

CRemoteDeploymentWindow::CRemoteDeploymentWindow(QWidget* parent) : QWidget(parent, Qt::Window) {
    setObjectName(QStringLiteral("remote_deployment"));
    setWindowTitle(tr("Remote Deployment"));
    setAccessibleName(windowTitle());
    auto* layout = new QVBoxLayout(this);
    auto* intro = WrappedLabel(tr("$(BRAND_SHORT_NAME) is being set up by your administrator."), this);
    layout->addWidget(intro);
    // Starts empty; SetRemoteDeploymentAction writes the text through currentAction().
    m_Action = WrappedLabel(QString(), this);
    m_Action->setObjectName(QStringLiteral("remote_current_action"));
    m_Action->setAccessibleName(tr("What the installation waits for"));
    layout->addWidget(m_Action);
    auto* retryRow = new QHBoxLayout();
    auto* retryTitle = new QLabel(tr("Next check in:"), this);
    m_Retry = new QLabel(this);
    m_Retry->setObjectName(QStringLiteral("remote_retry_timer"));
    m_Retry->setAccessibleName(tr("Time until the next check"));
    retryTitle->setBuddy(m_Retry);
    retryRow->addWidget(retryTitle);
    retryRow->addWidget(m_Retry, 1);
    layout->addLayout(retryRow);
    auto* buttons = new QHBoxLayout();
    m_Hide = new QPushButton(tr("Hide"), this);
    m_Hide->setObjectName(QStringLiteral("remote_hide"));
    m_RetryNow = new QPushButton(tr("Retry Now"), this);
    m_RetryNow->setObjectName(QStringLiteral("remote_retry_now"));
    m_ManualSetup = new QPushButton(tr("Manual Setup"), this);
    m_ManualSetup->setObjectName(QStringLiteral("remote_manual_setup"));
    m_Exit = new QPushButton(tr("Exit Setup"), this);
    m_Exit->setObjectName(QStringLiteral("remote_exit"));
    // Only Hide is connected in this class. CSetupWindow connects the other three, because their
    // actions belong to the controller.
    for (QPushButton* button : {m_Hide, m_RetryNow, m_ManualSetup, m_Exit}) buttons->addWidget(button);
    layout->addLayout(buttons);
    // The manual set-up stays out of reach while the administrator's set-up runs.
    m_ManualSetup->hide();
    // Hides the window without ending the wait; Check Status in the tray menu brings it back.
    connect(m_Hide, &QPushButton::clicked, this, &QWidget::hide);
    // Done last, when the labels with their brand placeholders and the named buttons exist.
    ui::CBranding::Instance().Process(this);
    ui::AssignAutomationNames(this);
}

// --- Wizard

CSetupWindow::CSetupWindow(SSetupWindowOptions options, QWidget* parent)
    : QWidget(parent), m_Options(std::move(options)), m_Remote(std::make_unique<CRemoteDeploymentWindow>()) {
    // m_Remote was created without a parent and belongs to the unique_ptr. It is a window of its
    // own, so it can be shown while the wizard is hidden.
    setObjectName(QStringLiteral("setup_window"));
    setWindowTitle(ui::CBranding::Instance().ProcessString(QStringLiteral("$(BRAND_SHORT_NAME) Setup")));
    setAccessibleName(windowTitle());
    setMinimumSize(560, 420);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 12);
    m_Title = new QLabel(this);
    m_Title->setObjectName(QStringLiteral("setup_title"));
    m_Title->setAccessibleName(tr("Page title"));
    m_Title->setStyleSheet(kBannerStyle);
    // One and a half times the standard size, so 10 points become 15; the user's own font setting
    // still counts.
    QFont big = m_Title->font();
    big.setPointSizeF(big.pointSizeF() * 1.5);
    big.setBold(true);
    m_Title->setFont(big);
    m_Title->setMinimumHeight(65);
    layout->addWidget(m_Title);

    m_Pages = new QStackedWidget(this);
    m_Pages->setObjectName(QStringLiteral("setup_pages"));
    // The order of these calls gives the page numbers: credentials 0, team 1, two-factor 2,
    // agreements 3 and 4, backup 5 and 6, complete 7. ShowPage uses the number directly as the
    // index, so a page added in between shifts all that follow.
    m_Pages->addWidget(BuildCredentialsPage());
    m_Pages->addWidget(BuildTeamPage());
    m_Pages->addWidget(BuildTwoFactorPage());
    m_Pages->addWidget(BuildAgreementPage(true));
    m_Pages->addWidget(BuildAgreementPage(false));
    for (int page : {kPageBackupConfiguration, kPageCalculatingStorage}) {
        // Without a provider, or when it returns null for a page, a placeholder takes the place.
        // Leaving the page out would move the complete page away from index 7.
        QWidget* widget = m_Options.backupPages ? m_Options.backupPages->CreatePage(page, m_BackupWizard) : nullptr;
        m_Pages->addWidget(widget ? widget : BuildPlaceholderPage(page));
    }
    m_Pages->addWidget(BuildCompletePage());
    auto* body = new QVBoxLayout();
    body->setContentsMargins(20, 12, 20, 0);
    body->addWidget(m_Pages, 1);
    m_Progress = new QProgressBar(this);
    m_Progress->setObjectName(QStringLiteral("setup_progress"));
    m_Progress->setAccessibleName(tr("Working"));
    // Equal limits make Qt draw a moving busy bar without a percentage; SetBusy shows and hides
    // it.
    m_Progress->setRange(0, 0);
    m_Progress->setTextVisible(false);
    m_Progress->hide();
    body->addWidget(m_Progress);
    auto* buttons = new QHBoxLayout();
    m_GoBack = new QPushButton(tr("Go Back"), this);
    m_GoBack->setObjectName(QStringLiteral("setup_go_back"));
    m_GoBack->setEnabled(false);
    m_Continue = new QPushButton(tr("Continue"), this);
    m_Continue->setObjectName(QStringLiteral("setup_continue"));
    m_Continue->setDefault(true);
    buttons->addStretch(1);
    buttons->addWidget(m_GoBack);
    buttons->addWidget(m_Continue);
    body->addLayout(buttons);
    layout->addLayout(body, 1);

    connect(m_Continue, &QPushButton::clicked, this, &CSetupWindow::ContinueClicked);
    connect(m_GoBack, &QPushButton::clicked, this, [this] {
        // The handlers look at m_Controller when they run, not when they are connected, so a
        // controller set after construction is reached and clicks before that do nothing.
        if (m_Controller) m_Controller->GoBack();
    });

    // The remote-deployment window's actions.
    connect(m_Remote->retryNowButton(), &QPushButton::clicked, this, [this] {
        if (m_Controller) m_Controller->RetryNow();
    });
    connect(m_Remote->manualSetupButton(), &QPushButton::clicked, this, [this] {
        if (m_Controller) m_Controller->ManualSetup();
    });
    connect(m_Remote->exitButton(), &QPushButton::clicked, this, [this] {
        if (m_Controller) m_Controller->Exit();
    });
    // Builds only the menu. The icon is made in ShowWizard, the first time it is needed.
    BuildTray();

    // Branding and automation names come after the pages, buttons and menu, so that these are all
    // there to be processed.
    ui::CBranding::Instance().Process(this);
    ui::RegisterBrandedWindow(this);
    ui::AssignAutomationNames(this);
}

CSetupWindow::~CSetupWindow() {
    // CloseSheet forgets the sheet before closing it, so its finished handler does not call the
    // controller while this window is being destroyed.
    CloseSheet();
    if (m_Tray) m_Tray->hide();
}

// One page serves three steps: user name, team key and password. m_UserName also takes the team
// key. ShowCredentials switches the labels and the visibility; the page starts in the user name
// state.
QWidget* CSetupWindow::BuildCredentialsPage() {
    auto* page = new QWidget(this);
    page->setObjectName(QStringLiteral("page_credentials"));
    auto* layout = new QVBoxLayout(page);
    auto* intro = WrappedLabel(tr("Sign in with your $(BRAND_SHORT_NAME) account to set up this computer."), page);
    layout->addWidget(intro);
    m_UserNameLabel = new QLabel(tr("User name:"), page);
    m_UserName = new QLineEdit(page);
    m_UserName->setObjectName(QStringLiteral("setup_user_name"));
    m_UserName->setAccessibleName(tr("User name"));
    m_UserNameLabel->setBuddy(m_UserName);
    m_Email = new QLabel(page);
    m_Email->setObjectName(QStringLiteral("setup_email"));
    m_Email->setAccessibleName(tr("Signing in as"));
    m_PasswordLabel = new QLabel(tr("Password:"), page);
    m_Password = new QLineEdit(page);
    m_Password->setObjectName(QStringLiteral("setup_password"));
    m_Password->setAccessibleName(tr("Password"));
    m_Password->setEchoMode(QLineEdit::Password);
    m_PasswordLabel->setBuddy(m_Password);
    m_TeamKeyInfo = WrappedLabel(
        tr("Enter the team key your administrator gave you. This computer is then registered to the team once the "
           "administrator approves it."),
        page);
    m_TeamKeyInfo->setObjectName(QStringLiteral("setup_team_key_info"));
    m_UseTeamKey = new QCheckBox(tr("I have a &team key"), page);
    m_UseTeamKey->setObjectName(QStringLiteral("setup_use_team_key"));
    // The list type is spelled out because labels, line edits and a check box are different
    // pointer types, from which none can be deduced.
    for (QWidget* widget : std::initializer_list<QWidget*>{m_UserNameLabel, m_UserName, m_Email, m_PasswordLabel,
                                                           m_Password, m_TeamKeyInfo, m_UseTeamKey})
        layout->addWidget(widget);
    layout->addStretch(1);
    m_Email->hide();
    m_PasswordLabel->hide();
    m_Password->hide();
    m_TeamKeyInfo->hide();

    // textChanged fires for changes made by code as well as by typing. When ShowCredentials clears
    // the password field, the controller's copy is therefore cleared through the handler below.
    connect(m_UserName, &QLineEdit::textChanged, this, [this](const QString& text) {
        if (m_Controller) m_Controller->SetUserName(text.toStdString());
    });
    connect(m_Password, &QLineEdit::textChanged, this, [this](const QString& text) {
        if (m_Controller) m_Controller->SetPassword(text.toStdString());
    });
    // toggled also fires on setChecked, which is why ShowCredentials blocks the box's signals
    // while it sets the mark.
    connect(m_UseTeamKey, &QCheckBox::toggled, this, &CSetupWindow::TeamKeyToggled);
    return page;
}

QWidget* CSetupWindow::BuildTeamPage() {
    auto* page = new QWidget(this);
    page->setObjectName(QStringLiteral("page_team"));
    auto* layout = new QVBoxLayout(page);
    auto* intro = WrappedLabel(tr("Your user name belongs to several teams. Choose the team this computer joins:"), page);
    layout->addWidget(intro);
    m_Teams = new QTableWidget(0, 2, page);
    m_Teams->setObjectName(QStringLiteral("setup_teams"));
    m_Teams->setAccessibleName(tr("Teams"));
    m_Teams->setHorizontalHeaderLabels({tr("Team"), tr("E-mail")});
    m_Teams->horizontalHeader()->setStretchLastSection(true);
    m_Teams->verticalHeader()->hide();
    m_Teams->setSelectionBehavior(QAbstractItemView::SelectRows);
    m_Teams->setSelectionMode(QAbstractItemView::SingleSelection);
    m_Teams->setEditTriggers(QAbstractItemView::NoEditTriggers);
    // Tab moves on to the next control instead of walking through the cells, so the keyboard can
    // leave the table.
    m_Teams->setTabKeyNavigation(false);
    intro->setBuddy(m_Teams);
    layout->addWidget(m_Teams, 1);
    connect(m_Teams, &QTableWidget::currentCellChanged, this, [this](int row) {
        // The row is -1 when the table has no current cell, for example after it was emptied; that
        // is not passed on as a choice.
        if (m_Controller && row >= 0) m_Controller->SelectTeam(row);
    });
    // The first click of the pair has already made the row current, so Continue acts on the team
    // that was double-clicked.
    connect(m_Teams, &QTableWidget::cellDoubleClicked, this, [this] { ContinueClicked(); });
    return page;
}

QWidget* CSetupWindow::BuildTwoFactorPage() {
    auto* page = new QWidget(this);
    page->setObjectName(QStringLiteral("page_two_factor"));
    auto* layout = new QVBoxLayout(page);
    m_TwoFactorInstruction = WrappedLabel(QString(), page);
    m_TwoFactorInstruction->setObjectName(QStringLiteral("setup_2fa_instruction"));
    layout->addWidget(m_TwoFactorInstruction);
    auto* lines = new QGridLayout();
    m_TwoFactorEmailTitle = new QLabel(tr("E-mail:"), page);
    m_TwoFactorEmail = new QLabel(page);
    m_TwoFactorEmail->setObjectName(QStringLiteral("setup_2fa_email"));
    m_TwoFactorEmail->setAccessibleName(tr("Account e-mail"));
    m_TwoFactorCompanyTitle = new QLabel(tr("Company:"), page);
    m_TwoFactorCompany = new QLabel(page);
    m_TwoFactorCompany->setObjectName(QStringLiteral("setup_2fa_company"));
    m_TwoFactorCompany->setAccessibleName(tr("Account company"));
    lines->addWidget(m_TwoFactorEmailTitle, 0, 0);
    lines->addWidget(m_TwoFactorEmail, 0, 1);
    lines->addWidget(m_TwoFactorCompanyTitle, 1, 0);
    lines->addWidget(m_TwoFactorCompany, 1, 1);
    lines->setColumnStretch(1, 1);
    layout->addLayout(lines);
    auto* codeRow = new QHBoxLayout();
    auto* codeLabel = new QLabel(tr("&Code:"), page);
    m_TwoFactorCode = new QLineEdit(page);
    m_TwoFactorCode->setObjectName(QStringLiteral("setup_2fa_code"));
    m_TwoFactorCode->setAccessibleName(tr("Verification code"));
    // A hint for on-screen keyboards only; it does not stop other characters from being typed or
    // pasted.
    m_TwoFactorCode->setInputMethodHints(Qt::ImhDigitsOnly);
    codeLabel->setBuddy(m_TwoFactorCode);
    codeRow->addWidget(codeLabel);
    codeRow->addWidget(m_TwoFactorCode, 1);
    layout->addLayout(codeRow);
    m_TwoFactorError = WrappedLabel(QString(), page);
    m_TwoFactorError->setObjectName(QStringLiteral("setup_2fa_error"));
    m_TwoFactorError->setAccessibleName(tr("Code error"));
    m_TwoFactorError->setStyleSheet(kErrorStyle);
    // Takes no room until ShowTwoFactorError has a text for it.
    m_TwoFactorError->hide();
    layout->addWidget(m_TwoFactorError);
    m_TwoFactorHelp = WrappedLabel(QString(), page);
    m_TwoFactorHelp->setObjectName(QStringLiteral("setup_2fa_help"));
    layout->addWidget(m_TwoFactorHelp);
    layout->addStretch(1);
    connect(m_TwoFactorCode, &QLineEdit::textChanged, this, [this](const QString& text) {
        if (m_Controller) m_Controller->SetTwoFactorCode(text.toStdString());
    });
    return page;
}

// Called twice, for pages 3 and 4. The first call keeps its link labels in members. The second
// creates the two check boxes and names its labels with an added "_again", by which ShowAgreements
// finds them.
QWidget* CSetupWindow::BuildAgreementPage(bool first) {
    auto* page = new QWidget(this);
    page->setObjectName(first ? QStringLiteral("page_agreement_first") : QStringLiteral("page_agreement_last"));
    auto* layout = new QVBoxLayout(page);
    layout->addWidget(WrappedLabel(first ? tr("Please read the End User License Agreement and the Privacy Agreement.")
                                         : tr("To go on, accept both agreements."),
                                   page));
    auto* firstLink = new QLabel(page);
    auto* secondLink = new QLabel(page);
    for (QLabel* link : {firstLink, secondLink}) {
        link->setTextFormat(Qt::RichText);
        link->setTextInteractionFlags(Qt::TextBrowserInteraction);
        // Qt then emits linkActivated instead of opening the address itself, and the openUrl
        // option decides what happens. When openUrl is not set, a click does nothing.
        link->setOpenExternalLinks(false);
        connect(link, &QLabel::linkActivated, this, [this](const QString& url) {
            if (m_Options.openUrl) m_Options.openUrl(url.toStdString());
        });
        layout->addWidget(link);
    }
    if (first) {
        m_AgreementFirst = firstLink;
        m_AgreementSecond = secondLink;
        firstLink->setObjectName(QStringLiteral("setup_agreement_first_link"));
        secondLink->setObjectName(QStringLiteral("setup_agreement_second_link"));
    } else {
        firstLink->setObjectName(QStringLiteral("setup_agreement_first_link_again"));
        secondLink->setObjectName(QStringLiteral("setup_agreement_second_link_again"));
        m_AcceptFirst = new QCheckBox(tr("I accept the End User License Agreement"), page);
        m_AcceptFirst->setObjectName(QStringLiteral("setup_accept_first"));
        m_AcceptSecond = new QCheckBox(tr("I accept the Privacy Agreement"), page);
        m_AcceptSecond->setObjectName(QStringLiteral("setup_accept_second"));
        layout->addWidget(m_AcceptFirst);
        layout->addWidget(m_AcceptSecond);
        // Sends both states on each change, so the controller need not know which box moved. It is
        // connected once both boxes exist, because it reads both.
        auto changed = [this] {
            if (m_Controller) m_Controller->SetAgreementChecks(m_AcceptFirst->isChecked(), m_AcceptSecond->isChecked());
        };
        connect(m_AcceptFirst, &QCheckBox::toggled, this, changed);
        connect(m_AcceptSecond, &QCheckBox::toggled, this, changed);
    }
    layout->addStretch(1);
    return page;
}

// Stands in for a backup page that nobody supplied, under the object name for that page. An index
// other than the configuration page gets the name of the calculation page.
QWidget* CSetupWindow::BuildPlaceholderPage(int index) {
    auto* page = new QWidget(this);
    page->setObjectName(index == kPageBackupConfiguration ? QStringLiteral("page_backup_configuration")
                                                          : QStringLiteral("page_calculating_storage"));
    auto* layout = new QVBoxLayout(page);
    layout->addWidget(WrappedLabel(tr("Your backup can be chosen later in the settings."), page));
    layout->addStretch(1);
    return page;
}

QWidget* CSetupWindow::BuildCompletePage() {
    auto* page = new QWidget(this);
    page->setObjectName(QStringLiteral("page_complete"));
    auto* layout = new QVBoxLayout(page);
    layout->addWidget(WrappedLabel(tr("This computer is now set up. $(BRAND_SHORT_NAME) connects in the background."), page));
    m_CompleteNote = WrappedLabel(tr("You can close this window, or log in to the web site."), page);
    m_CompleteNote->setObjectName(QStringLiteral("setup_complete_note"));
    layout->addWidget(m_CompleteNote);
    m_LogIn = new QPushButton(tr("&Log In"), page);
    m_LogIn->setObjectName(QStringLiteral("setup_log_in"));
    auto* row = new QHBoxLayout();
    row->addWidget(m_LogIn);
    row->addStretch(1);
    layout->addLayout(row);
    m_Announcement = new QLabel(page);
    m_Announcement->setObjectName(QStringLiteral("setup_announcement"));
    m_Announcement->setAccessibleName(tr("Announcement"));
    m_Announcement->setTextFormat(Qt::RichText);
    m_Announcement->setTextInteractionFlags(Qt::TextBrowserInteraction);
    // Hidden until ShowAnnouncement puts it in the place of the note and the Log In button.
    m_Announcement->hide();
    connect(m_Announcement, &QLabel::linkActivated, this, [this](const QString& url) {
        if (m_Options.openUrl) m_Options.openUrl(url.toStdString());
    });
    layout->addWidget(m_Announcement);
    layout->addStretch(1);
    connect(m_LogIn, &QPushButton::clicked, this, [this] {
        if (m_Controller) m_Controller->LogIn();
    });
    return page;
}

void CSetupWindow::BuildTray() {
    m_TrayMenu = new QMenu(this);
    m_TrayMenu->setObjectName(QStringLiteral("setup_tray_menu"));
    QAction* check = m_TrayMenu->addAction(tr("Check Status"));
    check->setObjectName(QStringLiteral("tray_check_status"));
    m_ManualSetupAction = m_TrayMenu->addAction(tr("Manual Setup"));
    m_ManualSetupAction->setObjectName(QStringLiteral("tray_manual_setup"));
    // ShowWizard hides this entry again each time it shows the tray, so manual set-up is not
    // offered during the unattended wait.
    m_ManualSetupAction->setVisible(false);
    QAction* exit = m_TrayMenu->addAction(tr("Exit"));
    exit->setObjectName(QStringLiteral("tray_exit"));
    connect(check, &QAction::triggered, this, [this] {
        // The window may be hidden or behind others: show brings it back, raise and activateWindow
        // bring it to the front.
        m_Remote->show();
        m_Remote->raise();
        m_Remote->activateWindow();
    });
    connect(m_ManualSetupAction, &QAction::triggered, this, [this] {
        if (m_Controller) m_Controller->ManualSetup();
    });
    connect(exit, &QAction::triggered, this, [this] {
        if (m_Controller) m_Controller->Exit();
    });
}

// --- What the user does

void CSetupWindow::ContinueClicked() {
    // A double click on a team also comes here and does not pass through the button. Without this
    // test it would go on while the button is off, for example during a busy step.
    if (!m_Controller || !m_Continue->isEnabled()) return;
    // The fields as they are now (an automation's or a paste's text included).
    m_Controller->SetUserName(m_UserName->text().toStdString());
    // Both fields are sent whichever page is showing, and before Continue, so the controller acts
    // on the present text.
    m_Controller->SetPassword(m_Password->text().toStdString());
    m_Controller->Continue();
}

void CSetupWindow::TeamKeyToggled(bool on) {
    // The controller learns the kind before the page changes. The text typed so far is passed back
    // in, so switching between user name and team key does not lose it.
    if (!m_Controller) return;
    const ECredentials kind = on ? ECredentials::kTeamKey : ECredentials::kUserName;
    m_Controller->SetCredentialsKind(kind);
    ShowCredentials(kind, m_UserName->text().toStdString());
}

void CSetupWindow::closeEvent(QCloseEvent* event) {
    // Closing the wizard ends the set-up (not a hide for the unattended wait).
    event->accept();
    // m_Wizard is false during the unattended wait, so a close of this window then does not end
    // the set-up.
    if (m_Controller && m_Wizard) m_Controller->Exit();
}

void CSetupWindow::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    // The tray image does not adapt by itself, so it is drawn again when the palette or theme
    // changes. Such an event can come before the first use of the tray, when m_Tray is still null.
    if (m_Tray && (event->type() == QEvent::PaletteChange || event->type() == QEvent::ThemeChange))
        m_Tray->setIcon(QIcon(TrayImage(DarkPalette(QApplication::palette()))));
}

// --- ISetupView

void CSetupWindow::ShowAlert(EStyle style, const std::string& title, const std::string& message, const std::string& button) {
    m_Alerts.push_back(title + ": " + message);
    VLOG(2, "INFO: alert " << title << ": " << message);
    ui::SMessageBox box;
    box.title = Q(title);
    box.text = ui::CBranding::Instance().ProcessString(Q(title));
    box.informativeText = ui::CBranding::Instance().ProcessString(Q(message));
    // A style other than critical or warning gets the information icon.
    box.icon = style == EStyle::kCritical ? QMessageBox::Critical
               : style == EStyle::kWarning ? QMessageBox::Warning
                                           : QMessageBox::Information;
    box.buttons = {Q(button.empty() ? std::string("OK") : button)};
    // The box belongs to whichever window is in use: a window-modal box on a hidden wizard would
    // have no visible parent. The answer is ignored, as an alert has a single button.
    ui::ShowWindowModalMessageBox(isVisible() ? static_cast<QWidget*>(this) : m_Remote.get(), box, [](int) {});
}

void CSetupWindow::ShowPage(int page, const std::string& title, bool continueVisible) {
    m_Page = page;
    // A number outside the stack leaves the current page in place, although m_Page and the title
    // still take the new values.
    if (page >= 0 && page < m_Pages->count()) m_Pages->setCurrentIndex(page);
    // Page 0 names the product in full in the wizard.
    const QString shown = page == kPageCredentials ? tr("Setup %1").arg(QStringLiteral("Brimo Quillfen"))
                                                   : ui::CBranding::Instance().ProcessString(Q(title));
    m_Title->setText(shown);
    m_Pages->currentWidget()->setAccessibleName(shown);
    // ShowAnnouncement may have changed the caption to Finish, so each page change sets it back.
    m_Continue->setText(tr("Continue"));
    m_Continue->setVisible(continueVisible);
    // The focus goes where the user acts next, to the code field or to the list of teams.
    if (page == kPageTwoFactor) m_TwoFactorCode->setFocus();
    if (page == kPageTeam) m_Teams->setFocus();
}

void CSetupWindow::ShowBackupPage(int page, int64_t quota) {
    if (m_Options.backupPages) m_Options.backupPages->PageShown(page, quota);
}

bool CSetupWindow::BackupContinue(int page) {
    // False tells the caller that no backup page took the click, so going on is up to the caller.
    // True means the provider was given it and the pages decide about the next step.
    if (!m_Options.backupPages) return false;
    m_Options.backupPages->ContinuePressed(page);
    return true;
}

void CSetupWindow::SetBusy(bool busy) {
    // The wanted button states are kept apart from the busy state. If Continue is enabled during a
    // busy step, the button stays off, and SetBusy(false) then switches it on from
    // m_ContinueEnabled.
    m_Busy = busy;
    m_Progress->setVisible(busy);
    m_Continue->setEnabled(!busy && m_ContinueEnabled);
    m_GoBack->setEnabled(!busy && m_GoBackEnabled);
}

void CSetupWindow::SetGoBackEnabled(bool enabled) {
    m_GoBackEnabled = enabled;
    m_GoBack->setEnabled(enabled && !m_Busy);
}

void CSetupWindow::SetContinueEnabled(bool enabled) {
    m_ContinueEnabled = enabled;
    m_Continue->setEnabled(enabled && !m_Busy);
}

void CSetupWindow::ShowCredentials(ECredentials step, const std::string& userName) {
    // The two flags cannot both be set; with neither, the page asks for the user name. The
    // password step hides the name field and shows the name as text instead.
    const bool password = step == ECredentials::kPassword;
    const bool teamKey = step == ECredentials::kTeamKey;
    m_UserNameLabel->setText(teamKey ? tr("Enter Team Key:") : tr("User name:"));
    m_UserName->setAccessibleName(teamKey ? tr("Team key") : tr("User name"));
    m_UserNameLabel->setVisible(!password);
    m_UserName->setVisible(!password);
    m_TeamKeyInfo->setVisible(teamKey);
    m_UseTeamKey->setVisible(!password);
    {
        // Without the blocker, setChecked would emit toggled and TeamKeyToggled would call this
        // method again and change the controller's kind.
        const QSignalBlocker block(m_UseTeamKey);
        m_UseTeamKey->setChecked(teamKey);
    }
    m_PasswordLabel->setVisible(password);
    m_Password->setVisible(password);
    m_Email->setVisible(password);
    if (password) {
        m_Email->setText(tr("Signing in as %1").arg(Q(userName)));
        m_Password->setFocus();
    } else {
        // Equal text is left alone, because setText would move the cursor to the end and report a
        // change that did not happen.
        if (m_UserName->text().toStdString() != userName) m_UserName->setText(Q(userName));
        // Leaving the password step drops what was typed, so going back does not carry an old
        // password along.
        m_Password->clear();
        m_UserName->setFocus();
    }
}

void CSetupWindow::ShowTeams(const std::vector<TAccountRecord>& accounts) {
    // A record without the field gives an empty cell instead of an error.
    auto field = [](const TAccountRecord& record, const char* name) {
        const auto it = record.find(name);
        return it == record.end() ? QString() : Q(it->second);
    };
    // Read before the rows change, so a refreshed list keeps the user's place. If row 3 was
    // current and the new list has two rows, the choice falls back to row 0.
    const int keep = m_Teams->currentRow();
    // Blocks currentCellChanged while the table is rebuilt, so the controller sees no passing
    // rows. For that reason SelectTeam is called directly at the end. With an empty list nothing
    // is selected or reported.
    const QSignalBlocker block(m_Teams);
    m_Teams->setRowCount(static_cast<int>(accounts.size()));
    for (size_t i = 0; i < accounts.size(); ++i) {
        const int row = static_cast<int>(i);
        // The table owns its items and deletes the one it replaces, so repeated calls do not pile
        // them up.
        m_Teams->setItem(row, 0, new QTableWidgetItem(field(accounts[i], "companyname")));
        m_Teams->setItem(row, 1, new QTableWidgetItem(field(accounts[i], "email")));
    }
    // One row stays selected: the controller's choice starts at the first.
    const int row = keep >= 0 && keep < m_Teams->rowCount() ? keep : 0;
    if (m_Teams->rowCount() > 0) {
        m_Teams->setCurrentCell(row, 0);
        m_Teams->selectRow(row);
        if (m_Controller) m_Controller->SelectTeam(row);
    }
}

void CSetupWindow::ShowTwoFactor(const STwoFactor& page) {
    m_TwoFactorInstruction->setText(Q(page.instruction));
    // Titles and values are switched together, so no title is left without its value. The code
    // field and the error line are not touched here.
    for (QWidget* widget : std::initializer_list<QWidget*>{m_TwoFactorEmailTitle, m_TwoFactorEmail,
                                                           m_TwoFactorCompanyTitle, m_TwoFactorCompany})
        widget->setVisible(page.accountLines);
    m_TwoFactorEmail->setText(Q(page.email));
    m_TwoFactorCompany->setText(Q(page.company));
    m_TwoFactorHelp->setText(Q(page.help));
}

void CSetupWindow::ShowTwoFactorError(const std::string& text) {
    // An empty text clears the message and hides the line, so the same call sets and removes an
    // error.
    m_TwoFactorError->setText(Q(text));
    m_TwoFactorError->setVisible(!text.empty());
}

void CSetupWindow::SetLink(QLabel* label, const std::string& url, const QString& text) {
    // Escaped because it goes into an HTML attribute: a quote in the address would end it early,
    // and "&" becomes "&amp;".
    const QString address = Q(url).toHtmlEscaped();
    // Both values go into one arg call, which replaces them in a single pass. With two chained
    // calls, the "%2" in an address holding "%2F" would be taken for the second placeholder.
    label->setText(QStringLiteral("<a href=\"%1\">%2</a>").arg(address, text.toHtmlEscaped()));
    label->setToolTip(Q(url));
}

void CSetupWindow::ShowTwoFactorRequired(const std::string& link) {
    // Created without a parent; OpenSheet gives it to the sheet, which deletes it along with
    // itself.
    auto* text = new QLabel();
    text->setObjectName(QStringLiteral("setup_2fa_required_link"));
    text->setTextFormat(Qt::RichText);
    text->setTextInteractionFlags(Qt::TextBrowserInteraction);
    SetLink(text, link, tr("Set up two-factor authentication"));
    connect(text, &QLabel::linkActivated, this, [this](const QString& url) {
        if (m_Options.openUrl) m_Options.openUrl(url.toStdString());
    });
    OpenSheet(QStringLiteral("sheet_2fa_required"), tr("Two-Factor Authentication Required"),
              tr("Your account must set up two-factor authentication before this computer can be signed in. Set it "
                 "up on the web site, then proceed."),
              text, tr("Proceed"), [this](bool proceed) {
                  // A cancel only closes the sheet; the controller hears nothing.
                  if (proceed && m_Controller) m_Controller->TwoFactorRequiredProceed();
              });
}

void CSetupWindow::ShowSubAccountPassword(const std::string& teamName) {
    auto* password = new QLineEdit();
    password->setObjectName(QStringLiteral("setup_sub_account_password"));
    password->setAccessibleName(tr("Password"));
    password->setEchoMode(QLineEdit::Password);
    OpenSheet(QStringLiteral("sheet_sub_account"), tr("Password"),
              tr("Enter your password for the team %1:").arg(Q(teamName)), password, tr("Proceed"),
              [this, password](bool proceed) {
                  // The field belongs to the sheet and is read in the finished handler, while the
                  // sheet still exists. The text is passed on after Proceed only.
                  const std::string typed = password->text().toStdString();
                  if (proceed && m_Controller) m_Controller->SubAccountProceed(typed);
              });
}

void CSetupWindow::ShowSsoWaiting(bool shown) {
    if (!shown) {
        // Checks the name first, so the end of the sign-in does not close another sheet that has
        // opened meanwhile.
        if (m_Sheet && m_Sheet->objectName() == QStringLiteral("sheet_sso")) CloseSheet();
        return;
    }
    // The empty caption leaves out the proceed button, so the user can only cancel, and the
    // handler ignores its argument. Closing through CloseSheet does not report a cancel.
    OpenSheet(QStringLiteral("sheet_sso"), tr("Single Sign-On"),
              tr("Finish signing in in your web browser. This window goes on by itself once you are signed in."), nullptr,
              QString(), [this](bool) {
                  if (m_Controller) m_Controller->SsoCancel();
              });
}

QDialog* CSetupWindow::OpenSheet(const QString& name, const QString& title, const QString& text, QWidget* extra,
                                 const QString& proceed, std::function<void(bool)> done) {
    // A sheet that is still open is replaced without an answer: its done function is not called.
    CloseSheet();
    auto* sheet = new QDialog(this);
    sheet->setObjectName(name);
    sheet->setWindowTitle(title);
    sheet->setAccessibleName(title);
    sheet->setWindowModality(Qt::WindowModal);
    // Qt deletes the sheet later from the event loop, not inside the finished signal, so the
    // handler can still read its fields.
    sheet->setAttribute(Qt::WA_DeleteOnClose);
    auto* layout = new QVBoxLayout(sheet);
    layout->addWidget(WrappedLabel(text, sheet));
    if (extra) {
        // From here the sheet owns the extra widget.
        extra->setParent(sheet);
        layout->addWidget(extra);
    }
    auto* buttons = new QHBoxLayout();
    buttons->addStretch(1);
    auto* cancel = new QPushButton(tr("Cancel"), sheet);
    cancel->setObjectName(name + QStringLiteral("_cancel"));
    buttons->addWidget(cancel);
    QPushButton* go = nullptr;
    if (!proceed.isEmpty()) {
        go = new QPushButton(proceed, sheet);
        go->setObjectName(name + QStringLiteral("_proceed"));
        go->setDefault(true);
        buttons->addWidget(go);
        connect(go, &QPushButton::clicked, sheet, &QDialog::accept);
    }
    connect(cancel, &QPushButton::clicked, sheet, &QDialog::reject);
    layout->addLayout(buttons);
    // The answer is read before the sheet goes; closing it from here (CloseSheet) answers nothing.
    connect(sheet, &QDialog::finished, this, [this, sheet, done](int result) {
        // CloseSheet clears m_Sheet and OpenSheet may have set a newer one; in both cases this
        // sheet's answer no longer counts.
        if (m_Sheet != sheet) return;
        // Cleared before done runs, because done may lead the controller to open the next sheet.
        // Clearing it afterwards would lose the pointer to that new sheet.
        m_Sheet = nullptr;
        done(result == QDialog::Accepted);
    });
    m_Sheet = sheet;
    ui::AssignAutomationNames(sheet);
    // open returns at once and blocks input to this window only; the answer comes later through
    // finished.
    sheet->open();
    return sheet;
}

void CSetupWindow::CloseSheet() {
    QDialog* sheet = m_Sheet;
    // close emits finished before it returns. With the pointer already cleared, the handler sees a
    // different value and stops.
    m_Sheet = nullptr;
    if (sheet) sheet->close();
}

void CSetupWindow::ShowAgreements(const std::string& first, const std::string& second) {
    SetLink(m_AgreementFirst, first, tr("End User License Agreement"));
    SetLink(m_AgreementSecond, second, tr("Privacy Agreement"));
    // The labels of the second agreement page have no members and are found by the names set in
    // BuildAgreementPage. If a name changes there and not here, the link stays empty without an
    // error.
    if (QLabel* again = findChild<QLabel*>(QStringLiteral("setup_agreement_first_link_again")))
        SetLink(again, first, tr("End User License Agreement"));
    if (QLabel* again = findChild<QLabel*>(QStringLiteral("setup_agreement_second_link_again")))
        SetLink(again, second, tr("Privacy Agreement"));
}

void CSetupWindow::ClearAgreementChecks() {
    // Signals stay blocked, so the controller gets no SetAgreementChecks call for the reset, nor a
    // half-cleared state in between.
    const QSignalBlocker first(m_AcceptFirst), second(m_AcceptSecond);
    m_AcceptFirst->setChecked(false);
    m_AcceptSecond->setChecked(false);
}

void CSetupWindow::ShowWizard(bool wizard) {
    m_Wizard = wizard;
    if (wizard) {
        // The tray icon and the remote window belong to the unattended wait and go before the
        // wizard appears.
        if (m_Tray) m_Tray->hide();
        m_Remote->hide();
        show();
        raise();
        activateWindow();
        return;
    }
    hide();
    // Asked on each call, so a tray that appeared since the last wait is used. The icon is created
    // once and then reused.
    if (m_Options.useTray && QSystemTrayIcon::isSystemTrayAvailable()) {
        if (!m_Tray) {
            m_Tray = new QSystemTrayIcon(this);
            m_Tray->setObjectName(QStringLiteral("setup_tray"));
            m_Tray->setContextMenu(m_TrayMenu);
            m_Tray->setToolTip(windowTitle());
        }
        // Drawn anew each time, as the palette may have changed while the icon was hidden.
        m_Tray->setIcon(QIcon(TrayImage(DarkPalette(QApplication::palette()))));
        m_ManualSetupAction->setVisible(false);
        m_Tray->show();
    } else {
        // No tray host: the window is the only sign of the wait.
        m_Remote->show();
    }
}

void CSetupWindow::SetRemoteDeploymentAction(const std::string& text) { m_Remote->currentAction()->setText(Q(text)); }

void CSetupWindow::SetRetryText(const std::string& text) {
    m_Remote->retryTimer()->setText(Q(text));
    // The tooltip has two lines, what the installation waits for and the time to the next check,
    // so the state can be read without opening the window. Without a tray icon only the window is
    // updated.
    if (m_Tray) m_Tray->setToolTip(m_Remote->currentAction()->text() + QLatin1Char('\n') + Q(text));
}

void CSetupWindow::ShowAnnouncement(const std::string& url) {
    m_CompleteNote->hide();
    m_LogIn->hide();
    SetLink(m_Announcement, url, tr("Read the announcement"));
    m_Announcement->show();
    // Must come after ShowPage for the last page, which would set the caption back to Continue and
    // might hide the button.
    m_Continue->setText(tr("Finish"));
    m_Continue->show();
    // Goes through the method so that a busy step still keeps the button off.
    SetContinueEnabled(true);
}

}  // namespace velko::setup
