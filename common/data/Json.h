#pragma once
// The one way project code includes RapidJSON. Include this header, never a rapidjson header
// directly: it makes RapidJSON's internal assertions (a value read as the wrong type, a missing
// member read with operator[]) throw velko::json::CJsonError instead of aborting the process,
// so wrong-typed input from outside is an error the caller can catch.
#include <map>
#include <stdexcept>
#include <string>
#include <type_traits>

#if defined(RAPIDJSON_RAPIDJSON_H_) && !defined(VELKO_RAPIDJSON_ASSERT_THROWS)
#error "common/data/Json.h must be included before any rapidjson header"
#endif

namespace velko::json {

class CJsonError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Throws CJsonError naming the failed check.
[[noreturn]] void ThrowJsonAssertion(const char* condition);

}  // namespace velko::json

#define VELKO_RAPIDJSON_ASSERT_THROWS 1
#define RAPIDJSON_ASSERT(x) ((x) ? static_cast<void>(0) : ::velko::json::ThrowJsonAssertion(#x))
#ifndef RAPIDJSON_HAS_STDSTRING
#define RAPIDJSON_HAS_STDSTRING 1
#endif

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

namespace velko::json {

// Parameter values starting with this byte become JSON strings even when they look like numbers.
constexpr char kForcedStringMark = '\x07';

// Compact serialisation (no blanks, no line breaks).
std::string ToString(const rapidjson::Value& value);

// True when the text parsed without error. Parsing is iterative, so deeply nested input cannot
// exhaust the stack.
bool Parse(rapidjson::Document& document, const std::string& text);
bool Parse(rapidjson::Document& document, const char* text, size_t length);
// True only for a parse without error whose root is an object; otherwise the document becomes
// an empty object.
bool ParseObject(rapidjson::Document& document, const std::string& text);
bool ParseObject(rapidjson::Document& document, const char* text, size_t length);

// Adds deep copies of the top-level members of defaults that the document's root lacks.
// Throws CJsonError when either root is not an object.
void AddDefaultValues(rapidjson::Document& document, const rapidjson::Value& defaults);

// An array loses its null elements (objects in it lose their null members); an object loses
// its null members (member order is not kept). Nothing deeper is visited.
void RemoveNullValues(rapidjson::Value& value);

// Makes the document an empty object holding one member per parameter: a value with the
// forced-string mark becomes the string after the mark; a complete decimal integer that fits in
// 64 bits becomes a number; anything else a string.
bool ParamsToJson(rapidjson::Document& document, const std::map<std::string, std::string>& params);

// Integers become decimal text, booleans "1"/"0", strings are taken as they are; other kinds
// are skipped. False (map untouched) when the root is not an object.
bool JsonToParams(std::map<std::string, std::string>& params, const rapidjson::Value& document);

// Decimal text of a non-negative integer that fits in 64 bits unsigned; otherwise "".
std::string SrvFileId(const rapidjson::Value& value);
std::string SrvLut(const rapidjson::Value& value);

namespace detail {

rapidjson::Value& RootMember(rapidjson::Document& document, rapidjson::Value::StringRefType key);

}  // namespace detail

// Sets the root object's member named by the key literal (stored by reference: literals live
// for the whole run). Strings are copied with the document's allocator, literal values are
// referenced, integers are stored as 64-bit numbers.
template <size_t N>
void Add(rapidjson::Document& document, const char (&key)[N], const std::string& value) {
    detail::RootMember(document, rapidjson::StringRef(key))
        .SetString(value.data(), static_cast<rapidjson::SizeType>(value.size()), document.GetAllocator());
}

template <size_t N, size_t M>
void Add(rapidjson::Document& document, const char (&key)[N], const char (&value)[M]) {
    detail::RootMember(document, rapidjson::StringRef(key)).SetString(rapidjson::StringRef(value));
}

// Exactly bool: a pointer must not turn into a boolean member by conversion.
template <size_t N, class B, std::enable_if_t<std::is_same_v<B, bool>, int> = 0>
void Add(rapidjson::Document& document, const char (&key)[N], B value) {
    detail::RootMember(document, rapidjson::StringRef(key)).SetBool(value);
}

template <size_t N, class T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>, int> = 0>
void Add(rapidjson::Document& document, const char (&key)[N], T value) {
    detail::RootMember(document, rapidjson::StringRef(key)).SetInt64(static_cast<int64_t>(value));
}

template <size_t N>
void Add(rapidjson::Document& document, const char (&key)[N], double value) {
    detail::RootMember(document, rapidjson::StringRef(key)).SetDouble(value);
}

}  // namespace velko::json
