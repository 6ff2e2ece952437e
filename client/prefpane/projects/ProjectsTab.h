#pragma once
// The settings program's projects tabs: the projects synced into the master project folder and
// the folder projects (projects tied to folders of the user's own choosing), with syncing and
// unsyncing them, selective sync, the master folder shown as a link, how newly shared projects
// are accepted, the file manager's check marks and whether the service's policy controls the
// projects.
//
// Unsyncing a project moves its local folder to the Trash (freedesktop Trash, so the user can
// restore it) after a confirmation and, when the agent reports files not yet uploaded, a second
// warning. Folder projects are only detached: their folders stay.
//
// The model is plain C++; ProjectsTabWidget is the view. GUI thread only, on the loop given at
// construction. The projects list, the port and the host outlive the model.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client/common/projects/AgentPort.h"
#include "client/common/projects/Project.h"
#include "client/prefpane/projects/ProjectFolderDialog.h"
#include "common/os/FileSystem.h"
#include "platform/runloop/EventLoop.h"

namespace velko::client {
class zmrAgentSettings;
}

namespace velko::projects {
class CProjectsList;
}

namespace velko::prefpane {

inline constexpr double kProjectsRefreshSeconds = 20;
inline constexpr double kDropOpenDelaySeconds = 0.1;
inline constexpr unsigned kHintProjectSettings = 0x8000;
inline constexpr unsigned kHintProjectPolicy = 0xC000;

class IProjectsTabHost {
public:
    virtual ~IProjectsTabHost() = default;
    // Lists, buttons, settings or the presence of the two tabs changed.
    virtual void ProjectsChanged() = 0;
    // A question or an alert on the settings window; done gets the button's index (-1: none).
    virtual void Ask(const SFolderAlert& question, std::function<void(int)> done) = 0;
};

struct SProjectsTabPorts {
    // The first account's settings; null when there is none.
    std::function<client::zmrAgentSettings*()> settings;
    // Tells an agent its settings changed (hint bits).
    std::function<void(const std::string& agentId, unsigned hint)> settingsChanged;
    // Null: os::MoveToTrash.
    std::function<os::EStatusCode(const std::string& path)> moveToTrash;
    // Null: lstat.
    std::function<bool(const std::string& path)> pathExists;
    // Opens a folder with the desktop (double click); null: nothing.
    std::function<void(const std::string& path)> openFolder;
    // The selective sync window for a project; null: nothing (logged).
    std::function<void(const projects::CProject& project)> selectiveSync;
    // The dialog to choose a project to sync into the master folder; null: nothing (logged).
    std::function<void(const std::string& agentId)> openSubscribeDialog;
    // The folder project dialog: the action chooser (empty path) or the create window for a folder.
    std::function<void(const std::string& path)> openFolderDialog;
};

// Which controls are enabled (and the policy box's state).
struct SProjectsControls {
    bool policyOn = false, policyEnabled = false;
    bool add = false, syncFolder = false;
    bool unsubscribe = false, selective = false;
    bool unsyncFolder = false, selectiveFolder = false;
    bool greenChecks = false, acceptMode = false;
    bool operator==(const SProjectsControls&) const = default;
};

class CProjectsTab {
public:
    CProjectsTab(projects::CProjectsList& list, projects::IAgentPort& port, platform::CEventLoop& loop,
                 std::string agentId, SProjectsTabPorts ports, IProjectsTabHost& host);
    ~CProjectsTab();
    CProjectsTab(const CProjectsTab&) = delete;
    CProjectsTab& operator=(const CProjectsTab&) = delete;

    // Reads the settings, asks for the lists with synced sizes and starts the 20 s refresh.
    void Start();
    void LoadSettings();
    void OnSettingsChanged() { LoadSettings(); }
    void OnConnectionStatus(int status);

    // --- What the view shows
    bool ProjectsTabShown() const { return m_ProjectsShown; }
    bool FolderTabShown() const { return m_FolderShown; }
    bool SelectiveShown() const { return m_SelectiveShown; }
    const std::vector<projects::CProject>& SyncProjects() const { return m_Sync; }
    const std::vector<projects::CProject>& FolderProjects() const { return m_External; }
    // The value of a column ("name", "local-path", ...) of a row; "" out of range.
    std::string Cell(bool folderTable, size_t row, const std::string& column) const;
    const std::string& MasterFolder() const { return m_MasterFolder; }
    // "file://" and the master folder, percent-encoded where a URL needs it.
    std::string MasterFolderLink() const;
    int AcceptMode() const { return m_AcceptMode; }  // -1: none selected
    bool GreenChecks() const { return m_GreenChecks; }
    bool Busy() const { return m_Busy; }
    bool Spinning() const { return m_Spinning; }
    SProjectsControls Controls() const;

    // --- What the user does
    void SelectRow(bool folderTable, int row);  // -1: none
    void AddProject();
    void Unsubscribe();
    void UnsyncFolderProject();
    void SelectiveSync(bool folderTable);
    void SyncFolderProject();
    // Whether a drop of these paths on the folder-project table is taken (exactly one folder).
    bool CanDrop(const std::vector<std::string>& paths) const;
    // Takes the drop: the create window for that folder opens shortly after.
    bool Drop(const std::vector<std::string>& paths);
    void DoubleClick(bool folderTable, int row);
    void SetPolicy(bool on);
    void SetAcceptMode(int index);
    void SetGreenChecks(bool on);

private:
    void OnListChanged(bool operation);
    void HandleSyncResponse(const projects::TAgentEvent& event);
    void UnsyncProject();
    void SaveSettings(std::optional<int> acceptMode, std::optional<bool> greenChecks);
    void CannotDelete(const std::string& text);
    const projects::CProject* Selected(bool folderTable) const;
    bool Exists(const std::string& path) const;
    bool IsFolder(const std::string& path) const;
    void Refresh();

    projects::CProjectsList& m_List;
    projects::IAgentPort& m_Port;
    platform::CEventLoop& m_Loop;
    std::string m_AgentId;
    SProjectsTabPorts m_Ports;
    IProjectsTabHost& m_Host;
    std::shared_ptr<bool> m_Alive = std::make_shared<bool>(true);

    int m_Connection = 1;
    bool m_Locked = false;
    int m_Policy = -1;
    bool m_SecureDelete = false;
    bool m_Busy = false;
    bool m_Spinning = false;
    bool m_ProjectsShown = false, m_FolderShown = false, m_SelectiveShown = true;
    std::string m_MasterFolder;
    int m_AcceptMode = -1;
    bool m_GreenChecks = true;
    std::vector<projects::CProject> m_Sync, m_External;
    int m_SelectedSync = -1, m_SelectedExternal = -1;
    // The project the unsync runs for (the selection may move while the agent answers).
    std::optional<projects::CProject> m_Unsyncing;
    platform::CEventLoop::Id m_Timer = 0;
    platform::CEventLoop::Id m_DropTimer = 0;
    bool m_Started = false;
};

}  // namespace velko::prefpane
