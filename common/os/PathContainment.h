#pragma once
// Path containment for the backup inventory, sync, the settings and the desktop programs: a path
// lies in a folder when it equals the folder or continues below it after a "/". A plain character
// prefix is not enough: /a/bc is not in /a/b. Bytes are compared as they are: Linux file names
// are case-sensitive, so /home/Bob is not in /home/bob.
#include <string>

namespace velko {

// True when path equals prefix or lies below it. "/" and the empty prefix contain every absolute
// path; a prefix with a trailing "/" (other than "/") only contains itself.
bool StartsWithPath(const std::string& path, const std::string& prefix);

}  // namespace velko
