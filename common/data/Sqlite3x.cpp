/*
 * Wraps SQLite handles in C++ objects and turns error codes into exceptions. A command takes its
 * statement from one of three places: the connection's kept list, matched by the address of the
 * SQL text, its cache, matched by the text itself, or a fresh prepare that the command alone owns;
 * the destructor gives it back the same way. Rows are stepped through readers, which share the
 * command's statement; the last one to close resets it. A command refers to its connection and a
 * reader to its command, so each must end before what it refers to.
 */
#include "common/data/Sqlite3x.h"

#include <climits>

#include "common/base/SwallowedException.h"

namespace sqlite3x {

namespace {

std::string ConnectionMessage(sqlite3_connection& connection) {
    if (!connection.db()) return "database is not open";
    const char* message = sqlite3_errmsg(connection.db());
    return message ? message : "unknown error";
}

int ConnectionCode(sqlite3_connection& connection) {
    return connection.db() ? sqlite3_errcode(connection.db()) : 1;
}

}  // namespace

database_error::database_error(const char* message) : std::runtime_error(message), m_Code(1) {}

// SQLite's text and code are copied here at once, because the next call on the connection may
// overwrite them; throw before finalizing or resetting anything.
database_error::database_error(sqlite3_connection& connection)
    : std::runtime_error(ConnectionMessage(connection)), m_Code(ConnectionCode(connection)) {}

// --- connection -------------------------------------------------------------------------------

sqlite3_connection::~sqlite3_connection() {
    // Statements go first: SQLite refuses to close a database that still has unfinalized ones.
    finalizekept();
    finalizecached();
    if (m_Db) sqlite3_close(m_Db);
}

void sqlite3_connection::open(const char* path) {
    if (m_Db) close();
    ::sqlite3* db = nullptr;
    if (sqlite3_open(path, &db) != SQLITE_OK) {
        // SQLite hands out a handle even on failure, only so the message can be read.
        if (db) sqlite3_close(db);
        throw database_error("unable to open database");
    }
    m_Db = db;
}

void sqlite3_connection::open(const std::string& path, int flags, const char* vfs) {
    if (m_Db) close();
    ::sqlite3* db = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, flags | SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, vfs) != SQLITE_OK) {
        if (db) sqlite3_close(db);
        throw database_error("unable to open database");
    }
    m_Db = db;
}

void sqlite3_connection::close() {
    if (!m_Db) return;
    finalizekept();
    finalizecached();
    // A live command makes SQLite answer busy here. m_Db is then kept, so that command can still
    // use and finalize its statement, and close can be called again afterwards.
    if (sqlite3_close(m_Db) != SQLITE_OK) throw database_error(*this);
    m_Db = nullptr;
}

::sqlite3_stmt* sqlite3_connection::takekept(const char* sql) {
    for (SKept& kept : m_Kept) {
        // Pointers are compared, not characters, which is why the text must be a literal that
        // stays at its address; equal text at another address is kept separately.
        if (kept.m_Sql != sql) continue;
        if (kept.m_InUse) return nullptr;
        kept.m_InUse = true;
        return kept.m_Statement;
    }
    ::sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v3(m_Db, sql, -1, SQLITE_PREPARE_PERSISTENT, &statement, nullptr) != SQLITE_OK)
        throw database_error(*this);
    m_Kept.push_back({sql, statement, true});
    return statement;
}

void sqlite3_connection::givekept(::sqlite3_stmt* statement) {
    // The statement handle is the key, since an index or pointer into m_Kept could go stale when
    // the vector grows or is cleared.
    for (SKept& kept : m_Kept) {
        if (kept.m_Statement != statement) continue;
        // A failed step's error comes back from reset: it was reported when the step failed.
        sqlite3_reset(statement);
        // A reset keeps bindings, so without this the next command would run with the values of
        // the last one where it binds nothing itself.
        sqlite3_clear_bindings(statement);
        kept.m_InUse = false;
        return;
    }
    // Left behind by a close that happened while the command lived.
    sqlite3_finalize(statement);
}

void sqlite3_connection::finalizekept() {
    // A statement still in use stays with its command, which finalizes it when it ends; close
    // then fails as it would with any live command.
    for (SKept& kept : m_Kept)
        if (!kept.m_InUse) sqlite3_finalize(kept.m_Statement);
    m_Kept.clear();
}

void sqlite3_connection::keepstatements(size_t capacity) {
    if (capacity != m_CacheCapacity) finalizecached();
    m_CacheCapacity = capacity;
}

::sqlite3_stmt* sqlite3_connection::takecached(std::string_view sql, SCached*& entry) {
    entry = nullptr;
    auto found = m_Cached.find(sql);
    if (found != m_Cached.end() && !found->second.m_InUse) {
        found->second.m_InUse = true;
        // The counter grows with each hit and each insertion, so the smallest m_LastUse marks the
        // entry unused for longest.
        found->second.m_LastUse = ++m_CacheUses;
        entry = &found->second;
        return found->second.m_Statement;
    }
    // A text that is present but in use is prepared a second time, and that copy is not cached:
    // the command finalizes it.
    bool keep = found == m_Cached.end();
    ::sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v3(m_Db, sql.data(), static_cast<int>(sql.size()), keep ? SQLITE_PREPARE_PERSISTENT : 0,
                           &statement, nullptr) != SQLITE_OK)
        throw database_error(*this);
    // A text of only blanks or comments has no statement to keep.
    if (!keep || !statement) return statement;
    if (m_Cached.size() >= m_CacheCapacity) {
        // Scans for the idle entry with the smallest m_LastUse. With capacity 2 and the texts 1,
        // 2, 1 run in that order, the entries hold 3 and 2, so a third text evicts the second.
        auto oldest = m_Cached.end();
        for (auto it = m_Cached.begin(); it != m_Cached.end(); ++it)
            if (!it->second.m_InUse && (oldest == m_Cached.end() || it->second.m_LastUse < oldest->second.m_LastUse))
                oldest = it;
        // Every kept statement is in use: this one stays the command's own.
        if (oldest == m_Cached.end()) return statement;
        sqlite3_finalize(oldest->second.m_Statement);
        m_Cached.erase(oldest);
    }
    // The command holds a pointer to this entry. Elements of an unordered_map stay where they are
    // when it rehashes, and an entry in use is never evicted, so the pointer holds until the whole
    // cache is cleared.
    auto added = m_Cached.emplace(std::string(sql), SCached{statement, true, ++m_CacheUses}).first;
    entry = &added->second;
    return statement;
}

void sqlite3_connection::givecached(SCached* entry, unsigned long long generation, ::sqlite3_stmt* statement) {
    // This test has to come before entry is touched: after finalizecached the pointer leads to an
    // erased element.
    if (generation != m_CacheGeneration) {
        sqlite3_finalize(statement);
        return;
    }
    // A failed step's error comes back from reset: it was reported when the step failed.
    sqlite3_reset(statement);
    sqlite3_clear_bindings(statement);
    entry->m_InUse = false;
}

void sqlite3_connection::finalizecached() {
    // As with the kept statements, one in use is finalized by its command.
    for (auto& [sql, cached] : m_Cached)
        if (!cached.m_InUse) sqlite3_finalize(cached.m_Statement);
    m_Cached.clear();
    ++m_CacheGeneration;
}

void sqlite3_connection::ensureopen() const {
    if (!m_Db) throw database_error("database is not open");
}

void sqlite3_connection::setbusytimeout(int ms) {
    ensureopen();
    if (sqlite3_busy_timeout(m_Db, ms) != SQLITE_OK) throw database_error(*this);
}

long long sqlite3_connection::insertid() {
    ensureopen();
    return sqlite3_last_insert_rowid(m_Db);
}

int sqlite3_connection::changes() {
    ensureopen();
    return sqlite3_changes(m_Db);
}

void sqlite3_connection::executenonquery(const char* sql) {
    ensureopen();
    sqlite3_command(*this, sql).executenonquery();
}

void sqlite3_connection::executenonquery(const std::string& sql) {
    ensureopen();
    sqlite3_command(*this, sql).executenonquery();
}

int sqlite3_connection::executeint(const char* sql) {
    ensureopen();
    return sqlite3_command(*this, sql).executeint();
}

int sqlite3_connection::executeint(const std::string& sql) {
    ensureopen();
    return sqlite3_command(*this, sql).executeint();
}

long long sqlite3_connection::executeint64(const char* sql) {
    ensureopen();
    return sqlite3_command(*this, sql).executeint64();
}

long long sqlite3_connection::executeint64(const std::string& sql) {
    ensureopen();
    return sqlite3_command(*this, sql).executeint64();
}

std::string sqlite3_connection::executestring(const char* sql) {
    ensureopen();
    return sqlite3_command(*this, sql).executestring();
}

std::string sqlite3_connection::executestring(const std::string& sql) {
    ensureopen();
    return sqlite3_command(*this, sql).executestring();
}

// --- command ----------------------------------------------------------------------------------

sqlite3_command::sqlite3_command(sqlite3_connection& connection, const char* sql) : m_Connection(connection) {
    prepare(sql);
}

sqlite3_command::sqlite3_command(sqlite3_connection& connection, const std::string& sql) : m_Connection(connection) {
    prepare(sql);
}

void sqlite3_command::prepare(std::string_view sql) {
    m_Connection.ensureopen();
    // SQLite takes the length as an int, so the cast below must not overflow.
    if (sql.size() > static_cast<size_t>(INT_MAX)) throw database_error("statement too long");
    if (m_Connection.m_CacheCapacity > 0) {
        m_Statement = m_Connection.takecached(sql, m_Cached);
        m_CachedGeneration = m_Connection.m_CacheGeneration;
    } else if (sqlite3_prepare_v2(m_Connection.db(), sql.data(), static_cast<int>(sql.size()), &m_Statement,
                                  nullptr) != SQLITE_OK) {
        throw database_error(m_Connection);
    }
    m_ColumnCount = sqlite3_column_count(m_Statement);
}

sqlite3_command::sqlite3_command(sqlite3_connection& connection, const char* sql, static_sql_t)
    : m_Connection(connection) {
    connection.ensureopen();
    // Null means the statement is busy in an outer command. m_Kept then stays false, and the
    // private copy prepared below is finalized with the command.
    m_Statement = connection.takekept(sql);
    if (m_Statement) {
        m_Kept = true;
    } else if (sqlite3_prepare_v2(connection.db(), sql, -1, &m_Statement, nullptr) != SQLITE_OK) {
        throw database_error(connection);
    }
    m_ColumnCount = sqlite3_column_count(m_Statement);
}

sqlite3_command::~sqlite3_command() {
    // A private statement has neither mark. It may be null for a blank text, which
    // sqlite3_finalize ignores.
    if (m_Kept) m_Connection.givekept(m_Statement);
    else if (m_Cached) m_Connection.givecached(m_Cached, m_CachedGeneration, m_Statement);
    else sqlite3_finalize(m_Statement);
}

void sqlite3_command::check(int rc) {
    if (rc != SQLITE_OK) throw database_error(m_Connection);
}

// Like the other forms, this fails while a reader is in the middle of the rows: SQLite accepts
// bindings only on a reset statement.
void sqlite3_command::bind(int index) {
    check(sqlite3_bind_null(m_Statement, index));
}

void sqlite3_command::bind(int index, int value) {
    check(sqlite3_bind_int(m_Statement, index, value));
}

void sqlite3_command::bind(int index, long value) {
    check(sqlite3_bind_int64(m_Statement, index, static_cast<sqlite3_int64>(value)));
}

void sqlite3_command::bind(int index, long long value) {
    check(sqlite3_bind_int64(m_Statement, index, static_cast<sqlite3_int64>(value)));
}

void sqlite3_command::bind(int index, double value) {
    check(sqlite3_bind_double(m_Statement, index, value));
}

void sqlite3_command::bind(int index, const char* text, int length) {
    check(sqlite3_bind_text(m_Statement, index, text, length, SQLITE_TRANSIENT));
}

// The size is passed along, so NUL bytes inside the text are stored, and an empty string is bound
// as "" and not as NULL.
void sqlite3_command::bind(int index, const std::string& text) {
    check(sqlite3_bind_text64(m_Statement, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}

sqlite3_reader sqlite3_command::executereader() {
    return sqlite3_reader(this);
}

void sqlite3_command::executenonquery() {
    // The temporary reader closes at the end of the line, also when read throws, and so resets the
    // statement for another run with the same bindings.
    executereader().read();
}

int sqlite3_command::executeint() {
    sqlite3_reader reader = executereader();
    if (!reader.read()) throw database_error("nothing to read");
    // The value is fetched before reader's destructor resets the statement. A NULL column gives 0.
    return reader.getint(0);
}

long long sqlite3_command::executeint64() {
    sqlite3_reader reader = executereader();
    if (!reader.read()) throw database_error("nothing to read");
    return reader.getint64(0);
}

std::string sqlite3_command::executestring() {
    sqlite3_reader reader = executereader();
    if (!reader.read()) throw database_error("nothing to read");
    return reader.getstring(0);
}

// --- reader -----------------------------------------------------------------------------------

sqlite3_reader::sqlite3_reader(sqlite3_command* command) : m_Command(command) {
    if (m_Command) ++m_Command->m_Readers;
}

sqlite3_reader::sqlite3_reader(const sqlite3_reader& other) : m_Command(other.m_Command) {
    if (m_Command) ++m_Command->m_Readers;
}

sqlite3_reader& sqlite3_reader::operator=(const sqlite3_reader& other) {
    // Otherwise close would clear m_Command and, for the last reader, rewind the statement before
    // it is copied back.
    if (this == &other) return *this;
    // If both share one command its count goes from 2 to 1 and back to 2, so the cursor keeps its
    // place.
    close();
    m_Command = other.m_Command;
    if (m_Command) ++m_Command->m_Readers;
    return *this;
}

sqlite3_reader::~sqlite3_reader() {
    close();
}

void sqlite3_reader::close() {
    if (!m_Command) return;
    // Resetting keeps the bindings, so the command can run again with the same parameters.
    if (--m_Command->m_Readers == 0) sqlite3_reset(m_Command->m_Statement);
    m_Command = nullptr;
}

bool sqlite3_reader::read() {
    if (!m_Command) throw database_error("reader is closed");
    // A text of only blanks or comments prepares to no statement: there is nothing to run.
    if (!m_Command->m_Statement) return false;
    // Stop at the first false: SQLite starts a finished statement over when it is stepped again.
    int rc = sqlite3_step(m_Command->m_Statement);
    // A statement prepared before a schema change is prepared again by the step, and a "*" may
    // now stand for other columns.
    m_Command->m_ColumnCount = sqlite3_column_count(m_Command->m_Statement);
    switch (rc) {
        case SQLITE_ROW:
            return true;
        case SQLITE_DONE:
            return false;
        default:
            throw database_error(m_Command->m_Connection);
    }
}

void sqlite3_reader::checkcolumn(int column) const {
    if (!m_Command) throw database_error("reader is closed");
    // std::out_of_range is no database_error, so a handler for the latter does not catch it. With
    // 2 columns, 0 and 1 pass.
    if (column < 0 || column >= m_Command->m_ColumnCount) throw std::out_of_range("index out of range");
}

int sqlite3_reader::gettype(int column) {
    checkcolumn(column);
    // Ask for the type before using a getter: SQLite may convert the value in place, after which
    // the type is undefined.
    return sqlite3_column_type(m_Command->m_Statement, column);
}

int sqlite3_reader::getint(int column) {
    checkcolumn(column);
    return sqlite3_column_int(m_Command->m_Statement, column);
}

long long sqlite3_reader::getint64(int column) {
    checkcolumn(column);
    return sqlite3_column_int64(m_Command->m_Statement, column);
}

double sqlite3_reader::getdouble(int column) {
    checkcolumn(column);
    return sqlite3_column_double(m_Command->m_Statement, column);
}

std::string sqlite3_reader::getstring(int column) {
    checkcolumn(column);
    const unsigned char* text = sqlite3_column_text(m_Command->m_Statement, column);
    if (!text) return std::string();
    // The byte count is asked after the text conversion, as SQLite requires.
    int length = sqlite3_column_bytes(m_Command->m_Statement, column);
    return std::string(reinterpret_cast<const char*>(text), static_cast<size_t>(length));
}

// --- transaction ------------------------------------------------------------------------------

sqlite3_transaction::sqlite3_transaction(sqlite3_connection& connection, bool start) : m_Connection(connection) {
    // If begin throws, the destructor never runs, so a transaction opened earlier on the same
    // connection is not rolled back by this object.
    if (start) begin();
}

sqlite3_transaction::~sqlite3_transaction() {
    if (!m_Open) return;
    try {
        m_Connection.executenonquery("rollback;");
    } catch (...) {
        // A failed rollback leaves nothing better to do here; SQLite rolls back on close anyway.
        velko::LogSwallowedException("sqlite3_transaction rollback");
    }
}

void sqlite3_transaction::begin() {
    m_Connection.executenonquery("begin;");
    // Set only after SQLite has accepted the begin; a failure leaves nothing for the destructor to
    // undo.
    m_Open = true;
}

void sqlite3_transaction::commit() {
    m_Connection.executenonquery("commit;");
    // Not reached when the commit fails, so the destructor still rolls back.
    m_Open = false;
}

void sqlite3_transaction::rollback() {
    m_Connection.executenonquery("rollback;");
    m_Open = false;
}

}  // namespace sqlite3x
