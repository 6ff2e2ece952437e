/*
 * Connects the smart-locking models to the real settings, projects list, popup queue, clipboard,
 * browser, file system and log. Account settings are held in memory until Reload, whereas the
 * desktop asks its callbacks on every call. For a team link the desktop calls back into the
 * account for its folder, reads the direct-link key there and signs the path with it; a failure on
 * the way is logged and ends as an empty string.
 */
#include "client/statusapp/locking/LockingPorts.h"

#include <sys/stat.h>

#include <QClipboard>
#include <QGuiApplication>

#include "client/common/projects/ProjectsList.h"
#include "client/common/agents/ProgramLog.h"
#include "client/common/web/PublicLinks.h"
#include "common/system/DesktopOpen.h"
#include "common/text/LogText.h"

namespace velko::statusapp {

CSettingsAccountView::CSettingsAccountView(std::function<std::string(const std::string&)> folderOf)
    : m_FolderOf(std::move(folderOf)) {
    Reload();
}

// Builds a fresh settings object, so a changed folder is picked up as well as changed contents.
// The team names are dropped with it, or they would stay as first read.
void CSettingsAccountView::Reload() {
    m_Settings = client::zmrAgentSettings(m_FolderOf("1"));
    m_Settings.load();
    m_Teams.clear();
}

void CSettingsAccountView::SetBadgeIntroduction(int value) {
    m_Settings.setBadgeIntroductionShown(value);
    if (!m_Settings.store()) client::LogLine("ERROR: cannot store the badge introduction count");
}

// An empty id stands for agent "1" and shares its cache entry. An account without a team name is
// cached as an empty string too, so its settings are not read again before the next Reload.
std::string CSettingsAccountView::TeamNameForAgent(const std::string& agentId) const {
    const std::string id = agentId.empty() ? "1" : agentId;
    if (auto it = m_Teams.find(id); it != m_Teams.end()) return it->second;
    client::zmrAgentSettings settings(m_FolderOf(id));
    settings.load();
    const std::string team = settings.teamName().value_or(std::string());
    m_Teams[id] = team;
    return team;
}

bool CProjectsPaths::IsInSyncedProject(const std::string& path) const {
    return m_Projects.projectForPath(path).has_value();
}

// The queue pointer may be null, in which case the popup is dropped and not kept for later.
void CPopupQueueNotifications::ShowNotification(int type, const std::string& path) {
    if (m_Queue) m_Queue->ShowNotificationForSmartLock(type, path);
}

void CPopupQueueNotifications::HideNotification(const std::string& path) {
    if (m_Queue) m_Queue->HideNotificationForLockPath(path);
}

std::string DirectLinkPathFromServerSettings(const std::string& configFolder, const std::string& userId,
                                             const std::string& fileId) {
    const CResult<std::string> key = web::DirectLinkKeyFromServerSettings(configFolder);
    if (!key) {
        client::LogLine("INFO: " + key.Error().Text());
        return std::string();
    }
    const CResult<std::string> path = web::DirectLinkPath(userId, fileId, *key);
    if (!path) {
        client::LogLine("INFO: " + path.Error().Text());
        return std::string();
    }
    return *path;
}

CLockingDesktop::CLockingDesktop(std::function<std::string()> webBaseUrl,
                                 std::function<std::string(const std::string&, const std::string&)> directLinkPath,
                                 std::function<std::string()> cellId)
    : m_WebBaseUrl(std::move(webBaseUrl)), m_DirectLinkPath(std::move(directLinkPath)), m_CellId(std::move(cellId)) {}

std::unique_ptr<CLockingDesktop> MakeTeamLinkDesktop(const CSettingsAccountView& account,
                                                     std::function<std::string()> webBaseUrl) {
    // Both lambdas hold the account by reference and ask it at call time, so links made after a
    // Reload use the new settings without a new desktop.
    return std::make_unique<CLockingDesktop>(
        std::move(webBaseUrl),
        [&account](const std::string& userId, const std::string& fileId) {
            return DirectLinkPathFromServerSettings(account.Folder(), userId, fileId);
        },
        [&account] { return account.CellId(); });
}

bool CLockingDesktop::CopyToClipboard(const std::string& text) {
    QClipboard* clipboard = QGuiApplication::clipboard();
    if (!clipboard) return false;
    clipboard->setText(QString::fromStdString(text));
    return true;
}

bool CLockingDesktop::OpenUrl(const std::string& url) { return OpenWebUrl(url); }

bool CLockingDesktop::FileExists(const std::string& path) const {
    struct stat st;
    // lstat looks at the link itself, so a symbolic link with a missing target counts as existing.
    // ModificationTime follows the link and returns no value for the same path.
    return lstat(path.c_str(), &st) == 0;
}

std::optional<double> CLockingDesktop::ModificationTime(const std::string& path) const {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return std::nullopt;
    // 1700000000 s and 500000000 ns give 1700000000.5. At this size a double resolves about a
    // quarter of a microsecond, so finer differences are lost.
    return double(st.st_mtim.tv_sec) + double(st.st_mtim.tv_nsec) / 1e9;
}

// Logs changes only. The status starts at 0, so a first call with 0 logs nothing.
void CHeadlessBadge::setLockStatus(int status) {
    if (status == m_Status) return;
    m_Status = status;
    client::LogLine("INFO: smart lock badge: lock status " + std::to_string(status));
}

void CHeadlessBadge::showState(collab::EBadgeState state, const std::string& arg) {
    // What the badge would show; the log is where it can be seen until the badge window is wired.
    client::LogLine(std::string("INFO: smart lock badge: ") + collab::BadgeStateName(state) + (arg.empty() ? "" : " ") +
                    LogText(arg));
}

}  // namespace velko::statusapp
