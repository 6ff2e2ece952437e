#pragma once
// One row of sync_items: a synced file or folder with its local name, its name on the server,
// its server identity and content stamps, its sync status, its flag words and permissions, and
// the small state rules every part of the engine applies to an item (renames in either
// direction, commits, local changes, server deletes).
//
// Engine thread only: shared through counted references (atomic counts), but fields, masks and
// the statics are not guarded. Status and flag changes reach the database only through Update
// or Create. Load by id of a missing row throws CConsistencyError; every other database failure
// is a sqlite3x::database_error.
#include <cstdint>
#include <string>

#include "Agent/sync/common/TwoWaySyncCoreCommon.h"
#include "Agent/sync/store/SqliteRecord.h"
#include "common/base/RefCounted.h"

namespace velko {
class CDirectoryEntry;
}

namespace velko::sync {

enum ESyncItemType : int32_t {
    ITEM_TYPE_FILE = 1,
    ITEM_TYPE_FOLDER = 2,
};

enum ESyncItemStatus : int32_t {
    InSync = 0,
    AgentDirty = 1,
    ServerDirty = 2,
    AgentObsolete = 3,
    DirtyRejected = 4,
    NewPlaceholder = 5,
    PendingDelete = 6,
    PendingUpdate = 7,
};

// Bits of the flags column. 0x200 is unnamed.
enum ESyncItemFlag : uint32_t {
    FLAG_CONFLICT = 0x1,
    FLAG_REQ_RENAME = 0x2,
    FLAG_MERGE = 0x4,
    FLAG_REQ_UPDATE = 0x8,
    FLAG_FORCE_CONFLICT = 0x10,
    FLAG_RECOVERY = 0x20,
    FLAG_MISSING = 0x40,
    FLAG_NEED_CONVERT = 0x80,
    FLAG_LOCAL_COPY = 0x100,
    FLAG_NOTIFY_DIRTY = 0x400,
    FLAG_NOTIFY_RENAME = 0x800,
    FLAG_UPLOAD = 0x1000,
    FLAG_DISABLED = 0x2000,
    FLAG_UNSUBSCRIBE = 0x4000,
    FLAG_SEND_UNSUBSCRIBE = 0x8000,
    FLAG_REQ_CONNECT = 0x10000,
};

// Bits of the content_flags column.
enum ESyncItemContentFlag : uint32_t {
    CONTENT_FLAG_ORIGIN = 0x1,
    CONTENT_FLAG_PDF = 0x2,
    CONTENT_FLAG_FILTER = 0x4,
    CONTENT_FLAG_LINK = 0x8,
    CONTENT_FLAG_FAVORITE = 0x10,
    CONTENT_FLAG_IMG = 0x20,
    CONTENT_FLAG_MAP_NAME = 0x40,
};

const char* EnumString(ESyncItemType value);
const char* EnumString(ESyncItemStatus value);
// "<decimal>{name,name,...}" in the log's fixed order.
std::string FlagsString(uint32_t flags);
std::string ContentFlagsString(uint32_t flags);

class CSyncItem : public CSqliteRecordBase, public CReferenceCounted {
public:
    enum EColumn {
        COL_ID, COL_PARENT_ID, COL_ITEM_TYPE, COL_NAME, COL_SERVER_NAME, COL_MTIME, COL_SIZE, COL_STATUS,
        COL_FLAGS, COL_NODE_ID, COL_WATCHER_ID, COL_SRV_FILE_ID, COL_SRV_LUT, COL_SRV_LAST_MOD_USER, COL_LOCK_ID,
        COL_MD5, COL_SIGNATURE, COL_PERMISSIONS, COL_CONTENT_FLAGS, COL_ORIGINAL_NAME, COL_SRV_LAST_MOD_USER_ID,
        COL_FILEKEY, COLUMN_COUNT
    };

    // Whether Create logs its line; suspended around mass creations.
    static bool log_creates;
    // The account's user id; new file items take it as their last modifying user.
    static long long my_user_id;

    CSyncItem() = default;
    explicit CSyncItem(const sqlite3x::sqlite3_reader& reader) { Load(reader); }
    CSyncItem(sqlite3x::sqlite3_connection& connection, long long id) { Load(connection, id); }
    // A new local item.
    CSyncItem(ESyncItemType type, const std::string& name);
    // A new item from a scan of its parent folder.
    CSyncItem(long long parentId, const CDirectoryEntry& entry);
    // A new item from server data; no local name yet.
    CSyncItem(long long parentId, ESyncItemType type, ESyncItemStatus status, const std::string& serverName,
              const std::string& srvFileId, const std::string& srvLut, EItemPermissions permissions, uint32_t flags,
              uint32_t contentFlags);
    CSyncItem(const CSyncItem& other);
    CSyncItem& operator=(const CSyncItem&) = delete;
    // Releases the m_Next chain iteratively.
    ~CSyncItem() override;

    template <class V>
    void Visit(V& v) {
        v(*this, COL_ID, "id", m_Id);
        v(*this, COL_PARENT_ID, "parent_id", m_ParentId);
        v(*this, COL_ITEM_TYPE, "item_type", m_ItemType);
        v(*this, COL_NAME, "name", m_Name);
        v(*this, COL_SERVER_NAME, "server_name", m_ServerName);
        v(*this, COL_MTIME, "mtime", m_Mtime);
        v(*this, COL_SIZE, "size", m_Size);
        v(*this, COL_STATUS, "status", m_Status);
        v(*this, COL_FLAGS, "flags", m_Flags);
        v(*this, COL_NODE_ID, "node_id", m_NodeId);
        v(*this, COL_WATCHER_ID, "watcher_id", m_WatcherId);
        v(*this, COL_SRV_FILE_ID, "srv_file_id", m_SrvFileId);
        v(*this, COL_SRV_LUT, "srv_lut", m_SrvLut);
        v(*this, COL_SRV_LAST_MOD_USER, "srv_last_mod_user", m_SrvLastModUser);
        v(*this, COL_LOCK_ID, "lock_id", m_LockId);
        v(*this, COL_MD5, "md5", m_Md5);
        v(*this, COL_SIGNATURE, "signature", m_Signature);
        v(*this, COL_PERMISSIONS, "permissions", m_Permissions);
        v(*this, COL_CONTENT_FLAGS, "content_flags", m_ContentFlags);
        v(*this, COL_ORIGINAL_NAME, "original_name", m_OriginalName);
        v(*this, COL_SRV_LAST_MOD_USER_ID, "srv_last_mod_user_id", m_SrvLastModUserId);
        v(*this, COL_FILEKEY, "filekey", m_Filekey);
    }

    // --- rows ---
    void Load(const sqlite3x::sqlite3_reader& reader);
    void Load(sqlite3x::sqlite3_connection& connection, long long id);
    void Create(sqlite3x::sqlite3_connection& connection);
    bool Update(sqlite3x::sqlite3_connection& connection);
    void Delete(sqlite3x::sqlite3_connection& connection);
    static bool suspend_create_logs();
    static void resume_create_logs(bool value);
    std::string Dump() const;

    // --- columns ---
    long long id() const { return m_Id; }
    long long parent_id() const { return m_ParentId; }
    ESyncItemType item_type() const { return m_ItemType; }
    bool IsFolder() const { return m_ItemType == ITEM_TYPE_FOLDER; }
    // A project root: a folder without a parent.
    bool IsTopLevelFolder() const { return IsFolder() && parent_id() == 0; }
    // Known to the service under a file id.
    bool HasServerFileId() const { return has_srv_file_id() && !srv_file_id().empty(); }
    bool has_name() const { return IsPresent(COL_NAME); }
    const std::string& name() const { return m_Name; }
    bool has_server_name() const { return IsPresent(COL_SERVER_NAME); }
    const std::string& server_name() const { return m_ServerName; }
    long mtime() const { return m_Mtime; }
    long long size() const { return m_Size; }
    ESyncItemStatus status() const { return m_Status; }
    uint32_t flags() const { return m_Flags; }
    bool HasFlag(uint32_t flag) const { return (m_Flags & flag) != 0; }
    bool has_node_id() const { return IsPresent(COL_NODE_ID); }
    long long node_id() const { return m_NodeId; }
    bool has_watcher_id() const { return IsPresent(COL_WATCHER_ID); }
    long long watcher_id() const { return m_WatcherId; }
    bool has_srv_file_id() const { return IsPresent(COL_SRV_FILE_ID); }
    const std::string& srv_file_id() const { return m_SrvFileId; }
    bool has_srv_lut() const { return IsPresent(COL_SRV_LUT); }
    const std::string& srv_lut() const { return m_SrvLut; }
    bool has_srv_last_mod_user() const { return IsPresent(COL_SRV_LAST_MOD_USER); }
    const std::string& srv_last_mod_user() const { return m_SrvLastModUser; }
    bool has_lock_id() const { return IsPresent(COL_LOCK_ID); }
    long long lock_id() const { return m_LockId; }
    bool has_md5() const { return IsPresent(COL_MD5); }
    const std::string& md5() const { return m_Md5; }
    bool has_signature() const { return IsPresent(COL_SIGNATURE); }
    const std::string& signature() const { return m_Signature; }
    EItemPermissions permissions() const { return m_Permissions; }
    uint32_t content_flags() const { return m_ContentFlags; }
    bool has_original_name() const { return IsPresent(COL_ORIGINAL_NAME); }
    const std::string& original_name() const { return m_OriginalName; }
    long long srv_last_mod_user_id() const { return m_SrvLastModUserId; }
    bool has_filekey() const { return IsPresent(COL_FILEKEY); }
    const std::string& filekey() const { return m_Filekey; }

    // Each setter assigns and marks the column changed and present.
    void set_id(long long v) { Assign(COL_ID, m_Id, v); }
    void set_parent_id(long long v) { Assign(COL_PARENT_ID, m_ParentId, v); }
    void set_item_type(ESyncItemType v) { Assign(COL_ITEM_TYPE, m_ItemType, v); }
    void set_name(const std::string& v) { Assign(COL_NAME, m_Name, v); }
    void set_server_name(const std::string& v) { Assign(COL_SERVER_NAME, m_ServerName, v); }
    void set_mtime(long v) { Assign(COL_MTIME, m_Mtime, v); }
    void set_size(long long v) { Assign(COL_SIZE, m_Size, v); }
    void set_status(ESyncItemStatus v) { Assign(COL_STATUS, m_Status, v); }
    void set_flags(uint32_t v) { Assign(COL_FLAGS, m_Flags, v); }
    void set_node_id(long long v) { Assign(COL_NODE_ID, m_NodeId, v); }
    void set_watcher_id(long long v) { Assign(COL_WATCHER_ID, m_WatcherId, v); }
    void set_srv_file_id(const std::string& v) { Assign(COL_SRV_FILE_ID, m_SrvFileId, v); }
    void set_srv_lut(const std::string& v) { Assign(COL_SRV_LUT, m_SrvLut, v); }
    void set_srv_last_mod_user(const std::string& v) { Assign(COL_SRV_LAST_MOD_USER, m_SrvLastModUser, v); }
    void set_lock_id(long long v) { Assign(COL_LOCK_ID, m_LockId, v); }
    void set_md5(const std::string& v) { Assign(COL_MD5, m_Md5, v); }
    void set_signature(const std::string& v) { Assign(COL_SIGNATURE, m_Signature, v); }
    void set_permissions(EItemPermissions v) { Assign(COL_PERMISSIONS, m_Permissions, v); }
    void set_content_flags(uint32_t v) { Assign(COL_CONTENT_FLAGS, m_ContentFlags, v); }
    void set_original_name(const std::string& v) { Assign(COL_ORIGINAL_NAME, m_OriginalName, v); }
    void set_srv_last_mod_user_id(long long v) { Assign(COL_SRV_LAST_MOD_USER_ID, m_SrvLastModUserId, v); }
    void set_filekey(const std::string& v) { Assign(COL_FILEKEY, m_Filekey, v); }

    // NULL setters: changed, not present, value reset.
    void set_name_null() { Null(COL_NAME, m_Name); }
    void set_server_name_null() { Null(COL_SERVER_NAME, m_ServerName); }
    void set_srv_file_id_null() { Null(COL_SRV_FILE_ID, m_SrvFileId); }
    void set_srv_lut_null() { Null(COL_SRV_LUT, m_SrvLut); }
    void set_srv_last_mod_user_null() { Null(COL_SRV_LAST_MOD_USER, m_SrvLastModUser); }
    void set_md5_null() { Null(COL_MD5, m_Md5); }
    void set_signature_null() { Null(COL_SIGNATURE, m_Signature); }
    void set_original_name_null() { Null(COL_ORIGINAL_NAME, m_OriginalName); }
    void set_lock_id_null() { Null(COL_LOCK_ID, m_LockId); }
    void set_node_id_null() { Null(COL_NODE_ID, m_NodeId); }
    void set_watcher_id_null() { Null(COL_WATCHER_ID, m_WatcherId); }
    void set_filekey_null() { Null(COL_FILEKEY, m_Filekey); }

    // Flag words: written and marked only when the value really changes.
    void SetFlag(uint32_t flag) { ChangeFlags(m_Flags | flag); }
    void ClearFlag(uint32_t flag) { ChangeFlags(m_Flags & ~flag); }
    void SetContentFlag(uint32_t flag);
    void ClearContentFlag(uint32_t flag);
    // Status 0 and flags 0, both marked.
    void ResetStatus();

    // The name on the server (server_name, else name) and the local one (name, else server_name).
    const std::string& ServerSideName() const { return has_server_name() ? m_ServerName : m_Name; }
    const std::string& LocalName() const { return has_name() ? m_Name : m_ServerName; }

    // --- state rules ---
    void LoadFromScan(const CDirectoryEntry& entry);
    bool UpdateData(const CDirectoryEntry& entry);
    bool IsFileModified(const CDirectoryEntry& entry) const;
    void UpdateData(const CSyncItem& other);
    bool UpdateFromPath(const std::string& path);
    bool UpdateName(const CDirectoryEntry& entry);
    void SetLocalRename(const std::string& newName, bool conflict);
    bool UpdateMergedName(const std::string& name);
    void ProcessCommittedName(const std::string& name);
    void ProcessLocalCommit();
    void CommitItemCreated();
    void SetDirty();
    ESyncItemStatus SetPendingDelete(ESyncItemStatus requested, bool flag);
    bool IsServerValid() const;
    void UpdateSignature(const std::string& signature, const std::string& md5);
    // Null pointers stand for "none given".
    bool IsSignatureChanged(const std::string* signature, const std::string* md5) const;
    void UpdateOriginalName(const std::string& name);
    void UpdateOriginalNameFromLocal(const std::string& name);
    void UpdateOriginalName(const CSyncItem& other);
    void ResetLocalName();
    void ResetServerName();
    void ResetServerIds();
    void ResetFsIds();
    void UpdateWatcherId(const CSyncItem& other);

    // The chain of a change set.
    CSmartPtr<CSyncItem*> m_Next;
    // srv_file_id as it was loaded or built from server data.
    std::string m_LoadedFileId;

private:
    template <class T, class U>
    void Assign(int column, T& field, const U& value) {
        field = static_cast<T>(value);
        MarkAssigned(column);
    }
    template <class T>
    void Null(int column, T& field) {
        field = T();
        MarkNull(column);
    }
    void ChangeFlags(uint32_t flags);
    void SetStatusIfChanged(ESyncItemStatus status);
    long long NewItemUserId() const { return m_ItemType == ITEM_TYPE_FILE ? my_user_id : 0; }
    void ApplyOriginalName(const std::string& current, const std::string& given);

    long long m_Id = 0;
    long long m_ParentId = 0;
    ESyncItemType m_ItemType = ITEM_TYPE_FILE;
    std::string m_Name;
    std::string m_ServerName;
    long m_Mtime = 0;
    long long m_Size = 0;
    ESyncItemStatus m_Status = InSync;
    uint32_t m_Flags = 0;
    long long m_NodeId = 0;
    long long m_WatcherId = 0;
    std::string m_SrvFileId;
    std::string m_SrvLut;
    std::string m_SrvLastModUser;
    long long m_LockId = 0;
    std::string m_Md5;
    std::string m_Signature;
    EItemPermissions m_Permissions = PERM_NONE;
    uint32_t m_ContentFlags = 0;
    std::string m_OriginalName;
    long long m_SrvLastModUserId = 0;
    std::string m_Filekey;
};

using CSyncItemPtr = CSmartPtr<CSyncItem*>;

}  // namespace velko::sync
