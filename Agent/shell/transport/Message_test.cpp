#include "Agent/shell/transport/Message.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cerrno>
#include <cstring>
#include <random>
#include <sstream>
#include <thread>
#include <vector>

#include "Agent/shell/transport/MessageTypes.h"
#include "Agent/shell/transport/TransportTestSupport.h"
#include "common/text/testing/AllocatedBytes.h"
#include "common/base/Logger.h"
#include "common/text/Encoding.h"

namespace velko {
namespace {

using transport_testing::ToString;

std::string Md5Hex(const std::string& data) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(data.data(), data.size(), md, &n, EVP_md5(), nullptr);
    return CHexEncoding::Encode(md, md + n);
}

std::string Pattern(size_t n, uint32_t seed, bool compressible) {
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = compressible ? char("abcdefgh"[(i / 7 + rng() % 2) % 8]) : char(rng());
    return s;
}

std::string Frame(uint16_t type, uint32_t id, uint16_t flags, const std::string& payload) {
    CMessage message(type, id, flags, payload);
    CBuffer out;
    EXPECT_TRUE(message.Write(out));
    return ToString(out);
}

std::string Header(uint32_t length, uint16_t flags, uint16_t type, uint32_t id, const char* magic = "KX") {
    std::string h(magic, 2);
    for (int shift = 24; shift >= 0; shift -= 8) h += char(length >> shift);
    h += char(flags >> 8);
    h += char(flags);
    h += char(type >> 8);
    h += char(type);
    for (int shift = 24; shift >= 0; shift -= 8) h += char(id >> shift);
    return h;
}

void Feed(CBuffer& input, const std::string& bytes) { input.Put(bytes.data(), bytes.size()); }

// ---- writing

TEST(TransportFraming, EmptyPayloadsGiveMinimalFrames) {
    EXPECT_EQ(Frame(msgtype::cl_ok, 7, 0, ""), Header(14, 0, 32, 7));
    // Compressed and empty: only the four-byte uncompressed length, no gzip data.
    EXPECT_EQ(Frame(msgtype::cl_ok, 7, kMessageCompressed, ""), Header(18, 8, 32, 7) + std::string(4, '\0'));
}

TEST(TransportFraming, HeaderFieldsAreBigEndian) {
    const std::string frame = Frame(0x1234, 0xA1B2C3D4, 0xFE85 & ~kMessageCompressed, "abc");
    EXPECT_EQ(frame, Header(17, 0xFE85 & ~kMessageCompressed, 0x1234, 0xA1B2C3D4) + "abc");
}

TEST(TransportFraming, CompressedPayloadIsLengthThenGzip) {
    const std::string payload = Pattern(100000, 1, true);
    const std::string frame = Frame(2, 1, kMessageCompressed, payload);
    ASSERT_GT(frame.size(), 18u);
    EXPECT_LT(frame.size(), payload.size() / 4);
    EXPECT_EQ(frame.substr(14, 4), std::string("\x00\x01\x86\xA0", 4));
    EXPECT_EQ(uint8_t(frame[18]), 0x1f);
    EXPECT_EQ(uint8_t(frame[19]), 0x8b);
    CBuffer inflated;
    ASSERT_TRUE(inflated.Uncompress(frame.data() + 18, frame.size() - 18));
    EXPECT_EQ(ToString(inflated), payload);
}

TEST(TransportFraming, HeaderForALengthThatDoesNotFit) {
    CBuffer out;
    out.Put("keep", 4);
    CMessage message(5, 1, 0);
    EXPECT_FALSE(message.WriteHeader(0xFFFFFFFFu - 13, out));
    EXPECT_EQ(ToString(out), "keep");
    EXPECT_TRUE(message.WriteHeader(0xFFFFFFFFu - 14, out));
    EXPECT_EQ(ToString(out), "keep" + Header(0xFFFFFFFF, 0, 5, 1));
}

TEST(TransportFraming, TraceInfoAndDump) {
    CMemoryLogger log(4);
    CMessage ok(msgtype::cl_ok, 0, 0x0002);
    EXPECT_EQ(ok.TraceInfo(), "cl_ok(0x20) ID 0x0 priority 2 flags 0x2");
    ok.Dump();
    EXPECT_TRUE(log.Contains("Sending: [cl_ok(0x20) ID 0x0 priority 2 flags 0x2]"));
    CMessage unknown(229, 0xAB, 0x85);
    EXPECT_EQ(unknown.TraceInfo(), "<unknown>(0xe5) ID 0xab priority 5 flags 0x85");
    log.Clear();
    CMessage chunk(msgtype::cl_post_file_chunk, 3, 0);
    chunk.Dump();
    EXPECT_TRUE(log.Lines().empty());
    CMemoryLogger quiet(3);
    ok.Dump();
    EXPECT_TRUE(quiet.Lines().empty());
}

// ---- reading

TEST(TransportFraming, RoundTripOfEveryFlagCombination) {
    const std::vector<std::string> payloads = {"", "x", Pattern(5000, 2, true), Pattern(3000, 3, false)};
    std::vector<uint16_t> flagWords;
    for (unsigned low = 0; low < 256; ++low) flagWords.push_back(uint16_t(low));
    for (uint16_t high : {0x0100, 0x8000, 0xFF00, 0xFFFF, 0xA5CB}) flagWords.push_back(high);
    CMessageReader reader;
    CBuffer stream;
    uint32_t id = 0;
    for (uint16_t flags : flagWords) {
        for (const auto& payload : payloads) {
            CMessage message(uint16_t(id % 252), id, flags, payload);
            ASSERT_TRUE(message.Write(stream));
            ++id;
        }
    }
    id = 0;
    for (uint16_t flags : flagWords) {
        for (const auto& payload : payloads) {
            auto got = reader.Read(stream);
            ASSERT_TRUE(got) << "flags " << flags;
            EXPECT_EQ(got->Type(), id % 252);
            EXPECT_EQ(got->Id(), id);
            EXPECT_EQ(got->Flags(), flags);
            EXPECT_EQ(got->Priority(), flags & 7);
            EXPECT_EQ(got->PayloadString(), payload) << "flags " << flags;
            ++id;
        }
    }
    EXPECT_FALSE(reader.Read(stream));
    EXPECT_TRUE(stream.Empty());
    EXPECT_EQ(reader.Error(), 0);
}

TEST(TransportFraming, ByteAtATime) {
    const std::string frame = Frame(9, 77, 0x0085 & ~kMessageCompressed, "payload");
    CMessageReader reader;
    CBuffer input;
    for (size_t i = 0; i + 1 < frame.size(); ++i) {
        Feed(input, frame.substr(i, 1));
        EXPECT_FALSE(reader.Read(input)) << i;
        // The header stays in the buffer until all of it is there, then is consumed once.
        EXPECT_EQ(reader.InFrame(), i + 1 >= 14) << i;
        EXPECT_EQ(input.Size(), i + 1 < 14 ? i + 1 : i + 1 - 14) << i;
    }
    Feed(input, frame.substr(frame.size() - 1));
    auto message = reader.Read(input);
    ASSERT_TRUE(message);
    EXPECT_EQ(message->Flags(), 0x85);
    EXPECT_EQ(message->Priority(), 5);
    EXPECT_EQ(message->PayloadString(), "payload");
    EXPECT_TRUE(input.Empty());
    EXPECT_FALSE(reader.Read(input));
}

TEST(TransportFraming, CompressedFrameByteAtATime) {
    const std::string payload = Pattern(20000, 4, true);
    const std::string frame = Frame(2, 5, kMessageCompressed | 3, payload);
    CMessageReader reader;
    CBuffer input;
    for (size_t i = 0; i + 1 < frame.size(); ++i) {
        Feed(input, frame.substr(i, 1));
        ASSERT_FALSE(reader.Read(input)) << i;
    }
    Feed(input, frame.substr(frame.size() - 1));
    auto message = reader.Read(input);
    ASSERT_TRUE(message);
    EXPECT_EQ(message->PayloadString(), payload);
}

TEST(TransportFraming, TwoFramesInOneBufferComeOutInOrder) {
    CBuffer input;
    Feed(input, Frame(5, 1, 0, "first") + Frame(7, 2, kMessageCompressed, "second"));
    CMessageReader reader;
    auto a = reader.Read(input);
    auto b = reader.Read(input);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->PayloadString(), "first");
    EXPECT_EQ(b->PayloadString(), "second");
    EXPECT_EQ(b->Flags(), kMessageCompressed);
    EXPECT_FALSE(reader.Read(input));
}

TEST(TransportFraming, EmptyPayloadFrameIsAMessage) {
    // An empty frame must not leave the reader believing it is still between frames.
    CBuffer input;
    Feed(input, Frame(8, 1, 0, "") + Frame(9, 2, 0, "z"));
    CMessageReader reader;
    auto a = reader.Read(input);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->Type(), 8);
    EXPECT_TRUE(a->Payload().Empty());
    auto b = reader.Read(input);
    ASSERT_TRUE(b);
    EXPECT_EQ(b->PayloadString(), "z");
}

TEST(TransportFraming, TruncatedFrameWaitsForTheRest) {
    const std::string frame = Frame(5, 1, 0, std::string(1000, 'q'));
    CBuffer input;
    Feed(input, frame.substr(0, 500));
    CMessageReader reader;
    EXPECT_FALSE(reader.Read(input));
    EXPECT_EQ(reader.Error(), 0);
    EXPECT_EQ(reader.Expected(), 1000u);
    EXPECT_EQ(input.Size(), 486u);
    Feed(input, frame.substr(500));
    ASSERT_TRUE(reader.Read(input));
}

struct SStreamFault {
    const char* name;
    std::string bytes;
    int error;
};

TEST(TransportFraming, StreamFaultsStopTheReader) {
    const std::string gzipOfX = [] {
        CBuffer b;
        b.Compress("x", 1);
        return ToString(b);
    }();
    std::string longAnnounce = Frame(2, 1, kMessageCompressed, "hello");
    longAnnounce[17] = char(4);  // announces 4 bytes, inflates to 5
    const std::vector<SStreamFault> faults = {
        {"bad magic", "XK" + Frame(5, 1, 0, "abc").substr(2), EPROTO},
        {"bad magic, lower case", "kx" + Frame(5, 1, 0, "abc").substr(2), EPROTO},
        {"length 13", Header(13, 0, 5, 1), EPROTO},
        {"length 0", Header(0, 0, 5, 1) + "0123456789", EPROTO},
        {"frame above the bound", Header(kMaxFrameLength + 1, 0, 5, 1) + std::string(16, '\0'), EMSGSIZE},
        {"frame of 4 GiB", Header(0xFFFFFFFF, 0, 5, 1) + std::string(16, '\0'), EMSGSIZE},
        {"uncompressed size above the bound",
         Header(18 + gzipOfX.size(), kMessageCompressed, 2, 1) + std::string("\x10\x00\x00\x01", 4) + gzipOfX, EMSGSIZE},
        {"uncompressed size of 4 GiB, payload still missing",
         Header(100000, kMessageCompressed, 2, 1) + std::string("\xFF\xFF\xFF\xFF", 4), EMSGSIZE},
        {"payload inflating beyond its announced size", longAnnounce, EMSGSIZE},
    };
    for (const auto& fault : faults) {
        CBuffer input;
        // A good frame in front is still delivered.
        Feed(input, Frame(9, 1, 0, "ok") + fault.bytes);
        CMessageReader reader;
        auto good = reader.Read(input);
        ASSERT_TRUE(good) << fault.name;
        EXPECT_FALSE(reader.Read(input)) << fault.name;
        EXPECT_EQ(reader.Error(), fault.error) << fault.name;
        EXPECT_FALSE(reader.ErrorText().empty());
        // Once broken, the reader neither consumes nor returns anything.
        const uint32_t left = input.Size();
        Feed(input, Frame(9, 2, 0, "after"));
        EXPECT_FALSE(reader.Read(input)) << fault.name;
        EXPECT_EQ(input.Size(), left + 19) << fault.name;
        reader.Reset();
        EXPECT_EQ(reader.Error(), 0);
    }
}

TEST(TransportFraming, BoundsAreConfigurable) {
    CMessageReader reader(64, 10);
    CBuffer input;
    Feed(input, Frame(5, 1, 0, std::string(50, 'a')));
    EXPECT_TRUE(reader.Read(input));
    Feed(input, Frame(5, 1, 0, std::string(51, 'a')));
    EXPECT_FALSE(reader.Read(input));
    EXPECT_EQ(reader.Error(), EMSGSIZE);
    reader.Reset();
    input.Clear();
    Feed(input, Frame(5, 1, kMessageCompressed, std::string(10, 'a')));
    EXPECT_TRUE(reader.Read(input));
    Feed(input, Frame(5, 1, kMessageCompressed, std::string(11, 'a')));
    EXPECT_FALSE(reader.Read(input));
    EXPECT_EQ(reader.Error(), EMSGSIZE);
}

TEST(TransportFraming, BrokenCompressedMessagesAreDroppedNotReturned) {
    const std::string good = Frame(2, 1, kMessageCompressed, "hello hello hello");
    std::string corrupt = good;
    // Inside the CRC: the content inflates to its announced size and fails its check. (Damage
    // in the deflate data may as well make it inflate beyond, which refuses the stream: a
    // case of the stream faults.)
    corrupt[good.size() - 6] ^= 0x55;
    std::string shortAnnounce = Frame(2, 1, kMessageCompressed, "hello");
    shortAnnounce[17] = char(9);  // announces 9 bytes, inflates to 5
    const std::string noSize = Header(16, kMessageCompressed, 2, 1) + "ab";
    const std::string notGzip = Header(24, kMessageCompressed, 2, 1) + std::string("\0\0\0\x06", 4) + "garbag";
    for (const std::string& broken : {corrupt, shortAnnounce, noSize, notGzip}) {
        CBuffer input;
        Feed(input, broken + Frame(9, 42, 0, "next"));
        CMessageReader reader;
        auto message = reader.Read(input);
        // The broken frame is skipped; the stream stays in step and the next frame arrives.
        ASSERT_TRUE(message);
        EXPECT_EQ(message->Id(), 42u);
        EXPECT_EQ(reader.BrokenMessages(), 1u);
        EXPECT_EQ(reader.Error(), 0);
        EXPECT_TRUE(input.Empty());
    }
}

// What one frame may make the agent hold: a plain frame up to kMaxFrameLength, a payload
// inflated up to kMaxUncompressedLength. At the bounds a message arrives; one byte beyond, the
// stream is refused as soon as the length (or the announced size) is there, before its payload
// is gathered or inflated; a payload inflating beyond its own announcement is refused too.
TEST(TransportFraming, ReceivedSizesAtAndAroundTheBounds) {
    const uint32_t u = kMaxUncompressedLength;
    const auto compressedOf = [](uint32_t announced, const std::string& content) {
        CBuffer gzip;
        EXPECT_TRUE(gzip.Compress(content.data(), content.size()));
        std::string payload;
        for (int shift = 24; shift >= 0; shift -= 8) payload += char(announced >> shift);
        payload += ToString(gzip);
        return Header(uint32_t(kMessageHeaderSize + payload.size()), kMessageCompressed, 5, 7) + payload;
    };
    const std::string full(u, 'd');
    struct SCase {
        const char* name;
        std::string frame;
        int error;       // of the reader afterwards
        int64_t size;    // of the message's payload, -1: no message
        bool dropped;
    };
    const std::vector<SCase> cases = {
        {"plain frame at the bound", Header(kMaxFrameLength, 0, 5, 7) + std::string(kMaxFrameLength - kMessageHeaderSize, 'p'),
         0, int64_t(kMaxFrameLength - kMessageHeaderSize), false},
        {"plain frame one byte beyond, header alone", Header(kMaxFrameLength + 1, 0, 5, 7), EMSGSIZE, -1, false},
        {"plain frame of 512 MiB announced, 1 MiB of it sent",
         Header(512u << 20, 0, 5, 7) + std::string(1u << 20, 'p'), EMSGSIZE, -1, false},
        {"compressed, announced and inflating to the bound", compressedOf(u, full), 0, int64_t(u), false},
        {"compressed, announcing one byte beyond, size alone",
         Header(kMessageHeaderSize + 4 + 30, kMessageCompressed, 5, 7) + std::string("\x01\x00\x00\x01", 4), EMSGSIZE,
         -1, false},
        {"compressed, announcing 256 MiB", compressedOf(256u << 20, std::string(1000, 'd')), EMSGSIZE, -1, false},
        {"compressed, inflating one byte short of its announcement", compressedOf(1000, std::string(999, 'd')), 0, -1,
         true},
        {"compressed, inflating to its announcement", compressedOf(1000, std::string(1000, 'd')), 0, 1000, false},
        {"compressed, inflating one byte beyond its announcement", compressedOf(1000, std::string(1001, 'd')),
         EMSGSIZE, -1, false},
        {"compressed bomb: 1 KiB announced, 64 MiB inflating", compressedOf(1024, std::string(64u << 20, '\0')),
         EMSGSIZE, -1, false},
    };
    for (const auto& c : cases) {
        CBuffer input;
        Feed(input, c.frame);
        CMessageReader reader;
        CSmartPtr<CMessage*> message = reader.Read(input);
        EXPECT_EQ(c.error, reader.Error()) << c.name << ": " << reader.ErrorText();
        EXPECT_EQ(c.size >= 0, bool(message)) << c.name;
        if (message) {
            EXPECT_EQ(uint64_t(c.size), message->Payload().Size()) << c.name;
        }
        EXPECT_EQ(c.dropped ? 1u : 0u, reader.BrokenMessages()) << c.name;
        if (c.error) {
            const std::string& text = reader.ErrorText();
            EXPECT_TRUE(text.find("above the limit") != std::string::npos ||
                        text.find("inflates beyond its announced") != std::string::npos)
                << c.name << ": " << text;
        }
    }
}

// Content that does not compress grows a little in gzip form: a document of the largest size
// still fits a frame, whatever its bytes.
TEST(TransportFraming, IncompressibleDocumentOfTheBoundFitsAFrame) {
    const std::string content = Pattern(kMaxUncompressedLength, 77, false);
    CBuffer input;
    Feed(input, Frame(5, 9, kMessageCompressed, content));
    EXPECT_GT(input.Size(), kMaxUncompressedLength + kMessageHeaderSize + 4);
    EXPECT_LE(input.Size(), kMaxFrameLength);
    CMessageReader reader;
    CSmartPtr<CMessage*> message = reader.Read(input);
    ASSERT_TRUE(message) << reader.ErrorText();
    EXPECT_TRUE(message->PayloadString() == content);
}

// A 22-byte compressed frame (found by fuzzing) announcing 256 MiB: the reader reserved the whole
// announced size before inflating anything. Memory has to follow what actually inflates.
TEST(TransportFraming, SmallFrameAnnouncingHugePayloadReservesNothingLarge) {
    const unsigned char seed[] = {0x4b, 0x58, 0x00, 0x00, 0x00, 0x16, 0x00, 0x08, 0x77, 0x77, 0x00,
                                  0x00, 0x00, 0x01, 0x10, 0x00, 0x00, 0x00, 0x1f, 0x8b, 0x08, 0x00};
    {
        // Refused by the default bound as soon as the size arrives.
        CBuffer input;
        input.Put(seed, sizeof seed);
        CMessageReader reader;
        EXPECT_FALSE(reader.Read(input));
        EXPECT_EQ(EMSGSIZE, reader.Error());
    }
    testing::CAllocationWatch watch;
    CBuffer input;
    input.Put(seed, sizeof seed);
    CMessageReader reader(kMaxFrameLength, 256u << 20);
    EXPECT_FALSE(reader.Read(input));
    EXPECT_EQ(1u, reader.BrokenMessages());
    EXPECT_EQ(0, reader.Error());
    EXPECT_TRUE(input.Empty());
    if (!testing::CAllocationWatch::Available()) GTEST_SKIP() << "no allocation figures in this build";
    EXPECT_LT(watch.LargestBlock(), 1u << 20);
    EXPECT_LT(watch.Peak(), 2u << 20);
}

// A stream announcing N bytes that inflates to far more (a bomb): refused at the first byte
// beyond N as a stream fault, with no block above N (the block once doubled past the announced
// size before the check). The frames behind it are not read: the connection is closed.
TEST(TransportFraming, PayloadInflatingBeyondItsAnnouncedSizeStopsThere) {
    const uint32_t announced = 16u << 20;
    const std::string zeros(64u << 20, '\0');
    CBuffer gzip;
    ASSERT_TRUE(gzip.Compress(zeros.data(), zeros.size()));
    std::string payload("\x01\x00\x00\x00", 4);  // 16 MiB, big-endian
    payload += ToString(gzip);
    const std::string frame = Header(uint32_t(kMessageHeaderSize + payload.size()), kMessageCompressed, 2, 7) + payload;
    CBuffer input;
    Feed(input, frame + Frame(9, 42, 0, "next"));
    CMessageReader reader(kMaxFrameLength, announced);
    testing::CAllocationWatch watch;
    CMemoryLogger log(1);
    EXPECT_FALSE(reader.Read(input));
    EXPECT_EQ(EMSGSIZE, reader.Error());
    EXPECT_EQ(0u, reader.BrokenMessages());
    EXPECT_NE(std::string::npos, reader.ErrorText().find("inflates beyond its announced 16777216 bytes"))
        << reader.ErrorText();
    EXPECT_TRUE(log.Contains("Message stream broken: compressed payload of "));
    EXPECT_FALSE(reader.Read(input));
    if (!testing::CAllocationWatch::Available()) GTEST_SKIP() << "no allocation figures in this build";
    EXPECT_LE(watch.LargestBlock(), announced + CBuffer::kBlockGranularity);
    // Growing by doubling, the last step holds half the size and the whole at once.
    EXPECT_LE(watch.Peak(), announced + announced / 2 + (1u << 20));
}

// An honest compressed payload still arrives whole, in a block no larger than its size.
TEST(TransportFraming, CompressedPayloadGrowsToItsSize) {
    for (size_t n : {size_t(1), size_t(70000), size_t(5) << 20}) {
        const std::string data = Pattern(n, uint32_t(n), true);
        CBuffer input;
        Feed(input, Frame(2, 3, kMessageCompressed, data));
        CMessageReader reader;
        auto message = reader.Read(input);
        ASSERT_TRUE(message) << n;
        EXPECT_EQ(data, message->PayloadString()) << n;
        EXPECT_LE(message->Payload().Capacity(), std::max<size_t>(n, 65536) + CBuffer::kBlockGranularity) << n;
    }
}

// ---- against the emulator's independent frame code

struct SCase {
    uint16_t type;
    uint32_t id;
    uint16_t flags;
    std::string payload;
};

std::vector<SCase> CrossCases() {
    std::vector<SCase> cases;
    const std::vector<std::string> payloads = {"", "a", "hello, service", Pattern(70000, 9, true), Pattern(4000, 10, false)};
    const std::vector<uint16_t> flags = {0,    1,    7,    0x08, 0x0F, 0x30, 0x38, 0x40,  0x48,
                                         0x80, 0x85, 0x8D, 0xFF, 0x0100, 0xFF00, 0xFFF7, 0xFFFF};
    uint32_t id = 1;
    for (uint16_t f : flags) {
        for (const auto& p : payloads) {
            // Type 60 is left out: its compressed bit describes a chunk layout of its own.
            uint16_t type = uint16_t((id * 37) % 252);
            if (type == msgtype::cl_post_file_chunk) ++type;
            cases.push_back({type, id * 0x01010101u, f, p});
            ++id;
        }
    }
    return cases;
}

// ---- large payloads: blocks handed over and reused

// A large payload that is all of the unread input takes the input's block without a copy; the
// message hands the block back when it goes, and the next large payload lands in it.
TEST(TransportFraming, LargePayloadBlocksAreHandedOverAndReused) {
    const std::string first = Pattern(300000, 1, false), second = Pattern(290000, 2, false);
    CMessageReader reader;
    CBuffer input;
    Feed(input, Frame(250, 1, 0, first));
    const uint8_t* block = input.Data() + kMessageHeaderSize;
    CSmartPtr<CMessage*> message = reader.Read(input);
    ASSERT_TRUE(message);
    EXPECT_EQ(block, message->Payload().Data());  // not copied
    EXPECT_EQ(first, message->PayloadString());
    EXPECT_TRUE(input.Empty());
    EXPECT_EQ(0u, reader.Spares().Count());
    message.Reset();
    ASSERT_EQ(1u, reader.Spares().Count());

    // A payload followed by more input is copied, into the spare block.
    Feed(input, Frame(250, 2, 0, second) + Frame(250, 3, 0, "next"));
    message = reader.Read(input);
    ASSERT_TRUE(message);
    EXPECT_EQ(second, message->PayloadString());
    EXPECT_EQ(block - kMessageHeaderSize, message->Payload().Data());
    EXPECT_EQ(0u, reader.Spares().Count());
    CSmartPtr<CMessage*> next = reader.Read(input);
    ASSERT_TRUE(next);
    EXPECT_EQ("next", next->PayloadString());
    message.Reset();
    ASSERT_EQ(1u, reader.Spares().Count());

    // Handed over again, the input goes on in the spare block instead of growing a new one.
    Feed(input, Frame(250, 4, 0, first));
    const uint8_t* inputBlock = input.Data();
    message = reader.Read(input);
    ASSERT_TRUE(message);
    EXPECT_EQ(inputBlock + kMessageHeaderSize, message->Payload().Data());
    EXPECT_EQ(first, message->PayloadString());
    EXPECT_EQ(0u, reader.Spares().Count());
    EXPECT_GE(input.Capacity(), second.size());
    Feed(input, "KX");
    EXPECT_EQ(block - kMessageHeaderSize, input.Data());

    // A message may outlive its reader and go on another thread.
    reader.Reset();
    std::thread([m = std::move(message)]() mutable { m.Reset(); }).join();
}

// Spare blocks are bounded in number and size; small, huge and attached blocks are never kept.
// ---- payloads read in place

// The connection reads the rest of a payload straight into its message whenever the reader offers
// room, and everything else into its input buffer. Whatever the read size, the messages come out
// whole and in order, and one handed out is never written by a later read.
TEST(TransportFraming, PayloadsReadInPlaceAtAnyReadSize) {
    struct SExpected {
        uint16_t type;
        std::string payload;
    };
    const std::vector<SExpected> expected = {
        {250, Pattern(300000, 1, false)},  // above the pool's block size
        {5, "x"},
        {250, Pattern(65548, 2, false)},  // a restore chunk
        {8, ""},
        {250, Pattern(1536u << 10, 3, false)},  // grows past the first reservation
        {251, Pattern(50000, 4, true)},      // compressed: never in place
        {250, Pattern(65548, 5, false)},
    };
    std::string stream;
    for (size_t i = 0; i < expected.size(); ++i)
        stream += Frame(expected[i].type, uint32_t(i + 1), expected[i].type == 251 ? kMessageCompressed : 0,
                        expected[i].payload);

    for (uint32_t readSize : {1u, 13u, 14u, 15u, 4096u, 16384u, 65536u, 1u << 20}) {
        SCOPED_TRACE(readSize);
        CMessageReader reader;
        CBuffer input;
        std::vector<CSmartPtr<CMessage*>> messages;
        size_t position = 0, inPlace = 0;
        while (position < stream.size()) {
            uint32_t size = readSize;
            void* room = reader.PayloadRoom(input, size);
            if (room) {
                ASSERT_TRUE(input.Empty());
                ASSERT_GT(size, 0u);
                ASSERT_LE(size, readSize);
                ASSERT_LE(size, reader.Expected());
                const size_t n = std::min<size_t>(size, stream.size() - position);
                memcpy(room, stream.data() + position, n);
                reader.CommitPayload(uint32_t(n));
                inPlace += n;
                position += n;
            } else {
                const size_t n = std::min<size_t>(readSize, stream.size() - position);
                Feed(input, stream.substr(position, n));
                position += n;
            }
            while (auto m = reader.Read(input)) messages.push_back(m);
            ASSERT_EQ(reader.Error(), 0);
        }
        EXPECT_TRUE(input.Empty());
        EXPECT_FALSE(reader.InFrame());
        ASSERT_EQ(messages.size(), expected.size());
        for (size_t i = 0; i < expected.size(); ++i) {
            EXPECT_EQ(messages[i]->Type(), expected[i].type) << i;
            EXPECT_EQ(messages[i]->Id(), i + 1) << i;
            EXPECT_TRUE(messages[i]->PayloadString() == expected[i].payload) << i;
        }
        if (readSize > 1 && readSize <= 65536) {  // most payload bytes never went through the input
            EXPECT_GT(inPlace, stream.size() / 2);
        }
    }
}

// No room is offered where the bytes have to go through the input: a compressed payload, a frame
// already complete in the input, a broken stream, or no frame at all.
TEST(TransportFraming, PayloadRoomOnlyForAPlainPayloadStillAwaited) {
    const std::string plain = Frame(250, 1, 0, Pattern(1000, 6, false));
    const std::string compressed = Frame(251, 2, kMessageCompressed, Pattern(5000, 7, true));
    struct SCase {
        const char* name;
        std::string fed;
        bool room;
    };
    const SCase cases[] = {
        {"nothing yet", "", false},
        {"part of a header", plain.substr(0, 9), false},
        {"header only", plain.substr(0, kMessageHeaderSize), true},
        {"header and part of the payload", plain.substr(0, 600), true},
        {"whole frame", plain, false},
        {"compressed payload awaited", compressed.substr(0, 40), false},
        {"bad magic", "QQ" + plain.substr(2, 30), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CMessageReader reader;
        CBuffer input;
        Feed(input, c.fed);
        CSmartPtr<CMessage*> early = reader.Read(input);
        uint32_t size = 1u << 20;
        void* room = reader.PayloadRoom(input, size);
        EXPECT_EQ(room != nullptr, c.room);
        if (!room) continue;
        // What waited in the input moved into the message; the room is for the rest only.
        EXPECT_TRUE(input.Empty());
        EXPECT_EQ(size, plain.size() - c.fed.size());
        EXPECT_EQ(reader.Expected(), size);
        memcpy(room, plain.data() + c.fed.size(), size);
        reader.CommitPayload(size);
        CSmartPtr<CMessage*> message = reader.Read(input);
        ASSERT_TRUE(message);
        EXPECT_EQ(message->PayloadString(), plain.substr(kMessageHeaderSize));
    }
}

// A header alone may announce up to the frame bound: the room offered for it, and the memory
// behind it, follow a bounded first reservation, not the announced length.
TEST(TransportFraming, PayloadRoomDoesNotReserveTheAnnouncedLength) {
    testing::CAllocationWatch watch;
    CMessageReader reader(512u << 20);
    CBuffer input;
    Feed(input, Header(kMessageHeaderSize + (400u << 20), 0, 250, 1) + "abc");
    EXPECT_FALSE(reader.Read(input));
    uint32_t size = 0xFFFFFFFFu;
    void* room = reader.PayloadRoom(input, size);
    ASSERT_TRUE(room);
    EXPECT_LE(size, 1u << 20);
    EXPECT_EQ(reader.Expected(), (400u << 20) - 3);
    reader.Reset();
    if (!testing::CAllocationWatch::Available()) GTEST_SKIP() << "no allocation figures in this build";
    EXPECT_LT(watch.Peak(), 4u << 20);
}

TEST(TransportFraming, SpareBlocksAreBounded) {
    CSmartPtr<CPayloadBlockPool*> pool(new CPayloadBlockPool);
    const uint32_t sizes[] = {CPayloadBlockPool::kMinimumBlock - 2048, CPayloadBlockPool::kMaximumBlock + 2048,
                              200000, 300000, 400000, 500000, 600000, 250000};
    for (uint32_t size : sizes) {
        CBuffer buffer;
        ASSERT_TRUE(buffer.Allocate(size, true));
        pool->Give(buffer);
    }
    EXPECT_EQ(CPayloadBlockPool::kMaximumBlocks, pool->Count());
    EXPECT_LE(pool->Bytes(), 300000u + 400000 + 500000 + 600000 + 4 * CBuffer::kBlockGranularity);
    EXPECT_GE(pool->Bytes(), 300000u + 400000 + 500000 + 600000);
    const char text[] = "attached";
    CBuffer attached;
    attached.Attach(text, sizeof text);
    pool->Give(attached);
    EXPECT_EQ(sizeof text, attached.Size());
    CBuffer taken;
    EXPECT_FALSE(pool->Take(taken, 700000));
    ASSERT_TRUE(pool->Take(taken, 350000));
    EXPECT_GE(taken.Capacity(), 400000u);
    EXPECT_LT(taken.Capacity(), 500000u);
    EXPECT_TRUE(taken.Empty());
    EXPECT_FALSE(pool->Take(taken, 1));  // only into a buffer without a block

    // An attached input is never handed over: its bytes are copied.
    std::string frame = Frame(250, 9, 0, Pattern(200000, 3, false));
    CBuffer input;
    input.Attach(frame.data(), uint32_t(frame.size()));
    CMessageReader reader;
    CSmartPtr<CMessage*> message = reader.Read(input);
    ASSERT_TRUE(message);
    EXPECT_NE(reinterpret_cast<const uint8_t*>(frame.data()) + kMessageHeaderSize, message->Payload().Data());
    EXPECT_EQ(frame.substr(kMessageHeaderSize), message->PayloadString());
}

TEST(TransportFraming, SameBytesAsTheEmulator) {
    if (transport_testing::EmulatorPath().empty()) GTEST_SKIP() << "VELKO_SOURCE_DIR not set";
    const auto cases = CrossCases();
    std::string listing, ours;
    for (const auto& c : cases) {
        listing += std::to_string(c.type) + " " + std::to_string(c.id) + " " + std::to_string(c.flags) + " " +
                   CHexEncoding::Encode(c.payload) + "\n";
        ours += Frame(c.type, c.id, c.flags, c.payload);
    }
    const char* encode =
        "import sys\n"
        "from zmremu.frames import encode_frame\n"
        "out = bytearray()\n"
        "for line in sys.stdin.read().splitlines():\n"
        "    t, i, f, p = (line.split(' ') + [''])[:4]\n"
        "    out += encode_frame(int(t), int(i), bytes.fromhex(p), int(f))\n"
        "sys.stdout.buffer.write(out)\n";
    std::string theirs;
    ASSERT_EQ(transport_testing::RunEmulatorPython(encode, listing, theirs), 0);
    ASSERT_EQ(theirs.size(), ours.size());
    EXPECT_TRUE(theirs == ours);

    // Their frames, read by our reader.
    CBuffer input;
    Feed(input, theirs);
    CMessageReader reader;
    for (const auto& c : cases) {
        auto m = reader.Read(input);
        ASSERT_TRUE(m);
        EXPECT_EQ(m->Type(), c.type);
        EXPECT_EQ(m->Id(), c.id);
        EXPECT_EQ(m->Flags(), c.flags);
        EXPECT_EQ(m->PayloadString(), c.payload);
    }
    EXPECT_TRUE(input.Empty());
}

TEST(TransportFraming, EmulatorReadsOurFrames) {
    if (transport_testing::EmulatorPath().empty()) GTEST_SKIP() << "VELKO_SOURCE_DIR not set";
    const auto cases = CrossCases();
    std::string ours, expected;
    for (const auto& c : cases) {
        ours += Frame(c.type, c.id, c.flags, c.payload);
        expected += std::to_string(c.type) + " " + std::to_string(c.id) + " " + std::to_string(c.flags) + " " +
                    std::to_string(c.payload.size()) + " " + Md5Hex(c.payload) + "\n";
    }
    const char* decode =
        "import sys\n"
        "from zmremu.frames import FrameReader\n"
        "r = FrameReader()\n"
        "data = sys.stdin.buffer.read()\n"
        "frames = []\n"
        "for i in range(0, len(data), 777):\n"
        "    frames += r.feed(data[i:i + 777])\n"
        "assert not r.in_frame\n"
        "for f in frames:\n"
        "    print(f.type, f.id, f.flags, f.size, f.md5)\n";
    std::string listing;
    ASSERT_EQ(transport_testing::RunEmulatorPython(decode, ours, listing), 0);
    EXPECT_EQ(listing, expected);
}

TEST(TransportFraming, EmulatorFaultFramesAreStreamFaults) {
    if (transport_testing::EmulatorPath().empty()) GTEST_SKIP() << "VELKO_SOURCE_DIR not set";
    const char* faults =
        "import sys\n"
        "from zmremu import frames as f\n"
        "for b in (f.bad_magic_frame(), f.short_length_frame(), f.oversized_frame(), f.huge_uncompressed_frame(),\n"
        "          f.truncated_frame()):\n"
        "    print(b.hex())\n";
    std::string listing;
    ASSERT_EQ(transport_testing::RunEmulatorPython(faults, "", listing), 0);
    std::istringstream lines(listing);
    std::vector<std::string> frames;
    for (std::string line; std::getline(lines, line);) frames.push_back(CHexEncoding::Decode(line));
    ASSERT_EQ(frames.size(), 5u);
    const int errors[] = {EPROTO, EPROTO, EMSGSIZE, EMSGSIZE};
    for (size_t i = 0; i < 4; ++i) {
        CBuffer input;
        Feed(input, frames[i]);
        CMessageReader reader;
        EXPECT_FALSE(reader.Read(input));
        EXPECT_EQ(reader.Error(), errors[i]) << i;
    }
    CBuffer input;
    Feed(input, frames[4]);
    CMessageReader reader;
    EXPECT_FALSE(reader.Read(input));
    EXPECT_EQ(reader.Error(), 0);
    EXPECT_TRUE(reader.InFrame());
}

// ---- message types

TEST(TransportMessageTypes, NamesOfTheTable) {
    size_t rows = 0;
    for (const SKeyword* k = ProtocolMessageNames; k->name; ++k) ++rows;
    EXPECT_EQ(rows, 218u);
    EXPECT_STREQ(MessageTypeName(0), "<msg_invalid>");
    EXPECT_STREQ(MessageTypeName(229), "<unknown>");
    EXPECT_STREQ(MessageTypeName(252), "<unknown>");
    EXPECT_STREQ(MessageTypeName(32), "cl_ok");
    EXPECT_STREQ(MessageTypeName(106), "cl_notify_printer_list");
    EXPECT_STREQ(MessageTypeName(250), "cl_set_value");
    EXPECT_STREQ(MessageTypeName(251), "srv_notify_backup_delaying_rules");
    EXPECT_STREQ(GetKeywordName(ProtocolMessageNames, 139), "cl_login5");
    EXPECT_EQ(msgtype::srv_login_token, 138);
    EXPECT_EQ(msgtype::cl_post_file_chunk_end, 129);
    for (unsigned code : {41u, 42u, 43u, 69u, 70u, 96u, 98u, 99u, 100u, 157u, 170u, 172u, 178u, 179u, 180u, 181u, 182u,
                          193u, 194u, 195u, 203u, 204u, 205u, 206u, 229u, 233u, 234u, 242u, 243u, 245u, 246u, 247u,
                          248u, 249u}) {
        EXPECT_STREQ(MessageTypeName(code), "<unknown>") << code;
    }
}

TEST(TransportMessageTypes, SameNamesAsTheEmulator) {
    if (transport_testing::EmulatorPath().empty()) GTEST_SKIP() << "VELKO_SOURCE_DIR not set";
    std::string theirs;
    ASSERT_EQ(transport_testing::RunEmulatorPython(
                  "from zmremu import msgtypes\n"
                  "for code in range(0, 300):\n"
                  "    print(code, msgtypes.name_of(code))\n",
                  "", theirs),
              0);
    std::string ours;
    for (unsigned code = 0; code < 300; ++code) ours += std::to_string(code) + " " + MessageTypeName(code) + "\n";
    EXPECT_EQ(ours, theirs);
}

}  // namespace
}  // namespace velko
