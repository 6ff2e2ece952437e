#pragma once
// The folder project dialog's rules: tie a project to a folder the user chose. Three ways, each
// a window behind the action chooser: create a new project on the service from a local folder,
// sync a service project into a new folder, or merge a service project with a folder that holds
// its files already. The model checks the folder (system folders, the home-only restriction,
// nesting with subscribed projects, volume kinds, the markers other computers left), sends the
// request through the projects list and waits for the agent's answer with a time-out on the
// loop's clock.
//
// The Qt dialog (ProjectFolderDialogWidget) is a thin view: it shows the window the model has in
// front, copies the fields into it and asks the host's questions window-modally.
//
// GUI thread only, on the loop given at construction. The projects list, the port and the host
// outlive the model.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "client/common/projects/AgentPort.h"
#include "client/common/projects/Project.h"
#include "platform/runloop/EventLoop.h"

namespace velko::projects {
class CProjectsList;
}

namespace velko::prefpane {

inline constexpr double kFolderRequestTimeoutSeconds = 180;

// What the path rules need; the functions default to the system's.
struct SFolderPathRules {
    bool restrictedToHome = false;
    std::vector<std::string> subscribedPaths;
    std::function<bool(const std::string&)> isSystemPath;  // null: client::IsSystemPath
    std::function<bool(const std::string&)> isLocalPath;   // null: client::isLocalPath
    std::function<bool(const std::string&)> insideHome;    // null: client::isInsideUserHome
};

// Null when a new project may live in path; otherwise the message that says why not.
std::optional<std::string> ValidateNewProjectPath(const std::string& path, const SFolderPathRules& rules);

// What merging a folder with a project comes to, from the folder's markers.
struct SMergeDecision {
    enum EKind { kProceed, kMessage, kAskOwnership };
    EKind kind = kProceed;
    std::string text;  // branding placeholders not replaced yet
    bool operator==(const SMergeDecision&) const = default;
};
// ids: the project ids of the folder's own marker; owner: DetectProjectFolderOwner's answer.
SMergeDecision DecideMerge(const std::set<std::string>& ids, const std::string& owner, const std::string& rcid,
                           const std::string& projectId);

// The merge methods "0", "1", "2" (the options shown first to third) and what the agent is sent.
std::optional<std::string> MergeOptionForMethod(const std::string& method);
std::string MergeMethodDescription(const std::string& method);

// One user of the team (the owner choice of the create window).
struct STeamUser {
    std::string id, name, mail;
    bool operator==(const STeamUser&) const = default;
};
// The "items" of a "sync-lists" answer for "users": nullopt when they are no JSON array.
std::optional<std::vector<STeamUser>> ParseTeamUsers(const std::string& json);

struct SFolderAlert {
    std::string title;
    std::string text;
    std::vector<std::string> buttons;  // first is the default; none: "OK"
    bool critical = true;
};

class IFolderDialogHost {
public:
    virtual ~IFolderDialogHost() = default;
    // The window in front, a field, a label or a button state changed.
    virtual void DialogChanged() = 0;
    // A sheet on the window in front; done gets the index of the button (-1: dismissed).
    virtual void Alert(const SFolderAlert& alert, std::function<void(int)> done) = 0;
    // The dialog is finished: every window closes (the host may destroy the model afterwards,
    // on a later loop turn).
    virtual void CloseDialog() = 0;
};

// The first account's values the dialog reads when it opens.
struct SFolderDialogSettings {
    std::string rcid;
    std::string masterFolder;
    bool restrictedToHome = false;
    bool limitedAccount = false;
    int64_t limitedProjectCount = 1;
    bool preventProjectCreation = false;
    bool allowNetwork = false;
    bool allowExternal = false;
};

struct SFolderDialogPorts {
    // Whether the volume kind of a path is refused, given the allowed-volume mask (0x2 network,
    // 0x4 external; read-only never). Null: nothing is refused.
    std::function<bool(unsigned mask, const std::string& path)> volumeExcluded;
    std::function<std::string(const std::string& rcid, const std::string& path)> folderOwner;   // null: the disk
    std::function<std::set<std::string>(const std::string& path, const std::string& master)> folderProjectIds;
    std::function<bool(const std::string& path)> takeOwnership;  // null: the disk
    std::function<std::string(const std::string&)> branding;    // null: unchanged
    SFolderPathRules pathRules;  // subscribedPaths filled in from the projects list
};

class CProjectFolderDialog {
public:
    enum class EWindow { kNone, kChooser, kCreate, kSync, kMerge };
    enum class EField { kImportPath, kExportPath, kMergePath, kProjectName };

    CProjectFolderDialog(projects::CProjectsList& list, projects::IAgentPort& port, platform::CEventLoop& loop,
                         SFolderDialogSettings settings, SFolderDialogPorts ports, IFolderDialogHost& host);
    ~CProjectFolderDialog();
    CProjectFolderDialog(const CProjectFolderDialog&) = delete;
    CProjectFolderDialog& operator=(const CProjectFolderDialog&) = delete;

    // --- Opening
    void OpenChooser();
    // From a folder dropped on the projects tab: the create window for that folder.
    void OpenCreateFor(const std::string& path);
    void ChooseCreate();
    void ChooseSync();
    void ChooseMerge();
    EWindow Window() const { return m_Window; }
    // The choice to create is refused by the account's policy.
    bool CreateChoiceEnabled() const { return !m_Settings.preventProjectCreation; }

    // --- Fields (typing or a chosen folder)
    void SetFieldText(EField field, const std::string& text);
    // A folder chosen in the folder browser for the field (refused volumes answer their message).
    std::optional<std::string> BrowsedFolder(EField field, const std::string& path);
    // The message for a folder the browser must refuse; null when it may be chosen.
    std::optional<std::string> RefusedFolder(const std::string& path) const;
    std::string FieldText(EField field) const;
    bool FieldRed(EField field) const;
    const std::string& FullPath() const { return m_FullPath; }
    // The name error line; empty when the name is acceptable.
    const std::string& NameError() const { return m_NameError; }
    const std::string& TargetLabel() const { return m_TargetLabel; }

    // --- The project for sync and merge
    std::vector<projects::CProject> SubscribableProjects() const { return m_Subscribable; }
    void SetProject(const projects::CProject& project);
    const std::optional<projects::CProject>& Project() const { return m_Project; }

    // --- Merge method ("0", "1", "2"; empty: none)
    void SetMergeMethod(const std::string& method);
    const std::string& MergeMethod() const { return m_MergeMethod; }

    // --- Team users (sorted by name)
    const std::vector<STeamUser>& Users() const { return m_Users; }

    // --- Buttons and the request
    bool CreateEnabled() const;
    bool SyncEnabled() const;
    bool MergeEnabled() const;
    bool CancelEnabled() const { return !Busy(); }
    bool Busy() const { return m_Timer != 0 || m_SubscribeOperation; }
    void Ok();
    void Cancel();

private:
    void OnListChanged(bool operation, bool timedOut);
    void HandleSyncResponse(const projects::TAgentEvent& event);
    void HandleServerResponse(const projects::TAgentEvent& event);
    void HandleSyncError(const projects::TAgentEvent& event);
    void CreateProject();
    void SubscribeProject();
    void MergeProject();
    void SendMerge();
    std::optional<std::string> ValidatePath(const std::string& path) const;
    void CheckAvailabilityOfName();
    void UpdateTargetFolderText();
    void UpdateTargetFolderLabel();
    void StartRequest();
    void StopRequest();
    void Show(const std::string& title, const std::string& text, const std::string& button = "OK");
    void CloseLater();
    std::string Brand(const std::string& text) const;
    std::string Owner(const std::string& path) const;
    bool Exists(const std::string& path) const;
    unsigned AllowedMask() const;

    projects::CProjectsList& m_List;
    projects::IAgentPort& m_Port;
    platform::CEventLoop& m_Loop;
    SFolderDialogSettings m_Settings;
    SFolderDialogPorts m_Ports;
    IFolderDialogHost& m_Host;
    std::shared_ptr<bool> m_Alive = std::make_shared<bool>(true);

    EWindow m_Window = EWindow::kNone;
    std::string m_ImportPath, m_ExportPath, m_MergePath, m_ProjectName;
    std::set<EField> m_Red;
    std::string m_FullPath;
    std::string m_NameError;
    std::string m_TargetLabel;
    std::optional<projects::CProject> m_Project;
    std::string m_MergeMethod;
    std::vector<projects::CProject> m_Subscribable;
    std::vector<STeamUser> m_Users;
    bool m_SubscribeOperation = false;
    platform::CEventLoop::Id m_Timer = 0;
    bool m_Closing = false;
};

}  // namespace velko::prefpane
