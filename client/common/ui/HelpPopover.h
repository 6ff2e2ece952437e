#pragma once
// The help popover of a CHelpButton: a small frameless window with a text beside the button,
// above it when the screen has room there, else below. A hover asks for it (shown unless
// shown), leaving takes it away, and a click (or Space) on the button toggles it; Escape in the
// button's window takes it away before the window sees the key; it goes when that window hides
// or moves. The text is also the button's accessible description, for readers that never hover.
// GUI thread; it belongs to the button and goes with it.
#include <QObject>
#include <QPointer>
#include <QString>

class QFrame;
class QLabel;
class QWidget;

namespace velko::ui {

class CHelpButton;

class CHelpPopover : public QObject {
    Q_OBJECT
public:
    CHelpPopover(CHelpButton* button, const QString& text);
    ~CHelpPopover() override;

    void Show();
    void Hide();
    void Toggle();
    bool IsShown() const;
    // The popover's window (tests, screenshots).
    QWidget* Window() const;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void Place();

    QPointer<CHelpButton> m_Button;
    QPointer<QWidget> m_WatchedWindow;
    QPointer<QFrame> m_Window;
    QLabel* m_Text = nullptr;
};

}  // namespace velko::ui
