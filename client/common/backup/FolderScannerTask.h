#pragma once
// zmr_FolderScannerTask: how many bytes each selected folder would add to the backup under the
// account's filters, counted on one worker thread. The owner queues one request per topmost
// selected folder; the worker walks it depth first, one request per subfolder, and reports each
// folder's own byte count, the end of each subtree and the moment the queue runs dry to a
// listener on the owner's thread, without waiting for it.
//
// The walk stays off the kernel's trees (/proc, /sys, /dev, /run) and, from "/", off the mount
// roots (other volumes are requests of their own); links and names beginning with "." are
// skipped, and a folder met twice in one walk (the same device and inode, say through a bind
// mount) is read once.
//
// Reports travel to the owner's thread through the post function. A report of a request that
// the owner cancelled before it arrived is dropped there, so that after a cancel no stale size
// reaches the tree.
//
// Threads: every member is called on the owner's thread; the worker touches the queue, the flags
// and the filters only under the lock, and reads the filters through its own copies, refreshed
// each time it takes a request.
#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "client/common/FilenameFilter.h"

namespace velko::client {
class zmr_FilterSettings;
}
namespace velko::config {
class CWildcard;
}

namespace velko::client::backup {

class zmr_FileSystemItem;

// The context the selection window attaches to its requests.
struct zmr_ScanInfo {
    zmr_FileSystemItem* item;
    size_t pathOffset;  // where the part below the item begins: 1 for "/", else its length + 1
};

class zmr_FolderScannerRequest {
public:
    zmr_FolderScannerRequest(std::string path, std::shared_ptr<const void> object)
        : m_Path(std::move(path)), m_Object(std::move(object)) {}

    const std::string& path() const { return m_Path; }
    const std::shared_ptr<const void>& object() const { return m_Object; }
    int64_t size() const { return m_Size; }
    void setSize(int64_t size) { m_Size = size; }
    bool isFinished() const { return m_Finished; }
    void setFinished() { m_Finished = true; }
    bool isEqual(const zmr_FolderScannerRequest& other) const {
        return m_Path == other.m_Path && m_Object == other.m_Object;
    }
    bool belongsToPath(const std::string& path) const;

private:
    friend class zmr_FolderScannerTask;
    std::string m_Path;
    std::shared_ptr<const void> m_Object;
    int64_t m_Size = 0;
    bool m_Finished = false;
    // Set on the owner's thread by a cancel; reports of a cancelled request are dropped.
    bool m_Cancelled = false;
    // The folders this walk has read, shared by a top-level request and its subfolders.
    std::shared_ptr<std::set<std::pair<dev_t, ino_t>>> m_Visited;
};

class zmr_FolderScannerListener {
public:
    virtual ~zmr_FolderScannerListener() = default;
    virtual void folderScanResult(const zmr_FolderScannerRequest& request) = 0;
    virtual void folderSubtreeScanFinished(const zmr_FolderScannerRequest& request) = 0;
    virtual void folderScanningFinished() = 0;
};

// What the walk sees of a folder; tests give their own.
struct SScanEntry {
    enum EKind { kFile, kFolder, kLink, kOther };
    std::string name;
    EKind kind = kOther;
    int64_t size = 0;
};
class IScanFolderReader {
public:
    virtual ~IScanFolderReader() = default;
    // False when the folder cannot be opened; else its identity and its entries.
    virtual bool Read(const std::string& path, dev_t& device, ino_t& inode, std::vector<SScanEntry>& entries) = 0;
};
std::unique_ptr<IScanFolderReader> CreateDiskFolderReader();

class zmr_FolderScannerTask {
public:
    // Hands a function to the owner's thread; callable from any thread.
    using TPost = std::function<void(std::function<void()>)>;

    zmr_FolderScannerTask(zmr_FolderScannerListener* listener, TPost post,
                          std::unique_ptr<IScanFolderReader> reader = nullptr);
    ~zmr_FolderScannerTask();
    zmr_FolderScannerTask(const zmr_FolderScannerTask&) = delete;
    zmr_FolderScannerTask& operator=(const zmr_FolderScannerTask&) = delete;

    void start();
    void stop();
    void requestComputePath(const std::string& path, std::shared_ptr<const void> object = nullptr);
    // Drops queued requests at or below path; true when any was dropped.
    bool cancelRequestForPath(const std::string& path);
    void cancelAllRequests();
    void reloadFilterSettings(const zmr_FilterSettings& settings);
    // The same, for tests and the set-up program: the lists, folder patterns and limit in bytes.
    void setFilters(std::shared_ptr<const zmr_FilterList> include, std::shared_ptr<const zmr_FilterList> exclude,
                    std::vector<std::string> folderPatterns, int64_t maxFileSize);

private:
    using TRequest = std::shared_ptr<zmr_FolderScannerRequest>;
    // Compiled once when set; only the worker matches with them.
    using TPatterns = std::shared_ptr<const std::vector<std::unique_ptr<config::CWildcard>>>;
    struct SShared {
        zmr_FolderScannerListener* listener;
    };

    void workerLoop();
    TRequest waitNextRequest();
    void performFolderScan(const TRequest& request);
    void post(std::function<void(zmr_FolderScannerListener&)> call, TRequest request);

    std::shared_ptr<SShared> m_Shared;
    TPost m_Post;
    std::unique_ptr<IScanFolderReader> m_Reader;
    std::thread m_Worker;

    std::mutex m_Lock;
    std::condition_variable m_Wake;
    int m_Condition = 0;
    std::vector<TRequest> m_Requests;
    TRequest m_Current;
    bool m_Stopped = true;
    bool m_Scanning = false;
    bool m_CancelAllCalled = false;
    std::shared_ptr<const zmr_FilterList> m_IncludeFilters;
    std::shared_ptr<const zmr_FilterList> m_ExcludeFilters;
    TPatterns m_ExcludedFolderPatterns;
    int64_t m_MaxFileSize;

    // The worker's own copies.
    std::shared_ptr<const zmr_FilterList> m_RetainedInclude;
    std::shared_ptr<const zmr_FilterList> m_RetainedExclude;
    TPatterns m_RetainedPatterns;
    int64_t m_RetainedMaxFileSize = 0;
};

}  // namespace velko::client::backup
