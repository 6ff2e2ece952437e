/*
 * Carries the tray's requests to whichever application parts were handed over, and gathers the
 * menu's state from them. Every part may be absent: a request then does nothing, writes a log line
 * or returns an empty value. The controller is fetched anew for each request, because it may
 * appear after the port was built. Settings are read from and written to the default account,
 * which is asked for only after checking that an account exists.
 */
#include "client/statusapp/TrayHostPort.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>

#include "client/common/UpdateSettings.h"
#include "client/common/agents/ProgramLog.h"
#include "client/common/web/WebApiRequest.h"
#include "client/statusapp/windows/DocumentFetch.h"

namespace velko::statusapp {

using client::LogLine;

// The Unix clock starts in 1970, and 978307200 seconds lie between that and the start of 2001 in
// UTC. A Unix time of 978307260 thus gives 60.
double WallSecondsSince2001() {
    constexpr double kUnixTo2001 = 978307200.0;
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    return std::chrono::duration<double>(now).count() - kUnixTo2001;
}

// Scans /proc, where each running process has a directory named by its number. False also when
// /proc cannot be opened.
bool SetupProgramRunning() {
    DIR* proc = opendir("/proc");
    if (!proc) return false;
    bool found = false;
    const uid_t me = getuid();
    while (dirent* entry = readdir(proc)) {
        const std::string name = entry->d_name;
        // Names with anything but digits are not processes.
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        struct stat st;
        // The directory's owner is the process's user. A process may end during the scan; stat
        // then fails and the entry is passed over.
        if (stat(("/proc/" + name).c_str(), &st) != 0 || st.st_uid != me) continue;
        std::ifstream comm("/proc/" + name + "/comm");
        std::string command;
        // comm holds the process name followed by a newline, which getline removes. The kernel
        // cuts the name to 15 characters; this one has 7 and fits.
        if (std::getline(comm, command) && command == "orsetta") {
            found = true;
            break;
        }
    }
    closedir(proc);
    return found;
}

// Starts from the defaults of SMenuState and overwrites only what a present part can supply, so
// the menu can be built before the controller or an account exists.
ui::SMenuState CTrayHostPort::MenuState() const {
    ui::SMenuState state;
    if (CAgentEventsController* controller = m_Parts.controller ? m_Parts.controller() : nullptr) {
        // An end date already passed while the snooze still reports itself active would give a
        // negative time; max turns that into 0.
        if (controller->Snooze().Snoozed())
            state.snoozeSecondsLeft = std::max(0.0, controller->Snooze().EndDate() - WallSecondsSince2001());
    }
    if (m_Parts.accounts && m_Parts.accounts->count() > 0) {
        const client::zmrAgentSettings& settings = m_Parts.accounts->defaultConfig();
        state.syncEnabled = m_Parts.accounts->syncEnabled();
        state.masterProjectFolder = settings.masterProjectFolder();
        state.agentConfigLocked = settings.agentConfigLockedEnabled();
    }
    if (m_Parts.syncErrors) state.syncErrors = m_Parts.syncErrors();
    if (m_Parts.permissionViolations) state.permissionViolations = m_Parts.permissionViolations();
    return state;
}

void CTrayHostPort::OpenPreferences(bool debugTab) {
    CAgentEventsController* controller = m_Parts.controller ? m_Parts.controller() : nullptr;
    if (!controller) return;
    if (debugTab) {
        controller->OpenDebugPreferences();
    } else {
        controller->OpenPreferences();
    }
}

void CTrayHostPort::GoToWebService() {
    if (CAgentEventsController* controller = m_Parts.controller ? m_Parts.controller() : nullptr)
        controller->LaunchUrl("%@/web/front/ticketlogin.jsp?ticket=%@", "");
}

// Opens only an absolute path to an existing directory. stat follows symbolic links, so a link to
// a folder qualifies.
void CTrayHostPort::ShowProjectFolder(const std::string& folder) {
    struct stat st;
    if (folder.empty() || folder.front() != '/' || stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        LogLine("INFO: the project folder is not there: " + folder);
        return;
    }
    if (m_Parts.desktop) m_Parts.desktop->OpenPath(folder);
}

void CTrayHostPort::ShowPermissionViolations() {
    if (m_Parts.showPermissionViolations)
        m_Parts.showPermissionViolations();
    else
        LogLine("INFO: [log-only windows] permission violations");
}

void CTrayHostPort::ShowSyncErrors() {
    if (m_Parts.showSyncErrors)
        m_Parts.showSyncErrors();
    else
        LogLine("INFO: [log-only windows] sync errors");
}

// A router, when set, receives every link and the branches below are not reached. Otherwise the
// link is matched here. The subscribe and edit-session branches also require their callback, so
// without it such a link falls through to the log line.
void CTrayHostPort::OpenNotificationLink(const std::string& link) {
    if (m_Parts.openNotificationLink) {
        m_Parts.openNotificationLink(link);
    } else if (link == "notification:sync_error") {
        ShowSyncErrors();
    } else if (link == "notification:fix_permissions") {
        ShowPermissionViolations();
    } else if ((link == "notification:add_projects_window" || link == "notification:sync_new_project") &&
               m_Parts.openSubscribeDialog) {
        m_Parts.openSubscribeDialog();
    } else if ((link == "notification:local-edit-sessions" ||
                link.rfind("notification:local-edit-sessions:", 0) == 0) &&
               m_Parts.localEditSessionsLink) {
        // Reached for the bare name or for the name followed by a colon and more. Because the
        // colon is part of the prefix, a longer name such as "notification:local-edit-sessions2"
        // does not match. The whole link is passed on for the receiver to take apart.
        m_Parts.localEditSessionsLink(link);
    } else {
        LogLine("INFO: [log-only windows] popup link " + link);
    }
}

void CTrayHostPort::Snooze(const std::string& choice) {
    if (CAgentEventsController* controller = m_Parts.controller ? m_Parts.controller() : nullptr)
        controller->Snooze().Snooze(choice);
}

void CTrayHostPort::Unsnooze() {
    if (CAgentEventsController* controller = m_Parts.controller ? m_Parts.controller() : nullptr)
        controller->Snooze().Unsnooze();
}

void CTrayHostPort::Quit() {
    if (m_Parts.quit) m_Parts.quit();
}

std::optional<std::string> CTrayHostPort::SettingValue(const std::string& key) const {
    if (!m_Parts.accounts || m_Parts.accounts->count() == 0) return std::nullopt;
    return m_Parts.accounts->defaultConfig().settingsValue(key);
}

// False without an account; otherwise the result of storing. The setter takes the value first and
// the key second, the reverse of this method, and both are strings, so the compiler would not
// notice a swap.
bool CTrayHostPort::SetSettingValue(const std::string& key, const std::string& value) {
    if (!m_Parts.accounts || m_Parts.accounts->count() == 0) return false;
    client::zmrAgentSettings& settings = m_Parts.accounts->defaultConfig();
    settings.setSettingsValue(value, key);
    return settings.store();
}

void CTrayHostPort::ReloadSettings() {
    // The result of load is dropped on purpose: the caller is not told about a failed reload.
    if (m_Parts.accounts && m_Parts.accounts->count() > 0) (void)m_Parts.accounts->defaultConfig().load();
}

std::string CTrayHostPort::UserId() const {
    if (!m_Parts.accounts || m_Parts.accounts->count() == 0) return {};
    return m_Parts.accounts->defaultConfig().userId().value_or("");
}

std::string CTrayHostPort::ApiBaseUrl() const {
    return web::ApiBaseUrl(client::zmrUpdateSettings::settings().apiServerName());
}

void CTrayHostPort::PostAgentEvent(const std::string& agentId, const std::string& eventName, const TEventPairs& pairs) {
    if (m_Parts.sender) m_Parts.sender->PostAgentEvent(agentId, eventName, pairs);
}

void CTrayHostPort::PostSettingsChanged(const std::string& agentId, unsigned hint) {
    if (m_Parts.sender) m_Parts.sender->PostSettingsChanged(agentId, hint);
}

// Refuses any address that IsHttpsAddress does not accept, before the desktop sees it. The log
// gets the UrlForLog form, not the address itself.
void CTrayHostPort::OpenWebPage(const std::string& url) {
    if (!windows::IsHttpsAddress(url)) {
        LogLine("INFO: only https pages are opened: " + UrlForLog(url));
        return;
    }
    if (m_Parts.desktop) m_Parts.desktop->OpenWebPage(url);
}

// Shares the checks of ShowProjectFolder, including the log line for a folder that is not there.
void CTrayHostPort::OpenFolder(const std::string& path) { ShowProjectFolder(path); }

}  // namespace velko::statusapp
