/*
 * Keeps a root's values and the marks that say which columns were assigned. The setters all pass
 * through Assign, which updates value and mark together, and Visit offers the same columns by
 * number, name and reference to the record_ops templates. Code that changes a field directly would
 * skip the mark, and Update would then not know that the column needs writing.
 */
#pragma once
// One row of sync_roots: a local folder (or virtual store) under which projects are synced.
// Engine thread only; shared through counted references. Load by id of a missing row throws
// sqlite3x::database_error("nothing to read"), Update of one "update of non-existent root_folder".
#include <string>

#include "Agent/sync/common/TwoWaySyncCoreCommon.h"
#include "Agent/sync/store/SqliteRecord.h"
#include "common/base/RefCounted.h"

namespace velko::sync {

class CSyncRoot : public CSqliteRecordBase, public CReferenceCounted {
public:
    // Same order as the calls in Visit; Delete counts on COL_ID being 0.
    enum EColumn { COL_ID, COL_FS_TYPE, COL_ROOT_TYPE, COL_PATH, COL_IS_DEFAULT };

    // The fields get their defaults but no column is marked, so Dump shows n/a for each until it
    // is set or loaded.
    CSyncRoot() = default;
    CSyncRoot(EFsType fsType, ESyncRootType rootType, const std::string& path, bool isDefault);
    explicit CSyncRoot(const sqlite3x::sqlite3_reader& reader) { Load(reader); }
    CSyncRoot(sqlite3x::sqlite3_connection& connection, long long id) { Load(connection, id); }

    template <class V>
    void Visit(V& v) {
        v(*this, COL_ID, "id", m_Id);
        v(*this, COL_FS_TYPE, "fs_type", m_FsType);
        v(*this, COL_ROOT_TYPE, "root_type", m_RootType);
        v(*this, COL_PATH, "path", m_Path);
        v(*this, COL_IS_DEFAULT, "is_default", m_IsDefault);
    }

    void Load(const sqlite3x::sqlite3_reader& reader) { record_ops::Load(*this, reader); }
    void Load(sqlite3x::sqlite3_connection& connection, long long id);
    void Create(sqlite3x::sqlite3_connection& connection);
    bool Update(sqlite3x::sqlite3_connection& connection);
    void Delete(sqlite3x::sqlite3_connection& connection);
    std::string Dump() const;

    long long id() const { return m_Id; }
    EFsType fs_type() const { return m_FsType; }
    ESyncRootType root_type() const { return m_RootType; }
    const std::string& path() const { return m_Path; }
    bool is_default() const { return m_IsDefault; }

    // Changes the record in memory only; no row is moved or renumbered until a write.
    void set_id(long long v) { Assign(COL_ID, m_Id, v); }
    void set_fs_type(EFsType v) { Assign(COL_FS_TYPE, m_FsType, v); }
    void set_root_type(ESyncRootType v) { Assign(COL_ROOT_TYPE, m_RootType, v); }
    void set_path(const std::string& v) { Assign(COL_PATH, m_Path, v); }
    void set_is_default(bool v) { Assign(COL_IS_DEFAULT, m_IsDefault, v); }

private:
    // T and U differ where a setter's argument type isn't exactly the field's; the value must be
    // assignable to the field.
    template <class T, class U>
    void Assign(int column, T& field, const U& value) {
        field = value;
        MarkAssigned(column);
    }

    long long m_Id = 0;
    // Defaults for an unassigned record, not evidence of what a row holds: fs_type() returns this
    // value even when the column is not present.
    EFsType m_FsType = FS_TYPE_NULL;
    ESyncRootType m_RootType = MASTER_PROJECT_FOLDER;
    std::string m_Path;
    bool m_IsDefault = false;
};

using CSyncRootPtr = CSmartPtr<CSyncRoot*>;

}  // namespace velko::sync
