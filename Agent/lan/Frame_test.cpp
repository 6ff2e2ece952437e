/*
 * Checks the buffer, the frame format and the payload reader, mostly through tables of cases that
 * one loop runs. Expected frames are written as literal bytes or assembled by the Header and Frame
 * helpers, independently of StreamOut, so a mistake made alike in writing and reading cannot
 * cancel itself out. The stream test feeds reads into one input buffer and drains it with Take
 * after each, comparing the messages, the last status and the bytes left over.
 */
#include "Agent/lan/Frame.h"

#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <string>
#include <vector>

namespace velko::fsa {
namespace {

// An untouched buffer has a null Data(), so the size is tested before a string is built from it.
std::string Bytes(const CharBuffer& b) { return b.Size() ? std::string(reinterpret_cast<const char*>(b.Data()), b.Size()) : ""; }

// Takes the total as given, without relating it to a payload, so that lengths such as 0, 11 or
// 0xFFFFFFF0 can be announced. Bytes 4 and 5 keep the zeros of the initial fill.
std::string Header(uint32_t total, uint16_t type, uint32_t id) {
    std::string h(12, '\0');
    h[0] = char(total >> 24), h[1] = char(total >> 16), h[2] = char(total >> 8), h[3] = char(total);
    h[6] = char(type >> 8), h[7] = char(type);
    h[8] = char(id >> 24), h[9] = char(id >> 16), h[10] = char(id >> 8), h[11] = char(id);
    return h;
}

// The well-formed counterpart of Header: a 3-byte payload announces 15.
std::string Frame(uint16_t type, uint32_t id, const std::string& payload) {
    return Header(uint32_t(payload.size() + 12), type, id) + payload;
}

TEST(CharBufferTest, GrowsByTheLargerOfRequestAndStep) {
    struct SCase {
        const char* name;
        uint64_t step;
        std::vector<uint64_t> appends;
        std::vector<uint64_t> capacities;  // after each append
    };
    // In the first case 5 bytes allocate one step of 1024. The next 2000 exceed the 1019 left and
    // also the step, so capacity grows by the request itself to 1024 + 2000 = 3024, not to the
    // 2005 in use. In the last case 100 beats the step of 16, then a single byte adds 16 to give
    // 116.
    const SCase cases[] = {
        {"5 then 2000 with step 1024", 1024, {5, 2000}, {1024, 3024}},
        {"fits without growing", 1024, {1000, 24}, {1024, 1024}},
        {"one byte over", 1024, {1024, 1}, {1024, 2048}},
        {"step 1 grows exactly", 1, {3, 4}, {3, 7}},
        {"large first append", 16, {100, 1}, {100, 116}},
    };
    for (const SCase& c : cases) {
        CharBuffer buffer(c.step);
        uint64_t size = 0;
        for (size_t i = 0; i < c.appends.size(); ++i) {
            std::string bytes(c.appends[i], char('a' + i));
            ASSERT_TRUE(buffer.Append(bytes.data(), bytes.size())) << c.name;
            size += c.appends[i];
            EXPECT_EQ(buffer.Capacity(), c.capacities[i]) << c.name << " append " << i;
            EXPECT_EQ(buffer.Size(), size) << c.name;
        }
    }
}

TEST(CharBufferTest, KeepsContentAcrossGrowthAndTrim) {
    CharBuffer buffer(4);
    // With a step of 4 each of the three appends has to grow: capacity goes 4, 8, 12 while the
    // size goes 3, 7, 10, so the content is copied twice.
    ASSERT_TRUE(buffer.Append("abc", 3));
    ASSERT_TRUE(buffer.Append(0x01020304u));
    ASSERT_TRUE(buffer.Append("xyz", 3));
    EXPECT_EQ(Bytes(buffer), std::string("abc\x01\x02\x03\x04xyz", 10));
    struct SCase {
        uint64_t trim;
        std::string left;
    };
    // The trims add up on the same buffer: 10 bytes become 10, 7, 1, 0 and 0. The last one asks
    // for 5 bytes of an empty buffer, which must leave it empty instead of wrapping the size.
    const SCase trims[] = {{0, std::string("abc\x01\x02\x03\x04xyz", 10)}, {3, std::string("\x01\x02\x03\x04xyz", 7)},
                           {6, "z"}, {1, ""}, {5, ""}};
    for (const SCase& t : trims) {
        buffer.TrimLeft(t.trim);
        EXPECT_EQ(Bytes(buffer), t.left) << "trim " << t.trim;
    }
}

TEST(CharBufferTest, RefusesGrowthItMayNotMake) {
    // A fixed buffer with storage never grows; without storage it may get its first.
    CharBuffer fixed(8, true);
    // The first allocation is allowed because there is no storage yet, and 8 bytes fill it
    // exactly.
    ASSERT_TRUE(fixed.Append("12345678", 8));
    EXPECT_FALSE(fixed.Append("9", 1));
    EXPECT_EQ(fixed.Size(), 8u);

    // Capacity never passes 2^31 - 1, and a size near 2^64 cannot wrap the check.
    CharBuffer big(1024);
    EXPECT_FALSE(big.AssureEnoughSpaceFor(CharBuffer::kMaxCapacity + 1));
    EXPECT_FALSE(big.AssureEnoughSpaceFor(~uint64_t(0)));
    EXPECT_EQ(big.Capacity(), 0u);
    // Here the step is the oversized value, not the request: one byte would grow the buffer by
    // nearly 2^64, and this must be refused before anything is allocated.
    CharBuffer hugeStep(~uint64_t(0) - 10);
    EXPECT_FALSE(hugeStep.Append("x", 1));
    EXPECT_EQ(hugeStep.Data(), nullptr);
}

TEST(CharBufferTest, ExternalStorageIsUsedButNeverFreed) {
    uint8_t storage[16];
    CharBuffer buffer(4, true);
    ASSERT_TRUE(buffer.Append("ab", 2));
    // The 4 bytes allocated by the first append are released here and "ab" is dropped with them.
    // The fixed flag stays, so the 16 bytes of storage are all this buffer can hold.
    buffer.SetExternalBuffer(storage, sizeof storage);
    EXPECT_TRUE(buffer.IsExternal());
    EXPECT_EQ(buffer.Size(), 0u);
    ASSERT_TRUE(buffer.Append("0123456789abcdef", 16));
    EXPECT_EQ(buffer.Data(), storage);
    EXPECT_FALSE(buffer.Append("!", 1));  // fixed and full
    // A growable buffer copies out of the caller's storage and owns the new one.
    CharBuffer growable(4);
    growable.SetExternalBuffer(storage, 4);
    ASSERT_TRUE(growable.Append("wxyz", 4));
    // The fifth byte does not fit into the 4 external ones, so capacity grows to 8 in newly
    // allocated storage, and the four bytes already there must be carried over.
    ASSERT_TRUE(growable.Append("!", 1));
    EXPECT_FALSE(growable.IsExternal());
    EXPECT_NE(growable.Data(), storage);
    EXPECT_EQ(Bytes(growable), "wxyz!");
}  // AddressSanitizer reports a free of the stack storage here if the buffer freed it.

TEST(FrameTest, WritesTheHeaderBigEndian) {
    struct SCase {
        EMessageType type;
        uint32_t id;
        std::string payload;
        std::string frame;
    };
    // Lengths are passed explicitly because the frames contain zero bytes. The "42" payload gives
    // 12 + 2 = 14, or 0x0E; its literal stands apart so that the digits are not read as part of
    // the \x04 escape. The undefined type is -1, of which the low 16 bits, FF FF, are sent.
    const SCase cases[] = {
        {fsa_ping, 1, "", std::string("\x00\x00\x00\x0C\x00\x00\x00\x04\x00\x00\x00\x01", 12)},
        {fsa_pong, 0x01020304, "42", std::string("\x00\x00\x00\x0E\x00\x00\x00\x05\x01\x02\x03\x04" "42", 14)},
        {fsa_undefined, CMessage::kNewId, "", std::string("\x00\x00\x00\x0C\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF", 12)},
    };
    for (const SCase& c : cases) {
        CMessage message(c.type);
        message.SetId(c.id);
        ASSERT_TRUE(message.SetPayload(c.payload));
        CharBuffer out;
        ASSERT_TRUE(message.StreamOut(out));
        EXPECT_EQ(Bytes(out), c.frame) << EnumString(c.type);
    }
}

TEST(FrameTest, NeverWritesAFrameAReceiverMustRefuse) {
    CMessage message(fsa_push_chunk);
    // One byte too many: the payload is 4,194,293 bytes, and with the 12-byte header the frame
    // would be 4,194,305, just above the 4,194,304 allowed.
    ASSERT_TRUE(message.SetPayload(std::string(kMaxFrameLength - kFrameHeaderSize + 1, 'x')));
    CharBuffer out;
    EXPECT_FALSE(message.StreamOut(out));
    // The refusal must come before the header is written, or the output would hold the start of a
    // frame that never continues.
    EXPECT_EQ(out.Size(), 0u);
}

// One taken message as plain values. The type is an int so that numbers without an enumerator,
// such as 0xFFFF, can be compared and printed too.
struct SReceived {
    int type;
    uint32_t id;
    std::string payload;
    bool operator==(const SReceived&) const = default;
};

// Lets GoogleTest print readable values when two lists of messages differ.
std::ostream& operator<<(std::ostream& s, const SReceived& r) {
    return s << "{" << r.type << "," << r.id << ",'" << r.payload << "'}";
}

TEST(FrameTest, CutsTheStreamIntoMessagesHoweverItArrives) {
    // A full chunk: 262,144 data bytes plus the 8-byte chunk header make a payload of 262,152, and
    // the 12-byte frame header brings the total to 262,164.
    const std::string chunk = Header(262164, fsa_push_chunk, 9) + std::string(262152, 'c');
    struct SCase {
        const char* name;
        std::vector<std::string> reads;
        // Messages taken after each read (one message object reused, as the handler does).
        std::vector<std::vector<SReceived>> after;
        // The status that ended the last drain: kIncomplete also when the input was used up
        // completely.
        EFrameStatus last;
        // Bytes still in the input buffer at the end. A broken header stays in place, so it counts
        // here.
        uint64_t left;
    };
    // The three-read case cuts a 19-byte frame after 5 and 14 bytes, first inside the header and
    // then inside the payload. The broken one with a length of 11 leaves 15 bytes, its header plus
    // "abc", after the valid message before it is taken. Exactly 4 MiB is still allowed and merely
    // waits, while one byte more is broken. In the split header the length becomes known as 11
    // only with the second read.
    const SCase cases[] = {
        {"empty message is 12 bytes", {Frame(4, 7, "")}, {{{4, 7, ""}}}, EFrameStatus::kIncomplete, 0},
        {"two messages in one read",
         {Frame(4, 1, "12") + Frame(5, 2, "12")},
         {{{4, 1, "12"}, {5, 2, "12"}}},
         EFrameStatus::kIncomplete,
         0},
        {"split over three reads is taken once",
         {Frame(6, 3, "{\"a\":1}").substr(0, 5), Frame(6, 3, "{\"a\":1}").substr(5, 9), Frame(6, 3, "{\"a\":1}").substr(14)},
         {{}, {}, {{6, 3, "{\"a\":1}"}}},
         EFrameStatus::kIncomplete,
         0},
        {"empty after a payload in one batch",
         {Frame(12, 4, "payload") + Frame(4, 5, "")},
         {{{12, 4, "payload"}, {4, 5, ""}}},
         EFrameStatus::kIncomplete,
         0},
        {"a whole and a partial one", {Frame(4, 1, "") + Frame(5, 2, "abc").substr(0, 13)}, {{{4, 1, ""}}},
         EFrameStatus::kIncomplete, 13},
        {"type read zero-extended", {Frame(0xFFFF, 1, "")}, {{{0xFFFF, 1, ""}}}, EFrameStatus::kIncomplete, 0},
        {"reserved bytes ignored", {std::string("\x00\x00\x00\x0C\xAB\xCD\x00\x04\x00\x00\x00\x02", 12)}, {{{4, 2, ""}}},
         EFrameStatus::kIncomplete, 0},
        {"largest valid frame (a full chunk)", {chunk}, {{{12, 9, std::string(262152, 'c')}}}, EFrameStatus::kIncomplete, 0},
        {"length 4 MiB announced, waits", {Header(kMaxFrameLength, 12, 1)}, {{}}, EFrameStatus::kIncomplete, 12},
        {"length below 12 is broken", {Frame(4, 1, "") + Header(11, 4, 2) + "abc"}, {{{4, 1, ""}}}, EFrameStatus::kBroken, 15},
        {"length 0 is broken", {Header(0, 4, 2)}, {{}}, EFrameStatus::kBroken, 12},
        {"length above 4 MiB is broken", {Header(kMaxFrameLength + 1, 12, 1)}, {{}}, EFrameStatus::kBroken, 12},
        {"length near 4 GiB is broken", {Header(0xFFFFFFF0u, 12, 1)}, {{}}, EFrameStatus::kBroken, 12},
        {"header split before the length is known", {std::string("\x00\x00", 2), std::string("\x00\x0B", 2) + std::string(8, '\0')},
         {{}, {}}, EFrameStatus::kBroken, 12},
    };
    for (const SCase& c : cases) {
        CharBuffer input(1024);
        // Lives across all reads of a case, so a payload left over from an earlier message would
        // show up in a later empty one.
        CMessage message;
        EFrameStatus status = EFrameStatus::kIncomplete;
        for (size_t r = 0; r < c.reads.size(); ++r) {
            ASSERT_TRUE(input.Append(c.reads[r].data(), c.reads[r].size()));
            std::vector<SReceived> got;
            // Drains the buffer, since one read may complete several messages; the status that
            // stops the loop is kept for the check after the last read.
            while ((status = message.Take(input)) == EFrameStatus::kMessage) {
                got.push_back({int(message.Type()), message.Id(), message.GetPayloadString()});
            }
            EXPECT_EQ(got, c.after[r]) << c.name << " read " << r;
        }
        EXPECT_EQ(status, c.last) << c.name;
        EXPECT_EQ(input.Size(), c.left) << c.name;
        // The input buffer never grew for a broken or unfinished announcement.
        EXPECT_LE(input.Capacity(), 1024u + 262164u) << c.name;
    }
}

TEST(FrameTest, StreamInIsFalseForBrokenAndIncomplete) {
    CharBuffer input;
    // All 12 header bytes are present, so the refusal comes from the announced length of 3 and not
    // from missing input.
    std::string broken = Header(3, 4, 1);
    input.Append(broken.data(), broken.size());
    CMessage message;
    EXPECT_FALSE(message.StreamIn(input));
    EXPECT_EQ(input.Size(), 12u);  // nothing consumed; the owner closes the connection
}

TEST(FrameTest, NamesTheTypesAndUnknownOnes) {
    struct SCase {
        int32_t value;
        const char* name;
    };
    // Covers both edges of the known range (-2 and 16), the gaps inside it, and 65535, which is
    // what Take yields for type bytes FF FF.
    const SCase cases[] = {
        {-1, "fsa_undefined"}, {0, "<UNKNOWN>"}, {1, "<UNKNOWN>"}, {2, "<UNKNOWN>"},
        {3, "fsa_connection_approved"}, {4, "fsa_ping"}, {5, "fsa_pong"}, {6, "fsa_req_receive_file"},
        {7, "fsa_req_send_file"}, {8, "fsa_start_send_file"}, {9, "fsa_receive_error"}, {10, "fsa_send_error"},
        {11, "fsa_req_abort_receive"}, {12, "fsa_push_chunk"}, {13, "<UNKNOWN>"}, {14, "fsa_req_has_file_check"},
        {15, "fsa_response_file_check"}, {16, "<UNKNOWN>"}, {-2, "<UNKNOWN>"}, {65535, "<UNKNOWN>"},
    };
    for (const SCase& c : cases) {
        // The enum has a fixed 32-bit underlying type, so converting a number without an
        // enumerator is well defined.
        EXPECT_STREQ(EnumString(EMessageType(c.value)), c.name) << c.value;
        std::ostringstream s;
        // Without the stream operator of its own, an unscoped enum would print as a number.
        s << EMessageType(c.value);
        EXPECT_EQ(s.str(), c.name);
    }
}

TEST(MessageReaderTest, ReadsNumbersUpToThePayloadEnd) {
    struct SCase {
        const char* name;
        std::string payload;
        int reads;             // successful reads expected
        bool bufferNull;       // GetBuffer after them
        uint64_t bufferLength;
    };
    // The numbers in the payloads count up from 5, which the loop relies on. With 8 bytes the
    // position ends exactly at the payload's end, giving a valid pointer and length 0; a null
    // pointer is expected only for the empty payload, since setting zero bytes allocates no
    // storage.
    const SCase cases[] = {
        {"7 bytes: one read", std::string("\x00\x00\x00\x05xyz", 7), 1, false, 3},
        {"8 bytes: two reads, then length 0", std::string("\x00\x00\x00\x05\x00\x00\x00\x06", 8), 2, false, 0},
        {"empty payload has no storage", "", 0, true, 0},
        {"3 bytes: no read", "abc", 0, false, 3},
    };
    for (const SCase& c : cases) {
        CMessage message(fsa_push_chunk);
        message.SetPayload(c.payload);
        CMessageReader reader(message);
        uint32_t value = 0;
        int reads = 0;
        // Ends at the first refused read, which must not move the position: the lengths checked
        // below count from the last successful one.
        while (reader.Read(value)) {
            ++reads;
            EXPECT_EQ(value, uint32_t(4 + reads)) << c.name;
        }
        EXPECT_EQ(reads, c.reads) << c.name;
        // Starts at a value no case expects, so the check fails if GetBuffer leaves the length
        // unset when it returns null.
        uint64_t length = 99;
        const uint8_t* rest = reader.GetBuffer(length);
        EXPECT_EQ(rest == nullptr, c.bufferNull) << c.name;
        EXPECT_EQ(length, c.bufferLength) << c.name;
    }
}

}  // namespace
}  // namespace velko::fsa
