/*
 * Shows popups as windows that slide in and out, and ties each one to the manager through a
 * handle. CSlidingPopupWindow holds the motion: SlideIn, MoveToSlot and SlideOut all work out a
 * target from the current screens and pass it to AnimateTo, with m_Out telling whether the window
 * is out or on its way out. CWindowPopup forwards the manager's calls to the window and its
 * signals to the delegate. The window is not owned by the handle: on destruction the handle cuts
 * the signals and leaves the window to delete itself.
 */
#include "client/statusapp/ui/PopupWindow.h"

#include <QApplication>
#include <QFrame>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QImage>
#include <QMouseEvent>
#include <QScreen>
#include <QVBoxLayout>

#include <cmath>

#include "client/common/ui/SupportImages.h"
#include "client/common/ui/Widgets.h"
#include "client/statusapp/ui/Controls.h"
#include "client/statusapp/ui/PopupPlacement.h"
#include "client/statusapp/ui/TrayImages.h"

namespace velko::statusapp::ui {

namespace {
constexpr int kIconSide = 48;
}

CSlidingPopupWindow::CSlidingPopupWindow()
    : QWidget(nullptr, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint) {
    velko::ui::MakeFocusLess(this);
    setAttribute(Qt::WA_ShowWithoutActivating);
    m_Animation = new QPropertyAnimation(this, "pos", this);
    m_Animation->setDuration(kSlideMilliseconds);
    m_Animation->setEasingCurve(QEasingCurve::OutCubic);
}

CPopupMessageWindow::CPopupMessageWindow() {
    setAccessibleName("Notification");
    setFixedWidth(kWidth);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(10, 10, 10, 10);
    m_Icon = new QLabel(this);
    m_Icon->setFixedSize(kIconSide, kIconSide);
    m_Icon->setAccessibleName("Icon");
    row->addWidget(m_Icon, 0, Qt::AlignTop);
    m_Text = new QLabel(this);
    m_Text->setWordWrap(true);
    // A sender's text is shown as text, never as markup that could load or link anything.
    m_Text->setTextFormat(Qt::PlainText);
    m_Text->setAccessibleName("Message");
    row->addWidget(m_Text, 1);
    m_Line = new QFrame(this);
    m_Line->setFrameShape(QFrame::VLine);
    row->addWidget(m_Line);
    m_Button = new CSmartBadgeButton(QString(), this);
    m_Button->setAccessibleName("Open link");
    row->addWidget(m_Button);
    connect(m_Button, &CSmartBadgeButton::Activated, this, &CPopupMessageWindow::ButtonPressed);
}

// Puts an icon in place at once and lets a fetched one replace it later, so the popup never waits
// for the network. The separator and button depend on the link text alone; a link without text
// shows neither.
void CPopupMessageWindow::SetContent(const SMessageContent& content, const TIconFetcher& fetcher) {
    m_Text->setText(QString::fromStdString(content.text));
    const bool hasButton = !content.linkText.empty();
    m_Button->SetTitle(QString::fromStdString(content.linkText));
    m_Button->setVisible(hasButton);
    m_Line->setVisible(hasButton);
    QPixmap fallback = QApplication::windowIcon().pixmap(kIconSide, kIconSide);
    if (fallback.isNull()) fallback = TrayImage("mini-online", kIconSide);
    const std::string own = kOwnIconScheme;
    const bool ownIcon = content.iconUrl.compare(0, own.size(), own) == 0;
    if (ownIcon) {
        // The program's own picture, in the ink of the popup's appearance; unknown names leave
        // the application's.
        const bool dark = palette().color(QPalette::Window).lightness() < 128;
        const QPixmap drawn = velko::ui::SupportImage(
            QString::fromStdString(content.iconUrl.substr(own.size())) + (dark ? "_w" : "_b"), kIconSide,
            devicePixelRatioF());
        if (!drawn.isNull()) fallback = drawn;
    }
    m_Icon->setPixmap(fallback);
    if (!ownIcon && !content.iconUrl.empty() && fetcher) {
        // The answer may come after the window has deleted itself; the QPointer is null by then,
        // where a plain pointer would dangle.
        QPointer<QLabel> icon = m_Icon;
        fetcher(content.iconUrl, [icon](std::optional<std::string> bytes) {
            // An icon that cannot be loaded leaves the application's own.
            if (!icon || !bytes || bytes->empty() || bytes->size() > kMaxIconBytes) return;
            QImage image;
            if (!image.loadFromData(reinterpret_cast<const uchar*>(bytes->data()), static_cast<int>(bytes->size())))
                return;
            icon->setPixmap(QPixmap::fromImage(image.scaled(kIconSide, kIconSide, Qt::KeepAspectRatio, Qt::SmoothTransformation)));
        });
    }
    // The width is fixed, so this fits the height to the wrapped text. Height() and the slide
    // targets use the new size.
    adjustSize();
}

QRect CSlidingPopupWindow::Area() const {
    std::vector<SScreenInfo> screens;
    // Stays -1 when no screen is the primary one, which PopupScreenRect treats as out of range.
    int primary = -1;
    const QList<QScreen*> all = QGuiApplication::screens();
    for (int i = 0; i < all.size(); ++i) {
        screens.push_back({all[i]->geometry(), all[i]->availableGeometry()});
        if (all[i] == QGuiApplication::primaryScreen()) primary = i;
    }
    return PopupScreenRect(screens, primary);
}

// Every slide shares the one animation, so the previous slide's finished handler must go first:
// otherwise a window called back during its slide-out would be hidden on reaching its slot.
// Starting from pos() lets an interrupted slide go on from where the window is.
void CSlidingPopupWindow::AnimateTo(const QPoint& origin, bool hideAtEnd) {
    m_Animation->stop();
    disconnect(m_Animation, &QPropertyAnimation::finished, this, nullptr);
    if (hideAtEnd) {
        connect(m_Animation, &QPropertyAnimation::finished, this, [this] {
            hide();
            if (m_DeleteWhenHidden) deleteLater();
        });
    }
    m_Animation->setStartValue(pos());
    m_Animation->setEndValue(origin);
    m_Animation->start();
}

void CSlidingPopupWindow::SlideIn(int yOffset) {
    const QRect area = Area();
    // m_Out is set as soon as a slide-out begins, so a window called back halfway also starts
    // again from above. It is moved before it is shown, or it would appear briefly at its old
    // place. A window already in only glides to the new slot.
    if (m_Out) {
        move(PopupStartOrigin(area, size()));
        show();
        raise();
        m_Out = false;
    }
    AnimateTo(PopupSlotOrigin(area, size(), yOffset), false);
}

void CSlidingPopupWindow::MoveToSlot(int yOffset) {
    if (m_Out) return;
    AnimateTo(PopupSlotOrigin(Area(), size(), yOffset), false);
}

void CSlidingPopupWindow::SlideOut() {
    if (m_Out) {
        if (m_DeleteWhenHidden) deleteLater();
        return;
    }
    m_Out = true;
    AnimateTo(PopupHiddenOrigin(Area(), size()), true);
}

// A window that is out and at rest, or was never shown, has no finished signal to come, so it is
// deleted here. During a slide-out the handler set by AnimateTo does it, and a window still in its
// slot keeps the flag for its next SlideOut.
void CSlidingPopupWindow::DeleteWhenHidden() {
    m_DeleteWhenHidden = true;
    if (m_Out && m_Animation->state() != QAbstractAnimation::Running) deleteLater();
}

void CSlidingPopupWindow::mouseReleaseEvent(QMouseEvent* event) {
    event->accept();
    // A press that is dragged off the window before release is no click.
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint())) emit Clicked();
}

CWindowPopup::CWindowPopup(int type, IPopupDelegate& delegate, TIconFetcher fetcher)
    : m_Window(new CPopupMessageWindow), m_Fetcher(std::move(fetcher)), m_Type(type) {
    // The manager outlives every popup it owns; the window's signals reach it only while this
    // handle lives (the connections go with the context object below).
    QObject::connect(m_Window, &CPopupMessageWindow::Clicked, m_Window, [this, &delegate] { delegate.PopupClicked(this); });
    QObject::connect(m_Window, &CPopupMessageWindow::ButtonPressed, m_Window,
                     [this, &delegate] { delegate.PopupButtonPressed(this); });
}

// The window may live on for the rest of its slide, and its lambdas hold this handle's raw
// pointer, so both signals are cut before anything else. The null check covers a window that Qt
// has already destroyed.
CWindowPopup::~CWindowPopup() {
    if (!m_Window) return;
    QObject::disconnect(m_Window, &CPopupMessageWindow::Clicked, nullptr, nullptr);
    QObject::disconnect(m_Window, &CPopupMessageWindow::ButtonPressed, nullptr, nullptr);
    m_Window->DeleteWhenHidden();
}

void CWindowPopup::Show() {
    m_Hidden = false;
    if (m_Window) m_Window->SlideIn(m_YOffset);
}

void CWindowPopup::Hide() {
    m_Hidden = true;
    if (m_Window) m_Window->SlideOut();
}

// The offset is kept even while hidden, so that the next Show slides straight to the right slot.
void CWindowPopup::SetYOffset(int offset) {
    m_YOffset = offset;
    if (!m_Hidden && m_Window) m_Window->MoveToSlot(offset);
}

int CWindowPopup::Height() const { return m_Window ? m_Window->height() : 0; }

// The handle keeps its own copy, so MessageContent() still answers when the window is gone.
void CWindowPopup::SetMessageContent(const SMessageContent& content) {
    m_Content = content;
    if (m_Window) m_Window->SetContent(content, m_Fetcher);
}

}  // namespace velko::statusapp::ui
