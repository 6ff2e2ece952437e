/*
 * Ties one inotify tree to one client. Initialize builds and starts the tree, whose reports then
 * arrive in the OnTree methods, are mostly logged, and go on to the client until Halt stops the
 * tree. Start errors and unwatched folders are turned into log lines, with advice where a limit of
 * inotify is the cause. Watchers share two things across the process: the source factory under its
 * lock, and the flag that keeps the watch-limit notice from repeating.
 */
#include "Agent/FileSystem/FsEventsWatcher.h"

#include <errno.h>
#include <string.h>

#include <atomic>
#include <mutex>

#include "common/base/Logger.h"
#include "common/text/LogText.h"

namespace velko {

namespace {

std::mutex g_FactoryLock;
// Guarded by g_FactoryLock; made on first use and never destroyed.
CFsEventsWatcher::SourceFactory& Factory() {
    static CFsEventsWatcher::SourceFactory* factory = new CFsEventsWatcher::SourceFactory;
    return *factory;
}
std::atomic<bool> g_WatchLimitLogged{false};

std::string ErrorText(int err) {
    char buffer[128];
    // This is the GNU strerror_r, which may return a fixed string and leave buffer unused, so the
    // returned pointer is what counts.
    return strerror_r(err, buffer, sizeof buffer);
}

}  // namespace

std::string WatchLimitAdvice() {
    return "the inotify watch limit fs.inotify.max_user_watches is too low for the watched folders; "
           "folders beyond it are only rescanned every 15 minutes. Raise it now with "
           "'sudo sysctl fs.inotify.max_user_watches=524288' and keep it with the line "
           "'fs.inotify.max_user_watches=524288' in a file of /etc/sysctl.d/ (for example "
           "/etc/sysctl.d/90-inotify.conf)";
}

std::string InstanceLimitAdvice() {
    return "the inotify instance limit fs.inotify.max_user_instances is reached; raise it now with "
           "'sudo sysctl fs.inotify.max_user_instances=1024' and keep it with the line "
           "'fs.inotify.max_user_instances=1024' in a file of /etc/sysctl.d/ (for example "
           "/etc/sysctl.d/90-inotify.conf)";
}

CFsEventsWatcher::~CFsEventsWatcher() { Halt(); }

void CFsEventsWatcher::SetSourceFactoryForTests(SourceFactory factory) {
    std::lock_guard<std::mutex> g(g_FactoryLock);
    Factory() = std::move(factory);
}

std::unique_ptr<platform::IInotifySource> CFsEventsWatcher::MakeSource() {
    std::lock_guard<std::mutex> g(g_FactoryLock);
    // The factory runs with g_FactoryLock held, so it must not call MakeSource or
    // SetSourceFactoryForTests itself.
    return Factory() ? Factory()() : nullptr;
}

void CFsEventsWatcher::ResetWatchLimitNoticeForTests() { g_WatchLimitLogged = false; }

bool CFsEventsWatcher::Initialize(CRunLoop& loop, std::string path, CFsEventsWatcherClient* client, Filter filter,
                                  size_t fileReports) {
    Halt();
    // "/a/b/" becomes "/a/b", while "/" is kept, since dropping its slash would leave an empty
    // path.
    if (path.size() > 1 && path.back() == '/') path.pop_back();
    auto tree = std::make_unique<platform::CInotifyTree>(MakeSource());
    tree->SetFileReports(fileReports);
    tree->SetSettledFileNotices(m_SettledNotices);
    if (!loop) {
        VLOG(1, "Cannot create FSEvents stream for " << LogText(path) << ": no run loop");
        return false;
    }
    // Set before Start because reports can come on the loop's thread before Start has returned;
    // without a client they would be dropped.
    m_Client = client;
    int err = tree->Start(*loop.Get(), path, kLatency, std::move(filter), this);
    if (err == EMFILE) {
        VLOG(1, "Cannot create FSEvents stream for " << LogText(path) << ": " << InstanceLimitAdvice());
    } else if (err == ENOSPC) {
        VLOG(1, "Cannot start FSEvents stream for " << LogText(path) << ": " << WatchLimitAdvice());
    } else if (err) {
        VLOG(1, "Cannot start FSEvents stream for " << LogText(path) << ": " << ErrorText(err));
    }
    if (err) {
        m_Client = nullptr;
        return false;
    }
    // The tree is kept only once it runs, so IsRunning stays false after a failed start.
    m_Tree = std::move(tree);
    VLOG(4, "FSEvents watcher started for " << LogText(path));
    return true;
}

void CFsEventsWatcher::Halt() {
    // Without a tree there is nothing to stop, so Halt may be repeated, and the destructor may
    // follow an explicit Halt.
    if (!m_Tree) return;
    // Stop waits for a delivery under way, so the client is released only after it.
    m_Tree->Stop();
    m_Tree.reset();
    m_Client = nullptr;
}

void CFsEventsWatcher::OnTreeFolderChanged(const std::string& path, bool recursive) {
    VLOG(4, "watcher: flags {" << (recursive ? " recurse" : "") << "}: " << LogText(path));
    if (m_Client) m_Client->OnWatcherNotifyPathChanged(path, recursive);
}

void CFsEventsWatcher::OnTreeFilesChanged(const std::string& folder, const std::vector<std::string>& names) {
    VLOG(4, "watcher: files {" << names.size() << "}: " << LogText(folder));
    if (m_Client) m_Client->OnWatcherNotifyFilesChanged(folder, names);
}

void CFsEventsWatcher::OnTreeFileSettled(const std::string& path) {
    if (m_Client) m_Client->OnWatcherNotifyFileSettled(path);
}

void CFsEventsWatcher::OnTreeFolderUnwatched(const std::string& path, int err) {
    if (err == ENOSPC) {
        // exchange returns the earlier value, so even with several loops reporting at once just
        // one call logs the advice. Later folders over the limit are not logged, but the client
        // still hears of each below.
        if (!g_WatchLimitLogged.exchange(true)) VLOG(1, "Cannot watch " << LogText(path) << ": " << WatchLimitAdvice());
    } else {
        VLOG(2, "Cannot watch " << LogText(path) << ": " << ErrorText(err));
    }
    if (m_Client) m_Client->OnWatcherNotifyPathUnwatched(path);
}

}  // namespace velko
