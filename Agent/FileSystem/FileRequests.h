#pragma once
// The service's requests that the file-system module answers besides the share-info upload:
// file content (srv_req_file), file information (srv_req_file_info, srv_req_file_info2),
// stale thumbnails (srv_req_invalidate_thumbs, srv_req_invalidate_thumbs2), remote file
// operations (srv_delete_item, srv_create_folder, srv_rename_item, srv_copy_item,
// srv_move_item), the share-info filter, the backup configuration and excluded files.
//
// The file-system module owns one CFileSystemRequests and registers its handlers: the twelve
// of a logged-in session in OnAuthenticated (removed in OnDisconnected and Halt), the
// excluded-files handler from Initialize to Halt. Every handler runs on the main loop and
// answers with the request's message id.
//
// What the service may reach: file content only inside the backup selection, checked on the
// file actually opened; file information anywhere when the user allows remote access, else
// only inside the selection; remote operations only when the user allows remote access, and
// only inside the selection, reached without following links (ConfinedPaths.h). Remote
// operations run one at a time, in the order they came, on a thread of their own; the answer
// is sent from the main loop once the operation is done, so a long copy or delete never holds
// the session.
//
// Lifetime: construct and destroy on the main loop; the configuration, session and inventory
// must outlive the object, and its handlers must be unregistered before it goes (the module's
// Halt does; the destructor does not touch the session, which may be gone by then).
// Destruction waits for the operation under way (operations still queued are dropped
// unanswered, as the session is going away).
#include <atomic>
#include <list>
#include <memory>
#include <string>

#include "Agent/FileSystem/ShareInfoFilters.h"
#include "Agent/shell/transport/Message.h"
#include "common/base/RefCounted.h"
#include "common/config/Configuration.h"
#include "common/runtime/RunLoop.h"

namespace velko {

class ISession;

// What the requests ask of the share storage.
class IFileRequestsInventory {
public:
    // Main loop: marks thumbnails as stale ("folder?name*name|folder?…").
    virtual void InvalidateThumbs(const std::string& thumbList) = 0;
    virtual void InvalidateThumbs(const std::string& folder, const std::list<std::string>& names) = 0;
    // Main loop: hands a new filter list to the share-info worker without waiting for it.
    virtual void PostFilterList(const CShareInfoFilterListPtr& filters) = 0;

protected:
    ~IFileRequestsInventory() = default;
};

class CFileSystemRequests : public CTarget {
public:
    // The filter document that an empty srv_notify_shareinfo_filter stands for.
    static const char* const kDefaultShareInfoFilter;

    CFileSystemRequests(CConfiguration* configuration, ISession* session, IFileRequestsInventory* inventory);
    ~CFileSystemRequests();
    CFileSystemRequests(const CFileSystemRequests&) = delete;
    CFileSystemRequests& operator=(const CFileSystemRequests&) = delete;

    // The handlers of a logged-in session (types 6, 15, 34, 53, 58, 101-105, 137, 143).
    void RegisterAuthenticatedHandlers();
    void UnregisterAuthenticatedHandlers();
    // srv_notify_excludedfiles (134).
    void RegisterExcludedFilesHandler();
    void UnregisterExcludedFilesHandler();

    // File and file-information requests.
    void HandleRequestFile(CMessage& message);
    void HandleRequestFileInfo(CMessage& message);
    void HandleRequestFileInfo2(CMessage& message);
    void SendFileInfo(const CMessage& request, const std::string& path);
    void HandleRequestInvalidate(CMessage& message);
    void HandleRequestInvalidate2(CMessage& message);

    // Remote file operations.
    void HandleDeleteItem(CMessage& message);
    void HandleCreateFolder(CMessage& message);
    void HandleRenameItem(CMessage& message);
    void HandleMoveItem(CMessage& message);
    void HandleCopyItem(CMessage& message);

    // Filter, backup configuration and excluded files.
    void HandleShareInfoFilter(CMessage& message);
    void HandleBackupConfiguration(CMessage& message);
    void HandleNotifyExcludedFiles(CMessage& message);

    // Both remote-access settings are on.
    bool RemoteAccessAllowed() const;
    // Remote operations queued or under way (main loop).
    size_t PendingOperations() const { return m_Pending; }

private:
    // The result of a remote operation: errno 0 for success, or the error and the log line.
    struct SOutcome {
        int error = 0;
        bool alreadyExists = false;  // a folder to create was there: success
        std::string refusal;  // non-empty: refused before touching the disk (the error word)
    };
    using Operation = std::function<SOutcome(const CStorageConfiguration&)>;

    // Queues an operation for the operations thread; its reply follows on the main loop.
    void RunOperation(const CMessage& request, Operation operation, std::function<void(const SOutcome&)> log);
    void FinishOperation(unsigned id, const SOutcome& outcome, const std::function<void(const SOutcome&)>& log);
    // The checks every remote operation makes on the main loop: the body, remote access, the
    // path texts. False when it replied already.
    bool ParseRemoteRequest(const CMessage& message, std::map<std::string, std::string>& params);
    bool CheckRemotePath(const CMessage& message, const std::string& path, std::string& normalized);
    void RenameOrMove(CMessage& message);
    void ReplyOk(unsigned id, unsigned flags = 0);
    void ReplyError(unsigned id, const std::string& text, unsigned flags = 0);

    CConfiguration* m_Configuration;
    ISession* m_Session;
    IFileRequestsInventory* m_Inventory;
    // Replies of finished operations come back through this queue on the main loop.
    CCallQueueForLoop m_MainCalls;
    std::unique_ptr<CThreadWithLoop> m_Operations;
    std::atomic<bool> m_Halting{false};
    size_t m_Pending = 0;  // main loop
};

}  // namespace velko
