/*
 * Shows a help text in a frameless window next to a button. The constructor builds that window
 * once and ties the button's signals to Show, Hide and Toggle. Show works out the position afresh
 * and puts an event filter on the window that holds the button; eventFilter then takes the popover
 * down. Button, watched window and popover window sit in QPointers because they can go away first,
 * so Show and Hide test for null.
 */
#include "client/common/ui/HelpPopover.h"

#include <QEvent>
#include <QFrame>
#include <QKeyEvent>
#include <QLabel>
#include <QScreen>
#include <QVBoxLayout>
#include <algorithm>

#include "client/common/ui/Widgets.h"

namespace velko::ui {

namespace {

// Between the button and the popover.
constexpr int kGap = 4;

}  // namespace

CHelpPopover::CHelpPopover(CHelpButton* button, const QString& text) : QObject(button), m_Button(button) {
    // A tool tip window: above its dialog, never activated, no frame of the window manager's.
    m_Window = new QFrame(button, Qt::ToolTip | Qt::FramelessWindowHint);
    m_Window->setObjectName(button->objectName().isEmpty() ? QStringLiteral("helpPopover")
                                                           : button->objectName() + QStringLiteral("Popover"));
    // Focus stays in the button's window, which is where eventFilter waits for Escape.
    m_Window->setAttribute(Qt::WA_ShowWithoutActivating);
    m_Window->setFrameShape(QFrame::StyledPanel);
    m_Window->setBackgroundRole(QPalette::ToolTipBase);
    m_Window->setForegroundRole(QPalette::ToolTipText);
    m_Window->setAutoFillBackground(true);
    auto* layout = new QVBoxLayout(m_Window);
    m_Text = new QLabel(text, m_Window);
    m_Text->setObjectName("helpText");
    m_Text->setWordWrap(true);
    m_Text->setTextFormat(Qt::PlainText);
    m_Text->setForegroundRole(QPalette::ToolTipText);
    m_Text->setFixedWidth(m_Text->fontMetrics().averageCharWidth() * 44);
    layout->addWidget(m_Text);
    m_Window->setAccessibleName(button->accessibleName());
    button->setAccessibleDescription(text);

    connect(button, &CHelpButton::showPopOver, this, [this] { Show(); });
    connect(button, &CHelpButton::hidePopOver, this, [this] { Hide(); });
    connect(button, &QToolButton::clicked, this, [this] { Toggle(); });
    button->installEventFilter(this);
}

CHelpPopover::~CHelpPopover() {
    if (m_WatchedWindow) m_WatchedWindow->removeEventFilter(this);
}

QWidget* CHelpPopover::Window() const { return m_Window; }

bool CHelpPopover::IsShown() const { return m_Window && m_Window->isVisible(); }

void CHelpPopover::Show() {
    if (!m_Button || !m_Window || IsShown() || !m_Button->isVisible()) return;
    // The button's window is known only once the button is placed in one.
    QWidget* window = m_Button->window();
    // The button may have moved to another window since the last Show, so the filter moves along.
    // A button that is its own window already has the filter from the constructor.
    if (window != m_WatchedWindow) {
        if (m_WatchedWindow) m_WatchedWindow->removeEventFilter(this);
        m_WatchedWindow = window;
        if (window != m_Button) window->installEventFilter(this);
    }
    Place();
    m_Window->show();
}

void CHelpPopover::Hide() {
    if (IsShown()) m_Window->hide();
}

void CHelpPopover::Toggle() { IsShown() ? Hide() : Show(); }

void CHelpPopover::Place() {
    m_Window->adjustSize();
    const QSize size = m_Window->size();
    const QPoint top = m_Button->mapToGlobal(QPoint(0, 0));
    const QRect button(top, m_Button->size());
    // Example: a 20 by 20 button at (100, 50) and a 200 by 60 popover give x = 109 - 100 = 9 and y
    // = 50 - 4 - 60 = -14. On a screen starting at 0 that is too high, so y becomes 69 + 1 + 4 =
    // 74.
    QPoint at(button.center().x() - size.width() / 2, button.top() - kGap - size.height());
    if (const QScreen* screen = m_Button->screen()) {
        const QRect room = screen->availableGeometry();
        if (at.y() < room.top()) at.setY(button.bottom() + 1 + kGap);
        // The inner max keeps the upper bound from falling below the lower one, which std::clamp
        // does not allow; a popover wider than the screen starts at its left edge.
        at.setX(std::clamp(at.x(), room.left(), std::max(room.left(), room.right() + 1 - size.width())));
    }
    m_Window->move(at);
}

// Escape is swallowed only while the popover is shown, so a second Escape reaches the window. A
// layout that moves or resizes the button itself leaves the popover up.
bool CHelpPopover::eventFilter(QObject* watched, QEvent* event) {
    if (!IsShown()) return false;
    switch (event->type()) {
        case QEvent::KeyPress:
            if (static_cast<QKeyEvent*>(event)->key() == Qt::Key_Escape) {
                Hide();
                return true;
            }
            break;
        case QEvent::Hide:
        case QEvent::Close:
        case QEvent::Move:
        case QEvent::Resize:
            // The button hidden (its choice not offered) or its window gone or moved.
            if (watched == m_Button.data() && event->type() != QEvent::Hide) break;
            Hide();
            break;
        default:
            break;
    }
    return false;
}

}  // namespace velko::ui
