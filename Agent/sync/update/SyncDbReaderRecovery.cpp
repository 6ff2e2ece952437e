/*
 * Rebuilds the database records of one project from an XML listing and matches them with what is
 * on disk. ProcessMemory first runs CheckListing over the whole buffer with a parser of its own,
 * so a badly formed listing throws before a record is touched, and then ProcessProject settles the
 * project's root item and ProcessFolder walks the rest. Each usable element is matched to a stored
 * item by LoadItem and updated, or created if there is no match; children a known folder no longer
 * lists are deleted when that folder closes. The helpers read the current element straight from
 * m_Parser, so the parser must not advance until an element is fully handled. Update scheduling
 * and folder status updates stay paused for the lifetime of the reader object.
 */
#include "Agent/sync/update/SyncDbReaderRecovery.h"

#include <sys/stat.h>

#include "Agent/sync/commands/LockUpdate.h"
#include "Agent/sync/engine/ContentReqType.h"
#include "Agent/sync/engine/FileCache.h"
#include "Agent/sync/engine/SyncErrors.h"
#include "Agent/sync/engine/UpdateEngine.h"
#include "Agent/sync/engine/UpdateScheduler.h"
#include "Agent/sync/update/LocalUpdate.h"
#include "common/base/Logger.h"
#include "common/os/FileSystem.h"
#include "common/text/Strings.h"

namespace velko::sync {

namespace {

constexpr char kInvalidElement[] = "Invalid element reading project XML";

// Restores the item-creation logging, also when an exception passes.
class CCreateLogsSuspended {
public:
    // Keeping the earlier state lets one instance nest inside another: the inner one puts back
    // what it found instead of switching logging on.
    CCreateLogsSuspended() : m_Previous(CSyncItem::suspend_create_logs()) {}
    ~CCreateLogsSuspended() { CSyncItem::resume_create_logs(m_Previous); }
    // A copy would restore the logging state a second time, possibly while the first instance
    // still needs it suspended.
    CCreateLogsSuspended(const CCreateLogsSuspended&) = delete;
    CCreateLogsSuspended& operator=(const CCreateLogsSuspended&) = delete;

private:
    bool m_Previous;
};

// "/a/b" and "b" both give "b", while "/a/b/" gives an empty string, so a path must come without a
// trailing slash to yield a name.
std::string LastComponent(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool IsDotName(const std::string& name) { return name == "." || name == ".."; }

}  // namespace

// Brings the status in line with the pair of names, where name() is the local one and
// server_name() the one the listing asks for. With only one of them set there is nothing to
// compare. Callers must have settled the status first, because the outcome depends on it, and must
// store the item afterwards, because nothing is saved here.
void CheckItemName(CSyncItem& item) {
    if (!item.has_name() || !item.has_server_name()) return;
    const bool equal = item.name() == item.server_name();
    switch (item.status()) {
        case InSync:
            if (equal) {
                item.set_server_name_null();
            } else {
                // An item named "a" locally and "b" in the listing cannot stay InSync: it becomes
                // ServerDirty with a rename request. set_flags replaces the whole flag set, so
                // flags from before are dropped.
                item.set_status(ServerDirty);
                item.set_flags(FLAG_REQ_RENAME | FLAG_RECOVERY);
            }
            break;
        case AgentDirty:
            // The status stays AgentDirty here and SetFlag only adds the rename request, so the
            // flags for other outstanding work survive.
            if (equal) item.set_server_name_null();
            else if (!item.HasFlag(FLAG_NOTIFY_RENAME | FLAG_REQ_RENAME)) item.SetFlag(FLAG_REQ_RENAME);
            break;
        case ServerDirty:
        case PendingUpdate:
            break;
        case AgentObsolete:
            item.set_name_null();
            break;
        case DirtyRejected:
        case NewPlaceholder:
        case PendingDelete:
            // UpdateFolder and UpdateFile turn these three states into InSync before they call
            // this function, so for them a name difference is handled by the InSync case.
            item.set_flags(FLAG_RECOVERY);
            item.set_server_name_null();
            break;
    }
}

// Runs as the callback of a folder traversal and only collects. Copies are kept so that no record
// is deleted while the traversal is still going on. Children already in PendingDelete are left to
// that state.
void DeleteMissingOp::operator()(CSyncItem* child) {
    if (m_Seen.count(child->id()) || child->status() == PendingDelete) return;
    m_Missing.emplace_back(new CSyncItem(*child));
}

// Must be called after the traversal has returned. The list is emptied at the end, so a second
// call deletes nothing.
void DeleteMissingOp::DeleteCollected() {
    for (CSyncItemPtr& item : m_Missing) {
        VLOG(4, "Delete missing: " << item->Dump());
        m_Items.Delete(item.Get(), NO_SYNC_OPERATION);
    }
    m_Missing.clear();
}

CSyncDbReaderRecovery::CSyncDbReaderRecovery(CUpdateEngine* engine, const std::string& projectPath,
                                             const std::string& projectId, EFsType fsType, ESyncRootType rootType,
                                             bool isDefault, bool full)
    : m_Engine(engine),
      m_ProjectPath(projectPath),
      m_ProjectId(projectId),
      m_FsType(fsType),
      m_RootType(rootType),
      m_IsDefault(isDefault),
      m_Full(full) {
    // The destructor undoes both pauses, also when a recovery ends in an exception, so the object
    // should not be kept longer than the recovery takes.
    m_Engine->UpdateScheduler().Pause();
    m_Engine->FolderStatusManager().PauseStatusUpdate();
}

CSyncDbReaderRecovery::~CSyncDbReaderRecovery() {
    m_Engine->UpdateScheduler().Resume();
    m_Engine->FolderStatusManager().ResumeStatusUpdate();
}

// Can be called again on the same object, since it closes the previous document first; a failure
// to close is only logged and does not stop the new run. The buffer is read twice, once for the
// check and once for the real walk, so it must stay unchanged throughout the call.
void CSyncDbReaderRecovery::ProcessMemory(const char* data, size_t size) {
    try {
        m_Parser.Close();
    } catch (const CXmlReaderException& e) {
        VLOG(3, "Closing the previous project XML reader failed: " << e.what());
    }
    CheckListing(data, size);
    if (!m_Parser.OpenMemoryMarkingNul(data, size)) throw CSyncDbRecoveryError("Failed to parse sync db XML");
    ProcessProject();
}

// Dry run that accepts the same event sequence as ProcessFolder but never touches the database. A
// nesting or element error found halfway through the real walk would leave the project partly
// rebuilt.
void CSyncDbReaderRecovery::CheckListing(const char* data, size_t size) {
    CProjectXmlParser parser;
    if (!parser.OpenMemoryMarkingNul(data, size)) throw CSyncDbRecoveryError("Failed to parse sync db XML");
    if (parser.ReadNext() != CProjectXmlParser::PROJECT_START)
        throw CSyncDbRecoveryError("Could not found project element");
    if (parser.m_Element.m_Id != m_ProjectId) throw CSyncDbRecoveryError("Project ID mismatch");
    // An empty element is not followed by an end event, so waiting for one here would run past the
    // project.
    if (parser.m_Empty) return;
    // Open folders below the project, counted as the walk stacks them.
    size_t depth = 0;
    for (;;) {
        switch (parser.ReadNext()) {
            case CProjectXmlParser::FOLDER_START:
                if (parser.m_Empty) break;
                // The walk's stack also holds the project, so depth + 1 here equals open.size()
                // there, and both limits must change together. If kMaxDepth were 3, the project
                // and two nested folders would pass, and a non-empty third level would throw.
                // Empty folders are never stacked and so are not limited.
                if (depth + 1 >= kMaxDepth) throw CSyncDbRecoveryError("Project XML nested too deep");
                ++depth;
                break;
            case CProjectXmlParser::FILE:
                break;
            case CProjectXmlParser::PROJECT_END:
            case CProjectXmlParser::FOLDER_END:
                // An end event with no folder open closes the project itself, and whatever follows
                // it is not read.
                if (depth == 0) return;
                --depth;
                break;
            default:
                throw CSyncDbRecoveryError(kInvalidElement);
        }
    }
}

void CSyncDbReaderRecovery::ProcessProject() {
    if (m_Parser.ReadNext() != CProjectXmlParser::PROJECT_START)
        throw CSyncDbRecoveryError("Could not found project element");
    const SProjectXmlElement project = m_Parser.m_Element;
    if (project.m_Id != m_ProjectId) throw CSyncDbRecoveryError("Project ID mismatch");
    CItemsDb& items = m_Engine->ItemsDb();
    // A full rebuild drops the old root item before anything is created, because from then on
    // LoadItem is bypassed and each listed element gets a new record.
    if (m_Full) {
        VLOG(3, "Full rebuild of project, deleting all project records...");
        if (CSyncItemPtr old = items.FindItemWithFileId(m_ProjectId, std::string()))
            items.Delete(old.Get(), NO_SYNC_OPERATION);
    }
    VLOG(3, "Starting project recovery: ID " << m_ProjectId << " owner ID " << project.m_UserId << " path "
                                             << m_ProjectPath);
    // Lives until the end of the method, so it covers the root item and the whole walk.
    CCreateLogsSuspended quiet;
    const EItemPermissions permissions = project.FolderPermissions();
    CSyncItemPtr root = UpdateProjectItem(project.m_Name, project.m_UserId, permissions);
    // m_Full is passed as the new-folder mark: after a full rebuild there are no leftover children
    // to look for in the project folder.
    ProcessFolder(root->id(), permissions, m_Full);
    // Comes after the walk so that the hierarchy and the sizes are computed from the finished
    // records. The root is loaded afresh, and both steps are left out if it is gone.
    if (CSyncItemPtr reloaded = items.Load(root->id())) {
        m_Engine->UpdateScheduler().ReloadFolderHierarchy(reloaded.Get());
        m_Engine->FolderStatusDb().RecalculateLocalSizeTree(reloaded->id());
    }
}

// Finds or creates the root item, then makes sure a project record points to it. The parser must
// still stand on the project element, because UpdateFolder and CreateFolder read its local name.
CSyncItemPtr CSyncDbReaderRecovery::UpdateProjectItem(const std::string& name, long long ownerId,
                                                      EItemPermissions permissions) {
    CItemsDb& items = m_Engine->ItemsDb();
    CSyncItemPtr item = items.FindItemWithFileId(m_ProjectId, std::string());
    if (item) {
        VLOG(4, "Found: " << item->Dump());
        // A project root has to be a folder with parent 0. A record with the same id that breaks
        // either rule is deleted and replaced instead of being converted.
        if (!item->IsFolder()) {
            VLOG(4, "Item type mismatch");
            items.Delete(item.Get(), NO_SYNC_OPERATION);
            item = nullptr;
        } else if (item->parent_id() != 0) {
            VLOG(4, "Folder is not project folder");
            items.Delete(item.Get(), NO_SYNC_OPERATION);
            item = nullptr;
        }
    }
    // The root takes its name from the project path on this machine, not from the listing:
    // "/home/u/Plan" gives "Plan" whatever the service calls the project.
    const std::string localName = LastComponent(m_ProjectPath);
    if (item) UpdateFolder(*item, m_ProjectId, name, localName, permissions);
    else item = CreateFolder(0, m_ProjectId, name, localName, permissions);

    CProjectsDb& projects = m_Engine->ProjectsDb();
    if (CSyncProjectPtr project = projects.FindForRoot(item->id())) {
        if (!project->has_owner_id() || project->owner_id() != ownerId) {
            project->set_owner_id(ownerId);
            // The stored owner belongs to the previous owner id, so it is cleared together with
            // the change.
            project->set_owner_null();
            projects.Update(project.Get());
        }
        CDirectoryEntry entry;
        // The path is updated only if it can be read from disk; otherwise the recorded one stays.
        if (entry.Load(m_ProjectPath) == 0) m_Engine->LocalUpdate().UpdateProjectPath(m_ProjectId, m_ProjectPath, entry);
    } else {
        // The sync root must exist before the project record, which stores its id.
        CSyncRootPtr root =
            m_Engine->PathCache().CreateProjectRootForProjectPath(m_ProjectPath, m_FsType, m_RootType, m_IsDefault);
        CSyncProjectPtr created(new CSyncProject());
        created->set_folder_id(item->id());
        created->set_root_id(root->id());
        created->set_name(localName);
        created->set_owner_id(ownerId);
        projects.Create(created.Get());
    }
    return item;
}

// Works out the name an element gets on disk: the listing's local name if it has one, otherwise
// its service name. Returns false for an element the walk must skip and leaves localName
// untouched. Both names are checked for dots even though only one is used, so name ".." with local
// name "x" is refused too.
bool CSyncDbReaderRecovery::ExpectedLocalName(std::string& localName) {
    const SProjectXmlElement& e = m_Parser.m_Element;
    const std::string name = os::FilenameConvert(e.m_Name);
    const std::string local = os::FilenameConvert(e.m_LocalName);
    const std::string& wanted = local.empty() ? name : local;
    // A name that would make a path step out of or stay in its folder cannot become an item, and
    // one that came with a raw NUL is not the name the service meant.
    if (e.m_RawNul || wanted.empty() || IsDotName(name) || IsDotName(local)) {
        VLOG(1, "Project XML element skipped, invalid name: id " << e.m_Id << " name \"" << e.m_Name
                                                                  << "\" localname \"" << e.m_LocalName << "\"");
        return false;
    }
    localName = os::ValidFilename(wanted);
    return true;
}

// Walks the whole project with an explicit stack instead of recursion. The bottom frame is the
// project folder, and the loop ends when its end event empties the stack. Each frame carries the
// folder's item id, its permissions, whether it was just created, whether it is skipped and which
// children have been seen.
void CSyncDbReaderRecovery::ProcessFolder(long long folderId, EItemPermissions permissions, bool newFolder) {
    std::vector<SFolderFrame> open;
    open.push_back(SFolderFrame{folderId, permissions, newFolder, false, {}});
    if (m_Parser.m_Empty) {
        // An empty project has no end event, so it is closed at once; unless the folder is new,
        // its stored children then count as missing.
        FinishFolder(open.back());
        return;
    }
    while (!open.empty()) {
        const int event = m_Parser.ReadNext();
        switch (event) {
            case CProjectXmlParser::PROJECT_START:
            case CProjectXmlParser::END_OF_DOCUMENT:
                throw CSyncDbRecoveryError(kInvalidElement);
            case CProjectXmlParser::PROJECT_END:
            case CProjectXmlParser::FOLDER_END: {
                // The frame is moved out before the pop, since pop_back destroys the element that
                // back() refers to.
                SFolderFrame done = std::move(open.back());
                open.pop_back();
                // A skipped frame carries folder id 0 and stands for no item, so it must not reach
                // the cleanup of missing children.
                if (!done.m_Skipped) FinishFolder(done);
                break;
            }
            case CProjectXmlParser::FOLDER_START: {
                const bool empty = m_Parser.m_Empty;
                if (!empty && open.size() >= kMaxDepth) throw CSyncDbRecoveryError("Project XML nested too deep");
                std::string localName;
                if (open.back().m_Skipped || !ExpectedLocalName(localName)) {
                    // The placeholder gives the folder's later end event something to pop, and
                    // everything below it is skipped as well. The folder's id is not added to
                    // m_Seen, so a record it already had counts as missing when the parent closes.
                    if (!empty) open.push_back(SFolderFrame{0, PERM_NONE, true, true, {}});
                    break;
                }
                const SProjectXmlElement e = m_Parser.m_Element;
                const EItemPermissions folderPermissions = e.FolderPermissions();
                // This reference points into the vector and may dangle after a push_back, so the
                // parent must be finished with before the child frame is pushed.
                SFolderFrame& parent = open.back();
                CSyncItemPtr item;
                if (!m_Full) item = LoadItem(ITEM_TYPE_FOLDER, parent.m_FolderId, localName);
                // A folder that was just created has no older children, so its frame neither
                // collects seen ids nor looks for missing ones.
                const bool created = !item;
                if (item) UpdateFolder(*item, e.m_Id, e.m_Name, localName, folderPermissions);
                else item = CreateFolder(parent.m_FolderId, e.m_Id, e.m_Name, localName, folderPermissions);
                if (!parent.m_NewFolder) parent.m_Seen.insert(item->id());
                SFolderFrame child{item->id(), folderPermissions, created, false, {}};
                // Without an end event to wait for, an empty folder is closed on the spot, which
                // removes the children it used to have.
                if (empty) FinishFolder(child);
                else open.push_back(std::move(child));
                break;
            }
            case CProjectXmlParser::FILE: {
                SFolderFrame& parent = open.back();
                std::string localName;
                if (parent.m_Skipped || !ExpectedLocalName(localName)) break;
                // A file takes its permissions from the enclosing folder's listing entry, with
                // PERM_SUBSCRIBED added.
                const long long id =
                    ProcessFile(parent.m_FolderId, EItemPermissions(parent.m_Permissions + PERM_SUBSCRIBED), localName);
                if (!parent.m_NewFolder) parent.m_Seen.insert(id);
                break;
            }
            default:
                throw CSyncDbRecoveryError(kInvalidElement);
        }
    }
}

// Deletes the stored children of a folder that the listing did not mention. It may run only once
// all of the folder's elements are handled, since an id not yet in m_Seen would be taken for
// missing.
void CSyncDbReaderRecovery::FinishFolder(const SFolderFrame& frame) {
    if (frame.m_NewFolder) return;
    CItemsDb& items = m_Engine->ItemsDb();
    DeleteMissingOp op(frame.m_Seen, items);
    items.TraverseFolder(frame.m_FolderId, [&](CSyncItem* child) { op(child); });
    op.DeleteCollected();
}

// Looks for the stored item by file id first and by name second. Null tells the caller to create a
// new one. A record with the right id but another type or parent is deleted rather than moved, so
// a file listed under a new folder gets a new record there.
CSyncItemPtr CSyncDbReaderRecovery::LoadItem(ESyncItemType type, long long parentId, const std::string& localName) {
    const SProjectXmlElement& e = m_Parser.m_Element;
    const bool folder = type == ITEM_TYPE_FOLDER;
    CItemsDb& items = m_Engine->ItemsDb();
    CSyncItemPtr item = items.FindItemWithFileId(e.m_Id, std::string());
    if (item) {
        VLOG(4, "Found: " << item->Dump());
        if (item->item_type() == type && item->parent_id() == parentId) return item;
        if (item->item_type() == type) {
            VLOG(folder ? 4 : 3, (folder ? "Folder" : "File") << " belongs to different parent folder: found "
                                                             << item->parent_id() << ", should be " << parentId);
        } else {
            VLOG(4, "Item type mismatch");
        }
        items.Delete(item.Get(), NO_SYNC_OPERATION);
        return CSyncItemPtr();
    }
    // Reached when no record has this id. A listed local name is searched among local names,
    // otherwise the search goes by server name. A match may still carry a different file id.
    if (!e.m_LocalName.empty()) return items.FindLocalItem(type, parentId, localName);
    item = items.FindServerItemWithName(parentId, localName);
    if (item && !folder) VLOG(4, "Found by name: " << item->Dump());
    // An item of the other type is not deleted here; it is only refused as a match.
    if (item && item->item_type() != type) {
        VLOG(4, "Item type mismatch");
        return CSyncItemPtr();
    }
    return item;
}

// Applies the listing to a stored folder and saves it. The status switch must come before
// CheckItemName, which may turn a settled InSync back into ServerDirty when the names differ.
void CSyncDbReaderRecovery::UpdateFolder(CSyncItem& item, const std::string& id, const std::string& name,
                                         const std::string& localName, EItemPermissions permissions) {
    if (item.HasFlag(FLAG_DISABLED)) item.ClearFlag(FLAG_DISABLED);
    if (!item.has_srv_file_id() || item.srv_file_id() != id) item.set_srv_file_id(id);
    if (item.permissions() != permissions) item.set_permissions(permissions);
    if (item.parent_id() != 0) {
        // The pending server name takes precedence as the last known one. With name "A", server
        // name "B" and "A" in the listing, the server name becomes "A"; for an InSync item
        // CheckItemName then finds both equal and drops it.
        const std::string& old = item.has_server_name() ? item.server_name() : item.name();
        if (old != localName) {
            VLOG(4, "Folder name mismatch: found " << old << " should be " << localName);
            item.set_server_name(localName);
        }
    } else {
        const std::string& old = item.has_name() ? item.name() : item.server_name();
        if (old != localName) {
            VLOG(4, "Folder name mismatch: found " << old << " should be " << localName);
            // The root's name follows the local path, so it is corrected directly and no rename is
            // requested.
            item.set_name(localName);
        }
    }
    // The original name is kept only while the listing gives a separate local name, and a leftover
    // one is removed.
    if (!m_Parser.m_Element.m_LocalName.empty()) item.set_original_name(name);
    else if (item.has_original_name()) item.set_original_name_null();
    switch (item.status()) {
        case InSync:
            item.SetFlag(FLAG_RECOVERY);
            break;
        case AgentDirty:
            // FLAG_RECOVERY is cleared along with the others so that it does not count in the test
            // for remaining work, and is set again afterwards. With only FLAG_UPLOAD and
            // FLAG_RECOVERY set, the flags drop to 0 and the folder becomes InSync; with a further
            // flag it stays AgentDirty.
            item.ClearFlag(FLAG_NOTIFY_DIRTY | FLAG_UPLOAD | FLAG_RECOVERY);
            if (item.flags() == 0) item.set_status(InSync);
            item.SetFlag(FLAG_RECOVERY);
            break;
        case ServerDirty:
        case PendingUpdate:
            item.SetFlag(FLAG_RECOVERY);
            if (CheckFolderExists(item)) {
                item.set_status(InSync);
                // Also clears the FLAG_RECOVERY set just above. If the names still differ,
                // CheckItemName asks for the rename again.
                item.set_flags(0);
            } else {
                CheckProcessedRename(item);
            }
            break;
        case AgentObsolete:
            break;
        case DirtyRejected:
        case NewPlaceholder:
        case PendingDelete:
            item.set_status(InSync);
            item.set_flags(FLAG_RECOVERY);
            break;
    }
    CheckItemName(item);
    m_Engine->ItemsDb().Update(&item, NO_SYNC_OPERATION);
}

// File counterpart of UpdateFolder, again with CheckItemName after the status switch. User,
// permissions and names are refreshed in every state, while size, time, hash and key depend on the
// status.
void CSyncDbReaderRecovery::UpdateFile(CSyncItem& item, const std::string& localName, EItemPermissions permissions) {
    const SProjectXmlElement& e = m_Parser.m_Element;
    if (item.HasFlag(FLAG_DISABLED)) item.ClearFlag(FLAG_DISABLED);
    if (item.srv_last_mod_user_id() != e.m_UserId) item.set_srv_last_mod_user_id(e.m_UserId);
    if (item.permissions() != permissions) item.set_permissions(permissions);
    const std::string& old = item.has_server_name() ? item.server_name() : item.name();
    if (old != localName) {
        VLOG(3, "File name mismatch: found " << old << " should be " << localName);
        item.set_server_name(localName);
    }
    if (!e.m_LocalName.empty()) item.set_original_name(e.m_Name);
    else if (item.has_original_name()) item.set_original_name_null();
    auto setContent = [&] {
        item.set_size(e.m_Size);
        item.set_mtime(e.m_Date);
        item.set_srv_lut(e.m_Lut);
        // An empty hash or key in the listing means no new value, so the stored one is kept.
        if (!e.m_Md5.empty()) item.set_md5(e.m_Md5);
        if (!e.m_Key.empty()) item.set_filekey(e.m_Key);
    };
    switch (item.status()) {
        case InSync:
            item.SetFlag(FLAG_RECOVERY);
            if (item.size() != e.m_Size) item.set_size(e.m_Size);
            if (item.mtime() != e.m_Date) item.set_mtime(e.m_Date);
            if (!item.has_srv_file_id() || item.srv_file_id() != e.m_Id) item.set_srv_file_id(e.m_Id);
            if (!item.has_srv_lut() || item.srv_lut() != e.m_Lut) item.set_srv_lut(e.m_Lut);
            if (!e.m_Md5.empty() && item.md5() != e.m_Md5) item.set_md5(e.m_Md5);
            if (!e.m_Key.empty() && item.filekey() != e.m_Key) item.set_filekey(e.m_Key);
            break;
        case AgentDirty:
        case AgentObsolete:
            // The stored content fields and file id are left as they are, and FLAG_RECOVERY is not
            // added.
            break;
        case ServerDirty:
        case PendingUpdate: {
            item.SetFlag(FLAG_RECOVERY);
            item.set_srv_file_id(e.m_Id);
            CFileCache& cache = m_Engine->FileCache();
            // The checks run from the most finished state to the least: file already on disk,
            // content in the cache, transfer still running, nothing there. Only the last case
            // starts over.
            if (CheckFileExists(item, e.m_Size, e.m_Date)) {
                setContent();
                item.set_status(InSync);
                item.set_flags(0);
            } else if (cache.Exists(&item, REQ_TYPE_ORIGINAL, e.m_Size, e.m_Date, e.m_Lut)) {
                item.set_srv_lut(e.m_Lut);
                // The content is already cached, so no new request is needed and the item only
                // waits to be put in place.
                item.ClearFlag(FLAG_REQ_UPDATE);
                item.set_status(PendingUpdate);
            } else if (cache.InTransfer(&item, REQ_TYPE_ORIGINAL, e.m_Lut)) {
                CheckProcessedRename(item);
            } else {
                item.set_size(e.m_Size);
                item.set_mtime(e.m_Date);
                item.set_srv_lut(e.m_Lut);
                // With neither file, cached content nor transfer, the local name and file system
                // ids no longer describe anything, so they are reset. FLAG_MISSING then replaces
                // all earlier flags.
                item.ResetLocalName();
                item.ResetFsIds();
                item.set_status(ServerDirty);
                item.set_flags(FLAG_MISSING);
            }
            break;
        }
        case DirtyRejected:
        case NewPlaceholder:
        case PendingDelete:
            item.set_srv_file_id(e.m_Id);
            setContent();
            item.set_status(InSync);
            item.set_flags(FLAG_RECOVERY);
            break;
    }
    CheckItemName(item);
    m_Engine->ItemsDb().Update(&item, NO_SYNC_OPERATION);
}

// Creates a folder as InSync without looking at the disk; FLAG_RECOVERY marks that it came from
// the listing. The parser must still stand on the folder's element.
CSyncItemPtr CSyncDbReaderRecovery::CreateFolder(long long parentId, const std::string& id, const std::string& name,
                                                 const std::string& localName, EItemPermissions permissions) {
    CSyncItemPtr item(new CSyncItem(ITEM_TYPE_FOLDER, localName));
    item->set_parent_id(parentId);
    item->set_status(InSync);
    item->set_flags(FLAG_RECOVERY);
    item->set_srv_file_id(id);
    item->set_permissions(permissions);
    item->set_mtime(0);
    item->set_size(0);
    item->set_content_flags(0);
    if (!m_Parser.m_Element.m_LocalName.empty()) item->set_original_name(name);
    // A project root, with parent 0, is written straight through the sync database, while other
    // folders go through ItemsDb.
    if (parentId == 0) item->Create(m_Engine->SyncDb());
    else m_Engine->ItemsDb().Create(item.Get(), NO_SYNC_OPERATION);
    return item;
}

// Like CreateFolder, records the file as InSync with FLAG_RECOVERY and does not check that it is
// on disk.
CSyncItemPtr CSyncDbReaderRecovery::CreateFile(long long parentId, const std::string& localName,
                                               EItemPermissions permissions) {
    const SProjectXmlElement& e = m_Parser.m_Element;
    CSyncItemPtr item(new CSyncItem(ITEM_TYPE_FILE, localName));
    item->set_parent_id(parentId);
    item->set_status(InSync);
    item->set_flags(FLAG_RECOVERY);
    item->set_srv_file_id(e.m_Id);
    item->set_permissions(permissions);
    item->set_size(e.m_Size);
    item->set_mtime(e.m_Date);
    item->set_srv_lut(e.m_Lut);
    item->set_srv_last_mod_user_id(e.m_UserId);
    item->set_content_flags(0);
    if (!e.m_Md5.empty()) item->set_md5(e.m_Md5);
    if (!e.m_Key.empty()) item->set_filekey(e.m_Key);
    if (!e.m_LocalName.empty()) item->set_original_name(e.m_Name);
    m_Engine->ItemsDb().Create(item.Get(), NO_SYNC_OPERATION);
    return item;
}

// Updates or creates the file's record, then its lock, and returns the item id so that the walk
// can mark the file as seen.
long long CSyncDbReaderRecovery::ProcessFile(long long parentId, EItemPermissions permissions,
                                             const std::string& localName) {
    const SProjectXmlElement e = m_Parser.m_Element;
    CSyncItemPtr item;
    if (!m_Full) item = LoadItem(ITEM_TYPE_FILE, parentId, localName);
    if (item) UpdateFile(*item, localName, permissions);
    else item = CreateFile(parentId, localName, permissions);
    // Lock id 0 means the listing has no lock. The lock comes last because it needs a stored item,
    // and a database error is only logged, so that one bad lock does not end the whole recovery.
    if (e.m_LockId != 0) {
        try {
            CLockUpdate(m_Engine).LockFile(*item, true, e.m_LockId, e.m_LockUserId, e.m_LockUserName, e.m_LockTime,
                                           e.m_LockType, e.m_Details, e.m_LockExpires);
        } catch (const sqlite3x::database_error& error) {
            VLOG(4, "Failed to create lock: file ID " << item->srv_file_id() << " lock ID " << e.m_LockId << " user "
                                                      << e.m_LockUserName << " locktime " << e.m_LockTime
                                                      << " keepfor " << e.m_LockExpires << ": " << error.what());
        }
    }
    return item->id();
}

bool CSyncDbReaderRecovery::CheckFolderExists(CSyncItem& item) {
    const std::string path = m_Engine->PathCache().Path(&item);
    CDirectoryEntry entry;
    if (path.empty() || entry.Load(path) != 0 || !S_ISDIR(entry.m_Mode)) return false;
    VLOG(4, item.Dump() << ": path " << path << ": found on fs");
    return true;
}

// Size and modification time must both match exactly; the content is not read or hashed. The same
// size with a time of 101 instead of 100 counts as a different file.
bool CSyncDbReaderRecovery::CheckFileExists(CSyncItem& item, long long size, long mtime) {
    const std::string path = m_Engine->PathCache().Path(&item);
    CDirectoryEntry entry;
    if (path.empty() || entry.Load(path) != 0 || !S_ISREG(entry.m_Mode) || entry.m_Size != size ||
        entry.m_ModificationTime != mtime)
        return false;
    VLOG(4, item.Dump() << ": path " << path << ": found on fs");
    return true;
}

// Recognises a requested rename that has already happened on disk but is not in the record. For
// "/p/a" to become "/p/b", "/p/b" must exist with the right type and "/p/a" must be gone; then the
// item is updated from the new entry. Otherwise it returns false and the request stays.
bool CSyncDbReaderRecovery::CheckProcessedRename(CSyncItem& item) {
    if (!item.HasFlag(FLAG_REQ_RENAME)) return false;
    CPathCache& paths = m_Engine->PathCache();
    const std::string oldPath = paths.Path(&item);
    CSyncItemPtr parent = m_Engine->ItemsDb().Load(item.parent_id());
    if (!parent || oldPath.empty()) return false;
    const std::string parentPath = paths.Path(parent.Get());
    if (parentPath.empty()) return false;
    const std::string newPath = parentPath + "/" + item.ServerSideName();
    CDirectoryEntry oldEntry;
    CDirectoryEntry entry;
    // If the old path still exists, the entry at the new path may be something else, so the rename
    // is not taken as done.
    if (entry.Load(newPath) != 0 || oldEntry.Load(oldPath) == 0) return false;
    if (item.IsFolder() != S_ISDIR(entry.m_Mode)) return false;
    entry.m_Name = item.ServerSideName();
    m_Engine->LocalUpdate().UpdateItem(&item, entry);
    return true;
}

}  // namespace velko::sync
