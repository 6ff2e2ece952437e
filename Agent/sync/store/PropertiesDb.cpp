/*
 * Reads and writes single named values with three fixed statements. The TryGet overloads share one
 * select and differ only in how they convert the first column; the Set overloads share Write and
 * differ only in how they bind the value. Write and Delete run their statement first and then tell
 * every registered client the name.
 */
#include "Agent/sync/store/PropertiesDb.h"

namespace velko::sync {

namespace {

const char kSelect[] = "select value from sync_properties where name=?";
const char kWrite[] = "insert or replace into sync_properties (name,value) values (?, ?)";
const char kDelete[] = "delete from sync_properties where name=?";

// Runs the select and hands the reader, positioned on the first row, to read.
template <class Read>
bool ReadFirst(sqlite3x::sqlite3_connection& connection, const std::string& name, Read&& read) {
    sqlite3x::sqlite3_command command(connection, kSelect);
    command.bind(1, name);
    sqlite3x::sqlite3_reader reader = command.executereader();
    // With no row it returns before read is called, which is what leaves the caller's value
    // untouched and lets Get fall back to its default.
    if (!reader.read()) return false;
    read(reader);
    return true;
}

}  // namespace

bool CPropertiesDb::TryGet(const std::string& name, std::string& value) const {
    return ReadFirst(m_Connection, name, [&](sqlite3x::sqlite3_reader& r) { value = r.getstring(0); });
}

bool CPropertiesDb::TryGet(const std::string& name, long long& value) const {
    return ReadFirst(m_Connection, name, [&](sqlite3x::sqlite3_reader& r) { value = r.getint64(0); });
}

bool CPropertiesDb::TryGet(const std::string& name, long& value) const {
    return ReadFirst(m_Connection, name, [&](sqlite3x::sqlite3_reader& r) { value = static_cast<long>(r.getint64(0)); });
}

bool CPropertiesDb::TryGet(const std::string& name, int& value) const {
    return ReadFirst(m_Connection, name, [&](sqlite3x::sqlite3_reader& r) { value = r.getint(0); });
}

// Any number other than 0 counts as true, so a stored 2 reads as true; the bool overload of Set
// writes only 1 or 0.
bool CPropertiesDb::TryGet(const std::string& name, bool& value) const {
    return ReadFirst(m_Connection, name, [&](sqlite3x::sqlite3_reader& r) { value = r.getint64(0) != 0; });
}

bool CPropertiesDb::TryGet(const std::string& name, double& value) const {
    return ReadFirst(m_Connection, name, [&](sqlite3x::sqlite3_reader& r) { value = r.getdouble(0); });
}

template <class Bind>
void CPropertiesDb::Write(const std::string& name, Bind&& bind) {
    {
        // The inner scope ends this statement before the clients hear of the change, so it is no
        // longer open while their callbacks run.
        sqlite3x::sqlite3_command command(m_Connection, kWrite);
        command.bind(1, name);
        bind(command);
        command.executenonquery();
    }
    ForEachClient([&](CPropertiesDbClient* client) { client->OnPropertyChanged(name); });
}

void CPropertiesDb::Set(const std::string& name, const std::string& value) {
    Write(name, [&](sqlite3x::sqlite3_command& c) { c.bind(2, value); });
}

void CPropertiesDb::Set(const std::string& name, long long value) {
    Write(name, [&](sqlite3x::sqlite3_command& c) { c.bind(2, value); });
}

void CPropertiesDb::Set(const std::string& name, double value) {
    Write(name, [&](sqlite3x::sqlite3_command& c) { c.bind(2, value); });
}

void CPropertiesDb::Delete(const std::string& name) {
    {
        sqlite3x::sqlite3_command command(m_Connection, kDelete);
        command.bind(1, name);
        command.executenonquery();
    }
    ForEachClient([&](CPropertiesDbClient* client) { client->OnPropertyDeleted(name); });
}

void CPropertiesDb::SetNeedSyncReset(bool reset) {
    Set("reset", static_cast<long long>(reset ? 1 : 0));
    // Clearing takes two writes, so clients hear of reset and then of recovery. Raising the flag
    // leaves a stored recovery value as it is.
    if (!reset) Set("recovery", 0LL);
}

}  // namespace velko::sync
