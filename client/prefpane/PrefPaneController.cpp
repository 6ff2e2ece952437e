/*
 * Holds the state behind the settings window for one edited account and tells the host when to
 * redraw. Load must succeed first: it picks the account and creates the backup tab. Edits go into
 * a pending settings object and mark bits in m_Modified; SaveSettings writes them, reloads the
 * live settings and announces the same bits to other programs. Agent events and status changes
 * update a few fields, from which ShowConnectionStatus builds the status lines, also on a timer
 * while the pane is selected. Deleting an account is checked both before and after the user's
 * confirmation.
 */
#include "client/prefpane/PrefPaneController.h"

#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <algorithm>
#include <ctime>

#include "client/common/Formatting.h"
#include "client/common/ProgramConfig.h"
#include "client/common/StorageSettings.h"
#include "client/common/SystemHelpers.h"
#include "client/common/agents/LoginItems.h"
#include "common/base/Logger.h"
#include "common/config/ConfigStore.h"
#include "common/contract/ProjectFolderOwner.h"
#include "common/os/RemoveTree.h"
#include "common/os/WipeRefusal.h"
#include "common/system/HardwareId.h"

namespace velko::prefpane {

namespace {

// Each value is a separate bit, because they are combined in m_Modified. The same number goes out
// as the hint of SettingsChanged and is tested in NotifyAgentSettings, so other programs depend on
// these values too.
constexpr unsigned kPaneHintUserSettings = 0x1;
constexpr unsigned kPaneHintBackupSelection = 0x2;
constexpr unsigned kPaneHintDebug = 0x4;
constexpr unsigned kPaneHintBranding = 0x8;
constexpr unsigned kPaneHintConfigFolder = 0x200;
constexpr unsigned kPaneHintPassword = 0x2000;
constexpr unsigned kPaneHintAccount = 0x4000;

// The first entry with the key wins. An absent key and an empty value both give an empty string;
// use HasEventValue where the difference matters.
std::string EventValue(const std::vector<std::pair<std::string, std::string>>& values, const char* key) {
    for (const auto& [name, value] : values)
        if (name == key) return value;
    return std::string();
}

bool HasEventValue(const std::vector<std::pair<std::string, std::string>>& values, const char* key) {
    for (const auto& entry : values)
        if (entry.first == key) return true;
    return false;
}

// Splits by remainders: 93784 seconds become 1 day, 2 hours, 3 minutes and 4 seconds. A negative
// span, which a clock set back can produce, counts as zero.
client::SDateComponents ElapsedComponents(int64_t seconds) {
    client::SDateComponents parts;
    if (seconds < 0) seconds = 0;
    parts.day = static_cast<int>(seconds / 86400);
    parts.hour = static_cast<int>(seconds % 86400 / 3600);
    parts.minute = static_cast<int>(seconds % 3600 / 60);
    parts.second = static_cast<int>(seconds % 60);
    return parts;
}

// lstat does not follow links, so a symbolic link to a folder is not accepted.
bool IsPlainFolder(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

// Only stores what it is given; Load does the work. The accounts, the loop and the host are kept
// as references and must outlive the controller.
CPrefPaneController::CPrefPaneController(client::AccountList& accounts, platform::CEventLoop& loop,
                                         SPrefPanePorts ports, IPrefPaneHost& host)
    : m_Accounts(accounts), m_Loop(loop), m_Ports(std::move(ports)), m_Host(host) {}

CPrefPaneController::~CPrefPaneController() {
    *m_Alive = false;
    // Both timers' callbacks hold `this`, so they must be off the loop before the object goes.
    StopConnectionTimer();
    StopStorageFoldersUpdate();
}

bool CPrefPaneController::Load() {
    // The edited account is whatever stands first in the list. If it is invalid or its settings
    // file does not exist, it is dropped and Load returns false, leaving Settings() on the default
    // configuration.
    m_Account = m_Accounts.accountAtIndex(0);
    // The list holds the active folder even before anything was set up there.
    struct stat st;
    if (!m_Account || !m_Account->isValid() || stat(m_Account->agentSettings().path().c_str(), &st) != 0) {
        m_Account.reset();
        return false;
    }
    m_AgentId = m_Account->agentID();
    m_Modified = 0;
    m_DebugTab = Settings().debugTabEnabled();
    // A copy is filled in, so m_Ports stays as it was given and Load can run again.
    SBackupTabPorts backupPorts = m_Ports.backup;
    backupPorts.notifier = m_Ports.notifier;
    // The tab saves through this controller, not by itself: SaveWithPolicy marks the bits, and
    // SaveSettings calls back into the tab's StoreSelection.
    backupPorts.save = [this](unsigned bits, std::optional<int> policy) { return SaveWithPolicy(bits, policy); };
    backupPorts.startTray = [this] {
        if (m_Ports.startProgram && !m_Ports.startProgram({m_Ports.programFolder + "/brimo-quillfen"}))
            VLOG(1, "Cannot start brimo-quillfen from " << m_Ports.programFolder);
    };
    m_Backup = std::make_unique<CBackupTab>(m_Accounts, m_AgentId, std::move(backupPorts), m_Host);
    m_Backup->Load();
    // Shown as disconnected until the agent reports.
    m_ConnectionError = false;
    // A value other than 1 is needed here, or OnConnectionStatus would take the next call for a
    // repeat and leave the status lines unset.
    m_Status = -1;
    OnConnectionStatus(1, 0);
    // The answer comes back under the same event name and is picked up in OnAgentEvent.
    if (m_Ports.notifier) m_Ports.notifier->PostEvent("0", "lan-info", {{"command", "request-FSA-list"}});
    // A set-up or the tray asked for the backup selection before the window was open.
    if (client::zmr_PersistentFlag::getAndRemove("open_sharing_window", m_AgentId) ||
        client::zmr_PersistentFlag::isSet("scan_share_info", m_AgentId)) {
        // The first flag is used up by the test above, while the second is only looked at and
        // stays set.
        m_Host.SelectTab(kFoldersTab);
        m_Backup->OpenSharingWindow();
    }
    return true;
}

// Holds the edits not yet stored, and is created on first use. Don't keep the reference across
// SaveSettings: a successful store destroys the object, and the next call makes a new one.
client::zmrAgentSettings& CPrefPaneController::PendingChanges() {
    if (!m_Changes) {
        const std::string folder = m_Account ? m_Account->accountFolderPath() : std::string();
        m_Changes = std::make_unique<client::zmrAgentSettings>(folder);
    }
    return *m_Changes;
}

// The settings as now in force, for reading. Without an account the default configuration answers,
// so the display methods need no account check.
client::zmrAgentSettings& CPrefPaneController::Settings() {
    return m_Account ? m_Account->agentSettings() : m_Accounts.defaultConfig();
}

// The order here is the order of the tabs. The extra tabs come after the folders tab and before
// bandwidth, and About stays last.
std::vector<std::string> CPrefPaneController::TabIds() const {
    std::vector<std::string> ids = {kGeneralTab};
    if (!m_Backup || m_Backup->TabShown()) ids.push_back(kFoldersTab);
    if (m_Ports.extraTabs) {
        const std::vector<std::string> extra = m_Ports.extraTabs();
        ids.insert(ids.end(), extra.begin(), extra.end());
    }
    ids.insert(ids.end(), {kBandwidthTab, kLockedFilesTab});
    if (m_DebugTab) ids.push_back(kDebugTab);
    ids.push_back(kAboutTab);
    return ids;
}

// --- Showing and hiding

void CPrefPaneController::DidSelect(const std::string& currentTab) {
    // Also shows the status at once, so the pane does not open with an old line.
    StartConnectionTimer(kConnectionInterval);
    if (currentTab == kFoldersTab) StartStorageFoldersUpdate();
    if (m_Ports.reportStatus) m_Ports.reportStatus("1");
}

void CPrefPaneController::DidUnselect() {
    StopConnectionTimer();
    // Leaving the pane is a save point: edits marked but not yet stored are written now.
    SaveSettings();
    StopStorageFoldersUpdate();
}

// The storage folders are polled only while their tab is in front.
void CPrefPaneController::TabSelected(const std::string& identifier) {
    if (identifier == kFoldersTab) StartStorageFoldersUpdate();
    else StopStorageFoldersUpdate();
}

// Only a tab in the present list is selected. The advanced settings are not a tab and open
// separately; an unknown identifier does nothing.
void CPrefPaneController::SelectTabWithIdentifier(const std::string& identifier) {
    const auto ids = TabIds();
    if (std::find(ids.begin(), ids.end(), identifier) != ids.end()) m_Host.SelectTab(identifier);
    else if (identifier == kAdvancedSettings) m_Host.ShowAdvancedSettings();
}

// Replaces a running timer, so there is only ever one and the newest interval holds. The first
// display does not wait for the interval.
void CPrefPaneController::StartConnectionTimer(double interval) {
    StopConnectionTimer();
    m_ConnectionTimer = m_Loop.AddTimer(m_Loop.Now() + interval, interval, [this] { ShowConnectionStatus(); });
    ShowConnectionStatus();
}

// Zero means that no timer runs, so a second stop is harmless.
void CPrefPaneController::StopConnectionTimer() {
    if (m_ConnectionTimer) m_Loop.RemoveTimer(m_ConnectionTimer);
    m_ConnectionTimer = 0;
}

// Unlike the connection timer, a running one is left alone: selecting the tab again neither
// restarts the interval nor sends another request.
void CPrefPaneController::StartStorageFoldersUpdate() {
    if (m_FoldersTimer) return;
    auto ask = [this] {
        if (m_Ports.notifier) m_Ports.notifier->PostEvent(m_AgentId, "req_storage_folders", {});
    };
    // The timer first fires after a full interval, so the direct call below sends the first
    // request.
    m_FoldersTimer = m_Loop.AddTimer(m_Loop.Now() + kStorageFoldersInterval, kStorageFoldersInterval, ask);
    ask();
}

void CPrefPaneController::StopStorageFoldersUpdate() {
    if (m_FoldersTimer) m_Loop.RemoveTimer(m_FoldersTimer);
    m_FoldersTimer = 0;
}

// --- Saving

bool CPrefPaneController::CheckApplicationDirectory() {
    const std::string folder = m_Account ? m_Account->accountFolderPath() : std::string();
    // No account means no folder to write into, and the save is given up without an alert.
    if (folder.empty()) return false;
    struct stat st;
    if (stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return true;
    // Creates one level only. If the parent folder does not exist either, mkdir fails and the user
    // sees the alert. Mode 0700 keeps other users out of the settings.
    if (mkdir(folder.c_str(), 0700) == 0) return true;
    // Copied at once, because logging and building the alert may change errno.
    const int error = errno;
    VLOG(1, "Cannot create base directory: " << folder << ", attributes: {permissions 0700}, errno: " << error);
    m_Host.ShowAlert(PosixErrorText(
        error, client::LocalizedText("PrefPane.ConfFolderError", "Cannot create the base directory for settings"),
        folder));
    return false;
}

// Returns true only when something was stored and announced. On failure m_Modified keeps its bits,
// so a later call tries again.
bool CPrefPaneController::SaveSettings() {
    if (m_Modified == 0 || !m_Account || !CheckApplicationDirectory()) return false;
    // The backup selection is stored by the tab, the rest by the pending object. With 0x2002 the
    // mask leaves 0x2000 and both parts are written; with 0x2 alone only the tab's part is.
    if ((m_Modified & ~kPaneHintBackupSelection) != 0) {
        if (!PendingChanges().store()) {
            VLOG(1, "Cannot store the settings of agent " << m_AgentId);
            return false;
        }
        m_Changes.reset();
        // Brings the stored values into the live object, so reads through Settings() agree with
        // the file.
        Settings().load();
    }
    // The tab holds the edited selection; the account's object rereads the file on each use.
    if ((m_Modified & kPaneHintBackupSelection) != 0 && (!m_Backup || !m_Backup->StoreSelection())) {
        VLOG(1, "Cannot store the backup selection of agent " << m_AgentId);
        return false;
    }
    // Announced only after both stores, as the receivers may read the files as soon as they hear
    // of it.
    if (m_Ports.notifier) m_Ports.notifier->SettingsChanged(m_AgentId, m_Modified);
    m_Modified = 0;
    return true;
}

// Without a policy value the stored policy is left alone. The return value tells the backup tab
// whether the save succeeded; the window is redrawn in either case.
bool CPrefPaneController::SaveWithPolicy(unsigned bits, std::optional<int> policy) {
    if (policy) {
        // Written twice on purpose: the live object makes the new value visible at once, and the
        // pending one carries it to the file.
        Settings().setPolicyControlsBackup(*policy);
        PendingChanges().setPolicyControlsBackup(*policy);
    }
    MarkModified(bits);
    const bool saved = SaveSettings();
    m_Host.ModelChanged();
    return saved;
}

// Error 13 with a description and a path gives three lines in English: the description with a full
// stop, "Error 13: Permission denied" and "Path: ..." with the path. An empty description or path
// leaves its line out.
std::string CPrefPaneController::PosixErrorText(int error, const std::string& description, const std::string& path) {
    std::string text;
    if (!description.empty()) text = description + ".\n";
    text += client::FormatLocalized("PrefPane.Error", "Error %d: %s", error, std::strerror(error));
    if (!path.empty()) text += client::FormatLocalized("PrefPane.FilePath", "\nPath: %s", path.c_str());
    return text;
}

// --- Notifications

void CPrefPaneController::NotifyAgentSettings(unsigned hint, const std::string& agentId) {
    if (!m_Account) return;
    // Done before the agent ids are compared, so a moved configuration folder is noticed whichever
    // agent the notice names.
    if (hint & kPaneHintConfigFolder) ClearConfigBasePath();
    if (agentId != m_AgentId) {
        m_Host.ModelChanged();  // the account chooser may have changed
        return;
    }
    if (hint & kPaneHintDebug) {
        // The tab follows the edited account's own flag.
        m_DebugTab = Settings().debugTabEnabled();
    }
    // The status line contains the user's name, so a change to the user settings or the account
    // must rebuild it.
    if (hint & (kPaneHintUserSettings | kPaneHintAccount)) ShowConnectionStatus();
    // The branding is the window's own (it reloads and rebrands itself on kPaneHintBranding).
    (void)kPaneHintBranding;
    if (m_Backup) m_Backup->OnSettingsChanged(hint);
    m_Host.ModelChanged();
}

void CPrefPaneController::OnConnectionStatus(int status, long timestamp) {
    // A repeated status is dropped together with its timestamp, so the connected time keeps
    // counting from the first report of that status.
    if (status == m_Status) return;
    m_Status = status;
    m_StatusTimestamp = timestamp;
    if (m_Backup) m_Backup->OnConnectionStatus(status);
    ShowConnectionStatus();
}

void CPrefPaneController::OnAgentError(const std::string& message) {
    if (message.empty()) return;
    // While this flag is set, the waiting and disconnected states keep the message on the detail
    // line. The connecting, logging-in and connected states clear the flag and replace the text.
    m_ConnectionError = true;
    // The agent's message serves as the lookup key and also as the text when there is no
    // translation.
    m_DetailLine = client::LocalizedText(message, message);
    m_DetailLink.clear();
    ResetStatusInfo();
    ShowConnectionStatus();
}

void CPrefPaneController::OnAgentEvent(const std::string& name,
                                       const std::vector<std::pair<std::string, std::string>>& values) {
    // The tab gets every event first, including those that the branches below ignore or leave
    // early.
    if (m_Backup) m_Backup->OnAgentEvent(name, values);
    if (name == "lan-info") {
        // The request sent by Load carries the same event name, so the command tells an answer
        // from a request.
        if (EventValue(values, "command") != "response-FSA-list") return;
        const std::string list = EventValue(values, "list");
        // An empty list clears the line, so peers that have gone do not stay on display.
        m_LanPeerLine = list.empty() ? std::string()
                                     : client::FormatLocalized("PrefPane.UsingFSA", "Using: %s", list.c_str());
        m_Host.ModelChanged();
    } else if (name == "request_suspend") {
        // An event without the date leaves the known one in place; an empty string from EventValue
        // alone could not show that difference.
        if (HasEventValue(values, "unsnoozeDate")) {
            const std::string text = EventValue(values, "unsnoozeDate");
            char* end = nullptr;
            const double date = std::strtod(text.c_str(), &end);
            // Takes the date only if at least one character was read as a number and the result is
            // finite. Text such as "abc" or "nan" changes nothing.
            if (end != text.c_str() && std::isfinite(date)) m_UnsnoozeDate = date;
        }
        // Refreshes every second from now on, so the remaining pause time stays current. The usual
        // interval returns when the pane is next selected.
        StartConnectionTimer(1);
    } else if (name == "request_unsuspend" || name == "agent-quit") {
        // Zero means no pause, which removes the countdown and its link from the disconnected
        // state.
        m_UnsnoozeDate = 0;
        m_Host.ModelChanged();
        ShowConnectionStatus();
    } else if (name == "request_disconnect") {
        // One agent's refused log-in says nothing about the edited account's.
        if (EventValue(values, "agent-id") != m_AgentId) return;
        // Cleared first, because the disconnected state would otherwise keep the old error text on
        // the detail line.
        m_ConnectionError = false;
        m_DetailLine.clear();
        ShowConnectionStatus();
    } else if (name == "routing_network_adapter") {
        m_ActiveAdapter = EventValue(values, "description");
        // Only the exact text "1" switches the limit on; an absent value switches it off.
        m_LimitBackup = EventValue(values, "limit-backup") == "1";
        ShowConnectionStatus();
    }
}

void CPrefPaneController::ShowConnectionStatus() {
    // The clock counts from its own reference date, while the agent's timestamp is in Unix
    // seconds. The constant converts one to the other; m_UnsnoozeDate is on the clock's scale and
    // needs no conversion.
    const double unixNow = m_Loop.GetClock().AbsoluteNow() + platform::kAbsoluteTimeIntervalSince1970;
    // A timestamp of zero means that the time is unknown, and the elapsed time then stays 0.
    const int64_t elapsed = m_StatusTimestamp > 0 ? static_cast<int64_t>(unixNow) - m_StatusTimestamp : 0;
    const std::string name = Settings().fullName();
    const char* who = name.c_str();
    // Only the paused state has a link, so it is taken away here and set again below if it still
    // applies.
    m_DetailLink.clear();
    switch (m_Status) {
    case 2:
        m_StatusLine = client::FormatLocalized("PrefPane.Connecting", "%s connecting...", who);
        m_DetailLine.clear();
        m_ConnectionError = false;
        ResetStatusInfo();
        break;
    case 3:
        m_StatusLine = client::LocalizedText("PrefPane.LoggingIn", "Logging in...");
        m_DetailLine.clear();
        m_ConnectionError = false;
        break;
    case 4:
        m_StatusLine = client::FormatLocalized("PrefPane.LoggedIn", "%s connected", who);
        // At 59 seconds the text is still "less than minute"; from 60 on the duration is shown.
        if (elapsed > 59) {
            const std::string duration = client::DurationStringWithForcedHoursAndMinutes(ElapsedComponents(elapsed), true, false);
            m_DetailLine = client::FormatLocalized("PrefPane.ConnectedForHrs", "Connected for %s", duration.c_str());
        } else {
            m_DetailLine = client::LocalizedText("PrefPane.Connected", "Connected for less than minute");
        }
        // Added to the connected text, not put in its place: the connection stays up while backup
        // waits for another adapter.
        if (m_LimitBackup) {
            const std::string adapter =
                m_ActiveAdapter.empty() ? client::LocalizedText("PrefPane.NotAvailable", "<N/A>") : m_ActiveAdapter;
            m_DetailLine += client::FormatLocalized("PrefPane.LimitBackup", " - Backup suspended while using %s",
                                                    adapter.c_str());
        }
        m_ConnectionError = false;
        break;
    case 5:
        m_StatusLine = client::FormatLocalized("PrefPane.WaitReconnect", "%s waiting to reconnect...", who);
        // Keeps a reported error readable while the agent waits to try again; without an error an
        // old detail line would be misleading.
        if (!m_ConnectionError) m_DetailLine.clear();
        ResetStatusInfo();
        break;
    case 6:
        m_StatusLine = client::FormatLocalized("PrefPane.Disconnected", "%s disconnected", who);
        m_DetailLine = client::LocalizedText("PrefPane.LowDiskSpace", "Low disk space");
        ResetStatusInfo();
        break;
    // Takes in status 1 and any number not listed above.
    default:
        m_StatusLine = client::FormatLocalized("PrefPane.Disconnected", "%s disconnected", who);
        if (!m_ConnectionError) m_DetailLine.clear();
        ResetStatusInfo();
        if (m_UnsnoozeDate > 0) {
            // Both values are on the clock's scale, so the difference is in seconds.
            const int64_t left = static_cast<int64_t>(m_UnsnoozeDate - m_Loop.GetClock().AbsoluteNow());
            client::SDateComponents parts;
            // Whole minutes, rounded down: 5400 seconds give 90, and anything below a minute gives
            // 0. A pause that has already ended also gives 0, not a negative time.
            parts.minute = static_cast<int>(std::max<int64_t>(left, 0) / 60);
            const std::string duration = client::DurationString(parts, false, true, false);
            m_DetailLine = client::FormatLocalized("PrefPane.ConnectionSnoozed",
                                                   "Connection paused, reconnects in %s, click to cancel",
                                                   duration.c_str());
            // OpenLink accepts this text because of its prefix and hands it to the tray program
            // when the line is clicked.
            m_DetailLink = "zmr:unsnooze";
        }
        break;
    }
    m_Host.ModelChanged();
}

void CPrefPaneController::ResetStatusInfo() {
    if (m_Backup) m_Backup->ResetStatusInfo();
}

void CPrefPaneController::OpenLink(const std::string& url) {
    // Only the tray application's own commands; anything else in a line is not ours to open.
    if (url.rfind("zmr:", 0) != 0 || url.find_first_of("\n\r") != std::string::npos) return;
    // The link goes as an argument of its own after the program path, so it is not mixed into the
    // path.
    if (m_Ports.startProgram && !m_Ports.startProgram({m_Ports.programFolder + "/brimo-quillfen", url}))
        VLOG(1, "Cannot hand " << url << " to brimo-quillfen");
}

// --- Pause and resume

std::string CPrefPaneController::ConnectButtonTitle() const {
    // Status 2 to 6 offers "Pause", even while waiting to reconnect or low on disk space; 1 and
    // below offers "Resume". ConnectButtonClicked uses the same limit, and the two must change
    // together.
    return m_Status > 1 ? client::LocalizedText("PrefPane.Disconnect", "Pause")
                        : client::LocalizedText("PrefPane.Connect", "Resume");
}

void CPrefPaneController::ConnectButtonClicked() {
    if (m_Status > 1) Disconnect();
    else Connect();
}

void CPrefPaneController::Connect() {
    // The tray application starts the agents; a running one keeps its instance.
    if (m_Ports.startProgram && !m_Ports.startProgram({m_Ports.programFolder + "/brimo-quillfen"}))
        VLOG(1, "Cannot start brimo-quillfen from " << m_Ports.programFolder);
    // Posted even if the start failed, since agents that already run can still act on it.
    if (m_Ports.notifier) m_Ports.notifier->PostEvent(m_AgentId, "request_connect", {});
}

// Gives 23:59:59 of the current local day on the clock's scale. A pause begun at 15:00 therefore
// lasts 32399 seconds on a day without a clock change.
double CPrefPaneController::PauseEnd() const {
    const double absolute = m_Loop.GetClock().AbsoluteNow();
    time_t now = static_cast<time_t>(std::floor(absolute + platform::kAbsoluteTimeIntervalSince1970));
    struct tm local {};
    localtime_r(&now, &local);
    local.tm_hour = 23;
    local.tm_min = 59;
    local.tm_sec = 59;
    // Lets mktime work out whether summer time applies at the end of the day. The value copied
    // from now would be an hour off on a day when the clocks change later.
    local.tm_isdst = -1;
    return static_cast<double>(mktime(&local)) - platform::kAbsoluteTimeIntervalSince1970;
}

void CPrefPaneController::Disconnect() {
    char text[64];
    // Written as plain decimal text, the form that OnAgentEvent reads back with strtod when it
    // sees this event.
    std::snprintf(text, sizeof text, "%f", PauseEnd());
    if (m_Ports.notifier) m_Ports.notifier->PostEvent(m_AgentId, "request_suspend", {{"unsnoozeDate", text}});
}

// --- General tab

bool CPrefPaneController::ConfigLocked() { return Settings().agentConfigLockedEnabled(); }

std::string CPrefPaneController::UserLine() {
    const std::string name = Settings().fullName();
    // The team is added in brackets, as in "Name (Team)", only if it is set and not empty.
    if (auto team = Settings().teamName(); team && !team->empty()) return name + " (" + *team + ")";
    return name;
}

std::string CPrefPaneController::DesktopName() { return Settings().desktopName(); }

bool CPrefPaneController::StartOnLogin() const { return client::CLoginItems::IsInLoginItems(); }

// The login items themselves are the stored state, so nothing is marked as modified. The redraw
// shows what StartOnLogin then finds, which also puts the box back if the change did not succeed.
void CPrefPaneController::SetStartOnLogin(bool on) {
    if (on) client::CLoginItems::AddToLoginItems();
    else client::CLoginItems::RemoveFromLoginItems();
    m_Host.ModelChanged();
}

bool CPrefPaneController::AskForPassword() { return Settings().askForPassword(); }

// Switching the question on needs no proof, but switching it off does: the setting changes only
// after `authenticate` reports success. Without an authenticate function the request to switch off
// is ignored.
void CPrefPaneController::SetAskForPassword(bool on,
                                            const std::function<void(std::function<void(bool)>)>& authenticate) {
    if (on) {
        Settings().setAskForPassword(true);
        PendingChanges().setAskForPassword(true);
        MarkModified(kPaneHintPassword);
        SaveSettings();
        m_Host.ModelChanged();
        return;
    }
    if (!authenticate) return;
    // The answer may come after the window has closed. The weak pointer lets the callback notice
    // this without keeping anything alive.
    std::weak_ptr<bool> alive = m_Alive;
    authenticate([this, alive](bool authenticated) {
        if (alive.expired()) return;
        if (authenticated) {
            Settings().setAskForPassword(false);
            PendingChanges().setAskForPassword(false);
            MarkModified(kPaneHintPassword);
            SaveSettings();
        }
        m_Host.ModelChanged();  // a failed check puts the box back on
    });
}

void CPrefPaneController::OpenEula() {
    const std::string base = m_Ports.webBaseUrl ? m_Ports.webBaseUrl() : std::string();
    // Without a base address there is nothing to build the two pages' addresses from, so neither
    // is opened.
    if (base.empty() || !m_Ports.openUrl) return;
    m_Ports.openUrl(base + "/vieweula?publicEula&partner=zmr");
    m_Ports.openUrl(base + "/vieweula?publicPrivacyStatement&partner=zmr");
}

void CPrefPaneController::ContactSupport() {
    std::string site = m_Ports.supportWebSite ? m_Ports.supportWebSite() : std::string();
    if (site.empty() || !m_Ports.openUrl) return;
    // An address that already has an "rcid=" is left alone, and "sourcercid=" counts as one too.
    // Otherwise the id is added after "?", or after "&" if the address already has a query.
    if (site.find("rcid=") == std::string::npos) {
        site += site.find('?') == std::string::npos ? "?" : "&";
        site += "sourcercid=" + Settings().rcid();
    }
    m_Ports.openUrl(site);
}

std::string CPrefPaneController::DeviceInfoText() {
    const std::string cell = Settings().cellName().value_or(std::string());
    const std::string cellLine = client::FormatLocalized("PrefPane.Cell", "Cell: %s", cell.c_str());
    std::string text = "Device version: ";
    // The date and time are those at which this source file was compiled.
    text += std::string(kVersion) + "-zmr " + __DATE__ + " " + __TIME__ + "\n";
    text += std::string("Protocol version:") + kProtocolVersion + "\n";
    text += "Account ID:" + Settings().userId().value_or(std::string()) + "\n";
    text += cellLine + "\n";
    text += "DeviceID:" + Settings().rcid() + "\n";
    std::string hardwareId;
    // On failure the value is emptied, so the line stays in the text with nothing after its label
    // and the layout does not change.
    if (!GetHardwareId(hardwareId)) hardwareId.clear();
    text += "HardwareID:" + hardwareId + "\n";
    return text;
}

void CPrefPaneController::CopyDeviceInfo() { m_Host.CopyToClipboard(DeviceInfoText()); }

void CPrefPaneController::CopyDeviceId() { m_Host.CopyToClipboard("DeviceID:" + Settings().rcid()); }

void CPrefPaneController::CopyLogs() {
    // An empty path stands for failure, and an unset copyLogs port is treated the same way.
    const std::string path = m_Ports.copyLogs ? m_Ports.copyLogs() : std::string();
    if (path.empty()) m_Host.ShowAlert(client::LocalizedText("PrefPane.CopyLogsFailed", "The logs could not be copied."));
    else m_Host.ShowAlert(client::FormatLocalized("PrefPane.LogsCopied", "The logs were copied to %s", path.c_str()));
}

void CPrefPaneController::ShowProgress() {
    if (m_Ports.notifier) m_Ports.notifier->PostEvent("0", "store_show_status", {});
}

void CPrefPaneController::ShowRestoreProgress() {
    if (m_Ports.notifier) m_Ports.notifier->PostEvent("0", "restore_show_status", {});
}

void CPrefPaneController::NewAccount() {
    // An unset port and a failed start both end in the alert.
    if (m_Ports.startProgram && m_Ports.startProgram({m_Ports.programFolder + "/orsetta"})) return;
    m_Host.ShowAlert(client::LocalizedText("PrefPane.UnableToRunOrsetta", "Unable to run Orsetta."));
}

// --- Deleting another account

std::vector<std::string> CPrefPaneController::DeletableAccounts() const {
    // Agent "1" is left out because DeleteAccount refuses it: its data lies in the base folder
    // itself.
    std::vector<std::string> ids;
    for (const auto& account : m_Accounts.accounts())
        if (account->agentID() != "1") ids.push_back(account->agentID());
    return ids;
}

// Puts the edited account first and skips it in the loop, so it is not listed twice.
std::vector<std::string> CPrefPaneController::AccountChoices() const {
    std::vector<std::string> ids;
    if (m_Account) ids.push_back(m_Account->agentID());
    for (const auto& account : m_Accounts.accounts())
        if (!m_Account || account->agentID() != m_Account->agentID()) ids.push_back(account->agentID());
    return ids;
}

// Returns an empty string if the folder may be deleted, otherwise a short reason that
// DeleteAccount places in its alert. It changes nothing on disk, so it can be called again just
// before the deletion.
std::string CPrefPaneController::MasterFolderRefusal(const std::string& folder, const std::string& rcid) {
    if (folder.empty()) return std::string();
    // The checks must see the same path that RemoveAccount later passes to RemoveTree, so both go
    // through BelowResolvedHome.
    const std::string path = BelowResolvedHome(folder);
    if (const char* reason = WipeRefusalReason(path)) return reason;
    if (client::IsSystemPath(path)) return "a system folder";
    struct stat st;
    // A folder that is already gone is no obstacle to deleting the account.
    if (lstat(path.c_str(), &st) != 0 && errno == ENOENT) return std::string();  // nothing to remove
    if (!S_ISDIR(st.st_mode)) return "not a folder";
    // The account's own marker, looked at without touching the others' (DetectOwner would
    // remove them).
    const std::string marker = "project_list_" + rcid;
    // Without a usable device id the marker's name would identify no particular account, so the
    // folder could not be shown to belong to this one.
    if (!contract::IsProjectListMarker(marker)) return "the account has no device id";
    struct stat markerStat;
    const std::string cache = path + "/.FileCache";
    // The cache must be a real folder and the marker a regular file; links are not followed for
    // either, as they could lead to another account's data.
    if (!IsPlainFolder(cache) || lstat((cache + "/" + marker).c_str(), &markerStat) != 0 || !S_ISREG(markerStat.st_mode))
        return "no project list of this account in it";
    return std::string();
}

void CPrefPaneController::DeleteAccount(const std::string& agentId) {
    if (agentId == "1") {
        m_Host.ShowAlert(client::LocalizedText("DeleteAccount.CantDeleteDefault", "Can't delete default account."));
        return;
    }
    // The tray application supervises the agents: while it runs, nothing is deleted under it.
    if (m_Ports.trayRunning && m_Ports.trayRunning()) return;
    // Looked up by id in the list; an unknown id ends here without a message.
    auto account = m_Accounts.accountForAgentID(agentId);
    if (!account) return;
    // Only an "account_<id>" folder directly inside the active configuration folder, never the
    // base itself (agent "1" lives there).
    const std::string base = client::GetConfigurationNsPath();
    // For agent "2" the folder must be exactly the base followed by "/account_2", and the account
    // object must name the same one. Any difference ends the deletion with only a log entry.
    const std::string accountFolder = client::AccountFolderPath(agentId);
    if (accountFolder.empty() || accountFolder != base + "/account_" + agentId ||
        account->accountFolderPath() != accountFolder) {
        VLOG(1, "Delete account: refusing the folder of agent " << agentId << ": " << account->accountFolderPath());
        return;
    }
    // Reads the file again, so the question names the project folder as it is now.
    account->loadSettings();
    const std::string masterFolder = account->agentSettings().masterProjectFolder();
    const std::string rcid = account->agentSettings().rcid();
    // Checked before asking, so the user is not asked to confirm something that would then be
    // refused.
    if (std::string reason = MasterFolderRefusal(masterFolder, rcid); !reason.empty()) {
        VLOG(1, "Delete account: refusing the project folder " << masterFolder << ": " << reason);
        m_Host.ShowAlert(client::FormatLocalized(
            "DeleteAccount.FolderRefused",
            "The account was not deleted: its project folder \"%s\" cannot be deleted (%s).", masterFolder.c_str(),
            reason.c_str()));
        return;
    }
    const std::string text = client::FormatLocalized(
        "DeleteAccount.Confirm",
        "Delete this account from this computer? Its settings and its project folder \"%s\" with everything in it "
        "will be deleted.",
        masterFolder.c_str());
    std::weak_ptr<bool> alive = m_Alive;
    // The answer can arrive after this method has returned, so the callback holds copies of the id
    // and both folders.
    m_Host.Confirm(text, client::LocalizedText("DeleteAccount.Delete", "Delete"),
                   [this, alive, agentId, accountFolder, masterFolder](bool confirmed) {
                       if (alive.expired() || !confirmed) return;
                       RemoveAccount(agentId, accountFolder, masterFolder);
                   });
}

void CPrefPaneController::RemoveAccount(const std::string& agentId, const std::string& accountFolder,
                                        const std::string& masterFolder) {
    // Looked up again, as the account may have left the list while the question was open.
    auto account = m_Accounts.accountForAgentID(agentId);
    if (!account) return;
    // The folders may have changed while the question was open.
    account->loadSettings();
    // The user agreed to one particular folder. If the settings now name another, or the folder no
    // longer passes the checks, nothing is removed.
    if (account->agentSettings().masterProjectFolder() != masterFolder ||
        !MasterFolderRefusal(masterFolder, account->agentSettings().rcid()).empty()) {
        m_Host.ShowAlert(client::FormatLocalized("DeleteAccount.FolderChanged",
                                                 "The account was not deleted: its project folder \"%s\" changed.",
                                                 masterFolder.c_str()));
        return;
    }
    account->agentSettings().cleanupKeychain();
    // From here on errors are only logged and the remaining steps still run, so a failure can
    // leave part of the data behind.
    if (int error = RemoveTree(accountFolder, false); error != 0)
        VLOG(1, "Could not delete settings at path: " << accountFolder << " error: " << error);
    // An account without a project folder passes the checks above, so the empty case must be
    // skipped here.
    if (!masterFolder.empty()) {
        if (int error = RemoveTree(BelowResolvedHome(masterFolder), false); error != 0)
            VLOG(1, "Could not delete MPF at path: " << masterFolder << " error: " << error);
    }
    // Sent after the removal and under the deleted agent's id, so receivers that look at the disk
    // find the new state.
    if (m_Ports.notifier) m_Ports.notifier->SettingsChanged(agentId, kPaneHintUserSettings);
    // The reload comes before the lookup below, which would otherwise take its account from the
    // old list.
    m_Accounts.reload();
    m_Account = m_Accounts.accountAtIndex(0);
    m_Host.ModelChanged();
}

}  // namespace velko::prefpane
