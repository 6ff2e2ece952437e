#pragma once
// The mount table as the kernel reports it in /proc/self/mountinfo. Every reader takes the root
// folder of the file system it reads ("/" on a live machine, a fixture folder in tests).
#include <sys/types.h>

#include <string>
#include <vector>

namespace velko::system {

struct SMountEntry {
    int mountId = 0;
    int parentId = 0;
    dev_t device = 0;         // major:minor of the mounted file system
    std::string root;         // the folder of the file system mounted here (bind mounts)
    std::string mountPoint;   // unescaped
    std::string mountOptions; // per-mount options ("rw,nosuid,...")
    std::string fsType;       // "ext4", "nfs4", "fuse.sshfs", ...
    std::string source;       // the mounted-from name: "/dev/sda1", "server:/export", ...
    std::string superOptions; // per-superblock options

    bool IsReadOnly() const;
};

// root + absolutePath, where a root of "" or "/" means the live file system.
std::string RootedPath(const std::string& root, const std::string& absolutePath);

// Parses the text of a mountinfo file; malformed lines are skipped.
std::vector<SMountEntry> ParseMountInfo(const std::string& text);
// Reads <root>/proc/self/mountinfo; empty when it cannot be read.
std::vector<SMountEntry> ReadMountInfo(const std::string& root = "/");

// The entry whose mount point is the longest folder prefix of an absolute, resolved path; of
// several mounts on the same point the last one (the visible one) wins. Null when none matches.
const SMountEntry* FindMountForPath(const std::vector<SMountEntry>& mounts, const std::string& path);

// Reads a whole small file (sysfs attributes, os-release...). False when it cannot be read.
bool ReadSmallFile(const std::string& path, std::string& text, size_t limit = 1 << 20);
// The first line of a file without its line break, empty when it cannot be read.
std::string ReadFirstLine(const std::string& path);

}  // namespace velko::system
