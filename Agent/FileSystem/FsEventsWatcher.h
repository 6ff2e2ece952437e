#pragma once
// One watched folder tree, reported per changed folder: the backup storages' controllers use it
// for their roots, the two-way sync module for its projects. On Linux it is an inotify tree
// (platform/fsevents/InotifyTree.h): a watch per accepted folder, events gathered for kLatency
// seconds and reported once per folder, new folders watched before they are reported recursive,
// a lost event queue reported as the root recursive. A client that asks for file reports gets,
// for a folder whose events all named files, those files instead of the folder.
//
// The per-user limits of inotify are logged so that a user can act on them: the instance limit
// (fs.inotify.max_user_instances) when a tree cannot start, the watch limit
// (fs.inotify.max_user_watches) once per process when folders stay unwatched; the client learns
// of each unwatched folder so it can list it periodically instead.
//
// Threads: Initialize and Halt from any thread; the client is called on the given loop's thread.
// After Halt returns the client is not called again and no call to it is under way (unless Halt
// runs inside that call). The loop must outlive Halt.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/runtime/RunLoop.h"
#include "platform/fsevents/InotifyTree.h"

namespace velko {

class CFsEventsWatcherClient {
public:
    virtual void OnWatcherNotifyPathChanged(const std::string& path, bool recursive) = 0;
    // A folder of the tree that sends no events (the watch limit, a folder it may not read);
    // nothing below it is reported until it is listed by other means.
    virtual void OnWatcherNotifyPathUnwatched(const std::string& path) { (void)path; }
    // Only these entries of folder changed (file reports): each present one was created or
    // changed, each absent one went. Without an override, the folder is reported.
    virtual void OnWatcherNotifyFilesChanged(const std::string& folder, const std::vector<std::string>& names) {
        (void)names;
        OnWatcherNotifyPathChanged(folder, false);
    }
    // A file whose content may have settled (closed after writing, moved to its name, found in
    // a folder that just arrived), told at once; the folder's report still follows. Only when
    // asked for (NotifySettledFiles).
    virtual void OnWatcherNotifyFileSettled(const std::string& path) { (void)path; }

protected:
    ~CFsEventsWatcherClient() = default;
};

class CFsEventsWatcher : private platform::IInotifyTreeClient {
public:
    // Whether a folder below the root is watched (and its changes reported), and whether a
    // file's change reports its folder. Empty: everything. Called on the watcher's threads.
    using Filter = platform::CInotifyTree::Filter;
    static constexpr double kLatency = 3.0;

    CFsEventsWatcher() = default;
    ~CFsEventsWatcher();  // halts
    CFsEventsWatcher(const CFsEventsWatcher&) = delete;
    CFsEventsWatcher& operator=(const CFsEventsWatcher&) = delete;

    static bool IsFrameworkAvailable() { return true; }

    // Watches path (one trailing "/" is dropped) and reports to client on loop's thread; with
    // fileReports, folders by up to that many changed files each (0: folders only). False,
    // logged, when the tree could not be started.
    bool Initialize(CRunLoop& loop, std::string path, CFsEventsWatcherClient* client, Filter filter = {},
                    size_t fileReports = 0);
    void Halt();
    // Before Initialize: the client hears of settled files.
    void NotifySettledFiles(bool on) { m_SettledNotices = on; }
    bool IsRunning() const { return m_Tree != nullptr; }
    // Folders watched now (the dump, tests).
    size_t WatchCount() const { return m_Tree ? m_Tree->WatchCount() : 0; }
    // Folders waiting for the end of their latency window.
    size_t PendingCount() const { return m_Tree ? m_Tree->PendingCount() : 0; }

    // Tests: where new watchers take their events from (null: the kernel); the watch-limit
    // notice may be logged again.
    using SourceFactory = std::function<std::unique_ptr<platform::IInotifySource>()>;
    static void SetSourceFactoryForTests(SourceFactory factory);
    // A new source for a tree: the tests' factory's, else null (the kernel's).
    static std::unique_ptr<platform::IInotifySource> MakeSource();
    static void ResetWatchLimitNoticeForTests();

private:
    void OnTreeFolderChanged(const std::string& path, bool recursive) override;
    void OnTreeFolderUnwatched(const std::string& path, int err) override;
    void OnTreeFilesChanged(const std::string& folder, const std::vector<std::string>& names) override;
    void OnTreeFileSettled(const std::string& path) override;

    std::unique_ptr<platform::CInotifyTree> m_Tree;
    bool m_SettledNotices = false;
    CFsEventsWatcherClient* m_Client = nullptr;  // set before the tree starts, cleared after it stopped
};

// The log lines that tell how to raise inotify's per-user limits.
std::string WatchLimitAdvice();
std::string InstanceLimitAdvice();

}  // namespace velko
