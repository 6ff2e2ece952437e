#pragma once
// What the storage watchers' tests share: storages that record what reaches them, a logger that
// keeps its lines, and a share-info worker thread running a real directory scanner on the
// process's virtual clock.
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "Agent/fsbase/DirectoryScanner.h"
#include "common/os/PathContainment.h"
#include "Agent/FileSystem/WatchedStorages.h"
#include "common/base/Logger.h"
#include "common/runtime/RunLoop.h"
#include "platform/clock/Clock.h"
#include "tests/support/Waits.h"

namespace velko::testing {

// A storage key: the watchers never look behind the pointer.
inline Storage* StorageKey(int i) { return reinterpret_cast<Storage*>(uintptr_t(0x10000 + 64 * i)); }

class CRecordingStorages : public CWatchedStorages {
public:
    struct SListing {
        Storage* storage = nullptr;
        std::string path;
        bool recursive = false;
        int error = 0;
        std::set<std::string> names;
        bool onWorker = false;
    };
    struct SNodeCall {
        Storage* storage = nullptr;
        std::string what;  // "update" or "delete"
        std::string path;  // update: the path; delete: the recorded path of the id, if any
        const void* id = nullptr;
        bool folder = false;
    };

    struct SFilesCall {
        Storage* storage = nullptr;
        std::string folder;
        std::vector<SChangedFile> files;
        bool onWorker = false;
    };

    std::function<bool()> isWorker;  // set before use
    // What UpdateFiles answers: refused by default, so that every change ends in a listing.
    std::atomic<bool> takeFiles{false};

    void SetRoot(Storage* storage, const std::string& root) {
        std::lock_guard<std::mutex> g(m_Lock);
        m_Roots[storage] = root;
    }
    std::string Root(Storage* storage) override {
        std::lock_guard<std::mutex> g(m_Lock);
        return m_Roots[storage];
    }
    bool IsInShare(Storage* storage, const std::string& path) override { return StartsWithPath(path, Root(storage)); }
    void UpdatePath(Storage* storage, CDirectoryScannerResult& result) override {
        SListing l;
        l.storage = storage;
        l.path = result.m_Path;
        l.recursive = result.m_Recursive;
        l.error = result.m_Error;
        // Read as a storage reads it: a listing in parts only during this call.
        if (!result.ForEachEntry([&](CDirectoryEntry* e) { l.names.insert(e->m_Name); }) && l.error == 0)
            l.error = -1;
        l.onWorker = isWorker && isWorker();
        std::lock_guard<std::mutex> g(m_Lock);
        m_Listings.push_back(std::move(l));
    }
    bool UpdateFiles(Storage* storage, const std::string& folder, const std::vector<SChangedFile>& files) override {
        SFilesCall call{storage, folder, files, isWorker && isWorker()};
        std::lock_guard<std::mutex> g(m_Lock);
        m_Files.push_back(std::move(call));
        return takeFiles;
    }
    std::vector<SFilesCall> TakeFileCalls() {
        std::lock_guard<std::mutex> g(m_Lock);
        std::vector<SFilesCall> out;
        out.swap(m_Files);
        return out;
    }
    void UpdateNode(Storage* storage, const std::string& path, const struct stat& st, const void* id) override {
        std::lock_guard<std::mutex> g(m_Lock);
        m_Ids[id] = path;
        m_Nodes.push_back(SNodeCall{storage, "update", path, id, S_ISDIR(st.st_mode)});
    }
    void DeleteNode(Storage* storage, const void* id) override {
        std::lock_guard<std::mutex> g(m_Lock);
        std::string path = m_Ids.count(id) ? m_Ids[id] : std::string();
        m_Nodes.push_back(SNodeCall{storage, "delete", path, id, false});
    }
    bool PathForId(Storage*, const void* id, std::string& path) override {
        std::lock_guard<std::mutex> g(m_Lock);
        auto it = m_Ids.find(id);
        if (it == m_Ids.end()) return false;
        path = it->second;
        return true;
    }
    // Makes the storage remember a node, as the mirror would after an upload.
    void RememberNode(const void* id, const std::string& path) {
        std::lock_guard<std::mutex> g(m_Lock);
        m_Ids[id] = path;
    }

    std::vector<SListing> TakeListings() {
        std::lock_guard<std::mutex> g(m_Lock);
        std::vector<SListing> out;
        out.swap(m_Listings);
        return out;
    }
    size_t ListingCount() {
        std::lock_guard<std::mutex> g(m_Lock);
        return m_Listings.size();
    }
    std::vector<SNodeCall> TakeNodeCalls() {
        std::lock_guard<std::mutex> g(m_Lock);
        std::vector<SNodeCall> out;
        out.swap(m_Nodes);
        return out;
    }
    size_t NodeCallCount() {
        std::lock_guard<std::mutex> g(m_Lock);
        return m_Nodes.size();
    }

private:
    std::mutex m_Lock;
    std::map<Storage*, std::string> m_Roots;
    std::vector<SListing> m_Listings;
    std::vector<SNodeCall> m_Nodes;
    std::vector<SFilesCall> m_Files;
    std::map<const void*, std::string> m_Ids;
};

// Listings per path: how many, and the union of their names.
inline std::map<std::string, std::pair<int, std::set<std::string>>> ByPath(
    const std::vector<CRecordingStorages::SListing>& listings) {
    std::map<std::string, std::pair<int, std::set<std::string>>> out;
    for (auto& l : listings) {
        out[l.path].first++;
        out[l.path].second.insert(l.names.begin(), l.names.end());
    }
    return out;
}

// Keeps every line (level 4 and below) while it is installed.
class CLinesLogger : public CLogger {
public:
    CLinesLogger() : m_Previous(m_Instance) {
        m_TraceLevel = 4;
        m_Instance = this;
    }
    ~CLinesLogger() override { m_Instance = m_Previous; }
    void WriteProlog(int level) override {
        m_Mutex.lock();
        m_Level = level;
        Reset();
    }
    void WriteEpilog() override {
        m_Lines.push_back(m_Stream.str());
        Reset();
        m_Mutex.unlock();
    }
    void InitializeLogrotate(CRunLoop&, long long, double) override {}
    size_t Count(const std::string& part) {
        std::lock_guard<std::recursive_mutex> g(m_Mutex);
        size_t n = 0;
        for (auto& l : m_Lines) n += l.find(part) != std::string::npos;
        return n;
    }
    // Lines that begin with text.
    size_t CountStarting(const std::string& text) {
        std::lock_guard<std::recursive_mutex> g(m_Mutex);
        size_t n = 0;
        for (auto& l : m_Lines) n += l.compare(0, text.size(), text) == 0;
        return n;
    }
    std::string All() {
        std::lock_guard<std::recursive_mutex> g(m_Mutex);
        std::string out;
        for (auto& l : m_Lines) out += l + "\n";
        return out;
    }
    std::string Find(const std::string& part) {
        std::lock_guard<std::recursive_mutex> g(m_Mutex);
        for (auto& l : m_Lines)
            if (l.find(part) != std::string::npos) return l;
        return {};
    }

private:
    std::recursive_mutex m_Mutex;
    std::vector<std::string> m_Lines;
    CLogger* m_Previous;
};

// Runs fn on the loop's thread from a timer due now and waits for it. The loop has then run
// every timer due before; a second fence also runs after the sources signalled before the first
// one (call queues: a queue's drain takes calls queued meanwhile, so a second call on the same
// queue proves nothing about other queues).
inline bool RunFenced(platform::CEventLoop* loop, std::function<void()> fn = {}) {
    struct SState {
        std::mutex lock;
        std::condition_variable done;
        bool ran = false;
        std::function<void()> fn;
    };
    auto state = std::make_shared<SState>();
    state->fn = std::move(fn);
    loop->AddTimer(loop->Now(), 0, [state] {
        if (state->fn) state->fn();
        std::lock_guard<std::mutex> g(state->lock);
        state->ran = true;
        state->done.notify_all();
    });
    std::unique_lock<std::mutex> g(state->lock);
    return state->done.wait_for(g, std::chrono::seconds(10), [&] { return state->ran; });
}

// The share-info worker: a thread with its loop, the scanner on it (sleep factor 0), all on a
// virtual clock installed as the process clock for the fixture's life.
class CWorkerFixture {
public:
    // Installed before the threads start and removed after they ended.
    CLinesLogger m_Log;

    CWorkerFixture() {
        platform::SetClock(&m_Clock);
        m_Worker.Start();
        OnWorker([this] {
            m_Scanner.SetSleepFactor(0);
            CRunLoop loop = CRunLoop::Current();
            m_Scanner.Initialize(loop);
        });
        m_Storages.isWorker = [this] { return m_Worker.GetLoop()->BelongsToCurrentThread(); };
    }
    ~CWorkerFixture() { platform::SetClock(nullptr); }
    // Ends the worker; the owner halts what runs on it first.
    void StopWorker() {
        OnWorker([this] { m_Scanner.Halt(); });
    }

    void OnWorker(const std::function<void()>& fn) { m_Worker.CallQueue().CallWaitResponse(fn); }
    // Until the scanner has nothing queued and its last folder was delivered.
    // Until the work handed to the worker so far is done and the scanner, asked on the worker
    // between two folders, has nothing queued and nothing in progress.
    bool Quiesce() {
        platform::CEventLoop* worker = m_Worker.GetLoop().Get();
        return WaitUntil([&] {
            RunFenced(worker);
            RunFenced(worker);
            bool idle = false;
            RunFenced(worker, [&] { idle = !m_Scanner.IsScanning("/"); });
            return idle;
        });
    }
    // Lets the loop read every kernel event queued before the call: a fence runs among the
    // timers, before the pass's descriptors; the third one comes after a pass that read them.
    static void SettleLoop(platform::CEventLoop* loop) {
        for (int i = 0; i < 3; ++i) RunFenced(loop);
    }
    // Moves the clock, then lets the watcher loop (when given) run what became due and what
    // that started there.
    void Advance(double seconds, platform::CEventLoop* watcher) {
        m_Clock.Advance(seconds);
        if (CRunLoop l = m_Worker.GetLoop()) l->ClockChanged();
        if (!watcher) return;
        watcher->ClockChanged();
        RunFenced(watcher);
        RunFenced(watcher);
    }

    platform::CVirtualClock m_Clock;
    CRecordingStorages m_Storages;
    CDirectoryScanner m_Scanner;  // destroyed after the worker's loop ended
    CThreadWithLoop m_Worker;
};

}  // namespace velko::testing
