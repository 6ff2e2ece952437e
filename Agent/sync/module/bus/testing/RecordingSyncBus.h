/*
 * Each recording override turns its arguments into text, appends the line to the journal and then
 * returns what the public fields hold at that moment. The journal belongs to the test and must
 * outlive the engine and host, which keep a reference to it. Host lines start with "host.", so one
 * journal shows which side was called and in what order. Some arguments are left out of the text,
 * and comparing journals cannot check those. Events go to a list of their own, so their order
 * relative to the calls is not recorded.
 */
#pragma once
// Recorders for the sync requests and events: a recording engine and host that write every call
// as one line ("Name(arg,arg)") into a shared journal, with answers a test sets beforehand, and
// an event sink that keeps the events. One thread at a time (tests, fuzz target).
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Agent/sync/module/bus/SyncBusInterfaces.h"
#include "Agent/sync/module/bus/SyncEvents.h"

namespace velko::sync::testing {

using Journal = std::vector<std::string>;

// Arguments are not quoted or escaped: one argument "a,b" and the two arguments "a" and "b" both
// give F(a,b). An empty argument leaves nothing between its commas, as in F(p1,,0), and an empty
// list gives F().
inline std::string Line(const std::string& name, std::initializer_list<std::string> args) {
    std::string line = name + "(";
    bool first = true;
    for (const std::string& a : args) {
        if (!first) line += ",";
        line += a;
        first = false;
    }
    return line + ")";
}

// Each pair ends with a semicolon, the last one too, so a single pair gives {command=x;} and an
// empty map gives {}. The order is that in which the map iterates.
inline std::string MapText(const StringMap& params) {
    std::string text = "{";
    for (const auto& [k, v] : params) text += k + "=" + v + ";";
    return text + "}";
}

// Requests without a result only leave a line. The three waiting calls also answer from the public
// fields, which a test may change between calls.
class CRecordingSyncEngine : public ISyncBusEngine {
public:
    explicit CRecordingSyncEngine(Journal& journal) : m_Journal(journal) {}

    // Answers of the waiting calls.
    std::map<std::string, std::string> m_Paths;           // file id -> path
    std::map<std::string, SUploadInfo> m_Folders;         // path -> pending uploads
    // A list that is set but empty still counts as a list and is returned as such.
    std::optional<std::string> m_Violations;              // none: no list

    // The host has a method of the same name; only the "host." prefix tells the two apart in the
    // journal.
    void RequestSubscribedProjects(const StringMap& p) override { Add("RequestSubscribedProjects", {MapText(p)}); }
    void RequestNotSubscribedProjects(const StringMap& p) override {
        Add("RequestNotSubscribedProjects", {MapText(p)});
    }
    void CommitProjectList() override { Add("CommitProjectList", {}); }
    // The unnamed map is left out of the line, here and in the other methods that do not name
    // theirs, so a test on the journal says nothing about its contents.
    void RequestSubscribeProject(const std::string& projectId, const std::string& folderId, const StringMap&,
                                 long long rootId) override {
        Add("RequestSubscribeProject", {projectId, folderId, std::to_string(rootId)});
    }
    void RequestSubscribeProjectAt(const std::string& projectId, const StringMap&, const std::string& path) override {
        Add("RequestSubscribeProjectAt", {projectId, path});
    }
    void SetExternalProjectPath(const std::string& projectId, const std::string& path) override {
        Add("SetExternalProjectPath", {projectId, path});
    }
    // The line keeps the order of the signature: the path comes before the project id, the reverse
    // of RequestSubscribeProjectAt.
    void RequestConnectProject(const std::string& path, const std::string& projectId, int mergeOption,
                               const StringMap&) override {
        Add("RequestConnectProject", {path, projectId, std::to_string(mergeOption)});
    }
    void CreateExternalProject(const std::string& path, const std::string& name) override {
        Add("CreateExternalProject", {path, name});
    }
    // The password is written as it came, so a test can check that the engine receives the real
    // value.
    void RequestCreateExternalProjectWithOwner(const std::string& path, const std::string& owner,
                                               const std::string& password, const std::string& name) override {
        Add("RequestCreateExternalProjectWithOwner", {path, owner, password, name});
    }
    void RequestCreateExternalProjectWithOwnerId(const std::string& path, const std::string& ownerId,
                                                 const std::string& name) override {
        Add("RequestCreateExternalProjectWithOwnerId", {path, ownerId, name});
    }
    void RequestSyncStatusList(const std::string& path) override { Add("RequestSyncStatusList", {path}); }
    void UnsubscribeProject(const std::string& path) override { Add("UnsubscribeProject", {path}); }
    // An empty folder id leaves a comma at the end: UnsubscribeProjectId(p1,).
    void UnsubscribeProjectId(const std::string& projectId, const std::string& folderId) override {
        Add("UnsubscribeProjectId", {projectId, folderId});
    }
    void RequestLockFile(const std::string& path, const std::string& lockType, const std::string& details, long expiry,
                         const StringMap&) override {
        Add("RequestLockFile", {path, lockType, details, std::to_string(expiry)});
    }
    void RequestUnlockFile(const std::string& path, const StringMap&) override { Add("RequestUnlockFile", {path}); }
    void RequestLockedItems() override { Add("RequestLockedItems", {}); }
    void RequestSyncInfo(const std::string& path, const StringMap&) override { Add("RequestSyncInfo", {path}); }
    void RequestSyncStatus(const std::string& path) override { Add("RequestSyncStatus", {path}); }
    void RequestSyncLists(const std::string& listName) override { Add("RequestSyncLists", {listName}); }
    // Takes ownership of the document, which is freed when the call returns, so it is turned into
    // text right away. The pointer is dereferenced and must not be null; the same holds for the
    // three browse methods below.
    void RequestBrowseCommand(std::unique_ptr<rapidjson::Document> r) override {
        Add("RequestBrowseCommand", {json::ToString(*r)});
    }
    void RequestBrowseFolder(std::unique_ptr<rapidjson::Document> r) override {
        Add("RequestBrowseFolder", {json::ToString(*r)});
    }
    void RequestBrowsePutFile(std::unique_ptr<rapidjson::Document> r) override {
        Add("RequestBrowsePutFile", {json::ToString(*r)});
    }
    void RequestBrowseFile(std::unique_ptr<rapidjson::Document> r, const std::string& path) override {
        Add("RequestBrowseFile", {json::ToString(*r), path});
    }
    void RequestCancelBrowseFile(int requestId) override { Add("RequestCancelBrowseFile", {std::to_string(requestId)}); }
    void RequestImport(const std::string& rootPath) override { Add("RequestImport", {rootPath}); }
    void RequestCheckOutOfDisk(long long rootId) override { Add("RequestCheckOutOfDisk", {std::to_string(rootId)}); }
    void CommitUpdateCommand(const std::string& command, long long itemId) override {
        Add("CommitUpdateCommand", {command, std::to_string(itemId)});
    }
    void UpdateProjectFolderPath(long long rootId, const std::string& path) override {
        Add("UpdateProjectFolderPath", {std::to_string(rootId), path});
    }
    void FixPermissions(const std::string& violations, const std::string& defaultFolder) override {
        Add("FixPermissions", {violations, defaultFolder});
    }
    // The call is noted before the lookup, so unknown ids show in the journal too. They give an
    // empty string, and find() is used so that asking adds no entry to m_Paths.
    std::string GetPathForFileId(const std::string& fileId) override {
        Add("GetPathForFileId", {fileId});
        auto it = m_Paths.find(fileId);
        return it == m_Paths.end() ? std::string() : it->second;
    }
    bool GetFolderUploadInfo(const std::string& path, SUploadInfo& info) override {
        Add("GetFolderUploadInfo", {path});
        auto it = m_Folders.find(path);
        // On a miss info is left untouched, so the caller keeps whatever it held before.
        if (it == m_Folders.end()) return false;
        info = it->second;
        return true;
    }
    // The arguments are only recorded: the list comes back whole, neither filtered by disableMove
    // nor cut to limit.
    std::optional<std::string> GetPermissionsViolationList(bool disableMove, int limit) override {
        Add("GetPermissionsViolationList", {disableMove ? "1" : "0", std::to_string(limit)});
        return m_Violations;
    }

private:
    void Add(const std::string& name, std::initializer_list<std::string> args) { m_Journal.push_back(Line(name, args)); }
    Journal& m_Journal;
};

// Plain getters such as ConnectionStatus and Rcid write no line, so asking them more or less often
// does not change a journal. Calls that act on the host do write one.
class CRecordingSyncHost : public ISyncBusHost {
public:
    explicit CRecordingSyncHost(Journal& journal) : m_Journal(journal) {}

    int m_Status = kSessionLoggedIn;
    uint32_t m_NextRequestId = 7;  // 0: sending fails
    bool m_SendGetSucceeds = true;
    std::string m_EulaVersion = "2.1";
    std::string m_Rcid = "rc-9";
    std::string m_UserId = "42";
    int m_AcceptMode = -1;
    std::string m_ConfigurationFolder = "/cfg";
    // Only the result of CreateRebuildReport; no file is written in either case.
    bool m_ReportWritten = true;

    int ConnectionStatus() override { return m_Status; }
    void Disconnect() override { Add("Disconnect", {}); }
    void Pause(bool pause) override { Add("Pause", {pause ? "1" : "0"}); }
    void Reconnect() override { Add("Reconnect", {}); }
    // The same id is returned for each send until a test changes it. With 0 the line is still
    // written, so a failed send shows in the journal as well.
    uint32_t SendRequest(uint16_t type, const std::string& body) override {
        Add("SendRequest", {std::to_string(type), body});
        return m_NextRequestId;
    }
    void SendSetPartialSubscribe(const std::string& payload) override { Add("SendSetPartialSubscribe", {payload}); }
    bool SendGetPartialSubscribe(const std::string& document) override {
        Add("SendGetPartialSubscribe", {document});
        return m_SendGetSucceeds;
    }
    std::string EulaVersionAccepted() override { return m_EulaVersion; }
    // Changes the recorder's state besides writing a line: EulaVersionAccepted returns an empty
    // string afterwards, until a test sets the field again.
    void ResetEulaAcceptedVersion() override {
        Add("ResetEulaAcceptedVersion", {});
        m_EulaVersion.clear();
    }
    std::string Rcid() override { return m_Rcid; }
    std::string UserId() override { return m_UserId; }
    int SyncProjectAcceptMode() override { return m_AcceptMode; }
    std::string ConfigurationFolder() override { return m_ConfigurationFolder; }
    void NoteSubscribedProjectsRequest() override { Add("NoteSubscribedProjectsRequest", {}); }
    // False is written as an empty argument, so the line reads host.RequestSubscribedProjects(),
    // while Pause writes its flag as 1 or 0.
    void RequestSubscribedProjects(bool force) override { Add("RequestSubscribedProjects", {force ? "force" : ""}); }
    // Only the number of projects is kept; three projects give
    // host.RecomputeOutOfStorageStatus(3), whatever they contain.
    void RecomputeOutOfStorageStatus(const std::vector<SProjectInfo>& projects) override {
        Add("RecomputeOutOfStorageStatus", {std::to_string(projects.size())});
    }
    void ClearLowDiskWarning() override { Add("ClearLowDiskWarning", {}); }
    bool CreateRebuildReport(const std::string& zipPath) override {
        Add("CreateRebuildReport", {zipPath});
        return m_ReportWritten;
    }
    void ProcessFileInMpf(const std::string& path) override { Add("ProcessFileInMpf", {path}); }
    // std::to_string takes the two enums through their implicit conversion to a number, so the
    // journal shows their numeric values. Scoped enums would need a cast here.
    void AddCollapseNotification(EPermissionsDenied denied, EItemPermissions permissions,
                                 const std::string& path) override {
        Add("AddCollapseNotification", {std::to_string(denied), std::to_string(permissions), path});
    }

private:
    void Add(const std::string& name, std::initializer_list<std::string> args) {
        m_Journal.push_back("host." + Line(name, args));
    }
    Journal& m_Journal;
};

// Equality covers the name and the pairs in their order, so the same pairs posted in another order
// count as a different event.
struct SRecordedEvent {
    std::string m_Name;
    EventPairs m_Pairs;
    bool operator==(const SRecordedEvent&) const = default;
};

class CRecordingEventSink : public ISyncEventSink {
public:
    // Stores copies in the order of posting, so events stay readable after the caller's arguments
    // are gone. Nothing clears the list but the test itself.
    void Post(const std::string& name, const EventPairs& pairs) override { m_Events.push_back({name, pairs}); }
    std::vector<SRecordedEvent> m_Events;
};

}  // namespace velko::sync::testing
