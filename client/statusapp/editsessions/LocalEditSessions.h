#pragma once
// Local edit sessions: a file of a project that is not synced here, which the user asked to edit
// on the service's web pages. The agent downloads it into "Local/<file id>/<file name>" of the
// account's configuration folder; the engine opens it, watches its modification time every 3
// seconds, uploads every saved change back to the same file, keeps the service lock while the
// user works and ends the session (final upload, unlock, folder removed) when asked. Sessions
// survive a restart through "local_sessions.plist" next to "Local/".
//
// The file id and name come from the service: the id must be decimal digits and the name one
// plain component, or no session is made. Every path the engine creates, moves, opens or removes
// is checked to lie below "Local/" with no link on the way; paths read back from the sessions
// file are recomputed from id and name, never taken as stored.
//
// Thread: the loop's (the GUI thread), for every call and every callback. Times come from the
// loop's clock. The host, the sender and the dispatcher must outlive the engine.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client/statusapp/events/Ports.h"
#include "common/notify/Notifications.h"
#include "platform/runloop/EventLoop.h"

namespace velko::client {
class CAgentEventDispatcher;
}

namespace velko::statusapp {

// Session states; the numbers are stored in the sessions file.
enum : unsigned {
    kSessionDownloading = 0,
    kSessionDownloadFailed = 1,
    kSessionInSync = 2,
    kSessionPendingChanges = 3,
    kSessionUploading = 4,
    kSessionRejectUpdate = 5,
    kSessionLockedByOther = 6,
    kSessionFileIdNotFound = 7,
    kSessionOutOfQuota = 8,
    kSessionNoAccess = 9,
    kSessionNoUpdate = 10,
    kSessionFileDeleted = 11,
    kSessionFileCreationError = 12,
    kSessionParentDeleted = 13,
    kSessionUploadFailed = 14,
    kSessionCanceled = 15,
    kSessionDiscarded = 16,
    kSessionFinishing = 17,
};

// Popup types raised for a session.
enum : int {
    kSessionPopupProgress = 0,
    kSessionPopupOpened = 1,
    kSessionPopupSaved = 2,
    kSessionPopupProblem = 3,
    kSessionPopupEnded = 4,
};

inline constexpr double kSessionWatchInterval = 3.0;
inline constexpr double kSessionDormancySeconds = 3600.0;
// How long a download the agent reported ended may take to appear in place (it is written aside
// and placed after the report).
inline constexpr double kSessionPlacementSeconds = 60.0;
inline constexpr char kLocalSessionsFileName[] = "local_sessions.plist";
inline constexpr char kLocalCacheFolderName[] = "Local";

struct SEditSession {
    std::string filePath;
    std::string fileName;
    std::string fileID;
    std::string parentID;
    std::string transferID = "0";
    std::string requestID;
    std::string projectID = "0";
    double lut = 0;
    unsigned state = kSessionDownloading;
    int locked = 0;
    bool active = true;
    int64_t size = 0;
    int64_t transferedSize = 0;
    // Seconds since 1970 (file modification times).
    std::optional<double> lastUploadDate;
    std::optional<double> startDate;

    void SetSize(int64_t bytes) {
        size = bytes;
        transferedSize = 0;
    }
    void AddTransfered(int64_t bytes);
    bool IsUploadConflict() const { return state >= 5 && state <= 14; }
    bool IsRecoverableConflict() const { return state == 5 || state == 6 || state == 11; }
};

// The state an upload error code stands for (14 for any other code).
unsigned StateForUploadError(const std::string& code);
// The detail text of a session's row and popup.
std::string DetailTextForSession(const SEditSession& session);
// The status pictures shown after the file name.
std::vector<std::string> ImagesForSession(const SEditSession& session);

// The session's path: cache / id / name, when the id is decimal digits and the name one plain
// component; none otherwise.
std::optional<std::string> SessionPathFor(const std::string& cacheFolder, const std::string& fileID,
                                          const std::string& fileName);

// What the engine tells its window.
class ILocalEditSessionsDelegate {
public:
    virtual ~ILocalEditSessionsDelegate() = default;
    virtual void SessionChangedAtIndex(size_t index) = 0;
    // Called while the session is still in the list.
    virtual void RemoveSessionAtIndex(size_t index) = 0;
};

// What the engine reaches beyond the bus.
class ILocalEditHost {
public:
    virtual ~ILocalEditHost() = default;
    // The popup queue: "SESSION:" + path popups.
    virtual void ShowSessionPopup(int type, const std::string& path) = 0;
    virtual void HideSessionPopup(const std::string& path) = 0;
    virtual void MoveSessionPopup(const std::string& oldPath, const std::string& newPath) = 0;
    // The status icon's flag.
    virtual void SetLocalEditSessions(bool any) = 0;
    // The default account's user id (the lock holder that is this user).
    virtual std::string UserId() const = 0;
    // Hands a checked file to the desktop's opener; done(opened) later, on the loop.
    virtual void OpenFile(const std::string& path, std::function<void(bool opened)> done) = 0;
    // "Unable to open file" with the file name; never blocks.
    virtual void ShowUnableToOpen(const std::string& fileName) = 0;
};

class CLocalEditSessions final {
public:
    // configFolder: the account's configuration folder; "Local/" is made inside it (one level).
    // Create answers null when the cache folder cannot be made.
    static std::unique_ptr<CLocalEditSessions> Create(platform::CEventLoop& loop,
                                                      client::CAgentEventDispatcher& dispatcher,
                                                      IEventSender& sender, ILocalEditHost& host,
                                                      const std::string& configFolder);
    ~CLocalEditSessions();
    CLocalEditSessions(const CLocalEditSessions&) = delete;
    CLocalEditSessions& operator=(const CLocalEditSessions&) = delete;

    void SetDelegate(ILocalEditSessionsDelegate* delegate) { m_Delegate = delegate; }

    size_t Count() const { return m_Sessions.size(); }
    const SEditSession* SessionAtIndex(size_t index) const;
    std::optional<size_t> IndexForFileID(const std::string& fileID) const;
    std::optional<size_t> IndexForTransferID(const std::string& transferID) const;
    std::optional<size_t> IndexForFilePath(const std::string& path) const;
    const std::string& CacheFolder() const { return m_Cache; }
    const std::string& SessionsFile() const { return m_SessionsFile; }

    // User actions (by index; an index beyond the end does nothing).
    // Opens the local copy; the answer comes later: popup 1, or the "Unable to open" alert.
    void OpenSession(size_t index);
    // False when the session is an upload conflict: the user must be asked before discarding.
    bool CloseSession(size_t index);
    void ForceCloseSession(size_t index);
    void RetrySession(size_t index);
    // Keeps the local copy at destination and ends the session. An item already there is
    // replaced only when it is a regular file and replaceConfirmed (the save dialog asked);
    // anything else there keeps the session. True when moved.
    bool CloseSessionByMovingTo(size_t index, const std::string& destination, bool replaceConfirmed);
    // Renames the local copy (one plain name) and uploads it as a new file.
    bool ForceUpload(size_t index, const std::string& newName);

    // The watch tick (the timer calls it every 3 seconds while sessions exist).
    void CheckDates();
    bool WatchTimerRunning() const { return m_Timer != 0; }

    // Agent events.
    void HandleExecuteCommand(const NotificationDictionary& info);
    void HandleServerResponse(const NotificationDictionary& info);
    void HandleDownloadFileStart(const NotificationDictionary& info);
    void HandleDownloadProgress(const NotificationDictionary& info);
    void HandleDownloadFileEnd(const NotificationDictionary& info);
    void DownloadPlaced(size_t index);
    // Downloads reported ended whose copy was not in place yet, checked at each watch tick.
    void CheckPlacements();
    void HandleUploadFileStart(const NotificationDictionary& info);
    void HandleUploadProgress(const NotificationDictionary& info);
    void HandleUploadFileEnd(const NotificationDictionary& info);

private:
    CLocalEditSessions(platform::CEventLoop& loop, client::CAgentEventDispatcher& dispatcher, IEventSender& sender,
                       ILocalEditHost& host, std::string configFolder);
    bool Start();

    // Requests to agent "1".
    void StartDownload(SEditSession& session);
    void CancelDownload(const SEditSession& session);
    void UploadChanges(SEditSession& session);
    void LockSession(const SEditSession& session);
    void UnlockSession(const SEditSession& session);
    void Request(const TEventPairs& pairs);

    void HandleDownloadAnswer(const NotificationDictionary& info);
    void HandleUploadAnswer(const NotificationDictionary& info);
    void HandleLockAnswer(const NotificationDictionary& info);
    void SetConflict(size_t index, const std::string& code);
    void OpenChecked(const std::string& path);
    void RemoveSession(size_t index);
    void EndOrUnlock(size_t index, unsigned state);
    bool IntegrityCheck();

    void ShowNotification(int type, size_t index);
    void Changed(size_t index);
    void StartWatcher();
    void StopWatcher();
    double WallNow();
    std::optional<double> ModificationDate(const std::string& path) const;
    bool Confined(const std::string& path) const;
    // The session's own folder ("Local/<digits>"); empty when the path is not shaped so.
    std::string SessionFolder(const std::string& path) const;

    void Load();
    void Save();

    platform::CEventLoop& m_Loop;
    client::CAgentEventDispatcher& m_Dispatcher;
    IEventSender& m_Sender;
    ILocalEditHost& m_Host;
    ILocalEditSessionsDelegate* m_Delegate = nullptr;
    std::string m_ConfigFolder;
    std::string m_Cache;
    std::string m_SessionsFile;
    std::vector<SEditSession> m_Sessions;
    std::map<std::string, double> m_Throttle;  // path → wall time of the last saved/problem popup
    std::map<std::string, double> m_Placing;   // file id → wall time its download was reported ended
    platform::CEventLoop::Id m_Timer = 0;
    bool m_FirstRun = true;
    bool m_Registered = false;
    std::shared_ptr<int> m_Alive = std::make_shared<int>(0);  // open callbacks hold it weakly
};

}  // namespace velko::statusapp
