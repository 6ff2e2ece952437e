#pragma once
// The local file operations' view of the update engine: its tables, thread and agent clients,
// the project folder manager's folders and stored-path look-ups, the download cache's names, the
// change processing's memories and the scheduler's undelete commands.
//
// Engine thread, except Post (any thread).
#include "Agent/sync/files/CommandContext.h"
#include "Agent/sync/files/LocalOpsHost.h"

namespace velko::sync {

class CUpdateEngine;

// The null traits every engine shares for items without storage.
CFileSystemTraits& SharedNullTraits();

class CEngineLocalOpsHost : public ILocalOpsHost, public IEngineServices {
public:
    explicit CEngineLocalOpsHost(CUpdateEngine* engine) : m_Engine(engine) {}

    CItemsDb& Items() override;
    CPathCache& Paths() override;
    const CSyncConfig& Config() override;
    void NotifyConflictResolved(const SConflictResolvedNotification& notification) override;
    long Random() override;

    CFileSystemTraits* ProjectFolderTraits(const CSyncItem& item) override;
    CFileSystemTraits& NullTraits() override;
    void CommitUpdateCommand(long long itemId, const std::string& kind) override;

    CUpdatedItems& UpdatedItems() override;
    CDirectoryScanner* Scanner() override;
    CRunLoop Loop() override;
    void Post(std::function<void()> call) override;
    bool IsStarted() override;
    void HandleException(const char* operation, std::exception_ptr error) override;
    IEngineServices& Services() override { return *this; }
    CProjectFolder* ProjectFolderForItem(CSyncItem& item) override;
    bool IsPathStored(const std::string& path) override;
    bool IsPathSubtreeStored(const std::string& path) override;
    bool IsFileNameStored(const std::string& name) override;
    void RequestReconcile(long long rootFolderItemId) override;
    std::string CachePath(CSyncItem& item, const SContentReqType* type) override;
    bool DetachProject(CSyncItem& item) override;
    void NotifyDroppedChange(EDropModificationReason reason, const std::string& path) override;
    void ProcessScanResult(const CDirectoryScannerResultPtr& result) override;
    void PostponeProject(CSyncItem& item) override;
    void PostponeRoot(CSyncRoot& root) override;
    bool ResolveLocalCopy(CSyncItem& item) override;
    CUndeleteCommand* FindUndeleteCommand(const std::string& trashFilePath) override;
    void ScheduleUndelete(std::unique_ptr<CUndeleteCommand> command) override;
    bool RequestRenameLockedFile(const std::string& from, const std::string& to) override;
    bool RequestLockFile(const SLockRequest& request) override;
    void RequestCacheFile(const SCacheRequest& request) override;

private:
    CUpdateEngine* m_Engine;
};

}  // namespace velko::sync
