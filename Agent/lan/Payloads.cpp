/*
 * Reads and writes message payloads from one table of schemas, so both directions share the same
 * key names and rules. ReadPayload looks up the row for a message type and sender, then decodes by
 * its kind: JSON keys through Fits and the defaults, plain text, a decimal number, or a binary
 * chunk. WritePayload handles JSON rows only and checks its values through WriteValue. The typed
 * getters of SPayload then return what was read, with a neutral value for a key that is absent or
 * holds an unsuitable type.
 */
#include "Agent/lan/Payloads.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "common/data/Json.h"

namespace velko::fsa {

namespace {

using V = EValueType;
using M = EMissing;

// Rows: name, written as, receiver requires, when missing or unfitting, default number, default
// text, left out when empty.
SKeyRule Req(const char* name, V written, V required) { return {name, written, required, M::kRequired, 0, nullptr, false}; }
// The default stands in only for an absent key. With "changedby" left out the receiver gets an
// empty string, but "changedby": 5 makes the payload invalid.
SKeyRule Opt(const char* name, V written, V required, int64_t number, const char* text, bool omit = false) {
    return {name, written, required, M::kOptional, number, text, omit};
}

// The written and the required type of a key may differ. "size" is written as a signed number but
// read as an unsigned one, so a size of -1 can be written and is refused on reading.
std::vector<SPayloadSchema> MakeSchemas() {
    const SKeyRule transferId = Req("transferid", V::kUint32, V::kUint32);
    return {
        {fsa_undefined, ESide::kClient, EPayloadKind::kNone, {}},
        {fsa_connection_approved, ESide::kClient, EPayloadKind::kJson,
         {{"name", V::kString, V::kString, M::kLenient, 0, "<n/a>", false},
          {"rcid", V::kInt64, V::kInt64, M::kLenient, 0, nullptr, false}}},
        {fsa_connection_approved, ESide::kServer, EPayloadKind::kText, {}},
        {fsa_ping, ESide::kClient, EPayloadKind::kDecimal, {}},
        {fsa_pong, ESide::kClient, EPayloadKind::kDecimal, {}},
        {fsa_req_receive_file, ESide::kClient, EPayloadKind::kJson,
         {transferId, Req("projectid", V::kString, V::kString), Req("serverid", V::kString, V::kString),
          Req("md5", V::kString, V::kString), Req("key", V::kString, V::kNonEmptyString),
          Req("timestamp", V::kInt64, V::kNumber), Req("size", V::kInt64, V::kUint64),
          {"chunkOffset", V::kInt64, V::kInt64, M::kDefaultUnlessNumber, -1, nullptr, false},
          {"range", V::kInt64, V::kInt64, M::kDefaultUnlessNumber, -1, nullptr, false},
          Opt("offset", V::kInt64, V::kUint64, 0, nullptr)}},
        {fsa_req_send_file, ESide::kClient, EPayloadKind::kJson,
         {transferId, Req("projectid", V::kString, V::kString), Req("parentid", V::kString, V::kString),
          Opt("serverid", V::kString, V::kString, 0, ""), Req("md5", V::kString, V::kString),
          Req("size", V::kInt64, V::kUint64), Req("timestamp", V::kInt64, V::kUint64),
          Req("projectpath", V::kString, V::kString), Opt("changedby", V::kString, V::kString, 0, ""),
          Req("changedbyid", V::kInt64, V::kUint64), Opt("key", V::kString, V::kString, 0, "", true)}},
        {fsa_start_send_file, ESide::kClient, EPayloadKind::kJson,
         {transferId, Req("offset", V::kInt64, V::kUint64)}},
        {fsa_receive_error, ESide::kClient, EPayloadKind::kJson, {transferId, Req("error", V::kString, V::kString)}},
        {fsa_send_error, ESide::kClient, EPayloadKind::kJson, {transferId, Req("error", V::kString, V::kString)}},
        {fsa_req_abort_receive, ESide::kClient, EPayloadKind::kJson,
         {transferId, {"notify", V::kBool, V::kTrueOnly, M::kLenient, 0, nullptr, false}}},
        {fsa_push_chunk, ESide::kClient, EPayloadKind::kChunk, {}},
        {fsa_update_cache_filekey, ESide::kClient, EPayloadKind::kJson,
         {Req("projectid", V::kString, V::kString), Opt("serverid", V::kString, V::kString, 0, ""),
          Req("md5", V::kString, V::kString), Opt("key", V::kString, V::kString, 0, ""),
          Req("size", V::kUint64, V::kUint64), Req("projectpath", V::kString, V::kString)}},
        {fsa_req_has_file_check, ESide::kClient, EPayloadKind::kJson,
         {Req("serverid", V::kString, V::kString), Req("md5", V::kString, V::kString),
          Req("key", V::kString, V::kNonEmptyString),
          // Not a string: the serving side looks into its LAN cache too.
          {"noCache", V::kString, V::kString, M::kLenient, 0, nullptr, false}}},
        {fsa_response_file_check, ESide::kClient, EPayloadKind::kJson,
         {Req("key", V::kString, V::kString), Req("hasfile", V::kYesNo, V::kYesNo)}},
    };
}

// A yes/no value counts as a string because it is kept as text. "hasfile" must therefore be read
// with String: Bool returns false for it even when it is "yes".
bool IsStringType(EValueType t) { return t == V::kString || t == V::kNonEmptyString || t == V::kYesNo; }

// Whether a JSON value fits a required type; on success the value as the receiver keeps it.
bool Fits(const rapidjson::Value& v, EValueType required, TValue& out) {
    // On failure out stays untouched. On success it holds a string, a bool, a uint64_t or an
    // int64_t, and DefaultOf must pick the same alternative for the same type, since the getters
    // look at what is stored.
    switch (required) {
    case V::kString:
        if (!v.IsString()) return false;
        // Passing the length keeps text with an embedded null character whole.
        out = std::string(v.GetString(), v.GetStringLength());
        return true;
    case V::kNonEmptyString:
        if (!v.IsString() || v.GetStringLength() == 0) return false;
        out = std::string(v.GetString(), v.GetStringLength());
        return true;
    case V::kYesNo: {
        if (!v.IsString()) return false;
        std::string s(v.GetString(), v.GetStringLength());
        if (s != "yes" && s != "no") return false;
        out = std::move(s);
        return true;
    }
    case V::kBool:
        if (!v.IsBool()) return false;
        out = v.GetBool();
        return true;
    case V::kTrueOnly:
        // Anything fits here, but only a JSON true counts: "notify": 1 or "notify": "true" is kept
        // as false.
        out = v.IsTrue();
        return true;
    case V::kNumber:
        if (!v.IsNumber()) return false;
        // A number outside int64_t or with a fraction still fits but is kept as 0, so 1.5 passes
        // the check and reads as 0.
        out = v.IsInt64() ? v.GetInt64() : int64_t(0);
        return true;
    case V::kUint32:
        if (!v.IsUint()) return false;
        out = uint64_t(v.GetUint());
        return true;
    case V::kUint64:
        if (!v.IsUint64()) return false;
        out = v.GetUint64();
        return true;
    case V::kInt64:
        if (!v.IsInt64()) return false;
        out = v.GetInt64();
        return true;
    }
    return false;
}

TValue DefaultOf(const SKeyRule& rule) {
    if (IsStringType(rule.required)) return std::string(rule.defaultText ? rule.defaultText : "");
    if (rule.required == V::kBool || rule.required == V::kTrueOnly) return rule.defaultNumber != 0;
    if (rule.required == V::kUint32 || rule.required == V::kUint64) return uint64_t(rule.defaultNumber);
    return rule.defaultNumber;
}

// Only a string rule can lack a default, by having null as its text. "noCache" is such a rule:
// when it is absent or not a string, no entry is stored, which differs from storing an empty
// string.
bool HasDefault(const SKeyRule& rule) { return !IsStringType(rule.required) || rule.defaultText != nullptr; }

// Goes through all the rules even after one fails, so the values that do fit are still stored in
// an invalid payload. Keys that the schema does not name are ignored.
void ReadJson(const SPayloadSchema& schema, const CMessage& message, SPayload& payload) {
    rapidjson::Document document;
    const CharBuffer& bytes = message.Payload();
    const char* text = bytes.Data() ? reinterpret_cast<const char*>(bytes.Data()) : "";
    // Not an object (or not JSON): read as an object without keys.
    json::ParseObject(document, text, size_t(bytes.Size()));
    payload.valid = true;
    for (const SKeyRule& rule : schema.keys) {
        // FindMember needs an object, so this relies on ParseObject having left one in the
        // document even for bad input.
        auto member = document.FindMember(rapidjson::StringRef(rule.name));
        const bool present = member != document.MemberEnd();
        TValue value;
        if (present && Fits(member->value, rule.required, value)) {
            payload.values[rule.name] = std::move(value);
            continue;
        }
        // Decides whether a missing or unfitting value is forgiven. For "range", absent or "abc"
        // gives -1, but 1.5 is a number that does not fit int64_t and so fails the payload.
        bool useDefault = false;
        switch (rule.missing) {
        case M::kRequired: break;
        case M::kOptional: useDefault = !present; break;
        case M::kDefaultUnlessNumber: useDefault = !present || !member->value.IsNumber(); break;
        case M::kLenient: useDefault = true; break;
        }
        if (useDefault) {
            if (HasDefault(rule)) payload.values[rule.name] = DefaultOf(rule);
            continue;
        }
        // Keeps the name of the first failing key; later failures do not replace it.
        if (payload.valid) payload.failedKey = rule.name;
        payload.valid = false;
    }
}

// Accepts an optional minus sign and digits, nothing else: no plus sign, blanks or empty input. On
// failure value is left unchanged.
bool ParseDecimal(const CharBuffer& bytes, int64_t& value) {
    const uint64_t n = bytes.Size();
    // The longest int64_t, -9223372036854775808, has 20 characters. This limit also keeps the copy
    // below, with its terminator, inside the 24-byte buffer.
    if (n == 0 || n > 20) return false;
    const char* p = reinterpret_cast<const char*>(bytes.Data());
    uint64_t i = p[0] == '-' ? 1 : 0;
    // A lone minus sign has no digits.
    if (i == n) return false;
    for (uint64_t j = i; j < n; ++j) {
        if (p[j] < '0' || p[j] > '9') return false;
    }
    char text[24];
    std::memcpy(text, p, n);
    text[n] = 0;
    // strtoll sets errno only on failure, so an ERANGE left by an earlier call would make a good
    // number look out of range. Twenty nines pass the digit check and are refused through ERANGE.
    errno = 0;
    char* end = nullptr;
    const long long v = std::strtoll(text, &end, 10);
    if (errno == ERANGE || end != text + n) return false;
    value = v;
    return true;
}

// Returns false when the value's stored type or range does not suit the written type; the caller
// must then discard the buffer, which already holds the key.
bool WriteValue(rapidjson::Writer<rapidjson::StringBuffer>& writer, EValueType written, const TValue& value) {
    if (IsStringType(written)) {
        const auto* s = std::get_if<std::string>(&value);
        if (!s || (written == V::kNonEmptyString && s->empty()) || (written == V::kYesNo && *s != "yes" && *s != "no"))
            return false;
        return writer.String(s->data(), rapidjson::SizeType(s->size()));
    }
    if (written == V::kBool || written == V::kTrueOnly) {
        const auto* b = std::get_if<bool>(&value);
        return b && writer.Bool(*b);
    }
    // Numbers: either signedness is accepted as long as the value fits the written type.
    bool negative = false;
    // Sign and magnitude are kept apart so that both signednesses share the range checks below.
    // Unsigned subtraction turns -5 into 5 and also handles the lowest int64_t, whose magnitude of
    // 2^63 has no positive int64_t.
    uint64_t magnitude = 0;
    if (const auto* i = std::get_if<int64_t>(&value)) {
        negative = *i < 0;
        magnitude = negative ? uint64_t(0) - uint64_t(*i) : uint64_t(*i);
    } else if (const auto* u = std::get_if<uint64_t>(&value)) {
        magnitude = *u;
    } else {
        return false;
    }
    switch (written) {
    case V::kUint32:
        return !negative && magnitude <= 0xFFFFFFFFu && writer.Uint(unsigned(magnitude));
    case V::kUint64:
        return !negative && writer.Uint64(magnitude);
    case V::kInt64:
    case V::kNumber:
        // The negative side reaches one further than the positive one, hence the + 1.
        if (negative) return magnitude <= uint64_t(INT64_MAX) + 1 && writer.Int64(int64_t(uint64_t(0) - magnitude));
        return magnitude <= uint64_t(INT64_MAX) && writer.Int64(int64_t(magnitude));
    default:
        return false;
    }
}

}  // namespace

// Built on the first call and never changed afterwards, so the pointers FindSchema returns into it
// stay valid.
const std::vector<SPayloadSchema>& AllSchemas() {
    static const std::vector<SPayloadSchema> schemas = MakeSchemas();
    return schemas;
}

// A row for the exact sender wins; otherwise a row of the other side is used. A ping from the
// server thus finds the client row.
const SPayloadSchema* FindSchema(EMessageType type, ESide sender) {
    const SPayloadSchema* any = nullptr;
    for (const SPayloadSchema& schema : AllSchemas()) {
        if (schema.type != type) continue;
        if (schema.sender == sender) return &schema;
        any = &schema;
    }
    // Only the approval differs by side: every other row serves both.
    return type == fsa_connection_approved ? nullptr : any;
}

std::string SPayload::String(const std::string& key) const {
    auto it = values.find(key);
    if (it == values.end()) return {};
    const auto* s = std::get_if<std::string>(&it->second);
    return s ? *s : std::string();
}

// An unsigned entry is converted, so "size", kept as uint64_t, can be read here as well. A result
// of 0 may also mean that the key is absent or is not a number.
int64_t SPayload::Int64(const std::string& key) const {
    auto it = values.find(key);
    if (it == values.end()) return 0;
    if (const auto* i = std::get_if<int64_t>(&it->second)) return *i;
    if (const auto* u = std::get_if<uint64_t>(&it->second)) return int64_t(*u);
    return 0;
}

// A negative entry wraps around: a "chunkOffset" of -1 would come out as 2^64 - 1, so keys that
// may be negative belong to Int64.
uint64_t SPayload::Uint64(const std::string& key) const {
    auto it = values.find(key);
    if (it == values.end()) return 0;
    if (const auto* u = std::get_if<uint64_t>(&it->second)) return *u;
    if (const auto* i = std::get_if<int64_t>(&it->second)) return uint64_t(*i);
    return 0;
}

bool SPayload::Bool(const std::string& key) const {
    auto it = values.find(key);
    if (it == values.end()) return false;
    const auto* b = std::get_if<bool>(&it->second);
    return b && *b;
}

// Callers must check valid before relying on the values. A type without a schema, or one of kind
// kNone, returns the payload just as it was constructed.
SPayload ReadPayload(const CMessage& message, ESide sender) {
    SPayload payload;
    const SPayloadSchema* schema = FindSchema(message.Type(), sender);
    if (!schema) return payload;
    const CharBuffer& bytes = message.Payload();
    switch (schema->kind) {
    case EPayloadKind::kNone:
        break;
    case EPayloadKind::kJson:
        ReadJson(*schema, message, payload);
        break;
    case EPayloadKind::kText:
        payload.text = message.GetPayloadString();
        payload.valid = true;
        break;
    case EPayloadKind::kDecimal:
        // The text is kept even when it does not parse as a number.
        payload.text = message.GetPayloadString();
        payload.valid = ParseDecimal(bytes, payload.number);
        break;
    case EPayloadKind::kChunk: {
        CMessageReader reader(message);
        // The two ids must be read in this order, ahead of the data; if either is cut short, no
        // data is taken.
        if (!reader.Read(payload.transferId) || !reader.Read(payload.chunkId)) break;
        payload.data = reader.GetBuffer(payload.dataSize);
        payload.valid = payload.dataSize <= kMaxChunkData;
        break;
    }
    }
    return payload;
}

// Emits the keys in schema order, whatever the order of the map. The result is assigned only at
// the end, so json keeps its old content on every failure.
bool WritePayload(EMessageType type, ESide sender, const std::map<std::string, TValue>& values, std::string& json) {
    const SPayloadSchema* schema = FindSchema(type, sender);
    if (!schema || schema->kind != EPayloadKind::kJson) return false;
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    writer.StartObject();
    for (const SKeyRule& rule : schema->keys) {
        auto it = values.find(rule.name);
        if (it == values.end()) {
            // Only required keys must be supplied. Others are left out and the defaults are not
            // written, as the receiver applies them itself.
            if (rule.missing == M::kRequired) return false;
            continue;
        }
        // Must come before the key is written, since a key without a value would break the JSON.
        // An empty "key" in a send request is left out this way.
        if (rule.omitWhenEmpty) {
            const auto* s = std::get_if<std::string>(&it->second);
            if (s && s->empty()) continue;
        }
        writer.Key(rule.name);
        if (!WriteValue(writer, rule.written, it->second)) return false;
    }
    // Keys outside the schema are a sender's mistake: refuse rather than drop them silently.
    for (const auto& [name, value] : values) {
        bool known = false;
        for (const SKeyRule& rule : schema->keys) known = known || name == rule.name;
        if (!known) return false;
    }
    writer.EndObject();
    json.assign(buffer.GetString(), buffer.GetSize());
    return true;
}

}  // namespace velko::fsa
