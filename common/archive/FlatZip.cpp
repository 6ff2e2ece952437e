/*
 * Copies files one by one into a zip under a hidden temporary name, then moves it over the target.
 * WriteFlatZip owns the descriptors and the archive handle; AddMember writes one header and
 * exactly the number of bytes that header announces. An unusable file only raises the skipped
 * count, while a libarchive failure ends the loop and the temporary file is unlinked. The closing
 * steps depend on their order: close the archive, free it, sync, close the descriptor, rename.
 */
#include "common/archive/FlatZip.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <algorithm>
#include <memory>
#include <set>

#include "common/base/Logger.h"

namespace velko {
namespace {

std::string LastComponent(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

struct SArchiveCloser {
    void operator()(struct archive* a) const { archive_write_free(a); }
};

// One member; false when the archive itself failed (then nothing more can be added).
bool AddMember(struct archive* zip, int fd, const struct stat& st, const std::string& name, bool& added) {
    added = false;
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, name.c_str());
    archive_entry_set_filetype(entry, AE_IFREG);
    // The mask drops execute bits and write access for group and others: 0755 becomes 0644, and
    // 0600 stays 0600.
    archive_entry_set_perm(entry, st.st_mode & 0644);
    archive_entry_set_size(entry, st.st_size);
    archive_entry_set_mtime(entry, st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
    int rc = archive_write_header(zip, entry);
    archive_entry_free(entry);
    if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) return false;
    // The size in the header is what the member holds: a file that grows while it is read is cut
    // at that size, one that shrinks is padded with zeros, so the archive stays readable.
    char buffer[1 << 16];
    la_int64_t remaining = st.st_size;
    while (remaining > 0) {
        ssize_t n = read(fd, buffer, size_t(std::min<la_int64_t>(remaining, sizeof buffer)));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        if (archive_write_data(zip, buffer, size_t(n)) < 0) return false;
        remaining -= n;
    }
    // The buffer still holds data from the last read, so it is cleared before it serves as
    // padding. With a header size of 100 and 60 bytes read, 40 zeros follow.
    std::memset(buffer, 0, sizeof buffer);
    while (remaining > 0) {
        const size_t n = size_t(std::min<la_int64_t>(remaining, sizeof buffer));
        if (archive_write_data(zip, buffer, n) < 0) return false;
        remaining -= la_int64_t(n);
    }
    if (archive_write_finish_entry(zip) != ARCHIVE_OK) return false;
    added = true;
    return true;
}

}  // namespace

SFlatZipResult WriteFlatZip(const std::string& archivePath, const std::vector<std::string>& files) {
    SFlatZipResult result;
    const size_t slash = archivePath.find_last_of('/');
    const std::string folder = slash == std::string::npos ? "." : archivePath.substr(0, slash);
    // The temporary file lies in the target's folder because rename cannot cross file systems. For
    // /x/a.zip the template is /x/.a.zip.tmp-XXXXXX, and mkostemp replaces the six X in place.
    std::string temporary = folder + "/." + LastComponent(archivePath) + ".tmp-XXXXXX";
    int out = mkostemp(temporary.data(), O_CLOEXEC);
    if (out < 0) {
        result.error = "create " + temporary + ": " + strerror(errno);
        return result;
    }
    std::unique_ptr<struct archive, SArchiveCloser> zip(archive_write_new());
    bool ok = zip && archive_write_set_format_zip(zip.get()) == ARCHIVE_OK &&
              archive_write_open_fd(zip.get(), out) == ARCHIVE_OK;
    std::set<std::string> names;
    for (size_t i = 0; ok && i < files.size(); ++i) {
        const std::string name = LastComponent(files[i]);
        if (name.empty() || names.count(name)) {
            ++result.skipped;
            continue;
        }
        // O_NONBLOCK keeps open from waiting on a FIFO that has no writer; the fstat check then
        // rejects it.
        int fd = open(files[i].c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        struct stat st {};
        if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
            if (fd >= 0) close(fd);
            ++result.skipped;
            continue;
        }
        bool added = false;
        ok = AddMember(zip.get(), fd, st, name, added);
        close(fd);
        if (added) {
            // Only written members enter the set, so a file that could not be opened does not
            // block a later one of the same name.
            names.insert(name);
            ++result.added;
        } else {
            ++result.skipped;
        }
    }
    if (ok) ok = archive_write_close(zip.get()) == ARCHIVE_OK;
    if (!ok) {
        const char* why = zip ? archive_error_string(zip.get()) : "no memory";
        result.error = std::string("archive: ") + (why ? why : "failed");
    }
    // The error text belongs to the archive object, so it was copied into result.error before
    // this.
    zip.reset();
    // Synced before the rename, so the target name is not given to data that has yet to reach the
    // disk.
    if (ok && fsync(out) != 0) {
        ok = false;
        result.error = "fsync " + temporary + ": " + strerror(errno);
    }
    close(out);
    if (ok && rename(temporary.c_str(), archivePath.c_str()) != 0) {
        ok = false;
        result.error = "rename to " + archivePath + ": " + strerror(errno);
    }
    if (!ok) {
        unlink(temporary.c_str());
        VLOG(1, "Support archive " << archivePath << " not written: " << result.error);
        return result;
    }
    result.written = true;
    return result;
}

}  // namespace velko
