#pragma once
// File operations of the backup inventory and the sync engine on local files. Every operation
// reports an os::EStatusCode mapped from errno, so callers can tell an existing file, a full
// disk or a refused permission apart without errno values.
#include <sys/types.h>

#include <cstdint>
#include <ostream>
#include <set>
#include <string>

#include "common/base/RefCounted.h"

namespace velko {
namespace os {

enum EStatusCode : int {
    kSuccess = 0,
    kFailure = 1,
    kFileNotFound = 2,
    kFileExistsError = 3,
    kPermissionNotAllowed = 4,
    kSharingViolation = 5,
    kOutOfDiskSpace = 6,
    kNotEmptyError = 7,
    kIoError = 8,
    kInvalidPath = 9,
    kInvalidFilename = 10,
    kMoveInvalidDevice = 11,
    kResourceUnavailable = 12,
    kOperationInterrupted = 13,  // never from errno: set by callers
    kOutOfMemory = 14,
};

EStatusCode StatusCodeForErrno(int error);
// "SUCCESS" … "OUT_OF_MEMORY"; "<UNKNOWN>" for any other value.
const char* EnumString(int status);
std::ostream& operator<<(std::ostream& stream, EStatusCode status);

// mkdir 0700.
EStatusCode CreateRootFolder(const std::string& path);
// mkdir 0755, then the parent's ACL (its result ignored).
EStatusCode CreateFolder(const std::string& path);
// Creates missing parents first; a missing folder directly below "/" is not created
// (kInvalidPath).
EStatusCode RecursiveCreateFolder(const std::string& path);
// On Linux the kernel gives a new entry its parent's default ACL at creation, which is what
// these are for; they only report whether the entry is there.
EStatusCode CopyFolderAcl(const std::string& path);
EStatusCode CopyFileAcl(const std::string& path);
// 0444 or 0644, masked by the process umask.
EStatusCode SetReadonly(const std::string& path, bool readonly);
// Access and modification time, whole seconds.
EStatusCode SetFileTime(const std::string& path, long seconds);
EStatusCode RecursiveRemoveFolder(const std::string& path);
// Renames only when nothing is at `to`, decided atomically by the kernel: of several racing
// renames onto one name exactly one succeeds, the others get kFileExistsError.
EStatusCode RenameNoOverride(const std::string& from, const std::string& to);
// Adds the folder's entry names (without "." and "..") to names; with a regexp only those it
// matches somewhere in (caseless). A pattern that does not compile, or that exceeds the match
// work limit on a name, gives kInvalidFilename.
EStatusCode ListFolderEntries(std::set<std::string>& names, const std::string& folder,
                              const char* regexp);
// Reserves a new name of `length` random characters plus suffix in the folder by creating an
// empty file (mode 0600); returns the name, or empty after 100 failed attempts.
std::string GenerateFilename(const std::string& folder, int length, const std::string& suffix);
// Adds the paths, relative to folder, of files below it that some process holds open, read
// from procRoot/<pid>/fd. Processes whose descriptors we may not read are passed over.
EStatusCode ListOpenFiles(const std::string& folder, std::set<std::string>& paths,
                          const std::string& procRoot = "/proc");
// Blocks available to this user × block size.
EStatusCode AvailableDiskSpace(const std::string& path, long long& bytes);

// Into the freedesktop.org Trash under a name not used there yet (details in Trash.h).
EStatusCode MoveToTrash(const std::string& path);

// Extended attributes in the "user." namespace (the prefix is added here). A missing
// attribute gives kResourceUnavailable.
EStatusCode GetExtendedAttribute(const std::string& path, const std::string& name,
                                 std::string& value, size_t maxSize = 65536);
EStatusCode SetExtendedAttribute(const std::string& path, const std::string& name,
                                 const std::string& value);
EStatusCode RemoveExtendedAttribute(const std::string& path, const std::string& name);
// Finder information kept as "user.com.apple.FinderInfo": the first 16 bytes.
EStatusCode LoadMetainfo(const std::string& path, std::string& data);
EStatusCode CopyMetainfo(const std::string& from, const std::string& to);
extern const char* const kFinderInfoAttribute;  // without the "user." prefix

// The extension without its dot; for names without one, "doc", "ppt" or "xls" when the content
// is a legacy Office document of that kind; otherwise empty.
std::string DetectFileType(const std::string& path);

// Linux file names are the bytes given: no conversion.
std::string FilenameConvert(const std::string& name);
// A leading "." and every "/" or NUL byte become "_".
std::string ValidFilename(const std::string& name);
inline EStatusCode AllowDelete(const std::string&) { return kSuccess; }
inline EStatusCode DisableDelete(const std::string&) { return kSuccess; }

}  // namespace os

// What the scanner and the sync engine keep per file.
class CDirectoryEntry : public CLink<CDirectoryEntry> {
public:
    // lstat (links are not followed); 0 or the raw errno. The name is left as it was.
    int Load(const std::string& path);

    uint32_t m_Mode = 0;
    int64_t m_ModificationTime = 0;
    int64_t m_Size = 0;
    std::string m_Name;
    uint64_t m_Inode = 0;
};

}  // namespace velko
