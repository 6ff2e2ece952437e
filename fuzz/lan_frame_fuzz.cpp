// The bytes a LAN peer can send: cut into messages by the frame reader and every message read
// by its payload table from either side. The input is the received stream as it is, read all at
// once and in pieces of a size taken from the input's length: both reads must give the same
// messages and stop at the same broken header, after which nothing more is taken. A JSON
// payload that passes its table, written back through the same table, reads back to the same
// values: what a receiver accepts, a sender can say.
#include <string>
#include <vector>

#include "Agent/lan/Frame.h"
#include "Agent/lan/Payloads.h"
#include "fuzz/FuzzSupport.h"

using namespace velko;
using namespace velko::fsa;

namespace {

struct SRead {
    std::vector<std::string> messages;
    bool broken = false;
    uint64_t left = 0;
};

void CheckPayload(const CMessage& message, ESide sender) {
    const SPayload payload = ReadPayload(message, sender);
    const SPayloadSchema* schema = FindSchema(message.Type(), sender);
    if (!schema) {
        VELKO_FUZZ_CHECK(!payload.valid);
        return;
    }
    if (schema->kind == EPayloadKind::kChunk && payload.valid) {
        VELKO_FUZZ_CHECK(payload.dataSize + kChunkHeaderSize == message.Payload().Size());
        VELKO_FUZZ_CHECK(payload.dataSize <= kMaxChunkData);
    }
    if (schema->kind != EPayloadKind::kJson || !payload.valid) return;
    VELKO_FUZZ_CHECK(payload.failedKey.empty());
    std::string text;
    VELKO_FUZZ_CHECK(WritePayload(message.Type(), sender, payload.values, text));
    CMessage again(message.Type());
    VELKO_FUZZ_CHECK(again.SetPayload(text));
    const SPayload reread = ReadPayload(again, sender);
    VELKO_FUZZ_CHECK(reread.valid);
    VELKO_FUZZ_CHECK(reread.values == payload.values);
}

SRead ReadStream(const uint8_t* data, size_t size, size_t piece) {
    SRead result;
    CharBuffer input(1024);
    CMessage message;  // reused for the whole stream, as the connection handler does
    size_t offset = 0;
    while (offset < size && !result.broken) {
        const size_t n = std::min(piece, size - offset);
        VELKO_FUZZ_CHECK(input.Append(data + offset, n));
        offset += n;
        EFrameStatus status;
        while ((status = message.Take(input)) == EFrameStatus::kMessage) {
            VELKO_FUZZ_CHECK(message.Payload().Size() + kFrameHeaderSize <= kMaxFrameLength);
            CheckPayload(message, ESide::kClient);
            CheckPayload(message, ESide::kServer);
            // What a log line takes from every received message.
            result.messages.push_back(std::string(EnumString(message.Type())) + "|" + std::to_string(message.Id()) + "|" +
                                      message.GetPayloadString());
        }
        if (status == EFrameStatus::kBroken) {
            const uint64_t left = input.Size();
            VELKO_FUZZ_CHECK(message.Take(input) == EFrameStatus::kBroken);
            VELKO_FUZZ_CHECK(input.Size() == left);
            result.broken = true;
        }
        // A peer never makes the input buffer hold more than one frame and one read.
        VELKO_FUZZ_CHECK(input.Size() < kMaxFrameLength + piece);
    }
    result.left = input.Size();
    return result;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::LogEverything();
    if (size == 0) return 0;
    const SRead whole = ReadStream(data, size, size);
    const SRead pieces = ReadStream(data, size, size % 61 + 1);
    VELKO_FUZZ_CHECK(whole.messages == pieces.messages);
    VELKO_FUZZ_CHECK(whole.broken == pieces.broken);
    if (!whole.broken) VELKO_FUZZ_CHECK(whole.left == pieces.left);
    return 0;
}
