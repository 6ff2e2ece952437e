#pragma once
// The uninstaller's window: what removing does, the Uninstall button, the questions as
// window-modal boxes, the steps while they run, and at the end what was done with the command
// that removes the programs (selectable, with a Copy button).
//
// GUI thread. The window owns nothing but its widgets; the uninstaller it shows is given later
// (SetUninstaller) and outlives it.
#include <QWidget>

#include "client/uninstall/Uninstaller.h"

class QLabel;
class QPlainTextEdit;
class QPushButton;

namespace velko::uninstall {

class CUninstallWindow : public QWidget, public IUninstallView {
    Q_OBJECT
public:
    explicit CUninstallWindow(QWidget* parent = nullptr);
    ~CUninstallWindow() override;

    void SetUninstaller(CUninstaller* uninstaller) { m_Uninstaller = uninstaller; }

    void Ask(const SUninstallQuestion& question, std::function<void(int)> answer) override;
    void Progress(const std::string& step) override;
    void Finished(const SUninstallSummary& summary) override;
    void Cancelled() override;

    QPushButton* uninstallButton() { return m_Uninstall; }
    QPlainTextEdit* summaryText() { return m_Summary; }
    QLabel* statusLine() { return m_Status; }

private:
    CUninstaller* m_Uninstaller = nullptr;
    QLabel* m_Status = nullptr;
    QPlainTextEdit* m_Summary = nullptr;
    QPushButton* m_Uninstall = nullptr;
    QPushButton* m_Copy = nullptr;
    QPushButton* m_Close = nullptr;
    QString m_Command;
};

}  // namespace velko::uninstall
