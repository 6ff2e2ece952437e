/*
 * Gives libplist nodes an owning handle and builds a typed settings dictionary on it. A getter
 * looks up its key, checks the node's type and falls back to a default or an empty result, with
 * one warning per key for a wrong type. A setter makes a new node and passes it to SetNode, which
 * stores it and lets that key warn again. Signed integers live in unsigned nodes: NewIntegerNode
 * casts them in and IntegerOfNode casts them back.
 */
#include "client/common/SettingsDictionary.h"

#include <cmath>
#include <limits>

#include "common/base/Logger.h"
#include "common/text/Strings.h"

namespace velko::client {

// Copies the whole tree, since two handles on one node would both free it.
CPlist& CPlist::operator=(const CPlist& other) {
    if (this != &other) Reset(other.m_Node ? plist_copy(other.m_Node) : nullptr);
    return *this;
}

CPlist& CPlist::operator=(CPlist&& other) noexcept {
    if (this != &other) Reset(other.Release());
    return *this;
}

// Takes ownership of node and frees the one held before. Do not pass the node already held: it
// would be freed and then kept.
void CPlist::Reset(plist_t node) {
    if (m_Node) plist_free(m_Node);
    m_Node = node;
}

// The bit pattern is kept: -7 is stored as 18446744073709551609, and the cast in IntegerOfNode
// turns it back into -7.
plist_t NewIntegerNode(int64_t value) { return plist_new_uint(static_cast<uint64_t>(value)); }

// Booleans count as numbers here, so the numeric getters read them as 0 or 1. Numeric text does
// not count.
bool IsNumberNode(plist_t node) {
    if (!node) return false;
    plist_type type = plist_get_node_type(node);
    return type == PLIST_UINT || type == PLIST_REAL || type == PLIST_BOOLEAN;
}

// Null and nodes that hold no number give 0, so a caller that must tell these from a real 0 checks
// IsNumberNode first, as the getters do.
int64_t IntegerOfNode(plist_t node) {
    switch (node ? plist_get_node_type(node) : PLIST_NONE) {
        case PLIST_UINT: {
            uint64_t raw = 0;
            plist_get_uint_val(node, &raw);
            return static_cast<int64_t>(raw);
        }
        case PLIST_REAL: {
            double real = 0;
            plist_get_real_val(node, &real);
            // Must come first: NaN fails both comparisons below and would reach the cast, which is
            // undefined for it.
            if (std::isnan(real)) return 0;
            if (real <= static_cast<double>(std::numeric_limits<int64_t>::min()))
                return std::numeric_limits<int64_t>::min();
            // As a double the int64 maximum rounds up to 2^63, which no longer fits. The test
            // therefore includes equality, so that 2^63 itself is clamped and not cast.
            if (real >= static_cast<double>(std::numeric_limits<int64_t>::max()))
                return std::numeric_limits<int64_t>::max();
            // Cuts toward zero: 2.75 gives 2 and -2.75 gives -2.
            return static_cast<int64_t>(real);
        }
        case PLIST_BOOLEAN: {
            uint8_t flag = 0;
            plist_get_bool_val(node, &flag);
            return flag ? 1 : 0;
        }
        default:
            return 0;
    }
}

CSettingsDictionary::CSettingsDictionary() : m_Dict(plist_new_dict()) {}

// Stores a copy, so the caller still owns node. When node is null or no dictionary, the present
// settings and warning marks stay as they are.
bool CSettingsDictionary::Assign(plist_t node) {
    if (!node || plist_get_node_type(node) != PLIST_DICT) return false;
    // The copy is complete before Reset frees the old tree, so node may even be a part of the
    // current dictionary.
    m_Dict.Reset(plist_copy(node));
    m_Warned.clear();
    return true;
}

// Takes ownership whatever the result: a refused node is freed here, so the caller must not touch
// or free it after a false. This is the difference from Assign, which leaves the caller's node
// alone.
bool CSettingsDictionary::Adopt(plist_t node) {
    if (!node || plist_get_node_type(node) != PLIST_DICT) {
        if (node) plist_free(node);
        return false;
    }
    m_Dict.Reset(node);
    m_Warned.clear();
    return true;
}

// The result is borrowed from the dictionary. It ends with the entry, so it must not be kept
// across a set or remove of that key, or across Assign or Adopt.
plist_t CSettingsDictionary::Item(const char* key) const { return plist_dict_get_item(m_Dict.Get(), key); }

bool CSettingsDictionary::Has(const char* key) const { return Item(key) != nullptr; }

void CSettingsDictionary::WarnWrongType(const char* key, const char* expected) const {
    // The insert fails for a key that has already warned, which keeps a setting that is read often
    // from filling the log. Getters are const but can still write to this set.
    if (!m_Warned.insert(key).second) return;
    VLOG(1, "WARNING: setting \"" << key << "\" is not " << expected << "; its default is used");
}

bool CSettingsDictionary::GetBool(const char* key, bool defaultValue) const {
    plist_t node = Item(key);
    if (!node) return defaultValue;
    switch (plist_get_node_type(node)) {
        case PLIST_BOOLEAN: {
            uint8_t flag = 0;
            plist_get_bool_val(node, &flag);
            return flag != 0;
        }
        // An integer is accepted as a boolean, with anything but 0 as true. A real is not: it
        // warns and gives the default.
        case PLIST_UINT:
            return IntegerOfNode(node) != 0;
        default:
            WarnWrongType(key, "a boolean");
            return defaultValue;
    }
}

int32_t CSettingsDictionary::GetInt32(const char* key, int32_t defaultValue) const {
    plist_t node = Item(key);
    if (!node) return defaultValue;
    if (!IsNumberNode(node)) {
        WarnWrongType(key, "a number");
        return defaultValue;
    }
    int64_t value = IntegerOfNode(node);
    // Clamps instead of wrapping: 3000000000 gives 2147483647, where a bare cast would give
    // -1294967296.
    if (value < std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
    if (value > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
    return static_cast<int32_t>(value);
}

int64_t CSettingsDictionary::GetInt64(const char* key, int64_t defaultValue) const {
    plist_t node = Item(key);
    if (!node) return defaultValue;
    if (!IsNumberNode(node)) {
        WarnWrongType(key, "a number");
        return defaultValue;
    }
    return IntegerOfNode(node);
}

double CSettingsDictionary::GetReal(const char* key, double defaultValue) const {
    plist_t node = Item(key);
    if (!node) return defaultValue;
    if (!IsNumberNode(node)) {
        WarnWrongType(key, "a number");
        return defaultValue;
    }
    // Reals are read directly because IntegerOfNode would cut 2.75 to 2.
    if (plist_get_node_type(node) == PLIST_REAL) {
        double real = 0;
        plist_get_real_val(node, &real);
        return real;
    }
    return static_cast<double>(IntegerOfNode(node));
}

// A missing key and a wrong type both give nothing, but only the wrong type is logged. A stored
// empty text is a value and comes back as an empty string.
std::optional<std::string> CSettingsDictionary::GetString(const char* key) const {
    plist_t node = Item(key);
    if (!node) return std::nullopt;
    if (plist_get_node_type(node) != PLIST_STRING) {
        WarnWrongType(key, "a string");
        return std::nullopt;
    }
    char* text = nullptr;
    plist_get_string_val(node, &text);
    if (!text) return std::string();
    // The text handed out by libplist is the caller's to free, so it is copied first.
    std::string value(text);
    free(text);
    return value;
}

// The array stays part of the dictionary: callers may read it but must not free it. The same holds
// for GetDict.
plist_t CSettingsDictionary::GetArray(const char* key) const {
    plist_t node = Item(key);
    if (!node) return nullptr;
    if (plist_get_node_type(node) != PLIST_ARRAY) {
        WarnWrongType(key, "an array");
        return nullptr;
    }
    return node;
}

plist_t CSettingsDictionary::GetDict(const char* key) const {
    plist_t node = Item(key);
    if (!node) return nullptr;
    if (plist_get_node_type(node) != PLIST_DICT) {
        WarnWrongType(key, "a dictionary");
        return nullptr;
    }
    return node;
}

// Items that are not strings are skipped without a warning, so positions can shift: "a", 5, "b"
// gives "a" and "b". A missing key and a wrong type both give an empty list.
std::vector<std::string> CSettingsDictionary::GetStringArray(const char* key) const {
    std::vector<std::string> out;
    plist_t array = GetArray(key);
    if (!array) return out;
    for (uint32_t i = 0, n = plist_array_get_size(array); i < n; ++i) {
        plist_t item = plist_array_get_item(array, i);
        if (plist_get_node_type(item) != PLIST_STRING) continue;
        char* text = nullptr;
        plist_get_string_val(item, &text);
        if (text) {
            out.emplace_back(text);
            free(text);
        }
    }
    return out;
}

// The dictionary owns node from here on, and an earlier entry under key is released, along with
// pointers borrowed from it.
void CSettingsDictionary::SetNode(const char* key, plist_t node) {
    plist_dict_set_item(m_Dict.Get(), key, node);
    m_Warned.erase(key);
}

void CSettingsDictionary::SetBool(const char* key, bool value) { SetNode(key, plist_new_bool(value ? 1 : 0)); }
void CSettingsDictionary::SetInt32(const char* key, int32_t value) { SetNode(key, NewIntegerNode(value)); }
void CSettingsDictionary::SetInt64(const char* key, int64_t value) { SetNode(key, NewIntegerNode(value)); }
void CSettingsDictionary::SetReal(const char* key, double value) { SetNode(key, plist_new_real(value)); }

bool CSettingsDictionary::SetString(const char* key, const std::string& value) {
    // The node is made from a C string, so an embedded zero would silently cut the text after it.
    // On refusal the earlier value of the setting stays.
    if (value.find('\0') != std::string::npos || !IsValidUtf8(value)) {
        VLOG(1, "ERROR: setting \"" << key << "\" not stored: the text is not UTF-8");
        return false;
    }
    SetNode(key, plist_new_string(value.c_str()));
    return true;
}

void CSettingsDictionary::Remove(const char* key) {
    if (Item(key)) plist_dict_remove_item(m_Dict.Get(), key);
}

}  // namespace velko::client
