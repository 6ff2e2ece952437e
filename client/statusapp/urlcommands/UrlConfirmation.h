#pragma once
// The URL commands' question as a message box: modal, answered by callback (no nested loop).
// A destructive question is a warning whose default and Escape button is Cancel; the others
// default to their action, Escape cancels. One question at a time: a second command while one is
// open is cancelled at once, so a page cannot pile dialogs up.
//
// GUI thread; a QApplication must exist.
#include <QMessageBox>
#include <QPointer>

#include "client/statusapp/urlcommands/UrlCommands.h"

class QWidget;

namespace velko::statusapp {

// Puts the text on the desktop's clipboard; true when the clipboard holds it afterwards.
bool CopyTextToClipboard(const std::string& text);

class CUrlConfirmationBox final : public IUrlConfirmation {
public:
    // parent: the window the box is modal to; none: the whole program.
    explicit CUrlConfirmationBox(QWidget* parent = nullptr) : m_Parent(parent) {}
    ~CUrlConfirmationBox() override;
    void Confirm(const SUrlConfirmation& question, std::function<void(bool confirmed)> answer) override;

    // The open box, if any (tests).
    QMessageBox* OpenBox() const { return m_Box.data(); }

private:
    QPointer<QWidget> m_Parent;
    QPointer<QMessageBox> m_Box;
};

// Without windows (a run without a display) nothing can be confirmed: every question is
// answered Cancel.
class CNoWindowConfirmation final : public IUrlConfirmation {
public:
    void Confirm(const SUrlConfirmation& question, std::function<void(bool confirmed)> answer) override;
};

}  // namespace velko::statusapp
