#pragma once
// The selective-sync window: the project's folder tree in a QTreeView with the combined check
// cell, the project name and the size of the selection, Sync and Close, a progress bar while a
// request is outstanding. A thin view over CPartialSubscription. Only one is open at a time
// (Start answers null while one is); it deletes itself when closed.
//
// Thread: the GUI thread. The port, loop and projects list must outlive the window.
#include <QDialog>
#include <memory>

#include "client/common/projects/ui/FolderTreeModel.h"
#include "client/common/projects/ui/PartialSubscription.h"

class QLabel;
class QProgressBar;
class QPushButton;
class QTreeView;

namespace velko::projects {

class CPartialSubscriptionWindow : public QDialog, public IPartialSubscriptionView {
    Q_OBJECT
public:
    // Opens the window for the project, window-modal over parent's window when there is one;
    // with a delegate the choice goes back to it, else the window sends it to the agent. Null
    // (and nothing done) while another selective-sync window is open.
    static CPartialSubscriptionWindow* Start(IAgentPort& port, platform::CEventLoop& loop, CProjectsList& list,
                                             const CProject& project, QWidget* parent = nullptr,
                                             CPartialSubscription::TDelegate delegate = nullptr,
                                             TSubscriptionSettingsReader settings = nullptr);
    static CPartialSubscriptionWindow* Current();
    // Deletes every window not deleted yet, closed ones waiting for their deletion too.
    static void DeleteAll();
    ~CPartialSubscriptionWindow() override;

    CPartialSubscription& Model() { return *m_Model; }
    CProjectFolderTreeModel& TreeModel() { return *m_TreeModel; }
    QTreeView* Tree() const { return m_Tree; }
    QPushButton* SubscribeButton() const { return m_Subscribe; }
    QPushButton* CloseButton() const { return m_Close; }
    QLabel* SizeLabel() const { return m_Size; }
    QLabel* ProjectLabel() const { return m_Project; }
    QProgressBar* Indicator() const { return m_Indicator; }

    void ReloadTree() override;
    void SetTreeEnabled(bool enabled) override;
    void EnableUI(bool enabled) override;
    void ShowSelection(const std::string& projectName, const std::string& selectedSize) override;
    void ExpandRoot() override;
    void ShowAlert(const SProjectsAlert& alert, std::function<void(int answer)> answer) override;
    void CloseWindow() override;

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    CPartialSubscriptionWindow(QWidget* parent);
    void Build(IAgentPort& port, platform::CEventLoop& loop, CProjectsList& list, const CProject& project,
               CPartialSubscription::TDelegate delegate, TSubscriptionSettingsReader settings);
    void ToggleCurrent();

    QTreeView* m_Tree = nullptr;
    QLabel* m_ProjectTitle = nullptr;
    QLabel* m_Project = nullptr;
    QLabel* m_SizeTitle = nullptr;
    QLabel* m_Size = nullptr;
    QProgressBar* m_Indicator = nullptr;
    QPushButton* m_Subscribe = nullptr;
    QPushButton* m_Close = nullptr;
    bool m_TreeReady = false;
    std::unique_ptr<CPartialSubscription> m_Model;
    std::unique_ptr<CProjectFolderTreeModel> m_TreeModel;
};

}  // namespace velko::projects
