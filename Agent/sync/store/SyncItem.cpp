/*
 * Moves a sync item between its database row, its in-memory fields and its sync status. An item is
 * filled from a row, a folder scan or server data; the state rules then change names, status and
 * flags through setters that mark columns, and Create or Update hands the marked record to
 * record_ops. Two conventions tie the rules together: server_name is stored while it may differ
 * from name and is nulled once both agree, and FLAG_NOTIFY_DIRTY and FLAG_NOTIFY_RENAME record
 * separately whether content or name still has to go out. Hence many rules check the content flag
 * before they return an item to InSync.
 */
#include "Agent/sync/store/SyncItem.h"

#include <sstream>

#include "Agent/sync/store/ConsistencyError.h"
#include "Agent/sync/store/Utf8Collation.h"
#include "common/base/Logger.h"
#include "common/os/FileSystem.h"

namespace velko::sync {

namespace {

struct SFlagName {
    uint32_t bit;
    const char* name;
};

// The order the log has always used, not the bit order.
const SFlagName kFlagNames[] = {
    {FLAG_CONFLICT, "conflict"},       {FLAG_FORCE_CONFLICT, "force-conflict"},
    {FLAG_RECOVERY, "recovery"},       {FLAG_MISSING, "missing"},
    {FLAG_NEED_CONVERT, "need-convert"}, {FLAG_LOCAL_COPY, "local-copy"},
    {FLAG_REQ_RENAME, "req-rename"},   {FLAG_REQ_UPDATE, "req-update"},
    {FLAG_MERGE, "merge"},             {FLAG_NOTIFY_DIRTY, "notify-dirty"},
    {FLAG_NOTIFY_RENAME, "notify-rename"}, {FLAG_UPLOAD, "upload"},
    {FLAG_DISABLED, "disabled"},       {FLAG_UNSUBSCRIBE, "unsubscribe"},
    {FLAG_SEND_UNSUBSCRIBE, "send-unsubscribe"}, {FLAG_REQ_CONNECT, "req-connect"},
};

const SFlagName kContentFlagNames[] = {
    {CONTENT_FLAG_ORIGIN, "origin"}, {CONTENT_FLAG_PDF, "pdf"},         {CONTENT_FLAG_IMG, "img"},
    {CONTENT_FLAG_FILTER, "filter"}, {CONTENT_FLAG_LINK, "link"},       {CONTENT_FLAG_FAVORITE, "favorite"},
    {CONTENT_FLAG_MAP_NAME, "map-name"},
};

// The decimal value comes first so that bits without a table entry still show: 0x408 prints as
// "1032{req-update,notify-dirty}", while 0x200 alone prints as "512{}".
template <size_t N>
std::string PrintFlags(uint32_t flags, const SFlagName (&names)[N]) {
    std::string text = std::to_string(flags) + "{";
    bool first = true;
    for (const SFlagName& f : names) {
        if (!(flags & f.bit)) continue;
        if (!first) text += ',';
        text += f.name;
        first = false;
    }
    return text + "}";
}

// No column list is given, so the values bind by position: a column added to the table needs
// another placeholder here, or SQLite rejects the insert.
const char kInsert[] = "insert into sync_items values (?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)";

// While one of these flags is set, SetLocalRename leaves a ServerDirty item's status and
// server_name alone, even when the local name already matches.
const uint32_t kServerDirtyKeepMask = FLAG_REQ_UPDATE | FLAG_MISSING | FLAG_LOCAL_COPY;  // 0x148

}  // namespace

const char* EnumString(ESyncItemType value) {
    switch (value) {
        case ITEM_TYPE_FILE: return "file";
        case ITEM_TYPE_FOLDER: return "folder";
    }
    return "<UNKNOWN>";
}

// The table is indexed by the enum's numeric value, so its order must follow ESyncItemStatus. The
// unsigned cast turns a negative value from a bad row into a large index, which the bound check
// catches too.
const char* EnumString(ESyncItemStatus value) {
    static const char* const names[] = {"InSync",        "AgentDirty",     "ServerDirty",   "AgentObsolete",
                                        "DirtyRejected", "NewPlaceholder", "PendingDelete", "PendingUpdate"};
    const uint32_t index = static_cast<uint32_t>(value);
    return index < 8 ? names[index] : "<UNKNOWN>";
}

std::string FlagsString(uint32_t flags) { return PrintFlags(flags, kFlagNames); }
std::string ContentFlagsString(uint32_t flags) { return PrintFlags(flags, kContentFlagNames); }

bool CSyncItem::log_creates = true;
// Read at the moment an item is built, so file items constructed before this is set carry user id
// 0.
long long CSyncItem::my_user_id = 0;

// The type has to be set before NewItemUserId runs, because that reads m_ItemType: files get
// my_user_id, folders get 0.
CSyncItem::CSyncItem(ESyncItemType type, const std::string& name) {
    set_item_type(type);
    set_name(name);
    set_content_flags(0);
    set_srv_last_mod_user_id(NewItemUserId());
}

// LoadFromScan settles the item type, so it must come before NewItemUserId. The status column is
// not assigned here; the field just keeps its InSync default.
CSyncItem::CSyncItem(long long parentId, const CDirectoryEntry& entry) {
    set_parent_id(parentId);
    LoadFromScan(entry);
    set_content_flags(0);
    set_srv_last_mod_user_id(NewItemUserId());
}

// Leaves name absent, so LocalName falls back to the server name until a local name is assigned.
// Zero mtime and size are stored as present values, which makes a later scan with real stamps
// count as a difference.
CSyncItem::CSyncItem(long long parentId, ESyncItemType type, ESyncItemStatus status, const std::string& serverName,
                     const std::string& srvFileId, const std::string& srvLut, EItemPermissions permissions,
                     uint32_t flags, uint32_t contentFlags) {
    set_parent_id(parentId);
    set_item_type(type);
    set_status(status);
    set_server_name(serverName);
    set_srv_file_id(srvFileId);
    set_srv_lut(srvLut);
    set_permissions(permissions);
    set_flags(flags);
    set_content_flags(contentFlags);
    set_mtime(0);
    set_size(0);
    set_srv_last_mod_user_id(NewItemUserId());
    m_LoadedFileId = srvFileId;
}

// Every member is listed by hand: a field added to the class but not here would silently start at
// its default in copies. The copy shares the rest of the m_Next chain with the source instead of
// cloning it.
CSyncItem::CSyncItem(const CSyncItem& other)
    : CSqliteRecordBase(other),
      CReferenceCounted(other),
      m_Next(other.m_Next),
      m_LoadedFileId(other.m_LoadedFileId),
      m_Id(other.m_Id),
      m_ParentId(other.m_ParentId),
      m_ItemType(other.m_ItemType),
      m_Name(other.m_Name),
      m_ServerName(other.m_ServerName),
      m_Mtime(other.m_Mtime),
      m_Size(other.m_Size),
      m_Status(other.m_Status),
      m_Flags(other.m_Flags),
      m_NodeId(other.m_NodeId),
      m_WatcherId(other.m_WatcherId),
      m_SrvFileId(other.m_SrvFileId),
      m_SrvLut(other.m_SrvLut),
      m_SrvLastModUser(other.m_SrvLastModUser),
      m_LockId(other.m_LockId),
      m_Md5(other.m_Md5),
      m_Signature(other.m_Signature),
      m_Permissions(other.m_Permissions),
      m_ContentFlags(other.m_ContentFlags),
      m_OriginalName(other.m_OriginalName),
      m_SrvLastModUserId(other.m_SrvLastModUserId),
      m_Filekey(other.m_Filekey) {}

CSyncItem::~CSyncItem() {
    // A change set can chain many thousands of items: releasing them one by one here, instead
    // of letting each destructor release the next, keeps the stack flat. An item someone else
    // still holds ends the walk; its owner releases the rest later.
    CSmartPtr<CSyncItem*> next = std::move(m_Next);
    // A count of 1 means only this local pointer holds the item. Its m_Next is moved out before
    // the item is released, so its own destructor finds an empty chain and does not recurse.
    while (next && next->RefCount() == 1) {
        CSmartPtr<CSyncItem*> after = std::move(next->m_Next);
        next = std::move(after);
    }
}

// --- rows ---------------------------------------------------------------------------------------

void CSyncItem::Load(const sqlite3x::sqlite3_reader& reader) {
    // The file id is remembered after the row is read; later calls to set_srv_file_id change the
    // column but not m_LoadedFileId, so the two can be compared.
    record_ops::Load(*this, reader);
    m_LoadedFileId = m_SrvFileId;
}

void CSyncItem::Load(sqlite3x::sqlite3_connection& connection, long long id) {
    sqlite3x::sqlite3_command command(connection, "select * from sync_items where id=?");
    command.bind(1, id);
    sqlite3x::sqlite3_reader reader = command.executereader();
    if (!reader.read()) throw CConsistencyError("Sync Item not found", id, "");
    Load(reader);
}

void CSyncItem::Create(sqlite3x::sqlite3_connection& connection) {
    record_ops::Create(*this, connection, kInsert, m_Id);
    if (log_creates) VLOG(3, "Create sync item: " << Dump());
}

bool CSyncItem::Update(sqlite3x::sqlite3_connection& connection) {
    if (!record_ops::Update(*this, connection, "sync_items", m_Id, "update of non-existent sync_item")) return false;
    VLOG(3, "Update sync item: " << Dump());
    return true;
}

// The log line is written before m_Id is cleared, so it still shows the deleted id. Bit 0 of the
// mask is COL_ID; clearing it directly makes the id absent without marking the column changed, as
// MarkNull would.
void CSyncItem::Delete(sqlite3x::sqlite3_connection& connection) {
    SqliteExecute(connection, "delete from sync_items where id=?", m_Id);
    VLOG(3, "Delete sync item: " << Dump());
    m_Id = 0;
    m_PresentColumns &= ~1u;
}

// Returns the former setting, which the caller should hand back to resume_create_logs. That way
// nested suspensions work: an inner pair restores false and only the outermost one turns logging
// on again.
bool CSyncItem::suspend_create_logs() {
    const bool previous = log_creates;
    log_creates = false;
    VLOG(3, "Suspend sync db create logs (" << (previous ? 1 : 0) << ")");
    return previous;
}

void CSyncItem::resume_create_logs(bool value) {
    log_creates = value;
    VLOG(3, "Resume sync db create logs (" << (value ? 1 : 0) << ")");
}

std::string CSyncItem::Dump() const {
    std::ostringstream s;
    // The print callback runs only for a present column, so a NULL column shows as "<n/a>" and
    // cannot be mistaken for a real 0 or empty string.
    auto field = [&](const char* label, int column, auto&& print) {
        s << label;
        if (IsPresent(column)) print();
        else s << "<n/a>";
    };
    s << EnumString(m_ItemType);
    field(" id=", COL_ID, [&] { s << m_Id; });
    field(" parent_id=", COL_PARENT_ID, [&] { s << m_ParentId; });
    field(" name=", COL_NAME, [&] { s << m_Name; });
    field(" server_name=", COL_SERVER_NAME, [&] { s << m_ServerName; });
    if (has_original_name()) s << " original_name=" << m_OriginalName;
    field(" size=", COL_SIZE, [&] { s << m_Size; });
    field(" mtime=", COL_MTIME, [&] { s << m_Mtime; });
    field(" node_id=", COL_NODE_ID, [&] { s << m_NodeId; });
    field(" watcher_id=", COL_WATCHER_ID, [&] { s << m_WatcherId; });
    field(" status=", COL_STATUS, [&] { s << EnumString(m_Status); });
    field(" flags=", COL_FLAGS, [&] { s << FlagsString(m_Flags); });
    field(" content_flags=", COL_CONTENT_FLAGS, [&] { s << ContentFlagsString(m_ContentFlags); });
    field(" srv_file_id=", COL_SRV_FILE_ID, [&] { s << m_SrvFileId; });
    field(" srv_lut=", COL_SRV_LUT, [&] { s << m_SrvLut; });
    field(" srv_last_mod_user_id=", COL_SRV_LAST_MOD_USER_ID, [&] { s << m_SrvLastModUserId; });
    field(" lock_id=", COL_LOCK_ID, [&] { s << m_LockId; });
    field(" md5=", COL_MD5, [&] { s << m_Md5; });
    field(" signature=", COL_SIGNATURE, [&] { s << m_Signature; });
    field(" permissions=", COL_PERMISSIONS, [&] { s << EnumString(m_Permissions); });
    // The key itself is kept out of the log; only whether one is set is shown.
    field(" filekey=", COL_FILEKEY, [&] { s << (m_Filekey.empty() ? "" : "<set>"); });
    return s.str();
}

// --- flags and status ---------------------------------------------------------------------------

void CSyncItem::ChangeFlags(uint32_t flags) {
    // The presence test matters for a column that was never assigned: m_Flags is already 0 then,
    // yet clearing a flag must still mark the column so that 0 is stored rather than NULL. The
    // content flag and status helpers below follow the same rule.
    if (flags != m_Flags || !IsPresent(COL_FLAGS)) set_flags(flags);
}

void CSyncItem::SetContentFlag(uint32_t flag) {
    const uint32_t v = m_ContentFlags | flag;
    if (v != m_ContentFlags || !IsPresent(COL_CONTENT_FLAGS)) set_content_flags(v);
}

void CSyncItem::ClearContentFlag(uint32_t flag) {
    const uint32_t v = m_ContentFlags & ~flag;
    if (v != m_ContentFlags || !IsPresent(COL_CONTENT_FLAGS)) set_content_flags(v);
}

// Drops the whole flag word, not just the notify bits, so callers first make sure that nothing in
// it is still pending.
void CSyncItem::ResetStatus() {
    set_status(InSync);
    set_flags(0);
}

void CSyncItem::SetStatusIfChanged(ESyncItemStatus status) {
    if (status != m_Status || !IsPresent(COL_STATUS)) set_status(status);
}

// --- state rules --------------------------------------------------------------------------------

void CSyncItem::LoadFromScan(const CDirectoryEntry& entry) {
    // The top four mode bits hold the POSIX file type, and 0x4000 is a directory: 0x41ED gives
    // 0x4000, a folder, while 0x81A4 gives 0x8000, a file. Everything that is not a directory
    // becomes a file item.
    set_item_type((entry.m_Mode & 0xF000) == 0x4000 ? ITEM_TYPE_FOLDER : ITEM_TYPE_FILE);
    set_mtime(static_cast<long>(entry.m_ModificationTime));
    set_size(entry.m_Size);
    set_name(entry.m_Name);
    set_flags(0);
    // Inode 0 is taken as "no id", so node_id stays as it was. UpdateFromPath differs: there a 0
    // nulls the column.
    if (entry.m_Inode != 0) set_node_id(static_cast<long long>(entry.m_Inode));
}

// Returns true only for a file whose time or size changed. A folder's new stamps are stored too,
// but its result is false because there is no content to send. The status is left alone; only
// FLAG_NOTIFY_DIRTY records the change.
bool CSyncItem::UpdateData(const CDirectoryEntry& entry) {
    if (entry.m_ModificationTime == m_Mtime && entry.m_Size == m_Size) return false;
    set_mtime(static_cast<long>(entry.m_ModificationTime));
    set_size(entry.m_Size);
    if (IsFolder()) return false;
    // The stored user described the previous content; the change was made locally, so the
    // account's own id replaces it.
    set_srv_last_mod_user_null();
    set_srv_last_mod_user_id(my_user_id);
    SetFlag(FLAG_NOTIFY_DIRTY);
    ClearContentFlag(CONTENT_FLAG_FILTER);
    return true;
}

// The same test as UpdateData without storing anything. Ask before calling UpdateData, since
// afterwards the stamps match and the answer is false.
bool CSyncItem::IsFileModified(const CDirectoryEntry& entry) const {
    if (IsFolder()) return false;
    return entry.m_ModificationTime != m_Mtime || entry.m_Size != m_Size;
}

void CSyncItem::UpdateData(const CSyncItem& other) {
    // Walk both records' columns in step: the other's value of column n goes into ours.
    CSyncItem& self = *this;
    const CSyncItem& src = other;
    auto copy = [&](int column, auto& mine, const auto& theirs) {
        // Absent columns in the source are skipped, not copied as NULL: if the other item has no
        // server_name, ours survives. The id is left out so that the record keeps pointing at its
        // own row. m_Next and m_LoadedFileId are not columns and stay as they are.
        if (column == COL_ID || !src.IsPresent(column)) return;
        mine = theirs;
        self.MarkAssigned(column);
    };
    copy(COL_PARENT_ID, m_ParentId, src.m_ParentId);
    copy(COL_ITEM_TYPE, m_ItemType, src.m_ItemType);
    copy(COL_NAME, m_Name, src.m_Name);
    copy(COL_SERVER_NAME, m_ServerName, src.m_ServerName);
    copy(COL_MTIME, m_Mtime, src.m_Mtime);
    copy(COL_SIZE, m_Size, src.m_Size);
    copy(COL_STATUS, m_Status, src.m_Status);
    copy(COL_FLAGS, m_Flags, src.m_Flags);
    copy(COL_NODE_ID, m_NodeId, src.m_NodeId);
    copy(COL_WATCHER_ID, m_WatcherId, src.m_WatcherId);
    copy(COL_SRV_FILE_ID, m_SrvFileId, src.m_SrvFileId);
    copy(COL_SRV_LUT, m_SrvLut, src.m_SrvLut);
    copy(COL_SRV_LAST_MOD_USER, m_SrvLastModUser, src.m_SrvLastModUser);
    copy(COL_LOCK_ID, m_LockId, src.m_LockId);
    copy(COL_MD5, m_Md5, src.m_Md5);
    copy(COL_SIGNATURE, m_Signature, src.m_Signature);
    copy(COL_PERMISSIONS, m_Permissions, src.m_Permissions);
    copy(COL_CONTENT_FLAGS, m_ContentFlags, src.m_ContentFlags);
    copy(COL_ORIGINAL_NAME, m_OriginalName, src.m_OriginalName);
    copy(COL_SRV_LAST_MOD_USER_ID, m_SrvLastModUserId, src.m_SrvLastModUserId);
    copy(COL_FILEKEY, m_Filekey, src.m_Filekey);
}

// When the entry cannot be loaded, the record is left untouched and false is returned. Name, type,
// status and flags are not updated on success either.
bool CSyncItem::UpdateFromPath(const std::string& path) {
    CDirectoryEntry entry;
    if (entry.Load(path) != 0) return false;
    set_mtime(static_cast<long>(entry.m_ModificationTime));
    set_size(entry.m_Size);
    m_NodeId = static_cast<long long>(entry.m_Inode);
    if (entry.m_Inode != 0) MarkAssigned(COL_NODE_ID);
    else MarkNull(COL_NODE_ID);
    return true;
}

// Returns true only when the server has to be told of a new name. With name "a" and no
// server_name, finding "b" stores server_name "a" and name "b", sets FLAG_NOTIFY_RENAME and
// returns true. Finding "a" again makes the names agree, so the flags and server_name are cleared
// and the result is false.
bool CSyncItem::UpdateName(const CDirectoryEntry& entry) {
    const std::string& newName = entry.m_Name;
    if (newName.empty()) return false;
    // The item was known only by its server name and has now turned up locally under it, so one
    // name is enough and no rename is pending.
    if (!has_name() && has_server_name() && m_ServerName == newName) {
        set_name(newName);
        set_server_name_null();
        ClearFlag(FLAG_REQ_RENAME | FLAG_NOTIFY_RENAME);
        return false;
    }
    if (LocalName() == newName) return false;
    // The old name must be saved before set_name overwrites it; it is the only record of what the
    // server calls the item.
    if (!has_server_name() && has_name()) set_server_name(m_Name);
    set_name(newName);
    if (has_server_name() && m_ServerName != m_Name) {
        SetFlag(FLAG_NOTIFY_RENAME);
        return true;
    }
    // Back to the server's name: nothing left to send.
    ClearFlag(FLAG_REQ_RENAME | FLAG_NOTIFY_RENAME);
    set_server_name_null();
    // Without FLAG_NOTIFY_DIRTY the rename was all that kept the item AgentDirty. With it, content
    // still has to be sent, so the status stays.
    if (m_Status == AgentDirty && !HasFlag(FLAG_NOTIFY_DIRTY)) ResetStatus();
    return false;
}

void CSyncItem::SetLocalRename(const std::string& newName, bool conflict) {
    // ServerSideName falls back to name when server_name is absent, so a rename to the current
    // name also lands here. A conflict takes the other branch even if the names match.
    if (!conflict && newName == ServerSideName()) {
        set_name(newName);
        if (m_Status != PendingUpdate) {
            // ServerDirty means changes from the server are still to be applied. With flags 0x8
            // (FLAG_REQ_UPDATE) the status and server_name both stay; with only FLAG_REQ_RENAME
            // the matching name settles everything and the item becomes InSync.
            if (m_Status == ServerDirty) {
                if (!(m_Flags & kServerDirtyKeepMask)) {
                    ResetStatus();
                    set_server_name_null();
                }
            } else {
                if (m_Status == AgentDirty && !HasFlag(FLAG_NOTIFY_DIRTY)) ResetStatus();
                set_server_name_null();
            }
        }
        ClearFlag(FLAG_CONFLICT | FLAG_REQ_RENAME | FLAG_NOTIFY_RENAME);
    } else {
        // If a rename from the server is already requested, the local one is not announced as
        // well.
        if (!HasFlag(FLAG_REQ_RENAME)) SetFlag(FLAG_NOTIFY_RENAME);
        if (conflict) SetFlag(FLAG_CONFLICT);
        if (!has_server_name() && has_name()) set_server_name(m_Name);
        set_name(newName);
    }
    // Must come last: an item without a file id is not on the server yet, so it has to be sent
    // whole, even if ResetStatus above has just made it InSync.
    if (!has_srv_file_id()) {
        set_status(AgentDirty);
        SetFlag(FLAG_NOTIFY_DIRTY);
    }
}

// Only server_name takes the merged name; the local name stays until the requested rename is
// carried out. An item without a local name, or one already called that, is left unchanged and
// yields false.
bool CSyncItem::UpdateMergedName(const std::string& name) {
    if (!has_name() || m_Name == name) return false;
    set_server_name(name);
    set_status(ServerDirty);
    SetFlag(FLAG_REQ_RENAME);
    return true;
}

void CSyncItem::ProcessCommittedName(const std::string& name) {
    ClearFlag(FLAG_NOTIFY_RENAME);
    // A rename from the server is waiting, so its target in server_name must not be overwritten by
    // the committed name. Unsent content keeps the present status; otherwise the item turns
    // ServerDirty so that the rename gets applied.
    if (HasFlag(FLAG_REQ_RENAME)) {
        if (!HasFlag(FLAG_NOTIFY_DIRTY)) set_status(ServerDirty);
        return;
    }
    if (has_server_name() && m_ServerName != name) set_server_name(name);
    if (m_Status != AgentDirty) return;
    if (has_name() && m_Name == name) {
        set_server_name_null();
        if (!HasFlag(FLAG_NOTIFY_DIRTY)) ResetStatus();
    } else {
        // The item was renamed again while the commit was under way. With name "c" and server_name
        // "a", a commit of "b" sets server_name to "b" and raises the flag again, because "c" has
        // yet to be sent.
        SetFlag(FLAG_NOTIFY_RENAME);
    }
}

void CSyncItem::ProcessLocalCommit() {
    // In a conflict the local content still counts as unsent, so the flag survives the commit.
    if (!HasFlag(FLAG_CONFLICT)) ClearFlag(FLAG_NOTIFY_DIRTY);
}

// Normally ends with one name, status InSync and no flags. If the names differ, a pending rename
// in either direction prevents that, as server_name is still needed: FLAG_REQ_RENAME leaves the
// status as it is, and FLAG_NOTIFY_RENAME makes it AgentDirty. With neither flag the local name
// wins.
void CSyncItem::CommitItemCreated() {
    ClearFlag(FLAG_REQ_UPDATE);
    if (!has_name()) {
        if (has_server_name()) set_name(m_ServerName);
    } else if (has_server_name() && m_ServerName != m_Name) {
        if (HasFlag(FLAG_REQ_RENAME)) return;
        if (HasFlag(FLAG_NOTIFY_RENAME)) {
            set_status(AgentDirty);
            return;
        }
    }
    set_server_name_null();
    ResetStatus();
}

void CSyncItem::SetDirty() {
    switch (m_Status) {
        case ServerDirty:
            // With no local name there is no local content that could be sent, so the server's
            // change must not be overridden.
            if (!has_name()) {
                VLOG(3, "File in ServerDirty status with no valid content, transfer request ignored: " << Dump());
                return;
            }
            VLOG(3, "Request for file, invalid ServerDirty status, overwrite: " << Dump());
            [[fallthrough]];
        case InSync:
        case DirtyRejected:
            set_status(AgentDirty);
            // Replaces the whole flag word, so requests such as FLAG_REQ_UPDATE are dropped. The
            // hashes go as well, since they describe the content before the change.
            set_flags(FLAG_NOTIFY_DIRTY);
            set_md5_null();
            set_signature_null();
            return;
        case AgentDirty:
            SetFlag(FLAG_NOTIFY_DIRTY);
            return;
        case AgentObsolete:
            // Only an obsolete item flagged FLAG_MISSING changes here; it turns to ServerDirty
            // instead of being marked for sending.
            if (HasFlag(FLAG_MISSING)) set_status(ServerDirty);
            return;
        case NewPlaceholder:
        case PendingDelete:
        case PendingUpdate:
            return;
    }
}

// Returns the status actually applied, which may not be the requested one. Unsent local work
// overrides the request: PendingDelete on an AgentDirty file gives AgentDirty, or DirtyRejected if
// flag is true, while on an InSync item it is applied as asked. An AgentDirty folder with a
// pending rename is exempt and takes the requested status.
ESyncItemStatus CSyncItem::SetPendingDelete(ESyncItemStatus requested, bool flag) {
    if (m_Status == DirtyRejected || (m_Status == AgentDirty && !(IsFolder() && HasFlag(FLAG_NOTIFY_RENAME))))
        requested = AgentDirty;
    const ESyncItemStatus result = (requested == AgentDirty && flag) ? DirtyRejected : requested;
    SetStatusIfChanged(result);
    if (result == AgentDirty || result == DirtyRejected) {
        SetFlag(FLAG_NOTIFY_DIRTY);
        // The item now counts as local work to be sent, so it needs a local name; the server's
        // name is moved over if there is no other.
        if (!has_name() && has_server_name()) {
            set_name(m_ServerName);
            set_server_name_null();
        }
    }
    return result;
}

bool CSyncItem::IsServerValid() const {
    switch (m_Status) {
        case InSync:
        case ServerDirty:
        case PendingUpdate:
            return true;
        case AgentDirty:
            // An item with a file id whose content is not waiting, such as one that was merely
            // renamed, already exists on the server and can be relied on.
            if (has_srv_file_id() && !HasFlag(FLAG_NOTIFY_DIRTY)) return true;
            break;
        default:
            break;
    }
    // The unsigned comparison limits the log line to the known values 0 to 7; any other status
    // just returns false.
    if (static_cast<uint32_t>(m_Status) <= PendingUpdate) VLOG(3, "Sync parent not valid: " << Dump());
    return false;
}

// Writes a column only when its value differs, so repeating the same stamps marks nothing as
// changed. Empty input stands for "none" and nulls a stored value.
void CSyncItem::UpdateSignature(const std::string& signature, const std::string& md5) {
    if (signature.empty() || signature == md5) {
        // A signature equal to the MD5 says nothing more: not stored.
        if (has_signature()) set_signature_null();
    } else if (!has_signature() || m_Signature != signature) {
        set_signature(signature);
    }
    if (md5.empty()) {
        if (has_md5()) set_md5_null();
    } else if (!has_md5() || m_Md5 != md5) {
        set_md5(md5);
    }
}

// A matching signature settles the question as unchanged without looking at the MD5. Otherwise the
// MD5 decides when given: with stored MD5 "m" and no signature, the pair "s" and "m" counts as
// unchanged. A signature equal to the MD5 is ignored, because UpdateSignature never stores such a
// one. If neither is given, the answer is true.
bool CSyncItem::IsSignatureChanged(const std::string* signature, const std::string* md5) const {
    if (signature && (!md5 || *signature != *md5)) {
        if (has_signature() && m_Signature == *signature) return false;
        if (!md5) return true;
    }
    if (!md5) return true;
    return !(has_md5() && m_Md5 == *md5);
}

void CSyncItem::ApplyOriginalName(const std::string& current, const std::string& given) {
    bool changed = false;
    // original_name is kept only while it differs from the current name by more than case:
    // "Report" against "report" removes it. The map-name flag is set on removal too, so it marks
    // that the mapping changed, not that one exists.
    if (Utf8CaseInsensitiveCompare(given, current) != 0) {
        if (!(has_original_name() && m_OriginalName == given)) {
            set_original_name(given);
            changed = true;
        }
    } else if (has_original_name()) {
        set_original_name_null();
        changed = true;
    }
    if (changed) SetContentFlag(CONTENT_FLAG_MAP_NAME);
}

void CSyncItem::UpdateOriginalName(const std::string& name) { ApplyOriginalName(ServerSideName(), name); }

void CSyncItem::UpdateOriginalNameFromLocal(const std::string& name) { ApplyOriginalName(LocalName(), name); }

void CSyncItem::UpdateOriginalName(const CSyncItem& other) {
    // Takes the other item's best known name: its original one, then the server's, then the local
    // one. If it has none, nothing changes here.
    if (other.has_original_name()) UpdateOriginalName(other.m_OriginalName);
    else if (other.has_server_name()) UpdateOriginalName(other.m_ServerName);
    else if (other.has_name()) UpdateOriginalName(other.m_Name);
}

// The local name is first saved as server_name if that is absent, so the item never loses its last
// name. ResetServerName does the same in the other direction.
void CSyncItem::ResetLocalName() {
    if (!has_server_name() && has_name()) set_server_name(m_Name);
    set_name_null();
    ClearFlag(FLAG_REQ_RENAME | FLAG_NOTIFY_RENAME);
}

void CSyncItem::ResetServerName() {
    if (!has_name() && has_server_name()) set_name(m_ServerName);
    set_server_name_null();
    ClearFlag(FLAG_REQ_RENAME | FLAG_NOTIFY_RENAME);
}

// Unlike ResetServerName, this does not save server_name into name, so an item known only by its
// server name ends up with none. Status and FLAG_NOTIFY_DIRTY are not changed, and m_LoadedFileId
// keeps the old file id.
void CSyncItem::ResetServerIds() {
    set_server_name_null();
    set_srv_lut_null();
    set_srv_file_id_null();
    set_md5_null();
    set_signature_null();
    set_srv_last_mod_user_null();
    set_srv_last_mod_user_id(NewItemUserId());
    ClearFlag(FLAG_REQ_RENAME | FLAG_MERGE | FLAG_NOTIFY_RENAME | FLAG_SEND_UNSUBSCRIBE);
}

void CSyncItem::ResetFsIds() {
    set_node_id_null();
    set_watcher_id_null();
}

// An absent watcher id is carried over as NULL, whereas UpdateData would keep ours.
void CSyncItem::UpdateWatcherId(const CSyncItem& other) {
    if (other.has_watcher_id()) set_watcher_id(other.m_WatcherId);
    else set_watcher_id_null();
}

}  // namespace velko::sync
