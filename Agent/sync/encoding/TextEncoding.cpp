#include "Agent/sync/encoding/TextEncoding.h"

#include <limits>

namespace velko {

CTextEncoder& CTextEncoder::operator<<(bool value) {
    m_Stream << (value ? '1' : '0') << ':';
    return *this;
}

CTextEncoder& CTextEncoder::operator<<(char value) {
    m_Stream.put(value);
    return *this;
}

CTextEncoder& CTextEncoder::operator<<(const std::string& value) {
    Number(static_cast<unsigned long>(value.size()));
    m_Stream.write(value.data(), static_cast<std::streamsize>(value.size()));
    return *this;
}

CTextEncoder& CTextEncoder::operator<<(const std::map<std::string, std::string>& value) {
    Number(static_cast<unsigned long>(value.size()));
    for (const auto& [key, text] : value) *this << key << text;
    return *this;
}

void CTextDecoder::Fail(const char* operation) { throw CTextDecodingException(operation); }

long long CTextDecoder::BytesLeft() {
    if (!m_Stream) return -1;
    std::streambuf* buffer = m_Stream.rdbuf();
    if (!buffer) return -1;
    const std::streampos here = buffer->pubseekoff(0, std::ios_base::cur, std::ios_base::in);
    if (here == std::streampos(-1)) return -1;
    const std::streampos end = buffer->pubseekoff(0, std::ios_base::end, std::ios_base::in);
    buffer->pubseekpos(here, std::ios_base::in);
    if (end == std::streampos(-1) || end < here) return -1;
    return static_cast<long long>(end - here);
}

size_t CTextDecoder::ReadCount(size_t minimum, const char* operation) {
    unsigned long count = 0;
    Number(count, operation);
    if (count == 0) return 0;
    const long long left = BytesLeft();
    // An unseekable stream cannot tell what it holds: the readers below then grow their memory
    // only as bytes actually arrive, which bounds it just as well.
    if (left >= 0 && count > static_cast<unsigned long long>(left) / minimum) Fail(operation);
    if (count > std::numeric_limits<size_t>::max() / 2) Fail(operation);
    return static_cast<size_t>(count);
}

CTextDecoder& CTextDecoder::operator>>(bool& value) {
    if (!(m_Stream >> value)) Fail("CTextDecoder::operator>>(bool&)");
    m_Stream.ignore(1);
    return *this;
}

CTextDecoder& CTextDecoder::operator>>(char& value) {
    if (!m_Stream.get(value)) Fail("CTextDecoder::operator>>(char&)");
    return *this;
}

CTextDecoder& CTextDecoder::operator>>(std::string& value) {
    static const char* const kOperation = "CTextDecoder::operator>>(std::string&)";
    const size_t length = ReadCount(1, kOperation);
    value.clear();
    // Read in slices, so a length the stream could not report costs no more memory than the
    // bytes that really follow.
    constexpr size_t kSlice = 64 * 1024;
    size_t done = 0;
    while (done < length) {
        const size_t part = length - done < kSlice ? length - done : kSlice;
        m_Buffer.resize(part);
        if (!m_Stream.read(m_Buffer.data(), static_cast<std::streamsize>(part))) Fail(kOperation);
        value.append(m_Buffer.data(), part);
        done += part;
    }
    return *this;
}

CTextDecoder& CTextDecoder::operator>>(std::map<std::string, std::string>& value) {
    const size_t count = ReadCount(4, "CTextDecoder::operator>>(std::map<std::string, std::string>&)");
    value.clear();
    for (size_t i = 0; i < count; ++i) {
        std::string key;
        std::string text;
        *this >> key >> text;
        value[key] = std::move(text);
    }
    return *this;
}

void CTextDecoder::resize_container(std::vector<char>& buffer) {
    static const char* const kOperation = "CTextDecoder::resize_container(std::vector<char>&)";
    const size_t count = ReadCount(1, kOperation);
    // Without a known end a count cannot be checked before the memory is taken: refuse what no
    // stored record comes near.
    if (count > kUncheckedLimit && BytesLeft() < 0) Fail(kOperation);
    buffer.resize(count);
}

}  // namespace velko
