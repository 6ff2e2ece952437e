/*
 * Writes a bzip2-compressed tar straight to the target path, taking each member's name in the
 * archive from the caller. WriteTarBz2 sets up libarchive and passes one shared buffer to
 * AddTarMember, which stores symbolic links itself and hands regular files to AddTarRegular. The
 * three-valued result separates a member that is left out, whose path is reported, from a broken
 * archive, which stops the loop. After a failure once the target is open, that file is unlinked
 * and an error is returned.
 */
#include "common/archive/TarBz2.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

namespace velko {
namespace {

struct STarCloser {
    void operator()(struct archive* a) const { archive_write_free(a); }
};
struct STarEntryCloser {
    void operator()(archive_entry* e) const { archive_entry_free(e); }
};

// Accepts relative names without a ".." component, so that unpacking does not climb out of the
// destination folder through the name. Components are compared whole: "a/../b" is refused at its
// second one, while "a/..b" passes. A trailing slash gives a last, empty component, which is
// accepted; start then equals the length, still a valid position for compare.
bool UsableTarName(const std::string& name) {
    if (name.empty() || name[0] == '/' || name.find('\0') != std::string::npos) return false;
    size_t start = 0;
    while (start <= name.size()) {
        const size_t end = std::min(name.find('/', start), name.size());
        if (name.compare(start, end - start, "..") == 0 && end - start == 2) return false;
        start = end + 1;
    }
    return true;
}

enum class ETarAdded { kAdded, kSkipped, kArchiveFailed };

// The header's size is what the member holds: a file that grows while it is read is cut at that
// size, one that shrinks is padded with zeros, so the archive stays readable.
ETarAdded AddTarRegular(struct archive* tar, archive_entry* entry, int fd, const struct stat& st, char* buffer,
                  size_t bufferSize) {
    archive_entry_set_size(entry, st.st_size);
    const int rc = archive_write_header(tar, entry);
    // A warning still leaves a usable header, so only worse results stop the archive.
    if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) return ETarAdded::kArchiveFailed;
    la_int64_t remaining = st.st_size;
    while (remaining > 0) {
        const ssize_t n = read(fd, buffer, size_t(std::min<la_int64_t>(remaining, la_int64_t(bufferSize))));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        if (archive_write_data(tar, buffer, size_t(n)) < 0) return ETarAdded::kArchiveFailed;
        remaining -= n;
    }
    // The buffer is shared by all members and still holds file data, so without this the padding
    // would repeat those bytes instead of zeros.
    std::memset(buffer, 0, bufferSize);
    while (remaining > 0) {
        const size_t n = size_t(std::min<la_int64_t>(remaining, la_int64_t(bufferSize)));
        if (archive_write_data(tar, buffer, n) < 0) return ETarAdded::kArchiveFailed;
        remaining -= la_int64_t(n);
    }
    return archive_write_finish_entry(tar) == ARCHIVE_OK ? ETarAdded::kAdded : ETarAdded::kArchiveFailed;
}

ETarAdded AddTarMember(struct archive* tar, const STarMember& member, char* buffer, size_t bufferSize) {
    if (!UsableTarName(member.name)) return ETarAdded::kSkipped;
    struct stat st {};
    if (lstat(member.path.c_str(), &st) != 0) return ETarAdded::kSkipped;
    std::unique_ptr<archive_entry, STarEntryCloser> entry(archive_entry_new());
    archive_entry_set_pathname(entry.get(), member.name.c_str());
    archive_entry_set_perm(entry.get(), st.st_mode & 0777);
    archive_entry_set_mtime(entry.get(), st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
    if (S_ISLNK(st.st_mode)) {
        // The extra byte reveals a target that grew after lstat. With a size of 5 the buffer has 6
        // bytes: a result of 5 is complete, while 6 may be cut off, so the link is skipped. Where
        // lstat gives size 0, 4096 is assumed instead.
        std::string target(size_t(st.st_size > 0 ? st.st_size : 4096) + 1, '\0');
        const ssize_t n = readlink(member.path.c_str(), target.data(), target.size());
        if (n < 0 || size_t(n) >= target.size()) return ETarAdded::kSkipped;
        target.resize(size_t(n));
        archive_entry_set_filetype(entry.get(), AE_IFLNK);
        archive_entry_set_symlink(entry.get(), target.c_str());
        archive_entry_set_size(entry.get(), 0);
        const int rc = archive_write_header(tar, entry.get());
        return rc == ARCHIVE_OK || rc == ARCHIVE_WARN ? ETarAdded::kAdded : ETarAdded::kArchiveFailed;
    }
    if (!S_ISREG(st.st_mode)) return ETarAdded::kSkipped;
    // O_NOFOLLOW refuses a link put in place of the file after lstat, and O_NONBLOCK avoids
    // waiting if a FIFO took its place.
    const int fd = open(member.path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    struct stat opened {};
    // The name may have changed between lstat and open: only the file lstat saw is read.
    if (fd < 0 || fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode) || opened.st_ino != st.st_ino ||
        opened.st_dev != st.st_dev) {
        if (fd >= 0) close(fd);
        return ETarAdded::kSkipped;
    }
    posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    archive_entry_set_filetype(entry.get(), AE_IFREG);
    // The size comes from the opened descriptor, while the mode and time already in the entry come
    // from lstat.
    const ETarAdded added = AddTarRegular(tar, entry.get(), fd, opened, buffer, bufferSize);
    close(fd);
    return added;
}

}  // namespace

CResult<STarResult> WriteTarBz2(const std::string& archivePath, const std::vector<STarMember>& members) {
    // An existing archive is emptied here, before any member is read. O_NOFOLLOW makes the open
    // fail if the last path component is a symbolic link.
    const int out = open(archivePath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (out < 0) return PosixError("create archive " + archivePath, errno);
    std::unique_ptr<struct archive, STarCloser> tar(archive_write_new());
    // Format, filter and block size have to be set before the archive is opened, and the chain
    // stops at the first call that does not return ARCHIVE_OK.
    bool ok = tar && archive_write_set_format_pax_restricted(tar.get()) == ARCHIVE_OK &&
              archive_write_add_filter_bzip2(tar.get()) == ARCHIVE_OK &&
              archive_write_set_bytes_per_block(tar.get(), 10240) == ARCHIVE_OK &&
              archive_write_open_fd(tar.get(), out) == ARCHIVE_OK;
    STarResult result;
    constexpr size_t kBufferSize = 1 << 20;
    std::unique_ptr<char[]> buffer(new char[kBufferSize]);
    for (size_t i = 0; ok && i < members.size(); ++i) {
        switch (AddTarMember(tar.get(), members[i], buffer.get(), kBufferSize)) {
            case ETarAdded::kAdded: ++result.added; break;
            case ETarAdded::kSkipped: result.skipped.push_back(members[i].path); break;
            case ETarAdded::kArchiveFailed: ok = false; break;
        }
    }
    // Closing flushes what the bzip2 filter still holds and writes the end of the tar, so it can
    // fail even when every member went in.
    if (ok) ok = archive_write_close(tar.get()) == ARCHIVE_OK;
    std::string why;
    if (!ok) {
        const char* text = tar ? archive_error_string(tar.get()) : "no memory";
        why = text ? text : "failed";
    }
    // Freed only after the error text was copied, and while the descriptor is still open.
    tar.reset();
    if (ok && fsync(out) != 0) {
        ok = false;
        why = strerror(errno);
    }
    close(out);
    if (!ok) {
        unlink(archivePath.c_str());
        // The code is EIO for every failure at this stage; the actual cause is in the text.
        return SError{"write archive " + archivePath, why, EIO};
    }
    return result;
}

}  // namespace velko
