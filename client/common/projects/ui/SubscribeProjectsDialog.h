#pragma once
// The subscribe-projects dialog: the list of projects the user may sync here, "use local files"
// with its help button, Sync, Selective Sync and Close, a progress bar while subscribe requests
// are outstanding. A thin view over
// CSubscribeProjects; it deletes itself when closed.
//
// Thread: the GUI thread. The port, loop and projects list must outlive the dialog.
#include <QDialog>
#include <memory>

#include "client/common/projects/ui/SubscribeProjects.h"

class QCheckBox;
class QLabel;
class QProgressBar;
class QPushButton;
class QTreeWidget;

namespace velko::ui {
class CHelpButton;
class CHelpPopover;
}  // namespace velko::ui

namespace velko::projects {

// The program's project loader: its populate dialog for the projects, window-modal over parent.
// With done the projects come back instead of being imported.
using TProjectLoaderOpener =
    std::function<void(const std::vector<CProject>& projects, QWidget* parent, CSubscribeProjects::TPopulated done)>;

class CSubscribeProjectsDialog : public QDialog, public ISubscribeProjectsView {
    Q_OBJECT
public:
    CSubscribeProjectsDialog(IAgentPort& port, platform::CEventLoop& loop, CProjectsList& list, bool showKnown,
                             CSubscribeProjects::TDelegate delegate = nullptr, QWidget* parent = nullptr,
                             TSubscriptionSettingsReader settings = nullptr);
    ~CSubscribeProjectsDialog() override;

    CSubscribeProjects& Model() { return *m_Model; }
    // Sets the mode's texts and buttons and shows the dialog, window-modal over parent's window
    // when it has one, else raised and centred.
    void Open();
    // Offers "use local files" through the loader (null: not offered).
    void SetProjectLoader(TProjectLoaderOpener opener);

    QTreeWidget* List() const { return m_List; }
    QPushButton* SubscribeButton() const { return m_Subscribe; }
    QPushButton* SelectiveButton() const { return m_Selective; }
    QPushButton* CloseButton() const { return m_Close; }
    QCheckBox* UseLocalFiles() const { return m_UseLocalFiles; }
    ui::CHelpButton* LocalFilesHelp() const { return m_LocalFilesHelp; }
    ui::CHelpPopover* LocalFilesPopover() const { return m_LocalFilesPopover; }
    QProgressBar* Indicator() const { return m_Indicator; }
    QLabel* InfoText() const { return m_Info; }

    void SetInfoText(const std::string& text) override;
    void SetSingleSelection(bool single) override;
    void SetRows(const std::vector<CProject>& rows) override;
    void SetSelection(const std::vector<size_t>& rows) override;
    void SetButtons(const SSubscribeButtons& buttons) override;
    void ShowAlert(const SProjectsAlert& alert) override;
    bool OpenSelectiveSync(const CProject& project, std::function<void(const CProject&)> done) override;
    void CloseWindow() override;

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void SelectionFromView();

    IAgentPort& m_Port;
    platform::CEventLoop& m_Loop;
    CProjectsList& m_Projects;
    TSubscriptionSettingsReader m_Settings;
    QLabel* m_Info = nullptr;
    QTreeWidget* m_List = nullptr;
    QCheckBox* m_UseLocalFiles = nullptr;
    ui::CHelpButton* m_LocalFilesHelp = nullptr;
    ui::CHelpPopover* m_LocalFilesPopover = nullptr;
    QProgressBar* m_Indicator = nullptr;
    QPushButton* m_Selective = nullptr;
    QPushButton* m_Close = nullptr;
    QPushButton* m_Subscribe = nullptr;
    bool m_Updating = false;
    std::unique_ptr<CSubscribeProjects> m_Model;  // last: it talks to the widgets above
};

}  // namespace velko::projects
