#pragma once
// The desktop programs' sync requests: the four session events ("eula_accept",
// "request_disconnect", "request_suspend", "request_unsuspend") and every command of
// "sync_request", as one table (SyncCommandTable): its parameters, the engine operation, whether
// the caller waits for the engine, and the event that answers. A command whose required
// parameters are not all present does nothing (no engine call, no answer); "lock" logs the map.
// Numbers are read as the programs write them; text that is no number counts as 0.
//
// Logging: every "sync_request" is logged at level 4 through LoggableParams, which replaces
// passwords ("create-external", public links) and bounds the line.
//
// Threads: OnAgentEvent runs on the main loop. Posted engine calls return at once; the three
// waiting commands ("file-info", "get-folder-info", "permissions-violations-list") block until
// the engine answered (at once while it does not run) and answer through the events. The
// smart-lock state is locked by its own operations. Everything given must outlive the object.
#include <string>
#include <string_view>
#include <vector>

#include "Agent/sync/module/bus/SmartLockState.h"
#include "Agent/sync/module/bus/SyncBusInterfaces.h"
#include "Agent/sync/module/bus/SyncEvents.h"

namespace velko::sync {

class CSyncRequests;

struct SSyncCommand {
    std::string_view m_Name;
    // All of them present, or the command does nothing. Commands with alternative parameter
    // sets ("subscribe", "create-external", "unsubscribe", "get-folder-info") list the part
    // every form needs and choose the form themselves.
    std::vector<std::string_view> m_Required;
    bool m_Waits;                // blocks until the engine thread ran it
    std::string_view m_Answer;   // the event that answers ("" when none follows)
    void (CSyncRequests::*m_Run)(const StringMap& params);
};

// The commands in the programs' vocabulary, in the order the programs' documentation lists them.
const std::vector<SSyncCommand>& SyncCommandTable();
// The row of a command, or null for a command nobody knows (ignored).
const SSyncCommand* FindSyncCommand(std::string_view name);
// Whether every required parameter of the row is present.
bool HasRequired(const SSyncCommand& command, const StringMap& params);

// "%d"/"%ld"/"%lld" as the programs' numbers are read: leading blanks, a sign, digits; what
// follows is ignored; no digits count as 0; out of range is clamped.
long long ReadNumber(const std::string& text);

// The body of "cl_set_value" for an accepted licence: {"key":"accepteula","val":<version>}.
std::string EulaAcceptedBody(const std::string& version);
// The request document of "cl_sync_get_subscribe_list" for a project.
std::string GetSubscribeListDocument(const std::string& projectId);

class CSyncRequests {
public:
    CSyncRequests(ISyncBusEngine& engine, ISyncBusHost& host, CSyncEvents& events, CSmartLockState& smartLock)
        : m_Engine(engine), m_Host(host), m_Events(events), m_SmartLock(smartLock) {}

    // True when the event is one of the requests (whatever it then did).
    bool OnAgentEvent(const std::string& name, const StringMap& params);
    void OnSyncRequest(const StringMap& params);

    // The commands' bodies (the table's m_Run).
    void SubscribedProjects(const StringMap& p);
    void NotSubscribedProjects(const StringMap& p);
    void CommitProjects(const StringMap& p);
    void Subscribe(const StringMap& p);
    void SetProjectPath(const StringMap& p);
    void ConnectProject(const StringMap& p);
    void SetPartialSubscribe(const StringMap& p);
    void GetPartialSubscribe(const StringMap& p);
    void CreateExternal(const StringMap& p);
    void StatusList(const StringMap& p);
    void Unsubscribe(const StringMap& p);
    void Lock(const StringMap& p);
    void Unlock(const StringMap& p);
    void RequestLockedItems(const StringMap& p);
    void SyncInfo(const StringMap& p);
    void SyncStatusItem(const StringMap& p);
    void FileInfo(const StringMap& p);
    void GetFolderInfo(const StringMap& p);
    void PermissionsViolationsList(const StringMap& p);
    void FixPermissionsList(const StringMap& p);
    void SyncLists(const StringMap& p);
    void CreatePublicLink(const StringMap& p);
    void RemovePublicLink(const StringMap& p);
    void BrowseFolder(const StringMap& p);
    void GetFolderSize(const StringMap& p);
    void LockFile(const StringMap& p);
    void UnlockFile(const StringMap& p);
    void GetUserPhoto(const StringMap& p);
    void BrowseAddComment(const StringMap& p);
    void BrowsePutFile(const StringMap& p);
    void BrowseFile(const StringMap& p);
    void BrowseFileCancel(const StringMap& p);
    void ProjectImportStart(const StringMap& p);
    void CheckOutOfDisk(const StringMap& p);
    void AddSmartLockedFile(const StringMap& p);
    void RemoveSmartLockedFile(const StringMap& p);
    void ConfirmCommitUpdate(const StringMap& p);
    void SmartLockInitialized(const StringMap& p);
    void UpdateProjectPath(const StringMap& p);

    // The desktop program with smart locking came onto the session bus or left it (the bus
    // name's owner, main loop). Its leaving commits what was held for it.
    void SmartLockProgramChanged(bool present);

private:
    void EulaAccept(const StringMap& params);
    // The map as a JSON object; command: the "command" member's new value (null: unchanged).
    static std::unique_ptr<rapidjson::Document> Json(const StringMap& params, const char* command);

    ISyncBusEngine& m_Engine;
    ISyncBusHost& m_Host;
    CSyncEvents& m_Events;
    CSmartLockState& m_SmartLock;
};

}  // namespace velko::sync
