#pragma once
// The tray's adapters for the smart-locking models: the first account's settings, the projects
// list's paths, the desktop (clipboard, browser, files), the popup queue, and a badge without a
// window (the badge window is a separate piece; until it is wired in, no badge is ever visible,
// so the lock and unlock popups stand in for it).
//
// GUI thread; every referenced object outlives the adapter.
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "client/collaboration/Context.h"
#include "client/common/AgentSettings.h"
#include "client/statusapp/ui/UserNotifications.h"

namespace velko::projects {
class CProjectsList;
}

namespace velko::statusapp {

// The default account's settings, read again on Reload (after a settings-changed notification).
class CSettingsAccountView : public collab::IAccountView {
public:
    // folderOf: the configuration folder of an agent id (the account's folder).
    explicit CSettingsAccountView(std::function<std::string(const std::string& agentId)> folderOf);
    void Reload();

    std::string Rcid() const override { return m_Settings.rcid(); }
    std::string UserId() const override { return m_Settings.userId().value_or(std::string()); }
    bool SmartLocking() const override { return m_Settings.smartLockingEnabled(); }
    bool SmartBadge() const override { return m_Settings.smartBadgeEnabled(); }
    int BadgeIntroduction() const override { return m_Settings.badgeIntroductionShown(); }
    void SetBadgeIntroduction(int value) override;
    std::string TeamNameForAgent(const std::string& agentId) const override;
    // "cell_id" of the settings; empty without one.
    std::string CellId() const { return m_Settings.cellId().value_or(std::string()); }
    // The account's configuration folder (its "server_info.plist" holds the direct-link key).
    std::string Folder() const { return m_FolderOf("1"); }

private:
    std::function<std::string(const std::string&)> m_FolderOf;
    client::zmrAgentSettings m_Settings;
    mutable std::map<std::string, std::string> m_Teams;  // agent id -> team name, read once
};

class CProjectsPaths : public collab::IProjectPaths {
public:
    explicit CProjectsPaths(const projects::CProjectsList& projects) : m_Projects(projects) {}
    bool IsInSyncedProject(const std::string& path) const override;

private:
    const projects::CProjectsList& m_Projects;
};

// The smart-lock popups ("SMARTLOCK:" + path) through the tray's popup queue.
class CPopupQueueNotifications : public collab::IUserNotifications {
public:
    explicit CPopupQueueNotifications(ui::CUserNotifications* queue) : m_Queue(queue) {}
    void SetQueue(ui::CUserNotifications* queue) { m_Queue = queue; }
    void ShowNotification(int type, const std::string& path) override;
    void HideNotification(const std::string& path) override;

private:
    ui::CUserNotifications* m_Queue;
};

// The signed direct-link path of a file of the user, under the direct-link key of the server
// settings in configFolder; empty without a key (there is no built-in one) or for ids that are no
// numbers. Nothing about the key is logged.
std::string DirectLinkPathFromServerSettings(const std::string& configFolder, const std::string& userId,
                                             const std::string& fileId);

class CLockingDesktop;
// The desktop with the team link's parts: the web front end given, the account's cell id and the
// signed path under its server settings' key. The account outlives the desktop.
std::unique_ptr<CLockingDesktop> MakeTeamLinkDesktop(const CSettingsAccountView& account,
                                                     std::function<std::string()> webBaseUrl);

class CLockingDesktop : public collab::IDesktop {
public:
    // webBaseUrl and directLinkPath may be empty: no team links then.
    CLockingDesktop(std::function<std::string()> webBaseUrl,
                    std::function<std::string(const std::string& userId, const std::string& fileId)> directLinkPath,
                    std::function<std::string()> cellId);
    bool CopyToClipboard(const std::string& text) override;
    bool OpenUrl(const std::string& url) override;
    std::string WebBaseUrl() const override { return m_WebBaseUrl ? m_WebBaseUrl() : std::string(); }
    std::string DirectLinkPath(const std::string& userId, const std::string& fileId) const override {
        return m_DirectLinkPath ? m_DirectLinkPath(userId, fileId) : std::string();
    }
    std::string CellId() const override { return m_CellId ? m_CellId() : std::string(); }
    bool FileExists(const std::string& path) const override;
    std::optional<double> ModificationTime(const std::string& path) const override;

private:
    std::function<std::string()> m_WebBaseUrl;
    std::function<std::string(const std::string&, const std::string&)> m_DirectLinkPath;
    std::function<std::string()> m_CellId;
};

// The badge as state only: it keeps the saved and edit-triggered flags and whether saved-state
// checks run, and logs what it would show. Never visible.
class CHeadlessBadge : public collab::ISmartLockBadge {
public:
    void show() override { m_Check = true; }
    bool hide() override { return false; }
    bool isVisible() const override { return false; }
    void initWindowRect(const collab::SRect&) override {}
    void setOfficeWindowRect(const collab::SRect&) override {}
    void setLockStatus(int status) override;
    void animateForUnlocking() override {}
    void startCircleAnimation() override {}
    void stopCircleAnimation() override {}
    void hidePopOvers() override {}
    bool editTriggeredLock() const override { return m_EditTriggered; }
    void setEditTriggeredLock(bool value) override { m_EditTriggered = value; }
    bool isSaved() const override { return m_Saved; }
    void setIsSaved(bool value) override { m_Saved = value; }
    void startIsSavedCheckWithInterval(double) override { m_Check = true; }
    void stopIsSavedCheck() override { m_Check = false; }
    bool isSavedCheckRunning() const override { return m_Check; }
    void updateButtonsAndUI() override {}
    void showIntroductionMessage() override {}
    bool showInformationWBPopUp() const override { return m_InfoPopup; }
    void setShowInformationWBPopUp(bool value) override { m_InfoPopup = value; }
    void showState(collab::EBadgeState state, const std::string& arg) override;
    int lockStatus() const { return m_Status; }

private:
    int m_Status = 0;
    bool m_Check = false, m_EditTriggered = false, m_Saved = true, m_InfoPopup = false;
};

}  // namespace velko::statusapp
