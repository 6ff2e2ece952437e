#pragma once
// A live query over one folder tree: our counterpart of a metadata index's query of "every item
// below this folder". The initial result set is gathered by walking the tree a few folders per
// turn of the loop (a progress notice after each turn, a finished notice at the end); after that
// the query follows the tree through an inotify tree (CInotifyTree) and reports the items that
// were added, changed or removed since the last look at their folder.
//
// Items are regular files and folders below the scope (not the scope itself); links and other
// kinds are left out, as are folders the filter refuses and everything below them. An item's id
// is a non-zero 64-bit key of its device and inode (ItemKey), so a rename keeps it and a file
// replaced by another one (a save through a temporary file) gets a new one: that is reported as
// the old item removed and the new one added.
//
// Threads: everything on the loop's thread, the observer included. Time is the loop's clock.
#include <sys/types.h>

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "platform/fsevents/InotifyTree.h"
#include "platform/runloop/EventLoop.h"

namespace velko::platform {

struct SQueryItem {
    uint64_t id = 0;  // ItemKey of the item's device and inode; never 0
    std::string path;
    bool folder = false;
};

// A non-zero key for (device, inode): distinct inodes of one device never share a key.
uint64_t ItemKey(dev_t device, ino_t inode);

class IQueryObserver {
public:
    // Gathering went on (after each step of the walk).
    virtual void OnQueryProgress() = 0;
    // The initial result set is complete.
    virtual void OnQueryFinished() = 0;
    // Live changes, found when the tree reported their folder.
    virtual void OnQueryUpdate(const std::vector<SQueryItem>& removed, const std::vector<SQueryItem>& added,
                               const std::vector<SQueryItem>& changed) = 0;

protected:
    ~IQueryObserver() = default;
};

class CLiveQuery {
public:
    // How gathering behaves: kNormal; tests make a query that never progresses or never ends.
    enum class EGatherMode { kNormal, kNoProgress, kProgressOnly };
    static void SetGatherModeForTests(EGatherMode mode);

    // source: null for the kernel's inotify.
    explicit CLiveQuery(std::unique_ptr<IInotifySource> source = nullptr);
    ~CLiveQuery();  // stops
    CLiveQuery(const CLiveQuery&) = delete;
    CLiveQuery& operator=(const CLiveQuery&) = delete;

    // Loop thread. Starts gathering below scope and following it live (updates latency seconds
    // after a change). Returns the errno that kept it from watching the tree (0: running).
    int Execute(CEventLoop& loop, const std::string& scope, double latency, CInotifyTree::Filter filter,
                IQueryObserver* observer);
    void Stop();

    bool IsGatheringComplete() const { return m_GatheringComplete; }
    size_t ResultCount() const { return m_Results.size(); }
    // The index-th result (gathering order, then live additions); false past the end.
    bool ResultAt(size_t index, SQueryItem& item) const;
    // While disabled, live updates wait and are delivered when enabled again.
    void DisableUpdates();
    void EnableUpdates();

private:
    struct SEntry {
        uint64_t id = 0;
        bool folder = false;
        int64_t size = 0;
        int64_t mtime = 0;  // nanoseconds
        int64_t ctime = 0;  // nanoseconds
    };
    class CTreeClient;

    void Step();
    void ScheduleStep();
    // Reads folder's entries (all of its subtree when recursive) into found.
    void List(const std::string& folder, bool recursive, std::map<std::string, SEntry>& found);
    void OnFolderChanged(const std::string& folder, bool recursive);
    void Deliver();
    void Add(const std::string& path, const SEntry& entry);
    void Remove(const std::string& path);

    std::unique_ptr<CInotifyTree> m_Tree;
    std::unique_ptr<CTreeClient> m_TreeClient;
    CEventLoop* m_Loop = nullptr;
    std::string m_Scope;
    CInotifyTree::Filter m_Filter;
    IQueryObserver* m_Observer = nullptr;
    bool m_Running = false;
    bool m_GatheringComplete = false;
    std::vector<std::string> m_Walk;          // folders still to gather
    CEventLoop::Id m_StepTimer = 0;
    std::map<std::string, SEntry> m_Known;    // every item, by path
    std::vector<std::string> m_Results;       // the result set's order
    std::map<std::string, bool> m_Changed;    // folders reported during gathering
    bool m_UpdatesDisabled = false;
    std::vector<SQueryItem> m_Removed, m_Added, m_ChangedItems;  // waiting for delivery
};

}  // namespace velko::platform
