/*
 * Makes text usable as an element name byte by byte, so a two-byte UTF-8 character becomes two
 * underscores.
 */
#include "common/data/InternalDump.h"

namespace velko {

std::string CInternalDump::NormalizeName(const std::string& name) {
    std::string result = name;
    for (char& c : result) {
        unsigned char byte = static_cast<unsigned char>(c);
        if (byte <= 0x20 || byte == 0x7F || byte >= 0x80) c = '_';
    }
    return result;
}

}  // namespace velko
