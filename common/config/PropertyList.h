#pragma once
// Typed access to the property lists of the configuration store: readers that pull strings,
// numbers, booleans, paths and nested containers out of a dictionary or an array with defaults,
// and writers that collect values, then merge them into a settings file (dictionaries) or
// replace a file (arrays). Also the storage-folder list file ("storage_info.plist").
//
// A reader owns what it reads: a reader made from a file or from a caller's node holds its own
// copy, and a nested reader shares the ownership of the outer list, so readers stay valid after
// the reader they came from is gone. Readers are not shared between threads.
#include <plist/plist.h>

#include <cstdint>
#include <memory>
#include <string>
#include <type_traits>

#include "common/config/StorageConfiguration.h"

namespace velko {
namespace config {

class CArrayReader;

namespace detail {
// A node kept alive by a shared owner (the root of the list it belongs to).
struct SNode {
    std::shared_ptr<void> owner;
    plist_t node = nullptr;
};
SNode Adopt(plist_t root);
// Number conversion shared by both readers: integer, real and boolean nodes convert; a string
// is read with a stream extraction of T (no number gives 0 and still counts).
// A string with a zero byte inside is a bad value in every conversion: it counts as absent (the
// caller's default applies) and is logged as a warning naming `key` when one is given.
template <typename T>
bool ConvertNumber(plist_t node, T& value, const std::string* key = nullptr);
bool ConvertBool(plist_t node, bool& value, const std::string* key = nullptr);
bool ConvertString(plist_t node, std::string& value, const std::string* key = nullptr);
}  // namespace detail

template <typename T>
concept NumberValue = std::is_arithmetic_v<T> && !std::is_same_v<T, bool>;

class CPropertyReader {
public:
    // An empty dictionary: every getter answers its default.
    CPropertyReader();
    // Loads the file; on failure the reader stays empty and a warning is logged.
    explicit CPropertyReader(const std::string& path);
    // Reads a copy of the caller's dictionary.
    explicit CPropertyReader(plist_t dictionary);

    bool Load(const std::string& path);
    bool Load(plist_t dictionary);

    bool Has(const std::string& key) const { return Item(key) != nullptr; }

    bool Get(const std::string& key, std::string& value) const;
    void Get(const std::string& key, std::string& value, const std::string& defaultValue) const;
    // Linux paths are the UTF-8 text itself: the file-system form is the string.
    void GetFs(const std::string& key, std::string& value, const std::string& defaultValue) const;

    // A boolean, or a string whose leading integer is not 0 ('1' is true, 'true' is false).
    bool Get(const std::string& key, bool& value) const;
    void Get(const std::string& key, bool& value, bool defaultValue) const;

    template <NumberValue T>
    bool Get(const std::string& key, T& value) const {
        return detail::ConvertNumber(Item(key), value, &key);
    }

    int GetInt(const std::string& key, int defaultValue) const { return GetOr(key, defaultValue); }
    unsigned GetUint(const std::string& key, unsigned defaultValue) const { return GetOr(key, defaultValue); }
    unsigned long GetUlong(const std::string& key, unsigned long defaultValue) const { return GetOr(key, defaultValue); }
    long long GetLongLong(const std::string& key, long long defaultValue) const { return GetOr(key, defaultValue); }
    double GetDouble(const std::string& key, double defaultValue) const { return GetOr(key, defaultValue); }
    bool GetBool(const std::string& key, bool defaultValue) const;

    std::string GetString(const std::string& key) const;
    std::string GetString(const std::string& key, const std::string& defaultValue) const;
    std::string GetFsString(const std::string& key) const;

    // The nested container; false when absent or of another type.
    bool Get(const std::string& key, CPropertyReader& reader) const;
    bool Get(const std::string& key, CArrayReader& reader) const;

    // The dictionary read (borrowed; valid while the reader lives).
    plist_t Dictionary() const { return m_Dict.node; }

private:
    friend class CArrayReader;
    plist_t Item(const std::string& key) const;
    template <typename T>
    T GetOr(const std::string& key, T defaultValue) const {
        T value{};
        return Get(key, value) ? value : defaultValue;
    }

    detail::SNode m_Dict;
};

class CArrayReader {
public:
    // Nothing loaded: every read fails.
    CArrayReader() = default;
    explicit CArrayReader(const std::string& path);
    explicit CArrayReader(plist_t array);

    bool Load(const std::string& path);
    bool Load(plist_t array);

    bool IsLoaded() const { return m_Array.node != nullptr; }
    uint32_t Count() const;
    uint32_t Cursor() const { return m_Cursor; }

    // Index must be below Count(); otherwise false.
    bool GetAt(uint32_t index, bool& value) const;
    template <NumberValue T>
    bool GetAt(uint32_t index, T& value) const {
        return detail::ConvertNumber(Item(index), value);
    }
    bool GetAt(uint32_t index, CArrayReader& reader) const;
    bool GetAt(uint32_t index, CPropertyReader& reader) const;
    bool GetAtString(uint32_t index, std::string& value) const;
    bool GetAtFsString(uint32_t index, std::string& value) const;

    // Read the element at the cursor and advance; false without moving when nothing is loaded
    // or the cursor is at the end.
    bool GetNext(bool& value);
    template <NumberValue T>
    bool GetNext(T& value) {
        if (!HasNext()) return false;
        return GetAt(m_Cursor++, value);
    }
    bool GetNext(std::string& value) { return GetNextString(value); }
    bool GetNextString(std::string& value);
    bool GetNextFsString(std::string& value);
    bool GetNext(CArrayReader& reader);
    bool GetNext(CPropertyReader& reader);

    plist_t Array() const { return m_Array.node; }

private:
    friend class CPropertyReader;
    plist_t Item(uint32_t index) const;
    bool HasNext() const { return IsLoaded() && m_Cursor < Count(); }

    detail::SNode m_Array;
    uint32_t m_Cursor = 0;
};

class CArrayWriter;

class CPropertyWriter {
public:
    explicit CPropertyWriter(std::string path);
    ~CPropertyWriter();
    CPropertyWriter(const CPropertyWriter&) = delete;
    CPropertyWriter& operator=(const CPropertyWriter&) = delete;

    // The first put of a key wins; later puts of the same key are ignored.
    void Put(const std::string& key, const std::string& value);
    void Put(const std::string& key, const char* value);
    void Put(const std::string& key, int value);
    void Put(const std::string& key, unsigned value);
    void Put(const std::string& key, long value);
    void Put(const std::string& key, unsigned long value);
    void Put(const std::string& key, long long value);
    void Put(const std::string& key, bool value);
    void Put(const std::string& key, double value);
    // Nests a copy of the other writer's container as it is now.
    void Put(const std::string& key, const CPropertyWriter& writer);
    void Put(const std::string& key, const CArrayWriter& writer);
    // A path that is not UTF-8 cannot be stored: an error is logged and nothing is added.
    void PutFsString(const std::string& key, const std::string& path);

    // Merges the keys written into the file, keeping its other keys.
    bool Update();

    const std::string& Path() const { return m_Path; }
    plist_t Dictionary() const { return m_Dict; }

private:
    void PutNode(const std::string& key, plist_t node);

    std::string m_Path;
    plist_t m_Dict;
};

class CArrayWriter {
public:
    explicit CArrayWriter(std::string path);
    ~CArrayWriter();
    CArrayWriter(const CArrayWriter&) = delete;
    CArrayWriter& operator=(const CArrayWriter&) = delete;

    void Put(const std::string& value);
    void Put(const char* value);
    void Put(int value);
    void Put(unsigned value);
    void Put(long value);
    void Put(unsigned long value);
    void Put(long long value);
    void Put(bool value);
    void Put(double value);
    void Put(const CArrayWriter& writer);
    void Put(const CPropertyWriter& writer);
    void PutFsString(const std::string& path);

    // Replaces the whole file with the array.
    bool Save();

    const std::string& Path() const { return m_Path; }
    plist_t Array() const { return m_Array; }

private:
    std::string m_Path;
    plist_t m_Array;
};

}  // namespace config

// --- Storage-folder list ("storage_info.plist") -----------------------------------------------
// An array of [path, stored] pairs in the storage tree's depth-first order, listing only the
// folders whose state differs from the one they inherit (the root inherits "not store").

bool LoadFolderConfiguration(CFolderConfiguration& folderConfiguration, const std::string& path);
bool StoreFolderConfiguration(const CFolderConfiguration& folderConfiguration, const std::string& path);
plist_t LoadStorageConfiguration(const std::string& path);
bool StoreStorageConfiguration(const std::string& path, plist_t array);

// Whether path lies at or below folder. Other volumes (below "/media", "/run/media" or "/mnt")
// are separate tops: "/" does not contain them.
bool StorageListContains(const std::string& folder, const std::string& path);
// A new array of the stored folders that no other stored folder contains (caller releases).
plist_t TopLevelPaths(plist_t storageList);
// Removes the entries of path and everything below it from the list.
void RemoveTopLevelPath(plist_t storageList, const std::string& path);

}  // namespace velko
