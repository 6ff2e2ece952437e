/*
 * Keeps a local list of permission violations in step with the agent and turns the user's choices
 * into a request to fix them. Agent events arrive through the dispatcher: a change notice starts a
 * delayed list request, the answer is merged into m_List, and item reports remove single entries
 * or ask for the list again. The choices live in each violation's m_Selected, where ACTION_NONE
 * means unticked; the row, sheet and send methods all work on that field. After a change the view,
 * the status icon and the notifications are brought into line with m_List. The view is optional,
 * so uses of it are guarded.
 */
#include "client/statusapp/syncerrors/FixPermissionsController.h"

#include <algorithm>
#include <sstream>

#include "Agent/sync/encoding/TextEncoding.h"
#include "client/common/ProgramConfig.h"
#include "client/statusapp/events/AgentEventsController.h"
#include "common/base/Logger.h"
#include "common/contract/AgentEvents.h"
#include "common/text/LogText.h"

namespace velko::statusapp {

namespace ev = contract::events;
using sync::perms::CViolation;
using sync::perms::CViolationList;
using sync::perms::CViolationPtr;
using sync::perms::EActionType;

namespace {

// Used both to ask for the list and to recognise the answer in HandleSyncResponse.
constexpr char kListCommand[] = "permissions-violations-list";
constexpr char kFixCommand[] = "fix-permissions-list";

// Gives a value as text whether it was stored as a string or an integer, so a status of 7 reads as
// "7" either way. A missing key gives nullopt. The last line takes what is left to be int64_t;
// another type in the variant would make std::get throw.
std::optional<std::string> EventText(const NotificationDictionary& info, const std::string& key) {
    const NotificationDictionary::Value* v = info.Find(key);
    if (!v) return std::nullopt;
    if (const auto* s = std::get_if<std::string>(v)) return *s;
    if (const auto* i = std::get_if<int32_t>(v)) return std::to_string(*i);
    return std::to_string(std::get<int64_t>(*v));
}

// Brings folder paths to one form for comparing and sending: "/home/u/Docs//" becomes
// "/home/u/Docs", while the root "/" stays as it is.
std::string WithoutTrailingSlash(const std::string& path) {
    std::string p = path;
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    return p;
}

}  // namespace

std::string ViolationIssueText(int reason) {
    switch (reason) {
        case 1: return client::LocalizedText("FixPermissions.ProjectNotAllowed", "Create project not allowed");
        case 2: return client::LocalizedText("FixPermissions.UpdateNotAllowed", "Update not allowed");
        case 3: return client::LocalizedText("FixPermissions.CreateNotAllowed", "Create not allowed");
        case 4: return client::LocalizedText("FixPermissions.RenameNotAllowed", "Rename not allowed");
        case 5: return client::LocalizedText("FixPermissions.DeleteNotAllowed", "Delete not allowed");
        case 6: return client::LocalizedText("FixPermissions.RenameToExisting", "Rename to existing denied");
        case 7: return client::LocalizedText("FixPermissions.AccessDenied", "File locked by another user");
        case 8: return client::LocalizedText("FixPermissions.DeleteModifiedDenied", "Delete request of modified item");
        default: return std::string();
    }
}

// Picks the first move action in the order the violation offers them, or ACTION_NONE if its files
// cannot be saved elsewhere.
EActionType SaveActionFor(const CViolation& v) {
    for (EActionType a : v.m_Actions) {
        if (a == sync::perms::ACTION_MOVE || a == sync::perms::ACTION_MOVE_DOWNLOAD) return a;
    }
    return sync::perms::ACTION_NONE;
}

// Picks the first offered action that is not a move. For {ACTION_MOVE_DOWNLOAD,
// ACTION_DELETE_DOWNLOAD} saving gives the former and discarding the latter; a violation that
// offers only moves has no discard action.
EActionType DiscardActionFor(const CViolation& v) {
    for (EActionType a : v.m_Actions) {
        if (a != sync::perms::ACTION_NONE && a != sync::perms::ACTION_MOVE && a != sync::perms::ACTION_MOVE_DOWNLOAD)
            return a;
    }
    return sync::perms::ACTION_NONE;
}

// Saving wins over discarding when both are offered. The result is ACTION_NONE only if neither
// exists, and such a row stays unticked even when the user ticks it.
EActionType DefaultActionFor(const CViolation& v) {
    const EActionType save = SaveActionFor(v);
    return save != sync::perms::ACTION_NONE ? save : DiscardActionFor(v);
}

CFixPermissionsController::CFixPermissionsController(platform::CEventLoop& loop,
                                                     client::CAgentEventDispatcher& dispatcher, IEventSender& sender,
                                                     IFixPermissionsHost& host)
    : m_Loop(loop), m_Dispatcher(dispatcher), m_Sender(sender), m_Host(host) {
    using C = CFixPermissionsController;
    m_Dispatcher.RegisterEventName(ev::kSyncResponse, this, &C::HandleSyncResponse);
    m_Dispatcher.RegisterEventName(ev::kPermissionsViolations, this, &C::HandlePermissionsViolations);
    m_Dispatcher.RegisterEventName(ev::kSyncItem, this, &C::HandleSyncItem);
    // Asked for last, when the handlers that take the answer are already registered.
    RequestViolationList();
}

CFixPermissionsController::~CFixPermissionsController() {
    m_Dispatcher.UnregisterTarget(this);
    // The timer's callback holds this, so it must not outlive the controller.
    if (m_Timer) m_Loop.RemoveTimer(m_Timer);
}

// The view is borrowed: pass nullptr before it is destroyed. A new view is filled at once from the
// list already held.
void CFixPermissionsController::SetView(IFixPermissionsView* view) {
    m_View = view;
    if (!m_View) return;
    m_View->ReloadRows();
    UpdateStateForButtons();
}

// The window opens with the list already held; the answer to the request updates it later.
void CFixPermissionsController::Show() {
    RequestViolationList();
    UpdateStateForButtons();
    if (m_View) m_View->Present();
}

void CFixPermissionsController::Close() {
    if (m_Timer) {
        m_Loop.RemoveTimer(m_Timer);
        m_Timer = 0;
    }
    // Hiding only a shown window lets Close also be called when the window is already gone.
    if (m_View && m_View->IsShown()) m_View->Hide();
    ResetAllViolationsToDefaultAction();
    UpdateStatusIcon();
    if (m_View) m_View->ReloadRows();
    UpdateStateForButtons();
}

void CFixPermissionsController::RequestViolationList() {
    if (!m_Host.SyncEnabled()) return;
    m_Sender.PostAgentEvent("0", ev::kSyncRequest, {{ev::kCommand, kListCommand}, {"disable-move", "0"}});
}

// Without a master folder the last known drop folder is kept.
void CFixPermissionsController::NotifyAgentSettings() {
    const std::optional<std::string> master = m_Host.MasterProjectFolder();
    if (master) m_DropFolder = *master + "/" + kPersonalDocumentsFolder;
}

// The host is asked on each call, so a folder created or removed meanwhile counts from the next
// click.
bool CFixPermissionsController::PDExists() const { return m_DropFolder && m_Host.FolderExists(*m_DropFolder); }

void CFixPermissionsController::HandlePermissionsViolations(const NotificationDictionary&) {
    // A burst of changes costs one request.
    if (m_Timer) m_Loop.RemoveTimer(m_Timer);
    m_Timer = m_Loop.AddTimer(m_Loop.Now() + kViolationRequestDelay, 0, [this] {
        // Cleared first, so that RequestPending is right and nobody later removes a timer that has
        // already fired.
        m_Timer = 0;
        RequestViolationList();
    });
}

void CFixPermissionsController::HandleSyncResponse(const NotificationDictionary& info) {
    // An answer without a command compares unequal too, and is ignored like the answers to other
    // commands.
    if (EventText(info, ev::kCommand) != std::string(kListCommand)) return;
    CViolationList fresh;
    std::istringstream in(EventText(info, ev::kPermissionsViolation).value_or(std::string()));
    try {
        fresh.Unserialize(in);
    } catch (const CTextDecodingException& e) {
        VLOG(1, "The violation list did not decode whole (" << e.what() << "); keeping the "
                                                            << fresh.Violations().size() << " read before the fault");
    }
    // The rows are reloaded only if the merge reports a change; the buttons and the icon are
    // updated in any case.
    if (m_List.Refresh(fresh) && m_View) m_View->ReloadRows();
    if (m_List.IsEmpty() && m_View && m_View->IsShown()) Close();
    UpdateStateForButtons();
    UpdateStatusIcon();
    HideNotifications();
}

void CFixPermissionsController::HandleSyncItem(const NotificationDictionary& info) {
    const int64_t item = IntegerValue(EventText(info, ev::kItemIdSnake));
    const auto status = static_cast<int32_t>(IntegerValue(EventText(info, ev::kStatus)));
    const auto op = static_cast<int32_t>(IntegerValue(EventText(info, ev::kOp)));
    // The list decides what the report means: an entry has gone, the whole list must be fetched
    // again, or nothing is to be done.
    switch (m_List.ProcessNotification(item, status, op)) {
        case CViolationList::kViolationRemoved:
            if (m_View) m_View->ReloadRows();
            UpdateStateForButtons();
            UpdateStatusIcon();
            HideNotifications();
            break;
        case CViolationList::kFetchViolations:
            RequestViolationList();
            break;
        default:
            break;
    }
    const std::optional<std::string> path = EventText(info, ev::kPath);
    // A report on the drop folder itself also fetches the list, whatever the switch decided.
    // Trailing slashes do not count in the comparison.
    if (path && m_DropFolder && WithoutTrailingSlash(*path) == WithoutTrailingSlash(*m_DropFolder)) RequestViolationList();
    CloseIfEmpty();
}

void CFixPermissionsController::CloseIfEmpty() {
    if (m_List.IsEmpty() && m_View && m_View->IsShown()) Close();
}

std::string CFixPermissionsController::RowValue(size_t row, const std::string& column) const {
    if (row >= m_List.Violations().size()) return std::string();
    const CViolation& v = *m_List.Violations()[row];
    if (column == "checkbox") return v.m_Selected != sync::perms::ACTION_NONE ? "1" : "0";
    if (column == "issue") return ViolationIssueText(v.m_Reason);
    std::optional<std::string> project;
    std::string relative;
    // A path outside the known projects is shown whole in the "file" column, and its "project"
    // column stays empty.
    if (!m_Host.SplitPath(v.m_Path, project, relative)) relative = v.m_Path;
    if (column == "project") return project.value_or(std::string());
    if (column == "file") return relative;
    return std::string();
}

void CFixPermissionsController::SetRowChecked(size_t row, bool checked) {
    if (row >= m_List.Violations().size()) return;
    CViolation& v = *m_List.Violations()[row];
    // Ticking sets the default action, not the one the row had before it was unticked.
    v.m_Selected = checked ? DefaultActionFor(v) : sync::perms::ACTION_NONE;
    UpdateStateForButtons();
}

void CFixPermissionsController::SelectAll(bool on) {
    if (on) {
        // Like Close, this puts each row on its default action, so earlier save or discard choices
        // are lost.
        ResetAllViolationsToDefaultAction();
    } else {
        for (const CViolationPtr& v : m_List.Violations()) v->m_Selected = sync::perms::ACTION_NONE;
    }
    if (m_View) m_View->ReloadRows();
    UpdateStateForButtons();
}

void CFixPermissionsController::DoubleClickRow(size_t row) {
    if (row < m_List.Violations().size()) m_Host.RevealPath(m_List.Violations()[row]->m_Path);
}

// The sheet is needed only if at least one ticked row can be saved; otherwise there is nothing to
// choose and the request goes out at once. It also goes out at once when there is no view to ask
// with.
void CFixPermissionsController::FixClicked() {
    const auto& all = m_List.Violations();
    const bool anySave = std::any_of(all.begin(), all.end(), [](const CViolationPtr& v) {
        return v->m_Selected != sync::perms::ACTION_NONE && SaveActionFor(*v) != sync::perms::ACTION_NONE;
    });
    if (!anySave || !m_View) {
        SendForSolving();
        return;
    }
    const std::string description =
        PDExists() ? client::LocalizedText("FixPermissions.SheetDescriptionPD",
                                           "You do not have permissions to create and/or modify files in this "
                                           "location. You can save the files to your \"Personal Documents\" Project "
                                           "or discard the changes you have made.")
                   : client::LocalizedText("FixPermissions.SheetDescriptionDesktop",
                                           "You do not have permissions to create and/or modify files in this "
                                           "location. You can save the files to your \"Desktop\" or discard the "
                                           "changes you have made.");
    m_View->ShowActionSheet(description);
}

void CFixPermissionsController::SaveClicked() {
    for (const CViolationPtr& v : m_List.Violations()) {
        if (v->m_Selected == sync::perms::ACTION_NONE) continue;
        const EActionType save = SaveActionFor(*v);
        // A ticked row that cannot be saved keeps its present action, so a delete is still sent
        // along with the moves.
        if (save != sync::perms::ACTION_NONE) v->m_Selected = save;
    }
    SendForSolving();
    if (m_View) m_View->CloseActionSheet();
}

void CFixPermissionsController::DiscardClicked() {
    for (const CViolationPtr& v : m_List.Violations()) {
        // A ticked row that offers only moves becomes ACTION_NONE here, which unticks it.
        if (v->m_Selected != sync::perms::ACTION_NONE) v->m_Selected = DiscardActionFor(*v);
    }
    SendForSolving();
    if (m_View) m_View->CloseActionSheet();
}

void CFixPermissionsController::CancelClicked() {
    if (m_View) m_View->CloseActionSheet();
}

// The choices must be in m_Selected before this call. The list itself is not changed; entries go
// when the agent reports on the items or sends a new list.
void CFixPermissionsController::SendForSolving() {
    std::ostringstream out;
    m_List.Serialize(out);
    // PDExists also picks the text of the sheet, so the folder sent matches the one the user was
    // offered. It is true only when m_DropFolder has a value, which makes the dereference valid.
    const std::string folder = PDExists() ? WithoutTrailingSlash(*m_DropFolder) : WithoutTrailingSlash(m_Host.DesktopFolder());
    m_Sender.PostAgentEvent("1", ev::kSyncRequest,
                            {{ev::kCommand, kFixCommand}, {"violations-list", out.str()}, {"default-folder", folder}});
}

void CFixPermissionsController::UpdateStateForButtons() {
    if (!m_View) return;
    const auto& all = m_List.Violations();
    // std::all_of is true for an empty range, so without this case an empty list would show
    // select-all as ticked.
    if (all.empty()) {
        m_View->SetButtons(false, false, false);
        return;
    }
    const auto has = [](const CViolationPtr& v) { return v->m_Selected != sync::perms::ACTION_NONE; };
    // Fix needs one ticked row, the select-all box needs all: two ticked out of three give (true,
    // false, true).
    m_View->SetButtons(std::any_of(all.begin(), all.end(), has), std::all_of(all.begin(), all.end(), has), true);
}

// The icon depends on violations being present, not on whether they are ticked.
void CFixPermissionsController::UpdateStatusIcon() { m_Host.SetPermissionsViolation(!m_List.IsEmpty()); }

void CFixPermissionsController::HideNotifications() {
    // Notifications are withdrawn only once the last violation has gone.
    if (m_List.IsEmpty()) m_Sender.PostAgentEvent("1", ev::kShowMessage, {{ev::kId, "sync-perms-prj-"}, {"hide", "1"}});
}

void CFixPermissionsController::ResetAllViolationsToDefaultAction() {
    for (const CViolationPtr& v : m_List.Violations()) v->m_Selected = DefaultActionFor(*v);
}

}  // namespace velko::statusapp
