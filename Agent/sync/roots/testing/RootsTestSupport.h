#pragma once
// Test support of the project folders: an agent side with a fake file-system watcher (the test
// calls the folder's watcher callbacks itself) that keeps every reported error with its
// parameters, and a fixture that runs a started engine on the virtual clock with that agent.
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "Agent/sync/engine/UpdateEngine.h"
#include "Agent/sync/engine/testing/EngineTestSupport.h"
#include "Agent/sync/roots/ProjectFolder.h"

namespace velko::sync::testing {

class CWatcherAgent : public CRecordingAgent {
public:
    struct SReport {
        ESyncError error;
        StringMap params;
    };
    class CFakeWatcher : public CWatcherInterface {
    public:
        CFakeWatcher(CWatcherAgent* agent, std::string root) : m_Agent(agent), m_Root(std::move(root)) {}
        ~CFakeWatcher() override { m_Agent->m_LiveWatchers.fetch_sub(1); }

    private:
        CWatcherAgent* m_Agent;
        std::string m_Root;
    };

    // Whether the next starts fail.
    std::atomic<bool> m_StartFails{false};
    std::atomic<int> m_Starts{0};
    std::atomic<int> m_Stops{0};
    std::atomic<int> m_LiveWatchers{0};

    CWatcherInterface* StartWatcher(const std::string& root, CThreadWithLoop&, CWatcherClient*) override {
        m_Starts.fetch_add(1);
        if (m_StartFails.load()) return nullptr;
        m_LiveWatchers.fetch_add(1);
        return new CFakeWatcher(this, root);
    }
    void StopWatcher(CWatcherInterface* watcher) override {
        m_Stops.fetch_add(1);
        delete watcher;
    }
    void ReportError(ESyncError error, const StringMap& params) override {
        {
            std::lock_guard<std::mutex> g(m_ReportLock);
            m_Reports.push_back({error, params});
        }
        CRecordingAgent::ReportError(error, params);
    }
    std::vector<SReport> Reports() {
        std::lock_guard<std::mutex> g(m_ReportLock);
        return m_Reports;
    }
    // The reports of one error.
    std::vector<SReport> Reports(ESyncError error) {
        std::vector<SReport> out;
        for (SReport& r : Reports())
            if (r.error == error) out.push_back(r);
        return out;
    }
    void ClearReports() {
        std::lock_guard<std::mutex> g(m_ReportLock);
        m_Reports.clear();
    }

private:
    std::mutex m_ReportLock;
    std::vector<SReport> m_Reports;  // guarded by m_ReportLock
};

// Declared before the engine fixture so that it outlives the engine.
struct CWatcherAgentHolder {
    CWatcherAgent m_Watcher;
};

class CRootsFixture : public CWatcherAgentHolder, public CEngineFixture {
public:
    void StartWith(CSyncConfigPtr config) {
        m_Core->Initialize(nullptr, &m_Watcher, &m_Watcher, config);
        Settle();
    }
    // Waits until the engine loop has run every timer due at the clock's present time. The loop
    // reaches its timers only once it has drained its calls, and a drain also takes the calls
    // that arrive meanwhile: a timer may still be pending after Advance returns. A marker timer
    // due now fires after all that fell due before it.
    bool WaitForDueTimers() {
        auto fired = std::make_shared<std::atomic<bool>>(false);
        Engine().Thread().GetLoop()->AddTimer(m_Clock.Now(), 0, [fired] { fired->store(true); });
        return WaitFor([&fired] { return fired->load(); });
    }
    // The engine's own folder manager stops reacting, so that a folder made by the test is the
    // only one on its root.
    void DetachManager() {
        OnEngine([this] { Engine().ProjectFolders().OnNotifyEngineStopped(); });
    }
    // On the engine thread: a root, and for external roots their project folder item
    // (srv_file_id srvId unless empty) and project named after the folder.
    long long AddRoot(ESyncRootType type, const std::string& path, const std::string& srvId = std::string(),
                      EFsType fs = FS_TYPE_REGULAR) {
        long long id = 0;
        OnEngine([&] {
            CUpdateEngine& e = Engine();
            const bool external = type == EXTERNAL_PROJECT_FOLDER;
            const size_t slash = path.rfind('/');
            CSyncRootPtr root(new CSyncRoot(fs, type, external ? path.substr(0, slash) : path, false));
            e.ProjectsDb().Create(root.Get());
            id = root->id();
            if (external) AddProject(root->id(), path.substr(slash + 1), srvId);
        });
        return id;
    }
    // On the engine thread: a project with its top folder item in the root; the item's id.
    long long AddProject(long long rootId, const std::string& name, const std::string& srvId,
                         ESyncItemStatus status = InSync) {
        CUpdateEngine& e = Engine();
        CSyncProjectPtr project(new CSyncProject());
        project->set_root_id(rootId);
        project->set_name(name);
        CSyncItemPtr folder(new CSyncItem(ITEM_TYPE_FOLDER, name));
        folder->set_parent_id(0);
        folder->set_mtime(10);
        folder->set_size(0);
        folder->set_status(status);
        folder->set_flags(0);
        folder->set_permissions(PERM_UPDATE);
        if (!srvId.empty()) folder->set_srv_file_id(srvId);
        e.ItemsDb().CreateProject(project.Get(), folder.Get(), SRV_PROJECT_CREATE);
        return folder->id();
    }
};

}  // namespace velko::sync::testing
