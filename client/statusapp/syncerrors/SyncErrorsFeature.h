#pragma once
// The sync-errors and permission-violations features as the tray program holds them: the two
// controllers (made at once, so they hear every report from the start), their windows (made on
// first show), the sync-conflict dialog, and the ports over the program's real parts — the first
// account's settings, the projects list, the branding, the support information, the desktop and
// the status icon's two flags.
//
// GUI thread, on the loop the dispatcher delivers on. Everything in SSyncErrorsWiring must outlive
// the feature.
#include <QPointer>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "client/common/AgentSettings.h"
#include "client/common/projects/ProjectsList.h"
#include "client/common/reports/SupportInfo.h"
#include "client/statusapp/syncerrors/FixPermissionsController.h"
#include "client/statusapp/syncerrors/SyncErrorsController.h"

namespace velko::statusapp {

class CSyncErrorsWindow;
class CFixPermissionsWindow;

struct SSyncErrorsWiring {
    platform::CEventLoop* loop = nullptr;
    client::CAgentEventDispatcher* dispatcher = nullptr;
    IEventSender* sender = nullptr;
    IDesktop* desktop = nullptr;
    // The first account's settings (nullptr when there is no account).
    std::function<client::zmrAgentSettings*()> firstAccountSettings;
    // The projects list of the first account (nullptr: no project is known).
    projects::CProjectsList* projects = nullptr;
    // Where a violation may be revealed (IAccounts::OpenableRoots).
    std::function<std::vector<std::string>()> openableRoots;
    // The status icon's flags.
    std::function<void(bool)> setSyncError;
    std::function<void(bool)> setPermissionsViolation;
    // The support information (default: the stored support_info.plist).
    std::function<reports::SSupportInfo()> supportInfo;
    // The master folder's icon image (an installed image file).
    std::string masterFolderIconFile;
};

class CSyncErrorsFeature final {
public:
    explicit CSyncErrorsFeature(SSyncErrorsWiring wiring);
    ~CSyncErrorsFeature();
    CSyncErrorsFeature(const CSyncErrorsFeature&) = delete;
    CSyncErrorsFeature& operator=(const CSyncErrorsFeature&) = delete;

    // The popup links "notification:sync_error" and "notification:fix_permissions", the menu.
    void ShowSyncErrors();
    void ShowFixPermissions();
    // IUserInterface::ShowConflictDialog: unless the user asked not to see it again.
    void ShowConflictDialog(const std::string& oldName, const std::string& newName);
    // Every settings change of any account (the drop folder follows the master folder).
    void NotifyAgentSettings();
    // After an update: the master folder's icon again.
    void ReplaceMasterFolderIcon();
    // Closes both windows (quit).
    void CloseWindows();

    CProjectSyncErrorsController& SyncErrors() { return *m_SyncErrors; }
    CFixPermissionsController& FixPermissions() { return *m_Fix; }

private:
    class CPorts;
    std::unique_ptr<CPorts> m_Ports;
    std::unique_ptr<CProjectSyncErrorsController> m_SyncErrors;
    std::unique_ptr<CFixPermissionsController> m_Fix;
    QPointer<CSyncErrorsWindow> m_SyncErrorsWindow;
    QPointer<CFixPermissionsWindow> m_FixWindow;
};

}  // namespace velko::statusapp
