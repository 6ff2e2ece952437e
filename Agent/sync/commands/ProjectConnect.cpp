/*
 * Merges a project's XML listing with an existing local folder and records the outcome as rows in
 * the sync database. ProcessMemory stores the listing on disk and starts the merge; ProcessProject
 * creates or resumes the project row. With LINK_AGENT_LIVE the whole listing is read in one go.
 * Otherwise folders are pushed on m_Open and scanned, and the caller repeats ProcessScanResult,
 * which pairs listed elements with scanned entries until it returns true. Scan results come back
 * through a relay shared by the merges. CleanupFolder removes the listing and clears
 * FLAG_REQ_CONNECT, which marks a connect as unfinished.
 */
#include "Agent/sync/commands/ProjectConnect.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "Agent/fsbase/DirectoryScanner.h"
#include "Agent/sync/commands/ConnectProjectCommand.h"
#include "Agent/sync/commands/LockUpdate.h"
#include "Agent/sync/engine/SyncErrors.h"
#include "Agent/sync/engine/UpdateEngine.h"
#include "Agent/sync/engine/UpdateScheduler.h"
#include "Agent/sync/files/PathGuard.h"
#include "Agent/sync/roots/ProjectFolderManager.h"
#include "Agent/sync/update/LocalUpdate.h"
#include "common/base/Logger.h"
#include "common/base/SwallowedException.h"
#include "common/os/FileSystem.h"
#include "common/os/Trash.h"
#include "common/text/LogText.h"
#include "common/text/Strings.h"

namespace velko::sync {

namespace {

constexpr char kInvalidElement[] = "Invalid element reading project XML";

// The scanner's client of every merge. The scanner may deliver a result after the merge that
// asked is gone, so its client is this relay, made on first use and never destroyed; it knows
// the merges by token and posts each result to the engine thread, where the token is looked up
// again before the merge is touched.
class CMergeScanRelay final : public CDirectoryScannerClient {
public:
    static CMergeScanRelay& Instance() {
        static CMergeScanRelay* const relay = new CMergeScanRelay();
        return *relay;
    }
    // Tokens count up from 1 and are not reused, so a call still queued for a finished merge
    // cannot reach a later one, even if that one lives at the same address. The path starts empty:
    // the merge waits for nothing until Expect names a folder.
    uint64_t Register(CUpdateEngine* engine, CProjectConnect* merge) {
        std::lock_guard<std::mutex> g(m_Lock);
        const uint64_t token = ++m_Next;
        m_Merges[token] = SMerge{engine, merge, std::string()};
        return token;
    }
    void Unregister(uint64_t token) {
        std::lock_guard<std::mutex> g(m_Lock);
        m_Merges.erase(token);
    }
    // Overwrites the folder waited for, so a merge waits for one scan at a time. It has to run
    // before the scan is requested; a result that arrives first would match no path and be
    // dropped.
    void Expect(uint64_t token, const std::string& path) {
        std::lock_guard<std::mutex> g(m_Lock);
        auto it = m_Merges.find(token);
        if (it != m_Merges.end()) it->second.m_Path = path;
    }

    bool IsDirectoryScanExcluded(const std::string&, const CDirectoryEntry&) override { return false; }
    // Scanner thread. A merge is unregistered on the engine thread before it goes, so its engine
    // (and call queue) is alive while it is found here.
    void OnDirectoryScanCompleted(CSmartPtr<CDirectoryScannerResult*> result) override {
        if (!result) return;
        std::lock_guard<std::mutex> g(m_Lock);
        // Two merges may wait for the same path, so the loop goes on after a match and posts one
        // call per waiting merge. The lock is held while posting, which makes Unregister wait and
        // keeps the engine pointer usable here.
        for (auto& [token, merge] : m_Merges) {
            if (merge.m_Path != result->m_Path) continue;
            const uint64_t id = token;
            merge.m_Engine->CallQueue().Call([id, result] { Instance().Deliver(id, result); });
        }
    }

private:
    struct SMerge {
        CUpdateEngine* m_Engine = nullptr;
        CProjectConnect* m_Merge = nullptr;
        std::string m_Path;  // the folder whose scan it waits for
    };
    // Engine thread, like every merge's destruction.
    void Deliver(uint64_t token, const CDirectoryScannerResultPtr& result) {
        CProjectConnect* merge = nullptr;
        {
            std::lock_guard<std::mutex> g(m_Lock);
            auto it = m_Merges.find(token);
            // The path is compared again because the merge may have moved on between posting and
            // delivery. If two results for the same folder are queued, the first clears m_Path and
            // the second then finds no match and is dropped.
            if (it == m_Merges.end() || it->second.m_Path != result->m_Path) return;
            it->second.m_Path.clear();
            merge = it->second.m_Merge;
        }
        // Called after the lock is released: std::mutex is not recursive, so a callback that
        // reached Expect or Unregister would deadlock. The pointer stays good without the lock
        // because merges are destroyed on this same thread.
        merge->ProcessFolderScanResult(result);
    }

    std::mutex m_Lock;
    std::map<uint64_t, SMerge> m_Merges;  // guarded by m_Lock
    uint64_t m_Next = 0;                  // guarded by m_Lock
};

// Holds an empty function until a test sets one; RequestScan takes emptiness as the sign to use
// the engine's real scanner.
CProjectConnect::ScanRequester& TestRequester() {
    static auto* const requester = new CProjectConnect::ScanRequester();  // engine threads of tests only
    return *requester;
}

bool IsDotName(const std::string& name) { return name == "." || name == ".."; }

// Reads over the subtree of the folder element just started (not written empty).
void SkipSubtree(CProjectXmlParser& parser) {
    // Starts at 1 for the folder whose start was already read. With a child folder, an empty
    // folder and two ends following, depth goes 1, 2, 2, 1, 0. Folders written empty have no end
    // event, so calling this for one would eat the end of its parent. Reaching the end of the
    // project in here is an error.
    size_t depth = 1;
    while (depth > 0) {
        switch (parser.ReadNext()) {
            case CProjectXmlParser::FOLDER_START:
                if (!parser.m_Empty) ++depth;
                break;
            case CProjectXmlParser::FOLDER_END:
                --depth;
                break;
            case CProjectXmlParser::FILE:
                break;
            default:
                throw CProjectConnectError(kInvalidElement);
        }
    }
}

}  // namespace

void CProjectConnect::SetScanRequesterForTests(ScanRequester requester) { TestRequester() = std::move(requester); }

CProjectConnect::CProjectConnect(CUpdateEngine* engine, const std::map<std::string, std::string>& params,
                                 const std::string& path, const std::string& projectId, int linkOption,
                                 CConnectProjectCommand* command)
    : m_Engine(engine),
      m_Command(command),
      m_Params(params),
      m_Path(path),
      m_ProjectId(projectId),
      m_LinkOption(linkOption) {
    // Paired with ResumeStatusUpdate in the destructor, so status updates stay paused for the
    // whole life of the merge, including the waits between scans.
    m_Engine->FolderStatusManager().PauseStatusUpdate();
    m_Token = CMergeScanRelay::Instance().Register(engine, this);
}

// Does not call CleanupFolder: a merge destroyed without it leaves FLAG_REQ_CONNECT on the project
// row, and a later connect resumes from there.
CProjectConnect::~CProjectConnect() {
    // Comes first so that a scan result still queued for this merge finds no token and is
    // discarded instead of touching a dying object.
    CMergeScanRelay::Instance().Unregister(m_Token);
    try {
        m_Parser.Close();
    } catch (...) {
        // A destructor: the parser's own fault must not end the connect's clean-up.
        LogSwallowedException("Project connect: closing the parser");
    }
    m_Engine->FolderStatusManager().ResumeStatusUpdate();
}

void CProjectConnect::ReportStatus(int status, int count) {
    if (CTwoWaySyncCoreClient* client = m_Engine->CoreClient())
        client->NotifyProjectConnectStatus(m_ProjectId, m_Params, EProjectConnectStatus(status), count);
}

// Writes the listing into a hidden folder inside the project and lets the parser read it from
// there, since the merge may span many scans while the caller's buffer is needed just for this
// call. On return the merge is either complete, as with LINK_AGENT_LIVE, or waiting for the scan
// of the project folder.
void CProjectConnect::ProcessMemory(const char* data, size_t size) {
    CDirectoryEntry entry;
    if (entry.Load(m_Path) != 0 || !S_ISDIR(entry.m_Mode))
        throw CProjectConnectError("Project merge: failed to load path: " + m_Path);
    const std::string hidden = m_Path + "/" + kHiddenFolder;
    CDirectoryEntry hiddenEntry;
    if (hiddenEntry.Load(hidden) != 0) {
        const os::EStatusCode status = os::CreateFolder(hidden);
        // An already existing name is accepted because it may have appeared since the Load above;
        // the second Load then decides whether it is really a directory.
        if (status != os::kSuccess && status != os::kFileExistsError)
            throw CProjectConnectError("Project merge: failed to create hidden path: " + hidden);
    }
    // A link planted at the hidden name would take the listing elsewhere.
    if (hiddenEntry.Load(hidden) != 0 || !S_ISDIR(hiddenEntry.m_Mode))
        throw CProjectConnectError("Project merge: failed to create hidden path: " + hidden);
    const std::string file = hidden + "/" + kListingFile;
    // O_TRUNC drops a listing left by an interrupted run, O_NOFOLLOW makes the open fail if the
    // file name itself is a symbolic link, and 0600 keeps a newly created listing readable by its
    // owner alone.
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    bool written = fd >= 0;
    // A write may take fewer bytes than asked: with 10 bytes, a first write of 6 leaves done at 6
    // and the next one sends the last 4. An interrupted call is repeated; any other error, or a
    // write of zero bytes, ends the loop as failed.
    for (size_t done = 0; written && done < size;) {
        const ssize_t n = ::write(fd, data + done, size - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) written = false;
        else done += size_t(n);
    }
    // Some file systems report a write error as late as close, so its result counts too. A listing
    // that was not fully written is deleted before the parser is given the path, to keep half a
    // project from being merged.
    if (fd >= 0 && ::close(fd) != 0) written = false;
    if (!written) ::unlink(file.c_str());
    if (!m_Parser.OpenFile(file)) throw CProjectConnectError("Project merge: failed to initialize XML file");
    ProcessProject();
}

void CProjectConnect::ProcessProject() {
    if (m_Parser.ReadNext() != CProjectXmlParser::PROJECT_START)
        throw CProjectConnectError("Project merge: could not find project element");
    const SProjectXmlElement project = m_Parser.m_Element;
    const bool empty = m_Parser.m_Empty;
    // Checked before anything is written, so a listing for another project leaves the database as
    // it was.
    if (project.m_Id != m_ProjectId) throw CProjectConnectError("Project merge: Project ID mismatch");
    const long long owner = project.m_UserId;
    CItemsDb& items = m_Engine->ItemsDb();
    m_ProjectItem = items.FindItemWithFileId(m_ProjectId, std::string());
    // A row without FLAG_REQ_CONNECT belongs to a connect that was finished, and nothing is read
    // further. With the flag still set, an earlier merge was cut short; the listing is then walked
    // again from the start and rows already made are found by their server id.
    if (m_ProjectItem && !m_ProjectItem->HasFlag(FLAG_REQ_CONNECT)) {
        VLOG(3, "Project already connected: ID " << LogText(m_ProjectId));
        ReportStatus(PROJECT_CONNECT_NOTHING_TO_DO, 0);
        return;
    }
    VLOG(3, "Starting project connect: ID " << LogText(m_ProjectId) << " owner ID " << owner << " path "
                                            << LogText(m_Path));
    const EItemPermissions permissions = project.FolderPermissions();
    if (m_ProjectItem) {
        if (!m_ProjectItem->IsFolder() || m_ProjectItem->parent_id() != 0)
            throw CProjectConnectError("Project merge: project item is no project folder");
        // The option stored when the project was created replaces the one given to the
        // constructor, so a resumed merge goes on under the rules it began with.
        m_LinkOption = items.Attribute(*m_ProjectItem, kLinkOptionAttribute, 0);
        VLOG(3, "Project connect resumed with link option " << m_LinkOption);
    } else {
        m_ProjectItem = CreateProject(UnescapeString(project.m_Name), owner, permissions);
    }
    // m_Open is still empty here, so no scan is requested and the next ProcessScanResult reports
    // completion at once.
    if (empty) return;
    if (m_LinkOption == LINK_AGENT_LIVE) ProcessFolderAgentLive(m_ProjectItem->id(), permissions);
    else ProcessFolderServerLive(m_ProjectItem->id(), permissions);
}

CSyncItemPtr CProjectConnect::CreateProject(const std::string& name, long long owner, EItemPermissions permissions) {
    // The project's rows stay inside its own new root: never within or around another one.
    if (CSyncRootPtr root = m_Engine->PathCache().FindProjectRootForPath(m_Path))
        throw CProjectConnectError("Project merge: path lies in a sync root: " + m_Path);
    std::string held;
    // The search above looks for a root that covers this path; this one looks the other way, for
    // roots lying beneath it, and fills held with what it found for the message.
    if (m_Engine->LocalUpdate().HoldsRoot(m_Path, 0, held))
        throw CProjectConnectError("Project merge: path holds " + held);
    CSyncItemPtr item(new CSyncItem(ITEM_TYPE_FOLDER, CPath(m_Path).Name()));
    item->set_parent_id(0);
    item->set_mtime(0);
    item->set_size(0);
    item->set_status(InSync);
    item->set_flags(FLAG_REQ_CONNECT);
    item->set_content_flags(0);
    item->set_srv_file_id(m_ProjectId);
    item->set_permissions(permissions);
    CSyncProjectPtr project(new CSyncProject());
    project->set_name(name);
    project->set_owner_id(owner);
    // Root, project, folder row and link option are committed together. An exception on the way
    // rolls them back, so a resume does not meet a project row that lacks its link option.
    sqlite3x::sqlite3_transaction transaction(m_Engine->SyncDb());
    CSyncRootPtr root =
        m_Engine->PathCache().CreateProjectRootForProjectPath(m_Path, FS_TYPE_REGULAR, EXTERNAL_PROJECT_FOLDER, false);
    project->set_root_id(root->id());
    m_Engine->ItemsDb().CreateProject(project.Get(), item.Get(), SRV_PROJECT_CREATE);
    m_Engine->ItemsDb().SetAttribute(*item, kLinkOptionAttribute, m_LinkOption);
    transaction.commit();
    return item;
}

// Turns the element's name into one usable on this file system. The name argument may be relied on
// only after a true return. Dot names are tested in the raw, the converted and the final form,
// because each step can change the text and "." or ".." would point at another folder.
bool CProjectConnect::ValidName(std::string& name) {
    const SProjectXmlElement& e = m_Parser.m_Element;
    const std::string converted = os::FilenameConvert(e.m_Name);
    if (converted.empty() || IsDotName(converted) || IsDotName(e.m_Name)) {
        VLOG(1, "Project XML element skipped, invalid name: id " << LogText(e.m_Id) << " name \""
                                                                  << LogText(e.m_Name) << "\"");
        return false;
    }
    name = os::ValidFilename(converted);
    return !name.empty() && !IsDotName(name);
}

// Returns the row for the current folder element, or null when it must be skipped; the caller then
// has to read past its subtree. A row with the same server id is reused unchanged if it is a
// folder under the same parent, which is how a resumed merge avoids duplicates. Under another
// parent it is left alone, so a listing cannot move existing rows.
CSyncItemPtr CProjectConnect::LoadFolderItem(long long parentId) {
    const SProjectXmlElement e = m_Parser.m_Element;
    std::string name;
    if (!ValidName(name)) return CSyncItemPtr();
    CItemsDb& items = m_Engine->ItemsDb();
    if (CSyncItemPtr existing = items.FindItemWithFileId(e.m_Id, std::string())) {
        if (existing->IsFolder() && existing->parent_id() == parentId) return existing;
        VLOG(1, "Project XML folder skipped, its id belongs elsewhere: " << existing->Dump());
        return CSyncItemPtr();
    }
    CSyncItemPtr item(new CSyncItem(ITEM_TYPE_FOLDER, name));
    item->set_parent_id(parentId);
    item->set_mtime(e.m_Date);
    item->set_size(e.m_Size);
    item->set_status(InSync);
    item->set_flags(0);
    item->set_content_flags(0);
    item->set_srv_file_id(e.m_Id);
    item->set_permissions(e.FolderPermissions());
    // The service's spelling is stored only when the local name had to differ from it.
    if (name != e.m_Name) item->set_original_name(e.m_Name);
    items.Create(item.Get(), NO_SYNC_OPERATION);
    return item;
}

CSyncItemPtr CProjectConnect::LoadFileItem(long long parentId, EItemPermissions permissions) {
    const SProjectXmlElement e = m_Parser.m_Element;
    // Counted before the name is checked, so skipped files also advance the progress figure.
    if (++m_FileCount % kProgressStep == 0) ReportStatus(PROJECT_CONNECT_PROGRESS, m_FileCount);
    std::string name;
    if (!ValidName(name)) return CSyncItemPtr();
    CItemsDb& items = m_Engine->ItemsDb();
    CSyncItemPtr item = items.FindItemWithFileId(e.m_Id, std::string());
    if (item && (item->IsFolder() || item->parent_id() != parentId)) {
        VLOG(1, "Project XML file skipped, its id belongs elsewhere: " << item->Dump());
        return CSyncItemPtr();
    }
    if (!item) {
        item = new CSyncItem(ITEM_TYPE_FILE, name);
        item->set_parent_id(parentId);
        item->set_mtime(e.m_Date);
        item->set_size(e.m_Size);
        item->set_srv_lut(e.m_Lut);
        item->set_status(InSync);
        item->set_flags(0);
        item->set_content_flags(0);
        item->set_srv_file_id(e.m_Id);
        // A file takes the permissions of its containing folder, passed in by the caller, while
        // folder rows take them from their own element.
        item->set_permissions(permissions);
        if (!e.m_Md5.empty()) item->set_md5(e.m_Md5);
        item->set_srv_last_mod_user_id(e.m_UserId);
        if (!e.m_Key.empty()) item->set_filekey(e.m_Key);
        if (name != e.m_Name) item->set_original_name(e.m_Name);
        items.Create(item.Get(), NO_SYNC_OPERATION);
    }
    // Runs for reused rows as well, so a resumed merge applies the locks of the current listing. A
    // lock id of 0 means no lock. A database error costs just the lock and the file's row stays;
    // other exceptions end the merge.
    if (e.m_LockId != 0) {
        try {
            CLockUpdate(m_Engine).LockFile(*item, true, e.m_LockId, e.m_LockUserId, e.m_LockUserName, e.m_LockTime,
                                           e.m_LockType, e.m_Details, e.m_LockExpires);
        } catch (const sqlite3x::database_error& error) {
            VLOG(4, "Failed to create lock: file ID " << item->srv_file_id() << " lock ID " << e.m_LockId << " user "
                                                      << LogText(e.m_LockUserName) << " locktime " << e.m_LockTime
                                                      << " keepfor " << e.m_LockExpires << ": " << error.what());
        }
    }
    return item;
}

// Creates rows from the listing alone, without looking at the disk. The open vector stands in for
// recursion: for a project P with folder A holding file f, it goes [P], [P, A], f is created under
// A, then [P] again at A's end, and the project's end returns. New rows are InSync, and local
// differences are not examined here.
void CProjectConnect::ProcessFolderAgentLive(long long folderId, EItemPermissions permissions) {
    struct SFrame {
        long long m_Id;
        EItemPermissions m_Permissions;
    };
    std::vector<SFrame> open{{folderId, permissions}};
    while (!open.empty()) {
        switch (m_Parser.ReadNext()) {
            case CProjectXmlParser::FOLDER_START: {
                const bool empty = m_Parser.m_Empty;
                CSyncItemPtr folder = LoadFolderItem(open.back().m_Id);
                if (!folder) {
                    if (!empty) SkipSubtree(m_Parser);
                    break;
                }
                // An empty folder has its row but is not pushed, as no end event would follow to
                // pop it.
                if (empty) break;
                if (open.size() >= kMaxDepth) throw CProjectConnectError("Project XML nested too deep");
                open.push_back({folder->id(), folder->permissions()});
                break;
            }
            case CProjectXmlParser::FILE:
                LoadFileItem(open.back().m_Id, open.back().m_Permissions);
                break;
            case CProjectXmlParser::FOLDER_END:
                open.pop_back();
                break;
            case CProjectXmlParser::PROJECT_END:
                return;
            default:
                throw CProjectConnectError(kInvalidElement);
        }
    }
}

void CProjectConnect::RequestScan(const std::string& path) {
    CMergeScanRelay& relay = CMergeScanRelay::Instance();
    relay.Expect(m_Token, path);
    if (TestRequester()) {
        TestRequester()(&relay, path);
        return;
    }
    if (CDirectoryScanner* scanner = m_Engine->DirectoryScanner()) scanner->AddScanRequest(&relay, path, false, 0);
    else VLOG(1, "Project merge: no directory scanner for " << LogText(path));
}

// Opens a folder and returns without reading its children; ProcessScanResult does that once the
// scan is in. It must be called before the next ReadNext, since m_Empty is taken from the element
// the parser still stands on.
void CProjectConnect::ProcessFolderServerLive(long long folderId, EItemPermissions permissions) {
    if (m_Open.size() >= kMaxDepth) throw CProjectConnectError("Project XML nested too deep");
    const std::string path = m_Engine->PathCache().PathIdToPath(folderId);
    auto folder = std::make_unique<SFolder>();
    folder->m_FolderId = folderId;
    folder->m_Path = path;
    folder->m_Permissions = permissions;
    folder->m_Empty = m_Parser.m_Empty;
    m_Open.push_back(std::move(folder));
    // The command is halted before the scan is requested, so that the restart in
    // ProcessFolderScanResult comes after the halt it undoes.
    if (m_Command) m_Command->HaltCommand(m_Engine->UpdateScheduler());
    RequestScan(path);
}

void CProjectConnect::ProcessFolderScanResult(const CDirectoryScannerResultPtr& result) {
    // A scan is requested only for the folder just pushed, so the result belongs to the top of
    // m_Open. A result that comes when nothing is open or the top is already scanned is ignored.
    if (m_Open.empty() || m_Open.back()->m_Scanned) return;
    SFolder& folder = *m_Open.back();
    folder.m_Result = result ? result : CDirectoryScannerResultPtr(new CDirectoryScannerResult());
    // A folder that could not be read is taken as empty.
    if (folder.m_Result->m_Error != 0) folder.m_Result->m_Entries.Clear();
    // The index is built over the entries of m_Result, and pairing later compares entry addresses,
    // so the result must be kept and its entries left unchanged until the folder is closed.
    folder.m_Index = std::make_unique<CDirectoryScanWrapper>(folder.m_Result->m_Entries);
    folder.m_Index->CalculateIndex();
    folder.m_Paired.clear();
    folder.m_Scanned = true;
    if (m_Command) m_Command->StartCommand(m_Engine->UpdateScheduler());
}

// Returns true when the merge is done and false when it must be called again, either after a scan
// or directly. Take a project with an empty folder A and a file f: the first call pushes A and
// returns false; after A's scan the second call closes A and returns false; the third goes on in
// the project folder, whose scan is kept, pairs f, meets the project's end and returns true.
bool CProjectConnect::ProcessScanResult() {
    if (m_Open.empty()) return true;
    if (!m_Open.back()->m_Scanned) return false;
    // No end event follows a folder written empty. It is closed without touching the parser,
    // because the next element already belongs to the parent.
    if (m_Open.back()->m_Empty) {
        ProcessRemainingFolderEntries(*m_Open.back());
        m_Open.pop_back();
        return m_Open.empty();
    }
    for (;;) {
        SFolder& folder = *m_Open.back();
        switch (m_Parser.ReadNext()) {
            case CProjectXmlParser::FILE:
                if (CSyncItemPtr item = LoadFileItem(folder.m_FolderId, folder.m_Permissions)) PairItem(folder, *item);
                break;
            case CProjectXmlParser::FOLDER_START: {
                const bool empty = m_Parser.m_Empty;
                CSyncItemPtr item = LoadFolderItem(folder.m_FolderId);
                if (!item) {
                    if (!empty) SkipSubtree(m_Parser);
                    break;
                }
                // Done before descending, so the local directory counts as paired and the parent's
                // closing pass does not treat it as left over.
                PairItem(folder, *item);
                ProcessFolderServerLive(item->id(), item->permissions());
                return false;
            }
            case CProjectXmlParser::FOLDER_END:
                ProcessRemainingFolderEntries(folder);
                m_Open.pop_back();
                return m_Open.empty();
            case CProjectXmlParser::PROJECT_END:
                ProcessRemainingFolderEntries(folder);
                m_Open.pop_back();
                return true;
            default:
                throw CProjectConnectError(kInvalidElement);
        }
    }
}

// Looks up the local entry for a listed item and lets the link option decide the row's state.
// Marking the entry as paired is what protects it from ProcessRemainingFolderEntries. Under
// LINK_ALL_FILES_LATEST_VERSION replaced stays false, so no file is moved to the Trash from here.
void CProjectConnect::PairItem(SFolder& folder, CSyncItem& item) {
    const CDirectoryEntry* entry = nullptr;
    if (folder.m_Index) {
        entry = item.has_name() ? folder.m_Index->FindByName(item.name(), true)
                                : folder.m_Index->FindByName(item.server_name(), false);
    }
    if (entry) folder.m_Paired.insert(entry);
    sqlite3x::sqlite3_transaction transaction(m_Engine->SyncDb());
    bool replaced = false;
    if (m_LinkOption == LINK_ALL_FILES_LATEST_VERSION) ProcessAllFilesLatestVersionLive(item, entry);
    else replaced = ProcessServerLive(item, entry);
    transaction.commit();
    // Only once the row says the service's version is wanted: the row then stands for the file
    // (the download puts it back), and nothing here is lost if the agent stops in between.
    if (replaced && m_LinkOption == LINK_SERVER_LIVE) MoveToUserTrash(folder.m_Path + "/" + entry->m_Name);
}

// A folder that exists, or a file with the same modification time, is a match and its row is left
// as it is; size is not compared. With 500 in the listing, a local time of 480 or 520 both make
// the row ServerDirty. Returns true only when a differing local file is to give way to the
// service's version.
bool CProjectConnect::ProcessServerLive(CSyncItem& item, const CDirectoryEntry* entry) {
    bool replaced = false;
    if (entry) {
        if (item.IsFolder() || item.mtime() == entry->m_ModificationTime) return false;
        item.set_status(ServerDirty);
        item.set_flags(FLAG_MISSING);
        // Records the time and size of the file now on disk in place of those from the listing.
        item.set_mtime(entry->m_ModificationTime);
        item.set_size(entry->m_Size);
        replaced = true;
    } else {
        item.set_status(ServerDirty);
        // set_flags replaces the whole set: a folder absent locally is marked for update, a file
        // as missing.
        item.set_flags(item.IsFolder() ? FLAG_REQ_UPDATE : FLAG_MISSING);
    }
    m_Engine->ItemsDb().Update(&item, NO_SYNC_OPERATION);
    return replaced;
}

void CProjectConnect::MoveToUserTrash(const std::string& path) {
    // The scan's names are plain, but a folder on the way may have been swapped for a link since.
    if (!IsConfinedBelow(m_Path, path)) {
        VLOG(1, "Project merge: not moved to the Trash, outside the project folder: " << LogText(path));
        return;
    }
    const os::EStatusCode status = os::MoveToTrash(path);
    if (status == os::kSuccess) {
        ++m_MovedToTrash;
        VLOG(4, "Project merge: moved to the Trash: " << LogText(path));
    } else if (status != os::kFileNotFound) {
        // Left in place: the sync then moves it to the root's trash as before.
        VLOG(2, "Project merge: moving to the Trash failed (" << status << "): " << LogText(path));
    }
}

// A strictly newer local file wins. With 500 in the listing, a local time of 520 makes the row
// AgentDirty, 500 leaves it untouched and 480 makes it ServerDirty through ProcessServerLive,
// which also handles folders and items with no local entry.
void CProjectConnect::ProcessAllFilesLatestVersionLive(CSyncItem& item, const CDirectoryEntry* entry) {
    if (entry && !item.IsFolder() && item.mtime() < entry->m_ModificationTime) {
        item.set_status(AgentDirty);
        m_Engine->ItemsDb().Update(&item, NO_SYNC_OPERATION);
        return;
    }
    ProcessServerLive(item, entry);
}

// Handles local entries that no listed item claimed. Only LINK_SERVER_LIVE drops them; under the
// other options they are left as they are. It must run after the folder's last element has been
// paired, or listed files would be taken for leftovers.
void CProjectConnect::ProcessRemainingFolderEntries(SFolder& folder) {
    if (m_LinkOption != LINK_SERVER_LIVE || !folder.m_Result) return;
    CSyncItemPtr parent = m_Engine->ItemsDb().Load(folder.m_FolderId);
    if (!parent) return;
    CProjectFolderManager& folders = m_Engine->ProjectFolders();
    std::vector<CDirectoryEntry*> remaining;
    folder.m_Result->m_Entries.ForEach([&](CDirectoryEntry* entry) {
        if (!folder.m_Paired.count(entry)) remaining.push_back(entry);
    });
    std::vector<std::string> dropped;
    sqlite3x::sqlite3_transaction transaction(m_Engine->SyncDb());
    for (CDirectoryEntry* entry : remaining) {
        const bool directory = S_ISDIR(entry->m_Mode);
        // Names starting with a dot, and those the project folder manager does not store, get no
        // row and stay on disk.
        if (entry->m_Name.empty() || entry->m_Name[0] == '.') continue;
        if (directory ? !folders.IsFolderNameStored(entry->m_Name) : !folders.IsFileNameStored(entry->m_Name)) continue;
        CSyncItemPtr item = m_Engine->LocalUpdate().BuildNewItem(parent.Get(), *entry);
        if (!item) continue;
        // The entry gets a row that is already pending deletion, so its removal stays recorded if
        // the agent stops before the files are moved. The moves wait until the commit below for
        // that reason.
        item->set_status(PendingDelete);
        item->set_flags(directory ? uint32_t(FLAG_UNSUBSCRIBE) : 0u);
        m_Engine->ItemsDb().Create(item.Get(), NO_SYNC_OPERATION);
        // A folder's removal already sends what the service never had to the user's Trash.
        if (!directory) dropped.push_back(folder.m_Path + "/" + entry->m_Name);
    }
    transaction.commit();
    for (const std::string& path : dropped) MoveToUserTrash(path);
}

// Ends the connect for good: once the flag is cleared, ProcessProject takes the project as already
// connected, so this must not be called while the merge should remain resumable. The parser is
// closed before its file is removed, and rmdir takes the hidden folder only if nothing else is in
// it.
void CProjectConnect::CleanupFolder() {
    try {
        m_Parser.Close();
    } catch (const std::exception& e) {
        VLOG(3, "Closing the project XML reader failed: " << e.what());
    }
    const std::string hidden = m_Path + "/" + kHiddenFolder;
    ::unlink((hidden + "/" + kListingFile).c_str());
    ::rmdir(hidden.c_str());
    m_Open.clear();
    // The notice is sent at most once, even if clean-up runs again, and counts only files that
    // really reached the Trash.
    if (m_MovedToTrash > 0 && !m_TrashNoticeSent) {
        m_TrashNoticeSent = true;
        VLOG(3, "Project merge: " << m_MovedToTrash << " local files of " << LogText(m_Path)
                                  << " moved to the user's Trash");
        if (CItemStatusClient* client = m_Engine->ItemStatusClient())
            client->NotifyDroppedChanges(MERGED_FILES_MOVED_TO_TRASH, m_Path, m_MovedToTrash);
    }
    // No project row was found or created if the merge failed early, so there is no flag to clear.
    // Otherwise the row is loaded afresh, so the update does not write back older values held in
    // m_ProjectItem.
    if (!m_ProjectItem) return;
    CSyncItemPtr item = m_Engine->ItemsDb().Load(m_ProjectItem->id());
    if (item && item->HasFlag(FLAG_REQ_CONNECT)) {
        item->ClearFlag(FLAG_REQ_CONNECT);
        m_Engine->ItemsDb().Update(item.Get(), NO_SYNC_OPERATION);
    }
}

}  // namespace velko::sync
