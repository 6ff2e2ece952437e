#pragma once
// The permission-violations window: one row per violation (columns by identifier "checkbox",
// "project", "file", "issue"), select-all, Fix and Close, and the Fix sheet (Save, Discard,
// Cancel) shown window-modal. A thin view over FixPermissionsController.h.
//
// GUI thread. The controller must outlive the window; the window detaches itself when destroyed.
#include <QMessageBox>
#include <QPointer>
#include <QWidget>

#include "client/statusapp/syncerrors/FixPermissionsController.h"

class QCheckBox;

class QPushButton;
class QTableWidget;

namespace velko::statusapp {

class CFixPermissionsWindow : public QWidget, public IFixPermissionsView {
    Q_OBJECT
public:
    explicit CFixPermissionsWindow(CFixPermissionsController& controller, QWidget* parent = nullptr);
    ~CFixPermissionsWindow() override;

    void ReloadRows() override;
    void SetButtons(bool fixEnabled, bool selectAllChecked, bool selectAllEnabled) override;
    void Present() override;
    void Hide() override;
    bool IsShown() const override { return isVisible(); }
    void ShowActionSheet(const std::string& description) override;
    void CloseActionSheet() override;

    QTableWidget* Table() const { return m_Table; }
    QCheckBox* SelectAllBox() const { return m_SelectAll; }
    QPushButton* FixButton() const { return m_Fix; }
    QMessageBox* ActionSheet() const { return m_Sheet; }

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    CFixPermissionsController& m_Controller;
    QTableWidget* m_Table = nullptr;
    QCheckBox* m_SelectAll = nullptr;
    QPushButton* m_Fix = nullptr;
    QPushButton* m_Close = nullptr;
    QPointer<QMessageBox> m_Sheet;
    bool m_Reloading = false;
    bool m_Closing = false;
};

}  // namespace velko::statusapp
