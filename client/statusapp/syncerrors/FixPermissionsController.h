#pragma once
// The permission-violations window's logic: an up-to-date copy of the agents' violation list
// (fresh lists merged so the user's choices survive, item reports dropping resolved violations),
// requests for the list debounced by 0.4 s, the rows, the per-row and select-all choices, the
// Fix sheet (save to "Personal Documents" or the desktop folder, or discard) and the
// "fix-permissions-list" request. The window (FixPermissionsWindow.h) is a thin view.
//
// Thread: the main (GUI) thread, on the loop whose clock times the debounce. The dispatcher, the
// loop, the sender and the host must outlive the controller; it unregisters and removes its
// timer when destroyed. The list text comes from the bus: it is read with the list's bounded
// reader, and a text that does not decode keeps the violations read before the fault.
#include <optional>
#include <string>

#include "Agent/sync/perms/ViolationList.h"
#include "client/common/agents/AgentEventDispatcher.h"
#include "client/statusapp/events/Ports.h"
#include "platform/runloop/EventLoop.h"

namespace velko::statusapp {

inline constexpr double kViolationRequestDelay = 0.4;
inline constexpr char kPersonalDocumentsFolder[] = "Personal Documents";

class IFixPermissionsHost {
public:
    virtual ~IFixPermissionsHost() = default;
    // The first account's two-way sync setting and master project folder (none before settings).
    virtual bool SyncEnabled() const = 0;
    virtual std::optional<std::string> MasterProjectFolder() const = 0;
    virtual bool FolderExists(const std::string& path) const = 0;
    // The user's desktop folder (xdg-user-dirs).
    virtual std::string DesktopFolder() const = 0;
    // The status icon's permission flag.
    virtual void SetPermissionsViolation(bool on) = 0;
    // The project a path lies in and the path relative to it (Projects list).
    virtual bool SplitPath(const std::string& path, std::optional<std::string>& project,
                           std::string& relativePath) const = 0;
    // Shows the path in the file manager, after the path checks of the tray (OpenRequests.h).
    virtual void RevealPath(const std::string& path) = 0;
};

class IFixPermissionsView {
public:
    virtual ~IFixPermissionsView() = default;
    virtual void ReloadRows() = 0;
    virtual void SetButtons(bool fixEnabled, bool selectAllChecked, bool selectAllEnabled) = 0;
    virtual void Present() = 0;
    virtual void Hide() = 0;
    virtual bool IsShown() const = 0;
    virtual void ShowActionSheet(const std::string& description) = 0;
    virtual void CloseActionSheet() = 0;
};

// The reason a violation gives, as the "issue" column shows it; empty for an unknown reason.
std::string ViolationIssueText(int reason);
sync::perms::EActionType SaveActionFor(const sync::perms::CViolation& v);
sync::perms::EActionType DiscardActionFor(const sync::perms::CViolation& v);
sync::perms::EActionType DefaultActionFor(const sync::perms::CViolation& v);

class CFixPermissionsController {
public:
    // Registers for "sync_response", "permissions_violations" and "sync_item", then asks for
    // the list.
    CFixPermissionsController(platform::CEventLoop& loop, client::CAgentEventDispatcher& dispatcher,
                              IEventSender& sender, IFixPermissionsHost& host);
    ~CFixPermissionsController();
    CFixPermissionsController(const CFixPermissionsController&) = delete;
    CFixPermissionsController& operator=(const CFixPermissionsController&) = delete;

    void SetView(IFixPermissionsView* view);

    void Show();
    // The close button, the window's own closing, or the program's: choices back to defaults.
    void Close();
    size_t NumberOfViolations() const { return m_List.Violations().size(); }
    const sync::perms::CViolationList& List() const { return m_List; }
    void RequestViolationList();
    // Every settings change of any account: the drop folder follows the master project folder.
    void NotifyAgentSettings();
    bool PDExists() const;

    // Rows and choices.
    std::string RowValue(size_t row, const std::string& column) const;
    void SetRowChecked(size_t row, bool checked);
    void SelectAll(bool on);
    void DoubleClickRow(size_t row);
    void FixClicked();
    void SaveClicked();
    void DiscardClicked();
    void CancelClicked();

    void HandleSyncResponse(const NotificationDictionary& info);
    void HandlePermissionsViolations(const NotificationDictionary& info);
    void HandleSyncItem(const NotificationDictionary& info);

    bool RequestPending() const { return m_Timer != 0; }

private:
    void SendForSolving();
    void UpdateStateForButtons();
    void UpdateStatusIcon();
    void HideNotifications();
    void ResetAllViolationsToDefaultAction();
    void CloseIfEmpty();

    platform::CEventLoop& m_Loop;
    client::CAgentEventDispatcher& m_Dispatcher;
    IEventSender& m_Sender;
    IFixPermissionsHost& m_Host;
    IFixPermissionsView* m_View = nullptr;
    sync::perms::CViolationList m_List;
    std::optional<std::string> m_DropFolder;
    platform::CEventLoop::Id m_Timer = 0;
};

}  // namespace velko::statusapp
