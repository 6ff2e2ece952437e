#include "common/data/Json.h"

#include <cerrno>
#include <cmath>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace velko::json {

void ThrowJsonAssertion(const char* condition) {
    throw CJsonError(std::string("JSON value check failed: ") + condition);
}

std::string ToString(const rapidjson::Value& value) {
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    value.Accept(writer);
    return std::string(buffer.GetString(), buffer.GetSize());
}

namespace {

// JSON has no infinity, and a document holding one cannot be written: the writer stops at it
// and the text ends there. Walked without recursion, as parsing is.
bool NumbersAreFinite(const rapidjson::Value& root) {
    std::vector<const rapidjson::Value*> pending{&root};
    while (!pending.empty()) {
        const rapidjson::Value* value = pending.back();
        pending.pop_back();
        if (value->IsDouble()) {
            if (!std::isfinite(value->GetDouble())) return false;
        } else if (value->IsArray()) {
            for (const auto& element : value->GetArray()) pending.push_back(&element);
        } else if (value->IsObject()) {
            for (const auto& member : value->GetObject()) pending.push_back(&member.value);
        }
    }
    return true;
}

}  // namespace

bool Parse(rapidjson::Document& document, const char* text, size_t length) {
    document.Parse<rapidjson::kParseIterativeFlag>(text, length);
    if (document.HasParseError()) return false;
    // RapidJSON 1.1 refuses "1e400" but reads some numbers beyond the double range, such as
    // "18446744073709551.5e300", as infinity.
    if (!NumbersAreFinite(document)) {
        document.SetNull();
        return false;
    }
    return true;
}

bool Parse(rapidjson::Document& document, const std::string& text) {
    return Parse(document, text.data(), text.size());
}

bool ParseObject(rapidjson::Document& document, const char* text, size_t length) {
    if (Parse(document, text, length) && document.IsObject()) return true;
    document.SetObject();
    return false;
}

bool ParseObject(rapidjson::Document& document, const std::string& text) {
    return ParseObject(document, text.data(), text.size());
}

void AddDefaultValues(rapidjson::Document& document, const rapidjson::Value& defaults) {
    if (!document.IsObject() || !defaults.IsObject()) throw CJsonError("default values need object roots");
    auto& allocator = document.GetAllocator();
    for (auto it = defaults.MemberBegin(); it != defaults.MemberEnd(); ++it) {
        if (document.HasMember(it->name)) continue;
        rapidjson::Value name(it->name, allocator);
        rapidjson::Value value(it->value, allocator);
        document.AddMember(name, value, allocator);
    }
}

namespace {

// rapidjson's iterator comparison takes a const iterator, which C++20's reversed candidates make
// ambiguous for two mutable ones (clang refuses it); compared as const iterators it is the same test.
bool AtEnd(rapidjson::Value::ConstMemberIterator it, const rapidjson::Value& object) {
    return it == object.MemberEnd();
}

void RemoveNullMembers(rapidjson::Value& object) {
    for (auto it = object.MemberBegin(); !AtEnd(it, object);) {
        // RemoveMember moves the last member into this slot, so the slot is looked at again.
        if (it->value.IsNull()) it = object.RemoveMember(it);
        else ++it;
    }
}

}  // namespace

void RemoveNullValues(rapidjson::Value& value) {
    if (value.IsArray()) {
        for (auto it = value.Begin(); it != value.End();) {
            if (it->IsNull()) {
                it = value.Erase(it);
                continue;
            }
            if (it->IsObject()) RemoveNullMembers(*it);
            ++it;
        }
    } else if (value.IsObject()) {
        RemoveNullMembers(value);
    }
}

namespace {

// A complete decimal integer by strtoll's rules (leading blanks and a sign allowed) that fits
// in 64 bits. Larger numbers stay strings: clamping them would change the value.
bool ParseInteger(const std::string& text, long long& result) {
    if (text.empty()) return false;
    errno = 0;
    char* end = nullptr;
    long long value = std::strtoll(text.c_str(), &end, 10);
    if (end == text.c_str() || end != text.c_str() + text.size() || errno == ERANGE) return false;
    result = value;
    return true;
}

}  // namespace

bool ParamsToJson(rapidjson::Document& document, const std::map<std::string, std::string>& params) {
    document.SetObject();
    auto& allocator = document.GetAllocator();
    for (const auto& [key, value] : params) {
        rapidjson::Value name(key.data(), static_cast<rapidjson::SizeType>(key.size()), allocator);
        rapidjson::Value item;
        long long number = 0;
        if (!value.empty() && value[0] == kForcedStringMark) {
            item.SetString(value.data() + 1, static_cast<rapidjson::SizeType>(value.size() - 1), allocator);
        } else if (ParseInteger(value, number)) {
            item.SetInt64(number);
        } else {
            item.SetString(value.data(), static_cast<rapidjson::SizeType>(value.size()), allocator);
        }
        document.AddMember(name, item, allocator);
    }
    return true;
}

bool JsonToParams(std::map<std::string, std::string>& params, const rapidjson::Value& document) {
    if (!document.IsObject()) return false;
    char text[32];
    for (auto it = document.MemberBegin(); it != document.MemberEnd(); ++it) {
        std::string name(it->name.GetString(), it->name.GetStringLength());
        const rapidjson::Value& value = it->value;
        if (value.IsInt64()) {
            std::snprintf(text, sizeof text, "%lld", static_cast<long long>(value.GetInt64()));
            params[name] = text;
        } else if (value.IsUint64()) {
            std::snprintf(text, sizeof text, "%llu", static_cast<unsigned long long>(value.GetUint64()));
            params[name] = text;
        } else if (value.IsBool()) {
            params[name] = value.GetBool() ? "1" : "0";
        } else if (value.IsString()) {
            params[name].assign(value.GetString(), value.GetStringLength());
        }
        // Null, objects, arrays and fractional numbers have no parameter form.
    }
    return true;
}

std::string SrvFileId(const rapidjson::Value& value) {
    if (!value.IsUint64()) return std::string();
    char text[32];
    std::snprintf(text, sizeof text, "%llu", static_cast<unsigned long long>(value.GetUint64()));
    return text;
}

std::string SrvLut(const rapidjson::Value& value) {
    return SrvFileId(value);
}

namespace detail {

rapidjson::Value& RootMember(rapidjson::Document& document, rapidjson::Value::StringRefType key) {
    if (!document.IsObject()) throw CJsonError("JSON root is not an object");
    auto it = document.FindMember(rapidjson::Value(key));
    if (!AtEnd(it, document)) return it->value;
    document.AddMember(rapidjson::Value(key), rapidjson::Value(), document.GetAllocator());
    return (document.MemberEnd() - 1)->value;
}

}  // namespace detail

}  // namespace velko::json
