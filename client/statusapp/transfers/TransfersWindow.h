#pragma once
// The transfers window: a sync tab (downloads and uploads of project files, the journal), a
// backup tab (the session's progress, the files in flight and the completed uploads) and, with
// the debug tab on, the LAN servers. A thin view over CTransfersController: it redraws the
// parts the controller names and forwards double clicks.
//
// GUI thread. The controller outlives the window.
#include <QWidget>

#include <string>
#include <vector>

#include "client/statusapp/transfers/TransfersController.h"

class QLabel;
class QProgressBar;
class QTabWidget;
class QTableWidget;

namespace velko::statusapp {

class CTransfersWindow : public QWidget, public ITransfersView {
    Q_OBJECT
public:
    explicit CTransfersWindow(CTransfersController& controller, QWidget* parent = nullptr);
    ~CTransfersWindow() override;

    void Update(unsigned parts) override;
    void BringToFront() override;

    // Tests look at these.
    QTabWidget* Tabs() const { return m_Tabs; }
    QTableWidget* Table(ETransfersTable table) const;
    QProgressBar* Progress() const { return m_Progress; }
    QLabel* TimeLeftLabel() const { return m_TimeLeft; }

private:
    struct STable {
        ETransfersTable id;
        QTableWidget* widget;
        std::vector<std::string> columns;
    };
    QTableWidget* MakeTable(ETransfersTable id, const std::vector<std::pair<std::string, QString>>& columns,
                            const QString& name);
    void Fill(const STable& table);
    void UpdateTabs();
    void UpdateBackupInfo();
    void UpdateSyncInfo();

    CTransfersController& m_Controller;
    QTabWidget* m_Tabs = nullptr;
    QWidget* m_SyncTab = nullptr;
    QWidget* m_BackupTab = nullptr;
    QWidget* m_LanTab = nullptr;
    QProgressBar* m_Progress = nullptr;
    QLabel* m_ProgressText = nullptr;
    QLabel* m_TimeLeft = nullptr;
    QLabel* m_Banned = nullptr;
    QLabel* m_Warning = nullptr;
    QLabel* m_Inbound = nullptr;
    QLabel* m_Outbound = nullptr;
    QLabel* m_SyncTimeLeft = nullptr;
    QLabel* m_FsaImage = nullptr;
    std::vector<STable> m_Tables;
};

}  // namespace velko::statusapp
