#pragma once
// LibreOffice's lock files: while a document NAME is open for editing, LibreOffice keeps
// ".~lock.NAME#" beside it, one line "full name,login,host,time,profile URL;" (",", ";" and "\"
// inside a field are escaped with "\").
//
// Any program may write such a file, so it is read defensively: never through a link, only a
// regular file, at most kMaxLockFileBytes (a longer file is refused, not cut), and the document
// name must be one plain component of the lock file's own folder.
#include <optional>
#include <string>
#include <vector>

namespace velko::statusapp {

inline constexpr size_t kMaxLockFileBytes = 512;
inline constexpr char kLockFilePrefix[] = ".~lock.";

// The document name of a lock file name (".~lock.a.odt#" -> "a.odt"); nullopt when the name is no
// lock file name or the document name is empty, ".", "..", or holds "/" or a NUL.
std::optional<std::string> LockedDocumentName(const std::string& lockFileName);

struct SLockOwner {
    std::string fullName;
    std::string login;
    std::string host;
};

// The owner in a lock file's text; nullopt when it has fewer than three fields.
std::optional<SLockOwner> ParseLockFileText(const std::string& text);

enum class ELockFileRead { Ok, Missing, NotRegular, TooLarge, Unreadable };
// Reads the lock file at path without following a link (a link, a folder or a device answers
// NotRegular) and at most kMaxLockFileBytes bytes; text receives them.
ELockFileRead ReadLockFile(const std::string& path, std::string& text);

// Who "this user on this host" is in lock files: the login name and the host name.
struct SLockIdentity {
    std::string login;
    std::string host;
    bool Owns(const SLockOwner& owner) const { return !login.empty() && owner.login == login && owner.host == host; }
};
SLockIdentity CurrentLockIdentity();

}  // namespace velko::statusapp
