/*
 * Connects the agents' events with the tray. RegisterAgentEvents binds event names to handlers,
 * which read their values as text through a few helpers and pass the work to the ports
 * (supervisor, accounts, UI, desktop, sender, web). Connection and settings notices come in beside
 * them and share state such as the last connection status and the open backup question. Paths to
 * open or upload are checked first, and the checked path is the one used. Answers that arrive
 * later hold a weak pointer to m_Alive and do nothing once the controller is gone.
 */
#include "client/statusapp/events/AgentEventsController.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>

#include "client/statusapp/events/OpenRequests.h"
#include "common/base/Logger.h"
#include "common/config/ConfigStore.h"
#include "common/contract/AgentEvents.h"
#include "common/data/Xml.h"
#include "common/text/LogText.h"

namespace velko::statusapp {
namespace ev = contract::events;
namespace {

constexpr char kTitleQuillfen[] = "Quillfen";

// Numbers become decimal text, so a handler can compare with "0" whether the sender posted the
// string or the integer 0. What is neither a string nor an int32_t is taken as int64_t; std::get
// would throw for another type, so a new value type needs its own branch here.
std::optional<std::string> Value(const NotificationDictionary& info, const std::string& key) {
    const NotificationDictionary::Value* v = info.Find(key);
    if (!v) return std::nullopt;
    if (const auto* s = std::get_if<std::string>(v)) return *s;
    if (const auto* i = std::get_if<int32_t>(v)) return std::to_string(*i);
    return std::to_string(std::get<int64_t>(*v));
}

std::string ValueOr(const NotificationDictionary& info, const std::string& key, const std::string& fallback) {
    return Value(info, key).value_or(fallback);
}

// The lookup result can be dereferenced because the key was just read from the same dictionary.
TEventPairs Pairs(const NotificationDictionary& info) {
    TEventPairs pairs;
    for (const auto& entry : info.Values()) pairs.emplace_back(entry.first, *Value(info, entry.first));
    return pairs;
}

// Trailing slashes are dropped first: "/a/b//" gives "b". A lone "/" gives an empty name, and text
// without a slash comes back whole.
std::string LastPathComponent(const std::string& path) {
    std::string p = path;
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    const size_t slash = p.rfind('/');
    return slash == std::string::npos ? p : p.substr(slash + 1);
}

// Only "~" and "~/..." are expanded; "~ann/x" names another user's home and is returned unchanged.
// With HOME unset, "~/x" becomes "/x".
std::string ExpandTilde(const std::string& path) {
    if (path.empty() || path[0] != '~' || (path.size() > 1 && path[1] != '/')) return path;
    const char* home = std::getenv("HOME");
    return std::string(home ? home : "") + path.substr(1);
}

// The 10 is the length of "shareinfo_", so at least one character must stand between prefix and
// ending: "shareinfo_1.db-wal" matches, "shareinfo_.db" (13 characters, not more than 3 + 10) does
// not.
bool IsShareInfoDatabase(const std::string& name) {
    static const char* const kEnds[] = {".db", ".db-wal", ".db-shm", ".db-journal"};
    if (name.rfind("shareinfo_", 0) != 0) return false;
    for (const char* end : kEnds) {
        const std::string e(end);
        if (name.size() > e.size() + 10 && name.compare(name.size() - e.size(), e.size(), e) == 0) return true;
    }
    return false;
}

}  // namespace

// Skips blanks, one sign and leading zeros, then judges by the next character alone: Y, y, T, t or
// a digit 1 to 9 is true. So " +007" and "yes" are true, while "0", "no", an empty text and a
// missing value are false.
bool BoolValue(const std::optional<std::string>& text) {
    if (!text) return false;
    size_t i = 0;
    const std::string& s = *text;
    while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    while (i < s.size() && s[i] == '0') ++i;
    if (i >= s.size()) return false;
    const char c = s[i];
    return c == 'Y' || c == 'y' || c == 'T' || c == 't' || (c >= '1' && c <= '9');
}

// Reads the leading number and ignores what follows: "15 min" gives 15. Missing text, text without
// a number and a number out of range all give 0; without the ERANGE test, strtoll would hand back
// its largest or smallest value.
long long IntegerValue(const std::optional<std::string>& text) {
    if (!text) return 0;
    errno = 0;
    char* end = nullptr;
    const long long v = std::strtoll(text->c_str(), &end, 10);
    return errno == ERANGE || end == text->c_str() ? 0 : v;
}

// The sender is dereferenced here for the snooze object, so that port must be set before the
// controller is built.
CAgentEventsController::CAgentEventsController(platform::CEventLoop& loop, client::CAgentEventDispatcher& dispatcher,
                                               const SAgentEventsPorts& ports)
    : m_Dispatcher(dispatcher), m_Ports(ports), m_Snooze(loop, *ports.sender) {}

// The dispatcher holds this object as the target of its handlers, so it must still exist here, and
// the registrations must go before the object does.
CAgentEventsController::~CAgentEventsController() { m_Dispatcher.UnregisterTarget(this); }

// Holds the same names as RegisterAgentEvents below. Nothing ties the two together, so a new event
// has to be added in both places.
const std::vector<std::string>& CAgentEventsController::EventNames() {
    static const std::vector<std::string> kNames = {
        ev::kRequestConnect,     ev::kRequestRestart,         ev::kReinitShareInfo,  ev::kAccountNotActivated,
        ev::kShowMessage,        ev::kUpgradeMessage,         ev::kUpgradeAction,    ev::kUserMessage,
        ev::kSyncUpProgress,     ev::kSyncDwProgress,         ev::kRestoreTransfered, ev::kStoreStatus,
        ev::kStoreProgress,      ev::kStoreFileEnd,           ev::kSyncNewProject,   ev::kAddProjectsWindow,
        ev::kRoutingNetworkAdapter, ev::kOpenPreferences,     ev::kSyncQuotaStatus,  ev::kSyncConflictResolved,
        ev::kSyncResponse,       ev::kExecuteCommand,         ev::kServerResponse,   ev::kOpenFile,
        ev::kSyncListChanged,    ev::kEulaAccept,             ev::kRequestSuspend,   ev::kAddFda,
        ev::kRequestUploadReportFile};
    return kNames;
}

// Binds the handlers once; a repeated call returns at the flag and does not register them again.
void CAgentEventsController::RegisterAgentEvents() {
    if (m_Registered) return;
    m_Registered = true;
    using C = CAgentEventsController;
    auto& d = m_Dispatcher;
    d.RegisterEventName(ev::kRequestConnect, this, &C::HandleRequestConnect);
    d.RegisterEventName(ev::kRequestRestart, this, &C::HandleRequestRestart);
    d.RegisterEventName(ev::kReinitShareInfo, this, &C::HandleRequestReinitShareInfo);
    d.RegisterEventName(ev::kAccountNotActivated, this, &C::HandleAccountNotActivated);
    d.RegisterEventName(ev::kShowMessage, this, &C::HandleShowMessage);
    d.RegisterEventName(ev::kUpgradeMessage, this, &C::HandleUpgradeMessage);
    d.RegisterEventName(ev::kUpgradeAction, this, &C::HandleUpgradeAction);
    d.RegisterEventName(ev::kUserMessage, this, &C::HandleUserMessage);
    // Upload, download and restore progress share one handler, which ignores the contents and only
    // tells the UI that something moved.
    d.RegisterEventName(ev::kSyncUpProgress, this, &C::HandleSyncProgress);
    d.RegisterEventName(ev::kSyncDwProgress, this, &C::HandleSyncProgress);
    d.RegisterEventName(ev::kRestoreTransfered, this, &C::HandleSyncProgress);
    d.RegisterEventName(ev::kStoreStatus, this, &C::HandleStoreStatus);
    d.RegisterEventName(ev::kStoreProgress, this, &C::HandleStoreProgress);
    d.RegisterEventName(ev::kStoreFileEnd, this, &C::HandleStoreFileEnd);
    d.RegisterEventName(ev::kSyncNewProject, this, &C::HandleSyncNewProject);
    d.RegisterEventName(ev::kAddProjectsWindow, this, &C::HandleSyncAddProjectsWindow);
    d.RegisterEventName(ev::kRoutingNetworkAdapter, this, &C::HandleRoutingNetworkAdapter);
    d.RegisterEventName(ev::kOpenPreferences, this, &C::HandleOpenPreferences);
    d.RegisterEventName(ev::kSyncQuotaStatus, this, &C::HandleSyncQuotaStatus);
    d.RegisterEventName(ev::kSyncConflictResolved, this, &C::HandleSyncConflictResolved);
    d.RegisterEventName(ev::kSyncResponse, this, &C::HandleSyncResponse);
    // The file manager's requests ("finder_prequest") and the extension's reset handshake have
    // no counterpart here: no file-manager extension talks to the tray.
    d.RegisterEventName(ev::kExecuteCommand, this, &C::HandleExecuteCommand);
    d.RegisterEventName(ev::kServerResponse, this, &C::HandleServerResponse);
    d.RegisterEventName(ev::kOpenFile, this, &C::HandleOpenFile);
    d.RegisterEventName(ev::kSyncListChanged, this, &C::HandleSyncListChanged);
    d.RegisterEventName(ev::kEulaAccept, this, &C::HandleEulaAccept);
    d.RegisterEventName(ev::kRequestSuspend, this, &C::HandleSnoozeFromPrefPane);
    d.RegisterEventName(ev::kAddFda, this, &C::HandleAddFullDiskAccess);
    d.RegisterEventName(ev::kRequestUploadReportFile, this, &C::HandleUploadReportFile);
}

// ---- events ----

void CAgentEventsController::HandleRequestConnect(const NotificationDictionary& info) {
    // A missing or unreadable approval counts as not approved.
    const bool approved = BoolValue(Value(info, ev::kHwidApproved));
    const std::optional<std::string> agentId = Value(info, ev::kAgentIdKey);
    // Agent "0" stands for all agents. Another id must have a configuration folder, otherwise
    // nothing is started; a missing id equals neither and starts nothing.
    if (agentId == "0") {
        m_Ports.supervisor->StartAllAgents(approved);
    } else if (agentId && m_Ports.accounts->ConfigFolder(*agentId)) {
        m_Ports.supervisor->StartAgent(*agentId, approved);
    }
    // Runs after each of the branches, so a connect request ends the snooze even when its agent id
    // is missing or unknown.
    m_Snooze.Unsnooze();
}

// Picks agents as the connect request does, with "0" for all, but leaves a running snooze alone.
void CAgentEventsController::HandleRequestRestart(const NotificationDictionary& info) {
    const std::optional<std::string> agentId = Value(info, ev::kAgentIdKey);
    if (agentId == "0") {
        m_Ports.supervisor->RestartAllAgents();
    } else if (agentId && m_Ports.accounts->ConfigFolder(*agentId)) {
        m_Ports.supervisor->RestartAgent(*agentId);
    }
}

void CAgentEventsController::HandleRequestReinitShareInfo(const NotificationDictionary& info) {
    if (const auto agentId = Value(info, ev::kAgentIdKey)) ReinitShareInfo(*agentId);
}

void CAgentEventsController::HandleAccountNotActivated(const NotificationDictionary& info) {
    const auto agentId = Value(info, ev::kAgentIdKey);
    if (!agentId) return;
    const auto folder = m_Ports.accounts->ConfigFolder(*agentId);
    if (!folder) {
        VLOG(1, "account_not_activated for an unknown agent " << LogText(*agentId));
        return;
    }
    // Setup is started before the tray asks to end; in the other order the program might be gone
    // before setup was launched.
    m_Ports.desktop->RunSetup(*folder);
    m_Ports.desktop->Terminate();
}

void CAgentEventsController::HandleShowMessage(const NotificationDictionary& info) {
    m_Ports.ui->ShowNotification(Pairs(info));
}

void CAgentEventsController::HandleUpgradeMessage(const NotificationDictionary& info) {
    SPopup popup;
    popup.text = ValueOr(info, ev::kMessageText, "");
    // The event gives minutes and the popup takes seconds: "2" becomes 120. A missing or
    // unreadable value gives 0.
    popup.timeout = static_cast<double>(IntegerValue(Value(info, ev::kTimeoutMinutes))) * 60;
    popup.linkText = ValueOr(info, ev::kLinkText, "");
    popup.link = ValueOr(info, ev::kLinkUrl, "");
    m_Ports.ui->ShowMessage(popup);
}

void CAgentEventsController::HandleUpgradeAction(const NotificationDictionary& info) {
    const auto agentId = Value(info, ev::kAgentIdKey);
    if (!agentId) return;
    // The folder is stored before the sharing window is asked for, so the list already holds it
    // when the window reads it. If storing fails, SavePath logs it and the window still opens.
    SavePath("~/Documents", *agentId);
    OpenSharingWindow(*agentId);
}

void CAgentEventsController::HandleUserMessage(const NotificationDictionary& info) {
    // The sender must name its agent; without one the whole event goes to the log and nothing is
    // shown or opened.
    if (!Value(info, ev::kAgentIdKey)) {
        std::string dump;
        for (const auto& pair : Pairs(info)) dump += pair.first + "=" + pair.second + " ";
        VLOG(1, "ERROR: agentID in handleUserMessage:" << LogText(dump) << " is empty");
        return;
    }
    // This delivery opens the link at once and shows no popup; with another delivery, or none, the
    // link is only offered in the popup built below.
    if (ValueOr(info, ev::kMessageDelivery, "") == "load-url") {
        const std::string link = ValueOr(info, ev::kLinkUrl, "");
        // Popup actions ("notification:...") are the tray's own and never come from the bus:
        // any program of the session can post this event.
        if (!IsBusOpenableLink(link)) {
            VLOG(1, "Not opening a link from the bus that is not a web page: " << LogText(link));
            return;
        }
        // A link opener, when set, replaces the desktop's plain web page call and also learns
        // which agent the link belongs to.
        if (m_LinkOpener)
            m_LinkOpener(link, ValueOr(info, ev::kAgentIdKey, "1"));
        else
            m_Ports.desktop->OpenWebPage(link);
        return;
    }
    SPopup popup;
    popup.text = ValueOr(info, ev::kMessageText, "");
    const long long timeout = IntegerValue(Value(info, ev::kTimeout));
    // Used as it comes, unlike the minutes of the upgrade message; negative or unreadable values
    // become 0.
    popup.timeout = timeout > 0 ? static_cast<double>(timeout) : 0;
    popup.linkText = ValueOr(info, ev::kLinkText, "");
    popup.link = ValueOr(info, ev::kLinkUrl, "");
    popup.iconUrl = ValueOr(info, ev::kIconUrl, "");
    m_Ports.ui->ShowMessage(popup);
}

void CAgentEventsController::HandleSyncProgress(const NotificationDictionary&) { m_Ports.ui->TransferProgress(); }

// Overwrites both counters with the agent's own figures. The error flag needs backup to be
// switched on, and an unknown backup setting counts as off. An "info-url" that is present but
// empty means no error; a missing one counts as an error, like a filled one.
void CAgentEventsController::HandleStoreStatus(const NotificationDictionary& info) {
    m_TotalFiles = IntegerValue(Value(info, ev::kTotalFiles));
    m_StoredFiles = IntegerValue(Value(info, ev::kStoredFiles));
    const auto infoUrl = Value(info, "info-url");
    const bool backupEnabled = m_Ports.accounts->BackupEnabled().value_or(false);
    m_Ports.ui->SetBackupError(backupEnabled && (!infoUrl || !infoUrl->empty()));
}

void CAgentEventsController::HandleStoreProgress(const NotificationDictionary&) { m_Ports.ui->BackupProgress(); }

// Keeps the count current between two status events: after a status of 40 and three finished files
// it stands at 43, until the next status replaces it.
void CAgentEventsController::HandleStoreFileEnd(const NotificationDictionary&) { ++m_StoredFiles; }

void CAgentEventsController::HandleSyncNewProject(const NotificationDictionary&) {
    // The popup is offered only when the policy value is exactly 0; with another value the user
    // gets no offer.
    if (m_Ports.accounts->PolicyControlsProjects() != 0) return;
    SPopup popup;
    popup.text = "New Projects available";
    popup.linkText = "Sync Now";
    popup.link = "notification:add_projects_window";
    m_Ports.ui->ShowMessage(popup);
}

void CAgentEventsController::HandleSyncAddProjectsWindow(const NotificationDictionary& info) {
    m_Ports.ui->OpenSubscribeDialog(ValueOr(info, ev::kAgentIdKey, "1"));
}

void CAgentEventsController::HandleRoutingNetworkAdapter(const NotificationDictionary& info) {
    m_Ports.ui->SetLimitedConnection(ValueOr(info, ev::kLimitBackup, "") == "1");
    // A missing "ask" value counts as no, and AskAllowBackup then withdraws a question that is
    // still open.
    AskAllowBackup(ValueOr(info, ev::kUniqueId, ""), ValueOr(info, ev::kAskAllowBackup, "") == "1",
                   ValueOr(info, ev::kAgentIdKey, "1"));
}

void CAgentEventsController::HandleOpenPreferences(const NotificationDictionary& info) {
    const auto tab = Value(info, ev::kTab);
    OpenPreferences(tab.value_or(""));
    // The preferences open in any case; the event that selects a tab is sent only when the request
    // named one.
    if (tab) m_Ports.sender->PostAgentEvent(ValueOr(info, ev::kAgentIdKey, "1"), ev::kPreferencesSelectTab, {{ev::kTab, *tab}});
}

void CAgentEventsController::HandleSyncQuotaStatus(const NotificationDictionary& info) {
    // Only a status of 0 clears the flag. A missing status differs from "0" as well and therefore
    // sets it.
    m_Ports.ui->SetOutOfQuota(Value(info, ev::kStatus) != "0");
}

void CAgentEventsController::HandleSyncConflictResolved(const NotificationDictionary& info) {
    const auto original = Value(info, ev::kOriginalPath);
    const auto newName = Value(info, ev::kNewName);
    if (!original || !newName) return;
    // Popup and dialog show only the file's name, not its folder; "/home/ann/Team/plan.odt"
    // appears as "plan.odt".
    const std::string name = LastPathComponent(*original);
    SPopup popup;
    popup.text = "Sync conflict on: " + name;
    popup.timeout = 60;
    m_Ports.ui->ShowMessage(popup);
    m_Ports.ui->ShowConflictDialog(name, *newName);
}

// Takes the answer to RequestFileInfo and shows the file in its folder. The file id must be
// present, although only the path is used.
void CAgentEventsController::HandleSyncResponse(const NotificationDictionary& info) {
    if (ValueOr(info, ev::kCommand, "") != "file-info") return;
    const auto path = Value(info, ev::kFilePath);
    if (!Value(info, ev::kFileId) || !path) return;
    if (const auto openable = Openable(*path, true, ev::kSyncResponse)) m_Ports.desktop->RevealPath(*openable);
}

void CAgentEventsController::HandleExecuteCommand(const NotificationDictionary& info) {
    const std::string command = ValueOr(info, ev::kCommand, "");
    const bool open = command == "openfolder";
    if (!open && command != "openselect") return;
    const auto path = Value(info, ev::kFilePath);
    if (!path) return;
    // The second argument is the reveal flag: "openselect" shows the item in its folder,
    // "openfolder" opens it. The same choice decides below which desktop call gets the checked
    // path.
    const auto openable = Openable(*path, !open, ev::kExecuteCommand);
    if (!openable) return;
    if (open) {
        m_Ports.desktop->OpenPath(*openable);
    } else {
        m_Ports.desktop->RevealPath(*openable);
    }
}

void CAgentEventsController::HandleServerResponse(const NotificationDictionary& info) {
    // Reacts to a single case, a public link refused for lack of permission; other server
    // responses are left alone here.
    if (ValueOr(info, ev::kCommand, "") != "browse-command" || ValueOr(info, ev::kServerCommand, "") != "addlink" ||
        ValueOr(info, ev::kErrorCode, "") != "PERMISSION_NOT_ALLOWED")
        return;
    const std::string text = "Unable to create/update public link for: " +
                             LastPathComponent(ValueOr(info, ev::kFilePath, "")) + ". Permission not allowed";
    // The note goes out as a show-message event for the agent concerned, not straight to the UI.
    // Its id comes from the file id, so repeated refusals for one file carry the same id.
    m_Ports.sender->PostAgentEvent(ValueOr(info, ev::kAgentIdKey, "1"), ev::kShowMessage,
                                   {{ev::kTitle, kTitleQuillfen},
                                    {ev::kText, text},
                                    {ev::kTimeout, "15"},
                                    {ev::kId, "public-link-" + ValueOr(info, ev::kFileId, "")}});
}

void CAgentEventsController::HandleOpenFile(const NotificationDictionary& info) {
    const auto path = Value(info, ev::kPath);
    if (!path) return;
    if (const auto openable = Openable(*path, false, ev::kOpenFile)) m_Ports.desktop->OpenPath(*openable);
}

void CAgentEventsController::HandleSyncListChanged(const NotificationDictionary&) {
    // Only the value -1 is replaced, by 1; a mode that already has another value is kept.
    if (m_Ports.accounts->SyncProjectAcceptMode() != -1) return;
    const CResult<void> stored = m_Ports.accounts->SetSyncProjectAcceptMode(1);
    if (!stored) {
        VLOG(1, stored.Error().Text());
        return;
    }
    // Announced only after the value was stored, so a listener that reads the settings again finds
    // the new mode.
    m_Ports.sender->PostSettingsChanged("1", kHintUserSettingsUpdated);
}

void CAgentEventsController::HandleEulaAccept(const NotificationDictionary& info) {
    m_Ports.ui->ShowEulaAcceptance(BoolValue(Value(info, ev::kRemind)));
}

void CAgentEventsController::HandleSnoozeFromPrefPane(const NotificationDictionary& info) {
    // A request without a date is passed on as an empty text; the snooze object decides what that
    // means.
    m_Snooze.AdoptRequest(ValueOr(info, ev::kUnsnoozeDate, ""));
}

void CAgentEventsController::HandleAddFullDiskAccess(const NotificationDictionary& info) {
    const auto storage = Value(info, ev::kStoragePath);
    const auto scanner = Value(info, ev::kScannerPath);
    // The storage path must be present for the request to count, but only the scanner's path goes
    // to the UI.
    if (storage && scanner) m_Ports.ui->ShowFullDiskAccess(*scanner);
}

void CAgentEventsController::HandleUploadReportFile(const NotificationDictionary& info) {
    const std::string path = ValueOr(info, ev::kFilenamePath, "");
    if (path.empty()) return;
    const auto folder = m_Ports.accounts->ConfigFolder(ValueOr(info, ev::kAgentIdKey, "1"));
    // An agent without a configuration folder gives an empty folder here, and the check decides on
    // that basis. The path it returns is queued, not the text from the event.
    const CResult<std::string> report = CheckReportFile(path, folder.value_or(""));
    if (!report) {
        VLOG(1, "Not uploading " << LogText(path) << ": " << report.Error().Text());
        return;
    }
    if (!m_Ports.reports->AddReportFile(report.Value(), kDatabaseRebuildReport))
        VLOG(1, "Cannot queue the report " << LogText(report.Value()));
}

// Gate for paths that arrive in events: it returns the path to use, or nothing after logging the
// reason with the event's name. Callers must use the returned path, which the check may have
// changed. Note that the check takes the opposite of reveal as its last argument.
std::optional<std::string> CAgentEventsController::Openable(const std::string& path, bool reveal, const char* event) {
    CResult<std::string> checked = CheckOpenablePath(path, m_Ports.accounts->OpenableRoots(), !reveal);
    if (!checked) {
        VLOG(1, event << ": not opening " << LogText(path) << ": " << checked.Error().Text());
        return std::nullopt;
    }
    return checked.Value();
}

// ---- observers ----

void CAgentEventsController::NotifyConnectionStatus(int status, long, const std::optional<std::string>&) {
    SetConnectionStatus(status);
}

void CAgentEventsController::SetConnectionStatus(int status) {
    // A repeated status does nothing, so the icon and the locked files are only told about
    // changes.
    if (status == m_ConnectionStatus) return;
    m_ConnectionStatus = status;
    // Status 4 is the connected state. On a change from 4 to 3 and then to 2, the locked files
    // hear of the loss once, since the flag set at 3 skips the branch at 2; the icon follows both
    // changes. While snoozed the flag stays unset, so a further change to a status other than 4
    // reports the loss again. Returning to 4 resets the flag.
    if (status == 4) {
        m_StartedDisconnectTimeout = false;
        m_Ports.ui->SetLockedFilesConnected(true);
    } else if (!m_StartedDisconnectTimeout) {
        m_Ports.ui->SetLockedFilesConnected(false);
        if (!m_Snooze.Snoozed()) m_StartedDisconnectTimeout = true;
    }
    m_Ports.ui->SetStatusIcon(status);
}

void CAgentEventsController::PostApprovalMessage(const std::optional<std::string>& agentId, const std::string& text) {
    // Without an agent id the message is addressed to "0".
    m_Ports.sender->PostAgentEvent(agentId.value_or("0"), ev::kShowMessage,
                                   {{ev::kTitle, kTitleQuillfen}, {ev::kText, text}, {ev::kTimeout, "10"}});
}

void CAgentEventsController::NotifyConnectionError(const std::string& tag, const std::string&, int, int,
                                                   const std::optional<std::string>& agentId) {
    if (tag == "HW_ID_CHANGED") {
        // The agent is marked as not to run before the dialog appears. SendHardwareChangeApproved
        // is the way back: it posts a connect request with the approval set.
        m_Ports.supervisor->SetShouldBeRunning("1", false);
        m_Ports.ui->ShowHardwareChanged();
    } else if (tag == "APPROVAL_REJECTED") {
        PostApprovalMessage(agentId, "Approval denied. Please contact your team administrator.");
    } else if (tag == "AWAITING_APPROVAL") {
        PostApprovalMessage(agentId, "Awaiting installation approval. Please contact your team administrator.");
    } else if (tag == "AWAITING_HWCHANGE_APPROVAL") {
        PostApprovalMessage(agentId, "Awaiting hardware change approval. Please contact your team administrator.");
    } else if (tag == "REMOTE_COMPUTER_DISABLED") {
        // The token may arrive after this controller is destroyed. The callback tests the weak
        // pointer before it touches any member; capturing this alone would leave a dangling
        // pointer.
        std::weak_ptr<int> alive = m_Alive;
        m_Ports.web->GetOneTimeToken(m_WantTerminate, [this, alive](std::optional<std::string> token) {
            if (alive.expired() || !token) return;
            StartGetAgentState(*token);
        });
    } else if (tag == "EULA_NOT_ACCEPTED") {
        m_Ports.ui->ShowEulaAcceptance(true);
    }
}

void CAgentEventsController::NotifyReportStatus(const std::optional<std::string>&) {
    m_Snooze.RepeatWhileSnoozed();
    // No full-disk-access gate exists on this system: access is always there.
    m_Ports.sender->PostAgentEvent("0", ev::kStatusFda, {{ev::kAccess, "1"}});
}

void CAgentEventsController::NotifyAgentSettings(unsigned hint, const std::optional<std::string>&) {
    // The hint is a set of bits and others may be set with it, so the bit is masked out and not
    // compared.
    if (hint & kHintConfigFolder) ClearConfigBasePath();
}

void CAgentEventsController::HandleSilentUpgrade() {
    // The restart must be scheduled before Terminate, as there may be no later chance to do it.
    m_Ports.desktop->ScheduleRestart();
    VLOG(1, "INFO: application restarting due to upgrade");
    m_Ports.desktop->Terminate();
}

// ---- agent state ----

void CAgentEventsController::StartGetAgentState(const std::string& token) {
    // Without a hash there is no secret for the command, and the attempt ends silently.
    const std::optional<std::string> hash = m_Ports.web->PassHashFromToken(token);
    if (!hash) return;
    if (m_AgentStateRequest) return;  // one at a time
    // Set before sending: if the answer came back within SendCommand, setting it afterwards would
    // leave it true and block later requests.
    m_AgentStateRequest = true;
    std::weak_ptr<int> alive = m_Alive;
    m_Ports.web->SendCommand({{"command", "getAgentState"}, {"rcid", m_Ports.accounts->Rcid()}, {"secret", *hash}},
                             [this, alive](CResult<std::string> answer) {
                                 if (alive.expired()) return;
                                 // Cleared for success and failure alike, and before the answer is
                                 // handled, so that a new request can be made afterwards.
                                 m_AgentStateRequest = false;
                                 if (answer) {
                                     ReceiveAgentStatus(answer.Value());
                                 } else {
                                     ReceiveError(answer.Error().Text());
                                 }
                             });
}

// Acts only on the state "DELETED". A body that is not XML, has another root element or names no
// state leaves the text empty, which is logged and otherwise ignored.
void CAgentEventsController::ReceiveAgentStatus(const std::string& body) {
    std::string state;
    const CXmlTree root = CXmlTree::CreateFromString(body);
    if (root && root.Name() == "velkoApiResponse") {
        // The last "state" counts, as the service has always been read.
        std::map<std::string, std::string> values;
        root.FindChild("commandResponse").KeyValuePairs(values);
        state = values["state"];
    }
    VLOG(1, "agentStatus: " << LogText(state));
    if (state != "DELETED") return;
    // The agents are stopped before their folder is emptied, so that they do not write into it
    // meanwhile. A folder that could not be emptied is logged, and the restart goes on regardless.
    m_Ports.supervisor->StopAllAgents();
    const std::string folder = m_Ports.accounts->DefaultConfigPath();
    const CResult<void> emptied = m_Ports.folderRule->EmptyAccountFolder("1", folder);
    if (!emptied) VLOG(1, "RESTART: could not delete config at path: " << LogText(folder) << " " << emptied.Error().Text());
    m_Ports.desktop->ScheduleRestart();
    VLOG(1, "INFO: Application restarting because of agent DELETE");
    m_Ports.desktop->Terminate();
}

void CAgentEventsController::ReceiveError(const std::string& message) {
    // When the program is already meant to end, a failed request just ends it and no error is
    // shown.
    if (m_WantTerminate) {
        m_Ports.desktop->Terminate();
        return;
    }
    m_Ports.ui->ShowNetworkError(message.empty() ? "Connection Failed" : "Connection failed! Error - " + message);
}

// ---- operations ----

void CAgentEventsController::OpenPreferences(const std::string& tab) { m_Ports.desktop->OpenPreferences(tab); }

void CAgentEventsController::OpenSharingWindow(const std::string& agentId) {
    OpenPreferences("Folders");
    m_Ports.sender->PostAgentEvent(agentId, ev::kStorageWindow, {});
}

void CAgentEventsController::OpenDebugPreferences() {
    if (!m_Ports.accounts->DebugTabEnabled()) {
        // Written only while the tab is still off. If storing fails, the error is logged and the
        // preferences are opened all the same.
        const CResult<void> stored = m_Ports.accounts->SetDebugTabEnabled(true);
        if (stored) {
            m_Ports.sender->PostSettingsChanged("1", kHintDebugSettings);
        } else {
            VLOG(1, stored.Error().Text());
        }
    }
    OpenPreferences("Debug New");
    m_Ports.sender->PostAgentEvent("1", ev::kPreferencesSelectTab, {{ev::kTab, "Debug New"}});
}

void CAgentEventsController::OpenAboutPreferences() {
    OpenPreferences("About");
    m_Ports.sender->PostAgentEvent("1", ev::kPreferencesSelectTab, {{ev::kTab, "About"}});
}

void CAgentEventsController::ChangeLogLevel(int level, const std::string& agentId) {
    const CResult<void> stored = m_Ports.accounts->SetTraceLevel(agentId, level);
    if (!stored) {
        VLOG(1, stored.Error().Text());
        return;
    }
    // Sent only once the level is stored, so the agent is not told to read settings that did not
    // change.
    m_Ports.sender->PostSettingsChanged(agentId, kHintDebugSettings);
}

// Stops the agent, empties its folder and starts it again, in that order, so the agent does not
// run on files being removed. If emptying fails the agent is started anyway, without hardware
// approval. An unknown id changes nothing.
void CAgentEventsController::ReinitializeAgent(const std::string& agentId) {
    const auto folder = m_Ports.accounts->ConfigFolder(agentId);
    if (!folder) return;
    m_Ports.supervisor->StopAgent(agentId);
    const CResult<void> emptied = m_Ports.folderRule->EmptyAccountFolder(agentId, *folder);
    if (!emptied) VLOG(1, emptied.Error().Text());
    m_Ports.supervisor->StartAgent(agentId, false);
}

void CAgentEventsController::ReinitShareInfo(const std::string& agentId) {
    const auto folder = m_Ports.accounts->ConfigFolder(agentId);
    if (!folder) return;
    // The agent must be stopped before its database files are deleted, or it could go on using
    // files that are already unlinked.
    m_Ports.supervisor->StopAgent(agentId);
    // The database's journal files go with it: a journal left beside a new database would be
    // replayed into it.
    const int dir = open(folder->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // If the folder cannot be opened, no files are removed, but the agents are still started
    // below.
    if (dir >= 0) {
        // closedir also closes the descriptor given to fdopendir, so the listing gets a duplicate
        // and dir stays open for unlinkat. Names are gathered first and deleted afterwards,
        // because deleting during the walk could change what readdir returns.
        if (DIR* listing = fdopendir(dup(dir))) {
            std::vector<std::string> names;
            while (const dirent* entry = readdir(listing))
                if (IsShareInfoDatabase(entry->d_name)) names.emplace_back(entry->d_name);
            closedir(listing);
            for (const std::string& name : names)
                if (unlinkat(dir, name.c_str(), 0) != 0 && errno != ENOENT)
                    VLOG(1, "Cannot remove " << LogText(*folder + "/" + name) << ": " << errno);
        }
        close(dir);
    }
    VLOG(1, "Share info reinit");
    // Only one agent was stopped, yet the start request covers all of them.
    m_Ports.supervisor->StartAllAgents(false);
}

void CAgentEventsController::ProcessGreenCheckmarks(bool on, const std::optional<std::string>& agentId) {
    // With an id only that account changes; without one the setting is applied to each known
    // account, and a failure in one does not stop the rest.
    if (agentId) {
        SetGreenCheckmarks(on, *agentId);
        return;
    }
    for (const std::string& id : m_Ports.accounts->AgentIds()) SetGreenCheckmarks(on, id);
}

void CAgentEventsController::SetGreenCheckmarks(bool on, const std::string& agentId) {
    const CResult<void> stored = m_Ports.accounts->SetGreenCheckmarks(agentId, on);
    if (!stored) {
        VLOG(1, stored.Error().Text());
        return;
    }
    m_Ports.sender->PostSettingsChanged(agentId, kHintUserSettingsUpdated);
}

// Adds a folder to the agent's storage list unless it is there already. With HOME as "/home/ann",
// "~/Documents" is stored as "/home/ann/Documents". The comparison is plain text, so the same
// folder written with a trailing slash counts as a different entry.
void CAgentEventsController::SavePath(const std::string& path, const std::string& agentId) {
    const std::string expanded = ExpandTilde(path);
    CResult<TStoragePaths> paths = m_Ports.accounts->StoragePaths(agentId);
    // Stops when the list cannot be read; storing a list with just the new folder would lose the
    // existing entries.
    if (!paths) {
        VLOG(1, paths.Error().Text());
        return;
    }
    TStoragePaths list = paths.Value();
    for (const auto& pair : list)
        if (pair.first == expanded) return;
    list.emplace_back(expanded, true);
    const CResult<void> stored = m_Ports.accounts->StoreStoragePaths(agentId, list);
    if (!stored) VLOG(1, stored.Error().Text());
}

void CAgentEventsController::AnnounceQuit() { m_Ports.sender->PostAgentEvent("0", ev::kAgentQuit, {}); }

void CAgentEventsController::SendEulaAccepted() {
    m_Ports.sender->PostAgentEvent("1", ev::kEulaAccept, {{ev::kCommand, "accepted"}});
}

// Sends the same event that HandleRequestConnect understands; the "1" is read there as approved
// and reaches the supervisor.
void CAgentEventsController::SendHardwareChangeApproved() {
    m_Ports.sender->PostAgentEvent("1", ev::kRequestConnect, {{ev::kHwidApproved, "1"}});
}

// The answer comes back as a separate event and is handled by HandleSyncResponse, which shows the
// file.
void CAgentEventsController::RequestFileInfo(const std::string& fileId) {
    m_Ports.sender->PostAgentEvent("1", ev::kSyncRequest, {{ev::kCommand, "file-info"}, {ev::kFileId, fileId}});
}

void CAgentEventsController::LaunchUrl(const std::string& format, const std::string& account) {
    m_Ports.web->LaunchUrl(format, account, m_WantTerminate);
}

void CAgentEventsController::BlockingStatus(bool blocking) { m_Ports.ui->SetStatusItemEnabled(!blocking); }

// Keeps at most one question open. m_AllowBackupAlert is true while it is, and the status item
// stays disabled for the same time, so each path that ends the question must reset both.
void CAgentEventsController::AskAllowBackup(const std::string& uniqueId, bool ask, const std::string& agentId) {
    if (!ask) {
        if (m_AllowBackupAlert) {
            // Cleared before the alert is closed: if closing it triggers the callback, that call
            // finds the flag false and does not store a refusal the user never gave.
            m_AllowBackupAlert = false;
            m_Ports.ui->CloseAllowBackupAlert();
            m_Ports.ui->SetStatusItemEnabled(true);
        }
        return;
    }
    // A further request while the question is open is dropped; the open one keeps the adapter and
    // agent it was asked for.
    if (m_AllowBackupAlert) return;
    // Set before the UI is called, because the callback ignores answers while the flag is false,
    // and that includes one given at once.
    m_AllowBackupAlert = true;
    m_Ports.ui->SetStatusItemEnabled(false);
    std::weak_ptr<int> alive = m_Alive;
    m_Ports.ui->AskAllowBackup(
        "Brimo Quillfen",
        "WARNING: You may incur additional data usage and charges from your wireless provider if you enable "
        "backup on this wireless connection. Enabling backup on this connection may also reduce your "
        "connection speed.\n\nAre you sure you want to enable backup on this connection?",
        [this, alive, uniqueId, agentId](bool allow) {
            // Drops an answer that comes after the controller is gone or after the question was
            // withdrawn.
            if (alive.expired() || !m_AllowBackupAlert) return;
            if (allow) {
                m_Ports.sender->PostAgentEvent(agentId, ev::kRoutingBackupAllowed, {{ev::kAllow, "1"}});
            } else {
                // A refusal is stored for this adapter and no event is sent; a consent is sent to
                // the agent and not stored here. A failed store is only logged, and the status
                // item is enabled again either way.
                const CResult<void> stored = m_Ports.accounts->SetAdapterLimited(uniqueId);
                if (!stored) VLOG(1, stored.Error().Text());
            }
            m_AllowBackupAlert = false;
            m_Ports.ui->SetStatusItemEnabled(true);
        });
}

}  // namespace velko::statusapp
