#pragma once
// Test fixtures of the sync store: a database file in a private temporary folder, the virtual
// clock installed while it lives, and a textual snapshot of every table for before/after checks.
#include <sys/stat.h>

#include <string>

#include "Agent/sync/store/SyncDb.h"
#include "tests/support/TempFolder.h"
#include "platform/clock/Clock.h"

namespace velko::sync::testing {

// 2040-01-01 in seconds since 1970: creation times past 2038 must survive.
inline constexpr double kCreationTime1970 = 2208988800.0;

class CClockScope {
public:
    CClockScope() : m_Clock(1000.0, kCreationTime1970 - platform::kAbsoluteTimeIntervalSince1970) {
        platform::SetClock(&m_Clock);
    }
    ~CClockScope() { platform::SetClock(nullptr); }
    platform::CVirtualClock& Clock() { return m_Clock; }

private:
    platform::CVirtualClock m_Clock;
};

// Every row of every table (sqlite_master included), in rowid order, as text.
inline std::string SnapshotTables(sqlite3x::sqlite3_connection& db) {
    std::string out;
    std::vector<std::string> tables;
    {
        sqlite3x::sqlite3_command list(db, "select name from sqlite_master where type='table' order by name");
        sqlite3x::sqlite3_reader r = list.executereader();
        while (r.read()) tables.push_back(r.getstring(0));
    }
    tables.push_back("sqlite_master");
    for (const std::string& t : tables) {
        if (t == "sqlite_sequence") continue;
        out += "[" + t + "]\n";
        sqlite3x::sqlite3_command select(db, "select * from \"" + t + "\" order by rowid");
        sqlite3x::sqlite3_reader r = select.executereader();
        while (r.read()) {
            for (int c = 0; c < select.columncount(); ++c) {
                out += r.gettype(c) == SQLITE_NULL ? std::string("NULL") : r.getstring(c);
                out += '|';
            }
            out += '\n';
        }
    }
    return out;
}

inline mode_t FileMode(const std::string& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

}  // namespace velko::sync::testing
