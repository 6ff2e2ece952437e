#pragma once
// The file system's limits on a path, checked before a path from outside (the service, a peer)
// is split, copied or expanded. A path beyond them could never be opened anyway, and taking it
// apart first costs memory in proportion to what the sender chose: a 64 MiB path of "/a"
// components is 32 million strings. Any thread; no allocation.
#include <string_view>

namespace velko {

// At most PATH_MAX - 1 bytes and no component (the text between two "/") longer than NAME_MAX.
bool PathWithinLimits(std::string_view path);

}  // namespace velko
