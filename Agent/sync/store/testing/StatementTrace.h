#pragma once
// The statements a connection really runs, as SQLite reports them when each one starts (its
// text with the "?" placeholders, never the bound values, so a test's trace holds no secret it
// bound). Lines of triggers ("-- <trigger>") are recorded too. Installed for the object's life;
// one trace per connection at a time, on the connection's thread.
#include <sqlite3.h>

#include <string>
#include <vector>

#include "common/data/Sqlite3x.h"

namespace velko::sync::testing {

class CStatementTrace {
public:
    explicit CStatementTrace(sqlite3x::sqlite3_connection& connection) : m_Db(connection.db()) {
        sqlite3_trace_v2(m_Db, SQLITE_TRACE_STMT, &CStatementTrace::OnTrace, this);
    }
    ~CStatementTrace() { sqlite3_trace_v2(m_Db, 0, nullptr, nullptr); }
    CStatementTrace(const CStatementTrace&) = delete;
    CStatementTrace& operator=(const CStatementTrace&) = delete;

    // Everything run since the last Take, in order; the trace starts over.
    std::vector<std::string> Take() {
        std::vector<std::string> out;
        out.swap(m_Statements);
        return out;
    }

private:
    static int OnTrace(unsigned, void* self, void* statement, void* text) {
        const char* sql = static_cast<const char*>(text);
        if (!sql) sql = sqlite3_sql(static_cast<sqlite3_stmt*>(statement));
        static_cast<CStatementTrace*>(self)->m_Statements.emplace_back(sql ? sql : "");
        return 0;
    }

    ::sqlite3* m_Db;
    std::vector<std::string> m_Statements;
};

}  // namespace velko::sync::testing
