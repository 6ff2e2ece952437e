#pragma once
// Named values of the sync database (table sync_properties) over the engine's connection.
//
// Engine thread only, like the connection; nothing here locks. Every database failure throws
// sqlite3x::database_error. Values are stored as text: integers bound as 64-bit numbers become
// their decimal text through the column's text affinity and read back as numbers.
#include <cstdint>
#include <string>

#include "common/base/RefCounted.h"
#include "common/data/Sqlite3x.h"

namespace velko::sync {

class CPropertiesDb;

// Told the name of every property written through Set or removed through Delete, after the
// statement ran, on the engine thread.
class CPropertiesDbClient {
public:
    virtual void OnPropertyChanged(const std::string& name) { (void)name; }
    virtual void OnPropertyDeleted(const std::string& name) { (void)name; }

protected:
    ~CPropertiesDbClient() = default;
};

class CPropertiesDb : public CRegister<CPropertiesDb, CPropertiesDbClient> {
public:
    // The connection must outlive this object.
    explicit CPropertiesDb(sqlite3x::sqlite3_connection& connection) : m_Connection(connection) {}

    // The value of the first row named name, converted to T (std::string, bool, int, long,
    // long long, double); defaultValue when there is no such row.
    template <class T>
    T Get(const std::string& name, const T& defaultValue) const {
        T value;
        return TryGet(name, value) ? value : defaultValue;
    }
    std::string Get(const std::string& name, const char* defaultValue) const {
        return Get<std::string>(name, defaultValue);
    }

    // False, value untouched, when there is no such row.
    bool TryGet(const std::string& name, std::string& value) const;
    bool TryGet(const std::string& name, long long& value) const;
    bool TryGet(const std::string& name, long& value) const;
    bool TryGet(const std::string& name, int& value) const;
    bool TryGet(const std::string& name, bool& value) const;
    bool TryGet(const std::string& name, double& value) const;

    // "insert or replace", then every registered client hears the name.
    void Set(const std::string& name, const std::string& value);
    void Set(const std::string& name, const char* value) { Set(name, std::string(value)); }
    void Set(const std::string& name, long long value);
    void Set(const std::string& name, long value) { Set(name, static_cast<long long>(value)); }
    void Set(const std::string& name, int value) { Set(name, static_cast<long long>(value)); }
    void Set(const std::string& name, bool value) { Set(name, static_cast<long long>(value ? 1 : 0)); }
    void Set(const std::string& name, double value);

    // Also when there was no such row: the client learns the name is gone either way.
    void Delete(const std::string& name);

    // "reset" = 1 or 0; clearing it also stores "recovery" = 0. Each store is announced.
    void SetNeedSyncReset(bool reset);

private:
    template <class Bind>
    void Write(const std::string& name, Bind&& bind);

    sqlite3x::sqlite3_connection& m_Connection;
};

}  // namespace velko::sync
