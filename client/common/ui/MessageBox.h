#pragma once
// A message box that is modal to one window only and answers by callback: the program's other
// windows and its event loop go on while it is shown (no exec, no nested loop).
// GUI thread. The box belongs to its parent window and deletes itself when closed; the callback
// runs once, on the GUI thread, unless the parent is destroyed first (then it never runs).
#include <QMessageBox>
#include <QString>
#include <QStringList>
#include <functional>

class QWidget;

namespace velko::ui {

// The answer: 1000 for the first button, 1001 for the second, 1002 for the third, and so on.
inline constexpr int kFirstButtonReturn = 1000;
inline constexpr int kSecondButtonReturn = 1001;
inline constexpr int kThirdButtonReturn = 1002;

struct SMessageBox {
    QString title;
    QString text;
    QString informativeText;
    QMessageBox::Icon icon = QMessageBox::Information;
    // In order; the first is the default button. With two or more, Escape and closing the box
    // answer as the last one (unless escapeButton names another); with one, as that one. No
    // button gives a single "OK".
    QStringList buttons;
    // The button Escape and closing the box answer as, by position; -1: the last one.
    int escapeButton = -1;
};

// Shows the box over `parent`'s window and returns it at once (for tests and for closing it
// early); `done` gets the answer.
QMessageBox* ShowWindowModalMessageBox(QWidget* parent, const SMessageBox& box, std::function<void(int)> done);

}  // namespace velko::ui
