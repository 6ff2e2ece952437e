/*
 * Copies a source folder into a staging folder on a worker thread and computes the MD5 of each
 * file from the bytes as they are copied. IndexFiles runs the stages in order: Scan lists the
 * entries, MakeFolders creates the folders, CopyFiles fills them; a stage that fails or is
 * cancelled sets the final status and ends the run. The delegate is called on the worker thread
 * and can read a snapshot through Progress. The target path must be set before StartForPath.
 */
#include "client/statusapp/import/ProjectLoader.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "client/statusapp/import/ImportLog.h"
#include "common/os/PathConfinement.h"

namespace velko::statusapp {

namespace {

// Sole owner of a file descriptor, closed at the end of its scope; -1 means it holds none. Copying
// is disabled because two owners would close the same number twice.
class CFd {
public:
    explicit CFd(int fd = -1) : m_Fd(fd) {}
    ~CFd() { Reset(-1); }
    CFd(const CFd&) = delete;
    CFd& operator=(const CFd&) = delete;
    int Get() const { return m_Fd; }
    // Hands the descriptor over without closing it. OpenFolderBelow uses this to return its
    // result, and CopyOne to check the result of close itself.
    int Release() {
        const int fd = m_Fd;
        m_Fd = -1;
        return fd;
    }
    void Reset(int fd) {
        if (m_Fd >= 0) ::close(m_Fd);
        m_Fd = fd;
    }

private:
    int m_Fd;
};

// Empty parts are dropped, so "/src/a//b.txt" gives "src", "a", "b.txt", and an empty path gives
// no parts.
std::vector<std::string> Components(const std::string& path) {
    std::vector<std::string> parts;
    size_t start = 0;
    while (start <= path.size()) {
        size_t slash = path.find('/', start);
        if (slash == std::string::npos) slash = path.size();
        if (slash > start) parts.push_back(path.substr(start, slash - start));
        start = slash + 1;
    }
    return parts;
}

// "/data/src/" gives "src", a name without a slash is returned as it is, and "/" gives an empty
// string.
std::string LastComponent(const std::string& path) {
    std::string trimmed = path;
    while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
    const size_t slash = trimmed.rfind('/');
    return slash == std::string::npos ? trimmed : trimmed.substr(slash + 1);
}

// The folder at the components below base, each reached without following a link; with create,
// missing ones are made (0755). -1 with errno set on failure.
int OpenFolderBelow(int base, const std::vector<std::string>& parts, bool create) {
    // Works on a duplicate, so the caller keeps base open and can use it for the next path.
    CFd current(::dup(base));
    if (current.Get() < 0) return -1;
    for (const std::string& part : parts) {
        // The check comes first, so a refused name reaches neither mkdirat nor openat.
        if (!os::IsPlainName(part)) {
            errno = EINVAL;
            return -1;
        }
        // An existing name is accepted for now; the openat below then fails if it is a file or a
        // link and not a real folder.
        if (create && ::mkdirat(current.Get(), part.c_str(), 0755) != 0 && errno != EEXIST) return -1;
        const int next = ::openat(current.Get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0) return -1;
        // Closes the parent as it steps down, so a deep path holds only one folder open here.
        current.Reset(next);
    }
    return current.Release();
}

// Writes the high four bits first: the byte 0x4f becomes "4f". An MD5 of 16 bytes gives 32
// characters.
std::string Hex(const unsigned char* bytes, unsigned length) {
    static const char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(2 * length);
    for (unsigned i = 0; i < length; ++i) {
        out += kDigits[bytes[i] >> 4];
        out += kDigits[bytes[i] & 0xF];
    }
    return out;
}

// Lets unique_ptr free the digest context on each way out of CopyOne.
struct SDigestFree {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

}  // namespace

CProjectLoader::CProjectLoader(IProjectLoaderDelegate* delegate) : m_Delegate(delegate) {}

// Cancelling first lets the worker stop at its next check instead of finishing the whole copy. The
// join is required: destroying a std::thread that is still joinable ends the program.
CProjectLoader::~CProjectLoader() {
    Cancel();
    Wait();
}

void CProjectLoader::SetTargetPath(const std::string& stagingFolder) { m_TargetPath = stagingFolder; }

void CProjectLoader::SetSourcePath(const std::string& sourceFolder) { m_SourcePath = sourceFolder; }

// Starts the worker and returns without waiting for it. A loader runs once: a second call returns
// false and changes nothing.
bool CProjectLoader::StartForPath(const std::string& sourceFolder) {
    if (m_Started) return false;
    m_Started = true;
    // Trailing slashes are cut so that joined paths get no double slash; "/data/src/" becomes
    // "/data/src", while a lone "/" stays.
    m_SourcePath = sourceFolder;
    while (m_SourcePath.size() > 1 && m_SourcePath.back() == '/') m_SourcePath.pop_back();
    // Set before the thread exists, so the caller sees the loader as running as soon as this
    // returns.
    m_Executing.store(true);
    m_Thread = std::thread([this] {
        IndexFiles();
        // Cleared before the callback, so the delegate finds the loader no longer executing,
        // although the thread itself lives until the callback returns.
        m_Executing.store(false);
        if (m_Delegate) m_Delegate->ProjectLoaderEnded();
    });
    return true;
}

void CProjectLoader::Wait() {
    // A delegate callback runs on the worker, and a thread cannot join itself, so there Wait
    // returns at once.
    if (m_Thread.joinable() && m_Thread.get_id() != std::this_thread::get_id()) m_Thread.join();
}

// Returns a copy made under the lock, so the fields belong together even while the worker goes on.
SLoaderProgress CProjectLoader::Progress() const {
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_Progress;
}

uint64_t CProjectLoader::ProgressStatus() const {
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_Progress.Status;
}

// Keeps the source folder's own name at the front: "/data/src" with "a/b.txt" gives
// "/src/a/b.txt". Appended to the target path this is the place of the copy, and it is also the
// path given to the delegate with the digest.
std::string CProjectLoader::RelativePath(const std::string& sourceFolder, const std::string& inside) {
    std::string out = "/" + LastComponent(sourceFolder);
    if (!inside.empty()) out += "/" + inside;
    return out;
}

void CProjectLoader::Report() {
    if (m_Delegate) m_Delegate->ProjectLoaderChanged();
}

// Does not notify the delegate; callers follow it with Report.
void CProjectLoader::SetStatus(uint64_t status) {
    Update([&](SLoaderProgress& p) { p.Status = status; });
}

void CProjectLoader::IndexFiles() {
    if (!Scan()) return;
    if (!MakeFolders()) return;
    if (!CopyFiles()) return;
    SetStatus(kLoaderFinished);
    Report();
}

bool CProjectLoader::Scan() {
    Update([&](SLoaderProgress& p) {
        p.TotalSize = 0;
        p.TotalFileCount = 0;
        p.Status = kLoaderScanning;
        p.ScanningLocation = m_SourcePath;
        p.CurrentFilePath.clear();
    });
    Report();
    CFd source(::open(m_SourcePath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (source.Get() < 0) {
        VELKO_IMPORT_LOG("ERROR: Unable to read source folder: " << m_SourcePath << " error: " << std::strerror(errno));
        SetStatus(kLoaderFailed);
        Report();
        return false;
    }
    m_Entries.clear();
    if (!Scanning(source.Get(), std::string(), m_Entries)) return false;
    SetStatus(kLoaderScanned);
    Report();
    return true;
}

// Lists a folder depth first, adding a folder before its contents, so MakeFolders meets parents
// before children. A file "a.txt" and a folder "b" holding "c.txt" give "a.txt", "b", "b/c.txt".
// Returns false only when cancelled, with the status already set.
bool CProjectLoader::Scanning(int folderFd, const std::string& inside, std::vector<SEntry>& found) {
    std::vector<std::string> names;
    {
        // closedir also closes the descriptor given to fdopendir, and folderFd is still needed
        // below for fstatat and openat.
        const int listFd = ::dup(folderFd);
        DIR* dir = listFd >= 0 ? ::fdopendir(listFd) : nullptr;
        if (!dir) {
            if (listFd >= 0) ::close(listFd);
            VELKO_IMPORT_LOG("ERROR: Unable to read folder: " << m_SourcePath << "/" << inside);
            return true;  // an unreadable folder holds nothing to copy
        }
        while (const dirent* entry = ::readdir(dir)) {
            // Hidden names, "." and ".." among them, are left out.
            if (entry->d_name[0] != '.') names.emplace_back(entry->d_name);
        }
        ::closedir(dir);
    }
    // readdir promises no order; sorting makes the scan and the copy run in the same order each
    // time.
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
        if (m_Cancelled.load()) {
            SetStatus(kLoaderCancelled);
            Report();
            return false;
        }
        const std::string path = inside.empty() ? name : inside + "/" + name;
        struct stat st {};
        // Links are examined themselves, not their targets, so they count as neither file nor
        // folder and are left out, as are sockets and devices.
        const bool known = ::fstatat(folderFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
        Update([&](SLoaderProgress& p) {
            p.CurrentFilePath = RelativePath(m_SourcePath, path);
            if (known && S_ISREG(st.st_mode)) {
                p.TotalSize += st.st_size;
                p.TotalFileCount += 1;
            }
        });
        if (known && S_ISREG(st.st_mode)) found.push_back({path, false});
        if (known && S_ISDIR(st.st_mode)) found.push_back({path, true});
        Report();
        if (known && S_ISDIR(st.st_mode)) {
            CFd child(::openat(folderFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            // A folder that cannot be opened is skipped without ending the scan; it is already in
            // the list, so it is still created, but empty.
            if (child.Get() >= 0 && !Scanning(child.Get(), path, found)) return false;
        }
    }
    return true;
}

bool CProjectLoader::MakeFolders() {
    const std::string top = LastComponent(m_SourcePath);
    const std::string topCopy = m_TargetPath + "/" + top;
    CFd staging(::open(m_TargetPath.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    bool made = staging.Get() >= 0 && os::IsPlainName(top);
    if (made && ::mkdirat(staging.Get(), top.c_str(), 0755) != 0) {
        struct stat st {};
        // A folder left from before is reused. A file or a link of that name makes the run fail.
        made = errno == EEXIST && ::fstatat(staging.Get(), top.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
               S_ISDIR(st.st_mode);
    }
    if (!made) {
        VELKO_IMPORT_LOG("ERROR: Unable to create directory: " << topCopy << " error: " << std::strerror(errno));
        SetStatus(kLoaderFailed);
        Report();
        return false;
    }
    for (const SEntry& entry : m_Entries) {
        if (!entry.Folder) continue;
        std::vector<std::string> parts = Components(entry.Inside);
        // Entries are relative to the source folder, so its name goes first: "b/c" under "src"
        // becomes "src", "b", "c", walked from the staging folder.
        parts.insert(parts.begin(), top);
        CFd folder(OpenFolderBelow(staging.Get(), parts, true));
        if (folder.Get() < 0) {
            VELKO_IMPORT_LOG("ERROR: Unable to create directory: " << topCopy << "/" << entry.Inside);
            SetStatus(kLoaderFailed);
            Report();
            return false;
        }
    }
    return true;
}

bool CProjectLoader::CopyFiles() {
    Update([](SLoaderProgress& p) {
        p.TotalCompletedBytes = 0;
        p.TotalFilesDone = 0;
    });
    const bool any = std::any_of(m_Entries.begin(), m_Entries.end(), [](const SEntry& e) { return !e.Folder; });
    if (!any) return true;  // finished with nothing to copy
    // If this open fails, OpenFolderBelow cannot duplicate -1, so CopyOne reports the first file
    // as failed.
    CFd staging(::open(m_TargetPath.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    for (const SEntry& entry : m_Entries) {
        if (!entry.Folder && !CopyOne(staging.Get(), entry)) return false;
    }
    return true;
}

bool CProjectLoader::CopyOne(int stagingFd, const SEntry& file) {
    const std::string relative = RelativePath(m_SourcePath, file.Inside);
    const std::string source = m_SourcePath + "/" + file.Inside;
    const std::string copy = m_TargetPath + relative;
    struct stat st {};
    const bool known = ::lstat(source.c_str(), &st) == 0;
    // Saved at once, because the calls before the log line may change errno.
    const int error = errno;
    // Read once, so the status set in the update and the return below cannot disagree if a cancel
    // arrives between them.
    const bool cancelled = m_Cancelled.load();
    Update([&](SLoaderProgress& p) {
        p.Status = kLoaderCopying;
        p.CurrentFilePath = relative;
        p.CurrentFileName = LastComponent(file.Inside);
        p.CurrentFileDone = 0;
        p.ScanningLocation = m_SourcePath;
        p.CurrentFileSize = known ? st.st_size : 0;
        // Starts from copying and is then corrected; a file whose attributes cannot be read counts
        // as failed even if the run was also cancelled.
        if (!known) p.Status = kLoaderFailed;
        if (known && cancelled) p.Status = kLoaderCancelled;
    });
    if (!known) VELKO_IMPORT_LOG("Error retreiving file attributes: " << std::strerror(error));
    Report();
    if (!known || cancelled) return false;

    CFd in(::open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (in.Get() < 0) {
        VELKO_IMPORT_LOG("Cannot open input file " << source);
        SetStatus(kLoaderFailed);
        Report();
        return false;
    }
    // "/src/a/b.txt" splits into the folders "src", "a" and the name "b.txt". The folders are
    // opened without creating them, since MakeFolders has already run.
    std::vector<std::string> parts = Components(relative);
    const std::string name = parts.back();
    parts.pop_back();
    CFd folder(OpenFolderBelow(stagingFd, parts, false));
    // An existing copy is emptied and written again; a link in its place makes the open fail.
    CFd out(folder.Get() < 0 ? -1
                             : ::openat(folder.Get(), name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC,
                                        0644));
    if (out.Get() < 0) {
        VELKO_IMPORT_LOG("Cannot open destination file " << copy);
        SetStatus(kLoaderFailed);
        Report();
        return false;
    }

    std::unique_ptr<EVP_MD_CTX, SDigestFree> digest(EVP_MD_CTX_new());
    // Stays kLoaderCopying as long as all goes well. Any other value ends the loop and is
    // published once, after it.
    uint64_t status = kLoaderCopying;
    if (!digest || EVP_DigestInit_ex(digest.get(), EVP_md5(), nullptr) != 1) {
        VELKO_IMPORT_LOG("ERROR: MD5 digest unavailable for " << source);
        status = kLoaderFailed;
    }
    std::vector<unsigned char> block(kBlockSize);
    while (status == kLoaderCopying) {
        const ssize_t got = ::read(in.Get(), block.data(), block.size());
        if (got < 0) {
            // A signal interrupted the read before any data came, so it is simply tried again.
            if (errno == EINTR) continue;
            VELKO_IMPORT_LOG("Error reading file: " << source << " error: " << std::strerror(errno));
            status = kLoaderFailed;
            break;
        }
        if (got == 0) break;
        // Checked for each block, so a large file does not hold up a cancel until its end.
        if (m_Cancelled.load()) {
            VELKO_IMPORT_LOG("Copy aborted: " << source);
            status = kLoaderCancelled;
            break;
        }
        // The digest takes the same buffer that is written next, so the file is read only once.
        EVP_DigestUpdate(digest.get(), block.data(), static_cast<size_t>(got));
        ssize_t written = 0;
        // write may take fewer bytes than asked, so the rest is offered again from where it
        // stopped.
        while (written < got) {
            const ssize_t n = ::write(out.Get(), block.data() + written, static_cast<size_t>(got - written));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            written += n;
        }
        if (written < got) {
            VELKO_IMPORT_LOG("ERROR: Error writing copy file: " << copy << " : " << std::strerror(errno));
            status = kLoaderFailed;
            break;
        }
        // Counted only after the whole block is written, so progress does not run ahead of the
        // copy.
        Update([&](SLoaderProgress& p) {
            p.CurrentFileDone += got;
            p.TotalCompletedBytes += got;
        });
        Report();
    }
    in.Reset(-1);
    // A write error the file system reports only when the copy is closed fails the copy too.
    if (status == kLoaderCopying && ::close(out.Release()) != 0) {
        VELKO_IMPORT_LOG("ERROR: Error writing copy file: " << copy << " : " << std::strerror(errno));
        status = kLoaderFailed;
    }
    if (status != kLoaderCopying) {
        SetStatus(status);
        Report();
        return false;
    }
    unsigned char md[EVP_MAX_MD_SIZE];
    // Receives the digest's real size; the buffer has room for the largest digest the library
    // knows.
    unsigned length = 0;
    EVP_DigestFinal_ex(digest.get(), md, &length);
    Update([](SLoaderProgress& p) { p.TotalFilesDone += 1; });
    // The delegate can refuse the digest by returning false, which fails the whole run and not
    // just this file. Without a delegate the digest is dropped and the copy still counts as done.
    if (m_Delegate && !m_Delegate->Md5Calculated(Hex(md, length), relative)) {
        VELKO_IMPORT_LOG("ERROR: Digest not recorded: " << copy);
        SetStatus(kLoaderFailed);
        Report();
        return false;
    }
    Report();
    return true;
}

}  // namespace velko::statusapp
