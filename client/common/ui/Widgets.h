#pragma once
// The small widgets and window habits the desktop programs share. GUI thread only. Sizes come
// from Qt's layouts (labels grow with them); nothing here measures text to resize a widget.
#include <QColor>
#include <QLabel>
#include <QObject>
#include <QPointer>
#include <QTimer>
#include <QToolButton>
#include <QWidget>
#include <functional>

namespace velko::ui {

// A control that acts on the first click without bringing its window forward or taking the
// keyboard focus (status panels, badges). For a window: it is shown without activation and
// never takes the focus.
void MakeFocusLess(QWidget* widget);

// The height of the window's title bar and frame above its contents (0 for no window or a
// frameless one).
int TitleBarHeight(const QWidget* window);

// Ctrl+W (with no other modifier) closes the panel; every other key takes its usual way.
// The filter belongs to the panel.
void InstallCloseKey(QWidget* panel);

// A label that behaves like a link: the hand cursor and the highlight colour while the pointer
// is over its text (only over the text, wherever the alignment puts it), and a click there
// opens the link (through the opener) and emits clicked(). With highlighting off, clicks and
// cursor are a plain label's.
class CLinkLabel : public QLabel {
    Q_OBJECT
public:
    using Opener = std::function<bool(const QString& link)>;
    static constexpr char kDefaultHighlight[] = "#0080C6";

    explicit CLinkLabel(const QString& text = QString(), QWidget* parent = nullptr);

    void SetLink(const QString& link) { m_Link = link; }
    QString Link() const { return m_Link; }
    // Who opens links (the desktop's https opener in the programs); none: only clicked().
    void SetOpener(Opener opener) { m_Opener = std::move(opener); }
    void SetHighlightEnabled(bool enabled);
    bool HighlightEnabled() const { return m_HighlightEnabled; }
    void SetHighlightColor(const QColor& color) { m_HighlightColor = color; }
    void SetUnderline(bool underline);
    // The area the link reacts to: the text's rectangle after alignment.
    QRect TextRect() const;
    bool Highlighted() const { return m_Highlighted; }

signals:
    void clicked();

protected:
    void mouseMoveEvent(QMouseEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void leaveEvent(QEvent* event) override;

private:
    void ShowHighlight(bool on);

    QString m_Link;
    Opener m_Opener;
    bool m_HighlightEnabled = true;
    bool m_Highlighted = false;
    QColor m_HighlightColor{QLatin1String(kDefaultHighlight)};
};

// When a help popover shows: after the pointer stayed kDelayMs over the button. A pointer that
// leaves earlier shows nothing, and a timer of an earlier visit that fires late is ignored.
class CHoverDelay {
public:
    static constexpr int kDelayMs = 300;
    // The pointer entered: returns the visit's number, to hand back to Elapsed.
    unsigned Enter() { return ++m_Visit, m_Inside = true, m_Visit; }
    // The visit's delay passed: true when the popover is to be shown now.
    bool Elapsed(unsigned visit) {
        if (!m_Inside || visit != m_Visit || m_Shown) return false;
        return m_Shown = true;
    }
    // The pointer left: true when a shown popover is to be hidden.
    bool Leave() {
        m_Inside = false;
        ++m_Visit;
        bool wasShown = m_Shown;
        m_Shown = false;
        return wasShown;
    }
    bool Shown() const { return m_Shown; }

private:
    unsigned m_Visit = 0;
    bool m_Inside = false, m_Shown = false;
};

// A "?" button that asks for its help popover after a short hover (showPopOver) and takes it
// away when the pointer leaves (hidePopOver). A click is its action (clicked): the owner toggles
// the popover with it, so that the keyboard alone can show and hide the help.
class CHelpButton : public QToolButton {
    Q_OBJECT
public:
    explicit CHelpButton(QWidget* parent = nullptr);
    const CHoverDelay& Hover() const { return m_Hover; }

signals:
    void showPopOver(CHelpButton* button);
    void hidePopOver(CHelpButton* button);

protected:
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;

private:
    CHoverDelay m_Hover;
};

// A frameless, translucent window whose contents are drawn in a rounded rectangle (radius
// kRadius) of the theme's window colour; acts on the first click.
class CRoundWindow : public QWidget {
    Q_OBJECT
public:
    static constexpr int kRadius = 5;
    explicit CRoundWindow(QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent* event) override;
};

}  // namespace velko::ui
