/*
 * Draws and drives three small widgets. The box keeps its colours and sizes and repaints when one
 * is set. The badge button handles the mouse itself and reports a click through Activated; its
 * colours pass through Colorize, which records them, or straight to Paint, which only shows them,
 * and a release relies on that difference to undo the pressed colour. The popover view tracks the
 * pointer through enter and leave events and closes its window once on request.
 */
#include "client/statusapp/ui/Controls.h"

#include <QEnterEvent>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>

#include "client/common/ui/Colors.h"
#include "client/statusapp/ui/DarkAppearance.h"

namespace velko::statusapp::ui {

CFilledBox::CFilledBox(QWidget* parent) : QWidget(parent) {}

void CFilledBox::SetBorderColor(const QColor& color) {
    m_Border = color;
    update();
}
void CFilledBox::SetFillColor(const QColor& color) {
    m_Fill = color;
    update();
}
void CFilledBox::SetBorderWidth(double width) {
    m_BorderWidth = width;
    update();
}
void CFilledBox::SetCornerRadius(double radius) {
    m_CornerRadius = radius;
    update();
}

void CFilledBox::paintEvent(QPaintEvent*) {
    if (!m_Fill.isValid() && !m_Border.isValid()) return;
    QPainter painter(this);
    // Only rounded corners need smoothing; with radius 0 the edges stay sharp.
    painter.setRenderHint(QPainter::Antialiasing, m_CornerRadius > 0);
    QPainterPath path;
    path.addRoundedRect(QRectF(rect()), m_CornerRadius, m_CornerRadius);
    // Fill first, the stroke over it.
    if (m_Fill.isValid()) painter.fillPath(path, m_Fill);
    if (m_Border.isValid()) {
        QPen pen(m_Border);
        pen.setWidthF(m_BorderWidth);
        painter.strokePath(path, pen);
    }
}

CSmartBadgeButton::CSmartBadgeButton(const QString& title, QWidget* parent) : QPushButton(title, parent) {
    setFlat(true);
    setFocusPolicy(Qt::TabFocus);
    // Without a shared appearance m_Dark stays false and the title starts black.
    if (CDarkAppearance* appearance = CDarkAppearance::Shared()) {
        m_Dark = appearance->DarkModeForStatusItem();
        connect(appearance, &CDarkAppearance::DarkModeChanged, this, &CSmartBadgeButton::DarkModeChanged);
    }
    UpdateTitleColor();
}

CSmartBadgeButton::~CSmartBadgeButton() = default;

QColor CSmartBadgeButton::TitleColor() const { return palette().color(QPalette::ButtonText); }

// Changes the palette but not m_LastUsed, so that a temporary colour can be undone with the
// recorded one.
void CSmartBadgeButton::Paint(const QColor& color) {
    QPalette pal = palette();
    pal.setColor(QPalette::ButtonText, color);
    pal.setColor(QPalette::WindowText, color);
    setPalette(pal);
}

void CSmartBadgeButton::Colorize(const QColor& color) {
    m_LastUsed = color;
    Paint(color);
}

// Does nothing once SetTitleColor has run; DarkModeChanged still keeps m_Dark current.
void CSmartBadgeButton::UpdateTitleColor() {
    if (!m_DefaultColors) return;
    Colorize(m_Dark ? QColor(Qt::white) : QColor(Qt::black));
}

void CSmartBadgeButton::DarkModeChanged(bool dark) {
    m_Dark = dark;
    UpdateTitleColor();
}

void CSmartBadgeButton::SetTitle(const QString& title) {
    setText(title);
    if (m_LastUsed) Colorize(*m_LastUsed);
}

void CSmartBadgeButton::SetTitleColor(const QColor& color) {
    Colorize(color);
    m_DefaultColors = false;
}

// Composes the icon for the height the button has now; a later resize does not compose it again.
// At height 40 the image is stretched into 20 × 20; at 20 or less the inner side is held at 1, as
// 20 - 2 * 10 would leave nothing.
void CSmartBadgeButton::SetImage(const QPixmap& image) {
    const int side = std::max(1, height());
    const int inner = std::max(1, side - 2 * kImageMargin);
    QPixmap composed(side, side);
    composed.fill(Qt::transparent);
    {
        QPainter painter(&composed);
        painter.setRenderHint(QPainter::SmoothPixmapTransform);
        painter.drawPixmap(QRect(kImageMargin, kImageMargin, inner, inner), image);
    }
    setIcon(QIcon(composed));
    setIconSize(QSize(side, side));
}

void CSmartBadgeButton::mousePressEvent(QMouseEvent* event) {
    // No tracking of its own: the release decides. The colour before the press stays the one
    // to come back to.
    event->accept();
    if (!isEnabled() || event->button() != Qt::LeftButton) return;
    // Paint, not Colorize: m_LastUsed must keep the colour that the release restores.
    if (m_ChangeColorOnMouseDown) Paint(velko::ui::ColorFromHexadecimalValue(kPressedColor));
}

void CSmartBadgeButton::mouseMoveEvent(QMouseEvent* event) { event->accept(); }

void CSmartBadgeButton::mouseReleaseEvent(QMouseEvent* event) {
    event->accept();
    if (!isEnabled() || event->button() != Qt::LeftButton) return;
    // Holds after an appearance change during the press too, since Colorize has then put the new
    // colour in m_LastUsed.
    if (m_ChangeColorOnMouseDown && m_LastUsed) Paint(*m_LastUsed);
    // A button 100 wide covers x 0 to 99: a release at 99 activates, one at 100 only restores the
    // colour.
    if (rect().contains(event->position().toPoint())) emit Activated();
}

void CSmartBadgeButton::keyPressEvent(QKeyEvent* event) {
    if (isEnabled() && (event->key() == Qt::Key_Space || event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter)) {
        event->accept();
        emit Activated();
        return;
    }
    QPushButton::keyPressEvent(event);
}

CPopupFirstClickView::CPopupFirstClickView(QWidget* parent) : QWidget(parent) {
    // The whole popover in the window colour.
    setAutoFillBackground(true);
    setBackgroundRole(QPalette::Window);
    setMouseTracking(true);
}

void CPopupFirstClickView::enterEvent(QEnterEvent* event) {
    m_MouseInView = true;
    QWidget::enterEvent(event);
}

void CPopupFirstClickView::leaveEvent(QEvent* event) {
    m_MouseInView = false;
    if (m_CloseOnMouseExit) {
        // Cleared before closing: the request counts once, and a leave event during the close
        // cannot act on it again.
        m_CloseOnMouseExit = false;
        if (QWidget* w = window()) w->close();
    }
    QWidget::leaveEvent(event);
}

void CPopupFirstClickView::changeEvent(QEvent* event) {
    // Moved into another window: a request to close on exit was for the old one.
    if (event->type() == QEvent::ParentChange) {
        m_MouseInView = false;
        m_CloseOnMouseExit = false;
    }
    QWidget::changeEvent(event);
}

}  // namespace velko::statusapp::ui
