// The receive path of the connection as the agent runs it: the rest of a plain frame's payload
// read straight into its message (PayloadRoom, CommitPayload) with large payloads taking their
// blocks from the reader's pool, everything else read into the read buffer and cut there, in
// reads of the sizes a socket may hand over, while the session keeps a few messages alive and
// lets older ones go (their blocks return to the pool). The same bytes read whole with Read
// alone must give the same messages and end in the same state: a difference is a fault.
//
// Byte 0: the seed of the read sizes and of how many messages stay alive. Byte 1, bit 0: the
// rest of the input is expanded, each "\xFE\xED" k b standing for k * 4096 bytes b, so that
// small inputs can carry payloads large enough for the block pool. The rest: the stream.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "Agent/shell/transport/Message.h"
#include "fuzz/FuzzSupport.h"

using namespace velko;

namespace {

// As in message_reader_fuzz: a smaller bound on inflated payloads takes the same paths.
constexpr uint32_t kFuzzMaxUncompressed = 1024 * 1024;

struct SResult {
    std::vector<std::string> messages;
    int error = 0;
    uint32_t broken = 0;
    bool inFrame = false;
};

std::string Record(const CMessage& message) {
    return message.TraceInfo() + '|' + message.PayloadString();
}

void Finish(const CMessageReader& reader, SResult& result) {
    result.error = reader.Error();
    result.broken = reader.BrokenMessages();
    result.inFrame = reader.InFrame();
}

SResult ReadWhole(const std::string& stream) {
    SResult result;
    CMessageReader reader(kMaxFrameLength, kFuzzMaxUncompressed);
    CBuffer input;
    VELKO_FUZZ_CHECK(input.Put(stream.data(), stream.size()));
    while (CSmartPtr<CMessage*> message = reader.Read(input)) result.messages.push_back(Record(*message));
    Finish(reader, result);
    return result;
}

// The connection manager's read loop (TryReadConnection) over a socket that hands out the
// stream in pieces.
SResult ReadAsTheAgent(const std::string& stream, uint8_t seed) {
    static const uint32_t kSizes[] = {1, 3, 13, 14, 15, 4096, 65536, 131072, 262144};
    SResult result;
    CMessageReader reader(kMaxFrameLength, kFuzzMaxUncompressed);
    CBuffer readBuffer;
    std::deque<CSmartPtr<CMessage*>> alive;
    const size_t keep = seed & 3;
    uint32_t state = seed | 0x100;
    // A long stream is not read a byte at a time: a few thousand reads take every path.
    const uint32_t smallest = uint32_t(stream.size() / 2048) + 1;
    size_t at = 0;
    while (at < stream.size()) {
        state = state * 1103515245u + 12345u;
        const uint32_t chunk = std::max(smallest, kSizes[(state >> 16) % (sizeof kSizes / sizeof kSizes[0])]);
        uint32_t size = chunk;
        void* room = reader.PayloadRoom(readBuffer, size);
        const bool inPlace = room != nullptr;
        if (inPlace) {
            VELKO_FUZZ_CHECK(size > 0 && size <= chunk);
        } else {
            size = chunk;
            room = readBuffer.Allocate(size, true);
            VELKO_FUZZ_CHECK(room != nullptr);
        }
        const uint32_t n = uint32_t(std::min<size_t>(size, stream.size() - at));
        memcpy(room, stream.data() + at, n);
        at += n;
        if (inPlace) reader.CommitPayload(n);
        else readBuffer.Commit(n);
        while (CSmartPtr<CMessage*> message = reader.Read(readBuffer)) {
            result.messages.push_back(Record(*message));
            alive.push_back(message);
            while (alive.size() > keep) alive.pop_front();
        }
        const CPayloadBlockPool& pool = reader.Spares();
        VELKO_FUZZ_CHECK(pool.Count() <= CPayloadBlockPool::kMaximumBlocks);
        VELKO_FUZZ_CHECK(pool.Bytes() <= uint64_t(CPayloadBlockPool::kMaximumBlocks) * CPayloadBlockPool::kMaximumBlock);
        if (reader.Error()) break;
    }
    Finish(reader, result);
    return result;
}

std::string Expand(const uint8_t* data, size_t size) {
    std::string out;
    for (size_t i = 0; i < size; ++i) {
        if (i + 3 < size && data[i] == 0xFE && data[i + 1] == 0xED) {
            out.append(size_t(data[i + 2]) * 4096, char(data[i + 3]));
            i += 3;
        } else {
            out += char(data[i]);
        }
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::LogEverything();
    if (size < 3) return 0;
    const std::string stream = (data[1] & 1) ? Expand(data + 2, size - 2)
                                             : std::string(reinterpret_cast<const char*>(data + 2), size - 2);
    const SResult whole = ReadWhole(stream);
    const SResult agent = ReadAsTheAgent(stream, data[0]);
    VELKO_FUZZ_CHECK(whole.messages == agent.messages);
    VELKO_FUZZ_CHECK(whole.error == agent.error);
    VELKO_FUZZ_CHECK(whole.broken == agent.broken);
    if (!whole.error) VELKO_FUZZ_CHECK(whole.inFrame == agent.inFrame);
    return 0;
}
