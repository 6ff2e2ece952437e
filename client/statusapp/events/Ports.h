#pragma once
// What the tray's agent-event handling reaches outside itself: the event sender, the agents'
// supervisor, the accounts and their settings, the windows and popups, the desktop (opening
// files and pages), the programs it starts, the web API and the report upload. The tray's
// application object implements them over its real parts; tests use recording fakes.
//
// Thread: the main (GUI) thread only, for every operation and every callback. Nothing here may
// block: what takes time (an alert's answer, a web request, a token) answers by callback, later,
// on the main thread. The implementations must outlive the controller that uses them.
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/base/Result.h"

namespace velko::statusapp {

// An event's string pairs, in the order they are given.
using TEventPairs = std::vector<std::pair<std::string, std::string>>;

class IEventSender {
public:
    virtual ~IEventSender() = default;
    virtual void PostAgentEvent(const std::string& agentId, const std::string& eventName, const TEventPairs& pairs) = 0;
    virtual void PostSettingsChanged(const std::string& agentId, unsigned hint) = 0;
};

class IAgentSupervisor {
public:
    virtual ~IAgentSupervisor() = default;
    // Both start only agents that are not running; approved adds "--hw-approved".
    virtual void StartAllAgents(bool hwApproved) = 0;
    virtual void StartAgent(const std::string& agentId, bool hwApproved) = 0;
    virtual void RestartAllAgents() = 0;
    virtual void RestartAgent(const std::string& agentId) = 0;
    virtual void StopAgent(const std::string& agentId) = 0;
    virtual void StopAllAgents() = 0;
    // False: the agent's end is wanted, not a crash to relaunch.
    virtual void SetShouldBeRunning(const std::string& agentId, bool shouldRun) = 0;
};

// One backed-up folder choice: [path, include].
using TStoragePaths = std::vector<std::pair<std::string, bool>>;

class IAccounts {
public:
    virtual ~IAccounts() = default;
    virtual std::vector<std::string> AgentIds() const = 0;
    // The account's configuration folder; none for an unknown agent id.
    virtual std::optional<std::string> ConfigFolder(const std::string& agentId) const = 0;
    // The first account's folder (the default configuration folder).
    virtual std::string DefaultConfigPath() const = 0;

    // The first account's settings; none when they are not loaded.
    virtual std::optional<bool> BackupEnabled() const = 0;
    virtual int PolicyControlsProjects() const = 0;  // -1 when never set
    virtual int SyncProjectAcceptMode() const = 0;   // -1 when never chosen
    virtual CResult<void> SetSyncProjectAcceptMode(int mode) = 0;  // stored
    virtual bool DebugTabEnabled() const = 0;
    virtual CResult<void> SetDebugTabEnabled(bool on) = 0;  // stored
    virtual std::string Rcid() const = 0;

    // Per account, stored when they answer success.
    virtual CResult<void> SetGreenCheckmarks(const std::string& agentId, bool on) = 0;
    virtual CResult<void> SetTraceLevel(const std::string& agentId, int level) = 0;  // "trace_level"
    virtual CResult<TStoragePaths> StoragePaths(const std::string& agentId) const = 0;
    virtual CResult<void> StoreStoragePaths(const std::string& agentId, const TStoragePaths& paths) = 0;
    // The network adapter with this unique id gets the limited mode (1); stored.
    virtual CResult<void> SetAdapterLimited(const std::string& uniqueId) = 0;

    // Folders whose files the agents may ask to open: the master project folder and every
    // subscribed project's local folder, as stored (links are resolved by the caller).
    virtual std::vector<std::string> OpenableRoots() const = 0;
};

// Emptying an account's folder for a fresh start (re-initialisation, a deleted computer): what
// goes and what stays is the rule's, which never follows a link and never touches another
// account's folder.
class IFolderRule {
public:
    virtual ~IFolderRule() = default;
    virtual CResult<void> EmptyAccountFolder(const std::string& agentId, const std::string& folder) = 0;
};

// A popup of the popup manager.
struct SPopup {
    std::string text;
    double timeout = 0;  // seconds; 0: stays until dismissed
    std::string linkText;
    std::string link;
    std::string iconUrl;
    bool operator==(const SPopup&) const = default;
};

class IUserInterface {
public:
    virtual ~IUserInterface() = default;
    // A popup of type 11 showing the whole event.
    virtual void ShowNotification(const TEventPairs& event) = 0;
    virtual void ShowMessage(const SPopup& popup) = 0;
    // The status icon.
    virtual void TransferProgress() = 0;
    virtual void BackupProgress() = 0;
    virtual void SetBackupError(bool on) = 0;
    virtual void SetLimitedConnection(bool on) = 0;
    virtual void SetOutOfQuota(bool on) = 0;
    virtual void SetStatusIcon(int connectionStatus) = 0;
    virtual void SetStatusItemEnabled(bool on) = 0;
    // The locked-files window.
    virtual void SetLockedFilesConnected(bool connected) = 0;
    // Windows.
    virtual void ShowHardwareChanged() = 0;
    virtual void ShowEulaAcceptance(bool remind) = 0;
    virtual void OpenSubscribeDialog(const std::string& agentId) = 0;
    virtual void ShowFullDiskAccess(const std::string& scannerPath) = 0;
    // The conflict dialog, unless the user asked not to see it again.
    virtual void ShowConflictDialog(const std::string& oldName, const std::string& newName) = 0;
    virtual void ShowNetworkError(const std::string& message) = 0;
    // The limited-connection alert, not modal: answer(true) for "Allow Backup", answer(false)
    // for "Suspend Backup", called once unless CloseAllowBackupAlert closed it first.
    virtual void AskAllowBackup(const std::string& title, const std::string& text,
                                std::function<void(bool allow)> answer) = 0;
    virtual void CloseAllowBackupAlert() = 0;
};

// The desktop and the programs the tray starts. Paths and URLs arrive checked.
class IDesktop {
public:
    virtual ~IDesktop() = default;
    virtual void OpenPath(const std::string& resolvedPath) = 0;    // its default application
    virtual void RevealPath(const std::string& resolvedPath) = 0;  // its folder, in the file manager
    virtual void OpenWebPage(const std::string& url) = 0;
    // Starts the settings program on its tab (empty: its first), or raises the running one.
    virtual void OpenPreferences(const std::string& tab) = 0;
    virtual void RunSetup(const std::string& accountFolder) = 0;
    // The tray starts again after it ended; Terminate ends it (after the current event).
    virtual void ScheduleRestart() = 0;
    virtual void Terminate() = 0;
};

// The online-password controller's part here and the web API.
class IWebAccess {
public:
    virtual ~IWebAccess() = default;
    // Asks the user for a one-time token; none when they gave none.
    virtual void GetOneTimeToken(bool wantTerminate, std::function<void(std::optional<std::string>)> done) = 0;
    virtual std::optional<std::string> PassHashFromToken(const std::string& token) = 0;
    // Sends the command; done gets the answer's body or the failure's text.
    virtual void SendCommand(const TEventPairs& command, std::function<void(CResult<std::string>)> done) = 0;
    // Opens the page of the format ("%@" web base URL, "%@" fresh login ticket) for the
    // account (empty: the first).
    virtual void LaunchUrl(const std::string& format, const std::string& account, bool wantTerminate) = 0;
};

// The crash reporter's queue (client/common/reports): the file is uploaded, then deleted.
class IReportFiles {
public:
    virtual ~IReportFiles() = default;
    virtual bool AddReportFile(const std::string& path, long type) = 0;
};

}  // namespace velko::statusapp
