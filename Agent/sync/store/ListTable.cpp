/*
 * Turns a list definition into SQL and moves entries between JSON and the list's table. For a
 * write, the statement text is built from those members of the entry that are columns, the
 * prepared statement is looked up by that text, and the binders walk the same members in the same
 * order, so placeholders and values line up. The iterator goes the other way and builds an object
 * from each row, guided by the column kinds. Separate from the entries, CListInfo and CListsDb
 * keep each list's version in sync_lists. Column checks rely on the definition's index, so DoIndex
 * must run after the columns change.
 */
#include "Agent/sync/store/ListTable.h"

#include <cmath>
#include <limits>
#include <set>
#include <string_view>

#include "common/base/Logger.h"
#include "platform/clock/Clock.h"

namespace velko::sync {

namespace {

std::string_view Name(const rapidjson::Value& member) {
    return std::string_view(member.GetString(), member.GetStringLength());
}

// Names become SQL text: refuse anything but an object whose members are each named once.
void CheckObject(const rapidjson::Value& value, const char* what) {
    if (!value.IsObject()) throw json::CJsonError(std::string(what) + " is not an object");
    // The views point into value's own strings, which outlive this set. Every member is checked,
    // including those that are no column and would be skipped later.
    std::set<std::string_view> names;
    for (auto it = value.MemberBegin(); it != value.MemberEnd(); ++it) {
        if (!names.insert(Name(it->name)).second)
            throw json::CJsonError(std::string(what) + " names member " + std::string(Name(it->name)) + " twice");
    }
}

// Gives "name=?" for each member taken, in member order: {"fid":1,"fn":"a","sz":5} with the value
// columns and "," becomes "fn=?,sz=?". Names go in unquoted, so the predicate must take only
// column names or the caller must have checked them. BindMembers has to be called with a predicate
// that takes the same members.
template <class Predicate>
std::string JoinMembers(const rapidjson::Value& item, Predicate take, const char* separator) {
    std::string out;
    for (auto it = item.MemberBegin(); it != item.MemberEnd(); ++it) {
        const std::string name(Name(it->name));
        if (!take(name)) continue;
        if (!out.empty()) out += separator;
        out += name + "=?";
    }
    return out;
}

// Binds the members taken from placeholder index onward and returns the next free index, so that a
// second group can follow. A value that is no object binds nothing.
template <class Predicate>
int BindMembers(sqlite3x::sqlite3_command& command, int index, const rapidjson::Value& item, Predicate take) {
    if (!item.IsObject()) return index;
    for (auto it = item.MemberBegin(); it != item.MemberEnd(); ++it) {
        if (take(std::string(Name(it->name)))) Bind::BindValue(command, index++, it->value);
    }
    return index;
}

std::string ValueOrNa(bool present, const std::string& value) { return present ? value : std::string("<n/a>"); }

// The name as a JSON string: in double quotes, with JSON's escapes.
void AppendJsonString(std::string& out, std::string_view name) {
    static const char kHex[] = "0123456789abcdef";
    out += '"';
    for (char c : name) {
        // Plain char may be signed; without the cast, bytes of UTF-8 text from 0x80 up would
        // compare below 0x20 and be escaped as control characters.
        const unsigned char u = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (u < 0x20) {
            out += "\\u00";
            out += kHex[u >> 4];
            out += kHex[u & 15];
        } else {
            out += c;
        }
    }
    out += '"';
}

}  // namespace

// --- definition -------------------------------------------------------------------------------------

void SListTableDefinition::DoIndex() {
    // Cleared first so that names of removed columns do not linger. The index holds positions, so
    // it is stale after any insertion or reordering in columns.
    index.clear();
    for (size_t i = 0; i < columns.size(); ++i) index[columns[i].name] = i;
}

bool SListTableDefinition::IsColumn(const std::string& column) const { return index.count(column) != 0; }

// Not the opposite of IsIndexColumn: a name that is no column gives false in both, which keeps
// unknown members out of either half of an update.
bool SListTableDefinition::IsValueColumn(const std::string& column) const {
    auto it = index.find(column);
    return it != index.end() && !columns[it->second].key;
}

bool SListTableDefinition::IsIndexColumn(const std::string& column) const {
    auto it = index.find(column);
    return it != index.end() && columns[it->second].key;
}

// --- sync_lists rows ----------------------------------------------------------------------------------

CListInfo::CListInfo(const sqlite3x::sqlite3_reader& reader) { record_ops::Load(*this, reader); }

CListInfoPtr CListInfo::Find(sqlite3x::sqlite3_connection& connection, const std::string& lid) {
    sqlite3x::sqlite3_command select(connection, "select * from sync_lists where lid=?");
    select.bind(1, lid);
    sqlite3x::sqlite3_reader reader = select.executereader();
    if (!reader.read()) return CListInfoPtr();
    return CListInfoPtr(new CListInfo(reader));
}

void CListInfo::Create(sqlite3x::sqlite3_connection& connection) {
    if (!IsChanged(COL_LAST_UPDATED)) set_last_updated(platform::UnixNow());
    // The statement names no columns, so the five marks have to match those of sync_lists in
    // number and order.
    record_ops::Create(*this, connection, "insert into sync_lists values (?,?,?,?,?)", m_ListId);
    VLOG(3, "Create sync list: " << Dump());
}

bool CListInfo::Update(sqlite3x::sqlite3_connection& connection) {
    if (m_ChangedColumns == 0) return false;
    // Set before the text is built, so that last_updated is among the columns both visits see. The
    // first visit writes the assignments, the second binds their values, and list_id takes the
    // index after them.
    if (!IsChanged(COL_LAST_UPDATED)) set_last_updated(platform::UnixNow());
    std::string sql = "update sync_lists set ";
    CSqliteUpdateColumnVisitor columns(sql);
    Visit(columns);
    sql += " where list_id=?";
    sqlite3x::sqlite3_command command(connection, sql);
    CSqlitePutUpdateVisitor values(command);
    Visit(values);
    command.bind(values.NextIndex(), m_ListId);
    command.executenonquery();
    // SQLite counts matched rows even when their values stay the same, so zero means that no row
    // has this list_id. The throw leaves the changed columns marked.
    if (connection.changes() == 0) throw sqlite3x::database_error("update of non-existent sync_list");
    VLOG(4, "Update sync list: " << Dump());
    m_ChangedColumns = 0;
    return true;
}

std::string CListInfo::Dump() const {
    return " list_id=" + ValueOrNa(IsPresent(COL_LIST_ID), std::to_string(m_ListId)) +
           " lid=" + ValueOrNa(IsPresent(COL_LID), m_Lid) + " md5=" + ValueOrNa(IsPresent(COL_MD5), m_Md5) +
           " timestamp=" + ValueOrNa(IsPresent(COL_TIMESTAMP), std::to_string(m_Timestamp));
}

void CListsDb::Update(const std::string& lid, const std::string& md5, long timestamp) {
    CListInfoPtr info = CListInfo::Find(m_Db, lid);
    if (info) {
        if (!md5.empty()) info->set_md5(md5);
        else info->set_md5_null();
        // An existing row needs explicit nulls, or the earlier version would stay: a stored 101
        // has to go when the new data brings no timestamp. A negative value stands for none; 0 is
        // stored as it is.
        if (timestamp < 0) info->set_timestamp_null();
        else info->set_timestamp(timestamp);
        info->Update(m_Db);
        return;
    }
    CListInfo created;
    created.set_lid(lid);
    if (!md5.empty()) created.set_md5(md5);
    if (timestamp >= 0) created.set_timestamp(timestamp);
    created.Create(m_Db);
}

// Leaves md5 and timestamp alone. A lid without a row updates nothing and raises no error.
void CListsDb::SetNotModified(const std::string& lid) {
    SqliteExecute(m_Db, "update sync_lists set last_updated=? where lid=?", platform::UnixNow(), lid);
    VLOG(4, "Sync list " << lid << " not modified");
}

// The select stays open while operation runs, and whether rows changed in sync_lists meanwhile
// still show up is undefined in SQLite. The info is released after each call, so the bare pointer
// must not be kept.
void CListsDb::TraverseLists(const std::function<void(CListInfo*)>& operation) {
    sqlite3x::sqlite3_command select(m_Db, "select * from sync_lists");
    sqlite3x::sqlite3_reader reader = select.executereader();
    while (reader.read()) {
        CListInfoPtr info(new CListInfo(reader));
        operation(info.Get());
    }
}

// --- binders ---------------------------------------------------------------------------------------

namespace Bind {

void BindValue(sqlite3x::sqlite3_command& command, int index, const rapidjson::Value& value) {
    switch (value.GetType()) {
        case rapidjson::kNullType: command.bind(index); break;
        case rapidjson::kFalseType: command.bind(index, 0); break;
        case rapidjson::kTrueType: command.bind(index, 1); break;
        case rapidjson::kStringType:
            command.bind(index, value.GetString(), static_cast<int>(value.GetStringLength()));
            break;
        case rapidjson::kNumberType:
            // The order of the checks keeps integers exact: up to 9223372036854775807 they bind as
            // 64-bit integers, and larger ones, which SQLite's integer cannot hold, as doubles.
            // 5.0 parses as a double and is bound as one; an integer column then stores it as 5.
            if (value.IsInt64()) command.bind(index, static_cast<long long>(value.GetInt64()));
            else if (value.IsUint64()) command.bind(index, static_cast<double>(value.GetUint64()));
            else command.bind(index, value.GetDouble());
            break;
        case rapidjson::kObjectType:
        case rapidjson::kArrayType: command.bind(index, json::ToString(value)); break;
    }
}

void All(sqlite3x::sqlite3_command& command, const rapidjson::Value& item, const SListTableDefinition& definition) {
    BindMembers(command, 1, item, [&](const std::string& n) { return definition.IsColumn(n); });
}

// Pairs with UpdateText, where the set clause precedes the where clause: {"fid":1,"fn":"a","sz":5}
// gives "set fn=?,sz=? where fid=?", so "a" and 5 take places 1 and 2 and the key takes 3,
// wherever it stands in the entry.
void ValuesIndex(sqlite3x::sqlite3_command& command, const rapidjson::Value& item,
                 const SListTableDefinition& definition) {
    const int next = BindMembers(command, 1, item, [&](const std::string& n) { return definition.IsValueColumn(n); });
    BindMembers(command, next, item, [&](const std::string& n) { return definition.IsIndexColumn(n); });
}

void Index(sqlite3x::sqlite3_command& command, const rapidjson::Value& item, const SListTableDefinition& definition) {
    BindMembers(command, 1, item, [&](const std::string& n) { return definition.IsIndexColumn(n); });
}

}  // namespace Bind

// --- statements ------------------------------------------------------------------------------------

std::string CListTable::CreateText() const {
    // Columns are created in definition order, which CListTableIterator::Get depends on because it
    // reads them by position.
    std::string sql = "create table " + m_Table + "(";
    for (size_t i = 0; i < m_Definition.columns.size(); ++i) {
        if (i) sql += ',';
        sql += m_Definition.columns[i].name + " " + m_Definition.columns[i].type;
    }
    if (!m_Definition.extra_clause.empty()) sql += "," + m_Definition.extra_clause;
    return sql + ")";
}

void CListTable::CreateTable() {
    // An existing table is kept as it stands; its columns are not compared with the definition.
    if (m_Db.HasTable(m_Table)) return;
    VLOG(3, "Creating table " << m_Table << "...");
    m_Db.executenonquery(CreateText());
}

std::string CListTable::InsertText(const rapidjson::Value& item) const {
    CheckObject(item, "list item");
    std::string names;
    std::string marks;
    for (auto it = item.MemberBegin(); it != item.MemberEnd(); ++it) {
        // Members that are no column are skipped here and by Bind::All alike. Columns the entry
        // lacks get the table's default.
        if (!m_Definition.IsColumn(std::string(Name(it->name)))) continue;
        if (!names.empty()) {
            names += ',';
            marks += ',';
        }
        AppendJsonString(names, Name(it->name));
        marks += '?';
    }
    if (names.empty()) throw json::CJsonError("list item for " + m_Table + " has no column");
    return "insert into " + m_Table + "(" + names + ") values (" + marks + ")";
}

std::string CListTable::UpdateText(const rapidjson::Value& item) const {
    CheckObject(item, "list item");
    const std::string values = JoinMembers(item, [&](const std::string& n) { return m_Definition.IsValueColumn(n); }, ",");
    const std::string keys = JoinMembers(item, [&](const std::string& n) { return m_Definition.IsIndexColumn(n); }, " and ");
    // Without values the set clause would be empty, and without keys nothing would limit the
    // update. Some of the keys are enough: {"a":1,"v":"z"} on keys a and b updates every row with
    // a=1.
    if (values.empty() || keys.empty())
        throw json::CJsonError("list update for " + m_Table + " needs a value and a key column");
    return "update " + m_Table + " set " + values + " where " + keys;
}

std::string CListTable::DeleteText(const rapidjson::Value& item) const {
    CheckObject(item, "list item");
    const std::string keys = JoinMembers(item, [&](const std::string& n) { return m_Definition.IsIndexColumn(n); }, " and ");
    // Refusing here keeps an entry without keys from turning into a delete with no condition.
    if (keys.empty()) throw json::CJsonError("list delete for " + m_Table + " needs a key column");
    return "delete from " + m_Table + " where " + keys;
}

// Entries with the same members in the same order share one statement; another order makes another
// text and another statement. The map owns each command through a pointer, so the returned
// reference stays good as more are added.
sqlite3x::sqlite3_command& CListTable::Prepared(const std::string& sql) {
    std::unique_ptr<sqlite3x::sqlite3_command>& command = m_Statements[sql];
    if (!command) command = std::make_unique<sqlite3x::sqlite3_command>(m_Db, sql);
    return *command;
}

void CListTable::Add(const rapidjson::Value& item) {
    sqlite3x::sqlite3_command& command = Prepared(InsertText(item));
    Bind::All(command, item, m_Definition);
    command.executenonquery();
}

// An entry whose keys match no row is not an error here, unlike in CListInfo::Update.
void CListTable::Update(const rapidjson::Value& item) {
    sqlite3x::sqlite3_command& command = Prepared(UpdateText(item));
    Bind::ValuesIndex(command, item, m_Definition);
    command.executenonquery();
}

void CListTable::Remove(const rapidjson::Value& item) {
    sqlite3x::sqlite3_command& command = Prepared(DeleteText(item));
    Bind::Index(command, item, m_Definition);
    command.executenonquery();
}

long long CListTable::Min(const std::string& column) {
    sqlite3x::sqlite3_command command(m_Db, "select min(" + column + ") from " + m_Table);
    sqlite3x::sqlite3_reader reader = command.executereader();
    // min() over an empty table still yields one row, holding null. The result 0 can thus mean no
    // value as well as a real minimum of 0.
    if (!reader.read() || reader.gettype(0) == SQLITE_NULL) return 0;
    return reader.getint64(0);
}

// --- queries ---------------------------------------------------------------------------------------

std::string CListTableIterator::QueryText(const SListTableDefinition& definition, const rapidjson::Value& filter,
                                          int limit, const std::string& order) {
    std::string sql = "select * from " + definition.TableName();
    if (!filter.IsNull()) {
        CheckObject(filter, "list filter");
        for (auto it = filter.MemberBegin(); it != filter.MemberEnd(); ++it) {
            const std::string name(Name(it->name));
            // Refused rather than skipped as in InsertText: the condition below takes every member
            // while Bind::All binds only columns, so an unknown name would put marks and values
            // out of step.
            if (!definition.IsColumn(name))
                throw json::CJsonError("list filter member " + name + " is not a column of " + definition.TableName());
        }
        if (filter.MemberCount() > 0)
            sql += " where " + JoinMembers(filter, [](const std::string&) { return true; }, " and ");
    }
    if (!order.empty()) sql += " order by " + order;
    if (limit != 0) sql += " limit " + std::to_string(limit);
    return sql;
}

CListTableIterator::CListTableIterator(CSyncDb& db, const SListTableDefinition& definition,
                                       const rapidjson::Value& filter, int limit, const std::string& order)
    : m_Definition(definition) {
    m_Command = std::make_unique<sqlite3x::sqlite3_command>(db, QueryText(definition, filter, limit, order));
    if (filter.IsObject()) Bind::All(*m_Command, filter, definition);
    m_Reader = m_Command->executereader();
}

CListTableIterator::CListTableIterator(CSyncDb& db, const SListTableDefinition& definition,
                                       const std::string& condition)
    : m_Definition(definition) {
    std::string sql = "select * from " + definition.TableName();
    if (!condition.empty()) sql += " where " + condition;
    m_Command = std::make_unique<sqlite3x::sqlite3_command>(db, sql);
    m_Reader = m_Command->executereader();
}

// The reader is closed while the command it reads from still exists.
CListTableIterator::~CListTableIterator() { m_Reader.close(); }

bool CListTableIterator::Next() { return m_Reader.read(); }

void CListTableIterator::Get(rapidjson::Value& value, rapidjson::Document::AllocatorType& allocator) {
    value.SetObject();
    const size_t count = m_Definition.columns.size();
    for (size_t i = 0; i < count; ++i) {
        // Position i in the definition is also the column number in the "select *" result, so the
        // table must have its columns in the same order.
        const SListTableColumn& column = m_Definition.columns[i];
        const int c = static_cast<int>(i);
        if (column.kind < LIST_KIND_INTEGER || column.kind > LIST_KIND_BOOL) continue;
        rapidjson::Value member;
        if (m_Reader.gettype(c) == SQLITE_NULL) {
            member.SetNull();
        } else {
            switch (column.kind) {
                case LIST_KIND_INTEGER: member.SetInt64(m_Reader.getint64(c)); break;
                case LIST_KIND_STRING: {
                    const std::string text = m_Reader.getstring(c);
                    member.SetString(text.data(), static_cast<rapidjson::SizeType>(text.size()), allocator);
                    break;
                }
                case LIST_KIND_JSON: {
                    rapidjson::Document parsed;
                    // Text that does not parse leaves the member null. The copy is needed because
                    // parsed and its allocator end with this block.
                    if (json::Parse(parsed, m_Reader.getstring(c))) member.CopyFrom(parsed, allocator);
                    break;
                }
                default: member.SetBool(m_Reader.getint64(c) != 0); break;
            }
        }
        value.AddMember(rapidjson::Value(column.name.data(), static_cast<rapidjson::SizeType>(column.name.size()),
                                         allocator),
                        member, allocator);
    }
}

// Collects from the current position on, so rows already passed with Next are missing from the
// array. With no rows left it is empty, not null.
void CListTableIterator::FetchToArray(rapidjson::Value& value, rapidjson::Document::AllocatorType& allocator) {
    value.SetArray();
    while (Next()) {
        rapidjson::Value row;
        Get(row, allocator);
        value.PushBack(row, allocator);
    }
}

}  // namespace velko::sync
