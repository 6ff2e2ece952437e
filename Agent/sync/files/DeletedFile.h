#pragma once
// One row of deleted_files: a file the engine moved into a root's trash folder (when the service
// deleted it or a download replaced it), with where it came from and the synced state it had.
//
// Engine thread only. Statement failures throw sqlite3x::database_error; an update that finds no
// row throws "update of non-existent deleted_files".
#include <functional>
#include <string>

#include "Agent/sync/store/SqliteRecord.h"
#include "common/base/RefCounted.h"

namespace velko::sync {

class CDeletedFile;
using CDeletedFilePtr = CSmartPtr<CDeletedFile*>;

class CDeletedFile : public CSqliteRecordBase, public CReferenceCounted {
public:
    enum EColumn { COL_ID, COL_ORIGINAL_PATH, COL_NAME, COL_WATCHER_ID, COL_MTIME, COL_SIZE, COL_LAST_UPDATE,
                   COL_SIGNATURE, COL_MD5, COL_ROOT_ID, COL_MOVABLE, COL_FILEKEY };

    CDeletedFile() = default;
    // The reader's current row (a query over deleted_files selecting every column).
    explicit CDeletedFile(const sqlite3x::sqlite3_reader& reader) { Load(reader); }
    ~CDeletedFile() override = default;

    template <class V>
    void Visit(V& v) {
        v(*this, COL_ID, "id", m_Id);
        v(*this, COL_ORIGINAL_PATH, "original_path", m_OriginalPath);
        v(*this, COL_NAME, "name", m_Name);
        v(*this, COL_WATCHER_ID, "watcher_id", m_WatcherId);
        v(*this, COL_MTIME, "mtime", m_Mtime);
        v(*this, COL_SIZE, "size", m_Size);
        v(*this, COL_LAST_UPDATE, "last_update", m_LastUpdate);
        v(*this, COL_SIGNATURE, "signature", m_Signature);
        v(*this, COL_MD5, "md5", m_Md5);
        v(*this, COL_ROOT_ID, "root_id", m_RootId);
        v(*this, COL_MOVABLE, "movable", m_Movable);
        v(*this, COL_FILEKEY, "filekey", m_Filekey);
    }

    // Both masks cleared, then every non-NULL column read (times as 64-bit numbers: a trashed
    // file's mtime may lie past 2038).
    void Load(const sqlite3x::sqlite3_reader& reader);
    // Inserts the present columns (the others NULL), with last_update = now and movable = 0 unless
    // they were assigned; takes the new id.
    void Create(sqlite3x::sqlite3_connection& connection);
    // Writes the changed columns, and last_update = now unless it was assigned too. Nothing when
    // nothing changed.
    void Update(sqlite3x::sqlite3_connection& connection);
    // Removes the row; the record then has no id.
    void Delete(sqlite3x::sqlite3_connection& connection);
    // " id=1 original_path=... filekey=<set>": every column but movable, "<n/a>" for NULL; the
    // file key (it opens the content to LAN peers) only as "<set>".
    std::string Dump() const;

    // Null when no row matches; of several, the first the query gives.
    static CDeletedFilePtr FindByName(sqlite3x::sqlite3_connection& connection, const std::string& name);
    // The row of a root with that content whose id is minId or above, the lowest such id: a
    // caller resumes a search after a row it could not use with that row's id + 1.
    static CDeletedFilePtr FindByMd5(sqlite3x::sqlite3_connection& connection, long long rootId,
                                     const std::string& md5, long long size, long long minId);
    static CDeletedFilePtr FindByPath(sqlite3x::sqlite3_connection& connection, long long rootId,
                                      const std::string& originalPath);
    // Every row of a root (rootId >= 0) or of all roots (rootId < 0), in id order. The walk reads
    // all rows first, so fn may delete or update rows.
    static void Traverse(sqlite3x::sqlite3_connection& connection, long long rootId,
                         const std::function<void(CDeletedFile&)>& fn);

    long long id() const { return m_Id; }
    const std::string& original_path() const { return m_OriginalPath; }
    const std::string& name() const { return m_Name; }
    long long watcher_id() const { return m_WatcherId; }
    long mtime() const { return m_Mtime; }
    long long size() const { return m_Size; }
    long last_update() const { return m_LastUpdate; }
    bool has_signature() const { return IsPresent(COL_SIGNATURE); }
    const std::string& signature() const { return m_Signature; }
    bool has_md5() const { return IsPresent(COL_MD5); }
    const std::string& md5() const { return m_Md5; }
    long long root_id() const { return m_RootId; }
    int movable() const { return m_Movable; }
    const std::string& filekey() const { return m_Filekey; }

    void set_original_path(const std::string& v) { Set(COL_ORIGINAL_PATH, m_OriginalPath, v); }
    void set_watcher_id(long long v) { Set(COL_WATCHER_ID, m_WatcherId, v); }
    void set_name(const std::string& v) { Set(COL_NAME, m_Name, v); }
    void set_mtime(long v) { Set(COL_MTIME, m_Mtime, v); }
    void set_size(long long v) { Set(COL_SIZE, m_Size, v); }
    void set_last_update(long v) { Set(COL_LAST_UPDATE, m_LastUpdate, v); }
    void set_signature(const std::string& v) { Set(COL_SIGNATURE, m_Signature, v); }
    void set_md5(const std::string& v) { Set(COL_MD5, m_Md5, v); }
    void set_root_id(long long v) { Set(COL_ROOT_ID, m_RootId, v); }
    void set_movable(int v) { Set(COL_MOVABLE, m_Movable, v); }
    void set_filekey(const std::string& v) { Set(COL_FILEKEY, m_Filekey, v); }
    // The column becomes NULL (written as NULL by the next Update).
    void SetNull(EColumn column) { MarkNull(column); }

private:
    template <class T>
    void Set(int column, T& field, const T& value) {
        field = value;
        MarkAssigned(column);
    }
    template <class... Keys>
    static CDeletedFilePtr FindOne(sqlite3x::sqlite3_connection& connection, const char* sql, const Keys&... keys);

    long long m_Id = 0;
    std::string m_OriginalPath;
    std::string m_Name;
    long long m_WatcherId = 0;
    long m_Mtime = 0;
    long long m_Size = 0;
    long m_LastUpdate = 0;
    std::string m_Signature;
    std::string m_Md5;
    long long m_RootId = 0;
    int m_Movable = 0;
    std::string m_Filekey;
};

}  // namespace velko::sync
