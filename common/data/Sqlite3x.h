#pragma once
// Thin wrapper over the SQLite programming interface. Every failure throws
// sqlite3x::database_error; callers catch it and log its text.
//
// Values always reach SQL through bound parameters (sqlite3_command::bind); SQL text is only
// ever built from fixed strings.
//
// Nothing here locks: a connection and everything made from it belong to one thread at a time.
#include <sqlite3.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace sqlite3x {

class sqlite3_connection;
class sqlite3_command;

// Marks a statement text of static storage (a literal) that a hot path runs again and again: the
// connection keeps it prepared and the command hands it back, reset, when it ends.
enum class static_sql_t { kept };
inline constexpr static_sql_t kept_statement = static_sql_t::kept;
class sqlite3_reader;

class database_error : public std::runtime_error {
public:
    // A message of the wrapper itself; the code is 1.
    explicit database_error(const char* message);
    // SQLite's message and code for the connection's last error.
    explicit database_error(sqlite3_connection& connection);

    int code() const { return m_Code; }

private:
    int m_Code;
};

class sqlite3_connection {
public:
    sqlite3_connection() = default;
    // Closes an open database, ignoring the result.
    ~sqlite3_connection();
    sqlite3_connection(const sqlite3_connection&) = delete;
    sqlite3_connection& operator=(const sqlite3_connection&) = delete;

    // Opens or creates the database file. A database already open is closed first.
    void open(const char* path);
    void open(const std::string& path) { open(path.c_str()); }
    // The same with sqlite3_open_v2's flags (read-write and create are always added) and VFS
    // (null: the default).
    void open(const std::string& path, int flags, const char* vfs = nullptr);
    // Throws with SQLite's message when SQLite refuses (the handle is then kept).
    void close();

    bool isopen() const { return m_Db != nullptr; }
    // The raw handle, for registering collations and functions; null when closed.
    ::sqlite3* db() const { return m_Db; }

    void setbusytimeout(int ms);
    long long insertid();
    int changes();

    void executenonquery(const char* sql);
    void executenonquery(const std::string& sql);
    int executeint(const char* sql);
    int executeint(const std::string& sql);
    long long executeint64(const char* sql);
    long long executeint64(const std::string& sql);
    std::string executestring(const char* sql);
    std::string executestring(const std::string& sql);

    // Throws "database is not open" when no database is open.
    void ensureopen() const;

    // Keeps the statements of commands made from text prepared, by their text, for the next
    // command of the same text: at most capacity of them, the least recently used idle one making
    // room. A statement in use is never handed out twice (a nested command of the same text
    // prepares its own). SQLite prepares a kept statement again by itself when the schema has
    // changed. 0 (the default) prepares every command afresh; a change finalizes what is idle.
    void keepstatements(size_t capacity);

private:
    friend class sqlite3_command;
    struct SCached {
        ::sqlite3_stmt* m_Statement;
        bool m_InUse;
        unsigned long long m_LastUse;
    };
    struct STextHash {
        using is_transparent = void;
        size_t operator()(std::string_view text) const { return std::hash<std::string_view>()(text); }
    };
    struct SKept {
        const char* m_Sql;
        ::sqlite3_stmt* m_Statement;
        bool m_InUse;
    };
    // Null when that text's statement is already in use (a nested command prepares its own).
    ::sqlite3_stmt* takekept(const char* sql);
    void givekept(::sqlite3_stmt* statement);
    void finalizekept();
    // Sets entry to the cache entry the statement came from, null when it is the command's own.
    ::sqlite3_stmt* takecached(std::string_view sql, SCached*& entry);
    // generation: the cache's when the statement was taken; a cache dropped since then no longer
    // holds the entry, and the statement is finalized.
    void givecached(SCached* entry, unsigned long long generation, ::sqlite3_stmt* statement);
    void finalizecached();

    ::sqlite3* m_Db = nullptr;
    std::vector<SKept> m_Kept;
    std::unordered_map<std::string, SCached, STextHash, std::equal_to<>> m_Cached;
    size_t m_CacheCapacity = 0;
    unsigned long long m_CacheUses = 0;
    unsigned long long m_CacheGeneration = 0;
};

class sqlite3_command {
public:
    sqlite3_command(sqlite3_connection& connection, const char* sql);
    sqlite3_command(sqlite3_connection& connection, const std::string& sql);
    // sql must outlive the connection (a literal): its statement is prepared once and kept.
    sqlite3_command(sqlite3_connection& connection, const char* sql, static_sql_t);
    ~sqlite3_command();
    sqlite3_command(const sqlite3_command&) = delete;
    sqlite3_command& operator=(const sqlite3_command&) = delete;

    // Parameters are numbered from 1. Text is copied by SQLite at bind time.
    void bind(int index);
    void bind(int index, int value);
    void bind(int index, long value);
    void bind(int index, long long value);
    void bind(int index, double value);
    // length -1: up to the terminating NUL.
    void bind(int index, const char* text, int length);
    void bind(int index, const std::string& text);

    sqlite3_reader executereader();
    // One step, result rows ignored.
    void executenonquery();
    // One step; column 0 of the row; "nothing to read" when there is no row.
    int executeint();
    long long executeint64();
    std::string executestring();

    sqlite3_connection& connection() const { return m_Connection; }
    int columncount() const { return m_ColumnCount; }

private:
    friend class sqlite3_reader;
    void check(int rc);
    void prepare(std::string_view sql);

    sqlite3_connection& m_Connection;
    ::sqlite3_stmt* m_Statement = nullptr;
    bool m_Kept = false;
    sqlite3_connection::SCached* m_Cached = nullptr;
    unsigned long long m_CachedGeneration = 0;
    int m_Readers = 0;
    int m_ColumnCount = 0;
};

// Forward-only cursor over a command's rows. Copies share the command; the statement is reset
// (bindings kept) when the last reader on it closes.
class sqlite3_reader {
public:
    sqlite3_reader() = default;
    explicit sqlite3_reader(sqlite3_command* command);
    sqlite3_reader(const sqlite3_reader& other);
    sqlite3_reader& operator=(const sqlite3_reader& other);
    ~sqlite3_reader();

    // True for a row, false when done.
    bool read();
    void close();
    bool isopen() const { return m_Command != nullptr; }

    // Columns are numbered from 0.
    int gettype(int column);
    int getint(int column);
    long long getint64(int column);
    double getdouble(int column);
    // The column's bytes, embedded NULs kept; NULL gives "".
    std::string getstring(int column);

private:
    void checkcolumn(int column) const;

    sqlite3_command* m_Command = nullptr;
};

// Rolls back on destruction unless committed or rolled back explicitly, so an exception that
// leaves the scope undoes the work.
class sqlite3_transaction {
public:
    explicit sqlite3_transaction(sqlite3_connection& connection, bool start = true);
    ~sqlite3_transaction();
    sqlite3_transaction(const sqlite3_transaction&) = delete;
    sqlite3_transaction& operator=(const sqlite3_transaction&) = delete;

    void begin();
    void commit();
    void rollback();
    bool isopen() const { return m_Open; }

private:
    sqlite3_connection& m_Connection;
    bool m_Open = false;
};

}  // namespace sqlite3x
