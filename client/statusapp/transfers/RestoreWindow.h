#pragma once
// The restore window: the files in transfer with their progress, the files restored, the
// overall progress with the time left, the restore folder and Cancel. A thin view over
// CRestoreController.
//
// GUI thread. The controller outlives the window.
#include <QWidget>

#include "client/statusapp/transfers/RestoreController.h"

class QLabel;
class QProgressBar;
class QPushButton;
class QTableWidget;

namespace velko::statusapp {

class CRestoreWindow : public QWidget, public IRestoreView {
    Q_OBJECT
public:
    explicit CRestoreWindow(CRestoreController& controller, QWidget* parent = nullptr);
    ~CRestoreWindow() override;

    void Update(unsigned parts) override;
    void BringToFront() override;

    QTableWidget* TransfersTable() const { return m_Transfers; }
    QTableWidget* CompletedTable() const { return m_Completed; }
    QPushButton* CancelButton() const { return m_Cancel; }
    QLabel* StatusLine() const { return m_Status; }
    QProgressBar* Progress() const { return m_Progress; }

private:
    CRestoreController& m_Controller;
    QLabel* m_Path = nullptr;
    QLabel* m_Status = nullptr;
    QLabel* m_TimeLeft = nullptr;
    QProgressBar* m_Progress = nullptr;
    QPushButton* m_Cancel = nullptr;
    QTableWidget* m_Transfers = nullptr;
    QTableWidget* m_Completed = nullptr;
};

}  // namespace velko::statusapp
