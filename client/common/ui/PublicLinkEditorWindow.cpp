/*
 * Puts the link editor's model on screen as a Qt window and passes its requests to the callback in
 * the setup. User actions go to a model setter, after which the widgets are redrawn from the
 * model's controls and link, so the model decides what is ticked, enabled or visible. Redrawing
 * makes some widgets emit their change signals again, and a shared flag keeps those from reaching
 * the model as if the user had acted. Applying or deleting sends a request and closes the window
 * without waiting for a reply. Sharing works on the current address through the clipboard or the
 * mail program.
 */
#include "client/common/ui/PublicLinkEditorWindow.h"

#include <QApplication>
#include <QButtonGroup>
#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QDateTimeEdit>
#include <QGridLayout>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPixmap>
#include <QPushButton>
#include <QRadioButton>
#include <QShortcut>
#include <QSpinBox>
#include <QToolButton>
#include <QUrl>
#include <QVBoxLayout>
#include <chrono>
#include <climits>

#include "client/common/Formatting.h"
#include "client/common/ui/MessageBox.h"
#include "client/common/ui/QrCode.h"
#include "common/system/DesktopOpen.h"

namespace velko::ui {

// The window made by Open(). A QPointer becomes null by itself when the window is destroyed, so
// nothing has to reset it.
QPointer<CPublicLinkEditorWindow> CPublicLinkEditorWindow::s_Current;

namespace {

QString Q(const std::string& text) { return QString::fromStdString(text); }

// A choice's description under it, smaller and in the theme's secondary text colour.
QLabel* Description(const QString& text, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setWordWrap(true);
    // Plain text keeps Qt from guessing whether a string is markup.
    label->setTextFormat(Qt::PlainText);
    QFont font = label->font();
    // pointSizeF() is -1 for a font sized in pixels, and such a font is left as it is. A 9 point
    // font becomes 8, and the limit of 2 keeps the result above 1.
    if (font.pointSizeF() > 2) font.setPointSizeF(font.pointSizeF() - 1);
    label->setFont(font);
    label->setForegroundRole(QPalette::PlaceholderText);
    label->setContentsMargins(22, 0, 0, 0);
    return label;
}

// Cuts to whole milliseconds. The QDateTime is in local time, so the picker and the text show the
// user's zone.
QDateTime ToQDateTime(TSystemTime when) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch()).count();
    return QDateTime::fromMSecsSinceEpoch(ms);
}

// The reverse of ToQDateTime(). Both go through milliseconds since the epoch, so the zone of the
// QDateTime does not change the moment.
TSystemTime FromQDateTime(const QDateTime& when) {
    return TSystemTime(std::chrono::milliseconds(when.toMSecsSinceEpoch()));
}

// Trailing slashes are dropped first: "docs/plans/" gives "plans", and "a.doc" without a slash is
// returned whole. A lone "/" is kept by the size check and gives an empty string.
std::string LastComponent(const std::string& path) {
    std::string trimmed = path;
    while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
    const size_t slash = trimmed.rfind('/');
    return slash == std::string::npos ? trimmed : trimmed.substr(slash + 1);
}

}  // namespace

// Keeps one editor open at a time. If there is one already, the new setup is dropped and that
// window comes to the front, whichever item it was opened for. The window deletes itself on
// closing, so callers should not keep the returned pointer beyond that; Current() can be asked
// again.
CPublicLinkEditorWindow* CPublicLinkEditorWindow::Open(SPublicLinkEditorSetup setup) {
    if (!s_Current) {
        s_Current = new CPublicLinkEditorWindow(std::move(setup));
        // Without this, close() would only hide the window. s_Current would stay set, and the next
        // Open() would show the old item again.
        s_Current->setAttribute(Qt::WA_DeleteOnClose);
    }
    s_Current->show();
    s_Current->raise();
    s_Current->activateWindow();
    return s_Current;
}

// Null when no window made by Open() exists.
CPublicLinkEditorWindow* CPublicLinkEditorWindow::Current() { return s_Current; }

CPublicLinkEditorWindow::CPublicLinkEditorWindow(SPublicLinkEditorSetup setup, QWidget* parent)
    : QWidget(parent, Qt::Window), m_Setup(std::move(setup)) {
    // Built from m_Setup and not from the parameter, which has been moved from by now. It must
    // exist before the Show functions below, which read it. The clock is handed on so that the
    // model and the time left shown here agree.
    m_Model = std::make_unique<CPublicLinkEditorModel>(m_Setup.item, m_Setup.account, m_Setup.existing,
                                                       m_Setup.clock);
    setObjectName("PublicLinkEditor");
    BuildUi();
    ShowNames();
    ShowLink();
    ShowControls();
}

CPublicLinkEditorWindow::~CPublicLinkEditorWindow() = default;

// Creates the widgets and connects them, once, from the constructor. It sets no state that depends
// on the link; ShowNames(), ShowLink() and ShowControls() do that afterwards. The change handlers
// follow one pattern: return if m_Updating is set, call the model's setter, then redraw with
// ShowControls(), because one choice can change others.
void CPublicLinkEditorWindow::BuildUi() {
    auto* layout = new QVBoxLayout(this);

    m_Title = new QLabel(this);
    QFont titleFont = m_Title->font();
    titleFont.setBold(true);
    titleFont.setPointSizeF(titleFont.pointSizeF() * 1.2);
    m_Title->setFont(titleFont);
    layout->addWidget(m_Title);

    auto* names = new QGridLayout;
    m_FileHeader = new QLabel(tr("File:"), this);
    m_FileName = new QLabel(this);
    m_ProjectTitle = new QLabel(tr("Project:"), this);
    m_ProjectName = new QLabel(this);
    for (QLabel* label : {m_FileName, m_ProjectName}) {
        // Names are the user's files', never markup.
        label->setTextFormat(Qt::PlainText);
        label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    }
    names->addWidget(m_FileHeader, 0, 0, Qt::AlignRight);
    names->addWidget(m_FileName, 0, 1);
    names->addWidget(m_ProjectTitle, 1, 0, Qt::AlignRight);
    names->addWidget(m_ProjectName, 1, 1);
    names->setColumnStretch(1, 1);
    layout->addLayout(names);

    // The link itself, its sharing menu and its QR code: only once the link exists.
    auto* linkRow = new QHBoxLayout;
    m_LinkTitle = new QLabel(tr("Public link:"), this);
    m_LinkUrl = new QLineEdit(this);
    m_LinkUrl->setObjectName("PublicLinkURL");
    m_LinkUrl->setReadOnly(true);
    m_LinkUrl->setAccessibleName(tr("Public link address"));
    m_LinkTitle->setBuddy(m_LinkUrl);
    m_Share = new QToolButton(this);
    m_Share->setObjectName("Share");
    m_Share->setText(tr("Share"));
    m_Share->setAccessibleName(tr("Share the link"));
    // A click opens the menu at once; the button has no action of its own.
    m_Share->setPopupMode(QToolButton::InstantPopup);
    // setMenu() does not take ownership, so the button is made the menu's parent and deletes it.
    auto* menu = new QMenu(m_Share);
    menu->addAction(tr("Copy Link to Clipboard"), this, [this] { Share(kCopyLink); });
    menu->addAction(tr("Send Link via Email"), this, [this] { Share(kSendMail); });
    menu->addAction(tr("Copy QR code to Clipboard"), this, [this] { Share(kCopyQrCode); });
    m_Share->setMenu(menu);
    linkRow->addWidget(m_LinkTitle);
    linkRow->addWidget(m_LinkUrl, 1);
    linkRow->addWidget(m_Share);
    layout->addLayout(linkRow);
    m_QrCode = new QLabel(this);
    m_QrCode->setObjectName("QRCode");
    m_QrCode->setAccessibleName(tr("QR code of the link"));
    m_QrCode->setAlignment(Qt::AlignCenter);
    layout->addWidget(m_QrCode);

    // Link type.
    m_PortalLink = new QRadioButton(tr("Web portal"), this);
    m_PortalLink->setObjectName("PortalLink");
    m_DirectLink = new QRadioButton(tr("Direct link"), this);
    m_DirectLink->setObjectName("DirectLink");
    // The four radio buttons of this window share one parent, and Qt would otherwise treat them as
    // a single exclusive set. Separate groups keep the link type independent of the download type.
    // The ids, 0 and 1, are what the handlers test.
    auto* linkType = new QButtonGroup(this);
    linkType->addButton(m_PortalLink, 0);
    linkType->addButton(m_DirectLink, 1);
    layout->addWidget(m_PortalLink);
    layout->addWidget(Description(tr("Web portal interface for viewing (and download, if enabled below)."), this));
    layout->addWidget(m_DirectLink);
    layout->addWidget(Description(tr("Download directly with minimum user interaction."), this));
    // idClicked comes from clicks and not from setChecked(), so a redraw does not trigger it.
    connect(linkType, &QButtonGroup::idClicked, this, [this](int id) {
        if (m_Updating) return;
        m_Model->SetDirectLink(id == 1);
        ShowControls();
    });

    // Rights.
    m_Downloads = new QCheckBox(tr("Enable downloads"), this);
    m_Downloads->setObjectName("EnableDownload");
    layout->addWidget(m_Downloads);
    m_Originals = new QRadioButton(tr("Original files"), this);
    m_Originals->setObjectName("DownloadOriginals");
    m_Pdf = new QRadioButton(tr("Converted to PDF"), this);
    m_Pdf->setObjectName("DownloadPdf");
    auto* downloadType = new QButtonGroup(this);
    downloadType->addButton(m_Originals, 0);
    downloadType->addButton(m_Pdf, 1);
    auto* types = new QVBoxLayout;
    types->setContentsMargins(22, 0, 0, 0);
    types->addWidget(m_Originals);
    types->addWidget(Description(tr("(all files in this project can be downloaded)."), this));
    types->addWidget(m_Pdf);
    types->addWidget(Description(tr("(Original files are converted to PDF for download)."), this));
    layout->addLayout(types);
    // Unlike a click signal, toggled is also emitted when ShowControls() calls setChecked(), so
    // the guard is needed here. If the model does not accept the change, the redraw puts the tick
    // back to what the model says.
    connect(m_Downloads, &QCheckBox::toggled, this, [this](bool on) {
        if (m_Updating) return;
        m_Model->SetDownloads(on);
        ShowControls();
    });
    connect(downloadType, &QButtonGroup::idClicked, this, [this](int id) {
        if (m_Updating) return;
        m_Model->SetPdfDownloads(id == 1);
        ShowControls();
    });
    m_Upload = new QCheckBox(tr("Allow uploads into the folder"), this);
    m_Upload->setObjectName("UploadEnabled");
    layout->addWidget(m_Upload);
    connect(m_Upload, &QCheckBox::toggled, this, [this](bool on) {
        if (m_Updating) return;
        m_Model->SetUpload(on);
        ShowControls();
    });

    // Password.
    auto* passwordRow = new QHBoxLayout;
    m_Protect = new QCheckBox(tr("Protect with password"), this);
    m_Protect->setObjectName("ProtectWithPassword");
    m_Password = new QLineEdit(this);
    m_Password->setObjectName("Password");
    m_Password->setAccessibleName(tr("Link password"));
    m_Generate = new QPushButton(tr("Generate"), this);
    m_Generate->setObjectName("GeneratePassword");
    passwordRow->addWidget(m_Protect);
    passwordRow->addWidget(m_Password, 1);
    passwordRow->addWidget(m_Generate);
    layout->addLayout(passwordRow);
    connect(m_Protect, &QCheckBox::toggled, this, [this](bool on) {
        if (m_Updating) return;
        m_Model->SetPasswordProtection(on);
        ShowControls();
    });
    // textEdited is emitted for typing but not for setText(), so no guard is needed. Nothing else
    // depends on the text, so there is no redraw, and the cursor stays where the user has it.
    connect(m_Password, &QLineEdit::textEdited, this,
            [this](const QString& text) { m_Model->SetPassword(text.toStdString()); });
    connect(m_Generate, &QPushButton::clicked, this, [this] {
        // The new password goes into the model; the ShowControls() after it copies it into the
        // field. On failure the user gets a message, and the redraw shows whatever the model
        // holds.
        if (!m_Model->GeneratePassword())
            ShowWindowModalMessageBox(this, {tr("Public Link"), tr("No password could be generated."), {},
                                             QMessageBox::Warning, {tr("Close")}},
                                      [](int) {});
        ShowControls();
    });

    // Expiry.
    auto* expiryRow = new QHBoxLayout;
    m_AutoExpire = new QCheckBox(tr("Auto-expire"), this);
    m_AutoExpire->setObjectName("AutoExpire");
    m_Duration = new QComboBox(this);
    m_Duration->setObjectName("Duration");
    m_Duration->setAccessibleName(tr("Expiry"));
    // The order must match EDuration, because the row number is passed to the model unchanged: 0
    // is the title row, 1 is one day, 7 is no expiry. A row inserted here needs the same step in
    // the enum.
    m_Duration->addItems({tr("Choose…"), tr("1 day"), tr("7 days"), tr("1 month"), tr("2 months"), tr("6 months"),
                          tr("1 year"), tr("No expiry")});
    m_ExpiryEdit = new QDateTimeEdit(this);
    m_ExpiryEdit->setObjectName("ExpiryDate");
    m_ExpiryEdit->setAccessibleName(tr("Expiry date and time"));
    m_ExpiryEdit->setCalendarPopup(true);
    expiryRow->addWidget(m_AutoExpire);
    expiryRow->addWidget(m_Duration);
    expiryRow->addWidget(m_ExpiryEdit, 1);
    layout->addLayout(expiryRow);
    m_ExpiryText = new QLabel(this);
    m_ExpiryText->setObjectName("ExpiryText");
    m_ExpiryText->setForegroundRole(QPalette::PlaceholderText);
    layout->addWidget(m_ExpiryText);
    connect(m_AutoExpire, &QCheckBox::toggled, this, [this](bool on) {
        if (m_Updating) return;
        m_Model->SetAutoExpire(on);
        // Ticking the box gives the model its own default of one month, so a duration picked
        // earlier would no longer match the date. The list goes back to its title row, under the
        // flag so that the change is not taken for the user's.
        m_Updating = true;
        m_Duration->setCurrentIndex(0);
        m_Updating = false;
        ShowControls();
    });
    // activated is sent for a user's pick even when the row stays the same. Choosing "1 day" again
    // therefore counts the day from the present moment.
    connect(m_Duration, qOverload<int>(&QComboBox::activated), this, [this](int index) { OnDurationChosen(index); });
    connect(m_ExpiryEdit, &QDateTimeEdit::dateTimeChanged, this, [this] { OnExpiryEdited(); });

    auto* countRow = new QHBoxLayout;
    m_AccessCount = new QCheckBox(tr("Expire after this many accesses:"), this);
    m_AccessCount->setObjectName("AutoExpireAccessCount");
    m_AccessCountValue = new QSpinBox(this);
    m_AccessCountValue->setObjectName("AccessCount");
    m_AccessCountValue->setAccessibleName(tr("Number of accesses"));
    // Zero can be entered, and the model takes it as no limit.
    m_AccessCountValue->setRange(0, INT_MAX);
    countRow->addWidget(m_AccessCount);
    countRow->addWidget(m_AccessCountValue);
    countRow->addStretch(1);
    layout->addLayout(countRow);
    // Serves both the box and the number. It reads both widgets itself, so the differing signal
    // arguments can be ignored and the model gets a matching pair.
    auto applyCount = [this] {
        if (m_Updating) return;
        m_Model->SetAccessCountLimit(m_AccessCount->isChecked(), int32_t(m_AccessCountValue->value()));
        ShowControls();
    };
    connect(m_AccessCount, &QCheckBox::toggled, this, applyCount);
    connect(m_AccessCountValue, qOverload<int>(&QSpinBox::valueChanged), this, applyCount);

    layout->addStretch(1);
    auto* buttons = new QHBoxLayout;
    m_Delete = new QPushButton(tr("Delete Link"), this);
    m_Delete->setObjectName("DeleteLink");
    m_Cancel = new QPushButton(tr("Cancel"), this);
    m_Cancel->setObjectName("Cancel");
    m_Apply = new QPushButton(this);
    m_Apply->setObjectName("Apply");
    m_Apply->setDefault(true);
    buttons->addWidget(m_Delete);
    buttons->addStretch(1);
    buttons->addWidget(m_Cancel);
    buttons->addWidget(m_Apply);
    layout->addLayout(buttons);
    connect(m_Delete, &QPushButton::clicked, this, [this] { OnDelete(); });
    connect(m_Cancel, &QPushButton::clicked, this, &QWidget::close);
    connect(m_Apply, &QPushButton::clicked, this, [this] { OnApply(); });
    // A plain QWidget does not close on Escape as a QDialog does, so the key is bound here.
    // Closing this way sends nothing.
    new QShortcut(QKeySequence::Cancel, this, this, &QWidget::close);
    new QShortcut(QKeySequence::Close, this, this, &QWidget::close);
}

// Copies the model's state into the widgets. It runs after each change, so it has to give the same
// picture however often it is called. The address and the QR code are left to ShowLink(), since
// the choices do not change them.
void CPublicLinkEditorWindow::ShowControls() {
    const SPublicLinkControls& c = m_Model->Controls();
    const SPublicLink& link = m_Model->Link();
    // Set for the whole redraw: setChecked(), setValue() and setDateTime() emit change signals,
    // and their handlers would otherwise write back into the model and start another redraw.
    m_Updating = true;
    const QString title = c.isNew ? tr("New Public Link") : tr("Edit Public Link");
    setWindowTitle(title);
    m_Title->setText(title);
    m_Apply->setText(c.isNew ? tr("Create Public Link") : tr("Apply Changes"));
    m_LinkTitle->setVisible(c.urlVisible);
    m_LinkUrl->setVisible(c.urlVisible);
    m_QrCode->setVisible(c.urlVisible);
    m_Share->setEnabled(c.shareEnabled);
    m_Share->setVisible(c.urlVisible);
    m_Delete->setVisible(c.deleteVisible);

    // For a pair of radio buttons just the chosen one is set, and its group unticks the other.
    // Calling setChecked(false) on the ticked button of an exclusive group would do nothing.
    m_DirectLink->setEnabled(c.directLinkEnabled);
    (link.directLink ? m_DirectLink : m_PortalLink)->setChecked(true);
    m_Downloads->setChecked(c.downloadChecked);
    m_Downloads->setEnabled(c.downloadEnabled);
    m_Originals->setEnabled(c.downloadTypeEnabled);
    // A link stored with mode "P" shows as original files when PDF is not offered for the item.
    // Mode "N" shows the same way, with downloads themselves unticked.
    m_Pdf->setEnabled(c.pdfTypeEnabled);
    (link.downloadMode == "P" && c.pdfTypeEnabled ? m_Pdf : m_Originals)->setChecked(true);
    m_Upload->setChecked(c.uploadChecked);
    m_Upload->setEnabled(c.uploadEnabled);

    m_Protect->setChecked(c.protectChecked);
    m_Protect->setEnabled(c.protectEnabled);
    m_Password->setVisible(c.passwordVisible);
    m_Generate->setVisible(c.passwordVisible);
    // setText() moves the cursor to the end and clears the undo history even for equal text, so
    // the field is written only when it differs from the model.
    if (m_Password->text().toStdString() != link.password) m_Password->setText(Q(link.password));

    m_AutoExpire->setChecked(c.autoExpireChecked);
    m_AutoExpire->setEnabled(c.autoExpireEnabled);
    m_Duration->setEnabled(c.autoExpireEnabled);
    m_Duration->setVisible(c.durationVisible);
    m_ExpiryEdit->setVisible(c.durationVisible);
    m_AccessCount->setChecked(c.accessCountChecked);
    m_AccessCount->setEnabled(c.accessCountEnabled);
    m_AccessCountValue->setVisible(c.accessCountVisible);
    // A limit of 0 or -1 leaves the number as it is. So when the user ticks the box with the
    // number still at 0, or passes through 0 while typing, the field is not overwritten.
    if (c.accessCountChecked && link.accessLimit > 0) m_AccessCountValue->setValue(link.accessLimit);
    ShowExpiry();
    // Cleared last, because ShowExpiry() also changes the date picker.
    m_Updating = false;
}

// Fills the picker and the text below it from the model's expiry. It relies on the caller having
// set m_Updating: both a new minimum and a new date can emit dateTimeChanged.
void CPublicLinkEditorWindow::ShowExpiry() {
    const auto& expireAt = m_Model->ExpireAt();
    const bool shown = m_Model->Controls().autoExpireChecked && expireAt;
    m_ExpiryText->setVisible(shown);
    if (!shown) return;
    const TSystemTime now = m_Setup.clock ? m_Setup.clock() : std::chrono::system_clock::now();
    const QDateTime when = ToQDateTime(*expireAt);
    // The picker offers no time within the next five minutes.
    m_ExpiryEdit->setMinimumDateTime(ToQDateTime(now + std::chrono::seconds(300)));
    m_ExpiryEdit->setDateTime(when);
    // An expiry that has passed gives a negative difference, which is shown as 0 below. With the
    // clock at 10:20:33 and an expiry at 10:20 the next day, 86,367 seconds are left.
    const auto left = std::chrono::duration_cast<std::chrono::seconds>(*expireAt - now).count();
    m_ExpiryText->setText(tr("Auto-expires on: ") + QLocale().toString(when, QLocale::ShortFormat) + " (~ " +
                          Q(client::TimeIntervalToString(left > 0 ? left : 0)) + ")");
}

// For the project's root, an empty path or "/", the first row names the project itself and the
// second row is hidden, as it would repeat it. For "docs/a.doc" the first row reads "File:" and
// "a.doc", and the second names the project if its name is known.
void CPublicLinkEditorWindow::ShowNames() {
    const std::string& relative = m_Setup.relativePath;
    const bool root = relative.empty() || relative == "/";
    if (root) {
        m_FileHeader->setText(tr("Project:"));
        m_FileName->setText(Q(m_Setup.projectName));
    } else {
        m_FileHeader->setText(m_Setup.item.isFolder ? tr("Folder:") : tr("File:"));
        m_FileName->setText(Q(LastComponent(relative)));
    }
    const bool projectShown = !root && !m_Setup.projectName.empty();
    m_ProjectTitle->setVisible(projectShown);
    m_ProjectName->setVisible(projectShown);
    m_ProjectName->setText(Q(m_Setup.projectName));
}

// Needed at the start and again after Apply(), which can change the address. It also runs for a
// new link, whose row ShowControls() keeps hidden.
void CPublicLinkEditorWindow::ShowLink() {
    m_LinkUrl->setText(LinkUrl());
    const QImage qr = MakeQrCode(LinkUrl().toStdString(), 4);
    // An address that is empty or too long for a QR code gives a null image, and the empty pixmap
    // then clears any earlier code.
    m_QrCode->setPixmap(qr.isNull() ? QPixmap() : QPixmap::fromImage(qr));
}

// An existing link keeps the path it was stored with, such as "/filelink/old"; a new one, or one
// without a path, shows the path that Apply() would use. Base and path are joined as they are, so
// the base address should not end in a slash when the path begins with one.
QString CPublicLinkEditorWindow::LinkUrl() const {
    const std::string path = m_Model->IsNew() || m_Model->Link().url.empty() ? m_Model->GeneratedLinkPath()
                                                                             : m_Model->Link().url;
    return Q(m_Setup.webBaseUrl + path);
}

// Can be called while the window is open. It changes the labels and the name used in later
// notices; the model and the link are not touched.
void CPublicLinkEditorWindow::SetProjectNames(const std::string& projectName, const std::string& relativePath) {
    m_Setup.projectName = projectName;
    m_Setup.relativePath = relativePath;
    ShowNames();
}

// The name used in notices: "a.doc" for "docs/a.doc", or the project's name when the path is
// empty.
std::string CPublicLinkEditorWindow::ItemName() const {
    return m_Setup.relativePath.empty() ? m_Setup.projectName : LastComponent(m_Setup.relativePath);
}

// The redraw moves the picker to the new date. "No expiry" also unticks the auto-expire box,
// through the model.
void CPublicLinkEditorWindow::OnDurationChosen(int index) {
    if (m_Updating) return;
    m_Model->SelectDuration(index);
    ShowControls();
}

// Runs for each change in the picker. The redraw sets the picker again, which would call this
// handler without end if m_Updating did not stop it.
void CPublicLinkEditorWindow::OnExpiryEdited() {
    if (m_Updating) return;
    m_Model->SetExpireAt(FromQDateTime(m_ExpiryEdit->dateTime()));
    ShowControls();
}

// Creates or changes the link, copies its address to the clipboard and closes. An expiry that is
// not in the future ends it before anything is sent, and the window stays open so the user can
// correct the date.
void CPublicLinkEditorWindow::OnApply() {
    CResult<SAgentRequest> request = m_Model->Apply();
    if (!request) {
        ShowWindowModalMessageBox(this,
                                  {tr("Expiration time must be in future"),
                                   tr("Expiration date and time of public link must be set in future."),
                                   {},
                                   QMessageBox::Critical,
                                   {tr("Close")}},
                                  [](int) {});
        return;
    }
    Send(*request);
    // After a successful Apply() the link is no longer new and holds its path, so the address is
    // shown again before it is copied. The copy does not wait for the request to be answered.
    ShowLink();
    ShowControls();
    // The notice claims that the address is on the clipboard, so it is sent only if CopyText()
    // could read it back.
    if (CopyText(LinkUrl())) Send(m_Model->CopiedNotice(ItemName()));
    close();
}

// Sends the request at once, without asking the user again, and closes without waiting for the
// outcome.
void CPublicLinkEditorWindow::OnDelete() {
    Send(m_Model->RemoveRequest());
    close();
}

// Handles the rows of the sharing menu. The ids of the two copy notices contain the file id, for
// example "link-copy-f42", so notices for different items can be told apart.
void CPublicLinkEditorWindow::Share(int index) {
    const std::string fileId = m_Setup.item.fileId;
    switch (index) {
        case kCopyLink:
            if (CopyText(LinkUrl()))
                Send(ShareNotice("A link to '" + ItemName() + "' has been copied to your clipboard", "link-copy-" + fileId));
            break;
        case kSendMail: {
            // The address is percent-encoded because its own "?", "&" and "=" would otherwise be
            // read as parts of the mailto address. "?x=1&y=2" becomes "%3Fx%3D1%26y%3D2" and
            // arrives whole in the mail's body.
            const std::string url =
                "mailto:?body=" + QUrl::toPercentEncoding(LinkUrl()).toStdString();
            // A mail opener in the setup takes the place of the system's. Either one returns false
            // when no program could be started, which brings up the message.
            const bool opened = m_Setup.openMail ? m_Setup.openMail(url) : OpenMailUrl(url);
            if (!opened)
                ShowWindowModalMessageBox(this, {tr("Public Link"), tr("No mail program could be started."), {},
                                                 QMessageBox::Warning, {tr("Close")}},
                                          [](int) {});
            break;
        }
        case kCopyQrCode: {
            // Drawn afresh for the clipboard, not taken from the label. If no code can be made,
            // the clipboard keeps its content and no notice is sent.
            const QImage qr = MakeQrCode(LinkUrl().toStdString());
            if (qr.isNull()) break;
            QClipboard* clipboard = QGuiApplication::clipboard();
            clipboard->setImage(qr);
            // Confirms that the clipboard now holds an image; it does not compare it with the one
            // that was set.
            if (!clipboard->image().isNull())
                Send(ShareNotice("A QR code to '" + ItemName() + "' has been copied to your clipboard",
                                 "QRcode-copy-" + fileId));
            break;
        }
        default: break;
    }
}

// Setting the clipboard reports no error, for instance when another program holds it. Reading the
// text back is how callers learn whether the copy worked.
bool CPublicLinkEditorWindow::CopyText(const QString& text) {
    QClipboard* clipboard = QGuiApplication::clipboard();
    clipboard->setText(text);
    return clipboard->text() == text;
}

// Builds a message for the user, not a link command: it goes to agent "0" as "show_message", while
// the link requests go to agent "1" as "sync_request". The values are strings, including the
// timeout.
SAgentRequest CPublicLinkEditorWindow::ShareNotice(const std::string& text, const std::string& id) const {
    return {"0", "show_message", {{"title", "Quillfen"}, {"text", text}, {"id", id}, {"timeout", "5"}}};
}

// Requests and notices from this window leave through here. Without a callback in the setup they
// are dropped silently, and the callers go on as usual.
void CPublicLinkEditorWindow::Send(const SAgentRequest& request) {
    if (m_Setup.send) m_Setup.send(request);
}

}  // namespace velko::ui
