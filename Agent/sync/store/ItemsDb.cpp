/*
 * Reads and writes the rows of sync_items, sync_attributes and conflict_records through one shared
 * SQLite connection. Look-ups turn a row into a reference-counted item, or a null pointer when
 * nothing matches, and CChangeSet chains such items into an ordered list. Create, Update and
 * Delete wrap the row write in calls to the registered clients, so the order of write and
 * notification is part of the contract. Deleting a folder first empties it, then removes its own
 * row, then the project and external root that hang on it. Node ids are kept unique within a
 * parent by clearing them on competing rows, which happens without any notification.
 */
#include "Agent/sync/store/ItemsDb.h"

#include <algorithm>
#include <cmath>
#include <sstream>
#include <unordered_set>

#include "Agent/sync/store/ConsistencyError.h"
#include "common/base/Logger.h"
#include "platform/clock/Clock.h"

namespace velko::sync {

namespace {

// Indexed by the numeric value of ESyncOperation, so the order must follow the enum exactly:
// CL_FILE_LOCKED is 17 and stands at index 17. A new operation needs its name at the matching
// position.
const char* const kOperationNames[] = {
    "NO_SYNC_OPERATION", "SRV_FILE_RENAME",    "CL_FILE_RENAME",     "SRV_FILE_DELETE",   "CL_FILE_DELETE",
    "SRV_FOLDER_CREATE", "CL_FOLDER_CREATE",   "SRV_FOLDER_RENAME",  "CL_FOLDER_RENAME",  "SRV_FOLDER_DELETE",
    "CL_FOLDER_DELETE",  "SRV_PROJECT_CREATE", "CL_PROJECT_CREATE",  "SRV_PROJECT_RENAME", "CL_PROJECT_RENAME",
    "SRV_PROJECT_DELETE", "CL_PROJECT_DELETE", "CL_FILE_LOCKED",     "SRV_FILE_LOCKED",   "CL_FILE_UNLOCKED",
    "SRV_FILE_UNLOCKED", "CL_FILE_UPLOADED",   "SRV_FILE_UPDATED",   "SRV_FILE_COPIED",   "CL_FILE_MERGED",
    "CL_FILE_NOT_MODIFIED", "CL_FILE_IMPORTED", "CL_FOLDER_IMPORTED",
};

}  // namespace

const char* EnumString(ESyncOperation value) {
    // Covers numbers cast to the enum that have no name: the table has 28 entries, so 27 is the
    // last valid index and 28 gives "<UNKNOWN>".
    if (value < 0 || value >= static_cast<int>(std::size(kOperationNames))) return "<UNKNOWN>";
    return kOperationNames[value];
}

// --- CChangeSet ---

CSyncItem* CChangeSet::Add(CSyncItem* item) {
    if (!item) return nullptr;
    // The item becomes the tail, so a link left from an earlier list must go, or Size and the walk
    // would run on into that list.
    item->m_Next.Reset();
    if (m_Last) m_Last->m_Next = item;
    else m_First = item;
    m_Last = item;
    return item;
}

void CChangeSet::RemoveFirst() {
    if (!m_First) return;
    // This reference keeps the old head alive while m_First moves on; its link is still needed for
    // that step.
    CSyncItemPtr first = m_First;
    m_First = first->m_Next;
    first->m_Next.Reset();
    // A stale m_Last would make the next Add link behind the removed item and leave m_First null,
    // so the set would look empty.
    if (!m_First) m_Last.Reset();
}

void CChangeSet::AcquireFirst(CChangeSet& other) {
    // The item is held here and unlinked from the other set before Add. Add clears m_Next, so the
    // reverse order would cut the other set off from everything after its head.
    CSyncItemPtr first = other.m_First;
    if (!first) return;
    other.RemoveFirst();
    Add(first.Get());
}

size_t CChangeSet::Size() const {
    size_t n = 0;
    for (CSyncItem* i = m_First.Get(); i; i = i->m_Next.Get()) ++n;
    return n;
}

// --- CConflictRecord ---

CConflictRecord::CConflictRecord(long long itemId, const std::string& fileId) : m_SyncItemId(itemId), m_FileId(fileId) {
    // The created column is deliberately not marked: that is how Create knows it still has to
    // stamp the time.
    MarkAssigned(COL_SYNC_ITEM_ID);
    MarkAssigned(COL_FILE_ID);
}

void CConflictRecord::Load(const sqlite3x::sqlite3_reader& reader) { record_ops::Load(*this, reader); }

CConflictRecordPtr CConflictRecord::Find(sqlite3x::sqlite3_connection& connection, long long itemId) {
    sqlite3x::sqlite3_command select(connection, "select * from conflict_records where sync_item_id=?");
    select.bind(1, itemId);
    sqlite3x::sqlite3_reader reader = select.executereader();
    if (!reader.read()) return CConflictRecordPtr();
    return CConflictRecordPtr(new CConflictRecord(reader));
}

void CConflictRecord::Create(sqlite3x::sqlite3_connection& connection) {
    if (!IsPresent(COL_CREATED)) {
        m_Created = platform::UnixNow();
        MarkAssigned(COL_CREATED);
    }
    // A second conflict on the same item replaces the first row, so the latest file id wins. The
    // placeholders are filled in the order of Visit, so the column list here must keep that order.
    sqlite3x::sqlite3_command insert(
        connection, "insert or replace into conflict_records (sync_item_id,file_id,created) values (?,?,?)");
    CSqlitePutInsertVisitor values(insert);
    Visit(values);
    insert.executenonquery();
    // Row and record now agree, so nothing is left to be written.
    m_ChangedColumns = 0;
    VLOG(4, "Create conflict record: " << Dump());
}

std::string CConflictRecord::Dump() const {
    CSqliteDumpVisitor dump;
    const_cast<CConflictRecord*>(this)->Visit(dump);
    return dump.Text();
}

// --- CItemsDb: single items ---

void CItemsDb::RemoveClient(CItemsDbClient* client) {
    // Clients are held as plain pointers and not owned, so a client has to be removed before it is
    // destroyed. An unknown client is ignored, and one that was added twice loses both entries.
    m_Clients.erase(std::remove(m_Clients.begin(), m_Clients.end(), client), m_Clients.end());
}

// Takes the first row and ignores the rest. The queries passed in have no order by, so which row
// comes back is unspecified when several match.
CSyncItemPtr CItemsDb::LoadOne(sqlite3x::sqlite3_command& command) {
    sqlite3x::sqlite3_reader reader = command.executereader();
    if (!reader.read()) return CSyncItemPtr();
    return CSyncItemPtr(new CSyncItem(reader));
}

CSyncItemPtr CItemsDb::Load(long long id) {
    sqlite3x::sqlite3_command command(m_Connection, "select * from sync_items where id=?", sqlite3x::kept_statement);
    command.bind(1, id);
    return LoadOne(command);
}

CSyncItemPtr CItemsDb::StrictLoad(long long id) { return CSyncItemPtr(new CSyncItem(m_Connection, id)); }

// Looks for the local name first, then for a row that has no local name yet and is known by its
// server name alone. A row named "a.txt" locally and "b.txt" on the server is therefore found as
// "a.txt" but not as "b.txt".
CSyncItemPtr CItemsDb::FindLocalItem(long long parentId, const std::string& name) {
    {
        // The first comparison uses the column's own collation, which an index of that collation
        // can serve; the second demands the exact spelling, so a name differing in case does not
        // match here.
        sqlite3x::sqlite3_command command(
            m_Connection, "select * from sync_items where parent_id=?1 and name=?2 and name=?2 collate binary",
            sqlite3x::kept_statement);
        command.bind(1, parentId);
        command.bind(2, name);
        if (CSyncItemPtr item = LoadOne(command)) return item;
    }
    sqlite3x::sqlite3_command command(m_Connection,
                                      "select * from sync_items where parent_id=?1 and server_name=?2 and name is null",
                                      sqlite3x::kept_statement);
    command.bind(1, parentId);
    command.bind(2, name);
    return LoadOne(command);
}

// Same order of look-ups as the overload without a type, but a file and a folder of the same name
// under one parent are told apart.
CSyncItemPtr CItemsDb::FindLocalItem(ESyncItemType type, long long parentId, const std::string& name) {
    {
        sqlite3x::sqlite3_command command(
            m_Connection, "select * from sync_items where item_type=?1 and parent_id=?2 and name=?3 collate binary");
        command.bind(1, static_cast<int>(type));
        command.bind(2, parentId);
        command.bind(3, name);
        if (CSyncItemPtr item = LoadOne(command)) return item;
    }
    sqlite3x::sqlite3_command command(
        m_Connection, "select * from sync_items where item_type=?1 and parent_id=?2 and server_name=?3 and name is null");
    command.bind(1, static_cast<int>(type));
    command.bind(2, parentId);
    command.bind(3, name);
    return LoadOne(command);
}

// The mirror image of FindLocalItem: the server name decides, and the local name counts just for
// rows without a server name. A row with local name "a.txt" and server name "b.txt" is found as
// "b.txt" and not as "a.txt".
CSyncItemPtr CItemsDb::FindServerItemWithName(long long parentId, const std::string& name) {
    {
        sqlite3x::sqlite3_command command(m_Connection, "select * from sync_items where parent_id=?1 and server_name=?2");
        command.bind(1, parentId);
        command.bind(2, name);
        if (CSyncItemPtr item = LoadOne(command)) return item;
    }
    sqlite3x::sqlite3_command command(m_Connection,
                                      "select * from sync_items where parent_id=?1 and name=?2 and server_name is null");
    command.bind(1, parentId);
    command.bind(2, name);
    return LoadOne(command);
}

CSyncItemPtr CItemsDb::FindItemWithWatcherId(long long watcherId) {
    sqlite3x::sqlite3_command command(m_Connection, "select * from sync_items where watcher_id=?");
    command.bind(1, watcherId);
    return LoadOne(command);
}

// The parent is part of the key because node ids are kept unique per parent, not across the table;
// see MakeUniqueNodeId.
CSyncItemPtr CItemsDb::FindItemWithNodeId(long long parentId, long long nodeId) {
    sqlite3x::sqlite3_command command(m_Connection, "select * from sync_items where parent_id=? and node_id=?");
    command.bind(1, parentId);
    command.bind(2, nodeId);
    return LoadOne(command);
}

CSyncItemPtr CItemsDb::FindItemWithFileId(const std::string& srvFileId, const std::string& md5) {
    // With a checksum both values must match, and there is no second try by file id alone. An
    // empty checksum means any content will do.
    if (!md5.empty()) {
        sqlite3x::sqlite3_command command(m_Connection, "select * from sync_items where srv_file_id=? and md5=?");
        command.bind(1, srvFileId);
        command.bind(2, md5);
        return LoadOne(command);
    }
    sqlite3x::sqlite3_command command(m_Connection, "select * from sync_items where srv_file_id=?");
    command.bind(1, srvFileId);
    return LoadOne(command);
}

std::string CItemsDb::SrvParentId(const CSyncItem& item) {
    sqlite3x::sqlite3_command command(m_Connection, "select srv_file_id from sync_items where id=?");
    command.bind(1, item.parent_id());
    sqlite3x::sqlite3_reader reader = command.executereader();
    // A missing parent row is an error, while a parent without a server id gives an empty string.
    // Callers can so tell a broken tree from a parent the server does not know.
    if (!reader.read()) throw sqlite3x::database_error("nothing to read");
    return reader.gettype(0) == SQLITE_NULL ? std::string() : reader.getstring(0);
}

CSyncItemPtr CItemsDb::GetRootFolder(const CSyncRoot& root) {
    if (root.root_type() != EXTERNAL_PROJECT_FOLDER) return CSyncItemPtr();
    CSyncItemPtr found;
    // Traverse has no way to stop early, so later nodes are skipped by this flag. It is separate
    // from found because Load may return null, and the first matching project must still decide
    // the result.
    bool done = false;
    m_Projects->Traverse([&](const SProjectNode& node) {
        if (done || node.m_Root->id() != root.id()) return;
        done = true;
        found = Load(node.m_Project->folder_id());
    });
    return found;
}

// Holds the direct children, not the whole subtree. The reader is closed before the set is
// returned, so the caller can change or delete rows while going through it.
CChangeSet CItemsDb::GetFolderList(long long folderId) {
    CChangeSet set;
    TraverseFolder(folderId, [&](CSyncItem* item) { set.Add(item); });
    return set;
}

CChangeSet CItemsDb::GetProjectFolderList(const CSyncRoot& root) {
    std::vector<long long> ids;
    m_Projects->Traverse([&](const SProjectNode& node) {
        if (node.m_Root->id() == root.id()) ids.push_back(node.m_Project->folder_id());
    });
    CChangeSet set;
    // The temporary pointer lives until Add has taken its own reference. A project whose folder
    // row is missing throws here, where GetRootFolder would return null.
    for (long long id : ids) set.Add(StrictLoad(id).Get());
    return set;
}

void CItemsDb::LogTraverseLocked(long long id) { VLOG(4, "TraverseLockedFiles, item: " << id); }

// --- changes ---

void CItemsDb::Create(CSyncItem* item, ESyncOperation operation) {
    // Clients see the item before its row exists. If the insert then fails, the exception passes
    // on and no OnItemCreated follows, so a client must not count on the pair being complete.
    Notify([&](CItemsDbClient* c) { c->OnItemPreCreate(item, operation); });
    try {
        item->Create(m_Connection);
        // Has to follow the insert: the item's id is needed to spare its own row when the node id
        // is cleared elsewhere.
        MakeUniqueNodeId(item);
    } catch (const sqlite3x::database_error& e) {
        VLOG(1, "Sync db insert exception: [" << e.code() << ": " << e.what() << "] item " << item->Dump());
        throw;
    }
    Notify([&](CItemsDbClient* c) { c->OnItemCreated(item, operation); });
}

void CItemsDb::CreateProject(CSyncProject* project, CSyncItem* rootFolder, ESyncOperation operation) {
    try {
        rootFolder->Create(m_Connection);
        MakeUniqueNodeId(rootFolder);
    } catch (const sqlite3x::database_error& e) {
        VLOG(1, "Sync db insert exception: [" << e.code() << ": " << e.what() << "] item " << rootFolder->Dump());
        throw;
    }
    // The project row refers to its folder by id, so the folder has to be inserted first. Clients
    // are told after both rows exist, and they get no OnItemPreCreate on this path.
    project->set_folder_id(rootFolder->id());
    m_Projects->Create(project);
    Notify([&](CItemsDbClient* c) { c->OnItemCreated(rootFolder, operation); });
}

void CItemsDb::Update(CSyncItem* item, ESyncOperation operation) {
    // An operation is news to the clients even when no column changed, so the call is dropped just
    // when both are absent.
    if (item->m_ChangedColumns == 0 && operation == NO_SYNC_OPERATION) return;
    // Runs before the write, while m_ChangedColumns still shows clients what is about to be
    // stored.
    Notify([&](CItemsDbClient* c) { c->OnItemPreUpdate(item, operation); });
    try {
        item->Update(m_Connection);
    } catch (const sqlite3x::database_error& e) {
        VLOG(1, "Sync db update exception: [" << e.code() << ": " << e.what() << "] item " << item->Dump());
        throw;
    }
    Notify([&](CItemsDbClient* c) { c->OnItemPostUpdate(item, operation); });
}

void CItemsDb::Delete(CSyncItem* item, ESyncOperation operation) {
    // Copied because the id is still needed once the item's row has been deleted.
    const long long id = item->id();
    CSyncProjectPtr project;
    CSyncRootPtr externalRoot;
    if (item->IsFolder()) {
        // A folder with parent 0 is the top of a project. Its project and root are looked up now,
        // while the folder is still there, and deleted at the end.
        if (item->parent_id() == 0) {
            project = m_Projects->FindForRoot(id);
            // A missing project is logged and does not stop the deletion, so a leftover folder can
            // still be removed.
            if (!project) {
                VLOG(2, "Project node not found for root folder " << item->Dump());
            } else {
                CSyncRootPtr root = m_Projects->RootForFolderId(id);
                // Roots of any other type outlive their projects, so they are left alone.
                if (root && root->root_type() == EXTERNAL_PROJECT_FOLDER) externalRoot = root;
            }
        }
        DeleteSubitems(id);
    }
    // Clients are called on both sides of the row's deletion: here they can still query the row,
    // in OnItemPostDeleted they have the id and the item in memory.
    Notify([&](CItemsDbClient* c) { c->OnItemDeleted(item, operation); });
    item->Delete(m_Connection);
    Notify([&](CItemsDbClient* c) { c->OnItemPostDeleted(id, item); });
    if (project) m_Projects->Delete(project.Get());
    if (externalRoot) m_Projects->Delete(externalRoot.Get());
}

void CItemsDb::DeleteSubitems(long long folderId) {
    // Depth-first with an explicit stack: a deep tree must not exhaust the thread's stack, and a
    // folder that turns up inside itself (parent links forming a cycle) must end the walk.
    struct SFrame {
        long long m_FolderId;
        CSyncItemPtr m_Folder;  // null for the folder the walk started from
        std::vector<CSyncItemPtr> m_Children;
        // Index of the next child to handle; once it reaches the end of m_Children, the folder's
        // contents are ready to be deleted.
        size_t m_Next = 0;
    };
    // Loads subfolders and locked items. Other files need no individual handling: they go with the
    // bulk delete and clients are not told about them. The list is read to its end first, so no
    // reader is open on the table while rows are being deleted.
    auto children = [&](long long id) {
        std::vector<CSyncItemPtr> list;
        sqlite3x::sqlite3_command command(
            m_Connection, "select * from sync_items where parent_id=? and (item_type=? or lock_id is not null)");
        command.bind(1, id);
        command.bind(2, static_cast<int>(ITEM_TYPE_FOLDER));
        Each(command, [&](CSyncItem* item) { list.emplace_back(item); });
        return list;
    };
    // Contains the start folder too, so a link back to it is caught. A row has a single parent,
    // hence meeting a folder twice can only mean a cycle.
    std::unordered_set<long long> visited{folderId};
    std::vector<SFrame> stack;
    stack.push_back({folderId, CSyncItemPtr(), children(folderId)});
    while (!stack.empty()) {
        SFrame& top = stack.back();
        if (top.m_Next < top.m_Children.size()) {
            // Advancing the index before the child is handled lets the walk resume at its sibling
            // once the child's frame is popped.
            CSyncItemPtr child = top.m_Children[top.m_Next++];
            if (child->IsFolder()) {
                if (!visited.insert(child->id()).second)
                    throw CConsistencyError("Sync item parent cycle", child->id(), std::string());
                const long long childId = child->id();
                // push_back may move the frames, so top is invalid from here on; the loop fetches
                // it again.
                stack.push_back({childId, child, children(childId)});
            } else {
                // Told while the file's row still exists, since the bulk delete of its folder
                // comes later.
                Notify([&](CItemsDbClient* c) { c->OnItemDeleted(child.Get(), NO_SYNC_OPERATION); });
            }
            continue;
        }
        // Reached when all subfolders have been emptied, so no row is left pointing to a deleted
        // parent. For A holding folder B, B's contents go first, then B's row goes with the rest
        // of A's children.
        SqliteExecute(m_Connection, "delete from sync_items where parent_id=?", top.m_FolderId);
        // Folder and id are copied out because pop_back destroys the frame that top refers to.
        CSyncItemPtr folder = top.m_Folder;
        const long long id = top.m_FolderId;
        stack.pop_back();
        // The start folder has no item in its frame; Delete notifies about that one itself. A
        // subfolder gets this call once its contents are gone, while its own row waits for the
        // parent's bulk delete.
        if (folder) Notify([&](CItemsDbClient* c) { c->OnItemPostDeleted(id, folder.Get()); });
    }
}

// The latest holder wins. If item 9 is created with node id 55 under parent 3 and item 7 there
// already has 55, item 7 loses it. Item 9 keeps its own through the id condition.
void CItemsDb::MakeUniqueNodeId(CSyncItem* item) {
    if (!item->has_node_id()) return;
    SqliteExecute(m_Connection, "update sync_items set node_id=null where node_id=? and parent_id=? and id!=?",
                  item->node_id(), item->parent_id(), item->id());
}

// Returns true just when an existing id was replaced by a different one: 5 to 8 gives true, while
// 8 to 8 and none to 8 give false. The new id is set on the item in memory and the caller has to
// store it with Update.
bool CItemsDb::UpdateNodeId(CSyncItem* item, long long nodeId) {
    if (item->has_node_id()) {
        if (item->node_id() == nodeId) return false;
        SqliteExecute(m_Connection, "update sync_items set node_id=null where parent_id=? and node_id=?",
                      item->parent_id(), nodeId);
        item->set_node_id(nodeId);
        return true;
    }
    item->set_node_id(nodeId);
    return false;
}

namespace {

// Two's-complement wrap, as the figures always summed: an absurd total then shows as an invalid
// (negative) figure and the folder is recounted, where signed overflow would be undefined.
long long WrappingAdd(long long a, long long b) {
    return static_cast<long long>(static_cast<unsigned long long>(a) + static_cast<unsigned long long>(b));
}

}  // namespace

// The four totals are added to, never reset, so the caller must initialise them and can sum
// several folders with repeated calls.
void CItemsDb::ComputeLocalFileSize(long long folderId, long long& count, long long& size, long long& uploadCount,
                                    long long& uploadSize) {
    // One row for the whole folder: a folder's figures are recounted after each of its files is
    // placed, and stepping through every file row each time grew with the folder. SQLite's sum()
    // stops on an integer overflow and a non-integer size is summed as a real, so either falls
    // back to the row-by-row count, whose result it would not match.
    try {
        // Columns are file count, total size, upload count, upload size and the number of sizes
        // that are neither integer nor null. A 100-byte file that is not waiting and a 50-byte one
        // that is give 2, 150, 1, 50 and 0.
        sqlite3x::sqlite3_command command(
            m_Connection,
            "select count(*),sum(size),"
            "sum(case when status in (?,?) and (flags & ?)!=0 then 1 else 0 end),"
            "sum(case when status in (?,?) and (flags & ?)!=0 then size else 0 end),"
            "sum(typeof(size) not in ('integer','null')) "
            "from sync_items where parent_id=? and item_type=? and status not in (?,?) and (content_flags & ?)=0");
        command.bind(1, static_cast<int>(AgentDirty));
        command.bind(2, static_cast<int>(DirtyRejected));
        command.bind(3, static_cast<long long>(FLAG_NOTIFY_DIRTY));
        command.bind(4, static_cast<int>(AgentDirty));
        command.bind(5, static_cast<int>(DirtyRejected));
        command.bind(6, static_cast<long long>(FLAG_NOTIFY_DIRTY));
        command.bind(7, folderId);
        command.bind(8, static_cast<int>(ITEM_TYPE_FILE));
        command.bind(9, static_cast<int>(AgentObsolete));
        command.bind(10, static_cast<int>(NewPlaceholder));
        command.bind(11, static_cast<int>(CONTENT_FLAG_FILTER));
        sqlite3x::sqlite3_reader reader = command.executereader();
        // One odd size is enough to reject the whole row. For a folder without matching files the
        // sums are NULL, which SQLite reads as the integer 0, so the totals stay as they are.
        if (reader.read() && reader.getint64(4) == 0) {
            count = WrappingAdd(count, reader.getint64(0));
            size = WrappingAdd(size, reader.getint64(1));
            uploadCount = WrappingAdd(uploadCount, reader.getint64(2));
            uploadSize = WrappingAdd(uploadSize, reader.getint64(3));
            return;
        }
    } catch (const sqlite3x::database_error& e) {
        // SQLite reports the overflow of sum() by message text, hence the string search; other
        // errors are passed on. The overflow arises while the row is being read, before anything
        // was added, so the recount below cannot count a file twice.
        if (std::string_view(e.what()).find("integer overflow") == std::string_view::npos) throw;
    }
    // The filter must stay the same as in the query above, or a folder's figures would depend on
    // which path was taken.
    sqlite3x::sqlite3_command command(m_Connection,
                                      "select status,flags,size from sync_items where parent_id=? and item_type=? and "
                                      "status not in (?,?) and (content_flags & ?)=0");
    command.bind(1, folderId);
    command.bind(2, static_cast<int>(ITEM_TYPE_FILE));
    command.bind(3, static_cast<int>(AgentObsolete));
    command.bind(4, static_cast<int>(NewPlaceholder));
    command.bind(5, static_cast<int>(CONTENT_FLAG_FILTER));
    sqlite3x::sqlite3_reader reader = command.executereader();
    while (reader.read()) {
        const int status = reader.getint(0);
        const long long flags = reader.getint64(1);
        const long long fileSize = reader.getint64(2);
        count = WrappingAdd(count, 1);
        size = WrappingAdd(size, fileSize);
        // The same condition as in the two case expressions above: one of the two statuses and the
        // notify flag as well.
        if ((status == AgentDirty || status == DirtyRejected) && (flags & FLAG_NOTIFY_DIRTY)) {
            uploadCount = WrappingAdd(uploadCount, 1);
            uploadSize = WrappingAdd(uploadSize, fileSize);
        }
    }
}

// --- attributes ---

int CItemsDb::Attribute(const CSyncItem& item, const std::string& name, int defaultValue) {
    sqlite3x::sqlite3_command command(m_Connection, "select value from sync_attributes where item_id=? and name=?");
    command.bind(1, item.id());
    command.bind(2, name);
    sqlite3x::sqlite3_reader reader = command.executereader();
    // The default stands for a missing row, not for an unusable value: SQLite converts text on
    // reading, so "12" gives 12 and "abc" gives 0.
    return reader.read() ? reader.getint(0) : defaultValue;
}

// A stored empty string is returned as it is; the default replaces just a missing attribute.
std::string CItemsDb::Attribute(const CSyncItem& item, const std::string& name, const std::string& defaultValue) {
    std::string value;
    return LoadAttribute(item, name, value) ? value : defaultValue;
}

bool CItemsDb::LoadAttribute(const CSyncItem& item, const std::string& name, std::string& value) {
    sqlite3x::sqlite3_command command(m_Connection, "select value from sync_attributes where item_id=? and name=?");
    command.bind(1, item.id());
    command.bind(2, name);
    sqlite3x::sqlite3_reader reader = command.executereader();
    // The caller's value is left untouched when there is no row.
    if (!reader.read()) return false;
    value = reader.getstring(0);
    return true;
}

void CItemsDb::SetAttribute(const CSyncItem& item, const std::string& name, const std::string& value) {
    // Replacing relies on a unique key over item and name; without one, each call would add
    // another row.
    SqliteExecute(m_Connection, "insert or replace into sync_attributes (item_id,name,value) values (?,?,?)", item.id(),
                  name, value);
    VLOG(4, "Sync set attribute id=" << item.id() << " " << name << "=[" << value << "]");
}

void CItemsDb::SetAttribute(const CSyncItem& item, const std::string& name, int value) {
    SqliteExecute(m_Connection, "insert or replace into sync_attributes (item_id,name,value) values (?,?,?)", item.id(),
                  name, value);
    VLOG(4, "Sync set attribute id=" << item.id() << " " << name << "=[" << value << "]");
}

void CItemsDb::ResetAttribute(const CSyncItem& item, const std::string& name) {
    SqliteExecute(m_Connection, "delete from sync_attributes where item_id=? and name=?", item.id(), name);
    VLOG(4, "Sync reset attribute id=" << item.id() << " name=" << name);
}

void CItemsDb::ResetAttributes(const CSyncItem& item, const std::string& name1, const std::string& name2) {
    SqliteExecute(m_Connection, "delete from sync_attributes where item_id=? and name in (?, ?)", item.id(), name1,
                  name2);
    VLOG(4, "Sync reset attribute id=" << item.id() << " name=(" << name1 << "," << name2 << ")");
}

// --- locks ---

bool CItemsDb::FindLock(const CSyncItem& item, CFileLock& lock) {
    return item.has_lock_id() && lock.Find(m_Connection, item.id());
}

bool CItemsDb::IsFileLocked(const CSyncItem& item) {
    CFileLock lock;
    if (!FindLock(item, lock)) return false;
    // The pending-unlock bit is masked out because the file stays locked until the unlock has gone
    // through.
    if ((lock.status() & ~kPendingUnlockCommand) != FILE_LOCK_LOCKED) return false;
    // An expiry of 0 means the lock does not run out. A lock expiring at 1000 no longer counts
    // when the clock shows 1000.
    return lock.expires() == 0 || lock.expires() > platform::UnixNow();
}

bool CItemsDb::IsLockedByMe(const CSyncItem& item) {
    CFileLock lock;
    if (!FindLock(item, lock)) return false;
    // An unlock of ours that waits (the pending bit) leaves the lock ours until it is sent.
    const int32_t status = lock.status() & ~kPendingUnlockCommand;
    // Status 0x180 is reduced to 0x80 and 0x100 to 0, and both count as ours. Expiry plays no part
    // here, unlike in IsFileLocked.
    return status == 0 || (status & 0x80) != 0;
}

void CItemsDb::LoadLockInfo(const CSyncItem& item, SSyncLockInfo& info) {
    CFileLock lock;
    if (!FindLock(item, lock)) {
        // Overwrites the whole structure, so a reused one does not keep the holder or times of an
        // earlier item.
        info = SSyncLockInfo();
        return;
    }
    const int32_t status = lock.status();
    // The pending test must come first: 0x180 also carries the own bit and would otherwise be
    // reported as SYNC_LOCK_FOR_ME. So 0x180 gives SYNC_PENDING_UNLOCK, 0x80 or 0 gives
    // SYNC_LOCK_FOR_ME, and 0x01 gives SYNC_LOCK.
    if (status & (kPendingUnlockCommand | 0x20)) info.m_State = SYNC_PENDING_UNLOCK;
    else if (status == 0 || (status & 0x80)) info.m_State = SYNC_LOCK_FOR_ME;
    else info.m_State = SYNC_LOCK;
    // Filled in for each of the three states without checking the expiry, so a caller that cares
    // about a lapsed lock has to compare m_Expires itself.
    info.m_LockTime = lock.lock_time();
    info.m_Expires = lock.expires();
    info.m_Holder = lock.holder();
    info.m_HolderId = lock.holder_id();
    info.m_LockType = lock.lock_type();
    info.m_Details = lock.details();
}

}  // namespace velko::sync
