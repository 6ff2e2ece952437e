/*
 * Adds focus, close-key, link, hover and round-corner behaviour to widgets by overriding Qt event
 * handlers or filtering events. The link label keeps one highlight flag, which mouse moves set or
 * clear and a leave clears; a press tests the text rectangle anew. The help button turns enter and
 * leave events into popover signals, and its hover state decides which timers still count.
 */
#include "client/common/ui/Widgets.h"

#include <QEnterEvent>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QStyle>

#include "common/base/SwallowedException.h"

namespace velko::ui {

namespace {

class CCloseKeyFilter : public QObject {
public:
    explicit CCloseKeyFilter(QWidget* panel) : QObject(panel), m_Panel(panel) {}

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched == m_Panel && event->type() == QEvent::KeyPress) {
            auto* key = static_cast<QKeyEvent*>(event);
            // The mask drops other bits, such as the keypad modifier, while Ctrl+Shift+W keeps two
            // bits and passes through.
            const auto modifiers =
                key->modifiers() & (Qt::ControlModifier | Qt::ShiftModifier | Qt::AltModifier | Qt::MetaModifier);
            if (key->key() == Qt::Key_W && modifiers == Qt::ControlModifier) {
                m_Panel->close();
                return true;
            }
        }
        return false;
    }

private:
    QWidget* m_Panel;
};

}  // namespace

void MakeFocusLess(QWidget* widget) {
    if (!widget) return;
    widget->setFocusPolicy(Qt::NoFocus);
    widget->setAttribute(Qt::WA_ShowWithoutActivating);
    // Changing a window flag hides a window that is already visible, so it has to be shown again
    // afterwards.
    if (widget->isWindow()) widget->setWindowFlag(Qt::WindowDoesNotAcceptFocus);
}

int TitleBarHeight(const QWidget* window) {
    if (!window || !window->isWindow()) return 0;
    return window->frameGeometry().height() - window->geometry().height();
}

void InstallCloseKey(QWidget* panel) {
    if (panel) panel->installEventFilter(new CCloseKeyFilter(panel));
}

CLinkLabel::CLinkLabel(const QString& text, QWidget* parent) : QLabel(text, parent) {
    setMouseTracking(true);
    // As plain text, markup in the string is not rendered, so what is drawn is the string that
    // TextRect measures.
    setTextFormat(Qt::PlainText);
}

void CLinkLabel::SetHighlightEnabled(bool enabled) {
    m_HighlightEnabled = enabled;
    if (!enabled) ShowHighlight(false);
}

void CLinkLabel::SetUnderline(bool underline) {
    QFont f = font();
    f.setUnderline(underline);
    setFont(f);
}

// Left-to-right, aligned right and vertically centred, a 40x16 text in a 100x20 area at the origin
// gives a 40x16 rectangle at (60, 2).
QRect CLinkLabel::TextRect() const {
    const QRect area = contentsRect();
    const QSize size = fontMetrics().size(0, text());
    return QStyle::alignedRect(layoutDirection(), alignment(), size, area);
}

void CLinkLabel::ShowHighlight(bool on) {
    // Runs on each mouse move, so cursor and palette are touched only when the state flips.
    if (on == m_Highlighted) return;
    m_Highlighted = on;
    if (on) {
        setCursor(Qt::PointingHandCursor);
        QPalette p = palette();
        p.setColor(QPalette::WindowText, m_HighlightColor);
        setPalette(p);
    } else {
        unsetCursor();
        setPalette(QPalette());
    }
}

void CLinkLabel::mouseMoveEvent(QMouseEvent* event) {
    ShowHighlight(m_HighlightEnabled && !text().isEmpty() && TextRect().contains(event->position().toPoint()));
    QLabel::mouseMoveEvent(event);
}

void CLinkLabel::leaveEvent(QEvent* event) {
    ShowHighlight(false);
    QLabel::leaveEvent(event);
}

void CLinkLabel::mousePressEvent(QMouseEvent* event) {
    if (!m_HighlightEnabled) {
        QLabel::mousePressEvent(event);
        return;
    }
    if (event->button() != Qt::LeftButton || !TextRect().contains(event->position().toPoint())) return;
    if (!m_Link.isEmpty() && m_Opener) {
        // An exception must not escape into Qt's event delivery; clicked() follows whatever the
        // opener returns or throws.
        try {
            m_Opener(m_Link);
        } catch (...) {
            LogCurrentException("open link");
        }
    }
    emit clicked();
}

CHelpButton::CHelpButton(QWidget* parent) : QToolButton(parent) {
    setText(QStringLiteral("?"));
    setAccessibleName(tr("Help"));
}

void CHelpButton::enterEvent(QEnterEvent* event) {
    // Leaving raises the visit number too: enter gives 1, leave 2, the next enter 3, so the first
    // timer's Elapsed(1) is refused although the pointer is inside again.
    const unsigned visit = m_Hover.Enter();
    QTimer::singleShot(CHoverDelay::kDelayMs, this, [this, visit] {
        if (m_Hover.Elapsed(visit)) emit showPopOver(this);
    });
    QToolButton::enterEvent(event);
}

void CHelpButton::leaveEvent(QEvent* event) {
    if (m_Hover.Leave()) emit hidePopOver(this);
    QToolButton::leaveEvent(event);
}

CRoundWindow::CRoundWindow(QWidget* parent) : QWidget(parent, Qt::Window | Qt::FramelessWindowHint) {
    setAttribute(Qt::WA_TranslucentBackground);
    setAttribute(Qt::WA_ShowWithoutActivating);
}

// Pixels outside the path stay unpainted, and WA_TranslucentBackground leaves them transparent,
// which makes the corners round.
void CRoundWindow::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath path;
    path.addRoundedRect(QRectF(rect()), kRadius, kRadius);
    painter.setClipPath(path);
    painter.fillPath(path, palette().color(QPalette::Window));
}

}  // namespace velko::ui
