#pragma once
// The sync-errors window: the errors table (columns by entry key: "path" and "msg"), the repair
// buttons, and the folder chooser, messages and questions the controller asks for, all window-
// modal and answering by callback (no nested loop). A thin view: every decision is the
// controller's (SyncErrorsController.h).
//
// GUI thread. The controller must outlive the window; the window detaches itself when destroyed.
#include <QFileDialog>
#include <QPointer>
#include <QWidget>
#include <functional>

#include "client/statusapp/syncerrors/SyncErrorsController.h"


class QLabel;
class QPushButton;
class QTableWidget;

namespace velko::statusapp {

class CSyncErrorsWindow : public QWidget, public ISyncErrorsView {
    Q_OBJECT
public:
    explicit CSyncErrorsWindow(CProjectSyncErrorsController& controller, QWidget* parent = nullptr);
    ~CSyncErrorsWindow() override;

    // What the partner's support sheet says (the support information's text).
    void SetSupportText(const QString& text) { m_SupportText = text; }
    // Shows the partner's support sheet over the window; unset: a message box with the text above.
    void SetSupportSheet(std::function<void(QWidget* parent)> show) { m_ShowSupportSheet = std::move(show); }

    // ISyncErrorsView
    void ReloadErrors() override;
    void SetButtons(const SSyncErrorButtons& buttons) override;
    void Present() override;
    void Hide() override;
    bool IsShown() const override { return isVisible(); }
    void ChooseFolder(const std::string& startFolder, bool allowCreate,
                      std::function<void(std::optional<std::string>)> done) override;
    void ShowMessage(const std::string& text, std::function<void()> then) override;
    void AskYesNo(const std::string& text, std::function<void(bool yes)> answer) override;
    void ShowSupportSheet() override;

    // Tests.
    QTableWidget* Table() const { return m_Table; }
    QPushButton* PickButton() const { return m_Pick; }
    QPushButton* TakeOwnershipButton() const { return m_TakeOwnership; }
    QPushButton* UnsubscribeButton() const { return m_Unsubscribe; }
    QPushButton* ResumeButton() const { return m_Resume; }
    QPushButton* ContactSupportButton() const { return m_ContactSupport; }
    QFileDialog* OpenChooser() const { return m_Chooser; }

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    CProjectSyncErrorsController& m_Controller;
    QTableWidget* m_Table = nullptr;
    QPushButton* m_Pick = nullptr;
    QPushButton* m_TakeOwnership = nullptr;
    QPushButton* m_Unsubscribe = nullptr;
    QPushButton* m_Resume = nullptr;
    QPushButton* m_ContactSupport = nullptr;
    QPushButton* m_Cancel = nullptr;
    QPointer<QFileDialog> m_Chooser;
    QString m_SupportText;
    std::function<void(QWidget* parent)> m_ShowSupportSheet;
    bool m_Reloading = false;
};

}  // namespace velko::statusapp
