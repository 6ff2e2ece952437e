#pragma once
// Removal of a file or a folder tree in process, without ever following a symbolic link: a link
// inside the tree is removed as a link and nothing it points to is touched, and a link standing
// on the way to the target refuses the whole removal (the path is walked from "/" with
// O_NOFOLLOW), so "<home>/link/sub" never empties what the link points to.
//
// Any thread; blocks while it removes. Nothing is shared between calls.
#include <string>
#include <vector>

namespace velko {

// The components of an absolute path without empty and "." ones: "/a//b/./c/" -> a, b, c.
std::vector<std::string> PathComponents(const std::string& path);
// Whether path goes through its last component ("/a/b/", "/a/b/.") rather than naming it
// ("/a/b"): a link there would then be followed.
bool LastComponentIsFollowed(const std::string& path);

// Deletes path and everything below it without following symbolic links: ELOOP, and nothing
// deleted, when a link stands on the way to the target. With secure, the content of every
// regular file is first overwritten with zeros and synced to disk, so the data does not survive
// in the freed blocks or in other hard links to the same file. A missing path counts as
// deleted. 0 or the errno of the first failure.
int RemoveTree(const std::string& path, bool secure);

// Deletes the entry name of the open folder parentFd the same way (a folder with everything
// below it, a link as a link). A missing entry counts as deleted. 0 or the errno of the first
// failure.
int RemoveTreeAt(int parentFd, const std::string& name, bool secure);

}  // namespace velko
