#pragma once
// The column framework every row record of the sync database is built on.
//
// A record declares its columns once, in table order, in a member template
//
//     template <class V> void Visit(V& v) { v(*this, 0, "id", m_Id); v(*this, 1, "name", m_Name); ... }
//
// and gets reading (CSqliteGetVisitor), inserting (CSqlitePutInsertVisitor) and partial updates
// (CSqliteUpdateColumnVisitor + CSqlitePutUpdateVisitor) from that one declaration. Rows are
// read by position, so a query feeding a record selects all columns in table order.
//
// Records are used on the sync engine thread only (their reference counts are atomic, their
// fields are not guarded). Every statement failure throws sqlite3x::database_error.
#include <cstdint>
#include <sstream>
#include <string>
#include <type_traits>
#include <utility>

#include "common/data/Loggable.h"
#include "common/data/Sqlite3x.h"

namespace velko::sync {

// Declared first among a record's bases (the second is CReferenceCounted).
class CSqliteRecordBase {
public:
    // Bit n: column n was assigned or set to NULL since the last load, insert or update.
    uint32_t m_ChangedColumns = 0;
    // Bit n: column n holds a value; clear means NULL (or never read).
    uint32_t m_PresentColumns = 0;

    bool IsPresent(int column) const { return (m_PresentColumns >> column) & 1u; }
    bool IsChanged(int column) const { return (m_ChangedColumns >> column) & 1u; }
    void MarkAssigned(int column) {
        m_ChangedColumns |= 1u << column;
        m_PresentColumns |= 1u << column;
    }
    void MarkNull(int column) {
        m_ChangedColumns |= 1u << column;
        m_PresentColumns &= ~(1u << column);
    }
};

namespace record_detail {

template <class T>
void Read(sqlite3x::sqlite3_reader& reader, int column, T& field) {
    if constexpr (std::is_same_v<T, std::string>) {
        field = reader.getstring(column);
    } else if constexpr (std::is_same_v<T, bool>) {
        field = reader.getint(column) != 0;
    } else if constexpr (std::is_same_v<T, double>) {
        field = reader.getdouble(column);
    } else if constexpr (std::is_enum_v<T> || (std::is_integral_v<T> && sizeof(T) == 4)) {
        field = static_cast<T>(reader.getint(column));
    } else {
        static_assert(std::is_same_v<T, long> || std::is_same_v<T, long long>, "unsupported column type");
        field = static_cast<T>(reader.getint64(column));
    }
}

template <class T>
void Bind(sqlite3x::sqlite3_command& command, int index, const T& value) {
    using V = std::decay_t<T>;
    if constexpr (std::is_same_v<V, std::string>) {
        command.bind(index, value);
    } else if constexpr (std::is_same_v<V, const char*> || std::is_same_v<V, char*>) {
        command.bind(index, value, -1);
    } else if constexpr (std::is_same_v<V, bool>) {
        command.bind(index, value ? 1 : 0);
    } else if constexpr (std::is_same_v<V, double>) {
        command.bind(index, value);
    } else if constexpr (std::is_enum_v<V> || (std::is_integral_v<V> && sizeof(V) == 4)) {
        command.bind(index, static_cast<int>(value));
    } else {
        static_assert(std::is_integral_v<V> && sizeof(V) == 8, "unsupported parameter type");
        command.bind(index, static_cast<long long>(value));
    }
}

}  // namespace record_detail

// Fills the present columns from the reader's current row; NULL leaves the field and its bit alone.
class CSqliteGetVisitor {
public:
    explicit CSqliteGetVisitor(const sqlite3x::sqlite3_reader& reader) : m_Reader(reader) {}
    template <class T>
    void operator()(CSqliteRecordBase& record, int column, const char*, T& field) {
        if (m_Reader.gettype(column) == SQLITE_NULL) return;
        record_detail::Read(m_Reader, column, field);
        record.m_PresentColumns |= 1u << column;
    }

private:
    sqlite3x::sqlite3_reader m_Reader;
};

// Binds the present columns of an INSERT without column names (parameter n+1 for column n);
// absent columns stay unbound and are inserted as NULL.
class CSqlitePutInsertVisitor {
public:
    explicit CSqlitePutInsertVisitor(sqlite3x::sqlite3_command& command) : m_Command(command) {}
    template <class T>
    void operator()(CSqliteRecordBase& record, int column, const char*, T& field) {
        if (record.IsPresent(column)) record_detail::Bind(m_Command, column + 1, field);
    }

private:
    sqlite3x::sqlite3_command& m_Command;
};

// Appends "name=?" for each changed column, separated by ",".
class CSqliteUpdateColumnVisitor {
public:
    explicit CSqliteUpdateColumnVisitor(std::string& sql) : m_Sql(sql) {}
    template <class T>
    void operator()(CSqliteRecordBase& record, int column, const char* name, T&) {
        if (!record.IsChanged(column)) return;
        if (m_Count > 0) m_Sql += ',';
        m_Sql += name;
        m_Sql += "=?";
        ++m_Count;
    }
    int Count() const { return m_Count; }

private:
    std::string& m_Sql;
    int m_Count = 0;
};

// Binds each changed column in order: its value when present, else NULL.
class CSqlitePutUpdateVisitor {
public:
    explicit CSqlitePutUpdateVisitor(sqlite3x::sqlite3_command& command) : m_Command(command) {}
    template <class T>
    void operator()(CSqliteRecordBase& record, int column, const char*, T& field) {
        if (!record.IsChanged(column)) return;
        if (record.IsPresent(column)) record_detail::Bind(m_Command, m_Index, field);
        else m_Command.bind(m_Index);
        ++m_Index;
    }
    // The parameter after the last changed column.
    int NextIndex() const { return m_Index; }

private:
    sqlite3x::sqlite3_command& m_Command;
    int m_Index = 1;
};

// Prepares sql, binds args as parameters 1..n, steps once and finalizes.
template <class... Args>
void SqliteExecute(sqlite3x::sqlite3_connection& connection, const char* sql, const Args&... args) {
    sqlite3x::sqlite3_command command(connection, sql);
    int index = 1;
    (record_detail::Bind(command, index++, args), ...);
    command.executenonquery();
}

// A record's dump: " name=value" per column, "<n/a>" for an absent one. Labels, when given, replace
// the column names (indexed by column; a null label leaves the column out). A key's value (a file
// key opens the file's content to LAN peers) is never shown, only "<set>" when it has one.
class CSqliteDumpVisitor {
public:
    explicit CSqliteDumpVisitor(const char* const* labels = nullptr) : m_Labels(labels) {}
    template <class T>
    void operator()(CSqliteRecordBase& record, int column, const char* name, T& field) {
        const char* label = m_Labels ? m_Labels[column] : name;
        if (!label) return;
        m_Out << ' ' << label << '=';
        if (!record.IsPresent(column)) m_Out << "<n/a>";
        else if constexpr (std::is_same_v<T, std::string>) m_Out << (IsSecretName(label) && !field.empty() ? "<set>" : field);
        else if constexpr (std::is_same_v<T, bool>) m_Out << (field ? 1 : 0);
        else m_Out << field;
    }
    std::string Text() const { return m_Out.str(); }

private:
    const char* const* m_Labels;
    std::ostringstream m_Out;
};

// The record operations of every table record, built on its Visit declaration.
namespace record_ops {

template <class R>
void Load(R& record, const sqlite3x::sqlite3_reader& reader) {
    record.m_ChangedColumns = 0;
    record.m_PresentColumns = 0;
    CSqliteGetVisitor visitor(reader);
    record.Visit(visitor);
}

// Inserts; the id column (0) takes the new row id. insertSql lists no column names and is a
// literal: its statement stays prepared on the connection.
template <class R>
void Create(R& record, sqlite3x::sqlite3_connection& connection, const char* insertSql, long long& id) {
    sqlite3x::sqlite3_command command(connection, insertSql, sqlite3x::kept_statement);
    CSqlitePutInsertVisitor visitor(command);
    record.Visit(visitor);
    command.executenonquery();
    id = connection.insertid();
    record.m_PresentColumns |= 1u;
    record.m_ChangedColumns = 0;
}

// False without a statement when nothing changed; throws database_error(missingText) when no
// row has the id.
template <class R>
bool Update(R& record, sqlite3x::sqlite3_connection& connection, const char* table, long long id,
            const char* missingText) {
    if (record.m_ChangedColumns == 0) return false;
    std::string sql = std::string("update ") + table + " set ";
    CSqliteUpdateColumnVisitor columns(sql);
    record.Visit(columns);
    sql += " where id=?";
    sqlite3x::sqlite3_command command(connection, sql);
    CSqlitePutUpdateVisitor values(command);
    record.Visit(values);
    command.bind(values.NextIndex(), id);
    command.executenonquery();
    if (connection.changes() == 0) throw sqlite3x::database_error(missingText);
    record.m_ChangedColumns = 0;
    return true;
}

}  // namespace record_ops

}  // namespace velko::sync
