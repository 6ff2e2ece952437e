#pragma once
// The locked-files window: a table of the user's own locks (tick, path in its project, project,
// team, lock time), a select-all box and the unlock button. A thin view on CLockedFilesController:
// every rule is the controller's. Rows whose unlock is pending are drawn disabled.
//
// GUI thread; the controller outlives the window.
#include <QWidget>

#include "client/statusapp/locking/LockedFilesController.h"

class QCheckBox;
class QPushButton;
class QTableWidget;

namespace velko::statusapp {

class CLockedFilesWindow : public QWidget, public ILockedFilesView {
    Q_OBJECT
public:
    enum EColumn { kCheckbox = 0, kPath, kProject, kTeam, kLockTime, kColumns };

    explicit CLockedFilesWindow(CLockedFilesController& controller);
    ~CLockedFilesWindow() override;

    // ILockedFilesView
    void Reload() override;
    void BringToFront() override;
    void CloseWindow() override { close(); }

    QTableWidget* Table() const { return m_Table; }
    QCheckBox* SelectAll() const { return m_SelectAll; }
    QPushButton* UnlockButton() const { return m_Unlock; }

private:
    CLockedFilesController& m_Controller;
    QTableWidget* m_Table = nullptr;
    QCheckBox* m_SelectAll = nullptr;
    QPushButton* m_Unlock = nullptr;
    bool m_Filling = false;
};

}  // namespace velko::statusapp
