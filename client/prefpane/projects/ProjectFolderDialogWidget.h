#pragma once
// The folder project dialog's window over CProjectFolderDialog: one window-modal dialog whose
// pages are the action chooser and the create, sync and merge windows, with the folder browser
// (a non-blocking file dialog), the project and merge-method choices, the busy indicator and the
// alerts as window-modal message boxes. Nothing here blocks or nests an event loop.
//
// GUI thread. The dialog deletes itself when it closes; the projects list and the port outlive it.
#include <QDialog>

#include <memory>
#include <string>

#include "client/prefpane/projects/ProjectFolderDialog.h"

class QComboBox;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QStackedWidget;

namespace velko::prefpane {

class CProjectFolderDialogWidget : public QDialog, private IFolderDialogHost {
    Q_OBJECT
public:
    // path empty: the action chooser; otherwise the create window for that folder.
    CProjectFolderDialogWidget(projects::CProjectsList& list, projects::IAgentPort& port, platform::CEventLoop& loop,
                               SFolderDialogSettings settings, SFolderDialogPorts ports, const std::string& path,
                               QWidget* parent);
    ~CProjectFolderDialogWidget() override;

    CProjectFolderDialog& model() { return *m_Model; }

private:
    void DialogChanged() override;
    void Alert(const SFolderAlert& alert, std::function<void(int)> done) override;
    void CloseDialog() override;
    void done(int result) override;

    QWidget* MakeChooser();
    QWidget* MakeCreate();
    QWidget* MakeSync();
    QWidget* MakeMerge();
    void Browse(CProjectFolderDialog::EField field, QLineEdit* edit, bool allowCreate);
    void FillProjects(QComboBox* box);
    void ProjectChosen(QComboBox* box);
    static void SetText(QLineEdit* edit, const std::string& text, bool red);

    std::unique_ptr<CProjectFolderDialog> m_Model;
    bool m_Updating = false;
    bool m_Closing = false;
    QStackedWidget* m_Pages = nullptr;
    QWidget* m_Chooser = nullptr;
    QWidget* m_Create = nullptr;
    QWidget* m_Sync = nullptr;
    QWidget* m_Merge = nullptr;
    QPushButton* m_CreateChoice = nullptr;
    QLineEdit* m_ImportPath = nullptr;
    QLineEdit* m_ProjectName = nullptr;
    QLabel* m_NameError = nullptr;
    QComboBox* m_Owner = nullptr;
    QComboBox* m_SyncProject = nullptr;
    QLineEdit* m_ExportPath = nullptr;
    QLabel* m_TargetLabel = nullptr;
    QComboBox* m_MergeProject = nullptr;
    QLineEdit* m_MergePath = nullptr;
    QComboBox* m_MergeMethod = nullptr;
    QLabel* m_MergeMethodText = nullptr;
    QPushButton* m_Ok = nullptr;
    QPushButton* m_Cancel = nullptr;
    QProgressBar* m_Busy = nullptr;
};

}  // namespace velko::prefpane
