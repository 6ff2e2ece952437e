#include "platform/fsevents/InotifyTree.h"

#include <dirent.h>
#include <errno.h>
#include <sys/inotify.h>
#include <sys/stat.h>

#include <map>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace velko::platform {

namespace {

// Folder-level changes only: what a listing of the folder would show differently.
constexpr uint32_t kWatchMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_MOVED_FROM |
                                IN_MOVED_TO | IN_ONLYDIR | IN_DONT_FOLLOW | IN_EXCL_UNLINK;

// path equals folder or lies below it.
bool InFolder(const std::string& path, const std::string& folder) {
    if (path.compare(0, folder.size(), folder) != 0) return false;
    return path.size() == folder.size() || folder == "/" || path[folder.size()] == '/';
}

}  // namespace

std::string JoinPath(const std::string& folder, const std::string& name) {
    return folder == "/" ? "/" + name : folder + "/" + name;
}

struct CInotifyTree::State {
    std::recursive_mutex lock;     // guards everything below
    std::recursive_mutex deliver;  // held through client calls; taken before lock
    std::unique_ptr<IInotifySource> source;
    CEventLoop* loop = nullptr;
    std::string root;
    double latency = 0;
    Filter filter;
    IInotifyTreeClient* client = nullptr;
    bool running = false;

    std::unordered_map<int, std::string> paths;  // watch descriptor -> folder
    std::map<std::string, int> wds;              // folder -> watch descriptor

    // What one folder's window gathered: a folder report (recursive or not), or while every
    // event named a file, those files.
    struct SPending {
        bool recursive = false;
        bool exact = true;
        std::vector<std::string> names;
        std::unordered_set<std::string> named;
    };
    size_t maxNames = 0;                                // 0: folder reports only
    bool settledNotices = false;
    std::vector<std::string> settled;  // files to name at the end of the current read
    std::vector<std::string> order;                     // folders to report, first event first
    std::unordered_map<std::string, SPending> pending;  // by folder
    std::vector<std::pair<std::string, int>> unwatched;
    CEventLoop::Id flushTimer = 0;
    double flushAt = 0;

    struct SMoveSource {
        std::string path;
        bool watchedFolder = false;
    };

    bool Accept(const std::string& path, bool folder) { return !filter || filter(path, folder); }

    void ScheduleFlush(const std::weak_ptr<State>& self, double delay) {
        double at = loop->Now() + delay;
        if (flushTimer && loop->HasTimer(flushTimer)) {
            if (at < flushAt) {
                flushAt = at;
                loop->SetTimerFireTime(flushTimer, at);
            }
            return;
        }
        flushAt = at;
        flushTimer = loop->AddTimer(at, 0, [self] {
            if (auto s = self.lock()) s->Flush();
        });
    }

    SPending& Pending(const std::string& folder) {
        auto [it, added] = pending.try_emplace(folder);
        if (added) order.push_back(folder);
        return it->second;
    }

    // The folder must be listed (its subtree too when recursive).
    void Queue(const std::weak_ptr<State>& self, const std::string& folder, bool recursive) {
        SPending& p = Pending(folder);
        p.exact = false;
        p.recursive = p.recursive || recursive;
        p.names.clear();
        p.named.clear();
        ScheduleFlush(self, latency);
    }

    // The file name of folder changed; the folder's report stays a list of files while it may.
    void QueueFile(const std::weak_ptr<State>& self, const std::string& folder, const std::string& name) {
        if (maxNames == 0) {
            Queue(self, folder, false);
            return;
        }
        SPending& p = Pending(folder);
        if (p.exact && !p.named.count(name)) {
            if (p.names.size() < maxNames) {
                p.names.push_back(name);
                p.named.insert(name);
            } else {
                // A burst: one listing costs less than looking at each of them.
                p.exact = false;
                p.names.clear();
                p.named.clear();
            }
        }
        ScheduleFlush(self, latency);
    }

    void Flush() {
        std::lock_guard<std::recursive_mutex> d(deliver);
        std::vector<std::string> folders;
        std::unordered_map<std::string, SPending> reports;
        std::vector<std::pair<std::string, int>> failed;
        IInotifyTreeClient* to = nullptr;
        {
            std::lock_guard<std::recursive_mutex> g(lock);
            if (!running) return;
            to = client;
            flushTimer = 0;
            folders.swap(order);
            reports.swap(pending);
            failed.swap(unwatched);
        }
        for (auto& [path, err] : failed) {
            if (!IsRunning()) return;
            to->OnTreeFolderUnwatched(path, err);
        }
        for (auto& folder : folders) {
            if (!IsRunning()) return;
            const SPending& report = reports[folder];
            if (report.exact)
                to->OnTreeFilesChanged(folder, report.names);
            else
                to->OnTreeFolderChanged(folder, report.recursive);
        }
    }

    bool IsRunning() {
        std::lock_guard<std::recursive_mutex> g(lock);
        return running;
    }

    void Map(int wd, const std::string& path) {
        auto old = paths.find(wd);
        if (old != paths.end() && old->second != path) wds.erase(old->second);
        paths[wd] = path;
        wds[path] = wd;
    }

    void Forget(int wd) {
        auto it = paths.find(wd);
        if (it == paths.end()) return;
        auto w = wds.find(it->second);
        if (w != wds.end() && w->second == wd) wds.erase(w);
        paths.erase(it);
    }

    // Watches path and every accepted folder below it; returns the errno of path's own watch.
    // reportTop false: a refusal of path itself was reported before and is not reported again.
    // newcomer: the subtree arrives while the tree runs, so its files are named as settled.
    int WatchSubtree(const std::weak_ptr<State>& self, const std::string& top, bool reportTop = true,
                     bool newcomer = false) {
        const bool listFiles = newcomer && settledNotices;
        int topError = 0;
        std::vector<std::string> stack{top};
        while (!stack.empty()) {
            std::string folder = std::move(stack.back());
            stack.pop_back();
            int wd = source->AddWatch(folder, kWatchMask);
            if (wd < 0) {
                int err = -wd;
                if (folder == top) topError = err;
                // A folder that is gone (or became something else) needs no watch.
                if (err != ENOENT && err != ENOTDIR && folder != root && (reportTop || folder != top)) {
                    unwatched.emplace_back(folder, err);
                    ScheduleFlush(self, 0);
                }
                continue;
            }
            Map(wd, folder);
            DIR* dir = opendir(folder.c_str());
            if (!dir) continue;
            while (dirent* entry = readdir(dir)) {
                std::string name = entry->d_name;
                if (name == "." || name == "..") continue;
                bool isFolder = entry->d_type == DT_DIR;
                bool isFile = entry->d_type == DT_REG;
                std::string child = JoinPath(folder, name);
                if (entry->d_type == DT_UNKNOWN) {
                    struct stat st;
                    const bool known = lstat(child.c_str(), &st) == 0;
                    isFolder = known && S_ISDIR(st.st_mode);
                    isFile = known && S_ISREG(st.st_mode);
                }
                if (isFolder) {
                    if (Accept(child, true)) stack.push_back(std::move(child));
                } else if (listFiles && isFile && Accept(child, false)) {
                    settled.push_back(std::move(child));
                }
            }
            closedir(dir);
        }
        return topError;
    }

    std::vector<std::pair<std::string, int>> Subtree(const std::string& folder) {
        std::vector<std::pair<std::string, int>> found;
        for (auto it = wds.lower_bound(folder); it != wds.end() && it->first.compare(0, folder.size(), folder) == 0; ++it)
            if (InFolder(it->first, folder)) found.emplace_back(*it);
        return found;
    }

    void DropSubtree(const std::string& folder) {
        for (auto& [path, wd] : Subtree(folder)) {
            source->RemoveWatch(wd);
            Forget(wd);
        }
    }

    void RenameSubtree(const std::string& from, const std::string& to) {
        // A folder renamed over an empty one replaced it: the old one's watch is dead.
        if (to != from) DropSubtree(to);
        for (auto& [path, wd] : Subtree(from)) {
            wds.erase(path);
            std::string moved = to + path.substr(from.size());
            paths[wd] = moved;
            wds[moved] = wd;
        }
    }

    void Handle(const std::weak_ptr<State>& self, const SInotifyEvent& e,
                std::unordered_map<uint32_t, SMoveSource>& moves, bool& overflow) {
        if (e.mask & IN_Q_OVERFLOW) {
            overflow = true;
            return;
        }
        auto it = paths.find(e.wd);
        if (it == paths.end()) return;
        if (e.mask & IN_IGNORED) {
            Forget(e.wd);
            return;
        }
        // Events about the watched folder itself reach its parent's watch as well.
        if (e.name.empty()) return;
        const std::string folder = it->second;
        const std::string path = JoinPath(folder, e.name);
        const bool isFolder = (e.mask & IN_ISDIR) != 0;

        // A file's event names what changed; a subfolder's changes what a listing of the folder
        // shows in ways only the listing finds out.
        auto changed = [&] {
            if (isFolder)
                Queue(self, folder, false);
            else
                QueueFile(self, folder, e.name);
        };
        if (e.mask & IN_MOVED_FROM) {
            bool watched = isFolder && wds.count(path) != 0;
            if (watched || Accept(path, isFolder)) changed();
            moves[e.cookie] = SMoveSource{path, watched};
            return;
        }
        if (e.mask & IN_MOVED_TO) {
            std::optional<SMoveSource> from;
            if (auto m = moves.find(e.cookie); m != moves.end()) {
                from = std::move(m->second);
                moves.erase(m);
            }
            bool renamed = from && from->watchedFolder;
            if (!Accept(path, isFolder)) {
                if (renamed) DropSubtree(from->path);
                return;
            }
            changed();
            if (!isFolder && settledNotices) settled.push_back(path);
            if (isFolder) {
                if (renamed)
                    RenameSubtree(from->path, path);
                else
                    WatchSubtree(self, path, true, true);
                // Every path inside it changed, or it arrived from outside the tree.
                Queue(self, path, true);
            }
            return;
        }
        if (e.mask & IN_CREATE) {
            if (!Accept(path, isFolder)) return;
            changed();
            if (isFolder) {
                WatchSubtree(self, path, true, true);
                Queue(self, path, true);
            }
            return;
        }
        if (e.mask & IN_DELETE) {
            bool watched = isFolder && wds.count(path) != 0;
            if (watched) DropSubtree(path);
            if (watched || Accept(path, isFolder)) changed();
            return;
        }
        if (!Accept(path, isFolder)) return;
        changed();
        if (!isFolder && (e.mask & IN_CLOSE_WRITE) && settledNotices) settled.push_back(path);
        if (isFolder && (e.mask & IN_ATTRIB) && wds.count(path) == 0 && WatchSubtree(self, path, false) == 0) {
            // A folder that could not be watched (no read or search right) and now can: nothing
            // that happened inside it was seen meanwhile.
            Queue(self, path, true);
        }
    }

    void OnReadable(const std::weak_ptr<State>& self) {
        std::vector<std::string> named;
        {
            std::lock_guard<std::recursive_mutex> g(lock);
            ReadEvents(self);
            named.swap(settled);
        }
        if (!named.empty()) DeliverSettled(named);
    }

    // Outside lock, as Flush delivers: Stop waits for it through deliver.
    void DeliverSettled(const std::vector<std::string>& named) {
        std::lock_guard<std::recursive_mutex> d(deliver);
        IInotifyTreeClient* to = nullptr;
        {
            std::lock_guard<std::recursive_mutex> g(lock);
            if (!running) return;
            to = client;
        }
        // A file written in many pieces closes as often: one notice per read is enough.
        std::unordered_set<std::string> told;
        for (const std::string& path : named) {
            if (!told.insert(path).second) continue;
            if (!IsRunning()) return;
            to->OnTreeFileSettled(path);
        }
    }

    void ReadEvents(const std::weak_ptr<State>& self) {
        if (!running) return;
        std::vector<SInotifyEvent> events;
        source->Read(events);
        if (events.empty()) return;
        std::unordered_map<uint32_t, SMoveSource> moves;
        bool overflow = false;
        for (auto& e : events) Handle(self, e, moves, overflow);
        if (!moves.empty()) {
            // A rename's two events may straddle one read; a second read joins them.
            std::vector<SInotifyEvent> more;
            source->Read(more);
            for (auto& e : more) Handle(self, e, moves, overflow);
        }
        for (auto& [cookie, from] : moves)
            if (from.watchedFolder) DropSubtree(from.path);  // moved out of the tree
        if (overflow) Resynchronise(self);
    }

    // Events were lost: folders created meanwhile may be unwatched, deleted ones still mapped.
    void Resynchronise(const std::weak_ptr<State>& self) {
        std::unordered_map<int, std::string> before;
        before.swap(paths);
        wds.clear();
        WatchSubtree(self, root);
        for (auto& [wd, path] : before)
            if (!paths.count(wd)) source->RemoveWatch(wd);
        // The root's recursive listing covers what the window gathered, lost events included.
        order.clear();
        pending.clear();
        Queue(self, root, true);
    }
};

CInotifyTree::CInotifyTree(std::unique_ptr<IInotifySource> source) : m_State(std::make_shared<State>()) {
    m_State->source = source ? std::move(source) : MakeKernelInotifySource();
}

CInotifyTree::~CInotifyTree() { Stop(); }

int CInotifyTree::Start(CEventLoop& loop, const std::string& root, double latency, Filter filter,
                        IInotifyTreeClient* client) {
    State& s = *m_State;
    std::lock_guard<std::recursive_mutex> g(s.lock);
    if (s.running) return EINVAL;
    if (int err = s.source->Open()) return err;
    s.loop = &loop;
    s.root = root;
    s.latency = latency;
    s.filter = std::move(filter);
    s.client = client;
    s.paths.clear();
    s.wds.clear();
    s.order.clear();
    s.pending.clear();
    s.unwatched.clear();
    s.settled.clear();
    std::weak_ptr<State> self = m_State;
    // Running before the walk, so the unwatched notices it finds are delivered.
    s.running = true;
    int err = s.WatchSubtree(self, root);
    if (!err && !s.source->Attach(loop, [self] {
            if (auto st = self.lock()) st->OnReadable(self);
        }))
        err = EINVAL;
    if (err) {
        s.running = false;
        if (s.flushTimer) loop.RemoveTimer(s.flushTimer);
        s.flushTimer = 0;
        s.source->Close();
        s.paths.clear();
        s.wds.clear();
        s.unwatched.clear();
        s.client = nullptr;
    }
    return err;
}

void CInotifyTree::SetSettledFileNotices(bool on) {
    std::lock_guard<std::recursive_mutex> g(m_State->lock);
    m_State->settledNotices = on;
}

void CInotifyTree::SetFileReports(size_t maxNames) {
    std::lock_guard<std::recursive_mutex> g(m_State->lock);
    m_State->maxNames = maxNames;
}

void CInotifyTree::Stop() {
    State& s = *m_State;
    {
        std::lock_guard<std::recursive_mutex> g(s.lock);
        if (!s.running) return;
        s.running = false;
        if (s.flushTimer) s.loop->RemoveTimer(s.flushTimer);
        s.flushTimer = 0;
        s.source->Close();
        s.paths.clear();
        s.wds.clear();
        s.order.clear();
        s.pending.clear();
        s.unwatched.clear();
        s.settled.clear();
    }
    // A delivery under way on the loop's thread ends before Stop returns.
    std::lock_guard<std::recursive_mutex> d(s.deliver);
    std::lock_guard<std::recursive_mutex> g(s.lock);
    s.client = nullptr;
}

size_t CInotifyTree::WatchCount() const {
    std::lock_guard<std::recursive_mutex> g(m_State->lock);
    return m_State->wds.size();
}

size_t CInotifyTree::PendingCount() const {
    std::lock_guard<std::recursive_mutex> g(m_State->lock);
    return m_State->order.size() + m_State->unwatched.size();
}

bool CInotifyTree::IsWatched(const std::string& path) const {
    std::lock_guard<std::recursive_mutex> g(m_State->lock);
    return m_State->wds.count(path) != 0;
}

}  // namespace velko::platform
