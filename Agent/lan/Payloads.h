#pragma once
// What every message of the LAN protocol carries, as one table: per message type (and, for
// "fsa_connection_approved", per sending side) the kind of payload, and for JSON payloads each
// key with the type it is written as, the type the receiver requires, and what a missing or
// unfitting value means. Senders write through WritePayload, so members come out in the table's
// order; receivers read through ReadPayload, so every engine applies the same requirements.
// Stateless; any thread.
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "Agent/lan/Frame.h"

namespace velko::fsa {

// The side that opened the connection ("client") or accepted it ("server").
enum class ESide { kClient, kServer };

enum class EPayloadKind {
    kNone,     // "fsa_undefined": never sent
    kJson,     // one JSON object
    kText,     // free text ("CacheOn" or nothing)
    kDecimal,  // signed decimal text ("%lld"), ping and pong
    kChunk,    // transfer id, chunk id (4 bytes each, big-endian), then at most kMaxChunkData bytes
};

// Types a value is written as or required to be.
enum class EValueType {
    kString,
    kNonEmptyString,
    kYesNo,   // the string "yes" or "no"
    kBool,
    kNumber,  // any JSON number
    kUint32,
    kUint64,
    kInt64,
    kTrueOnly,// anything; read as true only when it is the JSON value true
};

enum class EMissing {
    kRequired,           // missing or unfitting: the payload fails
    kOptional,           // missing: the default; present but unfitting: the payload fails
    kDefaultUnlessNumber,// missing or not a number: the default; a number that does not fit fails
    kLenient,            // missing or unfitting: the default; never fails
};

struct SKeyRule {
    const char* name;
    EValueType written;
    EValueType required;
    EMissing missing;
    int64_t defaultNumber;   // for numeric and boolean keys (bool: 0 or 1)
    const char* defaultText; // for string keys; null: no default, the key stays absent
    bool omitWhenEmpty;      // the sender leaves an empty string out
};

struct SPayloadSchema {
    EMessageType type;
    ESide sender;  // only "fsa_connection_approved" differs by side; others list kClient
    EPayloadKind kind;
    std::vector<SKeyRule> keys;
};

// The schema of a message as sent by `sender`; null for a type without one (unnamed numbers).
const SPayloadSchema* FindSchema(EMessageType type, ESide sender);
// Every schema, in the order of the message-type table.
const std::vector<SPayloadSchema>& AllSchemas();

using TValue = std::variant<std::string, int64_t, uint64_t, bool>;

// A payload as the receiver sees it: every key of the schema with its value (the default where
// the table gives one), or the first key that failed. Keys the schema does not list are ignored.
struct SPayload {
    bool valid = false;
    std::string failedKey;  // empty when valid, or when the payload itself is not of its kind
    std::map<std::string, TValue> values;

    // For the numeric and text kinds.
    int64_t number = 0;
    std::string text;
    // For chunks.
    uint32_t transferId = 0;
    uint32_t chunkId = 0;
    const uint8_t* data = nullptr;
    uint64_t dataSize = 0;

    bool Has(const std::string& key) const { return values.count(key) != 0; }
    std::string String(const std::string& key) const;
    int64_t Int64(const std::string& key) const;
    uint64_t Uint64(const std::string& key) const;
    bool Bool(const std::string& key) const;
};

// Reads a received message's payload by its schema. A JSON payload that does not parse reads as
// an object without keys. A chunk's data points into the message: valid while it lives.
SPayload ReadPayload(const CMessage& message, ESide sender);

// The JSON text of a payload: the schema's keys that `values` holds, in the schema's order,
// each written as its written type. False when a required key is missing, a value does not fit
// its written type, or the type has no JSON schema.
bool WritePayload(EMessageType type, ESide sender, const std::map<std::string, TValue>& values, std::string& json);

}  // namespace velko::fsa
