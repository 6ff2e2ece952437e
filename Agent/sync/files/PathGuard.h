#pragma once
// Keeps the local file operations of a sync root inside that root. Item names come from the
// service; the path cache already refuses names that are empty, "." or ".." or hold "/" or NUL,
// but a name used directly (a server rename, a conflict name) and a folder that was replaced on
// disk by a symbolic link could still lead outside. Every path the operations create, rename,
// move, place or delete is checked here first, component by component.
//
// Any thread; reads the file system (lstat) only.
#include <string>

#include "common/os/PathConfinement.h"

namespace velko::sync {

class CItemsDb;
class CPathCache;
class CSyncItem;

// The checks themselves live in common/os, where the desktop programs reach them too.
using os::IsConfinedBelow;
using os::IsPlainName;

// The path of the sync root holding the item (the root's own path, which the project's top folder
// lies directly below); empty when the item belongs to no known root.
std::string RootPathForItem(CItemsDb& items, CPathCache& paths, CSyncItem& item);

}  // namespace velko::sync
