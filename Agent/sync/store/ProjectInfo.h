/*
 * Defines the project_info record and the plain struct that feeds it. CProjectInfo lists its
 * columns once, in Visit, and the insert and update code walks that list with different visitors,
 * so SQL text and bound values follow one order. Setters go through Assign, which records the
 * column as assigned, and Update relies on that record to decide whether there is anything to
 * write. CProjectInfo is reference counted and is handed out by Find as a smart pointer.
 */
#pragma once
// project_info: one row per project the server lists for the user, subscribed or not, refreshed
// as a whole from every project list (CProjectsDb::UpdateProjectInfoList). SProjectInfo is one
// project as the server reports it and as the agent is shown it.
#include <cstdint>
#include <string>

#include "Agent/sync/common/TwoWaySyncCoreCommon.h"
#include "Agent/sync/store/SqliteRecord.h"
#include "common/base/RefCounted.h"

namespace velko::sync {

// Wider than the table: UpdateData copies 14 of these fields and leaves out ItemId, RootId,
// ProjectId, LocalPath, SyncedSize, SyncedFiles, Known, External, PublicLink and Favorite. The
// caller therefore sets the record's id and known flag separately, through set_fileid and
// set_known.
struct SProjectInfo {
    int64_t ItemId = 0;
    int64_t RootId = 0;
    std::string ProjectId;
    std::string Name;
    int64_t OwnerId = 0;
    std::string Owner;
    std::string LocalPath;
    std::string EncryptedMessage;
    long LastModified = 0;
    int64_t TotalSize = 0;
    long TotalFiles = 0;
    long TotalFolders = 0;
    int64_t SyncedSize = 0;
    long SyncedFiles = 0;
    EItemPermissions Permissions = PERM_NONE;
    bool Subscribed = false;
    bool Known = false;
    bool OutOfQuota = false;
    bool Archived = false;
    bool External = false;
    bool Partial = false;
    bool PublicLink = false;
    bool Favorite = false;
    bool FullShare = false;
};

class CProjectInfo : public CSqliteRecordBase, public CReferenceCounted {
public:
    // Each value is a bit position in the column masks, from COL_FILEID at 0 (mask 1) to
    // COL_FULLSHARE at 15 (mask 32768). A new column needs a value here, a line in Visit and
    // another placeholder in Create.
    enum EColumn {
        COL_FILEID, COL_NAME, COL_OWNER, COL_TOTAL_SIZE, COL_TOTAL_FILES, COL_TOTAL_FOLDERS, COL_PERMISSIONS,
        COL_SUBSCRIBED, COL_KNOWN, COL_OUT_OF_QUOTA, COL_ARCHIVED, COL_OWNER_ID, COL_ENCRYPTED_MESSAGE, COL_PARTIAL,
        COL_LAST_MODIFIED, COL_FULLSHARE
    };

    CProjectInfo() = default;
    // The reader must already stand on a row; Find calls read() before constructing.
    explicit CProjectInfo(const sqlite3x::sqlite3_reader& reader) { record_ops::Load(*this, reader); }

    // Hands each field over by non-const reference, so a visitor can fill the fields as well as
    // read them. Keep the order in step with the table, because Create binds by position.
    template <class V>
    void Visit(V& v) {
        v(*this, COL_FILEID, "fileid", m_FileId);
        v(*this, COL_NAME, "name", m_Name);
        v(*this, COL_OWNER, "owner", m_Owner);
        v(*this, COL_TOTAL_SIZE, "total_size", m_TotalSize);
        v(*this, COL_TOTAL_FILES, "total_files", m_TotalFiles);
        v(*this, COL_TOTAL_FOLDERS, "total_folders", m_TotalFolders);
        v(*this, COL_PERMISSIONS, "permissions", m_Permissions);
        v(*this, COL_SUBSCRIBED, "subscribed", m_Subscribed);
        v(*this, COL_KNOWN, "known", m_Known);
        v(*this, COL_OUT_OF_QUOTA, "out_of_quota", m_OutOfQuota);
        v(*this, COL_ARCHIVED, "archived", m_Archived);
        v(*this, COL_OWNER_ID, "owner_id", m_OwnerId);
        v(*this, COL_ENCRYPTED_MESSAGE, "encrypted_message", m_EncryptedMessage);
        v(*this, COL_PARTIAL, "partial", m_Partial);
        v(*this, COL_LAST_MODIFIED, "last_modified", m_LastModified);
        v(*this, COL_FULLSHARE, "fullshare", m_FullShare);
    }

    // Returns an empty pointer when no row has the id. The type is spelled out because the
    // CProjectInfoPtr alias is declared only after the class.
    static CSmartPtr<CProjectInfo*> Find(sqlite3x::sqlite3_connection& connection, const std::string& fileId);
    // Does not check that a row matched, unlike Update.
    static void SetSubscribed(sqlite3x::sqlite3_connection& connection, const std::string& fileId, bool subscribed);
    void Create(sqlite3x::sqlite3_connection& connection);
    // Nothing without a changed column; throws "update of non-existent project_info" when no row has the id.
    void Update(sqlite3x::sqlite3_connection& connection);
    // Also clears this record's id, so set_fileid is needed before the object can stand for a row
    // again.
    void Delete(sqlite3x::sqlite3_connection& connection);
    // Marks every server column changed, equal or not, so the next Update rewrites them all.
    void UpdateData(const SProjectInfo& info);

    const std::string& fileid() const { return m_FileId; }
    const std::string& name() const { return m_Name; }
    bool subscribed() const { return m_Subscribed; }
    bool known() const { return m_Known; }
    bool has_encrypted_message() const { return IsPresent(COL_ENCRYPTED_MESSAGE); }
    // Empty after set_encrypted_message_null; has_encrypted_message tells whether a value is
    // present.
    const std::string& encrypted_message() const { return m_EncryptedMessage; }

    void set_fileid(const std::string& v) { Assign(COL_FILEID, m_FileId, v); }
    void set_known(bool v) { Assign(COL_KNOWN, m_Known, v); }
    void set_encrypted_message_null() {
        // Clearing the text as well keeps the getter from returning the old message once the
        // column is null.
        m_EncryptedMessage.clear();
        MarkNull(COL_ENCRYPTED_MESSAGE);
    }

private:
    template <class T, class U>
    void Assign(int column, T& field, const U& value) {
        field = value;
        MarkAssigned(column);
    }

    std::string m_FileId;
    std::string m_Name;
    std::string m_Owner;
    int64_t m_TotalSize = 0;
    long m_TotalFiles = 0;
    long m_TotalFolders = 0;
    EItemPermissions m_Permissions = PERM_NONE;
    bool m_Subscribed = false;
    bool m_Known = false;
    bool m_OutOfQuota = false;
    bool m_Archived = false;
    int64_t m_OwnerId = 0;
    std::string m_EncryptedMessage;
    bool m_Partial = false;
    long m_LastModified = 0;
    // Starts true, whereas SProjectInfo::FullShare starts false; UpdateData overwrites it with the
    // struct's value.
    bool m_FullShare = true;
};

using CProjectInfoPtr = CSmartPtr<CProjectInfo*>;

}  // namespace velko::sync
