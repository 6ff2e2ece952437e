/*
 * Shows the small window that reports on one edit session, and turns its buttons into session
 * links. CSessionPopup keeps the file's path and the popup type, looks the session up at each
 * redraw and passes the content made from it to CSessionPopupWindow, which only displays it. The
 * buttons do not touch the session: they send a link with the path and an action, while a click
 * elsewhere goes to the delegate.
 */
#include "client/statusapp/editsessions/SessionPopup.h"

#include <QFrame>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPushButton>
#include <QScreen>
#include <QVBoxLayout>

#include "client/common/ProgramConfig.h"
#include "client/statusapp/editsessions/LocalEditSessionsWindow.h"

namespace velko::statusapp {
namespace {

QString PopupText(const char* key, const char* text) {
    return QString::fromStdString(client::LocalizedText(key, text));
}

}  // namespace

// The window flag, the attribute and the focus policies work together so that a popup appearing
// does not take the keyboard from the program in use. The window has no parent, so CSessionPopup
// has to delete it.
CSessionPopupWindow::CSessionPopupWindow()
    : QWidget(nullptr, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | Qt::WindowDoesNotAcceptFocus) {
    setAttribute(Qt::WA_ShowWithoutActivating);
    setFocusPolicy(Qt::NoFocus);
    setAccessibleName(PopupText("LESNotifications.Name", "Opened file"));
    setFixedWidth(kWidth);
    setAutoFillBackground(true);
    auto* layout = new QVBoxLayout(this);
    m_Name = new QLabel(this);
    m_Name->setStyleSheet(QStringLiteral("font-weight: bold;"));
    m_Detail = new QLabel(this);
    m_Detail->setWordWrap(true);
    m_Detail->setAccessibleName(PopupText("LESNotifications.Detail", "Session state"));
    layout->addWidget(m_Name);
    layout->addWidget(m_Detail);
    m_Line = new QFrame(this);
    m_Line->setFrameShape(QFrame::HLine);
    layout->addWidget(m_Line);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    m_Cancel = new QPushButton(PopupText("LocalEditSessions.Cancel", "Cancel"), this);
    m_Finish = new QPushButton(PopupText("LocalEditSessions.Fix", "Finish"), this);
    m_Discard = new QPushButton(PopupText("LocalEditSessions.Discard", "Discard"), this);
    m_SaveAs = new QPushButton(PopupText("LocalEditSessions.SaveAsButton", "Save As..."), this);
    m_Retry = new QPushButton(PopupText("LocalEditSessions.Retry", "Retry"), this);
    // Retry is added last and so stands at the right end, which the click test in
    // mouseReleaseEvent depends on.
    for (QPushButton* b : {m_Cancel, m_Finish, m_Discard, m_SaveAs, m_Retry}) {
        b->setFocusPolicy(Qt::NoFocus);
        buttons->addWidget(b);
    }
    layout->addLayout(buttons);
    // Names for the automation interface of test builds.
    setObjectName("session_popup");
    m_Name->setObjectName("session_popup_name");
    m_Detail->setObjectName("session_popup_detail");
    m_Cancel->setObjectName("session_popup_cancel");
    m_Finish->setObjectName("session_popup_finish");
    m_Discard->setObjectName("session_popup_discard");
    m_SaveAs->setObjectName("session_popup_saveas");
    m_Retry->setObjectName("session_popup_retry");
}

// Sets every part on each call, so nothing of the content shown before remains.
void CSessionPopupWindow::Fill(const SSessionPopupContent& c) {
    const QString name = QString::fromStdString(c.fileName);
    m_Name->setText(name + SessionPicturesText(c.images));
    const QString pictures = SessionPicturesDescription(c.images);
    m_Name->setAccessibleName(pictures.isEmpty() ? name : name + QStringLiteral(", ") + pictures);
    m_Detail->setText(QString::fromStdString(c.detail));
    m_Line->setVisible(c.horizontalLines || c.verticalLine);
    m_Cancel->setVisible(c.cancel);
    m_Finish->setVisible(c.finish);
    m_Discard->setVisible(c.discard);
    m_SaveAs->setVisible(c.saveAs);
    m_Retry->setVisible(c.retry);
    m_Retry->setEnabled(c.retryEnabled);
    // The dots are removed from a copy of the label, so the button still shows them: "Save As..."
    // for a.txt is announced as "Save As a.txt".
    for (QPushButton* b : {m_Cancel, m_Finish, m_Discard, m_SaveAs, m_Retry})
        b->setAccessibleName(b->text().remove(QStringLiteral("...")) + QStringLiteral(" ") + name);
    adjustSize();
}

void CSessionPopupWindow::PlaceAt(int yOffset) {
    const QScreen* screen = QGuiApplication::primaryScreen();
    const QRect area = screen ? screen->availableGeometry() : QRect(0, 0, 1024, 768);
    // QRect::right() is the last pixel inside, one less than left plus width, hence the + 1. On an
    // area of 1920 pixels starting at 0, a width of 300 and a margin of 10 would give 1919 - 300 -
    // 10 + 1 = 1610.
    move(area.right() - width() - ui::kPopupMargin + 1, area.top() + ui::kPopupMargin + yOffset);
}

void CSessionPopupWindow::mouseReleaseEvent(QMouseEvent* event) {
    // Left of the retry button: the popup is clicked away.
    const int limit = m_Retry->isVisible() ? m_Retry->x() - 1 : width();
    // With Retry at x 200 the limit is 199, so a near miss beside that button does not dismiss the
    // popup. The window is used again after the signal, so a handler must not delete it.
    if (event->position().x() <= limit) emit Clicked();
    QWidget::mouseReleaseEvent(event);
}

CSessionPopup::CSessionPopup(int type, std::string path, ui::IPopupDelegate& delegate, TSessionLookup lookup,
                             TLinkSender links)
    : m_Type(type), m_Path(std::move(path)), m_Delegate(delegate), m_Lookup(std::move(lookup)),
      m_Links(std::move(links)), m_Window(new CSessionPopupWindow) {
    // The window is the context of these connections, so deleting it ends them before the captured
    // this becomes invalid.
    QObject::connect(m_Window, &CSessionPopupWindow::Clicked, m_Window, [this] { m_Delegate.PopupClicked(this); });
    QObject::connect(m_Window->CancelButton(), &QPushButton::clicked, m_Window, [this] { Send("CANCEL", false); });
    QObject::connect(m_Window->FinishButton(), &QPushButton::clicked, m_Window, [this] { Send("FINISH", false); });
    QObject::connect(m_Window->DiscardButton(), &QPushButton::clicked, m_Window, [this] { Send("DISCARD", true); });
    QObject::connect(m_Window->SaveAsButton(), &QPushButton::clicked, m_Window, [this] { Send("SAVEAS", true); });
    QObject::connect(m_Window->RetryButton(), &QPushButton::clicked, m_Window, [this] { Send("RETRY", true); });
    Redraw();
}

CSessionPopup::~CSessionPopup() {
    // The queue destroys a popup on a later pass, never inside its window's own handlers: the
    // window goes now, so no click can reach a popup that is gone.
    delete m_Window.data();
}

void CSessionPopup::Send(const char* action, bool hideFirst) {
    // The link is made before the popup may go: hiding hands it to the queue's clean-up.
    const std::string link = SessionLink(m_Path, action);
    // Copied for the same reason as the link: after the hide call only local values are used.
    TLinkSender links = m_Links;
    if (hideFirst) m_Delegate.PopupHideSelf(this);
    if (links) links(link);
}

void CSessionPopup::Redraw() {
    if (m_Lookup)
        if (std::optional<SEditSession> s = m_Lookup(m_Path)) m_Last = std::move(s);
    if (!m_Last) {
        m_Last = SEditSession();
        const size_t slash = m_Path.rfind('/');
        m_Last->fileName = slash == std::string::npos ? m_Path : m_Path.substr(slash + 1);
        m_Last->state = kSessionFinishing;
    }
    if (m_Window) m_Window->Fill(PopupContentForSession(*m_Last, m_Type));
}

void CSessionPopup::Show() {
    m_Hidden = false;
    if (!m_Window) return;
    // Placed before it is shown, so it does not appear elsewhere and jump. This also applies an
    // offset that was set while it was hidden.
    m_Window->PlaceAt(m_Offset);
    m_Window->show();
}

void CSessionPopup::Hide() {
    m_Hidden = true;
    if (m_Window) m_Window->hide();
}

void CSessionPopup::SetYOffset(int offset) {
    m_Offset = offset;
    if (m_Window && !m_Hidden) m_Window->PlaceAt(offset);
}

// Uses the size hint, which follows the current content even before the window has been shown.
int CSessionPopup::Height() const { return m_Window ? m_Window->sizeHint().height() : 0; }

// If the new path finds no session, Redraw goes on showing the one found under the old path.
void CSessionPopup::UpdateData(const std::string& path, int type) {
    m_Path = path;
    m_Type = type;
    Redraw();
}

}  // namespace velko::statusapp
