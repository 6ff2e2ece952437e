/*
 * Holds the state and the actions of the projects tab: it keeps copies of the two subscribed lists
 * and of the settings, works out which controls are usable, and tells the host to redraw after a
 * change. Questions, agent requests and project counts are answered later through callbacks, which
 * check a weak reference to the tab before they touch it. Unsyncing a project is the longest path:
 * Unsubscribe asks the user, HandleSyncResponse warns about files not yet in the cloud, and
 * UnsyncProject removes the folder and the subscription. Start has to run before the tables hold
 * anything.
 */
#include "client/prefpane/projects/ProjectsTab.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include "client/common/AgentSettings.h"
#include "client/common/Formatting.h"
#include "client/common/projects/ProjectsList.h"
#include "common/base/Logger.h"
#include "common/os/Trash.h"
#include "common/os/WipeRefusal.h"
#include "common/text/LogText.h"

namespace velko::prefpane {

namespace {

constexpr char kProgramTitle[] = "Brimo Quillfen";

// A missing key and an empty value read the same, and callers treat them alike.
std::string TabEventValue(const projects::TAgentEvent& event, const char* key) {
    auto it = event.find(key);
    return it == event.end() ? std::string() : it->second;
}

// Letters, digits, "-._~" and "/" as they are; every other byte as %XX.
std::string EncodeFileUrlPath(const std::string& path) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    // The byte has to be unsigned: as a negative char, c >> 4 would index before the start of
    // kHex. A space (0x20) becomes "%20", and each byte of a multi-byte UTF-8 letter is written
    // separately, such as "%C3%A9".
    for (unsigned char c : path) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
            c == '_' || c == '~' || c == '/') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
        }
    }
    return out;
}

}  // namespace

CProjectsTab::CProjectsTab(projects::CProjectsList& list, projects::IAgentPort& port, platform::CEventLoop& loop,
                           std::string agentId, SProjectsTabPorts ports, IProjectsTabHost& host)
    : m_List(list), m_Port(port), m_Loop(loop), m_AgentId(std::move(agentId)), m_Ports(std::move(ports)),
      m_Host(host) {
    m_Port.RegisterTarget(this, "sync_response", [this](const projects::TAgentEvent& e) { HandleSyncResponse(e); });
    // A status without an agent id concerns every agent, so it is taken as this tab's as well.
    m_Port.RegisterConnectionStatus(this, [this](const std::optional<std::string>& agentId, int status) {
        if (!agentId || *agentId == m_AgentId) OnConnectionStatus(status);
    });
}

// The timers, the port and the list hold callbacks that capture this, so each is withdrawn here.
// Callbacks handed to the host or to a project count cannot be withdrawn; they find their weak
// reference expired once m_Alive is gone.
CProjectsTab::~CProjectsTab() {
    *m_Alive = false;
    if (m_Timer) m_Loop.RemoveTimer(m_Timer);
    if (m_DropTimer) m_Loop.RemoveTimer(m_DropTimer);
    m_Port.UnregisterTarget(this);
    m_List.RemoveClient(this);
}

void CProjectsTab::Start() {
    // A second run would add another timer and lose the id of the first, which the destructor
    // could then no longer remove.
    if (m_Started) return;
    m_Started = true;
    LoadSettings();
    m_List.AddClient(this, [this](const projects::SProjectsChange& change) { OnListChanged(change.Operation == "1"); });
    m_Sync = m_List.subscribedSyncProjects();
    m_External = m_List.subscribedExternalProjects();
    Refresh();
    // The first tick comes one full interval from now, as Refresh has just been called directly.
    m_Timer = m_Loop.AddTimer(m_Loop.Now() + kProjectsRefreshSeconds, kProjectsRefreshSeconds, [this] { Refresh(); });
    m_Host.ProjectsChanged();
}

void CProjectsTab::Refresh() { m_List.requestSubscribedProjectsCalculateSynced(true); }

void CProjectsTab::LoadSettings() {
    client::zmrAgentSettings* s = m_Ports.settings ? m_Ports.settings() : nullptr;
    // Without settings both tables are hidden, while the other values keep what was last read.
    if (!s) {
        m_ProjectsShown = m_FolderShown = false;
        m_Host.ProjectsChanged();
        return;
    }
    m_MasterFolder = s->getStringProperty("master_project_folder").value_or(std::string());
    m_Locked = s->boolValue("policy_agent_config_locked", false);
    // -1 means the policy is not known; Controls then disables the policy switch and whatever
    // needs the policy to be off.
    m_Policy = static_cast<int>(s->integerValue("policy_projects", -1));
    m_SecureDelete = s->boolValue("secure_delete", false);
    const int64_t accept = s->integerValue("sync_project_accept_mode", -1);
    // A locked configuration or a value outside 0 to 100 becomes -1, no choice: 100 is kept, 101
    // is not. SaveSettings in turn does not write -1 back.
    m_AcceptMode = m_Locked || accept < 0 || accept > 100 ? -1 : static_cast<int>(accept);
    m_ProjectsShown = s->boolValue("two_way_sync", false);
    // Folder projects that are already subscribed keep their table visible even when the feature
    // is off, so they can still be unsynced. A guest account does not see it in either case.
    m_FolderShown = !s->boolValue("guest_account", false) &&
                    (s->boolValue("external_sync", false) || !m_List.subscribedExternalProjects().empty());
    m_SelectiveShown = s->boolValue("selective_sync", true);
    m_GreenChecks = s->boolValue("show_green_checkmarks", true);
    m_Host.ProjectsChanged();
}

// An argument without a value leaves that setting alone, so each setter can save just its own. The
// other programs are told only when a value really changed and the store succeeded; setting the
// same mode twice sends one notice.
void CProjectsTab::SaveSettings(std::optional<int> acceptMode, std::optional<bool> greenChecks) {
    client::zmrAgentSettings* s = m_Ports.settings ? m_Ports.settings() : nullptr;
    if (!s) return;
    bool changed = false;
    if (acceptMode && *acceptMode != -1 && *acceptMode != s->integerValue("sync_project_accept_mode", -1)) {
        s->setSyncProjectAcceptMode(*acceptMode);
        changed = true;
    }
    if (greenChecks && *greenChecks != s->boolValue("show_green_checkmarks", true)) {
        s->setGreenCheckmarks(*greenChecks);
        changed = true;
    }
    if (!s->store()) {
        VLOG(1, "ERROR: the project settings could not be stored");
        return;
    }
    if (changed && m_Ports.settingsChanged) m_Ports.settingsChanged(m_AgentId, kHintProjectSettings);
}

void CProjectsTab::OnConnectionStatus(int status) {
    m_Connection = status;
    m_Host.ProjectsChanged();
}

// Runs on each change of the list; operation tells whether the list still has something in
// progress. The copies are replaced as a whole, so pointers from Selected are invalid afterwards.
void CProjectsTab::OnListChanged(bool operation) {
    m_Sync = m_List.subscribedSyncProjects();
    m_External = m_List.subscribedExternalProjects();
    // The selection is a row number. If row 2 was selected and two rows remain, nothing is
    // selected any more.
    if (m_SelectedSync >= static_cast<int>(m_Sync.size())) m_SelectedSync = -1;
    if (m_SelectedExternal >= static_cast<int>(m_External.size())) m_SelectedExternal = -1;
    // During an unsync the list's reports drive the indicator. The first change without a running
    // operation ends the unsync and gives the buttons back.
    if (m_Busy) {
        m_Spinning = operation;
        if (!operation) {
            m_Busy = false;
            m_Unsyncing.reset();
        }
    }
    // A first folder project can make a hidden table visible, and that decision is made in
    // LoadSettings.
    if (!m_External.empty() && !m_FolderShown) LoadSettings();
    m_Host.ProjectsChanged();
}

// --- Reading ----------------------------------------------------------------------------------------

std::string CProjectsTab::Cell(bool folderTable, size_t row, const std::string& column) const {
    const auto& rows = folderTable ? m_External : m_Sync;
    if (row >= rows.size()) return {};
    return rows[row].Text(column);
}

std::string CProjectsTab::MasterFolderLink() const { return "file://" + EncodeFileUrlPath(m_MasterFolder); }

// Decides what the user may do, and most actions ask it again before they start, so a call from a
// control that was not yet redrawn has no effect. Policy 1 means the service decides, 0 that the
// user does.
SProjectsControls CProjectsTab::Controls() const {
    // 4 is the one connection status that counts as connected.
    const bool connected = m_Connection == 4;
    const bool free = connected && !m_Locked && !m_Busy && m_Policy == 0;
    SProjectsControls c;
    c.policyOn = m_Policy == 1;
    c.policyEnabled = connected && !m_Locked && m_Policy != -1;
    c.add = c.syncFolder = free;
    c.unsubscribe = c.selective = free && Selected(false);
    c.unsyncFolder = c.selectiveFolder = free && Selected(true);
    // The check marks and the accept mode are local settings, so they stay usable without a
    // connection and during an unsync.
    c.greenChecks = !m_Locked;
    c.acceptMode = !m_Locked && m_Policy == 0;
    return c;
}

// Returns a pointer into the table's copy, or null when the row is out of range. A list change
// invalidates it, which is why callers that ask the user first copy the project.
const projects::CProject* CProjectsTab::Selected(bool folderTable) const {
    const auto& rows = folderTable ? m_External : m_Sync;
    const int row = folderTable ? m_SelectedExternal : m_SelectedSync;
    return row >= 0 && row < static_cast<int>(rows.size()) ? &rows[static_cast<size_t>(row)] : nullptr;
}

// The row is stored unchecked; Selected treats -1 or a row past the end as no selection.
void CProjectsTab::SelectRow(bool folderTable, int row) {
    (folderTable ? m_SelectedExternal : m_SelectedSync) = row;
    m_Host.ProjectsChanged();
}

// --- Sync and unsync --------------------------------------------------------------------------------

void CProjectsTab::AddProject() {
    if (!Controls().add) return;
    std::weak_ptr<bool> alive = m_Alive;
    // The count may arrive after the tab is gone, hence the check before a member is used.
    m_List.subscribableProjectsCountWithKnown(true, [this, alive](size_t count) {
        if (alive.expired()) return;
        if (count == 0) {
            m_Host.Ask({"", "No projects available to sync (all projects are already synced)", {"OK"}, false},
                       [](int) {});
            return;
        }
        if (m_Ports.openSubscribeDialog) {
            m_Ports.openSubscribeDialog(m_AgentId);
        } else {
            VLOG(1, "WARNING: no dialog to choose a project to sync");
        }
    });
}

void CProjectsTab::Unsubscribe() {
    const projects::CProject* selected = Selected(false);
    if (!selected || !Controls().unsubscribe) return;
    // The list may change while the question is open, so the answer works on this copy and not on
    // the selected row.
    const projects::CProject project = *selected;
    const std::string text = "Do you want to unsync the project " + project.name() +
                             "?\n\nUnsync of the project from your computer will remove the files locally. The project "
                             "and files will remain in the cloud.";
    std::weak_ptr<bool> alive = m_Alive;
    m_Host.Ask({kProgramTitle, text, {"Cancel", "Unsync"}, false}, [this, alive, project](int answer) {
        if (alive.expired() || answer != 1) return;
        // Both values have to be set before the request goes out, because HandleSyncResponse
        // ignores answers that arrive without them. m_Busy also turns the action buttons off.
        m_Busy = true;
        m_Unsyncing = project;
        m_Host.ProjectsChanged();
        // Without a folder there is nothing to count, so the question about unsynced files is
        // skipped.
        if (project.path().empty()) return UnsyncProject();
        m_Port.PostAgentEvent(m_AgentId, "sync_request", {{"command", "get-folder-info"}, {"path", project.path()}});
    });
}

void CProjectsTab::HandleSyncResponse(const projects::TAgentEvent& event) {
    // The port delivers other sync responses here too; only folder information during an unsync of
    // this tab is used.
    if (!m_Busy || !m_Unsyncing || TabEventValue(event, "command") != "get-folder-info") return;
    // An answer about another folder (another program asked) is not ours.
    const std::string path = TabEventValue(event, "path");
    if (!path.empty() && path != m_Unsyncing->path()) return;
    const int64_t count = projects::ReadNumber(TabEventValue(event, "count"));
    const int64_t size = projects::ReadNumber(TabEventValue(event, "size"));
    const bool found = projects::ReadFlag(TabEventValue(event, "found"));
    // With nothing reported as waiting for upload the unsync goes ahead without a second question.
    // With 3 files of 4096 bytes in a folder that was found, the user is warned first.
    if (count == 0 || size == 0 || !found) return UnsyncProject();
    const std::string text = "The project " + m_Unsyncing->name() + " contains " + std::to_string(count) +
                             " files (" + client::FileSizeString(size) +
                             ") that have not yet been synced to the cloud. These files will be lost if you Unsync now";
    std::weak_ptr<bool> alive = m_Alive;
    m_Host.Ask({"WARNING", text, {"Continue Syncing", "Delete files"}, true}, [this, alive](int answer) {
        if (alive.expired()) return;
        if (answer == 1) return UnsyncProject();
        // Nothing runs any more: the buttons come back at once, not at the next list change.
        m_Busy = false;
        m_Unsyncing.reset();
        m_Host.ProjectsChanged();
    });
}

void CProjectsTab::UnsyncProject() {
    if (!m_Unsyncing) return;
    // Copied because CannotDelete and OnListChanged both reset m_Unsyncing, which would leave a
    // reference to it dangling.
    const projects::CProject project = *m_Unsyncing;
    const std::string path = project.path();
    const std::string id = project.id();
    if (m_SecureDelete) {
        // The agent removes the files itself, securely.
        if (!id.empty()) m_List.unsubscribeProject(id);
        return;
    }
    // No folder to move, so removing the subscription is the whole job; without an id either there
    // is nothing to act on.
    if (path.empty()) {
        if (!id.empty()) return m_List.unsubscribeProject(id);
        return CannotDelete("Cannot delete project folder");
    }
    // The path comes from the agent's list: never the home folder, "/" or a folder around home
    // (the Trash may lie outside home). A link on the way is no reason here: a rename moves only
    // the folder itself.
    const char* refusal = WipeRefusalReason(path);
    // The exception is recognised by its exact text, so it has to change together with the wording
    // in WipeRefusalReason.
    if (refusal && std::string_view(refusal) != "passes through a link") {
        VLOG(1, "ERROR: not moving the project folder " << LogText(path) << " to the Trash: " << refusal);
        // A refused path that does not exist leaves nothing on disk to protect, and the
        // subscription can go.
        if (!id.empty() && !Exists(path)) return m_List.unsubscribeProject(id);
        return CannotDelete("Cannot delete project folder");
    }
    // The folder is moved first and the subscription removed after it, so a failed move leaves the
    // project subscribed with its files in place. After success m_Busy stays set until
    // OnListChanged reports that no operation is running.
    const os::EStatusCode trashed = m_Ports.moveToTrash ? m_Ports.moveToTrash(path) : os::MoveToTrash(path);
    if (trashed == os::kSuccess) {
        if (!id.empty()) m_List.unsubscribeProject(id);
        return;
    }
    VLOG(1, "ERROR: the project folder " << LogText(path) << " could not be moved to the Trash (" << int(trashed)
                                         << ")");
    // If the folder is gone despite the error, the goal is reached and the subscription is removed
    // as well.
    if (!id.empty() && !Exists(path)) return m_List.unsubscribeProject(id);
    CannotDelete("Cannot delete project folder");
}

void CProjectsTab::CannotDelete(const std::string& text) {
    // The project stays subscribed; nothing is running any more.
    m_Busy = false;
    m_Spinning = false;
    m_Unsyncing.reset();
    m_Host.ProjectsChanged();
    m_Host.Ask({kProgramTitle, text, {"Close"}, true}, [](int) {});
}

// Ends only the subscription: the files stay, so there is no count of unsynced files, no move to
// the Trash and no busy state.
void CProjectsTab::UnsyncFolderProject() {
    const projects::CProject* selected = Selected(true);
    if (!selected || !Controls().unsyncFolder) return;
    const projects::CProject project = *selected;
    const std::string text =
        "Do you want to unsync the project " + project.name() + "?\n\nThe local folders and files will remain.";
    std::weak_ptr<bool> alive = m_Alive;
    m_Host.Ask({kProgramTitle, text, {"Cancel", "Unsync"}, false}, [this, alive, project](int answer) {
        if (alive.expired() || answer != 1) return;
        if (project.id().empty()) {
            m_Host.Ask({kProgramTitle, "Cannot detach project folder", {"Close"}, true}, [](int) {});
            return;
        }
        m_List.unsubscribeProject(project.id());
    });
}

void CProjectsTab::SelectiveSync(bool folderTable) {
    const projects::CProject* selected = Selected(folderTable);
    if (!selected) return;
    if (m_Ports.selectiveSync) {
        m_Ports.selectiveSync(*selected);
    } else {
        VLOG(1, "WARNING: no selective sync window for project " << LogText(selected->id()));
    }
}

void CProjectsTab::SyncFolderProject() {
    if (!Controls().syncFolder) return;
    // The empty path asks for the dialog without a preset folder; Drop passes the dropped one.
    if (m_Ports.openFolderDialog) m_Ports.openFolderDialog(std::string());
}

bool CProjectsTab::CanDrop(const std::vector<std::string>& paths) const {
    // Exactly one folder can be dropped, and only while adding a folder project is allowed. A link
    // to a folder counts, because IsFolder follows links.
    return paths.size() == 1 && IsFolder(paths[0]) && Controls().syncFolder;
}

bool CProjectsTab::Drop(const std::vector<std::string>& paths) {
    if (!CanDrop(paths)) return false;
    const std::string path = paths[0];
    if (m_DropTimer) m_Loop.RemoveTimer(m_DropTimer);
    // The dialog opens shortly after the drop, so that Drop can return its result first. A second
    // drop within the delay replaces the first, and an interval of 0 makes the timer fire once.
    m_DropTimer = m_Loop.AddTimer(m_Loop.Now() + kDropOpenDelaySeconds, 0, [this, path] {
        // The timer is spent; without the reset the destructor or the next drop would remove an id
        // that is no longer its own.
        m_DropTimer = 0;
        if (m_Ports.openFolderDialog) m_Ports.openFolderDialog(path);
    });
    return true;
}

void CProjectsTab::DoubleClick(bool folderTable, int row) {
    const auto& rows = folderTable ? m_External : m_Sync;
    if (row < 0 || row >= static_cast<int>(rows.size())) return;
    const std::string path = rows[static_cast<size_t>(row)].path();
    if (!path.empty() && m_Ports.openFolder) m_Ports.openFolder(path);
}

// --- Settings ---------------------------------------------------------------------------------------

void CProjectsTab::SetPolicy(bool on) {
    client::zmrAgentSettings* s = m_Ports.settings ? m_Ports.settings() : nullptr;
    // Even a refused change is reported to the host, so that the switch goes back to the value of
    // m_Policy.
    if (!s || !Controls().policyEnabled) return m_Host.ProjectsChanged();
    // Turning the policy off takes effect at once; turning it on may reset synced projects, so
    // that direction asks first.
    if (!on) {
        s->setPolicyControlsProjects(0);
        if (!s->store()) VLOG(1, "ERROR: the project policy setting could not be stored");
        else if (m_Ports.settingsChanged) m_Ports.settingsChanged(m_AgentId, kHintProjectPolicy);
        m_Policy = 0;
        return m_Host.ProjectsChanged();
    }
    const std::string text =
        "By enabling server policy controls, all synced projects and settings may be reset to conform to the sync "
        "policy set by the service. \n\nAre you sure you want to continue?";
    std::weak_ptr<bool> alive = m_Alive;
    m_Host.Ask({"WARNING", text, {"Yes", "No"}, true}, [this, alive](int answer) {
        if (alive.expired()) return;
        // Fetched again because the settings object may have changed while the question was open.
        // "Yes" is button 0 here, unlike the unsync questions, where button 1 confirms.
        client::zmrAgentSettings* settings = m_Ports.settings ? m_Ports.settings() : nullptr;
        if (answer == 0 && settings) {
            settings->setPolicyControlsProjects(1);
            if (!settings->store()) VLOG(1, "ERROR: the project policy setting could not be stored");
            else if (m_Ports.settingsChanged) m_Ports.settingsChanged("1", kHintProjectPolicy);
            m_Policy = 1;
        }
        m_Host.ProjectsChanged();
    });
}

void CProjectsTab::SetAcceptMode(int index) {
    if (!Controls().acceptMode) return;
    m_AcceptMode = index;
    // The other argument stays without a value, so the stored check mark setting is not touched.
    SaveSettings(index, std::nullopt);
    m_Host.ProjectsChanged();
}

void CProjectsTab::SetGreenChecks(bool on) {
    if (m_Locked) return;
    m_GreenChecks = on;
    SaveSettings(std::nullopt, on);
    m_Host.ProjectsChanged();
}

bool CProjectsTab::Exists(const std::string& path) const {
    if (m_Ports.pathExists) return m_Ports.pathExists(path);
    struct stat st {};
    // lstat looks at the name itself, so a link whose target is missing still counts as existing
    // and is not mistaken for a removed folder.
    return ::lstat(path.c_str(), &st) == 0;
}

bool CProjectsTab::IsFolder(const std::string& path) const {
    struct stat st {};
    return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace velko::prefpane
