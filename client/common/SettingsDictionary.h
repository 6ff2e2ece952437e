#pragma once
// The dictionary one settings file is read into, owned by the settings object that reads it,
// with the typed reads the desktop programs' settings share: a key that is missing gives the
// caller's default, and so does a key that holds a value of another type, with one warning per
// key and object naming the key (a file another program or an older version wrote must not stop
// a window from opening). Never throws.
//
// Main thread of the calling program; not shared between threads.
#include <plist/plist.h>

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace velko::client {

// A property list node owned alone (plist_free on destruction).
class CPlist {
public:
    CPlist() = default;
    explicit CPlist(plist_t node) : m_Node(node) {}
    ~CPlist() { Reset(); }
    CPlist(const CPlist& other) : m_Node(other.m_Node ? plist_copy(other.m_Node) : nullptr) {}
    CPlist& operator=(const CPlist& other);
    CPlist(CPlist&& other) noexcept : m_Node(other.Release()) {}
    CPlist& operator=(CPlist&& other) noexcept;

    plist_t Get() const { return m_Node; }
    plist_t Release() {
        plist_t node = m_Node;
        m_Node = nullptr;
        return node;
    }
    void Reset(plist_t node = nullptr);
    explicit operator bool() const { return m_Node != nullptr; }

private:
    plist_t m_Node = nullptr;
};

class CSettingsDictionary {
public:
    // An empty dictionary.
    CSettingsDictionary();

    // Takes a copy of the dictionary; false (and nothing changed) when node is no dictionary.
    bool Assign(plist_t node);
    // Takes the node; false (and the node released) when it is no dictionary.
    bool Adopt(plist_t node);
    plist_t Node() const { return m_Dict.Get(); }

    bool Has(const char* key) const;
    plist_t Item(const char* key) const;

    // Booleans: a boolean, or an integer (not 0 is true).
    bool GetBool(const char* key, bool defaultValue) const;
    // Numbers: an integer or a real (truncated into the range of the result) or a boolean (0, 1).
    int32_t GetInt32(const char* key, int32_t defaultValue) const;
    int64_t GetInt64(const char* key, int64_t defaultValue) const;
    double GetReal(const char* key, double defaultValue) const;
    // A string value; nothing when missing or of another type.
    std::optional<std::string> GetString(const char* key) const;
    // Borrowed containers; null when missing or of another type.
    plist_t GetArray(const char* key) const;
    plist_t GetDict(const char* key) const;
    // The strings of an array value (other elements skipped).
    std::vector<std::string> GetStringArray(const char* key) const;

    void SetBool(const char* key, bool value);
    void SetInt32(const char* key, int32_t value);
    void SetInt64(const char* key, int64_t value);
    void SetReal(const char* key, double value);
    // False (nothing stored) for text that is not UTF-8.
    bool SetString(const char* key, const std::string& value);
    // Takes the node.
    void SetNode(const char* key, plist_t node);
    void Remove(const char* key);

private:
    // Logs the warning for key once per object.
    void WarnWrongType(const char* key, const char* expected) const;

    CPlist m_Dict;
    mutable std::set<std::string> m_Warned;
};

// Integers are kept as 64-bit two's complement in the property list: -1 reads back as -1.
plist_t NewIntegerNode(int64_t value);
bool IsNumberNode(plist_t node);
int64_t IntegerOfNode(plist_t node);

}  // namespace velko::client
