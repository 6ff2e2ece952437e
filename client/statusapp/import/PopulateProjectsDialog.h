#pragma once
// The populate dialog: a thin Qt view over CPopulateProjects. The location field with its
// browse button (a folder chooser opened without a nested loop), the project line, Start and
// Cancel, a spinner while the import window is asked, and the help popover. It deletes itself
// when closed. GUI thread only.
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <memory>

#include "client/statusapp/import/PopulateProjects.h"

namespace velko::ui {
class CHelpButton;
}

namespace velko::statusapp {

class CPopulateProjectsDialog : public QDialog, public IPopulateProjectsView {
    Q_OBJECT
public:
    CPopulateProjectsDialog(projects::IAgentPort& port, platform::CEventLoop& loop, CPopulateProjects::TStarter starter,
                            CPopulateProjects::TDelegate delegate = nullptr, QWidget* parent = nullptr);
    ~CPopulateProjectsDialog() override;

    CPopulateProjects& Model() { return *m_Model; }
    // Shown window-modal over parent's window when there is one.
    void ShowAsSheet();

    void SetProjectName(const std::string& label, const std::string& name) override;
    void SetLocation(const std::string& path) override;
    void SetStartEnabled(bool enabled) override;
    void SetWaiting(bool waiting) override;
    void ShowAlert(const SImportAlert& alert, std::function<void(int)> done) override;
    void CloseDialog() override;

    QLineEdit* Location() const { return m_Location; }
    QPushButton* StartButton() const { return m_Start; }
    QPushButton* BrowseButton() const { return m_Browse; }
    QPushButton* CancelButton() const { return m_Cancel; }
    QLabel* ProjectName() const { return m_Name; }
    bool HelpShown() const;

private:
    void Browse();

    QLabel* m_NameLabel = nullptr;
    QLabel* m_Name = nullptr;
    QLineEdit* m_Location = nullptr;
    QPushButton* m_Browse = nullptr;
    QProgressBar* m_Indicator = nullptr;
    QPushButton* m_Cancel = nullptr;
    QPushButton* m_Start = nullptr;
    ui::CHelpButton* m_HelpButton = nullptr;
    QLabel* m_Help = nullptr;
    std::unique_ptr<CPopulateProjects> m_Model;  // last: it talks to the widgets above
};

}  // namespace velko::statusapp
