#pragma once
// The tray's current sync errors: what the agents' "sync_error" events report about project
// folders and the master project folder, at most 100 entries sorted by path, each with its popup
// ("show_message" to agent "1", identifiers "sync-error-…") and the status icon's sync-error flag.
// The sync-errors window (SyncErrorsController.h) shows the list and repairs its entries.
//
// Thread: the main (GUI) thread, like the dispatcher it registers with. The dispatcher, the
// sender and the host must outlive the list; the list unregisters when destroyed. Events come
// from the session bus: every value is only shown or compared, never used as a path to open.
#include <optional>
#include <string>
#include <vector>

#include "client/common/agents/AgentEventDispatcher.h"
#include "client/statusapp/events/Ports.h"

namespace velko::statusapp {

// The error codes of "sync_error" this list knows.
enum ESyncErrorCode : int {
    kSyncErrorWatcherStarted = 2,
    kSyncErrorRootMissing = 5,
    kSyncErrorInvalidRootPath = 6,
    kSyncErrorCannotCreateRoot = 7,
    kSyncErrorRootNotOwned = 8,
    kSyncErrorNewRootNotEmpty = 9,
    kSyncErrorInvalidWatcher = 10,
    kSyncErrorCreateProjectFailed = 11,
    kSyncErrorOutOfDiskSpace = 12,
    kSyncErrorCannotPlaceFile = 13,
    kSyncErrorCannotUploadFile = 14,
    kSyncErrorRepeatedRebuild = 20,
};

inline constexpr size_t kMaxSyncErrors = 100;
inline constexpr char kSyncErrorPopupPrefix[] = "sync-error-";
inline constexpr char kSyncErrorMasterPopup[] = "sync-error-mpf";

struct SSyncError {
    int error = 0;
    std::string path;
    bool mpf = false;
    std::string msg;               // the window's text
    std::string ident;             // the popup's identifier; may be empty
    std::string notificationText;  // the popup's text; may be empty
    std::optional<std::string> id; // the project's id, when the event had one

    // The value a table column shows: its identifier is the entry key ("error", "path", "mpf",
    // "msg", "ident", "notificationText", "id"); empty for any other.
    std::string Value(const std::string& key) const;
    bool operator==(const SSyncError&) const = default;
};

// A subscribed project as the list needs it.
struct SSyncErrorProject {
    std::string id;
    std::string name;
};

// What the list reaches beyond the bus.
class ISyncErrorsHost {
public:
    virtual ~ISyncErrorsHost() = default;
    // The subscribed project whose folder is exactly this path.
    virtual std::optional<SSyncErrorProject> ProjectWithPath(const std::string& path) const = 0;
    // The branded name of the shared-folder service, and the branding placeholders replaced.
    virtual std::string FolderServiceName() const = 0;
    virtual std::string ProcessBranding(const std::string& text) const = 0;
    // The status icon's sync-error flag.
    virtual void SetSyncError(bool on) = 0;
    // The master folder's icon and sidebar entry, checked off the GUI thread.
    virtual void CheckMasterFolderIconInBackground() = 0;
};

class ISyncErrorsListDelegate {
public:
    virtual ~ISyncErrorsListDelegate() = default;
    virtual void ProjectSyncErrorsListChanged() = 0;
};

class CProjectSyncErrorsList {
public:
    // Registers for "sync_error" with the dispatcher at once.
    CProjectSyncErrorsList(client::CAgentEventDispatcher& dispatcher, IEventSender& sender, ISyncErrorsHost& host);
    ~CProjectSyncErrorsList();
    CProjectSyncErrorsList(const CProjectSyncErrorsList&) = delete;
    CProjectSyncErrorsList& operator=(const CProjectSyncErrorsList&) = delete;

    void SetDelegate(ISyncErrorsListDelegate* delegate) { m_Delegate = delegate; }

    size_t Count() const { return m_Errors.size(); }
    const SSyncError& ErrorAt(size_t index) const { return m_Errors.at(index); }
    const std::vector<SSyncError>& Errors() const { return m_Errors; }
    // Removes the entry (an index out of range does nothing) and sets the status icon.
    void RemoveErrorAt(size_t index);

    // Popups on, one requested per entry; popups off and every sync-error popup hidden.
    void ShowNotifications();
    void HideAllNotifications();
    bool NotificationsShown() const { return m_ShowNotifications; }
    void UpdateStatusIcon();

    void HandleSyncError(const NotificationDictionary& info);

private:
    void NotifyDelegate();
    void AddNotification(const SSyncError& entry);
    void RemoveNotificationForPath(const std::string& path, bool mpf);
    void RemoveNotificationForIdent(const std::string& ident);
    void RemoveErrorForPath(const std::string& path);
    void RemoveErrorForMpf();

    client::CAgentEventDispatcher& m_Dispatcher;
    IEventSender& m_Sender;
    ISyncErrorsHost& m_Host;
    ISyncErrorsListDelegate* m_Delegate = nullptr;
    std::vector<SSyncError> m_Errors;
    bool m_ShowNotifications = true;
};

// The text of a localisation key with "%@" replaced by arg (no printf: a translation cannot
// make the argument be read as anything else).
std::string LocalizedWithArgument(const std::string& key, const std::string& englishDefault, const std::string& arg);

}  // namespace velko::statusapp
