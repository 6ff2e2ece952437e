#pragma once
// The small controls the popups and the lock badge are made of. The badge and the popups float
// beside other programs' windows, so these controls act on the first click without bringing the
// tray forward (their windows are shown without activation and never take the focus).
//
//   CFilledBox           a rounded box with an optional fill and an optional border
//   CSmartBadgeButton    a flat text-and-image button that acts on release inside; its title
//                        colour follows the appearance unless a fixed colour was set
//   CPopupFirstClickView the content of a badge popover: window-coloured, knows whether the
//                        pointer is over it and can close its window when the pointer leaves
//
// Thread: the GUI thread.
#include <QColor>
#include <QPixmap>
#include <QPushButton>
#include <QWidget>

#include <optional>

namespace velko::statusapp::ui {

class CFilledBox : public QWidget {
    Q_OBJECT
public:
    explicit CFilledBox(QWidget* parent = nullptr);
    // None (an invalid colour): no stroke / no fill.
    void SetBorderColor(const QColor& color);
    void SetFillColor(const QColor& color);
    void SetBorderWidth(double width);
    void SetCornerRadius(double radius);
    QColor BorderColor() const { return m_Border; }
    QColor FillColor() const { return m_Fill; }
    double BorderWidth() const { return m_BorderWidth; }
    double CornerRadius() const { return m_CornerRadius; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QColor m_Border;
    QColor m_Fill;
    double m_BorderWidth = 1.0;
    double m_CornerRadius = 0;
};

class CSmartBadgeButton : public QPushButton {
    Q_OBJECT
public:
    static constexpr char kPressedColor[] = "#0080C6";
    static constexpr int kImageMargin = 10;

    explicit CSmartBadgeButton(const QString& title = QString(), QWidget* parent = nullptr);
    ~CSmartBadgeButton() override;

    // The title, written in the colour last used when there is one.
    void SetTitle(const QString& title);
    // A fixed title colour: it no longer follows the appearance.
    void SetTitleColor(const QColor& color);
    // The image drawn into a square as high as the button, with a 10-point margin on every side.
    void SetImage(const QPixmap& image);
    void SetShouldChangeColorOnMouseDown(bool on) { m_ChangeColorOnMouseDown = on; }
    bool ShouldChangeColorOnMouseDown() const { return m_ChangeColorOnMouseDown; }
    bool DefaultButtonColors() const { return m_DefaultColors; }
    std::optional<QColor> LastUsedColor() const { return m_LastUsed; }
    // The colour the title is written in now.
    QColor TitleColor() const;

public slots:
    // White on a dark appearance, black on a light one, unless a fixed colour was set.
    void DarkModeChanged(bool dark);

signals:
    // The button was released inside itself (or pressed with Space or Return).
    void Activated();

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    void Colorize(const QColor& color);
    void Paint(const QColor& color);
    void UpdateTitleColor();

    bool m_ChangeColorOnMouseDown = true;
    bool m_DefaultColors = true;
    bool m_Dark = false;
    std::optional<QColor> m_LastUsed;
};

class CPopupFirstClickView : public QWidget {
    Q_OBJECT
public:
    explicit CPopupFirstClickView(QWidget* parent = nullptr);
    bool MouseInView() const { return m_MouseInView; }
    bool CloseOnMouseExit() const { return m_CloseOnMouseExit; }
    void SetCloseOnMouseExit(bool on) { m_CloseOnMouseExit = on; }

protected:
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    bool m_MouseInView = false;
    bool m_CloseOnMouseExit = false;
};

}  // namespace velko::statusapp::ui
