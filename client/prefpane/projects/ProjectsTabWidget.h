#pragma once
// The settings program's two projects pages over CProjectsTab: "Projects" (the master folder as
// a link, the synced projects, sync/unsync/selective sync, accept mode, check marks, the policy
// switch) and "Folder Projects" (the folder projects, sync/unsync/selective sync; a folder
// dropped on the table opens the create window). The folder project dialog opens from here.
//
// CProjectsPages owns the projects list the pages show and the model; the window puts the two
// pages into its tab widget while the model says they are shown. GUI thread; the port, the loop
// and the settings outlive it.
#include <QObject>
#include <QPointer>
#include <QWidget>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "client/prefpane/projects/ProjectsTab.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QProgressBar;
class QPushButton;
class QTableWidget;

namespace velko::prefpane {

inline constexpr const char* kProjectsTab = "Projects";
inline constexpr const char* kFolderProjectsTab = "FolderProjects";

struct SProjectsPagesOptions {
    // The first account's settings (null: none) and the settings-changed notification.
    std::function<client::zmrAgentSettings*()> settings;
    std::function<void(const std::string& agentId, unsigned hint)> settingsChanged;
    // Opens a folder with the desktop.
    std::function<void(const std::string& path)> openFolder;
    // The selective sync window and the dialog that chooses a project to sync: hooks the program
    // binds (null: the buttons log only).
    std::function<void(const projects::CProject& project)> selectiveSync;
    std::function<void(const std::string& agentId)> openSubscribeDialog;
    // Whether a path's volume is refused for folder projects (mask 0x2 network, 0x4 external).
    std::function<bool(unsigned mask, const std::string& path)> volumeExcluded;
    // Branding placeholders replaced; null: unchanged.
    std::function<std::string(const std::string&)> branding;
    // The projects list's cache file ("": the active configuration folder's).
    std::string cachePath;
    std::string agentId = "1";
};

// The folder dialog's settings read from the first account.
SFolderDialogSettings FolderDialogSettings(const client::zmrAgentSettings& settings);

class CProjectsPages : public QObject, private IProjectsTabHost {
    Q_OBJECT
public:
    CProjectsPages(projects::IAgentPort& port, platform::CEventLoop& loop, SProjectsPagesOptions options,
                   QWidget* window);
    ~CProjectsPages() override;

    // Asks the agent for the lists and starts the refresh.
    void start();
    void onSettingsChanged() { m_Tab->OnSettingsChanged(); }

    QWidget* projectsPage() { return m_ProjectsPage; }
    QWidget* folderPage() { return m_FolderPage; }
    bool projectsShown() const { return m_Tab->ProjectsTabShown(); }
    bool folderShown() const { return m_Tab->FolderTabShown(); }
    CProjectsTab& model() { return *m_Tab; }
    projects::CProjectsList& list() { return *m_List; }
    QTableWidget* projectsTable() { return m_ProjectsTable; }
    QTableWidget* folderTable() { return m_FolderTable; }
    // Opens the folder project dialog (the chooser for an empty path).
    void openFolderDialog(const std::string& path);

signals:
    // The pages shown changed: the window rebuilds its tabs.
    void pagesChanged();

private:
    void ProjectsChanged() override;
    void Ask(const SFolderAlert& question, std::function<void(int)> done) override;
    QWidget* MakeProjectsPage();
    QWidget* MakeFolderPage();
    void FillTable(QTableWidget* table, bool folderTable);

    projects::IAgentPort& m_Port;
    platform::CEventLoop& m_Loop;
    SProjectsPagesOptions m_Options;
    QWidget* m_Window;
    std::unique_ptr<projects::CProjectsList> m_List;
    std::unique_ptr<CProjectsTab> m_Tab;
    bool m_Updating = false;
    bool m_LastProjectsShown = false, m_LastFolderShown = false;

    QWidget* m_ProjectsPage = nullptr;
    QWidget* m_FolderPage = nullptr;
    QLabel* m_MasterFolder = nullptr;
    QComboBox* m_AcceptMode = nullptr;
    QCheckBox* m_GreenChecks = nullptr;
    QCheckBox* m_Policy = nullptr;
    QTableWidget* m_ProjectsTable = nullptr;
    QTableWidget* m_FolderTable = nullptr;
    QPushButton* m_Add = nullptr;
    QPushButton* m_Unsubscribe = nullptr;
    QPushButton* m_Selective = nullptr;
    QPushButton* m_SyncFolder = nullptr;
    QPushButton* m_UnsyncFolder = nullptr;
    QPushButton* m_SelectiveFolder = nullptr;
    QProgressBar* m_Indicator = nullptr;
    QProgressBar* m_Indicator2 = nullptr;
    // Open folder dialogs: they use the list, so they go before it.
    std::vector<QPointer<QWidget>> m_Dialogs;
};

}  // namespace velko::prefpane
