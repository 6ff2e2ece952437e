#pragma once
// Keeps the local file operations of a sync root inside that root. Item names come from the
// service; the path cache already refuses names that are empty, "." or ".." or hold "/" or NUL,
// but a name used directly (a server rename, a conflict name) and a folder that was replaced on
// disk by a symbolic link could still lead outside. Every path the operations create, rename,
// move, place or delete is checked here first, component by component.
//
// Any thread; reads the file system (lstat) only.
#include <string>

namespace velko::sync {

class CItemsDb;
class CPathCache;
class CSyncItem;

// True when path lies strictly below root, every component after root is a plain name (not
// empty, "." or "..", no NUL), and every component between root and the last one that exists is
// a real folder, not a link. The last component itself may be anything (it is what the caller
// creates, renames or removes; removing a link never touches its target).
bool IsConfinedBelow(const std::string& root, const std::string& path);

// The path of the sync root holding the item (the root's own path, which the project's top folder
// lies directly below); empty when the item belongs to no known root.
std::string RootPathForItem(CItemsDb& items, CPathCache& paths, CSyncItem& item);

// A plain name: not empty, ".", "..", without "/" or NUL.
bool IsPlainName(const std::string& name);

}  // namespace velko::sync
