#pragma once
// The tray's presence (client/statusapp/windows) reaches the application through this: the menu's
// state from the accounts and the snooze, its actions through the agent-event handling, the
// first account's settings, the event sender, the desktop and the program's quit. Windows that
// other parts of the tray own (permission violations, sync errors) are only logged here until
// they exist.
//
// Thread: the GUI thread. The objects given outlive the port; the controller may come later.
#include <functional>

#include "client/statusapp/Accounts.h"
#include "client/statusapp/events/AgentEventsController.h"
#include "client/statusapp/events/Ports.h"
#include "client/statusapp/windows/TrayHost.h"

namespace velko::statusapp {

struct STrayHostParts {
    client::AccountList* accounts = nullptr;
    IEventSender* sender = nullptr;
    IDesktop* desktop = nullptr;
    std::function<CAgentEventsController*()> controller;
    std::function<void()> quit;
    // The sync errors and permission violations windows, and their counts for the menu.
    std::function<void()> showSyncErrors;
    std::function<void()> showPermissionViolations;
    std::function<int()> syncErrors;
    std::function<int()> permissionViolations;
    // The subscribe dialog (the new-projects popup's link); unset: the link is logged.
    std::function<void()> openSubscribeDialog;
    // Where the popups' links go (the link router); unset: only the two windows above.
    std::function<void(const std::string& link)> openNotificationLink;
    // "notification:local-edit-sessions[:<path>:<action>]": the edit sessions' window and popups.
    std::function<void(const std::string& link)> localEditSessionsLink;
};

// Seconds since 2001-01-01 now, on the wall clock (the snooze's dates).
double WallSecondsSince2001();

// Whether the set-up program runs as this user (its process name is "orsetta").
bool SetupProgramRunning();

class CTrayHostPort final : public windows::ITrayHost {
public:
    explicit CTrayHostPort(STrayHostParts parts) : m_Parts(std::move(parts)) {}

    ui::SMenuState MenuState() const override;
    void OpenPreferences(bool debugTab) override;
    void GoToWebService() override;
    void ShowProjectFolder(const std::string& folder) override;
    void ShowPermissionViolations() override;
    void ShowSyncErrors() override;
    void Snooze(const std::string& choice) override;
    void Unsnooze() override;
    void Quit() override;

    std::optional<std::string> SettingValue(const std::string& key) const override;
    bool SetSettingValue(const std::string& key, const std::string& value) override;
    void ReloadSettings() override;
    std::string UserId() const override;
    std::string ApiBaseUrl() const override;
    void PostAgentEvent(const std::string& agentId, const std::string& eventName, const TEventPairs& pairs) override;
    void PostSettingsChanged(const std::string& agentId, unsigned hint) override;
    void OpenWebPage(const std::string& url) override;
    void OpenFolder(const std::string& path) override;
    bool SetupRunning() const override { return SetupProgramRunning(); }
    void Terminate() override { Quit(); }
    void OpenNotificationLink(const std::string& link) override;

private:
    STrayHostParts m_Parts;
};

}  // namespace velko::statusapp
