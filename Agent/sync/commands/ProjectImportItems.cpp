// The building half of the import command: the stored listing is walked a second time, one node
// per scheduler run; each listed folder is made on disk and recorded, each listed file whose
// content the import database offers is moved from the import folder into its place and
// recorded. Files without a local copy are only counted: they come down later by normal syncing.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>

#include "Agent/sync/commands/CreateProjectRequest.h"
#include "Agent/sync/commands/ProjectImportCommand.h"
#include "Agent/sync/commands/RequestAnswers.h"
#include "Agent/sync/engine/CommandContext.h"
#include "Agent/sync/engine/UpdateEngine.h"
#include "Agent/sync/engine/UpdateScheduler.h"
#include "Agent/sync/store/ItemsDb.h"
#include "Agent/sync/update/ServerUpdate.h"
#include "common/base/Logger.h"
#include "common/base/SwallowedException.h"
#include "common/text/ResumableMd5.h"

namespace velko::sync {

namespace {

// The name a listed item gets on disk; empty when the listing gave none that can be one.
std::string ImportName(const std::string& listed) {
    // An empty listed name is answered before any conversion, so BuildFolder and BuildFile have a
    // single empty result to test for.
    return listed.empty() ? std::string() : os::ValidFilename(os::FilenameConvert(listed));
}

// Lower-case hexadecimal MD5 of a regular file (not through a link); empty when it cannot be read.
std::string FileMd5(const std::string& path) {
    // O_NOFOLLOW makes the open fail when the last path component is a symbolic link, so a link
    // gets the same empty answer as an unreadable file.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return {};
    CResumableMd5 md5;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        // A read interrupted by a signal before it delivered data is simply repeated; errno means
        // something only when read gave a negative result.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            ::close(fd);
            return {};
        }
        // Zero bytes is the end of the file. A file without content therefore still gets the
        // digest of no data, while the empty string stands for failure.
        if (n == 0) break;
        md5.Update(buffer, size_t(n));
    }
    ::close(fd);
    return md5.Final();
}

// Hexadecimal digests may differ in letter case. The length test comes first because std::equal
// would otherwise read past the end of a shorter b, and the unsigned char parameters keep
// std::tolower within its defined range.
bool EqualNoCase(const std::string& a, const std::string& b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) { return std::tolower(x) == std::tolower(y); });
}

}  // namespace

// Reads just the project's start node and leaves the parser standing behind it, so ImportItems
// goes on with the project's first child. An empty item from BuildProjectFolder ends the command.
void CProjectImportCommand::ImportProject(CCommandContext& context) {
    CSyncItemPtr project = BuildProjectFolder(context);
    if (project) {
        m_Status = import_items;
        Scheduler(context).SetEpsilonDelay(this);
        return;
    }
    // The row keeps stage 4: the next run tries the project folder again.
    RevertSubscription(context);
    End(context);
}

// Answers the project's item, whether found from an earlier run or just created, and an empty
// pointer on failure. A project with content also becomes the bottom of the folder stack that the
// later nodes are built under.
CSyncItemPtr CProjectImportCommand::BuildProjectFolder(CCommandContext& context) {
    if (m_Parser.ReadNext() != CProjectXmlParser::PROJECT_START) {
        VLOG(1, "Sync project import: listing of " << m_Project.m_ProjectId << " does not start with its project");
        Notify(context, IMPORT_PROJECT_FOLDER_FAILED, StatusMap(os::kFailure));
        return {};
    }
    const SProjectXmlElement project = m_Parser.m_Element;
    const bool empty = m_Parser.m_Empty;
    if (CSyncItemPtr item = CheckAlreadyImported(context, project.m_Id)) {
        // An empty element has no end node of its own. Pushing it would leave an entry on the
        // stack that no later PopFolder belongs to.
        if (!empty) PushFolder(item);
        return item;
    }
    CUpdateEngine* engine = Engine(context);
    std::string ownerName;
    CSyncConfigPtr config = engine->Config();
    // The owner's name is looked up only for a project of another user, or when there is no
    // configuration to compare with; otherwise it stays empty.
    if (!config || project.m_UserId != config->UserId())
        ownerName = engine->ListsManager().Users().Username(project.m_UserId);
    // Into the master folder whose import this is: without a record of its root the project
    // would be made in the default master folder.
    long long rootId = -1;
    // rootId ends as -1 when no master project folder has this path, 0 when the match is the
    // default one, and the root's own id otherwise. Only -1 leaves the project's root unset.
    engine->ProjectsDb().TraverseRoots([&](CSyncRoot* root) {
        if (root->root_type() == MASTER_PROJECT_FOLDER && root->path() == m_RootPath)
            rootId = root->is_default() ? 0 : root->id();
    });
    if (rootId >= 0) EngineServerUpdate(engine).SetProjectRoot(project.m_Id, rootId);
    std::string name = project.m_Name;
    const os::EStatusCode status = CCreateProjectRequest::Create(engine, project.m_Id, name, project.m_UserId,
                                                                 ownerName, project.FolderPermissions(), false, false, 0);
    if (status != os::kSuccess) {
        Notify(context, IMPORT_PROJECT_FOLDER_FAILED, StatusMap(status));
        return {};
    }
    // Create answers only a status, so the item is fetched by its server id. It can still be
    // missing here, and ImportProject then treats the project as failed.
    CSyncItemPtr item = CheckAlreadyImported(context, project.m_Id);
    if (item && !empty) PushFolder(item);
    return item;
}

// Handles one node and schedules the next run in either case. Once ProcessBulk answers false, the
// row is written with stage 5 before the command changes to its next state.
void CProjectImportCommand::ImportItems(CCommandContext& context) {
    if (!ProcessBulk(context)) {
        m_Project.m_Status = 5;
        WriteRow();
        m_Status = request_sync_init;
    }
    Scheduler(context).SetEpsilonDelay(this);
}

bool CProjectImportCommand::ProcessBulk(CCommandContext& context) {
    const int event = m_Parser.ReadNext();
    switch (event) {
        case CProjectXmlParser::FOLDER_START:
            BuildFolder(context);
            return true;
        case CProjectXmlParser::FOLDER_END:
            // This end node belongs to the folder on top of the stack: skipped folders have their
            // end node consumed by SkipRestOfFolder and empty ones are not pushed.
            PopFolder();
            return true;
        case CProjectXmlParser::FILE:
            BuildFile(context);
            return true;
        case CProjectXmlParser::PROJECT_END:
            return false;
        default:
            VLOG(1, "Sync project import: invalid node " << event);
            return false;
    }
}

// Lookup by server id is what lets the listing be walked again after an interruption: a node whose
// item is already recorded is answered from the database instead of being built twice.
CSyncItemPtr CProjectImportCommand::CheckAlreadyImported(CCommandContext& context, const std::string& serverId) {
    if (serverId.empty()) return {};
    CSyncItemPtr item = Engine(context)->ItemsDb().FindItemWithFileId(serverId, std::string());
    if (item) VLOG(3, "Sync Import: item already in db: " << item->Dump());
    return item;
}

// Makes the folder the parent for the nodes that follow. Call it only for a non-empty element
// whose start node was the last one read: a folder pending deletion is skipped from exactly that
// position, and since its end node is then consumed, it is popped right here.
void CProjectImportCommand::PushFolder(CSyncItemPtr item) {
    m_Folder = item;
    m_Stack.push_back(item);
    if (item->status() == PendingDelete) {
        VLOG(3, "Detected delete during import - skipping: " << item->Dump());
        SkipRestOfFolder();
        PopFolder();
    }
}

// Keeps m_Folder equal to the top of m_Stack, or empty when the stack is; popping an empty stack
// is harmless.
void CProjectImportCommand::PopFolder() {
    if (!m_Stack.empty()) m_Stack.pop_back();
    m_Folder = m_Stack.empty() ? CSyncItemPtr() : m_Stack.back();
}

void CProjectImportCommand::SkipRestOfFolder() {
    if (m_Parser.m_Empty) return;
    // Counts the open folders, starting with the one just entered. For a folder A holding B and an
    // empty C: B's start gives 2, B's end 1, C changes nothing, and A's end gives 0 and stops the
    // loop.
    int depth = 1;
    while (depth > 0) {
        switch (m_Parser.ReadNext()) {
            case CProjectXmlParser::FOLDER_START:
                if (!m_Parser.m_Empty) ++depth;
                break;
            case CProjectXmlParser::FOLDER_END:
                --depth;
                break;
            case CProjectXmlParser::FILE:
                break;
            default:
                throw CProjectXmlException("Unexpected node in SkipToEndOfFolder");
        }
    }
}

// Throws instead of answering an empty path, because the callers append "/" and a name: an empty
// path would turn "x" into "/x", at the root of the file system.
std::string CProjectImportCommand::CurrentFolderPath(CCommandContext& context) {
    if (!m_Folder) throw CProjectXmlException("Listed item outside a folder");
    const std::string path = Engine(context)->PathCache().Path(m_Folder.Get());
    if (path.empty()) throw CProjectXmlException("Folder without a local path");
    return path;
}

CSyncItemPtr CProjectImportCommand::BuildFolder(CCommandContext& context) {
    // A copy, because SkipRestOfFolder and PushFolder may read further nodes while the handlers
    // below still log this folder's id.
    const SProjectXmlElement folder = m_Parser.m_Element;
    const bool empty = m_Parser.m_Empty;
    CSyncItemPtr item;
    // Set just before a skip. If that skip throws, the handler passes the exception on instead of
    // trying to skip the same folder again.
    bool skipping = false;
    try {
        item = CheckAlreadyImported(context, folder.m_Id);
        if (!item) {
            const std::string name = ImportName(folder.m_Name);
            if (name.empty() || folder.m_Id.empty() || !m_Folder) {
                VLOG(1, "Sync Import: folder skipped, no usable name or id: id " << folder.m_Id);
                skipping = true;
                SkipRestOfFolder();
                return {};
            }
            item = new CSyncItem(m_Folder->id(), ITEM_TYPE_FOLDER, InSync, name, folder.m_Id, std::string(),
                                 folder.FolderPermissions(), 0, 0);
            item->UpdateOriginalName(folder.m_Name);
            // Must come before CreateFolder, which builds the path on disk from the item's name.
            Engine(context)->ItemsDb().MakeUniqueInFolder(item.Get());
            if (!CreateFolder(context, item.Get())) {
                skipping = true;
                SkipRestOfFolder();
                return {};
            }
        }
        if (!empty) PushFolder(item);
        return item;
    } catch (const CProjectXmlException&) {
        // The listing itself ends inside the folder: nothing more can be read.
        if (skipping) throw;
        VLOG(1, "Sync Import: exception - skipping: " << (item ? item->Dump() : folder.m_Id));
        // Reached also when CurrentFolderPath found no local path. The listing is still readable
        // then, so only this subtree is lost and the walk goes on with the next sibling.
        SkipRestOfFolder();
    } catch (const std::exception& e) {
        VLOG(1, "Sync Import: exception - skipping: " << (item ? item->Dump() : folder.m_Id) << ": " << e.what());
        SkipRestOfFolder();
    }
    return {};
}

// Success is judged by what is on disk afterwards, not by the status of the creation, which serves
// only as the reported error.
bool CProjectImportCommand::CreateFolder(CCommandContext& context, CSyncItem* item) {
    const std::string path = CurrentFolderPath(context) + "/" + item->server_name();
    const os::EStatusCode created = os::CreateFolder(path);
    CDirectoryEntry entry;
    int error = os::kSuccess;
    // A folder already there counts as made; anything else under the name (a file, a link) does
    // not.
    if (entry.Load(path) == 0 && S_ISDIR(entry.m_Mode)) {
        EngineServerUpdate(Engine(context)).ImportItem(item, entry);
    } else {
        // If creation claimed success and yet no folder is there, kFailure is reported, so this
        // branch cannot end as a success.
        error = created != os::kSuccess ? created : os::kFailure;
    }
    StringMap map = StatusMap(error);
    map["folder_path"] = path;
    map["folderid"] = item->srv_file_id();
    Notify(context, IMPORT_FOLDER, map);
    return error == os::kSuccess;
}

CSyncItemPtr CProjectImportCommand::BuildFile(CCommandContext& context) {
    // A reference is enough here, unlike in BuildFolder: no further node is read before this
    // function returns.
    const SProjectXmlElement& file = m_Parser.m_Element;
    CSyncItemPtr item;
    try {
        item = CheckAlreadyImported(context, file.m_Id);
        // A file recorded by an earlier run is left alone; ProcessFile, with its move and its
        // counting, does not run for it.
        if (item) return item;
        const std::string name = ImportName(file.m_Name);
        if (name.empty() || file.m_Id.empty() || !m_Folder) {
            VLOG(1, "Sync Import: file skipped, no usable name or id: id " << file.m_Id);
            return {};
        }
        // Files take the permissions of their parent folder, whereas folders take them from their
        // own listed element.
        item = new CSyncItem(m_Folder->id(), ITEM_TYPE_FILE, InSync, name, file.m_Id, file.m_Lut,
                             m_Folder->permissions(), 0, 0);
        item->set_mtime(file.m_Date);
        item->set_size(file.m_Size);
        item->set_md5(file.m_Md5);
        item->set_filekey(file.m_Key);
        item->set_srv_last_mod_user_id(file.m_UserId);
        item->UpdateOriginalName(file.m_Name);
        Engine(context)->ItemsDb().MakeUniqueInFolder(item.Get());
        ProcessFile(context, item.Get());
        return item;
    } catch (const std::exception& e) {
        // One failing file does not stop the import. A file has no children, so there is nothing
        // to skip in the listing.
        VLOG(1, "Sync Import: exception - skipping item: " << (item ? item->Dump() : file.m_Id) << ": " << e.what());
    }
    return {};
}

void CProjectImportCommand::ProcessFile(CCommandContext& context, CSyncItem* item) {
    const std::string destination = CurrentFolderPath(context) + "/" + item->server_name();
    StringMap map = StatusMap(0);
    map["file_path"] = destination;
    map["fileid"] = item->srv_file_id();
    const std::string source = m_Import.FindFile(item->md5(), item->size());
    if (source.empty()) {
        Notify(context, IMPORT_FILE_NOT_FOUND, map);
    } else {
        CDirectoryEntry entry;
        // The database row may be out of date, so the file itself must still be a regular one of
        // the listed size. If not, it was either moved by an interrupted run, which AdoptMovedFile
        // checks, or its row is dropped.
        if (entry.Load(source) != 0 || !S_ISREG(entry.m_Mode) || entry.m_Size != item->size()) {
            if (!AdoptMovedFile(context, item, source, destination, map)) {
                VLOG(3, "Sync Import: local copy gone or changed, row dropped: " << source);
                m_Import.RemoveFile(source);
            }
        } else {
            os::SetFileTime(source, item->mtime());
            // Loaded again because the line above changed the file's time and this entry is what
            // gets recorded with the item.
            entry.Load(source);
            // Never over a file already at the destination: that one is the user's too.
            int error = os::RenameNoOverride(source, destination);
            if (error == os::kSuccess) {
                TestPoint("import-file-moved");
                // The item before the row: a crash between the two leaves a row whose file has
                // gone (dropped on the next run), never a file in the project without its item.
                try {
                    EngineServerUpdate(Engine(context)).ImportItem(item, entry);
                } catch (...) {
                    LogCurrentException("Sync Import: item not recorded; passing on", 4);
                    // Not recorded: the file goes back where the next run finds it.
                    if (os::RenameNoOverride(destination, source) != os::kSuccess)
                        VLOG(1, "Sync Import: cannot move " << destination << " back to " << source);
                    // Leaves before the row is removed, so the row still points to the source.
                    // BuildFile catches and logs the exception.
                    throw;
                }
                m_Import.RemoveFile(source);
            } else {
                VLOG(1, "Sync Import: cannot move " << source << " to " << destination << ": " << error);
            }
            map["error"] = std::to_string(error);
            map["size"] = std::to_string(entry.m_Size);
            Notify(context, IMPORT_FILE, map);
        }
    }
    // Counts files that were moved, not found, dropped or could not be renamed alike; only an
    // exception bypasses it.
    ++m_Project.m_ProcessedFiles;
    m_Project.m_ProcessedSize += item->size();
}

// Finishes a move that was cut off between the rename and the recording of the item. Answers true
// only when the item was recorded here; on false nothing has been changed and the caller drops the
// row.
bool CProjectImportCommand::AdoptMovedFile(CCommandContext& context, CSyncItem* item, const std::string& source,
                                           const std::string& destination, StringMap& map) {
    struct stat st {};
    // Only ENOENT proves that the source is gone. A link counts as present, since lstat does not
    // follow it, and other errors such as a denied access leave the question open.
    if (::lstat(source.c_str(), &st) == 0 || errno != ENOENT) return false;
    CDirectoryEntry entry;
    // Type and size are compared first, so the whole file is hashed only when they already match.
    if (entry.Load(destination) != 0 || !S_ISREG(entry.m_Mode) || entry.m_Size != item->size()) return false;
    // Only the listed content: a file the user put there meanwhile stays theirs.
    if (!EqualNoCase(FileMd5(destination), item->md5())) return false;
    VLOG(3, "Sync Import: " << destination << " was moved before a restart, recorded now");
    // Same order as in ProcessFile, the item before the row: if recording throws, the row is still
    // there for another attempt.
    EngineServerUpdate(Engine(context)).ImportItem(item, entry);
    m_Import.RemoveFile(source);
    map["error"] = "0";
    map["size"] = std::to_string(entry.m_Size);
    Notify(context, IMPORT_FILE, map);
    return true;
}

}  // namespace velko::sync
