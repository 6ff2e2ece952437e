/*
 * Holds the payload table to account from both ends: the JSON that WritePayload makes of a map of
 * values, and what ReadPayload makes of a received message. One test walks AllSchemas and sends
 * generated values through both functions, so it follows the table as it grows. The others are
 * lists of cases: exact texts or a refusal for the writer, and for the reader the verdict, the
 * first failing key and selected values. Chunks are binary and have no keys, so they get a list of
 * their own built around the size limit. The cases share no state and can be reordered or extended
 * freely.
 */
#include "Agent/lan/Payloads.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/data/Json.h"

namespace velko::fsa {
namespace {

// Takes the payload as std::string because its length travels with it: the chunk payloads contain
// zero bytes, and a C string would end at the first of them.
CMessage MakeMessage(EMessageType type, const std::string& payload) {
    CMessage message(type);
    message.SetPayload(payload);
    return message;
}

// A value of the written type that the receiver's requirement also accepts, held as the
// receiver keeps it (unsigned requirements as uint64_t, signed ones as int64_t).
TValue Sample(const SKeyRule& rule, int i) {
    // Chosen by the required type, not the written one, because the result is compared with what
    // the reader stored. Variants are equal only when they hold the same alternative, so
    // int64_t(5) and uint64_t(5) would differ.
    switch (rule.required) {
    case EValueType::kString:
    // The key's own name makes the text differ from key to key, so two swapped strings are
    // noticed. It is also never empty, which kNonEmptyString demands and which keeps a key with
    // omitWhenEmpty in the output.
    case EValueType::kNonEmptyString: return std::string("v") + rule.name;
    case EValueType::kYesNo: return std::string("yes");
    case EValueType::kBool:
    // True rather than false: an abort without "notify" reads as false, so a lost value would look
    // the same as a false one.
    case EValueType::kTrueOnly: return true;
    // 4000000000 lies above the largest signed 32-bit number (2147483647) and below the largest
    // unsigned one (4294967295), so a detour through a signed 32-bit type would show.
    case EValueType::kUint32: return uint64_t(4000000000u + i);
    // Both values fit int64_t as well as uint64_t. 1 << 40 is 1099511627776, which a cut to 32
    // bits would turn into 0; 1000 + i differs from key to key instead.
    case EValueType::kUint64: return rule.written == EValueType::kInt64 ? uint64_t(1000 + i) : uint64_t(1) << 40;
    case EValueType::kInt64:
    // Negative, so that a lost sign shows; the first key of a schema would get -1000, the second
    // -1001.
    case EValueType::kNumber: return int64_t(-1000 - i);
    }
    // Every enumerator returns above, so this serves only to give the function a value on its last
    // path.
    return std::string();
}

// A new JSON schema is picked up here without a new case; the expected count at the end is what
// has to be raised with it.
TEST(PayloadsTest, EveryJsonPayloadWrittenInTableOrderReadsBackTheSame) {
    int schemas = 0;
    for (const SPayloadSchema& schema : AllSchemas()) {
        if (schema.kind != EPayloadKind::kJson) continue;
        ++schemas;
        std::map<std::string, TValue> values;
        int i = 0;
        // The map sorts by key name, so the writer gets no hint of the table's order from its
        // input. The running i keeps numeric samples of one schema apart where the sample depends
        // on it.
        for (const SKeyRule& rule : schema.keys) values[rule.name] = Sample(rule, i++);
        std::string text;
        // Fatal on refusal, because everything below works on the text.
        ASSERT_TRUE(WritePayload(schema.type, schema.sender, values, text)) << EnumString(schema.type);

        rapidjson::Document document;
        ASSERT_TRUE(json::ParseObject(document, text));
        std::vector<std::string> order;
        // RapidJSON keeps an object's members in the order they were parsed, so this list is the
        // order in the text itself. Comparing parsed objects for equality would not notice a
        // change of order.
        for (auto m = document.MemberBegin(); m != document.MemberEnd(); ++m) order.push_back(m->name.GetString());
        std::vector<std::string> expected;
        for (const SKeyRule& rule : schema.keys) expected.push_back(rule.name);
        EXPECT_EQ(order, expected) << text;

        // The message is a temporary that is gone after this statement. That is fine for JSON,
        // whose values are held in the map; a chunk's data pointer would be left dangling.
        SPayload read = ReadPayload(MakeMessage(schema.type, text), schema.sender);
        EXPECT_TRUE(read.valid) << text << " failed at " << read.failedKey;
        // Whole maps are compared, so an additional key in the result fails as much as a missing
        // or changed one, and so does a number held under the other signedness.
        EXPECT_EQ(read.values, values) << text;
    }
    // Guards the loop: if AllSchemas came back empty or its entries lost their JSON kind, nothing
    // above would run and nothing would fail.
    EXPECT_EQ(schemas, 10);  // types 6 to 11 and 13 to 15, and the approval from the client
}

// Pins the exact bytes, which the round trip cannot do: a change made to writer and reader alike
// would pass there and fail here.
TEST(PayloadsTest, WritesTheKnownTexts) {
    struct SCase {
        EMessageType type;
        ESide sender;
        std::map<std::string, TValue> values;
        const char* text;  // null: refused
    };
    // The first case shows the order rule: the map sorts "offset" before "transferid", yet the
    // text begins with "transferid". Its offset is given as int64_t and elsewhere a transfer id of
    // int64_t(-1) is refused for its value, while 1 << 32 is 4294967296, one more than 32 bits
    // hold. The "extra" case shows the writer stricter than the reader: a key the schema does not
    // list is refused when writing and ignored when reading.
    const SCase cases[] = {
        {fsa_start_send_file, ESide::kClient, {{"offset", int64_t(0)}, {"transferid", uint64_t(7)}},
         R"({"transferid":7,"offset":0})"},
        {fsa_connection_approved, ESide::kClient, {{"rcid", int64_t(-5)}, {"name", std::string("mac")}},
         R"({"name":"mac","rcid":-5})"},
        {fsa_req_abort_receive, ESide::kClient, {{"transferid", uint64_t(1)}, {"notify", false}},
         R"({"transferid":1,"notify":false})"},
        {fsa_req_has_file_check, ESide::kClient,
         {{"serverid", std::string("s")}, {"md5", std::string("m")}, {"key", std::string("k")}, {"noCache", std::string("no")}},
         R"({"serverid":"s","md5":"m","key":"k","noCache":"no"})"},
        // An empty file key is left out of a cache offer.
        {fsa_req_send_file, ESide::kClient,
         {{"transferid", uint64_t(2)}, {"projectid", std::string("p")}, {"parentid", std::string("f")},
          {"md5", std::string("m")}, {"size", int64_t(3)}, {"timestamp", int64_t(4)}, {"projectpath", std::string("a/b")},
          {"changedbyid", int64_t(5)}, {"key", std::string("")}},
         R"({"transferid":2,"projectid":"p","parentid":"f","md5":"m","size":3,"timestamp":4,"projectpath":"a/b","changedbyid":5})"},
        {fsa_start_send_file, ESide::kClient, {{"transferid", uint64_t(7)}}, nullptr},                       // required missing
        {fsa_start_send_file, ESide::kClient, {{"transferid", int64_t(-1)}, {"offset", int64_t(0)}}, nullptr},  // out of range
        {fsa_start_send_file, ESide::kClient, {{"transferid", uint64_t(1) << 32}, {"offset", int64_t(0)}}, nullptr},
        {fsa_start_send_file, ESide::kClient, {{"transferid", std::string("7")}, {"offset", int64_t(0)}}, nullptr},  // wrong type
        {fsa_send_error, ESide::kClient, {{"transferid", uint64_t(1)}, {"error", std::string("X")}, {"extra", true}}, nullptr},
        {fsa_response_file_check, ESide::kClient, {{"key", std::string("k")}, {"hasfile", std::string("maybe")}}, nullptr},
        {fsa_ping, ESide::kClient, {}, nullptr},  // not JSON
        {fsa_connection_approved, ESide::kServer, {}, nullptr},
    };
    for (const SCase& c : cases) {
        std::string text;
        const bool ok = WritePayload(c.type, c.sender, c.values, text);
        EXPECT_EQ(ok, c.text != nullptr) << EnumString(c.type) << " " << text;
        // Both conditions are needed: if a case expected to be refused succeeds, the line above
        // has already reported it, and comparing the text with a null pointer would be undefined.
        if (ok && c.text) {
            EXPECT_EQ(text, c.text);
        }
    }
}

// The alternative held by value counts as well as the number: a size read as uint64_t(3) does not
// match int64_t(3), so each expectation also fixes the type in which the receiver gets the key.
struct SExpect {
    const char* key;
    TValue value;
};

TEST(PayloadsTest, ReceiverRequirementsPerType) {
    // The inside of an object without its braces, complete enough for a valid file request. Cases
    // close it as it is or append a member such as ,"offset":-1 first, so that member alone
    // decides the outcome.
    const std::string file =
        R"("transferid":1,"projectid":"p","serverid":"s","md5":"m","key":"k","timestamp":2,"size":3)";
    // Leaves out "transferid" on purpose: cases put it in front, and the one that must fail for
    // lack of it uses this text alone.
    const std::string offer =
        R"("projectid":"p","parentid":"f","md5":"m","size":3,"timestamp":4,"projectpath":"a","changedbyid":5)";
    struct SCase {
        const char* name;
        EMessageType type;
        ESide sender;
        std::string payload;
        bool valid;
        const char* failedKey;
        // May name keys of a payload that failed: the request with size -3 is invalid, but its
        // transfer id 1 must still be readable.
        std::vector<SExpect> expect;
        // Keys that must have no entry at all, which is different from an entry holding a default.
        std::vector<const char*> absent;
    };
    // Reading must go on after a failure. The check without md5 fails at "md5", yet "key", which
    // follows it in the table, has to be present. Text that is not JSON counts as an object
    // without keys: a file request then fails at its first required key, "transferid", while the
    // client's approval succeeds on its defaults. The ping rows sit at the edge of int64_t, where
    // -9223372036854775808 is the lowest value and 9223372036854775808 is one above the highest.
    const std::vector<SCase> cases = {
        // File request: defaults for the optional numbers.
        {"file request complete", fsa_req_receive_file, ESide::kClient, "{" + file + "}", true, "",
         {{"chunkOffset", int64_t(-1)}, {"range", int64_t(-1)}, {"offset", uint64_t(0)}, {"size", uint64_t(3)}}, {}},
        {"file request extra key ignored", fsa_req_receive_file, ESide::kClient, "{" + file + R"(,"evil":[1,2]})", true, "",
         {}, {"evil"}},
        {"file request without key", fsa_req_receive_file, ESide::kClient,
         R"({"transferid":1,"projectid":"p","serverid":"s","md5":"m","timestamp":2,"size":3})", false, "key", {}, {}},
        {"file request empty key", fsa_req_receive_file, ESide::kClient,
         R"({"transferid":1,"projectid":"p","serverid":"s","md5":"m","key":"","timestamp":2,"size":3})", false, "key", {}, {}},
        {"file request negative size", fsa_req_receive_file, ESide::kClient,
         R"({"transferid":1,"projectid":"p","serverid":"s","md5":"m","key":"k","timestamp":2,"size":-3})", false, "size",
         {{"transferid", uint64_t(1)}}, {}},
        {"file request transfer id too large", fsa_req_receive_file, ESide::kClient,
         R"({"transferid":4294967296,"projectid":"p","serverid":"s","md5":"m","key":"k","timestamp":2,"size":3})", false,
         "transferid", {}, {"transferid"}},
        {"file request timestamp any number", fsa_req_receive_file, ESide::kClient,
         R"({"transferid":1,"projectid":"p","serverid":"s","md5":"m","key":"k","timestamp":2.5,"size":3})", true, "", {}, {}},
        {"file request chunk offset not a number", fsa_req_receive_file, ESide::kClient,
         "{" + file + R"(,"chunkOffset":"9","range":null})", true, "", {{"chunkOffset", int64_t(-1)}, {"range", int64_t(-1)}}, {}},
        {"file request chunk offset fraction", fsa_req_receive_file, ESide::kClient, "{" + file + R"(,"chunkOffset":1.5})",
         false, "chunkOffset", {}, {}},
        {"file request offset of wrong type", fsa_req_receive_file, ESide::kClient, "{" + file + R"(,"offset":"5"})", false,
         "offset", {}, {}},
        {"file request offset negative", fsa_req_receive_file, ESide::kClient, "{" + file + R"(,"offset":-1})", false,
         "offset", {}, {}},
        {"file request not json", fsa_req_receive_file, ESide::kClient, "transferid=1", false, "transferid", {}, {}},
        {"file request json array", fsa_req_receive_file, ESide::kClient, "[1,2]", false, "transferid", {}, {}},
        // Cache offer: serverid, changedby and key may be missing.
        {"offer minimal", fsa_req_send_file, ESide::kClient, R"({"transferid":1,)" + offer + "}", true, "",
         {{"serverid", std::string()}, {"changedby", std::string()}, {"key", std::string()}}, {}},
        {"offer serverid wrong type", fsa_req_send_file, ESide::kClient, R"({"transferid":1,"serverid":5,)" + offer + "}",
         false, "serverid", {}, {}},
        {"offer changer id negative", fsa_req_send_file, ESide::kClient,
         R"({"transferid":1,"projectid":"p","parentid":"f","md5":"m","size":3,"timestamp":4,"projectpath":"a","changedbyid":-5})",
         false, "changedbyid", {{"transferid", uint64_t(1)}}, {}},
        {"offer without transfer id", fsa_req_send_file, ESide::kClient, "{" + offer + "}", false, "transferid", {},
         {"transferid"}},
        // Start, errors, abort.
        {"start offset", fsa_start_send_file, ESide::kClient, R"({"transferid":3,"offset":10})", true, "",
         {{"offset", uint64_t(10)}}, {}},
        {"start negative offset", fsa_start_send_file, ESide::kClient, R"({"transferid":3,"offset":-1})", false, "offset", {}, {}},
        {"error text", fsa_send_error, ESide::kClient, R"({"transferid":3,"error":"FILE_NOT_FOUND"})", true, "",
         {{"error", std::string("FILE_NOT_FOUND")}}, {}},
        {"error not a string", fsa_receive_error, ESide::kClient, R"({"transferid":3,"error":7})", false, "error", {}, {}},
        {"abort notify true", fsa_req_abort_receive, ESide::kClient, R"({"transferid":3,"notify":true})", true, "",
         {{"notify", true}}, {}},
        {"abort notify 1 is not true", fsa_req_abort_receive, ESide::kClient, R"({"transferid":3,"notify":1})", true, "",
         {{"notify", false}}, {}},
        {"abort notify text is not true", fsa_req_abort_receive, ESide::kClient, R"({"transferid":3,"notify":"true"})", true,
         "", {{"notify", false}}, {}},
        {"abort notify missing", fsa_req_abort_receive, ESide::kClient, R"({"transferid":3})", true, "", {{"notify", false}}, {}},
        {"abort transfer id text", fsa_req_abort_receive, ESide::kClient, R"({"transferid":"3"})", false, "transferid", {}, {}},
        // Approval: lenient on both keys from the client, plain text from the server.
        {"approval from client", fsa_connection_approved, ESide::kClient, R"({"name":"mac","rcid":77})", true, "",
         {{"name", std::string("mac")}, {"rcid", int64_t(77)}}, {}},
        {"approval with bad keys", fsa_connection_approved, ESide::kClient, R"({"name":5,"rcid":"77"})", true, "",
         {{"name", std::string("<n/a>")}, {"rcid", int64_t(0)}}, {}},
        {"approval not json", fsa_connection_approved, ESide::kClient, "CacheOn", true, "",
         {{"name", std::string("<n/a>")}, {"rcid", int64_t(0)}}, {}},
        {"approval from server", fsa_connection_approved, ESide::kServer, "CacheOn", true, "", {}, {"name"}},
        // Key update of a cached file.
        {"key update", fsa_update_cache_filekey, ESide::kClient,
         R"({"projectid":"p","md5":"m","size":4,"projectpath":"a"})", true, "", {{"key", std::string()}}, {}},
        {"key update size fraction", fsa_update_cache_filekey, ESide::kClient,
         R"({"projectid":"p","md5":"m","size":4.5,"projectpath":"a"})", false, "size", {}, {}},
        // File check: noCache present only as a string.
        {"check from this system", fsa_req_has_file_check, ESide::kClient,
         R"({"serverid":"s","md5":"m","key":"k","noCache":"no"})", true, "", {{"noCache", std::string("no")}}, {}},
        {"check with noCache not a string", fsa_req_has_file_check, ESide::kClient,
         R"({"serverid":"s","md5":"m","key":"k","noCache":false})", true, "", {}, {"noCache"}},
        // A check without a key could only learn, without the key, what is arriving.
        {"check with an empty key", fsa_req_has_file_check, ESide::kClient, R"({"serverid":"s","md5":"m","key":""})",
         false, "key", {}, {}},
        {"check without md5 keeps the key", fsa_req_has_file_check, ESide::kClient, R"({"serverid":"s","key":"k"})", false,
         "md5", {{"key", std::string("k")}}, {}},
        {"answer yes", fsa_response_file_check, ESide::kClient, R"({"key":"k","hasfile":"yes"})", true, "", {}, {}},
        {"answer maybe", fsa_response_file_check, ESide::kClient, R"({"key":"k","hasfile":"maybe"})", false, "hasfile", {}, {}},
        // Ping and pong.
        {"ping", fsa_ping, ESide::kClient, "12345", true, "", {}, {}},
        {"ping negative", fsa_ping, ESide::kClient, "-9223372036854775808", true, "", {}, {}},
        {"ping too large", fsa_ping, ESide::kClient, "9223372036854775808", false, "", {}, {}},
        {"ping empty", fsa_ping, ESide::kClient, "", false, "", {}, {}},
        {"ping with blank", fsa_pong, ESide::kClient, "12 ", false, "", {}, {}},
        {"ping sign only", fsa_pong, ESide::kClient, "-", false, "", {}, {}},
        // Unnamed and never sent.
        {"undefined", fsa_undefined, ESide::kClient, "", false, "", {}, {}},
        {"type 2", EMessageType(2), ESide::kClient, "{}", false, "", {}, {}},
    };
    for (const SCase& c : cases) {
        SPayload p = ReadPayload(MakeMessage(c.type, c.payload), c.sender);
        EXPECT_EQ(p.valid, c.valid) << c.name;
        EXPECT_EQ(p.failedKey, c.failedKey) << c.name;
        for (const SExpect& e : c.expect) {
            auto it = p.values.find(e.key);
            // Fatal because the next line dereferences the iterator. A missing key therefore ends
            // the test, and the cases after it are not run.
            ASSERT_NE(it, p.values.end()) << c.name << " " << e.key;
            EXPECT_EQ(it->second, e.value) << c.name << " " << e.key;
        }
        // Separates a key without a default from one with an empty default: a noCache of the wrong
        // type leaves no entry, while an offer without "key" has one holding an empty string.
        for (const char* key : c.absent) EXPECT_FALSE(p.Has(key)) << c.name << " " << key;
    }
}

TEST(PayloadsTest, ChunksCarryTheirIdsAndAtMostAFullChunk) {
    struct SCase {
        const char* name;
        size_t dataBytes;  // behind the 8 header bytes; SIZE_MAX: a 7-byte payload
        bool valid;
    };
    // Tries both sides of each limit: 7 and 8 bytes around the header, and kMaxChunkData with and
    // without one more byte. A header with no data behind it is valid, since it marks the end of
    // the content.
    const SCase cases[] = {
        {"7 bytes", SIZE_MAX, false},
        {"end of content", 0, true},
        {"one byte", 1, true},
        {"full chunk", kMaxChunkData, true},
        {"one byte over", kMaxChunkData + 1, false},
    };
    for (const SCase& c : cases) {
        // The length 8 must be given, as the literal starts with a zero byte and would otherwise
        // make an empty string. Read big-endian, 00 00 01 02 is 0x102, or 258; in the opposite
        // byte order it would be 0x02010000, so a mix-up cannot go unnoticed.
        std::string payload = c.dataBytes == SIZE_MAX ? std::string(7, '\1')
                                                      : std::string("\x00\x00\x01\x02\x00\x00\x00\x09", 8) + std::string(c.dataBytes, 'd');
        // Kept in a variable rather than passed as a temporary, because the result's data pointer
        // refers to the message's bytes.
        CMessage message = MakeMessage(fsa_push_chunk, payload);
        SPayload p = ReadPayload(message, ESide::kServer);
        EXPECT_EQ(p.valid, c.valid) << c.name;
        // The chunk that is one byte too long is checked here too: it is invalid, but its ids and
        // its true data size are still filled in. Seven bytes hold no complete header, so there
        // only the verdict is tested.
        if (c.dataBytes != SIZE_MAX) {
            EXPECT_EQ(p.transferId, 0x102u) << c.name;
            EXPECT_EQ(p.chunkId, 9u) << c.name;
            EXPECT_EQ(p.dataSize, c.dataBytes) << c.name;
        }
    }
}

}  // namespace
}  // namespace velko::fsa
