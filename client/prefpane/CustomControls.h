#pragma once
// Two small view helpers the settings and set-up programs share: a push button that draws itself
// as a coloured rounded rectangle with a drop shadow and a centred bold title that shrinks to fit,
// and a label text change that fades the old text out and the new one in.
//
// GUI thread.
#include <QColor>
#include <QPointer>
#include <QPushButton>
#include <QSizeF>
#include <QString>

#include <functional>

class QLabel;
class QPropertyAnimation;
class QGraphicsDropShadowEffect;

namespace velko::prefpane {

// The largest of start, start - 0.2, start - 0.4, ... at which widthAt(size) fits within
// available; the smallest step above zero when nothing fits.
double FitTitleFontSize(double startSize, double available, const std::function<double(double size)>& widthAt);

class CCustomButton : public QPushButton {
    Q_OBJECT
public:
    static constexpr double kDefaultFontSize = 22.0;
    static constexpr double kTitleMargin = 20.0;  // the title fits within the width minus this

    explicit CCustomButton(const QString& title, QWidget* parent = nullptr);

    void setBackgroundColor(const QColor& color);
    void setPressedColor(const QColor& color);
    void setCornerRadius(double radius);
    void setShadowColor(const QColor& color);
    // As the design gives it: width to the right, height upwards.
    void setShadowOffsetSize(const QSizeF& offset);
    void setShadowBlurRadius(double radius);
    void setTextColor(const QColor& color);
    // The title's font at its largest; it shrinks from there to fit.
    void setTextFontSize(double size);
    void setGradient(const QColor& start, const QColor& end, const QColor& pressedStart, const QColor& pressedEnd,
                     double angleDegrees);

    // The size the title is drawn at for the button's width now.
    double titleFontSize() {
        FitTitle();
        return m_FittedSize;
    }
    double cornerRadius() const { return m_CornerRadius; }
    const QColor& backgroundColor() const { return m_Background; }
    const QColor& pressedColor() const { return m_Pressed; }
    // The rectangle the body is drawn in: the bounds less the shadow's room.
    QRectF bodyRect() const;

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    bool event(QEvent* event) override;

private:
    void ApplyShadow();
    void FitTitle();

    QColor m_Background;
    QColor m_Pressed;
    double m_CornerRadius = 4.0;
    bool m_UseGradient = false;
    double m_GradientAngle = 0;
    QColor m_GradientStart, m_GradientEnd, m_GradientPressedStart, m_GradientPressedEnd;
    QColor m_ShadowColor;
    QSizeF m_ShadowOffset{6.0, -6.0};
    double m_ShadowBlur = 3.0;
    QColor m_TextColor = Qt::white;
    double m_FontSize = kDefaultFontSize;
    double m_FittedSize = kDefaultFontSize;
    QString m_FittedTitle;
    int m_FittedWidth = -1;
    QGraphicsDropShadowEffect* m_Shadow = nullptr;  // owned by the button
};

// Replaces the label's text with a fade-out (ease-out) and a fade-in (ease-in). Nothing happens
// when the label already shows that text (or is already fading to it); a new text while a fade
// runs becomes the text the fade ends with. True when a fade was started.
bool SetAnimatedText(QLabel* label, const QString& text, double fadeOutSeconds = 0.2, double fadeInSeconds = 0.2);
// The fade running on the label, if any (tests drive it to its end).
QPropertyAnimation* RunningTextFade(QLabel* label);

}  // namespace velko::prefpane
