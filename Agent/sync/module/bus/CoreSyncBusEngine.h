/*
 * Adapts the bus's calls to the facade's longer parameter lists: where the facade takes an
 * argument the bus doesn't offer, a fixed value goes in here, such as FS_TYPE_REGULAR, an empty
 * string or a flag. Other arguments and results pass through unchanged, and the only state is the
 * reference to the facade. Browse requests change owner on the way. Violation lists have to be
 * converted between text and objects, so those two calls are defined in the .cpp.
 */
#pragma once
// ISyncBusEngine over the engine facade the two-way sync module owns: each call is the facade
// operation of that name (posted, or waiting as the facade says; see TwoWaySyncCore.h). The
// facade must outlive this object.
#include "Agent/sync/engine/TwoWaySyncCore.h"
#include "Agent/sync/module/bus/SyncBusInterfaces.h"

namespace velko::sync {

class CCoreSyncBusEngine : public ISyncBusEngine {
public:
    // Only binds the reference; the facade isn't called until one of the methods below is.
    explicit CCoreSyncBusEngine(CTwoWaySyncCore& core) : m_Core(core) {}

    // The false is fixed here and in the next call, so a bus caller has no way to pass true.
    void RequestSubscribedProjects(const StringMap& params) override { m_Core.RequestSubscribedProjects(params, false); }
    void RequestNotSubscribedProjects(const StringMap& params) override {
        m_Core.RequestNotSubscribedProjects(params, false);
    }
    void CommitProjectList() override { m_Core.CommitProjectList(); }
    void RequestSubscribeProject(const std::string& projectId, const std::string& folderId, const StringMap& params,
                                 long long rootId) override {
        m_Core.RequestSubscribeProject(projectId, folderId, params, rootId);
    }
    void RequestSubscribeProjectAt(const std::string& projectId, const StringMap& params,
                                   const std::string& path) override {
        // Ends in the same facade call as the form above: the folder id goes in empty because the
        // bus gives none, and a file system type and path take the place of the root id.
        m_Core.RequestSubscribeProject(projectId, std::string(), params, FS_TYPE_REGULAR, path);
    }
    void SetExternalProjectPath(const std::string& projectId, const std::string& path) override {
        m_Core.SetExternalProjectPath(projectId, FS_TYPE_REGULAR, path);
    }
    void RequestConnectProject(const std::string& path, const std::string& projectId, int mergeOption,
                               const StringMap& params) override {
        m_Core.RequestConnectProject(path, projectId, mergeOption, params);
    }
    void CreateExternalProject(const std::string& path, const std::string& name) override {
        m_Core.CreateExternalProject(FS_TYPE_REGULAR, path, name, std::string());
    }
    void RequestCreateExternalProjectWithOwner(const std::string& path, const std::string& owner,
                                               const std::string& password, const std::string& name) override {
        // The owner comes with a password here, while the next call takes an owner id and no
        // password. The empty string and the false are fixed.
        m_Core.RequestCreateExternalProjectWithOwner(path, owner, password, name, std::string(), false);
    }
    void RequestCreateExternalProjectWithOwnerId(const std::string& path, const std::string& ownerId,
                                                 const std::string& name) override {
        m_Core.RequestCreateExternalProjectWithOwnerId(path, ownerId, name, std::string());
    }
    void RequestSyncStatusList(const std::string& path) override { m_Core.RequestSyncStatusList(path); }
    void UnsubscribeProject(const std::string& path) override { m_Core.UnsubscribeProject(path); }
    void UnsubscribeProjectId(const std::string& projectId, const std::string& folderId) override {
        m_Core.UnsubscribeProjectId(projectId, folderId);
    }
    // A long has 32 bits on Windows and 64 on 64-bit Linux and macOS, so an expiry above
    // 2147483647 doesn't fit on every platform.
    void RequestLockFile(const std::string& path, const std::string& lockType, const std::string& details, long expiry,
                         const StringMap& params) override {
        m_Core.RequestLockFile(path, lockType, details, expiry, params);
    }
    void RequestUnlockFile(const std::string& path, const StringMap& params) override {
        m_Core.RequestUnlockFile(path, params);
    }
    void RequestLockedItems() override { m_Core.RequestLockedItems(); }
    void RequestSyncInfo(const std::string& path, const StringMap& params) override {
        m_Core.RequestSyncInfo(path, params);
    }
    void RequestSyncStatus(const std::string& path) override { m_Core.RequestSyncStatus(path); }
    void RequestSyncLists(const std::string& listName) override { m_Core.RequestSyncLists(listName); }
    // Takes the document by value, so the caller gives up ownership and its own pointer is null
    // afterwards. The std::move is needed because a unique_ptr can't be copied; the other browse
    // calls that take a document do the same.
    void RequestBrowseCommand(std::unique_ptr<rapidjson::Document> request) override {
        m_Core.RequestBrowseCommand(std::move(request));
    }
    void RequestBrowseFolder(std::unique_ptr<rapidjson::Document> request) override {
        m_Core.RequestBrowseFolder(std::move(request));
    }
    void RequestBrowsePutFile(std::unique_ptr<rapidjson::Document> request) override {
        m_Core.RequestBrowsePutFile(std::move(request));
    }
    void RequestBrowseFile(std::unique_ptr<rapidjson::Document> request, const std::string& path) override {
        m_Core.RequestBrowseFile(std::move(request), path);
    }
    void RequestCancelBrowseFile(int requestId) override { m_Core.RequestCancelBrowseFile(requestId); }
    void RequestImport(const std::string& rootPath) override { m_Core.RequestImport(rootPath); }
    void RequestCheckOutOfDisk(long long rootId) override { m_Core.RequestCheckOutOfDisk(rootId); }
    void CommitUpdateCommand(const std::string& command, long long itemId) override {
        m_Core.CommitUpdateCommand(command, itemId);
    }
    void UpdateProjectFolderPath(long long rootId, const std::string& path) override {
        m_Core.UpdateProjectFolderPath(rootId, path);
    }
    // A text that breaks off partway isn't reported to the caller: the decoding exception is
    // caught and logged inside.
    void FixPermissions(const std::string& violations, const std::string& defaultFolder) override;

    std::string GetPathForFileId(const std::string& fileId) override {
        // The facade's second argument is an MD5 the file's content must have: none here.
        return m_Core.GetPathForFileId(fileId, std::string());
    }
    bool GetFolderUploadInfo(const std::string& path, SUploadInfo& info) override {
        // The caller's own info object is handed on, so whatever the facade writes lands there.
        // The true is fixed.
        return m_Core.GetFolderUploadInfo(path, info, true);
    }
    // Gives nullopt when the facade returns no list, otherwise the list as text.
    std::optional<std::string> GetPermissionsViolationList(bool disableMove, int limit) override;

private:
    // Being a reference, it can't be pointed at another facade later, and the class can't be
    // assigned to.
    CTwoWaySyncCore& m_Core;
};

}  // namespace velko::sync
