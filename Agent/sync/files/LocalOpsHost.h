#pragma once
// What the local file operations of regular roots and the roots' trash folders use of the
// engine and of the components around it: the tables, the engine thread's loop and call queue,
// the project folders and their stored-path look-ups, the change processing, the scheduler and
// the agent. The engine implements it over its members (CEngineLocalOpsHost); tests put a small
// host over real tables and a test loop.
//
// Engine thread only, except Post, which any thread may call.
#include <exception>
#include <functional>
#include <memory>
#include <string>

#include "Agent/fsbase/DirectoryScannerResult.h"
#include "Agent/sync/common/TwoWaySyncCoreCommon.h"
#include "common/runtime/RunLoop.h"

namespace velko {
class CDirectoryScanner;
}

namespace velko::sync {

class CFileSystemTraits;
class IEngineServices;
class CItemsDb;
class CPathCache;
class CProjectFolder;
class CSyncConfig;
class CSyncItem;
class CSyncRoot;
class CUndeleteCommand;
class CUpdatedItems;
struct SCacheRequest;
struct SContentReqType;
struct SConflictResolvedNotification;
struct SLockRequest;

class ILocalOpsHost {
public:
    virtual CItemsDb& Items() = 0;
    virtual CPathCache& Paths() = 0;
    virtual const CSyncConfig& Config() = 0;
    // The agent's own recent changes (30 s).
    virtual CUpdatedItems& UpdatedItems() = 0;
    // Null while the engine has none (before Initialize, after Halt).
    virtual CDirectoryScanner* Scanner() = 0;

    // The engine thread's loop (timers) and its call queue (any thread).
    virtual CRunLoop Loop() = 0;
    virtual void Post(std::function<void()> call) = 0;
    // Whether the engine is started: scan results are worked on only then.
    virtual bool IsStarted() = 0;
    // The engine's exception policy, for work that runs outside a command's guard.
    virtual void HandleException(const char* operation, std::exception_ptr error) = 0;

    // --- project folders and the stored-name filter ---
    // The project folder holding the item; null when none does.
    virtual CProjectFolder* ProjectFolderForItem(CSyncItem& item) = 0;
    // The engine as command contexts see it (the traits of an item's project folder and so on).
    virtual IEngineServices& Services() = 0;
    // Whether the folder filter stores the path (its last component and the configuration).
    virtual bool IsPathStored(const std::string& path) = 0;
    // Whether the path or anything below it is stored.
    virtual bool IsPathSubtreeStored(const std::string& path) = 0;
    virtual bool IsFileNameStored(const std::string& name) = 0;
    virtual void RequestReconcile(long long rootFolderItemId) = 0;
    // Where the download cache keeps the item's content of a kind.
    virtual std::string CachePath(CSyncItem& item, const SContentReqType* type) = 0;

    // --- change processing ---
    // Deletes an external project's top folder row (kept on disk); true when it did.
    virtual bool DetachProject(CSyncItem& item) = 0;
    // A successful scan of a regular root, turned into item changes.
    virtual void ProcessScanResult(const CDirectoryScannerResultPtr& result) = 0;
    virtual void PostponeProject(CSyncItem& item) = 0;
    virtual void PostponeRoot(CSyncRoot& root) = 0;
    // Takes a server file's content from an identical local or trashed file.
    virtual bool ResolveLocalCopy(CSyncItem& item) = 0;

    // --- scheduler ---
    // The queued undelete command of a trash file, null when there is none.
    virtual CUndeleteCommand* FindUndeleteCommand(const std::string& trashFilePath) = 0;
    // Hands a new undelete command to the scheduler (unique).
    virtual void ScheduleUndelete(std::unique_ptr<CUndeleteCommand> command) = 0;

    // --- the agent ---
    // The user side renames an open, locked document itself; true when it did.
    virtual bool RequestRenameLockedFile(const std::string& from, const std::string& to) = 0;
    virtual bool RequestLockFile(const SLockRequest& request) = 0;
    virtual void RequestCacheFile(const SCacheRequest& request) = 0;
    virtual void NotifyConflictResolved(const SConflictResolvedNotification& notification) = 0;
    // A local change the agent could not keep in place (dropped-change notice to the user).
    virtual void NotifyDroppedChange(EDropModificationReason reason, const std::string& path) = 0;

    // A fresh pseudo-random number (random(3) in the engine).
    virtual long Random() = 0;

protected:
    ~ILocalOpsHost() = default;
};

}  // namespace velko::sync
