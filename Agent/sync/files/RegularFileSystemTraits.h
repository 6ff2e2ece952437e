#pragma once
// The storage of regular sync roots: every synced item is a real file or folder at the path the
// path cache computes from the items table. The traits perform the local side of the service's
// changes (create, rename, move, delete, place a download), answer the upload's cache requests,
// list local folders, guard paths being renamed, and own the engine's folder scans of regular
// roots. What the agent writes itself is remembered for 30 s (CUpdatedItems), so the watcher
// takes the change as the agent's own.
//
// Every path these operations touch lies below the item's sync root, checked component by
// component (PathGuard.h); a path that does not is refused with INVALID_PATH before anything on
// disk changes. Nothing is ever replaced by a rename.
//
// Threads: engine thread, except OnDirectoryScanCompleted and IsDirectoryScanExcluded (the
// scanner's thread). The scan counter and the scanner's paused state are shared between the two
// and guarded by m_ScanMutex; the scanner thread never touches the database.
#include <cstdint>
#include <string>

#include "Agent/fsbase/DirectoryScanner.h"
#include "Agent/sync/engine/UpdateEngineClient.h"
#include "Agent/sync/files/FileSystemTraits.h"
#include "common/base/Thread.h"

namespace velko::sync {

class CSyncItem;
class ILocalOpsHost;

class CRegularFileSystemTraits : public CFileSystemTraits,
                                 public CUpdateEngineClient,
                                 public CDirectoryScannerClient {
public:
    // Scan results that waited longer than this are not trusted: the scan is repeated.
    static constexpr double kScanResultTimeout = 30.0;
    // More pending results than this pause the scanner.
    static constexpr int kMaxPendingScanResults = 3;

    explicit CRegularFileSystemTraits(ILocalOpsHost* host = nullptr);
    ~CRegularFileSystemTraits() override;

    // The engine's components, once the engine has them (the engine sets its own host).
    void SetHost(ILocalOpsHost* host) { m_Host = host; }
    ILocalOpsHost* Host() const { return m_Host; }

    // --- engine client ---
    void OnNotifyWorkerStarted() override;
    void OnNotifyWorkerStopped() override;

    // --- traits ---
    void AddScanRequest(const std::string& path, bool recursive) override;
    os::EStatusCode CreateFolder(CCommandContext& context, std::string& path) override;
    os::EStatusCode CreateProjectFolder(CSyncRoot* root, const std::string& name, const std::string& owner,
                                        bool mergeAllowed, bool ownerSuffixFromFirstAttempt, CDirectoryEntry& entry,
                                        bool& merged) override;
    os::EStatusCode RemoveItem(CCommandContext& context, bool force, std::string& path) override;
    bool ResolveLocalRenameConflict(CCommandContext& context, bool mayTakeFreeName) override;
    os::EStatusCode ResolveConflictItem(CCommandContext& context, const std::string& newName) override;
    os::EStatusCode RenameItem(CCommandContext& context) override;
    os::EStatusCode LockItem(CCommandContext& context, CFileLock* lock, ELockRequestType type) override;
    os::EStatusCode RevertItem(CCommandContext& context, const std::string& folderPath) override;
    os::EStatusCode MoveItem(CCommandContext& context, const std::string& folderPath, bool renameAllowed) override;
    os::EStatusCode DeleteItem(CCommandContext& context) override;
    os::EStatusCode MoveToSystemTrash(CCommandContext& context) override;
    EPlaceFileResult PlaceFile(CCommandContext& context, const SContentReqType* type) override;
    bool ResolveLocally(CCommandContext& context) override;
    std::string NewContentPath(CCommandContext& context) override;
    void SetNewContentPath(CCommandContext& context, const std::string& path) override;
    std::string ContentPath(CCommandContext& context, const SContentReqType* type) override;
    TParameterMap RequestCacheFile(CCommandContext& context) override;
    os::EStatusCode CommitItemCached(CCommandContext& context, TParameterMap& params,
                                     os::EStatusCode snapshotStatus) override;
    os::EStatusCode ListFolderEntries(CLinkedList<CDirectoryEntry>& entries, const std::string& folder) override;
    bool IsPathValid(CCommandContext& context, bool checkItem) override;

    // --- directory scanner client ---
    bool IsDirectoryScanExcluded(const std::string& path, const CDirectoryEntry& entry) override;
    void OnDirectoryScanCompleted(CSmartPtr<CDirectoryScannerResult*> result) override;

    // Empties a folder of everything that is not synced content (moved to the user's trash);
    // 7 when synced content remains.
    os::EStatusCode CleanupFolder(const std::string& path);
    // Engine thread: a scan result that arrived at requestTime (monotonic seconds).
    void ProcessDirectoryScan(CSmartPtr<CDirectoryScannerResult*> result, double requestTime);

    int PendingScanResults();
    bool ScannerPaused();

private:
    // The path's sync root, or empty; confinement checks go through it.
    std::string RootPath(CSyncItem& item);
    bool Confined(CSyncItem& item, const std::string& path);
    bool IsSynced(const std::string& path, const std::string& name);
    // The forced removal's walk below path, the folder of folderId: what the filter does not
    // store, and what the service does not hold (no row of the folder names it, a file row
    // without server id or with notify-dirty, a file that differs from its row), goes to the
    // user's trash, whole; folders with rows are walked. moved counts the entries moved.
    os::EStatusCode MoveUnsyncedToUserTrash(const std::string& path, long long folderId, int depth, int& moved);
    void RevertItemOp(CSyncItem& item);

    ILocalOpsHost* m_Host;
    CMutex m_ScanMutex{CMutex::Normal};
    int32_t m_PendingScanResults = 0;  // guarded by m_ScanMutex
    bool m_ScannerPaused = false;      // guarded by m_ScanMutex
};

// The spelling the file system gives an existing entry (the last component only): the exact name
// when it is there, else, of the entries equal to it without regard to case (a case-insensitive
// volume), the first in byte order; the name as given when neither is found or the folder cannot
// be listed.
std::string RealFilename(const std::string& path);

}  // namespace velko::sync
