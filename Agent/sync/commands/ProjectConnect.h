#pragma once
// The merge of a project of the service with the local folder it is connected to: the service's
// listing (saved as ".connect/project-data.xml" in the folder while the merge runs) becomes the
// project's rows, and for link options 1 and 2 every listed folder is scanned and its entries
// paired with the listing, so that the normal sync then downloads, uploads or deletes what
// differs:
//   0 LINK_AGENT_LIVE                the listing is taken as in sync; the rescan that follows
//                                    makes the local content win.
//   1 LINK_SERVER_LIVE               the service's content wins; local entries the listing lacks
//                                    get PendingDelete rows. The local files this drops (those
//                                    the listing lacks, and those the service's version will
//                                    replace) go to the user's Trash right after their rows are
//                                    written, not to the root's own trash, which empties itself:
//                                    the user may still want them. One notice per merge.
//   2 LINK_ALL_FILES_LATEST_VERSION  per file the newer modification time wins; local-only
//                                    entries are left to the rescan.
// Option 0 is read at once; options 1 and 2 go folder by folder, one non-recursive scan at a time,
// the connect command parked (HaltCommand) until the scan's result is posted back to the engine
// thread (StartCommand).
//
// The project's top folder carries req-connect until CleanupFolder: a merge cut short (an agent
// restart) is picked up by the next connect of the project, with the link option stored on that
// folder ("link-option").
//
// Names from the listing pass os::ValidFilename; ".", ".." and empty names are skipped with their
// subtree, as is an element whose server id belongs to a row under another folder (a listing
// never moves rows of other folders or projects). The folder must neither lie in a sync root nor
// hold one. Listings nested deeper than kMaxDepth are refused; the walk keeps its open folders
// on the heap.
//
// Engine thread only, except the scan results, which the scanner delivers on its own thread to a
// relay that lives as long as the process and posts them to the engine thread; a result whose
// merge is gone by then is dropped, so the merge may be deleted while a scan is still running.
// Failures throw CProjectConnectError (the parser's CProjectXmlException passes through).
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "Agent/fsbase/DirectoryScannerResult.h"
#include "Agent/sync/changes/DirectoryScanWrapper.h"
#include "Agent/sync/changes/ProjectXmlParser.h"
#include "Agent/sync/store/SyncItem.h"

namespace velko::sync {

class CUpdateEngine;
class CConnectProjectCommand;

class CProjectConnect {
public:
    enum ELinkOption : int32_t {
        LINK_AGENT_LIVE = 0,
        LINK_SERVER_LIVE = 1,
        LINK_ALL_FILES_LATEST_VERSION = 2,
    };
    static constexpr char kHiddenFolder[] = ".connect";
    static constexpr char kListingFile[] = "project-data.xml";
    static constexpr char kLinkOptionAttribute[] = "link-option";
    // A progress status every this many files.
    static constexpr int kProgressStep = 5000;
    static constexpr size_t kMaxDepth = 1000;

    // command may be null (tests); it is told to wait for and go on after folder scans.
    CProjectConnect(CUpdateEngine* engine, const std::map<std::string, std::string>& params, const std::string& path,
                    const std::string& projectId, int linkOption, CConnectProjectCommand* command);
    ~CProjectConnect();
    CProjectConnect(const CProjectConnect&) = delete;
    CProjectConnect& operator=(const CProjectConnect&) = delete;

    // Saves and opens the listing and reads the project element (option 0: the whole listing).
    void ProcessMemory(const char* data, size_t size);
    // One step of options 1 and 2; true when the merge is complete.
    bool ProcessScanResult();
    // A folder's scan result, on the engine thread.
    void ProcessFolderScanResult(const CDirectoryScannerResultPtr& result);
    // Closes the listing, removes ".connect" and clears req-connect.
    void CleanupFolder();

    // The option the merge follows: a resumed merge's stored one.
    int LinkOption() const { return m_LinkOption; }
    bool HasOpenFolder() const { return !m_Open.empty(); }
    int FileCount() const { return m_FileCount; }
    // Local files moved to the user's Trash so far.
    int MovedToTrash() const { return m_MovedToTrash; }

    // How folder scans are asked for; tests may answer them themselves (null restores the
    // engine's directory scanner). Engine thread.
    using ScanRequester = std::function<void(CDirectoryScannerClient* client, const std::string& path)>;
    static void SetScanRequesterForTests(ScanRequester requester);

private:
    struct SFolder {
        long long m_FolderId = 0;
        std::string m_Path;  // the local folder
        EItemPermissions m_Permissions = PERM_NONE;
        bool m_Scanned = false;
        bool m_Empty = false;
        bool m_Skipped = false;  // refused with its subtree: read over, never scanned
        CDirectoryScannerResultPtr m_Result;
        std::unique_ptr<CDirectoryScanWrapper> m_Index;
        std::unordered_set<const CDirectoryEntry*> m_Paired;
    };

    void ProcessProject();
    CSyncItemPtr CreateProject(const std::string& name, long long owner, EItemPermissions permissions);
    void ProcessFolderAgentLive(long long folderId, EItemPermissions permissions);
    // The folder's row, or null when the element is refused (the caller skips its subtree).
    CSyncItemPtr LoadFolderItem(long long parentId);
    CSyncItemPtr LoadFileItem(long long parentId, EItemPermissions permissions);
    void ProcessFolderServerLive(long long folderId, EItemPermissions permissions);
    void PairItem(SFolder& folder, CSyncItem& item);
    // True when the local entry is to be given up for the service's version.
    bool ProcessServerLive(CSyncItem& item, const CDirectoryEntry* entry);
    void ProcessAllFilesLatestVersionLive(CSyncItem& item, const CDirectoryEntry* entry);
    void ProcessRemainingFolderEntries(SFolder& folder);
    // The element's name made a valid file name; false (logged) for one that must be skipped.
    bool ValidName(std::string& name);
    void ReportStatus(int status, int count);
    // Moves a local file the merge gives up to the user's Trash.
    void MoveToUserTrash(const std::string& path);
    void RequestScan(const std::string& path);

    CUpdateEngine* m_Engine;
    CConnectProjectCommand* m_Command;
    std::map<std::string, std::string> m_Params;
    std::string m_Path;
    std::string m_ProjectId;
    int m_LinkOption;
    int m_FileCount = 0;
    int m_MovedToTrash = 0;
    bool m_TrashNoticeSent = false;
    CSyncItemPtr m_ProjectItem;
    std::vector<std::unique_ptr<SFolder>> m_Open;
    CProjectXmlParser m_Parser;
    uint64_t m_Token = 0;  // the relay's name for this merge
};

}  // namespace velko::sync
