// The permission violation list that a desktop program sends back to be fixed (any program on
// the session bus may send one). Byte 0 picks a stream that can seek (a string stream) or one
// that cannot; the rest is the text. A read either decodes whole or throws
// CTextDecodingException; either way the list holds only whole violations, no more than the text
// could carry, which write and read back to themselves, and its dump stays within its bound.
#include <sstream>
#include <streambuf>
#include <string>

#include "Agent/sync/encoding/TextEncoding.h"
#include "Agent/sync/perms/ViolationList.h"
#include "fuzz/FuzzSupport.h"

using namespace velko;
using namespace velko::sync::perms;

namespace {

class CUnseekableBuffer : public std::streambuf {
public:
    CUnseekableBuffer(const char* data, size_t size) {
        char* p = const_cast<char*>(data);
        setg(p, p, p + size);
    }
};

std::string Text(const CViolationList& list) {
    std::ostringstream out;
    list.Serialize(out);
    return out.str();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::LogEverything();
    if (size == 0) return 0;
    const bool seekable = (data[0] & 1) == 0;
    const char* text = reinterpret_cast<const char*>(data + 1);
    const size_t length = size - 1;

    CViolationList list(7);
    try {
        if (seekable) {
            std::istringstream in(std::string(text, length));
            list.Unserialize(in);
        } else {
            CUnseekableBuffer buffer(text, length);
            std::istream in(&buffer);
            list.Unserialize(in);
        }
    } catch (const CTextDecodingException&) {
        // What was read before the failure stays.
    }
    // A violation is eight values, seven of them followed by a separator.
    VELKO_FUZZ_CHECK(list.Violations().size() * 15 <= length);
    size_t bytes = 0;
    for (const CViolationPtr& v : list.Violations()) {
        VELKO_FUZZ_CHECK(v);
        bytes += v->m_Path.size() + v->m_FileId.size() + v->m_Param.size() + v->m_Actions.size() * 2;
    }
    VELKO_FUZZ_CHECK(bytes <= length);

    const std::string written = Text(list);
    CViolationList back;
    std::istringstream again(written);
    back.Unserialize(again);  // a list that was read writes a text that reads whole
    VELKO_FUZZ_CHECK(Text(back) == written);

    const std::string dump = list.Dump(200);
    VELKO_FUZZ_CHECK(dump.size() <= 203);
    return 0;
}
