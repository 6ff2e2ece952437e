/*
 * Reads and writes property lists through libplist and builds the storage-folder list on top of
 * them. A reader holds a node together with shared ownership of the tree it lies in; lookups fetch
 * a borrowed child node, which the Convert functions turn into a C++ value. Writers collect values
 * in a tree of their own, and nothing is written until Update() or Save() is called. The folder
 * functions store a list of [path, flag] entries, recording only the points where the flag changes
 * on the way down the tree.
 */
#include "common/config/PropertyList.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <sstream>
#include <vector>

#include "common/base/Logger.h"
#include "common/config/ConfigStore.h"
#include "common/text/Strings.h"

namespace velko {
namespace config {
namespace detail {

// Takes ownership of a whole tree and frees it when the last SNode sharing the owner goes. Pass
// only a root: plist_free releases the children too, so an adopted child would be freed again with
// its parent. Null gives an SNode without a node.
SNode Adopt(plist_t root) {
    SNode result;
    if (!root) return result;
    result.owner = std::shared_ptr<void>(root, [](void* node) { plist_free(node); });
    result.node = root;
    return result;
}

namespace {

// Integers are clamped and lose their fraction: for a short, 70000.0 gives 32767 and 2.9 gives 2.
// An unsigned type gets 0 for every negative value.
template <typename T>
T FromReal(double value) {
    if constexpr (std::is_floating_point_v<T>) {
        return static_cast<T>(value);
    } else {
        // A plain cast of NaN or an out-of-range value is undefined.
        if (std::isnan(value)) return 0;
        if (value <= static_cast<double>(std::numeric_limits<T>::min())) return std::numeric_limits<T>::min();
        // The comparison must include equality. The largest long long, 9223372036854775807, rounds
        // up to 9223372036854775808.0 as a double, and that value itself no longer fits the type.
        if (value >= static_cast<double>(std::numeric_limits<T>::max())) return std::numeric_limits<T>::max();
        return static_cast<T>(value);
    }
}

// The leading integer of a text, as a boolean: '1' and '12abc' are true, 'true' and 'yes' false.
bool LeadingIntegerIsNonZero(const std::string& text) {
    std::istringstream stream(text);
    long long value = 0;
    // A failed extraction stores 0, so empty or non-numeric text is false. A number too large for
    // the type stores the limit and is therefore true, while "0.5" stops at the dot and is false.
    stream >> value;
    return value != 0;
}

}  // namespace

// A true result says that the node had a usable type, not that a number was found: the string
// "abc" gives 0 and true. For null, a string with a zero byte or any other node type, value keeps
// what it held.
template <typename T>
bool ConvertNumber(plist_t node, T& value, const std::string* key) {
    if (!node) return false;
    switch (plist_get_node_type(node)) {
        case PLIST_UINT: {
            uint64_t raw = 0;
            plist_get_uint_val(node, &raw);
            // Integers are stored as 64-bit two's complement: -1 comes back as -1.
            int64_t signedValue = static_cast<int64_t>(raw);
            if constexpr (std::is_floating_point_v<T>) {
                // Converting from the signed form gives -1.0 for a stored -1, where the raw bits
                // would give about 1.8e19.
                value = static_cast<T>(signedValue);
            } else {
                // The detour through int64_t loses nothing for an unsigned 64-bit target:
                // 18446744073709551615 becomes -1 and then itself again.
                value = static_cast<T>(signedValue);
            }
            return true;
        }
        case PLIST_REAL: {
            double real = 0;
            plist_get_real_val(node, &real);
            value = FromReal<T>(real);
            return true;
        }
        case PLIST_BOOLEAN: {
            uint8_t flag = 0;
            plist_get_bool_val(node, &flag);
            value = flag ? 1 : 0;
            return true;
        }
        case PLIST_STRING: {
            std::string text;
            if (!ConvertString(node, text, key)) return false;
            // Parsing stops at the first character that doesn't fit T, so "3.7" gives 3 as an int
            // and 3.7 as a double.
            std::istringstream stream(text);
            T parsed{};
            stream >> parsed;  // no number: 0; out of range: the nearest limit
            value = parsed;
            return true;
        }
        default:
            return false;
    }
}

// The template body is visible only in this file, so other files can link only against the types
// listed here. A new number type needs its own line.
template bool ConvertNumber<int>(plist_t, int&, const std::string*);
template bool ConvertNumber<unsigned>(plist_t, unsigned&, const std::string*);
template bool ConvertNumber<long>(plist_t, long&, const std::string*);
template bool ConvertNumber<unsigned long>(plist_t, unsigned long&, const std::string*);
template bool ConvertNumber<long long>(plist_t, long long&, const std::string*);
template bool ConvertNumber<unsigned long long>(plist_t, unsigned long long&, const std::string*);
template bool ConvertNumber<short>(plist_t, short&, const std::string*);
template bool ConvertNumber<unsigned short>(plist_t, unsigned short&, const std::string*);
template bool ConvertNumber<double>(plist_t, double&, const std::string*);
template bool ConvertNumber<float>(plist_t, float&, const std::string*);

// Stricter than ConvertNumber: an integer or real node is refused, so a stored integer 1 doesn't
// count as true, while the string "1" does. On failure value is left alone.
bool ConvertBool(plist_t node, bool& value, const std::string* key) {
    if (!node) return false;
    switch (plist_get_node_type(node)) {
        case PLIST_BOOLEAN: {
            uint8_t flag = 0;
            plist_get_bool_val(node, &flag);
            value = flag != 0;
            return true;
        }
        case PLIST_STRING: {
            std::string text;
            if (!ConvertString(node, text, key)) return false;
            value = LeadingIntegerIsNonZero(text);
            return true;
        }
        default:
            return false;
    }
}

// Accepts string nodes only; numbers are not turned into text. On failure value is unchanged,
// which the overloads with a default rely on. The key serves only the log message.
bool ConvertString(plist_t node, std::string& value, const std::string* key) {
    if (!node || plist_get_node_type(node) != PLIST_STRING) return false;
    // By pointer and length: libplist's copying getter asserts that the length matches strlen,
    // which a zero byte inside the string (from any damaged or hostile file) breaks.
    uint64_t length = 0;
    // This pointer is borrowed from the node, so it must not be freed. The assign below copies the
    // text, and the result may outlive the tree.
    const char* text = plist_get_string_ptr(node, &length);
    if (!text) return false;
    if (memchr(text, '\0', length) != nullptr) {
        VLOG(2, "Bad value" << (key ? " for " + *key : std::string()) << ": a string with a zero byte inside; ignored");
        return false;
    }
    value.assign(text, length);
    return true;
}

}  // namespace detail

namespace {

// Points into the tree of outer without copying it. The shared owner keeps the entire tree alive,
// so a nested reader stays valid after the outer one is destroyed or loaded again.
detail::SNode Nested(const detail::SNode& outer, plist_t node) {
    detail::SNode result;
    result.owner = outer.owner;
    result.node = node;
    return result;
}

plist_t Copy(plist_t node) { return node ? plist_copy(node) : nullptr; }

// errno after a failed load: the system's text (a missing file is ENOENT, an empty one ENODATA);
// 0 when the content is not a property list of ours.
std::string ErrnoText(int error) { return error ? std::string(strerror(error)) : std::string("not a property list"); }

}  // namespace

// --- CPropertyReader ----------------------------------------------------------------------------

CPropertyReader::CPropertyReader() : m_Dict(detail::Adopt(plist_new_dict())) {}

// Delegating first gives the reader an empty dictionary, so after a failed load every lookup finds
// nothing and the defaults apply.
CPropertyReader::CPropertyReader(const std::string& path) : CPropertyReader() {
    // Without the reset, an error left by some earlier call could be reported as the cause of this
    // failure.
    errno = 0;
    if (!Load(path)) {
        // Saved before logging, because building and writing the message may change errno.
        int error = errno;
        VLOG(2, "Cannot load configuration from " << path << ": " << ErrnoText(error));
    }
}

CPropertyReader::CPropertyReader(plist_t dictionary) : CPropertyReader() { Load(dictionary); }

// The old content is replaced only after the type check, so a failed load keeps it. Until Adopt
// takes the tree over, each early return has to free it by hand.
bool CPropertyReader::Load(const std::string& path) {
    plist_t plist = LoadPropertiesFromFile(path);
    if (!plist) return false;
    if (plist_get_node_type(plist) != PLIST_DICT) {
        VLOG(2, path << " is not dictionary");
        plist_free(plist);
        return false;
    }
    m_Dict = detail::Adopt(plist);
    return true;
}

// Works on a deep copy: the caller still owns the dictionary passed in, and later changes to it
// don't show in this reader.
bool CPropertyReader::Load(plist_t dictionary) {
    if (!dictionary || plist_get_node_type(dictionary) != PLIST_DICT) {
        VLOG(2, "not a dictionary!" << " (" << (dictionary ? "node type " + std::to_string(int(plist_get_node_type(dictionary))) : std::string("none")) << ")");
        return false;
    }
    m_Dict = detail::Adopt(Copy(dictionary));
    return true;
}

// Returns a borrowed node that lives as long as the tree, or null for an absent key. The callers
// turn null into a plain false, so a missing key and a wrong type look the same.
plist_t CPropertyReader::Item(const std::string& key) const {
    if (!m_Dict.node) return nullptr;
    return plist_dict_get_item(m_Dict.node, key.c_str());
}

bool CPropertyReader::Get(const std::string& key, std::string& value) const {
    return detail::ConvertString(Item(key), value, &key);
}

void CPropertyReader::Get(const std::string& key, std::string& value, const std::string& defaultValue) const {
    if (!Get(key, value)) value = defaultValue;
}

// Only the stored text is converted. The default is returned as given, so it must already be in
// file-system form.
void CPropertyReader::GetFs(const std::string& key, std::string& value, const std::string& defaultValue) const {
    std::string text;
    if (Get(key, text)) {
        value = ConvertCfStringToFilesystemString(text);
    } else {
        value = defaultValue;
    }
}

bool CPropertyReader::Get(const std::string& key, bool& value) const {
    return detail::ConvertBool(Item(key), value, &key);
}

void CPropertyReader::Get(const std::string& key, bool& value, bool defaultValue) const {
    if (!Get(key, value)) value = defaultValue;
}

// A key that holds an integer gives defaultValue, since ConvertBool accepts only boolean and
// string nodes.
bool CPropertyReader::GetBool(const std::string& key, bool defaultValue) const {
    bool value = defaultValue;
    Get(key, value, defaultValue);
    return value;
}

std::string CPropertyReader::GetString(const std::string& key) const { return GetString(key, std::string()); }

std::string CPropertyReader::GetString(const std::string& key, const std::string& defaultValue) const {
    std::string value;
    Get(key, value, defaultValue);
    return value;
}

std::string CPropertyReader::GetFsString(const std::string& key) const {
    std::string value;
    GetFs(key, value, std::string());
    return value;
}

// On failure reader keeps its earlier dictionary, so a reused reader must not be consulted after a
// false result.
bool CPropertyReader::Get(const std::string& key, CPropertyReader& reader) const {
    plist_t node = Item(key);
    if (!node || plist_get_node_type(node) != PLIST_DICT) return false;
    // The new SNode has its share of the owner before the old one is dropped, so reader may even
    // be this object.
    reader.m_Dict = Nested(m_Dict, node);
    return true;
}

bool CPropertyReader::Get(const std::string& key, CArrayReader& reader) const {
    plist_t node = Item(key);
    if (!node || plist_get_node_type(node) != PLIST_ARRAY) return false;
    reader.m_Array = Nested(m_Dict, node);
    // A reused reader would otherwise continue at its old position in the new array.
    reader.m_Cursor = 0;
    return true;
}

// --- CArrayReader -------------------------------------------------------------------------------

CArrayReader::CArrayReader(const std::string& path) {
    errno = 0;
    if (!Load(path)) {
        int error = errno;
        VLOG(2, "Cannot load configuration from " << path << ": " << ErrnoText(error));
    }
}

CArrayReader::CArrayReader(plist_t array) { Load(array); }

bool CArrayReader::Load(const std::string& path) {
    plist_t plist = LoadPropertiesFromFile(path);
    if (!plist) return false;
    if (plist_get_node_type(plist) != PLIST_ARRAY) {
        VLOG(2, path << " is not array");
        plist_free(plist);
        return false;
    }
    m_Array = detail::Adopt(plist);
    m_Cursor = 0;
    return true;
}

// Like the dictionary version, this copies the array and leaves the argument with the caller. A
// refused argument changes neither content nor cursor.
bool CArrayReader::Load(plist_t array) {
    if (!array || plist_get_node_type(array) != PLIST_ARRAY) {
        VLOG(2, "not an array!" << " (" << (array ? "node type " + std::to_string(int(plist_get_node_type(array))) : std::string("none")) << ")");
        return false;
    }
    m_Array = detail::Adopt(Copy(array));
    m_Cursor = 0;
    return true;
}

// A reader without a node counts as an empty array, so loops up to Count() simply end.
uint32_t CArrayReader::Count() const { return m_Array.node ? plist_array_get_size(m_Array.node) : 0; }

// An index past the end gives null, which the GetAt functions report as false.
plist_t CArrayReader::Item(uint32_t index) const {
    if (!m_Array.node || index >= Count()) return nullptr;
    return plist_array_get_item(m_Array.node, index);
}

// Unlike the string getters, this one overwrites value on failure, with false.
bool CArrayReader::GetAt(uint32_t index, bool& value) const {
    if (detail::ConvertBool(Item(index), value)) return true;
    value = false;
    return false;
}

bool CArrayReader::GetAt(uint32_t index, CArrayReader& reader) const {
    plist_t node = Item(index);
    if (!node || plist_get_node_type(node) != PLIST_ARRAY) return false;
    reader.m_Array = Nested(m_Array, node);
    reader.m_Cursor = 0;
    return true;
}

bool CArrayReader::GetAt(uint32_t index, CPropertyReader& reader) const {
    plist_t node = Item(index);
    if (!node || plist_get_node_type(node) != PLIST_DICT) return false;
    reader.m_Dict = Nested(m_Array, node);
    return true;
}

bool CArrayReader::GetAtString(uint32_t index, std::string& value) const {
    return detail::ConvertString(Item(index), value);
}

// The text goes through a local string so that value stays untouched when the element isn't
// usable.
bool CArrayReader::GetAtFsString(uint32_t index, std::string& value) const {
    std::string text;
    if (!GetAtString(index, text)) return false;
    value = ConvertCfStringToFilesystemString(text);
    return true;
}

// The cursor moves on even if the element has the wrong type, so a loop can skip bad elements
// without getting stuck. False therefore means either the end or an unusable element; to tell them
// apart, compare Cursor() with Count(). The other GetNext functions work the same way.
bool CArrayReader::GetNext(bool& value) {
    if (!HasNext()) return false;
    return GetAt(m_Cursor++, value);
}

bool CArrayReader::GetNextString(std::string& value) {
    if (!HasNext()) return false;
    return GetAtString(m_Cursor++, value);
}

bool CArrayReader::GetNextFsString(std::string& value) {
    if (!HasNext()) return false;
    return GetAtFsString(m_Cursor++, value);
}

bool CArrayReader::GetNext(CArrayReader& reader) {
    if (!HasNext()) return false;
    return GetAt(m_Cursor++, reader);
}

bool CArrayReader::GetNext(CPropertyReader& reader) {
    if (!HasNext()) return false;
    return GetAt(m_Cursor++, reader);
}

// --- CPropertyWriter ----------------------------------------------------------------------------

namespace {
// libplist gets the 64-bit two's complement pattern: -1 is stored as 18446744073709551615, and
// ConvertNumber casts it back to -1.
plist_t IntNode(long long value) { return plist_new_uint(static_cast<uint64_t>(static_cast<int64_t>(value))); }
}  // namespace

CPropertyWriter::CPropertyWriter(std::string path) : m_Path(std::move(path)), m_Dict(plist_new_dict()) {}

CPropertyWriter::~CPropertyWriter() { plist_free(m_Dict); }

// Takes ownership of node in every case: the dictionary keeps it, or it is freed here. The first
// value of a key wins; without the lookup, plist_dict_set_item would replace it.
void CPropertyWriter::PutNode(const std::string& key, plist_t node) {
    if (!node) return;
    if (plist_dict_get_item(m_Dict, key.c_str())) {
        plist_free(node);
        return;
    }
    plist_dict_set_item(m_Dict, key.c_str(), node);
}

void CPropertyWriter::Put(const std::string& key, const std::string& value) {
    // plist_new_string takes a C string, so "ab", a zero byte and "cd" would be stored as just
    // "ab". A refused value leaves the key absent.
    if (!IsValidUtf8(value) || value.find('\0') != std::string::npos) {
        VLOG(1, m_Path << ": [" << key << "] - value is not UTF-8 text");
        return;
    }
    PutNode(key, plist_new_string(value.c_str()));
}
// Needed for string literals: without this overload they would convert to bool rather than to
// std::string and be stored as true. Null adds nothing.
void CPropertyWriter::Put(const std::string& key, const char* value) {
    if (value) Put(key, std::string(value));
}
void CPropertyWriter::Put(const std::string& key, int value) { PutNode(key, IntNode(value)); }
void CPropertyWriter::Put(const std::string& key, unsigned value) { PutNode(key, IntNode(value)); }
void CPropertyWriter::Put(const std::string& key, long value) { PutNode(key, IntNode(value)); }
void CPropertyWriter::Put(const std::string& key, unsigned long value) {
    PutNode(key, plist_new_uint(static_cast<uint64_t>(value)));
}
void CPropertyWriter::Put(const std::string& key, long long value) { PutNode(key, IntNode(value)); }
void CPropertyWriter::Put(const std::string& key, bool value) { PutNode(key, plist_new_bool(value ? 1 : 0)); }
void CPropertyWriter::Put(const std::string& key, double value) { PutNode(key, plist_new_real(value)); }
// Stores a deep copy, because each writer frees its own tree. Values put into the nested writer
// afterwards don't appear here, so fill it first.
void CPropertyWriter::Put(const std::string& key, const CPropertyWriter& writer) {
    PutNode(key, plist_copy(writer.m_Dict));
}
void CPropertyWriter::Put(const std::string& key, const CArrayWriter& writer) {
    PutNode(key, plist_copy(writer.Array()));
}

// The path is stored byte for byte. Linux allows names that are not UTF-8, and such a path is
// logged and left out.
void CPropertyWriter::PutFsString(const std::string& key, const std::string& path) {
    if (!IsValidUtf8(path) || path.find('\0') != std::string::npos) {
        VLOG(1, m_Path << ": [" << key << "]=[" << path << "] - cannot convert value to filesystem representation");
        return;
    }
    PutNode(key, plist_new_string(path.c_str()));
}

// The destructor only frees the tree, so values put without a following Update() are lost.
bool CPropertyWriter::Update() { return ChangePropertiesInFile(m_Path, m_Dict); }

// --- CArrayWriter -------------------------------------------------------------------------------

CArrayWriter::CArrayWriter(std::string path) : m_Path(std::move(path)), m_Array(plist_new_array()) {}

CArrayWriter::~CArrayWriter() { plist_free(m_Array); }

// A refused string adds no element, which moves later elements one place forward. Code that builds
// entries with fixed positions has to check the size afterwards, as WalkStorageTree does.
void CArrayWriter::Put(const std::string& value) {
    if (!IsValidUtf8(value) || value.find('\0') != std::string::npos) {
        VLOG(1, m_Path << ": value is not UTF-8 text");
        return;
    }
    plist_array_append_item(m_Array, plist_new_string(value.c_str()));
}
void CArrayWriter::Put(const char* value) {
    if (value) Put(std::string(value));
}
void CArrayWriter::Put(int value) { plist_array_append_item(m_Array, IntNode(value)); }
void CArrayWriter::Put(unsigned value) { plist_array_append_item(m_Array, IntNode(value)); }
void CArrayWriter::Put(long value) { plist_array_append_item(m_Array, IntNode(value)); }
void CArrayWriter::Put(unsigned long value) {
    plist_array_append_item(m_Array, plist_new_uint(static_cast<uint64_t>(value)));
}
void CArrayWriter::Put(long long value) { plist_array_append_item(m_Array, IntNode(value)); }
void CArrayWriter::Put(bool value) { plist_array_append_item(m_Array, plist_new_bool(value ? 1 : 0)); }
void CArrayWriter::Put(double value) { plist_array_append_item(m_Array, plist_new_real(value)); }
// A copy again, so the nested writer can be reused or destroyed right after the call.
void CArrayWriter::Put(const CArrayWriter& writer) { plist_array_append_item(m_Array, plist_copy(writer.m_Array)); }
void CArrayWriter::Put(const CPropertyWriter& writer) {
    plist_array_append_item(m_Array, plist_copy(writer.Dictionary()));
}

void CArrayWriter::PutFsString(const std::string& path) {
    if (!IsValidUtf8(path) || path.find('\0') != std::string::npos) {
        VLOG(1, m_Path << ": [" << path << "] - cannot convert value to filesystem representation");
        return;
    }
    plist_array_append_item(m_Array, plist_new_string(path.c_str()));
}

// As with Update(), nothing is written unless this is called.
bool CArrayWriter::Save() { return StorePropertiesToFile(m_Path, m_Array); }

}  // namespace config

// --- Storage-folder list ------------------------------------------------------------------------

namespace {

// Writes an entry only where a node's status differs from the nearest recorded one above it. If
// /home is stored, /home/a is stored and /home/a/b is not, the list gets /home with true and
// /home/a/b with false, and nothing for /home/a. A parent's entry comes before those of its
// children. The node must not be null.
void WalkStorageTree(const CStorageNode* node, CStorageNode::EStoreStatus inherited, config::CArrayWriter& writer) {
    CStorageNode::EStoreStatus status = node->Status();
    CStorageNode::EStoreStatus passOn = inherited;
    // Any status other than these two writes nothing and hands the inherited one down unchanged.
    if ((status == CStorageNode::kStore || status == CStorageNode::kNotStore) && status != inherited) {
        // This entry is never saved itself; it gets the path only for its log messages.
        config::CArrayWriter entry(writer.Path());
        entry.PutFsString(node->Path());
        entry.Put(status == CStorageNode::kStore);
        // A path that cannot be stored leaves an incomplete entry: leave it out.
        if (plist_array_get_size(entry.Array()) == 2) writer.Put(entry);
        passOn = status;
    }
    for (const auto& child : node->Children()) WalkStorageTree(child.Get(), passOn, writer);
}

// The character after the root must be a slash or the end, so "/mnt/disk" counts and "/mnt2"
// doesn't. A successful compare guarantees at least n characters, which keeps path[n] within
// range.
bool IsOnOtherVolume(const std::string& path) {
    for (const char* root : {"/media", "/run/media", "/mnt"}) {
        size_t n = strlen(root);
        if (path.compare(0, n, root) == 0 && (path.size() == n || path[n] == '/')) return true;
    }
    return false;
}

// The path and stored flag of a list entry; false for an entry that is not a [string, bool] pair.
bool ReadEntry(plist_t entry, std::string& path, bool& stored) {
    // Elements after the second are ignored, and the flag may also be a string such as "1". When
    // only the flag is unusable, path has already been filled, so look at it only after a true
    // result.
    if (!entry || plist_get_node_type(entry) != PLIST_ARRAY || plist_array_get_size(entry) < 2) return false;
    plist_t flag = plist_array_get_item(entry, 1);
    if (!config::detail::ConvertString(plist_array_get_item(entry, 0), path)) return false;
    return config::detail::ConvertBool(flag, stored);
}

}  // namespace

// Adds to what folderConfiguration already holds; nothing is cleared first. Malformed entries are
// skipped and the result is still true, so false means only that the list could not be loaded.
bool LoadFolderConfiguration(CFolderConfiguration& folderConfiguration, const std::string& path) {
    config::CArrayReader list;
    if (!list.Load(path)) {
        VLOG(4, "Cannot read storage info: " << path);
        return false;
    }
    config::CArrayReader entry;
    // The loop tests the cursor instead of the result of GetNext, which is also false for an
    // element that isn't an array. Since the cursor has moved by then, continue goes on with the
    // next element.
    while (list.Cursor() < list.Count()) {
        if (!list.GetNext(entry)) continue;
        std::string folder;
        bool stored = false;
        // The order of the two reads matters: path first, then flag, as WalkStorageTree writes
        // them.
        if (!entry.GetNextFsString(folder) || !entry.GetNext(stored)) continue;
        VLOG(4, "storage_info: " << (stored ? "store" : "not store") << " " << folder);
        folderConfiguration.SetPathStored(folder, stored);
    }
    return true;
}

bool StoreFolderConfiguration(const CFolderConfiguration& folderConfiguration, const std::string& path) {
    const CStorageNode::Ptr& root = folderConfiguration.Root();
    if (!root) return false;
    config::CArrayWriter writer(path);
    // Starting from kNotStore means that folders not stored at the top need no entry; a tree with
    // nothing stored gives an empty list.
    WalkStorageTree(root.Get(), CStorageNode::kNotStore, writer);
    return writer.Save();
}

// The type of the root is not checked here, but TopLevelPaths and RemoveTopLevelPath both accept a
// node that isn't an array. The caller has to free the result.
plist_t LoadStorageConfiguration(const std::string& path) { return LoadPropertiesFromFile(path); }

bool StoreStorageConfiguration(const std::string& path, plist_t array) { return StorePropertiesToFile(path, array); }

// True for the folder itself and everything below it: "/home/a" contains "/home/a/b" but not
// "/home/ab". The folder must have no trailing slash, since "/home/" would not contain "/home/a".
bool StorageListContains(const std::string& folder, const std::string& path) {
    // The general test can't handle the root, because the character after "/" in "/home" is "h".
    // Paths on other volumes don't count as part of it.
    if (folder == "/") return !IsOnOtherVolume(path);
    if (path.compare(0, folder.size(), folder) != 0) return false;
    return path.size() == folder.size() || path[folder.size()] == '/';
}

// Reduces the list to the stored paths that lie below no other stored path. From /home/a, /home/b
// and /home only /home remains; with "/" in the list, /mnt/x stays as a path of its own. Entries
// marked as not stored are ignored. The result is a new array for the caller to free, empty if the
// input isn't an array.
plist_t TopLevelPaths(plist_t storageList) {
    std::vector<std::string> tops;
    uint32_t count =
        storageList && plist_get_node_type(storageList) == PLIST_ARRAY ? plist_array_get_size(storageList) : 0;
    for (uint32_t i = 0; i < count; ++i) {
        std::string path;
        bool stored = false;
        if (!ReadEntry(plist_array_get_item(storageList, i), path, stored) || !stored) continue;
        // Drops the paths found so far that lie below the new one, which makes the result
        // independent of whether parents come first. An equal path is dropped too and added again
        // at the end, so duplicates appear once: /a, /b, /a gives /b, /a.
        std::erase_if(tops, [&](const std::string& top) { return StorageListContains(path, top); });
        bool contained = false;
        for (const auto& top : tops) {
            if (StorageListContains(top, path)) {
                contained = true;
                break;
            }
        }
        if (contained) continue;
        tops.push_back(path);
    }
    plist_t result = plist_new_array();
    for (const auto& top : tops) plist_array_append_item(result, plist_new_string(top.c_str()));
    return result;
}

// Changes the caller's array in place, removing the entries for path and everything below it,
// whether they are marked stored or not. Entries that can't be read stay.
void RemoveTopLevelPath(plist_t storageList, const std::string& path) {
    if (!storageList || plist_get_node_type(storageList) != PLIST_ARRAY) return;
    // Runs from the end because a removal shifts the later elements down; going forward would skip
    // the one after it. Testing before the decrement also ends the loop correctly for an empty
    // array, although i is unsigned.
    for (uint32_t i = plist_array_get_size(storageList); i-- > 0;) {
        plist_t entry = plist_array_get_item(storageList, i);
        std::string entryPath;
        bool stored = false;
        if (!ReadEntry(entry, entryPath, stored)) continue;
        if (StorageListContains(path, entryPath)) plist_array_remove_item(storageList, i);
    }
}

}  // namespace velko
