/*
 * Answers whether a document is locked and by whom, from the name and text of a LibreOffice lock
 * file. A caller maps the file name to its document, reads the file, parses the owner out of the
 * text, and compares that owner with the current identity through Owns. No state is kept between
 * calls. Bad input comes back as nullopt or a read result, never as an exception thrown on
 * purpose.
 */
#include "client/statusapp/locking/LibreOfficeLockFiles.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

namespace velko::statusapp {

std::optional<std::string> LockedDocumentName(const std::string& lockFileName) {
    const std::string prefix = kLockFilePrefix;
    // The prefix has 7 characters, so ".~lock.#" with its 8 is refused here, and the length
    // computed below cannot wrap under zero.
    if (lockFileName.size() <= prefix.size() + 1 || lockFileName.compare(0, prefix.size(), prefix) != 0 ||
        lockFileName.back() != '#')
        return std::nullopt;
    // ".~lock.a.odt#" has 13 characters: 13 - 7 - 1 = 5, which leaves "a.odt".
    std::string name = lockFileName.substr(prefix.size(), lockFileName.size() - prefix.size() - 1);
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
        name.find('\0') != std::string::npos)
        return std::nullopt;
    return name;
}

std::optional<SLockOwner> ParseLockFileText(const std::string& text) {
    std::vector<std::string> fields(1);
    bool escaped = false;
    for (char c : text) {
        // The character after a backslash is taken as it is, even a separator: "a\,b,c" gives the
        // fields "a,b" and "c".
        if (escaped) {
            fields.back() += c;
            escaped = false;
        } else if (c == '\\') {
            escaped = true;
        } else if (c == ',') {
            fields.emplace_back();
        } else if (c == ';' || c == '\n' || c == '\r') {
            break;
        } else {
            fields.back() += c;
        }
    }
    // Empty fields count, so ",," passes with three empty strings. Fields after the third are
    // ignored.
    if (fields.size() < 3) return std::nullopt;
    return SLockOwner{fields[0], fields[1], fields[2]};
}

ELockFileRead ReadLockFile(const std::string& path, std::string& text) {
    text.clear();
    // O_NONBLOCK: a FIFO planted under the name must not hold the GUI thread.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        if (errno == ENOENT || errno == ENOTDIR) return ELockFileRead::Missing;
        // With O_NOFOLLOW, open reports a link in the last path component as ELOOP.
        return errno == ELOOP ? ELockFileRead::NotRegular : ELockFileRead::Unreadable;
    }
    struct stat st {};
    ELockFileRead result = ELockFileRead::Ok;
    if (::fstat(fd, &st) != 0) {
        result = ELockFileRead::Unreadable;
    } else if (!S_ISREG(st.st_mode)) {
        result = ELockFileRead::NotRegular;
    } else if (st.st_size > static_cast<off_t>(kMaxLockFileBytes)) {
        result = ELockFileRead::TooLarge;
    } else {
        // One byte more than allowed tells a file that grew after fstat.
        char buffer[kMaxLockFileBytes + 1];
        size_t got = 0;
        // read may return fewer bytes than asked for, so the loop goes on until end of file or a
        // full buffer.
        while (got < sizeof buffer) {
            const ssize_t n = ::read(fd, buffer + got, sizeof buffer - got);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                result = ELockFileRead::Unreadable;
                break;
            }
            if (n == 0) break;
            got += static_cast<size_t>(n);
        }
        if (result == ELockFileRead::Ok) {
            if (got > kMaxLockFileBytes)
                result = ELockFileRead::TooLarge;
            else
                text.assign(buffer, got);
        }
    }
    ::close(fd);
    return result;
}

SLockIdentity CurrentLockIdentity() {
    SLockIdentity identity;
    std::vector<char> buffer(16384);
    struct passwd pw {};
    struct passwd* found = nullptr;
    // getpwuid_r also returns 0 when the user has no entry, with found left null. The login then
    // stays empty, and Owns answers false for every owner.
    if (::getpwuid_r(::getuid(), &pw, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_name)
        identity.login = found->pw_name;
    // Zero filling and passing one byte less keep the name terminated even when gethostname cuts
    // it.
    char host[HOST_NAME_MAX + 1] = {};
    if (::gethostname(host, sizeof host - 1) == 0) identity.host = host;
    return identity;
}

}  // namespace velko::statusapp
