#pragma once
// The settings program's controller: it edits the first account of the account list, shows the
// agent's connection line and the LAN peer in use, keeps the timers of a shown window (the
// connection line every 30 s, the storage folders every 60 s while "Folders" is shown), saves
// the pending changes with one settings-changed notification, pauses and resumes the agent, and
// runs the general tab's actions: the login item, support and licence pages, device information,
// the diagnostic archive, new account and deleting another account.
//
// Deleting an account removes its configuration folder and its master project folder. The
// project folder comes from the account's settings, which may name any folder (a wrong or
// default setting names the home folder or the first account's projects), so it is removed only
// after the user confirmed it by name, and never when the wipe's rules refuse it, when it is a
// system folder, or when it holds no project-list marker of this account.
//
// GUI thread only: the loop's timers and every host call run there. The account list, loop,
// ports and host outlive the controller.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "client/prefpane/AgentNotifier.h"
#include "client/prefpane/BackupTab.h"
#include "client/statusapp/Accounts.h"
#include "platform/runloop/EventLoop.h"

namespace velko::prefpane {

// Tab identifiers the controller relies on.
inline constexpr const char* kGeneralTab = "General";
inline constexpr const char* kFoldersTab = "Folders";
inline constexpr const char* kBandwidthTab = "Bandwidth";
inline constexpr const char* kDebugTab = "Debug New";
inline constexpr const char* kLockedFilesTab = "LockedFiles";
inline constexpr const char* kAboutTab = "About";
inline constexpr const char* kAdvancedSettings = "advanced_settings";

// What the controller asks of its window (the backup tab's needs included); every call returns
// at once.
class IPrefPaneHost : public IBackupTabHost {
public:
    ~IPrefPaneHost() override = default;
    // Lines, the connect button's title, the tab set or the account chooser changed.
    virtual void ModelChanged() = 0;
    // An alert titled "Brimo Quillfen Settings" with one "OK" button.
    virtual void ShowAlert(const std::string& text) = 0;
    // A question with a destructive confirm button and "Cancel"; done(confirmed) runs later.
    virtual void Confirm(const std::string& text, const std::string& confirmTitle, std::function<void(bool)> done) = 0;
    virtual void CopyToClipboard(const std::string& text) = 0;
    void SelectTab(const std::string& identifier) override = 0;
    virtual void ShowAdvancedSettings() = 0;
};

struct SPrefPanePorts {
    IAgentNotifier* notifier = nullptr;
    // Posts the report-status request for an agent.
    std::function<void(const std::string& agentId)> reportStatus;
    // Starts a program by its argument vector; false when it could not be started.
    std::function<bool(const std::vector<std::string>& argv)> startProgram;
    // Hands an https page to the browser; false when refused or not started.
    std::function<bool(const std::string& url)> openUrl;
    // Whether the tray application runs (deleting an account waits until it does not).
    std::function<bool()> trayRunning;
    // Writes the diagnostic archive; answers its path, empty on failure.
    std::function<std::string()> copyLogs;
    // Where "brimo-quillfen" and "orsetta" lie.
    std::string programFolder;
    // The web front end's base address ("https://host"); empty when unknown.
    std::function<std::string()> webBaseUrl;
    // The support web site; empty when none is known or the account is partner-managed.
    std::function<std::string()> supportWebSite;
    // The backup tab's own ports: the selection window, volumes, violations and locks (the
    // controller fills in the notifier, the save and the tray start).
    SBackupTabPorts backup;
    // Tabs of other parts of the window shown after the backup folders tab (the projects pages).
    std::function<std::vector<std::string>()> extraTabs;
};

class CPrefPaneController {
public:
    static constexpr double kConnectionInterval = 30;
    static constexpr double kStorageFoldersInterval = 60;
    static constexpr const char* kVersion = "8.4.2.3";
    static constexpr const char* kProtocolVersion = "435";

    CPrefPaneController(client::AccountList& accounts, platform::CEventLoop& loop, SPrefPanePorts ports,
                        IPrefPaneHost& host);
    ~CPrefPaneController();
    CPrefPaneController(const CPrefPaneController&) = delete;
    CPrefPaneController& operator=(const CPrefPaneController&) = delete;

    // Takes the first account; false when there is none (the program says so and ends with 1).
    bool Load();
    const std::string& AgentId() const { return m_AgentId; }
    client::zmrAgentSettings& Settings();

    // The window was shown or hidden (the host's select and unselect).
    void DidSelect(const std::string& currentTab);
    void DidUnselect();
    void TabSelected(const std::string& identifier);
    // A tab identifier, or "advanced_settings" for the advanced settings window.
    void SelectTabWithIdentifier(const std::string& identifier);
    // The tabs in order; the debug tab only while the account enables it.
    std::vector<std::string> TabIds() const;
    bool ConnectionTimerRunning() const { return m_ConnectionTimer != 0; }
    bool StorageFoldersTimerRunning() const { return m_FoldersTimer != 0; }

    // --- Saving
    // The keys changed since the last save, alone: saving merges only them into the file, so
    // what another program changed meanwhile stays. Set a key here (and in Settings, for the
    // window) and mark its bits.
    client::zmrAgentSettings& PendingChanges();
    void MarkModified(unsigned bits) { m_Modified |= bits; }
    unsigned Modified() const { return m_Modified; }
    // Stores the settings of the pending bits and tells the agent once with all of them.
    bool SaveSettings();
    // The account's folder exists, or was made 0700; otherwise the error alert and false.
    bool CheckApplicationDirectory();

    // --- What the agent and the other programs tell
    void NotifyAgentSettings(unsigned hint, const std::string& agentId);
    void OnConnectionStatus(int status, long timestamp);
    void OnAgentError(const std::string& message);
    void OnAgentEvent(const std::string& name, const std::vector<std::pair<std::string, std::string>>& values);

    // --- General tab
    const std::string& StatusLine() const { return m_StatusLine; }
    const std::string& DetailLine() const { return m_DetailLine; }
    // The address the whole detail line links to ("zmr:unsnooze" while paused); empty: no link.
    const std::string& DetailLink() const { return m_DetailLink; }
    // A link of a status line was clicked: "zmr:" commands go to the tray application.
    void OpenLink(const std::string& url);
    // The status blocks and the backup folders tab (null before Load).
    CBackupTab* Backup() { return m_Backup.get(); }
    // "Using: <peer>", empty (hidden) when no LAN peer is in use.
    const std::string& LanPeerLine() const { return m_LanPeerLine; }
    std::string ConnectButtonTitle() const;
    int Status() const { return m_Status; }
    void ConnectButtonClicked();
    void Connect();
    void Disconnect();
    // The pause's end: today's 23:59:59 (local time) in seconds since 2001-01-01 UTC.
    double PauseEnd() const;
    bool ConfigLocked();
    std::string UserLine();
    std::string DesktopName();

    bool StartOnLogin() const;
    void SetStartOnLogin(bool on);
    bool AskForPassword();
    // authenticate(done) asks for the online password; switching the question off waits for it.
    void SetAskForPassword(bool on, const std::function<void(std::function<void(bool)>)>& authenticate);

    void OpenEula();
    void ContactSupport();
    std::string DeviceInfoText();
    void CopyDeviceInfo();
    void CopyDeviceId();
    void CopyLogs();
    void ShowProgress();
    void ShowRestoreProgress();
    void NewAccount();

    // The accounts another than the first, which may be deleted.
    std::vector<std::string> DeletableAccounts() const;
    // Every account's agent id, the first (edited) one first: what the account chooser lists.
    std::vector<std::string> AccountChoices() const;
    // Asks, then deletes the account's folder, secret items and master project folder.
    void DeleteAccount(const std::string& agentId);
    // Why the master project folder of an account with this rcid may not be removed; empty
    // when it may (or when there is nothing to remove).
    static std::string MasterFolderRefusal(const std::string& folder, const std::string& rcid);

    // The "printError" text of an errno with its description and path.
    static std::string PosixErrorText(int error, const std::string& description, const std::string& path);

private:
    void ShowConnectionStatus();
    void StartConnectionTimer(double interval);
    void StopConnectionTimer();
    void StartStorageFoldersUpdate();
    void StopStorageFoldersUpdate();
    void ResetStatusInfo();
    bool SaveWithPolicy(unsigned bits, std::optional<int> policy);
    void RemoveAccount(const std::string& agentId, const std::string& accountFolder, const std::string& masterFolder);

    client::AccountList& m_Accounts;
    platform::CEventLoop& m_Loop;
    SPrefPanePorts m_Ports;
    IPrefPaneHost& m_Host;
    std::shared_ptr<client::Account> m_Account;
    std::unique_ptr<client::zmrAgentSettings> m_Changes;
    std::string m_AgentId = "1";
    bool m_DebugTab = false;
    unsigned m_Modified = 0;
    int m_Status = 0;
    long m_StatusTimestamp = 0;
    bool m_ConnectionError = false;
    double m_UnsnoozeDate = 0;  // seconds since 2001; 0: not paused
    bool m_LimitBackup = false;
    std::string m_ActiveAdapter;
    std::string m_StatusLine, m_DetailLine, m_DetailLink, m_LanPeerLine;
    std::unique_ptr<CBackupTab> m_Backup;
    platform::CEventLoop::Id m_ConnectionTimer = 0;
    platform::CEventLoop::Id m_FoldersTimer = 0;
    std::shared_ptr<bool> m_Alive = std::make_shared<bool>(true);
};

}  // namespace velko::prefpane
