#pragma once
// The settings program's window: the tabs (general, backup folders, bandwidth, locked files,
// debug while the account enables it, about) over CPrefPaneController, the debug tab's and the
// network view's widgets and the locked-files list (the settings program's variant: answered
// lock requests show no popups). Showing the window is the host's select (timers start, the
// agent is asked for its status), hiding it the unselect (timers stop, pending changes saved).
//
// GUI thread. The account list, loop and notifier outlive the window.
#include <QPointer>
#include <QWidget>

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "client/common/projects/AgentPort.h"
#include "client/common/projects/Project.h"
#include "client/prefpane/AdvancedSettingsWindow.h"
#include "client/prefpane/NetworkViewModel.h"
#include "client/prefpane/PrefPaneController.h"
#include "common/notify/Notifications.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QListWidget;
class QPushButton;
class QTabWidget;

namespace velko::collab {
class IAgentChannel;
class IAccountView;
class LockedFilesList;
}  // namespace velko::collab

namespace velko::prefpane {

class CBackupTabWidget;
class CDebugTabWidget;
class CNetworkViewWidget;
class CPaneViolations;
class CProjectsPages;

struct SPrefPaneWindowOptions {
    // The connections the bandwidth tab lists; empty: the system's.
    CNetworkViewModel::TAdapterSource adapters;
    // Follow the kernel's network changes (off in tests).
    bool watchNetwork = true;
    // Take the agents' events and notifications from the session bus.
    bool observeBus = true;
    // Opens a folder in the file manager (the backup tab's "Show Folder"); empty: nothing.
    std::function<void(const std::string&)> openFolder;
    // Asks for the online password (switching the question off); empty: the question stays on.
    std::function<void(std::function<void(bool)>)> authenticate;
    // The agent port of the projects pages; null: the session bus's when observeBus, else no
    // projects pages.
    projects::IAgentPort* projectsPort = nullptr;
    // The selective sync window and the dialog to choose a project to sync (null: log only).
    std::function<void(const projects::CProject& project)> selectiveSync;
    std::function<void(const std::string& agentId)> openSubscribeDialog;
    // The projects list's cache file ("": the active configuration folder's).
    std::string projectsCachePath;
};

class CPrefPaneWindow : public QWidget, private IPrefPaneHost {
    Q_OBJECT
public:
    // The controller is loaded already (it found the first account).
    CPrefPaneWindow(client::AccountList& accounts, platform::CEventLoop& loop, SPrefPanePorts ports,
                    SPrefPaneWindowOptions options, QWidget* parent = nullptr);
    ~CPrefPaneWindow() override;

    // False when there is no account (nothing is shown then).
    bool loaded() const { return m_Loaded; }
    CPrefPaneController& controller() { return *m_Controller; }
    QTabWidget* tabs() { return m_Tabs; }
    std::string currentTab() const;
    // A tab identifier or "advanced_settings"; unknown ones are ignored.
    void selectTab(const std::string& identifier);
    CDebugTabWidget* debugTab() { return m_DebugTab; }
    CBackupTabWidget* backupTab() { return m_BackupTab; }
    CProjectsPages* projectsPages() { return m_ProjectsPages; }
    // The open advanced settings window (null when none).
    CAdvancedSettingsWindow* advancedSettings() { return m_Advanced; }
    QComboBox* accountChooser() { return m_AccountChooser; }
    // The general tab's status labels (rich text with links), for tests.
    QLabel* backupLine(int which) { return which == 1 ? m_Backup1 : m_Backup2; }
    QLabel* projectsLine(int which) { return which == 1 ? m_Projects1 : m_Projects2; }
    QLabel* detailLine() { return m_DetailLine; }
    QLabel* aboutTitle() { return m_AboutTitle; }

    // What the bus delivers (tests call them directly).
    void onAgentEvent(const std::string& name, const std::vector<std::pair<std::string, std::string>>& values);
    void onSettingsChanged(const std::string& agentId, unsigned hint);
    void onConnectionStatus(int status, long timestamp);

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    void ModelChanged() override;
    void ShowAlert(const std::string& text) override;
    void Confirm(const std::string& text, const std::string& confirmTitle, std::function<void(bool)> done) override;
    void CopyToClipboard(const std::string& text) override;
    void SelectTab(const std::string& identifier) override;
    void ShowAdvancedSettings() override;
    void BackupChanged() override;
    void Ask(const SQuestion& question, std::function<void(int)> done) override;
    void SelectFirstTab() override;
    void ApplyBranding(unsigned hint);

    QWidget* MakeGeneralTab();
    QWidget* MakeLockedFilesTab();
    QWidget* MakeAboutTab();
    void RebuildTabs();
    void ShowLocks();
    void ObserveBus();
    void ShowProjectsSummary();

    client::AccountList& m_Accounts;
    platform::CEventLoop& m_Loop;
    SPrefPanePorts m_Ports;
    SPrefPaneWindowOptions m_Options;
    std::unique_ptr<CPrefPaneController> m_Controller;
    bool m_Loaded = false;
    bool m_Shown = false;
    bool m_Updating = false;

    QTabWidget* m_Tabs = nullptr;
    std::vector<std::pair<std::string, QWidget*>> m_Pages;  // every page, shown or not
    CDebugTabWidget* m_DebugTab = nullptr;
    CNetworkViewWidget* m_NetworkView = nullptr;

    QLabel* m_UserLine = nullptr;
    QLabel* m_DesktopName = nullptr;
    QLabel* m_StatusLine = nullptr;
    QLabel* m_DetailLine = nullptr;
    QLabel* m_LanPeerLine = nullptr;
    QPushButton* m_ConnectButton = nullptr;
    QCheckBox* m_StartOnLogin = nullptr;
    QCheckBox* m_AskForPassword = nullptr;
    QComboBox* m_AccountChooser = nullptr;
    QPushButton* m_DeleteAccount = nullptr;
    QLabel* m_DeviceInfo = nullptr;
    QLabel* m_AboutTitle = nullptr;
    QWidget* m_BackupBox = nullptr;
    QWidget* m_ProjectsBox = nullptr;
    QLabel* m_BackupImage = nullptr;
    QLabel* m_Backup1 = nullptr;
    QLabel* m_Backup2 = nullptr;
    QLabel* m_ProjectsImage = nullptr;
    QLabel* m_Projects1 = nullptr;
    QLabel* m_Projects2 = nullptr;
    QPushButton* m_RestoreProgress = nullptr;
    CBackupTabWidget* m_BackupTab = nullptr;
    std::unique_ptr<projects::CBusAgentPort> m_ProjectsBusPort;
    CProjectsPages* m_ProjectsPages = nullptr;
    std::unique_ptr<CPaneViolations> m_Violations;
    QPointer<CAdvancedSettingsWindow> m_Advanced;

    std::unique_ptr<collab::IAgentChannel> m_LockChannel;
    std::unique_ptr<collab::IAccountView> m_LockAccount;
    std::unique_ptr<collab::LockedFilesList> m_Locks;
    QListWidget* m_LockList = nullptr;

    SAgentObserver m_Observer;
    bool m_Observing = false;
};

}  // namespace velko::prefpane
