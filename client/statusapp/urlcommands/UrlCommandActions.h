#pragma once
// The URL commands' actions over the tray's parts: the agent-event handling (log level, green
// check marks, re-initialisation, the settings program, pages with a login ticket, the snooze,
// the file information request), the accounts and the desktop, the projects list, and hooks for
// the windows the tray owns. A hook left empty is logged instead.
//
// Thread: the GUI thread; the objects given outlive this one.
#include <functional>
#include <string>

#include "client/common/projects/ProjectsList.h"
#include "client/statusapp/events/AgentEventsController.h"
#include "client/statusapp/events/Ports.h"
#include "client/statusapp/urlcommands/UrlCommands.h"

namespace velko::statusapp {

struct SUrlActionHooks {
    // The agent's log file, opened with its default application.
    std::string agentLogPath;
    std::function<void()> createAllFilesZip;
    std::function<void()> quit;
    std::function<void()> showTransfers;
    std::function<void()> showLockedFiles;
    std::function<void()> showPermissionViolations;
    std::function<void()> showProjectLoader;
    // Kept in memory for the next subscribed-projects request.
    std::function<void(bool on)> setCalculateSynced;
    // The first account's projects list; nullptr: no project is known.
    std::function<projects::CProjectsList*()> projects;
    // Where the green check marks' settings change is announced (to agent "1" once).
    IEventSender* sender = nullptr;
};

class CUrlCommandActions final : public IUrlCommandActions {
public:
    CUrlCommandActions(CAgentEventsController& controller, IAccounts& accounts, IDesktop& desktop, SUrlActionHooks hooks)
        : m_Controller(controller), m_Accounts(accounts), m_Desktop(desktop), m_Hooks(std::move(hooks)) {}

    // The window hooks, for windows made after this object.
    SUrlActionHooks& Hooks() { return m_Hooks; }

    std::vector<std::string> AgentIds() const override { return m_Accounts.AgentIds(); }
    std::vector<std::string> OpenableRoots() const override;
    void ChangeLogLevel(int level, const std::string& agentId) override { m_Controller.ChangeLogLevel(level, agentId); }
    void OpenConfigFolders() override;
    void OpenAgentLog() override;
    void CreateAllFilesZip() override { Call(m_Hooks.createAllFilesZip, "diagnostic archive"); }
    void ReinitializeAgent(const std::string& agentId) override { m_Controller.ReinitializeAgent(agentId); }
    void Quit() override { Call(m_Hooks.quit, "quit"); }
    void OpenSharingWindow(const std::string& agentId) override { m_Controller.OpenSharingWindow(agentId); }
    void OpenPreferences() override { m_Controller.OpenPreferences(); }
    void OpenAboutPreferences() override { m_Controller.OpenAboutPreferences(); }
    void OpenDebugPreferences() override { m_Controller.OpenDebugPreferences(); }
    void ShowTransfers() override { Call(m_Hooks.showTransfers, "transfers window"); }
    void LaunchUrl(const std::string& format, const std::string& agentId) override;
    void ShowLockedFiles() override { Call(m_Hooks.showLockedFiles, "locked files window"); }
    void ShowFixPermissions() override { Call(m_Hooks.showPermissionViolations, "permission violations window"); }
    void ShowProjectLoader() override { Call(m_Hooks.showProjectLoader, "project loader window"); }
    // Every account's setting, then one settings-changed hint to "1".
    void ProcessGreenCheckmarks(bool on) override;
    void SetCalculateSynced(bool on) override;
    void RequestFileInfo(const std::string& fileId) override { m_Controller.RequestFileInfo(fileId); }
    void OpenPath(const std::string& path) override { m_Desktop.OpenPath(path); }
    void RevealPath(const std::string& path) override { m_Desktop.RevealPath(path); }
    std::optional<SUrlProject> ProjectWithName(const std::string& name) const override;
    void CreateProject(const std::string& path, const std::string& name) override;
    void SubscribeProject(const SUrlProject& project, const std::optional<std::string>& path,
                          const std::optional<std::string>& mergeOption) override;
    void UnsubscribeProject(const std::string& projectId) override;
    void Unsnooze() override { m_Controller.Snooze().Unsnooze(); }

private:
    static void Call(const std::function<void()>& hook, const char* what);
    projects::CProjectsList* Projects() const { return m_Hooks.projects ? m_Hooks.projects() : nullptr; }

    CAgentEventsController& m_Controller;
    IAccounts& m_Accounts;
    IDesktop& m_Desktop;
    SUrlActionHooks m_Hooks;
};

}  // namespace velko::statusapp
