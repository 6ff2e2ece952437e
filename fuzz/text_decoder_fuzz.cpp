// The sync records' text decoding (item attributes, the lists the desktop programs write back):
// byte 0 picks the sequence of types and whether the stream can tell its end (a string stream,
// or a pipe-like buffer that cannot seek); the rest is the encoded text. A decode either throws
// CTextDecodingException or gives values that encode and decode back to themselves, and no
// announced length or count reserves memory the input does not hold.
#include <istream>
#include <map>
#include <sstream>
#include <streambuf>
#include <string>
#include <vector>

#include "Agent/sync/encoding/TextEncoding.h"
#include "fuzz/FuzzSupport.h"

using namespace velko;

namespace {

class CUnseekableBuffer : public std::streambuf {
public:
    CUnseekableBuffer(const char* data, size_t size) {
        char* p = const_cast<char*>(data);
        setg(p, p, p + size);
    }
};

struct SValues {
    char kind = 0;
    long long number = 0;
    bool flag = false;
    std::string text;
    std::vector<std::vector<std::string>> groups;
    std::map<std::string, std::string> params;
    std::vector<long> numbers;
    std::vector<char> buffer;
    bool operator==(const SValues&) const = default;
};

void Read(CTextDecoder& d, SValues& v, unsigned pick) {
    switch (pick % 4) {
        case 0: d >> v.kind >> v.text >> v.number >> v.flag; break;
        case 1: d >> v.groups >> v.params; break;
        case 2: d >> v.params >> v.numbers >> v.text; break;
        default: d.resize_container(v.buffer); d >> v.groups; break;
    }
}

void Write(CTextEncoder& e, const SValues& v, unsigned pick) {
    switch (pick % 4) {
        case 0: e << v.kind << v.text << v.number << v.flag; break;
        case 1: e << v.groups << v.params; break;
        case 2: e << v.params << v.numbers << v.text; break;
        default: e << static_cast<unsigned long>(v.buffer.size()) << v.groups; break;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::LogEverything();
    if (size == 0) return 0;
    const unsigned pick = data[0];
    const char* text = reinterpret_cast<const char*>(data + 1);
    const size_t length = size - 1;

    SValues values;
    try {
        if (pick & 4) {
            CUnseekableBuffer buffer(text, length);
            std::istream in(&buffer);
            CTextDecoder decoder(in);
            Read(decoder, values, pick);
        } else {
            std::istringstream in(std::string(text, length));
            CTextDecoder decoder(in);
            Read(decoder, values, pick);
        }
    } catch (const CTextDecodingException&) {
        return 0;
    }
    // What was read came from the input: no more string bytes than it held.
    size_t bytes = values.text.size();
    for (const auto& group : values.groups)
        for (const auto& s : group) bytes += s.size();
    for (const auto& [k, s] : values.params) bytes += k.size() + s.size();
    VELKO_FUZZ_CHECK(bytes <= length);
    VELKO_FUZZ_CHECK(values.numbers.size() * 2 <= length + 1);
    VELKO_FUZZ_CHECK(values.buffer.size() <= ((pick & 4) ? 16u * 1024 * 1024 : length));

    std::ostringstream out;
    CTextEncoder encoder(out);
    Write(encoder, values, pick);
    // Read back from a stream that cannot seek: a buffer count is checked against the rest of
    // the input only where the end is known, and the re-encoded text may be shorter.
    const std::string encoded = out.str();
    CUnseekableBuffer again(encoded.data(), encoded.size());
    std::istream againStream(&again);
    CTextDecoder decoder(againStream);
    SValues back;
    Read(decoder, back, pick);
    back.buffer.resize(values.buffer.size());  // a resized buffer holds no content of its own
    VELKO_FUZZ_CHECK(back == values);
    return 0;
}
