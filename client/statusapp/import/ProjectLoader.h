#pragma once
// The project loader: fills a project import's staging folder from a folder the user already
// has. On a thread of its own it scans the source folder (hidden names and anything that is
// neither a folder nor a regular file skipped), recreates its folder tree inside the staging
// folder, and copies every file there while computing its MD5 over the same 64 KiB blocks, so
// each file is read once. Every step is reported to the delegate; each digest is handed over for
// the import database.
//
// A copy's relative path is "/" + the source folder's name + the path inside it (source Docs,
// entry Letters/x.txt: "/Docs/Letters/x.txt"); the copy is the staging folder joined with it.
//
// Threads: Start, Cancel, Wait and the getters from any thread (the window's); the work and
// every delegate call on the loader's thread. The progress values are kept together under one
// lock and read as one snapshot, so a reader never sees a file count from one moment and a byte
// count from another. Cancelling is checked before each entry of the scan, before each file and
// before each block. A loader runs once.
//
// Safety: everything made in the staging folder is made below an open descriptor of it, one
// component at a time with O_NOFOLLOW, so a link placed inside the staging folder (or a source
// name such as "..") never leads a copy or a folder elsewhere. Source files are opened without
// following a link in their last component.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace velko::statusapp {

enum EProgressStatus : uint64_t {
    kLoaderScanning = 0,
    kLoaderScanned = 1,
    kLoaderCopying = 2,
    kLoaderFinished = 3,
    kLoaderCancelled = 4,
    kLoaderFailed = 5,
};

// The progress as one consistent snapshot.
struct SLoaderProgress {
    uint64_t Status = kLoaderScanning;
    std::string ScanningLocation;
    std::string CurrentFileName;
    std::string CurrentFilePath;
    int64_t CurrentFileDone = 0;
    int64_t CurrentFileSize = 0;
    int64_t TotalCompletedBytes = 0;
    int64_t TotalSize = 0;
    int64_t TotalFileCount = 0;
    int64_t TotalFilesDone = 0;
};

class IProjectLoaderDelegate {
public:
    virtual ~IProjectLoaderDelegate() = default;
    // After every change of the status or the counters (the delegate reads Progress()).
    virtual void ProjectLoaderChanged() = 0;
    // Once per file copied completely: 32 lower-case hexadecimal characters. false: the digest
    // could not be kept, and the run ends failed (status 5).
    virtual bool Md5Calculated(const std::string& md5, const std::string& relativePath) = 0;
    // The last thing the thread does, after its final report: Wait() then returns at once.
    virtual void ProjectLoaderEnded() {}
};

class CProjectLoader {
public:
    static constexpr size_t kBlockSize = 65536;

    // The delegate is not owned and must outlive the thread (the destructor waits for it).
    explicit CProjectLoader(IProjectLoaderDelegate* delegate);
    // Cancels and waits for the thread.
    ~CProjectLoader();
    CProjectLoader(const CProjectLoader&) = delete;
    CProjectLoader& operator=(const CProjectLoader&) = delete;

    void SetTargetPath(const std::string& stagingFolder);
    void SetSourcePath(const std::string& sourceFolder);
    // Stores the source and starts the thread; false when it ran already.
    bool StartForPath(const std::string& sourceFolder);
    void Cancel() { m_Cancelled.store(true); }
    // The thread is running (started and has not ended yet).
    bool IsExecuting() const { return m_Executing.load(); }
    // Waits for the thread to end (at once after ProjectLoaderEnded); not from the thread itself.
    void Wait();

    SLoaderProgress Progress() const;
    uint64_t ProgressStatus() const;

    // "/" + the source folder's name + the path inside it.
    static std::string RelativePath(const std::string& sourceFolder, const std::string& inside);

private:
    struct SEntry {
        std::string Inside;  // below the source folder, "/"-separated
        bool Folder = false;
    };

    void IndexFiles();
    bool Scan();
    bool MakeFolders();
    bool CopyFiles();
    // false: stop (status 4 or 5 set and reported).
    bool CopyOne(int stagingFd, const SEntry& file);
    bool Scanning(int folderFd, const std::string& inside, std::vector<SEntry>& found);
    void Report();
    template <class F>
    void Update(F&& change) {
        std::lock_guard<std::mutex> lock(m_Mutex);
        change(m_Progress);
    }
    void SetStatus(uint64_t status);

    IProjectLoaderDelegate* m_Delegate;
    std::string m_TargetPath;
    std::string m_SourcePath;
    std::vector<SEntry> m_Entries;  // the thread's own

    mutable std::mutex m_Mutex;
    SLoaderProgress m_Progress;  // under m_Mutex

    std::atomic<bool> m_Cancelled{false};
    std::atomic<bool> m_Executing{false};
    bool m_Started = false;  // the starting thread's
    std::thread m_Thread;
};

}  // namespace velko::statusapp
