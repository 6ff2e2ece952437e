#pragma once
// The compact text serialisation the sync engine keeps in item attributes and database columns
// and sends to the desktop programs (which read and write it too, so the bytes are a contract):
//
//   integers, enumerations   decimal, then ":"               (-12:)
//   bool                     "1" or "0", then ":"
//   char                     the raw byte, no separator
//   std::string              byte length, ":", the bytes     (5:a/b:c)
//   std::vector<T>           element count, ":", the elements
//   std::map<string,string>  entry count, ":", key and value as strings, in key order
//
// No header, no version, no terminator: a reader must know the sequence of types.
//
// Neither class owns its stream; either may be used by one thread at a time. The decoder throws
// CTextDecodingException whenever a read fails, and also before it would reserve memory for a
// length or count that the bytes left in the stream cannot hold (a string needs its length, a
// vector element at least 2 bytes, a map entry at least 4), so a forged "99999999999:" never
// allocates. Callers catch it around a whole record.
#include <cstddef>
#include <istream>
#include <map>
#include <ostream>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

namespace velko {

class CTextDecodingException : public std::runtime_error {
public:
    // `operation` names the failing decoding operator and its value type.
    explicit CTextDecodingException(const std::string& operation) : std::runtime_error(operation) {}
};

class CTextEncoder {
public:
    explicit CTextEncoder(std::ostream& stream) : m_Stream(stream) {}

    CTextEncoder& operator<<(int value) { return Number(value); }
    CTextEncoder& operator<<(unsigned int value) { return Number(value); }
    CTextEncoder& operator<<(long value) { return Number(value); }
    CTextEncoder& operator<<(unsigned long value) { return Number(value); }
    CTextEncoder& operator<<(long long value) { return Number(value); }
    CTextEncoder& operator<<(unsigned long long value) { return Number(value); }
    CTextEncoder& operator<<(bool value);
    CTextEncoder& operator<<(char value);
    CTextEncoder& operator<<(const std::string& value);
    // A literal would otherwise pick the bool overload.
    CTextEncoder& operator<<(const char* value) { return *this << std::string(value); }
    CTextEncoder& operator<<(const std::map<std::string, std::string>& value);

    template <class E>
        requires std::is_enum_v<E>
    CTextEncoder& operator<<(E value) {
        return Number(static_cast<long long>(static_cast<std::underlying_type_t<E>>(value)));
    }

    template <class T>
    CTextEncoder& operator<<(const std::vector<T>& value) {
        Number(static_cast<unsigned long>(value.size()));
        for (const T& element : value) *this << element;
        return *this;
    }

private:
    template <class N>
    CTextEncoder& Number(N value) {
        m_Stream << value << ':';
        return *this;
    }

    std::ostream& m_Stream;
};

class CTextDecoder {
public:
    explicit CTextDecoder(std::istream& stream) : m_Stream(stream) {}

    CTextDecoder& operator>>(int& value) { return Number(value, "CTextDecoder::operator>>(int&)"); }
    CTextDecoder& operator>>(unsigned int& value) { return Number(value, "CTextDecoder::operator>>(unsigned int&)"); }
    CTextDecoder& operator>>(long& value) { return Number(value, "CTextDecoder::operator>>(long&)"); }
    CTextDecoder& operator>>(unsigned long& value) {
        return Number(value, "CTextDecoder::operator>>(unsigned long&)");
    }
    CTextDecoder& operator>>(long long& value) { return Number(value, "CTextDecoder::operator>>(long long&)"); }
    CTextDecoder& operator>>(unsigned long long& value) {
        return Number(value, "CTextDecoder::operator>>(unsigned long long&)");
    }
    CTextDecoder& operator>>(bool& value);
    CTextDecoder& operator>>(char& value);
    CTextDecoder& operator>>(std::string& value);
    CTextDecoder& operator>>(std::map<std::string, std::string>& value);

    template <class E>
        requires std::is_enum_v<E>
    CTextDecoder& operator>>(E& value) {
        long long number = 0;
        Number(number, "CTextDecoder::operator>>(enum&)");
        value = static_cast<E>(number);
        return *this;
    }

    template <class T>
    CTextDecoder& operator>>(std::vector<T>& value) {
        // A char is one raw byte; every other element has at least a digit and its separator.
        constexpr size_t kMinimum = std::is_same_v<T, char> ? 1 : 2;
        const size_t count = ReadCount(kMinimum, "CTextDecoder::operator>>(std::vector&)");
        value.clear();
        value.reserve(count < kReserveLimit ? count : kReserveLimit);
        for (size_t i = 0; i < count; ++i) {
            T element{};
            *this >> element;
            value.push_back(std::move(element));
        }
        return *this;
    }

    // Reads a count and resizes the buffer to it (the buffer of string bodies).
    void resize_container(std::vector<char>& buffer);

private:
    static constexpr size_t kReserveLimit = 4096;
    static constexpr size_t kUncheckedLimit = 16 * 1024 * 1024;

    template <class N>
    CTextDecoder& Number(N& value, const char* operation) {
        if (!(m_Stream >> value)) Fail(operation);
        // The separator is skipped unchecked, as the format has always been read.
        m_Stream.ignore(1);
        return *this;
    }
    // A count or length, checked against what the stream still holds at `minimum` bytes each.
    size_t ReadCount(size_t minimum, const char* operation);
    // Bytes between the read position and the end, or -1 when the stream cannot tell.
    long long BytesLeft();
    [[noreturn]] void Fail(const char* operation);

    std::istream& m_Stream;
    std::vector<char> m_Buffer;
};

}  // namespace velko
