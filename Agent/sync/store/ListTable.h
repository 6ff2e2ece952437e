#pragma once
// Storage of the service-defined sync lists: one table "sync_list_<lid>" per list, whose columns
// the list declares, and one row per list in sync_lists with the version the agent holds (the
// service's md5 and timestamp) and the time of the last refresh.
//
// Rows travel in and out as JSON objects whose member names are column names. Statement texts are
// built from those names, so every builder checks them first and throws json::CJsonError, before
// any SQL exists, for: an item or filter that is not an object, a member named twice, a filter
// member that is not a column, an insert without column members, an update without a value or key
// column, a delete without a key column. Members of an item that are not columns are ignored.
// Statement failures throw sqlite3x::database_error.
//
// Engine thread only. CListsDb, CListTable and CListTableIterator are short-lived values built
// on the spot; they borrow the connection and the definition, which must outlive them (a
// CListTable holds prepared statements: it must go before the connection closes).
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Agent/sync/store/SqliteRecord.h"
#include "Agent/sync/store/SyncDb.h"
#include "common/base/RefCounted.h"
#include "common/data/Json.h"

namespace velko::sync {

// How a stored value is turned back into JSON.
enum EListColumnKind : int32_t {
    LIST_KIND_INTEGER = 0,
    LIST_KIND_STRING = 1,
    LIST_KIND_JSON = 2,  // stored as JSON text, read back parsed
    LIST_KIND_BOOL = 3,
};

struct SListTableColumn {
    std::string name;  // column name and JSON member name
    std::string type;  // SQL after the name in CREATE TABLE
    int kind = LIST_KIND_INTEGER;
    bool key = false;  // identifies the row: the WHERE clause of updates and deletes
};

struct SListTableDefinition {
    std::string name;          // the lid; the table is "sync_list_" + name
    std::string extra_clause;  // appended after the columns when not empty
    std::vector<SListTableColumn> columns;
    // Name -> position in columns; filled by DoIndex, which every lookup below needs.
    std::map<std::string, size_t> index;

    void DoIndex();
    bool IsColumn(const std::string& name) const;
    bool IsValueColumn(const std::string& name) const;
    bool IsIndexColumn(const std::string& name) const;
    std::string TableName() const { return "sync_list_" + name; }
};

// One row of sync_lists.
class CListInfo : public CSqliteRecordBase, public CReferenceCounted {
public:
    enum EColumn { COL_LIST_ID, COL_LID, COL_MD5, COL_TIMESTAMP, COL_LAST_UPDATED };

    CListInfo() = default;
    explicit CListInfo(const sqlite3x::sqlite3_reader& reader);

    template <class V>
    void Visit(V& v) {
        v(*this, COL_LIST_ID, "list_id", m_ListId);
        v(*this, COL_LID, "lid", m_Lid);
        v(*this, COL_MD5, "md5", m_Md5);
        v(*this, COL_TIMESTAMP, "timestamp", m_Timestamp);
        v(*this, COL_LAST_UPDATED, "last_updated", m_LastUpdated);
    }

    // Null when the list has no row.
    static CSmartPtr<CListInfo*> Find(sqlite3x::sqlite3_connection& connection, const std::string& lid);
    // Inserts, stamping last_updated with the current time unless it was set.
    void Create(sqlite3x::sqlite3_connection& connection);
    // Writes the changed columns (stamping last_updated unless it was set); false when nothing
    // changed. Throws database_error "update of non-existent sync_list" when the row vanished.
    bool Update(sqlite3x::sqlite3_connection& connection);
    std::string Dump() const;

    long long list_id() const { return m_ListId; }
    const std::string& lid() const { return m_Lid; }
    bool has_md5() const { return IsPresent(COL_MD5); }
    const std::string& md5() const { return m_Md5; }
    bool has_timestamp() const { return IsPresent(COL_TIMESTAMP); }
    long timestamp() const { return m_Timestamp; }
    long last_updated() const { return m_LastUpdated; }

    void set_lid(const std::string& v) { Set(COL_LID, m_Lid, v); }
    void set_md5(const std::string& v) { Set(COL_MD5, m_Md5, v); }
    void set_md5_null() {
        m_Md5.clear();
        MarkNull(COL_MD5);
    }
    void set_timestamp(long v) { Set(COL_TIMESTAMP, m_Timestamp, v); }
    void set_timestamp_null() {
        m_Timestamp = 0;
        MarkNull(COL_TIMESTAMP);
    }
    void set_last_updated(long v) { Set(COL_LAST_UPDATED, m_LastUpdated, v); }

private:
    template <class T>
    void Set(int column, T& field, const T& value) {
        field = value;
        MarkAssigned(column);
    }

    long long m_ListId = 0;
    std::string m_Lid;
    std::string m_Md5;
    long m_Timestamp = 0;
    long m_LastUpdated = 0;
};

using CListInfoPtr = CSmartPtr<CListInfo*>;

class CListsDb {
public:
    explicit CListsDb(CSyncDb& db) : m_Db(db) {}

    // Stores a list version: an empty md5 and a negative timestamp are stored as unknown (NULL).
    void Update(const std::string& lid, const std::string& md5, long timestamp);
    // Only refreshes last_updated.
    void SetNotModified(const std::string& lid);
    // Every row of sync_lists, in the order SQLite returns them.
    void TraverseLists(const std::function<void(CListInfo*)>& operation);

private:
    CSyncDb& m_Db;
};

// Binding JSON values to statement parameters.
namespace Bind {

// null → NULL, false/true → 0/1, string → text, integral number → 64-bit integer (an unsigned
// one above the signed range as a real, as SQLite stores such literals), other number → real,
// object or array → its compact JSON text.
void BindValue(sqlite3x::sqlite3_command& command, int index, const rapidjson::Value& value);
// The members that are columns, in member order, from 1.
void All(sqlite3x::sqlite3_command& command, const rapidjson::Value& item, const SListTableDefinition& definition);
// First the value-column members, then the key-column members, each in member order, from 1.
void ValuesIndex(sqlite3x::sqlite3_command& command, const rapidjson::Value& item,
                 const SListTableDefinition& definition);
// The key-column members in member order, from 1.
void Index(sqlite3x::sqlite3_command& command, const rapidjson::Value& item, const SListTableDefinition& definition);

}  // namespace Bind

class CListTable {
public:
    CListTable(CSyncDb& db, const SListTableDefinition& definition)
        : m_Db(db), m_Definition(definition), m_Table(definition.TableName()) {}

    // Creates the table when it is missing; an existing table is never altered.
    void CreateTable();
    void Add(const rapidjson::Value& item);
    void Update(const rapidjson::Value& item);
    void Remove(const rapidjson::Value& item);
    // The smallest value of the column; 0 for an empty table.
    long long Min(const std::string& column);

    // The statement texts, after the checks above.
    std::string CreateText() const;
    std::string InsertText(const rapidjson::Value& item) const;
    std::string UpdateText(const rapidjson::Value& item) const;
    std::string DeleteText(const rapidjson::Value& item) const;

private:
    // Statements are kept prepared for the life of this object: a snapshot writes thousands of rows
    // through a handful of texts.
    sqlite3x::sqlite3_command& Prepared(const std::string& sql);

    CSyncDb& m_Db;
    const SListTableDefinition& m_Definition;
    std::string m_Table;
    std::map<std::string, std::unique_ptr<sqlite3x::sqlite3_command>> m_Statements;
};

// An open query over one list table; rows come back as JSON objects with one member per column,
// in column order (NULL as null).
class CListTableIterator {
public:
    // Rows equal to every member of filter (null or an empty object: all rows), in the given order,
    // at most limit of them (0: no limit).
    CListTableIterator(CSyncDb& db, const SListTableDefinition& definition, const rapidjson::Value& filter, int limit,
                       const std::string& order);
    // Rows meeting a condition written by the caller (no parameters); empty: all rows.
    CListTableIterator(CSyncDb& db, const SListTableDefinition& definition, const std::string& condition);
    ~CListTableIterator();

    static std::string QueryText(const SListTableDefinition& definition, const rapidjson::Value& filter, int limit,
                                 const std::string& order);

    bool Next();
    void Get(rapidjson::Value& value, rapidjson::Document::AllocatorType& allocator);
    void Get(rapidjson::Document& document) { Get(document, document.GetAllocator()); }
    void FetchToArray(rapidjson::Value& value, rapidjson::Document::AllocatorType& allocator);
    void FetchToArray(rapidjson::Document& document) { FetchToArray(document, document.GetAllocator()); }

private:
    const SListTableDefinition& m_Definition;
    std::unique_ptr<sqlite3x::sqlite3_command> m_Command;
    sqlite3x::sqlite3_reader m_Reader;
};

}  // namespace velko::sync
