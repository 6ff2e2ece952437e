/*
 * Builds names for copies and conflicts by adding one decoration to the text: at the end for a
 * folder, before the extension for a file. FileName("a.txt", 0, 2, "x") finds the dot at 1 and
 * gives "a 2 (x).txt".
 */
#include "Agent/sync/store/NameBuilders.h"

#include <cctype>

namespace velko::sync {

size_t FileExtensionPosition(const char* characters, size_t length) {
    if (length < 3 || characters[length - 1] == '.') return 0;
    size_t dot = length;
    for (size_t i = length; i-- > 0;) {
        if (characters[i] == '.') {
            dot = i;
            break;
        }
    }
    if (dot == length || dot == 0) return 0;
    for (size_t i = dot + 1; i < length; ++i) {
        // The cast is needed because isspace is undefined for negative values, which bytes of
        // UTF-8 names have where char is signed.
        if (std::isspace(static_cast<unsigned char>(characters[i]))) return 0;
    }
    return dot;
}

namespace {

std::string Decorate(int number, const std::string& suffix) {
    std::string out;
    if (number > 0) out += " " + std::to_string(number);
    if (number >= 0 && !suffix.empty()) out += " (" + suffix + ")";
    return out;
}

}  // namespace

std::string FolderName(const std::string& name, long, int number, const std::string& suffix) {
    return name + Decorate(number, suffix);
}

std::string FileName(const std::string& name, long, int number, const std::string& suffix) {
    const size_t dot = FileExtensionPosition(name.data(), name.size());
    if (dot == 0) return name + Decorate(number, suffix);
    return name.substr(0, dot) + Decorate(number, suffix) + name.substr(dot);
}

}  // namespace velko::sync
