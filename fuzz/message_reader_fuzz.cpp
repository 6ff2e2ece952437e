// The message reader fed the bytes a service could send. The input is the received stream as it
// is (so captured streams and reproducers serve as corpus), read twice: all at once, and in
// pieces of a size taken from the input's length, as a socket may hand them over. Both reads
// must give the same messages and end in the same state: how the bytes arrive never changes what
// is read.
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "Agent/shell/transport/Message.h"
#include "fuzz/FuzzSupport.h"

using namespace velko;

namespace {

// The reader's bounds are parameters; the agent's 16 MiB bound on an announced uncompressed size
// would make most mutated inputs reserve that much, which under AddressSanitizer (its shadow
// memory is written on every allocation and release) costs about a second each, and the fuzzer
// would crawl. A smaller bound takes the same paths.
constexpr uint32_t kFuzzMaxUncompressed = 1024 * 1024;

struct SRead {
    std::vector<std::string> messages;
    int error = 0;
    uint32_t broken = 0;
    uint64_t consumed = 0;
};

SRead ReadStream(const uint8_t* data, size_t size, size_t piece) {
    SRead result;
    CMessageReader reader(kMaxFrameLength, kFuzzMaxUncompressed);
    CBuffer input;
    size_t offset = 0;
    while (offset < size) {
        const size_t n = std::min(piece, size - offset);
        VELKO_FUZZ_CHECK(input.Put(data + offset, n));
        offset += n;
        const uint32_t before = input.Size();
        while (CSmartPtr<CMessage*> message = reader.Read(input)) {
            VELKO_FUZZ_CHECK(!reader.Error());
            // What the dispatcher and the log take from every received message.
            std::string record = message->TraceInfo();
            record += '|';
            record += message->PayloadString();
            if (message->IsCompressed()) VELKO_FUZZ_CHECK(message->Payload().Size() <= kFuzzMaxUncompressed);
            result.messages.push_back(std::move(record));
        }
        result.consumed += before - input.Size();
        if (reader.Error()) {
            // A stream fault is final: the reader takes nothing more.
            VELKO_FUZZ_CHECK(reader.Error() == EPROTO || reader.Error() == EMSGSIZE || reader.Error() == ENOMEM);
            const uint32_t left = input.Size();
            VELKO_FUZZ_CHECK(!reader.Read(input));
            VELKO_FUZZ_CHECK(input.Size() == left);
            break;
        }
    }
    result.error = reader.Error();
    result.broken = reader.BrokenMessages();
    VELKO_FUZZ_CHECK(result.consumed <= size);
    return result;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::LogEverything();
    if (size == 0) return 0;
    const SRead whole = ReadStream(data, size, size);
    const SRead pieces = ReadStream(data, size, size % 61 + 1);
    VELKO_FUZZ_CHECK(whole.messages == pieces.messages);
    VELKO_FUZZ_CHECK(whole.error == pieces.error);
    VELKO_FUZZ_CHECK(whole.broken == pieces.broken);
    return 0;
}
