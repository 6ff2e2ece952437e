#pragma once
// The traits of items that have no storage: every operation writes one trace line (level 4) and
// reports that nothing was done (FAILURE, false, PLACE_FILE_RETRY, empty strings and maps), so a
// command on such an item neither commits nor takes failure for success. The item, the database
// and the disk are never touched. Usable at once; engine thread.
#include "Agent/sync/files/FileSystemTraits.h"

namespace velko::sync {

class CNullFileSystemTraits : public CFileSystemTraits {
public:
    CNullFileSystemTraits() : CFileSystemTraits(FS_TYPE_NULL) {}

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
    void NotifyFilterChanged() override;
};

}  // namespace velko::sync
