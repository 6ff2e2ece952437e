#pragma once
// One folder tree followed through inotify, reported the way the agent's watchers expect:
// folders that changed, each at most once per latency window, or, for a client that asks for
// them (SetFileReports), the files of a folder that changed when the events name them all.
//
// - Every folder below the root that the filter accepts is watched (the filter decides for all
//   folders but the root; links are never followed). A folder created or moved into the tree is
//   watched, with its whole subtree, before it is reported, and it is reported recursive: what
//   was written into it before its watch existed is found by listing it.
// - Renames inside the tree (IN_MOVED_FROM/IN_MOVED_TO with one cookie) move the watched paths
//   with them; a folder moved out of the tree, or renamed to a name the filter refuses, loses
//   its watches.
// - Events are gathered per folder for `latency` seconds from the first one; then each folder is
//   reported once (recursive when any of its events asked for it).
// - IN_Q_OVERFLOW (events were lost) watches what may have been missed and reports the root
//   recursive; nothing gathered before it is reported on its own.
// - File reports: a folder whose window saw only events about files (created, written, changed,
//   deleted, moved in or out) is reported by those files' names, at most the bound given to
//   SetFileReports of them. Anything else in the window makes it a folder report again: an event
//   about a subfolder, more names than the bound, a recursive report, a lost queue.
// - A folder that cannot be watched (ENOSPC: the per-user watch limit) is reported unwatched to
//   the client with the errno, and its subtree is not descended.
// - Settled files (for a client that asks for them, SetSettledFileNotices): a file closed after
//   writing or moved to its name, and each file found in a folder as it comes to be watched
//   (what arrived before the watch), is named at once, without waiting for the window. A hint
//   that the content may be complete, no more: the window's report follows as always.
//
// Threads: Start and Stop from any thread; events, timers and every client call on the loop's
// thread. The loop's registrations (fd, timers) are locked inside the loop, so they are made
// from the caller's thread. After Stop returns, no client call is in progress or will start
// (Stop called from inside a client call does not wait for itself). Time is the loop's clock.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/fsevents/InotifySource.h"
#include "platform/runloop/EventLoop.h"

namespace velko::platform {

// folder + "/" + name, without doubling the slash of the root.
std::string JoinPath(const std::string& folder, const std::string& name);

class IInotifyTreeClient {
public:
    // A folder changed; recursive: its subtree must be listed again too.
    virtual void OnTreeFolderChanged(const std::string& path, bool recursive) = 0;
    // A folder could not be watched (err: its errno); nothing below it sends events.
    virtual void OnTreeFolderUnwatched(const std::string& path, int err) = 0;
    // Only these entries of folder changed, each named once (in the order of their first event);
    // each is to be looked at again: present, it was created or changed; absent, it went. Only
    // for a tree with file reports; a client that does not take them gets the folder.
    virtual void OnTreeFilesChanged(const std::string& folder, const std::vector<std::string>& names) {
        (void)names;
        OnTreeFolderChanged(folder, false);
    }
    // A file that may have settled (see above), by its full path. Only for a tree with settled
    // file notices.
    virtual void OnTreeFileSettled(const std::string& path) { (void)path; }

protected:
    ~IInotifyTreeClient() = default;
};

class CInotifyTree {
public:
    // Whether the entry at path matters: a folder that is refused is neither watched nor
    // reported; a file that is refused does not report its folder. Called on the thread that
    // finds the entry; must not call back into the tree.
    using Filter = std::function<bool(const std::string& path, bool isFolder)>;

    // source: null for the kernel's inotify.
    explicit CInotifyTree(std::unique_ptr<IInotifySource> source = nullptr);
    ~CInotifyTree();  // stops
    CInotifyTree(const CInotifyTree&) = delete;
    CInotifyTree& operator=(const CInotifyTree&) = delete;

    // Watches root (no trailing "/", except "/" itself) and every accepted folder below it.
    // Returns 0, or the errno that left the tree unwatched: from the inotify instance (EMFILE:
    // fs.inotify.max_user_instances reached), from the root's own watch, or EINVAL when the loop
    // refused the registration or the tree already runs. The loop must outlive Stop.
    int Start(CEventLoop& loop, const std::string& root, double latency, Filter filter, IInotifyTreeClient* client);
    void Stop();
    // Before Start: report folders by their changed files, up to maxNames names per folder and
    // window (0, the default: folders only).
    void SetFileReports(size_t maxNames);
    // Before Start: name settled files to the client as they are seen (default: not).
    void SetSettledFileNotices(bool on);

    // Folders watched now (tests and the dump).
    size_t WatchCount() const;
    bool IsWatched(const std::string& path) const;
    // Folders and notices waiting for the end of their window.
    size_t PendingCount() const;

private:
    struct State;
    std::shared_ptr<State> m_State;
};

}  // namespace velko::platform
