/*
 * Walks folders on a worker thread and reports the bytes of the files the filters let through. The
 * back of the request list works as a stack: a folder that was read is put back marked finished,
 * its subfolders go on top, and when it comes up again its subtree is done. Callers add, cancel
 * and change filters under m_Lock, and m_Condition tells the worker there is something to look at.
 * Reports leave through the post function and are dropped if the request was cancelled or the task
 * destroyed before they run. Requests are accepted only between start and stop.
 */
#include "client/common/backup/FolderScannerTask.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <limits>

#include "client/common/FilterSettings.h"
#include "client/common/backup/FileSystemItem.h"
#include "common/base/Logger.h"
#include "common/config/Wildcard.h"

namespace velko::client::backup {

namespace {

constexpr int64_t kNoSizeLimit = std::numeric_limits<int64_t>::max();

class CDiskFolderReader : public IScanFolderReader {
public:
    bool Read(const std::string& path, dev_t& device, ino_t& inode, std::vector<SScanEntry>& entries) override {
        // O_DIRECTORY makes open fail on anything but a folder. The identity is read from the open
        // descriptor, so it belongs to the very folder listed, even if the path is replaced
        // meanwhile.
        int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) return false;
        struct stat st {};
        if (fstat(fd, &st) != 0) {
            close(fd);
            return false;
        }
        device = st.st_dev;
        inode = st.st_ino;
        // On success dir owns fd and closedir closes both; only after a failure must fd be closed
        // here.
        DIR* dir = fdopendir(fd);
        if (!dir) {
            close(fd);
            return false;
        }
        while (dirent* e = readdir(dir)) {
            // Drops "." and "..", which would lead the walk back into itself, together with the
            // hidden names.
            if (e->d_name[0] == '.') continue;
            SScanEntry entry;
            entry.name = e->d_name;
            unsigned char type = e->d_type;
            if (type == DT_LNK) {
                entry.kind = SScanEntry::kLink;
            } else if (type == DT_DIR) {
                entry.kind = SScanEntry::kFolder;
            } else if (type == DT_REG || type == DT_UNKNOWN) {
                // A regular file needs this for its size, and DT_UNKNOWN, which some file systems
                // give, for its kind. AT_SYMLINK_NOFOLLOW keeps a link from being taken for its
                // target. An entry gone since readdir is skipped.
                struct stat est {};
                if (fstatat(dirfd(dir), e->d_name, &est, AT_SYMLINK_NOFOLLOW) != 0) continue;
                if (S_ISREG(est.st_mode)) {
                    entry.kind = SScanEntry::kFile;
                    entry.size = est.st_size;
                } else if (S_ISDIR(est.st_mode)) {
                    entry.kind = SScanEntry::kFolder;
                } else if (S_ISLNK(est.st_mode)) {
                    entry.kind = SScanEntry::kLink;
                }
            }
            entries.push_back(std::move(entry));
        }
        closedir(dir);
        return true;
    }
};

}  // namespace

std::unique_ptr<IScanFolderReader> CreateDiskFolderReader() { return std::make_unique<CDiskFolderReader>(); }

// Holds for path itself and what lies below it: cancelling "/a" takes "/a/b" along, cancelling
// "/a/b" leaves "/a".
bool zmr_FolderScannerRequest::belongsToPath(const std::string& path) const { return PathLiesUnder(m_Path, path); }

zmr_FolderScannerTask::zmr_FolderScannerTask(zmr_FolderScannerListener* listener, TPost post,
                                             std::unique_ptr<IScanFolderReader> reader)
    : m_Shared(std::make_shared<SShared>(SShared{listener})),
      m_Post(std::move(post)),
      m_Reader(reader ? std::move(reader) : CreateDiskFolderReader()),
      m_IncludeFilters(std::make_shared<zmr_FilterList>(true)),
      m_ExcludeFilters(std::make_shared<zmr_FilterList>(false)),
      m_ExcludedFolderPatterns(std::make_shared<std::vector<std::unique_ptr<config::CWildcard>>>()),
      m_MaxFileSize(kNoSizeLimit) {}

// stop joins the worker first, so nothing is posted afterwards. The listener pointer has no lock,
// so this must run on the thread that runs the posted reports.
zmr_FolderScannerTask::~zmr_FolderScannerTask() {
    stop();
    // Reports still on their way find no listener.
    m_Shared->listener = nullptr;
}

void zmr_FolderScannerTask::start() {
    std::unique_lock lock(m_Lock);
    if (!m_Stopped) return;
    // A worker that was stopped ends on its own; it is joined before the next one starts.
    if (m_Worker.joinable()) {
        // The old worker needs m_Lock to see that it was stopped; joining while holding it would
        // deadlock.
        lock.unlock();
        m_Worker.join();
        lock.lock();
    }
    m_Stopped = false;
    m_Worker = std::thread([this] { workerLoop(); });
}

void zmr_FolderScannerTask::stop() {
    {
        std::lock_guard lock(m_Lock);
        if (!m_Stopped) {
            m_Stopped = true;
            // Clearing the list is not enough: reports already posted hold their request and look
            // at this mark when they run.
            for (auto& r : m_Requests) r->m_Cancelled = true;
            if (m_Current) m_Current->m_Cancelled = true;
            m_Requests.clear();
            // An idle worker sleeps until this is 1, and the join below would wait for it forever.
            m_Condition = 1;
        }
    }
    m_Wake.notify_all();
    if (m_Worker.joinable()) m_Worker.join();
}

void zmr_FolderScannerTask::requestComputePath(const std::string& path, std::shared_ptr<const void> object) {
    {
        std::lock_guard lock(m_Lock);
        if (m_Stopped) return;
        auto request = std::make_shared<zmr_FolderScannerRequest>(path, std::move(object));
        for (const auto& r : m_Requests) {
            if (r->isEqual(*request)) return;
        }
        // Subfolders share this set, but each call here starts a new one, so two overlapping
        // requests both count their common folders.
        request->m_Visited = std::make_shared<std::set<std::pair<dev_t, ino_t>>>();
        // The worker takes from the back, so the front is the end of the line. After A and then B
        // the list is [B, A]; A's subfolders are pushed at the back, so A is done before B starts.
        m_Requests.insert(m_Requests.begin(), std::move(request));
        m_Condition = 1;
    }
    m_Wake.notify_all();
}

bool zmr_FolderScannerTask::cancelRequestForPath(const std::string& path) {
    std::lock_guard lock(m_Lock);
    bool any = false;
    for (auto& r : m_Requests) {
        if (r->belongsToPath(path)) {
            r->m_Cancelled = true;
            any = true;
        }
    }
    // This also drops the pending finish report of folders already read. Folders above path stay
    // and still finish.
    m_Requests.erase(std::remove_if(m_Requests.begin(), m_Requests.end(), [](const auto& r) { return r->m_Cancelled; }),
                     m_Requests.end());
    // The folder being read: its size report and its subfolders are no longer wanted.
    if (m_Current && m_Current->belongsToPath(path)) {
        m_Current->m_Cancelled = true;
        any = true;
    }
    return any;
}

void zmr_FolderScannerTask::cancelAllRequests() {
    {
        std::lock_guard lock(m_Lock);
        for (auto& r : m_Requests) r->m_Cancelled = true;
        if (m_Current) m_Current->m_Cancelled = true;
        m_Requests.clear();
        // Makes a scan under way drop the subfolders it has found but not yet queued.
        m_CancelAllCalled = true;
        m_Condition = 1;
    }
    m_Wake.notify_all();
}

void zmr_FolderScannerTask::reloadFilterSettings(const zmr_FilterSettings& settings) {
    // Zero or less means no limit. The cast comes before the product, as 2048 MB is 2147483648
    // bytes, one more than int32_t holds.
    int32_t mb = settings.maxFileSize();
    setFilters(std::make_shared<zmr_FilterList>(settings.includeFilterList()),
               std::make_shared<zmr_FilterList>(settings.excludeFilterList()),
               zmr_FilterSettings::excludedFolderPatterns(),
               mb <= 0 ? kNoSizeLimit : static_cast<int64_t>(mb) * 1048576);
}

void zmr_FolderScannerTask::setFilters(std::shared_ptr<const zmr_FilterList> include,
                                       std::shared_ptr<const zmr_FilterList> exclude,
                                       std::vector<std::string> folderPatterns, int64_t maxFileSize) {
    // Compiled before the lock is taken, so the worker is not held up. New filters apply from the
    // next request it takes.
    auto compiled = std::make_shared<std::vector<std::unique_ptr<config::CWildcard>>>();
    for (const auto& p : folderPatterns) compiled->push_back(std::make_unique<config::CWildcard>(p, true));
    std::lock_guard lock(m_Lock);
    m_IncludeFilters = std::move(include);
    m_ExcludeFilters = std::move(exclude);
    m_ExcludedFolderPatterns = std::move(compiled);
    m_MaxFileSize = maxFileSize;
}

void zmr_FolderScannerTask::post(std::function<void(zmr_FolderScannerListener&)> call, TRequest request) {
    if (!m_Post) return;
    // Both checks happen when the call runs, so a cancel made after posting still silences it. It
    // holds m_Shared and not the task, which may be gone by then.
    m_Post([shared = m_Shared, call = std::move(call), request = std::move(request)] {
        if (!shared->listener) return;
        if (request && request->m_Cancelled) return;
        call(*shared->listener);
    });
}

// A request comes by twice: unfinished, to be read, and finished, once all that was pushed above
// it is gone. Null ends the thread.
void zmr_FolderScannerTask::workerLoop() {
    while (TRequest request = waitNextRequest()) {
        if (request->isFinished()) {
            bool stopped;
            {
                std::lock_guard lock(m_Lock);
                stopped = m_Stopped;
            }
            if (!stopped) post([request](zmr_FolderScannerListener& l) { l.folderSubtreeScanFinished(*request); }, request);
        } else {
            performFolderScan(request);
        }
    }
}

zmr_FolderScannerTask::TRequest zmr_FolderScannerTask::waitNextRequest() {
    std::unique_lock lock(m_Lock);
    m_Current.reset();
    for (;;) {
        m_Wake.wait(lock, [this] { return m_Condition == 1; });
        if (m_Stopped) return nullptr;
        if (!m_Requests.empty()) {
            // The scan reads these without the lock. Holding the pointers keeps the old lists
            // alive when setFilters puts in new ones.
            m_RetainedInclude = m_IncludeFilters;
            m_RetainedExclude = m_ExcludeFilters;
            m_RetainedPatterns = m_ExcludedFolderPatterns;
            m_RetainedMaxFileSize = m_MaxFileSize;
            TRequest r = std::move(m_Requests.back());
            m_Requests.pop_back();
            m_Scanning = true;
            m_Current = r;
            return r;
        }
        // The list has run empty. The end is reported once, and only if a request was taken since
        // the last report.
        bool wasScanning = m_Scanning;
        m_Scanning = false;
        // Must be cleared before the lock is released: a request added during the post sets it to
        // 1 again, and the next wait returns at once.
        m_Condition = 0;
        if (wasScanning) {
            lock.unlock();
            post([](zmr_FolderScannerListener& l) { l.folderScanningFinished(); }, nullptr);
            lock.lock();
        }
    }
}

void zmr_FolderScannerTask::performFolderScan(const TRequest& request) {
    const std::string& path = request->path();
    if (IsSystemTree(path)) return;
    dev_t device = 0;
    ino_t inode = 0;
    std::vector<SScanEntry> entries;
    if (!m_Reader->Read(path, device, inode, entries)) return;
    // A folder met again in this walk (a bind mount, a loop) adds nothing a second time.
    if (request->m_Visited && !request->m_Visited->insert({device, inode}).second) return;
    {
        std::lock_guard lock(m_Lock);
        // If this is set again at the check below, cancelAllRequests came in between. An earlier
        // call is not lost, since it also marked the request.
        m_CancelAllCalled = false;
        request->setFinished();
        // Queued before its subfolders, it lies below them and comes up after them.
        if (!request->m_Cancelled) m_Requests.push_back(request);
    }
    // Without the special case a child of "/" would be "//proc", which a byte-for-byte comparison
    // does not take for "/proc".
    std::string prefix = path == "/" ? std::string("/") : path + "/";
    int64_t total = 0;
    std::vector<TRequest> found;
    for (const auto& e : entries) {
        if (e.kind == SScanEntry::kFile) {
            int type = 0;
            // A file of exactly the limit still counts. Below, an exclude match wins over an
            // include match.
            if (e.size > m_RetainedMaxFileSize) continue;
            if (!m_RetainedInclude->isIncluded(e.name, &type)) continue;
            if (m_RetainedExclude->isIncluded(e.name, &type)) continue;
            total += e.size;
        } else if (e.kind == SScanEntry::kFolder) {
            std::string child = prefix + e.name;
            if (IsSystemTree(child) || IsMountRoot(child)) continue;
            if (!m_RetainedPatterns->empty()) {
                // The patterns see the folder with a slash at its end, as in "/home/u/Cache/". A
                // match leaves out its whole subtree.
                std::string withSlash = child + "/";
                bool hidden = false;
                for (const auto& w : *m_RetainedPatterns) hidden = hidden || w->Matches(withSlash);
                if (hidden) continue;
            }
            auto sub = std::make_shared<zmr_FolderScannerRequest>(child, request->object());
            sub->m_Visited = request->m_Visited;
            found.push_back(std::move(sub));
        }
    }
    bool stopped;
    {
        std::lock_guard lock(m_Lock);
        if (m_CancelAllCalled || request->m_Cancelled) {
            m_CancelAllCalled = false;
        } else {
            // Reversed, so that the first entry ends on top. For a with b and c the list becomes
            // [a, c, b]: b is read, then c, then a finishes.
            for (auto it = found.rbegin(); it != found.rend(); ++it) m_Requests.push_back(*it);
        }
        m_Condition = 1;
        stopped = m_Stopped;
    }
    // Covers the folder's own files only, as subfolders report theirs. It is set before the post
    // because the posted call may read it at once.
    request->setSize(total);
    if (!stopped) post([request](zmr_FolderScannerListener& l) { l.folderScanResult(*request); }, request);
}

}  // namespace velko::client::backup
