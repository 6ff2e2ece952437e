#pragma once
// One sync root on the engine thread: its folders on disk (the root, its ".FileCache", ".Trash"
// and ".Import"), its trash, the check at start that the root belongs to this account (or its
// creation), the root's own project list file, and the reloading of its items' commands. Every
// start-up failure is a CProjectFolderException, reported through the engine with the root's
// parameters ("path", "mpf", and "id" and "name" of its folder item when known).
//
// Also the two interfaces between a root and the agent's file-system watcher: the watcher calls
// CWatcherClient on the engine thread and is held through a CWatcherInterface handle.
//
// Engine thread only. Folders are shared by counted references: the manager drops its reference
// when a root goes, callers holding one keep a valid (halted) object.
#include <cstdint>
#include <exception>
#include <map>
#include <string>

#include "Agent/sync/common/TwoWaySyncCoreCommon.h"
#include "Agent/sync/files/FileSystemTraits.h"
#include "Agent/sync/files/TrashFolder.h"
#include "common/base/RefCounted.h"
#include "common/os/FileSystem.h"

namespace velko::sync {

class CUpdateEngine;
class ILocalOpsHost;

// The traits of roots without storage, process-wide.
CFileSystemTraits& NullFs();

class CProjectFolderException : public std::exception {
public:
    explicit CProjectFolderException(ESyncError error) : m_Error(error) {}
    // "status-code" := the decimal status, replacing an earlier one.
    void SetStatus(os::EStatusCode status) { m_Params["status-code"] = std::to_string(int(status)); }

    ESyncError m_Error;
    std::map<std::string, std::string> m_Params;
};

// Callbacks of the watcher of one root. The watcher id is the identity the watcher keeps for an
// entry (the items' watcher_id).
class CWatcherClient {
public:
    virtual void OnWatcherNotifyItemCreated(const std::string& path, long long watcherId,
                                            const CDirectoryEntry& entry) = 0;
    virtual void OnWatcherNotifyItemChanged(const std::string& path, long long watcherId,
                                            const CDirectoryEntry& entry) = 0;
    virtual void OnWatcherNotifyItemDeleted(const std::string& path, long long watcherId,
                                            const CDirectoryEntry& entry) = 0;
    virtual void OnWatcherNotifyItemRenamed(const std::string& oldPath, long long watcherId,
                                            const std::string& newPath) = 0;
    virtual bool OnWatcherHasDeletePermissions(const std::string& path) = 0;
    virtual void OnWatcherNotifyItemCreated(long long parentId, long long watcherId, const CDirectoryEntry& entry) = 0;
    virtual void OnWatcherNotifyItemChanged(long long itemId, long long watcherId, const CDirectoryEntry& entry) = 0;
    virtual void OnWatcherNotifyItemDeleted(long long itemId, long long watcherId, const CDirectoryEntry& entry) = 0;
    virtual void OnWatcherNotifyItemRenamed(long long itemId, long long watcherId, const std::string& newName) = 0;
    virtual void OnWatcherNotifyPathChanged(const std::string& path, bool recursive) = 0;
    virtual void OnWatcherNotifyPathChanged(long long itemId, bool recursive) = 0;
    // A file whose content may have settled, told before the watcher's report of its folder: a
    // chance to start reading it. Nothing by default.
    virtual void OnWatcherNotifyFileSettled(const std::string& path) { (void)path; }

protected:
    ~CWatcherClient() = default;
};

// A running watcher; handed back to CTwoWaySyncCoreClient::StopWatcher, which destroys it.
class CWatcherInterface {
public:
    virtual ~CWatcherInterface() = default;
};

class CProjectFolder : public CReferenceCounted {
public:
    CProjectFolder();
    // The trash works through the engine's local-operations host unless one is given (tests of the
    // file operations, which run without an engine).
    CProjectFolder(CUpdateEngine* engine, long long rootId, const std::string& rootPath,
                   const std::string& fileCacheFolder, const std::string& trashFolder, ESyncRootType rootType,
                   CFileSystemTraits& traits, ILocalOpsHost* host = nullptr);
    virtual ~CProjectFolder();
    CProjectFolder(const CProjectFolder&) = delete;
    CProjectFolder& operator=(const CProjectFolder&) = delete;

    // True when the folder started; a false answer was reported.
    virtual bool Initialize() = 0;
    virtual void Halt() = 0;
    // External roots only: forgets the root's list file and hidden folders, keeps the user's
    // files. The result of discarding the list file.
    virtual bool Detach();
    virtual void Rescan() {}
    virtual void UpdateItem(const std::string&) {}
    // The file cache folder is there.
    virtual bool IsValid();
    virtual std::string ImportPath() const;
    // Writes the root's own project list file.
    virtual void StoreProjectList();
    // Re-establishes the commands of the root's items.
    virtual void LoadCommands();
    // Reports that the root went away.
    virtual void ReportRemoved();

    CProjectFolderException CreateException(ESyncError error);
    // The root does not exist: creates it with its hidden folders and list file.
    void CreateMPF();
    // The root exists: takes it when it is ours or may be adopted, else throws.
    void VerifyProjectRoot();
    bool HoldsOnlyOwnProjects();

    CUpdateEngine* Engine() const { return m_Engine; }
    long long RootId() const { return m_RootId; }
    const std::string& RootPath() const { return m_RootPath; }
    const std::string& FileCacheFolder() const { return m_FileCacheFolder; }
    CTrashFolder& Trash() { return m_Trash; }
    ESyncRootType RootType() const { return m_RootType; }
    CFileSystemTraits& Traits() const { return m_Traits; }

protected:
    // Reported through the engine with an empty description.
    void Report(const CProjectFolderException& e);

    CUpdateEngine* m_Engine;
    long long m_RootId;
    std::string m_RootPath;
    std::string m_FileCacheFolder;
    CTrashFolder m_Trash;
    ESyncRootType m_RootType;
    CFileSystemTraits& m_Traits;
};

using CProjectFolderPtr = CSmartPtr<CProjectFolder*>;

// Reloads the commands of every project folder directly under a master root.
struct LoadMpfHierarchy {
    CUpdateEngine* m_Engine;
    void operator()(long long rootId, long long itemId, const std::string& name) const;
};

}  // namespace velko::sync
