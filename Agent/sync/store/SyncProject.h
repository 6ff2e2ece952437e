/*
 * Holds a project's column values together with a record of which ones are present and which were
 * changed. Setters store a value and mark its column, and Visit presents the columns one by one to
 * the generic record_ops code, which does the loading and writing. A typical new record is
 * default-constructed, filled through setters and passed to Create, which gives it its id; later
 * setters followed by Update write just the columns touched since.
 */
#pragma once
// One row of sync_projects: a project synced into a sync root, tied to the sync_items row of its
// top folder. Engine thread only; shared through counted references. Load by id of a missing row
// throws sqlite3x::database_error("nothing to read"), Update of one "update of non-existent
// sync_project".
#include <string>

#include "Agent/sync/store/SqliteRecord.h"
#include "common/base/RefCounted.h"

namespace velko::sync {

class CSyncProject : public CSqliteRecordBase, public CReferenceCounted {
public:
    // Kept in the order of Visit's calls. COL_ID must stay 0, because Delete clears the lowest bit
    // of m_PresentColumns to mark the id as absent.
    enum EColumn { COL_ID, COL_FOLDER_ID, COL_ROOT_ID, COL_NAME, COL_OWNER, COL_QUOTA_STATUS, COL_OWNER_ID };

    CSyncProject() = default;
    explicit CSyncProject(const sqlite3x::sqlite3_reader& reader) { Load(reader); }
    CSyncProject(sqlite3x::sqlite3_connection& connection, long long id) { Load(connection, id); }

    // Fields are passed as modifiable references, so one column list can serve both for filling
    // the record and for reading it out.
    template <class V>
    void Visit(V& v) {
        v(*this, COL_ID, "id", m_Id);
        v(*this, COL_FOLDER_ID, "folder_id", m_FolderId);
        v(*this, COL_ROOT_ID, "root_id", m_RootId);
        v(*this, COL_NAME, "name", m_Name);
        v(*this, COL_OWNER, "owner", m_Owner);
        v(*this, COL_QUOTA_STATUS, "quota_status", m_QuotaStatus);
        v(*this, COL_OWNER_ID, "owner_id", m_OwnerId);
    }

    void Load(const sqlite3x::sqlite3_reader& reader) { record_ops::Load(*this, reader); }
    void Load(sqlite3x::sqlite3_connection& connection, long long id);
    void Create(sqlite3x::sqlite3_connection& connection);
    // Returns false, and logs nothing, when no column was changed since the last write, for
    // example right after Create.
    bool Update(sqlite3x::sqlite3_connection& connection);
    void Delete(sqlite3x::sqlite3_connection& connection);
    // Owner and owner id are left out.
    std::string Dump() const;

    long long id() const { return m_Id; }
    long long folder_id() const { return m_FolderId; }
    long long root_id() const { return m_RootId; }
    const std::string& name() const { return m_Name; }
    // Tells a null owner from an empty one, which owner() alone can't: both read as an empty
    // string there.
    bool has_owner() const { return IsPresent(COL_OWNER); }
    const std::string& owner() const { return m_Owner; }
    bool has_quota_status() const { return IsPresent(COL_QUOTA_STATUS); }
    const std::string& quota_status() const { return m_QuotaStatus; }
    bool has_owner_id() const { return IsPresent(COL_OWNER_ID); }
    long long owner_id() const { return m_OwnerId; }

    void set_folder_id(long long v) { Assign(COL_FOLDER_ID, m_FolderId, v); }
    void set_root_id(long long v) { Assign(COL_ROOT_ID, m_RootId, v); }
    void set_name(const std::string& v) { Assign(COL_NAME, m_Name, v); }
    void set_owner(const std::string& v) { Assign(COL_OWNER, m_Owner, v); }
    void set_owner_null() {
        // Emptied so that owner() doesn't go on returning the former name once the column is null.
        m_Owner.clear();
        MarkNull(COL_OWNER);
    }
    void set_quota_status(const std::string& v) { Assign(COL_QUOTA_STATUS, m_QuotaStatus, v); }
    void set_owner_id(long long v) { Assign(COL_OWNER_ID, m_OwnerId, v); }

private:
    // Marks the column even if the new value equals the old one, so setting the same name again
    // still counts as a change.
    template <class T, class U>
    void Assign(int column, T& field, const U& value) {
        field = value;
        MarkAssigned(column);
    }

    // 0 while the record has no row: before Create and again after Delete. There is no setter for
    // it.
    long long m_Id = 0;
    long long m_FolderId = 0;
    long long m_RootId = 0;
    std::string m_Name;
    std::string m_Owner;
    std::string m_QuotaStatus;
    long long m_OwnerId = 0;
};

using CSyncProjectPtr = CSmartPtr<CSyncProject*>;

}  // namespace velko::sync
