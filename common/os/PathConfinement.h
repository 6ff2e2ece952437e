#pragma once
// Keeps file operations inside a folder they were given. A name from outside (the service, the
// bus) may be "..", hold "/" or NUL, and a folder on the way may have been replaced by a symbolic
// link since it was made; every path the callers create, rename, move, place or delete is
// checked here first, component by component.
//
// Any thread; reads the file system (lstat) only.
#include <string>

namespace velko::os {

// True when path lies strictly below root, every component after root is a plain name (not
// empty, "." or "..", no NUL), and every component between root and the last one that exists is
// a real folder, not a link. The last component itself may be anything (it is what the caller
// creates, renames or removes; removing a link never touches its target).
bool IsConfinedBelow(const std::string& root, const std::string& path);

// A plain name: not empty, ".", "..", without "/" or NUL.
bool IsPlainName(const std::string& name);

}  // namespace velko::os
