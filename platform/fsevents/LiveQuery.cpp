/*
 * Keeps a list of the files and folders below a scope and tells an observer how it changes.
 * Execute starts the tree watcher first, then Step walks the folders from m_Walk in timer turns,
 * and List does the reading for both the walk and later looks. Folders the tree reports before the
 * walk ends are parked in m_Changed. After that, OnFolderChanged lists a reported folder again,
 * compares it with m_Known and hands the differences to Deliver. m_Known and m_Results hold the
 * same paths, so Add and Remove change them together.
 */
#include "platform/fsevents/LiveQuery.h"

#include <dirent.h>
#include <sys/stat.h>

#include <atomic>

namespace velko::platform {

namespace {

// Shared by the whole process: Step reads it at each turn, so a change also reaches queries that
// are already gathering.
std::atomic<CLiveQuery::EGatherMode> g_GatherMode{CLiveQuery::EGatherMode::kNormal};

// Folders read per turn of the loop while gathering.
constexpr int kFoldersPerStep = 16;

// 2 s and 5 ns give 2000000005. The cast comes first so that the product is computed in 64 bits.
int64_t Nanoseconds(const timespec& t) { return int64_t(t.tv_sec) * 1000000000 + t.tv_nsec; }

}  // namespace

uint64_t ItemKey(dev_t device, ino_t inode) {
    // splitmix64 of the device, so that devices differ in every bit; xor with the inode keeps
    // the inodes of one device apart.
    uint64_t z = uint64_t(device) + 0x9E3779B97F4A7C15ull;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    z ^= z >> 31;
    uint64_t key = z ^ uint64_t(inode);
    // The xor is 0 for an inode equal to z; 1 is returned then, because 0 marks an item without an
    // id.
    return key ? key : 1;
}

void CLiveQuery::SetGatherModeForTests(EGatherMode mode) { g_GatherMode = mode; }

// Nested so that it can reach the private OnFolderChanged while CLiveQuery's public interface
// stays free of the tree's callbacks.
class CLiveQuery::CTreeClient final : public IInotifyTreeClient {
public:
    explicit CTreeClient(CLiveQuery& query) : m_Query(query) {}
    void OnTreeFolderChanged(const std::string& path, bool recursive) override { m_Query.OnFolderChanged(path, recursive); }
    // A folder the tree cannot follow keeps the items gathered for it.
    void OnTreeFolderUnwatched(const std::string&, int) override {}

private:
    CLiveQuery& m_Query;
};

CLiveQuery::CLiveQuery(std::unique_ptr<IInotifySource> source)
    : m_Tree(std::make_unique<CInotifyTree>(std::move(source))), m_TreeClient(std::make_unique<CTreeClient>(*this)) {}

// Must stop before the members go: m_TreeClient is destroyed ahead of m_Tree, which was given a
// plain pointer to it, and the step timer captures this.
CLiveQuery::~CLiveQuery() { Stop(); }

int CLiveQuery::Execute(CEventLoop& loop, const std::string& scope, double latency, CInotifyTree::Filter filter,
                        IQueryObserver* observer) {
    Stop();
    m_Loop = &loop;
    m_Scope = scope;
    // Copied, since the tree takes the original below. List asks this copy, so the walk and the
    // tree refuse the same folders.
    m_Filter = filter;
    m_Observer = observer;
    // Stop leaves the results readable, so a new run has to clear them itself.
    m_Known.clear();
    m_Results.clear();
    m_Changed.clear();
    m_GatheringComplete = false;
    // Watching begins before the first folder is read, so a change made during the walk is
    // reported and parked instead of falling between the two. On failure the query stays stopped
    // and no step is armed.
    if (int err = m_Tree->Start(loop, scope, latency, std::move(filter), m_TreeClient.get())) return err;
    m_Running = true;
    m_Walk.assign(1, scope);
    ScheduleStep();
    return 0;
}

void CLiveQuery::Stop() {
    m_Running = false;
    m_Tree->Stop();
    if (m_StepTimer && m_Loop) m_Loop->RemoveTimer(m_StepTimer);
    m_StepTimer = 0;
    m_Walk.clear();
    // Updates held back by DisableUpdates are dropped here; enabling them later delivers nothing
    // from this run.
    m_Removed.clear();
    m_Added.clear();
    m_ChangedItems.clear();
}

void CLiveQuery::ScheduleStep() {
    // Due at once, yet it runs in the loop's next timer pass, so other work gets its turn between
    // steps. The loop forgets a one-shot timer before calling it, hence the id is zeroed first.
    m_StepTimer = m_Loop->AddTimer(m_Loop->Now(), 0, [this] {
        m_StepTimer = 0;
        Step();
    });
}

// The path must not be known yet, or m_Results would list it twice.
void CLiveQuery::Add(const std::string& path, const SEntry& entry) {
    m_Known[path] = entry;
    m_Results.push_back(path);
}

// A linear search, but it keeps the order of the remaining results, which ResultAt exposes by
// index.
void CLiveQuery::Remove(const std::string& path) {
    m_Known.erase(path);
    for (auto it = m_Results.begin(); it != m_Results.end(); ++it) {
        if (*it == path) {
            m_Results.erase(it);
            break;
        }
    }
}

// Walks with its own stack instead of recursing, so depth costs heap and not call stack. top
// itself is not put into found.
void CLiveQuery::List(const std::string& top, bool recursive, std::map<std::string, SEntry>& found) {
    std::vector<std::string> folders{top};
    while (!folders.empty()) {
        std::string folder = std::move(folders.back());
        folders.pop_back();
        DIR* dir = opendir(folder.c_str());
        // A folder that is gone or unreadable yields no entries, so OnFolderChanged reports what
        // was known in it as removed.
        if (!dir) continue;
        while (dirent* e = readdir(dir)) {
            std::string name = e->d_name;
            if (name == "." || name == "..") continue;
            std::string path = JoinPath(folder, name);
            struct stat st;
            // lstat describes a link itself, so the type check below drops it and a link to a
            // parent cannot make the walk circle. An entry deleted since readdir fails here and is
            // skipped.
            if (lstat(path.c_str(), &st) != 0) continue;
            bool isFolder = S_ISDIR(st.st_mode);
            if (!isFolder && !S_ISREG(st.st_mode)) continue;
            if (isFolder && m_Filter && !m_Filter(path, true)) continue;
            SEntry entry{ItemKey(st.st_dev, st.st_ino), isFolder, int64_t(st.st_size), Nanoseconds(st.st_mtim),
                         Nanoseconds(st.st_ctim)};
            found.emplace(path, entry);
            if (isFolder && recursive) folders.push_back(path);
        }
        closedir(dir);
    }
}

void CLiveQuery::Step() {
    if (!m_Running) return;
    EGatherMode mode = g_GatherMode.load();
    // No timer is armed again, so the query stays in gathering until it is stopped or executed
    // anew.
    if (mode == EGatherMode::kNoProgress) return;
    for (int i = 0; i < kFoldersPerStep && !m_Walk.empty(); ++i) {
        std::string folder = std::move(m_Walk.back());
        m_Walk.pop_back();
        std::map<std::string, SEntry> found;
        List(folder, false, found);
        for (auto& [path, entry] : found) {
            Add(path, entry);
            if (entry.folder) m_Walk.push_back(path);
        }
    }
    IQueryObserver* observer = m_Observer;
    observer->OnQueryProgress();
    // The observer may have called Stop from the notice; arming another timer would revive the
    // walk.
    if (!m_Running) return;
    if (!m_Walk.empty()) {
        ScheduleStep();
        return;
    }
    if (mode == EGatherMode::kProgressOnly) {
        // Keeps telling of progress, once a second, and never finishes.
        m_StepTimer = m_Loop->AddTimer(m_Loop->Now() + 1.0, 0, [this] {
            m_StepTimer = 0;
            Step();
        });
        return;
    }
    // Set before the parked folders are replayed, as OnFolderChanged would otherwise park them
    // again.
    m_GatheringComplete = true;
    // Changes seen while gathering are looked at once the result set is whole.
    std::map<std::string, bool> changed;
    changed.swap(m_Changed);
    observer->OnQueryFinished();
    for (auto& [folder, recursive] : changed) {
        if (!m_Running) return;
        OnFolderChanged(folder, recursive);
    }
}

void CLiveQuery::OnFolderChanged(const std::string& folder, bool recursive) {
    if (!m_Running) return;
    if (!m_GatheringComplete) {
        // A missing entry starts as false, and once one report was recursive the folder stays so.
        m_Changed[folder] |= recursive;
        return;
    }
    std::map<std::string, SEntry> now;
    List(folder, recursive, now);
    // What was known below the folder: its entries, or its whole subtree.
    const std::string prefix = folder == "/" ? "/" : folder + "/";
    std::vector<std::pair<std::string, SEntry>> before;
    // Sorted paths put everything below the folder in one run. The closing slash of the prefix
    // keeps /r/ab out when the folder is /r/a.
    for (auto it = m_Known.lower_bound(prefix); it != m_Known.end() && it->first.compare(0, prefix.size(), prefix) == 0; ++it) {
        // For prefix /r/a/ (5 characters), /r/a/x has no further slash and is kept, while /r/a/b/x
        // has one at 6 and is skipped.
        if (!recursive && it->first.find('/', prefix.size()) != std::string::npos) continue;
        before.emplace_back(*it);
    }
    for (auto& [path, old] : before) {
        auto found = now.find(path);
        if (found != now.end() && found->second.id == old.id) {
            const SEntry& e = found->second;
            if (e.size != old.size || e.mtime != old.mtime || e.ctime != old.ctime) {
                m_Known[path] = e;
                m_ChangedItems.push_back(SQueryItem{e.id, path, e.folder});
            }
            // Whatever is left in now after this loop is new, or has replaced an item of the same
            // name.
            now.erase(found);
            continue;
        }
        // Gone, or another item under the same name: the old one and, for a folder, its subtree.
        std::vector<std::string> gone{path};
        if (old.folder) {
            for (auto it = m_Known.lower_bound(path + "/"); it != m_Known.end() && it->first.compare(0, path.size() + 1, path + "/") == 0; ++it)
                gone.push_back(it->first);
        }
        for (auto& g : gone) {
            auto k = m_Known.find(g);
            // In a recursive look a child may already have gone along with its folder.
            if (k == m_Known.end()) continue;
            m_Removed.push_back(SQueryItem{k->second.id, g, k->second.folder});
            Remove(g);
        }
    }
    for (auto& [path, entry] : now) {
        Add(path, entry);
        m_Added.push_back(SQueryItem{entry.id, path, entry.folder});
    }
    Deliver();
}

void CLiveQuery::Deliver() {
    // While disabled, the lists keep growing over several looks and later go out in one call.
    if (m_UpdatesDisabled || (m_Removed.empty() && m_Added.empty() && m_ChangedItems.empty())) return;
    std::vector<SQueryItem> removed, added, changed;
    // Emptied before the call, so an observer that calls back into the query does not get the same
    // items twice.
    removed.swap(m_Removed);
    added.swap(m_Added);
    changed.swap(m_ChangedItems);
    m_Observer->OnQueryUpdate(removed, added, changed);
}

bool CLiveQuery::ResultAt(size_t index, SQueryItem& item) const {
    if (index >= m_Results.size()) return false;
    auto it = m_Known.find(m_Results[index]);
    if (it == m_Known.end()) return false;
    item = SQueryItem{it->second.id, it->first, it->second.folder};
    return true;
}

void CLiveQuery::DisableUpdates() { m_UpdatesDisabled = true; }

void CLiveQuery::EnableUpdates() {
    m_UpdatesDisabled = false;
    if (m_Running) Deliver();
}

}  // namespace velko::platform
