#pragma once
// Free names for conflicting and copied items: the name, then " <n>" when n > 0, then
// " (<suffix>)" when n >= 0 and a suffix is given; for files before the extension.
#include <cstddef>
#include <string>

namespace velko::sync {

// Index of the last dot when the name has at least three characters, does not end in a dot, the
// dot is not its first character and no white space follows it; otherwise 0 (no extension).
size_t FileExtensionPosition(const char* characters, size_t length);

// The long argument is not used.
std::string FolderName(const std::string& name, long unused, int number, const std::string& suffix);
std::string FileName(const std::string& name, long unused, int number, const std::string& suffix);

}  // namespace velko::sync
