#pragma once
// Small file and folder helpers: existence, size, creation and removal, exact reads and writes
// on descriptors, the exclusive open of settings files, and the error words of file operations.
#include <sys/types.h>

#include <string>

namespace velko {

// Size in bytes, or -1 when the file's status cannot be read.
long long GetFileSize(const std::string& path);

// Creates an empty file with a unique name in a folder only this user can enter
// ($TMPDIR or /var/tmp, then "com.brimo.zmr-<uid>", mode 0700) and returns its path; the file
// exists (mode 0600) when the name is handed out, so no one else can claim the name first.
// Empty on failure.
std::string CreateTempFilename();

bool FileExists(const std::string& path);
// Exists, and the last component is found with exactly these bytes among its folder's entries.
bool FileExistsExact(const std::string& path);
// A path on removable media ("/media/<user>/<volume>/…" or "/run/media/<user>/<volume>/…")
// whose volume folder is gone. False for every other path.
bool IsFileOffline(const std::string& path);
// Linux has no folder packages: always false.
bool IsFolderPackage(const std::string& path);

// Mode 0700; an existing folder or entry counts as success.
bool CreateFolder(const std::string& path, bool recursive);
bool CreateFolderForFile(const std::string& filePath);
// 0 or -1 (errno kept). A missing path is success; symbolic links are removed as links.
int RecursiveRemoveFolder(const std::string& path);
int RecursiveDeleteDirectoryContent(const std::string& path);
// True when the folder itself is gone afterwards.
bool DeleteEmptyFolders(const std::string& path);

// Read-write, created 0600 when missing, with an exclusive whole-file lock (waits for it).
// The descriptor, or -1.
int OpenExclusive(const std::string& path);
ssize_t ReadExact(int fd, void* buffer, size_t count);
ssize_t WriteExact(int fd, const void* bytes, size_t count);

// The error word sent to the service for a failed file operation.
std::string GetExtendedError(int error);

}  // namespace velko
