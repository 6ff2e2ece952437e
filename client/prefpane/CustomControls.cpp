/*
 * Draws a push button by hand and swaps a label's text through a fade. The button's setters store
 * a value and then repaint, reapply the shadow or refit the title; paintEvent draws from those
 * stored values. FitTitle caches the font size for one width and title, so whatever else affects
 * the fit must reset that cache first. SetAnimatedText hangs a helper object on the label, and
 * that child is the sole record that a fade is running. The helper runs two opacity animations in
 * turn, changes the text between them and then removes itself.
 */
#include "client/prefpane/CustomControls.h"

#include <QEvent>
#include <QFontMetricsF>
#include <QGraphicsDropShadowEffect>
#include <QGraphicsOpacityEffect>
#include <QLabel>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QPropertyAnimation>

#include <cmath>

namespace velko::prefpane {

namespace {

constexpr double kStep = 0.2;

// Used both to measure and to draw the title, so the width that was fitted is the width that gets
// painted.
QFont TitleFont(const QFont& base, double size) {
    QFont font = base;
    font.setBold(true);
    font.setPointSizeF(size);
    return font;
}

}  // namespace

double FitTitleFontSize(double startSize, double available, const std::function<double(double)>& widthAt) {
    // Counted steps, not repeated subtraction: the sizes stay exact multiples of the step.
    for (int step = 0;; ++step) {
        const double size = startSize - kStep * step;
        // The floor is returned without asking widthAt, so the loop ends even when available is
        // zero or negative. A start at or below 0.2 also gives 0.2.
        if (size <= kStep) return kStep;
        if (widthAt(size) <= available) return size;
    }
}

CCustomButton::CCustomButton(const QString& title, QWidget* parent)
    : QPushButton(title, parent),
      m_Background(QColor::fromRgbF(0.344f, 0.77f, 0.945f)),
      m_Pressed(QColor::fromRgbF(0.2f, 0.641f, 0.902f)),
      m_ShadowColor(QColor::fromRgbF(0, 0, 0, 0.3f)) {
    setAccessibleName(title);
    setCursor(Qt::PointingHandCursor);
    setMinimumHeight(36);
    // The effect has to exist before ApplyShadow, which uses the pointer unchecked.
    // setGraphicsEffect hands ownership to the button.
    m_Shadow = new QGraphicsDropShadowEffect(this);
    setGraphicsEffect(m_Shadow);
    ApplyShadow();
    FitTitle();
}

void CCustomButton::setBackgroundColor(const QColor& color) {
    m_Background = color;
    update();
}

void CCustomButton::setPressedColor(const QColor& color) {
    m_Pressed = color;
    update();
}

void CCustomButton::setCornerRadius(double radius) {
    m_CornerRadius = radius;
    update();
}

void CCustomButton::setShadowColor(const QColor& color) {
    m_ShadowColor = color;
    ApplyShadow();
}

void CCustomButton::setShadowOffsetSize(const QSizeF& offset) {
    m_ShadowOffset = offset;
    ApplyShadow();
}

void CCustomButton::setShadowBlurRadius(double radius) {
    m_ShadowBlur = radius;
    ApplyShadow();
}

void CCustomButton::setTextColor(const QColor& color) {
    m_TextColor = color;
    update();
}

void CCustomButton::setTextFontSize(double size) {
    m_FontSize = size;
    // FitTitle compares width and title but not the font size, so without this reset a new size
    // would be ignored until one of those changed.
    m_FittedWidth = -1;
    FitTitle();
}

void CCustomButton::setGradient(const QColor& start, const QColor& end, const QColor& pressedStart,
                                const QColor& pressedEnd, double angleDegrees) {
    m_UseGradient = true;
    m_GradientStart = start;
    m_GradientEnd = end;
    m_GradientPressedStart = pressedStart;
    m_GradientPressedEnd = pressedEnd;
    m_GradientAngle = angleDegrees;
    update();
}

void CCustomButton::ApplyShadow() {
    m_Shadow->setColor(m_ShadowColor);
    m_Shadow->setBlurRadius(m_ShadowBlur * 2);  // Qt's radius spans the whole blur, the design's half of it
    // The design's height points up; the widget's y axis points down.
    m_Shadow->setOffset(m_ShadowOffset.width(), -m_ShadowOffset.height());
    update();
}

QRectF CCustomButton::bodyRect() const {
    // The offset's sign picks the side and its absolute value the room. With the default (6, -6)
    // the shadow falls right and down, so a 161 by 60 button gets a body of 155 by 54 at the
    // origin.
    const double dx = std::abs(m_ShadowOffset.width());
    const double dy = std::abs(m_ShadowOffset.height());
    QRectF body(rect());
    // Clamped at zero, so a button smaller than its shadow offset gets an empty body and not a
    // negative size.
    body.setSize(QSizeF(std::max(0.0, body.width() - dx), std::max(0.0, body.height() - dy)));
    // The shadow's room lies on the side it falls to.
    if (m_ShadowOffset.width() < 0) body.moveLeft(dx);
    if (m_ShadowOffset.height() > 0) body.moveTop(dy);
    return body;
}

// Does nothing while width and title match the last fit, which makes it cheap to call from
// painting and from titleFontSize. A cached width of -1 matches no real width and so forces a new
// fit.
void CCustomButton::FitTitle() {
    if (m_FittedWidth == width() && m_FittedTitle == text()) return;
    m_FittedWidth = width();
    m_FittedTitle = text();
    const QString title = text();
    const QFont base = font();
    m_FittedSize = FitTitleFontSize(m_FontSize, width() - kTitleMargin, [&](double size) {
        return QFontMetricsF(TitleFont(base, size)).horizontalAdvance(title);
    });
    update();
}

void CCustomButton::resizeEvent(QResizeEvent* event) {
    QPushButton::resizeEvent(event);
    FitTitle();
}

bool CCustomButton::event(QEvent* event) {
    const bool handled = QPushButton::event(event);
    // Runs after the base class has handled the event. Width and title may be unchanged here
    // although the font differs, hence the reset before fitting.
    if (event->type() == QEvent::FontChange || event->type() == QEvent::DynamicPropertyChange) {
        m_FittedWidth = -1;
        FitTitle();
    }
    return handled;
}

void CCustomButton::paintEvent(QPaintEvent*) {
    // A title set since the last fit (setText) is fitted before it is drawn.
    if (m_FittedTitle != text()) FitTitle();
    const QRectF body = bodyRect();
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath path;
    path.addRoundedRect(body, m_CornerRadius, m_CornerRadius);
    const bool pressed = isDown();
    // The flat fill is painted even when a gradient follows, so it shows through wherever the
    // gradient's colours are translucent.
    painter.fillPath(path, pressed ? m_Pressed : m_Background);
    if (m_UseGradient) {
        // The gradient runs through the body's centre at the angle (0 = left to right).
        const double radians = m_GradientAngle * M_PI / 180.0;
        const QPointF centre = body.center();
        // The sine is negated because y grows downwards: at 90 degrees half is (0, -height/2), and
        // the gradient runs from the bottom edge to the top.
        const QPointF half(std::cos(radians) * body.width() / 2, -std::sin(radians) * body.height() / 2);
        QLinearGradient gradient(centre - half, centre + half);
        gradient.setColorAt(0, pressed ? m_GradientPressedStart : m_GradientStart);
        gradient.setColorAt(1, pressed ? m_GradientPressedEnd : m_GradientEnd);
        painter.fillPath(path, gradient);
    }
    if (hasFocus()) {
        QPen focus(palette().color(QPalette::Highlight), 2);
        painter.setPen(focus);
        painter.drawPath(path);
    }
    painter.setFont(TitleFont(font(), m_FittedSize));
    painter.setPen(m_TextColor);
    painter.drawText(body, Qt::AlignCenter, text());
}

// --- Animated text

namespace {

constexpr const char* kFadeName = "velko-text-fade";

// The fade of one label, a child of it: the opacity effect, the running half and the text the
// fade ends with. It deletes itself (and the effect) when the fade-in ends.
class CTextFade : public QObject {
public:
    CTextFade(QLabel* label, const QString& target, int fadeInMs) : QObject(label), m_Label(label), m_Target(target), m_FadeInMs(fadeInMs) {
        setObjectName(kFadeName);
        m_Effect = new QGraphicsOpacityEffect(label);
        m_Effect->setOpacity(1.0);
        label->setGraphicsEffect(m_Effect);
    }
    void Start(int fadeOutMs) {
        // The label keeps its old text during the fade-out. m_Target is read when that half ends,
        // so a Retarget before then decides what the fade-in shows.
        Run(1.0, 0.0, fadeOutMs, QEasingCurve::OutQuad, [this] {
            m_Label->setText(m_Target);
            Run(0.0, 1.0, m_FadeInMs, QEasingCurve::InQuad, [this] {
                m_Label->setGraphicsEffect(nullptr);  // deletes the effect
                deleteLater();
                // deleteLater leaves this object among the label's children until the event loop
                // runs. Clearing the name and m_Current now makes FadeOf skip it, so a new fade
                // can start at once.
                m_Current = nullptr;
                setObjectName(QString());
            });
        });
    }
    const QString& Target() const { return m_Target; }
    void Retarget(const QString& target) { m_Target = target; }
    QPropertyAnimation* Current() const { return m_Current; }

private:
    template <class Done>
    void Run(double from, double to, int ms, QEasingCurve::Type curve, Done done) {
        auto* animation = new QPropertyAnimation(m_Effect, "opacity", this);
        animation->setDuration(ms);
        animation->setStartValue(from);
        animation->setEndValue(to);
        animation->setEasingCurve(curve);
        // Set before start(), because a very short animation may finish inside that call and its
        // done handler may already have put the next animation here.
        m_Current = animation;
        QObject::connect(animation, &QAbstractAnimation::finished, this, done);
        animation->start(QAbstractAnimation::DeleteWhenStopped);
    }

    QLabel* m_Label;
    QString m_Target;
    int m_FadeInMs;
    QGraphicsOpacityEffect* m_Effect = nullptr;
    QPropertyAnimation* m_Current = nullptr;
};

// The name check finds the candidate and the cast confirms the type, as another child could carry
// the same name. dynamic_cast is used since the class has no Q_OBJECT for qobject_cast.
CTextFade* FadeOf(QLabel* label) {
    for (QObject* child : label->children())
        if (child->objectName() == kFadeName)
            if (auto* fade = dynamic_cast<CTextFade*>(child)) return fade;
    return nullptr;
}

}  // namespace

bool SetAnimatedText(QLabel* label, const QString& text, double fadeOutSeconds, double fadeInSeconds) {
    if (!label) return false;
    // Looked up before the texts are compared: during a fade-out the label still shows the old
    // text, so the comparison would judge the wrong string.
    if (CTextFade* running = FadeOf(label)) {
        // The running fade ends with the newest text.
        running->Retarget(text);
        return false;
    }
    if (label->text() == text) return false;
    // Seconds become whole milliseconds by rounding, so 0.2 gives 200.
    auto* fade = new CTextFade(label, text, static_cast<int>(std::lround(fadeInSeconds * 1000)));
    fade->Start(static_cast<int>(std::lround(fadeOutSeconds * 1000)));
    return true;
}

QPropertyAnimation* RunningTextFade(QLabel* label) {
    CTextFade* fade = label ? FadeOf(label) : nullptr;
    return fade ? fade->Current() : nullptr;
}

}  // namespace velko::prefpane
